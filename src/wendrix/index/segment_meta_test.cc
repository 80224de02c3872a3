/*
 * Checks the text forms and random generation of segment ids, then the file names, derived counts
 * and registration of segment records. The record tests reuse one fixed id, which register_
 * accepts repeatedly, so records are told apart by max_doc and deletes. The inventory test depends
 * on the order in which its handles are dropped.
 */
#include "wendrix/index/segment_meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/thread.h"

namespace wendrix::index {
namespace {

// Byte 6 is 0x40 and byte 8 is 0x92, which gives version 4 and variant bits 10 as in a random id.
// The last byte, 0x09, shows whether a leading zero is kept in the text forms.
const SegmentId kId = SegmentId::from_bytes({0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x40, 0x81, 0x92,
                                             0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8, 0x09});

TEST(SegmentIdTest, TextForms) {
  EXPECT_EQ(kId.uuid_string(), "1a2b3c4d-5e6f-4081-92a3-b4c5d6e7f809");
  EXPECT_EQ(kId.file_stem(), "1a2b3c4d5e6f408192a3b4c5d6e7f809");
  EXPECT_EQ(kId.short_uuid_string(), "1a2b3c4d");
  EXPECT_EQ(kId.debug_string(), "Seg(\"1a2b3c4d\")");
}

TEST(SegmentIdTest, ParsesTheStandardForms) {
  for (const char* text :
       {"1a2b3c4d5e6f408192a3b4c5d6e7f809", "1a2b3c4d-5e6f-4081-92a3-b4c5d6e7f809",
        "1A2B3C4D-5E6F-4081-92A3-B4C5D6E7F809", "{1a2b3c4d-5e6f-4081-92a3-b4c5d6e7f809}",
        "urn:uuid:1a2b3c4d-5e6f-4081-92a3-b4c5d6e7f809"}) {
    EXPECT_EQ(SegmentId::from_uuid_string(text), kId) << text;
  }
  // Near misses: 31 and 33 digits, a hyphen one place off at the right total length, a digit that
  // is not hex, wrong brackets or separator, and the prefix or braces around a form without
  // hyphens.
  for (const char* text :
       {"", "1a2b3c4d5e6f408192a3b4c5d6e7f80", "1a2b3c4d5e6f408192a3b4c5d6e7f8090",
        "1a2b3c4d-5e6f-4081-92a3b-4c5d6e7f809", "1a2b3c4d-5e6f-4081-92a3-b4c5d6e7f80g",
        "(1a2b3c4d-5e6f-4081-92a3-b4c5d6e7f809)", "urn:uuid:1a2b3c4d5e6f408192a3b4c5d6e7f809",
        "{1a2b3c4d5e6f408192a3b4c5d6e7f809}", "1a2b3c4d+5e6f-4081-92a3-b4c5d6e7f809"}) {
    EXPECT_EQ(SegmentId::from_uuid_string(text), std::nullopt) << text;
  }
}

TEST(SegmentIdTest, RandomIdsAreVersion4) {
  std::set<SegmentId> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = SegmentId::generate_random();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->bytes()[6] >> 4, 4);
    EXPECT_EQ(id->bytes()[8] >> 6, 2);
    // Index 14 is the first digit of the third group (8 digits, hyphen, 4 digits, hyphen), the
    // high half of byte 6.
    EXPECT_EQ(id->uuid_string()[14], '4');
    seen.insert(*id);
  }
  // With 122 random bits per id, a repeat among 64 would point to a broken random source, not to
  // chance.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SegmentMetaTest, FileNames) {
  SegmentMetaInventory inventory;
  const SegmentMeta meta = inventory.register_({kId, 10, std::nullopt});
  const std::string stem = "1a2b3c4d5e6f408192a3b4c5d6e7f809";
  const std::vector<std::pair<SegmentFileKind, std::string>> cases = {
      {SegmentFileKind::kPostings, ".idx"},    {SegmentFileKind::kPositions, ".pos"},
      {SegmentFileKind::kFastFields, ".fast"}, {SegmentFileKind::kFieldNorms, ".fieldnorm"},
      {SegmentFileKind::kTerms, ".term"},      {SegmentFileKind::kStore, ".store"},
      {SegmentFileKind::kDelete, ".0.del"}};
  std::set<std::filesystem::path> expected;
  for (const auto& [kind, suffix] : cases) {
    EXPECT_EQ(meta.relative_path(kind), stem + suffix);
    expected.insert(stem + suffix);
  }
  EXPECT_EQ(meta.list_files(), expected);
  // Registers a second record; meta itself keeps naming its delete file ".0.del".
  const SegmentMeta deleted = meta.with_delete_meta(3, 17);
  EXPECT_EQ(deleted.relative_path(SegmentFileKind::kDelete), stem + ".17.del");
  EXPECT_TRUE(deleted.list_files().contains(stem + ".17.del"));
  EXPECT_FALSE(deleted.list_files().contains(stem + ".0.del"));
}

TEST(SegmentMetaTest, DerivedValuesAndNewRecords) {
  SegmentMetaInventory inventory;
  const SegmentMeta fresh = inventory.register_({kId, 0, std::nullopt});
  const SegmentMeta written = fresh.with_max_doc(10);
  EXPECT_EQ(fresh.max_doc(), 0u);  // the old record is unchanged
  EXPECT_EQ(written.max_doc(), 10u);
  EXPECT_EQ(written.id(), kId);
  EXPECT_FALSE(written.has_deletes());
  EXPECT_EQ(written.delete_opstamp(), std::nullopt);

  // 0 deleted documents count as no deletes, yet the opstamp 4 is kept.
  const SegmentMeta none_deleted = written.with_delete_meta(0, 4);
  EXPECT_FALSE(none_deleted.has_deletes());
  EXPECT_EQ(none_deleted.delete_opstamp(), 4u);

  // The upper limit: all 10 of 10 documents may be deleted.
  const SegmentMeta all_deleted = written.with_delete_meta(10, 5);
  EXPECT_TRUE(all_deleted.has_deletes());
  EXPECT_EQ(all_deleted.num_docs(), 0u);
  EXPECT_EQ(all_deleted.debug_string(),
            "InnerSegmentMeta { segment_id: Seg(\"1a2b3c4d\"), max_doc: 10, deletes: "
            "Some(DeleteMeta { num_deleted_docs: 10, opstamp: 5 }) }");
  EXPECT_EQ(written.debug_string(),
            "InnerSegmentMeta { segment_id: Seg(\"1a2b3c4d\"), max_doc: 10, deletes: None }");

  // Caught by hand, since the message is compared as well as the type.
  try {
    (void)written.with_delete_meta(11, 6);
    ADD_FAILURE() << "no stop";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "There cannot be more deleted docs than there are docs.");
  }
  EXPECT_THROW((void)written.with_max_doc(3), base::ThreadStop);
  EXPECT_THROW((void)all_deleted.with_max_doc(3), base::ThreadStop);
}

TEST(SegmentMetaTest, InventoryListsTheRecordsStillHeld) {
  SegmentMetaInventory inventory;
  // Sorted because the registry is an unordered map, so live_metas() has no fixed order.
  auto max_docs = [&] {
    std::vector<std::uint32_t> out;
    for (const SegmentMeta& m : inventory.live_metas()) out.push_back(m.max_doc());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Optionals let each handle be dropped at a chosen point with reset().
  std::optional<SegmentMeta> a = inventory.register_({kId, 1, std::nullopt});
  std::optional<SegmentMeta> b = inventory.register_({kId, 2, std::nullopt});
  std::optional<SegmentMeta> b_copy = b;
  std::optional<SegmentMeta> c = b->with_delete_meta(1, 1);  // registered in the same inventory
  // b and b_copy share one record and count once; the second 2 is the record of c, which took over
  // max_doc from b.
  EXPECT_EQ(max_docs(), (std::vector<std::uint32_t>{1, 2, 2}));
  b.reset();
  EXPECT_EQ(max_docs(), (std::vector<std::uint32_t>{1, 2, 2}));  // the copy still holds it
  b_copy.reset();
  a.reset();
  EXPECT_EQ(max_docs(), (std::vector<std::uint32_t>{2}));
  // The deletes identify the remaining record as that of c. The temporary vector ends with this
  // statement, so it does not keep the record alive for the checks below.
  EXPECT_TRUE(inventory.live_metas()[0].has_deletes());
  // A handle outliving its inventory is still usable.
  std::optional<SegmentMeta> survivor;
  {
    SegmentMetaInventory local;
    survivor = local.register_({kId, 9, std::nullopt});
  }
  // The handle holds the registry itself, so a new record can still be registered after local is
  // gone; 9 documents less 1 leaves 8.
  EXPECT_EQ(survivor->with_delete_meta(1, 2).num_docs(), 8u);
  c.reset();
  // survivor is still held here, but its record belongs to the registry of local and does not show
  // up in this one.
  EXPECT_TRUE(inventory.live_metas().empty());
}

}  // namespace
}  // namespace wendrix::index
