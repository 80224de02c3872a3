#pragma once
// What the program does before the server's own start-up: the effective configuration (file or
// defaults, then the KVORIL_INFERENCE_ variables, then the per-key options), --print-config, and
// the start banner.

#include <expected>
#include <string>

#include "kvoril/cli.h"
#include "kvoril_config/config.h"

namespace kvoril {

// The configuration the server runs with; the error is the text after "kvoril: ".
std::expected<kvoril_config::Config, std::string> effective_config(const cli::Cli& cli);

// --print-config: the redacted TOML form on standard output (code 0), or the error line for a
// value TOML cannot hold (code 1).
struct Printed {
  int code = 0;
  std::string out;
  std::string err;
};
Printed print_config(const kvoril_config::Config& config);

// "kvoril 0.196.8 starting as Member (data_dir=/var/lib/kvoril)\n"
std::string start_banner(const kvoril_config::Config& config);

}  // namespace kvoril
