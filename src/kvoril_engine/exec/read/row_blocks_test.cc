#include "kvoril_engine/exec/read/row_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

// Each way out gives every row once, in the order it came, for counts inside the first block,
// on block edges and over many blocks, and leaves the blocks empty for reuse.
TEST(RowBlocksTest, EveryWayOutGivesTheRowsInTheirOrder) {
  for (const std::size_t n : {0, 1, 255, 256, 257, 513, 1000, 20000}) {
    for (int way = 0; way < 3; ++way) {
      RowBlocks blocks;
      for (std::size_t i = 0; i < n; ++i) {
        blocks.push_back({Value::from_int(static_cast<std::int64_t>(i)), Value()});
      }
      ASSERT_EQ(blocks.size(), n);
      std::vector<RowBlocks::Row> out;
      if (way == 0) {
        out = blocks.take();
      } else if (way == 1) {
        out.push_back({Value::from_int(-1)});
        blocks.move_to(out);
        out.erase(out.begin());
      } else {
        blocks.drain([&](RowBlocks::Row row) { out.push_back(std::move(row)); });
      }
      ASSERT_EQ(out.size(), n) << n << " way " << way;
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i].size(), 2u);
        ASSERT_EQ(out[i][0].as_int(), static_cast<std::int64_t>(i)) << n << " way " << way;
      }
      EXPECT_EQ(blocks.size(), 0u);
      blocks.push_back({Value::from_int(7)});
      EXPECT_EQ(blocks.take().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
