#pragma once
// Bit sets of document ids and ordinals.
//
// Stored form (little-endian; a footer follows it on disk and is stripped before opening):
//   offset 0  u32  max_value         values 0 .. max_value-1 can be members
//   offset 4  u64  word, ceil(max_value / 64) of them; value v is bit v%64 of word v/64
// The member count is not stored.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"
#include "wendrix_common/writer.h"

namespace wendrix_common {

// One 64-bit word as a set of the values 0..63; values passed in must be below 64.
class TinySet {
 public:
  constexpr TinySet() = default;
  constexpr explicit TinySet(std::uint64_t bits) : bits_(bits) {}
  static constexpr TinySet empty() { return TinySet(0); }
  static constexpr TinySet full() { return TinySet(~std::uint64_t{0}); }
  static constexpr TinySet singleton(std::uint32_t v) { return TinySet(std::uint64_t{1} << v); }
  // The first n values, n from 0 to 64.
  static constexpr TinySet range_lower(std::uint32_t n) {
    return TinySet(n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1);
  }

  constexpr std::uint64_t bits() const { return bits_; }
  constexpr bool is_empty() const { return bits_ == 0; }
  constexpr std::uint32_t len() const { return std::popcount(bits_); }
  constexpr bool contains(std::uint32_t v) const { return v < 64 && ((bits_ >> v) & 1); }
  // Both return whether the set changed.
  constexpr bool insert_mut(std::uint32_t v) {
    const std::uint64_t before = bits_;
    bits_ |= std::uint64_t{1} << v;
    return bits_ != before;
  }
  constexpr bool remove_mut(std::uint32_t v) {
    const std::uint64_t before = bits_;
    bits_ &= ~(std::uint64_t{1} << v);
    return bits_ != before;
  }
  constexpr TinySet intersect(TinySet other) const { return TinySet(bits_ & other.bits_); }
  // Removes and returns the lowest member.
  constexpr std::optional<std::uint32_t> pop_lowest() {
    if (bits_ == 0) return std::nullopt;
    const std::uint32_t lowest = std::countr_zero(bits_);
    bits_ &= bits_ - 1;
    return lowest;
  }

  std::string debug_string() const;  // "[0, 3, 63]"
  constexpr bool operator==(const TinySet&) const = default;

 private:
  std::uint64_t bits_ = 0;
};

class ReadOnlyBitSet;

// A set of the values 0 .. max_value-1 built in memory.
class BitSet {
 public:
  static BitSet with_max_value(std::uint32_t max_value);
  static BitSet with_max_value_and_full(std::uint32_t max_value);

  // v must lie below 64 times the number of words; values from max_value up to that capacity
  // are accepted but never reported by the stored form.
  void insert(std::uint32_t v);
  void remove(std::uint32_t v);
  bool contains(std::uint32_t v) const;

  std::uint64_t len() const { return len_; }
  std::uint32_t max_value() const { return max_value_; }
  std::size_t num_words() const { return words_.size(); }
  TinySet word(std::size_t i) const { return words_[i]; }

  // AND with the stored set over the words both have; the member count follows.
  void intersect_update(const ReadOnlyBitSet& other);
  IoResult<void> serialize(Write& w) const;
  std::string debug_string() const;  // "BitSet { len: 3, max_value: 100 }"

 private:
  BitSet(std::vector<TinySet> words, std::uint64_t len, std::uint32_t max_value)
      : words_(std::move(words)), len_(len), max_value_(max_value) {}
  void check_capacity(std::uint32_t v) const;

  std::vector<TinySet> words_;
  std::uint64_t len_;
  std::uint32_t max_value_;
};

// A bit set read in place from its stored form; the words stay in the (mapped) file buffer.
class ReadOnlyBitSet {
 public:
  class Iterator;

  // Fails on fewer than 4 bytes, on words that are not whole 8-byte words, and on fewer words
  // than max_value needs.
  static IoResult<ReadOnlyBitSet> open(OwnedBytes bytes);

  bool contains(std::uint32_t v) const;
  // The population count of all stored words.
  std::uint32_t len() const;
  std::uint32_t max_value() const { return max_value_; }
  std::size_t num_words() const { return words_.len() / 8; }
  std::uint64_t word(std::size_t i) const;
  // The words' bytes, for per-byte membership tests.
  const OwnedBytes& as_bytes() const { return words_; }

  Iterator iter() const;

 private:
  friend IoResult<ReadOnlyBitSet> intersect_bitsets(const ReadOnlyBitSet&, const ReadOnlyBitSet&);
  ReadOnlyBitSet(OwnedBytes words, std::uint32_t max_value)
      : words_(std::move(words)), max_value_(max_value) {}

  OwnedBytes words_;
  std::uint32_t max_value_;
};

// Members in ascending order, only those below max_value.
class ReadOnlyBitSet::Iterator {
 public:
  std::optional<std::uint32_t> next();
  // Passes over n members; the same as calling next() n times.
  void advance_by(std::uint64_t n);

 private:
  friend class ReadOnlyBitSet;
  explicit Iterator(ReadOnlyBitSet set);
  // Moves to the next word with members below max_value; false when none is left.
  bool load_next_word();

  ReadOnlyBitSet set_;
  std::size_t num_words_;  // the words that can hold values below max_value
  std::size_t next_word_ = 0;
  std::uint64_t current_base_ = 0;  // the value of bit 0 of current_
  TinySet current_;
};

// The word-by-word AND of two sets of the same max_value and byte length, in a new buffer.
IoResult<ReadOnlyBitSet> intersect_bitsets(const ReadOnlyBitSet& left, const ReadOnlyBitSet& right);

}  // namespace wendrix_common
