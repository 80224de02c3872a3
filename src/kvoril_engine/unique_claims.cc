// Unique indexes: one claim per value tuple in the index's "__uniq__" side table.
//
// Claim record (a document): at (Int, wall-clock ms of the write), owner (Bytes, the primary key
// of the row holding the tuple) and, from a coordinator's release only, released (Bool). A claim
// whose owner does not hold the tuple still blocks for kClaimWindowMs after its `at`, which
// covers a claimant whose row write is still on its way.

#include <limits>

#include "base/result.h"
#include "kvoril_engine/database.h"
#include "kvoril_engine/names.h"
#include "kvoril_engine/row_keys.h"
#include "kvoril_engine/table_lookup.h"

namespace kvoril_engine::exec {
namespace {

// The window is inclusive: a claim with `at` 5000 still blocks at clock 15000, where the
// difference is exactly 10000, and yields at 15001.
constexpr std::int64_t kClaimWindowMs = 10'000;

// Nothing comes back both for bytes that do not decode and for a value that is not a document, so
// callers cannot tell the two apart.
std::optional<Document> decode_document(const Bytes& bytes) {
  auto v = Value::decode(bytes);
  if (!v || !v->get_document()) return std::nullopt;
  return std::move(*v->get_document());
}

// Both checks compare against a limit shifted by b, because forming a - b first could overflow,
// which is undefined for signed integers. With a = 10 and b = INT64_MIN, max + b is -1, 10 is
// greater, and the result is clamped to the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return a - b;
}

// Without a wall clock the time is 0. Values beyond the signed range are clamped, so the result is
// never negative.
std::int64_t wall_ms_of(const EngineOptions& options) {
  const std::uint64_t ms = options.wall_clock ? options.wall_clock() : 0;
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

std::string bare_index(std::string_view index) { return std::string(names::split(index).second); }

}  // namespace

// A tuple exists only when every path leads to a non-null value. With paths a and b, a document
// holding only a = 1 gives no tuple, so it takes no claim and cannot conflict with another row.
// Values keep the order of the paths, on which tuple comparison and the claim key both depend.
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
  // The open runs before the map entry is assigned, so a failed open returns with neither the
  // engine map nor the catalog changed. The two are checked separately, which lets a repeated call
  // add just the half that is absent.
  if (!tables_.contains(side)) {
    tables_[side] = KV_TRY(open_engine(table_dir(data_dir_, side), "tables/" + side, false));
  }
  if (!catalog_.tables.contains(side)) catalog_.tables[side] = owner->second.uniq_side_table();
  return {};
}

// Takes the claim on a tuple for the row `pk`, or fails with a unique violation. An existing claim
// is judged in order: same owner succeeds at once, an owner row that still holds the tuple blocks,
// and otherwise the claim's age decides. If nothing blocks, the old record is overwritten under
// the same key.
EResult<void> Database::uniq_claim_local(const std::string& index, std::string_view table,
                                         const std::vector<std::string>& paths,
                                         const std::vector<Value>& tuple, const Bytes& pk,
                                         bool* wrote) {
  // Cleared first so that each early return reports no new claim. Callers undo the claims reported
  // here, and must not undo one the row already held.
  if (wrote != nullptr) *wrote = false;
  const std::string side = uniq_table(index);
  const Bytes key = uniq_entry_key(tuple);
  if (auto engine = tables_.find(side); engine != tables_.end()) {
    // An unreadable claim is an error: taking it over could hand one value to two rows.
    auto got = engine->second->get(key);
    if (!got) return std::unexpected(EngineError::storage(got.error()));
    if (*got) {
      const std::optional<Document> record = decode_document(**got);
      if (!record) {
        return std::unexpected(
            EngineError::constraint("corrupt unique claim in " + error::quote_name(side)));
      }
      const Value* owner_v = record->get("owner");
      const Bytes owner = owner_v && owner_v->get_bytes() ? *owner_v->get_bytes() : Bytes{};
      // The row's own claim is left as it is, with its old `at`, and `wrote` stays false.
      if (owner == pk) return {};
      bool held = false;
      // The claim alone does not prove ownership, so the owner's stored row is read and its tuple
      // computed again. A failure to read that row is returned as an error, not taken to mean that
      // the value is free.
      if (auto rows = tables_.find(std::string(table)); rows != tables_.end() && !owner.empty()) {
        auto row = rows->second->get(owner);
        if (!row) return std::unexpected(EngineError::storage(row.error()));
        if (*row) {
          if (auto doc = decode_document(**row)) {
            auto t = unique_value_of(*doc, paths);
            held = t && *t == tuple;
          }
        }
      }
      const Value* released_v = record->get("released");
      const bool released = released_v && released_v->get_bool() && *released_v->get_bool();
      const Value* at_v = record->get("at");
      // A released claim yields only once its owner no longer holds the value.
      bool blocks = held;
      // Age matters only for an unreleased claim whose owner was not found holding the tuple. An
      // `at` in the future gives a negative difference and therefore blocks too.
      if (!blocks && !released && at_v && at_v->get_int()) {
        blocks = saturating_sub(wall_ms_of(options_), *at_v->get_int()) <= kClaimWindowMs;
      }
      if (blocks) {
        return std::unexpected(
            EngineError::unique_violation(bare_index(index), format_values(tuple)));
      }
    }
  }
  Document record;
  record.insert("at", Value::from_int(std::max<std::int64_t>(0, wall_ms_of(options_))));
  record.insert("owner", Value::from_bytes(pk));
  Engine* engine = KV_TRY(table_engine_mut(side));
  auto commit = engine->append_buffered(key, engine->clock().now(), Value::encode_document(record));
  if (!commit) return std::unexpected(EngineError::storage(commit.error()));
  // The append is only buffered, so success and `wrote` wait for the sync to return without error.
  if (auto s = engine->pending(*commit).sync(); !s) {
    return std::unexpected(EngineError::storage(s.error()));
  }
  if (wrote != nullptr) *wrote = true;
  return {};
}

// Deletes the claim only while `pk` is its recorded owner, since another row may have taken the
// tuple over in the meantime. An absent side table or claim counts as success, which makes
// repeated releases harmless, and an undecodable record is left in place.
EResult<void> Database::uniq_release_local(const std::string& index,
                                           const std::vector<Value>& tuple, const Bytes& pk) {
  const std::string side = uniq_table(index);
  auto engine = tables_.find(side);
  if (engine == tables_.end()) return {};
  const Bytes key = uniq_entry_key(tuple);
  auto got = engine->second->get(key);
  if (!got) return std::unexpected(EngineError::storage(got.error()));
  if (!*got) return {};
  const std::optional<Document> record = decode_document(**got);
  if (!record) return {};
  const Value* owner = record->get("owner");
  if (owner == nullptr || owner->get_bytes() == nullptr || *owner->get_bytes() != pk) return {};
  if (auto d = engine->second->delete_key(key); !d) {
    return std::unexpected(EngineError::storage(d.error()));
  }
  return {};
}

// Moves a row's claims from its old tuples to its new ones, index by index. With `upkeep` the new
// claims are recorded for the caller and the releases are left to it; without it, old tuples are
// released on the spot.
EResult<void> Database::uniq_maintain_put(std::string_view table, const Bytes& pk,
                                          const Document* old, const Document& doc,
                                          UniqueUpkeep* upkeep) {
  for (const auto& [index, paths] : unique_indexes_of(table)) {
    const auto now = unique_value_of(doc, paths);
    const auto before = old ? unique_value_of(*old, paths) : std::nullopt;
    // An unchanged tuple needs no work; going on would queue a release of the very claim the row
    // still needs.
    if (now && before && *now == *before) continue;
    // The new tuple is claimed before the old one is given up, so a violation returns while the
    // old claim of this index still stands.
    if (now) {
      bool wrote = false;
      KV_TRY(uniq_claim_local(index, table, paths, *now, pk, &wrote));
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

// Settles the releases that were put off during upkeep, judging each by the row as it is committed
// now. If a row went from x to y and back to x, the owed release of x is skipped because the row
// holds x again. A row that no longer exists holds nothing, so its listed claims are released.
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

// Gives back claims already made, as when a later claim of the same commit fails. Errors are
// ignored, because the age check lets an abandoned claim lapse.
void Database::release_claims(const ClaimList& made) {
  for (const auto& [index, tuple, pk] : made) (void)uniq_release_local(index, tuple, pk);
}

// Claims the tuples of all buffered writes. `made` grows as claims are written, so when an error
// ends the loop early it still lists the ones to hand to release_claims.
EResult<void> Database::claim_commit_uniques(const TxnBuffer& writes, ClaimList& made) {
  for (const auto& [key, doc] : writes) {
    // An entry without a document brings no new tuple to claim.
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
        // The comparison is with the committed row, so a write that leaves the tuple as stored
        // makes no claim.
        if (before && *before == *now) continue;
      }
      bool wrote = false;
      KV_TRY(uniq_claim_local(index, table, paths, *now, pk, &wrote));
      if (wrote) made.emplace_back(index, *now, pk);
    }
  }
  return {};
}

}  // namespace kvoril_engine::exec
