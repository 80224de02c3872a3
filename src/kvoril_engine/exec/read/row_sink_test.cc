/*
 * Checks how stored rows are decoded and handed to the sinks of a scan. Rows are encoded with
 * Value::encode_document, damaged or given a reserved field where a case needs it, then passed to
 * decode_row or offered to a sink through try_emit_bytes, with emit as the way for a row the sink
 * refused. The direct sink is held against decode_row on the same bytes, so the full decode is the
 * reference for its values. One test runs scan_filtered_stream over a real table to see the limit,
 * the filter and the exact option working together.
 */
#include "kvoril_engine/exec/read/row_sink.h"

#include <gtest/gtest.h>

#include <limits>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

// Takes the fields by value so that each Value can be moved into the document; the callers pass
// temporaries.
Document doc_of(std::vector<std::pair<std::string, Value>> fields) {
  Document d;
  for (auto& [n, v] : fields) d.insert(n, std::move(v));
  return d;
}

TEST(RowSinkTest, DecodeRowTexts) {
  const Bytes good =
      Value::encode_document(doc_of({{"a", Value::from_int(1)}, {"b", Value::from_int(2)}}));
  // A complete encoding followed by one more byte must fail: the decoder may not stop quietly at
  // the end of the first value.
  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    Bytes bytes;
    bool projected;
    std::string want;
  };
  // The wanted text may be a prefix. For the two-byte rows it stops after "corrupt row: ", so the
  // decoder's own wording can change without breaking the case, and they run with and without a
  // projection since both ways must report the damage alike.
  const std::vector<Case> cases = {
      {good, false, "ok"},
      {good, true, "ok"},
      {trailing, false, "constraint violation: corrupt row: trailing bytes after value"},
      {Value::from_int(3).encode(), false, "constraint violation: stored row is not a document"},
      {Bytes{0x0A, 0x05}, false, "constraint violation: corrupt row: "},
      {Bytes{0x0A, 0x05}, true, "constraint violation: corrupt row: "},
  };
  const Projection only_a{"a"};
  for (const Case& c : cases) {
    auto d = decode_row(c.bytes, c.projected ? &only_a : nullptr);
    const std::string got = d ? "ok" : d.error().to_string();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    // The good row holds a and b, so a size of 1 shows that b was dropped.
    if (d && c.projected) EXPECT_EQ(d->size(), 1u);
  }
}

// Projections follow one another on a thread: each row decodes to its own projection's fields,
// whichever was decoded before.
TEST(RowSinkTest, DecodeRowKeepsEachProjectionsFields) {
  const Bytes row = Value::encode_document(doc_of(
      {{"a", Value::from_int(1)}, {"b", Value::from_int(2)}, {"c", Value::from_string("x")}}));
  // On a decode error the error text stands in for the names, so a failed comparison prints the
  // reason instead of dereferencing an empty result.
  auto names_of = [&](const Projection& p) {
    auto d = decode_row(row, &p);
    std::vector<std::string> names;
    if (!d) return std::vector<std::string>{d.error().to_string()};
    for (const auto& [name, value] : *d) names.push_back(name);
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names_of(Projection{"a"}), Names{"a"});
  EXPECT_EQ(names_of(Projection{"c"}), Names{"c"});
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(names_of(Projection{"b", "c"}), (Names{"b", "c"}));
  EXPECT_EQ(names_of(Projection{"a", "c"}), (Names{"a", "c"}));
  // A projected name the row lacks is left out of the document; it does not appear as Null. The
  // direct sink differs here, as it must fill one value per name.
  EXPECT_EQ(names_of(Projection{"a", "z"}), Names{"a"});
  // An empty projection is not the same as a null one: it keeps no field, while nullptr keeps the
  // whole row.
  EXPECT_EQ(names_of(Projection{}), Names{});
  // Repeats the first projection after five others, so names kept over from an earlier call would
  // show.
  EXPECT_EQ(names_of(Projection{"a"}), Names{"a"});
}

TEST(RowSinkTest, OnlyRawSinksTakeStoredBytesAndNeverWithReservedFields) {
  const Bytes plain = Value::encode_document(doc_of({{"a", Value::from_int(1)}}));
  // The reserved name is the byte 1 followed by "toast". The hex escape ends at the t because that
  // is no hex digit; a name going on with a letter from a to f would be swallowed into the escape.
  const Bytes reserved = Value::encode_document(
      doc_of({{"\x01toast", Value::from_array({})}, {"a", Value::from_int(1)}}));
  std::vector<Row> rows;
  RowSink collect = RowSink::collecting(rows);
  // A refusal is a false value, not an error, hence the dereference: the caller is expected to
  // decode the row and call emit.
  EXPECT_FALSE(*collect.try_emit_bytes(plain));
  RowSink docs =
      RowSink::documents([](Document) -> std::expected<void, EngineError> { return {}; });
  EXPECT_FALSE(*docs.try_emit_bytes(plain));
  std::uint64_t count = 0;
  int as_bytes = 0;
  RowSink raw = RowSink::counting_raw(count, [&](RawRow r) -> std::expected<void, EngineError> {
    as_bytes += std::holds_alternative<std::span<const std::uint8_t>>(r);
    return {};
  });
  EXPECT_TRUE(*raw.try_emit_bytes(plain));
  EXPECT_FALSE(*raw.try_emit_bytes(reserved));
  // Unreadable bytes are refused in the same quiet way, which leaves it to the decoding path to
  // report them.
  EXPECT_FALSE(*raw.try_emit_bytes(Bytes{0x0A, 0x05}));
  // Of the three rows offered to this sink just the plain one was delivered, so the counter and
  // the callback both stand at 1.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(as_bytes, 1);
  // Collecting and counting sinks charge the byte budget.
  scan_meter::Armed armed = scan_meter::arm(0, 10, 0);
  // The budget is armed with 10 bytes: a row of size 10 uses it up exactly and passes, and one
  // byte more makes 11 and fails.
  EXPECT_TRUE(collect.emit({}, Document(), 10));
  auto over = collect.emit({}, Document(), 1);
  // Must stop the test here, since reading error() of a result that holds a value is undefined.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), EngineError::Kind::ResourceLimit);
  // The row that went over the budget was not appended, so the count stays at 1.
  EXPECT_EQ(collect.emitted(), 1u);
}

TEST(RowSinkTest, StreamStopsAtTheLimitAndHandsExactRowsAsBytes) {
  testing::ScriptDriver driver(testing::fresh_dir("row_sink"), EngineOptions{});
  ASSERT_EQ(driver.exec("open"), std::vector<std::string>{"ok"});
  ASSERT_EQ(driver.exec("CREATE TABLE t (PRIMARY KEY (id))"), std::vector<std::string>{"ok"});
  Database& db = *driver.db();
  LocalCluster lc(db);
  for (int i = 0; i < 10; ++i) {
    Document d = doc_of({{"id", Value::from_int(i)}, {"v", Value::from_int(i % 2)}});
    ASSERT_TRUE(lc.put("t", *primary_key_bytes({"id"}, d), d));
  }
  // The scans below read the table's engine directly instead of going through lc, so pending
  // writes have to reach it first.
  ASSERT_TRUE(lc.flush_pending());
  const Engine& engine = *db.table_engines().at("t");
  auto st = kvoril_sql::parser::parse("SELECT * FROM t WHERE v = 1");
  // Refers into the parsed statement; st has to outlive both scans.
  const kvoril_sql::ast::Expr& filter = *st->get_if<kvoril_sql::ast::Select>()->filter;
  std::vector<Row> rows;
  RowSink collect = RowSink::collecting(rows);
  auto iter = engine.scan_range_iter(std::nullopt, std::nullopt);
  // The options are exact, lenient and limit, in that order. With v = id % 2 the matching ids are
  // 1, 3, 5, 7 and 9, and the limit of 2 ends the scan after 1 and 3.
  ASSERT_TRUE(scan_filtered_stream(db, "t", iter, &filter, nullptr, {false, false, 2}, collect));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].second.get("id")->as_int(), 3);
  int bytes = 0, docs = 0;
  RowSink raw = RowSink::raw([&](RawRow r) -> std::expected<void, EngineError> {
    (std::holds_alternative<Document>(r) ? docs : bytes)++;
    return {};
  });
  // The first iterator has already been advanced, so the second scan opens its own.
  auto all = engine.scan_range_iter(std::nullopt, std::nullopt);
  ASSERT_TRUE(
      scan_filtered_stream(db, "t", all, &filter, nullptr, {true, false, std::nullopt}, raw));
  EXPECT_EQ(bytes, 10);  // exact: the filter is not evaluated
  EXPECT_EQ(docs, 0);
}

// The rows a direct sink took, field by field as the full decode gave them.
void expect_rows(RowBlocks& rows, const std::vector<std::string>& names,
                 const std::vector<std::vector<std::string>>& want) {
  std::vector<std::vector<Value>> taken;
  rows.move_to(taken);
  // Has to be an ASSERT, because the loop indexes want by the row number of taken.
  ASSERT_EQ(taken.size(), want.size());
  for (std::size_t r = 0; r < taken.size(); ++r) {
    ASSERT_EQ(taken[r].size(), names.size()) << r;
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(taken[r][i].debug_string(), want[r][i]) << r << " " << names[i];
    }
  }
}

// A direct sink reads a stored row into its result row only when the row decodes and holds no
// reserved field; the values are the full decode's, Null where the row lacks a field, and every
// other row goes to the callback, in the order the rows came.
TEST(RowSinkTest, DirectSinkTakesOnlyRowsItReadsAsTheDecoderDoes) {
  using kvoril_types::value::Array;
  // No case has a field called gone, so that column must come out Null in each row taken directly.
  const std::vector<std::string> names = {"id", "name", "tags", "gone", "sub"};
  Document sub = doc_of({{"k", Value::from_float(1.5)}, {"n", Value()}});
  struct Case {
    Bytes bytes;
    bool direct;
  };
  // The first three rows are taken: one with nested values, one with an explicit Null and an
  // unnamed extra field, and an empty document, which still gives a row of five Nulls. The last
  // three are refused: a reserved field, unreadable bytes, and a value that is not a document.
  const std::vector<Case> cases = {
      {Value::encode_document(doc_of({{"id", Value::from_int(1)},
                                      {"name", Value::from_string("ann")},
                                      {"tags", Value::from_array(Array{Value::from_int(2)})},
                                      {"sub", Value::from_document(sub)}})),
       true},
      {Value::encode_document(doc_of({{"name", Value()}, {"other", Value::from_bool(true)}})),
       true},
      {Value::encode_document(Document()), true},
      {Value::encode_document(
           doc_of({{"\x01toast", Value::from_array({})}, {"id", Value::from_int(3)}})),
       false},
      {Bytes{0x0A, 0x05}, false},
      {Value::from_int(4).encode(), false},
  };
  RowBlocks rows;
  std::vector<std::vector<std::string>> want;  // per row taken directly, its fields decoded whole
  std::uint64_t count = 0;
  std::vector<std::size_t> handed;
  // Declared outside the loop because the callback captures it to record which case it was called
  // for.
  std::size_t at = 0;
  // The target borrows names, rows and count, so these are declared before the sink and outlive
  // it.
  RowSink sink = RowSink::direct(DirectRows{names, &rows, &count},
                                 [&](RawRow) -> std::expected<void, EngineError> {
                                   handed.push_back(at);
                                   return {};
                                 });
  for (at = 0; at < cases.size(); ++at) {
    const Case& c = cases[at];
    const std::size_t before = rows.size();
    auto took = sink.try_emit_bytes(c.bytes);
    ASSERT_TRUE(took) << at;
    ASSERT_EQ(*took, c.direct) << at;
    // A refused row must leave nothing behind in rows, not even a partly filled one.
    ASSERT_EQ(rows.size(), before + (c.direct ? 1 : 0)) << at;
    if (!c.direct) {
      // Passes the refused row on by emit, as a scan would. An empty document is enough, since the
      // callback just notes the case number.
      EXPECT_TRUE(sink.emit({}, Document(), c.bytes.size())) << at;
      continue;
    }
    auto whole = decode_row(c.bytes, nullptr);
    ASSERT_TRUE(whole) << at;
    std::vector<std::string>& fields = want.emplace_back();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Value* v = whole->get(names[i]);
      fields.push_back(v ? v->debug_string() : Value().debug_string());
    }
  }
  expect_rows(rows, names, want);
  // The three rows that went through emit do not add to this counter.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(handed, (std::vector<std::size_t>{3, 4, 5}));
}

// Rows whose named fields hold Ints are read at the places their layout gives, learnt from one
// row and reused for rows of the same layout; a row of another layout is walked and teaches its
// own, and after a row with another kind or a reserved field every row is walked. Each way gives
// the full decode's values, Null where the row lacks a field.
TEST(RowSinkTest, DirectSinkReadsIntRowsOfOneLayoutAsTheDecoderDoes) {
  const std::vector<std::string> names = {"id", "x", "gone"};
  auto row = [](std::vector<std::pair<std::string, Value>> fields) {
    return Value::encode_document(doc_of(std::move(fields)));
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Bytes bytes;
    bool direct;
  };
  // The order of the cases matters: the learnt layout lives in the sink, so each row is read in
  // the state the rows before it left. Moving the row with the Null x further up would send the
  // later Int rows down the walking path and leave the layout path untested for them.
  const std::vector<Case> cases = {
      {row({{"id", Value::from_int(1)}, {"x", Value::from_int(5)}}), true},
      {row({{"id", Value::from_int(2)}, {"x", Value::from_int(-7)}}), true},  // same layout
      {row({{"id", Value::from_int(kMin)}, {"x", Value::from_int(kMax)}}), true},
      {row({{"x", Value::from_int(9)}, {"id", Value::from_int(3)}}), true},  // fields reordered
      {row({{"id", Value::from_int(4)}}), true},                             // x missing
      {row({{"id", Value::from_int(6)}, {"x", Value::from_int(1)}, {"gone", Value::from_int(8)}}),
       true},
      {row({{"id", Value::from_int(10)}, {"w", Value::from_float(2.5)}, {"x", Value::from_int(4)}}),
       true},
      // A named field of another kind: from here on every row is walked.
      {row({{"id", Value::from_int(5)}, {"w", Value::from_float(2.5)}, {"x", Value()}}), true},
      {row({{"\x01toast", Value::from_array({})}, {"id", Value::from_int(7)}}), false},
      {row({{"id", Value::from_int(8)}, {"x", Value::from_float(1.5)}}), true},
      {row({{"id", Value::from_int(9)}, {"x", Value::from_int(3)}}), true},
  };
  RowBlocks rows;
  std::uint64_t count = 0;
  // One sink serves the whole list; a new one per case would never reuse a layout.
  RowSink sink = RowSink::direct(DirectRows{names, &rows, &count},
                                 [](RawRow) -> std::expected<void, EngineError> { return {}; });
  std::vector<std::vector<std::string>> want;
  for (std::size_t at = 0; at < cases.size(); ++at) {
    auto took = sink.try_emit_bytes(cases[at].bytes);
    ASSERT_TRUE(took) << at;
    ASSERT_EQ(*took, cases[at].direct) << at;
    // The refused row is not emitted here, so want gets 10 entries for the 11 cases, and count
    // must agree with that.
    if (!cases[at].direct) continue;
    auto whole = decode_row(cases[at].bytes, nullptr);
    ASSERT_TRUE(whole) << at;
    std::vector<std::string>& fields = want.emplace_back();
    for (const std::string& n : names) {
      const Value* v = whole->get(n);
      fields.push_back(v ? v->debug_string() : Value().debug_string());
    }
  }
  expect_rows(rows, names, want);
  EXPECT_EQ(count, want.size());
}

}  // namespace
}  // namespace kvoril_engine::exec
