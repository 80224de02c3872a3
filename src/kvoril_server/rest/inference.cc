/*
 * Turns a call to embed or rerank into an HTTP POST, and the JSON reply into vectors or scores.
 * Each provider's from_config parses its URL into an Endpoint, settling TLS, key and time-out
 * before a request is made. embed and rerank build the body and hand it to Endpoint::post_json,
 * which resolves, connects, wraps the socket in TLS if configured, writes the request and reads
 * until the peer closes. parse_response then checks the status and parses the body, and
 * read_embeddings or read_scores checks its shape. Failures come back as std::expected errors.
 */
#include "kvoril_server/rest/inference.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "kvoril_proto/frame.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::embed_http {
namespace {

using base::json::Value;
using kvoril_net::Socket;
using kvoril_net::Stream;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Strips the brackets a URL puts around an IPv6 literal, since inet_pton and getaddrinfo take the
// bare address: "[::1]" gives "::1". The size test comes first because front() and back() need a
// non-empty view.
std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

bool is_loopback(std::string_view host) {
  std::string h = unbracketed(host);
  std::string lower = h;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Accepts one leading '+' and then decimal digits: "+81" gives 81, while "", "+" and "-1" give
// nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps v at 65535 or less before the next multiplication, so the
    // 32-bit sum cannot wrap however long the text is. "65536" stops here at its last digit.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// A blocking connect bounded by `timeout`; the socket is blocking again on success.
std::expected<Socket, std::string> connect_within(const addrinfo& ai,
                                                  std::chrono::seconds timeout) {
  Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
  if (!s.valid()) return std::unexpected(std::string(std::strerror(errno)));
  // The original flags are kept so that success can restore them. The receive and send time-outs
  // post_json sets later need a blocking socket to wait on.
  int flags = ::fcntl(s.fd(), F_GETFL);
  (void)::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    // EINPROGRESS means the handshake is still under way on the non-blocking socket; other errors
    // are final for this address.
    if (errno != EINPROGRESS) return std::unexpected(std::string(std::strerror(errno)));
    pollfd p{.fd = s.fd(), .events = POLLOUT, .revents = 0};
    int ms = static_cast<int>(std::chrono::milliseconds(timeout).count());
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::unexpected(std::string("connection timed out"));
    if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Writability says that the attempt has ended, not that it succeeded. SO_ERROR holds the
    // outcome, and a refused connection shows up here.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    (void)::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return std::unexpected(std::string(std::strerror(so_error)));
  }
  (void)::fcntl(s.fd(), F_SETFL, flags);
  return s;
}

std::string seconds_debug(std::chrono::seconds d) { return std::to_string(d.count()) + "s"; }

// The first `n` characters (code points) of a text.
std::string first_chars(std::string_view s, std::size_t n) {
  // The cut falls at byte offset i, which moves by whole code points, so a multi-byte character is
  // not split. Two hundred two-byte characters keep 400 bytes.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    (void)base::next_code_point(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Valid UTF-8 is copied as it is. Other input is decoded and encoded again one code point at a
// time, so the status line, error excerpt and JSON parser all work on the rebuilt text.
std::string lossy(std::string_view raw) {
  if (base::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) base::append_utf8(out, base::next_code_point(raw, i));
  return out;
}

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

EngineError err(std::string message) { return EngineError::unsupported("inference: " + message); }

std::expected<Endpoint, std::string> Endpoint::from_config(
    std::string_view url, const kvoril_config::InferenceConfig& c) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected("inference URL must be http://\u2026 or https://\u2026");
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  Endpoint e;
  std::size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  e.path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  // The last colon is the separator, so "[::1]:9" splits into "[::1]" and 9 despite the colons in
  // the address. The brackets stay in host, where the Host header needs them; post_json removes
  // them for the lookup.
  std::size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos) {
    auto port = parse_port(hostport.substr(colon + 1));
    if (!port) return std::unexpected("bad port in inference URL");
    e.port = *port;
    e.host = std::string(hostport.substr(0, colon));
    if (e.host.empty()) return std::unexpected("inference URL has no host");
  } else {
    e.host = std::string(hostport);
    if (e.host.empty()) return std::unexpected("inference URL has no host");
    e.port = scheme == "https" ? 443 : 80;
  }
  if (scheme == "https") {
    // The CA file is the starting choice, so a tls_verify value other than "system" or "insecure"
    // makes client_config work from tls_ca.
    kvoril_net::TrustChoice trust = kvoril_net::CaFile{c.tls_ca};
    if (c.tls_verify == "system") {
      trust = kvoril_net::SystemTrust{};
    } else if (c.tls_verify == "insecure") {
      trust = kvoril_net::insecure::NoVerify{};
      kvoril_types::slog::server_log(
          "kvoril: inference endpoint " + e.host + ":" + std::to_string(e.port) +
          ": tls_verify = \"insecure\", its certificate is not checked");
    }
    auto config = kvoril_net::client_config(trust);
    if (!config) return std::unexpected(config.error());
    e.tls = std::move(*config);
  } else if (!c.api_key.empty() && !is_loopback(e.host)) {
    // A bearer token in clear over the network would be readable by anyone on the path.
    return std::unexpected("an api_key is sent only over https:// or to a loopback host");
  }
  e.api_key = c.api_key;
  // Zero becomes one second because a zero timeval turns SO_RCVTIMEO and SO_SNDTIMEO off, while a
  // zero poll would report a time-out at once.
  e.timeout = std::chrono::seconds(c.timeout_secs == 0 ? 1 : c.timeout_secs);
  return e;
}

std::string Endpoint::debug_string() const {
  std::string out = "Endpoint { tls: ";
  out += tls ? (tls->verifies ? "Some(verified)" : "Some(unverified)") : "None";
  out += ", host: " + base::debug_quoted(host);
  out += ", port: " + std::to_string(port);
  out += ", path: " + base::debug_quoted(path);
  // A set key is masked and an empty one prints as "", so the output still tells whether a key is
  // configured.
  out += ", api_key: " + base::debug_quoted(api_key.empty() ? "" : "***");
  out += ", timeout: " + seconds_debug(timeout) + " }";
  return out;
}

// Works on the complete bytes of the response, status line and headers included. The headers are
// skipped without being interpreted; the status and the text after the blank line decide the
// result.
std::expected<Value, EngineError> parse_response(std::string_view received,
                                                std::string_view label) {
  std::string text = lossy(received);
  std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::optional<std::uint16_t> status;
  {
    // Finds the second blank-separated word of the first line. For "HTTP/1.1 200 OK" i is 0, end
    // is 8 and j is 9, so word is "200". A failed search passes npos down the chain, which leaves
    // status unset.
    std::size_t i = first.find_first_not_of(" \t");
    std::size_t end = i == std::string_view::npos ? i : first.find_first_of(" \t", i);
    std::size_t j = end == std::string_view::npos ? end : first.find_first_not_of(" \t", end);
    if (j != std::string_view::npos) {
      std::string_view word = first.substr(j, first.find_first_of(" \t", j) - j);
      std::uint32_t v = 0;
      bool ok = !word.empty();
      for (char c : word) {
        if (c < '0' || c > '9' || (v = v * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
          ok = false;
          break;
        }
      }
      if (ok) status = static_cast<std::uint16_t>(v);
    }
  }
  if (!status) return std::unexpected(err("no HTTP status line"));
  // The first empty line ends the headers. If there is none, the body counts as empty.
  std::size_t split = text.find("\r\n\r\n");
  std::string_view rest = split == std::string::npos ? std::string_view{}
                                                     : std::string_view(text).substr(split + 4);
  // Other 2xx codes are errors too: a 201 is reported with its body even if that body is
  // well-formed JSON. The excerpt stops at 200 characters to keep the message short.
  if (*status != 200)
    return std::unexpected(err(std::string(label) + " endpoint returned HTTP " +
                               std::to_string(*status) + ": " + first_chars(rest, 200)));
  auto doc = base::json::parse(trim(rest));
  if (!doc) return std::unexpected(err("bad JSON response: " + doc.error().to_string()));
  return std::move(*doc);
}

std::expected<Value, EngineError> Endpoint::post_json(std::span<const std::uint8_t> body,
                                                      std::string_view label) const {
  const std::string address = host + ":" + std::to_string(port);
  addrinfo hints{};
  // Without a socket type getaddrinfo may list the same address once per type; asking for stream
  // sockets leaves the entries a TCP connect can use.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string lookup = unbracketed(host);
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(lookup.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::unexpected(err("connect " + address + ": " + ::gai_strerror(rc)));
  std::optional<Socket> socket;
  std::string last = "could not resolve to any addresses";
  // Addresses are tried in the resolver's order until one connects, each with the full time-out.
  // If all fail, the message carries the error of the last one.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto s = connect_within(*ai, timeout);
    if (s) {
      socket = std::move(*s);
      break;
    }
    last = s.error();
  }
  ::freeaddrinfo(found);
  if (!socket) return std::unexpected(err("connect " + address + ": " + last));
  // Set before connect_tls takes the socket, so the handshake is bounded as well. The limit
  // applies to each blocking send or receive, not to the exchange as a whole.
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
  (void)::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(socket->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::optional<Stream> stream;
  if (tls) {
    auto s = kvoril_net::connect_tls(std::move(*socket), *tls, lookup);
    if (!s) return std::unexpected(err("tls handshake: " + s.error().to_string()));
    stream = std::move(*s);
  } else {
    stream = Stream::plain(std::move(*socket));
  }
  // "Connection: close" asks the server to end the connection after its answer, and the read loop
  // below takes that end of stream as the end of the response.
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + address +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (!api_key.empty()) head += "Authorization: Bearer " + api_key + "\r\n";
  head += "\r\n";
  // A socket time-out surfaces as EAGAIN; it is named as the time-out it is, with its setting.
  auto failed = [&](const kvoril_proto::frame::IoError& e) {
    // Time-outs are recognised by comparing message text, so this relies on the stream reporting
    // them in the same wording as os_error.
    const bool timed_out = e.message == kvoril_net::os_error(EAGAIN).message ||
                           e.message == kvoril_net::os_error(ETIMEDOUT).message;
    if (!timed_out) return std::unexpected(err(e.to_string()));
    return std::unexpected(err(std::string(label) + " endpoint did not answer within " +
                               std::to_string(timeout.count()) +
                               " s (inference.timeout_secs)"));
  };
  if (auto r = kvoril_proto::frame::write_all(*stream, bytes(head)); !r) return failed(r.error());
  if (auto r = kvoril_proto::frame::write_all(*stream, body); !r) return failed(r.error());
  if (auto r = stream->flush(); !r) return failed(r.error());
  std::string received;
  std::vector<std::uint8_t> chunk(16384);
  for (;;) {
    auto n = stream->read_some(chunk);
    if (!n) return failed(n.error());
    if (*n == 0) break;
    // Tested before the append, so received never grows past kMaxResponse (64 MiB). Status line
    // and headers count too: a body of exactly that size is already too large.
    if (received.size() + *n > kMaxResponse) return std::unexpected(err("response too large"));
    received.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }

  return parse_response(received, label);
}

// Vectors come out in the order of the `data` array. Item shapes are checked during the walk and
// the count afterwards, so a malformed item is reported ahead of a wrong number of vectors.
std::expected<std::vector<std::vector<float>>, EngineError> read_embeddings(const Value& doc,
                                                                           std::size_t texts) {
  const Value* data = doc.is_object() ? doc.find("data") : nullptr;
  if (data == nullptr || !data->is_array()) return std::unexpected(err("response has no `data` array"));
  std::vector<std::vector<float>> out;
  out.reserve(data->as_array()->size());
  for (const Value& item : *data->as_array()) {
    const Value* embedding = item.is_object() ? item.find("embedding") : nullptr;
    if (embedding == nullptr || !embedding->is_array())
      return std::unexpected(err("a `data` item has no `embedding` array"));
    std::vector<float> v;
    v.reserve(embedding->as_array()->size());
    for (const Value& x : *embedding->as_array()) {
      auto f = x.is_number() ? x.as_f64() : std::nullopt;
      // A component that is not a number becomes 0 instead of being dropped, which keeps the later
      // ones in place: ["1",2,null] gives 0, 2, 0.
      v.push_back(f ? static_cast<float>(*f) : 0.0f);
    }
    out.push_back(std::move(v));
  }
  if (out.size() != texts)
    return std::unexpected(err("asked to embed " + std::to_string(texts) + " texts, got " +
                               std::to_string(out.size()) + " vectors"));
  return out;
}

std::expected<HttpEmbedder, std::string> HttpEmbedder::from_config(
    const kvoril_config::InferenceConfig& c) {
  auto endpoint = Endpoint::from_config(c.url, c);
  // The prefix names the setting at fault, since the same Endpoint parser also serves rerank_url.
  if (!endpoint) return std::unexpected("url: " + endpoint.error());
  HttpEmbedder e;
  e.endpoint_ = std::move(*endpoint);
  e.model_ = c.model;
  e.dim_ = static_cast<std::size_t>(c.dim);
  return e;
}

std::string HttpEmbedder::debug_string() const {
  return "HttpEmbedder { endpoint: " + endpoint_.debug_string() +
         ", model: " + base::debug_quoted(model_) + ", dim: " + std::to_string(dim_) + " }";
}

std::expected<std::vector<std::vector<float>>, EngineError> HttpEmbedder::embed(
    const std::vector<std::string>& texts) const {
  // No texts means no connection, so this succeeds even when the service is down.
  if (texts.empty()) return std::vector<std::vector<float>>{};
  Value input = Value::array();
  for (const auto& t : texts) input.push_back(Value(t));
  Value request = Value::object();
  request.add_member("input", std::move(input));
  request.add_member("model", Value(model_));
  std::string body = base::json::to_string_compact(request);
  auto doc = endpoint_.post_json(bytes(body), "embeddings");
  if (!doc) return std::unexpected(doc.error());
  return read_embeddings(*doc, texts.size());
}

}  // namespace kvoril_server::embed_http

namespace kvoril_server::rerank_http {

using base::json::Value;

EngineError err(std::string message) { return embed_http::err(std::move(message)); }

// Takes either an object with a `results` array or a bare array. Results may come in any order,
// because each one is placed by its `index`.
std::expected<std::vector<float>, EngineError> read_scores(const Value& doc,
                                                         std::size_t documents) {
  const Value::Array* results = nullptr;
  if (doc.is_object()) {
    const Value* r = doc.find("results");
    if (r != nullptr && r->is_array()) results = r->as_array();
  } else if (doc.is_array()) {
    results = doc.as_array();
  }
  if (results == nullptr) return std::unexpected(err("rerank response has no `results` array"));
  std::vector<float> scores(documents, 0.0f);
  for (const Value& item : *results) {
    const Value* index = item.is_object() ? item.find("index") : nullptr;
    // Only a plain non-negative integer names a document; 1.0 and -1 do not.
    auto at = index != nullptr && index->is_integer() ? index->as_u64() : std::nullopt;
    if (!at) return std::unexpected(err("a rerank result has no `index`"));
    // `relevance_score` wins whenever it is present. If it is there but not a number the result is
    // refused, even with a usable `score` beside it.
    const Value* score = item.find("relevance_score");
    if (score == nullptr) score = item.find("score");
    if (score == nullptr || !score->is_number())
      return std::unexpected(err("a rerank result has no `relevance_score`/`score`"));
    // The bound must hold before the write below. With 3 documents the valid indexes are 0 to 2,
    // so 3 is refused.
    if (*at >= documents)
      return std::unexpected(err("rerank result index " + std::to_string(*at) + " out of range"));
    // A repeated index overwrites the earlier score, so the last one stands. The is_number check
    // above is what allows the dereference.
    scores[*at] = static_cast<float>(*score->as_f64());
  }
  return scores;
}

std::expected<HttpReranker, std::string> HttpReranker::from_config(
    const kvoril_config::InferenceConfig& c) {
  auto endpoint = embed_http::Endpoint::from_config(c.rerank_url, c);
  if (!endpoint) return std::unexpected("rerank_url: " + endpoint.error());
  HttpReranker r;
  r.endpoint_ = std::move(*endpoint);
  r.model_ = c.rerank_model;
  return r;
}

std::string HttpReranker::debug_string() const {
  return "HttpReranker { endpoint: " + endpoint_.debug_string() +
         ", model: " + base::debug_quoted(model_) + " }";
}

// A non-empty model argument replaces the configured one for this call; an empty one falls back to
// model_.
std::expected<std::vector<float>, EngineError> HttpReranker::rerank(
    const std::string& model, const std::string& query,
    const std::vector<std::string>& documents) const {
  if (documents.empty()) return std::vector<float>{};
  Value docs = Value::array();
  for (const auto& d : documents) docs.push_back(Value(d));
  Value request = Value::object();
  // The same list is sent under both `documents` and `texts`. It is copied here and moved at the
  // last use; moving it first would leave the other member without its contents.
  request.add_member("documents", docs);
  request.add_member("model", Value(model.empty() ? model_ : model));
  request.add_member("query", Value(query));
  request.add_member("texts", std::move(docs));
  std::string body = base::json::to_string_compact(request);
  auto doc = endpoint_.post_json(
      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, "rerank");
  if (!doc) return std::unexpected(doc.error());
  return read_scores(*doc, documents.size());
}

}  // namespace kvoril_server::rerank_http
