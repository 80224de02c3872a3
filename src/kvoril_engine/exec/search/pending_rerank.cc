/*
 * Builds the input of a reranker call and turns the scores that come back into ordered rows.
 * rerank_input fixes one query text and one text per document, in document order, and
 * order_by_rerank relies on that order to match scores to documents by position. finish_rerank
 * joins the sorting to the projection for a statement that was paused at its candidates.
 */
#include "kvoril_engine/exec/search/pending_rerank.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/result.h"
#include "base/text.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/search/query_walks.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Document;

// Appends one field's text; a text grown past the limit is cut back to whole characters.
void append_rerank_field(std::string& text, const std::string& value) {
  if (!text.empty()) text += '\n';
  text += value;
  if (text.size() <= kRerankTextBytes) return;
  // If byte 4000 lies inside a character, the cut moves back to that character's first byte and
  // drops it whole. For a three-byte character at bytes 3999 to 4001 the text ends up 3999 bytes
  // long.
  std::size_t cut = kRerankTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

std::string rerank_text(const Document& doc, const std::vector<std::string>& fields) {
  std::string text;
  auto take = [&](const kvoril_types::value::Value* v) {
    // A missing field, a value that is not a string and an empty string are all skipped, so none
    // of them adds a stray line feed.
    const std::string* s = v == nullptr ? nullptr : v->get_string();
    if (s != nullptr && !s->empty()) append_rerank_field(text, *s);
  };
  if (fields.empty()) {
    for (const auto& [name, value] : doc) {
      // Later fields could only be cut off again, so the loop ends once the text is full.
      if (text.size() >= kRerankTextBytes) break;
      if (!name.starts_with('_')) take(&value);
    }
  } else {
    for (const auto& field : fields) {
      if (text.size() >= kRerankTextBytes) break;
      take(doc.get_path(field));
    }
  }
  if (text.empty()) text = " ";
  return text;
}

}  // namespace

std::expected<RerankInput, EngineError> rerank_input(const kvoril_sql::ast::Rerank& clause,
                                                     const kvoril_fts::query::SearchQuery& query,
                                                     const std::vector<Document>& docs) {
  RerankInput out;
  if (clause.query) {
    out.query = *clause.query;
  } else {
    std::vector<std::string> texts;
    search::collect_search_texts(query, texts);
    for (const auto& t : texts) {
      if (!out.query.empty()) out.query += ' ';
      out.query += t;
    }
    // Only a derived query is checked for being blank; the text of an explicit QUERY is passed on
    // as written.
    if (base::trim_unicode_whitespace(out.query).empty()) {
      return std::unexpected(EngineError::type(
          "RERANK could not derive a query text from the search predicate; add QUERY '<text>'"));
    }
  }
  std::vector<std::string> fields;
  if (clause.column) {
    fields.push_back(*clause.column);
  } else {
    search::collect_search_fields(query, fields);
  }
  out.texts.reserve(docs.size());
  for (const Document& d : docs) out.texts.push_back(rerank_text(d, fields));
  return out;
}

std::expected<std::vector<Document>, EngineError> order_by_rerank(
    std::vector<Document> docs, const std::vector<float>& scores) {
  if (scores.size() != docs.size()) {
    return std::unexpected(EngineError::type("reranker returned " + std::to_string(scores.size()) +
                                             " scores for " + std::to_string(docs.size()) +
                                             " documents"));
  }
  std::vector<std::size_t> order(docs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A total preorder: NaN after every number, numbers descending (the two zeros equal).
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Comparing NaN with `>` alone would break the strict weak ordering that stable_sort requires,
    // so NaN is settled first. Scores 0.2, NaN, 0.9 give the order 2, 0, 1.
    const bool a_nan = std::isnan(scores[a]);
    const bool b_nan = std::isnan(scores[b]);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return scores[a] > scores[b];
  });
  std::vector<Document> out;
  out.reserve(docs.size());
  for (std::size_t i : order) {
    // `order` holds each position once, so each document is moved out once, after its score has
    // been added.
    docs[i].insert("_score",
                   kvoril_types::value::Value::from_float(static_cast<double>(scores[i])));
    out.push_back(std::move(docs[i]));
  }
  return out;
}

std::expected<result::QueryOutput, EngineError> finish_rerank(PendingRerank pending,
                                                              const std::vector<float>& scores) {
  auto ordered = KV_TRY(order_by_rerank(std::move(pending.docs), scores));
  return result::QueryOutput::rows(
      KV_TRY(project(pending.select, std::move(ordered), HiddenColumns{})));
}

}  // namespace kvoril_engine::exec
