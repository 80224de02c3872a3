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
    Entry e{.watch_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0), .key = key, .accepted = clock_()};
    id = next_id_++;
    if (e.watch_fd >= 0) {
      pre_login_.push_back(id);
      e.order = std::prev(pre_login_.end());
      e.is_listed = true;
    }
    if (key) ++per_address_[*key];
    entries_.emplace(id, e);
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

void ConnectionSlots::expire(Instant now) {
  const auto deadline = options_.pre_login_deadline;
  if (deadline <= std::chrono::steady_clock::duration::zero()) return;
  std::size_t expired = 0;
  {
    std::lock_guard lock(mu_);
    while (!pre_login_.empty()) {
      std::uint64_t oldest = pre_login_.front();
      Entry& e = entries_.at(oldest);
      if (now < e.accepted + deadline) break;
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
    if (pre_login_.empty()) {
      wake_.wait(lock);
      continue;
    }
    Instant due = entries_.at(pre_login_.front()).accepted + options_.pre_login_deadline;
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

}  // namespace kvoril_server::admission
