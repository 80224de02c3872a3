#pragma once
// The records the Database's entries take and give: placement, commit points, index lists,
// large-value splits, catalog descriptions, column renames, and the data directory's lock.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_storage/hlc.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

using kvoril_storage::Hlc;
using Bytes = std::vector<std::uint8_t>;
using kvoril_types::value::Document;

// Where a table's rows live: replication factor and pins now, and before a change under way.
struct PlacementPair {
  std::optional<std::uint32_t> replication;
  std::vector<std::string> pinned_nodes;
  bool operator==(const PlacementPair&) const = default;
};
struct Placement {
  PlacementPair current;
  std::optional<PlacementPair> previous;
  bool operator==(const Placement&) const = default;
};

// Points of a COMMIT at which a test may stop the process.
enum class CommitPoint : std::uint8_t {
  kJournaled,  // txn.journal is durable, nothing applied
  kApplied,    // every write appended, the logs not yet synced
  kSynced,     // the writes are durable, txn.journal not yet removed
};

// (index name, paths) of a table's secondary indexes, in index-name order.
using IndexList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The kind argument of index_local_health.
enum class IndexKind : std::uint8_t { kSecondary = 0, kVector = 1, kSearch = 2, kGeo = 3 };

// The stored row to write and the fields moved out of it: (field name, blob bytes).
struct ToastSplit {
  Document row;
  std::vector<std::pair<std::string, Bytes>> blobs;
};

// What the catalog alone says of a table's columns: its key columns and, by column name, the
// labels of the indexes covering each.
struct CatalogDescription {
  std::vector<std::string> key_columns;
  std::map<std::string, std::vector<std::string>> indexes;
};
// Top-level field name -> the kind names seen in it.
using FieldTypeMap = std::map<std::string, std::set<std::string>>;

// A RENAME COLUMN as its journal records it.
struct ColumnRename {
  std::string table;
  std::string from;
  std::string to;
  Hlc stamp;
};
// Stored rows decoded whole, in key order.
using StoredRows = std::vector<std::pair<Bytes, Document>>;

// Holds the data directory's lock file under an exclusive flock for the life of a Database, so a
// second process (a server, a shell in local mode) can never open the same files.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  explicit DirectoryLock(int fd) : fd_(fd) {}
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  int fd_ = -1;
};

}  // namespace kvoril_engine::exec
