#pragma once
// Test helpers: certificates made by the openssl command in a temporary directory, and loopback
// socket pairs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "kvoril_net/stream.h"

namespace kvoril_net::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

// A temporary directory with a self-signed P-256 certificate for localhost and 127.0.0.1:
// cert.pem, key.pem (PKCS #8), combined.pem (certificate then SEC 1 key).
struct CertDir {
  std::filesystem::path dir;
  CertDir() {
    char tmpl[] = "/tmp/kvoril_certs_XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        " -keyout " + path("key.pem") + " -out " + path("cert.pem"));
    run("openssl ec -in " + path("key.pem") + " -out " + path("sec1.pem"));
    std::ofstream(dir / "combined.pem") << read_file(dir / "cert.pem")
                                        << read_file(dir / "sec1.pem");
  }
  ~CertDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  Socket socket;
  std::uint16_t port = 0;
  Listener() {
    socket = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(socket.fd(), 64) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  Socket accept() const { return Socket(::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

inline Socket connect_loopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  return s;
}

}  // namespace kvoril_net::testing
