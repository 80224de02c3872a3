// The internode dispatcher against an in-process member: guard order, lock disciplines, the
// witness allow-list, replica batches and the deferred index upkeep they hand on.

#include "kvoril_cluster/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "kvoril_cluster/host/host_stats_json.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/write/index_test_util.h"
#include "kvoril_engine/exec/write/maintenance.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/kill_loop.h"
#include "kvoril_sql/parser.h"

namespace kvoril_cluster::dispatch {
namespace {

namespace fs = std::filesystem;
using internode::Request;
using internode::Response;
using node::Node;
using transport::PeerRole;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kId = "127.1.0.1:7001";

using kvoril_engine::exec::testing::entries;
using kvoril_engine::exec::testing::row_of;
using kvoril_types::value::Value;

Bytes pk(std::int64_t id) {
  return Value::from_array(kvoril_types::value::Array{Value::from_int(id)}).encode_key();
}

// The entries the stored live rows give.
std::set<Bytes> expected(const std::vector<internode::Row>& rows) {
  std::set<Bytes> out;
  for (const auto& r : rows) {
    if (!r.present) continue;
    auto doc = kvoril_engine::exec::decode_stored_doc(r.document);
    EXPECT_TRUE(doc);
    const Value* v = doc ? doc->get("v") : nullptr;
    out.insert(kvoril_engine::exec::index_entry_key({v ? *v : Value::null()}, r.key));
  }
  return out;
}

struct Member {
  node::testing::TempDir dir;
  std::shared_ptr<Node> node;

  Member() : Member(kvoril_engine::exec::FeatureLayers{}) {}
  // Opens (or reopens) the member at `at`, the fixture's own directory when empty.
  explicit Member(kvoril_engine::exec::FeatureLayers layers, const fs::path& at = {},
                  kvoril_engine::exec::ApplyLoopOptions loop = {
                      .wait = std::chrono::milliseconds(5)}) {
    auto db = kvoril_engine::exec::Database::open_with_options(at.empty() ? dir.path : at, {},
                                                               std::move(layers));
    EXPECT_TRUE(db) << db.error().to_string();
    // t carries an index, so its replica writes leave upkeep; plain has none.
    for (const char* sql : {"CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id))",
                            "CREATE INDEX IF NOT EXISTS ix ON t (v)",
                            "CREATE TABLE IF NOT EXISTS plain (PRIMARY KEY (id))"}) {
      auto st = kvoril_sql::parser::parse(sql);
      EXPECT_TRUE(st && (*db)->execute_statement(std::move(*st))) << sql;
    }
    auto config =
        node::testing::config_for(std::string(kId), {{std::string(kId), std::string(kId)}});
    config.start_services = false;
    config.apply_loop = loop;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }

  Response call(Request r, PeerRole role = PeerRole::Member) { return node->apply_local(r, role); }

  // The rows of a table as a member's scan page gives them.
  std::vector<internode::Row> rows(const std::string& table) {
    auto r = call(Request::ScanPage{table, std::nullopt, 100000});
    auto* scan = std::get_if<Response::Scan>(&r.kind);
    EXPECT_TRUE(scan);
    return scan ? scan->rows : std::vector<internode::Row>{};
  }

  void settle() { ASSERT_TRUE(node->maintenance_applier().drain(std::chrono::seconds(20))); }

  bool index_matches(const std::string& table = "t") {
    const auto want = expected(rows(table));
    auto db = node->db().write();
    return entries(**db, "ix") == want;
  }
};

std::string err_text(const Response& r) {
  auto* e = std::get_if<Response::Err>(&r.kind);
  return e ? e->text : "(not an Err)";
}
bool is_ack(const Response& r) { return std::holds_alternative<Response::Ack>(r.kind); }

Request put(std::string table, std::int64_t id, std::int64_t v, std::uint64_t wall) {
  return Request::Put{std::move(table), pk(id), row_of(id, v), {wall, 0}};
}
Request batch(std::string table, std::int64_t first, std::int64_t n, std::uint64_t wall) {
  Request::Batch b{std::move(table), {}};
  for (std::int64_t i = first; i < first + n; ++i) {
    b.rows.push_back({pk(i), row_of(i, i % 7), {wall + static_cast<std::uint64_t>(i), 0}, true});
  }
  return b;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---- Guards ----

TEST(DispatchGuards, MemoryBeforeDiskBeforeBulkGate) {
  Member m;
  const std::string mem = "cluster error: memory pressure: node is shedding writes, retry";
  const std::string disk = "cluster error: disk full: node is blocking writes, retry";
  auto& rejections = m.node->disk_guard.rejections;

  // Memory shedding answers first and the disk guard is not consulted.
  m.node->memory_guard.over = true;
  m.node->disk_guard.blocked = true;
  for (const Request& r :
       {put("t", 1, 1, 10), Request(Request::Delete{"t", pk(1), {11, 0}}), batch("t", 1, 3, 12)}) {
    EXPECT_EQ(err_text(m.call(r)), mem);
  }
  EXPECT_EQ(rejections.load(), 0u);

  // The disk guard refuses Put, Batch, TsAppend and TsMerge, each counted; Delete goes on.
  m.node->memory_guard.over = false;
  internode::Sample s{{{"__name__", "m"}}, 1, 1.0};
  const std::vector<Request> refused = {put("t", 1, 1, 10), batch("t", 1, 3, 12),
                                        Request::TsAppend{"ts", {s}}, Request::TsMerge{"ts", {s}}};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(err_text(m.call(refused[i])), disk) << i;
    EXPECT_EQ(rejections.load(), i + 1);
  }
  EXPECT_TRUE(is_ack(m.call(Request::Delete{"t", pk(1), {20, 0}})));
  EXPECT_EQ(rejections.load(), refused.size());
  EXPECT_TRUE(m.rows("t").size() == 1 && !m.rows("t")[0].present);

  // With no permit to be had, a guard-refused batch still answers at once: the gate is untouched.
  m.node->bulk_gate.lock()->max = 0;
  const auto start = Clock::now();
  EXPECT_EQ(err_text(m.call(batch("t", 1, 3, 30))), disk);
  EXPECT_LT(seconds_since(start), 1.0);
}

// ---- Lock disciplines ----

TEST(DispatchLocks, HeldWriteLockGivesEachKindItsAnswer) {
  Member m;
  ASSERT_TRUE(is_ack(m.call(batch("plain", 0, 5, 100))));
  ASSERT_EQ(std::get<Response::NodeStatus>(m.call(Request::Status{}).kind).rows, 5u);
  m.node->cached_data_bytes = 4242;

  std::atomic<bool> held{false};
  std::thread writer([&] {
    auto w = m.node->db().write();
    held = true;
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();

  Response get, status, bytes, page;
  double get_s = 0, page_s = 0;
  std::thread a([&] {
    get = m.call(Request::Get{"plain", pk(1)});
    get_s = seconds_since(start);
  });
  std::thread b([&] { status = m.call(Request::Status{}); });
  std::thread c([&] { bytes = m.call(Request::DataBytes{}); });
  std::thread d([&] {
    page = m.call(Request::ScanPage{"plain", std::nullopt, 100});
    page_s = seconds_since(start);
  });
  for (auto* t : {&a, &b, &c, &d, &writer}) t->join();

  EXPECT_EQ(err_text(get), "busy: engine write-locked, retry");
  EXPECT_GT(get_s, 1.3);
  EXPECT_LT(get_s, 2.5);
  const auto& st = std::get<Response::NodeStatus>(status.kind);
  EXPECT_EQ(st.rows, 0u);
  EXPECT_EQ(st.members, std::vector<std::string>{std::string(kId)});
  EXPECT_EQ(std::get<Response::DataBytes>(bytes.kind).bytes, 4242u);
  EXPECT_GT(page_s, 2.5);
  EXPECT_EQ(std::get<Response::Scan>(page.kind).rows.size(), 5u);
}

TEST(DispatchLocks, PoisonedLockIsBusyForBoundedAndPoisonedForBlocking) {
  Member m;
  node::testing::poison(m.node->db());
  const auto start = Clock::now();
  EXPECT_EQ(err_text(m.call(Request::Get{"plain", pk(1)})), "busy: engine write-locked, retry");
  EXPECT_EQ(
      err_text(m.call(Request::Execute{"default", "CREATE TABLE x (PRIMARY KEY (id))", {1, 0}})),
      "busy: engine write-locked, retry");
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_EQ(err_text(m.call(Request::ScanPage{"plain", std::nullopt, 10})), "local lock poisoned");
  EXPECT_EQ(err_text(m.call(Request::FinishGlobalBackfill{"g"})), "local lock poisoned");
  EXPECT_EQ(err_text(m.call(Request::SchemaSync{})), "cluster error: local lock poisoned");
  EXPECT_EQ(err_text(m.call(put("plain", 1, 1, 5))), "cluster error: local lock poisoned");
  EXPECT_EQ(std::get<Response::NodeStatus>(m.call(Request::Status{}).kind).rows, 0u);
}

// ---- Bulk gate and batches ----

TEST(BulkGate, WaitsForAFreedPermitAndGivesUpAtItsDeadline) {
  base::Mutex<replica::BulkGateState> state{"bulk gate lock"};
  base::Condvar wake;
  state.lock()->max = 1;
  replica::BulkGate gate(state, wake);
  auto first = gate.acquire();
  ASSERT_TRUE(first);

  // A clock that runs three seconds per reading passes the deadline without any real wait.
  auto fake = Clock::now();
  replica::BulkGate fast(state, wake, [&] { return fake += std::chrono::seconds(3); });
  const auto start = Clock::now();
  EXPECT_FALSE(fast.acquire());
  EXPECT_LT(seconds_since(start), 0.5);

  std::thread release([p = std::move(*first)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto dropped = std::move(p);
  });
  first.reset();
  auto second = gate.acquire();
  EXPECT_TRUE(second);
  release.join();
  EXPECT_EQ(state.lock()->in_flight, 1u);
  second.reset();
  EXPECT_EQ(state.lock()->in_flight, 0u);
}

TEST(DispatchBatch, SaturatedGateAnswersBusyAndAppliesNothing) {
  Member m;
  const std::uint64_t max = m.node->bulk_gate.lock()->max;
  std::vector<replica::BulkPermit> held;
  for (std::uint64_t i = 0; i < max; ++i)
    held.push_back(std::move(*m.node->bulk_gate_for().acquire()));
  const auto start = Clock::now();
  EXPECT_EQ(err_text(m.call(batch("plain", 0, 3, 10))), "busy: bulk appliers saturated, retry");
  EXPECT_GT(seconds_since(start), 1.9);
  EXPECT_TRUE(m.rows("plain").empty());
  held.clear();
  EXPECT_TRUE(is_ack(m.call(batch("plain", 0, 3, 10))));
  EXPECT_EQ(m.rows("plain").size(), 3u);
  EXPECT_EQ(m.node->bulk_gate.lock()->in_flight, 0u);
}

std::uint64_t wal_fsyncs(Member& m) {
  auto db = m.node->db().read();
  return kvoril_engine::exec::stats(**db, false).wal_fsyncs;
}

TEST(DispatchBatch, ChunksSyncOnceAndSkipVersionsNotNewer) {
  Member m;
  const std::uint64_t before = wal_fsyncs(m);
  ASSERT_TRUE(is_ack(m.call(batch("plain", 0, 65, 1000))));
  EXPECT_EQ(wal_fsyncs(m) - before, 1u);
  EXPECT_EQ(m.rows("plain").size(), 65u);

  // Equal stamps apply nothing; an older one neither; a newer one does.
  Request::Batch b{"plain", {}};
  b.rows.push_back({pk(1), row_of(1, 99), {1001, 0}, true});  // equal
  b.rows.push_back({pk(2), row_of(2, 99), {1001, 5}, true});  // older than (1002, 0)
  b.rows.push_back({pk(3), row_of(3, 99), {1003, 1}, true});  // newer
  const std::uint64_t mid = wal_fsyncs(m);
  ASSERT_TRUE(is_ack(m.call(Request::Batch{"plain", {b.rows[0]}})));
  EXPECT_EQ(wal_fsyncs(m), mid);  // nothing was written, nothing synced
  ASSERT_TRUE(is_ack(m.call(b)));
  auto rows = m.rows("plain");
  ASSERT_EQ(rows.size(), 65u);
  EXPECT_EQ(rows[1].document, row_of(1, 1 % 7));
  EXPECT_EQ(rows[2].document, row_of(2, 2 % 7));
  EXPECT_EQ(rows[3].document, row_of(3, 99));
  EXPECT_EQ(rows[3].stamp, (internode::Hlc{1003, 1}));
  // The received stamps are observed by the clocks that stamp this node's own writes.
  EXPECT_GE(m.node->hlc.peek().physical, 1064u);
}

// ---- Deferred maintenance ----

TEST(DispatchMaintenance, ReplicaUpkeepRunsThroughTheApplier) {
  Member m;
  ASSERT_TRUE(is_ack(m.call(batch("t", 0, 300, 5000))));
  for (std::int64_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(is_ack(m.call(put("t", i, 100 + i, 9000 + static_cast<std::uint64_t>(i)))));
  }
  ASSERT_TRUE(is_ack(m.call(Request::Delete{"t", pk(299), {9999, 0}})));
  m.settle();
  EXPECT_EQ(m.node->maint_backlog(), 0u);
  EXPECT_TRUE(m.index_matches());
  {
    auto db = m.node->db().read();
    EXPECT_EQ((*db)->applied_watermarks().at("t"), (internode::Hlc{9999, 0}));
  }

  // Once the applier has ended, a replica write answers its error; its upkeep is still done.
  m.node->maintenance_applier().shutdown();
  EXPECT_EQ(err_text(m.call(put("t", 7, 555, 20000))), "cluster error: maintenance applier gone");
  EXPECT_EQ(m.node->maint_backlog(), 0u);
  EXPECT_TRUE(m.index_matches());
  // A table without indexes leaves no upkeep, so nothing depends on the applier.
  EXPECT_TRUE(is_ack(m.call(put("plain", 7, 555, 20001))));
}

// ---- Witness connections ----

TEST(DispatchWitness, WitnessMayOnlyPullWhileAMemberIsServed) {
  Member m;
  ASSERT_TRUE(is_ack(m.call(batch("plain", 0, 2500, 100))));

  // The pulls a witness makes.
  EXPECT_TRUE(
      std::holds_alternative<Response::Pong>(m.call(Request::Ping{}, PeerRole::Witness).kind));
  auto seq = m.call(Request::TableSeq{"plain"}, PeerRole::Witness);
  EXPECT_GT(std::get<Response::TableSeq>(seq.kind).write_seq, 0u);
  auto first = m.call(Request::ScanSince{"plain", 0, std::nullopt, 2000}, PeerRole::Witness);
  const auto& p1 = std::get<Response::DeltaPage>(first.kind);
  ASSERT_EQ(p1.rows.size(), 2000u);
  ASSERT_TRUE(p1.cursor);
  EXPECT_EQ(*p1.cursor, p1.rows.back().key);
  EXPECT_FALSE(p1.done);
  auto second = m.call(Request::ScanSince{"plain", 0, p1.cursor, 2000}, PeerRole::Witness);
  const auto& p2 = std::get<Response::DeltaPage>(second.kind);
  EXPECT_EQ(p2.rows.size(), 500u);
  EXPECT_TRUE(p2.done);
  auto page = m.call(Request::ScanPage{"plain", std::nullopt, 10}, PeerRole::Witness);
  EXPECT_EQ(std::get<Response::Scan>(page.kind).rows.size(), 10u);

  // Everything else is refused before any guard or lock, and nothing is applied.
  m.node->memory_guard.over = true;
  const std::vector<Request> writes = {
      put("plain", 9000, 1, 99999),
      batch("plain", 9000, 2, 99999),
      Request::Delete{"plain", pk(1), {99999, 0}},
      Request::Execute{"default", "CREATE TABLE w (PRIMARY KEY (id))", {99999, 0}},
      Request::SchemaSync{},
      Request::Repair{},
      Request::SetMembership{99, {{"a", "a"}}, {}}};
  for (const auto& r : writes) {
    EXPECT_EQ(err_text(m.call(r, PeerRole::Witness)), kWitnessDenied) << int(r.opcode());
  }
  EXPECT_EQ(m.node->disk_guard.rejections.load(), 0u);
  m.node->memory_guard.over = false;
  EXPECT_EQ(m.rows("plain").size(), 2500u);
  EXPECT_TRUE(m.rows("plain")[1].present);

  // A member's connection gets the same requests served.
  EXPECT_TRUE(is_ack(m.call(writes[0])));
  EXPECT_TRUE(is_ack(m.call(writes[2])));
  EXPECT_TRUE(is_ack(m.call(writes[3])));
  EXPECT_TRUE(std::holds_alternative<Response::Schema>(m.call(writes[4]).kind));
  EXPECT_EQ(m.rows("plain").size(), 2501u);
}

// ---- Handlers ----

TEST(DispatchHandlers, ExecuteCarriesDdlOnlyWithTheSendersStamp) {
  Member m;
  ASSERT_TRUE(is_ack(
      m.call(Request::Execute{"default", "CREATE TABLE e (PRIMARY KEY (id))", {777000, 3}})));
  auto schema = std::get<Response::Schema>(m.call(Request::SchemaSync{}).kind);
  bool found = false;
  for (const auto& [db, ddl, stamp] : schema.entries) {
    if (ddl.find("CREATE TABLE IF NOT EXISTS e ") != std::string::npos) {
      found = true;
      EXPECT_EQ(stamp, (internode::Hlc{777000, 3}));
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(err_text(m.call(Request::Execute{"default", "INSERT INTO e (id) VALUES (1)", {1, 0}})),
            "unsupported: internode Execute carries DDL only");
  EXPECT_TRUE(err_text(m.call(Request::Execute{"default", "CREATE TABLEX", {1, 0}}))
                  .starts_with("parse error: "));
}

TEST(DispatchHandlers, ReadsAndHousekeepingAnswerTheirKinds) {
  Member m;
  ASSERT_TRUE(is_ack(m.call(batch("t", 0, 10, 100))));
  ASSERT_TRUE(is_ack(m.call(Request::Delete{"t", pk(9), {500, 0}})));

  auto get = std::get<Response::Get>(m.call(Request::Get{"t", pk(3)}).kind);
  ASSERT_TRUE(get.entry);
  EXPECT_EQ(*get.entry, std::make_tuple(row_of(3, 3), internode::Hlc{103, 0}, true));
  EXPECT_FALSE(std::get<Response::Get>(m.call(Request::Get{"t", pk(77)}).kind).entry);

  auto versioned = std::get<Response::Scan>(m.call(Request::ScanVersioned{"t"}).kind);
  ASSERT_EQ(versioned.rows.size(), 10u);
  EXPECT_FALSE(versioned.rows[9].present);
  auto range = std::get<Response::Scan>(m.call(Request::ScanRange{"t", pk(2), pk(5), 100}).kind);
  EXPECT_FALSE(range.rows.empty());
  EXPECT_EQ(range.rows.front().key, pk(2));

  auto present =
      std::get<Response::Keys>(m.call(Request::KeysPresent{"t", {pk(1), pk(9), pk(50)}}).kind);
  EXPECT_EQ(present.keys, (std::vector<Bytes>{pk(1)}));

  m.settle();
  auto idx = std::get<Response::Keys>(
      m.call(Request::IndexScanKeys{"ix", std::nullopt, std::nullopt}).kind);
  EXPECT_EQ(idx.keys.size(), 9u);

  EXPECT_EQ(err_text(m.call(Request::SortedCandidates{"t", std::nullopt, "w", false, 5})),
            "unsorted: no order-serving index");
  EXPECT_TRUE(is_ack(m.call(Request::FinishGlobalBackfill{"no_such_index"})));
  EXPECT_NE(err_text(m.call(Request::TableSeq{"missing"})).find("missing"), std::string::npos);

  m.node->repair_passes = 7;
  EXPECT_EQ(std::get<Response::RepairSeq>(m.call(Request::RepairSeqQuery{}).kind).passes, 7u);
  auto host = std::get<Response::HostStats>(m.call(Request::HostStatsProbe{}).kind);
  auto parsed = host::host_stats_from_json(host.json);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_FALSE(parsed->resyncing);
  EXPECT_EQ(parsed->resync_progress, 1.0);
  EXPECT_TRUE(parsed->resync_source.empty());

  // Forwarded publishes are dropped until a broker installs its handler.
  EXPECT_TRUE(is_ack(m.call(Request::MqttForward{{1, 2, 3}})));
  Bytes got;
  m.node->set_mqtt_handler([&](Bytes b) { got = std::move(b); });
  EXPECT_TRUE(is_ack(m.call(Request::MqttForward{{4, 5}})));
  EXPECT_EQ(got, (Bytes{4, 5}));

  // Kinds this member does not serve yet look like an older member's answer.
  for (const Request& r :
       {Request(Request::PaxosPrepare{"t", pk(1), {1, 0}, "p"}), Request(Request::Repair{}),
        Request(Request::Search{"t", "{}", 1}), Request(Request::TsQuery{"ts", {}, 0, 1})}) {
    EXPECT_EQ(err_text(m.call(r)), kUnknownOp) << int(r.opcode());
  }
}

// ---- Late stamps ----

// A search layer that takes every change uncommitted until told to commit, and remembers the
// keys it was fed.
struct RecordingSearch : kvoril_engine::exec::SearchLayer {
  mutable std::mutex mu;
  std::map<std::string, internode::Hlc> lowest;
  std::set<Bytes> fed;

  void take(std::string_view table, const Bytes& key, internode::Hlc stamp) {
    std::lock_guard lock(mu);
    fed.insert(key);
    auto [it, fresh] = lowest.emplace(std::string(table), stamp);
    if (!fresh && stamp < it->second) it->second = stamp;
  }
  std::expected<void, kvoril_engine::EngineError> put_unrefreshed(
      std::string_view table, const kvoril_engine::exec::Document&, const Bytes& key,
      internode::Hlc stamp) override {
    take(table, key, stamp);
    return {};
  }
  void del_unrefreshed(std::string_view table, const Bytes& key, internode::Hlc stamp) override {
    take(table, key, stamp);
  }
  std::optional<internode::Hlc> lowest_uncommitted(std::string_view table) const override {
    std::lock_guard lock(mu);
    auto it = lowest.find(std::string(table));
    if (it == lowest.end()) return std::nullopt;
    return it->second;
  }
  void commit() {
    std::lock_guard lock(mu);
    lowest.clear();
  }
};

// Layers whose search layer is `search`.
kvoril_engine::exec::FeatureLayers with_search(std::shared_ptr<RecordingSearch> search) {
  kvoril_engine::exec::FeatureLayers layers;
  layers.search = std::move(search);
  return layers;
}

std::optional<internode::Hlc> watermark(Member& m, const std::string& table) {
  auto db = m.node->db().read();
  auto it = (*db)->applied_watermarks().find(table);
  if (it == (*db)->applied_watermarks().end()) return std::nullopt;
  return it->second;
}

// Runs `child` in a forked process, which reports on the descriptor it is given, and SIGKILLs it
// a random time below `max_delay_us` after its "R" line; returns what it reported.
std::string report_of_killed(const std::function<void(int)>& child, std::mt19937_64& rng,
                             std::uint64_t max_delay_us) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ::close(fds[1]);
  std::string report =
      kvoril_engine::exec::testing::report_until_killed(pid, fds[0], rng, max_delay_us);
  ::close(fds[0]);
  return report;
}

// Runs `child` in a forked process that reports "R" once done and is then SIGKILLed.
void run_then_kill(const std::function<bool()>& child) {
  std::mt19937_64 rng(5);
  const std::string report = report_of_killed(
      [&](int fd) { kvoril_engine::exec::testing::write_report(fd, child() ? "R\n" : "F\n"); }, rng,
      1);
  ASSERT_EQ(report, "R\n");
}

TEST(DispatchLateStamps, WatermarkStaysBelowTheLayersUncommittedChanges) {
  auto search = std::make_shared<RecordingSearch>();
  Member m(with_search(search));
  // Just below a stamp: the highest mark an open change at that stamp allows.
  const auto below = [](std::uint64_t wall) { return internode::Hlc{wall - 1, UINT32_MAX}; };

  // While the layer holds the batch uncommitted the watermark stays below it.
  ASSERT_TRUE(is_ack(m.call(batch("t", 0, 10, 1000))));
  m.settle();
  EXPECT_EQ(watermark(m, "t"), below(1000));
  search->commit();
  ASSERT_TRUE(is_ack(m.call(put("t", 50, 1, 2000))));
  m.settle();
  EXPECT_EQ(watermark(m, "t"), below(2000));  // the batch's mark was set, the put's is open
  search->commit();

  // Late stamps far below that watermark hold it where it is, whatever comes after them.
  ASSERT_TRUE(is_ack(m.call(batch("t", 20, 5, 100))));
  ASSERT_TRUE(is_ack(m.call(put("t", 51, 1, 3000))));
  m.settle();
  EXPECT_EQ(watermark(m, "t"), below(2000));
  // Once the layer has committed, the next watermark step sets the marks held back.
  search->commit();
  ASSERT_TRUE(is_ack(m.call(put("t", 52, 1, 4000))));
  m.settle();
  EXPECT_EQ(watermark(m, "t"), below(4000));
  search->commit();
  {
    auto db = m.node->db().write();
    kvoril_engine::exec::release_held_watermarks(**db);
  }
  EXPECT_EQ(watermark(m, "t"), (internode::Hlc{4000, 0}));
  EXPECT_TRUE(m.index_matches());
}

TEST(DispatchLateStamps, KillBeforeTheLayerCommitsFeedsTheRowsAgainAtOpen) {
  node::testing::TempDir dir;
  run_then_kill([&] {
    auto search = std::make_shared<RecordingSearch>();
    Member m(with_search(search), dir.path);
    return is_ack(m.call(batch("t", 0, 40, 500))) &&
           m.node->maintenance_applier().drain(std::chrono::seconds(20));
  });
  auto search = std::make_shared<RecordingSearch>();
  Member again(with_search(search), dir.path);
  std::set<Bytes> want;
  for (std::int64_t i = 0; i < 40; ++i) want.insert(pk(i));
  std::lock_guard lock(search->mu);
  EXPECT_EQ(search->fed, want);
}

TEST(DispatchLateStamps, LateRowsOwedUpkeepSurvivesAKill) {
  node::testing::TempDir dir;
  run_then_kill([&] {
    auto search = std::make_shared<RecordingSearch>();
    Member m(with_search(search), dir.path);
    bool ok = is_ack(m.call(batch("t", 0, 10, 1000)));
    ok = ok && m.node->maintenance_applier().drain(std::chrono::seconds(20));
    search->commit();
    ok = ok && is_ack(m.call(put("t", 40, 1, 2000)));
    ok = ok && m.node->maintenance_applier().drain(std::chrono::seconds(20));
    search->commit();
    // Late: far below the watermark, and the layer never commits them before the kill.
    ok = ok && is_ack(m.call(put("t", 60, 99, 100)));
    ok = ok && is_ack(m.call(put("t", 70, 98, 150)));
    ok = ok && is_ack(m.call(Request::Delete{"t", pk(70), {160, 0}}));
    ok = ok && m.node->maintenance_applier().drain(std::chrono::seconds(20));
    return ok;
  });
  const std::string owed = [&] {
    std::ifstream in(dir.path / "applier.owed");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(owed.find("[\"t\",\""), std::string::npos) << owed;
  EXPECT_NE(owed.find(",100,0]"), std::string::npos) << owed;
  EXPECT_NE(owed.find(",160,0]"), std::string::npos) << owed;

  auto search = std::make_shared<RecordingSearch>();
  Member again(with_search(search), dir.path);
  {
    std::lock_guard lock(search->mu);
    EXPECT_TRUE(search->fed.contains(pk(60)));
    EXPECT_TRUE(search->fed.contains(pk(70)));
  }
  EXPECT_TRUE(again.index_matches());
  std::ifstream in(dir.path / "applier.owed");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
}

// ---- Renamed table ----

TEST(DispatchRename, QueuedTasksFollowTheRenameAcrossAKill) {
  node::testing::TempDir dir;
  run_then_kill([&] {
    // A slow apply loop, so that the batch's tasks are still queued at the rename.
    Member m({}, dir.path, {.chunk = 1, .pause = std::chrono::milliseconds(100)});
    bool ok = is_ack(m.call(batch("t", 0, 30, 1000)));
    ok = ok && m.node->maint_backlog() > 5;
    auto renamed = m.call(Request::Execute{"default", "ALTER TABLE t RENAME TO u", {5000, 0}});
    ok = ok && is_ack(renamed);
    ok = ok && m.node->maint_backlog() > 0;
    return ok && m.node->maintenance_applier().drain(std::chrono::seconds(20));
  });
  Member again({}, dir.path);
  EXPECT_EQ(again.rows("u").size(), 30u);
  EXPECT_TRUE(again.index_matches("u"));
  auto db = again.node->db().read();
  EXPECT_EQ((*db)->applied_watermarks().at("u"), (internode::Hlc{1029, 0}));
  EXPECT_FALSE((*db)->applied_watermarks().contains("t"));
}

// ---- Crash loop ----

// A replica SIGKILLed while it takes batches and puts, a quarter of their stamps far below its
// applied watermark. After each restart every acknowledged row is there and the index equals
// what the rows give, unacknowledged late rows included: a late row's record reaches the log
// before its sync, so its upkeep must be owed on disk before the append. KVORIL_CLUSTER_SCALE
// multiplies the cycles.
TEST(DispatchCrashLoop, AcknowledgedRowsAndTheirIndexSurviveKills) {
  int cycles = 10;
  if (const char* scale = std::getenv("KVORIL_CLUSTER_SCALE"))
    cycles *= std::max(1, std::atoi(scale));
  node::testing::TempDir dir;
  std::mt19937_64 rng(17);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const auto child = [&](int fd) {
      Member m({}, dir.path);
      kvoril_engine::exec::testing::write_report(fd, "R\n");
      std::mt19937_64 child_rng(static_cast<std::uint64_t>(cycle) + 1);
      const std::int64_t base = (cycle + 1) * 100000;
      for (std::int64_t i = 0;; i += 8) {
        // Unique keys, so that no later write shadows an acknowledged one.
        const auto stamp = [&](std::int64_t k) -> std::uint64_t {
          return child_rng() % 4 == 0 ? 1000 + static_cast<std::uint64_t>(k % 500)
                                      : 10'000'000 + static_cast<std::uint64_t>(base + k);
        };
        Request::Batch b{"t", {}};
        for (std::int64_t k = i; k < i + 7; ++k) {
          b.rows.push_back({pk(base + k), row_of(base + k, k % 5), {stamp(k), 0}, true});
        }
        std::string acked;
        if (is_ack(m.call(b))) {
          for (std::int64_t k = i; k < i + 7; ++k) acked += "A " + std::to_string(base + k) + "\n";
        }
        if (is_ack(m.call(put("t", base + i + 7, (i + 7) % 5, stamp(i + 7))))) {
          acked += "A " + std::to_string(base + i + 7) + "\n";
        }
        kvoril_engine::exec::testing::write_report(fd, acked);
      }
    };
    const std::string report = report_of_killed(child, rng, 400'000);
    ASSERT_TRUE(report.starts_with("R\n")) << report;

    const auto slurp = [&](const char* name) {
      std::ifstream in(dir.path / name);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string owed_before = slurp("applier.owed"),
                      marks_before = slurp("applier.watermarks");
    Member again({}, dir.path);
    again.settle();
    std::set<Bytes> present;
    for (const auto& r : again.rows("t")) {
      if (r.present) present.insert(r.key);
    }
    std::istringstream lines(report.substr(2));
    std::string tag;
    std::int64_t key = 0;
    std::size_t acked = 0;
    while (lines >> tag >> key) {
      ++acked;
      EXPECT_TRUE(present.contains(pk(key))) << "cycle " << cycle << " lost key " << key;
    }
    const auto stored = again.rows("t");
    const auto want = expected(stored);
    const auto have = [&] {
      auto db = again.node->db().write();
      return entries(**db, "ix");
    }();
    std::size_t extra = 0;
    for (const auto& e : have) extra += want.contains(e) ? 0 : 1;
    EXPECT_EQ(extra, 0u) << "cycle " << cycle << " after " << acked << " acks";
    for (const auto& r : stored) {
      if (r.present && !have.contains(*expected({r}).begin())) {
        ADD_FAILURE() << "cycle " << cycle << ": no entry for the row stamped " << r.stamp.physical
                      << " owed " << owed_before << " marks " << marks_before;
      }
    }
  }
}

}  // namespace
}  // namespace kvoril_cluster::dispatch
