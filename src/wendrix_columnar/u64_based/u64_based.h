#pragma once
// u64 column values: one codec byte, then that codec's body.
//
//   0 Bitpacked        stats | (v - min) / gcd packed at width w(amplitude)
//   1 Linear           stats | VInt slope | VInt intercept | u8 num_bits | residuals packed
//   2 BlockwiseLinear  stats | residuals of every 512-row block, one stream | per block
//                      (VInt slope, VInt intercept, u8 num_bits) | u32 LE length of the entries
// stats are four VInts (column_stats.h); packed runs are little-endian 64-bit words, least
// significant bit first, the unfinished word cut to ceil(bits / 8) bytes.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "wendrix_bitpacker/bitpacker.h"
#include "wendrix_columnar/column_values/column_values.h"
#include "wendrix_columnar/column_values/monotonic_mapping.h"
#include "wendrix_columnar/u64_based/column_stats.h"
#include "wendrix_columnar/u64_based/line.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"
#include "wendrix_common/writer.h"

namespace wendrix_columnar {

using wendrix_common::IoResult;
using wendrix_common::OwnedBytes;

enum class CodecType : std::uint8_t { kBitpacked = 0, kLinear = 1, kBlockwiseLinear = 2 };

inline constexpr const char* kFailedToReadCodecType = "Failed to read codec type";
inline constexpr const char* kNoApplicableCodec = "No available applicable codec.";
inline constexpr std::uint32_t kLinearBlockLen = 512;

// The width a packed run needs for values up to v: 0, the significant bits below 2^56, else 64.
std::uint8_t bit_width(std::uint64_t v);

class BitpackedReader final : public ColumnValuesBase<BitpackedReader, std::uint64_t> {
 public:
  BitpackedReader(OwnedBytes data, ColumnStats stats, wendrix_bitpacker::BitUnpacker unpacker)
      : data_(std::move(data)), stats_(stats), unpacker_(unpacker) {}

  std::uint64_t get_val(RowId row) const override {
    return stats_.min_value + stats_.gcd * unpacker_.read_value(row, data_.as_slice());
  }
  void get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                   std::vector<RowId>& hits) const override;
  std::uint64_t min_value() const override { return stats_.min_value; }
  std::uint64_t max_value() const override { return stats_.max_value; }
  std::uint32_t num_vals() const override { return stats_.num_rows; }

  const ColumnStats& stats() const { return stats_; }

  // Batch decoding with the buffer held in locals: stores into the output cannot alias the
  // reader's own fields, so nothing is reloaded per value. Same results as get_val.
  void decode_range(std::uint64_t start, std::uint64_t* out, std::size_t n) const;
  void decode_rows(const RowId* rows, std::uint64_t* out, std::size_t n) const;

 private:
  OwnedBytes data_;
  ColumnStats stats_;
  wendrix_bitpacker::BitUnpacker unpacker_;
};

class LinearReader final : public ColumnValuesBase<LinearReader, std::uint64_t> {
 public:
  LinearReader(OwnedBytes data, ColumnStats stats, Line line,
               wendrix_bitpacker::BitUnpacker unpacker)
      : data_(std::move(data)), stats_(stats), line_(line), unpacker_(unpacker) {}

  std::uint64_t get_val(RowId row) const override {
    return line_.eval(row) + unpacker_.read_value(row, data_.as_slice());
  }
  std::uint64_t min_value() const override { return stats_.min_value; }
  std::uint64_t max_value() const override { return stats_.max_value; }
  std::uint32_t num_vals() const override { return stats_.num_rows; }

  const Line& line() const { return line_; }

 private:
  OwnedBytes data_;
  ColumnStats stats_;
  Line line_;
  wendrix_bitpacker::BitUnpacker unpacker_;
};

struct BlockwiseLinearBlock {
  Line line;
  wendrix_bitpacker::BitUnpacker unpacker;
  std::uint64_t data_start_offset;
};

class BlockwiseLinearReader final : public ColumnValuesBase<BlockwiseLinearReader, std::uint64_t> {
 public:
  BlockwiseLinearReader(std::shared_ptr<const std::vector<BlockwiseLinearBlock>> blocks,
                        OwnedBytes data, ColumnStats stats)
      : blocks_(std::move(blocks)),
        last_block_(blocks_->empty() ? 0 : blocks_->size() - 1),
        data_(std::move(data)),
        stats_(stats) {}

  std::uint64_t get_val(RowId row) const override {
    // Clamped, so a row past the column reads some value but never outside the block table.
    const BlockwiseLinearBlock& block = (*blocks_)[std::min<std::size_t>(row >> 9, last_block_)];
    const std::uint32_t j = row & 511;
    const std::uint64_t normalised =
        block.line.eval(j) +
        block.unpacker.read_value(j, data_.as_slice().subspan(block.data_start_offset));
    return normalised * stats_.gcd + stats_.min_value;
  }
  std::uint64_t min_value() const override { return stats_.min_value; }
  std::uint64_t max_value() const override { return stats_.max_value; }
  std::uint32_t num_vals() const override { return stats_.num_rows; }

  const std::vector<BlockwiseLinearBlock>& blocks() const { return *blocks_; }

 private:
  std::shared_ptr<const std::vector<BlockwiseLinearBlock>> blocks_;  // never empty
  std::size_t last_block_;
  OwnedBytes data_;
  ColumnStats stats_;
};

// Loaders of the bodies (the bytes after the codec byte). Every length, width and packed size is
// checked here, so the readers never read outside their buffer.
struct BitpackedCodec {
  static IoResult<BitpackedReader> load(const OwnedBytes& body);
};
struct LinearCodec {
  static IoResult<LinearReader> load(const OwnedBytes& body);
};
struct BlockwiseLinearCodec {
  static IoResult<BlockwiseLinearReader> load(const OwnedBytes& body);
};

// Fed every value once, then finalized, asked for its estimate and, when chosen, serializes.
class ColumnCodecEstimator {
 public:
  virtual ~ColumnCodecEstimator() = default;
  virtual void collect(std::uint64_t value) = 0;
  virtual void finalize() {}
  // The body size in bytes; none when the codec cannot encode these values.
  virtual std::optional<std::uint64_t> estimate(const ColumnStats& stats) const = 0;
  virtual IoResult<void> serialize(const ColumnStats& stats, ValueIterator<std::uint64_t>& values,
                                   wendrix_common::Write& out) const = 0;
};

std::unique_ptr<ColumnCodecEstimator> estimator(CodecType codec);

// Picks the allowed codec with the smallest estimate (the earlier one on ties) and writes its
// code byte and body. values is read twice.
IoResult<void> serialize_u64_based_column_values(const Iterable<std::uint64_t>& values,
                                                 std::span<const CodecType> codecs,
                                                 wendrix_common::Write& out);

inline constexpr CodecType kDefaultCodecs[] = {CodecType::kBitpacked, CodecType::kBlockwiseLinear};
inline constexpr CodecType kStartOffsetCodecs[] = {CodecType::kBitpacked, CodecType::kLinear};

// The codec's reader inside the view that reads it as T.
template <MappableToU64 T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(
    const OwnedBytes& bytes) {
  using Out = std::shared_ptr<const ColumnValues<T>>;
  if (bytes.len() == 0 || bytes[0] > 2) {
    return std::unexpected(wendrix_common::IoError::invalid_data(kFailedToReadCodecType));
  }
  auto body = KV_TRY(bytes.slice({1, bytes.len()}));
  switch (static_cast<CodecType>(bytes[0])) {
    case CodecType::kBitpacked: {
      auto reader = KV_TRY(BitpackedCodec::load(body));
      return Out(std::make_shared<const MonotonicMappingColumn<BitpackedReader, ToTypeMapping<T>>>(
          std::move(reader)));
    }
    case CodecType::kLinear: {
      auto reader = KV_TRY(LinearCodec::load(body));
      return Out(std::make_shared<const MonotonicMappingColumn<LinearReader, ToTypeMapping<T>>>(
          std::move(reader)));
    }
    case CodecType::kBlockwiseLinear: {
      auto reader = KV_TRY(BlockwiseLinearCodec::load(body));
      return Out(
          std::make_shared<const MonotonicMappingColumn<BlockwiseLinearReader, ToTypeMapping<T>>>(
              std::move(reader)));
    }
  }
  return std::unexpected(wendrix_common::IoError::invalid_data(kFailedToReadCodecType));
}

}  // namespace wendrix_columnar
