#include "kvoril_server/auth/admission.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <vector>

namespace kvoril_server::admission {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + 1000s);
  MonotonicClock fn() const {
    return [t = now] { return *t; };
  }
  void advance(std::chrono::nanoseconds d) { *now += d; }
  void rewind(std::chrono::nanoseconds d) { *now -= d; }
};

int admitted(RateGate& gate, int calls, std::uint64_t rate, std::uint64_t burst) {
  int n = 0;
  for (int i = 0; i < calls; ++i) n += gate.allow(rate, burst);
  return n;
}

TEST(RateGate, BucketStartsFullAndRefillsWithTime) {
  FakeClock clock;
  RateGate gate(clock.fn());
  EXPECT_EQ(admitted(gate, 20, 10, 0), 20);  // burst 0: twice the rate
  EXPECT_FALSE(gate.allow(10, 0));
  EXPECT_EQ(gate.refusals(), 1u);

  RateGate burst(clock.fn());
  EXPECT_EQ(admitted(burst, 5, 10, 5), 5);
  EXPECT_FALSE(burst.allow(10, 5));
  clock.advance(100ms);
  EXPECT_TRUE(burst.allow(10, 5));
  EXPECT_FALSE(burst.allow(10, 5));
  clock.advance(10s);  // refill stops at the burst
  EXPECT_EQ(admitted(burst, 10, 10, 5), 5);
  EXPECT_EQ(burst.refusals(), 7u);
}

TEST(RateGate, ZeroRateIsOffAndBackwardClockAddsNothing) {
  FakeClock clock;
  RateGate gate(clock.fn());
  EXPECT_EQ(admitted(gate, 1000, 0, 3), 1000);
  EXPECT_EQ(gate.refusals(), 0u);
  EXPECT_EQ(admitted(gate, 2, 1, 0), 2);
  clock.rewind(500s);
  EXPECT_FALSE(gate.allow(1, 0));
  clock.advance(1s);  // one second after the backward reading
  EXPECT_TRUE(gate.allow(1, 0));
}

TEST(LoginGate, FailuresDrainThePeerBucketAndTimeRefillsIt) {
  FakeClock clock;
  LoginGate gate(clock.fn());
  IpAddr peer = IpAddr::v4(10, 0, 0, 1);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(gate.allow(peer, 2)) << i;
    gate.record_failure(peer, 2);
  }
  EXPECT_FALSE(gate.allow(peer, 2));
  EXPECT_TRUE(gate.allow(IpAddr::v4(10, 0, 0, 2), 2));  // other peers are not affected
  clock.advance(490ms);
  EXPECT_FALSE(gate.allow(peer, 2));
  clock.advance(10ms);
  EXPECT_TRUE(gate.allow(peer, 2));
  // An empty bucket stays at 0: the next token still needs half a second.
  gate.record_failure(peer, 2);
  gate.record_failure(peer, 2);
  clock.advance(500ms);
  EXPECT_TRUE(gate.allow(peer, 2));
}

TEST(LoginGate, LimitZeroIsOff) {
  FakeClock clock;
  LoginGate gate(clock.fn());
  IpAddr peer = IpAddr::v4(1, 2, 3, 4);
  for (int i = 0; i < 100; ++i) gate.record_failure(peer, 0);
  EXPECT_TRUE(gate.allow(peer, 0));
  EXPECT_EQ(gate.tracked_peers(), 0u);
  EXPECT_TRUE(gate.allow(peer, 1));  // nothing was recorded while off
}

TEST(LoginGate, PeersAreKeyedByIpv4AddressOrIpv6Slash64) {
  FakeClock clock;
  LoginGate gate(clock.fn());
  struct Case {
    const char* failing;
    const char* other;
    bool shares_bucket;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
      {"198.51.100.1", "198.51.100.2", false},
  };
  for (const Case& c : cases) {
    auto failing = IpAddr::parse(c.failing);
    auto other = IpAddr::parse(c.other);
    ASSERT_TRUE(failing && other) << c.failing;
    for (int i = 0; i < 2; ++i) gate.record_failure(*failing, 1);
    EXPECT_FALSE(gate.allow(*failing, 1)) << c.failing;
    EXPECT_EQ(gate.allow(*other, 1), !c.shares_bucket) << c.failing << " vs " << c.other;
    clock.advance(1h);
  }
  EXPECT_FALSE(IpAddr::parse("not an address"));
}

TEST(LoginGate, SweepsIdlePeersOnceTheMapIsLarge) {
  FakeClock clock;
  LoginGate gate(clock.fn());
  for (std::uint32_t i = 0; i < 4097; ++i) {
    gate.record_failure(
        IpAddr::v4(10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)), 1);
  }
  EXPECT_EQ(gate.tracked_peers(), 4097u);
  clock.advance(59s);
  gate.record_failure(IpAddr::v4(10, 0, 0, 0), 1);  // keeps one peer fresh
  clock.advance(1s);
  gate.record_failure(IpAddr::v4(172, 16, 0, 1), 1);
  EXPECT_EQ(gate.tracked_peers(), 2u);
}

// An attempt takes its token when it starts, so attempts in flight are counted; a success gives
// it back and leaves nothing tracked.
TEST(LoginGate, AttemptsTakeTheirTokenWhenTheyStart) {
  FakeClock clock;
  LoginGate gate(clock.fn());
  IpAddr peer = IpAddr::v4(10, 0, 0, 1);
  int started = 0;
  for (int i = 0; i < 200; ++i) started += gate.begin(peer, 10);  // none has ended yet
  EXPECT_EQ(started, 20);
  EXPECT_FALSE(gate.allow(peer, 10));
  for (int i = 0; i < 20; ++i) gate.succeeded(peer, 10);
  EXPECT_EQ(gate.tracked_peers(), 0u);
  EXPECT_TRUE(gate.begin(peer, 10));
  gate.succeeded(peer, 10);
  // Probes and successes never fill the table.
  for (std::uint32_t i = 0; i < 1000; ++i) {
    IpAddr p = IpAddr::v4(10, 1, std::uint8_t(i >> 8), std::uint8_t(i));
    EXPECT_TRUE(gate.allow(p, 1));
    ASSERT_TRUE(gate.begin(p, 1));
    gate.succeeded(p, 1);
  }
  EXPECT_EQ(gate.tracked_peers(), 0u);
  EXPECT_TRUE(gate.begin(IpAddr::v4(1, 1, 1, 1), 0));  // limit 0 is off
  EXPECT_EQ(gate.tracked_peers(), 0u);
}

// A flood of failing addresses past the bound evicts the least recently seen, so a new client is
// never locked out by others' failures, and a peer still failing keeps its own count.
TEST(LoginGate, AddressFloodEvictsTheLeastRecentPeer) {
  FakeClock clock;
  LoginGate gate(clock.fn());
  IpAddr busy = IpAddr::v4(192, 168, 0, 9);
  for (int i = 0; i < 2; ++i) gate.record_failure(busy, 1);
  std::uint32_t n = 70000;
  for (std::uint32_t i = 0; i < n; ++i) {
    IpAddr p = IpAddr::v4(10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i));
    gate.record_failure(p, 1);
    gate.record_failure(p, 1);
    if (i % 1000 == 0) EXPECT_FALSE(gate.begin(busy, 1));  // seen again: stays recent
  }
  EXPECT_EQ(gate.tracked_peers(), LoginGate::kMaxPeers);
  IpAddr fresh = IpAddr::v4(192, 168, 0, 1);
  EXPECT_TRUE(gate.allow(fresh, 1));
  EXPECT_TRUE(gate.begin(fresh, 1));
  gate.succeeded(fresh, 1);
  EXPECT_FALSE(gate.begin(busy, 1));
  // The oldest flood addresses were evicted; the newest are still counted.
  EXPECT_TRUE(gate.allow(IpAddr::v4(10, 0, 0, 0), 1));
  EXPECT_FALSE(gate.allow(IpAddr::v4(10, std::uint8_t((n - 1) >> 16),
                                     std::uint8_t((n - 1) >> 8), std::uint8_t(n - 1)),
                          1));
}

// One accepted connection as the slots see it: the server's end of a socket pair, and the
// client's end, which reads end of stream once the slots shut the server's end down.
struct Conn {
  int server = -1, client = -1;
  Conn() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  Conn(Conn&& o) noexcept
      : server(std::exchange(o.server, -1)), client(std::exchange(o.client, -1)) {}
  ~Conn() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
  // Whether the server's end was shut down: the client reads end of stream, not "would block".
  bool closed_by_server() const {
    char byte;
    return ::recv(client, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

using Outcome = ConnectionSlots::Outcome;

// Pre-login connections are capped per address (an IPv6 /64 as one); a full listener makes
// room by closing its oldest pre-login connection, never a logged-in one, and refuses once
// every connection is logged in; a slot given back is room again.
TEST(ConnectionSlots, FullListenerDisplacesTheOldestPreLoginConnection) {
  std::vector<Outcome> closed;
  auto slots = ConnectionSlots::create(
      {.name = {}, .pre_login_deadline = {}, .clock = {}, .on_closed = [&](Outcome o) {
         closed.push_back(o);
       }});
  const ConnectionSlots::Limits limits{.max_connections = 4, .pre_login_per_address = 2};
  std::vector<Conn> conns(8);
  std::vector<ConnectionSlots::Slot> held;
  auto admit = [&](std::size_t i, const IpAddr& peer) {
    auto slot = slots->admit(conns[i].server, peer, limits);
    if (slot) held.push_back(std::move(*slot));
    return slot.has_value() ? std::optional<Outcome>() : slot.error();
  };
  IpAddr a = IpAddr::v4(10, 0, 0, 1);
  IpAddr v6a = *IpAddr::parse("2001:db8::1");
  IpAddr v6b = *IpAddr::parse("2001:db8::2:0:0:2");  // same /64
  EXPECT_EQ(admit(0, a), std::nullopt);
  EXPECT_EQ(admit(1, a), std::nullopt);
  EXPECT_EQ(admit(2, a), Outcome::PerAddress);
  EXPECT_EQ(admit(2, v6a), std::nullopt);
  EXPECT_EQ(admit(3, v6b), std::nullopt);
  EXPECT_EQ(admit(4, *IpAddr::parse("2001:db8::3")), Outcome::PerAddress);
  EXPECT_EQ(slots->open(), 4u);
  // The first connection logs in; the next newcomer displaces the oldest pre-login one, the
  // second, and its address has room again.
  held[0].logged_in();
  EXPECT_EQ(admit(4, IpAddr::v4(10, 0, 0, 9)), std::nullopt);
  EXPECT_FALSE(conns[0].closed_by_server());
  EXPECT_TRUE(conns[1].closed_by_server());
  EXPECT_EQ(closed, std::vector<Outcome>{Outcome::Displaced});
  EXPECT_EQ(slots->open(), 4u);
  EXPECT_EQ(admit(5, a), std::nullopt);  // displaces the first IPv6 one
  EXPECT_TRUE(conns[2].closed_by_server());
  // Every connection logged in: a newcomer is refused and nobody is closed.
  for (auto& s : held) s.logged_in();
  EXPECT_EQ(admit(6, IpAddr::v4(10, 0, 0, 7)), Outcome::OverCapacity);
  for (int i : {0, 3, 4, 5}) {
    EXPECT_FALSE(conns[i].closed_by_server()) << i;
  }
  EXPECT_EQ(slots->pre_login(), 0u);
  // The displaced slots' own release changes nothing; a live one given back is room again.
  held.erase(held.begin() + 1, held.begin() + 3);  // the displaced second and third
  EXPECT_EQ(slots->open(), 4u);
  held.erase(held.begin());
  EXPECT_EQ(slots->open(), 3u);
  EXPECT_EQ(admit(6, IpAddr::v4(10, 0, 0, 7)), std::nullopt);
}

// Pre-login connections past the deadline are shut down, oldest first and only those; one that
// logged in in time stays.
TEST(ConnectionSlots, PreLoginDeadlineClosesOnlyLateConnections) {
  FakeClock clock;
  int expired = 0;
  auto slots =
      ConnectionSlots::create({.name = "test slots deadline",
                               .pre_login_deadline = 10s,
                               .clock = clock.fn(),
                               .on_closed = [&](Outcome o) { expired += o == Outcome::Expired; }});
  std::vector<Conn> conns(3);
  std::vector<ConnectionSlots::Slot> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(*slots->admit(conns[i].server, std::nullopt, {}));
    clock.advance(3s);
  }
  held[0].logged_in();
  // Accepted at 0, 3 and 6 s; at 14 s the first (logged in) and the second are past it.
  slots->expire(slots->now() + 5s);
  EXPECT_FALSE(conns[0].closed_by_server());
  EXPECT_TRUE(conns[1].closed_by_server());
  EXPECT_FALSE(conns[2].closed_by_server());
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(slots->open(), 2u);
  EXPECT_EQ(slots->pre_login(), 1u);
}

IpAddr peer_no(int i) {
  return IpAddr::v4(10, 20, static_cast<std::uint8_t>(i / 250),
                    static_cast<std::uint8_t>(1 + i % 250));
}

// Wrong passwords for `account`, from `peers` addresses in turn, every address once per 10 ms
// step for `steps` steps; the checks the gate let run.
int guess(AccountGate& gate, FakeClock& clock, std::string_view account, int peers, int steps) {
  int checks = 0;
  for (int step = 0; step < steps; ++step) {
    for (int p = 0; p < peers; ++p)
      if (auto check = gate.begin(account, peer_no(p), 5)) ++checks;  // ends as a failure
    clock.advance(10ms);
  }
  return checks;
}

// After ten failures in a row an account gets ten checks at once and then ten a second, however
// many addresses guess; checks still running count as failing; other accounts are not held back,
// and limit 0 switches the gate off.
TEST(AccountGate, GuessesFromOneOrManyAddressesShareOneBudget) {
  for (int peers : {1, 200}) {
    FakeClock clock;
    AccountGate gate(clock.fn());
    // Over 10 s: 10 free failures, a burst of 10, then 10 a second.
    int checks = guess(gate, clock, "admin", peers, 1000);
    EXPECT_GE(checks, 118) << peers;
    EXPECT_LE(checks, 120) << peers;
    EXPECT_FALSE(gate.begin("admin", peer_no(0), 5)) << peers;
    EXPECT_TRUE(gate.begin("bob", peer_no(0), 5)) << peers;
  }
  FakeClock clock;
  AccountGate gate(clock.fn());
  std::vector<AccountGate::Check> running;
  for (int i = 0; i < 200; ++i)
    if (auto check = gate.begin("admin", peer_no(i), 5)) running.push_back(std::move(*check));
  EXPECT_EQ(running.size(), 20u);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(gate.begin("admin", peer_no(i), 0));
}

// An address that logged in as the account within a day keeps its checks while the account is
// held back (the 64 most recent such addresses); a success resets the account, so the owner gets
// in from a fresh address a second after the guessing stops.
TEST(AccountGate, OwnersAddressesAreExemptAndASuccessResets) {
  FakeClock clock;
  AccountGate gate(clock.fn());
  auto log_in = [&](const IpAddr& from) {
    auto check = gate.begin("admin", from, 5);
    if (check) check->passed();
    return check.has_value();
  };
  const IpAddr home = IpAddr::v4(10, 9, 9, 9);
  ASSERT_TRUE(log_in(home));
  guess(gate, clock, "admin", 200, 200);
  EXPECT_FALSE(gate.begin("admin", peer_no(0), 5));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(gate.begin("admin", home, 5)) << i;  // failing too
  // The owner's exemption lapses a day after the login.
  clock.advance(24h);
  guess(gate, clock, "admin", 200, 1);
  EXPECT_FALSE(gate.begin("admin", home, 5));

  clock.advance(1s);
  EXPECT_TRUE(log_in(IpAddr::v4(10, 7, 7, 7)));
  // Reset: ten free failures and the full burst again.
  EXPECT_EQ(guess(gate, clock, "admin", 200, 1), 20);

  // Only the 64 addresses that logged in most recently are remembered.
  clock.advance(10s);
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(log_in(IpAddr::v4(10, 30, 0, static_cast<std::uint8_t>(i)))) << i;
    clock.advance(1ms);
  }
  guess(gate, clock, "admin", 200, 1);
  EXPECT_FALSE(gate.begin("admin", IpAddr::v4(10, 30, 0, 0), 5));
  for (int i = 1; i < 65; ++i)
    EXPECT_TRUE(gate.begin("admin", IpAddr::v4(10, 30, 0, static_cast<std::uint8_t>(i)), 5)) << i;
}

}  // namespace
}  // namespace kvoril_server::admission
