#pragma once
// PUT/POST [<index>/]_bulk: newline-delimited actions ("index", "create", "delete"), each with
// its own answer. The whole body is checked before anything runs, so a malformed request writes
// nothing; then it is read again a thousand actions at a time, and once an action has run the
// answer is always 200 with one item per action. A missing table is created on the first
// document written to it, keyed by a column "_id" so the document is stored whole, with a search
// index over the document's scalar members.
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
  // An "_id" of a kind no id is made from: the action fails alone.
  std::optional<std::string> id_error;

  std::string_view name() const;
};

// Nanoseconds since the epoch in lower-case hexadecimal, "-", and the next BULK_SEQ value.
std::string generated_id();

// Reads the actions of a body one at a time (the body must already be known to be UTF-8).
class BulkReader {
 public:
  BulkReader(std::string_view body, const std::optional<std::string>& default_index);
  // The next action, none at the end, or the message that refuses the whole request. With
  // `keep` false the source line is only checked: no document is kept and no id generated.
  std::expected<std::optional<Action>, std::string> next(bool keep = true);

 private:
  std::string_view rest_;
  const std::optional<std::string>& default_index_;
};

// Whether the whole body reads as actions, holding none of them; the refusal otherwise.
std::expected<void, std::string> check_bulk(std::string_view body,
                                            const std::optional<std::string>& default_index);

// The actions of a body, or the message that refuses the whole request.
std::expected<std::vector<Action>, std::string> parse_bulk(
    std::string_view body, const std::optional<std::string>& default_index);

struct BulkOptions {
  // Consecutive "index" actions into one existing table become one multi-row INSERT; turned off
  // to compare answers with the one-statement-per-action path.
  bool batching = true;
  std::size_t max_batch_rows = 1000;
  // The search indexes of the tables written are committed before the answer, so what was
  // written is found at once.
  bool refresh = false;
};

// The answer as compact JSON text, its members in byte order.
std::expected<std::string, std::string> bulk_text(Context& ctx, const std::string& user,
                                                  const std::optional<std::string>& index,
                                                  std::string_view body,
                                                  const BulkOptions& options = {});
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
