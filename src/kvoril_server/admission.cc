#include "kvoril_server/admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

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

LoginGate::PeerKey LoginGate::key_of(const IpAddr& peer) {
  PeerKey key{};
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (peer.is_v4) {
    key[0] = 4;
    std::memcpy(key.data() + 1, peer.bytes.data(), 4);
  } else if (std::memcmp(peer.bytes.data(), kMappedPrefix, 12) == 0) {
    // An IPv4 peer seen through a dual-stack socket is that IPv4 address, not one /64.
    key[0] = 4;
    std::memcpy(key.data() + 1, peer.bytes.data() + 12, 4);
  } else {
    // One host usually owns a whole /64, so its addresses share one bucket.
    key[0] = 6;
    std::memcpy(key.data() + 1, peer.bytes.data(), 8);
  }
  return key;
}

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

}  // namespace kvoril_server::admission
