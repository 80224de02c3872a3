// Load generator of the point-SELECT comparison and of the cluster QUORUM benchmark.
//
//   point_select_client load ADDRS ROWS       creates t and fills ids 1..ROWS
//   point_select_client run ADDRS ROWS THREADS SECONDS [select|insert] [one|quorum|all]
//
// ADDRS is one address or several, comma-separated: the connections are spread over them in
// turn (a cluster's members), `load` uses the first. `run` gives each thread its own connection,
// which first sends SET CONSISTENCY when a level is named, then either SELECT * FROM t WHERE
// id = <random id in 1..ROWS> (select, the default) or an INSERT of one new row (insert; ids
// above ROWS, none twice), and prints one line: mode, statements, seconds, rate, p50/p99/max
// latency in microseconds, errors.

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

std::vector<std::string> split_addresses(const std::string& list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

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
std::string row_values(std::int64_t id, const std::string& filler) {
  return "(" + std::to_string(id) + ", " + std::to_string((id - 1) / 100000 + 1) + ", 0, '" +
         filler + "')";
}

int load(const std::string& addrs, std::int64_t rows) {
  auto c = connect_or_die(split_addresses(addrs).at(0));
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
      sql += row_values(id, filler);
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

int run(const std::string& addrs, std::int64_t rows, int threads, int seconds, bool insert,
        const std::string& level) {
  const std::vector<std::string> targets = split_addresses(addrs);
  if (targets.empty()) {
    std::fprintf(stderr, "no address given\n");
    return 2;
  }
  std::vector<std::vector<std::uint32_t>> lat(static_cast<std::size_t>(threads));
  std::atomic<std::uint64_t> errors{0};
  std::vector<std::thread> pool;
  std::vector<kvoril_driver::Client> clients;
  for (int t = 0; t < threads; ++t) {
    clients.push_back(connect_or_die(targets[static_cast<std::size_t>(t) % targets.size()]));
    if (!level.empty()) {
      auto set = clients.back().execute_with("SET CONSISTENCY " + level, clients.back().consistency);
      if (!ok(set)) {
        std::fprintf(stderr, "SET CONSISTENCY %s: %s\n", level.c_str(), error_text(set).c_str());
        return 1;
      }
    }
  }
  const std::string filler(84, ' ');
  const auto start_at = Clock::now() + std::chrono::milliseconds(100);
  const auto end_at = start_at + std::chrono::seconds(seconds);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) * 7919 + 17);
      std::uniform_int_distribution<std::int64_t> pick(1, rows);
      auto& mine = lat[static_cast<std::size_t>(t)];
      mine.reserve(1 << 20);
      auto& c = clients[static_cast<std::size_t>(t)];
      // Thread t inserts ids rows + 1 + t, then threads further on each time.
      std::int64_t next_id = rows + 1 + t;
      std::this_thread::sleep_until(start_at);
      while (true) {
        const auto t0 = Clock::now();
        if (t0 >= end_at) break;
        const std::string sql =
            insert ? "INSERT INTO t (id, bid, abalance, filler) VALUES " + row_values(next_id, filler)
                   : "SELECT * FROM t WHERE id = " + std::to_string(pick(rng));
        next_id += threads;
        auto r = c.execute_with(sql, c.consistency);
        const auto t1 = Clock::now();
        const auto* rowset = r && !insert ? std::get_if<msg::Rows>(&r->body) : nullptr;
        const auto* written = r && insert ? std::get_if<msg::Mutation>(&r->body) : nullptr;
        const bool good = insert ? written != nullptr && written->affected == 1
                                 : rowset != nullptr && rowset->rows.size() == 1;
        if (!good) {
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
  std::printf("mode=%s queries=%zu seconds=%d qps=%.0f p50_us=%u p99_us=%u max_us=%u errors=%llu\n",
              insert ? "insert" : "select", all.size(), seconds, static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99),
              all.empty() ? 0u : all.back(), static_cast<unsigned long long>(errors.load()));
  return errors.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load" && argc == 4) return load(argv[2], std::atoll(argv[3]));
  if (mode == "run" && argc >= 6 && argc <= 8) {
    const std::string kind = argc > 6 ? argv[6] : "select";
    const std::string level = argc > 7 ? argv[7] : "";
    const bool known_level = level.empty() || level == "one" || level == "quorum" || level == "all";
    if ((kind == "select" || kind == "insert") && known_level) {
      return run(argv[2], std::atoll(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                 kind == "insert", level);
    }
  }
  std::fprintf(stderr,
               "usage: point_select_client load ADDRS ROWS | run ADDRS ROWS THREADS SECONDS "
               "[select|insert] [one|quorum|all]\n");
  return 2;
}
