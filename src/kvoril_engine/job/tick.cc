/*
 * Performs one tick of one job against a JobHost, which supplies the storage, the permits and the
 * procedure call. A tick reads the job's state row and may end early as skipped, idle or held;
 * otherwise it takes a lease by compare-and-swap, makes the call or calls, appends a run record,
 * and writes the state row again with the lease cleared. That order matters: the lease comes
 * before the first call, and the state moves on only once the record is stored, so an error in
 * between leaves the slot or the events to be run again. Scheduled jobs advance `next_run`, stream
 * jobs advance `cursor`. The state row is all that carries over from tick to tick, and two
 * encoders turn results and statistics into bounded values for the records.
 */
#include "kvoril_engine/job/tick.h"

#include <algorithm>
#include <limits>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_types/codec.h"

namespace kvoril_engine::job {
namespace {

constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

using Row = std::optional<Document>;

// Addition overflows only when both operands have the same sign, so the sign of b tells which end
// was passed: kMaxTime - 10 plus 60000 gives kMaxTime.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? kMaxTime : std::numeric_limits<std::int64_t>::min();
  return out;
}

// For a subtraction the direction is reversed: taking away a negative b can only overflow upwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? kMaxTime : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Stored integers are signed, so a count above kMaxTime is stored as kMaxTime instead of turning
// negative.
Value int_of(std::uint64_t n) {
  return Value::from_int(
      static_cast<std::int64_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(kMaxTime))));
}

// Accepts plain integers as well as timestamps, and so also serves for counters such as `failures`
// and `poison_attempts`. A missing row, a missing field and a value of another type all give none.
std::optional<std::int64_t> time_field(const Row& row, std::string_view name) {
  if (!row) return std::nullopt;
  const Value* v = row->get(name);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->get_int()) return *i;
  if (const auto* t = v->get_timestamp()) return *t;
  return std::nullopt;
}

// A null counts as missing, which is how a cleared `poison_id` reads back as none.
std::optional<std::string> string_field(const Row& row, std::string_view name) {
  if (!row) return std::nullopt;
  const Value* v = row->get(name);
  if (v == nullptr || v->get_string() == nullptr) return std::nullopt;
  return *v->get_string();
}

// The row's consecutive failures plus this one.
std::uint32_t failures_after_one_more(const Row& row) {
  const auto stored = time_field(row, "failures");
  if (!stored) return 1;
  // A negative stored count is taken as 0, so this failure gives 1; at the 32-bit maximum the
  // count stays there and does not wrap to 0.
  const std::int64_t clamped =
      std::clamp<std::int64_t>(*stored, 0, std::numeric_limits<std::uint32_t>::max());
  const auto count = static_cast<std::uint32_t>(clamped);
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

// A lease that runs past `now` held by someone else.
bool foreign_lease(const Row& row, std::int64_t now, const std::string& me) {
  // A live lease without a readable owner counts as foreign. The comparison is strict: a lease
  // until 1000 still holds at 999 and is over at 1000.
  const auto owner = string_field(row, "owner");
  return time_field(row, "lease_until").value_or(0) > now && (!owner || *owner != me);
}

// Ends the tick for a lease this node must honour, or one it no longer wants to keep.
bool must_skip(JobHost& host, const Row& row, std::string_view bare, std::int64_t now,
               const std::string& me) {
  if (foreign_lease(row, now, me)) return true;
  // A lease still running here is this node's own. If the host does not prefer the job, the node
  // lets that lease run out without renewing it; once it is over, preference no longer matters.
  return !host.prefers(bare) && time_field(row, "lease_until").value_or(0) > now;
}

Document base_of(const Row& current, std::string_view bare, const std::string& me) {
  // Starting from the current row keeps the fields a writer does not mention, such as
  // `last_success`, `last_result` and `cursor`. An empty document here would erase them at each
  // lease.
  Document doc = current.value_or(Document{});
  doc.insert("job", Value::from_string(std::string(bare)));
  doc.insert("owner", Value::from_string(me));
  return doc;
}

// Statistics of several calls: an ordinal already listed adds to its entry.
void merge_effects(proc::RunEffects& into, const proc::RunEffects& from) {
  for (const auto& s : from.statements) {
    auto same = std::find_if(into.statements.begin(), into.statements.end(),
                             [&](const proc::StatementStat& e) { return e.ordinal == s.ordinal; });
    if (same == into.statements.end()) {
      into.statements.push_back(s);
      continue;
    }
    same->calls += s.calls;
    same->rows += s.rows;
    same->ms += s.ms;
  }
  // Each table is listed once, in the order in which it was first seen.
  for (const auto& t : from.tables_written) {
    if (std::find(into.tables_written.begin(), into.tables_written.end(), t) ==
        into.tables_written.end()) {
      into.tables_written.push_back(t);
    }
  }
}

// Empty lists are left out, so readers of a record must expect both fields to be absent.
void add_effects(Document& record, const proc::RunEffects& effects) {
  if (!effects.statements.empty()) record.insert("effects", effects_value(effects.statements));
  if (!effects.tables_written.empty()) {
    kvoril_types::value::Array tables;
    for (const auto& t : effects.tables_written) tables.push_back(Value::from_string(t));
    record.insert("tables_written", Value::from_array(std::move(tables)));
  }
}

// The fields that scheduled and stream records share. Both times are the tick's own `now`.
Document record_head(const std::string& id, std::string_view bare, std::int64_t now,
                     const std::string& me, bool failed) {
  Document record;
  record.insert("id", Value::from_string(id));
  record.insert("job", Value::from_string(std::string(bare)));
  record.insert("started_at", Value::from_timestamp(now));
  record.insert("finished_at", Value::from_timestamp(now));
  record.insert("node", Value::from_string(me));
  record.insert("status", Value::from_string(failed ? "error" : "ok"));
  return record;
}

// (count of due slots, the latest of them), from the first due slot n0.
std::pair<std::uint64_t, std::int64_t> due_slots(const schedule::Schedule& schedule,
                                                 std::int64_t n0, std::int64_t now) {
  if (const auto* every = schedule.interval()) {
    // Counted, not walked: a short interval after a long pause names very many slots.
    // Unsigned, so that the distance between any two times is representable.
    const std::uint64_t step = static_cast<std::uint64_t>(every->ms);
    // Needs now >= n0, which the caller has checked, and a positive step. With n0 = 1000, a step
    // of 300000 and now = 900999, the distance 899999 holds 2 whole steps, giving 3 due slots with
    // the latest at 601000.
    const std::uint64_t later =
        (static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(n0)) / step;
    return {later + 1, static_cast<std::int64_t>(static_cast<std::uint64_t>(n0) + later * step)};
  }
  std::uint64_t k = 1;
  std::int64_t latest = n0;
  // Other schedules have no fixed step, so the slots are walked one at a time, until one lies
  // after `now` or the schedule has no more.
  while (auto next = schedule.next_after(latest)) {
    if (*next > now) break;
    latest = *next;
    ++k;
  }
  return {k, latest};
}

// Makes at most one call per tick, however many slots have come due, and then moves `next_run`
// past `now`.
EResult<Outcome> tick_scheduled(JobHost& host, std::string_view job, const catalog::JobDef& def,
                                const schedule::Schedule& schedule, std::string_view state_table,
                                std::string_view runs_table, std::int64_t now) {
  // State rows are keyed by the bare name, as the table already belongs to one database; the
  // call's context gets the full stored name.
  const std::string bare(names::split(job).second);
  const Row row = KV_TRY(host.read_state(state_table, bare));
  const std::string me = host.node_id();
  if (must_skip(host, row, bare, now, me)) return Outcome::skipped();

  const auto n0 = time_field(row, "next_run");
  // A job without `next_run` is new: this tick only records its first slot, and the call waits for
  // a later tick.
  if (!n0) {
    const auto first = schedule.next_after(now);
    if (!first) {
      return std::unexpected(EngineError::constraint("job " + bare + ": schedule never fires"));
    }
    KV_TRY(host.cas_state(state_table, bare, [&](const Row& current) -> Row {
      // Another node may have recorded the slot since the read. Its value stays, and the tick is
      // idle either way.
      if (current && current->contains("next_run")) return std::nullopt;
      Document doc = base_of(current, bare, me);
      doc.insert("next_run", Value::from_timestamp(*first));
      doc.insert("lease_until", Value::from_timestamp(0));
      doc.insert("failures", Value::from_int(0));
      return doc;
    }));
    return Outcome::idle();
  }
  if (now < *n0) return Outcome::idle();
  // Asked only once a slot is due and before the lease is taken, so a held tick leaves the row as
  // it was and the slot stays due.
  if (host.permit()) return Outcome::held();

  const std::int64_t lease_until = saturating_add(now, run_lease_ms(def));
  const bool leased = KV_TRY(host.cas_state(state_table, bare, [&](const Row& current) -> Row {
    // The row is checked again inside the swap, since it may have changed after read_state.
    // Returning none writes nothing and makes the tick end as skipped.
    if (foreign_lease(current, now, me)) return std::nullopt;
    // Another node has run this slot meanwhile.
    if (time_field(current, "next_run").value_or(std::numeric_limits<std::int64_t>::min()) > *n0) {
      return std::nullopt;
    }
    Document doc = base_of(current, bare, me);
    doc.insert("lease_until", Value::from_timestamp(lease_until));
    return doc;
  }));
  if (!leased) return Outcome::skipped();

  const auto [k, latest] = due_slots(schedule, *n0, now);
  // With slots due at 1000, 301000 and 601000, catchup reports the run under 1000; without it the
  // run goes under 601000.
  const std::int64_t scheduled = def.catchup ? *n0 : latest;
  RunContext context;
  // The last success and its result come from the row read at the start, so the procedure can
  // continue from its previous run.
  context.last_success = time_field(row, "last_success");
  if (row) {
    if (const Value* last = row->get("last_result")) context.previous_result = *last;
  }
  context.job = std::string(job);
  context.run_id = run_id(bare, scheduled, me);
  context.scheduled_at = scheduled;

  auto called = host.call(def, context);
  const bool failed = !called;
  std::optional<Value> result;
  // Stays empty for a failed call and also for a successful one that returned no row.
  if (called) result = result_of(called->first, def.result_cap_bytes);

  Document record = record_head(context.run_id, bare, now, me, failed);
  record.insert("scheduled_at", Value::from_timestamp(scheduled));
  if (k >= 3 && !def.catchup) record.insert("missed", int_of(k - 2));
  if (failed) record.insert("error", Value::from_string(called.error().to_string()));
  if (result) record.insert("result", *result);
  if (called) add_effects(record, called->second);
  // If the append fails, the function returns here with `next_run` unchanged, so the slot is still
  // due and the procedure can be called for it again.
  KV_TRY(host.append(runs_table, std::move(record)));

  const std::uint32_t failures = failed ? failures_after_one_more(row) : 0;
  // If no further slot exists, a retry time is stored instead. The field must not be missing, as
  // that would mark the job as new.
  const std::int64_t next =
      schedule.next_after(std::max(latest, now)).value_or(saturating_add(now, kNoNextRetryMs));
  // Doubles with each failure in a row: 2000 ms after the first, 4000 after the second, 8000 after
  // the third, up to kMaxBackoffMs. The exponent stops at 20 to keep the shift in range. The delay
  // is added to the next slot, not to `now`.
  const std::int64_t backoff =
      failures == 0
          ? 0
          : std::min<std::int64_t>(1000LL << std::min<std::uint32_t>(failures, 20), kMaxBackoffMs);
  const std::int64_t next_run = saturating_add(next, backoff);
  // Clearing the lease and moving `next_run` in one write means no other node can see the job free
  // while the finished slot is still due.
  KV_TRY(host.cas_state(state_table, bare, [&](const Row& current) -> Row {
    Document doc = base_of(current, bare, me);
    doc.insert("lease_until", Value::from_timestamp(0));
    doc.insert("next_run", Value::from_timestamp(next_run));
    doc.insert("last_run", Value::from_timestamp(now));
    doc.insert("last_status", Value::from_string(failed ? "error" : "ok"));
    doc.insert("failures", Value::from_int(failures));
    // A failure leaves `last_success` and `last_result` as they were, so the next run still gets
    // the last good values. A success without rows replaces the old result with null.
    if (failed) {
      doc.insert("last_error", Value::from_string(called.error().to_string()));
    } else {
      doc.insert("last_error", Value::null());
      doc.insert("last_success", Value::from_timestamp(now));
      doc.insert("last_result", result.value_or(Value::null()));
    }
    return doc;
  }));
  const auto missed = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(k - 1, std::numeric_limits<std::uint32_t>::max()));
  // The last value is the lateness: a run at 900999 for the slot at 601000 is 299999 ms late.
  return Outcome::ran(failed, missed, saturating_sub(now, scheduled));
}

// Calls the procedure once per event, in the order read, and stops at the first failure. Progress
// is the cursor, the id of the last event finished or given up; tick_job guarantees that
// `def.stream` is set.
EResult<Outcome> tick_stream(JobHost& host, std::string_view job, const catalog::JobDef& def,
                             std::string_view state_table, std::string_view runs_table,
                             std::int64_t now) {
  const std::string bare(names::split(job).second);
  const std::string log = stream::stream_log_table(*def.stream);
  const Row row = KV_TRY(host.read_state(state_table, bare));
  const std::string me = host.node_id();
  if (must_skip(host, row, bare, now, me)) return Outcome::skipped();
  if (host.permit()) return Outcome::held();

  const std::optional<std::string> old_cursor = string_field(row, "cursor");
  std::vector<Document> events = KV_TRY(host.read_events(
      log, old_cursor ? std::optional<std::string_view>(*old_cursor) : std::nullopt, kEventBatch));
  // Without events no lease is taken and nothing is written, so an idle stream costs only reads.
  if (events.empty()) return Outcome::idle();

  // Each event's call may last up to the deadline, so the lease covers it as a scheduled run's
  // does.
  const std::int64_t lease_until = saturating_add(now, run_lease_ms(def));
  const bool leased = KV_TRY(host.cas_state(state_table, bare, [&](const Row& current) -> Row {
    if (foreign_lease(current, now, me)) return std::nullopt;
    Document doc = base_of(current, bare, me);
    doc.insert("lease_until", Value::from_timestamp(lease_until));
    return doc;
  }));
  if (!leased) return Outcome::skipped();

  // The event that failed last and its number of attempts are kept in the state row, so the count
  // goes on across ticks and nodes.
  std::optional<std::string> poison_id = string_field(row, "poison_id");
  std::int64_t poison_attempts = time_field(row, "poison_attempts").value_or(0);
  auto event_id = [](const Document& e) -> const std::string* {
    const Value* id = e.get("id");
    return id != nullptr ? id->get_string() : nullptr;
  };
  // Points into `events`, which must not be changed before the record is written.
  const std::string* first_event = event_id(events.front());
  std::optional<std::string> new_cursor;
  std::optional<std::string> error;
  bool skipped = false;
  std::uint64_t consumed = 0;
  proc::RunEffects effects;
  for (const Document& event : events) {
    const std::string* id = event_id(event);
    // An event without a string id cannot be named by the cursor; it is passed over without a
    // call.
    if (id == nullptr) continue;
    RunContext context;
    context.event = event;
    context.job = std::string(job);
    // Built from the event and not from the time, so a repeated attempt at the same event has the
    // same run id.
    context.run_id = bare + "-" + *id;
    context.scheduled_at = now;
    auto called = host.call(def, context);
    if (called) {
      merge_effects(effects, called->second);
      // The cursor passes an event only after its call succeeded, and the success also ends any
      // count of failed attempts.
      new_cursor = *id;
      poison_id.reset();
      poison_attempts = 0;
      ++consumed;
      continue;
    }
    error = called.error().to_string();
    // The count goes on only if the same event failed last time; another event starts at 1. With
    // kPoisonAttempts - 1 stored, this failure reaches the limit and the event is given up.
    const std::int64_t attempt = poison_id == *id ? saturating_add(poison_attempts, 1) : 1;
    if (attempt < kPoisonAttempts) {
      poison_id = *id;
      poison_attempts = attempt;
    } else {
      // Given up: one bad event must not stop the stream for ever.
      new_cursor = *id;
      poison_id.reset();
      poison_attempts = 0;
      skipped = true;
    }
    // Later events wait for the next tick, which keeps them in order: it starts at the failed
    // event, or after it if that was given up.
    break;
  }

  // A given-up event still makes the run a failure, because `error` stays set even though the
  // cursor has moved.
  const bool failed = error.has_value();
  Document record =
      record_head(run_id(bare, std::max<std::int64_t>(now, 0), me), bare, now, me, failed);
  // Counts successful calls only. If two events succeed and a third is given up, the record shows
  // 2 consumed and 1 skipped, and `to_event` names the third.
  record.insert("events_consumed", int_of(consumed));
  if (skipped) record.insert("events_skipped", Value::from_int(1));
  if (first_event != nullptr) record.insert("from_event", Value::from_string(*first_event));
  // Absent when the first call failed and the event has attempts left, as the cursor has not moved
  // then.
  if (new_cursor) record.insert("to_event", Value::from_string(*new_cursor));
  if (error) record.insert("error", Value::from_string(*error));
  add_effects(record, effects);
  // An error here returns before the cursor is stored, so events already handled in this batch can
  // be delivered again.
  KV_TRY(host.append(runs_table, std::move(record)));

  const std::uint32_t failures = failed ? failures_after_one_more(row) : 0;
  // Without progress the old cursor is kept; before the first finished event there is none, and
  // the field is left out.
  const std::optional<std::string> cursor = new_cursor ? new_cursor : old_cursor;
  KV_TRY(host.cas_state(state_table, bare, [&](const Row& current) -> Row {
    Document doc = base_of(current, bare, me);
    doc.insert("lease_until", Value::from_timestamp(0));
    doc.insert("last_run", Value::from_timestamp(now));
    doc.insert("last_status", Value::from_string(failed ? "error" : "ok"));
    doc.insert("failures", Value::from_int(failures));
    doc.insert("last_error", error ? Value::from_string(*error) : Value::null());
    if (cursor) doc.insert("cursor", Value::from_string(*cursor));
    doc.insert("poison_id", poison_id ? Value::from_string(*poison_id) : Value::null());
    doc.insert("poison_attempts", Value::from_int(poison_attempts));
    return doc;
  }));
  // Streams have no slots, so nothing is missed and no lateness is reported.
  return Outcome::ran(failed, 0, 0);
}

}  // namespace

// The lease is the job's timeout plus kLeaseMs, so a call that uses its whole deadline still ends
// inside it. A timeout beyond the signed range is cut to kMaxTime, and the sum stays there.
std::int64_t run_lease_ms(const catalog::JobDef& def) {
  const std::uint64_t timeout =
      std::min<std::uint64_t>(def.timeout_ms, static_cast<std::uint64_t>(kMaxTime));
  return std::max(kLeaseMs, saturating_add(static_cast<std::int64_t>(timeout), kLeaseMs));
}

EResult<Outcome> tick_job(JobHost& host, std::string_view job, const catalog::JobDef& def,
                          const schedule::Schedule& schedule, std::string_view state_table,
                          std::string_view runs_table, std::int64_t now) {
  // A stream takes precedence: `schedule` is not looked at for such a job.
  if (def.stream) return tick_stream(host, job, def, state_table, runs_table, now);
  return tick_scheduled(host, job, def, schedule, state_table, runs_table, now);
}

// Keeps the first row only, as a document of column name to value. Output without rows gives none,
// which callers must tell apart from a row of nulls.
std::optional<Value> result_of(const QueryOutput& output, std::uint64_t cap) {
  const result::ResultSet* rows = output.rows_value();
  if (rows == nullptr || rows->rows.empty()) return std::nullopt;
  Document doc;
  const auto& first = rows->rows.front();
  for (std::size_t i = 0; i < rows->columns.size() && i < first.size(); ++i) {
    doc.insert(rows->columns[i], first[i]);
  }
  Value value = Value::from_document(std::move(doc));
  // A value of exactly `cap` bytes is kept. A larger one is replaced as a whole by a small marker,
  // never cut, and the marker itself is not measured against the cap.
  if (kvoril_types::codec::encoded_size(value) > cap) {
    Document truncated;
    truncated.insert("truncated", Value::from_bool(true));
    truncated.insert("cap_bytes", int_of(cap));
    return Value::from_document(std::move(truncated));
  }
  return value;
}

// Lists the 20 slowest statements, those of equal time by rows and then in their given order, and
// sums up the others in one last entry. With 23 statements that makes 21 entries, the last with
// `sites` 3.
Value effects_value(const std::vector<proc::StatementStat>& statements) {
  constexpr std::size_t kShown = 20;
  std::vector<proc::StatementStat> sorted = statements;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const proc::StatementStat& a, const proc::StatementStat& b) {
                     if (a.ms != b.ms) return a.ms > b.ms;
                     return a.rows > b.rows;
                   });
  kvoril_types::value::Array out;
  auto entry = [](Value stmt, std::uint64_t calls, std::uint64_t rows, std::uint64_t ms) {
    Document d;
    d.insert("stmt", std::move(stmt));
    d.insert("executions", int_of(calls));
    d.insert("rows", int_of(rows));
    d.insert("ms", int_of(ms));
    return d;
  };
  for (std::size_t i = 0; i < sorted.size() && i < kShown; ++i) {
    const auto& s = sorted[i];
    // Here `stmt` is the statement's ordinal, an integer; in the summary entry it is the string
    // "+rest", so readers must handle both types.
    out.push_back(Value::from_document(entry(int_of(s.ordinal), s.calls, s.rows, s.ms)));
  }
  if (sorted.size() > kShown) {
    std::uint64_t calls = 0, rows = 0, ms = 0;
    auto sum = [](std::uint64_t& into, std::uint64_t n) {
      // Totals stop at the largest unsigned value instead of wrapping; int_of then lowers them to
      // the signed limit.
      if (__builtin_add_overflow(into, n, &into)) into = std::numeric_limits<std::uint64_t>::max();
    };
    for (std::size_t i = kShown; i < sorted.size(); ++i) {
      sum(calls, sorted[i].calls);
      sum(rows, sorted[i].rows);
      sum(ms, sorted[i].ms);
    }
    Document rest = entry(Value::from_string("+rest"), calls, rows, ms);
    rest.insert("sites", int_of(sorted.size() - kShown));
    out.push_back(Value::from_document(std::move(rest)));
  }
  return Value::from_array(std::move(out));
}

}  // namespace kvoril_engine::job
