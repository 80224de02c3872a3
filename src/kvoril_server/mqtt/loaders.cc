/*
 * Rebuilds the broker's in-memory state from the stored tables at start-up. Each loader runs its
 * SQL through a `Query`, converts the rows leniently, so that a missing or mistyped value becomes
 * a default, and puts the result into the broker's maps or its trie. Retained messages, sessions
 * and subscriptions are read page by page, with the last key seen bound as the cursor of the next
 * read. Broker locks are taken only after the query that feeds them has returned. `all` runs the
 * loaders with one shared query and supplies the role check for wills.
 */
#include "kvoril_server/mqtt/loaders.h"

#include <algorithm>
#include <tuple>

#include "kvoril_mqtt/topic.h"
#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt::load {
namespace {

namespace msg = kvoril_proto::message;
using kvoril_types::slog::server_log;
using lock_order::Rank;
using store::column;
using store::Rows;
using store::Value;

// The strict `>` together with ORDER BY lets the greatest topic of one page serve as the cursor of
// the next, with no row read twice.
constexpr std::string_view kRetainedSql =
    "SELECT topic, payload, qos, props, stored_at, expires_at FROM retained WHERE topic > ? "
    "ORDER BY topic LIMIT 1000";
constexpr std::string_view kSessionsSql =
    "SELECT client_id, \"role\", expiry_secs, disconnected_at, inbound_qos2 FROM sessions WHERE "
    "client_id > ? ORDER BY client_id LIMIT 500";
constexpr std::string_view kQueuedSql = "SELECT count(*) FROM queue WHERE client_id = ?";
// The key has two columns, so the cursor has two as well: after ('b', 'f/5') the next page goes on
// with b's filters above 'f/5', then with the clients after b. Comparing `client_id` alone would
// lose the rest of a client's filters at a page boundary.
constexpr std::string_view kSubsSql =
    "SELECT client_id, filter, opts FROM subs WHERE client_id > ? OR (client_id = ? AND filter "
    "> ?) ORDER BY client_id, filter LIMIT 500";
constexpr std::string_view kWillsSql =
    "SELECT client_id, will FROM sessions WHERE disconnected_at > 0";

bool has_column(const Rows& rows, std::string_view name) {
  return std::find(rows.columns.begin(), rows.columns.end(), name) != rows.columns.end();
}

// Null stands alike for an absent column and for a value that is not text. Callers copy the text
// out while the page is still alive.
const std::string* text_at(const Rows& rows, const msg::Row& row, std::string_view name) {
  const Value* v = column(rows, row, name);
  return v == nullptr ? nullptr : v->get_string();
}

// An absent column, a NULL and a non-integer value all read as 0, so callers cannot tell them from
// a stored 0.
std::int64_t int_at(const Rows& rows, const msg::Row& row, std::string_view name) {
  const Value* v = column(rows, row, name);
  const std::int64_t* i = v == nullptr ? nullptr : v->get_int();
  return i == nullptr ? 0 : *i;
}

// A payload may be stored as bytes or as text; both are copied byte for byte, and anything else
// gives an empty payload.
SharedBytes payload_at(const Rows& rows, const msg::Row& row) {
  const Value* v = column(rows, row, "payload");
  if (v == nullptr) return SharedBytes();
  if (const auto* b = v->get_bytes()) return SharedBytes(std::vector<std::uint8_t>(*b));
  if (const auto* s = v->get_string())
    return SharedBytes(std::vector<std::uint8_t>(s->begin(), s->end()));
  return SharedBytes();
}

// The client's queued rows, so the limit of its offline queue holds across a restart.
std::uint64_t queued_rows(const Query& query, const std::string& client) {
  const Value values[] = {Value::from_string(client)};
  auto rows = query(kQueuedSql, values);
  // A failed count reads as 0, so the session is still loaded. A negative count becomes 0 as well,
  // since the cast below would turn it into a huge number.
  if (!rows || rows->rows.empty() || rows->rows[0].empty()) return 0;
  const std::int64_t* n = rows->rows[0][0].get_int();
  return n == nullptr || *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
}

}  // namespace

// The returned query keeps a reference to `ctx`, so it must not outlive it.
Query query_of(shared::Context& ctx) {
  return [&ctx](std::string_view sql, std::span<const Value> values) {
    return store::exec_bound(ctx, sql, values, store::kReadConsistency);
  };
}

void retained(Broker& broker, const Query& query) {
  std::string cursor;
  std::uint64_t loaded = 0;
  while (true) {
    const Value values[] = {Value::from_string(cursor)};
    auto rows = query(kRetainedSql, values);
    // This leaves the loop, not the function: pages already in the cache stay there and are still
    // counted in the final log line.
    if (!rows) {
      server_log("mqtt: retained load failed: " + rows.error());
      break;
    }
    if (rows->columns.empty() || !has_column(*rows, "topic") || !has_column(*rows, "payload")) {
      break;
    }
    std::vector<RetainedRow> page;
    for (const msg::Row& r : rows->rows) {
      const std::string* topic = text_at(*rows, r, "topic");
      if (topic == nullptr) continue;
      Retained m;
      m.payload = payload_at(*rows, r);
      // The clamp works on the 64-bit value before it is narrowed: 7 becomes 2 and -3 becomes 0,
      // while a bare cast would turn 256 into 0.
      m.qos = static_cast<std::uint8_t>(std::clamp<std::int64_t>(int_at(*rows, r, "qos"), 0, 2));
      if (const std::string* p = text_at(*rows, r, "props")) m.props = props_from_json(*p);
      m.stored_at = int_at(*rows, r, "stored_at");
      m.expires_at = int_at(*rows, r, "expires_at");
      page.emplace_back(*topic, std::move(m));
    }
    // Without a usable topic the cursor cannot move, and the same query would be repeated forever.
    if (page.empty()) break;
    {
      // The write lock is held for one page at a time and released before the next query.
      auto cache = broker.retained.cache.write();
      for (auto& [topic, m] : page) {
        // The cursor is copied here because `topic` is moved into the cache just below.
        if (topic > cursor) cursor = topic;
        ++loaded;
        cache->insert_or_assign(std::move(topic), std::move(m));
      }
    }
  }
  if (loaded != 0) server_log("mqtt: loaded " + std::to_string(loaded) + " retained messages");
}

void sessions(Broker& broker, const Query& query) {
  struct Loaded {
    std::string client;
    StoredMeta meta;
  };
  std::vector<Loaded> collected;
  std::string cursor;
  while (true) {
    const Value values[] = {Value::from_string(cursor)};
    auto rows = query(kSessionsSql, values);
    if (!rows || rows->rows.empty() || rows->columns.empty() || !has_column(*rows, "client_id")) {
      break;
    }
    bool any = false;
    for (const msg::Row& r : rows->rows) {
      const std::string* client = text_at(*rows, r, "client_id");
      if (client == nullptr) continue;
      any = true;
      Loaded l{*client, {}};
      if (const std::string* role = text_at(*rows, r, "role")) l.meta.principal = *role;
      if (const std::string* ids = text_at(*rows, r, "inbound_qos2")) {
        l.meta.inbound_qos2 = store::ids_from_json(*ids);
      }
      const std::int64_t expiry = int_at(*rows, r, "expiry_secs");
      // A negative expiry would wrap to an enormous one in the unsigned field, so it counts as 0.
      l.meta.expiry_secs = expiry < 0 ? 0 : static_cast<std::uint64_t>(expiry);
      l.meta.disconnected_at_ms = int_at(*rows, r, "disconnected_at");
      if (*client > cursor) cursor = *client;
      collected.push_back(std::move(l));
    }
    // Rows came back but none had a text `client_id`, so the cursor stands still and another round
    // would read the same page.
    if (!any) break;
  }
  // This runs one count query per session, and so comes before the stored lock is taken.
  for (Loaded& l : collected) l.meta.queued = queued_rows(query, l.client);
  const std::int64_t load_time = std::max<std::int64_t>(broker.now_ms(), 0);
  auto st = lock_order::lock(Rank::Stored, broker.stored);
  for (Loaded& l : collected) {
    // A zero means the client was still connected when the server stopped. Its disconnection is
    // dated to this load, so its expiry does not count from time zero.
    if (l.meta.disconnected_at_ms == 0) l.meta.disconnected_at_ms = load_time;
    st->insert_or_assign(std::move(l.client), std::move(l.meta));
  }
  if (!st->empty()) server_log("mqtt: loaded " + std::to_string(st->size()) + " stored sessions");
}

void subscriptions(Broker& broker, const Query& query) {
  std::vector<std::tuple<std::string, std::string, std::string>> collected;
  std::string client_cursor;
  std::string filter_cursor;
  while (true) {
    const Value values[] = {Value::from_string(client_cursor), Value::from_string(client_cursor),
                            Value::from_string(filter_cursor)};
    auto rows = query(kSubsSql, values);
    if (!rows || rows->rows.empty() || rows->columns.empty() || !has_column(*rows, "client_id") ||
        !has_column(*rows, "filter")) {
      break;
    }
    bool any = false;
    for (const msg::Row& r : rows->rows) {
      const std::string* client = text_at(*rows, r, "client_id");
      const std::string* filter = text_at(*rows, r, "filter");
      if (client == nullptr || filter == nullptr) continue;
      any = true;
      const std::string* opts = text_at(*rows, r, "opts");
      collected.emplace_back(*client, *filter, opts ? *opts : std::string());
      // Both cursors come from the same row, and the ORDER BY makes the last usable row the
      // furthest one.
      client_cursor = *client;
      filter_cursor = *filter;
    }
    if (!any) break;
  }
  if (collected.empty()) return;
  // All pages are in memory by now, so one write lock covers the whole batch without a store call
  // under it.
  auto trie = lock_order::write(Rank::Trie, broker.trie);
  for (const auto& [client, filter, opts_text] : collected) {
    auto [opts, sub_id] = store::opts_from_json(opts_text);
    ClientId id = client_id(client);
    // A filter such as `$share/g/a/b` joins group g with the filter a/b and stays out of the trie,
    // where it would get every message itself.
    if (auto shared = kvoril_mqtt::topic::parse_shared(filter)) {
      broker.shared_subscribe(id, shared->first, shared->second, opts);
    } else {
      trie->subscribe(id, filter, opts, sub_id);
    }
  }
}

void wills(Broker& broker, const Query& query,
           const std::function<bool(std::string_view role)>& role_exists) {
  // This read is not paged. The SQL leaves out sessions whose `disconnected_at` is 0, and
  // `sessions` changes that value only in memory, so their wills are not picked up here.
  auto rows = query(kWillsSql, {});
  if (!rows || !has_column(*rows, "client_id") || !has_column(*rows, "will")) return;
  std::vector<std::pair<std::string, DelayedWill>> collected;
  for (const msg::Row& r : rows->rows) {
    const std::string* client = text_at(*rows, r, "client_id");
    const std::string* text = text_at(*rows, r, "will");
    if (client == nullptr || text == nullptr) continue;
    auto w = store::will_from_json(*text);
    if (!w) continue;
    // A will without a role is kept without asking `role_exists`.
    if (!w->role.empty() && !role_exists(w->role)) {
      server_log("mqtt: will of client " + *client + " dropped: its role " + w->role +
                 " no longer exists");
      continue;
    }
    collected.emplace_back(*client,
                           DelayedWill{std::move(w->role), std::move(w->topic), std::move(w->props),
                                       std::move(w->payload), w->fire_at_ms, w->retain, w->qos});
  }
  for (auto& [client, will] : collected) {
    lock_order::lock(Rank::Wills, broker.wills)->insert_or_assign(client, std::move(will));
  }
}

void all(shared::Context& ctx, Broker& broker) {
  const Query query = query_of(ctx);
  retained(broker, query);
  sessions(broker, query);
  subscriptions(broker, query);
  // If the config cannot be read at once this stays empty and matches nothing, because `wills`
  // asks only about non-empty roles.
  std::string anonymous_role;
  if (auto guard = ctx.config_lock().try_read()) anonymous_role = (*guard)->mqtt.anonymous_role;
  wills(broker, query, [&](std::string_view role) {
    return ctx.is_superuser(role) || role == kAnonymous || role == anonymous_role ||
           ctx.lookup_account(role).has_value() || ctx.backend().role_exists(role);
  });
}

}  // namespace kvoril_server::mqtt::load
