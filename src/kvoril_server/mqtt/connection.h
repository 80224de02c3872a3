#pragma once
// One MQTT connection after the accept loop admitted it: the CONNECT and its checks, the login,
// the take-over of an earlier session of the client, the CONNACK, then the packet loop (on the
// same thread until the client first goes quiet, then on pool threads between parks) and the
// hand-over of the session when the loop ends.
//
// Topic access is denied by default: a principal other than the superuser may publish and
// subscribe only where its MQTT topic grants say, and messages on "$stream/<db>/<stream>" reach
// it only while it may read the stream's source table.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_mqtt/codec.h"
#include "kvoril_net/stream.h"
#include "kvoril_server/auth/admission.h"
#include "kvoril_server/binary/tls_setting.h"
#include "kvoril_server/mqtt/broker.h"
#include "kvoril_server/mqtt/frame.h"
#include "kvoril_server/mqtt/io.h"

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::mqtt::conn {

using kvoril_mqtt::codec::Connect;
using kvoril_mqtt::codec::ProtocolVersion;

inline constexpr std::uint16_t kTopicAliasMaximum = 64;
inline constexpr std::uint64_t kDefaultSessionExpiryMax = 604800;

// CONNACK codes before 5.0 and reasons at 5.0.
inline constexpr std::uint8_t kBadProtocol = 1;
inline constexpr std::uint8_t kBadClientId = 2;
inline constexpr std::uint8_t kBadLogin = 4;
inline constexpr std::uint8_t kNotAuthorized = 5;
inline constexpr std::uint8_t kV5BadProtocol = 0x84;
inline constexpr std::uint8_t kV5BadClientId = 0x85;
inline constexpr std::uint8_t kV5BadLogin = 0x86;
inline constexpr std::uint8_t kV5NotAuthorized = 0x87;

// Reasons of the packet loop.
inline constexpr std::uint8_t kNoSubscribers = 0x10;
inline constexpr std::uint8_t kUnspecified = 0x80;
inline constexpr std::uint8_t kMalformed = 0x81;
inline constexpr std::uint8_t kProtocolError = 0x82;
inline constexpr std::uint8_t kTakenOver = 0x8E;
inline constexpr std::uint8_t kShuttingDown = 0x8B;
inline constexpr std::uint8_t kKeepAliveTimeout = 0x8D;
inline constexpr std::uint8_t kTopicInvalid = 0x90;
inline constexpr std::uint8_t kPacketIdNotFound = 0x92;
inline constexpr std::uint8_t kAliasInvalid = 0x94;
inline constexpr std::uint8_t kReceiveMaximumExceeded = 0x93;
inline constexpr std::uint8_t kPacketTooLarge = 0x95;
inline constexpr std::uint8_t kQuotaExceeded = 0x97;
inline constexpr std::uint8_t kFilterInvalid = 0x8F;
inline constexpr std::uint8_t kNoSubscription = 0x11;

// The number of levels of a topic name or filter.
inline std::size_t levels(std::string_view topic) {
  return static_cast<std::size_t>(std::count(topic.begin(), topic.end(), '/')) + 1;
}

// The socket's peer address (`peer`) or its own; none when the system cannot tell.
std::optional<kvoril_net::SocketAddr> address_of(int fd, bool peer);

// Runs the connection up to its CONNACK and then serves it, here and, once it has parked, on
// pool threads. `peer` is the socket's peer address as the listener found it (none when the
// system could not tell). `slot` is the connection's hold on its listener, marked logged in once
// a CONNECT's login succeeds; it and `until_end` are let go when the connection ends.
void handle(std::shared_ptr<shared::Context> ctx, std::shared_ptr<Broker> broker,
            kvoril_net::Socket socket, const std::optional<kvoril_net::SocketAddr>& peer,
            const std::optional<tls::ServerTls>& tls, bool tls_listener,
            admission::ConnectionSlots::Slot slot = {}, std::shared_ptr<void> until_end = {});

// A refusing CONNACK in the layout of `version`, then the close.
void refuse(io::WriteHalf& write, ProtocolVersion version, std::uint8_t code);

// The packet loop and the session's hand-over when it ends. Returns when the connection has
// ended or, idle, has parked to be served on by pool threads; `held` is released at the end.
void run(std::shared_ptr<shared::Context> ctx, std::shared_ptr<Broker> broker,
         frame::FrameReader reader, std::shared_ptr<Session> session, Connect connect,
         const Limits& limits, std::shared_ptr<void> held);

// `mqtt.session_expiry_max_secs`; 604800 while the configuration lock is poisoned.
std::uint64_t max_session_expiry(shared::Context& ctx);
// The stored session's expiry, 0 without one.
std::uint64_t session_expiry_secs(Broker& broker, std::string_view client);

// Who a CONNECT without a user name acts as when login is not required: `mqtt.anonymous_role`,
// else the superuser.
std::string anonymous_principal(shared::Context& ctx);

// The principal's grants in one direction: absent for the superuser (unrestricted), otherwise
// the list, empty meaning nothing is allowed.
std::optional<std::vector<std::string>> topic_grants(shared::Context& ctx,
                                                     std::string_view principal, bool publish);

// The session's grants, read again when the role store changed since they were read; the
// subscriptions they no longer allow are then dropped, with their rows.
std::shared_ptr<const session::TopicGrants> current_grants(shared::Context& ctx, Broker& broker,
                                                          Session& session);
// Whether the subscribe grants let a message on `topic` reach the session.
bool grants_cover(const session::TopicGrants& grants, std::string_view topic);
// Of `filters`, those the session's grants allow; the others are unsubscribed and their rows
// deleted.
std::vector<std::string> keep_allowed(Broker& broker, Session& session,
                                      std::vector<std::string> filters);

// SUBSCRIBE and UNSUBSCRIBE, steps of the packet loop.
void on_subscribe(shared::Context& ctx, Broker& broker, Session& session,
                  const kvoril_mqtt::codec::Subscribe& packet, const Limits& limits);
void on_unsubscribe(Broker& broker, Session& session,
                    const kvoril_mqtt::codec::Unsubscribe& packet);

// Whether a filter may be subscribed under the grants (the inner filter of a shared one), the
// change-stream filters that name one stream included.
bool may_subscribe(Broker& broker, Session& session, std::string_view effective_filter);

}  // namespace kvoril_server::mqtt::conn
