#pragma once
#include <chrono>
#include <optional>
// TLS configurations and handshakes over the system's OpenSSL.
//
// Both configuration kinds speak TLS 1.3 and TLS 1.2 with the library's default suites, groups and
// signature algorithms. A client verifies the server against a CA file, against the platform's
// roots (OpenSSL's default paths), or not at all; the last exists only as an explicit choice
// (`insecure::NoVerify`), never as the fallback of a missing CA file. Configurations are immutable
// once built and shared by every connection that uses them.

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_net/stream.h"

namespace kvoril_net {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};

struct ServerConfig {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
};
struct ClientConfig {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  bool verifies = true;  // false only for NoVerify
};

namespace insecure {
// Accepts every server certificate and handshake signature unchecked.
struct NoVerify {
  static constexpr const char* kSchemes[] = {"rsa_pkcs1_sha256", "ecdsa_secp256r1_sha256",
                                             "ed25519", "rsa_pss_rsae_sha256"};
  std::string debug_string() const { return "NoVerify"; }
};
}  // namespace insecure

struct CaFile {
  std::string path;
};
struct SystemTrust {};
using TrustChoice = std::variant<CaFile, SystemTrust, insecure::NoVerify>;

// With `client_ca_paths`, every client must present a certificate that chains to one of the CA
// certificates in those files (its names play no part). Errors: "add CA cert: {}",
// "build client-cert verifier: {}", "server TLS config: {}".
std::expected<std::shared_ptr<const ServerConfig>, std::string> server_config(
    const std::string& cert_path, const std::string& key_path,
    const std::vector<std::string>& client_ca_paths = {});
// `client_cert` is (certificate path, key path).
std::expected<std::shared_ptr<const ClientConfig>, std::string> client_config(
    const TrustChoice& trust,
    const std::optional<std::pair<std::string, std::string>>& client_cert = std::nullopt);

// "tls: {}" with the library's text, kind other.
IoError tls_io_err(const std::string& library_text);

// Both run the handshake to its end before returning and close the socket on every failure.
// With a deadline the whole server handshake must end by then (a peer that trickles its flight
// a byte at a time is cut off, not given a fresh read timeout per byte).
IoResult<Stream> accept_tls(
    Socket socket, const ServerConfig& config,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
IoResult<Stream> connect_tls(Socket socket, const ClientConfig& config,
                             const std::string& server_name);

}  // namespace kvoril_net
