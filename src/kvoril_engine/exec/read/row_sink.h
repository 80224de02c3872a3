#pragma once
// Where the rows of a planned local read go, how one stored row is decoded, and the filtered
// row stream over a storage range iterator.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/read/row_blocks.h"
#include "kvoril_storage/engine.h"
#include "kvoril_types/row_scan.h"
#include "kvoril_types/value.h"

namespace kvoril_sql::ast {
struct Expr;
}  // namespace kvoril_sql::ast

namespace kvoril_engine::exec {

class Database;
using kvoril_types::value::Document;
using Bytes = std::vector<std::uint8_t>;
using Row = std::pair<Bytes, Document>;
using Projection = std::set<std::string>;

// A row handed to a raw-row callback: its stored encoding (borrowed for the call) or its decoded
// document.
using RawRow = std::variant<std::span<const std::uint8_t>, Document>;

using DocCallback = std::function<std::expected<void, EngineError>(Document)>;
using RawCallback = std::function<std::expected<void, EngineError>(RawRow)>;

// Result rows a scan builds from named top-level fields of the stored rows: one value per name,
// Null for a field the row lacks, appended to `rows`; `count` counts the rows appended.
struct DirectRows {
  std::span<const std::string> names;
  RowBlocks* rows = nullptr;
  std::uint64_t* count = nullptr;
};

class RowSink {
 public:
  // Appends (key, document), charging each row's stored size to the byte budget.
  static RowSink collecting(std::vector<Row>& rows) { return RowSink(Collect{&rows}); }
  static RowSink documents(DocCallback cb) { return RowSink(Docs{std::move(cb)}); }
  static RowSink raw(RawCallback cb) { return RowSink(Raw{std::move(cb)}); }
  // As raw, charging sizes and counting delivered rows in `count`.
  static RowSink counting_raw(std::uint64_t& count, RawCallback cb) {
    return RowSink(CountingRaw{&count, std::move(cb)});
  }
  // As raw, except that a stored row free of reserved fields is read straight into `target`
  // without passing the callback: one walk over its bytes, no document, no call per row.
  static RowSink direct(DirectRows target, RawCallback cb) {
    return RowSink(Direct{target, std::move(cb), {}, {}, false});
  }

  // Size: the stored length of the row, or 0 when the caller charged it already.
  std::expected<void, EngineError> emit(Bytes key, Document doc, std::uint64_t size);
  // Whether the sink took the stored encoding as it is; never for a row with a reserved field.
  std::expected<bool, EngineError> try_emit_bytes(std::span<const std::uint8_t> encoded);
  // Rows delivered, as the limit checks count them (0 for the plain callback kinds).
  std::uint64_t emitted() const;

 private:
  struct Collect {
    std::vector<Row>* rows;
  };
  struct Docs {
    DocCallback cb;
  };
  struct Raw {
    RawCallback cb;
  };
  struct CountingRaw {
    std::uint64_t* count;
    RawCallback cb;
  };
  struct Direct {
    DirectRows target;
    RawCallback cb;
    // Rows of one table mostly share their layout: where the named fields all hold Ints, a row
    // of the layout last learnt is read at its places without a walk. Off once a row is not.
    kvoril_types::codec::FixedLayout layout;
    std::vector<std::size_t> spots;
    bool walk_only = false;
  };
  using Kind = std::variant<Collect, Docs, Raw, CountingRaw, Direct>;
  explicit RowSink(Kind kind) : kind_(std::move(kind)) {}
  static bool int_row_at_spots(std::span<const std::uint8_t> encoded, Direct& d,
                               std::vector<kvoril_types::value::Value>& row);

  Kind kind_;
};

// A stored row as a document: projected to the named top-level fields when a projection is
// given. "corrupt row: …" and "stored row is not a document" are Constraint errors.
std::expected<Document, EngineError> decode_row(std::span<const std::uint8_t> bytes,
                                                const Projection* projection);
// The same with the projection's names already gathered (nullptr: the whole row), for a scan
// that decodes many rows.
std::expected<Document, EngineError> decode_row_fields(std::span<const std::uint8_t> bytes,
                                                       const kvoril_types::codec::FieldSet* wanted);

// Puts back the out-of-line fields the filter reads, evaluates it (unless `settled`), and on a
// match puts back the rest the projection keeps. False when the row does not match; its other
// large values are then never read.
std::expected<bool, EngineError> filter_and_resolve(const Database& db, std::string_view table,
                                                    const Bytes& key, Document& doc,
                                                    const kvoril_sql::ast::Expr* filter,
                                                    bool settled, const Projection* projection);

struct StreamOptions {
  bool exact = false;    // every row of the range matches: no filter is evaluated
  bool lenient = false;  // a row that does not decode is skipped
  std::optional<std::uint64_t> limit;
};

// Screens, decodes, filters, resolves and emits every entry of the iterator in key order.
std::expected<void, EngineError> scan_filtered_stream(const Database& db, std::string_view table,
                                                      kvoril_storage::engine::ScanRangeIter& iter,
                                                      const kvoril_sql::ast::Expr* filter,
                                                      const Projection* projection,
                                                      const StreamOptions& options, RowSink& sink);

}  // namespace kvoril_engine::exec
