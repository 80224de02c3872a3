#include "kvoril_engine/exec/read/row_sink.h"

#include <algorithm>

#include "base/result.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/plan/screen.h"
#include "kvoril_engine/exec/write/large_values.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/codec.h"
#include "kvoril_types/row_scan.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

bool has_reserved(std::span<const std::uint8_t> encoded) {
  auto r = Value::doc_has_reserved(encoded);
  return !r || *r;
}

// Whether a row decoded with the projection still holds every field the filter reads, so the
// screen deciding the whole filter on the stored fields decides what the decoded row would.
bool whole_filter_kept(const kvoril_sql::ast::Expr* filter, const Projection* projection) {
  if (projection == nullptr || filter == nullptr) return true;
  std::vector<std::string> heads;
  if (!filter_column_heads(*filter, heads)) return false;
  return std::all_of(heads.begin(), heads.end(),
                     [&](const std::string& h) { return projection->contains(h); });
}

// The field set of the last projection decoded on this thread. A read decodes its rows one by
// one with one projection, and so do statements of one shape, while building the set costs more
// than decoding a short row; equal contents, not the same object, make a hit.
const kvoril_types::codec::FieldSet& wanted_fields(const Projection& projection) {
  thread_local Projection names;
  thread_local std::optional<kvoril_types::codec::FieldSet> fields;
  if (!fields || names != projection) {
    fields.reset();  // a throw below leaves no set to match
    names = projection;
    fields.emplace(projection);
  }
  return *fields;
}

}  // namespace

// The named fields of a row whose every one of them is an Int or absent, read where the direct
// sink's layout places them, as scan_fields_row reads them: a field the row lacks is Null, and
// of a name the row holds twice the later field counts. False, leaving `row` empty, for any
// other row, which is then walked; after such a row the layout is not tried again.
bool RowSink::int_row_at_spots(std::span<const std::uint8_t> encoded, Direct& d,
                               std::vector<Value>& row) {
  const std::size_t n = d.target.names.size();
  const std::size_t* at = d.layout.spots_if_matches(encoded, d.target.names);
  if (at == nullptr) {
    d.spots.resize(n);
    auto found =
        kvoril_types::codec::learn_fixed_fields(encoded, d.target.names, d.spots, d.layout);
    if (found && *found == kvoril_types::codec::FieldSpots::kFixed) at = d.spots.data();
  }
  if (at != nullptr) {
    row.resize(n);
    std::size_t i = 0;
    for (; i < n; ++i) {
      if (at[i] == kvoril_types::codec::kFieldAbsent) continue;
      std::int64_t v;
      if (!kvoril_types::codec::fixed_int_at(encoded, at[i], v)) break;
      row[i] = Value::from_int(v);
    }
    if (i == n) return true;
    row.clear();
  }
  d.walk_only = true;
  return false;
}

std::expected<void, EngineError> RowSink::emit(Bytes key, Document doc, std::uint64_t size) {
  return std::visit(Overload{
                        [&](Collect& c) -> std::expected<void, EngineError> {
                          KV_TRY(scan_meter::charge_bytes(size));
                          c.rows->emplace_back(std::move(key), std::move(doc));
                          return {};
                        },
                        [&](Docs& d) { return d.cb(std::move(doc)); },
                        [&](Raw& r) { return r.cb(RawRow(std::move(doc))); },
                        [&](CountingRaw& c) -> std::expected<void, EngineError> {
                          KV_TRY(scan_meter::charge_bytes(size));
                          ++*c.count;
                          return c.cb(RawRow(std::move(doc)));
                        },
                        [&](Direct& d) { return d.cb(RawRow(std::move(doc))); },
                    },
                    kind_);
}

std::expected<bool, EngineError> RowSink::try_emit_bytes(std::span<const std::uint8_t> encoded) {
  return std::visit(Overload{
                        [&](Collect&) -> std::expected<bool, EngineError> { return false; },
                        [&](Docs&) -> std::expected<bool, EngineError> { return false; },
                        [&](Raw& r) -> std::expected<bool, EngineError> {
                          if (has_reserved(encoded)) return false;
                          KV_TRY(r.cb(RawRow(encoded)));
                          return true;
                        },
                        [&](CountingRaw& c) -> std::expected<bool, EngineError> {
                          if (has_reserved(encoded)) return false;
                          KV_TRY(scan_meter::charge_bytes(encoded.size()));
                          ++*c.count;
                          KV_TRY(c.cb(RawRow(encoded)));
                          return true;
                        },
                        [&](Direct& d) -> std::expected<bool, EngineError> {
                          std::vector<Value> row;
                          if (d.walk_only || !int_row_at_spots(encoded, d, row)) {
                            row.resize(d.target.names.size());
                            auto reserved =
                                kvoril_types::codec::scan_fields_row(encoded, d.target.names, row);
                            // A row that does not read, or holds a reserved field, goes the
                            // decoding way, which reports or resolves it.
                            if (!reserved || *reserved) return false;
                          }
                          KV_TRY(scan_meter::charge_bytes(encoded.size()));
                          d.target.rows->push_back(std::move(row));
                          ++*d.target.count;
                          return true;
                        },
                    },
                    kind_);
}

std::uint64_t RowSink::emitted() const {
  if (const auto* c = std::get_if<Collect>(&kind_)) return c->rows->size();
  if (const auto* c = std::get_if<CountingRaw>(&kind_)) return *c->count;
  return 0;
}

std::expected<Document, EngineError> decode_row(std::span<const std::uint8_t> bytes,
                                                const Projection* projection) {
  if (projection == nullptr) return decode_row_fields(bytes, nullptr);
  return decode_row_fields(bytes, &wanted_fields(*projection));
}

std::expected<Document, EngineError> decode_row_fields(
    std::span<const std::uint8_t> bytes, const kvoril_types::codec::FieldSet* wanted) {
  if (wanted != nullptr) {
    auto doc = Value::decode_document_projected(bytes, *wanted);
    if (!doc)
      return std::unexpected(EngineError::constraint("corrupt row: " + doc.error().to_string()));
    return std::move(*doc);
  }
  kvoril_types::codec::Cursor cursor(bytes);
  auto v = kvoril_types::codec::decode_value(cursor);
  if (!v) return std::unexpected(EngineError::constraint("corrupt row: " + v.error().to_string()));
  if (!cursor.at_end()) {
    return std::unexpected(EngineError::constraint("corrupt row: trailing bytes after value"));
  }
  if (Document* doc = v->get_document()) return std::move(*doc);
  return std::unexpected(EngineError::constraint("stored row is not a document"));
}

std::expected<bool, EngineError> filter_and_resolve(const Database& db, std::string_view table,
                                                    const Bytes& key, Document& doc,
                                                    const kvoril_sql::ast::Expr* filter,
                                                    bool settled, const Projection* projection) {
  const Value* manifest = doc.get(kToastManifestField);
  if (settled || filter == nullptr || manifest == nullptr || manifest->get_array() == nullptr) {
    if (!settled && filter != nullptr && !KV_TRY(eval::eval_predicate(*filter, doc))) return false;
    KV_TRY(toast_resolve(db, table, key, doc, projection));
    return true;
  }
  std::vector<std::string> names;
  for (const auto& e : *manifest->get_array())
    if (const auto* s = e.get_string()) names.push_back(*s);
  std::vector<std::string> heads;
  Projection first;
  if (filter_column_heads(*filter, heads)) {
    first.insert(heads.begin(), heads.end());
  } else {
    // A filter whose reads are not known sees the whole row.
    first.insert(names.begin(), names.end());
  }
  kvoril_types::value::Array rest;
  for (const auto& n : names)
    if (!first.contains(n) && (projection == nullptr || projection->contains(n)))
      rest.push_back(Value::from_string(n));
  KV_TRY(toast_resolve(db, table, key, doc, &first));
  if (!KV_TRY(eval::eval_predicate(*filter, doc))) return false;
  if (projection != nullptr) {
    // Fields fetched only for the filter stay out of a projected row, as they would inline.
    for (const auto& n : names)
      if (first.contains(n) && !projection->contains(n)) doc.remove(n);
  }
  if (rest.empty()) return true;
  doc.insert(std::string(kToastManifestField), Value::from_array(std::move(rest)));
  KV_TRY(toast_resolve(db, table, key, doc, projection));
  return true;
}

std::expected<void, EngineError> scan_filtered_stream(const Database& db, std::string_view table,
                                                      kvoril_storage::engine::ScanRangeIter& iter,
                                                      const kvoril_sql::ast::Expr* filter,
                                                      const Projection* projection,
                                                      const StreamOptions& options, RowSink& sink) {
  std::optional<FilterScreen> screen;
  if (!options.exact) screen = FilterScreen::make(filter, whole_filter_kept(filter, projection));
  std::optional<kvoril_types::codec::FieldSet> wanted;
  if (projection != nullptr) wanted.emplace(*projection);
  // Rows are read as views, a batch at a time: only a row that is kept as a document copies its
  // key.
  for (;;) {
    auto batch = iter.next_views();
    if (!batch) return std::unexpected(EngineError::storage(std::move(batch.error())));
    if (batch->empty()) return {};
    for (const auto& entry : *batch) {
      KV_TRY(scan_meter::tick(1));
      const auto bytes = entry.value;
      bool settled = options.exact || filter == nullptr;
      if (!options.exact && screen) {
        const std::optional<Verdict> quick = screen->screen_quick(bytes);
        const Verdict v = quick ? *quick : KV_TRY(screen->screen_decoded(bytes));
        if (v == Verdict::Reject) continue;
        settled = v == Verdict::Accept;
      }
      bool done = false;
      if (settled) done = KV_TRY(sink.try_emit_bytes(bytes));
      if (!done) {
        auto doc = decode_row_fields(bytes, wanted ? &*wanted : nullptr);
        if (!doc) {
          if (options.lenient) continue;
          return std::unexpected(std::move(doc.error()));
        }
        Bytes key(entry.key.begin(), entry.key.end());
        if (!KV_TRY(filter_and_resolve(db, table, key, *doc, filter, settled, projection)))
          continue;
        KV_TRY(sink.emit(std::move(key), std::move(*doc), bytes.size()));
      }
      if (options.limit && sink.emitted() >= *options.limit) return {};
    }
  }
}

}  // namespace kvoril_engine::exec
