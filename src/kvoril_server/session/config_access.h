#pragma once
// Checks behind the context's live-configuration operations (Context::config_set and friends
// are declared with the context).

#include <optional>
#include <string>
#include <string_view>

namespace kvoril_server::shared {

// Why a log file path set at run time is refused, or nothing when it is usable: it may not lie
// inside the data directory, be a symbolic link or be anything but a regular file. A usable
// path is opened for appending (created 0600) to prove it. An empty path turns the log off.
std::optional<std::string> check_log_path(std::string_view path, std::string_view data_dir);

}  // namespace kvoril_server::shared
