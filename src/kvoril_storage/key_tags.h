#pragma once
// The values one key byte takes over every key an engine may hold: a superset, never cleared
// (deletes, purges and compactions leave their bits), so a reader can skip looking for keys
// whose byte at that offset was never written. The offset is the second byte: in a row key the
// tag of the first key element, right after the key's opening tag.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace kvoril_storage::engine {

class KeyTagSummary {
 public:
  using ByteView = std::span<const std::uint8_t>;
  static constexpr std::size_t kOffset = 1;
  using Bits = std::array<std::uint64_t, 4>;

  KeyTagSummary() = default;
  KeyTagSummary(const KeyTagSummary&) = delete;
  KeyTagSummary& operator=(const KeyTagSummary&) = delete;

  // Before the key is readable anywhere. Keys too short to have the byte cannot fall in a range
  // that asks for it, so they set nothing.
  void note_key(ByteView key) {
    if (key.size() > kOffset) set(key[kOffset]);
  }
  // Every byte a key from `first` through `last` (in key order) can have at the offset.
  void note_range(ByteView first, ByteView last) {
    if (first.empty() || last.empty() || first[0] != last[0]) return note_everything();
    // Both keys open with the same byte, so every key between does too and sorts by its
    // second byte next; a one-byte `first` is below every two-byte key with that opening.
    if (last.size() <= kOffset) return;  // only the one-byte key itself lies between
    const unsigned lo = first.size() > kOffset ? first[kOffset] : 0;
    for (unsigned b = lo; b <= last[kOffset]; ++b) set(static_cast<std::uint8_t>(b));
  }
  // For a table whose keys cannot be read: any byte.
  void note_everything() {
    for (auto& w : words_) w.store(~std::uint64_t{0}, std::memory_order_relaxed);
  }

  Bits bits() const {
    Bits out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = words_[i].load(std::memory_order_relaxed);
    return out;
  }
  // Every byte another summary holds.
  void note_bits(const Bits& bits) {
    for (std::size_t i = 0; i < bits.size(); ++i) {
      words_[i].fetch_or(bits[i], std::memory_order_relaxed);
    }
  }
  static bool has(const Bits& bits, std::uint8_t b) { return (bits[b >> 6] >> (b & 63)) & 1; }

 private:
  void set(std::uint8_t b) {
    std::atomic<std::uint64_t>& w = words_[b >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (b & 63);
    // Nearly every write finds its bit set already: a plain load keeps the line shared.
    if ((w.load(std::memory_order_relaxed) & bit) == 0) w.fetch_or(bit, std::memory_order_relaxed);
  }

  std::array<std::atomic<std::uint64_t>, 4> words_{};
};

}  // namespace kvoril_storage::engine
