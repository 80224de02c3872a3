#pragma once
// Field types and their option records, with the JSON form they take inside a schema.
//
// A field type is written as the two keys "type" (its JSON name) and "options" (the record).
// Records read leniently: keys in any order, unknown keys skipped, defaults for missing keys
// where a record has them, or an array of the values in key order. Records write their keys in
// key order; text "indexing" is left out when absent and "coerce" is written only when true.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "wendrix_common/date_time.h"

namespace wendrix::schema {

// A value kind; its byte is the type code of term bytes.
enum class Type : std::uint8_t {
  kStr = 's',
  kU64 = 'u',
  kI64 = 'i',
  kF64 = 'f',
  kBool = 'o',
  kDate = 'd',
  kFacet = 'h',
  kBytes = 'b',
  kJson = 'j',
  kIpAddr = 'p',
};
// None for a byte that is not one of the ten codes.
std::optional<Type> type_from_code(std::uint8_t code);
// "Str", "U64", ... (the debug form).
const char* type_name(Type type);

enum class IndexRecordOption : std::uint8_t { kBasic, kWithFreqs, kWithFreqsAndPositions };
const char* index_record_option_name(IndexRecordOption option);

using wendrix_common::DateTimePrecision;
const char* date_time_precision_name(DateTimePrecision precision);

struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::kBasic;
  bool fieldnorms = true;
  std::string tokenizer = "default";
  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
  std::string debug_string() const;
};

struct FastFieldTextOptions {
  struct IsEnabled {
    bool value = false;
    friend bool operator==(const IsEnabled&, const IsEnabled&) = default;
  };
  struct EnabledWithTokenizer {
    std::string with_tokenizer;
    friend bool operator==(const EnabledWithTokenizer&, const EnabledWithTokenizer&) = default;
  };
  std::variant<IsEnabled, EnabledWithTokenizer> value = IsEnabled{false};

  bool is_enabled() const;
  friend bool operator==(const FastFieldTextOptions&, const FastFieldTextOptions&) = default;
  std::string debug_string() const;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;
  friend bool operator==(const TextOptions&, const TextOptions&) = default;
  std::string debug_string() const;
};

struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
  std::string debug_string() const;
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DateTimePrecision precision = DateTimePrecision::kSeconds;
  friend bool operator==(const DateOptions&, const DateOptions&) = default;
  std::string debug_string() const;
};

struct FacetOptions {
  bool stored = false;
  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
  std::string debug_string() const;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
  std::string debug_string() const;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  bool expand_dots_enabled = false;
  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
  std::string debug_string() const;
};

// Note the key order, unlike the numeric and bytes records.
struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;
  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
  std::string debug_string() const;
};

class FieldType {
 public:
  // In tag order.
  enum class Kind : std::uint8_t {
    kStr,
    kU64,
    kI64,
    kF64,
    kBool,
    kDate,
    kFacet,
    kBytes,
    kJsonObject,
    kIpAddr
  };

  static FieldType str(TextOptions o) { return FieldType(Options(std::in_place_index<0>, o)); }
  static FieldType u64(NumericOptions o) { return FieldType(Options(std::in_place_index<1>, o)); }
  static FieldType i64(NumericOptions o) { return FieldType(Options(std::in_place_index<2>, o)); }
  static FieldType f64(NumericOptions o) { return FieldType(Options(std::in_place_index<3>, o)); }
  static FieldType boolean(NumericOptions o) {
    return FieldType(Options(std::in_place_index<4>, o));
  }
  static FieldType date(DateOptions o) { return FieldType(Options(std::in_place_index<5>, o)); }
  static FieldType facet(FacetOptions o) { return FieldType(Options(std::in_place_index<6>, o)); }
  static FieldType bytes(BytesOptions o) { return FieldType(Options(std::in_place_index<7>, o)); }
  static FieldType json_object(JsonObjectOptions o) {
    return FieldType(Options(std::in_place_index<8>, std::move(o)));
  }
  static FieldType ip_addr(IpAddrOptions o) {
    return FieldType(Options(std::in_place_index<9>, o));
  }

  Kind kind() const { return static_cast<Kind>(options_.index()); }
  Type value_type() const;
  // "text", "u64", ..., "ip_addr".
  const char* json_name() const;

  // The record of the kind, else nullptr. Numeric kinds (U64, I64, F64, Bool) share one.
  const TextOptions* text_options() const;
  const NumericOptions* numeric_options() const;
  const DateOptions* date_options() const;
  const FacetOptions* facet_options() const;
  const BytesOptions* bytes_options() const;
  const JsonObjectOptions* json_object_options() const;
  const IpAddrOptions* ip_addr_options() const;

  bool is_stored() const;
  bool is_fast() const;

  // The value of "type": one of the ten JSON names, case sensitive.
  static base::Result<Kind, base::json::Error> read_type_name(base::json::Reader& reader);
  // The value of "options", read as the record of the kind.
  static base::Result<FieldType, base::json::Error> read_options(base::json::Reader& reader,
                                                                 Kind kind);
  // Writes the members "type" and "options" into the open object.
  void write(base::json::Writer& writer) const;

  friend bool operator==(const FieldType&, const FieldType&) = default;
  // "Str(TextOptions { ... })".
  std::string debug_string() const;

 private:
  using Options =
      std::variant<TextOptions, NumericOptions, NumericOptions, NumericOptions, NumericOptions,
                   DateOptions, FacetOptions, BytesOptions, JsonObjectOptions, IpAddrOptions>;
  explicit FieldType(Options options) : options_(std::move(options)) {}
  Options options_;
};

}  // namespace wendrix::schema
