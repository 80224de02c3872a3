#pragma once
// Test support: in-process members answering the witness's requests as cluster members do, one
// table each (ModelMember), and a set of them by address and table (ModelCluster).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kvoril_server/witness_pull/member_sync.h"
#include "kvoril_storage/arrival_log.h"
#include "kvoril_types/value.h"

namespace kvoril_server::witness_pull::model {

using kvoril_storage::Hlc;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline Bytes key_of(std::int64_t id) {
  return Value::from_array(kvoril_types::value::Array{Value::from_int(id)}).encode_key();
}

inline Bytes row_of(std::int64_t id, std::int64_t v) {
  Document d;
  d.insert("id", Value::from_int(id));
  d.insert("v", Value::from_int(v));
  return Value::encode_document(d);
}

struct Version {
  Bytes value;
  Hlc stamp;
  bool present = true;
  friend bool operator==(const Version&, const Version&) = default;
};

// A member holding one table, answering as a cluster member does: versioned pages in key
// order, tombstones included until they are purged; for a time-series table, samples by series,
// a capped page ending before the first timestamp that no longer fits.
class ModelMember final : public MemberSource {
 public:
  std::map<Bytes, Version> rows;
  std::uint64_t write_seq = 1;
  // The table version's other parts; an older member answers no version at all.
  bool answers_version = true;
  std::uint64_t started_ms = 1, incarnation = 1, late_writes = 0;
  Hlc schema{1, 0};
  // A member of this release: its write count is the arrivals' count, and asked with a count
  // it tells the lowest stamp wall ms or sample time that arrived after it.
  bool answers_since = false;
  kvoril_storage::ArrivalLog arrivals;
  std::vector<std::optional<std::uint64_t>> version_sinces;
  std::map<Pairs, std::map<std::int64_t, double>> series;
  // Replaces the model's answer: given the request ("seq" for both the sequence and the version,
  // "since", "page", "capped", "range") and its 1-based number among requests of that kind.
  std::function<std::optional<Answer>(std::string_view, int)> interpose;
  std::function<void()> on_request;
  int seq_calls = 0, since_calls = 0, page_calls = 0;
  std::vector<std::uint64_t> sinces;
  std::vector<std::optional<Bytes>> afters;
  int capped_calls = 0, range_calls = 0;
  std::vector<std::int64_t> capped_starts;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;

  void put(std::int64_t id, std::int64_t v, Hlc at) {
    rows[key_of(id)] = {row_of(id, v), at, true};
    ++write_seq;
    arrivals.note(static_cast<std::int64_t>(at.physical));
  }
  void del(std::int64_t id, Hlc at) {
    rows[key_of(id)] = {{}, at, false};
    ++write_seq;
    arrivals.note(static_cast<std::int64_t>(at.physical));
  }
  void add_sample(const Pairs& labels, std::int64_t ts, double v) {
    series[labels][ts] = v;
    arrivals.note(ts);
  }
  // The member's process started again: the write counter counts from 0.
  void restart() {
    ++started_ms;
    ++incarnation;
    write_seq = 0;
    late_writes = 0;
    arrivals = kvoril_storage::ArrivalLog();
  }
  // Dropped and created again under the same name: nothing of the old rows is left.
  void recreate() {
    rows.clear();
    ++incarnation;
    ++schema.physical;
    write_seq = 0;
    arrivals = kvoril_storage::ArrivalLog();
  }
  void purge_tombstones() {
    std::erase_if(rows, [](const auto& kv) { return !kv.second.present; });
  }
  std::map<Bytes, Bytes> live() const {
    std::map<Bytes, Bytes> out;
    for (const auto& [k, v] : rows)
      if (v.present) out.emplace(k, v.value);
    return out;
  }

  Answer table_seq(const std::string&, const std::string&) override {
    if (auto a = before("seq", ++seq_calls)) return *a;
    return Response{Response::TableSeq{write_seq}};
  }
  Answer table_version(const std::string&, const std::string&,
                       std::optional<std::uint64_t> since) override {
    version_sinces.push_back(since);
    if (auto a = before("seq", ++seq_calls)) return *a;
    if (!answers_version) return Response{Response::Err{"unknown request op"}};
    Response::TableVersion v{write_seq, started_ms, incarnation, schema, late_writes, {}};
    if (answers_since) {
      v.write_seq = arrivals.count();
      if (since) {
        v.lowest_since = arrivals.lowest_after(*since);
      } else {
        arrivals.cut();
      }
    } else if (!series.empty()) {
      v.write_seq = 0;  // an older member counts no samples
    }
    return Response{v};
  }
  Answer scan_since(const std::string&, const std::string&, std::uint64_t since,
                    const std::optional<Bytes>& cursor, std::uint32_t limit) override {
    sinces.push_back(since);
    if (auto a = before("since", ++since_calls)) return *a;
    Response::DeltaPage page;
    std::uint32_t scanned = 0;
    for (auto it = cursor ? rows.upper_bound(*cursor) : rows.begin();
         it != rows.end() && scanned < limit; ++it, ++scanned) {
      page.cursor = it->first;
      if (it->second.stamp.physical >= since) page.rows.push_back(row(*it));
    }
    page.done = scanned < limit;
    return Response{std::move(page)};
  }
  Answer scan_page(const std::string&, const std::string&, const std::optional<Bytes>& after,
                   std::uint32_t limit) override {
    afters.push_back(after);
    if (auto a = before("page", ++page_calls)) return *a;
    Response::Scan page;
    for (auto it = after ? rows.upper_bound(*after) : rows.begin();
         it != rows.end() && page.rows.size() < limit; ++it) {
      page.rows.push_back(row(*it));
    }
    return Response{std::move(page)};
  }
  Answer ts_query_capped(const std::string&, const std::string&, std::int64_t start,
                         std::int64_t end, std::uint32_t cap) override {
    capped_starts.push_back(start);
    if (auto a = before("capped", ++capped_calls)) return *a;
    auto samples = in_range(start, end);
    Response::TsSeriesPage page;
    std::size_t take = samples.size();
    if (samples.size() > cap) {
      // Whole timestamps only, at least one, so everything before resume_t0 is in the page.
      const std::int64_t cut = std::get<0>(samples[cap]);
      take = static_cast<std::size_t>(
          std::lower_bound(samples.begin(), samples.end(), cut,
                           [](const auto& s, std::int64_t t) { return std::get<0>(s) < t; }) -
          samples.begin());
      if (take == 0) {
        while (take < samples.size() && std::get<0>(samples[take]) == cut) ++take;
      }
      if (take < samples.size()) page.resume_t0 = std::get<0>(samples[take]);
    }
    samples.resize(take);
    page.series = grouped(samples);
    return Response{std::move(page)};
  }
  Answer ts_query(const std::string&, const std::string&, std::int64_t t0,
                  std::int64_t t1) override {
    ranges.emplace_back(t0, t1);
    if (auto a = before("range", ++range_calls)) return *a;
    return Response{Response::TsSeries{grouped(in_range(t0, t1))}};
  }

  std::uint64_t sample_count() const {
    std::uint64_t n = 0;
    for (const auto& [labels, points] : series) n += points.size();
    return n;
  }

 private:
  using TimedSample = std::tuple<std::int64_t, Pairs, double>;
  std::vector<TimedSample> in_range(std::int64_t t0, std::int64_t t1) const {
    std::vector<TimedSample> out;
    for (const auto& [labels, points] : series) {
      for (auto it = points.lower_bound(t0); it != points.end() && it->first <= t1; ++it) {
        out.emplace_back(it->first, labels, it->second);
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    return out;
  }
  static kvoril_cluster::internode::SeriesPoints grouped(const std::vector<TimedSample>& samples) {
    std::map<Pairs, std::vector<std::pair<std::int64_t, double>>> by;
    for (const auto& [ts, labels, value] : samples) by[labels].emplace_back(ts, value);
    return {by.begin(), by.end()};
  }
  static MemberRow row(const std::pair<const Bytes, Version>& kv) {
    return MemberRow{kv.first, kv.second.value, kv.second.stamp, kv.second.present};
  }
  std::optional<Answer> before(std::string_view what, int n) {
    if (on_request) on_request();
    if (interpose) return interpose(what, n);
    return std::nullopt;
  }
};

// Members by address, each holding tables by stored name. An unknown address fails in transport;
// a table a member lacks is refused as a member refuses it.
class ModelCluster final : public MemberSource {
 public:
  std::map<std::string, std::map<std::string, ModelMember>> members;
  // Requests in order, as "<kind> <member> <table>".
  std::vector<std::string> log;

  ModelMember& at(const std::string& member, const std::string& table) {
    return members[member][table];
  }

  Answer table_seq(const std::string& m, const std::string& t) override {
    return on(m, t, "seq", [&](ModelMember& x) { return x.table_seq(m, t); });
  }
  Answer table_version(const std::string& m, const std::string& t,
                       std::optional<std::uint64_t> since) override {
    return on(m, t, "seq", [&](ModelMember& x) { return x.table_version(m, t, since); });
  }
  Answer scan_since(const std::string& m, const std::string& t, std::uint64_t since,
                    const std::optional<Bytes>& cursor, std::uint32_t limit) override {
    return on(m, t, "since",
              [&](ModelMember& x) { return x.scan_since(m, t, since, cursor, limit); });
  }
  Answer scan_page(const std::string& m, const std::string& t, const std::optional<Bytes>& after,
                   std::uint32_t limit) override {
    return on(m, t, "page", [&](ModelMember& x) { return x.scan_page(m, t, after, limit); });
  }
  Answer ts_query_capped(const std::string& m, const std::string& t, std::int64_t start,
                         std::int64_t end, std::uint32_t cap) override {
    return on(m, t, "capped",
              [&](ModelMember& x) { return x.ts_query_capped(m, t, start, end, cap); });
  }
  Answer ts_query(const std::string& m, const std::string& t, std::int64_t t0,
                  std::int64_t t1) override {
    return on(m, t, "range", [&](ModelMember& x) { return x.ts_query(m, t, t0, t1); });
  }

 private:
  template <class F>
  Answer on(const std::string& m, const std::string& t, std::string_view kind, F&& f) {
    log.push_back(std::string(kind) + " " + m + " " + t);
    auto member = members.find(m);
    if (member == members.end()) return std::unexpected("connection refused (os error 111)");
    auto table = member->second.find(t);
    if (table == member->second.end()) {
      return Response{Response::Err{"table does not exist: " + t}};
    }
    return f(table->second);
  }
};

}  // namespace kvoril_server::witness_pull::model
