#pragma once
// The registry of running statements: every statement the session entry runs is listed here from
// registration until its guard is dropped. SHOW QUERIES lists it, KILL QUERY, the query sentinel
// and the disconnect reaper kill it.
//
// Killing never interrupts a thread: it stores a reason and sets a flag in cells that the
// statement's scan meter shares, and the statement stops itself at its next check.
//
// Lock order: a probe's mutex and the registry mutex are never held together; the registry mutex
// is held only for map operations and copies, never while a statement runs or a socket is peeked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_server/auth/admission.h"

namespace kvoril_server::queries {

using admission::Instant;
using admission::MonotonicClock;
using Score = unsigned __int128;

inline constexpr std::size_t kMaxStatementChars = 512;
inline constexpr std::uint64_t kSentinelMinElapsedMs = 5000;
inline constexpr std::uint64_t kSentinelMinRows = 1024;
inline constexpr std::string_view kInternalVia = "internal";

// The client side of one binary connection, as the reaper sees it: a duplicate of the socket
// descriptor (owned, closed with the probe) and the number of the connection's statements in
// flight.
class ConnProbe {
 public:
  explicit ConnProbe(int fd) : fd_(fd) {}
  ConnProbe(const ConnProbe&) = delete;
  ConnProbe& operator=(const ConnProbe&) = delete;
  ~ConnProbe();

  int fd() const { return fd_; }
  std::uint32_t in_flight() const;
  void enter();
  void leave();
  // Whether the peer is gone: it shut its side or the connection failed (unread bytes or not),
  // or a non-blocking peek of one byte reads end of stream or fails with anything but "would
  // block" or "interrupted". Never changes the socket's blocking mode.
  bool peer_gone() const;
  // The in-flight count and the peek, under the probe's mutex: gone only when a statement is in
  // flight and the peer has left.
  bool has_gone_with_statement() const;

 private:
  int fd_;
  mutable std::mutex mu_;
  std::uint32_t in_flight_ = 0;
};

// One running statement. Copies share the three cells with the registry entry and the engine.
struct Running {
  std::string user;
  std::string database;
  std::string via;
  std::string sql;  // at most 512 characters, then "…"
  Instant started{};
  kvoril_engine::scan_meter::StatementObserver cells;
  std::uint64_t id = 0;
  std::shared_ptr<ConnProbe> probe;

  bool is_killed() const { return cells.killed->load(std::memory_order_acquire); }
  std::uint64_t rows_examined() const { return cells.progress->load(std::memory_order_relaxed); }
  std::optional<std::string> kill_reason() const;
};

// The first 512 Unicode scalar values of the text, with "…" appended when it was longer. Invalid
// UTF-8 counts byte by byte, so the cut never overruns the text.
std::string truncate_statement(std::string_view sql);

class QueryRegistry;
class BatchScope;

// Held while the statement executes; dropping it deregisters the statement and restores the
// thread's previous scan-meter observer.
class [[nodiscard]] Registered {
 public:
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  ~Registered();
  std::uint64_t id() const { return id_; }

 private:
  friend class QueryRegistry;
  // `registry` null: the entry belongs to an enclosing batch and stays when this is dropped.
  Registered(QueryRegistry* registry, std::uint64_t id,
             kvoril_engine::scan_meter::StatementObserver cells);
  QueryRegistry* registry_;
  std::uint64_t id_;
  // Declared last: destroyed after the entry is removed.
  kvoril_engine::scan_meter::Observed observed_;
};

class QueryRegistry {
 public:
  explicit QueryRegistry(MonotonicClock clock = {});
  QueryRegistry(const QueryRegistry&) = delete;
  QueryRegistry& operator=(const QueryRegistry&) = delete;

  Registered register_with_probe(std::string_view user, std::string_view database,
                                 std::string_view via, std::string_view sql,
                                 std::shared_ptr<ConnProbe> probe);
  // Stores the reason when none is stored yet and sets the kill flag; the entry stays listed.
  std::optional<Running> kill_with_reason(std::uint64_t id, std::string_view reason);
  // Every entry, by id ascending.
  std::vector<Running> list() const;
  // Kills the heaviest client statement that ran at least 5 s and examined at least 1,024 rows;
  // its score is rows × (elapsed ms + 1).
  std::optional<std::pair<Running, Score>> sentinel_step();
  // Kills the client statements at least `min_age` old whose connection has gone away.
  std::vector<Running> reap_disconnected(std::chrono::milliseconds min_age);

  std::uint64_t elapsed_ms(const Running& r) const;
  Instant now() const { return clock_(); }
  std::uint64_t sentinel_kills() const { return sentinel_kills_.load(std::memory_order_relaxed); }
  std::uint64_t disconnect_kills() const {
    return disconnect_kills_.load(std::memory_order_relaxed);
  }

 private:
  friend class Registered;
  friend class BatchScope;
  void deregister(std::uint64_t id);

  MonotonicClock clock_;
  std::atomic<std::uint64_t> next_id_{0};
  // A plain mutex: nothing under it can stop a thread, and the map must stay usable.
  mutable std::mutex mu_;
  std::map<std::uint64_t, Running> running_;
  // Entries of finished statements, reused so that registering allocates no map node.
  static constexpr std::size_t kSpareEntries = 64;
  std::vector<std::map<std::uint64_t, Running>::node_type> spare_;
  std::atomic<std::uint64_t> sentinel_kills_{0};
  std::atomic<std::uint64_t> disconnect_kills_{0};
};

// While alive, the statements its thread registers are listed under its one entry instead of
// each under an entry of its own: a batch of rows is one query to SHOW QUERIES, KILL QUERY, the
// sentinel and the disconnect reaper, and a kill reaches the row running and every row after.
class [[nodiscard]] BatchScope {
 public:
  BatchScope(QueryRegistry& registry, std::string_view user, std::string_view database,
             std::string_view via, std::string_view sql, std::shared_ptr<ConnProbe> probe);
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
  ~BatchScope();
  std::uint64_t id() const { return registered_.id(); }
  // Set once the batch was killed: the reason stored with the kill, if any.
  std::optional<std::optional<std::string>> killed() const;

 private:
  friend class QueryRegistry;
  kvoril_engine::scan_meter::StatementObserver cells_;
  Registered registered_;
  BatchScope* previous_;
};

// The calling thread's connection probe; set only on binary connection threads.
std::shared_ptr<ConnProbe> current_conn_probe();
// Installs a probe in the calling thread's slot and returns what the slot held.
std::shared_ptr<ConnProbe> install_conn_probe(std::shared_ptr<ConnProbe> probe);

// Puts the slot's previous content back when dropped.
class [[nodiscard]] ProbeInstalled {
 public:
  explicit ProbeInstalled(std::shared_ptr<ConnProbe> probe)
      : previous_(install_conn_probe(std::move(probe))) {}
  ProbeInstalled(const ProbeInstalled&) = delete;
  ProbeInstalled& operator=(const ProbeInstalled&) = delete;
  ~ProbeInstalled() { install_conn_probe(std::move(previous_)); }

 private:
  std::shared_ptr<ConnProbe> previous_;
};

// A 128-bit number in decimal.
std::string score_to_string(Score score);

}  // namespace kvoril_server::queries
