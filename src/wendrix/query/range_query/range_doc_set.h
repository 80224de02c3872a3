#pragma once
// The documents with at least one value of a column inside an inclusive value range, in order and
// each once. The column is read in blocks of consecutive document ids: the span doubles per block
// while the set is advanced (128 up to 100,000), falls back to 128 after a seek that jumps 128 ids
// or more, and a seek past the loaded block moves reading straight to its target.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wendrix/query/doc_set.h"
#include "wendrix_columnar/column_index/column.h"
#include "wendrix_common/io_error.h"

namespace wendrix::query {

inline constexpr std::uint32_t kRangeBlockSpanStart = 128;
inline constexpr std::uint32_t kRangeBlockSpanMax = 100'000;
inline constexpr std::uint32_t kRangeSeekJump = 128;

// T: std::uint64_t (numbers, dates, bools, dictionary ordinals) or the 128-bit address form.
template <class T>
class RangeDocSet final : public DocSet {
 public:
  RangeDocSet(wendrix_columnar::ValueRange<T> wanted, wendrix_columnar::Column<T> column)
      : column_(std::move(column)), wanted_(wanted) {
    block_docs_.reserve(32);
    if (wanted_.low > column_.values->max_value() || wanted_.high < column_.values->min_value()) {
      read_from_ = END_OF_DOCS;  // nothing can match: the column is never read
      return;
    }
    fetch_block();
  }

  DocId advance() override {
    ++block_position_;
    if (block_position_ < block_docs_.size()) return block_docs_[block_position_];
    fetch_block();
    return doc();
  }

  DocId seek(DocId target) override {
    // Unsigned difference: a target below the previous one also counts as a jump.
    if (!previous_seek_ || target - *previous_seek_ >= kRangeSeekJump) {
      block_span_ = kRangeBlockSpanStart;
    }
    // The ids between the loaded block and the target are never read.
    if (target > read_from_) read_from_ = target;
    while (doc() < target) {
      ++block_position_;
      if (block_position_ >= block_docs_.size()) fetch_block();
    }
    previous_seek_ = target;
    return doc();
  }

  DocId doc() const override {
    return block_position_ < block_docs_.size() ? block_docs_[block_position_] : END_OF_DOCS;
  }
  std::uint32_t size_hint() const override { return column_.num_docs() / 10; }
  std::uint64_t cost() const override {
    return static_cast<std::uint64_t>(static_cast<double>(column_.num_docs()) * 0.8);
  }

  // A damaged column index ends the set; this tells the weight that it happened.
  wendrix_common::IoResult<void> status() const {
    if (damage_) return std::unexpected(*damage_);
    return {};
  }

 private:
  // Loads the next block that leaves a document to yield, or reaches the end of the column.
  void fetch_block() {
    const std::uint32_t limit = column_.num_docs();
    if (read_from_ >= limit) return;
    if (block_position_ < block_docs_.size()) return;
    for (;;) {
      std::uint64_t end = std::uint64_t{read_from_} + block_span_;
      const bool is_last = end >= limit;
      if (is_last) end = limit;
      const std::optional<DocId> previous_last =
          block_docs_.empty() ? std::nullopt : std::optional<DocId>(block_docs_.back());
      block_docs_.clear();
      block_position_ = 0;
      auto rows = column_.index.docid_range_to_rowids(read_from_, static_cast<DocId>(end));
      if (!rows) return fail(std::move(rows.error()));
      column_.values->get_row_ids_for_value_range(wanted_, *rows, block_docs_);
      if (auto selected = column_.index.select_batch_in_place(read_from_, block_docs_); !selected) {
        return fail(std::move(selected.error()));
      }
      if (previous_last) {
        while (block_position_ < block_docs_.size() &&
               block_docs_[block_position_] == *previous_last) {
          ++block_position_;
        }
      }
      read_from_ = static_cast<DocId>(end);
      if (is_last) return;
      block_span_ = std::min(block_span_ * 2, kRangeBlockSpanMax);
      if (block_position_ < block_docs_.size()) return;
    }
  }

  void fail(wendrix_common::IoError error) {
    if (!damage_) damage_ = std::move(error);
    block_docs_.clear();
    block_position_ = 0;
    read_from_ = END_OF_DOCS;
  }

  std::vector<DocId> block_docs_;
  std::size_t block_position_ = 0;
  std::optional<DocId> previous_seek_;
  wendrix_columnar::Column<T> column_;
  wendrix_columnar::ValueRange<T> wanted_;
  DocId read_from_ = 0;
  std::uint32_t block_span_ = kRangeBlockSpanStart;
  std::optional<wendrix_common::IoError> damage_;
};

}  // namespace wendrix::query
