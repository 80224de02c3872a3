// Load generator of the point-SELECT comparison.
//
//   point_select_client load ADDR ROWS       creates t and fills ids 1..ROWS
//   point_select_client run ADDR ROWS THREADS SECONDS
//
// `run` gives each thread its own connection sending SELECT * FROM t WHERE id = <random> and
// prints one line: queries, seconds, QPS, p50/p99/max latency in microseconds, errors.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_driver/client.h"

namespace {

namespace msg = kvoril_proto::message;
using Clock = std::chrono::steady_clock;

kvoril_driver::Client connect_or_die(const std::string& addr) {
  auto c = kvoril_driver::Client::connect_inner({addr}, "admin", "", std::nullopt, std::nullopt);
  if (!c) {
    std::fprintf(stderr, "connect %s: %s\n", addr.c_str(), c.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

bool ok(const kvoril_driver::DResult<msg::Response>& r) {
  return r && !std::holds_alternative<msg::Error>(r->body);
}

std::string error_text(const kvoril_driver::DResult<msg::Response>& r) {
  if (!r) return r.error().to_string();
  if (const auto* e = std::get_if<msg::Error>(&r->body)) return e->message;
  return "";
}

// pgbench's accounts rows: a branch id, a balance and an 84-byte filler.
int load(const std::string& addr, std::int64_t rows) {
  auto c = connect_or_die(addr);
  auto created = c.execute_with("CREATE TABLE t (PRIMARY KEY (id))", c.consistency);
  if (!ok(created)) {
    std::fprintf(stderr, "create: %s\n", error_text(created).c_str());
    return 1;
  }
  const std::string filler(84, ' ');
  constexpr std::int64_t kBatch = 500;
  for (std::int64_t first = 1; first <= rows; first += kBatch) {
    std::string sql = "INSERT INTO t (id, bid, abalance, filler) VALUES ";
    const std::int64_t last = std::min(rows, first + kBatch - 1);
    for (std::int64_t id = first; id <= last; ++id) {
      if (id != first) sql += ", ";
      sql += "(" + std::to_string(id) + ", " + std::to_string((id - 1) / 100000 + 1) + ", 0, '" +
             filler + "')";
    }
    auto r = c.execute_with(sql, c.consistency);
    if (!ok(r)) {
      std::fprintf(stderr, "insert at %lld: %s\n", static_cast<long long>(first),
                   error_text(r).c_str());
      return 1;
    }
  }
  return 0;
}

int run(const std::string& addr, std::int64_t rows, int threads, int seconds) {
  std::vector<std::vector<std::uint32_t>> lat(static_cast<std::size_t>(threads));
  std::atomic<std::uint64_t> errors{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  std::vector<kvoril_driver::Client> clients;
  for (int t = 0; t < threads; ++t) clients.push_back(connect_or_die(addr));
  const auto start_at = Clock::now() + std::chrono::milliseconds(100);
  const auto end_at = start_at + std::chrono::seconds(seconds);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) * 7919 + 17);
      std::uniform_int_distribution<std::int64_t> pick(1, rows);
      auto& mine = lat[static_cast<std::size_t>(t)];
      mine.reserve(1 << 20);
      auto& c = clients[static_cast<std::size_t>(t)];
      std::this_thread::sleep_until(start_at);
      while (true) {
        const auto t0 = Clock::now();
        if (t0 >= end_at) break;
        auto r = c.execute_with("SELECT * FROM t WHERE id = " + std::to_string(pick(rng)),
                                c.consistency);
        const auto t1 = Clock::now();
        const auto* rowset = r ? std::get_if<msg::Rows>(&r->body) : nullptr;
        if (rowset == nullptr || rowset->rows.size() != 1) {
          if (errors.fetch_add(1) == 0) std::fprintf(stderr, "first error: %s\n", error_text(r).c_str());
          continue;
        }
        mine.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      }
    });
  }
  for (auto& th : pool) th.join();
  std::vector<std::uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0u : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf("queries=%zu seconds=%d qps=%.0f p50_us=%u p99_us=%u max_us=%u errors=%llu\n",
              all.size(), seconds, static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99),
              all.empty() ? 0u : all.back(), static_cast<unsigned long long>(errors.load()));
  return errors.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load" && argc == 4) return load(argv[2], std::atoll(argv[3]));
  if (mode == "run" && argc == 6) {
    return run(argv[2], std::atoll(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  std::fprintf(stderr,
               "usage: point_select_client load ADDR ROWS | run ADDR ROWS THREADS SECONDS\n");
  return 2;
}
