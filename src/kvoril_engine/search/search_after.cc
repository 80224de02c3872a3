/*
 * Answers a search with AFTER by fetching ever larger prefixes of the result order and keeping the
 * rows beyond the cursor until the page is certain. run_search_after refuses unsupported
 * statements, evaluates and encodes the cursor, then hands over to score_pages or column_pages.
 * The score loop must look past ties at the end of a fetch, while the column loop relies on the
 * sorted fetch cutting ties by key. Both finish in page_of, which projects the chosen documents.
 */
#include "kvoril_engine/search/search_after.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/search/search_sql.h"

namespace kvoril_engine::search {
namespace {

using exec::Cluster;
using exec::Document;
using exec::PipeResult;
using exec::ScoredRow;
using exec::Select;
using exec::Value;
using result::QueryOutput;

// The highlight requests of a select list, as the layer collects them and the searches take them.
using Highlights =
    decltype(std::declval<const exec::SearchSqlLayer&>().collect_highlights({}))::value_type;

std::unexpected<EngineError> after_unsupported(std::string_view text) {
  return std::unexpected(EngineError::unsupported(std::string(text)));
}

std::unexpected<EngineError> after_type_error(std::string_view text) {
  return std::unexpected(EngineError::type(std::string(text)));
}

std::unexpected<EngineError> too_deep(std::string_view what) {
  return std::unexpected(
      EngineError::resource_limit("AFTER cursor is deeper than " + std::to_string(kAfterMaxFetch) +
                                  " " + std::string(what) + " hits — narrow the query"));
}

// Twice the page, within [64, 65536]; a LIMIT whose double overflows takes the largest fetch.
std::uint64_t first_fetch(std::uint64_t limit) {
  // LIMIT 10 gives 64, LIMIT 50 gives 100, and LIMIT 32768 or more gives 65536. Testing against
  // half the cap first keeps the doubling below from overflowing.
  if (limit >= kAfterMaxFetch / 2) return kAfterMaxFetch;
  return std::max(kAfterMinFetch, 2 * limit);
}

// At the cap this returns the cap again, so the loops must test for it before calling or they
// would repeat the same fetch without end.
std::uint64_t next_fetch(std::uint64_t fetch) { return std::min(fetch * 2, kAfterMaxFetch); }

// Strictly greater, so the cursor's own row is not given again. Both sides must be encoded keys,
// as the comparison is by bytes.
bool key_after(const exec::Bytes& key, const AfterCursor& cursor) { return key > cursor.key; }

// The IEEE 754 totalOrder of 32-bit floats as signed integers: a positive NaN above +inf, -0
// below +0.
std::int32_t total_order_bits(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // For a negative float the mask is 0x7FFFFFFF, which flips all bits but the sign so that larger
  // magnitudes sort lower; for a positive one it is 0. Thus -0 (0x80000000) becomes -1, just below
  // +0 at 0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Score order: the larger score first, equal scores by key bytes ascending.
void sort_by_score(std::vector<ScoredRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const ScoredRow& a, const ScoredRow& b) {
    // Comparing integers keeps the order strict and total even with NaN scores, which std::sort
    // needs; comparing the floats directly would not.
    const std::int32_t x = total_order_bits(a.score), y = total_order_bits(b.score);
    if (x != y) return x > y;
    return a.key < b.key;
  });
}

bool score_after(const ScoredRow& row, double cursor_score, const AfterCursor& cursor) {
  // The same widening produces the _score value in score_pages, so a score handed back as the
  // cursor compares equal to its row's.
  const double score = static_cast<double>(row.score);
  // A NaN score is never after a cursor, so such a row appears on no page.
  if (score != score) return false;
  if (score < cursor_score) return true;
  return score == cursor_score && key_after(row.key, cursor);
}

// Callers pass the documents already in page order and cut to LIMIT.
PipeResult<QueryOutput> page_of(const Select& s, std::vector<Document> docs) {
  return QueryOutput::rows(KV_TRY(exec::project(s, std::move(docs), exec::HiddenColumns{})));
}

PipeResult<QueryOutput> score_pages(const Select& s, Cluster& cluster,
                                    const exec::SearchQuery& query, const exec::Expr* filter,
                                    const Highlights& highlights, const AfterCursor& cursor,
                                    std::uint64_t fetch) {
  double cursor_score = 0;
  // Integer cursors are accepted as well; NULL, text and other types are refused before any search
  // runs.
  if (const auto* i = cursor.sort_value.get_int()) {
    cursor_score = static_cast<double>(*i);
  } else if (const auto* f = cursor.sort_value.get_float()) {
    cursor_score = *f;
  } else {
    return after_type_error("AFTER with ORDER BY score() takes a numeric score cursor");
  }
  // run_search_after has already made sure that a LIMIT is present.
  const std::uint64_t limit = *s.limit;
  while (true) {
    std::vector<ScoredRow> rows = KV_TRY(cluster.search(s.from, query, fetch, filter, highlights));
    sort_by_score(rows);
    // Positions rather than rows, because the settling test below still needs the scores of rows,
    // including its last one.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < rows.size() && kept.size() < limit; ++i) {
      if (score_after(rows[i], cursor_score, cursor)) kept.push_back(i);
    }
    // A ranked fetch cuts a run of equal scores at no particular key, so a page that ends on the
    // score of the pass's last hit may lack rows of that run with smaller keys: only a pass that
    // ran out of matches or whose last hit scores below the page's end settles the page.
    const bool exhausted = rows.size() < fetch;
    // Take LIMIT 10 and 1000 hits that all score 2.5: passes of 64 to 512 end on the page's own
    // score and stay unsettled, and the pass of 1024 returns 1000 rows and is exhausted.
    // kept.empty() holds here just for LIMIT 0, where there is no page end to compare.
    const bool settled =
        kept.size() == limit && (kept.empty() || total_order_bits(rows[kept.back()].score) !=
                                                     total_order_bits(rows.back().score));
    // An exhausted pass may keep fewer rows than LIMIT, or none: that is the last page.
    if (exhausted || settled) {
      std::vector<Document> docs;
      docs.reserve(kept.size());
      for (std::size_t i : kept) {
        // Stored before the document is moved out, so that the projection finds the score in it.
        rows[i].doc.insert("_score", Value::from_float(static_cast<double>(rows[i].score)));
        docs.push_back(std::move(rows[i].doc));
      }
      return page_of(s, std::move(docs));
    }
    // Tested after the page check, so the largest pass can still answer. A LIMIT above 65536 also
    // ends here unless the matches run out first.
    if (fetch == kAfterMaxFetch) return too_deep("ranked");
    fetch = next_fetch(fetch);
  }
}

// Column order: the value by path (missing as NULL), NULL above every value, descending
// reversing both; equal values by key bytes ascending.
Value column_value(const Document& doc, const std::string& column) {
  const Value* v = doc.get_path(column);
  return v == nullptr ? Value() : *v;
}

bool column_after(const ScoredRow& row, const std::string& column, bool descending,
                  const AfterCursor& cursor) {
  // The direction goes into order_values, so a positive result means later in the requested order
  // either way. Descending from cursor (7, 5), price 5 is after it and price 9 is not.
  const auto o = exec::order_values(column_value(row.doc, column), cursor.sort_value, descending);
  if (o != 0) return o > 0;
  return key_after(row.key, cursor);
}

// Takes either a sorted prefix or the full set of matches, and orders the rows itself in both
// cases.
PipeResult<QueryOutput> finish_column_page(const Select& s, std::vector<ScoredRow> rows,
                                           const std::string& column, bool descending,
                                           const AfterCursor& cursor) {
  // Key order first: the value sort keeps the input order among equal values.
  std::sort(rows.begin(), rows.end(),
            [](const ScoredRow& a, const ScoredRow& b) { return a.key < b.key; });
  std::vector<exec::ValueRow> values;
  values.reserve(rows.size());
  for (const ScoredRow& row : rows) values.push_back({column_value(row.doc, column)});
  const exec::OrderKey key{exec::Expr::column(column), descending};
  // Yields positions into rows, which stay in place until their documents are moved out below.
  const std::vector<std::size_t> order =
      exec::order_positions(values, std::span<const exec::OrderKey>(&key, 1), std::nullopt);
  std::vector<Document> docs;
  for (std::size_t p : order) {
    // LIMIT counts just the rows past the cursor; cutting earlier would let rows before the cursor
    // use up the page.
    if (docs.size() >= *s.limit) break;
    if (column_after(rows[p], column, descending, cursor)) docs.push_back(std::move(rows[p].doc));
  }
  return page_of(s, std::move(docs));
}

PipeResult<QueryOutput> column_pages(const Select& s, Cluster& cluster,
                                     const exec::SearchQuery& query, const exec::Expr* filter,
                                     const Highlights& highlights, const AfterCursor& cursor,
                                     const std::string& column, bool descending,
                                     std::uint64_t fetch) {
  const exec::SortSpec sort{column, descending};
  while (true) {
    auto sorted = KV_TRY(cluster.search_sorted(s.from, query, sort, fetch, filter, highlights));
    // An empty optional is not an error. The search that follows has no fetch limit, so the depth
    // cap does not apply to it and all matches are held at once.
    if (!sorted) {
      // The index cannot order by the column: every match, ordered here, in one pass.
      std::vector<ScoredRow> rows =
          KV_TRY(cluster.search(s.from, query, std::nullopt, filter, highlights));
      return finish_column_page(s, std::move(rows), column, descending, cursor);
    }
    // The sorted fetch is a prefix of the column order with ties cut by key bytes, so the rows
    // after the cursor within it are the page's first rows.
    std::uint64_t after = 0;
    // Counts without moving, as finish_column_page still needs the rows. With 300 equal prices,
    // LIMIT 50 and a cursor at key 120, a fetch of 100 holds keys 0 to 99 and none after; a fetch
    // of 200 holds 79 after, enough for the page.
    for (const ScoredRow& row : *sorted) {
      if (column_after(row, column, descending, cursor)) ++after;
    }
    // A fetch that comes back short holds every match, so its page is final even if it is not
    // full.
    if (sorted->size() < fetch || after >= *s.limit) {
      return finish_column_page(s, std::move(*sorted), column, descending, cursor);
    }
    if (fetch == kAfterMaxFetch) return too_deep("sorted");
    fetch = next_fetch(fetch);
  }
}

bool has_aggregate_item(const Select& s) {
  return std::any_of(s.items.begin(), s.items.end(), [](const exec::SelectItem& item) {
    // The wildcard test comes first so that expr is examined just for items that are expressions.
    return !item.is_wildcard() && exec::contains_aggregate(item.expr);
  });
}

}  // namespace

// The checks run in a fixed order, so a statement with several problems reports the first one met.
// No search starts until they have passed.
PipeResult<QueryOutput> run_search_after(const exec::SearchSqlLayer& layer, const Select& s,
                                         Cluster& cluster, const exec::SearchQuery& query,
                                         const exec::Expr* residual) {
  if (s.offset || s.offset_param) {
    return after_unsupported(
        "AFTER is a keyset cursor; OFFSET is not supported — page with AFTER alone");
  }
  if (s.rerank) {
    return after_unsupported(
        "AFTER cannot be combined with RERANK (rerank scores are not a stable cursor)");
  }
  if (has_aggregate_item(s) || !s.group_by.empty() || s.group_top || s.distinct) {
    return after_unsupported("AFTER cannot be combined with GROUP BY, aggregates, or DISTINCT");
  }
  // first_fetch and both page loops dereference the limit without testing it again.
  if (!s.limit) return after_unsupported("AFTER requires LIMIT (the page size)");
  if (!s.after || s.after->size() != 2) {
    return after_type_error("AFTER takes exactly (last sort value, last primary-key value)");
  }
  static const Document empty;
  // Evaluated against an empty document, so the cursor expressions have no row columns to draw on.
  Value last_sort = KV_TRY(eval::eval((*s.after)[0], empty));
  Value last_key = KV_TRY(eval::eval((*s.after)[1], empty));
  // A NULL sort value is allowed, since NULL has its place in the column order; only the key must
  // be present.
  if (last_key.is_null()) return after_type_error("AFTER primary-key value must not be NULL");
  const std::vector<std::string> pk = KV_TRY(cluster.primary_key(s.from));
  if (pk.size() != 1) {
    return after_unsupported("AFTER requires a single-column primary key (the cursor tie-break)");
  }
  // The key is wrapped in a one-element array before encoding, the form in which a single-column
  // key is stored, so that key_after can compare bytes. This moves last_key, so its NULL check has
  // to come earlier.
  const AfterCursor cursor{
      std::move(last_sort),
      Value::from_array(kvoril_types::value::Array{std::move(last_key)}).encode_key()};
  const Highlights highlights = KV_TRY(layer.collect_highlights(s.items));
  const std::uint64_t fetch = first_fetch(*s.limit);
  if (s.order_by.empty()) {
    return after_unsupported(
        "AFTER requires ORDER BY score() DESC or ORDER BY <column> (plus LIMIT)");
  }
  if (s.order_by.size() > 1) {
    return after_unsupported(
        "AFTER supports exactly one ORDER BY key — the primary key is the implicit ascending "
        "tie-break");
  }
  const exec::OrderKey& key = s.order_by[0];
  // An ascending score order does not match here and, not being a plain column, is refused below.
  if (key.descending && is_score_call(key.expr)) {
    return score_pages(s, cluster, query, residual, highlights, cursor, fetch);
  }
  const auto* column = key.expr.get_if<exec::Expr::Column>();
  if (column == nullptr) {
    return after_unsupported("AFTER requires ORDER BY score() DESC or ORDER BY <column>");
  }
  return column_pages(s, cluster, query, residual, highlights, cursor, column->name, key.descending,
                      fetch);
}

PipeResult<QueryOutput> FtsSqlLayer::run_search_after(const Select& select, Cluster& cluster,
                                                      const exec::SearchQuery& query,
                                                      const exec::Expr* residual) const {
  // The search:: qualifier is needed: the bare name would find this member function instead of the
  // free function.
  return search::run_search_after(*this, select, cluster, query, residual);
}

}  // namespace kvoril_engine::search
