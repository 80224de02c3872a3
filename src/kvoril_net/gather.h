#pragma once
// A writer that gathers the pieces of an answer and hands them to the connection as one send.
//
// Bytes collect in one buffer of at most `limit` bytes. They go out when the caller flushes (the
// answer is complete) or when the buffer fills, so a small answer costs one send and a large
// streamed one a few sends of `limit` bytes. A write that finds the buffer empty and is itself at
// least `limit` bytes long goes straight through without a copy. The connection's own limits stay
// in force: a send blocks, times out and fails exactly as the inner writer's send does, and the
// failure is returned from the write or flush that made it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kvoril_proto/frame.h"

namespace kvoril_net {

inline constexpr std::size_t kGatherLimit = 64u << 10;

class GatherWriter : public kvoril_proto::frame::Writer {
 public:
  explicit GatherWriter(kvoril_proto::frame::Writer& inner, std::size_t limit = kGatherLimit)
      : inner_(inner), limit_(limit == 0 ? 1 : limit) {}
  GatherWriter(const GatherWriter&) = delete;
  GatherWriter& operator=(const GatherWriter&) = delete;

  kvoril_proto::frame::IoResult<std::size_t> write_some(
      std::span<const std::uint8_t> data) override;
  // Sends what is held, then flushes the inner writer.
  kvoril_proto::frame::IoResult<void> flush() override;

  // Bytes written but not yet handed to the inner writer, and the memory holding them.
  std::size_t held() const { return buf_.size(); }
  std::size_t held_capacity() const { return buf_.capacity(); }
  // Bytes handed to the inner writer so far.
  std::size_t sent() const { return sent_; }
  // Drops what is held, unsent: an answer abandoned before any of it left.
  void discard() { buf_.clear(); }

 private:
  kvoril_proto::frame::IoResult<void> drain();

  kvoril_proto::frame::Writer& inner_;
  std::size_t limit_;
  std::vector<std::uint8_t> buf_;
  std::size_t sent_ = 0;
};

}  // namespace kvoril_net
