#include "kvoril_cluster/internode/listener.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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

struct Shared {
  std::shared_ptr<InternodeHost> node;
  ListenerLimits limits;
  std::atomic<std::size_t> connections{0};
};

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

void serve_connection(const std::shared_ptr<Shared>& shared, Socket socket) {
  // A member's id is its own internode address.
  auto conn =
      shared->node->authenticator().accept(std::move(socket), shared->node->internode_addr());
  // The thread's OpenSSL state goes before the connection closes: a peer that sees the close
  // may be the process ending, and the state would then outlive its detached thread unfreed.
  struct OpensslThreadState {
    ~OpensslThreadState() { OPENSSL_thread_stop(); }
  } release_openssl_state;
  if (!conn) return;  // the peer sees its own error; nothing is logged here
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
    if (shared->connections.fetch_add(1) >= shared->limits.max_connections) {
      shared->connections.fetch_sub(1);
      continue;  // the socket closes here
    }
    try {
      base::spawn("internode conn", [shared, socket = std::move(socket)]() mutable {
        SlotRelease release{shared.get()};
        serve_connection(shared, std::move(socket));
      }).detach();
    } catch (const std::system_error&) {
      // The lambda and its socket are gone with the failed thread; give the slot back.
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
