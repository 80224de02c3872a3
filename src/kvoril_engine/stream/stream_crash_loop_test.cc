// Writes to a table with two change streams (one with pre-images), the process killed at random
// and at the COMMIT points: after every reopen each write's source version is stored exactly when
// its events are, every acknowledged write is there with its events once in each log, and the
// events of one write carry one id in both logs.
//
// KVORIL_STREAM_CRASH_CYCLES sets the number of kill cycles (default 25).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "base/test_sizes.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/stream_journal.h"
#include "kvoril_engine/testing/kill_loop.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::stream {
namespace {

using exec::CommitPoint;
using exec::Database;
using exec::EngineOptions;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
// Few keys make updates and deletes of existing rows frequent, which the "exit" and "delete"
// events need.
constexpr int kKeys = 8;

// seq is the number of the write that stored the row, kept in column s. It identifies the row's
// version.
struct Row {
  std::int64_t seq, v, w;
};
using State = std::map<int, Row>;  // key -> row

// One write: a put of (seq, v, w) or, with no row, a delete.
struct Write {
  std::uint64_t seq;
  int key;
  std::optional<Row> row;
};

std::string doc_text(int key, const Row& r) {
  Document d;
  d.insert("id", Value::from_int(key));
  d.insert("s", Value::from_int(r.seq));
  d.insert("v", Value::from_int(r.v));
  d.insert("w", Value::from_int(r.w));
  return Value::from_document(d).to_string();
}

// The event a stream logs: op, doc and old as texts ("" for no old).
struct Expected {
  std::string op, doc, old;
  bool operator==(const Expected&) const = default;
  friend void PrintTo(const Expected& e, std::ostream* os) {
    *os << e.op << " " << e.doc << " old=" << e.old;
  }
};

// "hi": v >= 50 with pre-images; "odd": w = 1 without.
std::optional<Expected> expect(bool hi, int key, const std::optional<Row>& before,
                               const std::optional<Row>& after) {
  auto holds = [&](const Row& r) { return hi ? r.v >= 50 : r.w == 1; };
  // Pre-images exist for "hi" alone, and an insert has none there either.
  const std::string old = hi && before ? doc_text(key, *before) : "";
  if (!after) {
    // A delete is logged when the removed row matched the condition, with that row as the doc.
    if (before && holds(*before)) return Expected{"delete", doc_text(key, *before), old};
    return std::nullopt;
  }
  if (holds(*after)) return Expected{"put", doc_text(key, *after), old};
  // The row matched before and no longer does. On "hi", going from v = 60 to v = 40 logs "exit"
  // with the new row as doc and the v = 60 row as old.
  if (before && holds(*before)) return Expected{"exit", doc_text(key, *after), old};
  return std::nullopt;
}

EngineOptions options() {
  EngineOptions o;
  o.flush_threshold_bytes = 1 << 16;
  return o;
}

// One report line per write: "I 17 3 P 60 1" is write 17 putting v = 60, w = 1 under key 3, and "I
// 17 3 D" deletes key 3. The row's seq is not repeated because it equals the write's.
std::string intent(const Write& w) {
  std::string out = "I " + std::to_string(w.seq) + " " + std::to_string(w.key);
  if (!w.row) return out + " D\n";
  return out + " P " + std::to_string(w.row->v) + " " + std::to_string(w.row->w) + "\n";
}

State read_rows(Database& db) {
  State s;
  auto rows = exec::testing::visible_rows(db, "t", nullptr);
  if (!rows) return s;
  for (const auto& [k, d] : *rows) {
    s[static_cast<int>(d.get("id")->as_int())] =
        Row{d.get("s")->as_int(), d.get("v")->as_int(), d.get("w")->as_int()};
  }
  return s;
}

// Runs in the forked process and leaves it by SIGKILL, so no destructor or orderly close tidies
// the files. It makes up to 400 writes from first_seq on, announcing each before and acknowledging
// it after.
[[noreturn]] void child(const std::filesystem::path& dir, int fd, std::uint64_t first_seq,
                        std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto opened = Database::open_with_options(dir, options());
  if (!opened) raise(SIGKILL);
  Database& db = **opened;
  State state = read_rows(db);
  exec::testing::write_report(fd, "R\n");
  // The victim is one of the first 12 writes. Points 0 to 2 kill inside its commit; with 3 the
  // probe never fires.
  const std::uint64_t victim = first_seq + rng() % 12;
  const int point = static_cast<int>(rng() % 4);  // 3: no chosen point
  // Sequence numbers start at 1, so 0 matches no victim.
  std::uint64_t current = 0;
  db.commit_probe = [&](CommitPoint p) {
    if (current == victim && point < 3 && static_cast<int>(p) == point) raise(SIGKILL);
  };
  for (std::uint64_t seq = first_seq; seq < first_seq + 400; ++seq) {
    current = seq;
    Write w{seq, static_cast<int>(rng() % kKeys), std::nullopt};
    if (!state.empty() && rng() % 4 == 0) {
      // Deletes pick a key that is present, so a delete really changes the table. The parent
      // relies on this to tell a stored write from a lost one.
      w.key = std::next(state.begin(), static_cast<long>(rng() % state.size()))->first;
    } else {
      w.row = Row{static_cast<std::int64_t>(seq), static_cast<std::int64_t>(rng() % 100),
                  static_cast<std::int64_t>(rng() % 2)};
    }
    const std::string k = std::to_string(w.key);
    std::string sql;
    if (!w.row) {
      sql = "DELETE FROM t WHERE id = " + k;
    } else {
      const std::string s = std::to_string(w.row->seq), v = std::to_string(w.row->v),
                        x = std::to_string(w.row->w);
      sql = state.contains(w.key)
                ? "UPDATE t SET s = " + s + ", v = " + v + ", w = " + x + " WHERE id = " + k
                : "INSERT INTO t (id, s, v, w) VALUES (" + k + ", " + s + ", " + v + ", " + x + ")";
    }
    // Must precede the statement: a write stored just before the kill would otherwise be unknown
    // to the parent.
    exec::testing::write_report(fd, intent(w));
    auto parsed = kvoril_sql::parser::parse(sql);
    // A failed statement ends the child without an acknowledgement, so the parent handles it like
    // an interrupted write.
    if (!parsed || !db.execute_session_statement("default", std::move(*parsed))) raise(SIGKILL);
    if (w.row) {
      state[w.key] = *w.row;
    } else {
      state.erase(w.key);
    }
    exec::testing::write_report(fd, "A " + std::to_string(seq) + "\n");
  }
  raise(SIGKILL);
  std::abort();
}

// Parallel vectors: ids[i] belongs to events[i].
struct Logged {
  std::vector<Expected> events;
  std::vector<std::string> ids;
};

Logged read_log(Database& db, const std::string& log) {
  Logged out;
  auto rows = exec::testing::visible_rows(db, log, nullptr);
  EXPECT_TRUE(rows) << rows.error().to_string();
  if (!rows) return out;
  for (const auto& [k, d] : *rows) {
    const Value* old = d.get("old");
    out.events.push_back(Expected{d.get("op")->as_string(), d.get("doc")->to_string(),
                                  old != nullptr ? old->to_string() : ""});
    out.ids.push_back(d.get("id")->as_string());
  }
  return out;
}

TEST(StreamCrashLoop, WritesAndTheirEventsSurviveTogether) {
  const int cycles = base::testing::test_size("KVORIL_STREAM_CRASH_CYCLES", 25, 125);
  const auto dir = exec::testing::fresh_dir("stream_crash_loop");
  {
    // The handle lives in its own block, so it is gone before the first child opens the directory.
    auto db = *Database::open_with_options(dir, options());
    for (const char* sql : {"CREATE TABLE t (PRIMARY KEY (id))",
                            "CREATE STREAM hi ON t WHEN (v >= 50) WITH (pre_image = 'true')",
                            "CREATE STREAM odd ON t WHEN (w = 1)"}) {
      ASSERT_TRUE(db->execute_session_statement("default", *kvoril_sql::parser::parse(sql))) << sql;
    }
  }
  std::mt19937_64 rng(20261219);
  State model;
  std::vector<Expected> want_hi, want_odd;
  // Per applied write, the index of its event in each log (-1: none).
  std::vector<std::pair<long, long>> event_at;
  std::uint64_t next_seq = 1, acked_total = 0, inflight_kept = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::uint64_t seed = rng();
    const bool during_open = rng() % 10 == 0;
    const auto report = exec::testing::fork_until_killed(
        rng, 6000, during_open, [&](int fd) { child(dir, fd, next_seq, seed); });
    ASSERT_TRUE(report) << "no pipe";

    std::vector<Write> intents;
    std::uint64_t last_ack = 0;
    std::istringstream in(*report);
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      std::string kind;
      ls >> kind;
      // Acknowledgements arrive in rising order, so the last one covers all writes up to its
      // number.
      if (kind == "A") ls >> last_ack;
      if (kind != "I") continue;
      Write w{};
      std::string op;
      ls >> w.seq >> w.key >> op;
      if (op == "P") {
        Row r{static_cast<std::int64_t>(w.seq), 0, 0};
        ls >> r.v >> r.w;
        w.row = r;
      }
      intents.push_back(w);
    }
    // Plays one write onto a state. With record set it also appends the expected events and their
    // positions, which must happen once per stored write, so trial runs pass false.
    auto apply = [&](State& s, const Write& w, bool record) {
      const std::optional<Row> before =
          s.contains(w.key) ? std::optional<Row>(s.at(w.key)) : std::nullopt;
      if (record) {
        long hi = -1, odd = -1;
        if (auto e = expect(true, w.key, before, w.row)) {
          hi = static_cast<long>(want_hi.size());
          want_hi.push_back(*e);
        }
        if (auto e = expect(false, w.key, before, w.row)) {
          odd = static_cast<long>(want_odd.size());
          want_odd.push_back(*e);
        }
        event_at.emplace_back(hi, odd);
      }
      if (w.row) {
        s[w.key] = *w.row;
      } else {
        s.erase(w.key);
      }
    };
    State acked = model;
    std::optional<Write> inflight;
    for (const auto& w : intents) {
      if (w.seq <= last_ack) {
        apply(acked, w, false);
        ++acked_total;
      } else {
        // The child issues one statement at a time, so at most one announced write can lack its
        // acknowledgement.
        ASSERT_FALSE(inflight) << "two writes in flight";
        inflight = w;
      }
    }

    auto opened = Database::open_with_options(dir, options());
    ASSERT_TRUE(opened) << opened.error().to_string();
    Database& db = **opened;
    const State stored = read_rows(db);
    auto same = [](const State& a, const State& b) {
      if (a.size() != b.size()) return false;
      for (const auto& [k, r] : a) {
        auto it = b.find(k);
        // Comparing seq is enough to tell versions apart, since no two puts share a number.
        if (it == b.end() || it->second.seq != r.seq) return false;
      }
      return true;
    };
    bool kept = false;
    // A put changes the key's seq and a delete removes a present key, so an unacknowledged write
    // that was stored must show as a difference. Say key 3 is at seq 17 and its delete was in
    // flight: finding key 3 means lost, not finding it means kept, and anything else fails.
    if (!same(stored, acked)) {
      ASSERT_TRUE(inflight) << "acknowledged writes are missing";
      State with = acked;
      apply(with, *inflight, false);
      ASSERT_TRUE(same(stored, with)) << "the table holds neither outcome";
      kept = true;
      ++inflight_kept;
    }
    // The model moves on once the fate of the last write is known. A lost one adds no expected
    // events, so an event logged for it fails the comparison below.
    for (const auto& w : intents) {
      if (w.seq <= last_ack || kept) apply(model, w, true);
    }
    const Logged hi = read_log(db, "_stream_hi");
    const Logged odd = read_log(db, "_stream_odd");
    // Whole logs since the first cycle are compared, so a missing, repeated or reordered event
    // from an earlier cycle shows up too.
    ASSERT_EQ(hi.events, want_hi);
    ASSERT_EQ(odd.events, want_odd);
    for (const auto& [h, o] : event_at) {
      // Checked for writes that matched both conditions; -1 marks a log without an event.
      if (h >= 0 && o >= 0) ASSERT_EQ(hi.ids[h], odd.ids[o]);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / exec::kJournalName));
    // The open retired every record it replayed: none can come back at the next one.
    if (auto bytes = kvoril_storage::posfile::read_file(db.fs(), dir / exec::kStreamJournalName)) {
      EXPECT_TRUE(exec::parse_stream_journal(*bytes).empty());
    }
    // Continues after the last announced write even if it was lost, so its number is not used
    // again. A child killed before its first write leaves next_seq unchanged.
    if (!intents.empty()) next_seq = intents.back().seq + 1;
  }
  // Guards against a run that passes without having tested anything, such as one where children
  // never complete a write.
  EXPECT_GT(acked_total, 0u);
  RecordProperty("acknowledged", static_cast<int>(acked_total));
  RecordProperty("inflight_kept", static_cast<int>(inflight_kept));
}

}  // namespace
}  // namespace kvoril_engine::stream
