/*
 * Converts 16-byte segment ids to and from text and makes new random ones. Reading tells the
 * accepted spellings apart by length and then by their wrapping, and passes the bare digits to one
 * parser. The written forms are all cut from the same 32-digit lower-case stem, so an id read in
 * any spelling comes out the same way.
 */
#include "wendrix/index/segment_id.h"

#include "base/random.h"

namespace wendrix::index {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Upper and lower case are both accepted; -1 marks any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens allowed only at the positions of the hyphenated form when
// is_hyphenated.
std::optional<std::array<std::uint8_t, 16>> parse_digits(std::string_view text,
                                                         bool is_hyphenated) {
  std::array<std::uint8_t, 16> out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Positions count characters, hyphens included, which gives groups of 8, 4, 4, 4 and 12
    // digits.
    if (is_hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    // The bound on digit keeps the write below inside the 16 bytes.
    if (v < 0 || digit >= 32) return std::nullopt;
    // The first digit of a pair fills the high half: "1a" gives 0x10, then 0x1a.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return out;
}

}  // namespace

Result<SegmentId> SegmentId::generate_random() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = base::fill_os_random(bytes); !filled) {
    return std::unexpected(
        WendrixError::system_error("no random bytes for a segment id: " + filled.error()));
  }
  // Sets the version 4 and variant bits of a random UUID: 0xFF becomes 0x4F here and 0xBF in byte
  // 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return SegmentId(bytes);
}

std::optional<SegmentId> SegmentId::from_uuid_string(std::string_view text) {
  std::optional<std::array<std::uint8_t, 16>> bytes;
  if (text.size() == 32) {
    bytes = parse_digits(text, false);
  } else if (text.size() == 36) {
    bytes = parse_digits(text, true);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    // 38 characters less two braces, or 45 less the nine of the prefix, leave the 36 of the
    // hyphenated form; unhyphenated digits are not accepted inside either.
    bytes = parse_digits(text.substr(1, 36), true);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    bytes = parse_digits(text.substr(9), true);
  }
  if (!bytes) return std::nullopt;
  return SegmentId(*bytes);
}

std::string SegmentId::file_stem() const {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string SegmentId::uuid_string() const {
  const std::string stem = file_stem();
  return stem.substr(0, 8) + "-" + stem.substr(8, 4) + "-" + stem.substr(12, 4) + "-" +
         stem.substr(16, 4) + "-" + stem.substr(20);
}

// The first four bytes only, so different ids can share it.
std::string SegmentId::short_uuid_string() const { return file_stem().substr(0, 8); }

std::string SegmentId::debug_string() const { return "Seg(\"" + short_uuid_string() + "\")"; }

base::json::Status decode_json(base::json::Reader& reader, SegmentId& id) {
  return reader.read_string_with("a UUID string", [&](std::string text) -> base::json::Status {
    std::optional<SegmentId> parsed = SegmentId::from_uuid_string(text);
    if (!parsed) {
      // At most 64 bytes of the bad text are repeated.
      return std::unexpected(base::json::Error::custom(
          "UUID parsing failed: " + base::debug_quoted(text.substr(0, 64)) +
          " is not 32 hex digits, hyphenated, in braces or a urn:uuid: name"));
    }
    // Assigned only after a successful parse, so a failure leaves the caller's id unchanged.
    id = *parsed;
    return {};
  });
}

void encode_json(base::json::Writer& writer, const SegmentId& id) {
  writer.string(id.uuid_string());
}

}  // namespace wendrix::index
