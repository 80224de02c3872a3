/*
 * Opens the listening socket, accepts clients on one thread and hands each admitted client to a
 * detached thread of its own. `spawn` binds and builds the TLS setting before it starts the
 * thread, so those failures reach its caller as errors. `serve` then takes each client through the
 * rate gate first and the slot admission second. The slot travels with the socket into the
 * connection's thread and is held there until the connection ends.
 */
#include "kvoril_server/binary/listener.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/thread.h"
#include "kvoril_server/binary/connection.h"
#include "kvoril_server/lifecycle/accept_loop.h"

namespace kvoril_server::binary {
namespace {

using kvoril_net::IoError;

// Lets a unique_ptr free the whole getaddrinfo list on every way out of `bind_listener`.
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// "host:port" with an optional bracketed IPv6 host.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
  // The last colon separates the port, so the colons of a bracketed host stay with it:
  // "[::1]:9000" gives "::1" and "9000".
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::make_pair(host, text.substr(colon + 1));
}

}  // namespace

// The first address that passes socket, bind and listen wins. If none does, the caller gets the
// error of the last one tried.
kvoril_net::IoResult<kvoril_net::Socket> bind_listener(const std::string& addr) {
  auto parts = split_host_port(addr);
  if (!parts) return std::unexpected(IoError::invalid_input("invalid socket address"));
  // The zeroed family field asks for IPv4 and IPv6 alike, and the stream type keeps an address
  // from being listed once per socket type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
  // getaddrinfo reports through its own codes, not errno, so `os_error` would not fit here.
  if (rc != 0) return std::unexpected(IoError{IoError::Kind::Other, gai_strerror(rc)});
  std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);
  IoError last{IoError::Kind::Other, "could not resolve to any addresses"};
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Close-on-exec is set in the same call, leaving no moment in which a program started by
    // another thread could inherit the socket.
    kvoril_net::Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.valid()) {
      last = kvoril_net::os_error(errno);
      continue;
    }
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. The
    // result is ignored because bind decides anyway.
    int one = 1;
    (void)::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(s.fd(), 1024) != 0) {
      // errno is read before `continue` destroys the socket, since closing it may change errno.
      last = kvoril_net::os_error(errno);
      continue;
    }
    return s;
  }
  return std::unexpected(last);
}

namespace {

void connection_thread(std::shared_ptr<Host> host, kvoril_net::Socket socket,
                       const std::optional<tls::ServerTls>& setting, std::uint64_t timeout,
                       admission::ConnectionSlots::Slot slot) {
  auto& hot = host->metrics().hot();
  hot.connections_total(metrics::Endpoint::Binary).add(1);
  hot.connections_active(metrics::Endpoint::Binary).raise();
  // Counted on the connection's own thread, so a client just admitted may not show in the count
  // yet.
  host->binary_connections().fetch_add(1, std::memory_order_acq_rel);
  // The gauge and the count are given back however the connection ends, after the slot, so a
  // count back at zero means the listener has its room again.
  struct Release {
    // A plain reference is enough: the `host` parameter is destroyed after the function's locals.
    Host& host;
    ~Release() {
      host.metrics().hot().connections_active(metrics::Endpoint::Binary).lower();
      host.binary_connections().fetch_sub(1, std::memory_order_acq_rel);
    }
  } release{*host};
  // Locals are destroyed in reverse order, so a slot declared after `release` goes first. Left in
  // the parameter, it would outlive the counts.
  admission::ConnectionSlots::Slot held = std::move(slot);
  handle_connection(std::move(socket), *host, setting, timeout, &held);
}

// Gives nothing when the client has already gone or its address cannot be read; admission then
// runs without an address.
std::optional<admission::IpAddr> listener_peer_ip(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  auto addr = kvoril_net::SocketAddr::from_sockaddr(sa);
  if (!addr) return std::nullopt;
  return admission::IpAddr::parse(addr->ip);
}

}  // namespace

kvoril_net::IoResult<std::pair<kvoril_net::SocketAddr, std::thread>> spawn(
    const std::string& listen_addr, std::shared_ptr<Host> host) {
  auto listener = bind_listener(listen_addr);
  if (!listener) {
    return std::unexpected(kvoril_net::listen_failed(listen_addr, "binary", listener.error()));
  }
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // Asks the kernel for the bound address, so a listen address with port 0 returns the port really
  // chosen.
  if (::getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return std::unexpected(kvoril_net::os_error(errno));
  auto local = kvoril_net::SocketAddr::from_sockaddr(sa);
  if (!local) return std::unexpected(IoError{IoError::Kind::Other, "unsupported address family"});
  auto setting = tls::build(host->config());
  if (!setting) return std::unexpected(setting.error());
  std::thread t = base::spawn("binary listener",
                              [l = std::move(*listener), host, s = std::move(*setting)]() mutable {
                                serve(std::move(l), std::move(host), std::move(s));
                              });
  return std::make_pair(*local, std::move(t));
}

void serve(kvoril_net::Socket listener, std::shared_ptr<Host> host,
           std::optional<tls::ServerTls> setting) {
  // Built once and shared read-only by all connection threads.
  auto shared_setting = std::make_shared<const std::optional<tls::ServerTls>>(std::move(setting));
  accept::Acceptor acceptor(listener.fd(), "binary listener");
  // The callback holds the host weakly, so the slots alone do not keep it alive; once it is gone,
  // a closing is simply not counted.
  std::weak_ptr<Host> weak = host;
  auto slots =
      admission::ConnectionSlots::create({.name = "binary slots",
                                          .pre_login_deadline = {},
                                          .clock = {},
                                          .on_closed = [weak](admission::ConnectionSlots::Outcome) {
                                            if (auto h = weak.lock())
                                              h->metrics().add(kClosedDisplaced, 1);
                                          }});
  for (;;) {
    std::optional<kvoril_net::Socket> accepted = acceptor.next();
    if (!accepted) {
      base::stop_thread("binary listener: accept failed: " +
                        std::string(std::strerror(acceptor.end_error())));
    }
    kvoril_net::Socket socket = std::move(*accepted);
    // Read anew for each client, so a changed cap, timeout or rate counts from the next one on.
    kvoril_config::Config config = host->config();
    std::uint64_t cap = config.server.max_connections;
    std::uint64_t timeout = config.server.handshake_timeout_secs;
    std::uint64_t rate = config.iwm.conn_rate;
    std::uint64_t burst = config.iwm.conn_burst;
    // A rate of 0 turns the gate off, and the burst is then not used.
    if (rate != 0) {
      if (host->overloaded()) {
        // Under overload a rate of 9 becomes 4. A rate of 1 would become 0, the value that means
        // no gate above, so it is held at 1.
        rate = std::max<std::uint64_t>(rate / 2, 1);
        burst /= 2;
      }
      if (!host->conn_gate().allow(rate, burst)) {
        host->metrics().add(kRefusedRateLimited, 1);
        // The refused socket closes as it leaves scope, before any slot was asked for.
        continue;
      }
    }
    auto admitted =
        slots->admit(socket.fd(), listener_peer_ip(socket.fd()),
                     {.max_connections = cap, .pre_login_per_address = kPreLoginPerAddress});
    // Every outcome other than the per-address one is counted as over capacity.
    if (!admitted) {
      host->metrics().add(admitted.error() == admission::ConnectionSlots::Outcome::PerAddress
                              ? kRefusedPerAddress
                              : kRefusedOverCapacity,
                          1);
      continue;
    }
    try {
      base::spawn("binary connection", [host, shared_setting, timeout, s = std::move(socket),
                                        slot = std::move(*admitted)]() mutable {
        // The thread gets a reference to the TLS setting, kept valid by the lambda's own shared
        // pointer.
        connection_thread(host, std::move(s), *shared_setting, timeout, std::move(slot));
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this client: its socket and slot go with the lambda, the listener goes on.
    }
  }
}

}  // namespace kvoril_server::binary
