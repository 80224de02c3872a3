/*
 * Turns the shell's arguments into either a filled Cli or an Exit that carries a status code and
 * the text to show. parse_cli declares the options and commands with CLI11, runs the parse,
 * answers help and version requests, and then copies the results into Cli, checking ports and
 * counts on the way. Nothing is printed here and the process is not ended; that is left to the
 * caller. parse_cli_and_scrub wraps this for a raw argv and masks password arguments once the
 * parse has its own copies.
 */
#include "kvorilsh/cli.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstring>

namespace kvorilsh {
namespace {

Exit usage_error(std::string text) { return Exit{2, "", "error: " + text + "\n"}; }

// The whole string must be digits: from_chars stops at the first other character, so 70a leaves p
// short of the end, and a sign or leading space fails at once. 65536 is read correctly into the
// wider type and then refused by the range test; 0 is accepted.
std::optional<std::uint16_t> parse_port(const std::string& s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint64_t> parse_unsigned(const std::string& s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Throw turns a repeated option into a parse error instead of silently picking one of the values.
CLI::Option* single(CLI::App& app, const std::string& names, const std::string& help) {
  return app.add_option(names, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* flag(CLI::App& app, const std::string& names, const std::string& help) {
  return app.add_flag(names, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Empty pieces are kept: a,,b gives a, an empty string and b, and an empty input string gives one
// empty entry. An empty list gives an empty list.
std::vector<std::string> split_commas(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::size_t start = 0;
    while (true) {
      std::size_t c = s.find(',', start);
      out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (c == std::string::npos) break;
      start = c + 1;
    }
  }
  return out;
}

// The listing in the order the shell documents: about text, usage line, commands, options.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    return make_description(app) + make_usage(app, name) + make_subcommands(app, mode) + make_positionals(app) +
           make_groups(app, mode) + "\n" + make_footer(app);
  }
};

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The standard `help` command of the program and of each group: `help [COMMAND]...`.
CLI::App* add_help_command(CLI::App& parent, std::vector<std::string>& path) {
  // CLI11 keeps a reference to path and fills it while parsing, so path must stay at the same
  // address until then.
  auto* help = parent.add_subcommand("help", kHelpAbout);
  help->add_option("COMMAND", path, "Print help for the subcommand(s)")->type_name("");
  return help;
}

// A command's own listing, named by its path from the program ("kvorilsh cluster add-node");
// CLI::App::help would show the listing of a parsed subcommand instead.
std::string listing(const CLI::App* command) {
  std::string name;
  // Walks up to the program and puts each name in front: add-node, then cluster add-node, then
  // kvorilsh cluster add-node.
  for (const CLI::App* at = command; at != nullptr; at = at->get_parent())
    name = at->get_name() + (name.empty() ? "" : " " + name);
  return command->get_formatter()->make_help(command, name, CLI::AppFormatMode::Normal);
}

// nullopt means that neither the command line nor the option's environment variable, if it has
// one, gave a value. A default_str is not returned, so the caller can leave the default in Cli
// alone.
std::optional<std::string> value_of(CLI::Option* o) {
  if (o->count() == 0) {
    return std::nullopt;
  }
  return o->results().back();
}

}  // namespace

std::variant<Cli, Exit> parse_cli(const std::vector<std::string>& args) {
  // Flags take no value: CLI11 would read "--tls=yes" as true.
  for (const std::string& a : args) {
    if (a.rfind("--tls=", 0) == 0 || a.rfind("--tls-insecure=", 0) == 0) {
      return usage_error("the flag " + a.substr(0, a.find('=')) + " takes no value");
    }
    // The next argument is the password, whose text may itself begin with --tls=, so the scan
    // stops here.
    if (a == "--password" || a == "-p") break;
  }
  CLI::App app{"kvoril interactive shell and admin client", "kvorilsh"};
  // The version text is written again in the CallForVersion handler below; the two must be changed
  // together.
  app.set_version_flag("-V,--version", "kvorilsh 0.196.8");
  // A CLI11 subcommand takes its parent's formatter when it is created, so this must come before
  // the first add_subcommand.
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(36);
  auto* host = app.add_option("-H,--host",
                              "Server host(s). Repeat or comma-separate for cluster failover, e.g. "
                              "`-H node1,node2:7000`. An entry may include its own SQL port")
                   ->type_name("HOST")
                   ->default_str("127.0.0.1")
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // default_str feeds the help text and does not set a value, so the number shown here has to be
  // kept equal to the default in Cli by hand.
  auto* port = single(app, "-P,--port", "SQL (binary protocol) port, used when a host omits its own port")
                   ->type_name("PORT")->default_str("7000");
  auto* rest_port = single(app, "--rest-port", "REST/admin port for status, metrics, and config")
                        ->type_name("REST_PORT")->default_str("7080");
  // CLI11 reads the environment variable when the option is absent, so a command-line value wins.
  auto* user = single(app, "-u,--user", "Username (SCRAM for SQL, HTTP Basic for admin)")
                   ->type_name("USER")->envname("KVORIL_USER");
  auto* password = single(app, "-p,--password",
                          "Password (prefer the KVORIL_PASSWORD variable: a command-line value is "
                          "visible to other users of this machine)")
                       ->type_name("PASSWORD")->envname("KVORIL_PASSWORD");
  auto* mech = single(app, "--auth-mechanism",
                      "Authentication mechanism: `scram` (password, default) or `gssapi` (Kerberos "
                      "— run `kinit` first; requires a `kerberos`-feature build and "
                      "`--gssapi-spn`). With `gssapi`, `--user` is the client principal and no "
                      "password is sent")
                   ->type_name("AUTH_MECHANISM")->envname("KVORIL_AUTH_MECHANISM")->default_str("scram");
  auto* spn = single(app, "--gssapi-spn",
                     "Target service principal for `--auth-mechanism gssapi`, e.g. "
                     "`kvoril/host@REALM`")
                  ->type_name("GSSAPI_SPN")->envname("KVORIL_GSSAPI_SPN");
  auto* consistency = single(app, "--consistency", "Default SQL consistency: one | quorum | all")
                          ->type_name("CONSISTENCY")->default_str("quorum");
  auto* tls = flag(app, "--tls", "Connect over TLS (binary + REST). Implied by --tls-ca / --tls-insecure");
  auto* tls_ca = single(app, "--tls-ca",
                        "CA certificate file to verify the server's cert (the cluster `ca.crt`)")
                     ->type_name("TLS_CA");
  auto* tls_insecure =
      flag(app, "--tls-insecure", "Skip TLS certificate verification (self-signed/dev only; INSECURE)");
  auto* sni = single(app, "--tls-server-name",
                     "TLS server name (SNI / cert SAN to verify). Default `kvoril`")
                  ->type_name("TLS_SERVER_NAME")->default_str("kvoril");
  auto* local = single(app, "--local",
                       "Run against an embedded engine on a local data directory instead of "
                       "connecting to a server (offline/dev). Admin commands are unavailable")
                    ->type_name("LOCAL");
  auto* execute = single(app, "-e,--execute",
                         "Execute one or more `;`-separated statements, print results, and exit")
                      ->type_name("EXECUTE");
  auto* file = single(app, "-f,--file", "Execute statements read from a file, then exit")
                   ->type_name("FILE");
  auto* format =
      single(app, "--format",
             "Result format: the human table (default), RFC-4180 `csv` (header row included; "
             "NULL is an empty cell — indistinguishable from an empty string, same as `export`), "
             "or `json` (one NDJSON object per row, NULL fields omitted). With csv/json, stdout "
             "carries ONLY row data — DDL/mutation acknowledgements are suppressed and errors go "
             "to stderr — so `kvorilsh -e \"SELECT …\" --format csv > out.csv` composes cleanly\n"
             "  table: The human-readable table view\n"
             "  csv:   RFC-4180 CSV with a header row (arrays/documents as JSON cells)\n"
             "  json:  NDJSON: one JSON object per row (NULL fields omitted)")
          ->type_name("FORMAT")->default_str("table")
          ->check(CLI::IsMember({"table", "csv", "json"}));

  // Subcommands.
  auto* status = app.add_subcommand("status", "Quick health/topology (GET /status, no auth required)");
  auto* metrics = app.add_subcommand("metrics", "Print Prometheus metrics (GET /metrics)");
  // A group needs exactly one subcommand; the error raised without one is turned into the group's
  // listing further down.
  auto* cluster = app.add_subcommand("cluster", "Cluster membership operations")->require_subcommand(1);
  auto* c_status = cluster->add_subcommand("status", "Show cluster membership and topology");
  auto* c_add = cluster->add_subcommand("add-node", "Add a node and migrate it its share (`host:internode_port`)");
  // CLI11 writes the positional argument into this local during the parse, so it has to outlive
  // app.parse.
  std::string c_add_addr;
  c_add->add_option("ADDR", c_add_addr)->required();
  auto* c_remove = cluster->add_subcommand("remove-node", "Gracefully decommission a node by id (`host:internode_port`)");
  std::string c_remove_id;
  c_remove->add_option("ID", c_remove_id)->required();
  auto* c_repair = cluster->add_subcommand("repair", "Run a cluster-wide anti-entropy repair pass");
  auto* c_reclaim = cluster->add_subcommand("reclaim", "Reclaim space former owners no longer own");
  auto* config = app.add_subcommand("config", "Inspect or change server configuration")->require_subcommand(1);
  auto* g_show = config->add_subcommand("show", "Show the whole configuration (secrets masked)");
  auto* g_get = config->add_subcommand("get", "Read one dotted `section.field` key");
  std::string get_key, set_key, set_value;
  g_get->add_option("KEY", get_key)->required();
  auto* g_set = config->add_subcommand("set", "Set one key (applies live when mutable, else persisted for restart)");
  g_set->add_option("KEY", set_key)->required();
  g_set->add_option("VALUE", set_value)->required();
  auto* exp = app.add_subcommand("export", "Dump schema + data to JSON or CSV (chosen tables, databases, or all)");
  ExportArgs ea;
  std::vector<std::string> ex_db, ex_tb;
  single(*exp, "-o,--out", "Output directory (created if needed): one data file per table + schema.sql")
      ->type_name("OUT")->default_str("kvoril-dump");
  // The name must match the option declared just above, or get_option throws OptionNotFound.
  auto* ex_out = exp->get_option("--out");
  auto* ex_format = single(*exp, "--format", "Output format")->type_name("FORMAT")->default_str("json")
                        ->check(CLI::IsMember({"json", "csv"}));
  auto* ex_all = flag(*exp, "--all", "Export every database and table");
  exp->add_option("--database", ex_db, "Export every table in these databases (repeat or comma-separate)")
      ->type_name("DATABASES");
  exp->add_option("--table", ex_tb,
                  "Export these tables: `db.table`, or a bare name in the current database (repeat or comma-separate)")
      ->type_name("TABLES");
  auto* ex_ns = flag(*exp, "--no-schema", "Don't write schema.sql (data only)");
  auto* imp = app.add_subcommand("import", "Load a dump produced by `export` back in (schema.sql, then the data)");
  std::vector<std::string> im_db, im_tb;
  auto* im_dir = single(*imp, "-i,--in", "Directory produced by `kvorilsh export`")->type_name("DIR")
                     ->default_str("kvoril-dump");
  auto* im_ns = flag(*imp, "--no-schema", "Skip schema.sql (data only — the tables must already exist)");
  imp->add_option("--database", im_db, "Only import tables of these databases (repeat or comma-separate)")
      ->type_name("DATABASES");
  imp->add_option("--table", im_tb, "Only import these tables (`db.table`)")->type_name("TABLES");
  auto* im_batch = single(*imp, "--batch", "Rows per INSERT statement")->type_name("BATCH")->default_str("200");
  auto* certs = app.add_subcommand("certs", "Generate TLS material for internode mutual TLS (offline; no server)")
                    ->require_subcommand(1);
  auto* certs_gen = certs->add_subcommand("gen", "Mint a cluster CA + per-node leaf certs for `internode_auth = cert`");
  auto* cg_out = single(*certs_gen, "--out", "Output directory for ca.crt/ca.key and node*.crt/node*.key")
                     ->type_name("OUT")->default_str("./kvoril-certs");
  auto* cg_nodes = single(*certs_gen, "--nodes", "Number of node certificates to mint (one per cluster member)")
                       ->type_name("NODES")->default_str("3");
  auto* keyfile = app.add_subcommand("keyfile", "Generate an at-rest encryption keyfile (offline; no server)")
                      ->require_subcommand(1);
  auto* kf_gen = keyfile->add_subcommand("gen",
                                         "Write a fresh random 32-byte KEK to `out` (0600). Back it up "
                                         "off-box: losing it makes all encrypted data unrecoverable");
  auto* kf_out = single(*kf_gen, "--out", "Output path for the keyfile")->type_name("OUT")
                     ->default_str("./kvoril-at-rest.key");
  // Ties a help command to the command whose subcommands its path starts from: the program for the
  // first entry, a group for the others.
  struct HelpCommand {
    CLI::App* owner;
    CLI::App* command;
    std::vector<std::string> path;
  };
  // Sized before the loop because each path is bound by reference; growing the vector later would
  // move the elements and leave CLI11 with dangling references. The size must equal the number of
  // owners.
  std::vector<HelpCommand> helps(5);
  CLI::App* owners[] = {&app, cluster, config, certs, keyfile};
  for (std::size_t i = 0; i < helps.size(); ++i) {
    helps[i].owner = owners[i];
    helps[i].command = add_help_command(*owners[i], helps[i].path);
  }
  // No command at all is allowed too and leaves cli.cmd as it was built; two are refused.
  app.require_subcommand(0, 1);

  // The vector form of App::parse takes its arguments last first and pops them from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The help and version signals derive from ParseError in CLI11, so their handlers must stand
  // before it, or they would be answered as usage errors with status 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Exit{0, app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return Exit{0, app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion&) {
    return Exit{0, "kvorilsh 0.196.8\n", ""};
  } catch (const CLI::ParseError& e) {
    // A group named alone answers with its own listing.
    for (CLI::App* group : {cluster, config, certs, keyfile})
      if (group->parsed() && group->get_subcommands().empty()) return Exit{2, "", listing(group)};
    return usage_error(std::string(e.what()) + "\n\n" + "Usage: kvorilsh [OPTIONS] [COMMAND]");
  }
  for (auto& h : helps) {
    if (!h.command->parsed()) continue;
    // help cluster add-node moves shown from the program to cluster and then to add-node; help
    // alone lists its owner.
    const CLI::App* shown = h.owner;
    for (const std::string& name : h.path) {
      const CLI::App* next = nullptr;
      // An empty filter makes CLI11 return every subcommand; the call without arguments would give
      // just the parsed ones.
      for (const CLI::App* sub : shown->get_subcommands({}))
        if (sub->get_name() == name) next = sub;
      if (next == nullptr) return usage_error("unrecognized subcommand '" + name + "'\n\nUsage: kvorilsh help [COMMAND]...");
      shown = next;
    }
    return Exit{0, listing(shown), ""};
  }

  Cli cli;
  // -H a,b -H c becomes a, b, c. Without -H the hosts that Cli starts with stay.
  if (host->count() > 0) cli.host = split_commas(host->results());
  if (auto v = value_of(port)) {
    auto p = parse_port(*v);
    if (!p) return usage_error("invalid value '" + *v + "' for '--port <PORT>': not a port (0 to 65535)");
    cli.port = *p;
  }
  if (auto v = value_of(rest_port)) {
    auto p = parse_port(*v);
    if (!p) return usage_error("invalid value '" + *v + "' for '--rest-port <REST_PORT>': not a port (0 to 65535)");
    cli.rest_port = *p;
  }
  cli.user = value_of(user);
  cli.password = value_of(password);
  if (auto v = value_of(mech)) cli.auth_mechanism = *v;
  cli.gssapi_spn = value_of(spn);
  if (auto v = value_of(consistency)) cli.consistency = *v;
  // Records --tls alone. The help says --tls-ca and --tls-insecure imply TLS, so code that asks
  // whether TLS is on has to look at all three fields.
  cli.tls = tls->count() > 0;
  cli.tls_ca = value_of(tls_ca);
  cli.tls_insecure = tls_insecure->count() > 0;
  if (auto v = value_of(sni)) cli.tls_server_name = *v;
  cli.local = value_of(local);
  cli.execute = value_of(execute);
  cli.file = value_of(file);
  // IsMember has already refused other words, so the last branch can only mean table.
  if (auto v = value_of(format)) {
    cli.format = *v == "csv" ? OutputFormat::Csv : *v == "json" ? OutputFormat::Json : OutputFormat::Table;
  }

  // At most one command was parsed, so the order of this chain does not matter. Help commands have
  // already returned above.
  if (status->parsed()) {
    cli.cmd = Cmd{Cmd::Status{}};
  } else if (metrics->parsed()) {
    cli.cmd = Cmd{Cmd::Metrics{}};
  } else if (cluster->parsed()) {
    // Subcommands that take an argument replace the whole struct; the others set op and leave the
    // rest as constructed.
    Cmd::Cluster c;
    if (c_status->parsed()) c.op = Cmd::Cluster::Op::Status;
    if (c_add->parsed()) c = {Cmd::Cluster::Op::AddNode, c_add_addr};
    if (c_remove->parsed()) c = {Cmd::Cluster::Op::RemoveNode, c_remove_id};
    if (c_repair->parsed()) c.op = Cmd::Cluster::Op::Repair;
    if (c_reclaim->parsed()) c.op = Cmd::Cluster::Op::Reclaim;
    cli.cmd = Cmd{c};
  } else if (config->parsed()) {
    Cmd::Config c;
    if (g_show->parsed()) c.op = Cmd::Config::Op::Show;
    if (g_get->parsed()) c = {Cmd::Config::Op::Get, get_key, ""};
    if (g_set->parsed()) c = {Cmd::Config::Op::Set, set_key, set_value};
    cli.cmd = Cmd{c};
  } else if (exp->parsed()) {
    // An absent option leaves the default of ExportArgs in place; the import branch treats its
    // options the same way.
    if (auto v = value_of(ex_out)) ea.out = *v;
    if (auto v = value_of(ex_format)) ea.format = *v;
    ea.all = ex_all->count() > 0;
    ea.databases = split_commas(ex_db);
    ea.tables = split_commas(ex_tb);
    ea.no_schema = ex_ns->count() > 0;
    cli.cmd = Cmd{ea};
  } else if (imp->parsed()) {
    ImportArgs ia;
    if (auto v = value_of(im_dir)) ia.dir = *v;
    ia.no_schema = im_ns->count() > 0;
    ia.databases = split_commas(im_db);
    ia.tables = split_commas(im_tb);
    if (auto v = value_of(im_batch)) {
      // The number is checked here, not by CLI11, so 12x yields a usage error with status 2.
      auto n = parse_unsigned(*v);
      if (!n) return usage_error("invalid value '" + *v + "' for '--batch <BATCH>'");
      ia.batch = *n;
    }
    cli.cmd = Cmd{ia};
  } else if (certs->parsed()) {
    // gen is the group's one command besides help, which has already returned, so no test of which
    // was parsed is needed. The same holds for keyfile.
    CertsOp c;
    if (auto v = value_of(cg_out)) c.out = *v;
    if (auto v = value_of(cg_nodes)) {
      auto n = parse_unsigned(*v);
      if (!n) return usage_error("invalid value '" + *v + "' for '--nodes <NODES>'");
      c.nodes = *n;
    }
    cli.cmd = Cmd{c};
  } else if (keyfile->parsed()) {
    Cmd::Keyfile k;
    if (auto v = value_of(kf_out)) k.out = *v;
    cli.cmd = Cmd{k};
  }
  return cli;
}

// On systems such as Linux, process listings read the argument memory, so password values there
// are overwritten in place; memset keeps each one's length and its terminator.
std::variant<Cli, Exit> parse_cli_and_scrub(int argc, char** argv) {
  // The copies are made and parsed before the masking, so result still holds the password. Masking
  // runs whether the parse gave a Cli or an Exit.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = parse_cli(args);
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    // The value is the argument after the option. A trailing -p has none, which the bound on i + 1
    // covers, and the extra ++i steps over the masked text.
    if ((std::strcmp(arg, "-p") == 0 || std::strcmp(arg, "--password") == 0) && i + 1 < argc) {
      std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
      ++i;
    } else if (std::strncmp(arg, "--password=", 11) == 0) {
      // 11 is the length of --password=, so the option name stays readable.
      std::memset(arg + 11, '*', std::strlen(arg + 11));
    } else if (std::strncmp(arg, "-p", 2) == 0 && arg[2] != '\0' && arg[1] == 'p') {
      // Joined short form: -pabc becomes -p***.
      std::memset(arg + 2, '*', std::strlen(arg + 2));
    }
  }
  return result;
}

}  // namespace kvorilsh
