/*
 * Encodes field values as terms, and decodes them again for printing. A term's bytes are one type
 * code followed by the payload; numbers, booleans and dates become a 64-bit integer stored in
 * eight bytes. A JSON term nests this layout: its own code, the path, a zero byte, then the code
 * and payload of the inner value. The detail functions check code and length before decoding and
 * return nothing on a mismatch, and the debug text is built on top of them.
 */
#include "wendrix/schema/term.h"

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "base/thread.h"
#include "wendrix/core/json_utils.h"
#include "wendrix_common/json_path_writer.h"

namespace wendrix::schema {

namespace {

constexpr const char* kInvalidTypeCode = "The term has an invalid type code";

// The most significant byte goes first, so comparing the bytes of two values orders them like the
// integers. 258 becomes six zero bytes, then 1 and 2.
void push_u64_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::string_view as_text(ByteSpan bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Shortest digits that read back to the same float, laid out as a float's debug form:
// 1.0, 0.5, 1e16, 1.5e-7, NaN, inf.
std::string float_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(v);
  // Zero is excluded because it lies below the lower bound but has to print as 0.0, not in
  // exponent form.
  if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string text(buf, end);
    const std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    // to_chars writes a sign and at least two exponent digits, as in 1e+16 or 1.5e-07. Going
    // through an integer drops the plus and the leading zero, giving 1e16 and 1.5e-7.
    int exponent = std::stoi(text.substr(e + 1));
    return mantissa + "e" + std::to_string(exponent);
  }
  std::string text = base::plain_float_text(v);
  if (text.find('.') == std::string::npos) text += ".0";
  // Keeps the sign of negative zero, adding it only if the text does not have it yet.
  if (std::signbit(v) && text[0] != '-') text = "-" + text;
  return text;
}

}  // namespace

namespace detail {

// Gives nothing for empty bytes as well as for an unknown code, so callers can test both at once.
std::optional<Type> value_type_of(ByteSpan bytes) {
  if (bytes.empty()) return std::nullopt;
  return type_from_code(bytes[0]);
}

std::optional<std::uint64_t> fixed_u64(ByteSpan bytes, Type type) {
  // Nine bytes are the type code plus eight bytes of value; the loop starts at 1 to step over the
  // code and undoes push_u64_be.
  if (value_type_of(bytes) != type || bytes.size() != 9) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < 9; ++i) v = v << 8 | bytes[i];
  return v;
}

// The returned view points into the given bytes and lives no longer than they do.
std::optional<std::string_view> utf8_value(ByteSpan bytes, Type type) {
  if (value_type_of(bytes) != type) return std::nullopt;
  const std::string_view text = as_text(bytes.subspan(1));
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Splits at the first zero byte: the path lies before it, and the rest is the nested value with
// its own type code. The rest is empty when nothing follows the path, and without a zero byte
// there is no result at all.
std::optional<std::pair<std::string_view, ByteSpan>> json_value(ByteSpan bytes) {
  if (value_type_of(bytes) != Type::kJson) return std::nullopt;
  const ByteSpan payload = bytes.subspan(1);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == 0) return std::pair{as_text(payload.subspan(0, i)), payload.subspan(i + 1)};
  }
  return std::nullopt;
}

// Returns false when the bytes have no known type code or a JSON path is not valid UTF-8. A
// payload that does not decode is no failure: the type is printed and the value left out. Text
// already appended to out stays there in either case.
bool append_typed_debug(std::string& out, ByteSpan bytes) {
  const std::optional<Type> type = value_type_of(bytes);
  if (!type) return false;
  out += "type=";
  out += type_name(*type);
  out += ", ";
  const ValueBytesRef value(bytes);
  switch (*type) {
    case Type::kStr:
      if (auto s = value.as_str()) base::append_debug_quoted(out, *s);
      break;
    case Type::kU64:
      if (auto v = value.as_u64()) out += std::to_string(*v);
      break;
    case Type::kI64:
      if (auto v = value.as_i64()) out += std::to_string(*v);
      break;
    case Type::kF64:
      if (auto v = value.as_f64()) out += float_debug(*v);
      break;
    case Type::kBool:
      if (auto v = value.as_bool()) out += *v ? "true" : "false";
      break;
    case Type::kDate:
      if (auto v = value.as_date()) out += v->debug_string();
      break;
    case Type::kFacet:
      if (auto v = value.as_facet()) out += Facet::from_encoded(std::string(*v)).debug_string();
      break;
    case Type::kBytes:
      if (auto v = value.as_bytes()) {
        out += '[';
        for (std::size_t i = 0; i < v->size(); ++i) {
          if (i > 0) out += ", ";
          out += std::to_string((*v)[i]);
        }
        out += ']';
      }
      break;
    case Type::kIpAddr:
      if (auto v = value.as_ip_addr()) out += ipv6_to_string(*v);
      break;
    case Type::kJson:
      if (auto v = value.as_json()) {
        // Checked before any of the path is appended, so a damaged path leaves just the type in
        // the output.
        if (!base::is_valid_utf8(v->first)) return false;
        out += "path=";
        for (char c : v->first) out += c == wendrix_common::kJsonPathSegmentSep ? '.' : c;
        // A path-only term (or a damaged nested code) has no nested value to print.
        if (!value_type_of(v->second.as_slice())) break;
        out += ", ";
        // The nested value is a complete typed value, so the same function prints it, and its
        // failure is passed on to the caller.
        return append_typed_debug(out, v->second.as_slice());
      }
      break;
  }
  return true;
}

}  // namespace detail

// Reserves one byte beyond the payload for the type code, which must come first: typ and
// debug_string read bytes_[0] without checking for emptiness.
Term::Term(Field field, Type type, std::size_t capacity) : field_(field) {
  bytes_.reserve(1 + capacity);
  bytes_.push_back(static_cast<std::uint8_t>(type));
}

Term Term::with_capacity(std::size_t capacity) {
  Term term(Field(0), Type::kStr, capacity);
  // Zero is no type code, so typ stops the thread if it is called while this byte is still in
  // place.
  term.bytes_[0] = 0;
  return term;
}

Term Term::wrap(Field field, ByteSpan bytes) {
  // Empty input would leave no type byte to read, and the size minus one below would wrap around.
  if (bytes.empty()) base::stop_thread("a term holds at least its type byte");
  // The string type is a placeholder; assign replaces all the bytes, the code included.
  Term term(field, Type::kStr, bytes.size() - 1);
  term.bytes_.assign(bytes.begin(), bytes.end());
  return term;
}

Term Term::from_field_text(Field field, std::string_view text) {
  Term term(field, Type::kStr, text.size());
  term.bytes_.insert(term.bytes_.end(), text.begin(), text.end());
  return term;
}

Term Term::from_field_bytes(Field field, ByteSpan bytes) {
  Term term(field, Type::kBytes, bytes.size());
  term.append_bytes(bytes);
  return term;
}

Term Term::from_field_ip_addr(Field field, const Ipv6Addr& addr) {
  Term term(field, Type::kIpAddr, 16);
  term.append_bytes(addr);
  return term;
}

Term Term::from_facet(Field field, const Facet& facet) {
  const std::string& encoded = facet.encoded_str();
  Term term(field, Type::kFacet, encoded.size());
  term.bytes_.insert(term.bytes_.end(), encoded.begin(), encoded.end());
  return term;
}

// Appends a nested value after what is already there, such as a JSON path, and leaves the term's
// own first byte alone. It adds nine bytes: the code and the eight-byte number.
void Term::append_type_and_fast_value_u64(Type type, std::uint64_t mapped) {
  bytes_.push_back(static_cast<std::uint8_t>(type));
  push_u64_be(bytes_, mapped);
}

Term Term::from_field_u64(Field field, std::uint64_t v) {
  Term term(field, Type::kU64, 8);
  push_u64_be(term.bytes_, v);
  return term;
}

Term Term::from_field_i64(Field field, std::int64_t v) {
  Term term(field, Type::kI64, 8);
  push_u64_be(term.bytes_, i64_to_u64(v));
  return term;
}

Term Term::from_field_f64(Field field, double v) {
  Term term(field, Type::kF64, 8);
  push_u64_be(term.bytes_, f64_to_u64(v));
  return term;
}

// A boolean takes the full eight bytes like the numbers, so true is seven zero bytes and a 1.
Term Term::from_field_bool(Field field, bool v) {
  Term term(field, Type::kBool, 8);
  push_u64_be(term.bytes_, v ? 1 : 0);
  return term;
}

// Holds the timestamp in nanoseconds, mapped in the same way as an i64; no rounding to a field's
// precision happens here.
Term Term::from_field_date(Field field, DateTime v) {
  Term term(field, Type::kDate, 8);
  push_u64_be(term.bytes_, i64_to_u64(v.into_timestamp_nanos()));
  return term;
}

Term Term::from_field_json_path(Field field, std::string_view path, bool expand_dots) {
  wendrix_common::JsonPathWriter writer(expand_dots);
  for (const std::string& segment : core::split_json_path(path)) writer.push(segment);
  // Closes the path so that a value appended later can be told apart from it.
  writer.push_end_marker();
  const std::string& encoded = writer.path();
  Term term(field, Type::kJson, encoded.size());
  term.bytes_.insert(term.bytes_.end(), encoded.begin(), encoded.end());
  return term;
}

Type Term::typ() const {
  const std::optional<Type> type = type_from_code(bytes_[0]);
  if (!type) base::stop_thread(kInvalidTypeCode);
  return *type;
}

// The view refers to this term's own bytes, so it must not be used after the term changes or is
// gone.
std::optional<std::string_view> Term::get_json_path() const {
  auto v = detail::json_value(serialized_value_bytes());
  if (!v) return std::nullopt;
  return v->first;
}

// Terms that are not JSON give just the field name. The schema should be the one that issued the
// field, since an id beyond its fields stops the thread.
std::string Term::get_full_path(const Schema& schema) const {
  std::string out = schema.get_field_entry(field_).name();
  if (auto path = get_json_path()) {
    out += '.';
    out += *path;
  }
  return out;
}

std::string Term::debug_string() const {
  std::string out = "Term(field=" + std::to_string(field_.id) + ", ";
  // An unknown code stops the thread here, which leaves a damaged JSON path as the one way for the
  // call below to return false.
  if (!type_from_code(bytes_[0])) base::stop_thread(kInvalidTypeCode);
  // A damaged JSON path ends the text where formatting failed, without the closing parenthesis.
  if (!detail::append_typed_debug(out, serialized_value_bytes())) return out;
  out += ')';
  return out;
}

}  // namespace wendrix::schema
