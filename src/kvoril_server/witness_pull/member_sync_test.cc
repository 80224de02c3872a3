/*
 * Drives sync_from_member against ModelMember, a scripted source that counts its requests, or
 * against a FakePeer over the wire, with a real local Database as the witness. A typical test sets
 * rows at the member, runs a pass and compares the rows left locally, the stored sync state and
 * the requests made. The stored state carries over from one pass to the next within a test and
 * decides whether the next is full, delta or nothing, so the order of the sync calls and their
 * now_ms values matter. The tests at the end run without the fixture, on a file system with
 * injected faults or on a cluster node's context.
 */
#include "kvoril_server/witness_pull/member_sync.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/internode/pool.h"
#include "kvoril_cluster/transport/authenticator.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_net/testing.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/testing/context_testing.h"
#include "kvoril_server/testing/member_context_testing.h"
#include "kvoril_server/witness_pull/member_source_testing.h"
#include "kvoril_server/witness_pull/sync_state.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_server::witness_pull {
namespace {

namespace kx = kvoril_engine::exec;
using kvoril_storage::Hlc;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using model::key_of;
using model::ModelMember;
using model::row_of;
using model::Version;

// The keys on which two tables of rows differ, for failure messages.
std::string differing_keys(const std::map<Bytes, Bytes>& a, const std::map<Bytes, Bytes>& b) {
  // Walks `a` for keys missing on the right or differing in value, then `b` only for keys missing
  // on the left, so a key is noted once at most. Returns an empty string when the maps are equal.
  std::string out;
  auto note = [&](const Bytes& k, const char* why) {
    // The limit is checked before a note is added, so the text can pass 400 characters by one note
    // but does not grow with the tables.
    if (out.size() > 400) return;
    out += why;
    // Keys are binary, so each byte is printed as a decimal number: the bytes 1, 44 come out as
    // "1.44.".
    for (auto c : k) out += std::to_string(c) + ".";
    out += " ";
  };
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end())
      note(k, "only-left:");
    else if (it->second != v)
      note(k, "value:");
  }
  for (const auto& [k, v] : b)
    if (!a.contains(k)) note(k, "only-right:");
  return out;
}

// A witness with an empty table `t` and a sync state table in a temporary directory, next to a
// model member whose content the test sets. Pauses are recorded, not slept.
class MemberSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Also serves as a witness restart in the middle of a test. IF NOT EXISTS keeps the rows of `t`
  // over a reopen.
  void open() {
    // The old context has to go before the same directory is opened again; assigning over it would
    // build the new one while the old one still had the database open.
    ctx.reset();
    ctx = testing::make_context(dir.path);
    ASSERT_TRUE(naming::exec(*ctx, "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id))"));
    ASSERT_TRUE(naming::exec(*ctx, kCreateSyncState));
  }
  DatabaseLock& lock() { return ctx->backend().as_local()->lock(); }

  // A single-source job on `t`. With the default interval a full pass falls due 86,400,000 ms
  // after the last one; sweep_secs = 0 makes any pass a full one.
  MemberSync job(std::uint64_t now_ms, std::uint64_t sweep_secs = 86400) {
    MemberSync j;
    j.stored_table = "t";
    j.member = "m1";
    j.now_ms = now_ms;
    j.full_sweep_interval_secs = sweep_secs;
    // The callback holds `this`, so a job must not outlive its fixture.
    j.sleep = [this](std::chrono::nanoseconds d) { pauses.push_back(d); };
    return j;
  }
  std::expected<SyncCounts, std::string> sync(const MemberSync& j) {
    return sync_from_member(*ctx, member, j);
  }

  // Every stored version of the local table, tombstones included.
  std::map<Bytes, Version> local() {
    std::map<Bytes, Version> out;
    // One read guard spans all pages, so the map shows a single state of the table and not a mix
    // of two. A caller must not hold the write lock here.
    auto guard = lock().read();
    std::optional<Bytes> after;
    for (;;) {
      // Pages of 500 rows follow one another by the last key read. The loop ends on an empty page,
      // not on a short one, and a failed read is reported and yields what was gathered so far.
      auto page = kx::repair::local_scan_versioned_page(**guard, "t", after, 500);
      EXPECT_TRUE(page.has_value());
      if (!page || page->empty()) return out;
      for (auto& r : *page) out[r.key] = Version{r.value, r.stamp, r.live};
      after = page->back().key;
    }
  }
  // Drops tombstones and absence marks, leaving what a reader of the table would get; this is the
  // form compared with member.live().
  std::map<Bytes, Bytes> local_live() {
    std::map<Bytes, Bytes> out;
    for (const auto& [k, v] : local())
      if (v.present) out.emplace(k, v.value);
    return out;
  }
  // Puts a version straight into the local table with a stamp of the test's choice, bypassing the
  // guarded apply. Without `v` it writes a tombstone.
  void write_local(std::int64_t id, std::optional<std::int64_t> v, Hlc at) {
    auto guard = lock().write();
    auto applied = kx::apply_batch_buffered(
        **guard, "t", {{key_of(id), v ? row_of(id, *v) : Bytes{}, at, v.has_value()}});
    ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    // The apply only buffers; the handle it returns has to be synced to bring the log to disk.
    // There may be no handle, and then there is nothing to sync.
    if (*applied) ASSERT_TRUE((*applied)->sync().has_value());
  }

  // Declared before ctx and so destroyed after it: the database is closed before its directory is
  // removed.
  testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx;
  ModelMember member;
  // What the sleep callback of job() was asked to wait, in order.
  std::vector<std::chrono::nanoseconds> pauses;
};

// Three passes with an unchanged count: the first is full for want of a state, the second stops
// after asking for the count, and later ones are full only because the sweep is due.
TEST_F(MemberSyncTest, AnUnchangedTableCostsOneSequenceRequest) {
  for (int i = 1; i <= 3; ++i) member.put(i, i, Hlc{5000 + static_cast<std::uint64_t>(i), 0});
  auto first = sync(job(100000));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (SyncCounts{3, 3}));
  // The watermark is the highest stamp pulled, 5003, and not the cycle's clock, which goes into
  // last_full as 100000.
  EXPECT_EQ(load_sync_state(*ctx, "t"),
            (SyncState{"m1", member.write_seq, 5003, 100000, "1.1", 0, "1.0"}));
  EXPECT_EQ(local_live(), member.live());

  auto again = sync(job(200000));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, (SyncCounts{0, 0}));
  EXPECT_EQ(member.seq_calls, 2);
  EXPECT_EQ(member.page_calls, 1);
  EXPECT_EQ(member.since_calls, 0);
  // A pass that finds nothing to do must not move last_full, or a quiet table would never reach
  // its sweep.
  EXPECT_EQ(load_sync_state(*ctx, "t").last_full, 100000u);

  // A sweep that is due reads everything again; equal stamps are all skipped.
  auto swept = sync(job(200000, /*sweep_secs=*/0));
  ASSERT_TRUE(swept.has_value()) << swept.error();
  // Three rows received, none written: the local stamps equal the incoming ones, and an equal
  // stamp does not replace.
  EXPECT_EQ(*swept, (SyncCounts{3, 0}));
  EXPECT_EQ(member.page_calls, 2);
  // The last full pass was at 200,000, so its age here is exactly 86,400,000 ms. Reaching the
  // interval is enough; it need not be exceeded.
  auto by_age = sync(job(200000 + 86400 * 1000));
  ASSERT_TRUE(by_age.has_value()) << by_age.error();
  EXPECT_EQ(member.page_calls, 3);
  EXPECT_EQ(load_sync_state(*ctx, "t").last_full, 200000u + 86400 * 1000);
}

// Each case stores a state, runs one pass against a member whose count is 7, and reads from the
// request counters which kind of pass was chosen.
TEST_F(MemberSyncTest, PassChoiceFollowsTheStoredState) {
  struct Case {
    const char* name;
    SyncState state;
    bool seq_known;
    // The number after "delta" is the stamp asked from: watermark 1,000,000 less the overlap of
    // 60,000 gives 940000, while 30,000 stops at 0 instead of wrapping around.
    std::string want;  // "full", "delta <since>" or "none"
    std::uint64_t late_writes = 0;
    bool answers_version = true;
  };
  // Above the default interval of 86,400,000 ms, so a last_full of 0 is overdue while a last_full
  // of `now` is not.
  const std::uint64_t now = 100'000'000;
  const std::vector<Case> cases = {
      {"no state", {}, true, "full"},
      {"watermark 1,000,000, sequence moved", {"m1", 1, 1'000'000, now, "1.1", 0, "1.0"}, true,
       "delta 940000"},
      {"watermark 30,000", {"m1", 1, 30000, now, "1.1", 0, "1.0"}, true, "delta 0"},
      {"another member", {"m2", 7, 1'000'000, now, "1.1", 0, "1.0"}, true, "delta 940000"},
      {"stored before versions were", {"m1", 1, 1'000'000, now}, true, "full"},
      {"sequence moved at an older member", {"m1", 1, 1'000'000, now}, true, "delta 940000", 0,
       false},
      {"unchanged", {"m1", 7, 1'000'000, now, "1.1", 0, "1.0"}, true, "none"},
      {"unchanged sequence of another opening", {"m1", 7, 1'000'000, now, "1.0", 0, "1.0"}, true,
       "full"},
      {"unchanged sequence, a late write since", {"m1", 7, 1'000'000, now, "1.1", 0, "1.0"}, true,
       "full", 1},
      {"unchanged sequence, altered", {"m1", 7, 1'000'000, now, "1.1", 0, "0.9"}, true, "full"},
      {"unchanged at an older member", {"m1", 7, 1'000'000, now}, true, "none", 0, false},
      {"unchanged but never pulled", {"m1", 7, 0, now}, true, "full"},
      {"sequence unknown", {"m1", 7, 1'000'000, now}, false, "full"},
      {"changed, sweep due", {"m1", 1, 1'000'000, 0}, true, "full"},
  };
  for (const auto& c : cases) {
    member = ModelMember();
    member.write_seq = 7;
    member.put(1, 1, Hlc{2'000'000, 0});
    // Set again after the put, so the count is 7 whatever the put did to it; the "unchanged" cases
    // depend on that exact number.
    member.write_seq = 7;
    member.late_writes = c.late_writes;
    member.answers_version = c.answers_version;
    if (!c.seq_known) {
      member.interpose = [](std::string_view what, int) -> std::optional<MemberSource::Answer> {
        // A member that refuses to tell its count does not fail the pass. Nothing can be concluded
        // from an unknown count, so the pass is a full one.
        if (what == "seq") return Response{Response::Err{"busy, try later"}};
        return std::nullopt;
      };
    }
    ASSERT_TRUE(save_sync_state(*ctx, "t", c.state).has_value());
    auto got = sync(job(now));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    std::string did = "none";
    if (member.page_calls > 0) did = "full";
    // The first stamp asked for is where the delta began.
    if (member.since_calls > 0) did = "delta " + std::to_string(member.sinces.front());
    EXPECT_EQ(did, c.want) << c.name;
    const SyncState after = load_sync_state(*ctx, "t");
    if (c.want == "none") {
      // The whole state stays as stored, last_full included.
      EXPECT_EQ(after, c.state) << c.name;
    } else {
      EXPECT_EQ(after.member, "m1") << c.name;
      // An unknown count is stored as 0, so it is not taken later for a count the member really
      // gave.
      EXPECT_EQ(after.seq, c.seq_known ? 7u : 0u) << c.name;
      // The watermark never moves back. The member's only row is stamped 2,000,000, above each
      // stored watermark, so that is the result in all these cases.
      EXPECT_EQ(after.watermark, std::max<std::uint64_t>(c.state.watermark, 2'000'000)) << c.name;
      // A delta leaves last_full alone, since the sweep interval runs from the last full pass and
      // not from the last pass.
      EXPECT_EQ(after.last_full, c.want == "full" ? now : c.state.last_full) << c.name;
    }
  }
}

TEST_F(MemberSyncTest, AFullPageIsFollowedByOneMoreRequestAndPacedInBetween) {
  // Exactly kMemberPageRows rows. A page filled to its limit does not tell whether more rows
  // follow, so the pass has to ask again and gets an empty page.
  for (int i = 0; i < 2000; ++i) member.put(i, i, Hlc{1000, static_cast<std::uint32_t>(i)});
  auto got = sync(job(5000));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (SyncCounts{2000, 2000}));
  ASSERT_EQ(member.afters.size(), 2u);
  EXPECT_EQ(member.afters[0], std::nullopt);
  // The second request continues after the last key received, id 1999.
  EXPECT_EQ(member.afters[1], key_of(1999));
  ASSERT_EQ(pauses.size(), 1u);  // none after the last page
  EXPECT_GE(pauses[0], kMinPace);
}

TEST_F(MemberSyncTest, APassThatPulledBytesFlushesWhatItBuffered) {
  Document big;
  big.insert("pad", Value::from_string(std::string(3000, 'x')));
  const Bytes value = Value::encode_document(big);
  // Written into the model directly because the row needs a padded document and not the integer
  // that put() takes. The 1500 rows fit in one page.
  for (int i = 0; i < 1500; ++i) member.rows[key_of(i)] = {value, Hlc{100, 0}, true};
  auto memtable_bytes = [&] {
    auto guard = lock().read();
    return (*guard)->table_engines().at("t")->memtable().size();
  };
  // Measured before the pass so that what an empty memtable already takes up does not count.
  const std::size_t before = memtable_bytes();
  ASSERT_TRUE(sync(job(1000)).has_value());
  // The 4.5 MB stay far below kMemoryReliefBytes (64 MiB), so a threshold on memory alone would
  // have left them in the memtable; it is the end of the pass that writes them out.
  EXPECT_LT(memtable_bytes(), before + 1024 * 1024);  // 4.5 MB went in, and out to disk
  EXPECT_EQ(local_live().size(), 1500u);
}

// The real source: the requests over the internode pool, to a member that answers the table's
// version and to an older one that knows only its sequence, and a member that is gone.
TEST_F(MemberSyncTest, PoolSourceAsksAMemberOverTheWire) {
  namespace kin = kvoril_cluster::internode;
  using kvoril_cluster::testing::FakePeer;
  // One directory for each kind of member, so that neither rows nor a sync state of the first run
  // reach the second.
  testing::TempDir dirs[2];
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "older member" : "member");
    // A witness of its own for each.
    ctx.reset();
    ctx = testing::make_context(dirs[older ? 1 : 0].path);
    ASSERT_TRUE(naming::exec(*ctx, "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id))"));
    ASSERT_TRUE(naming::exec(*ctx, kCreateSyncState));
    auto peer = std::make_unique<FakePeer>("127.0.0.1");
    // Scripts the peer's answer about its write count; called again later to make the table look
    // written to. The older member gets a script for TableSeq only.
    auto sequence = [&](std::uint64_t seq) {
      if (older) {
        peer->on(kin::Request::TableSeq::kOp, FakePeer::Action::reply(Response::TableSeq{seq}));
      } else {
        // The 7 and the 1 name the table's opening, which the state keeps as "7.1".
        peer->on(kin::Request::TableVersion::kOp,
                 FakePeer::Action::reply(Response::TableVersion{seq, 7, 1, Hlc{5, 0}, 0}));
      }
    };
    sequence(9);
    // A single row is less than a page, so the full pass ends after one ScanPage.
    peer->on(kin::Request::ScanPage::kOp, FakePeer::Action::reply(Response::Scan{
                                              {{key_of(1), row_of(1, 5), Hlc{100, 0}, true}}}));
    peer->on(kin::Request::ScanSince::kOp,
             FakePeer::Action::reply(Response::DeltaPage{
                 {{key_of(2), row_of(2, 6), Hlc{200, 0}, true}}, std::nullopt, true}));
    kin::Pool pool(std::make_shared<const kvoril_cluster::transport::Authenticator>(
        kvoril_cluster::transport::Authenticator::none()));
    PoolSource source(pool);
    // Both passes use the same clock, so no sweep is due and the second pass is chosen by the
    // count alone.
    MemberSync j = job(1000);
    j.member = peer->address();

    auto full = sync_from_member(*ctx, source, j);
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(*full, (SyncCounts{1, 1}));
    // The count moves from 9 to 10 within the same opening, which calls for a delta.
    sequence(10);
    auto delta = sync_from_member(*ctx, source, j);
    ASSERT_TRUE(delta.has_value()) << delta.error();
    EXPECT_EQ(*delta, (SyncCounts{1, 1}));
    std::vector<kin::Request> asks = {kin::Request{kin::Request::TableVersion{"t"}}};
    // The version is asked first in any case; only after the older member has not answered it is
    // the plain sequence requested.
    if (older) asks.push_back(kin::Request{kin::Request::TableSeq{"t"}});
    std::vector<kin::Request> want = asks;
    want.push_back(kin::Request{kin::Request::ScanPage{"t", std::nullopt, 2000}});
    // The second asks with the count of the first, of the opening the member named.
    if (!older) asks[0] = kin::Request{kin::Request::TableVersion{"t", {9}}};
    want.insert(want.end(), asks.begin(), asks.end());
    // The delta starts at 0: the full pass left the watermark at 100, and taking 60,000 off it
    // stops at zero.
    want.push_back(kin::Request{kin::Request::ScanSince{"t", 0, std::nullopt, 2000}});
    EXPECT_EQ(peer->received(), want);
    EXPECT_EQ(local_live().size(), 2u);
    // An older member names no opening, so the field stays empty.
    EXPECT_EQ(load_sync_state(*ctx, "t").opened, older ? "" : "7.1");

    const SyncState kept = load_sync_state(*ctx, "t");
    peer.reset();  // the member is gone: no sequence, and the full pass cannot start
    auto gone = sync_from_member(*ctx, source, j);
    ASSERT_FALSE(gone.has_value());
    // The failed count request does not end the pass; it turns it into a full one, whose first
    // page request then fails and gives the error its text.
    EXPECT_TRUE(gone.error().starts_with("ScanPage t @" + j.member + ": ")) << gone.error();
    // The transport's own text must follow the prefix; a bare prefix would not tell what went
    // wrong.
    EXPECT_GT(gone.error().size(), ("ScanPage t @" + j.member + ": ").size());
    EXPECT_EQ(load_sync_state(*ctx, "t"), kept);
  }
  // `dirs` is destroyed at the end of this body, before the fixture's members. The context has to
  // leave that directory first, and open() takes the fixture back to its own.
  ctx.reset();
  open();
}

// Client and listener hold different tokens, so each connection ends in a refused handshake.
TEST_F(MemberSyncTest, ASourceThatRefusesTheCredentialIsNamedOnce) {
  namespace kt = kvoril_cluster::transport;
  kvoril_net::testing::Listener listener;
  const std::string self = "127.0.0.1:" + std::to_string(listener.port);
  std::thread acceptor([&] {
    // Takes exactly two connections, one for each request below. A request that failed without
    // connecting would leave this thread waiting and the join below with it.
    for (int i = 0; i < 2; ++i)
      (void)kt::Authenticator::token(Bytes(8, 1)).accept(listener.accept(), self);
  });
  kvoril_cluster::internode::Pool pool(
      std::make_shared<const kt::Authenticator>(kt::Authenticator::token(Bytes(8, 2))));
  std::vector<std::string> lines;
  PoolSource source(pool, [&](std::string_view l) { lines.emplace_back(l); });
  const std::string member = "127.0.0.1:" + std::to_string(listener.port);
  for (int i = 0; i < 2; ++i) {
    auto got = source.table_seq(member, "t");
    ASSERT_FALSE(got.has_value());
    // Each caller gets the refusal as its error, also the second time; only the log line is held
    // back.
    EXPECT_EQ(got.error(), kt::kCredentialRefused);
  }
  acceptor.join();
  // One line for two refusals, because PoolSource remembers in refused_ which members it has
  // already reported.
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kCredentialRefusedLine)});
  // The text is written out here because the comparison above uses the constant itself and would
  // follow any change to it.
  EXPECT_EQ(kCredentialRefusedLine, "witness: the source refused the witness credential");
}

TEST(Pacing, DutyShareOfTheWallClock) {
  struct Case {
    std::uint32_t duty;
    double ratio;
  };
  // Worked through (100 - d) / d: 0 counts as 1 and gives 99 / 1; 100 counts as 90 and gives 10 /
  // 90, so even a full duty leaves a pause.
  for (const Case& c :
       std::vector<Case>{{0, 99}, {1, 99}, {50, 1}, {90, 1.0 / 9}, {100, 1.0 / 9}}) {
    EXPECT_DOUBLE_EQ(duty_ratio(c.duty), c.ratio) << c.duty;
  }
  using std::chrono::milliseconds;
  EXPECT_EQ(pace_after(milliseconds(1000), 50), milliseconds(1000));
  // 10 ms of work at a duty of 1 percent: 10 * 99 = 990 ms of rest, one second in all.
  EXPECT_EQ(pace_after(milliseconds(10), 0), milliseconds(990));
  // 20 ms * 1 is below kMinPace, so the floor of 25 ms applies; the same holds for work that took
  // no time at all.
  EXPECT_EQ(pace_after(milliseconds(20), 50), kMinPace);
  EXPECT_EQ(pace_after(milliseconds(0), 90), kMinPace);
}

// One page carries all the cases at once, each on a key of its own, so the decision has to be made
// row by row and not for the page as a whole.
TEST_F(MemberSyncTest, GuardedApplyNeverReplacesANewerLocalVersion) {
  struct Case {
    const char* name;
    std::optional<Version> local;  // what the witness holds before the page
    Version incoming;
    bool applied;
  };
  // The id 0 in the row is a placeholder; the loop below builds the row again for the key of the
  // case.
  auto live = [](std::int64_t v, std::uint64_t wall, std::uint32_t logical = 0) {
    return Version{row_of(0, v), Hlc{wall, logical}, true};
  };
  auto gone = [](std::uint64_t wall) { return Version{{}, Hlc{wall, 0}, false}; };
  const std::vector<Case> cases = {
      {"nothing local", std::nullopt, live(1, 100), true},
      {"equal stamps", live(1, 100), live(2, 100), false},
      {"older local row is replaced", live(1, 100), live(2, 101), true},
      {"newer logical tick wins", live(1, 100, 2), live(2, 100, 1), false},
      {"newer local tombstone keeps it deleted", gone(200), live(2, 150), false},
      {"newer local row beats an old deletion", live(1, 300), gone(250), false},
      {"older local row is deleted", live(1, 300), gone(350), true},
      {"a tombstone for a key never seen", std::nullopt, gone(90), true},
  };
  std::vector<MemberRow> page;
  std::uint64_t want_applied = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i) * 2;  // odd ids stay untouched neighbours
    write_local(id + 1, 7, Hlc{1, 0});
    if (const auto& l = cases[i].local) {
      // Local rows hold the value 1 and incoming ones the value 2, so even a replacement under an
      // equal stamp would show.
      write_local(id, l->present ? std::optional<std::int64_t>(1) : std::nullopt, l->stamp);
    }
    Version in = cases[i].incoming;
    // Only a live row gets a document; a tombstone keeps its empty one.
    if (in.present) in.value = row_of(id, 2);
    page.push_back({key_of(id), in.value, in.stamp, in.present});
    if (cases[i].applied) ++want_applied;
  }
  const auto before = local();
  // Passes a copy: `page` is compared with the outcome below.
  auto applied = apply_rows_guarded(lock(), "t", page);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // Four of the eight cases write: nothing local, an older row replaced, an older row deleted, and
  // a tombstone for an unknown key.
  EXPECT_EQ(*applied, want_applied);
  const auto after = local();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Bytes k = key_of(static_cast<std::int64_t>(i) * 2);
    const MemberRow& in = page[i];
    if (cases[i].applied) {
      // A tombstone for a key never seen is stored as well. Without it, an older version of the
      // row arriving later would pass for new.
      ASSERT_TRUE(after.contains(k)) << cases[i].name;
      EXPECT_EQ(after.at(k), (Version{in.document, in.stamp, in.present})) << cases[i].name;
    } else {
      // The cases that are not applied all have a local version, so at() finds the key in both
      // maps.
      EXPECT_EQ(after.at(k), before.at(k)) << cases[i].name;
    }
    // Without a covered range nothing absent from the page is touched.
    const Bytes neighbour = key_of(static_cast<std::int64_t>(i) * 2 + 1);
    EXPECT_EQ(after.at(neighbour), before.at(neighbour));
  }
}

TEST_F(MemberSyncTest, GuardedApplyComparesAcrossManyLocalStampPages) {
  // The page's first and last keys lie 5000 local keys apart: more than one stamps page.
  {
    auto guard = lock().write();
    std::vector<kx::BatchRow> rows;
    // 5000 keys against stamp pages of kLocalStampPageRows (4096), so the stamp of key 4999 is
    // found only on the second page.
    for (int i = 0; i < 5000; ++i) rows.push_back({key_of(i), row_of(i, 1), Hlc{500, 0}, true});
    auto applied = kx::apply_batch_buffered(**guard, "t", rows);
    ASSERT_TRUE(applied.has_value());
    ASSERT_TRUE((*applied)->sync().has_value());
  }
  auto applied = apply_rows_guarded(lock(), "t",
                                    {{key_of(0), row_of(0, 2), Hlc{400, 0}, true},
                                     {key_of(4999), row_of(4999, 2), Hlc{400, 0}, true}});
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // Both incoming rows are stamped 400 against 500 locally. Were the comparison to stop after the
  // first stamp page, key 4999 would look absent and be overwritten.
  EXPECT_EQ(*applied, 0u);
  EXPECT_EQ(local().at(key_of(4999)).value, row_of(4999, 1));
}

// A member's page is meant to be in key order; one that is not must still never overwrite a
// newer local row, and absence deletes only inside the covered range.
TEST_F(MemberSyncTest, AnOutOfOrderPageIsComparedRowByRow) {
  for (int i = 1; i <= 6; ++i) write_local(i, i, Hlc{500, 0});
  const auto before = local();
  // The range is open at its start and closed at its end: after key 1 through key 3. Key 2 is in
  // it and missing from the page, so it is deleted; keys 4 and 5 are missing too but lie outside.
  auto applied = apply_rows_guarded(lock(), "t",
                                    {{key_of(6), row_of(6, 60), Hlc{400, 0}, true},
                                     {key_of(3), row_of(3, 30), Hlc{400, 0}, true},
                                     {key_of(1), row_of(1, 10), Hlc{600, 0}, true}},
                                    CoveredRange{key_of(1), key_of(3)});
  ASSERT_TRUE(applied.has_value()) << applied.error();
  const auto after = local();
  EXPECT_EQ(*applied, 2u);  // key 1 replaced, key 2 deleted
  // Key 1 is outside the covered range and still replaced: the range limits deletions by absence,
  // not the rows the page brings.
  EXPECT_EQ(after.at(key_of(1)).value, row_of(1, 10));
  EXPECT_FALSE(after.at(key_of(2)).present);
  // Keys 3 and 6 came with stamp 400 against 500 and lose; 4 and 5 were never mentioned.
  for (int id : {3, 4, 5, 6}) EXPECT_EQ(after.at(key_of(id)), before.at(key_of(id))) << id;
}

// A pass saves its state only once it has come through. Each case fails one request and expects
// the stored state unchanged, so the next pass starts from the same point.
TEST_F(MemberSyncTest, FailedRequestsLeaveTheStateAsItWas) {
  // 2500 rows make a page of 2000 and one of 500, which lets a case fail on the second page with
  // the first already applied.
  for (int i = 0; i < 2500; ++i) member.put(i, i, Hlc{7000, 0});
  // Last full pass at 9,000,000 against a clock of 10,000,000: no sweep is due, and a moved count
  // in the same opening leads to a delta.
  const SyncState delta_state{"m1", 1, 500000, 9'000'000, "1.1", 0, "1.0"};
  using Answer = MemberSource::Answer;
  struct Case {
    const char* name;
    SyncState state;
    std::string what;
    // Which request of that kind gets the scripted answer, counted from 1.
    int nth;
    Answer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"busy member",
       {},
       "page",
       1,
       Response{Response::Err{"busy: shedding reads"}},
       "ScanPage t @m1: busy: shedding reads"},
      {"transport on the second page",
       {},
       "page",
       2,
       std::unexpected("connection reset by peer"),
       "ScanPage t @m1: connection reset by peer"},
      {"wrong answer", {}, "page", 1, Response{Response::Ack{}}, "ScanPage t @m1: unexpected Ack"},
      {"delta refused", delta_state, "since", 1, Response{Response::Err{"table t does not exist"}},
       "delta t @m1: table t does not exist"},
      {"delta transport", delta_state, "since", 1, std::unexpected("connection refused"),
       "delta t @m1: connection refused"},
      {"delta wrong answer", delta_state, "since", 1, Response{Response::TableSeq{3}},
       "delta t @m1: unexpected TableSeq { write_seq: 3 }"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_sync_state(*ctx, "t", c.state).has_value());
    // The counters restart with each case, because `nth` refers to the requests of that case
    // alone.
    member.page_calls = member.since_calls = 0;
    // Captures the case by reference, so the hook has to be replaced or cleared before the member
    // is asked again after the loop.
    member.interpose = [&c](std::string_view what, int n) -> std::optional<Answer> {
      if (what == c.what && n == c.nth) return c.answer;
      return std::nullopt;
    };
    auto got = sync(job(10'000'000));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_EQ(load_sync_state(*ctx, "t"), c.state) << c.name;
  }
  // The first page of the transport case was applied and stays applied.
  EXPECT_EQ(local_live().size(), 2000u);
  member.interpose = nullptr;
  ASSERT_TRUE(save_sync_state(*ctx, "t", {}).has_value());
  auto retried = sync(job(10'000'000));
  ASSERT_TRUE(retried.has_value()) << retried.error();
  // All 2500 rows are read again but only the 500 of the second page are written; the first 2000
  // are there with equal stamps. This is why a pass can be repeated after it broke off.
  EXPECT_EQ(*retried, (SyncCounts{2500, 500}));
  EXPECT_EQ(local_live(), member.live());
}

TEST_F(MemberSyncTest, TheLockIsFreeWhileTheMemberIsAsked) {
  for (int i = 0; i < 4100; ++i) member.put(i, i, Hlc{100, 0});
  int free_checks = 0;
  auto reads_proceed = [&] {
    // Tries for the lock instead of waiting. The callback runs on the thread of the pass itself,
    // so a blocking read under the pass's own write lock would never return.
    auto reader = lock().read_now();
    ASSERT_TRUE(reader.has_value());
    EXPECT_TRUE(reader->has_value()) << "the Database lock is held across a member request";
    ++free_checks;
  };
  // Called by the model on each request; together with the sleep callback below it covers the
  // moments when the pass is waiting.
  member.on_request = reads_proceed;
  MemberSync j = job(1000);
  j.sleep = [&](std::chrono::nanoseconds) { reads_proceed(); };
  auto got = sync_from_member(*ctx, member, j);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The 4100 rows come as 2000, 2000 and 100. The short third page ends the pass without a fourth
  // request or a third pause.
  EXPECT_EQ(free_checks, 1 + 3 + 2);  // the sequence, three pages, two pauses
}

TEST_F(MemberSyncTest, RowsGoneAtTheSingleSourceAreDeletedByTheNextFullPass) {
  // 4500 rows make three pages, so deletion by absence is tried within pages, across their borders
  // and at both ends of the table.
  for (int i = 0; i < 4500; ++i) member.put(i, i, Hlc{1000, 0});
  ASSERT_TRUE(sync(job(2000)).has_value());
  ASSERT_EQ(local_live().size(), 4500u);

  // Deleted at the member in the first, a middle and the last page, tombstones purged since.
  for (int id : {0, 1999, 2000, 2001, 4499}) member.del(id, Hlc{3000, 0});
  // With the tombstones gone, nothing the member sends mentions these rows; only their absence
  // tells.
  member.purge_tombstones();
  auto got = sync(job(4000, /*sweep_secs=*/0));
  ASSERT_TRUE(got.has_value()) << got.error();
  // 4495 rows received with equal stamps, so the 5 applied are all deletions.
  EXPECT_EQ(*got, (SyncCounts{4495, 5}));
  EXPECT_EQ(local_live(), member.live());
  const Version gone = local().at(key_of(2000));
  EXPECT_FALSE(gone.present);
  EXPECT_EQ(gone.stamp, (Hlc{1000, 0x80000000u}));  // marked just above the local row

  // Put back later at the member: the next delta brings it back.
  member.put(2000, 77, Hlc{5000, 0});
  const int full_pages = member.page_calls;
  // The last full pass was at 4000 and the default interval applies, so this is a delta and
  // page_calls must not move.
  got = sync(job(6000));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_GT(member.since_calls, 0);
  EXPECT_EQ(member.page_calls, full_pages);
  EXPECT_EQ(local_live(), member.live());

  // An emptied table empties the copy.
  member.rows.clear();
  // The rows were cleared directly in the model, so the count is moved by hand.
  ++member.write_seq;
  got = sync(job(7000, 0));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->pulled, 0u);
  // The 4495 rows kept plus the one put back. The single empty page stands for the range from the
  // table's start to its end, so everything live in it is deleted.
  EXPECT_EQ(got->applied, 4496u);
  EXPECT_TRUE(local_live().empty());
}

// Changes the sequence alone does not show: after each one, one more pass leaves the copy equal
// to the member.
TEST_F(MemberSyncTest, ChangesBehindAnUnchangedSequenceReachTheCopy) {
  struct Case {
    const char* name;
    bool per_member;
    std::function<void(ModelMember&)> change;
    // Whether the pass is expected to call the job's recreate callback, which is the case only for
    // a part of a sharded table.
    bool recreates;
  };
  const std::vector<Case> cases = {
      {"restarted, then as many writes as before",
       false,
       [](ModelMember& m) {
         m.restart();
         m.put(100, 1, Hlc{9'000'000, 0});
         m.del(2, Hlc{9'000'001, 0});
         // Without its tombstone the deletion of id 2 cannot arrive by a delta, so the new opening
         // has to lead to a full pass.
         m.purge_tombstones();
         m.write_seq = 4;
       },
       false},
      {"a write stamped ten minutes before it arrived",
       false,
       [](ModelMember& m) {
         // Stamped 8,390,000. A delta from 60 s before the watermark would begin at 8,930,003 and
         // miss it; the raised late-write count is what leads to a full pass.
         m.put(101, 1, Hlc{8'990'000 - 600'000, 0});
         ++m.late_writes;
       },
       false},
      {"dropped and created again, same key, sharded",
       true,
       [](ModelMember& m) {
         m.recreate();
         // Ids 1 to 3 of the old table are gone, but a full pass over a part of a table deletes
         // nothing by absence. Only starting the local table over removes them.
         m.put(7, 70, Hlc{1000, 0});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    // Rows and sync state are cleared together: a state that outlived its rows could make the
    // first pass skip an empty table.
    ASSERT_TRUE(naming::exec(*ctx, "DROP TABLE t"));
    ASSERT_TRUE(naming::exec(*ctx, "CREATE TABLE t (PRIMARY KEY (id))"));
    ASSERT_TRUE(naming::exec(*ctx, "DELETE FROM witness_sync_state"));
    member = ModelMember();
    for (int i = 1; i <= 3; ++i) member.put(i, i, Hlc{8'990'000 + static_cast<std::uint64_t>(i), 0});
    MemberSync first = job(9'000'000);
    first.per_member = c.per_member;
    ASSERT_TRUE(sync_from_member(*ctx, member, first).has_value());
    ASSERT_EQ(local_live(), member.live());
    const std::uint64_t seq_before = member.write_seq;
    c.change(member);
    // Puts the count back to what the last pass stored, so the sequence alone looks unchanged. The
    // recreated table keeps its own count.
    if (!c.recreates) member.write_seq = seq_before;
    int recreated = 0;
    // 60 s after the first pass, so a full pass here cannot come from the sweep interval.
    MemberSync next = job(9'060'000);
    next.per_member = c.per_member;
    next.recreate = [&]() -> std::expected<void, std::string> {
      ++recreated;
      if (auto ok = naming::exec(*ctx, "DROP TABLE t"); !ok) return std::unexpected(ok.error());
      if (auto ok = naming::exec(*ctx, "CREATE TABLE t (PRIMARY KEY (id))"); !ok)
        return std::unexpected(ok.error());
      return {};
    };
    auto got = sync_from_member(*ctx, member, next);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(local_live(), member.live()) << differing_keys(local_live(), member.live());
    // Exactly once: a table that was merely restarted must keep its local rows.
    EXPECT_EQ(recreated, c.recreates ? 1 : 0);
    // Now the state names this opening: nothing more is read while nothing changes.
    const int pages = member.page_calls, deltas = member.since_calls;
    ASSERT_TRUE(sync_from_member(*ctx, member, next).has_value());
    // Compares both counters in one go; neither a page nor a delta may have been added.
    EXPECT_EQ(std::tie(member.page_calls, member.since_calls), std::tie(pages, deltas));
  }
}

// A member of this release tells the lowest stamp written since the count of the last pass:
// a write stamped long before it arrived is read by a delta from that stamp, not a full pass.
TEST_F(MemberSyncTest, AMemberThatTellsWhatWasWrittenSinceIsReadByADeltaFromIt) {
  struct Case {
    const char* name;
    std::function<void(ModelMember&)> change;
    // The start is the lowest stamp the member names, taken as it is, without the 60 s overlap. An
    // empty list means the count moved or not, but no row had to be read.
    std::vector<std::uint64_t> sinces;  // the deltas asked for
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a write stamped ten minutes before it arrived",
       [](ModelMember& m) {
         m.put(101, 1, Hlc{8'990'000 - 600'000, 0});
         ++m.late_writes;
       },
       {8'390'000},
       {"witness: t @m1 delta from 8390000 (writes stamped before the watermark arrived)"}},
      {"a write stamped now",
       [](ModelMember& m) {
         m.put(102, 1, Hlc{9'050'000, 0});
       },
       {9'050'000},
       {}},
      {"only a removal",
       [](ModelMember& m) { m.arrivals.note(kvoril_storage::ArrivalLog::kNothing); },
       {},
       {}},
      {"nothing", [](ModelMember&) {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the state is cleared; the rows of the previous case stay. The first pass is then a full
    // one and deletes what the new member lacks, such as id 101 left by the first case.
    ASSERT_TRUE(naming::exec(*ctx, "DELETE FROM witness_sync_state"));
    member = ModelMember();
    // Makes the model answer the question about what was written since a given count, as a member
    // of this release does.
    member.answers_since = true;
    for (int i = 1; i <= 3; ++i)
      member.put(i, i, Hlc{8'990'000 + static_cast<std::uint64_t>(i), 0});
    std::vector<std::string> lines;
    MemberSync first = job(9'000'000);
    first.log = [&](std::string_view l) { lines.emplace_back(l); };
    ASSERT_TRUE(sync(first).has_value());
    EXPECT_TRUE(lines.empty());
    c.change(member);
    MemberSync next = job(9'060'000);
    // Both jobs write into the same `lines`, so a line from either pass would show up in the
    // comparison.
    next.log = first.log;
    const int pages = member.page_calls;
    member.sinces.clear();
    auto got = sync(next);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(member.page_calls, pages) << "no full pass";
    EXPECT_EQ(member.sinces, c.sinces);
    // A line appears only when the delta starts behind the watermark: 8,390,000 lies below
    // 8,990,003 and is reported, 9,050,000 lies above it and is not.
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(local_live(), member.live());
    // The count is stored even when no row had to be read, as after a removal; otherwise the next
    // pass would ask about the same writes again.
    EXPECT_EQ(load_sync_state(*ctx, "t").seq, member.arrivals.count());
    // Asked again with the count just read: nothing more is read.
    member.sinces.clear();
    ASSERT_TRUE(sync(next).has_value());
    EXPECT_TRUE(member.sinces.empty());
    EXPECT_EQ(member.page_calls, pages);
  }
}

// A full pass deletes what its single source lacks; when the source lacked it only for a while
// (a member back from an outage, caught up later with the row's own stamp), the row comes back.
TEST_F(MemberSyncTest, ARowAbsentForAWhileComesBackWithItsOwnStamp) {
  member.put(900, 1, Hlc{5000, 3});
  member.put(1, 1, Hlc{5001, 0});
  ASSERT_TRUE(sync(job(10000)).has_value());
  ASSERT_EQ(local_live(), member.live());
  // Erased from the model without a tombstone, so the row is simply missing, and the full pass
  // leaves an absence mark stamped just above {5000, 3}.
  member.rows.erase(key_of(900));
  ++member.write_seq;
  ASSERT_TRUE(sync(job(20000, /*sweep_secs=*/0)).has_value());
  ASSERT_FALSE(local_live().contains(key_of(900)));

  struct Case {
    const char* name;
    Hlc stamp;
  };
  // Its own stamp, one just above it (the next write of the same millisecond), an older one.
  for (const Case& c : {Case{"own stamp", Hlc{5000, 3}}, Case{"next tick", Hlc{5000, 4}},
                        Case{"older", Hlc{4000, 0}}}) {
    SCOPED_TRACE(c.name);
    member.put(900, 2, c.stamp);
    member.put(901, 1, Hlc{6000, 0});
    ASSERT_TRUE(sync(job(30000, 0)).has_value());
    EXPECT_EQ(local_live(), member.live()) << differing_keys(local_live(), member.live());
    // The source's stamp takes the place of the mark's, even when that moves the local stamp back.
    EXPECT_EQ(local().at(key_of(900)).stamp, c.stamp);
    // Takes the row away again, so that the next case starts from an absence mark too.
    member.rows.erase(key_of(900));
    ++member.write_seq;
    ASSERT_TRUE(sync(job(40000, 0)).has_value());
    ASSERT_FALSE(local_live().contains(key_of(900)));
  }
  // A delta brings it back as well.
  member.put(900, 3, Hlc{5000, 3});
  // The last full pass was at 40000 and the interval is the default one, so the row arrives by a
  // delta this time.
  ASSERT_TRUE(sync(job(50000)).has_value());
  EXPECT_EQ(local_live(), member.live());
}

TEST_F(MemberSyncTest, APartOfAShardedTableInfersNothingFromAbsence) {
  // Ten local rows, of which this member holds only id 3; the others stand for rows that belong to
  // other members.
  for (int i = 0; i < 10; ++i) write_local(i, i, Hlc{100, 0});
  member.put(3, 30, Hlc{200, 0});
  MemberSync j = job(1000);
  j.per_member = true;
  auto got = sync_from_member(*ctx, member, j);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (SyncCounts{1, 1}));
  EXPECT_EQ(local_live().size(), 10u);
  EXPECT_EQ(local_live().at(key_of(3)), row_of(3, 30));
  // In this mode the state is kept under the table and the member together, so the passes of two
  // members do not overwrite each other's watermark or count.
  EXPECT_EQ(load_sync_state(*ctx, "t|m1").last_full, 1000u);
  EXPECT_EQ(load_sync_state(*ctx, "t"), SyncState{});
}

TEST_F(MemberSyncTest, AWitnessLocalRowNewerThanTheSourcesSurvivesAFullPass) {
  member.put(1, 1, Hlc{100, 0});
  // The member's row is in the page, so absence plays no part; the local stamp of 500 simply wins
  // over 100.
  write_local(1, 9, Hlc{500, 0});  // e.g. written while the witness was not read-only
  auto got = sync(job(1000));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(local_live().at(key_of(1)), row_of(1, 9));
}

// Random puts, deletes, tombstone purges and witness restarts: after every full pass the copy
// equals the member, and no local version is ever replaced by an older one.
TEST_F(MemberSyncTest, CopyConvergesOnTheModelMember) {
  // A fixed seed makes a failure repeatable. Adding, removing or moving a draw changes everything
  // after it.
  std::mt19937_64 rng(20261228);
  std::uint64_t wall = 1'000'000;
  std::uint64_t now = 10'000'000;
  // The version of each key after the previous round, kept to see that no stamp goes down.
  std::map<Bytes, Version> newest_seen;
  for (int round = 0; round < 40; ++round) {
    const int ops = static_cast<int>(rng() % 300);
    for (int i = 0; i < ops; ++i) {
      wall += rng() % 400;
      // More ids than the 2000 rows of a page, so a full pass can need more than one.
      const auto id = static_cast<std::int64_t>(rng() % 2600);
      const Hlc at{wall, static_cast<std::uint32_t>(rng() % 3)};
      if (rng() % 4 == 0) {
        member.del(id, at);
      } else {
        member.put(id, static_cast<std::int64_t>(rng() % 1000), at);
      }
    }
    if (rng() % 3 == 0) member.purge_tombstones();
    if (rng() % 8 == 0) open();  // the witness restarts; its state table survives
    // 40 rounds of 60 s stay well under the default interval, so the sweeps come from the draw
    // below and not from age.
    now += 60000;
    const bool sweep = rng() % 3 == 0;
    auto got = sync(job(now, sweep ? 0 : 86400));
    ASSERT_TRUE(got.has_value()) << "round " << round << ": " << got.error();
    const auto copy = local();
    for (const auto& [k, v] : copy) {
      auto it = newest_seen.find(k);
      // An absence mark is no version of the row: whatever the source sends replaces it.
      if (it != newest_seen.end() && !is_absence_mark(it->second.stamp, it->second.present)) {
        // Equal is allowed, since a row that was not touched keeps its stamp.
        EXPECT_GE(v.stamp, it->second.stamp) << "round " << round;
      }
      newest_seen[k] = v;
    }
    // Equality is demanded only after a full pass: a purged tombstone can leave a row in the copy
    // until then. Round 0 is full because no state is stored yet.
    if (sweep || round == 0) {
      std::map<Bytes, Bytes> live;
      for (const auto& [k, v] : copy)
        if (v.present) live.emplace(k, v.value);
      // Compares inside ASSERT_TRUE so that a failure prints the short list of keys and not two
      // maps of up to 2600 rows.
      ASSERT_TRUE(live == member.live())
          << "round " << round << ": " << differing_keys(live, member.live());
    }
  }
  // Makes sure the run also took delta passes; with full passes alone the stamp check would show
  // much less.
  EXPECT_GT(member.since_calls, 0);
  // Deletions whose tombstones were purged before a delta saw them wait for the next full pass.
  ASSERT_TRUE(sync(job(now + 60000, 0)).has_value());
  EXPECT_TRUE(local_live() == member.live()) << differing_keys(local_live(), member.live());
}

// State and rows go to different tables, so their order on disk matters: the rows must be synced
// before a state that vouches for them is saved.
TEST(MemberSyncFaults, AFailedLogSyncKeepsTheStateAndTheRetryConverges) {
  namespace op = kvoril_storage::posfile::op;
  auto fs = std::make_shared<kvoril_storage::posfile::FaultFs>();
  kvoril_storage::engine::EngineOptions options;
  options.fs = fs;
  auto db = kx::Database::open_with_options("/data", options);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto ctx = testing::context_over(shared::Backend::local(std::move(*db)));
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(naming::exec(*ctx, "CREATE TABLE t (PRIMARY KEY (id))"));
  ASSERT_TRUE(naming::exec(*ctx, kCreateSyncState));

  ModelMember member;
  for (int i = 0; i < 10; ++i) member.put(i, i, Hlc{100, 0});
  MemberSync j;
  j.stored_table = "t";
  j.member = "m1";
  j.now_ms = 1000;
  j.sleep = [](std::chrono::nanoseconds) {};

  // Added only after both tables exist. The first sync from here on fails, and all later ones too
  // until the faults are cleared.
  fs->add_fault({.ops = op::kSyncData | op::kSyncAll, .nth = 1, .sticky = true});
  auto failed = sync_from_member(*ctx, member, j);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("wal sync t: ")) << failed.error();
  fs->clear_faults();
  // The default state, so the retry is a full pass and not one that trusts a count whose rows were
  // never synced.
  EXPECT_EQ(load_sync_state(*ctx, "t"), SyncState{});

  auto retried = sync_from_member(*ctx, member, j);
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(retried->pulled, 10u);
  EXPECT_EQ(load_sync_state(*ctx, "t").last_full, 1000u);
  auto rows = naming::exec(*ctx, "SELECT id, v FROM t");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(std::get<kvoril_proto::message::Rows>(rows->body).rows.size(), 10u);

  // The state now says the table is in; after a power loss the rows must be too, or the
  // unchanged sequence would keep the copy empty until the next sweep.
  fs->set_crash_model({.fate = kvoril_storage::posfile::CrashModel::Fate::kLose});
  // The crash comes before the context is torn down, so the outcome does not rest on an orderly
  // shutdown.
  fs->crash();
  ctx.reset();
  // Opened with the same options and so on the same FaultFs, which shows the database what
  // outlived the crash.
  auto reopened = kx::Database::open_with_options("/data", options);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  ctx = testing::context_over(shared::Backend::local(std::move(*reopened)));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(load_sync_state(*ctx, "t").last_full, 1000u);
  rows = naming::exec(*ctx, "SELECT id, v FROM t");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(std::get<kvoril_proto::message::Rows>(rows->body).rows.size(), 10u);
}

// A disk fault on the table's log or on the state table's: the pass fails with that step's text
// and, once the disk is sound again, the next pass completes.
TEST(MemberSyncFaults, AFailedAppendOrStateSaveFailsThePassAndTheNextOneCompletes) {
  namespace op = kvoril_storage::posfile::op;
  struct Case {
    const char* name;
    // path_contains narrows the fault to the files of one table, so each case breaks one step and
    // leaves the other table working.
    kvoril_storage::posfile::Fault fault;
    // The start of the error names the step that failed, which tells a failed apply from a failed
    // state save.
    std::string error_prefix;
    // A save whose log flush failed is still read back until the process ends; only the rows
    // it describes, already on disk, make that harmless.
    bool state_read_back_unchanged;
  };
  const std::vector<Case> cases = {
      {"table log append",
       {.ops = op::kWrite, .sticky = true, .path_contains = "tables/t/"},
       "apply t: ",
       true},
      {"state save",
       {.ops = op::kSyncData | op::kSyncAll,
        .sticky = true,
        .path_contains = "tables/witness_sync_state/"},
       "sync state save: ",
       false},
  };
  for (const auto& c : cases) {
    // A fresh file system for each case; nothing written by the first is found by the second.
    auto fs = std::make_shared<kvoril_storage::posfile::FaultFs>();
    kvoril_storage::engine::EngineOptions options;
    options.fs = fs;
    auto db = kx::Database::open_with_options("/data", options);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    auto ctx = testing::context_over(shared::Backend::local(std::move(*db)));
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(naming::exec(*ctx, "CREATE TABLE t (PRIMARY KEY (id))"));
    ASSERT_TRUE(naming::exec(*ctx, kCreateSyncState));
    ModelMember member;
    for (int i = 0; i < 10; ++i) member.put(i, i, Hlc{100, 0});
    MemberSync j;
    j.stored_table = "t";
    j.member = "m1";
    j.now_ms = 1000;
    j.sleep = [](std::chrono::nanoseconds) {};

    fs->add_fault(c.fault);
    auto failed = sync_from_member(*ctx, member, j);
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_TRUE(failed.error().starts_with(c.error_prefix)) << c.name << ": " << failed.error();
    fs->clear_faults();
    if (c.state_read_back_unchanged) EXPECT_EQ(load_sync_state(*ctx, "t"), SyncState{}) << c.name;

    auto retried = sync_from_member(*ctx, member, j);
    ASSERT_TRUE(retried.has_value()) << c.name << ": " << retried.error();
    // The same whether the retry pulls again or finds the state of the failed save readable:
    // member, count and clock have not changed in between.
    EXPECT_EQ(load_sync_state(*ctx, "t"),
              (SyncState{"m1", member.write_seq, 100, 1000, "1.1", 0, "1.0"}))
        << c.name;
    auto rows = naming::exec(*ctx, "SELECT id, v FROM t");
    ASSERT_TRUE(rows.has_value()) << c.name;
    EXPECT_EQ(std::get<kvoril_proto::message::Rows>(rows->body).rows.size(), 10u) << c.name;
  }
}

// A cluster node gets its rows by other ways than a witness, so the pass looks at the backend
// first and gives up with an error.
TEST(MemberSyncOnAMember, RefusesToPullIntoAClusterNode) {
  testing::TempDir dir;
  auto member_ctx = testing::one_member_context(dir.path, "127.0.0.1:7421");
  ASSERT_TRUE(member_ctx.ctx);
  auto& ctx = member_ctx.ctx;
  ModelMember member;
  // Gives the member a row to pull, so the zero below comes from the refusal and not from an empty
  // table.
  member.put(1, 1, Hlc{100, 0});
  MemberSync j;
  j.stored_table = "t";
  j.member = "m1";
  j.sleep = [](std::chrono::nanoseconds) {};
  auto got = sync_from_member(*ctx, member, j);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "witness pull requires a standalone backend");
  EXPECT_EQ(member.page_calls + member.since_calls, 0);
}

}  // namespace
}  // namespace kvoril_server::witness_pull
