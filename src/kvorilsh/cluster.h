#pragma once
// The cluster health report the shell builds from a node's cluster status answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvorilsh::cluster {

std::string fmt_ms(std::optional<std::uint64_t> ms);

// What render prints.
std::string report_text(std::string_view body);
void render(std::string_view body);

}  // namespace kvorilsh::cluster
