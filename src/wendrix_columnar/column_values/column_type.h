#pragma once
// The type codes the columnar file stores (the last byte of a column's key) and the small value
// types every column shares.
//
//   ColumnType     I64 0, U64 1, F64 2, Bytes 3, Str 4, Bool 5, IpAddr 6, DateTime 7
//   NumericalType  I64 0, U64 1, F64 2

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wendrix_columnar {

// A type code byte that names no type.
struct InvalidData {
  std::string to_string() const { return "InvalidData"; }
  bool operator==(const InvalidData&) const = default;
};

enum class NumericalType : std::uint8_t { kI64 = 0, kU64 = 1, kF64 = 2 };

enum class ColumnType : std::uint8_t {
  kI64 = 0,
  kU64 = 1,
  kF64 = 2,
  kBytes = 3,
  kStr = 4,
  kBool = 5,
  kIpAddr = 6,
  kDateTime = 7,
};

constexpr std::uint8_t to_code(NumericalType t) { return static_cast<std::uint8_t>(t); }
constexpr std::uint8_t to_code(ColumnType t) { return static_cast<std::uint8_t>(t); }
std::expected<NumericalType, InvalidData> numerical_type_from_code(std::uint8_t code);
std::expected<ColumnType, InvalidData> column_type_from_code(std::uint8_t code);

std::string_view name(NumericalType t);
std::string_view name(ColumnType t);

constexpr ColumnType to_column_type(NumericalType t) { return static_cast<ColumnType>(t); }
// The numerical type of I64, U64 and F64 columns; none for the others.
constexpr std::expected<NumericalType, InvalidData> numerical_type(ColumnType t) {
  if (to_code(t) <= 2) return static_cast<NumericalType>(t);
  return std::unexpected(InvalidData{});
}

// A number whose kind was chosen by its text or its source.
struct NumericalValue {
  enum class Kind : std::uint8_t { kI64, kU64, kF64 };
  Kind kind = Kind::kI64;
  union {
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
  };

  NumericalValue() : i64(0) {}
  static NumericalValue from_i64(std::int64_t v) {
    NumericalValue n;
    n.kind = Kind::kI64;
    n.i64 = v;
    return n;
  }
  static NumericalValue from_u64(std::uint64_t v) {
    NumericalValue n;
    n.kind = Kind::kU64;
    n.u64 = v;
    return n;
  }
  static NumericalValue from_f64(double v) {
    NumericalValue n;
    n.kind = Kind::kF64;
    n.f64 = v;
    return n;
  }

  struct ParseError {
    bool operator==(const ParseError&) const = default;
  };
  // Integers stay integers (I64 first, then U64 above 2^63 - 1); a float without a fractional
  // part that fits an integer kind becomes that integer; anything else numeric is F64.
  static std::expected<NumericalValue, ParseError> from_str(std::string_view text);

  NumericalType numerical_type() const { return static_cast<NumericalType>(kind); }
  // "I64(5)", "U64(7)", "F64(2.5)".
  std::string debug_string() const;

  // Same kind and same value; F64 compares bit for bit so a NaN equals itself.
  friend bool operator==(const NumericalValue& a, const NumericalValue& b);
};

}  // namespace wendrix_columnar
