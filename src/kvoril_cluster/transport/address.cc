/*
 * Splits a "host:port" text at its last colon and turns it into socket addresses through
 * getaddrinfo, with sockaddr_len giving the length that bind and connect need for each result. A
 * malformed text or a resolver failure is an error, while a name without addresses is an empty
 * list that the caller must handle.
 */
#include "kvoril_cluster/transport/address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kvoril_cluster::transport {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

}  // namespace

IoResult<std::vector<sockaddr_storage>> resolve_address(const std::string& address, bool passive) {
  // The last colon is the separator, so "[::1]:7999" gives host "[::1]", stripped to "::1" below,
  // and port "7999".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    return std::unexpected(IoError::invalid_input("invalid socket address"));
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const int rc =
      ::getaddrinfo(passive && host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  // Owned before `rc` is looked at, so every return below frees the list.
  std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  std::vector<sockaddr_storage> out;
  if (rc == EAI_NONAME || rc == EAI_NODATA) return out;
  if (rc != 0) {
    return std::unexpected(
        IoError{IoError::Kind::Other,
                std::string("failed to lookup address information: ") + ::gai_strerror(rc)});
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    sockaddr_storage sa{};
    std::memcpy(&sa, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof sa));
    out.push_back(sa);
  }
  return out;
}

socklen_t sockaddr_len(const sockaddr_storage& sa) {
  return sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace kvoril_cluster::transport
