/*
 * Runs the pool and its breaker against loopback peers and socket pairs. Tests that need the
 * breaker's ten seconds give the pool a clock moved by hand and never sleep for it, while tests of
 * connect and receive limits measure real time. Breaker state is seen through breaker_open and
 * pooled connections through idle_count. Several tests add record_err calls after a call and watch
 * when the breaker opens, which tells how many failures the call itself recorded. Where a peer
 * restarts, the fake one is destroyed and another takes its port, so the pool is left holding
 * stale idle connections.
 */
#include "kvoril_cluster/internode/pool.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "base/thread.h"
#include "cluster/fake_peer.h"
#include "kvoril_cluster/transport/message_frame.h"
#include "kvoril_cluster/transport/testing.h"

namespace kvoril_cluster::internode {
namespace {

using testing::FakePeer;
using transport::Authenticator;

// A clock the test moves by hand.
struct ManualClock {
  // One hour past the epoch keeps test times away from the zero time_point that a new BreakerEntry
  // starts with.
  Pool::Clock::time_point now = Pool::Clock::time_point{} + std::chrono::hours(1);
  // The returned function points back at this object, so a later change to `now` is seen by the
  // pool at once. The clock must outlive the pool, which is why the tests declare it first.
  Pool::Now fn() {
    return [this] { return now; };
  }
};

std::shared_ptr<const Authenticator> plain() {
  return std::make_shared<const Authenticator>(Authenticator::none());
}

// The tests rely on nothing listening here: a connect then fails quickly, as a real network error
// and not as a breaker refusal.
constexpr const char* kDeadPeer = "127.0.0.1:9";

// Drives the breaker through its record functions alone, without any connection. All cases share
// one pool, one peer and one clock, which is never set back; only the time since the last failure
// matters.
TEST(BreakerTest, StateMachine) {
  ManualClock clock;
  Pool pool(plain(), clock.fn());
  const std::string peer = "p:1";
  struct Step {
    char op;  // 'e' error, 'k' ok, 't' advance the clock by `secs`
    int secs;
    bool open_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the second case the last failure is 9 s old after the first advance, so the breaker is
  // still open; one more second makes it 10 s, which already counts as over. In the third, the
  // trial's failure is the fourth in a row, so that one alone opens the breaker again. In the
  // fourth, the success drops the count to 0 and two more failures reach only 2, below the
  // threshold of 3.
  const std::vector<Case> cases = {
      {"third failure opens", {{'e', 0, false}, {'e', 0, false}, {'e', 0, true}}},
      {"open until 10 s after the last failure",
       {{'e', 0, false}, {'e', 0, false}, {'e', 0, true}, {'t', 9, true}, {'t', 1, false}}},
      {"a failed trial opens for another 10 s",
       {{'e', 0, false},
        {'e', 0, false},
        {'e', 0, true},
        {'t', 10, false},
        {'e', 0, true},
        {'t', 9, true},
        {'t', 1, false}}},
      {"a success removes the entry",
       {{'e', 0, false},
        {'e', 0, false},
        {'e', 0, true},
        {'t', 10, false},
        {'k', 0, false},
        {'e', 0, false},
        {'e', 0, false}}},
      {"two, a success, two stay closed",
       {{'e', 0, false}, {'e', 0, false}, {'k', 0, false}, {'e', 0, false}, {'e', 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever entry the previous case left, so that each case starts from zero failures.
    pool.record_ok(peer);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.op == 'e') pool.record_err(peer);
      if (s.op == 'k') pool.record_ok(peer);
      if (s.op == 't') clock.now += std::chrono::seconds(s.secs);
      EXPECT_EQ(pool.breaker_open(peer), s.open_after) << "after step " << i;
    }
  }
}

TEST(BreakerTest, RepeatedConnectFailuresSuspendThePeer) {
  ManualClock clock;
  Pool pool(plain(), clock.fn());
  // All three calls must reach the network: the breaker opens only after the third failure is
  // recorded, so none of them may carry the refusal text.
  for (int i = 0; i < 3; ++i) {
    auto r = pool.call(kDeadPeer, Request::Ping{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.find("circuit open"), std::string::npos) << r.error().message;
  }
  const std::string open_text = "peer 127.0.0.1:9 suspended after repeated failures (circuit open)";
  auto refused = pool.call(kDeadPeer, Request::Ping{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, open_text);
  EXPECT_EQ(refused.error().kind, IoError::Kind::ConnectionRefused);
  auto refused_begin = pool.call_begin(kDeadPeer, Request::Ping{});
  ASSERT_FALSE(refused_begin.has_value());
  EXPECT_EQ(refused_begin.error().message, open_text);
  // Exactly the open time is enough, since the breaker refuses only while the last failure is less
  // than 10 s old.
  clock.now += kBreakerOpenFor;
  auto trial = pool.call(kDeadPeer, Request::Ping{});
  ASSERT_FALSE(trial.has_value());
  EXPECT_EQ(trial.error().message.find("circuit open"), std::string::npos)
      << "the trial call must reach the network: " << trial.error().message;
  // The clock has not moved since the trial, so its failure is 0 s old and a single one has opened
  // the breaker again.
  EXPECT_TRUE(pool.breaker_open(kDeadPeer));
}

// These calls succeed as far as the connection goes: the caller gets the Err response as a value.
// Only its text decides whether it counts as a failure. The disk message says "blocking writes",
// not "shedding writes", so it does not count although it also asks for a retry.
TEST(BreakerTest, BusyAnswersCountAgainstThePeerOtherErrorsDoNot) {
  struct Case {
    std::string answer;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"busy: engine write-locked, retry", true},
      {"memory pressure: node is shedding writes, retry", true},
      {"disk full: node is blocking writes, retry", false},
      {"table not found: t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakePeer peer;
    peer.on(Request::Ping::kOp, FakePeer::Action::busy(c.answer));
    ManualClock clock;
    Pool pool(plain(), clock.fn());
    for (int i = 0; i < 3; ++i) {
      auto r = pool.call(peer.address(), Request::Ping{});
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, Response(Response::Err{c.answer}));
    }
    EXPECT_EQ(pool.breaker_open(peer.address()), c.opens);
    // The calls run one after another and share a single connection, hence 1 and not 3. It stays
    // pooled even when the third answer has opened the breaker.
    EXPECT_EQ(pool.idle_count(peer.address()), 1u) << "an answered call keeps its connection";
  }
}

TEST(PoolTest, KeepsAtMost32IdleConnectionsPerPeer) {
  Pool pool(plain());
  std::vector<Conn> far_ends;
  // The bound is inclusive, so 33 connections are put, one more than the pool keeps.
  for (std::size_t i = 0; i <= kMaxIdlePerPeer; ++i) {
    auto [near, far] = transport::testing::conn_pair();
    pool.put("p:1", std::move(near));
    far_ends.push_back(std::move(far));
  }
  EXPECT_EQ(pool.idle_count("p:1"), kMaxIdlePerPeer);
  std::uint8_t byte;
  // A recv of 0 means the other end was closed. The -1 expected below means an open connection
  // with nothing to read, because MSG_DONTWAIT returns instead of waiting.
  EXPECT_EQ(::recv(far_ends.back().fd(), &byte, 1, MSG_DONTWAIT), 0) << "the 33rd is closed";
  EXPECT_EQ(::recv(far_ends.front().fd(), &byte, 1, MSG_DONTWAIT), -1) << "the first is kept";
  // Last in, first out.
  auto taken = pool.take_idle("p:1");
  ASSERT_TRUE(taken.has_value());
  // Destroying the taken connection closes it, and the far end that then reads 0 shows which one
  // it was: index 31, the last that was kept.
  taken.reset();
  EXPECT_EQ(::recv(far_ends[kMaxIdlePerPeer - 1].fd(), &byte, 1, MSG_DONTWAIT), 0);
}

TEST(PoolTest, ARestartedPeerIsReachedOnAFreshConnection) {
  ManualClock clock;
  Pool pool(plain(), clock.fn());
  auto peer = std::make_unique<FakePeer>();
  peer->on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
  const std::string address = peer->address();
  const std::uint16_t port = peer->port();
  // Three connections at once, all returned to the idle list.
  std::vector<Pending> pending;
  // The calls are all begun before any is finished, so each needs a connection of its own. Three
  // complete calls in a row would reuse one and leave a single idle connection.
  for (int i = 0; i < 3; ++i) {
    auto p = pool.call_begin(address, Request::Ping{});
    ASSERT_TRUE(p.has_value()) << p.error().message;
    pending.push_back(std::move(*p));
  }
  for (auto& p : pending) ASSERT_TRUE(p.finish().has_value());
  EXPECT_EQ(pool.idle_count(address), 3u);

  peer.reset();
  FakePeer restarted("127.0.0.1", port);
  restarted.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
  // Two failures leave the peer one short of opening, so a failure recorded for the stale
  // connection would be the third.
  pool.record_err(address);
  pool.record_err(address);
  auto r = pool.call(address, Request::Ping{});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, Response(Response::Pong{}));
  // The one left is the fresh connection. All three old ones are gone although the call tried only
  // one of them, so later calls do not fail on the others in turn.
  EXPECT_EQ(pool.idle_count(address), 1u) << "stale connections are purged";
  EXPECT_EQ(restarted.connections(), 1u);
  // Two recorded failures and a stale one would have opened the breaker; the success closed it.
  pool.record_err(address);
  pool.record_err(address);
  // Had the two earlier failures survived the successful call, the count would now be 4 and the
  // breaker open.
  EXPECT_FALSE(pool.breaker_open(address));
}

// A request the peer may already have run is not sent again on a fresh connection.
TEST(PoolTest, NoResendCallsFailOnAStaleConnectionInsteadOfRetrying) {
  ManualClock clock;
  Pool pool(plain(), clock.fn());
  auto peer = std::make_unique<FakePeer>();
  peer->on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
  const std::string address = peer->address();
  const std::uint16_t port = peer->port();
  // Leaves one idle connection behind, which the restart below turns stale.
  ASSERT_TRUE(pool.call(address, Request::Ping{}).has_value());
  ASSERT_EQ(pool.idle_count(address), 1u);
  peer.reset();
  FakePeer restarted("127.0.0.1", port);
  restarted.on(Request::Repair::kOp, FakePeer::Action::reply(Response::Ack{}));
  // The first write to a connection its peer closed is taken; the answer never comes.
  EXPECT_FALSE(pool.call(address, Request::Repair{}, /*resend=*/false).has_value());
  // No connection reached the new peer, so the request was not sent a second time. The idle list
  // is emptied all the same, which lets the next call start fresh.
  EXPECT_EQ(restarted.connections(), 0u);
  EXPECT_EQ(pool.idle_count(address), 0u);
  // The next call opens a fresh connection, and is served.
  auto r = pool.call(address, Request::Repair{}, false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, Response(Response::Ack{}));
}

// A loopback listener that never accepts, with its accept queue full: the kernel drops every
// further SYN, as a partition that silently loses packets does.
class BlackHole {
 public:
  // Any failure during setup leaves full_ false, and the test checks full() before relying on the
  // listener. The port is left at 0 for the system to choose, and getsockname then reads it back.
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(fd_, 0) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    // Fill until a connect is left waiting: from then on the queue is full.
    for (int i = 0; i < 16 && !full_; ++i) {
      // Non-blocking, so a connect that gets no answer returns EINPROGRESS here instead of holding
      // up the constructor.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) continue;
      pollfd p{c, POLLOUT, 0};
      // A loopback handshake normally ends far sooner than 300 ms, so a poll that returns 0 after
      // that time means the SYN was dropped.
      if (errno == EINPROGRESS && ::poll(&p, 1, 300) == 0) full_ = true;
    }
  }
  ~BlackHole() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool full() const { return full_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(PoolTest, AConnectToASilentPeerGivesUpWithinTheConnectLimit) {
  BlackHole hole;
  ASSERT_TRUE(hole.full()) << "could not fill the listener's accept queue";
  Pool pool(plain());
  using std::chrono::steady_clock;
  const auto limit = transport::kDefaultConnectLimit;
  struct Case {
    const char* name;
    std::function<std::optional<IoError>()> run;
  };
  // Both cases dial the same peer through one pool. The first leaves one recorded failure, below
  // the threshold of 3, so the second still reaches the network instead of being refused at once.
  const std::vector<Case> cases = {
      {"call",
       [&]() -> std::optional<IoError> {
         auto r = pool.call(hole.address(), Request::Ping{});
         if (r) return std::nullopt;
         return r.error();
       }},
      {"call_begin",
       [&]() -> std::optional<IoError> {
         auto r = pool.call_begin(hole.address(), Request::Ping{});
         if (r) return std::nullopt;
         return r.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = steady_clock::now();
    const auto err = c.run();
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(err.has_value()) << "connected to a peer that never answers";
    EXPECT_NE(err->message.find("timed out"), std::string::npos) << err->message;
    // With the 2 s limit the call must take between 1.95 s and 4 s. The lower bound shows that it
    // really waited, the upper one that the system's much longer SYN retries did not decide.
    EXPECT_GE(took, limit - std::chrono::milliseconds(50));
    EXPECT_LT(took, limit + std::chrono::seconds(2));
  }
}

TEST(PoolTest, PendingCalls) {
  ManualClock clock;
  Pool pool(plain(), clock.fn());
  FakePeer peer;
  peer.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
  {
    auto dropped = pool.call_begin(peer.address(), Request::Ping{});
    ASSERT_TRUE(dropped.has_value());
  }
  EXPECT_EQ(pool.idle_count(peer.address()), 0u) << "a dropped Pending closes its connection";

  auto once = pool.call_begin(peer.address(), Request::Ping{});
  ASSERT_TRUE(once.has_value());
  ASSERT_TRUE(once->finish().has_value());
  // The first finish used up the connection, so the second finds none and stops the thread, which
  // shows here as a ThreadStop exception.
  EXPECT_THROW((void)once->finish(), base::ThreadStop);
}

// A dead idle connection usually takes the write; the failure shows and counts in finish.
TEST(PoolTest, DeadIdleConnectionFailsInFinish) {
  ManualClock clock;
  Pool pool(plain(), clock.fn());
  auto peer = std::make_unique<FakePeer>();
  peer->on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
  const std::string address = peer->address();
  ASSERT_TRUE(pool.call(address, Request::Ping{}).has_value());
  ASSERT_EQ(pool.idle_count(address), 1u);
  peer.reset();
  for (int i = 0; i < 3; ++i) pool.record_ok(address);
  auto pending = pool.call_begin(address, Request::Ping{});
  // The write may already fail in call_begin, depending on when the close is noticed. Either path
  // must record exactly one failure, so the test accepts both.
  if (pending) {
    auto r = pending->finish();
    ASSERT_FALSE(r.has_value());
  }
  pool.record_err(address);
  pool.record_err(address);
  // One failure from the call and two recorded by hand make 3. Without the call's own failure the
  // count would be 2 and the breaker closed.
  EXPECT_TRUE(pool.breaker_open(address)) << "the failed call was counted";
}

TEST(PoolTest, TimedCallsIgnoreTheBreakerAndCloseIt) {
  ManualClock clock;
  Pool pool(plain(), clock.fn());
  FakePeer peer;
  peer.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
  for (int i = 0; i < 3; ++i) pool.record_err(peer.address());
  ASSERT_TRUE(pool.breaker_open(peer.address()));
  // Goes through although the breaker is open, and its success removes the peer's failures.
  auto r = pool.call_timeout(peer.address(), Request::Ping{}, std::chrono::seconds(2));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(pool.breaker_open(peer.address()));
  EXPECT_EQ(pool.idle_count(peer.address()), 0u) << "a timed call never pools its connection";

  // The answer now comes after 1 s while the call allows 200 ms; returning in under 900 ms proves
  // that it did not wait for the answer.
  peer.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}, std::chrono::seconds(1)));
  const auto start = std::chrono::steady_clock::now();
  auto slow = pool.call_timeout(peer.address(), Request::Ping{}, std::chrono::milliseconds(200));
  EXPECT_FALSE(slow.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(PoolTest, AnOversizedRequestClosesIdleConnectionsAndCountsOnce) {
  ManualClock clock;
  Pool pool(plain(), clock.fn());
  FakePeer peer;
  peer.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
  ASSERT_TRUE(pool.call(peer.address(), Request::Ping{}).has_value());
  ASSERT_EQ(pool.idle_count(peer.address()), 1u);
  // Incompressible bytes: the frame stays over the limit.
  Bytes document(transport::kMaxMessageFrame);
  std::uint32_t x = 1;
  for (auto& b : document) {
    // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on every run. The top byte
    // is used because the low bits of such a generator repeat in short cycles.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  // The document alone is as long as the largest frame, so the other fields push the request over.
  // The send fails first on the idle connection, unrecorded, then on the fresh one, which records
  // the single failure checked below.
  auto r = pool.call(peer.address(), Request::Put{"t", {}, std::move(document), {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "frame too large");
  EXPECT_EQ(pool.idle_count(peer.address()), 0u);
  pool.record_err(peer.address());
  EXPECT_FALSE(pool.breaker_open(peer.address())) << "counted once, not twice";
  pool.record_err(peer.address());
  EXPECT_TRUE(pool.breaker_open(peer.address()));
}

}  // namespace
}  // namespace kvoril_cluster::internode
