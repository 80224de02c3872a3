// The accepting side of the internode token handshake on what a connecting peer may send: with a
// fixed server nonce, the peer is let in exactly when its first frame is the 32-byte MAC of the
// member or the witness secret over that nonce and a second complete frame follows, and it then
// gets the role of the secret it proved.

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvoril_auth/crypto.h"
#include "kvoril_cluster/transport/authenticator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The payload of the frame at `pos`, advancing past it; none if the input ends first.
std::optional<Bytes> take_frame(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (in.size() - pos < 4) return std::nullopt;
  const std::size_t n = std::size_t{in[pos]} << 24 | std::size_t{in[pos + 1]} << 16 |
                        std::size_t{in[pos + 2]} << 8 | in[pos + 3];
  if (n > 0x4000000 || in.size() - pos - 4 < n) return std::nullopt;
  Bytes out(in.begin() + static_cast<long>(pos + 4), in.begin() + static_cast<long>(pos + 4 + n));
  pos += 4 + n;
  return out;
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
  const auto member_mac = crypto::hmac_sha256(member, ns);
  const auto witness_mac = crypto::hmac_sha256(witness, ns);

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
  auto conn = Authenticator::token(member, witness).accept(Socket(fds[1]));

  const std::span<const std::uint8_t> in(data, size);
  std::size_t pos = 0;
  const auto mac = take_frame(in, pos);
  const auto nonce = mac ? take_frame(in, pos) : std::nullopt;
  const auto is = [&](const crypto::Digest& d) {
    return mac && mac->size() == d.size() && std::memcmp(mac->data(), d.data(), d.size()) == 0;
  };
  const bool want = nonce.has_value() && (is(member_mac) || is(witness_mac));
  FUZZ_CHECK(conn.has_value() == want, conn ? "let in" : conn.error().message);
  if (conn) {
    FUZZ_CHECK((conn->role() == PeerRole::Member) == is(member_mac), "wrong role");
  }
  return 0;
}
