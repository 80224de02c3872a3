/*
 * Encrypts data with AES-256-GCM under two levels of keys. A Dek seals data units, with nonce and
 * associated data derived from the unit's kind and position; a Kek, read from a keyfile, seals the
 * Dek itself under a random nonce. A Keyring holds the current Kek and older ones, and picks the
 * one that opens a wrapped Dek. Sealed bytes are laid out as ciphertext followed by tag. Failures
 * come back as errors or empty results, and key bytes are wiped from the buffers handled along the
 * way.
 */
#include "kvoril_storage/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdio>
#include <memory>

#include "base/random.h"
#include "base/result.h"
#include "base/thread.h"

namespace kvoril_storage::crypto {
namespace {

std::unexpected<StorageError> crypto_error(std::string text) {
  return std::unexpected(StorageError::crypto(std::move(text)));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL takes int lengths; feed longer inputs in pieces.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

// A null out feeds the input as associated data, which yields no output. Otherwise GCM writes as
// many bytes as it reads, so one offset serves both sides and out needs room for in.size() bytes.
// Empty input makes no OpenSSL call and succeeds.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out,
            std::span<const std::uint8_t> in) {
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t n = std::min(kMaxUpdate, in.size() - done);
    int len = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &len, in.data() + done,
                                         static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &len, in.data() + done,
                                         static_cast<int>(n));
    if (ok != 1) return false;
    done += n;
  }
  return true;
}

// Returns a context ready for the payload, or null if a step fails. The order is fixed: the cipher
// is chosen first, then the nonce length, and only then are key and nonce loaded, since the length
// decides how much of the nonce is read. Associated data has to go in before any payload.
Ctx begin(bool encrypt, std::span<const std::uint8_t, kKeyBytes> key,
          std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return nullptr;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1)
    return nullptr;
  if (init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return nullptr;
  if (!aad.empty() && !update(ctx.get(), encrypt, nullptr, aad)) return nullptr;
  return ctx;
}

void put_u32_le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64_le(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// aad_len tells how much of aad is in use; the rest stays zero and is not authenticated.
struct UnitParams {
  std::array<std::uint8_t, kNonceBytes> nonce;
  std::array<std::uint8_t, 12> aad;
  std::size_t aad_len;
};

// The nonce is the kind in 4 bytes and the position in 8, both little-endian: kind 1 at position 2
// starts 01 00 00 00 02. It is not random, so one Dek must not seal two different plaintexts under
// the same kind and position, as GCM breaks down when a nonce repeats. Stored data depends on this
// layout; changing it makes existing units fail to open.
UnitParams unit_params(std::uint32_t kind, std::uint64_t position) {
  UnitParams p{};
  put_u32_le(p.nonce.data(), kind);
  put_u64_le(p.nonce.data() + 4, position);
  // Kind 0 authenticates the position alone, in 8 bytes; other kinds put the kind in front.
  if (kind == 0) {
    put_u64_le(p.aad.data(), position);
    p.aad_len = 8;
  } else {
    put_u32_le(p.aad.data(), kind);
    put_u64_le(p.aad.data() + 4, position);
    p.aad_len = 12;
  }
  return p;
}

Result<KeyBytes> random_key() {
  KeyBytes bytes;
  if (!base::fill_os_random(bytes)) return crypto_error("rng");
  return bytes;
}

// Unicode White_Space, as the key-file rule ignores it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Decodes one UTF-8 character at `i`; an invalid sequence yields U+FFFD and consumes one byte
// (U+FFFD is neither a hex digit nor white space, so the exact replacement span does not matter).
char32_t next_char(std::span<const std::uint8_t> s, std::size_t& i) {
  std::uint8_t b = s[i];
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a character, such
  // as a stray continuation byte.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    i += 1;
    return 0xfffd;
  }
  // Keeps the payload bits of the lead byte. For C2 A0 the length is 2, the lead leaves 02, and
  // the next byte makes it A0, a no-break space.
  char32_t c = len == 1 ? b : b & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    if ((s[i + k] & 0xc0) != 0x80) {
      i += 1;
      return 0xfffd;
    }
    c = (c << 6) | (s[i + k] & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and values past the Unicode range. C0 8A would otherwise
  // decode to a line feed and be skipped as white space.
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    i += 1;
    return 0xfffd;
  }
  i += len;
  return c;
}

}  // namespace

namespace {

// out must have room for plain.size() + kTagBytes; nothing here checks it. On failure it may
// already hold part of the ciphertext.
bool seal_to(std::span<const std::uint8_t, kKeyBytes> key,
             std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad,
             std::span<const std::uint8_t> plain, std::uint8_t* out) {
  Ctx ctx = begin(true, key, nonce, aad);
  if (!ctx) return false;
  if (!update(ctx.get(), true, out, plain)) return false;
  int len = 0;
  // The tag exists only after the final step. GCM adds no padding, so that step writes no bytes
  // and the tag can follow the ciphertext directly.
  if (EVP_EncryptFinal_ex(ctx.get(), out + plain.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plain.size()) == 1;
}

}  // namespace

Result<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t, kKeyBytes> key,
                                                 std::span<const std::uint8_t, kNonceBytes> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(plain.size() + kTagBytes);
  if (!seal_to(key, nonce, aad, plain, out.data())) return crypto_error("seal");
  return out;
}

// A short input, an OpenSSL failure and a tag mismatch all give nullopt, so the caller cannot tell
// them apart.
std::optional<std::vector<std::uint8_t>> aes256gcm_open(
    std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kTagBytes) return std::nullopt;
  std::size_t n = sealed.size() - kTagBytes;
  Ctx ctx = begin(false, key, nonce, aad);
  if (!ctx) return std::nullopt;
  std::vector<std::uint8_t> out(n);
  // These bytes are decrypted but not yet authenticated; they may leave the function only after
  // the final step accepts the tag.
  bool ok = update(ctx.get(), false, out.data(), sealed.first(n));
  std::array<std::uint8_t, kTagBytes> tag;
  std::copy(sealed.end() - kTagBytes, sealed.end(), tag.begin());
  int len = 0;
  // The tag comparison inside the final step is constant-time.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) == 1;
  // Plaintext that failed authentication is wiped before its buffer is freed.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// The id is the first eight bytes of the key's SHA-256, read as little-endian: a digest starting
// 01 02 gives an id ending in 0201. kek_id_bytes turns it back into the same bytes in digest
// order.
std::uint64_t kek_id_of(std::span<const std::uint8_t, kKeyBytes> key) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), digest);
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | digest[i];
  return id;
}

std::array<std::uint8_t, 8> kek_id_bytes(std::uint64_t kek_id) {
  std::array<std::uint8_t, 8> out;
  put_u64_le(out.data(), kek_id);
  return out;
}

Dek::~Dek() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<Dek> Dek::generate() {
  auto bytes = KV_TRY(random_key());
  Dek dek(bytes);
  // The Dek holds its own copy by now, so the local one is wiped.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return dek;
}

// Compares in constant time, so the duration does not reveal where two keys differ.
bool Dek::operator==(const Dek& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kKeyBytes) == 0;
}

Result<std::vector<std::uint8_t>> Dek::seal_in(std::uint32_t kind, std::uint64_t position,
                                               std::span<const std::uint8_t> plain) const {
  UnitParams p = unit_params(kind, position);
  return aes256gcm_seal(bytes_, p.nonce, std::span(p.aad).first(p.aad_len), plain);
}

Result<void> Dek::seal_into(std::uint32_t kind, std::uint64_t position,
                            std::span<const std::uint8_t> plain,
                            std::span<std::uint8_t> out) const {
  // seal_to writes through a bare pointer, so this check is what keeps the tag inside the caller's
  // buffer.
  if (out.size() != plain.size() + kTagBytes) return crypto_error("seal");
  UnitParams p = unit_params(kind, position);
  if (!seal_to(bytes_, p.nonce, std::span(p.aad).first(p.aad_len), plain, out.data()))
    return crypto_error("seal");
  return {};
}

// Kind and position must be those used for sealing. A unit read back at another position gets
// another nonce and other associated data, and fails authentication.
Result<std::vector<std::uint8_t>> Dek::open_in(std::uint32_t kind, std::uint64_t position,
                                               std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kTagBytes) return crypto_error("ciphertext shorter than tag");
  UnitParams p = unit_params(kind, position);
  auto plain = aes256gcm_open(bytes_, p.nonce, std::span(p.aad).first(p.aad_len), sealed);
  if (!plain) return crypto_error("open (auth failed: wrong key or tampered data)");
  return std::move(*plain);
}

// The id is computed from the parameter and not from bytes_, so it does not depend on the order in
// which the members are declared.
Kek::Kek(const KeyBytes& bytes) : bytes_(bytes), kek_id_(kek_id_of(bytes)) {}

Kek::~Kek() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<Kek> Kek::from_keyfile(const std::filesystem::path& path) {
  return from_keyfile(*posfile::default_file_system(), path);
}

Result<Kek> Kek::from_keyfile(posfile::FileSystem& fs, const std::filesystem::path& path) {
  auto contents = posfile::read_file(fs, path);
  if (!contents) {
    const IoError* io = contents.error().source();
    std::string reason = io ? io->to_string() : contents.error().to_string();
    return crypto_error("read keyfile " + path.string() + ": " + reason);
  }
  auto kek = from_keyfile_bytes(*contents);
  // The raw file contents are wiped whether or not they parsed as a key.
  OPENSSL_cleanse(contents->data(), contents->size());
  return kek;
}

// Accepts 32 raw bytes, or hex digits with white space anywhere, even between the two digits of a
// byte. The raw form is tried first, so a file of exactly 32 bytes is taken as it stands even if
// it consists of hex digits.
Result<Kek> Kek::from_keyfile_bytes(std::span<const std::uint8_t> contents) {
  KeyBytes key{};
  if (contents.size() == kKeyBytes) {
    std::copy(contents.begin(), contents.end(), key.begin());
    Kek kek(key);
    OPENSSL_cleanse(key.data(), key.size());
    return kek;
  }
  std::vector<std::uint8_t> decoded;
  // Two characters or more make one byte, so this capacity is enough and push_back does not
  // reallocate, which would leave an unwiped copy of key bytes behind.
  decoded.reserve(contents.size() / 2);
  int high = -1;
  bool neither = false;
  for (std::size_t i = 0; i < contents.size();) {
    char32_t c = next_char(contents, i);
    if (is_white_space(c)) continue;
    int v = hex_value(c);
    if (v < 0) {
      neither = true;
      break;
    }
    // high holds the first digit of a pair, or -1 between pairs: "4f" stores 4, then pushes 4 << 4
    // | 15 = 0x4f.
    if (high < 0) {
      high = v;
    } else {
      decoded.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  auto wipe = [&] { OPENSSL_cleanse(decoded.data(), decoded.size()); };
  // A high digit still waiting means an odd number of digits.
  if (neither || high >= 0) {
    wipe();
    return crypto_error("keyfile is neither 32 raw bytes nor 64 hex chars");
  }
  // Reached with whole bytes of the wrong count: 62 digits give 31 bytes, and an empty file gives
  // none.
  if (decoded.size() != kKeyBytes) {
    wipe();
    return crypto_error("key must be exactly 32 bytes");
  }
  std::copy(decoded.begin(), decoded.end(), key.begin());
  wipe();
  Kek kek(key);
  OPENSSL_cleanse(key.data(), key.size());
  return kek;
}

Result<std::pair<Dek, WrappedDek>> Kek::wrap_new_dek() const {
  Dek dek = KV_TRY(Dek::generate());
  WrappedDek wrapped = KV_TRY(wrap_dek(dek));
  return std::pair<Dek, WrappedDek>(std::move(dek), wrapped);
}

// The result is nonce, encrypted key, tag. The nonce is random because one Kek wraps many Deks and
// has no position to derive it from; it is stored in front so that unwrap_dek can read it back.
Result<WrappedDek> Kek::wrap_dek(const Dek& dek) const {
  std::array<std::uint8_t, kNonceBytes> nonce;
  if (!base::fill_os_random(nonce)) return crypto_error("rng");
  auto sealed = aes256gcm_seal(bytes_, nonce, {}, dek.bytes());
  // The copies below go into a fixed-size array, so the sealed length is checked first.
  if (!sealed || sealed->size() != kKeyBytes + kTagBytes) return crypto_error("wrap dek");
  WrappedDek out;
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::copy(sealed->begin(), sealed->end(), out.begin() + kNonceBytes);
  return out;
}

// Pass exactly the wrapped field. Extra bytes at the end are not cut off: the tag is taken from
// the last bytes, so a longer input fails to open.
Result<Dek> Kek::unwrap_dek(std::span<const std::uint8_t> wrapped) const {
  if (wrapped.size() < kWrappedDekBytes) return crypto_error("wrapped DEK too short");
  auto nonce = wrapped.first<kNonceBytes>();
  auto plain = aes256gcm_open(bytes_, nonce, {}, wrapped.subspan(kNonceBytes));
  if (!plain) return crypto_error("unwrap dek (wrong KEK or corrupt header)");
  if (plain->size() != kKeyBytes) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return crypto_error("dek must be 32 bytes");
  }
  KeyBytes key;
  std::copy(plain->begin(), plain->end(), key.begin());
  OPENSSL_cleanse(plain->data(), plain->size());
  Dek dek(key);
  OPENSSL_cleanse(key.data(), key.size());
  return dek;
}

// Prints the id and no key bytes, which makes it fit for logs.
std::string Kek::debug_string() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "Kek { kek_id: %016llx }",
                static_cast<unsigned long long>(kek_id_));
  return buf;
}

// One keyfile that cannot be read or parsed fails the whole load, older ones included.
Result<Keyring> Keyring::load(posfile::FileSystem& fs, const std::filesystem::path& current,
                              const std::vector<std::filesystem::path>& previous) {
  Kek kek = KV_TRY(Kek::from_keyfile(fs, current));
  std::vector<Kek> older;
  older.reserve(previous.size());
  for (const auto& path : previous) older.push_back(KV_TRY(Kek::from_keyfile(fs, path)));
  return Keyring(std::move(kek), std::move(older));
}

// With an id, the one matching key is used and the others are not tried. Without one, the keys are
// tried in turn, the current one first, and the authentication tag decides which fits.
Result<Dek> Keyring::unwrap_dek(std::optional<std::uint64_t> kek_id,
                                std::span<const std::uint8_t> wrapped) const {
  if (kek_id) {
    const Kek* match = current_.kek_id() == *kek_id ? &current_ : nullptr;
    for (std::size_t i = 0; match == nullptr && i < previous_.size(); ++i) {
      if (previous_[i].kek_id() == *kek_id) match = &previous_[i];
    }
    if (match == nullptr) {
      return crypto_error(
          "no configured KEK matches this file's kek_id — was the old keyfile removed from "
          "encryption.at_rest_previous_keyfiles before the rewrap sweep finished?");
    }
    auto dek = match->unwrap_dek(wrapped);
    // The id already matched, so a failure here points to damaged bytes and not to a missing key;
    // it is therefore reported as corruption instead of a crypto error.
    if (!dek) {
      return std::unexpected(StorageError::corruption(
          0,
          "wrapped DEK fails authentication under its own (configured) KEK — the file's key "
          "envelope is damaged"));
    }
    return dek;
  }
  auto result = current_.unwrap_dek(wrapped);
  // Stops at the first key that opens the Dek. If none does, the error returned is that of the
  // last key tried.
  for (std::size_t i = 0; !result && i < previous_.size(); ++i) {
    result = previous_[i].unwrap_dek(wrapped);
  }
  return result;
}

}  // namespace kvoril_storage::crypto
