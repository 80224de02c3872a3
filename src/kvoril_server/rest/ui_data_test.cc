/*
 * Runs the UI's JSON builders and the status document against a real database in a temporary
 * directory and checks the answers field by field. A fixture test calls open() to build ctx, fills
 * the tables the builders read through admin() or bound(), then parses the answer with body().
 * Configuration changes go into tweak before open(), since the options move into the Context
 * there. Stored times are offsets from one wall clock reading per test, so the expected ages allow
 * only a short run time between the insert and the builder call.
 */
#include "kvoril_server/rest/ui_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "kvoril_server/duties/memtier.h"
#include "kvoril_server/rest/status.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::rest {
namespace {

using nlohmann::json;
using shared::Backend;
using shared::Context;
using shared::ContextOptions;
using DbValue = kvoril_types::value::Value;

// System clock rather than a steady one: the tables hold milliseconds since the Unix epoch, and
// the builders' ages are measured against that same base.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Expects an object: nlohmann's key() throws when the iterator belongs to an array. The names come
// out sorted, not in text order.
std::vector<std::string> keys(const json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// Keys in the order the text carries them (nlohmann sorts its own objects).
std::vector<std::string> top_keys_in_text(const std::string& text) {
  std::vector<std::string> out;
  auto doc = json::parse(text);
  std::vector<std::pair<std::size_t, std::string>> found;
  // Takes the first place where the quoted name and colon appear, so a top-level name must not
  // occur earlier inside a nested object, and the text must be compact with no space before the
  // colon.
  for (const auto& k : keys(doc)) found.emplace_back(text.find("\"" + k + "\":"), k);
  // Pairs compare by their first member, so this orders the names by their offset in the text.
  std::sort(found.begin(), found.end());
  for (auto& [pos, k] : found) out.push_back(k);
  return out;
}

// Owns the temporary directory and the Context of one test. ctx stays null until open() has
// succeeded, and an empty tweak means the default options are used.
struct UiData : ::testing::Test {
  std::filesystem::path dir;
  std::unique_ptr<Context> ctx;
  std::function<void(ContextOptions&)> tweak;

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string. The database goes
    // into a "data" directory below the unique one, which is why TearDown removes the parent of
    // dir.
    std::string pattern = (std::filesystem::temp_directory_path() / "kv_uidata_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = std::filesystem::path(pattern) / "data";
  }
  // Kept apart from SetUp so that a test can assign tweak first. A failed ASSERT returns from this
  // function only; the test body goes on with a null ctx.
  void open() {
    auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto auth = authn::AuthState::required(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    ContextOptions options;
    // The same name that admin() runs its statements under, and the reader the grants test uses to
    // see every database.
    options.config.auth.superuser = "admin";
    // Runs after the superuser is set, so a test may replace that too, and before the options are
    // moved away.
    if (tweak) tweak(options);
    ctx = std::make_unique<Context>(Backend::local(std::move(*db)), std::move(*auth),
                                    std::move(options));
  }
  void TearDown() override {
    // The Context took over the database, so it has to be destroyed before the files below it are
    // deleted.
    ctx.reset();
    std::filesystem::remove_all(dir.parent_path());
  }
  // Goes through the session entry as the superuser, with db as the current database. Failures
  // arrive as an Error in the response body, so that variant is what is checked.
  void admin(std::string_view sql, std::string db = "default") {
    auto r = shared::execute_session_via(*ctx, "admin", db, sql, shared::kConsistencyUnset, "test");
    auto* e = std::get_if<kvoril_proto::message::Error>(&r.body);
    ASSERT_EQ(e, nullptr) << sql << ": " << e->message;
  }
  // Passes typed values instead of SQL text, which lets a test store computed timestamps, whole
  // documents or a value of the wrong type in a column.
  void bound(std::string_view sql, std::vector<DbValue> params) {
    auto r = naming::exec_bound(*ctx, sql, std::move(params));
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // EXPECT is used because ASSERT cannot be used in a function that returns a value. With a wrong
  // status the text is still parsed, and parse throws if it is not JSON.
  json body(const ui::Answer& a, std::uint16_t status = 200) {
    EXPECT_EQ(a.first, status) << a.second;
    return json::parse(a.second);
  }
};

TEST_F(UiData, StandaloneStatusHasExactlyTheCommonMembers) {
  open();
  // The builder returns the server's own JSON type; writing it out and parsing it again checks the
  // text a client would get.
  std::string text = base::json::to_string_compact(status_json(*ctx));
  EXPECT_EQ(top_keys_in_text(text),
            (std::vector<std::string>{"at_rest", "client_tls", "clustered", "iwm", "ready"}));
  json doc = json::parse(text);
  EXPECT_EQ(doc["at_rest"], "off");
  EXPECT_EQ(doc["client_tls"], "off");
  EXPECT_EQ(doc["clustered"], false);
  EXPECT_EQ(doc["ready"], true);
  EXPECT_EQ(doc["iwm"],
            json::parse(R"({"disk_write_block":false,"shedding_writes":false,"state":0})"));
}

TEST_F(UiData, WitnessStatusShowsItsSettingsAndTheLastPull) {
  tweak = [](ContextOptions& o) {
    o.config.witness.enabled = true;
    o.config.witness.witness_id = "w-7";
    o.config.witness.region = "eu";
    o.config.witness.databases = {"a", "b"};
    o.config.witness.primary_sql_addrs = {"p:7070"};
    o.config.encryption.at_rest_enabled = true;
    o.config.encryption.client_tls = kvoril_config::ClientTlsMode::required;
  };
  open();
  json doc = json::parse(base::json::to_string_compact(status_json(*ctx)));
  EXPECT_EQ(doc["role"], "witness");
  // Null, not 0, stands for no completed pull as long as nothing has been stored in
  // last_pull_at_ms.
  EXPECT_TRUE(doc["last_pull_at"].is_null());
  EXPECT_EQ(doc["databases"], json::parse(R"(["a","b"])"));
  EXPECT_EQ(doc["primary_sql_addrs"], json::parse(R"(["p:7070"])"));
  EXPECT_EQ(doc["witness_id"], "w-7");
  // The tweak sets neither the interval nor the duty percentage, so these two lines pin the
  // defaults.
  EXPECT_EQ(doc["interval_secs"], 60);
  EXPECT_EQ(doc["duty_pct"], 50);
  EXPECT_EQ(doc["at_rest"], "on");
  EXPECT_EQ(doc["client_tls"], "required");

  // A successful cycle's time is shown as a number.
  ctx->last_pull_at_ms().store(1767225600123);
  // doc is a parsed snapshot from before the store, so the status has to be built again.
  doc = json::parse(base::json::to_string_compact(status_json(*ctx)));
  EXPECT_EQ(doc["last_pull_at"], 1767225600123);
}

// The cases fix the limits and the precedence. 751 of 1000 gives state 1 while 750 gives 0, and a
// zero budget gives 0 whatever is used. Shedding gives 2 even with nothing used, and a disk block
// gives 3 although shedding is also set and usage is 999 of 1000.
TEST(StatusPressure, StateFromTheGuards) {
  struct Case {
    bool disk, shedding;
    std::uint64_t used, budget, state;
  } cases[] = {
      {false, false, 751, 1000, 1}, {false, false, 750, 1000, 0}, {false, false, 5, 0, 0},
      {false, true, 0, 1000, 2},    {true, true, 999, 1000, 3},
  };
  for (const auto& c : cases) {
    json v =
        json::parse(base::json::to_string_compact(iwm_json(c.disk, c.shedding, c.used, c.budget)));
    EXPECT_EQ(v["state"], c.state) << c.used << "/" << c.budget;
    EXPECT_EQ(v["disk_write_block"], c.disk);
    EXPECT_EQ(v["shedding_writes"], c.shedding);
  }
}

TEST_F(UiData, HostsUseFreshRowsAndSampleLiveForStaleOnes) {
  open();
  admin("CREATE TABLE node_stats (PRIMARY KEY (node)) WITH (memory = true)");
  const std::int64_t now = wall_ms();
  // Inserting a node a second time replaces its row: the later part writes "local" again and still
  // expects two nodes, with the newer time.
  auto row = [&](std::string node, std::int64_t ts) {
    bound(
        "INSERT INTO node_stats (node, ts, cpu_percent, cpus, mem_total_bytes, disk_read_bps) "
        "VALUES (?, ?, 12.5, 4, 1000, -3.0)",
        {DbValue::from_string(std::move(node)), DbValue::from_int(ts)});
  };
  // At 121 seconds the row is too old to be shown, so the answer holds a live sample with age 0
  // instead of the stored values.
  row("local", now - 121000);
  json stale = body(ui::hosts_json(*ctx));
  ASSERT_EQ(stale["nodes"].size(), 1u);
  EXPECT_EQ(stale["nodes"][0]["id"], "local");
  EXPECT_EQ(stale["nodes"][0]["stale_secs"], 0);
  EXPECT_GT(stale["nodes"][0]["cpus"].get<int>(), 0) << "a live sample of this machine";

  // 120.2 seconds is still fresh and is reported as 120 whole seconds. The spare 800 ms cover the
  // time until the builder reads the clock; at 121 seconds the expected value would no longer
  // match.
  row("local", now - 120200);
  row("b-node", now + 50000);
  ui::Answer fresh_answer = ui::hosts_json(*ctx);
  // rfind with position 0 can match only at the start, so this is a prefix check: the cluster
  // object comes first in the text. Both rows store 12.5, hence the average.
  EXPECT_EQ(fresh_answer.second.rfind(R"({"cluster":{"cpu_percent_avg":12.5,)", 0), 0u)
      << fresh_answer.second;
  json fresh = body(fresh_answer);
  ASSERT_EQ(fresh["nodes"].size(), 2u);
  // "b-node" comes first although "local" was inserted before it.
  EXPECT_EQ(fresh["nodes"][0]["id"], "b-node");
  EXPECT_EQ(fresh["nodes"][0]["stale_secs"], 0) << "a future ts is not an age";
  EXPECT_EQ(fresh["nodes"][1]["id"], "local");
  EXPECT_EQ(fresh["nodes"][1]["stale_secs"], 120);
  EXPECT_EQ(fresh["nodes"][1]["cpus"], 4);
  EXPECT_EQ(fresh["nodes"][1]["disk_read_bps"], -3.0);
  EXPECT_EQ(fresh["nodes"][1]["mem_total_bytes"], 1000);
  EXPECT_EQ(fresh["nodes"][1]["reachable"], true);
  // The insert never set this column, and such a column is left out instead of being shown as
  // null.
  EXPECT_FALSE(fresh["nodes"][1].contains("mem_anon_bytes"));
  // Both searches must give the same offset, which holds when the first node object opens directly
  // with cpu_percent.
  EXPECT_EQ(fresh_answer.second.find(R"("nodes":[{"cpu_percent":)"),
            fresh_answer.second.find("\"nodes\":["))
      << "node objects start with their first sorted key";
  EXPECT_EQ(fresh["cluster"]["nodes"], 2);
  EXPECT_EQ(fresh["cluster"]["reachable"], 2);
  // The sum over both rows, 1000 + 1000.
  EXPECT_EQ(fresh["cluster"]["mem_total_bytes"], 2000);
}

TEST_F(UiData, SchemaAndInventoryFollowTheGrants) {
  open();
  admin("CREATE DATABASE sales");
  admin("CREATE DATABASE empty");
  admin("CREATE TABLE sales.orders (PRIMARY KEY (id))");
  admin("CREATE TABLE sales.items (PRIMARY KEY (id))");
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  // Index names belong to the database they are created in.
  admin("CREATE INDEX orders_by_who ON orders (who)", "sales");
  admin("CREATE INDEX items_by_sku ON items (sku)", "sales");
  admin("INSERT INTO sales.orders (id, who) VALUES (1, 'x'), (2, 'y')");
  for (std::string_view u : {"bob", "carol", "dave"})
    admin("CREATE USER " + std::string(u) + " PASSWORD 'pw'");
  // bob holds a grant on one table, carol on a whole database without tables, and dave holds none.
  admin("GRANT SELECT ON sales.orders TO bob");
  admin("GRANT SELECT ON DATABASE empty TO carol");

  // The two documents differ for carol: the schema lists her granted database with an empty table
  // list, while the inventory leaves a database without visible tables out.
  struct Case {
    std::string user, schema, inventory_dbs;
  } cases[] = {
      {"bob", R"([{"name":"sales","tables":[{"name":"orders","primary_key":"id"}]}])", "sales"},
      {"carol", R"([{"name":"empty","tables":[]}])", ""},
      {"dave", "[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    json schema = body(ui::schema_json(*ctx, c.user));
    EXPECT_EQ(schema["databases"], json::parse(c.schema));
    json inv = body(ui::inventory_json(*ctx, c.user));
    // Joining the names checks their number and order in one comparison; an empty string means no
    // database was listed.
    std::string dbs;
    for (const auto& d : inv["databases"])
      dbs += (dbs.empty() ? "" : ",") + d["name"].get<std::string>();
    EXPECT_EQ(dbs, c.inventory_dbs) << inv.dump();
  }
  // The element is copied out of the temporary document, so it stays valid after this statement.
  json bob = body(ui::inventory_json(*ctx, "bob"))["databases"][0];
  ASSERT_EQ(bob["tables"].size(), 1u);
  EXPECT_EQ(bob["tables"][0]["name"], "orders");
  EXPECT_EQ(bob["tables"][0]["kind"], "table");
  // The inventory gives the key as a list of columns, while the schema document gives primary_key
  // as a plain string.
  EXPECT_EQ(bob["tables"][0]["key"], json::parse(R"(["id"])"));
  EXPECT_TRUE(bob["tables"][0]["ttl_ms"].is_null());
  EXPECT_EQ(bob["tables"][0]["placement"], "");
  ASSERT_EQ(bob["indexes"].size(), 1u) << "the index on items stays hidden";
  EXPECT_EQ(bob["indexes"][0]["name"], "orders_by_who");
  EXPECT_EQ(bob["indexes"][0]["table"], "orders");
  EXPECT_EQ(bob["indexes"][0]["kind"], "secondary");
  EXPECT_EQ(bob["indexes"][0]["paths"], json::parse(R"(["who"])"));

  // The trailing semicolon marks the end of each name, so the searches below cannot match a mere
  // prefix of a longer name.
  json all = body(ui::schema_json(*ctx, "admin"));
  std::string names;
  for (const auto& d : all["databases"]) names += d["name"].get<std::string>() + ";";
  EXPECT_NE(names.find("default;"), std::string::npos) << names;
  EXPECT_NE(names.find("empty;"), std::string::npos) << names;
  json full = body(ui::inventory_json(*ctx, "admin"));
  // Three databases exist, but "empty" has no tables and is left out for the superuser too. That
  // leaves "default" and then "sales", whose two indexes are both visible here.
  ASSERT_EQ(full["databases"].size(), 2u);
  EXPECT_EQ(full["databases"][0]["name"], "default");
  EXPECT_EQ(full["databases"][1]["indexes"].size(), 2u);
}

TEST_F(UiData, DriversAndRestActivity) {
  open();
  // Without a drivers table the answer is an empty list, not an error.
  EXPECT_EQ(ui::drivers_json(*ctx).second, R"({"drivers":[],"rest":[]})");
  // Three requests taking 4000 microseconds together average 1333.3, shown below as 1.33 ms. Only
  // the path class that was used appears in the list.
  ctx->metrics().hot().rest_requests(metrics::PathClass::Ui).add(3);
  ctx->metrics().hot().rest_duration_us(metrics::PathClass::Ui).add(4000);
  admin("CREATE TABLE drivers (PRIMARY KEY (endpoint)) WITH (memory = true)");
  const std::int64_t now = wall_ms();
  bound(
      "INSERT INTO drivers (node, endpoint, remote_addr, auth_user, connected_at) VALUES (?, ?, ?, "
      "?, ?)",
      {DbValue::from_string("local"), DbValue::from_string("e1"), DbValue::from_string("1.2.3.4:5"),
       DbValue::from_string("bob"), DbValue::from_int(now - 65000)});
  // Leaves out node, remote_addr and connected_at and stores a number as auth_user. Absent or
  // wrongly typed text is expected as "", an absent time as 0.
  bound("INSERT INTO drivers (endpoint, auth_user) VALUES (?, ?)",
        {DbValue::from_string("e2"), DbValue::from_int(7)});
  json doc = body(ui::drivers_json(*ctx));
  EXPECT_EQ(doc["rest"], json::parse(R"([{"avg_ms":1.33,"path":"ui","requests":3}])"));
  ASSERT_EQ(doc["drivers"].size(), 2u);
  EXPECT_EQ(doc["drivers"][0]["auth_user"], "bob");
  EXPECT_EQ(doc["drivers"][0]["connected_secs"], 65);
  EXPECT_EQ(doc["drivers"][0]["remote_addr"], "1.2.3.4:5");
  // The age grows with the clock, so it is checked by a lower bound and erased before the exact
  // comparison of the rest.
  json missing = doc["drivers"][1];
  EXPECT_GE(missing["connected_secs"].get<std::int64_t>(), now / 1000) << "counted from the epoch";
  missing.erase("connected_secs");
  EXPECT_EQ(
      missing,
      json::parse(
          R"({"auth_user":"","connected_at_ms":0,"endpoint":"e2","node":"","remote_addr":""})"));
}

TEST_F(UiData, WitnessesWalkTheirWatermarks) {
  open();
  // The table does not exist yet, so the list is empty and the grace period shows its default of
  // 604800 seconds, which is 7 days.
  EXPECT_EQ(ui::witnesses_json(*ctx).second, R"({"grace_period_secs":604800,"witnesses":[]})");
  admin("CREATE TABLE witnesses (PRIMARY KEY (witness_id))");
  const std::int64_t now = wall_ms();
  using Doc = kvoril_types::value::Document;
  auto mark = [](std::int64_t rows, std::int64_t at) {
    return DbValue::from_document(Doc::from_fields(
        {{"rows", DbValue::from_int(rows)}, {"synced_at", DbValue::from_int(at)}}));
  };
  // "junk" is a string, not a document, so it is skipped. The other two give 2 tables, 5 + 7 = 12
  // rows and an oldest age of 90 seconds, the larger of 30 and 90.
  Doc marks = Doc::from_fields({{"a", mark(5, now - 30000)},
                                {"b", mark(7, now - 90000)},
                                {"junk", DbValue::from_string("x")}});
  const std::string insert =
      "INSERT INTO witnesses (witness_id, alias, region, registered_at, last_seen_at, watermarks) "
      "VALUES (?, ?, ?, ?, ?, ?)";
  // last_seen_at lies 5 seconds ahead, and the age is held at 0 instead of going negative.
  bound(insert, {DbValue::from_string("w1"), DbValue::from_string("owl"),
                 DbValue::from_string("eu"), DbValue::from_int(now - 10000),
                 DbValue::from_int(now + 5000), DbValue::from_document(std::move(marks))});
  // The whole watermarks value has the wrong type here; the witness is still listed, with no
  // tables and a null oldest age.
  bound(insert,
        {DbValue::from_string("w2"), DbValue::from_string(""), DbValue::from_string(""),
         DbValue::from_int(0), DbValue::from_int(0), DbValue::from_string("not a document")});
  json doc = body(ui::witnesses_json(*ctx));
  ASSERT_EQ(doc["witnesses"].size(), 2u);
  json w1 = doc["witnesses"][0];
  EXPECT_EQ(w1["alias"], "owl");
  EXPECT_EQ(w1["stale_secs"], 0);
  EXPECT_EQ(w1["registered_secs"], 10);
  EXPECT_EQ(w1["synced_tables"], 2);
  EXPECT_EQ(w1["synced_rows"], 12);
  EXPECT_EQ(w1["oldest_sync_secs"], 90);
  EXPECT_EQ(w1["tables"], json::parse(R"([{"rows":5,"synced_secs_ago":30,"table":"a"},
      {"rows":7,"synced_secs_ago":90,"table":"b"}])"));
  json w2 = doc["witnesses"][1];
  EXPECT_EQ(w2["synced_tables"], 0);
  EXPECT_EQ(w2["synced_rows"], 0);
  EXPECT_TRUE(w2["oldest_sync_secs"].is_null());
  EXPECT_EQ(w2["tables"], json::array());

  // A table entry without a sync time counts from 0 in the table list and in the oldest age.
  bound(insert, {DbValue::from_string("w3"), DbValue::from_string(""), DbValue::from_string(""),
                 DbValue::from_int(0), DbValue::from_int(0),
                 DbValue::from_document(
                     Doc::from_fields({{"c", DbValue::from_document(Doc::from_fields(
                                                 {{"rows", DbValue::from_int(2)}}))}}))});
  doc = body(ui::witnesses_json(*ctx));
  ASSERT_EQ(doc["witnesses"].size(), 3u);
  json w3 = doc["witnesses"][2];
  EXPECT_EQ(w3["synced_tables"], 1);
  ASSERT_TRUE(w3["oldest_sync_secs"].is_number()) << w3.dump();
  EXPECT_EQ(w3["oldest_sync_secs"], w3["tables"][0]["synced_secs_ago"]);
  EXPECT_GE(w3["oldest_sync_secs"].get<std::int64_t>(), now / 1000);
}

}  // namespace
}  // namespace kvoril_server::rest
