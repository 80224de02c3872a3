#pragma once
// SCRAM-SHA-256 verifiers.
//
// Verifier text: "<iterations>:<salt>:<stored key>:<server key>", the iterations in decimal and
// the three byte strings in lower-case hexadecimal (the keys 32 bytes, 64 digits each). A 16-byte
// salt with 15000 iterations gives 168 characters. Decoding also takes upper-case digits.
//
// A verifier is a secret: it is never written to a log, an error text or a debug form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_auth/crypto.h"

namespace kvoril_auth::scram {

// The iteration count and salt length of every verifier the system derives from a password.
inline constexpr std::uint32_t kDefaultIterations = 15000;
inline constexpr std::size_t kSaltLen = 16;

struct ScramCredential {
  std::vector<std::uint8_t> salt;
  crypto::Digest stored_key{};
  crypto::Digest server_key{};
  std::uint32_t iterations = 0;

  // Derives the verifier of a password (the password and the salted password are not kept).
  static ScramCredential derive(crypto::Bytes password, crypto::Bytes salt,
                                std::uint32_t iterations);
  static ScramCredential derive(std::string_view password, crypto::Bytes salt,
                                std::uint32_t iterations) {
    return derive(crypto::as_bytes(password), salt, iterations);
  }

  // A new verifier for a password: a fresh random 16-byte salt and 15000 iterations. Fails when
  // the operating system cannot give random bytes (no verifier is made from a guessable salt).
  static std::expected<ScramCredential, crypto::RandomError> from_password(
      std::string_view password);

  std::string encode() const;
  // Nothing for any malformed text.
  static std::optional<ScramCredential> decode(std::string_view text);

  // The server signature when the client proof is right, else nothing. Examines all 32 bytes
  // whatever the outcome.
  std::optional<crypto::Digest> verify(crypto::Bytes auth_message,
                                       const crypto::Digest& client_proof) const;

  friend bool operator==(const ScramCredential&, const ScramCredential&) = default;
};

// Client side: the proof and the expected server signature from the salted password.
crypto::Digest client_proof_salted(const crypto::Digest& salted_password,
                                   crypto::Bytes auth_message);
crypto::Digest server_signature_salted(const crypto::Digest& salted_password,
                                       crypto::Bytes auth_message);

}  // namespace kvoril_auth::scram
