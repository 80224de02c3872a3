#pragma once
// The acceptor side of single-row compare-and-set: one PaxosState record per (table, row key),
// kept in a storage engine of its own under <data dir>/paxos, written and synced on every promise
// and acceptance, aging out an hour after its last write. Also the compare-and-set history that
// committed rows carry in their hidden 0x01 "cas" field.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_storage::engine {
class Engine;
}

namespace kvoril_cluster::node {

using kvoril_storage::hlc::Hlc;

// Ordered by stamp, then node id bytewise (a prefix first).
struct Ballot {
  Hlc stamp;
  std::string node;
  auto operator<=>(const Ballot&) const = default;
  bool operator==(const Ballot&) const = default;
};

struct PaxosState {
  struct Accepted {
    Hlc ballot_stamp;
    Hlc value_stamp;
    std::string node;
    std::vector<std::uint8_t> value;  // an encoded Document
    bool operator==(const Accepted&) const = default;
  };
  Ballot promised;
  std::optional<Accepted> accepted;
  bool operator==(const PaxosState&) const = default;

  std::vector<std::uint8_t> encode() const;
  // None for a record that is short, cut or holds an id that is not UTF-8; bytes after the
  // record are ignored and any non-zero accepted flag reads as present.
  static std::optional<PaxosState> decode(std::span<const std::uint8_t> record);
};

inline constexpr std::string_view kCasHistoryField = "\x01" "cas";

// u32 little-endian length of the table name, the name, the row key.
std::vector<std::uint8_t> paxos_state_key(std::string_view table,
                                          std::span<const std::uint8_t> key);

// The row's compare-and-set history, in the order written; empty for a row that is not a
// document or whose field is missing or not an array. Malformed entries are skipped.
std::vector<std::pair<Hlc, std::string>> cas_history_of(std::span<const std::uint8_t> row);

// The store: opened on first use, then available or unavailable for the life of the process.
class PaxosStore {
 public:
  struct Inner {
    std::unique_ptr<kvoril_storage::engine::Engine> engine;
    std::set<std::vector<std::uint8_t>> logged_corrupt;  // keys already reported
  };
  // One acceptor operation's load-modify-store, under the "paxos engine" lock.
  class Session {
   public:
    explicit Session(base::MutexGuard<Inner>& guard) : inner_(*guard) {}
    // The stored state; the default one for a missing or expired record. "paxos state
    // unavailable" for a read error, "paxos state corrupt" (logged once per key) for a record
    // that does not decode: acceptor state is never forgotten silently.
    std::expected<PaxosState, std::string> load(std::string_view table,
                                                std::span<const std::uint8_t> key);
    // Written and synced before it returns; "paxos state write failed" otherwise.
    std::expected<void, std::string> store(std::string_view table,
                                           std::span<const std::uint8_t> key,
                                           const PaxosState& state);

   private:
    Inner& inner_;
  };

  // <data_dir>/paxos (0700) with its "sst", a 4 MiB memtable and a one-hour time-to-live.
  // Nullptr when it cannot be opened; nothing is logged.
  static std::unique_ptr<PaxosStore> open(const std::optional<std::filesystem::path>& data_dir);
  explicit PaxosStore(std::unique_ptr<kvoril_storage::engine::Engine> engine);
  ~PaxosStore();

  template <class F>
  auto with_session(F&& f) {
    auto guard = lock_.lock();
    Session session(guard);
    return f(session);
  }

 private:
  base::Mutex<Inner> lock_;  // "paxos engine"
};

// The node's once-only cell.
class PaxosCell {
 public:
  // Nullptr when the store is unavailable.
  PaxosStore* get(const std::optional<std::filesystem::path>& data_dir) {
    std::call_once(once_, [&] { store_ = PaxosStore::open(data_dir); });
    return store_.get();
  }

 private:
  std::once_flag once_;
  std::unique_ptr<PaxosStore> store_;
};

}  // namespace kvoril_cluster::node
