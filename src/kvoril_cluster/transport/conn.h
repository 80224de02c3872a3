#pragma once
// One set-up and authenticated internode connection: the stream, a buffered reader over it and
// the two frame buffers it keeps from message to message. A Conn belongs to one user at a time
// (an idle slot of the pool, a call in flight, a connection thread) and is moved, never shared.

#include <cstdint>
#include <vector>

#include "kvoril_net/stream.h"

namespace kvoril_cluster::transport {

using kvoril_net::set_nodelay;
using kvoril_net::set_socket_read_timeout;
using kvoril_net::Socket;
using kvoril_net::Stream;
using IoError = kvoril_proto::frame::IoError;
template <class T>
using IoResult = kvoril_proto::frame::IoResult<T>;

// Who authenticated on the accepting side: a full member, or a witness whose credential allows
// reads only. The connecting side always holds Member.
enum class PeerRole : std::uint8_t { Member, Witness };

inline constexpr std::size_t kReaderCapacity = 8192;

class Conn {
 public:
  explicit Conn(Stream stream, PeerRole role = PeerRole::Member)
      : io_(std::move(stream), kReaderCapacity), role_(role) {}
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  // Reads go through the buffered reader; writes go straight to the stream.
  kvoril_net::Conn& io() { return io_; }
  std::vector<std::uint8_t>& recv_buf() { return recv_buf_; }
  std::vector<std::uint8_t>& send_buf() { return send_buf_; }
  PeerRole role() const { return role_; }
  int fd() { return io_.stream().fd(); }

 private:
  kvoril_net::Conn io_;
  std::vector<std::uint8_t> recv_buf_;
  std::vector<std::uint8_t> send_buf_;
  PeerRole role_ = PeerRole::Member;
};

}  // namespace kvoril_cluster::transport
