/*
 * Copies one published message into the table of each configured sink whose filter matches its
 * topic. Control enters at apply, which copies the sink list under the config lock, releases it,
 * and hands each match either to an INSERT run as a session statement or to a direct time-series
 * append that creates a missing table and tries again. Both routes start with the same access
 * check and add the wildcard captures, as columns or as labels. Failures come back as error text,
 * which apply counts and passes through RefusalLog, the state kept between messages, so that
 * repeats do not fill the log.
 */
#include "kvoril_server/mqtt/sink.h"

#include <algorithm>

#include "base/text.h"
#include "kvoril_config/config.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_mqtt/topic.h"
#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/broker.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_sql/parser.h"
#include "kvoril_tsdb/tsdb.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt::sink {
namespace {

namespace ast = kvoril_sql::ast;
namespace json = base::json;
namespace msg = kvoril_proto::message;
namespace names = kvoril_engine::names;
using kvoril_config::MqttSink;
using kvoril_types::value::Value;
using lock_order::Rank;

constexpr std::string_view kVia = "mqtt";
constexpr std::string_view kRowsTotal = "kvoril_mqtt_sink_rows_total";
constexpr std::string_view kDroppedError = "kvoril_mqtt_sink_dropped_total{reason=\"error\"}";
// Counts samples, while the error counter goes up by one per failed sink and message.
constexpr std::string_view kDroppedOoo = "kvoril_mqtt_sink_dropped_total{reason=\"ooo\"}";

// Empty levels are kept: "/x/y" gives "", "x", "y", and an empty text gives one empty level. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> levels_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    std::size_t slash = text.find('/', from);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, slash - from));
    from = slash + 1;
  }
}

// Captures beyond the configured names are numbered from zero: with names {"device"} and two
// captures the second becomes "capture_1".
std::string capture_name(const std::vector<std::string>& names, std::size_t i) {
  return i < names.size() ? names[i] : "capture_" + std::to_string(i);
}

std::string_view text_of(std::span<const std::uint8_t> payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

std::string error_of(const msg::Response& response) {
  if (const auto* e = std::get_if<msg::Error>(&response.body)) return e->message;
  return "";
}

bool is_error(const msg::Response& response) {
  return std::holds_alternative<msg::Error>(response.body);
}

// The first source to claim a column name keeps it: payload members, then captures, then the topic
// and the arrival time. A payload {"device":"own"} therefore wins over a capture named "device".
std::expected<void, std::string> sink_row(shared::Context& ctx, std::string_view principal,
                                          const MqttSink& sink, std::string_view topic,
                                          std::span<const std::uint8_t> payload,
                                          const std::vector<std::string>& captured) {
  auto [database, table] = split_table(sink.table);
  if (auto ok = check_access(ctx, principal, table, database); !ok) return ok;

  std::vector<std::pair<std::string, Value>> row;
  auto has = [&](std::string_view name) {
    return std::any_of(row.begin(), row.end(), [&](const auto& c) { return c.first == name; });
  };
  auto parsed = json::parse(text_of(payload));
  if (parsed && parsed->is_object()) {
    // Sorted, so that the column order does not depend on how the client ordered its members.
    parsed->sort_keys();
    for (const auto& m : *parsed->as_object()) row.emplace_back(m.key, Value::from_json(m.value));
  } else {
    // Anything but a JSON object lands here, valid JSON such as 21.5 or an array included, and is
    // stored as raw bytes.
    row.emplace_back("payload",
                     Value::from_bytes(std::vector<std::uint8_t>(payload.begin(), payload.end())));
  }
  for (std::size_t i = 0; i < captured.size(); ++i) {
    std::string name = capture_name(sink.topic_columns, i);
    if (!has(name)) row.emplace_back(std::move(name), Value::from_string(captured[i]));
  }
  if (!has("topic")) row.emplace_back("topic", Value::from_string(std::string(topic)));
  if (!has("ts")) row.emplace_back("ts", Value::from_timestamp(wall_now_ms()));

  ast::Insert insert;
  insert.table = table;
  std::vector<ast::Expr> values;
  values.reserve(row.size());
  for (auto& [name, value] : row) {
    insert.columns.push_back(std::move(name));
    values.push_back(ast::Expr::literal(std::move(value)));
  }
  insert.rows.push_back(std::move(values));
  std::string current = database;
  auto response = shared::execute_session_statement_via(
      ctx, principal, current, "INSERT (mqtt sink)", ast::Statement(std::move(insert)),
      shared::kConsistencyUnset, kVia, nullptr);
  if (is_error(response)) return std::unexpected(error_of(response));
  return {};
}

// A configured name pasted into statement text: checked like any object name, then quoted.
std::expected<std::string, std::string> quoted_name(std::string_view name, std::string_view what) {
  if (auto ok = names::check_object_name(name, what); !ok) {
    return std::unexpected(ok.error().to_string());
  }
  std::string out = "\"";
  for (char c : name) {
    // An inner quote is doubled, so that it cannot end the quoted name: we"ird becomes "we""ird".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// For table "metrics" and series {"line"} the text is CREATE TIMESERIES TABLE IF NOT EXISTS
// "metrics" (SERIES KEY ("line"), OOO 1h). The database is not part of it; the caller passes that
// as the statement's current database.
std::expected<std::string, std::string> create_text(const std::string& table,
                                                    const std::vector<std::string>& series) {
  auto t = quoted_name(table, "table");
  if (!t) return std::unexpected(t.error());
  std::string keys;
  if (series.empty()) {
    // Each sample carries a "name" label, so it can serve as the key when no series names are
    // configured.
    keys = "\"name\"";
  } else {
    for (const std::string& s : series) {
      auto k = quoted_name(s, "series key");
      if (!k) return std::unexpected(k.error());
      if (!keys.empty()) keys += ", ";
      keys += *k;
    }
  }
  return "CREATE TIMESERIES TABLE IF NOT EXISTS " + *t + " (SERIES KEY (" + keys + "), OOO 1h)";
}

std::expected<void, std::string> appended(shared::Context& ctx,
                                          kvoril_engine::exec::EResult<std::uint64_t> n,
                                          std::size_t samples) {
  if (!n) return std::unexpected(n.error().to_string());
  // Five samples with three accepted add 2 to the counter, and the write still succeeds. The
  // comparison also keeps the unsigned subtraction from wrapping.
  if (*n < samples) ctx.metrics().add(kDroppedOoo, samples - *n);
  return {};
}

}  // namespace

// Later dots stay in the table name: "a.b.c" gives ("a", "b.c").
std::pair<std::string, std::string> split_table(std::string_view table) {
  std::size_t dot = table.find('.');
  if (dot == std::string_view::npos)
    return {std::string(names::kDefaultDatabase), std::string(table)};
  return {std::string(table.substr(0, dot)), std::string(table.substr(dot + 1))};
}

std::expected<void, std::string> check_access(shared::Context& ctx, std::string_view principal,
                                              std::string_view table, std::string_view database) {
  const std::string stored = names::resolve_table_ref(table, database);
  // The privilege comes before the read-only flag, so a principal without Insert gets the
  // permission text on a read-only node too.
  if (!ctx.allowed_on_canonical_table(principal, shared::Privilege::Insert, stored)) {
    return std::unexpected("permission denied: Insert on " + std::string(table) + " (database " +
                           std::string(database) + ")");
  }
  // Time-series appends bypass the statement entry, so the flag is checked here for everyone.
  if (ctx.is_read_only()) return std::unexpected(std::string(kReadOnly));
  return {};
}

// Walks both level lists in step, with `next` as the topic position. "+/x/#" on "/x/y" captures ""
// for "+", steps over "x" and captures "y" for "#".
std::vector<std::string> captures(std::string_view filter, std::string_view topic) {
  std::vector<std::string> out;
  const auto topic_levels = levels_of(topic);
  std::size_t next = 0;
  for (std::string_view level : levels_of(filter)) {
    if (level == "+") {
      out.emplace_back(next < topic_levels.size() ? topic_levels[next] : std::string_view());
      ++next;
    } else if (level == "#") {
      // The remaining levels become one capture, "b/c" for "a/#" on "a/b/c". With none left it is
      // an empty string, so a filter yields the same number of captures for each topic and the
      // configured names stay aligned.
      std::string rest;
      for (std::size_t i = next; i < topic_levels.size(); ++i) {
        if (i > next) rest += '/';
        rest += topic_levels[i];
      }
      out.push_back(std::move(rest));
      break;
    } else {
      ++next;
    }
  }
  return out;
}

// Recurses through objects only, appending to `leaves`: {"a":{"y":true,"b":-2}} gives a.b = -2,
// then a.y = 1. A bare number at the top gets the empty name.
void numeric_leaves(const std::string& prefix, const json::Value& value,
                    std::vector<Leaf>& leaves) {
  using K = json::Value::Kind;
  switch (value.kind()) {
    case K::kBool:
      leaves.emplace_back(prefix, *value.as_bool() ? 1.0 : 0.0);
      return;
    case K::kUnsigned:
    case K::kSigned:
    case K::kFloat:
      // Integers beyond 2^53 may be rounded to the nearest double.
      leaves.emplace_back(prefix, *value.as_f64());
      return;
    case K::kObject: {
      std::vector<const json::Value::Member*> members;
      for (const auto& m : *value.as_object()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->key < b->key; });
      for (const auto* m : members) {
        numeric_leaves(prefix.empty() ? m->key : prefix + "." + m->key, m->value, leaves);
      }
      return;
    }
    // Strings, nulls and arrays give no leaf, nor do the numbers inside an array.
    default:
      return;
  }
}

std::expected<void, std::string> sink_timeseries(shared::Context& ctx, std::string_view principal,
                                                 const MqttSink& sink,
                                                 std::span<const std::uint8_t> payload,
                                                 const std::vector<std::string>& captured) {
  auto [database, table] = split_table(sink.table);
  if (auto ok = check_access(ctx, principal, table, database); !ok) return ok;
  // The append bypasses the statement entry: its pressure gates apply here.
  auto& pressure = ctx.pressure();
  // Checked before the disk gate: with both flags up the caller gets the shedding text and
  // disk_rejections does not move.
  if (pressure.shedding_writes.load(std::memory_order_relaxed))
    return std::unexpected(std::string(kShedding));
  if (pressure.blocking_writes.load(std::memory_order_relaxed)) {
    pressure.disk_rejections.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(std::string(kDiskFull));
  }

  auto parsed = json::parse(text_of(payload));
  if (!parsed) return std::unexpected("payload: " + parsed.error().to_string());
  std::vector<Leaf> leaves;
  numeric_leaves("", *parsed, leaves);
  // Nothing to append counts as success, and the table is not created for it.
  if (leaves.empty()) return {};

  kvoril_tsdb::Labels base;
  for (std::size_t i = 0; i < captured.size(); ++i) {
    base.emplace_back(capture_name(sink.series, i), captured[i]);
  }
  if (parsed->is_object()) {
    json::Value sorted = *parsed;
    sorted.sort_keys();
    for (const auto& m : *sorted.as_object()) {
      // Text members become labels at the top level only; strings inside nested objects are left
      // out.
      if (const std::string* s = m.value.as_string()) base.emplace_back(m.key, *s);
    }
  }
  // One arrival time for the whole message, so its samples line up.
  const std::int64_t now = wall_now_ms();
  std::vector<kvoril_tsdb::store::TsRow> samples;
  samples.reserve(leaves.size());
  for (auto& [name, value] : leaves) {
    kvoril_tsdb::Labels labels = base;
    labels.emplace_back("name", name);
    labels.emplace_back("__field__", "value");
    // Sorting puts equal names side by side, which std::unique needs to leave one label per name.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 labels.end());
    samples.push_back(kvoril_tsdb::store::TsRow{std::move(labels), now, value});
  }

  const std::string stored = names::qualify(database, table);
  // `samples` is not moved from, because the same rows are sent again after the table is created.
  auto first = ctx.backend().ts_append(stored, samples);
  if (first) return appended(ctx, std::move(first), samples.size());
  std::string text = first.error().to_string();
  // A missing table is recognised by its error text alone; if the engine's wording changes, tables
  // are no longer created on first use.
  if (text.find("does not exist") == std::string::npos) return std::unexpected(std::move(text));

  auto sql = create_text(table, sink.series);
  if (!sql) return std::unexpected("auto-creating " + table + ": " + sql.error());
  std::string current = database;
  // Runs under the publisher's principal, with the sink's database as the current one. IF NOT
  // EXISTS lets two publishers that both found the table missing get past this step.
  auto made = shared::execute_session_statement_via(ctx, principal, current, *sql,
                                                    kvoril_sql::parser::parse(*sql),
                                                    shared::kConsistencyUnset, "internal", nullptr);
  if (is_error(made)) return std::unexpected("auto-creating " + table + ": " + error_of(made));
  return appended(ctx, ctx.backend().ts_append(stored, samples), samples.size());
}

std::optional<std::string> RefusalLog::note(std::string_view sink, std::string_view line) {
  const auto now = now_();
  std::string key(sink);
  // The separator keeps sink "ab" with line "c" apart from sink "a" with line "bc".
  key += '\0';
  key += line;
  auto entries = entries_.lock();
  auto it = entries->find(key);
  if (it == entries->end()) {
    if (entries->size() >= kMaxTexts)
      std::erase_if(*entries, [&](const auto& e) { return now - e.second.last >= kInterval; });
    if (entries->size() >= kMaxTexts)
      entries->erase(std::min_element(
          entries->begin(), entries->end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    entries->emplace(std::move(key), Entry{now, 0});
    return std::string(line);
  }
  Entry& e = it->second;
  // `last` is the time of the last written line and held refusals do not move it, so a steady
  // stream still logs once per interval. Lines refused at 0, 1, 9,999 and 10,000 ms give one at 0
  // and one at 10,000 ending in "(2 more since the last line)".
  if (now - e.last < kInterval) {
    ++e.held;
    return std::nullopt;
  }
  std::string out(line);
  if (e.held > 0) out += " (" + std::to_string(e.held) + " more since the last line)";
  e = Entry{now, 0};
  return out;
}

bool apply(shared::Context& ctx, RefusalLog& refusals, std::string_view principal,
           std::string_view topic, std::span<const std::uint8_t> payload) {
  std::vector<MqttSink> sinks;
  {
    // The list is copied and the guard dropped at the end of this block, so the config lock is not
    // held while sinks write.
    auto config =
        lock_order::take(Rank::Config, ctx.config_lock(), [](auto& l) { return l.try_read(); });
    if (!config.guard) return false;
    for (const MqttSink& s : (*config.guard)->mqtt.sink) {
      if (!s.table.empty()) sinks.push_back(s);
    }
  }
  bool failed = false;
  for (const MqttSink& s : sinks) {
    if (!kvoril_mqtt::topic::matches(s.filter, topic)) continue;
    const std::vector<std::string> captured = captures(s.filter, topic);
    // Letter case is ignored, and any other mode text means row mode.
    auto outcome = base::equals_ignore_ascii_case(s.mode, "timeseries")
                       ? sink_timeseries(ctx, principal, s, payload, captured)
                       : sink_row(ctx, principal, s, topic, payload, captured);
    if (outcome) {
      // One per sink and message, however many samples it made.
      ctx.metrics().add(kRowsTotal, 1);
      continue;
    }
    ctx.metrics().add(kDroppedError, 1);
    const std::string sink_key = s.filter + '\0' + s.table + '\0' + s.mode;
    if (auto line =
            refusals.note(sink_key, "mqtt sink \xE2\x86\x92 " + s.table + ": " + outcome.error()))
      kvoril_types::slog::server_log(*line);
    // The loop goes on after a failure, so the remaining sinks still get the message.
    if (s.ack_on_sink) failed = true;
  }
  return failed;
}

}  // namespace kvoril_server::mqtt::sink
