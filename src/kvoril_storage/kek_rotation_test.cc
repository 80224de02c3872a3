#include "kvoril_storage/kek_rotation.h"

#include <gtest/gtest.h>

#include "kvoril_storage/engine_test_util.h"
#include "kvoril_storage/stats.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;

crypto::Kek kek_of(std::uint8_t fill) {
  crypto::KeyBytes k;
  k.fill(fill);
  return crypto::Kek(k);
}

const crypto::Kek kOld = kek_of(1);
const crypto::Kek kNew = kek_of(2);

class StorageKek : public testutil::EngineFixture {
 public:
  EngineOptions with(std::optional<crypto::Keyring> keyring) const {
    EngineOptions o = options();
    o.keyring = std::move(keyring);
    o.at_rest = o.keyring.has_value();
    return o;
  }
  EngineOptions old_only() const { return with(crypto::Keyring(kOld)); }
  EngineOptions rotating() const { return with(crypto::Keyring(kNew, {kOld})); }
  EngineOptions new_only() const { return with(crypto::Keyring(kNew)); }

  // Table n holding one key, encrypted under `kek` (plain without one).
  std::filesystem::path table(std::uint64_t n, std::optional<crypto::Kek> kek) {
    std::filesystem::path path = dir_ / kSstDir / table_file_name(n);
    EXPECT_TRUE(fs_->create_dir_all(dir_ / kSstDir, 0700));
    Bytes key = b("k" + std::to_string(n)), value = b("v" + std::to_string(n));
    bool given = false;
    sstable::WriteOptions w{.path = path, .expected_entries = 1, .kek = kek};
    auto t = sstable::SsTable::write_stream(fs_, w, [&]() -> std::optional<Result<sstable::EntryRef>> {
      if (given) return std::nullopt;
      given = true;
      return sstable::EntryRef{key, Hlc{n, 0}, ByteView(value)};
    });
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    return path;
  }
  // Tables under the old key, and a log whose header is under it, as a rotation finds them.
  void prepare(std::uint64_t tables) {
    std::vector<std::filesystem::path> l0;
    for (std::uint64_t n = tables; n >= 1; --n) l0.push_back(table(n, kOld));
    write_manifest_of(l0, {});
    ASSERT_TRUE(open(old_only()));
  }
};

TEST_F(StorageKek, RotationSweepsEveryFileAndTheOldKeyCanThenGo) {
  prepare(3);
  // Before the sweep the old key is still needed.
  auto early = Engine::open_with_options(dir_, new_only());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(),
            "at-rest crypto: no configured KEK matches this file's kek_id — was the old keyfile "
            "removed from encryption.at_rest_previous_keyfiles before the rewrap sweep finished?");

  auto e = open(rotating());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kek_stale_files(), 4u);  // three tables and the log's header
  EXPECT_EQ(e->stats().kek_stale_files, 4u);
  std::uint64_t handled = 0;
  for (int round = 0; round < 10 && e->kek_stale_files() > 0; ++round) {
    std::uint64_t before = e->kek_stale_files();
    auto n = e->rewrap_stale(2);
    ASSERT_TRUE(n) << n.error().to_string();
    handled += *n;
    EXPECT_EQ(e->kek_stale_files(), before - *n);
  }
  EXPECT_EQ(handled, 4u);
  EXPECT_EQ(e->kek_stale_files(), 0u);
  EXPECT_EQ(*e->rewrap_stale(10), 0u);  // nothing left
  put(*e, "after", "sweep", {100, 0});
  sync_all(*e);
  e.reset();

  auto later = open(new_only());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kek_stale_files(), 0u);
  for (const auto& t : later->l0()) EXPECT_EQ(t->kek_id(), std::optional(kNew.kek_id()));
  auto all = later->scan();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].key, b("after"));
  EXPECT_EQ((*all)[1].value, b("v1"));
}

TEST_F(StorageKek, BudgetStopsBeforeTheLogAndAnEmptyLogIsTruncatedUnderTheCurrentKey) {
  prepare(5);
  auto e = open(rotating());
  ASSERT_EQ(e->kek_stale_files(), 6u);
  EXPECT_EQ(*e->rewrap_stale(2), 2u);
  EXPECT_EQ(e->kek_stale_files(), 4u);  // the log was not looked at
  EXPECT_EQ(*e->rewrap_stale(0), 0u);
  EXPECT_EQ(*e->rewrap_stale(2), 2u);
  // One stale table left and the stale empty log: the budget of 1 is passed by the log.
  EXPECT_EQ(*e->rewrap_stale(1), 2u);
  EXPECT_EQ(e->kek_stale_files(), 0u);
}

TEST_F(StorageKek, LogWithRecordsMovesByAFreezeAndItsSegmentGoesWithTheFlush) {
  {
    auto e = open(old_only());
    put(*e, "a", "1", {1, 0});
    sync_all(*e);
  }
  auto e = open(rotating());
  ASSERT_EQ(e->kek_stale_files(), 1u);
  EXPECT_EQ(*e->rewrap_stale(10), 1u);
  ASSERT_EQ(e->frozen().size(), 1u);
  // The new log is under the current key; the closed segment is still under the old one.
  EXPECT_EQ(e->wal().stale_segment_count(*e->options().keyring), 1u);
  EXPECT_EQ(e->kek_stale_files(), 1u);
  EXPECT_EQ(*e->rewrap_stale(10), 0u);  // nothing more to do until a flush covers the segment
  ASSERT_TRUE(e->flush());
  EXPECT_EQ(e->kek_stale_files(), 0u);
  e.reset();
  auto later = open(new_only());
  ASSERT_TRUE(later);
  EXPECT_EQ(testutil::EngineFixture::get(*later, "a"), "1");
}

TEST_F(StorageKek, PlainAndCurrentTablesAreLeftAloneAndNoKeyringMeansNothing) {
  write_manifest_of({table(2, kNew), table(1, std::nullopt)}, {});
  {
    auto e = open(new_only());
    EXPECT_EQ(e->kek_stale_files(), 0u);
    EXPECT_EQ(*e->rewrap_stale(5), 0u);
    EXPECT_EQ(e->l0()[0]->file_size(), e->l0()[0]->dek_off().value() + 116);
  }
  auto plain_dir = dir_;
  dir_ = "/data/tables/plain";
  write_manifest_of({table(1, std::nullopt)}, {});
  auto e = open(with(std::nullopt));
  EXPECT_EQ(e->kek_stale_files(), 0u);
  EXPECT_EQ(*e->rewrap_stale(5), 0u);
  dir_ = plain_dir;
}

}  // namespace
}  // namespace kvoril_storage::engine
