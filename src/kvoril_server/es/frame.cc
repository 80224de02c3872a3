#include "kvoril_server/es/frame.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_server/es/bulk.h"
#include "kvoril_server/es/endpoints.h"
#include "kvoril_server/es/mapping.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::es {
namespace {

namespace ast = kvoril_sql::ast;
namespace msg = kvoril_proto::message;
using Fail = std::unexpected<std::string>;

// Calls `each` with every segment of the target without its query string and outer slashes,
// split at every "/".
template <class Each>
void walk_segments(std::string_view target, Each&& each) {
  target = target.substr(0, target.find('?'));
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  for (;;) {
    std::size_t slash = target.find('/');
    each(target.substr(0, slash));
    if (slash == std::string_view::npos) return;
    target.remove_prefix(slash + 1);
  }
}

std::vector<std::string_view> segments(std::string_view target) {
  std::vector<std::string_view> out;
  walk_segments(target, [&](std::string_view segment) { out.push_back(segment); });
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    int hi = i + 2 < segment.size() ? hex_digit(segment[i + 1]) : -1;
    int lo = hi >= 0 ? hex_digit(segment[i + 2]) : -1;
    if (lo < 0) return Fail("bad percent-encoding in path segment '" + std::string(segment) + "'");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!base::is_valid_utf8(out))
    return Fail("path segment '" + std::string(segment) + "' is not UTF-8 once decoded");
  return out;
}

namespace {

// What the route checks ask of a target's segments, taken without building the list: every
// request passes these checks.
struct SegmentShape {
  std::size_t count = 0;
  std::string_view second;
  std::string_view last;
};

SegmentShape segment_shape(std::string_view target) {
  SegmentShape shape;
  walk_segments(target, [&](std::string_view segment) {
    shape.last = segment;
    if (++shape.count == 2) shape.second = segment;
  });
  return shape;
}

}  // namespace

bool path_is_es(std::string_view target) {
  const SegmentShape parts = segment_shape(target);
  std::string_view last = parts.last;
  if (last == "_bulk" || last == "_count" || last == "_search" || last == "_mapping") return true;
  return parts.count == 3 && parts.second == "_doc";
}

bool is_bulk_request(std::string_view method, std::string_view target) {
  if (method != "PUT" && method != "POST") return false;
  const SegmentShape parts = segment_shape(target);
  return parts.last == "_bulk" && parts.count <= 2;
}

bool is_bulk_media_type(std::string_view type) {
  return type == "application/x-ndjson" || type == "application/json" ||
         type == "application/vnd.elasticsearch+x-ndjson" ||
         type == "application/vnd.elasticsearch+json";
}

bool is_index_probe(std::string_view method, std::string_view target) {
  if (method != "HEAD") return false;
  const SegmentShape parts = segment_shape(target);
  return parts.count == 1 && !parts.last.empty();
}

Answer index_probe(Context& ctx, const std::string& user, std::string_view target) {
  auto index = decode_segment(segments(target)[0]);
  if (!index) return es_error(400, index.error());
  if (index->find(ast::kTableRefSeparator) != std::string::npos) return es_error(404, "");
  const std::string stored = stored_table(*index);
  if (!ctx.allowed_on_canonical_table(user, shared::Privilege::Select, stored))
    return es_error(403, "");
  return es_error(ctx.backend().table_primary_key(stored) ? 200 : 404, "");
}

std::optional<Outcome> dispatch(Context& ctx, const std::string& user, std::string_view method,
                                std::string_view target, std::string_view body) {
  auto parts = segments(target);
  const bool bulking = is_bulk_request(method, target);
  const bool mapping_read = method == "GET" && parts.size() == 2 && parts[1] == "_mapping";
  const bool get_or_post = method == "GET" || method == "POST";
  const bool searching =
      parts.size() == 2 && get_or_post && (parts[1] == "_search" || parts[1] == "_count");
  const bool reading = parts.size() == 3 && parts[1] == "_doc" && method == "GET";
  if (!bulking && !mapping_read && !searching && !reading) return std::nullopt;
  // Clients percent-encode the index and the id; the segments are split first, so an encoded
  // "/" stays inside its segment.
  std::optional<std::string> index;
  if (parts.size() >= 2) {
    auto decoded = decode_segment(parts[0]);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    index = std::move(*decoded);
  }
  if (bulking) {
    BulkOptions options;
    options.refresh = refresh_asked(target);
    return bulk(ctx, user, index, body, options);
  }
  if (mapping_read) return mapping(ctx, user, *index);
  // The engine reads its separator in a stored name as the end of a database name, so no table
  // of database "default" holds one.
  if (index->find(ast::kTableRefSeparator) != std::string::npos) {
    std::string missing = "no such index (table) '" + *index + "'";
    if (reading) return es_error(404, missing);
    return std::unexpected(std::move(missing));
  }
  if (reading) {
    auto id = decode_segment(parts[2]);
    if (!id) return std::unexpected(std::move(id.error()));
    return get_doc(ctx, user, *index, *id);
  }
  if (parts[1] == "_search") return search(ctx, user, *index, body);
  return count(ctx, user, *index, body);
}

bool refresh_asked(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    std::size_t eq = param.find('=');
    if (param.substr(0, eq) == "refresh") {
      std::string_view value = eq == std::string_view::npos ? "" : param.substr(eq + 1);
      return value.empty() || value == "true" || value == "wait_for";
    }
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

std::expected<BulkAnswer, TextAnswer> respond_bulk(Context& ctx, const std::string& user,
                                                   std::string_view target, std::string_view body) {
  auto refused = [](Answer answer) {
    answer.second.sort_keys();
    return std::unexpected(TextAnswer{answer.first, base::json::to_string_compact(answer.second)});
  };
  // A large body answers with as many items: they are written as text, never as one tree.
  auto parts = segments(target);
  std::optional<std::string> index;
  if (parts.size() == 2) {
    auto decoded = decode_segment(parts[0]);
    if (!decoded) return refused(es_error(400, decoded.error()));
    index = std::move(*decoded);
  }
  BulkOptions options;
  options.refresh = refresh_asked(target);
  auto answer = bulk_answer(ctx, user, index, body, options);
  if (!answer) return refused(es_error(400, answer.error()));
  return std::move(*answer);
}

std::optional<TextAnswer> respond(Context& ctx, const std::string& user, std::string_view method,
                                  std::string_view target, std::string_view body) {
  auto as_text = [](Answer answer) {
    answer.second.sort_keys();
    return TextAnswer{answer.first, base::json::to_string_compact(answer.second)};
  };
  if (is_bulk_request(method, target)) {
    auto answer = respond_bulk(ctx, user, target, body);
    if (!answer) return std::move(answer.error());
    return TextAnswer{200, std::move(*answer).text()};
  }
  auto outcome = dispatch(ctx, user, method, target, body);
  if (!outcome) return std::nullopt;
  if (*outcome) return as_text(std::move(**outcome));
  return as_text(es_error(failure_status(target, outcome->error()), outcome->error()));
}

std::uint16_t failure_status(std::string_view target, std::string_view message) {
  // A search index still catching up after a restart answers in a moment: a 400 would tell the
  // client not to try again.
  constexpr std::string_view kRebuilding =
      " is rebuilding after restart \xE2\x80\x94 retry shortly";
  const std::string_view route = segments(target).back();
  const bool searching = route == "_search" || route == "_count";
  return searching && message.find(kRebuilding) != std::string_view::npos ? 503 : 400;
}

Json info_document(Context& ctx) {
  Json version = Json::object();
  version.add_member("build_flavor", "default");
  // The API level this subset speaks, not the server's own version.
  version.add_member("number", "8.0.0");
  Json doc = Json::object();
  doc.add_member("cluster_name", naming::cluster_name(ctx).value_or("kvoril"));
  doc.add_member("cluster_uuid", "_na_");
  doc.add_member("name", "kvoril");
  doc.add_member("tagline", "You Know, for Search");
  doc.add_member("version", std::move(version));
  return doc;
}

std::expected<Response, std::string> run(Context& ctx, const std::string& user,
                                         ast::Statement statement, std::string_view tag) {
  std::string database = "default";
  return shared::execute_session_statement_via(ctx, user, database, std::string(tag),
                                               shared::ParsedStatement(std::move(statement)),
                                               shared::kConsistencyUnset, "es", nullptr);
}

std::expected<Rows, std::string> rows_of(Response response) {
  if (auto* rows = std::get_if<msg::Rows>(&response.body)) return std::move(*rows);
  if (auto* error = std::get_if<msg::Error>(&response.body))
    return std::unexpected(std::move(error->message));
  return std::unexpected("unexpected engine response: " + response.debug_string());
}

ast::Expr str_lit(std::string_view text) {
  return ast::Expr::literal(kvoril_types::value::Value::from_string(std::string(text)));
}

std::string table_ref(std::string_view index) {
  std::string ref(index);
  if (ref.find_first_of(std::string{'.', ast::kTableRefSeparator}) != std::string::npos)
    ref.insert(ref.begin(), ast::kTableRefSeparator);
  return ref;
}

std::string stored_table(std::string_view index) {
  return kvoril_engine::names::resolve_table_ref(table_ref(index), "default");
}

ast::Select select_from(std::string_view index) {
  ast::Select s;
  // As the parser leaves a FROM without an alias: the table, and its bare name as the alias.
  s.from = table_ref(index);
  s.from_alias = std::string(index);
  return s;
}

Answer es_error(std::uint16_t status, std::string_view reason) {
  Json error = Json::object();
  error.add_member("reason", reason);
  error.add_member("type", "illegal_argument_exception");
  Json body = Json::object();
  body.add_member("error", std::move(error));
  body.add_member("status", status);
  return {status, std::move(body)};
}

std::expected<Json, std::string> parse_body(std::string_view body) {
  bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) return Json::object();
  auto parsed = base::json::parse(body);
  if (!parsed) return std::unexpected("bad JSON body: " + parsed.error().to_string());
  parsed->sort_keys();
  return std::move(*parsed);
}

std::optional<std::int64_t> decimal_i64(std::string_view text) {
  // One sign at most: from_chars reads a minus itself, so none may follow a plus.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

namespace {

Json from_nlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Json(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Json(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Json(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Json(j.get<double>());
    case nlohmann::json::value_t::string:
      return Json(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : j) out.push_back(from_nlohmann(e));
      return out;
    }
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, v] : j.items()) out.add_member(k, from_nlohmann(v));
      return out;
    }
    default:
      return Json();
  }
}

}  // namespace

Json json_of(const kvoril_types::value::Value& value) { return from_nlohmann(value.to_json()); }

std::expected<std::optional<std::set<std::string>>, std::string> stored_members(
    Context& ctx, const std::string& user, std::string_view index, const std::string& key_column,
    const kvoril_types::value::Value& id, std::string_view tag) {
  ast::Select select = select_from(index);
  select.items.push_back(ast::SelectItem::wildcard());
  select.filter =
      ast::Expr::binary(ast::BinaryOp::Eq, ast::Expr::column(key_column), ast::Expr::literal(id));
  select.limit = 1;
  auto ran = run(ctx, user, std::move(select), tag);
  if (!ran) return Fail(std::move(ran.error()));
  auto rows = rows_of(std::move(*ran));
  if (!rows) return Fail(std::move(rows.error()));
  if (rows->rows.empty()) return std::nullopt;
  return std::set<std::string>(rows->columns.begin(), rows->columns.end());
}

}  // namespace kvoril_server::es
