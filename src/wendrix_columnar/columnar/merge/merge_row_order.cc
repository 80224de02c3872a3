/*
 * Works out the row layout of a merged column: its cardinality, which output rows have values, and
 * where the values of each such row start. merge_column_index settles the cardinality first, then
 * returns iterables in a stacked or shuffled form that compute rows only when iterated. These
 * borrow the caller's indexes and order, so both must outlive the returned index. For a
 * multivalued column, the row iterable and the offset iterable have to skip the same rows, because
 * their entries are paired by position.
 */
#include "wendrix_columnar/columnar/merge/merge_row_order.h"

#include <algorithm>

#include "base/thread.h"
#include "wendrix_columnar/columnar/reader/columnar_reader.h"

namespace wendrix_columnar {

namespace {

// Relies on the numeric order of the enum, in which kMultivalued has to be the highest.
Cardinality max_card(Cardinality a, Cardinality b) {
  return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

// Iterates an input's documents with values, as input rows; nothing for Full/Empty (handled by
// the callers).
struct InputRows {
  const ColumnIndex* index = nullptr;
  // A rank among the rows with values when an optional index is walked, but a row number when
  // start offsets are.
  std::uint32_t pos = 0;
  std::optional<OptionalIndexSelectCursor> cursor;

  // The next row with a value of an Optional or Multivalued index.
  std::optional<RowId> next() {
    if (const OptionalIndex* opt = index->as_optional()) return next_of(*opt);
    const MultivaluedIndex* multi = index->as_multivalued();
    if (multi == nullptr) return std::nullopt;
    if (multi->docs_with_values) return next_of(*multi->docs_with_values);
    // Here the offsets cover every row, and two equal neighbours mark a row without values.
    // Offsets 0, 2, 2, 3 yield rows 0 and 2.
    const auto& sic = *multi->start_index_column;
    // Adding 1 to pos, rather than subtracting from the count, keeps an empty offset column from
    // wrapping around.
    while (pos + 1 < sic.num_vals()) {
      const RowId d = pos++;
      if (sic.get_val(d) < sic.get_val(d + 1)) return d;
    }
    return std::nullopt;
  }

 private:
  std::optional<RowId> next_of(const OptionalIndex& opt) {
    if (pos >= opt.num_non_null_rows()) return std::nullopt;
    // Created on first use and then kept, while the ranks passed to it only increase.
    if (!cursor) cursor.emplace(opt.select_cursor());
    return cursor->select(pos++);
  }
};

// Output rows with a value (optional) or with at least one value (multivalued), stacked.
class StackedRowsIterable final : public Iterable<std::uint32_t> {
 public:
  StackedRowsIterable(std::span<const ColumnIndex> indexes, const StackMergeOrder& order,
                      bool is_optional)
      : indexes_(indexes), order_(order), is_optional_(is_optional) {}

  std::unique_ptr<ValueIterator<std::uint32_t>> boxed_iter() const override {
    return std::make_unique<Iter>(this);
  }

 private:
  class Iter final : public ValueIterator<std::uint32_t> {
   public:
    explicit Iter(const StackedRowsIterable* s) : s_(s) {}
    // Shifts each input's rows by the start of its range. An input of three rows with values in
    // rows 0 and 2, followed by a full one of two rows, gives 0, 2, 3, 4.
    std::optional<std::uint32_t> next() override {
      while (input_ < s_->indexes_.size()) {
        const ColumnIndex& index = s_->indexes_[input_];
        const auto [start, end] = s_->order_.row_range(input_);
        if (index.is_full()) {
          if (full_row_ < end - start) return start + full_row_++;
        } else if (!index.is_empty()) {
          // An optional index has room for one value per row, so a multivalued input stops the
          // thread instead of being flattened.
          if (s_->is_optional_ && index.as_multivalued() != nullptr) {
            base::stop_thread("No multivalued index is allowed when stacking column index");
          }
          if (!rows_.index) rows_.index = &index;
          if (auto row = rows_.next()) return start + *row;
        }
        ++input_;
        full_row_ = 0;
        // Drops the index and the cursor together; a cursor left over would go on selecting rows
        // from the previous input.
        rows_ = InputRows{};
      }
      return std::nullopt;
    }

   private:
    const StackedRowsIterable* s_;
    std::size_t input_ = 0;
    std::uint32_t full_row_ = 0;
    InputRows rows_;
  };

  std::span<const ColumnIndex> indexes_;
  const StackMergeOrder& order_;
  bool is_optional_;
};

// Yields 0 and then the running total after each row that has values, so k such rows give k + 1
// offsets. A full input of two rows followed by one with offsets 0, 2, 2, 3 gives 0, 1, 2, 4, 5.
class StackedStartOffsets final : public Iterable<std::uint32_t> {
 public:
  StackedStartOffsets(std::span<const ColumnIndex> indexes, const StackMergeOrder& order)
      : indexes_(indexes), order_(order) {}

  std::unique_ptr<ValueIterator<std::uint32_t>> boxed_iter() const override {
    return std::make_unique<Iter>(this);
  }

 private:
  class Iter final : public ValueIterator<std::uint32_t> {
   public:
    explicit Iter(const StackedStartOffsets* s) : s_(s) {}
    std::optional<std::uint32_t> next() override {
      if (!started_) {
        // The leading 0 comes out even when no row has a value.
        started_ = true;
        return 0;
      }
      while (input_ < s_->indexes_.size()) {
        const ColumnIndex& index = s_->indexes_[input_];
        const auto [start, end] = s_->order_.row_range(input_);
        if (index.is_full()) {
          if (pos_ < end - start) {
            ++pos_;
            // A full or optional input holds exactly one value per listed row, so the total grows
            // by 1.
            return ++sum_;
          }
        } else if (const OptionalIndex* opt = index.as_optional()) {
          if (pos_ < opt->num_non_null_rows()) {
            ++pos_;
            return ++sum_;
          }
        } else if (const MultivaluedIndex* multi = index.as_multivalued()) {
          const auto& sic = *multi->start_index_column;
          while (pos_ + 1 < sic.num_vals()) {
            const std::uint32_t a = sic.get_val(pos_);
            const std::uint32_t b = sic.get_val(pos_ + 1);
            ++pos_;
            // A row without values gets no offset, matching the rows that StackedRowsIterable
            // leaves out.
            if (b > a) {
              sum_ += b - a;
              return sum_;
            }
          }
        }
        ++input_;
        // Only the position restarts for the next input; sum_ carries on, since offsets run over
        // the whole merged column.
        pos_ = 0;
      }
      return std::nullopt;
    }

   private:
    const StackedStartOffsets* s_;
    bool started_ = false;
    std::size_t input_ = 0;
    std::uint32_t pos_ = 0;
    std::uint32_t sum_ = 0;
  };

  std::span<const ColumnIndex> indexes_;
  const StackMergeOrder& order_;
};

// Output positions whose source row has at least one value.
class ShuffledIndex final : public Iterable<std::uint32_t> {
 public:
  ShuffledIndex(std::span<const ColumnIndex> indexes, const ShuffledRowOrder& order)
      : indexes_(indexes), order_(order) {}
  std::unique_ptr<ValueIterator<std::uint32_t>> boxed_iter() const override {
    return std::make_unique<Iter>(this);
  }

 private:
  class Iter final : public ValueIterator<std::uint32_t> {
   public:
    explicit Iter(const ShuffledIndex* s) : s_(s) {}
    std::optional<std::uint32_t> next() override {
      const auto& rows = s_->order_.new_to_old_rows;
      while (k_ < rows.size()) {
        const RowAddress a = rows[k_];
        // Yields the position in the new order, not the old row id. If the second of three listed
        // rows has no value, the result is 0, 2.
        const auto k = static_cast<std::uint32_t>(k_++);
        if (s_->indexes_[a.segment_ord].has_value(a.row_id)) return k;
      }
      return std::nullopt;
    }

   private:
    const ShuffledIndex* s_;
    std::size_t k_ = 0;
  };
  std::span<const ColumnIndex> indexes_;
  const ShuffledRowOrder& order_;
};

// The shuffled counterpart of StackedStartOffsets: listed rows with 2, 0 and 1 values give 0, 2,
// 3.
class ShuffledMultivaluedIndex final : public Iterable<std::uint32_t> {
 public:
  ShuffledMultivaluedIndex(std::span<const ColumnIndex> indexes, const ShuffledRowOrder& order)
      : indexes_(indexes), order_(order) {}
  std::unique_ptr<ValueIterator<std::uint32_t>> boxed_iter() const override {
    return std::make_unique<Iter>(this);
  }

 private:
  class Iter final : public ValueIterator<std::uint32_t> {
   public:
    explicit Iter(const ShuffledMultivaluedIndex* s) : s_(s) {}
    std::optional<std::uint32_t> next() override {
      if (!started_) {
        started_ = true;
        return 0;
      }
      const auto& rows = s_->order_.new_to_old_rows;
      while (k_ < rows.size()) {
        const RowAddress a = rows[k_++];
        const std::uint32_t n = num_values_of(s_->indexes_[a.segment_ord], a.row_id);
        // Skipped so that the offsets stay paired with the rows ShuffledIndex reports.
        if (n == 0) continue;
        sum_ += n;
        return sum_;
      }
      return std::nullopt;
    }

   private:
    const ShuffledMultivaluedIndex* s_;
    bool started_ = false;
    std::size_t k_ = 0;
    std::uint32_t sum_ = 0;
  };
  std::span<const ColumnIndex> indexes_;
  const ShuffledRowOrder& order_;
};

}  // namespace

StackMergeOrder StackMergeOrder::stack_row_counts(std::span<const std::uint32_t> row_counts) {
  StackMergeOrder order;
  // Summed in 64 bits so that the limit check sees the true total before it is narrowed.
  std::uint64_t sum = 0;
  for (std::uint32_t n : row_counts) {
    sum += n;
    if (sum > 0xFFFFFFFFull) base::stop_thread("merged row count does not fit u32");
    // Each entry is the exclusive end of an input's rows: counts 3, 0, 2 give 3, 3, 5, and an
    // empty input repeats the previous end.
    order.row_end_offsets.push_back(static_cast<std::uint32_t>(sum));
  }
  return order;
}

StackMergeOrder StackMergeOrder::stack(std::span<const ColumnarReader* const> readers) {
  std::vector<std::uint32_t> counts;
  for (const ColumnarReader* r : readers) counts.push_back(r->num_rows());
  return stack_row_counts(counts);
}

std::uint32_t MergeRowOrder::num_rows() const {
  if (const auto* s = stacked()) return s->num_rows();
  // Dereferenced without a check, so an order that is not stacked must be a shuffled one.
  return static_cast<std::uint32_t>(shuffled()->new_to_old_rows.size());
}

std::uint32_t num_values_of(const ColumnIndex& index, DocId doc) {
  auto range = index.value_row_ids(doc);
  // A missing range counts as no values, and so does an inverted one, where the unsigned
  // subtraction would wrap.
  if (!range || range->end < range->begin) return 0;
  return range->end - range->begin;
}

Cardinality merged_cardinality(std::span<const ColumnIndex> indexes, const MergeRowOrder& order) {
  // The narrowest value is the start, so an empty list of indexes gives kFull.
  Cardinality result = Cardinality::kFull;
  const ShuffledRowOrder* shuffled = order.shuffled();
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const ColumnIndex& index = indexes[i];
    Cardinality own = index.cardinality();
    // Dropping rows can narrow a cardinality, so it is measured again on the surviving rows. A
    // full index is left alone because it cannot become narrower.
    if (shuffled != nullptr && i < shuffled->alive_bitsets.size() && shuffled->alive_bitsets[i] &&
        own != Cardinality::kFull) {
      const Cardinality limit = own;
      // Rebuilt from the surviving rows: a multivalued index whose survivors hold 1, 0 and 1
      // values becomes optional. With no survivors it stays kFull and does not affect the result.
      own = Cardinality::kFull;
      auto it = shuffled->alive_bitsets[i]->iter();
      while (auto row = it.next()) {
        const std::uint32_t n = num_values_of(index, *row);
        own = max_card(own, n == 0   ? Cardinality::kOptional
                            : n == 1 ? Cardinality::kFull
                                     : Cardinality::kMultivalued);
        // The index's own cardinality is the ceiling, so the scan can end as soon as it is
        // reached.
        if (own >= limit) {
          own = limit;
          break;
        }
      }
    }
    result = max_card(result, own);
    // Nothing is wider than multivalued, so the remaining inputs cannot change the result.
    if (result == Cardinality::kMultivalued) break;
  }
  return result;
}

SerializableColumnIndex merge_column_index(std::span<const ColumnIndex> indexes,
                                           const MergeRowOrder& order) {
  const Cardinality cardinality = merged_cardinality(indexes, order);
  // Counts output rows, including those without a value.
  const std::uint32_t n = order.num_rows();
  switch (cardinality) {
    case Cardinality::kFull:
      return {SerializableColumnIndex::Full{}};
    case Cardinality::kOptional:
      if (const auto* s = order.stacked()) {
        return {SerializableOptionalIndex{std::make_unique<StackedRowsIterable>(indexes, *s, true), n}};
      }
      return {SerializableOptionalIndex{std::make_unique<ShuffledIndex>(indexes, *order.shuffled()), n}};
    case Cardinality::kMultivalued:
      if (const auto* s = order.stacked()) {
        // Passing false lets the row iterable accept multivalued inputs, which it refuses for an
        // optional column.
        return {SerializableMultivalueIndex{
            SerializableOptionalIndex{std::make_unique<StackedRowsIterable>(indexes, *s, false), n},
            std::make_unique<StackedStartOffsets>(indexes, *s)}};
      }
      return {SerializableMultivalueIndex{
          SerializableOptionalIndex{std::make_unique<ShuffledIndex>(indexes, *order.shuffled()), n},
          std::make_unique<ShuffledMultivaluedIndex>(indexes, *order.shuffled())}};
  }
  // Reached only if cardinality holds none of the values handled above.
  return {SerializableColumnIndex::Full{}};
}

}  // namespace wendrix_columnar
