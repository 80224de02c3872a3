#pragma once
// SQL answers over HTTP: ordinary outcomes as one JSON object, row sets as a chunked stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kvoril_proto/message.h"
#include "kvoril_server/rest/http.h"

namespace kvoril_server::rest {

using kvoril_proto::message::Response;
using kvoril_proto::message::Row;

inline constexpr std::size_t kChunkThreshold = 65536;

std::pair<std::uint16_t, base::json::Value> response_to_json(const Response& response);

// The body of a chunked answer: bytes collect in one buffer and leave as a chunk whenever it
// reaches 64 KiB, so a large row set is never held whole.
class ChunkedBody {
 public:
  // No room is reserved ahead: most answers are a few bytes, and a large one grows to the
  // threshold once, keeping its buffer from chunk to chunk.
  explicit ChunkedBody(Writer& w) : w_(w) {}
  // The head of a streamed answer; `keep_alive` false says Connection: close.
  IoResult<void> write_head(bool keep_alive);
  void append(std::string_view s) { buf_ += s; }
  // {"columns":[...],"rows":[
  void begin(const std::vector<std::string>& columns);
  // Appends one row (a comma before all but the first) and flushes at the threshold.
  IoResult<void> row(const Row& row);
  // Sends what is buffered as one chunk (nothing for an empty buffer).
  IoResult<void> flush_chunk();
  // ]} as the last data chunk, then the end chunk.
  IoResult<void> finish();
  // ],"error":message} as the last chunk, without an end chunk: the client sees the document
  // end in an error and the connection then closes.
  IoResult<void> fail(std::string_view message);
  std::uint64_t sent() const { return sent_; }

 private:
  Writer& w_;
  std::string buf_;
  bool first_row_ = true;
  std::uint64_t sent_ = 0;
};

// The whole row set as a chunked answer; returns the body bytes sent.
IoResult<std::uint64_t> write_rows_chunked(Writer& w, bool keep_alive,
                                           const std::vector<std::string>& columns,
                                           const std::vector<Row>& rows);

}  // namespace kvoril_server::rest

namespace kvoril_server::rest {
inline constexpr const char* kUnauthorizedBody = "{\"error\":\"authentication required\"}";
// 401 with the Basic challenge, Negotiate listed first when GSSAPI is enabled.
// `extra_headers` as for write_response.
IoResult<void> write_unauthorized(Writer& w, bool keep_alive, bool gssapi_enabled,
                                  std::string_view extra_headers = {});
}  // namespace kvoril_server::rest
