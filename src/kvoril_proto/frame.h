#pragma once
// Length-prefixed frames of the binary client protocol and the internode protocol.
//
//   u32 payload length N, big-endian | N payload bytes
//
// No magic, version or checksum at this level; the first payload byte is the message tag. N is at
// most kMaxFrameLen (64 MiB) in both directions. The frame length is the only big-endian integer
// of the client protocol.
//
// Readers take their limit as an argument and grow their buffer only with the bytes that actually
// arrive, so a header announcing 64 MiB followed by silence costs no memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kvoril_proto::frame {

inline constexpr std::size_t kMaxFrameLen = 64u << 20;  // 67,108,864 bytes
inline constexpr std::size_t kHeaderLen = 4;
// What a connection reads before its login has succeeded.
inline constexpr std::size_t kLoginFrameLimit = 64u << 10;
// Payloads up to this size are copied behind their header and handed over in one write.
inline constexpr std::size_t kSmallFrameLen = 8192;

inline constexpr const char* kFrameTooLarge = "frame too large";

struct IoError {
  enum class Kind {
    UnexpectedEof,
    InvalidData,
    InvalidInput,
    WriteZero,
    Interrupted,
    PermissionDenied,
    ConnectionRefused,
    AddrNotAvailable,
    Other
  };
  Kind kind = Kind::Other;
  std::string message;

  static IoError unexpected_eof() { return {Kind::UnexpectedEof, "unexpected end of stream"}; }
  static IoError invalid_data(std::string m) { return {Kind::InvalidData, std::move(m)}; }
  static IoError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  const std::string& to_string() const { return message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

// A source of bytes: a socket, a TLS stream, a buffered reader. read_some returns how many bytes
// it placed at the front of `out` (0 only at the end of the stream); an Interrupted error is
// retried by the callers here.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
};

// A sink of bytes. write_some returns how many leading bytes it accepted; 0 is a peer that no
// longer takes data.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult<std::size_t> write_some(std::span<const std::uint8_t> data) = 0;
  virtual IoResult<void> flush() = 0;
};

// Reads exactly out.size() bytes; an end of stream first is UnexpectedEof.
IoResult<void> read_exact(Reader& reader, std::span<std::uint8_t> out);
// Writes every byte; a write that accepts nothing fails with WriteZero and `zero_write_text`.
IoResult<void> write_all(Writer& writer, std::span<const std::uint8_t> data,
                         const char* zero_write_text = "failed to write whole buffer");

// One frame's payload. Announced lengths above `limit` (or above kMaxFrameLen) fail with
// "frame too large" (InvalidData) after the header and before any payload byte is read.
IoResult<std::vector<std::uint8_t>> read_frame(Reader& reader, std::size_t limit = kMaxFrameLen);
// The same into a buffer the caller keeps from frame to frame; on success it holds exactly the
// payload. Its allocation is reused once it has grown to the largest frame seen.
IoResult<void> read_frame_into(Reader& reader, std::vector<std::uint8_t>& buffer,
                               std::size_t limit = kMaxFrameLen);

// Writes header and payload, then flushes. Over-long payloads fail with "frame too large"
// (InvalidInput) before anything is written, so the stream stays usable.
IoResult<void> write_frame(Writer& writer, std::span<const std::uint8_t> payload);

// In-place frames: begin_frame leaves the buffer holding the 4-byte length placeholder, encoders
// append the payload, finish_frame fills in the length and writes the buffer in one go.
void begin_frame(std::vector<std::uint8_t>& buffer);
IoResult<void> finish_frame(Writer& writer, std::vector<std::uint8_t>& buffer);
// finish_frame without the flush, for a writer that gathers the frames of one answer and sends
// them together when the answer is complete.
IoResult<void> put_frame(Writer& writer, std::vector<std::uint8_t>& buffer);

}  // namespace kvoril_proto::frame
