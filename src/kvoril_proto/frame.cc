/*
 * Moves length-prefixed frames across a Reader or Writer. On the way in, read_header bounds the
 * announced length and read_payload then fills the buffer, both through read_exact. On the way
 * out, write_frame takes a finished payload, while begin_frame opens a buffer that the caller
 * extends and put_frame or finish_frame sends; both routes end in write_all. Nothing is remembered
 * between calls, so a read that fails midway leaves the stream inside a frame.
 */
#include "kvoril_proto/frame.h"

#include <algorithm>
#include <array>

namespace kvoril_proto::frame {
namespace {

// First growth step of a frame buffer; later steps double what has arrived.
constexpr std::size_t kGrowStep = 64u << 10;

// Most significant byte first: 8193 (0x2001) becomes 00 00 20 01. Callers compare the size with
// kMaxFrameLen beforehand, so narrowing it to 32 bits loses nothing.
std::array<std::uint8_t, kHeaderLen> encode_header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

IoResult<std::size_t> read_header(Reader& reader, std::size_t limit) {
  std::array<std::uint8_t, kHeaderLen> header{};
  if (auto r = read_exact(reader, header); !r) return std::unexpected(r.error());
  // Each byte is widened before its shift; a bare uint8_t would be promoted to int, where a first
  // byte of 0x80 or more shifted by 24 does not fit.
  std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                  (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (n > kMaxFrameLen || n > limit) return std::unexpected(IoError::invalid_data(kFrameTooLarge));
  return n;
}

// Fills buffer with n bytes, growing it only as far as the bytes already received justify.
IoResult<void> read_payload(Reader& reader, std::vector<std::uint8_t>& buffer, std::size_t n) {
  if (n <= buffer.capacity()) {
    // The memory is already held: one exact read.
    buffer.resize(n);
    if (auto r = read_exact(reader, buffer); !r) {
      buffer.clear();
      return r;
    }
    return {};
  }
  // Dropping the old contents first means a reallocation has no stale bytes to carry over.
  buffer.clear();
  std::size_t have = 0;
  while (have < n) {
    // 200,000 bytes arrive in steps of 65,536, 65,536 and 68,928; the last is cut to what remains.
    // The span below is rebuilt each round because resize may move the storage.
    std::size_t step = std::min(n - have, std::max(kGrowStep, have));
    buffer.resize(have + step);
    if (auto r = read_exact(reader, std::span(buffer).subspan(have, step)); !r) {
      buffer.clear();
      return std::unexpected(r.error());
    }
    have += step;
  }
  return {};
}

}  // namespace

IoResult<void> read_exact(Reader& reader, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto got = reader.read_some(out.subspan(done));
    if (!got) {
      if (got.error().kind == IoError::Kind::Interrupted) continue;
      return std::unexpected(got.error());
    }
    // The loop never asks for zero bytes, so a count of 0 can only mean the end of the stream.
    if (*got == 0) return std::unexpected(IoError::unexpected_eof());
    done += *got;
  }
  return {};
}

IoResult<void> write_all(Writer& writer, std::span<const std::uint8_t> data,
                         const char* zero_write_text) {
  while (!data.empty()) {
    auto wrote = writer.write_some(data);
    if (!wrote) {
      if (wrote.error().kind == IoError::Kind::Interrupted) continue;
      return std::unexpected(wrote.error());
    }
    if (*wrote == 0) return std::unexpected(IoError{IoError::Kind::WriteZero, zero_write_text});
    // The clamp keeps subspan within its precondition even if a writer reports more than it was
    // offered.
    data = data.subspan(std::min(*wrote, data.size()));
  }
  return {};
}

IoResult<std::vector<std::uint8_t>> read_frame(Reader& reader, std::size_t limit) {
  std::vector<std::uint8_t> payload;
  if (auto r = read_frame_into(reader, payload, limit); !r) return std::unexpected(r.error());
  return payload;
}

IoResult<void> read_frame_into(Reader& reader, std::vector<std::uint8_t>& buffer,
                               std::size_t limit) {
  auto n = read_header(reader, limit);
  if (!n) return std::unexpected(n.error());
  return read_payload(reader, buffer, *n);
}

IoResult<void> write_frame(Writer& writer, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFrameLen) {
    return std::unexpected(IoError::invalid_input(kFrameTooLarge));
  }
  auto header = encode_header(static_cast<std::uint32_t>(payload.size()));
  if (payload.size() <= kSmallFrameLen) {
    std::vector<std::uint8_t> whole;
    whole.reserve(kHeaderLen + payload.size());
    whole.insert(whole.end(), header.begin(), header.end());
    whole.insert(whole.end(), payload.begin(), payload.end());
    if (auto r = write_all(writer, whole); !r) return r;
  } else {
    // Large payloads are not copied: the header goes out from its own buffer.
    if (auto r = write_all(writer, header, "failed to write whole frame"); !r) return r;
    if (auto r = write_all(writer, payload, "failed to write whole frame"); !r) return r;
  }
  return writer.flush();
}

void begin_frame(std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  buffer.resize(kHeaderLen, 0);
}

IoResult<void> put_frame(Writer& writer, std::vector<std::uint8_t>& buffer) {
  // Wrap-around is deliberate: a buffer shorter than the placeholder yields a huge length.
  std::size_t n = buffer.size() - kHeaderLen;
  // This must precede the copy, which writes four bytes at the front: a 3-byte buffer wraps to the
  // largest size_t and is refused here.
  if (n > kMaxFrameLen) return std::unexpected(IoError::invalid_input(kFrameTooLarge));
  auto header = encode_header(static_cast<std::uint32_t>(n));
  std::copy(header.begin(), header.end(), buffer.begin());
  return write_all(writer, buffer);
}

IoResult<void> finish_frame(Writer& writer, std::vector<std::uint8_t>& buffer) {
  if (auto r = put_frame(writer, buffer); !r) return r;
  return writer.flush();
}

}  // namespace kvoril_proto::frame
