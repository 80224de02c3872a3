/*
 * Exercises the authentication state and the decoy key file through their public functions. Most
 * tests start from a state with one account, alice, and play the client's part themselves by
 * computing proofs from the announced salt. The cache and the cost of a check are observed through
 * cached_stored_keys() and derivations(), not by measuring time. The last two tests cover failing
 * random bytes and the key file on disk.
 */
#include "kvoril_server/auth/authn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kvoril_proto/handshake.h"

namespace kvoril_server::authn {
namespace {

namespace fs = std::filesystem;
using kvoril_auth::scram::client_proof_salted;
using kvoril_auth::scram::server_signature_salted;

// Equal bytes stand for the same server and different bytes for another one.
DecoyKey key_of(std::uint8_t b) {
  DecoyKey k{};
  k.fill(b);
  return k;
}

// AuthState can only be moved, so the value is moved out of the expected that holds it.
AuthState required_with_alice() {
  auto state = AuthState::required(key_of(1));
  EXPECT_TRUE(state);
  EXPECT_TRUE(state->add_user("alice", "s3cret", "admin"));
  return std::move(*state);
}

// What a client sends for a password against the challenge the state announces.
crypto::Digest proof_for(const AuthState& state, std::string_view user, std::string_view password,
                         const std::string& message) {
  // An unknown user gets the decoy salt here, so the proof made for such a name is well-formed and
  // fails only in verify.
  auto [salt, iterations] = state.salt_for(state.account(user), user);
  auto salted = crypto::pbkdf2_hmac_sha256(crypto::as_bytes(password), salt, iterations);
  return client_proof_salted(salted, crypto::as_bytes(message));
}

TEST(AuthState, DisabledModeAcceptsAnyProofAsTheFallbackPrincipal) {
  auto state = AuthState::disabled(key_of(1));
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->is_required());
  // Neither an account nor a real proof is given: disabled mode returns before it looks at either.
  auto got = state->verify(std::nullopt, crypto::as_bytes("m"), crypto::Digest{}, "root");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->principal, "root");
  EXPECT_EQ(got->signature, crypto::Digest{});
}

TEST(AuthState, ScramLoginSucceedsOnlyWithTheRightPassword) {
  AuthState state = required_with_alice();
  auto account = state.account("alice");
  ASSERT_TRUE(account);
  auto [salt, iterations] = state.salt_for(account, "alice");
  auto nonce = state.server_nonce("cn");
  ASSERT_TRUE(nonce);
  // Both sides must compute over the same text, so the message is built from the very nonce, salt
  // and iterations announced above.
  std::string message =
      kvoril_proto::handshake::auth_message("alice", "cn", *nonce, salt, iterations);

  auto ok = state.verify(account, crypto::as_bytes(message),
                         proof_for(state, "alice", "s3cret", message), "root");
  ASSERT_TRUE(ok);
  // The role comes back, neither the login name "alice" nor the fallback "root".
  EXPECT_EQ(ok->principal, "admin");
  // Recomputed from the password on the client's side, to show that the server's signature can be
  // checked without its stored credential.
  auto salted = crypto::pbkdf2_hmac_sha256(crypto::as_bytes("s3cret"), salt, iterations);
  EXPECT_EQ(ok->signature, server_signature_salted(salted, crypto::as_bytes(message)));

  auto wrong = state.verify(account, crypto::as_bytes(message),
                            proof_for(state, "alice", "guess", message), "root");
  // The password is alice's real one, so only the missing account can cause the refusal.
  auto unknown = state.verify(std::nullopt, crypto::as_bytes(message),
                              proof_for(state, "mallory", "s3cret", message), "root");
  ASSERT_FALSE(wrong);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(wrong.error().to_string(), "authentication failed");
  // Text and kind must both match, or a caller could tell an unknown name from a wrong password.
  EXPECT_EQ(unknown.error().to_string(), wrong.error().to_string());
  EXPECT_EQ(unknown.error().kind, wrong.error().kind);
}

TEST(AuthState, UnknownNamesGetAStablePerServerDecoySalt) {
  AuthState a = required_with_alice();
  auto b = AuthState::required(key_of(1));  // the same server after a restart
  auto other = AuthState::required(key_of(2));
  ASSERT_TRUE(b && other);
  auto [salt_x, it_x] = a.salt_for(std::nullopt, "x");
  EXPECT_EQ(it_x, 15000u);
  EXPECT_EQ(salt_x.size(), 16u);
  // State b drew its own pepper and decoy credential; the salts still agree because they depend
  // only on the decoy key and the name.
  EXPECT_EQ(salt_x, b->salt_for(std::nullopt, "x").first);
  EXPECT_NE(salt_x, a.salt_for(std::nullopt, "y").first);
  EXPECT_NE(salt_x, other->salt_for(std::nullopt, "x").first);
  auto alice = a.account("alice");
  EXPECT_EQ(a.salt_for(alice, "alice").first, alice->credential.salt);
}

TEST(AuthState, ServerNonceExtendsTheClientNonce) {
  AuthState state = required_with_alice();
  auto n1 = state.server_nonce("cn");
  auto n2 = state.server_nonce("cn");
  ASSERT_TRUE(n1 && n2);
  // 2 characters of "cn", 1 dot and 32 hex digits make 35.
  EXPECT_EQ(n1->size(), 35u);
  EXPECT_EQ(n1->substr(0, 3), "cn.");
  // The search starts after "cn." at index 3; npos means that no other character was found.
  EXPECT_EQ(n1->find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_NE(*n1, *n2);
}

TEST(AuthState, AddUserReplacesTheAccountWithANewSalt) {
  AuthState state = required_with_alice();
  // A copy, so it still holds the old salt after the account is replaced.
  auto first = state.account("alice");
  ASSERT_TRUE(state.add_user("alice", "other", "reader"));
  auto second = state.account("alice");
  EXPECT_EQ(second->role, "reader");
  EXPECT_NE(second->credential.salt, first->credential.salt);
  EXPECT_EQ(state.verify_password(second, "alice", "s3cret"), std::nullopt);
  EXPECT_EQ(state.verify_password(second, "alice", "other"), "reader");
  EXPECT_FALSE(state.account("bob"));
}

TEST(AuthState, PasswordChecksAreCachedAndBounded) {
  AuthState state = required_with_alice();
  auto alice = state.account("alice");
  EXPECT_EQ(state.verify_password(alice, "alice", "s3cret"), "admin");
  EXPECT_EQ(state.cached_stored_keys(), 1u);
  EXPECT_EQ(state.verify_password(alice, "alice", "s3cret"), "admin");  // answered from the cache
  EXPECT_EQ(state.cached_stored_keys(), 1u);
  EXPECT_EQ(state.verify_password(alice, "alice", "wrong"), std::nullopt);
  EXPECT_EQ(state.verify_password(std::nullopt, "bob", "s3cret"), std::nullopt);
  // Three pairs of password and salt so far: alice's right one, alice's wrong one, and bob's with
  // his decoy salt. Failed checks take a place too.
  EXPECT_EQ(state.cached_stored_keys(), 3u);

  // A cheap credential keeps filling the cache fast.
  const std::uint8_t salt[] = {1};
  // One iteration in place of 15000 makes the thousand derivations below quick. The direct derive
  // call does not go through the cache.
  UserAccount cheap{ScramCredential::derive("pw", salt, 1), "cheap"};
  std::optional<UserAccount> acct = cheap;
  // The cache already holds 3 entries, so 1021 new passwords, p0 to p1020, fill it to 1024.
  for (int i = 0; state.cached_stored_keys() < kCacheMax; ++i) {
    state.verify_password(acct, "cheap", "p" + std::to_string(i));
  }
  EXPECT_EQ(state.cached_stored_keys(), 1024u);
  EXPECT_EQ(state.verify_password(acct, "cheap", "pw"), "cheap");
  // "pw" was not cached yet, so this check found 1024 entries, evicted 256 and added one: 1024 -
  // 256 + 1 = 769.
  EXPECT_EQ(state.cached_stored_keys(), 769u);
}

// Whether a name exists must not show in the work a Basic check does: each name's first try of
// a password derives a key, known or not, and a repeat of the same pair is answered from the
// cache for both alike.
TEST(AuthState, UnknownNamesCostTheDerivationsOfKnownOnes) {
  AuthState state = required_with_alice();
  auto alice = state.account("alice");
  struct Try {
    std::string name;
    bool known;
  } tries[] = {{"alice", true}, {"bob", false}, {"carol", false}, {"dave", false}};
  // A second password shows that an unknown name costs a derivation for each new guess, not just
  // for its first.
  for (const char* password : {"guess-1", "guess-2"}) {
    for (const Try& t : tries) {
      SCOPED_TRACE(t.name + " " + password);
      std::uint64_t before = state.derivations();
      EXPECT_EQ(state.verify_password(t.known ? alice : std::nullopt, t.name, password),
                std::nullopt);
      // The difference is taken around one call, so the derivations of earlier tries do not count.
      EXPECT_EQ(state.derivations() - before, 1u);
      before = state.derivations();
      (void)state.verify_password(t.known ? alice : std::nullopt, t.name, password);
      EXPECT_EQ(state.derivations() - before, 0u);
    }
  }
  // 2 passwords, 4 names and 2 calls each make 16 checks; the calls answered from the cache count
  // as well.
  EXPECT_EQ(state.password_checks(), 16u);
}

TEST(AuthState, FailingRandomSourceFailsClosed) {
  // Built while random bytes are still available, so that add_user and server_nonce are tested on
  // a working state.
  AuthState state = required_with_alice();
  crypto::ScopedRandomSource broken(
      [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected("no entropy");
      });
  EXPECT_FALSE(AuthState::required(key_of(1)));
  EXPECT_FALSE(AuthState::disabled(key_of(1)));
  auto added = state.add_user("bob", "pw", "bob");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, AuthError::Kind::Random);
  // The salt is drawn before the map is changed, so the failed call leaves no account behind.
  EXPECT_FALSE(state.account("bob"));
  EXPECT_FALSE(state.server_nonce("cn"));

  fs::path dir = fs::path(::testing::TempDir()) / "authn_broken_random";
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_FALSE(load_or_create_decoy_key(dir.string()));
  // The key is drawn before the temporary file is opened, so not even that file is left.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(DecoyKeyFile, MadeOnceWithOwnerOnlyModeAndKeptAcrossRestarts) {
  fs::path dir = fs::path(::testing::TempDir()) / "authn_decoy";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto first = load_or_create_decoy_key(dir.string());
  ASSERT_TRUE(first) << first.error().to_string();
  fs::path file = dir / "auth.decoy";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The file exists now, so this call takes the reading path and must give back the same bytes.
  auto again = load_or_create_decoy_key(dir.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  fs::path other = fs::path(::testing::TempDir()) / "authn_decoy_other";
  fs::remove_all(other);
  fs::create_directories(other);
  EXPECT_NE(*load_or_create_decoy_key(other.string()), *first);

  // The temporary stream closes at the end of the statement, so the 5 bytes are in the file before
  // it is loaded.
  std::ofstream(file, std::ios::trunc) << "short";
  auto damaged = load_or_create_decoy_key(dir.string());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, AuthError::Kind::Io);
}

}  // namespace
}  // namespace kvoril_server::authn
