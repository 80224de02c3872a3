/*
 * Builds a throwaway realm by writing the configuration, creating the database with the command
 * line tools, and running krb5kdc as a child process. get() does this once and later calls share
 * the result; a failed step leaves its reason in why_not() and gives null. The order in start()
 * matters: configuration and environment first, then principals and keytabs, then the daemon, and
 * tickets only once it answers. The chosen user lives in the process environment, so switching
 * tickets affects the whole process.
 */
#pragma once
// A real MIT Kerberos KDC for tests, one per test process, started on first use: realm
// TEST.LOCAL on 127.0.0.1 and a free port, everything in a temporary directory. It holds the
// users alice and bob and the services kvoril/localhost and HTTP/localhost, whose keys are in
// `service_keytab()`. Starting it points KRB5_CONFIG, KRB5RCACHEDIR and KRB5_KTNAME into the
// directory and KRB5CCNAME at alice's ticket.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/test_peers.h"
#include "base/test_ports.h"

// Passed to the spawned KDC, which finds its kdc.conf through the KRB5_KDC_PROFILE that start()
// has set by then.
extern char** environ;

namespace kvoril_gssapi::testing {

// Owns the child process and the directory, so it cannot be copied, and only start() creates one.
class Kdc {
 public:
  static constexpr const char* kRealm = "TEST.LOCAL";

  // The process's KDC, or null when the Kerberos tools are not installed or it cannot start
  // (`why_not()` says which).
  static Kdc* get() {
    // Initialised once, even with several threads calling. A null result is kept too, so a failed
    // start is not tried again for each test.
    static std::unique_ptr<Kdc> kdc = start();
    return kdc.get();
  }
  static std::string& why_not() {
    static std::string reason;
    return reason;
  }

  Kdc(const Kdc&) = delete;
  Kdc& operator=(const Kdc&) = delete;
  ~Kdc() {
    // pid_ stays 0 until a daemon runs. The test matters because kill() with pid 0 would signal
    // the test's own process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waits for the daemon to end, so that it leaves no zombie and no longer writes to the
      // directory removed next.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The overload with an error code reports failures without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::string service_keytab() const { return (dir_ / "service.keytab").string(); }
  // Tickets of alice, of bob, and a cache that holds none.
  std::string ccache(const std::string& user) const { return (dir_ / (user + ".ccache")).string(); }
  void use_ticket_of(const std::string& user) const {
    ::setenv("KRB5CCNAME", ("FILE:" + ccache(user)).c_str(), 1);
  }
  // Names a cache that start() does not create, so the library finds no ticket there.
  void use_no_ticket() const {
    ::setenv("KRB5CCNAME", ("FILE:" + (dir_ / "none.ccache").string()).c_str(), 1);
  }
  std::uint16_t port() const { return port_; }

 private:
  Kdc() = default;

  static bool installed() {
    // Checks the same absolute paths that start() runs, so the search path plays no part.
    for (const char* tool :
         {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit"}) {
      if (::access(tool, X_OK) != 0) return false;
    }
    return true;
  }

  static std::uint16_t free_port() { return base::testing::quiet_port(); }

  // Tries a TCP connection to the loopback address and closes it at once; success means that
  // something is listening on the port.
  static bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  // Goes through the shell, which makes the redirection work and lets a command begin with a
  // variable assignment, as the kinit calls do. Output is appended, so setup.log keeps the steps
  // in order.
  bool run(const std::string& command) const {
    std::string line = command + " >>" + (dir_ / "setup.log").string() + " 2>&1";
    return std::system(line.c_str()) == 0;
  }

  static std::unique_ptr<Kdc> start() {
    if (!installed()) {
      why_not() = "MIT Kerberos KDC tools not installed (scripts/install-deps.sh installs them)";
      return nullptr;
    }
    // Plain new, because make_unique cannot reach the private constructor.
    std::unique_ptr<Kdc> kdc(new Kdc());
    char tmpl[] = "/tmp/kvoril-kdc-XXXXXX";
    // Replaces the X characters in tmpl with a unique ending, so the array must be writable and
    // holds the real path afterwards.
    if (::mkdtemp(tmpl) == nullptr) {
      why_not() = "cannot make a temporary directory";
      return nullptr;
    }
    kdc->dir_ = tmpl;
    kdc->port_ = free_port();
    const std::string d = kdc->dir_.string();
    // Written into both configuration files, so the clients look for the KDC exactly where it
    // listens.
    const std::string listen = "127.0.0.1:" + std::to_string(kdc->port_);
    std::filesystem::create_directories(kdc->dir_ / "rcache");
    {
      // The streams live in their own block, so the files are flushed and closed before a tool
      // reads them. A udp_preference_limit of 1 makes clients try TCP first, the protocol that
      // accepts() probes.
      std::ofstream krb5(kdc->dir_ / "krb5.conf");
      krb5 << "[libdefaults]\n default_realm = TEST.LOCAL\n dns_lookup_kdc = false\n"
           << " dns_lookup_realm = false\n rdns = false\n dns_canonicalize_hostname = false\n"
           << " udp_preference_limit = 1\n\n"
           << "[realms]\n TEST.LOCAL = {\n  kdc = " << listen << "\n }\n\n"
           << "[domain_realm]\n localhost = TEST.LOCAL\n";
      std::ofstream kdcconf(kdc->dir_ / "kdc.conf");
      kdcconf << "[kdcdefaults]\n kdc_listen = " << listen << "\n kdc_tcp_listen = " << listen
              << "\n\n[realms]\n TEST.LOCAL = {\n  database_name = " << d << "/principal\n"
              << "  key_stash_file = " << d << "/stash\n  acl_file = " << d << "/kadm5.acl\n"
              << "  kdc_listen = " << listen << "\n  kdc_tcp_listen = " << listen << "\n"
              << " }\n\n[logging]\n kdc = FILE:" << d << "/kdc.log\n";
      // Opening the stream is enough to create the empty file that kdc.conf names.
      std::ofstream acl(kdc->dir_ / "kadm5.acl");
    }
    ::setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
    ::setenv("KRB5_KDC_PROFILE", (d + "/kdc.conf").c_str(), 1);
    ::setenv("KRB5RCACHEDIR", (d + "/rcache").c_str(), 1);
    ::setenv("KRB5_KTNAME", ("FILE:" + d + "/service.keytab").c_str(), 1);

    // -s stores the master key in the stash file, which lets krb5kdc start without asking for it.
    // From here on `ok` short-circuits: after a failure no later command runs.
    bool ok = kdc->run("/usr/sbin/kdb5_util create -s -r TEST.LOCAL -P kdc-master-key");
    for (const char* p : {"alice", "bob", "kvoril/localhost", "HTTP/localhost"})
      ok = ok &&
           kdc->run(std::string("/usr/sbin/kadmin.local -r TEST.LOCAL -q 'addprinc -randkey ") + p +
                    "'");
    ok = ok && kdc->run("/usr/sbin/kadmin.local -r TEST.LOCAL -q 'ktadd -k " + d +
                        "/service.keytab kvoril/localhost HTTP/localhost'");
    // The users get random keys and no password, so their keys are exported to keytabs for kinit
    // to use below.
    for (const char* u : {"alice", "bob"})
      ok = ok && kdc->run("/usr/sbin/kadmin.local -r TEST.LOCAL -q 'ktadd -k " + d + "/" + u +
                          ".keytab " + u + "'");
    if (!ok) {
      why_not() = "KDC database set-up failed; see " + d + "/setup.log";
      return nullptr;
    }

    std::string log = d + "/kdc.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the open above: descriptor 2 becomes a copy of 1, which by then is the log file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // -n keeps krb5kdc in the foreground. Otherwise it would detach into another process, and pid_
    // would name a parent that has already exited. The arrays are writable because argv takes
    // char*.
    char arg0[] = "krb5kdc", arg1[] = "-n";
    char* argv[] = {arg0, arg1, nullptr};
    int rc = ::posix_spawn(&kdc->pid_, "/usr/sbin/krb5kdc", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // After a failed spawn the value of pid_ is unspecified; 0 keeps the destructor from
      // signalling some other process.
      kdc->pid_ = 0;
      why_not() = "cannot start krb5kdc";
      return nullptr;
    }
    // A successful spawn does not mean that the daemon is listening yet, so the port is polled
    // every 20 ms for up to 15 seconds. The steady clock keeps the limit unaffected by changes to
    // the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!accepts(kdc->port_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        why_not() = "krb5kdc did not start listening; see " + log;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const char* u : {"alice", "bob"}) {
      // Setting KRB5CCNAME for this one command gives each user a separate cache without touching
      // the test's own environment. -k with -t takes the key from the keytab, so there is no
      // password prompt.
      if (!kdc->run("KRB5CCNAME=FILE:" + kdc->ccache(u) + " /usr/bin/kinit -k -t " + d + "/" + u +
                    ".keytab " + u + "@TEST.LOCAL")) {
        why_not() = std::string("kinit ") + u + " failed; see " + d + "/setup.log";
        return nullptr;
      }
    }
    kdc->use_ticket_of("alice");
    return kdc;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace kvoril_gssapi::testing

// Skips the test when no KDC can be had (fails it with CI=true); otherwise `kdc` names it.
#define KVORIL_REQUIRE_KDC(kdc)                                                          \
  ::kvoril_gssapi::testing::Kdc* kdc = ::kvoril_gssapi::testing::Kdc::get();             \
  if (kdc == nullptr) KVORIL_PEER_MISSING() << ::kvoril_gssapi::testing::Kdc::why_not(); \
  kdc->use_ticket_of("alice")
