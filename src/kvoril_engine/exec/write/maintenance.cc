// Deferred index maintenance of row-only replica writes: applying a task, the applied
// watermarks and their file, and the re-application at open of what a stop left undone.

#include "kvoril_engine/exec/write/maintenance.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/fs_errors.h"
#include "kvoril_engine/exec/write/index_upkeep.h"
#include "kvoril_engine/exec/write/owed.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_engine::exec {
namespace {

constexpr const char* kWatermarkFile = "applier.watermarks";
constexpr const char* kWatermarkTemp = "applier.watermarks.tmp";
// Versions whose index upkeep an open redoes between two syncs.
constexpr std::size_t kRecoveryBatch = 4096;

}  // namespace

EResult<void> apply_maintenance(Database& db, const DecodedMaint& t, PendingMap* pending) {
  const IndexList indexes = db.indexes_on(t.table);
  if (t.old) {
    for (const auto& [name, paths] : indexes) {
      KV_TRY(index_del(db, name, paths, *t.old, t.key, pending));
    }
    KV_TRY(maintain_geo_del(db, t.table, &*t.old, t.key, pending));
  }
  if (t.new_doc) {
    for (const auto& [name, paths] : indexes) {
      if (pending == nullptr) {
        KV_TRY(index_put(db, name, paths, *t.new_doc, t.key));
      } else if (auto last = KV_TRY(index_put_deferred(db, name, paths, *t.new_doc, t.key))) {
        (*pending)["i:" + name] = std::move(*last);
      }
    }
    db.maintain_vectors_put(t.table, *t.new_doc, t.key, t.hlc);
    KV_TRY(maintain_geo_put(db, t.table, *t.new_doc, t.key, pending));
    KV_TRY(db.search_put_unrefreshed(t.table, *t.new_doc, t.key, t.hlc));
    KV_TRY(db.stream_emit_change(t.table, t.old, *t.new_doc, t.key, t.hlc));
  } else {
    db.maintain_vectors_del(t.table, t.key, t.hlc);
    KV_TRY(db.maintain_search_del(t.table, t.key, t.hlc));
    KV_TRY(db.stream_emit_delete(t.table, t.old, t.key, t.hlc));
  }
  return {};
}

void set_applied_watermark(Database& db, const std::string& table, Hlc stamp) {
  // A batch whose newest stamp is older than what is recorded must not send recovery back over
  // versions already maintained, nor forward over ones that are not.
  auto [it, inserted] = db.applied_watermarks_mut().try_emplace(table, stamp);
  if (!inserted && it->second < stamp) it->second = stamp;
  // The engine may now delete the log segments whose records are all maintained.
  if (auto eng = db.tables_mut().find(table); eng != db.tables_mut().end()) {
    eng->second->raise_applied_watermark(it->second);
  }
}

std::string encode_applied_watermarks(const std::map<std::string, Hlc>& marks) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& [name, stamp] : marks) {
    arr.push_back(nlohmann::json::array({name, stamp.physical, stamp.logical}));
  }
  return arr.dump();
}

std::optional<std::map<std::string, Hlc>> decode_applied_watermarks(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::map<std::string, Hlc> map;
  for (const auto& e : j) {
    if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_number_unsigned() ||
        !e[2].is_number_unsigned()) {
      return std::nullopt;
    }
    const auto logical = e[2].get<std::uint64_t>();
    if (logical > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    map[e[0].get<std::string>()] =
        Hlc{e[1].get<std::uint64_t>(), static_cast<std::uint32_t>(logical)};
  }
  return map;
}

EResult<void> persist_applied_watermarks(Database& db) {
  std::string text;
  try {
    text = encode_applied_watermarks(db.applied_watermarks_mut());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(EngineError::constraint(std::string("watermark encode: ") + e.what()));
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Flushed and renamed over the old file: a torn file would read as empty and re-apply
  // everything, a lost rename as older watermarks.
  auto replaced = kvoril_storage::posfile::replace_file_durably(
      db.fs(), db.data_dir() / kWatermarkFile, db.data_dir() / kWatermarkTemp, bytes, 0600);
  if (!replaced) return std::unexpected(io_error_of(replaced.error()));
  return {};
}

void load_applied_watermarks(Database& db) {
  db.applied_watermarks_mut().clear();
  auto bytes = kvoril_storage::posfile::read_file(db.fs(), db.data_dir() / kWatermarkFile);
  if (!bytes) return;
  auto map = decode_applied_watermarks(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!map) return;
  db.applied_watermarks_mut() = std::move(*map);
  for (const auto& [table, stamp] : db.applied_watermarks_mut()) {
    if (auto eng = db.tables_mut().find(table); eng != db.tables_mut().end()) {
      eng->second->raise_applied_watermark(stamp);
    }
  }
}

EResult<void> drop_entries_rows_do_not_give(Database& db, const std::string& table,
                                            const std::set<Bytes>& keys) {
  auto rows = db.tables_mut().find(table);
  if (rows == db.tables_mut().end()) return {};
  std::map<Bytes, std::optional<Document>> current;
  for (const auto& k : keys) {
    auto got = rows->second->get(k);
    if (!got) return std::unexpected(EngineError::storage(got.error()));
    current.emplace(k, decode_stored_doc(*got));
  }
  struct Index {
    std::string name;
    std::vector<std::string> paths;
    std::optional<std::string> geo_path;
  };
  std::vector<Index> walk;
  for (auto& [name, paths] : db.indexes_on(table)) walk.push_back({name, paths, std::nullopt});
  for (auto& [name, path] : db.geo_indexes_on(table)) walk.push_back({name, {}, path});
  constexpr std::size_t kPage = 4096;
  for (const Index& ix : walk) {
    auto engine = db.indexes_mut().find(ix.name);
    if (engine == db.indexes_mut().end()) continue;
    std::optional<Bytes> cursor;
    do {
      std::optional<kvoril_storage::engine::ByteView> after;
      if (cursor) after = kvoril_storage::engine::ByteView(*cursor);
      auto page = engine->second->scan_versioned_page(after, kPage);
      if (!page) return std::unexpected(EngineError::storage(page.error()));
      cursor.reset();
      if (page->size() == kPage) cursor = page->back().key;
      std::optional<PendingCommit> last;
      for (const auto& item : *page) {
        if (item.ver.is_tombstone()) continue;
        auto row = current.find(*item.ver.value);
        if (row == current.end()) continue;
        bool given = false;
        if (row->second) {
          if (ix.geo_path) {
            given = geo_entry_key(*row->second, *ix.geo_path, row->first) == item.key;
          } else {
            for (const auto& t : index_value_tuples(*row->second, ix.paths)) {
              given |= index_entry_key(t, row->first) == item.key;
            }
          }
        }
        if (given) continue;
        Engine& e = *engine->second;
        auto commit = e.append_buffered(item.key, e.clock().now(), std::nullopt);
        if (!commit) return std::unexpected(EngineError::storage(commit.error()));
        last = e.pending(*commit);
      }
      // One sync for the page's tombstones.
      if (last) {
        if (auto synced = last->sync(); !synced) {
          return std::unexpected(EngineError::storage(synced.error()));
        }
      }
    } while (cursor);
  }
  return {};
}

EResult<void> recover_deferred_maintenance(Database& db) {
  for (const auto& [table, def] : db.catalog_mut().tables) {
    if (!db.needs_doc_on_write(table)) continue;
    // A table with no entry never had a batch applied: everything its log replayed is redone.
    std::optional<Hlc> w;
    if (auto it = db.applied_watermarks_mut().find(table); it != db.applied_watermarks_mut().end())
      w = it->second;
    auto eng = db.tables_mut().find(table);
    if (eng == db.tables_mut().end()) continue;
    Engine& engine = *eng->second;
    struct KeyVersions {
      Bytes key;
      std::optional<std::optional<Bytes>> before;  // newest version at or below the watermark
      std::vector<std::pair<Hlc, std::optional<Bytes>>> newer;
    };
    std::vector<KeyVersions> gathered;
    // The memtable holds each key's versions newest first.
    for (const auto& [vk, ver] : engine.memtable().shared_range(std::nullopt, std::nullopt)) {
      if (gathered.empty() || !std::ranges::equal(gathered.back().key, vk.key)) {
        gathered.push_back(KeyVersions{Bytes(vk.key.begin(), vk.key.end()), std::nullopt, {}});
      }
      KeyVersions& kv = gathered.back();
      std::optional<Bytes> value;
      if (ver.value) value.emplace(ver.value->begin(), ver.value->end());
      if (!w || vk.stamp > *w) {
        kv.newer.emplace_back(vk.stamp, std::move(value));
      } else if (!kv.before) {
        kv.before = std::move(value);
      }
    }
    std::erase_if(gathered, [](const KeyVersions& kv) { return kv.newer.empty(); });
    if (gathered.empty()) continue;
    Hlc m = w.value_or(Hlc{});
    // The previous version found here may not be what the indexes reflect: the tables' newest
    // version may itself be one redone here (a flushed memtable whose log was kept), the true
    // previous one compacted away, or a late write may sort below a newer version that only the
    // tables hold. What such versions left in the indexes is found by the sweep below.
    std::set<Bytes> unsure;
    // The entries of a batch of versions are synced together, one sync per index engine: a
    // crash in between only leaves work that the next open redoes.
    PendingMap pending;
    std::size_t in_batch = 0;
    auto sync_batch = [&]() -> EResult<void> {
      for (const auto& [name, commit] : std::exchange(pending, {})) {
        if (auto s = commit.sync(); !s) return std::unexpected(EngineError::storage(s.error()));
      }
      in_batch = 0;
      return {};
    };
    for (auto& kv : gathered) {
      std::optional<Bytes> prev;
      unsure.insert(kv.key);
      if (kv.before) {
        prev = std::move(*kv.before);
      } else {
        auto flushed = engine.get_flushed(kv.key);
        if (!flushed) return std::unexpected(EngineError::storage(flushed.error()));
        prev = std::move(*flushed);
      }
      std::reverse(kv.newer.begin(), kv.newer.end());
      for (auto& [stamp, bytes] : kv.newer) {
        DecodedMaint t;
        t.old = decode_stored_doc(prev);
        t.new_doc = decode_stored_doc(bytes);
        t.table = table;
        t.key = kv.key;
        t.hlc = stamp;
        KV_TRY(apply_maintenance(db, t, &pending));
        prev = std::move(bytes);
        if (m < stamp) m = stamp;
        if (++in_batch >= kRecoveryBatch) KV_TRY(sync_batch());
      }
    }
    KV_TRY(sync_batch());
    if (!unsure.empty()) KV_TRY(drop_entries_rows_do_not_give(db, table, unsure));
    // A table with no entry gets none: it may never see a replica write, and an entry would make
    // its engine keep every later log segment of immediately maintained writes.
    if (w) set_applied_watermark(db, table, m);
  }
  kvoril_engine::vector::end_open_upkeep(db);
  return persist_applied_watermarks(db);
}

void apply_maintenance_chunk(Database& db, MaintPass& pass, std::vector<MaintTask> tasks) {
  auto& renamed = db.renamed_tasks_mut();
  for (auto& task : tasks) {
    // Queued before its table was renamed (perhaps more than once).
    for (auto it = renamed.find(task.table); it != renamed.end(); it = renamed.find(task.table)) {
      task.table = it->second.first;
      if (--it->second.second == 0) renamed.erase(it);
    }
    MaintPass::TableState& st = pass.tables[task.table];
    // Behind a failure of its table a task waits, so that the table's changes keep their order.
    if (st.lowest_pending) {
      st.lowest_pending = std::min(*st.lowest_pending, task.hlc);
      pass.retry.push_back(std::move(task));
      continue;
    }
    MaintTask kept = task;
    auto done = apply_maintenance(db, MaintTask::decode(std::move(task)));
    if (!done) {
      pass.failures.push_back("kvoril: deferred maintenance failed on " + kept.table + ": " +
                              done.error().to_string());
      st.lowest_pending = kept.hlc;
      pass.retry.push_back(std::move(kept));
      continue;
    }
    st.applied.push_back(kept.hlc);
    owed_task_applied(db, kept);
    auto& flying = db.maint_in_flight_mut()[kept.table];
    if (auto it = flying.find(kept.hlc); it != flying.end()) flying.erase(it);
  }
}

namespace {

Hlc just_below(Hlc h) {
  return h.logical > 0 ? Hlc{h.physical, h.logical - 1}
                       : Hlc{h.physical - 1, std::numeric_limits<std::uint32_t>::max()};
}

// A watermark claims that every version at or below it is in the indexes for good: it may not
// reach an index's uncommitted change, which a crash would lose while recovery skipped it.
std::optional<Hlc> below_uncommitted(const Database& db, const std::string& table,
                                     std::optional<Hlc> mark) {
  for (auto lowest : {db.layers().search->lowest_uncommitted(table),
                      db.layers().vectors->lowest_uncommitted(table)}) {
    if (!mark || !lowest || *mark < *lowest) continue;
    if (*lowest == Hlc{}) return std::nullopt;
    mark = just_below(*lowest);
  }
  return mark;
}

// Nor may it pass a task still queued or on its way (handed out, not yet received).
std::optional<Hlc> below_in_flight(Database& db, const std::string& table, Hlc mark) {
  auto f = db.maint_in_flight_mut().find(table);
  if (f == db.maint_in_flight_mut().end() || f->second.empty()) return mark;
  const Hlc lowest = *f->second.begin();
  if (mark < lowest) return mark;
  if (lowest == Hlc{}) return std::nullopt;
  return just_below(lowest);
}

// Sets what it can of the table's mark, keeping the rest held for a later step.
void set_or_hold(Database& db, const std::string& table, Hlc want) {
  auto& held = db.held_watermarks_mut();
  const auto allowed = below_uncommitted(db, table, below_in_flight(db, table, want));
  if (allowed) set_applied_watermark(db, table, *allowed);
  if (allowed && *allowed == want) {
    held.erase(table);
  } else if (auto [it, fresh] = held.emplace(table, want); !fresh && it->second < want) {
    it->second = want;
  }
}

}  // namespace

void release_held_watermarks(Database& db) {
  auto held = db.held_watermarks_mut();
  for (const auto& [table, want] : held) set_or_hold(db, table, want);
  // Owed entries an index has made durable since go with the marks.
  prune_owed(db);
}

void finish_maintenance_pass(Database& db, MaintPass& pass) {
  release_held_watermarks(db);
  for (const auto& [table, st] : pass.tables) {
    // Renamed (or dropped) while the pass ran: its mark moved with it, and the name may come
    // back as another table.
    if (!db.catalog_mut().tables.contains(table)) continue;
    // The watermark claims every version at or below it: it stops below the first task left.
    std::optional<Hlc> mark;
    for (const Hlc& h : st.applied) {
      if (st.lowest_pending && !(h < *st.lowest_pending)) continue;
      if (!mark || *mark < h) mark = h;
    }
    if (mark) set_or_hold(db, table, *mark);
    (void)db.search_refresh(table);
  }
  prune_owed(db);
}

EResult<void> rename_maintenance_state(Database& db, const std::string& from,
                                       const std::string& to) {
  if (auto node = db.applied_watermarks_mut().extract(from)) {
    set_applied_watermark(db, to, node.mapped());
  }
  if (auto node = db.held_watermarks_mut().extract(from)) {
    auto [it, fresh] = db.held_watermarks_mut().emplace(to, node.mapped());
    if (!fresh && it->second < node.mapped()) it->second = node.mapped();
  }
  if (auto node = db.maint_in_flight_mut().extract(from)) {
    const std::size_t queued = node.mapped().size();
    db.maint_in_flight_mut()[to].merge(node.mapped());
    if (queued > 0) {
      auto& rec = db.renamed_tasks_mut()[from];
      rec = {to, rec.second + queued};
    }
  }
  bool owed_moved = false;
  for (auto it = db.owed_upkeep_mut().begin(); it != db.owed_upkeep_mut().end();) {
    if (std::get<0>(it->first) != from) {
      ++it;
      continue;
    }
    auto node = db.owed_upkeep_mut().extract(it++);
    std::get<0>(node.key()) = to;
    db.owed_upkeep_mut().insert(std::move(node));
    owed_moved = true;
  }
  if (owed_moved) KV_TRY(persist_owed(db));
  return persist_applied_watermarks(db);
}

EResult<void> resume_rename_maintenance_state(Database& db, const std::string& from,
                                              const std::string& to) {
  auto bytes = kvoril_storage::posfile::read_file(db.fs(), db.data_dir() / kWatermarkFile);
  if (!bytes && !is_not_found(bytes.error())) return std::unexpected(io_error_of(bytes.error()));
  std::optional<std::map<std::string, Hlc>> marks;
  if (bytes) {
    marks = decode_applied_watermarks(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  if (marks && marks->contains(from)) {
    const Hlc mark = marks->at(from);
    marks->erase(from);
    auto [it, fresh] = marks->emplace(to, mark);
    if (!fresh && it->second < mark) it->second = mark;
    std::string text;
    try {
      text = encode_applied_watermarks(*marks);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(EngineError::constraint(std::string("watermark encode: ") + e.what()));
    }
    auto out = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto replaced = kvoril_storage::posfile::replace_file_durably(
        db.fs(), db.data_dir() / kWatermarkFile, db.data_dir() / kWatermarkTemp, out, 0600);
    if (!replaced) return std::unexpected(io_error_of(replaced.error()));
  }
  return rename_owed_file(db, from, to);
}

MaintPass apply_maintenance_pass(Database& db, std::vector<MaintTask> tasks) {
  MaintPass pass;
  apply_maintenance_chunk(db, pass, std::move(tasks));
  finish_maintenance_pass(db, pass);
  return pass;
}

}  // namespace kvoril_engine::exec
