// Random time-series tables and random aggregate SELECTs of the shapes the planner answers from
// partial states: each answer must equal the raw-rows answer of the same engine and, but for
// FIRST and LAST, SQLite's over the same rows as a plain table. The tables have several fields, series without every key label,
// late samples, flushes and rollups.
//
// The statements read only the fields they name, so SQLite is told the same: when a statement
// names fields, only rows holding one of them take part. Float SUM and AVG are compared to 1e-12
// relative (partial states add in another order); everything else exactly. Time buckets are
// compared as integers.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/exec/ts/ts_select.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/testing/sqlite_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_engine/ts_query/ts_plan.h"
#include "kvoril_engine/ts_query/ts_rollup_read.h"
#include "kvoril_sql/parser.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_engine::exec {
namespace {

using Rows = testing::SqliteRows;

using testing::Sqlite;

const std::vector<std::string> kFields = {"cpu", "mem", "disk"};
const std::vector<std::string> kHosts = {"h0", "h1", "h2", "h3"};
const std::vector<std::string> kRegions = {"eu", "us", ""};  // "" : no region label
constexpr std::int64_t kSpanMs = 2 * 3'600'000;

// One output column: compared exactly, or as a float to 1e-12 relative.
struct Column {
  std::string kvoril;
  std::string sqlite;
  bool approx = false;
};

// A label condition of the WHERE: name, equal (or not), value.
struct LabelCond {
  std::string name;
  bool equal;
  std::string value;
};

struct Statement {
  std::string kvoril;
  std::string sqlite_head;  // SELECT … FROM m
  std::vector<std::string> sqlite_where;
  std::string sqlite_tail;  // GROUP BY … HAVING …
  std::vector<bool> approx;
  std::set<std::string> named;  // fields read
  bool count_star = false;
  bool sqlite_has_it = true;  // SQLite has no FIRST and LAST by time
  std::vector<LabelCond> labels;
};

// With a single field among the series its label conditions select, COUNT(*) counts that field,
// which the statement then reads (the store's rule: a missing label is the empty string).
std::string sqlite_text(const Statement& st, const std::vector<exec::TsLabels>& series) {
  std::set<std::string> named = st.named;
  if (st.count_star) {
    std::set<std::string> fields;
    for (const auto& labels : series) {
      bool keep = true;
      std::string field;
      for (const auto& c : st.labels) {
        std::string v;
        for (const auto& [n, value] : labels) {
          if (n == c.name) v = value;
        }
        keep = keep && (v == c.value) == c.equal;
      }
      for (const auto& [n, value] : labels) {
        if (n == "__field__") field = value;
      }
      if (keep) fields.insert(field);
    }
    if (fields.size() == 1) named.insert(*fields.begin());
  }
  std::vector<std::string> where = st.sqlite_where;
  if (!named.empty()) {
    std::string any;
    for (const auto& f : named) any += (any.empty() ? "" : " OR ") + f + " IS NOT NULL";
    where.push_back("(" + any + ")");
  }
  std::string out = st.sqlite_head;
  for (std::size_t i = 0; i < where.size(); ++i) out += (i ? " AND " : " WHERE ") + where[i];
  return out + st.sqlite_tail;
}

Value normalized(const Value& v) {
  if (const auto* t = v.get_timestamp()) return Value::from_int(*t);
  return v;
}

bool same(const Value& a, const Value& b, bool approx) {
  const Value x = normalized(a), y = normalized(b);
  if (approx && x.get_float() && y.get_float()) {
    const double p = *x.get_float(), q = *y.get_float();
    return std::fabs(p - q) <= 1e-12 * std::max(std::fabs(p), std::fabs(q));
  }
  // SQLite's AVG of integers and our float-valued SUM meet as numbers.
  if (x.get_float() && y.get_int()) return *x.get_float() == static_cast<double>(*y.get_int());
  if (x.get_int() && y.get_float()) return static_cast<double>(*x.get_int()) == *y.get_float();
  return x == y;
}

Rows sorted(Rows rows) {
  for (auto& r : rows) {
    for (auto& v : r) v = normalized(v);
  }
  return testing::sorted_rows(std::move(rows));
}

std::string show(const Rows& rows) { return testing::show_rows(rows); }

// Equal as multisets; the sort puts groups whose floats differ in the last bits side by side
// because every group leads with its exact key columns.
bool same_rows(const Rows& a, const Rows& b, const std::vector<bool>& approx) {
  if (a.size() != b.size()) return false;
  const Rows x = sorted(a), y = sorted(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].size() != y[i].size() || x[i].size() != approx.size()) return false;
    for (std::size_t j = 0; j < x[i].size(); ++j) {
      if (!same(x[i][j], y[i][j], approx[j])) return false;
    }
  }
  return true;
}

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  // Half the time constants are sample times, so that off-by-one bounds show.
  std::int64_t time() {
    if (!times_.empty() && chance(50)) return times_[pick(static_cast<int>(times_.size()))];
    return std::uniform_int_distribution<std::int64_t>(0, kSpanMs)(rng_);
  }
  void set_times(std::vector<std::int64_t> times) { times_ = std::move(times); }
  std::mt19937_64& rng() { return rng_; }

  Statement statement() {
    std::vector<Column> cols;
    std::vector<std::string> group_k, group_s;
    std::set<std::string> named;  // fields the statement reads
    const int grouping = pick(6);
    std::vector<std::string> labels;
    if (grouping == 1 || grouping == 4) labels = {"host"};
    if (grouping == 2) labels = {"region"};
    if (grouping == 3) labels = {"host", "region"};
    for (const auto& l : labels) {
      cols.push_back({l, l, false});
      group_k.push_back(l);
      group_s.push_back(l);
    }
    if (grouping >= 4) {
      static const std::vector<std::int64_t> widths = {30'000, 60'000, 300'000, 420'000, 600'000,
                                                        3'600'000};
      const std::int64_t w = widths[pick(static_cast<int>(widths.size()))];
      const std::string b = "time_bucket(" + std::to_string(w) + ", ts)";
      const std::string bs = "(ts / " + std::to_string(w) + ") * " + std::to_string(w);
      cols.push_back({b, bs, false});
      group_k.push_back(b);
      group_s.push_back(bs);
    }
    bool count_star = false;
    bool sqlite_has_it = true;
    const int aggs = 1 + pick(3);
    for (int i = 0; i < aggs; ++i) {
      const std::string f = kFields[pick(3)];
      switch (pick(7)) {
        case 0:
          cols.push_back({"count(" + f + ")", "count(" + f + ")", false});
          named.insert(f);
          break;
        case 1:
          cols.push_back({"sum(" + f + ")", "sum(" + f + ")", true});
          named.insert(f);
          break;
        case 2:
          cols.push_back({"avg(" + f + ")", "avg(" + f + ")", true});
          named.insert(f);
          break;
        case 3:
          cols.push_back({"min(" + f + ")", "min(" + f + ")", false});
          named.insert(f);
          break;
        case 4:
          cols.push_back({"max(" + f + ")", "max(" + f + ")", false});
          named.insert(f);
          break;
        case 5:
          cols.push_back({"count(*)", "count(*)", false});
          count_star = true;
          break;
        default: {
          const std::string fn = chance(50) ? "first" : "last";
          cols.push_back({fn + "(" + f + ")", "", false});
          named.insert(f);
          sqlite_has_it = false;
          break;
        }
      }
    }
    Statement out;
    std::vector<std::string> where;
    const int conjuncts = pick(4);
    for (int i = 0; i < conjuncts; ++i) {
      switch (pick(8)) {
        case 0:
          where.push_back("ts >= " + std::to_string(time()));
          break;
        case 1:
          where.push_back("ts < " + std::to_string(time()));
          break;
        case 2:
          where.push_back(std::to_string(time()) + " >= ts");
          break;
        case 3: {
          const std::string h = kHosts[pick(4)];
          where.push_back("host = '" + h + "'");
          out.labels.push_back({"host", true, h});
          break;
        }
        case 4: {
          const std::string r = kRegions[pick(2)];
          where.push_back("region <> '" + r + "'");
          out.labels.push_back({"region", false, r});
          break;
        }
        case 5: {
          const std::string r = kRegions[pick(2)];
          where.push_back("region = '" + r + "'");
          out.labels.push_back({"region", true, r});
          break;
        }
        case 6:
          where.push_back("ts > " + std::to_string(time()) + ".5");
          break;
        default: {
          // Not pushable: answered from rows on both sides.
          const std::string f = kFields[pick(3)];
          named.insert(f);
          where.push_back(f + " > " + std::to_string(pick(100)));
          break;
        }
      }
    }
    std::string having;
    if (!group_k.empty() && chance(25)) {
      const std::string f = kFields[pick(3)];
      named.insert(f);
      having = " HAVING count(" + f + ") > " + std::to_string(pick(20));
    }
    std::string k = "SELECT ", s = "SELECT ";
    for (std::size_t i = 0; i < cols.size(); ++i) {
      k += (i ? ", " : "") + cols[i].kvoril;
      s += (i ? ", " : "") + cols[i].sqlite;
      out.approx.push_back(cols[i].approx);
    }
    k += " FROM m";
    s += " FROM m";
    out.sqlite_head = s;
    out.sqlite_where = where;
    for (std::size_t i = 0; i < where.size(); ++i) k += (i ? " AND " : " WHERE ") + where[i];
    std::string tail;
    for (std::size_t i = 0; i < group_k.size(); ++i) {
      k += (i ? ", " : " GROUP BY ") + group_k[i];
      tail += (i ? ", " : " GROUP BY ") + group_s[i];
    }
    k += having;
    out.sqlite_tail = tail + having;
    out.kvoril = k;
    out.named = named;
    out.count_star = count_star;
    out.sqlite_has_it = sqlite_has_it;
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::int64_t> times_;
};

class TsPlanDiff : public ::testing::Test {
 protected:
  // A fresh database per table.
  void open(const std::string& name) {
    driver_.reset();
    driver_ = std::make_unique<testing::ScriptDriver>(testing::fresh_dir(name), EngineOptions{});
    for (const char* sql : {"open", "CREATE TIMESERIES TABLE m (SERIES KEY (host, region))",
                            "CREATE ROLLUP m1 ON m BUCKET 1m", "CREATE ROLLUP m5 ON m BUCKET 5m"}) {
      ASSERT_EQ(driver_->exec(sql), std::vector<std::string>{"ok"}) << sql;
    }
  }
  Database& db() { return *driver_->db(); }

  // Samples in rounds: mostly moving forward per series, some late, a flush now and then.
  void fill(Gen& g) {
    std::map<kvoril_tsdb::Labels, std::int64_t> newest;
    std::vector<kvoril_tsdb::Labels> series;
    for (const auto& h : kHosts) {
      for (const auto& r : kRegions) {
        if (!g.chance(60)) continue;
        for (const auto& f : kFields) {
          if (!g.chance(70)) continue;
          kvoril_tsdb::Labels l = {{"__field__", f}, {"host", h}};
          if (!r.empty()) l.push_back({"region", r});
          series.push_back(l);
        }
      }
    }
    for (int round = 0; round < 6; ++round) {
      std::vector<kvoril_tsdb::store::TsRow> rows;
      for (const auto& l : series) {
        const int n = g.pick(40);
        for (int i = 0; i < n; ++i) {
          std::int64_t& t = newest[l];
          std::int64_t at;
          if (g.chance(10) && t > 0) {
            at = std::max<std::int64_t>(0, t - g.pick(600'000));  // late
          } else {
            t = std::min<std::int64_t>(kSpanMs, t + 1 + g.pick(120'000));
            at = t;
          }
          const double v = std::uniform_real_distribution<double>(0, 100)(g.rng());
          rows.push_back({l, at, std::round(v * 1000) / 1000 + (g.chance(20) ? 0.1 : 0)});
        }
      }
      std::shuffle(rows.begin(), rows.end(), g.rng());
      auto got = ts_append(db(), "m", rows);
      ASSERT_TRUE(got) << got.error().to_string();
      if (g.chance(50)) ASSERT_TRUE(ts_flush(db(), "m"));
    }
  }

  // The store's samples as rows of a plain table: one per series and time.
  void load(Sqlite& lite) {
    lite.exec("CREATE TABLE m (host TEXT, region TEXT, ts INTEGER, cpu REAL, mem REAL, disk REAL)");
    auto all = exec::ts_query(db(), "m", {}, ts_query::kTsMin, ts_query::kTsMax);
    ASSERT_TRUE(all) << all.error().to_string();
    std::map<std::tuple<std::string, std::string, std::int64_t>, std::map<std::string, double>>
        rows;
    for (const auto& [labels, samples] : *all) {
      series_.emplace_back(labels.begin(), labels.end());
      std::string host, region, field;
      for (const auto& [name, value] : labels) {
        if (name == "host") host = value;
        if (name == "region") region = value;
        if (name == "__field__") field = value;
      }
      for (const auto& s : samples) {
        rows[{host, region, s.ts}][field] = s.value;
        times_.push_back(s.ts);
      }
    }
    ASSERT_GT(rows.size(), 50u);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lite.handle(), "INSERT INTO m VALUES (?, ?, ?, ?, ?, ?)", -1, &st,
                                 nullptr),
              SQLITE_OK);
    lite.exec("BEGIN");
    for (const auto& [key, fields] : rows) {
      const auto& [host, region, t] = key;
      sqlite3_bind_text(st, 1, host.c_str(), -1, SQLITE_TRANSIENT);
      if (region.empty()) {
        sqlite3_bind_null(st, 2);
      } else {
        sqlite3_bind_text(st, 2, region.c_str(), -1, SQLITE_TRANSIENT);
      }
      sqlite3_bind_int64(st, 3, t);
      for (int i = 0; i < 3; ++i) {
        auto it = fields.find(kFields[i]);
        if (it == fields.end()) {
          sqlite3_bind_null(st, 4 + i);
        } else {
          sqlite3_bind_double(st, 4 + i, it->second);
        }
      }
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    lite.exec("COMMIT");
  }

  std::unique_ptr<testing::ScriptDriver> driver_;
  std::vector<exec::TsLabels> series_;  // of the loaded table
  std::vector<std::int64_t> times_;       // its sample times
};

TEST_F(TsPlanDiff, PlannedAnswersEqualRawRowsAndSqlite) {
  int planned = 0, total = 0, rolled = 0;
  for (std::uint64_t seed : {47u, 4747u, 474747u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    open("ts_plan_diff_" + std::to_string(seed));
    if (HasFatalFailure()) return;
    Gen g(seed);
    fill(g);
    if (HasFatalFailure()) return;
    Sqlite lite;
    series_.clear();
    times_.clear();
    load(lite);
    if (HasFatalFailure()) return;
    g.set_times(times_);
    LocalCluster cluster(db());
    // Whether the older time of this table is answered from rollups.
    auto from_rollups = ts_query::read_rollups(cluster, "m", kFields, 600'000, false, {},
                                               ts_query::kTsMin, ts_query::kTsMax);
    ASSERT_TRUE(from_rollups) << from_rollups.error().to_string();
    if (!from_rollups->partials.empty()) ++rolled;
    for (int i = 0; i < 150; ++i) {
      const Statement st = g.statement();
      auto parsed = kvoril_sql::parser::parse(st.kvoril);
      ASSERT_TRUE(parsed) << st.kvoril;
      const Select& sel = *parsed->get_if<Select>();
      ++total;
      if (ts_query::plan_partials(sel)) ++planned;
      auto fast = run_select_impl(sel, cluster);
      ASSERT_TRUE(fast) << st.kvoril << ": " << fast.error().to_string();
      auto raw = run_ts_select(sel, cluster, {"host", "region"}, raw_ts_layer());
      ASSERT_TRUE(raw) << st.kvoril << ": " << raw.error().to_string();
      if (!st.sqlite_has_it) continue;
      const std::string sqlite = sqlite_text(st, series_);
      const Rows want = lite.query(sqlite);
      EXPECT_TRUE(same_rows(fast->rows, raw->rows, st.approx))
          << st.kvoril << "\nplanned:" << show(sorted(fast->rows))
          << "\nraw:" << show(sorted(raw->rows));
      EXPECT_TRUE(same_rows(fast->rows, want, st.approx))
          << st.kvoril << "\n" << sqlite << "\nplanned:" << show(sorted(fast->rows))
          << "\nsqlite:" << show(sorted(want));
    }
  }
  // Many statements must really take the partial path, or the comparison proves little.
  EXPECT_GT(planned * 3, total) << planned << " of " << total;
  EXPECT_GT(rolled, 0);
}

}  // namespace
}  // namespace kvoril_engine::exec
