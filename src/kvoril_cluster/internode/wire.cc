/*
 * Writes and reads the building blocks of internode messages: fixed-width numbers, stamps,
 * length-prefixed strings and bytes, lists, and filter expressions. The put functions append to
 * the caller's buffer and report no failure, while the Cur methods draw their bytes through take
 * and hand a WireError up to the caller. An expression is a tag byte followed by its fields and
 * children, and put_expr_at, has_wire_form_at and expr_at each walk the same node kinds, so a new
 * kind or a new field order has to be carried through together. An expression that cannot be sent
 * gets a marker byte in its place, which is why has_wire_form exists as a separate question to ask
 * beforehand.
 */
#include "kvoril_cluster/internode/wire.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::internode {

using kvoril_sql::ast::BinaryOp;
using kvoril_sql::ast::UnaryOp;
using kvoril_types::value::Value;

std::string_view WireError::to_string() const {
  switch (kind) {
    case Kind::kShort:
      return "short";
    case Kind::kOverflow:
      return "overflow";
    case Kind::kBadUtf8:
      return "bad utf-8";
    case Kind::kUnknownRequestOp:
      return "unknown request op";
    case Kind::kUnknownResponseOp:
      return "unknown response op";
    case Kind::kBadValue:
      return "bad value";
    case Kind::kBadUnaryOp:
      return "bad unary op";
    case Kind::kBadBinaryOp:
      return "bad binary op";
    case Kind::kUnsupportedFilterExpr:
      return "unsupported filter expr";
    case Kind::kBadAggKeyValue:
      return "bad agg key value";
    case Kind::kBadAggMetricValue:
      return "bad agg metric value";
    case Kind::kBadSortedRowDocument:
      return "bad sorted-row document";
  }
  // Reached when kind matches none of the cases. With no default label in the switch, the compiler
  // can still warn about an enumerator that lacks a text.
  return "short";
}

namespace {

// Appends the value's bytes as they lie in memory, which is the wire order only on a little-endian
// machine; the assertion stops the build elsewhere. A 32-bit 1000 goes out as e8 03 00 00.
template <class T>
void put_le(Bytes& out, T v) {
  static_assert(std::endian::native == std::endian::little);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof(T));
}

// Copies through memcpy because p may point at any offset in a message and need not be aligned for
// T. The caller must already have made sure that sizeof(T) bytes are there, which the Cur readers
// do with take.
template <class T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// These tags are part of the format: a changed number makes members with different builds misread
// each other's expressions.
constexpr std::uint8_t kTagLiteral = 0;
constexpr std::uint8_t kTagColumn = 1;
constexpr std::uint8_t kTagUnary = 2;
constexpr std::uint8_t kTagBinary = 3;
constexpr std::uint8_t kTagIsNull = 4;
constexpr std::uint8_t kTagInList = 5;
constexpr std::uint8_t kTagBetween = 6;
constexpr std::uint8_t kTagLike = 7;
// Operators travel as their enumerator's number, so the order of the enumerators is part of the
// format too. The limits rest on Div and Neg being the last ones; an operator added after them is
// refused by expr_at until the limit moves.
constexpr std::uint8_t kMaxBinaryOp = static_cast<std::uint8_t>(BinaryOp::Div);
constexpr std::uint8_t kMaxUnaryOp = static_cast<std::uint8_t>(UnaryOp::Neg);
// The smallest expression: a column with an empty name (tag and length).
constexpr std::size_t kMinExprBytes = 5;

// The root has depth 1. A node past kMaxExprDepth is replaced by one marker byte and its children
// are not visited, which also bounds the recursion.
void put_expr_at(Bytes& out, const Expr& e, int depth) {
  if (depth > kMaxExprDepth) {
    out.push_back(kNoWireForm);
    return;
  }
  const int next = depth + 1;
  if (const auto* n = e.get_if<Expr::Literal>()) {
    out.push_back(kTagLiteral);
    put_bytes(out, n->value.encode());
  } else if (const auto* n = e.get_if<Expr::Column>()) {
    out.push_back(kTagColumn);
    put_str(out, n->name);
  } else if (const auto* n = e.get_if<Expr::Unary>()) {
    out.push_back(kTagUnary);
    out.push_back(static_cast<std::uint8_t>(n->op));
    put_expr_at(out, *n->expr, next);
  } else if (const auto* n = e.get_if<Expr::Binary>()) {
    out.push_back(kTagBinary);
    out.push_back(static_cast<std::uint8_t>(n->op));
    put_expr_at(out, *n->left, next);
    put_expr_at(out, *n->right, next);
  } else if (const auto* n = e.get_if<Expr::IsNull>()) {
    out.push_back(kTagIsNull);
    put_expr_at(out, *n->expr, next);
    put_flag(out, n->negated);
  } else if (const auto* n = e.get_if<Expr::InList>()) {
    out.push_back(kTagInList);
    put_expr_at(out, *n->expr, next);
    // The count stands between the tested expression and the items, and the negated flag comes
    // after the last item; expr_at reads them in this order.
    put_len(out, n->list.size());
    for (const Expr& item : n->list) put_expr_at(out, item, next);
    put_flag(out, n->negated);
  } else if (const auto* n = e.get_if<Expr::Between>()) {
    out.push_back(kTagBetween);
    put_expr_at(out, *n->expr, next);
    put_expr_at(out, *n->lo, next);
    put_expr_at(out, *n->hi, next);
    put_flag(out, n->negated);
  } else if (const auto* n = e.get_if<Expr::Like>()) {
    out.push_back(kTagLike);
    put_expr_at(out, *n->expr, next);
    put_expr_at(out, *n->pattern, next);
    put_flag(out, n->case_insensitive);
    put_flag(out, n->negated);
  } else {
    out.push_back(kNoWireForm);  // Parameter, Aggregate, Func
  }
}

}  // namespace

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
// Writes exactly 0 or 1, which matters because readers differ on other values: Cur::flag takes any
// non-zero byte as true, while Cur::opt_bytes takes only 1 as present.
void put_flag(Bytes& out, bool v) { out.push_back(v ? 1 : 0); }
void put_u32(Bytes& out, std::uint32_t v) { put_le(out, v); }
void put_u64(Bytes& out, std::uint64_t v) { put_le(out, v); }
void put_i64(Bytes& out, std::int64_t v) { put_le(out, v); }
// Sends the bit pattern, so negative zero and NaN payloads are kept. 1.0f is 0x3f800000 and goes
// out as 00 00 80 3f.
void put_f32(Bytes& out, float v) { put_le(out, std::bit_cast<std::uint32_t>(v)); }
void put_f64(Bytes& out, double v) { put_le(out, std::bit_cast<std::uint64_t>(v)); }

// Uses the stamp's own byte form and not put_le: its parts go high byte first, unlike the other
// numbers here.
void put_stamp(Bytes& out, const Hlc& v) {
  const auto b = v.to_bytes();
  out.insert(out.end(), b.begin(), b.end());
}

// Clamps to the largest 32-bit number instead of letting the cast wrap, which would turn a size of
// 4294967296 into 0.
void put_len(Bytes& out, std::size_t n) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  put_u32(out, static_cast<std::uint32_t>(n > kMax ? kMax : n));
}

void put_str(Bytes& out, std::string_view s) {
  put_len(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> b) {
  put_len(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// An absent value is the single byte 0, so it stays distinct from a present but empty one, which
// is 1 and a zero length.
void put_opt_bytes(Bytes& out, const std::optional<Bytes>& b) {
  put_flag(out, b.has_value());
  if (b) put_bytes(out, *b);
}

void put_labels(Bytes& out, const Pairs& pairs) {
  put_len(out, pairs.size());
  for (const auto& [a, b] : pairs) {
    put_str(out, a);
    put_str(out, b);
  }
}

void put_rows(Bytes& out, const std::vector<Row>& rows) {
  put_len(out, rows.size());
  for (const Row& r : rows) {
    put_bytes(out, r.key);
    put_bytes(out, r.document);
    put_stamp(out, r.stamp);
    put_flag(out, r.present);
  }
}

void put_expr(Bytes& out, const Expr& e) { put_expr_at(out, e, 1); }

namespace {

// Follows put_expr_at case by case, with the same starting depth and limit, so it answers true
// just when that function would write no marker byte. A node kind that gains a wire form has to be
// added to both.
bool has_wire_form_at(const Expr& e, int depth) {
  if (depth > kMaxExprDepth) return false;
  const int next = depth + 1;
  auto ok = [&](const Expr& sub) { return has_wire_form_at(sub, next); };
  if (e.get_if<Expr::Literal>() != nullptr || e.get_if<Expr::Column>() != nullptr) return true;
  if (const auto* n = e.get_if<Expr::Unary>()) return ok(*n->expr);
  if (const auto* n = e.get_if<Expr::Binary>()) return ok(*n->left) && ok(*n->right);
  if (const auto* n = e.get_if<Expr::IsNull>()) return ok(*n->expr);
  if (const auto* n = e.get_if<Expr::InList>()) {
    // An empty list passes, leaving the answer to the tested expression alone.
    return ok(*n->expr) && std::all_of(n->list.begin(), n->list.end(), ok);
  }
  if (const auto* n = e.get_if<Expr::Between>()) return ok(*n->expr) && ok(*n->lo) && ok(*n->hi);
  if (const auto* n = e.get_if<Expr::Like>()) return ok(*n->expr) && ok(*n->pattern);
  return false;  // Parameter, Aggregate, Func
}

}  // namespace

bool has_wire_form(const Expr& e) { return has_wire_form_at(e, 1); }

// All reads end up here. The result is a view into the message, not a copy, and the position moves
// only on success: asking for 8 bytes with 3 left gives kShort and leaves those 3 unread. Asking
// for 0 at the very end succeeds with an empty view.
WireResult<std::span<const std::uint8_t>> Cur::take(std::size_t n) {
  // Must come before the sum below, which could otherwise wrap around to a small number and pass
  // the length check.
  if (n > std::numeric_limits<std::size_t>::max() - pos_) {
    return wire_error(WireError::Kind::kOverflow);
  }
  if (pos_ + n > data_.size()) return wire_error(WireError::Kind::kShort);
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

WireResult<std::uint8_t> Cur::u8() {
  auto b = take(1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}

WireResult<bool> Cur::flag() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  return *b != 0;
}

WireResult<std::uint32_t> Cur::u32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return load_le<std::uint32_t>(b->data());
}

WireResult<std::uint64_t> Cur::u64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return load_le<std::uint64_t>(b->data());
}

WireResult<std::int64_t> Cur::i64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return load_le<std::int64_t>(b->data());
}

WireResult<float> Cur::f32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return std::bit_cast<float>(load_le<std::uint32_t>(b->data()));
}

WireResult<double> Cur::f64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return std::bit_cast<double>(load_le<std::uint64_t>(b->data()));
}

WireResult<Hlc> Cur::stamp() {
  auto b = take(kStampBytes);
  if (!b) return std::unexpected(b.error());
  // The fixed-extent span requires exactly kStampBytes behind the pointer, which the successful
  // take has just established.
  return Hlc::from_bytes(std::span<const std::uint8_t, kStampBytes>(b->data(), kStampBytes));
}

// Copies the run, so the result may outlive the message. When the body is short, the length has
// already been consumed and the position stays behind it.
WireResult<Bytes> Cur::bytes() {
  auto n = u32();
  if (!n) return std::unexpected(n.error());
  auto b = take(*n);
  if (!b) return std::unexpected(b.error());
  return Bytes(b->begin(), b->end());
}

WireResult<std::string> Cur::string() {
  auto n = u32();
  if (!n) return std::unexpected(n.error());
  auto b = take(*n);
  if (!b) return std::unexpected(b.error());
  std::string s(reinterpret_cast<const char*>(b->data()), b->size());
  // The length counts bytes, so a cut can fall inside a character; such text is refused here with
  // its own error and not as kShort.
  if (!base::is_valid_utf8(s)) return wire_error(WireError::Kind::kBadUtf8);
  return s;
}

WireResult<std::optional<Bytes>> Cur::opt_bytes() {
  auto p = u8();
  if (!p) return std::unexpected(p.error());
  // For any byte but 1 nothing more is read, so the next field starts right after the presence
  // byte.
  if (*p != 1) return std::optional<Bytes>();
  auto b = bytes();
  if (!b) return std::unexpected(b.error());
  return std::optional<Bytes>(std::move(*b));
}

// The smallest pair is two empty strings, each a 4-byte length, hence 8 as the least size of an
// element.
WireResult<Pairs> Cur::labels() {
  return read_list<std::pair<std::string, std::string>>(
      *this, 8, 1u << 20, [](Cur& c) -> WireResult<std::pair<std::string, std::string>> {
        auto a = c.string();
        if (!a) return std::unexpected(a.error());
        auto b = c.string();
        if (!b) return std::unexpected(b.error());
        return std::pair{std::move(*a), std::move(*b)};
      });
}

WireResult<std::vector<Row>> Cur::rows() {
  // The least size of a row is two empty byte fields, a stamp and the flag: 4 + 4 + 12 + 1 = 21
  // bytes. Keep it in step with put_rows; a figure above the real minimum would make the room
  // reserved for small rows too low.
  return read_list<Row>(*this, 4 + 4 + kStampBytes + 1, 1u << 20, [](Cur& c) -> WireResult<Row> {
    Row r;
    auto key = c.bytes();
    if (!key) return std::unexpected(key.error());
    auto doc = c.bytes();
    if (!doc) return std::unexpected(doc.error());
    auto stamp = c.stamp();
    if (!stamp) return std::unexpected(stamp.error());
    auto present = c.flag();
    if (!present) return std::unexpected(present.error());
    return Row{std::move(*key), std::move(*doc), *stamp, *present};
  });
}

// Limits how many elements to make room for, since a count read from a message may claim far more
// than the message holds. A count of 4000000000 with 1000 bytes left and a least size of 21 gives
// 47. A least size of 0 skips the division and leaves only the cap.
std::size_t Cur::reserve_for(std::uint32_t count, std::size_t min_size, std::size_t cap) const {
  std::size_t n = count;
  if (min_size > 0) n = std::min(n, remaining() / min_size);
  return std::min(n, cap);
}

WireResult<Expr> Cur::expr() { return expr_at(1); }

WireResult<Expr> Cur::expr_at(int depth) {
  // Checked before the tag is read, so deeply nested input ends in an error and not in unbounded
  // recursion. The limit and the starting depth of 1 are those of put_expr_at.
  if (depth > kMaxExprDepth) return wire_error(WireError::Kind::kUnsupportedFilterExpr);
  auto tag = u8();
  if (!tag) return std::unexpected(tag.error());
  const int next = depth + 1;
  switch (*tag) {
    case kTagLiteral: {
      auto b = bytes();
      if (!b) return std::unexpected(b.error());
      auto v = Value::decode(*b);
      // Replaces the value decoder's own error, so callers see a WireError whatever was wrong
      // inside the literal.
      if (!v) return wire_error(WireError::Kind::kBadValue);
      return Expr::literal(std::move(*v));
    }
    case kTagColumn: {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return Expr::column(std::move(*s));
    }
    case kTagUnary: {
      auto op = u8();
      if (!op) return std::unexpected(op.error());
      // Has to precede the cast below, which would otherwise produce an enumerator that does not
      // exist.
      if (*op > kMaxUnaryOp) return wire_error(WireError::Kind::kBadUnaryOp);
      auto operand = expr_at(next);
      if (!operand) return operand;
      return Expr(Expr::Unary{static_cast<UnaryOp>(*op), std::move(*operand)});
    }
    case kTagBinary: {
      auto op = u8();
      if (!op) return std::unexpected(op.error());
      if (*op > kMaxBinaryOp) return wire_error(WireError::Kind::kBadBinaryOp);
      auto left = expr_at(next);
      if (!left) return left;
      auto right = expr_at(next);
      if (!right) return right;
      return Expr(Expr::Binary{static_cast<BinaryOp>(*op), std::move(*left), std::move(*right)});
    }
    case kTagIsNull: {
      auto operand = expr_at(next);
      if (!operand) return operand;
      auto negated = flag();
      if (!negated) return std::unexpected(negated.error());
      return Expr(Expr::IsNull{std::move(*operand), *negated});
    }
    case kTagInList: {
      auto operand = expr_at(next);
      if (!operand) return operand;
      // The items are read one level deeper than the list itself, like the tested expression, so
      // nested lists use up the depth limit as other nodes do.
      auto items =
          read_list<Expr>(*this, kMinExprBytes, 65536, [&](Cur& c) { return c.expr_at(next); });
      if (!items) return std::unexpected(items.error());
      auto negated = flag();
      if (!negated) return std::unexpected(negated.error());
      return Expr(Expr::InList{std::move(*operand), std::move(*items), *negated});
    }
    case kTagBetween: {
      auto operand = expr_at(next);
      if (!operand) return operand;
      auto lo = expr_at(next);
      if (!lo) return lo;
      auto hi = expr_at(next);
      if (!hi) return hi;
      auto negated = flag();
      if (!negated) return std::unexpected(negated.error());
      return Expr(Expr::Between{std::move(*operand), std::move(*lo), std::move(*hi), *negated});
    }
    case kTagLike: {
      auto operand = expr_at(next);
      if (!operand) return operand;
      auto pattern = expr_at(next);
      if (!pattern) return pattern;
      auto ci = flag();
      if (!ci) return std::unexpected(ci.error());
      // The case flag comes first and the negated flag second. Both are single bytes, so swapping
      // them on one side would raise no error and only change what the filter matches.
      auto negated = flag();
      if (!negated) return std::unexpected(negated.error());
      return Expr(Expr::Like{std::move(*operand), std::move(*pattern), *ci, *negated});
    }
    default:
      return wire_error(WireError::Kind::kUnsupportedFilterExpr);
  }
}

}  // namespace kvoril_cluster::internode
