#pragma once
// Cluster: how the data-plane runner writes rows, whatever holds them. This is the write side
// of the interface, with the default bodies every implementation shares.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_sql/statement.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

using kvoril_types::value::Document;
using RowBytes = std::vector<std::uint8_t>;
using IndexPaths = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline constexpr std::string_view kReadOnlyWrite = "write statement reached the read-only executor";

class Cluster {
 public:
  virtual ~Cluster() = default;

  virtual std::expected<std::vector<std::string>, EngineError> primary_key(
      std::string_view table) = 0;
  virtual std::expected<IndexPaths, EngineError> unique_indexes(std::string_view) {
    return IndexPaths{};
  }
  virtual std::expected<void, EngineError> put(std::string_view table, const RowBytes& key,
                                               const Document& doc) = 0;
  virtual std::expected<void, EngineError> put_batch(
      std::string_view, const std::vector<std::pair<RowBytes, Document>>& rows) {
    if (rows.empty()) return {};
    return std::unexpected(EngineError::unsupported(std::string(kReadOnlyWrite)));
  }
  virtual std::expected<void, EngineError> del(std::string_view table, const RowBytes& key,
                                               const Document& old_doc) = 0;
  // True when a row was written, false when an existing row was kept (DO NOTHING).
  virtual std::expected<bool, EngineError> upsert_row(
      std::string_view table, const RowBytes& key, const Document& doc,
      const kvoril_sql::ast::OnConflict& action) = 0;
};

}  // namespace kvoril_engine::exec
