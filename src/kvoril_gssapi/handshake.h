#pragma once
// Kerberos V5 logins over the GSSAPI library, as two step-wise handshakes that know nothing of
// the transport: each step takes the peer's token and gives the token to send back, until the
// security context is established. Both sides insist on mutual authentication and
// confidentiality. One handshake serves one login; a step consumes it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvoril_gssapi {

using Token = std::vector<std::uint8_t>;

class GssError {
 public:
  enum class Kind : std::uint8_t { NotSupported, Kerberos };

  static GssError not_supported() { return GssError(Kind::NotSupported, {}); }
  static GssError kerberos(std::string text) { return GssError(Kind::Kerberos, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "GSSAPI authentication is not supported in this build" or "kerberos: " + text.
  std::string to_string() const;

 private:
  GssError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using GssResult = std::expected<T, GssError>;

namespace imp {

struct ClientState;
struct ServerState;

class ClientHandshake {
 public:
  struct Continue;
  struct Done {
    std::optional<Token> token;  // a last token to send, if any
  };
  using Outcome = std::variant<Continue, Done>;

  // Acquires the initiator credential (the process's default Kerberos credentials, or those of
  // `client_principal`) and produces the first token for `target` (a service principal such as
  // "kvoril/host@REALM").
  static GssResult<std::pair<ClientHandshake, Token>> create(
      std::string_view target, std::optional<std::string_view> client_principal = std::nullopt);

  // Feeds the server's token.
  GssResult<Outcome> step(std::span<const std::uint8_t> server_token) &&;

  ClientHandshake(ClientHandshake&&) noexcept;
  ClientHandshake& operator=(ClientHandshake&&) noexcept;
  ~ClientHandshake();

 private:
  explicit ClientHandshake(std::unique_ptr<ClientState> state);
  std::unique_ptr<ClientState> state_;
};

struct ClientHandshake::Continue {
  ClientHandshake next;
  Token token;
};

// Which mechanisms the acceptor takes. The binary protocol takes Kerberos V5 alone; HTTP
// Negotiate clients wrap Kerberos V5 in SPNEGO, so that path also accepts SPNEGO restricted to
// Kerberos V5 inside it.
enum class Acceptor : std::uint8_t { KerberosOnly, SpnegoOrKerberos };

class ServerHandshake {
 public:
  struct Continue;
  struct Done {
    std::string principal;       // the client's principal, e.g. "alice@TEST.LOCAL"
    std::optional<Token> token;  // a last token to send, if any
  };
  using Outcome = std::variant<Continue, Done>;

  // Acquires the acceptor credential: the keys of `service_principal`, or of any principal in
  // the keytab named by KRB5_KTNAME when none is given.
  static GssResult<ServerHandshake> create(std::optional<std::string_view> service_principal,
                                           Acceptor acceptor = Acceptor::KerberosOnly);

  // Feeds the client's token.
  GssResult<Outcome> step(std::span<const std::uint8_t> client_token) &&;

  ServerHandshake(ServerHandshake&&) noexcept;
  ServerHandshake& operator=(ServerHandshake&&) noexcept;
  ~ServerHandshake();

 private:
  explicit ServerHandshake(std::unique_ptr<ServerState> state);
  std::unique_ptr<ServerState> state_;
};

struct ServerHandshake::Continue {
  ServerHandshake next;
  Token token;
};

}  // namespace imp
}  // namespace kvoril_gssapi
