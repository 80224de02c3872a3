/*
 * Runs the command line tool: main parses the arguments into a Cli and follows one of a few paths,
 * whose return value becomes the exit code. With no subcommand, run_shell connects a Shell and
 * feeds it a script, piped input or the interactive loop. Export and import connect a Shell too
 * but work through its backend, while certificate and key file generation are handled before a
 * server is asked for. What remains goes to run_admin, which makes one REST call and prints the
 * answer. Errors and progress go to stderr, leaving stdout for results.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include <filesystem>

#include "kvoril_engine/exec/ddl/ddl_render.h"
#include "kvorilsh/cluster.h"
#include "kvorilsh/dump_io.h"
#include "kvorilsh/keys.h"
#include "kvorilsh/shell.h"

namespace kvorilsh {
namespace {

void err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread gives 0 both at the end of the file and on an error, so the stream is asked which it
  // was. errno is copied before fclose, which may overwrite it.
  bool bad = std::ferror(f);
  int e = errno;
  std::fclose(f);
  if (bad) return std::unexpected(std::string(std::strerror(e)));
  // The whole text is checked before it is returned, so a script with one bad sequence fails
  // before its first statement runs.
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Picks the input by precedence: the execute text, then the file, then piped stdin, then the
// interactive loop. The two results read in opposite senses: true from run_script becomes exit
// code 1, true from repl_piped becomes 0.
int run_shell(const Cli& cli) {
  auto shell = Shell::connect(cli);
  if (!shell) {
    err("kvorilsh: " + shell.error() + "\n");
    return 1;
  }
  if (cli.execute) return shell->run_script(*cli.execute) ? 1 : 0;
  if (cli.file) {
    auto text = read_file(*cli.file);
    if (!text) {
      err("kvorilsh: cannot read " + *cli.file + ": " + text.error() + "\n");
      return 1;
    }
    return shell->run_script(*text) ? 1 : 0;
  }
  if (!::isatty(0)) return shell->repl_piped() ? 0 : 1;
  line_loop(*shell);
  return 0;
}

// The variant held in v selects the request. Status and metrics are GETs sent without credentials
// even when a user and password were given; the cluster and config operations are POSTs that pass
// them on.
int run_admin(const Cli& cli, const decltype(Cmd::value)& v) {
  auto endpoints = rest_endpoints(cli);
  auto creds = credentials_of(cli.user, cli.password);
  auto tls = build_rest_tls(cli);
  if (!tls) {
    err("kvorilsh: " + tls.error() + "\n");
    return 1;
  }
  // Pretty holds unless a branch below picks another form: Raw writes the metrics text byte for
  // byte, Report turns the cluster status into its readable summary.
  enum class Show { Pretty, Raw, Report } show = Show::Pretty;
  std::expected<http::Response, std::string> r;
  if (std::holds_alternative<Cmd::Status>(v)) {
    r = http::get(endpoints, "/status", std::nullopt, *tls);
  } else if (std::holds_alternative<Cmd::Metrics>(v)) {
    r = http::get(endpoints, "/metrics", std::nullopt, *tls);
    show = Show::Raw;
  } else if (const auto* c = std::get_if<Cmd::Cluster>(&v)) {
    using Op = Cmd::Cluster::Op;
    switch (c->op) {
      case Op::Status:
        r = http::post(endpoints, "/admin/status", "", creds, *tls);
        show = Show::Report;
        break;
      case Op::AddNode: r = http::post(endpoints, "/admin/add-node", json_kv("addr", c->arg), creds, *tls); break;
      case Op::RemoveNode: r = http::post(endpoints, "/admin/remove-node", json_kv("id", c->arg), creds, *tls); break;
      case Op::Repair: r = http::post(endpoints, "/admin/repair", "", creds, *tls); break;
      case Op::Reclaim: r = http::post(endpoints, "/admin/reclaim", "", creds, *tls); break;
    }
  } else if (const auto* c = std::get_if<Cmd::Config>(&v)) {
    using Op = Cmd::Config::Op;
    switch (c->op) {
      case Op::Show: r = http::post(endpoints, "/admin/config", "", creds, *tls); break;
      case Op::Get: r = http::post(endpoints, "/admin/config/get", json_kv("key", c->key), creds, *tls); break;
      case Op::Set: r = http::post(endpoints, "/admin/config/set", json_kv2(c->key, c->value), creds, *tls); break;
    }
  }
  // Reached when no answer came back. An HTTP error status is still a value here and is judged at
  // the end.
  if (!r) {
    err("kvorilsh: request failed: " + r.error() + "\n");
    return 1;
  }
  switch (show) {
    case Show::Pretty: http::print_body(r->body); break;
    case Show::Raw:
      std::fwrite(r->body.data(), 1, r->body.size(), stdout);
      std::fflush(stdout);
      break;
    case Show::Report: cluster::render(r->body); break;
  }
  // The body is printed first, so a 503 shows what the server said and still gives exit code 1.
  return r->status >= 400 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_cli_and_scrub(argc, argv);
  // Parsing can end the run by itself; Exit then carries the text for both streams and the exit
  // code.
  if (auto* e = std::get_if<Exit>(&parsed)) {
    std::fwrite(e->out.data(), 1, e->out.size(), stdout);
    err(e->err);
    return e->code;
  }
  const Cli& cli = std::get<Cli>(parsed);
  if (!cli.cmd) return run_shell(cli);
  const auto& v = cli.cmd->value;
  if (std::holds_alternative<ExportArgs>(v) || std::holds_alternative<ImportArgs>(v)) {
    auto shell = Shell::connect(cli);
    if (!shell) {
      err("kvorilsh: " + shell.error() + "\n");
      return 1;
    }
    // Taken before the work starts, because the USE at the end of this branch goes back to this
    // name on success and failure alike.
    std::string before = shell->backend.current();
    int code = 0;
    if (const auto* e = std::get_if<ExportArgs>(&v)) {
      auto r = dump::export_dump(shell->backend, *e);
      if (r) {
        err("exported " + std::to_string(*r) + " table(s) to " + e->out + "/\n");
      } else {
        err("export failed: " + r.error() + "\n");
        code = 1;
      }
    } else {
      const auto& i = std::get<ImportArgs>(v);
      // Declared before watch, whose stop callback refers to it, so it outlives that callback.
      dump::InterruptWatch interrupt;
      dump::ImportWatch watch;
      watch.stop = [&] { return interrupt.fired(); };
      // Progress is for someone watching; a script reads the end line alone.
      if (::isatty(STDERR_FILENO)) watch.progress = [](const std::string& line) { err(line + "\n"); };
      auto r = dump::import_dump(shell->backend, i, watch);
      // An interrupted import is still a value, not an error, so it has to be told apart before
      // the plain success branch.
      if (r && r->interrupted) {
        for (const auto& line : r->not_imported) err("not imported: " + line + "\n");
        err(dump::interrupted_line(*r) + "\n");
        // The shell convention for a run ended by Ctrl-C: 128 plus signal number 2.
        code = 130;
      } else if (r) {
        for (const auto& line : r->not_imported) err("not imported: " + line + "\n");
        std::string end = "imported " + std::to_string(r->rows) + " row(s) into " +
                          std::to_string(r->tables) + " table(s) from " + i.dir + "/";
        // Tables left out make the run count as failed for a calling script, although the rows of
        // the others were imported.
        if (!r->not_imported.empty()) {
          end += "; " + std::to_string(r->not_imported.size()) + " table(s) not imported";
          code = 1;
        }
        err(end + "\n");
      } else {
        err("import failed: " + r.error() + "\n");
        code = 1;
      }
    }
    (void)shell->backend.exec_quiet("USE " + kvoril_engine::exec::ddl_name(before));
    return code;
  }
  if (const auto* c = std::get_if<CertsOp>(&v)) {
    auto files = certs::generate(c->out, c->nodes);
    if (!files) {
      err("kvorilsh: certs gen: " + files.error() + "\n");
      return 1;
    }
    std::string text = "wrote " + std::to_string(files->size()) + " files to " + c->out + ":\n";
    for (const auto& f : *files) {
      // A path that ends in a slash has an empty filename and gets no line of its own.
      std::string name = std::filesystem::path(f).filename().string();
      if (!name.empty()) text += "  " + name + "\n";
    }
    text += "\nConfigure each node with its own leaf: internode_auth = \"cert\",\n"
            "internode_tls_cert = node<i>.crt, internode_tls_key = node<i>.key,\n"
            "internode_tls_ca = ca.crt. Keep ca.key OFF the nodes (issuing root).\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (const auto* k = std::get_if<Cmd::Keyfile>(&v)) return keyfile_gen(k->out);
  // Checked only now, since the commands handled above work without a server.
  if (cli.local) {
    err("kvorilsh: admin commands need a server; --local is offline only\n");
    return 1;
  }
  return run_admin(cli, v);
}

}  // namespace kvorilsh
