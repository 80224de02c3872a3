#pragma once
// The internode response messages: one opcode byte, then the kind's fields (forms of wire.h).
//
//   op kind           fields after the opcode
//    0 Ack            nothing, or presence byte 1 and the newer stored stamp; then, from a
//                     time-series append that refused samples, presence byte 2 and the
//                     refusals: out_of_order, duplicate, series_limit (u64), then
//                     first_out_of_order_ts, first_duplicate_ts, first_series_limit_ts (i64)
//    1 Scan           rows
//    2 Err            string
//    3 Pong           -
//    4 Get            presence (1 = present): value (bytes), stamp, live (1 = true)
//    5 Keys           count; bytes each
//    6 VectorHits     count; key (bytes), score f32 each
//    7 Schema         count; database, DDL (strings), stamp each; then, when there are
//                     entries and the member sends them, presence byte 1 and one stamp per
//                     entry: the incarnation of the table it creates, (0, 0) for others
//    8 NodeStatus     epoch u64; members (count; string each); rows u64; hlc_ms u64
//    9 TsSeries       count; labels (pairs), samples (count; ts i64, value f64) each
//   10 TsSummaries    count; labels, u64, u64 each
//   11 TsPartials     count; labels, partials (count; ten 8-byte words) each
//   12 SearchHits     as VectorHits; then, when there are hits and the member says which row
//                     versions it found them by, presence byte 1 and one stamp per hit
//   13 SearchAggRows  optional byte string (aggregation rows)
//   14 SortedRows     optional byte string (sorted rows, below)
//   15 Explanation    presence (1 = present): string
//   16 HostStats      string (the JSON record)
//   17 Digest         count; u64 each
//   18 TableSeq, 20 RepairSeq, 21 DataBytes, 26 Counter: u64
//   19 DeltaPage      rows; cursor (optional byte string); done (flag)
//   22 TsLabelSets    count; labels each
//   23 TsSeriesPage   presence of resume_t0; ALWAYS 8 bytes (the i64, zero when absent);
//                     then the series as in TsSeries
//   24 PaxosPromise   promised (flag); floor (stamp);
//                     presence, then ballot, value stamp (stamps), proposer, value (bytes);
//                     presence, then stamp, live (flag), value (bytes)
//   25 PaxosAccepted  accepted (flag); floor (stamp)
//   27 TsRange        presence (non-zero = present): start, end (i64)
//   28 TableVersion   write_seq, started_ms, incarnation (u64); schema (stamp); late_writes (u64);
//                     then, when asked with a count and the member can tell, presence byte 1
//                     and lowest_since (i64)
//
// Presence bytes and bools of Get, SearchAggRows, SortedRows, Explanation and the DeltaPage
// cursor count only the value 1; all others count any non-zero value.
//
// Sorted rows (inside SortedRows): count; per row the key (u32 length, bytes) and the row's
// document as a document Value (u32 length, value-codec bytes).
//
// Aggregation rows (inside SearchAggRows): count; per row the group key Value (u32 length,
// value-codec bytes), the document count (u64), a count of metric values and each metric Value
// (u32 length, value-codec bytes). Each Value fills its length exactly.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_cluster/internode/wire.h"
#include "kvoril_engine/ts_query/ts_query.h"
#include "kvoril_fts/agg_request.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::internode {

using kvoril_engine::ts_query::TsPartial;
using Hits = std::vector<std::pair<Bytes, float>>;
using SeriesPoints = std::vector<std::pair<Pairs, std::vector<std::pair<std::int64_t, double>>>>;

// The samples of a time-series append that a replica's store refused, per reason the count and
// the time of the first one refused. Out-of-order refusals include the duplicates (another value
// at a time the series holds).
struct TsRefusals {
  std::uint64_t out_of_order = 0;
  std::uint64_t duplicate = 0;
  std::uint64_t series_limit = 0;
  std::int64_t first_out_of_order_ts = 0;
  std::int64_t first_duplicate_ts = 0;
  std::int64_t first_series_limit_ts = 0;
  bool operator==(const TsRefusals&) const = default;
};

struct Response {
  struct Ack {
    // The replica's stored version of the key when it was as new as the write or newer: the
    // write did not win there, and its coordinator learns what it lost to.
    std::optional<Hlc> newer;
    // What a replica's time-series store refused of the samples; absent (an older member's
    // answer too) when it refused none.
    std::optional<TsRefusals> refused;
    bool operator==(const Ack&) const = default;
  };
  struct PaxosPromise {
    bool promised = false;
    // (ballot, value stamp, proposer, value) of the accepted proposal
    std::optional<std::tuple<Hlc, Hlc, std::string, Bytes>> accepted;
    // (stamp, live, value) of the current row
    std::optional<std::tuple<Hlc, bool, Bytes>> current;
    Hlc floor;
    bool operator==(const PaxosPromise&) const = default;
  };
  struct PaxosAccepted {
    bool accepted = false;
    Hlc floor;
    bool operator==(const PaxosAccepted&) const = default;
  };
  struct Scan {
    std::vector<Row> rows;
    bool operator==(const Scan&) const = default;
  };
  struct Get {
    std::optional<std::tuple<Bytes, Hlc, bool>> entry;  // (value, stamp, live)
    bool operator==(const Get&) const = default;
  };
  struct Keys {
    std::vector<Bytes> keys;
    bool operator==(const Keys&) const = default;
  };
  struct TableSeq {
    std::uint64_t write_seq = 0;
    bool operator==(const TableSeq&) const = default;
  };
  // The table's write counter since its engine opened, the serving process's start time and the
  // engine's open number in it, the table's schema stamp, and the writes that arrived stamped
  // long before (hint replays, repairs).
  struct TableVersion {
    std::uint64_t write_seq = 0;
    std::uint64_t started_ms = 0;
    std::uint64_t incarnation = 0;
    Hlc schema;
    std::uint64_t late_writes = 0;
    // The lowest stamp wall ms (rows) or sample time written after the count asked about,
    // INT64_MAX when nothing was; absent when not asked, when the member keeps no record that
    // far back, or from an older member.
    std::optional<std::int64_t> lowest_since;
    bool operator==(const TableVersion&) const = default;
  };
  struct RepairSeq {
    std::uint64_t passes = 0;
    bool operator==(const RepairSeq&) const = default;
  };
  struct DeltaPage {
    std::vector<Row> rows;
    std::optional<Bytes> cursor;
    bool done = false;
    bool operator==(const DeltaPage&) const = default;
  };
  struct Digest {
    std::vector<std::uint64_t> buckets;
    bool operator==(const Digest&) const = default;
  };
  struct VectorHits {
    Hits hits;
    bool operator==(const VectorHits&) const = default;
  };
  struct SearchAggRows {
    std::optional<Bytes> rows;
    bool operator==(const SearchAggRows&) const = default;
  };
  struct SortedRows {
    std::optional<Bytes> rows;
    bool operator==(const SortedRows&) const = default;
  };
  struct Explanation {
    std::optional<std::string> text;
    bool operator==(const Explanation&) const = default;
  };
  struct SearchHits {
    Hits hits;
    // Per hit, the stamp of the row version the member's index found it by; empty from a member
    // that does not say (anything after the hits but presence byte 1 is not this field).
    std::vector<Hlc> stamps;
    bool operator==(const SearchHits&) const = default;
  };
  struct Schema {
    std::vector<std::tuple<std::string, std::string, Hlc>> entries;  // (database, DDL, stamp)
    // Per entry; empty from a member that does not send them (all read as (0, 0)).
    std::vector<Hlc> incarnations;
    bool operator==(const Schema&) const = default;
  };
  struct Err {
    std::string text;
    bool operator==(const Err&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct NodeStatus {
    std::uint64_t epoch = 0;
    std::vector<std::string> members;
    std::uint64_t rows = 0;
    std::uint64_t hlc_ms = 0;
    bool operator==(const NodeStatus&) const = default;
  };
  struct HostStats {
    std::string json;
    bool operator==(const HostStats&) const = default;
  };
  struct DataBytes {
    std::uint64_t bytes = 0;
    bool operator==(const DataBytes&) const = default;
  };
  struct TsSeries {
    SeriesPoints series;
    bool operator==(const TsSeries&) const = default;
  };
  struct TsSeriesPage {
    SeriesPoints series;
    std::optional<std::int64_t> resume_t0;
    bool operator==(const TsSeriesPage&) const = default;
  };
  struct TsSummaries {
    std::vector<std::tuple<Pairs, std::uint64_t, std::uint64_t>> series;
    bool operator==(const TsSummaries&) const = default;
  };
  struct TsPartials {
    std::vector<std::pair<Pairs, std::vector<TsPartial>>> series;
    // Word for word, by the bits of each field.
    bool operator==(const TsPartials& o) const;
  };
  struct TsLabelSets {
    std::vector<Pairs> series;
    bool operator==(const TsLabelSets&) const = default;
  };
  struct TsRange {
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    bool operator==(const TsRange&) const = default;
  };
  struct Counter {
    std::uint64_t value = 0;
    bool operator==(const Counter&) const = default;
  };

  // Declaration order; the opcodes differ (table above).
  using Kind =
      std::variant<Ack, PaxosPromise, PaxosAccepted, Scan, Get, Keys, TableSeq, RepairSeq,
                   DeltaPage, Digest, VectorHits, SearchAggRows, SortedRows, Explanation,
                   SearchHits, Schema, Err, Pong, NodeStatus, HostStats, DataBytes, TsSeries,
                   TsSeriesPage, TsSummaries, TsPartials, TsLabelSets, TsRange, Counter,
                   TableVersion>;
  Kind kind;

  Response() = default;
  template <class K>
  requires std::is_constructible_v<Kind, K&&> Response(K&& k)  // NOLINT: every kind converts
      : kind(std::forward<K>(k)) {}

  std::uint8_t opcode() const;
  // Appends the opcode and the fields; never fails.
  void encode_into(Bytes& out) const;
  Bytes encode() const;
  // `end`, when given, receives the position after the last field (a trailer may follow).
  static WireResult<Response> decode(std::span<const std::uint8_t> message,
                                     std::size_t* end = nullptr);

  // Ack, Err("busy"), Counter { value: 3 }, Get { entry: Some(([1], Hlc { … }, true)) }
  std::string debug_string() const;

  friend bool operator==(const Response& a, const Response& b) { return a.kind == b.kind; }
};

using SortedRow = std::pair<Bytes, kvoril_types::value::Document>;
Bytes encode_sorted_rows(const std::vector<SortedRow>& rows);
WireResult<std::vector<SortedRow>> decode_sorted_rows(std::span<const std::uint8_t> bytes);

Bytes encode_agg_rows(const std::vector<kvoril_fts::AggRow>& rows);
// "short" when the bytes run out, "bad agg key value" / "bad agg metric value" when a Value does
// not fill its length exactly.
WireResult<std::vector<kvoril_fts::AggRow>> decode_agg_rows(std::span<const std::uint8_t> bytes);

}  // namespace kvoril_cluster::internode
