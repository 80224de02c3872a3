/*
 * Keeps the graphs of vector indexes in step with their tables' rows and saves them as snapshot
 * files. Each index has a watermark, the stamp up to which its graph reflects the table: an open
 * loads the snapshot and applies only later row versions, or rebuilds a row-vector index page by
 * page if that fails. Row changes then arrive through put and del; for an EMBED index they queue
 * the key of a row with text, and the watermark waits for an empty queue. The functions share one
 * VectorIndexes, whose collections are keyed by index name, so dropping an index must clear each
 * of them.
 */
#include "kvoril_engine/vector/vector_layer.h"

#include <chrono>
#include <cmath>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/vector/embed_queue.h"
#include "kvoril_engine/vector/snapshot.h"
#include "kvoril_engine/vector/vector_ddl.h"
#include "kvoril_engine/vector/vector_seal.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::vector {
namespace {

// A failed save is logged and not returned. The graph then stays dirty and its lowest_unsaved
// stamp stays noted, so a later save tries again.
void save_graph(Database& db, VectorIndexes& state, const std::string& name, Hnsw& graph) {
  auto wm = state.vector_watermarks.find(name);
  // An index without a watermark is saved with zero, which makes the next open apply the table's
  // rows anew.
  const Hlc watermark = wm == state.vector_watermarks.end() ? Hlc{0, 0} : wm->second;
  auto saved =
      save_vector_snapshot(db.fs(), vector_snapshot_path(db.data_dir(), name), graph,
                           watermark.physical, watermark.logical, db.options().vector_file_backed,
                           vector_seal::vector_seal_keyring(db.options()));
  if (!saved) {
    kvoril_types::slog::server_log("kvoril: vector snapshot save failed for " + name + ": " +
                                   saved.error().to_string());
    return;
  }
  graph.set_dirty(false);
  // Rows still waiting for their embedding are not in the graph the snapshot holds.
  if (auto q = state.embed_queue.find(name); q == state.embed_queue.end() || q->second.empty()) {
    state.lowest_unsaved.erase(name);
  }
}

// Only a change the graph or the embedding queue took is unsaved: a clean graph is never saved
// again, so a stamp noted for nothing would hold the table's watermark until the next change.
void note_unsaved(VectorIndexes& state, const std::string& name, Hlc stamp) {
  // Keeps the lowest stamp whatever the order of arrival: 7 then 5 leaves 5, and so does 5 then 7.
  auto [it, inserted] = state.lowest_unsaved.try_emplace(name, stamp);
  if (!inserted && stamp < it->second) it->second = stamp;
}

// Takes the key out of the index's graph and queue; whether either held it.
bool forget_key(VectorIndexes& state, const std::string& name, const KeyBytes& key) {
  bool held = false;
  if (auto g = state.vector_graphs.find(name);
      g != state.vector_graphs.end() && g->second.find(key)) {
    g->second.remove(key);
    held = true;
  }
  if (auto q = state.embed_queue.find(name); q != state.embed_queue.end()) {
    // The erase stands left of the || so that it runs even when the graph already held the key.
    held = q->second.erase(key) > 0 || held;
  }
  return held;
}

// One newer row version applied as the row maintenance would have applied it. The text of an
// EMBED index goes back to its queue: the graph may hold the vector of an older text.
void apply_newer_version(Hnsw& graph, std::set<KeyBytes>* queue, const catalog::VectorIndexDef& def,
                         const KeyBytes& key, std::optional<std::span<const std::uint8_t>> value) {
  // Graph and queue must both lose the key; one left in the queue would stay there for a row that
  // no longer has a text.
  auto drop = [&] {
    graph.remove(key);
    if (queue != nullptr) queue->erase(key);
  };
  if (!value) return drop();
  auto doc = exec::decode_stored_document(*value);
  // A document that cannot be decoded is treated like a deleted row.
  if (!doc || !*doc) return drop();
  if (def.embed) {
    const auto* at = (*doc)->get_path(def.path);
    const std::string* text = at == nullptr ? nullptr : at->get_string();
    if (text == nullptr || text->empty()) return drop();
    if (queue != nullptr) queue->insert(key);
    return;
  }
  auto v = doc_vector_raw(**doc, def.path);
  if (v && v->size() == graph.dim()) {
    graph.insert(key, std::move(*v));
  } else {
    // A missing, non-numeric or wrongly sized vector takes the key out, because the graph would
    // otherwise go on answering with the row's older vector. With DIM 3, a row updated to [1, 2]
    // leaves the index.
    graph.remove(key);
  }
}

std::string stamp_text(Hlc h) {
  return std::to_string(h.physical) + "." + std::to_string(h.logical);
}

// Applies the row versions of the index's table stamped after its watermark, raising it. A key
// the table no longer holds at all (its deletion marker already compacted away) leaves too.
// False when the watermark is beyond both the table's newest change and the clock: no checksum
// covers it, so it is damaged, and trusting it would skip every newer row.
EResult<bool> catch_up_from_rows(Database& db, VectorIndexes& state, const std::string& name,
                                 const catalog::VectorIndexDef& def) {
  // Without a table engine there are no rows to apply, and the snapshot is accepted as it is.
  auto engine = db.table_engines().find(def.table);
  if (engine == db.table_engines().end()) return true;
  Hnsw& graph = state.vector_graphs.at(name);
  // An EMBED index's watermark waits for its queue to empty (settle_embed_watermark).
  Hlc& wm = def.embed ? state.embed_newest[name] : state.vector_watermarks[name];
  // A copy, since wm may refer to the same entry and rises during the scan. Pages follow keys, not
  // stamps: starting from 10, rows stamped 20 and then 15 must both be applied, and a comparison
  // with the risen value would lose the second.
  const Hlc from = state.vector_watermarks[name];
  std::set<KeyBytes>* queue = def.embed ? &state.embed_queue[name] : nullptr;
  std::unordered_set<KeyBytes, KeyHash, KeyEq> seen;
  std::optional<KeyBytes> resume;
  Hlc newest{0, 0};
  while (true) {
    std::optional<std::span<const std::uint8_t>> after;
    if (resume) after = std::span<const std::uint8_t>(*resume);
    auto page = engine->second->scan_versioned_page(after, kVectorBackfillPage);
    if (!page) return std::unexpected(EngineError::storage(page.error()));
    for (const auto& item : *page) {
      // Counts old versions and deletion markers too, because the damage check below needs the
      // highest stamp the table still holds.
      newest = std::max(newest, item.stamp);
      if (item.stamp > from) {
        std::optional<std::span<const std::uint8_t>> value;
        if (!item.ver.is_tombstone()) value = std::span<const std::uint8_t>(*item.ver.value);
        apply_newer_version(graph, queue, def, item.key, value);
        if (item.stamp > wm) wm = item.stamp;
      }
      // A key whose newest version is a deletion marker is gone from the table, however old.
      if (!item.ver.is_tombstone() && graph.find(item.key)) seen.insert(item.key);
    }
    // A short page is the last one. A table that fills its pages exactly costs one more scan,
    // which comes back empty and ends here.
    if (page->size() < kVectorBackfillPage) break;
    resume = page->back().key;
  }
  // A deletion whose marker is compacted away leaves the watermark above every stamp the table
  // still holds, but never above the clock; any stamp of this millisecond may still be issued.
  const Hlc clock = std::max(db.clock().peek(), Hlc{db.clock().wall_ms(), ~std::uint32_t{0}});
  // Both tests are needed. With the table's newest stamp at 70 and the clock at 100, a watermark
  // of 90 is kept, as a compacted deletion explains it, while one of 120 forces a rebuild.
  if (from > newest && from > clock) {
    kvoril_types::slog::server_log("kvoril: vector index " + name + " snapshot watermark " +
                                   stamp_text(from) + " is beyond the table's newest change " +
                                   stamp_text(newest) + " — rebuilding");
    return false;
  }
  // If catching up queued nothing, the watermark can move up now instead of waiting for the next
  // change.
  if (def.embed) settle_embed_watermark(state, name);
  // A key enters seen only if the graph holds it, so equal counts mean that the graph has no key
  // beyond the table's and the walk below can be skipped.
  if (seen.size() == graph.live()) return true;
  std::vector<KeyBytes> gone;
  // Ids run over the file-backed base nodes and the in-memory ones together; the sum is taken in
  // 64 bits so that it cannot wrap.
  const std::uint64_t ids = std::uint64_t{graph.base_count()} + graph.node_count();
  for (std::uint32_t id = 0; id < ids; ++id) {
    const auto key_span = graph.key_of(id);
    // The graph may still have nodes for keys that were removed or inserted again. Only the node
    // that find returns for its key is the live one.
    if (graph.find(key_span) != id) continue;
    KeyBytes key(key_span.begin(), key_span.end());
    if (!seen.contains(key)) gone.push_back(std::move(key));
  }
  for (const auto& key : gone) graph.remove(key);
  return true;
}

}  // namespace

// Compacts once more than half the nodes are tombstones: 6 of 10 triggers it, 5 of 10 does not.
// The graph is assigned in place, so references to the map entry stay valid.
void reclaim_if_mostly_tombstones(Hnsw& graph) {
  if (graph.base() != nullptr) return;  // merges consolidate a file-backed graph
  if (graph.tombstones() * 2 > graph.node_count()) graph = graph.compacted();
}

// Each collection keyed by index name is cleared here. One left out would pass old state, such as
// a watermark or a queued key, to a later index of the same name.
void VectorIndexes::forget(const std::string& name) {
  vector_graphs.erase(name);
  vector_watermarks.erase(name);
  vector_building.erase(name);
  std::erase(pending_vector_backfills, name);
  embed_queue.erase(name);
  embed_newest.erase(name);
  embed_backoff.erase(name);
  std::erase(startup_vector_rebuilds, name);
  lowest_unsaved.erase(name);
  current_at_open.erase(name);
}

// May be null; the callers here test for that and then treat the database as having no vector
// indexes.
VectorIndexes* vector_state(Database& db) { return db.layers().vectors->indexes(); }
const VectorIndexes* vector_state(const Database& db) {
  return std::as_const(*db.layers().vectors).indexes();
}

// The stored name is used as it stands, separator included, so indexes of the same short name in
// two databases get different files.
std::filesystem::path vector_snapshot_path(const std::filesystem::path& data_dir,
                                           std::string_view name) {
  return data_dir / "vector" / (std::string(name) + ".hnsw");
}

// A single element that is not a number rejects the whole array, while an empty array gives an
// empty vector and not none. Narrowing to float rounds large integers: 16777217 becomes 16777216.
std::optional<std::vector<float>> numeric_floats(const kvoril_types::value::Array& items) {
  std::vector<float> out;
  out.reserve(items.size());
  for (const auto& element : items) {
    if (const auto* i = element.get_int()) {
      out.push_back(static_cast<float>(*i));
    } else if (const auto* f = element.get_float()) {
      out.push_back(static_cast<float>(*f));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The length is not checked, so callers compare it with the graph's dimension before inserting.
std::optional<std::vector<float>> doc_vector_raw(const Document& doc, std::string_view path) {
  const auto* value = doc.get_path(path);
  if (value == nullptr) return std::nullopt;
  const auto* array = value->get_array();
  if (array == nullptr) return std::nullopt;
  return numeric_floats(*array);
}

std::optional<std::vector<float>> doc_vector(const Document& doc, std::string_view path,
                                             std::uint64_t dim) {
  auto v = doc_vector_raw(doc, path);
  if (!v || v->size() != dim) return std::nullopt;
  return v;
}

namespace {

std::string index_display(std::string_view index) {
  return std::string(kvoril_engine::names::split(index).second);
}

std::string non_finite_text(float f) {
  if (std::isnan(f)) return "NaN";
  return f > 0 ? "inf" : "-inf";
}

}  // namespace

// A missing value or one that is not an array passes, since such a row is merely left out of the
// index. Elements are checked before the length, so a text inside a too short array is reported as
// the wrong type. Positions in messages count from 1.
EResult<void> check_row_vector(std::string_view index, std::string_view path, std::uint64_t dim,
                               const kvoril_types::value::Value* value) {
  const auto* items = value == nullptr ? nullptr : value->get_array();
  if (items == nullptr) return {};
  auto refuse = [&](std::string what) {
    return std::unexpected(
        EngineError::type("vector index '" + index_display(index) + "' takes " + what));
  };
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& element = (*items)[i];
    float f;
    if (const auto* n = element.get_int()) {
      f = static_cast<float>(*n);
    } else if (const auto* x = element.get_float()) {
      f = static_cast<float>(*x);
    } else {
      const std::string_view type = kvoril_types::value::debug_string(element.type());
      const bool vowel = std::string_view("AEIOU").find(type.front()) != std::string_view::npos;
      return refuse("numbers in " + std::string(path) + ", got " + (vowel ? "an " : "a ") +
                    std::string(type) + " at position " + std::to_string(i + 1));
    }
    // Tested after narrowing to float, the form the graph stores: 1e39 is finite as a double but
    // becomes infinite here and is refused.
    if (!std::isfinite(f)) {
      return refuse("finite numbers in " + std::string(path) + ", got " + non_finite_text(f) +
                    " at position " + std::to_string(i + 1));
    }
  }
  if (items->size() != dim) {
    return refuse(std::to_string(dim) + " numbers in " + std::string(path) + ", got " +
                  std::to_string(items->size()));
  }
  return {};
}

// Follows the order of check_row_vector, bad elements first and length second. An empty query
// passes the loop and is then refused for its length unless dim is zero.
EResult<void> check_query_vector(std::string_view index, std::uint64_t dim,
                                 std::span<const float> query) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) {
      return std::unexpected(EngineError::type("query vector must hold finite numbers, got " +
                                               non_finite_text(query[i]) + " at position " +
                                               std::to_string(i + 1)));
    }
  }
  if (query.size() != dim) {
    return std::unexpected(EngineError::type("query vector must have " + std::to_string(dim) +
                                             " numbers for vector index '" + index_display(index) +
                                             "', got " + std::to_string(query.size())));
  }
  return {};
}

// The watermark only moves forward: a change stamped 7 that arrives after one stamped 9 leaves it
// at 9.
void advance_vector_watermark(VectorIndexes& state, const std::string& name, Hlc stamp) {
  Hlc& wm = state.vector_watermarks.try_emplace(name, Hlc{0, 0}).first->second;
  if (stamp > wm) wm = stamp;
}

// Moves an EMBED index's watermark to the newest stamp it has seen, once no key waits. With
// changes 5 and 8 queued it stays put, and when both are embedded it goes to 8. Moving it earlier
// would let a snapshot claim rows whose embedding it lacks, and the next open would skip them.
void settle_embed_watermark(VectorIndexes& state, const std::string& name) {
  if (auto q = state.embed_queue.find(name); q != state.embed_queue.end() && !q->second.empty())
    return;
  auto newest = state.embed_newest.find(name);
  if (newest == state.embed_newest.end()) return;
  Hlc& wm = state.vector_watermarks.try_emplace(name, Hlc{0, 0}).first->second;
  // Returning here also keeps a clean graph from being marked dirty for nothing.
  if (newest->second <= wm) return;
  wm = newest->second;
  // The snapshot must carry the new watermark even when no vector changed.
  if (auto g = state.vector_graphs.find(name); g != state.vector_graphs.end())
    g->second.set_dirty(true);
}

namespace {

// Whether a row change of an EMBED index is one its graph already reflects: an open redoes the
// upkeep of the rows its logs replayed, and queuing them again would embed every such row anew.
// A standalone database's stamps only grow, so nothing else comes at or below the watermark; a
// cluster member's late writes can, and go through.
bool embed_redo(const Database& db, const VectorIndexes& state, const std::string& name,
                Hlc stamp) {
  // Outside a cluster only stamps above the watermark are new work; a cluster member takes each
  // change, whatever its stamp.
  if (db.owned_by_cluster_node) return false;
  auto wm = state.vector_watermarks.find(name);
  return wm != state.vector_watermarks.end() && stamp <= wm->second;
}

}  // namespace

// Applies one inserted or updated row to the vector indexes on its table. A row-vector index
// changes its graph at once, while an EMBED index only notes the stamp and queues the key.
void maintain_vectors_put(Database& db, std::string_view table, const KeyBytes& key,
                          const Document& doc, Hlc stamp) {
  VectorIndexes* state = vector_state(db);
  if (state == nullptr) return;
  for (const auto& [name, path] : vector_indexes_on(db, table)) {
    // The open has already read these rows from the table. Replayed changes are skipped until
    // end_open_upkeep clears the set.
    if (state->current_at_open.contains(name)) continue;
    auto def = db.catalog().vector_indexes.find(name);
    auto graph = state->vector_graphs.find(name);
    if (def != db.catalog().vector_indexes.end() && def->second.embed) {
      // A text is embedded later, and until then the row keeps the vector of its old text.
      if (embed_redo(db, *state, name, stamp)) continue;
      // Recorded before the queue is touched, because settle_embed_watermark later takes its
      // target from here.
      Hlc& newest = state->embed_newest[name];
      if (stamp > newest) newest = stamp;
      const auto* value = doc.get_path(path);
      const std::string* text = value == nullptr ? nullptr : value->get_string();
      if (text != nullptr && !text->empty()) {
        note_unsaved(*state, name, stamp);
        state->embed_queue[name].insert(key);
        // No settling on this path, since the key just queued would hold the watermark back
        // anyway.
        continue;
      }
      // A row without text leaves graph and queue. That may empty the queue, so the watermark gets
      // its chance to settle next.
      if (forget_key(*state, name, key)) note_unsaved(*state, name, stamp);
      settle_embed_watermark(*state, name);
      continue;
    }
    if (graph == state->vector_graphs.end()) continue;
    auto v = doc_vector_raw(doc, path);
    if (v && v->size() == graph->second.dim()) {
      note_unsaved(*state, name, stamp);
      graph->second.insert(key, std::move(*v));
    } else if (forget_key(*state, name, key)) {
      // Noted only if the key was held; a row that was never indexed changes nothing worth saving.
      note_unsaved(*state, name, stamp);
    }
    reclaim_if_mostly_tombstones(graph->second);
    // Moves up even if the row had no fitting vector, because the change has been taken into
    // account all the same.
    advance_vector_watermark(*state, name, stamp);
  }
}

// Mirrors maintain_vectors_put for a deleted row: the key leaves graph and queue, and the stamp
// counts even if neither held it.
void maintain_vectors_del(Database& db, std::string_view table, const KeyBytes& key, Hlc stamp) {
  VectorIndexes* state = vector_state(db);
  if (state == nullptr) return;
  for (const auto& [name, path] : vector_indexes_on(db, table)) {
    if (state->current_at_open.contains(name)) continue;
    auto def = db.catalog().vector_indexes.find(name);
    const bool embed = def != db.catalog().vector_indexes.end() && def->second.embed;
    if (embed && embed_redo(db, *state, name, stamp)) continue;
    if (forget_key(*state, name, key)) note_unsaved(*state, name, stamp);
    if (auto graph = state->vector_graphs.find(name); graph != state->vector_graphs.end()) {
      reclaim_if_mostly_tombstones(graph->second);
      // Past a queued update the watermark would let an open keep that row's old vector.
      if (!embed) advance_vector_watermark(*state, name, stamp);
    }
    // With one key queued at stamp 5, deleting another at 8 only raises embed_newest; the
    // watermark follows to 8 once the queue is empty.
    if (embed) {
      Hlc& newest = state->embed_newest[name];
      if (stamp > newest) newest = stamp;
      settle_embed_watermark(*state, name);
    }
  }
}

// Reads one page of the table into a building index and returns the key to go on from, or none
// when there is nothing left to do. An index that is no longer building also gives none, so a
// caller that loops over pages stops by itself if the index is dropped in between.
EResult<std::optional<KeyBytes>> backfill_vector_page(Database& db, const std::string& name,
                                                      std::optional<KeyBytes> resume,
                                                      std::size_t page_size) {
  using Next = std::optional<KeyBytes>;
  VectorIndexes* state = vector_state(db);
  if (state == nullptr || !state->vector_building.contains(name)) return Next();
  auto def = db.catalog().vector_indexes.find(name);
  if (def == db.catalog().vector_indexes.end()) {
    state->vector_building.erase(name);
    return Next();
  }
  auto engine = db.table_engines().find(def->second.table);
  if (engine == db.table_engines().end()) {
    // A table without an engine has no rows to read, so the index is released with the graph it
    // has.
    state->vector_building.erase(name);
    return Next();
  }
  // A page size of zero would make an empty page count as full, and back() would then be called on
  // nothing.
  page_size = std::max<std::size_t>(page_size, 1);
  std::optional<std::span<const std::uint8_t>> after;
  if (resume) after = std::span<const std::uint8_t>(*resume);
  auto page = engine->second->scan_versioned_page(after, page_size);
  // The building mark stays on failure, so the index remains refused and the backfill can be run
  // again.
  if (!page) return std::unexpected(EngineError::storage(page.error()));

  auto wm_entry = state->vector_watermarks.find(name);
  Hlc wm = wm_entry == state->vector_watermarks.end() ? Hlc{0, 0} : wm_entry->second;
  auto graph = state->vector_graphs.find(name);
  if (graph != state->vector_graphs.end()) {
    for (const auto& item : *page) {
      // Raised before deletion markers and unreadable documents are skipped, because those
      // versions have been dealt with too.
      if (item.stamp > wm) wm = item.stamp;
      if (item.ver.is_tombstone()) continue;
      auto doc = exec::decode_stored_document(*item.ver.value);
      if (!doc || !*doc) continue;
      auto v = doc_vector_raw(**doc, def->second.path);
      if (v && v->size() == def->second.dim) graph->second.insert(item.key, std::move(*v));
    }
  }
  // Stored before the save below, since save_graph reads the watermark from this map.
  state->vector_watermarks[name] = wm;
  // A full page may have more behind it. With a page size of 100, a table of 200 rows takes three
  // calls, the last of which finds an empty page.
  if (page->size() >= page_size) return Next(page->back().key);
  // The end of the table was reached, so the index may be searched from here on, even if the
  // snapshot save that follows fails.
  state->vector_building.erase(name);
  if (graph != state->vector_graphs.end()) save_graph(db, *state, name, graph->second);
  return Next();
}

// An empty resume means "from the start" going in and "finished" coming out, hence the loop that
// tests at its end. After an error the position is lost and the next run begins again at the first
// key.
EResult<void> run_vector_backfill(Database& db, const std::string& name) {
  std::optional<KeyBytes> resume;
  do {
    resume = KV_TRY(backfill_vector_page(db, name, std::move(resume), kVectorBackfillPage));
  } while (resume);
  return {};
}

void save_vector_indexes(Database& db) {
  VectorIndexes* state = vector_state(db);
  if (state == nullptr) return;
  for (auto& [name, graph] : state->vector_graphs) {
    // A half-built graph must not be saved here. Pages follow keys, so its watermark may already
    // be high while whole key ranges are unread, and the next open would take it for complete.
    if (graph.dirty() && !state->vector_building.contains(name)) {
      save_graph(db, *state, name, graph);
    }
  }
}

void save_vector_snapshot_if_dirty(Database& db, const std::string& name) {
  VectorIndexes* state = vector_state(db);
  if (state == nullptr) return;
  auto graph = state->vector_graphs.find(name);
  if (graph != state->vector_graphs.end() && graph->second.dirty()) {
    save_graph(db, *state, name, graph->second);
  }
}

// Uses the same condition as save_vector_indexes. If the two differed, a caller could be told of
// work that a save then leaves undone.
bool has_dirty_vector_indexes(const Database& db) {
  const VectorIndexes* state = vector_state(db);
  if (state == nullptr) return false;
  for (const auto& [name, graph] : state->vector_graphs) {
    if (graph.dirty() && !state->vector_building.contains(name)) return true;
  }
  return false;
}

// Due when the in-memory part has at least 10000 nodes and at least a quarter of the base's count:
// a base of 100000 waits for 25000, one of 20000 for 10000. The product is taken in 64 bits so
// that it cannot wrap.
bool vector_merge_due(std::uint32_t base_count, std::size_t delta_nodes) {
  return base_count > 0 && delta_nodes >= 10000 && 4 * std::uint64_t{delta_nodes} >= base_count;
}

std::vector<std::string> vector_merges_due(const Database& db) {
  const VectorIndexes* state = vector_state(db);
  std::vector<std::string> due;
  if (state == nullptr) return due;
  for (const auto& [name, graph] : state->vector_graphs) {
    // A graph already merging is not named again, and one without a file-backed base has nothing
    // to merge into.
    if (graph.base() != nullptr && !graph.merging() && !state->vector_building.contains(name) &&
        vector_merge_due(graph.base_count(), graph.node_count()))
      due.push_back(name);
  }
  // Sorted, so that the result does not depend on the order of the map.
  std::ranges::sort(due);
  return due;
}

// Does one bounded step of a merge. True means that nothing is left to do, which includes an index
// or graph that has gone away in the meantime, so a caller can loop until it sees true.
EResult<bool> vector_merge_page(Database& db, const std::string& name, std::size_t page) {
  VectorIndexes* state = vector_state(db);
  if (state == nullptr) return true;
  auto graph = state->vector_graphs.find(name);
  if (graph == state->vector_graphs.end()) return true;
  auto wm = state->vector_watermarks.find(name);
  // Read anew for each page, because row changes between two pages may have raised it.
  const Hlc watermark = wm == state->vector_watermarks.end() ? Hlc{0, 0} : wm->second;
  auto done = graph->second.merge_page(db.fs(), std::clamp<std::size_t>(page, 1, kVectorMergePage),
                                       watermark_bytes(watermark));
  if (!done) return std::unexpected(EngineError::io(done.error()));
  if (*done && graph->second.base() != nullptr) {
    kvoril_types::slog::server_log("kvoril: vector index " + name + " consolidated — " +
                                   std::to_string(graph->second.base_count()) +
                                   "-node file-backed base, delta reset");
  }
  return *done;
}

// ---- The layer ----

std::expected<void, EngineError> HnswLayer::open_all(Database& db) {
  db_ = &db;
  // Starting from an empty state keeps nothing of an earlier open.
  state_ = VectorIndexes{};
  const auto started = std::chrono::steady_clock::now();
  const auto& options = db.options();
  const auto* keyring = options.keyring ? &*options.keyring : nullptr;
  for (const auto& [name, def] : db.catalog().vector_indexes) {
    // A snapshot that does not load is no error for the open: control falls through to the fresh
    // graph below.
    auto loaded = load_vector_snapshot(db.fs(), vector_snapshot_path(db.data_dir(), name), def,
                                       options.vector_file_backed, keyring);
    if (loaded) {
      state_.vector_graphs.insert_or_assign(name, std::move(loaded->graph));
      state_.vector_watermarks[name] = loaded->watermark;
      if (auto caught = catch_up_from_rows(db, state_, name, def); !caught) {
        kvoril_types::slog::server_log("kvoril: vector index " + name + " catch-up failed: " +
                                       caught.error().to_string() + " — rebuilding");
      } else if (*caught) {
        Hnsw& graph = state_.vector_graphs.at(name);
        // Saving what the catch-up changed spares the next open the same work; a graph it left
        // clean is not written again.
        if (graph.dirty()) save_graph(db, state_, name, graph);
        state_.current_at_open.insert(name);
        continue;
      }
    }
    // Reached when the snapshot did not load, the catch-up failed or the watermark was damaged.
    // Assigning over the entry also discards a graph that was only partly caught up.
    state_.vector_graphs.insert_or_assign(name, exec::new_hnsw(def));
    state_.vector_watermarks[name] = Hlc{0, 0};
    // An EMBED index's rows hold text, so there are no vectors to backfill and it is not marked as
    // building.
    if (def.embed) continue;
    state_.vector_building.insert(name);
    // An owner that drives start-up work in the background takes these rebuilds page by page.
    if (options.defer_startup_work) {
      state_.startup_vector_rebuilds.push_back(name);
    } else {
      state_.pending_vector_backfills.push_back(name);
    }
  }
  // Loops over a copy, because finished names are erased from the original list inside the loop.
  for (const auto& name : std::vector<std::string>(state_.pending_vector_backfills)) {
    if (auto done = run_vector_backfill(db, name); !done) {
      kvoril_types::slog::server_log("kvoril: startup vector rebuild failed on " + name + ": " +
                                     done.error().to_string() + " — retrying after a statement");
      // The name stays pending and is not marked current, so row changes still reach its graph
      // before the retry.
      continue;
    }
    std::erase(state_.pending_vector_backfills, name);
    state_.current_at_open.insert(name);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  catchup_ms_ = took.count() < 0 ? 0
                                 : static_cast<std::uint64_t>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(took)
                                           .count());
  if (auto line = catchup_log_line(catchup_ms_, state_.vector_graphs.size())) {
    kvoril_types::slog::server_log(*line);
  }
  return {};
}

// Silent up to and including 2000 ms. Whole seconds are cut off, not rounded, so 2999 ms reads as
// "2s".
std::optional<std::string> catchup_log_line(std::uint64_t ms, std::size_t indexes) {
  if (ms <= 2000) return std::nullopt;
  return "kvoril: startup vector-index catch-up took " + std::to_string(ms / 1000) + "s (" +
         std::to_string(indexes) + " indexes)";
}

// Must follow the replay of the logs. While a name stays in the set, put and del pass over that
// index, and new row changes would not reach its graph.
void end_open_upkeep(Database& db) {
  if (VectorIndexes* state = vector_state(db)) state->current_at_open.clear();
}

// Hands the list over and leaves it empty, so a second call returns nothing. The indexes stay
// marked as building until the caller has run their pages.
std::vector<std::string> take_startup_vector_rebuilds(Database& db) {
  VectorIndexes* state = vector_state(db);
  if (state == nullptr) return {};
  return std::exchange(state->startup_vector_rebuilds, {});
}

// Before open_all has set the database, row changes are ignored; the open reads the tables itself.
void HnswLayer::put(std::string_view table, const Document& doc, const KeyBytes& key, Hlc stamp) {
  if (db_ != nullptr) maintain_vectors_put(*db_, table, key, doc, stamp);
}

void HnswLayer::del(std::string_view table, const KeyBytes& key, Hlc stamp) {
  if (db_ != nullptr) maintain_vectors_del(*db_, table, key, stamp);
}

bool HnswLayer::keeps_rows_of(const Database& db, std::string_view table) const {
  return !vector_indexes_on(db, table).empty();
}

void HnswLayer::drop_index(std::string_view name) {
  // The running state goes even if no database was opened yet; only the file removal needs one.
  state_.forget(std::string(name));
  if (db_ == nullptr) return;
  // A missing file, or one that cannot be removed, leaves nothing the index still needs.
  (void)db_->fs().remove_file(vector_snapshot_path(db_->data_dir(), name));
}

// Starts an index over from an empty graph under its present definition; an unknown name is
// ignored.
void HnswLayer::restart_index(std::string_view name) {
  if (db_ == nullptr) return;
  auto def = db_->catalog().vector_indexes.find(std::string(name));
  if (def == db_->catalog().vector_indexes.end()) return;
  const std::string key(name);
  state_.vector_graphs.insert_or_assign(key, exec::new_hnsw(def->second));
  state_.vector_watermarks[key] = Hlc{0, 0};
  if (def->second.embed) {
    // The old queue and newest stamp go before the rows are queued anew. A leftover stamp could
    // otherwise lift the fresh watermark past rows that still have to be embedded.
    state_.embed_queue.erase(key);
    state_.embed_newest.erase(key);
    enqueue_unembedded(*db_, key);
    return;
  }
  state_.vector_building.insert(key);
  // The pending list is a plain sequence, unlike the building set, so a repeated restart must not
  // add the name twice.
  if (std::ranges::find(state_.pending_vector_backfills, key) ==
      state_.pending_vector_backfills.end()) {
    state_.pending_vector_backfills.push_back(key);
  }
}

// The oldest change to this table that is not yet in a snapshot, taken over its indexes: with one
// index at 12 and another at 9 the answer is 9. None means that nothing noted for the table is
// waiting to be saved.
std::optional<Hlc> HnswLayer::lowest_uncommitted(std::string_view table) const {
  if (db_ == nullptr) return std::nullopt;
  std::optional<Hlc> lowest;
  for (const auto& [name, stamp] : state_.lowest_unsaved) {
    auto def = db_->catalog().vector_indexes.find(name);
    if (def == db_->catalog().vector_indexes.end() || def->second.table != table) continue;
    if (!lowest || stamp < *lowest) lowest = stamp;
  }
  return lowest;
}

// None tells an unknown index apart from an empty one, which gives 0.
std::optional<std::uint64_t> HnswLayer::vectors_held(std::string_view name) const {
  auto g = state_.vector_graphs.find(std::string(name));
  if (g == state_.vector_graphs.end()) return std::nullopt;
  return g->second.live();
}

// A snapshot that does not exist, or whose size cannot be read, counts as zero bytes.
std::uint64_t HnswLayer::snapshot_bytes(std::string_view name) const {
  if (db_ == nullptr) return 0;
  auto st = db_->fs().stat(vector_snapshot_path(db_->data_dir(), name));
  return st ? st->size : 0;
}

std::string_view HnswLayer::health(std::string_view name) const {
  const std::string key(name);
  // Asked first, because a building index already has a graph and would otherwise be reported as
  // "ok".
  if (state_.vector_building.contains(key)) return "building";
  return state_.vector_graphs.contains(key) ? "ok" : "missing";
}

}  // namespace kvoril_engine::vector

namespace kvoril_engine::exec {

std::shared_ptr<VectorLayer> make_vector_layer() { return std::make_shared<vector::HnswLayer>(); }

}  // namespace kvoril_engine::exec
