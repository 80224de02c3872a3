/*
 * Turns a password into a SCRAM verifier, converts the verifier to and from text, and checks a
 * client's proof against it. derive goes from password to salted password to two keys, and keeps a
 * hash of the client key in place of the key itself. verify undoes the XOR made in
 * client_proof_salted to win back the client key, then hashes and compares it, so both sides must
 * use the same auth message.
 */
#include "kvoril_auth/scram.h"

#include <openssl/crypto.h>

#include <charconv>

namespace kvoril_auth::scram {
namespace {

constexpr std::string_view kClientKey = "Client Key";
constexpr std::string_view kServerKey = "Server Key";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make a byte: "4f" gives 4 << 4 | 15 = 79. Empty text gives an empty vector, not a
// failure, so an empty salt field decodes.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<crypto::Digest> unhex_key(std::string_view text) {
  auto bytes = unhex(text);
  // The length check keeps the copy below inside the fixed-size digest.
  if (!bytes || bytes->size() != crypto::kDigestLen) return std::nullopt;
  crypto::Digest out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

crypto::Digest xor_digests(const crypto::Digest& a, const crypto::Digest& b) {
  crypto::Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

}  // namespace

ScramCredential ScramCredential::derive(crypto::Bytes password, crypto::Bytes salt,
                                        std::uint32_t iterations) {
  crypto::Digest salted = crypto::pbkdf2_hmac_sha256(password, salt, iterations);
  crypto::Digest client_key = crypto::hmac_sha256(salted, crypto::as_bytes(kClientKey));
  ScramCredential cred;
  cred.salt.assign(salt.begin(), salt.end());
  cred.stored_key = crypto::sha256(client_key);
  cred.server_key = crypto::hmac_sha256(salted, crypto::as_bytes(kServerKey));
  cred.iterations = iterations;
  // A plain memset just before the return could be optimised away; OPENSSL_cleanse really
  // overwrites both buffers.
  OPENSSL_cleanse(salted.data(), salted.size());
  OPENSSL_cleanse(client_key.data(), client_key.size());
  return cred;
}

std::expected<ScramCredential, crypto::RandomError> ScramCredential::from_password(
    std::string_view password) {
  std::uint8_t salt[kSaltLen];
  if (auto filled = crypto::fill_random(salt); !filled) return std::unexpected(filled.error());
  return derive(password, salt, kDefaultIterations);
}

std::string ScramCredential::encode() const {
  return std::to_string(iterations) + ":" + crypto::hex(salt) + ":" + crypto::hex(stored_key) +
         ":" + crypto::hex(server_key);
}

std::optional<ScramCredential> ScramCredential::decode(std::string_view text) {
  std::string_view fields[4];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    // Tested before the store, so a fifth field, even an empty one after a trailing colon, cannot
    // write past fields[3].
    if (count == 4) return std::nullopt;
    fields[count++] = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count != 4) return std::nullopt;

  std::string_view digits = fields[0];
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t iterations = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), iterations);
  // With digits alone left, this refuses values over 32 bits: 4294967295 passes, 4294967296 does
  // not. Leading zeros pass, so "007" gives 7 and encodes again as "7".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;

  auto salt = unhex(fields[1]);
  auto stored = unhex_key(fields[2]);
  auto server = unhex_key(fields[3]);
  if (!salt || !stored || !server) return std::nullopt;
  // Filled by position in member order, so the iterations stand last although they come first in
  // the text.
  return ScramCredential{std::move(*salt), *stored, *server, iterations};
}

std::optional<crypto::Digest> ScramCredential::verify(crypto::Bytes auth_message,
                                                      const crypto::Digest& client_proof) const {
  crypto::Digest signature = crypto::hmac_sha256(stored_key, auth_message);
  // The proof is client key XOR signature, so a second XOR with the same signature leaves the
  // client key.
  crypto::Digest client_key = xor_digests(client_proof, signature);
  crypto::Digest candidate = crypto::sha256(client_key);
  if (CRYPTO_memcmp(candidate.data(), stored_key.data(), stored_key.size()) != 0) {
    return std::nullopt;
  }
  return crypto::hmac_sha256(server_key, auth_message);
}

crypto::Digest client_proof_salted(const crypto::Digest& salted_password,
                                   crypto::Bytes auth_message) {
  crypto::Digest client_key = crypto::hmac_sha256(salted_password, crypto::as_bytes(kClientKey));
  // The key used here, the hash of the client key, equals stored_key, so verify reaches the same
  // signature from the verifier alone.
  crypto::Digest signature = crypto::hmac_sha256(crypto::sha256(client_key), auth_message);
  return xor_digests(client_key, signature);
}

crypto::Digest server_signature_salted(const crypto::Digest& salted_password,
                                       crypto::Bytes auth_message) {
  // Same steps as in derive, so the result equals what verify returns and the client can check the
  // server with it.
  crypto::Digest server_key = crypto::hmac_sha256(salted_password, crypto::as_bytes(kServerKey));
  return crypto::hmac_sha256(server_key, auth_message);
}

}  // namespace kvoril_auth::scram
