// Ticks of scheduled and stream-driven jobs over a recording fake host whose state rows live in
// memory; every tick gets its time from the test.

#include "kvoril_engine/job/tick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <thread>

#include "kvoril_engine/job/ticker_pause.h"

namespace kvoril_engine::job {

// GoogleTest finds this printer by argument-dependent lookup in the namespace of Outcome. Inside
// the unnamed namespace below that lookup would miss it, and a failed comparison would no longer
// show debug_string().
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.debug_string(); }

namespace {

using proc::RunEffects;
using proc::StatementStat;

constexpr std::string_view kState = "_job_state";
constexpr std::string_view kRuns = "_job_runs";

// The smallest error payload the tests need: a text behind to_string(). HostErrorsEndTheTick sees
// that text again behind the prefix "storage error: ".
struct HostFault {
  std::string text;
  std::string to_string() const { return text; }
};

// What the nodes of a test share. Hosts hold a reference to it, so two FakeHosts over one
// FakeStore act as two nodes on the same tables, and the store has to outlive them.
struct FakeStore {
  std::map<std::string, Document> state;  // by bare job name
  std::vector<Document> runs;
  // read_events returns rows in the order they stand here and does not sort, so a test has to
  // append ids in rising text order.
  std::vector<Document> events;  // the log, in id order
  // Counts successful cas_state calls only. Rows that a test or a before_cas hook puts into the
  // map directly leave it alone, so zero proves that the tick itself wrote nothing.
  std::uint64_t writes = 0;      // state rows written
};

// One node's view of a FakeStore. The public members switch on faults and replace behaviour
// between ticks, and contexts keeps what the calls were given. Nothing here locks, so hosts that
// share a store must be used from one thread.
class FakeHost : public JobHost {
 public:
  explicit FakeHost(FakeStore& store, std::string node = "local")
      : store_(store), node_(std::move(node)) {}

  std::string node_id() override { return node_; }
  bool prefers(std::string_view) override { return prefers_; }
  // Returning true holds a due job back: with hold_ set, the tests expect Outcome::held() and no
  // state row written.
  bool permit() override { return hold_; }
  // Hands out a copy, so what a tick read can go stale before its cas_state call, as it can with a
  // real second node. A job without a row is an empty optional and not an error.
  EResult<std::optional<Document>> read_state(std::string_view table,
                                              std::string_view job) override {
    EXPECT_EQ(table, kState);
    if (fail_read) return std::unexpected(EngineError::storage(HostFault{"read failed"}));
    auto it = store_.state.find(std::string(job));
    if (it == store_.state.end()) return std::optional<Document>();
    return std::optional<Document>(it->second);
  }
  // The update decides on the row as it is now, not as the tick read it earlier. Returning no
  // document refuses the write: the row and the write counter stay as they were and the caller
  // gets false.
  EResult<bool> cas_state(std::string_view, std::string_view job,
                          const StateUpdate& update) override {
    // Runs before the current row is looked up, so a change it makes stands for another node's
    // write between the read and the compare-and-set. It fires on every call, including the one
    // that ends a run, so a hook meant for the lease alone has to check for that itself.
    if (before_cas) before_cas(store_);
    std::optional<Document> current;
    if (auto it = store_.state.find(std::string(job)); it != store_.state.end())
      current = it->second;
    auto next = update(current);
    if (!next) return false;
    store_.state[std::string(job)] = std::move(*next);
    ++store_.writes;
    return true;
  }
  EResult<void> append(std::string_view table, Document row) override {
    EXPECT_EQ(table, kRuns);
    if (fail_append) return std::unexpected(EngineError::storage(HostFault{"append failed"}));
    store_.runs.push_back(std::move(row));
    return {};
  }
  // The context is recorded before the outcome is decided, so failed calls count in contexts too.
  // A set on_call then takes over completely and the two failing sets are not consulted.
  EResult<std::pair<QueryOutput, RunEffects>> call(const catalog::JobDef&,
                                                   const RunContext& context) override {
    contexts.push_back(context);
    if (on_call) return on_call(context);
    // A scheduled run fails by its slot, not by the tick time; a stream run fails by the id of its
    // event.
    const bool fails =
        failing_slots.contains(context.scheduled_at) ||
        (context.event && failing_events.contains(context.event->get("id")->as_string()));
    // The run id in the message lets a test tell which run's error ended up in the record and in
    // the state row.
    if (fails) return std::unexpected(EngineError::constraint("boom at " + context.run_id));
    return std::pair{QueryOutput::done(), RunEffects{}};
  }
  // `after` is exclusive: with "e0256" the first row returned is "e0257". The limit counts
  // returned rows, not the ones passed over.
  EResult<std::vector<Document>> read_events(std::string_view log_table,
                                             std::optional<std::string_view> after,
                                             std::size_t limit) override {
    EXPECT_EQ(log_table, "_stream___trg_t");
    EXPECT_EQ(limit, 256U);
    std::vector<Document> out;
    for (const auto& e : store_.events) {
      const Value* id = e.get("id");
      // An id that is not a text gets the empty key. Such an event is returned while there is no
      // cursor, but once `after` is set the comparison below drops it, because the empty text
      // sorts before or equal to every other.
      const std::string key = id->get_string() ? *id->get_string() : "";
      if (after && key <= *after) continue;
      if (out.size() == limit) break;
      out.push_back(e);
    }
    return out;
  }

  bool prefers_ = true;
  bool hold_ = false;
  bool fail_read = false;
  bool fail_append = false;
  std::set<std::int64_t> failing_slots;
  std::set<std::string> failing_events;
  std::function<EResult<std::pair<QueryOutput, RunEffects>>(const RunContext&)> on_call;
  std::function<void(FakeStore&)> before_cas;
  std::vector<RunContext> contexts;

 private:
  FakeStore& store_;
  std::string node_;
};

// The base definition for all ticks. The timeout of 300000 gives the 330000 ms leases checked
// below, and the cap of 4096 decides when a result is truncated. The ticks take their times from
// the Schedule passed beside the definition, so the two have to be kept in step by the caller.
catalog::JobDef every_def(std::int64_t ms) {
  catalog::JobDef def;
  def.schedule_kind = "every";
  def.schedule = std::to_string(ms) + "ms";
  def.procedure = "p";
  def.call = "CALL p()";
  def.timeout_ms = 300000;
  def.budget_rows = 1000000;
  def.result_cap_bytes = 4096;
  return def;
}

schedule::Schedule every(std::int64_t ms) { return schedule::Schedule{schedule::Interval{ms}}; }

EResult<Outcome> tick(FakeHost& host, const catalog::JobDef& def, const schedule::Schedule& s,
                      std::int64_t now, std::string_view job = "j") {
  return tick_job(host, job, def, s, kState, kRuns, now);
}

Value ts(std::int64_t t) { return Value::from_timestamp(t); }

// A missing field yields a marker text instead of null, so comparing with Value::null() demands a
// field that is present and holds null. The reference points into `d` or to the static marker, so
// do not pass a temporary document.
const Value& field(const Document& d, std::string_view name) {
  static const Value kMissing = Value::from_string("<missing>");
  const Value* v = d.get(name);
  return v != nullptr ? *v : kMissing;
}

// A row as it stands between runs: a lease_until of 0 is a free lease. There is no owner, cursor
// or last_success, so tests add those they need.
Document state_with_next(std::int64_t next) {
  Document d;
  d.insert("job", Value::from_string("j"));
  d.insert("next_run", ts(next));
  d.insert("lease_until", ts(0));
  d.insert("failures", Value::from_int(0));
  return d;
}

// A job without a state row does not run on its first tick. That tick only writes a row with
// next_run one interval ahead, here 0 + 60000, and the run follows once a tick reaches that time.
TEST(TickScheduled, FirstTickOnlyInitialisesThenRunsWhenDue) {
  FakeStore store;
  FakeHost host(store);
  const auto def = every_def(60000);
  EXPECT_EQ(*tick(host, def, every(60000), 0), Outcome::idle());
  ASSERT_EQ(store.state.size(), 1U);
  const Document& row = store.state["j"];
  EXPECT_EQ(field(row, "next_run"), ts(60000));
  EXPECT_EQ(field(row, "owner"), Value::from_string("local"));
  EXPECT_EQ(field(row, "lease_until"), ts(0));
  EXPECT_EQ(field(row, "failures"), Value::from_int(0));
  EXPECT_TRUE(store.runs.empty());
  EXPECT_EQ(*tick(host, def, every(60000), 59999), Outcome::idle());
  EXPECT_TRUE(host.contexts.empty());

  EXPECT_EQ(*tick(host, def, every(60000), 60000), Outcome::ran(false, 0, 0));
  ASSERT_EQ(store.runs.size(), 1U);
  const Document& run = store.runs[0];
  // The id joins the bare job name, the slot padded with zeros to 20 digits, and the node. Thanks
  // to the padding, the ids of one job sort as text in the order of their slots.
  EXPECT_EQ(field(run, "id"), Value::from_string("j-00000000000000060000-local"));
  EXPECT_EQ(field(run, "job"), Value::from_string("j"));
  EXPECT_EQ(field(run, "scheduled_at"), ts(60000));
  EXPECT_EQ(field(run, "started_at"), ts(60000));
  EXPECT_EQ(field(run, "finished_at"), ts(60000));
  EXPECT_EQ(field(run, "node"), Value::from_string("local"));
  EXPECT_EQ(field(run, "status"), Value::from_string("ok"));
  // The seven are id, job, scheduled_at, started_at, finished_at, node and status. Counting them
  // proves that optional fields are left out rather than written as null.
  EXPECT_EQ(run.size(), 7U);  // no missed, error, result or effects
  const Document& after = store.state["j"];
  EXPECT_EQ(field(after, "next_run"), ts(120000));
  EXPECT_EQ(field(after, "last_run"), ts(60000));
  EXPECT_EQ(field(after, "last_success"), ts(60000));
  EXPECT_EQ(field(after, "last_status"), Value::from_string("ok"));
  // In the state row, unlike in the run record, an absent error or result is written as null. That
  // overwrites what an earlier run left there.
  EXPECT_EQ(field(after, "last_error"), Value::null());
  EXPECT_EQ(field(after, "last_result"), Value::null());
  EXPECT_EQ(field(after, "lease_until"), ts(0));

  // A stored name with a database: records and rows use the bare name, the context the stored.
  FakeStore other;
  FakeHost h2(other);
  other.state["nightly"] = state_with_next(1735689600000);
  // A hex escape in a C++ literal swallows every hex digit that follows. "\x1fnightly" works
  // because n is not one; a job name starting with a to f or a digit would need the literal split
  // in two.
  ASSERT_TRUE(tick(h2, def, every(60000), 1735689600000, "d\x1fnightly"));
  EXPECT_EQ(h2.contexts.at(0).job, "d\x1fnightly");
  EXPECT_EQ(field(other.runs.at(0), "id"),
            Value::from_string("nightly-00000001735689600000-local"));
}

// The row is due at 1000 with slots 60000 apart. At 181000 four slots are due: 1000, 61000, 121000
// and 181000. Without catchup the newest one runs, with catchup the oldest.
TEST(TickScheduled, DueSlotsMissedAndCatchup) {
  struct Case {
    std::int64_t now;
    bool catchup;
    std::int64_t scheduled;
    std::optional<std::int64_t> missed_field;
    // The numbers in ran() are the due slots besides the one that runs, and the lag of the tick
    // behind its slot. At 200000 the slot is 181000, so the lag is 19000.
    Outcome outcome;
    // An interval counts on from the tick time and not from the slot: a tick at 200000 sets
    // 260000, not 241000.
    std::int64_t next_run;
  };
  const std::vector<Case> cases = {
      {1000, false, 1000, std::nullopt, Outcome::ran(false, 0, 0), 61000},
      {61000, false, 61000, std::nullopt, Outcome::ran(false, 1, 0), 121000},
      {181000, false, 181000, 2, Outcome::ran(false, 3, 0), 241000},
      {181000, true, 1000, std::nullopt, Outcome::ran(false, 3, 180000), 241000},
      {200000, false, 181000, 2, Outcome::ran(false, 3, 19000), 260000},
  };
  for (const auto& c : cases) {
    FakeStore store;
    FakeHost host(store);
    store.state["j"] = state_with_next(1000);
    auto def = every_def(60000);
    def.catchup = c.catchup;
    EXPECT_EQ(*tick(host, def, every(60000), c.now), c.outcome) << c.now;
    ASSERT_EQ(store.runs.size(), 1U);
    const Document& run = store.runs[0];
    EXPECT_EQ(field(run, "scheduled_at"), ts(c.scheduled)) << c.now;
    if (c.missed_field) {
      EXPECT_EQ(field(run, "missed"), Value::from_int(*c.missed_field));
    } else {
      EXPECT_FALSE(run.contains("missed")) << c.now;
    }
    EXPECT_EQ(host.contexts.at(0).scheduled_at, c.scheduled);
    EXPECT_EQ(field(store.state["j"], "next_run"), ts(c.next_run)) << c.now;
  }

  // Cron slots are walked one firing time after another.
  FakeStore store;
  FakeHost host(store);
  store.state["j"] = state_with_next(0);
  auto cron = schedule::job_schedule("cron", "*/15 * * * *", 0);
  ASSERT_TRUE(cron);
  auto def = every_def(1);
  def.schedule_kind = "cron";
  // The slots 0, 900000, 1800000, 2700000 and 3600000 are due, so four are left beside the one
  // that runs.
  EXPECT_EQ(*tick(host, def, *cron, 3600000), Outcome::ran(false, 4, 0));
  EXPECT_EQ(field(store.runs.at(0), "missed"), Value::from_int(3));
  // A cron schedule keeps to its own grid: the next quarter hour after 3600000 is 4500000.
  EXPECT_EQ(field(store.state["j"], "next_run"), ts(4500000));
}

// After n failures in a row the next run is put off by 1000 * 2^n ms on top of the interval, up to
// kMaxBackoffMs. The eleventh failure gives 2048000; the twelfth would give 4096000 and is cut to
// 3600000.
TEST(TickScheduled, FailuresBackOffAndASuccessResetsThem) {
  FakeStore store;
  FakeHost host(store);
  store.state["j"] = state_with_next(1000);
  const auto def = every_def(60000);
  const std::vector<std::int64_t> backoff = {2000,    4000,    8000,    16000,  32000,
                                             64000,   128000,  256000,  512000, 1024000,
                                             2048000, 3600000, 3600000, 3600000};
  std::int64_t now = 1000;
  for (std::size_t i = 0; i < backoff.size(); ++i) {
    // Each tick comes exactly at next_run, so the slot equals `now`, and marking `now` as failing
    // hits this run and no later one.
    host.failing_slots.insert(now);
    EXPECT_EQ(*tick(host, def, every(60000), now), Outcome::ran(true, 0, 0));
    const Document& row = store.state["j"];
    EXPECT_EQ(field(row, "failures"), Value::from_int(static_cast<std::int64_t>(i + 1)));
    EXPECT_EQ(field(row, "last_status"), Value::from_string("error"));
    EXPECT_EQ(field(row, "last_error"),
              Value::from_string("constraint violation: boom at " + host.contexts.back().run_id));
    const std::int64_t next = field(row, "next_run").as_timestamp();
    // next_run holds the interval and the backoff together, so both the tick time and the 60000
    // are taken off to leave the backoff alone.
    EXPECT_EQ(next - now - 60000, backoff[i]) << "failure " << i + 1;
    const Document& run = store.runs.back();
    EXPECT_EQ(field(run, "status"), Value::from_string("error"));
    EXPECT_TRUE(run.contains("error"));
    now = next;
  }
  // The field is absent, not null, until a first run succeeds.
  EXPECT_FALSE(store.state["j"].contains("last_success"));
  // This `now` was never put into failing_slots, so the run succeeds. The failure count returns to
  // 0 and the next run is a plain interval away, with no backoff left over.
  EXPECT_EQ(*tick(host, def, every(60000), now), Outcome::ran(false, 0, 0));
  const Document& row = store.state["j"];
  EXPECT_EQ(field(row, "failures"), Value::from_int(0));
  EXPECT_EQ(field(row, "last_error"), Value::null());
  EXPECT_EQ(field(row, "next_run"), ts(now + 60000));

  // A later failure keeps the last success and its result.
  host.on_call = [](const RunContext&) -> EResult<std::pair<QueryOutput, RunEffects>> {
    return std::unexpected(EngineError::type("no"));
  };
  now += 60000;
  ASSERT_TRUE(tick(host, def, every(60000), now));
  EXPECT_EQ(field(store.state["j"], "last_success"), ts(now - 60000));
  EXPECT_EQ(field(store.state["j"], "last_error"), Value::from_string("type error: no"));
}

// A lease is judged by its end and its owner, and the row is checked again while the lease is
// being taken. Each block gets its own store, so no lease carries over from one case to the next.
TEST(TickScheduled, LeasesAndPreference) {
  const auto def = every_def(60000);
  {
    // A foreign lease still running: skipped, nothing written.
    FakeStore store;
    FakeHost host(store);
    Document row = state_with_next(1000);
    row.insert("owner", Value::from_string("n2"));
    row.insert("lease_until", ts(5000));
    store.state["j"] = row;
    // The end of a lease is exclusive: with lease_until 5000 a tick at 4999 is still shut out, and
    // the one at 5000 below runs the slot with a lag of 4000.
    EXPECT_EQ(*tick(host, def, every(60000), 4999), Outcome::skipped());
    EXPECT_EQ(store.writes, 0U);
    EXPECT_TRUE(store.runs.empty());
    EXPECT_EQ(store.state["j"], row);
    // Expired: any node may take it.
    EXPECT_EQ(*tick(host, def, every(60000), 5000), Outcome::ran(false, 0, 4000));
  }
  {
    // Its own running lease while no longer preferred: given up until it expires.
    FakeStore store;
    FakeHost host(store);
    Document row = state_with_next(1000);
    row.insert("owner", Value::from_string("local"));
    row.insert("lease_until", ts(5000));
    store.state["j"] = row;
    host.prefers_ = false;
    // Owning the lease is not enough while prefers() is false: the node does not go on with its
    // own lease. After it has expired the same node runs the slot, still not preferred.
    EXPECT_EQ(*tick(host, def, every(60000), 2000), Outcome::skipped());
    EXPECT_EQ(*tick(host, def, every(60000), 5001), Outcome::ran(false, 0, 4001));
  }
  {
    // Held back by the host once due.
    FakeStore store;
    FakeHost host(store);
    store.state["j"] = state_with_next(1000);
    host.hold_ = true;
    EXPECT_EQ(*tick(host, def, every(60000), 1000), Outcome::held());
    // The hold is asked for before the lease is taken, so a held job leaves no lease behind and
    // stays open to other nodes.
    EXPECT_EQ(store.writes, 0U);
  }
  {
    // Another node ran the slot between the read and the lease.
    FakeStore store;
    FakeHost host(store);
    store.state["j"] = state_with_next(1000);
    // The tick has read next_run 1000 and finds the job due, but the lease update then meets a row
    // already moved to 61000 and must refuse it. An update that trusted the earlier read would run
    // the slot a second time.
    host.before_cas = [](FakeStore& s) { s.state["j"].insert("next_run", ts(61000)); };
    EXPECT_EQ(*tick(host, def, every(60000), 1000), Outcome::skipped());
    EXPECT_TRUE(host.contexts.empty());
  }
}

// The second node ticks from inside the first node's call, so the overlap needs no threads. The
// row still says next_run 1000 at that moment, which means only the lease stops the other node
// from running the slot.
TEST(TickScheduled, RunLeaseOutlastsTheRunDeadline) {
  FakeStore store;
  FakeHost host(store);
  FakeHost other(store, "n2");
  store.state["j"] = state_with_next(1000);
  auto def = every_def(60000);
  // Two layers: the optional tells whether the nested tick happened at all, the EResult whether it
  // succeeded. Both are checked before the outcome is read.
  std::optional<EResult<Outcome>> second;
  host.on_call = [&](const RunContext&) -> EResult<std::pair<QueryOutput, RunEffects>> {
    // The lease is the timeout of 300000 plus kLeaseMs of 30000, counted from the tick time: 1000
    // + 330000 = 331000.
    EXPECT_EQ(field(store.state["j"], "lease_until"), ts(1000 + 330000));
    EXPECT_EQ(field(store.state["j"], "owner"), Value::from_string("local"));
    // A second node 60 s into the run.
    second = tick(other, def, every(60000), 61000);
    return std::pair{QueryOutput::done(), RunEffects{}};
  };
  EXPECT_EQ(*tick(host, def, every(60000), 1000), Outcome::ran(false, 0, 0));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, Outcome::skipped());
  EXPECT_TRUE(other.contexts.empty());
  EXPECT_EQ(store.runs.size(), 1U);
  // The end of the run gives the lease back at once by setting it to 0, so no node has to wait for
  // 331000.
  EXPECT_EQ(field(store.state["j"], "lease_until"), ts(0));

  // Without a timeout the margin of kLeaseMs remains as the whole lease.
  def.timeout_ms = 0;
  EXPECT_EQ(run_lease_ms(def), 30000);
  // The timeout is unsigned and the lease signed. The sum has to stop at the largest signed value;
  // wrapped to a negative number, the lease would already be over when it was taken.
  def.timeout_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(run_lease_ms(def), std::numeric_limits<std::int64_t>::max());
}

// Errors of the host reach the caller of the tick with their text unchanged. What matters is what
// each one leaves in the state row.
TEST(TickScheduled, HostErrorsEndTheTick) {
  const auto def = every_def(60000);
  {
    FakeStore store;
    FakeHost host(store);
    host.fail_read = true;
    EXPECT_EQ(tick(host, def, every(60000), 0).error().to_string(), "storage error: read failed");
  }
  {
    // The record cannot be written: the lease stays to run out and next_run is unchanged.
    FakeStore store;
    FakeHost host(store);
    store.state["j"] = state_with_next(1000);
    host.fail_append = true;
    EXPECT_EQ(tick(host, def, every(60000), 1000).error().to_string(),
              "storage error: append failed");
    // The call has already happened, but without a record the slot does not count as done. Once
    // the lease ends at 331000 the row is due again and the procedure runs again, which is why
    // runs are at least once.
    EXPECT_EQ(field(store.state["j"], "next_run"), ts(1000));
    EXPECT_EQ(field(store.state["j"], "lease_until"), ts(331000));
  }
  {
    FakeStore store;
    FakeHost host(store);
    // 30 February is valid cron syntax, so parsing succeeds, but no such day exists and there is
    // no first firing time. The first tick then fails instead of writing a row without a usable
    // next_run.
    auto never = schedule::job_schedule("cron", "0 0 30 2 *", 0);
    ASSERT_TRUE(never);
    EXPECT_EQ(tick(host, def, *never, 0).error().to_string(),
              "constraint violation: job j: schedule never fires");
    EXPECT_TRUE(store.state.empty());
  }
}

// Follows one run from the state row into the context of the call, and from the output of the call
// back into the run record and the state row.
TEST(TickScheduled, ContextResultAndEffects) {
  FakeStore store;
  FakeHost host(store);
  Document row = state_with_next(1000);
  // A plain integer stands here where the tick itself writes a timestamp, and the context still
  // has to come out as 500.
  row.insert("last_success", Value::from_int(500));
  row.insert("last_result", Value::from_string("before"));
  store.state["j"] = row;
  host.on_call = [](const RunContext&) -> EResult<std::pair<QueryOutput, RunEffects>> {
    result::ResultSet rs;
    rs.columns = {"big"};
    // 5000 characters exceed the cap of 4096 however the row is encoded, so the truncation marker
    // takes the place of the value.
    rs.rows.push_back({Value::from_string(std::string(5000, 'x'))});
    RunEffects effects;
    effects.statements = {StatementStat{1, 2, 3, 4}};
    effects.tables_written = {"t", "d\x1fu"};
    return std::pair{QueryOutput::rows(std::move(rs)), std::move(effects)};
  };
  ASSERT_TRUE(tick(host, every_def(60000), every(60000), 1000));
  const RunContext& context = host.contexts.at(0);
  EXPECT_EQ(context.last_success, 500);
  EXPECT_EQ(context.previous_result, Value::from_string("before"));
  EXPECT_FALSE(context.event);
  const Document& run = store.runs.at(0);
  Document truncated;
  truncated.insert("truncated", Value::from_bool(true));
  truncated.insert("cap_bytes", Value::from_int(4096));
  EXPECT_EQ(field(run, "result"), Value::from_document(truncated));
  // The state row keeps the same marker as the record. Since last_result becomes previous_result,
  // the following run sees the marker and not the long text.
  EXPECT_EQ(field(store.state["j"], "last_result"), Value::from_document(truncated));
  EXPECT_EQ(field(run, "tables_written"),
            Value::from_array({Value::from_string("t"), Value::from_string("d\x1fu")}));
  EXPECT_EQ(field(run, "effects").as_array().size(), 1U);
}

// The loop ticks once a minute and includes both ends. The tick at day0 only creates the row, and
// the one at day0 + 24 h runs the last slot, so 24 slots fire and not 25. Ticks fall exactly on
// the hour, so counting on from the tick time causes no drift.
TEST(TickScheduled, FiresEveryHourForADay) {
  FakeStore store;
  FakeHost host(store);
  const std::int64_t day0 = 1767225600000;  // 2026-01-01 00:00 UTC
  const auto def = every_def(3600000);
  std::uint64_t ran = 0;
  for (std::int64_t now = day0; now <= day0 + 24 * 3600000LL; now += 60000) {
    auto out = tick(host, def, every(3600000), now);
    ASSERT_TRUE(out);
    if (out->kind == Outcome::Kind::Ran) ++ran;
  }
  EXPECT_EQ(ran, 24U);
  ASSERT_EQ(store.runs.size(), 24U);
  for (std::size_t i = 0; i < store.runs.size(); ++i) {
    EXPECT_EQ(field(store.runs[i], "scheduled_at"),
              ts(day0 + static_cast<std::int64_t>(i + 1) * 3600000));
  }
}

TEST(ResultOf, Table) {
  result::ResultSet two;
  // The column name "a" appears twice. A document holds one value per name and the later column
  // wins, so "a" is 3 and not 1, while it keeps its place before "b".
  two.columns = {"a", "b", "a"};
  two.rows = {{Value::from_int(1), Value::from_int(2), Value::from_int(3)},
              {Value::from_int(9), Value::from_int(9), Value::from_int(9)}};
  Document first;
  first.insert("a", Value::from_int(3));
  first.insert("b", Value::from_int(2));
  result::ResultSet empty;
  // Columns without rows still count as no result, the same as a bare count.
  empty.columns = {"a"};
  Document truncated;
  truncated.insert("truncated", Value::from_bool(true));
  truncated.insert("cap_bytes", Value::from_int(0));
  struct Case {
    QueryOutput out;
    std::uint64_t cap;
    std::optional<Value> want;
  };
  const std::vector<Case> cases = {
      {QueryOutput::affected(3), 4096, std::nullopt},
      {QueryOutput::done(), 4096, std::nullopt},
      {QueryOutput::rows(empty), 4096, std::nullopt},
      {QueryOutput::rows(two), 4096, Value::from_document(first)},
      {QueryOutput::rows(two), 0, Value::from_document(truncated)},
  };
  for (const auto& c : cases) EXPECT_EQ(result_of(c.out, c.cap), c.want);
  // The cap is on the encoded size: exactly at the cap is kept.
  const std::size_t size = kvoril_types::value::Value::from_document(first).encode().size();
  EXPECT_EQ(result_of(QueryOutput::rows(two), size), Value::from_document(first));
  // One byte less than the encoded size is already too little, so the bound is inclusive.
  EXPECT_NE(result_of(QueryOutput::rows(two), size - 1), Value::from_document(first));
}

// Statement i gets i executions, 100 - i rows and i % 5 ms, so the 25 statements fall into five
// groups of equal ms and the rows have to break the ties. Statements 4 and 9 both have 4 ms; 4
// comes first with 96 rows against 91.
TEST(EffectsValue, CostliestTwentyThenTheRest) {
  std::vector<StatementStat> stats;
  for (std::uint64_t i = 1; i <= 25; ++i) stats.push_back(StatementStat{i, i, 100 - i, i % 5});
  const Value v = effects_value(stats);
  const auto& entries = v.as_array();
  ASSERT_EQ(entries.size(), 21U);
  // By ms descending, then rows descending, then as listed.
  EXPECT_EQ(field(entries[0].as_document(), "stmt"), Value::from_int(4));
  EXPECT_EQ(field(entries[1].as_document(), "stmt"), Value::from_int(9));
  EXPECT_EQ(field(entries[0].as_document(), "executions"), Value::from_int(4));
  EXPECT_EQ(field(entries[0].as_document(), "rows"), Value::from_int(96));
  EXPECT_EQ(field(entries[0].as_document(), "ms"), Value::from_int(4));
  const Document& rest = entries[20].as_document();
  EXPECT_EQ(field(rest, "stmt"), Value::from_string("+rest"));
  // The number of statements folded into this entry. The executions, rows and ms beside it are
  // their sums.
  EXPECT_EQ(field(rest, "sites"), Value::from_int(5));
  // The five cheapest: ms 0, ordinals 5, 10, 15, 20, 25.
  EXPECT_EQ(field(rest, "executions"), Value::from_int(75));
  EXPECT_EQ(field(rest, "rows"), Value::from_int(500 - 75));
  EXPECT_EQ(field(rest, "ms"), Value::from_int(0));
  EXPECT_EQ(effects_value({}).as_array().size(), 0U);
  // Exactly 20 statements fit without a remainder, so no "+rest" entry with zero sites is added.
  EXPECT_EQ(
      effects_value(std::vector<StatementStat>(20, StatementStat{1, 1, 1, 1})).as_array().size(),
      20U);
}

TEST(RunModel, RunIdsAndBindings) {
  EXPECT_EQ(run_id("nightly", 1735689600000, "local"), "nightly-00000001735689600000-local");
  // For a negative slot the sign comes before the zeros, which gives two dashes in a row.
  // Splitting a run id at its dashes would therefore go wrong.
  EXPECT_EQ(run_id("j", -5, "n"), "j--0000000000000000005-n");
  EXPECT_EQ(run_id("j", 0, "n"), "j-00000000000000000000-n");
  // The default database uses the bare table name. Another database puts its name and the \x1f
  // separator in front.
  EXPECT_EQ(state_table_of("default"), "_job_state");
  EXPECT_EQ(runs_table_of("d"), "d\x1f_job_runs");

  RunContext scheduled;
  scheduled.job = "j";
  scheduled.run_id = "r";
  scheduled.scheduled_at = 7;
  scheduled.last_success = 3;
  // bindings() returns name and value pairs in a fixed order, and the comparison covers that order
  // too. ConsumesTheLogInBatches relies on it when it picks NEW by position.
  const Bindings b = scheduled.bindings();
  const Bindings want = {{"SCHEDULED_AT", Value::from_timestamp(7)},
                         {"CURRENT_RUN", Value::from_string("r")},
                         {"LAST_SUCCESS", Value::from_timestamp(3)},
                         {"PREVIOUS_RESULT", Value::null()}};
  EXPECT_EQ(b, want);

  RunContext on_event;
  on_event.run_id = "j-e1";
  on_event.previous_result = Value::from_int(1);
  Document event;
  event.insert("id", Value::from_string("e1"));
  event.insert("op", Value::from_string("insert"));
  event.insert("doc", Value::from_int(5));
  on_event.event = event;
  const Bindings eb = on_event.bindings();
  // A context with an event has four more entries, NEW, OLD, EVENT and OP. SCHEDULED_AT stays in
  // the list as null, so the first four positions are the same for both kinds of run.
  const Bindings ewant = {
      {"SCHEDULED_AT", Value::null()},     {"CURRENT_RUN", Value::from_string("j-e1")},
      {"LAST_SUCCESS", Value::null()},     {"PREVIOUS_RESULT", Value::from_int(1)},
      {"NEW", Value::from_int(5)},         {"OLD", Value::null()},
      {"EVENT", Value::from_string("e1")}, {"OP", Value::from_string("insert")}};
  EXPECT_EQ(eb, ewant);
}

// ---- Stream-driven jobs ----

catalog::JobDef stream_def() {
  // The interval plays no part in when a stream job runs, but the timeout of every_def does: it
  // sets the lease to 330000 here as well.
  auto def = every_def(1000);
  // The log is named "_stream_" plus this name, which gives the "_stream___trg_t" that
  // FakeHost::read_events insists on.
  def.stream = "__trg_t";
  return def;
}

// Ids are compared as text, so the number is padded: "e0009" sorts before "e0010", while a bare
// "e9" would sort after "e10". The order holds up to 9999.
std::string event_name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%04d", i);
  return buf;
}

// Both ends are included. Call it with rising ranges only, since the log has to stay in id order.
void add_events(FakeStore& store, int from, int to) {
  for (int i = from; i <= to; ++i) {
    Document e;
    e.insert("id", Value::from_string(event_name(i)));
    e.insert("op", Value::from_string("insert"));
    e.insert("doc", Value::from_int(i));
    store.events.push_back(e);
  }
}

EResult<Outcome> stream_tick(FakeHost& host, std::int64_t now) {
  return tick(host, stream_def(), every(1000), now, "t");
}

// One tick reads at most 256 events and leaves the rest to the next: 300 events take two runs, of
// 256 and 44, and a third tick finds nothing past the cursor. No first tick is spent on creating a
// row; the very first one consumes events.
TEST(TickStream, ConsumesTheLogInBatches) {
  FakeStore store;
  FakeHost host(store);
  add_events(store, 1, 300);
  EXPECT_EQ(*stream_tick(host, 1000), Outcome::ran(false, 0, 0));
  EXPECT_EQ(*stream_tick(host, 2000), Outcome::ran(false, 0, 0));
  EXPECT_EQ(*stream_tick(host, 3000), Outcome::idle());
  ASSERT_EQ(store.runs.size(), 2U);
  const Document& first = store.runs[0];
  // A batch has no slot, so the tick time fills that place in the id.
  EXPECT_EQ(field(first, "id"), Value::from_string("t-00000000000000001000-local"));
  EXPECT_EQ(field(first, "events_consumed"), Value::from_int(256));
  EXPECT_EQ(field(first, "from_event"), Value::from_string(event_name(1)));
  EXPECT_EQ(field(first, "to_event"), Value::from_string(event_name(256)));
  EXPECT_FALSE(first.contains("scheduled_at") || first.contains("events_skipped") ||
               first.contains("missed") || first.contains("result"));
  const Document& second = store.runs[1];
  EXPECT_EQ(field(second, "events_consumed"), Value::from_int(44));
  EXPECT_EQ(field(second, "from_event"), Value::from_string(event_name(257)));
  EXPECT_EQ(field(second, "to_event"), Value::from_string(event_name(300)));
  const Document& row = store.state["t"];
  EXPECT_EQ(field(row, "cursor"), Value::from_string(event_name(300)));
  EXPECT_EQ(field(row, "poison_id"), Value::null());
  EXPECT_EQ(field(row, "lease_until"), ts(0));
  // A stream job moves on by its cursor, so the row carries no due time. last_success is not kept
  // either, which leaves LAST_SUCCESS null in the calls.
  EXPECT_FALSE(row.contains("next_run") || row.contains("last_success"));

  // Each event's own run id and bindings.
  const RunContext& c = host.contexts.at(0);
  // The run id of an event has neither time nor node in it, so a repeated event gets the same
  // CURRENT_RUN whichever node repeats it. The id of the batch record is a different one.
  EXPECT_EQ(c.run_id, "t-" + event_name(1));
  EXPECT_EQ(c.job, "t");
  EXPECT_FALSE(c.last_success || c.previous_result);
  EXPECT_EQ(c.bindings().at(4).second, Value::from_int(1));  // NEW
}

// An event that keeps failing would block all events behind it. The state row counts the attempts
// under poison_id across ticks, and on the third, kPoisonAttempts, the cursor moves over the
// event.
TEST(TickStream, PoisonEventIsSkippedAfterThreeFailures) {
  FakeStore store;
  FakeHost host(store);
  add_events(store, 1, 3);
  host.failing_events = {event_name(1)};
  for (std::int64_t now : {1000, 2000}) {
    EXPECT_EQ(*stream_tick(host, now), Outcome::ran(true, 0, 0));
    const Document& run = store.runs.back();
    EXPECT_EQ(field(run, "status"), Value::from_string("error"));
    EXPECT_EQ(field(run, "events_consumed"), Value::from_int(0));
    EXPECT_FALSE(run.contains("to_event") || run.contains("events_skipped"));
    EXPECT_EQ(field(run, "error"),
              Value::from_string("constraint violation: boom at t-" + event_name(1)));
    EXPECT_EQ(field(store.state["t"], "poison_id"), Value::from_string(event_name(1)));
    // The ticks come at 1000 and 2000, so now / 1000 is the number of the attempt.
    EXPECT_EQ(field(store.state["t"], "poison_attempts"), Value::from_int(now / 1000));
    // Without a cursor the next tick starts at the same event again; that is the whole retry. No
    // backoff applies, since the tick at 2000 tries at once.
    EXPECT_FALSE(store.state["t"].contains("cursor"));
  }
  EXPECT_EQ(*stream_tick(host, 3000), Outcome::ran(true, 0, 0));
  const Document& third = store.runs.back();
  // The tick that gives up on the event also ends there. The second and third event are left to
  // the following tick, which consumes both.
  EXPECT_EQ(field(third, "events_skipped"), Value::from_int(1));
  EXPECT_EQ(field(third, "to_event"), Value::from_string(event_name(1)));
  const Document& row = store.state["t"];
  EXPECT_EQ(field(row, "poison_id"), Value::null());
  EXPECT_EQ(field(row, "poison_attempts"), Value::from_int(0));
  EXPECT_EQ(field(row, "cursor"), Value::from_string(event_name(1)));
  // Skipping the event does not turn the run into a success, so the failure count keeps growing
  // until a run goes through without an error.
  EXPECT_EQ(field(row, "failures"), Value::from_int(3));
  // The stream goes on past it.
  EXPECT_EQ(*stream_tick(host, 4000), Outcome::ran(false, 0, 0));
  EXPECT_EQ(field(store.runs.back(), "events_consumed"), Value::from_int(2));
  EXPECT_EQ(field(store.state["t"], "failures"), Value::from_int(0));
}

// A failure ends the batch but keeps what came before it. With event 11 failing, the ten before it
// are consumed and the cursor stops at "e0010". Events 12 to 15 are not tried, so the order of the
// log holds, and the retry begins at 11.
TEST(TickStream, FailureAfterSuccessesAndRecovery) {
  FakeStore store;
  FakeHost host(store);
  add_events(store, 1, 15);
  host.failing_events = {event_name(11)};
  EXPECT_EQ(*stream_tick(host, 1000), Outcome::ran(true, 0, 0));
  const Document& run = store.runs.back();
  EXPECT_EQ(field(run, "events_consumed"), Value::from_int(10));
  EXPECT_EQ(field(run, "status"), Value::from_string("error"));
  EXPECT_EQ(field(run, "to_event"), Value::from_string(event_name(10)));
  EXPECT_EQ(field(store.state["t"], "cursor"), Value::from_string(event_name(10)));
  EXPECT_EQ(field(store.state["t"], "poison_attempts"), Value::from_int(1));
  // It succeeds on the next tick: the poison is cleared.
  host.failing_events.clear();
  EXPECT_EQ(*stream_tick(host, 2000), Outcome::ran(false, 0, 0));
  EXPECT_EQ(field(store.state["t"], "poison_id"), Value::null());
  EXPECT_EQ(field(store.state["t"], "last_error"), Value::null());
  EXPECT_EQ(field(store.state["t"], "cursor"), Value::from_string(event_name(15)));
}

TEST(TickStream, PassesOverIdsThatAreNotTextsAndMergesEffects) {
  FakeStore store;
  FakeHost host(store);
  Document odd;
  odd.insert("id", Value::from_int(7));
  // There is no cursor yet, so read_events hands this event to the tick instead of filtering it
  // out.
  store.events.push_back(odd);
  EXPECT_EQ(*stream_tick(host, 1000), Outcome::ran(false, 0, 0));
  const Document& run = store.runs.back();
  // The event is passed over without a call and without an error. It still makes a run record,
  // with nothing consumed and no ids to name.
  EXPECT_EQ(field(run, "events_consumed"), Value::from_int(0));
  EXPECT_EQ(field(run, "status"), Value::from_string("ok"));
  EXPECT_FALSE(run.contains("from_event") || run.contains("to_event"));
  EXPECT_TRUE(host.contexts.empty());

  FakeStore s2;
  FakeHost h2(s2);
  add_events(s2, 1, 3);
  h2.on_call = [](const RunContext& c) -> EResult<std::pair<QueryOutput, RunEffects>> {
    RunEffects e;
    // Statement 1 runs once for each of the three events, so its figures add up to 3 executions, 6
    // rows and 9 ms. Statement 2 occurs for the second event alone and makes the second entry.
    e.statements = {StatementStat{1, 1, 2, 3}};
    if (c.run_id == "t-" + event_name(2)) e.statements.push_back(StatementStat{2, 1, 1, 1});
    // The events write "a", "a" and "b". The record lists each table once, so the merge has to
    // drop the repeat.
    e.tables_written = {c.run_id == "t-" + event_name(3) ? "b" : "a"};
    return std::pair{QueryOutput::done(), std::move(e)};
  };
  ASSERT_TRUE(stream_tick(h2, 1000));
  const Document& merged = s2.runs.back();
  const auto& effects = field(merged, "effects").as_array();
  ASSERT_EQ(effects.size(), 2U);
  EXPECT_EQ(field(effects[0].as_document(), "executions"), Value::from_int(3));
  EXPECT_EQ(field(effects[0].as_document(), "rows"), Value::from_int(6));
  EXPECT_EQ(field(effects[0].as_document(), "ms"), Value::from_int(9));
  EXPECT_EQ(field(merged, "tables_written"),
            Value::from_array({Value::from_string("a"), Value::from_string("b")}));
}

// Goes through the ways a stream tick can end without moving the cursor. The steps share one
// store, so their order and their times matter.
TEST(TickStream, LeasesHoldAndEmptyLogs) {
  FakeStore store;
  FakeHost host(store);
  EXPECT_EQ(*stream_tick(host, 1000), Outcome::idle());
  // An empty log is noticed before a lease is taken, so an idle stream costs no write on each
  // tick.
  EXPECT_EQ(store.writes, 0U);
  add_events(store, 1, 2);
  Document row;
  row.insert("owner", Value::from_string("n2"));
  row.insert("lease_until", ts(31000));
  store.state["t"] = row;
  EXPECT_EQ(*stream_tick(host, 30999), Outcome::skipped());
  host.hold_ = true;
  // At 31000 the lease of the other node is over, and the hold is what stops the tick now.
  EXPECT_EQ(*stream_tick(host, 31000), Outcome::held());
  host.hold_ = false;
  host.before_cas = [&](FakeStore& s) {
    // Only the first compare-and-set is disturbed. The new lease goes straight into the map
    // without raising the counter, and the lease update that then meets it must refuse.
    if (s.writes == 0) s.state["t"].insert("lease_until", ts(90000));
  };
  EXPECT_EQ(*stream_tick(host, 31000), Outcome::skipped());
  EXPECT_TRUE(host.contexts.empty());
  host.before_cas = nullptr;
  host.fail_append = true;
  EXPECT_FALSE(stream_tick(host, 90000));
  // The events were handed to the procedure, but the cursor moves only together with a written
  // record. They are read and run again once the lease, left standing, ends at 420000.
  EXPECT_FALSE(store.state["t"].contains("cursor"));
  EXPECT_EQ(field(store.state["t"], "lease_until"), ts(90000 + 330000));
}

// The second node ticks while the first event is still being handled. The cursor has not moved at
// that point, so without the lease it would read the same two events and run them as well.
TEST(TickStream, LeaseOutlastsALongEventCall) {
  FakeStore store;
  FakeHost host(store);
  FakeHost other(store, "n2");
  add_events(store, 1, 2);
  std::optional<EResult<Outcome>> second;
  host.on_call = [&](const RunContext&) -> EResult<std::pair<QueryOutput, RunEffects>> {
    // The check runs in the calls of both events, so the lease must still stand at 331000 when the
    // second one starts.
    EXPECT_EQ(field(store.state["t"], "lease_until"), ts(1000 + 330000));
    // A second runner 60 s into the first event's call, past a bare 30 s lease.
    if (!second) second = tick(other, stream_def(), every(1000), 61000, "t");
    return std::pair{QueryOutput::done(), RunEffects{}};
  };
  EXPECT_EQ(*stream_tick(host, 1000), Outcome::ran(false, 0, 0));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, Outcome::skipped());
  EXPECT_TRUE(other.contexts.empty());
  EXPECT_EQ(host.contexts.size(), 2U);
  EXPECT_EQ(field(store.state["t"], "lease_until"), ts(0));
}

// The pause after a pass runs to the earliest due time within its bounds, and a tick tells that
// time only when it lies ahead: a job the tick left due (held, another node's lease, a failed
// tick) would otherwise bring the next pass around at once, again and again.
TEST(TickerPause, RunsToTheEarliestDueTimeALeftTickShows) {
  using std::chrono::milliseconds;
  // Times are in ms against a fixed `now` of 10000. Anything up to 100 ahead is raised to
  // kMinPause and anything from 5000 on is cut to kMaxPause. With no due time the pause is the
  // longest one, and the largest integer must not overflow on the way.
  const struct {
    std::optional<std::int64_t> due;
    milliseconds pause;
  } pauses[] = {{std::nullopt, kMaxPause},
                {10000 + 2000, milliseconds(2000)},
                {10000 + 30, kMinPause},
                {10000 + 100, kMinPause},
                {10000 + 4999, milliseconds(4999)},
                {10000 + 5000, kMaxPause},
                {10000 + 20000, kMaxPause},
                {std::numeric_limits<std::int64_t>::max(), kMaxPause}};
  for (const auto& c : pauses) {
    EXPECT_EQ(pause_before_next_pass(c.due, 10000), c.pause) << c.due.value_or(-1);
  }

  FakeStore store;
  FakeHost host(store);
  const auto def = every_def(2000);
  // DueWatch stands between tick_job and the host as a JobHost of its own and picks up the due
  // time from the state rows that pass through. A new one per tick keeps the due time of an
  // earlier tick from showing up in a later result.
  const auto due_after_tick = [&](std::int64_t now) {
    DueWatch watch(host);
    EXPECT_TRUE(tick_job(watch, "j", def, every(2000), kState, kRuns, now));
    return watch.due_after(now);
  };
  EXPECT_EQ(due_after_tick(1000), 3000) << "the first tick's next_run";
  EXPECT_EQ(due_after_tick(2999), 3000) << "not yet due";
  EXPECT_EQ(due_after_tick(3000), 5000) << "the run's next_run";
  host.hold_ = true;
  EXPECT_EQ(due_after_tick(5000), std::nullopt) << "held back: still due";
  host.hold_ = false;
  Document leased;
  leased.insert("job", Value::from_string("j"));
  leased.insert("next_run", ts(5000));
  leased.insert("owner", Value::from_string("other"));
  leased.insert("lease_until", ts(40000));
  // Replaces the whole row. At 5100 its next_run of 5000 has passed, and the end of the foreign
  // lease at 40000 is not offered as a due time either.
  store.state["j"] = leased;
  EXPECT_EQ(due_after_tick(5100), std::nullopt) << "another node's lease";
  EXPECT_EQ(store.runs.size(), 1U);
}

// A wake reaches a ticker already waiting and one that starts waiting after it, once; a ticker
// made after the wake does not see it.
TEST(TickerPause, AWakeReachesEveryTickerOnce) {
  TickerWake early;
  // Set on the waiting thread and read here after join(), so the result is complete by the time it
  // is checked.
  std::atomic<bool> woken{false};
  // The five minutes are only a limit: a lost wake ends the test as a failure instead of hanging
  // it. It does not matter whether this thread is already waiting when the wake comes, since
  // `early` was made before it.
  std::thread waiter([&] { woken = early.wait_for(std::chrono::minutes(5)); });
  TickerWake late_waiter;
  wake_tickers();
  // Has to come before `woken` is read, and before `early` and the thread object go out of scope;
  // destroying a thread that was not joined ends the program.
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(late_waiter.wait_for(std::chrono::minutes(5)));
  TickerWake after;
  // Nothing is left to see here, so the wait has to run out. The short time keeps the test quick.
  EXPECT_FALSE(after.wait_for(std::chrono::milliseconds(1)));
  EXPECT_FALSE(late_waiter.wait_for(std::chrono::milliseconds(1))) << "a wake is seen once";
}

}  // namespace
}  // namespace kvoril_engine::job
