// Foreground INSERT latency on a cluster member with its maintenance worker running beside a run
// with the worker stopped: the worker holds the local lock for one page or one install at a
// time and builds flushes and compactions with no lock held, so the statements' p99 should stay
// within twice that of the stopped run. Each run inserts for a fixed time into a table whose
// small memtables keep flushes and compactions due.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_cluster/node/maint_worker.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_sql/parser.h"

namespace {

namespace node = kvoril_cluster::node;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::seconds(6);
constexpr int kRowsPerStatement = 20;

struct Figures {
  std::size_t statements = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t l0 = 0;
  std::uint64_t levels = 0;
  std::uint64_t passes = 0;
};

Figures run(bool with_worker, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  kvoril_engine::exec::EngineOptions o;
  o.flush_threshold_bytes = 256 * 1024;
  o.l0_trigger = 4;
  auto db = kvoril_engine::exec::Database::open_with_options(dir, o);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().to_string().c_str());
    std::exit(1);
  }
  (*db)->owned_by_cluster_node = true;
  node::NodeConfig config;
  config.id = config.address = "127.1.9.1:7001";
  config.members = {{config.id, config.id}};
  config.auth = std::make_shared<const kvoril_cluster::transport::Authenticator>(
      kvoril_cluster::transport::Authenticator::none());
  auto made = node::Node::create(std::move(*db), std::move(config));
  if (!made) {
    std::fprintf(stderr, "node: %s\n", made.error().c_str());
    std::exit(1);
  }
  std::shared_ptr<node::Node> n = *made;
  auto exec = [&](const std::string& text) {
    auto st = kvoril_sql::parser::parse(text);
    auto guard = n->db().write();
    auto out = (*guard)->execute_statement(std::move(*st));
    if (!out) {
      std::fprintf(stderr, "%s: %s\n", text.c_str(), out.error().to_string().c_str());
      std::exit(1);
    }
  };
  exec("CREATE TABLE t (PRIMARY KEY (id))");

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> passes{0};
  std::thread worker;
  if (with_worker) {
    worker = std::thread([&] {
      while (!stop.load()) {
        std::this_thread::sleep_for(node::maint_worker::kPassSleep);
        if (node::maint_worker::run_pass(*n, {}) != node::maint_worker::PassEnd::Done) return;
        passes.fetch_add(1);
      }
    });
  }
  std::vector<double> latencies;
  const std::string pad(200, 'x');
  std::uint64_t next = 0;
  const auto end = Clock::now() + kRunTime;
  while (Clock::now() < end) {
    std::string insert = "INSERT INTO t (id, v) VALUES ";
    for (int i = 0; i < kRowsPerStatement; ++i) {
      insert += (i ? ", (" : "(") + std::to_string(next++) + ", '" + pad + "')";
    }
    const auto start = Clock::now();
    exec(insert);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop.store(true);
  if (worker.joinable()) worker.join();
  Figures f;
  f.statements = latencies.size();
  std::sort(latencies.begin(), latencies.end());
  f.p50_us = latencies[latencies.size() / 2];
  f.p99_us = latencies[latencies.size() * 99 / 100];
  {
    auto guard = n->db().read();
    const auto& engine = *(*guard)->table_engines().at("t");
    f.l0 = engine.l0().size();
    f.levels = engine.level_tables().size();
  }
  f.passes = passes.load();
  n->shutdown();
  n.reset();
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kvoril_maint_bench_" + std::to_string(::getpid()));
  const Figures stopped = run(false, dir);
  const Figures running = run(true, dir);
  auto show = [](const char* name, const Figures& f) {
    std::printf(
        "%-16s statements %6zu  p50 %8.1f us  p99 %8.1f us  l0 %3llu  level tables %3llu"
        "  passes %llu\n",
        name, f.statements, f.p50_us, f.p99_us, static_cast<unsigned long long>(f.l0),
        static_cast<unsigned long long>(f.levels), static_cast<unsigned long long>(f.passes));
  };
  show("worker stopped", stopped);
  show("worker running", running);
  std::printf("p99 ratio (running / stopped): %.2f (goal: at most 2)\n",
              running.p99_us / stopped.p99_us);
  return 0;
}
