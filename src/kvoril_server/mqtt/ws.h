#pragma once
// The HTTP request that upgrades an MQTT connection to WebSocket, and its answers.
//
// The request head ends at the first CR LF CR LF and holds at most 16384 bytes. Of its lines
// only "sec-websocket-key:", "upgrade:", "sec-websocket-protocol:" and "origin:" are read (ASCII
// case ignored); every answer is a status line and headers, each ended by CR LF, then CR LF.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvoril_server::mqtt::ws {

inline constexpr std::size_t kMaxHead = 16384;
inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct UpgradeRequest {
  std::optional<std::string> key;    // the last Sec-WebSocket-Key line, trimmed
  bool upgrade = false;              // Upgrade: websocket
  bool mqtt = false;                 // "mqtt" among the Sec-WebSocket-Protocol items
  std::vector<std::string> origins;  // every Origin line's value, trimmed
};

// Where the head ends (the index just past CR LF CR LF), if it does.
std::optional<std::size_t> head_end(std::span<const std::uint8_t> bytes);
UpgradeRequest parse_head(std::string_view head);

// base64 of the SHA-1 digest of the key followed by the fixed GUID.
std::string accept_value(std::string_view key);

// Who may open a WebSocket. When clients need no login a page in a browser could reach the
// broker as the superuser, so a request that names an Origin must name a listed one.
struct OriginPolicy {
  bool login_required = false;
  std::vector<std::string> allowed;
  bool admits(const UpgradeRequest& request) const;
};

enum class Answer { Switching, BadRequest, UpgradeRequired, Forbidden };
Answer choose_answer(const UpgradeRequest& request, const OriginPolicy& policy);
std::string answer_text(Answer answer, const UpgradeRequest& request);

}  // namespace kvoril_server::mqtt::ws
