/*
 * Follows the process-wide sink from none, through a capture and a stricter sink nested inside it,
 * back to none. The checks depend on that order and on no sink being installed at the start.
 */
#include "wendrix_common/log.h"

#include <gtest/gtest.h>

namespace wendrix_common::log {
namespace {

TEST(LogTest, RecordsReachOnlyAnInstalledSinkUpToItsLevel) {
  EXPECT_FALSE(enabled(Level::kError));
  info("wendrix::test", "dropped");  // no sink: goes nowhere
  {
    CaptureSink capture;
    EXPECT_TRUE(enabled(Level::kTrace));
    info("wendrix::indexer::segment_updater", "save metas");
    error("wendrix::core::executor", "failed");
    EXPECT_EQ(
        capture.records(),
        (std::vector<Record>{{Level::kInfo, "wendrix::indexer::segment_updater", "save metas"},
                             {Level::kError, "wendrix::core::executor", "failed"}}));
    EXPECT_EQ(capture.records_for("wendrix::core::executor").size(), 1u);

    std::vector<Record> warned;
    // The sink refers to the local warned, so it has to be replaced before warned goes out of
    // scope.
    Sink previous = set_sink([&](const Record& r) { warned.push_back(r); }, Level::kWarn);
    EXPECT_FALSE(enabled(Level::kInfo));
    debug("wendrix::x", "too verbose");
    warn("wendrix::x", "kept");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "kept");
    set_sink(std::move(previous));
  }
  EXPECT_FALSE(enabled(Level::kError));
}

}  // namespace
}  // namespace wendrix_common::log
