#include "kvoril_server/es/mapping.h"

namespace kvoril_server::es {

Answer mapping(Context& ctx, const std::string& user, const std::string& index) {
  const std::string missing = "no search index on table '" + index + "'";
  // A name holding the separator of stored names names no table of "default".
  if (index.find(kvoril_sql::ast::kTableRefSeparator) != std::string::npos)
    return es_error(404, missing);
  const std::string stored = stored_table(index);
  if (!ctx.allowed_on_canonical_table(user, shared::Privilege::Select, stored))
    return es_error(403, "permission denied: Select on " + index + " (database default)");
  auto fields = ctx.backend().search_index_fields(stored);
  if (!fields) return es_error(404, missing);
  Json properties = Json::object();
  for (const auto& [name, type] : *fields) {
    Json field = Json::object();
    field.add_member("type", type);
    properties.add_member(name, std::move(field));
  }
  // Sorting keeps the later type of a name reported twice.
  properties.sort_keys();
  Json mappings = Json::object();
  mappings.add_member("properties", std::move(properties));
  Json inner = Json::object();
  inner.add_member("mappings", std::move(mappings));
  Json body = Json::object();
  body.add_member(index, std::move(inner));
  return {200, std::move(body)};
}

}  // namespace kvoril_server::es
