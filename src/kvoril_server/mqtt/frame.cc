#include "kvoril_server/mqtt/frame.h"

#include <algorithm>

namespace kvoril_server::mqtt::frame {

FrameError FrameError::of_io(io::IoError e) {
  using K = io::IoError::Kind;
  switch (e.kind) {
    case K::UnexpectedEof:
    case K::ConnectionReset:
    case K::ConnectionAborted:
    case K::BrokenPipe:
      return {Kind::Closed, 0, {}};
    case K::TimedOut:
      return {Kind::TimedOut, 0, {}};
    default:
      return {Kind::Io, 0, std::move(e)};
  }
}

std::string FrameError::to_string() const {
  switch (kind) {
    case Kind::Closed:
      return "connection closed";
    case Kind::TimedOut:
      return "read timed out";
    case Kind::TooLarge:
      return "packet too large: " + std::to_string(remaining_length);
    case Kind::BadLength:
      return "bad remaining length";
    case Kind::Io:
      return error.to_string();
  }
  return {};
}

FrameReader::FrameReader(io::ReadHalf half, std::vector<std::uint8_t> ahead)
    : buf_(std::move(ahead)), half_(std::move(half)) {
  end_ = buf_.size();
  if (buf_.size() < kInitialBuffer) buf_.resize(kInitialBuffer);
}

std::expected<void, FrameError> FrameReader::ensure(std::size_t count) {
  while (end_ - start_ < count) {
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
        end_ -= start_;
        start_ = 0;
      } else {
        buf_.resize(buf_.size() * 2);
      }
    }
    if (deadline_) {
      auto left = *deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        return std::unexpected(FrameError{FrameError::Kind::TimedOut, 0, {}});
      }
      (void)half_.set_read_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                   std::chrono::milliseconds(1));
    }
    const std::size_t room = buf_.size() - end_;
    auto n = half_.read(std::span(buf_).subspan(end_));
    if (!n) return std::unexpected(FrameError::of_io(std::move(n).error()));
    if (*n == 0) return std::unexpected(FrameError{FrameError::Kind::Closed, 0, {}});
    end_ += *n;
    // A read that filled the buffer is a stream of packets: larger reads take fewer calls.
    if (*n == room && buf_.size() < kStreamBuffer) buf_.resize(buf_.size() * 2);
  }
  return {};
}

std::expected<RawPacket, FrameError> FrameReader::read_packet(std::uint32_t max_remaining) {
  if (auto ok = ensure(2); !ok) return std::unexpected(ok.error());
  std::uint8_t header = buf_[start_];
  std::uint32_t remaining = 0;
  std::size_t len_bytes = 0;
  while (true) {
    if (len_bytes == 4) return std::unexpected(FrameError{FrameError::Kind::BadLength, 0, {}});
    if (auto ok = ensure(2 + len_bytes); !ok) return std::unexpected(ok.error());
    std::uint8_t b = buf_[start_ + 1 + len_bytes];
    remaining |= std::uint32_t{b & 0x7Fu} << (7 * len_bytes);
    ++len_bytes;
    if ((b & 0x80) == 0) break;
  }
  if (remaining > max_remaining) {
    return std::unexpected(FrameError{FrameError::Kind::TooLarge, remaining, {}});
  }
  std::size_t header_len = 1 + len_bytes;
  if (auto ok = ensure(header_len + remaining); !ok) return std::unexpected(ok.error());
  auto body = kvoril_mqtt::codec::body_of(std::span(buf_).subspan(start_ + header_len, remaining));
  start_ += header_len + remaining;
  if (start_ == end_) {
    start_ = end_ = 0;
    if (buf_.size() > kKeptBuffer) {
      buf_.resize(kInitialBuffer);
      buf_.shrink_to_fit();
    }
  }
  return RawPacket{header, std::move(body)};
}

}  // namespace kvoril_server::mqtt::frame
