#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"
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
  bool bad = std::ferror(f);
  int e = errno;
  std::fclose(f);
  if (bad) return std::unexpected(std::string(std::strerror(e)));
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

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

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_cli_and_scrub(argc, argv);
  if (auto* e = std::get_if<Exit>(&parsed)) {
    std::fwrite(e->out.data(), 1, e->out.size(), stdout);
    err(e->err);
    return e->code;
  }
  const Cli& cli = std::get<Cli>(parsed);
  if (!cli.cmd) return run_shell(cli);
  const auto& v = cli.cmd->value;
  if (std::holds_alternative<ExportArgs>(v)) {
    err("export failed: export is not available in this build\n");
    return 1;
  }
  if (std::holds_alternative<ImportArgs>(v)) {
    err("import failed: import is not available in this build\n");
    return 1;
  }
  if (std::holds_alternative<CertsOp>(v)) {
    err("kvorilsh: certs gen: certificate generation is not available in this build\n");
    return 1;
  }
  if (std::holds_alternative<Cmd::Keyfile>(v)) {
    err("kvorilsh: keyfile gen: key-file generation is not available in this build\n");
    return 1;
  }
  // Status, Metrics, Cluster, Config.
  if (cli.local) {
    err("kvorilsh: admin commands need a server; --local is offline only\n");
    return 1;
  }
  err("kvorilsh: request failed: no endpoints given\n");
  return 1;
}

}  // namespace kvorilsh
