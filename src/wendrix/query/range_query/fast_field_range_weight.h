#pragma once
// A range answered from a field's fast-field column instead of its term dictionary. The bounds
// become an inclusive range in the column's value space: order-preserving u64 for numbers, dates
// and bools, dictionary ordinals for strings and bytes, addresses for IP fields. Float bounds take
// -0.0 and +0.0 as one value, though the columns keep them apart.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "wendrix/query/weight.h"
#include "wendrix/schema/term.h"
#include "wendrix_columnar/column_index/column.h"

namespace wendrix::query {

class FastFieldRangeWeight final : public Weight {
 public:
  explicit FastFieldRangeWeight(schema::BoundsRange<schema::Term> bounds)
      : bounds_(std::move(bounds)) {}

  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override;
  // "Const" with the boost-free score of a matching document.
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;

 private:
  schema::BoundsRange<schema::Term> bounds_;
};

using JsonValueBytes = schema::ValueBytes<std::vector<std::uint8_t>>;

// EmptyScorer when nothing can match, an all-documents scorer for a full column whose values all
// lie in the range, else a scan of the column.
ScorerBox search_on_u64_ff(wendrix_columnar::Column<std::uint64_t> column, Score boost,
                           const schema::BoundsRange<std::uint64_t>& bounds);
// The path's I64, U64 or F64 column against bounds of value_type, converted to its space.
Result<ScorerBox> search_on_json_numerical_field(const index::SegmentReader& reader,
                                                 std::string_view path, schema::Type value_type,
                                                 const schema::BoundsRange<JsonValueBytes>& bounds,
                                                 Score boost);
// None when the bounds match no address.
std::optional<wendrix_columnar::ValueRange<schema::Ipv6Addr>> bound_range_inclusive_ip(
    const schema::Bound<schema::Ipv6Addr>& lower, const schema::Bound<schema::Ipv6Addr>& upper,
    const schema::Ipv6Addr& min, const schema::Ipv6Addr& max);
// The 8 value bytes of a U64, I64, F64 or Date term, big-endian; InvalidArgument otherwise.
Result<std::uint64_t> term_u64_value(const schema::Term& term);
// A JSON term's value type code and payload (what follows its path and end-of-path byte);
// InvalidArgument "expected json type in term" without them.
Result<JsonValueBytes> json_typed_value(const schema::Term& term);

}  // namespace wendrix::query
