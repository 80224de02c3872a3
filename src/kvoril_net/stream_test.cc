/*
 * Checks how a kernel socket address becomes the peer text: IPv4 as address:port, IPv6 with the
 * address in brackets, and no value at all for a family other than these two. The helpers build a
 * sockaddr_storage from text, and one table of cases runs through SocketAddr::from_sockaddr and
 * to_string.
 */
#include "kvoril_net/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kvoril_net {
namespace {

// A socket address of either family from its text form.
sockaddr_storage address(int family, const char* ip, std::uint16_t port) {
  sockaddr_storage sa{};
  sa.ss_family = static_cast<sa_family_t>(family);
  void* where = nullptr;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    // Ports are kept in network byte order: 1883 is 0x075B and is stored as the bytes 07 5B.
    in->sin_port = htons(port);
    where = &in->sin_addr;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_port = htons(port);
    where = &in6->sin6_addr;
  }
  // inet_pton gives 1 only for text that fits the family, so a mistyped table entry is reported
  // here with its text.
  EXPECT_EQ(inet_pton(family, ip, where), 1) << ip;
  return sa;
}

sockaddr_storage v4(const char* ip, std::uint16_t port) { return address(AF_INET, ip, port); }
sockaddr_storage v6(const char* ip, std::uint16_t port) { return address(AF_INET6, ip, port); }

// The peer text is what the drivers registry and the logs show for a connection.
TEST(SocketAddr, PeerTextHasTheAddressAndPortInTheirUsualForms) {
  // The brackets matter for IPv6: fe80::1:2 with port 1 would otherwise read as the address
  // fe80::1:2:1.
  struct Case {
    sockaddr_storage sa;
    const char* text;
  } cases[] = {
      {v4("127.0.0.1", 1883), "127.0.0.1:1883"},
      {v4("0.0.0.0", 0), "0.0.0.0:0"},
      {v4("255.255.255.255", 65535), "255.255.255.255:65535"},
      {v6("::1", 8080), "[::1]:8080"},
      {v6("fe80::1:2", 1), "[fe80::1:2]:1"},
      {v6("::ffff:10.0.0.1", 443), "[::ffff:10.0.0.1]:443"},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddr::from_sockaddr(c.sa);
    ASSERT_TRUE(addr.has_value()) << c.text;
    EXPECT_EQ(addr->to_string(), c.text);
  }
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddr::from_sockaddr(unix_family).has_value());
}

}  // namespace
}  // namespace kvoril_net
