/*
 * Exercises the dump code at three levels: the CSV, NDJSON and INSERT helpers on literal text,
 * export and import between two in-process servers, and export from a shell opened on a local
 * directory. In the server tests rows are made through SQL on one engine, written to files, loaded
 * into the other and read back as NDJSON text from both sides for comparison. Files written by
 * hand stand in for a dump where a test needs a refused row, a fixed statement count or a table
 * that an export leaves out. Sessions keep their current database, so unqualified table names
 * depend on the USE that ran last.
 */
#include "kvorilsh/dump_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/job/job.h"
#include "kvoril_engine/job/job_call.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"

namespace kvorilsh::dump {
namespace {

namespace bt = kvoril_server::binary::testing;
namespace fs = std::filesystem;

TEST(ImportParse, CsvCellsAreTypedFromTheirText) {
  using kvoril_types::value::ValueType;
  // The shape of the text decides the type, so "007" becomes the integer 7 and loses its zeros. A
  // 25-digit whole number does not fit an integer and stays a string instead of turning into a
  // rounded float. Only the lower-case "true" is a boolean, and a bracket that does not open valid
  // JSON leaves the cell as text.
  const std::pair<const char*, Value> cases[] = {
      {"007", Value::from_int(7)},
      {"+5", Value::from_int(5)},
      {"-12", Value::from_int(-12)},
      {"1.50", Value::from_float(1.5)},
      {"2e3", Value::from_float(2000)},
      {".5", Value::from_float(0.5)},
      {"true", Value::from_bool(true)},
      {"TRUE", Value::from_string("TRUE")},
      {"inf", Value::from_string("inf")},
      {"NaN", Value::from_string("NaN")},
      {"1234567890123456789012345", Value::from_string("1234567890123456789012345")},
      {"[1,2]", Value::from_array({Value::from_int(1), Value::from_int(2)})},
      {"[not json", Value::from_string("[not json")},
      {"1.2.3", Value::from_string("1.2.3")},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(csv_cell_value(cell), want) << cell;
  // A number in exponent form that overflows a double becomes infinity, although the word "inf" in
  // the cases above stays a string.
  Value inf = csv_cell_value("1e999");
  ASSERT_TRUE(inf.get_float());
  EXPECT_TRUE(std::isinf(*inf.get_float()));
}

TEST(ImportParse, CsvRecords) {
  // One input covers a CRLF line end, doubled quotes, an empty last cell, a blank line that yields
  // no record, and a quoted cell that spans two lines.
  auto rows = csv_rows("id,name,note\r\n1,\"a, \"\"b\"\"\",\n\n2,ab\"c,d\"e,\"line\nfeed\"\n");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].columns, (std::vector<std::string>{"id", "name"}));  // the empty cell is left out
  EXPECT_EQ((*rows)[0].values[1], Value::from_string("a, \"b\""));
  // Quotes may open in the middle of a cell: in ab"c,d"e they shield the comma and are then
  // dropped, which gives abc,de.
  EXPECT_EQ((*rows)[1].values[1], Value::from_string("abc,de"));
  EXPECT_EQ((*rows)[1].values[2], Value::from_string("line\nfeed"));
  EXPECT_EQ(csv_rows("a\n\"open").error(), "unterminated quoted cell");
  // Row numbers count the header as row 1, so the short record after "1,2" is row 3.
  EXPECT_EQ(csv_rows("a,b\n1,2\n3\n").error(), "csv row 3: 1 cell(s), header has 2");
  EXPECT_TRUE(csv_rows("")->empty());
}

TEST(ImportParse, NdjsonLines) {
  auto rows = ndjson_rows("{\"b\":1,\"a\":null}\n\n  \n{\"a\":2.0}");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  // Columns come out sorted by name whatever their order in the line: {"b":1,"a":null} gives a, b.
  // Objects with the same keys in another order thus share a column list and can share an INSERT.
  EXPECT_EQ((*rows)[0].columns, (std::vector<std::string>{"a", "b"}));
  // An explicit null stays a column with a null value, where an empty CSV cell drops its column.
  EXPECT_TRUE((*rows)[0].values[0].is_null());
  EXPECT_EQ((*rows)[1].values[0], Value::from_float(2.0));
  EXPECT_EQ(ndjson_rows("{}\n\n[1,2]\n").error(), "line 3: expected a JSON object");
  EXPECT_TRUE(ndjson_rows("{}\n{bad").error().starts_with("line 2: "));
}

TEST(ImportParse, BatchesFollowColumnRunsAndQuoteNames) {
  std::vector<ImportRow> rows;
  for (int i = 0; i < 5; ++i) rows.push_back({{"id", "order date"}, {Value::from_int(i), Value::from_string("x")}});
  rows.push_back({{"id"}, {Value::from_int(9)}});
  auto st = insert_statements("sales", "a/b", rows, 2);
  // Five rows with equal columns at two a batch make statements of 2, 2 and 1 rows. The sixth row
  // has another column list and needs a statement of its own, hence four.
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0].first, "INSERT INTO sales.\"a/b\" (id, \"order date\") VALUES (0, 'x'), (1, 'x')");
  EXPECT_EQ(st[2].second, 1u);
  EXPECT_EQ(st[3].first, "INSERT INTO sales.\"a/b\" (id) VALUES (9)");
  // A batch of 0 acts as 1: six rows give six statements.
  EXPECT_EQ(insert_statements("d", "t", rows, 0).size(), 6u);
  // A leading digit is enough to need quotes, even when the other characters are plain.
  EXPECT_EQ(column_name("2nd"), "\"2nd\"");
  EXPECT_EQ(column_name("user_id"), "user_id");
  EXPECT_EQ(column_name("O'Brien"), "\"O'Brien\"");
}

// Two engines, each behind its own server: a_ is the one exported from, b_ the one imported into.
// The shells are locals of the test bodies, so they are gone before TearDown waits for their
// connections to end; only then are the directories under the engines removed.
class DumpServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of each directory name, which keeps the tests of this fixture apart
    // on disk.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    a_dir_ = bt::temp_dir("dump_a_" + name);
    b_dir_ = bt::temp_dir("dump_b_" + name);
    out_ = bt::temp_dir("dump_out_" + name);
    a_ = std::make_shared<bt::EngineHost>(a_dir_);
    b_ = std::make_shared<bt::EngineHost>(b_dir_);
    a_port_ = bt::start_server(a_);
    b_port_ = bt::start_server(b_);
  }
  void TearDown() override {
    bt::wait_for_connections_to_end(a_, 2);
    bt::wait_for_connections_to_end(b_, 2);
    for (const auto& d : {a_dir_, b_dir_, out_}) fs::remove_all(d);
  }
  // Throws on failure because the ASSERT macros need a function returning void; googletest reports
  // the exception as a failure of the running test. Stderr is captured around the connect so that
  // its output stays out of the test log.
  Shell connect(std::uint16_t port) {
    Cli cli;
    cli.port = port;
    cli.user = "admin";
    ::testing::internal::CaptureStderr();
    auto s = Shell::connect(cli);
    ::testing::internal::GetCapturedStderr();
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }
  // A failed ASSERT here returns from this helper only; the failure is recorded and the calling
  // test goes on.
  static void exec(Shell& s, const std::string& sql) {
    auto r = s.backend.exec_quiet(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // Gives a result as one string, with keys sorted and nulls left out, so two servers compare
  // equal even if they return columns in another order. An error becomes text as well and shows up
  // in the failed comparison.
  static std::string rows_of(Shell& s, const std::string& sql) {
    auto r = s.backend.query(sql);
    if (!r) return "error: " + r.error();
    return to_ndjson(r->columns, r->rows);
  }
  fs::path a_dir_, b_dir_, out_;
  std::shared_ptr<bt::EngineHost> a_, b_;
  std::uint16_t a_port_ = 0, b_port_ = 0;
};

TEST_F(DumpServers, RoundTripKeepsRowsAndAwkwardNames) {
  Shell a = connect(a_port_);
  exec(a, "CREATE DATABASE sales");
  exec(a, "CREATE TABLE sales.orders (PRIMARY KEY (id))");
  // An index belongs to the database of its own name.
  exec(a, "USE sales");
  exec(a, "CREATE INDEX by_amount ON orders (amount)");
  exec(a, "USE default");
  // Three inserts of 150 rows give ids 0 to 449 with amount = 3 * id. The names with a space and a
  // leading digit, and the quote inside the value, test the quoting on both the way out and the
  // way in.
  for (int base = 0; base < 450; base += 150) {
    std::string sql = "INSERT INTO sales.orders (id, amount, \"order date\", \"2nd\") VALUES ";
    for (int i = base; i < base + 150; ++i)
      sql += (i > base ? ", " : "") + std::string("(") + std::to_string(i) + ", " + std::to_string(i * 3) +
             ", 'd" + std::to_string(i) + "', 'O''Brien')";
    exec(a, sql);
  }
  exec(a, "CREATE TABLE sales.\"O'Brien\" (PRIMARY KEY (k))");
  // The float 1.0 and the empty string survive NDJSON but not CSV, which the last part of the test
  // relies on.
  exec(a, "INSERT INTO sales.\"O'Brien\" (k, v) VALUES ('x', 1.0), ('y', '')");

  // Default arguments select nothing, and that is an error, not an empty dump.
  EXPECT_EQ(export_dump(a.backend, ExportArgs{}).error(),
            "nothing selected — pass --all, --database <db>, or --table <name>");
  ExportArgs ex;
  ex.out = (out_ / "json").string();
  ex.all = true;
  auto n = export_dump(a.backend, ex);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(fs::exists(out_ / "json" / "sales.O'Brien.jsonl"));
  std::ifstream schema(out_ / "json" / "schema.sql");
  std::string schema_text((std::istreambuf_iterator<char>(schema)), std::istreambuf_iterator<char>());
  EXPECT_NE(schema_text.find("CREATE TABLE IF NOT EXISTS sales.\"O'Brien\" (PRIMARY KEY (k));\n"), std::string::npos)
      << schema_text;
  EXPECT_NE(schema_text.find("USE sales;\nCREATE INDEX IF NOT EXISTS by_amount ON orders (amount);\n"), std::string::npos) << schema_text;

  Shell b = connect(b_port_);
  auto counts = import_dump(b.backend, ImportArgs{(out_ / "json").string()});
  ASSERT_TRUE(counts) << counts.error();
  // 450 orders and the 2 rows of the quoted table.
  EXPECT_EQ(counts->rows, 452u);
  EXPECT_EQ(counts->tables, 2u);
  // The last query filters on the indexed column: amount 300 belongs to id 100.
  for (const char* sql : {"SELECT * FROM sales.orders ORDER BY id", "SELECT * FROM sales.\"O'Brien\" ORDER BY k",
                          "SELECT id FROM sales.orders WHERE amount = 300"})
    EXPECT_EQ(rows_of(b, sql), rows_of(a, sql)) << sql;

  // CSV cannot tell 1.0 from 1 or '' from NULL; the rows otherwise arrive.
  ExportArgs csv = ex;
  csv.out = (out_ / "csv").string();
  csv.format = "csv";
  // The copied arguments still select everything, so this must be cleared for the table list to
  // decide.
  csv.all = false;
  csv.tables = {"sales.O'Brien"};
  ASSERT_TRUE(export_dump(a.backend, csv));
  // Dropped so that the rows read below come from the CSV files alone; the import has to create
  // the table again from the dump's schema.
  exec(b, "DROP TABLE sales.\"O'Brien\"");
  ImportArgs in{(out_ / "csv").string()};
  auto c = import_dump(b.backend, in);
  ASSERT_TRUE(c) << c.error();
  // The cell for 1.0 was written as 1 and reads back as an integer; the empty cell is left out of
  // its row, so y has no v.
  EXPECT_EQ(rows_of(b, "SELECT * FROM sales.\"O'Brien\" ORDER BY k"), "{\"k\":\"x\",\"v\":1}\n{\"k\":\"y\"}\n");
}

TEST_F(DumpServers, ImportNamesRowsAlreadyInsertedWhenABatchFails) {
  fs::create_directories(out_ / "d");
  {
    std::ofstream f(out_ / "d" / "default.t.jsonl");
    // The first three rows have the column id only and the fourth has id and x, so they fall into
    // two statements. The first succeeds; the second breaks the unique index, since 'other'
    // already holds x = 1.
    for (int i = 0; i < 3; ++i) f << "{\"id\":" << i << "}\n";
    f << "{\"id\":\"clash\",\"x\":1}\n";
  }
  Shell b = connect(b_port_);
  exec(b, "CREATE TABLE t (PRIMARY KEY (id))");
  exec(b, "CREATE UNIQUE INDEX ux ON t (x)");
  exec(b, "INSERT INTO t (id, x) VALUES ('other', 1)");
  ImportArgs in{(out_ / "d").string()};
  // The directory has no schema.sql; the table and its index were created by hand above.
  in.no_schema = true;
  auto r = import_dump(b.backend, in);
  // A refused file is not an error of the import: the call succeeds and lists the file in
  // not_imported. The errors checked at the end of this test concern the directory as a whole.
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->not_imported.size(), 1u);
  EXPECT_TRUE(r->not_imported[0].starts_with("default.t: insert failed after 3 rows: "))
      << r->not_imported[0];
  EXPECT_EQ(r->rows, 3u);
  EXPECT_EQ(r->tables, 0u);
  // Rows of the earlier statement stay in the table after the later one fails, which is why the
  // count above includes them.
  EXPECT_EQ(rows_of(b, "SELECT id FROM t WHERE id = 2"), "{\"id\":2}\n");

  fs::create_directories(out_ / "empty");
  EXPECT_EQ(import_dump(b.backend, ImportArgs{(out_ / "empty").string()}).error(), "directory is empty");
  ImportArgs none{(out_ / "empty").string()};
  // Without the schema step the same empty directory gets a different message, about missing data
  // files.
  none.no_schema = true;
  EXPECT_EQ(import_dump(b.backend, none).error(), "no data files matched (expected <db>.<table>.jsonl or .csv)");
  EXPECT_EQ(import_dump(b.backend, ImportArgs{(out_ / "missing").string()}).error(),
            (out_ / "missing").string() + " is not a directory");
}

// The job system's tables (a job's state and runs, a stream's log, a trigger's stream) stay out of
// a dump of every database, so the dump loads back whole; a table the server refuses is named
// and the tables after it still load.
TEST_F(DumpServers, JobTablesStayOutAndARefusedTableDoesNotStopTheImport) {
  Shell a = connect(a_port_);
  for (const char* sql :
       {"CREATE TABLE docs (PRIMARY KEY (id))", "CREATE PROCEDURE noop(d ANY) BEGIN RETURN; END",
        "CREATE TRIGGER tr ON docs WHEN (n > 0) CALL noop(NEW)",
        "INSERT INTO docs (id, n) VALUES (1, 1), (2, 2), (3, 3)", "CREATE DATABASE sales",
        "CREATE TABLE sales.orders (PRIMARY KEY (id))", "USE sales",
        "CREATE STREAM big ON orders WHEN (v > 1)",
        "INSERT INTO orders (id, v) VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, 5)",
        "CREATE DATABASE app", "USE app", "CREATE TABLE notes (PRIMARY KEY (id))",
        "INSERT INTO notes (id) VALUES ('a'), ('b')", "CREATE PROCEDURE tick() BEGIN RETURN; END",
        "CREATE JOB nightly ON SCHEDULE EVERY '1h' CALL tick()", "USE default"})
    exec(a, sql);
  // What a ticker leaves behind: a state row and a run record.
  a_->with_database([](kvoril_engine::exec::Database& db) {
    kvoril_types::value::Document state;
    state.insert("job", Value::from_string("nightly"));
    state.insert("next_run", Value::from_timestamp(1800000000000));
    // Put in through the engine because the server refuses an INSERT into the run table, as the
    // second import below shows.
    ASSERT_TRUE(kvoril_engine::exec::put_internal(db, kvoril_engine::job::state_table_of("app"),
                                                  kvoril_engine::job::state_row_key("nightly"),
                                                  state));
    kvoril_types::value::Document run;
    run.insert("id", Value::from_string("nightly-1"));
    ASSERT_TRUE(kvoril_engine::exec::put_internal(db, kvoril_engine::job::runs_table_of("app"),
                                                  kvoril_engine::job::run_row_key(run), run));
  });
  // These two checks establish that the internal tables hold rows, so their absence from the dump
  // cannot come from their being empty.
  ASSERT_EQ(rows_of(a, "SELECT count(*) FROM app._job_state"), "{\"count\":1}\n");
  ASSERT_NE(rows_of(a, "SELECT count(*) FROM sales._stream_big"), "{\"count\":0}\n");

  ExportArgs ex;
  ex.out = (out_ / "all").string();
  ex.all = true;
  auto n = export_dump(a.backend, ex);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(out_ / "all"))
    files.insert(e.path().filename().string());
  // The exact set is compared, so a file for any job, stream or trigger table would fail the test.
  EXPECT_EQ(files, (std::set<std::string>{"app.notes.jsonl", "default.docs.jsonl",
                                          "sales.orders.jsonl", "schema.sql"}));

  Shell b = connect(b_port_);
  auto counts = import_dump(b.backend, ImportArgs{(out_ / "all").string()});
  ASSERT_TRUE(counts) << counts.error();
  // Both listings and the schema leave their sessions elsewhere.
  exec(a, "USE default");
  // The table docs is named without a database below and is found only from default.
  exec(b, "USE default");
  // 3 docs, 5 orders and 2 notes.
  EXPECT_EQ(counts->rows, 10u);
  EXPECT_EQ(counts->tables, 3u);
  EXPECT_TRUE(counts->not_imported.empty());
  for (const char* sql :
       {"SELECT * FROM docs ORDER BY id", "SELECT * FROM sales.orders ORDER BY id",
        "SELECT * FROM app.notes ORDER BY id"})
    EXPECT_EQ(rows_of(b, sql), rows_of(a, sql)) << sql;

  // A run table written by hand sorts first in the database; the tables after it still load.
  {
    // The temporary stream is closed at the end of this statement, before the import reads the
    // file. The name sorts ahead of app.notes because '_' comes before 'n'.
    std::ofstream(out_ / "all" / "app._job_runs.jsonl")
        << "{\"id\":\"forged-1\",\"status\":\"ok\"}\n";
  }
  // Emptied so that the count of 5 at the end can only come from a file loaded after the refused
  // one.
  exec(b, "DELETE FROM sales.orders WHERE id > 0");
  auto again = import_dump(b.backend, ImportArgs{(out_ / "all").string()});
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->not_imported.size(), 1u);
  EXPECT_TRUE(again->not_imported[0].starts_with("app._job_runs: insert failed after 0 rows: "))
      << again->not_imported[0];
  EXPECT_EQ(again->tables, 3u);
  // Rows that were already present count again: docs and notes are upserted over themselves.
  EXPECT_EQ(again->rows, 10u);
  EXPECT_EQ(rows_of(b, "SELECT count(*) FROM sales.orders"), "{\"count\":5}\n");
}

// On a clock that moves 250 ms at each reading, a progress line comes each time a second has
// passed and a last one gives the whole import's rate; a stop before a statement ends the import
// there, its counts those the tables hold, and the same import run again finishes it.
TEST_F(DumpServers, ImportShowsItsProgressAndStopsBetweenStatements) {
  fs::create_directories(out_ / "p");
  for (const char* table : {"a", "b", "c"}) {
    std::ofstream f(out_ / "p" / (std::string("default.") + table + ".jsonl"));
    for (int i = 0; i < 1500; ++i) f << "{\"id\":" << i << "}\n";
  }
  Shell b = connect(b_port_);
  for (const char* sql : {"CREATE TABLE a (PRIMARY KEY (id))", "CREATE TABLE b (PRIMARY KEY (id))",
                          "CREATE TABLE c (PRIMARY KEY (id))"})
    exec(b, sql);
  ImportArgs in{(out_ / "p").string()};
  in.no_schema = true;
  in.batch = 300;  // five statements a file
  std::chrono::steady_clock::time_point t{};
  std::vector<std::string> lines;
  ImportWatch watch;
  watch.progress = [&](const std::string& line) { lines.push_back(line); };
  // Time moves only when the import reads the clock, so the expected lines depend on the number of
  // readings and not on the machine's speed.
  watch.clock = [&] { return t += std::chrono::milliseconds(250); };

  int polls = 0;
  // The seventh poll precedes the seventh statement, so six have run: five for table a and one for
  // b, 6 x 300 = 1,800 rows.
  watch.stop = [&] { return ++polls == 7; };
  auto stopped = import_dump(b.backend, in, watch);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->interrupted);
  EXPECT_EQ(stopped->rows, 1800u);
  EXPECT_EQ(stopped->tables, 1u);
  // The fourth statement ends at one second with 1,200 rows. An interrupted import adds no closing
  // line.
  EXPECT_EQ(lines, std::vector<std::string>{"rows 1,200 · table 1 of 3 · 1,200 rows/s"});
  EXPECT_EQ(interrupted_line(*stopped),
            "import interrupted after 1,800 rows (1 tables done); rows are upserts: run the same "
            "import again to finish");
  EXPECT_EQ(rows_of(b, "SELECT count(*) FROM a"), "{\"count\":1500}\n");
  EXPECT_EQ(rows_of(b, "SELECT count(*) FROM b"), "{\"count\":300}\n");
  EXPECT_EQ(rows_of(b, "SELECT count(*) FROM c"), "{\"count\":0}\n");

  lines.clear();
  // The clock runs on from where the first import left it; the rates below come out the same
  // because only differences in time matter.
  watch.stop = [] { return false; };
  auto whole = import_dump(b.backend, in, watch);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->interrupted);
  EXPECT_EQ(whole->rows, 4500u);
  EXPECT_EQ(whole->tables, 3u);
  // Statement k ends at k x 250 ms: lines after the 4th, 8th and 12th; the last at 4 s.
  EXPECT_EQ(lines, (std::vector<std::string>{"rows 1,200 · table 1 of 3 · 1,200 rows/s",
                                             "rows 2,400 · table 2 of 3 · 1,200 rows/s",
                                             "rows 3,600 · table 3 of 3 · 1,200 rows/s",
                                             "rows 4,500 · table 3 of 3 · 1,125 rows/s · done in "
                                             "4.0 s"}));
  // The rows left by the stopped import are replaced by key, not doubled.
  for (const char* table : {"a", "b", "c"})
    EXPECT_EQ(rows_of(b, std::string("SELECT count(*) FROM ") + table), "{\"count\":1500}\n");

  // No line at all without a watcher, and the counts are the same.
  auto quiet = import_dump(b.backend, in);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(std::pair(quiet->rows, quiet->tables), std::pair(std::uint64_t{4500}, std::uint64_t{3}));
}

// Offline, the cursor's parameters are bound by the shell itself: composite and timestamp keys
// page in key order across page and group boundaries, each row once, into a private dump.
TEST(DumpLocal, PagesCompositeAndTimestampKeysInKeyOrder) {
  const fs::path dir = bt::temp_dir("dump_local_pages");
  // Two levels below the temporary directory, so that the modes of both a and b can be checked at
  // the end.
  const fs::path out = bt::temp_dir("dump_local_out") / "a" / "b";
  Cli cli;
  cli.local = dir.string();
  ::testing::internal::CaptureStderr();
  auto shell = Shell::connect(cli);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shell) << shell.error();
  Backend& b = shell->backend;
  ASSERT_TRUE(b.exec_quiet("CREATE TABLE grid (PRIMARY KEY (g, n, s))"));
  ASSERT_TRUE(b.exec_quiet("CREATE TABLE stamps (PRIMARY KEY (at))"));
  // Three groups of 700 rows: pages end inside groups and inside the second key column's runs.
  std::string grid = "INSERT INTO grid (g, n, s, v) VALUES ";
  std::string stamps = "INSERT INTO stamps (at, v) VALUES ";
  std::vector<std::string> want_grid, want_stamps;
  for (int i = 0; i < 2100; ++i) {
    // Rows are generated in key order, so the expected lines need no sorting. Row 1500 gets g = 2,
    // n = 50, s = 'a', and row 1501 differs from it in s alone: a page that ends between them
    // resumes correctly only if all three key columns are compared.
    const int g = i / 700, n = (i % 700) / 2, s = i % 2;
    grid += (i ? ", (" : "(") + std::to_string(g) + ", " + std::to_string(n) + ", '" + "ab"[s] + "', " +
            std::to_string(i) + ")";
    want_grid.push_back("{\"g\":" + std::to_string(g) + ",\"n\":" + std::to_string(n) + ",\"s\":\"" + "ab"[s] +
                        "\",\"v\":" + std::to_string(i) + "}");
  }
  for (int i = 0; i < 1100; ++i) {
    // A timestamp is written as a bare integer, both in SQL and in NDJSON, so the CAST is what
    // makes the key a timestamp here.
    const std::int64_t at = 1700000000000 + std::int64_t(i) * 1000;
    stamps += (i ? ", (CAST(" : "(CAST(") + std::to_string(at) + " AS TIMESTAMP), " + std::to_string(i) + ")";
    want_stamps.push_back("{\"at\":" + std::to_string(at) + ",\"v\":" + std::to_string(i) + "}");
  }
  ASSERT_TRUE(b.exec_quiet(grid));
  ASSERT_TRUE(b.exec_quiet(stamps));
  ExportArgs ex;
  ex.out = out.string();
  ex.tables = {"default.grid", "default.stamps"};
  auto n = export_dump(b, ex);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  auto lines = [&](const char* name) {
    std::ifstream f(out / name);
    std::vector<std::string> got;
    for (std::string line; std::getline(f, line);) got.push_back(line);
    return got;
  };
  // Comparing whole vectors catches a row that is missing, repeated or out of order.
  EXPECT_EQ(lines("default.grid.jsonl"), want_grid);
  EXPECT_EQ(lines("default.stamps.jsonl"), want_stamps);
  // The mask keeps the set-id and sticky bits too, so the equalities below also require those to
  // be clear.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); };
  EXPECT_EQ(mode(out), 0700u);
  EXPECT_EQ(mode(out.parent_path()), 0700u);
  for (const char* f : {"schema.sql", "default.grid.jsonl", "default.stamps.jsonl"}) EXPECT_EQ(mode(out / f), 0600u) << f;
}

}  // namespace
}  // namespace kvorilsh::dump
