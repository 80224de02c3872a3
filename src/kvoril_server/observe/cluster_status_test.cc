// The status, metrics, UI, admin and session answers on a standalone node and on a cluster
// member: each surface asked in both modes, the member's answers drawn from its node.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/host/host_stats_json.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_server/observe/node_stats.h"
#include "kvoril_server/rest/runtime_metrics.h"
#include "kvoril_server/rest/status.h"
#include "kvoril_server/rest/ui_data.h"
#include "kvoril_server/session/admin.h"
#include "kvoril_server/testing/context_testing.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server {
namespace {

using kvoril_cluster::internode::Request;
using kvoril_cluster::internode::Response;
using kvoril_cluster::node::Node;
using kvoril_cluster::testing::FakePeer;
using testing::TempDir;
using Json = nlohmann::json;

// Goes through text to turn the server's JSON value into an nlohmann one, which the checks can
// index and compare. Text that is not valid JSON throws here.
Json nj(const base::json::Value& v) { return Json::parse(base::json::to_string_compact(v)); }

constexpr const char* kSelf = "127.0.0.1:7401";

// Two peers that answer status and host probes as live members would.
struct Peers {
  // ids() puts this node first and then the two peers, without sorting. Tests that compare with a
  // sorted answer sort a copy first.
  FakePeer a{"127.0.0.1"}, b{"127.0.0.1"};
  std::vector<std::string> ids() const { return {kSelf, a.address(), b.address()}; }
  void answer() {
    for (FakePeer* p : {&a, &b}) {
      // The epoch and the member list agree with the topology that member_context writes, so the
      // cluster starts without any disagreement. A test that wants one installs another reply for
      // the same op, which replaces this one.
      p->on(Request::Status::kOp,
            FakePeer::Action::reply(Response::NodeStatus{.epoch = 3, .members = ids(), .rows = 5,
                                                         .hlc_ms = 1}));
      kvoril_cluster::host::HostStats s;
      s.cpus = 2;
      p->on(Request::HostStatsProbe::kOp,
            FakePeer::Action::reply(Response::HostStats{kvoril_cluster::host::host_stats_to_json(s)}));
    }
  }
};

// Builds a cluster member over a fresh data directory, with the fake peers as its other members.
// It returns a value, so it cannot use ASSERT macros: each failure is recorded with ADD_FAILURE
// and answered with null. node_out is set only once the node exists.
std::shared_ptr<shared::Context> member_context(const std::filesystem::path& dir, Peers& peers,
                                                std::shared_ptr<Node>& node_out) {
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  {
    // The block ends the stream's life, so the file is flushed and closed before the database
    // opens the directory.
    std::ofstream topo(data / "topology");
    // The first line is the epoch, which the tests expect back as 3. Each line after it gives a
    // member's id twice, as the seed list below does.
    topo << "3\n";
    for (const auto& id : peers.ids()) topo << id << " " << id << "\n";
  }
  auto db = kvoril_engine::exec::Database::open_with_options(data, {});
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  kvoril_cluster::node::MemberList seeds;
  for (const auto& id : peers.ids()) seeds.emplace_back(id, id);
  auto config = kvoril_cluster::node::testing::config_for(kSelf, seeds);
  // Some tests count exact numbers of passes and requests, so work should start only when a test
  // calls for it.
  config.start_services = false;
  auto node = Node::create(std::move(*db), std::move(config));
  if (!node) {
    ADD_FAILURE() << node.error();
    return nullptr;
  }
  node_out = *node;
  shared::ContextOptions options;
  options.config.server.data_dir = data.string();
  // Client endpoints in the status document carry this port, not the port within a member's id.
  options.config.server.quic_port = 5999;
  return testing::context_over(shared::Backend::cluster(node_out), std::move(options));
}

// nlohmann objects iterate in key order, so the result is alphabetical however the server ordered
// its fields. Expected lists have to be written in that order too.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// Malformed text gives a discarded value here, where nj would throw.
Json parse(const std::string& text) { return Json::parse(text, nullptr, false); }

class Surfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replies are in place before the node exists, so whenever it asks a peer there is an
    // answer waiting.
    peers.answer();
    standalone = testing::make_context(solo_dir.path);
    ASSERT_TRUE(standalone);
    member = member_context(member_dir.path, peers, node);
    ASSERT_TRUE(member);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed ASSERT, and node is still null if the
    // member was never built.
    if (node) node->shutdown();
  }
  // Rows come back as "column=value" pairs joined by commas, with a semicolon between rows;
  // failures start with "error: ".
  std::string sql(shared::Context& ctx, std::string_view text) {
    return testing::run_text(ctx, "admin", text);
  }
  // Straight into the member's database: statements of a member need the cluster executor.
  void member_db(std::string_view text) {
    // The write guard lasts for this one statement and is released on return. A failed ASSERT
    // leaves only this helper, not the test that called it.
    auto db = node->db().write();
    auto done = (*db)->execute_session_statement("default", *kvoril_sql::parser::parse(text));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  // Members are destroyed in reverse order, so the node and the contexts are released before the
  // peers they talk to and the directories they store in.
  TempDir solo_dir, member_dir;
  Peers peers;
  std::shared_ptr<shared::Context> standalone, member;
  std::shared_ptr<Node> node;
};

TEST_F(Surfaces, StatusDocumentHasItsFormsMembers) {
  const Json solo = nj(rest::status_json(*standalone));
  // The whole key list is compared, so a field added to or dropped from the document fails the
  // test until the list is changed with it.
  EXPECT_EQ(keys_of(solo),
            (std::vector<std::string>{"at_rest", "client_tls", "clustered", "iwm", "ready"}));

  // Never refreshed before: the first answer fills the cache.
  EXPECT_FALSE(member->status().read()->refreshed_at.has_value());
  const Json doc = nj(rest::status_json(*member));
  EXPECT_TRUE(member->status().read()->refreshed_at.has_value());
  EXPECT_EQ(keys_of(doc),
            (std::vector<std::string>{
                "at_rest", "client_tls", "cluster_name", "clustered", "configured",
                "configured_not_in_ring", "endpoints", "epoch", "hints_pending", "internode_auth",
                "iwm", "members", "node_aliases", "node_id", "peers", "read_consistency", "ready",
                "replication_factor", "resharding", "resync_progress", "resync_source",
                "resyncing", "resyncing_endpoints", "ring_not_configured", "self_in_ring",
                "witnesses", "write_consistency"}));
  const std::string text = doc.dump();
  EXPECT_EQ(doc["clustered"], true) << text;
  EXPECT_EQ(doc["cluster_name"], "") << text;
  EXPECT_EQ(doc["node_id"], kSelf);
  EXPECT_EQ(doc["members"], 3u);
  EXPECT_EQ(doc["epoch"], 3u);
  EXPECT_EQ(doc["ready"], true);
  EXPECT_EQ(doc["self_in_ring"], true);
  EXPECT_EQ(doc["internode_auth"], "none");
  EXPECT_EQ(doc["endpoints"].size(), 3u);
  // An endpoint is the member's host joined to the client port, so 7401 in the id becomes 5999
  // here. All three members share a host and are still listed three times, whereas
  // resyncing_endpoints folds duplicates into one.
  EXPECT_EQ(doc["endpoints"][0], "127.0.0.1:5999");
  // Three members give two peers, because the node does not list itself.
  ASSERT_EQ(doc["peers"].size(), 2u);
  EXPECT_EQ(keys_of(doc["peers"][0]),
            (std::vector<std::string>{"hints_pending", "id", "in_config", "in_ring", "lag_ms"}));
  EXPECT_TRUE(doc["witnesses"].empty());
  EXPECT_EQ(doc["iwm"]["state"], 0u);
}

TEST_F(Surfaces, StatusListsResyncingMembersByClientEndpoint) {
  EXPECT_TRUE(nj(rest::status_json(*member))["resyncing_endpoints"].empty());
  // The list draws on two sources: this node's own flag, and the cached host stats of other nodes.
  node->resyncing = true;
  kvoril_cluster::host::HostStats peer;
  peer.resyncing = true;
  (*node->host_cache.lock())[peers.b.address()] = {peer, std::chrono::steady_clock::now(), true};
  // This node and the peer share a host: one endpoint, on the client port of "endpoints".
  EXPECT_EQ(nj(rest::status_json(*member))["resyncing_endpoints"],
            Json::parse(R"(["127.0.0.1:5999"])"));
  (*node->host_cache.lock())["10.1.2.3:7001"] = {peer, std::chrono::steady_clock::now(), true};
  // With its own flag cleared, this node no longer counts, yet its endpoint stays because peer b
  // is on the same host. The entry just cached is not a member and is listed all the same, with
  // its port 7001 replaced by 5999.
  node->resyncing = false;
  EXPECT_EQ(nj(rest::status_json(*member))["resyncing_endpoints"],
            Json::parse(R"(["10.1.2.3:5999","127.0.0.1:5999"])"));
}

TEST_F(Surfaces, StatusCacheIsFilledOnlyOnAMember) {
  shared::refresh_status_cache(*standalone);
  EXPECT_FALSE(standalone->status().read()->refreshed_at.has_value());
  // This refresh has to come before the cache is edited below. On a cache never refreshed,
  // status_json would do the first fill itself and could replace the values the test puts in.
  shared::refresh_status_cache(*member);
  EXPECT_TRUE(member->status().read()->refreshed_at.has_value());

  // What a refresh stored is what the page shows: names, aliases (one per id, the last given)
  // and witness rows with their ages.
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  {
    // The guard is confined to this block so that it is released before status_json reads the same
    // cache.
    auto cache = member->status().write();
    cache->cluster_name = "orion";
    cache->aliases = {{"b", "second"}, {"a", "first"}, {"b", "again"}};
    cache->witnesses = {{.id = "w1", .alias = "north", .region = "eu", .registered_ms = 1000,
                         .last_seen_ms = now_ms - 5000, .watermarks = {}},
                        {.id = "w2", .alias = "", .region = "", .registered_ms = 0,
                         .last_seen_ms = now_ms + 60000, .watermarks = {}}};
  }
  const Json doc = nj(rest::status_json(*member));
  EXPECT_EQ(doc["cluster_name"], "orion");
  EXPECT_EQ(doc["node_aliases"], Json::parse(R"({"a":"first","b":"again"})"));
  ASSERT_EQ(doc["witnesses"].size(), 2u);
  const Json& w = doc["witnesses"][0];
  EXPECT_EQ(w["witness_id"], "w1");
  EXPECT_EQ(w["region"], "eu");
  EXPECT_EQ(w["registered_at"], 1000);
  // A witness without watermarks has an unknown sync age, reported as null rather than 0.
  EXPECT_TRUE(w["sync_age_secs"].is_null());
  // The witness was last seen 5000 ms before now_ms was taken, so its age is at least 5 seconds.
  // The upper bound leaves room for the time that passes before the answer is built.
  EXPECT_GE(w["seen_age_secs"].get<std::uint64_t>(), 5u);
  EXPECT_LE(w["seen_age_secs"].get<std::uint64_t>(), 6u);
  // Both times are unsigned, so a plain subtraction would wrap to a huge age; the answer has to
  // stop at 0.
  EXPECT_EQ(doc["witnesses"][1]["seen_age_secs"], 0u);  // last seen in the future
}

TEST_F(Surfaces, AdminStatusAndShowCluster) {
  auto [solo_code, solo_body] = admin::handle(*standalone, "admin", admin::Status{});
  EXPECT_EQ(solo_code, 200);
  // A standalone node answers with success and this single field, not with an error.
  EXPECT_EQ(base::json::to_string_compact(solo_body), R"({"clustered":false})");
  EXPECT_EQ(sql(*standalone, "SHOW CLUSTER"), "key=clustered,value=false");

  auto [code, raw] = admin::handle(*member, "admin", admin::Status{});
  ASSERT_EQ(code, 200) << base::json::to_string_compact(raw);
  const Json body = nj(raw);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"clustered", "configured", "discrepancies",
                                                     "epoch", "members", "node_id", "peers",
                                                     "replication_factor", "resharding",
                                                     "resync_progress", "resyncing",
                                                     "self_in_ring"}));
  std::vector<std::string> members;
  for (const auto& m : body["members"]) members.push_back(m.get<std::string>());
  auto want = peers.ids();
  // The answer lists members in sorted order, while ids() begins with this node.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(members, want);
  ASSERT_EQ(body["peers"].size(), 2u);
  // Either peer may come first. Both were given the same replies, so the checks hold for whichever
  // it is.
  const Json& peer = body["peers"][0];
  EXPECT_EQ(peer["reachable"], true);
  EXPECT_EQ(peer["lists_self"], true);
  EXPECT_EQ(peer["reported_epoch"], 3u);
  EXPECT_EQ(peer["reported_members"], 3u);
  EXPECT_EQ(peer["rows"], 5u);
  EXPECT_TRUE(body["discrepancies"]["membership_disagreement"].empty());

  const std::string rows = sql(*member, "SHOW CLUSTER");
  EXPECT_NE(rows.find("key=clustered,value=true"), std::string::npos) << rows;
  EXPECT_NE(rows.find(std::string("key=node_id,value=") + kSelf), std::string::npos) << rows;
  for (const auto& id : peers.ids())
    EXPECT_NE(rows.find("value=" + id), std::string::npos) << rows;

  // A peer that stopped listing this node disagrees.
  peers.a.on(Request::Status::kOp, FakePeer::Action::reply(Response::NodeStatus{
                                       .epoch = 3, .members = {peers.a.address()}}));
  // The second call already sees peer a's new reply, so peers are asked again for each status
  // request. Peer b still lists all three members, which leaves exactly one disagreement.
  const Json body2 = nj(admin::handle(*member, "admin", admin::Status{}).second);
  ASSERT_EQ(body2["discrepancies"]["membership_disagreement"].size(), 1u);
  EXPECT_EQ(body2["discrepancies"]["membership_disagreement"][0], peers.a.address());
  // Membership changes run here: a joiner nobody answers for fails the add with its cause, and
  // an id that is no member is removed at once; a reclaim with nothing to drop counts 0.
  auto [add_code, add_body] = admin::handle(*member, "admin", admin::AddNode{"127.0.0.1:9"});
  EXPECT_EQ(add_code, 400);
  EXPECT_EQ(nj(add_body)["error"], "cluster error: joiner unreachable");
  auto [rm_code, rm_body] = admin::handle(*member, "admin", admin::RemoveNode{"127.0.0.1:8"});
  EXPECT_EQ(rm_code, 200) << base::json::to_string_compact(rm_body);
  EXPECT_EQ(nj(rm_body)["removed"], "127.0.0.1:8");
  EXPECT_EQ(nj(rm_body)["ok"], true);
  auto [rc_code, rc_body] = admin::handle(*member, "admin", admin::Reclaim{});
  EXPECT_EQ(rc_code, 200);
  EXPECT_EQ(nj(rc_body), Json::parse(R"({"ok":true,"reclaimed":0})"));
}

// /admin/reclaim and RECLAIM drop here the rows an owner confirms, then ask every peer to
// reclaim too; a local failure answers 400 with its text and asks no peer.
TEST_F(Surfaces, ReclaimAnswersTheLocalCountOrItsError) {
  member_db("CREATE TABLE t (PRIMARY KEY (id))");
  // The table is placed on peer a alone, so rows stored on this node are surplus copies, the kind
  // a reclaim may drop.
  member_db("ALTER TABLE t SET (nodes = ['" + peers.a.address() + "'])");
  namespace tv = kvoril_types::value;
  // A row key is the encoding of an array of key values, even for a single column. The fake owner
  // below uses the same function to recognise row 1.
  auto key = [](std::int64_t id) {
    return tv::Value::from_array(tv::Array{tv::Value::from_int(id)}).encode_key();
  };
  for (std::int64_t id : {1, 2}) {
    tv::Document doc;
    doc.insert("id", tv::Value::from_int(id));
    // Writes straight into this node's storage, although peer a owns the table. The stamps are
    // 1000 with counter 1 for row 1 and 1000 with counter 2 for row 2.
    ASSERT_TRUE(node->apply_write_local("t", key(id), tv::Value::encode_document(doc),
                                        {1000, static_cast<std::uint32_t>(id)}));
  }
  // The owner holds row 1 as stamped here and row 2 only at an older stamp.
  peers.a.on(Request::Get::kOp, FakePeer::Action::answer_with([&](const Request& r) -> Response {
               const auto& get = std::get<Request::Get>(r.kind);
               // Row 1 gets the stamp 1000/1, equal to the local one, so the owner has it and the
               // local copy can go. Row 2 gets 999/1, older than the local 1000/2, so dropping it
               // would lose the newer write and it must stay.
               const kvoril_storage::hlc::Hlc stamp{get.key == key(1) ? 1000u : 999u, 1};
               // The value bytes are empty, yet row 1 is still dropped: the decision rests on the
               // stamp, not on comparing contents.
               return Response::Get{std::tuple(std::vector<std::uint8_t>{}, stamp, true)};
             }));
  // Counts the reclaim requests a peer has received since the test began, so the numbers expected
  // below are running totals.
  auto reclaims = [&](FakePeer& p) {
    std::size_t n = 0;
    for (const auto& r : p.received()) n += r.opcode() == Request::Reclaim::kOp ? 1 : 0;
    return n;
  };
  auto [code, body] = admin::handle(*member, "admin", admin::Reclaim{});
  EXPECT_EQ(code, 200) << base::json::to_string_compact(body);
  EXPECT_EQ(nj(body), Json::parse(R"({"ok":true,"reclaimed":1})"));
  EXPECT_EQ(reclaims(peers.a), 1u);
  EXPECT_EQ(reclaims(peers.b), 1u);
  {
    // The read guard ends with this block, before the next statement needs the database.
    auto db = node->db().read();
    auto rows = (*db)->table_engines().at("t")->scan();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().key, key(2));
  }
  // Row 1 is already gone and the owner still holds only an older row 2, so a second run drops
  // nothing. It asks the peers again nonetheless, which brings their totals to 2.
  EXPECT_EQ(sql(*member, "RECLAIM"), "key=ok,value=true;key=reclaimed,value=0");

  // Everything that needs a working database has to come before this, because the lock stays
  // poisoned for the rest of the test.
  kvoril_cluster::node::testing::poison(node->db());
  auto [bad_code, bad_body] = admin::handle(*member, "admin", admin::Reclaim{});
  EXPECT_EQ(bad_code, 400);
  EXPECT_EQ(nj(bad_body)["error"], "cluster error: local lock poisoned");
  // Still 2, one from each run that succeeded: the failed run stopped before asking anyone.
  EXPECT_EQ(reclaims(peers.a), 2u);
}

// /admin/repair and REPAIR CLUSTER run a full sweep here, then ask each peer for one; they
// answer this member's count, or 400 with the pass's error, when no peer is asked.
TEST_F(Surfaces, RepairAnswersTheLocalCountOrThePassError) {
  member_db("CREATE TABLE t (PRIMARY KEY (id))");
  const auto key = kvoril_types::value::Value::from_array(
                       kvoril_types::value::Array{kvoril_types::value::Value::from_int(1)})
                       .encode_key();
  kvoril_types::value::Document doc;
  doc.insert("id", kvoril_types::value::Value::from_int(1));
  // Only this node stores the row, so a sweep has exactly one thing to send to a peer that lacks
  // it.
  ASSERT_TRUE(node->apply_write_local("t", key, kvoril_types::value::Value::encode_document(doc),
                                      {1000, 0}));
  // Peer a holds nothing and takes what it is sent; peer b serves no repair requests at all.
  peers.a.on(Request::RepairDigestAsOf::kOp,
             FakePeer::Action::reply(Response::Digest{std::vector<std::uint64_t>(4096, 0)}));
  peers.a.on(Request::ScanPage::kOp, FakePeer::Action::reply(Response::Scan{}));
  // The batch is acknowledged but not kept, so peer a looks just as empty to the next sweep.
  peers.a.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  // This op is the request that a peer run its own sweep, separate from the digest, scan and batch
  // traffic of the sweep made here. Peer b can therefore answer it while serving none of the
  // others.
  for (FakePeer* p : {&peers.a, &peers.b}) {
    p->on(Request::Repair::kOp, FakePeer::Action::reply(Response::Ack{}));
  }
  auto repairs = [&](FakePeer& p) {
    std::size_t n = 0;
    for (const auto& r : p.received()) n += r.opcode() == Request::Repair::kOp ? 1 : 0;
    return n;
  };
  auto [code, body] = admin::handle(*member, "admin", admin::Repair{});
  EXPECT_EQ(code, 200);
  // One row sent to peer a counts as 1. Peer b's refusal to serve the sweep neither fails the pass
  // nor changes the count.
  EXPECT_EQ(nj(body), Json::parse(R"({"ok":true,"repaired":1})"));
  EXPECT_EQ(repairs(peers.a), 1u);
  EXPECT_EQ(repairs(peers.b), 1u);
  // The count is 1 again, not 0, because peer a never stored the row it acknowledged.
  EXPECT_EQ(sql(*member, "REPAIR CLUSTER"), "key=ok,value=true;key=repaired,value=1");
  // The admin call and the SQL statement each ran one pass.
  EXPECT_EQ(node->repair_passes.load(), 2u);

  // Comes last because no later pass can use the database once its lock is poisoned.
  kvoril_cluster::node::testing::poison(node->db());
  auto [bad_code, bad_body] = admin::handle(*member, "admin", admin::Repair{});
  EXPECT_EQ(bad_code, 400);
  EXPECT_EQ(nj(bad_body)["error"], "cluster error: local lock poisoned");
  EXPECT_EQ(repairs(peers.a), 2u);
}

TEST_F(Surfaces, UiHostsMetaAndInventory) {
  const Json solo_meta = parse(rest::ui::meta_json(*standalone));
  EXPECT_EQ(solo_meta["clustered"], false);
  // The metadata leaves a standalone node's id empty, while the host list below calls the same
  // node "local".
  EXPECT_EQ(solo_meta["node_id"], "");
  const Json meta = parse(rest::ui::meta_json(*member));
  EXPECT_EQ(meta["clustered"], true);
  EXPECT_EQ(meta["node_id"], kSelf);

  const Json solo_hosts = parse(rest::ui::hosts_json(*standalone).second);
  ASSERT_EQ(solo_hosts["nodes"].size(), 1u);
  EXPECT_EQ(solo_hosts["nodes"][0]["id"], "local");
  auto [code, text] = rest::ui::hosts_json(*member);
  ASSERT_EQ(code, 200);
  const Json hosts = parse(text);
  std::vector<std::string> ids;
  for (const auto& n : hosts["nodes"]) {
    // The ids are collected in the order given and compared with a sorted list, so the page's
    // order is checked along with its contents.
    ids.push_back(n["id"].get<std::string>());
    EXPECT_EQ(n["reachable"], true) << text;
  }
  auto want = peers.ids();
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // The count includes this node as well as the two peers.
  EXPECT_EQ(hosts["cluster"]["reachable"], 3u);

  member_db("CREATE TABLE t (PRIMARY KEY (id))");
  auto [inv_code, inv] = rest::ui::inventory_json(*member, "admin");
  EXPECT_EQ(inv_code, 200) << inv;
  EXPECT_NE(inv.find("\"name\":\"t\""), std::string::npos) << inv;
  EXPECT_EQ(rest::ui::inventory_json(*standalone, "admin").first, 200);
}

TEST_F(Surfaces, RuntimeMetricsComeFromTheNode) {
  shared::collect_runtime_metrics(*standalone);
  EXPECT_EQ(standalone->metrics().get("kvoril_cluster_members"), 0u);

  node->counters.writes_total = 7;
  node->counters.read_quorum_failures = 2;
  node->counters.jobs_ok = 4;
  node->counters.jobs_failed = 1;
  // One hint on disk and two in memory for peer b must add up to 3 in the total, while the gauge
  // for that peer shows only the 2 in memory.
  node->disk_hints = 1;
  // Lag is this mark less the last stamp the peer acknowledged: 500 - 450 = 50 ms for peer a.
  node->write_high_water_ms = 500;
  (*node->acked.lock())[peers.a.address()] = kvoril_storage::hlc::Hlc{450, 0};
  (*node->hints.lock())[peers.b.address()].resize(2);
  // The time is stored in whole seconds, so the age read below can be 1 instead of 0 when a second
  // boundary falls in between.
  node->set_last_maint_pass_secs(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count()));
  // The gauges are filled from the node by this call, so each value set above has to be in place
  // before it.
  shared::collect_runtime_metrics(*member);
  auto& m = member->metrics();
  EXPECT_EQ(m.get("kvoril_cluster_members"), 3u);
  EXPECT_EQ(m.get("kvoril_membership_epoch"), 3u);
  EXPECT_EQ(m.get("kvoril_cluster_hints_pending"), 3u);
  EXPECT_EQ(m.get("kvoril_cluster_writes_total{consistency=\"quorum\"}"), 7u);
  EXPECT_EQ(m.get("kvoril_cluster_quorum_failures_total{kind=\"read\"}"), 2u);
  // Runs include failures: 4 that succeeded and 1 that failed.
  EXPECT_EQ(m.get("kvoril_jobs_runs_total"), 5u);
  EXPECT_EQ(m.get("kvoril_cluster_hints_pending_peer{peer=\"" + peers.b.address() + "\"}"), 2u);
  EXPECT_EQ(m.get("kvoril_cluster_replication_lag_ms{peer=\"" + peers.a.address() + "\"}"), 50u);
  EXPECT_LE(m.get("kvoril_flusher_last_tick_age_seconds"), 1u);
  EXPECT_EQ(m.get("kvoril_ae_interval_seconds"), 60u);
}

TEST_F(Surfaces, OomResetAndNodeStatsRows) {
  EXPECT_EQ(sql(*standalone, "RESET OOM COUNTER ON 'nope'"),
            "error: no cluster member named 'nope' (standalone node id: local)");
  // The error names the valid choices in the order of ids(), with this node first.
  EXPECT_EQ(sql(*member, "RESET OOM COUNTER ON 'nope'"),
            "error: no cluster member named 'nope' (members: " + peers.ids()[0] + ", " +
                peers.ids()[1] + ", " + peers.ids()[2] + ")");
  // The node accepts its own id as a target and answers with a result row.
  EXPECT_EQ(sql(*member, std::string("RESET OOM COUNTER ON '") + kSelf + "'"),
            std::string("node=") + kSelf + ",absorbed=0,status=ok");

  // The times and the host probe are all passed in, so an hour seems to have gone by between
  // construction and tick without any waiting, and no real host is measured.
  node_stats::Collector c(std::chrono::steady_clock::now() - std::chrono::hours(1),
                          [](const std::string&) { return kvoril_cluster::host::HostStats{}; });
  ASSERT_TRUE(c.tick(*standalone, std::chrono::steady_clock::now(), 1000));
  // The tick must come first: it stores the sample as a row that an ordinary SELECT can read, and
  // one tick on a standalone node leaves one row.
  EXPECT_EQ(sql(*standalone, "SELECT node FROM node_stats"), "node=local");
}

}  // namespace
}  // namespace kvoril_server
