/*
 * Checks the stamps file byte by byte and compares stamp scans with lists built directly from the
 * written entries. The tests write tables through the fixture, then read, alter or remove the
 * sidecar in its file system, or make chosen operations on it fail. Damage needs a fresh open to
 * be noticed, because a table returned by write() has already loaded its sidecar.
 */
#include "kvoril_storage/stamps_sidecar.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "base/thread.h"
#include "kvoril_storage/sstable.h"
#include "kvoril_storage/sstable_test_util.h"

namespace kvoril_storage::sstable {
namespace {

using testutil::bytes_of;
using testutil::Entries;
using testutil::make_entries;
using testutil::TableFixture;
using testutil::text_of;

class StorageStampsSidecar : public TableFixture {
 protected:
  // Serves both iterator types through next(). It stops at the first error after recording a
  // failure, so a broken scan shows up as that failure plus a short list.
  template <class It>
  static std::vector<StampEntry> drain(It it) {
    std::vector<StampEntry> out;
    while (auto s = it.next()) {
      EXPECT_TRUE(*s) << s->error().to_string();
      if (!*s) break;
      out.push_back(s->value());
    }
    return out;
  }

  static std::vector<StampEntry> expected(const Entries& entries) {
    std::vector<StampEntry> out;
    for (const auto& e : entries) out.push_back({e.key, e.stamp, e.value.has_value()});
    return out;
  }
};

TEST_F(StorageStampsSidecar, FileLayout) {
  auto table = write(make_entries(60, 40, 4), {.block_bytes = 1024, .codec = 0});
  const std::size_t n = table->blocks().size();
  ASSERT_GE(n, 3u);
  Bytes side = fs->contents(stamps_path(path())).value();
  // The magic is stored little-endian, so its text appears backwards in the file.
  EXPECT_EQ(text_of(ByteView(side).last(8)), "PSlirovk");
  EXPECT_EQ(get_u64_le(&side[side.size() - 16]), n);
  // Codec 0: each stamps block holds 17 bytes plus the 4-byte key per entry.
  const auto& idx = table->stamps()->blocks;
  ASSERT_EQ(idx.size(), n);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(idx[i].offset, sum);
    EXPECT_EQ(idx[i].stored_len, idx[i].raw_len);
    // Index records sit just before the 16-byte trailer: with three blocks they start 40, 32 and
    // 24 bytes from the end.
    EXPECT_EQ(get_u32_le(&side[side.size() - 16 - 8 * n + 8 * i]), idx[i].stored_len);
    sum += idx[i].stored_len;
  }
  // An entry takes 4 + 4 + 12 + 1 = 21 bytes, so 60 take 1260; with three blocks the file would be
  // 1260 + 24 + 16 = 1300 bytes.
  EXPECT_EQ(sum, 60u * 21);
  EXPECT_EQ(side.size(), sum + 8 * n + 16);
  // The first stamp entry: key, stamp big-endian, flag 1 for the tombstone k000.
  const Bytes first = {4, 0, 0, 0, 'k', '0', '0', '0', 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 1};
  EXPECT_EQ(Bytes(side.begin(), side.begin() + 21), first);
}

TEST_F(StorageStampsSidecar, DamagedSidecarFallsBackToDataBlocks) {
  Entries entries = make_entries(90, 40, 4);
  auto want = expected(entries);
  const Bytes upper = entries[70].key;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;  // null: delete the sidecar
  };
  // Each damage trips a different check in load_stamps() or shifts what it reads. Dropping a byte
  // misaligns the trailer, and an empty file is shorter than one. The byte 40 from the end is the
  // low byte of the third-last block's stored length, so changing it stops the lengths from adding
  // up to the start of the index.
  const Case cases[] = {
      {"intact", [](Bytes&) {}},
      {"deleted", nullptr},
      {"truncated by one byte", [](Bytes& s) { s.pop_back(); }},
      {"other block count", [](Bytes& s) { s[s.size() - 16] += 1; }},
      {"other magic", [](Bytes& s) { s.back() ^= 0x20; }},
      {"stored lengths off", [](Bytes& s) { s[s.size() - 40] += 1; }},
      {"empty", [](Bytes& s) { s.clear(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto p = path(++n);
    write(entries, {.block_bytes = 1024, .codec = 1}, p);
    if (c.damage) {
      Bytes side = fs->contents(stamps_path(p)).value();
      c.damage(side);
      fs->put_file(stamps_path(p), side);
    } else {
      ASSERT_TRUE(fs->remove_file(stamps_path(p)));
    }
    auto t = open(std::nullopt, p).value();
    EXPECT_EQ(t->has_stamps(), std::string(c.name) == "intact") << c.name;
    // With fewer than three blocks, the byte 40 from the end would lie before the index, and the
    // length case would damage block data instead.
    ASSERT_GE(t->blocks().size(), 3u);
    EXPECT_EQ(drain(t->stamps_iter(0)), want) << c.name;
    // From the block that holds entry 40 on.
    std::size_t start = t->block_for(entries[40].key);
    auto from = drain(t->stamps_iter(start));
    ASSERT_FALSE(from.empty());
    EXPECT_EQ(from.back(), want.back()) << c.name;
    // Positioning is by block, so the scan begins at the block's first key, which may come before
    // entry 40.
    EXPECT_EQ(from.front().key, t->blocks()[start].first_key) << c.name;
    // Reverse from below entry 70: 69 down to 0.
    auto rev = drain(t->stamps_rev_iter(t->blocks_below(upper), upper));
    // The bound itself is excluded: rev[0] is entry 69 and rev[69] is entry 0.
    ASSERT_EQ(rev.size(), 70u) << c.name;
    for (std::size_t i = 0; i < 70; ++i) EXPECT_EQ(rev[i], want[69 - i]) << c.name;
  }
}

// Pages positioned by the block index, as the engine's stamp scans position them, against the
// plain list of entries: ascending after a bound, descending below one, with and without sidecar.
TEST_F(StorageStampsSidecar, PositionedPagesMatchAModel) {
  // The fixed seed gives the same bounds and limits on each run, so a failing round can be
  // repeated.
  std::mt19937_64 rng(99);
  Entries entries = make_entries(700, 20, 3);
  auto want = expected(entries);
  for (bool with_sidecar : {true, false}) {
    auto p = path(with_sidecar ? 1 : 2);
    write(entries, {.block_bytes = 1024, .codec = 1}, p);
    if (!with_sidecar) {
      ASSERT_TRUE(fs->remove_file(stamps_path(p)));
    }
    auto t = open(std::nullopt, p).value();
    ASSERT_EQ(t->has_stamps(), with_sidecar);
    for (int round = 0; round < 60; ++round) {
      // A bound between, on or beyond the keys.
      Bytes bound = entries[rng() % entries.size()].key;
      // A key with '!' appended sorts just after that key, giving a bound that is not itself in
      // the table.
      if (round % 3 == 0) bound.push_back('!');
      // "a" sorts below the keys and "z" above them, so one of the two pages is empty in each of
      // these rounds.
      if (round == 0) bound = bytes_of("a");
      if (round == 1) bound = bytes_of("z");
      std::size_t limit = 1 + rng() % 50;

      std::vector<StampEntry> asc_want, desc_want;
      for (const auto& w : want) {
        if (compare_bytes(w.key, bound) > 0 && asc_want.size() < limit) asc_want.push_back(w);
      }
      for (auto it = want.rbegin(); it != want.rend(); ++it) {
        if (compare_bytes(it->key, bound) < 0 && desc_want.size() < limit) {
          desc_want.push_back(*it);
        }
      }

      std::vector<StampEntry> asc;
      auto fwd = t->stamps_iter(t->block_for(bound));
      while (asc.size() < limit) {
        auto e = fwd.next();
        if (!e) break;
        ASSERT_TRUE(*e);
        // The forward iterator takes no lower bound, so keys of the starting block at or below the
        // bound are filtered out here. The reverse one is given the bound and needs no such test.
        if (compare_bytes((*e)->key, bound) > 0) asc.push_back(**e);
      }
      EXPECT_EQ(asc, asc_want) << text_of(bound);

      std::vector<StampEntry> desc;
      auto rev = t->stamps_rev_iter(t->blocks_below(bound), bound);
      while (desc.size() < limit) {
        auto e = rev.next();
        if (!e) break;
        ASSERT_TRUE(*e);
        desc.push_back(**e);
      }
      EXPECT_EQ(desc, desc_want) << text_of(bound);
    }
  }
}

TEST_F(StorageStampsSidecar, ReverseScanStopsBelowTheBound) {
  Entries entries;
  for (int i = 1; i <= 9; ++i) {
    entries.push_back(
        SstEntry{bytes_of("k" + std::to_string(i)), Bytes(300, 'v'), Hlc{std::uint64_t(i), 0}});
  }
  auto t = write(entries, {.block_bytes = 1024, .codec = 1});
  // Several blocks are needed so that the scan has to cross block borders in reverse.
  ASSERT_EQ(t->blocks().size(), 3u);
  Bytes k5 = bytes_of("k5");
  std::string keys;
  for (const auto& s : drain(t->stamps_rev_iter(t->blocks_below(k5), k5))) keys += text_of(s.key);
  EXPECT_EQ(keys, "k4k3k2k1");
  keys.clear();
  for (const auto& s : drain(t->stamps_rev_iter(std::nullopt, std::nullopt))) {
    keys += text_of(s.key);
  }
  EXPECT_EQ(keys, "k9k8k7k6k5k4k3k2k1");
}

TEST_F(StorageStampsSidecar, EncryptedSidecarBlocksUseTheirOwnKind) {
  auto t = write(make_entries(80, 30, 3), {.block_bytes = 1024, .codec = 1, .kek = kek_a});
  ASSERT_TRUE(t->has_stamps());
  // Block 1 is used because its offset is not zero, so the position used in sealing takes part in
  // the check.
  const auto& meta = t->stamps()->blocks[1];
  Bytes side = fs->contents(stamps_path(path())).value();
  ByteView sealed(side.data() + meta.offset, meta.stored_len);
  EXPECT_TRUE(t->dek()->open_in(crypto::kKindStamps, meta.offset, sealed));
  // Same key, bytes and offset; only the kind differs, so the failure shows that a stamps block
  // cannot pass for a data block.
  auto as_data = t->dek()->open_in(crypto::kKindData, meta.offset, sealed);
  ASSERT_FALSE(as_data);
  EXPECT_EQ(as_data.error().detail(), "open (auth failed: wrong key or tampered data)");
  EXPECT_TRUE(t->read_stamp_block(1));

  // A tampered sidecar block is an error of the scan, yielded once.
  side[meta.offset + 2] ^= 1;
  fs->put_file(stamps_path(path()), side);
  // The flipped bit leaves lengths, count and magic intact, so the sidecar still loads on open and
  // the damage appears only when the scan reads block 1.
  auto reopened = open(keyring_a()).value();
  auto it = reopened->stamps_iter(1);
  auto first = it.next();
  ASSERT_TRUE(first && !*first);
  EXPECT_TRUE(first->error().is_crypto());
  EXPECT_FALSE(it.next());
}

TEST_F(StorageStampsSidecar, SidecarFailuresNeverFailTheTable) {
  Entries entries = make_entries(100, 30, 5);
  // The sidecar cannot be created.
  fs->add_fault({.ops = posfile::op::kOpen, .nth = 1, .path_contains = ".stamps"});
  // The path filter limits the fault to the sidecar, so the table file's own open goes through.
  auto t1 = write(entries, {.block_bytes = 1024}, path(1));
  ASSERT_TRUE(t1);
  EXPECT_FALSE(t1->has_stamps());
  EXPECT_FALSE(fs->contents(stamps_path(path(1))));
  EXPECT_EQ(drain(t1->stamps_iter(0)), expected(entries));
  fs->clear_faults();

  // A sidecar write fails half-way: the table is written without one, the file is removed.
  fs->add_fault({.ops = posfile::op::kWrite, .nth = 1, .path_contains = ".stamps"});
  auto t2 = write(entries, {.block_bytes = 1024}, path(2));
  ASSERT_TRUE(t2);
  EXPECT_FALSE(t2->has_stamps());
  EXPECT_FALSE(fs->contents(stamps_path(path(2))));
  fs->clear_faults();

  // Its final flush fails.
  fs->add_fault({.ops = posfile::op::kSyncAll, .nth = 1, .path_contains = ".stamps"});
  // By this point the sidecar's bytes have been written, yet without a successful sync the file
  // must still be removed.
  auto t3 = write(entries, {.block_bytes = 1024}, path(3));
  ASSERT_TRUE(t3);
  EXPECT_FALSE(t3->has_stamps());
  EXPECT_FALSE(fs->contents(stamps_path(path(3))));
  auto reopened = open(std::nullopt, path(3)).value();
  EXPECT_EQ(drain(reopened->stamps_iter(0)), expected(entries));
  // Asking for a stamps block of a table without a sidecar is a caller error and stops the thread;
  // scans avoid it by choosing their source first.
  EXPECT_THROW((void)reopened->read_stamp_block(0), base::ThreadStop);
}

}  // namespace
}  // namespace kvoril_storage::sstable
