/*
 * Builds the messages for transducer errors, choosing the text by error kind and filling in the
 * stored versions, types or keys. Keys pass through format_key, so a binary key still gives a
 * readable message.
 */
#include "wendrix_fst/raw/error.h"

#include <string_view>

#include "base/text.h"

namespace wendrix_fst::raw {

std::string format_key(const std::vector<std::uint8_t>& key) {
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  if (base::is_valid_utf8(text)) return std::string(text);
  // Bytes that are not valid UTF-8 are listed in decimal: 0xFF, 0x01 becomes "[255, 1]".
  std::string out = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(key[i]);
  }
  return out + "]";
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::kUnsupportedVersion:
      return "Error opening FST: expected API version " + std::to_string(expected_) +
             ", got API version " + std::to_string(got_) + ".";
    case Kind::kInvalidFormat:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::kDuplicateKey:
      // The rejected key is in got_key_; previous_key_ matters only for the out-of-order message.
      return "Error inserting duplicate key: " + format_key(got_key_) + ".";
    case Kind::kOutOfOrderKey:
      return "Error inserting out-of-order key: " + format_key(got_key_) + ". (Previous key was " +
             format_key(previous_key_) + ".) Keys must be\ninserted in lexicographic order.";
    case Kind::kTypeMismatch:
      return "Error opening FST: expected type " + std::to_string(expected_) + ", got type " +
             std::to_string(got_) + ".";
    case Kind::kInvalidUtf8:
      return utf8_message_;
  }
  // Reached only when kind_ matches none of the cases.
  return "";
}

}  // namespace wendrix_fst::raw
