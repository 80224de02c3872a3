#pragma once
// Membership changes of a running cluster and the data movement they need: one member
// coordinates each change under its "membership lock" and sends the new member list with a
// higher epoch to the others; a joiner is fed its rows by the old members while both rings are
// in force, a leaver hands its rows to their new owners before it goes, and reclaim later drops
// what a member no longer owns once an owner confirms it holds it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/node/node.h"

namespace kvoril_storage::posfile {
class FileSystem;
}

namespace kvoril_cluster::membership {

using node::MemberList;
using node::Node;
using node::NodeId;
template <class T>
using EResult = std::expected<T, kvoril_engine::EngineError>;
using Bytes = std::vector<std::uint8_t>;

// ---- Installing a membership ----
enum class Install : std::uint8_t { Installed, Stale, Conflict };
// Installs (members, previous) at `epoch` unless it is not newer than a non-zero current epoch;
// the same epoch with another member list is a split brain: logged and refused.
Install set_membership(Node& node, const MemberList& members, const MemberList& previous,
                       std::uint64_t epoch);
// The Err text a member answers for a refused split-brain membership, without "cluster error: ".
std::string conflict_text(std::uint64_t epoch);

// ---- Coordinated changes ----
// Opens the union window, copies the schema, moves the joiner's rows, closes the window. For a
// joiner already listed while the window is still open, the movement is resumed from the
// senders' checkpoints before the window closes.
EResult<void> add_member(Node& node, const NodeId& id, const std::string& address);
// Drains the leaver first, then installs the smaller membership everywhere.
EResult<void> remove_member(Node& node, const NodeId& id);

// ---- Data movement ----
inline constexpr std::uint64_t kMovePage = 2000;
// Streams to a joiner the rows this member is the sender of: for ring tables the first member,
// on the ring without the joiner, of a key the joiner now holds; for a pinned table listing the
// joiner, the first listed member other than it. Resumes after the checkpoint of an earlier try.
EResult<void> rebalance_to(Node& node, const NodeId& target);
// Sends every row this member holds to the survivors that will own it and do not yet.
EResult<void> drain_to(Node& node, const MemberList& survivors);
// The ring whose owners hold the rows: while a change's window is open, the one before it.
ring::Ring holders_ring(Node& node);
// Whether a placement keeps one copy of each row.
bool factor_one(Node& node, const node::TablePlacement& placement);
// The refusal a draining member answers to writes of such tables, none for other writes.
std::optional<std::string> draining_refusal(Node& node, std::string_view table);
inline constexpr std::string_view kDrainingBusy = "busy: node is draining, retry";
// Whether a leaver still takes writes to replication-factor-1 tables: their write sequence on it
// read twice `gap` apart; the first such table's stored name, or none.
std::optional<std::string> busy_rf1_table(Node& node, const NodeId& leaver,
                                          std::chrono::milliseconds gap);

// ---- Reclaim ----
// Drops the rows this member holds and no longer owns, each once an owner confirms a copy at
// least as new, with their index entries and without a tombstone; a row rewritten since it was
// confirmed stays; then the series copies it no longer holds, once an owner shows the same
// summary for them. Returns how many rows and series copies went.
EResult<std::uint64_t> reclaim(Node& node);
// reclaim here, then a Reclaim request to every other member (answers ignored); the local count.
EResult<std::uint64_t> reclaim_cluster(Node& node);

// ---- Placement transitions ----
// Whether every member in `now` has completed two repair passes since `baseline`; a member the
// baseline lacks makes it not ready.
bool placement_ready(const std::vector<std::pair<NodeId, std::uint64_t>>& baseline,
                     const std::vector<std::pair<NodeId, std::uint64_t>>& now);
// One pass of the driver over the tables whose placement change is open (the maintenance worker
// calls it about every 30 s).
void drive_placement_transitions(const std::shared_ptr<Node>& node);

// ---- The rebalance checkpoint ("migrate-<id>" in the data directory) ----
struct Checkpoint {
  std::string table;  // stored name
  Bytes key;          // the last acknowledged row of that table
  bool operator==(const Checkpoint&) const = default;
};
// "migrate-" and the id with every character that is not a letter or digit (Unicode) as "_".
std::string checkpoint_name(std::string_view target);
std::string render_checkpoint(const Checkpoint& c);
// Nothing without a newline, for an odd digit count or a pair that is not hexadecimal.
std::optional<Checkpoint> parse_checkpoint(std::string_view text);
std::optional<Checkpoint> read_checkpoint(const std::filesystem::path& data_dir,
                                          std::string_view target);
void write_checkpoint(const std::filesystem::path& data_dir, std::string_view target,
                      const Checkpoint& c);
void remove_checkpoint(const std::filesystem::path& data_dir, std::string_view target);
// The same through a given file system (tests inject crashes there).
std::optional<Checkpoint> read_checkpoint(kvoril_storage::posfile::FileSystem& fs,
                                          const std::filesystem::path& data_dir,
                                          std::string_view target);
void write_checkpoint(kvoril_storage::posfile::FileSystem& fs,
                      const std::filesystem::path& data_dir, std::string_view target,
                      const Checkpoint& c);
void remove_checkpoint(kvoril_storage::posfile::FileSystem& fs,
                       const std::filesystem::path& data_dir, std::string_view target);

// ---- Internode requests ----
internode::Response serve(Node& node, const internode::Request::SetMembership& r);
internode::Response serve(Node& node, const internode::Request::Rebalance& r);
internode::Response serve(Node& node, const internode::Request::Drain& r);
internode::Response serve(Node& node, const internode::Request::Join& r);
internode::Response serve(Node& node, const internode::Request::Reclaim& r);

}  // namespace kvoril_cluster::membership
