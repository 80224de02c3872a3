#include "kvoril_driver/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "kvoril_proto/frame.h"

namespace kvoril_driver {
namespace {

namespace frame = kvoril_proto::frame;
namespace msg = kvoril_proto::message;
using kvoril_net::IoError;
using kvoril_net::IoResult;
using kvoril_net::Socket;
using Clock = std::chrono::steady_clock;

struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

IoResult<Resolved> resolve(const std::string& endpoint) {
  std::size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected(IoError::invalid_input("invalid socket address"));
  std::string host = endpoint.substr(0, colon);
  std::string port = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(IoError{IoError::Kind::Other, gai_strerror(rc)});
  Resolved out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    sockaddr_storage sa{};
    std::memcpy(&sa, a->ai_addr, a->ai_addrlen);
    out.addrs.push_back(sa);
    out.lens.push_back(a->ai_addrlen);
  }
  freeaddrinfo(found);
  return out;
}

IoResult<Socket> connect_with_timeout(const sockaddr_storage& sa, socklen_t len,
                                      std::chrono::milliseconds timeout) {
  Socket s(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(kvoril_net::os_error(errno));
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(kvoril_net::os_error(errno));
    pollfd p{s.fd(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return std::unexpected(kvoril_net::os_error(ETIMEDOUT));
    if (n < 0) return std::unexpected(kvoril_net::os_error(errno));
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return std::unexpected(kvoril_net::os_error(err));
  }
  int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

// Stable: the others keep their order.
void move_to_end(std::vector<std::string>& list, const std::string& item) {
  std::stable_partition(list.begin(), list.end(), [&](const std::string& e) { return e != item; });
}

// Dials each endpoint in order; the first success, or the last failure as "endpoint: error".
DResult<std::pair<std::string, kvoril_net::Stream>> dial_any(
    const std::vector<std::string>& order, const std::string& user, const std::string& password,
    const std::optional<std::string>& spn, const std::optional<TlsConfig>& tls) {
  std::string last;
  bool every_login_refused = true;
  for (const std::string& endpoint : order) {
    auto stream = dial(endpoint, user, password, spn, tls);
    if (stream) return std::make_pair(endpoint, std::move(*stream));
    last = endpoint + ": " + stream.error().to_string();
    every_login_refused = every_login_refused && stream.error().login_refused;
  }
  DriverError e = DriverError::no_endpoint(last);
  e.login_refused = every_login_refused && !order.empty();
  return std::unexpected(std::move(e));
}

}  // namespace

std::string DriverError::to_string() const {
  switch (kind) {
    case Kind::Connection:
      return "connection error: " + text;
    case Kind::Protocol:
      return "protocol error: " + text;
    case Kind::Server:
      return "server error: " + text;
    case Kind::Auth:
      return "authentication failed: " + text;
    case Kind::NoEndpoint:
      return "no endpoint reachable: " + text;
  }
  return text;
}

std::optional<std::string> connect_hint(const DriverError& e, bool password_given, bool tls_used) {
  // A server without logins signs with no password, so a given one never matches its signature.
  if (password_given && e.text.find("server signature mismatch") != std::string::npos)
    return "this server takes no password (it runs without logins); drop --password";
  // A TLS-only listener drops a plain hello.
  if (!tls_used && e.text.find("Connection reset by peer") != std::string::npos)
    return "the server may require TLS: add --tls or --tls-ca FILE";
  return std::nullopt;
}

kvoril_net::IoResult<TlsConfig> TlsConfig::make(const std::optional<std::string>& ca_file,
                                                bool accept_any_certificate,
                                                std::string server_name) {
  kvoril_net::TrustChoice trust = kvoril_net::SystemTrust{};
  if (ca_file) {
    trust = kvoril_net::CaFile{*ca_file};
  } else if (accept_any_certificate) {
    trust = kvoril_net::insecure::NoVerify{};
  }
  auto config = kvoril_net::client_config(trust);
  if (!config) return std::unexpected(IoError::invalid_input(config.error()));
  return TlsConfig{std::move(server_name), *config};
}

std::vector<std::string> order_by_latency(const std::vector<std::string>& endpoints) {
  if (endpoints.size() <= 1) return endpoints;
  struct Probe {
    std::string endpoint;
    std::optional<Clock::duration> latency;
  };
  std::vector<Probe> probes;
  for (const std::string& e : endpoints) {
    Probe p{e, std::nullopt};
    auto r = resolve(e);
    if (r && !r->addrs.empty()) {
      auto t0 = Clock::now();
      if (connect_with_timeout(r->addrs[0], r->lens[0], kProbeTimeout))
        p.latency = std::max(Clock::now() - t0, Clock::duration::zero());
    }
    probes.push_back(std::move(p));
  }
  std::stable_sort(probes.begin(), probes.end(), [](const Probe& a, const Probe& b) {
    if (a.latency && b.latency) return *a.latency < *b.latency;
    return a.latency.has_value() && !b.latency.has_value();
  });
  std::vector<std::string> out;
  for (auto& p : probes) out.push_back(std::move(p.endpoint));
  return out;
}

DResult<kvoril_net::Stream> dial(const std::string& endpoint, const std::string& user,
                                 const std::string& password,
                                 const std::optional<std::string>& gssapi_spn,
                                 const std::optional<TlsConfig>& tls) {
  auto resolved = resolve(endpoint);
  if (!resolved) return std::unexpected(DriverError::connection(resolved.error()));
  if (resolved->addrs.empty())
    return std::unexpected(
        DriverError::connection({IoError::Kind::Other, "could not resolve to any addresses"}));
  std::optional<Socket> socket;
  IoError last;
  for (std::size_t i = 0; i < resolved->addrs.size() && !socket; ++i) {
    auto s = connect_with_timeout(resolved->addrs[i], resolved->lens[i],
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      kConnectTimeout));
    if (s) {
      socket = std::move(*s);
    } else {
      last = s.error();
    }
  }
  if (!socket) return std::unexpected(DriverError::connection(last));
  kvoril_net::set_nodelay(socket->fd());
  std::optional<kvoril_net::Stream> stream;
  if (tls) {
    auto t = kvoril_net::connect_tls(std::move(*socket), *tls->config, tls->server_name);
    if (!t) return std::unexpected(DriverError::connection(t.error()));
    stream = std::move(*t);
  } else {
    stream = kvoril_net::Stream::plain(std::move(*socket));
  }
  auto logged_in = gssapi_spn ? handshake_gssapi::run(*stream, user, *gssapi_spn)
                              : handshake::run(*stream, user, password);
  if (!logged_in) return std::unexpected(logged_in.error());
  return std::move(*stream);
}

bool is_read_only_sql(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || (sql[i] >= '\t' && sql[i] <= '\r')) ) ++i;
  std::size_t j = i;
  while (j < sql.size() && ((sql[j] | 0x20) >= 'a' && (sql[j] | 0x20) <= 'z')) ++j;
  std::string word;
  for (std::size_t k = i; k < j; ++k) word += static_cast<char>(sql[k] | 0x20);
  return word == "select" || word == "show" || word == "describe" || word == "explain";
}

DResult<Client> Client::connect_gssapi_tls(const std::vector<std::string>& endpoints,
                                           const std::string& principal, const std::string& spn,
                                           std::optional<TlsConfig> tls) {
  return connect_inner(endpoints, principal, "", spn, std::move(tls));
}

DResult<Client> Client::connect_inner(const std::vector<std::string>& endpoints,
                                      const std::string& user, const std::string& password,
                                      std::optional<std::string> gssapi_spn,
                                      std::optional<TlsConfig> tls) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& e : endpoints)
    if (seen.insert(e).second) unique.push_back(e);
  std::vector<std::string> order = order_by_latency(unique);
  if (order.empty()) return std::unexpected(DriverError::no_endpoint("no endpoints given"));
  auto dialled = dial_any(order, user, password, gssapi_spn, tls);
  if (!dialled) return std::unexpected(dialled.error());
  Client c;
  c.endpoints_ = std::move(order);
  c.user_ = user;
  c.password_ = password;
  c.endpoint_ = std::move(dialled->first);
  c.gssapi_spn_ = std::move(gssapi_spn);
  c.tls_ = std::move(tls);
  c.stream_ = std::move(dialled->second);
  return c;
}

Client::Attempt<std::vector<std::uint8_t>> Client::exchange(std::string_view sql,
                                                            std::uint8_t consistency) {
  std::vector<std::uint8_t> request;
  request.reserve(6 + sql.size());
  request.push_back(msg::kOpQuery);
  request.push_back(consistency);
  kvoril_proto::wire::put_string(request, sql);
  if (auto w = frame::write_frame(*stream_, request); !w)
    return {std::unexpected(DriverError::connection(w.error())), false};
  auto payload = frame::read_frame(*stream_);
  if (!payload) return {std::unexpected(DriverError::connection(payload.error())), true};
  return {std::move(*payload), true};
}

Client::Attempt<Response> Client::attempt(std::string_view sql, std::uint8_t consistency) {
  auto payload = exchange(sql, consistency);
  if (!payload.result) return {std::unexpected(payload.result.error()), payload.request_written};
  auto response = Response::decode(*payload.result);
  if (!response) return {std::unexpected(DriverError::protocol(response.error())), true};
  if (auto* e = std::get_if<msg::Error>(&response->body))
    return {std::unexpected(DriverError::server(std::move(e->message))), true};
  return {std::move(*response), true};
}

Client::Attempt<Answer> Client::attempt_rows(std::string_view sql, std::uint8_t consistency) {
  auto payload = exchange(sql, consistency);
  if (!payload.result) return {std::unexpected(payload.result.error()), payload.request_written};
  std::vector<std::uint8_t>& bytes = *payload.result;
  if (!bytes.empty() && (bytes[0] == msg::kTagRows || bytes[0] == msg::kTagRowsChunk)) {
    auto rows = RowSet::decode(std::move(bytes));
    if (!rows) return {std::unexpected(DriverError::protocol(rows.error())), true};
    return {Answer{std::move(*rows)}, true};
  }
  auto response = Response::decode(bytes);
  if (!response) return {std::unexpected(DriverError::protocol(response.error())), true};
  if (auto* e = std::get_if<msg::Error>(&response->body))
    return {std::unexpected(DriverError::server(std::move(e->message))), true};
  return {Answer{std::move(*response)}, true};
}

template <class T, class Once>
DResult<T> Client::with_retry(std::string_view sql, Once once) {
  Attempt<T> first = once();
  if (first.result || first.result.error().kind != DriverError::Kind::Connection)
    return std::move(first.result);
  if (auto r = reconnect(); !r) return std::unexpected(r.error());
  // The server may have run a request it received: only a read is safe to send again.
  if (first.request_written && !is_read_only_sql(sql)) return std::move(first.result);
  return once().result;
}

DResult<Response> Client::try_execute(std::string_view sql, std::uint8_t consistency) {
  return attempt(sql, consistency).result;
}

DResult<Response> Client::execute_with(std::string_view sql, std::uint8_t consistency) {
  return with_retry<Response>(sql, [&] { return attempt(sql, consistency); });
}

DResult<Answer> Client::execute_rows(std::string_view sql, std::uint8_t consistency) {
  return with_retry<Answer>(sql, [&] { return attempt_rows(sql, consistency); });
}

DResult<void> Client::reconnect() {
  std::vector<std::string> order = order_by_latency(endpoints_);
  move_to_end(order, endpoint_);
  auto dialled = dial_any(order, user_, password_, gssapi_spn_, tls_);
  if (!dialled) return std::unexpected(dialled.error());
  stream_ = std::move(dialled->second);
  endpoint_ = std::move(dialled->first);
  endpoints_ = std::move(order);
  return {};
}

}  // namespace kvoril_driver
