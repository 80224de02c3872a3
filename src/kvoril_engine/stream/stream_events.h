#pragma once
// Change events: the rows a stream's log holds, one for each change of a row of the stream's
// table that satisfies its predicate before or after the change.
//
// Event row (a document, keyed by `id`):
//   id   String     "<physical, 20 digits>-<logical, 10 digits>-<key bytes, lowercase hex>"
//   op   String     "put" (matches after the write), "exit" (matched before, not after),
//                   "delete" (a matching row was deleted)
//   k    any        the key column's value; a document of every key column for a composite key
//   ts   Timestamp  the write's physical stamp
//   doc  Document   the row after the write (put, exit) or before it (delete)
//   old  Document   the previous row, only with pre_image and when it was known
// Ids sort as the writes' stamps and then their keys; one write's events share an id across
// streams.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/txn_journal.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_engine::exec {
class Database;
}  // namespace kvoril_engine::exec

namespace kvoril_engine::stream {

using exec::Database;
using kvoril_storage::Hlc;

inline constexpr std::size_t kBackfillPage = 1024;

std::string stream_event_id(std::uint64_t physical, std::uint32_t logical,
                            const std::vector<std::uint8_t>& key);

// (stamp, key bytes) of an event id; none for any other text.
std::optional<std::pair<Hlc, std::vector<std::uint8_t>>> parse_event_id(std::string_view id);

// True unless the table's stored version of the key is newer than `stamp`; a missing engine,
// a failed read or no stored version count as current.
bool is_current_version(const Database& db, std::string_view table,
                        const std::vector<std::uint8_t>& key, Hlc stamp);

// The stamps the events of a journaled write set name, by (source table, key): the rows are
// stored under them, replayed or not.
std::map<exec::TxnKey, Hlc> journaled_stamps(const Database& db, const exec::TxnBuffer& writes);

// Stores one event in a log table under the write's stamp. A failure is counted in
// STREAM_EVENTS_LOST and logged, never returned.
void stream_append_event(Database& db, std::string_view stream, std::string_view log,
                         const std::vector<std::uint8_t>& key,
                         const std::vector<std::uint8_t>& event, Hlc stamp);

// Logs a "put" for every live row of the table that satisfies the stream's predicate, each under
// its row's stamp, in pages of kBackfillPage events. `pages`, when given, receives the size of
// every page written.
std::expected<void, EngineError> stream_backfill(Database& db, std::string_view stream,
                                                 std::string_view table,
                                                 std::vector<std::size_t>* pages = nullptr);

}  // namespace kvoril_engine::stream
