#pragma once
// For tests: how far a crash loop, soak or differential run goes. Each keeps a size that CI
// affords; KVORIL_HEAVY=1 runs every one at its heavy size, and the test's own variable, when it
// holds a positive number, names its size outright.

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace base::testing {

inline bool heavy_tests() {
  const char* v = std::getenv("KVORIL_HEAVY");
  return v != nullptr && std::string_view(v) == "1";
}

inline std::uint64_t test_size(const char* env, std::uint64_t ci, std::uint64_t heavy) {
  if (const char* v = std::getenv(env); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (*end == '\0' && n > 0) return n;
  }
  return heavy_tests() ? heavy : ci;
}

inline int test_size(const char* env, int ci, int heavy) {
  return static_cast<int>(
      test_size(env, static_cast<std::uint64_t>(ci), static_cast<std::uint64_t>(heavy)));
}

}  // namespace base::testing
