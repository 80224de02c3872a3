#pragma once
// Test support: checks a doc set against the sorted list of its members by driving it with random
// sequences of advance, seek, seek_danger, fill_buffer, count and count_including_deleted, with
// random alive sets. Every scorer's test runs it.
//
// After a LowerBound(d) answer only seek_danger (targets never decreasing) and seek (to d or
// beyond) are used until the set is positioned again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "wendrix/fastfield/alive_bitset.h"
#include "wendrix/query/doc_set.h"
#include "wendrix_common/bitset.h"
#include "wendrix_common/writer.h"

namespace wendrix::testing {

using query::DocId;
using query::END_OF_DOCS;

// Alive: the documents below max_doc for which keep returns true.
inline fastfield::AliveBitSet alive_set(std::uint32_t max_doc,
                                        const std::function<bool(DocId)>& keep) {
  wendrix_common::BitSet set = wendrix_common::BitSet::with_max_value(max_doc);
  for (DocId d = 0; d < max_doc; ++d) {
    if (keep(d)) set.insert(d);
  }
  wendrix_common::VecWriter out;
  EXPECT_TRUE(set.serialize(out).has_value());
  return *fastfield::AliveBitSet::open(wendrix_common::OwnedBytes(std::move(out).take()));
}

struct DocSetContract {
  // A fresh doc set over the members each time.
  std::function<std::unique_ptr<query::DocSet>()> make;
  std::vector<DocId> members;  // sorted, distinct, below max_doc
  std::uint32_t max_doc;       // the segment's document count (alive sets cover it)
  int rounds = 40;
  std::uint64_t seed = 7;
};

namespace contract_detail {

// The exhausted state every doc set shares.
inline void expect_exhausted(query::DocSet& set, std::uint32_t max_doc) {
  ASSERT_EQ(set.doc(), END_OF_DOCS);
  ASSERT_EQ(set.seek(END_OF_DOCS), END_OF_DOCS);
  query::DocBuffer block{};
  ASSERT_EQ(set.fill_buffer(block), 0u);
  ASSERT_EQ(set.count(alive_set(max_doc, [](DocId) { return true; })), 0u);
  ASSERT_EQ(set.count_including_deleted(), 0u);
  ASSERT_EQ(set.seek_danger(END_OF_DOCS), query::SeekDangerOutcome::lower_bound(END_OF_DOCS));
  ASSERT_EQ(set.doc(), END_OF_DOCS);
}

}  // namespace contract_detail

inline void check_doc_set_contract(const DocSetContract& c) {
  const std::vector<DocId>& m = c.members;
  std::mt19937_64 rng(c.seed);
  auto below = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  // A target at or after from: a member ahead, a gap, far ahead, or END_OF_DOCS.
  auto target_from = [&](DocId from) -> DocId {
    switch (below(6)) {
      case 0:
        return END_OF_DOCS;
      case 1:
        return std::min<std::uint64_t>(END_OF_DOCS, std::uint64_t{from} + below(200));
      default: {
        const auto it = std::lower_bound(m.begin(), m.end(), from);
        const std::size_t ahead = static_cast<std::size_t>(m.end() - it);
        if (ahead == 0) return std::min<std::uint64_t>(END_OF_DOCS, std::uint64_t{from} + below(3));
        const DocId member =
            *(it + static_cast<std::ptrdiff_t>(below(std::min<std::size_t>(ahead, 80))));
        // The member itself or one just after it.
        return member + static_cast<DocId>(below(2));
      }
    }
  };
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(c.seed));
    std::unique_ptr<query::DocSet> set = c.make();
    std::size_t pos = 0;  // index into m; m.size() is END_OF_DOCS
    auto expected = [&] { return pos < m.size() ? m[pos] : END_OF_DOCS; };
    bool unspecified = false;
    DocId resume_from = 0;   // after LowerBound: the smallest target a seek may use
    DocId danger_floor = 0;  // seek_danger targets never decrease
    std::string trail;
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE("operations " + trail);
      if (!unspecified) {
        ASSERT_EQ(set->doc(), expected());
        if (expected() == END_OF_DOCS) break;
        danger_floor = std::max(danger_floor, expected());
      }
      enum Action { kAdvance, kSeek, kSeekDanger, kFill, kCount, kCountAll };
      static constexpr Action kWeighted[] = {
          kAdvance, kAdvance,    kAdvance,    kAdvance,    kAdvance, kAdvance, kSeek,  kSeek,
          kSeek,    kSeekDanger, kSeekDanger, kSeekDanger, kFill,    kFill,    kCount, kCountAll};
      const Action action = unspecified ? (below(2) == 0 ? kSeek : kSeekDanger)
                                        : kWeighted[below(std::size(kWeighted))];
      if (action == kAdvance) {
        trail += " advance";
        ++pos;
        ASSERT_EQ(set->advance(), expected());
      } else if (action == kSeek) {
        const DocId target = target_from(unspecified ? resume_from : set->doc());
        trail += " seek(" + std::to_string(target) + ")";
        pos = static_cast<std::size_t>(std::lower_bound(m.begin(), m.end(), target) - m.begin());
        ASSERT_EQ(set->seek(target), expected());
        unspecified = false;
      } else if (action == kSeekDanger) {
        const DocId target = target_from(danger_floor);
        trail += " seek_danger(" + std::to_string(target) + ")";
        danger_floor = target;
        const DocId before = unspecified ? END_OF_DOCS : set->doc();
        const query::SeekDangerOutcome answer = set->seek_danger(target);
        const auto next = std::lower_bound(m.begin(), m.end(), target);
        if (next != m.end() && *next == target) {
          ASSERT_TRUE(answer.is_found());
          pos = static_cast<std::size_t>(next - m.begin());
          unspecified = false;
          ASSERT_EQ(set->doc(), target);
        } else {
          ASSERT_FALSE(answer.is_found());
          ASSERT_GT(answer.bound, target == END_OF_DOCS ? target - 1 : target);
          // No member from the target up to the bound.
          const DocId next_member = next == m.end() ? END_OF_DOCS : *next;
          ASSERT_LE(answer.bound, next_member);
          if (target == END_OF_DOCS) {
            ASSERT_EQ(answer.bound, END_OF_DOCS);
            if (!unspecified) {
              ASSERT_EQ(set->doc(), before);
            }
          } else {
            unspecified = true;
            resume_from = answer.bound;
          }
        }
      } else if (action == kFill) {
        trail += " fill_buffer";
        query::DocBuffer block{};
        const std::size_t n = set->fill_buffer(block);
        const std::size_t want = std::min(query::DOC_BUFFER_LEN, m.size() - pos);
        ASSERT_EQ(n, want);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(block[i], m[pos + i]) << i;
        pos += n;
        if (n < query::DOC_BUFFER_LEN) {
          ASSERT_EQ(set->doc(), END_OF_DOCS);
        }
      } else if (action == kCount) {
        trail += " count";
        const std::uint64_t salt = rng();
        auto keep = [salt](DocId d) { return ((d * 2654435761u) ^ salt) % 3 != 0; };
        const std::uint32_t want = static_cast<std::uint32_t>(
            std::count_if(m.begin() + static_cast<std::ptrdiff_t>(pos), m.end(), keep));
        ASSERT_EQ(set->count(alive_set(c.max_doc, keep)), want);
        pos = m.size();
      } else {
        trail += " count_including_deleted";
        ASSERT_EQ(set->count_including_deleted(), m.size() - pos);
        pos = m.size();
      }
    }
    if (unspecified) {
      pos = m.size();
      ASSERT_EQ(set->seek(END_OF_DOCS), END_OF_DOCS);
    }
    if (expected() != END_OF_DOCS) {
      ASSERT_EQ(set->seek(END_OF_DOCS), END_OF_DOCS);
    }
    contract_detail::expect_exhausted(*set, c.max_doc);
  }
}

}  // namespace wendrix::testing
