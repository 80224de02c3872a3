#pragma once
// Records every value of every fast field of a segment's documents into its columnar writer:
// each field type becomes a column type, JSON fields become one column per path (the field
// name and the path's keys joined by 0x01).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wendrix/error.h"
#include "wendrix/schema/document/value.h"
#include "wendrix/schema/schema.h"
#include "wendrix/tokenizer/text_analyzer.h"
#include "wendrix/tokenizer/tokenizer_manager.h"
#include "wendrix_columnar/columnar/writer/columnar_writer.h"
#include "wendrix_common/json_path_writer.h"

namespace wendrix::fastfield {

// Leaves reached through more containers than this inside a JSON field are left out.
inline constexpr int kJsonDepthBudget = 20;

class FastFieldsWriter {
 public:
  static Result<FastFieldsWriter> from_schema_and_tokenizer_manager(
      const schema::Schema& schema, const tokenizer::TokenizerManager& tokenizers);
  static Result<FastFieldsWriter> from_schema(const schema::Schema& schema) {
    return from_schema_and_tokenizer_manager(schema, tokenizer::TokenizerManager::default_());
  }

  // One value (a leaf, an array or an object) of the field for the document.
  template <class V>
  Result<void> add_doc_value(std::uint32_t doc, schema::Field field, const V& value) {
    if (field.id >= fast_field_names_.size() || !fast_field_names_[field.id]) return {};
    record_value(doc, field.id, as_value(value));
    if (pending_error_) {
      WendrixError error = std::move(*pending_error_);
      pending_error_.reset();
      return std::unexpected(std::move(error));
    }
    return {};
  }

  // Fails where add_document would, recording nothing: on a number, at any depth of arrays, that
  // a field declared numeric cannot hold exactly. A document that passes is added in full.
  template <class Doc>
  Result<void> check_document(const Doc& doc) const {
    for (const auto& [field, value] : doc.fields()) {
      if (field >= fast_field_names_.size() || !fast_field_names_[field] ||
          !declared_numerical_[field]) {
        continue;
      }
      auto checked = check_number(field, as_value(value));
      if (!checked) return checked;
    }
    return {};
  }

  // Every (field, value) pair of the document, in its order; the document gets the next id.
  // A document check_document refuses may leave some of its values recorded.
  template <class Doc>
  Result<void> add_document(const Doc& doc) {
    for (const auto& [field, value] : doc.fields()) {
      auto done = add_doc_value(num_docs_, schema::Field(field), value);
      if (!done) return done;
    }
    ++num_docs_;
    return {};
  }

  std::uint32_t num_docs() const { return num_docs_; }
  std::uint64_t mem_usage() const { return columnar_writer_.mem_usage(); }
  const wendrix_columnar::ColumnarWriter& columnar_writer() const { return columnar_writer_; }

  // Writes the segment's fast-field file, covering the documents added so far.
  wendrix_common::IoResult<void> serialize(wendrix_common::Write& out) {
    return columnar_writer_.serialize(num_docs_, out);
  }
  // For a caller that counts its documents itself.
  wendrix_common::IoResult<void> serialize(std::uint32_t num_docs, wendrix_common::Write& out) {
    return columnar_writer_.serialize(num_docs, out);
  }

 private:
  FastFieldsWriter() = default;

  template <class RV>
  void record_value(std::uint32_t doc, std::uint32_t field, RV rv);
  template <class Object>
  void record_json_obj_to_columnar_writer(std::uint32_t doc, Object& object, int budget,
                                          std::uint32_t field);
  template <class RV>
  void record_json_value_to_columnar_writer(std::uint32_t doc, RV rv, int budget,
                                            std::uint32_t field);
  void record_text(std::uint32_t doc, std::string_view column, std::string_view text,
                   std::uint32_t field);
  // A number for a field declared numeric is converted to the declared type when that is exact;
  // one that cannot be is refused rather than stopping the forced column.
  void record_number(std::uint32_t doc, std::uint32_t field, wendrix_columnar::NumericalValue v);
  // The value as the declared type holds it, none when it cannot exactly.
  static std::optional<wendrix_columnar::NumericalValue> fit_to_declared(
      wendrix_columnar::NumericalType declared, wendrix_columnar::NumericalValue v);
  WendrixError refused_number(std::uint32_t field, wendrix_columnar::NumericalValue v) const;
  template <class RV>
  Result<void> check_number(std::uint32_t field, RV rv) const;

  wendrix_columnar::ColumnarWriter columnar_writer_;
  std::vector<std::optional<std::string>> fast_field_names_;
  std::vector<std::optional<tokenizer::TextAnalyzer>> fast_tokenizers_;
  std::vector<wendrix_common::DateTimePrecision> date_precisions_;
  std::vector<bool> expand_dots_;
  std::vector<bool> is_json_;
  std::vector<std::optional<wendrix_columnar::NumericalType>> declared_numerical_;
  std::optional<WendrixError> pending_error_;
  std::uint32_t num_docs_ = 0;
  wendrix_common::JsonPathWriter json_path_;
};

template <class RV>
void FastFieldsWriter::record_value(std::uint32_t doc, std::uint32_t field, RV rv) {
  namespace d = schema::document;
  using wendrix_columnar::NumericalValue;
  const std::string& name = *fast_field_names_[field];
  if (auto* array = rv.as_array()) {
    for (const auto& element : *array) record_value(doc, field, as_value(element));
    return;
  }
  if (auto* object = rv.as_object()) {
    json_path_.clear();
    json_path_.set_expand_dots(false);
    json_path_.push(name);
    json_path_.set_expand_dots(expand_dots_[field]);
    record_json_obj_to_columnar_writer(doc, *object, kJsonDepthBudget, field);
    return;
  }
  const d::ReferenceValueLeaf& leaf = *rv.as_leaf();
  std::visit(
      [&](const auto& v) {
        using L = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<L, std::string_view>) {
          record_text(doc, name, v, field);
        } else if constexpr (std::is_same_v<L, std::uint64_t>) {
          record_number(doc, field, NumericalValue::from_u64(v));
        } else if constexpr (std::is_same_v<L, std::int64_t>) {
          record_number(doc, field, NumericalValue::from_i64(v));
        } else if constexpr (std::is_same_v<L, double>) {
          record_number(doc, field, NumericalValue::from_f64(v));
        } else if constexpr (std::is_same_v<L, wendrix_common::DateTime>) {
          columnar_writer_.record_datetime(doc, name, v.truncate(date_precisions_[field]));
        } else if constexpr (std::is_same_v<L, d::FacetLeaf>) {
          columnar_writer_.record_str(doc, name, v.encoded);
        } else if constexpr (std::is_same_v<L, d::BytesLeaf>) {
          columnar_writer_.record_bytes(doc, name, v.bytes);
        } else if constexpr (std::is_same_v<L, schema::Ipv6Addr>) {
          columnar_writer_.record_ip_addr(doc, name, v);
        } else if constexpr (std::is_same_v<L, bool>) {
          columnar_writer_.record_bool(doc, name, v);
        } else if constexpr (std::is_same_v<L, tokenizer::PreTokenizedString>) {
          for (const auto& token : v.tokens) columnar_writer_.record_str(doc, name, token.text);
        }
      },
      leaf);
}

template <class RV>
Result<void> FastFieldsWriter::check_number(std::uint32_t field, RV rv) const {
  using wendrix_columnar::NumericalValue;
  if (auto* array = rv.as_array()) {
    for (const auto& element : *array) {
      auto checked = check_number(field, as_value(element));
      if (!checked) return checked;
    }
    return {};
  }
  if (rv.as_object()) return {};
  const schema::document::ReferenceValueLeaf& leaf = *rv.as_leaf();
  std::optional<NumericalValue> v;
  if (const auto* u = std::get_if<std::uint64_t>(&leaf)) v = NumericalValue::from_u64(*u);
  if (const auto* i = std::get_if<std::int64_t>(&leaf)) v = NumericalValue::from_i64(*i);
  if (const auto* f = std::get_if<double>(&leaf)) v = NumericalValue::from_f64(*f);
  if (v && !fit_to_declared(*declared_numerical_[field], *v)) {
    return std::unexpected(refused_number(field, *v));
  }
  return {};
}

template <class Object>
void FastFieldsWriter::record_json_obj_to_columnar_writer(std::uint32_t doc, Object& object,
                                                          int budget, std::uint32_t field) {
  for (auto&& [key, value] : object) {
    json_path_.push(key);
    record_json_value_to_columnar_writer(doc, as_value(value), budget, field);
    json_path_.pop();
  }
}

template <class RV>
void FastFieldsWriter::record_json_value_to_columnar_writer(std::uint32_t doc, RV rv, int budget,
                                                            std::uint32_t field) {
  namespace d = schema::document;
  using wendrix_columnar::NumericalValue;
  if (budget <= 0) return;
  if (auto* array = rv.as_array()) {
    for (const auto& element : *array) {
      record_json_value_to_columnar_writer(doc, as_value(element), budget - 1, field);
    }
    return;
  }
  if (auto* object = rv.as_object()) {
    record_json_obj_to_columnar_writer(doc, *object, budget - 1, field);
    return;
  }
  const std::string& path = json_path_.path();
  std::visit(
      [&](const auto& v) {
        using L = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<L, std::string_view>) {
          record_text(doc, path, v, field);
        } else if constexpr (std::is_same_v<L, std::uint64_t>) {
          columnar_writer_.record_numerical_value(doc, path, NumericalValue::from_u64(v));
        } else if constexpr (std::is_same_v<L, std::int64_t>) {
          columnar_writer_.record_numerical_value(doc, path, NumericalValue::from_i64(v));
        } else if constexpr (std::is_same_v<L, double>) {
          columnar_writer_.record_numerical_value(doc, path, NumericalValue::from_f64(v));
        } else if constexpr (std::is_same_v<L, wendrix_common::DateTime>) {
          // Dates inside JSON keep their full precision.
          columnar_writer_.record_datetime(doc, path, v);
        } else if constexpr (std::is_same_v<L, bool>) {
          columnar_writer_.record_bool(doc, path, v);
        }
        // Facets, bytes, IP addresses and pre-tokenized text have no JSON column: skipped.
      },
      *rv.as_leaf());
}

}  // namespace wendrix::fastfield
