#pragma once
// Strict JSON for every component: a streaming Reader that decodes typed records with the
// serde_json error texts and positions, a DOM (Value), and a Writer whose compact and pretty
// forms are byte for byte those of serde_json.
//
// Reading. A Reader walks the text once, the way serde_json's deserializer does, so errors come
// out in the same order and at the same place: "missing field `tables` at line 1 column 2".
// Records implement `Status decode_json(base::json::Reader&, T&)` (found by argument-dependent
// lookup) and usually just call read_struct:
//
//   Status decode_json(json::Reader& r, SchemaVersion& v) {
//     return r.read_struct("SchemaVersion", {json::field("physical", v.physical),
//                                            json::field("logical", v.logical),
//                                            json::field("dropped", v.dropped)});
//   }
//   Result<SchemaVersion, json::Error> v = json::from_str<SchemaVersion>(text);
//
// field() is required (a std::optional may be missing from the object form and is then left
// empty), field_or_default() may be missing from either form and keeps the output's prior
// value; unknown members are skipped unless UnknownFields::kDeny. Common types (bool,
// integers with range checks, f32/f64, strings, Value, optional, vector, set, map with string
// keys, pair, tuple) decode and encode already. parse() gives the DOM of a text; positions
// belong to the text, so decode typed records from the text (from_str or a Reader), not from a
// parsed Value.
//
// Writing. Records implement `void encode_json(base::json::Writer&, const T&)`:
//
//   void encode_json(json::Writer& w, const SchemaVersion& v) {
//     w.begin_object();
//     w.member("physical", v.physical);
//     w.member("logical", v.logical);
//     w.member("dropped", v.dropped);
//     w.end_object();
//   }
//   std::string text = json::to_string_pretty(v);

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/text.h"

namespace base::json {

// Containers nest at most this deep (as serde_json); deeper input fails with
// "recursion limit exceeded" instead of exhausting the stack.
inline constexpr int kRecursionLimit = 128;

enum class ErrorCode : std::uint8_t {
  kMessage,  // a data error; the text is the error's message
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

// Line is 1-based; column counts the bytes of that line read so far.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// The unexpected input named by "invalid type: U, expected E" and "invalid value: U, ...".
struct Unexpected {
  enum class Kind : std::uint8_t {
    kBool,
    kUnsigned,
    kSigned,
    kFloat,
    kChar,
    kStr,
    kNull,
    kSeq,
    kMap,
    kUnitVariant,
    kOther
  };
  Kind kind = Kind::kOther;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  char32_t character = 0;
  std::string text;  // the string for kStr, the description for kOther

  static Unexpected boolean_of(bool b);
  static Unexpected unsigned_of(std::uint64_t v);
  static Unexpected signed_of(std::int64_t v);
  static Unexpected float_of(double v);
  static Unexpected char_of(char32_t c);
  static Unexpected str_of(std::string_view s);
  static Unexpected null();
  static Unexpected seq();
  static Unexpected map();
  static Unexpected unit_variant();
  static Unexpected other(std::string_view description);

  // "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"", "null", ...
  std::string to_string() const;
};

class Error {
 public:
  static Error syntax(ErrorCode code, Position at);
  // A data error without a position yet; the Reader places it where serde_json would.
  static Error custom(std::string message);

  static Error invalid_type(const Unexpected& unexpected, std::string_view expected);
  static Error invalid_value(const Unexpected& unexpected, std::string_view expected);
  static Error invalid_length(std::size_t length, std::string_view expected);
  static Error missing_field(std::string_view field);
  static Error duplicate_field(std::string_view field);
  static Error unknown_field(std::string_view field, std::span<const std::string_view> expected);
  static Error unknown_variant(std::string_view variant,
                               std::span<const std::string_view> expected);

  ErrorCode code() const { return code_; }
  bool is_data() const { return code_ == ErrorCode::kMessage; }
  bool is_eof() const;
  // The text without the position.
  std::string message() const;
  const std::optional<Position>& position() const { return position_; }
  // "<message> at line L column C", or the message alone when no position is known.
  std::string to_string() const;

  // Gives a data error without a position the one given; a positioned error is kept as it is.
  Error at(Position p) &&;

 private:
  ErrorCode code_ = ErrorCode::kMessage;
  std::string message_;
  std::optional<Position> position_;
};

using Status = base::Result<void, Error>;

// A parsed or built JSON value. Objects keep their members in input order, duplicates
// included; integers stay exact (non-negative ones are kept unsigned, negative ones signed).
class Value {
 public:
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kUnsigned,
    kSigned,
    kFloat,
    kString,
    kArray,
    kObject
  };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const;
  bool is_integer() const { return kind() == Kind::kUnsigned || kind() == Kind::kSigned; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  std::optional<bool> as_bool() const;
  // Exact: a float is never an integer here, and an integer out of the type's range is none.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number, integers converted.
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // The last member of that name (a later duplicate replaces an earlier one, as in a JSON
  // map); null when absent or when this is not an object.
  const Value* find(std::string_view key) const;
  // Appends (an object member, an array element); turns null into the container first.
  Value& push_back(Value v);
  Value& add_member(std::string key, Value v);

  // Sorts members by the bytes of their keys and keeps the last of duplicate keys, at every
  // level: the form of a JSON map ordered by key.
  void sort_keys();

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

struct Value::Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// A non-owning reference to a callable, valid while the call that receives it runs.
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

class Reader;

// One field of a record for Reader::read_struct.
struct Field {
  enum class Presence : std::uint8_t {
    kRequired,  // missing: "missing field `x`" / "invalid length i, ..."
    kOptional,  // std::optional without a default: may be missing from the object form only
    kDefault,   // may be missing from either form; the output keeps its prior value
  };
  std::string_view name;
  Presence presence = Presence::kRequired;
  void* out = nullptr;
  Status (*decode)(Reader&, void*) = nullptr;
  // kOptional: empties the output when the object form leaves the field out.
  void (*reset)(void*) = nullptr;
};

template <class T>
Field field(std::string_view name, T& out);
template <class T>
Field field_or_default(std::string_view name, T& out);
// A field decoded by a callable `Status(Reader&)`; the callable must outlive read_struct.
template <class F>
Field field_with(std::string_view name, F&& decode,
                 Field::Presence presence = Field::Presence::kRequired);

enum class UnknownFields : std::uint8_t { kIgnore, kDeny };

enum class VariantKind : std::uint8_t { kUnit, kNewtype, kTuple, kStruct };
struct Variant {
  std::string_view name;
  VariantKind kind = VariantKind::kUnit;
};

// A number as read: non-negative integers unsigned, negative ones signed, others double.
struct Number {
  enum class Kind : std::uint8_t { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Unexpected unexpected() const;
};

// Reads one JSON text front to back. Every read consumes exactly one value. Errors are final:
// after one, the Reader is not used again.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Status read(bool& out);
  Status read(std::string& out);
  Status read(double& out);
  Status read(Value& out);
  Status read(std::uint8_t& out);
  Status read(std::uint16_t& out);
  Status read(std::uint32_t& out);
  Status read(std::uint64_t& out);
  Status read(std::int8_t& out);
  Status read(std::int16_t& out);
  Status read(std::int32_t& out);
  Status read(std::int64_t& out);
  Status read(float& out);
  // One character: a string holding exactly one code point ("a character").
  Status read_char(char32_t& out);
  // A number of any kind; `expected` names the type in "invalid type" errors.
  Result<Number, Error> read_number(std::string_view expected);
  // Parses and discards one value (syntax still checked).
  Status skip();
  // When the next value is null, consumes it and gives true; otherwise consumes nothing.
  Result<bool, Error> take_null();

  // A record: a JSON object (fields by name, in any order) or a JSON array of the fields in
  // declaration order. `name` gives "struct <name>" in messages.
  Status read_struct(std::string_view name, std::span<const Field> fields,
                     UnknownFields unknown = UnknownFields::kIgnore);
  Status read_struct(std::string_view name, std::initializer_list<Field> fields,
                     UnknownFields unknown = UnknownFields::kIgnore) {
    return read_struct(name, std::span<const Field>(fields.begin(), fields.size()), unknown);
  }
  // A JSON array; `element` is called once per element and must read exactly one value.
  Status read_seq(std::string_view expected, FunctionRef<Status(Reader&)> element);
  // A JSON object; `entry` is called with each key and must read exactly one value.
  Status read_map(std::string_view expected, FunctionRef<Status(std::string, Reader&)> entry);
  // A string handed to `check`; an error it returns is placed after the string, where
  // serde_json places a visitor's error.
  Status read_string_with(std::string_view expected, FunctionRef<Status(std::string)> check);
  // An externally tagged enum: "Name" for a unit variant, {"Name": content} for any variant.
  // `content` is called with the variant's index to read the content of a non-unit variant.
  // Gives the index of the variant read.
  Result<std::size_t, Error> read_enum(std::span<const Variant> variants,
                                       FunctionRef<Status(std::size_t, Reader&)> content);
  // An enum of unit variants only.
  Result<std::size_t, Error> read_unit_variant(std::span<const std::string_view> names);
  // A JSON array of exactly `count` elements (a tuple): `element` reads element i; a shorter
  // array is "invalid length i, expected <expected>", a longer one "trailing characters".
  Status read_tuple(std::string_view expected, std::size_t count,
                    FunctionRef<Status(std::size_t, Reader&)> element);

  // After the top-level value: nothing but whitespace may follow ("trailing characters").
  Status finish();

  // Where the reader stands (bytes consumed); for errors a component raises itself.
  Position position() const;

 private:
  friend struct ReaderAccess;
  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kRecursionLimit;
  std::string scratch_;
};

// ---- decoding of common types; records add `Status decode_json(Reader&, T&)` ----

inline Status decode(Reader& r, bool& v) { return r.read(v); }
inline Status decode(Reader& r, std::string& v) { return r.read(v); }
inline Status decode(Reader& r, double& v) { return r.read(v); }
inline Status decode(Reader& r, float& v) { return r.read(v); }
inline Status decode(Reader& r, Value& v) { return r.read(v); }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) Status decode(Reader& r, T& v) {
  if constexpr (std::is_signed_v<T>) {
    using S = std::conditional_t<
        sizeof(T) == 1, std::int8_t,
        std::conditional_t<sizeof(T) == 2, std::int16_t,
                           std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>>>;
    S s = 0;
    KV_TRY(r.read(s));
    v = static_cast<T>(s);
  } else {
    using U = std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U u = 0;
    KV_TRY(r.read(u));
    v = static_cast<T>(u);
  }
  return {};
}
template <class T>
requires requires(Reader& r, T& v) { decode_json(r, v); }
Status decode(Reader& r, T& v) { return decode_json(r, v); }
template <class T>
Status decode(Reader& r, std::optional<T>& v);
template <class T>
Status decode(Reader& r, std::vector<T>& v);
template <class T>
Status decode(Reader& r, std::set<T>& v);
template <class T>
Status decode(Reader& r, std::map<std::string, T>& v);
template <class... T>
Status decode(Reader& r, std::tuple<T...>& v);
template <class A, class B>
Status decode(Reader& r, std::pair<A, B>& v);

template <class T>
Status decode(Reader& r, std::optional<T>& v) {
  if (KV_TRY(r.take_null())) {
    v.reset();
    return {};
  }
  T inner{};
  KV_TRY(decode(r, inner));
  v = std::move(inner);
  return {};
}

template <class T>
Status decode(Reader& r, std::vector<T>& v) {
  v.clear();
  return r.read_seq("a sequence", [&](Reader& er) -> Status {
    T item{};
    KV_TRY(decode(er, item));
    v.push_back(std::move(item));
    return {};
  });
}

// Repeated elements collapse into one.
template <class T>
Status decode(Reader& r, std::set<T>& v) {
  v.clear();
  return r.read_seq("a sequence", [&](Reader& er) -> Status {
    T item{};
    KV_TRY(decode(er, item));
    v.insert(std::move(item));
    return {};
  });
}

// A key given twice: the later entry replaces the earlier one.
template <class T>
Status decode(Reader& r, std::map<std::string, T>& v) {
  v.clear();
  return r.read_map("a map", [&](std::string key, Reader& er) -> Status {
    T item{};
    KV_TRY(decode(er, item));
    v.insert_or_assign(std::move(key), std::move(item));
    return {};
  });
}

// A tuple is a JSON array of its elements ("a tuple of size N").
template <class... T>
Status decode(Reader& r, std::tuple<T...>& v) {
  const std::string expected = "a tuple of size " + std::to_string(sizeof...(T));
  return r.read_tuple(expected, sizeof...(T), [&](std::size_t i, Reader& er) -> Status {
    Status s;
    std::size_t k = 0;
    std::apply([&](auto&... e) { ((s = (k++ == i ? decode(er, e) : s)), ...); }, v);
    return s;
  });
}
template <class A, class B>
Status decode(Reader& r, std::pair<A, B>& v) {
  return r.read_tuple("a tuple of size 2", 2, [&](std::size_t i, Reader& er) -> Status {
    return i == 0 ? decode(er, v.first) : decode(er, v.second);
  });
}

namespace detail {
template <class T>
Status decode_erased(Reader& r, void* out) {
  return decode(r, *static_cast<T*>(out));
}
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Field field(std::string_view name, T& out) {
  if constexpr (detail::IsOptional<T>::value) {
    return Field{name, Field::Presence::kOptional, &out, &detail::decode_erased<T>,
                 [](void* p) { static_cast<T*>(p)->reset(); }};
  } else {
    return Field{name, Field::Presence::kRequired, &out, &detail::decode_erased<T>};
  }
}

template <class T>
Field field_or_default(std::string_view name, T& out) {
  return Field{name, Field::Presence::kDefault, &out, &detail::decode_erased<T>};
}

template <class F>
Field field_with(std::string_view name, F&& decode_fn, Field::Presence presence) {
  using Fn = std::remove_reference_t<F>;
  return Field{name, presence, const_cast<void*>(static_cast<const void*>(&decode_fn)),
               [](Reader& r, void* fn) -> Status { return (*static_cast<Fn*>(fn))(r); }};
}

// Decodes one whole text: one value followed by nothing but whitespace.
template <class T>
Result<T, Error> from_str(std::string_view text) {
  Reader r(text);
  T value{};
  KV_TRY(decode(r, value));
  KV_TRY(r.finish());
  return value;
}
Status decode_text(std::string_view text, FunctionRef<Status(Reader&)> read);

// The DOM of one whole text.
Result<Value, Error> parse(std::string_view text);

// ---- writing ----

class Writer {
 public:
  enum class Style : std::uint8_t { kCompact, kPretty };
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  void null();
  void boolean(bool b);
  void integer(std::int64_t n);
  void unsigned_integer(std::uint64_t n);
  // Shortest round-trip form (1.0, 0.1, 1e21, 1.5e-7, -0.0); a non-finite number as null.
  void number(double d);
  // A 32-bit float in its own shortest form (0.1f is 0.1).
  void number(float f);
  void string(std::string_view s);
  void value(const Value& v);
  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);

  void begin_array();
  void end_array();
  void begin_object();
  // Inside an object, before each member's value.
  void key(std::string_view k);
  void end_object();
  template <class T>
  void member(std::string_view k, const T& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  Style style_;
  std::string out_;
  std::vector<bool> first_;  // per open container: no entry written yet
  bool after_key_ = false;
};

inline void encode(Writer& w, bool b) { w.boolean(b); }
inline void encode(Writer& w, double d) { w.number(d); }
inline void encode(Writer& w, float f) { w.number(f); }
inline void encode(Writer& w, std::string_view s) { w.string(s); }
inline void encode(Writer& w, const std::string& s) { w.string(s); }
inline void encode(Writer& w, const char* s) { w.string(s); }
inline void encode(Writer& w, const Value& v) { w.value(v); }
inline void encode(Writer& w, std::nullptr_t) { w.null(); }
inline void encode(Writer& w, const nlohmann::json& v) { w.value(v); }
inline void encode(Writer& w, const nlohmann::ordered_json& v) { w.value(v); }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void encode(Writer& w, T n) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(n);
  } else {
    w.unsigned_integer(n);
  }
}
template <class T>
requires requires(Writer& w, const T& v) { encode_json(w, v); }
void encode(Writer& w, const T& v) { encode_json(w, v); }
template <class T>
void encode(Writer& w, const std::optional<T>& v);
template <class T>
void encode(Writer& w, const std::vector<T>& v);
template <class T>
void encode(Writer& w, const std::set<T>& v);
template <class T>
void encode(Writer& w, const std::map<std::string, T>& v);
template <class... T>
void encode(Writer& w, const std::tuple<T...>& v);
template <class A, class B>
void encode(Writer& w, const std::pair<A, B>& v);

template <class T>
void encode(Writer& w, const std::optional<T>& v) {
  if (v) {
    encode(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void encode(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) encode(w, e);
  w.end_array();
}
template <class T>
void encode(Writer& w, const std::set<T>& v) {
  w.begin_array();
  for (const auto& e : v) encode(w, e);
  w.end_array();
}
template <class T>
void encode(Writer& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [k, e] : v) w.member(k, e);
  w.end_object();
}

template <class... T>
void encode(Writer& w, const std::tuple<T...>& v) {
  w.begin_array();
  std::apply([&](const auto&... e) { (encode(w, e), ...); }, v);
  w.end_array();
}
template <class A, class B>
void encode(Writer& w, const std::pair<A, B>& v) {
  w.begin_array();
  encode(w, v.first);
  encode(w, v.second);
  w.end_array();
}

template <class T>
void Writer::member(std::string_view k, const T& v) {
  key(k);
  encode(*this, v);
}

template <class T>
std::string to_string_compact(const T& v) {
  Writer w(Writer::Style::kCompact);
  encode(w, v);
  return w.take();
}
template <class T>
std::string to_string_pretty(const T& v) {
  Writer w(Writer::Style::kPretty);
  encode(w, v);
  return w.take();
}

// The JSON text of a finite double: shortest round-trip digits, laid out as 1.0, 0.001,
// 1e21, 1.5e-7. (Also the form of "floating point `...`" in messages.)
std::string float_text(double d);
std::string float_text(float f);
// A string quoted and escaped for a debug display: "a\"b\n" (the form of "string \"...\"").
using base::debug_quoted;

}  // namespace base::json
