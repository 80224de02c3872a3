// Configuration text on untrusted input (the file an operator writes, SET CONFIG write-back):
// a TOML text that loads renders to a TOML text that loads to the same configuration, and the
// JSON form reads back to it too; a text that also parses as JSON loads through the JSON form.
// A changed key written back into a text that loads either is refused or gives a text that
// loads to the same settings with that one change.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "kvoril_config/config.h"
#include "kvoril_config/write_back.h"

namespace {

using kvoril_config::Config;

// Configurations are compared by their rendered text: a NaN setting is unequal to itself.
std::string toml_of(const Config& c, std::string_view input) {
  auto text = c.to_toml_string();
  FUZZ_CHECK(text.has_value(), "a loaded configuration does not render: " + text.error() +
                                   "\ninput " + std::string(input));
  return *text;
}

void check_forms(const Config& config, std::string_view input) {
  std::string toml = toml_of(config, input);
  auto again = kvoril_config::load_toml_str(toml);
  FUZZ_CHECK(again.has_value(), "rendered TOML does not load: " + again.error().to_string() +
                                    "\n" + toml + "\ninput " + std::string(input));
  FUZZ_CHECK(again->ignored_keys.empty(), "rendered TOML has unknown keys:\n" + toml);
  FUZZ_CHECK(toml_of(again->config, input) == toml, "rendered TOML loads differently:\n" + toml);

  auto from_json = Config::from_json_value(config.to_json_value());
  FUZZ_CHECK(from_json.has_value(), "the JSON form does not read back: " + from_json.error());
  FUZZ_CHECK(toml_of(*from_json, input) == toml, "the JSON form reads back differently:\n" + toml);

  std::string redacted = config.to_redacted_json_text(true);
  FUZZ_CHECK(base::json::parse(redacted).has_value(), "redacted JSON does not parse: " + redacted);
  (void)toml_of(config.redacted(), input);
}

void check_write_back(const Config& config, std::string_view input) {
  static const std::pair<std::string_view, std::string_view> kChanges[] = {
      {"server.rest_port", "7090"},
      {"server.data_dir", "/d/\"x\"\\y"},
      {"cluster.seeds", "a:1, b:2"},
      {"mqtt.port", "1884"},
      {"ui.enabled", "false"},
      {"auth.superuser_password", "p'w\n"},
      {"mqtt.sink", ""},
  };
  for (const auto& [key, value] : kChanges) {
    auto changed = config.with_key_set(key, value);
    if (!changed) continue;
    auto text = kvoril_config::with_key_written(input, key, *changed);
    if (!text) continue;
    auto back = Config::from_toml_str(*text);
    FUZZ_CHECK(back.has_value(),
               "a written-back text does not load: " + back.error().to_string() + "\n" + *text);
    const std::string section(key.substr(0, key.find('.')));
    const std::string field(key.substr(key.find('.') + 1));
    FUZZ_CHECK(back->to_json_value()[section][field] == changed->to_json_value()[section][field],
               "the written-back key reads differently:\n" + *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A leading NUL, which no TOML text may hold, marks a run-length input: one changed repeat
  // count turns a three-part dotted key into a 5,000-part one, a depth that byte-level mutation
  // alone climbs towards far too slowly.
  std::vector<std::uint8_t> expanded;
  if (size > 0 && data[0] == 0) {
    kvoril_fuzz::Input in(data + 1, size - 1);
    expanded = kvoril_fuzz::expand_runs(in, 1 << 20);
    data = expanded.data();
    size = expanded.size();
  }
  std::string_view text = kvoril_fuzz::as_text({data, size});

  auto loaded = kvoril_config::load_toml_str(text);
  if (loaded) {
    for (const auto& key : loaded->ignored_keys) (void)kvoril_config::ignored_key_message(key);
    check_forms(loaded->config, text);
    check_write_back(loaded->config, text);
  } else {
    (void)loaded.error().to_string();
    (void)loaded.error().debug_string();
  }

  if (auto json = base::json::parse(text)) {
    auto config = Config::from_json(*json);
    if (config) check_forms(*config, text);
  }
  return 0;
}
