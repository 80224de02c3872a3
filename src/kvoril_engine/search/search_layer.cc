/*
 * Keeps full-text indexes in step with table rows and answers searches from them. Writes feed rows
 * into the live indexes of their table without committing; a refresh tick or an explicit commit
 * makes them durable later, and a failed feed or commit sets a flag that makes the next commit
 * read the table again from the index's watermark. Indexes opened at start are in a catching-up
 * state, fed page by page, and refuse searches until the last page commits. Row searches take keys
 * from an index and read the rows back from the table, while sorted and grouped ones may decline
 * and leave the work to the row path. A statement may also stop at a search, have its matches
 * collected without the lock and run again, with thread-local state linking the runs.
 */
#include "kvoril_engine/search/search_layer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/write/large_values.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/scan_meter/stop_check.h"
#include "kvoril_engine/search/query_walks.h"
#include "kvoril_engine/search/search_highlight.h"
#include "kvoril_engine/search/search_sql.h"
#include "kvoril_fts/query/build_query.h"
#include "kvoril_types/codec.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::search {
namespace {

namespace fs = std::filesystem;
using exec::Bytes;

using exec::QueryOutput;
using kvoril_fts::SearchIndexConfig;
using kvoril_fts::index::SearchIndex;
using kvoril_types::slog::server_log;

// Ceiling at which sat_add and sat_mul stop; a fetch size that reaches it also ends the widening
// loops of the searches.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
// Rows read per page by open_all and refeed_from_watermark. A page shorter than this marks the end
// of the table.
constexpr std::size_t kOpenCatchupPage = 1024;
// Longest wait between two attempts after a failure, whatever refresh_ms the index has.
constexpr std::uint64_t kMaxRetryMs = 60000;

// Compares against kMaxCount - b, which cannot wrap, so the sum is formed only when it fits.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }
// The division finds an overflow before the product is formed; `a` is tested for zero first
// because it is the divisor.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMaxCount / a ? kMaxCount : a * b;
}

// Key under which the catalog's schema_versions holds the stamp of the last DDL on an index. The
// entry outlives the index: a drop erases the definition but records its stamp here with the
// dropped flag set.
std::string version_key(std::string_view name) {
  return std::string(catalog::kVersionSearchIndex) + std::string(name);
}

// The name goes in as stored, not as display_name shows it. remove_index_dir checks the resulting
// path before it deletes anything.
fs::path index_path(const Database& db, std::string_view name) {
  return db.data_dir() / "fts" / std::string(name);
}

// A sibling of the index directory, not a file inside it: removing the directory alone leaves the
// marker behind, so a deletion has to name both.
fs::path mixed_marker(const fs::path& index_dir) {
  fs::path marker = index_dir;
  marker += ".mixed";
  return marker;
}

// Removes fts/<name> (and its mixed-types marker) only after checking the path stays inside the
// data directory.
void remove_index_dir(const Database& db, std::string_view name) {
  const fs::path dir = index_path(db, name);
  const fs::path root = (db.data_dir() / "fts").lexically_normal();
  const fs::path norm = dir.lexically_normal();
  // Normalising has folded any '..' in the name: "../x" becomes a path whose parent is the data
  // directory rather than fts, and nothing is deleted. An empty name gives "fts/", whose parent
  // does equal the root, so the empty filename test is the one that stops it.
  if (norm.parent_path() != root || norm.filename().empty() || norm.filename() == "..") return;
  std::error_code ec;
  // Failures to delete are not reported. Both callers go on to open an index at this path, and
  // that open returns its own error.
  fs::remove_all(norm, ec);
  fs::remove(mixed_marker(norm), ec);
}

// Whether every value the row holds in an indexed column is of the one kind the column's type
// takes as it is; a missing or NULL value conforms.
bool conforms(const SearchIndex& index, const exec::Document& row) {
  for (const auto& column : index.columns()) {
    const exec::Value* v = row.get_path(column.name);
    if (v == nullptr || v->is_null()) continue;
    // Starts false, so a kind the switch does not name counts as not conforming.
    bool same = false;
    switch (column.field_type.kind()) {
      case kvoril_fts::FieldType::kText:
      case kvoril_fts::FieldType::kKeyword: same = v->get_string() != nullptr; break;
      case kvoril_fts::FieldType::kLong: same = v->get_int() != nullptr; break;
      case kvoril_fts::FieldType::kDouble: same = v->get_float() != nullptr; break;
      case kvoril_fts::FieldType::kBool: same = v->get_bool() != nullptr; break;
      case kvoril_fts::FieldType::kDate: same = v->get_timestamp() != nullptr; break;
    }
    if (!same) return false;
  }
  return true;
}

// The kind tag a column's values must carry for conforms.
std::uint8_t conforming_tag(kvoril_fts::FieldType::Kind kind) {
  namespace codec = kvoril_types::codec;
  // Must agree with the switch in conforms. The two settle the same question, one from decoded
  // values and one from stored tags, and a difference would make the mixed flag depend on which
  // write path a row took.
  switch (kind) {
    case kvoril_fts::FieldType::kText:
    case kvoril_fts::FieldType::kKeyword:
      return codec::kTagString;
    case kvoril_fts::FieldType::kLong:
      return codec::kTagInt;
    case kvoril_fts::FieldType::kDouble:
      return codec::kTagFloat;
    case kvoril_fts::FieldType::kBool:
      return codec::kTagBool;
    case kvoril_fts::FieldType::kDate:
      return codec::kTagTimestamp;
  }
  // Reached only by a kind outside the cases above. No non-null value carries this tag, so such a
  // column does not conform, which is also what conforms answers.
  return codec::kTagNull;
}

// conforms of a row as stored, read off the kind tags of its top-level fields without decoding
// their values. A column that names a nested path, or bytes that do not scan, take the decoded
// way.
bool conforms_stored(const SearchIndex& index, std::span<const std::uint8_t> bytes) {
  namespace codec = kvoril_types::codec;
  // Bytes that do not decode to a document give false, which the caller takes as a converted
  // value. That is the cautious side: the index then declines sorted and grouped answers, and the
  // rows are read instead.
  const auto decoded = [&] {
    auto value = exec::Value::decode(bytes);
    return value && value->get_document() != nullptr && conforms(index, value->as_document());
  };
  const auto& columns = index.columns();
  for (const auto& column : columns) {
    // A dotted name reaches into a nested document. The scan below meets top-level names only and
    // would take the column for absent, hence conforming.
    if (column.name.find('.') != std::string::npos) return decoded();
  }
  // Copied with memcpy because the number can start at any byte offset, where a direct load could
  // be misaligned. The caller has to know that four bytes remain at `at`.
  const auto u32_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  // The layout walked here is a tag byte, a four-byte field count, then for each field a four-byte
  // name length, the name and a tagged value. So the count sits at offset 1, the first field at 5,
  // and fewer than five bytes cannot be scanned.
  if (bytes.size() < 5 || bytes[0] != codec::kTagDocument) return decoded();
  const std::uint32_t fields = u32_at(1);
  codec::Cursor cursor(bytes, 5);
  std::size_t seen = 0;
  // Names are distinct: once every column has been met the remaining fields cannot matter.
  for (std::uint32_t f = 0; f < fields && seen < columns.size(); ++f) {
    const std::size_t at = cursor.pos();
    if (bytes.size() - at < 4) return decoded();
    const std::uint32_t name_len = u32_at(at);
    // Written as a subtraction so that a huge stored length cannot wrap the sum. Equality is
    // refused too, since the tag byte must follow the name: with 10 bytes left and a name of 10
    // there is no tag to read.
    if (bytes.size() - at - 4 <= name_len) return decoded();
    const std::string_view name(reinterpret_cast<const char*>(bytes.data() + at + 4), name_len);
    const std::uint8_t tag = bytes[at + 4 + name_len];
    // Runs on after a match, so that a name listed twice among the columns is counted twice and
    // `seen` can still reach the number of columns.
    for (const auto& column : columns) {
      if (column.name != name) continue;
      if (tag != codec::kTagNull && tag != conforming_tag(column.field_type.kind())) return false;
      ++seen;
    }
    // Set to the value's tag, not past it: skip_value starts from the tag to find where the value
    // ends.
    cursor.set_pos(at + 4 + name_len);
    if (!codec::skip_value(cursor)) return decoded();
  }
  // Columns the row lacks never raised `seen`; they conform, as an absent value does in conforms.
  return true;
}

// Creates the marker and flushes it and its directory; false when any step fails.
bool write_mixed_marker(const fs::path& index_dir) {
  const fs::path marker = mixed_marker(index_dir);
  // Without O_EXCL a marker that is already there is opened and flushed again, so a retry after a
  // half-finished attempt succeeds. Nothing is written into the file, as its existence is the
  // whole message.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (ok) {
    // The new name is an entry of the parent directory, and on POSIX systems flushing the file
    // alone does not promise that the entry survives a crash.
    const int dir = ::open(marker.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
  }
  return ok;
}

// Takes the name from the last part of the directory, which index_path made from the stored name.
// So it also works for an index still being built, for which name_of finds nothing.
EngineError unrecorded_mixed(const fs::path& index_dir) {
  return EngineError::fts_engine("search index '" + display_name(index_dir.filename().string()) +
                                 "' could not record that it holds converted values");
}

// The flag answers at once in memory; the marker must be on disk before the converted value is
// committed, or a restart would answer index-side from it again. Until it is written the index's
// commits fail, and the commit retries write it again.
void mark_mixed(LiveSearchIndex& l) {
  // No code here turns the flag off on a live index, even when the converted row is later deleted.
  // A rebuild reads the table anew and starts without it.
  if (l.mixed_types) return;
  l.mixed_types = true;
  l.mixed_unrecorded = !write_mixed_marker(l.index.dir());
}

// A put of a row into a live index, noting a value the index converts.
kvoril_fts::Result<void> put_live(LiveSearchIndex& l, std::span<const std::uint8_t> key,
                                  const exec::Document& row, Hlc stamp) {
  // Noted before the put, so a converted value is flagged by the time the index can hold it.
  // Should the put fail, the flag stays on, which costs answers from the index but gives no wrong
  // ones.
  if (!l.mixed_types && !conforms(l.index, row)) mark_mixed(l);
  return l.index.put(key, row, stamp);
}

EResult<SearchIndexConfig> config_of(const catalog::SearchIndexDef& def) {
  auto config = SearchIndexConfig::from_declaration(def.paths, def.options);
  if (!config) return std::unexpected(fts_error(config.error()));
  // Taken from the definition and not from the declared options, so an index keeps the folding
  // recorded for it whenever its config is derived again.
  config->fold_final_sigma = def.folds_final_sigma();
  return std::move(*config);
}

kvoril_fts::index::OpenOptions open_options_of(const Database& db) {
  // Defaults serve a database whose search layer is absent or of another type, as no state holds
  // options for it.
  const SearchIndexes* state = search_state(db);
  return state == nullptr ? kvoril_fts::index::OpenOptions{} : state->open_options;
}

// Used by the build. open_all opens its indexes directly, because it looks at the kind of the
// FtsError that is converted away here.
EResult<SearchIndex> open_index(const Database& db, std::string_view name,
                                const SearchIndexConfig& config) {
  auto index = SearchIndex::open(index_path(db, name), config, db.options().search_writer_bytes,
                                 open_options_of(db));
  if (!index) return std::unexpected(fts_error(index.error()));
  return std::move(*index);
}

// A stored row as the document the write path indexed: its fields kept out of line put back.
// None for any other value or undecodable bytes.
EResult<std::optional<exec::Document>> row_document(const Database& db, std::string_view table,
                                                    const Bytes& key,
                                                    std::span<const std::uint8_t> bytes) {
  kvoril_types::codec::Cursor cursor(bytes);
  auto v = kvoril_types::codec::decode_value(cursor);
  // Not an error: callers skip such a row, so one unreadable value does not stop a build or a
  // catch-up. Bytes left over after the value count as unreadable too.
  if (!v || !cursor.at_end()) return std::optional<exec::Document>();
  exec::Document* doc = v->get_document();
  if (doc == nullptr) return std::optional<exec::Document>();
  // The manifest field marks a row whose large fields are stored elsewhere. Failing to fetch them
  // is an error, unlike failing to decode, since indexing the row without them would lose text the
  // original write had.
  if (doc->contains(exec::kToastManifestField)) {
    KV_TRY(exec::toast_resolve(db, table, key, *doc, nullptr));
  }
  return std::optional<exec::Document>(std::move(*doc));
}

// Feeds every live row of the table into the index in key order; `mixed` tells whether one of
// them holds a value the index converts.
EResult<void> initial_build(const Database& db, std::string_view table, SearchIndex& index,
                            bool& mixed) {
  auto it = db.table_engines().find(std::string(table));
  // A table without an engine has no rows to feed, so the index stays empty and the build
  // succeeds. create_search_index refuses that case before it comes here.
  if (it == db.table_engines().end()) return {};
  auto merge = it->second->merged_iter();
  while (auto item = merge.next()) {
    if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
    auto& entry = **item;
    // The build starts from an emptied directory, so a deleted row has no entry to remove.
    // feed_page, which works on an index already holding rows, must pass deletions on.
    if (entry.ver.is_tombstone()) continue;
    auto doc = KV_TRY(row_document(db, table, entry.key, *entry.ver.value));
    if (!doc) continue;
    // Only noted, since there is no LiveSearchIndex to mark yet. build_live writes the marker
    // once, before its commit.
    if (!mixed && !conforms(index, *doc)) mixed = true;
    auto put = index.put(entry.key, *doc, entry.stamp);
    if (!put) return std::unexpected(fts_error(put.error()));
  }
  return {};
}

// Keeps the lowest stamp fed since the last commit, which commit_now clears. Stamps may arrive out
// of order: 7, then 5, then 9 leaves 5. Searches compare row stamps with it to spot rows that the
// committed index may describe as they used to be.
void note_pending(LiveSearchIndex& live, Hlc stamp) {
  if (!live.lowest_pending || stamp < *live.lowest_pending) live.lowest_pending = stamp;
}

// Feeds one page of newest versions stamped after `since` (every one without it).
template <class Page>
EResult<void> feed_page(const Database& db, LiveSearchIndex& l, const Page& page,
                        std::optional<Hlc> since) {
  for (const auto& entry : page) {
    // Strictly later than `since`: with a watermark of 10, rows stamped 9 and 10 are already
    // committed and skipped, and 11 is fed.
    if (since && !(*since < entry.stamp)) continue;
    // A deletion has to reach the index, which may hold an older version of the key from before
    // the watermark.
    if (entry.ver.is_tombstone()) {
      l.index.delete_(entry.key, entry.stamp);
      note_pending(l, entry.stamp);
      continue;
    }
    auto doc = KV_TRY(row_document(db, l.table, entry.key, *entry.ver.value));
    if (!doc) continue;
    auto put = put_live(l, entry.key, *doc, entry.stamp);
    if (!put) {
      // The rows fed before this one may be gone with the writer as well, so the next commit must
      // start again from the watermark and not from this row.
      l.refeed = true;
      return std::unexpected(fts_error(put.error()));
    }
    note_pending(l, entry.stamp);
  }
  return {};
}

// The whole table again from the committed watermark, after the writer lost what it was fed.
EResult<void> refeed_from_watermark(const Database& db, LiveSearchIndex& l) {
  auto engine = db.table_engines().find(l.table);
  if (engine == db.table_engines().end()) return {};
  // Read once before the first page, so that all pages are filtered by the same point while
  // feeding goes on.
  const std::optional<Hlc> since = l.index.watermark();
  std::optional<Bytes> resume;
  while (true) {
    // `after` only views the bytes owned by `resume`, so `resume` may be reassigned only once the
    // page has been read.
    std::optional<std::span<const std::uint8_t>> after;
    if (resume) after = std::span<const std::uint8_t>(*resume);
    auto page = engine->second->scan_versioned_page(after, kOpenCatchupPage);
    if (!page) return std::unexpected(EngineError::storage(std::move(page.error())));
    KV_TRY(feed_page(db, l, *page, since));
    // A short page is the last one. A table of exactly 2048 rows takes two full pages and a third,
    // empty one, which returns here before back() could be called on it.
    if (page->size() < kOpenCatchupPage) return {};
    resume = page->back().key;
  }
}

// Rows fed and not committed, rows lost with a writer, or a catch-up still owed.
bool dirty(const LiveSearchIndex& live) {
  return live.index.pending_ops() != 0 || live.refeed || live.catchup_failed;
}

// `retry_at` counts only while failures are on record. commit_now sets them to zero, which ends
// the back-off at once.
bool backing_off(const LiveSearchIndex& live, Clock::time_point now) {
  return live.failures != 0 && now < live.retry_at;
}

bool due(const LiveSearchIndex& live, Clock::time_point now) {
  if (!dirty(live) || backing_off(live, now)) return false;
  // An index with a failed catch-up refuses searches, so once its back-off has passed it is due
  // without waiting for refresh_ms.
  if (live.catchup_failed) return true;
  // A clock reading at or before the last refresh counts as no time passed, so the interval never
  // goes negative. With refresh_ms 1000 and 400 ms gone the index is not due yet; with refresh_ms
  // 0 it is due as soon as it is dirty.
  const auto elapsed = now > live.last_refresh ? now - live.last_refresh : Clock::duration::zero();
  return elapsed >= std::chrono::milliseconds(live.refresh_ms);
}

std::string field_type_name(kvoril_fts::FieldType type) {
  switch (type.kind()) {
    case kvoril_fts::FieldType::kText: return "text";
    case kvoril_fts::FieldType::kKeyword: return "keyword";
    case kvoril_fts::FieldType::kLong: return "long";
    case kvoril_fts::FieldType::kDouble: return "double";
    case kvoril_fts::FieldType::kBool: return "boolean";
    case kvoril_fts::FieldType::kDate: return "date";
  }
  return "text";
}

// Shared by the create, rebuild and search paths, so each gives the user the same reason. open_all
// only logs and leaves the index unopened.
std::string encryption_refusal() {
  return "search indexes are refused while encryption.at_rest_enabled is on — their files would "
         "hold terms and primary keys in the clear";
}

}  // namespace

// Carries the kind of failure over, so that a need to rebuild or an unsupported request stays
// distinguishable. kEngine leaves the switch for the last return, which also takes a kind the
// switch does not name.
EngineError fts_error(const kvoril_fts::FtsError& error) {
  switch (error.kind()) {
    case kvoril_fts::FtsError::Kind::kInvalid:
      return EngineError::fts_message(error.message());
    case kvoril_fts::FtsError::Kind::kNeedsRebuild:
      return EngineError::fts_needs_rebuild(error.message());
    case kvoril_fts::FtsError::Kind::kUnsupported:
      return EngineError::unsupported(error.message());
    case kvoril_fts::FtsError::Kind::kEngine:
      break;
  }
  return EngineError::fts_engine(error.message());
}

// Null when the database has no search layer or one of another type, so callers test the result or
// come through state_or_refuse.
SearchIndexes* search_state(Database& db) {
  return dynamic_cast<SearchIndexes*>(db.layers().search.get());
}
const SearchIndexes* search_state(const Database& db) {
  return dynamic_cast<const SearchIndexes*>(db.layers().search.get());
}

// Keeps the second part of the split stored name, for messages. Map keys, directories and version
// keys use the whole stored name.
std::string display_name(std::string_view stored) { return std::string(names::split(stored).second); }

// ---- The layer ----

EResult<void> SearchIndexes::commit(LiveSearchIndex& l) {
  // commit is commit_now with the failure accounted for. The catch-up paths call commit_now
  // themselves, because they note the failure as a catch-up one, and noting it twice would double
  // the back-off.
  auto done = commit_now(l);
  if (!done) note_failure(l, done.error(), false);
  return done;
}

EResult<void> SearchIndexes::commit_now(LiveSearchIndex& l) {
  // The order of the three steps matters. A re-feed can meet a converted value and leave its
  // marker unrecorded, so it runs before the marker is written, and the marker must be on disk
  // before the index commits that value.
  if (l.refeed) {
    if (owner == nullptr) {
      return std::unexpected(
          EngineError::fts_engine("search index writer lost its rows and no table can re-feed it"));
    }
    // Counts attempts, failed ones included. A failed re-feed leaves the flag set, so the next
    // commit begins again from the watermark.
    ++refeeds;
    KV_TRY(refeed_from_watermark(*owner, l));
  }
  if (l.mixed_unrecorded) {
    if (!write_mixed_marker(l.index.dir())) return std::unexpected(unrecorded_mixed(l.index.dir()));
    l.mixed_unrecorded = false;
  }
  // Only the final catch-up page may advance the watermark; until then it holds the old one.
  auto done = l.catching_up ? l.index.commit_holding(l.held_watermark) : l.index.commit();
  if (!done) {
    // A failed commit loses what the writer was fed, so the rows must come from the table again.
    l.refeed = true;
    return std::unexpected(fts_error(done.error()));
  }
  l.refeed = false;
  l.last_refresh = now();
  // All that was fed is committed now, so no stamp is pending and searches stop testing rows for
  // staleness. A failure returns earlier and leaves the stamp in place.
  l.lowest_pending.reset();
  ++commits;
  // While a catch-up is owed this message is left out, because finish_catchup logs its own when it
  // is done.
  if (l.failures != 0 && !l.catchup_failed) {
    server_log("kvoril: search index '" + display_name(name_of(l)) + "' commit succeeded after " +
               std::to_string(l.failures) + " failed attempts");
  }
  l.failures = 0;
  return {};
}

void SearchIndexes::note_failure(LiveSearchIndex& l, const EngineError& error, bool catchup) {
  // The first failure waits refresh_ms, held between 1 and the ceiling, and later ones double the
  // wait: 20000 ms gives 20000, 40000, then 60000 from there on. The lower bound matters for
  // refresh_ms 0, since doubling zero would retry without any pause.
  l.retry_ms = l.failures == 0 ? std::clamp<std::uint64_t>(l.refresh_ms, 1, kMaxRetryMs)
                               : std::min(l.retry_ms * 2, kMaxRetryMs);
  l.retry_at = now() + std::chrono::milliseconds(l.retry_ms);
  // Tests the count before raising it, so only the first failure of a run is logged. commit_now
  // reports the number of failed attempts once a commit succeeds.
  if (l.failures++ != 0) return;
  const std::string name = display_name(name_of(l));
  const std::string retry = "; retrying in " + std::to_string(l.retry_ms) + " ms";
  server_log(catchup ? "kvoril: search catch-up failed on " + name + ": " + error.to_string() + retry
                     : "kvoril: search index '" + name + "' commit failed: " + error.to_string() +
                           retry);
}

// Finds the entry by address, so it answers only for an index stored in `live`; any other gets an
// empty name. The walk over all indexes is for log lines, which are its only use here.
std::string SearchIndexes::name_of(const LiveSearchIndex& l) const {
  for (const auto& [name, candidate] : live) {
    if (&candidate == &l) return name;
  }
  return {};
}

EResult<void> SearchIndexes::finish_catchup(LiveSearchIndex& l) {
  // No page position is kept from the failed catch-up, so everything above the watermark is fed
  // again.
  l.refeed = true;
  // Turned off before the commit, because commit_now holds the old watermark while it is on. If
  // the commit fails it goes back on, so that searches keep refusing an index that may lack rows.
  l.catching_up = false;
  if (auto done = commit_now(l); !done) {
    l.catching_up = true;
    note_failure(l, done.error(), true);
    return done;
  }
  l.catchup_failed = false;
  l.held_watermark.reset();
  server_log("kvoril: search catch-up complete: " + display_name(name_of(l)));
  return {};
}

EResult<void> SearchIndexes::open_all(Database& db) {
  live.clear();
  pending_catchups.clear();
  // Needed before the first commit: a re-feed reads the table through `owner`, and commit_now
  // fails without it.
  owner = &db;
  const auto start = Clock::now();
  // An index that cannot be opened is logged and passed over, and the start goes on. It is then
  // absent from `live`, which health reports as missing, while its definition stays in the catalog
  // for a later heal.
  for (const auto& [name, def] : db.catalog().search_indexes) {
    if (db.options().at_rest) {
      server_log("kvoril: search index '" + display_name(name) +
                 "' not opened: encryption.at_rest_enabled is on and search index files are not "
                 "sealed");
      continue;
    }
    auto config = config_of(def);
    if (!config) {
      server_log("kvoril: search index '" + display_name(name) + "' not opened: " +
                 config.error().to_string());
      continue;
    }
    if (!def.folds_final_sigma()) {
      server_log("kvoril: search index " + display_name(name) +
                 " predates the final-sigma fold — REBUILD SEARCH INDEX " + display_name(name) +
                 " to apply it");
    }
    auto index = SearchIndex::open(index_path(db, name), *config, db.options().search_writer_bytes,
                                   open_options);
    // Only this kind of error allows the files to be deleted, because the table can supply their
    // content again. The directory is opened once more, empty, and the catch-up below fills it.
    if (!index && index.error().kind() == kvoril_fts::FtsError::Kind::kNeedsRebuild) {
      server_log("kvoril: search index '" + display_name(name) + "' needs rebuild: " +
                 index.error().message() + " — rebuilding");
      remove_index_dir(db, name);
      index = SearchIndex::open(index_path(db, name), *config, db.options().search_writer_bytes,
                                open_options);
    }
    if (!index) {
      // A lock held elsewhere or an unreadable directory: the index stays missing, its files kept.
      server_log("kvoril: search index '" + display_name(name) + "' not opened: " +
                 index.error().to_string() + " — left missing until healed");
      continue;
    }
    // Read before the index is moved into its live entry. The same value serves as the lower bound
    // of the catch-up and as the watermark held during it.
    const std::optional<Hlc> watermark = index->watermark();
    LiveSearchIndex l{std::move(*index), def.table, now(), config->refresh_ms};
    std::error_code ec;
    // An error while looking for the marker counts as mixed. Taken for mixed by mistake, an index
    // only leaves more work to the row path; taken for unmixed by mistake, it would answer from
    // converted values. exists must be evaluated first, as it sets `ec`.
    l.mixed_types = fs::exists(mixed_marker(l.index.dir()), ec) || ec;
    l.catching_up = true;
    // Commits made before the catch-up ends must keep this watermark. Say it is 10, the table
    // holds a row at 15 not fed yet, and a new write at 20 is committed: a watermark of 20 would
    // make the next start skip the row at 15.
    l.held_watermark = watermark;
    live.emplace(name, std::move(l));
    pending_catchups.emplace_back(name, watermark);
  }
  // With defer_startup_work the list stays filled, for take_pending_search_catchups to hand to
  // whoever runs the pages.
  if (!db.options().defer_startup_work) {
    // Emptied before the work starts, so the same catch-ups cannot be taken a second time.
    for (auto& [name, since] : std::exchange(pending_catchups, {})) {
      std::optional<Bytes> resume;
      while (true) {
        auto page = search_catchup_page(db, name, since, resume, kOpenCatchupPage);
        if (!page) break;  // logged, and retried by the refresh tick
        // Success without a key means nothing is left to read. A key means the page was full and
        // the next one starts after it.
        if (!*page) {
          server_log("kvoril: search catch-up complete: " + display_name(name));
          break;
        }
        resume = std::move(*page);
      }
    }
  }
  catchup_ms_total = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return {};
}

EResult<void> SearchIndexes::put_unrefreshed(std::string_view table, const exec::Document& doc,
                                             const exec::KeyBytes& key, Hlc stamp) {
  // A stored row that maintenance recovery re-applies names its large fields instead of
  // holding them: the index gets the text the original write gave it.
  std::optional<exec::Document> resolved;
  // The last test spares tables without a live index: the copy and the fetch of large fields
  // happen only when an index will take the row.
  if (doc.contains(exec::kToastManifestField) && owner != nullptr &&
      std::any_of(live.begin(), live.end(),
                  [&](const auto& l) { return l.second.table == table; })) {
    // Resolving writes into the document, and the caller's is const, so a copy is filled in.
    resolved = doc;
    if (auto got = exec::toast_resolve(*owner, table, key, *resolved, nullptr); !got) {
      // The row reaches none of the indexes: each feeds the table again before its next commit.
      for (auto& [name, l] : live) {
        if (l.table == table) l.refeed = true;
      }
      return std::unexpected(std::move(got.error()));
    }
  }
  const exec::Document& row = resolved ? *resolved : doc;
  // One index failing must not keep the row from the others, so the loop runs to its end and the
  // first error is returned afterwards.
  std::optional<EngineError> first;
  for (auto& [name, l] : live) {
    if (l.table != table) continue;
    auto put = put_live(l, key, row, stamp);
    // Noted for a failed put as well: the index still owes this row until a re-feed and commit
    // bring it in.
    note_pending(l, stamp);
    if (!put) l.refeed = true;
    if (!put && !first) first = fts_error(put.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

EResult<void> SearchIndexes::put_batch_unrefreshed(std::string_view table,
                                                   std::span<const PutRow> rows,
                                                   std::shared_ptr<const void> encoded_rows) {
  // A row naming its large fields takes put_unrefreshed's way, which resolves them.
  if (std::any_of(rows.begin(), rows.end(), [](const PutRow& r) {
        return r.doc != nullptr && r.doc->contains(exec::kToastManifestField);
      })) {
    return SearchLayer::put_batch_unrefreshed(table, rows, nullptr);
  }
  std::vector<kvoril_fts::index::SearchIndex::PutRow> puts;
  std::optional<EngineError> first;
  for (auto& [name, l] : live) {
    if (l.table != table) continue;
    // Filled at the first index on the table and shared by the ones after it, so a table without a
    // live index builds no list.
    if (puts.empty()) {
      puts.reserve(rows.size());
      for (const PutRow& r : rows) puts.push_back({r.key, r.doc, r.stamp, r.encoded});
    }
    for (const PutRow& r : rows) {
      // A row with no decoded document is judged by the tags in its stored bytes. Once one row has
      // set the flag, the rest of the batch skips the test. This runs before put_many so that the
      // flag precedes the values.
      if (!l.mixed_types &&
          !(r.doc != nullptr ? conforms(l.index, *r.doc) : conforms_stored(l.index, r.encoded))) {
        mark_mixed(l);
      }
      note_pending(l, r.stamp);
    }
    // A failure loses the writer with the rows fed since the last commit, these among them: the
    // re-feed before the next commit brings them all back.
    if (auto put = l.index.put_many(puts, encoded_rows); !put) {
      l.refeed = true;
      if (!first) first = fts_error(put.error());
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Indexes still catching up count, as they take new writes too. One that failed to open is not in
// `live` and does not count.
bool SearchIndexes::keeps_rows_of(const exec::Database&, std::string_view table) const {
  return std::any_of(live.begin(), live.end(), [&](const auto& l) { return l.second.table == table; });
}

// put_batch_unrefreshed can judge a row and pass it on by its encoded bytes alone, so callers need
// not supply a decoded document.
bool SearchIndexes::takes_encoded_rows(const exec::Database&, std::string_view) const {
  return true;
}

// A deletion is pending like a put. Until the next commit a search may still return the key from
// the committed view, and materialise leaves the hit out once the row is gone.
void SearchIndexes::del_unrefreshed(std::string_view table, const exec::KeyBytes& key, Hlc stamp) {
  for (auto& [name, l] : live) {
    if (l.table != table) continue;
    l.index.delete_(key, stamp);
    note_pending(l, stamp);
  }
}

EResult<void> SearchIndexes::refresh_where(const std::function<bool(const LiveSearchIndex&)>& pick,
                                           bool all_dirty) {
  // One clock reading serves the whole pass, so a slow commit does not make the indexes after it
  // due.
  const auto t = now();
  // One failing index does not keep the others from committing; the first error is returned.
  EResult<void> first;
  for (auto& [name, l] : live) {
    if (!pick(l) || !dirty(l)) continue;
    // With `all_dirty` neither refresh_ms nor a back-off holds an index back.
    if (!all_dirty && !due(l, t)) continue;
    // Only the timed path completes an owed catch-up. With `all_dirty` a plain commit runs
    // instead, and while the index is catching up that commit keeps the held watermark, so the
    // catch-up stays owed.
    auto done = l.catchup_failed && !all_dirty ? finish_catchup(l) : commit(l);
    // `first` holds success until an error replaces it, so its test lets in the earliest error
    // alone.
    if (!done && first) first = std::move(done);
  }
  return first;
}

void SearchIndexes::drop_index(std::string_view name) {
  auto l = live.find(std::string(name));
  if (l == live.end()) return;
  std::error_code ec;
  // The marker's path is taken from the live index, so this has to precede the erase. The index
  // directory itself is not touched here.
  fs::remove(mixed_marker(l->second.index.dir()), ec);
  live.erase(l);
}

EResult<void> SearchIndexes::refresh(std::string_view table) {
  return refresh_where([&](const LiveSearchIndex& l) { return l.table == table; }, false);
}

// Differs from refresh in passing `all_dirty`, so the commit happens now, even for an index that
// is backing off.
EResult<void> SearchIndexes::commit_dirty(std::string_view table) {
  return refresh_where([&](const LiveSearchIndex& l) { return l.table == table; }, true);
}

void SearchIndexes::commit_uncommitted() {
  // A failure is logged by the commit; an index backing off is left to its retry (its rows are in
  // the table, above its watermark, for the next start's catch-up).
  const auto t = now();
  for (auto& [name, l] : live) {
    if (dirty(l) && !backing_off(l, t)) (void)commit(l);
  }
}

bool SearchIndexes::any_due() const {
  const auto t = now();
  for (const auto& [name, l] : live) {
    if (due(l, t)) return true;
  }
  return false;
}

std::optional<exec::SearchLayer::IndexStats> SearchIndexes::index_stats(std::string_view name) const {
  auto it = live.find(std::string(name));
  if (it == live.end()) return std::nullopt;
  const auto st = it->second.index.stats();
  return IndexStats{st.docs, st.disk_bytes, st.pending_ops};
}

// Takes the minimum over the table's indexes, as each commits on its own: pending stamps 12 and 9
// give 9. Nothing is returned when no index of the table has an uncommitted row.
std::optional<Hlc> SearchIndexes::lowest_uncommitted(std::string_view table) const {
  std::optional<Hlc> lowest;
  for (const auto& [name, l] : live) {
    if (l.table != table || !l.lowest_pending) continue;
    if (!lowest || *l.lowest_pending < *lowest) lowest = l.lowest_pending;
  }
  return lowest;
}

EResult<void> SearchIndexes::rebuild_index(Database& db, std::string_view name) {
  return rebuild_search_index(db, std::string(name));
}

// An index that was not opened reads "missing". One whose catch-up failed is still catching up and
// reads "building" until a retry succeeds.
std::string_view SearchIndexes::health(std::string_view name) const {
  auto it = live.find(std::string(name));
  if (it == live.end()) return "missing";
  return it->second.catching_up ? "building" : "ok";
}

EResult<std::optional<exec::SearchLayer::SelectPlan>> SearchIndexes::plan_select(
    const Database& db, const kvoril_sql::ast::Select& select) const {
  using Plan = std::optional<SelectPlan>;
  auto split = split_search_filter(select.filter ? &*select.filter : nullptr);
  if (!split) return std::unexpected(std::move(split.error()));
  // An empty plan says that the filter holds no search, so the statement is not this layer's to
  // plan.
  if (split->queries.empty()) return Plan();
  // Several searches in one filter are joined into a single All query, so one index has to cover
  // the columns of every one of them.
  exec::SearchQuery query = split->queries.size() == 1
                                ? std::move(split->queries[0])
                                : exec::SearchQuery(kvoril_fts::query::All{std::move(split->queries)});
  SelectPlan plan;
  plan.index = display_name(KV_TRY(search_index_for_query(db, select.from, query)));
  plan.residual = split->residual.has_value();
  // The runner hands a grouped search to the index only when no ordinary predicate is left.
  plan.aggregate_mapped = !plan.residual && map_search_aggregate(select).has_value();
  return Plan(std::move(plan));
}

// ---- Refresh and catch-up ----

EResult<void> search_refresh_tick(Database& db) {
  SearchIndexes* state = search_state(db);
  if (state == nullptr) return {};
  return state->refresh_where([](const LiveSearchIndex&) { return true; }, false);
}

bool search_refresh_due(const Database& db) {
  const SearchIndexes* state = search_state(db);
  return state != nullptr && state->any_due();
}

// Hands the list over once; a second call gets an empty one. Each name comes with the watermark to
// pass as `since` for every page of that index.
std::vector<std::pair<std::string, std::optional<Hlc>>> take_pending_search_catchups(Database& db) {
  SearchIndexes* state = search_state(db);
  if (state == nullptr) return {};
  return std::exchange(state->pending_catchups, {});
}

// Feeds one page and returns the key to resume after, or nothing at the end. The caller repeats it
// with the same `since` and the returned key. The page that comes back short is the last, and its
// commit lets the watermark advance and opens the index to searches. With page_size 1024 and 1500
// rows, the first call returns a key, and the second feeds the other 476, commits and returns
// nothing.
EResult<std::optional<Bytes>> search_catchup_page(Database& db, const std::string& name,
                                                  std::optional<Hlc> since,
                                                  const std::optional<Bytes>& resume,
                                                  std::size_t page_size) {
  using Out = std::optional<Bytes>;
  auto def = db.catalog().search_indexes.find(name);
  // Pages may run well after the start, and an index or table dropped in between ends the catch-up
  // without an error.
  if (def == db.catalog().search_indexes.end()) return Out();
  auto engine = db.table_engines().find(def->second.table);
  if (engine == db.table_engines().end()) return Out();
  SearchIndexes* state = search_state(db);
  // An empty iterator stands in when there is no state. The next line tests `state` first, so that
  // iterator is never compared or followed.
  auto l = state == nullptr ? decltype(state->live.end()){} : state->live.find(name);
  LiveSearchIndex* li_ptr = state == nullptr || l == state->live.end() ? nullptr : &l->second;
  // A failure leaves the index catching up, and the refresh tick feeds it again from the held
  // watermark once its back-off has passed.
  auto failed = [&](EngineError error) -> EResult<Out> {
    if (li_ptr != nullptr) {
      li_ptr->catchup_failed = true;
      state->note_failure(*li_ptr, error, true);
    } else {
      server_log("kvoril: search catch-up failed on " + display_name(name) + ": " +
                 error.to_string());
    }
    return std::unexpected(std::move(error));
  };
  std::optional<std::span<const std::uint8_t>> after;
  if (resume) after = std::span<const std::uint8_t>(*resume);
  auto page = engine->second->scan_versioned_page(after, page_size);
  if (!page) return failed(EngineError::storage(std::move(page.error())));
  Out last;
  // back() on an empty page would be undefined, so `last` then stays empty.
  if (!page->empty()) last = page->back().key;
  // With no live index nothing is fed, but full pages still return their last key, so the caller's
  // loop walks to its normal end.
  if (li_ptr == nullptr) return page->size() >= page_size ? last : Out();
  LiveSearchIndex& li = *li_ptr;
  if (auto fed = feed_page(db, li, *page, since); !fed) return failed(std::move(fed.error()));
  if (page->size() >= page_size) return last;
  // Same switch as in finish_catchup: commit_now advances the watermark only with the flag off,
  // and a failed commit turns it on again so that searches stay refused.
  li.catching_up = false;
  if (auto c = state->commit_now(li); !c) {
    li.catching_up = true;
    return failed(std::move(c.error()));
  }
  li.held_watermark.reset();
  return Out();
}

// ---- Statements ----

namespace {

EResult<void> record_stamp(Database& db, const std::string& name, Hlc stamp, bool dropped) {
  return catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    c.schema_versions[version_key(name)] = catalog::SchemaVersion{stamp.physical, stamp.logical,
                                                                  dropped};
    return EResult<void>{};
  });
}

// Builds a fresh index for the definition from the table's rows and installs it live.
EResult<void> build_live(Database& db, const std::string& name, const catalog::SearchIndexDef& def,
                         const SearchIndexConfig& config) {
  SearchIndexes* state = search_state(db);
  // The old index is destroyed before its directory is removed and opened again, so two indexes
  // never work on the same files. From here until the new one is installed the name has no live
  // index, and a failure in between leaves it missing until healed.
  state->live.erase(name);
  remove_index_dir(db, name);
  SearchIndex index = KV_TRY(open_index(db, name, config));
  bool mixed = false;
  KV_TRY(initial_build(db, def.table, index, mixed));
  LiveSearchIndex l{std::move(index), def.table, state->now(), config.refresh_ms};
  // A live index can retry the marker at its next commit. A build fails instead, as it must not
  // commit converted values whose marker is not on disk.
  if (mixed) {
    mark_mixed(l);
    if (l.mixed_unrecorded) return std::unexpected(unrecorded_mixed(l.index.dir()));
  }
  // Committed on the index itself and not through the layer's commit, because the entry is not in
  // `live` yet. Installing it only afterwards keeps searches from a half-filled index.
  auto committed = l.index.commit();
  if (!committed) return std::unexpected(fts_error(committed.error()));
  ++state->commits;
  state->live.insert_or_assign(name, std::move(l));
  return {};
}

// For statements that cannot go on without the layer. build_live relies on a caller having passed
// this check and uses the state without testing it.
EResult<SearchIndexes*> state_or_refuse(Database& db) {
  SearchIndexes* state = search_state(db);
  if (state == nullptr) {
    return std::unexpected(
        EngineError::unsupported("full-text search indexes are not kept by this layer"));
  }
  return state;
}

// Options that act when a query runs or a refresh is timed, and so need no re-indexing.
// `title.boost` passes by its suffix; a key that matches none of the four forms is refused by
// alter_search_index.
bool alterable(std::string_view key) {
  return key == "refresh_ms" || key == "synonyms" || key.ends_with(".search_analyzer") ||
         key.ends_with(".boost");
}

}  // namespace

EResult<void> rebuild_search_index(Database& db, const std::string& name) {
  SearchIndexes* state = KV_TRY(state_or_refuse(db));
  (void)state;
  const auto start = Clock::now();
  server_log("kvoril: search index '" + display_name(name) +
             "' rebuild starting (write-lock held for the duration)");
  auto secs = [&] {
    const auto d = Clock::now() - start;
    // Whole seconds, cut and not rounded: 1900 ms reads 1. A clock that went back reads 0.
    return std::to_string(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  };
  // Wrapped in a lambda so that each early return comes out at the one place that logs the
  // outcome.
  auto run = [&]() -> EResult<void> {
    auto def = db.catalog().search_indexes.find(name);
    if (def == db.catalog().search_indexes.end()) {
      return std::unexpected(EngineError::index_not_found(name));
    }
    if (db.options().at_rest) return std::unexpected(EngineError::unsupported(encryption_refusal()));
    // Copied so that a long build does not depend on the catalog entry staying where it is.
    const catalog::SearchIndexDef copy = def->second;
    SearchIndexConfig config = KV_TRY(config_of(copy));
    return build_live(db, name, copy, config);
  };
  auto done = run();
  if (!done) {
    server_log("kvoril: search index '" + display_name(name) + "' rebuild FAILED after " + secs() +
               "s: " + done.error().to_string());
    return done;
  }
  server_log("kvoril: search index '" + display_name(name) + "' rebuilt in " + secs() + "s");
  return {};
}

// Does nothing unless the catalog lists the index and `live` lacks it. create_search_index calls
// it where the declaration needs no other work, so repeating a CREATE repairs an index that did
// not open at start.
EResult<void> heal_missing_live_search_index(Database& db, const std::string& name) {
  SearchIndexes* state = KV_TRY(state_or_refuse(db));
  if (!db.catalog().search_indexes.contains(name) || state->live.contains(name)) return {};
  server_log("kvoril: search index '" + display_name(name) +
             "' is in the catalog but has no live index — healing by rebuild");
  return rebuild_search_index(db, name);
}

// Four outcomes. A stale stamp changes no definition and at most heals a missing live index. An
// existing index with the same declaration is kept and only its stamp recorded. One with a
// different declaration is replaced and rebuilt. A new name is built and then entered in the
// catalog. For an existing name, both outcomes need IF NOT EXISTS; without it the statement fails.
EResult<QueryOutput> create_search_index(Database& db,
                                         const kvoril_sql::ast::CreateSearchIndex& st) {
  KV_TRY(state_or_refuse(db));
  KV_TRY(names::check_object_name(display_name(st.name), "index"));
  if (!db.catalog().tables.contains(st.table)) {
    return std::unexpected(EngineError::table_not_found(st.table));
  }
  std::vector<std::string> tops;
  // The guard takes top-level columns, so `meta.title` is cut to `meta`. A path without a dot is
  // kept whole, because npos as a length takes the entire string.
  for (const auto& p : st.paths) tops.push_back(p.substr(0, p.find('.')));
  KV_TRY(exec::toast_index_guard(db, st.table, tops, names::split(st.table).second));
  if (db.options().at_rest) return std::unexpected(EngineError::unsupported(encryption_refusal()));
  const Hlc stamp = db.ddl_stamp();
  if (db.is_stale(version_key(st.name), stamp)) {
    KV_TRY(heal_missing_live_search_index(db, st.name));
    return QueryOutput::done();
  }
  const catalog::SearchIndexDef fresh{st.table, st.paths, st.options,
                                      catalog::kSearchAnalysisCurrent};
  if (auto old = db.catalog_mut().search_indexes.find(st.name);
      old != db.catalog_mut().search_indexes.end()) {
    if (!st.if_not_exists) return std::unexpected(EngineError::index_exists(st.name));
    // The same declaration keeps the index, and with it the analysis its files were built with.
    catalog::SearchIndexDef same = fresh;
    // Compared under the recorded analysis. Otherwise an index built with an earlier one would
    // differ from `fresh`, and each repeated CREATE would replace and rebuild it.
    same.analysis = old->second.analysis;
    if (old->second == same) {
      KV_TRY(heal_missing_live_search_index(db, st.name));
      KV_TRY(record_stamp(db, st.name, stamp, false));
      return QueryOutput::done();
    }
    server_log("kvoril: search index '" + display_name(st.name) +
               "' definition superseded by a newer schema stamp — replacing and rebuilding");
    // rebuild_search_index finds the definition by name in the catalog, so the new one has to be
    // there first. The old one is kept here to be put back if the rebuild fails.
    const catalog::SearchIndexDef previous = old->second;
    old->second = fresh;
    if (auto rebuilt = rebuild_search_index(db, st.name); !rebuilt) {
      db.catalog_mut().search_indexes[st.name] = previous;
      return std::unexpected(std::move(rebuilt.error()));
    }
    KV_TRY(record_stamp(db, st.name, stamp, false));
    return QueryOutput::done();
  }
  // Plain, vector, geo and search indexes share one set of names, so a name taken by another sort
  // of index is refused.
  if (db.catalog().indexes.contains(st.name) || db.catalog().vector_indexes.contains(st.name) ||
      db.catalog().geo_indexes.contains(st.name)) {
    return std::unexpected(EngineError::index_exists(st.name));
  }
  SearchIndexConfig config = KV_TRY(config_of(fresh));
  if (!db.table_engines().contains(st.table)) {
    return std::unexpected(EngineError::table_not_found(st.table));
  }
  // Built before it is recorded, so the catalog does not list an index whose build failed. Files
  // left by such an attempt are cleared by the next build of the same name.
  KV_TRY(build_live(db, st.name, fresh, config));
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(),
                                [&](catalog::Catalog& c) {
                                  // Definition and stamp go into one catalog change, so that the
                                  // stamp always belongs to the definition beside it.
                                  c.search_indexes[st.name] = fresh;
                                  c.schema_versions[version_key(st.name)] =
                                      catalog::SchemaVersion{stamp.physical, stamp.logical, false};
                                  return EResult<void>{};
                                }));
  return QueryOutput::done();
}

EResult<QueryOutput> alter_search_index(Database& db, const std::string& name,
                                        const kvoril_sql::ast::OptionList& options) {
  SearchIndexes* state = KV_TRY(state_or_refuse(db));
  // All keys are checked before anything changes, so one option that cannot be altered refuses the
  // whole statement.
  for (const auto& [key, value] : options) {
    if (!alterable(key)) {
      return std::unexpected(EngineError::type(
          "'" + key +
          "' is an index-time option — DROP and re-CREATE the index to change it (ALTER SET "
          "takes synonyms, refresh_ms, <col>.search_analyzer, <col>.boost)"));
    }
  }
  const Hlc stamp = db.ddl_stamp();
  if (db.is_stale(version_key(name), stamp)) return QueryOutput::done();
  auto def = db.catalog().search_indexes.find(name);
  if (def == db.catalog().search_indexes.end()) {
    return std::unexpected(EngineError::index_not_found(name));
  }
  catalog::SearchIndexDef changed = def->second;
  for (const auto& [key, value] : options) {
    // Any earlier entry for the key is erased before the new one is appended, so a key appears
    // once. Given twice in one statement, the later value stays.
    std::erase_if(changed.options, [&](const auto& o) { return o.first == key; });
    changed.options.emplace_back(key, value);
  }
  // Derived from the changed copy first, so a bad value is refused while the catalog still holds
  // the old definition.
  SearchIndexConfig config = KV_TRY(config_of(changed));
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(),
                                [&](catalog::Catalog& c) {
                                  c.search_indexes[name] = changed;
                                  c.schema_versions[version_key(name)] =
                                      catalog::SchemaVersion{stamp.physical, stamp.logical, false};
                                  return EResult<void>{};
                                }));
  // The live index follows only after the catalog has accepted the change, and no rebuild is
  // needed. An index that is not live picks the options up from the definition when it is next
  // opened.
  if (auto l = state->live.find(name); l != state->live.end()) {
    l->second.index.update_query_config(config);
    l->second.refresh_ms = config.refresh_ms;
  }
  return QueryOutput::done();
}

EResult<QueryOutput> drop_search_index(Database& db, const std::string& name, bool if_exists) {
  KV_TRY(names::check_object_name(display_name(name), "index"));
  const Hlc stamp = db.ddl_stamp();
  if (db.is_stale(version_key(name), stamp)) return QueryOutput::done();
  // With IF EXISTS an unknown name goes on to the end as well, so the drop's stamp is recorded and
  // a CREATE with an older stamp can be recognised as stale.
  if (!db.catalog().search_indexes.contains(name) && !if_exists) {
    return std::unexpected(EngineError::index_not_found(name));
  }
  // Taken out of `live` first, so the index is closed before its files are deleted.
  if (SearchIndexes* state = search_state(db)) state->live.erase(name);
  const fs::path dir = index_path(db, name);
  std::error_code ec;
  // symlink_status looks at the path itself, so a link standing here is treated as the thing to
  // remove and its target is not examined.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(dir, ec);
    // Returns before the catalog change: the index stays declared and the drop can be issued
    // again.
    if (ec) return std::unexpected(EngineError::io(ec));
  }
  fs::remove(mixed_marker(dir), ec);
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(),
                                [&](catalog::Catalog& c) {
                                  c.search_indexes.erase(name);
                                  c.schema_versions[version_key(name)] =
                                      catalog::SchemaVersion{stamp.physical, stamp.logical, true};
                                  return EResult<void>{};
                                }));
  return QueryOutput::done();
}

EResult<QueryOutput> rebuild_search_index_cmd(Database& db, const std::string& name) {
  auto def = db.catalog().search_indexes.find(name);
  if (def == db.catalog().search_indexes.end()) {
    return std::unexpected(EngineError::index_not_found(name));
  }
  // Only an asked-for rebuild moves an index to the current analysis, as it changes answers;
  // the rebuilds that heal keep the recorded one. Recorded first: files of the older analysis
  // then fail the schema check at open and are rebuilt, should this rebuild not finish.
  KV_TRY(state_or_refuse(db));
  if (db.options().at_rest) return std::unexpected(EngineError::unsupported(encryption_refusal()));
  // An index already on the current analysis needs no catalog write before its rebuild.
  if (def->second.analysis != catalog::kSearchAnalysisCurrent) {
    KV_TRY(
        catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
          c.search_indexes[name].analysis = catalog::kSearchAnalysisCurrent;
          return EResult<void>{};
        }));
  }
  KV_TRY(rebuild_search_index(db, name));
  return QueryOutput::done();
}

// ---- Searches ----

std::vector<std::string> search_indexes_on(const Database& db, std::string_view table) {
  std::vector<std::string> out;
  for (const auto& [name, def] : db.catalog().search_indexes) {
    if (def.table == table) out.push_back(name);
  }
  return out;
}

EResult<std::string> search_index_for_query(const Database& db, std::string_view table,
                                            const exec::SearchQuery& query) {
  // A missing table is reported as missing, as any other read reports it, before any index.
  if (!db.catalog().tables.contains(std::string(table))) {
    return std::unexpected(EngineError::table_not_found(std::string(table)));
  }
  std::vector<std::string> fields;
  collect_search_fields(query, fields);
  bool any = false;
  for (const auto& [name, def] : db.catalog().search_indexes) {
    if (def.table != table) continue;
    any = true;
    // One index has to cover all the fields. With indexes on (a) and on (a, b), a query over a and
    // b takes the second, and a query over a takes whichever the catalog lists first. A query that
    // names no field fits the first index, as all_of holds for an empty list.
    if (std::all_of(fields.begin(), fields.end(), [&](const auto& f) { return def.covers(f); })) {
      return name;
    }
  }
  const std::string shown = display_name(table);
  if (!any) {
    return std::unexpected(EngineError::unsupported("table '" + shown + "' has no search index"));
  }
  std::string uncovered;
  // Reached only when no index fits; looks for a column that no index of the table covers, to name
  // it in the error.
  for (const auto& f : fields) {
    bool covered = false;
    for (const auto& [name, def] : db.catalog().search_indexes) {
      if (def.table == table && def.covers(f)) covered = true;
    }
    if (!covered) {
      uncovered = f;
      break;
    }
  }
  return std::unexpected(EngineError::unsupported("no search index on table '" + shown +
                                                  "' covers column '" + uncovered + "'"));
}

std::optional<std::vector<std::pair<std::string, std::string>>> search_index_fields(
    const Database& db, std::string_view table) {
  auto names = search_indexes_on(db, table);
  if (names.empty()) return std::nullopt;
  // Describes the first index listed for the table, even when there are several. A declaration
  // that gives no config yields no answer instead of an error.
  auto config = config_of(db.catalog().search_indexes.at(names.front()));
  if (!config) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : config->fields) {
    out.emplace_back(f.name, field_type_name(f.field_type));
    // A field with a keyword form is listed twice: `title` under its own type and `title.keyword`
    // as a keyword.
    if (f.keyword) out.emplace_back(f.name + ".keyword", "keyword");
  }
  return out;
}

namespace {


// The gate before every read of an index in this layer: encryption at rest, a missing live index
// and an unfinished catch-up each refuse with their own error.
EResult<const LiveSearchIndex*> live_for_search(const Database& db, const std::string& index) {
  const SearchIndexes* state = search_state(db);
  if (db.options().at_rest) return std::unexpected(EngineError::unsupported(encryption_refusal()));
  auto l = state == nullptr ? decltype(state->live.end()){} : state->live.find(index);
  if (state == nullptr || l == state->live.end()) {
    return std::unexpected(EngineError::index_not_found(index));
  }
  // An index still catching up may lack rows, and an answer from it would look complete, so the
  // search fails and can be retried.
  if (l->second.catching_up) {
    return std::unexpected(EngineError::unsupported(
        "search index '" + display_name(index) + "' is rebuilding after restart — retry shortly"));
  }
  return &l->second;
}

// Whether a statement's collection may go on: its deadline and kill flag, read through a fork of
// its meter so that any thread, with or without the statement's thread state, may ask. The first
// refusal is kept as the search's error.
class StopState {
 public:
  // The fork is taken here, on the constructing thread, so the object has to be made where the
  // statement's own meter is in force.
  StopState() : meter_(scan_meter::fork()) {}

  bool go_on() {
    // Once stopped, later calls are answered by the atomic alone, without the meter or the lock.
    if (stopped_.load()) return false;
    auto ok = scan_meter::check_stop(meter_);
    if (ok) return true;
    std::lock_guard lock(mutex_);
    // The reason is stored before the flag is raised, so a thread that sees the flag finds the
    // reason set. When two threads are refused at once, the second finds it filled and leaves the
    // first in place.
    if (!stop_) stop_ = std::move(ok.error());
    stopped_.store(true);
    return false;
  }

  // A stopped collection comes back as the index library's own error, and the statement's reason
  // is put in its place. It is copied, not moved, because the state is shared and may be asked
  // again.
  EngineError error_of(const kvoril_fts::FtsError& error) {
    if (stopped_.load()) {
      std::lock_guard lock(mutex_);
      if (stop_) return *stop_;
    }
    return fts_error(error);
  }

 private:
  scan_meter::ParallelMeter meter_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::optional<EngineError> stop_;
};

// While it lives, the index collects the statement's matches checking its deadline and kill
// flag as it goes, on whichever threads collect; a stopped search fails with the statement's
// own error. Queries built meanwhile keep the check after it is gone.
class StatementChecks {
 public:
  // The callback holds its own shared_ptr to the state, so a query that keeps the check after this
  // object is gone still has something valid to ask.
  StatementChecks()
      : state_(std::make_shared<StopState>()), scope_([s = state_] { return s->go_on(); }) {}
  StatementChecks(const StatementChecks&) = delete;
  StatementChecks& operator=(const StatementChecks&) = delete;

  EngineError error_of(const kvoril_fts::FtsError& error) { return state_->error_of(error); }
  // Lets a CollectSlot keep the state, so that a later collect can report a stop as the
  // statement's error.
  const std::shared_ptr<StopState>& state() const { return state_; }

 private:
  // Must stay declared before scope_: members are initialised in this order, and the scope's
  // callback copies this pointer.
  std::shared_ptr<StopState> state_;
  kvoril_fts::query::CollectCheckScope scope_;
};

using kvoril_fts::index::SearchHit;

// Runs of one statement under the lock before its searches collect in place.
constexpr unsigned kMaxOutsideRounds = 4;

using AggRows = std::optional<std::vector<kvoril_fts::AggRow>>;
using SortedHits = std::optional<std::vector<kvoril_fts::index::SortedHit>>;

// One search a statement stopped at: what it asked, the view and query to collect, and once
// collected the hits (every key, scored 0, for a key-set search) or the aggregation's rows.
struct CollectSlot {
  std::string index;
  // How many hits were asked for: the count of a best-match search or the limit of a sorted one.
  // Empty for a key-set search and an aggregation.
  std::optional<std::uint64_t> top;
  std::shared_ptr<StopState> stop;
  // Exactly one of the three prepared forms is set, by the function that makes the slot. view()
  // and collect choose by which one it is, and view() would follow an empty optional if none were.
  std::optional<kvoril_fts::index::PreparedSearch> prepared;
  std::optional<kvoril_fts::index::PreparedAggregate> prepared_agg;
  std::optional<kvoril_fts::index::PreparedSorted> prepared_sorted;
  std::optional<exec::SortSpec> sort;
  // Two layers: an empty optional means not collected yet, while a stored error is a collected
  // result that the next run receives.
  std::optional<EResult<std::vector<SearchHit>>> hits;
  std::optional<EResult<AggRows>> rows;
  std::optional<EResult<SortedHits>> sorted;

  const std::shared_ptr<const wendrix::core::SearcherInner>& view() const {
    if (prepared) return prepared->view;
    if (prepared_agg) return prepared_agg->search.view;
    return prepared_sorted->search.view;
  }
  bool collected() const { return hits.has_value() || rows.has_value() || sorted.has_value(); }
};

}  // namespace

// Carries one statement through its runs: begin_run, a run that stops at its first search without
// a result, collect, then another run. Searches find their slots by position, so the runs are
// expected to search in the same order. With two searches, run 1 stops at the first, run 2 takes
// the first and stops at the second, and run 3 takes both.
struct OutsideCollect::State {
  std::vector<CollectSlot> slots;
  // Position of the run's next search among the slots; begin_run sets it back to 0 while the slots
  // themselves stay.
  std::size_t next = 0;
  bool stopped = false;
  unsigned rounds = 0;
};

namespace {

// Null means that searches on this thread collect in place. OutsideCollect points it at its own
// state while it lives.
thread_local OutsideCollect::State* t_outside = nullptr;

// What a run that stopped to collect fails with; its caller never shows it.
EngineError collect_later() {
  return EngineError::unsupported("search to be collected outside the lock");
}

EResult<std::vector<SearchHit>> collect_now(const SearchIndex& index,
                                            const exec::SearchQuery& query,
                                            std::optional<std::uint64_t> top) {
  // Has to be alive during the search, since the index asks its check while collecting, and again
  // afterwards to turn a stop into the statement's error.
  StatementChecks checks;
  if (top) {
    auto hits = index.search_top(query, *top);
    if (!hits) return std::unexpected(checks.error_of(hits.error()));
    return std::move(*hits);
  }
  auto keys = index.search_keys(query);
  if (!keys) return std::unexpected(checks.error_of(keys.error()));
  std::vector<SearchHit> hits;
  hits.reserve(keys->size());
  for (auto& k : *keys) hits.push_back({std::move(k), 0.0f});
  return hits;
}

// The best `top` matches of the index, or every match scored 0 without `top`. Collected in place,
// or, while the thread collects outside the lock, taken from the slot an earlier run of the
// statement stopped at; a search met for the first time (or whose view a commit has moved on
// from) is made ready and stops the run.
EResult<std::vector<SearchHit>> index_matches(const LiveSearchIndex& l, const std::string& index,
                                              const exec::SearchQuery& query,
                                              std::optional<std::uint64_t> top) {
  OutsideCollect::State* state = t_outside;
  if (state == nullptr) return collect_now(l.index, query, top);
  // The run's answer is dropped: nothing after its first stop is worth collecting.
  if (state->stopped) return std::unexpected(collect_later());
  const std::size_t at = state->next++;
  if (at < state->slots.size()) {
    CollectSlot& slot = state->slots[at];
    // The slot must be for the same index, kind and count, hold a result, and have the very
    // searcher the index uses now. A commit since then replaces the searcher, and the search is
    // prepared again.
    if (slot.index == index && slot.prepared && slot.top == top && slot.hits &&
        slot.view() == l.index.reader().searcher().inner()) {
      // Taken out rather than copied, which leaves the slot uncollected. If the run stops later,
      // the next collect fills it again from the prepared search it still holds.
      return std::move(*std::exchange(slot.hits, std::nullopt));
    }
    // This slot no longer fits, and those behind it were made by a run that went another way, so
    // all are dropped and made anew.
    state->slots.resize(at);
  }
  // begin_run counts from 1, so runs 1 to 4 may stop and run 5 collects in place. Without the
  // bound, an index that commits between all the runs could keep the statement going round.
  if (state->rounds > kMaxOutsideRounds) return collect_now(l.index, query, top);
  StatementChecks checks;
  // Prepared while the checks are in force, so the query carries the stop check into the
  // collection outside the lock.
  auto prepared = l.index.prepare(query);
  if (!prepared) return std::unexpected(checks.error_of(prepared.error()));
  CollectSlot slot{index, top, checks.state(), std::move(*prepared), {}, {}, {}, {}, {}, {}};
  state->slots.push_back(std::move(slot));
  state->stopped = true;
  return std::unexpected(collect_later());
}

// The first `limit` hits by the sort column, in place or outside the lock as index_matches
// collects.
EResult<SortedHits> index_sorted(const LiveSearchIndex& l, const std::string& index,
                                 const exec::SearchQuery& query, const exec::SortSpec& sort,
                                 std::uint64_t limit,
                                 std::optional<std::span<const kvoril_fts::index::RingArc>> arcs) {
  OutsideCollect::State* state = t_outside;
  auto now = [&]() -> EResult<SortedHits> {
    StatementChecks checks;
    auto hits = l.index.search_sorted(query, sort, limit, arcs);
    if (!hits) return std::unexpected(checks.error_of(hits.error()));
    return std::move(*hits);
  };
  if (state == nullptr) return now();
  if (state->stopped) return std::unexpected(collect_later());
  const std::size_t at = state->next++;
  if (at < state->slots.size()) {
    CollectSlot& slot = state->slots[at];
    // The limit is compared through `top`, so a widened request does not take the shorter list: a
    // first fetch of 40 and a second of 80 use separate slots.
    if (slot.index == index && slot.prepared_sorted && slot.sort == sort && slot.top == limit &&
        slot.sorted && slot.view() == l.index.reader().searcher().inner()) {
      return std::move(*std::exchange(slot.sorted, std::nullopt));
    }
    state->slots.resize(at);
  }
  if (state->rounds > kMaxOutsideRounds) return now();
  StatementChecks checks;
  auto prepared = l.index.prepare_sorted(query, sort, arcs);
  if (!prepared) return std::unexpected(checks.error_of(prepared.error()));
  CollectSlot slot{index, limit, checks.state(), std::nullopt, std::nullopt, std::move(*prepared),
                   sort, {}, {}, {}};
  state->slots.push_back(std::move(slot));
  state->stopped = true;
  return std::unexpected(collect_later());
}

// The aggregation's rows over the index, in place or outside the lock as index_matches collects.
EResult<AggRows> index_aggregate(const LiveSearchIndex& l, const std::string& index,
                                 const exec::SearchQuery& query, const exec::AggRequest& request,
                                 std::optional<std::span<const kvoril_fts::index::RingArc>> arcs) {
  OutsideCollect::State* state = t_outside;
  auto now = [&]() -> EResult<AggRows> {
    StatementChecks checks;
    auto rows = l.index.aggregate(query, request, arcs);
    if (!rows) return std::unexpected(checks.error_of(rows.error()));
    return std::move(*rows);
  };
  if (state == nullptr) return now();
  if (state->stopped) return std::unexpected(collect_later());
  const std::size_t at = state->next++;
  if (at < state->slots.size()) {
    CollectSlot& slot = state->slots[at];
    // The whole request is compared here, where the other kinds compare a count; an aggregation's
    // slot has no `top`.
    if (slot.index == index && slot.prepared_agg && slot.prepared_agg->request == request &&
        slot.rows && slot.view() == l.index.reader().searcher().inner()) {
      return std::move(*std::exchange(slot.rows, std::nullopt));
    }
    state->slots.resize(at);
  }
  if (state->rounds > kMaxOutsideRounds) return now();
  StatementChecks checks;
  auto prepared = l.index.prepare_aggregate(query, request, arcs);
  if (!prepared) return std::unexpected(checks.error_of(prepared.error()));
  CollectSlot slot{index, std::nullopt, checks.state(), std::nullopt, std::move(*prepared),
                   {}, {}, {}, {}, {}};
  state->slots.push_back(std::move(slot));
  state->stopped = true;
  return std::unexpected(collect_later());
}

// Set by materialise, then read and cleared by take_stale_search. It stays set across searches on
// the thread until it is taken.
thread_local bool t_stale_search = false;

// The row of one hit, kept when it survives the residual filter. With `changed_from` (the
// lowest stamp the index took in since its last commit), a row written at or after it may no
// longer match what the index found it by: the thread notes a stale search.
EResult<std::optional<exec::Document>> materialise(const Database& db, std::string_view table,
                                                   const Bytes& key, const exec::Expr* filter,
                                                   std::optional<Hlc> changed_from = std::nullopt) {
  // Each hit is charged before it is read, so hits the filter drops count towards the statement's
  // limits too.
  if (auto ticked = scan_meter::tick(1); !ticked) return std::unexpected(std::move(ticked.error()));
  auto doc = db.committed_doc(table, key);
  if (!doc) {
    // A Constraint error leaves the hit out like a missing row; any other error fails the search.
    if (doc.error().kind() == EngineError::Kind::Constraint) return std::optional<exec::Document>();
    return std::unexpected(std::move(doc.error()));
  }
  // The index can name a row deleted since its last commit.
  if (!*doc) return std::optional<exec::Document>();
  // Tested before the filter, since a changed row counts even when the filter drops it. Once the
  // thread has noted a stale search, further rows skip the lookup.
  if (changed_from && !t_stale_search) {
    if (auto engine = db.table_engines().find(std::string(table));
        engine != db.table_engines().end()) {
      // The newest version carries the stamp to compare. With `changed_from` 20, a row indexed at
      // 12 and rewritten at 23 was found by its old content, so the search is noted as stale.
      auto newest = engine->second->get_versioned(key);
      if (!newest) return std::unexpected(EngineError::storage(newest.error()));
      if (*newest && (*newest)->stamp >= *changed_from) t_stale_search = true;
    }
  }
  if (filter != nullptr && !KV_TRY(eval::eval_predicate(*filter, **doc))) {
    return std::optional<exec::Document>();
  }
  return std::move(*doc);
}

}  // namespace

EResult<std::vector<exec::ScoredRow>> search_with_index(
    const Database& db, const std::string& index, std::string_view table,
    const exec::SearchQuery& query, std::optional<std::uint64_t> top, const exec::Expr* filter,
    const std::vector<exec::HighlightRequest>& highlights) {
  const LiveSearchIndex* l = KV_TRY(live_for_search(db, index));
  if (!db.table_engines().contains(std::string(table))) {
    return std::unexpected(EngineError::table_not_found(std::string(table)));
  }
  const Highlighters highlighters = KV_TRY(build_highlighters(l->index, query, highlights));
  // Empty when all that was fed is committed; the rows then need no staleness test.
  const std::optional<Hlc> changed_from = l->lowest_pending;
  std::vector<exec::ScoredRow> rows;
  if (top) {
    const std::uint64_t n = *top;
    // A filter will drop some hits, so more are fetched at the start: top 3 asks for max(19, 12) =
    // 19, and top 100 for max(116, 400) = 400. The saturating forms keep a huge `top` from
    // wrapping to a small fetch.
    std::uint64_t want = filter == nullptr ? n : std::max(sat_add(n, 16), sat_mul(4, n));
    std::size_t seen = 0;
    while (true) {
      auto hits = KV_TRY(index_matches(*l, index, query, want));
      // Each round fetches again from the best hit, so rows kept by the round before would appear
      // twice.
      rows.clear();
      for (auto& h : hits) {
        auto doc = KV_TRY(materialise(db, table, h.key, filter, changed_from));
        if (!doc) continue;
        apply_highlights(highlighters, *doc);
        rows.push_back(exec::ScoredRow{std::move(h.key), std::move(*doc), h.score});
        if (rows.size() >= std::max<std::uint64_t>(n, 1)) break;
      }
      // Too few survived the filter while more matches may exist: fetch twice as many.
      if (filter == nullptr || rows.size() >= n || hits.size() < want || hits.size() == seen ||
          want == kMaxCount) {
        // Another round cannot help when nothing was filtered, enough rows survived, the index
        // gave fewer hits than asked for, the list did not grow since the last round, or the size
        // is at its ceiling.
        break;
      }
      seen = hits.size();
      want = sat_mul(want, 2);
    }
    return rows;
  }
  // Without `top` every match is read once, so nothing has to be widened.
  auto hits = KV_TRY(index_matches(*l, index, query, std::nullopt));
  for (auto& hit : hits) {
    auto doc = KV_TRY(materialise(db, table, hit.key, filter, changed_from));
    if (!doc) continue;
    apply_highlights(highlighters, *doc);
    rows.push_back(exec::ScoredRow{std::move(hit.key), std::move(*doc), 0.0f});
  }
  return rows;
}

bool take_stale_search() { return std::exchange(t_stale_search, false); }

// Gives keys and scores without reading rows, so a hit may name a row that has since changed or
// gone, and no stale search is noted.
EResult<std::vector<kvoril_fts::index::SearchHit>> search_local(const Database& db,
                                                                std::string_view table,
                                                                const exec::SearchQuery& query,
                                                                std::optional<std::uint64_t> top) {
  const std::string index = KV_TRY(search_index_for_query(db, table, query));
  const LiveSearchIndex* l = KV_TRY(live_for_search(db, index));
  return index_matches(*l, index, query, top);
}

// Instances can nest, as the state in force before is kept and put back at the end. That makes it
// bound to its thread: it must be destroyed on the thread that made it. previous_ is initialised
// through state_, so state_ has to come first in the class.
OutsideCollect::OutsideCollect()
    : state_(std::make_unique<State>()), previous_(std::exchange(t_outside, state_.get())) {}

OutsideCollect::~OutsideCollect() { t_outside = previous_; }

// Called before each run, the first included. The slots stay, as they hold what the run before
// stopped to collect.
void OutsideCollect::begin_run() {
  state_->next = 0;
  state_->stopped = false;
  ++state_->rounds;
}

bool OutsideCollect::stopped() const { return state_->stopped; }

// Uses only the slots, each with its own view, and static functions of SearchIndex. It touches no
// LiveSearchIndex, which is what lets it run while the lock is released.
void OutsideCollect::collect() {
  for (CollectSlot& slot : state_->slots) {
    // Skips results no run has taken yet. A slot whose result the last run took is collected again
    // here, since the next run starts from its first search.
    if (slot.collected()) continue;
    if (slot.prepared_sorted) {
      auto hits = SearchIndex::collect_sorted(*slot.prepared_sorted, *slot.top);
      // An error is stored as the result, and the next run returns it at the same search.
      slot.sorted = hits ? EResult<SortedHits>(std::move(*hits))
                         : std::unexpected(slot.stop->error_of(hits.error()));
      continue;
    }
    if (slot.prepared_agg) {
      auto rows = SearchIndex::collect_aggregate(*slot.prepared_agg);
      slot.rows = rows ? EResult<AggRows>(std::move(*rows))
                       : std::unexpected(slot.stop->error_of(rows.error()));
      continue;
    }
    // Sorted slots set `top` as well and had to be handled above. Here it separates best-match
    // searches from key sets.
    if (slot.top) {
      auto hits = SearchIndex::collect_top(*slot.prepared, *slot.top);
      slot.hits = hits ? EResult<std::vector<SearchHit>>(std::move(*hits))
                       : std::unexpected(slot.stop->error_of(hits.error()));
      continue;
    }
    auto keys = SearchIndex::collect_keys(*slot.prepared);
    if (!keys) {
      slot.hits = std::unexpected(slot.stop->error_of(keys.error()));
      continue;
    }
    std::vector<SearchHit> hits;
    hits.reserve(keys->size());
    for (auto& k : *keys) hits.push_back({std::move(k), 0.0f});
    slot.hits = std::move(hits);
  }
}

namespace {

// The row path answers: the index holds converted values, or a test forces it.
bool declines(const Database& db, const LiveSearchIndex& l) {
  const SearchIndexes* state = search_state(db);
  // Sorted and grouped answers use the values as the index holds them, and a converted value may
  // order or group differently from the one in the row.
  return l.mixed_types || (state != nullptr && state->decline_index_answers);
}

void note_answer(const Database& db) {
  if (const SearchIndexes* state = search_state(db)) ++state->index_answers;
}

// The span views the caller's vector, so `arcs` must outlive it.
std::optional<std::span<const kvoril_fts::index::RingArc>> arc_span(
    const std::optional<RingArcs>& arcs) {
  if (!arcs) return std::nullopt;
  return std::span<const kvoril_fts::index::RingArc>(*arcs);
}

}  // namespace

EResult<void> commit_index_if_dirty(Database& db, const std::string& index) {
  if (SearchIndexes* state = search_state(db)) {
    // Goes ahead even during a back-off, and a failure becomes the statement's error. An index
    // that is catching up is left alone, as live_for_search refuses it anyway.
    if (auto l = state->live.find(index);
        l != state->live.end() && dirty(l->second) && !l->second.catching_up) {
      KV_TRY(state->commit(l->second));
    }
  }
  return {};
}

// Commits before searching, so rows written earlier can be found and no pending stamp is left to
// make the result stale.
EResult<std::vector<exec::ScoredRow>> search_commit_if_dirty(
    Database& db, std::string_view table, const exec::SearchQuery& query,
    std::optional<std::uint64_t> top, const exec::Expr* filter,
    const std::vector<exec::HighlightRequest>& highlights) {
  const std::string index = KV_TRY(search_index_for_query(db, table, query));
  KV_TRY(commit_index_if_dirty(db, index));
  return search_with_index(db, index, table, query, top, filter, highlights);
}

EResult<std::vector<kvoril_fts::index::SearchHit>> search_local_commit_if_dirty(
    Database& db, std::string_view table, const exec::SearchQuery& query,
    std::optional<std::uint64_t> top) {
  KV_TRY(commit_index_if_dirty(db, KV_TRY(search_index_for_query(db, table, query))));
  return search_local(db, table, query, top);
}

EResult<std::optional<std::vector<exec::ScoredRow>>> search_sorted(
    Database& db, std::string_view table, const exec::SearchQuery& query,
    const exec::SortSpec& sort, std::uint64_t limit, const exec::Expr* filter,
    const std::vector<exec::HighlightRequest>& highlights, const std::optional<RingArcs>& arcs) {
  KV_TRY(commit_index_if_dirty(db, KV_TRY(search_index_for_query(db, table, query))));
  return search_sorted_read(db, table, query, sort, limit, filter, highlights, arcs);
}

// An empty optional means that the index does not answer and the caller must read the rows itself;
// an error means that the search failed. This form commits nothing, so materialise tests rows
// against the lowest pending stamp.
EResult<std::optional<std::vector<exec::ScoredRow>>> search_sorted_read(
    const Database& db, std::string_view table, const exec::SearchQuery& query,
    const exec::SortSpec& sort, std::uint64_t limit, const exec::Expr* filter,
    const std::vector<exec::HighlightRequest>& highlights, const std::optional<RingArcs>& arcs) {
  using Out = std::optional<std::vector<exec::ScoredRow>>;
  const std::string index = KV_TRY(search_index_for_query(db, table, query));
  const LiveSearchIndex* l = KV_TRY(live_for_search(db, index));
  if (!db.table_engines().contains(std::string(table))) {
    return std::unexpected(EngineError::table_not_found(std::string(table)));
  }
  if (declines(db, *l)) return Out();
  const Highlighters highlighters = KV_TRY(build_highlighters(l->index, query, highlights));
  // At least 1, so the fetch size is never zero and doubling always enlarges it.
  const std::uint64_t n = std::max<std::uint64_t>(limit, 1);
  std::uint64_t want = filter == nullptr ? n : std::max(sat_add(n, 16), sat_mul(4, n));
  std::size_t seen = 0;
  std::vector<exec::ScoredRow> rows;
  while (true) {
    SortedHits hits = KV_TRY(index_sorted(*l, index, query, sort, want, arc_span(arcs)));
    // The index may decline this sort on its own account, apart from the converted values tested
    // above.
    if (!hits) return Out();
    rows.clear();
    for (auto& h : *hits) {
      auto doc = KV_TRY(materialise(db, table, h.key, filter, l->lowest_pending));
      if (!doc) continue;
      apply_highlights(highlighters, *doc);
      rows.push_back(exec::ScoredRow{std::move(h.key), std::move(*doc), 0.0f});
      if (rows.size() >= n) break;
    }
    // The filter left too few while the index may hold more hits: ask for twice as many.
    const std::size_t got = hits->size();
    // The same tests as in search_with_index. With limit 5 and a filter, the first fetch is
    // max(21, 20) = 21; if 21 hits come back and 2 rows survive, the next asks for 42.
    if (filter == nullptr || rows.size() >= n || got < want || got == seen || want == kMaxCount) {
      break;
    }
    seen = got;
    want = sat_mul(want, 2);
  }
  // Counted only here, so a declined sort is not taken for an answer from the index.
  note_answer(db);
  return Out(std::move(rows));
}

EResult<std::optional<std::vector<kvoril_fts::AggRow>>> search_aggregate(
    Database& db, std::string_view table, const exec::SearchQuery& query,
    const exec::AggRequest& request, const std::optional<RingArcs>& arcs) {
  KV_TRY(commit_index_if_dirty(db, KV_TRY(search_index_for_query(db, table, query))));
  return search_aggregate_read(db, table, query, request, arcs);
}

// Takes no residual filter, because the answer is built from the index alone and no row is read to
// test. plan_select therefore marks a grouped search as mapped only when no ordinary predicate is
// left.
EResult<std::optional<std::vector<kvoril_fts::AggRow>>> search_aggregate_read(
    const Database& db, std::string_view table, const exec::SearchQuery& query,
    const exec::AggRequest& request, const std::optional<RingArcs>& arcs) {
  using Out = std::optional<std::vector<kvoril_fts::AggRow>>;
  const std::string index = KV_TRY(search_index_for_query(db, table, query));
  const LiveSearchIndex* l = KV_TRY(live_for_search(db, index));
  if (declines(db, *l)) return Out();
  Out rows = KV_TRY(index_aggregate(*l, index, query, request, arc_span(arcs)));
  if (rows) note_answer(db);
  return rows;
}

}  // namespace kvoril_engine::search

namespace kvoril_engine::exec {
// The new layer holds no indexes and no owner; open_all has to run before it can take rows or
// answer searches.
std::shared_ptr<SearchLayer> make_search_layer() {
  return std::make_shared<search::SearchIndexes>();
}
}  // namespace kvoril_engine::exec
