#pragma once
// What statements answer: rows, an affected-row count or a bare acknowledgement, and for session
// statements also a switch of the current database.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kvoril_types/value.h"

namespace kvoril_engine::result {

using kvoril_types::value::Value;

// Output column names and rows, each row one value per column in column order.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  bool operator==(const ResultSet&) const = default;
};

// The outcome of one statement: Rows, Affected (INSERT, UPDATE, DELETE) or Done (DDL, BEGIN,
// COMMIT, ROLLBACK, database statements).
struct QueryOutput {
  struct Done {
    bool operator==(const Done&) const = default;
  };
  std::variant<ResultSet, std::uint64_t, Done> value;

  static QueryOutput rows(ResultSet rs) { return QueryOutput{std::move(rs)}; }
  static QueryOutput affected(std::uint64_t n) { return QueryOutput{n}; }
  static QueryOutput done() { return QueryOutput{Done{}}; }

  bool is_rows() const { return value.index() == 0; }
  bool is_affected() const { return value.index() == 1; }
  bool is_done() const { return value.index() == 2; }
  const ResultSet* rows_value() const { return std::get_if<0>(&value); }
  const std::uint64_t* affected_value() const { return std::get_if<1>(&value); }

  bool operator==(const QueryOutput&) const = default;
};

// The outcome of a session statement: an output, or the database the session switches to.
struct SessionEffect {
  struct SwitchDatabase {
    std::string name;
    bool operator==(const SwitchDatabase&) const = default;
  };
  std::variant<QueryOutput, SwitchDatabase> value;

  bool operator==(const SessionEffect&) const = default;
};

}  // namespace kvoril_engine::result
