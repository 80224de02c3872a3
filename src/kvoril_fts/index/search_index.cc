#include "kvoril_fts/index/search_index.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "base/thread.h"
#include "kvoril_storage/digest.h"
#include "wendrix/directory/mmap_directory/mmap_directory.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/range_query/range_query.h"
#include "wendrix/schema/schema.h"
#include "wendrix/schema/term.h"
#include "wendrix_common/vint.h"

namespace kvoril_fts::index {

namespace {

namespace wx = wendrix;
using wx::schema::FieldEntry;
using wx::schema::Schema;
using wx::schema::SchemaBuilder;
using wx::schema::document::CompactDoc;

constexpr std::string_view kKeyFieldName = "_key";
constexpr std::string_view kRingFieldName = "_ring";
constexpr std::string_view kKeywordFieldSuffix = ".keyword";
constexpr std::int64_t kNanosPerMilli = 1'000'000;
// A put whose writer has no live workers, whatever ended them.
constexpr const char* kWriterKilled =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) "
    "or panicked.";

FtsError engine_error(const wx::WendrixError& error) { return FtsError::from_engine(error); }

wx::schema::NumericOptions numeric_options() {
  return {.indexed = true, .fieldnorms = false, .fast = true, .stored = false, .coerce = false};
}

// The copy_to targets, sorted by bytes, each once.
std::vector<std::string> copy_targets(const SearchIndexConfig& config) {
  std::set<std::string> targets;
  for (const FieldConfig& column : config.fields) {
    if (column.copy_to) targets.insert(*column.copy_to);
  }
  return {targets.begin(), targets.end()};
}

// The schema's field names in id order.
std::vector<std::string> field_names(const SearchIndexConfig& config) {
  std::vector<std::string> names{std::string(kKeyFieldName), std::string(kRingFieldName)};
  for (const FieldConfig& column : config.fields) {
    names.push_back(column.name);
    if (column.keyword) names.push_back(column.name + std::string(kKeywordFieldSuffix));
  }
  for (std::string& target : copy_targets(config)) names.push_back(std::move(target));
  return names;
}

// Refuses what the library would stop on: a repeated name (a reserved name, a column declared
// twice, a column or target equal to a keyword sub-field) or an empty one, or one starting "-".
Result<void> check_field_names(const SearchIndexConfig& config) {
  std::set<std::string_view> seen;
  const std::vector<std::string> names = field_names(config);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!wx::schema::is_valid_field_name(name)) {
      return std::unexpected(FtsError::invalid("search index field name '" + name +
                                               "' is not valid (empty or starting with '-')"));
    }
    if (!seen.insert(name).second) {
      if (name == kKeyFieldName || name == kRingFieldName) {
        return std::unexpected(
            FtsError::invalid("search index field name '" + name + "' is reserved"));
      }
      return std::unexpected(
          FtsError::invalid("search index field '" + name + "' is declared twice"));
    }
  }
  return {};
}

Schema build_schema(const SearchIndexConfig& config) {
  SchemaBuilder builder;
  auto add = [&builder](std::string name, wx::schema::FieldType type) {
    if (!builder.add_field(FieldEntry(std::move(name), std::move(type)))) {
      base::stop_thread("schema field names are checked before the schema is built");
    }
  };
  add(std::string(kKeyFieldName),
      wx::schema::FieldType::bytes(
          {.indexed = true, .fieldnorms = false, .fast = false, .stored = true}));
  add(std::string(kRingFieldName), wx::schema::FieldType::u64(numeric_options()));
  for (const FieldConfig& column : config.fields) {
    switch (column.field_type.kind()) {
      case FieldType::kText:
        add(column.name, wx::schema::FieldType::str(text_options(
                             column.analyzer.value_or(config.analyzer), config.fold_final_sigma)));
        break;
      case FieldType::kKeyword:
        add(column.name, wx::schema::FieldType::str(keyword_options()));
        break;
      case FieldType::kLong:
        add(column.name, wx::schema::FieldType::i64(numeric_options()));
        break;
      case FieldType::kDouble:
        add(column.name, wx::schema::FieldType::f64(numeric_options()));
        break;
      case FieldType::kBool:
        add(column.name, wx::schema::FieldType::boolean(numeric_options()));
        break;
      case FieldType::kDate:
        // Milliseconds, the rows' own precision: sorting and bucketing by the fast field must
        // see the values the rows hold.
        add(column.name,
            wx::schema::FieldType::date({.indexed = true,
                                         .fieldnorms = false,
                                         .fast = true,
                                         .stored = false,
                                         .precision = wx::schema::DateTimePrecision::kMilliseconds}));
        break;
    }
    if (column.keyword) {
      add(column.name + std::string(kKeywordFieldSuffix),
          wx::schema::FieldType::str(keyword_options()));
    }
  }
  for (std::string& target : copy_targets(config)) {
    add(std::move(target),
        wx::schema::FieldType::str(text_options(config.analyzer, config.fold_final_sigma)));
  }
  return std::move(builder).build();
}

Field schema_field(const Schema& schema, std::string_view name, const char* invariant) {
  auto field = schema.get_field(name);
  if (!field) base::stop_thread(invariant);
  return *field;
}

Result<std::unique_ptr<wx::directory::Directory>> open_directory(const std::filesystem::path& dir,
                                                                 const OpenOptions& options) {
  auto mmap = wx::directory::MmapDirectory::open(dir);
  if (!mmap) return std::unexpected(engine_error(wx::WendrixError(std::move(mmap.error()))));
  std::unique_ptr<wx::directory::Directory> directory =
      std::make_unique<wx::directory::MmapDirectory>(std::move(*mmap));
  if (options.wrap_directory) directory = options.wrap_directory(std::move(directory));
  return directory;
}

// "{"a", "b"}": the failing files, each in double quotes.
std::string quoted_set(const std::set<std::filesystem::path>& paths) {
  std::string out = "{";
  bool first = true;
  for (const auto& path : paths) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + path.string() + "\"";
  }
  return out + "}";
}

// The stored index of dir when it can be opened and fits the schema; none when it cannot be
// opened at all (the caller creates one).
Result<std::optional<wx::index::Index>> open_existing(const std::filesystem::path& dir,
                                                      const Schema& schema,
                                                      const OpenOptions& options) {
  auto directory = open_directory(dir, options);
  if (!directory) return std::optional<wx::index::Index>();
  auto index = wx::index::Index::open(std::move(*directory));
  if (!index) {
    if (index.error().kind() == wx::WendrixError::Kind::kIndexAlreadyExists) {
      base::stop_thread("internal error: entered unreachable code: open, not create");
    }
    return std::optional<wx::index::Index>();
  }
  if (!(index->schema() == schema)) {
    return std::unexpected(
        FtsError::needs_rebuild("index schema does not match the catalog definition"));
  }
  auto damaged = index->validate_checksum();
  if (!damaged) {
    return std::unexpected(FtsError::needs_rebuild("index cannot be validated (torn files?): " +
                                                   damaged.error().to_string()));
  }
  if (!damaged->empty()) {
    return std::unexpected(
        FtsError::needs_rebuild("index files failed checksum validation: " + quoted_set(*damaged)));
  }
  return std::optional<wx::index::Index>(std::move(*index));
}

Result<wx::index::Index> create_index(const std::filesystem::path& dir, const Schema& schema,
                                      const OpenOptions& options) {
  auto directory = KV_TRY(open_directory(dir, options));
  auto index = wx::index::IndexBuilder()
                   .schema(schema)
                   .settings(wx::index::IndexSettings{
                       .docstore_compression = wx::store::StoreCompressor::kLz4,
                       .docstore_compress_dedicated_thread = true,
                       .docstore_blocksize = 0x4000})
                   .create(std::move(directory));
  if (!index) return std::unexpected(engine_error(index.error()));
  return std::move(*index);
}

// The analyzers text fields name: the keyword one, the index-wide one, then each column's own.
void register_analyzers(const SearchIndexConfig& config, const wx::index::Index& index) {
  // A copy shares the registry of the index's manager.
  wx::tokenizer::TokenizerManager manager = index.tokenizers();
  const analyzer::Analyzer keyword(analyzer::Analyzer::Keyword{});
  manager.register_(keyword.registered_name(), keyword.build());
  std::vector<analyzer::Analyzer> analyzers{config.analyzer};
  for (const FieldConfig& column : config.fields) {
    if (column.analyzer && !(*column.analyzer == analyzers.back())) {
      analyzers.push_back(*column.analyzer);
    }
  }
  const bool fold = config.fold_final_sigma;
  for (const analyzer::Analyzer& a : analyzers) {
    manager.register_(a.registered_name(fold), a.build(fold));
  }
}

std::vector<wx::tokenizer::TextAnalyzer> build_search_analyzers(
    const std::vector<FieldRuntime>& runtimes) {
  std::vector<wx::tokenizer::TextAnalyzer> out;
  out.reserve(runtimes.size());
  for (const FieldRuntime& runtime : runtimes) {
    out.push_back(runtime.search_analyzer.build(runtime.fold_final_sigma));
  }
  return out;
}

Result<std::optional<Hlc>> read_watermark(const wx::index::Index& index) {
  auto metas = index.load_metas();
  if (!metas) return std::unexpected(engine_error(metas.error()));
  if (!metas->payload) return std::optional<Hlc>();
  auto watermark = Watermark::from_json(*metas->payload);
  if (!watermark) {
    return std::unexpected(FtsError::needs_rebuild("bad commit payload: " + watermark.error()));
  }
  return std::optional<Hlc>(watermark->to_hlc());
}

Result<void> add_leaf(CompactDoc& doc, Field field, wx::schema::document::ReferenceValueLeaf leaf) {
  auto added = doc.add_field_leaf(field.id, std::move(leaf));
  if (!added) return std::unexpected(engine_error(added.error()));
  return {};
}

Result<void> add_text(CompactDoc& doc, Field field, std::string_view text) {
  auto added = doc.add_field_text(field.id, text);
  if (!added) return std::unexpected(engine_error(added.error()));
  return {};
}

// Milliseconds since the epoch as a library date; none beyond its nanosecond range.
std::optional<wx::schema::document::DateTime> date_of_millis(std::int64_t ms) {
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(ms, kNanosPerMilli, &nanos)) return std::nullopt;
  return wx::schema::document::DateTime::from_timestamp_nanos(nanos);
}

}  // namespace

Result<SearchIndex> SearchIndex::open(const std::filesystem::path& dir,
                                      const SearchIndexConfig& config,
                                      std::uint64_t writer_memory_budget,
                                      const OpenOptions& options) {
  if (config.fields.empty()) {
    return std::unexpected(FtsError::invalid("a search index needs at least one column"));
  }
  KV_TRY(check_field_names(config));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(FtsError::engine("create " + dir.string() + ": " + ec.message()));

  const Schema schema = build_schema(config);
  std::optional<wx::index::Index> existing = KV_TRY(open_existing(dir, schema, options));
  wx::index::Index opened =
      existing ? std::move(*existing) : KV_TRY(create_index(dir, schema, options));
  register_analyzers(config, opened);

  // An index opened without segments holds no document but those this object adds.
  const bool is_empty = [&] {
    auto meta = opened.load_metas();
    return meta && meta->segments.empty();
  }();
  SearchIndex index(std::move(opened));
  if (is_empty) index.added_keys_.emplace();
  index.dir_ = dir;
  index.config_ = config;
  index.num_cpus_ = options.num_cpus;
  index.writer_budget_ = std::max(writer_memory_budget, kMinWriterMemoryBudget);
  index.key_field_ = schema_field(schema, kKeyFieldName, "schema owns _key");
  index.ring_field_ = schema_field(schema, kRingFieldName, "schema owns _ring");
  for (const FieldConfig& column : config.fields) {
    IndexedColumn indexed{.name = column.name,
                          .field = schema_field(schema, column.name, "schema owns declared field"),
                          .field_type = column.field_type};
    if (column.keyword) {
      indexed.keyword_field = schema_field(schema, column.name + std::string(kKeywordFieldSuffix),
                                           "schema owns declared field");
    }
    if (column.copy_to) {
      indexed.copy_to_field = schema_field(schema, *column.copy_to, "schema owns declared field");
    }
    index.columns_.push_back(std::move(indexed));
  }
  index.shape_ = std::make_shared<const DocumentShape>(
      DocumentShape{index.columns_, index.key_field_, index.ring_field_});
  index.runtimes_ = build_runtimes(config, schema);
  index.search_analyzers_ = build_search_analyzers(index.runtimes_);
  KV_TRY(index.ensure_writer());
  auto reader =
      index.index_.reader_builder().reload_policy(wx::reader::ReloadPolicy::kManual).try_into();
  if (!reader) return std::unexpected(engine_error(reader.error()));
  index.reader_.emplace(std::move(*reader));
  index.watermark_ = KV_TRY(read_watermark(index.index_));
  return index;
}

SearchIndex::SearchIndex(wx::index::Index index) : index_(std::move(index)) {}
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;
SearchIndex::~SearchIndex() = default;

std::size_t SearchIndex::writer_threads() const { return writer_ ? writer_->num_threads() : 0; }
std::uint64_t SearchIndex::writer_memory_per_thread() const {
  return writer_ ? writer_->memory_budget_per_thread() : 0;
}
std::uint64_t SearchIndex::writer_deletes_queued() const {
  return writer_ ? writer_->deletes_queued() : 0;
}

bool SearchIndex::may_hold(std::span<const std::uint8_t> key) const {
  return !added_keys_ || added_keys_->may_hold(key);
}

void SearchIndex::note_added(std::span<const std::uint8_t> key) {
  if (added_keys_) added_keys_->add(key);
}

Result<void> SearchIndex::ensure_writer() {
  if (writer_) return {};
  auto writer = wx::indexer::IndexWriter::create(index_, writer_budget_, num_cpus_);
  if (!writer) return std::unexpected(engine_error(writer.error()));
  writer_ = std::move(*writer);
  for (const auto& key : deleted_since_commit_) {
    writer_->delete_term(wx::schema::Term::from_field_bytes(key_field_, key));
  }
  return {};
}

void SearchIndex::raise_pending(Hlc stamp) {
  if (!pending_watermark_ || *pending_watermark_ < stamp) pending_watermark_ = stamp;
  ++pending_ops_;
}

namespace {

struct DocSize {
  std::size_t arena_bytes = 0;
  std::size_t root_entries = 0;
};

// At least the arena bytes and root entries add_typed_values gives the value (a value it skips
// counts too): the document is sized once instead of growing from a fixed guess.
void add_size(DocSize& size, const IndexedColumn& column, const Value& value) {
  using Kind = kvoril_types::value::ValueType;
  switch (value.type()) {
    case Kind::String: {
      const std::size_t copies =
          1 + (column.keyword_field ? 1 : 0) + (column.copy_to_field ? 1 : 0);
      const std::size_t length = value.as_string().size();
      size.arena_bytes += copies * (wendrix_common::vint_len(length) + length);
      size.root_entries += copies;
      return;
    }
    case Kind::Array:
      for (const Value& element : value.as_array()) add_size(size, column, element);
      return;
    default:
      size.arena_bytes += 8;
      size.root_entries += 1;
      return;
  }
}

// The row's document; none when no column added a value.
Result<std::optional<CompactDoc>> build_document(const DocumentShape& shape,
                                                 std::span<const std::uint8_t> key,
                                                 const Document& row) {
  const std::vector<IndexedColumn>& columns = shape.columns;
  // The columns' values are looked up once, for the size and for the document, when they fit.
  constexpr std::size_t kKeptValues = 8;
  std::array<const Value*, kKeptValues> kept{};
  const bool keeps = columns.size() <= kKeptValues;
  DocSize size{.arena_bytes = wendrix_common::vint_len(key.size()) + key.size() + 8,
               .root_entries = 2};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Value* value = row.get_path(columns[i].name);
    if (keeps) kept[i] = value;
    if (value != nullptr) add_size(size, columns[i], *value);
  }
  CompactDoc doc(size.arena_bytes, size.root_entries);
  if (auto added = doc.add_field_bytes(shape.key_field.id, key); !added) {
    return std::unexpected(engine_error(added.error()));
  }
  if (auto added = doc.add_field_u64(shape.ring_field.id, kvoril_storage::engine::ring_token(key));
      !added) {
    return std::unexpected(engine_error(added.error()));
  }
  bool added = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const IndexedColumn& column = columns[i];
    if (const Value* value = keeps ? kept[i] : row.get_path(column.name)) {
      added = KV_TRY(add_typed_values(doc, column, *value)) || added;
    }
  }
  if (!added) return std::nullopt;
  return std::optional<CompactDoc>(std::move(doc));
}

// Rows go to the writer a chunk at a time: documents wait here at most a chunk at a time, so a
// large statement holds no more than the pipeline and one chunk beyond its rows.
constexpr std::size_t kPutChunk = 256;

// Rows handed to the writer as stored, each decoded and built by the worker that indexes it.
class EncodedRows final : public wx::indexer::DocumentSource {
 public:
  EncodedRows(std::shared_ptr<const DocumentShape> shape, std::shared_ptr<const void> owner,
              std::span<const SearchIndex::PutRow> rows)
      : shape_(std::move(shape)), owner_(std::move(owner)) {
    std::size_t key_bytes = 0;
    for (const SearchIndex::PutRow& r : rows) key_bytes += r.key.size();
    keys_.reserve(key_bytes);
    rows_.reserve(rows.size());
    for (const SearchIndex::PutRow& r : rows) {
      // The keys belong to the caller's rows, which go when the statement ends.
      keys_.insert(keys_.end(), r.key.begin(), r.key.end());
      rows_.push_back({keys_.size(), r.encoded});
    }
  }

  wx::Result<std::optional<CompactDoc>> build(std::size_t entry) const override {
    const std::size_t key_end = rows_[entry].key_end;
    const std::size_t key_begin = entry == 0 ? 0 : rows_[entry - 1].key_end;
    const std::span<const std::uint8_t> key(keys_.data() + key_begin, key_end - key_begin);
    auto decoded = Value::decode(rows_[entry].encoded);
    if (!decoded || decoded->get_document() == nullptr) {
      return std::unexpected(wx::WendrixError::invalid_argument(
          "a stored row handed to the search index is not a document"));
    }
    auto built = build_document(*shape_, key, decoded->as_document());
    if (!built) {
      return std::unexpected(wx::WendrixError::invalid_argument(built.error().to_string()));
    }
    return std::move(*built);
  }

 private:
  struct Row {
    std::size_t key_end;
    std::span<const std::uint8_t> encoded;
  };
  std::shared_ptr<const DocumentShape> shape_;
  std::shared_ptr<const void> owner_;  // keeps the encoded rows
  std::vector<std::uint8_t> keys_;
  std::vector<Row> rows_;
};

}  // namespace

std::optional<wx::schema::Term> SearchIndex::replaced_term(std::span<const std::uint8_t> key,
                                                           bool adds) {
  if (!added_keys_) return wx::schema::Term::from_field_bytes(key_field_, key);
  const std::uint64_t hash = AddedKeys::hash(key);
  std::optional<wx::schema::Term> term;
  if (added_keys_->may_hold_hashed(hash)) {
    term = wx::schema::Term::from_field_bytes(key_field_, key);
  }
  if (adds) added_keys_->add_hashed(hash);
  return term;
}

Result<void> SearchIndex::put_many(std::span<const PutRow> rows,
                                   std::shared_ptr<const void> encoded_rows) {
  if (encoded_rows) return put_encoded(rows, std::move(encoded_rows));
  std::vector<wx::indexer::IndexWriter::Replacement> batch;
  batch.reserve(std::min(rows.size(), kPutChunk));
  for (std::size_t at = 0; at < rows.size(); at += kPutChunk) {
    KV_TRY(ensure_writer());
    const std::span<const PutRow> chunk = rows.subspan(at, std::min(kPutChunk, rows.size() - at));
    batch.clear();
    for (const PutRow& r : chunk) {
      auto built = build_document(*shape_, r.key, *r.row);
      if (!built) {
        // As for put: what this chunk queued goes with the writer.
        writer_.reset();
        return std::unexpected(std::move(built.error()));
      }
      std::optional<wx::schema::Term> term = replaced_term(r.key, built->has_value());
      batch.push_back({std::move(term), std::move(*built)});
    }
    if (!writer_->replace_documents(batch)) {
      writer_.reset();
      return std::unexpected(engine_error(wx::WendrixError::error_in_thread(kWriterKilled)));
    }
    for (const PutRow& r : chunk) raise_pending(r.stamp);
  }
  return {};
}

Result<void> SearchIndex::put_encoded(std::span<const PutRow> rows,
                                      std::shared_ptr<const void> encoded_rows) {
  std::vector<std::optional<wx::schema::Term>> terms;
  terms.reserve(std::min(rows.size(), kPutChunk));
  for (std::size_t at = 0; at < rows.size(); at += kPutChunk) {
    KV_TRY(ensure_writer());
    const std::span<const PutRow> chunk = rows.subspan(at, std::min(kPutChunk, rows.size() - at));
    terms.clear();
    for (const PutRow& r : chunk) terms.push_back(replaced_term(r.key, true));
    auto source = std::make_shared<const EncodedRows>(shape_, encoded_rows, chunk);
    if (!writer_->replace_from(std::move(source), terms)) {
      writer_.reset();
      return std::unexpected(engine_error(wx::WendrixError::error_in_thread(kWriterKilled)));
    }
    for (const PutRow& r : chunk) raise_pending(r.stamp);
  }
  return {};
}

Result<void> SearchIndex::put(std::span<const std::uint8_t> key, const Document& row, Hlc stamp) {
  KV_TRY(ensure_writer());
  if (may_hold(key)) writer_->delete_term(wx::schema::Term::from_field_bytes(key_field_, key));
  auto built = build_document(*shape_, key, row);
  if (!built) {
    // The key's delete is queued: discard it with the writer rather than let a commit record a
    // stamp whose row is not indexed.
    writer_.reset();
    return std::unexpected(std::move(built.error()));
  }
  if (*built) {
    note_added(key);
    if (!writer_->add_document(std::move(**built))) {
      writer_.reset();
      return std::unexpected(engine_error(wx::WendrixError::error_in_thread(kWriterKilled)));
    }
  }
  raise_pending(stamp);
  return {};
}

void SearchIndex::delete_(std::span<const std::uint8_t> key, Hlc stamp) {
  deleted_since_commit_.emplace_back(key.begin(), key.end());
  // Without a writer the key waits in deleted_since_commit_ for the next one.
  if (ensure_writer()) {
    writer_->delete_term(wx::schema::Term::from_field_bytes(key_field_, key));
  }
  raise_pending(stamp);
}

Result<void> SearchIndex::commit() {
  std::optional<Hlc> w = watermark_;
  if (pending_watermark_ && (!w || *w < *pending_watermark_)) w = pending_watermark_;
  return commit_with(w);
}

Result<void> SearchIndex::commit_holding(std::optional<Hlc> watermark) {
  return commit_with(watermark);
}

Result<void> SearchIndex::commit_with(std::optional<Hlc> w) {
  KV_TRY(ensure_writer());
  std::optional<std::string> payload;
  if (w) payload = Watermark::from_hlc(*w).to_json();
  auto committed = writer_->commit(std::move(payload));
  if (!committed) {
    // The library's writer fails for good after a commit error.
    writer_.reset();
    return std::unexpected(engine_error(committed.error()));
  }
  deleted_since_commit_.clear();
  auto reloaded = reader_->reload();
  if (!reloaded) return std::unexpected(engine_error(reloaded.error()));
  watermark_ = w;
  pending_watermark_.reset();
  pending_ops_ = 0;
  return {};
}

SearchIndexStats SearchIndex::stats() const {
  SearchIndexStats stats{.pending_ops = pending_ops_};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const std::uintmax_t size = it->file_size(size_ec);
    if (!size_ec) stats.disk_bytes += size;
  }
  stats.docs = reader_->searcher().num_docs();
  return stats;
}

void SearchIndex::update_query_config(const SearchIndexConfig& config) {
  runtimes_ = build_runtimes(config, index_.schema());
  search_analyzers_ = build_search_analyzers(runtimes_);
  config_ = config;
}

Result<bool> add_typed_values(CompactDoc& doc, const IndexedColumn& column, const Value& value) {
  using Kind = kvoril_types::value::ValueType;
  const FieldType::Kind type = column.field_type.kind();
  switch (value.type()) {
    case Kind::String: {
      if (type != FieldType::kText && type != FieldType::kKeyword) return false;
      const std::string_view text = value.as_string();
      KV_TRY(add_text(doc, column.field, text));
      if (column.keyword_field) KV_TRY(add_text(doc, *column.keyword_field, text));
      if (column.copy_to_field) KV_TRY(add_text(doc, *column.copy_to_field, text));
      return true;
    }
    case Kind::Int: {
      const std::int64_t i = value.as_int();
      if (type == FieldType::kLong) {
        KV_TRY(add_leaf(doc, column.field, i));
        return true;
      }
      if (type == FieldType::kDouble) {
        KV_TRY(add_leaf(doc, column.field, static_cast<double>(i)));
        return true;
      }
      if (type == FieldType::kDate) {
        const auto date = date_of_millis(i);
        if (!date) return false;
        KV_TRY(add_leaf(doc, column.field, *date));
        return true;
      }
      return false;
    }
    case Kind::Float:
      if (type != FieldType::kDouble) return false;
      KV_TRY(add_leaf(doc, column.field, value.as_float()));
      return true;
    case Kind::Timestamp: {
      if (type != FieldType::kDate) return false;
      const auto date = date_of_millis(value.as_timestamp());
      if (!date) return false;
      KV_TRY(add_leaf(doc, column.field, *date));
      return true;
    }
    case Kind::Bool:
      if (type != FieldType::kBool) return false;
      KV_TRY(add_leaf(doc, column.field, value.as_bool()));
      return true;
    case Kind::Array: {
      bool added = false;
      for (const Value& element : value.as_array()) {
        added = KV_TRY(add_typed_values(doc, column, element)) || added;
      }
      return added;
    }
    default:
      return false;
  }
}

wx::query::QueryBox ring_arcs_query(Field ring_field,
                                    std::span<const std::pair<std::uint64_t, std::uint64_t>> arcs) {
  if (arcs.empty()) return std::make_unique<wx::query::AllQuery>();
  std::vector<wx::query::BooleanQuery::Clause> clauses;
  clauses.reserve(arcs.size());
  for (const auto& [start, end] : arcs) {
    using TermBound = wx::schema::Bound<wx::schema::Term>;
    wx::schema::BoundsRange<wx::schema::Term> bounds{
        TermBound::included(wx::schema::Term::from_field_u64(ring_field, start)),
        TermBound::included(wx::schema::Term::from_field_u64(ring_field, end))};
    clauses.emplace_back(wx::query::Occur::Should,
                         std::make_unique<wx::query::RangeQuery>(std::move(bounds)));
  }
  return std::make_unique<wx::query::BooleanQuery>(std::move(clauses), 1);
}

}  // namespace kvoril_fts::index
