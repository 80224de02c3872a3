#pragma once
// Unique indexes: one claim per value tuple in the index's "__uniq__" side table.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// The claims a commit took before its journal was written: (index, tuple, owner).
using ClaimList = std::vector<std::tuple<std::string, std::vector<Value>, Bytes>>;
// What the claim of a tuple says to a row `pk` that wants it.
struct ClaimState {
  std::optional<Bytes> owner;   // the record's owner, when there is a record
  bool blocks = false;          // the tuple is not free for `pk`
  bool takes_from_own = false;  // the owner is a row of the caller's own writes
};
using UniqueUpkeep = Database::UniqueUpkeep;

// ---- Unique indexes and claims (unique_claims.cc) ----
std::optional<std::vector<Value>> unique_value_of(const Document& doc,
                                                  const std::vector<std::string>& paths);
EResult<void> ensure_uniq_table(Database& db, const std::string& index, const std::string& table);
// Success also when the row already owns the claim; `wrote` tells whether a record was written.
// `own` holds the versions that the calling statement or commit leaves for the rows it writes
// (none: deleted): a claim of one of them is judged by that version, without the window.
EResult<void> uniq_claim_local(Database& db, const std::string& index, std::string_view table,
                               const std::vector<std::string>& paths,
                               const std::vector<Value>& tuple, const Bytes& pk,
                               bool* wrote = nullptr, const TxnBuffer* own = nullptr);
// Every unique value the puts of `writes` take, checked against the claims and among
// themselves before anything is written; the claims of rows in `writes` count as `own`.
EResult<void> uniq_check_writes(const Database& db, const TxnBuffer& writes);
// Undoes a claim of `pk` that a failed write made: a claim taken over goes back to its
// previous owner, a new one is removed.
EResult<void> uniq_give_back(Database& db, const std::string& index,
                             const std::vector<Value>& tuple, const Bytes& pk);
EResult<void> uniq_release_local(Database& db, const std::string& index,
                                 const std::vector<Value>& tuple, const Bytes& pk);
// Without `upkeep` the releases happen at once.
EResult<void> uniq_maintain_put(Database& db, std::string_view table, const Bytes& pk,
                                const Document* old, const Document& doc,
                                UniqueUpkeep* upkeep = nullptr, const TxnBuffer* own = nullptr);
EResult<void> uniq_maintain_del(Database& db, std::string_view table, const Bytes& pk,
                                const Document& old, UniqueUpkeep* upkeep = nullptr);
// Releases the owed claims whose tuple the stored row no longer holds.
void uniq_release_owed(Database& db, std::string_view table, const Bytes& pk,
                       const std::vector<std::pair<std::string, std::vector<Value>>>& releases);
// Claims every unique value a commit's rows take, before its journal is written; on a refusal
// the claims made here are released again.
EResult<void> claim_commit_uniques(Database& db, const TxnBuffer& writes, ClaimList& made);
void release_claims(Database& db, const ClaimList& made);
EResult<ClaimState> uniq_claim_state(const Database& db, const std::string& index,
                                     std::string_view table, const std::vector<std::string>& paths,
                                     const std::vector<Value>& tuple, const Bytes& pk,
                                     const TxnBuffer* own);
EResult<bool> uniq_holder(const Database& db, std::string_view table,
                          const std::vector<std::string>& paths, const std::vector<Value>& tuple,
                          const Bytes& owner, const TxnBuffer* own);

}  // namespace kvoril_engine::exec
