#include "kvoril_server/mqtt/store.h"

#include "kvoril_engine/exec/ddl/ddl_render.h"
#include "kvoril_server/context.h"
#include "kvoril_server/queries.h"
#include "kvoril_server/session_entry.h"
#include "kvoril_sql/bind.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::mqtt::store {
namespace {

namespace msg = kvoril_proto::message;
using kvoril_engine::exec::ddl_quoted;

std::expected<Rows, std::string> answer_of(msg::Response response) {
  if (auto* e = std::get_if<msg::Error>(&response.body)) return std::unexpected(e->message);
  if (auto* r = std::get_if<msg::Rows>(&response.body)) return std::move(*r);
  return Rows{};
}

std::expected<Rows, std::string> run(shared::Context& ctx, std::string_view sql,
                                     shared::ParsedStatement statement, std::uint8_t consistency) {
  std::string database(kDatabase);
  return answer_of(shared::execute_session_statement_via(
      ctx, ctx.superuser(), database, std::string(sql), std::move(statement), consistency,
      queries::kInternalVia, nullptr));
}

// The value of a named column of a row; null when absent.
const Value* column(const Rows& rows, const msg::Row& row, std::string_view name) {
  for (std::size_t i = 0; i < rows.columns.size() && i < row.size(); ++i) {
    if (rows.columns[i] == name) return &row[i];
  }
  return nullptr;
}

std::int64_t int_of(const Value* v) {
  if (v == nullptr) return 0;
  if (const auto* i = v->get_int()) return *i;
  return 0;
}

std::string string_of(const Value* v) {
  if (v == nullptr) return {};
  if (const auto* s = v->get_string()) return *s;
  return {};
}

SharedBytes bytes_of(const Value* v) {
  if (v == nullptr) return SharedBytes();
  if (const auto* b = v->get_bytes()) return SharedBytes(std::vector<std::uint8_t>(*b));
  return SharedBytes();
}

Value bytes_value(const SharedBytes& b) {
  auto span = b.as_bytes();
  return Value::from_bytes(std::vector<std::uint8_t>(span.begin(), span.end()));
}

std::vector<QueueRow> queue_rows(const Rows& rows) {
  std::vector<QueueRow> out;
  out.reserve(rows.rows.size());
  for (const auto& r : rows.rows) {
    QueueRow q;
    q.topic = string_of(column(rows, r, "topic"));
    q.payload = bytes_of(column(rows, r, "payload"));
    q.props = string_of(column(rows, r, "props"));
    q.seq = int_of(column(rows, r, "seq"));
    q.qos = int_of(column(rows, r, "qos"));
    q.state = int_of(column(rows, r, "state"));
    q.expires_at = int_of(column(rows, r, "expires_at"));
    q.packet_id = static_cast<std::uint16_t>(int_of(column(rows, r, "packet_id")));
    out.push_back(std::move(q));
  }
  return out;
}

std::expected<void, std::string> done(std::expected<Rows, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::uint8_t state_consistency(shared::Context& ctx) {
  std::string level;
  if (auto guard = ctx.config_lock().try_read()) level = (*guard)->mqtt.state_consistency;
  for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (level == "one") return 0;
  if (level == "quorum") return 1;
  if (level == "all") return 2;
  return kReadConsistency;
}

std::expected<Rows, std::string> exec(shared::Context& ctx, std::string_view sql,
                                      std::uint8_t consistency) {
  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) return std::unexpected("parse error: " + parsed.error().to_string());
  return run(ctx, sql, std::move(parsed), consistency);
}

std::expected<Rows, std::string> exec_bound(shared::Context& ctx, std::string_view sql,
                                            const std::vector<Value>& values,
                                            std::uint8_t consistency) {
  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) return std::unexpected("parse error: " + parsed.error().to_string());
  auto bound = kvoril_sql::bind::bind(*parsed, values);
  if (!bound) return std::unexpected(bound.error().to_string());
  return run(ctx, sql, std::move(*bound), consistency);
}

std::expected<void, std::string> create_schema(shared::Context& ctx) {
  std::string database = "default";
  auto created = answer_of(shared::execute_session_via(ctx, ctx.superuser(), database,
                                                       "CREATE DATABASE IF NOT EXISTS _mqtt",
                                                       kReadConsistency, queries::kInternalVia));
  if (!created) return std::unexpected(created.error());
  for (std::string_view sql : {
           "CREATE TABLE IF NOT EXISTS retained (PRIMARY KEY (topic)) WITH (witness = false)",
           "CREATE TABLE IF NOT EXISTS sessions (PRIMARY KEY (client_id)) WITH (witness = false)",
           "CREATE TABLE IF NOT EXISTS subs (PRIMARY KEY (client_id, filter)) WITH (witness = "
           "false)",
           "CREATE TABLE IF NOT EXISTS queue (PRIMARY KEY (client_id, seq)) WITH (witness = "
           "false)",
       }) {
    if (auto r = exec(ctx, sql, kReadConsistency); !r) return std::unexpected(r.error());
  }
  return {};
}

std::string ids_json(const std::vector<std::uint16_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

std::string opts_json(const SubOpts& opts, std::optional<std::uint32_t> sub_id) {
  std::string out = "{\"no_local\":";
  out += opts.no_local ? "true" : "false";
  out += ",\"qos\":" + std::to_string(opts.qos);
  out += ",\"rap\":";
  out += opts.rap ? "true" : "false";
  out += ",\"rh\":" + std::to_string(opts.rh);
  out += ",\"sub_id\":" + (sub_id ? std::to_string(*sub_id) : std::string("null"));
  out += '}';
  return out;
}

std::expected<std::shared_ptr<shared::Context>, std::string> SqlStore::context() const {
  auto ctx = ctx_.lock();
  if (ctx == nullptr) return std::unexpected(std::string("server context is gone"));
  return ctx;
}

std::expected<void, std::string> SqlStore::queue_append(std::span<const QueueInsert> rows) {
  if (rows.empty()) return {};
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  std::string sql =
      "INSERT INTO queue (client_id, seq, topic, payload, qos, props, state, expires_at) VALUES ";
  std::vector<Value> values;
  values.reserve(rows.size() * 8);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
    const QueueInsert& r = rows[i];
    values.push_back(Value::from_string(r.client_id));
    values.push_back(Value::from_int(r.seq));
    values.push_back(Value::from_string(r.topic));
    values.push_back(bytes_value(r.payload));
    values.push_back(Value::from_int(r.qos));
    values.push_back(Value::from_string(r.props));
    values.push_back(Value::from_int(r.state));
    values.push_back(Value::from_int(r.expires_at));
  }
  return done(exec_bound(**ctx, sql, values, state_consistency(**ctx)));
}

std::expected<std::vector<QueueRow>, std::string> SqlStore::queue_page(std::string_view client,
                                                                       std::int64_t after_seq,
                                                                       std::size_t limit) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  std::string sql = replay_page_sql(client, after_seq);
  if (limit != kReplayPage) {
    sql = sql.substr(0, sql.rfind("LIMIT ")) + "LIMIT " + std::to_string(limit);
  }
  auto rows = exec(**ctx, sql, kReadConsistency);
  if (!rows) return std::unexpected(rows.error());
  return queue_rows(*rows);
}

std::expected<std::vector<QueueRow>, std::string> SqlStore::queue_inflight(
    std::string_view client) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  auto rows = exec(**ctx,
                   "SELECT seq, topic, payload, qos, props, state, packet_id, expires_at FROM "
                   "queue WHERE client_id = " +
                       ddl_quoted(client) + " AND state > 0 ORDER BY seq",
                   kReadConsistency);
  if (!rows) return std::unexpected(rows.error());
  auto out = queue_rows(*rows);
  std::erase_if(out, [](const QueueRow& r) { return r.packet_id == 0; });
  return out;
}

std::expected<void, std::string> SqlStore::queue_mark(std::string_view client, std::int64_t seq,
                                                      std::int64_t state, std::uint16_t packet_id) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  return done(exec(**ctx,
                   "UPDATE queue SET state = " + std::to_string(state) + ", packet_id = " +
                       std::to_string(packet_id) + " WHERE client_id = " + ddl_quoted(client) +
                       " AND seq = " + std::to_string(seq),
                   state_consistency(**ctx)));
}

std::expected<void, std::string> SqlStore::queue_delete(std::string_view client, std::int64_t seq) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  return done(exec(**ctx,
                   "DELETE FROM queue WHERE client_id = " + ddl_quoted(client) +
                       " AND seq = " + std::to_string(seq),
                   state_consistency(**ctx)));
}

std::expected<void, std::string> SqlStore::session_upsert(const SessionRow& row) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  return done(
      exec_bound(**ctx,
                 "INSERT INTO sessions (client_id, \"role\", expiry_secs, disconnected_at, "
                 "inbound_qos2, will) "
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 {Value::from_string(row.client_id), Value::from_string(row.role),
                  Value::from_int(static_cast<std::int64_t>(row.expiry_secs)),
                  Value::from_int(row.disconnected_at),
                  Value::from_string(ids_json(row.inbound_qos2)), Value::from_string(row.will)},
                 state_consistency(**ctx)));
}

std::expected<void, std::string> SqlStore::session_wipe(std::string_view client) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  const std::string where = " WHERE client_id = " + ddl_quoted(client);
  const std::uint8_t level = state_consistency(**ctx);
  for (std::string_view table : {"sessions", "subs", "queue"}) {
    if (auto r = exec(**ctx, "DELETE FROM " + std::string(table) + where, level); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> SqlStore::subs_for(std::string_view client) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  auto rows = exec(**ctx, "SELECT filter FROM subs WHERE client_id = " + ddl_quoted(client),
                   kReadConsistency);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& r : rows->rows) out.push_back(string_of(column(*rows, r, "filter")));
  return out;
}

std::expected<void, std::string> SqlStore::sub_put(std::string_view client, std::string_view filter,
                                                   std::string_view opts) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  return done(
      exec_bound(**ctx, "INSERT INTO subs (client_id, filter, opts) VALUES (?, ?, ?)",
                 {Value::from_string(std::string(client)), Value::from_string(std::string(filter)),
                  Value::from_string(std::string(opts))},
                 state_consistency(**ctx)));
}

std::expected<void, std::string> SqlStore::sub_delete(std::string_view client,
                                                      std::string_view filter) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  return done(exec(**ctx,
                   "DELETE FROM subs WHERE client_id = " + ddl_quoted(client) +
                       " AND filter = " + ddl_quoted(filter),
                   state_consistency(**ctx)));
}

std::expected<void, std::string> SqlStore::retained_put(std::string_view topic,
                                                        const Retained& message) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  return done(exec_bound(
      **ctx,
      "INSERT INTO retained (topic, payload, qos, props, stored_at, expires_at) VALUES (?, ?, ?, "
      "?, ?, ?)",
      {Value::from_string(std::string(topic)), bytes_value(message.payload),
       Value::from_int(message.qos), Value::from_string(props_json(message.props)),
       Value::from_int(message.stored_at), Value::from_int(message.expires_at)},
      state_consistency(**ctx)));
}

std::expected<void, std::string> SqlStore::retained_delete(std::string_view topic) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  return done(exec(**ctx, "DELETE FROM retained WHERE topic = " + ddl_quoted(topic),
                   state_consistency(**ctx)));
}

}  // namespace kvoril_server::mqtt::store
