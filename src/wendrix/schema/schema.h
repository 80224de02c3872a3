#pragma once
// The schema: the ordered, immutable list of an index's fields, shared by handle.
//
// JSON form: an array with one object per field, in id order:
//   [{"name": "title", "type": "text", "options": {...}}, ...]

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "wendrix/error.h"
#include "wendrix/schema/field_type.h"

namespace wendrix::schema {

// A field's 0-based position in the schema that issued it.
struct Field {
  std::uint32_t id = 0;
  explicit constexpr Field(std::uint32_t field_id = 0) : id(field_id) {}
  friend constexpr auto operator<=>(const Field&, const Field&) = default;
  std::string debug_string() const { return "Field(" + std::to_string(id) + ")"; }
};

// Not empty and not starting with "-"; dots and backslashes are allowed.
bool is_valid_field_name(std::string_view name);

class FieldEntry {
 public:
  // The name must be valid (is_valid_field_name); an invalid one stops the thread.
  FieldEntry(std::string name, FieldType field_type);

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return field_type_; }
  bool is_fast() const { return field_type_.is_fast(); }
  bool is_stored() const { return field_type_.is_stored(); }
  // FieldEntry { name: "t", field_type: Str(TextOptions { ... }) }
  std::string debug_string() const;

  // For names read back from a stored schema, which are taken as they are.
  static FieldEntry unchecked(std::string name, FieldType field_type) {
    return FieldEntry(Unchecked{}, std::move(name), std::move(field_type));
  }

  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;

 private:
  struct Unchecked {};
  FieldEntry(Unchecked, std::string name, FieldType field_type)
      : name_(std::move(name)), field_type_(std::move(field_type)) {}
  std::string name_;
  FieldType field_type_;
};

// Lets the name map be searched with a string_view, without building a string.
struct FieldNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>()(name);
  }
};

struct InnerSchema {
  std::vector<FieldEntry> fields;
  std::unordered_map<std::string, Field, FieldNameHash, std::equal_to<>> fields_map;
};

class Schema;

class SchemaBuilder {
 public:
  // A name already present is refused with SchemaError "Field already exists in schema {name}"
  // and nothing is added.
  Result<Field> add_field(FieldEntry entry);
  Schema build() &&;

 private:
  friend class Schema;
  InnerSchema inner_;
};

class Schema {
 public:
  // A schema without fields.
  Schema();

  // FieldNotFound holding the name when no field has exactly this name.
  Result<Field> get_field(std::string_view name) const;
  // The entry of a field this schema issued; a foreign field stops the thread.
  const FieldEntry& get_field_entry(Field field) const;
  const std::vector<FieldEntry>& fields() const { return inner_->fields; }
  std::size_t num_fields() const { return inner_->fields.size(); }

  // Resolves a path into the field whose name is its longest prefix and the rest after the dot
  // (escapes kept); none when no prefix names a field.
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view path) const;

  friend bool operator==(const Schema& a, const Schema& b) {
    return a.inner_ == b.inner_ || a.inner_->fields == b.inner_->fields;
  }

  friend base::json::Status decode_json(base::json::Reader& reader, Schema& schema);
  friend void encode_json(base::json::Writer& writer, const Schema& schema);

 private:
  friend class SchemaBuilder;
  explicit Schema(std::shared_ptr<const InnerSchema> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const InnerSchema> inner_;
};

}  // namespace wendrix::schema
