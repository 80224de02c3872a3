#pragma once
// The shell's own HTTP/1.1 client for the servers' REST port: one request per connection, read to
// the end of the stream, failover over an ordered endpoint list.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvorilsh/cli.h"

namespace kvoril_net {
struct ClientConfig;
}

namespace kvorilsh {

struct RestTls {
  std::string server_name;
  std::shared_ptr<const kvoril_net::ClientConfig> config;
};

struct Credentials {
  std::string user;
  std::string password;
};

// Both present, or none.
std::optional<Credentials> credentials_of(const std::optional<std::string>& user,
                                          const std::optional<std::string>& password);

namespace http {

// Answers above this are refused, so a runaway server cannot fill the shell's memory.
inline constexpr std::size_t kMaxResponse = 64u << 20;

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

struct Failure {
  std::string message;
  // Nothing of the request reached the server, so another endpoint may be tried even for a POST.
  bool before_write = true;
};

std::expected<Response, Failure> request(const std::string& endpoint, std::string_view method,
                                         std::string_view path, std::string_view body,
                                         const std::optional<Credentials>& creds,
                                         const std::optional<RestTls>& tls);

// Status line and body of a whole answer; "no HTTP status line" when unreadable.
std::expected<Response, std::string> parse_response(std::string_view raw);

// The request head as sent.
std::string request_head(std::string_view method, std::string_view path, std::string_view endpoint,
                         std::size_t body_len, const std::optional<Credentials>& creds);

std::expected<Response, std::string> get(const std::vector<std::string>& endpoints, std::string_view path,
                                         const std::optional<Credentials>& creds,
                                         const std::optional<RestTls>& tls);
// Moves to the next endpoint only while the request has not been written: an administration
// change must never run twice.
std::expected<Response, std::string> post(const std::vector<std::string>& endpoints, std::string_view path,
                                          std::string_view body, const std::optional<Credentials>& creds,
                                          const std::optional<RestTls>& tls);

// The JSON document pretty-printed with sorted members, else the text as it is; one line feed.
std::string body_text(std::string_view body);
void print_body(std::string_view body);

// Whether a host text names this machine (127.0.0.0/8, ::1, localhost).
bool is_loopback_host(std::string_view host);

}  // namespace http

// No TLS (nullopt inside), the settings, or the configuration's error.
std::expected<std::optional<RestTls>, std::string> build_rest_tls(const Cli& cli);
std::vector<std::string> rest_endpoints(const Cli& cli);

// Each endpoint's host (before its last colon) with the REST port, duplicates skipped; the current
// endpoint first.
std::vector<std::string> rest_targets_of(const std::string& current, const std::vector<std::string>& list,
                                         std::uint16_t rest_port);

}  // namespace kvorilsh
