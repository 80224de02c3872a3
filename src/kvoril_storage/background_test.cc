#include "kvoril_storage/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "kvoril_storage/engine_test_util.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;
namespace op = posfile::op;

class StorageBackgroundWork : public testutil::EngineFixture {
 protected:
  EngineOptions small() const {
    EngineOptions o = options();
    o.flush_threshold_bytes = 2048;
    o.l0_trigger = 3;
    o.level_base_bytes = 8000;
    o.target_table_bytes = 2048;
    return o;
  }
  BackgroundWork::Exclusive exclusive(Engine& e) {
    return [this, &e](const std::function<void(Engine&)>& fn) {
      std::unique_lock lock(mu_);
      fn(e);
    };
  }
  static std::string key_of(int i) { return "k" + std::to_string(100000 + i); }
  static std::string value_of(int i, int round) {
    return std::string(20 + i % 50, static_cast<char>('a' + (i + round) % 26));
  }
  std::set<std::string> table_files() {
    std::set<std::string> out;
    for (const auto& n : fs_->list_dir(dir_ / kSstDir).value_or(std::vector<std::string>{})) {
      if (n.ends_with(".sst")) out.insert(n);
    }
    return out;
  }

  std::shared_mutex mu_;
};

// A writer and a reader work under the owner's lock while the thread flushes and compacts:
// every read sees one of the key's writes, and after a drain nothing waits, the tree has
// settled, and everything survives a reopen.
TEST_F(StorageBackgroundWork, FlushesAndCompactsBesideWritersAndReaders) {
  auto e = open(small());
  constexpr int kKeys = 1500;
  std::atomic<int> written{0};
  std::atomic<bool> reading{true};
  std::atomic<int> bad_reads{0};
  {
    BackgroundWork bg(exclusive(*e));
    std::thread reader([&] {
      while (reading.load()) {
        int n = written.load();
        if (n == 0) continue;
        int i = n - 1;
        std::shared_lock lock(mu_);
        auto v = e->get(b(key_of(i)));
        if (!v || !*v || (**v != b(value_of(i, 0)) && **v != b(value_of(i, 1)))) {
          bad_reads.fetch_add(1);
        }
      }
    });
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kKeys; ++i) {
        std::unique_lock lock(mu_);
        auto put = e->put_deferred(b(key_of(i)), b(value_of(i, round)));
        ASSERT_TRUE(put) << put.error().to_string();
        lock.unlock();
        if (round == 0) written.store(i + 1);
        bg.wake();
      }
    }
    reading = false;
    reader.join();
    bg.drain();
    EXPECT_FALSE(bg.last_error());
    EXPECT_GT(bg.jobs_done(), 0u);
    std::unique_lock lock(mu_);
    EXPECT_TRUE(e->frozen().empty());
    EXPECT_GE(e->level_tables().size(), 2u);
    // Level 0 waits for up to twice the trigger while it holds fewer bytes than level 1.
    EXPECT_LT(e->l0().size(), 2 * small().l0_trigger);
  }
  EXPECT_EQ(bad_reads.load(), 0);
  for (int reopen = 0; reopen < 2; ++reopen) {
    for (int i = 0; i < kKeys; ++i) ASSERT_EQ(get(*e, key_of(i)), value_of(i, 1)) << key_of(i);
    e.reset();
    e = open(small());
  }
}

// A build that fails is given back to the engine with its reserved file removed; once the
// disk recovers, the next rounds flush what waits.
TEST_F(StorageBackgroundWork, FailedBuildsAreRetriedAndLeaveNoFiles) {
  auto e = open(small());
  std::optional<BackgroundWork> bg(std::in_place, exclusive(*e));
  fs_->add_fault({.ops = op::kWrite, .sticky = true, .path_contains = ".sst"});
  for (int i = 0; i < 60; ++i) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(e->put_deferred(b(key_of(i)), b(value_of(i, 0))));
    if (e->frozen().size() >= 2) break;
  }
  bg->drain();
  ASSERT_TRUE(bg->last_error());
  EXPECT_TRUE(bg->last_error()->is_io());
  // The worker tries again a few milliseconds after a failure, and a retry in flight holds the
  // memtable and its reserved file: the state a failure leaves is looked at once it stopped,
  // which ends the round in hand (failing as well) first.
  bg.reset();
  {
    std::unique_lock lock(mu_);
    EXPECT_FALSE(e->frozen().empty());
    EXPECT_FALSE(e->frozen().front().taken);
    EXPECT_TRUE(e->l0().empty());
  }
  EXPECT_TRUE(table_files().empty());
  fs_->clear_faults();
  bg.emplace(exclusive(*e));
  bg->wake();
  bg->drain();
  std::unique_lock lock(mu_);
  EXPECT_TRUE(e->frozen().empty());
  EXPECT_FALSE(table_files().empty());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get(*e, key_of(i)), value_of(i, 0));
}

}  // namespace
}  // namespace kvoril_storage::engine
