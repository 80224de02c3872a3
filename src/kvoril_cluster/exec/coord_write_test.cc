// Row writes through the Coordinator: the reserved large-value field, which batches go row by
// row, a unique claim given back when its row write fails, large-value chunks kept in step with
// rewrites, the two upsert paths, and global-index entries after a row change.

#include <gtest/gtest.h>

#include "kvoril_cluster/exec/coord_testing.h"

namespace kvoril_cluster::exec {
namespace {

using namespace coord_testing;  // NOLINT(build/namespaces)
namespace kx = kvoril_engine::exec;

std::string cw_text(const Coordinator::R<void>& r) { return r ? "ok" : r.error().to_string(); }

Doc cw_reserved(std::int64_t id) {
  Doc d = co_row(id, {{"v", "x"}});
  d.insert(std::string(kx::kToastManifestField), tv::Value::from_array({}));
  return d;
}

kvoril_sql::ast::OnConflict cw_conflict(const std::string& clause) {
  auto st =
      kvoril_sql::parser::parse("INSERT INTO t (id, v) VALUES (1, 'x') ON CONFLICT " + clause);
  EXPECT_TRUE(st) << clause;
  const auto* ins = st ? st->get_if<kvoril_sql::ast::Insert>() : nullptr;
  EXPECT_TRUE(ins != nullptr && ins->on_conflict) << clause;
  return ins != nullptr && ins->on_conflict ? *ins->on_conflict : kvoril_sql::ast::OnConflict{};
}

TEST(CoordWrite, TheReservedFieldIsRefusedBeforeAnythingIsReadOrWritten) {
  using Rows = Coordinator::RowList;
  struct Case {
    const char* what;
    const char* table;
    std::function<Coordinator::R<void>(Coordinator&)> write;
    std::vector<std::int64_t> written;  // rows stored afterwards
  };
  const std::vector<Case> cases = {
      {"put", "t", [](Coordinator& c) { return c.put("t", co_key(1), cw_reserved(1)); }, {}},
      {"a batch of one row",
       "t",
       [](Coordinator& c) {
         return c.put_batch("t", Rows{{co_key(1), cw_reserved(1)}});
       },
       {}},
      {"a batch whose second row has it",
       "t",
       [](Coordinator& c) {
         return c.put_batch("t", Rows{{co_key(1), co_row(1, {})}, {co_key(2), cw_reserved(2)}});
       },
       {}},
      {"an upsert",
       "t",
       [](Coordinator& c) -> Coordinator::R<void> {
         KV_TRY(c.upsert_row("t", co_key(1), cw_reserved(1), cw_conflict("DO NOTHING")));
         return {};
       },
       {}},
      // Row by row (a unique index): the rows before the refused one stay written.
      {"a batch on a table with a unique index",
       "u",
       [](Coordinator& c) {
         return c.put_batch("u", Rows{{co_key(1), co_row(1, {})}, {co_key(2), cw_reserved(2)}});
       },
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    co_empty_replica(peer);
    CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE u (PRIMARY KEY (id))",
                 "CREATE UNIQUE INDEX ux ON u (v)"},
                {peer.address()},
                std::vector<std::string>{std::string(kCoSelf), peer.address()}});
    Coordinator co = m.at(1);
    auto done = c.write(co);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), kvoril_engine::EngineError::Kind::Constraint);
    EXPECT_NE(done.error().to_string().find("field names starting with U+0001 are reserved"),
              std::string::npos)
        << done.error().to_string();
    std::vector<std::int64_t> stored;
    for (std::int64_t id : {1, 2}) {
      if (m.local_row(c.table, id) != "none") stored.push_back(id);
    }
    EXPECT_EQ(stored, c.written);
    if (c.written.empty()) EXPECT_EQ(peer.received().size(), 0u);
  }
  // Only that exact name is reserved.
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"}, {}, std::nullopt});
  Doc other = co_row(3, {{"v", "x"}});
  other.insert("\x01other", tv::Value::from_int(1));
  EXPECT_EQ(cw_text(m.at(1).put("t", co_key(3), other)), "ok");
}

TEST(CoordWrite, BatchesGoRowByRowWhenARowNeedsUpkeep) {
  struct Case {
    const char* what;
    std::vector<std::string> ddl;
    bool batched;        // one Batch request instead of a Put per row
    const char* result;  // of writing rows 1 and 2 with the same v
  };
  const std::vector<Case> cases = {
      {"plain", {}, true, "ok"},
      {"unique index",
       {"CREATE UNIQUE INDEX tu ON t (v)"},
       false,
       "unique violation: index \"tu\" already has x"},
      {"global index", {"CREATE INDEX tg ON t (v) WITH (global = true)"}, false, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    co_empty_replica(peer);
    std::vector<std::string> ddl = {"CREATE TABLE t (PRIMARY KEY (id))"};
    ddl.insert(ddl.end(), c.ddl.begin(), c.ddl.end());
    CoSetup setup{
        ddl, {peer.address()}, std::vector<std::string>{std::string(kCoSelf), peer.address()}};
    // Claims are decided here alone: the scripted peer takes no part in compare-and-set.
    if (c.ddl.size() == 1 && c.ddl[0].find("UNIQUE") != std::string::npos) {
      setup.pin_tables[kx::uniq_table("tu")] = {std::string(kCoSelf)};
    }
    CoMember m(setup);
    const Coordinator::RowList rows = {{co_key(1), co_row(1, {{"v", "x"}})},
                                       {co_key(2), co_row(2, {{"v", "x"}})},
                                       {co_key(3), co_row(3, {{"v", "y"}})}};
    EXPECT_EQ(cw_text(m.at(1).put_batch("t", rows)), c.result);
    EXPECT_EQ(co_count(peer, Request::Batch::kOp), c.batched ? 1u : 0u);
    EXPECT_EQ(m.local_row("t", 1), "v=x");
    // A refused row ends the batch: the rows after it are not written either.
    const bool refused = std::string(c.result) != "ok";
    EXPECT_EQ(m.local_row("t", 2), refused ? "none" : "v=x");
    EXPECT_EQ(m.local_row("t", 3), refused ? "none" : "v=y");
  }
  // The batch path of a large-value table is row by row as well, and splits every row.
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64)"}, {}, std::nullopt});
  const std::string big(200, 'b');
  ASSERT_EQ(cw_text(m.at(1).put_batch(
                "t", {{co_key(1), co_row(1, {{"v", big}})}, {co_key(2), co_row(2, {{"v", big}})}})),
            "ok");
  EXPECT_EQ(
      m.local_keys(kx::toast_table("t")),
      (std::vector<Bytes>{kx::toast_blob_key(co_key(1), "v"), kx::toast_blob_key(co_key(2), "v")}));
}

TEST(CoordWrite, AClaimIsGivenBackWhenItsRowIsNotWritten) {
  struct Case {
    const char* what;
    const char* refusing;  // the table whose replica, the peer alone, refuses every write
    bool given_back;       // another row may take the value at once
  };
  const std::vector<Case> cases = {
      // The row was never written: its value is free at once.
      {"a large-value chunk write fails", "__toast__u", true},
      // Hinted to the peer, the row may still land there: the claim keeps the value.
      {"the row write misses its quorum", "u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    co_empty_replica(peer);
    peer.on(Request::Put::kOp, Peer::Action::reply(Response::Err{"disk full"}));
    CoSetup setup{{"CREATE TABLE u (PRIMARY KEY (id)) WITH (toast_threshold = 64)",
                   "CREATE UNIQUE INDEX ux ON u (v)"},
                  {peer.address()},
                  std::vector<std::string>{std::string(kCoSelf)}};
    setup.pin_tables[c.refusing] = {peer.address()};
    CoMember m(setup);
    Coordinator co = m.at(1);
    EXPECT_EQ(
        cw_text(co.put("u", co_key(1), co_row(1, {{"v", "a"}, {"big", std::string(200, 'b')}}))),
        "cluster error: write quorum not met: 0/1 acks (the write may have been applied)");
    peer.on(Request::Put::kOp, Peer::Action::reply(Response::Ack{}));
    EXPECT_EQ(cw_text(co.put("u", co_key(2), co_row(2, {{"v", "a"}}))),
              c.given_back ? "ok" : "unique violation: index \"ux\" already has a");
  }
  // A row that was written keeps its claim.
  CoMember m(
      {{"CREATE TABLE u (PRIMARY KEY (id))", "CREATE UNIQUE INDEX ux ON u (v)"}, {}, std::nullopt});
  EXPECT_EQ(cw_text(m.at(1).put("u", co_key(1), co_row(1, {{"v", "a"}}))), "ok");
  EXPECT_EQ(cw_text(m.at(1).put("u", co_key(2), co_row(2, {{"v", "a"}}))),
            "unique violation: index \"ux\" already has a");

  // Refused by its second index, a row gives back the value its first index claimed, and the
  // row it would have replaced keeps its own.
  CoMember two({{"CREATE TABLE u (PRIMARY KEY (id))", "CREATE UNIQUE INDEX ua ON u (a)",
                 "CREATE UNIQUE INDEX ub ON u (b)"},
                {},
                std::nullopt});
  Coordinator co = two.at(1);
  ASSERT_EQ(cw_text(co.put("u", co_key(1), co_row(1, {{"a", "p"}, {"b", "q"}}))), "ok");
  ASSERT_EQ(cw_text(co.put("u", co_key(2), co_row(2, {{"a", "r"}, {"b", "s"}}))), "ok");
  EXPECT_EQ(cw_text(co.put("u", co_key(3), co_row(3, {{"a", "x"}, {"b", "q"}}))),
            "unique violation: index \"ub\" already has q");
  EXPECT_EQ(cw_text(co.put("u", co_key(2), co_row(2, {{"a", "t"}, {"b", "q"}}))),
            "unique violation: index \"ub\" already has q");
  EXPECT_EQ(two.local_row("u", 2), "a=r b=s");
  EXPECT_EQ(cw_text(co.put("u", co_key(4), co_row(4, {{"a", "x"}, {"b", "y"}}))), "ok");
  EXPECT_EQ(cw_text(co.put("u", co_key(5), co_row(5, {{"a", "r"}, {"b", "z"}}))),
            "unique violation: index \"ua\" already has r");
  EXPECT_EQ(cw_text(co.put("u", co_key(6), co_row(6, {{"a", "t"}, {"b", "z"}}))), "ok");
}

TEST(CoordWrite, RewritesKeepTheLargeValueChunksInStep) {
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64)"}, {}, std::nullopt});
  Coordinator co = m.at(1);
  const std::string big(200, 'b'), bigger(300, 'c');
  auto chunks = [&] { return m.local_keys(kx::toast_table("t")); };
  auto blob = [](const char* field) { return kx::toast_blob_key(co_key(1), field); };
  auto read_back = [&]() -> std::string {
    auto rows = m.node->point_get("t", co_key(1), 1);
    if (!rows) return rows.error().to_string();
    return rows->empty() ? "none" : CoMember::co_fields(rows->front().second);
  };

  ASSERT_EQ(cw_text(co.put("t", co_key(1), co_row(1, {{"a", big}, {"b", big}, {"c", "s"}}))), "ok");
  EXPECT_EQ(chunks(), (std::vector<Bytes>{blob("a"), blob("b")}));
  EXPECT_EQ(read_back(), "a=<200> b=<200> c=s");
  // a comes back inline: its chunk goes, b's is rewritten.
  ASSERT_EQ(cw_text(co.put("t", co_key(1), co_row(1, {{"a", "s"}, {"b", bigger}}))), "ok");
  EXPECT_EQ(chunks(), std::vector<Bytes>{blob("b")});
  EXPECT_EQ(read_back(), "a=s b=<300>");
  // Small again: no chunk is left.
  ASSERT_EQ(cw_text(co.put("t", co_key(1), co_row(1, {{"a", "s"}, {"b", "s"}}))), "ok");
  EXPECT_EQ(chunks(), std::vector<Bytes>{});
  EXPECT_EQ(read_back(), "a=s b=s");
  // A deleted row takes its chunks with it.
  ASSERT_EQ(cw_text(co.put("t", co_key(1), co_row(1, {{"a", big}}))), "ok");
  ASSERT_EQ(chunks(), std::vector<Bytes>{blob("a")});
  ASSERT_EQ(cw_text(co.delete_row("t", co_key(1), co_row(1, {{"a", big}}))), "ok");
  EXPECT_EQ(chunks(), std::vector<Bytes>{});
  EXPECT_EQ(read_back(), "none");
}

TEST(CoordWrite, UpsertsComparesAndSetsOnlyTablesWithoutUpkeep) {
  struct Case {
    const char* what;
    const char* with;  // appended to CREATE TABLE, or an index statement
    const char* clause;
    bool existing;
    bool written;
    const char* row;  // afterwards
    bool cas;         // compare-and-set rounds were used
  };
  const std::vector<Case> cases = {
      {"plain, new row", "", "DO NOTHING", false, true, "v=new", true},
      {"plain, DO NOTHING", "", "DO NOTHING", true, false, "v=old", true},
      {"plain, DO UPDATE", "", "DO UPDATE SET w = excluded.v", true, true, "v=old w=new", true},
      {"large values, new row", "WITH (toast_threshold = 64)", "DO NOTHING", false, true, "v=new",
       false},
      {"large values, DO NOTHING", "WITH (toast_threshold = 64)", "DO NOTHING", true, false,
       "v=old", false},
      {"large values, DO UPDATE", "WITH (toast_threshold = 64)", "DO UPDATE SET w = excluded.v",
       true, true, "v=old w=new", false},
      {"unique index, DO UPDATE", "unique", "DO UPDATE SET v = excluded.v", true, true, "v=new",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string with = c.with;
    std::vector<std::string> ddl = {"CREATE TABLE t (PRIMARY KEY (id)) " +
                                    (with == "unique" ? std::string() : with)};
    if (with == "unique") ddl.push_back("CREATE UNIQUE INDEX tu ON t (v)");
    CoMember m({ddl, {}, std::nullopt});
    if (c.existing) m.store("t", co_row(1, {{"v", "old"}}));
    const std::uint64_t rounds = m.node->counters.cas_rounds.load();
    auto written =
        m.at(1).upsert_row("t", co_key(1), co_row(1, {{"v", "new"}}), cw_conflict(c.clause));
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(*written, c.written);
    EXPECT_EQ(m.local_row("t", 1), c.row);
    EXPECT_EQ(m.node->counters.cas_rounds.load() > rounds, c.cas);
  }
}

// A row write and a row deletion carry the stamp of their statement's start, not that of the
// moment they are sent: the read before a DELETE may take long (a silent replica), and a row
// inserted again meanwhile, stamped 5 s after the start, must survive it. A replica's newer
// version within 500 ms of the start is a clock's error and gets the write restamped above it;
// one 5 s later came after the write, which stays superseded. Batches alike.
TEST(CoordWrite, WritesKeepTheirStatementsStampAndAreRestampedOnlyWithinTheSkewBound) {
  struct Case {
    const char* name;
    const char* write;         // "delete", "put" or "batch"
    std::uint64_t ahead_ms;    // the peer's version, above the statement's start
    std::size_t sent;          // writes of the row the peer receives
    std::uint64_t restamped;
  };
  const std::vector<Case> cases = {
      {"delete after a read that found a row 5 s newer", "delete", 5000, 1, 0},
      {"put over a row 5 s newer", "put", 5000, 1, 0},
      {"batch over a row 5 s newer", "batch", 5000, 1, 0},
      {"delete over a row 100 ms newer", "delete", 100, 2, 1},
      {"batch over a row 100 ms newer", "batch", 100, 2, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string write = k.write;
    Peer peer;
    CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))"},
                {peer.address()},
                std::vector<std::string>{std::string(kCoSelf), peer.address()}});
    Coordinator co = m.at(1);
    const node::Hlc start = co.statement_start();
    const node::Hlc newer{start.physical + k.ahead_ms, 0};
    const Doc again = co_row(1, {{"v", "again"}});
    const Bytes again_bytes = tv::Value::encode_document(again);
    // The peer holds the row written again after this statement began; it answers every write
    // that does not beat it with that version's stamp, once.
    std::atomic<bool> beaten{false};
    auto answer = [&](node::Hlc sent) {
      if (newer < sent || beaten.exchange(true)) return Response{Response::Ack{}};
      return Response{Response::Ack{newer}};
    };
    peer.on(Request::Get::kOp, Peer::Action::reply(Response::Get{std::tuple{again_bytes, newer, true}}));
    peer.on(Request::Put::kOp, Peer::Action::answer_with([&](const Request& r) {
      return answer(std::get<Request::Put>(r.kind).stamp);
    }));
    peer.on(Request::Delete::kOp, Peer::Action::answer_with([&](const Request& r) {
      return answer(std::get<Request::Delete>(r.kind).stamp);
    }));
    peer.on(Request::Batch::kOp, Peer::Action::answer_with([&](const Request& r) {
      return answer(std::get<Request::Batch>(r.kind).rows.front().stamp);
    }));
    Coordinator::R<void> done;
    if (write == "delete") {
      // The runner's read of the row first: it sees the newer row (and repairs this member).
      auto rows = m.node->point_get("t", co_key(1), 1);
      ASSERT_TRUE(rows && rows->size() == 1u);
      done = co.del("t", co_key(1), rows->front().second);
    } else if (write == "put") {
      done = co.put("t", co_key(1), co_row(1, {{"v", "late"}}));
    } else {
      done = co.put_batch("t", {{co_key(1), co_row(1, {{"v", "late"}})},
                                {co_key(2), co_row(2, {{"v", "late"}})}});
    }
    ASSERT_EQ(cw_text(done), "ok");
    std::vector<node::Hlc> stamps;
    for (const auto& r : peer.received()) {
      if (const auto* p = std::get_if<Request::Put>(&r.kind)) {
        if (p->table == "t" && p->key == co_key(1) && p->document != again_bytes) {
          stamps.push_back(p->stamp);
        }
      } else if (const auto* d = std::get_if<Request::Delete>(&r.kind)) {
        stamps.push_back(d->stamp);
      } else if (const auto* b = std::get_if<Request::Batch>(&r.kind)) {
        stamps.push_back(b->rows.front().stamp);
      }
    }
    ASSERT_EQ(stamps.size(), k.sent);
    EXPECT_EQ(stamps.front(), start);
    EXPECT_EQ(m.node->counters.writes_restamped.load(), k.restamped);
    if (k.sent > 1) {
      // Just above the newer version, not at the clock of the moment.
      EXPECT_EQ(stamps.back(), (node::Hlc{newer.physical, newer.logical + 1}));
    }
    // The deletion keeps what was written later, and only what was.
    if (write == "delete") {
      EXPECT_EQ(m.local_row("t", 1), k.restamped == 0 ? "v=again" : "none");
    }
  }
}

TEST(CoordWrite, GlobalIndexEntriesFollowTheRow) {
  Peer peer;
  co_empty_replica(peer);
  CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))", "CREATE INDEX g1 ON t (a) WITH (global = true)",
               "CREATE INDEX g2 ON t (b) WITH (global = true)"},
              {peer.address()},
              std::vector<std::string>{std::string(kCoSelf), peer.address()}});
  Coordinator co = m.at(1);
  auto entry = [](const char* value) {
    auto key = kx::gidx_entry_key({tv::Value::from_string(value)}, co_key(1));
    EXPECT_TRUE(key);
    return key ? *key : Bytes{};
  };
  // What the peer was asked after `from`: (request, table) in order. Puts of the row itself are
  // left out: the peer's empty copy draws a read repair whenever the old row is read.
  auto asked = [&](std::size_t from) {
    std::vector<std::pair<std::string, std::string>> out;
    auto all = peer.received();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (const auto* p = std::get_if<Request::Put>(&all[i].kind)) {
        if (p->table != "t") out.emplace_back("put", p->table);
      }
      if (const auto* d = std::get_if<Request::Delete>(&all[i].kind)) {
        out.emplace_back("delete", d->table);
      }
    }
    return out;
  };
  using Asked = std::vector<std::pair<std::string, std::string>>;
  const std::string g1 = kx::gidx_table("g1"), g2 = kx::gidx_table("g2");

  ASSERT_EQ(cw_text(co.put("t", co_key(1), co_row(1, {{"a", "x"}, {"b", "y"}}))), "ok");
  EXPECT_EQ(asked(0), (Asked{{"put", g1}, {"put", g2}}));
  EXPECT_EQ(m.local_row("t", 1), "a=x b=y");
  EXPECT_EQ(m.local_keys(g1), std::vector<Bytes>{entry("x")});
  EXPECT_EQ(m.local_keys(g2), std::vector<Bytes>{entry("y")});

  // Only the index whose value changed moves its entry: the old one goes first.
  std::size_t mark = peer.received().size();
  ASSERT_EQ(cw_text(co.put("t", co_key(1), co_row(1, {{"a", "z"}, {"b", "y"}}))), "ok");
  EXPECT_EQ(asked(mark), (Asked{{"delete", g1}, {"put", g1}}));
  EXPECT_EQ(m.local_keys(g1), std::vector<Bytes>{entry("z")});

  // The row's deletion first, then the entries of both indexes.
  mark = peer.received().size();
  ASSERT_EQ(cw_text(co.del("t", co_key(1), co_row(1, {{"a", "z"}, {"b", "y"}}))), "ok");
  EXPECT_EQ(asked(mark), (Asked{{"delete", "t"}, {"delete", g1}, {"delete", g2}}));
  EXPECT_EQ(m.local_keys(g1), std::vector<Bytes>{});
  EXPECT_EQ(m.local_keys(g2), std::vector<Bytes>{});
  EXPECT_EQ(m.local_row("t", 1), "none");
}

}  // namespace
}  // namespace kvoril_cluster::exec
