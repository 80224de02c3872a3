#pragma once
// Collectors: what a search does with each segment's matches and how it merges the segments'
// fruits. A collector C offers
//   using SegmentFruit, Fruit;
//   bool requires_scoring() const;
//   Result<SegmentFruit> collect_segment(const query::Weight&, std::uint32_t segment_ord,
//                                        const index::SegmentReader&) const;
//   Result<Fruit> merge_fruits(std::vector<SegmentFruit>) const;
// and, optionally, Result<C> prepare(const core::Searcher&) const, run before any segment is
// searched (schema checks, window clamps). Collectors that need no scores build a segment
// collector (for_segment) that the collection loop feeds; collect_segment_by_loop is their
// collect_segment.

#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wendrix/doc_address.h"
#include "wendrix/error.h"
#include "wendrix/fastfield/alive_bitset.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/weight.h"

namespace wendrix::collector {

using query::DocId;
using query::Score;

// Runs one segment collector over the segment's matches without scores: blocks go whole to
// collect_unscored_block when nothing is deleted, live documents one by one to collect
// otherwise. Returns what the weight's loop returned.
template <class SC>
Result<void> default_collect_segment_impl(SC& segment_collector, const query::Weight& weight,
                                          const index::SegmentReader& reader) {
  if (const auto& alive = reader.alive_bitset()) {
    const fastfield::AliveBitSet& bits = *alive;
    return weight.for_each_no_score(reader, [&](std::span<const DocId> docs) {
      for (DocId d : docs) {
        if (bits.is_alive(d)) segment_collector.collect(d, 0.0f);
      }
    });
  }
  return weight.for_each_no_score(
      reader, [&](std::span<const DocId> docs) { segment_collector.collect_unscored_block(docs); });
}

// collect_segment of a collector with a segment collector.
template <class C>
auto collect_segment_by_loop(const C& collector, const query::Weight& weight,
                             std::uint32_t segment_ord, const index::SegmentReader& reader)
    -> Result<typename C::SegmentFruit> {
  auto segment_collector = KV_TRY(collector.for_segment(segment_ord, reader));
  KV_TRY(default_collect_segment_impl(segment_collector, weight, reader));
  return std::move(segment_collector).harvest();
}

class SegmentCountCollector {
 public:
  void collect(DocId, Score) { ++count_; }
  void collect_unscored_block(std::span<const DocId> docs) { count_ += docs.size(); }
  std::uint64_t harvest() && { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// Matching live documents over every segment.
class Count {
 public:
  using SegmentFruit = std::uint64_t;
  using Fruit = std::uint64_t;
  bool requires_scoring() const { return false; }
  Result<SegmentCountCollector> for_segment(std::uint32_t, const index::SegmentReader&) const {
    return SegmentCountCollector();
  }
  Result<SegmentFruit> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                       const index::SegmentReader& reader) const {
    return collect_segment_by_loop(*this, weight, segment_ord, reader);
  }
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const {
    std::uint64_t total = 0;
    for (std::uint64_t n : fruits) total += n;
    return total;
  }
};

struct DocAddressHash {
  std::size_t operator()(const DocAddress& a) const {
    return std::hash<std::uint64_t>()((std::uint64_t{a.segment_ord} << 32) | a.doc_id);
  }
};

class DocSetChildCollector {
 public:
  explicit DocSetChildCollector(std::uint32_t segment_ord) : segment_ord_(segment_ord) {}
  void collect(DocId doc, Score) { docs_.insert(doc); }
  void collect_unscored_block(std::span<const DocId> docs) {
    docs_.insert(docs.begin(), docs.end());
  }
  std::pair<std::uint32_t, std::unordered_set<DocId>> harvest() && {
    return {segment_ord_, std::move(docs_)};
  }

 private:
  std::uint32_t segment_ord_;
  std::unordered_set<DocId> docs_;
};

// The addresses of every matching live document, in no order.
class DocSetCollector {
 public:
  using SegmentFruit = std::pair<std::uint32_t, std::unordered_set<DocId>>;
  using Fruit = std::unordered_set<DocAddress, DocAddressHash>;
  bool requires_scoring() const { return false; }
  Result<DocSetChildCollector> for_segment(std::uint32_t segment_ord,
                                           const index::SegmentReader&) const {
    return DocSetChildCollector(segment_ord);
  }
  Result<SegmentFruit> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                       const index::SegmentReader& reader) const {
    return collect_segment_by_loop(*this, weight, segment_ord, reader);
  }
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const {
    std::size_t total = 0;
    for (const auto& f : fruits) total += f.second.size();
    Fruit out;
    out.reserve(total);
    for (const auto& [ord, docs] : fruits) {
      for (DocId d : docs) out.insert(DocAddress{ord, d});
    }
    return out;
  }
};

// Several collectors in one pass over each segment, members in order; the fruit is the tuple
// of the members' fruits. Every member must have a segment collector.
// The segment collector type a collector's for_segment builds.
template <class C>
using SegmentCollectorOf = std::remove_cvref_t<decltype(*std::declval<const C&>().for_segment(
    0u, std::declval<const index::SegmentReader&>()))>;

template <class... Cs>
class TupleSegmentCollector {
 public:
  explicit TupleSegmentCollector(std::tuple<Cs...> members) : members_(std::move(members)) {}
  void collect(DocId doc, Score score) {
    std::apply([&](auto&... m) { (m.collect(doc, score), ...); }, members_);
  }
  void collect_unscored_block(std::span<const DocId> docs) {
    std::apply([&](auto&... m) { (m.collect_unscored_block(docs), ...); }, members_);
  }
  auto harvest() && {
    return std::apply([](auto&... m) { return std::make_tuple(std::move(m).harvest()...); },
                      members_);
  }

 private:
  std::tuple<Cs...> members_;
};

template <class... Cs>
class TupleCollector {
 public:
  using SegmentFruit = std::tuple<typename Cs::SegmentFruit...>;
  using Fruit = std::tuple<typename Cs::Fruit...>;

  explicit TupleCollector(Cs... members) : members_(std::move(members)...) {}

  bool requires_scoring() const {
    return std::apply([](const auto&... m) { return (m.requires_scoring() || ...); }, members_);
  }
  template <class S>
  Result<TupleCollector> prepare(const S& searcher) const {
    TupleCollector out = *this;
    Result<void> status;
    auto prep = [&](auto& member) {
      if constexpr (requires { member.prepare(searcher); }) {
        if (!status) return;
        auto prepared = member.prepare(searcher);
        if (!prepared) {
          status = std::unexpected(std::move(prepared.error()));
        } else {
          member = std::move(*prepared);
        }
      }
    };
    std::apply([&](auto&... m) { (prep(m), ...); }, out.members_);
    KV_TRY(status);
    return out;
  }
  // Builds the members in order; the first failure releases those built.
  Result<TupleSegmentCollector<SegmentCollectorOf<Cs>...>> for_segment(
      std::uint32_t segment_ord, const index::SegmentReader& reader) const {
    return build<0>(segment_ord, reader, std::tuple<>());
  }
  Result<SegmentFruit> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                       const index::SegmentReader& reader) const {
    return collect_segment_by_loop(*this, weight, segment_ord, reader);
  }
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const {
    return merge<0>(fruits, std::tuple<>());
  }

 private:
  template <std::size_t I, class... Built>
  auto build(std::uint32_t segment_ord, const index::SegmentReader& reader,
             std::tuple<Built...> built) const
      -> Result<TupleSegmentCollector<SegmentCollectorOf<Cs>...>> {
    if constexpr (I == sizeof...(Cs)) {
      return TupleSegmentCollector<Built...>(std::move(built));
    } else {
      auto member = KV_TRY(std::get<I>(members_).for_segment(segment_ord, reader));
      return build<I + 1>(segment_ord, reader,
                          std::tuple_cat(std::move(built), std::make_tuple(std::move(member))));
    }
  }
  template <std::size_t I, class... Merged>
  Result<Fruit> merge(std::vector<SegmentFruit>& fruits, std::tuple<Merged...> merged) const {
    if constexpr (I == sizeof...(Cs)) {
      return Fruit(std::move(merged));
    } else {
      std::vector<std::tuple_element_t<I, SegmentFruit>> member_fruits;
      member_fruits.reserve(fruits.size());
      for (auto& f : fruits) member_fruits.push_back(std::move(std::get<I>(f)));
      auto fruit = KV_TRY(std::get<I>(members_).merge_fruits(std::move(member_fruits)));
      return merge<I + 1>(fruits,
                          std::tuple_cat(std::move(merged), std::make_tuple(std::move(fruit))));
    }
  }

  std::tuple<Cs...> members_;
};

}  // namespace wendrix::collector
