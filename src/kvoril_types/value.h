#pragma once
// The dynamic value of the whole system and the document (row) made of values.
//
// A Value is one of eleven kinds; the kind numbers are fixed, because they are the tag bytes of
// the value codec (codec.h) and of the key encoding (key.h) and decide the order of kinds:
//
//   0 Null  1 Bool  2 Int (i64)  3 Float (binary64)  4 Decimal (i128 mantissa, u32 scale)
//   5 String (UTF-8)  6 Bytes  7 Uuid (16 bytes inline)  8 Timestamp (i64 ms since the epoch, UTC)
//   9 Array  10 Document
//
// Equality needs the same kind: Int 1 differs from Float 1.0 and from Timestamp 1; floats compare
// by IEEE rules (NaN is unequal to itself, 0.0 equals -0.0); decimals compare mantissa and scale,
// so (10, 1) differs from (1, 0). The total order of all values is Value::total_cmp (key.h).
//
// This header is included nearly everywhere: keep it free of heavy includes. The codec, key and
// JSON members are declared here and defined in codec.cc, key.cc and json.cc.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base::json {
class Value;
}  // namespace base::json

namespace kvoril_types::codec {
class Cursor;
class FieldSet;
struct DocumentAccess;
}  // namespace kvoril_types::codec

namespace kvoril_types::value {

enum class ValueType : uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  Float = 3,
  Decimal = 4,
  String = 5,
  Bytes = 6,
  Uuid = 7,
  Timestamp = 8,
  Array = 9,
  Document = 10,
};

// The bare kind name: "Null", "Bool", ..., "Document".
std::string_view debug_string(ValueType type);

// Exact decimal number mantissa * 10^-scale. Never normalised: (10, 1) and (1, 0) are different
// decimals that share one key.
struct Decimal {
  __int128 mantissa = 0;
  uint32_t scale = 0;

  bool operator==(const Decimal&) const = default;
  // Plain text, no exponent, trailing zeros kept: (12345, 2) is 123.45, (-5, 2) is -0.05. A scale
  // of 65535 or more (always beyond the at most 39 digits of the mantissa) is written as the
  // mantissa, "E-" and the scale, such as 5E-70000, so that the text stays bounded.
  std::string to_string() const;
  // Decimal { mantissa: 15, scale: 1 }
  std::string debug_string() const;
};

using Bytes = std::vector<uint8_t>;
using Uuid = std::array<uint8_t, 16>;

// 32 lowercase hex digits grouped 8-4-4-4-12: 00112233-4455-6677-8899-aabbccddeeff.
std::string uuid_to_string(const Uuid& uuid);

// The error of value conversions and of the value codec. to_string() is the whole report.
class ValueError {
 public:
  enum class Kind : uint8_t { InvalidUuid, OutOfRange, Unrepresentable };

  static ValueError invalid_uuid(std::string text) { return {Kind::InvalidUuid, std::move(text)}; }
  static ValueError out_of_range(std::string target) {
    return {Kind::OutOfRange, std::move(target)};
  }
  static ValueError unrepresentable(std::string detail) {
    return {Kind::Unrepresentable, std::move(detail)};
  }

  Kind kind() const { return kind_; }
  // The payload: the offending text, the conversion's target, or the fault's fixed text.
  const std::string& detail() const { return detail_; }
  // "invalid UUID: <text>", "value out of range for <target>",
  // "cannot represent value as JSON: <detail>".
  std::string to_string() const;
  // InvalidUuid("..."), OutOfRange("..."), Unrepresentable("...")
  std::string debug_string() const;
  bool operator==(const ValueError&) const = default;

 private:
  ValueError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using ValueResult = std::expected<T, ValueError>;

// Parses the hyphenated form (8-4-4-4-12) or 32 bare hex digits, any letter case.
ValueResult<Uuid> parse_uuid(std::string_view text);

class Value;
using Array = std::vector<Value>;

// A row or nested object: fields kept in ascending byte order of their names (a prefix first),
// each name at most once. Any UTF-8 text is a valid name, the empty one and names holding "."
// included. Names starting with byte 0x01 are reserved for the engine's own bookkeeping.
class Document {
 public:
  using Field = std::pair<std::string, Value>;
  using const_iterator = std::vector<Field>::const_iterator;

  Document() = default;
  // Sorts the fields by name; of repeated names the later value wins.
  static Document from_fields(std::vector<Field> fields);

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  // All fields, in name order.
  const std::vector<Field>& fields() const { return fields_; }

  // The top-level field whose name equals `name` byte for byte, or nullptr.
  const Value* get(std::string_view name) const;
  Value* get_mut(std::string_view name);
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  // A dotted path: without "." it is get(path); otherwise each piece between dots (pieces may be
  // empty) but the last must name a nested Document. Never indexes into arrays; a top-level name
  // holding "." is reachable through get() only.
  const Value* get_path(std::string_view path) const;

  // Adds the field, or replaces the value of an existing one (the stored name stays).
  void insert(std::string name, Value value);
  // The value of the field, inserted as Null when the name is missing.
  Value& get_or_insert(std::string name);
  // Removes the field and returns its value.
  std::optional<Value> remove(std::string_view name);
  // Moves all fields out, in name order, leaving the document empty.
  std::vector<Field> take_fields() { return std::exchange(fields_, {}); }
  void clear() { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

  bool operator==(const Document& other) const;
  // Document({"a": Int(1)})
  std::string debug_string() const;

 private:
  // Decoders append fields as they come and restore the order once at the end.
  friend struct codec::DocumentAccess;

  std::vector<Field>::iterator lower_bound(std::string_view name);
  // Byte order; names of a row usually differ in their first byte, decided without a memcmp.
  static bool is_below(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }
  std::vector<Field> fields_;
};

class Value {
  // Alternative index == kind tag. Int and Timestamp share the payload type, so access is by
  // index only.
  using Repr = std::variant<std::monostate, bool, int64_t, double, Decimal, std::string, Bytes,
                            Uuid, int64_t, Array, Document>;
  template <std::size_t I>
  using Payload = std::variant_alternative_t<I, Repr>;

 public:
  Value() noexcept { std::construct_at(&v_); }  // Null

  // Rows are mostly numbers and short texts: the special members switch on the kind inline for
  // those, and a value that owns no heap memory is dropped without a call (the variant's own
  // members go through a table of functions for every kind).
  Value(const Value& other) { copy_from(other); }
  Value(Value&& other) noexcept { move_from(other); }
  Value& operator=(const Value& other) {
    if (this == &other) return *this;
    if (owns_nothing() && other.owns_nothing()) {
      // Neither payload needs a destructor nor can the copy throw: the place is built over.
      copy_from(other);
    } else {
      v_ = other.v_;
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    if (owns_nothing()) {
      move_from(other);
    } else {
      v_ = std::move(other.v_);
    }
    return *this;
  }
  ~Value() {
    if (owns_nothing()) return;
    if (v_.index() == 5) {
      // Texts, mostly short, are dropped without the call either.
      std::destroy_at(std::get_if<5>(&v_));
      return;
    }
    destroy_owned();
  }

  static Value null() { return Value(); }
  static Value from_bool(bool b) { return Value(std::in_place_index<1>, b); }
  static Value from_int(int64_t i) { return Value(std::in_place_index<2>, i); }
  static Value from_float(double f) { return Value(std::in_place_index<3>, f); }
  static Value from_decimal(Decimal d) { return Value(std::in_place_index<4>, d); }
  static Value from_decimal(__int128 mantissa, uint32_t scale) {
    return from_decimal(Decimal{mantissa, scale});
  }
  static Value from_string(std::string s) { return Value(std::in_place_index<5>, std::move(s)); }
  static Value from_bytes(Bytes b) { return Value(std::in_place_index<6>, std::move(b)); }
  static Value from_uuid(const Uuid& u) { return Value(std::in_place_index<7>, u); }
  static Value from_timestamp(int64_t unix_ms) { return Value(std::in_place_index<8>, unix_ms); }
  static Value from_array(Array a) { return Value(std::in_place_index<9>, std::move(a)); }
  static Value from_document(Document d) { return Value(std::in_place_index<10>, std::move(d)); }

  ValueType type() const { return static_cast<ValueType>(v_.index()); }
  bool is(ValueType t) const { return type() == t; }
  bool is_null() const { return v_.index() == 0; }

  // Checked access: a pointer to the payload when the value is of that kind, else nullptr.
  const bool* get_bool() const { return std::get_if<1>(&v_); }
  const int64_t* get_int() const { return std::get_if<2>(&v_); }
  const double* get_float() const { return std::get_if<3>(&v_); }
  const Decimal* get_decimal() const { return std::get_if<4>(&v_); }
  const std::string* get_string() const { return std::get_if<5>(&v_); }
  const Bytes* get_bytes() const { return std::get_if<6>(&v_); }
  const Uuid* get_uuid() const { return std::get_if<7>(&v_); }
  const int64_t* get_timestamp() const { return std::get_if<8>(&v_); }
  const Array* get_array() const { return std::get_if<9>(&v_); }
  Array* get_array() { return std::get_if<9>(&v_); }
  const Document* get_document() const { return std::get_if<10>(&v_); }
  Document* get_document() { return std::get_if<10>(&v_); }

  // Access when the kind is known; the wrong kind is an internal fault and stops the thread.
  bool as_bool() const { return *checked<1>(); }
  int64_t as_int() const { return *checked<2>(); }
  double as_float() const { return *checked<3>(); }
  const Decimal& as_decimal() const { return *checked<4>(); }
  const std::string& as_string() const { return *checked<5>(); }
  std::string& as_string() { return *checked<5>(); }
  const Bytes& as_bytes() const { return *checked<6>(); }
  Bytes& as_bytes() { return *checked<6>(); }
  const Uuid& as_uuid() const { return *checked<7>(); }
  int64_t as_timestamp() const { return *checked<8>(); }
  const Array& as_array() const { return *checked<9>(); }
  Array& as_array() { return *checked<9>(); }
  const Document& as_document() const { return *checked<10>(); }
  Document& as_document() { return *checked<10>(); }

  // Replaces the payload in place, without a temporary value: v.emplace<ValueType::Int>(5).
  template <ValueType K, class... Args>
  Payload<static_cast<std::size_t>(K)>& emplace(Args&&... args) {
    constexpr std::size_t I = static_cast<std::size_t>(K);
    if (!owns_nothing()) return v_.template emplace<I>(std::forward<Args>(args)...);
    // Nothing to destroy: build over the old payload. Should the payload's constructor throw,
    // the value is left Null.
    try {
      std::construct_at(&v_, std::in_place_index<I>, std::forward<Args>(args)...);
    } catch (...) {
      std::construct_at(&v_);
      throw;
    }
    return *std::get_if<I>(&v_);
  }

  bool operator==(const Value& other) const;

  // Structural debug form: Null, Bool(true), Int(1), Float(1.0), String("ab"), Bytes([1, 2]),
  // Uuid([0, 17, ...]), Timestamp(5), Decimal(Decimal { mantissa: 15, scale: 1 }),
  // Array([Int(1)]), Document(Document({"a": Null})).
  std::string debug_string() const;

  // ---- Value codec (codec.h, defined in codec.cc) ----
  // Appends the tagged binary form. Lengths and counts above 4294967295 cannot be written; such a
  // value (never seen from a bounded input) stops the thread instead of writing a cut length.
  void encode_value(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> encode() const;
  static std::vector<uint8_t> encode_document(const Document& doc);
  // The length of encode_document(doc), and its bytes written at `out`, which must have room
  // for them; returns the end. Lets a caller lay many documents out in one buffer.
  static std::size_t encoded_document_size(const Document& doc);
  static uint8_t* encode_document_to(uint8_t* out, const Document& doc);
  // Decodes exactly one value filling the whole buffer.
  static ValueResult<Value> decode(std::span<const uint8_t> bytes);
  // The wanted and the reserved fields of an encoded document; other values are skipped.
  static ValueResult<Document> decode_document_projected(std::span<const uint8_t> bytes,
                                                         const codec::FieldSet& wanted);
  // Resets `slots` to names.size() empty slots and fills slot i with the field named names[i].
  // Returns whether the document has a reserved field. On failure the slots keep what was filled.
  static ValueResult<bool> scan_fields_into(std::span<const uint8_t> bytes,
                                            std::span<const std::string> names,
                                            std::vector<std::optional<Value>>& slots);
  // Whether the encoded document has a field whose name starts with byte 0x01; reads only the
  // leading fields.
  static ValueResult<bool> doc_has_reserved(std::span<const uint8_t> bytes);

  // ---- Key encoding and total order (key.h, defined in key.cc) ----
  void encode_into(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> encode_key() const;
  // The bytewise order of the two keys: the one total order of all values, NaN included.
  std::strong_ordering total_cmp(const Value& other) const;

  // ---- JSON mapping and text form (json.h, defined in json.cc) ----
  nlohmann::json to_json() const;
  static Value from_json(const nlohmann::json& json);
  static Value from_json(nlohmann::json&& json);  // moves the texts out
  // The same mapping from the tree of the shared strict reader (base/json.h); of repeated member
  // names the later wins.
  static Value from_json(const base::json::Value& json);
  // The text form: NULL, true, 42, 0.1, 1.00, text unquoted, 0x00ff, a UUID, compact JSON for
  // arrays and documents.
  std::string to_string() const;

 private:
  template <std::size_t I, class T>
  Value(std::in_place_index_t<I> kind, T&& payload) : v_(kind, std::forward<T>(payload)) {}

  template <std::size_t I>
  const Payload<I>* checked() const {
    const Payload<I>* p = std::get_if<I>(&v_);
    if (p == nullptr) [[unlikely]]
      wrong_kind(static_cast<ValueType>(I));
    return p;
  }
  template <std::size_t I>
  Payload<I>* checked() {
    Payload<I>* p = std::get_if<I>(&v_);
    if (p == nullptr) [[unlikely]]
      wrong_kind(static_cast<ValueType>(I));
    return p;
  }
  [[noreturn]] void wrong_kind(ValueType wanted) const;

  // Whether the payload holds no memory of its own (every kind but texts, bytes, arrays and
  // documents).
  bool owns_nothing() const {
    const std::size_t k = v_.index();
    return k != 5 && k != 6 && k != 9 && k != 10;
  }
  void destroy_owned() noexcept;
  template <std::size_t I, class V>
  void build(V&& other) {
    std::construct_at(&v_, std::in_place_index<I>, std::forward<V>(other).template payload<I>());
  }
  // Builds v_ (whose storage holds no live object) as a copy of, or moved from, `other`.
  void copy_from(const Value& other) { build_from(other); }
  void move_from(Value& other) noexcept { build_from(std::move(other)); }
  template <class V>
  void build_from(V&& other) {
    switch (other.v_.index()) {
      case 0:
        std::construct_at(&v_);
        break;
      case 1:
        build<1>(std::forward<V>(other));
        break;
      case 2:
        build<2>(std::forward<V>(other));
        break;
      case 3:
        build<3>(std::forward<V>(other));
        break;
      case 5:
        build<5>(std::forward<V>(other));
        break;
      case 8:
        build<8>(std::forward<V>(other));
        break;
      default:
        std::construct_at(&v_, std::forward<V>(other).v_);
        break;
    }
  }
  template <std::size_t I>
  const Payload<I>& payload() const& {
    return *std::get_if<I>(&v_);
  }
  template <std::size_t I>
  Payload<I>&& payload() && {
    return std::move(*std::get_if<I>(&v_));
  }

  // A union member, so that the destructor above decides whether the variant's runs.
  union {
    Repr v_;
  };
};

// Writes the text form (Value::to_string).
std::ostream& operator<<(std::ostream& os, const Value& value);

// Test printers (GoogleTest finds them by argument-dependent lookup): the debug forms.
void PrintTo(const Value& value, std::ostream* os);
void PrintTo(const Document& doc, std::ostream* os);

}  // namespace kvoril_types::value
