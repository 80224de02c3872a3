/*
 * Builds the secrets behind password logins and checks logins against them. At start-up
 * load_or_create_decoy_key yields the key that make() puts into a state, along with a throw-away
 * credential, a pepper and an empty cache; add_user then fills the account map. A login looks up
 * its account, takes its challenge from salt_for and ends in verify (a SCRAM proof) or
 * verify_password (a plain password, through the cache of derived keys). The checks change only
 * the locked cache and the atomic counters; users_ has no lock, so add_user must be finished
 * before logins start.
 */
#include "kvoril_server/auth/authn.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvoril_server::authn {
namespace {

AuthError random_error(const crypto::RandomError& e) {
  return {AuthError::Kind::Random, e.message};
}

// Reads errno when called, so the read and rename failures below build their error before they
// clean up: close or unlink could overwrite the reason.
AuthError io_error(const std::string& what, const std::string& path) {
  return {AuthError::Kind::Io, what + " " + path + ": " + std::strerror(errno)};
}

// Lowest byte first, whatever the machine's byte order: 15000 (0x3A98) in 4 bytes is appended as
// 98 3A 00 00.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::expected<void, AuthError> write_all_fd(int fd, const std::uint8_t* p, std::size_t n,
                                            const std::string& path) {
  // One write may take only part of the data: if 20 of 32 bytes are taken, p moves on by 20 and
  // the loop writes the other 12.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(io_error("cannot write", path));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Fills a temporary file and renames it, so the final name never stands for a half-written key.
std::expected<DecoyKey, AuthError> create_decoy_key(const std::string& dir,
                                                    const std::string& path) {
  DecoyKey key{};
  // Drawn before any file is touched, so a failing random source leaves the directory as it was.
  if (auto r = crypto::fill_random(key); !r) return std::unexpected(random_error(r.error()));
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error("cannot create", tmp));
  // A leftover temporary file would keep its old mode.
  bool ok = ::fchmod(fd, 0600) == 0;
  auto wrote = ok ? write_all_fd(fd, key.data(), key.size(), tmp)
                  : std::unexpected(io_error("cannot chmod", tmp));
  // Synced before the rename; otherwise a crash could leave the final name on a file without its
  // data, which the next start would refuse as damaged.
  if (wrote && ::fsync(fd) != 0) wrote = std::unexpected(io_error("cannot sync", tmp));
  ::close(fd);
  if (!wrote) {
    ::unlink(tmp.c_str());
    return std::unexpected(wrote.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = io_error("cannot rename to", path);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  // The key must survive a crash, or unknown names would get new salts after it.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(io_error("cannot open", dir));
  int synced = ::fsync(dfd);
  ::close(dfd);
  // The key file already has its final name here, so a start after this error loads that key and
  // does not make another.
  if (synced != 0) return std::unexpected(io_error("cannot sync", dir));
  return key;
}

}  // namespace

std::expected<DecoyKey, AuthError> load_or_create_decoy_key(const std::string& data_dir) {
  std::string path = data_dir + "/" + kDecoyFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file leads to a new key. Any other failure, such as a denied permission, is
    // reported, so an existing key is not replaced.
    if (errno != ENOENT) return std::unexpected(io_error("cannot open", path));
    return create_decoy_key(data_dir, path);
  }
  // One byte more than a key, so that an oversized file shows: 32 bytes end with have at 32, while
  // 33 or more stop the loop at 33 and fail the length check.
  std::uint8_t buf[kDecoyKeyLen + 1];
  std::size_t have = 0;
  while (have < sizeof buf) {
    ssize_t r = ::read(fd, buf + have, sizeof buf - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      auto e = io_error("cannot read", path);
      ::close(fd);
      return std::unexpected(e);
    }
    if (r == 0) break;
    have += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (have != kDecoyKeyLen) {
    return std::unexpected(AuthError{AuthError::Kind::Io,
                                     "decoy key file " + path + " is damaged: expected 32 bytes"});
  }
  DecoyKey key{};
  std::memcpy(key.data(), buf, kDecoyKeyLen);
  return key;
}

std::expected<AuthState, AuthError> AuthState::make(const DecoyKey& decoy_key, bool required) {
  AuthState state;
  state.required_ = required;
  state.decoy_key_ = decoy_key;
  // The password is dropped on return; only the credential derived from it stays, for verify and
  // verify_password to work against when there is no account.
  std::array<std::uint8_t, 32> password{};
  std::array<std::uint8_t, kvoril_auth::scram::kSaltLen> salt{};
  if (auto r = crypto::fill_random(password); !r) return std::unexpected(random_error(r.error()));
  if (auto r = crypto::fill_random(salt); !r) return std::unexpected(random_error(r.error()));
  // Fresh for each state, so cache keys of one run mean nothing in another.
  if (auto r = crypto::fill_random(state.pepper_); !r) {
    return std::unexpected(random_error(r.error()));
  }
  state.decoy_ = ScramCredential::derive(crypto::hex(password), salt, kIterations);
  // The checks use both pointers without a null test, so they must be set before the state is
  // handed out. A moved-from state has lost them.
  state.cache_ = std::make_unique<base::Mutex<Cache>>("auth cache");
  state.counters_ = std::make_unique<Counters>();
  return state;
}

// Still needs random bytes and a decoy credential, because verify_password works in this mode too.
std::expected<AuthState, AuthError> AuthState::disabled(const DecoyKey& decoy_key) {
  return make(decoy_key, false);
}

std::expected<AuthState, AuthError> AuthState::required(const DecoyKey& decoy_key) {
  return make(decoy_key, true);
}

std::expected<void, AuthError> AuthState::add_user(std::string_view user, std::string_view password,
                                                   std::string_view role) {
  std::array<std::uint8_t, kvoril_auth::scram::kSaltLen> salt{};
  // A failure here returns before users_ is touched, so an existing account of that name stays
  // valid.
  if (auto r = crypto::fill_random(salt); !r) return std::unexpected(random_error(r.error()));
  UserAccount account{ScramCredential::derive(password, salt, kIterations), std::string(role)};
  users_.insert_or_assign(std::string(user), std::move(account));
  return {};
}

// Gives a copy, so a login that holds it keeps its credential even if the map entry is replaced.
std::optional<UserAccount> AuthState::account(std::string_view user) const {
  auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::pair<std::vector<std::uint8_t>, std::uint32_t> AuthState::salt_for(
    const std::optional<UserAccount>& account, std::string_view user) const {
  if (account) return {account->credential.salt, account->credential.iterations};
  // The salt depends on the key and the name alone, so asking twice about an unknown name gives
  // the same answer, as it does for a real account.
  crypto::Digest mac = crypto::hmac_sha256(decoy_key_, crypto::as_bytes(user));
  return {std::vector<std::uint8_t>(mac.begin(), mac.begin() + kvoril_auth::scram::kSaltLen),
          kIterations};
}

std::expected<std::string, AuthError> AuthState::server_nonce(std::string_view client_nonce) const {
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = crypto::fill_random(bytes); !r) return std::unexpected(random_error(r.error()));
  return std::string(client_nonce) + "." + crypto::hex(bytes);
}

std::expected<AuthState::Verified, AuthError> AuthState::verify(
    const std::optional<UserAccount>& account, crypto::Bytes auth_message,
    const crypto::Digest& proof, std::string_view fallback_principal) const {
  // Returns before the counter, so logins in disabled mode do not show in password_checks().
  if (!required_) return Verified{std::string(fallback_principal), {}};
  counters_->checks.fetch_add(1, std::memory_order_relaxed);
  if (account) {
    if (auto sig = account->credential.verify(auth_message, proof)) {
      // The principal is the account's role, not the user name.
      return Verified{account->role, *sig};
    }
  } else {
    // Same work as a known user; the outcome is discarded.
    (void)decoy_.verify(auth_message, proof);
  }
  return std::unexpected(AuthError::failed());
}

std::optional<std::string> AuthState::verify_password(const std::optional<UserAccount>& account,
                                                      std::string_view user,
                                                      std::string_view password) const {
  counters_->checks.fetch_add(1, std::memory_order_relaxed);
  // For an unknown name this is only something to compare with; the result is refused below
  // whatever the comparison says.
  const ScramCredential& cred = account ? account->credential : decoy_;
  // One decoy salt for every unknown name would be derived once and then answered from the
  // cache, which tells unknown names from known ones by time.
  auto [salt, iterations] = salt_for(account, user);
  crypto::Digest stored = cached_stored_key(password, salt, iterations);
  // Takes the same time wherever the digests differ, so timing does not show how many leading
  // bytes matched.
  bool equal = CRYPTO_memcmp(stored.data(), cred.stored_key.data(), stored.size()) == 0;
  if (!account || !equal) return std::nullopt;
  return account->role;
}

// Gives the stored key for a password and salt, from the cache or by deriving it. Right and wrong
// passwords are cached alike, since the comparison happens in the caller.
crypto::Digest AuthState::cached_stored_key(std::string_view password, crypto::Bytes salt,
                                            std::uint32_t iterations) const {
  // The cache is keyed by a peppered digest, so it never holds a password or a plain hash of one.
  std::vector<std::uint8_t> material(pepper_.begin(), pepper_.end());
  // The lengths keep the fields apart: without them password "ab" with salt "c" would give the
  // same bytes as "a" with "bc".
  append_le(material, password.size(), 8);
  material.insert(material.end(), password.begin(), password.end());
  append_le(material, salt.size(), 8);
  material.insert(material.end(), salt.begin(), salt.end());
  append_le(material, iterations, 4);
  crypto::Digest key = crypto::sha256(material);
  std::fill(material.begin(), material.end(), 0);

  // The inner optional stays empty until the first insert. If the lock is not obtained, the lookup
  // counts as a miss.
  if (auto guard = cache_->try_lock(); guard && **guard) {
    if (auto it = (**guard)->find(key); it != (**guard)->end()) return it->second;
  }
  // The derivation is the expensive part and runs outside the lock.
  counters_->derivations.fetch_add(1, std::memory_order_relaxed);
  // Two threads that miss on the same pair both derive; the later insert overwrites an equal
  // value.
  crypto::Digest stored = ScramCredential::derive(password, salt, iterations).stored_key;
  // Without the lock the result is still returned, just not remembered.
  if (auto guard = cache_->try_lock()) {
    Cache& cache = **guard;
    if (!cache) cache.emplace();
    // Makes room before inserting: 1024 entries become 768, then 769 with the new one. The map is
    // ordered by digest, so the lowest digests go, not the oldest entries.
    if (cache->size() >= kCacheMax) {
      auto end = cache->begin();
      std::advance(end, kCacheEvict);
      cache->erase(cache->begin(), end);
    }
    cache->insert_or_assign(key, stored);
  }
  return stored;
}

// Zero can mean an unused cache or a lock that was not obtained.
std::size_t AuthState::cached_stored_keys() const {
  auto guard = cache_->try_lock();
  if (!guard || !**guard) return 0;
  return (**guard)->size();
}

}  // namespace kvoril_server::authn
