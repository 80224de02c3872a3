/*
 * Converts between bytes and base64 text by regrouping bits, three bytes to four symbols. Encoding
 * cannot report an error, while decoding returns either the bytes or the first rule the text
 * breaks, with its position where one applies.
 */
#include "wendrix_common/base64.h"

namespace wendrix_common {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 1 byte reserves 4 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The second byte is read only if present. For "f" (102) the symbols are 102 >> 2 = 25, 'Z',
    // and (102 & 3) << 4 = 32, 'g', giving "Zg==".
    const std::uint32_t n = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64DecodeError::debug_text() const {
  switch (kind) {
    case Kind::InvalidByte:
      return "InvalidByte(" + std::to_string(offset) + ", " + std::to_string(byte) + ")";
    case Kind::InvalidLength:
      return "InvalidLength(" + std::to_string(offset) + ")";
    case Kind::InvalidLastSymbol:
      return "InvalidLastSymbol(" + std::to_string(offset) + ", " + std::to_string(byte) + ")";
    case Kind::InvalidPadding:
      return "InvalidPadding";
  }
  return "InvalidPadding";
}

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Base64DecodeError> base64_decode(std::string_view text) {
  using Kind = Base64DecodeError::Kind;
  // Strips trailing '=' only; one further in is reported as an invalid byte.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) return std::unexpected(Base64DecodeError{Kind::InvalidByte, i, c});
  }
  // A lone last symbol carries 6 bits, less than a byte.
  if (symbols % 4 == 1) return std::unexpected(Base64DecodeError{Kind::InvalidLength, symbols});
  const std::size_t padding = text.size() - symbols;
  if (padding != (4 - symbols % 4) % 4) return std::unexpected(Base64DecodeError{});

  std::vector<std::uint8_t> out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = acc << 6 | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Dropping the emitted bits leaves just the unused ones in acc at the end.
      acc &= (1u << bits) - 1;
    }
  }
  // "Zh==" gives 25 << 6 | 33 = 1633: byte 102, leftover 1, so it is refused. A nonzero acc
  // implies a symbol was read, so symbols - 1 cannot wrap.
  if (acc != 0) {
    const std::size_t last = symbols - 1;
    return std::unexpected(
        Base64DecodeError{Kind::InvalidLastSymbol, last, static_cast<std::uint8_t>(text[last])});
  }
  return out;
}

}  // namespace wendrix_common
