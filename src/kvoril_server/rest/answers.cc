#include "kvoril_server/rest/answers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kvoril_server::rest {
namespace {

namespace msg = kvoril_proto::message;
using base::json::Value;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string json_string(std::string_view s) { return base::json::to_string_compact(Value(s)); }

}  // namespace

std::pair<std::uint16_t, Value> response_to_json(const Response& response) {
  Value body = Value::object();
  std::uint16_t status = 200;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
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
  buf_ += "{\"columns\":";
  nlohmann::json names = nlohmann::json::array();
  for (const auto& c : columns) names.push_back(c);
  buf_ += names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  buf_ += ",\"rows\":[";
}

IoResult<void> ChunkedBody::row(const Row& row) {
  if (!first_row_) buf_ += ',';
  first_row_ = false;
  nlohmann::json values = nlohmann::json::array();
  for (const auto& v : row) values.push_back(v.to_json());
  buf_ += values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (buf_.size() >= kChunkThreshold) return flush_chunk();
  return {};
}

IoResult<void> ChunkedBody::flush_chunk() {
  if (buf_.empty()) return {};
  std::string frame = fmt::format("{:x}\r\n", buf_.size());
  if (auto r = kvoril_proto::frame::write_all(w_, bytes(frame)); !r) return r;
  if (auto r = kvoril_proto::frame::write_all(w_, bytes(buf_)); !r) return r;
  if (auto r = kvoril_proto::frame::write_all(w_, bytes("\r\n")); !r) return r;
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
  head += extra_headers;
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: ";
  head += keep_alive ? "keep-alive" : "close";
  head += "\r\n\r\n";
  if (auto r = kvoril_proto::frame::write_all(w, bytes(head)); !r) return r;
  if (auto r = kvoril_proto::frame::write_all(w, bytes(body)); !r) return r;
  return w.flush();
}
}  // namespace kvoril_server::rest
