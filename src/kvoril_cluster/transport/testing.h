#pragma once
// Test helpers for the internode transport: connected plain Conn pairs.

#include <sys/socket.h>

#include <stdexcept>
#include <utility>

#include "kvoril_cluster/transport/conn.h"

namespace kvoril_cluster::transport::testing {

// Two ends of a local stream socket, each as a plain connection.
inline std::pair<Conn, Conn> conn_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair");
  }
  return {Conn(Stream::plain(Socket(fds[0]))), Conn(Stream::plain(Socket(fds[1])))};
}

}  // namespace kvoril_cluster::transport::testing

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kvoril_cluster::transport::testing {

// Certificate authorities and node certificates made by the openssl command in a temporary
// directory: <ca>.pem/<ca>.key, and <name>.pem/<name>.key signed by a CA.
class Pki {
 public:
  Pki() {
    char tmpl[] = "/tmp/kvoril_pki_XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~Pki() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  void make_ca(const std::string& ca) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" +
        ca + " -keyout " + path(ca + ".key") + " -out " + path(ca + ".pem"));
  }
  // `san` is an extension value such as "DNS:kvoril", or empty for none.
  void make_cert(const std::string& name, const std::string& ca, const std::string& san) {
    std::ofstream(dir_ / (name + ".ext")) << "basicConstraints=CA:FALSE\n"
                                          << (san.empty() ? "" : "subjectAltName=" + san + "\n");
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
        name + " -keyout " + path(name + ".key") + " -out " + path(name + ".csr"));
    run("openssl x509 -req -days 2 -set_serial 0x" + std::to_string(++serial_) + "1 -in " +
        path(name + ".csr") + " -CA " + path(ca + ".pem") + " -CAkey " + path(ca + ".key") +
        " -extfile " + path(name + ".ext") + " -out " + path(name + ".pem"));
  }
  std::string path(const std::string& file) const { return (dir_ / file).string(); }

 private:
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("command failed: " + command);
    }
  }
  std::filesystem::path dir_;
  int serial_ = 0;
};

}  // namespace kvoril_cluster::transport::testing
