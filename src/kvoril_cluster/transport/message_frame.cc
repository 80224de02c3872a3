#include "kvoril_cluster/transport/message_frame.h"

#include <string>

#include "kvoril_proto/frame.h"
#include "kvoril_storage/compress.h"

namespace kvoril_cluster::transport {
namespace {

namespace frame = kvoril_proto::frame;
namespace compress = kvoril_storage::compress;

constexpr std::size_t kPrefix = frame::kHeaderLen + 1;  // length and codec byte

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Sends the send buffer, which holds the prefix placeholder and then the encoded message.
IoResult<void> send_buffered(Conn& conn) {
  auto& buf = conn.send_buf();
  const std::size_t raw = buf.size() - kPrefix;
  std::uint8_t codec = kCodecRaw;
  if (raw >= kCompressFrom) {
    auto packed = compress::compress(compress::kCodecLz4, std::span(buf).subspan(kPrefix));
    if (packed.size() + kMinSaving < raw) {
      buf.resize(kPrefix);
      put_u32_le(buf, static_cast<std::uint32_t>(raw));
      buf.insert(buf.end(), packed.begin(), packed.end());
      codec = kCodecLz4;
    }
  }
  const std::size_t len = buf.size() - frame::kHeaderLen;
  if (len > kMaxMessageFrame) return std::unexpected(IoError::invalid_input(frame::kFrameTooLarge));
  buf[0] = static_cast<std::uint8_t>(len >> 24);
  buf[1] = static_cast<std::uint8_t>(len >> 16);
  buf[2] = static_cast<std::uint8_t>(len >> 8);
  buf[3] = static_cast<std::uint8_t>(len);
  buf[4] = codec;
  if (auto r = frame::write_all(conn.io(), buf); !r) return r;
  return conn.io().flush();
}

template <class Message>
IoResult<void> write_message(Conn& conn, const Message& message,
                             const internode::ClockStamp* clock) {
  conn.send_buf().assign(kPrefix, 0);
  message.encode_into(conn.send_buf());
  if (clock != nullptr) internode::put_clock_trailer(conn.send_buf(), *clock);
  return send_buffered(conn);
}

void take_trailer(std::span<const std::uint8_t> message, std::size_t end,
                  std::optional<internode::ClockStamp>* clock) {
  if (clock == nullptr) return;
  *clock = end <= message.size() ? internode::read_clock_trailer(message.subspan(end))
                                 : std::nullopt;
}

IoError malformed(std::string_view detail) {
  return IoError::invalid_data(std::string(kMalformed) + std::string(detail));
}

}  // namespace

IoResult<void> write_message_frame(Conn& conn, const internode::Request& request,
                                   const internode::ClockStamp* clock) {
  return write_message(conn, request, clock);
}

IoResult<void> write_message_frame(Conn& conn, const internode::Response& response,
                                   const internode::ClockStamp* clock) {
  return write_message(conn, response, clock);
}

IoResult<void> write_encoded_frame(Conn& conn, std::span<const std::uint8_t> encoded) {
  conn.send_buf().assign(kPrefix, 0);
  conn.send_buf().insert(conn.send_buf().end(), encoded.begin(), encoded.end());
  return send_buffered(conn);
}

std::expected<std::span<const std::uint8_t>, std::string_view> unpack_message_frame(
    std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& scratch) {
  if (payload.empty()) return std::unexpected(std::string_view("empty frame"));
  const std::uint8_t codec = payload[0];
  if (codec == kCodecRaw) return payload.subspan(1);
  if (codec != kCodecLz4 && codec != kCodecBrotli) {
    return std::unexpected(std::string_view("unknown wire codec"));
  }
  if (payload.size() < 5) return std::unexpected(std::string_view("short compressed frame"));
  const std::uint32_t raw = std::uint32_t{payload[1]} | std::uint32_t{payload[2]} << 8 |
                            std::uint32_t{payload[3]} << 16 | std::uint32_t{payload[4]} << 24;
  // No message is larger than a frame: a bigger R is refused before anything is allocated.
  if (raw > kMaxMessageFrame) return std::unexpected(std::string_view("decompress"));
  auto out = compress::decompress(codec, payload.subspan(5), raw);
  if (!out || out->size() != raw) return std::unexpected(std::string_view("decompress"));
  scratch = std::move(*out);
  return std::span<const std::uint8_t>(scratch);
}

IoResult<internode::Response> conn_recv_response(Conn& conn,
                                                 std::optional<internode::ClockStamp>* clock) {
  if (auto r = frame::read_frame_into(conn.io(), conn.recv_buf()); !r) {
    return std::unexpected(r.error());
  }
  std::vector<std::uint8_t> scratch;
  auto message = unpack_message_frame(conn.recv_buf(), scratch);
  if (!message) return std::unexpected(malformed(message.error()));
  std::size_t end = 0;
  auto response = internode::Response::decode(*message, &end);
  if (!response) return std::unexpected(malformed(response.error().to_string()));
  take_trailer(*message, end, clock);
  return std::move(*response);
}

IoResult<std::expected<internode::Request, std::string>> conn_recv_request(
    Conn& conn, std::optional<internode::ClockStamp>* clock) {
  if (auto r = frame::read_frame_into(conn.io(), conn.recv_buf()); !r) {
    return std::unexpected(r.error());
  }
  std::vector<std::uint8_t> scratch;
  auto message = unpack_message_frame(conn.recv_buf(), scratch);
  using Decoded = std::expected<internode::Request, std::string>;
  if (!message) return Decoded(std::unexpect, message.error());
  std::size_t end = 0;
  auto request = internode::Request::decode(*message, &end);
  if (!request) return Decoded(std::unexpect, request.error().to_string());
  take_trailer(*message, end, clock);
  return Decoded(std::move(*request));
}

}  // namespace kvoril_cluster::transport
