#pragma once
// Token-bucket throttles shared by every front end: RateGate limits how fast something happens
// across the server (new connections, statements while overloaded); LoginGate limits failed
// logins per peer address. Rates, bursts and limits are passed on every call, so a changed
// setting takes effect at the next call; 0 switches a throttle off.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace kvoril_server::admission {

using Instant = std::chrono::steady_clock::time_point;
// The monotonic clock the gates read; tests inject their own.
using MonotonicClock = std::function<Instant()>;

// An IPv4 or IPv6 peer address, without the port.
struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
  bool is_v4 = true;

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr v6(const std::array<std::uint8_t, 16>& bytes);
  // Dotted IPv4 or textual IPv6; nothing for anything else.
  static std::optional<IpAddr> parse(std::string_view text);
};

class RateGate {
 public:
  explicit RateGate(MonotonicClock clock = {});
  RateGate(const RateGate&) = delete;
  RateGate& operator=(const RateGate&) = delete;

  // Burst 0 means twice the rate. Rate 0 admits without touching the bucket.
  bool allow(std::uint64_t rate, std::uint64_t burst);
  std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

 private:
  MonotonicClock clock_;
  // The arithmetic under it cannot stop a thread, so a plain mutex serves.
  std::mutex mu_;
  double tokens_ = 0;
  std::optional<Instant> last_refill_;
  std::atomic<std::uint64_t> refusals_{0};
};

class LoginGate {
 public:
  // Peers are swept of idle buckets once the map holds more than this many.
  static constexpr std::size_t kSweepAbove = 4096;
  static constexpr std::chrono::seconds kIdleAfter{60};
  // The map never holds more peers than this; a new peer beyond it evicts the peer seen least
  // recently, so a flood of addresses cannot lock out anyone but itself.
  static constexpr std::size_t kMaxPeers = 65536;

  explicit LoginGate(MonotonicClock clock = {});
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  // Could this peer attempt a login now (takes no token, tracks no new peer). Limit 0: yes.
  bool allow(const IpAddr& peer, std::uint64_t limit);
  // Starts an attempt: takes one token at once, so attempts in flight count against the peer
  // before their password check ends; false (nothing taken) when none is left. Limit 0: true.
  bool begin(const IpAddr& peer, std::uint64_t limit);
  // A started attempt succeeded: its token comes back, and a full bucket is forgotten.
  void succeeded(const IpAddr& peer, std::uint64_t limit);
  // Takes one token for a failure that was not started with begin(); never below 0.
  void record_failure(const IpAddr& peer, std::uint64_t limit);

  std::size_t tracked_peers();

 private:
  // Address family, then the IPv4 address or the IPv6 /64 prefix.
  using PeerKey = std::array<std::uint8_t, 9>;
  struct Bucket {
    double tokens = 0;
    Instant last_refill{};
    std::list<PeerKey>::iterator recent;
  };
  static PeerKey key_of(const IpAddr& peer);
  // The peer's refilled bucket, made when absent.
  Bucket& refill(const IpAddr& peer, std::uint64_t limit, Instant now);
  void sweep(Instant now);

  MonotonicClock clock_;
  std::mutex mu_;
  std::map<PeerKey, Bucket> peers_;
  std::list<PeerKey> recent_;  // most recently seen first
  std::optional<Instant> last_sweep_;
};

}  // namespace kvoril_server::admission
