#pragma once
// Byte sinks: the Write interface, writers that must be finished explicitly (TerminatingWrite),
// a wrapper that counts what passes through it (CountingWriter) and the buffered writer that
// directories hand out for new files (BufWriter).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "wendrix_common/io_error.h"

namespace wendrix_common {

using Bytes = std::span<const std::uint8_t>;

class Write {
 public:
  virtual ~Write() = default;

  // Writes some prefix of buf and returns its length.
  virtual IoResult<std::size_t> write(Bytes buf) = 0;
  // Writes from the buffers in order; this default writes the first non-empty one only.
  virtual IoResult<std::size_t> write_vectored(std::span<const Bytes> bufs);
  virtual bool is_write_vectored() const { return false; }
  virtual IoResult<void> flush() = 0;
  // Writes all of buf, retrying interrupted and partial writes; a write of 0 bytes fails with
  // WriteZero.
  virtual IoResult<void> write_all(Bytes buf);
  virtual IoResult<void> write_all_vectored(std::span<const Bytes> bufs);
  IoResult<void> write_str(std::string_view text) {
    return write_all(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

// A sink over a growable byte vector; it never fails.
class VecWriter final : public Write {
 public:
  VecWriter() = default;
  explicit VecWriter(std::vector<std::uint8_t> initial) : bytes_(std::move(initial)) {}

  IoResult<std::size_t> write(Bytes buf) override;
  IoResult<void> write_all(Bytes buf) override;
  IoResult<void> flush() override { return {}; }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

class TerminatingWrite;
namespace detail {
struct TerminateAccess;
}

// Proof that terminate_ref is called from terminate: only terminate can make one.
class AntiCallToken {
 private:
  friend struct detail::TerminateAccess;
  AntiCallToken() = default;
};

// A sink whose bytes are complete (a footer appended, a file made durable) only once it has been
// terminated. Use terminate(); terminate_ref is the per-writer step it calls, and writers that
// wrap another terminating writer pass the token on to it.
class TerminatingWrite : public Write {
 public:
  virtual IoResult<void> terminate_ref(AntiCallToken token) = 0;
};

namespace detail {
struct TerminateAccess {
  static IoResult<void> terminate(TerminatingWrite& writer) {
    return writer.terminate_ref(AntiCallToken());
  }
};
}  // namespace detail

// Finishes and releases the writer, so it is terminated exactly once and cannot be written to
// afterwards.
inline IoResult<void> terminate(std::unique_ptr<TerminatingWrite> writer) {
  return detail::TerminateAccess::terminate(*writer);
}
template <std::derived_from<TerminatingWrite> W>
IoResult<void> terminate(W writer) {
  return detail::TerminateAccess::terminate(writer);
}

namespace detail {
template <class W>
auto& deref(W& w) {
  if constexpr (requires { *w; }) {
    return *w;
  } else {
    return w;
  }
}
template <class W>
using Pointee = std::remove_reference_t<decltype(deref(std::declval<W&>()))>;
}  // namespace detail

namespace detail {
template <class W, bool = std::derived_from<Pointee<W>, TerminatingWrite>>
class CountingBase : public Write {
 protected:
  explicit CountingBase(W inner) : inner_(std::move(inner)) {}
  W inner_;
};
template <class W>
class CountingBase<W, true> : public TerminatingWrite {
 public:
  IoResult<void> terminate_ref(AntiCallToken token) override {
    return deref(inner_).terminate_ref(token);
  }

 protected:
  explicit CountingBase(W inner) : inner_(std::move(inner)) {}
  W inner_;
};
}  // namespace detail

// Counts the bytes accepted through it; wraps a sink by value or through a unique_ptr. When the
// wrapped sink is a terminating writer, so is the counting writer.
template <class W>
class CountingWriter final : public detail::CountingBase<W> {
  using detail::CountingBase<W>::inner_;

 public:
  explicit CountingWriter(W inner) : detail::CountingBase<W>(std::move(inner)) {}

  IoResult<std::size_t> write(Bytes buf) override {
    auto n = detail::deref(inner_).write(buf);
    if (n) written_ += *n;
    return n;
  }
  IoResult<void> write_all(Bytes buf) override {
    auto done = detail::deref(inner_).write_all(buf);
    if (done) written_ += buf.size();
    return done;
  }
  IoResult<void> flush() override { return detail::deref(inner_).flush(); }

  std::uint64_t written_bytes() const { return written_; }
  W& inner() { return inner_; }
  W finish() && { return std::move(inner_); }

 private:
  std::uint64_t written_ = 0;
};

// Buffers writes in front of a terminating writer. Terminating it writes out the buffer, flushes
// the inner writer and terminates it, in that order, stopping at the first failure.
class BufWriter final : public TerminatingWrite {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit BufWriter(std::unique_ptr<TerminatingWrite> inner,
                     std::size_t capacity = kDefaultCapacity);

  IoResult<std::size_t> write(Bytes buf) override;
  IoResult<void> write_all(Bytes buf) override;
  IoResult<void> flush() override;
  IoResult<void> terminate_ref(AntiCallToken token) override;

  std::size_t buffered() const { return len_; }
  // Writes out the buffer and hands back the inner writer, which is not flushed or terminated.
  IoResult<std::unique_ptr<TerminatingWrite>> into_inner() &&;

 private:
  IoResult<void> flush_buf();

  std::unique_ptr<TerminatingWrite> inner_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buf_;  // capacity_ bytes, of which the first len_ are pending
  std::size_t len_ = 0;
};

}  // namespace wendrix_common
