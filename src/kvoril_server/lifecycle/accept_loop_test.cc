#include "kvoril_server/lifecycle/accept_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_net/testing.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"
#include "kvoril_server/mqtt/server_testing.h"
#include "kvoril_server/rest/server.h"

namespace kvoril_server::accept {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Log lines gathered from the acceptor's thread.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      all.push_back(line);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return all;
  }
};

// An accept seam that fails with `err` until it is told to succeed; then it hands over a
// descriptor of its own.
struct Seam {
  std::atomic<int> err{0};
  std::function<int(int)> fn() {
    return [this](int) {
      if (int e = err.load(); e != 0) {
        errno = e;
        return -1;
      }
      return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    };
  }
};

// Every shortage pauses: a quarter second of failures costs a handful of accepts, not a
// spinning core, gives one log line, and the first accept that works again ends the burst.
TEST(Acceptor, ShortagePausesLogsOnceAndAcceptsAgain) {
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EIO}) {
    SCOPED_TRACE(err);
    Seam seam;
    seam.err = err;
    Lines lines;
    Acceptor acceptor(-1, "test listener", {.accept_fd = seam.fn(), .log = lines.sink()});
    std::optional<kvoril_net::Socket> got;
    std::thread t([&] { got = acceptor.next(); });
    std::this_thread::sleep_for(250ms);
    const std::uint64_t during = acceptor.attempts();
    seam.err = 0;
    t.join();
    // Pauses of 10, 20, 40, 80 and then 100 ms: six accepts fit in 250 ms, a spin millions.
    EXPECT_GE(during, 2u);
    EXPECT_LE(during, 12u);
    ASSERT_TRUE(got && got->valid());
    const auto logged = lines.get();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "kvoril: test listener: accept failed: " + std::string(strerror(err)) +
                             "; pausing before the next accept");
    EXPECT_EQ(logged[1], "kvoril: test listener: accepting again after " +
                             std::to_string(acceptor.attempts() - 1) + " failed accepts");
  }
}

// A shortage that lasts is logged again at the interval, not on every failure.
TEST(Acceptor, LongShortageIsLoggedAtTheInterval) {
  Seam seam;
  seam.err = EMFILE;
  Lines lines;
  Acceptor acceptor(-1, "test listener",
                    {.first_pause = 5ms,
                     .longest_pause = 5ms,
                     .log_every = 100ms,
                     .accept_fd = seam.fn(),
                     .log = lines.sink()});
  std::thread t([&] { (void)acceptor.next(); });
  std::this_thread::sleep_for(450ms);
  seam.err = 0;
  t.join();
  const auto logged = lines.get();
  // The first line, about one per 100 ms after it, and the end of the burst.
  ASSERT_GE(logged.size(), 3u);
  EXPECT_LE(logged.size(), 7u);
  EXPECT_GT(acceptor.attempts(), logged.size() * 4);
  EXPECT_TRUE(logged[1].starts_with("kvoril: test listener: accept still failing: "));
  EXPECT_TRUE(logged[1].ends_with(" failures)"));
}

// Failures of one queued connection are retried at once and logged nowhere.
TEST(Acceptor, InterruptedOrAbortedAcceptsRetryAtOnce) {
  std::vector<int> errors = {EINTR, ECONNABORTED, EINTR, EPROTO, ENETUNREACH, EAGAIN};
  std::size_t calls = 0;
  Lines lines;
  Acceptor acceptor(-1, "test listener",
                    {.first_pause = 10s,
                     .longest_pause = 10s,
                     .accept_fd =
                         [&](int) {
                           if (calls < errors.size()) {
                             errno = errors[calls++];
                             return -1;
                           }
                           return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                         },
                     .log = lines.sink()});
  const auto started = Clock::now();
  auto got = acceptor.next();
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_TRUE(got && got->valid());
  EXPECT_EQ(acceptor.attempts(), errors.size() + 1);
  EXPECT_TRUE(lines.get().empty());
}

TEST(Acceptor, StopEndsAPauseAndEveryLaterAccept) {
  Seam seam;
  seam.err = EMFILE;
  Lines lines;
  Acceptor acceptor(-1, "test listener",
                    {.first_pause = 60s, .accept_fd = seam.fn(), .log = lines.sink()});
  std::optional<kvoril_net::Socket> got;
  const auto started = Clock::now();
  std::thread t([&] { got = acceptor.next(); });
  while (acceptor.attempts() == 0) std::this_thread::sleep_for(1ms);
  acceptor.stop();
  t.join();
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_FALSE(got);
  seam.err = 0;
  EXPECT_FALSE(acceptor.next());
  EXPECT_EQ(acceptor.attempts(), 1u);
}

// The accept hands over the peer's address with the connection, as getpeername would give it,
// from whichever loopback address the peer comes; the test seam gives none.
TEST(Acceptor, AcceptedConnectionsComeWithTheirPeer) {
  kvoril_net::testing::Listener listener;
  Acceptor acceptor(listener.socket.fd(), "test listener");
  for (std::uint32_t source :
       {kvoril_net::testing::flood_peer(0), kvoril_net::testing::flood_peer(7),
        std::uint32_t{INADDR_LOOPBACK}}) {
    auto client = kvoril_net::testing::connect_loopback_from(source, listener.port);
    ASSERT_TRUE(client.valid());
    sockaddr_storage mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
    auto want = kvoril_net::SocketAddr::from_sockaddr(mine);
    ASSERT_TRUE(want);
    auto got = acceptor.next_accepted();
    ASSERT_TRUE(got && got->socket.valid());
    ASSERT_TRUE(got->peer);
    EXPECT_EQ(got->peer->to_string(), want->to_string());
  }
  Seam seam;
  Acceptor seamed(-1, "test listener", {.accept_fd = seam.fn()});
  auto got = seamed.next_accepted();
  ASSERT_TRUE(got && got->socket.valid());
  EXPECT_FALSE(got->peer);
}

// A socket that cannot accept at all ends the loop with its error instead of pausing for ever.
TEST(Acceptor, UnusableListenerEndsTheLoop) {
  kvoril_net::Socket unbound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct Case {
    int fd;
    int want;
  } cases[] = {{-1, EBADF}, {unbound.fd(), EINVAL}, {null_fd, ENOTSOCK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Lines lines;
    Acceptor acceptor(c.fd, "test listener", {.first_pause = 60s, .log = lines.sink()});
    EXPECT_FALSE(acceptor.next());
    EXPECT_EQ(acceptor.end_error(), c.want);
    EXPECT_EQ(acceptor.attempts(), 1u);
  }
  ::close(null_fd);
}

// --- The listeners themselves, out of descriptors for real -----------------------------------

// A listener under test: started in the calling process, and a check that it serves a client.
struct Listener {
  std::uint16_t port = 0;
  std::function<bool()> serves;
  std::function<void()> clean_up;
};

Listener binary_listener() {
  const auto dir = binary::testing::temp_dir("accept_exhaustion");
  auto host = std::make_shared<binary::testing::EngineHost>(dir);
  Listener l;
  l.port = binary::testing::start_server(host);
  const std::string endpoint = "127.0.0.1:" + std::to_string(l.port);
  l.serves = [host, endpoint] {
    auto client =
        kvoril_driver::Client::connect_inner({endpoint}, "admin", "", std::nullopt, std::nullopt);
    if (!client) return false;
    auto rows = client->execute_with("SELECT 1", 1);
    return rows && std::holds_alternative<kvoril_proto::message::Rows>(rows->body);
  };
  l.clean_up = [dir] { std::filesystem::remove_all(dir); };
  return l;
}

// An HTTP and an MQTT listener share one broker context.
std::shared_ptr<mqtt::testing::BrokerServer> broker_server() {
  auto server = std::make_shared<mqtt::testing::BrokerServer>();
  server->start();
  return server;
}

Listener mqtt_listener() {
  auto server = broker_server();
  Listener l;
  l.port = server->port;
  l.serves = [server] {
    mqtt::testing::RawClient client(server->port);
    if (!client.connected()) return false;
    auto ack = client.connect(mqtt::testing::connect_of("after-exhaustion"));
    return ack && ack->code == 0;
  };
  l.clean_up = [server] { std::filesystem::remove_all(server->dir.path); };
  return l;
}

bool http_healthz(std::uint16_t port) {
  kvoril_net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(0x7f000001)}};
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request =
      "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(s.fd(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return false;
  char buf[64];
  const ssize_t n = ::read(s.fd(), buf, sizeof buf);
  return n > 0 && std::string(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
}

Listener http_listener() {
  auto server = broker_server();
  auto listening = rest::spawn("127.0.0.1:0", server->ctx, false, 0);
  if (!listening) return {};
  listening->thread.detach();
  Listener l;
  l.port = listening->local.port;
  l.serves = [server, port = l.port] { return http_healthz(port); };
  l.clean_up = [server] { std::filesystem::remove_all(server->dir.path); };
  return l;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits (at most 3 s) until the process's open descriptors stop changing for 200 ms.
void settle_descriptors() {
  const auto count = [] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  };
  std::size_t last = count();
  auto stable_since = Clock::now();
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = count();
    if (now != last) {
      last = now;
      stable_since = Clock::now();
    } else if (Clock::now() - stable_since >= 200ms) {
      return;
    }
  }
}

// The socket listening on `port` among this process's descriptors, or -1.
int listening_fd(std::uint16_t port) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// Connections waiting in a listening socket's queue, not yet accepted.
std::uint32_t waiting_connections(int listen_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;  // the accept queue's length, for a listener
}

// Runs in a child process: exhausts the descriptor limit with a connection queued on the
// listener, measures what the process burns meanwhile, frees the descriptors and checks that
// the listener serves again. Ends the process: 0 and "served again" when all held.
[[noreturn]] void exhaust_and_recover(const std::function<Listener()>& start) {
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "exhaustion check failed: %s\n", why.c_str());
    std::fflush(stderr);
    ::_exit(1);
  };
  Listener l = start();
  if (l.port == 0 || !l.serves) fail("listener did not start");
  if (!l.serves()) fail("listener did not serve before the exhaustion");
  const int listen_fd = listening_fd(l.port);
  if (listen_fd < 0) fail("no listening socket on the listener's port");
  std::vector<kvoril_net::Socket> offers;
  for (int i = 0; i < 16; ++i)
    offers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit was{};
  ::getrlimit(RLIMIT_NOFILE, &was);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 4096);
  ::setrlimit(RLIMIT_NOFILE, &low);
  // The server may still be closing the connection of the check above; a descriptor it frees
  // after the table is full would let the queued connection in without a failed accept.
  settle_descriptors();
  std::vector<int> fillers;
  const auto fill = [&] {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    return errno;
  };
  if (const int err = fill(); err != EMFILE)
    fail("filling the descriptor table stopped on " + std::to_string(err));
  // A listener blocked in accept already holds the descriptor its next connection gets, so the
  // first connection offered now is taken and only the accept after it fails. A server that then
  // drops that connection (it cannot get a descriptor of its own either) frees the slot, and the
  // listener may take it before the fill does and wait in accept again: so connections are
  // offered until one stays queued, which only a listener whose accepts fail leaves there.
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(l.port), .sin_addr = {htonl(0x7f000001)}};
  bool left_queued = false;
  for (std::size_t i = 0; i < offers.size() && !left_queued; ++i) {
    if (::connect(offers[i].fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      fail("queued connect failed");
    for (auto since = Clock::now(); waiting_connections(listen_fd) != 0;) {
      if (Clock::now() - since >= 100ms) {
        left_queued = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
      (void)fill();
    }
  }
  if (!left_queued) fail("the listener took every connection offered while out of descriptors");
  const double cpu_before = cpu_seconds();
  for (auto until = Clock::now() + 1s; Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    (void)fill();  // whatever a late close freed is taken back at once
  }
  const double burnt = cpu_seconds() - cpu_before;
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &was);
  // A spinning accept loop burns the whole second.
  if (burnt > 0.3) fail("the process burnt " + std::to_string(burnt) + " s of CPU in 1 s");
  // A client of a listener that never accepts may wait for its answer without end.
  std::thread([fail] {
    std::this_thread::sleep_for(10s);
    fail("the listener did not serve again within 10 s of descriptors being free");
  }).detach();
  bool served = false;
  for (auto until = Clock::now() + 5s; !served && Clock::now() < until;) {
    served = l.serves();
    if (!served) std::this_thread::sleep_for(50ms);
  }
  if (!served) fail("the listener did not serve again once descriptors were free");
  l.clean_up();
  std::fprintf(stderr, "served again\n");
  std::fflush(stderr);
  ::_exit(0);
}

TEST(AcceptorDeathTest, ListenersOutOfDescriptorsPauseAndServeAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* const kLog =
      "accept failed: Too many open files; pausing before the next accept(.|\n)*"
      "accepting again after [0-9]+ failed accepts(.|\n)*served again";
  EXPECT_EXIT(exhaust_and_recover(binary_listener), ::testing::ExitedWithCode(0),
              std::string("kvoril: binary listener: ") + kLog);
  EXPECT_EXIT(exhaust_and_recover(http_listener), ::testing::ExitedWithCode(0),
              std::string("kvoril: http listener: ") + kLog);
  EXPECT_EXIT(exhaust_and_recover(mqtt_listener), ::testing::ExitedWithCode(0),
              std::string("kvoril: mqtt listener: ") + kLog);
}

}  // namespace
}  // namespace kvoril_server::accept
