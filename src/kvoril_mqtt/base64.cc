/*
 * Turns bytes into base64 text and back. Encoding packs three bytes into a 24-bit number, cuts it
 * into four 6-bit alphabet indexes and pads a short last group. Decoding first maps the text to
 * 6-bit values, dropping padding, and then regroups what is left, so a stray "=" does not shift
 * the groups.
 */
#include "kvoril_mqtt/base64.h"

namespace kvoril_mqtt {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string b64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One leftover byte gives two characters and two "=", two leftover bytes give three characters
  // and one "=". For "f" (0x66) the indexes are 25 and 32, hence "Zg==".
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> unb64(std::string_view text) {
  std::vector<std::uint8_t> vals;
  vals.reserve(text.size());
  for (char c : text) {
    if (c == '=') continue;
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    vals.push_back(static_cast<std::uint8_t>(v));
  }
  std::vector<std::uint8_t> out;
  out.reserve(vals.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= vals.size(); i += 4) {
    std::uint32_t v = std::uint32_t{vals[i]} << 18 | std::uint32_t{vals[i + 1]} << 12 |
                      std::uint32_t{vals[i + 2]} << 6 | vals[i + 3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  std::size_t left = vals.size() - i;
  if (left == 0) return out;
  // Leftover values fill the 24 bits from the top and the missing ones count as zero: a lone "Q"
  // is 16, and 16 << 18 >> 16 gives the byte 0x40.
  std::uint32_t v = std::uint32_t{vals[i]} << 18;
  if (left >= 2) v |= std::uint32_t{vals[i + 1]} << 12;
  if (left == 3) v |= std::uint32_t{vals[i + 2]} << 6;
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  if (left == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  return out;
}

}  // namespace kvoril_mqtt
