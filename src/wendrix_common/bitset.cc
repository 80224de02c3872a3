/*
 * Keeps sets of small integers as 64-bit words, both in a growable-by-bit memory form and as a
 * read-only view over stored bytes. BitSet changes its words and member count together, and
 * serialize writes max_value followed by the words, the layout that ReadOnlyBitSet::open checks
 * and then keeps as raw bytes. Reads of the stored form decode words on demand, and its iterator
 * masks the last word so that it yields no value from max_value upwards. Membership tests and
 * counts on the stored form use the raw bits without that mask.
 */
#include "wendrix_common/bitset.h"

#include <algorithm>

#include "base/thread.h"

namespace wendrix_common {
namespace {

// Rounds up: 64 gives 1 word, 65 gives 2 and 0 gives none. Widening before the addition keeps a
// max_value near the 32-bit limit from wrapping.
std::size_t words_for(std::uint32_t max_value) {
  return (static_cast<std::size_t>(max_value) + 63) / 64;
}

// Assembles the value byte by byte, so the result depends neither on the host's byte order nor on
// the alignment of p. Eight bytes must be readable at p.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::string TinySet::debug_string() const {
  std::string out = "[";
  TinySet rest = *this;
  bool is_first = true;
  // Pops from a copy, so the set itself stays as it was. The condition tests whether a value is
  // present, so member 0 does not end the loop.
  while (auto v = rest.pop_lowest()) {
    if (!is_first) out += ", ";
    is_first = false;
    out += std::to_string(*v);
  }
  return out + "]";
}

BitSet BitSet::with_max_value(std::uint32_t max_value) {
  return BitSet(std::vector<TinySet>(words_for(max_value)), 0, max_value);
}

BitSet BitSet::with_max_value_and_full(std::uint32_t max_value) {
  std::vector<TinySet> words(words_for(max_value), TinySet::full());
  // For max_value 100 the last word keeps its low 36 bits (100 % 64), so the bits set match the
  // len of 100. A multiple of 64 needs no trimming, and 0 also skips this line, where back() would
  // have no word to refer to.
  if (max_value % 64 != 0) words.back() = TinySet::range_lower(max_value % 64);
  return BitSet(std::move(words), max_value, max_value);
}

void BitSet::check_capacity(std::uint32_t v) const {
  // The limit is the word capacity and not max_value: with max_value 100 there are two words, so
  // 127 passes and 128 stops the thread. It must run before words_ is indexed.
  if (v / 64 >= words_.size()) {
    base::stop_thread("bit set value " + std::to_string(v) + " beyond its capacity of " +
                      std::to_string(words_.size() * 64));
  }
}

void BitSet::insert(std::uint32_t v) {
  check_capacity(v);
  // Only a bit that really changes moves len_, so inserting a member twice counts it once; remove
  // mirrors this for absent values.
  if (words_[v / 64].insert_mut(v % 64)) ++len_;
}

void BitSet::remove(std::uint32_t v) {
  check_capacity(v);
  if (words_[v / 64].remove_mut(v % 64)) --len_;
}

bool BitSet::contains(std::uint32_t v) const {
  // Unlike insert and remove, a value beyond the capacity is simply not a member here. The bound
  // is tested first because the index depends on it.
  return v / 64 < words_.size() && words_[v / 64].contains(v % 64);
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
  const std::size_t shared = std::min(words_.size(), other.num_words());
  for (std::size_t i = 0; i < shared; ++i) {
    const std::uint64_t before = words_[i].len();
    words_[i] = words_[i].intersect(TinySet(other.word(i)));
    // Intersecting can only clear bits, so the unsigned difference never wraps. Words past the
    // shared ones keep their members and their share of len_.
    len_ -= before - words_[i].len();
  }
}

IoResult<void> BitSet::serialize(Write& w) const {
  std::vector<std::uint8_t> out;
  out.reserve(4 + 8 * words_.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(max_value_ >> (8 * i)));
  for (TinySet word : words_) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(word.bits() >> (8 * i)));
  }
  // Header and words go out in a single write, whose result is the result of serialize.
  return w.write_all(out);
}

std::string BitSet::debug_string() const {
  return "BitSet { len: " + std::to_string(len_) + ", max_value: " + std::to_string(max_value_) +
         " }";
}

IoResult<ReadOnlyBitSet> ReadOnlyBitSet::open(OwnedBytes bytes) {
  if (bytes.len() < 4) {
    return std::unexpected(IoError::invalid_data(
        "stored bit set of " + std::to_string(bytes.len()) + " bytes lacks its 4-byte header"));
  }
  // Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more does not land
  // in the sign bit of an int.
  const std::uint32_t max_value =
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  auto split = bytes.split(4);
  if (!split) return std::unexpected(std::move(split.error()));
  OwnedBytes words = std::move(split->second);
  if (words.len() % 8 != 0) {
    return std::unexpected(IoError::invalid_data("stored bit set words of " +
                                                 std::to_string(words.len()) +
                                                 " bytes are not whole 8-byte words"));
  }
  // Surplus words are accepted and only a shortage fails, so num_words() may exceed what max_value
  // needs.
  if (words.len() / 8 < words_for(max_value)) {
    return std::unexpected(IoError::invalid_data(
        "stored bit set of max_value " + std::to_string(max_value) + " needs " +
        std::to_string(words_for(max_value)) + " words, found " + std::to_string(words.len() / 8)));
  }
  return ReadOnlyBitSet(std::move(words), max_value);
}

// No range check is made: i must be below num_words().
std::uint64_t ReadOnlyBitSet::word(std::size_t i) const { return load_le64(words_.data() + 8 * i); }

bool ReadOnlyBitSet::contains(std::uint32_t v) const {
  const std::size_t w = v / 64;
  return w < num_words() && ((word(w) >> (v % 64)) & 1);
}

// Counts bits at max_value and above too, so the result can be larger than the number of values
// the iterator yields.
std::uint32_t ReadOnlyBitSet::len() const {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < num_words(); ++i) count += std::popcount(word(i));
  return static_cast<std::uint32_t>(count);
}

ReadOnlyBitSet::Iterator ReadOnlyBitSet::iter() const { return Iterator(*this); }

// Surplus stored words are cut off here. The initializers read set_, which is declared before
// num_words_ and so already holds the moved set.
ReadOnlyBitSet::Iterator::Iterator(ReadOnlyBitSet set)
    : set_(std::move(set)), num_words_(std::min(set_.num_words(), words_for(set_.max_value()))) {}

bool ReadOnlyBitSet::Iterator::load_next_word() {
  while (next_word_ < num_words_) {
    current_base_ = 64 * static_cast<std::uint64_t>(next_word_);
    current_ = TinySet(set_.word(next_word_++));
    // Bits at max_value and above are not members.
    if (current_base_ + 64 > set_.max_value()) {
      // With max_value 70 the second word has base 64, so the mask keeps its low 6 bits, the
      // values 64 to 69. The subtraction cannot wrap, because a word within num_words_ starts
      // below max_value.
      current_ = current_.intersect(
          TinySet::range_lower(static_cast<std::uint32_t>(set_.max_value() - current_base_)));
    }
    if (!current_.is_empty()) return true;
  }
  // Leaving current_ empty makes later calls of next() report the end again.
  current_ = TinySet::empty();
  return false;
}

std::optional<std::uint32_t> ReadOnlyBitSet::Iterator::next() {
  while (current_.is_empty()) {
    if (!load_next_word()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(current_base_ + *current_.pop_lowest());
}

void ReadOnlyBitSet::Iterator::advance_by(std::uint64_t n) {
  while (n > 0) {
    while (current_.is_empty()) {
      if (!load_next_word()) return;
    }
    const std::uint32_t in_word = current_.len();
    // A word whose members are all skipped is dropped by its count alone, without popping them one
    // at a time.
    if (in_word <= n) {
      n -= in_word;
      current_ = TinySet::empty();
      continue;
    }
    // Here n is smaller than the members left in the word, so the word never runs empty in this
    // loop.
    for (; n > 0; --n) current_.pop_lowest();
  }
}

IoResult<ReadOnlyBitSet> intersect_bitsets(const ReadOnlyBitSet& left,
                                           const ReadOnlyBitSet& right) {
  if (left.max_value() != right.max_value()) {
    return std::unexpected(IoError::invalid_data("cannot intersect bit sets of max_value " +
                                                 std::to_string(left.max_value()) + " and " +
                                                 std::to_string(right.max_value())));
  }
  // Equal max_value does not imply equal length, since open admits surplus words. The loop below
  // indexes both buffers by the left length.
  if (left.as_bytes().len() != right.as_bytes().len()) {
    return std::unexpected(IoError::invalid_data(
        "cannot intersect bit sets of " + std::to_string(left.as_bytes().len()) + " and " +
        std::to_string(right.as_bytes().len()) + " bytes"));
  }
  std::vector<std::uint8_t> words(left.as_bytes().len());
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = left.as_bytes()[i] & right.as_bytes()[i];
  return ReadOnlyBitSet(OwnedBytes(std::move(words)), left.max_value());
}

}  // namespace wendrix_common
