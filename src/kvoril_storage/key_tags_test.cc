/*
 * Checks that a tag summary holds each value the second byte of a key may have, first on the
 * summary alone and then on whole engines. The range cases feed note_range and note_key directly.
 * The engine tests write keys or lay down table files, then compare key_tags() after opening the
 * engine anew, so the tags must come from the log or the tables and not from memory. Expected sets
 * are exact: a tag too many fails just as a missing one does.
 */
#include "kvoril_storage/key_tags.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kvoril_storage/compaction.h"
#include "kvoril_storage/engine_test_util.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;

std::set<unsigned> tags_of(const KeyTagSummary::Bits& bits) {
  std::set<unsigned> out;
  // The counter is wider than a byte so that the loop can end after 255; a uint8_t would wrap to 0
  // and run forever.
  for (unsigned t = 0; t < 256; ++t) {
    if (KeyTagSummary::has(bits, static_cast<std::uint8_t>(t))) out.insert(t);
  }
  return out;
}

// Both ends are included: span_of(2, 5) is {2, 3, 4, 5}.
std::set<unsigned> span_of(unsigned lo, unsigned hi) {
  std::set<unsigned> out;
  for (unsigned t = lo; t <= hi; ++t) out.insert(t);
  return out;
}

// A row-like key: the opening byte, the tag under test, then a body.
std::string key_with(std::uint8_t tag, std::string body = "k") {
  // The braces list two characters, so a tag of 0x00 stays in the key as a byte instead of ending
  // a C string.
  return std::string{'\x09', static_cast<char>(tag)} + body;
}

TEST(KeyTagSummaryRanges, CoverEveryKeyBetweenTheFirstAndTheLast) {
  struct Case {
    const char* name;
    std::string first, last;
    std::set<unsigned> tags;
  };
  // A one-byte first key sorts below 09 00, so its range starts at tag 0. With differing opening
  // bytes, 09 02 through 0A 01 spans 09 02..09 FF and 0A 00..0A 01, which together take every
  // value.
  const std::vector<Case> cases = {
      {"one kind", key_with(0x02, "a"), key_with(0x02, "z"), {0x02}},
      {"kinds between", key_with(0x02), key_with(0x05), span_of(0x02, 0x05)},
      {"one-byte first key", "\x09", key_with(0x03), span_of(0x00, 0x03)},
      {"one-byte key alone", "\x09", "\x09", {}},
      {"opening bytes differ", key_with(0x02), std::string{'\x0A', '\x01'}, span_of(0, 255)},
      {"empty first key", "", key_with(0x02), span_of(0, 255)},
  };
  for (const Case& c : cases) {
    KeyTagSummary summary;
    summary.note_range(b(c.first), b(c.last));
    EXPECT_EQ(tags_of(summary.bits()), c.tags) << c.name;
  }
  // The one-byte key has no second byte and sets nothing. FF and 00 are the outermost bits: FF is
  // word 3, bit 63, and 00 is word 0, bit 0.
  KeyTagSummary summary;
  summary.note_key(b("\x09"));
  summary.note_key(b(key_with(0xFF)));
  summary.note_key(b(key_with(0x00)));
  EXPECT_EQ(tags_of(summary.bits()), (std::set<unsigned>{0x00, 0xFF}));
}

class KeyTagsOfEngine : public testutil::EngineFixture {};

// Each way a key enters the engine must note it, and the note must survive every way the
// engine later finds the key again: replay of the log, a flushed table, a compacted one.
TEST_F(KeyTagsOfEngine, EveryWritePathNotesItsKeysAndReopeningFindsThemAgain) {
  using Write = std::function<void(Engine&, const std::string&)>;
  struct Case {
    const char* name;
    Write write;
  };
  const std::vector<Case> cases = {
      {"append", [](Engine& e, const std::string& k) { put(e, k, "v", e.clock().now()); }},
      {"put deferred",
       [](Engine& e, const std::string& k) {
         // ASSERT_TRUE leaves just the lambda when it fails, not the test, so the tag checks after
         // the write still run.
         auto p = e.put_deferred(b(k), b("v"));
         ASSERT_TRUE(p && p->pending.sync());
       }},
      {"delete", [](Engine& e, const std::string& k) { ASSERT_TRUE(e.delete_key(b(k))); }},
      {"batch",
       [](Engine& e, const std::string& k) {
         // The extra key carries tag 02, which the test has already put, so this case expects the
         // same two tags as the others.
         auto w =
             e.write_batch(std::vector<BatchOp>{{b(key_with(0x02, "a")), b("v")}, {b(k), b("v")}});
         ASSERT_TRUE(w && w->pending.sync());
       }},
      {"batch of views",
       [](Engine& e, const std::string& k) {
         // Named locals, because the views in ops must still point at live bytes when write_batch
         // reads them.
         const Bytes key = b(k), value = b("v");
         const std::vector<BatchOpView> ops{{key, ByteView(value)}};
         auto w = e.write_batch(std::span<const BatchOpView>(ops));
         ASSERT_TRUE(w && w->pending.sync());
       }},
      {"batch at stamps",
       [](Engine& e, const std::string& k) {
         auto w = e.write_batch_at(std::vector<BatchOp>{{b(k), b("v")}}, {e.clock().now()});
         ASSERT_TRUE(w && w->sync());
       }},
  };
  // 02 and 03 are neighbours, so a range over both adds no further tag; 05 leaves a gap at 04 that
  // shows up once one table spans all three.
  const std::uint8_t kFloat = 0x03, kInt = 0x02, kText = 0x05;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file system per case, or the tables and log of the case before would already supply
    // the tags.
    fs_ = std::make_shared<posfile::FaultFs>();
    auto e = open();
    ASSERT_TRUE(e);
    EXPECT_EQ(tags_of(e->key_tags()), std::set<unsigned>{}) << "a new engine holds no keys";
    put(*e, key_with(kInt), "v", e->clock().now());
    c.write(*e, key_with(kFloat));
    EXPECT_EQ(tags_of(e->key_tags()), (std::set<unsigned>{kInt, kFloat}));
    sync_all(*e);

    // The old engine must be gone before the next opens: assigning open() directly would run both
    // over the same files for a moment.
    e.reset();
    e = open();  // replay
    ASSERT_TRUE(e);
    EXPECT_EQ(tags_of(e->key_tags()), (std::set<unsigned>{kInt, kFloat})) << "after replay";

    ASSERT_TRUE(e->flush());
    e.reset();
    e = open();  // the table
    ASSERT_TRUE(e);
    EXPECT_EQ(tags_of(e->key_tags()), (std::set<unsigned>{kInt, kFloat})) << "after a flush";

    // A second table of other keys, then one compacted over both.
    put(*e, key_with(kText), "v", e->clock().now());
    ASSERT_TRUE(e->flush());
    // Level 0 may be empty already at this point; the job is built only when it is not, and the
    // two asserts below must hold either way.
    if (!e->l0().empty()) {
      auto job = make_compact_job(*e, e->l0(), true, false, e->now_ms());
      auto built = Engine::build_compact(job);
      ASSERT_TRUE(built);
      auto installed = e->install_compact(std::move(job), std::move(built->tables), built->dropped);
      ASSERT_TRUE(installed && *installed);
    }
    ASSERT_TRUE(e->l0().empty());
    ASSERT_EQ(e->levels().size(), 1u);
    e.reset();
    e = open();
    ASSERT_TRUE(e);
    // Every tag between the table's first and last key: 04 is a superset's, not a key's.
    EXPECT_EQ(tags_of(e->key_tags()), span_of(kInt, kText)) << "after a compaction";
  }
}

// Ranges are noted per table: 02 through 04 brings in 03, which no key has, while 05 to 07 between
// the two tables stay out. The key at 04 is a tombstone and counts like any other.
TEST_F(KeyTagsOfEngine, TablesNamedInTheManifestAreNotedAtOpen) {
  const Hlc at{100, 0};
  auto first = write_table(1, {{key_with(0x02), at, "a"}, {key_with(0x04), at, std::nullopt}});
  auto second = write_table(2, {{key_with(0x08), at, "b"}});
  write_manifest_of({second}, {first});
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(tags_of(e->key_tags()), (std::set<unsigned>{0x02, 0x03, 0x04, 0x08}));
}

// A table whose last key cannot be read has no known range: any tag may be in it, whether the
// MANIFEST lists it at level 0 or deeper.
TEST_F(KeyTagsOfEngine, ATableWithAnUnreadableLastBlockMayHoldAnyTag) {
  for (bool deeper : {false, true}) {
    SCOPED_TRACE(deeper ? "level 1" : "level 0");
    fs_ = std::make_shared<posfile::FaultFs>();
    const Hlc at{100, 0};
    std::vector<testutil::TableEntry> entries;
    // Three-digit numbers keep the keys in ascending byte order. All share tag 02, so the full set
    // expected at the end cannot come from the keys themselves.
    for (int i = 100; i < 164; ++i) {
      entries.push_back({key_with(0x02, std::to_string(i)), at, std::string(40, 'v')});
    }
    const auto path = write_table(1, entries, 256);
    auto table = sstable::SsTable::open_tuned(fs_, path, std::nullopt, sstable::CacheSettings{});
    ASSERT_TRUE(table);
    // With a single block the first key would be damaged along with the last, and the test would
    // no longer be about an unreadable last key alone.
    ASSERT_GT((*table)->blocks().size(), 1u);
    const sstable::BlockMeta last = (*table)->blocks().back();
    table->reset();
    // Lengths that run past the block: its entries cannot be decoded.
    Bytes file = *fs_->contents(path);
    std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(last.offset), last.stored_len, 0xFF);
    fs_->put_file(path, file);
    const std::vector<std::filesystem::path> none, one(1, path);
    write_manifest_of(deeper ? none : one, deeper ? one : none);
    // The engine must still open: an unreadable last block widens the tags but does not fail the
    // load.
    auto e = open();
    ASSERT_TRUE(e);
    EXPECT_EQ(tags_of(e->key_tags()), span_of(0, 255));
  }
}

}  // namespace
}  // namespace kvoril_storage::engine
