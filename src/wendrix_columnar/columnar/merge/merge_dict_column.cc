/*
 * Merges one dictionary-encoded column from several inputs: their term dictionaries are walked
 * together, terms still in use get dense new ordinals, and old ordinals are rewritten through a
 * table per input. merge_bytes_or_str_column drives this, filling a TermOrdinalMapping from the
 * terms TermMerger yields and then handing it to RemappedTermOrdinalsValues, whose iterator reads
 * it during serialization. The mapping must therefore be complete before any value is written.
 * Columns, streams, bit sets and mapping lists are all indexed by input position, so they must
 * stay aligned.
 */
#include "wendrix_columnar/columnar/merge/merge_dict_column.h"

#include <algorithm>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix_columnar/columnar/writer/columnar_serializer.h"
#include "wendrix_columnar/u64_based/u64_based.h"

namespace wendrix_columnar {

using wendrix_common::IoResult;

TermMerger::TermMerger(std::vector<std::optional<TermStreamer>> streams)
    : streams_(std::move(streams)) {
  // Each input starts out as if just consumed, so the first advance() pulls the first key of every
  // stream.
  for (std::size_t i = 0; i < streams_.size(); ++i) current_.push_back(i);
}

// With this as the comparator the std heap keeps the smallest key in front. Equal keys break by
// input index, so matches leave the heap in ascending input order.
bool TermMerger::greater(std::size_t a, std::size_t b) const {
  const auto ka = streams_[a]->current_key();
  const auto kb = streams_[b]->current_key();
  const auto c = std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end());
  if (c != 0) return c > 0;
  return a > b;
}

bool TermMerger::advance() {
  auto cmp = [this](std::size_t a, std::size_t b) { return greater(a, b); };
  // Only the streams consumed by the previous step need to move; one that has run out simply does
  // not return to the heap.
  for (std::size_t i : current_) {
    if (!streams_[i]) continue;
    if (streams_[i]->advance()) {
      heap_.push_back(i);
      std::push_heap(heap_.begin(), heap_.end(), cmp);
    } else if (auto status = streams_[i]->status(); !status && !error_) {
      error_ = status.error();
    }
  }
  current_.clear();
  // A failed stream would silently lose its terms, so the merge ends instead.
  if (error_ || heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  current_.push_back(heap_.back());
  heap_.pop_back();
  // Gathers every other stream standing on the same key. With inputs {a, c} and {a, b}, successive
  // calls leave current_ as {0, 1} for a, {1} for b and {0} for c.
  const auto key = streams_[current_[0]]->current_key();
  while (!heap_.empty() && std::ranges::equal(streams_[heap_.front()]->current_key(), key)) {
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    current_.push_back(heap_.back());
    heap_.pop_back();
  }
  return true;
}

std::span<const std::uint8_t> TermMerger::key() const {
  // Once advance() has returned false, current_ is empty and at() throws.
  return streams_[current_.at(0)]->current_key();
}

std::vector<std::pair<std::size_t, std::uint64_t>> TermMerger::matching_segments() const {
  std::vector<std::pair<std::size_t, std::uint64_t>> out;
  for (std::size_t i : current_) out.emplace_back(i, streams_[i]->current_ordinal());
  return out;
}

IoResult<void> TermMerger::status() const {
  // advance() returns false both at the end and on a failure, so this has to be checked after the
  // loop to tell them apart.
  if (error_) return std::unexpected(*error_);
  return {};
}

wendrix_common::BitSet compute_term_bitset(const BytesColumn& column,
                                           const wendrix_common::ReadOnlyBitSet& alive) {
  const std::uint64_t num_terms = column.num_terms();
  auto bits = wendrix_common::BitSet::with_max_value(static_cast<std::uint32_t>(num_terms));
  const Column<std::uint64_t>& ords = column.term_ord_column;
  auto it = alive.iter();
  while (auto row = it.next()) {
    auto range = ords.index.value_row_ids(*row);
    if (!range) continue;
    for (RowId r = range->begin; r < range->end; ++r) {
      const std::uint64_t ord = ords.values->get_val(r);
      // An ordinal outside the dictionary is skipped here, while remap() stops the thread on one.
      if (ord < num_terms) bits.insert(static_cast<std::uint32_t>(ord));
    }
  }
  return bits;
}

class RemappedTermOrdinalsValues::Iter final : public ValueIterator<std::uint64_t> {
 public:
  explicit Iter(const RemappedTermOrdinalsValues* m) : m_(m) {}
  std::optional<std::uint64_t> next() override {
    // Stacking keeps every row in input order, so the value columns are simply concatenated
    // without consulting their indexes.
    if (m_->order_.stacked() != nullptr) {
      while (input_ < m_->columns_.size()) {
        const auto& col = m_->columns_[input_];
        if (col && !inner_) inner_ = col->term_ord_column.values->iter();
        if (inner_) {
          if (auto v = inner_->next()) return remap(input_, *v);
          inner_.reset();
        }
        ++input_;
      }
      return std::nullopt;
    }
    const auto& rows = m_->order_.shuffled()->new_to_old_rows;
    while (true) {
      // Hands out the remaining values of the current row before the next row address is taken.
      if (row_ < range_.end) return remap(segment_, current_->values->get_val(row_++));
      if (k_ >= rows.size()) return std::nullopt;
      const RowAddress a = rows[k_++];
      const auto& col = m_->columns_[a.segment_ord];
      // Emptied first, so a row without a column or without values falls through the check at the
      // top of the loop.
      range_ = {};
      row_ = 0;
      if (!col) continue;
      current_ = &col->term_ord_column;
      segment_ = a.segment_ord;
      auto range = current_->index.value_row_ids(a.row_id);
      if (range && !range->empty()) {
        range_ = *range;
        row_ = range_.begin;
      }
    }
  }

 private:
  std::uint64_t remap(std::size_t segment, std::uint64_t old) const {
    // With a list of {0, 2, 3}, old ordinal 1 becomes 2.
    const auto& list = m_->mapping_.per_segment[segment];
    if (old >= list.size()) base::stop_thread("term ordinal beyond its dictionary");
    return list[old];
  }

  const RemappedTermOrdinalsValues* m_;
  std::size_t input_ = 0;
  std::unique_ptr<ValueIterator<std::uint64_t>> inner_;
  std::size_t k_ = 0;
  std::size_t segment_ = 0;
  const Column<std::uint64_t>* current_ = nullptr;
  RowRange range_;
  RowId row_ = 0;
};

std::unique_ptr<ValueIterator<std::uint64_t>> RemappedTermOrdinalsValues::boxed_iter() const {
  return std::make_unique<Iter>(this);
}

IoResult<void> merge_bytes_or_str_column(SerializableColumnIndex index,
                                         std::span<const std::optional<BytesColumn>> columns,
                                         const MergeRowOrder& order, wendrix_common::Write& out) {
  TermOrdinalMapping mapping;
  std::vector<std::optional<TermStreamer>> streams;
  for (const auto& col : columns) {
    if (!col) {
      // Empty placeholders keep later inputs at their own position.
      mapping.per_segment.emplace_back();
      streams.emplace_back();
      continue;
    }
    // A dropped term keeps the initial 0. That entry is not read as long as the shuffled order
    // lists only rows set in the alive bit sets.
    mapping.per_segment.emplace_back(col->num_terms(), 0);
    streams.emplace_back(KV_TRY(col->dictionary->stream()));
  }
  std::vector<std::optional<wendrix_common::BitSet>> term_bitsets(columns.size());
  if (const ShuffledRowOrder* shuffled = order.shuffled()) {
    if (shuffled->alive_bitsets.size() != columns.size()) {
      base::stop_thread("assertion `left == right` failed: alive bit sets and columns differ");
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] && shuffled->alive_bitsets[i]) {
        term_bitsets[i] = compute_term_bitset(*columns[i], *shuffled->alive_bitsets[i]);
      }
    }
  }
  TermMerger merger(std::move(streams));
  TermDictionaryWriter dict;
  std::uint64_t new_ord = 0;
  while (merger.advance()) {
    const auto matching = merger.matching_segments();
    // One input that still uses the term is enough to keep it, and an input without a bit set
    // counts as using all its terms.
    const bool is_present = std::ranges::any_of(matching, [&](const auto& m) {
      const auto& bits = term_bitsets[m.first];
      return !bits || bits->contains(static_cast<std::uint32_t>(m.second));
    });
    // Skipping before new_ord grows keeps the ordinals dense and equal to the insertion position
    // in the new dictionary.
    if (!is_present) continue;
    KV_TRY(dict.insert(merger.key()));
    for (const auto& [segment, old] : matching) {
      auto& list = mapping.per_segment[segment];
      if (old >= list.size()) base::stop_thread("term ordinal beyond its dictionary");
      list[old] = new_ord;
    }
    ++new_ord;
  }
  // Checked before finish(), since a read error also ends the loop and would otherwise leave a
  // truncated dictionary.
  KV_TRY(merger.status());
  const std::vector<std::uint8_t> dict_bytes = KV_TRY(std::move(dict).finish());
  KV_TRY(out.write_all(dict_bytes));
  const std::uint32_t index_len = KV_TRY(serialize_column_index(std::move(index), out));
  KV_TRY(serialize_u64_based_column_values(RemappedTermOrdinalsValues(columns, mapping, order),
                                           kDefaultCodecs, out));
  KV_TRY(write_u32_le(index_len, out));
  return write_u32_le(static_cast<std::uint32_t>(dict_bytes.size()), out);
}

}  // namespace wendrix_columnar
