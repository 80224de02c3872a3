#pragma once
// The internode request messages: one opcode byte, then the kind's fields in wire order with the
// forms of wire.h. "table" is a string naming a stored table, "key" a byte string holding an
// encoded primary key. Bytes after the last field are ignored by the decoder.
//
//   op kind                 fields after the opcode
//    1 Put                  table, key, document (bytes), stamp
//    2 Delete               table, key, stamp
//    3 ScanVersioned        table
//    4 Execute              database, statement, stamp; optionally presence byte 1 and the
//                           incarnation (stamp) of the table the statement creates
//    5 Ping                 -
//    6 Get                  table, key
//    7 IndexScanKeys        index, lower (opt bytes), upper (opt bytes)
//    8 VectorSearch         index, query (count, f32 each), k (u32)
//    9 SetMembership        epoch (u64), members (pairs), previous (pairs)
//   10 Rebalance            target
//   11 Drain                remaining members (pairs)
//   12 Reclaim, 13 Repair, 15 SchemaSync, 17 Status, 29 HostStatsProbe, 38 RepairSeqQuery,
//   39 DataBytes, 45 ResetOomCounter: no fields
//   14 FilteredKeys         table, filter (expression)
//   16 Join                 node id, address, replication factor (u32)
//   18 Batch                table, rows
//   19 ScanPage             table, after (opt bytes), limit (u32)
//   20 TsAppend, 22 TsMerge table, samples (count; labels, ts i64, value f64)
//   21 TsQuery              table, matchers (count; negated flag, name, value), start, end (i64)
//   23 TsSummary            table
//   24 TsPartials           table, matchers, start, end, bucket (i64)
//   25 Search               table, query (JSON), limit (u32)
//   26 SearchAgg            table, query, aggregation (JSON), epoch (u64)
//   27 SearchSorted         table, query, sort (JSON), limit (u32),
//                           highlights (count; column, max chars u32), epoch (u64)
//   28 SearchExplain        table, query, key value (bytes: one Value)
//   30 SortedCandidates     table, filter (opt expression), column, descending (flag), limit
//   31 RepairDigest         table, peer
//   32 ScanRange            table, start key, end key (bytes), limit (u32)
//   33 FinishGlobalBackfill index
//   34 KeysPresent          table, keys (count; bytes each)
//   35 GidxProduced         index, keys
//   36 TableSeq             table
//   37 ScanSince            table, since (u64), after (opt bytes), limit (u32)
//   40 TsSeriesSets         table, matchers
//   41 TsQueryCapped        table, matchers, start, end, cap (u32)
//   42 PaxosPrepare         table, key, ballot (stamp), proposer
//   43 PaxosPropose         table, key, ballot, proposer, value stamp, value (bytes)
//   44 MqttForward          message (bytes)
//   46 RepairDigestAsOf     table, peer, as of (stamp)
//   47 TsLocalRange         table
//   48 TsWindowedPartials   table, matchers, start, end, step, window (i64)
//   49 TableVersion         table; optionally presence byte 1 and since (u64)
//
// Example: Delete of table "t", key 01, stamp (2, 3) is
//   02 01000000 74 01000000 01 0000000000000002 00000003

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "kvoril_cluster/internode/wire.h"

namespace kvoril_cluster::internode {

// A label matcher: the series' label must equal the value, or differ from it when negated.
struct Matcher {
  bool negated = false;
  std::string name;
  std::string value;
  bool operator==(const Matcher&) const = default;
};

// One time-series sample with the full label set of its series.
struct Sample {
  Pairs labels;
  std::int64_t ts = 0;
  double value = 0;
  bool operator==(const Sample&) const = default;
};

// A highlight asked of a sorted search: the column and its longest snippet in characters.
struct Highlight {
  std::string column;
  std::uint32_t max_chars = 0;
  bool operator==(const Highlight&) const = default;
};

// A u64 after a kind's last field, written only when present: presence byte 1, then the
// value. A decoder that stops at the fields before it (an older member) ignores it, and any
// other byte there (a clock trailer's marker) reads as absent.
struct TrailingU64 {
  std::optional<std::uint64_t> value;
  bool operator==(const TrailingU64&) const = default;
};

// A stamp after a kind's last field, under the same rule as TrailingU64.
struct TrailingStamp {
  std::optional<Hlc> value;
  bool operator==(const TrailingStamp&) const = default;
};

using Keys = std::vector<Bytes>;
using Matchers = std::vector<Matcher>;
using Samples = std::vector<Sample>;

// Each kind names its opcode and lists its members in wire order.
#define KVORIL_WIRE_FIELDS(...)                   \
  auto fields() { return std::tie(__VA_ARGS__); } \
  auto fields() const { return std::tie(__VA_ARGS__); }
#define KVORIL_NO_WIRE_FIELDS \
  std::tuple<> fields() const { return {}; }

struct Request {
  struct Put {
    static constexpr std::uint8_t kOp = 1;
    std::string table;
    Bytes key;
    Bytes document;
    Hlc stamp;
    KVORIL_WIRE_FIELDS(table, key, document, stamp)
  };
  struct Delete {
    static constexpr std::uint8_t kOp = 2;
    std::string table;
    Bytes key;
    Hlc stamp;
    KVORIL_WIRE_FIELDS(table, key, stamp)
  };
  struct Batch {
    static constexpr std::uint8_t kOp = 18;
    std::string table;
    std::vector<Row> rows;
    KVORIL_WIRE_FIELDS(table, rows)
  };
  struct PaxosPrepare {
    static constexpr std::uint8_t kOp = 42;
    std::string table;
    Bytes key;
    Hlc ballot;
    std::string proposer;
    KVORIL_WIRE_FIELDS(table, key, ballot, proposer)
  };
  struct PaxosPropose {
    static constexpr std::uint8_t kOp = 43;
    std::string table;
    Bytes key;
    Hlc ballot;
    std::string proposer;
    Hlc value_stamp;
    Bytes value;
    KVORIL_WIRE_FIELDS(table, key, ballot, proposer, value_stamp, value)
  };
  struct ScanVersioned {
    static constexpr std::uint8_t kOp = 3;
    std::string table;
    KVORIL_WIRE_FIELDS(table)
  };
  struct ScanPage {
    static constexpr std::uint8_t kOp = 19;
    std::string table;
    std::optional<Bytes> after;
    std::uint32_t limit = 0;
    KVORIL_WIRE_FIELDS(table, after, limit)
  };
  struct TableSeq {
    static constexpr std::uint8_t kOp = 36;
    std::string table;
    KVORIL_WIRE_FIELDS(table)
  };
  // TableSeq with what tells one opening of the table from another; older members answer it
  // with an error, and the asker falls back to TableSeq. `since`, the write count the asker saw
  // at its last read, asks for the lowest stamp or sample time written after it.
  struct TableVersion {
    static constexpr std::uint8_t kOp = 49;
    std::string table;
    TrailingU64 since;
    KVORIL_WIRE_FIELDS(table, since)
  };
  struct ScanSince {
    static constexpr std::uint8_t kOp = 37;
    std::string table;
    std::uint64_t since = 0;
    std::optional<Bytes> after;
    std::uint32_t limit = 0;
    KVORIL_WIRE_FIELDS(table, since, after, limit)
  };
  struct TsAppend {
    static constexpr std::uint8_t kOp = 20;
    std::string table;
    Samples samples;
    KVORIL_WIRE_FIELDS(table, samples)
  };
  struct TsQuery {
    static constexpr std::uint8_t kOp = 21;
    std::string table;
    Matchers matchers;
    std::int64_t start = 0;
    std::int64_t end = 0;
    KVORIL_WIRE_FIELDS(table, matchers, start, end)
  };
  struct TsQueryCapped {
    static constexpr std::uint8_t kOp = 41;
    std::string table;
    Matchers matchers;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint32_t cap = 0;
    KVORIL_WIRE_FIELDS(table, matchers, start, end, cap)
  };
  struct TsMerge {
    static constexpr std::uint8_t kOp = 22;
    std::string table;
    Samples samples;
    KVORIL_WIRE_FIELDS(table, samples)
  };
  struct TsSummary {
    static constexpr std::uint8_t kOp = 23;
    std::string table;
    KVORIL_WIRE_FIELDS(table)
  };
  struct TsPartials {
    static constexpr std::uint8_t kOp = 24;
    std::string table;
    Matchers matchers;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t bucket = 0;
    KVORIL_WIRE_FIELDS(table, matchers, start, end, bucket)
  };
  struct TsWindowedPartials {
    static constexpr std::uint8_t kOp = 48;
    std::string table;
    Matchers matchers;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t step = 0;
    std::int64_t window = 0;
    KVORIL_WIRE_FIELDS(table, matchers, start, end, step, window)
  };
  struct FilteredKeys {
    static constexpr std::uint8_t kOp = 14;
    std::string table;
    Expr filter;
    KVORIL_WIRE_FIELDS(table, filter)
  };
  struct Get {
    static constexpr std::uint8_t kOp = 6;
    std::string table;
    Bytes key;
    KVORIL_WIRE_FIELDS(table, key)
  };
  struct IndexScanKeys {
    static constexpr std::uint8_t kOp = 7;
    std::string index;
    std::optional<Bytes> lower;
    std::optional<Bytes> upper;
    KVORIL_WIRE_FIELDS(index, lower, upper)
  };
  struct RepairDigest {
    static constexpr std::uint8_t kOp = 31;
    std::string table;
    std::string peer;
    KVORIL_WIRE_FIELDS(table, peer)
  };
  struct RepairDigestAsOf {
    static constexpr std::uint8_t kOp = 46;
    std::string table;
    std::string peer;
    Hlc as_of;
    KVORIL_WIRE_FIELDS(table, peer, as_of)
  };
  struct ScanRange {
    static constexpr std::uint8_t kOp = 32;
    std::string table;
    Bytes start_key;
    Bytes end_key;
    std::uint32_t limit = 0;
    KVORIL_WIRE_FIELDS(table, start_key, end_key, limit)
  };
  struct FinishGlobalBackfill {
    static constexpr std::uint8_t kOp = 33;
    std::string index;
    KVORIL_WIRE_FIELDS(index)
  };
  struct KeysPresent {
    static constexpr std::uint8_t kOp = 34;
    std::string table;
    Keys keys;
    KVORIL_WIRE_FIELDS(table, keys)
  };
  struct GidxProduced {
    static constexpr std::uint8_t kOp = 35;
    std::string index;
    Keys keys;
    KVORIL_WIRE_FIELDS(index, keys)
  };
  struct SortedCandidates {
    static constexpr std::uint8_t kOp = 30;
    std::string table;
    std::optional<Expr> filter;
    std::string order_column;
    bool descending = false;
    std::uint32_t limit = 0;
    KVORIL_WIRE_FIELDS(table, filter, order_column, descending, limit)
  };
  struct VectorSearch {
    static constexpr std::uint8_t kOp = 8;
    std::string index;
    std::vector<float> query;
    std::uint32_t k = 0;
    KVORIL_WIRE_FIELDS(index, query, k)
  };
  struct Search {
    static constexpr std::uint8_t kOp = 25;
    std::string table;
    std::string query;
    std::uint32_t limit = 0;
    KVORIL_WIRE_FIELDS(table, query, limit)
  };
  struct SearchAgg {
    static constexpr std::uint8_t kOp = 26;
    std::string table;
    std::string query;
    std::string aggregation;
    std::uint64_t epoch = 0;
    KVORIL_WIRE_FIELDS(table, query, aggregation, epoch)
  };
  struct SearchSorted {
    static constexpr std::uint8_t kOp = 27;
    std::string table;
    std::string query;
    std::string sort;
    std::uint32_t limit = 0;
    std::vector<Highlight> highlights;
    std::uint64_t epoch = 0;
    KVORIL_WIRE_FIELDS(table, query, sort, limit, highlights, epoch)
  };
  struct SearchExplain {
    static constexpr std::uint8_t kOp = 28;
    std::string table;
    std::string query;
    Bytes key_value;
    KVORIL_WIRE_FIELDS(table, query, key_value)
  };
  struct Execute {
    static constexpr std::uint8_t kOp = 4;
    std::string database;
    std::string statement;
    Hlc stamp;
    // The creator's incarnation of a table the statement creates; a receiver given none counts
    // it as (0, 0).
    TrailingStamp incarnation;
    KVORIL_WIRE_FIELDS(database, statement, stamp, incarnation)
  };
  struct SetMembership {
    static constexpr std::uint8_t kOp = 9;
    std::uint64_t epoch = 0;
    Pairs members;
    Pairs previous;
    KVORIL_WIRE_FIELDS(epoch, members, previous)
  };
  struct Rebalance {
    static constexpr std::uint8_t kOp = 10;
    std::string target;
    KVORIL_WIRE_FIELDS(target)
  };
  struct Drain {
    static constexpr std::uint8_t kOp = 11;
    Pairs remaining;
    KVORIL_WIRE_FIELDS(remaining)
  };
  struct Reclaim {
    static constexpr std::uint8_t kOp = 12;
    KVORIL_NO_WIRE_FIELDS
  };
  struct Repair {
    static constexpr std::uint8_t kOp = 13;
    KVORIL_NO_WIRE_FIELDS
  };
  struct RepairSeqQuery {
    static constexpr std::uint8_t kOp = 38;
    KVORIL_NO_WIRE_FIELDS
  };
  struct SchemaSync {
    static constexpr std::uint8_t kOp = 15;
    KVORIL_NO_WIRE_FIELDS
  };
  struct Ping {
    static constexpr std::uint8_t kOp = 5;
    KVORIL_NO_WIRE_FIELDS
  };
  struct Join {
    static constexpr std::uint8_t kOp = 16;
    std::string node_id;
    std::string address;
    std::uint32_t replication_factor = 0;
    KVORIL_WIRE_FIELDS(node_id, address, replication_factor)
  };
  struct Status {
    static constexpr std::uint8_t kOp = 17;
    KVORIL_NO_WIRE_FIELDS
  };
  struct HostStatsProbe {
    static constexpr std::uint8_t kOp = 29;
    KVORIL_NO_WIRE_FIELDS
  };
  struct DataBytes {
    static constexpr std::uint8_t kOp = 39;
    KVORIL_NO_WIRE_FIELDS
  };
  struct TsSeriesSets {
    static constexpr std::uint8_t kOp = 40;
    std::string table;
    Matchers matchers;
    KVORIL_WIRE_FIELDS(table, matchers)
  };
  struct TsLocalRange {
    static constexpr std::uint8_t kOp = 47;
    std::string table;
    KVORIL_WIRE_FIELDS(table)
  };
  struct MqttForward {
    static constexpr std::uint8_t kOp = 44;
    Bytes message;
    KVORIL_WIRE_FIELDS(message)
  };
  struct ResetOomCounter {
    static constexpr std::uint8_t kOp = 45;
    KVORIL_NO_WIRE_FIELDS
  };

  // Declaration order; it is never sent (the opcode is).
  using Kind =
      std::variant<Put, Delete, Batch, PaxosPrepare, PaxosPropose, ScanVersioned, ScanPage,
                   TableSeq, TableVersion, ScanSince, TsAppend, TsQuery, TsQueryCapped, TsMerge, TsSummary,
                   TsPartials, TsWindowedPartials, FilteredKeys, Get, IndexScanKeys, RepairDigest,
                   RepairDigestAsOf, ScanRange, FinishGlobalBackfill, KeysPresent, GidxProduced,
                   SortedCandidates, VectorSearch, Search, SearchAgg, SearchSorted, SearchExplain,
                   Execute, SetMembership, Rebalance, Drain, Reclaim, Repair, RepairSeqQuery,
                   SchemaSync, Ping, Join, Status, HostStatsProbe, DataBytes, TsSeriesSets,
                   TsLocalRange, MqttForward, ResetOomCounter>;
  Kind kind;

  Request() = default;
  template <class K>
  requires std::is_constructible_v<Kind, K&&> Request(K&& k)  // NOLINT: every kind converts
      : kind(std::forward<K>(k)) {}

  std::uint8_t opcode() const;
  // Appends the opcode and the fields; never reads what `out` already holds.
  void encode_into(Bytes& out) const;
  Bytes encode() const;
  // `end`, when given, receives the position after the last field (a trailer may follow).
  static WireResult<Request> decode(std::span<const std::uint8_t> message,
                                    std::size_t* end = nullptr);

  friend bool operator==(const Request& a, const Request& b);
};

// Member (node id, internode address) pairs in the same order, for SetMembership and Drain.
template <class Members>
Pairs wire_of(const Members& members) {
  Pairs out;
  out.reserve(std::size(members));
  for (const auto& [id, address] : members) out.emplace_back(std::string(id), std::string(address));
  return out;
}

}  // namespace kvoril_cluster::internode
