#pragma once
// The search-compatible HTTP front: which requests it answers, the handler it sends each to, and
// what every handler shares. An index is a table of database "default"; handlers build statement
// trees and run them through the session entry, so nothing from a request becomes SQL text.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kvoril_proto/message.h"
#include "kvoril_server/context.h"
#include "kvoril_sql/ast.h"

namespace kvoril_server::es {

using Json = base::json::Value;
using kvoril_proto::message::Response;
using kvoril_proto::message::Rows;
using shared::Context;

// A handler's answer: a status and a body, or a message answered as 400.
using Answer = std::pair<std::uint16_t, Json>;
using Outcome = std::expected<Answer, std::string>;

// Every answer on these routes carries the product header the stock clients check.
inline constexpr std::string_view kProductHeader = "X-Elastic-Product: Elasticsearch\r\n";

bool path_is_es(std::string_view target);

// PUT or POST on [<index>/]_bulk, and the media types such a body may be sent as: a state change
// that a page of another site could send as a plain form is refused before it is read.
bool is_bulk_request(std::string_view method, std::string_view target);
bool is_bulk_media_type(std::string_view type);

// The handler of the dispatch table for this method and target, run, with the index and id
// segments percent-decoded; none when no row matches (the request then goes on to the router's
// other routes).
std::optional<Outcome> dispatch(Context& ctx, const std::string& user, std::string_view method,
                                std::string_view target, std::string_view body);

// HEAD /<index> (indices.exists): 200 when the table exists, 404 when not, 403 without Select;
// the body is not sent.
bool is_index_probe(std::string_view method, std::string_view target);
Answer index_probe(Context& ctx, const std::string& user, std::string_view target);

// A path segment with its %XX escapes decoded ("+" stays a plus); it must then be UTF-8.
std::expected<std::string, std::string> decode_segment(std::string_view segment);

// Whether the query string asks for what was written to be searchable before the answer:
// "refresh", "refresh=true" or "refresh=wait_for".
bool refresh_asked(std::string_view target);

// The dispatch table's answer as compact JSON text with members in byte order, a failure
// answered as 400; none when no row matches.
using TextAnswer = std::pair<std::uint16_t, std::string>;
std::optional<TextAnswer> respond(Context& ctx, const std::string& user, std::string_view method,
                                  std::string_view target, std::string_view body);

// The status a handler's failure is answered with: 503 for a _search or _count that a search
// index rebuilding after a restart refused, 400 otherwise. A 503 carries kRetryAfterHeader.
std::uint16_t failure_status(std::string_view target, std::string_view message);
inline constexpr std::string_view kRetryAfterHeader = "Retry-After: 1\r\n";

// The document of GET /.
Json info_document(Context& ctx);

std::expected<Response, std::string> run(Context& ctx, const std::string& user,
                                         kvoril_sql::ast::Statement statement,
                                         std::string_view tag);
std::expected<Rows, std::string> rows_of(Response response);
kvoril_sql::ast::Expr str_lit(std::string_view text);
kvoril_sql::ast::Select select_from(std::string_view index);
// The index as a statement tree names its table: as the parser holds a quoted name, so a point
// in it is part of the name and never selects another database.
std::string table_ref(std::string_view index);
// The name the engine stores that table under, for the backend's own calls.
std::string stored_table(std::string_view index);
Answer es_error(std::uint16_t status, std::string_view reason);

// A request body: empty is the empty object; members in byte order of their keys, the later of
// repeated names kept.
std::expected<Json, std::string> parse_body(std::string_view body);

// An optional sign and decimal digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> decimal_i64(std::string_view text);

// A key column named like the metadata field "_id" holds the document's id, never a member of
// it, so it is no part of the document's "_source".
inline bool is_meta_key(std::string_view column, std::string_view key_column) {
  return column == "_id" && column == key_column;
}

// The members the document keyed `id` holds, read alone: a page of several documents shows each
// under the union of their members, one it lacks as null, so a null there may be either. None
// when no such document is stored (any more).
std::expected<std::optional<std::set<std::string>>, std::string> stored_members(
    Context& ctx, const std::string& user, std::string_view index, const std::string& key_column,
    const kvoril_types::value::Value& id, std::string_view tag);

// A stored value as response JSON.
Json json_of(const kvoril_types::value::Value& value);

}  // namespace kvoril_server::es
