#pragma once
// The message frame of every internode request and response:
//
//   offset 0  u32 L, big-endian: the bytes that follow, codec byte included; L <= 0x4000000
//   offset 4  codec byte
//   offset 5  body, L - 1 bytes
//
//   codec 0   the encoded message itself
//   codec 1   u32 R little-endian, then one LZ4 block of the R-byte encoded message
//   codec 2   u32 R little-endian, then a Brotli stream of the R-byte encoded message
//
// Senders compress from 256 bytes on and keep the result only when it saves more than 5 bytes;
// they never produce codec 2, which receivers still read. R is refused above 0x4000000 before
// anything is allocated, and the decompressed message must be exactly R bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kvoril_cluster/internode/clock_trailer.h"
#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/transport/conn.h"

namespace kvoril_cluster::transport {

inline constexpr std::uint8_t kCodecRaw = 0;
inline constexpr std::uint8_t kCodecLz4 = 1;
inline constexpr std::uint8_t kCodecBrotli = 2;
inline constexpr std::size_t kMaxMessageFrame = 0x4000000;
inline constexpr std::size_t kCompressFrom = 256;
inline constexpr std::size_t kMinSaving = 5;  // compressed output is kept only if C + 5 < R
inline constexpr std::string_view kMalformed = "malformed internode message: ";

// Assembles the frame in the connection's send buffer and sends it in one write and one flush.
// A frame over the limit fails with "frame too large" (invalid input) and nothing is sent.
// With `clock`, the message carries it as its clock trailer.
IoResult<void> write_message_frame(Conn& conn, const internode::Request& request,
                                   const internode::ClockStamp* clock = nullptr);
IoResult<void> write_message_frame(Conn& conn, const internode::Response& response,
                                   const internode::ClockStamp* clock = nullptr);
// The same for a message that is already encoded.
IoResult<void> write_encoded_frame(Conn& conn, std::span<const std::uint8_t> encoded);

// The encoded message of one received payload, or the detail of what is wrong with it ("empty
// frame", "short compressed frame", "decompress", "unknown wire codec"). The result views either
// the payload or `scratch`, which holds a decompressed message.
std::expected<std::span<const std::uint8_t>, std::string_view> unpack_message_frame(
    std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& scratch);

// Reads one frame and decodes it as a response. A malformed frame or message is an invalid-data
// error "malformed internode message: <detail>"; read errors pass through unchanged.
// `clock`, when given, receives the message's clock trailer (none without one).
IoResult<internode::Response> conn_recv_response(
    Conn& conn, std::optional<internode::ClockStamp>* clock = nullptr);

// The serving side's read: the outer error is the read's (the connection is finished); the inner
// one is the detail of a malformed request, which the caller answers.
IoResult<std::expected<internode::Request, std::string>> conn_recv_request(
    Conn& conn, std::optional<internode::ClockStamp>* clock = nullptr);

}  // namespace kvoril_cluster::transport
