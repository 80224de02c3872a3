#pragma once
// Watermark: the commit payload of a search index, the stamp up to which rows are indexed.
// Stored form, as the payload string of meta.json: compact JSON with the keys in this order,
//   {"physical":<u64 wall-clock ms>,"logical":<u32 counter>}
// Read back leniently: keys in any order, other keys skipped, or the array [physical, logical];
// blanks around the value; a missing key, a wrong type, a value out of range or anything but
// blanks after the value is refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_fts {

using Hlc = kvoril_storage::hlc::Hlc;

struct Watermark {
  std::uint64_t physical = 0;
  std::uint32_t logical = 0;

  static Watermark from_hlc(Hlc stamp) { return {stamp.physical, stamp.logical}; }
  Hlc to_hlc() const { return Hlc{physical, logical}; }

  std::string to_json() const;
  // The reader's message, with " at line L column C" when the place is known.
  static base::Result<Watermark, std::string> from_json(std::string_view text);

  friend bool operator==(const Watermark&, const Watermark&) = default;
};

}  // namespace kvoril_fts
