#pragma once
// The client library: one blocking connection to the first reachable of a set of equivalent
// endpoints (ordered by connect latency), optionally under TLS, logged in with SCRAM-SHA-256 or
// GSSAPI, running one SQL text at a time. It starts no threads; a Client is used by one thread at
// a time.
//
// A broken connection is replaced once per statement, but the statement is sent again only when
// its request never reached the socket or it is read-only (SELECT, SHOW, DESCRIBE, EXPLAIN), so a
// write never runs twice unseen.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvoril_net/stream.h"
#include "kvoril_net/tls.h"
#include "kvoril_proto/message.h"
#include "kvoril_proto/proto_error.h"

namespace kvoril_driver {

using kvoril_proto::message::Response;
using kvoril_proto::message::RowSet;

// An answer whose rows stay in the frame they came in (a Rows or RowsChunk answer, read through
// views), or any other answer as a Response.
using Answer = std::variant<RowSet, Response>;

struct DriverError {
  enum class Kind { Connection, Protocol, Server, Auth, NoEndpoint };
  Kind kind = Kind::Connection;
  std::string text;
  // The server answered the login and refused it; on a failed connect, every endpoint did.
  bool login_refused = false;

  static DriverError connection(const kvoril_net::IoError& e) { return {Kind::Connection, e.message}; }
  static DriverError protocol(const kvoril_proto::ProtoError& e) {
    return {Kind::Protocol, e.to_string()};
  }
  static DriverError server(std::string t) { return {Kind::Server, std::move(t)}; }
  static DriverError auth(std::string t) { return {Kind::Auth, std::move(t)}; }
  static DriverError refused(std::string t) { return {Kind::Auth, std::move(t), true}; }
  static DriverError no_endpoint(std::string t) { return {Kind::NoEndpoint, std::move(t)}; }
  std::string to_string() const;
};

// What a person can do about a failed connect that its error does not say: drop a password the
// server never asked for, or add TLS a server may require. Nothing when no hint applies.
std::optional<std::string> connect_hint(const DriverError& e, bool password_given, bool tls_used);

template <class T>
using DResult = std::expected<T, DriverError>;

// Probes and connects give up after these.
inline constexpr std::chrono::milliseconds kProbeTimeout{800};
inline constexpr std::chrono::seconds kConnectTimeout{10};
// Challenges asking for fewer or more iterations are refused.
inline constexpr std::uint32_t kMinIterations = 4096;
inline constexpr std::uint32_t kMaxIterations = 10'000'000;
inline constexpr std::size_t kSaltedCacheMax = 64;

struct TlsConfig {
  std::string server_name;
  std::shared_ptr<const kvoril_net::ClientConfig> config;

  // A CA file trusts exactly its certificates; without one, `accept_any_certificate` skips
  // verification, else the platform's roots are trusted.
  static kvoril_net::IoResult<TlsConfig> make(const std::optional<std::string>& ca_file,
                                              bool accept_any_certificate,
                                              std::string server_name);
};

// Reachable endpoints by increasing connect latency, then the unreachable in their given order.
std::vector<std::string> order_by_latency(const std::vector<std::string>& endpoints);

// Connects to one endpoint and logs in.
DResult<kvoril_net::Stream> dial(const std::string& endpoint, const std::string& user,
                                 const std::string& password,
                                 const std::optional<std::string>& gssapi_spn,
                                 const std::optional<TlsConfig>& tls);

// Is this statement safe to send again after a lost answer (first word SELECT, SHOW, DESCRIBE or
// EXPLAIN, in any letter case)?
bool is_read_only_sql(std::string_view sql);

class Client {
 public:
  static DResult<Client> connect_inner(const std::vector<std::string>& endpoints,
                                       const std::string& user, const std::string& password,
                                       std::optional<std::string> gssapi_spn,
                                       std::optional<TlsConfig> tls);
  // A Kerberos login as `principal` (sent as the user name; the server takes the identity from
  // the exchange) to the service `spn`, with no password.
  static DResult<Client> connect_gssapi_tls(const std::vector<std::string>& endpoints,
                                            const std::string& principal, const std::string& spn,
                                            std::optional<TlsConfig> tls);

  DResult<Response> execute_with(std::string_view sql, std::uint8_t consistency);
  DResult<Response> try_execute(std::string_view sql, std::uint8_t consistency);
  // As execute_with, for a reader of the rows that needs no owned values: the rows are checked
  // but not copied out of their frame.
  DResult<Answer> execute_rows(std::string_view sql, std::uint8_t consistency);
  DResult<void> reconnect();

  const std::vector<std::string>& endpoints() const { return endpoints_; }
  const std::string& endpoint() const { return endpoint_; }
  // Appends each endpoint not already listed (byte-for-byte); no normalisation.
  void add_endpoints(const std::vector<std::string>& more) {
    for (const auto& e : more)
      if (std::find(endpoints_.begin(), endpoints_.end(), e) == endpoints_.end()) endpoints_.push_back(e);
  }
  kvoril_net::Stream& stream() { return *stream_; }

  std::uint8_t consistency = 1;

 private:
  template <class T>
  struct Attempt {
    DResult<T> result;
    bool request_written = false;
  };
  // The statement sent and its answer's payload read, undecoded.
  Attempt<std::vector<std::uint8_t>> exchange(std::string_view sql, std::uint8_t consistency);
  Attempt<Response> attempt(std::string_view sql, std::uint8_t consistency);
  Attempt<Answer> attempt_rows(std::string_view sql, std::uint8_t consistency);
  // Sends again after a lost connection when that cannot run a write twice.
  template <class T, class Once>
  DResult<T> with_retry(std::string_view sql, Once once);

  Client() = default;
  std::vector<std::string> endpoints_;
  std::string user_;
  std::string password_;
  std::string endpoint_;
  std::optional<std::string> gssapi_spn_;
  std::optional<TlsConfig> tls_;
  std::optional<kvoril_net::Stream> stream_;
};

namespace handshake {
// SCRAM logins begun by this process.
std::uint64_t logins();
// The SCRAM-SHA-256 login over an open stream.
DResult<void> run(kvoril_net::Stream& stream, const std::string& user, const std::string& password);
}  // namespace handshake

namespace handshake_gssapi {
std::uint64_t logins();
DResult<void> run(kvoril_net::Stream& stream, const std::string& user, const std::string& spn);
}  // namespace handshake_gssapi

namespace cached_salted_password {
std::size_t size();
}  // namespace cached_salted_password

}  // namespace kvoril_driver
