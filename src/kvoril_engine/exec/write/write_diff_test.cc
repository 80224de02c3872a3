// Random writes against an indexed table and its unindexed twin: INSERT (plain and ON CONFLICT,
// key-setting merges included), UPDATE of keys, unique and indexed columns, and DELETE, one at a
// time or grouped in transactions. The twin, which refuses nothing for uniqueness, tells what each
// statement should do: the indexed table must end equal to it, refuse exactly the statements
// whose outcome would hold a unique value twice, and be unchanged by every refusal. After every
// step its secondary entries are the ones its rows give and every unique value of a row is
// claimed by that row.
//
// KVORIL_WRITE_DIFF_STATEMENTS sets the number of statements (default 300),
// KVORIL_WRITE_DIFF_SEED the seed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;
using testing::ScriptDriver;
using Contents = std::vector<std::pair<Bytes, std::string>>;

// Unique (u) and (a, b), secondary v; the twin has none of them.
const std::vector<std::pair<std::string, std::vector<std::string>>> kUniques = {
    {"ix_u", {"u"}}, {"ix_ab", {"a", "b"}}};
const std::vector<std::pair<std::string, std::vector<std::string>>> kIndexes = {
    {"ix_u", {"u"}}, {"ix_ab", {"a", "b"}}, {"ix_v", {"v"}}};

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::string statement(const std::string& t) {
    switch (pick(10)) {
      case 0:
      case 1:
        return "INSERT INTO " + t + " (id, v, u, a, b) VALUES " + rows();
      case 2:
        return "INSERT INTO " + t + " (id, v, u, a, b) VALUES " + rows() +
               " ON CONFLICT DO NOTHING";
      case 3: {
        const std::string sets[] = {"u = excluded.u", "id = " + id(), "id = id + 1, a = excluded.a",
                                    "v = excluded.v, b = excluded.b", "u = u + 1"};
        return "INSERT INTO " + t + " (id, v, u, a, b) VALUES " + rows() +
               " ON CONFLICT DO UPDATE SET " + sets[pick(5)];
      }
      case 4:
      case 5: {
        static const char* kSets[] = {
            "u = %u", "u = u + 1",    "u = NULL", "a = %a, b = %b",       "b = 2 - b",
            "v = %v", "id = id + %k", "id = %i",  "id = id + %k, u = %u", "u = 5 - u"};
        return "UPDATE " + t + " SET " + fill(kSets[pick(10)]) + where();
      }
      case 6: {
        return "UPDATE " + t + " SET id = id + " + std::to_string(1 + pick(12)) + where();
      }
      default:
        return "DELETE FROM " + t + where();
    }
  }

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

 private:
  std::string id() { return std::to_string(1 + pick(12)); }
  std::string maybe_null(std::string v) { return pick(5) == 0 ? "NULL" : v; }
  std::string u() { return maybe_null(std::to_string(pick(6))); }
  std::string a() { return maybe_null(pick(2) ? "'x'" : "'y'"); }
  std::string b() { return maybe_null(std::to_string(pick(3))); }
  std::string v() { return maybe_null(std::to_string(pick(4))); }

  std::string rows() {
    std::string out;
    for (std::size_t i = 0, n = 1 + pick(2); i < n; ++i) {
      out += (i ? ", (" : "(") + id() + ", " + v() + ", " + u() + ", " + a() + ", " + b() + ")";
    }
    return out;
  }

  std::string fill(std::string s) {
    for (std::size_t at; (at = s.find('%')) != std::string::npos;) {
      const char c = s[at + 1];
      const std::string by = c == 'u'   ? u()
                             : c == 'a' ? a()
                             : c == 'b' ? b()
                             : c == 'v' ? v()
                             : c == 'k' ? std::to_string(1 + pick(5))
                                        : id();
      s.replace(at, 2, by);
    }
    return s;
  }

  std::string where() {
    switch (pick(7)) {
      case 0:
        return "";
      case 1:
        return " WHERE id = " + id();
      case 2:
        return " WHERE id > " + id();
      case 3:
        return " WHERE v = " + std::to_string(pick(4));
      case 4:
        return " WHERE u = " + std::to_string(pick(6));
      case 5:
        return " WHERE a = 'x' AND b = " + std::to_string(pick(3));
      default:
        return " WHERE u IS NULL";
    }
  }

  std::mt19937_64 rng_;
};

class WriteDiff : public ::testing::Test {
 protected:
  WriteDiff() : driver_(testing::fresh_dir("write_diff"), options()) {}

  EngineOptions options() {
    EngineOptions o;
    // The clock stands still: a claim only the window would free shows as a refusal.
    o.wall_clock = [] { return std::uint64_t{1'700'000'000'000}; };
    return o;
  }
  std::vector<std::string> on_twin(const std::string& s) {
    std::swap(driver_.session(), twin_session_);
    auto out = driver_.exec(s);
    std::swap(driver_.session(), twin_session_);
    return out;
  }
  std::vector<std::string> on_ix(const std::string& s) { return driver_.exec(s); }
  static std::string twin_of(const std::string& s) {
    std::string out = s;
    for (std::size_t at = 0; (at = out.find(" ix", at)) != std::string::npos; at += 3) {
      out.replace(at, 3, " tw");
    }
    return out;
  }
  // The rows as the session whose transaction is `txn` sees them.
  Contents contents(const std::string& table, const std::optional<TxnBuffer>& txn) {
    Contents out;
    auto rows = testing::visible_rows(*driver_.db(), table, txn ? &*txn : nullptr);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows) {
      for (const auto& [k, d] : *rows) out.emplace_back(k, Value::from_document(d).to_string());
    }
    return out;
  }
  // Whether the rows hold some unique value twice (NULL being no value).
  bool holds_duplicate(const std::string& table, const std::optional<TxnBuffer>& txn) {
    auto rows = testing::visible_rows(*driver_.db(), table, txn ? &*txn : nullptr);
    EXPECT_TRUE(rows);
    if (!rows) return false;
    for (const auto& [index, paths] : kUniques) {
      std::set<Bytes> seen;
      for (const auto& [k, d] : *rows) {
        auto t = Database::unique_value_of(d, paths);
        if (t && !seen.insert(uniq_entry_key(*t)).second) return true;
      }
    }
    return false;
  }
  // Index entries and claims of the indexed table against its stored rows.
  void check_indexes(const std::string& where) {
    auto rows = testing::visible_rows(*driver_.db(), "ix", nullptr);
    ASSERT_TRUE(rows);
    for (const auto& [index, paths] : kIndexes) {
      std::set<Bytes> want;
      for (const auto& [k, d] : *rows) {
        for (const auto& t : index_value_tuples(d, paths)) want.insert(index_entry_key(t, k));
      }
      std::set<Bytes> got;
      auto scanned = driver_.db()->index_engines().at(index)->scan();
      ASSERT_TRUE(scanned);
      for (const auto& e : *scanned) got.insert(e.key);
      EXPECT_EQ(got, want) << "entries of " << index << " after " << where;
    }
    for (const auto& [index, paths] : kUniques) {
      std::map<Bytes, Bytes> want;  // claim key -> owner
      for (const auto& [k, d] : *rows) {
        if (auto t = Database::unique_value_of(d, paths)) want[uniq_entry_key(*t)] = k;
      }
      std::map<Bytes, Bytes> got;
      Engine* side = *driver_.db()->table_engine_mut(uniq_table(index));
      auto scanned = side->scan();
      ASSERT_TRUE(scanned);
      for (const auto& e : *scanned) {
        auto rec = Value::decode(e.value);
        ASSERT_TRUE(rec && rec->get_document());
        const Value* owner = rec->get_document()->get("owner");
        ASSERT_TRUE(owner && owner->get_bytes());
        got[e.key] = *owner->get_bytes();
      }
      EXPECT_EQ(got, want) << "claims of " << index << " after " << where;
    }
  }

  // One statement outside a transaction: the twin tries it in a transaction it rolls back, then
  // the indexed table runs it.
  void single(const std::string& st) {
    const std::string tw = twin_of(st);
    const Contents before = contents("ix", std::nullopt);
    ASSERT_EQ(on_twin("BEGIN"), std::vector<std::string>{"ok"});
    const auto predicted = on_twin(tw);
    const Contents after = contents("tw", twin_session_);
    const bool duplicate = holds_duplicate("tw", twin_session_);
    ASSERT_EQ(on_twin("ROLLBACK"), std::vector<std::string>{"ok"});
    const auto got = on_ix(st);
    ASSERT_EQ(got.size(), 1u) << st;
    const bool refused_by_twin = predicted.size() == 1 && predicted[0].starts_with("error: ");
    if (refused_by_twin || duplicate) {
      EXPECT_TRUE(got[0].starts_with("error: ")) << st << " gave " << got[0];
      if (!refused_by_twin) {
        EXPECT_TRUE(got[0].starts_with("error: unique violation: ")) << st << " gave " << got[0];
      }
      EXPECT_EQ(contents("ix", std::nullopt), before) << "refused " << st << " changed rows";
      ++refused_;
      return;
    }
    EXPECT_EQ(got, predicted) << st;
    EXPECT_EQ(on_twin(tw), predicted) << tw;
    EXPECT_EQ(contents("ix", std::nullopt), after) << st;
  }

  // Statements in one transaction on each side; the commit of the indexed table is refused
  // exactly when the twin's outcome holds a duplicate.
  void transaction(Gen& gen, std::size_t n, std::size_t& done) {
    const Contents before = contents("ix", std::nullopt);
    ASSERT_EQ(on_ix("BEGIN"), std::vector<std::string>{"ok"});
    ASSERT_EQ(on_twin("BEGIN"), std::vector<std::string>{"ok"});
    for (std::size_t i = 0; i < n; ++i, ++done) {
      const std::string st = gen.statement("ix");
      const Contents mine = contents("ix", driver_.session());
      const auto got = on_ix(st);
      ASSERT_EQ(got.size(), 1u) << st;
      if (got[0].starts_with("error: unique violation: ")) {
        // Refused within the statement: it left nothing in the transaction, and the twin skips it.
        EXPECT_EQ(contents("ix", driver_.session()), mine) << "refused " << st << " changed rows";
        ++refused_;
        continue;
      }
      const auto twin = on_twin(twin_of(st));
      EXPECT_EQ(got, twin) << st;
      EXPECT_EQ(contents("ix", driver_.session()), contents("tw", twin_session_)) << st;
    }
    const bool duplicate = holds_duplicate("tw", twin_session_);
    const auto committed = on_ix("COMMIT");
    ASSERT_EQ(committed.size(), 1u);
    if (duplicate) {
      EXPECT_TRUE(committed[0].starts_with("error: unique violation: ")) << committed[0];
      EXPECT_EQ(contents("ix", std::nullopt), before) << "a refused commit changed rows";
      EXPECT_EQ(on_twin("ROLLBACK"), std::vector<std::string>{"ok"});
      ++refused_;
    } else {
      EXPECT_EQ(committed, std::vector<std::string>{"ok"});
      EXPECT_EQ(on_twin("COMMIT"), std::vector<std::string>{"ok"});
    }
  }

  ScriptDriver driver_;
  std::optional<TxnBuffer> twin_session_;
  std::size_t refused_ = 0;
};

TEST_F(WriteDiff, IndexedTableMatchesItsUnindexedTwin) {
  std::size_t statements = 300;
  if (const char* env = std::getenv("KVORIL_WRITE_DIFF_STATEMENTS")) statements = std::atoi(env);
  std::uint64_t seed = 74;
  if (const char* env = std::getenv("KVORIL_WRITE_DIFF_SEED"))
    seed = std::strtoull(env, nullptr, 10);
  for (const auto& fault : driver_.run(R"sql(
    open
    CREATE TABLE ix (PRIMARY KEY (id))
    CREATE UNIQUE INDEX ix_u ON ix (u)
    CREATE UNIQUE INDEX ix_ab ON ix (a, b)
    CREATE INDEX ix_v ON ix (v)
    CREATE TABLE tw (PRIMARY KEY (id))
  )sql")) {
    FAIL() << fault;
  }
  Gen gen(seed);
  std::size_t done = 0;
  std::size_t next_reopen = 100;
  while (done < statements && !HasFailure()) {
    const std::string where =
        "statement " + std::to_string(done) + " (seed " + std::to_string(seed) + ")";
    if (gen.pick(4) == 0) {
      transaction(gen, 1 + gen.pick(4), done);
    } else {
      single(gen.statement("ix"));
      ++done;
    }
    check_indexes(where);
    EXPECT_EQ(contents("ix", std::nullopt), contents("tw", std::nullopt)) << where;
    if (done >= next_reopen) {
      next_reopen += 100;
      ASSERT_EQ(driver_.exec("reopen"), std::vector<std::string>{"ok"});
      EXPECT_EQ(contents("ix", std::nullopt), contents("tw", std::nullopt)) << "after reopen";
      check_indexes("reopen");
    }
  }
  // The run is only worth something when it refused some statements and took most.
  EXPECT_GT(refused_, 0u);
  EXPECT_LT(refused_, done);
}

}  // namespace
}  // namespace kvoril_engine::exec
