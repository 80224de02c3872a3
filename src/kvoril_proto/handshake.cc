/*
 * Turns the login messages into frame payloads and back. Each encode starts with the message's
 * tag, and each decode first passes expect_tag, then checks that a field lies inside the payload
 * before reading it. Length-prefixed text goes through Reader, whose position tells the decoder
 * what follows. Decoders tolerate trailing bytes, and failures carry one of the fixed texts from
 * the header. auth_message stands apart: it builds the text to be signed, not a payload.
 */
#include "kvoril_proto/handshake.h"

#include <limits>

#include "base/result.h"
#include "kvoril_types/codec.h"

namespace kvoril_proto::handshake {
namespace {

// The bare std::unexpected converts to a DecodeResult of any value type, so one helper serves all
// decoders.
std::unexpected<ProtoError> fail(std::string_view text) {
  return std::unexpected(ProtoError{text});
}

// Checks the payload is not empty and carries the expected tag.
DecodeResult<void> expect_tag(std::span<const std::uint8_t> p, std::uint8_t tag) {
  if (p.empty()) return fail(kShortMessage);
  if (p[0] != tag) return fail(kUnexpectedTag);
  return {};
}

}  // namespace

// Reads a little-endian u32 length and that many bytes. Each sum is tested for wrap-around before
// it is formed, then compared with the payload size. pos_ moves only on success, so a failed call
// leaves the reader where it was. For the bytes 01 00 00 00 'a' at position 1, start is 5 and pos_
// ends at 6.
DecodeResult<std::string> Reader::string() {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (pos_ > kMax - 4) return fail(kOverflow);
  if (pos_ + 4 > data_.size()) return fail(kShortMessage);
  std::size_t len = wire::get_u32(data_.data() + pos_);
  std::size_t start = pos_ + 4;
  if (len > kMax - start) return fail(kOverflow);
  if (start + len > data_.size()) return fail(kShortMessage);
  auto bytes = data_.subspan(start, len);
  if (!kvoril_types::codec::is_valid_utf8(bytes)) return fail(kBadUtf8);
  pos_ = start + len;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<std::uint8_t> AuthStart::encode() const {
  std::vector<std::uint8_t> out;
  wire::put_u8(out, kTagAuthStart);
  wire::put_string(out, user);
  wire::put_string(out, client_nonce);
  wire::put_u8(out, mechanism);
  return out;
}

DecodeResult<AuthStart> AuthStart::decode(std::span<const std::uint8_t> p) {
  KV_TRY(expect_tag(p, kTagAuthStart));
  Reader r(p, 1);
  AuthStart start;
  start.user = KV_TRY(r.string());
  start.client_nonce = KV_TRY(r.string());
  // A payload that ends right after the nonce keeps the default, kMechScram. If a byte is present
  // it must be 0 or 1; whatever follows it is not looked at.
  if (r.pos() < p.size()) {
    std::uint8_t mech = p[r.pos()];
    if (mech > kMechGssapi) return fail(kUnknownMechanism);
    start.mechanism = mech;
  }
  return start;
}

std::vector<std::uint8_t> AuthChallenge::encode() const {
  std::vector<std::uint8_t> out;
  wire::put_u8(out, kTagAuthChallenge);
  wire::put_len(out, salt.size());
  out.insert(out.end(), salt.begin(), salt.end());
  wire::put_u32(out, iterations);
  wire::put_string(out, server_nonce);
  return out;
}

DecodeResult<AuthChallenge> AuthChallenge::decode(std::span<const std::uint8_t> p) {
  KV_TRY(expect_tag(p, kTagAuthChallenge));
  // Passing this guarantees 5 bytes, the tag and the whole length field, so get_u32 stays inside
  // the payload.
  if (p.size() <= 4) return fail(kShortMessage);
  std::size_t s = wire::get_u32(p.data() + 1);
  if (p.size() < 5 + s) return fail(kShortMessage);
  AuthChallenge c;
  c.salt.assign(p.begin() + 5, p.begin() + 5 + s);
  // The salt ends at 5 + s and the iteration count takes the next 4 bytes. With a 3-byte salt, the
  // salt fills offsets 5 to 7, the count 8 to 11, and the nonce's length field starts at 12.
  if (p.size() < 9 + s) return fail(kShortMessage);
  c.iterations = wire::get_u32(p.data() + 5 + s);
  Reader r(p, 9 + s);
  c.server_nonce = KV_TRY(r.string());
  return c;
}

std::vector<std::uint8_t> AuthFinish::encode() const {
  std::vector<std::uint8_t> out;
  wire::put_u8(out, kTagAuthFinish);
  out.insert(out.end(), proof.begin(), proof.end());
  return out;
}

DecodeResult<AuthFinish> AuthFinish::decode(std::span<const std::uint8_t> p) {
  KV_TRY(expect_tag(p, kTagAuthFinish));
  if (p.size() < 1 + kProofLen) return fail(kShortMessage);
  AuthFinish f;
  std::copy(p.begin() + 1, p.begin() + 1 + kProofLen, f.proof.begin());
  return f;
}

std::vector<std::uint8_t> AuthOutcome::encode() const {
  std::vector<std::uint8_t> out;
  wire::put_u8(out, kTagAuthOutcome);
  if (const auto* ok = std::get_if<Success>(&result)) {
    wire::put_u8(out, 1);
    out.insert(out.end(), ok->signature.begin(), ok->signature.end());
  } else {
    wire::put_u8(out, 0);
    wire::put_string(out, std::get<Failure>(result).message);
  }
  return out;
}

DecodeResult<AuthOutcome> AuthOutcome::decode(std::span<const std::uint8_t> p) {
  KV_TRY(expect_tag(p, kTagAuthOutcome));
  if (p.size() < 2) return fail(kShortMessage);
  switch (p[1]) {
    case 0: {
      Reader r(p, 2);
      return AuthOutcome{Failure{KV_TRY(r.string())}};
    }
    case 1: {
      // 34 is the tag, the status byte and 32 signature bytes; longer payloads pass and the excess
      // is ignored.
      if (p.size() < 34) return fail(kShortMessage);
      Success ok;
      std::copy(p.begin() + 2, p.begin() + 34, ok.signature.begin());
      return AuthOutcome{ok};
    }
    default:
      return fail(kBadOutcomeTag);
  }
}

std::vector<std::uint8_t> AuthToken::encode() const {
  std::vector<std::uint8_t> out;
  wire::put_u8(out, kTagAuthToken);
  wire::put_len(out, token.size());
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

DecodeResult<AuthToken> AuthToken::decode(std::span<const std::uint8_t> p) {
  KV_TRY(expect_tag(p, kTagAuthToken));
  if (p.size() <= 4) return fail(kShortMessage);
  std::size_t n = wire::get_u32(p.data() + 1);
  // Comparing against the remaining size avoids adding to an announced length. The subtraction
  // cannot wrap, as at least 5 bytes are known to exist. For 14, 2, 0, 0, 0, 9 the length 2
  // exceeds the 1 byte left.
  if (n > p.size() - 5) return fail(kShortMessage);
  return AuthToken{std::vector<std::uint8_t>(p.begin() + 5, p.begin() + 5 + n)};
}

std::string auth_message(std::string_view user, std::string_view client_nonce,
                         std::string_view server_nonce, std::span<const std::uint8_t> salt,
                         std::uint32_t iterations) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The 14 covers four NUL separators and up to ten decimal digits, the longest a 32-bit count can
  // be.
  out.reserve(user.size() + client_nonce.size() + server_nonce.size() + 2 * salt.size() + 14);
  out.append(user);
  out.push_back('\0');
  out.append(client_nonce);
  out.push_back('\0');
  out.append(server_nonce);
  out.push_back('\0');
  // High half first and in lower case, so 0xAB gives "ab". Both sides must build identical bytes,
  // so changing case, order or separators breaks the signature match.
  for (std::uint8_t b : salt) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.push_back('\0');
  out.append(std::to_string(iterations));
  return out;
}

}  // namespace kvoril_proto::handshake
