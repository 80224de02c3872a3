#pragma once
// The borrowed view through which every consumer reads document values, whatever holds them:
// a ReferenceValue is a leaf, an array (a range of element values) or an object (a range of
// (key, value) pairs). Leaves borrow from the value they were taken from, except a
// pre-tokenized string, which the leaf owns as a fresh copy.
//
// A value type V opts in with a free function `as_value(const V&)` returning its
// ReferenceValue<ArrayRange, ObjectRange>; elements of ArrayRange are again such values, and
// ObjectRange yields pairs that bind as `auto&& [key, value]`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "wendrix/schema/ip_addr.h"
#include "wendrix/tokenizer/pre_tokenized_string.h"
#include "wendrix_common/date_time.h"

namespace wendrix::schema::document {

using tokenizer::PreTokenizedString;
using wendrix_common::DateTime;

struct NullLeaf {
  friend bool operator==(const NullLeaf&, const NullLeaf&) = default;
};
// The facet's encoded path (segments joined by 0x00).
struct FacetLeaf {
  std::string_view encoded;
  friend bool operator==(const FacetLeaf&, const FacetLeaf&) = default;
};
struct BytesLeaf {
  std::span<const std::uint8_t> bytes;
};

// One leaf of the view; the alternatives in leaf-kind order (0 Null .. 10 PreTokStr), the
// numbering the compact document and the codec share.
using ReferenceValueLeaf =
    std::variant<NullLeaf, std::string_view, std::uint64_t, std::int64_t, double, DateTime,
                 FacetLeaf, BytesLeaf, Ipv6Addr, bool, PreTokenizedString>;

enum class LeafKind : std::uint8_t {
  kNull = 0,
  kStr = 1,
  kU64 = 2,
  kI64 = 3,
  kF64 = 4,
  kDate = 5,
  kFacet = 6,
  kBytes = 7,
  kIpAddr = 8,
  kBool = 9,
  kPreTokStr = 10,
};

inline LeafKind leaf_kind(const ReferenceValueLeaf& leaf) {
  return static_cast<LeafKind>(leaf.index());
}

template <class ArrayRange, class ObjectRange>
struct ReferenceValue {
  std::variant<ReferenceValueLeaf, ArrayRange, ObjectRange> value;

  const ReferenceValueLeaf* as_leaf() const { return std::get_if<0>(&value); }
  ReferenceValueLeaf* as_leaf() { return std::get_if<0>(&value); }
  ArrayRange* as_array() { return std::get_if<1>(&value); }
  ObjectRange* as_object() { return std::get_if<2>(&value); }
};

}  // namespace wendrix::schema::document
