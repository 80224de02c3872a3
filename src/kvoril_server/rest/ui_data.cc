/*
 * Builds the JSON bodies for the UI's hosts, schema, drivers, inventory, witnesses and meta views.
 * Data comes in as SQL result rows, as engine or node structures, or as context state; the small
 * cell helpers turn missing or wrongly typed values into 0 or empty text, and dump sorts the keys
 * and serialises the result. schema_json and inventory_json take a user and leave out tables that
 * user may not select from, whereas the other functions take no user and filter nothing by
 * privilege. No state is kept between calls.
 */
#include "kvoril_server/rest/ui_data.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_server/context.h"
#include "kvoril_cluster/host/host.h"

namespace kvoril_server {
namespace host = kvoril_cluster::host;
}  // namespace kvoril_server
#include "kvoril_server/observe/metric_catalogue.h"
#include "kvoril_server/observe/metrics.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/witnesses/registry.h"
#include "kvoril_cluster/node/node.h"

namespace kvoril_server::rest::ui {
namespace {

namespace msg = kvoril_proto::message;
namespace names = kvoril_engine::names;
using base::json::Value;
using kvoril_auth::rbac::Object;
using kvoril_auth::rbac::Privilege;
using DbValue = kvoril_types::value::Value;

// A clock before 1970 is reported as 0, so the time is never negative.
std::int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Milliseconds in, whole seconds out: now 10000 and then 4000 give 6, while a then of 12000 lies
// ahead and gives 0, not a negative age.
std::int64_t secs_since(std::int64_t now, std::int64_t then) {
  // Saturating: a corrupt far-past time must not wrap into a future one.
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(now, then, &diff))
    diff = then < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return std::max<std::int64_t>(diff, 0) / 1000;
}

// JSON cannot express NaN or infinity, so such a figure is sent as null.
Value num(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

// The value is taken by copy or move, so sorting does not touch a caller's object.
std::string dump(Value v) {
  v.sort_keys();
  return base::json::to_string_compact(v);
}

Answer error_answer(std::uint16_t status, std::string message) {
  Value v = Value::object();
  v.add_member("error", std::move(message));
  return {status, dump(std::move(v))};
}

const msg::Rows* rows_of(const msg::Response& r) { return std::get_if<msg::Rows>(&r.body); }

// With duplicate column names the first one wins. The empty result can go straight into cell,
// which turns it into a null pointer.
std::optional<std::size_t> column(const msg::Rows& rows, std::string_view name) {
  for (std::size_t i = 0; i < rows.columns.size(); ++i)
    if (rows.columns[i] == name) return i;
  return std::nullopt;
}

// Null covers both an absent column and a row shorter than the header, so callers need one check
// for both. The pointer refers into row and is valid only while that row lives unchanged.
const DbValue* cell(const msg::Row& row, std::optional<std::size_t> col) {
  if (!col || *col >= row.size()) return nullptr;
  return &row[*col];
}

// Accepts integers and floats, and anything else counts as 0. Integers beyond 2^53 may lose their
// lowest digits in the double.
double as_number(const DbValue* v) {
  if (v == nullptr) return 0;
  if (const auto* i = v->get_int()) return static_cast<double>(*i);
  if (const auto* f = v->get_float()) return *f;
  return 0;
}

// Converting a double outside the target range is undefined in C++, so the range is checked first.
// Writing !(d > 0) also catches NaN, for which every ordered comparison is false. The upper
// literal rounds to 2^64 as a double, so anything from there on becomes the uint64 maximum.
std::uint64_t to_u64(double d) {
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// NaN needs its own test here because negative values are legal. The upper literal rounds to 2^63,
// one past the largest int64, hence >= and not >.
std::int64_t to_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string text_of(const DbValue* v) {
  const std::string* s = v != nullptr ? v->get_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

// Unlike as_number this takes integers only, so a float cell reads as 0. In return, large integers
// such as millisecond times keep their exact value.
std::int64_t int_of(const DbValue* v) {
  if (v == nullptr) return 0;
  if (const auto* i = v->get_int()) return *i;
  return 0;
}

// Database values and base::json use different value types, so the conversion goes through text;
// if that text does not parse, the result is null.
Value json_of(const DbValue& v) {
  auto parsed = base::json::parse(v.to_json().dump());
  return parsed ? std::move(*parsed) : Value(nullptr);
}

Value string_array(const std::vector<std::string>& items) {
  Value a = Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// ---- hosts ----

host::HostStats stats_from_row(const msg::Rows& rows, const msg::Row& row, std::int64_t now) {
  // Looks each figure up by column name, so the column order of the table does not matter and a
  // column it lacks reads as 0.
  auto f = [&](std::string_view name) { return as_number(cell(row, column(rows, name))); };
  host::HostStats s;
  s.cpu_percent = f("cpu_percent");
  // Clamped before the cast because a double outside the uint32 range must not be converted: 5e9
  // becomes 4294967295.
  s.cpus = static_cast<std::uint32_t>(std::clamp(f("cpus"), 0.0, 4294967295.0));
  s.load1 = f("load1");
  s.mem_total_bytes = to_u64(f("mem_total_bytes"));
  s.mem_used_bytes = to_u64(f("mem_used_bytes"));
  s.rss_bytes = to_u64(f("rss_bytes"));
  s.disk_read_bps = f("disk_read_bps");
  s.disk_write_bps = f("disk_write_bps");
  s.disk_total_bytes = to_u64(f("disk_total_bytes"));
  s.disk_available_bytes = to_u64(f("disk_available_bytes"));
  s.uptime_secs = to_u64(f("uptime_secs"));
  s.restarts = to_u64(f("restarts"));
  s.oom_kills = to_u64(f("oom_kills"));
  s.mem_anon_bytes = to_u64(f("mem_anon_bytes"));
  s.mem_file_bytes = to_u64(f("mem_file_bytes"));
  s.alloc_allocated_bytes = to_u64(f("alloc_allocated_bytes"));
  s.alloc_resident_bytes = to_u64(f("alloc_resident_bytes"));
  s.alloc_retained_bytes = to_u64(f("alloc_retained_bytes"));
  s.cpu_pressure_pct = f("cpu_pressure_pct");
  // A ts that is not a number reads as 0, which makes the sample decades old, and hosts_json then
  // drops it. A ts ahead of now gives 0 and counts as fresh.
  s.stale_secs = static_cast<std::uint64_t>(secs_since(now, to_i64(f("ts"))));
  return s;
}

// Live samples of the members: every member through the node's probes, or on a standalone
// node this node under "local".
std::vector<std::pair<std::string, std::optional<host::HostStats>>> live_host_stats(
    shared::Context& ctx) {
  if (auto* node = ctx.backend().as_node()) return node->cluster_host_stats();
  // A backend without a data directory is sampled against the current directory.
  std::string dir = ctx.backend().data_dir().value_or(".");
  return {{"local", host::sample(dir)}};
}

// The ids /ui/hosts expects a row from: the peers and this node, or "local".
std::vector<std::string> host_members(shared::Context& ctx) {
  if (auto* node = ctx.backend().as_node()) {
    std::vector<std::string> ids;
    // The ring's members, as the host probes see them: a peer only configured is not a host.
    for (const auto& p : node->stats().peers)
      if (p.in_ring) ids.push_back(p.id);
    ids.push_back(node->id());
    return ids;
  }
  return {"local"};
}

// An unreachable node gets only id and reachable, so a reader must check reachable before using
// the figures.
Value node_json(const std::string& id, const std::optional<host::HostStats>& s) {
  Value o = Value::object();
  o.add_member("id", id);
  o.add_member("reachable", s.has_value());
  if (!s) return o;
  o.add_member("cpu_percent", num(s->cpu_percent));
  o.add_member("cpu_pressure_pct", num(s->cpu_pressure_pct));
  o.add_member("cpus", static_cast<std::uint64_t>(s->cpus));
  o.add_member("disk_available_bytes", s->disk_available_bytes);
  o.add_member("disk_read_bps", num(s->disk_read_bps));
  o.add_member("disk_total_bytes", s->disk_total_bytes);
  o.add_member("disk_write_bps", num(s->disk_write_bps));
  o.add_member("load1", num(s->load1));
  o.add_member("mem_total_bytes", s->mem_total_bytes);
  o.add_member("mem_used_bytes", s->mem_used_bytes);
  o.add_member("oom_kills", s->oom_kills);
  o.add_member("restarts", s->restarts);
  o.add_member("rss_bytes", s->rss_bytes);
  o.add_member("stale_secs", s->stale_secs);
  o.add_member("uptime_secs", s->uptime_secs);
  return o;
}

// ---- schema ----

std::expected<std::vector<msg::Row>, std::string> run_as(shared::Context& ctx,
                                                         std::string_view user,
                                                         std::string_view sql,
                                                         std::string database) {
  // database is this function's own copy, so a change the session makes to it ends with the call.
  // Running as user means the session applies to that user and not to the server itself.
  auto r = shared::execute_session_via(ctx, user, database, sql, shared::kConsistencyUnset, "ui");
  if (auto* rows = std::get_if<msg::Rows>(&r.body)) return std::move(rows->rows);
  if (auto* e = std::get_if<msg::Error>(&r.body)) return std::unexpected(e->message);
  // A statement that answers with neither rows nor an error is treated as a failure, so callers
  // may take a value to mean a real row set.
  return std::unexpected("unexpected response: " + r.debug_string());
}

// ---- inventory ----

std::string placement(const kvoril_engine::exec::InventoryTable& t,
                      const std::map<std::string, std::string>& aliases) {
  std::string text;
  // Pinning takes precedence over a replication factor. With pins n1 and n2 and an alias east for
  // n1, the text is "pinned: east, n2"; without pins and with replication 3 it is "rf 3"; with
  // neither it stays empty.
  if (!t.pinned_nodes.empty()) {
    text = "pinned: ";
    for (std::size_t i = 0; i < t.pinned_nodes.size(); ++i) {
      auto a = aliases.find(t.pinned_nodes[i]);
      text += (i ? ", " : "") + (a != aliases.end() ? a->second : t.pinned_nodes[i]);
    }
  } else if (t.replication) {
    text = "rf " + std::to_string(*t.replication);
  }
  if (t.moving) {
    // The trim matters when nothing precedes the arrow: an empty text becomes "→ moving" without
    // the leading space, while "rf 3" becomes "rf 3 → moving". The arrow is never whitespace, so
    // both searches find a position.
    text += " → moving";
    auto b = text.find_first_not_of(" \t\r\n");
    auto e = text.find_last_not_of(" \t\r\n");
    text = text.substr(b, e - b + 1);
  }
  return text;
}

// Both members start as arrays, not null, so a database that has only indexes still gets an empty
// tables list.
struct DbEntries {
  Value tables = Value::array();
  Value indexes = Value::array();
};

// ---- witnesses ----

using witnesses::read_all;

}  // namespace

// Prefers the samples stored in node_stats and probes the members live only when at least one of
// them has no recent row. A failed query is no error: it leaves fresh empty, which leads to the
// live probes.
Answer hosts_json(shared::Context& ctx) {
  const std::int64_t now = now_ms();
  std::vector<std::pair<std::string, std::optional<host::HostStats>>> entries;
  std::set<std::string> fresh;
  if (auto r = naming::exec(ctx, "SELECT * FROM node_stats")) {
    const msg::Rows* rows = rows_of(*r);
    // Without node a row has no owner, and without ts its age is unknown, so a result lacking
    // either column is ignored as a whole.
    if (rows != nullptr && column(*rows, "node") && column(*rows, "ts")) {
      for (const auto& row : rows->rows) {
        const DbValue* node = cell(row, column(*rows, "node"));
        if (node == nullptr || node->get_string() == nullptr) continue;
        host::HostStats s = stats_from_row(*rows, row, now);
        // Only samples up to 120 seconds old count. An older row is not shown, and its node then
        // has to answer the live probe.
        if (s.stale_secs > 120) continue;
        fresh.insert(*node->get_string());
        entries.emplace_back(*node->get_string(), s);
      }
    }
  }
  const std::vector<std::string> members = host_members(ctx);
  // Suppose the members are a, b and c, and a and b have fresh rows. live_host_stats is then asked
  // for the cluster, but only c is added from its result, so a and b keep their stored samples and
  // are not listed twice.
  bool all_fresh = !fresh.empty() && std::all_of(members.begin(), members.end(),
                                                 [&](const auto& m) { return fresh.contains(m); });
  if (!all_fresh) {
    for (auto& [id, stats] : live_host_stats(ctx))
      if (!fresh.contains(id)) entries.emplace_back(id, std::move(stats));
  }
  // Stored and live entries were appended in two groups; sorting by id gives the list one order
  // wherever a sample came from.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  Value nodes = Value::array();
  double cpu = 0, read_bps = 0, write_bps = 0;
  std::uint64_t reachable = 0, disk_avail = 0, disk_total = 0, mem_total = 0, mem_used = 0;
  for (const auto& [id, s] : entries) {
    nodes.push_back(node_json(id, s));
    // An unreachable node is listed and counts in nodes, but adds nothing to the sums or to the
    // average. With CPU figures of 20 and 40 and a third node unreachable, the average is 30,
    // nodes is 3 and reachable is 2.
    if (!s) continue;
    ++reachable;
    cpu += s->cpu_percent;
    read_bps += s->disk_read_bps;
    write_bps += s->disk_write_bps;
    disk_avail += s->disk_available_bytes;
    disk_total += s->disk_total_bytes;
    mem_total += s->mem_total_bytes;
    mem_used += s->mem_used_bytes;
  }
  Value cluster = Value::object();
  // With no reachable node the average is given as 0; dividing would make it NaN, which num turns
  // into null.
  cluster.add_member("cpu_percent_avg",
                     num(reachable ? cpu / static_cast<double>(reachable) : 0.0));
  cluster.add_member("disk_available_bytes", disk_avail);
  cluster.add_member("disk_read_bps", num(read_bps));
  cluster.add_member("disk_total_bytes", disk_total);
  cluster.add_member("disk_write_bps", num(write_bps));
  cluster.add_member("mem_total_bytes", mem_total);
  cluster.add_member("mem_used_bytes", mem_used);
  cluster.add_member("nodes", static_cast<std::uint64_t>(entries.size()));
  cluster.add_member("reachable", reachable);
  Value body = Value::object();
  body.add_member("cluster", std::move(cluster));
  body.add_member("nodes", std::move(nodes));
  return {200, dump(std::move(body))};
}

// Lists databases and tables as the given user sees them. The SHOW statements run as that user,
// and a table must also pass a SELECT check on its resolved name.
Answer schema_json(shared::Context& ctx, std::string_view user) {
  auto dbs = run_as(ctx, user, "SHOW DATABASES", "default");
  // Failing to list the databases fails the request, whereas a failing SHOW TABLES further down
  // only leaves out that one database.
  if (!dbs) return error_answer(500, dbs.error());
  const bool super = ctx.is_superuser(user);
  const bool global = ctx.backend().has_privilege(user, Privilege::Select, Object::global());
  Value listed = Value::array();
  for (const auto& row : *dbs) {
    if (row.empty() || row[0].get_string() == nullptr) continue;
    const std::string& database = *row[0].get_string();
    auto tables = run_as(ctx, user, "SHOW TABLES", database);
    if (!tables) continue;
    Value kept = Value::array();
    for (const auto& t : *tables) {
      if (t.empty() || t[0].get_string() == nullptr) continue;
      const std::string& name = *t[0].get_string();
      // The bare name is resolved against the database being listed, because the privilege check
      // works on the canonical name.
      if (!ctx.allowed_on_canonical_table(user, Privilege::Select,
                                          names::resolve_table_ref(name, database)))
        continue;
      Value entry = Value::object();
      entry.add_member("name", name);
      // The second column holds the key; a result with only one column gives null.
      entry.add_member("primary_key", t.size() > 1 ? json_of(t[1]) : Value(nullptr));
      kept.push_back(std::move(entry));
    }
    // An empty database is shown only to those who could read tables in it anyway: the superuser
    // or a holder of SELECT globally or on that database. Others see a database once at least one
    // of its tables passed the check, so its name alone is not disclosed to them.
    bool show = super || global || !kept.as_array()->empty() ||
                ctx.backend().has_privilege(user, Privilege::Select, Object::database(database));
    if (!show) continue;
    Value d = Value::object();
    d.add_member("name", database);
    d.add_member("tables", std::move(kept));
    listed.push_back(std::move(d));
  }
  Value body = Value::object();
  body.add_member("databases", std::move(listed));
  return {200, dump(std::move(body))};
}

Value rest_stats_json(const metrics::Metrics& metrics) {
  Value out = Value::array();
  for (const auto& s : metrics.rest_stats()) {
    Value e = Value::object();
    // Rounds to two decimals by scaling: 1.2345 becomes 123.45, rounds to 123 and is sent as 1.23.
    e.add_member("avg_ms", num(std::round(s.mean_ms * 100) / 100));
    e.add_member("path", s.path);
    e.add_member("requests", s.requests);
    out.push_back(std::move(e));
  }
  return out;
}

Answer drivers_json(shared::Context& ctx) {
  const std::int64_t now = now_ms();
  Value drivers = Value::array();
  // Runs as the superuser, so the result does not depend on who opened the page. An answer that
  // holds no rows yields an empty drivers list with status 200, and the REST figures are still
  // sent.
  auto r = shared::execute_as(ctx, ctx.superuser(), "SELECT * FROM drivers");
  if (const msg::Rows* rows = rows_of(r)) {
    // The columns are looked up once, ahead of the loop. One that is missing gives empty text, or
    // 0 for connected_at, in every row.
    auto node = column(*rows, "node"), endpoint = column(*rows, "endpoint"),
         remote = column(*rows, "remote_addr"), user = column(*rows, "auth_user"),
         connected = column(*rows, "connected_at");
    for (const auto& row : rows->rows) {
      std::int64_t at = int_of(cell(row, connected));
      Value d = Value::object();
      d.add_member("auth_user", text_of(cell(row, user)));
      d.add_member("connected_at_ms", at);
      d.add_member("connected_secs", secs_since(now, at));
      d.add_member("endpoint", text_of(cell(row, endpoint)));
      d.add_member("node", text_of(cell(row, node)));
      d.add_member("remote_addr", text_of(cell(row, remote)));
      drivers.push_back(std::move(d));
    }
  }
  Value body = Value::object();
  body.add_member("drivers", std::move(drivers));
  body.add_member("rest", rest_stats_json(ctx.metrics()));
  return {200, dump(std::move(body))};
}

// Reads the inventory straight from the engine and not through SQL, so no statement applies the
// user's privileges; the checks in readable and add_index do that instead.
Answer inventory_json(shared::Context& ctx, std::string_view user) {
  std::optional<kvoril_engine::exec::Inventory> inv;
  // A local backend is tried without waiting and a node with its bounded read; if neither gives a
  // guard, inv stays empty and the answer is a 500. The guard lasts only for the inventory call,
  // so everything after works on inv with the engine lock released.
  if (auto* local = ctx.backend().as_local()) {
    if (auto guard = local->lock().try_read()) inv = kvoril_engine::exec::inventory(***guard);
  } else if (auto* node = ctx.backend().as_node()) {
    if (auto guard = node->local_read_bounded()) inv = kvoril_engine::exec::inventory(***guard);
  }
  if (!inv) return error_answer(500, "engine unavailable");
  std::map<std::string, std::string> aliases;
  for (auto& [id, alias] : naming::all_aliases(ctx)) aliases[id] = alias;

  // Databases appear in name order, and only once something the user may read is filed under them.
  // operator[] creates the entry, so it must come after the privilege check, or names of
  // unreadable databases would be listed.
  std::map<std::string, DbEntries> by_db;
  // The entry's database and whether `user` may read its table.
  auto readable = [&](std::string_view stored_table) {
    auto [db, bare] = names::split(stored_table);
    return ctx.allowed_on_canonical_table(user, Privilege::Select, names::qualify(db, bare));
  };
  for (const auto& t : inv->tables) {
    if (!readable(t.name)) continue;
    auto [db, bare] = names::split(t.name);
    Value o = Value::object();
    o.add_member("disk_bytes", t.disk_bytes);
    o.add_member("files", t.files);
    o.add_member("key", string_array(t.key));
    o.add_member("kind", t.memory ? "memory" : "table");
    o.add_member("live_keys", t.live_keys);
    o.add_member("name", bare);
    o.add_member("placement", placement(t, aliases));
    o.add_member("tombstones", t.tombstones);
    o.add_member("ttl_ms", t.ttl_ms ? Value(*t.ttl_ms) : Value(nullptr));
    o.add_member("witness", t.witness);
    by_db[std::string(db)].tables.push_back(std::move(o));
  }
  // Time series go into the same tables list as ordinary tables and are told apart by kind. Their
  // live_keys is the number of series, and ttl_ms carries the retention.
  for (const auto& t : inv->timeseries) {
    if (!readable(t.name)) continue;
    auto [db, bare] = names::split(t.name);
    Value o = Value::object();
    o.add_member("disk_bytes", t.disk_bytes);
    o.add_member("key", string_array(t.key));
    o.add_member("kind", "timeseries");
    o.add_member("live_keys", t.series);
    o.add_member("name", bare);
    // Only the bare name of the source is sent, without its database part.
    o.add_member("rollup_of", t.rollup_of ? Value(std::string(names::split(*t.rollup_of).second))
                                          : Value(nullptr));
    o.add_member("ttl_ms", t.retention_ms ? Value(*t.retention_ms) : Value(nullptr));
    by_db[std::string(db)].tables.push_back(std::move(o));
  }
  // An index is filed under its own database and shown only to readers of its table.
  auto add_index = [&](const std::string& name, const std::string& table, std::string_view kind,
                       Value paths, std::uint64_t entries, std::uint64_t disk,
                       const std::string& ddl, Value extra) {
    auto [db, bare] = names::split(name);
    std::string_view table_bare = names::split(table).second;
    // A table name without a separator is taken to live in the index's own database: for an index
    // in sales on orders, the check runs on orders qualified with sales. A name that already has
    // one is used as it stands.
    std::string stored =
        table.find(names::kSeparator) != std::string::npos ? table : names::qualify(db, table);
    if (!ctx.allowed_on_canonical_table(user, Privilege::Select, stored)) return;
    // The members particular to one kind of index come in through extra, and the common ones are
    // added to the same object.
    Value o = std::move(extra);
    o.add_member("definition", ddl);
    o.add_member("disk_bytes", disk);
    o.add_member("entries", entries);
    o.add_member("kind", kind);
    o.add_member("name", bare);
    o.add_member("paths", std::move(paths));
    o.add_member("table", table_bare);
    by_db[std::string(db)].indexes.push_back(std::move(o));
  };
  for (const auto& i : inv->indexes)
    add_index(i.name, i.table, "secondary", string_array(i.paths), i.entries, i.disk_bytes,
              i.definition, Value::object());
  for (const auto& v : inv->vectors) {
    Value extra = Value::object();
    extra.add_member("dim", v.dim);
    // null says that the index has no ef_search of its own, which a 0 would not make clear.
    extra.add_member("ef_search", v.ef_search ? Value(*v.ef_search) : Value(nullptr));
    extra.add_member("metric", v.metric);
    add_index(v.name, v.table, "vector", string_array({v.path}), v.entries, v.disk_bytes,
              v.definition, std::move(extra));
  }
  for (const auto& s : inv->search) {
    Value extra = Value::object();
    extra.add_member("uncommitted", s.uncommitted);
    add_index(s.name, s.table, "search", string_array(s.paths), s.entries, s.disk_bytes,
              s.definition, std::move(extra));
  }
  Value dbs = Value::array();
  for (auto& [name, e] : by_db) {
    Value d = Value::object();
    d.add_member("indexes", std::move(e.indexes));
    d.add_member("name", name);
    d.add_member("tables", std::move(e.tables));
    dbs.push_back(std::move(d));
  }
  Value body = Value::object();
  body.add_member("databases", std::move(dbs));
  return {200, dump(std::move(body))};
}

// Gives one entry per registered witness, with the sync state of its tables and totals over them.
Answer witnesses_json(shared::Context& ctx) {
  const std::int64_t now = now_ms();
  Value list = Value::array();
  for (const auto& w : read_all(ctx)) {
    Value tables = Value::array();
    std::uint64_t rows_sum = 0, count = 0;
    // Over every listed table, one without a sync time counting from 0, so the oldest age is
    // never younger than a row of the list shows.
    std::optional<std::int64_t> oldest;
    // A witness with no watermarks, or with a value that is not a document, is still listed, with
    // no tables, zero totals and a null oldest age.
    const auto* doc = w.watermarks ? w.watermarks->get_document() : nullptr;
    if (doc != nullptr) {
      for (const auto& [table, value] : *doc) {
        const auto* entry = value.get_document();
        // Entries that are not documents are skipped before any counting, so synced_tables matches
        // the length of the tables list.
        if (entry == nullptr) continue;
        std::int64_t rows = int_of(entry->get("rows"));
        std::int64_t synced = int_of(entry->get("synced_at"));
        Value t = Value::object();
        t.add_member("rows", rows);
        t.add_member("synced_secs_ago", secs_since(now, synced));
        t.add_member("table", table);
        tables.push_back(std::move(t));
        // A negative row count is shown as it is in the table's entry but adds 0 here, since
        // casting it to unsigned would make the total huge: 100 and -5 sum to 100.
        rows_sum += static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 0));
        ++count;
        // The smallest time is the oldest sync. With 4000 and 9000 at now 10000, oldest_sync_secs
        // is 6.
        oldest = oldest ? std::min(*oldest, synced) : synced;
      }
    }
    Value o = Value::object();
    o.add_member("alias", w.alias);
    o.add_member("last_seen_at_ms", w.last_seen_at);
    o.add_member("oldest_sync_secs", oldest ? Value(secs_since(now, *oldest)) : Value(nullptr));
    o.add_member("region", w.region);
    o.add_member("registered_at_ms", w.registered_at);
    o.add_member("registered_secs", secs_since(now, w.registered_at));
    o.add_member("stale_secs", secs_since(now, w.last_seen_at));
    o.add_member("synced_rows", rows_sum);
    o.add_member("synced_tables", count);
    o.add_member("tables", std::move(tables));
    o.add_member("witness_id", w.witness_id);
    list.push_back(std::move(o));
  }
  Value body = Value::object();
  body.add_member("grace_period_secs", witnesses::grace_period_secs(ctx));
  body.add_member("witnesses", std::move(list));
  return {200, dump(std::move(body))};
}

std::string meta_json(shared::Context& ctx) {
  kvoril_config::Config config = ctx.config_snapshot();
  std::string display;
  auto cluster = naming::cluster_name(ctx);
  std::optional<std::string> alias;
  if (auto r = naming::exec_bound(ctx, "SELECT alias FROM node_aliases WHERE node_id = ?",
                                  {DbValue::from_string(naming::own_node_id(ctx))}))
    alias = naming::one_string(*r);
  // Needs both names; with cluster prod and alias east, a node that is not a witness shows as
  // prod.node.east. If either is missing the display name is empty rather than partial.
  if (cluster && alias)
    display = *cluster + "." + (config.witness.enabled ? "witness" : "node") + "." + *alias;
  auto up = std::chrono::duration_cast<std::chrono::seconds>(ctx.now() - ctx.created_at()).count();
  Value v = Value::object();
  v.add_member("auth_required", ctx.auth().is_required());
  auto* node = ctx.backend().as_node();
  v.add_member("clustered", node != nullptr);
  v.add_member("display_name", display);
  v.add_member("node_id", node != nullptr ? node->id() : std::string());
  // Clamped at 0 before the cast, because a negative difference would become a huge unsigned
  // uptime.
  v.add_member("uptime_seconds", static_cast<std::uint64_t>(std::max<std::int64_t>(up, 0)));
  // With disclosure turned off the key stays and its value is empty, so readers find the same set
  // of keys either way.
  v.add_member("version",
               config.server.version_disclosure ? std::string(metrics::kVersion) : std::string());
  return dump(std::move(v));
}

}  // namespace kvoril_server::rest::ui
