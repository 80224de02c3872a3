/*
 * Turns a schema into the per-field tables that recording consults, and holds the part of
 * recording that is not templated: numbers and text. The tables are parallel vectors indexed by
 * field id, and a field that is not fast keeps an empty name, which is how add_doc_value and
 * check_document know to skip it. The header's templates walk a value down to its leaves, passing
 * strings to record_text and numbers outside JSON objects to record_number. That walk returns
 * nothing, so a refused number waits in pending_error_ until add_doc_value hands it back as the
 * error.
 */
#include "wendrix/fastfield/fast_fields_writer.h"

#include "base/text.h"

namespace wendrix::fastfield {

using schema::FieldType;
using wendrix_columnar::ColumnType;

namespace {

// The tokenizer a text or JSON fast option names, if any.
const std::string* fast_tokenizer_name(const schema::FastFieldTextOptions& fast) {
  if (const auto* t = std::get_if<schema::FastFieldTextOptions::EnabledWithTokenizer>(&fast.value)) {
    // Points into the given options, so it must not outlive the schema that owns them.
    return &t->with_tokenizer;
  }
  return nullptr;
}

}  // namespace

Result<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const schema::Schema& schema, const tokenizer::TokenizerManager& tokenizers) {
  FastFieldsWriter w;
  const std::size_t n = schema.num_fields();
  // Sized for all fields, fast or not, so a field id indexes the tables directly. Entries the loop
  // below leaves alone keep these defaults.
  w.fast_field_names_.resize(n);
  w.fast_tokenizers_.resize(n);
  w.date_precisions_.resize(n, wendrix_common::DateTimePrecision::kSeconds);
  w.expand_dots_.resize(n, false);
  w.is_json_.resize(n, false);
  w.declared_numerical_.resize(n);
  // Leaves the slot empty when the options name no tokenizer, and record_text then stores strings
  // whole. A name the manager does not know fails the whole construction.
  auto lookup = [&](std::size_t id, const schema::FastFieldTextOptions& fast) -> Result<void> {
    if (const std::string* name = fast_tokenizer_name(fast)) {
      auto analyzer = tokenizers.get(*name);
      if (!analyzer) {
        return std::unexpected(
            WendrixError::invalid_argument("Tokenizer " + base::debug_quoted(*name) + " not found"));
      }
      w.fast_tokenizers_[id].emplace(std::move(*analyzer));
    }
    return {};
  };
  for (std::size_t id = 0; id < n; ++id) {
    const schema::FieldEntry& entry = schema.fields()[id];
    const FieldType& type = entry.field_type();
    if (!type.is_fast()) continue;
    const std::string& name = entry.name();
    w.fast_field_names_[id] = name;
    switch (type.kind()) {
      case FieldType::Kind::kStr: {
        auto found = lookup(id, type.text_options()->fast);
        if (!found) return std::unexpected(std::move(found.error()));
        w.columnar_writer_.record_column_type(name, ColumnType::kStr, false);
        break;
      }
      // No column type is recorded here: JSON columns are named by path, and the paths are known
      // only once documents arrive. declared_numerical_ stays empty too, so each JSON number keeps
      // its own type.
      case FieldType::Kind::kJsonObject: {
        auto found = lookup(id, type.json_object_options()->fast);
        if (!found) return std::unexpected(std::move(found.error()));
        w.expand_dots_[id] = type.json_object_options()->expand_dots_enabled;
        w.is_json_[id] = true;
        break;
      }
      case FieldType::Kind::kDate:
        w.date_precisions_[id] = type.date_options()->precision;
        w.columnar_writer_.record_column_type(name, ColumnType::kDateTime, false);
        break;
      case FieldType::Kind::kFacet:
        w.columnar_writer_.record_column_type(name, ColumnType::kStr, true);
        break;
      // For the three numeric kinds, the recorded column type and declared_numerical_ must name
      // the same type, because values are converted to the latter before they reach the column.
      case FieldType::Kind::kU64:
        w.columnar_writer_.record_column_type(name, ColumnType::kU64, false);
        w.declared_numerical_[id] = wendrix_columnar::NumericalType::kU64;
        break;
      case FieldType::Kind::kI64:
        w.columnar_writer_.record_column_type(name, ColumnType::kI64, false);
        w.declared_numerical_[id] = wendrix_columnar::NumericalType::kI64;
        break;
      case FieldType::Kind::kF64:
        w.columnar_writer_.record_column_type(name, ColumnType::kF64, false);
        w.declared_numerical_[id] = wendrix_columnar::NumericalType::kF64;
        break;
      case FieldType::Kind::kBool:
        w.columnar_writer_.record_column_type(name, ColumnType::kBool, false);
        break;
      case FieldType::Kind::kBytes:
        w.columnar_writer_.record_column_type(name, ColumnType::kBytes, false);
        break;
      case FieldType::Kind::kIpAddr:
        w.columnar_writer_.record_column_type(name, ColumnType::kIpAddr, false);
        break;
    }
  }
  return w;
}

// Returns the value unchanged when the types match, converted when a branch below accepts it, and
// nothing otherwise. For a u64 field, i64 5 becomes u64 5 and i64 -1 gives nothing. No branch
// takes a double to an integer type, so even 2.0 is refused by an i64 field.
std::optional<wendrix_columnar::NumericalValue> FastFieldsWriter::fit_to_declared(
    wendrix_columnar::NumericalType declared, wendrix_columnar::NumericalValue v) {
  using wendrix_columnar::NumericalType;
  using wendrix_columnar::NumericalValue;
  if (declared == v.numerical_type()) return v;
  switch (declared) {
    case NumericalType::kU64:
      if (v.kind == NumericalValue::Kind::kI64 && v.i64 >= 0) {
        return NumericalValue::from_u64(static_cast<std::uint64_t>(v.i64));
      }
      break;
    case NumericalType::kI64:
      // The bound is the largest i64; one more would turn negative in the cast.
      if (v.kind == NumericalValue::Kind::kU64 && v.u64 <= 9223372036854775807ull) {
        return NumericalValue::from_i64(static_cast<std::int64_t>(v.u64));
      }
      break;
    // The limit is on magnitude: 2^53 + 1 would round to 2^53, and everything beyond is refused
    // with it, even 2^54, which a double can hold.
    case NumericalType::kF64:
      // Integers within 2^53 are exact doubles.
      if (v.kind == NumericalValue::Kind::kI64 && v.i64 >= -(std::int64_t{1} << 53) &&
          v.i64 <= (std::int64_t{1} << 53)) {
        return NumericalValue::from_f64(static_cast<double>(v.i64));
      }
      if (v.kind == NumericalValue::Kind::kU64 && v.u64 <= (std::uint64_t{1} << 53)) {
        return NumericalValue::from_f64(static_cast<double>(v.u64));
      }
      break;
  }
  return std::nullopt;
}

// Both optionals are dereferenced unchecked, so the field must be fast and declared numeric.
// check_number and record_number share this, so both report a refusal in the same words.
WendrixError FastFieldsWriter::refused_number(std::uint32_t field,
                                              wendrix_columnar::NumericalValue v) const {
  return WendrixError::invalid_argument(
      "Value " + v.debug_string() + " cannot be stored in fast field " +
      base::debug_quoted(*fast_field_names_[field]) + " of type " +
      std::string(wendrix_columnar::name(*declared_numerical_[field])));
}

void FastFieldsWriter::record_number(std::uint32_t doc, std::uint32_t field,
                                     wendrix_columnar::NumericalValue v) {
  const std::string& name = *fast_field_names_[field];
  const auto declared = declared_numerical_[field];
  // A field without a declared numeric type takes the number as it came.
  if (!declared) {
    columnar_writer_.record_numerical_value(doc, name, v);
    return;
  }
  if (const auto converted = fit_to_declared(*declared, v)) {
    columnar_writer_.record_numerical_value(doc, name, *converted);
  } else if (!pending_error_) {
    // Only the first refusal is kept: for a u64 field given the array [-1, 7, -2], the error names
    // -1, while 7 is still recorded.
    pending_error_ = refused_number(field, v);
  }
}

// The column is the field name or a JSON path, but the tokenizer is found by field, so all paths
// of a JSON field share one.
void FastFieldsWriter::record_text(std::uint32_t doc, std::string_view column,
                                   std::string_view text, std::uint32_t field) {
  auto& analyzer = fast_tokenizers_[field];
  if (!analyzer) {
    columnar_writer_.record_str(doc, column, text);
    return;
  }
  // Each token becomes a separate value of the document in this column, and text that yields no
  // tokens records nothing.
  auto stream = analyzer->token_stream(text);
  while (stream.advance()) columnar_writer_.record_str(doc, column, stream.token().text);
}

}  // namespace wendrix::fastfield
