#pragma once
// The stream layer of a database: event emission for the write path, the events a committing
// write set carries into txn.journal, the compiled-predicate cache and the statistics slot.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kvoril_engine/exec/db/feature_layers.h"
#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_sql/expr.h"

namespace kvoril_engine::stream {

using exec::Document;
using exec::Hlc;
using kvoril_sql::ast::Expr;

class StreamEventLayer final : public exec::StreamLayer {
 public:
  bool pre_image(const Database& db, std::string_view table) override;
  bool keeps_rows_of(const Database& db, std::string_view table) const override;
  std::expected<void, EngineError> emit_change(Database& db, std::string_view table,
                                               const std::optional<Document>& prev,
                                               const Document& doc, const exec::KeyBytes& key,
                                               Hlc stamp) override;
  std::expected<void, EngineError> emit_delete(Database& db, std::string_view table,
                                               const std::optional<Document>& old,
                                               const exec::KeyBytes& key, Hlc stamp) override;
  std::expected<void, EngineError> journal_events(Database& db, exec::TxnBuffer& writes) override;

  // The stream's compiled WHEN predicate, held in the cache until the stream's text changes or
  // it is forgotten; null when the text does not parse as one.
  const Expr* predicate(std::string_view stream, const std::string& text);
  void forget_predicate(std::string_view stream) { predicates_.erase(std::string(stream)); }

  bool install_stats(std::shared_ptr<const StreamStats> stats);
  std::shared_ptr<const StreamStats> stats() const;

 private:
  // Stored stream name -> (predicate text, its compiled form). Used under the database's write
  // side only.
  std::map<std::string, std::pair<std::string, Expr>, std::less<>> predicates_;
  mutable std::mutex stats_mu_;
  std::shared_ptr<const StreamStats> stats_;
};

// The database's stream layer; none when another layer is installed.
StreamEventLayer* stream_layer(Database& db);
const StreamEventLayer* stream_layer(const Database& db);

}  // namespace kvoril_engine::stream
