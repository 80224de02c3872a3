/*
 * Writes a u64 column with the codec that promises the fewest bytes, and loads and decodes the
 * three body formats. On writing, each value passes through the statistics collector and the
 * estimators; after finalize the estimates are compared, and the winner encodes a second pass over
 * the same values. On loading, a codec's load parses the header from the front of the body, checks
 * widths and lengths, and hands the packed tail to a reader. Writer and loader must agree on how
 * widths, block offsets and the normalised values (v - min) / gcd are derived, since parts of
 * these are recomputed rather than stored.
 */
#include "wendrix_columnar/u64_based/u64_based.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/thread.h"
#include "wendrix_columnar/u64_based/packed.h"
#include "wendrix_common/vint.h"

namespace wendrix_columnar {

using wendrix_bitpacker::BitStreamWriter;
using wendrix_common::Bytes;
using wendrix_common::IoError;
using wendrix_common::VInt;

std::uint8_t bit_width(std::uint64_t v) { return wendrix_bitpacker::num_bits_for(v); }

namespace {

// The bytes of `body` that `rest` (a tail view into it) still holds.
IoResult<OwnedBytes> tail_of(const OwnedBytes& body, Bytes rest) {
  // This holds only while parsers shorten `rest` from the front: with 88 bytes left of a 100-byte
  // body, the slice is 12 to 100.
  return body.slice({body.len() - rest.size(), body.len()});
}

IoResult<std::uint8_t> read_byte(Bytes& in) {
  if (in.empty()) return std::unexpected(IoError::unexpected_eof());
  const std::uint8_t b = in[0];
  in = in.subspan(1);
  return b;
}

}  // namespace

IoResult<BitpackedReader> BitpackedCodec::load(const OwnedBytes& body) {
  Bytes in = body.as_slice();
  const ColumnStats stats = KV_TRY(ColumnStats::deserialize(in));
  // The width is not stored in this format. It is recomputed from the amplitude, so it must come
  // from the same bit_width call that the estimator uses when it packs.
  const std::uint8_t num_bits = bit_width(stats.amplitude());
  auto unpacker = KV_TRY(unpacker_for_width(num_bits));
  KV_TRY(check_packed_len(in.size(), stats.num_rows, num_bits));
  auto data = KV_TRY(tail_of(body, in));
  return BitpackedReader(std::move(data), stats, unpacker);
}

IoResult<LinearReader> LinearCodec::load(const OwnedBytes& body) {
  Bytes in = body.as_slice();
  const ColumnStats stats = KV_TRY(ColumnStats::deserialize(in));
  const Line line = KV_TRY(Line::deserialize(in));
  // The residual width cannot be derived from the statistics, so this format carries it as a byte
  // after the line.
  const std::uint8_t num_bits = KV_TRY(read_byte(in));
  auto unpacker = KV_TRY(unpacker_for_width(num_bits));
  KV_TRY(check_packed_len(in.size(), stats.num_rows, num_bits));
  auto data = KV_TRY(tail_of(body, in));
  return LinearReader(std::move(data), stats, line, unpacker);
}

IoResult<BlockwiseLinearReader> BlockwiseLinearCodec::load(const OwnedBytes& body) {
  Bytes in = body.as_slice();
  const ColumnStats stats = KV_TRY(ColumnStats::deserialize(in));
  if (in.size() < 4) {
    return std::unexpected(IoError::invalid_data("Blockwise linear body has no length field"));
  }
  std::uint32_t entries_len;
  // The length sits in the last four bytes, so the body is read from both ends: statistics from
  // the front, entries from the back, packed data in between. memcpy is used because the position
  // need not be aligned.
  std::memcpy(&entries_len, in.data() + in.size() - 4, 4);
  const std::size_t before_len = in.size() - 4;
  if (entries_len > before_len) {
    return std::unexpected(IoError::invalid_data("Blockwise linear block entries of " +
                                                 std::to_string(entries_len) +
                                                 " bytes do not fit the body"));
  }
  const std::size_t data_len = before_len - entries_len;
  Bytes entries = in.subspan(data_len, entries_len);
  // The sum is widened to 64 bits so that rounding up cannot overflow for row counts near 2^32.
  // 1000 rows give 1511 / 512 = 2 blocks.
  const std::uint64_t num_blocks = (std::uint64_t{stats.num_rows} + kLinearBlockLen - 1) / 512;
  // Every entry takes at least three bytes: refuse a row count the entries cannot back before
  // reserving anything for it.
  if (num_blocks * 3 > entries_len) {
    return std::unexpected(
        IoError::invalid_data("Blockwise linear body holds too few block entries for " +
                              std::to_string(stats.num_rows) + " rows"));
  }
  auto blocks = std::make_shared<std::vector<BlockwiseLinearBlock>>();
  blocks->reserve(num_blocks);
  std::uint64_t bits_before = 0;
  std::uint64_t packed_bits = 0;
  for (std::uint64_t b = 0; b < num_blocks; ++b) {
    const Line line = KV_TRY(Line::deserialize(entries));
    const std::uint8_t num_bits = KV_TRY(read_byte(entries));
    auto unpacker = KV_TRY(unpacker_for_width(num_bits));
    const std::uint64_t rows_in_block =
        std::min<std::uint64_t>(kLinearBlockLen, stats.num_rows - b * kLinearBlockLen);
    // A full block of 512 rows takes 512 * w / 8 = 64 * w bytes, so the start of a block is 64
    // times the sum of the widths before it. With widths 3 and 5 the second block starts at byte
    // 192. Only the last block can be short, and nothing follows it, so its size never affects an
    // offset.
    blocks->push_back(BlockwiseLinearBlock{line, unpacker, 64 * bits_before});
    bits_before += num_bits;
    // Counts the real rows, not full blocks: 1000 rows with widths 3 and 5 need 512 * 3 + 488 * 5
    // = 3976 bits, or 497 bytes.
    packed_bits += rows_in_block * num_bits;
  }
  if (data_len < (packed_bits + 7) / 8) {
    return std::unexpected(IoError::invalid_data("Packed data of " + std::to_string(data_len) +
                                                 " bytes is too short for " +
                                                 std::to_string(stats.num_rows) + " values"));
  }
  // An empty column keeps one zero-width block, so a stray row still finds a block to read.
  if (blocks->empty()) {
    auto zero_width = KV_TRY(unpacker_for_width(0));
    blocks->push_back(BlockwiseLinearBlock{Line{}, zero_width, 0});
  }
  auto all = KV_TRY(tail_of(body, in));
  // The readers get the packed data alone. `in` still starts right after the statistics, because
  // the entries were parsed through their own view.
  auto data = KV_TRY(all.slice({0, data_len}));
  return BlockwiseLinearReader(std::move(blocks), std::move(data), stats);
}

// Translates the value range into a range of packed codes, so rows are compared without being
// decoded. hits is replaced, not appended to, and is left empty when the range is inverted or lies
// wholly below the minimum.
void BitpackedReader::get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                                  std::vector<RowId>& hits) const {
  if (range.low > range.high || range.high < stats_.min_value) {
    hits.clear();
    return;
  }
  const std::uint64_t low = range.low > stats_.min_value ? range.low - stats_.min_value : 0;
  // The low bound rounds up and the high bound rounds down, so that only codes whose values lie
  // inside the range remain. With min 100, gcd 10 and the range 115 to 138, the codes are 2 to 3,
  // which stand for 120 and 130. Testing the remainder avoids the overflow that adding gcd - 1
  // first could cause.
  const std::uint64_t low_code = low / stats_.gcd + (low % stats_.gcd != 0 ? 1 : 0);
  const std::uint64_t high_code = (range.high - stats_.min_value) / stats_.gcd;
  // Rows past the column would read as zero codes and look like the minimum.
  const RowId end = std::min(rows.end, stats_.num_rows);
  if (rows.begin >= end) {
    hits.clear();
    return;
  }
  // In slices, so the unpacker's scratch of one slot per row stays in cache however long the
  // row range is.
  constexpr RowId kSlice = 4096;
  hits.clear();
  std::vector<RowId> slice_hits;
  slice_hits.reserve(kSlice);
  for (RowId begin = rows.begin; begin < end;) {
    // Comparing the remaining length, rather than begin + kSlice, keeps the 32-bit row id from
    // wrapping near its upper end.
    const RowId slice_end = end - begin > kSlice ? begin + kSlice : end;
    auto done = unpacker_.get_ids_for_value_range(low_code, high_code, begin, slice_end,
                                                  data_.as_slice(), slice_hits);
    // The method returns void, so a failure in the unpacker has no way back to the caller and
    // stops the thread.
    if (!done) base::stop_thread(done.error().to_string());
    hits.insert(hits.end(), slice_hits.begin(), slice_hits.end());
    begin = slice_end;
  }
}

namespace {
// Rows below this read their 8 bytes without the end-of-buffer check.
std::uint64_t fast_rows(std::size_t size, std::uint64_t num_bits) {
  // This test comes before the zero-width one because decode_rows loads 8 bytes even for width 0.
  if (size < 8) return 0;
  if (num_bits == 0) return ~std::uint64_t{0};
  // A row qualifies when the byte holding its first bit is at most size - 8. For 16 bytes and
  // width 10 this gives 71 / 10 + 1 = 8 rows: row 7 starts at bit 70, in byte 8, and its load ends
  // exactly at byte 16, while row 8 would start in byte 10.
  return ((size - 8) * 8 + 7) / num_bits + 1;
}
}  // namespace

void BitpackedReader::decode_range(std::uint64_t start, std::uint64_t* out, std::size_t n) const {
  const std::span<const std::uint8_t> data = data_.as_slice();
  const std::uint8_t* bytes = data.data();
  const std::uint64_t num_bits = unpacker_.num_bits();
  // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
  const std::uint64_t mask =
      num_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
  const std::uint64_t min = stats_.min_value;
  const std::uint64_t gcd = stats_.gcd;
  // Row ids are 32-bit: a range that wraps goes row by row.
  if (start + n > (std::uint64_t{1} << 32)) {
    for (std::size_t i = 0; i < n; ++i) out[i] = get_val(static_cast<RowId>(start + i));
    return;
  }
  const std::uint64_t fast_end =
      std::min<std::uint64_t>(start + n, fast_rows(data.size(), num_bits));
  std::size_t i = 0;
  std::uint64_t bit = start * num_bits;
  // At width 0 every code is 0, so the minimum is the answer for each row and the buffer is not
  // touched.
  if (num_bits == 0) {
    for (; i < n; ++i) out[i] = min;
    return;
  }
  // The argument is a std::true_type or std::false_type, so the lambda is instantiated once per
  // case and the choice is a compile-time constant inside the loop.
  auto run = [&](auto scaled) {
    for (; start + i < fast_end; ++i, bit += num_bits) {
      std::uint64_t word;
      std::memcpy(&word, bytes + (bit >> 3), 8);
      // One 8-byte load is enough because widths are at most 56 or exactly 64: 56 bits after a
      // shift of up to 7 need 63, and values of 64 bits start on a byte boundary.
      const std::uint64_t v = (word >> (bit & 7)) & mask;
      out[i] = scaled ? min + gcd * v : v;
    }
  };
  if (min == 0 && gcd == 1) {
    run(std::false_type{});
  } else {
    run(std::true_type{});
  }
  // i carries on from where the fast loop stopped, so the last rows, whose 8-byte load would pass
  // the end of the buffer, go through get_val.
  for (; i < n; ++i) out[i] = get_val(static_cast<RowId>(start + i));
}

void BitpackedReader::decode_rows(const RowId* rows, std::uint64_t* out, std::size_t n) const {
  const std::span<const std::uint8_t> data = data_.as_slice();
  const std::uint8_t* bytes = data.data();
  const std::uint64_t num_bits = unpacker_.num_bits();
  const std::uint64_t mask =
      num_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
  const std::uint64_t min = stats_.min_value;
  const std::uint64_t gcd = stats_.gcd;
  const std::uint64_t fast_end = fast_rows(data.size(), num_bits);
  auto run = [&](auto scaled) {
    for (std::size_t i = 0; i < n; ++i) {
      const RowId row = rows[i];
      // The rows may come in any order, so each one is tested instead of splitting the batch once
      // as decode_range does.
      if (row < fast_end) [[likely]] {
        // Widened before multiplying, as a bit position can exceed 32 bits.
        const std::uint64_t bit = std::uint64_t{row} * num_bits;
        std::uint64_t word;
        std::memcpy(&word, bytes + (bit >> 3), 8);
        const std::uint64_t v = (word >> (bit & 7)) & mask;
        out[i] = scaled ? min + gcd * v : v;
      } else {
        out[i] = get_val(row);
      }
    }
  };
  // Most columns store their values unshifted and unscaled: skip the affine step for them.
  if (min == 0 && gcd == 1) {
    run(std::false_type{});
  } else {
    run(std::true_type{});
  }
}

namespace {

class BitpackedEstimator final : public ColumnCodecEstimator {
 public:
  // Nothing is gathered here: the size follows from the row count and amplitude in the statistics.
  void collect(std::uint64_t) override {}
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    return stats.num_bytes() + packed_len(stats.num_rows, bit_width(stats.amplitude()));
  }
  IoResult<void> serialize(const ColumnStats& stats, ValueIterator<std::uint64_t>& values,
                           wendrix_common::Write& out) const override {
    KV_TRY(stats.serialize(out));
    const std::uint8_t num_bits = bit_width(stats.amplitude());
    const DividerU64 divider(stats.gcd);
    BitStreamWriter packer;
    while (auto v = values.next()) {
      // The statistics must come from these same values. Then the subtraction does not wrap, the
      // division leaves no remainder and the code fits the width.
      KV_TRY(packer.append(divider.divide(*v - stats.min_value), num_bits, out));
    }
    return packer.flush_tail(out);
  }
};

// Stores each value as its distance from one line across the whole column. The line is trained on
// the first 512 values only; later values just widen the span of deviations. finalize then moves
// the intercept so that the smallest deviation becomes 0. It has to run once, before estimate and
// serialize, since a second run would shift the line again.
class LinearEstimator final : public ColumnCodecEstimator {
 public:
  // Added to each deviation so that small negative ones do not wrap to huge numbers and spoil the
  // minimum and maximum.
  static constexpr std::uint64_t kOffset = (std::uint64_t{1} << 63) - 1;

  void collect(std::uint64_t value) override {
    if (line_) {
      collect_trained(value);
      return;
    }
    first_values_.push_back(value);
    if (first_values_.size() == kLinearBlockLen) {
      line_ = Line::train(first_values_);
      // The buffered values are replayed once line_ is set, so count_ starts at row 0 and the
      // training values enter the deviation span too.
      for (std::uint64_t v : first_values_) collect_trained(v);
      first_values_ = {};
    }
  }
  void finalize() override {
    // With deviations from -3 to 5 the intercept drops by 3, the residuals become 0 to 8, and the
    // width is 4 bits. The width does not change here, as it depends only on the difference of the
    // two extremes.
    if (line_) line_->intercept = line_->intercept + min_deviation_ - kOffset;
  }
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    // Fewer than 512 values never train a line, which rules this codec out for short columns.
    if (!line_) return std::nullopt;
    const std::uint8_t num_bits = bit_width(max_deviation_ - min_deviation_);
    return stats.num_bytes() + line_->num_bytes() + 1 + packed_len(stats.num_rows, num_bits);
  }
  IoResult<void> serialize(const ColumnStats& stats, ValueIterator<std::uint64_t>& values,
                           wendrix_common::Write& out) const override {
    KV_TRY(stats.serialize(out));
    const Line line = line_.value_or(Line{});
    KV_TRY(line.serialize(out));
    const std::uint8_t num_bits = bit_width(max_deviation_ - min_deviation_);
    KV_TRY(out.write_all(Bytes(&num_bits, 1)));
    BitStreamWriter packer;
    std::uint32_t pos = 0;
    while (auto v = values.next()) {
      KV_TRY(packer.append(*v - line.eval(pos), num_bits, out));
      ++pos;
    }
    return packer.flush_tail(out);
  }

 private:
  void collect_trained(std::uint64_t value) {
    const std::uint64_t dev = value + kOffset - line_->eval(count_);
    min_deviation_ = std::min(min_deviation_, dev);
    max_deviation_ = std::max(max_deviation_, dev);
    ++count_;
  }

  std::optional<Line> line_;
  std::vector<std::uint64_t> first_values_;
  std::uint64_t min_deviation_ = ~std::uint64_t{0};
  std::uint64_t max_deviation_ = 0;
  std::uint32_t count_ = 0;
};

// Fits a separate line to every 512 rows. While collecting, the minimum and gcd are not yet known,
// so blocks are sized on the raw values and estimate corrects for the gcd afterwards. serialize
// trains again on the normalised values, so its lines and widths are its own and the estimate is
// an approximation.
class BlockwiseLinearEstimator final : public ColumnCodecEstimator {
 public:
  void collect(std::uint64_t value) override {
    block_.push_back(value);
    if (block_.size() == kLinearBlockLen) {
      flush_block_estimate();
      block_.clear();
    }
  }
  void finalize() override {
    // Sizes the last, partly filled block. Without it, a column whose length is not a multiple of
    // 512 would be underestimated.
    if (!block_.empty()) flush_block_estimate();
    block_.clear();
  }
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    const std::uint64_t e = stats.num_bytes() + data_bytes_ + entry_bytes_ + 4;
    if (stats.gcd <= 1) return e;
    // Dividing by the gcd saves about floor(log2(gcd)) bits per row: 1000 rows with gcd 100 save
    // 1000 * 6 / 8 = 750 bytes.
    const float saving_f = static_cast<float>(stats.num_rows) *
                           std::floor(std::log2(static_cast<float>(stats.gcd))) * 0.125f;
    std::uint64_t saving = 0;
    if (saving_f > 0) {  // NaN and negatives give 0
      // Converting a float that does not fit the integer type is undefined, so values from 2^64 up
      // are clamped first.
      saving = saving_f >= 18446744073709551616.0f ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(saving_f);
    }
    return e > saving ? e - saving : 0;
  }
  IoResult<void> serialize(const ColumnStats& stats, ValueIterator<std::uint64_t>& values,
                           wendrix_common::Write& out) const override {
    KV_TRY(stats.serialize(out));
    const DividerU64 divider(stats.gcd);
    const std::uint64_t num_blocks = (std::uint64_t{stats.num_rows} + kLinearBlockLen - 1) / 512;
    std::vector<std::uint64_t> buffer;
    buffer.reserve(kLinearBlockLen);
    std::vector<std::uint8_t> entries;
    BitStreamWriter packer;
    for (std::uint64_t b = 0; b < num_blocks; ++b) {
      buffer.clear();
      while (buffer.size() < kLinearBlockLen) {
        auto v = values.next();
        if (!v) break;
        buffer.push_back(divider.divide(*v - stats.min_value));
      }
      // The statistics promised more rows than the iterator delivered.
      if (buffer.empty()) base::stop_thread("assertion failed: !buffer.is_empty()");
      const Line line = Line::train(buffer);
      std::uint64_t max_residual = 0;
      for (std::uint32_t j = 0; j < buffer.size(); ++j) {
        buffer[j] -= line.eval(j);
        max_residual = std::max(max_residual, buffer[j]);
      }
      const std::uint8_t num_bits = bit_width(max_residual);
      // One packer serves all blocks with no flush between them. A full block ends on a byte
      // boundary at any width, which is what lets the loader compute the block offsets.
      for (std::uint64_t r : buffer) KV_TRY(packer.append(r, num_bits, out));
      // Entries are held back in memory while the residuals go straight to `out`, because they
      // follow the packed data in the body.
      VInt{line.slope}.serialize_into_vec(entries);
      VInt{line.intercept}.serialize_into_vec(entries);
      entries.push_back(num_bits);
    }
    KV_TRY(packer.flush_tail(out));
    KV_TRY(out.write_all(entries));
    const std::uint32_t len = static_cast<std::uint32_t>(entries.size());
    std::uint8_t len_bytes[4];
    std::memcpy(len_bytes, &len, 4);
    return out.write_all(len_bytes);
  }

 private:
  void flush_block_estimate() {
    const Line line = Line::train(block_);
    std::uint64_t max_residual = 0;
    for (std::uint32_t j = 0; j < block_.size(); ++j) {
      max_residual = std::max(max_residual, block_[j] - line.eval(j));
    }
    data_bytes_ += packed_len(block_.size(), bit_width(max_residual));
    entry_bytes_ += line.num_bytes() + 1;
  }

  std::vector<std::uint64_t> block_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t entry_bytes_ = 0;
};

}  // namespace

std::unique_ptr<ColumnCodecEstimator> estimator(CodecType codec) {
  switch (codec) {
    case CodecType::kBitpacked:
      return std::make_unique<BitpackedEstimator>();
    case CodecType::kLinear:
      return std::make_unique<LinearEstimator>();
    case CodecType::kBlockwiseLinear:
      return std::make_unique<BlockwiseLinearEstimator>();
  }
  return nullptr;
}

IoResult<void> serialize_u64_based_column_values(const Iterable<std::uint64_t>& values,
                                                 std::span<const CodecType> codecs,
                                                 wendrix_common::Write& out) {
  std::vector<std::unique_ptr<ColumnCodecEstimator>> estimators;
  for (CodecType codec : codecs) estimators.push_back(estimator(codec));
  StatsCollector stats_collector;
  {
    // The iterator is used up by this pass, so the chosen codec gets a fresh one below. Both
    // passes must yield the same values in the same order, as the widths come from this one.
    auto it = values.boxed_iter();
    while (auto v = it->next()) {
      stats_collector.collect(*v);
      for (auto& e : estimators) e->collect(*v);
    }
  }
  for (auto& e : estimators) e->finalize();
  const ColumnStats stats = stats_collector.stats();
  std::optional<std::size_t> best;
  std::uint64_t best_estimate = 0;
  for (std::size_t i = 0; i < estimators.size(); ++i) {
    const auto estimate = estimators[i]->estimate(stats);
    if (!estimate) continue;
    if (!best || *estimate < best_estimate) {
      best = i;
      best_estimate = *estimate;
    }
  }
  // Reached with an empty codec list, or when Linear is the only choice for fewer than 512 rows.
  // Nothing has been written to `out` at this point.
  if (!best) return std::unexpected(IoError::invalid_data(kNoApplicableCodec));
  const std::uint8_t code = static_cast<std::uint8_t>(codecs[*best]);
  KV_TRY(out.write_all(Bytes(&code, 1)));
  auto it = values.boxed_iter();
  return estimators[*best]->serialize(stats, *it, out);
}

}  // namespace wendrix_columnar
