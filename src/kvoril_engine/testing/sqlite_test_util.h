/*
 * Runs SQL on a private in-memory SQLite database and converts the answers into the engine's own
 * values, so that a test can compare both results directly. A test fills the database through exec
 * and reads it through query on the same connection, since the data lives and dies with that
 * connection. Where a query leaves the row order open, both sides go through sorted_rows before
 * they are compared, and show_rows prints them for a failure message.
 */
#pragma once
// An in-memory SQLite for tests that check answers against it, rows read back as Values.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvoril_types/value.h"

namespace kvoril_engine::exec::testing {

using SqliteRows = std::vector<std::vector<kvoril_types::value::Value>>;

// Owns the connection. Copying is deleted because two objects would close the same handle.
class Sqlite {
 public:
  Sqlite() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // ASSERT_EQ returns from this function alone, so after a failed statement the calling test goes
  // on with the failure recorded.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
  }
  sqlite3* handle() { return db_; }
  // Integers, floats and texts as such; anything else as NULL.
  SqliteRows query(const std::string& sql) {
    using kvoril_types::value::Value;
    sqlite3_stmt* st = nullptr;
    SqliteRows out;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    // A failed prepare leaves st null, and so does SQL with no statement in it; both give no rows.
    if (st == nullptr) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<Value> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            row.push_back(Value::from_int(sqlite3_column_int64(st, i)));
            break;
          case SQLITE_FLOAT:
            row.push_back(Value::from_float(sqlite3_column_double(st, i)));
            break;
          case SQLITE_TEXT:
            row.push_back(
                Value::from_string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
            break;
          default:
            row.push_back(Value::null());
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Rows in total order, for answers whose row order is not defined.
inline SqliteRows sorted_rows(SqliteRows rows) {
  using kvoril_types::value::Value;
  // Rows compare value by value from the left, and a row that is a prefix of another comes first.
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    return std::lexicographical_compare(
        x.begin(), x.end(), y.begin(), y.end(),
        [](const Value& a, const Value& b) { return a.total_cmp(b) < 0; });
  });
  return rows;
}

// Each row starts with a line feed, so the text can follow directly after a message; no rows give
// an empty text.
inline std::string show_rows(const SqliteRows& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += "\n  [";
    for (std::size_t i = 0; i < r.size(); ++i) out += (i ? ", " : "") + r[i].debug_string();
    out += "]";
  }
  return out;
}

}  // namespace kvoril_engine::exec::testing
