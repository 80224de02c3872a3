// Differential test: point reads, pages and scans of an engine against a map of every version
// written, over random tables, puts, deletes, freezes, flushes (with the compactions they set
// off) and reopens, some after a power loss, with stamps that arrive out of order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "base/test_sizes.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/engine_test_util.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;
using testutil::TableEntry;

// The newest version of every key, by the rule every read must follow.
class Model {
 public:
  // Stamps may come in any order: a version replaces the stored one only if newer_version ranks it
  // higher. After {9, 0}, a write at {5, 0} changes nothing. A tombstone is stored like a value,
  // so it can hide older versions.
  void write(const std::string& key, Hlc stamp, std::optional<std::string> value) {
    Ver ver = value ? Ver::of(b(*value)) : Ver::tombstone();
    auto it = newest_.find(key);
    if (it == newest_.end() || newer_version(stamp, ver, it->second.stamp, it->second.ver)) {
      newest_[key] = Versioned{stamp, std::move(ver)};
    }
  }
  std::optional<Versioned> get(const std::string& key) const {
    auto it = newest_.find(key);
    if (it == newest_.end()) return std::nullopt;
    return it->second;
  }
  // Versioned entries with lo <= key < hi (absent bounds open).
  std::vector<VersionedEntry> range(const std::optional<std::string>& lo,
                                    const std::optional<std::string>& hi) const {
    std::vector<VersionedEntry> out;
    // Filtering the whole map, rather than seeking to lo and hi, gives an empty result for lo >=
    // hi without a special case. The std::map order is the ascending byte order that scans are
    // compared against.
    for (const auto& [k, v] : newest_) {
      if (lo && k < *lo) continue;
      if (hi && k >= *hi) continue;
      out.push_back(VersionedEntry{b(k), v.stamp, v.ver});
    }
    return out;
  }
  static std::vector<LivePair> live(const std::vector<VersionedEntry>& entries) {
    std::vector<LivePair> out;
    for (const auto& e : entries) {
      if (e.ver.is_value()) out.push_back(LivePair{e.key, *e.ver.value});
    }
    return out;
  }

 private:
  std::map<std::string, Versioned> newest_;
};

class StorageEngineModel : public testutil::EngineFixture {
 public:
  // One generator drives the tables, the options and the steps, so adding, dropping or reordering
  // a draw changes the rest of a seed's run.
  std::mt19937_64 rng_;

  // n must be at least 1: pick(0) would wrap n - 1 to the full 64-bit range.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  // Two draws in three stay among 28 short keys, so tables and writes keep hitting the same ones;
  // the rest get a suffix from 0 to 39. The empty key and keys that are prefixes of others test
  // the byte order: "a7" sorts between "a" and "aa".
  std::string key() {
    static const char* const kKeys[] = {"",   "a",   "aa",  "ab",  "abc", "b",  "ba",
                                        "bb", "c",   "ca",  "cab", "d",   "dd", "e",
                                        "f",  "fa",  "g",   "h",   "ha",  "i",  "j",
                                        "k",  "ka",  "kb",  "l",   "m",   "n",  "z"};
    std::string k = kKeys[pick(std::size(kKeys))];
    if (pick(3) == 0) k += std::to_string(pick(40));
    return k;
  }
  // Only 180 stamps exist (physical 1 to 60, logical 0 to 2), so equal stamps with different
  // values turn up and test the tie rule too.
  Hlc stamp() { return Hlc{1 + pick(60), static_cast<std::uint32_t>(pick(3))}; }
  std::optional<std::string> value() {
    if (pick(4) == 0) return std::nullopt;
    std::string v = "v" + std::to_string(pick(5));
    v.append(pick(3) == 0 ? 200 + pick(300) : pick(8), 'x');
    return v;
  }
  // Two bounds are drawn independently, so inverted and empty ranges occur and must yield nothing.
  std::optional<std::string> bound() {
    if (pick(4) == 0) return std::nullopt;
    return key();
  }
  static std::optional<ByteView> view(const std::optional<Bytes>& b) {
    return b ? std::optional<ByteView>(*b) : std::nullopt;
  }
  static std::optional<Bytes> bytes(const std::optional<std::string>& s) {
    return s ? std::optional<Bytes>(b(*s)) : std::nullopt;
  }

  // A failed ASSERT leaves this function but not the test that called it, so the steps after it
  // still run.
  void check(Engine& e, const Model& model) {
    for (int i = 0; i < 40; ++i) {
      std::string k = key();
      auto got = e.get_versioned(b(k));
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, model.get(k)) << "key '" << k << "'";
      auto live = e.get(b(k));
      ASSERT_TRUE(live);
      auto want = model.get(k);
      EXPECT_EQ(*live, want && want->ver.is_value() ? want->ver.value : std::nullopt) << k;
    }
    auto all = model.range(std::nullopt, std::nullopt);
    auto full = e.scan_versioned_with_tombstones();
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, all);
    auto scan = e.scan();
    ASSERT_TRUE(scan);
    EXPECT_EQ(*scan, Model::live(all));

    for (int i = 0; i < 6; ++i) {
      auto lo = bytes(bound()), hi = bytes(bound());
      std::optional<std::string> los, his;
      if (lo) los = testutil::s(*lo);
      if (hi) his = testutil::s(*hi);
      auto want = model.range(los, his);
      auto got = e.scan_range(view(lo), view(hi));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Model::live(want));
      std::vector<LivePair> lazy;
      auto it = e.scan_range_iter(view(lo), view(hi));
      while (auto item = it.next()) {
        ASSERT_TRUE(*item);
        lazy.push_back(LivePair{(*item)->key, std::move((*item)->value).into_vec()});
      }
      EXPECT_EQ(lazy, Model::live(want));
      // Zero is drawn too and must give an empty result. The limit counts tombstones, which is why
      // want is cut without filtering it to live pairs.
      std::size_t limit = pick(6);
      auto limited = e.scan_versioned_range(view(lo), view(hi), limit);
      ASSERT_TRUE(limited);
      if (want.size() > limit) want.resize(limit);
      EXPECT_EQ(*limited, want);
    }

    // The limit starts at 1: with 0, an empty page would not count as short and back() would be
    // called on it.
    std::size_t limit = 1 + pick(9);
    std::vector<VersionedEntry> paged;
    std::optional<Bytes> after;
    for (;;) {
      auto page = e.scan_versioned_page(view(after), limit);
      ASSERT_TRUE(page);
      paged.insert(paged.end(), page->begin(), page->end());
      // A short page ends the walk. When the count is a multiple of the limit, an empty page does:
      // 6 entries at limit 3 come as 3, 3 and 0.
      if (page->size() < limit) break;
      // The cursor is exclusive and owns its bytes, as the page it comes from is gone on the next
      // turn.
      after = page->back().key;
    }
    EXPECT_EQ(paged, all);

    std::vector<StampEntry> want_stamps;
    for (const auto& v : all) want_stamps.push_back(StampEntry{v.key, v.stamp, v.ver.is_value()});
    std::vector<StampEntry> stamps;
    after.reset();
    for (;;) {
      auto page = e.scan_stamps_page(view(after), limit);
      ASSERT_TRUE(page);
      stamps.insert(stamps.end(), page->begin(), page->end());
      if (page->size() < limit) break;
      after = page->back().key;
    }
    EXPECT_EQ(stamps, want_stamps);
    std::vector<StampEntry> desc;
    std::optional<Bytes> before;
    for (;;) {
      auto page = e.scan_stamps_page_desc(view(before), limit);
      ASSERT_TRUE(page);
      desc.insert(desc.end(), page->begin(), page->end());
      if (page->size() < limit) break;
      before = page->back().key;
    }
    std::reverse(desc.begin(), desc.end());
    EXPECT_EQ(desc, want_stamps);
  }
};

TEST_F(StorageEngineModel, ReadsAgreeWithTheNewestVersionOfEveryKey) {
  std::uint64_t flushes = 0;
  const std::uint64_t seeds = base::testing::test_size("KVORIL_MODEL_SEEDS", 12, 60);
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    rng_.seed(seed);
    fs_ = std::make_shared<posfile::FaultFs>();
    // Reopens after a power loss keep only what was flushed, as a disk would.
    fs_->set_crash_model({.seed = seed, .torn_pages = seed % 2 == 0});
    Model model;

    // Tables: two or three at level 0 and up to three deeper levels, one version per key each.
    std::vector<std::filesystem::path> l0, levels;
    // With 2 to 6 tables, odd numbers go to level 0 and even ones deeper: 5 tables give 5, 3, 1 at
    // level 0 and 2, 4 below. Stamps are random, so a deeper table can hold the newest version.
    std::uint64_t tables = 2 + pick(5);
    for (std::uint64_t n = 1; n <= tables; ++n) {
      // Sorts the keys and keeps the last draw of a repeated one. The model is fed from this map,
      // not from the draws, or it would know versions that no table holds.
      std::map<std::string, std::pair<Hlc, std::optional<std::string>>> picked;
      std::uint64_t count = pick(50);
      for (std::uint64_t i = 0; i < count; ++i) picked[key()] = {stamp(), value()};
      std::vector<TableEntry> entries;
      for (auto& [k, v] : picked) {
        entries.push_back({k, v.first, v.second});
        model.write(k, v.first, v.second);
      }
      auto path = write_table(n, entries, 256 + pick(1024));
      if (pick(4) == 0) (void)fs_->remove_file(path.string() + ".stamps");
      if (n % 2 == 0 && levels.size() < 3) {
        levels.push_back(path);
      } else {
        l0.insert(l0.begin(), path);
      }
    }
    write_manifest_of(l0, levels);

    EngineOptions o = options();
    o.read_cache_entries = seed % 3 == 0 ? 0 : 1 + pick(20);
    // Small targets: levels of several tables, cut outputs and trivial moves within the run.
    o.l0_trigger = 2 + pick(3);
    o.level_base_bytes = 512 + pick(2048);
    o.target_table_bytes = 256 + pick(1024);
    // Compaction keeps tombstones this long; the model keeps them forever.
    auto reopen = [&] {
      auto opened = open(o);
      // The grace period is set on the engine object, so a reopen has to set it again.
      if (opened) opened->set_tombstone_grace_ms(~std::uint64_t{0});
      return opened;
    };
    auto e = reopen();
    ASSERT_TRUE(e);
    check(*e, model);

    for (int step = 0; step < 300; ++step) {
      // Out of 100 steps about 80 append, 6 use the engine's own clock, 4 freeze, 3 flush, 2
      // reopen and 5 compare.
      std::uint64_t what = pick(100);
      std::string k = key();
      if (what < 80) {
        Hlc st = stamp();
        auto v = value();
        auto c = e->append_buffered(b(k), st, bytes(v));
        ASSERT_TRUE(c);
        model.write(k, st, v);
      } else if (what < 86) {
        auto put = e->put_deferred(b(k), b("own-clock"));
        ASSERT_TRUE(put);
        model.write(k, put->stamp, "own-clock");
        // A local write lands above the key's newest version, whichever source holds it and
        // however far ahead of the clock its stamp was.
        auto got = e->get_versioned(b(k));
        ASSERT_TRUE(got && *got) << k;
        EXPECT_EQ((*got)->stamp, put->stamp) << k;
      } else if (what < 90) {
        ASSERT_TRUE(e->freeze());
      } else if (what < 93) {
        auto flushed = e->flush();
        ASSERT_TRUE(flushed) << flushed.error().to_string();
        flushes += e->flushes();
      } else if (what < 95) {
        // The sync comes before the reset and the crash: the model already holds these writes, so
        // the log must keep them too for the comparisons after the reopen.
        sync_all(*e);
        flushes += e->flushes();
        e.reset();
        if (pick(2) == 0) fs_->crash();
        e = reopen();
        ASSERT_TRUE(e);
      } else {
        check(*e, model);
      }
    }
    check(*e, model);
    flushes += e->flushes();
  }
  EXPECT_GT(flushes, 0u);
}

}  // namespace
}  // namespace kvoril_storage::engine
