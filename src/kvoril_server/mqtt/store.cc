/*
 * Turns the broker's session, subscription, queue, will and retained operations into SQL on the
 * broker's own database, run inside the server as the superuser. Fixed texts with ? marks go
 * through exec_bound and a cache of parsed statements; inserts of many rows are built as syntax
 * trees and go through exec_stmt. Both paths end in answer_of, which turns the response into rows
 * or an error text. SqlStore's reads use kReadConsistency, while its writes ask state_consistency
 * for their level. create_schema has to succeed before the other operations have tables to work
 * on.
 */
#include "kvoril_server/mqtt/store.h"

#include <map>
#include <mutex>

#include "base/json.h"
#include "kvoril_mqtt/base64.h"
#include "kvoril_server/context.h"
#include "kvoril_server/session/queries.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::mqtt::store {
namespace {

namespace msg = kvoril_proto::message;
namespace json = base::json;
namespace ast = kvoril_sql::ast;

// A response that is neither an error nor rows, such as the answer to a write, counts as success
// and gives an empty Rows.
std::expected<Rows, std::string> answer_of(msg::Response response) {
  if (auto* e = std::get_if<msg::Error>(&response.body)) return std::unexpected(e->message);
  if (auto* r = std::get_if<msg::Rows>(&response.body)) return std::move(*r);
  return Rows{};
}

// The statement is what runs; sql goes along as its text and need not be valid SQL, since
// exec_stmt passes labels such as "INSERT (mqtt queue)".
std::expected<Rows, std::string> run(shared::Context& ctx, std::string_view sql,
                                     shared::ParsedStatement statement, std::uint8_t consistency) {
  std::string database(kDatabase);
  return answer_of(shared::execute_session_statement_via(
      ctx, ctx.superuser(), database, std::string(sql), std::move(statement), consistency,
      queries::kInternalVia, nullptr));
}

// Statement texts are few and fixed: each is parsed on first use and kept for the process.
// Never destroyed: the broker's detached flush and expiry threads may still run statements while
// the process exits, after function-local statics are gone.
const shared::ParsedStatement& parsed_once(std::string_view sql) {
  // Entries are never erased and map nodes do not move, so the returned reference stays good after
  // the lock is released. For the same reason the map never shrinks: a text with values written
  // into it would add an entry per value, so values belong in ? marks. A failed parse is kept too
  // and fails the same way each time.
  struct Cache {
    std::mutex mu;
    std::map<std::string, shared::ParsedStatement, std::less<>> statements;
  };
  static Cache& cache = *new Cache;
  std::lock_guard lock(cache.mu);
  auto it = cache.statements.find(sql);
  if (it == cache.statements.end()) {
    it = cache.statements.emplace(std::string(sql), kvoril_sql::parser::parse(sql)).first;
  }
  return it->second;
}

// A missing column, a NULL and a value of another type all read as 0, so callers cannot tell them
// from a stored 0. queue_rows relies on this for packet_id, which queue_append does not write.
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

// Copies the bytes, so the result does not depend on the row it came from.
SharedBytes bytes_of(const Value* v) {
  if (v == nullptr) return SharedBytes();
  if (const auto* b = v->get_bytes()) return SharedBytes(std::vector<std::uint8_t>(*b));
  return SharedBytes();
}

Value bytes_value(const SharedBytes& b) {
  auto span = b.as_bytes();
  return Value::from_bytes(std::vector<std::uint8_t>(span.begin(), span.end()));
}

Value text(std::string_view s) { return Value::from_string(std::string(s)); }

ast::Expr lit(Value v) { return ast::Expr::literal(std::move(v)); }

// Columns are looked up by name, so the order in the SELECT texts is free, but a column left out
// there silently reads as 0 or empty here.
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

// For writes, where only success or the error text matters.
std::expected<void, std::string> done(std::expected<Rows, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// A non-negative JSON integer; none for negatives, fractions and other kinds.
std::optional<std::uint64_t> non_negative(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_u64();
}

// Values are bound by position, so the column order here must match the array in session_upsert.
constexpr std::string_view kSessionInsert =
    "INSERT INTO sessions (client_id, \"role\", expiry_secs, disconnected_at, inbound_qos2, will) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSubInsert =
    "INSERT INTO subs (client_id, filter, opts) VALUES (?, ?, ?)";
constexpr std::string_view kSubDelete = "DELETE FROM subs WHERE client_id = ? AND filter = ?";
constexpr std::string_view kSubsOf = "SELECT filter, opts FROM subs WHERE client_id = ?";
constexpr std::string_view kWillClear = "UPDATE sessions SET will = '' WHERE client_id = ?";
// The ? marks put state and packet_id first, unlike the parameters of queue_mark, which reorders
// them when it binds.
constexpr std::string_view kQueueMark =
    "UPDATE queue SET state = ?, packet_id = ? WHERE client_id = ? AND seq = ?";
constexpr std::string_view kQueueDelete = "DELETE FROM queue WHERE client_id = ? AND seq = ?";
// Pages by key instead of by offset, so rows deleted between two pages shift nothing. With seq 3,
// 5 and 9 and a limit of 2, starting after 0 gives 3 and 5, and going on after 5 gives 9.
constexpr std::string_view kQueuePage =
    "SELECT seq, topic, payload, qos, props, state, packet_id, expires_at FROM queue WHERE "
    "client_id = ? AND seq > ? ORDER BY seq LIMIT ?";
constexpr std::string_view kQueueInflight =
    "SELECT seq, topic, payload, qos, props, state, packet_id, expires_at FROM queue WHERE "
    "client_id = ? AND state > 0 ORDER BY seq";
constexpr std::string_view kRetainedDelete = "DELETE FROM retained WHERE topic = ?";
// Each text takes the client id as its only value, which lets session_wipe run them all with one
// array.
constexpr std::string_view kWipe[] = {
    "DELETE FROM sessions WHERE client_id = ?",
    "DELETE FROM subs WHERE client_id = ?",
    "DELETE FROM queue WHERE client_id = ?",
};

}  // namespace

// Returns null when the name is unknown or the row is shorter than the column list. The pointer
// points into row, so it is good only as long as that row is, and rows must be the result the row
// came from.
const Value* column(const Rows& rows, const msg::Row& row, std::string_view name) {
  for (std::size_t i = 0; i < rows.columns.size() && i < row.size(); ++i) {
    if (rows.columns[i] == name) return &row[i];
  }
  return nullptr;
}

// Chooses the level for writes of broker state: "one" gives 0, "all" gives 2 and any other text
// gives 1. The lock is only tried, so a write does not wait for a configuration change in
// progress; it then uses kReadConsistency. The guard must stay in scope while level refers into
// the configuration.
std::uint8_t state_consistency(shared::Context& ctx) {
  auto guard = ctx.config_lock().try_read();
  if (!guard) return kReadConsistency;
  const std::string& level = (*guard)->mqtt.state_consistency;
  if (level == "one") return 0;
  if (level == "all") return 2;
  return 1;
}

// Parses on each call and caches nothing, which suits statements that run once, such as those of
// create_schema.
std::expected<Rows, std::string> exec(shared::Context& ctx, std::string_view sql,
                                      std::uint8_t consistency) {
  return run(ctx, sql, kvoril_sql::parser::parse(sql), consistency);
}

std::expected<Rows, std::string> exec_stmt(shared::Context& ctx, std::string_view description,
                                           ast::Statement statement, std::uint8_t consistency) {
  return run(ctx, description, shared::ParsedStatement(std::move(statement)), consistency);
}

// The values must match the ? marks in number and order. A parse error is returned before anything
// is executed.
std::expected<Rows, std::string> exec_bound(shared::Context& ctx, std::string_view sql,
                                            std::span<const Value> values,
                                            std::uint8_t consistency) {
  const shared::ParsedStatement& parsed = parsed_once(sql);
  if (!parsed) return std::unexpected("parse error: " + parsed.error().to_string());
  return answer_of(shared::execute_bound_parsed(ctx, ctx.superuser(), kDatabase, sql, *parsed,
                                                values, consistency));
}

// IF NOT EXISTS lets this run at every start. The first failure ends it, and the tables made so
// far stay for the next attempt.
std::expected<void, std::string> create_schema(shared::Context& ctx) {
  // The session starts in "default" because the broker's database may not exist yet; the table
  // statements after it go through run, which uses kDatabase.
  std::string database = "default";
  auto created = answer_of(shared::execute_session_via(ctx, ctx.superuser(), database,
                                                       "CREATE DATABASE IF NOT EXISTS _mqtt",
                                                       kReadConsistency, queries::kInternalVia));
  if (!created) return std::unexpected(created.error());
  // Only the key columns are named here; the others appear in the INSERT statements. The keys
  // allow one row per topic, per client, per client and filter, and per client and sequence
  // number.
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

// {7, 12} becomes "[7,12]" and an empty list "[]", the form ids_from_json reads back.
std::string ids_json(const std::vector<std::uint16_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// All or nothing: text that is no array, or one element that is no integer from 0 to 65535, gives
// an empty list. "[7,70000]" gives no ids at all, not just 7.
std::vector<std::uint16_t> ids_from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::uint16_t> out;
  for (const json::Value& v : *parsed->as_array()) {
    auto n = v.as_u64();
    if (!n || *n > 65535) return {};
    out.push_back(static_cast<std::uint16_t>(*n));
  }
  return out;
}

// All five members are written every time. Without a sub_id the member holds an empty JSON value,
// which opts_from_json reads back as none because it is not an integer.
std::string opts_json(const SubOpts& opts, std::optional<std::uint32_t> sub_id) {
  json::Value v = json::Value::object();
  v.add_member("no_local", opts.no_local);
  v.add_member("qos", opts.qos);
  v.add_member("rap", opts.rap);
  v.add_member("rh", opts.rh);
  v.add_member("sub_id", sub_id ? json::Value(*sub_id) : json::Value());
  return json::to_string_compact(v);
}

// Never fails: text that is not a JSON object gives default options, and a bad or missing member
// falls back on its own without affecting the rest.
std::pair<SubOpts, std::optional<std::uint32_t>> opts_from_json(std::string_view text) {
  SubOpts opts;
  std::optional<std::uint32_t> sub_id;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {opts, sub_id};
  const json::Value& v = *parsed;
  // Limits to 2 before narrowing to eight bits: 256 becomes 2, whereas a cast first would make it
  // 0. Missing, negative or fractional values become 0.
  auto small = [&](std::string_view key) {
    auto n = non_negative(v.find(key));
    return static_cast<std::uint8_t>(n ? std::min<std::uint64_t>(*n, 2) : 0);
  };
  auto flag = [&](std::string_view key) {
    const json::Value* b = v.find(key);
    return b != nullptr && b->as_bool().value_or(false);
  };
  opts.qos = small("qos");
  opts.rh = small("rh");
  opts.no_local = flag("no_local");
  opts.rap = flag("rap");
  if (auto n = non_negative(v.find("sub_id"))) sub_id = static_cast<std::uint32_t>(*n);
  return {opts, sub_id};
}

// The payload may hold any bytes, which a JSON string cannot carry, so it is stored as base64. The
// props are JSON text themselves and go in as one string, not as a nested object, and
// will_from_json parses them a second time.
std::string will_json(const WillText& will) {
  json::Value v = json::Value::object();
  v.add_member("fire_at_ms", will.fire_at_ms);
  v.add_member("payload_b64", kvoril_mqtt::b64(will.payload.as_bytes()));
  v.add_member("props", props_json(will.props));
  v.add_member("qos", will.qos);
  v.add_member("retain", will.retain);
  v.add_member("role", will.role);
  v.add_member("topic", will.topic);
  return json::to_string_compact(v);
}

// Empty text means that there is no will. Payload, fire time, topic, retain and qos are required,
// and if one is missing or of the wrong kind the whole will is dropped; role and props may be
// absent.
std::optional<WillText> will_from_json(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& v = *parsed;
  const json::Value* payload = v.find("payload_b64");
  const json::Value* fire = v.find("fire_at_ms");
  const json::Value* topic = v.find("topic");
  const json::Value* retain = v.find("retain");
  // Every pointer is tested before the lines below follow it; a new required member needs its test
  // here as well.
  if (payload == nullptr || payload->as_string() == nullptr || fire == nullptr ||
      topic == nullptr || topic->as_string() == nullptr || retain == nullptr ||
      !retain->is_bool()) {
    return std::nullopt;
  }
  auto bytes = kvoril_mqtt::unb64(*payload->as_string());
  auto fire_at = fire->as_i64();
  auto qos = non_negative(v.find("qos"));
  if (!bytes || !fire_at || !qos) return std::nullopt;
  WillText w;
  w.fire_at_ms = *fire_at;
  w.payload = SharedBytes(std::move(*bytes));
  w.topic = *topic->as_string();
  // A qos above 2 is lowered to 2, while a negative one has already made the will unreadable
  // above.
  w.qos = static_cast<std::uint8_t>(std::min<std::uint64_t>(*qos, 2));
  w.retain = *retain->as_bool();
  if (const json::Value* role = v.find("role"); role && role->as_string())
    w.role = *role->as_string();
  if (const json::Value* p = v.find("props"); p && p->as_string()) {
    w.props = props_from_json(*p->as_string());
  }
  return w;
}

// The store holds the context weakly, since the context's cell holds the broker and a strong
// pointer back could keep both alive forever. The shared_ptr returned here keeps the context alive
// until the calling method is done.
std::expected<std::shared_ptr<shared::Context>, std::string> SqlStore::context() const {
  auto ctx = ctx_.lock();
  if (ctx == nullptr) return std::unexpected(std::string("server context is gone"));
  return ctx;
}

// Writes the whole batch in one statement. The number of rows varies, so a syntax tree is built
// instead of a fixed text, and the values go in as literals that need no quoting.
std::expected<void, std::string> SqlStore::queue_append(std::span<const QueueInsert> rows) {
  // An INSERT without rows is not a valid statement, so an empty batch succeeds here without
  // reaching the database.
  if (rows.empty()) return {};
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  ast::Insert insert;
  insert.table = "queue";
  // The pushes below must follow this order. packet_id is left out, so a new row reads back with 0
  // until queue_mark sets one.
  insert.columns = {"client_id", "seq", "topic", "payload", "qos", "props", "state", "expires_at"};
  insert.rows.reserve(rows.size());
  for (const QueueInsert& r : rows) {
    std::vector<ast::Expr> row;
    row.reserve(8);
    row.push_back(lit(text(r.client_id)));
    row.push_back(lit(Value::from_int(r.seq)));
    row.push_back(lit(text(r.topic)));
    row.push_back(lit(bytes_value(r.payload)));
    row.push_back(lit(Value::from_int(r.qos)));
    row.push_back(lit(text(r.props)));
    row.push_back(lit(Value::from_int(r.state)));
    row.push_back(lit(Value::from_int(r.expires_at)));
    insert.rows.push_back(std::move(row));
  }
  return done(exec_stmt(**ctx, "INSERT (mqtt queue)", ast::Statement(std::move(insert)),
                        state_consistency(**ctx)));
}

// Returns up to limit rows in rising seq order, starting just after after_seq. To go on, the
// caller passes the last seq it received; fewer rows than limit means that the end was reached.
std::expected<std::vector<QueueRow>, std::string> SqlStore::queue_page(std::string_view client,
                                                                       std::int64_t after_seq,
                                                                       std::size_t limit) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  const Value values[] = {text(client), Value::from_int(after_seq),
                          Value::from_int(static_cast<std::int64_t>(limit))};
  auto rows = exec_bound(**ctx, kQueuePage, values, kReadConsistency);
  if (!rows) return std::unexpected(rows.error());
  return queue_rows(*rows);
}

std::expected<std::vector<QueueRow>, std::string> SqlStore::queue_inflight(
    std::string_view client) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  const Value values[] = {text(client)};
  auto rows = exec_bound(**ctx, kQueueInflight, values, kReadConsistency);
  if (!rows) return std::unexpected(rows.error());
  auto out = queue_rows(*rows);
  // A row marked with a state above 0 but without a packet id is left out; packet id 0 is not
  // valid in MQTT, so no client could acknowledge it.
  std::erase_if(out, [](const QueueRow& r) { return r.packet_id == 0; });
  return out;
}

std::expected<void, std::string> SqlStore::queue_mark(std::string_view client, std::int64_t seq,
                                                      std::int64_t state, std::uint16_t packet_id) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  // Bound in the order of the ? marks in kQueueMark, not in that of the parameters. Both numbers
  // are plain integers, so a swap would go unnoticed.
  const Value values[] = {Value::from_int(state), Value::from_int(packet_id), text(client),
                          Value::from_int(seq)};
  return done(exec_bound(**ctx, kQueueMark, values, state_consistency(**ctx)));
}

std::expected<void, std::string> SqlStore::queue_delete(std::string_view client, std::int64_t seq) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  const Value values[] = {text(client), Value::from_int(seq)};
  return done(exec_bound(**ctx, kQueueDelete, values, state_consistency(**ctx)));
}

// Writes all six columns each time, so the caller must fill in the whole row, will and
// inbound_qos2 included, and not just what has changed.
std::expected<void, std::string> SqlStore::session_upsert(const SessionRow& row) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  const Value values[] = {text(row.client_id),
                          text(row.role),
                          Value::from_int(static_cast<std::int64_t>(row.expiry_secs)),
                          Value::from_int(row.disconnected_at),
                          text(ids_json(row.inbound_qos2)),
                          text(row.will)};
  return done(exec_bound(**ctx, kSessionInsert, values, state_consistency(**ctx)));
}

std::expected<void, std::string> SqlStore::session_wipe(std::string_view client) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  // Read once, so that all three deletes run at the same level even if the configuration changes
  // in between.
  const std::uint8_t level = state_consistency(**ctx);
  const Value values[] = {text(client)};
  // These are separate statements, and the first failure stops the loop. The session row goes
  // first, so a partial wipe leaves subscriptions and queue rows without a session, not the
  // reverse. Running it again is harmless, since deleting absent rows is no error.
  for (std::string_view sql : kWipe) {
    if (auto r = exec_bound(**ctx, sql, values, level); !r) return std::unexpected(r.error());
  }
  return {};
}

// Clears only the will column; the session row and its subscriptions and queue stay.
std::expected<void, std::string> SqlStore::will_clear(std::string_view client) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  const Value values[] = {text(client)};
  return done(exec_bound(**ctx, kWillClear, values, state_consistency(**ctx)));
}

// The only error a caller can see is that the context is gone.
std::expected<std::vector<std::string>, std::string> SqlStore::subs_for(std::string_view client) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  const Value values[] = {text(client)};
  auto rows = exec_bound(**ctx, kSubsOf, values, kReadConsistency);
  // A failure or a missing table reads as no subscriptions.
  if (!rows) return std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto& r : rows->rows) {
    const Value* f = column(*rows, r, "filter");
    // A row whose filter is missing or not a string is skipped, so the list may be shorter than
    // the result.
    if (f != nullptr && f->get_string() != nullptr) out.push_back(*f->get_string());
  }
  return out;
}

// The opts text is stored as given and not checked here.
std::expected<void, std::string> SqlStore::sub_put(std::string_view client, std::string_view filter,
                                                   std::string_view opts) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  const Value values[] = {text(client), text(filter), text(opts)};
  return done(exec_bound(**ctx, kSubInsert, values, state_consistency(**ctx)));
}

std::expected<void, std::string> SqlStore::sub_delete(std::string_view client,
                                                      std::string_view filter) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  const Value values[] = {text(client), text(filter)};
  return done(exec_bound(**ctx, kSubDelete, values, state_consistency(**ctx)));
}

// Built like queue_append, with one statement for the whole batch and nothing to do for an empty
// one. The props are turned into JSON text here, whereas queue rows arrive with theirs already as
// text.
std::expected<void, std::string> SqlStore::retained_write(std::span<const RetainedRow> rows) {
  if (rows.empty()) return {};
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  ast::Insert insert;
  insert.table = "retained";
  // The six pushes below must keep this order, since a value is matched to its column by position
  // alone.
  insert.columns = {"topic", "payload", "qos", "props", "stored_at", "expires_at"};
  insert.rows.reserve(rows.size());
  for (const auto& [topic, m] : rows) {
    std::vector<ast::Expr> row;
    row.reserve(6);
    row.push_back(lit(text(topic)));
    row.push_back(lit(bytes_value(m.payload)));
    row.push_back(lit(Value::from_int(m.qos)));
    row.push_back(lit(text(props_json(m.props))));
    row.push_back(lit(Value::from_int(m.stored_at)));
    row.push_back(lit(Value::from_int(m.expires_at)));
    insert.rows.push_back(std::move(row));
  }
  return done(exec_stmt(**ctx, "INSERT (mqtt retained)", ast::Statement(std::move(insert)),
                        state_consistency(**ctx)));
}

// Removes the row of exactly this topic; the text is compared as a plain key, so wildcards have no
// meaning here.
std::expected<void, std::string> SqlStore::retained_delete(std::string_view topic) {
  auto ctx = context();
  if (!ctx) return std::unexpected(ctx.error());
  const Value values[] = {text(topic)};
  return done(exec_bound(**ctx, kRetainedDelete, values, state_consistency(**ctx)));
}

}  // namespace kvoril_server::mqtt::store
