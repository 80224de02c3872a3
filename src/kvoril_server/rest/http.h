#pragma once
// HTTP/1.1 on one connection: reading requests and writing the fixed-length answers.
//
// The reader is strict about message framing. A request whose body length is ambiguous (a bad or
// repeated Content-Length, an unknown Transfer-Encoding, both headers at once, a field line whose
// name is not a token right before its colon) is refused rather than guessed, because a guess
// lets a body be read as the next request. A declared length reserves nothing: the body grows
// with the bytes that arrive, and every line of a chunked body is held to the body's rate floor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "kvoril_proto/frame.h"

namespace kvoril_server::rest {

using kvoril_proto::frame::IoError;
using kvoril_proto::frame::IoResult;
using kvoril_proto::frame::Reader;
using kvoril_proto::frame::Writer;

inline constexpr std::size_t kMaxBody = 64u << 20;
inline constexpr const char* kBodyOverLimit =
    "request body exceeds the 64 MiB limit; batch smaller or use the binary protocol";

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::uint8_t> body;
  std::optional<std::string> authorization;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> fetch_site;    // Sec-Fetch-Site, lower-cased
  std::optional<std::string> content_type;  // media type only, lower-cased, no parameters
  std::optional<std::string> content_encoding;  // lower-cased, trimmed
  bool expect_continue = false;
  bool keep_alive = true;
  std::optional<std::string> peer;  // IP text, filled by the connection task

  std::string_view path() const;
};

struct ReadLimits {
  // A header or chunk-size line; the request line counts only against `max_head`.
  std::size_t max_line = 8192;
  std::size_t max_headers = 100;
  std::size_t max_head = 64u << 10;
  std::size_t max_body = kMaxBody;
  std::chrono::steady_clock::duration head_time = std::chrono::seconds(30);
  std::chrono::steady_clock::duration body_grace = std::chrono::seconds(30);
  std::size_t body_bytes_per_second = 64u << 10;
  // A chunked body about to grow past `large_from` bytes asks `admit_large` once; a refusal
  // ends the read with Busy.
  std::size_t large_from = 0;
  std::function<bool()> admit_large;
};

// How the body of a request is delimited, read from its head.
struct BodyFraming {
  bool chunked = false;
  std::uint64_t length = 0;  // Content-Length when not chunked
};

enum class ReadFailure {
  Transport,     // the socket failed or timed out: close without an answer
  TooSlow,       // the client trickles: close without an answer
  BodyTooLarge,  // 413
  HeadTooLarge,  // 431
  Malformed,     // 400
  Busy,          // 429: no room for another large body
};

struct ReadError {
  ReadFailure kind;
  std::string message;
  // The request target when the request line was read before the failure, else empty.
  std::string target = {};
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A read buffer over a connection, kept from request to request so that bytes after one request
// are the start of the next.
class HttpReader {
 public:
  explicit HttpReader(Reader& inner, std::size_t capacity = 8192, Clock clock = {});

  // One line including its line feed, at most `max` bytes. Empty at end of stream. The deadline,
  // when set, is checked after every read from the connection. The text stays valid until the
  // next read from this reader: a line that arrived whole is not copied.
  std::expected<std::string_view, ReadError> read_line(
      std::size_t max, std::optional<std::chrono::steady_clock::time_point> deadline);
  // The first line of a request: waits for its first byte as long as the connection lets it,
  // then the rest of the head must arrive within `budget`; `started` is that first byte's time.
  std::expected<std::string_view, ReadError> read_first_line(
      std::size_t max, std::chrono::steady_clock::duration budget,
      std::chrono::steady_clock::time_point& started);
  // Appends exactly `n` bytes to `out`, growing it only by what each read brings, or Malformed
  // at an early end of stream. Growth of its capacity beyond `charged` is added to
  // body_bytes_reserved() and to `charged`; the caller gives it back.
  std::expected<void, ReadError> append_exact(std::vector<std::uint8_t>& out, std::size_t n,
                                              const ReadLimits& limits,
                                              std::chrono::steady_clock::time_point started,
                                              std::size_t& body_so_far, std::size_t& charged);
  std::chrono::steady_clock::time_point now() const;
  bool buffered() const { return pos_ < filled_; }

 private:
  std::expected<bool, ReadError> fill();

  Reader& inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
  // A line that spans reads from the connection is put together here.
  std::string line_;
  Clock clock_;
};

// One request; nothing when the peer closed before sending a byte.
std::expected<std::optional<HttpRequest>, ReadError> read_request(HttpReader& reader,
                                                                  const ReadLimits& limits = {});

// The two halves of read_request, for a caller that answers before the body is read
// (`Expect: 100-continue`). A declared length over the limit fails in the head.
std::expected<std::optional<std::pair<HttpRequest, BodyFraming>>, ReadError> read_head(
    HttpReader& reader, const ReadLimits& limits = {});
std::expected<void, ReadError> read_body(HttpReader& reader, HttpRequest& req,
                                         const BodyFraming& framing, const ReadLimits& limits = {});

// Reads a body of declared length and drops it, holding one read's worth at a time, so a
// request refused on its head can leave its connection usable. A chunked body is not skipped.
std::expected<void, ReadError> discard_body(HttpReader& reader, const BodyFraming& framing,
                                            const ReadLimits& limits = {});

// Bytes of body buffers held by requests whose body is still being read, over the process.
std::uint64_t body_bytes_reserved();

// "HTTP/1.1 100 Continue" and its empty line.
IoResult<void> write_continue(Writer& w);

std::string_view reason_phrase(std::uint16_t status);

IoResult<void> write_text(Writer& w, bool keep_alive, std::uint16_t status, std::string_view body);
// `extra_headers`: whole header lines, each ending in CRLF, written after the fixed ones.
IoResult<void> write_json_body(Writer& w, bool keep_alive, std::uint16_t status,
                               std::string_view body, std::string_view extra_headers = {});
// The same for a body of `size` bytes that `next` gives in pieces: each call replaces its
// argument by the next piece and returns false once none is left.
IoResult<void> write_json_pieces(Writer& w, bool keep_alive, std::uint16_t status,
                                 std::uint64_t size, const std::function<bool(std::string&)>& next,
                                 std::string_view extra_headers = {});
IoResult<void> write_response(Writer& w, bool keep_alive, std::uint16_t status,
                              const base::json::Value& value,
                              std::string_view extra_headers = {});
// Always "Connection: close": for requests that could not be read.
IoResult<void> write_response(Writer& w, std::uint16_t status, const base::json::Value& value);
IoResult<void> write_ui_file(Writer& w, bool keep_alive, std::uint16_t status,
                             std::string_view content_type, std::string_view body);

// Standard alphabet; trailing '=' ignored; any other stray byte is a failure.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// {"error": text}
base::json::Value error_body(std::string_view text);

}  // namespace kvoril_server::rest
