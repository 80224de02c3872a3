/*
 * Builds the configuration from its sources and renders it as text. effective_config() layers
 * defaults, an optional file, the environment and the command line, each overriding the one
 * before. print_config() and start_banner() only return their text, leaving output to the caller.
 */
#include "kvoril/entry.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace kvoril {

std::expected<kvoril_config::Config, std::string> effective_config(const cli::Cli& cli) {
  kvoril_config::Config config;
  if (cli.config) {
    auto loaded = kvoril_config::load_file(*cli.config);
    if (!loaded) return std::unexpected(loaded.error().to_string());
    config = std::move(loaded->config);
  }
  auto with_env = kvoril_config::Config::with_env_overrides(std::move(config));
  if (!with_env) return std::unexpected(with_env.error());
  // Has to come last, or a variable would override an option.
  cli::apply(cli, *with_env);
  return std::move(*with_env);
}

Printed print_config(const kvoril_config::Config& config) {
  // Masks secrets before any text is made, so the error path below works on masked values too.
  const kvoril_config::Config shown = config.redacted();
  auto text = shown.to_toml_string();
  if (text) return Printed{0, std::move(*text), ""};
  // Name the key TOML cannot hold, so the operator knows which option to lower.
  const nlohmann::json form = shown.to_json_value();
  // 2^63 - 1; a larger unsigned value such as 2^64 - 1 has no signed 64-bit form.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (const auto& [section, keys] : form.items()) {
    if (!keys.is_object()) continue;
    for (const auto& [key, value] : keys.items()) {
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > kLargest) {
        return Printed{1, "",
                       fmt::format("kvoril: cannot print {}.{} = {}: TOML integers end at {}\n",
                                   section, key, value.get<std::uint64_t>(), kLargest)};
      }
    }
  }
  // Reached when no unsigned value two levels down is too large; the serializer's own message is
  // passed on.
  return Printed{1, "", "kvoril: cannot print the configuration: " + text.error() + "\n"};
}

std::string start_banner(const kvoril_config::Config& config) {
  return fmt::format("kvoril 0.196.8 starting as {} (data_dir={})\n",
                     kvoril_config::debug_string(config.server.node_role), config.server.data_dir);
}

}  // namespace kvoril
