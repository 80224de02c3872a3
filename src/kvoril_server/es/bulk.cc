#include "kvoril_server/es/bulk.h"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/sync.h"
#include "base/text.h"
#include "base/thread.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::es {

std::atomic<std::uint64_t> BULK_SEQ{0};

namespace {

namespace ast = kvoril_sql::ast;
namespace msg = kvoril_proto::message;
using ast::Expr;
using kvoril_types::value::Value;
using Fail = std::unexpected<std::string>;

constexpr std::string_view kWhitespace = " \t\r\n\f\v";
// Actions parsed, run and answered together; only their documents are held at once. A batch
// of large documents ends at the bytes bound first: a thousand of them would hold a large body's
// worth of documents several times over (parsed, as values, encoded).
constexpr std::size_t kActionsPerBatch = 1000;
constexpr std::size_t kBatchSourceBytes = 1u << 20;
// Body bytes per action assumed when making room for a held body's actions: fewer than the two
// lines of any but the smallest documents take.
constexpr std::size_t kReservedActionBytes = 64;
// A body up to this size is parsed once and its actions held while they run; a larger one is
// vouched for first and read again a batch at a time, so that only one batch is held.
constexpr std::size_t kHeldBodyBytes = 4u << 20;
// A large body's rows pass through many threads (this one, the indexing workers, merges, the
// flush), and each frees into an allocator arena of its own, whose free pages stay resident
// for the allocator's decay time where the other threads cannot reuse them: held together, the
// arenas' own peaks add up. Every this many batches, they go back to the system.
constexpr std::size_t kBatchesPerRelease = 8;
constexpr std::string_view kOpenWithErrors = R"({"errors":true,"items":[)";
constexpr std::string_view kOpenWithoutErrors = R"({"errors":false,"items":[)";
constexpr std::string_view kClose = R"(],"took":0})";

std::string_view trimmed(std::string_view line) {
  std::size_t first = line.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  std::size_t last = line.find_last_not_of(kWhitespace);
  return line.substr(first, last - first + 1);
}

// The next non-empty trimmed line of `rest`, one carriage return before its line feed dropped;
// none at the end of the body.
std::optional<std::string_view> next_line(std::string_view& rest) {
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (auto t = trimmed(line); !t.empty()) return t;
  }
  return std::nullopt;
}

constexpr std::string_view kIdKind = "_id must be a string or a number";
constexpr std::string_view kIdEmpty = "if _id is specified it must not be empty";
constexpr std::string_view kIdInDocument =
    "Field [_id] is a metadata field and cannot be added inside a document";
// The key column of the tables this endpoint creates: named like the metadata field, it never
// takes a member of the document, which is stored whole.
constexpr std::string_view kMetaKey = "_id";

// Value::from_json with the texts moved out of `json` instead of copied.
Value taken_value(Json& json) {
  switch (json.kind()) {
    case Json::Kind::kString:
      // The tree is this caller's own and not const: only its accessor is.
      return Value::from_string(std::move(*const_cast<std::string*>(json.as_string())));
    case Json::Kind::kArray: {
      kvoril_types::value::Array items;
      items.reserve(json.as_array()->size());
      for (Json& e : *json.as_array()) items.push_back(taken_value(e));
      return Value::from_array(std::move(items));
    }
    case Json::Kind::kObject: {
      kvoril_types::value::Document doc;
      for (auto& m : *json.as_object()) doc.insert(m.key, taken_value(m.value));
      return Value::from_document(std::move(doc));
    }
    default:
      return Value::from_json(json);
  }
}

bool is_word_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) != 0 && c < 0x80) && c != '_') return false;
  return true;
}

// The JSON text of `s` appended: as the writer writes it, quoted as it stands when it holds no
// byte the writer escapes (a quote, a backslash, a control character).
void append_json_string(std::string& out, std::string_view s) {
  const bool is_plain = std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == '"' || c == '\\';
  });
  if (!is_plain) {
    out += base::json::to_string_compact(s);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// A refusal that names a passing condition ("…, retry") is one a client should send again.
std::uint16_t failure_status(std::string_view message) {
  return message.ends_with(", retry") ? 429 : 400;
}

// Whether a document member becomes a search-index field: a scalar under a plain name.
bool is_indexable(std::string_view name, const Json& value) {
  return name != kMetaKey && is_word_name(name) &&
         (value.is_string() || value.is_number() || value.is_bool());
}

// A document an "index" or "create" action would write.
bool carries_document(const Action& a) {
  return a.kind != Action::Kind::Delete && !a.id_error && a.source && a.source->is_object() &&
         a.source->find(kMetaKey) == nullptr;
}

// Serialises the changes this endpoint makes to search-index definitions: each is read, extended
// and written back whole, so two requests adding different fields at once would otherwise each
// write back a definition without the other's.
base::Mutex<std::monostate>& field_lock() {
  static base::Mutex<std::monostate> lock("es field lock");
  return lock;
}

bool same_members(const Json& a, const Json& b) {
  const auto& x = *a.as_object();
  const auto& y = *b.as_object();
  return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                    [](const auto& m, const auto& n) { return m.key == n.key; });
}

// Commits the search indexes of the table that hold rows not yet committed, so they are found at
// once. A cluster member commits its own share when it is searched, so a cluster has nothing to
// do; a failed commit is the refresh tick's to retry, the rows themselves being stored.
void commit_search_of(Context& ctx, const std::string& table) {
  auto* local = ctx.backend().as_local();
  if (local == nullptr) return;
  if (auto db = local->lock().try_write()) (void)(**db)->layers().search->commit_dirty(table);
}

// Freezes the active memtable of the table once it holds `bytes`, so the background flush writes
// it out. One large body writes faster than a memtable of the configured size would ever be
// flushed, and holds all of it meanwhile. A cluster member's writes go through its coordinator.
void bound_memtable_of(Context& ctx, const std::string& table, std::uint64_t bytes) {
  auto* local = ctx.backend().as_local();
  if (local == nullptr) return;
  auto db = local->lock().try_write();
  if (!db) return;
  const auto& engines = (**db)->table_engines();
  auto it = engines.find(table);
  if (it == engines.end()) return;
  kvoril_storage::engine::Engine& e = *it->second;
  if (e.is_ephemeral() || e.memtable().size() < bytes ||
      e.memtable().size() >= e.options().flush_threshold_bytes)
    return;
  // A failed freeze leaves the memtable active, to the configured threshold as before.
  (void)e.freeze();
}

// The distinct ids of a batch, in open addressing: a thousand inserts into a node-based set
// would cost an allocation each.
class IdSet {
 public:
  // Room for `n` ids, none held.
  void reset(std::size_t n) {
    std::size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    slots_.assign(slots, nullptr);
  }
  // Whether `id` was not held before; it is held now. The id must outlive the set's use.
  bool insert(const std::string& id) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(id) & mask;; at = (at + 1) & mask) {
      const std::string*& slot = slots_[at];
      if (slot == nullptr) {
        slot = &id;
        return true;
      }
      if (*slot == id) return false;
    }
  }

 private:
  std::vector<const std::string*> slots_;
};

class Runner {
 public:
  Runner(Context& ctx, const std::string& user, const BulkOptions& options)
      : ctx_(ctx), user_(user), options_(options) {}

  void run_all(std::span<Action> actions) {
    prepare(actions);
    if (bound_memtables_) {
      std::set<std::string> tables;
      for (const Action& a : actions) tables.insert(a.index);
      run_actions(actions);
      for (const std::string& table : tables)
        bound_memtable_of(ctx_, stored_table(table), options_.bulk_memtable_bytes);
      if (++batches_ % kBatchesPerRelease == 0 && options_.release_memory) {
        (void)options_.release_memory();
      }
      return;
    }
    run_actions(actions);
  }

  void bound_memtables() { bound_memtables_ = options_.bulk_memtable_bytes != 0; }

  void run_actions(std::span<Action> actions) {
    for (std::size_t i = 0; i < actions.size();) {
      std::size_t end = batch_end(actions, i);
      if (end - i >= 2 && run_batch(actions, i, end)) {
        i = end;
        continue;
      }
      // A failed batch is answered action by action; an "index" replaces, so rows the batch
      // may have written are written again, not twice.
      for (const std::size_t stop = std::max(end, i + 1); i < stop; ++i) run_one(actions[i]);
    }
  }

  // Compresses the items written since the last call into a block of their own.
  void seal() {
    if (text_.empty()) return;
    scratch_.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(text_.size()))));
    const int n =
        LZ4_compress_default(text_.data(), scratch_.data(), static_cast<int>(text_.size()),
                             static_cast<int>(scratch_.size()));
    // The bound leaves room for any input, so this cannot fail.
    if (n <= 0) base::stop_thread("LZ4 could not compress the bulk items");
    blocks_.push_back({std::string(scratch_.data(), static_cast<std::size_t>(n)),
                       static_cast<std::uint32_t>(text_.size())});
    items_bytes_ += text_.size();
    text_.clear();
  }

  // The answer: {"errors":…,"items":[…],"took":0}, its members in byte order.
  BulkAnswer finish() {
    if (options_.refresh)
      for (const std::string& table : written_) commit_search_of(ctx_, stored_table(table));
    seal();
    return BulkAnswer(errors_, std::move(blocks_), items_bytes_);
  }

 private:
  // The key columns of the table, none when it is missing. A name holding the separator of
  // stored names would resolve into another database: no table of "default" is named so.
  std::optional<std::vector<std::string>> key_of(const std::string& index) {
    if (index.find(ast::kTableRefSeparator) != std::string::npos) return std::nullopt;
    return ctx_.backend().table_primary_key(stored_table(index));
  }

  // One past the last action of the run of "index" actions starting at `first` that one INSERT
  // can write: one existing single-key table, the same member names, no repeated id.
  std::size_t batch_end(std::span<const Action> actions, std::size_t first) {
    const Action& a = actions[first];
    if (!options_.batching || a.kind != Action::Kind::Index || a.id_error ||
        !a.source->is_object() || refused_.contains(&a) || creating_.contains(a.index))
      return first + 1;
    auto key = key_of(a.index);
    if (!key || key->size() != 1) return first + 1;
    if (key->front() == kMetaKey && a.source->find(kMetaKey) != nullptr) return first + 1;
    batch_ids_.reset(std::min(actions.size() - first, options_.max_batch_rows));
    batch_ids_.insert(a.id);
    std::size_t end = first + 1;
    while (end < actions.size() && end - first < options_.max_batch_rows) {
      const Action& b = actions[end];
      if (b.kind != Action::Kind::Index || b.index != a.index || b.id_error ||
          !b.source->is_object() || refused_.contains(&b) ||
          !same_members(*b.source, *a.source) || !batch_ids_.insert(b.id))
        break;
      ++end;
    }
    batch_key_ = key->front();
    return end;
  }

  // The ids among actions [first, end) that name a stored document: an "index" of one of them
  // replaces it. None when the lookup fails.
  std::optional<std::unordered_set<std::string>> stored_ids(std::span<const Action> actions,
                                                            std::size_t first, std::size_t end) {
    if (auto* local = ctx_.backend().as_local())
      return stored_ids_by_key(*local, actions, first, end);
    ast::Select select = select_from(actions[first].index);
    select.items.push_back(ast::SelectItem::of(Expr::column(batch_key_)));
    std::vector<Expr> ids;
    ids.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) ids.push_back(str_lit(actions[i].id));
    select.filter = Expr(Expr::InList{Expr::column(batch_key_), std::move(ids), false});
    auto ran = run(ctx_, user_, std::move(select), "es:_bulk");
    if (!ran) return std::nullopt;
    auto rows = rows_of(std::move(*ran));
    if (!rows) return std::nullopt;
    std::unordered_set<std::string> out;
    for (const auto& row : rows->rows)
      if (!row.empty())
        if (const auto* id = row[0].get_string()) out.insert(*id);
    return out;
  }

  // As stored_ids, read by key from the table's own storage, as the SELECT's point reads do:
  // planning an IN list of a thousand ids and answering rows would cost more than writing the
  // batch, which needs only to know which of them are stored.
  std::optional<std::unordered_set<std::string>> stored_ids_by_key(
      shared::LocalBackend& local, std::span<const Action> actions, std::size_t first,
      std::size_t end) {
    const std::string table = stored_table(actions[first].index);
    if (!ctx_.allowed_on_canonical_table(user_, shared::Privilege::Select, table))
      return std::nullopt;
    auto db = local.lock().try_read();
    if (!db) return std::nullopt;
    const auto& engines = (**db)->table_engines();
    auto it = engines.find(table);
    if (it == engines.end()) return std::nullopt;
    // Asked without filling the read cache, which would keep an "absent" answer for each new id
    // only for the INSERT to drop it again a moment later.
    const kvoril_storage::engine::Engine& engine = *it->second;
    const std::vector<std::string> key_columns{batch_key_};
    std::unordered_set<std::string> out;
    kvoril_engine::exec::Bytes key;
    for (std::size_t i = first; i < end; ++i) {
      const Value id = Value::from_string(actions[i].id);
      const Value* values[] = {&id};
      key.clear();
      if (!kvoril_engine::exec::append_primary_key(key_columns, values, key)) return std::nullopt;
      auto held = engine.holds_value(std::span<const std::uint8_t>(key));
      if (!held) return std::nullopt;
      if (*held) out.insert(actions[i].id);
    }
    return out;
  }

  bool run_batch(std::span<Action> actions, std::size_t first, std::size_t end) {
    auto stored = stored_ids(actions, first, end);
    if (!stored) return false;
    ast::Insert insert = insert_head(actions[first], batch_key_);
    insert.rows.reserve(end - first);
    for (std::size_t i = first; i < end; ++i)
      insert.rows.push_back(taken_row_of(actions[i], batch_key_));
    auto ran = run(ctx_, user_, std::move(insert), "es:_bulk");
    if (!ran || std::holds_alternative<msg::Error>(ran->body)) {
      // Answered one action at a time now, from their documents as the body gives them.
      for (std::size_t i = first; i < end; ++i) read_source_again(actions[i]);
      return false;
    }
    for (std::size_t i = first; i < end; ++i) {
      const bool replaced = stored->contains(actions[i].id);
      add(actions[i], replaced ? 200 : 201, std::nullopt, replaced ? "updated" : "created");
    }
    return true;
  }

  static ast::Insert insert_head(const Action& a, const std::string& key) {
    ast::Insert insert;
    insert.table = table_ref(a.index);
    insert.columns.push_back(key);
    for (const auto& m : *a.source->as_object())
      if (m.key != key) insert.columns.push_back(m.key);
    return insert;
  }

  // As row_of, the texts of the document moved into the row: its members keep their names and
  // kinds, which is all that is looked at once the row is written.
  static std::vector<Expr> taken_row_of(Action& a, const std::string& key) {
    std::vector<Expr> row;
    row.reserve(a.source->as_object()->size() + 1);
    row.push_back(str_lit(a.id));
    for (auto& m : *a.source->as_object())
      if (m.key != key) row.push_back(Expr::literal(taken_value(m.value)));
    return row;
  }

  static void read_source_again(Action& a) {
    auto source = base::json::parse(a.source_line);
    // The body's bytes were read so before.
    if (!source) base::stop_thread("a bulk source line no longer parses");
    source->sort_keys();
    a.source = std::move(*source);
  }

  static std::vector<Expr> row_of(const Action& a, const std::string& key) {
    std::vector<Expr> row{str_lit(a.id)};
    for (const auto& m : *a.source->as_object())
      if (m.key != key) row.push_back(Expr::literal(Value::from_json(m.value)));
    return row;
  }

  void add(const Action& a, std::uint16_t status, std::optional<std::string_view> error,
           std::optional<std::string_view> result = std::nullopt) {
    if (error) errors_ = true;
    if (status < 300 && options_.refresh) written_.insert(a.index);
    if (items_bytes_ != 0 || !text_.empty()) text_ += ',';
    // bulk_item's text with "result" among its members, in byte order of their names, written
    // straight into the items: one item per document is too many to build as trees.
    text_ += "{\"";
    text_ += a.name();
    text_ += "\":{\"_id\":";
    append_json_string(text_, a.id);
    text_ += ",\"_index\":";
    append_json_string(text_, a.index);
    if (error) {
      text_ += ",\"error\":{\"reason\":";
      text_ += base::json::to_string_compact(*error);
      text_ += ",\"type\":\"illegal_argument_exception\"}";
    }
    if (result) {
      text_ += ",\"result\":";
      text_ += base::json::to_string_compact(*result);
    }
    text_ += ",\"status\":";
    text_ += std::to_string(status);
    text_ += "}}";
  }
  void fail(const Action& a, std::string_view message) { add(a, failure_status(message), message); }

  // The table and its search index for the document `source`; the failure message otherwise.
  std::optional<std::string> auto_create(const std::string& table, const Json& source) {
    if (!auto_create_name_ok(table))
      return "cannot auto-create index '" + table + "': the name must be alphanumeric/underscore";
    auto step = [&](const std::string& text, std::string_view what) -> std::optional<std::string> {
      auto parsed = kvoril_sql::parser::parse(text);
      if (!parsed) return "auto-create: " + parsed.error().to_string();
      auto ran = run(ctx_, user_, std::move(*parsed), "es:_bulk#auto-create");
      if (!ran) return std::move(ran.error());
      if (const auto* e = std::get_if<msg::Error>(&ran->body))
        return std::string(what) + e->message;
      return std::nullopt;
    };
    if (auto failed = step(create_table_text(table), "auto-create table: ")) return failed;
    // The index takes the members of every document of the batch for this table, so those after
    // the first are searchable too.
    Members members;
    if (auto c = creating_.find(table); c != creating_.end()) {
      members = c->second;
    } else {
      for (const auto& m : *source.as_object())
        if (is_indexable(m.key, m.value)) members.try_emplace(m.key, &m.value);
    }
    if (auto failed = add_fields(table, std::move(members), true)) return failed->message;
    creating_.erase(table);
    return std::nullopt;
  }

  // Members of the batch's documents a search index takes, per name the first value that decides
  // the field's type; the views point into the batch's actions.
  using Members = std::map<std::string_view, const Json*>;

  struct FieldFailure {
    std::string message;
    // The members still missing from the index.
    std::set<std::string, std::less<>> fields;
  };

  // Before a batch is written: the search index of each existing table it writes takes the
  // members it lacks, so every row holding one is found by it. Tables still missing are created
  // by their first document with the members of all of the batch's.
  void prepare(std::span<const Action> actions) {
    batch_ = actions;
    refused_.clear();
    creating_.clear();
    std::map<std::string_view, Members> by_table;
    // The last document looked at whose every member name is already recorded for its table:
    // the next one of the same shape adds nothing.
    const Action* known = nullptr;
    for (const Action& a : actions) {
      if (!carries_document(a)) continue;
      if (known != nullptr && known->index == a.index && same_members(*a.source, *known->source))
        continue;
      Members& members = by_table[a.index];
      bool recorded = true;
      for (const auto& m : *a.source->as_object()) {
        if (is_indexable(m.key, m.value)) {
          members.try_emplace(m.key, &m.value);
        } else if (!members.contains(m.key)) {
          recorded = false;
        }
      }
      known = recorded ? &a : nullptr;
    }
    for (auto& [table, members] : by_table) {
      if (members.empty()) continue;
      const std::string name(table);
      auto key = key_of(name);
      if (!key) {
        creating_.emplace(name, std::move(members));
        continue;
      }
      if (key->size() != 1) continue;
      members.erase(key->front());
      if (auto failed = add_fields(name, std::move(members), false)) refuse(name, *failed);
    }
  }

  // Adds the members the search index of `table` lacks, with the options creation gives them;
  // with `may_create`, a table without a search index gets one over them. Other tables without
  // one are left so. Rebuilding from the table's rows, the engine indexes the rows already
  // stored that hold them.
  std::optional<FieldFailure> add_fields(const std::string& table, Members members,
                                         bool may_create) {
    const std::string stored = stored_table(table);
    // Drops what the index as it stands holds; whether there is an index.
    auto has_index = [&] {
      auto fields = ctx_.backend().search_index_fields(stored);
      if (fields)
        for (const auto& f : *fields) members.erase(f.first);
      return fields.has_value();
    };
    bool indexed = has_index();
    if (members.empty() || (!indexed && !may_create)) return std::nullopt;
    auto held = field_lock().lock_until(std::chrono::steady_clock::now());
    if (!held) {
      if (options_.waiting_for_fields) options_.waiting_for_fields();
      held.emplace(field_lock().lock());
    }
    // Another request may have added them meanwhile.
    indexed = has_index();
    if (members.empty() || (!indexed && !may_create)) return std::nullopt;
    Json document = Json::object();
    for (const auto& [name, value] : members) document.add_member(std::string(name), *value);
    FieldFailure failure;
    for (const auto& [name, value] : members) failure.fields.emplace(name);
    // The columns and their options as creation writes them; the table name only has to parse.
    auto text = create_search_index_text(indexed ? "t" : table, document);
    if (!text) return std::nullopt;
    auto parsed = kvoril_sql::parser::parse(*text);
    if (!parsed) {
      failure.message = "auto-create: " + parsed.error().to_string();
      return failure;
    }
    if (indexed) {
      auto current = search_index_definition(table);
      if (!current) {
        failure.message = std::move(current.error());
        return failure;
      }
      const auto& added = *parsed->get_if<ast::CreateSearchIndex>();
      current->if_not_exists = true;
      current->paths.insert(current->paths.end(), added.paths.begin(), added.paths.end());
      current->options.insert(current->options.end(), added.options.begin(), added.options.end());
      *parsed = ast::Statement(std::move(*current));
    }
    auto ran = run(ctx_, user_, std::move(*parsed), "es:_bulk#auto-create");
    if (!ran) {
      failure.message = std::move(ran.error());
      return failure;
    }
    if (const auto* e = std::get_if<msg::Error>(&ran->body)) {
      failure.message = "auto-create search index: " + e->message;
      return failure;
    }
    return std::nullopt;
  }

  // The definition of the search index _mapping reports for the table, as it would be created.
  std::expected<ast::CreateSearchIndex, std::string> search_index_definition(
      const std::string& table) {
    auto ran = run(ctx_, user_, ast::Statement::ShowCreateTable{table_ref(table)},
                   "es:_bulk#auto-create");
    if (!ran) return Fail(std::move(ran.error()));
    auto rows = rows_of(std::move(*ran));
    if (!rows) return Fail(std::move(rows.error()));
    for (const auto& row : rows->rows) {
      const std::string* text = row.empty() ? nullptr : row[0].get_string();
      if (text == nullptr) continue;
      auto parsed = kvoril_sql::parser::parse(*text);
      if (!parsed) continue;
      if (auto* index = parsed->get_if<ast::CreateSearchIndex>()) return std::move(*index);
    }
    return Fail("no search index on table '" + table + "'");
  }

  // The batch's documents for `table` that hold a member the index could not take fail alone:
  // written, they would not be found by it.
  void refuse(const std::string& table, const FieldFailure& failure) {
    const std::uint16_t status = failure_status(failure.message);
    for (const Action& a : batch_) {
      if (a.index != table || !carries_document(a)) continue;
      for (const auto& m : *a.source->as_object()) {
        if (!is_indexable(m.key, m.value) || !failure.fields.contains(m.key)) continue;
        refused_.try_emplace(&a, status,
                             "field [" + m.key + "] is not on the search index of [" + table + "]");
        break;
      }
    }
  }

  void run_one(const Action& a) {
    if (a.id_error) return add(a, 400, *a.id_error);
    auto key = key_of(a.index);
    if (!key) {
      if (!a.source || !a.source->is_object()) return add(a, 404, "no such index (table)");
      if (a.source->find(kMetaKey) != nullptr) return add(a, 400, kIdInDocument);
      if (auto failed = auto_create(a.index, *a.source)) return fail(a, *failed);
      key = std::vector<std::string>{std::string(kMetaKey)};
    } else if (auto c = creating_.find(a.index); c != creating_.end()) {
      // Another request created the table since the batch was looked at: its search index may
      // lack what this batch brings.
      Members members = std::move(c->second);
      creating_.erase(c);
      if (key->size() == 1) members.erase(key->front());
      if (auto failed = add_fields(a.index, std::move(members), true)) refuse(a.index, *failed);
    }
    if (auto r = refused_.find(&a); r != refused_.end())
      return add(a, r->second.first, r->second.second);
    if (key->size() != 1) return add(a, 400, "composite primary keys cannot map to _id");
    const std::string& column = key->front();
    if (column == kMetaKey && a.source && a.source->is_object() &&
        a.source->find(kMetaKey) != nullptr)
      return add(a, 400, kIdInDocument);
    if (a.kind == Action::Kind::Delete) {
      ast::Delete del;
      del.table = table_ref(a.index);
      del.filter = Expr::binary(ast::BinaryOp::Eq, Expr::column(column), str_lit(a.id));
      auto ran = run(ctx_, user_, std::move(del), "es:_bulk");
      if (!ran) return fail(a, ran.error());
      if (const auto* e = std::get_if<msg::Error>(&ran->body)) return fail(a, e->message);
      if (const auto* m = std::get_if<msg::Mutation>(&ran->body);
          m != nullptr && m->affected == 0) {
        return add(a, 404, std::nullopt, "not_found");
      }
      return add(a, 200, std::nullopt);
    }
    if (!a.source->is_object()) return add(a, 400, "source must be a JSON object");
    ast::Insert insert = insert_head(a, column);
    insert.rows.push_back(row_of(a, column));
    // Written only where no document has the id, so that a stored one is told apart: "create"
    // then fails, "index" replaces it.
    insert.on_conflict = ast::OnConflict{ast::OnConflict::Kind::DoNothing, {}};
    ast::Insert replacing = insert;
    replacing.on_conflict.reset();
    auto ran = run(ctx_, user_, std::move(insert), "es:_bulk");
    if (!ran) return fail(a, ran.error());
    if (const auto* e = std::get_if<msg::Error>(&ran->body)) return fail(a, e->message);
    const auto* m = std::get_if<msg::Mutation>(&ran->body);
    if (m == nullptr || m->affected != 0) return add(a, 201, std::nullopt, "created");
    if (a.kind == Action::Kind::Create) return add(a, 409, "document already exists");
    auto replaced = run(ctx_, user_, std::move(replacing), "es:_bulk");
    if (!replaced) return fail(a, replaced.error());
    if (const auto* e = std::get_if<msg::Error>(&replaced->body)) return fail(a, e->message);
    add(a, 200, std::nullopt, "updated");
  }

  Context& ctx_;
  const std::string& user_;
  const BulkOptions& options_;
  std::string batch_key_;
  // The items of the batch running; those before it are in blocks_.
  std::string text_;
  std::string scratch_;
  std::vector<BulkAnswer::Block> blocks_;
  std::uint64_t items_bytes_ = 0;
  bool errors_ = false;
  bool bound_memtables_ = false;
  std::size_t batches_ = 0;
  std::set<std::string> written_;
  std::span<const Action> batch_;
  // Actions of the batch that fail alone before they run: status and message.
  std::unordered_map<const Action*, std::pair<std::uint16_t, std::string>> refused_;
  IdSet batch_ids_;
  // Tables missing when the batch was looked at, with the members of its documents for them.
  std::map<std::string, Members, std::less<>> creating_;
};

}  // namespace

std::string_view Action::name() const {
  switch (kind) {
    case Kind::Index:
      return "index";
    case Kind::Create:
      return "create";
    case Kind::Delete:
      return "delete";
  }
  return "index";
}

std::string generated_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::uint64_t n = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  char hex[17];
  int len = std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(n));
  std::string id(hex, static_cast<std::size_t>(len));
  id += '-';
  id += std::to_string(BULK_SEQ.fetch_add(1));
  return id;
}

BulkReader::BulkReader(std::string_view body, const std::optional<std::string>& default_index,
                       std::function<void()> reading_source)
    : rest_(body), default_index_(default_index), reading_source_(std::move(reading_source)) {}

namespace {

// A JSON string at `at` holding no escape and no control character: its bytes, with `at` moved
// past its closing quote.
std::optional<std::string_view> plain_string(std::string_view line, std::size_t& at) {
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  const std::size_t start = ++at;
  // Eight bytes at a time while none of them is a quote, a backslash or a control character:
  // the texts of documents are long runs of plain bytes.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  for (std::uint64_t w; at + 8 <= line.size(); at += 8) {
    std::memcpy(&w, line.data() + at, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  ((w - kOnes * 0x20) & ~w);
    if ((special & kHighs) != 0) break;
  }
  for (; at < line.size(); ++at) {
    const auto c = static_cast<unsigned char>(line[at]);
    if (c == '"') return line.substr(start, at++ - start);
    if (c == '\\' || c < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

// Whether `c` stands at `at`, moving past it when it does.
bool take_char(std::string_view line, std::size_t& at, char c) {
  if (at >= line.size() || line[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<PlainActionHead> plain_action_head(std::string_view line) {
  std::size_t at = 0;
  auto take = [&](char c) { return take_char(line, at, c); };
  PlainActionHead head;
  if (!take('{')) return std::nullopt;
  auto name = plain_string(line, at);
  if (!name || !take(':') || !take('{')) return std::nullopt;
  head.name = *name;
  if (!take('}')) {
    do {
      auto key = plain_string(line, at);
      if (!key || !take(':')) return std::nullopt;
      auto value = plain_string(line, at);
      if (!value) return std::nullopt;
      // A repeated member is the reader's to settle.
      std::optional<std::string_view>* slot = *key == "_index" ? &head.index
                                              : *key == "_id"  ? &head.id
                                                               : nullptr;
      if (slot == nullptr || slot->has_value()) return std::nullopt;
      *slot = *value;
    } while (take(','));
    if (!take('}')) return std::nullopt;
  }
  if (!take('}') || at != line.size()) return std::nullopt;
  return head;
}

namespace {

// A number of a flat line, as the JSON reader's value holds it. Left without initialisers, so
// that the members of a line are not all cleared before they are read.
struct FlatNumber {
  Json::Kind kind;
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
  };

  Json json() const {
    if (kind == Json::Kind::kUnsigned) return Json(u);
    if (kind == Json::Kind::kSigned) return Json(i);
    return Json(d);
  }
};

// The value of a plain number token as the JSON reader gives it, for the forms it reads without
// a doubt: an integer of at most 18 digits (no "-0") and a decimal without an exponent. None for
// any other token, which the reader itself then reads.
std::optional<FlatNumber> plain_number(std::string_view token) {
  std::size_t at = token.starts_with('-') ? 1 : 0;
  const std::size_t int_start = at;
  while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
  const std::size_t int_digits = at - int_start;
  if (int_digits == 0 || (int_digits > 1 && token[int_start] == '0')) return std::nullopt;
  FlatNumber number;
  if (at == token.size()) {
    if (int_digits > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = int_start; i < at; ++i) n = n * 10 + static_cast<unsigned>(token[i] - '0');
    if (int_start == 0) {
      number.kind = Json::Kind::kUnsigned;
      number.u = n;
      return number;
    }
    if (n == 0) return std::nullopt;
    number.kind = Json::Kind::kSigned;
    number.i = -static_cast<std::int64_t>(n);
    return number;
  }
  if (token[at] != '.') return std::nullopt;
  const std::size_t fraction = ++at;
  while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
  if (at == fraction || at != token.size()) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  number.kind = Json::Kind::kFloat;
  number.d = d;
  return number;
}

// The number the reader made of a token.
std::optional<FlatNumber> read_number(const Json& json) {
  FlatNumber number;
  number.kind = json.kind();
  if (auto u = json.as_u64(); u && number.kind == Json::Kind::kUnsigned) {
    number.u = *u;
  } else if (auto i = json.as_i64(); i && number.kind == Json::Kind::kSigned) {
    number.i = *i;
  } else if (auto d = json.as_f64(); d && number.kind == Json::Kind::kFloat) {
    number.d = *d;
  } else {
    return std::nullopt;
  }
  return number;
}

// A member of a flat line as read, before it becomes a member of the document: its value is
// made once, in place, when the document is built.
// Positions into the line rather than views, so that the members of a line are not all cleared
// before they are read.
struct FlatMember {
  enum class Kind : std::uint8_t { kNull, kTrue, kFalse, kString, kNumber };
  const char* key_at;
  std::size_t key_size;
  Kind kind;
  // kString: the text; kNumber: the number.
  const char* text_at;
  std::size_t text_size;
  FlatNumber number;

  std::string_view key() const { return {key_at, key_size}; }
  Json value() const {
    switch (kind) {
      case Kind::kTrue:
        return Json(true);
      case Kind::kFalse:
        return Json(false);
      case Kind::kString:
        return Json(std::string(text_at, text_size));
      case Kind::kNumber:
        return number.json();
      case Kind::kNull:
        break;
    }
    return Json();
  }
};

}  // namespace

std::optional<Json> plain_document(std::string_view line) {
  std::size_t at = 0;
  auto take = [&](char c) { return take_char(line, at, c); };
  auto take_word = [&](std::string_view word) {
    if (line.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  };
  if (!take('{')) return std::nullopt;
  // The few members of a typical document are read here and built into the document in key
  // order at once: sorting the built members would move each of them several times. A wider
  // document is the reader's, whose tree is then all it holds.
  constexpr std::size_t kMaxMembers = 16;
  std::array<FlatMember, kMaxMembers> members_read;
  std::size_t count = 0;
  bool is_sorted = true;
  auto member_at = [&](std::size_t i) -> FlatMember& { return members_read[i]; };
  if (!take('}')) {
    do {
      auto key = plain_string(line, at);
      if (!key || !take(':') || at >= line.size()) return std::nullopt;
      if (count == kMaxMembers) return std::nullopt;
      FlatMember& m = members_read[count];
      m.key_at = key->data();
      m.key_size = key->size();
      m.kind = FlatMember::Kind::kNull;
      const char c = line[at];
      if (c == '"') {
        auto text = plain_string(line, at);
        if (!text) return std::nullopt;
        m.kind = FlatMember::Kind::kString;
        m.text_at = text->data();
        m.text_size = text->size();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        // A number the fast path does not settle goes to the reader alone: it decides integer
        // or float, and range.
        const std::size_t start = at;
        while (at < line.size() && line[at] != ',' && line[at] != '}') ++at;
        const std::string_view token = line.substr(start, at - start);
        m.kind = FlatMember::Kind::kNumber;
        if (auto number = plain_number(token)) {
          m.number = *number;
        } else {
          auto parsed = base::json::parse(token);
          if (!parsed) return std::nullopt;
          auto read = read_number(*parsed);
          if (!read) return std::nullopt;
          m.number = *read;
        }
      } else if (take_word("true")) {
        m.kind = FlatMember::Kind::kTrue;
      } else if (take_word("false")) {
        m.kind = FlatMember::Kind::kFalse;
      } else if (!take_word("null")) {
        return std::nullopt;
      }
      if (count > 0 && !(member_at(count - 1).key() < *key)) is_sorted = false;
      ++count;
    } while (take(','));
    if (!take('}')) return std::nullopt;
  }
  if (at != line.size()) return std::nullopt;
  // Stable by key, so that of equal keys the last one read is the one kept, as sort_keys keeps.
  std::array<std::uint32_t, kMaxMembers> order;
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (!is_sorted) {
    // Insertion, stable, with no buffer to allocate for so few.
    for (std::size_t i = 1; i < count; ++i) {
      const std::uint32_t x = order[i];
      std::size_t j = i;
      for (; j > 0 && member_at(x).key() < member_at(order[j - 1]).key(); --j)
        order[j] = order[j - 1];
      order[j] = x;
    }
  }
  Json::Object members;
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count && member_at(order[i]).key() == member_at(order[i + 1]).key()) continue;
    FlatMember& m = member_at(order[i]);
    members.emplace_back(std::string(m.key()), m.value());
  }
  return Json(std::move(members));
}

std::expected<std::optional<Action>, std::string> BulkReader::next(bool keep) {
  auto text = next_line(rest_);
  if (!text) return std::nullopt;
  // Most action lines are of the plain form: read without building a tree for each.
  const std::optional<PlainActionHead> plain = plain_action_head(*text);
  std::optional<Json> line;
  std::string_view name;
  const Json* meta = nullptr;
  if (plain) {
    name = plain->name;
  } else {
    auto parsed = base::json::parse(*text);
    if (!parsed) return Fail("bad action line: " + parsed.error().to_string());
    if (!parsed->is_object()) return Fail("action must be an object");
    parsed->sort_keys();
    line = std::move(*parsed);
    const auto& members = *line->as_object();
    if (members.empty()) return Fail("empty action");
    name = members.front().key;
    meta = &members.front().value;
  }
  Action a;
  if (name == "index") {
    a.kind = Action::Kind::Index;
  } else if (name == "create") {
    a.kind = Action::Kind::Create;
  } else if (name == "delete") {
    a.kind = Action::Kind::Delete;
  } else {
    return Fail("unsupported bulk action '" + std::string(name) + "'");
  }
  const Json* index = meta != nullptr && meta->is_object() ? meta->find("_index") : nullptr;
  if (plain && plain->index) {
    a.index = *plain->index;
  } else if (index != nullptr && index->is_string()) {
    a.index = *index->as_string();
  } else if (default_index_) {
    a.index = *default_index_;
  } else {
    return Fail("bulk action needs _index (or use /<index>/_bulk)");
  }
  if (keep && plain) {
    if (!plain->id) {
      a.id = generated_id();
    } else {
      a.id = *plain->id;
      if (a.id.empty()) a.id_error = std::string(kIdEmpty);
    }
  } else if (keep) {
    // A number is the id its clients mean: its JSON text, as a string key.
    const Json* id = meta != nullptr && meta->is_object() ? meta->find("_id") : nullptr;
    if (id == nullptr || id->is_null()) {
      a.id = generated_id();
    } else if (id->is_string()) {
      a.id = *id->as_string();
      if (a.id.empty()) a.id_error = std::string(kIdEmpty);
    } else if (id->is_number()) {
      a.id = base::json::to_string_compact(*id);
    } else {
      a.id_error = std::string(kIdKind);
    }
  }
  if (a.kind != Action::Kind::Delete) {
    auto source_text = next_line(rest_);
    if (!source_text) return Fail("action missing its source line");
    if (reading_source_) reading_source_();
    a.source_line = *source_text;
    // Flat documents, the most common, are read without the reader's general path, and in key
    // order already.
    std::optional<Json> source = plain_document(*source_text);
    if (!source) {
      auto parsed = base::json::parse(*source_text);
      if (!parsed) return Fail("bad source line: " + parsed.error().to_string());
      if (keep) parsed->sort_keys();
      source = std::move(*parsed);
    }
    if (keep) a.source = std::move(*source);
  }
  return a;
}

std::expected<void, std::string> check_bulk(std::string_view body,
                                            const std::optional<std::string>& default_index,
                                            std::function<void()> reading_source) {
  if (!base::is_valid_utf8(body)) return Fail("bulk body must be UTF-8 NDJSON");
  BulkReader reader(body, default_index, std::move(reading_source));
  for (;;) {
    auto a = reader.next(false);
    if (!a) return Fail(std::move(a.error()));
    if (!*a) return {};
  }
}

std::expected<std::vector<Action>, std::string> parse_bulk(
    std::string_view body, const std::optional<std::string>& default_index,
    std::function<void()> reading_source) {
  if (!base::is_valid_utf8(body)) return Fail("bulk body must be UTF-8 NDJSON");
  BulkReader reader(body, default_index, std::move(reading_source));
  std::vector<Action> actions;
  // Room for a request's actions of small documents, so that they are not moved as the vector
  // grows; bounded, as a body of blank lines or large documents holds few.
  actions.reserve(
      std::min<std::size_t>(body.size() / kReservedActionBytes + 1, kActionsPerBatch * 4));
  for (;;) {
    auto a = reader.next();
    if (!a) return Fail(std::move(a.error()));
    if (!*a) return actions;
    actions.push_back(std::move(**a));
  }
}

BulkAnswer::BulkAnswer(bool errors, std::vector<Block> blocks, std::uint64_t items_bytes)
    : errors_(errors), blocks_(std::move(blocks)), items_bytes_(items_bytes) {}

std::uint64_t BulkAnswer::size() const {
  return (errors_ ? kOpenWithErrors : kOpenWithoutErrors).size() + items_bytes_ + kClose.size();
}

std::uint64_t BulkAnswer::held_bytes() const {
  std::uint64_t n = 0;
  for (const Block& b : blocks_) n += b.packed.size();
  return n;
}

bool BulkAnswer::next(std::string& piece) {
  const std::size_t at = at_;
  if (at > blocks_.size() + 1) return false;
  ++at_;
  if (at == 0) {
    piece = errors_ ? kOpenWithErrors : kOpenWithoutErrors;
  } else if (at <= blocks_.size()) {
    Block& b = blocks_[at - 1];
    piece.resize(b.raw_size);
    const int n =
        LZ4_decompress_safe(b.packed.data(), piece.data(), static_cast<int>(b.packed.size()),
                            static_cast<int>(b.raw_size));
    // This process compressed the block.
    if (n != static_cast<int>(b.raw_size))
      base::stop_thread("a bulk items block does not decompress");
    // What was written out is no longer held.
    std::string().swap(b.packed);
  } else {
    piece = kClose;
  }
  return true;
}

std::string BulkAnswer::text() && {
  std::string out;
  out.reserve(size());
  std::string piece;
  while (next(piece)) out += piece;
  return out;
}

std::expected<std::string, std::string> bulk_text(Context& ctx, const std::string& user,
                                                  const std::optional<std::string>& index,
                                                  std::string_view body,
                                                  const BulkOptions& options) {
  auto answer = bulk_answer(ctx, user, index, body, options);
  if (!answer) return Fail(std::move(answer.error()));
  return std::move(*answer).text();
}

std::expected<BulkAnswer, std::string> bulk_answer(Context& ctx, const std::string& user,
                                                   const std::optional<std::string>& index,
                                                   std::string_view body,
                                                   const BulkOptions& options) {
  // The whole body is read before anything runs, so a malformed request writes nothing.
  Runner runner(ctx, user, options);
  if (body.size() > options.bulk_memtable_bytes) runner.bound_memtables();
  std::vector<Action> batch;
  if (body.size() <= kHeldBodyBytes) {
    auto actions = parse_bulk(body, index, options.reading_source);
    if (!actions) return Fail(std::move(actions.error()));
    const std::span<Action> all(*actions);
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t first = at;
      for (std::size_t bytes = 0;
           at < all.size() && at - first < kActionsPerBatch && bytes < kBatchSourceBytes; ++at)
        bytes += all[at].source_line.size();
      runner.run_all(all.subspan(first, at - first));
      runner.seal();
    }
    return runner.finish();
  }
  // A larger body is vouched for first, then read again a batch at a time.
  if (auto checked = check_bulk(body, index, options.reading_source); !checked)
    return Fail(std::move(checked.error()));
  BulkReader reader(body, index, options.reading_source);
  for (;;) {
    batch.clear();
    for (std::size_t bytes = 0; batch.size() < kActionsPerBatch && bytes < kBatchSourceBytes;) {
      auto a = reader.next();
      // The check above read the same bytes.
      if (!a) return Fail(std::move(a.error()));
      if (!*a) break;
      bytes += (*a)->source_line.size();
      batch.push_back(std::move(**a));
    }
    if (batch.empty()) break;
    runner.run_all(batch);
    runner.seal();
  }
  return runner.finish();
}

Outcome bulk(Context& ctx, const std::string& user, const std::optional<std::string>& index,
             std::string_view body, const BulkOptions& options) {
  auto text = bulk_text(ctx, user, index, body, options);
  if (!text) return Fail(std::move(text.error()));
  auto answer = base::json::parse(*text);
  if (!answer) return Fail("bulk answer: " + answer.error().to_string());
  return Answer{200, std::move(*answer)};
}

Json bulk_item(std::string_view action, std::string_view index, std::string_view id,
               std::uint16_t status, std::optional<std::string_view> error) {
  Json inner = Json::object();
  inner.add_member("_id", id);
  inner.add_member("_index", index);
  if (error) {
    Json e = Json::object();
    e.add_member("reason", *error);
    e.add_member("type", "illegal_argument_exception");
    inner.add_member("error", std::move(e));
  }
  inner.add_member("status", status);
  Json item = Json::object();
  item.add_member(std::string(action), std::move(inner));
  return item;
}

bool auto_create_name_ok(std::string_view name) { return is_word_name(name); }

std::string create_table_text(std::string_view table) {
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (PRIMARY KEY (" +
         std::string(kMetaKey) + "))";
}

std::optional<std::string> create_search_index_text(std::string_view table, const Json& source) {
  std::string columns;
  std::string options;
  for (const auto& [name, value] : *source.as_object()) {
    if (name == kMetaKey || !is_word_name(name)) continue;
    std::string_view suffix;
    if (value.is_string()) {
      suffix = ".keyword = true";
    } else if (value.is_integer()) {
      suffix = ".type = 'long'";
    } else if (value.is_number()) {
      suffix = ".type = 'double'";
    } else if (value.is_bool()) {
      suffix = ".type = 'bool'";
    } else {
      continue;
    }
    const std::string quoted = "\"" + name + "\"";
    if (!columns.empty()) {
      columns += ", ";
      options += ", ";
    }
    columns += quoted;
    options += quoted;
    options += suffix;
  }
  if (columns.empty()) return std::nullopt;
  return "CREATE SEARCH INDEX IF NOT EXISTS " + std::string(table) + "_fts ON " +
         std::string(table) + " (" + columns + ") WITH (" + options + ")";
}

}  // namespace kvoril_server::es
