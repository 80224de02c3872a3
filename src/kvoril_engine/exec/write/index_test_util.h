#pragma once
// For tests of index upkeep over tables of rows {id, v} with an index on v: the rows, their keys,
// the entries an index holds and the entries the stored rows give.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec::testing {

inline Bytes row_of(std::int64_t id, std::int64_t v) {
  Document d;
  d.insert("id", kvoril_types::value::Value::from_int(id));
  d.insert("v", kvoril_types::value::Value::from_int(v));
  return kvoril_types::value::Value::encode_document(d);
}

inline Bytes pk(std::int64_t id) { return pk_key({kvoril_types::value::Value::from_int(id)}); }

inline std::set<Bytes> entries(Database& db, const std::string& index) {
  std::set<Bytes> out;
  auto pairs = db.index_engines().at(index)->scan();
  EXPECT_TRUE(pairs);
  if (pairs) {
    for (auto& p : *pairs) out.insert(p.key);
  }
  return out;
}

// The entries the stored rows give, computed from the rows alone.
inline std::set<Bytes> expected(Database& db, std::string_view table) {
  using kvoril_types::value::Value;
  std::set<Bytes> out;
  auto rows = visible_rows(db, table, nullptr);
  EXPECT_TRUE(rows);
  if (rows) {
    for (const auto& [key, doc] : *rows) {
      out.insert(index_entry_key({doc.get("v") ? *doc.get("v") : Value::null()}, key));
    }
  }
  return out;
}

}  // namespace kvoril_engine::exec::testing
