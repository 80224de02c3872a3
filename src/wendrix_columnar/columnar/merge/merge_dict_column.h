#pragma once
// Merging dictionary-encoded (str and bytes) columns: a k-way merge of the input dictionaries
// gives every surviving term its new ordinal, and every surviving value is remapped. Terms only
// dropped rows used are left out under a shuffled order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wendrix_columnar/columnar/merge/merge_row_order.h"
#include "wendrix_columnar/columnar/reader/dynamic_column.h"
#include "wendrix_common/bitset.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"

namespace wendrix_columnar {

using TermStreamer = wendrix_sstable::Streamer<wendrix_sstable::VoidSSTable, wendrix_fst::MatchAll>;

// Per input, old term ordinal -> new ordinal.
struct TermOrdinalMapping {
  std::vector<std::vector<std::uint64_t>> per_segment;
};

class TermMerger {
 public:
  // One stream per input (absent: the input has no dictionary), in input order.
  explicit TermMerger(std::vector<std::optional<TermStreamer>> streams);

  // Moves to the next merged term; false when every stream is exhausted or one failed.
  bool advance();
  std::span<const std::uint8_t> key() const;
  // (input ordinal, old term ordinal) of every input holding the current term, by input.
  std::vector<std::pair<std::size_t, std::uint64_t>> matching_segments() const;
  // The first read error a stream met.
  wendrix_common::IoResult<void> status() const;

 private:
  bool greater(std::size_t a, std::size_t b) const;

  std::vector<std::optional<TermStreamer>> streams_;
  std::vector<std::size_t> heap_;
  std::vector<std::size_t> current_;
  std::optional<wendrix_common::IoError> error_;
};

// The terms of the column used by a surviving row.
wendrix_common::BitSet compute_term_bitset(const BytesColumn& column,
                                           const wendrix_common::ReadOnlyBitSet& alive);

// The new ordinals of the merged column in output row order.
class RemappedTermOrdinalsValues final : public Iterable<std::uint64_t> {
 public:
  RemappedTermOrdinalsValues(std::span<const std::optional<BytesColumn>> columns,
                             const TermOrdinalMapping& mapping, const MergeRowOrder& order)
      : columns_(columns), mapping_(mapping), order_(order) {}
  std::unique_ptr<ValueIterator<std::uint64_t>> boxed_iter() const override;

 private:
  class Iter;
  std::span<const std::optional<BytesColumn>> columns_;
  const TermOrdinalMapping& mapping_;
  const MergeRowOrder& order_;
};

// Writes the whole merged column: dictionary, index, ordinals, index length, dictionary length.
wendrix_common::IoResult<void> merge_bytes_or_str_column(
    SerializableColumnIndex index, std::span<const std::optional<BytesColumn>> columns,
    const MergeRowOrder& order, wendrix_common::Write& out);

}  // namespace wendrix_columnar
