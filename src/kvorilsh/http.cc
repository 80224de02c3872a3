/*
 * Sends single HTTP/1.1 requests to the REST port and picks the endpoints and TLS settings for
 * them. request does the work for one endpoint: dial, set timeouts, wrap the socket in TLS or a
 * plain stream, write head and body, read to the end, parse. get and post walk an endpoint list
 * over it and differ in when they may move on, which rests on the before_write flag in Failure.
 * The functions at the end derive the endpoint lists and TLS settings from the Cli.
 */
#include "kvorilsh/http.h"

#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "kvoril_net/stream.h"
#include "kvoril_net/tls.h"

namespace kvorilsh {

std::optional<Credentials> credentials_of(const std::optional<std::string>& user,
                                          const std::optional<std::string>& password) {
  if (!user || !password) return std::nullopt;
  return Credentials{*user, *password};
}

namespace http {
namespace {

std::string base64(std::string_view bytes) {
  // Base64 gives 4 characters for each 3 bytes or part of them: the 7 bytes of "admin:s" need 4 *
  // ((7 + 2) / 3) = 12. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator, and its result does not count it.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Cuts at the last colon and then drops brackets, so "[::1]:7080" gives "::1", the form
// getaddrinfo takes.
std::string host_of(std::string_view endpoint) {
  std::size_t colon = endpoint.rfind(':');
  std::string_view host = colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Tries the resolved addresses in order and keeps the first that connects. If none does, the error
// of the last attempt is reported.
std::expected<kvoril_net::Socket, std::string> dial(const std::string& endpoint) {
  std::size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address"));
  std::string host = host_of(endpoint);
  std::string port = endpoint.substr(colon + 1);
  addrinfo hints{};
  // The address family stays unset, so both IPv4 and IPv6 addresses come back; the socket type
  // keeps each from being listed once per protocol.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  std::optional<std::string> last;
  // Filled in the loop instead of returning from it, so that the address list is freed on one path
  // for success and failure.
  kvoril_net::Socket chosen;
  for (addrinfo* a = found; a; a = a->ai_next) {
    kvoril_net::Socket s(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
      last = kvoril_net::os_error(errno).message;
      continue;
    }
    int rc;
    do {
      rc = ::connect(s.fd(), a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      chosen = std::move(s);
      break;
    }
    last = kvoril_net::os_error(errno).message;
  }
  ::freeaddrinfo(found);
  if (chosen.valid()) return chosen;
  return std::unexpected(last.value_or("could not resolve to any addresses"));
}

std::optional<std::string> set_timeouts(int fd) {
  // These are seconds for each single receive or send call, not for the whole exchange: an answer
  // that keeps trickling in may take longer than 300 s.
  timeval rcv{300, 0};
  timeval snd{30, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0)
    return kvoril_net::os_error(errno).message;
  return std::nullopt;
}

std::expected<void, std::string> write_all(kvoril_net::Stream& s, std::string_view data) {
  while (!data.empty()) {
    auto n = s.write_some({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!n) {
      if (n.error().kind == kvoril_net::IoError::Kind::Interrupted) continue;
      return std::unexpected(n.error().message);
    }
    // A write that takes nothing would leave data unchanged and the loop would never end, so it
    // counts as a failure.
    if (*n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data.remove_prefix(*n);
  }
  return {};
}

// Basic credentials in the clear to another machine are the user's choice, but not a silent one.
void warn_plain_credentials(const std::string& endpoint) {
  // Lives as long as the process, so failing over across several endpoints prints the warning
  // once.
  static bool warned = false;
  if (warned) return;
  warned = true;
  std::string line = "kvorilsh: sending the password without TLS to " + host_of(endpoint) + "; use TLS\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// "Connection: close" is what the reader depends on: request reads until the server closes the
// stream and never looks at the answer's Content-Length.
std::string request_head(std::string_view method, std::string_view path, std::string_view endpoint,
                         std::size_t body_len, const std::optional<Credentials>& creds) {
  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(endpoint);
  head.append("\r\nContent-Type: application/json\r\nContent-Length: ").append(std::to_string(body_len));
  head.append("\r\nConnection: close\r\n");
  if (creds) head.append("Authorization: Basic ").append(base64(creds->user + ":" + creds->password)).append("\r\n");
  head.append("\r\n");
  return head;
}

std::expected<Response, std::string> parse_response(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  // The bytes are rebuilt code point by code point, and everything below searches the rebuilt
  // text, so positions must not be mixed with those in raw.
  for (std::size_t i = 0; i < raw.size();) base::append_utf8(text, base::next_code_point(raw, i));
  std::string_view all(text);
  std::string_view first = all.substr(0, all.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  // The second run of non-blank characters.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  // For "HTTP/1.1 204 No Content" the first word is passed over, i stops at 9 and j at 12, which
  // leaves "204". The protocol name itself is not checked.
  std::size_t i = 0;
  while (i < first.size() && blank(first[i])) ++i;
  while (i < first.size() && !blank(first[i])) ++i;
  while (i < first.size() && blank(first[i])) ++i;
  std::size_t j = i;
  while (j < first.size() && !blank(first[j])) ++j;
  std::string_view code = first.substr(i, j - i);
  unsigned long status = 0;
  // Five digits at most keep the sum at 99999, so it cannot overflow; the limit of 65535 below
  // then makes the cast to 16 bits exact.
  bool ok = !code.empty() && code.size() <= 5;
  for (char c : code) {
    if (c < '0' || c > '9') ok = false;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || status > 65535) return std::unexpected(std::string("no HTTP status line"));
  Response r;
  r.status = static_cast<std::uint16_t>(status);
  // The body is what follows the blank line, with no transfer decoding. An answer without a blank
  // line has an empty body and is still valid.
  std::size_t sep = all.find("\r\n\r\n");
  if (sep != std::string_view::npos) r.body = std::string(all.substr(sep + 4));
  return r;
}

// The flag in each Failure marks how far the request got: true for connecting, timeouts and the
// TLS handshake, false from the first write on, even if that write failed, since part of it may
// have arrived.
std::expected<Response, Failure> request(const std::string& endpoint, std::string_view method,
                                         std::string_view path, std::string_view body,
                                         const std::optional<Credentials>& creds,
                                         const std::optional<RestTls>& tls) {
  auto sock = dial(endpoint);
  if (!sock) return std::unexpected(Failure{sock.error(), true});
  if (auto e = set_timeouts(sock->fd())) return std::unexpected(Failure{*e, true});
  std::optional<kvoril_net::Stream> stream;
  if (tls) {
    auto s = kvoril_net::connect_tls(std::move(*sock), *tls->config, tls->server_name);
    if (!s) return std::unexpected(Failure{s.error().message, true});
    stream.emplace(std::move(*s));
  } else {
    // Must come before the head is written, because the head carries the password. Loopback hosts
    // get no warning.
    if (creds && !is_loopback_host(host_of(endpoint))) warn_plain_credentials(endpoint);
    stream.emplace(kvoril_net::Stream::plain(std::move(*sock)));
  }
  std::string head = request_head(method, path, endpoint, body.size(), creds);
  if (auto w = write_all(*stream, head); !w) return std::unexpected(Failure{w.error(), false});
  if (auto w = write_all(*stream, body); !w) return std::unexpected(Failure{w.error(), false});
  if (auto f = stream->flush(); !f) return std::unexpected(Failure{f.error().message, false});
  std::string raw;
  std::uint8_t buf[65536];
  while (true) {
    auto n = stream->read_some(buf);
    if (!n) {
      if (n.error().kind == kvoril_net::IoError::Kind::Interrupted) continue;
      return std::unexpected(Failure{n.error().message, false});
    }
    if (*n == 0) break;
    // Checked before appending, so raw never grows past the limit; an answer of exactly
    // kMaxResponse bytes is accepted.
    if (raw.size() + *n > kMaxResponse) return std::unexpected(Failure{"response too large", false});
    raw.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto r = parse_response(raw);
  if (!r) return std::unexpected(Failure{r.error(), false});
  return *r;
}

// Moves on after any failure, even one after the request was written, since a status read can be
// repeated. An HTTP error status is an answer and ends the walk. When no endpoint answers, only
// the last message is returned.
std::expected<Response, std::string> get(const std::vector<std::string>& endpoints, std::string_view path,
                                         const std::optional<Credentials>& creds,
                                         const std::optional<RestTls>& tls) {
  std::string pending = "no endpoints given";
  for (const auto& e : endpoints) {
    auto r = request(e, "GET", path, "", creds, tls);
    if (r) return *r;
    pending = r.error().message;
  }
  return std::unexpected(pending);
}

std::expected<Response, std::string> post(const std::vector<std::string>& endpoints, std::string_view path,
                                          std::string_view body, const std::optional<Credentials>& creds,
                                          const std::optional<RestTls>& tls) {
  std::string pending = "no endpoints given";
  for (const auto& e : endpoints) {
    auto r = request(e, "POST", path, body, creds, tls);
    if (r) return *r;
    pending = r.error().message;
    // The message is already in pending, so the caller learns why this endpoint failed although
    // others were left untried.
    if (!r.error().before_write) break;
  }
  return std::unexpected(pending);
}

std::string body_text(std::string_view body) {
  auto doc = base::json::parse(body);
  if (!doc) return std::string(body) + "\n";
  doc->sort_keys();
  return base::json::to_string_pretty(*doc) + "\n";
}

void print_body(std::string_view body) {
  std::string t = body_text(body);
  std::fwrite(t.data(), 1, t.size(), stdout);
  std::fflush(stdout);
}

// Accepts the host with or without brackets. It compares text only and resolves nothing.
bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "::1" || base::equals_ignore_ascii_case(host, "localhost")) return true;
  return host.starts_with("127.");
}

}  // namespace http

// Any one of the three options turns TLS on. A CA file wins over tls_insecure when both are given,
// so verification then stays on.
std::expected<std::optional<RestTls>, std::string> build_rest_tls(const Cli& cli) {
  if (!cli.tls && !cli.tls_ca && !cli.tls_insecure) return std::optional<RestTls>{};
  kvoril_net::TrustChoice trust = kvoril_net::SystemTrust{};
  if (cli.tls_ca) {
    trust = kvoril_net::CaFile{*cli.tls_ca};
  } else if (cli.tls_insecure) {
    trust = kvoril_net::insecure::NoVerify{};
  }
  auto config = kvoril_net::client_config(trust);
  if (!config) return std::unexpected(config.error());
  return std::optional<RestTls>(RestTls{cli.tls_server_name, std::move(*config)});
}

// 7080 is treated as the default: with TLS it becomes 7443, while another port, such as 9000, is
// kept. The port written in a host entry is dropped, so "a:7001" gives "a:7080".
std::vector<std::string> rest_endpoints(const Cli& cli) {
  bool any_tls = cli.tls || cli.tls_ca || cli.tls_insecure;
  std::uint16_t port = (cli.rest_port == 7080 && any_tls) ? 7443 : cli.rest_port;
  std::vector<std::string> out;
  for (const auto& h : cli.host) {
    std::size_t colon = h.find(':');
    out.push_back((colon == std::string::npos ? h : h.substr(0, colon)) + ":" + std::to_string(port));
  }
  return out;
}

std::vector<std::string> rest_targets_of(const std::string& current, const std::vector<std::string>& list,
                                         std::uint16_t rest_port) {
  std::vector<std::string> out;
  auto add = [&](const std::string& e) {
    std::size_t colon = e.rfind(':');
    std::string t = (colon == std::string::npos ? e : e.substr(0, colon)) + ":" + std::to_string(rest_port);
    for (const auto& o : out)
      if (o == t) return;
    out.push_back(std::move(t));
  };
  add(current);
  for (const auto& e : list) add(e);
  return out;
}

}  // namespace kvorilsh
