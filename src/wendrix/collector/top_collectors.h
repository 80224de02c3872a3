#pragma once
// The top-N collectors: by relevance score (driven by the weight's pruning loop) and by a fast
// field's value (fed by the collection loop). Both keep the hits ranked start to end - 1.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "wendrix/collector/collector.h"
#include "wendrix/collector/top_n_computer.h"
#include "wendrix/core/searcher.h"
#include "wendrix/fastfield/fast_field_readers.h"
#include "wendrix/schema/term.h"

namespace wendrix::collector {

inline constexpr Score kLowestScore = -3.4028235e38f;

struct SortBySimilarityScore {
  // Up to k (score, address) pairs of the segment, in no order; the weight's error otherwise.
  static Result<std::vector<std::pair<Score, DocAddress>>> collect_segment_top_k(
      std::size_t k, const query::Weight& weight, const index::SegmentReader& reader,
      std::uint32_t segment_ord);
};

// The typed key of a column's order-preserving u64 value.
template <class T>
T typed_key_of(std::uint64_t v) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return static_cast<std::int64_t>(v ^ 0x8000000000000000ULL);
  } else if constexpr (std::is_same_v<T, double>) {
    return schema::u64_to_f64(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v != 0;
  } else {
    return v;
  }
}

// The segment half of a field-sorted collector: keys are the column's u64 values (for strings,
// term ordinals); a segment without the column gives every document a missing key.
template <class T>
class TopBySortKeySegmentCollector {
 public:
  using Column = wendrix_columnar::Column<std::uint64_t>;
  TopBySortKeySegmentCollector(std::size_t top_n, ComparatorEnum comparator,
                               std::optional<Column> column,
                               std::optional<wendrix_columnar::StrColumn> strings,
                               std::uint32_t segment_ord)
      : computer_(top_n, comparator),
        column_(std::move(column)),
        strings_(std::move(strings)),
        segment_ord_(segment_ord) {}

  void collect(DocId doc, Score) {
    std::optional<std::uint64_t> key;
    if (column_) {
      auto first = column_->first(doc);
      if (first) key = *first;
    }
    computer_.push(key, doc);
  }
  void collect_unscored_block(std::span<const DocId> docs) {
    for (DocId d : docs) collect(d, 0.0f);
  }
  std::vector<std::pair<std::optional<T>, DocAddress>> harvest() && {
    std::vector<std::pair<std::optional<T>, DocAddress>> out;
    for (auto& entry : std::move(computer_).into_unsorted()) {
      out.emplace_back(convert(entry.sort_key), DocAddress{segment_ord_, entry.doc});
    }
    return out;
  }

 private:
  std::optional<T> convert(const std::optional<std::uint64_t>& key) const {
    if (!key) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) {
      return convert_segment_sort_key(*key);
    } else {
      return typed_key_of<T>(*key);
    }
  }
  // The string of a term ordinal; none when it cannot be read or is not UTF-8.
  std::optional<std::string> convert_segment_sort_key(std::uint64_t ord) const;

  TopNComputer<std::optional<std::uint64_t>, DocId, ComparatorEnum> computer_;
  std::optional<Column> column_;
  std::optional<wendrix_columnar::StrColumn> strings_;
  std::uint32_t segment_ord_;
};

// Sorts by the fast field `field_name` (a JSON path for JSON fields). T is std::int64_t, double,
// bool, std::uint64_t (numeric columns) or std::string (string columns); SortBySimilarityScore
// (below) sorts by relevance.
template <class T>
class TopBySortKeyCollector {
 public:
  using SegmentFruit = std::vector<std::pair<std::optional<T>, DocAddress>>;
  using Fruit = std::vector<std::pair<std::optional<T>, DocAddress>>;

  TopBySortKeyCollector(std::string field_name, ComparatorEnum comparator, std::size_t start,
                        std::size_t end)
      : field_name_(std::move(field_name)), comparator_(comparator), start_(start), end_(end) {}

  bool requires_scoring() const { return false; }
  // A field the schema does not declare fast cannot sort: SchemaError with the text of
  // FastFieldNotAvailableError. Clamps the window's end to the live documents, at least 1.
  Result<TopBySortKeyCollector> prepare(const core::Searcher& searcher) const {
    const auto found = searcher.schema().find_field(field_name_);
    if (!found || !searcher.schema().get_field_entry(found->first).field_type().is_fast()) {
      return std::unexpected(WendrixError::schema_error(
          fastfield::FastFieldNotAvailableError{field_name_}.to_string()));
    }
    TopBySortKeyCollector out = *this;
    out.end_ = std::min<std::size_t>(end_, std::max<std::uint64_t>(searcher.num_docs(), 1));
    return out;
  }
  Result<TopBySortKeySegmentCollector<T>> for_segment(std::uint32_t segment_ord,
                                                      const index::SegmentReader& reader) const {
    const fastfield::FastFieldReaders& fast = reader.fast_fields();
    if constexpr (std::is_same_v<T, std::string>) {
      std::optional<wendrix_columnar::StrColumn> strings = KV_TRY(fast.str(field_name_));
      std::optional<wendrix_columnar::Column<std::uint64_t>> ords;
      if (strings) ords = strings->ords();
      return TopBySortKeySegmentCollector<T>(end_, comparator_, std::move(ords), std::move(strings),
                                             segment_ord);
    } else {
      auto column = KV_TRY(fast.u64_lenient_for_type(std::nullopt, field_name_));
      std::optional<wendrix_columnar::Column<std::uint64_t>> values;
      if (column) values = std::move(column->first);
      return TopBySortKeySegmentCollector<T>(end_, comparator_, std::move(values), std::nullopt,
                                             segment_ord);
    }
  }
  Result<SegmentFruit> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                       const index::SegmentReader& reader) const {
    return collect_segment_by_loop(*this, weight, segment_ord, reader);
  }
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const {
    Fruit out;
    if (start_ >= end_) return out;
    TopNComputer<std::optional<T>, DocAddress, ComparatorEnum> computer(end_, comparator_);
    for (auto& fruit : fruits) {
      for (auto& [key, address] : fruit) computer.push(std::move(key), address);
    }
    auto sorted = std::move(computer).into_sorted();
    for (std::size_t i = start_; i < sorted.size(); ++i) {
      out.emplace_back(std::move(sorted[i].sort_key), sorted[i].doc);
    }
    return out;
  }

 private:
  std::string field_name_;
  ComparatorEnum comparator_;
  std::size_t start_;
  std::size_t end_;
};

// The hits ranked start to end - 1 by score, best first; ties go to the lower address.
template <>
class TopBySortKeyCollector<SortBySimilarityScore> {
 public:
  using SegmentFruit = std::vector<std::pair<Score, DocAddress>>;
  using Fruit = std::vector<std::pair<Score, DocAddress>>;

  TopBySortKeyCollector(std::size_t start, std::size_t end) : start_(start), end_(end) {}
  bool requires_scoring() const { return true; }
  // The window's end clamped to the snapshot's live documents, at least 1.
  Result<TopBySortKeyCollector> prepare(const core::Searcher& searcher) const;
  Result<SegmentFruit> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                       const index::SegmentReader& reader) const {
    return SortBySimilarityScore::collect_segment_top_k(end_, weight, reader, segment_ord);
  }
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const;

 private:
  std::size_t start_;
  std::size_t end_;
};

template <class T>
std::optional<std::string> TopBySortKeySegmentCollector<T>::convert_segment_sort_key(
    std::uint64_t ord) const {
  if (!strings_) return std::nullopt;
  std::string out;
  auto read = strings_->ord_to_str(ord, out);
  if (!read || !*read || !base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace wendrix::collector
