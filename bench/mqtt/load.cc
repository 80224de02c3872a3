// MQTT load generator: P publishers each paired with one subscriber on its own topic, over raw
// sockets with pre-encoded MQTT 3.1.1 packets. Every payload starts with its send time, so each
// subscriber measures the latency of what it receives.
//
//   mqtt_load HOST PORT PUBLISHERS PAYLOAD_BYTES QOS SECONDS [USER [PASSWORD]]
// prints one line: msgs_per_s=N p50_us=N p99_us=N sent=N received=N
//
// QoS 1 publishers keep at most 64 PUBLISH unacknowledged, and subscribers acknowledge at once.
//
// Two connection shapes:
//   mqtt_load churn HOST PORT THREADS SECONDS
// each thread loops dial, CONNECT, SUBSCRIBE, DISCONNECT, close, waiting for the CONNACK and the
// SUBACK; prints cycles_per_s=N cycles=N refused=N.
//   mqtt_load held HOST PORT CONNECTIONS BROKER_PID
// opens CONNECTIONS subscribers on one topic and holds them, publishes one QoS 1 message to them,
// closes them all, and reads the broker's resident memory from /proc before, while held and 3 s
// after the close; prints held=N delivered=N rss_before_kib=N rss_held_kib=N rss_after_kib=N
// per_conn_kib=N.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kWindow = 64;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void put_len(Bytes& out, std::size_t n) {
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(b);
  } while (n);
}

void put_str(Bytes& out, const std::string& s) {
  out.push_back(static_cast<std::uint8_t>(s.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

Bytes packet(std::uint8_t header, const Bytes& body) {
  Bytes out{header};
  put_len(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes connect_packet(const std::string& client, const std::string& user,
                     const std::string& password) {
  Bytes body;
  put_str(body, "MQTT");
  std::uint8_t flags = 0x02;
  if (!user.empty()) flags |= 0x80;
  if (!password.empty()) flags |= 0x40;
  body.insert(body.end(), {4, flags, 0, 60});
  put_str(body, client);
  if (!user.empty()) put_str(body, user);
  if (!password.empty()) put_str(body, password);
  return packet(0x10, body);
}

int dial(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads whole packets from a socket.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) { buf_.reserve(1 << 16); }
  // One packet's header and body; false at the end of the stream or after `limit_ms` of silence.
  bool next(std::uint8_t& header, Bytes& body, int limit_ms) {
    while (true) {
      if (take(header, body)) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, limit_ms) <= 0) return false;
      std::uint8_t tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }

 private:
  bool take(std::uint8_t& header, Bytes& body) {
    std::size_t avail = buf_.size() - pos_;
    if (avail < 2) return compact(), false;
    std::size_t len = 0, i = 1;
    for (int shift = 0;; shift += 7, ++i) {
      if (i >= avail) return compact(), false;
      len |= static_cast<std::size_t>(buf_[pos_ + i] & 0x7F) << shift;
      if ((buf_[pos_ + i] & 0x80) == 0) break;
    }
    if (avail < i + 1 + len) return compact(), false;
    header = buf_[pos_];
    body.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + i + 1),
                buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + i + 1 + len));
    pos_ += i + 1 + len;
    return true;
  }
  void compact() {
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
  }
  int fd_;
  Bytes buf_;
  std::size_t pos_ = 0;
};

// Dials and logs in. A broker may close a connection before reading its CONNECT when the
// address already holds many connections that have not logged in yet (100 clients dialing at
// once from one address do): such a connection is dialed again, a bounded number of times.
std::pair<int, std::unique_ptr<Reader>> connect_client(const std::string& host, int port,
                                                       const std::string& client,
                                                       const std::string& user,
                                                       const std::string& password) {
  const Bytes c = connect_packet(client, user, password);
  for (int attempt = 0;; ++attempt) {
    const int fd = dial(host, port);
    auto r = std::make_unique<Reader>(fd);
    std::uint8_t h = 0;
    Bytes body;
    const bool answered = send_all(fd, c.data(), c.size()) && r->next(h, body, 5000);
    if (answered && h == 0x20 && body.size() >= 2 && body[1] == 0) return {fd, std::move(r)};
    ::close(fd);
    if (answered || attempt == 200) {
      std::fprintf(stderr, "mqtt_load: connection refused\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + attempt % 20));
  }
}

// The broker's resident set, in KiB; -1 when it cannot be read.
long rss_kib(int pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

// Each thread dials from its own loopback address, so the broker's cap on connections per address
// that have not logged in yet never sees more than one of them, and the client ports of one
// thread's closed connections (in TIME_WAIT) leave the others' alone.
int dial_from(const std::string& host, int port, int source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000000u | (1u << 16) | static_cast<std::uint32_t>(source + 1));
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Bytes subscribe_packet(const std::string& topic, std::uint8_t qos) {
  Bytes sub{0, 1};
  put_str(sub, topic);
  sub.push_back(qos);
  return packet(0x82, sub);
}

int churn(const std::string& host, int port, int threads, double seconds) {
  const std::string run = std::to_string(::getpid());
  std::atomic<std::uint64_t> cycles{0}, refused{0};
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  const auto started = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const Bytes sub = subscribe_packet("churn/" + run + "/" + std::to_string(t), 0);
      const Bytes disconnect = {0xE0, 0};
      for (std::uint64_t n = 0; Clock::now() < deadline; ++n) {
        const int fd = dial_from(host, port, t);
        if (fd < 0) {
          refused.fetch_add(1);
          continue;
        }
        Reader r(fd);
        std::uint8_t h = 0;
        Bytes body;
        const Bytes c = connect_packet("churn-" + run + "-" + std::to_string(t) + "-" +
                                           std::to_string(n),
                                       "", "");
        bool ok = send_all(fd, c.data(), c.size()) && r.next(h, body, 5000) && h == 0x20 &&
                  body.size() >= 2 && body[1] == 0;
        ok = ok && send_all(fd, sub.data(), sub.size()) && r.next(h, body, 5000) && h == 0x90;
        ok = ok && send_all(fd, disconnect.data(), disconnect.size());
        ::close(fd);
        (ok ? cycles : refused).fetch_add(1);
      }
    });
  }
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("cycles_per_s=%.0f cycles=%llu refused=%llu\n", double(cycles.load()) / elapsed,
              static_cast<unsigned long long>(cycles.load()),
              static_cast<unsigned long long>(refused.load()));
  return 0;
}

int held(const std::string& host, int port, int count, int broker_pid) {
  const std::string run = std::to_string(::getpid());
  const std::string topic = "held/" + run;
  const long before = rss_kib(broker_pid);
  // Opened from a few threads at once, each from its own address (see dial_from).
  constexpr int kOpeners = 8;
  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  std::vector<std::unique_ptr<Reader>> readers(static_cast<std::size_t>(count));
  std::atomic<int> failed{0};
  {
    std::vector<std::thread> openers;
    for (int o = 0; o < kOpeners; ++o) {
      openers.emplace_back([&, o] {
        const Bytes sub = subscribe_packet(topic, 1);
        for (int i = o; i < count; i += kOpeners) {
          const int fd = dial_from(host, port, o);
          if (fd < 0) {
            failed.fetch_add(1);
            continue;
          }
          auto r = std::make_unique<Reader>(fd);
          std::uint8_t h = 0;
          Bytes body;
          const Bytes c = connect_packet("held-" + run + "-" + std::to_string(i), "", "");
          bool ok = send_all(fd, c.data(), c.size()) && r->next(h, body, 10000) && h == 0x20 &&
                    body.size() >= 2 && body[1] == 0;
          ok = ok && send_all(fd, sub.data(), sub.size()) && r->next(h, body, 10000) && h == 0x90;
          if (!ok) {
            ::close(fd);
            failed.fetch_add(1);
            continue;
          }
          fds[static_cast<std::size_t>(i)] = fd;
          readers[static_cast<std::size_t>(i)] = std::move(r);
        }
      });
    }
    for (auto& t : openers) t.join();
  }
  // One QoS 1 message to all of them, from one more client.
  int delivered = 0;
  {
    auto [pub, pr] = connect_client(host, port, "held-pub-" + run, "", "");
    Bytes body;
    put_str(body, topic);
    body.insert(body.end(), {0, 1});
    body.resize(body.size() + 16, 'x');
    const Bytes p = packet(0x32, body);
    send_all(pub, p.data(), p.size());
    std::uint8_t h = 0;
    Bytes ack;
    (void)pr->next(h, ack, 10000);
    const Bytes puback_head = {0x40, 2};
    for (int i = 0; i < count; ++i) {
      if (fds[static_cast<std::size_t>(i)] < 0) continue;
      Bytes got;
      if (!readers[static_cast<std::size_t>(i)]->next(h, got, 10000) || (h >> 4) != 3) continue;
      ++delivered;
      std::size_t tlen = (std::size_t(got[0]) << 8) | got[1];
      Bytes puback = {0x40, 2, got[2 + tlen], got[3 + tlen]};
      send_all(fds[static_cast<std::size_t>(i)], puback.data(), puback.size());
    }
    ::close(pub);
  }
  const long at_held = rss_kib(broker_pid);
  // MQTT_LOAD_HOLD_SECONDS: how long to keep them open after the message, to look at the broker.
  if (const char* hold = std::getenv("MQTT_LOAD_HOLD_SECONDS")) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(hold)));
  }
  const Bytes disconnect = {0xE0, 0};
  for (int fd : fds) {
    if (fd < 0) continue;
    send_all(fd, disconnect.data(), disconnect.size());
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = rss_kib(broker_pid);
  const int opened = count - failed.load();
  std::printf(
      "held=%d delivered=%d rss_before_kib=%ld rss_held_kib=%ld rss_after_kib=%ld "
      "per_conn_kib=%.1f\n",
      opened, delivered, before, at_held, after,
      opened > 0 ? double(at_held - before) / opened : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "churn") == 0) {
    return churn(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
  }
  if (argc >= 6 && std::strcmp(argv[1], "held") == 0) {
    return held(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (argc < 7) {
    std::fprintf(stderr, "usage: mqtt_load HOST PORT PUBLISHERS PAYLOAD QOS SECONDS [USER [PW]]\n");
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const int pubs = std::atoi(argv[3]);
  const std::size_t payload = std::max<std::size_t>(std::strtoul(argv[4], nullptr, 10), 8);
  const int qos = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);
  const std::string user = argc > 7 ? argv[7] : "";
  const std::string password = argc > 8 ? argv[8] : "";
  const std::string run = std::to_string(::getpid());
  // MQTT_LOAD_SUBS=S: S subscribers, publisher i on subscriber i mod S's topic (S = 1: fan-in).
  const char* subs_env = std::getenv("MQTT_LOAD_SUBS");
  const int subs = subs_env != nullptr && std::atoi(subs_env) > 0
                       ? std::min(std::atoi(subs_env), pubs)
                       : pubs;

  std::atomic<std::uint64_t> sent{0}, received{0};
  std::atomic<bool> stop{false};
  std::mutex lat_mu;
  std::vector<std::int64_t> latencies;
  std::atomic<int> ready{0};
  std::atomic<std::int64_t> last_rx{0};  // the latest receive of any subscriber, set at its end

  std::vector<std::thread> threads;
  // Subscribers first, each on "bench/<run>/<i>".
  for (int i = 0; i < subs; ++i) {
    threads.emplace_back([&, i] {
      auto [fd, reader] = connect_client(host, port, "sub-" + run + "-" + std::to_string(i), user,
                                         password);
      Reader& r = *reader;
      Bytes sub{0, 1};
      put_str(sub, "bench/" + run + "/" + std::to_string(i));
      sub.push_back(static_cast<std::uint8_t>(qos));
      Bytes s = packet(0x82, sub);
      send_all(fd, s.data(), s.size());
      std::uint8_t h = 0;
      Bytes body;
      if (!r.next(h, body, 5000) || h != 0x90 || body.size() < 3 || body[2] > 2) {
        std::fprintf(stderr, "mqtt_load: subscription refused\n");
        std::exit(1);
      }
      ready.fetch_add(1);
      std::vector<std::int64_t> mine;
      mine.reserve(1 << 16);
      std::int64_t mine_last = 0;
      Bytes ack = {0x40, 2, 0, 0};
      while (r.next(h, body, stop.load() ? 300 : 2000)) {
        if ((h >> 4) != 3) continue;
        std::size_t tlen = (std::size_t(body[0]) << 8) | body[1];
        std::size_t at = 2 + tlen;
        if ((h & 0x06) != 0) {
          ack[2] = body[at];
          ack[3] = body[at + 1];
          at += 2;
          send_all(fd, ack.data(), ack.size());
        }
        std::int64_t t0 = 0;
        std::memcpy(&t0, body.data() + at, sizeof t0);
        mine_last = now_ns();
        mine.push_back(mine_last - t0);
        received.fetch_add(1, std::memory_order_relaxed);
      }
      for (std::int64_t seen = last_rx.load(); mine_last > seen;) {
        if (last_rx.compare_exchange_weak(seen, mine_last)) break;
      }
      std::lock_guard lock(lat_mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      ::close(fd);
    });
  }
  while (ready.load() < subs) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  const auto started = Clock::now();
  std::vector<std::thread> publishers;
  for (int i = 0; i < pubs; ++i) {
    publishers.emplace_back([&, i] {
      auto [fd, reader] = connect_client(host, port, "pub-" + run + "-" + std::to_string(i), user,
                                         password);
      Reader& r = *reader;
      // One pre-encoded PUBLISH; only the packet id and the send time change.
      Bytes body;
      put_str(body, "bench/" + run + "/" + std::to_string(i % subs));
      std::size_t id_at = body.size();
      if (qos > 0) body.insert(body.end(), {0, 0});
      std::size_t time_at = body.size();
      body.resize(body.size() + payload, 'x');
      Bytes p = packet(static_cast<std::uint8_t>(0x30 | (qos << 1)), body);
      std::size_t head = p.size() - body.size();
      std::mutex mu;
      std::condition_variable cv;
      std::size_t inflight = 0;
      bool dead = false;
      std::thread acks;
      if (qos > 0) {
        acks = std::thread([&] {
          std::uint8_t h = 0;
          Bytes b;
          while (r.next(h, b, 3000)) {
            if ((h >> 4) != 4) continue;
            std::lock_guard lock(mu);
            --inflight;
            cv.notify_one();
          }
          std::lock_guard lock(mu);
          inflight = 0;
          dead = true;
          cv.notify_one();
        });
      }
      std::uint16_t id = 0;
      while (Clock::now() < deadline) {
        if (qos > 0) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return inflight < kWindow || dead; });
          if (dead) break;
          ++inflight;
          id = id == 65535 ? 1 : id + 1;
          p[head + id_at] = static_cast<std::uint8_t>(id >> 8);
          p[head + id_at + 1] = static_cast<std::uint8_t>(id);
        }
        std::int64_t t = now_ns();
        std::memcpy(p.data() + head + time_at, &t, sizeof t);
        if (!send_all(fd, p.data(), p.size())) break;
        sent.fetch_add(1, std::memory_order_relaxed);
      }
      if (qos > 0) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(3), [&] { return inflight == 0; });
      }
      ::shutdown(fd, SHUT_RDWR);
      if (acks.joinable()) acks.join();
      ::close(fd);
    });
  }
  for (auto& t : publishers) t.join();
  // Wait for the subscribers to drain until nothing more arrives for 300 ms (a broker may drop
  // what its outboxes cannot hold), then stop them.
  for (std::uint64_t before = received.load(), quiet = 0;
       received.load() < sent.load() && quiet < 30;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::uint64_t now = received.load();
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  stop = true;
  for (auto& t : threads) t.join();
  const std::int64_t start_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
  const double elapsed = std::max(1e-9, double(last_rx.load() - start_ns) / 1e9);
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) -> std::int64_t {
    if (latencies.empty()) return 0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * double(latencies.size())))] /
           1000;
  };
  const double loss =
      sent.load() == 0 ? 0.0
                       : 100.0 * double(sent.load() - std::min(sent.load(), received.load())) /
                             double(sent.load());
  std::printf("msgs_per_s=%.0f p50_us=%lld p99_us=%lld sent=%llu received=%llu loss_pct=%.1f\n",
              double(received.load()) / elapsed, static_cast<long long>(pct(0.50)),
              static_cast<long long>(pct(0.99)), static_cast<unsigned long long>(sent.load()),
              static_cast<unsigned long long>(received.load()), loss);
  return 0;
}
