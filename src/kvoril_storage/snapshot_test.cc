// An engine snapshot answers as of the moment it was taken while the engine moves on.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_storage/flush_test_util.h"

namespace kvoril_storage::engine {
namespace {

using flushtest::b;
using flushtest::Pairs;
using flushtest::s;

// Enough keys for the active memtable's exact-key index to answer its point reads.
constexpr int kKeys = 1200;

std::string key(int i) { return "k" + std::to_string(1000 + i); }

class StorageSnapshot : public flushtest::EngineJobs {
 protected:
  // Tables on two levels, a frozen memtable and an indexed active memtable, overlapping.
  void fill(Engine& e) {
    for (int i = 0; i < kKeys; i += 3) put(e, key(i), "table-a", Hlc{100, 0});
    ASSERT_TRUE(e.freeze());
    ASSERT_TRUE(flush_one(e));
    for (int i = 0; i < kKeys; i += 5) put(e, key(i), "table-b", Hlc{200, 0});
    ASSERT_TRUE(e.freeze());
    ASSERT_TRUE(flush_one(e));
    for (int i = 1; i < kKeys; i += 4) put(e, key(i), "frozen", Hlc{300, 0});
    ASSERT_TRUE(e.freeze());
    for (int i = 0; i < kKeys; i += 2) put(e, key(i), "active", Hlc{400, 0});
    for (int i = 0; i < kKeys; i += 11) del(e, key(i), Hlc{401, 0});
    ASSERT_GE(e.memtable().entry_count(), memtable::Memtable::kIndexFrom);
  }

  static std::map<std::string, std::optional<std::string>> points(const Engine& e, int keys) {
    std::map<std::string, std::optional<std::string>> out;
    for (int i = 0; i < keys; ++i) {
      auto got = e.get(b(key(i)));
      EXPECT_TRUE(got);
      out[key(i)] = got && *got ? std::optional<std::string>(s(**got)) : std::nullopt;
    }
    return out;
  }
  static Pairs range(const Engine& e, int from, int to) {
    Pairs out;
    Bytes lo = b(key(from)), hi = b(key(to));
    auto it = e.scan_range_iter(ByteView(lo), ByteView(hi));
    while (auto item = it.next()) {
      EXPECT_TRUE(*item);
      if (!*item) break;
      out.emplace_back(s((*item)->key), s((*item)->value.as_bytes()));
    }
    return out;
  }
  static std::size_t merged_live(const Engine& e) {
    KWayMerge m = e.merged_iter();
    std::size_t live = 0;
    while (auto item = m.next()) {
      EXPECT_TRUE(*item);
      if (!*item) break;
      if ((*item)->ver.is_value()) ++live;
    }
    return live;
  }
};

// Each later change is answered by the engine and ignored by the snapshot taken before it.
TEST_F(StorageSnapshot, AnswersItsMomentAcrossLaterChanges) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> change;
  };
  auto writes = [](Engine& e) {
    for (int i = 0; i < kKeys; i += 7) put(e, key(i), "later", Hlc{500, 0});
    for (int i = 3; i < kKeys; i += 13) del(e, key(i), Hlc{501, 0});
    // The same version again with a greater value replaces its record in place.
    put(e, key(2), "active~", Hlc{400, 0});
    // Keys the snapshot never saw, one of them found by the exact-key index at once.
    for (int i = kKeys; i < kKeys + 40; ++i) put(e, key(i), "new", Hlc{502, 0});
  };
  const std::vector<Case> cases = {
      {"writes", writes},
      {"writes and a freeze",
       [&](Engine& e) {
         writes(e);
         ASSERT_TRUE(e.freeze());
       }},
      {"flush installs",
       [&](Engine& e) {
         writes(e);
         ASSERT_TRUE(e.freeze());
         while (flush_one(e)) {
         }
         ASSERT_TRUE(e.frozen().empty());
       }},
      {"compaction installs",
       [&](Engine& e) {
         writes(e);
         ASSERT_TRUE(e.freeze());
         while (flush_one(e)) {
         }
         for (int round = 0; round < 8; ++round) {
           auto job = e.take_compact_job();
           if (!job) break;
           run_job(e, std::move(*job));
         }
         ASSERT_TRUE(e.l0().empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<posfile::FaultFs>();
    auto e = open();
    ASSERT_TRUE(e);
    fill(*e);
    const auto before_points = points(*e, kKeys + 40);
    const Pairs before_all = scan(*e);
    const Pairs before_range = range(*e, 100, 300);
    const std::size_t before_merged = merged_live(*e);
    // From the last key down: keys written later sort last, and the newest versions first.
    auto desc = e->scan_stamps_page_desc(std::nullopt, 300);
    ASSERT_TRUE(desc);
    const std::vector<StampEntry> before_desc = *desc;
    auto count = e->count_range(std::nullopt, std::nullopt);
    ASSERT_TRUE(count);
    const std::uint64_t before_count = *count;

    std::unique_ptr<Engine> snap = e->snapshot();
    c.change(*e);
    ASSERT_FALSE(HasFailure());

    // The engine moved on, so the snapshot's answers below are not the engine's.
    EXPECT_NE(points(*e, kKeys + 40), before_points);
    EXPECT_NE(scan(*e), before_all);

    const Engine& view = *snap;
    EXPECT_EQ(points(view, kKeys + 40), before_points);
    EXPECT_EQ(scan(view), before_all);
    EXPECT_EQ(range(view, 100, 300), before_range);
    EXPECT_EQ(merged_live(view), before_merged);
    auto snap_desc = view.scan_stamps_page_desc(std::nullopt, 300);
    ASSERT_TRUE(snap_desc);
    EXPECT_EQ(*snap_desc, before_desc);
    auto snap_count = view.count_range(std::nullopt, std::nullopt);
    ASSERT_TRUE(snap_count);
    EXPECT_EQ(*snap_count, before_count);
    auto versioned = view.get_versioned(b(key(2)));
    ASSERT_TRUE(versioned && *versioned);
    EXPECT_EQ((*versioned)->stamp, (Hlc{400, 0}));
    EXPECT_EQ(s(*(*versioned)->ver.value), "active");
  }
}

// Tables a compaction replaced keep their files while a snapshot reads them, and go once it is
// let go (here: when the engine closes).
TEST_F(StorageSnapshot, ReplacedTablesWaitForTheSnapshot) {
  auto e = open();
  ASSERT_TRUE(e);
  fill(*e);
  std::vector<std::filesystem::path> files;
  for (const auto& t : e->l0()) files.push_back(t->path());
  ASSERT_FALSE(files.empty());
  std::unique_ptr<Engine> snap = e->snapshot();
  const Pairs before = scan(*snap);
  ASSERT_TRUE(e->freeze());
  while (flush_one(*e)) {
  }
  auto job = e->take_compact_job();
  ASSERT_TRUE(job);
  run_job(*e, std::move(*job));
  for (const auto& f : files) EXPECT_TRUE(exists(f)) << f;
  EXPECT_EQ(scan(*snap), before);
  snap.reset();
  e.reset();
  for (const auto& f : files) EXPECT_FALSE(exists(f)) << f;
}

}  // namespace
}  // namespace kvoril_storage::engine
