/*
 * Turns a set of terms into a query that matches a document holding at least one of them. The
 * constructor groups the terms by field, sorted and without duplicates, and weight relies on that
 * order when it builds one in-memory transducer per field. SetDfaWrapper lets the automaton weight
 * walk that transducer byte by byte, with node addresses as states. The per-field weights become
 * the Should clauses of one boolean weight.
 */
#include "wendrix/query/term_set_query/term_set_query.h"

#include <algorithm>

#include "base/text.h"
#include "wendrix/query/automaton_weight/automaton_weight.h"
#include "wendrix/query/boolean_query/boolean_weight.h"
#include "wendrix/query/debug_text.h"
#include "wendrix/query/term_query.h"
#include "wendrix/termdict/fst_termdict/termdict.h"
#include "wendrix_fst/raw/builder.h"

namespace wendrix::query {

SetDfaWrapper::State SetDfaWrapper::accept(const State& s, std::uint8_t b) const {
  // ADDR_EMPTY_FINAL is a final state with nothing after it, so a further byte leads to the dead
  // state. It is handled before any node is read, here and in is_match.
  if (!s || *s == wendrix_fst::raw::ADDR_EMPTY_FINAL) return std::nullopt;
  auto node = fst_.node(*s);
  if (!node) return std::nullopt;
  const std::optional<std::size_t> i = node->find_input(b);
  if (!i) return std::nullopt;
  auto t = node->transition(*i);
  if (!t) return std::nullopt;
  return t->addr;
}

// A key that is a prefix of another still matches: with "ab" and "abc" in the set, the node after
// "ab" is final though it has a transition on "c", while the node after "a" is not final.
bool SetDfaWrapper::is_match(const State& s) const {
  if (!s) return false;
  if (*s == wendrix_fst::raw::ADDR_EMPTY_FINAL) return true;
  auto node = fst_.node(*s);
  return node && node->is_final();
}

TermSetQuery::TermSetQuery(std::vector<schema::Term> terms) {
  for (schema::Term& t : terms) terms_map_[t.field()].push_back(std::move(t));
  for (auto& [field, list] : terms_map_) {
    // std::unique removes only neighbouring duplicates, so the sort must come first.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::fmt(bool alternate) const {
  std::vector<std::string> entries;
  for (const auto& [field, list] : terms_map_) {
    std::vector<std::string> items;
    for (const schema::Term& t : list) items.push_back(t.debug_string());
    entries.push_back(field.debug_string() + ": " + debug_list(items, alternate));
  }
  std::string map = "{";
  if (alternate) {
    for (const std::string& e : entries) map += "\n    " + e + ",";
    if (!entries.empty()) map += "\n";
  } else {
    // The separator precedes every entry but the first. An empty set prints as {} in both forms.
    for (std::size_t i = 0; i < entries.size(); ++i) map += (i ? ", " : "") + entries[i];
  }
  map += "}";
  return DebugStruct("TermSetQuery", alternate).field("terms_map", map).finish();
}

Result<WeightBox> TermSetQuery::weight(const ScoringMode& mode) const {
  const schema::Schema& schema = mode.schema();
  std::vector<std::pair<Occur, WeightBox>> clauses;
  clauses.reserve(terms_map_.size());
  for (const auto& [field, list] : terms_map_) {
    // The id is checked first because the entry lookup needs a field that the schema has.
    if (field.id >= schema.num_fields()) {
      return std::unexpected(
          WendrixError::schema_error("Field " + field.debug_string() + " is not in the schema."));
    }
    const schema::FieldEntry& entry = schema.get_field_entry(field);
    if (!is_indexed(entry.field_type())) {
      return std::unexpected(WendrixError::schema_error(
          "Field " + base::debug_quoted(entry.name()) + " is not indexed."));
    }
    wendrix_fst::raw::Builder builder = wendrix_fst::raw::Builder::memory();
    for (const schema::Term& t : list) {
      // The first byte of the serialized value is left out of the key. Keys must be inserted in
      // increasing order, which the constructor's sort provides. The value 0 is never read, since
      // the wrapper follows only addresses and final flags.
      auto inserted = builder.insert(t.serialized_value_bytes().subspan(1), 0);
      if (!inserted) {
        return std::unexpected(
            WendrixError(termdict::fst_termdict::fst_error_to_io(inserted.error())));
      }
    }
    auto bytes = std::move(builder).into_bytes();
    if (!bytes) {
      return std::unexpected(WendrixError(termdict::fst_termdict::fst_error_to_io(bytes.error())));
    }
    auto fst = wendrix_fst::raw::Fst::open(std::move(*bytes));
    if (!fst) {
      return std::unexpected(WendrixError(termdict::fst_termdict::fst_error_to_io(fst.error())));
    }
    clauses.emplace_back(Occur::Should,
                         std::make_unique<AutomatonWeight<SetDfaWrapper>>(
                             field, std::make_shared<const SetDfaWrapper>(std::move(*fst))));
  }
  // An empty term set reaches this point with no clauses and yields a weight that matches nothing,
  // not an error.
  return WeightBox(std::make_unique<BooleanWeight<DoNothingCombiner>>(
      std::move(clauses), 1, false, [] { return DoNothingCombiner{}; }));
}

// Terms come by field and then in sorted order, each once however often it was given. The false
// says that positions are not needed.
void TermSetQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& [field, list] : terms_map_) {
    for (const schema::Term& t : list) visitor(t, false);
  }
}

}  // namespace wendrix::query
