#pragma once
// For tests that run against an outside program or data (a peer: promtool, a KDC, curl,
// mosquitto, ...). Where the peer is missing the test skips, and shows as skipped in ctest.
// A CI machine has every peer (scripts/install-deps.sh installs them), so with CI=true the same
// test fails instead, naming the peer: a missing package cannot pass a landing unnoticed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace base::testing {

// CI=true, in any letter case, as tests/run_unittest.py reads it.
inline bool ci_run() {
  const char* v = std::getenv("CI");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s.size() == 4 && (s[0] | 0x20) == 't' && (s[1] | 0x20) == 'r' && (s[2] | 0x20) == 'u' &&
         (s[3] | 0x20) == 'e';
}

inline ::testing::TestPartResult::Type peer_missing_result() {
  return ci_run() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* peer_missing_prefix() {
  return ci_run() ? "a peer this test needs is missing, and with CI=true that fails the test" : "";
}

}  // namespace base::testing

// Used like GTEST_SKIP(): `if (!found) KVORIL_PEER_MISSING() << "curl is not installed";`. It
// returns from the current function, which must return void (a test body, SetUp, a helper).
#define KVORIL_PEER_MISSING()                                                          \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::base::testing::peer_missing_prefix(), \
                           ::base::testing::peer_missing_result())
