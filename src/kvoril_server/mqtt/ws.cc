/*
 * Handles the opening HTTP exchange that turns a connection into a WebSocket one carrying MQTT.
 * `head_end` finds where the request head stops, `parse_head` reduces that head to an
 * `UpgradeRequest`, `choose_answer` weighs it against an `OriginPolicy`, and `answer_text` renders
 * the result as the bytes to send. Nothing here does I/O or keeps state between calls.
 */
#include "kvoril_server/mqtt/ws.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/text.h"
#include "kvoril_mqtt/base64.h"

namespace kvoril_server::mqtt::ws {
namespace {

// `next_code_point` moves `i` forward itself, which is why the loop header has no step.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();)
    base::append_utf8(out, base::next_code_point(bytes, i));
  return out;
}

std::string trimmed(std::string_view s) { return std::string(base::trim_unicode_whitespace(s)); }

}  // namespace

// The offset is just past the blank line: 18 for "GET / HTTP/1.1\r\n\r\n". Nothing is returned
// while the head is still incomplete.
std::optional<std::size_t> head_end(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  auto it = std::search(bytes.begin(), bytes.end(), std::begin(kEnd), std::end(kEnd));
  if (it == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin()) + 4;
}

// Header names match in any case, and lines of no interest, the request line included, are passed
// over. When the key header repeats, the last one wins, while origins add up.
UpgradeRequest parse_head(std::string_view head) {
  UpgradeRequest r;
  std::string text = lossy_utf8(head);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::string lower = base::ascii_lower(line);
    std::size_t colon = line.find(':');
    std::string value = colon == std::string_view::npos ? "" : trimmed(line.substr(colon + 1));
    if (lower.starts_with("sec-websocket-key:")) {
      r.key = value;
    } else if (lower.starts_with("upgrade:")) {
      if (base::equals_ignore_ascii_case(value, "websocket")) r.upgrade = true;
    } else if (lower.starts_with("sec-websocket-protocol:")) {
      std::string_view items = value;
      while (true) {
        std::size_t comma = items.find(',');
        // On the last item `comma` is npos, so `substr` takes all that is left.
        if (base::equals_ignore_ascii_case(trimmed(items.substr(0, comma)), "mqtt")) r.mqtt = true;
        if (comma == std::string_view::npos) break;
        items = items.substr(comma + 1);
      }
    } else if (lower.starts_with("origin:")) {
      r.origins.push_back(value);
    }
  }
  return r;
}

std::string accept_value(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest sets `len` to 0, so the uninitialised buffer is never encoded.
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1) len = 0;
  return kvoril_mqtt::b64(std::span<const std::uint8_t>(digest, len));
}

bool OriginPolicy::admits(const UpgradeRequest& request) const {
  if (login_required) return true;
  // Every origin sent must be in the list, compared exactly and with case. A request without an
  // Origin header passes, since `all_of` holds for an empty list.
  return std::ranges::all_of(request.origins, [&](const std::string& origin) {
    return std::ranges::any_of(allowed, [&](const std::string& a) { return trimmed(a) == origin; });
  });
}

// The order decides which refusal is sent: a request lacking both key and upgrade gets 400, not
// 426.
Answer choose_answer(const UpgradeRequest& request, const OriginPolicy& policy) {
  if (!request.key) return Answer::BadRequest;
  if (!request.upgrade) return Answer::UpgradeRequired;
  if (!policy.admits(request)) return Answer::Forbidden;
  return Answer::Switching;
}

std::string answer_text(Answer answer, const UpgradeRequest& request) {
  switch (answer) {
    case Answer::BadRequest:
      return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    case Answer::UpgradeRequired:
      return "HTTP/1.1 426 Upgrade Required\r\nConnection: close\r\n\r\n";
    case Answer::Forbidden:
      return "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
    case Answer::Switching:
      break;
  }
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_value(request.key.value_or("")) + "\r\n";
  // The subprotocol is confirmed only when the client offered it.
  if (request.mqtt) out += "Sec-WebSocket-Protocol: mqtt\r\n";
  out += "\r\n";
  return out;
}

}  // namespace kvoril_server::mqtt::ws
