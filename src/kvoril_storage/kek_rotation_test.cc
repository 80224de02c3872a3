#include "kvoril_storage/kek_rotation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>

#include "base/test_sizes.h"
#include "base/thread.h"
#include "kvoril_storage/compaction.h"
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

// Passes every call to a FaultFs and lets a test act between the calls of a key rotation sweep:
// run a compaction build just after the h-th call, and kill the process at the k-th. A killed
// call does nothing, except a write, which lands half its bytes (a torn write); every later call
// fails, since nothing more of a dead process reaches the disk. Calls made by the build itself
// are not counted.
class StepFs final : public posfile::FileSystem {
 public:
  explicit StepFs(posfile::FileSystemRef inner) : inner_(std::move(inner)) {}

  // Counting starts here; 0 turns a point off.
  void arm(std::uint64_t build_at, std::function<void()> build, std::uint64_t die_at) {
    build_at_ = build_at;
    build_ = std::move(build);
    die_at_ = die_at;
    steps_ = 0;
    armed_ = true;
  }
  void disarm() { armed_ = false; }
  std::uint64_t steps() const { return steps_; }
  bool dead() const { return dead_; }

  // The step of a call (0: not counted), or none when the process is dead by it; `dies_here`
  // tells the call that kills it.
  std::optional<std::uint64_t> enter(bool* dies_here = nullptr) {
    if (in_build_) return 0;
    if (dead_) return std::nullopt;
    if (!armed_) return 0;
    std::uint64_t step = ++steps_;
    if (step == die_at_) {
      dead_ = true;
      if (dies_here) *dies_here = true;
      return std::nullopt;
    }
    return step;
  }
  void leave(std::uint64_t step) {
    if (step == 0 || step != build_at_ || !build_) return;
    in_build_ = true;
    build_();
    in_build_ = false;
  }
  template <class F>
  auto call(F&& f) -> decltype(f()) {
    auto step = enter();
    if (!step) return std::unexpected(StorageError::io_errno(EIO));
    auto r = f();
    leave(*step);
    return r;
  }

  Result<posfile::FileRef> open(const std::filesystem::path& path,
                                const posfile::OpenOptions& options) override;
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return call([&] { return inner_->rename(from, to); });
  }
  Result<void> remove_file(const std::filesystem::path& path) override {
    return call([&] { return inner_->remove_file(path); });
  }
  Result<void> hard_link(const std::filesystem::path& existing,
                         const std::filesystem::path& link) override {
    return call([&] { return inner_->hard_link(existing, link); });
  }
  Result<void> create_dir_all(const std::filesystem::path& path, std::uint32_t mode) override {
    return call([&] { return inner_->create_dir_all(path, mode); });
  }
  Result<void> remove_dir_all(const std::filesystem::path& path) override {
    return call([&] { return inner_->remove_dir_all(path); });
  }
  Result<std::vector<std::string>> list_dir(const std::filesystem::path& path) override {
    return call([&] { return inner_->list_dir(path); });
  }
  Result<void> sync_dir(const std::filesystem::path& path) override {
    return call([&] { return inner_->sync_dir(path); });
  }
  Result<posfile::Stat> stat(const std::filesystem::path& path) override {
    return call([&] { return inner_->stat(path); });
  }

 private:
  posfile::FileSystemRef inner_;
  std::atomic<bool> armed_ = false;
  std::atomic<bool> dead_ = false;
  std::atomic<bool> in_build_ = false;
  std::atomic<std::uint64_t> steps_ = 0;
  std::uint64_t build_at_ = 0;
  std::uint64_t die_at_ = 0;
  std::function<void()> build_;
};

class StepFile final : public posfile::File {
 public:
  StepFile(StepFs& fs, posfile::FileRef inner) : fs_(fs), inner_(std::move(inner)) {}
  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    return fs_.call([&] { return inner_->read_at(buf, offset); });
  }
  Result<std::size_t> write_at(std::span<const std::uint8_t> buf, std::uint64_t offset) override {
    bool dies_here = false;
    auto step = fs_.enter(&dies_here);
    if (!step) {
      if (dies_here) (void)inner_->write_at(buf.first(buf.size() / 2), offset);
      return std::unexpected(StorageError::io_errno(EIO));
    }
    auto r = inner_->write_at(buf, offset);
    fs_.leave(*step);
    return r;
  }
  Result<void> sync_data() override {
    return fs_.call([&] { return inner_->sync_data(); });
  }
  Result<void> sync_all() override {
    return fs_.call([&] { return inner_->sync_all(); });
  }
  Result<void> set_len(std::uint64_t len) override {
    return fs_.call([&] { return inner_->set_len(len); });
  }
  Result<std::uint64_t> len() override {
    return fs_.call([&] { return inner_->len(); });
  }

 private:
  StepFs& fs_;
  posfile::FileRef inner_;
};

Result<posfile::FileRef> StepFs::open(const std::filesystem::path& path,
                                      const posfile::OpenOptions& options) {
  auto file = call([&] { return inner_->open(path, options); });
  if (!file) return file;
  return posfile::FileRef(std::make_shared<StepFile>(*this, std::move(*file)));
}

// A key rotation sweep racing a compaction build over the same tables: the build must never
// disturb the re-wrap journals, so that a process that dies anywhere in the sweep leaves tables
// that all open.
class StorageKekRace : public StorageKek {
 public:
  // Tables 1 and 2 under the old key, table 3 under the current one, all in level 0, and an
  // engine over them whose next compaction merges all three.
  std::unique_ptr<Engine> prepare_race(std::shared_ptr<StepFs>& step_fs) {
    fs_ = std::make_shared<posfile::FaultFs>();
    write_manifest_of({table(3, kNew), table(2, kOld), table(1, kOld)}, {});
    // What was there before the test is durable, directories included.
    for (std::filesystem::path p = dir_ / kSstDir; !p.empty(); p = p.parent_path()) {
      EXPECT_TRUE(fs_->sync_dir(p));
      if (p == p.root_path()) break;
    }
    step_fs = std::make_shared<StepFs>(fs_);
    EngineOptions o = rotating();
    o.fs = step_fs;
    o.l0_trigger = 3;
    return open(std::move(o));
  }
  // Every table opens after the death, and nothing was lost.
  void expect_intact(const std::string& label) {
    EngineOptions o = rotating();
    o.l0_trigger = 3;
    auto reopened = Engine::open_with_options(dir_, std::move(o));
    ASSERT_TRUE(reopened) << label << ": " << reopened.error().to_string();
    auto all = (*reopened)->scan();
    ASSERT_TRUE(all) << label << ": " << all.error().to_string();
    std::vector<LivePair> want;
    for (int n = 1; n <= 3; ++n) {
      want.push_back({b("k" + std::to_string(n)), b("v" + std::to_string(n))});
    }
    EXPECT_EQ(*all, want) << label;
  }
};

TEST_F(StorageKekRace, ABuildAtAnyStepOfTheSweepThenADeathAtAnyLaterStepLosesNoTable) {
  // The steps of an undisturbed sweep.
  std::shared_ptr<StepFs> step_fs;
  std::uint64_t steps = 0;
  {
    auto e = prepare_race(step_fs);
    ASSERT_TRUE(e);
    step_fs->arm(0, {}, 0);
    ASSERT_EQ(*e->rewrap_stale(10), 2u);
    steps = step_fs->steps();
    step_fs->disarm();
  }
  ASSERT_GT(steps, 10u);
  for (std::uint64_t build_at = 0; build_at <= steps; ++build_at) {
    for (std::uint64_t die_at = std::max<std::uint64_t>(build_at, 1); die_at <= steps; ++die_at) {
      for (bool power_loss : {false, true}) {
        std::string label = "build after step " + std::to_string(build_at) + ", death at step " +
                            std::to_string(die_at) + (power_loss ? ", power lost" : "");
        {
          auto e = prepare_race(step_fs);
          ASSERT_TRUE(e);
          auto job = e->take_compact_job();
          ASSERT_TRUE(job) << label;
          std::optional<Result<CompactOutput>> built;
          step_fs->arm(
              build_at, [&] { built = Engine::build_compact(*job); }, die_at);
          EXPECT_FALSE(e->rewrap_stale(10)) << label;
          ASSERT_TRUE(step_fs->dead()) << label;
          if (build_at != 0 && build_at < die_at) {
            ASSERT_TRUE(built && *built) << label;
          }
        }
        if (power_loss) fs_->crash();
        expect_intact(label);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The same race on two threads, as the owner's maintenance runs it: the build outside the lock,
// the sweep and the install under it. KVORIL_RACE_ROUNDS raises the number of rounds.
TEST_F(StorageKekRace, CompactionAndSweepOnTwoThreadsThenADeathAnywhere) {
  const int rounds = base::testing::test_size("KVORIL_RACE_ROUNDS", 40, 200);
  std::mt19937_64 rng(18);
  for (int round = 0; round < rounds; ++round) {
    std::shared_ptr<StepFs> step_fs;
    std::uint64_t die_at = 1 + rng() % 60;  // now and then after the sweep is done
    std::string label =
        "round " + std::to_string(round) + ", death at step " + std::to_string(die_at);
    bool died = false;
    {
      auto e = prepare_race(step_fs);
      ASSERT_TRUE(e);
      std::mutex owner;  // the owner's engine lock
      std::optional<CompactJob> job;
      {
        std::lock_guard lock(owner);
        job = e->take_compact_job();
      }
      ASSERT_TRUE(job) << label;
      step_fs->arm(0, {}, die_at);
      std::optional<Result<CompactOutput>> built;
      std::thread builder =
          base::spawn("compaction build", [&] { built = Engine::build_compact(*job); });
      Result<std::uint64_t> swept = 0;
      {
        std::lock_guard lock(owner);
        swept = e->rewrap_stale(10);
      }
      builder.join();
      ASSERT_TRUE(built) << label;
      died = step_fs->dead();
      if (!died) {
        ASSERT_TRUE(swept) << label << ": " << swept.error().to_string();
        ASSERT_TRUE(*built) << label << ": " << built->error().to_string();
        std::lock_guard lock(owner);
        auto installed =
            e->install_compact(std::move(*job), (*built)->tables, (*built)->dropped);
        step_fs->disarm();
        died = step_fs->dead();  // perhaps in the install
        if (!died) {
          ASSERT_TRUE(installed && *installed) << label;
          EXPECT_EQ(e->kek_stale_files(), 0u) << label;
        }
      }
    }
    if (died && round % 2 == 1) fs_->crash();
    expect_intact(label);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kvoril_storage::engine
