/*
 * Reads, writes and describes field types, using tables indexed by enum value to tie names and
 * codes to the alternatives of the options variant. Reading takes two steps: read_type_name turns
 * the "type" string into a Kind, then read_options uses that Kind to choose a record decoder and
 * wrap the result. FieldType::write goes the other way, into an object the caller has open.
 * is_fast and is_indexed are built on the typed accessors. The tables, the enums and the variant
 * must keep the same order, since positions are cast directly from one to another.
 */
#include "wendrix/schema/field_type.h"

#include <array>
#include <string_view>

#include "base/text.h"
#include "wendrix/schema/field_indexed.h"

namespace wendrix::schema {

namespace json = base::json;

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Indexed by FieldType::Kind in both directions: "bool" sits at 4, which is Kind::kBool and
// variant alternative 4. A new kind needs an entry at the same position here, in kValueTypeCodes
// and in kVariantNames.
constexpr std::array<std::string_view, 10> kTypeNames = {
    "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};
// One character per Kind, in Kind order, each equal to a Type enumerator. type_from_code also uses
// the string as the set of valid codes.
constexpr std::string_view kValueTypeCodes = "suifodhbjp";
// Positions match IndexRecordOption, so "freq" at 1 reads as kWithFreqs.
constexpr std::array<std::string_view, 3> kRecordNames = {"basic", "freq", "position"};
// Positions are cast to and from DateTimePrecision, so the order has to follow the values of that
// enum.
constexpr std::array<std::string_view, 4> kPrecisionNames = {"seconds", "milliseconds",
                                                             "microseconds", "nanoseconds"};
constexpr const char* kUntaggedFast =
    "data did not match any variant of untagged enum FastFieldTextOptions";

std::string indexing_debug(const std::optional<TextFieldIndexing>& indexing) {
  return indexing ? "Some(" + indexing->debug_string() + ")" : "None";
}

}  // namespace

// The cast is valid because every character in kValueTypeCodes is the value of a Type enumerator:
// 117 is 'u' and gives kU64, while 'x' gives nullopt.
std::optional<Type> type_from_code(std::uint8_t code) {
  if (code != 0 && kValueTypeCodes.find(static_cast<char>(code)) != std::string_view::npos) {
    return static_cast<Type>(code);
  }
  return std::nullopt;
}

// The switch has no default, so a compiler can warn about an enumerator without a case. The "?" is
// reached only by a value outside the enum.
const char* type_name(Type type) {
  switch (type) {
    case Type::kStr:
      return "Str";
    case Type::kU64:
      return "U64";
    case Type::kI64:
      return "I64";
    case Type::kF64:
      return "F64";
    case Type::kBool:
      return "Bool";
    case Type::kDate:
      return "Date";
    case Type::kFacet:
      return "Facet";
    case Type::kBytes:
      return "Bytes";
    case Type::kJson:
      return "Json";
    case Type::kIpAddr:
      return "IpAddr";
  }
  return "?";
}

// Debug spellings, not the schema ones: kWithFreqs is "WithFreqs" here but "freq" in kRecordNames.
const char* index_record_option_name(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::kBasic:
      return "Basic";
    case IndexRecordOption::kWithFreqs:
      return "WithFreqs";
    case IndexRecordOption::kWithFreqsAndPositions:
      return "WithFreqsAndPositions";
  }
  return "?";
}

const char* date_time_precision_name(DateTimePrecision precision) {
  switch (precision) {
    case DateTimePrecision::kSeconds:
      return "Seconds";
    case DateTimePrecision::kMilliseconds:
      return "Milliseconds";
    case DateTimePrecision::kMicroseconds:
      return "Microseconds";
    case DateTimePrecision::kNanoseconds:
      return "Nanoseconds";
  }
  return "?";
}

// ---- reading ----

namespace {

// The reader returns a position in kRecordNames, which is cast to the enum; out is assigned only
// after a successful read.
json::Status decode_record(json::Reader& r, IndexRecordOption& out) {
  const std::size_t i = KV_TRY(r.read_unit_variant(kRecordNames));
  out = static_cast<IndexRecordOption>(i);
  return {};
}

json::Status decode_precision(json::Reader& r, DateTimePrecision& out) {
  const std::size_t i = KV_TRY(r.read_unit_variant(kPrecisionNames));
  out = static_cast<DateTimePrecision>(i);
  return {};
}

}  // namespace

json::Status decode_json(json::Reader& r, TextFieldIndexing& v) {
  // Adapts decode_record to the reader-only call that field_with expects. It captures v by
  // reference, so it must not be kept beyond this call.
  auto record = [&](json::Reader& fr) { return decode_record(fr, v.record); };
  return r.read_struct("TextFieldIndexing",
                       {json::field_with("record", record, json::Field::Presence::kDefault),
                        json::field_or_default("fieldnorms", v.fieldnorms),
                        json::field_or_default("tokenizer", v.tokenizer)});
}

// Accepts two shapes: true or false gives IsEnabled, and {"with_tokenizer":"raw"} gives
// EnabledWithTokenizer. The value is read whole first because its shape decides the alternative;
// other object keys are ignored.
json::Status decode_json(json::Reader& r, FastFieldTextOptions& v) {
  json::Value value;
  KV_TRY(r.read(value));
  if (auto b = value.as_bool()) {
    v.value = FastFieldTextOptions::IsEnabled{*b};
    return {};
  }
  if (value.is_object()) {
    // The first "with_tokenizer" member decides, as a map reader that stops at it would.
    for (const json::Value::Member& m : *value.as_object()) {
      if (m.key != "with_tokenizer") continue;
      if (const std::string* name = m.value.as_string()) {
        v.value = FastFieldTextOptions::EnabledWithTokenizer{*name};
        return {};
      }
      // A first "with_tokenizer" that is not a string ends the search, so
      // {"with_tokenizer":1,"with_tokenizer":"raw"} is an error although the second member would
      // fit.
      break;
    }
  }
  return std::unexpected(json::Error::custom(kUntaggedFast));
}

namespace {

// Every key goes through field_or_default, so an empty options object is accepted.
json::Status decode_text_options(json::Reader& r, TextOptions& v) {
  return r.read_struct(
      "TextOptions",
      {json::field_or_default("indexing", v.indexing), json::field_or_default("stored", v.stored),
       json::field_or_default("fast", v.fast), json::field_or_default("coerce", v.coerce)});
}

json::Status decode_numeric_options(json::Reader& r, NumericOptions& v) {
  // Optional so that a missing value can be told apart from an explicit false.
  std::optional<bool> fieldnorms;
  KV_TRY(r.read_struct("NumericOptionsDeser",
                       {json::field("indexed", v.indexed), json::field("fieldnorms", fieldnorms),
                        json::field_or_default("fast", v.fast), json::field("stored", v.stored),
                        json::field_or_default("coerce", v.coerce)}));
  // With no value given, fieldnorms follows indexed: indexed true gives true, while an explicit
  // false stays false. This has to wait until the whole record is read, since "indexed" may come
  // after "fieldnorms".
  v.fieldnorms = fieldnorms.value_or(v.indexed);
  return {};
}

// Here fieldnorms is read straight into the record, without the fallback to indexed that numeric
// and bytes records have.
json::Status decode_date_options(json::Reader& r, DateOptions& v) {
  auto precision = [&](json::Reader& fr) { return decode_precision(fr, v.precision); };
  return r.read_struct("DateOptions",
                       {json::field("indexed", v.indexed), json::field("fieldnorms", v.fieldnorms),
                        json::field_or_default("fast", v.fast), json::field("stored", v.stored),
                        json::field_with("precision", precision, json::Field::Presence::kDefault)});
}

json::Status decode_facet_options(json::Reader& r, FacetOptions& v) {
  return r.read_struct("FacetOptions", {json::field("stored", v.stored)});
}

// Uses the same fieldnorms fallback as the numeric records, but "fast" is a plain field here, not
// one with a default.
json::Status decode_bytes_options(json::Reader& r, BytesOptions& v) {
  std::optional<bool> fieldnorms;
  KV_TRY(r.read_struct("BytesOptionsDeser",
                       {json::field("indexed", v.indexed), json::field("fieldnorms", fieldnorms),
                        json::field("fast", v.fast), json::field("stored", v.stored)}));
  v.fieldnorms = fieldnorms.value_or(v.indexed);
  return {};
}

// Only "expand_dots_enabled" goes through field_or_default, whereas text options treat every key
// that way.
json::Status decode_json_object_options(json::Reader& r, JsonObjectOptions& v) {
  return r.read_struct("JsonObjectOptions",
                       {json::field("stored", v.stored), json::field("indexing", v.indexing),
                        json::field("fast", v.fast),
                        json::field_or_default("expand_dots_enabled", v.expand_dots_enabled)});
}

json::Status decode_ip_addr_options(json::Reader& r, IpAddrOptions& v) {
  // The order of this list gives the array form its meaning: [true,false,true,false] is fast, not
  // stored, indexed, without fieldnorms.
  return r.read_struct(
      "IpAddrOptions",
      {json::field("fast", v.fast), json::field("stored", v.stored),
       json::field("indexed", v.indexed), json::field("fieldnorms", v.fieldnorms)});
}

}  // namespace

// Runs before read_options, which needs the Kind to know which record to expect.
base::Result<FieldType::Kind, json::Error> FieldType::read_type_name(json::Reader& reader) {
  const std::size_t i = KV_TRY(reader.read_unit_variant(kTypeNames));
  return static_cast<Kind>(i);
}

// Each case decodes into a local record and wraps it only on success, so a failed read returns the
// error and no partly filled type.
base::Result<FieldType, json::Error> FieldType::read_options(json::Reader& r, Kind kind) {
  switch (kind) {
    case Kind::kStr: {
      TextOptions o;
      KV_TRY(decode_text_options(r, o));
      return str(std::move(o));
    }
    case Kind::kU64:
    case Kind::kI64:
    case Kind::kF64:
    case Kind::kBool: {
      NumericOptions o;
      KV_TRY(decode_numeric_options(r, o));
      // The four numeric kinds share one record type, so the factory alone keeps them apart: the
      // same options land in alternative 2 for kI64 and in 3 for kF64.
      if (kind == Kind::kU64) return u64(o);
      if (kind == Kind::kI64) return i64(o);
      if (kind == Kind::kF64) return f64(o);
      return boolean(o);
    }
    case Kind::kDate: {
      DateOptions o;
      KV_TRY(decode_date_options(r, o));
      return date(o);
    }
    case Kind::kFacet: {
      FacetOptions o;
      KV_TRY(decode_facet_options(r, o));
      return facet(o);
    }
    case Kind::kBytes: {
      BytesOptions o;
      KV_TRY(decode_bytes_options(r, o));
      return bytes(o);
    }
    case Kind::kJsonObject: {
      JsonObjectOptions o;
      KV_TRY(decode_json_object_options(r, o));
      return json_object(std::move(o));
    }
    case Kind::kIpAddr: {
      IpAddrOptions o;
      KV_TRY(decode_ip_addr_options(r, o));
      return ip_addr(o);
    }
  }
  // Every case above returns, so this is reached only when kind holds a value outside the enum.
  return std::unexpected(json::Error::custom("unknown field type"));
}

// ---- writing ----

void encode_json(json::Writer& w, const TextFieldIndexing& v) {
  w.begin_object();
  // Takes the schema spelling, so kWithFreqsAndPositions is written as "position".
  w.member("record", kRecordNames[static_cast<std::size_t>(v.record)]);
  w.member("fieldnorms", v.fieldnorms);
  w.member("tokenizer", v.tokenizer);
  w.end_object();
}

void encode_json(json::Writer& w, const FastFieldTextOptions& v) {
  // Mirrors the two shapes decode_json accepts: a bare boolean, or an object with the single key
  // "with_tokenizer".
  if (const auto* e = std::get_if<FastFieldTextOptions::IsEnabled>(&v.value)) {
    w.boolean(e->value);
    return;
  }
  w.begin_object();
  w.member("with_tokenizer",
           std::get<FastFieldTextOptions::EnabledWithTokenizer>(v.value).with_tokenizer);
  w.end_object();
}

// The caller opens and closes the surrounding object; only the inner "options" object is begun and
// ended here.
void FieldType::write(json::Writer& w) const {
  w.member("type", json_name());
  w.key("options");
  w.begin_object();
  switch (kind()) {
    case Kind::kStr: {
      // The get by index cannot throw, because kind() is the index of the variant itself.
      const TextOptions& o = std::get<0>(options_);
      if (o.indexing) w.member("indexing", *o.indexing);
      w.member("stored", o.stored);
      w.member("fast", o.fast);
      if (o.coerce) w.member("coerce", true);
      break;
    }
    case Kind::kU64:
    case Kind::kI64:
    case Kind::kF64:
    case Kind::kBool: {
      // Not null in these four cases, since numeric_options selects the alternative from the same
      // kind.
      const NumericOptions& o = *numeric_options();
      w.member("indexed", o.indexed);
      w.member("fieldnorms", o.fieldnorms);
      w.member("fast", o.fast);
      w.member("stored", o.stored);
      if (o.coerce) w.member("coerce", true);
      break;
    }
    case Kind::kDate: {
      const DateOptions& o = std::get<5>(options_);
      w.member("indexed", o.indexed);
      w.member("fieldnorms", o.fieldnorms);
      w.member("fast", o.fast);
      w.member("stored", o.stored);
      w.member("precision", kPrecisionNames[static_cast<std::size_t>(o.precision)]);
      break;
    }
    case Kind::kFacet:
      w.member("stored", std::get<6>(options_).stored);
      break;
    case Kind::kBytes: {
      const BytesOptions& o = std::get<7>(options_);
      w.member("indexed", o.indexed);
      w.member("fieldnorms", o.fieldnorms);
      w.member("fast", o.fast);
      w.member("stored", o.stored);
      break;
    }
    case Kind::kJsonObject: {
      const JsonObjectOptions& o = std::get<8>(options_);
      w.member("stored", o.stored);
      // The optional is handed to the writer even when empty, whereas text options test it first.
      w.member("indexing", o.indexing);
      w.member("fast", o.fast);
      w.member("expand_dots_enabled", o.expand_dots_enabled);
      break;
    }
    case Kind::kIpAddr: {
      const IpAddrOptions& o = std::get<9>(options_);
      w.member("fast", o.fast);
      w.member("stored", o.stored);
      w.member("indexed", o.indexed);
      w.member("fieldnorms", o.fieldnorms);
      break;
    }
  }
  w.end_object();
}

// ---- accessors ----

Type FieldType::value_type() const {
  // Goes from Kind to Type through the code character: kJsonObject is 8, the character at 8 is
  // 'j', and that is Type::kJson.
  return static_cast<Type>(kValueTypeCodes[static_cast<std::size_t>(kind())]);
}

const char* FieldType::json_name() const {
  // The result is null-terminated only because the table entries view whole string literals; an
  // entry cut from a longer string would break callers that expect a C string.
  return kTypeNames[static_cast<std::size_t>(kind())].data();
}

const TextOptions* FieldType::text_options() const { return std::get_if<0>(&options_); }
// NumericOptions occurs four times in the variant, so a lookup by type would not compile and the
// index has to come from the kind.
const NumericOptions* FieldType::numeric_options() const {
  switch (kind()) {
    case Kind::kU64:
      return std::get_if<1>(&options_);
    case Kind::kI64:
      return std::get_if<2>(&options_);
    case Kind::kF64:
      return std::get_if<3>(&options_);
    case Kind::kBool:
      return std::get_if<4>(&options_);
    default:
      return nullptr;
  }
}
const DateOptions* FieldType::date_options() const { return std::get_if<5>(&options_); }
const FacetOptions* FieldType::facet_options() const { return std::get_if<6>(&options_); }
const BytesOptions* FieldType::bytes_options() const { return std::get_if<7>(&options_); }
const JsonObjectOptions* FieldType::json_object_options() const {
  return std::get_if<8>(&options_);
}
const IpAddrOptions* FieldType::ip_addr_options() const { return std::get_if<9>(&options_); }

bool FieldType::is_stored() const {
  // Compiles only while each record type has a stored member, so a new record needs one too.
  return std::visit([](const auto& o) { return o.stored; }, options_);
}

bool FieldType::is_fast() const {
  if (const TextOptions* o = text_options()) return o->fast.is_enabled();
  if (const JsonObjectOptions* o = json_object_options()) return o->fast.is_enabled();
  // FacetOptions has no fast flag; a facet field counts as fast whatever its options.
  if (facet_options() != nullptr) return true;
  if (const NumericOptions* o = numeric_options()) return o->fast;
  if (const DateOptions* o = date_options()) return o->fast;
  if (const BytesOptions* o = bytes_options()) return o->fast;
  // The other nine kinds have returned by now, so the pointer is not null. A new kind must be
  // handled above this line.
  return ip_addr_options()->fast;
}

bool is_indexed(const FieldType& type) {
  // Only the presence of the indexing record is tested, so one holding nothing but defaults still
  // counts as indexed.
  if (const TextOptions* o = type.text_options()) return o->indexing.has_value();
  if (const JsonObjectOptions* o = type.json_object_options()) return o->indexing.has_value();
  if (type.facet_options() != nullptr) return true;
  if (const NumericOptions* o = type.numeric_options()) return o->indexed;
  if (const DateOptions* o = type.date_options()) return o->indexed;
  if (const BytesOptions* o = type.bytes_options()) return o->indexed;
  // Dereferenced without a check, so this has to stay after the tests for all other kinds.
  return type.ip_addr_options()->indexed;
}

// Naming a tokenizer implies enabled, so false comes only from IsEnabled with a false value.
bool FastFieldTextOptions::is_enabled() const {
  if (const auto* e = std::get_if<IsEnabled>(&value)) return e->value;
  return true;
}

// ---- debug forms ----

std::string TextFieldIndexing::debug_string() const {
  // The chain starts from a std::string because two character pointers cannot be joined with +.
  return std::string("TextFieldIndexing { record: ") + index_record_option_name(record) +
         ", fieldnorms: " + bool_text(fieldnorms) + ", tokenizer: TokenizerName(" +
         base::debug_quoted(tokenizer) + ") }";
}

std::string FastFieldTextOptions::debug_string() const {
  if (const auto* e = std::get_if<IsEnabled>(&value)) {
    return std::string("IsEnabled(") + bool_text(e->value) + ")";
  }
  return "EnabledWithTokenizer { with_tokenizer: TokenizerName(" +
         base::debug_quoted(std::get<EnabledWithTokenizer>(value).with_tokenizer) + ") }";
}

std::string TextOptions::debug_string() const {
  return "TextOptions { indexing: " + indexing_debug(indexing) + ", stored: " + bool_text(stored) +
         ", fast: " + fast.debug_string() + ", coerce: " + bool_text(coerce) + " }";
}

// Prints coerce in both states, while write emits it only when true.
std::string NumericOptions::debug_string() const {
  return std::string("NumericOptions { indexed: ") + bool_text(indexed) +
         ", fieldnorms: " + bool_text(fieldnorms) + ", fast: " + bool_text(fast) +
         ", stored: " + bool_text(stored) + ", coerce: " + bool_text(coerce) + " }";
}

std::string DateOptions::debug_string() const {
  return std::string("DateOptions { indexed: ") + bool_text(indexed) +
         ", fieldnorms: " + bool_text(fieldnorms) + ", fast: " + bool_text(fast) +
         ", stored: " + bool_text(stored) + ", precision: " + date_time_precision_name(precision) +
         " }";
}

std::string FacetOptions::debug_string() const {
  return std::string("FacetOptions { stored: ") + bool_text(stored) + " }";
}

std::string BytesOptions::debug_string() const {
  return std::string("BytesOptions { indexed: ") + bool_text(indexed) +
         ", fieldnorms: " + bool_text(fieldnorms) + ", fast: " + bool_text(fast) +
         ", stored: " + bool_text(stored) + " }";
}

std::string JsonObjectOptions::debug_string() const {
  return std::string("JsonObjectOptions { stored: ") + bool_text(stored) +
         ", indexing: " + indexing_debug(indexing) + ", fast: " + fast.debug_string() +
         ", expand_dots_enabled: " + bool_text(expand_dots_enabled) + " }";
}

// Follows this record's own order, fast first, as write does.
std::string IpAddrOptions::debug_string() const {
  return std::string("IpAddrOptions { fast: ") + bool_text(fast) +
         ", stored: " + bool_text(stored) + ", indexed: " + bool_text(indexed) +
         ", fieldnorms: " + bool_text(fieldnorms) + " }";
}

std::string FieldType::debug_string() const {
  // Indexed by Kind. These differ from type_name in one place: a JSON field is "JsonObject" here
  // and "Json" there.
  static constexpr std::array<const char*, 10> kVariantNames = {
      "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "JsonObject", "IpAddr"};
  const std::string options = std::visit([](const auto& o) { return o.debug_string(); }, options_);
  return std::string(kVariantNames[static_cast<std::size_t>(kind())]) + "(" + options + ")";
}

}  // namespace wendrix::schema
