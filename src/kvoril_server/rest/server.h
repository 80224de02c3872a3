#pragma once
// The HTTP front: listeners, the connection task, who sent a request and where it goes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kvoril_net/stream.h"
#include "kvoril_server/context.h"
#include "kvoril_server/rest/http.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::rest {

using shared::Context;

// The eight route classes, labelled in the request counters.
enum class RouteClass { Query, Insert, Es, Prom, Ui, Ops, Admin, Other };
std::string_view route_label(RouteClass c);
RouteClass route_class(std::string_view method, std::string_view path);

// What the Authorization header of a request came to: the role it runs as, or nothing; and
// whether the login gate turned the attempt away before any check.
struct Credentials {
  std::optional<std::string> role;
  bool rate_limited = false;
};
// Every attempt takes a token from the peer's login gate when it starts; a success gives it back.
Credentials check_credentials(Context& ctx, const HttpRequest& req);
std::optional<std::string> auth_role(Context& ctx, const HttpRequest& req);

// The refusal of a request a web page could have sent on the user's behalf: another origin, a
// cross-site fetch, a Host that is not loopback while anyone may act as the superuser, or a
// state-changing POST in a type a page may send without asking. Status and text.
std::optional<std::pair<std::uint16_t, std::string>> browser_refusal(Context& ctx,
                                                                     const HttpRequest& req);
inline constexpr const char* kCrossOrigin = "forbidden: cross-origin request";

// A request's credentials, checked at most once however many steps ask for them.
struct RequestAuth {
  std::optional<Credentials> checked;
  // Called once a credential verifies, before anything is answered.
  std::function<void()> on_verified;
  // The head passed the browser checks already; they depend on the head alone.
  bool browser_checked = false;
};

// With `Expect: 100-continue`: the final answer, written before the body is read, for a request
// that is refused on its head alone (the connection then closes); nothing when the body is
// welcome.
IoResult<bool> answer_before_body(Writer& stream, Context& ctx, HttpRequest& req,
                                  RequestAuth& auth);

// SQL text and database from a /query body: plain SQL or {"sql":…,"db":…}.
std::pair<std::string, std::optional<std::string>> extract_sql(std::string_view text);

// A /query body read once: its SQL and database as extract_sql gives them, and the consistency
// level an object body names (unset when it names none), or the refusal of a level that
// does not exist.
struct QueryBody {
  std::string sql;
  std::optional<std::string> db;
  std::expected<std::uint8_t, std::string> consistency = shared::kConsistencyUnset;
};
QueryBody read_query_body(std::string_view text);

// Writes exactly one answer. `close` is set when the connection must end after it.
IoResult<void> serve_request(Writer& stream, Context& ctx, HttpRequest req, bool& close);
IoResult<void> serve_request(Writer& stream, Context& ctx, HttpRequest req, bool& close,
                             RequestAuth& auth);

// The host part of a Host value for a redirect, or nothing when it is not a plain name or
// address (so no Location is ever built for another origin's path).
std::optional<std::string> redirect_host(std::string_view host);

// The connection-rate allowance: halved (rate at least 1) while the node is short of memory.
std::pair<std::uint64_t, std::uint64_t> gate_allowance(std::uint64_t rate, std::uint64_t burst,
                                                       bool memory_pressure);
bool under_memory_pressure(Context& ctx);

// What a listener serves: every route, only a redirect to the HTTPS port, or only the metrics
// and the probes (the separate metrics port).
enum class ListenerRole { Full, RedirectOnly, MetricsOnly };

// Where logins are required, a connection stays pre-login until a request's credential verifies
// (elsewhere until its first complete request head; on the metrics port, always): at most this
// many such connections per address (IPv6: per /64) on one listener, and each head is due this
// soon after the connection opened or its last answer went out.
inline constexpr std::uint64_t kPreLoginPerAddress = 16;
inline constexpr std::chrono::seconds kFirstHeadDue{10};
// A route that takes no body answers a larger or chunked one from the head with 413 and closes;
// a smaller one is read and dropped.
inline constexpr std::size_t kNoBodyRouteSkippable = 64u << 10;
inline constexpr const char* kBodyNotAccepted = "request body not accepted on this route";
// Bodies over kLargeBody are read by at most kLargeBodiesInFlight requests at once over the
// server; another is refused with 429 before its body is read.
inline constexpr std::size_t kLargeBody = 8u << 20;
// A refused request's body up to this size is read and dropped to keep the connection; a larger
// one closes it unread.
inline constexpr std::size_t kSkippableBody = 1u << 20;
inline constexpr std::size_t kLargeBodiesInFlight = 4;
inline constexpr const char* kLargeBodiesBusy =
    "too many large request bodies in flight; retry shortly";
std::size_t large_bodies_in_flight();

// GET /metrics and the probes: all that the metrics port serves.
bool is_metrics_port_route(std::string_view method, std::string_view path);

struct Listening {
  kvoril_net::SocketAddr local;
  std::thread thread;
  // The listener's connection count, for tests: its pre-login deadline reads the context's
  // clock, and expire() runs it at a time of the caller's.
  std::shared_ptr<admission::ConnectionSlots> slots;
};

// Binds `address` ("host:port"), then serves it on its own thread for the life of the process.
std::expected<Listening, IoError> spawn(const std::string& address, std::shared_ptr<Context> ctx,
                                        bool redirect_only, std::uint16_t https_port);
std::expected<Listening, IoError> spawn(const std::string& address, std::shared_ptr<Context> ctx,
                                        ListenerRole role, std::uint16_t https_port);

// The accept loop of one bound listener.
void serve(kvoril_net::Socket listener, std::shared_ptr<Context> ctx, bool redirect_only,
           std::uint16_t https_port);

// One accepted connection until it ends.
void serve_connection(kvoril_net::Socket socket, std::shared_ptr<Context> ctx, bool redirect_only,
                      std::uint16_t https_port);

}  // namespace kvoril_server::rest
