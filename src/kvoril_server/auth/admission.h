#pragma once
// Token-bucket throttles shared by every front end: RateGate limits how fast something happens
// across the server (new connections, statements while overloaded); LoginGate limits failed
// logins per peer address. Rates, bursts and limits are passed on every call, so a changed
// setting takes effect at the next call; 0 switches a throttle off.
//
// ConnectionSlots is one listener's count of open connections. A connection is pre-login until
// its front end says otherwise (a verified credential, a login, a CONNECT); pre-login
// connections are capped per peer address, may have a deadline (which their front end may hold
// while it serves them and start again after), and are the only ones a full listener closes to
// make room, oldest first.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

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

// Address family, then the IPv4 address or the IPv6 /64 prefix: one host usually owns a whole
// /64, and an IPv4 peer seen through a dual-stack socket is that IPv4 address.
using PeerKey = std::array<std::uint8_t, 9>;
PeerKey peer_key(const IpAddr& peer);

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
  struct Bucket {
    double tokens = 0;
    Instant last_refill{};
    std::list<PeerKey>::iterator recent;
  };
  static PeerKey key_of(const IpAddr& peer) { return peer_key(peer); }
  // The peer's refilled bucket, made when absent.
  Bucket& refill(const IpAddr& peer, std::uint64_t limit, Instant now);
  void sweep(Instant now);

  MonotonicClock clock_;
  std::mutex mu_;
  std::map<PeerKey, Bucket> peers_;
  std::list<PeerKey> recent_;  // most recently seen first
  std::optional<Instant> last_sweep_;
};

// Once an account has failed kFreeFailures checks in a row (checks in flight count as failing
// until they end), its password is checked at most kChecksPerSecond times a second over all
// addresses, kBurst at once; a success resets it. An address that logged in as the account
// within kTrustedFor is not held to this, so guesses from afar cannot lock the owner out.
class AccountGate {
 public:
  static constexpr std::uint64_t kFreeFailures = 10;
  static constexpr double kChecksPerSecond = 10;
  static constexpr double kBurst = 10;
  static constexpr std::chrono::hours kTrustedFor{24};
  static constexpr std::size_t kTrustedPerAccount = 64;
  // Accounts tracked at most; beyond, the one seen least recently is forgotten. Names that are
  // no account are tracked alike, so the gate tells nobody which accounts exist.
  static constexpr std::size_t kMaxAccounts = 65536;

  // One password check in flight; ends as a failure unless passed() was called.
  class Check {
   public:
    Check(Check&& other) noexcept;
    Check& operator=(Check&&) = delete;
    Check(const Check&) = delete;
    Check& operator=(const Check&) = delete;
    ~Check();
    void passed();

   private:
    friend class AccountGate;
    Check(AccountGate* gate, std::string account, std::optional<PeerKey> peer)
        : gate_(gate), account_(std::move(account)), peer_(peer) {}
    AccountGate* gate_ = nullptr;  // null: untracked (gate off) or already ended
    std::string account_;
    std::optional<PeerKey> peer_;
  };

  explicit AccountGate(MonotonicClock clock = {});
  AccountGate(const AccountGate&) = delete;
  AccountGate& operator=(const AccountGate&) = delete;

  // Starts a password check for `account` from `peer`, or nothing (no check may run) when the
  // account's allowance is spent. `limit` is the failed-login limit: 0 switches the gate off.
  std::optional<Check> begin(std::string_view account, const std::optional<IpAddr>& peer,
                             std::uint64_t limit);

  std::size_t tracked_accounts();

 private:
  struct Account {
    std::uint64_t failures = 0;  // in a row
    std::uint64_t in_flight = 0;
    double tokens = kBurst;
    Instant last_refill{};
    std::vector<std::pair<PeerKey, Instant>> trusted;  // last login from each address
    std::list<std::string>::iterator recent;
  };
  Account& find_or_add(const std::string& account, Instant now);
  void end(const std::string& account, const std::optional<PeerKey>& peer, bool passed);

  MonotonicClock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Account> accounts_;
  std::list<std::string> recent_;  // most recently seen first
};

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // Why a connection was closed or turned away.
  enum class Outcome {
    OverCapacity,  // full, and every connection logged in: the new one is refused
    PerAddress,    // its address already holds the most pre-login connections: refused
    Displaced,     // a pre-login connection closed to make room for a new one
    Expired,       // a pre-login connection whose deadline passed
  };
  struct Options {
    std::string name;  // names the deadline thread
    // From accept to login; zero: none.
    std::chrono::steady_clock::duration pre_login_deadline{};
    MonotonicClock clock;
    // Called for each Displaced or Expired connection, under no lock of this object.
    std::function<void(Outcome)> on_closed;
  };
  struct Limits {
    std::uint64_t max_connections = 0;        // 0: no cap
    std::uint64_t pre_login_per_address = 0;  // 0: no cap
  };

  // A connection's hold on its listener; given back when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    // From now on the connection is never displaced nor expired.
    void logged_in();
    // A pre-login connection's deadline stops while its front end serves it...
    void hold_deadline();
    // ...and runs again from now, the full deadline ahead.
    void restart_deadline();

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<ConnectionSlots> owner_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<ConnectionSlots> create(Options options);
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;
  ~ConnectionSlots();

  // Admits the accepted socket `fd` from `peer` or says why not. When the listener is full the
  // oldest pre-login connection is shut down (its own thread then ends it) and its slot passes
  // to the new one. The slot keeps its own duplicate of the descriptor while pre-login, so a
  // shutdown never reaches a descriptor number the connection has closed and the system reused.
  // Out of descriptors for the duplicate, the connection is admitted all the same but can be
  // neither displaced nor expired: refusing it would free the descriptor for the next accept, and
  // the listener would take and drop every connection instead of pausing.
  std::expected<Slot, Outcome> admit(int fd, const std::optional<IpAddr>& peer, Limits limits);
  // Shuts down every pre-login connection past its deadline at `now`; the deadline thread calls
  // it, and tests with an injected clock.
  void expire(Instant now);
  Instant now() const { return clock_(); }

  std::size_t open();
  std::size_t pre_login();
  // Pre-login connections whose deadline runs (not held while they are served).
  std::size_t due();

 private:
  struct Entry {
    int watch_fd = -1;  // the duplicate, while pre-login
    std::optional<PeerKey> key;
    Instant due{};
    bool is_pre_login = true;
    // In pre_login_: only an entry with a duplicate, which alone can be shut down.
    bool is_listed = false;
    std::list<std::uint64_t>::iterator order;
    // In due_, while its deadline runs.
    bool is_due = false;
    std::list<std::uint64_t>::iterator due_order;
  };
  explicit ConnectionSlots(Options options);
  void release(std::uint64_t id);
  void mark_logged_in(std::uint64_t id);
  void set_deadline(std::uint64_t id, bool running);
  // Starts or stops `e`'s deadline, under mu_.
  void run_deadline(std::uint64_t id, Entry& e, bool running);
  // Ends the pre-login state of `e` (shutting its socket down when `close`), under mu_.
  void leave_pre_login(Entry& e, bool close);
  void deadline_loop();

  Options options_;
  MonotonicClock clock_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::list<std::uint64_t> pre_login_;  // in accept order, oldest first
  std::list<std::uint64_t> due_;        // listed entries whose deadline runs, soonest first
  std::map<PeerKey, std::uint64_t> per_address_;
  std::thread deadline_thread_;
};

}  // namespace kvoril_server::admission
