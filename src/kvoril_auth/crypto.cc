/*
 * Wraps OpenSSL's digest and MAC calls in functions that return plain values, and hands out random
 * bytes from a replaceable source. Both the one-shot HMAC and PBKDF2 run through a keyed Hmac
 * object, which borrows one algorithm handle shared by the process. A failed OpenSSL call ends in
 * require, whereas a failing random source comes back to the caller as an error. That source lives
 * in a function-local static, and its mutex must be held for each use or swap.
 */
#include "kvoril_auth/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <mutex>
#include <utility>

#include "base/random.h"
#include "base/thread.h"

namespace kvoril_auth::crypto {
namespace {

// OpenSSL only fails here on allocation failure or a broken installation: neither is reachable
// from input, so it stops the thread.
void require(bool ok, const char* what) {
  if (!ok) base::stop_thread(std::string("openssl ") + what + " failed");
}

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Fetched on first use and kept in a static, because a fetch is a provider lookup too slow to
// repeat for each MAC. Callers borrow the pointer and must not free it.
EVP_MAC* hmac_algorithm() {
  static std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  require(mac != nullptr, "HMAC fetch");
  return mac.get();
}

// One HMAC-SHA-256 keyed once and run many times (PBKDF2 runs it per iteration).
class Hmac {
 public:
  explicit Hmac(Bytes key) : ctx_(EVP_MAC_CTX_new(hmac_algorithm())) {
    require(ctx_ != nullptr, "HMAC context");
    char digest[] = "SHA256";
    // The parameter points at digest without copying it, and length 0 makes OpenSSL measure the
    // string, so the array must stay terminated and alive until EVP_MAC_init has read it.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key still has to be set as a key, so pass a valid pointer.
    static const std::uint8_t kEmpty = 0;
    require(EVP_MAC_init(ctx_.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) == 1,
            "HMAC init");
  }

  Digest mac(Bytes a, Bytes b = {}) {
    // A null key keeps the one set in the constructor and starts a new message; without this the
    // finished context could not be used for the next call.
    require(EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1, "HMAC reinit");
    if (!a.empty()) require(EVP_MAC_update(ctx_.get(), a.data(), a.size()) == 1, "HMAC update");
    if (!b.empty()) require(EVP_MAC_update(ctx_.get(), b.data(), b.size()) == 1, "HMAC update");
    Digest out{};
    std::size_t len = 0;
    require(EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) == 1 && len == out.size(),
            "HMAC final");
    return out;
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx_;
};

std::mutex& source_mutex() {
  static std::mutex mu;
  return mu;
}

RandomSource& source_slot() {
  static RandomSource source = [](std::span<std::uint8_t> out) {
    return base::fill_os_random(out);
  };
  return source;
}

}  // namespace

Digest sha256(Bytes data) {
  Digest out{};
  unsigned int len = 0;
  require(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 &&
              len == out.size(),
          "SHA-256");
  return out;
}

Digest hmac_sha256(Bytes key, Bytes message) { return Hmac(key).mac(message); }

Digest pbkdf2_hmac_sha256(Bytes password, Bytes salt, std::uint32_t iterations) {
  static constexpr std::uint8_t kBlockOne[4] = {0, 0, 0, 1};
  Hmac prf(password);
  // The salt and the big-endian block number 1 go in as two updates, which hash like one joined
  // buffer.
  Digest u = prf.mac(salt, kBlockOne);
  Digest result = u;
  // The first HMAC already sits in result, so the loop starts at 1: three iterations run it for i
  // = 1 and 2, while 0 and 1 skip it.
  for (std::uint32_t i = 1; i < iterations; ++i) {
    u = prf.mac(u);
    for (std::size_t b = 0; b < kDigestLen; ++b) result[b] ^= u[b];
  }
  return result;
}

std::string hex(Bytes data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

std::expected<void, RandomError> try_fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  // Held while the source runs, so fills take turns. A source must not call back into these
  // functions or create a ScopedRandomSource, since std::mutex is not recursive.
  std::lock_guard lock(source_mutex());
  auto filled = source_slot()(out);
  if (!filled)
    return std::unexpected(RandomError{"OS entropy source read failed: " + filled.error()});
  return {};
}

std::expected<void, RandomError> fill_random(std::span<std::uint8_t> out) {
  return try_fill_random(out);
}

ScopedRandomSource::ScopedRandomSource(RandomSource source) {
  std::lock_guard lock(source_mutex());
  // Each guard remembers the source it displaced, so nested guards must end in reverse order or an
  // outdated source is put back.
  previous_ = std::exchange(source_slot(), std::move(source));
}

ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard lock(source_mutex());
  source_slot() = std::move(previous_);
}

}  // namespace kvoril_auth::crypto
