// Remote-write load: pre-encoded Snappy WriteRequests posted over several keep-alive
// connections, each connection owning its own series and sending them in time order.
//   promwrite_gen <host> <port> [connections=8] [requests per connection=100]
//                 [samples per request=2000] [first timestamp ms=now - 30 min]
// Prints samples_per_sec, and the count of non-2xx answers (which must be 0).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_server/promwrite/testing.h"
#include "remote_write_http.h"

namespace {

namespace pw = kvoril_server::promwrite::testing;
using bench_promwrite::connect_to;
using bench_promwrite::http_post;
using bench_promwrite::read_answer;

constexpr int kSeriesPerRequest = 200;
const char* const kLe[] = {"0.1", "0.5", "1", "+Inf"};

// Series k of connection c: a counter per job and instance, and a histogram's buckets.
std::vector<pw::Series> series_of(int conn) {
  std::vector<pw::Series> out;
  for (int k = 0; k < kSeriesPerRequest; ++k) {
    pw::Series s;
    std::string job = "j" + std::to_string(k % 8),
                inst = "c" + std::to_string(conn) + "-" + std::to_string(k / 8);
    // Every fifth series is a histogram bucket, 40 of the 200: k = 4, 9, 14 and 19 take le 0.1,
    // 0.5, 1 and +Inf, then the cycle repeats. Both label lists stay sorted by name, as remote
    // write requires.
    if (k % 5 == 4)
      s.labels = {{"__name__", "bench_lat_bucket"},
                  {"instance", inst},
                  {"job", job},
                  {"le", kLe[(k / 5) % 4]}};
    else
      s.labels = {
          {"__name__", "bench_reqs"}, {"instance", inst}, {"job", job}, {"k", std::to_string(k)}};
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: promwrite_gen <host> <port> [conns] [requests] [samples] [t0]\n");
    return 2;
  }
  std::string host = argv[1];
  int port = std::atoi(argv[2]);
  int conns = argc > 3 ? std::atoi(argv[3]) : 8;
  int requests = argc > 4 ? std::atoi(argv[4]) : 100;
  int samples = argc > 5 ? std::atoi(argv[5]) : 2000;
  // At the defaults each series gets 100 * 10 samples one second apart, 1000 s in all, so a start
  // 1800 s back keeps every timestamp in the past.
  std::int64_t t0 = argc > 6 ? std::atoll(argv[6])
                             : std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                       .count() -
                                   1800000;
  // Integer division: 2000 gives 10 samples per series, and 2100 gives 10 as well. The total below
  // is built from this rounded figure, so it matches what is encoded.
  int per_series = samples / kSeriesPerRequest;
  // Encoded up front, so the run measures the receiver, not the encoder.
  std::vector<std::vector<std::string>> wire(static_cast<std::size_t>(conns));
  std::uint64_t total = 0;
  for (int c = 0; c < conns; ++c) {
    auto series = series_of(c);
    // Running values outlive the request loop, so a counter carries on from one request to the
    // next.
    std::vector<double> value(series.size(), 0);
    for (int r = 0; r < requests; ++r) {
      for (std::size_t k = 0; k < series.size(); ++k) {
        // Only the samples are replaced; the labels are reused for every request.
        series[k].samples.clear();
        for (int i = 0; i < per_series; ++i) {
          // Request r starts where r - 1 stopped: with 10 per series, request 0 ends at t0 + 9000
          // and request 1 begins at t0 + 10000. The cast keeps the product in 64 bits.
          std::int64_t ts = t0 + (static_cast<std::int64_t>(r) * per_series + i) * 1000;
          // Each step adds 0 to 12, so the value never falls, as a counter must not.
          value[k] += static_cast<double>((k * 7 + static_cast<std::size_t>(i)) % 13);
          series[k].samples.emplace_back(ts, value[k]);
        }
      }
      total += static_cast<std::uint64_t>(per_series) * series.size();
      wire[static_cast<std::size_t>(c)].push_back(
          http_post(host, port, pw::compress(pw::encode_request(series))));
    }
  }
  std::atomic<std::uint64_t> failures{0};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // c is copied because the loop changes it; the rest is captured by reference and outlives the
  // threads, which are joined below.
  for (int c = 0; c < conns; ++c)
    threads.emplace_back([&, c] {
      int fd = connect_to(host, port);
      std::string buf;
      for (const auto& req : wire[static_cast<std::size_t>(c)]) {
        std::size_t off = 0;
        // A write may take only part of the request, so the rest is sent from off.
        while (off < req.size()) {
          ssize_t n = ::write(fd, req.data() + off, req.size() - off);
          if (n <= 0) std::exit(1);
          off += static_cast<std::size_t>(n);
        }
        // Waiting for the answer before the next write keeps the connection's samples in time
        // order. A failed read gives -1, which counts as a failure.
        int status = read_answer(fd, buf);
        if (status < 200 || status >= 300) failures.fetch_add(1);
      }
      ::close(fd);
    });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("samples %llu\nseconds %.3f\nsamples_per_sec %.0f\nfailed_requests %llu\n",
              static_cast<unsigned long long>(total), secs, static_cast<double>(total) / secs,
              static_cast<unsigned long long>(failures.load()));
  return failures.load() == 0 ? 0 : 1;
}
