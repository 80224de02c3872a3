#pragma once
// The internode listener: one listening socket on the node's internode address, an accept loop,
// and one thread per accepted connection that authenticates the peer and then serves its
// requests strictly one after another until the peer closes. Every thread holds a counted
// reference to the node and runs for the life of the process.
//
// Before a peer has authenticated it costs little and cannot lock members out: the handshake
// must end within 10 s, one address holds at most 16 connections whose handshake has not
// verified, and at most 1024 connection threads run at once. A newcomer past either limit gets
// in and the oldest unverified connection goes, the address's own first; only a listener full of
// verified connections closes the newcomer. The accept loop pauses 100 ms after running out of
// descriptors or memory instead of spinning.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kvoril_cluster/internode/clock_trailer.h"
#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/transport/authenticator.h"
#include "kvoril_cluster/transport/conn.h"

namespace kvoril_cluster::internode {

// The node's threads that start once the internode port is open, in their order of starting.
enum class ServiceThread : std::uint8_t {
  kSeedContact,  // only when the node's seed-contact setting is on
  kCatchUp,      // start-up catch-up
  kResyncDetector,
  kAntiEntropy,  // only when the anti-entropy interval is not 0
  kTxnSweep,     // always
  kClockProbe,   // always: the peers' clock offsets
};

// What the listener needs of the node that serves.
class InternodeHost {
 public:
  virtual ~InternodeHost() = default;
  virtual const transport::Authenticator& authenticator() const = 0;
  // host:port
  virtual std::string internode_addr() const = 0;
  virtual bool seed_contact_enabled() const = 0;
  virtual std::uint64_t anti_entropy_interval_secs() const = 0;
  // The dispatcher: every error of the request's own processing is inside the response.
  virtual Response apply_local(const Request& request, transport::PeerRole role) = 0;
  // The body of one service thread; it may run for ever.
  virtual void run_service(ServiceThread which) = 0;
  // This member's clock, sent as the trailer of every answer; none sends no trailer.
  virtual std::optional<ClockStamp> clock_stamp() { return std::nullopt; }
  // The clock trailer of a request, before the request is applied.
  virtual void observe_clock(const ClockStamp&) {}
};

struct ListenerLimits {
  std::size_t max_connections = 1024;
  // Connections from one address whose handshake has not verified yet.
  std::size_t pre_handshake_per_address = 16;
  std::chrono::milliseconds accept_error_pause{100};
};

// Binds the first address the internode address resolves to that takes a bind, then starts the
// accept loop and the service threads. Fails with the bind error (no thread started), or with
// "could not resolve to any addresses" or "failed to spawn thread".
transport::IoResult<void> serve_internode(std::shared_ptr<InternodeHost> node,
                                          ListenerLimits limits = {});

}  // namespace kvoril_cluster::internode
