#include "kvoril_storage/merge_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvoril_storage/fault_fs.h"
#include "kvoril_storage/sstable_test_util.h"

namespace kvoril_storage::engine {
namespace {

using sstable::SstEntry;
using sstable::testutil::bytes_of;
using sstable::testutil::source_of;

SstEntry value(std::string key, std::uint64_t physical, std::string v = "v") {
  return SstEntry{bytes_of(key), bytes_of(v), Hlc{physical, 0}};
}
SstEntry tomb(std::string key, std::uint64_t physical) {
  return SstEntry{bytes_of(key), std::nullopt, Hlc{physical, 0}};
}

TEST(StorageCompactionDropRules, KeepsOrDropsByCutoffAndLevel) {
  struct Case {
    const char* name;
    DropRules rules;
    std::uint64_t physical;
    bool tombstone;
    bool dropped;
  };
  const Case cases[] = {
      {"old tombstone at bottom", {true, std::nullopt, 100}, 99, true, true},
      {"tombstone at the grace cutoff", {true, std::nullopt, 100}, 100, true, false},
      {"old tombstone above bottom", {false, std::nullopt, 100}, 99, true, false},
      {"old value at bottom, no ttl", {true, std::nullopt, 100}, 1, false, false},
      {"value at the ttl cutoff", {false, 500, 0}, 500, false, false},
      {"value one ms past the ttl", {false, 500, 0}, 499, false, true},
      {"tombstone past the ttl above bottom", {false, 500, 0}, 499, true, true},
      {"fresh tombstone past nothing", {true, 500, 100}, 600, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_dropped(c.rules, Hlc{c.physical, 7}, c.tombstone), c.dropped) << c.name;
  }
  EXPECT_EQ(cutoff_before(1000, 300), 700u);
  EXPECT_EQ(cutoff_before(100, 300), 0u);
}

class StorageCompactionMergeWrite : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_->create_dir_all("/db/sst", 0700)); }

  MergeOutput output() const {
    return MergeOutput{
        .path = "/db/sst/00000000000000000007.sst", .expected_entries = 16, .block_bytes = 1024};
  }

  static std::vector<SstEntry> read_all(const sstable::SsTable& t) {
    std::vector<SstEntry> out;
    auto it = t.iter();
    while (auto e = it.next()) {
      EXPECT_TRUE(e->has_value());
      if (!e->has_value()) break;
      out.push_back(**e);
    }
    return out;
  }

  std::shared_ptr<posfile::FaultFs> fs_ = std::make_shared<posfile::FaultFs>();
};

TEST_F(StorageCompactionMergeWrite, WritesKeptEntriesAndCountsDropped) {
  std::vector<SstEntry> merged = {value("a", 50), tomb("b", 40), tomb("c", 900), value("d", 20),
                                  value("e", 800)};
  DropRules rules{.bottom = true, .expire_before_ms = 30, .tombstone_before_ms = 100};
  auto r = write_merged(fs_, output(), source_of(merged), rules);
  ASSERT_TRUE(r) << r.error().to_string();
  // b: tombstone past grace at the bottom; d: expired.
  EXPECT_EQ(r->dropped, 2u);
  std::vector<SstEntry> want = {value("a", 50), tomb("c", 900), value("e", 800)};
  EXPECT_EQ(read_all(*r->table), want);

  // The same stream above the bottom keeps the old tombstone.
  rules.bottom = false;
  auto upper = write_merged(fs_, output(), source_of(merged), rules);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->dropped, 1u);
  EXPECT_EQ(read_all(*upper->table).size(), 4u);
}

TEST_F(StorageCompactionMergeWrite, EverythingDroppedGivesAnEmptyReadableTable) {
  std::vector<SstEntry> merged = {tomb("a", 1), tomb("b", 2)};
  auto r =
      write_merged(fs_, output(), source_of(merged), {.bottom = true, .tombstone_before_ms = 10});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->dropped, 2u);
  EXPECT_EQ(r->table->entry_count(), 0u);
  auto reopened = sstable::SsTable::open_tuned(fs_, output().path, std::nullopt, {});
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_TRUE(read_all(**reopened).empty());
}

TEST_F(StorageCompactionMergeWrite, StreamAndWriterErrorsEndTheWrite) {
  std::vector<SstEntry> merged = {value("a", 50), value("b", 60)};
  auto inner = source_of(merged);
  int pulls = 0;
  sstable::EntrySource failing =
      [&]() -> std::optional<std::expected<sstable::EntryRef, StorageError>> {
    if (++pulls == 2) return std::unexpected(StorageError::corruption(0, "bad block"));
    return inner();
  };
  auto r = write_merged(fs_, output(), failing, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::corruption(0, "bad block"));

  fs_->add_fault({.ops = posfile::op::kSyncAll | posfile::op::kSyncData,
                  .path_contains = "00000000000000000007.sst"});
  auto w = write_merged(fs_, output(), source_of(merged), {});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is_io());
  // The partly written output is left where it is, for the caller to delete.
  EXPECT_TRUE(fs_->contents(output().path).has_value());
}

}  // namespace
}  // namespace kvoril_storage::engine
