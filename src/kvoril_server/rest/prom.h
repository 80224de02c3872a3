#pragma once
// The Prometheus side of the router: the /db/<db>/table/<t>/ scope in front of /api/v1/* and the
// answers the API routes give from this node's own knowledge.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace kvoril_server::rest {

struct PromScope {
  std::string database = "default";
  std::string table = "metrics";
  bool custom_table = false;  // a table other than "metrics" was named
  // The stored name: the table alone in "default", else database U+001F table.
  std::string qualified = "metrics";

  static PromScope make(std::string database, std::optional<std::string> table);
};

// The scope and the remaining path ("/api/v1/…"), or the text of the 400 answer.
std::expected<std::pair<PromScope, std::string>, std::string> parse_scope(std::string_view path);

// Form-style parameters: pairs split at "&", name and value at the first "=", both
// percent-decoded ("+" a space, a broken escape kept as written, invalid UTF-8 as U+FFFD).
std::map<std::string, std::string> parse_params(std::string_view text);

// The query API's parameters from the query string and, for a POST, the form body: one value per
// name, the body's replacing the query string's, except `match[]`, which keeps every value.
using PromParams = std::multimap<std::string, std::string>;
PromParams prom_params(std::string_view query, std::optional<std::string_view> body);

std::string percent_decode(std::string_view s);

// {"error": text, "status": "error"}
base::json::Value prom_error(std::string_view text);

// The answer of an API path whose handler needs no query engine (metadata, build info, and the
// unknown-route answer for everything else). `version_disclosure` false hides the version.
std::pair<std::uint16_t, base::json::Value> api_answer(std::string_view remaining,
                                                       bool version_disclosure);

}  // namespace kvoril_server::rest
