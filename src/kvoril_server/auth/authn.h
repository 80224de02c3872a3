#pragma once
// The server's password-authentication state: the mode (disabled: anonymous access; required:
// logins prove a password), the users made at start-up, the salt and nonce of a SCRAM challenge,
// the proof check of the binary login and the plain password check of HTTP Basic and MQTT.
//
// A name without an account gets a well-formed challenge with a decoy salt and fails with the
// same text after the same work as a wrong password. The decoy salt is the first 16 bytes of
// HMAC-SHA-256(decoy key, user name): stable for a name across restarts of one server, different
// on every server. The decoy key is 32 random bytes kept in the data directory as `auth.decoy`.
//
// Random bytes never fall back to a clock: when the operating system cannot give them, set-up,
// add_user and server_nonce fail, and the login fails closed.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_auth/crypto.h"
#include "kvoril_auth/scram.h"

namespace kvoril_server::authn {

namespace crypto = kvoril_auth::crypto;
using kvoril_auth::scram::ScramCredential;

inline constexpr std::uint32_t kIterations = 15000;
inline constexpr std::size_t kDecoyKeyLen = 32;
inline constexpr const char* kDecoyFileName = "auth.decoy";
inline constexpr const char* kAuthFailed = "authentication failed";
// The stored-key cache evicts kCacheEvict entries once it holds kCacheMax.
inline constexpr std::size_t kCacheMax = 1024;
inline constexpr std::size_t kCacheEvict = 256;

using DecoyKey = std::array<std::uint8_t, kDecoyKeyLen>;

struct AuthError {
  enum class Kind { Failed, Random, Io };
  Kind kind = Kind::Failed;
  std::string message;

  static AuthError failed() { return {Kind::Failed, kAuthFailed}; }
  const std::string& to_string() const { return message; }
};

// Reads the decoy key of a data directory, making it (mode 0600, written crash-safe) at the first
// start. A file of any other size than 32 bytes is refused rather than silently replaced.
std::expected<DecoyKey, AuthError> load_or_create_decoy_key(const std::string& data_dir);

struct UserAccount {
  ScramCredential credential;
  std::string role;
};

class AuthState {
 public:
  static std::expected<AuthState, AuthError> disabled(const DecoyKey& decoy_key);
  static std::expected<AuthState, AuthError> required(const DecoyKey& decoy_key);

  AuthState(AuthState&&) noexcept = default;
  AuthState& operator=(AuthState&&) noexcept = default;

  bool is_required() const { return required_; }

  // Start-up only, before the state is shared. Replaces any account of that name.
  std::expected<void, AuthError> add_user(std::string_view user, std::string_view password,
                                          std::string_view role);
  std::optional<UserAccount> account(std::string_view user) const;

  // The account's salt and iterations, or the user's decoy salt with 15,000 iterations.
  std::pair<std::vector<std::uint8_t>, std::uint32_t> salt_for(
      const std::optional<UserAccount>& account, std::string_view user) const;
  // The client nonce, ".", and 32 lower-case hex digits of fresh random bytes.
  std::expected<std::string, AuthError> server_nonce(std::string_view client_nonce) const;

  struct Verified {
    std::string principal;
    crypto::Digest signature{};
  };
  // Disabled mode succeeds at once with the fallback principal and a zero signature. Otherwise a
  // wrong proof and an unknown user both fail with "authentication failed" after the same work.
  std::expected<Verified, AuthError> verify(const std::optional<UserAccount>& account,
                                            crypto::Bytes auth_message, const crypto::Digest& proof,
                                            std::string_view fallback_principal) const;
  // The account's role when the password is right; the mode is not consulted. A name without an
  // account is checked against its own decoy salt, so it costs a derivation just as a known
  // name's first try of a password does.
  std::optional<std::string> verify_password(const std::optional<UserAccount>& account,
                                             std::string_view user,
                                             std::string_view password) const;

  std::size_t cached_stored_keys() const;
  // Key derivations run and password checks made (verify and verify_password), since start.
  std::uint64_t derivations() const { return counters_->derivations.load(); }
  std::uint64_t password_checks() const { return counters_->checks.load(); }

 private:
  using Cache = std::optional<std::map<crypto::Digest, crypto::Digest>>;
  AuthState() = default;
  static std::expected<AuthState, AuthError> make(const DecoyKey& decoy_key, bool required);
  crypto::Digest cached_stored_key(std::string_view password, crypto::Bytes salt,
                                   std::uint32_t iterations) const;

  bool required_ = false;
  DecoyKey decoy_key_{};
  ScramCredential decoy_;  // a credential of a password nobody knows
  crypto::Digest pepper_{};
  std::map<std::string, UserAccount, std::less<>> users_;
  // Held by pointer so the state can be moved before it is shared.
  std::unique_ptr<base::Mutex<Cache>> cache_;
  struct Counters {
    std::atomic<std::uint64_t> derivations{0};
    std::atomic<std::uint64_t> checks{0};
  };
  std::unique_ptr<Counters> counters_;
};

}  // namespace kvoril_server::authn
