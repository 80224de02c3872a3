#include "kvoril_server/auth/admission.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "base/thread.h"

namespace kvoril_server::admission {
namespace {

MonotonicClock or_steady(MonotonicClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

double seconds_since(Instant last, Instant now) {
  if (now <= last) return 0;  // a clock that reads earlier counts as no time
  return std::chrono::duration<double>(now - last).count();
}

double refilled(double tokens, double rate, double capacity, Instant last, Instant now) {
  double t = tokens + rate * seconds_since(last, now);
  if (std::isnan(t)) return capacity;
  return std::min(capacity, t);
}

// A sweep scans every peer; under a flood of new addresses it would otherwise run on every call.
constexpr std::chrono::seconds kSweepEvery{1};

}  // namespace

PeerKey peer_key(const IpAddr& peer) {
  PeerKey key{};
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (peer.is_v4) {
    key[0] = 4;
    std::memcpy(key.data() + 1, peer.bytes.data(), 4);
  } else if (std::memcmp(peer.bytes.data(), kMappedPrefix, 12) == 0) {
    key[0] = 4;
    std::memcpy(key.data() + 1, peer.bytes.data() + 12, 4);
  } else {
    key[0] = 6;
    std::memcpy(key.data() + 1, peer.bytes.data(), 8);
  }
  return key;
}

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddr ip;
  ip.bytes = bytes;
  ip.is_v4 = false;
  return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    return v4(buf[0], buf[1], buf[2], buf[3]);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

RateGate::RateGate(MonotonicClock clock) : clock_(or_steady(std::move(clock))) {}

bool RateGate::allow(std::uint64_t rate, std::uint64_t burst) {
  if (rate == 0) return true;
  double capacity = burst != 0 ? double(burst) : 2.0 * double(rate);
  Instant now = clock_();
  std::lock_guard lock(mu_);
  if (!last_refill_) {
    tokens_ = capacity;
    last_refill_ = now;
  }
  tokens_ = refilled(tokens_, double(rate), capacity, *last_refill_, now);
  last_refill_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  refusals_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

LoginGate::LoginGate(MonotonicClock clock) : clock_(or_steady(std::move(clock))) {}

void LoginGate::sweep(Instant now) {
  if (peers_.size() <= kSweepAbove || (last_sweep_ && now - *last_sweep_ < kSweepEvery)) return;
  last_sweep_ = now;
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Bucket& b = it->second;
    if (now >= b.last_refill && now - b.last_refill >= kIdleAfter) {
      recent_.erase(b.recent);
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
}

LoginGate::Bucket& LoginGate::refill(const IpAddr& peer, std::uint64_t limit, Instant now) {
  double capacity = 2.0 * double(limit);
  sweep(now);
  PeerKey key = key_of(peer);
  Bucket* bucket;
  if (auto it = peers_.find(key); it != peers_.end()) {
    bucket = &it->second;
    recent_.splice(recent_.begin(), recent_, bucket->recent);
  } else {
    if (peers_.size() >= kMaxPeers) {
      peers_.erase(recent_.back());
      recent_.pop_back();
    }
    recent_.push_front(key);
    bucket = &peers_.emplace(key, Bucket{capacity, now, recent_.begin()}).first->second;
  }
  bucket->tokens = refilled(bucket->tokens, double(limit), capacity, bucket->last_refill, now);
  bucket->last_refill = now;
  return *bucket;
}

bool LoginGate::allow(const IpAddr& peer, std::uint64_t limit) {
  if (limit == 0) return true;
  Instant now = clock_();
  std::lock_guard lock(mu_);
  auto it = peers_.find(key_of(peer));
  if (it == peers_.end()) return true;
  const Bucket& b = it->second;
  return refilled(b.tokens, double(limit), 2.0 * double(limit), b.last_refill, now) >= 1;
}

bool LoginGate::begin(const IpAddr& peer, std::uint64_t limit) {
  if (limit == 0) return true;
  Instant now = clock_();
  std::lock_guard lock(mu_);
  Bucket& bucket = refill(peer, limit, now);
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void LoginGate::succeeded(const IpAddr& peer, std::uint64_t limit) {
  if (limit == 0) return;
  Instant now = clock_();
  std::lock_guard lock(mu_);
  auto it = peers_.find(key_of(peer));
  if (it == peers_.end()) return;
  Bucket& b = it->second;
  double capacity = 2.0 * double(limit);
  b.tokens = std::min(capacity, refilled(b.tokens, double(limit), capacity, b.last_refill, now) + 1);
  b.last_refill = now;
  // Only failures are remembered.
  if (b.tokens >= capacity) {
    recent_.erase(b.recent);
    peers_.erase(it);
  }
}

void LoginGate::record_failure(const IpAddr& peer, std::uint64_t limit) {
  if (limit == 0) return;
  Instant now = clock_();
  std::lock_guard lock(mu_);
  Bucket& bucket = refill(peer, limit, now);
  bucket.tokens = std::max(bucket.tokens - 1, 0.0);
}

std::size_t LoginGate::tracked_peers() {
  std::lock_guard lock(mu_);
  return peers_.size();
}

AccountGate::Check::Check(Check&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      account_(std::move(other.account_)),
      peer_(other.peer_) {}

AccountGate::Check::~Check() {
  if (gate_) gate_->end(account_, peer_, false);
}

void AccountGate::Check::passed() {
  if (gate_) std::exchange(gate_, nullptr)->end(account_, peer_, true);
}

AccountGate::AccountGate(MonotonicClock clock) : clock_(or_steady(std::move(clock))) {}

AccountGate::Account& AccountGate::find_or_add(const std::string& account, Instant now) {
  if (auto it = accounts_.find(account); it != accounts_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.recent);
    Account& a = it->second;
    a.tokens = refilled(a.tokens, kChecksPerSecond, kBurst, a.last_refill, now);
    a.last_refill = now;
    return a;
  }
  if (accounts_.size() >= kMaxAccounts) {
    accounts_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.push_front(account);
  Account& a = accounts_[account];
  a.last_refill = now;
  a.recent = recent_.begin();
  return a;
}

std::optional<AccountGate::Check> AccountGate::begin(std::string_view account,
                                                     const std::optional<IpAddr>& peer,
                                                     std::uint64_t limit) {
  if (limit == 0) return Check(nullptr, {}, std::nullopt);
  std::optional<PeerKey> key;
  if (peer) key = peer_key(*peer);
  std::string name(account);
  Instant now = clock_();
  std::lock_guard lock(mu_);
  Account& a = find_or_add(name, now);
  const bool trusted =
      key && std::any_of(a.trusted.begin(), a.trusted.end(), [&](const auto& t) {
        return t.first == *key &&
               seconds_since(t.second, now) < std::chrono::duration<double>(kTrustedFor).count();
      });
  if (!trusted && a.failures + a.in_flight >= kFreeFailures) {
    if (a.tokens < 1) return std::nullopt;
    a.tokens -= 1;
  }
  ++a.in_flight;
  return Check(this, std::move(name), key);
}

void AccountGate::end(const std::string& account, const std::optional<PeerKey>& peer, bool passed) {
  Instant now = clock_();
  std::lock_guard lock(mu_);
  Account& a = find_or_add(account, now);
  if (a.in_flight > 0) --a.in_flight;
  if (!passed) {
    if (a.failures < UINT64_MAX) ++a.failures;
    return;
  }
  a.failures = 0;
  a.tokens = kBurst;
  if (!peer) return;
  auto it = std::find_if(a.trusted.begin(), a.trusted.end(),
                         [&](const auto& t) { return t.first == *peer; });
  if (it != a.trusted.end()) {
    it->second = now;
    return;
  }
  if (a.trusted.size() >= kTrustedPerAccount) {
    // The address that logged in least recently makes room.
    auto oldest =
        std::min_element(a.trusted.begin(), a.trusted.end(),
                         [](const auto& x, const auto& y) { return x.second < y.second; });
    a.trusted.erase(oldest);
  }
  a.trusted.emplace_back(*peer, now);
}

std::size_t AccountGate::tracked_accounts() {
  std::lock_guard lock(mu_);
  return accounts_.size();
}

ConnectionSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release(id_);
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ConnectionSlots::Slot::~Slot() {
  if (owner_) owner_->release(id_);
}

void ConnectionSlots::Slot::logged_in() {
  if (owner_) owner_->mark_logged_in(id_);
}

void ConnectionSlots::Slot::hold_deadline() {
  if (owner_) owner_->set_deadline(id_, false);
}

void ConnectionSlots::Slot::restart_deadline() {
  if (owner_) owner_->set_deadline(id_, true);
}

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(Options options) {
  std::shared_ptr<ConnectionSlots> slots(new ConnectionSlots(std::move(options)));
  if (slots->options_.pre_login_deadline > std::chrono::steady_clock::duration::zero()) {
    // The thread reaches the object by a plain pointer: the destructor stops and joins it.
    ConnectionSlots* self = slots.get();
    slots->deadline_thread_ =
        base::spawn(slots->options_.name.empty() ? "connection deadline" : slots->options_.name,
                    [self] { self->deadline_loop(); });
  }
  return slots;
}

ConnectionSlots::ConnectionSlots(Options options)
    : options_(std::move(options)), clock_(or_steady(options_.clock)) {}

ConnectionSlots::~ConnectionSlots() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (deadline_thread_.joinable()) deadline_thread_.join();
  for (auto& [id, e] : entries_)
    if (e.watch_fd >= 0) ::close(e.watch_fd);
}

void ConnectionSlots::leave_pre_login(Entry& e, bool close) {
  if (!e.is_pre_login) return;
  e.is_pre_login = false;
  if (e.watch_fd >= 0) {
    if (close) ::shutdown(e.watch_fd, SHUT_RDWR);
    ::close(e.watch_fd);
    e.watch_fd = -1;
  }
  if (e.is_listed) pre_login_.erase(e.order);
  e.is_listed = false;
  if (e.is_due) due_.erase(e.due_order);
  e.is_due = false;
  if (e.key) {
    auto it = per_address_.find(*e.key);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
}

std::expected<ConnectionSlots::Slot, ConnectionSlots::Outcome> ConnectionSlots::admit(
    int fd, const std::optional<IpAddr>& peer, Limits limits) {
  std::optional<PeerKey> key;
  if (peer) key = peer_key(*peer);
  bool displaced = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (key && limits.pre_login_per_address != 0) {
      auto it = per_address_.find(*key);
      if (it != per_address_.end() && it->second >= limits.pre_login_per_address)
        return std::unexpected(Outcome::PerAddress);
    }
    if (limits.max_connections != 0 && entries_.size() >= limits.max_connections) {
      if (pre_login_.empty()) return std::unexpected(Outcome::OverCapacity);
      // The displaced connection leaves the count now; its thread ends as soon as its read
      // sees the shutdown.
      std::uint64_t oldest = pre_login_.front();
      leave_pre_login(entries_.at(oldest), true);
      entries_.erase(oldest);
      displaced = true;
    }
    Entry e{.watch_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0), .key = key};
    id = next_id_++;
    if (e.watch_fd >= 0) {
      pre_login_.push_back(id);
      e.order = std::prev(pre_login_.end());
      e.is_listed = true;
    }
    if (key) ++per_address_[*key];
    run_deadline(id, entries_.emplace(id, e).first->second, true);
  }
  wake_.notify_all();
  if (displaced && options_.on_closed) options_.on_closed(Outcome::Displaced);
  return Slot(shared_from_this(), id);
}

void ConnectionSlots::release(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // displaced or expired: already out of the count
  leave_pre_login(it->second, false);
  entries_.erase(it);
}

void ConnectionSlots::mark_logged_in(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) leave_pre_login(it->second, false);
}

void ConnectionSlots::run_deadline(std::uint64_t id, Entry& e, bool running) {
  if (e.is_due) due_.erase(e.due_order);
  e.is_due = false;
  if (!running || !e.is_listed ||
      options_.pre_login_deadline <= std::chrono::steady_clock::duration::zero())
    return;
  // Every deadline is the same length from a monotonic now, so appending keeps due_ in order.
  e.due = clock_() + options_.pre_login_deadline;
  due_.push_back(id);
  e.due_order = std::prev(due_.end());
  e.is_due = true;
}

void ConnectionSlots::set_deadline(std::uint64_t id, bool running) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.is_pre_login) return;
    run_deadline(id, it->second, running);
  }
  wake_.notify_all();
}

void ConnectionSlots::expire(Instant now) {
  const auto deadline = options_.pre_login_deadline;
  if (deadline <= std::chrono::steady_clock::duration::zero()) return;
  std::size_t expired = 0;
  {
    std::lock_guard lock(mu_);
    while (!due_.empty()) {
      std::uint64_t oldest = due_.front();
      Entry& e = entries_.at(oldest);
      if (now < e.due) break;
      leave_pre_login(e, true);
      entries_.erase(oldest);
      ++expired;
    }
  }
  if (options_.on_closed)
    for (std::size_t i = 0; i < expired; ++i) options_.on_closed(Outcome::Expired);
}

void ConnectionSlots::deadline_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    Instant due = entries_.at(due_.front()).due;
    Instant now = clock_();
    if (now < due) {
      wake_.wait_for(lock, due - now);
      continue;
    }
    lock.unlock();
    expire(now);
    lock.lock();
  }
}

std::size_t ConnectionSlots::open() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t ConnectionSlots::pre_login() {
  std::lock_guard lock(mu_);
  return pre_login_.size();
}

std::size_t ConnectionSlots::due() {
  std::lock_guard lock(mu_);
  return due_.size();
}

}  // namespace kvoril_server::admission
