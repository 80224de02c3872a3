// Remote-write load shaped like a dashboard's data, sent as a Prometheus sender sends it:
// 8,100 series with one sample each every 15 s, in requests of 500 series x 1 sample, oldest
// first, over 4 keep-alive connections, each series always on the same connection.
//   2,000 counters bench_http_requests_total{job, instance, method, code, region}
//   500 histograms bench_latency_seconds_bucket{job, instance, le} of 12 buckets
//   100 gauges bench_mem_bytes{job, instance}
//   dashboard_gen <host> <port> <first timestamp ms> [hours=3] [connections=4]
// Prints samples, seconds, samples_per_sec and the count of non-2xx answers (which must be 0).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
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

constexpr int kSeriesPerRequest = 500;
constexpr std::int64_t kIntervalMs = 15000;
const char* const kLe[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                           "0.5",   "1",    "2.5",   "5",    "10",  "+Inf"};

std::string job(int j) { return "job" + std::to_string(j); }
std::string instance(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "host%03d:9100", i);
  return buf;
}

struct Generated {
  pw::Series series;
  int kind = 0;  // 0 counter, 1 bucket, 2 gauge
  int index = 0;
  int bucket = 0;
};

std::vector<Generated> all_series() {
  std::vector<Generated> out;
  int n = 0;
  for (int j = 0; j < 10; ++j)
    for (int i = 0; i < 50; ++i)
      for (const char* method : {"GET", "POST"})
        for (const char* code : {"200", "500"}) {
          Generated g;
          g.series.labels = {{"__name__", "bench_http_requests_total"},
                             {"code", code},
                             {"instance", instance(i)},
                             {"job", job(j)},
                             {"method", method},
                             {"region", "eu-" + std::to_string(i % 3)}};
          g.index = n++;
          out.push_back(std::move(g));
        }
  n = 0;
  for (int j = 0; j < 10; ++j)
    for (int i = 0; i < 50; ++i) {
      for (int b = 0; b < 12; ++b) {
        Generated g;
        g.series.labels = {{"__name__", "bench_latency_seconds_bucket"},
                           {"instance", instance(i)},
                           {"job", job(j)},
                           {"le", kLe[b]}};
        g.kind = 1;
        g.index = n;
        g.bucket = b;
        out.push_back(std::move(g));
      }
      ++n;
    }
  n = 0;
  for (int j = 0; j < 10; ++j)
    for (int i = 0; i < 10; ++i) {
      Generated g;
      g.series.labels = {
          {"__name__", "bench_mem_bytes"}, {"instance", instance(i)}, {"job", job(j)}};
      g.kind = 2;
      g.index = n++;
      out.push_back(std::move(g));
    }
  return out;
}

// The value of a series at sample k: counters and buckets only grow (no resets).
double value_at(const Generated& g, std::int64_t k) {
  switch (g.kind) {
    case 0: {
      const double rate = 1 + g.index % 17;
      return static_cast<double>(k) * rate * 15 + static_cast<double>((k * 7 + g.index) % 11);
    }
    case 1: {
      // Events per interval, spread over the buckets by a cumulative share that reaches 1 at +Inf.
      const std::int64_t events = 20 + g.index % 13;
      const std::int64_t share = g.bucket == 11 ? 12 : g.bucket + 1;
      return static_cast<double>(k * events * share / 12);
    }
    default:
      return 1e9 + g.index * 1e6 + static_cast<double>((k * 37 + g.index * 11) % 1000) * 1000;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: dashboard_gen <host> <port> <t0 ms> [hours=3] [conns=4]\n");
    return 2;
  }
  std::string host = argv[1];
  int port = std::atoi(argv[2]);
  std::int64_t t0 = std::atoll(argv[3]);
  double hours = argc > 4 ? std::atof(argv[4]) : 3;
  int conns = argc > 5 ? std::atoi(argv[5]) : 4;
  const auto samples = static_cast<std::int64_t>(std::llround(hours * 3600000 / kIntervalMs));
  std::vector<Generated> series = all_series();
  // Series i always goes over connection i mod conns.
  std::vector<std::vector<const Generated*>> owned(static_cast<std::size_t>(conns));
  for (std::size_t i = 0; i < series.size(); ++i)
    owned[i % static_cast<std::size_t>(conns)].push_back(&series[i]);
  // Encoded up front, so the run measures the receiver, not the encoder.
  std::vector<std::vector<std::string>> wire(static_cast<std::size_t>(conns));
  std::uint64_t total = 0;
  for (int c = 0; c < conns; ++c) {
    const auto& mine = owned[static_cast<std::size_t>(c)];
    for (std::int64_t k = 0; k < samples; ++k) {
      for (std::size_t first = 0; first < mine.size(); first += kSeriesPerRequest) {
        std::vector<pw::Series> batch;
        for (std::size_t i = first; i < mine.size() && i < first + kSeriesPerRequest; ++i) {
          pw::Series s{mine[i]->series.labels, {}};
          s.samples.emplace_back(t0 + k * kIntervalMs, value_at(*mine[i], k));
          batch.push_back(std::move(s));
        }
        total += batch.size();
        wire[static_cast<std::size_t>(c)].push_back(
            http_post(host, port, pw::compress(pw::encode_request(batch))));
      }
    }
  }
  std::atomic<std::uint64_t> failures{0};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c)
    threads.emplace_back([&, c] {
      int fd = connect_to(host, port);
      std::string buf;
      for (const auto& req : wire[static_cast<std::size_t>(c)]) {
        std::size_t off = 0;
        while (off < req.size()) {
          ssize_t n = ::write(fd, req.data() + off, req.size() - off);
          if (n <= 0) std::exit(1);
          off += static_cast<std::size_t>(n);
        }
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
