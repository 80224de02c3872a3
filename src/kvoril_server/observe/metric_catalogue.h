#pragma once
// The vocabulary of the server's metrics: the 100 families registered with a type and help text
// when the registry is made, and the 45 that come into existence on first use (typed by that
// first add or set, no help text). All names begin with `kvoril_`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvoril_server::metrics {

// Family kinds as the registry stores them.
inline constexpr std::uint8_t kCounter = 0;
inline constexpr std::uint8_t kGauge = 1;
inline constexpr std::uint8_t kHistogram = 2;

struct FamilySpec {
  std::string_view family;
  std::uint8_t kind;
  std::string_view help;
};

struct FirstUseFamily {
  std::string_view family;
  std::uint8_t kind;  // the kind its feeder's first update gives it
};

// In registration order.
std::span<const FamilySpec> registered_families();
std::span<const FirstUseFamily> first_use_families();

// The third label of the build-info series: the compiler release of the build.
inline constexpr std::string_view kCompilerLabel = "compiler";
inline constexpr std::string_view kVersion = "0.196.8";

// kvoril_build_info{version="0.196.8",git_sha="unknown",compiler="unknown"}
std::string build_info_series();
// kvoril_build_info{version="",git_sha="",compiler=""}
std::string redacted_build_info_series();
// kvoril_node_info{node_id="…",role="…"}
std::string node_info_series(std::string_view node_id, std::string_view role);

}  // namespace kvoril_server::metrics
