/*
 * Checks the segment manager through its public methods, using metas from a real inventory and
 * cursors from a real delete queue. The fixture builds segments with predictable ids, and the
 * tests follow them through adding, committing, merging and clearing. Registers hand out entries
 * in no fixed order, so most comparisons go through sorted ids, while the order asked of a merge
 * is compared as it comes.
 */
#include "wendrix/indexer/segment_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace wendrix::indexer {
namespace {

using index::SegmentId;
using index::SegmentMeta;

class SegmentManagerTest : public ::testing::Test {
 protected:
  // The number n becomes the first byte of the id and the other bytes stay zero. Equal n therefore
  // means the same id, and the expected lists in these tests are written in ascending n.
  SegmentMeta meta(std::uint8_t n, std::uint32_t max_doc,
                   std::optional<index::DeleteMeta> deletes = std::nullopt) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = n;
    return inventory_.register_({SegmentId::from_bytes(bytes), max_doc, deletes});
  }
  SegmentEntry entry(const SegmentMeta& m) { return SegmentEntry{m, std::nullopt, queue_.cursor()}; }

  // Sorting removes the register's hash order from the comparison.
  static std::vector<SegmentId> sorted_ids(const std::vector<SegmentMeta>& metas) {
    std::vector<SegmentId> ids;
    for (const auto& m : metas) ids.push_back(m.id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Left unsorted on purpose of the merge test, where the order of the entries is itself under
  // test.
  static std::vector<SegmentId> ids_of(const std::vector<SegmentEntry>& entries) {
    std::vector<SegmentId> ids;
    for (const auto& e : entries) ids.push_back(e.meta.id());
    return ids;
  }

  index::SegmentMetaInventory inventory_;
  DeleteQueue queue_;
};

TEST_F(SegmentManagerTest, LifecycleAcrossCommits) {
  const SegmentMeta a = meta(1, 10), b = meta(2, 20), c = meta(3, 30);
  SegmentManager manager = SegmentManager::from_metas({a, b}, queue_.cursor());
  manager.add_uncommitted(entry(c));
  auto all = manager.all_entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].meta.id(), c.id());  // uncommitted first
  auto [committed, uncommitted] = manager.mergeable_metas({});
  EXPECT_EQ(sorted_ids(committed), (std::vector<SegmentId>{a.id(), b.id()}));
  EXPECT_EQ(sorted_ids(uncommitted), (std::vector<SegmentId>{c.id()}));
  // With a marked as in a merge, b is the one committed segment left to offer.
  auto filtered = manager.mergeable_metas({a.id()});
  EXPECT_EQ(sorted_ids(filtered.first), (std::vector<SegmentId>{b.id()}));

  // Feeding all_entries back is how a commit moves c over: it keeps a and b and leaves the
  // uncommitted register empty.
  manager.commit_entries(manager.all_entries());
  EXPECT_EQ(sorted_ids(manager.committed_metas()),
            (std::vector<SegmentId>{a.id(), b.id(), c.id()}));
  EXPECT_TRUE(manager.mergeable_metas({}).second.empty());

  // Committing an empty list forgets the three segments, since both registers are cleared before
  // anything is added.
  manager.commit_entries({});
  EXPECT_TRUE(manager.all_entries().empty());
}

TEST_F(SegmentManagerTest, EntriesForMergeComeFromOneRegisterInIdOrder) {
  const SegmentMeta a = meta(1, 10), b = meta(2, 20), c = meta(3, 30), d = meta(4, 40);
  SegmentManager manager = SegmentManager::from_metas({a, b}, queue_.cursor());
  manager.add_uncommitted(entry(c));
  manager.add_uncommitted(entry(d));
  // Asked for in the reverse of the order they were added, so a result in insertion order would
  // fail.
  auto ordered = manager.entries_for_merge({d.id(), c.id()});
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ids_of(*ordered), (std::vector<SegmentId>{d.id(), c.id()}));
  auto committed = manager.entries_for_merge({b.id(), a.id()});
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(ids_of(*committed), (std::vector<SegmentId>{b.id(), a.id()}));

  const std::vector<std::vector<SegmentId>> refused = {
      {a.id(), c.id()},              // each exists, but across registers
      {a.id(), meta(9, 1).id()},     // one unknown
  };
  for (const auto& ids : refused) {
    auto got = manager.entries_for_merge(ids);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), WendrixError::Kind::kInvalidArgument);
    EXPECT_EQ(got.error().text(),
              "Merge operation sent for segments that are not all uncommitted or committed.");
  }
}

TEST_F(SegmentManagerTest, FinishMergeReplacesSourcesWhereverTheyAre) {
  const SegmentMeta a = meta(1, 10), b = meta(2, 20), merged = meta(3, 30), c = meta(4, 5);
  SegmentManager manager = SegmentManager::from_metas({}, queue_.cursor());
  manager.add_uncommitted(entry(a));
  manager.add_uncommitted(entry(b));
  manager.add_uncommitted(entry(c));
  // A commit overtook the merge: the sources are committed now and the result lands there.
  manager.commit_entries(manager.all_entries());
  // The ids name a and b, which now sit in the committed register, so merged must join c there and
  // the kind must say committed.
  auto kind = manager.finish_merge({a.id(), b.id()}, entry(merged));
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, RegisterKind::kCommitted);
  EXPECT_EQ(sorted_ids(manager.committed_metas()), (std::vector<SegmentId>{merged.id(), c.id()}));

  // Without a merged entry the sources just go.
  ASSERT_TRUE(manager.finish_merge({c.id()}, std::nullopt).has_value());
  EXPECT_EQ(sorted_ids(manager.committed_metas()), (std::vector<SegmentId>{merged.id()}));

  // Clearing both registers plays the part of a rollback that happens while a merge is running.
  manager.clear_all();
  auto lost = manager.finish_merge({merged.id()}, entry(meta(5, 1)));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text(),
            "The segments that were merged could not be found in the SegmentManager. This is not "
            "necessarily a bug, and can happen after a rollback for instance.");
  // The refused merge must not have added its result, the segment with n 5, to either register.
  EXPECT_TRUE(manager.all_entries().empty());
}

TEST_F(SegmentManagerTest, EmptyCommittedSegmentsAreDropped) {
  // Deleted against total documents: 0 of 0 and 5 of 5 count as empty, 4 of 5 does not. The
  // pending segment is also 0 of 0, but uncommitted.
  const SegmentMeta empty = meta(1, 0), all_deleted = meta(2, 5, index::DeleteMeta{5, 9}),
                    some_deleted = meta(3, 5, index::DeleteMeta{4, 9}), pending = meta(4, 0);
  SegmentManager manager = SegmentManager::from_metas({empty, all_deleted, some_deleted},
                                                      queue_.cursor());
  manager.add_uncommitted(entry(pending));
  // Calling committed_metas is what triggers the removal here; nothing drops the segments
  // explicitly.
  EXPECT_EQ(sorted_ids(manager.committed_metas()), (std::vector<SegmentId>{some_deleted.id()}));
  // The uncommitted register is left alone.
  EXPECT_EQ(sorted_ids(manager.mergeable_metas({}).second),
            (std::vector<SegmentId>{pending.id()}));
}

TEST_F(SegmentManagerTest, LaterMetaWithTheSameIdWins) {
  const SegmentMeta first = meta(1, 10);
  // The new meta keeps the id of first, so both compete for one place in the register.
  const SegmentMeta second = first.with_delete_meta(3, 4);
  SegmentManager manager = SegmentManager::from_metas({first, second}, queue_.cursor());
  auto metas = manager.committed_metas();
  ASSERT_EQ(metas.size(), 1u);
  // A count of 3 shows that the second meta replaced the first, which had no deletes.
  EXPECT_EQ(metas[0].num_deleted_docs(), 3u);
}

}  // namespace
}  // namespace wendrix::indexer
