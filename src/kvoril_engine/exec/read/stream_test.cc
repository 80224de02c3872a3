// Streamed projection and streamed GROUP BY parts, fed directly.

#include <gtest/gtest.h>

#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/exec/read/stream_group.h"
#include "kvoril_engine/exec/read/stream_project.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

// Returns a copy of the SELECT held inside the parsed statement, because `st` is gone once the
// helper returns. A text that does not parse is reported together with its SQL.
Select parse_select(const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  EXPECT_TRUE(st) << sql;
  return *st->get_if<Select>();
}

// Builds a document by inserting the fields in the order given. A column left out of the list is
// truly absent, which the tests use as a case distinct from a field holding `Value()`.
Document doc(std::vector<std::pair<std::string, Value>> fields) {
  Document d;
  for (auto& [k, v] : fields) d.insert(k, std::move(v));
  return d;
}

Value I(std::int64_t i) { return Value::from_int(i); }

// The cost comes from fill_slots: 48 bytes for each needed column plus 128 for the row, so two
// columns cost 2 * 48 + 128 = 224. Changing either constant changes the numbers here.
TEST(StreamProject, ADecodedRowOfTwoColumnsCosts224Bytes) {
  const Select s = parse_select("SELECT a, b FROM t");
  auto plan = plan_stream_project(s);
  ASSERT_TRUE(plan);
  // A budget of 1000 bytes admits four rows (4 * 224 = 896) and refuses the fifth, which would
  // bring the total to 1120.
  auto armed = scan_meter::arm(0, 1000, 0);
  StreamProjectFold fold(*plan);
  auto part = fold.part(0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(part->row(doc({{"a", I(i)}, {"b", I(i)}})));
  EXPECT_EQ(scan_meter::materialized(), 4u * 224u);
  // This row has no `b`, yet it is charged the full 224 bytes: a decoded row is charged by the
  // plan's slots and not by the fields it really has.
  auto fifth = part->row(doc({{"a", I(5)}}));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().to_string(),
            "resource limit: scan result exceeded 1000 bytes materialized: add a LIMIT, narrow "
            "the projection/filter, or raise storage.scan_byte_budget");
}

// Feeds the same five rows through the one-pass callback for each statement, then lets
// finish_rows_streaming order, de-duplicate and cut them. In arrival order b is 2, 1, missing, 1,
// 2. Ascending, the two rows with b = 1 come first and keep their arrival order (a = 2, then 4);
// descending, the missing b leads.
TEST(StreamProject, EntriesAreOrderedCutAndDeduplicated) {
  // (a, b) rows in arrival order; b is missing in the third.
  const std::vector<Document> rows = {
      doc({{"a", I(1)}, {"b", I(2)}}), doc({{"a", I(2)}, {"b", I(1)}}), doc({{"a", I(3)}}),
      doc({{"a", I(4)}, {"b", I(1)}}), doc({{"a", I(1)}, {"b", I(2)}})};
  // A statement and the rows expected from it, in order. With `ORDER BY a, a LIMIT 2 OFFSET 1` the
  // sorted values are 1, 1, 2, 3, 4, so skipping one leaves 1 and 2. That statement also reads one
  // slot three times, twice as a key and once as a result, so the first two reads must copy the
  // value and only the last may move it.
  struct Case {
    const char* sql;
    std::vector<std::vector<Value>> out;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT a FROM t ORDER BY b LIMIT 2", {{I(2)}, {I(4)}}},
           {"SELECT a FROM t ORDER BY b DESC", {{I(3)}, {I(1)}, {I(1)}, {I(2)}, {I(4)}}},
           {"SELECT a, b FROM t ORDER BY a LIMIT 0", {}},
           {"SELECT DISTINCT a, b FROM t ORDER BY a",
            {{I(1), I(2)}, {I(2), I(1)}, {I(3), Value()}, {I(4), I(1)}}},
           {"SELECT a FROM t ORDER BY a, a LIMIT 2 OFFSET 1", {{I(1)}, {I(2)}}},
       }) {
    const Select s = parse_select(c.sql);
    auto plan = plan_stream_project(s);
    ASSERT_TRUE(plan) << c.sql;
    std::vector<StreamEntry> entries;
    // The callback keeps references to the plan and to `entries`, so both must outlive its calls;
    // `entries` is moved away only after the last row.
    RawCallback cb = streaming_callback(*plan, entries);
    // `d` is const, so each RawRow gets its own copy. The callback moves values out of the
    // document it receives, and the shared rows must stay whole for the next statement.
    for (const Document& d : rows) ASSERT_TRUE(cb(RawRow(d)));
    // Passing false says the entries are still in arrival order, which makes the ORDER BY step
    // run.
    auto out = finish_rows_streaming(s, false, std::move(entries));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->rows, c.out) << c.sql;
  }
  // A column both projected and ordered by is decoded once.
  EXPECT_EQ(plan_stream_project(parse_select("SELECT a FROM t ORDER BY a, a"))->needed.size(), 1u);
  // A dotted path, a wildcard and a computed sort key each make the planner return no plan.
  EXPECT_FALSE(plan_stream_project(parse_select("SELECT a.b FROM t")));
  EXPECT_FALSE(plan_stream_project(parse_select("SELECT * FROM t")));
  EXPECT_FALSE(plan_stream_project(parse_select("SELECT a FROM t ORDER BY a + 1")));
}

// Checks that a group does not depend on the form its row arrives in. The decoded row (x = 2) and
// the stored row (x = 5) share the group "k", giving a count of 2 and a sum of 7. The row without
// `g` forms the NULL group, whose MAX(g) is NULL too. The stored row's extra `y` must not disturb
// the result.
TEST(StreamGroup, StoredAndDecodedRowsFallIntoOneGroup) {
  const Select s = parse_select("SELECT g, COUNT(*), SUM(x), MAX(g) FROM t GROUP BY g");
  auto plan = plan_stream_group(s);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->parallel);
  StreamGroupFold fold(*plan);
  auto part = fold.part(0);
  const Document a = doc({{"g", Value::from_string("k")}, {"x", I(2)}});
  // The RawRow made from these bytes is only a span over them, so the vector has to stay alive
  // while the part reads it.
  const std::vector<std::uint8_t> stored =
      Value::encode_document(doc({{"g", Value::from_string("k")}, {"x", I(5)}, {"y", I(1)}}));
  ASSERT_TRUE(part->row(RawRow(a)));
  ASSERT_TRUE(part->row(RawRow(std::span<const std::uint8_t>(stored))));
  ASSERT_TRUE(part->row(RawRow(doc({{"x", I(1)}}))));
  // The part is finished before merge_into gathers the fold's groups into the table.
  ASSERT_TRUE(part->done(3));
  GroupTable table = plan->empty_table();
  fold.merge_into(table);
  auto out = finish_groups(s, *plan, std::move(table));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rows, (std::vector<std::vector<Value>>{
                           {Value::from_string("k"), I(2), I(7), Value::from_string("k")},
                           {Value(), I(1), I(1), Value()}}));
}

// Int group values read from stored rows take a compact key of their own; they must still meet
// the same values folded from documents, and stay apart from equal numbers of other kinds.
TEST(StreamGroup, IntGroupsOfStoredRowsEqualTheGatheredGroups) {
  const Select s = parse_select("SELECT g, COUNT(*), SUM(x) FROM t GROUP BY g");
  auto plan = plan_stream_group(s);
  ASSERT_TRUE(plan);
  // The rows at positions 1, 4, 7 and 10 are fed as documents and the others as stored bytes. So 2
  // arrives stored at position 3 and decoded at 10, and -1 decoded at 7 and stored at 11. An
  // explicit null at position 4 and a missing field at 5 must meet in one group.
  const std::vector<std::optional<Value>> keys = {
      I(1),
      Value::from_float(1.0),
      I(1),
      I(2),
      Value(),
      std::nullopt,
      I(1),
      I(-1),
      I(std::int64_t{1} << 62),
      Value::from_decimal(kvoril_types::value::Decimal{10, 1}),
      I(2),
      I(-1)};
  std::vector<Document> docs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // x is the row's position, so a row put into the wrong group shows up in the sums: the group
    // of 2 must total 3 + 10 = 13, and that of -1 must total 7 + 11 = 18.
    Document d = doc({{"x", I(static_cast<std::int64_t>(i))}});
    if (keys[i]) d.insert("g", *keys[i]);
    docs.push_back(std::move(d));
  }
  StreamGroupFold fold(*plan);
  auto part = fold.part(0);
  // Keeps every encoding alive until the part is done. When the outer vector grows, the inner
  // vectors are moved and their buffers stay put, so earlier spans remain valid.
  std::vector<std::vector<std::uint8_t>> stored;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i % 3 == 1) {
      ASSERT_TRUE(part->row(RawRow(docs[i])));
    } else {
      stored.push_back(Value::encode_document(docs[i]));
      ASSERT_TRUE(part->row(RawRow(std::span<const std::uint8_t>(stored.back()))));
    }
  }
  ASSERT_TRUE(part->done(docs.size()));
  GroupTable table = plan->empty_table();
  fold.merge_into(table);
  auto out = finish_groups(s, *plan, std::move(table));
  ASSERT_TRUE(out);
  // The aggregate over whole documents serves as the reference. The comparison covers the order of
  // the groups as well as their values.
  auto want = select_aggregate(s, docs, true);
  ASSERT_TRUE(want);
  EXPECT_EQ(out->rows, want->rows);
  // 1, 1.0, 2, NULL (a missing g too), -1, 2^62 and the Decimal 1.0.
  EXPECT_EQ(out->rows.size(), 7u);
}

TEST(StreamGroup, MalformedStoredRowsAreCorruptRows) {
  const Select s = parse_select("SELECT g, SUM(x) FROM t GROUP BY g");
  auto plan = plan_stream_group(s);
  ASSERT_TRUE(plan);
  std::vector<std::uint8_t> good = Value::encode_document(doc({{"g", I(1)}, {"x", I(2)}}));
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> long_name = {0x0A, 1, 0, 0, 0, 200, 0, 0, 0, 'g'};
  // The first field's name begins with the byte 0x01, which makes the row a reserved-field row. It
  // must fail with the fold's own message instead of a "corrupt row" error.
  std::vector<std::uint8_t> reserved = Value::encode_document(doc({{"\x01m", I(1)}, {"g", I(1)}}));
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "constraint violation: corrupt row: unexpected end of input"},
           {{0x09, 0, 0, 0, 0},
            "constraint violation: corrupt row: scan_group_row: not a document"},
           {std::vector<std::uint8_t>(good.begin(), good.end() - 3),
            "constraint violation: corrupt row: unexpected end of input"},
           {trailing, "constraint violation: corrupt row: trailing bytes after value"},
           {long_name, "constraint violation: corrupt row: length overflow"},
           {reserved, "constraint violation: raw fold delivered a reserved-field row as bytes"},
           // Values cut short or malformed inside a grouped or summed field.
           {{0x0A, 1, 0, 0, 0, 1, 0, 0, 0, 'g', 0x05, 10, 0, 0, 0, 'a'},
            "constraint violation: corrupt row: unexpected end of input"},
           {{0x0A, 1, 0, 0, 0, 1, 0, 0, 0, 'g', 0x02, 1, 2},
            "constraint violation: corrupt row: unexpected end of input"},
           {{0x0A, 1, 0, 0, 0, 1, 0, 0, 0, 'x', 0x02, 1},
            "constraint violation: corrupt row: unexpected end of input"},
           {{0x0A, 1, 0, 0, 0, 1, 0, 0, 0, 'g', 0x0F},
            "constraint violation: corrupt row: unknown value tag"},
           {{0x0A, 1, 0, 0, 0, 1, 0, 0, 0, 'g', 0x05, 1, 0, 0, 0, 0xFF},
            "constraint violation: corrupt row: invalid utf-8 in string"},
       }) {
    // Each case gets a new fold and part, so a row that failed halfway leaves nothing behind for
    // the next.
    StreamGroupFold fold(*plan);
    auto part = fold.part(0);
    auto r = part->row(RawRow(std::span<const std::uint8_t>(c.bytes)));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// A plan can be absent, sequential or parallel. Grouping by an expression or a dotted path, or
// summing an expression, still streams but gives up the parallel fold. COUNT(DISTINCT),
// PERCENTILE, FIRST and TOP ... BY give no plan at all, even when they occur only in HAVING or
// ORDER BY.
TEST(StreamGroup, OnlyFoldableStatementsStream) {
  struct Case {
    const char* sql;
    bool streams;
    bool parallel;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT g, COUNT(*) FROM t GROUP BY g", true, true},
           {"SELECT lower(g), COUNT(*) FROM t GROUP BY lower(g)", true, false},
           {"SELECT g.h, COUNT(*) FROM t GROUP BY g.h", true, false},
           {"SELECT SUM(x + 1) FROM t", true, false},
           {"SELECT g, COUNT(DISTINCT x) FROM t GROUP BY g", false, false},
           {"SELECT g, COUNT(*) FROM t GROUP BY g HAVING PERCENTILE(x, 0.5) > 1", false, false},
           {"SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY FIRST(x)", false, false},
           {"SELECT g, x FROM t GROUP BY g TOP 2 BY x", false, false},
       }) {
    auto plan = plan_stream_group(parse_select(c.sql));
    EXPECT_EQ(plan.has_value(), c.streams) << c.sql;
    // Without a plan there is no `parallel` flag to read, so those cases check only `streams`.
    if (plan) EXPECT_EQ(plan->parallel, c.parallel) << c.sql;
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
