/*
 * Converts addresses between text and the 16-octet form. Parsing tries IPv4 first and stores it
 * mapped, so both families share one representation; printing recognises that mapped pattern and
 * gives it a dotted tail, which the parser accepts again.
 */
#include "wendrix/schema/ip_addr.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace wendrix::schema {

Ipv6Addr ipv4_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

std::string ipv6_to_string(const Ipv6Addr& addr) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
  char buf[64];
  const bool is_mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                         groups[4] == 0 && groups[5] == 0xFFFF;
  if (is_mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", addr[12], addr[13], addr[14], addr[15]);
    return buf;
  }
  int best_start = -1, best_len = 0;
  // Measures each run of zero groups and jumps past it; the strict comparison keeps the first of
  // equal runs.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment takes the last step. For groups 1,0,0,0,0,0,0,1 the run starts at
      // 1 with length 6, so i becomes 6, then 7, giving "1::1".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::optional<Ipv6Addr> parse_ip_addr(std::string_view text) {
  // inet_pton needs a terminated string; no address text is longer than this.
  char buf[64];
  // An embedded zero byte would make inet_pton judge only the text before it.
  if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, buf, v4) == 1) return ipv4_mapped(v4[0], v4[1], v4[2], v4[3]);
  Ipv6Addr v6;
  if (inet_pton(AF_INET6, buf, v6.data()) == 1) return v6;
  return std::nullopt;
}

}  // namespace wendrix::schema
