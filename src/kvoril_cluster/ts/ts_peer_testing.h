#pragma once
// Test support for the time-series fan-out: a member's store kept in a Database of its own, whose
// answers to the time-series read requests are what a member computes from its own samples, so
// that scripted peers answer as members holding those samples would.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/test_temp_dir.h"
#include "cluster/fake_peer.h"
#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/ts/ts_write.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_sql/parser.h"

namespace kvoril_cluster::ts_testing {

using internode::Request;
using internode::Response;
using kvoril_engine::exec::Database;
using Labels = kvoril_tsdb::Labels;

// The row of one sample: labels, timestamp, value.
using Row = kvoril_tsdb::store::TsRow;

inline void run_ddl(Database& db, const std::vector<std::string>& ddl) {
  for (const auto& sql : ddl) {
    auto st = kvoril_sql::parser::parse(sql);
    ASSERT_TRUE(st) << sql;
    auto done = db.execute_statement(std::move(*st));
    ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
  }
}

inline void append_rows(const Database& db, std::string_view table, const std::vector<Row>& rows) {
  auto got = kvoril_engine::exec::ts_append(db, table, rows);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->appended, rows.size());
}

inline Response as_response(kvoril_engine::exec::EResult<Database::TsPartials> got) {
  if (!got) return Response::Err{got.error().to_string()};
  Response::TsPartials out;
  out.series = std::move(*got);
  return out;
}

// What a member holding `db` answers to a time-series read.
inline Response answer_from(const Database& db, const Request& request) {
  namespace kx = kvoril_engine::exec;
  if (const auto* q = std::get_if<Request::TsQuery>(&request.kind)) {
    auto got = kx::ts_query(db, q->table, kvoril_cluster::ts::store_matchers(q->matchers), q->start, q->end);
    if (!got) return Response::Err{got.error().to_string()};
    Response::TsSeries out;
    for (auto& [labels, samples] : *got) {
      std::vector<std::pair<std::int64_t, double>> points;
      for (const auto& s : samples) points.emplace_back(s.ts, s.value);
      out.series.emplace_back(std::move(labels), std::move(points));
    }
    return out;
  }
  if (const auto* p = std::get_if<Request::TsPartials>(&request.kind)) {
    return as_response(
        kx::ts_partials(db, p->table, kvoril_cluster::ts::store_matchers(p->matchers), p->start, p->end, p->bucket));
  }
  if (const auto* w = std::get_if<Request::TsWindowedPartials>(&request.kind)) {
    return as_response(kx::ts_windowed_partials(db, w->table, kvoril_cluster::ts::store_matchers(w->matchers), w->start,
                                                w->end, w->step, w->window));
  }
  return Response::Err{"not a time-series read"};
}

// A member's samples in a Database of their own.
struct MemberStore {
  base::testing::TempDir dir;
  std::unique_ptr<Database> db;

  explicit MemberStore(const std::vector<std::string>& ddl) {
    auto opened = Database::open_with_options(dir.path, {});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
    db = std::move(*opened);
    run_ddl(*db, ddl);
  }
  void append(std::string_view table, const std::vector<Row>& rows) {
    append_rows(*db, table, rows);
  }
  // The peer takes time-series appends as this member would: into this store, answering with
  // what the store refused.
  void take_appends(testing::FakePeer& peer) const {
    const Database* store = db.get();
    peer.on(Request::TsAppend::kOp,
            testing::FakePeer::Action::answer_with([store](const Request& r) -> Response {
              const auto& append = std::get<Request::TsAppend>(r.kind);
              std::vector<Row> rows;
              for (const auto& s : append.samples) rows.push_back(Row{s.labels, s.ts, s.value});
              auto counts = kvoril_engine::exec::ts_append(*store, append.table, rows);
              if (!counts) return Response::Err{counts.error().to_string()};
              return kvoril_cluster::ts::append_answer(*counts);
            }));
  }
  // The samples of every series of `table`, by the series' labels.
  std::map<Labels, std::vector<std::pair<std::int64_t, double>>> samples(
      std::string_view table) const {
    std::map<Labels, std::vector<std::pair<std::int64_t, double>>> out;
    auto got = kvoril_engine::exec::ts_query(*db, table, {}, INT64_MIN, INT64_MAX);
    EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
    if (!got) return out;
    for (const auto& [labels, points] : *got) {
      for (const auto& p : points) out[labels].emplace_back(p.ts, p.value);
    }
    return out;
  }
  // The peer answers the time-series reads as this member would, whatever it is asked.
  void serve(testing::FakePeer& peer) const {
    const Database* store = db.get();
    auto action = testing::FakePeer::Action::answer_with(
        [store](const Request& r) { return answer_from(*store, r); });
    for (std::uint8_t op :
         {Request::TsQuery::kOp, Request::TsPartials::kOp, Request::TsWindowedPartials::kOp}) {
      peer.on(op, action);
    }
  }
};

}  // namespace kvoril_cluster::ts_testing
