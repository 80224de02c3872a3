// Every access path against the full scan: random tables with secondary, unique, composite and
// multikey indexes hold values of every kind, and each random statement must give exactly what
// the same statement gives with its filter written `(P) OR FALSE`, which no key or index path
// can take.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;

constexpr const char* kFullScan = "[\"access\",\"full table scan (streaming k-way merge)\"]";

// Values as SQL literals; the Int ones near 2^60 are apart by less than a double can tell.
const std::vector<std::string> kScalars = {
    "NULL",
    "0",
    "1",
    "2",
    "5",
    "-3",
    "1.5",
    "2.0",
    "-0.0",
    "1152921504606846976",
    "1152921504606846977",
    "1152921504606847076",
    "1152921504606846975",
    "1152921504606847233",
    "1152921504606846976.0",
    "'a'",
    "'b'",
    "'c'",
    "'ab'",
    "''",
    "'2020-01-01'",
    "TRUE",
    "FALSE",
};
const std::vector<std::string> kComposites = {
    "[1, 2]",  "['a']",       "['a', 'b']", "[]",       "[1152921504606846977]",
    "[['a']]", "[NULL, 'b']", "{k: 1}",     "{k: 'a'}",
};
// Instants are not stored: the ORDER BY comparison of an instant with a text that names none
// falls back to the kinds' order while the instant compares with numbers by value, so a column
// of instants, texts and numbers has no total order, and sorts by different means may differ.
const std::vector<std::string> kStoredOnly = {"{k: [1, 'a']}", "'x'"};

const std::vector<std::string> kColumns = {"a", "b", "s", "g", "u", "tags"};

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string literal(bool composites) {
    if (composites && chance(20)) return kComposites[pick(static_cast<int>(kComposites.size()))];
    return kScalars[pick(static_cast<int>(kScalars.size()))];
  }
  std::string stored_value() {
    if (chance(4)) return kStoredOnly[pick(static_cast<int>(kStoredOnly.size()))];
    return literal(true);
  }

  std::string column() {
    if (chance(15)) return "id";
    return kColumns[pick(static_cast<int>(kColumns.size()))];
  }

  std::string atom() {
    const std::string c = column();
    switch (pick(9)) {
      case 0:
        return c + " IS NULL";
      case 1:
        return c + " IS NOT NULL";
      case 2:
        return c + " BETWEEN " + literal(false) + " AND " + literal(false);
      case 3:
        return c + " IN (" + literal(true) + ", " + literal(false) + ")";
      case 4: {
        const std::string lit = literal(false);
        return "(" + c + " <> " + lit + " OR " + c + " IS NULL)";
      }
      case 5:
        return literal(true) + " " + op() + " " + c;
      default:
        return c + " " + op() + " " + literal(true);
    }
  }

  std::string filter() {
    std::string f = atom();
    const int more = pick(3);
    for (int i = 0; i < more; ++i) {
      const std::string next = chance(15) ? "NOT (" + atom() + ")" : atom();
      f = chance(80) ? f + " AND " + next : "(" + f + ") OR (" + next + ")";
    }
    return f;
  }

 private:
  std::string op() {
    static const char* kOps[] = {"=", "=", "<>", "<", "<=", ">", ">="};
    return kOps[pick(7)];
  }

  std::mt19937 rng_;
};

struct Tally {
  int statements = 0;
  int failures = 0;
  int index_plans = 0;
};

class PlanDiff {
 public:
  PlanDiff(ScriptDriver& d, Gen& gen, Tally& tally, std::string table)
      : d_(d), gen_(gen), tally_(tally), table_(std::move(table)) {}

  // Runs the statement with the filter and with `(filter) OR FALSE`; both must print the same.
  // The ORDER BY of the scanned form (`scan_tail`) sorts by an expression, which no ordered walk
  // of a key or an index serves.
  void compare(const std::string& head, const std::string& filter, const std::string& tail,
               const std::string& scan_tail) {
    const std::string planned = head + " WHERE " + filter + tail;
    const std::string scanned = head + " WHERE (" + filter + ") OR FALSE" + scan_tail;
    const auto want = d_.exec(scanned);
    const auto got = d_.exec(planned);
    ++tally_.statements;
    if (got != want && ++tally_.failures <= 12) {
      ADD_FAILURE() << planned << "\n planned: " << joined(got) << "\n scanned: " << joined(want)
                    << "\n plan: " << joined(d_.exec("EXPLAIN " + planned));
    }
  }

  // The scanned form must be a full scan, or it would prove nothing.
  void check_scan(const std::string& head, const std::string& filter, const std::string& tail,
                  const std::string& scan_tail) {
    const auto plan = d_.exec("EXPLAIN " + head + " WHERE (" + filter + ") OR FALSE" + scan_tail);
    bool full = false;
    for (const auto& line : plan) full = full || line == kFullScan;
    if (!full && ++tally_.failures <= 12) {
      ADD_FAILURE() << "not a full scan: " << head << " WHERE (" << filter << ") OR FALSE"
                    << scan_tail << "\n " << joined(plan);
    }
    for (const auto& line : d_.exec("EXPLAIN " + head + " WHERE " + filter + tail)) {
      if (line.find("index") != std::string::npos && line.find("full table") == std::string::npos)
        ++tally_.index_plans;
    }
  }

  void round_of_queries(int queries) {
    for (int q = 0; q < queries; ++q) {
      const std::string f = gen_.filter();
      const std::string from = " FROM " + table_;
      if (q % 8 == 0) check_scan("SELECT *" + from, f, "", "");
      compare("SELECT *" + from, f, "", "");
      compare("SELECT COUNT(*)" + from, f, "", "");
      const std::string col = gen_.chance(20) ? "id" : kColumns[gen_.pick(5)];
      const std::string dir = gen_.chance(40) ? " DESC" : "";
      const std::string limit = " LIMIT " + std::to_string(1 + gen_.pick(6));
      const bool second = gen_.chance(20);
      const std::string order = " ORDER BY " + col + dir + (second ? ", a" : "") + limit;
      const std::string scan_order = " ORDER BY coalesce(" + col + ", NULL)" + dir +
                                     (second ? ", coalesce(a, NULL)" : "") + limit;
      if (q % 8 == 4) check_scan("SELECT id, " + col + from, f, order, scan_order);
      compare("SELECT id, " + col + from, f, order, scan_order);
      if (q % 2 == 0) compare("SELECT id, a" + from, f, limit, limit);
    }
  }

 private:
  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : " | ") + l;
    return out;
  }

  ScriptDriver& d_;
  Gen& gen_;
  Tally& tally_;
  std::string table_;
};

std::string insert_row(Gen& gen, const std::string& table, const std::string& id) {
  std::string cols = "id", vals = id;
  for (const auto& c : kColumns) {
    if (gen.chance(15)) continue;  // the column is missing from the row
    cols += ", " + c;
    vals += ", " + (c == "u" && gen.chance(60) ? id : gen.stored_value());
  }
  return "INSERT INTO " + table + " (" + cols + ") VALUES (" + vals + ")";
}

TEST(PlanDifferential, EveryPathGivesTheRowsCountsAndOrderOfTheFullScan) {
  const char* env = std::getenv("KVORIL_PLAN_DIFF_ROUNDS");
  const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 10;
  ScriptDriver d(testing::fresh_dir("plan_diff"), EngineOptions{});
  ASSERT_EQ(d.exec("open"), std::vector<std::string>{"ok"});
  Tally tally;
  int inserted = 0, tried = 0;
  for (int round = 0; round < rounds; ++round) {
    Gen gen(static_cast<std::uint32_t>(7000 + round));
    const std::string t = "p" + std::to_string(round);
    ASSERT_EQ(d.exec("CREATE TABLE " + t + " (PRIMARY KEY (id))"), std::vector<std::string>{"ok"});
    const std::vector<std::string> indexes = {
        "CREATE INDEX " + t + "_a ON " + t + " (a)",
        "CREATE INDEX " + t + "_ab ON " + t + " (a, b)",
        "CREATE UNIQUE INDEX " + t + "_u ON " + t + " (u)",
        "CREATE INDEX " + t + "_tags ON " + t + " (tags[])",
        "CREATE INDEX " + t + "_s ON " + t + " (s)",
        "CREATE INDEX " + t + "_g ON " + t + " (g)",
    };
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      if (round == 0 || gen.chance(60)) {
        ASSERT_EQ(d.exec(indexes[i]), std::vector<std::string>{"ok"}) << indexes[i];
      }
    }
    // Keys of several kinds in every other table, so that key paths meet mixed kinds too.
    for (int i = 0; i < 60; ++i) {
      std::string id = std::to_string(i);
      if (round % 2 == 1 && i % 5 == 1) id = "'k" + std::to_string(i) + "'";
      if (round % 2 == 1 && i % 7 == 3) id = std::to_string(i) + ".5";
      ++tried;
      if (d.exec(insert_row(gen, t, id)) == std::vector<std::string>{"affected 1"}) ++inserted;
    }
    PlanDiff diff(d, gen, tally, t);
    diff.round_of_queries(14);
    // The open transaction's own writes: reads merge them over the stored rows.
    ASSERT_EQ(d.exec("BEGIN"), std::vector<std::string>{"ok"});
    for (int i = 0; i < 6; ++i) d.exec(insert_row(gen, t, std::to_string(100 + i)));
    d.exec("DELETE FROM " + t + " WHERE id = " + std::to_string(gen.pick(60)));
    d.exec("UPDATE " + t + " SET a = " + gen.literal(false) +
           " WHERE id = " + std::to_string(gen.pick(60)));
    diff.round_of_queries(4);
    ASSERT_EQ(d.exec("ROLLBACK"), std::vector<std::string>{"ok"});
  }
  // The data and the statements must have been such that index paths were taken at all.
  EXPECT_GT(inserted, tried * 3 / 4);
  EXPECT_GT(tally.index_plans, rounds);
  EXPECT_EQ(tally.failures, 0) << "of " << tally.statements << " statements";
}

}  // namespace
}  // namespace kvoril_engine::exec
