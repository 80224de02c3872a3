#pragma once
// Whole MQTT packets cut out of a connection's byte stream.
//
//   header byte | remaining length (variable integer, 1-4 bytes, 7 bits each, low group first)
//   | body of exactly the remaining length
//
// The remaining length is checked against the caller's maximum as soon as its bytes are in,
// before any body byte is read; the buffer grows only as bytes arrive, so a declared length that
// never comes costs nothing.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_mqtt/codec.h"
#include "kvoril_server/mqtt/io.h"

namespace kvoril_server::mqtt::frame {

inline constexpr std::size_t kInitialBuffer = 1024;
// A buffer grown past this for a large packet is given back once it has been read out.
inline constexpr std::size_t kKeptBuffer = 16384;
// What a buffer grows to, at most, while reads keep filling it.
inline constexpr std::size_t kStreamBuffer = 8192;

struct FrameError {
  enum class Kind : std::uint8_t { Closed, TimedOut, TooLarge, BadLength, Io };
  Kind kind = Kind::Closed;
  std::uint32_t remaining_length = 0;  // TooLarge
  io::IoError error;                   // Io

  static FrameError of_io(io::IoError e);
  std::string to_string() const;
};

// The largest remaining length of a packet of at most `max_packet` bytes in all: the header
// byte and the length field count too.
inline std::uint32_t max_remaining_length(std::uint64_t max_packet) {
  std::uint64_t best = 0;
  for (std::uint64_t width = 1, lo = 0, hi = 127; width <= 4;
       ++width, lo = hi + 1, hi = (hi << 7) | 127) {
    if (max_packet < 1 + width + lo) break;
    best = std::min(hi, max_packet - 1 - width);
  }
  return static_cast<std::uint32_t>(best);
}

struct RawPacket {
  std::uint8_t header = 0;
  kvoril_mqtt::codec::SharedBuffer body;
};

class FrameReader {
 public:
  // `ahead` holds bytes already read from the stream; the buffer starts at 8192 bytes or their
  // size.
  FrameReader(io::ReadHalf half, std::vector<std::uint8_t> ahead = {});

  std::expected<RawPacket, FrameError> read_packet(std::uint32_t max_remaining);
  io::ReadHalf& half() { return half_; }
  // Bytes of the stream read and not yet cut into a packet.
  bool has_buffered() const { return end_ > start_; }
  // While set, every read waits only for the time left until `at` and a read at or past it is
  // TimedOut, so a peer sending a byte now and then cannot stretch the wait; the read timeout is
  // the caller's to set again after clearing it.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> at) { deadline_ = at; }

 private:
  std::expected<void, FrameError> ensure(std::size_t count);

  std::vector<std::uint8_t> buf_;
  io::ReadHalf half_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace kvoril_server::mqtt::frame
