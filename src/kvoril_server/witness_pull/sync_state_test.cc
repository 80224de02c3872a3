/*
 * Checks the sync state functions against a real context in a temporary directory: round trips,
 * replacement, odd column types and a missing table.
 */
#include "kvoril_server/witness_pull/sync_state.h"

#include <gtest/gtest.h>

#include "kvoril_server/session/naming.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::witness_pull {
namespace {

using testing::run_text;

class SyncStateTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = testing::make_context(dir.path);
    ASSERT_TRUE(naming::exec(*ctx, kCreateSyncState).has_value());
  }
  std::string run(std::string_view sql) { return run_text(*ctx, "admin", sql); }

  testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx;
};

TEST_F(SyncStateTable, SavedStateLoadsBackByItsKey) {
  // The key holds a quote, a control character and a member suffix, which would break a statement
  // built by pasting the key in.
  const std::string quoted = "o'brien\x1f" "t|10.0.0.1:7001";
  // UINT64_MAX here and UINT64_MAX - 1 below do not fit a signed integer, so they prove the cast
  // in both directions.
  const SyncState a{"10.0.0.1:7001", 42,       1'700'000'000'123, 1'700'000'100'000,
                    "1700000000000.3", UINT64_MAX, "1700000000001.2"};
  const SyncState b{"m'2", UINT64_MAX - 1, 7, 0};
  ASSERT_TRUE(save_sync_state(*ctx, quoted, a).has_value());
  ASSERT_TRUE(save_sync_state(*ctx, "o", b).has_value());
  EXPECT_EQ(load_sync_state(*ctx, quoted), a);
  EXPECT_EQ(load_sync_state(*ctx, "o"), b);
  EXPECT_EQ(load_sync_state(*ctx, "o'brien"), SyncState{});

  // This state leaves opened, late and created at their defaults; loading it back equal shows that
  // nothing of the earlier row survives.
  const SyncState c{"m3", 1, 2, 3};
  ASSERT_TRUE(save_sync_state(*ctx, quoted, c).has_value());
  EXPECT_EQ(load_sync_state(*ctx, quoted), c);
  EXPECT_EQ(run("SELECT tbl FROM witness_sync_state"), "tbl=o;tbl=" + quoted);
}

TEST_F(SyncStateTable, OddlyTypedColumnsReadAsEmpty) {
  // The text '9', the fraction 1.5 and NULL read as counter 0, and the number 5 as an empty
  // member. The well-typed columns beside them keep their values.
  ASSERT_EQ(run("INSERT INTO witness_sync_state (tbl, member, seq, watermark, last_full) "
                "VALUES ('t', 'm', '9', 500, 600), ('u', 5, 1.5, NULL, 3)"),
            "affected 2");
  EXPECT_EQ(load_sync_state(*ctx, "t"), (SyncState{"m", 0, 500, 600}));
  EXPECT_EQ(load_sync_state(*ctx, "u"), (SyncState{"", 0, 0, 3}));
}

TEST(SyncStateMissing, NoTableIsTheEmptyStateAndASaveFails) {
  testing::TempDir dir;
  auto ctx = testing::make_context(dir.path);
  EXPECT_EQ(load_sync_state(*ctx, "t"), SyncState{});
  auto saved = save_sync_state(*ctx, "t", SyncState{"m", 1, 2, 3});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("sync state save: ")) << saved.error();
}

}  // namespace
}  // namespace kvoril_server::witness_pull
