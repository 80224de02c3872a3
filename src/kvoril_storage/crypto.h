#pragma once
// At-rest keys and sealing, all AES-256-GCM (12-byte nonce, 16-byte tag).
//
// Wrapped DEK (60 bytes): nonce[12] (random) | DEK sealed under the KEK[32] | tag[16]; no
//   associated data.
// Sealed unit under a DEK for (kind u32, position u64): ciphertext (as long as the plain text) |
//   tag[16]; nonce = kind u32 LE | position u64 LE; associated data = position u64 LE when kind is
//   0, else kind u32 LE | position u64 LE.
// kek_id: the first 8 bytes of SHA-256 of the KEK's 32 bytes, read as a u64 little-endian.
// Key file: exactly 32 bytes is the raw key; anything else must be 64 hex digits (either case),
//   white space ignored.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_storage/error.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_storage::crypto {

template <class T>
using Result = std::expected<T, StorageError>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kWrappedDekBytes = kNonceBytes + kKeyBytes + kTagBytes;  // 60

// Stream kinds of sealed units.
inline constexpr std::uint32_t kKindData = 0;    // table blocks, index, bloom; WAL records
inline constexpr std::uint32_t kKindStamps = 1;  // stamps-sidecar blocks

using KeyBytes = std::array<std::uint8_t, kKeyBytes>;
using WrappedDek = std::array<std::uint8_t, kWrappedDekBytes>;

// Raw AES-256-GCM with a 12-byte nonce: ciphertext followed by the tag. The sealing kinds below
// are built on these; they are public for the places that fix their own nonce and data.
Result<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t, kKeyBytes> key,
                                                 std::span<const std::uint8_t, kNonceBytes> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plain);
// Nothing when the input is shorter than a tag or fails authentication; the decrypted bytes are
// wiped before a failure returns.
std::optional<std::vector<std::uint8_t>> aes256gcm_open(
    std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

std::uint64_t kek_id_of(std::span<const std::uint8_t, kKeyBytes> key);
// The 8 kek_id bytes in digest order, as stored in files.
std::array<std::uint8_t, 8> kek_id_bytes(std::uint64_t kek_id);

// A per-file data key. Key bytes are wiped on destruction and never printed.
class Dek {
 public:
  explicit Dek(const KeyBytes& bytes) : bytes_(bytes) {}
  Dek(const Dek&) = default;
  Dek& operator=(const Dek&) = default;
  ~Dek();

  // Fresh random key from the operating system ("rng" when it fails).
  static Result<Dek> generate();

  Result<std::vector<std::uint8_t>> seal_in(std::uint32_t kind, std::uint64_t position,
                                            std::span<const std::uint8_t> plain) const;
  Result<std::vector<std::uint8_t>> open_in(std::uint32_t kind, std::uint64_t position,
                                            std::span<const std::uint8_t> sealed) const;
  // As seal_in, into `out` of exactly plain.size() + kTagBytes bytes, which it overwrites.
  Result<void> seal_into(std::uint32_t kind, std::uint64_t position,
                         std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) const;

  const KeyBytes& bytes() const { return bytes_; }
  bool operator==(const Dek& other) const;

 private:
  KeyBytes bytes_;
};

// A key-encryption key; it only wraps data keys.
class Kek {
 public:
  explicit Kek(const KeyBytes& bytes);
  Kek(const Kek&) = default;
  Kek& operator=(const Kek&) = default;
  ~Kek();

  // Reads a key file through `fs` (the operating system's file system by default).
  static Result<Kek> from_keyfile(const std::filesystem::path& path);
  static Result<Kek> from_keyfile(posfile::FileSystem& fs, const std::filesystem::path& path);
  // The key-file rule applied to file contents already read.
  static Result<Kek> from_keyfile_bytes(std::span<const std::uint8_t> contents);

  Result<std::pair<Dek, WrappedDek>> wrap_new_dek() const;
  Result<WrappedDek> wrap_dek(const Dek& dek) const;
  Result<Dek> unwrap_dek(std::span<const std::uint8_t> wrapped) const;

  std::uint64_t kek_id() const { return kek_id_; }
  const KeyBytes& bytes() const { return bytes_; }
  // "Kek { kek_id: <16 hex digits> }"; the key itself is never shown.
  std::string debug_string() const;

 private:
  KeyBytes bytes_;
  std::uint64_t kek_id_;
};

// The current KEK and the previous ones, tried in that order.
class Keyring {
 public:
  explicit Keyring(Kek current, std::vector<Kek> previous = {})
      : current_(std::move(current)), previous_(std::move(previous)) {}

  // Loads the current key file and the previous ones (in the configured order).
  static Result<Keyring> load(posfile::FileSystem& fs, const std::filesystem::path& current,
                              const std::vector<std::filesystem::path>& previous);

  const Kek& current() const { return current_; }
  const std::vector<Kek>& previous() const { return previous_; }

  // With a kek_id only the first candidate of that id is tried; without one, every candidate in
  // order, the last one's error being returned when all fail.
  Result<Dek> unwrap_dek(std::optional<std::uint64_t> kek_id,
                         std::span<const std::uint8_t> wrapped) const;

 private:
  Kek current_;
  std::vector<Kek> previous_;
};

}  // namespace kvoril_storage::crypto
