#pragma once
// Bucket keys: the intermediate keys that collectors make and merges match, the final keys of
// results, the elements of composite keys, and the text a final key is written as.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "wendrix/schema/ip_addr.h"

namespace wendrix::aggregation {

using schema::Ipv6Addr;

// A date element of a composite key: nanoseconds since the Unix epoch.
struct DateTimeNanos {
  std::int64_t nanos = 0;
  bool operator==(const DateTimeNanos&) const = default;
};

struct NullKey {
  bool operator==(const NullKey&) const = default;
};

// The final key of a bucket, and the form of a `missing` value in requests.
struct Key {
  enum class Kind : std::uint8_t { kStr, kI64, kU64, kF64 };
  // Alternatives in Kind order.
  std::variant<std::string, std::int64_t, std::uint64_t, double> value;

  static Key str(std::string s) { return Key{std::move(s)}; }
  static Key i64(std::int64_t v) { return Key{v}; }
  static Key u64(std::uint64_t v) { return Key{v}; }
  static Key f64(double v) { return Key{v}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // Str as is, integers in decimal, F64 by f64_key_text.
  std::string to_string() const;
  // Str("a"), I64(-1), U64(1), F64(1.5).
  std::string debug_string() const;
  // Same variant and payload; F64 as for IntermediateKey.
  friend bool operator==(const Key& a, const Key& b);
};

// The key of a terms bucket or a range bucket entry before finalisation.
struct IntermediateKey {
  enum class Kind : std::uint8_t { kIpAddr, kBool, kStr, kF64, kI64, kU64 };
  // Alternatives in Kind order. IPv4 addresses are held IPv4-mapped.
  std::variant<Ipv6Addr, bool, std::string, double, std::int64_t, std::uint64_t> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // Bool becomes U64 0 or 1, an address its text; the rest keep variant and payload.
  Key into_key() &&;
  // Same variant and payload. F64 payloads match by bit pattern, so 0.0 and -0.0 are two keys,
  // and every NaN matches every other NaN: NaN keys gather in one bucket instead of one bucket
  // per document.
  friend bool operator==(const IntermediateKey& a, const IntermediateKey& b);
};

// One element of a composite bucket's key, one per source, before finalisation.
struct CompositeIntermediateKey {
  enum class Kind : std::uint8_t { kBool, kStr, kF64, kI64, kU64, kDateTime, kIpAddr, kNull };
  // Alternatives in Kind order.
  std::variant<bool, std::string, double, std::int64_t, std::uint64_t, DateTimeNanos, Ipv6Addr,
               NullKey>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // Equality as IntermediateKey's; two Null elements are equal.
  friend bool operator==(const CompositeIntermediateKey& a, const CompositeIntermediateKey& b);
};

// An element of a final composite bucket's key.
struct CompositeKey {
  enum class Kind : std::uint8_t { kBool, kStr, kI64, kU64, kF64, kNull };
  std::variant<bool, std::string, std::int64_t, std::uint64_t, double, NullKey> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const CompositeKey& a, const CompositeKey& b);
};

// A date becomes I64 milliseconds (truncated toward zero), an address its text.
CompositeKey into_composite_key(CompositeIntermediateKey key);

// The shortest digits that read back to the same double, in plain notation: 100 for 100.0,
// 0.0000001 for 1e-7, -0 for negative zero, NaN, inf and -inf.
std::string f64_key_text(double v);
// Float keys in a total order: numbers by value (so -0 and 0 are equal), every NaN equal to
// every other and after every number. Negative, zero or positive.
int compare_f64_keys(double a, double b);

// Dotted IPv4 for an IPv4-mapped address, else the RFC 5952 text.
std::string ip_key_text(const Ipv6Addr& addr);

// Hashes consistent with the equalities above (an F64 by its bit pattern, all NaNs alike).
struct IntermediateKeyHash {
  std::size_t operator()(const IntermediateKey& key) const;
};
struct CompositeIntermediateKeyHash {
  std::size_t operator()(const CompositeIntermediateKey& key) const;
};

}  // namespace wendrix::aggregation
