#pragma once
// The primitives authentication needs: SHA-256, HMAC-SHA-256, one 32-byte block of
// PBKDF2-HMAC-SHA-256, lower-case hexadecimal, and random bytes from the operating system.
//
// There is no fallback generator: when the operating system cannot give random bytes, the
// operation that needed them fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kvoril_auth::crypto {

inline constexpr std::size_t kDigestLen = 32;
using Digest = std::array<std::uint8_t, kDigestLen>;
using Bytes = std::span<const std::uint8_t>;

// Views text as its bytes, for the functions below.
inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Digest sha256(Bytes data);
// A key longer than the 64-byte block is replaced by its digest, a shorter one zero-padded.
Digest hmac_sha256(Bytes key, Bytes message);
// The first output block of PBKDF2 with HMAC-SHA-256; 0 iterations derive like 1.
Digest pbkdf2_hmac_sha256(Bytes password, Bytes salt, std::uint32_t iterations);
std::string hex(Bytes data);

struct RandomError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// Fills the whole buffer with operating-system random bytes or fails with
// "OS entropy source read failed" (the system's reason follows after ": ").
std::expected<void, RandomError> try_fill_random(std::span<std::uint8_t> out);
// The same; kept as the name callers use. It fails where try_fill_random fails.
std::expected<void, RandomError> fill_random(std::span<std::uint8_t> out);

// The source behind try_fill_random. Tests replace it to see how callers handle a failing or a
// fixed source; it is never replaced outside tests.
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource previous_;
};

}  // namespace kvoril_auth::crypto
