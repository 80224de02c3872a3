/*
 * Keeps a map of running statements and stops them through cells shared with their scan meters.
 * Registering puts an entry in the map and makes its cells the thread's observer; dropping the
 * returned guard takes the entry out again. The sentinel and the reaper choose under the registry
 * mutex, release it, then kill by id, so a statement that ended meanwhile is simply not found. Two
 * thread-local slots hold the connection probe and the enclosing batch; guards put the earlier
 * values back, so they must end on the thread that made them.
 */
#include "kvoril_server/session/queries.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace kvoril_server::queries {

namespace scan_meter = kvoril_engine::scan_meter;

namespace {

thread_local std::shared_ptr<ConnProbe> tls_conn_probe;
thread_local BatchScope* tls_batch = nullptr;

// Length of the UTF-8 sequence that starts with `lead`, or 1 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  // Only the lead byte is judged, not what follows it: 0xC3 gives 2, 0xE2 gives 3, and a stray
  // continuation byte such as 0xA9 falls through to 1.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

ConnProbe::~ConnProbe() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint32_t ConnProbe::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void ConnProbe::enter() {
  std::lock_guard lock(mu_);
  if (in_flight_ != std::numeric_limits<std::uint32_t>::max()) ++in_flight_;
}

void ConnProbe::leave() {
  std::lock_guard lock(mu_);
  if (in_flight_ != 0) --in_flight_;
}

bool ConnProbe::peer_gone() const {
  // A peer that shut its side is gone even while bytes it sent before leaving wait unread: the
  // rest of a frame queued behind a long batch must not keep the batch alive.
  pollfd p{.fd = fd_, .events = POLLIN | POLLRDHUP, .revents = 0};
  int ready;
  do {
    // The zero timeout returns at once; 0 ready then means neither bytes nor a hangup, so the peer
    // counts as present.
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if (ready == 0) return false;
  char byte = 0;
  // MSG_DONTWAIT makes this one call non-blocking; the descriptor's own mode is untouched, so the
  // connection thread writing a streamed result on the shared socket is not disturbed.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool ConnProbe::has_gone_with_statement() const {
  std::lock_guard lock(mu_);
  // Holding the mutex through the peek keeps leave() out, so the statement cannot be uncounted
  // between the two tests.
  if (in_flight_ == 0) return false;
  return peer_gone();
}

std::optional<std::string> Running::kill_reason() const {
  auto reason = cells.reason->try_lock();
  // Does not wait for the cell: a cell held elsewhere and a cell without a reason both come back
  // as nullopt.
  if (!reason) return std::nullopt;
  return **reason;
}

namespace {

// The three cells of one statement in one allocation: every statement registers.
struct CellBlock {
  std::atomic<bool> killed{false};
  std::atomic<std::uint64_t> progress{0};
  base::Mutex<std::optional<std::string>> reason{"kill reason"};
};

scan_meter::StatementObserver shared_cells() {
  auto block = std::make_shared<CellBlock>();
  CellBlock* b = block.get();
  // Each pointer shares ownership of the whole block, so any one cell keeps all three alive. The
  // members initialize in order, which is why only the last may move `block`.
  return scan_meter::StatementObserver{
      .killed = std::shared_ptr<std::atomic<bool>>(block, &b->killed),
      .progress = std::shared_ptr<std::atomic<std::uint64_t>>(block, &b->progress),
      .reason =
          std::shared_ptr<base::Mutex<std::optional<std::string>>>(std::move(block), &b->reason)};
}

}  // namespace

std::string truncate_statement(std::string_view sql) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < sql.size() && chars < kMaxStatementChars) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(sql[pos]));
    // A sequence cut off by the end is clamped: for "ab\xe2" the position would go from 2 to 5 and
    // is held at 3.
    pos = std::min(sql.size(), pos + len);
    ++chars;
  }
  std::string out(sql.substr(0, pos));
  if (pos < sql.size()) out += "\u2026";
  return out;
}

std::string score_to_string(Score score) {
  if (score == 0) return "0";
  std::string digits;
  while (score != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(score % 10)));
    score /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

Registered::Registered(QueryRegistry* registry, std::uint64_t id,
                       scan_meter::StatementObserver cells)
    : registry_(registry), id_(id), observed_(scan_meter::observe(std::move(cells))) {}

Registered::~Registered() {
  if (registry_) registry_->deregister(id_);
}

QueryRegistry::QueryRegistry(MonotonicClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

Registered QueryRegistry::register_with_probe(std::string_view user, std::string_view database,
                                              std::string_view via, std::string_view sql,
                                              std::shared_ptr<ConnProbe> probe) {
  // Inside a batch of this same registry the statement gets no entry: its texts and probe go
  // unused, and it shares the batch's id and cells. The null registry keeps its guard from
  // removing the batch's entry.
  if (BatchScope* batch = tls_batch; batch && batch->registered_.registry_ == this)
    return Registered(nullptr, batch->id(), batch->cells_);
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Counted before the registry lock is taken, as the two mutexes are never held together, and
  // before `probe` is moved into the entry.
  if (probe) probe->enter();
  Running entry{.user = std::string(user),
                .database = std::string(database),
                .via = std::string(via),
                .sql = truncate_statement(sql),
                .started = clock_(),
                .cells = shared_cells(),
                .id = id,
                .probe = std::move(probe)};
  scan_meter::StatementObserver cells = entry.cells;
  {
    std::lock_guard lock(mu_);
    if (spare_.empty()) {
      running_.emplace(id, std::move(entry));
    } else {
      auto node = std::move(spare_.back());
      spare_.pop_back();
      // A key can change only while its node is outside the map; assigning the whole Running then
      // overwrites every field of the earlier statement.
      node.key() = id;
      node.mapped() = std::move(entry);
      running_.insert(std::move(node));
    }
  }
  return Registered(this, id, std::move(cells));
}

BatchScope::BatchScope(QueryRegistry& registry, std::string_view user, std::string_view database,
                       std::string_view via, std::string_view sql, std::shared_ptr<ConnProbe> probe)
    : registered_(registry.register_with_probe(user, database, via, sql, std::move(probe))),
      previous_(tls_batch) {
  {
    std::lock_guard lock(registry.mu_);
    // The guard handed its own cells on to the observer, so the batch takes its copy from the map
    // entry.
    if (auto it = registry.running_.find(registered_.id()); it != registry.running_.end())
      cells_ = it->second.cells;
  }
  // Set last, so that the registration above still saw the slot's earlier value.
  tls_batch = this;
}

BatchScope::~BatchScope() { tls_batch = previous_; }

std::optional<std::optional<std::string>> BatchScope::killed() const {
  // The acquire pairs with the release store in kill_with_reason: once the flag is seen, a reason
  // stored before it is visible too. An outer nullopt means not killed, an inner one killed
  // without a reason.
  if (!cells_.killed->load(std::memory_order_acquire)) return std::nullopt;
  return *cells_.reason->lock();
}

void QueryRegistry::deregister(std::uint64_t id) {
  std::shared_ptr<ConnProbe> probe;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;
    auto node = running_.extract(it);
    Running& done = node.mapped();
    // Moved out so that leave(), and perhaps the closing of the descriptor, happens after the
    // registry mutex is released.
    probe = std::move(done.probe);
    // The cells go now (the engine may hold them); the node and its strings are kept for the
    // next statement.
    done.cells.killed.reset();
    done.cells.progress.reset();
    done.cells.reason.reset();
    if (spare_.size() < kSpareEntries) spare_.push_back(std::move(node));
  }
  if (probe) probe->leave();
}

std::optional<Running> QueryRegistry::kill_with_reason(std::uint64_t id, std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return std::nullopt;
  const auto& cells = it->second.cells;
  // A cell held elsewhere must not stall the registry; the kill then goes ahead without storing
  // this reason.
  if (auto cell = cells.reason->try_lock()) {
    if (!**cell) **cell = std::string(reason);
  }
  cells.killed->store(true, std::memory_order_release);
  return it->second;
}

std::vector<Running> QueryRegistry::list() const {
  std::vector<Running> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(running_.size());
    for (const auto& [id, r] : running_) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const Running& a, const Running& b) { return a.id < b.id; });
  return out;
}

std::uint64_t QueryRegistry::elapsed_ms(const Running& r) const {
  const Instant now = clock_();
  // A clock at or before the start gives 0 rather than a negative span turned into a huge unsigned
  // age.
  if (now <= r.started) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - r.started).count());
}

std::optional<std::pair<Running, Score>> QueryRegistry::sentinel_step() {
  std::optional<std::pair<Running, Score>> best;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : running_) {
      if (r.via == kInternalVia || r.is_killed()) continue;
      const std::uint64_t elapsed = elapsed_ms(r);
      const std::uint64_t rows = r.rows_examined();
      if (elapsed < kSentinelMinElapsedMs || rows < kSentinelMinRows) continue;
      // Widened before multiplying, so the product cannot overflow: 1024 rows at 5000 ms give 1024
      // x 5001 = 5,121,024.
      const Score score = static_cast<Score>(rows) * (static_cast<Score>(elapsed) + 1);
      // With >=, a tie goes to the higher id, because the map is walked in ascending order.
      if (!best || score >= best->second) best.emplace(r, score);
    }
  }
  if (!best) return std::nullopt;
  const std::string reason = "IWM sentinel (node overloaded; score " +
                             score_to_string(best->second) + " = " +
                             std::to_string(best->first.rows_examined()) + " rows x " +
                             std::to_string(elapsed_ms(best->first)) + " ms)";
  // Has to stay outside the locked block above, since kill_with_reason locks the same
  // non-recursive mutex.
  auto killed = kill_with_reason(best->first.id, reason);
  if (!killed) return std::nullopt;
  sentinel_kills_.fetch_add(1, std::memory_order_relaxed);
  return std::make_pair(std::move(*killed), best->second);
}

std::vector<Running> QueryRegistry::reap_disconnected(std::chrono::milliseconds min_age) {
  std::vector<Running> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : running_) {
      if (!r.probe || r.via == kInternalVia || r.is_killed()) continue;
      if (elapsed_ms(r) < static_cast<std::uint64_t>(min_age.count())) continue;
      // The copy shares the probe, so the descriptor stays open for the peek even if the statement
      // ends first.
      candidates.push_back(r);
    }
  }
  std::vector<Running> out;
  for (const Running& r : candidates) {
    if (!r.probe->has_gone_with_statement()) continue;
    if (auto killed = kill_with_reason(r.id, "client disconnect")) {
      disconnect_kills_.fetch_add(1, std::memory_order_relaxed);
      out.push_back(std::move(*killed));
    }
  }
  return out;
}

std::shared_ptr<ConnProbe> current_conn_probe() { return tls_conn_probe; }

std::shared_ptr<ConnProbe> install_conn_probe(std::shared_ptr<ConnProbe> probe) {
  return std::exchange(tls_conn_probe, std::move(probe));
}

}  // namespace kvoril_server::queries
