/*
 * Checks the slow-statement ring through its JSON snapshot, comparing the dumped text where key
 * order matters and single fields where eviction does.
 */
#include "kvoril_server/observe/slowlog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kvoril_server::slowlog {
namespace {

TEST(SlowLogTest, EmptyRingShowsCapacityAndNoEntries) {
  SlowLog log;
  EXPECT_EQ(log.snapshot().dump(), R"({"capacity":64,"slow_queries":[]})");
}

TEST(SlowLogTest, ListsNewestFirstWithKeysInOrder) {
  SlowLog log;
  log.record("SELECT ?", 120);
  log.record("INSERT INTO t VALUES (?)", 300);
  // The second statement has seq 1 and comes first; comparing text rather than parsed JSON also
  // pins the order of the keys.
  EXPECT_EQ(
      log.snapshot().dump(),
      R"j({"capacity":64,"slow_queries":[{"elapsed_ms":300,"seq":1,"sql":"INSERT INTO t VALUES (?)"},)j"
      R"j({"elapsed_ms":120,"seq":0,"sql":"SELECT ?"}]})j");
}

TEST(SlowLogTest, KeepsTheLastSixtyFourAndSequenceKeepsRising) {
  SlowLog log;
  // One record more than the capacity of 64, so seq 0 to 64 are handed out and just the first is
  // evicted.
  for (int i = 0; i < 65; ++i) log.record("q" + std::to_string(i), static_cast<std::uint64_t>(i));
  const auto snap = log.snapshot();
  const auto& list = snap["slow_queries"];
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.front()["seq"], 64);
  EXPECT_EQ(list.front()["sql"], "q64");
  EXPECT_EQ(list.back()["seq"], 1);  // sequence 0 was dropped
  for (std::size_t i = 1; i < list.size(); ++i) {
    EXPECT_GT(list[i - 1]["seq"].get<std::uint64_t>(), list[i]["seq"].get<std::uint64_t>());
  }
}

}  // namespace
}  // namespace kvoril_server::slowlog
