// Unique indexes: one claim per value tuple in the index's "__uniq__" side table.
//
// Claim record (a document): at (Int, wall-clock ms of the write), owner (Bytes, the primary key
// of the row holding the tuple), from a coordinator's release only, released (Bool), and, when the
// claim was taken over from a row that the same statement or commit moves or changes, was (Bytes,
// that row's key). A claim whose owner does not hold the tuple still blocks for kClaimWindowMs
// after its `at`, which covers a claimant whose row write is still on its way; a statement's own
// rows are no such claimant, their fate is known.

#include <limits>
#include <map>
#include <set>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_engine::exec {
namespace {

constexpr std::int64_t kClaimWindowMs = 10'000;

std::optional<Document> decode_document(const Bytes& bytes) {
  auto v = Value::decode(bytes);
  if (!v || !v->get_document()) return std::nullopt;
  return std::move(*v->get_document());
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return a - b;
}

std::int64_t wall_ms_of(const EngineOptions& options) {
  const std::uint64_t ms = options.wall_clock ? options.wall_clock() : 0;
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

std::string bare_index(std::string_view index) { return std::string(names::split(index).second); }

}  // namespace

std::optional<std::vector<Value>> Database::unique_value_of(const Document& doc,
                                                            const std::vector<std::string>& paths) {
  std::vector<Value> tuple;
  tuple.reserve(paths.size());
  for (const auto& path : paths) {
    const Value* v = doc.get_path(path);
    if (v == nullptr || v->is_null()) return std::nullopt;
    tuple.push_back(*v);
  }
  return tuple;
}

EResult<void> Database::ensure_uniq_table(const std::string& index, const std::string& table) {
  const std::string side = uniq_table(index);
  auto owner = catalog_.tables.find(table);
  if (owner == catalog_.tables.end()) return std::unexpected(EngineError::table_not_found(table));
  if (!tables_.contains(side)) {
    tables_[side] = KV_TRY(open_engine(table_dir(data_dir_, side), "tables/" + side, false));
  }
  if (!catalog_.tables.contains(side)) catalog_.tables[side] = owner->second.uniq_side_table();
  return {};
}

// Whether the row `owner` holds `tuple`: the version a statement or commit leaves when `own`
// names the row, else the stored one.
EResult<bool> Database::uniq_holder(std::string_view table, const std::vector<std::string>& paths,
                                    const std::vector<Value>& tuple, const Bytes& owner,
                                    const TxnBuffer* own) const {
  if (owner.empty()) return false;
  if (own != nullptr) {
    if (auto it = own->find(TxnKey{std::string(table), owner}); it != own->end()) {
      if (!it->second) return false;
      auto t = unique_value_of(*it->second, paths);
      return t && *t == tuple;
    }
  }
  auto rows = tables_.find(std::string(table));
  if (rows == tables_.end()) return false;
  auto row = rows->second->get(owner);
  if (!row) return std::unexpected(EngineError::storage(row.error()));
  if (!*row) return false;
  auto doc = decode_document(**row);
  if (!doc) return false;
  auto t = unique_value_of(*doc, paths);
  return t && *t == tuple;
}

EResult<Database::ClaimState> Database::uniq_claim_state(
    const std::string& index, std::string_view table, const std::vector<std::string>& paths,
    const std::vector<Value>& tuple, const Bytes& pk, const TxnBuffer* own) const {
  ClaimState state;
  const std::string side = uniq_table(index);
  auto engine = tables_.find(side);
  if (engine == tables_.end()) return state;
  // An unreadable claim is an error: taking it over could hand one value to two rows.
  auto got = engine->second->get(uniq_entry_key(tuple));
  if (!got) return std::unexpected(EngineError::storage(got.error()));
  if (!*got) return state;
  const std::optional<Document> record = decode_document(**got);
  if (!record) {
    return std::unexpected(
        EngineError::constraint("corrupt unique claim in " + error::quote_name(side)));
  }
  auto bytes_of = [&](const char* field) {
    const Value* v = record->get(field);
    return v && v->get_bytes() ? *v->get_bytes() : Bytes{};
  };
  state.owner = bytes_of("owner");
  if (*state.owner == pk) return state;
  const bool owned_here = own != nullptr && own->contains(TxnKey{std::string(table), *state.owner});
  bool blocks = KV_TRY(uniq_holder(table, paths, tuple, *state.owner, own));
  // A claim taken over from a row of the same statement or commit names that row too, until a
  // crash can no longer bring back the row's old version with the value.
  if (const Bytes was = bytes_of("was"); !blocks && !was.empty() && was != pk) {
    blocks = KV_TRY(uniq_holder(table, paths, tuple, was, own));
  }
  const Value* released_v = record->get("released");
  const bool released = released_v && released_v->get_bool() && *released_v->get_bool();
  const Value* at_v = record->get("at");
  // A released claim yields only once its owner no longer holds the value; the window covers a
  // claimant whose row is still on its way, which a row written here is not.
  if (!blocks && !released && !owned_here && at_v && at_v->get_int()) {
    blocks = saturating_sub(wall_ms_of(options_), *at_v->get_int()) <= kClaimWindowMs;
  }
  state.blocks = blocks;
  state.takes_from_own = owned_here;
  return state;
}

EResult<void> Database::uniq_claim_local(const std::string& index, std::string_view table,
                                         const std::vector<std::string>& paths,
                                         const std::vector<Value>& tuple, const Bytes& pk,
                                         bool* wrote, const TxnBuffer* own) {
  if (wrote != nullptr) *wrote = false;
  const std::string side = uniq_table(index);
  const Bytes key = uniq_entry_key(tuple);
  const ClaimState state = KV_TRY(uniq_claim_state(index, table, paths, tuple, pk, own));
  if (state.owner && *state.owner == pk) return {};
  if (state.blocks) {
    return std::unexpected(EngineError::unique_violation(bare_index(index), format_values(tuple)));
  }
  Document record;
  record.insert("at", Value::from_int(std::max<std::int64_t>(0, wall_ms_of(options_))));
  record.insert("owner", Value::from_bytes(pk));
  if (state.takes_from_own && !state.owner->empty()) {
    record.insert("was", Value::from_bytes(*state.owner));
  }
  Engine* engine = KV_TRY(table_engine_mut(side));
  auto commit = engine->append_buffered(key, engine->clock().now(), Value::encode_document(record));
  if (!commit) return std::unexpected(EngineError::storage(commit.error()));
  if (auto s = engine->pending(*commit).sync(); !s) {
    return std::unexpected(EngineError::storage(s.error()));
  }
  if (wrote != nullptr) *wrote = true;
  return {};
}

EResult<void> Database::uniq_check_writes(const TxnBuffer& writes) const {
  std::map<std::string, std::set<Bytes>> seen;
  for (const auto& [key, doc] : writes) {
    if (!doc) continue;
    const auto& [table, pk] = key;
    const IndexList uniques = unique_indexes_of(table);
    if (uniques.empty()) continue;
    const std::optional<Document> stored = KV_TRY(committed_doc(table, pk));
    for (const auto& [index, paths] : uniques) {
      const auto now = unique_value_of(*doc, paths);
      if (!now) continue;
      auto violation = [&] {
        return std::unexpected(
            EngineError::unique_violation(bare_index(index), format_values(*now)));
      };
      if (!seen[index].insert(uniq_entry_key(*now)).second) return violation();
      if (stored) {
        const auto before = unique_value_of(*stored, paths);
        if (before && *before == *now) continue;
      }
      const ClaimState state = KV_TRY(uniq_claim_state(index, table, paths, *now, pk, &writes));
      if (state.blocks) return violation();
    }
  }
  return {};
}

namespace {

// The claim record stored under `key` when `pk` owns it.
EResult<std::optional<Document>> claim_owned_by(Engine& engine, const Bytes& key, const Bytes& pk) {
  auto got = engine.get(key);
  if (!got) return std::unexpected(EngineError::storage(got.error()));
  if (!*got) return std::nullopt;
  std::optional<Document> record = decode_document(**got);
  if (!record) return std::nullopt;
  const Value* owner = record->get("owner");
  if (owner == nullptr || owner->get_bytes() == nullptr || *owner->get_bytes() != pk) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

EResult<void> Database::uniq_give_back(const std::string& index, const std::vector<Value>& tuple,
                                       const Bytes& pk) {
  const std::string side = uniq_table(index);
  auto engine = tables_.find(side);
  if (engine == tables_.end()) return {};
  const Bytes key = uniq_entry_key(tuple);
  const std::optional<Document> record = KV_TRY(claim_owned_by(*engine->second, key, pk));
  if (!record) return {};
  // A claim taken over from a row that still holds the value goes back to that row.
  if (const Value* was = record->get("was"); was != nullptr && was->get_bytes() != nullptr) {
    Document back;
    back.insert("at", Value::from_int(std::max<std::int64_t>(0, wall_ms_of(options_))));
    back.insert("owner", Value::from_bytes(*was->get_bytes()));
    Engine& e = *engine->second;
    auto commit = e.append_buffered(key, e.clock().now(), Value::encode_document(back));
    if (!commit) return std::unexpected(EngineError::storage(commit.error()));
    if (auto s = e.pending(*commit).sync(); !s) {
      return std::unexpected(EngineError::storage(s.error()));
    }
    return {};
  }
  if (auto d = engine->second->delete_key(key); !d) {
    return std::unexpected(EngineError::storage(d.error()));
  }
  return {};
}

EResult<void> Database::uniq_release_local(const std::string& index,
                                           const std::vector<Value>& tuple, const Bytes& pk) {
  const std::string side = uniq_table(index);
  auto engine = tables_.find(side);
  if (engine == tables_.end()) return {};
  const Bytes key = uniq_entry_key(tuple);
  const std::optional<Document> record = KV_TRY(claim_owned_by(*engine->second, key, pk));
  if (!record) return {};
  if (auto d = engine->second->delete_key(key); !d) {
    return std::unexpected(EngineError::storage(d.error()));
  }
  return {};
}

EResult<void> Database::uniq_maintain_put(std::string_view table, const Bytes& pk,
                                          const Document* old, const Document& doc,
                                          UniqueUpkeep* upkeep, const TxnBuffer* own) {
  for (const auto& [index, paths] : unique_indexes_of(table)) {
    const auto now = unique_value_of(doc, paths);
    const auto before = old ? unique_value_of(*old, paths) : std::nullopt;
    if (now && before && *now == *before) continue;
    if (now) {
      bool wrote = false;
      KV_TRY(uniq_claim_local(index, table, paths, *now, pk, &wrote, own));
      if (wrote && upkeep) upkeep->claimed.emplace_back(index, *now);
    }
    if (before) {
      if (upkeep) {
        upkeep->releases.emplace_back(index, *before);
      } else {
        KV_TRY(uniq_release_local(index, *before, pk));
      }
    }
  }
  return {};
}

EResult<void> Database::uniq_maintain_del(std::string_view table, const Bytes& pk,
                                          const Document& old, UniqueUpkeep* upkeep) {
  for (const auto& [index, paths] : unique_indexes_of(table)) {
    const auto before = unique_value_of(old, paths);
    if (!before) continue;
    if (upkeep) {
      upkeep->releases.emplace_back(index, *before);
    } else {
      KV_TRY(uniq_release_local(index, *before, pk));
    }
  }
  return {};
}

void Database::uniq_release_owed(
    std::string_view table, const Bytes& pk,
    const std::vector<std::pair<std::string, std::vector<Value>>>& releases) {
  std::optional<Document> row;
  if (auto got = committed_doc(table, pk); got) {
    row = std::move(*got);
  } else {
    return;  // the row cannot be read: keep its claims, the safe side
  }
  for (const auto& [index, tuple] : releases) {
    auto def = catalog_.indexes.find(index);
    if (def == catalog_.indexes.end()) continue;
    if (row) {
      auto held = unique_value_of(*row, def->second.paths);
      if (held && *held == tuple) continue;  // a later write took the value back
    }
    // A lost release leaves a claim its owner no longer holds, which expires.
    (void)uniq_release_local(index, tuple, pk);
  }
}

void Database::release_claims(const ClaimList& made) {
  for (const auto& [index, tuple, pk] : made) (void)uniq_give_back(index, tuple, pk);
}

EResult<void> Database::claim_commit_uniques(const TxnBuffer& writes, ClaimList& made) {
  // The transaction's own deletes and changes free the values they give up.
  KV_TRY(uniq_check_writes(writes));
  for (const auto& [key, doc] : writes) {
    if (!doc) continue;
    const auto& [table, pk] = key;
    const IndexList uniques = unique_indexes_of(table);
    if (uniques.empty()) continue;
    const std::optional<Document> stored = KV_TRY(committed_doc(table, pk));
    for (const auto& [index, paths] : uniques) {
      const auto now = unique_value_of(*doc, paths);
      if (!now) continue;
      if (stored) {
        const auto before = unique_value_of(*stored, paths);
        if (before && *before == *now) continue;
      }
      bool wrote = false;
      KV_TRY(uniq_claim_local(index, table, paths, *now, pk, &wrote, &writes));
      if (wrote) made.emplace_back(index, *now, pk);
    }
  }
  return {};
}

}  // namespace kvoril_engine::exec
