/*
 * Encodes values as byte strings whose unsigned byte order is the order of the values, and
 * compares values in that same order. encode_key_value defines the format: a tag, then a body that
 * marks its own end. Two other paths have to stay in step with it: total_cmp, which compares
 * values directly where it can, and transcode_key_value, which turns the codec's little-endian
 * encoding into key bytes, building a Value only for arrays and documents. encoded_array_prefix
 * relies on the same body sizes to cut a key after its first elements.
 */
#include "kvoril_types/key.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kvoril_types/codec.h"

namespace kvoril_types::value {

namespace {

// Maps a double to an integer that sorts the same way. Positive numbers get the top bit set, which
// puts them above the negatives; negatives have all bits flipped, so that larger magnitudes sort
// lower. 1.0 goes from 3FF0000000000000 to BFF0000000000000, and -1.0 from BFF0000000000000 to
// 400FFFFFFFFFFFFF. -0.0 lands just below 0.0, and a NaN sorts at the end its sign bit points to.
uint64_t float_key_bits(double f) {
  uint64_t bits = std::bit_cast<uint64_t>(f);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Flipping the sign bit moves the signed range onto the unsigned one in order: the smallest int64
// becomes 0, -1 becomes 7FFFFFFFFFFFFFFF and 0 becomes 8000000000000000.
uint64_t int_key_bits(int64_t i) { return static_cast<uint64_t>(i) ^ (uint64_t{1} << 63); }

// The most significant byte goes first, because a bytewise comparison decides on the first byte
// that differs.
void put_be64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  out.insert(out.end(), b, b + 8);
}

void put_tagged_be64(std::vector<uint8_t>& out, uint8_t tag, uint64_t v) {
  std::size_t at = out.size();
  out.resize(at + 9);
  // The pointer is taken after resize, which may move the buffer.
  uint8_t* p = out.data() + at;
  p[0] = tag;
  for (int i = 8; i >= 1; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Writes each zero byte as 00 FF and ends with 00 00, so a string sorts before its own extensions:
// a is 61 00 00, a followed by a zero byte is 61 00 FF 00 00, and ab is 61 62 00 00. Empty input
// skips the loop and writes only the terminator. p must not point into out, which may be
// reallocated.
void put_escaped(const uint8_t* p, std::size_t n, std::vector<uint8_t>& out) {
  const uint8_t* end = p + n;
  out.reserve(out.size() + n + 2);
  while (p < end) {
    const void* zero = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    const uint8_t* stop = zero != nullptr ? static_cast<const uint8_t*>(zero) : end;
    out.insert(out.end(), p, stop);
    if (stop == end) break;
    out.push_back(0x00);
    out.push_back(0xFF);
    p = stop + 1;
  }
  out.push_back(0x00);
  out.push_back(0x00);
}

void put_escaped(std::string_view s, std::vector<uint8_t>& out) {
  put_escaped(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out);
}

int compare_raw(const uint8_t* a, std::size_t an, const uint8_t* b, std::size_t bn) {
  std::size_t n = std::min(an, bn);
  // An empty vector may have a null data pointer, which memcmp does not accept even for length 0.
  if (n != 0) {
    int c = std::memcmp(a, b, n);
    if (c != 0) return c;
  }
  return an < bn ? -1 : (an > bn ? 1 : 0);
}

// The return type keeps doubles out, since their comparison is only partial. They have to pass
// through float_key_bits first.
template <class T>
std::strong_ordering order_of(T a, T b) {
  return a <=> b;
}

std::strong_ordering sign_order(int c) { return c <=> 0; }

bool is_composite(const Value& v) {
  return v.type() == ValueType::Array || v.type() == ValueType::Document;
}

// Expects an array or a document: what is not an array is read as a document.
bool has_composite_child(const Value& v) {
  if (const Array* items = v.get_array())
    return std::any_of(items->begin(), items->end(), is_composite);
  for (const auto& [name, child] : v.as_document())
    if (is_composite(child)) return true;
  return false;
}

// Declared early because compare_flat and compare_scalars call each other. total_cmp admits only
// containers without nested containers, so the cycle ends after one level.
std::strong_ordering compare_scalars(const Value& a, const Value& b);

// Whether two arrays or documents whose children are all scalars can be compared child by child.
// Scalar keys are self-delimiting, and the end marker 00 sorts no higher than any child key or
// field name, so the first differing child decides, and a prefix sorts first: exactly the order
// of the bytes. Nested arrays and documents break this (their end marker equals Null), so those
// are compared as encoded keys.
std::strong_ordering compare_flat(const Value& a, const Value& b) {
  if (const Array* xs = a.get_array()) {
    const Array& ys = b.as_array();
    std::size_t n = std::min(xs->size(), ys.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto c = compare_scalars((*xs)[i], ys[i]);
      if (c != 0) return c;
    }
    // With equal leading children the shorter array sorts first, as in the keys: the key of [1] is
    // a prefix of the key of [1, null].
    return xs->size() <=> ys.size();
  }
  const Document& x = a.as_document();
  const Document& y = b.as_document();
  auto xi = x.begin();
  auto yi = y.begin();
  for (; xi != x.end() && yi != y.end(); ++xi, ++yi) {
    const std::string& xn = xi->first;
    const std::string& yn = yi->first;
    // Raw names sort as their escaped forms do, so no escaping is needed here. The name decides
    // before the value, because the key stores it first.
    int c = compare_raw(reinterpret_cast<const uint8_t*>(xn.data()), xn.size(),
                        reinterpret_cast<const uint8_t*>(yn.data()), yn.size());
    if (c != 0) return sign_order(c);
    auto v = compare_scalars(xi->second, yi->second);
    if (v != 0) return v;
  }
  return x.size() <=> y.size();
}

// a and b are not arrays or documents unless both are of the same kind.
std::strong_ordering compare_scalars(const Value& a, const Value& b) {
  // Different kinds sort by enumerator, so ValueType has to list them in the order of the codec
  // tags. Otherwise this result and the encoded keys would disagree.
  if (a.type() != b.type())
    return order_of(static_cast<uint8_t>(a.type()), static_cast<uint8_t>(b.type()));
  switch (a.type()) {
    case ValueType::Null:
      return std::strong_ordering::equal;
    case ValueType::Bool:
      return order_of(a.as_bool(), b.as_bool());
    case ValueType::Int:
      return order_of(a.as_int(), b.as_int());
    case ValueType::Timestamp:
      return order_of(a.as_timestamp(), b.as_timestamp());
    case ValueType::Float:
      return order_of(float_key_bits(a.as_float()), float_key_bits(b.as_float()));
    case ValueType::Decimal:
      // Decimals compare as doubles, just as they are encoded. 15 at scale 1 and 150 at scale 2
      // tie, and so do the mantissas 9007199254740992 and 9007199254740993 at scale 0.
      return order_of(float_key_bits(decimal_key_number(a.as_decimal())),
                      float_key_bits(decimal_key_number(b.as_decimal())));
    case ValueType::String: {
      const std::string& x = a.as_string();
      const std::string& y = b.as_string();
      return sign_order(compare_raw(reinterpret_cast<const uint8_t*>(x.data()), x.size(),
                                    reinterpret_cast<const uint8_t*>(y.data()), y.size()));
    }
    case ValueType::Bytes: {
      const Bytes& x = a.as_bytes();
      const Bytes& y = b.as_bytes();
      return sign_order(compare_raw(x.data(), x.size(), y.data(), y.size()));
    }
    case ValueType::Uuid:
      return sign_order(std::memcmp(a.as_uuid().data(), b.as_uuid().data(), 16));
    case ValueType::Array:
    case ValueType::Document:
      return compare_flat(a, b);
  }
  return std::strong_ordering::equal;
}

// Appends to out without clearing it, which the recursion depends on. An array holding only true
// becomes the array tag, the bool tag, 01 and the end marker 00.
void encode_key_value(const Value& v, std::vector<uint8_t>& out) {
  switch (v.type()) {
    case ValueType::Null:
      out.push_back(codec::kTagNull);
      return;
    case ValueType::Bool:
      out.push_back(codec::kTagBool);
      out.push_back(v.as_bool() ? 1 : 0);
      return;
    case ValueType::Int:
      put_tagged_be64(out, codec::kTagInt, int_key_bits(v.as_int()));
      return;
    case ValueType::Timestamp:
      put_tagged_be64(out, codec::kTagTimestamp, int_key_bits(v.as_timestamp()));
      return;
    case ValueType::Float:
      put_tagged_be64(out, codec::kTagFloat, float_key_bits(v.as_float()));
      return;
    case ValueType::Decimal:
      put_tagged_be64(out, codec::kTagDecimal, float_key_bits(decimal_key_number(v.as_decimal())));
      return;
    case ValueType::String:
      out.push_back(codec::kTagString);
      put_escaped(v.as_string(), out);
      return;
    case ValueType::Bytes:
      out.push_back(codec::kTagBytes);
      put_escaped(v.as_bytes().data(), v.as_bytes().size(), out);
      return;
    case ValueType::Uuid:
      out.push_back(codec::kTagUuid);
      // The length is fixed at 16, so the bytes need neither escaping nor a terminator.
      out.insert(out.end(), v.as_uuid().begin(), v.as_uuid().end());
      return;
    case ValueType::Array:
      out.push_back(codec::kTagArray);
      for (const Value& item : v.as_array()) encode_key_value(item, out);
      out.push_back(0x00);
      return;
    case ValueType::Document:
      out.push_back(codec::kTagDocument);
      for (const auto& [name, child] : v.as_document()) {
        // Names carry no tag. An empty name also begins with 00, like the end marker, but it makes
        // the key longer, so the empty document still sorts first.
        put_escaped(name, out);
        encode_key_value(child, out);
      }
      out.push_back(0x00);
      return;
  }
}

ValueError unrepresentable(std::string_view text) {
  return ValueError::unrepresentable(std::string(text));
}

// Building the number byte by byte works for unaligned input and on either byte order. The caller
// has to make sure that 8 bytes are there.
uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Each byte is widened before shifting; as a plain int, a high byte shifted by 24 would reach the
// sign bit.
uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// Writes the eight ordered bytes without a tag.
void encode_f64(std::vector<uint8_t>& out, double f) { put_be64(out, float_key_bits(f)); }

void encode_bytes(std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
  put_escaped(bytes.data(), bytes.size(), out);
}

// Divides the mantissa by 10^scale, with the power built by repeated squaring. For scale 5, binary
// 101, p becomes 10, base grows to 100 and then 10000, and p ends at 100000. Above scale 308 p is
// infinite and the quotient is zero. The rounding of these steps is part of the key format, so
// reordering them could change key bytes.
double decimal_key_number(const Decimal& d) {
  double m = static_cast<double>(d.mantissa);
  double p = 1.0;
  double base = 10.0;
  for (uint32_t e = d.scale; e != 0; e >>= 1) {
    if ((e & 1) != 0) p *= base;
    base *= base;
  }
  return m / p;
}

void Value::encode_into(std::vector<uint8_t>& out) const { encode_key_value(*this, out); }

std::vector<uint8_t> Value::encode_key() const {
  std::vector<uint8_t> out;
  encode_key_value(*this, out);
  return out;
}

std::strong_ordering Value::total_cmp(const Value& other) const {
  // The order of the tests matters: has_composite_child may run only once both sides are known to
  // be containers of one kind. Nested containers need the bytes, because [[null]] sorts before
  // [[], 1] there, although [] alone sorts before [null].
  if (type() != other.type() || !is_composite(*this) ||
      (!has_composite_child(*this) && !has_composite_child(other)))
    return compare_scalars(*this, other);
  // The buffers keep their capacity from call to call on each thread, so they have to be cleared
  // before encoding appends to them.
  thread_local std::vector<uint8_t> left;
  thread_local std::vector<uint8_t> right;
  left.clear();
  right.clear();
  encode_key_value(*this, left);
  encode_key_value(other, right);
  return sign_order(compare_raw(left.data(), left.size(), right.data(), right.size()));
}

// Returns the array tag and the first n elements without the end marker, so the result is a common
// prefix of the keys of arrays that begin with those elements. For the key of [true, 5] and n = 1
// it is three bytes. The span points into key and is valid only as long as those bytes are.
std::optional<std::span<const uint8_t>> encoded_array_prefix(std::span<const uint8_t> key,
                                                             std::size_t n) {
  if (n == 0 || key.empty() || key[0] != codec::kTagArray) return std::nullopt;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (pos >= key.size()) return std::nullopt;
    uint8_t tag = key[pos++];
    std::size_t body;
    switch (tag) {
      case codec::kTagBool:
        body = 1;
        break;
      case codec::kTagInt:
      case codec::kTagFloat:
      case codec::kTagDecimal:
      case codec::kTagTimestamp:
        body = 8;
        break;
      case codec::kTagUuid:
        body = 16;
        break;
      case codec::kTagString:
      case codec::kTagBytes: {
        // Run to the terminator 00 00; 00 FF is an escaped zero.
        for (;;) {
          const void* zero =
              pos < key.size() ? std::memchr(key.data() + pos, 0, key.size() - pos) : nullptr;
          if (zero == nullptr) return std::nullopt;
          pos = static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - key.data()) + 1;
          if (pos >= key.size()) return std::nullopt;
          uint8_t next = key[pos++];
          if (next == 0x00) break;
          if (next != 0xFF) return std::nullopt;
        }
        // The break above left only the inner loop, and pos already stands past the terminator, so
        // the fixed-size step below is skipped.
        continue;
      }
      // Ends up here for nested containers, for Null, and for the end marker of an array with
      // fewer than n elements. The last two are the same byte and cannot be told apart.
      default:
        return std::nullopt;
    }
    // pos is at most key.size() here, so the subtraction cannot wrap.
    if (body > key.size() - pos) return std::nullopt;
    pos += body;
  }
  return key.first(pos);
}

// Has to append the same bytes as decoding the value and calling encode_key_value. On an error out
// may already hold a tag, so its contents count only after success.
ValueResult<void> transcode_key_value(std::span<const uint8_t> encoded, std::vector<uint8_t>& out) {
  if (encoded.empty()) return std::unexpected(unrepresentable(codec::kEndOfInputError));
  const uint8_t tag = encoded[0];
  const std::size_t avail = encoded.size() - 1;
  const uint8_t* body = encoded.data() + 1;
  auto short_input = [] { return std::unexpected(unrepresentable(codec::kEndOfInputError)); };
  switch (tag) {
    case codec::kTagNull:
      out.push_back(0x00);
      return {};
    case codec::kTagBool:
      out.push_back(codec::kTagBool);
      if (avail < 1) return short_input();
      // Any nonzero byte counts as true and is written as 1, so that equal values get equal keys.
      out.push_back(body[0] != 0 ? 1 : 0);
      return {};
    case codec::kTagInt:
    case codec::kTagTimestamp:
    case codec::kTagFloat: {
      out.push_back(tag);
      if (avail < 8) return short_input();
      uint64_t bits = load_le64(body);
      // The codec stores the low byte first and the key the high byte first: Int 1 comes in as 01
      // and seven zeros and goes out as 80, six zeros and 01.
      put_be64(out, tag == codec::kTagFloat ? float_key_bits(std::bit_cast<double>(bits))
                                            : int_key_bits(static_cast<int64_t>(bits)));
      return {};
    }
    case codec::kTagUuid:
      out.push_back(codec::kTagUuid);
      if (avail < 16) return short_input();
      out.insert(out.end(), body, body + 16);
      return {};
    case codec::kTagDecimal: {
      if (avail < 20) return short_input();
      // The 20 bytes are a 16-byte mantissa, low half first, and a 4-byte scale. The halves are
      // joined unsigned, and the cast then restores the sign.
      unsigned __int128 m =
          static_cast<unsigned __int128>(load_le64(body + 8)) << 64 | load_le64(body);
      Decimal d{static_cast<__int128>(m), load_le32(body + 16)};
      out.push_back(codec::kTagDecimal);
      put_be64(out, float_key_bits(decimal_key_number(d)));
      return {};
    }
    case codec::kTagString:
    case codec::kTagBytes: {
      if (avail < 4) return short_input();
      uint32_t len = load_le32(body);
      // Subtracting from avail, known to be at least 4, cannot wrap, whereas adding 4 to a 32-bit
      // length near its maximum would.
      if (len > avail - 4) return short_input();
      std::span<const uint8_t> text(body + 4, len);
      // Checked before anything is appended. Bytes may hold any content and skip the test.
      if (tag == codec::kTagString && !codec::is_valid_utf8(text))
        return std::unexpected(unrepresentable(codec::kInvalidUtf8Error));
      out.push_back(tag);
      put_escaped(text.data(), text.size(), out);
      return {};
    }
    case codec::kTagArray:
    case codec::kTagDocument: {
      // The cursor starts at the tag and not at the body, because decode_value reads a whole
      // value.
      codec::Cursor cursor(encoded);
      auto v = codec::decode_value(cursor);
      if (!v) return std::unexpected(std::move(v).error());
      encode_key_value(*v, out);
      return {};
    }
    default:
      return std::unexpected(unrepresentable(codec::kUnknownTagError));
  }
}

}  // namespace kvoril_types::value
