// Transactions across three tables, with the process killed at random: at random moments, and
// at the COMMIT points between journal and apply, between apply and sync, and between sync and
// the journal's removal. After every reopen each transaction is there whole or not at all, and
// every acknowledged one is there.
//
// KVORIL_CRASH_CYCLES sets the number of kill cycles (default 200).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "base/test_sizes.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/ddl/table_ddl.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/kill_loop.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/definitions.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

const char* kTables[] = {"t0", "t1", "t2"};  // t2 moves large values out of line
constexpr int kKeys = 8;

struct Op {
  int table;
  int key;
  bool put;
};

// table -> key -> document text
using State = std::map<int, std::map<int, std::string>>;

Document make_doc(int table, int key, std::uint64_t txn) {
  Document d;
  d.insert("id", Value::from_int(key));
  d.insert("v", Value::from_int(static_cast<std::int64_t>(txn)));
  if (table == 2 && txn % 2 == 0) d.insert("pad", Value::from_string(std::string(90, 'p')));
  return d;
}

void apply(State& s, std::uint64_t txn, const std::vector<Op>& ops) {
  for (const auto& o : ops) {
    if (o.put) {
      s[o.table][o.key] = Value::from_document(make_doc(o.table, o.key, txn)).to_string();
    } else {
      s[o.table].erase(o.key);
    }
  }
  for (auto it = s.begin(); it != s.end();) it = it->second.empty() ? s.erase(it) : std::next(it);
}

std::string encode(std::uint64_t txn, const std::vector<Op>& ops) {
  std::string out = "I " + std::to_string(txn);
  for (const auto& o : ops) {
    out += " " + std::to_string(o.table) + ":" + std::to_string(o.key) + ":" + (o.put ? "P" : "D");
  }
  return out + "\n";
}

EngineOptions options() {
  EngineOptions o;
  // Small logs keep each open's preallocation and replay short.
  o.flush_threshold_bytes = 1 << 16;
  return o;
}

[[noreturn]] void child(const std::filesystem::path& dir, int fd, std::uint64_t first_txn,
                        std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto opened = Database::open_with_options(dir, options());
  if (!opened) raise(SIGKILL);
  Database& db = **opened;
  testing::write_report(fd, "R\n");
  // Sometimes die at a chosen COMMIT point of a chosen transaction.
  const std::uint64_t victim = first_txn + rng() % 12;
  const int point = static_cast<int>(rng() % 4);  // 3: no chosen point
  std::uint64_t current = 0;
  db.commit_probe = [&](CommitPoint p) {
    if (current == victim && point < 3 && static_cast<int>(p) == point) raise(SIGKILL);
  };
  for (std::uint64_t txn = first_txn; txn < first_txn + 400; ++txn) {
    current = txn;
    std::vector<Op> ops(1 + rng() % 4);
    for (auto& o : ops)
      o = Op{static_cast<int>(rng() % 3), static_cast<int>(rng() % kKeys), rng() % 4 != 0};
    testing::write_report(fd, encode(txn, ops));
    if (!db.begin()) raise(SIGKILL);
    {
      LocalCluster lc(db);
      for (const auto& o : ops) {
        Document d = make_doc(o.table, o.key, txn);
        Bytes key = *primary_key_bytes({"id"}, d);
        auto r = o.put ? lc.put(kTables[o.table], key, d) : lc.del(kTables[o.table], key, d);
        if (!r) raise(SIGKILL);
      }
    }
    if (!db.commit()) raise(SIGKILL);
    testing::write_report(fd, "A " + std::to_string(txn) + "\n");
  }
  raise(SIGKILL);
  std::abort();
}

State read_state(const std::filesystem::path& dir) {
  auto opened = Database::open_with_options(dir, options());
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  State s;
  if (!opened) return s;
  for (int t = 0; t < 3; ++t) {
    auto rows = testing::visible_rows(**opened, kTables[t], nullptr);
    EXPECT_TRUE(rows.has_value());
    if (!rows) continue;
    for (const auto& [k, d] : *rows) {
      s[t][static_cast<int>(d.get("id")->as_int())] = Value::from_document(d).to_string();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / kJournalName));
  return s;
}

TEST(CrashLoop, CommittedTransactionsSurviveWholeOrNotAtAll) {
  const int cycles = base::testing::test_size("KVORIL_CRASH_CYCLES", 200, 1000);
  const auto dir = testing::fresh_dir("crash_loop");
  {
    auto db = *Database::open_with_options(dir, options());
    for (int t = 0; t < 3; ++t) {
      kvoril_sql::ast::CreateTable ct;
      ct.name = kTables[t];
      ct.primary_key = {"id"};
      ct.witness = true;
      if (t == 2) ct.toast_threshold = 64;
      ASSERT_TRUE(create_table(*db, ct));
    }
  }
  std::mt19937_64 rng(20261217);
  State model;
  std::uint64_t next_txn = 1;
  std::uint64_t acked_total = 0, inflight_kept = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::uint64_t seed = rng();
    // Kill after a random delay, reading what the child reports meanwhile. Most cycles start
    // the delay once the child has opened the database; some kill it while it opens (and so
    // while it may be replaying a journal).
    const bool during_open = rng() % 10 == 0;
    const auto report = testing::fork_until_killed(rng, 6000, during_open,
                                                   [&](int fd) { child(dir, fd, next_txn, seed); });
    ASSERT_TRUE(report) << "no pipe";

    // Intents in order; acknowledgements.
    std::vector<std::pair<std::uint64_t, std::vector<Op>>> intents;
    std::uint64_t last_ack = 0;
    std::istringstream in(*report);
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      std::string kind;
      std::uint64_t id = 0;
      ls >> kind >> id;
      if (kind == "R") continue;
      if (kind == "A") {
        last_ack = id;
        continue;
      }
      std::vector<Op> ops;
      for (std::string tok; ls >> tok;) {
        Op o{tok[0] - '0', std::stoi(tok.substr(2)), tok.back() == 'P'};
        ops.push_back(o);
      }
      intents.emplace_back(id, std::move(ops));
    }
    State with_acked = model;
    std::optional<std::pair<std::uint64_t, std::vector<Op>>> inflight;
    for (const auto& [id, ops] : intents) {
      if (id <= last_ack) {
        apply(with_acked, id, ops);
        ++acked_total;
      } else {
        ASSERT_FALSE(inflight.has_value()) << "two transactions in flight";
        inflight = std::make_pair(id, ops);
      }
    }
    if (!intents.empty()) next_txn = intents.back().first + 1;

    State got = read_state(dir);
    State with_inflight = with_acked;
    if (inflight) apply(with_inflight, inflight->first, inflight->second);
    if (got == with_acked) {
      model = with_acked;
    } else if (inflight && got == with_inflight) {
      model = with_inflight;
      ++inflight_kept;
    } else {
      ADD_FAILURE() << "state after the crash is neither the acknowledged transactions nor "
                       "those plus the one in flight";
      return;
    }
  }
  RecordProperty("acknowledged", static_cast<int>(acked_total));
  RecordProperty("inflight_kept", static_cast<int>(inflight_kept));
  std::printf("crash loop: %d cycles, %llu acknowledged commits, %llu in-flight commits kept\n",
              cycles, static_cast<unsigned long long>(acked_total),
              static_cast<unsigned long long>(inflight_kept));
}

}  // namespace
}  // namespace kvoril_engine::exec
