// Deferred index maintenance of row-only replica writes: applying a task, the applied
// watermarks and their file, and the re-application at open of what a stop left undone.

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "kvoril_engine/database.h"
#include "kvoril_engine/fs_errors.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_engine::exec {
namespace {

constexpr const char* kWatermarkFile = "applier.watermarks";
constexpr const char* kWatermarkTemp = "applier.watermarks.tmp";

}  // namespace

EResult<void> Database::apply_maintenance(const DecodedMaint& t) {
  const IndexList indexes = indexes_on(t.table);
  if (t.old) {
    for (const auto& [name, paths] : indexes) KV_TRY(index_del(name, paths, *t.old, t.key));
    KV_TRY(maintain_geo_del(t.table, &*t.old, t.key));
  }
  if (t.new_doc) {
    for (const auto& [name, paths] : indexes) KV_TRY(index_put(name, paths, *t.new_doc, t.key));
    maintain_vectors_put(t.table, *t.new_doc, t.key, t.hlc);
    KV_TRY(maintain_geo_put(t.table, *t.new_doc, t.key));
    KV_TRY(search_put_unrefreshed(t.table, *t.new_doc, t.key, t.hlc));
    KV_TRY(stream_emit_change(t.table, t.old, *t.new_doc, t.key, t.hlc));
  } else {
    maintain_vectors_del(t.table, t.key, t.hlc);
    KV_TRY(maintain_search_del(t.table, t.key, t.hlc));
    KV_TRY(stream_emit_delete(t.table, t.old, t.key, t.hlc));
  }
  return {};
}

void Database::set_applied_watermark(const std::string& table, Hlc stamp) {
  // A batch whose newest stamp is older than what is recorded must not send recovery back over
  // versions already maintained, nor forward over ones that are not.
  auto [it, inserted] = applied_watermarks_.try_emplace(table, stamp);
  if (!inserted && it->second < stamp) it->second = stamp;
}

EResult<void> Database::persist_applied_watermarks() {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& [name, stamp] : applied_watermarks_) {
    arr.push_back(nlohmann::json::array({name, stamp.physical, stamp.logical}));
  }
  std::string text;
  try {
    text = arr.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(EngineError::constraint(std::string("watermark encode: ") + e.what()));
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Flushed and renamed over the old file: a torn file would read as empty and re-apply
  // everything, a lost rename as older watermarks.
  auto replaced = kvoril_storage::posfile::replace_file_durably(
      fs(), data_dir_ / kWatermarkFile, data_dir_ / kWatermarkTemp, bytes, 0600);
  if (!replaced) return std::unexpected(io_error_of(replaced.error()));
  return {};
}

void Database::load_applied_watermarks() {
  applied_watermarks_.clear();
  auto bytes = kvoril_storage::posfile::read_file(fs(), data_dir_ / kWatermarkFile);
  if (!bytes) return;
  auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return;
  std::map<std::string, Hlc> map;
  for (const auto& e : j) {
    if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_number_unsigned() ||
        !e[2].is_number_unsigned()) {
      return;
    }
    const auto logical = e[2].get<std::uint64_t>();
    if (logical > std::numeric_limits<std::uint32_t>::max()) return;
    map[e[0].get<std::string>()] =
        Hlc{e[1].get<std::uint64_t>(), static_cast<std::uint32_t>(logical)};
  }
  applied_watermarks_ = std::move(map);
}

EResult<void> Database::recover_deferred_maintenance() {
  for (const auto& [table, def] : catalog_.tables) {
    if (!needs_doc_on_write(table)) continue;
    // A table with no entry never had a batch applied: everything its log replayed is redone.
    std::optional<Hlc> w;
    if (auto it = applied_watermarks_.find(table); it != applied_watermarks_.end()) w = it->second;
    auto eng = tables_.find(table);
    if (eng == tables_.end()) continue;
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
    for (auto& kv : gathered) {
      std::optional<Bytes> prev;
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
        KV_TRY(apply_maintenance(t));
        prev = std::move(bytes);
        if (m < stamp) m = stamp;
      }
    }
    set_applied_watermark(table, m);
  }
  return persist_applied_watermarks();
}

Database::MaintPass Database::apply_maintenance_pass(std::vector<MaintTask> tasks) {
  MaintPass pass;
  struct TableState {
    std::vector<Hlc> applied;
    std::optional<Hlc> lowest_pending;  // the lowest stamp left queued
  };
  std::map<std::string, TableState> seen;
  for (auto& task : tasks) {
    TableState& st = seen[task.table];
    // Behind a failure of its table a task waits, so that the table's changes keep their order.
    if (st.lowest_pending) {
      st.lowest_pending = std::min(*st.lowest_pending, task.hlc);
      pass.retry.push_back(std::move(task));
      continue;
    }
    MaintTask kept = task;
    auto done = apply_maintenance(MaintTask::decode(std::move(task)));
    if (!done) {
      pass.failures.push_back("kvoril: deferred maintenance failed on " + kept.table + ": " +
                              done.error().to_string());
      st.lowest_pending = kept.hlc;
      pass.retry.push_back(std::move(kept));
      continue;
    }
    st.applied.push_back(kept.hlc);
  }
  for (const auto& [table, st] : seen) {
    // The watermark claims every version at or below it: it stops below the first task left.
    std::optional<Hlc> mark;
    for (const Hlc& h : st.applied) {
      if (st.lowest_pending && !(h < *st.lowest_pending)) continue;
      if (!mark || *mark < h) mark = h;
    }
    if (mark) set_applied_watermark(table, *mark);
    (void)search_refresh(table);
  }
  return pass;
}

}  // namespace kvoril_engine::exec
