// Change events: emission after a stored write, events journaled with a committing write set,
// appends to the log tables and the backfill of CREATE STREAM.

#include "kvoril_engine/stream/stream_events.h"

#include <charconv>
#include <cstdio>
#include <functional>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/stream/stream_layer.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::stream {
namespace {

using kvoril_types::value::Value;
using Bytes = std::vector<std::uint8_t>;

// One event of a change, ready to store.
struct Event {
  // Not owned: it points at the stream name held by whoever calls sink_event. It is meant for use
  // during the sink call; journal_events keeps events longer and reads just their log, key and
  // doc.
  const std::string* stream;
  std::string log;
  // The encoded key of the log row, built from the event's id, not the key of the source row.
  Bytes key;
  Document doc;
};
using EventSink = std::function<std::expected<void, EngineError>(Event)>;

// A single-column key gives the bare value, so id = 1 gives 1. A composite key gives a document
// with one field per key column. A column missing from the row becomes null, and a table missing
// from the catalog gives an empty document.
Value key_value(const Database& db, std::string_view table, const Document& row) {
  const auto def = db.catalog().tables.find(std::string(table));
  if (def == db.catalog().tables.end()) return Value::from_document(Document());
  const auto& columns = def->second.primary_key;
  auto column = [&](const std::string& name) {
    const Value* v = row.get(name);
    return v != nullptr ? *v : Value::null();
  };
  if (columns.size() == 1) return column(columns[0]);
  Document k;
  for (const auto& name : columns) k.insert(name, column(name));
  return Value::from_document(std::move(k));
}

// A predicate that fails to evaluate on a row counts as not matching, so the write goes on without
// an event.
bool holds(const Expr& predicate, const Document& row) {
  auto r = eval::eval_predicate(predicate, row);
  return r && *r;
}

// Compares the physical part alone. With a start of 1000 and logical 5, a write at 999 is skipped,
// while one at 1000 with logical 2 still counts. A definition without a start skips nothing.
bool before_start(const catalog::StreamDef& def, Hlc stamp) {
  return def.start_hlc && stamp.physical < def.start_hlc->physical;
}

// The id comes from the stamp and the source row's key, so the same change gives the same id each
// time, which lets stream_append_event recognise an event it already holds. Without a previous
// image the "old" field is absent, not null.
std::expected<void, EngineError> sink_event(const std::string& stream, std::string_view op,
                                            const Value& k, const Document& doc,
                                            const std::optional<Document>& old, const Bytes& key,
                                            Hlc stamp, const EventSink& out) {
  Document event;
  event.insert("id", Value::from_string(stream_event_id(stamp.physical, stamp.logical, key)));
  event.insert("op", Value::from_string(std::string(op)));
  event.insert("k", k);
  event.insert("ts", Value::from_timestamp(static_cast<std::int64_t>(stamp.physical)));
  event.insert("doc", Value::from_document(doc));
  if (old) event.insert("old", Value::from_document(*old));
  Bytes log_key = KV_TRY(exec::primary_key_bytes({"id"}, event));
  return out(Event{&stream, stream_log_table(stream), std::move(log_key), std::move(event)});
}

// The events of one change, stream by stream in ascending order. `now` is the row after the
// write, none for a delete.
std::expected<void, EngineError> events_of(Database& db, StreamEventLayer& layer,
                                           std::string_view table,
                                           const std::vector<std::string>& streams,
                                           const std::optional<Document>& prev, const Document* now,
                                           const Bytes& key, Hlc stamp, const EventSink& out) {
  // A null now means a delete and requires prev to be set, since it is dereferenced below;
  // emit_delete and journal_events both sort out the case without it.
  for (const std::string& stream : streams) {
    const auto found = db.catalog().streams.find(stream);
    if (found == db.catalog().streams.end()) continue;
    const catalog::StreamDef& def = found->second;
    if (before_start(def, stamp)) continue;
    const Expr* predicate = layer.predicate(stream, def.predicate);
    if (predicate == nullptr) {
      // Logged for puts; a delete under an unparsable predicate is skipped silently.
      if (now != nullptr) {
        kvoril_types::slog::server_log(
            "kvoril: stream " + stream +
            " predicate does not parse, no events emitted: " + def.predicate);
      }
      continue;
    }
    // The option decides whether the event shows the old row. prev itself is still used below to
    // detect exits and deletes.
    const std::optional<Document> old = def.pre_image ? prev : std::nullopt;
    if (now == nullptr) {
      // Removing a row that did not match gives no event, since the stream had no such row to
      // lose.
      if (!holds(*predicate, *prev)) continue;
      KV_TRY(
          sink_event(stream, "delete", key_value(db, table, *prev), *prev, old, key, stamp, out));
      continue;
    }
    std::string_view op;
    // With total > 100, a change from 50 to 150 or from 150 to 200 is a put, 150 to 50 is an exit
    // carrying the new row, and 50 to 40 gives nothing. Without prev an exit cannot be seen.
    if (holds(*predicate, *now)) {
      op = "put";
    } else if (prev && holds(*predicate, *prev)) {
      op = "exit";
    } else {
      continue;
    }
    KV_TRY(sink_event(stream, op, key_value(db, table, *now), *now, old, key, stamp, out));
  }
  return {};
}

EventSink appender(Database& db, Hlc stamp) {
  // The sink reports success even if the append fails, because stream_append_event counts the loss
  // itself; one bad log does not stop the events of the remaining streams.
  return [&db, stamp](Event e) -> std::expected<void, EngineError> {
    stream_append_event(db, *e.stream, e.log, e.key, Value::encode_document(e.doc), stamp);
    return {};
  };
}

void log_delete_without_image(std::string_view table) {
  kvoril_types::slog::server_log("kvoril: stream delete on " + std::string(table) +
                                 " without a pre-image, no event emitted");
}

}  // namespace

// Writes the stamp as 20 and 10 zero-padded digits, enough for the largest 64-bit and 32-bit
// values, then the key in hex. The padding makes text order follow stamp order. Physical 7,
// logical 2 and key bytes 0a ff give "00000000000000000007-0000000002-0aff".
std::string stream_event_id(std::uint64_t physical, std::uint32_t logical, const Bytes& key) {
  // The head takes 20 + 1 + 10 + 1 = 32 characters and a terminator, which fits in 40.
  char head[40];
  std::snprintf(head, sizeof head, "%020llu-%010u-", static_cast<unsigned long long>(physical),
                static_cast<unsigned>(logical));
  std::string id(head);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : key) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// The inverse of stream_event_id; text of any other shape gives nothing.
std::optional<std::pair<Hlc, Bytes>> parse_event_id(std::string_view id) {
  // The length test comes first so that positions 20 and 31 exist. Exactly 32 characters is
  // accepted and means an empty key; an odd number of hex digits is refused.
  if (id.size() < 32 || id[20] != '-' || id[31] != '-' || (id.size() - 32) % 2 != 0) {
    return std::nullopt;
  }
  auto number = [](std::string_view digits, auto& out) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // from_chars stops quietly at the first character that is not a digit, so the end position
    // must be checked too, or "12x" would pass as 12.
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  Hlc stamp;
  if (!number(id.substr(0, 20), stamp.physical) || !number(id.substr(21, 10), stamp.logical)) {
    return std::nullopt;
  }
  Bytes key;
  for (std::size_t i = 32; i < id.size(); i += 2) {
    std::uint8_t b = 0;
    auto [end, ec] = std::from_chars(id.data() + i, id.data() + i + 2, b, 16);
    if (ec != std::errc() || end != id.data() + i + 2) return std::nullopt;
    key.push_back(b);
  }
  return std::make_pair(stamp, std::move(key));
}

// False just when the engine holds a version newer than the stamp. That write has been overtaken,
// so it must not be announced as a change. An equal stamp is the write itself. With no engine, no
// stored version or a failed read, the event is let through.
bool is_current_version(const Database& db, std::string_view table, const Bytes& key, Hlc stamp) {
  const auto it = db.table_engines().find(std::string(table));
  if (it == db.table_engines().end()) return true;
  auto stored = it->second->get_versioned(key);
  if (!stored || !*stored) return true;
  return !(stamp < (*stored)->stamp);
}

// Recovers, from the events that journal_events put in a write set, the stamp each source row must
// be stored under, so that row and event ids agree. The result is keyed by source table and row
// key.
std::map<exec::TxnKey, Hlc> journaled_stamps(const Database& db, const exec::TxnBuffer& writes) {
  std::map<exec::TxnKey, Hlc> out;
  if (db.catalog().streams.empty()) return out;
  for (const auto& [at, doc] : writes) {
    if (!doc) continue;
    const auto stream = stream_of_log(db, at.first);
    const Value* id = doc->get("id");
    // Rows of other tables and ids that do not parse contribute no stamp.
    if (!stream || id == nullptr || !id->get_string()) continue;
    auto parsed = parse_event_id(*id->get_string());
    if (!parsed) continue;
    const std::string& table = db.catalog().streams.at(*stream).table;
    // Several streams may have events for one row. They were built with the same stamp, so keeping
    // the first loses nothing.
    out.emplace(exec::TxnKey{table, std::move(parsed->second)}, parsed->first);
  }
  return out;
}

void stream_append_event(Database& db, std::string_view stream, std::string_view log,
                         const Bytes& key, const Bytes& event, Hlc stamp) {
  // A logged event is never rewritten: a write whose upkeep is redone at open finds its event
  // there already, written when the previous version was still known.
  if (auto it = db.table_engines().find(std::string(log)); it != db.table_engines().end()) {
    if (auto held = it->second->get(key); held && *held) return;
  }
  // The source write is already stored when this runs, so a failed append is counted as a lost
  // event and not returned to the writer.
  if (auto put = exec::apply_put(db, log, key, event, stamp); !put) {
    count_lost_event(stream, log, put.error().to_string());
  }
}

// Walks the source table in key order and writes a put for each row that matches now, one page at
// a time, so that at most kBackfillPage events are held in memory. When given, pages receives the
// size of each page written. A stream missing from the catalog is a success with no work.
std::expected<void, EngineError> stream_backfill(Database& db, std::string_view stream,
                                                 std::string_view table,
                                                 std::vector<std::size_t>* pages) {
  const auto found = db.catalog().streams.find(std::string(stream));
  if (found == db.catalog().streams.end()) return {};
  const catalog::StreamDef def = found->second;
  StreamEventLayer* layer = stream_layer(db);
  std::optional<Expr> predicate;
  if (layer != nullptr) {
    // Copied out of the layer, because the pointer is good just until the cached entry is replaced
    // or forgotten.
    if (const Expr* compiled = layer->predicate(stream, def.predicate)) predicate = *compiled;
  }
  if (!predicate) {
    return std::unexpected(EngineError::constraint(
        "stream '" + std::string(names::split(stream).second) + "' predicate does not parse"));
  }
  struct Entry {
    Bytes key;
    Bytes event;
    Hlc stamp;
  };
  std::vector<Entry> page;
  page.reserve(kBackfillPage);
  const std::string stream_name(stream);
  const std::string log = stream_log_table(stream);
  std::optional<Bytes> last;
  while (true) {
    // Looked up again for each page, so no engine reference is carried from one page to the next.
    const auto engine = db.table_engines().find(std::string(table));
    if (engine == db.table_engines().end()) {
      return std::unexpected(EngineError::table_not_found(std::string(table)));
    }
    page.clear();
    // The range starts at the last key seen and includes it, which is why the loop skips that key.
    auto iter = engine->second->scan_range_iter(
        last ? std::optional<std::span<const std::uint8_t>>(*last) : std::nullopt, std::nullopt);
    bool at_end = true;
    while (auto item = iter.next()) {
      if (!*item) return std::unexpected(EngineError::storage(item->error()));
      auto& live = **item;
      if (last && live.key == *last) continue;
      // Advanced for rows that do not match as well, so the next page does not test them again.
      last = live.key;
      auto value = Value::decode(live.value.as_bytes());
      if (value && value->get_document() != nullptr) {
        const Document& row = *value->get_document();
        if (holds(*predicate, row)) {
          // The event takes the row's own stamp, not the stream's, and goes past the start check
          // in events_of. That is how rows older than the stream get into the log.
          KV_TRY(sink_event(
              stream_name, "put", key_value(db, table, row), row, std::nullopt, live.key,
              live.stamp, [&](Event e) -> std::expected<void, EngineError> {
                page.push_back(Entry{std::move(e.key), Value::encode_document(e.doc), live.stamp});
                return {};
              }));
        }
      }
      // A full page ends the scan early and forces another pass. If a page held 2 events and 4
      // rows matched, there would be two pages of 2 and then an empty pass that finds the end; the
      // empty one is not recorded in pages.
      if (page.size() == kBackfillPage) {
        at_end = false;
        break;
      }
    }
    // Unlike stream_append_event, a failed write is returned, so create_stream can undo the whole
    // stream.
    for (const auto& e : page) KV_TRY(exec::apply_put(db, log, e.key, e.event, e.stamp));
    if (pages != nullptr && !page.empty()) pages->push_back(page.size());
    if (at_end) return {};
  }
}

// True for a table with any stream, whatever its pre_image option: exits and deletes need the
// previous row even when the event does not show it.
bool StreamEventLayer::pre_image(const Database& db, std::string_view table) {
  for (const auto& [name, def] : db.catalog().streams) {
    if (def.table == table) return true;
  }
  return false;
}

bool StreamEventLayer::keeps_rows_of(const Database& db, std::string_view table) const {
  return !streams_on(db, table).empty();
}

std::expected<void, EngineError> StreamEventLayer::emit_change(Database& db, std::string_view table,
                                                               const std::optional<Document>& prev,
                                                               const Document& doc,
                                                               const exec::KeyBytes& key,
                                                               Hlc stamp) {
  const std::vector<std::string> streams = streams_on(db, table);
  // The version check reads the stored row, so tables without streams leave before paying for it.
  if (streams.empty() || !is_current_version(db, table, key, stamp)) return {};
  return events_of(db, *this, table, streams, prev, &doc, key, stamp, appender(db, stamp));
}

std::expected<void, EngineError> StreamEventLayer::emit_delete(Database& db, std::string_view table,
                                                               const std::optional<Document>& old,
                                                               const exec::KeyBytes& key,
                                                               Hlc stamp) {
  const std::vector<std::string> streams = streams_on(db, table);
  if (streams.empty()) return {};
  // With no old row there is nothing to test the predicate on, so the delete is logged and
  // produces no event.
  if (!old) {
    log_delete_without_image(table);
    return {};
  }
  if (!is_current_version(db, table, key, stamp)) return {};
  return events_of(db, *this, table, streams, old, nullptr, key, stamp, appender(db, stamp));
}

// Adds the events to the write set itself, so they commit together with the rows they describe.
// The previous row and the stamp are worked out here, before the rows are stored.
std::expected<void, EngineError> StreamEventLayer::journal_events(Database& db,
                                                                  exec::TxnBuffer& writes) {
  if (db.catalog().streams.empty()) return {};
  // Gathered apart and added after the loop: inserting into writes while walking it could make the
  // loop visit the new log rows as source rows.
  std::vector<Event> events;
  // The write set is ordered by table: the streams of one are looked up once.
  const std::string* last_table = nullptr;
  std::vector<std::string> streams;
  for (const auto& [at, doc] : writes) {
    const auto& [table, key] = at;
    // last_table points into a key of writes, which stays valid because writes is not changed
    // until the loop is over.
    if (last_table == nullptr || *last_table != table) {
      streams = streams_on(db, table);
      last_table = &table;
    }
    if (streams.empty()) continue;
    exec::Engine* engine = KV_TRY(db.table_engine_mut(table));
    // The row is stored under this stamp (journaled_stamps), above the key's newest version.
    Hlc stamp = engine->clock().now();
    auto newest = engine->get_versioned(key);
    if (!newest) return std::unexpected(EngineError::storage(newest.error()));
    // The clock can be behind the stored version. With the clock at 100 and the newest version at
    // 105, observing 105 yields a stamp above it. An equal stamp is raised as well.
    if (*newest && (*newest)->stamp >= stamp) stamp = engine->clock().observe((*newest)->stamp);
    // The stored row, read from that same version: a value that has not expired.
    std::optional<Document> prev;
    if (*newest && (*newest)->ver.is_value() && !engine->is_expired((*newest)->stamp.physical)) {
      auto value = Value::decode(*(*newest)->ver.value);
      if (value && value->get_document() != nullptr) {
        prev = std::move(*value->get_document());
      } else {
        prev = KV_TRY(db.committed_doc(table, key));
      }
    }
    // Deleting a row that is absent or expired; events_of would have no row to look at.
    if (!doc && !prev) {
      log_delete_without_image(table);
      continue;
    }
    KV_TRY(events_of(db, *this, table, streams, prev, doc ? &*doc : nullptr, key, stamp,
                     [&](Event e) -> std::expected<void, EngineError> {
                       events.push_back(std::move(e));
                       return {};
                     }));
  }
  for (auto& e : events)
    writes[exec::TxnKey{std::move(e.log), std::move(e.key)}] = std::move(e.doc);
  return {};
}

// Keeps one parsed predicate per stream together with its text, so a redefinition with other text
// is parsed afresh. A failed parse returns null and is not cached. The pointer is valid until that
// stream's entry is replaced or forgotten.
const Expr* StreamEventLayer::predicate(std::string_view stream, const std::string& text) {
  if (auto it = predicates_.find(stream); it != predicates_.end() && it->second.first == text) {
    return &it->second.second;
  }
  // The parser takes whole statements, so the condition is wrapped in a SELECT and its filter
  // taken out; the table x is never looked up.
  auto parsed = kvoril_sql::parser::parse("SELECT 1 FROM x WHERE " + text);
  if (!parsed) return nullptr;
  auto* select = parsed->get_if<kvoril_sql::ast::Select>();
  if (select == nullptr || !select->filter) return nullptr;
  auto it = predicates_.insert_or_assign(std::string(stream),
                                         std::make_pair(text, std::move(*select->filter)));
  return &it.first->second.second;
}

// The first provider wins; later ones are dropped and reported with false.
bool StreamEventLayer::install_stats(std::shared_ptr<const StreamStats> stats) {
  std::lock_guard lock(stats_mu_);
  if (stats_) return false;
  stats_ = std::move(stats);
  return true;
}

// Returns a shared pointer copied under the lock, so the caller can use the provider after the
// lock is released.
std::shared_ptr<const StreamStats> StreamEventLayer::stats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

// Null when no layer is set or it is of another type, so callers have to test the result.
StreamEventLayer* stream_layer(Database& db) {
  return dynamic_cast<StreamEventLayer*>(db.layers().streams.get());
}

const StreamEventLayer* stream_layer(const Database& db) {
  return dynamic_cast<const StreamEventLayer*>(db.layers().streams.get());
}

}  // namespace kvoril_engine::stream

namespace kvoril_engine::exec {

// Handed out as the exec base type; stream_layer casts it back where predicates or statistics are
// needed.
std::shared_ptr<StreamLayer> make_stream_layer() {
  return std::make_shared<stream::StreamEventLayer>();
}

}  // namespace kvoril_engine::exec
