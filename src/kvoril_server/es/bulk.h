#pragma once
// PUT/POST [<index>/]_bulk: newline-delimited actions ("index", "create", "delete"), each with
// its own answer. The whole body is read before anything runs, so a malformed request writes
// nothing: a small body is parsed once and its actions held; a large one is checked, then read
// again a batch at a time (a thousand actions, fewer when their documents are large). Once an
// action has run the answer is always 200 with one item per action. A missing table is created
// on the first document written to it, keyed by a column "_id" so the document is stored whole,
// with a search index over the scalar members of the documents the batch writes to it. A member
// first seen later is added to that search index before its document is written.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_cluster/host/memguard.h"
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
  // The source line as the body holds it ("index" and "create" only): its length bounds what a
  // batch holds, and a batch that gave its documents' texts to the rows of a refused INSERT
  // reads them again from it.
  std::string_view source_line;

  std::string_view name() const;
};

// Nanoseconds since the epoch in lower-case hexadecimal, "-", and the next BULK_SEQ value.
std::string generated_id();

// The head of an action line in the form clients write, `{"<action>":{…}}` whose inner members
// are only "_index" and "_id", each at most once with a string value, and with no white space
// and no escape anywhere: its parts are views of the line, as the JSON reader would read them.
// None for any other line, which the JSON reader then reads. `line` must be UTF-8.
struct PlainActionHead {
  std::string_view name;
  std::optional<std::string_view> index;
  std::optional<std::string_view> id;
};
std::optional<PlainActionHead> plain_action_head(std::string_view line);

// A source line that is one flat object of at most 16 members, `{"<name>":<value>,…}` or `{}`,
// whose values are strings without escapes, numbers, booleans or null, with no white space
// anywhere: the document as the JSON reader reads it, its members then sorted as sort_keys sorts
// them (by key, the last of equal keys kept). None for any other line, which the JSON reader then
// reads. `line` must be UTF-8.
std::optional<Json> plain_document(std::string_view line);

// Reads the actions of a body one at a time (the body must already be known to be UTF-8).
class BulkReader {
 public:
  // `reading_source`, when set, is called before each source line is decoded or checked.
  BulkReader(std::string_view body, const std::optional<std::string>& default_index,
             std::function<void()> reading_source = {});
  // The next action, none at the end, or the message that refuses the whole request. With
  // `keep` false the source line is only checked: no document is kept and no id generated.
  std::expected<std::optional<Action>, std::string> next(bool keep = true);

 private:
  std::string_view rest_;
  const std::optional<std::string>& default_index_;
  std::function<void()> reading_source_;
};

// Whether the whole body reads as actions, holding none of them; the refusal otherwise.
std::expected<void, std::string> check_bulk(std::string_view body,
                                            const std::optional<std::string>& default_index,
                                            std::function<void()> reading_source = {});

// The actions of a body, or the message that refuses the whole request.
std::expected<std::vector<Action>, std::string> parse_bulk(
    std::string_view body, const std::optional<std::string>& default_index,
    std::function<void()> reading_source = {});

struct BulkOptions {
  // Consecutive "index" actions into one existing table become one multi-row INSERT; turned off
  // to compare answers with the one-statement-per-action path.
  bool batching = true;
  std::size_t max_batch_rows = 1000;
  // The search indexes of the tables written are committed before the answer, so what was
  // written is found at once.
  bool refresh = false;
  // A body larger than this freezes the active memtable of a table it writes once that memtable
  // holds this much, so the background flush writes it out while the body is still running;
  // 0: never.
  std::uint64_t bulk_memtable_bytes = 16u << 20;
  // Called every few batches of such a body to hand the allocator's free pages back to the
  // system; empty: never.
  std::function<bool()> release_memory = kvoril_cluster::host::memguard::alloc_purge;
  // Test seam: called when the request waits for another one's change to the fields of a search
  // index.
  std::function<void()> waiting_for_fields;
  // Test seam: called each time a source line is decoded or checked.
  std::function<void()> reading_source;
};

// The answer of a body, {"errors":…,"items":[…],"took":0}: its items' text is held compressed a
// batch at a time, so an answer as large as its body costs a fraction of it until it is written
// out, piece by piece or whole.
class BulkAnswer {
 public:
  // A batch's items, comma-joined, compressed as one block.
  struct Block {
    std::string packed;
    std::uint32_t raw_size = 0;
  };

  BulkAnswer(bool errors, std::vector<Block> blocks, std::uint64_t items_bytes);
  // Bytes of the whole text.
  std::uint64_t size() const;
  // Bytes held for the items.
  std::uint64_t held_bytes() const;
  // Replaces `piece` by the next part of the text; false once all of it was given.
  bool next(std::string& piece);
  std::string text() &&;

 private:
  bool errors_;
  std::vector<Block> blocks_;
  std::uint64_t items_bytes_;
  // 0: the opening, 1 + i: block i, then the closing.
  std::size_t at_ = 0;
};

std::expected<BulkAnswer, std::string> bulk_answer(Context& ctx, const std::string& user,
                                                   const std::optional<std::string>& index,
                                                   std::string_view body,
                                                   const BulkOptions& options = {});
// A request that is_bulk_request accepts: its answer, or the refusal answered whole.
std::expected<BulkAnswer, TextAnswer> respond_bulk(Context& ctx, const std::string& user,
                                                   std::string_view target, std::string_view body);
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
