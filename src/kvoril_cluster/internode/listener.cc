#include "kvoril_cluster/internode/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "kvoril_cluster/transport/address.h"
#include "kvoril_cluster/transport/message_frame.h"

namespace kvoril_cluster::internode {
namespace {

using transport::IoError;
using transport::IoResult;
using transport::Socket;

// A connection whose handshake has not verified yet.
struct PreHandshake {
  std::uint64_t id;
  std::string ip;
  // A duplicate of the connection's descriptor: shutting it down ends the handshake, and it can
  // never name a descriptor the system has since given to something else.
  int fd;
};

struct Shared {
  std::shared_ptr<InternodeHost> node;
  ListenerLimits limits;
  std::atomic<std::size_t> connections{0};
  std::mutex pre_mu;
  std::list<PreHandshake> pre_handshake;  // oldest first
  std::uint64_t next_id = 0;
};

std::string peer_ip(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* where =
      ss.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
  if (::inet_ntop(ss.ss_family, where, text, sizeof text) == nullptr) return {};
  return text;
}

void close_pre_handshake(std::list<PreHandshake>& list, std::list<PreHandshake>::iterator it) {
  ::shutdown(it->fd, SHUT_RDWR);
  ::close(it->fd);
  list.erase(it);
}

// Takes the newcomer in as a pre-handshake connection, closing the one it displaces: at the
// address's limit the address's oldest, with the listener full the address's oldest or else
// the oldest of all. Nothing (the newcomer is refused) only when the listener is full of
// verified connections. Verified connections are never closed.
std::optional<std::uint64_t> admit(Shared& shared, int fd, const std::string& ip) {
  std::lock_guard lock(shared.pre_mu);
  auto& list = shared.pre_handshake;
  const bool is_full = shared.connections.load() >= shared.limits.max_connections;
  auto own_oldest = list.end();
  std::size_t own = 0;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->ip != ip) continue;
    if (own++ == 0) own_oldest = it;
  }
  if (own >= shared.limits.pre_handshake_per_address || is_full) {
    auto victim = own_oldest != list.end() ? own_oldest : list.begin();
    if (victim == list.end()) return std::nullopt;
    close_pre_handshake(list, victim);
  }
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  const std::uint64_t id = ++shared.next_id;
  list.push_back(PreHandshake{id, ip, dup});
  return id;
}

// The handshake has ended, verified or not: the connection can no longer be displaced.
void handshake_ended(Shared& shared, std::uint64_t id) {
  std::lock_guard lock(shared.pre_mu);
  auto& list = shared.pre_handshake;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id != id) continue;
    ::close(it->fd);
    list.erase(it);
    return;
  }
}

IoResult<Socket> bind_listener(const std::string& address) {
  auto addrs = transport::resolve_address(address, /*passive=*/true);
  if (!addrs) return std::unexpected(addrs.error());
  std::optional<IoError> last;
  for (const auto& sa : *addrs) {
    Socket s(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    if (!s.valid() || ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&sa), transport::sockaddr_len(sa)) != 0 ||
        ::listen(s.fd(), 1024) != 0) {
      last = kvoril_net::os_error(errno);
      continue;
    }
    return s;
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(IoError::invalid_input("could not resolve to any addresses"));
}

void serve_connection(const std::shared_ptr<Shared>& shared, Socket socket, std::uint64_t id) {
  // A member's id is its own internode address.
  auto conn =
      shared->node->authenticator().accept(std::move(socket), shared->node->internode_addr());
  // The thread's OpenSSL state goes before the connection closes: a peer that sees the close
  // may be the process ending, and the state would then outlive its detached thread unfreed.
  // A failed handshake's last descriptor is the listener's own, which the end of the handshake
  // closes.
  if (!conn) {
    OPENSSL_thread_stop();
    handshake_ended(*shared, id);
    return;  // the peer sees its own error; nothing is logged here
  }
  handshake_ended(*shared, id);
  struct OpensslThreadState {
    ~OpensslThreadState() { OPENSSL_thread_stop(); }
  } release_openssl_state;
  for (;;) {
    std::optional<ClockStamp> theirs;
    auto request = transport::conn_recv_request(*conn, &theirs);
    if (!request) return;
    if (theirs) shared->node->observe_clock(*theirs);
    Response response =
        request->has_value()
            ? shared->node->apply_local(**request, conn->role())
            : Response(Response::Err{std::string(transport::kMalformed) + request->error()});
    const std::optional<ClockStamp> mine = shared->node->clock_stamp();
    if (!transport::write_message_frame(*conn, response, mine ? &*mine : nullptr)) return;
  }
}

// Gives back the connection slot when the connection thread ends, however it ends.
struct SlotRelease {
  Shared* shared;
  ~SlotRelease() { shared->connections.fetch_sub(1); }
};

void accept_loop(const std::shared_ptr<Shared>& shared, Socket listener) {
  for (;;) {
    Socket socket(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket.valid()) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(shared->limits.accept_error_pause);
      }
      continue;
    }
    const auto id = admit(*shared, socket.fd(), peer_ip(socket.fd()));
    if (!id) continue;  // the socket closes here
    // A displaced connection gives its slot back as its thread ends, shortly after.
    shared->connections.fetch_add(1);
    try {
      base::spawn("internode conn", [shared, socket = std::move(socket), id = *id]() mutable {
        SlotRelease release{shared.get()};
        serve_connection(shared, std::move(socket), id);
      }).detach();
    } catch (const std::system_error&) {
      // The lambda and its socket are gone with the failed thread; give the slot back.
      handshake_ended(*shared, *id);
      shared->connections.fetch_sub(1);
    }
  }
}

}  // namespace

IoResult<void> serve_internode(std::shared_ptr<InternodeHost> node, ListenerLimits limits) {
  auto listener = bind_listener(node->internode_addr());
  if (!listener) {
    return std::unexpected(
        kvoril_net::listen_failed(node->internode_addr(), "internode", listener.error()));
  }
  auto shared = std::make_shared<Shared>();
  shared->node = node;
  shared->limits = limits;
  std::vector<ServiceThread> services;
  if (node->seed_contact_enabled()) services.push_back(ServiceThread::kSeedContact);
  services.push_back(ServiceThread::kCatchUp);
  services.push_back(ServiceThread::kResyncDetector);
  if (node->anti_entropy_interval_secs() != 0) services.push_back(ServiceThread::kAntiEntropy);
  // Committed transactions that their coordinator left unapplied need it whatever repair does.
  services.push_back(ServiceThread::kTxnSweep);
  services.push_back(ServiceThread::kClockProbe);
  try {
    base::spawn("internode accept", [shared, l = std::move(*listener)]() mutable {
      accept_loop(shared, std::move(l));
    }).detach();
    for (ServiceThread which : services) {
      base::spawn("internode service", [node, which] { node->run_service(which); }).detach();
    }
  } catch (const std::system_error&) {
    return std::unexpected(IoError{IoError::Kind::Other, "failed to spawn thread"});
  }
  return {};
}

}  // namespace kvoril_cluster::internode
