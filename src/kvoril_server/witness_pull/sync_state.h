#pragma once
// How far a witness got with each mirrored table, kept in its own table witness_sync_state
// (database "default", primary key tbl) so that it survives restarts and is visible to SQL.
// The key is the table's stored name, or "<stored name>|<member address>" when the table is
// pulled from every member separately.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::witness_pull {

inline constexpr std::string_view kCreateSyncState =
    "CREATE TABLE IF NOT EXISTS witness_sync_state (PRIMARY KEY (tbl))";

struct SyncState {
  std::string member;           // internode address the table was last read from
  std::uint64_t seq = 0;        // the table's write sequence there at the last pass
  std::uint64_t watermark = 0;  // largest stamp wall time (ms) pulled so far; 0 = nothing
  std::uint64_t last_full = 0;  // wall time (ms) the last full pass finished; 0 = never
  // What the member said of the table at the last pass, when it says it: which opening of the
  // table its sequence counts from ("<process start ms>.<open number>"), how many writes reached
  // it stamped long before they arrived, and its schema stamp ("<wall>.<logical>").
  std::string opened;
  std::uint64_t late = 0;
  std::string created;
  // Of a time-series table: the samples the member had stored when the last complete pull
  // started, counted from the opening above.
  std::uint64_t arrivals = 0;
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

// The stored state; the empty state when there is none or it cannot be read, which makes the
// next pass a full one.
SyncState load_sync_state(shared::Context& ctx, std::string_view key);
// Removes every state of a table: by its stored name and per member.
std::expected<void, std::string> forget_sync_state(shared::Context& ctx, std::string_view stored);
// Replaces the key's row. The error is "sync state save: <statement error>".
std::expected<void, std::string> save_sync_state(shared::Context& ctx, std::string_view key,
                                                 const SyncState& state);

}  // namespace kvoril_server::witness_pull
