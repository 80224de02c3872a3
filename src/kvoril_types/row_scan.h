#pragma once
// Reading chosen fields of a stored row straight into a result row, for scans that build many
// rows: no slot per field to fill, move out of and empty again for every row. And finding
// fields without decoding them, for filters that only compare numbers.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kvoril_types/codec.h"
#include "kvoril_types/value.h"

namespace kvoril_types::codec {

// Decodes the top-level fields of the encoded document `bytes` named in `names` into the entry
// of `row` at the same position; `row` has one entry per name, each Null on entry, and a field
// the document lacks leaves its entry Null. The other fields are skipped unread. Returns whether
// the document holds a reserved field; fails as Value::scan_fields_into does.
value::ValueResult<bool> scan_fields_row(std::span<const uint8_t> bytes,
                                         std::span<const std::string> names,
                                         std::span<value::Value> row);

// A field locate_fixed_fields did not find.
inline constexpr std::size_t kFieldAbsent = static_cast<std::size_t>(-1);

enum class FieldSpots : uint8_t {
  kFixed,  // every named field found holds a kind of fixed size
  kOther,  // a named field holds another kind, or the document holds a reserved field
};

// Finds the top-level fields of the encoded document `bytes` named in `names` without decoding
// them: the entry of `at` at a name's position gets the offset of its value's kind tag, or
// kFieldAbsent. Checks the document as scan_fields_row does and fails where it fails, except
// that it may stop early with kOther, which leaves the row for the caller to decode.
value::ValueResult<FieldSpots> locate_fixed_fields(std::span<const uint8_t> bytes,
                                                   std::span<const std::string> names,
                                                   std::span<std::size_t> at);

// What locate_fixed_fields learnt of the last row whose every field holds a kind of fixed size:
// the bytes that steer the walk over it (the document's tag and count, each field's name with its
// length, each kind tag). A row of the same size holding the same such bytes is walked the same
// way to the same places, whatever its values, so it is answered without a walk. Rows of one table
// mostly share their layout. One per reader; the names it is used with stay as they are (their
// place is what is compared).
class FixedLayout {
 public:
  FixedLayout() = default;

  // The places learnt, one per name, when `bytes` is a row of the learnt layout read for the same
  // names; nullptr otherwise. What locate_fixed_fields with this layout would give, without the
  // copy, for a scan that reads the places of every row.
  const std::size_t* spots_if_matches(std::span<const uint8_t> bytes,
                                      std::span<const std::string> names) const {
    return matches(bytes, names) ? at_.data() : nullptr;
  }

 private:
  friend value::ValueResult<FieldSpots> locate_fixed_fields(std::span<const uint8_t> bytes,
                                                            std::span<const std::string> names,
                                                            std::span<std::size_t> at,
                                                            FixedLayout& layout);
  friend value::ValueResult<FieldSpots> learn_fixed_fields(std::span<const uint8_t> bytes,
                                                           std::span<const std::string> names,
                                                           std::span<std::size_t> at,
                                                           FixedLayout& layout);
  // Inline: a scan asks it for every row.
  bool matches(std::span<const uint8_t> bytes, std::span<const std::string> names) const {
    if (size_ == 0 || bytes.size() != size_ || names.data() != names_ ||
        names.size() != names_size_) {
      return false;
    }
    const std::size_t full = size_ / 8;
    std::uint64_t differ = 0;
    for (std::size_t w = 0; w < full; ++w) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + w * 8, 8);
      differ |= (word ^ seen_[w]) & mask_[w];
    }
    if (full < seen_.size()) differ |= (word_at(bytes, full) ^ seen_[full]) & mask_[full];
    return differ == 0;
  }
  // The row's bytes as 8-byte words, the last one padded with zeros.
  static std::uint64_t word_at(std::span<const uint8_t> bytes, std::size_t w) {
    std::uint64_t out = 0;
    const std::size_t from = w * 8;
    std::memcpy(&out, bytes.data() + from, std::min<std::size_t>(8, bytes.size() - from));
    return out;
  }
  void learn(std::span<const uint8_t> bytes, std::span<const std::string> names,
             std::span<const std::size_t> at);

  // The learnt row and which of its bytes steer the walk, by 8-byte words (the last one padded
  // with zeros); size_ 0 when nothing is learnt.
  std::vector<std::uint64_t> seen_;
  std::vector<std::uint64_t> mask_;
  std::vector<std::size_t> at_;
  const std::string* names_ = nullptr;
  std::size_t names_size_ = 0;
  std::size_t size_ = 0;
};

// As locate_fixed_fields above, answering a row of the layout last learnt without a walk.
value::ValueResult<FieldSpots> locate_fixed_fields(std::span<const uint8_t> bytes,
                                                   std::span<const std::string> names,
                                                   std::span<std::size_t> at, FixedLayout& layout);

// As locate_fixed_fields above, walking the row and learning its layout when every field holds a
// kind of fixed size: for a row that spots_if_matches has just found not to be of that layout.
value::ValueResult<FieldSpots> learn_fixed_fields(std::span<const uint8_t> bytes,
                                                  std::span<const std::string> names,
                                                  std::span<std::size_t> at, FixedLayout& layout);

// The value of fixed size whose tag lies at `at`, an offset locate_fixed_fields gave for `bytes`.
value::Value fixed_value_at(std::span<const uint8_t> bytes, std::size_t at);

// As fixed_value_at for an Int, read in place with no Value made; false for another kind.
inline bool fixed_int_at(std::span<const uint8_t> bytes, std::size_t at, int64_t& out) {
  // The Int kind's tag is followed by its 8 bytes, little-endian.
  if (at >= bytes.size() || bytes[at] != kTagInt || bytes.size() - at - 1 < 8) return false;
  uint64_t v;
  std::memcpy(&v, bytes.data() + at + 1, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  out = static_cast<int64_t>(v);
  return true;
}

}  // namespace kvoril_types::codec
