#pragma once
// The server side of the binary login: the failed-login gate, then SCRAM-SHA-256 against the
// authentication state or a GSSAPI token exchange. Frames of the login are read with a 64 KiB
// limit, so a peer that has not logged in cannot make the server hold a large frame.
//
// Every attempt past the gate takes a token from the peer's address when it starts and gives it
// back only when it succeeds, so a failure (a silent or vanished peer included) keeps it spent;
// refusals at the gate are counted but take nothing.

#include <chrono>
#include <optional>
#include <string>

#include "kvoril_net/stream.h"
#include "kvoril_server/auth/admission.h"
#include "kvoril_server/binary/host.h"

namespace kvoril_server::binary {

inline constexpr const char* kAuthRefusedRateLimited =
    "kvoril_auth_refused_total{endpoint=\"binary\",reason=\"rate_limited\"}";

// The user the session runs as, or nothing (the caller closes the connection). Reads give up at
// `deadline`. `slot` is marked logged in before the client hears of its success, so a full
// listener never takes a client that already holds its answer for one still logging in.
std::optional<std::string> login(kvoril_net::Conn& conn, Host& host,
                                 const std::optional<admission::IpAddr>& peer,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 admission::ConnectionSlots::Slot* slot = nullptr);

}  // namespace kvoril_server::binary
