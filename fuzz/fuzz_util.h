#pragma once
// What the harnesses share: invariants that abort (a fuzzer reports an abort as a crash, and the
// corpus replay fails on it), and a reader that takes typed pieces off the front of an input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvoril_fuzz {

[[noreturn]] inline void fail(const char* file, int line, std::string_view check,
                              std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant violated: %.*s\n%.*s\n", file, line,
               static_cast<int>(check.size()), check.data(), static_cast<int>(detail.size()),
               detail.data());
  std::fflush(stderr);
  std::abort();
}

// The detail is built only when the check fails.
#define FUZZ_CHECK(cond, detail)                                        \
  do {                                                                  \
    if (!(cond)) ::kvoril_fuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// Takes pieces off the front of the input; past the end every number reads as 0 and every byte
// run as empty, so any input is a valid script.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

  std::uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | std::uint32_t{u16()} << 16); }
  std::uint64_t u64() { return u32() | std::uint64_t{u32()} << 32; }

  // Up to n bytes.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, remaining());
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A run whose length is the next byte.
  std::vector<std::uint8_t> short_bytes() {
    auto s = bytes(u8());
    return {s.begin(), s.end()};
  }
  std::span<const std::uint8_t> rest() { return bytes(remaining()); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Run-length expansion, so that a small input can stand for a large file: up to `max_chunks`
// chunks of [n u8][n bytes][repeat u16], each appending the n bytes repeat + 1 times, up to
// `cap` bytes in all.
inline std::vector<std::uint8_t> expand_runs(Input& in, std::size_t cap,
                                             std::size_t max_chunks = SIZE_MAX) {
  std::vector<std::uint8_t> out;
  for (std::size_t chunk = 0; chunk < max_chunks && !in.empty() && out.size() < cap; ++chunk) {
    auto piece = in.bytes(in.u8());
    std::size_t repeat = std::size_t{in.u16()} + 1;
    if (piece.empty()) continue;
    for (std::size_t i = 0; i < repeat && out.size() < cap; ++i) {
      out.insert(out.end(), piece.begin(), piece.end());
    }
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kvoril_fuzz
