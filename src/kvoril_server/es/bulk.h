#pragma once
// PUT/POST [<index>/]_bulk: newline-delimited actions ("index", "create", "delete"), each with
// its own answer. The whole body is read before anything runs, so a malformed request writes
// nothing; once an action has run the answer is always 200 with one item per action. A missing
// table is created on the first document written to it, with a search index over the document's
// scalar members.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_server/es/frame.h"

namespace kvoril_server::es {

// The counter behind generated ids: every id generated in this process takes the next value.
extern std::atomic<std::uint64_t> BULK_SEQ;

struct Action {
  enum class Kind : std::uint8_t { Index, Create, Delete };
  Kind kind = Kind::Index;
  std::string index;
  std::string id;
  // "index" and "create" only; objects have their members in byte order of their keys.
  std::optional<Json> source;

  std::string_view name() const;
};

// Nanoseconds since the epoch in lower-case hexadecimal, "-", and the next BULK_SEQ value.
std::string generated_id();

// The actions of a body, or the message that refuses the whole request.
std::expected<std::vector<Action>, std::string> parse_bulk(
    std::string_view body, const std::optional<std::string>& default_index);

struct BulkOptions {
  // Consecutive "index" actions into one existing table become one multi-row INSERT; turned off
  // to compare answers with the one-statement-per-action path.
  bool batching = true;
  std::size_t max_batch_rows = 1000;
};

Outcome bulk(Context& ctx, const std::string& user, const std::optional<std::string>& index,
             std::string_view body, const BulkOptions& options = {});

// One answer item: {"<action>": {"_id", "_index", "status"[, "error"]}}.
Json bulk_item(std::string_view action, std::string_view index, std::string_view id,
               std::uint16_t status, std::optional<std::string_view> error);

// The creation texts for a missing table named `table`, the second built from the document that
// triggers it (members in byte order); none when no member makes a search-index column. The
// name must already have passed auto_create_name_ok.
bool auto_create_name_ok(std::string_view name);
std::string create_table_text(std::string_view table);
std::optional<std::string> create_search_index_text(std::string_view table, const Json& source);

}  // namespace kvoril_server::es
