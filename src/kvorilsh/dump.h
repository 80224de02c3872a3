#pragma once
// Text encodings of result rows and single values: SQL literals, CSV and NDJSON.

#include <string>
#include <string_view>
#include <vector>

#include "kvoril_types/value.h"

namespace kvorilsh::dump {

using kvoril_types::value::Value;
using Rows = std::vector<std::vector<Value>>;

std::string sql_literal(const Value& v);
std::string csv_quote(std::string_view field);
std::string to_csv(const std::vector<std::string>& columns, const Rows& rows);
std::string to_ndjson(const std::vector<std::string>& columns, const Rows& rows);
std::string cell_text(Value v);
std::string sanitize(std::string_view name);

}  // namespace kvorilsh::dump
