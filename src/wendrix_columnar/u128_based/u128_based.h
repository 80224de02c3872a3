#pragma once
// u128 column values (IP addresses), compact-space codec:
//
//   VInt num_vals | u8 codec 1 | codes packed at num_bits | 8 zero guard bytes |
//   VIntU128 min | VIntU128 max | VIntU128 num_vals | u8 num_bits | compact space |
//   u32 LE length = 8 + parameter bytes (the guard counted, the field itself not)
// The guard keeps the unpacker's 8-byte read of any code inside the bytes.

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "wendrix_bitpacker/bitpacker.h"
#include "wendrix_columnar/column_values/column_values.h"
#include "wendrix_columnar/column_values/monotonic_mapping.h"
#include "wendrix_columnar/u128_based/compact_space.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"
#include "wendrix_common/writer.h"

namespace wendrix_columnar {

inline constexpr std::uint8_t kCompactSpaceCodec = 1;
inline constexpr const char* kUnknownU128Code = "Unknown code `{code}.`";
inline constexpr const char* kUnconvertibleValue =
    "Could not convert value to compact_space. This is a bug.";

struct U128Header {
  std::uint32_t num_vals = 0;
  std::uint8_t codec_type = kCompactSpaceCodec;

  wendrix_common::IoResult<void> serialize(wendrix_common::Write& out) const;
  static wendrix_common::IoResult<U128Header> deserialize(wendrix_common::Bytes& in);
};

struct CompactSpaceParams {
  u128 min_value = 0;
  u128 max_value = 0;
  std::uint32_t num_vals = 0;
  std::uint8_t num_bits = 0;
  CompactSpace compact_space;
};

class CompactSpaceDecompressor final : public ColumnValuesBase<CompactSpaceDecompressor, u128> {
 public:
  // bytes: everything after the header.
  static wendrix_common::IoResult<CompactSpaceDecompressor> open(
      const wendrix_common::OwnedBytes& bytes);

  u128 get_val(RowId row) const override { return compact_to_u128(code(row)); }
  void get_row_ids_for_value_range(ValueRange<u128> range, RowRange rows,
                                   std::vector<RowId>& hits) const override;
  u128 min_value() const override { return params_.min_value; }
  u128 max_value() const override { return params_.max_value; }
  std::uint32_t num_vals() const override { return params_.num_vals; }

  std::uint32_t code(RowId row) const {
    return static_cast<std::uint32_t>(unpacker_.read_value(row, data_.as_slice()));
  }
  u128 compact_to_u128(std::uint32_t code) const {
    return params_.compact_space.compact_to_u128(code);
  }
  std::expected<std::uint32_t, std::size_t> u128_to_compact(u128 value) const {
    return params_.compact_space.u128_to_compact(value);
  }
  const CompactSpaceParams& params() const { return params_; }

 private:
  CompactSpaceDecompressor(wendrix_common::OwnedBytes data, CompactSpaceParams params,
                           wendrix_bitpacker::BitUnpacker unpacker)
      : data_(std::move(data)), params_(std::move(params)), unpacker_(unpacker) {}

  wendrix_common::OwnedBytes data_;
  CompactSpaceParams params_;
  wendrix_bitpacker::BitUnpacker unpacker_;
};

// The compact codes of an IP address column as u64 values; compact_to_u128 turns a code back.
class CompactSpaceU64Accessor final
    : public ColumnValuesBase<CompactSpaceU64Accessor, std::uint64_t> {
 public:
  explicit CompactSpaceU64Accessor(CompactSpaceDecompressor decompressor);

  std::uint64_t get_val(RowId row) const override { return decompressor_.code(row); }
  void get_row_ids_for_value_range(ValueRange<std::uint64_t> range, RowRange rows,
                                   std::vector<RowId>& hits) const override;
  std::uint64_t min_value() const override { return min_code_; }
  std::uint64_t max_value() const override { return max_code_; }
  std::uint32_t num_vals() const override { return decompressor_.num_vals(); }

  u128 compact_to_u128(std::uint32_t code) const { return decompressor_.compact_to_u128(code); }
  const CompactSpace& compact_space() const { return decompressor_.params().compact_space; }

 private:
  CompactSpaceDecompressor decompressor_;
  std::uint32_t min_code_;
  std::uint32_t max_code_;
};

// Writes the whole encoding of the values (row order); values is read twice.
wendrix_common::IoResult<void> serialize_compact_space_values(const Iterable<u128>& values,
                                                              wendrix_common::Write& out);

wendrix_common::IoResult<std::shared_ptr<const CompactSpaceU64Accessor>> open_u128_as_compact_u64(
    const wendrix_common::OwnedBytes& bytes);

// The decompressor inside the view that reads it as T (u128 or Ipv6Addr).
template <MappableToU128 T>
wendrix_common::IoResult<std::shared_ptr<const ColumnValues<T>>> open_u128_mapped(
    const wendrix_common::OwnedBytes& bytes) {
  wendrix_common::Bytes in = bytes.as_slice();
  KV_TRY(U128Header::deserialize(in));
  auto rest = KV_TRY(bytes.slice({bytes.len() - in.size(), bytes.len()}));
  auto decompressor = KV_TRY(CompactSpaceDecompressor::open(rest));
  return std::shared_ptr<const ColumnValues<T>>(
      std::make_shared<const MonotonicMappingColumn<CompactSpaceDecompressor, ToTypeMapping<T>>>(
          std::move(decompressor)));
}

}  // namespace wendrix_columnar
