#pragma once
// A segment's id: 16 bytes of a random (version 4) UUID, most significant byte first.
// Text forms: hyphenated in meta.json ("8-4-4-4-12", lower case), 32 hex digits as the file stem,
// the first 8 of those as the short form, Seg("1a2b3c4d") as the debug form.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "wendrix/error.h"

namespace wendrix::index {

class SegmentId {
 public:
  SegmentId() = default;
  // 128 bits from the operating system with the version and variant bits set; fails when the
  // system gives no random bytes.
  static Result<SegmentId> generate_random();
  static constexpr SegmentId from_bytes(std::array<std::uint8_t, 16> bytes) {
    return SegmentId(bytes);
  }
  // Any standard text form: 32 hex digits, hyphenated, hyphenated in braces, or "urn:uuid:" and
  // the hyphenated form.
  static std::optional<SegmentId> from_uuid_string(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::string uuid_string() const;  // hyphenated
  std::string file_stem() const;    // 32 hex digits
  std::string short_uuid_string() const;
  std::string debug_string() const;

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;

  friend base::json::Status decode_json(base::json::Reader& reader, SegmentId& id);
  friend void encode_json(base::json::Writer& writer, const SegmentId& id);

 private:
  constexpr explicit SegmentId(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace wendrix::index
