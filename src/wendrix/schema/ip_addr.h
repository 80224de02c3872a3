#pragma once
// IPv6 addresses as the library holds them: 16 octets in network order. IPv4 addresses are
// held in their IPv4-mapped form (::ffff:a.b.c.d).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendrix::schema {

using Ipv6Addr = std::array<std::uint8_t, 16>;

Ipv6Addr ipv4_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
// The RFC 5952 text: lower-case hex, the longest run of two or more zero groups (the first of
// equal runs) as "::", and IPv4-mapped addresses with a dotted tail.
std::string ipv6_to_string(const Ipv6Addr& addr);
// The whole text as an IPv4 dotted quad (returned IPv4-mapped) or an IPv6 address; none for
// anything else, surrounding blanks included.
std::optional<Ipv6Addr> parse_ip_addr(std::string_view text);

}  // namespace wendrix::schema
