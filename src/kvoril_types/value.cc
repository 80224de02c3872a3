/*
 * Implements the text forms of values, UUID parsing, the field operations of Document and the
 * out-of-line parts of Value. Debug text grows in one string: append_debug switches on the kind
 * and calls itself for array elements, while documents go through append_document_debug, which
 * calls back into it. Document's operations rest on fields_ being sorted by name without
 * duplicates. The binary search and the shortcuts that look at the first and last field give wrong
 * results if that order is broken.
 */
#include "kvoril_types/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "base/text.h"
#include "base/thread.h"

namespace kvoril_types::value {

namespace {

// Indexed by the number of the ValueType, so the order must follow the enum and a new kind needs
// its entry here.
constexpr std::string_view kTypeNames[] = {"Null",      "Bool",   "Int",     "Float",
                                           "Decimal",   "String", "Bytes",   "Uuid",
                                           "Timestamp", "Array",  "Document"};

// Digits of |v| without sign; "0" for zero.
std::string unsigned_digits(unsigned __int128 v) {
  // The largest 128-bit number has 39 digits. They come out lowest first, so the buffer is filled
  // from its end, and no terminator is needed.
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, end);
}

unsigned __int128 magnitude(__int128 v) {
  // Negating through the unsigned type keeps the most negative mantissa well defined.
  return v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
}

std::string int128_to_string(__int128 v) {
  std::string s = unsigned_digits(magnitude(v));
  if (v < 0) s.insert(s.begin(), '-');
  return s;
}

// The debug form of a float: shortest round-trip digits, with ".0" on integral numbers, and
// exponent form below 1e-4 or from 1e16 in magnitude (1e16, 1.5e-7).
std::string float_debug(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  double mag = std::fabs(f);
  char buf[400];
  // Zero is named separately because it lies below 1e-4 but must print as 0.0, or -0.0 with the
  // sign kept.
  if (mag == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    std::string s(buf, end);
    // to_chars writes 1.0 as "1"; the added ".0" keeps it recognisable as a float.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = s.find('e');
  std::string out(s.substr(0, e));
  int exponent = 0;
  // to_chars writes a sign and at least two exponent digits, and from_chars refuses a plus sign,
  // so the plus is stepped over. Reading the number drops the padding: "1.5e-07" becomes 1.5e-7
  // and "1e+16" becomes 1e16.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

void append_quoted_debug(std::string& out, std::string_view text) {
  base::append_debug_quoted(out, text);
}

template <class Seq>
void append_byte_list(std::string& out, const Seq& bytes) {
  out += '[';
  bool first = true;
  for (uint8_t b : bytes) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  out += ']';
}

// Declared ahead because values and documents print each other; the recursion goes as deep as the
// value is nested.
void append_debug(std::string& out, const Value& v);

void append_document_debug(std::string& out, const Document& doc) {
  out += "Document({";
  bool first = true;
  for (const auto& [name, value] : doc) {
    if (!first) out += ", ";
    first = false;
    append_quoted_debug(out, name);
    out += ": ";
    append_debug(out, value);
  }
  out += "})";
}

void append_debug(std::string& out, const Value& v) {
  switch (v.type()) {
    case ValueType::Null:
      out += "Null";
      return;
    case ValueType::Bool:
      out += v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case ValueType::Int:
      out += "Int(" + std::to_string(v.as_int()) + ")";
      return;
    case ValueType::Float:
      out += "Float(" + float_debug(v.as_float()) + ")";
      return;
    case ValueType::Decimal:
      out += "Decimal(" + v.as_decimal().debug_string() + ")";
      return;
    case ValueType::String:
      out += "String(";
      append_quoted_debug(out, v.as_string());
      out += ')';
      return;
    case ValueType::Bytes:
      out += "Bytes(";
      append_byte_list(out, v.as_bytes());
      out += ')';
      return;
    case ValueType::Uuid:
      out += "Uuid(";
      append_byte_list(out, v.as_uuid());
      out += ')';
      return;
    case ValueType::Timestamp:
      out += "Timestamp(" + std::to_string(v.as_timestamp()) + ")";
      return;
    case ValueType::Array: {
      out += "Array([";
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, e);
      }
      out += "])";
      return;
    }
    case ValueType::Document:
      // The document writes its own "Document({...})", so the wrapped value reads
      // Document(Document({...})).
      out += "Document(";
      append_document_debug(out, v.as_document());
      out += ')';
      return;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view debug_string(ValueType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

std::string Decimal::to_string() const {
  if (scale == 0) return int128_to_string(mantissa);
  std::string digits = unsigned_digits(magnitude(mantissa));
  std::string out;
  if (mantissa < 0) out += '-';
  if (scale >= 65535) {
    out += digits;
    out += "E-";
    out += std::to_string(scale);
    return out;
  }
  // Pads so that at least one digit stands before the point. For (-5, 2), "5" gets two zeros and
  // becomes "005", which splits into -0.05; for (12, 2), "012" gives 0.12. The early return above
  // keeps scale below 65535, so scale + 1 cannot wrap and the padding stays bounded.
  if (scale >= digits.size()) digits.insert(0, scale + 1 - digits.size(), '0');
  std::size_t point = digits.size() - scale;
  out.append(digits, 0, point);
  out += '.';
  out.append(digits, point, std::string::npos);
  return out;
}

std::string Decimal::debug_string() const {
  return "Decimal { mantissa: " + int128_to_string(mantissa) + ", scale: " + std::to_string(scale) +
         " }";
}

std::string uuid_to_string(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, two digits per byte, which gives the groups
    // 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0xf];
  }
  return out;
}

ValueResult<Uuid> parse_uuid(std::string_view text) {
  auto fail = [&] { return std::unexpected(ValueError::invalid_uuid(std::string(text))); };
  // The length alone picks the form. Each form consumes exactly its 36 or 32 characters, so the
  // unchecked indexing below stays inside the text; a hyphen in any other place fails as a hex
  // digit.
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return fail();
  Uuid out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return fail();
      ++pos;
    }
    int hi = hex_digit(text[pos]);
    int lo = hex_digit(text[pos + 1]);
    if (hi < 0 || lo < 0) return fail();
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

std::string ValueError::to_string() const {
  switch (kind_) {
    case Kind::InvalidUuid:
      return "invalid UUID: " + detail_;
    case Kind::OutOfRange:
      return "value out of range for " + detail_;
    case Kind::Unrepresentable:
      return "cannot represent value as JSON: " + detail_;
  }
  return detail_;
}

std::string ValueError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::InvalidUuid:
      out = "InvalidUuid(";
      break;
    case Kind::OutOfRange:
      out = "OutOfRange(";
      break;
    case Kind::Unrepresentable:
      out = "Unrepresentable(";
      break;
  }
  append_quoted_debug(out, detail_);
  out += ')';
  return out;
}

// ---- Document ----

std::vector<Document::Field>::iterator Document::lower_bound(std::string_view name) {
  // Gives the first field whose name is not below the wanted one. That may be the end or a field
  // with another name, so callers must test both before using it.
  return std::lower_bound(
      fields_.begin(), fields_.end(), name,
      [](const Field& f, std::string_view n) { return is_below(f.first, n); });
}

const Value* Document::get(std::string_view name) const {
  // The cast lets both forms share one search; get_mut changes nothing itself, and the result
  // becomes const again.
  return const_cast<Document*>(this)->get_mut(name);
}

Value* Document::get_mut(std::string_view name) {
  // A name sorting outside the fields is missing without a search: the engine's reserved
  // names, looked for in every row it writes, sort before any field a user names.
  if (fields_.empty() || is_below(name, fields_.front().first) ||
      is_below(fields_.back().first, name)) {
    return nullptr;
  }
  auto it = lower_bound(name);
  if (it == fields_.end() || it->first != name) return nullptr;
  return &it->second;
}

const Value* Document::get_path(std::string_view path) const {
  const Document* doc = this;
  for (;;) {
    std::size_t dot = path.find('.');
    // Cuts at the first dot each round: "a.b" takes the document under "a", then looks up "b" in
    // it. A missing or non-document step ends the walk with nullptr.
    if (dot == std::string_view::npos) return doc->get(path);
    const Value* inner = doc->get(path.substr(0, dot));
    if (inner == nullptr) return nullptr;
    doc = inner->get_document();
    if (doc == nullptr) return nullptr;
    path.remove_prefix(dot + 1);
  }
}

void Document::insert(std::string name, Value value) {
  // Decoders and builders usually add names in order: append without a search.
  if (fields_.empty() || is_below(fields_.back().first, name)) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // Replacing a value leaves the other fields in place, but adding one shifts later fields or
  // reallocates, so pointers from get or get_mut must not be kept across an insert.
  auto it = lower_bound(name);
  if (it != fields_.end() && it->first == name) {
    it->second = std::move(value);
    return;
  }
  fields_.emplace(it, std::move(name), std::move(value));
}

// The reference is good only until fields are next added or removed, as they live in one vector.
Value& Document::get_or_insert(std::string name) {
  if (fields_.empty() || is_below(fields_.back().first, name))
    return fields_.emplace_back(std::move(name), Value()).second;
  auto it = lower_bound(name);
  if (it != fields_.end() && it->first == name) return it->second;
  return fields_.emplace(it, std::move(name), Value())->second;
}

std::optional<Value> Document::remove(std::string_view name) {
  auto it = lower_bound(name);
  if (it == fields_.end() || it->first != name) return std::nullopt;
  // The value has to be moved out first, because erase overwrites or destroys the field it sits
  // in.
  std::optional<Value> out(std::move(it->second));
  fields_.erase(it);
  return out;
}

Document Document::from_fields(std::vector<Field> fields) {
  // Stability keeps repeated names in input order, so the later one overwrites below: a=1, b=2,
  // a=3 sorts to a=1, a=3, b=2 and ends as a=3, b=2. std::string compares bytes as unsigned, which
  // agrees with is_below.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.first < b.first; });
  Document doc;
  doc.fields_.reserve(fields.size());
  for (auto& f : fields) {
    if (!doc.fields_.empty() && doc.fields_.back().first == f.first) {
      doc.fields_.back().second = std::move(f.second);
    } else {
      doc.fields_.push_back(std::move(f));
    }
  }
  return doc;
}

// Both sides are sorted, so the order of insertion does not matter. A NaN anywhere inside makes a
// document unequal even to itself.
bool Document::operator==(const Document& other) const { return fields_ == other.fields_; }

std::string Document::debug_string() const {
  std::string out;
  append_document_debug(out, *this);
  return out;
}

// ---- Value ----

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// v_ is a union member, so its destructor does not run by itself. ~Value calls this for bytes,
// arrays and documents, having dealt with strings inline.
void Value::destroy_owned() noexcept { std::destroy_at(&v_); }

std::string Value::debug_string() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

void Value::wrong_kind(ValueType wanted) const {
  // Gives, for example, "value is Int, not String". The namespace is spelled out because the
  // member debug_string hides the free function. The call must not return, since wrong_kind is
  // declared noreturn and checked() would go on to hand back a null pointer.
  base::stop_thread("value is " + std::string(value::debug_string(type())) + ", not " +
                    std::string(value::debug_string(wanted)));
}

// The debug form shows the kind, so a failed comparison of Int(42) with String("42") can be told
// apart.
void PrintTo(const Value& value, std::ostream* os) { *os << value.debug_string(); }
void PrintTo(const Document& doc, std::ostream* os) { *os << doc.debug_string(); }

}  // namespace kvoril_types::value
