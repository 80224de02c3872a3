/*
 * Sets up internode connections for both ends. Connecting resolves the peer, opens a socket under
 * a bounded non-blocking connect and then runs the handshake of the chosen mode; accepting runs
 * the other half on a socket it is given and attaches a role in the token and certificate modes.
 * The two token functions must stay mirror images, because they share the frame layout, the labels
 * and the order of the MAC inputs. Time limits come from socket options on the connecting side and
 * from one overall deadline on the accepting side.
 */
#include "kvoril_cluster/transport/authenticator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "kvoril_auth/crypto.h"
#include "kvoril_cluster/transport/address.h"
#include "kvoril_proto/frame.h"

namespace kvoril_cluster::transport {
namespace {

namespace frame = kvoril_proto::frame;
namespace crypto = kvoril_auth::crypto;
using Clock = std::chrono::steady_clock;
using Nonce = std::array<std::uint8_t, crypto::kDigestLen>;

// An error from the random source ends the handshake; the zeroed array is never sent as a nonce.
IoResult<Nonce> draw_nonce() {
  Nonce n{};
  if (auto r = crypto::fill_random(n); !r) {
    return std::unexpected(IoError{IoError::Kind::Other, r.error().message});
  }
  return n;
}

// Waits until `fd` is ready for `events`; a time-out once the deadline has passed.
IoResult<void> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired. The remainder is
    // computed anew on each pass, so a signal that interrupts poll does not extend the wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(kvoril_net::os_error(ETIMEDOUT));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(kvoril_net::os_error(errno));
    // Ready can also mean an error or a hang-up on the socket; the caller's next call on it
    // reports which.
    if (n > 0) return {};
  }
}

// Reads of the accepting side's handshake: each waits only for what is left of the deadline, so
// a peer that trickles bytes cannot hold the thread past it.
class DeadlineReader : public frame::Reader {
 public:
  DeadlineReader(Stream& stream, Clock::time_point deadline)
      : stream_(stream), deadline_(deadline) {}
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (auto ready = wait_ready(stream_.fd(), POLLIN, deadline_); !ready) {
      return std::unexpected(ready.error());
    }
    return stream_.read_some(out);
  }

 private:
  // A reference: the stream must outlive the reader and must not be moved away while the reader is
  // still in use.
  Stream& stream_;
  Clock::time_point deadline_;
};

// Binds the socket to the source address when its family matches the peer's.
IoResult<void> bind_source_addr(int fd, int family, const std::string& source_ip) {
  if (source_ip.empty()) return {};
  sockaddr_storage sa{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_ip.c_str(), &in->sin_addr) != 1) return {};
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, source_ip.c_str(), &in6->sin6_addr) != 1) return {};
  }
  // The port in `sa` is still zero, so the system chooses a free one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sockaddr_len(sa)) != 0) {
    return std::unexpected(kvoril_net::os_error(errno));
  }
  return {};
}

IoResult<Socket> connect_one(const sockaddr_storage& sa, const std::string& source_ip,
                             std::chrono::nanoseconds limit) {
  Socket socket(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(kvoril_net::os_error(errno));
  if (auto r = bind_source_addr(socket.fd(), sa.ss_family, source_ip); !r) {
    return std::unexpected(r.error());
  }
  const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
  // Never a blocking connect: its wait is the system's SYN retries, not ours.
  int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(kvoril_net::os_error(errno));
  }
  // Zero means the connect finished at once. EINPROGRESS is the normal case on a non-blocking
  // socket; any other errno is final.
  if (::connect(socket.fd(), addr, sockaddr_len(sa)) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(kvoril_net::os_error(errno));
    if (auto ready = wait_ready(socket.fd(), POLLOUT, Clock::now() + limit); !ready) {
      return std::unexpected(ready.error());
    }
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT is also raised when the connect failed, so readiness alone proves nothing; SO_ERROR
    // holds the real outcome, such as a refused connection.
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(kvoril_net::os_error(err));
  }
  // Back to the original flags, normally blocking: the receive and send time-outs set later have
  // an effect only on blocking calls.
  if (::fcntl(socket.fd(), F_SETFL, flags) < 0) return std::unexpected(kvoril_net::os_error(errno));
  return socket;
}

void set_io_timeouts(int fd, std::chrono::nanoseconds t) {
  // These limits hold for each single receive or send, not for an exchange as a whole.
  const timeval tv = kvoril_net::read_timeout_value(t);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

IoResult<Socket> open_socket(const std::string& peer, const std::string& source_ip,
                             std::optional<std::chrono::nanoseconds> timeout) {
  // Zero in SO_RCVTIMEO means waiting forever, the opposite of what a caller passing 0 would
  // expect, so zero and negative values are refused before any lookup.
  if (timeout && timeout->count() <= 0) {
    return std::unexpected(IoError::invalid_input("cannot set a 0 duration timeout"));
  }
  auto addrs = resolve_address(peer);
  if (!addrs) return std::unexpected(addrs.error());
  // The two modes report an empty result differently: AddrNotAvailable with a time-out, invalid
  // input without one.
  if (addrs->empty()) {
    if (timeout) return std::unexpected(IoError{IoError::Kind::AddrNotAvailable, "no address"});
    return std::unexpected(IoError::invalid_input("could not resolve to any addresses"));
  }
  if (timeout) {
    auto socket = connect_one(addrs->front(), source_ip, *timeout);
    // The same value serves twice: as the limit of the connect and then as the limit of each later
    // receive and send.
    if (socket) set_io_timeouts(socket->fd(), *timeout);
    return socket;
  }
  IoError last;
  // Addresses are tried in resolver order and each gets its own limit, so three dead ones can take
  // 3 x 2 s = 6 s. The list is not empty here, so `last` holds a real error when the loop runs
  // out.
  for (const auto& sa : *addrs) {
    auto socket = connect_one(sa, source_ip, kDefaultConnectLimit);
    if (socket) {
      set_io_timeouts(socket->fd(), kDefaultIoTimeout);
      return socket;
    }
    last = socket.error();
  }
  return std::unexpected(last);
}

// Both ends must use identical label texts; changing one makes every handshake with a node that
// still has the old text fail.
constexpr std::string_view kDialerLabel = "kvoril internode dialer v2";
constexpr std::string_view kAcceptorLabel = "kvoril internode acceptor v2";

// HMAC(key, label || u32be(len T) || T || first || second). Binding the acceptor's id and both
// nonces in an order that differs by direction means no MAC a member computes answers a
// challenge of another connection, another member or the other direction.
crypto::Digest handshake_mac(std::span<const std::uint8_t> key, std::string_view label,
                             std::string_view target, const Nonce& first, const Nonce& second) {
  std::vector<std::uint8_t> message;
  message.reserve(label.size() + 4 + target.size() + 2 * crypto::kDigestLen);
  message.insert(message.end(), label.begin(), label.end());
  const auto n = static_cast<std::uint32_t>(target.size());
  // Highest byte first, so a length of 14 becomes 0, 0, 0, 14. The prefix marks where the id ends,
  // so bytes cannot shift between the id and the first nonce and still give the same message.
  for (int shift = 24; shift >= 0; shift -= 8) {
    message.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  message.insert(message.end(), target.begin(), target.end());
  message.insert(message.end(), first.begin(), first.end());
  message.insert(message.end(), second.begin(), second.end());
  return crypto::hmac_sha256(key, message);
}

// The comparison takes the same time wherever the two differ.
bool mac_matches(const Nonce& got, const crypto::Digest& want) {
  // The received MAC has type Nonce because read_handshake_frame returns plain 32-byte arrays.
  // CRYPTO_memcmp tells only equal from unequal, not which is greater.
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// One handshake frame: a header announcing anything but 32 bytes is refused before a payload
// byte is read, so a peer that has not proved anything costs no buffer.
IoResult<Nonce> read_handshake_frame(frame::Reader& reader, const IoError& refusal) {
  std::array<std::uint8_t, frame::kHeaderLen> header{};
  if (auto r = frame::read_exact(reader, header); !r) return std::unexpected(r.error());
  // The only header let through is 0, 0, 0, 32. A mismatch gives the caller's `refusal`, while a
  // failed read keeps its own error, which connect_token needs to recognise a closed connection.
  if (header != std::array<std::uint8_t, frame::kHeaderLen>{0, 0, 0, crypto::kDigestLen}) {
    return std::unexpected(refusal);
  }
  Nonce payload{};
  if (auto r = frame::read_exact(reader, payload); !r) return std::unexpected(r.error());
  return payload;
}

IoError acceptor_refusal() {
  return {IoError::Kind::PermissionDenied, "connecting peer failed token challenge"};
}

IoResult<Conn> connect_token(Stream stream, const Authenticator::Token& token,
                             std::string_view target) {
  // The acceptor speaks first, so the connector starts by reading. These reads have no deadline of
  // their own and depend on the receive time-out already set on the socket.
  auto ns = read_handshake_frame(stream, auth_failed());
  if (!ns) return std::unexpected(ns.error());
  auto nc = draw_nonce();
  if (!nc) return std::unexpected(nc.error());
  const auto mac = handshake_mac(token.secret, kDialerLabel, target, *ns, *nc);
  // The MAC goes out before the nonce it covers; accept_token reads the two frames in the same
  // order.
  if (auto r = frame::write_frame(stream, mac); !r) return std::unexpected(r.error());
  if (auto r = frame::write_frame(stream, *nc); !r) return std::unexpected(r.error());
  auto answer = read_handshake_frame(stream, auth_failed());
  // An acceptor that does not know our secret closes instead of answering.
  if (!answer && answer.error().kind == IoError::Kind::UnexpectedEof) {
    return std::unexpected(credential_refused());
  }
  if (!answer) return std::unexpected(answer.error());
  // The nonces change places here, ours first, so the dialer's own MAC sent back to it does not
  // match.
  if (!mac_matches(*answer, handshake_mac(token.secret, kAcceptorLabel, target, *nc, *ns))) {
    return std::unexpected(auth_failed());
  }
  return Conn(std::move(stream));
}

IoResult<Conn> accept_token(Stream stream, const Authenticator::Token& token,
                            std::string_view self_id) {
  // The clock starts before the first frame is sent, and both reads below draw on the same 10 s.
  // The reader refers to `stream`, so it must not be used once the stream is moved into the Conn.
  DeadlineReader reader(stream, Clock::now() + kAcceptHandshakeLimit);
  auto ns = draw_nonce();
  if (!ns) return std::unexpected(ns.error());
  if (auto r = frame::write_frame(stream, *ns); !r) return std::unexpected(r.error());
  auto mac = read_handshake_frame(reader, acceptor_refusal());
  if (!mac) return std::unexpected(mac.error());
  // The MAC cannot be checked until this frame is in, because it also covers the client nonce.
  auto nc = read_handshake_frame(reader, acceptor_refusal());
  if (!nc) return std::unexpected(nc.error());
  // Both secrets are always compared, so the time taken does not tell which one matched.
  const bool member =
      mac_matches(*mac, handshake_mac(token.secret, kDialerLabel, self_id, *ns, *nc));
  const bool witness =
      token.witness_secret &&
      mac_matches(*mac, handshake_mac(*token.witness_secret, kDialerLabel, self_id, *ns, *nc));
  if (!member && !witness) return std::unexpected(acceptor_refusal());
  // The answer uses the secret the peer proved, since a witness can check only its own. The
  // dereference holds because `witness` is true only when a witness secret is set; if both secrets
  // match, the member role wins.
  const auto& key = member ? token.secret : *token.witness_secret;
  const auto answer = handshake_mac(key, kAcceptorLabel, self_id, *nc, *ns);
  if (auto r = frame::write_frame(stream, answer); !r) return std::unexpected(r.error());
  return Conn(std::move(stream), member ? PeerRole::Member : PeerRole::Witness);
}

// Which CA the verified client chain reached: its last certificate is the trust anchor.
PeerRole cert_role(SSL* ssl, const std::vector<kvoril_net::Der>& member_roots) {
  // The chain is borrowed from the SSL object and must not be freed. A missing chain or an anchor
  // that cannot be encoded gives Witness, the role with fewer rights.
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  const int n = chain ? sk_X509_num(chain) : 0;
  if (n == 0) return PeerRole::Witness;
  X509* anchor = sk_X509_value(chain, n - 1);
  // A null pointer makes i2d_X509 allocate the buffer, hence the OPENSSL_free after the bytes are
  // copied.
  unsigned char* der = nullptr;
  const int len = i2d_X509(anchor, &der);
  if (len <= 0) return PeerRole::Witness;
  const kvoril_net::Der anchor_der(der, der + len);
  OPENSSL_free(der);
  // Roots are compared as whole DER encodings, so an anchor with the same name but another key is
  // not taken for a member CA.
  return std::find(member_roots.begin(), member_roots.end(), anchor_der) != member_roots.end()
             ? PeerRole::Member
             : PeerRole::Witness;
}

}  // namespace

IoError auth_failed() { return {IoError::Kind::PermissionDenied, "peer failed token challenge"}; }

IoError credential_refused() {
  return {IoError::Kind::PermissionDenied, std::string(kCredentialRefused)};
}

IoError tls_err(const std::string& text) { return kvoril_net::tls_io_err(text); }

Authenticator Authenticator::token(std::vector<std::uint8_t> secret,
                                   std::optional<std::vector<std::uint8_t>> witness_secret) {
  return Authenticator(Token{std::move(secret), std::move(witness_secret)});
}

std::expected<Authenticator, std::string> Authenticator::cert(const std::string& cert_path,
                                                              const std::string& key_path,
                                                              const std::string& ca_path,
                                                              const std::string& witness_ca_path) {
  std::vector<std::string> client_cas = {ca_path};
  // The server side trusts both CAs alike during the TLS handshake; cert_role then tells them
  // apart.
  if (!witness_ca_path.empty()) client_cas.push_back(witness_ca_path);
  auto server = kvoril_net::server_config(cert_path, key_path, client_cas);
  if (!server) return std::unexpected(server.error());
  // Connecting trusts the member CA only: a member never accepts a witness as the peer it dials.
  auto client =
      kvoril_net::client_config(kvoril_net::CaFile{ca_path}, std::make_pair(cert_path, key_path));
  if (!client) return std::unexpected("client TLS config: " + client.error());
  // Loaded once more as DER, from the member CA file alone, because cert_role compares anchors
  // against this list.
  auto roots = kvoril_net::load_certs(ca_path);
  if (!roots) return std::unexpected(roots.error());
  return Authenticator(Cert{std::move(*client), std::move(*server), std::move(*roots)});
}

void Authenticator::bind_source(const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = ::inet_pton(AF_INET, ip.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
  const bool unspecified =
      (is_v4 && v4.s_addr == INADDR_ANY) || (is_v6 && IN6_IS_ADDR_UNSPECIFIED(&v6));
  source_ip_ = (is_v4 || is_v6) && !unspecified ? ip : "";
}

IoResult<Conn> Authenticator::connect(const std::string& peer,
                                      std::optional<std::chrono::nanoseconds> timeout,
                                      std::string_view target_id) const {
  auto socket = open_socket(peer, source_ip_, timeout);
  if (!socket) return std::unexpected(socket.error());
  set_nodelay(socket->fd());
  // Remembered because the handshake moves the socket into the stream; the number stays valid
  // while that stream lives.
  const int fd = socket->fd();
  // Replaces the 10 s that open_socket has set with 3 s for the handshake. With a caller's
  // time-out the limits stay as they are.
  if (!timeout) set_io_timeouts(fd, kDefaultHandshakeLimit);
  auto conn = [&]() -> IoResult<Conn> {
    if (const auto* token = std::get_if<Token>(&mode_)) {
      return connect_token(Stream::plain(std::move(*socket)), *token,
                           target_id.empty() ? std::string_view(peer) : target_id);
    }
    if (const auto* cert = std::get_if<Cert>(&mode_)) {
      auto stream = kvoril_net::connect_tls(std::move(*socket), *cert->client, kTlsServerName);
      if (!stream) return std::unexpected(stream.error());
      return Conn(std::move(*stream));
    }
    return Conn(Stream::plain(std::move(*socket)));
  }();
  // Only on success: after a failure the socket is already closed and its number may belong to
  // another descriptor.
  if (conn && !timeout) set_io_timeouts(fd, kDefaultIoTimeout);
  return conn;
}

IoResult<Conn> Authenticator::accept(Socket socket, std::string_view self_id) const {
  set_nodelay(socket.fd());
  if (const auto* token = std::get_if<Token>(&mode_)) {
    // The id here is this node's own, so a MAC made for another member fails even under the right
    // secret.
    return accept_token(Stream::plain(std::move(socket)), *token, self_id);
  }
  if (const auto* cert = std::get_if<Cert>(&mode_)) {
    auto stream = kvoril_net::accept_tls(std::move(socket), *cert->server,
                                         Clock::now() + kAcceptHandshakeLimit);
    if (!stream) return std::unexpected(stream.error());
    // The role is read after the handshake, when the verified chain exists, and before the stream
    // is moved into the Conn.
    const PeerRole role = cert_role(stream->ssl(), cert->member_roots);
    return Conn(std::move(*stream), role);
  }
  return Conn(Stream::plain(std::move(socket)));
}

}  // namespace kvoril_cluster::transport
