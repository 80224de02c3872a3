#pragma once
// For tests: a database's local reads with every write refused, the base of fake clusters that
// answer some reads themselves.

#include <expected>
#include <string_view>

#include "kvoril_engine/exec/db/local_cluster.h"

namespace kvoril_engine::exec::testing {

class ReadOnlyReads : public LocalReads {
 public:
  using LocalReads::LocalReads;
  R<void> put(std::string_view, const RowBytes&, const Document&) override {
    return std::unexpected(EngineError::unsupported("read only"));
  }
  R<void> del(std::string_view, const RowBytes&, const Document&) override {
    return std::unexpected(EngineError::unsupported("read only"));
  }
  R<bool> upsert_row(std::string_view, const RowBytes&, const Document&,
                     const kvoril_sql::ast::OnConflict&) override {
    return std::unexpected(EngineError::unsupported("read only"));
  }
};

}  // namespace kvoril_engine::exec::testing
