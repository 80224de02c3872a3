// The binary-protocol side of the /insert comparison: rows sent with ExecuteBatch.
//
//   http_batch_client ADDR TABLE THREADS SECONDS ROWS_PER_BATCH
//
// Each thread has its own connection, prepares INSERT INTO TABLE (id, v, name) VALUES (?, ?, ?)
// once and then sends batches of ROWS_PER_BATCH rows with fresh ids until the time is up. Prints
// one line: rows, seconds, rows/s, batch p50/p99 in microseconds, errors.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_driver/client.h"
#include "kvoril_proto/frame.h"
#include "kvoril_proto/message.h"

namespace {

namespace msg = kvoril_proto::message;
using Clock = std::chrono::steady_clock;
using kvoril_types::value::Value;

bool call(kvoril_net::Stream& s, const msg::ClientRequest& req, msg::Response& out) {
  std::vector<std::uint8_t> payload;
  if (!req.encode_into(payload)) return false;
  if (!kvoril_proto::frame::write_frame(s, payload)) return false;
  auto frame = kvoril_proto::frame::read_frame(s);
  if (!frame) return false;
  auto decoded = msg::Response::decode(*frame);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ADDR TABLE THREADS SECONDS ROWS_PER_BATCH\n", argv[0]);
    return 2;
  }
  const std::string addr = argv[1], table = argv[2];
  const int threads = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int per_batch = std::atoi(argv[5]);
  std::atomic<std::uint64_t> rows{0}, errors{0};
  std::vector<std::vector<std::uint32_t>> latencies(threads);
  // Logins go one at a time before the clock starts: the server's failed-login gate counts an
  // attempt from the moment it begins, so a burst of simultaneous logins from one address would
  // be refused past its burst even though every one of them succeeds.
  struct Worker {
    kvoril_driver::Client client;
    std::uint32_t statement;
  };
  std::vector<Worker> workers;
  workers.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    auto c = kvoril_driver::Client::connect_inner({addr}, "admin", "", std::nullopt, std::nullopt);
    if (!c) {
      std::fprintf(stderr, "connect: %s\n", c.error().to_string().c_str());
      return 1;
    }
    msg::Response r;
    if (!call(c->stream(),
              {msg::Prepare{"INSERT INTO " + table + " (id, v, name) VALUES (?, ?, ?)"}}, r) ||
        !std::holds_alternative<msg::Prepared>(r.body)) {
      std::fprintf(stderr, "prepare failed: %s\n", r.debug_string().c_str());
      return 1;
    }
    workers.push_back({std::move(*c), std::get<msg::Prepared>(r.body).id});
  }
  const auto stop = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& c = workers[t].client;
      const std::uint32_t id = workers[t].statement;
      msg::Response r;
      std::int64_t next = static_cast<std::int64_t>(t) * 1'000'000'000'000LL;
      while (Clock::now() < stop) {
        msg::ExecuteBatch batch{0, id, {}};
        for (int i = 0; i < per_batch; ++i, ++next)
          batch.rows.push_back(
              {Value::from_int(next), Value::from_int(next % 1000), Value::from_string("row")});
        auto t0 = Clock::now();
        bool ok = call(c.stream(), {batch}, r) && std::holds_alternative<msg::Mutation>(r.body);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        if (!ok) {
          ++errors;
          return;
        }
        latencies[t].push_back(static_cast<std::uint32_t>(us));
        rows += static_cast<std::uint64_t>(per_batch);
      }
    });
  }
  const auto started = Clock::now();
  for (auto& th : pool) th.join();
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0u
                       : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf(
      "rows=%llu seconds=%.1f rows_per_s=%.0f batch_p50_us=%u batch_p99_us=%u errors=%llu\n",
      static_cast<unsigned long long>(rows.load()), took, rows.load() / took, pct(0.50), pct(0.99),
      static_cast<unsigned long long>(errors.load()));
  return errors.load() == 0 ? 0 : 1;
}
