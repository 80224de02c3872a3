#pragma once
// Writing one changed key back into the text of a configuration file.

#include <expected>
#include <string>
#include <string_view>

#include "kvoril_config/config.h"

namespace kvoril_config {

// The value of `section.field` in `config` as TOML value text on one line; an unknown key, an
// unsigned value above the largest TOML integer and a non-empty sink list are errors.
std::expected<std::string, std::string> toml_value_of(const Config& config,
                                                      std::string_view section_name,
                                                      std::string_view field_name);

// `file_text` (a configuration file's text) with `key` set to its value in `changed`. Every other
// line of the file stays as it was, comments and order included, so only the file's own keys and
// the changed one are ever written: where the file gives the key, its value text is replaced;
// otherwise the key joins its section (after the section's header, inside its inline table, or
// as a dotted key at the top), and a section the file lacks is added at its end. The result is
// read back and must hold the file's settings with the one change, else it is refused.
std::expected<std::string, std::string> with_key_written(std::string_view file_text,
                                                         std::string_view key,
                                                         const Config& changed);

}  // namespace kvoril_config
