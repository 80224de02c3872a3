// Unique indexes across members: claims and releases of the values a row change takes and gives
// up, each one compare-and-set of the value's claim row, so that two rows claiming one value
// through different members are serialised and the second sees the first.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/exec/write/unique_claims.h"

namespace kvoril_cluster::exec {
namespace {

using kvoril_engine::EngineError;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using Tuple = std::vector<Value>;
using WallClock = kvoril_storage::hlc::WallClock;
using node::Node;

std::int64_t wall_ms(const WallClock& clock) {
  const std::uint64_t ms = clock ? clock() : 0;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

Coordinator::Bytes claim_owner(const Document& claim) {
  const Value* v = claim.get("owner");
  return v != nullptr && v->get_bytes() != nullptr ? *v->get_bytes() : Coordinator::Bytes{};
}

bool claim_released(const Document& claim) {
  const Value* v = claim.get("released");
  return v != nullptr && v->get_bool() != nullptr && *v->get_bool();
}

struct UniqueIndex {
  std::string name;
  std::vector<std::string> paths;
};

}  // namespace

Coordinator::R<void> Coordinator::uniq_maintain(std::string_view table, const Bytes& key,
                                                const std::optional<Document>& old,
                                                const std::optional<Document>& fresh) {
  std::vector<UniqueIndex> indexes;
  WallClock clock;
  bool side_tables_open = true;
  {
    auto guard = node_->db().try_read();
    if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
    const auto& db = ***guard;
    for (auto& [name, paths] : db.unique_indexes_of(table)) {
      side_tables_open =
          side_tables_open && db.table_engines().contains(kvoril_engine::exec::uniq_table(name));
      indexes.push_back({std::move(name), std::move(paths)});
    }
    // The database's one wall clock, so that claims here and claims made standalone age alike.
    clock = db.options().wall_clock;
  }
  if (!side_tables_open) {
    // A side table listed in the catalog but not opened yet is opened before its first claim.
    auto guard = node_->db().try_write();
    if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
    for (const auto& ix : indexes) {
      KV_TRY(kvoril_engine::exec::ensure_uniq_table(***guard, ix.name, std::string(table)));
    }
  }
  const std::uint8_t level = consistency_;
  for (const auto& ix : indexes) {
    const std::optional<Tuple> now =
        fresh ? kvoril_engine::exec::unique_value_of(*fresh, ix.paths) : std::nullopt;
    const std::optional<Tuple> before =
        old ? kvoril_engine::exec::unique_value_of(*old, ix.paths) : std::nullopt;
    if (now == before) continue;
    const std::string side = kvoril_engine::exec::uniq_table(ix.name);
    if (now) {
      Document record;
      record.insert("owner", Value::from_bytes(key));
      record.insert("at", Value::from_int(std::max<std::int64_t>(0, wall_ms(clock))));
      auto claim = [&](const std::optional<Document>& current) -> R<std::optional<Document>> {
        if (!current) return std::optional<Document>(record);
        const Bytes owner = claim_owner(*current);
        const bool released = claim_released(*current);
        // A row taking back a value it released holds it again.
        if (owner == key) return released ? std::optional<Document>(record) : std::nullopt;
        // An owner row that cannot be read ends the claim: taking the value over could hand it
        // to two live rows.
        const Node::PointRows rows =
            owner.empty() ? Node::PointRows() : KV_TRY(node_->point_get(table, owner, level));
        bool owner_holds = false;
        if (!rows.empty()) {
          const auto held = kvoril_engine::exec::unique_value_of(rows.front().second, ix.paths);
          owner_holds = held && *held == *now;
        }
        // A released claim yields only once its owner's row has moved on: a row change that
        // failed after its release leaves the row holding the value.
        bool refuse = owner_holds;
        if (!refuse && released) return std::optional<Document>(record);
        if (!refuse) {
          const Value* at = current->get("at");
          if (at != nullptr && at->get_int() != nullptr) {
            std::int64_t age = 0;
            if (__builtin_sub_overflow(wall_ms(clock), *at->get_int(), &age)) {
              age = *at->get_int() < 0 ? std::numeric_limits<std::int64_t>::max()
                                       : std::numeric_limits<std::int64_t>::min();
            }
            refuse = age <= kClaimGraceMs;
          }
        }
        if (!refuse) return std::optional<Document>(record);
        return std::unexpected(
            EngineError::unique_violation(std::string(kvoril_engine::names::split(ix.name).second),
                                          kvoril_engine::exec::format_values(*now)));
      };
      KV_TRY(node_->cas_update_row(side, kvoril_engine::exec::uniq_entry_key(*now), claim, level));
    }
    if (before) {
      auto release = [&](const std::optional<Document>& current) -> R<std::optional<Document>> {
        if (!current || claim_owner(*current) != key || claim_released(*current)) {
          return std::optional<Document>();
        }
        Document next = *current;
        next.insert("released", Value::from_bool(true));
        next.insert("at", Value::from_int(std::max<std::int64_t>(0, wall_ms(clock))));
        return std::optional<Document>(std::move(next));
      };
      KV_TRY(node_->cas_update_row(side, kvoril_engine::exec::uniq_entry_key(*before), release,
                                   level));
    }
  }
  return {};
}

}  // namespace kvoril_cluster::exec
