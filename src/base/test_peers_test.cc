#include "base/test_peers.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

void needs_promtool() { KVORIL_PEER_MISSING() << "promtool is not installed"; }

// Sets CI for the scope, then puts back what was there.
struct CiVariable {
  std::optional<std::string> saved;
  explicit CiVariable(const char* value) {
    if (const char* v = std::getenv("CI")) saved = v;
    if (value == nullptr) {
      ::unsetenv("CI");
    } else {
      ::setenv("CI", value, 1);
    }
  }
  ~CiVariable() {
    if (saved) {
      ::setenv("CI", saved->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
  }
};

// A missing peer skips, except with CI=true, where it fails naming the peer; either way the
// rest of the function does not run.
TEST(PeerMissing, SkipsOutsideCiAndFailsUnderCi) {
  struct Case {
    const char* ci;
    ::testing::TestPartResult::Type want;
  };
  for (const Case& c : {Case{nullptr, ::testing::TestPartResult::kSkip},
                        Case{"", ::testing::TestPartResult::kSkip},
                        Case{"false", ::testing::TestPartResult::kSkip},
                        Case{"1", ::testing::TestPartResult::kSkip},
                        Case{"truer", ::testing::TestPartResult::kSkip},
                        Case{"true", ::testing::TestPartResult::kFatalFailure},
                        Case{"TRUE", ::testing::TestPartResult::kFatalFailure},
                        Case{"True", ::testing::TestPartResult::kFatalFailure}}) {
    SCOPED_TRACE(c.ci == nullptr ? "(unset)" : c.ci);
    ::testing::TestPartResultArray results;
    bool went_on = false;
    {
      CiVariable ci(c.ci);
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      [&] {
        needs_promtool();
        // The macro returns from needs_promtool only; this line marks that it did.
        went_on = true;
        KVORIL_PEER_MISSING() << "a second peer";
        went_on = false;
      }();
    }
    EXPECT_TRUE(went_on);
    ASSERT_EQ(results.size(), 2);
    const ::testing::TestPartResult& r = results.GetTestPartResult(0);
    EXPECT_EQ(r.type(), c.want);
    const std::string message = r.message();
    EXPECT_NE(message.find("promtool is not installed"), std::string::npos) << message;
    EXPECT_EQ(message.find("CI=true") != std::string::npos,
              c.want == ::testing::TestPartResult::kFatalFailure)
        << message;
  }
}

}  // namespace
