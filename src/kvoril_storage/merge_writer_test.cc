/*
 * Checks the drop rules alone, then whole merges written through a FaultFs. Entries are built with
 * value and tomb, streamed in by source_of or read from an input table, and the written tables are
 * read back with read_all and compared with what the rules should keep. Further tests inject a
 * stream error and a sync error, and pin down the exact keys at which a split merge begins its
 * tables.
 */
#include "kvoril_storage/merge_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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
// The missing value is what marks a tombstone; an empty string would be a value.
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
  // The inner braces fill bottom, expire_before_ms and tombstone_before_ms in that order. Cases
  // sit on both sides of each strict comparison: with a cutoff of 100, a stamp of 99 goes and 100
  // stays.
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
    // The second stamp part is a constant 7, as only the physical part may decide.
    EXPECT_EQ(is_dropped(c.rules, Hlc{c.physical, 7}, c.tombstone), c.dropped) << c.name;
  }
  EXPECT_EQ(cutoff_before(1000, 300), 700u);
  EXPECT_EQ(cutoff_before(100, 300), 0u);
}

// GoogleTest builds a new fixture for each test, so files and injected faults on fs_ do not carry
// over from one test to the next.
class StorageCompactionMergeWrite : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_->create_dir_all("/db/sst", 0700)); }

  // The path is the same on every call, so a second write in one test targets the file of the
  // first.
  MergeOutput output() const {
    return MergeOutput{
        .path = "/db/sst/00000000000000000007.sst", .expected_entries = 16, .block_bytes = 1024};
  }

  static std::vector<SstEntry> read_all(const sstable::SsTable& t) {
    std::vector<SstEntry> out;
    auto it = t.iter();
    while (auto e = it.next()) {
      EXPECT_TRUE(e->has_value());
      // An ASSERT cannot be used in a function that returns a value, so the loop stops by hand
      // before it would dereference an error.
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
  // The two cutoffs differ so that each rule drops one entry: b, a tombstone at 40, is above the
  // TTL cutoff of 30 but below 100, while d at 20 is below 30. The value a at 50 stays, because
  // the tombstone cutoff does not apply to values.
  DropRules rules{.bottom = true, .expire_before_ms = 30, .tombstone_before_ms = 100};
  auto r = write_merged(fs_, output(), source_of(merged), rules);
  ASSERT_TRUE(r) << r.error().to_string();
  // b: tombstone past grace at the bottom; d: expired.
  EXPECT_EQ(r->dropped, 2u);
  std::vector<SstEntry> want = {value("a", 50), tomb("c", 900), value("e", 800)};
  EXPECT_EQ(read_all(*r->table), want);

  // The same stream above the bottom keeps the old tombstone.
  rules.bottom = false;
  // Without the bottom rule b survives, as 40 is not below 30, so only d is dropped and four of
  // five entries remain.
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
  // Opening the file again shows that the empty table is readable from its stored form, not just
  // through the handle the write returned.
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
    // The first pull delivers a, and the second fails before inner is asked for b, so the error
    // arrives in the middle of the write.
    if (++pulls == 2) return std::unexpected(StorageError::corruption(0, "bad block"));
    return inner();
  };
  auto r = write_merged(fs_, output(), failing, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::corruption(0, "bad block"));

  // Naming both sync operations keeps the test independent of which one the writer calls. The path
  // filter confines the fault to the output file.
  fs_->add_fault({.ops = posfile::op::kSyncAll | posfile::op::kSyncData,
                  .path_contains = "00000000000000000007.sst"});
  auto w = write_merged(fs_, output(), source_of(merged), {});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is_io());
  // The partly written output is left where it is, for the caller to delete.
  EXPECT_TRUE(fs_->contents(output().path).has_value());
}

// Entries of 125 bytes each (4-byte key, 100-byte value) in blocks of nine: a table is cut once
// four blocks are written, or at the first key at or past a boundary once it holds two.
TEST_F(StorageCompactionMergeWrite, SplitCutsAtLowerBoundariesOncePastHalfTheTarget) {
  // Nine entries fill a block of 1125 bytes. The target of four blocks is then 4500 bytes or 36
  // entries, and half of it is 2250 bytes or 18 entries.
  constexpr std::uint64_t kBlock = 9 * 125;
  auto key = [](int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "k%03d", i);
    return std::string(buf);
  };
  std::vector<SstEntry> entries;
  for (int i = 0; i < 120; ++i) {
    // Values have equal length, so block sizes are predictable, and the changing letter lets the
    // final comparison notice a value paired with the wrong key.
    entries.push_back(value(key(i), 10, std::string(100, static_cast<char>('a' + i % 26))));
  }
  sstable::WriteOptions w{.path = "/db/sst/00000000000000000001.sst",
                          .expected_entries = entries.size(),
                          .block_bytes = kBlock,
                          .codec = 0};
  auto input = sstable::SsTable::write_stream(fs_, w, source_of(entries));
  ASSERT_TRUE(input) << input.error().to_string();

  // In the second case the table begun at k020 fills after 36 entries, so the next starts at k056.
  // k060 comes only four entries later and does not cut, so that table also fills and k092
  // follows. At k112, the first key past k111x, 20 entries are written and the cut happens.
  struct Case {
    const char* name;
    std::vector<std::string> boundaries;
    std::vector<std::string> starts;
  } cases[] = {
      {"no boundaries: cut at the target", {}, {"k000", "k036", "k072", "k108"}},
      // k010 comes one block into its table and k060 none: too early. k020 and k111x come two
      // blocks in and cut; a boundary between two keys cuts at the key after it.
      {"boundaries past half the target",
       {"k010", "k020", "k060", "k111x"},
       {"k000", "k020", "k056", "k092", "k112"}},
  };
  // Runs on across the cases, so no output name is used twice.
  int file = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> boundaries;
    for (const auto& b : c.boundaries) boundaries.push_back(bytes_of(b));
    std::vector<std::filesystem::path> paths;
    // Ten paths exceed the four or five tables expected, so a cut is not held back for want of a
    // path.
    for (int i = 0; i < 10; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "/db/sst/%020d.sst", file++);
      paths.emplace_back(name);
    }
    MergeOutput out{.path = paths[0], .block_bytes = kBlock, .codec = 0};
    auto r = merge_write_split(fs_, out, paths, 4 * kBlock, {*input}, {}, boundaries);
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<std::string> starts;
    std::vector<SstEntry> all;
    for (const auto& t : r->tables) {
      ASSERT_TRUE(t->smallest_key());
      starts.emplace_back(t->smallest_key()->begin(), t->smallest_key()->end());
      for (auto& e : read_all(*t)) all.push_back(std::move(e));
    }
    EXPECT_EQ(starts, c.starts);
    // The starts prove where the cuts fall; the joined contents prove that no entry was lost,
    // repeated or reordered at a cut.
    EXPECT_EQ(all, entries);
  }
}

}  // namespace
}  // namespace kvoril_storage::engine
