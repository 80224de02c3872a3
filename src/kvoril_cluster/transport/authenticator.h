#pragma once
// How every internode connection is set up: plain (mode none), plain after a challenge over a
// shared secret (token), or mutual TLS with certificates from the cluster's CA (cert). The side
// that connects calls connect, the side that accepts calls accept; both give a ready Conn.
//
// Token handshake: four frames, each the u32 big-endian length 32 and 32 bytes, no codec byte.
// T is the acceptor's member id as u32 big-endian length and UTF-8 bytes: the dialer uses the id
// of the member it means to reach, the acceptor its own.
//   1 acceptor  -> connector   server nonce Ns (32 random bytes)
//   2 connector -> acceptor    HMAC-SHA256(secret, "kvoril internode dialer v2" || T || Ns || Nc)
//   3 connector -> acceptor    client nonce Nc (32 random bytes)
//   4 acceptor  -> connector   HMAC-SHA256(secret, "kvoril internode acceptor v2" || T || Nc || Ns)
// A frame whose header announces anything but 32 bytes fails the handshake before its payload is
// read. The labels keep a dialer's MAC from answering an acceptor's challenge; T keeps a member's
// dial to an impostor from answering another member's challenge. A token handshake authenticates
// the two ends only: the frames that follow travel unencrypted and unprotected.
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
// How long such a connection's handshake may take. A member that accepts but does not answer (a
// stopped or stalled process: the kernel still completes the connect) would otherwise hold the
// caller for the whole receive time-out, longer than a client waits for its write.
inline constexpr std::chrono::seconds kDefaultHandshakeLimit{3};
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
  // at most kDefaultConnectLimit, the handshake at most kDefaultHandshakeLimit, and the socket
  // then gets 10 s receive and send time-outs; with time-out
  // T only the first address is tried, connecting waits at most T and so does every later receive
  // and send. `target_id` is the member id of the peer meant (empty: `peer` itself), which the
  // token handshake binds.
  IoResult<Conn> connect(const std::string& peer,
                         std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                         std::string_view target_id = {}) const;
  // The whole handshake must end within kAcceptHandshakeLimit; the connection then waits for
  // requests without a time-out. `self_id` is this node's own member id.
  IoResult<Conn> accept(Socket socket, std::string_view self_id) const;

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
