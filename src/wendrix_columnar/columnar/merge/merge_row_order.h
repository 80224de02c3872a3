#pragma once
// Which input row becomes which output row when columnar files are merged, and the merged
// column index and values that follow from it. Everything is lazy: the iterables read the
// inputs' indexes and values while the serializer consumes them, and may be passed over again.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "wendrix_columnar/column_index/column_index.h"
#include "wendrix_columnar/column_values/column_values.h"
#include "wendrix_common/bitset.h"

namespace wendrix_columnar {

class ColumnarReader;

struct RowAddress {
  std::uint32_t segment_ord = 0;
  RowId row_id = 0;
  bool operator==(const RowAddress&) const = default;
};

// The inputs one after the other; no row dropped.
struct StackMergeOrder {
  // Entry i: the output row just past input i.
  std::vector<std::uint32_t> row_end_offsets;

  static StackMergeOrder stack(std::span<const ColumnarReader* const> readers);
  static StackMergeOrder stack_row_counts(std::span<const std::uint32_t> row_counts);
  std::uint32_t num_rows() const { return row_end_offsets.empty() ? 0 : row_end_offsets.back(); }
  // The output rows [start, end) of input i.
  std::pair<std::uint32_t, std::uint32_t> row_range(std::size_t input) const {
    return {input == 0 ? 0 : row_end_offsets[input - 1], row_end_offsets[input]};
  }
};

// An explicit source row per output row; rows not listed are dropped.
struct ShuffledRowOrder {
  std::vector<RowAddress> new_to_old_rows;
  // Per input: the surviving rows, or nothing when no row of the input is dropped.
  std::vector<std::optional<wendrix_common::ReadOnlyBitSet>> alive_bitsets;
};

struct MergeRowOrder {
  std::variant<StackMergeOrder, ShuffledRowOrder> order;

  std::uint32_t num_rows() const;
  const StackMergeOrder* stacked() const { return std::get_if<StackMergeOrder>(&order); }
  const ShuffledRowOrder* shuffled() const { return std::get_if<ShuffledRowOrder>(&order); }
};

// The number of values of a document in an index (0 for a damaged range).
std::uint32_t num_values_of(const ColumnIndex& index, DocId doc);

// The merged cardinality of the inputs' indexes (one per input) under the order.
Cardinality merged_cardinality(std::span<const ColumnIndex> indexes, const MergeRowOrder& order);

// The merged index; borrows indexes and order for its lifetime.
SerializableColumnIndex merge_column_index(std::span<const ColumnIndex> indexes,
                                           const MergeRowOrder& order);

// The values of the merged column in output row order; borrows everything it is given.
template <class T>
class MergedColumnValues final : public Iterable<T> {
 public:
  MergedColumnValues(std::span<const ColumnIndex> indexes,
                     std::span<const std::shared_ptr<const ColumnValues<T>>> values,
                     const MergeRowOrder& order)
      : indexes_(indexes), values_(values), order_(order) {}

  std::unique_ptr<ValueIterator<T>> boxed_iter() const override {
    return std::make_unique<Iter>(this);
  }

 private:
  class Iter final : public ValueIterator<T> {
   public:
    explicit Iter(const MergedColumnValues* m) : m_(m) {}
    std::optional<T> next() override {
      if (const StackMergeOrder* stacked = m_->order_.stacked()) {
        (void)stacked;
        while (input_ < m_->values_.size()) {
          if (!inner_ && m_->values_[input_]) inner_ = m_->values_[input_]->iter();
          if (inner_) {
            if (auto v = inner_->next()) return v;
            inner_.reset();
          }
          ++input_;
        }
        return std::nullopt;
      }
      const auto& rows = m_->order_.shuffled()->new_to_old_rows;
      while (true) {
        if (row_ < range_.end) return current_->get_val(row_++);
        if (k_ >= rows.size()) return std::nullopt;
        const RowAddress addr = rows[k_++];
        current_ = m_->values_[addr.segment_ord].get();
        range_ = {};
        row_ = 0;
        if (current_ == nullptr) continue;
        auto range = m_->indexes_[addr.segment_ord].value_row_ids(addr.row_id);
        if (range && !range->empty()) {
          range_ = *range;
          row_ = range_.begin;
        }
      }
    }

   private:
    const MergedColumnValues* m_;
    std::size_t input_ = 0;
    std::unique_ptr<ValueIterator<T>> inner_;
    std::size_t k_ = 0;
    const ColumnValues<T>* current_ = nullptr;
    RowRange range_;
    RowId row_ = 0;
  };

  std::span<const ColumnIndex> indexes_;
  std::span<const std::shared_ptr<const ColumnValues<T>>> values_;
  const MergeRowOrder& order_;
};

}  // namespace wendrix_columnar
