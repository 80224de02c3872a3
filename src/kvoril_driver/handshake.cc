// The client side of the binary login.

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "kvoril_auth/crypto.h"
#include "kvoril_auth/scram.h"
#include "kvoril_driver/client.h"
#include "kvoril_gssapi/handshake.h"
#include "kvoril_proto/frame.h"
#include "kvoril_proto/handshake.h"

namespace kvoril_driver {
namespace {

namespace crypto = kvoril_auth::crypto;
namespace frame = kvoril_proto::frame;
namespace hs = kvoril_proto::handshake;
namespace gss = kvoril_gssapi::imp;

// The hello carries the nonce in hex, so it is twice this many characters long.
constexpr std::size_t kNonceBytes = 24;

std::atomic<std::uint64_t> scram_logins{0};
std::atomic<std::uint64_t> gssapi_logins{0};

using CacheKey = std::tuple<std::string, std::vector<std::uint8_t>, std::uint32_t>;
// Guards `cache`, both the optional and the map inside it.
std::mutex cache_mu;
// Empty until the first derived key is stored. size() reports 0 until then.
std::optional<std::map<CacheKey, crypto::Digest>> cache;

// PBKDF2 runs outside the lock; two logins missing together may both derive it.
crypto::Digest salted_password(const std::string& password, const std::vector<std::uint8_t>& salt,
                               std::uint32_t iterations) {
  // Holds the three inputs of the derivation, so a hit equals a fresh result, and a new salt or
  // iteration count simply misses. The user name plays no part.
  CacheKey key{password, salt, iterations};
  {
    std::lock_guard lock(cache_mu);
    if (cache) {
      auto it = cache->find(key);
      if (it != cache->end()) return it->second;
    }
  }
  // The slow step, up to kMaxIterations rounds. Under the lock it would hold up other logins, even
  // those that would hit.
  crypto::Digest salted = crypto::pbkdf2_hmac_sha256(crypto::as_bytes(password), salt, iterations);
  std::lock_guard lock(cache_mu);
  if (!cache) cache.emplace();
  // A full cache is emptied as a whole: with 64 entries stored, the next insert leaves 1. Dropped
  // keys are derived again when needed.
  if (cache->size() >= kSaltedCacheMax) cache->clear();
  (*cache)[std::move(key)] = salted;
  return salted;
}

DResult<std::string> client_nonce() {
  std::array<std::uint8_t, kNonceBytes> bytes{};
  if (auto r = crypto::fill_random(bytes); !r) return std::unexpected(DriverError::auth(r.error().message));
  return crypto::hex(bytes);
}

// Failures to write or read a frame, here and in receive, become Connection errors. Frames that
// arrive but do not decode are reported by the callers.
DResult<void> send(kvoril_net::Stream& stream, const std::vector<std::uint8_t>& payload) {
  if (auto r = frame::write_frame(stream, payload); !r)
    return std::unexpected(DriverError::connection(r.error()));
  return {};
}

DResult<std::vector<std::uint8_t>> receive(kvoril_net::Stream& stream) {
  auto r = frame::read_frame(stream);
  if (!r) return std::unexpected(DriverError::connection(r.error()));
  return std::move(*r);
}

}  // namespace

namespace handshake {

std::uint64_t logins() { return scram_logins.load(); }

DResult<void> run(kvoril_net::Stream& stream, const std::string& user,
                  const std::string& password) {
  scram_logins.fetch_add(1);
  auto nonce = client_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  if (auto r = send(stream, hs::AuthStart{user, *nonce, hs::kMechScram}.encode()); !r) return r;
  auto frame1 = receive(stream);
  if (!frame1) return std::unexpected(frame1.error());
  auto challenge = hs::AuthChallenge::decode(*frame1);
  if (!challenge) return std::unexpected(DriverError::protocol(challenge.error()));
  // Checked before the derivation, so a huge count costs no work here. Both bounds are allowed:
  // 4096 passes and 4095 does not.
  if (challenge->iterations < kMinIterations || challenge->iterations > kMaxIterations)
    return std::unexpected(
        DriverError::auth(fmt::format("server asked for {} iterations", challenge->iterations)));
  // Built from the values as they were received, and used for both the proof and the expected
  // signature. The server has to arrive at the same bytes, or the login fails.
  std::string message = hs::auth_message(user, *nonce, challenge->server_nonce, challenge->salt,
                                         challenge->iterations);
  crypto::Digest salted = salted_password(password, challenge->salt, challenge->iterations);
  hs::AuthFinish finish{
      kvoril_auth::scram::client_proof_salted(salted, crypto::as_bytes(message))};
  if (auto r = send(stream, finish.encode()); !r) return r;
  auto frame2 = receive(stream);
  if (!frame2) return std::unexpected(frame2.error());
  auto outcome = hs::AuthOutcome::decode(*frame2);
  if (!outcome) return std::unexpected(DriverError::protocol(outcome.error()));
  // refused() sets `login_refused`, which marks this as the server's answer and not one of the
  // client's own checks, which use auth().
  if (const auto* f = std::get_if<hs::AuthOutcome::Failure>(&outcome->result))
    return std::unexpected(DriverError::refused(f->message));
  // A server without authentication signs nothing; only a password gives a signature to check.
  if (!password.empty()) {
    // std::get throws on any other alternative, so this relies on the Failure branch above having
    // returned.
    const auto& got = std::get<hs::AuthOutcome::Success>(outcome->result).signature;
    crypto::Digest want =
        kvoril_auth::scram::server_signature_salted(salted, crypto::as_bytes(message));
    // For example, the zero signature of a server without authentication ends here when a password
    // was given.
    if (got != want) return std::unexpected(DriverError::auth("server signature mismatch"));
  }
  return {};
}

}  // namespace handshake

namespace handshake_gssapi {

std::uint64_t logins() { return gssapi_logins.load(); }

DResult<void> run(kvoril_net::Stream& stream, const std::string& user, const std::string& spn) {
  gssapi_logins.fetch_add(1);
  // Runs before the first send, so missing credentials fail without a word to the server.
  auto created = gss::ClientHandshake::create(spn);
  if (!created)
    return std::unexpected(DriverError::auth("gssapi init failed (did you kinit?): " +
                                             created.error().to_string()));
  // Holds the initiator while it still expects a token from the server, so whether it is empty
  // also serves as the state of the exchange.
  std::optional<gss::ClientHandshake> context = std::move(created->first);
  auto nonce = client_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  if (auto r = send(stream, hs::AuthStart{user, *nonce, hs::kMechGssapi}.encode()); !r) return r;
  // The first token follows the hello directly, without waiting for a reply. The server must read
  // two frames before it answers.
  if (auto r = send(stream, hs::AuthToken{std::move(created->second)}.encode()); !r) return r;
  // `context` is empty once the exchange has authenticated the server.
  while (true) {
    auto frame = receive(stream);
    if (!frame) return std::unexpected(frame.error());
    // A frame is tried as a token first. One that does not decode as a token falls through to the
    // outcome below.
    if (auto token = hs::AuthToken::decode(*frame)) {
      if (!context) return std::unexpected(DriverError::auth("gssapi: unexpected server token"));
      // step() uses up the context, so it is cleared at once. A Continue fills it again, while
      // Done or an error leaves it empty.
      auto stepped = std::move(*context).step(token->token);
      context.reset();
      if (!stepped) return std::unexpected(DriverError::auth(stepped.error().to_string()));
      if (auto* more = std::get_if<gss::ClientHandshake::Continue>(&*stepped)) {
        context.emplace(std::move(more->next));
        if (auto r = send(stream, hs::AuthToken{std::move(more->token)}.encode()); !r) return r;
      } else if (auto& done = std::get<gss::ClientHandshake::Done>(*stepped); done.token) {
        // Done may still carry a last token for the server, which has to go out before waiting for
        // the outcome.
        if (auto r = send(stream, hs::AuthToken{std::move(*done.token)}.encode()); !r) return r;
      }
      // Finishing the token exchange does not end the login. The loop goes on until the server
      // sends its outcome.
      continue;
    }
    auto outcome = hs::AuthOutcome::decode(*frame);
    if (!outcome) return std::unexpected(DriverError::auth("gssapi: unexpected handshake frame"));
    if (const auto* f = std::get_if<hs::AuthOutcome::Failure>(&outcome->result))
      return std::unexpected(DriverError::auth(f->message));
    // Success counts only once the exchange has authenticated the server.
    if (context) return std::unexpected(DriverError::auth("gssapi: unexpected handshake frame"));
    return {};
  }
}

}  // namespace handshake_gssapi

namespace cached_salted_password {
std::size_t size() {
  std::lock_guard lock(cache_mu);
  return cache ? cache->size() : 0;
}
}  // namespace cached_salted_password

}  // namespace kvoril_driver
