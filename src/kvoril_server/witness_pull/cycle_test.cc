/*
 * Runs whole pull cycles, and the table listing parser on its own, against an in-memory primary
 * and member cluster while the local side is a real server context in a temporary directory. The
 * parser is fed hand-built SHOW TABLES answers. For the cycle, a fixture scripts the listings and
 * member rows, calls cycle(), and then checks four outputs: the returned stats, the SQL sent to
 * the primary, the log lines and the local tables as read back through SQL. Both clocks move only
 * when they are read, so timestamps and progress lines can be stated exactly. Fixture state
 * outlives a single cycle, so consecutive calls act like consecutive cycles of one running
 * witness.
 */
#include "kvoril_server/witness_pull/cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kvoril_cluster/host/host.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/testing/context_testing.h"
#include "kvoril_server/witness_pull/member_source_testing.h"
#include "kvoril_server/witness_pull/primary_testing.h"
#include "kvoril_server/witness_pull/sync_state.h"

namespace kvoril_server::witness_pull {
namespace {

namespace msg = kvoril_proto::message;
using kvoril_storage::Hlc;
using kvoril_types::value::Value;
using model::ModelCluster;
using model::ModelPrimary;

// The order is shared with listing(), which fills the cells by position; a column added or moved
// here must be changed there too.
const std::vector<std::string> kListingColumns = {"table",   "primary_key", "replication", "nodes",
                                                  "witness", "transition",  "kind"};

// One row of a SHOW TABLES answer. The defaults describe an ordinary mirrored row table keyed by
// id, so a test spells out only what differs. Cells such as name and witness are Values rather
// than plain C++ types so that a test can supply a NULL or a value of the wrong type.
struct Listed {
  Value name;
  std::string key = "id";
  Value replication = Value::null();
  Value nodes = Value::null();
  Value witness = Value::from_bool(true);
  bool transition = false;
  std::string kind = "row";
};

// Builds the answer in the order given, which matters because table_list promises to keep the
// listing order.
msg::Rows listing(const std::vector<Listed>& tables) {
  msg::Rows rows;
  rows.columns = kListingColumns;
  for (const auto& t : tables) {
    rows.rows.push_back({t.name, Value::from_string(t.key), t.replication, t.nodes, t.witness,
                         Value::from_bool(t.transition), Value::from_string(t.kind)});
  }
  return rows;
}

Value text(std::string s) { return Value::from_string(std::move(s)); }

// Reduces a result to its names so that order and membership can be compared in one assertion.
std::vector<std::string> names_of(const std::vector<PrimaryTable>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t.name);
  return out;
}

// Each rejected row fails for one reason: witness false, an exclude pattern matched against
// "sales.skipped_by_pattern", a quote or a space in the name, a reserved word as the name (order)
// or as a key column (key), a malformed key column, or a name that is not a string. A NULL witness
// flag does not reject a table, as moving shows.
TEST(TableList, KeepsMirroredPlainTablesAndAddsTheirSideTables) {
  kvoril_config::WitnessConfig config;
  config.exclude_tables = {"sales.skip*"};
  const auto got =
      table_list(config, "sales",
                 PrimaryResponse{listing({
                     {.name = text("orders")},
                     {.name = text("hidden"), .witness = Value::from_bool(false)},
                     {.name = text("skipped_by_pattern")},
                     {.name = text("bad'name")},
                     {.name = text("spaced name")},
                     // Any script the SQL front end reads as a name; no reserved word.
                     {.name = text("s\xc3\xa4ljare")},
                     {.name = text("order")},
                     {.name = text("tickets"), .key = "id, key"},
                     {.name = text("keys"), .key = "id, bad col"},
                     {.name = Value::from_int(7)},
                     {.name = text("pinned"),
                      .key = "a, b",
                      .replication = Value::from_int(2),
                      .nodes = text(" n1 , ,n2")},
                     {.name = text("moving"), .witness = Value::null(), .transition = true},
                     {.name = text("m"), .key = "host, ts", .kind = "timeseries"},
                     {.name = text("r"), .key = "host, ts", .kind = "rollup"},
                     {.name = text("__toast__x"), .key = "k"},
                 })});
  // Stops the test here on an error, because the lines below dereference the result and index into
  // it.
  ASSERT_TRUE(got.has_value()) << got.error();
  // A side table comes directly before its row table. Time-series and rollup tables get none, and
  // __toast__x, which already carries the prefix, does not get a second one.
  EXPECT_EQ(names_of(*got),
            (std::vector<std::string>{"__toast__orders", "orders", "__toast__s\xc3\xa4ljare",
                                      "s\xc3\xa4ljare", "__toast__pinned", "pinned",
                                      "__toast__moving", "moving", "m", "r", "__toast__x"}));
  // The side table takes its placement from the row table but has its own key, k. The node list "
  // n1 , ,n2" is trimmed and its empty entry dropped, which leaves n1 and n2.
  EXPECT_EQ((*got)[4],
            (PrimaryTable{"__toast__pinned", {"k"}, {"n1", "n2"}, 2, false, false, true}));
  EXPECT_EQ((*got)[5], (PrimaryTable{"pinned", {"a", "b"}, {"n1", "n2"}, 2, false, false, false}));
  // The transition flag is carried by the side table at 6 as well as by its row table at 7, so
  // both are pulled in the same mode.
  EXPECT_TRUE((*got)[6].in_transition);
  EXPECT_TRUE((*got)[7].in_transition);
  // A rollup is treated like a time-series table: index 8 is m and index 9 is r.
  EXPECT_TRUE((*got)[8].is_timeseries);
  EXPECT_TRUE((*got)[9].is_timeseries);

  // witness.tables restricts before exclude_tables removes.
  config.tables = {"sales.or*", "sales.pinned"};
  // The allow list is matched against "sales.orders" and "sales.pinned", and other matches neither
  // pattern. The side tables appear although no pattern names them, because they follow their row
  // table.
  const auto only = table_list(
      config, "sales",
      PrimaryResponse{
          listing({{.name = text("orders")}, {.name = text("other")}, {.name = text("pinned")}})});
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(names_of(*only),
            (std::vector<std::string>{"__toast__orders", "orders", "__toast__pinned", "pinned"}));
}

TEST(TableList, NeedsARowSetWithTableAndKeyColumns) {
  const kvoril_config::WitnessConfig config;
  msg::Rows bare;
  // Only the two required columns are present. The rest fall back to defaults: no nodes, no
  // replication, not a time series, not in transition, and mirrored even without a witness column.
  bare.columns = {"table", "primary_key"};
  bare.rows.push_back({text("orders"), text("id")});
  auto plain = table_list(config, "sales", PrimaryResponse{bare});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (std::vector<PrimaryTable>{
                        {"__toast__orders", {"k"}, {}, std::nullopt, false, false, true},
                        {"orders", {"id"}, {}, std::nullopt, false, false, false}}));

  // Has table but lacks primary_key, so the answer is refused even though it holds no rows.
  msg::Rows no_key;
  no_key.columns = {"table", "kind"};
  EXPECT_EQ(table_list(config, "sales", PrimaryResponse{no_key}).error(),
            "SHOW TABLES in sales: missing columns");
  // A mutation result is a valid response but not a row set, which gives a different error from a
  // missing column.
  EXPECT_EQ(table_list(config, "sales", PrimaryResponse{msg::Mutation{1}}).error(),
            "SHOW TABLES in sales: unexpected response");
}

// The cycle's clocks: the wall clock steps by a second per reading.
class CycleTest : public ::testing::Test {
 public:
  // The quote in the witness id makes each SQL statement that embeds it depend on correct
  // escaping: w'1 has to be sent as 'w''1'.
  void SetUp() override {
    ctx = testing::make_context(dir.path);
    config.witness_id = "w'1";
    config.databases = {"sales"};
    config.primary_internode_addrs = {"m1", "m2", "m3"};
  }

  // Runs one cycle with a newly built environment over the fixture's state. The initializers
  // follow the field order of CycleEnv: connect, source, log, sleep, wall_ms, monotonic. Each
  // clock advances before it returns, so the first wall reading is 1001000 and not 1000000; sleep
  // returns at once, so waits cost no real time.
  std::expected<std::vector<TableSyncStat>, std::string> cycle() {
    CycleEnv env{
        [this](const kvoril_config::WitnessConfig&) -> PrimaryConnection {
          // An engaged connect_error makes the connection itself fail, before any statement is
          // sent.
          if (connect_error) return std::unexpected(*connect_error);
          return std::make_unique<Borrowed>(primary);
        },
        cluster,
        [this](std::string_view l) { lines.emplace_back(l); },
        [](std::chrono::nanoseconds) {},
        [this] { return clock += 1000; },
        [this] { return mono += mono_step; },
    };
    return run_cycle_with(*ctx, config, env);
  }

  // Puts rows 1 to n with v = 10 * id on one member. The version depends only on the id (row 1 has
  // 5001, row 2 has 5002), so the same row on two members is identical and the second copy changes
  // nothing locally.
  void rows_on(const std::string& member, const std::string& stored, int n) {
    auto& t = cluster.at(member, stored);
    for (int i = 1; i <= n; ++i) t.put(i, i * 10, Hlc{5000 + static_cast<std::uint64_t>(i), 0});
  }

  // Reads the witness's own copy and flattens it, for example "id=1,v=10;id=2,v=20". A failed
  // statement comes back as text starting with "error:", so both outcomes can be compared as
  // strings.
  std::string local_text(std::string_view sql) {
    return testing::text_of(testing::run(*ctx, "admin", sql));
  }

  // The members asked for the table's sequence, in order.
  std::vector<std::string> asked(const std::string& stored) const {
    std::vector<std::string> out;
    for (const auto& entry : cluster.log) {
      // The space before the stored name forces a match on the whole name rather than on the tail
      // of a longer one.
      if (entry.starts_with("seq ") && entry.ends_with(" " + stored)) {
        // Cuts out the member between the 4 characters of "seq " and the space before the name:
        // "seq m1 users" has 12 characters, and 12 - 5 - 5 leaves the 2 of "m1".
        out.push_back(entry.substr(4, entry.size() - 5 - stored.size()));
      }
    }
    return out;
  }

  // The cycle takes ownership of its connection and destroys it, while the model must survive to
  // be inspected and used again. This wrapper is what gets destroyed; it only refers to the model.
  struct Borrowed final : PrimarySql {
    explicit Borrowed(PrimarySql& p) : primary(p) {}
    Answer execute(std::string_view sql) override { return primary.execute(sql); }
    PrimarySql& primary;
  };

  // Declared before ctx so that the context is released first and the directory it works in is
  // removed afterwards.
  testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx;
  kvoril_config::WitnessConfig config;
  ModelPrimary primary;
  ModelCluster cluster;
  std::optional<std::string> connect_error;
  // Log lines gathered over every cycle of a test; clear it before a cycle whose output is
  // compared exactly.
  std::vector<std::string> lines;
  std::uint64_t clock = 1'000'000;
  std::chrono::steady_clock::time_point mono{};
  // How far the monotonic clock moves per reading; raising it makes a short cycle look long.
  std::chrono::seconds mono_step{1};
};

TEST_F(CycleTest, MirrorsRowAndTimeSeriesTablesAndReportsWatermarks) {
  config.databases = {"sales", "default"};
  primary.listings["sales"] = listing(
      {{.name = text("orders")}, {.name = text("m"), .key = "host, ts", .kind = "timeseries"}});
  primary.listings["default"] = listing({{.name = text("users")}});
  primary.cluster_name = "amber-falcon's";
  primary.alias = "o'brien";
  rows_on("m1", "sales\x1forders", 3);
  rows_on("m2", "users", 2);
  // The point at 200 is on both members. The pull therefore fetches 4 points but applies 3.
  cluster.at("m1", "sales\x1fm").series[{{"host", "a"}}] = {{100, 1.0}, {200, 2.0}};
  cluster.at("m2", "sales\x1fm").series[{{"host", "a"}}] = {{200, 2.0}, {300, 3.0}};
  // Looking a table up creates it in the model, so m3 holds an empty sales.m and can answer for
  // its share of the merge.
  for (const char* m : {"m1", "m2", "m3"}) (void)cluster.at(m, "sales\x1fm");

  auto got = cycle();
  ASSERT_TRUE(got.has_value()) << got.error();
  // Wall clock readings: cycle 1001000, then one per table before its first request (side
  // tables included). The primary stamps the registration with its own clock.
  EXPECT_EQ(*got, (std::vector<TableSyncStat>{{"sales.orders", 3, 3, 3, 1003000},
                                              {"sales.m", 4, 3, 0, 1004000},
                                              {"default.users", 2, 2, 2, 1006000}}));
  // Side tables the primary lacks are skipped without a result.
  EXPECT_EQ(asked("sales\x1f__toast__orders"), (std::vector<std::string>{"m1", "m2", "m3"}));

  // A cycle registers twice: first without watermarks, then at the end with them. The side tables
  // produced no result, so they are absent from the report too.
  EXPECT_EQ(primary.sent_starting("REGISTER WITNESS"),
            (std::vector<std::string>{
                "REGISTER WITNESS 'w''1' REGION ''",
                "REGISTER WITNESS 'w''1' REGION '' WATERMARKS {'sales.orders': {rows: 3, "
                "synced_at: 1003000}, 'sales.m': {rows: 0, synced_at: 1004000}, 'default.users': "
                "{rows: 2, synced_at: 1006000}}"}));
  EXPECT_EQ(primary.sent_starting("SELECT alias"),
            (std::vector<std::string>{"SELECT alias FROM witnesses WHERE witness_id = 'w''1'"}));
  ASSERT_GE(primary.sent.size(), 2u);
  // The listings moved the session between databases, so it is put in default directly before the
  // report.
  EXPECT_EQ(primary.sent[primary.sent.size() - 2], "USE default");
  EXPECT_EQ(primary.sent.back(),
            "REGISTER WITNESS 'w''1' REGION '' WATERMARKS {'sales.orders': {rows: 3, "
            "synced_at: 1003000}, 'sales.m': {rows: 0, synced_at: 1004000}, 'default.users': "
            "{rows: 2, synced_at: 1006000}}");

  EXPECT_EQ(local_text("SELECT id, v FROM sales.orders"), "id=1,v=10;id=2,v=20;id=3,v=30");
  EXPECT_EQ(local_text("SELECT id FROM users"), "id=1;id=2");
  EXPECT_EQ(naming::cluster_name(*ctx), std::optional<std::string>("amber-falcon's"));
  EXPECT_EQ(local_text("SELECT alias, function FROM node_aliases"),
            "alias=o'brien,function=witness");
  // The row table was read from one member that holds all of it: one state, by stored name.
  EXPECT_EQ(load_sync_state(*ctx, "sales\x1forders").member, "m1");
  EXPECT_EQ(load_sync_state(*ctx, "sales\x1fm|m2").watermark, 300u);

  // A second cycle finds nothing new and still reports; the known witness is updated.
  auto again = cycle();
  ASSERT_TRUE(again.has_value()) << again.error();
  // The rows are unchanged on the members, so a repeated pull must not count them as applied
  // again.
  EXPECT_EQ((*again)[0].applied, 0u);
  EXPECT_EQ(primary.sent_starting("REGISTER WITNESS").size(), 4u);
  EXPECT_EQ(primary.sent_starting("REGISTER WITNESS")[2], "REGISTER WITNESS 'w''1' REGION ''");
}

// Puts all placements in one listing with three configured members. The replication factor, the
// pinned nodes and the transition flag together decide whether one member's answer is enough or
// every member has to be read.
TEST_F(CycleTest, SourcesAndModeFollowThePlacement) {
  struct Case {
    // A case gives the listing row, who really has the table, and the exact order in which members
    // should be contacted.
    Listed table;
    std::vector<std::string> holders;  // members that have the table
    std::vector<std::string> want_asked;
    bool per_member;
  };
  // For ring, m1 is asked first and lacks the table, m2 answers, and m3 is not contacted. For
  // moving, the pinned nodes m2 and n1 are joined to the configured members, and m2, being in both
  // lists, is still asked once.
  const std::vector<Case> cases = {
      // Placed by the ring, any member holds all of it: the first that answers.
      {{.name = text("ring")}, {"m2", "m3"}, {"m1", "m2"}, false},
      {{.name = text("full_rf"), .replication = Value::from_int(3)}, {"m1"}, {"m1"}, false},
      // Fewer replicas than members: every member holds a part.
      {{.name = text("sharded"), .replication = Value::from_int(2)},
       {"m1", "m2"},
       {"m1", "m2", "m3"},
       true},
      {{.name = text("pinned"), .nodes = text("n1")}, {"n1"}, {"n1"}, false},
      {{.name = text("moving"), .nodes = text("m2,n1"), .transition = true},
       {"m1", "m2", "m3", "n1"},
       {"m1", "m2", "m3", "n1"},
       true},
  };
  std::vector<Listed> listed;
  for (const auto& c : cases) {
    listed.push_back(c.table);
    for (const auto& h : c.holders) rows_on(h, "sales\x1f" + *c.table.name.get_string(), 2);
  }
  primary.listings["sales"] = listing(listed);

  auto got = cycle();
  ASSERT_TRUE(got.has_value()) << got.error();
  // Side tables the primary lacks are skipped, except where every member holds a part: there a
  // table never fails and an unreadable one counts as empty.
  std::map<std::string, TableSyncStat> by_name;
  for (const auto& r : *got) by_name[r.name] = r;
  // The two extra results are the side tables of sharded and moving.
  ASSERT_EQ(got->size(), cases.size() + 2);
  // The expected timestamp is copied from the result itself, so this checks the counts and leaves
  // the time open.
  EXPECT_EQ(by_name["sales.__toast__sharded"],
            (TableSyncStat{"sales.__toast__sharded", 0, 0, 0,
                           by_name["sales.__toast__sharded"].synced_at_ms}));
  EXPECT_TRUE(by_name.contains("sales.__toast__moving"));
  for (const auto& c : cases) {
    const std::string name = *c.table.name.get_string();
    const std::string stored = "sales\x1f" + name;
    SCOPED_TRACE(name);
    EXPECT_EQ(asked(stored), c.want_asked);
    // Every holder has the same two rows: only the first copy changes anything.
    const std::uint64_t holders = c.per_member ? c.holders.size() : 1;
    const TableSyncStat& stat = by_name["sales." + name];
    // Pulled counts every copy while applied and rows count distinct rows: sharded is read from
    // two holders, which gives 4, 2 and 2, and moving from four, which gives 8, 2 and 2.
    EXPECT_EQ(stat, (TableSyncStat{"sales." + name, 2 * holders, 2, 2, stat.synced_at_ms}));
    // In per-member mode the state key carries the member, for example "sales\x1fsharded|m1".
    const std::string key = c.per_member ? stored + "|" + c.holders.front() : stored;
    EXPECT_EQ(load_sync_state(*ctx, key).member, c.holders.front());
  }
  // A part that cannot be read is logged and the table goes on with the others.
  const std::string shard_line = "witness: sales.sharded shard @m3 unavailable this cycle" +
                                 std::string(30, ' ') + "(sharded table, rf=2): ";
  // Matches on the prefix only, so the reason that follows the colon is left open. The run of 30
  // spaces is part of the logged text.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.starts_with(shard_line); }),
            1);
}

// Queries the local copy in the middle of the pull, each time a member table is asked for
// something. A row whose large value has not arrived yet must not be readable as NULL, which is
// why the order of side table and row table matters.
TEST_F(CycleTest, ALargeValueReadDuringThePullIsNeverNull) {
  primary.listings["sales"] = listing({{.name = text("blobs")}});
  // The literal is split because a hex escape takes in every hex digit that follows: written as
  // one string, the b of blobs would be read as part of \x1f.
  auto& base = cluster.at("m1",
                          "sales\x1f"
                          "blobs");
  auto& side = cluster.at("m1", "sales\x1f__toast__blobs");
  for (std::int64_t id = 1; id <= 3; ++id) {
    const Hlc at{5000 + static_cast<std::uint64_t>(id), 0};
    kvoril_types::value::Document row;
    row.insert("id", Value::from_int(id));
    // The row holds no body column, just a manifest naming body as stored elsewhere; the side
    // table has the content under a key built from the row's key and the field name.
    row.insert(std::string(kvoril_engine::exec::kToastManifestField),
               Value::from_array(kvoril_types::value::Array{text("body")}));
    base.rows[model::key_of(id)] = {Value::encode_document(row), at, true};
    // Row 3's large value never reached the member that is read.
    if (id == 3) continue;
    kvoril_types::value::Document blob;
    blob.insert("v", text(std::string(600, static_cast<char>('a' + id))));
    side.rows[kvoril_engine::exec::toast_blob_key(model::key_of(id), "body")] = {
        Value::encode_document(blob), at, true};
  }
  std::vector<std::string> seen;
  const auto look = [&] {
    // Row 3 is left out because its value is missing for good and reading it gives an error, which
    // would hide what rows 1 and 2 show.
    seen.push_back(local_text("SELECT id, body FROM sales.blobs WHERE id < 3"));
  };
  base.on_request = look;
  side.on_request = look;

  auto got = cycle();
  ASSERT_TRUE(got.has_value()) << got.error();
  // Without this the loop below would pass even if the hooks had not run.
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s.find("NULL"), std::string::npos) << s;
  EXPECT_EQ(local_text("SELECT id, body FROM sales.blobs WHERE id < 3"),
            "id=1,body=" + std::string(600, 'b') + ";id=2,body=" + std::string(600, 'c'));
  // A value that no pull can supply is reported as an error on read rather than passed off as
  // NULL.
  EXPECT_EQ(local_text("SELECT body FROM sales.blobs WHERE id = 3"),
            "error: constraint violation: large value 'body' of a row of table 'sales.blobs' is "
            "missing from its side table");
}

// One database per case, each first mirrored with t (two rows) and keep, then listed as given.
TEST_F(CycleTest, TablesDroppedOrReKeyedAtTheSourceAreFollowed) {
  // The outcome depends on how the later listings follow one another, so a case lists them in
  // order and the checks run once, after the last.
  struct Case {
    std::string db;
    std::vector<std::vector<Listed>> listings;  // one per later cycle
    std::function<void(CycleTest&, const std::string&)> change;
    std::string want_rows;  // SELECT id FROM <db>.t after the last cycle
    std::string want_line;  // logged once by then; empty when none
  };
  const Listed keep{.name = text("keep")};
  const Listed t{.name = text("t")};
  const auto nothing = [](CycleTest&, const std::string&) {};
  // One missing listing is not enough to drop a table; two in a row are. In missed_apart the table
  // returns in between, which starts the count again. In excluded the primary still lists the
  // table, so leaving it out by configuration must keep the local copy.
  const std::vector<Case> cases = {
      {"dropped",
       {{keep}, {keep}},
       nothing,
       "error: table \"dropped.t\" does not exist",
       "witness: table dropped.t dropped at every source — dropped here"},
      {"missed_once", {{keep}}, nothing, "id=1;id=2", ""},
      {"missed_apart", {{keep}, {keep, t}, {keep}}, nothing, "id=1;id=2", ""},
      {"excluded",
       {{keep, t}, {keep, t}},
       [](CycleTest& c, const std::string&) { c.config.exclude_tables = {"excluded.t"}; },
       "id=1;id=2",
       ""},
      {"rekeyed",
       {{keep, {.name = text("t"), .key = "v"}}},
       [](CycleTest& c, const std::string& stored) {
         // Replaces the member's table with a new one, so the rows keyed by id are gone and 7 and
         // 8 are the only content under the new key.
         auto& member = c.cluster.at("m1", stored);
         member = model::ModelMember();
         member.put(7, 1, Hlc{9000, 0});
         member.put(8, 2, Hlc{9001, 0});
       },
       "id=7;id=8",
       "witness: table rekeyed.t was re-created at the source with PRIMARY KEY (v) — re-created "
       "here"},
      // Listed as before; only the member's version of the table tells it, and the full pass
      // from the member holding all of it deletes the old rows.
      {"recreated",
       {{keep, t}},
       [](CycleTest& c, const std::string& stored) {
         auto& member = c.cluster.at("m1", stored);
         member.recreate();
         // Version 900 is far below the 5001 and 5002 of the old rows. The new rows have to arrive
         // even though their versions are lower, so a check for newer versions alone would miss
         // them.
         member.put(7, 1, Hlc{900, 0});
         member.put(8, 2, Hlc{901, 0});
       },
       "id=7;id=8",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    const std::string stored = c.db + "\x1ft";
    // Starts from a default configuration so that an exclude pattern set by an earlier case does
    // not carry over.
    config = kvoril_config::WitnessConfig();
    config.databases = {c.db};
    config.primary_internode_addrs = {"m1"};
    rows_on("m1", stored, 2);
    (void)cluster.at("m1", c.db + "\x1fkeep");
    primary.listings[c.db] = listing({keep, t});
    ASSERT_TRUE(cycle().has_value());
    // Proves that the table was mirrored before the change; otherwise a missing table at the end
    // would show nothing.
    ASSERT_EQ(local_text("SELECT id FROM " + c.db + ".t"), "id=1;id=2");
    c.change(*this, stored);
    // Drops the output of the first cycle, as the comparison below is against the complete list of
    // lines.
    lines.clear();
    for (const auto& later : c.listings) {
      primary.listings[c.db] = listing(later);
      auto got = cycle();
      ASSERT_TRUE(got.has_value()) << got.error();
    }
    EXPECT_EQ(local_text("SELECT id FROM " + c.db + ".t"), c.want_rows);
    EXPECT_EQ(lines, c.want_line.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{c.want_line});
    // The pull state goes with the table. If it stayed, a later table of the same name would
    // resume from a position belonging to the old one.
    if (c.db == "dropped") EXPECT_EQ(load_sync_state(*ctx, stored), SyncState{});
  }
}

// Each case breaks a different stage, from connecting to the final report, and expects the error
// to name that stage. The database later stands after the failing one in two cases, to show that
// the cycle stops instead of moving on.
TEST_F(CycleTest, FailuresEndTheCycleWithTheirText) {
  struct Case {
    std::string name;
    std::function<void(CycleTest&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"connect", [](CycleTest& t) { t.connect_error = "primary SQL connect: refused"; },
       "primary SQL connect: refused"},
      {"registration",
       [](CycleTest& t) {
         // The hook answers in place of the model when it returns a value; nullopt lets the model
         // handle the statement as usual.
         t.primary.interpose = [](std::string_view sql) -> std::optional<PrimarySql::Answer> {
           if (sql.starts_with("REGISTER"))
             return std::unexpected("server error: permission denied");
           return std::nullopt;
         };
       },
       "witness registration: server error: permission denied"},
      {"unknown database",
       [](CycleTest& t) {
         t.config.databases = {"sales", "nodb", "later"};
       },
       "USE nodb: server error: database 'nodb' does not exist"},
      {"database name",
       [](CycleTest& t) {
         t.config.databases = {"sales", "x; DROP TABLE t", "later"};
       },
       "USE x; DROP TABLE t: not a plain identifier"},
      {"listing",
       [](CycleTest& t) {
         t.primary.interpose = [](std::string_view sql) -> std::optional<PrimarySql::Answer> {
           if (sql == "SHOW TABLES") return std::unexpected("connection error: reset");
           return std::nullopt;
         };
       },
       "SHOW TABLES in sales: connection error: reset"},
      {"no source",
       [](CycleTest& t) { t.primary.listings["sales"] = listing({{.name = text("lost")}}); },
       "sales\x1flost: no source reachable: ScanPage sales\x1flost @m3: table does not exist: "
       "sales\x1flost"},
      {"series key",
       [](CycleTest& t) {
         // The key ts leaves nothing to identify a series; with "host, ts" the series key would be
         // host.
         t.primary.listings["sales"] =
             listing({{.name = text("m"), .key = "ts", .kind = "timeseries"}});
       },
       "sales.m: empty series key in listing"},
      {"report",
       [](CycleTest& t) {
         t.primary.interpose = [](std::string_view sql) -> std::optional<PrimarySql::Answer> {
           // Matches on WATERMARKS as well, so the opening registration succeeds and only the
           // closing report fails.
           if (sql.starts_with("REGISTER WITNESS") &&
               sql.find("WATERMARKS") != std::string_view::npos) {
             return std::unexpected("server error: no such column");
           }
           return std::nullopt;
         };
       },
       "witness heartbeat: server error: no such column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the model also removes the hook an earlier case installed. The local context is
    // kept across cases, so tables mirrored earlier are still there.
    primary = ModelPrimary();
    primary.listings["sales"] = listing({{.name = text("orders")}});
    primary.listings["later"] = listing({{.name = text("orders")}});
    cluster = ModelCluster();
    rows_on("m1", "sales\x1forders", 1);
    (void)cluster.at("m2", "sales\x1forders");
    (void)cluster.at("m3", "sales\x1forders");
    config.databases = {"sales"};
    connect_error.reset();
    // Runs after the resets, which would otherwise undo what the case sets up.
    c.setup(*this);
    auto got = cycle();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    // No report without a finished cycle.
    const bool reported = std::any_of(primary.sent.begin(), primary.sent.end(), [](const auto& s) {
      return s.find("WATERMARKS") != std::string::npos;
    });
    // In the report case the statement is sent and then refused, so it is the one case in which it
    // shows up among the sent statements.
    EXPECT_EQ(reported, c.name == "report");
    EXPECT_TRUE(primary.sent_starting("USE later").empty());
  }
  // The empty series key is refused before any local DDL for that table.
  EXPECT_TRUE(local_text("SELECT * FROM sales.m").starts_with("error:"));
}

// Names are judged by what the SQL front end accepts, not by being ASCII, and the same holds for
// the key column. The member does have rows for order, so its absence comes from the name alone.
TEST_F(CycleTest, ANameInAnotherScriptIsMirroredAndAReservedWordIsLeftOut) {
  primary.listings["sales"] =
      listing({{.name = text("s\xc3\xa4ljare"), .key = "n\xc3\xa5r"}, {.name = text("order")}});
  rows_on("m1", "sales\x1fs\xc3\xa4ljare", 2);
  rows_on("m1", "sales\x1forder", 2);
  for (const char* m : {"m2", "m3"}) (void)cluster.at(m, "sales\x1fs\xc3\xa4ljare");
  auto got = cycle();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "sales.s\xc3\xa4ljare");
  EXPECT_EQ((*got)[0].rows, 2u);
  // The rejected table is dropped at the listing stage, before any member is contacted.
  EXPECT_TRUE(asked("sales\x1forder").empty());
}

TEST_F(CycleTest, ALongCycleReportsProgressBetweenTables) {
  primary.listings["sales"] = listing({{.name = text("orders")}});
  rows_on("m1", "sales\x1forders", 3);
  for (const char* m : {"m2", "m3"}) (void)cluster.at(m, "sales\x1forders");
  // The clock is read at the start and then before each table, so the tables see 61 and 122
  // seconds of elapsed time, and each is more than a minute after the previous mark.
  mono_step = std::chrono::seconds(61);
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "witness: cycle in progress — 0/2 tables in sales, 0 rows applied in 61s "
                       "(now __toast__orders)",
                       "witness: cycle in progress — 1/2 tables in sales, 0 rows applied in 122s "
                       "(now orders)"}));
  // Under a minute since the cycle began: no progress line.
  lines.clear();
  // Now the two tables are reached after 29 and 58 seconds. The clock carries on from the first
  // run, since only differences count.
  mono_step = std::chrono::seconds(29);
  ASSERT_TRUE(cycle().has_value());
  EXPECT_TRUE(lines.empty());
}

// With no databases there is nothing to pull, yet the report still goes out with an empty
// document, so the primary hears from the witness.
TEST_F(CycleTest, AnEmptyDatabaseListStillReports) {
  config.databases = {};
  auto got = cycle();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(primary.sent.back(), "REGISTER WITNESS 'w''1' REGION '' WATERMARKS {}");
  EXPECT_TRUE(cluster.log.empty());
}

// All steps share one context, so the recorded stamp carries from step to step and each row
// depends on those before it.
TEST_F(CycleTest, AnOomResetStampIsAppliedOnce) {
  config.databases = {};
  const std::filesystem::path data = dir.path / "data";
  struct Step {
    Value stamp;
    bool applies;
    std::uint64_t counter_after;
  };
  // Only an integer above the recorded stamp applies. The repeat of 5000, the older 4000, the
  // string "6000" and the 0 are passed over and leave the counter at 5000; 6000 then moves it on.
  const std::vector<Step> steps = {
      {Value::from_int(5000), true, 5000},  {Value::from_int(5000), false, 5000},
      {Value::from_int(4000), false, 5000}, {text("6000"), false, 5000},
      {Value::from_int(0), false, 5000},    {Value::from_int(6000), true, 6000},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.stamp.debug_string());
    lines.clear();
    primary.oom_reset_at = s.stamp;
    ASSERT_TRUE(cycle().has_value());
    const auto applied = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      // Counted by prefix because the cycle may log other lines; the stamp itself is checked
      // further down.
      return l.starts_with("kvoril: witness applied RESET OOM COUNTER (stamped ");
    });
    EXPECT_EQ(applied, s.applies ? 1 : 0);
    if (s.applies) {
      EXPECT_TRUE(lines.front().starts_with("kvoril: witness applied RESET OOM COUNTER (stamped " +
                                            std::to_string(s.counter_after) + "): absorbed "))
          << lines.front();
    }
    // Reads the counter from disk, since it is the stored value that the next cycle compares with.
    EXPECT_EQ(kvoril_cluster::host::read_runtime_counter(data, kOomResetCounter), s.counter_after);
  }

  // A reset that cannot be recorded is logged, and the stamp stays pending.
  std::filesystem::remove_all(data / "runtime");
  { std::ofstream(data / "runtime") << "in the way"; }
  lines.clear();
  // Newer than any stamp used before, so the reset is attempted and runs into the plain file now
  // standing at the runtime path.
  primary.oom_reset_at = Value::from_int(7000);
  // A failed reset does not fail the cycle; it shows up only in the log.
  ASSERT_TRUE(cycle().has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("kvoril: witness RESET OOM COUNTER failed: ")) << lines[0];
}

}  // namespace
}  // namespace kvoril_server::witness_pull
