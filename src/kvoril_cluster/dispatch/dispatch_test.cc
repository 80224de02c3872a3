// The internode dispatcher against an in-process member: guard order, lock disciplines, the
// witness allow-list, replica batches and the deferred index upkeep they hand on.

#include "kvoril_cluster/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_sizes.h"
#include "kvoril_cluster/host/host_stats_json.h"
#include "kvoril_cluster/node/maint_worker.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/exec/write/index_test_util.h"
#include "kvoril_engine/exec/write/maintenance.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/testing/kill_loop.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_net/testing.h"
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
  EXPECT_EQ(m.node->counters.scan_pages_served.load(), 1u);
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

std::uint64_t wal_bytes(Member& m) {
  auto db = m.node->db().read();
  return kvoril_engine::exec::stats(**db, false).wal_bytes;
}

// The staleness of an item is judged per chunk of 64: an item repeating the first item's key with
// an older stamp is stale once the first chunk is written, so a 65-item batch so made writes 64
// rows to the log, as many as a 64-item batch, while the same items written in one piece write 65.
TEST(DispatchBatch, SixtyFiveItemsAreJudgedAsSixtyFourThenOne) {
  Member m;
  const auto items = [](std::int64_t first, bool repeat) {
    std::vector<kvoril_engine::exec::Database::BatchRow> rows;
    for (std::int64_t i = first; i < first + 64; ++i) {
      rows.push_back({pk(i), row_of(i, 1), {5000 + static_cast<std::uint64_t>(i), 0}, true});
    }
    if (repeat) rows.push_back({pk(first), row_of(first, 1), {4000, 0}, true});
    return rows;
  };
  const auto grow = [&](const std::function<void()>& write) {
    const std::uint64_t before = wal_bytes(m);
    write();
    return wal_bytes(m) - before;
  };
  const auto send = [&](std::int64_t first, bool repeat) {
    return grow([&] {
      Request::Batch b{"plain", {}};
      for (auto& r : items(first, repeat)) b.rows.push_back({r.key, r.row, r.hlc, true});
      EXPECT_TRUE(is_ack(m.call(b)));
    });
  };
  const std::uint64_t sixty_four = send(2000, false);
  const std::uint64_t sixty_five = send(3000, true);
  const std::uint64_t whole = grow([&] {
    auto db = m.node->db().write();
    auto applied = kvoril_engine::exec::apply_batch_row_only(**db, "plain", items(4000, true));
    ASSERT_TRUE(applied && applied->first && applied->first->sync());
  });
  EXPECT_EQ(sixty_five, sixty_four);
  EXPECT_GT(whole, sixty_five);
  EXPECT_EQ(m.rows("plain").size(), 192u);
}

TEST(DispatchBatch, ChunksSyncOnceAndSkipVersionsNotNewer) {
  Member m;
  const std::uint64_t before = wal_fsyncs(m);
  ASSERT_TRUE(is_ack(m.call(batch("plain", 0, 65, 1000))));
  EXPECT_EQ(wal_fsyncs(m) - before, 1u);
  EXPECT_EQ(m.rows("plain").size(), 65u);

  // An equal version applies nothing; under an equal stamp only greater bytes win (and a live
  // row over a deletion); an older stamp never; a newer one does.
  Request::Batch b{"plain", {}};
  b.rows.push_back({pk(1), row_of(1, 0), {1001, 0}, true});   // equal stamp, smaller bytes
  b.rows.push_back({pk(2), row_of(2, 99), {1001, 5}, true});  // older than (1002, 0)
  b.rows.push_back({pk(3), row_of(3, 99), {1003, 1}, true});  // newer
  b.rows.push_back({pk(4), row_of(4, 99), {1004, 0}, true});  // equal stamp, greater bytes
  b.rows.push_back({pk(5), {}, {1005, 0}, false});            // equal stamp, a deletion
  const std::uint64_t mid = wal_fsyncs(m);
  ASSERT_TRUE(is_ack(m.call(Request::Batch{"plain", {{pk(1), row_of(1, 1), {1001, 0}, true}}})));
  EXPECT_EQ(wal_fsyncs(m), mid);  // nothing was written, nothing synced
  ASSERT_TRUE(is_ack(m.call(b)));
  auto rows = m.rows("plain");
  ASSERT_EQ(rows.size(), 65u);
  EXPECT_EQ(rows[1].document, row_of(1, 1 % 7));
  EXPECT_EQ(rows[2].document, row_of(2, 2 % 7));
  EXPECT_EQ(rows[3].document, row_of(3, 99));
  EXPECT_EQ(rows[3].stamp, (internode::Hlc{1003, 1}));
  EXPECT_EQ(rows[4].document, row_of(4, 99));
  EXPECT_TRUE(rows[5].present);
  EXPECT_EQ(rows[5].document, row_of(5, 5 % 7));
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

// A replica write on a thread whose statement deadline has passed writes nothing.
TEST(DispatchWrites, PutAndDeletePastTheStatementDeadlineApplyNothing) {
  Member m;
  ASSERT_TRUE(is_ack(m.call(put("t", 1, 10, 100))));
  const std::string timeout =
      "resource limit: statement timeout: exceeded storage.statement_timeout_secs";
  {
    auto armed = kvoril_engine::scan_meter::arm_ms(0, 0, 1);
    ASSERT_TRUE(armed.owns());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(err_text(m.call(put("t", 2, 20, 200))), timeout);
    EXPECT_EQ(err_text(m.call(Request::Delete{"t", pk(1), {300, 0}})), timeout);
  }
  ASSERT_EQ(m.rows("t").size(), 1u);
  EXPECT_TRUE(m.rows("t")[0].present);
  m.settle();
  EXPECT_TRUE(m.index_matches());
  // Within its deadline, or with none, the same writes apply.
  {
    auto armed = kvoril_engine::scan_meter::arm_ms(0, 0, 60000);
    EXPECT_TRUE(is_ack(m.call(put("t", 2, 20, 200))));
  }
  EXPECT_TRUE(is_ack(m.call(Request::Delete{"t", pk(1), {300, 0}})));
  EXPECT_EQ(m.rows("t").size(), 2u);
  EXPECT_FALSE(m.rows("t")[0].present);
}

// ---- Witness connections ----

// The write counter restarts with every open, so the version names the open too; writes that
// arrive stamped long before (a hint replay, a repair) are counted apart, and the lowest stamp
// written after a count is told to whoever asks with it.
TEST(DispatchWitness, TableVersionTellsOpensApartAndWhatArrivedSince) {
  node::testing::TempDir dir;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto version = [](Member& m) {
    auto got = m.call(Request::TableVersion{"plain"}, PeerRole::Witness);
    EXPECT_TRUE(std::holds_alternative<Response::TableVersion>(got.kind)) << got.debug_string();
    return std::holds_alternative<Response::TableVersion>(got.kind)
               ? std::get<Response::TableVersion>(got.kind)
               : Response::TableVersion{};
  };
  Response::TableVersion first, late;
  {
    Member m({}, dir.path);
    ASSERT_TRUE(is_ack(m.call(batch("plain", 0, 10, now))));
    first = version(m);
    EXPECT_EQ(first.write_seq, 10u);
    EXPECT_EQ(first.late_writes, 0u);
    EXPECT_NE(first.schema, (internode::Hlc{}));
    ASSERT_TRUE(is_ack(m.call(batch("plain", 100, 3, now - 600000))));
    late = version(m);
    EXPECT_EQ(late.write_seq, 13u);
    EXPECT_EQ(late.late_writes, 3u);
    EXPECT_EQ(std::tie(late.started_ms, late.incarnation, late.schema),
              std::tie(first.started_ms, first.incarnation, first.schema));
    EXPECT_FALSE(late.lowest_since.has_value()) << "not asked";
    // Asked with the count seen before the late batch: its lowest stamp, however old; asked
    // with the count now, nothing; asked beyond it, no answer.
    auto since = [&](std::uint64_t seen) {
      auto got = m.call(Request::TableVersion{"plain", {seen}}, PeerRole::Witness);
      const auto* v = std::get_if<Response::TableVersion>(&got.kind);
      EXPECT_NE(v, nullptr) << got.debug_string();
      return v != nullptr ? v->lowest_since : std::nullopt;
    };
    EXPECT_EQ(since(10), std::optional<std::int64_t>(now - 600000 + 100));
    EXPECT_EQ(since(0), std::optional<std::int64_t>(now - 600000 + 100));
    EXPECT_EQ(since(13), std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(since(14), std::nullopt);
    m.node->shutdown();
  }
  Member again({}, dir.path);
  const auto reopened = version(again);
  EXPECT_EQ(reopened.write_seq, 0u);
  EXPECT_NE(reopened.incarnation, first.incarnation);
  EXPECT_TRUE(std::holds_alternative<Response::Err>(
      again.call(Request::TableVersion{"missing"}, PeerRole::Witness).kind));
}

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

// The same allow-list over real connections: a member listening with a member secret and a
// witness secret, a witness pool connecting with the witness secret and a member pool with the
// member's.
TEST(DispatchWitness, WitnessCredentialOverTheInternodeListener) {
  using transport::Authenticator;
  node::testing::TempDir dir;
  auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
  ASSERT_TRUE(db) << db.error().to_string();
  auto st = kvoril_sql::parser::parse("CREATE TABLE plain (PRIMARY KEY (id))");
  ASSERT_TRUE(st && (*db)->execute_statement(std::move(*st)));
  std::uint16_t port = 0;
  {
    kvoril_net::testing::Listener free;  // released for the node to bind
    port = free.port;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const Bytes member_secret(32, 'm'), witness_secret(32, 'w');
  auto config = node::testing::config_for(addr, {{addr, addr}});
  config.auth =
      std::make_shared<const Authenticator>(Authenticator::token(member_secret, witness_secret));
  config.start_services = false;
  auto made = Node::create(std::move(*db), std::move(config));
  ASSERT_TRUE(made);
  std::shared_ptr<Node> node = *made;
  auto served = node->serve_internode();
  ASSERT_TRUE(served) << served.error().message;

  internode::Pool witness(
      std::make_shared<const Authenticator>(Authenticator::token(witness_secret)));
  internode::Pool member(
      std::make_shared<const Authenticator>(Authenticator::token(member_secret)));
  const auto ask = [&](internode::Pool& pool, const Request& r) {
    auto got = pool.call(addr, r, false);
    EXPECT_TRUE(got) << got.error().message;
    return got.value_or(Response(Response::Err{"(no answer)"}));
  };
  ASSERT_TRUE(is_ack(ask(member, batch("plain", 0, 2500, 100))));
  const std::uint64_t epoch = node->current_epoch();

  // The witness's pulls are answered, pages and cursors as a member would get them.
  EXPECT_TRUE(std::holds_alternative<Response::Pong>(ask(witness, Request::Ping{}).kind));
  auto seq = ask(witness, Request::TableSeq{"plain"});
  ASSERT_TRUE(std::holds_alternative<Response::TableSeq>(seq.kind)) << seq.debug_string();
  EXPECT_GT(std::get<Response::TableSeq>(seq.kind).write_seq, 0u);
  auto first = ask(witness, Request::ScanSince{"plain", 0, std::nullopt, 2000});
  ASSERT_TRUE(std::holds_alternative<Response::DeltaPage>(first.kind)) << first.debug_string();
  const auto& p1 = std::get<Response::DeltaPage>(first.kind);
  ASSERT_EQ(p1.rows.size(), 2000u);
  ASSERT_TRUE(p1.cursor);
  EXPECT_EQ(*p1.cursor, p1.rows.back().key);
  EXPECT_FALSE(p1.done);
  auto second = ask(witness, Request::ScanSince{"plain", 0, p1.cursor, 2000});
  ASSERT_TRUE(std::holds_alternative<Response::DeltaPage>(second.kind));
  EXPECT_EQ(std::get<Response::DeltaPage>(second.kind).rows.size(), 500u);
  EXPECT_TRUE(std::get<Response::DeltaPage>(second.kind).done);
  auto page = ask(witness, Request::ScanPage{"plain", std::nullopt, 10});
  ASSERT_TRUE(std::holds_alternative<Response::Scan>(page.kind));
  EXPECT_EQ(std::get<Response::Scan>(page.kind).rows.size(), 10u);

  // Everything else is refused with the one text, and nothing is applied.
  const std::vector<Request> refused = {
      put("plain", 9000, 1, 99999),
      batch("plain", 9001, 2, 99999),
      Request::Delete{"plain", pk(1), {99999, 0}},
      Request::Execute{"default", "CREATE TABLE w (PRIMARY KEY (id))", {99999, 0}},
      Request::SchemaSync{},
      Request::Repair{},
      Request::SetMembership{99, {{"a", "a"}}, {}}};
  for (const auto& r : refused) {
    EXPECT_EQ(err_text(ask(witness, r)), kWitnessDenied) << int(r.opcode());
  }
  {
    auto rows = ask(member, Request::ScanPage{"plain", std::nullopt, 100000});
    const auto& scan = std::get<Response::Scan>(rows.kind);
    EXPECT_EQ(scan.rows.size(), 2500u);
    EXPECT_TRUE(scan.rows[1].present);
  }
  EXPECT_FALSE((*node->db().read())->catalog().tables.contains("w"));
  EXPECT_EQ(node->current_epoch(), epoch);

  // A member's connection gets the same requests through to their handlers.
  EXPECT_TRUE(is_ack(ask(member, refused[0])));
  EXPECT_TRUE(is_ack(ask(member, refused[1])));
  EXPECT_TRUE(is_ack(ask(member, refused[2])));
  EXPECT_TRUE(is_ack(ask(member, refused[3])));
  EXPECT_TRUE(std::holds_alternative<Response::Schema>(ask(member, refused[4]).kind));
  // Their operations come with later layers; what matters is that they pass the allow-list.
  EXPECT_NE(err_text(ask(member, refused[5])), kWitnessDenied);
  EXPECT_NE(err_text(ask(member, refused[6])), kWitnessDenied);
  {
    auto rows = ask(member, Request::ScanPage{"plain", std::nullopt, 100000});
    const auto& scan = std::get<Response::Scan>(rows.kind);
    EXPECT_EQ(scan.rows.size(), 2503u);
    EXPECT_FALSE(scan.rows[1].present);
  }
  EXPECT_TRUE((*node->db().read())->catalog().tables.contains("w"));
  node->shutdown();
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

  // A member that owns every row it holds reclaims nothing and says so with an Ack.
  EXPECT_TRUE(is_ack(m.call(Request::Reclaim{})));
}

// The probe's resync progress: the high-water local volume (table files and logs) over the largest
// data size a peer reported, that target kept once known.
TEST(DispatchHandlers, HostProbeReportsResyncProgressAgainstThePeersSize) {
  Member m;
  ASSERT_TRUE(is_ack(m.call(batch("plain", 0, 50, 100))));
  std::uint64_t volume = 0;
  {
    auto db = m.node->db().read();
    const auto st = kvoril_engine::exec::stats(**db, false);
    volume = st.disk_bytes + st.wal_bytes;
  }
  ASSERT_GT(volume, 0u);
  const auto probe = [&] {
    auto r = m.call(Request::HostStatsProbe{});
    auto parsed = host::host_stats_from_json(std::get<Response::HostStats>(r.kind).json);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(host::HostStats{});
  };
  const auto cache_peer = [&](const std::string& id, std::uint64_t bytes) {
    host::HostStats h;
    h.data_dir_bytes = bytes;
    (*m.node->host_cache.lock())[id] = {h, Clock::now(), false};
  };
  m.node->resyncing = true;
  *m.node->resync_sources.lock() = {"127.1.0.2", "127.1.0.3"};

  // No peer size known yet: nothing to measure against, asked again next time.
  cache_peer(std::string(kId), volume * 100);  // this node's own entry never counts
  EXPECT_EQ(probe().resync_progress, 0.0);
  EXPECT_EQ(m.node->resync_target_bytes.load(), 0u);

  cache_peer("127.1.0.2:7001", volume * 4);
  cache_peer("127.1.0.3:7001", volume * 2);
  const host::HostStats s = probe();
  EXPECT_TRUE(s.resyncing);
  EXPECT_EQ(s.resync_progress, 0.25);
  EXPECT_EQ(s.resync_source, "127.1.0.2, 127.1.0.3");
  EXPECT_EQ(m.node->resync_target_bytes.load(), volume * 4);
  EXPECT_EQ(m.node->resync_progress_bytes.load(), volume);

  // The target stays what it was found to be; the mark never goes back, and progress stops at 1.
  cache_peer("127.1.0.2:7001", 1);
  EXPECT_EQ(probe().resync_progress, 0.25);
  m.node->resync_progress_bytes = volume * 3;
  EXPECT_EQ(probe().resync_progress, 0.75);
  m.node->resync_progress_bytes = volume * 9;
  EXPECT_EQ(probe().resync_progress, 1.0);

  // A poisoned host cache while the target is unknown gives 0.
  m.node->resync_target_bytes = 0;
  try {
    auto held = m.node->host_cache.lock();
    throw base::ThreadStop("test");
  } catch (const base::ThreadStop&) {
  }
  EXPECT_EQ(probe().resync_progress, 0.0);
  m.node->resyncing = false;
  EXPECT_EQ(probe().resync_progress, 1.0);
  EXPECT_TRUE(probe().resync_source.empty());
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
    std::string text;
    for (const char* name : {"applier.owed", "applier.owed.log"}) {
      std::ifstream in(dir.path / name);
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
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
  const auto owed_now = [&] {
    std::string text;
    for (const char* name : {"applier.owed", "applier.owed.log"}) {
      std::ifstream in(dir.path / name);
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  };
  // Fed again but not committed by the layer: a kill now must feed them once more.
  EXPECT_NE(owed_now().find(",100,0]"), std::string::npos) << owed_now();
  search->commit();
  {
    auto db = again.node->db().write();
    kvoril_engine::exec::release_held_watermarks(**db);
  }
  EXPECT_EQ(owed_now(), "[]");
}

// ---- Deferred maintenance: passes and restarts ----

// Counts the upkeep each apply-loop pass does for t: a pass ends with one refresh per table.
struct PassCounter : kvoril_engine::exec::SearchLayer {
  std::mutex mu;
  std::size_t since = 0;
  std::vector<std::size_t> passes;
  std::expected<void, kvoril_engine::EngineError> put_unrefreshed(
      std::string_view, const kvoril_engine::exec::Document&, const Bytes&,
      internode::Hlc) override {
    std::lock_guard lock(mu);
    ++since;
    return {};
  }
  std::expected<void, kvoril_engine::EngineError> refresh(std::string_view table) override {
    std::lock_guard lock(mu);
    if (table == "t" && since > 0) passes.push_back(std::exchange(since, 0));
    return {};
  }
};

TEST(DispatchMaintenance, ThreeHundredQueuedTasksApplyAsTwoHundredFiftySixThenFortyFour) {
  auto counter = std::make_shared<PassCounter>();
  kvoril_engine::exec::FeatureLayers layers;
  layers.search = counter;
  Member m(layers);
  std::vector<kvoril_engine::exec::MaintTask> tasks;
  {
    std::vector<kvoril_engine::exec::Database::BatchRow> rows;
    for (std::int64_t i = 0; i < 301; ++i) {
      rows.push_back({pk(i), row_of(i, i % 7), {1000 + static_cast<std::uint64_t>(i), 0}, true});
    }
    auto db = m.node->db().write();
    auto applied = kvoril_engine::exec::apply_batch_row_only(**db, "t", rows);
    ASSERT_TRUE(applied) << applied.error().to_string();
    ASSERT_TRUE(applied->first && applied->first->sync());
    tasks = std::move(applied->second);
  }
  ASSERT_EQ(tasks.size(), 301u);
  {
    std::lock_guard lock(counter->mu);
    counter->since = 0;
    counter->passes.clear();
  }
  // The loop takes the first task alone and waits for the lock; the other 300 queue up behind
  // (far from filling the queue, so queuing them under the lock cannot block).
  {
    auto held = m.node->db().write();
    ASSERT_TRUE(m.node->enqueue_maintenance(std::move(tasks[0])));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t i = 1; i < tasks.size(); ++i) {
      ASSERT_TRUE(m.node->enqueue_maintenance(std::move(tasks[i])));
    }
    EXPECT_EQ(m.node->maint_backlog(), 301u);
  }
  m.settle();
  EXPECT_EQ(m.node->maint_backlog(), 0u);
  {
    std::lock_guard lock(counter->mu);
    EXPECT_EQ(counter->passes, (std::vector<std::size_t>{1, 256, 44}));
  }
  EXPECT_TRUE(m.index_matches());
  EXPECT_EQ(watermark(m, "t"), (internode::Hlc{1300, 0}));
}

// The watermarks a pass wrote are what the next open starts from, however the process ended.
TEST(DispatchMaintenance, WatermarksReadBackAfterAKill) {
  node::testing::TempDir dir;
  run_then_kill([&] {
    Member m({}, dir.path);
    return is_ack(m.call(batch("t", 0, 40, 7000))) &&
           m.node->maintenance_applier().drain(std::chrono::seconds(20)) &&
           watermark(m, "t") == internode::Hlc{7039, 0};
  });
  Member again({}, dir.path);
  EXPECT_EQ(watermark(again, "t"), (internode::Hlc{7039, 0}));
  EXPECT_EQ((*again.node->db().read())->table_engines().at("t")->applied_watermark(),
            (internode::Hlc{7039, 0}));
  EXPECT_TRUE(again.index_matches());
}

// Search upkeep that fails while `fail` is set.
struct FailingSearch : kvoril_engine::exec::SearchLayer {
  std::atomic<bool> fail{false};
  std::expected<void, kvoril_engine::EngineError> put_unrefreshed(
      std::string_view, const kvoril_engine::exec::Document&, const Bytes&,
      internode::Hlc) override {
    if (fail) return std::unexpected(kvoril_engine::EngineError::constraint("upkeep refused"));
    return {};
  }
};

// With the applier gone and the upkeep failing when applied at once, the write answers the queue's
// error, the line is logged once however often it repeats, and the rows' stamps hold the
// watermark below them so that the next open redoes their upkeep.
TEST(DispatchMaintenance, FailedEnqueueWhoseUpkeepAlsoFailsWaitsForTheNextOpen) {
  node::testing::TempDir dir;
  {
    auto search = std::make_shared<FailingSearch>();
    kvoril_engine::exec::FeatureLayers layers;
    layers.search = search;
    Member m(layers, dir.path);
    ASSERT_TRUE(is_ack(m.call(put("t", 1, 1, 100))));
    m.settle();
    ASSERT_EQ(watermark(m, "t"), (internode::Hlc{100, 0}));
    m.node->maintenance_applier().shutdown();
    search->fail = true;
    ::testing::internal::CaptureStderr();
    for (std::int64_t id = 2; id <= 4; ++id) {
      EXPECT_EQ(err_text(m.call(put("t", id, id, 100 * static_cast<std::uint64_t>(id)))),
                "cluster error: maintenance applier gone");
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "kvoril: deferred maintenance could not be queued or applied; the next open replays it: "
        "cluster error: maintenance applier gone";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(watermark(m, "t"), (internode::Hlc{100, 0}));
  }
  Member again({}, dir.path);
  EXPECT_EQ(again.rows("t").size(), 4u);
  EXPECT_TRUE(again.index_matches());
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

// A row {id, v} with a location for three ids in four, for the geo index gl on loc.
Bytes placed_row(std::int64_t id, std::int64_t v) {
  kvoril_types::value::Document d;
  d.insert("id", Value::from_int(id));
  d.insert("v", Value::from_int(v));
  if (id % 4 != 0) {
    kvoril_types::value::Document loc;
    loc.insert("lat", Value::from_float(static_cast<double>(id % 170) - 84.5));
    loc.insert("lon", Value::from_float(static_cast<double>(id % 350) - 174.75));
    d.insert("loc", Value::from_document(std::move(loc)));
  }
  return Value::encode_document(d);
}

// The geo entries the stored live rows give.
std::set<Bytes> expected_geo(const std::vector<internode::Row>& rows) {
  std::set<Bytes> out;
  for (const auto& r : rows) {
    if (!r.present) continue;
    auto doc = kvoril_engine::exec::decode_stored_doc(r.document);
    if (!doc) continue;
    if (auto k = kvoril_engine::exec::geo_entry_key(*doc, "loc", r.key)) out.insert(*k);
  }
  return out;
}

// A replica SIGKILLed while it takes batches and puts, a quarter of their stamps far below its
// applied watermark. After each restart every acknowledged row is there and the secondary and
// geo indexes equal what the rows give, unacknowledged late rows included: a late row's record
// reaches the log before its sync, so its upkeep must be owed on disk before the append.
// KVORIL_CLUSTER_SCALE multiplies the cycles (5 in the heavy tier, KVORIL_HEAVY=1).
TEST(DispatchCrashLoop, AcknowledgedRowsAndTheirIndexSurviveKills) {
  const int cycles = 10 * base::testing::test_size("KVORIL_CLUSTER_SCALE", 1, 5);
  node::testing::TempDir dir;
  {
    Member m({}, dir.path);
    auto db = m.node->db().write();
    auto st = kvoril_sql::parser::parse("CREATE GEO INDEX gl ON t (loc)");
    ASSERT_TRUE(st && (*db)->execute_statement(std::move(*st)));
  }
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
          b.rows.push_back({pk(base + k), placed_row(base + k, k % 5), {stamp(k), 0}, true});
        }
        std::string acked;
        if (is_ack(m.call(b))) {
          for (std::int64_t k = i; k < i + 7; ++k) acked += "A " + std::to_string(base + k) + "\n";
        }
        const Request one = Request::Put{
            "t", pk(base + i + 7), placed_row(base + i + 7, (i + 7) % 5), {stamp(i + 7), 0}};
        if (is_ack(m.call(one))) {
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
    const std::string owed_before = slurp("applier.owed") + slurp("applier.owed.log"),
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
    const auto [have, have_geo] = [&] {
      auto db = again.node->db().write();
      return std::pair{entries(**db, "ix"), entries(**db, "gl")};
    }();
    EXPECT_EQ(have_geo, expected_geo(stored)) << "cycle " << cycle;
    EXPECT_FALSE(have_geo.empty());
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

// The same loop over real full-text and vector indexes, committed and saved as the member's
// ticks would while the writes come: a quarter of the stamps lie below what the indexes have
// already made durable, and a kill before the next commit must not lose them from either index.
// After each restart (and the catch-up the maintenance worker runs), MATCH and NEAREST find
// exactly the stored rows, as a rebuild from the rows would.
Bytes text_vector_row(std::int64_t id) {
  kvoril_types::value::Document d;
  d.insert("id", Value::from_int(id));
  d.insert("body", Value::from_string("common w" + std::to_string(id % 5)));
  d.insert("emb", Value::from_array(kvoril_types::value::Array{
                      Value::from_float(static_cast<double>(id % 1000)), Value::from_float(1.0)}));
  return Value::encode_document(d);
}

TEST(DispatchCrashLoop, LateRowsSurviveKillsInRealSearchAndVectorIndexes) {
  const int cycles = 10 * base::testing::test_size("KVORIL_CLUSTER_SCALE", 1, 5);
  node::testing::TempDir dir;
  std::string vector_index;
  {
    Member m({}, dir.path);
    auto db = m.node->db().write();
    for (const char* sql : {"CREATE TABLE st (PRIMARY KEY (id))",
                            "CREATE SEARCH INDEX sx ON st (body)",
                            "CREATE VECTOR INDEX vx ON st (emb) DIM 2 USING l2"}) {
      auto st = kvoril_sql::parser::parse(sql);
      ASSERT_TRUE(st && (*db)->execute_statement(std::move(*st))) << sql;
    }
    vector_index = (*db)->catalog().vector_indexes.begin()->first;
  }
  const kvoril_engine::exec::SearchQuery common = kvoril_fts::query::Match{"body", "common"};
  std::mt19937_64 rng(29);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const auto child = [&](int fd) {
      Member m({}, dir.path);
      kvoril_engine::exec::testing::write_report(fd, "R\n");
      std::mt19937_64 child_rng(static_cast<std::uint64_t>(cycle) + 101);
      const std::int64_t base = (cycle + 1) * 100000;
      for (std::int64_t i = 0;; i += 8) {
        const auto stamp = [&](std::int64_t k) -> std::uint64_t {
          return child_rng() % 4 == 0 ? 1000 + static_cast<std::uint64_t>(k % 500)
                                      : 10'000'000 + static_cast<std::uint64_t>(base + k);
        };
        Request::Batch b{"st", {}};
        for (std::int64_t k = i; k < i + 7; ++k) {
          b.rows.push_back({pk(base + k), text_vector_row(base + k), {stamp(k), 0}, true});
        }
        std::string acked;
        if (is_ack(m.call(b))) {
          for (std::int64_t k = i; k < i + 7; ++k) acked += "A " + std::to_string(base + k) + "\n";
        }
        const Request one = Request::Put{"st", pk(base + i + 7), text_vector_row(base + i + 7),
                                         {stamp(i + 7), 0}};
        if (is_ack(m.call(one))) acked += "A " + std::to_string(base + i + 7) + "\n";
        kvoril_engine::exec::testing::write_report(fd, acked);
        // What the refresh and checkpoint ticks do, at a faster pace.
        if (i % 32 == 0) {
          (void)m.node->maintenance_applier().drain(std::chrono::milliseconds(200));
          auto db = m.node->db().write();
          (void)kvoril_engine::search::commit_index_if_dirty(**db, "sx");
          kvoril_engine::vector::save_vector_indexes(**db);
          kvoril_engine::exec::release_held_watermarks(**db);
          (void)kvoril_engine::exec::persist_applied_watermarks(**db);
        }
      }
    };
    const std::string report = report_of_killed(child, rng, 400'000);
    ASSERT_TRUE(report.starts_with("R\n")) << report;

    Member again({}, dir.path);
    again.settle();
    ASSERT_EQ(node::maint_worker::run_pass(*again.node, {}), node::maint_worker::PassEnd::Done);
    const auto stored = again.rows("st");
    std::set<Bytes> present;
    for (const auto& r : stored) {
      if (r.present) present.insert(r.key);
    }
    std::istringstream lines(report.substr(2));
    std::string tag;
    std::int64_t key = 0;
    while (lines >> tag >> key) {
      EXPECT_TRUE(present.contains(pk(key))) << "cycle " << cycle << " lost key " << key;
    }
    auto db = again.node->db().write();
    ASSERT_TRUE(kvoril_engine::search::commit_index_if_dirty(**db, "sx"));
    auto hits = kvoril_engine::search::search_local(**db, "st", common, std::nullopt);
    ASSERT_TRUE(hits) << hits.error().to_string();
    std::set<Bytes> matched;
    for (const auto& h : *hits) matched.insert(h.key);
    EXPECT_EQ(matched.size(), present.size()) << "cycle " << cycle;
    EXPECT_TRUE(matched == present) << "cycle " << cycle << ": MATCH differs from the rows";
    const auto& graph = kvoril_engine::vector::vector_state(**db)->vector_graphs.at(vector_index);
    std::size_t missing = 0;
    for (const auto& r : stored) {
      if (r.present && !graph.find(r.key)) {
        ++missing;
        ADD_FAILURE() << "cycle " << cycle << ": the graph lacks the row stamped "
                      << r.stamp.physical;
      }
    }
    EXPECT_EQ(missing, 0u) << "cycle " << cycle << ": rows absent from the vector graph";
    EXPECT_EQ(graph.live(), present.size()) << "cycle " << cycle;
  }
}

}  // namespace
}  // namespace kvoril_cluster::dispatch
