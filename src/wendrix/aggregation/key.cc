/*
 * Compares, hashes, orders and prints bucket keys, and turns intermediate keys into final ones.
 * Equality and hashing each go through one template over the variant inside the key, and the two
 * must agree: keys that compare equal have to hash alike, or a hash map would split one bucket in
 * two. Conversion writes addresses as text and moves strings out of the key it consumes. The plain
 * and debug forms share one function for float text.
 */
#include "wendrix/aggregation/key.h"

#include <bit>
#include <cmath>
#include <functional>
#include <string_view>

#include "base/text.h"

namespace wendrix::aggregation {
namespace {

bool same_f64(double a, double b) {
  // NaNs are settled before the bit comparison because two NaNs can differ in sign or payload
  // bits; compared by bits alone they would count as separate keys.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Folds every NaN into one bit pattern so that the hash agrees with same_f64. The two zeros keep
// their own patterns, as they are unequal there too.
std::uint64_t f64_hash_bits(double v) {
  return std::isnan(v) ? 0x7FF8000000000000ULL : std::bit_cast<std::uint64_t>(v);
}

// Same alternative, and payloads equal with doubles compared by same_f64.
template <class Variant>
bool same_key(const Variant& a, const Variant& b) {
  // The index check must come first: std::get below throws when the other key holds a different
  // alternative. It also keeps a signed 1 apart from an unsigned 1.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, double>) {
          return same_f64(x, y);
        } else {
          return x == y;
        }
      },
      a);
}

template <class Variant>
std::size_t hash_key(const Variant& key) {
  // The alternative's index goes into the hash, so equal payloads of different types, such as
  // signed 1 and unsigned 1, start from different seeds.
  const std::size_t seed = key.index() * 0x9E3779B97F4A7C15ULL;
  const std::size_t payload = std::visit(
      [](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          return std::hash<std::uint64_t>{}(f64_hash_bits(x));
        } else if constexpr (std::is_same_v<T, Ipv6Addr>) {
          return std::hash<std::string_view>{}(
              std::string_view(reinterpret_cast<const char*>(x.data()), x.size()));
        } else if constexpr (std::is_same_v<T, DateTimeNanos>) {
          return std::hash<std::int64_t>{}(x.nanos);
        } else if constexpr (std::is_same_v<T, NullKey>) {
          // A null has no payload; its seed alone tells it from the other alternatives.
          return 0;
        } else {
          return std::hash<T>{}(x);
        }
      },
      key);
  return seed ^ (payload + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::string f64_key_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return base::plain_float_text(v);
}

// Unlike same_f64, this treats -0 and 0 as equal, so a result of 0 doesn't prove that two keys are
// the same map entry. NaN against 5 gives 1, 5 against NaN gives -1, and two NaNs give 0, which
// keeps the order usable for sorting.
int compare_f64_keys(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string ip_key_text(const Ipv6Addr& a) {
  // An IPv4-mapped address has ten zero bytes, then two 0xFF bytes, then the four IPv4 bytes. With
  // 10, 0, 0, 1 in the last four the text is 10.0.0.1.
  const bool is_mapped = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0 &&
                         a[5] == 0 && a[6] == 0 && a[7] == 0 && a[8] == 0 && a[9] == 0 &&
                         a[10] == 0xFF && a[11] == 0xFF;
  if (!is_mapped) return schema::ipv6_to_string(a);
  return std::to_string(a[12]) + "." + std::to_string(a[13]) + "." + std::to_string(a[14]) + "." +
         std::to_string(a[15]);
}

std::string Key::to_string() const {
  switch (kind()) {
    case Kind::kStr:
      return std::get<std::string>(value);
    case Kind::kI64:
      return std::to_string(std::get<std::int64_t>(value));
    case Kind::kU64:
      return std::to_string(std::get<std::uint64_t>(value));
    case Kind::kF64:
      return f64_key_text(std::get<double>(value));
  }
  // Reached only when no case matches, as for a variant left without a value by an exception.
  return "";
}

std::string Key::debug_string() const {
  switch (kind()) {
    case Kind::kStr:
      return "Str(" + base::debug_quoted(std::get<std::string>(value)) + ")";
    case Kind::kI64:
      return "I64(" + to_string() + ")";
    case Kind::kU64:
      return "U64(" + to_string() + ")";
    case Kind::kF64: {
      const double v = std::get<double>(value);
      // A float's debug form always shows that it is one: 1.0, not 1.
      std::string text = f64_key_text(v);
      // The finite check keeps NaN and inf from gaining a ".0"; 100 becomes F64(100.0), while 2.5
      // already has its point.
      if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
      return "F64(" + text + ")";
    }
  }
  return "";
}

bool operator==(const Key& a, const Key& b) { return same_key(a.value, b.value); }
bool operator==(const IntermediateKey& a, const IntermediateKey& b) {
  return same_key(a.value, b.value);
}
bool operator==(const CompositeIntermediateKey& a, const CompositeIntermediateKey& b) {
  return same_key(a.value, b.value);
}
bool operator==(const CompositeKey& a, const CompositeKey& b) { return same_key(a.value, b.value); }

// Distinct intermediate keys can become equal here: true and unsigned 1 both end as U64 1. Merging
// by key therefore has to be finished before conversion. The string is moved out, so the source
// key must not be read for its text afterwards.
Key IntermediateKey::into_key() && {
  switch (kind()) {
    case Kind::kIpAddr:
      return Key::str(ip_key_text(std::get<Ipv6Addr>(value)));
    case Kind::kBool:
      return Key::u64(std::get<bool>(value) ? 1 : 0);
    case Kind::kStr:
      return Key::str(std::move(std::get<std::string>(value)));
    case Kind::kF64:
      return Key::f64(std::get<double>(value));
    case Kind::kI64:
      return Key::i64(std::get<std::int64_t>(value));
    case Kind::kU64:
      return Key::u64(std::get<std::uint64_t>(value));
  }
  return Key{};
}

// Bools stay bools here, unlike in IntermediateKey::into_key. Dates lose precision: 1,000,000 ns
// and 1,999,999 ns both become 1, so two different elements can turn into equal ones.
CompositeKey into_composite_key(CompositeIntermediateKey key) {
  using K = CompositeIntermediateKey::Kind;
  switch (key.kind()) {
    case K::kBool:
      return {std::get<bool>(key.value)};
    case K::kStr:
      return {std::move(std::get<std::string>(key.value))};
    case K::kF64:
      return {std::get<double>(key.value)};
    case K::kI64:
      return {std::get<std::int64_t>(key.value)};
    case K::kU64:
      return {std::get<std::uint64_t>(key.value)};
    case K::kDateTime:
      // Integer division truncates toward zero: -1 ns is 0 ms, -1,500,000 ns is -1 ms.
      return {std::get<DateTimeNanos>(key.value).nanos / 1'000'000};
    case K::kIpAddr:
      return {ip_key_text(std::get<Ipv6Addr>(key.value))};
    case K::kNull:
      return {NullKey{}};
  }
  return {NullKey{}};
}

std::size_t IntermediateKeyHash::operator()(const IntermediateKey& key) const {
  return hash_key(key.value);
}
std::size_t CompositeIntermediateKeyHash::operator()(const CompositeIntermediateKey& key) const {
  return hash_key(key.value);
}

}  // namespace wendrix::aggregation
