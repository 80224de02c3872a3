// The accepting side of the internode token handshake on what a connecting peer may send: with a
// fixed server nonce, the peer is let in exactly when it sends two frames that each announce 32
// bytes, the first the dialer's MAC of the member or the witness secret over the acceptor's id,
// that nonce and the second frame, and it then gets the role of the secret it proved.

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvoril_auth/crypto.h"
#include "kvoril_cluster/transport/authenticator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::string_view kSelf = "127.0.0.1:7001";

// The 32 bytes of a frame at `pos` announcing exactly 32, advancing past it; none otherwise.
std::optional<Bytes> take_frame(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (in.size() - pos < 36) return std::nullopt;
  if (in[pos] != 0 || in[pos + 1] != 0 || in[pos + 2] != 0 || in[pos + 3] != 32) {
    return std::nullopt;
  }
  Bytes out(in.begin() + static_cast<long>(pos + 4), in.begin() + static_cast<long>(pos + 36));
  pos += 36;
  return out;
}

// HMAC(key, "kvoril internode dialer v2" || u32be(len T) || T || Ns || Nc)
Bytes dialer_mac(const Bytes& key, const Bytes& ns, const Bytes& nc) {
  const std::string_view label = "kvoril internode dialer v2";
  Bytes m(label.begin(), label.end());
  m.insert(m.end(), {0, 0, 0, static_cast<std::uint8_t>(kSelf.size())});
  m.insert(m.end(), kSelf.begin(), kSelf.end());
  m.insert(m.end(), ns.begin(), ns.end());
  m.insert(m.end(), nc.begin(), nc.end());
  const auto d = kvoril_auth::crypto::hmac_sha256(key, m);
  return Bytes(d.begin(), d.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvoril_cluster::transport;
  namespace crypto = kvoril_auth::crypto;
  if (size > 60000) return 0;  // stays within one socket buffer
  crypto::ScopedRandomSource zeros(
      [](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
        std::memset(out.data(), 0, out.size());
        return {};
      });
  const Bytes member = {'m'}, witness = {'w'};
  const Bytes ns(32, 0);

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  Socket peer(fds[0]);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(peer.fd(), data + sent, size - sent, MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0, "send");
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(peer.fd(), SHUT_WR);
  auto conn = Authenticator::token(member, witness).accept(Socket(fds[1]), kSelf);

  const std::span<const std::uint8_t> in(data, size);
  std::size_t pos = 0;
  const auto mac = take_frame(in, pos);
  const auto nonce = mac ? take_frame(in, pos) : std::nullopt;
  const bool is_member = nonce && *mac == dialer_mac(member, ns, *nonce);
  const bool is_witness = nonce && *mac == dialer_mac(witness, ns, *nonce);
  FUZZ_CHECK(conn.has_value() == (is_member || is_witness), conn ? "let in" : conn.error().message);
  if (conn) FUZZ_CHECK((conn->role() == PeerRole::Member) == is_member, "wrong role");
  return 0;
}
