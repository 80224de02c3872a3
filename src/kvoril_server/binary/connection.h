#pragma once
// One accepted connection of the binary client protocol, from the first byte to the close: the
// transport (plain or TLS), the login, then requests answered strictly one at a time.
//
// Session state (user, database, consistency, transaction, prepared statements) belongs to the
// connection's thread. The handshake timeout covers the TLS detection, the TLS handshake and the
// whole login; a logged-in session has no read timeout.

#include <cstdint>
#include <optional>
#include <string>

#include "kvoril_net/stream.h"
#include "kvoril_server/binary/host.h"
#include "kvoril_server/binary/tls_setting.h"

namespace kvoril_server::binary {

inline constexpr std::size_t kConnReadBuffer = 8192;
inline constexpr std::size_t kMaxPrepared = 256;
// A streamed chunk is sent once its frame holds more than this many bytes.
inline constexpr std::size_t kChunkBytes = 262143;
// Plain INSERT batches run as multi-row statements of this many tuples.
inline constexpr std::size_t kSpliceTuples = 500;
// An ExecuteBatch decodes this many rows of its frame at a time.
inline constexpr std::size_t kBatchChunkRows = kSpliceTuples;

inline constexpr const char* kTooManyPrepared =
    "too many prepared statements (max 256); close some first";
inline constexpr const char* kNotPreparable = "statement kind cannot be prepared";
inline constexpr const char* kResultTooLarge =
    "result set exceeds the 64 MiB response frame limit; use a streaming query or add LIMIT";

inline constexpr const char* kStreamKeyset = "kvoril_query_stream_total{path=\"keyset\"}";
inline constexpr const char* kStreamBuffered = "kvoril_query_stream_total{path=\"buffered\"}";
inline constexpr const char* kSplicedRows = "kvoril_batch_spliced_rows_total";

struct PreparedStmt {
  kvoril_sql::ast::Statement statement;
  std::string sql;
};

// Returns once the connection is closed; every failure is handled inside. `slot`, when given, is
// told when the login succeeds.
void handle_connection(kvoril_net::Socket socket, Host& host,
                       const std::optional<tls::ServerTls>& setting,
                       std::uint64_t handshake_timeout_secs,
                       admission::ConnectionSlots::Slot* slot = nullptr);

// The request loop of a logged-in session over `conn`; returns when the peer goes away.
void serve_session(kvoril_net::Conn& conn, Host& host, std::string user);

}  // namespace kvoril_server::binary
