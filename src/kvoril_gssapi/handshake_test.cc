/*
 * Runs client and server handshakes against each other in one process, passing tokens by hand,
 * with tickets and keys from a real test KDC. handshake() is the shared loop for logins that
 * should succeed; the failure tests call create() and step() directly. Tests that need the KDC
 * begin with KVORIL_REQUIRE_KDC, which also puts alice's ticket back in use, so a test may switch
 * users without upsetting the next.
 */
#include "kvoril_gssapi/handshake.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>

#include <cstring>

#include "kvoril_gssapi/testing_kdc.h"

namespace kvoril_gssapi::imp {
namespace {

constexpr const char* kService = "kvoril/localhost@TEST.LOCAL";

// The outcome of a full login, with the client's opening token kept so that a test can send it
// again.
struct Finished {
  std::string principal;
  Token first_client_token;
};

// Runs both sides to completion, failing the test on any error.
GssResult<Finished> handshake(std::optional<std::string_view> acceptor_principal,
                              Acceptor acceptor = Acceptor::KerberosOnly) {
  auto client = ClientHandshake::create(kService);
  if (!client) return std::unexpected(client.error());
  auto server = ServerHandshake::create(acceptor_principal, acceptor);
  if (!server) return std::unexpected(server.error());
  // Copies the opening token; the loop overwrites `to_server` if the client has more to say.
  Finished out{{}, client->second};
  ClientHandshake c = std::move(client->first);
  ServerHandshake s = std::move(*server);
  Token to_server = client->second;
  bool client_done = false;
  // A bound, so that two sides that never finish give an error and not a hang. A plain Kerberos
  // login needs one round: the server finishes on the first token and its last token completes the
  // client.
  for (int round = 0; round < 8; ++round) {
    auto served = std::move(s).step(to_server);
    if (!served) return std::unexpected(served.error());
    Token to_client;
    bool server_done = false;
    if (auto* more = std::get_if<ServerHandshake::Continue>(&*served)) {
      // step() emptied the old handshake, so the loop must go on with the one inside Continue.
      s = std::move(more->next);
      to_client = std::move(more->token);
    } else {
      auto& done = std::get<ServerHandshake::Done>(*served);
      out.principal = done.principal;
      server_done = true;
      if (done.token) to_client = *done.token;
    }
    // The server's last token is delivered here as well, before the server_done test below;
    // without it the client could not verify the server.
    if (!to_client.empty() && !client_done) {
      auto stepped = std::move(c).step(to_client);
      if (!stepped) return std::unexpected(stepped.error());
      if (auto* more = std::get_if<ClientHandshake::Continue>(&*stepped)) {
        c = std::move(more->next);
        to_server = std::move(more->token);
      } else {
        client_done = true;
      }
    }
    if (server_done) {
      // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
      // function with a result.
      EXPECT_TRUE(client_done) << "mutual authentication needs the server's last token";
      return out;
    }
  }
  return std::unexpected(GssError::kerberos("handshake did not finish"));
}

TEST(GssapiHandshake, CompletesWithTheClientsPrincipal) {
  KVORIL_REQUIRE_KDC(kdc);
  struct Case {
    std::optional<std::string_view> acceptor_principal;
    Acceptor acceptor;
  };
  // In the third case the client still sends a bare Kerberos token, so it shows that the SPNEGO
  // acceptor takes one without the wrapping.
  for (const Case& c :
       {Case{std::nullopt, Acceptor::KerberosOnly}, Case{kService, Acceptor::KerberosOnly},
        Case{std::nullopt, Acceptor::SpnegoOrKerberos}}) {
    auto done = handshake(c.acceptor_principal, c.acceptor);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->principal, "alice@TEST.LOCAL");
  }
  // The client reads the default credentials anew in create(), so changing the ticket cache is
  // enough to log in as someone else.
  kdc->use_ticket_of("bob");
  auto bob = handshake(std::nullopt);
  ASSERT_TRUE(bob) << bob.error().to_string();
  EXPECT_EQ(bob->principal, "bob@TEST.LOCAL");
}

TEST(GssapiHandshake, FailuresCarryTheKerberosText) {
  KVORIL_REQUIRE_KDC(kdc);
  // An acceptor bound to a service whose keys are not in the keytab.
  auto server = ServerHandshake::create("nosuch/localhost@TEST.LOCAL");
  // Fails while acquiring the credential, before any token is exchanged.
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().kind(), GssError::Kind::Kerberos);
  EXPECT_TRUE(server.error().to_string().starts_with("kerberos: ")) << server.error().to_string();

  // Bytes that are no token at all.
  auto acceptor = ServerHandshake::create(std::nullopt);
  // Acquiring a credential for any principal in the keytab must work, so that the refusal below
  // comes from the token alone.
  ASSERT_TRUE(acceptor) << acceptor.error().to_string();
  const Token junk = {0x60, 0x03, 0x01, 0x02, 0x03};
  auto refused = std::move(*acceptor).step(junk);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("kerberos: "));

  // A service the KDC does not know: the client fails before it has a token to send.
  auto unknown = ClientHandshake::create("nosuch/localhost@TEST.LOCAL");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().to_string().starts_with("kerberos: "));
  // The parentheses appear only when the minor code is not 0, so this checks that the mechanism's
  // own message was added.
  EXPECT_NE(unknown.error().text().find("("), std::string::npos)
      << "the mechanism's own message follows in parentheses: " << unknown.error().text();
}

TEST(GssapiHandshake, NoTicketFailsAtTheStart) {
  KVORIL_REQUIRE_KDC(kdc);
  kdc->use_no_ticket();
  auto client = ClientHandshake::create(kService);
  // Put back before the assertions, because a failing ASSERT leaves the test at once.
  kdc->use_ticket_of("alice");
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().to_string().starts_with("kerberos: ")) << client.error().to_string();
}

TEST(GssapiHandshake, ReplayedTokenIsRefused) {
  KVORIL_REQUIRE_KDC(kdc);
  // The login must succeed first: that is what records the token in the replay cache.
  auto first = handshake(std::nullopt);
  ASSERT_TRUE(first) << first.error().to_string();
  auto again = ServerHandshake::create(std::nullopt);
  ASSERT_TRUE(again);
  // A fresh acceptor with no state from the first login, so the refusal can only come from the
  // replay cache they share.
  auto replayed = std::move(*again).step(first->first_client_token);
  ASSERT_FALSE(replayed) << "the replay cache must catch a second use of one token";
  EXPECT_TRUE(replayed.error().to_string().starts_with("kerberos: "));
}

// A first token from an initiator that asked for no mutual authentication, made with the
// Kerberos library directly.
Token token_without_mutual_authentication() {
  OM_uint32 minor = 0;
  gss_name_t target = GSS_C_NO_NAME;
  gss_buffer_desc text{std::strlen(kService), const_cast<char*>(kService)};
  // An empty token stands for failure here; the calling test asserts that it got a real one.
  if (GSS_ERROR(gss_import_name(&minor, &text, GSS_KRB5_NT_PRINCIPAL_NAME, &target))) return {};
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  // Built without ClientHandshake because that class always requests mutual authentication.
  // Confidentiality is still requested, so mutual authentication is the only thing the acceptor
  // can miss.
  OM_uint32 major = gss_init_sec_context(
      &minor, GSS_C_NO_CREDENTIAL, &ctx, target, const_cast<gss_OID>(gss_mech_krb5),
      GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr,
      &out, nullptr, nullptr);
  Token token;
  // Copied before the buffer is released below. On an error the token stays empty.
  if (!GSS_ERROR(major))
    token.assign(static_cast<std::uint8_t*>(out.value),
                 static_cast<std::uint8_t*>(out.value) + out.length);
  gss_release_buffer(&minor, &out);
  gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  gss_release_name(&minor, &target);
  return token;
}

TEST(GssapiHandshake, AcceptorInsistsOnMutualAuthentication) {
  KVORIL_REQUIRE_KDC(kdc);
  Token token = token_without_mutual_authentication();
  ASSERT_FALSE(token.empty());
  auto acceptor = ServerHandshake::create(std::nullopt);
  ASSERT_TRUE(acceptor) << acceptor.error().to_string();
  // Without the mutual flag the acceptor's context completes on this one token, so the refusal
  // comes from the handshake's own check of the flags and not from the library.
  auto refused = std::move(*acceptor).step(token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "kerberos: mutual authentication was required but not established");
}

// Needs no KDC, as it only formats errors.
TEST(GssapiHandshake, NotSupportedText) {
  EXPECT_EQ(GssError::not_supported().to_string(),
            "GSSAPI authentication is not supported in this build");
  EXPECT_EQ(GssError::kerberos("x (y)").to_string(), "kerberos: x (y)");
}

}  // namespace
}  // namespace kvoril_gssapi::imp
