// Internode transport throughput, both sides in this process over loopback.
//
// Ping: the mean round trip of Request::Ping through Pool::call against a raw TCP ping-pong of
// one byte on the same loopback. Goal: at most 2x the raw round trip.
// Batch: a 1024-row Request::Batch (16-byte keys, ~120-byte JSON-like documents) through
// Pool::call, in MB/s of encoded request.
// LZ4: compressing that encoded Batch with the frame's codec, against `lz4 -b1` on the same bytes.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "kvoril_cluster/internode/listener.h"
#include "kvoril_cluster/internode/pool.h"
#include "kvoril_net/stream.h"
#include "kvoril_storage/compress.h"

namespace {

using namespace kvoril_cluster;
using internode::Request;
using internode::Response;
using Clock = std::chrono::steady_clock;

class EchoHost : public internode::InternodeHost {
 public:
  explicit EchoHost(std::string address) : address_(std::move(address)) {}
  const transport::Authenticator& authenticator() const override { return auth_; }
  std::string internode_addr() const override { return address_; }
  bool seed_contact_enabled() const override { return false; }
  std::uint64_t anti_entropy_interval_secs() const override { return 0; }
  Response apply_local(const Request& r, transport::PeerRole) override {
    if (std::holds_alternative<Request::Ping>(r.kind)) return Response::Pong{};
    return Response::Ack{};
  }
  void run_service(internode::ServiceThread) override {}

 private:
  transport::Authenticator auth_ = transport::Authenticator::none();
  std::string address_;
};

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Mean nanoseconds of a one-byte TCP ping-pong.
double raw_round_trip_ns(int rounds) {
  std::uint16_t port = 0;
  int lfd = listen_loopback(port);
  std::thread echo([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    kvoril_net::set_nodelay(c);
    char b;
    while (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  kvoril_net::set_nodelay(s);
  char b = 'x';
  for (int i = 0; i < rounds / 10; ++i) ::send(s, &b, 1, 0), ::recv(s, &b, 1, 0);  // warm-up
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    ::send(s, &b, 1, MSG_NOSIGNAL);
    ::recv(s, &b, 1, 0);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
  ::close(s);
  echo.join();
  ::close(lfd);
  return ns;
}

Request::Batch make_batch() {
  Request::Batch batch{"users", {}};
  for (int i = 0; i < 1024; ++i) {
    internode::Row row;
    char key[17];
    std::snprintf(key, sizeof key, "user%012d", i * 7919);
    row.key.assign(key, key + 16);
    const std::string doc = "{\"id\":" + std::to_string(i) + ",\"name\":\"user-" +
                            std::to_string(i * 31) + "\",\"score\":" + std::to_string(i % 97) +
                            "." + std::to_string(i % 13) +
                            ",\"tags\":[\"alpha\",\"beta\"],\"active\":true,\"region\":\"eu-" +
                            std::to_string(i % 5) + "\"}";
    row.document.assign(doc.begin(), doc.end());
    row.stamp = internode::Hlc{1700000000000ull + static_cast<std::uint64_t>(i), 0};
    batch.rows.push_back(std::move(row));
  }
  return batch;
}

template <class F>
double seconds_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  std::uint16_t port = 0;
  ::close(listen_loopback(port));
  auto host = std::make_shared<EchoHost>("127.0.0.1:" + std::to_string(port));
  if (auto r = internode::serve_internode(host); !r) {
    std::fprintf(stderr, "serve: %s\n", r.error().message.c_str());
    return 1;
  }
  internode::Pool pool(
      std::make_shared<const transport::Authenticator>(transport::Authenticator::none()));
  const std::string peer = host->internode_addr();

  constexpr int kRounds = 20000;
  for (int i = 0; i < kRounds / 10; ++i) (void)pool.call(peer, Request::Ping{});
  const double ping_ns = seconds_of([&] {
                           for (int i = 0; i < kRounds; ++i) (void)pool.call(peer, Request::Ping{});
                         }) *
                         1e9 / kRounds;
  const double raw_ns = raw_round_trip_ns(kRounds);
  std::printf("ping round trip: %.1f us; raw TCP ping-pong: %.1f us; ratio %.2fx (goal <= 2x)\n",
              ping_ns / 1e3, raw_ns / 1e3, ping_ns / raw_ns);

  const Request batch = make_batch();
  const auto encoded = batch.encode();
  constexpr int kBatches = 2000;
  const double batch_s = seconds_of([&] {
    for (int i = 0; i < kBatches; ++i) (void)pool.call(peer, batch);
  });
  std::printf("1024-row Batch: %zu bytes encoded, %.1f MB/s, %.0f batches/s\n", encoded.size(),
              encoded.size() * double(kBatches) / batch_s / 1e6, kBatches / batch_s);

  namespace compress = kvoril_storage::compress;
  std::size_t packed = 0;
  constexpr int kCompressions = 2000;
  const double lz4_s = seconds_of([&] {
    for (int i = 0; i < kCompressions; ++i)
      packed = compress::compress(compress::kCodecLz4, encoded).size();
  });
  const double ours = encoded.size() * double(kCompressions) / lz4_s / 1e6;
  std::printf("frame LZ4: %zu -> %zu bytes (%.3f), %.1f MB/s\n", encoded.size(), packed,
              double(encoded.size()) / packed, ours);

  char tmpl[] = "/tmp/kvoril_internode_bench_XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd >= 0) {
    ::close(fd);
    std::ofstream(tmpl, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.data()), static_cast<long>(encoded.size()));
    const std::string cmd = std::string("lz4 -b1 -i3 ") + tmpl + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    ::unlink(tmpl);
    // Progress lines end in '\r'; the last one holding a ratio, "(r),<compress> MB/s ,<...>",
    // is the result.
    std::string line;
    std::size_t from = 0;
    while (from < out.size()) {
      std::size_t to = out.find_first_of("\r\n", from);
      if (to == std::string::npos) to = out.size();
      if (out.substr(from, to - from).find("),") != std::string::npos) {
        line = out.substr(from, to - from);
      }
      from = to + 1;
    }
    double cli = 0;
    const auto comma = line.find("),");
    if (comma != std::string::npos) cli = std::strtod(line.c_str() + comma + 2, nullptr);
    std::printf("lz4 -b1 on the same bytes: %s\n", line.c_str());
    if (cli > 0) std::printf("ratio ours / lz4 CLI compression speed: %.2fx\n", ours / cli);
  }
  return 0;
}
