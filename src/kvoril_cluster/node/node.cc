/*
 * Builds a cluster member around an opened database, gives bounded access to its two main locks,
 * and stops it in a fixed order. Node::create reads the membership that write_topology left in the
 * data directory, falls back to the configured one, builds the ring from it, and only then
 * constructs the node, restores its hint counts and starts its threads. Those threads sleep in
 * wait_running, which shutdown cuts short before it joins them. Queries about members copy what
 * they need under the topology lock, while reads and writes of the database try its lock in short
 * steps, so that a busy lock ends in an empty answer instead of an endless wait.
 */
#include "kvoril_cluster/txn/sweep.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/repair/repair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text.h"
#include "kvoril_cluster/dispatch/dispatch.h"
#include "kvoril_cluster/host/memguard.h"
#include "kvoril_cluster/node/gidx_backfill.h"
#include "kvoril_cluster/repair/ae_loop.h"
#include "kvoril_cluster/services/seed_contact.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node {
namespace {

constexpr auto kBoundedReadLimit = std::chrono::milliseconds(1500);
constexpr auto kBoundedReadStep = std::chrono::milliseconds(25);

// The result is a view into the caller's text, so it must not outlive that text. Text made only of
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads decimal digits after at most one leading plus sign. Empty text, any other character and a
// value above UINT64_MAX all give nothing, so a damaged epoch is refused and never read as a
// smaller number.
std::optional<std::uint64_t> parse_epoch(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 passes and gives exactly UINT64_MAX, while a 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One slot per NodeThread value, touched only under starters_mu. Being a function-local static,
// the table is built on first use, so a starter may be installed even from another file's static
// initializer.
std::array<ThreadStarter, kNodeThreadCount>& starters() {
  static std::array<ThreadStarter, kNodeThreadCount> s;
  return s;
}
std::mutex& starters_mu() {
  static std::mutex mu;
  return mu;
}

std::string errno_text(int err) { return std::strerror(err); }

// The caller chooses the open flags, which lets write_topology pass O_DIRECTORY and flush the
// directory entry that its rename changed.
std::expected<void, std::string> fsync_path(const std::filesystem::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(p.string() + ": " + errno_text(errno));
  const int rc = ::fsync(fd);
  // Saved at once, since close may overwrite errno before the message is built.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(p.string() + ": " + errno_text(err));
  return {};
}

}  // namespace

// ---- The topology file ----

std::optional<TopologyFile> parse_topology(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final newline adds no empty last line, because start then equals the text size and the loop
  // ends. Only empty text leaves the list of lines empty.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.empty()) return std::nullopt;
  // The epoch must stand on the very first line: blank lines are skipped among the members, but a
  // blank first line refuses the whole text.
  auto epoch = parse_epoch(trim(lines[0]));
  if (!epoch) return std::nullopt;
  TopologyFile out{*epoch, {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line.empty()) continue;
    // Splits at the first space, so an id cannot contain one, while the address is everything
    // after it. A tab does not separate: a line with an id, a tab and an address has no space and
    // refuses the whole file, rather than dropping one member quietly.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    out.members.emplace_back(std::string(line.substr(0, space)),
                             std::string(line.substr(space + 1)));
  }
  // An epoch without members counts as unusable, so a reader never receives an empty membership
  // from a file; create then keeps the configured members.
  if (out.members.empty()) return std::nullopt;
  return out;
}

std::optional<TopologyFile> read_topology(const std::filesystem::path& data_dir,
                                          std::string_view name) {
  std::ifstream in(data_dir / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file inserts nothing here and leaves the string empty, which parse_topology refuses.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string s = text.str();
  if (!base::is_valid_utf8(s)) return std::nullopt;
  return parse_topology(s);
}

// Replaces the file as a whole: until the rename succeeds, any failure leaves the old content
// under the name. An id must hold no space, or parse_topology would split the line in the wrong
// place when reading it back.
std::expected<void, std::string> write_topology(const std::filesystem::path& data_dir,
                                                const TopologyFile& file,
                                                std::string_view name) {
  std::string text = std::to_string(file.epoch) + "\n";
  for (const auto& [id, addr] : file.members) text += id + " " + addr + "\n";
  // The temporary file sits in the same directory, since rename replaces a file atomically only
  // within one file system.
  const auto tmp = data_dir / (std::string(name) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(tmp.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  // A write may take only part of the text, so the loop goes on from the count done so far, and a
  // call interrupted by a signal is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(tmp.string() + ": " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The new content must be on disk before the rename can expose it.
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(tmp.string() + ": " + errno_text(err));
  if (::rename(tmp.c_str(), (data_dir / name).c_str()) != 0) {
    return std::unexpected(tmp.string() + ": " + errno_text(errno));
  }
  // Makes the rename itself durable. An error from here means that the new file is already visible
  // under its name but may not survive a power loss.
  return fsync_path(data_dir, O_RDONLY | O_DIRECTORY);
}

// ---- Small routines ----

std::uint64_t bulk_permits(std::optional<unsigned> cpus) {
  if (!cpus) return 2;
  if (*cpus < 2) return 1;
  // Integer division rounds down: 3 processors give 1 permit and 7 give 3.
  if (*cpus < 8) return *cpus / 2;
  return 4;
}

std::optional<unsigned> available_cpus() {
  // This set has a fixed size. If the kernel's own mask is larger, the call fails, the count is
  // unknown and bulk_permits settles on 2.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

// Several ids can map to one name, which is why create checks for collisions. For example "n-1.é"
// becomes "n_1__", the two bytes of the last letter giving a single underscore.
std::string sanitize_node_id(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      out += std::isalnum(c) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a multi-byte sequence.
    out += '_';
    ++i;
    while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xc0) == 0x80) ++i;
  }
  return out;
}

std::string_view bare_table_name(std::string_view table) {
  const std::size_t sep = table.find('\x1f');
  // Cuts at the first separator. The result points into the caller's text and is valid only as
  // long as that is.
  return sep == std::string_view::npos ? table : table.substr(sep + 1);
}

std::string ts_placement_key(const std::vector<std::pair<std::string, std::string>>& labels) {
  std::string key;
  for (const auto& [name, value] : labels) {
    // Leaving this label out gives samples that differ only in their field the same key, and so
    // the same placement. The zero bytes keep pairs apart: ("ab", "c") and ("a", "bc") yield
    // different keys. The order of the labels counts, so callers must pass them in a consistent
    // order.
    if (name == "__field__") continue;
    key += name;
    key += '\0';
    key += value;
    key += '\0';
  }
  return key;
}

TablePlacement TablePlacement::from(const kvoril_engine::exec::PlacementPair& record) {
  if (!record.pinned_nodes.empty()) return {Pinned{record.pinned_nodes}};
  if (record.replication) return {TableRing{*record.replication}};
  return {DefaultRing{}};
}

void set_thread_starter(NodeThread which, ThreadStarter starter) {
  std::lock_guard lock(starters_mu());
  auto& slot = starters()[static_cast<std::size_t>(which)];
  // Create copies the whole table when it starts threads, so a starter installed after that
  // reaches only nodes built later.
  if (!slot) slot = std::move(starter);
}

// ---- Construction ----

Node::Node(std::unique_ptr<Database> db, NodeConfig config, Topology topology)
    : own_memory_guard_(config.memory_guard ? nullptr : std::make_unique<host::MemoryGuard>()),
      own_disk_guard_(config.disk_guard ? nullptr : std::make_unique<host::DiskGuard>()),
      memory_guard(config.memory_guard ? *config.memory_guard : *own_memory_guard_),
      disk_guard(config.disk_guard ? *config.disk_guard : *own_disk_guard_),
      ae(config.anti_entropy_interval_secs),
      id_(config.id),
      db_(base::kWritersFirst, "local lock", std::move(db)),
      topo_(base::kWritersFirst, "topo lock", std::move(topology)),
      pool_(config.auth),
      config_(std::move(config)) {
  // Members are initialized in the order the class declares them, and config_ is declared after
  // every member that reads the config parameter. Moving config_ ahead of them would make them
  // read a moved-from value.
  pool_.set_member_ids(topo_.read()->members);
  // The pool ends with the node, so its hooks may hold the node itself.
  pool_.set_clock(internode::ClockHooks{
      [this] { return *clock_stamp(); },
      [this](const std::string& peer, const internode::ClockStamp& theirs, std::uint64_t sent,
             std::uint64_t received) { note_clock_sample(peer, theirs, sent, received); }});
  // Both ends are stored during construction, so the channel exists before any delivery worker
  // does. Tasks sent early wait in its slots until a worker takes the receiver.
  auto [tx, rx] = base::channel<replication::BgTask>(replication::kBgChannelSlots);
  bg_tx_.emplace(std::move(tx));
  bg_rx_.lock()->emplace(std::move(rx));
}

std::expected<std::shared_ptr<Node>, std::string> Node::create(std::unique_ptr<Database> db,
                                                               NodeConfig config) {
  // 1. What the node copies from the Database before it takes it.
  const std::filesystem::path dir = db->data_dir();
  const std::uint64_t row_budget = db->scan_row_budget;
  const std::uint64_t byte_budget = db->scan_byte_budget;
  const std::uint64_t timeout = db->statement_timeout_secs;
  // An emptied data directory holds no table yet: the start-up registry tables come later.
  const bool has_no_tables = db->persistent_table_names().empty();

  // 2. The membership of the previous run, else the configured one at epoch 0.
  TopologyFile chosen{0, config.members};
  const std::optional<TopologyFile> file = read_topology(dir);
  // A file at epoch 0 says only that this directory has been a settled member: before the first
  // membership change the configured members stand.
  if (file && file->epoch != 0) chosen = *file;
  // A join window open when the last run ended stays open, so that a repeated join of the same
  // member still finds its movement unfinished.
  MemberList previous;
  // The previous list belongs to one change only, so it counts just when its epoch equals the
  // chosen one. With the topology at epoch 5, a list left from epoch 4 is ignored and the ring is
  // built with no earlier members.
  if (auto before = read_topology(dir, kPreviousTopologyFile); before && before->epoch == chosen.epoch) {
    previous = std::move(before->members);
  }

  // Hint logs are named by the sanitized id: two members sharing a name would share a log.
  std::map<std::string, NodeId> file_names;
  for (const auto& [member, addr] : chosen.members) {
    auto [it, fresh] = file_names.emplace(sanitize_node_id(member), member);
    // Ids "a.b" and "a-b" both become "a_b" and stop the start. The same id listed twice passes,
    // since it would share only its own log.
    if (!fresh && it->second != member) {
      return std::unexpected("cluster members " + it->second + " and " + member +
                             " have the same file-name form " + it->first);
    }
  }

  // 3.
  Topology topology =
      Topology::build(chosen.members, previous, config.id, config.vnodes_per_node, chosen.epoch);

  // 5–6.
  std::shared_ptr<Node> node(new Node(std::move(db), std::move(config), std::move(topology)));
  // These three budgets are plain fields without a lock, so they must be set before step 8 starts
  // threads that could read them.
  node->scan_row_budget = row_budget;
  node->scan_byte_budget = byte_budget;
  node->statement_timeout_secs = timeout;
  node->hint_max_age_secs = node->config_.hint_max_age_secs;
  node->hint_max_disk_mb = node->config_.hint_max_disk_mb;
  node->start_wall_ms = kvoril_storage::hlc::now_wall_ms();
  // Without its topology file an emptied member, or one whose resync a stop cut short, may be
  // missing rows; the resync detector finds out from its peers. Other members without one (of
  // an earlier version, or stopped before their first complete pass) write it now.
  const bool resync_pending = has_resync_marker(dir);
  // Asks whether a file was read, not whose members won: a file at epoch 0 still marks this member
  // as settled, although the configured members stand. A resync marker found beside it is stale
  // and is removed.
  if (file) {
    node->topology_since_ms.store(node->start_wall_ms);
    if (resync_pending) clear_resync_marker(dir);
  } else if (has_no_tables || resync_pending) {
    // Leaves the topology file unwritten on purpose. Writing it now would make a wiped member look
    // settled at the next start, before its peers had been asked.
    node->rejoin_undecided.store(true);
  } else {
    node->settle_topology();
  }
  repair::apply_tombstone_floor(*node);
  node->bulk_gate.lock()->max = bulk_permits(available_cpus());
  // Zero stands for no detected limit.
  node->memory_guard.limit.store(host::detected_limit().value_or(0));
  *node->next_placement_check.lock() = std::chrono::steady_clock::now();

  // 7. A crash may have torn the last record of a log; cut it before anything appends behind it.
  // The same read counts the records each log holds, for the status views.
  if (auto hints = node->hint_dir()) {
    // With the error code, a hints directory that cannot be opened gives an empty loop instead of
    // an exception.
    std::error_code ec;
    std::uint64_t total = 0;
    auto counts = node->disk_hints_by_log.lock();
    for (const auto& entry : std::filesystem::directory_iterator(*hints, ec)) {
      std::string stem;
      if (replication::classify_hint_file(entry.path().filename().string(), stem) !=
          replication::HintFileClass::kOther) {
        std::uint64_t records = 0;
        replication::cut_torn_tail(entry.path(), &records);
        // Files with the same stem add up under one entry, and a log with no whole record gets no
        // entry.
        if (records != 0) (*counts)[stem] += records;
        total += records;
      }
    }
    node->disk_hints.store(total);
  }
  if (node->has_disk_hints()) {
    // Logs with no whole record still get a replay, which drops what cannot be read.
    if (node->disk_hints.load() == 0) node->disk_hints.store(1);
    kvoril_types::slog::server_log("kvoril: inherited on-disk hint logs found — queueing drain");
  }

  // A global-index backfill a crash cut short is taken up again by this start's worker.
  gidx_backfill::queue_building(*node);

  // 8. The apply loop of deferred maintenance first, then the threads of the installed starters.
  node->applier_ = std::make_unique<kvoril_engine::exec::MaintenanceApplier>(
      node->db_, node->config_.apply_loop);
  // Copied under the lock and called after it is released, so a starter may itself call
  // set_thread_starter without a deadlock.
  std::array<ThreadStarter, kNodeThreadCount> installed;
  {
    std::lock_guard lock(starters_mu());
    installed = starters();
  }
  for (auto& start : installed) {
    if (!start) continue;
    // A weak reference, because a thread that held a strong one would keep the node alive and its
    // destructor from ever running.
    std::thread t = start(std::weak_ptr<Node>(node));
    if (t.joinable()) node->threads_.lock()->push_back(std::move(t));
  }
  return node;
}

Node::~Node() { shutdown(); }

// The order matters: the flag is set first, then sleepers are woken, then threads are joined, and
// only after that do the applier and the hint logs finish, when the joined threads can add no more
// work.
void Node::shutdown() {
  {
    // Setting the flag under the mutex keeps a thread in wait_running from testing it, missing the
    // notify and then sleeping its full time.
    std::lock_guard lock(wake_mu_);
    stopping_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  ae.stop();
  bulk_gate_cv.notify_all();
  // Moved out so that the joins run without holding the list's lock. A second call finds the list
  // empty and joins nothing.
  std::vector<std::thread> threads = std::move(*threads_.lock());
  for (auto& t : threads) {
    // The last strong reference may go on one of the node's own threads.
    if (t.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a std::thread that is still joinable would end
      // the process.
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  // After the threads that queue tasks; what stays queued is replayed by the next open.
  if (applier_) applier_->shutdown();
  // Hints counted since the last group sync must outlive a power loss after a clean stop.
  sync_hint_logs(false);
}

bool Node::wait_running(std::chrono::milliseconds d) {
  std::unique_lock lock(wake_mu_);
  // The predicate absorbs spurious wakeups, so the wait ends early only for shutdown. A node
  // already stopping returns false without sleeping.
  wake_.wait_for(lock, d, [&] { return is_stopping(); });
  return !is_stopping();
}

transport::IoResult<void> Node::serve_internode() {
  return internode::serve_internode(shared_from_this());
}

// ---- Accessors ----

namespace {

// Stops the calling thread when no guard comes, whereas data_dir answers with nothing. The
// dereference after it relies on stop_thread not returning.
base::ReadGuard<Topology> topo_read(base::RwLock<Topology>& topo) {
  auto guard = topo.try_read();
  if (!guard) base::stop_thread("topo lock");
  return std::move(*guard);
}

}  // namespace

std::optional<std::filesystem::path> Node::data_dir() {
  auto guard = db_.try_read();
  if (!guard) return std::nullopt;
  return (**guard)->data_dir();
}

std::optional<Node::ReadGuard> Node::local_read_bounded(
    std::optional<std::chrono::milliseconds> bound) {
  // The deadline is tested after each attempt, so even a bound of zero tries once. With 60 ms the
  // attempts fall at about 0, 25, 50 and 75 ms, and the last one gives up: the wait can overrun by
  // about one step.
  const auto deadline = std::chrono::steady_clock::now() + bound.value_or(kBoundedReadLimit);
  while (true) {
    auto got = db_.read_now();
    // An empty outer result is final and ends the wait at once; an empty inner one means the lock
    // is busy and is tried again.
    if (!got) return std::nullopt;
    if (*got) return std::move(**got);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kBoundedReadStep);
  }
}

std::optional<Node::WriteGuard> Node::local_write_bounded(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    auto got = db_.write_now();
    if (!got) return std::nullopt;
    if (*got) return std::move(**got);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kBoundedReadStep);
  }
}

std::optional<kvoril_engine::exec::DbStats> Node::db_stats(bool details) {
  auto guard = local_read_bounded();
  if (!guard) return std::nullopt;
  return kvoril_engine::exec::stats(***guard, details);
}

// The temporary guard lives until the end of the full expression, so the value is copied while the
// lock is held. A reference kept from it would outlast the lock.
std::uint64_t Node::current_epoch() { return topo_read(topo_)->epoch; }

std::size_t Node::member_count() { return topo_read(topo_)->addrs.size() + 1; }

std::optional<std::string> Node::peer_addr(const NodeId& id) {
  auto topo = topo_read(topo_);
  auto it = topo->addrs.find(id);
  if (it == topo->addrs.end()) return std::nullopt;
  return it->second;
}

std::vector<NodeId> Node::member_ids() {
  auto topo = topo_read(topo_);
  std::vector<NodeId> out;
  out.reserve(topo->members.size());
  for (const auto& [id, addr] : topo->members) out.push_back(id);
  return out;
}

MemberList Node::members_snapshot() { return topo_read(topo_)->members; }

// The addrs map leaves this node out, as the added 1 in member_count shows, while member_ids and
// members_snapshot read the full member list.
std::vector<std::string> Node::peer_addrs() {
  auto topo = topo_read(topo_);
  std::vector<std::string> out;
  out.reserve(topo->addrs.size());
  for (const auto& [id, addr] : topo->addrs) out.push_back(addr);
  return out;
}

MemberList Node::peers_with_ids() {
  auto topo = topo_read(topo_);
  return MemberList(topo->addrs.begin(), topo->addrs.end());
}

std::string Node::memory_breakdown() const {
  return memory_breakdown_text(host::anon_file_breakdown(), host::alloc_summary());
}

void Node::set_bootstrap_duty_pct(std::uint64_t pct) {
  bootstrap_duty_pct.store(std::clamp<std::uint64_t>(pct, 1, 90));
}

void Node::set_anti_entropy_pacing(std::uint64_t base_secs, std::uint64_t max_secs, bool adaptive) {
  ae.configure(base_secs, max_secs, adaptive);
}

void Node::set_maintenance_registry(std::shared_ptr<maint::MaintRegistry> registry) {
  auto slot = maint_registry_.lock();
  if (!*slot) *slot = std::move(registry);
}

std::shared_ptr<maint::MaintRegistry> Node::maintenance_registry() {
  return *maint_registry_.lock();
}

// ---- Internode serving ----

internode::Response Node::apply_local(const internode::Request& request,
                                      transport::PeerRole role) {
  return dispatch::apply_request(*this, request, role);
}

// Runs the chosen service on the calling thread and returns when that service does. Calling
// shared_from_this needs a node owned by a shared_ptr, which create ensures; a value not listed
// does nothing.
void Node::run_service(internode::ServiceThread which) {
  switch (which) {
    case internode::ServiceThread::kSeedContact:
      services::run_seed_contact(shared_from_this());
      break;
    case internode::ServiceThread::kCatchUp:
      repair::startup_catch_up(shared_from_this());
      break;
    case internode::ServiceThread::kResyncDetector:
      run_resync_detector();
      break;
    case internode::ServiceThread::kAntiEntropy:
      repair::anti_entropy_loop(shared_from_this());
      break;
    case internode::ServiceThread::kTxnSweep:
      txn::run_txn_sweep(shared_from_this());
      break;
    case internode::ServiceThread::kClockProbe:
      run_clock_probe();
      break;
    default:
      break;
  }
}

void Node::set_pressure_sink(std::function<void(bool, bool)> sink) {
  auto slot = pressure_sink_.lock();
  if (!*slot) *slot = std::move(sink);
}

void Node::report_pressure(bool shedding, bool blocking) {
  // Copied out so that the sink runs without the lock: a slow sink holds up nobody else, and one
  // that calls set_pressure_sink cannot deadlock.
  std::function<void(bool, bool)> sink = *pressure_sink_.lock();
  if (sink) sink(shedding, blocking);
}

}  // namespace kvoril_cluster::node
