/*
 * Writes and reads a u128 column as bit-packed compact codes followed by their parameters and a
 * trailing length. serialize_compact_space_values builds the CompactSpace from the distinct
 * values, then walks the values again to pack one code per row. open_u128_as_compact_u64 strips
 * the header and passes the rest to CompactSpaceDecompressor::open, which starts from the length
 * at the end and checks parameters and codes before building a decompressor. Value range queries
 * become code ranges that run on the packed bits, and CompactSpaceU64Accessor exposes the codes
 * themselves.
 */
#include "wendrix_columnar/u128_based/u128_based.h"

#include <algorithm>
#include <cstring>

#include "base/thread.h"
#include "wendrix_columnar/u64_based/packed.h"
#include "wendrix_common/vint.h"

namespace wendrix_columnar {

using wendrix_common::Bytes;
using wendrix_common::IoError;
using wendrix_common::IoResult;
using wendrix_common::OwnedBytes;
using wendrix_common::VInt;
using wendrix_common::VIntU128;

IoResult<void> U128Header::serialize(wendrix_common::Write& out) const {
  KV_TRY(VInt{num_vals}.serialize(out));
  return out.write_all(Bytes(&codec_type, 1));
}

IoResult<U128Header> U128Header::deserialize(Bytes& in) {
  U128Header header;
  header.num_vals = static_cast<std::uint32_t>(KV_TRY(VInt::deserialize(in)).value);
  if (in.empty()) return std::unexpected(IoError::unexpected_eof());
  header.codec_type = in[0];
  in = in.subspan(1);
  if (header.codec_type != kCompactSpaceCodec) {
    return std::unexpected(IoError::invalid_data(kUnknownU128Code));
  }
  return header;
}

IoResult<CompactSpaceDecompressor> CompactSpaceDecompressor::open(const OwnedBytes& bytes) {
  const std::size_t n = bytes.len();
  if (n < 4) {
    return std::unexpected(IoError::invalid_data("Compact space values have no length field"));
  }
  std::uint32_t len;
  std::memcpy(&len, bytes.data() + n - 4, 4);
  // The length counts the 8 guard bytes, so a smaller one would make len - 8 wrap below.
  if (len < 8) return std::unexpected(IoError::unexpected_eof());
  if (len > n - 4) {
    return std::unexpected(IoError::invalid_data("Compact space parameters of " +
                                                 std::to_string(len) + " bytes do not fit"));
  }
  // For 397 body bytes and length 18 this is 397 - 4 - 18 + 8 = 383: 375 bytes of codes and 8 of
  // guard. The parameters are the next 10 bytes.
  const std::size_t codes_and_guard = n - 4 - len + 8;
  Bytes in = bytes.as_slice().subspan(codes_and_guard, len - 8);
  CompactSpaceParams params;
  params.min_value = KV_TRY(VIntU128::deserialize(in)).value;
  params.max_value = KV_TRY(VIntU128::deserialize(in)).value;
  params.num_vals = static_cast<std::uint32_t>(KV_TRY(VIntU128::deserialize(in)).value);
  if (in.empty()) return std::unexpected(IoError::unexpected_eof());
  params.num_bits = in[0];
  in = in.subspan(1);
  params.compact_space = KV_TRY(CompactSpace::deserialize(in));
  // Codes are 32-bit: a wider width is no encoding this codec writes.
  if (params.num_bits > 32) {
    return std::unexpected(
        IoError::invalid_data("Invalid bit width " + std::to_string(params.num_bits)));
  }
  auto unpacker = KV_TRY(unpacker_for_width(params.num_bits));
  KV_TRY(check_packed_len(codes_and_guard - 8, params.num_vals, params.num_bits));
  // A code outside the ranges would read as a value no range lookup can find: such a column is
  // refused whole rather than answering inconsistently. One pass over the packed codes.
  const std::uint32_t last_code = params.compact_space.last_code();
  for (RowId row = 0; row < params.num_vals; ++row) {
    const std::uint64_t code = unpacker.read_value(row, bytes.as_slice());
    if (code == 0 || code > last_code) {
      return std::unexpected(IoError::invalid_data("Compact space code " + std::to_string(code) +
                                                   " of row " + std::to_string(row) +
                                                   " lies outside its ranges"));
    }
  }
  // CompactSpaceU64Accessor looks up the codes of both bounds when it is built, so both must be
  // covered.
  for (u128 bound : {params.min_value, params.max_value}) {
    if (!params.compact_space.u128_to_compact(bound)) {
      return std::unexpected(IoError::invalid_data("Compact space bounds lie outside its ranges"));
    }
  }
  return CompactSpaceDecompressor(bytes, std::move(params), unpacker);
}

// Codes keep the order of values, so an inclusive value range becomes an inclusive code range for
// the unpacker to match. A bound in a blank moves inward: low to the start of the next range, high
// to the end of the previous one. With ranges 10..=12 and 100..=101, the query 20..=100 becomes
// codes 4..=4.
void CompactSpaceDecompressor::get_row_ids_for_value_range(ValueRange<u128> range, RowRange rows,
                                                           std::vector<RowId>& hits) const {
  const auto& ranges = params_.compact_space.ranges();
  // Cleared before the early returns, so a query that matches nothing leaves no old rows behind.
  hits.clear();
  if (range.high < range.low || ranges.empty()) return;
  const RowId end = std::min(rows.end, params_.num_vals);
  if (rows.begin >= end) return;
  const auto low = u128_to_compact(range.low);
  const auto high = u128_to_compact(range.high);
  if (!low && !high && low.error() == high.error()) return;  // one blank holds both bounds
  std::uint32_t low_code;
  if (low) {
    low_code = *low;
  } else {
    // The error counts the ranges below the bound; if that is all of them, no stored value reaches
    // low. For high, 0 likewise means that no range starts low enough.
    if (low.error() >= ranges.size()) return;
    low_code = ranges[low.error()].compact_start;
  }
  std::uint32_t high_code;
  if (high) {
    high_code = *high;
  } else {
    if (high.error() == 0) return;
    const CoveredRange& below = ranges[high.error() - 1];
    high_code = below.compact_start + static_cast<std::uint32_t>(below.end - below.start);
  }
  if (low_code > high_code) return;
  auto done = unpacker_.get_ids_for_value_range(low_code, high_code, rows.begin, end,
                                                data_.as_slice(), hits);
  if (!done) base::stop_thread(done.error().to_string());
}

namespace {
// open refuses bounds that have no code, so the fallback 0 is not reached for a decompressor it
// built.
std::uint32_t code_of_bound(const CompactSpaceDecompressor& d, u128 value) {
  auto code = d.u128_to_compact(value);
  return code ? *code : 0;
}
}  // namespace

// The codes are read from decompressor_, not from the moved-from parameter. This relies on
// decompressor_ being declared before min_code_ and max_code_, since members are initialised in
// declaration order.
CompactSpaceU64Accessor::CompactSpaceU64Accessor(CompactSpaceDecompressor decompressor)
    : decompressor_(std::move(decompressor)),
      min_code_(code_of_bound(decompressor_, decompressor_.min_value())),
      max_code_(code_of_bound(decompressor_, decompressor_.max_value())) {}

void CompactSpaceU64Accessor::get_row_ids_for_value_range(ValueRange<std::uint64_t> range,
                                                          RowRange rows,
                                                          std::vector<RowId>& hits) const {
  // Going through values reuses the bound handling of the value query: code 4 becomes 100, which
  // maps back to 4.
  const u128 low = decompressor_.compact_to_u128(static_cast<std::uint32_t>(range.low));
  const u128 high = decompressor_.compact_to_u128(static_cast<std::uint32_t>(range.high));
  decompressor_.get_row_ids_for_value_range({low, high}, rows, hits);
}

IoResult<void> serialize_compact_space_values(const Iterable<u128>& values,
                                              wendrix_common::Write& out) {
  std::vector<u128> distinct;
  std::uint32_t count = 0;
  {
    auto it = values.boxed_iter();
    while (auto v = it->next()) {
      distinct.push_back(*v);
      ++count;
    }
  }
  // unique drops only neighbouring duplicates, so it needs the sort; get_compact_space needs
  // ascending input too.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // An empty column takes 0 for both bounds. Its space is the range 0..=0, where 0 has code 1, so
  // num_bits becomes 1.
  const u128 min_value = distinct.empty() ? 0 : distinct.front();
  const u128 max_value = distinct.empty() ? 0 : distinct.back();
  const CompactSpace space = get_compact_space(distinct, count, kCostPerBlank);
  distinct = {};
  const auto max_code = space.u128_to_compact(max_value);
  if (!max_code) base::stop_thread("could not convert max value to compact space");
  // The width below is derived from max_code, so it must be the largest code in the space.
  if (*max_code != space.last_code()) {
    base::stop_thread("assertion failed: `(left == right)`\n  left: `" + std::to_string(*max_code) +
                      "`,\n right: `" + std::to_string(space.last_code()) + "`");
  }
  const std::uint8_t num_bits = static_cast<std::uint8_t>(num_bits_u128(*max_code));

  KV_TRY((U128Header{count, kCompactSpaceCodec}.serialize(out)));
  wendrix_bitpacker::BitStreamWriter packer;
  {
    auto it = values.boxed_iter();
    while (auto v = it->next()) {
      const auto code = space.u128_to_compact(*v);
      if (!code) return std::unexpected(IoError::invalid_data(kUnconvertibleValue));
      KV_TRY(packer.append(*code, num_bits, out));
    }
  }
  // The last partial byte must be out before the guard, or the guard would land in front of it.
  KV_TRY(packer.flush_tail(out));
  const std::uint8_t guard[8] = {};
  KV_TRY(out.write_all(guard));

  // Created after the guard is written, so it counts the parameter bytes alone; the length below
  // adds 8 for the guard.
  wendrix_common::CountingWriter<wendrix_common::Write*> params(&out);
  KV_TRY(VIntU128{min_value}.serialize(params));
  KV_TRY(VIntU128{max_value}.serialize(params));
  KV_TRY(VIntU128{count}.serialize(params));
  KV_TRY(params.write_all(Bytes(&num_bits, 1)));
  KV_TRY(space.serialize(params));
  const std::uint32_t len = static_cast<std::uint32_t>(8 + params.written_bytes());
  std::uint8_t len_bytes[4];
  std::memcpy(len_bytes, &len, 4);
  return out.write_all(len_bytes);
}

IoResult<std::shared_ptr<const CompactSpaceU64Accessor>> open_u128_as_compact_u64(
    const OwnedBytes& bytes) {
  Bytes in = bytes.as_slice();
  KV_TRY(U128Header::deserialize(in));
  // What the header leaves in in gives the offset of the body: of 400 bytes 397 remain, so the
  // slice starts at 3.
  auto rest = KV_TRY(bytes.slice({bytes.len() - in.size(), bytes.len()}));
  auto decompressor = KV_TRY(CompactSpaceDecompressor::open(rest));
  return std::make_shared<const CompactSpaceU64Accessor>(std::move(decompressor));
}

}  // namespace wendrix_columnar
