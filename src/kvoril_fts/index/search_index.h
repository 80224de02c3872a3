#pragma once
// SearchIndex: the live full-text index of one search index declaration. One search-library
// index in a directory of its own, one writer (holding the directory's writer lock, with its
// indexing threads) and one reader that is reloaded only after this layer's commits.
//
// Schema, field ids in this order from 0: `_key` (bytes: the encoded primary key, indexed and
// stored), `_ring` (u64: the ring token of the key, indexed and fast), then each column in
// declaration order, directly followed by "<column>.keyword" when the column asks for one,
// then one text field per distinct copy_to target in byte order.
//
// Each commit writes the watermark (watermark.h) as meta.json's payload: after a crash the index
// holds exactly what its last commit wrote, and the engine re-feeds the rows stamped after it.
// A writer that failed (a worker's or a commit's error) is dropped with everything uncommitted;
// the next put, delete or commit opens a new one from the last commit, the pending stamps kept
// so that the engine's re-feed from `watermark` covers what was lost.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_fts/agg_request.h"
#include "kvoril_fts/config.h"
#include "kvoril_fts/error.h"
#include "kvoril_fts/index/added_keys.h"
#include "kvoril_fts/sort_spec.h"
#include "kvoril_fts/watermark.h"
#include "kvoril_types/value.h"
#include "wendrix/directory/directory.h"
#include "wendrix/index/index.h"
#include "wendrix/query/query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/schema/document/compact_doc.h"
#include "wendrix/tokenizer/text_analyzer.h"

namespace wendrix::indexer {
class IndexWriter;
}

namespace wendrix::core {
class Searcher;
struct SearcherInner;
}

namespace kvoril_fts::query {
class SearchQuery;
}

namespace kvoril_fts::index {

class Highlighter;
struct HighlightOpts;

using kvoril_types::value::Document;
using kvoril_types::value::Value;
using wendrix::schema::Field;

inline constexpr std::uint64_t kMinWriterMemoryBudget = 16'777'216;

struct IndexedColumn {
  std::string name;  // a document path
  Field field;
  FieldType field_type;
  std::optional<Field> keyword_field;
  std::optional<Field> copy_to_field;
};

// One ranked hit: the row's encoded primary key and its relevance score.
struct SearchHit {
  std::vector<std::uint8_t> key;
  float score = 0;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// One hit of a sorted search: the row's encoded primary key and its value in the sort column
// (String, Int, Float, Bool, or Timestamp in milliseconds for a date column).
struct SortedHit {
  std::vector<std::uint8_t> key;
  Value value;
  friend bool operator==(const SortedHit&, const SortedHit&) = default;
};

// An indexed term written almost like an analyzed input word: its document frequency over every
// segment and its edit distance (1 or 2) from the word.
struct Suggestion {
  std::string input;
  std::string suggestion;
  std::uint64_t doc_freq = 0;
  std::uint8_t distance = 0;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

// A search made ready against one committed view, to be collected later on any thread with no
// hold on the index: the view is reference-counted and keeps its segments readable through
// later commits, merges and a drop; the query owns everything it reads.
struct PreparedSearch {
  std::shared_ptr<const wendrix::core::SearcherInner> view;
  wendrix::query::QueryBox query;
  Field key_field;
};

// An aggregation made ready the same way, with the request and the index's columns it reads.
struct PreparedAggregate {
  PreparedSearch search;
  std::vector<IndexedColumn> columns;
  std::vector<std::string> runtime_names;
  AggRequest request;
};

// A sorted search made ready the same way, with the index column it sorts by (none: the index
// cannot give the rows' order by it).
struct PreparedSorted {
  PreparedSearch search;
  std::optional<IndexedColumn> column;
  bool descending = false;
};

// Ring arcs (start, end), both ends included, that restrict a search to one member's share.
using RingArc = std::pair<std::uint64_t, std::uint64_t>;

struct SearchIndexStats {
  std::uint64_t docs = 0;        // live documents of the current searcher
  std::uint64_t disk_bytes = 0;  // entries directly in the index directory
  std::uint64_t pending_ops = 0;
};

// Seams for tests: the processor count the writer splits its budget by, and a wrapper around
// every directory opened (a FaultDirectory, say).
struct OpenOptions {
  std::optional<std::size_t> num_cpus;
  std::function<std::unique_ptr<wendrix::directory::Directory>(
      std::unique_ptr<wendrix::directory::Directory>)>
      wrap_directory;
};

// A row's document: _key, _ring, then the columns.
struct DocumentShape {
  std::vector<IndexedColumn> columns;
  Field key_field;
  Field ring_field;
};

class SearchIndex {
 public:
  // Opens the index in dir, creating the directory and the index when there is none.
  static Result<SearchIndex> open(const std::filesystem::path& dir, const SearchIndexConfig& config,
                                  std::uint64_t writer_memory_budget,
                                  const OpenOptions& options = {});

  SearchIndex(SearchIndex&&) noexcept;
  SearchIndex& operator=(SearchIndex&&) noexcept;
  ~SearchIndex();

  // Replaces the row's document (a row none of whose columns maps to a value only deletes it).
  Result<void> put(std::span<const std::uint8_t> key, const Document& row, Hlc stamp);
  void delete_(std::span<const std::uint8_t> key, Hlc stamp);
  // put of each row in order, the documents handed to the indexing workers a batch at a time
  // instead of one by one. A failure ends the call; rows after the failing one are not put.
  //
  // With `encoded_rows`, every row's `encoded` holds the row as stored (its bytes live as long
  // as `encoded_rows`): the indexing workers then decode the rows and build the documents, so
  // that the caller's thread only queues them. A row that gives no document still counts as
  // added for the deletes of later puts, and a build that fails fails the writer, which the
  // next call reports.
  struct PutRow {
    std::span<const std::uint8_t> key;
    const Document* row = nullptr;
    Hlc stamp;
    std::span<const std::uint8_t> encoded;
  };
  Result<void> put_many(std::span<const PutRow> rows,
                        std::shared_ptr<const void> encoded_rows = nullptr);
  // Makes every put and delete since the last commit durable and searchable, with the
  // watermark max(watermark, pending_watermark) as payload. A failure changes no pending state.
  Result<void> commit();
  // As commit, with `watermark` as payload whatever was fed: a catch-up under way keeps the
  // watermark it started from, so a crash before its end re-feeds from there.
  Result<void> commit_holding(std::optional<Hlc> watermark);
  SearchIndexStats stats() const;
  // The best n hits of the committed view, best first (equal scores by document address); a
  // request is bounded by the live documents and is at least 1.
  Result<std::vector<SearchHit>> search_top(const query::SearchQuery& query,
                                            std::uint64_t n) const;
  // The keys of every matching committed document, in no defined order.
  Result<std::vector<std::vector<std::uint8_t>>> search_keys(const query::SearchQuery& query) const;
  // The query built against the current committed view, with that view, for collect_top or
  // collect_keys: they answer as search_top and search_keys would have at this moment.
  Result<PreparedSearch> prepare(const query::SearchQuery& query) const;
  static Result<std::vector<SearchHit>> collect_top(const PreparedSearch& prepared,
                                                    std::uint64_t n);
  static Result<std::vector<std::vector<std::uint8_t>>> collect_keys(
      const PreparedSearch& prepared);
  // The first `limit` (at least 1) matching documents by the sort column, equal values by `_key`
  // bytes, from the index alone; none when the index's order may not be the rows' order (the
  // column is not on the index or is text, some matching document lacks a value or the column
  // holds several values for a document). With arcs, only documents whose ring position lies in
  // one of them take part.
  Result<std::optional<std::vector<SortedHit>>> search_sorted(
      const query::SearchQuery& query, const SortSpec& sort, std::uint64_t limit,
      std::optional<std::span<const RingArc>> arcs = std::nullopt) const;

  // The sorted search made ready against the current committed view, for collect_sorted, which
  // answers as search_sorted would have at this moment.
  Result<PreparedSorted> prepare_sorted(
      const query::SearchQuery& query, const SortSpec& sort,
      std::optional<std::span<const RingArc>> arcs = std::nullopt) const;
  static Result<std::optional<std::vector<SortedHit>>> collect_sorted(
      const PreparedSorted& prepared, std::uint64_t limit);

  // How the committed document of the row scores under the query, as the library's pretty JSON
  // explanation tree; none when no such document matches the query or it cannot be explained.
  Result<std::optional<std::string>> explain(const query::SearchQuery& query,
                                             std::span<const std::uint8_t> primary_key) const;

  // The request's rows over the matching documents, in no defined order; none when the index
  // cannot give exactly what aggregating the rows would give (a column that is not a usable
  // index column, a bound on groups or distinct values exceeded, documents outside every group,
  // an integer sum outside 64 bits). An unknown GROUP BY name is an Invalid error.
  Result<std::optional<std::vector<AggRow>>> aggregate(
      const query::SearchQuery& query, const AggRequest& request,
      std::optional<std::span<const RingArc>> arcs = std::nullopt) const;

  // The request made ready against the current committed view, for collect_aggregate, which
  // answers as aggregate would have at this moment.
  Result<PreparedAggregate> prepare_aggregate(
      const query::SearchQuery& query, const AggRequest& request,
      std::optional<std::span<const RingArc>> arcs = std::nullopt) const;
  static Result<std::optional<std::vector<AggRow>>> collect_aggregate(
      const PreparedAggregate& prepared);

  // The index column type of a name, none when no index column bears it.
  using ColumnKind = std::function<std::optional<FieldType>(std::string_view)>;
  // Keyword groups (the documents of `group_field`'s terms; no group field: all matching
  // documents are one group) with count, valuecount, sum, avg, min and max over Long and Double
  // fast fields, folded per segment by term ordinal and merged by term text. Long metrics are
  // exact (128-bit sums, integer minimum and maximum) and float sums rounded once; a document
  // holding several terms counts in each of their groups. A Long sum outside 64 bits, more than
  // 65,536 terms in a segment or 65,536 groups in all give none.
  static Result<std::optional<std::vector<AggRow>>> grouped_metrics_fold(
      const wendrix::core::Searcher& searcher, const wendrix::query::Query& query,
      std::optional<std::string_view> group_field, const AggRequest& request,
      const ColumnKind& column_kind);

  // The highlighter of a text or keyword column under the query, from the current searcher.
  Result<Highlighter> highlighter(const query::SearchQuery& query, std::string_view column,
                                  const HighlightOpts& options) const;
  // For each analyzed word of the input in order, the `limit` committed terms of the column
  // within two edits (an adjacent swap is one), nearest first, then most frequent, then by bytes;
  // a word is never suggested for itself.
  Result<std::vector<Suggestion>> suggest(std::string_view column, std::string_view input,
                                          std::size_t limit) const;

  // After an ALTER of query-time options: new runtimes and configuration, nothing else.
  void update_query_config(const SearchIndexConfig& config);

  const std::filesystem::path& dir() const { return dir_; }
  const SearchIndexConfig& config() const { return config_; }
  const wendrix::index::Index& index() const { return index_; }
  const wendrix::reader::IndexReader& reader() const { return *reader_; }
  const std::vector<IndexedColumn>& columns() const { return columns_; }
  const std::vector<FieldRuntime>& runtimes() const { return runtimes_; }
  // The search analyzer of each runtime, built once per configuration, in runtimes order.
  const std::vector<wendrix::tokenizer::TextAnalyzer>& search_analyzers() const {
    return search_analyzers_;
  }
  Field key_field() const { return key_field_; }
  Field ring_field() const { return ring_field_; }
  std::optional<Hlc> watermark() const { return watermark_; }
  std::optional<Hlc> pending_watermark() const { return pending_watermark_; }
  std::uint64_t pending_ops() const { return pending_ops_; }
  // The split of the writer's budget (for the engine's reports and tests).
  std::size_t writer_threads() const;
  std::uint64_t writer_memory_per_thread() const;
  // Deletes the current writer has queued (for tests).
  std::uint64_t writer_deletes_queued() const;

 private:
  explicit SearchIndex(wendrix::index::Index index);
  // The writer, opened anew from the last commit when the previous one failed.
  Result<void> ensure_writer();
  Result<void> commit_with(std::optional<Hlc> watermark);
  // put_many of rows the indexing workers build.
  Result<void> put_encoded(std::span<const PutRow> rows, std::shared_ptr<const void> encoded_rows);
  // Whether any segment holds several values for one document in the field's column: the index
  // then flattens values that a row keeps as one array.
  static Result<bool> has_multivalued_column(const wendrix::core::Searcher& searcher,
                                             std::string_view field);
  // The query built against this index, restricted to the arcs when they are given.
  Result<wendrix::query::QueryBox> build_restricted_query(
      const query::SearchQuery& query, std::optional<std::span<const RingArc>> arcs) const;
  void raise_pending(Hlc stamp);
  // Whether a document of the key may be in the index, committed or not.
  bool may_hold(std::span<const std::uint8_t> key) const;
  void note_added(std::span<const std::uint8_t> key);
  // The delete of the key's earlier document a put queues, when it may have one; notes the key
  // as added when the put adds a document.
  std::optional<wendrix::schema::Term> replaced_term(std::span<const std::uint8_t> key,
                                                     bool adds);

  // Members are destroyed bottom up: the writer (its threads, the lock) before the reader.
  std::vector<FieldRuntime> runtimes_;
  std::vector<wendrix::tokenizer::TextAnalyzer> search_analyzers_;
  std::vector<IndexedColumn> columns_;
  // The fields a row's document is built of, shared with the workers that build documents.
  std::shared_ptr<const DocumentShape> shape_;
  std::optional<wendrix::reader::IndexReader> reader_;
  std::unique_ptr<wendrix::indexer::IndexWriter> writer_;
  wendrix::index::Index index_;
  SearchIndexConfig config_;
  std::filesystem::path dir_;
  Field key_field_;
  Field ring_field_;
  std::optional<Hlc> watermark_;
  std::optional<Hlc> pending_watermark_;
  std::uint64_t pending_ops_ = 0;
  std::uint64_t writer_budget_ = kMinWriterMemoryBudget;
  std::optional<std::size_t> num_cpus_;
  // Keys deleted since the last commit: a writer lost before the commit takes them along, and
  // the engine's re-feed only brings back rows that exist, so the new writer deletes them again.
  std::vector<std::vector<std::uint8_t>> deleted_since_commit_;
  // Every key a document was handed to the writer for since the index was opened without any
  // segment; none when it was opened with one. A key it has never seen has no document to
  // delete before its new one is added.
  std::optional<AddedKeys> added_keys_;
};

// Adds the row value's mapping for the column (Int into Double becomes a float, Int and
// Timestamp milliseconds into Date become nanoseconds, arrays element by element, strings also
// into the keyword and copy_to fields); whether anything was added. A document the library
// cannot grow further is an Engine error.
Result<bool> add_typed_values(wendrix::schema::document::CompactDoc& doc,
                              const IndexedColumn& column, const Value& value);

// Documents whose `_ring` lies in any of the arcs, both ends included; a pair whose start is
// above its end matches nothing. No arc at all restricts nothing: every document matches.
wendrix::query::QueryBox ring_arcs_query(
    Field ring_field, std::span<const std::pair<std::uint64_t, std::uint64_t>> arcs);

}  // namespace kvoril_fts::index
