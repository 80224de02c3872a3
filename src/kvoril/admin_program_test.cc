// Administration against the real program: the shell's -e statements and curl on /admin/, with
// authentication on, a configuration file, and a restart on the same data directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/test_peers.h"
#include "kvoril/child_process.h"

namespace kvoril {
namespace {

namespace fs = std::filesystem;
using testing::Child;

// The server's command line, the shell's environment and curl's credentials all use this value. It
// must not contain a single quote, because post() puts it inside one pair.
constexpr const char* kPassword = "s3cret-pw";

// Returns what lies between the first lead and the next end, or an empty string when lead is
// absent. With lead "on " and end "\n", the text "listening on host:40123\n" gives "host:40123".
// If end is missing, substr clamps the length and the rest of the text comes back.
std::string after(const std::string& text, const std::string& lead, const std::string& end) {
  const std::size_t at = text.find(lead);
  if (at == std::string::npos) return "";
  const std::size_t from = at + lead.size();
  return text.substr(from, text.find(end, from) - from);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Running {
  std::unique_ptr<Child> child;
  std::string binary_port, rest;
};

// Starts the server with port 0 throughout, so the system picks free ports and runs do not
// collide; the chosen ones are read back from standard error. If the awaited line does not come,
// both ports stay empty, which the caller has to check before using them.
Running start(const fs::path& data, const fs::path& config) {
  Running r;
  r.child = std::make_unique<Child>(
      KVORIL_BINARY,
      std::vector<std::string>{"--config", config.string(), "--data-dir", data.string(),
                               "--quic-port", "0", "--rest-port", "0", "--prometheus-port", "0",
                               "--superuser-password", kPassword});
  if (!r.child->wait_for_stderr_line("kvoril binary endpoint listening on ")) return r;
  // One copy of the output serves both lookups, so rest is filled only if the REST line had been
  // printed by now.
  const std::string err = r.child->err();
  const std::string addr = after(err, "kvoril binary endpoint listening on ", "\n");
  // Cutting at the last colon turns "host:40123" into "40123", even if the host part has colons of
  // its own.
  r.binary_port = addr.substr(addr.rfind(':') + 1);
  // Stops before "/query" and so keeps host and port together, ready for post() to add a path.
  r.rest = after(err, "kvoril REST endpoint listening on http://", "/query");
  return r;
}

struct Shell {
  int code = 0;
  std::string out, err;
};

// Statements through the shell, as CSV.
Shell shell(const Running& r, const std::string& sql, const std::string& user = "admin",
            const std::string& password = kPassword) {
  Child c(KVORILSH_BINARY,
          {"-H", "127.0.0.1", "-P", r.binary_port, "-u", user, "--format", "csv", "-e", sql},
          {{"KVORIL_PASSWORD", password}});
  Shell s;
  // A child without an exit status counts as -1, so it cannot pass for success.
  s.code = c.wait().value_or(-1);
  s.out = c.out();
  s.err = c.err();
  return s;
}

// curl -XPOST on the REST port; the body, then the status after a blank.
std::string post(const Running& r, const std::string& path, const std::string& body,
                 const std::string& credentials = std::string("admin:") + kPassword) {
  // The command goes through a system shell, so path, body and credentials must be free of single
  // quotes. Curl's own errors are merged into the output and thus appear in a failed comparison. A
  // reply {} with status 200 comes back as "{} 200".
  const std::string cmd = "curl -sS -XPOST -u '" + credentials + "' -w ' %{http_code}' http://" +
                          r.rest + path + " -d '" + body + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(AdminProgram, OperatorsConfigureNameAndKillOnTheRunningServer) {
  if (::system("curl --version > /dev/null 2>&1") != 0) KVORIL_PEER_MISSING() << "curl is not installed";
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("kvoril_admin_" + std::to_string(::getpid()));
  // The process id keeps parallel runs apart, but ids are reused, so leftovers of an earlier run
  // are cleared first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path config = dir / "kvoril.toml";
  // The value 200 stands last on purpose of the comparison further down: that check cuts the text
  // at "200" and appends "7", which shows that comments and the other section survive an edit.
  const std::string own =
      "# kvoril under test\n"
      "[ui]\n"
      "enabled = false\n"
      "\n"
      "[observability]\n"
      "# milliseconds\n"
      "slow_query_ms = 200\n";
  { std::ofstream(config) << own; }
  // Starts out readable by everyone, so the check for 0600 below proves that the server tightened
  // the mode.
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  const fs::path data = dir / "data";

  // Declared outside the block because the restarted server has to show the same name.
  std::string cluster;
  {
    Running r = start(data, config);
    ASSERT_FALSE(r.binary_port.empty()) << r.child->err();
    ASSERT_FALSE(r.rest.empty()) << r.child->err();

    // The names are drawn shortly after start.
    Shell names;
    // Polls up to 50 times with 100 ms between tries, about five seconds plus the shell runs. On a
    // timeout the last output goes to the assertion below, which then prints it.
    for (int i = 0; i < 50; ++i) {
      names = shell(r, "SELECT id, name FROM cluster_meta");
      if (names.code == 0 && names.out.find("cluster,") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names.out, m, std::regex("id,name\ncluster,([a-z]+-[a-z]+)\n")))
        << names.out << names.err;
    // Copied out now: m only points into names.out, and the next match overwrites it.
    cluster = m[1];
    Shell node = shell(r, "SELECT node_id, alias, function FROM node_aliases");
    ASSERT_TRUE(std::regex_match(
        node.out, m, std::regex("node_id,alias,function\nlocal,([a-z]+-[a-z]+),node\n")))
        << node.out << node.err;

    // The doubled quote is SQL's escape for one quote, so the stored alias is o'brien; it is
    // looked up again after the restart.
    EXPECT_EQ(shell(r, "ALTER NODE 'local' SET NAME 'o''brien'").code, 0);
    EXPECT_EQ(shell(r, "SELECT alias FROM node_aliases WHERE node_id = 'local'").out,
              "alias\no'brien\n");

    // Configuration over SQL.
    Shell like = shell(r, "SHOW CONFIG LIKE 'server.%'");
    EXPECT_NE(like.out.find("server.read_only,false\n"), std::string::npos) << like.out;
    // Looks for a line that does not begin with "server.", which would mean the pattern let
    // another section through. The header is exempt because no newline precedes it.
    EXPECT_EQ(std::regex_search(like.out, std::regex("\n(?!server\\.)[^\n]+\n")), false)
        << like.out;
    // The key is still listed, with its value masked.
    EXPECT_EQ(shell(r, "SHOW CONFIG LIKE 'auth.superuser_password'").out,
              "key,value\nauth.superuser_password,***\n");
    // Bob may insert and nothing more, which serves both the read-only checks and the refused
    // admin request later.
    ASSERT_EQ(shell(r,
                    "CREATE TABLE t (PRIMARY KEY (id)); CREATE USER bob PASSWORD 'bobpw'; "
                    "GRANT INSERT ON t TO bob")
                  .code,
              0);
    // Shows that the grant works, so the refusal below can only come from the read-only switch.
    EXPECT_EQ(shell(r, "INSERT INTO t (id) VALUES (1)", "bob", "bobpw").code, 0);
    EXPECT_EQ(shell(r, "SET CONFIG server.read_only = 'true'").out,
              "key,value\napplied,true\nkey,server.read_only\nok,true\npersisted,true\n"
              "restart_required,false\n");
    // Each insert uses a fresh id (1, 2, 3), so a duplicate key cannot explain a failure. No
    // restart lies between the setting and this refusal.
    Shell refused = shell(r, "INSERT INTO t (id) VALUES (2)", "bob", "bobpw");
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.err.find("read-only node: mutations are disabled (server.read_only = true)"),
              std::string::npos)
        << refused.err;
    Shell kill = shell(r, "KILL QUERY 999");
    EXPECT_NE(kill.err.find("no running query with id 999 (it may have already finished)"),
              std::string::npos)
        << kill.err;

    // The same over HTTP.
    EXPECT_EQ(post(r, "/admin/config/set", R"({"key":"server.read_only","value":"false"})"),
              R"({"applied":true,"key":"server.read_only","ok":true,"persisted":true,)"
              R"("restart_required":false} 200)");
    // The value set over HTTP undoes the one set over SQL, again without a restart.
    EXPECT_EQ(shell(r, "INSERT INTO t (id) VALUES (3)", "bob", "bobpw").code, 0);
    // This setting is saved but not applied to the running server, hence applied false beside
    // restart_required true. The file must still receive the 32.
    EXPECT_EQ(post(r, "/admin/config/set", R"({"key":"storage.memtable_size_mb","value":"32"})"),
              R"({"applied":false,"key":"storage.memtable_size_mb","ok":true,"persisted":true,)"
              R"("restart_required":true} 200)");
    // The key already exists in the file, so its value must be replaced in place and not added a
    // second time.
    EXPECT_EQ(post(r, "/admin/config/set", R"({"key":"observability.slow_query_ms","value":"7"})"),
              R"({"applied":true,"key":"observability.slow_query_ms","ok":true,"persisted":true,)"
              R"("restart_required":false} 200)");
    // A key without a dot is refused with 400; the exact comparison of the file below also shows
    // that nothing was written for it.
    EXPECT_EQ(post(r, "/admin/config/set", R"({"key":"x","value":"1"})"),
              R"({"error":"key must be `section.field`, got `x`"} 400)");
    // The request is well formed, so only bob's missing right can cause the 403. Had it gone
    // through, the file would end with read_only = true.
    EXPECT_EQ(
        post(r, "/admin/config/set", R"({"key":"server.read_only","value":"true"})", "bob:bobpw"),
        R"({"error":"permission denied: Admin on Global"} 403)");
    EXPECT_EQ(post(r, "/admin/config/get", R"({"key":"auth.superuser_password"})"),
              R"({"key":"auth.superuser_password","value":"***"} 200)");
    EXPECT_EQ(post(r, "/admin/repair", ""),
              R"({"error":"this node is standalone; set `seeds` to form a cluster"} 400)");
    // The trailing slash makes this a different route: 404 here, 200 for the same path without it
    // on the next line.
    EXPECT_EQ(post(r, "/admin/status/", ""), R"({"error":"unknown admin route"} 404)");
    EXPECT_EQ(post(r, "/admin/status", ""), R"({"clustered":false} 200)");
    {
      // The shell's cluster report and config request against the same REST port.
      const std::string port = r.rest.substr(r.rest.rfind(':') + 1);
      Child report(KVORILSH_BINARY, {"-H", "127.0.0.1", "--rest-port", port, "-u", "admin", "cluster", "status"},
                   {{"KVORIL_PASSWORD", kPassword}});
      // Wait for the exit before reading the output, so that the whole report is compared.
      EXPECT_EQ(report.wait().value_or(-1), 0) << report.err();
      EXPECT_EQ(report.out(),
                "Cluster: STANDALONE — single node, no replication.\n"
                "  Set `[cluster].seeds` in the config to form a cluster.\n");
      Child get(KVORILSH_BINARY, {"-H", "127.0.0.1", "--rest-port", port, "-u", "admin", "config", "get", "nosuch"},
                {{"KVORIL_PASSWORD", kPassword}});
      EXPECT_EQ(get.wait().value_or(-1), 1);
      // The error text is expected on standard output, next to an exit code of 1.
      EXPECT_NE(get.out().find("\"error\""), std::string::npos) << get.out();
    }

    // The file holds its own lines and the changed keys, never a setting from the command line
    // (the password, the data directory, the ports); a 0644 file that may hold secrets is 0600.
    EXPECT_EQ(slurp(config), own.substr(0, own.find("200")) +
                                 "7\n"
                                 "\n[server]\nread_only = false\n"
                                 "\n[storage]\nmemtable_size_mb = 32\n");
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The server must end by itself with code 0 before the second one opens the same data
    // directory.
    r.child->signal(SIGTERM);
    EXPECT_EQ(r.child->wait(), 0);
  }

  // A restart keeps both names.
  Running again = start(data, config);
  // Only the binary port matters from here on, as the remaining checks go through the shell.
  ASSERT_FALSE(again.binary_port.empty()) << again.child->err();
  // Names are drawn shortly after start, so this pause gives a server that wrongly drew new ones
  // time to do so before the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shell(again, "SELECT name FROM cluster_meta").out, "name\n" + cluster + "\n");
  // The whole output is compared, so a second row for the node would fail as well.
  EXPECT_EQ(shell(again, "SELECT node_id, alias FROM node_aliases").out,
            "node_id,alias\nlocal,o'brien\n");
  again.child->signal(SIGTERM);
  EXPECT_EQ(again.child->wait(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvoril
