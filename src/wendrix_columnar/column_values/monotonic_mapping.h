#pragma once
// Order-keeping conversions of every column value type to the integers the codecs store, the
// mappings built from them, and MonotonicMappingColumn, the typed view over a stored sequence.
//
//   u64 itself | i64 x ^ 2^63 | f64 bits ^ 2^63 when positive, ~bits when negative
//   bool 0/1 (any nonzero reads as true) | DateTime its i64 nanoseconds | u32 zero-extended
//   u128 itself | IPv6 the 16 octets as one big-endian number

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include "wendrix_columnar/column_values/column_values.h"
#include "wendrix_common/date_time.h"

namespace wendrix_columnar {

using u128 = unsigned __int128;
using Ipv6Addr = std::array<std::uint8_t, 16>;
using wendrix_common::DateTime;

template <class T>
struct MonotonicallyMappableToU64;

template <>
struct MonotonicallyMappableToU64<std::uint64_t> {
  static constexpr std::uint64_t to_u64(std::uint64_t v) { return v; }
  static constexpr std::uint64_t from_u64(std::uint64_t v) { return v; }
};
template <>
struct MonotonicallyMappableToU64<std::int64_t> {
  static constexpr std::uint64_t to_u64(std::int64_t v) {
    return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
  }
  static constexpr std::int64_t from_u64(std::uint64_t v) {
    return static_cast<std::int64_t>(v ^ (std::uint64_t{1} << 63));
  }
};
template <>
struct MonotonicallyMappableToU64<double> {
  static constexpr std::uint64_t to_u64(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    // Negative numbers order backwards by their bits, so all of their bits are inverted.
    const std::uint64_t mask = (bits >> 63) ? ~std::uint64_t{0} : (std::uint64_t{1} << 63);
    return bits ^ mask;
  }
  static constexpr double from_u64(std::uint64_t v) {
    const std::uint64_t mask = (v >> 63) ? (std::uint64_t{1} << 63) : ~std::uint64_t{0};
    return std::bit_cast<double>(v ^ mask);
  }
};
template <>
struct MonotonicallyMappableToU64<bool> {
  static constexpr std::uint64_t to_u64(bool v) { return v ? 1 : 0; }
  static constexpr bool from_u64(std::uint64_t v) { return v != 0; }
};
template <>
struct MonotonicallyMappableToU64<DateTime> {
  static constexpr std::uint64_t to_u64(DateTime v) {
    return MonotonicallyMappableToU64<std::int64_t>::to_u64(v.into_timestamp_nanos());
  }
  static constexpr DateTime from_u64(std::uint64_t v) {
    return DateTime::from_timestamp_nanos(MonotonicallyMappableToU64<std::int64_t>::from_u64(v));
  }
};
template <>
struct MonotonicallyMappableToU64<std::uint32_t> {
  static constexpr std::uint64_t to_u64(std::uint32_t v) { return v; }
  static constexpr std::uint32_t from_u64(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
};

template <class T>
struct MonotonicallyMappableToU128;

template <>
struct MonotonicallyMappableToU128<u128> {
  static constexpr u128 to_u128(u128 v) { return v; }
  static constexpr u128 from_u128(u128 v) { return v; }
};
template <>
struct MonotonicallyMappableToU128<Ipv6Addr> {
  static constexpr u128 to_u128(const Ipv6Addr& a) {
    u128 v = 0;
    for (std::uint8_t octet : a) v = (v << 8) | octet;
    return v;
  }
  static constexpr Ipv6Addr from_u128(u128 v) {
    Ipv6Addr a{};
    for (int i = 15; i >= 0; --i) {
      a[i] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
    return a;
  }
};

template <class T>
concept MappableToU64 = requires(T v) {
  MonotonicallyMappableToU64<T>::to_u64(v);
};
template <class T>
concept MappableToU128 = requires(T v) {
  MonotonicallyMappableToU128<T>::to_u128(v);
};

template <MappableToU64 T>
constexpr std::uint64_t to_u64(T v) {
  return MonotonicallyMappableToU64<T>::to_u64(v);
}
template <MappableToU64 T>
constexpr T from_u64(std::uint64_t v) {
  return MonotonicallyMappableToU64<T>::from_u64(v);
}
template <MappableToU128 T>
constexpr u128 to_u128(const T& v) {
  return MonotonicallyMappableToU128<T>::to_u128(v);
}
template <MappableToU128 T>
constexpr T from_u128(u128 v) {
  return MonotonicallyMappableToU128<T>::from_u128(v);
}

// Stateless mappings: Input -> Output by forward, back by inverse.
template <class T>
struct StrictlyMonotonicMappingToInternal;

template <MappableToU64 T>
struct StrictlyMonotonicMappingToInternal<T> {
  using Input = T;
  using Output = std::uint64_t;
  static constexpr Output forward(Input v) { return to_u64(v); }
  static constexpr Input inverse(Output v) { return from_u64<T>(v); }
};
template <MappableToU128 T>
struct StrictlyMonotonicMappingToInternal<T> {
  using Input = T;
  using Output = u128;
  static constexpr Output forward(const Input& v) { return to_u128(v); }
  static constexpr Input inverse(Output v) { return from_u128<T>(v); }
};

template <class M>
struct StrictlyMonotonicMappingInverter {
  using Input = typename M::Output;
  using Output = typename M::Input;
  static constexpr Output forward(const Input& v) { return M::inverse(v); }
  static constexpr Input inverse(const Output& v) { return M::forward(v); }
};

// Keep order only on 0 ..= 2^63 - 1.
struct MapI64ToU64 {
  using Input = std::int64_t;
  using Output = std::uint64_t;
  static constexpr Output forward(Input v) { return static_cast<Output>(v); }
  static constexpr Input inverse(Output v) { return static_cast<Input>(v); }
};
struct MapU64ToI64 {
  using Input = std::uint64_t;
  using Output = std::int64_t;
  static constexpr Output forward(Input v) { return static_cast<Output>(v); }
  static constexpr Input inverse(Output v) { return static_cast<Input>(v); }
};

namespace detail {
// Truncation toward zero, saturating at the integer's limits; NaN gives 0.
template <class Int>
constexpr Int saturating_trunc(double v) {
  if (v != v) return 0;
  if constexpr (std::is_signed_v<Int>) {
    if (v <= -0x1p63) return std::numeric_limits<Int>::min();
    if (v >= 0x1p63) return std::numeric_limits<Int>::max();
  } else {
    if (v <= 0) return 0;
    if (v >= 0x1p64) return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(v);
}
}  // namespace detail

// Neighbouring large integers that round to one f64 meet.
struct MapI64ToF64 {
  using Input = std::int64_t;
  using Output = double;
  static constexpr Output forward(Input v) { return static_cast<double>(v); }
  static constexpr Input inverse(Output v) { return detail::saturating_trunc<std::int64_t>(v); }
};
struct MapU64ToF64 {
  using Input = std::uint64_t;
  using Output = double;
  static constexpr Output forward(Input v) { return static_cast<double>(v); }
  static constexpr Input inverse(Output v) { return detail::saturating_trunc<std::uint64_t>(v); }
};

namespace detail {
template <class C>
struct InnerAccess {
  using Column = C;
  static const C& get(const C& c) { return c; }
};
template <class V>
struct InnerAccess<std::shared_ptr<const V>> {
  using Column = V;
  static const V& get(const std::shared_ptr<const V>& c) { return *c; }
};
}  // namespace detail

// A typed view: every value of the inner sequence passed through M::forward. Inner is a codec
// reader held by value (decoding inlined) or a shared handle to a type-erased sequence (one
// dynamic call per value). Range scans map their bounds back with M::inverse and run the inner
// sequence's own scan.
template <class Inner, class M>
class MonotonicMappingColumn final
    : public ColumnValuesBase<MonotonicMappingColumn<Inner, M>, typename M::Output> {
  using InnerColumn = typename detail::InnerAccess<Inner>::Column;
  static_assert(std::is_same_v<typename InnerColumn::Value, typename M::Input>);

 public:
  using Output = typename M::Output;

  explicit MonotonicMappingColumn(Inner inner) : inner_(std::move(inner)) {}

  Output get_val(RowId row) const override { return M::forward(inner().get_val(row)); }
  // Over a reader with batch decoding, batches decode in bulk and map each value; results are
  // those of get_val row by row.
  void get_range(std::uint64_t start, std::span<Output> output) const override {
    if constexpr (kBulk) {
      bulk(output, [&](std::size_t at, std::uint64_t* out, std::size_t n) {
        inner().decode_range(start + at, out, n);
      });
    } else {
      Base::get_range(start, output);
    }
  }
  void get_vals(std::span<const RowId> rows, std::span<Output> output) const override {
    if constexpr (kBulk) {
      this->check_lengths(rows.size(), output.size());
      bulk(output, [&](std::size_t at, std::uint64_t* out, std::size_t n) {
        inner().decode_rows(rows.data() + at, out, n);
      });
    } else {
      Base::get_vals(rows, output);
    }
  }
  void get_row_ids_for_value_range(ValueRange<Output> range, RowRange rows,
                                   std::vector<RowId>& hits) const override {
    inner().get_row_ids_for_value_range({M::inverse(range.low), M::inverse(range.high)}, rows,
                                        hits);
  }
  Output min_value() const override { return M::forward(inner().min_value()); }
  Output max_value() const override { return M::forward(inner().max_value()); }
  std::uint32_t num_vals() const override { return inner().num_vals(); }
  std::unique_ptr<ValueIterator<Output>> iter() const override {
    return std::make_unique<MappedIterator>(inner().iter());
  }

  const InnerColumn& inner() const { return detail::InnerAccess<Inner>::get(inner_); }

 private:
  using Base = ColumnValuesBase<MonotonicMappingColumn<Inner, M>, Output>;
  static constexpr bool kBulk =
      requires(const InnerColumn& c, std::uint64_t* out, const RowId* rows) {
    c.decode_range(std::uint64_t{0}, out, std::size_t{0});
    c.decode_rows(rows, out, std::size_t{0});
  };

  // Decodes into the output itself when it holds u64, else through a small stack buffer.
  template <class Decode>
  static void bulk(std::span<Output> output, Decode decode) {
    if constexpr (std::is_same_v<Output, std::uint64_t>) {
      decode(0, output.data(), output.size());
      for (auto& v : output) v = M::forward(v);
    } else {
      constexpr std::size_t kChunk = 256;
      std::uint64_t buf[kChunk];
      for (std::size_t at = 0; at < output.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, output.size() - at);
        decode(at, buf, n);
        for (std::size_t i = 0; i < n; ++i) output[at + i] = M::forward(buf[i]);
      }
    }
  }

  class MappedIterator final : public ValueIterator<Output> {
   public:
    explicit MappedIterator(std::unique_ptr<ValueIterator<typename M::Input>> inner)
        : inner_(std::move(inner)) {}
    std::optional<Output> next() override {
      auto v = inner_->next();
      if (!v) return std::nullopt;
      return M::forward(*v);
    }

   private:
    std::unique_ptr<ValueIterator<typename M::Input>> inner_;
  };

  Inner inner_;
};

// The view of a stored sequence as T.
template <class T>
using ToTypeMapping = StrictlyMonotonicMappingInverter<StrictlyMonotonicMappingToInternal<T>>;

}  // namespace wendrix_columnar
