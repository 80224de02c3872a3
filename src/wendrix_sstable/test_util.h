/*
 * Runs keys through the real table writer and opens the resulting bytes as a dictionary, so a test
 * can read or alter the encoded form in between. The little-endian readers pick fields such as
 * those of the footer out of these bytes.
 */
#pragma once
// Helpers the table tests share: write a table into memory and open it again.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendrix_common/file_slice.h"
#include "wendrix_common/writer.h"
#include "wendrix_sstable/dictionary.h"
#include "wendrix_sstable/writer.h"

namespace wendrix_sstable::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class VW>
Bytes finish(Writer<VW>&& w) {
  auto out = std::move(w).finish();
  // A failed finish shows up as an empty byte list.
  if (!out) return {};
  // The cast is unchecked: the writer must have been built on a VecWriter.
  return std::move(static_cast<wendrix_common::VecWriter&>(**out)).take();
}

inline Bytes void_table(const std::vector<Bytes>& keys) {
  Writer<value::VoidValueWriter> w(std::make_unique<wendrix_common::VecWriter>());
  // Keys must come in strictly increasing order, since the writer stops the thread otherwise.
  for (const auto& k : keys) (void)w.insert(k, VoidValue{});
  return finish(std::move(w));
}

inline Bytes void_table(std::initializer_list<std::string_view> keys) {
  std::vector<Bytes> ks;
  for (auto k : keys) ks.push_back(bytes_of(k));
  return void_table(ks);
}

inline std::uint64_t le64_at(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  // Each byte is widened before the shift, which reaches 56 bits. The bytes 01 02 followed by
  // zeros give 0x0201.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}
inline std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

template <class S>
Dictionary<S> open_dict(Bytes bytes) {
  return Dictionary<S>::open(wendrix_common::FileSlice::from_vec(std::move(bytes))).value();
}

// n keys "k" + zero-padded number, long enough that the table has many blocks.
inline std::vector<Bytes> numbered_keys(std::size_t n, std::size_t width = 40) {
  std::vector<Bytes> keys;
  for (std::size_t i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    // Padding makes byte order equal number order; without it "k10" would sort before "k9". The
    // width must be at least the digit count of i, or the subtraction wraps. At width 40, 12
    // becomes 'k', 38 zeros and "12".
    k = "k" + std::string(width - k.size(), '0') + k;
    keys.push_back(bytes_of(k));
  }
  return keys;
}

}  // namespace wendrix_sstable::testing
