#pragma once
// The partition manifest: the row of a database's transaction-log table whose key is the
// partition's key prefix. Its value is a document holding one field:
//
//   "entries"  Array of log entries, oldest first
//
// A log entry is a document (fields stored sorted by name):
//
//   "applied"  Bool    false when recorded, true once every write has been applied
//   "l"        Int     logical part of the commit stamp
//   "node"     String  id of the node whose commit update function recorded it
//   "nonce"    String  "<node id>:<physical>:<logical>" of the transaction's BEGIN
//   "p"        Int     physical part (ms) of the commit stamp
//   "ws"       Array   the write set, one write array per write in (table, key) order
//
// A write array is [String table, Bytes key] for a deletion and [String table, Bytes key,
// Bytes value] for a put, the value being the value-codec encoding of the row as a Document.
// Every write of one transaction carries the entry's stamp (p, l).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_cluster/txn/txn_buf.h"
#include "kvoril_engine/error.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::txn {

using kvoril_storage::hlc::Hlc;
using kvoril_types::value::Document;
using kvoril_types::value::Value;

// An applied entry leaves the manifest once a later commit runs this long after its "p".
inline constexpr std::uint64_t kAppliedKeepMs = 600'000;
// A manifest row above this many encoded bytes is refused at COMMIT: the row must stay well
// inside the internode frame limit while it also carries old entries.
inline constexpr std::uint64_t kManifestLimitBytes = 32ull << 20;
inline constexpr std::string_view kManifestTooLarge =
    "transaction manifest too large — split the work";

// One write of a write set as it is applied.
struct TxnWrite {
  std::string table;
  Bytes key;
  std::optional<Bytes> value;  // none: a deletion
};

// The write arrays of a buffer, in its order.
Value write_set_of(const WriteMap& writes);

// The writes a sweep may apply from an entry's "ws": elements that are not an array of at least
// [String, Bytes] are passed over, and so is an element whose third item is not Bytes (it never
// comes from COMMIT, and taking it as a deletion could destroy a row).
std::vector<TxnWrite> writes_of(const Value& ws);

using EResultDoc = std::expected<std::optional<Document>, kvoril_engine::EngineError>;

// The commit update function: keeps the current entries except the non-documents and the
// applied entries that are 10 minutes old (or have no Int stamp), appends an unapplied entry
// stamped by `stamp` (read fresh on every call) and answers the new row. A row above the
// manifest limit is refused.
EResultDoc commit_update(const std::optional<Document>& current, const std::function<Hlc()>& stamp,
                         std::string_view node_id, std::string_view nonce, const Value& write_set);

// The applied-marking update function: every entry of the nonce not yet applied gets "applied"
// true; no change when none did.
EResultDoc mark_applied_update(const std::optional<Document>& current, std::string_view nonce);

// The commit stamp of the nonce's first entry that has Int "p" and "l".
std::optional<Hlc> txn_entry_hlc_of(const Document& manifest, std::string_view nonce);

// A field of an entry read as the manifest gives it.
bool entry_is_applied(const Document& entry);
std::optional<Hlc> entry_stamp(const Document& entry);
// "now" minus "p", 0 when "p" is later.
std::uint64_t entry_age_ms(Hlc stamp, std::uint64_t now_ms);

}  // namespace kvoril_cluster::txn
