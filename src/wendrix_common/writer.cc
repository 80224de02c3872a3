/*
 * Implements the default write loops and the in-memory and buffering sinks. The default write_all
 * is built on write, so a sink that defines only write still gets retries and partial-write
 * handling. BufWriter gathers small writes and sends out its pending bytes before it passes
 * anything else to the inner writer, which keeps the output in call order.
 */
#include "wendrix_common/writer.h"

#include "base/copy.h"

namespace wendrix_common {

IoResult<std::size_t> Write::write_vectored(std::span<const Bytes> bufs) {
  for (Bytes b : bufs) {
    if (!b.empty()) return write(b);
  }
  return write(Bytes());
}

IoResult<void> Write::write_all(Bytes buf) {
  while (!buf.empty()) {
    auto n = write(buf);
    if (!n) {
      // buf has not advanced, so the same bytes are offered again.
      if (n.error().kind == IoErrorKind::kInterrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0)
      return std::unexpected(IoError(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    // The clamp keeps subspan in range even if a sink reports more than it was offered.
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  return {};
}

IoResult<void> Write::write_all_vectored(std::span<const Bytes> bufs) {
  for (Bytes b : bufs) {
    if (auto done = write_all(b); !done) return done;
  }
  return {};
}

IoResult<std::size_t> VecWriter::write(Bytes buf) {
  bytes_.insert(bytes_.end(), buf.begin(), buf.end());
  return buf.size();
}

IoResult<void> VecWriter::write_all(Bytes buf) {
  bytes_.insert(bytes_.end(), buf.begin(), buf.end());
  return {};
}

BufWriter::BufWriter(std::unique_ptr<TerminatingWrite> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity), buf_(capacity) {}

IoResult<void> BufWriter::flush_buf() {
  if (len_ == 0) return {};
  auto done = inner_->write_all(Bytes(buf_.data(), len_));
  if (!done) return done;
  // Reset only after success, so a failed write-out leaves the bytes pending.
  len_ = 0;
  return {};
}

IoResult<std::size_t> BufWriter::write(Bytes buf) {
  if (len_ + buf.size() > capacity_) {
    if (auto done = flush_buf(); !done) return std::unexpected(std::move(done.error()));
  }
  // With capacity 8 and 2 bytes pending, a 10-byte write empties the buffer and goes straight
  // through. Anything smaller than the capacity fits below, because the check above made room.
  if (buf.size() >= capacity_) return inner_->write(buf);
  base::copy_small(buf_.data() + len_, buf.data(), buf.size());
  len_ += buf.size();
  return buf.size();
}

IoResult<void> BufWriter::write_all(Bytes buf) {
  if (len_ + buf.size() > capacity_) {
    if (auto done = flush_buf(); !done) return done;
  }
  if (buf.size() >= capacity_) return inner_->write_all(buf);
  base::copy_small(buf_.data() + len_, buf.data(), buf.size());
  len_ += buf.size();
  return {};
}

IoResult<void> BufWriter::flush() {
  if (auto done = flush_buf(); !done) return done;
  return inner_->flush();
}

IoResult<std::unique_ptr<TerminatingWrite>> BufWriter::into_inner() && {
  if (auto done = flush_buf(); !done) return std::unexpected(std::move(done.error()));
  // inner_ is null after this, so the writer must not be used again.
  return std::move(inner_);
}

IoResult<void> BufWriter::terminate_ref(AntiCallToken token) {
  if (auto done = flush_buf(); !done) return done;
  if (auto done = inner_->flush(); !done) return done;
  return inner_->terminate_ref(token);
}

}  // namespace wendrix_common
