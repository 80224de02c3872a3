#pragma once
// How every internode connection is set up: plain (mode none), plain after a challenge over a
// shared secret (token), or mutual TLS with certificates from the cluster's CA (cert). The side
// that connects calls connect, the side that accepts calls accept; both give a ready Conn.
//
// Token handshake: four frames, each the u32 big-endian length 32 and 32 bytes, no codec byte.
//   1 acceptor  -> connector   server nonce Ns (32 random bytes)
//   2 connector -> acceptor    HMAC-SHA256(secret, Ns)
//   3 connector -> acceptor    client nonce Nc (32 random bytes)
//   4 acceptor  -> connector   HMAC-SHA256(secret, Nc)
// Each side answers the MAC over exactly the bytes it received, whatever their length, and checks
// the MAC it receives for exactly 32 bytes and equality. A token handshake authenticates the two
// ends only: the frames that follow travel unencrypted and unprotected.
//
// Cert mode: the connector always names the peer "kvoril" (server name and the DNS name its
// certificate must carry); the acceptor demands a client certificate that chains to its CA and
// ignores the client's names.
//
// Witness credential: an acceptor may hold a second secret (or a second CA). A peer that proves
// it is marked PeerRole::Witness, whose connections may read but not change anything. A connector
// only ever checks its own secret, so a member never takes a witness's answer for a member's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvoril_cluster/transport/conn.h"
#include "kvoril_net/pem.h"
#include "kvoril_net/tls.h"

namespace kvoril_cluster::transport {

// What the accepting side allows for the whole handshake, before the peer is known.
inline constexpr std::chrono::seconds kAcceptHandshakeLimit{10};
// Receive and send time-out of connections opened without a time-out of their own.
inline constexpr std::chrono::seconds kDefaultIoTimeout{10};
// How long connections opened without a time-out of their own wait for the peer to accept. A
// peer behind a partition that drops packets would otherwise hold the caller for the system's
// SYN retries (about two minutes); 2 s still lets one lost SYN be sent again (first retry at 1 s).
inline constexpr std::chrono::seconds kDefaultConnectLimit{2};
inline constexpr const char* kTlsServerName = "kvoril";

class Authenticator {
 public:
  struct None {};
  struct Token {
    std::vector<std::uint8_t> secret;
    std::optional<std::vector<std::uint8_t>> witness_secret;
  };
  struct Cert {
    std::shared_ptr<const kvoril_net::ClientConfig> client;
    std::shared_ptr<const kvoril_net::ServerConfig> server;
    // The member CA certificates: a verified client chain that ends in none of them ended in
    // the witness CA.
    std::vector<kvoril_net::Der> member_roots;
  };
  using Mode = std::variant<None, Token, Cert>;

  static Authenticator none() { return Authenticator(None{}); }
  static Authenticator token(std::vector<std::uint8_t> secret,
                             std::optional<std::vector<std::uint8_t>> witness_secret = {});
  // Loads the chain, the key and the CA file (in that order; the first failure's text is the
  // error). An empty `witness_ca_path` means no witness may connect.
  static std::expected<Authenticator, std::string> cert(const std::string& cert_path,
                                                        const std::string& key_path,
                                                        const std::string& ca_path,
                                                        const std::string& witness_ca_path = "");

  // Connecting sockets bind this address (port 0) before they connect, so a member's traffic
  // leaves from its own address. Ignored unless it is a literal, specified IP address.
  void bind_source(const std::string& ip);

  // `peer` is host:port. Without a time-out every resolved address is tried, each connect waits
  // at most kDefaultConnectLimit and the socket gets 10 s receive and send time-outs; with time-out
  // T only the first address is tried, connecting waits at most T and so does every later receive
  // and send.
  IoResult<Conn> connect(const std::string& peer,
                         std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;
  // The whole handshake must end within kAcceptHandshakeLimit; the connection then waits for
  // requests without a time-out.
  IoResult<Conn> accept(Socket socket) const;

  const Mode& mode() const { return mode_; }

 private:
  explicit Authenticator(Mode mode) : mode_(std::move(mode)) {}

  Mode mode_;
  std::string source_ip_;
};

// "peer failed token challenge", kind permission denied.
IoError auth_failed();
// The acceptor closed the handshake before answering: it holds neither of its secrets for ours.
inline constexpr std::string_view kCredentialRefused =
    "peer closed the handshake: it refused this node's credential";
IoError credential_refused();
// The TLS library's text after "tls: ", kind other: the form of every TLS failure here.
IoError tls_err(const std::string& text);

}  // namespace kvoril_cluster::transport
