/*
 * Builds schemas, looks fields up in them and converts them to and from JSON. SchemaBuilder keeps
 * a vector of entries and a map from name to Field in step, where a field's id is its index in the
 * vector. Building moves both into a shared constant InnerSchema, which copies of the Schema
 * handle then share. JSON decoding feeds the same builder, so repeated names are refused there as
 * well.
 */
#include "wendrix/schema/schema.h"

#include "base/text.h"
#include "base/thread.h"
#include "wendrix/core/json_utils.h"

namespace wendrix::schema {

namespace json = base::json;

bool is_valid_field_name(std::string_view name) { return !name.empty() && name[0] != '-'; }

std::string FieldEntry::debug_string() const {
  return "FieldEntry { name: " + base::debug_quoted(name_) +
         ", field_type: " + field_type_.debug_string() + " }";
}

FieldEntry::FieldEntry(std::string name, FieldType field_type)
    : name_(std::move(name)), field_type_(std::move(field_type)) {
  // The member is checked, not the parameter, which has already been moved from.
  if (!is_valid_field_name(name_)) {
    base::stop_thread("Invalid field name: " + name_);
  }
}

Result<Field> SchemaBuilder::add_field(FieldEntry entry) {
  const Field field(static_cast<std::uint32_t>(inner_.fields.size()));
  // The map insert doubles as the duplicate check and leaves an existing name untouched. The entry
  // is appended only after it succeeds, which keeps ids dense: after "title" (0) and "body" (1), a
  // second "title" is refused and the next new name gets 2.
  auto [it, is_new] = inner_.fields_map.try_emplace(entry.name(), field);
  if (!is_new) {
    return std::unexpected(
        WendrixError::schema_error("Field already exists in schema " + entry.name()));
  }
  inner_.fields.push_back(std::move(entry));
  return field;
}

// Callable only on an rvalue, since it moves the collected fields out of the builder.
Schema SchemaBuilder::build() && {
  return Schema(std::make_shared<const InnerSchema>(std::move(inner_)));
}

// Even an empty schema points at a real InnerSchema, so the accessors can dereference inner_
// without a null check.
Schema::Schema() : inner_(std::make_shared<const InnerSchema>()) {}

Result<Field> Schema::get_field(std::string_view name) const {
  auto it = inner_->fields_map.find(name);
  if (it == inner_->fields_map.end()) {
    return std::unexpected(WendrixError::field_not_found(std::string(name)));
  }
  return it->second;
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  if (field.id >= inner_->fields.size()) {
    base::stop_thread("field " + std::to_string(field.id) + " is not in this schema");
  }
  return inner_->fields[field.id];
}

// Tries the whole path as a name, then shorter prefixes ending at each unescaped dot. With fields
// "a" and "a.b", the path "a.b.c" yields "a.b" and the rest "c". The rest is a view into the
// caller's path and must not outlive it.
std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view path) const {
  const auto& map = inner_->fields_map;
  auto lookup = [&](std::string_view name) -> std::optional<Field> {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second;
  };
  if (auto f = lookup(path)) return std::pair{*f, std::string_view()};
  std::vector<std::size_t> dots;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Skips the escaped character, so an escaped dot is not a place to split. A trailing backslash
    // merely ends the loop.
    if (path[i] == '\\') {
      ++i;
    } else if (path[i] == '.') {
      dots.push_back(i);
    }
  }
  // Going from the last dot to the first makes the longest matching prefix win.
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    const std::string_view prefix = path.substr(0, *it);
    const std::string_view rest = path.substr(*it + 1);
    if (auto f = lookup(prefix)) return std::pair{*f, rest};
    std::string unescaped;
    bool is_first = true;
    // Splitting and rejoining with plain dots removes the escapes, so the prefix k8s\.io can find
    // the field named "k8s.io".
    for (const std::string& segment : core::split_json_path(prefix)) {
      if (!is_first) unescaped.push_back('.');
      unescaped += segment;
      is_first = false;
    }
    if (auto f = lookup(unescaped)) return std::pair{*f, rest};
  }
  return std::nullopt;
}

namespace {

// Re-reads options that came before "type": they were held as a value, so their own positions
// are lost; errors are placed where the entry ends instead.
base::Result<FieldType, json::Error> read_held_options(const json::Value& options,
                                                       FieldType::Kind kind) {
  const std::string text = json::to_string_compact(options);
  json::Reader reader(text);
  auto field_type = FieldType::read_options(reader, kind);
  if (!field_type) return std::unexpected(json::Error::custom(field_type.error().message()));
  return field_type;
}

// Keys may come in any order, yet options can be parsed only once the type is known. Options that
// come first are held as a plain value and parsed when "type" arrives.
json::Status decode_entry(json::Reader& reader, SchemaBuilder& builder) {
  std::optional<std::string> name;
  std::optional<FieldType::Kind> kind;
  std::optional<FieldType> field_type;
  std::optional<json::Value> held_options;
  bool has_options = false;
  KV_TRY(
      reader.read_map("struct FieldEntry", [&](std::string key, json::Reader& r) -> json::Status {
        if (key == "name") {
          if (name) return std::unexpected(json::Error::duplicate_field("name"));
          std::string value;
          KV_TRY(r.read(value));
          name = std::move(value);
        } else if (key == "type") {
          if (kind) return std::unexpected(json::Error::duplicate_field("type"));
          kind = KV_TRY(FieldType::read_type_name(r));
          if (held_options) {
            field_type = KV_TRY(read_held_options(*held_options, *kind));
            held_options.reset();
          }
        } else if (key == "options") {
          // A separate flag is needed because neither field_type nor held_options alone tells that
          // options were seen in both key orders.
          if (has_options) return std::unexpected(json::Error::duplicate_field("options"));
          has_options = true;
          if (kind) {
            field_type = KV_TRY(FieldType::read_options(r, *kind));
          } else {
            json::Value value;
            KV_TRY(r.read(value));
            held_options = std::move(value);
          }
        } else {
          KV_TRY(r.skip());
        }
        return {};
      }));
  if (!name) return std::unexpected(json::Error::missing_field("name").at(reader.position()));
  if (!kind) return std::unexpected(json::Error::missing_field("type").at(reader.position()));
  if (!has_options) {
    return std::unexpected(json::Error::missing_field("options").at(reader.position()));
  }
  // field_type is set by now: whichever of "type" and "options" came second has filled it in.
  auto added = builder.add_field(FieldEntry::unchecked(std::move(*name), std::move(*field_type)));
  if (!added)
    return std::unexpected(json::Error::custom(added.error().text()).at(reader.position()));
  return {};
}

}  // namespace

json::Status decode_json(json::Reader& reader, Schema& schema) {
  SchemaBuilder builder;
  KV_TRY(reader.read_seq(
      "a sequence", [&](json::Reader& r) -> json::Status { return decode_entry(r, builder); }));
  // Assigned only after the whole array was read, so a failed decode leaves the caller's schema as
  // it was.
  schema = std::move(builder).build();
  return {};
}

void encode_json(json::Writer& writer, const Schema& schema) {
  writer.begin_array();
  for (const FieldEntry& entry : schema.fields()) {
    writer.begin_object();
    writer.member("name", entry.name());
    // Writes "type" before "options", which lets decode_entry parse the options directly instead
    // of holding them.
    entry.field_type().write(writer);
    writer.end_object();
  }
  writer.end_array();
}

}  // namespace wendrix::schema
