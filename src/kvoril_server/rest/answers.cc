/*
 * Turns statement results into HTTP answers. Single outcomes become a status and a JSON object,
 * while row sets are written as JSON text straight into a buffer that leaves in HTTP chunks. For a
 * row set the calls must run write_head, begin, row for each row, then finish or fail, since each
 * appends the text that continues the last. Write errors travel back through IoResult and end the
 * answer where it stands. The 401 answer is separate and carries a Content-Length instead of
 * chunks.
 */
#include "kvoril_server/rest/answers.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace kvoril_server::rest {
namespace {

namespace msg = kvoril_proto::message;
using base::json::Value;

// Only a view: the characters behind it must stay alive until the write returns.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string json_string(std::string_view s) { return base::json::to_string_compact(Value(s)); }

void append_dump(std::string& out, const nlohmann::json& j) {
  // Indent -1 gives compact output, and the replace handler swaps invalid UTF-8 for U+FFFD where
  // the default handler would throw in the middle of an answer.
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A string of printable ASCII other than the quote and the backslash is its own JSON text
// between quotes; any other goes through the JSON writer, which escapes and repairs it.
void append_json_string(std::string& out, std::string_view s) {
  for (char c : s) {
    // Bytes from 0x80 up fail this test on either kind of char: they are negative where char is
    // signed and above 0x7E where it is not. So non-ASCII text always takes the JSON writer.
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      append_dump(out, nlohmann::json(s));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void append_int(std::string& out, std::int64_t n) {
  // The longest int64 is 20 characters with its sign, so to_chars can't run out of room and ec
  // needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// The same text as dumping the value's JSON form: the kinds most answers hold are written
// directly, the others (floats, decimals, containers) through the JSON writer.
void append_json_value(std::string& out, const kvoril_types::value::Value& v) {
  using kvoril_types::value::ValueType;
  switch (v.type()) {
    case ValueType::Null:
      out += "null";
      return;
    case ValueType::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case ValueType::Int:
      append_int(out, v.as_int());
      return;
    case ValueType::Timestamp:
      append_int(out, v.as_timestamp());
      return;
    case ValueType::String:
      append_json_string(out, v.as_string());
      return;
    default:
      append_dump(out, v.to_json());
  }
}

}  // namespace

std::pair<std::uint16_t, Value> response_to_json(const Response& response) {
  Value body = Value::object();
  std::uint16_t status = 200;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // The chain is resolved at compile time for each alternative of the variant, so a new
        // alternative without its own branch lands in the final else and answers 500.
        if constexpr (std::is_same_v<T, msg::Mutation>) {
          body.add_member("affected", Value(r.affected));
        } else if constexpr (std::is_same_v<T, msg::Ddl>) {
          body.add_member("ok", Value(true));
        } else if constexpr (std::is_same_v<T, msg::Prepared>) {
          body.add_member("params", Value(r.params));
          body.add_member("prepared", Value(r.id));
        } else if constexpr (std::is_same_v<T, msg::Error>) {
          status = 400;
          body.add_member("error", Value(r.message));
        } else {
          // Row sets take the chunked writer; a row frame here is a routing fault.
          status = 500;
          body.add_member("error", Value("streamed response on REST path"));
        }
      },
      response.body);
  return {status, std::move(body)};
}

IoResult<void> ChunkedBody::write_head(bool keep_alive) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: ";
  head += keep_alive ? "keep-alive" : "close";
  head += "\r\n\r\n";
  return kvoril_proto::frame::write_all(w_, bytes(head));
}

void ChunkedBody::begin(const std::vector<std::string>& columns) {
  buf_ += "{\"columns\":[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) buf_ += ',';
    append_json_string(buf_, columns[i]);
  }
  buf_ += "],\"rows\":[";
}

IoResult<void> ChunkedBody::row(const Row& row) {
  // The comma goes before a row, not after it, so the last row needs no special handling when
  // finish closes the array.
  if (!first_row_) buf_ += ',';
  first_row_ = false;
  buf_ += '[';
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i != 0) buf_ += ',';
    append_json_value(buf_, row[i]);
  }
  buf_ += ']';
  // The size is tested after the whole row is in, so a chunk can exceed the threshold by up to one
  // row and a row is never split by this check.
  if (buf_.size() >= kChunkThreshold) return flush_chunk();
  return {};
}

IoResult<void> ChunkedBody::flush_chunk() {
  // A chunk of size zero marks the end of a chunked body, so an empty buffer must not be sent.
  if (buf_.empty()) return {};
  char frame[24];
  auto [end, ec] = std::to_chars(frame, frame + sizeof frame - 2, buf_.size(), 16);
  *end++ = '\r';
  *end++ = '\n';
  if (auto r = kvoril_proto::frame::write_all(w_, bytes({frame, static_cast<std::size_t>(end - frame)}));
      !r)
    return r;
  if (auto r = kvoril_proto::frame::write_all(w_, bytes(buf_)); !r) return r;
  if (auto r = kvoril_proto::frame::write_all(w_, bytes("\r\n")); !r) return r;
  // Counts body bytes without chunk framing, and only after all three writes succeed; after a
  // failure the buffer and the count stay as they were.
  sent_ += buf_.size();
  buf_.clear();
  return {};
}

IoResult<void> ChunkedBody::finish() {
  buf_ += "]}";
  if (auto r = flush_chunk(); !r) return r;
  if (auto r = kvoril_proto::frame::write_all(w_, bytes("0\r\n\r\n")); !r) return r;
  return w_.flush();
}

IoResult<void> ChunkedBody::fail(std::string_view message) {
  buf_ += "],\"error\":";
  buf_ += json_string(message);
  buf_ += '}';
  if (auto r = flush_chunk(); !r) return r;
  return w_.flush();
}

IoResult<std::uint64_t> write_rows_chunked(Writer& w, bool keep_alive,
                                           const std::vector<std::string>& columns,
                                           const std::vector<Row>& rows) {
  ChunkedBody body(w);
  if (auto r = body.write_head(keep_alive); !r) return std::unexpected(r.error());
  body.begin(columns);
  // The 200 head is already out by now, so a failure here can't change the status. It returns
  // without the end chunk, which leaves the body visibly incomplete to the client.
  for (const auto& row : rows)
    if (auto r = body.row(row); !r) return std::unexpected(r.error());
  if (auto r = body.finish(); !r) return std::unexpected(r.error());
  return body.sent();
}

}  // namespace kvoril_server::rest

namespace kvoril_server::rest {
IoResult<void> write_unauthorized(Writer& w, bool keep_alive, bool gssapi_enabled,
                                  std::string_view extra_headers) {
  std::string_view body = kUnauthorizedBody;
  std::string head = "HTTP/1.1 401 Unauthorized\r\n";
  if (gssapi_enabled) head += "WWW-Authenticate: Negotiate\r\n";
  head += "WWW-Authenticate: Basic realm=\"kvoril\"\r\nContent-Type: application/json\r\n";
  // Spliced in as it stands, so a non-empty value has to end each of its header lines with CR LF.
  head += extra_headers;
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: ";
  head += keep_alive ? "keep-alive" : "close";
  head += "\r\n\r\n";
  if (auto r = kvoril_proto::frame::write_all(w, bytes(head)); !r) return r;
  if (auto r = kvoril_proto::frame::write_all(w, bytes(body)); !r) return r;
  return w.flush();
}
}  // namespace kvoril_server::rest
