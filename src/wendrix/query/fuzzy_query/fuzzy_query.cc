/*
 * Turns a fuzzy term into an automaton weight. The weight method checks the distance, fetches the
 * shared builder for it, reads the type code at the front of the term's value, checks that the
 * rest is text, and compiles that text into a DFA. Builders live in a process-wide table indexed
 * by distance and transposition flag, while a new DFA is made on each call. The distance check has
 * to come first because it also guards the table index.
 */
#include "wendrix/query/fuzzy_query/fuzzy_query.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "wendrix/query/automaton_weight/automaton_weight.h"
#include "wendrix/query/debug_text.h"

namespace wendrix::query {

namespace {

using wendrix_fst::levenshtein::LevenshteinAutomatonBuilder;

constexpr const char* kRequiresString = "The fuzzy term query requires a string term.";

// The flag and the builder belong together: the optional is read only after call_once on its own
// flag has returned.
struct BuilderSlot {
  std::once_flag once;
  std::optional<LevenshteinAutomatonBuilder> builder;
};

// Filled once per slot; a filled slot is read without a lock.
BuilderSlot AUTOMATON_BUILDER[FuzzyTermQuery::kBuilderTableLen][2];

// A view over the caller's bytes without a copy, valid only as long as they are.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The distance indexes the table unchecked, so callers must keep it below kBuilderTableLen. The
// reference stays good while the process runs, because a slot is never refilled.
const LevenshteinAutomatonBuilder& automaton_builder(std::uint8_t distance,
                                                     bool transposition_cost_one) {
  BuilderSlot& slot = AUTOMATON_BUILDER[distance][transposition_cost_one ? 1 : 0];
  // Threads that arrive together wait here until one of them has built the slot; later calls pass
  // straight through.
  std::call_once(slot.once, [&] { slot.builder.emplace(distance, transposition_cost_one); });
  return *slot.builder;
}

std::string FuzzyTermQuery::fmt(bool alternate) const {
  return DebugStruct("FuzzyTermQuery", alternate)
      .field("term", term_.debug_string())
      .field("distance", std::to_string(distance_))
      .field("transposition_cost_one", transposition_cost_one_ ? "true" : "false")
      .field("prefix", prefix_ ? "true" : "false")
      .finish();
}

Result<WeightBox> FuzzyTermQuery::weight(const ScoringMode&) const {
  if (distance_ >= kBuilderTableLen) {
    return std::unexpected(WendrixError::invalid_argument(
        "Levenshtein distance of " + std::to_string(distance_) +
        " is not allowed. Choose a value less than " + std::to_string(kBuilderTableLen)));
  }
  const LevenshteinAutomatonBuilder& builder =
      automaton_builder(distance_, transposition_cost_one_);
  const std::span<const std::uint8_t> bytes = term_.serialized_value_bytes();
  // An empty value has no type code; it becomes nullopt, matches neither branch below and ends in
  // the string-term error.
  const std::optional<schema::Type> type =
      bytes.empty() ? std::nullopt : schema::type_from_code(bytes[0]);
  std::optional<std::vector<std::uint8_t>> json_path_prefix;
  const std::span<const std::uint8_t> value = bytes.empty() ? bytes : bytes.subspan(1);
  if (type == schema::Type::kStr) {
    if (!base::is_valid_utf8(as_text(value))) {
      return std::unexpected(WendrixError::invalid_argument(kRequiresString));
    }
  } else if (type == schema::Type::kJson) {
    // In a JSON value the path runs up to the first zero byte, and the type code of the inner
    // value follows it.
    const auto end_of_path = std::find(value.begin(), value.end(), std::uint8_t{0});
    if (end_of_path != value.end()) {
      const auto type_at = end_of_path + 1;
      const std::optional<schema::Type> value_type =
          type_at == value.end() ? std::nullopt : schema::type_from_code(*type_at);
      // A path with no known value type after it is no term the constructors make.
      if (!value_type) return std::unexpected(WendrixError::invalid_argument(kRequiresString));
      if (*value_type != schema::Type::kStr) {
        return std::unexpected(WendrixError::invalid_argument(
            std::string("The fuzzy term query requires a string path type for a json term. "
                        "Found ") +
            schema::type_name(*value_type)));
      }
      // Holds the path and its zero byte but not the type code. For path k and text apply the
      // value is k, zero, s, apply, and the prefix is k, zero.
      json_path_prefix.emplace(value.begin(), type_at);
    }
    if (!base::is_valid_utf8(as_text(value))) {
      return std::unexpected(WendrixError::invalid_argument(
          "Failed to convert json term value bytes to utf8 string."));
    }
  } else {
    return std::unexpected(WendrixError::invalid_argument(kRequiresString));
  }
  // For a JSON term this text still includes the path and the inner type code, so the DFA is built
  // over those bytes too.
  const std::string_view text = as_text(value);
  auto dfa = std::make_shared<const DfaWrapper>(prefix_ ? builder.build_prefix_dfa(text)
                                                        : builder.build_dfa(text));
  return WeightBox(std::make_unique<AutomatonWeight<DfaWrapper>>(term_.field(), std::move(dfa),
                                                                 std::move(json_path_prefix)));
}

}  // namespace wendrix::query
