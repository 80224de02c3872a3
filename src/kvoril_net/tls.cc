/*
 * Builds OpenSSL contexts for servers and clients and runs the handshakes that turn a connected
 * socket into a TLS stream. The two configuration builders load PEM files, fill a context from
 * new_ctx and hand it out as a shared const object. accept_tls and connect_tls then make one SSL
 * per connection from that context and move it into a Stream together with the socket once the
 * handshake is done. Errors pass through OpenSSL's per-thread queue, which must be empty before
 * each handshake step, since SSL_get_error also looks at it.
 */
#include "kvoril_net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "kvoril_net/pem.h"

namespace kvoril_net {

void SslCtxDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Takes the oldest queued error, which is usually the root cause, and empties the rest so that no
// stale entry colours a later call on this thread. Call it once per failure: a second call finds
// nothing and gives "unknown error".
std::string library_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The library's sockets write with write(2): a peer gone away must be an error, not a signal.
void init_process_once() {
  // Both configuration builders come through here, possibly from several threads at once;
  // call_once makes the later ones wait until the first has finished. The signal setting holds for
  // the whole process.
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(0, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
  });
}

std::expected<X509Ptr, std::string> parse_der(const Der& der) {
  // d2i_X509 moves the pointer it is given past what it has read, so it gets a copy and the bytes
  // of der stay as they are.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return std::unexpected(library_text());
  return X509Ptr(x);
}

// In OpenSSL's cipher syntax "+" joins conditions and ":" separates alternatives: ephemeral ECDH
// with AES-GCM, or ephemeral ECDH with ChaCha20. The server may authenticate with an RSA or an
// ECDSA key.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

std::expected<std::unique_ptr<SSL_CTX, SslCtxDeleter>, std::string> new_ctx(const SSL_METHOD* m) {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(m));
  if (!ctx) return std::unexpected(library_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // TLS 1.2 keeps only forward-secret AEAD suites: a recorded session must not open with the
  // server's key later. TLS 1.3 suites are all of that kind and stay the library's own.
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1) {
    return std::unexpected(library_text());
  }
  // Writes return only once every byte is in records handed to the socket.
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  // On a blocking socket a read may meet a record without application data, such as a TLS 1.3
  // session ticket. With auto-retry the library goes on to the next record instead of returning a
  // wish to read.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  return ctx;
}

// Accepts letters, digits, "-" and "_" in labels of 1 to 63 characters, 253 in all. "a..b" and
// ".a" fail on the empty label; "localhost." passes, since an empty label is looked for only when
// a dot is met.
bool is_dns_name(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// Takes bare addresses only: "::1" is a literal, while "[::1]" is not, and is_dns_name turns it
// down too because of the bracket. The 16 bytes are the size of an IPv6 address, the larger of the
// two.
bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Drives a handshake step; on failure the error carries the library's or the system's reason,
// and a refused certificate names the verification failure.
// The error of a failed handshake step that is not a wish to read or write; nothing to retry.
std::optional<IoError> step_failure(SSL* ssl, int err, int saved) {
  // `saved` must be the errno taken right after the step. EINTR gives no error, which tells the
  // caller to run the step again; zero means that the system reported nothing, which is how a
  // connection ended by the peer shows up here.
  if (err == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (saved == EINTR) return std::nullopt;
    if (saved == 0) return IoError::unexpected_eof();
    return os_error(saved);
  }
  // The verification result says what was wrong with the certificate, where the queue holds only a
  // general failure. It is X509_V_OK while no certificate has been refused, so other failures fall
  // through to the library's text.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return tls_io_err(fmt::format("certificate verify failed: {}",
                                  X509_verify_cert_error_string(verify)));
  }
  return tls_io_err(library_text());
}

// Serves blocking sockets, where a wish to read or write means that the socket's own timeout ran
// out. That comes back as an error, EAGAIN if errno was not set, and is not retried.
IoResult<void> drive(SSL* ssl, int (*step)(SSL*)) {
  for (;;) {
    errno = 0;
    ERR_clear_error();
    int r = step(ssl);
    if (r == 1) return {};
    // Saved before SSL_get_error and the queue calls, which might change errno.
    int saved = errno;
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return std::unexpected(os_error(saved == 0 ? EAGAIN : saved));
    }
    if (auto e = step_failure(ssl, err, saved)) return std::unexpected(*e);
  }
}

}  // namespace

IoError tls_io_err(const std::string& library_text) {
  return {IoError::Kind::Other, "tls: " + library_text};
}

std::expected<std::shared_ptr<const ServerConfig>, std::string> server_config(
    const std::string& cert_path, const std::string& key_path,
    const std::vector<std::string>& client_ca_paths) {
  init_process_once();
  auto certs = load_certs(cert_path);
  if (!certs) return std::unexpected(certs.error());
  auto key = load_key(key_path);
  if (!key) return std::unexpected(key.error());
  // Prefixes failures of the context itself; errors from load_certs and load_key go back with
  // their own text.
  auto refused = [](const std::string& text) {
    return std::unexpected(fmt::format("server TLS config: {}", text));
  };
  auto ctx = new_ctx(TLS_server_method());
  if (!ctx) return refused(ctx.error());
  // The first certificate in the file must be the server's own, followed by its intermediates.
  // Chain certificates attach to the context's current certificate, so the leaf has to be set
  // first. Both calls take their own reference, and `x` drops the one made by parsing.
  for (std::size_t i = 0; i < certs->size(); ++i) {
    auto x = parse_der((*certs)[i]);
    if (!x) return refused(x.error());
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx->get(), x->get())
                    : SSL_CTX_add1_chain_cert(ctx->get(), x->get());
    if (ok != 1) return refused(library_text());
  }
  if (SSL_CTX_use_PrivateKey(ctx->get(), key->get()) != 1) return refused(library_text());
  // A key of another type than the certificate goes into a slot of its own, so setting it can
  // succeed; this check finds that the pair does not match.
  if (SSL_CTX_check_private_key(ctx->get()) != 1) return refused(library_text());
  if (client_ca_paths.empty()) {
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  } else {
    X509_STORE* store = X509_STORE_new();
    if (!store) return std::unexpected(fmt::format("build client-cert verifier: {}", library_text()));
    // The context owns the store from here.
    SSL_CTX_set_cert_store(ctx->get(), store);
    for (const auto& path : client_ca_paths) {
      auto cas = load_certs(path);
      if (!cas) return std::unexpected(cas.error());
      for (const auto& der : *cas) {
        auto x = parse_der(der);
        if (!x) return std::unexpected(fmt::format("add CA cert: {}", x.error()));
        if (X509_STORE_add_cert(store, x->get()) != 1)
          return std::unexpected(fmt::format("add CA cert: {}", library_text()));
      }
    }
    // With client certificates demanded, OpenSSL refuses to resume a session if no context id is
    // set, and a returning client's handshake would fail. The id is the six letters without the
    // closing zero byte.
    static constexpr unsigned char kSessionContext[] = "kvoril";
    if (SSL_CTX_set_session_id_context(ctx->get(), kSessionContext, sizeof kSessionContext - 1) != 1)
      return std::unexpected(fmt::format("build client-cert verifier: {}", library_text()));
    // SSL_VERIFY_PEER alone only asks for a certificate and lets a client without one in; the
    // second flag makes that a failure.
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  auto config = std::make_shared<ServerConfig>();
  config->ctx = std::move(*ctx);
  return config;
}

std::expected<std::shared_ptr<const ClientConfig>, std::string> client_config(
    const TrustChoice& trust, const std::optional<std::pair<std::string, std::string>>& client_cert) {
  init_process_once();
  auto ctx = new_ctx(TLS_client_method());
  if (!ctx) return std::unexpected(ctx.error());
  auto config = std::make_shared<ClientConfig>();
  // The new store holds the certificates of this file and nothing else, so the platform's roots
  // play no part here.
  if (const auto* ca = std::get_if<CaFile>(&trust)) {
    auto certs = load_certs(ca->path);
    if (!certs) return std::unexpected(certs.error());
    X509_STORE* store = X509_STORE_new();
    if (!store) return std::unexpected(fmt::format("add CA cert: {}", library_text()));
    // The context owns the store from here.
    SSL_CTX_set_cert_store(ctx->get(), store);
    for (const auto& der : *certs) {
      auto x = parse_der(der);
      if (!x) return std::unexpected(fmt::format("add CA cert: {}", x.error()));
      if (X509_STORE_add_cert(store, x->get()) != 1)
        return std::unexpected(fmt::format("add CA cert: {}", library_text()));
    }
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  } else if (std::holds_alternative<SystemTrust>(trust)) {
    // A failure here does not turn verification off: without the roots, server certificates fail
    // to verify during the handshake.
    if (SSL_CTX_set_default_verify_paths(ctx->get()) != 1) ERR_clear_error();
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
    // connect_tls reads this flag to leave out the check of the server's name as well.
    config->verifies = false;
  }
  // Independent of the trust choice. The order is the same as for a server: leaf, intermediates,
  // then the key that must match the leaf.
  if (client_cert) {
    auto certs = load_certs(client_cert->first);
    if (!certs) return std::unexpected(certs.error());
    auto key = load_key(client_cert->second);
    if (!key) return std::unexpected(key.error());
    for (std::size_t i = 0; i < certs->size(); ++i) {
      auto x = parse_der((*certs)[i]);
      if (!x) return std::unexpected(fmt::format("client cert: {}", x.error()));
      int ok = i == 0 ? SSL_CTX_use_certificate(ctx->get(), x->get())
                      : SSL_CTX_add1_chain_cert(ctx->get(), x->get());
      if (ok != 1) return std::unexpected(fmt::format("client cert: {}", library_text()));
    }
    if (SSL_CTX_use_PrivateKey(ctx->get(), key->get()) != 1 ||
        SSL_CTX_check_private_key(ctx->get()) != 1)
      return std::unexpected(fmt::format("client cert: {}", library_text()));
  }
  config->ctx = std::move(*ctx);
  return config;
}

// The server handshake on a non-blocking socket, each wait ending no later than `deadline`.
IoResult<void> accept_until(SSL* ssl, int fd, std::chrono::steady_clock::time_point deadline) {
  // The descriptor's flags are kept so that the socket goes back to its former mode after the
  // handshake. Non-blocking mode makes SSL_accept return whenever it would wait, which is what
  // lets the deadline be checked between partial reads.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(os_error(errno));
  IoResult<void> out;
  for (;;) {
    errno = 0;
    ERR_clear_error();
    int r = SSL_accept(ssl);
    if (r == 1) break;
    int saved = errno;
    int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      if (auto e = step_failure(ssl, err, saved)) {
        out = std::unexpected(*e);
        break;
      }
      continue;
    }
    ERR_clear_error();
    // Recomputed on each round from the fixed deadline, so bytes that trickle in do not extend it.
    // The cast drops fractions: with 0.4 ms left the count is 0 and the handshake times out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out = std::unexpected(os_error(ETIMEDOUT));
      break;
    }
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    // One millisecond makes up for the dropped fraction, so 250.7 ms left polls for 251 ms rather
    // than waking early. The cap keeps the value within an int for far deadlines. A time-out or
    // EINTR just goes round the loop again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
    if (n < 0 && errno != EINTR) {
      out = std::unexpected(os_error(errno));
      break;
    }
  }
  // Runs after success and failure alike; an error from the handshake is kept in preference to one
  // from restoring the flags.
  if (::fcntl(fd, F_SETFL, flags) < 0 && out) out = std::unexpected(os_error(errno));
  return out;
}

IoResult<Stream> accept_tls(Socket socket, const ServerConfig& config,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  set_nodelay(socket.fd());
  // SSL_set_fd does not pass ownership of the descriptor: `socket` still closes it. On an early
  // return `ssl` is destroyed before the socket, while the descriptor is still open.
  SslPtr ssl(SSL_new(config.ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket.fd()) != 1)
    return std::unexpected(tls_io_err(library_text()));
  auto done = deadline ? accept_until(ssl.get(), socket.fd(), *deadline)
                       : drive(ssl.get(), SSL_accept);
  if (!done) return std::unexpected(done.error());
  return Stream::tls(Stream::Kind::TlsServer, std::move(socket), std::move(ssl));
}

IoResult<Stream> connect_tls(Socket socket, const ClientConfig& config,
                             const std::string& server_name) {
  bool ip = is_ip_literal(server_name);
  if (!ip && !is_dns_name(server_name))
    return std::unexpected(IoError::invalid_input("invalid dns name"));
  SslPtr ssl(SSL_new(config.ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket.fd()) != 1)
    return std::unexpected(tls_io_err(library_text()));
  // The server name extension carries host names only, so a connection by address goes without it.
  if (!ip) SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  // Chain verification alone would accept a certificate issued by a trusted CA for any host. This
  // ties it to the requested name or address and must be set before the handshake, which does the
  // check.
  if (config.verifies) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
    if (ok != 1) return std::unexpected(tls_io_err(library_text()));
  }
  if (auto r = drive(ssl.get(), SSL_connect); !r) return std::unexpected(r.error());
  return Stream::tls(Stream::Kind::TlsClient, std::move(socket), std::move(ssl));
}

}  // namespace kvoril_net
