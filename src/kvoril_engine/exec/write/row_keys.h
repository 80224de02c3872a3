#pragma once
// Side-table names and the byte layout of every key derived from a row.
//
// Stored names: "name" in database "default", else "db" U+001F "name"; the side table of an
// object lives in its owner's database ("__toast__t", "db" U+001F "__toast__t").
//
// Keys (pk = the primary-key bytes; a tuple is one value per index path; "key(x)" is the
// order-preserving key encoding of x, in which an array is 09, its elements' keys, 00):
//   primary key        key([v1, ..., vn])                        = 09 key(v1) ... key(vn) 00
//   secondary entry    key([t1, ..., tn, Bytes(pk)])
//   unique claim       key([t1, ..., tn])
//   global entry       L (u16 BE) | P | pk, where P = 09 key(t1) ... key(tn) and L = len(P)
//   geo entry          cell (u64 BE) | pk
//   large-value blob   pk | len(name) (u32 LE) | name (UTF-8)
// A global entry's value is the empty document 0A 00 00 00 00.
//
// Geo cell: a = (lat + 90) / 180 and b = (lon + 180) / 360, each raised to 0 when negative,
// quantised to u32 (all ones above 1.0, else round(f * 4294967295.0)); the code interleaves the
// latitude into the even bits and the longitude into the odd bits.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

using Bytes = std::vector<std::uint8_t>;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using Tuple = std::vector<Value>;

inline constexpr std::string_view kGidxPrefix = "__gidx__";
inline constexpr std::string_view kUniqPrefix = "__uniq__";
inline constexpr std::string_view kToastPrefix = "__toast__";
inline constexpr std::string_view kTxnlogName = "__txnlog__";
// The large-value manifest field: U+0001 followed by "toast".
inline constexpr std::string_view kToastManifestField = "\x01toast";
// The value of every global index entry: the empty document.
inline constexpr std::uint8_t kEmptyDocument[5] = {0x0A, 0, 0, 0, 0};

// Side tables of a global index, a unique index and a table, from their stored names.
std::string gidx_table(std::string_view index);
std::string uniq_table(std::string_view index);
std::string toast_table(std::string_view table);
// The transaction-log table of a database (a database name, not a stored name).
std::string txnlog_table(std::string_view database);
// Whether the base name starts with "__toast__".
bool is_toast_table(std::string_view stored);

// The key of a row; a missing or NULL key column is a Constraint error naming it. A Decimal that
// the key form cannot tell from another decimal is refused the same way (see check_key_value).
std::expected<Bytes, EngineError> primary_key_bytes(const std::vector<std::string>& columns,
                                                    const Document& doc);
// As above, from each key column's value (nullptr when the row does not set it).
std::expected<Bytes, EngineError> primary_key_bytes(const std::vector<std::string>& columns,
                                                    std::span<const Value* const> values);
// As above, appended to `out` (which is left with part of a key when this fails).
std::expected<void, EngineError> append_primary_key(const std::vector<std::string>& columns,
                                                    std::span<const Value* const> values,
                                                    Bytes& out);
// A key component whose key encoding would collide with a different value: a Decimal (also
// inside an array or document) with a scale above 22 or more than 15 significant digits.
std::expected<void, EngineError> check_key_value(std::string_view column, const Value& value);

Tuple index_values(const Document& doc, const std::vector<std::string>& paths);
std::vector<std::string> index_key_names(const std::vector<std::string>& paths);
std::vector<Tuple> index_value_tuples(const Document& doc, const std::vector<std::string>& paths);
Bytes index_entry_key(const Tuple& tuple, const Bytes& pk);
Bytes uniq_entry_key(const Tuple& tuple);
// The length field is 16 bits: a prefix over 65,535 bytes is a Constraint error.
std::expected<Bytes, EngineError> gidx_entry_key(const Tuple& tuple, const Bytes& pk);
std::uint64_t geo_cell_code(double lat, double lon);
std::optional<Bytes> geo_entry_key(const Document& doc, std::string_view path, const Bytes& pk);
Bytes toast_blob_key(const Bytes& pk, std::string_view field);

// (entry keys to remove, entry keys to add) of a row change in one global index.
struct EntryDelta {
  std::vector<Bytes> remove;
  std::vector<Bytes> add;
};
std::expected<EntryDelta, EngineError> global_entry_delta(const std::vector<std::string>& paths,
                                                          const Bytes& pk, const Document* old_doc,
                                                          const Document* new_doc);

// "7" for one value, "(a, b)" for any other count.
std::string format_values(const Tuple& tuple);
// Sets the value at a dotted path, making every intermediate step a document.
void set_path(Document& doc, std::string_view path, Value value);

}  // namespace kvoril_engine::exec
