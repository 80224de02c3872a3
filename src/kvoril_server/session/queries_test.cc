/*
 * Drives the registry with a hand-moved clock and real sockets, so ages are exact while hangups
 * come from the kernel. Statements are registered on the test thread, which makes their cells that
 * thread's observer; rows are then added through the scan meter's tick or stored straight into the
 * progress cell of a listed copy. Probes get a duplicate of the server's end, leaving the original
 * for the test to read and close. Guards are kept in named variables, because dropping one ends
 * its statement.
 */
#include "kvoril_server/session/queries.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kvoril_server::queries {
namespace {

namespace scan_meter = kvoril_engine::scan_meter;
using std::chrono::milliseconds;

// A clock the test moves by hand.
struct ManualClock {
  // Held by shared pointer so that advance() also moves the time seen by the function already
  // handed to a registry.
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + std::chrono::hours(1));
  MonotonicClock fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void advance(milliseconds d) const { *now += d; }
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(QueryRegistryTest, StatementTextIsCutAtFiveHundredTwelveCharacters) {
  struct Case {
    std::string sql;
    std::string stored;
  };
  const std::string e_acute = "\u00e9";
  // 512 characters pass whole and the 513th brings the ellipsis. The accented case is 1026 bytes
  // long and is cut at byte 1024, which shows that characters are counted, not bytes.
  const std::vector<Case> cases = {
      {repeat("a", 512), repeat("a", 512)},
      {repeat("a", 513), repeat("a", 512) + "\u2026"},
      {repeat(e_acute, 513), repeat(e_acute, 512) + "\u2026"},  // two bytes, one character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_statement(c.sql), c.stored);
  // A truncated lead byte at the end never reads past the text.
  EXPECT_EQ(truncate_statement("ab\xe2"), "ab\xe2");
}

TEST(QueryRegistryTest, RegistersListsInIdOrderAndForgetsOnDrop) {
  QueryRegistry reg;
  {
    auto a = reg.register_with_probe("alice", "sales", "rest", "SELECT 1", nullptr);
    auto b = reg.register_with_probe("bob", "default", "driver", "SELECT 2", nullptr);
    EXPECT_EQ(a.id(), 1u);
    EXPECT_EQ(b.id(), 2u);
    const auto listed = reg.list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, 1u);
    EXPECT_EQ(listed[0].user, "alice");
    EXPECT_EQ(listed[0].database, "sales");
    EXPECT_EQ(listed[0].via, "rest");
    EXPECT_EQ(listed[1].sql, "SELECT 2");
  }
  // Both guards ended with the block, and each removed its own entry.
  EXPECT_TRUE(reg.list().empty());
  auto c = reg.register_with_probe("u", "default", "rest", "SELECT 3", nullptr);
  EXPECT_EQ(c.id(), 3u);  // ids are never reused
}

// A finished statement's entry is kept for the next one: nothing of the earlier statement (its
// texts, its kill, its rows) shows through the later one.
TEST(QueryRegistryTest, AReusedEntryShowsOnlyItsOwnStatement) {
  QueryRegistry reg;
  {
    auto first = reg.register_with_probe(repeat("user", 10), repeat("database", 10), "rest",
                                         repeat("SELECT ", 100), nullptr);
    // Charges rows to the first statement through the observer its registration installed; the
    // second must still start from 0.
    ASSERT_TRUE(scan_meter::tick(700));
    ASSERT_TRUE(reg.kill_with_reason(first.id(), "KILL QUERY"));
    // The text is 700 characters, so 512 are kept; size() counts bytes, hence the ellipsis is
    // added by its encoded length.
    EXPECT_EQ(reg.list().at(0).sql.size(), 512u + std::string("\u2026").size());
  }
  // The first guard left its map node in the spare list, so this registration takes the path that
  // refills a used node. The flag, reason and row count checked below start fresh because each
  // entry gets a new block of cells.
  auto second = reg.register_with_probe("u", "d", "ui", "SELECT 2", nullptr);
  const auto listed = reg.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, second.id());
  EXPECT_EQ(listed[0].user, "u");
  EXPECT_EQ(listed[0].database, "d");
  EXPECT_EQ(listed[0].via, "ui");
  EXPECT_EQ(listed[0].sql, "SELECT 2");
  EXPECT_FALSE(listed[0].is_killed());
  EXPECT_EQ(listed[0].kill_reason(), std::nullopt);
  EXPECT_EQ(listed[0].rows_examined(), 0u);
}

TEST(QueryRegistryTest, KillKeepsFirstReasonAndUnknownIdsGiveNothing) {
  QueryRegistry reg;
  auto r = reg.register_with_probe("u", "default", "rest", "SELECT 1", nullptr);
  auto first = reg.kill_with_reason(r.id(), "KILL QUERY");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_killed());
  // A second kill still finds the entry and returns it, but the reason cell is already filled and
  // keeps its text.
  auto second = reg.kill_with_reason(r.id(), "client disconnect");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kill_reason(), "KILL QUERY");
  EXPECT_EQ(reg.list().size(), 1u);  // stays listed until the statement ends
  EXPECT_FALSE(reg.kill_with_reason(999, "KILL QUERY"));
}

TEST(QueryRegistryTest, TheEngineSeesTheKillAndPublishesRowsThroughTheSharedCells) {
  QueryRegistry reg;
  auto r = reg.register_with_probe("u", "default", "rest", "SELECT * FROM t", nullptr);
  // No id is passed: the meter finds the statement through the observer set for this thread by the
  // guard `r`.
  ASSERT_TRUE(scan_meter::tick(1500));
  EXPECT_EQ(reg.list()[0].rows_examined(), 1500u);
  reg.kill_with_reason(r.id(), "KILL QUERY");
  // The kill only set a flag; the statement learns of it here, when its meter next checks.
  auto stopped = scan_meter::tick(1024);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().to_string().find("terminated by KILL QUERY"), std::string::npos);
}

TEST(QueryRegistryTest, SentinelChoosesTheHeaviestEligibleStatement) {
  struct Case {
    std::uint64_t rows;
    std::int64_t elapsed_ms;
    std::string via;
    bool eligible;
  };
  // Each ineligible row misses at least one condition: 1 ms short, 1 row short, no rows, or an
  // internal statement. The last row sits exactly on both minimums and must be chosen, since the
  // limits are inclusive.
  const std::vector<Case> cases = {
      {1024, 4999, "rest", false},         {1023, 6000, "rest", false},
      {0, 60000, "rest", false},  // nothing published yet
      {1 << 20, 60000, "internal", false}, {1024, 5000, "rest", true},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    QueryRegistry reg(clock.fn());
    auto r = reg.register_with_probe("u", "default", c.via, "SELECT", nullptr);
    // list() returns copies, but their cells are shared, so this store reaches the registry's own
    // entry.
    reg.list()[0].cells.progress->store(c.rows);
    clock.advance(milliseconds(c.elapsed_ms));
    auto step = reg.sentinel_step();
    EXPECT_EQ(step.has_value(), c.eligible) << c.rows << " rows, " << c.elapsed_ms << " ms";
    if (step) {
      // 1024 x (5000 + 1); the reason text below shows the elapsed time without the added 1.
      EXPECT_EQ(score_to_string(step->second), "5121024");
      EXPECT_EQ(step->first.kill_reason(),
                "IWM sentinel (node overloaded; score 5121024 = 1024 rows x 5000 ms)");
      EXPECT_EQ(reg.sentinel_kills(), 1u);
      EXPECT_FALSE(reg.sentinel_step());  // an already killed statement is skipped
    }
  }
}

TEST(QueryRegistryTest, SentinelPrefersTheHigherScoreOverMoreRows) {
  ManualClock clock;
  QueryRegistry reg(clock.fn());
  auto older = reg.register_with_probe("u", "default", "rest", "older", nullptr);
  clock.advance(milliseconds(20000));
  auto newer = reg.register_with_probe("u", "default", "rest", "newer", nullptr);
  clock.advance(milliseconds(10000));
  // Sorted by id, so index 0 is the older statement. It has half the rows but three times the age,
  // 20,000 + 10,000 ms against 10,000, and wins.
  auto listed = reg.list();
  listed[0].cells.progress->store(1024);  // 30,000 ms: 30,721,024
  listed[1].cells.progress->store(2048);  // 10,000 ms: 20,482,048
  auto step = reg.sentinel_step();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->first.id, older.id());
  EXPECT_EQ(score_to_string(step->second), "30721024");
}

TEST(QueryRegistryTest, ScoreFormatsBeyondSixtyFourBits) {
  // The cast comes before the multiplication; in 64 bits the product would wrap. The largest
  // 64-bit value, 18446744073709551615, gains one more digit.
  const Score big = static_cast<Score>(~std::uint64_t{0}) * 10;
  EXPECT_EQ(score_to_string(big), "184467440737095516150");
  EXPECT_EQ(score_to_string(0), "0");
}

struct SocketPair {
  int fds[2] = {-1, -1};
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
  // used in a constructor.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_client() {
    ::close(fds[1]);
    // Marks the end as closed, so the destructor does not close a descriptor number that may since
    // have been reused.
    fds[1] = -1;
  }
};

TEST(QueryRegistryTest, ReaperKillsOnlyStatementsWhoseClientLeft) {
  ManualClock clock;
  QueryRegistry reg(clock.fn());
  SocketPair gone, pipelined, quiet;
  // The probe closes the descriptor it is given, so it gets a duplicate; the pair still closes its
  // own.
  auto gone_probe = std::make_shared<ConnProbe>(::dup(gone.fds[0]));
  auto pipelined_probe = std::make_shared<ConnProbe>(::dup(pipelined.fds[0]));
  auto quiet_probe = std::make_shared<ConnProbe>(::dup(quiet.fds[0]));

  auto a = reg.register_with_probe("u", "default", "driver", "a", gone_probe);
  auto b = reg.register_with_probe("u", "default", "driver", "b", pipelined_probe);
  auto c = reg.register_with_probe("u", "default", "driver", "c", quiet_probe);
  // Shares the departed client's probe and counts as in flight, yet the reaper must pass it over
  // because it is internal.
  auto d = reg.register_with_probe("u", "default", "internal", "d", gone_probe);
  EXPECT_EQ(gone_probe->in_flight(), 2u);
  gone.close_client();
  // One unread byte from a client that is still connected: the peek finds data and reports the
  // peer as present.
  ASSERT_EQ(::write(pipelined.fds[1], "x", 1), 1);
  clock.advance(milliseconds(100));

  EXPECT_TRUE(reg.reap_disconnected(milliseconds(500)).empty());  // too young
  // At 100 ms old all four pass the age limit; only `a` is both a client statement and without its
  // peer.
  auto reaped = reg.reap_disconnected(milliseconds(50));
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].id, a.id());
  EXPECT_EQ(reaped[0].kill_reason(), "client disconnect");
  EXPECT_EQ(reg.disconnect_kills(), 1u);
  EXPECT_TRUE(reg.reap_disconnected(milliseconds(50)).empty());  // already killed
  // The peek consumed nothing.
  char byte = 0;
  EXPECT_EQ(::recv(pipelined.fds[0], &byte, 1, MSG_DONTWAIT), 1);
}

// A loopback TCP connection: fds[0] the server's end, fds[1] the client's.
struct TcpPair {
  int fds[2] = {-1, -1};
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one and getsockname writes it into `a` for the
    // connect below.
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    fds[1] = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept does not block: the kernel completes the handshake for the
    // listener's queue.
    EXPECT_EQ(::connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds[0] = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~TcpPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// The client of a long batch sends part of its next frame and leaves: those unread bytes are no
// sign of life once its side is shut.
TEST(QueryRegistryTest, ReaperSeesAClientThatLeftMidFrame) {
  enum class Client { Closes, ShutsWrite, StaysAfterPartOfAFrame, StaysQuiet };
  struct Case {
    const char* label;
    Client client;
    bool is_reaped;
  };
  // Both departures must be reaped although unread bytes are waiting; the third case sends the
  // same bytes but stays, so the bytes alone decide nothing.
  const Case cases[] = {
      {"closes mid-frame", Client::Closes, true},
      {"shuts its side mid-frame", Client::ShutsWrite, true},
      {"stays after part of a frame", Client::StaysAfterPartOfAFrame, false},
      {"stays quiet", Client::StaysQuiet, false},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    QueryRegistry reg(clock.fn());
    TcpPair tcp;
    auto probe = std::make_shared<ConnProbe>(::dup(tcp.fds[0]));
    auto batch = reg.register_with_probe("u", "default", "driver", "batch", probe);
    // A frame's length prefix and the first bytes of its body.
    const char part[] = {0, 0, 1, 0, 7, 'U', 'P'};
    if (c.client != Client::StaysQuiet) {
      ASSERT_EQ(::send(tcp.fds[1], part, sizeof part, 0), static_cast<ssize_t>(sizeof part));
    }
    if (c.client == Client::Closes) {
      ::close(tcp.fds[1]);
      tcp.fds[1] = -1;
    } else if (c.client == Client::ShutsWrite) {
      ::shutdown(tcp.fds[1], SHUT_WR);
    }
    // The FIN is on loopback by now when the send returned; wait for it boundedly anyway.
    for (int i = 0; i < 200 && c.is_reaped && !probe->peer_gone(); ++i) {
      // At most 200 waits of 5 ms, about a second; the loop is skipped for clients that stay,
      // where it could never end early.
      std::this_thread::sleep_for(milliseconds(5));
    }
    // The age equals the minimum passed below, and only younger statements are skipped, so 1000 ms
    // is enough.
    clock.advance(milliseconds(1000));
    const auto reaped = reg.reap_disconnected(milliseconds(1000));
    EXPECT_EQ(reaped.size(), c.is_reaped ? 1u : 0u) << c.label;
    if (c.client != Client::StaysQuiet) {
      // The probe consumed nothing of what the client sent.
      char got[sizeof part] = {};
      // All 7 bytes must still be queued; data received before the hangup stays readable after it.
      EXPECT_EQ(::recv(tcp.fds[0], got, sizeof got, MSG_DONTWAIT),
                static_cast<ssize_t>(sizeof part))
          << c.label;
    }
  }
}

TEST(QueryRegistryTest, ProbeCountsStatementsInFlightAndIsRestoredPerThread) {
  QueryRegistry reg;
  SocketPair pair;
  auto probe = std::make_shared<ConnProbe>(::dup(pair.fds[0]));
  EXPECT_EQ(current_conn_probe(), nullptr);
  {
    ProbeInstalled installed(probe);
    EXPECT_EQ(current_conn_probe(), probe);
    // The slot is per thread, so a new thread starts with none even while this one has a probe
    // installed.
    std::thread([] { EXPECT_EQ(current_conn_probe(), nullptr); }).join();
    {
      // The registry does not look in the slot by itself; the caller passes the probe, and
      // registering counts the statement on it.
      auto r = reg.register_with_probe("u", "default", "driver", "x", current_conn_probe());
      EXPECT_EQ(probe->in_flight(), 1u);
    }
    EXPECT_EQ(probe->in_flight(), 0u);
    probe->leave();  // never below zero
    EXPECT_EQ(probe->in_flight(), 0u);
  }
  // Leaving the block put back the empty slot found at the start.
  EXPECT_EQ(current_conn_probe(), nullptr);
}

}  // namespace
}  // namespace kvoril_server::queries
