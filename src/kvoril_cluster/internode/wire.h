#pragma once
// Field forms shared by every internode request and response. A message is one opcode byte and
// then its fields in a fixed order, with no tags, no version and no length of its own (the frame
// carries it). Every length and count is u32 little-endian; other integers are little-endian too,
// except a stamp:
//
//   byte / flag byte      1 byte; a flag reads true for any non-zero byte, writers write 0 or 1
//   u32, u64, i64         4 / 8 / 8 bytes, little-endian
//   f32, f64              the IEEE 754 bits, little-endian
//   stamp                 12 bytes: Hlc physical u64 BIG-endian, then logical u32 BIG-endian
//   string / byte string  u32 length, then the bytes (a string must be UTF-8)
//   optional byte string  presence byte; only the value 1 is followed by a byte string
//   pair list             count, then (string, string) per pair
//   row list              count, then per row: key (bytes), document (bytes), stamp, present flag
//   optional expression   presence byte; any non-zero value is followed by an expression
//
// A length that would not fit in u32 lies far beyond the 64 MiB frame limit. The writers then
// write the saturated length 0xffffffff, never a wrapped one, and the encoded message is larger
// than any frame, so the frame writer refuses it with "frame too large" before a byte is sent.
//
// Decoding never reserves more list entries than the remaining bytes could hold, so a count of
// four billion followed by a few bytes fails with "short" as soon as the bytes run out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_sql/expr.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_cluster::internode {

using Bytes = std::vector<std::uint8_t>;
using Hlc = kvoril_storage::hlc::Hlc;
using kvoril_sql::ast::Expr;
// A series' label set (name, value) or a member list (node id, internode address).
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kStampBytes = 12;
// Deepest expression that travels; deeper subtrees are written as the tag 255 and refused.
inline constexpr int kMaxExprDepth = 256;
inline constexpr std::uint8_t kNoWireForm = 255;

// The decoders' fixed texts; an error carries nothing else.
struct WireError {
  enum class Kind : std::uint8_t {
    kShort,
    kOverflow,
    kBadUtf8,
    kUnknownRequestOp,
    kUnknownResponseOp,
    kBadValue,
    kBadUnaryOp,
    kBadBinaryOp,
    kUnsupportedFilterExpr,
    kBadAggKeyValue,
    kBadAggMetricValue,
    kBadSortedRowDocument,
  };
  Kind kind = Kind::kShort;

  std::string_view to_string() const;
  bool operator==(const WireError&) const = default;
};

template <class T>
using WireResult = std::expected<T, WireError>;

inline std::unexpected<WireError> wire_error(WireError::Kind k) {
  return std::unexpected(WireError{k});
}

// One versioned row: the encoded primary key, the document in value-codec form (opaque here), the
// version and whether the row is live (false for a tombstone).
struct Row {
  Bytes key;
  Bytes document;
  Hlc stamp;
  bool present = true;
  bool operator==(const Row&) const = default;
};

// ---- writers: each appends to `out` ----

void put_u8(Bytes& out, std::uint8_t v);
void put_flag(Bytes& out, bool v);
void put_u32(Bytes& out, std::uint32_t v);
void put_u64(Bytes& out, std::uint64_t v);
void put_i64(Bytes& out, std::int64_t v);
void put_f32(Bytes& out, float v);
void put_f64(Bytes& out, double v);
void put_stamp(Bytes& out, const Hlc& v);
// A length or count as u32, saturated (see above).
void put_len(Bytes& out, std::size_t n);
void put_str(Bytes& out, std::string_view s);
void put_bytes(Bytes& out, std::span<const std::uint8_t> b);
void put_opt_bytes(Bytes& out, const std::optional<Bytes>& b);
void put_labels(Bytes& out, const Pairs& pairs);
void put_rows(Bytes& out, const std::vector<Row>& rows);
// Parameter, Aggregate and Func, and any node deeper than kMaxExprDepth, are written as 255.
void put_expr(Bytes& out, const Expr& e);
// False when put_expr would write 255 anywhere in `e`: a member could not read it back.
bool has_wire_form(const Expr& e);

// ---- the read cursor ----

class Cur {
 public:
  explicit Cur(std::span<const std::uint8_t> data, std::size_t pos = 0) : data_(data), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  // The next n bytes ("overflow" when the position would wrap, "short" past the end).
  WireResult<std::span<const std::uint8_t>> take(std::size_t n);
  WireResult<std::uint8_t> u8();
  WireResult<bool> flag();  // true for any non-zero byte
  WireResult<std::uint32_t> u32();
  WireResult<std::uint64_t> u64();
  WireResult<std::int64_t> i64();
  WireResult<float> f32();
  WireResult<double> f64();
  WireResult<Hlc> stamp();
  WireResult<std::string> string();
  WireResult<Bytes> bytes();
  WireResult<std::optional<Bytes>> opt_bytes();  // present only for the presence byte 1
  WireResult<Pairs> labels();
  WireResult<std::vector<Row>> rows();
  WireResult<Expr> expr();

  // How many entries of a list of `count` may be reserved up front: no more than the remaining
  // bytes could fill at `min_size` bytes each, and no more than `cap`.
  std::size_t reserve_for(std::uint32_t count, std::size_t min_size,
                          std::size_t cap = 1u << 20) const;

 private:
  WireResult<Expr> expr_at(int depth);

  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

// Reads a count, then `count` elements with `read(cur)`, reserving as Cur::reserve_for allows.
template <class T, class F>
WireResult<std::vector<T>> read_list(Cur& cur, std::size_t min_size, std::size_t cap, F&& read) {
  auto count = cur.u32();
  if (!count) return std::unexpected(count.error());
  std::vector<T> out;
  out.reserve(cur.reserve_for(*count, min_size, cap));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto e = read(cur);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace kvoril_cluster::internode
