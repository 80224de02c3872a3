#include "kvoril_server/rest/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "base/thread.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_net/gather.h"
#include "kvoril_server/auth/gssapi_login.h"
#include "kvoril_server/binary/context_host.h"
#include "kvoril_server/binary/keyset.h"
#include "kvoril_server/binary/tls_setting.h"
#include "kvoril_server/es/bulk.h"
#include "kvoril_server/es/frame.h"
#include "kvoril_server/lifecycle/accept_loop.h"
#include "kvoril_server/promql/api.h"
#include "kvoril_server/promwrite/ingest.h"
#include "kvoril_server/rest/answers.h"
#include "kvoril_server/rest/exposition.h"
#include "kvoril_server/rest/insert.h"
#include "kvoril_server/rest/keyset_stream.h"
#include "kvoril_server/rest/prom.h"
#include "kvoril_server/rest/runtime_metrics.h"
#include "kvoril_server/rest/status.h"
#include "kvoril_server/rest/test_routes.h"
#include "kvoril_server/rest/ui_data.h"
#include "kvoril_server/session/admin.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/ui/bundle.h"

namespace kvoril_server::rest {
namespace {

using base::json::Value;

constexpr const char* kUsePost =
    "use POST /query with a SQL body, POST /insert with JSON rows, or GET /metrics";
constexpr const char* kUiNotFound = "{\"error\": \"not found\"}";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::uint64_t failed_login_limit(Context& ctx) {
  auto guard = ctx.config_lock().try_read();
  // A damaged configuration keeps the gate at its default rather than turning it off.
  if (!guard) return kvoril_config::Config{}.auth.failed_login_rate_limit;
  return (*guard)->auth.failed_login_rate_limit;
}

std::optional<admission::IpAddr> peer_ip(const HttpRequest& req) {
  if (!req.peer) return std::nullopt;
  return admission::IpAddr::parse(*req.peer);
}

// Adds the request to its class's counters however the request ends.
struct RestTimer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  Context& ctx;
  RouteClass cls;
  ~RestTimer() {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double us = secs * 1e6;
    std::uint64_t whole = us <= 0 ? 0 : us >= 18446744073709551615.0 ? UINT64_MAX
                                                                      : static_cast<std::uint64_t>(us);
    auto path = static_cast<metrics::PathClass>(cls);
    ctx.metrics().hot().rest_requests(path).add(1);
    ctx.metrics().hot().rest_duration_us(path).add(whole);
  }
};

std::string utf8_lossy(const std::vector<std::uint8_t>& body) {
  std::string_view raw(reinterpret_cast<const char*>(body.data()), body.size());
  if (base::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) base::append_utf8(out, base::next_code_point(raw, i));
  return out;
}

bool node_ready(Context& ctx) {
  if (auto* local = ctx.backend().as_local()) return local->lock().try_read().has_value();
  if (auto* node = ctx.backend().as_node()) return node->local_read_bounded().has_value();
  return false;
}

IoResult<void> write_json_counted(Writer& w, Context& ctx, bool keep_alive, std::uint16_t status,
                                  const Value& v, std::string_view extra_headers = {}) {
  std::string body = base::json::to_string_compact(v);
  ctx.metrics().hot().bytes_returned(metrics::Endpoint::Rest).add(body.size());
  return write_json_body(w, keep_alive, status, body, extra_headers);
}

IoResult<void> query_route(Writer& w, Context& ctx, const HttpRequest& req,
                           const std::string& user, bool& close) {
  QueryBody query = read_query_body(utf8_lossy(req.body));
  if (!query.consistency)
    return write_response(w, req.keep_alive, 400, error_body(query.consistency.error()));
  const std::uint8_t consistency = *query.consistency;
  std::string& sql = query.sql;
  std::string database = std::move(query.db).value_or("default");
  auto parsed = kvoril_sql::parser::parse(sql);
  if (parsed) {
    if (const auto* select = std::get_if<kvoril_sql::ast::Select>(&parsed->node)) {
      // The host view borrows the context for this call only.
      binary::ContextHost host(std::shared_ptr<Context>(std::shared_ptr<Context>{}, &ctx));
      std::uint8_t planned = consistency == shared::kConsistencyUnset ? 1 : consistency;
      if (auto plan = binary::keyset_lane_plan(host, user, database, *select, planned)) {
        auto streamed = run_keyset_rest_stream(w, ctx, user, database, sql, *select, *plan,
                                               consistency, req.keep_alive, close);
        if (!streamed) return std::unexpected(streamed.error());
        if (*streamed == StreamOutcome::Served) return {};
      }
    }
  }
  Response outcome = shared::execute_session_statement_via(ctx, user, database, sql,
                                                           std::move(parsed), consistency,
                                                           "rest", nullptr);
  if (auto* rows = std::get_if<kvoril_proto::message::Rows>(&outcome.body)) {
    auto sent = write_rows_chunked(w, req.keep_alive, rows->columns, rows->rows);
    if (!sent) return std::unexpected(sent.error());
    if (!req.keep_alive) close = true;
    ctx.metrics().hot().bytes_returned(metrics::Endpoint::Rest).add(*sent);
    return {};
  }
  auto [status, body] = response_to_json(outcome);
  return write_json_counted(w, ctx, req.keep_alive, status, body);
}

bool version_disclosed(Context& ctx) {
  auto guard = ctx.config_lock().try_read();
  return guard && (*guard)->server.version_disclosure;
}

IoResult<void> prom_api(Writer& w, Context& ctx, const HttpRequest& req, const PromScope& scope,
                        const std::string& remaining, const std::string& user) {
  std::string stored = kvoril_engine::names::resolve_table_ref(scope.table, scope.database);
  if (!ctx.allowed_on_canonical_table(user, shared::Privilege::Select, stored))
    return write_response(w, req.keep_alive, 403,
                          prom_error("permission denied: Select on " + scope.table +
                                     " (database " + scope.database + ")"));
  std::size_t q = req.target.find('?');
  std::string body = req.method == "POST" ? utf8_lossy(req.body) : std::string();
  auto params = prom_params(
      q == std::string::npos ? std::string_view{} : std::string_view(req.target).substr(q + 1),
      req.method == "POST" ? std::optional<std::string_view>(body) : std::nullopt);
  auto started = std::chrono::steady_clock::now();
  auto served = promql::serve_route_answer(ctx, scope, remaining, params);
  // A range query's matrix comes as text, always a success.
  std::optional<promql::TextReply> text;
  if (served)
    if (auto* t = std::get_if<promql::TextReply>(&*served)) text = std::move(*t);
  auto [status, answer] = text     ? std::pair<std::uint16_t, Value>{text->status, Value()}
                          : served ? std::move(std::get<promql::JsonReply>(*served))
                                   : api_answer(remaining, version_disclosed(ctx));
  if (remaining == "/api/v1/query" || remaining == "/api/v1/query_range") {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    std::optional<std::string> error;
    if (status != 200) {
      const Value* e = answer.find("error");
      error = e && e->is_string() ? *e->as_string() : "error";
    }
    auto it = params.find("query");
    std::string text = "promql " + remaining.substr(std::string_view("/api/v1/").size()) + " " +
                       (it == params.end() ? "" : it->second);
    if (auto audit = ctx.audit())
      audit->record(text, ms > 0 ? static_cast<std::uint64_t>(ms) : 0,
                    error ? std::optional<std::string_view>(*error) : std::nullopt, user,
                    scope.database, "prom");
  }
  if (text) return write_json_body(w, req.keep_alive, status, text->body, {});
  return write_response(w, req.keep_alive, status, answer);
}

IoResult<void> insert_route(Writer& w, Context& ctx, const HttpRequest& req,
                            const std::string& user) {
  auto [status, answer] = handle_insert(ctx, user, req.body);
  return write_json_counted(w, ctx, req.keep_alive, status, answer);
}

}  // namespace

std::string_view route_label(RouteClass c) {
  switch (c) {
    case RouteClass::Query: return "query";
    case RouteClass::Insert: return "insert";
    case RouteClass::Es: return "es";
    case RouteClass::Prom: return "prom";
    case RouteClass::Ui: return "ui";
    case RouteClass::Ops: return "ops";
    case RouteClass::Admin: return "admin";
    case RouteClass::Other: return "other";
  }
  return "other";
}

RouteClass route_class(std::string_view method, std::string_view path) {
  if (starts_with(path, "/query")) return RouteClass::Query;
  if (starts_with(path, "/insert")) return RouteClass::Insert;
  if (starts_with(path, "/api/v1/") || starts_with(path, "/db/")) return RouteClass::Prom;
  if (path == "/ui" || starts_with(path, "/ui/")) return RouteClass::Ui;
  for (std::string_view ops : {"/ready", "/readyz", "/health", "/healthz", "/status", "/metrics"})
    if (path == ops) return RouteClass::Ops;
  if (method == "POST" && starts_with(path, "/admin/")) return RouteClass::Admin;
  if (es::path_is_es(path) || es::is_index_probe(method, path)) return RouteClass::Es;
  return RouteClass::Other;
}

Credentials check_credentials(Context& ctx, const HttpRequest& req) {
  if (!req.authorization) return {};
  const std::string& value = *req.authorization;
  // Only a request that makes a login decision is gated, and its token is taken before the
  // password check runs, so parallel guesses are counted while they are still in flight.
  std::uint64_t limit = failed_login_limit(ctx);
  auto ip = peer_ip(req);
  if (ip && !ctx.login_gate().begin(*ip, limit)) return {std::nullopt, true};
  std::optional<std::string> role;
  bool negotiate = value.size() >= 10 && [&] {
    std::string_view head(value.data(), 10);
    std::string_view want = "negotiate ";
    for (std::size_t i = 0; i < 10; ++i) {
      char c = head[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  }();
  if (negotiate) {
    role = gssapi_login::negotiate_user(ctx, std::string_view(value).substr(10));
  } else if ((starts_with(value, "Basic ") || starts_with(value, "basic "))) {
    std::string_view rest = std::string_view(value).substr(6);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    auto decoded = base64_decode(rest);
    if (decoded) {
      std::string text(decoded->begin(), decoded->end());
      std::size_t colon = text.find(':');
      if (base::is_valid_utf8(text) && colon != std::string::npos) {
        std::string user = text.substr(0, colon);
        std::string password = text.substr(colon + 1);
        auto check = ctx.account_gate().begin(user, ip, limit);
        if (!check) return {std::nullopt, true};
        auto account = ctx.lookup_account(user);
        role = ctx.auth().verify_password(account, user, password);
        if (role) check->passed();
      }
    }
  }
  if (role && ip) ctx.login_gate().succeeded(*ip, limit);
  return {role, false};
}

std::optional<std::string> auth_role(Context& ctx, const HttpRequest& req) {
  return check_credentials(ctx, req).role;
}

std::pair<std::string, std::optional<std::string>> extract_sql(std::string_view text) {
  QueryBody body = read_query_body(text);
  return {std::move(body.sql), std::move(body.db)};
}

namespace {

// The SQL of the body nearly every client sends, {"sql":"…"} compact with nothing to unescape,
// read without building a document: this body comes with every statement. Anything else (other
// members, blanks, escapes, non-ASCII text) is left to the decoder.
std::optional<std::string_view> plain_sql_member(std::string_view t) {
  constexpr std::string_view kOpen = "{\"sql\":\"";
  constexpr std::string_view kClose = "\"}";
  if (t.size() < kOpen.size() + kClose.size() || !t.starts_with(kOpen) || !t.ends_with(kClose))
    return std::nullopt;
  std::string_view sql = t.substr(kOpen.size(), t.size() - kOpen.size() - kClose.size());
  for (char c : sql) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\') return std::nullopt;
  }
  return sql;
}

}  // namespace

QueryBody read_query_body(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' ||
                        t.front() == '\n'))
    t.remove_prefix(1);
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n'))
    t.remove_suffix(1);
  QueryBody out;
  if (auto sql = plain_sql_member(t)) {
    out.sql = std::string(*sql);
    return out;
  }
  // Only an object names a level, and JSON's blanks are the ones trimmed here.
  if (!t.empty() && t.front() == '{') {
    auto doc = base::json::parse(t);
    if (doc && doc->is_object()) {
      out.consistency = consistency_of(doc->find("consistency"));
      const Value* sql = doc->find("sql");
      if (sql && sql->is_string()) {
        const Value* d = doc->find("db");
        if (d && d->is_string() && !d->as_string()->empty()) out.db = *d->as_string();
        out.sql = *sql->as_string();
        return out;
      }
    }
  }
  out.sql = std::string(t);
  return out;
}

namespace {

// Passes an answer's head and drops its body.
class HeadOnly : public Writer {
 public:
  explicit HeadOnly(Writer& inner) : inner_(inner) {}
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> data) override {
    std::size_t pass = 0;
    while (pass < data.size() && matched_ < 4) {
      matched_ = data[pass] == "\r\n\r\n"[matched_] ? matched_ + 1 : (data[pass] == '\r' ? 1 : 0);
      ++pass;
    }
    if (pass > 0)
      if (auto r = kvoril_proto::frame::write_all(inner_, data.first(pass)); !r) return std::unexpected(r.error());
    return data.size();
  }
  IoResult<void> flush() override { return inner_.flush(); }

 private:
  Writer& inner_;
  std::size_t matched_ = 0;
};

template <class Acting, class Refuse>
IoResult<void> ui_route(Writer& w, Context& ctx, const HttpRequest& req, const std::string& path,
                        Acting& acting_user, Refuse& unauthorized) {
  bool enabled = false;
  if (auto guard = ctx.config_lock().try_read()) enabled = (*guard)->ui.enabled;
  auto file = [&](std::string_view type, std::string_view body) {
    return write_ui_file(w, req.keep_alive, 200, type, body);
  };
  using Data = ui::Answer (*)(Context&, std::string_view);
  static const std::pair<std::string_view, Data> kData[] = {
      {"/ui/hosts", [](Context& c, std::string_view) { return ui::hosts_json(c); }},
      {"/ui/schema", &ui::schema_json},
      {"/ui/drivers", [](Context& c, std::string_view) { return ui::drivers_json(c); }},
      {"/ui/inventory", &ui::inventory_json},
      {"/ui/witnesses", [](Context& c, std::string_view) { return ui::witnesses_json(c); }},
  };
  for (const auto& [route, data] : kData) {
    if (path != route) continue;
    if (!enabled) return write_response(w, req.keep_alive, 404, error_body("not found"));
    auto user = acting_user();
    if (!user) return unauthorized();
    auto [status, body] = data(ctx, *user);
    ctx.metrics().hot().bytes_returned(metrics::Endpoint::Rest).add(body.size());
    return write_json_body(w, req.keep_alive, status, body);
  }
  // Only these fixed names are served; no request path ever reaches the file system.
  if (enabled) {
    if (path == "/ui" || path == "/ui/") return file("text/html; charset=utf-8", kvoril_server::ui::index_html());
    if (path == "/ui/app.js") return file("text/javascript; charset=utf-8", kvoril_server::ui::app_js());
    if (path == "/ui/app.css") return file("text/css; charset=utf-8", kvoril_server::ui::app_css());
    if (path == "/ui/meta") return file("application/json", ui::meta_json(ctx));
  }
  return write_ui_file(w, req.keep_alive, 404, "application/json", kUiNotFound);
}

}  // namespace

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `localhost`, an address in 127.0.0.0/8 or [::1], each with or without a port.
bool loopback_host(std::string_view host) {
  std::string name;
  if (!host.empty() && host.front() == '[') {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view after = host.substr(end + 1);
    if (!after.empty() && !(after.front() == ':' && all_digits(after.substr(1)))) return false;
    name = std::string(host.substr(1, end - 1));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, name.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (base::equals_ignore_ascii_case(host, "localhost")) return true;
  name = std::string(host);
  in_addr a4{};
  return ::inet_pton(AF_INET, name.c_str(), &a4) == 1 &&
         (ntohl(a4.s_addr) >> 24) == 127;
}

// The Origin a browser sends for a page of this server: its scheme, then the Host it asked.
bool same_origin(std::string_view origin, const std::optional<std::string>& host) {
  if (!host || host->empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && base::equals_ignore_ascii_case(origin.substr(0, scheme.size()), scheme))
      return base::equals_ignore_ascii_case(origin.substr(scheme.size()), *host);
  }
  return false;
}

// The routes that change state, whose bodies a page must not send as a form or plain text.
bool changes_state(const HttpRequest& req, std::string_view path) {
  if (req.method != "POST") return false;
  return starts_with(path, "/query") || starts_with(path, "/insert") ||
         starts_with(path, "/admin/");
}

// The credentials of a request, checked once.
const Credentials& credentials(Context& ctx, const HttpRequest& req, RequestAuth& auth) {
  if (!auth.checked) {
    auth.checked = check_credentials(ctx, req);
    if (auth.checked->role && auth.on_verified) auth.on_verified();
  }
  return *auth.checked;
}

IoResult<void> write_rate_limited(Writer& w, Context& ctx, bool keep_alive,
                                  std::string_view extra_headers = {}) {
  ctx.metrics().add("kvoril_auth_refused_total{endpoint=\"rest\",reason=\"rate_limited\"}", 1);
  return write_response(w, keep_alive, 429,
                        error_body("too many failed authentication attempts; retry shortly"),
                        extra_headers);
}

// The search-compatible routes and the info document at "/" answer with the product header,
// refusals included: the stock clients reject an answer without it.
bool is_es_route(const HttpRequest& req, std::string_view path) {
  if (path == "/") return req.method == "GET" || req.method == "HEAD";
  return es::path_is_es(req.target) ||
         (es::is_index_probe(req.method, path) && route_class(req.method, path) == RouteClass::Es);
}

// A compressed body would reach the handlers as bytes that are not JSON; the clients' option
// that sends one is named in the refusal.
std::optional<std::string> encoding_refusal(const HttpRequest& req) {
  if (!req.content_encoding || *req.content_encoding == "identity") return std::nullopt;
  if (!is_es_route(req, req.path())) return std::nullopt;
  return "unsupported Content-Encoding " + base::debug_quoted(*req.content_encoding) +
         ": send request bodies uncompressed (client option compression: false)";
}

std::string_view product_headers(const HttpRequest& req, std::string_view path) {
  return is_es_route(req, path) ? es::kProductHeader : std::string_view{};
}

// The routes that act on data: only they take a request body, and each of them needs a login
// where logins are required.
bool acts_on_data(const HttpRequest& req, std::string_view path) {
  RouteClass cls = route_class(req.method, path);
  return cls == RouteClass::Query || cls == RouteClass::Insert || cls == RouteClass::Prom ||
         cls == RouteClass::Admin || is_es_route(req, path);
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::string>> browser_refusal(Context& ctx,
                                                                     const HttpRequest& req) {
  if (req.fetch_site && *req.fetch_site == "cross-site") return std::pair{403, kCrossOrigin};
  if (req.origin && !same_origin(*req.origin, req.host)) return std::pair{403, kCrossOrigin};
  // Without a login, a page on a name that resolves here after it loaded (DNS rebinding) would
  // read the answers too: only loopback names reach a server that lets anyone in.
  if (!ctx.auth().is_required() && req.host && !loopback_host(*req.host))
    return std::pair{403, kCrossOrigin};
  const std::string_view path = req.path();
  if (changes_state(req, path) && req.content_type) {
    // What curl sends for -d is taken too: a form from another page carries its Origin.
    const std::string& type = *req.content_type;
    if (type != "application/json" && type != "application/x-www-form-urlencoded")
      return std::pair{415, "unsupported content type " + base::debug_quoted(type) +
                                "; send application/json"};
  }
  if (es::is_bulk_request(req.method, req.target) && req.content_type &&
      !es::is_bulk_media_type(*req.content_type))
    return std::pair{415, "unsupported content type " + base::debug_quoted(*req.content_type) +
                              "; send application/x-ndjson"};
  return std::nullopt;
}

IoResult<bool> answer_before_body(Writer& w, Context& ctx, HttpRequest& req, RequestAuth& auth) {
  // A refusal leaves the body unread, so the connection cannot carry another request.
  const std::string_view path = req.path();
  std::string_view product = product_headers(req, path);
  if (auto refused = browser_refusal(ctx, req)) {
    req.keep_alive = false;
    if (auto r = write_response(w, false, refused->first, error_body(refused->second), product); !r)
      return std::unexpected(r.error());
    return true;
  }
  auth.browser_checked = true;
  if (!acts_on_data(req, path) || !ctx.auth().is_required()) return false;
  const Credentials& c = credentials(ctx, req, auth);
  if (c.role) return false;
  req.keep_alive = false;
  IoResult<void> sent;
  if (c.rate_limited) {
    sent = write_rate_limited(w, ctx, false, product);
  } else {
    bool gssapi = false;
    if (auto guard = ctx.config_lock().try_read()) gssapi = (*guard)->auth.gssapi_enabled;
    sent = write_unauthorized(w, false, gssapi, product);
  }
  if (!sent) return std::unexpected(sent.error());
  return true;
}

IoResult<void> serve_request(Writer& w, Context& ctx, HttpRequest req, bool& close) {
  RequestAuth auth;
  return serve_request(w, ctx, std::move(req), close, auth);
}

IoResult<void> serve_request(Writer& w, Context& ctx, HttpRequest req, bool& close,
                             RequestAuth& auth) {
  std::string path(req.path());
  const std::string_view product = product_headers(req, path);
  if (auto refused = auth.browser_checked ? std::nullopt : browser_refusal(ctx, req))
    return write_response(w, req.keep_alive, refused->first, error_body(refused->second), product);
  RestTimer timer{.ctx = ctx, .cls = route_class(req.method, path)};

  auto acting_user = [&]() -> std::optional<std::string> {
    if (!ctx.auth().is_required()) return ctx.superuser();
    return credentials(ctx, req, auth).role;
  };
  // A refused credential ends its connection, which then cannot go on asking anonymously.
  auto unauthorized = [&]() -> IoResult<void> {
    close = true;
    if (auth.checked && auth.checked->rate_limited)
      return write_rate_limited(w, ctx, false, product);
    bool gssapi = false;
    if (auto guard = ctx.config_lock().try_read()) gssapi = (*guard)->auth.gssapi_enabled;
    return write_unauthorized(w, false, gssapi, product);
  };

  // The data routes' own paths name no other route, so their requests skip the table below,
  // which every one of them would otherwise walk.
  if (req.method == "POST" && (path == "/query" || path == "/insert")) {
    auto user = acting_user();
    if (!user) return unauthorized();
    if (path == "/insert") return insert_route(w, ctx, req, *user);
    return query_route(w, ctx, req, *user, close);
  }
  if ((req.method == "GET" || req.method == "POST") && starts_with(path, kTestRoutePrefix) &&
      test_routes()) {
    auto user = acting_user();
    if (!user) return unauthorized();
    if (req.method == "POST" && req.content_type != "application/json") {
      return write_response(w, req.keep_alive, 415, error_body("expected application/json"));
    }
    const std::string_view target = req.target;
    const std::size_t q = target.find('?');
    const auto params = parse_params(q == std::string_view::npos ? "" : target.substr(q + 1));
    const std::string body = req.method == "POST" ? utf8_lossy(req.body) : std::string();
    if (auto answer = test_routes()(ctx, req.method, path, params, body))
      return write_response(w, req.keep_alive, answer->first, answer->second);
    return write_response(w, req.keep_alive, 404, error_body("unknown test route"));
  }
  if (req.method == "POST" && starts_with(path, "/admin/")) {
    auto user = acting_user();
    if (!user) return unauthorized();
    auto cmd = admin::parse(path, utf8_lossy(req.body));
    if (!cmd) return write_response(w, req.keep_alive, 404, error_body("unknown admin route"));
    auto [status, body] = admin::handle(ctx, *user, *cmd);
    return write_json_counted(w, ctx, req.keep_alive, status, body);
  }
  if (req.method == "HEAD" && (path == "/ui" || starts_with(path, "/ui/"))) {
    // Headers only, so a probe sees the policy the page is served with.
    HeadOnly head(w);
    return ui_route(head, ctx, req, path, acting_user, unauthorized);
  }
  if (req.method == "GET" && (path == "/ui" || starts_with(path, "/ui/")))
    return ui_route(w, ctx, req, path, acting_user, unauthorized);
  if (req.method == "GET") {
    if (path == "/health" || path == "/healthz") return write_text(w, req.keep_alive, 200, "ok\n");
    if (path == "/ready" || path == "/readyz") {
      if (node_ready(ctx)) return write_text(w, req.keep_alive, 200, "ready\n");
      return write_text(w, req.keep_alive, 503, "not ready\n");
    }
    if (path == "/metrics") {
      shared::collect_runtime_metrics(ctx);
      return write_text(w, req.keep_alive, 200, metrics::render(ctx.metrics()));
    }
    if (path == "/status") {
      bool checked = true;
      if (auto guard = ctx.config_lock().try_read()) checked = (*guard)->server.status_auth_required;
      if (ctx.auth().is_required() && checked) {
        auto user = credentials(ctx, req, auth).role;
        if (!user) return unauthorized();
        if (!ctx.allowed(*user, shared::Privilege::Monitor, kvoril_auth::rbac::Object::global())) {
          close = true;
          return write_response(w, false, 403, error_body("MONITOR on * required for /status"));
        }
      }
      return write_response(w, req.keep_alive, 200, status_json(ctx));
    }
  }
  // The /db/ prefix scopes the Prometheus routes; a search route such as /db/_search names an
  // index that happens to be called "db", so a prefix that scopes nothing refuses only after the
  // search routes had their turn.
  auto scoped = parse_scope(path);
  const std::string remaining = scoped ? scoped->second : std::string();
  if (scoped && remaining.starts_with("/api/v1/") && remaining != "/api/v1/write") {
    auto user = acting_user();
    if (!user) return unauthorized();
    return prom_api(w, ctx, req, scoped->first, remaining, *user);
  }
  if (scoped && req.method == "POST" && remaining == "/api/v1/write") {
    const auto& scope = scoped->first;
    if (scope.custom_table)
      return write_response(w, req.keep_alive, 400,
                            prom_error("remote_write ingests into the metrics table; a /table/ "
                                       "scope cannot receive writes"));
    auto user = acting_user();
    if (!user) return unauthorized();
    auto n = promwrite::ingest(ctx, *user, req.body, scope.database);
    if (!n) {
      Value refused = prom_error(n.error().text);
      if (n.error().accepted) {
        ctx.metrics().hot().rows_written().add(*n.error().accepted);
        Value with = Value::object();
        with.add_member("accepted", Value(*n.error().accepted));
        with.add_member("error", Value(n.error().text));
        with.add_member("status", Value("error"));
        refused = std::move(with);
      }
      int status = n.error().retry ? 503 : n.error().forbidden ? 403 : 400;
      return write_response(w, req.keep_alive, status, refused);
    }
    ctx.metrics().hot().rows_written().add(*n);
    Value accepted = Value::object();
    accepted.add_member("accepted", Value(*n));
    return write_response(w, req.keep_alive, 200, accepted);
  }
  if (path == "/" && (req.method == "GET" || req.method == "HEAD")) {
    auto user = acting_user();
    if (!user) return unauthorized();
    Value info = es::info_document(ctx);
    if (req.method == "GET") return write_json_counted(w, ctx, req.keep_alive, 200, info, product);
    HeadOnly head(w);
    return write_response(head, req.keep_alive, 200, info, product);
  }
  if (es::path_is_es(req.target)) {
    auto user = acting_user();
    if (!user) return unauthorized();
    std::string_view body(reinterpret_cast<const char*>(req.body.data()), req.body.size());
    if (es::is_bulk_request(req.method, req.target)) {
      // The items are written out from their compressed blocks, never held whole.
      auto answer = es::respond_bulk(ctx, *user, req.target, body);
      if (!answer)
        return write_json_body(w, req.keep_alive, answer.error().first, answer.error().second,
                               product);
      ctx.metrics().hot().bytes_returned(metrics::Endpoint::Rest).add(answer->size());
      return write_json_pieces(w, req.keep_alive, 200, answer->size(),
                               [&](std::string& piece) { return answer->next(piece); }, product);
    }
    if (auto answer = es::respond(ctx, *user, req.method, req.target, body)) {
      ctx.metrics().hot().bytes_returned(metrics::Endpoint::Rest).add(answer->second.size());
      const std::string headers =
          std::string(product) + std::string(answer->first == 503 ? es::kRetryAfterHeader : "");
      return write_json_body(w, req.keep_alive, answer->first, answer->second, headers);
    }
  }
  if (es::is_index_probe(req.method, req.target) && is_es_route(req, path)) {
    auto user = acting_user();
    if (!user) return unauthorized();
    return write_json_body(w, req.keep_alive, es::index_probe(ctx, *user, req.target).first, "",
                           product);
  }
  if (!scoped) return write_response(w, req.keep_alive, 400, prom_error(scoped.error()));
  if (req.method != "POST") return write_response(w, req.keep_alive, 404, error_body(kUsePost));
  if (starts_with(req.target, "/insert")) {
    auto user = acting_user();
    if (!user) return unauthorized();
    return insert_route(w, ctx, req, *user);
  }
  if (starts_with(req.target, "/query")) {
    auto user = acting_user();
    if (!user) return unauthorized();
    return query_route(w, ctx, req, *user, close);
  }
  return write_response(w, req.keep_alive, 404, error_body(kUsePost));
}

std::pair<std::uint64_t, std::uint64_t> gate_allowance(std::uint64_t rate, std::uint64_t burst,
                                                       bool memory_pressure) {
  if (!memory_pressure) return {rate, burst};
  return {std::max<std::uint64_t>(rate / 2, 1), burst / 2};
}

bool under_memory_pressure(Context& ctx) {
  // The memory tier's guard raises this flag; before that guard runs it stays down.
  return ctx.pressure().shedding_writes.load(std::memory_order_relaxed);
}

std::optional<std::string> redirect_host(std::string_view host) {
  std::size_t colon = host.rfind(':');
  std::string_view cut = colon == std::string_view::npos ? host : host.substr(0, colon);
  if (cut.empty()) return std::nullopt;
  for (char c : cut) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':';
    if (!ok) return std::nullopt;
  }
  return std::string(cut);
}

namespace {

constexpr std::chrono::seconds kReadTimeout{30};

void set_timeouts(int fd) {
  timeval rcv{.tv_sec = kReadTimeout.count(), .tv_usec = 0};
  timeval snd{.tv_sec = 60, .tv_usec = 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

std::atomic<std::size_t> g_large_bodies{0};

// One of the server's few places for a large body, held while the request is read and served.
class LargeBodyTicket {
 public:
  LargeBodyTicket() = default;
  LargeBodyTicket(const LargeBodyTicket&) = delete;
  LargeBodyTicket& operator=(const LargeBodyTicket&) = delete;
  ~LargeBodyTicket() {
    if (held_) g_large_bodies.fetch_sub(1, std::memory_order_acq_rel);
  }
  bool take() {
    if (held_) return true;
    std::size_t n = g_large_bodies.load(std::memory_order_acquire);
    do {
      if (n >= kLargeBodiesInFlight) return false;
    } while (!g_large_bodies.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    held_ = true;
    return true;
  }

 private:
  bool held_ = false;
};

// The answer to a body refused for want of room, in the search routes' error shape there.
void answer_busy(Writer& w, std::string_view target) {
  constexpr std::string_view kRetry = "Retry-After: 1\r\n";
  if (es::path_is_es(target)) {
    Value cause = Value::object();
    cause.add_member("durability", "TRANSIENT");
    cause.add_member("reason", kLargeBodiesBusy);
    cause.add_member("type", "circuit_breaking_exception");
    Value error = cause;
    Value causes = Value::array();
    causes.push_back(std::move(cause));
    error.add_member("root_cause", std::move(causes));
    error.sort_keys();
    Value body = Value::object();
    body.add_member("error", std::move(error));
    body.add_member("status", 429);
    (void)write_response(w, false, 429, body,
                         std::string(es::kProductHeader) + std::string(kRetry));
    return;
  }
  (void)write_response(w, false, 429, error_body(kLargeBodiesBusy), kRetry);
}

// After an answer that left the body unread: stop sending, then read and drop what the client
// still sends for a moment, so that closing does not reset the connection before the client
// has read the answer. Bounded in bytes and time; nothing is kept.
void linger_close(kvoril_net::Stream& stream) {
  constexpr std::size_t kLingerBytes = 4u << 20;
  constexpr auto kLingerTime = std::chrono::seconds(2);
  const int fd = stream.fd();
  if (::shutdown(fd, SHUT_WR) != 0) return;
  auto until = std::chrono::steady_clock::now() + kLingerTime;
  std::array<char, 8192> sink;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval tv{.tv_sec = static_cast<time_t>(us / 1000000),
               .tv_usec = static_cast<suseconds_t>(us % 1000000)};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

std::optional<admission::IpAddr> socket_peer_ip(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  auto addr = kvoril_net::SocketAddr::from_sockaddr(ss);
  if (!addr) return std::nullopt;
  return admission::IpAddr::parse(addr->ip);
}

// `target`: the request's, when its line was read.
void answer_unreadable(Writer& w, const ReadError& e, std::string_view target) {
  const std::string_view product = es::path_is_es(target) ? es::kProductHeader : std::string_view{};
  switch (e.kind) {
    case ReadFailure::BodyTooLarge:
      (void)write_response(
          w, false, 413,
          product.empty() ? error_body(kBodyOverLimit) : es::es_error(413, kBodyOverLimit).second,
          product);
      break;
    case ReadFailure::HeadTooLarge:
      (void)write_response(w, false, 431, error_body("request head too large"), product);
      break;
    case ReadFailure::Malformed:
      (void)write_response(w, false, 400, error_body("malformed request"), product);
      break;
    case ReadFailure::Busy:
      answer_busy(w, target);
      break;
    case ReadFailure::Transport:
    case ReadFailure::TooSlow:
      break;
  }
}

void redirect_exchange(kvoril_net::Stream& stream, std::uint16_t https_port) {
  HttpReader reader(stream);
  auto req = read_request(reader);
  if (!req || !*req || !(*req)->host) return;
  auto host = redirect_host(*(*req)->host);
  if (!host) return;
  std::string head = "HTTP/1.1 308 Permanent Redirect\r\nLocation: https://" + *host + ":" +
                     std::to_string(https_port) + (*req)->target +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (kvoril_proto::frame::write_all(
          stream, {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}))
    (void)stream.flush();
}

}  // namespace

namespace {

// A request that runs out of memory fails alone: it is answered 503, when none of its answer
// has left yet, and the connection closes; the server and its other requests go on.
IoResult<void> serve_guarded(kvoril_net::GatherWriter& out, Context& ctx, HttpRequest request,
                             bool& close, RequestAuth& auth) {
  const std::size_t sent_before = out.sent();
  try {
    return serve_request(out, ctx, std::move(request), close, auth);
  } catch (const std::bad_alloc&) {
    close = true;
    if (out.sent() != sent_before) return {};
    out.discard();
    return write_response(out, false, 503, error_body("out of memory"));
  }
}

void serve_connection(kvoril_net::Socket socket, std::shared_ptr<Context> ctx, ListenerRole role,
                      std::uint16_t https_port, const std::optional<tls::ServerTls>& setting,
                      admission::ConnectionSlots::Slot listener_slot) {
  auto& hot = ctx->metrics().hot();
  hot.connections_total(metrics::Endpoint::Rest).add(1);
  hot.connections_active(metrics::Endpoint::Rest).raise();
  struct Active {
    metrics::HotGauge& gauge;
    ~Active() { gauge.lower(); }
  } active{hot.connections_active(metrics::Endpoint::Rest)};
  // Given back before the gauge falls: a gauge back at its value means the room is there again.
  admission::ConnectionSlots::Slot slot = std::move(listener_slot);
  bool pre_login = true;
  auto verified = [&] {
    if (std::exchange(pre_login, false)) slot.logged_in();
  };
  // Where anyone may act, a complete head is all a login takes; the metrics port never sees a
  // credential, so its connections stay pre-login.
  const bool head_logs_in = role != ListenerRole::MetricsOnly && !ctx->auth().is_required();
  if (role == ListenerRole::RedirectOnly) {
    kvoril_net::set_nodelay(socket.fd());
    auto stream = kvoril_net::Stream::plain(std::move(socket));
    redirect_exchange(stream, https_port);
    return;
  }
  // A TLS client gets the login's handshake time in all, not a fresh read timeout per byte.
  std::optional<std::chrono::steady_clock::time_point> handshake_deadline;
  if (setting) {
    std::uint64_t secs = ctx->config_snapshot().server.handshake_timeout_secs;
    if (secs != 0 && secs < 100ull * 365 * 24 * 3600)
      handshake_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  }
  auto wrapped = tls::wrap(std::move(socket), setting, handshake_deadline);
  if (!wrapped) return;
  // The thread's OpenSSL state (a login's password check leaves some) goes before the stream
  // closes: a client that sees the close may be the process ending, and the state would then
  // outlive a thread that ends after OpenSSL's own cleanup at exit.
  struct OpensslThreadState {
    ~OpensslThreadState() { OPENSSL_thread_stop(); }
  } release_openssl_state;
  kvoril_net::Stream& stream = *wrapped;
  if (handshake_deadline) (void)kvoril_net::set_socket_read_timeout(stream.fd(), kReadTimeout);
  std::optional<std::string> peer;
  if (auto addr = stream.peer_addr()) peer = addr->ip;
  HttpReader reader(stream);
  // Every answer is gathered and leaves in one send when complete, or in sends of the gather's
  // size while it streams.
  kvoril_net::GatherWriter out(stream);
  for (;;) {
    auto head = read_head(reader);
    if (!head) {
      answer_unreadable(out, head.error(), head.error().target);
      return;
    }
    if (!*head) return;
    if (head_logs_in) verified();
    // The head came in time: no deadline while it is answered. A pre-login connection reads
    // no more than a small body it drops, under the same deadline's length.
    if (pre_login) slot.hold_deadline();
    ReadLimits drop;
    if (pre_login) drop.body_grace = kFirstHeadDue;
    auto& [request, framing] = **head;
    request.peer = peer;
    bool has_body = framing.chunked || framing.length > 0;
    if (role == ListenerRole::MetricsOnly &&
        !is_metrics_port_route(request.method, request.path())) {
      bool keep = request.keep_alive && !has_body;
      if (!write_response(out, keep, 404, error_body("not found")) || !out.flush()) return;
      if (!keep) {
        if (has_body) linger_close(stream);
        return;
      }
      slot.restart_deadline();
      continue;
    }
    RequestAuth auth;
    auth.on_verified = verified;
    if (auto refused = encoding_refusal(request)) {
      // The login comes first: a client without one is told so, not how to send its body.
      auto answered = answer_before_body(out, *ctx, request, auth);
      if (!answered) return;
      if (*answered) {
        if (out.flush() && has_body) linger_close(stream);
        return;
      }
      // Answered from the head. A small body is skipped unread so the connection stays in step;
      // a large one, or one the client waits to send, is not read at all: the connection closes.
      const bool small = !framing.chunked && framing.length <= kSkippableBody;
      const bool skipped =
          !request.expect_continue && (!has_body || (small && discard_body(reader, framing, drop)));
      const bool keep = skipped && request.keep_alive;
      if (!write_response(out, keep, 415, es::es_error(415, *refused).second, es::kProductHeader) ||
          !out.flush())
        return;
      if (!keep) {
        if (has_body && !skipped) linger_close(stream);
        return;
      }
      if (pre_login) slot.restart_deadline();
      continue;
    }
    if (has_body && !acts_on_data(request, request.path())) {
      if (framing.chunked || framing.length > kNoBodyRouteSkippable) {
        if (write_response(out, false, 413, error_body(kBodyNotAccepted),
                           product_headers(request, request.path())) &&
            out.flush())
          linger_close(stream);
        return;
      }
      if (request.expect_continue && !write_continue(out)) return;
      if (auto dropped = discard_body(reader, framing, drop); !dropped) {
        answer_unreadable(out, dropped.error(), request.target);
        return;
      }
      framing = {};
      has_body = false;
      request.expect_continue = false;
    }
    if (request.expect_continue || has_body) {
      // A refusal the head alone decides (a login the route needs and the head lacks, a page's
      // forged request) is given before the body is read; the connection then closes.
      auto answered = answer_before_body(out, *ctx, request, auth);
      if (!answered) return;
      if (*answered) {
        if (out.flush() && has_body) linger_close(stream);
        return;
      }
    }
    LargeBodyTicket ticket;
    ReadLimits limits;
    if (!framing.chunked && framing.length > kLargeBody && !ticket.take()) {
      answer_busy(out, request.target);
      if (out.flush()) linger_close(stream);
      return;
    }
    if (framing.chunked) {
      limits.large_from = kLargeBody;
      limits.admit_large = [&ticket] { return ticket.take(); };
    }
    if (request.expect_continue && !write_continue(out)) return;
    if (auto body = read_body(reader, request, framing, limits); !body) {
      answer_unreadable(out, body.error(), request.target);
      if (body.error().kind == ReadFailure::Busy && out.flush()) linger_close(stream);
      return;
    }
    bool keep_alive = request.keep_alive;
    bool close = false;
    auto served = serve_guarded(out, *ctx, std::move(request), close, auth);
    if (!served || !out.flush() || !keep_alive || close) return;
    if (pre_login) slot.restart_deadline();
  }
}

}  // namespace

void serve_connection(kvoril_net::Socket socket, std::shared_ptr<Context> ctx, bool redirect_only,
                      std::uint16_t https_port) {
  serve_connection(std::move(socket), std::move(ctx),
                   redirect_only ? ListenerRole::RedirectOnly : ListenerRole::Full, https_port,
                   std::nullopt, {});
}

std::size_t large_bodies_in_flight() { return g_large_bodies.load(std::memory_order_acquire); }

bool is_metrics_port_route(std::string_view method, std::string_view path) {
  if (method != "GET") return false;
  for (std::string_view p : {"/metrics", "/health", "/healthz", "/ready", "/readyz"})
    if (path == p) return true;
  return false;
}

namespace {

std::string_view refusal_reason(admission::ConnectionSlots::Outcome o) {
  using Outcome = admission::ConnectionSlots::Outcome;
  switch (o) {
    case Outcome::OverCapacity:
      return "over_capacity";
    case Outcome::PerAddress:
      return "per_address";
    case Outcome::Displaced:
      return "displaced";
    case Outcome::Expired:
      return "pre_login_timeout";
  }
  return "over_capacity";
}

void count_refusal(Context& ctx, admission::ConnectionSlots::Outcome o) {
  ctx.metrics().add("kvoril_connections_refused_total{endpoint=\"rest\",reason=\"" +
                        std::string(refusal_reason(o)) + "\"}",
                    1);
}

// The idle threads a listener keeps for the connections to come; one more ends once it is done.
constexpr std::size_t kIdleConnectionThreads = 16;

struct Admitted {
  kvoril_net::Socket socket;
  admission::ConnectionSlots::Slot slot;
};

// A connection thread waiting for its next connection.
struct IdleThread {
  base::Condvar wake;
  std::optional<Admitted> next;
};

struct Idle {
  // The one that went idle last is handed the next connection: on a lull of sequential
  // connections one thread serves them all, and its allocator's memory is used again instead
  // of every idle thread's holding a request's worth.
  std::vector<IdleThread*> threads;
  bool ended = false;
};

// The accepting thread of one listener and its connection threads. A connection goes to an idle
// thread when there is one: on a loaded machine a new thread waits a scheduler slice before it
// first runs, where a woken one runs at once. A thread is started only when none is idle.
struct Listener {
  Listener(kvoril_net::Socket socket, std::shared_ptr<Context> context,
           std::optional<tls::ServerTls> tls, ListenerRole r, std::uint16_t https)
      : listener(std::move(socket)),
        ctx(std::move(context)),
        setting(std::move(tls)),
        role(r),
        https_port(https),
        acceptor(listener.fd(), "http listener") {}

  kvoril_net::Socket listener;
  std::shared_ptr<Context> ctx;
  std::optional<tls::ServerTls> setting;
  ListenerRole role;
  std::uint16_t https_port;
  accept::Acceptor acceptor;
  std::shared_ptr<admission::ConnectionSlots> slots;
  base::Mutex<Idle> idle{"http listener idle threads"};
};

// The next connection the gates let in; none once the listening socket accepts no more.
std::optional<Admitted> next_connection(Listener& l) {
  Context& ctx = *l.ctx;
  for (;;) {
    std::optional<kvoril_net::Socket> accepted = l.acceptor.next();
    if (!accepted) return std::nullopt;
    kvoril_net::Socket socket = std::move(*accepted);
    set_timeouts(socket.fd());
    std::uint64_t cap = 0, rate = 0, burst = 0;
    {
      auto cfg = ctx.config_snapshot();
      cap = cfg.server.max_connections;
      rate = cfg.iwm.conn_rate;
      burst = cfg.iwm.conn_burst;
    }
    if (rate > 0) std::tie(rate, burst) = gate_allowance(rate, burst, under_memory_pressure(ctx));
    if (rate > 0 && !ctx.connection_gate().allow(rate, burst)) {
      ctx.metrics().add(
          "kvoril_connections_refused_total{endpoint=\"rest\",reason=\"rate_limited\"}", 1);
      continue;
    }
    auto admitted =
        l.slots->admit(socket.fd(), socket_peer_ip(socket.fd()),
                       {.max_connections = cap, .pre_login_per_address = kPreLoginPerAddress});
    if (!admitted) {
      count_refusal(ctx, admitted.error());
      continue;
    }
    return Admitted{std::move(socket), std::move(*admitted)};
  }
}

// Serves `first`, then whatever connections it is handed while idle.
void connection_thread(const std::shared_ptr<Listener>& l, Admitted first) {
  IdleThread self;
  std::optional<Admitted> conn = std::move(first);
  for (;;) {
    serve_connection(std::move(conn->socket), l->ctx, l->role, l->https_port, l->setting,
                     std::move(conn->slot));
    conn.reset();
    auto idle = l->idle.lock();
    if (idle->ended || idle->threads.size() >= kIdleConnectionThreads) return;
    idle->threads.push_back(&self);
    self.wake.wait(idle, [&](const Idle& i) { return self.next.has_value() || i.ended; });
    if (!self.next) return;  // ended: the listener took it off the list
    conn = std::move(self.next);
    self.next.reset();
  }
}

void accepting_thread(const std::shared_ptr<Listener>& l) {
  for (;;) {
    std::optional<Admitted> conn = next_connection(*l);
    {
      auto idle = l->idle.lock();
      if (!conn) {
        idle->ended = true;
        for (IdleThread* t : idle->threads) t->wake.notify_one();
        idle->threads.clear();
        return;
      }
      if (!idle->threads.empty()) {
        // Handed over and woken under the lock: the thread cannot end before it is woken.
        IdleThread* t = idle->threads.back();
        idle->threads.pop_back();
        t->next = std::move(conn);
        t->wake.notify_one();
        continue;
      }
    }
    try {
      base::spawn("kvoril-http-conn", [l, first = std::move(*conn)]() mutable {
        connection_thread(l, std::move(first));
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: the lambda, and with it the slot, is gone already.
    }
  }
}

// Each listener keeps its own count, so a flood on one port leaves the others their room.
std::shared_ptr<admission::ConnectionSlots> listener_slots(const std::shared_ptr<Context>& ctx) {
  std::weak_ptr<Context> weak = ctx;
  return admission::ConnectionSlots::create({.name = "kvoril-http-first-head",
                                             .pre_login_deadline = kFirstHeadDue,
                                             .clock =
                                                 [weak] {
                                                   if (auto c = weak.lock()) return c->now();
                                                   return std::chrono::steady_clock::now();
                                                 },
                                             .on_closed =
                                                 [weak](admission::ConnectionSlots::Outcome o) {
                                                   if (auto c = weak.lock()) count_refusal(*c, o);
                                                 }});
}

void accept_loop(kvoril_net::Socket listener, std::shared_ptr<Context> ctx,
                 std::optional<tls::ServerTls> setting, ListenerRole role, std::uint16_t https_port,
                 std::shared_ptr<admission::ConnectionSlots> slots) {
  auto l = std::make_shared<Listener>(std::move(listener), std::move(ctx), std::move(setting), role,
                                      https_port);
  l->slots = std::move(slots);
  accepting_thread(l);
}

}  // namespace

void serve(kvoril_net::Socket listener, std::shared_ptr<Context> ctx, bool redirect_only,
           std::uint16_t https_port) {
  auto setting = tls::build(ctx->config_snapshot());
  auto slots = listener_slots(ctx);
  accept_loop(std::move(listener), std::move(ctx), setting ? *setting : std::nullopt,
              redirect_only ? ListenerRole::RedirectOnly : ListenerRole::Full, https_port,
              std::move(slots));
}

std::expected<Listening, IoError> spawn(const std::string& address, std::shared_ptr<Context> ctx,
                                        bool redirect_only, std::uint16_t https_port) {
  return spawn(address, std::move(ctx),
               redirect_only ? ListenerRole::RedirectOnly : ListenerRole::Full, https_port);
}

std::expected<Listening, IoError> spawn(const std::string& address, std::shared_ptr<Context> ctx,
                                        ListenerRole role, std::uint16_t https_port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(IoError::invalid_input("invalid socket address"));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = address.substr(colon + 1);
  auto setting = tls::build(ctx->config_snapshot());
  if (!setting) return std::unexpected(setting.error());
  // The metrics port's own line names its address already.
  const auto bind_failed = [&](const IoError& cause) {
    if (role == ListenerRole::MetricsOnly) return cause;
    const char* what = role == ListenerRole::RedirectOnly ? "redirect"
                       : setting->has_value()             ? "REST TLS"
                                                          : "REST";
    return kvoril_net::listen_failed(address, what, cause);
  };
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(bind_failed(IoError{IoError::Kind::Other, ::gai_strerror(rc)}));
  kvoril_net::Socket listener;
  IoError last{IoError::Kind::Other, "could not resolve to any addresses"};
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    kvoril_net::Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.valid()) {
      last = kvoril_net::os_error(errno);
      continue;
    }
    int one = 1;
    (void)setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.fd(), 1024) != 0) {
      last = kvoril_net::os_error(errno);
      continue;
    }
    listener = std::move(s);
    break;
  }
  ::freeaddrinfo(found);
  if (!listener.valid()) return std::unexpected(bind_failed(last));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(kvoril_net::os_error(errno));
  auto local = kvoril_net::SocketAddr::from_sockaddr(ss);
  if (!local) return std::unexpected(IoError{IoError::Kind::Other, "unknown local address"});
  auto slots = listener_slots(ctx);
  std::thread t = base::spawn("kvoril-http", [listener = std::move(listener), ctx, s = *setting,
                                              role, https_port, slots]() mutable {
    accept_loop(std::move(listener), ctx, std::move(s), role, https_port, std::move(slots));
  });
  return Listening{*local, std::move(t), std::move(slots)};
}

}  // namespace kvoril_server::rest
