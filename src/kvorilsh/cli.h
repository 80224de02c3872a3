#pragma once
// The shell's command line: sixteen options, their variables, and one optional subcommand.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kvorilsh {

enum class OutputFormat { Table, Csv, Json };

struct ExportArgs {
  std::string out = "kvoril-dump";
  std::string format = "json";
  bool all = false;
  std::vector<std::string> databases;
  std::vector<std::string> tables;
  bool no_schema = false;
  bool operator==(const ExportArgs&) const = default;
};

struct ImportArgs {
  std::string dir = "kvoril-dump";
  bool no_schema = false;
  std::vector<std::string> databases;
  std::vector<std::string> tables;
  std::uint64_t batch = 200;
  bool operator==(const ImportArgs&) const = default;
};

struct CertsOp {
  std::string out = "./kvoril-certs";
  std::uint64_t nodes = 3;
  bool operator==(const CertsOp&) const = default;
};

struct Cmd {
  struct Status { bool operator==(const Status&) const = default; };
  struct Metrics { bool operator==(const Metrics&) const = default; };
  struct Cluster {
    enum class Op { Status, AddNode, RemoveNode, Repair, Reclaim } op = Op::Status;
    std::string arg;  // addr or id
    bool operator==(const Cluster&) const = default;
  };
  struct Config {
    enum class Op { Show, Get, Set } op = Op::Show;
    std::string key;
    std::string value;
    bool operator==(const Config&) const = default;
  };
  struct Keyfile {
    std::string out = "./kvoril-at-rest.key";
    bool operator==(const Keyfile&) const = default;
  };
  std::variant<Status, Metrics, Cluster, Config, ExportArgs, ImportArgs, CertsOp, Keyfile> value;
  bool operator==(const Cmd&) const = default;
};

struct Cli {
  std::vector<std::string> host{"127.0.0.1"};
  std::uint16_t port = 7000;
  std::uint16_t rest_port = 7080;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string auth_mechanism = "scram";
  std::optional<std::string> gssapi_spn;
  std::string consistency = "quorum";
  bool tls = false;
  std::optional<std::string> tls_ca;
  bool tls_insecure = false;
  std::string tls_server_name = "kvoril";
  std::optional<std::string> local;
  std::optional<std::string> execute;
  std::optional<std::string> file;
  OutputFormat format = OutputFormat::Table;
  std::optional<Cmd> cmd;
  bool operator==(const Cli&) const = default;
};

// The end of the program inside the parser: help or version (0) or a usage error (2).
struct Exit {
  int code = 0;
  std::string out;
  std::string err;
};

// Parses the arguments (without the program name); options not given fall back to their
// environment variables.
std::variant<Cli, Exit> parse_cli(const std::vector<std::string>& args);

// As parse_cli over the process's arguments; afterwards the -p/--password value is overwritten in
// the argument vector so the process list does not show it.
std::variant<Cli, Exit> parse_cli_and_scrub(int argc, char** argv);

}  // namespace kvorilsh
