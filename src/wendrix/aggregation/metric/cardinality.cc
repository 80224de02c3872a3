/*
 * Estimates the number of distinct values per parent bucket by hashing salted value bytes into a
 * sketch. Numeric and address values are hashed while documents are collected; string columns only
 * gather term ordinals then, and the terms are looked up and hashed when the bucket's result is
 * taken. A bucket must exist before documents are collected into it, so prepare_max_bucket has to
 * cover its id first. Finished sketches go into the intermediate results, where a union merges
 * them.
 */
#include "wendrix/aggregation/metric/cardinality.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/thread.h"
#include "wendrix/aggregation/intermediate_agg_result.h"
#include "wendrix_columnar/u128_based/u128_based.h"
#include "wendrix_common/murmurhash3.h"

namespace wendrix::aggregation {
namespace {

// Marks a document without a value in a string column. It has to be compared as a full 64-bit
// value, before an ordinal is cut to its low 32 bits.
constexpr std::uint64_t kMissingOrd = std::numeric_limits<std::uint64_t>::max();

// Writes the low byte first by shifting, so the bytes, and the hashes made from them, don't depend
// on the host's byte order: 0x0102 gives 02 01 and six zeros.
void append_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The bytes of the request's missing key, by its variant.
std::vector<std::uint8_t> missing_key_bytes(const Key& key) {
  std::vector<std::uint8_t> out;
  switch (key.kind()) {
    case Key::Kind::kStr: {
      const auto& s = std::get<std::string>(key.value);
      out.assign(s.begin(), s.end());
      // The text is closed by a 0xFF byte: "ab" gives 61 62 FF.
      out.push_back(0xFF);
      break;
    }
    case Key::Kind::kF64: {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(std::get<double>(key.value));
      constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
      // Maps doubles to integers that sort in the same order: non-negative values get the top bit
      // set, negative ones have all bits flipped. 1.0 goes from 0x3FF0000000000000 to
      // 0xBFF0000000000000, and -1.0 becomes 0x400FFFFFFFFFFFFF.
      append_le64(out, (bits & kTop) == 0 ? bits | kTop : ~bits);
      break;
    }
    case Key::Kind::kI64:
      append_le64(out, static_cast<std::uint64_t>(std::get<std::int64_t>(key.value)));
      break;
    case Key::Kind::kU64:
      append_le64(out, std::get<std::uint64_t>(key.value));
      break;
  }
  return out;
}

}  // namespace

// Puts the salt before the value so that equal bytes under different salts hash as different
// values. Changing the salt, the seed or the byte layout changes the hashes, and sketches built
// both ways would count a shared value twice when merged.
void CardinalityCollector::insert(std::span<const std::uint8_t> bytes) {
  std::uint8_t small[64];
  std::vector<std::uint8_t> large;
  std::span<const std::uint8_t> salted;
  // Up to 63 bytes fit the stack buffer along with the salt, which avoids an allocation for short
  // values; 64 bytes or more take the heap path.
  if (bytes.size() < sizeof small) {
    small[0] = salt;
    std::copy(bytes.begin(), bytes.end(), small + 1);
    salted = {small, bytes.size() + 1};
  } else {
    large.reserve(bytes.size() + 1);
    large.push_back(salt);
    large.insert(large.end(), bytes.begin(), bytes.end());
    salted = large;
  }
  const wendrix_common::Hash128 h = wendrix_common::murmurhash3_x64_128(salted, kCardinalitySeed);
  sketch.update(hll_coupon(h.h1, h.h2));
}

void CardinalityCollector::insert_u64(std::uint64_t v) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  insert(bytes);
}

// A value present in both sketches counts once after the union, so partial estimates must be
// merged this way and never added up. The salts are not compared; both sides are expected to come
// from the same kind of column.
void CardinalityCollector::merge_fruits(const CardinalityCollector& other) {
  sketch.union_with(other.sketch);
}

// Drops the fraction, so an estimate of 41.9 is reported as 41.
double CardinalityCollector::finalize() const { return std::trunc(sketch.estimate()); }

SegmentCardinalityCollector::SegmentCardinalityCollector(
    ColumnType column_type, std::size_t accessor_idx, const U64Column& accessor,
    std::optional<std::uint64_t> missing_value_for_accessor)
    : accessor_idx_(accessor_idx),
      accessor_(accessor),
      column_type_(column_type),
      missing_value_for_accessor_(missing_value_for_accessor) {
  // Bucket 0 exists from the start, so collecting into it works without a prior prepare call.
  buckets_.push_back(fresh());
}

// New buckets are made here so that each carries the column type as its salt.
SegmentCardinalityCollector::Bucket SegmentCardinalityCollector::fresh() const {
  Bucket b;
  b.cardinality.salt = static_cast<std::uint8_t>(column_type_);
  return b;
}

std::string SegmentCardinalityCollector::debug_string() const {
  return "SegmentCardinalityCollector { column_type: " +
         std::string(wendrix_columnar::name(column_type_)) +
         ", buckets: " + std::to_string(buckets_.size()) + " }";
}

// Bucket ids index the vector directly, so a highest id of 3 needs four buckets. A lower id than
// before changes nothing.
wendrix::Result<void> SegmentCardinalityCollector::prepare_max_bucket(BucketId max_bucket,
                                                                      AggregationsSegmentCtx&) {
  while (buckets_.size() <= max_bucket) buckets_.push_back(fresh());
  return {};
}

wendrix::Result<void> SegmentCardinalityCollector::collect(BucketId parent,
                                                           std::span<const DocId> docs,
                                                           AggregationsSegmentCtx& ctx) {
  auto& block = ctx.column_block_accessor;
  // Fills the block that every branch below reads, using the missing value if one is set.
  block.fetch_block_with_missing(docs, accessor_, missing_value_for_accessor_);
  if (parent >= buckets_.size()) base::stop_thread("cardinality bucket id beyond its buckets");
  Bucket& bucket = buckets_[parent];
  switch (column_type_) {
    case ColumnType::kStr:
      // Ordinals are kept instead of terms, which delays the dictionary lookups until the result
      // is taken.
      bucket.entries.insert(block.vals.begin(), block.vals.end());
      return {};
    case ColumnType::kIpAddr: {
      // The fetched values of an address column are compact codes, not addresses. Each must be
      // expanded to its 128 bits before hashing, as the sketch has to see the address itself.
      const auto* compact =
          dynamic_cast<const wendrix_columnar::CompactSpaceU64Accessor*>(accessor_.values.get());
      if (compact == nullptr) {
        return std::unexpected(WendrixError(AggregationError::internal_error(
            "Type mismatch: Could not downcast to CompactSpaceU64Accessor")));
      }
      for (std::uint64_t code : block.vals) {
        const wendrix_columnar::u128 addr =
            compact->compact_to_u128(static_cast<std::uint32_t>(code));
        std::uint8_t bytes[16];
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(addr >> (8 * i));
        bucket.cardinality.insert(bytes);
      }
      return {};
    }
    // Other types hash the column's 64-bit form directly; the salt keeps equal numbers of
    // different types apart.
    default:
      for (std::uint64_t code : block.vals) bucket.cardinality.insert_u64(code);
      return {};
  }
}

wendrix::Result<void> SegmentCardinalityCollector::hash_terms(AggregationsSegmentCtx& ctx,
                                                              Bucket& bucket) const {
  const CardinalityAggReqData& data = ctx.per_request.cardinality_req_data.at(accessor_idx_);
  bool has_missing = false;
  std::vector<std::uint64_t> ords;
  ords.reserve(bucket.entries.size());
  for (std::uint64_t e : bucket.entries) {
    if (e == kMissingOrd) {
      has_missing = true;
    } else {
      ords.push_back(e & 0xFFFF'FFFFu);
    }
  }
  // The ordinals are sorted for sorted_ords_to_terms, which walks the dictionary and passes each
  // term to the callback.
  std::sort(ords.begin(), ords.end());
  if (!ords.empty() && data.str_dict_column) {
    std::vector<std::uint8_t> buf;
    const auto& dictionary = *data.str_dict_column->bytes.dictionary;
    auto streamed = dictionary.sorted_ords_to_terms(ords, [&](std::span<const std::uint8_t> term) {
      buf.clear();
      // The term's length comes first, as eight bytes: "ab" is hashed as 02, seven zeros, 61 62.
      append_le64(buf, term.size());
      buf.insert(buf.end(), term.begin(), term.end());
      bucket.cardinality.insert(buf);
    });
    if (!streamed) return std::unexpected(WendrixError(std::move(streamed.error())));
  }
  if (has_missing) {
    if (!data.missing) {
      base::stop_thread("Found sentinel value u64::MAX for term_ord but `missing` is not set");
    }
    bucket.cardinality.insert(missing_key_bytes(*data.missing));
  }
  return {};
}

wendrix::Result<void> SegmentCardinalityCollector::add_intermediate_aggregation_result(
    AggregationsSegmentCtx& ctx, IntermediateAggregationResults& results, BucketId parent) {
  while (buckets_.size() <= parent) buckets_.push_back(fresh());
  // Takes the bucket out and leaves a new one in its place, so a second call for the same parent
  // reports only what was collected in between.
  Bucket bucket = std::exchange(buckets_[parent], fresh());
  const std::string name = ctx.per_request.cardinality_req_data.at(accessor_idx_).name;
  // Must run before the sketch is moved into the metric, since string terms enter it only here. If
  // the lookup fails, nothing is pushed.
  if (column_type_ == ColumnType::kStr) KV_TRY(hash_terms(ctx, bucket));
  IntermediateMetricResult metric{IntermediateMetricResult::Kind::kCardinality,
                                  std::move(bucket.cardinality)};
  return results.push(name, IntermediateAggregationResult{std::move(metric)});
}

}  // namespace wendrix::aggregation
