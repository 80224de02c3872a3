/*
 * Runs the server side of one login and returns the user the session runs as, or nothing. `login`
 * first takes a token from the address gate, then `Login::run` reads the opening frame, whose
 * mechanism picks the GSSAPI token loop or the SCRAM challenge and proof. All reads share one
 * buffer and one fixed deadline, so the time left shrinks from frame to frame. Both ways to
 * success mark the slot before they answer, and the address gate hears of the success only after
 * `run` has returned a user.
 */
#include "kvoril_server/binary/login.h"

#include <fmt/format.h>

#include "base/text.h"
#include "kvoril_gssapi/handshake.h"
#include "kvoril_proto/frame.h"
#include "kvoril_proto/handshake.h"

namespace kvoril_server::binary {
namespace {

namespace frame = kvoril_proto::frame;
namespace hs = kvoril_proto::handshake;
namespace gss = kvoril_gssapi::imp;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// One login frame, or nothing when the read fails, the peer is gone or the deadline passed.
bool read_login_frame(kvoril_net::Conn& conn, std::vector<std::uint8_t>& buf, Deadline deadline) {
  if (deadline) {
    // Worked out again for each frame: with 10 seconds in all and 4 used up, the next read gets 6.
    // A deadline already passed ends the login here, before a zero or negative span could be set
    // as the timeout.
    auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    if (!conn.set_read_timeout(left)) return false;
  }
  return frame::read_frame_into(conn, buf, frame::kLoginFrameLimit).has_value();
}

bool send(kvoril_net::Conn& conn, const std::vector<std::uint8_t>& payload) {
  return frame::write_frame(conn, payload).has_value();
}

// The result of sending is dropped, as the login has failed whether or not the client hears it.
void send_failure(kvoril_net::Conn& conn, const std::string& text) {
  (void)send(conn, hs::AuthOutcome{hs::AuthOutcome::Failure{text}}.encode());
}

// One login attempt. It lives only for the `run` call inside `login`, so its references and the
// slot pointer may point at that caller's objects.
class Login {
 public:
  Login(kvoril_net::Conn& conn, Host& host, const std::optional<admission::IpAddr>& peer,
        std::uint64_t limit, Deadline deadline, admission::ConnectionSlots::Slot* slot)
      : conn_(conn), host_(host), peer_(peer), limit_(limit), deadline_(deadline), slot_(slot) {}

  std::optional<std::string> run() {
    if (!read_login_frame(conn_, buf_, deadline_)) return std::nullopt;
    // Later reads refill `buf_` while `start` is still in use, so a decoded message must own its
    // data.
    auto start = hs::AuthStart::decode(buf_);
    if (!start) return std::nullopt;
    if (start->mechanism == hs::kMechGssapi) return gssapi(*start);
    // Any mechanism other than GSSAPI is handled as SCRAM.
    return scram(*start);
  }

 private:
  // Always returns nothing, so that callers can refuse and leave in one return statement.
  std::optional<std::string> deny_gssapi(std::string_view user, const std::string& text) {
    // Counted and logged before the answer, so a client told of its failure finds it counted.
    host_.metrics().hot().login_failures().add(1);
    host_.log_login(user, std::nullopt, false);
    send_failure(conn_, text);
    return std::nullopt;
  }

  // The next AuthToken, or nothing when the read fails or another frame arrives.
  std::optional<kvoril_gssapi::Token> read_token() {
    if (!read_login_frame(conn_, buf_, deadline_)) return std::nullopt;
    auto token = hs::AuthToken::decode(buf_);
    if (!token) return std::nullopt;
    return std::move(token->token);
  }

  std::optional<std::string> gssapi(const hs::AuthStart& start) {
    // This copy must last for the whole exchange: `spn` below is a reference into it.
    const kvoril_config::Config config = host_.config();
    if (!config.auth.gssapi_enabled)
      return deny_gssapi(start.user, "GSSAPI authentication is not enabled");
    auto token = read_token();
    if (!token) return deny_gssapi(start.user, "expected an initial GSSAPI token");
    const std::string& spn = config.auth.gssapi_service_principal;
    // An empty setting is passed as no principal at all, not as an empty name.
    auto acceptor = gss::ServerHandshake::create(
        spn.empty() ? std::nullopt : std::optional<std::string_view>(spn));
    if (!acceptor)
      return deny_gssapi(start.user,
                         fmt::format("GSSAPI unavailable: {}", acceptor.error().to_string()));
    gss::ServerHandshake handshake = std::move(*acceptor);
    while (true) {
      // A step uses up the handshake. On Continue the next state comes back with the token and is
      // moved into `handshake`, so no state is stepped twice.
      auto stepped = std::move(handshake).step(*token);
      if (!stepped)
        return deny_gssapi(start.user, fmt::format("GSSAPI authentication failed: {}",
                                                   stepped.error().to_string()));
      if (auto* more = std::get_if<gss::ServerHandshake::Continue>(&*stepped)) {
        if (!send(conn_, hs::AuthToken{std::move(more->token)}.encode())) return std::nullopt;
        handshake = std::move(more->next);
        token = read_token();
        // A first token that is missing is answered and counted; a later one that does not come
        // ends the login silently.
        if (!token) return std::nullopt;
        continue;
      }
      auto& done = std::get<gss::ServerHandshake::Done>(*stepped);
      // The closing token goes out before the AuthOutcome, even if the principal is then refused.
      if (done.token) (void)send(conn_, hs::AuthToken{std::move(*done.token)}.encode());
      return admit_principal(done.principal);
    }
  }

  // A principal logs in only as the GSSAPI user named by the whole principal, realm included,
  // and never as the configured superuser.
  std::optional<std::string> admit_principal(const std::string& principal) {
    std::optional<std::string> user = host_.external_user_role(principal);
    // An unknown principal and one that maps to the superuser get the same answer.
    if (!user || *user == host_.superuser())
      return deny_gssapi(principal, fmt::format("no GSSAPI user for principal {} (create one with "
                                                "CREATE USER … GSSAPI)",
                                                base::debug_quoted(principal)));
    // The slot is optional; callers without a listener slot pass null.
    if (slot_) slot_->logged_in();
    (void)send(conn_, hs::AuthOutcome{hs::AuthOutcome::Success{}}.encode());
    host_.metrics().hot().logins().add(1);
    host_.log_login(principal, *user, true);
    return user;
  }

  std::optional<std::string> scram(const hs::AuthStart& start) {
    const authn::AuthState& auth = host_.auth();
    // A missing account is not refused here. It goes on empty to `salt_for` and `verify`, so an
    // unknown user is sent a challenge too and gets an answer only after the proof.
    std::optional<authn::UserAccount> account = host_.lookup_account(start.user);
    auto [salt, iterations] = auth.salt_for(account, start.user);
    auto server_nonce = auth.server_nonce(start.client_nonce);
    // Without random bytes no challenge can be fair: the login fails closed.
    if (!server_nonce) return std::nullopt;
    hs::AuthChallenge challenge{salt, iterations, *server_nonce};
    if (!send(conn_, challenge.encode())) return std::nullopt;
    if (!read_login_frame(conn_, buf_, deadline_)) return std::nullopt;
    auto finish = hs::AuthFinish::decode(buf_);
    if (!finish) return std::nullopt;
    // Asked for only once the proof has arrived, so a client that stops after the challenge never
    // reaches the account gate. `check` stays open during the verification and must end either in
    // `passed()` or by being dropped.
    auto check = host_.account_gate().begin(start.user, peer_, limit_);
    if (!check) {
      // Counted before the client can read the refusal, as a failed check is.
      host_.metrics().add(kAuthRefusedRateLimited, 1);
      send_failure(conn_, "too many failed authentication attempts; retry shortly");
      return std::nullopt;
    }
    // Both sides compute the proof over this text, so it has to use the same nonces, salt and
    // iteration count that the challenge carried; a different value would make a correct password
    // fail.
    std::string message =
        hs::auth_message(start.user, start.client_nonce, *server_nonce, salt, iterations);
    auto verified = auth.verify(account, kvoril_auth::crypto::as_bytes(message), finish->proof,
                                host_.superuser());
    if (!verified) {
      // Dropped without `passed()` before the answer goes out, so a client that retries as soon as
      // it reads the failure finds this attempt already closed.
      check.reset();
      host_.metrics().hot().login_failures().add(1);
      host_.log_login(start.user, std::nullopt, false);
      send_failure(conn_, verified.error().message);
      return std::nullopt;
    }
    check->passed();
    if (slot_) slot_->logged_in();
    // The signature lets the client check the server in turn. If it cannot be sent, no user is
    // returned: the login is not counted or logged as a success, and the address's token stays
    // spent.
    if (!send(conn_, hs::AuthOutcome{hs::AuthOutcome::Success{verified->signature}}.encode()))
      return std::nullopt;
    host_.metrics().hot().logins().add(1);
    host_.log_login(start.user, verified->principal, true);
    // The session runs as the principal that `verify` returned, not as the name the client sent.
    return verified->principal;
  }

  kvoril_net::Conn& conn_;
  Host& host_;
  const std::optional<admission::IpAddr>& peer_;
  std::uint64_t limit_;
  Deadline deadline_;
  admission::ConnectionSlots::Slot* slot_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

std::optional<std::string> login(kvoril_net::Conn& conn, Host& host,
                                 const std::optional<admission::IpAddr>& peer, Deadline deadline,
                                 admission::ConnectionSlots::Slot* slot) {
  // One limit serves both gates: the address gate here and the account gate in the SCRAM path.
  std::uint64_t limit = host.config().auth.failed_login_rate_limit;
  // The token is taken before the proof is read, so parallel attempts cannot all pass the gate
  // while none has failed yet.
  if (peer && !host.login_gate().begin(*peer, limit)) {
    host.metrics().add(kAuthRefusedRateLimited, 1);
    return std::nullopt;
  }
  auto user = Login(conn, host, peer, limit, deadline, slot).run();
  // Without a known peer address no token was taken above, so there is none to give back.
  if (user && peer) host.login_gate().succeeded(*peer, limit);
  return user;
}

}  // namespace kvoril_server::binary
