#pragma once
// What replication carries: one key operation, one item of a batch, a replica target, the items
// of the node's delivery channel, and the consistency arithmetic.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_cluster/ring/ring.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_cluster::replication {

using Bytes = std::vector<std::uint8_t>;
using kvoril_storage::hlc::Hlc;
using ring::NodeId;

// One replicated key operation; it always travels with a table, a key and a stamp.
struct WriteOp {
  struct Put {
    Bytes value;
    bool operator==(const Put&) const = default;
  };
  struct Delete {
    bool operator==(const Delete&) const = default;
  };
  std::variant<Put, Delete> v;

  static WriteOp put(Bytes value) { return WriteOp{Put{std::move(value)}}; }
  static WriteOp del() { return WriteOp{Delete{}}; }
  bool is_put() const { return std::holds_alternative<Put>(v); }
  // Empty for a delete.
  const Bytes& value() const;
  bool operator==(const WriteOp&) const = default;
};

inline const Bytes& WriteOp::value() const {
  static const Bytes kNone;
  const auto* put = std::get_if<Put>(&v);
  return put != nullptr ? put->value : kNone;
}

// One item of a batch: key, value (empty for a delete), stamp, put flag. The local batch apply
// takes the same record.
using BatchWrite = kvoril_engine::exec::Database::BatchRow;

inline WriteOp op_of(const BatchWrite& item) {
  return item.put ? WriteOp::put(item.row) : WriteOp::del();
}

// A replica other than this node, with the internode address it is reached at.
struct PeerTarget {
  NodeId id;
  std::string address;
  bool operator==(const PeerTarget&) const = default;
};

// An item of the node's delivery channel.
struct BgTask {
  struct FlushHints {};
  struct Deliver {
    std::vector<PeerTarget> targets;
    std::string table;
    Bytes key;
    WriteOp op;
    Hlc hlc;
  };
  struct DeliverBatch {
    std::vector<PeerTarget> targets;
    std::string table;
    std::vector<BatchWrite> items;
  };
  std::variant<FlushHints, Deliver, DeliverBatch> v;
};

inline constexpr std::size_t kBgChannelSlots = 1024;

// The node's write counters; atomic, only ever raised.
struct WriteCounters {
  std::atomic<std::uint64_t> coordinated{0};       // replicate calls and batch rows past the refusals
  std::atomic<std::uint64_t> quorum_failures{0};
  std::atomic<std::uint64_t> replica_requests{0};  // single and batch requests to peers
  std::atomic<std::uint64_t> replica_request_failures{0};  // transport errors of those
};

// Acknowledgements a level needs of n replicas (n counted as at least 1): 0 ONE, 1 QUORUM,
// anything else ALL. The node default (3) is resolved before.
inline std::size_t acks_needed(std::uint8_t level, std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  if (level == 0) return 1;
  if (level == 1) return n / 2 + 1;
  return n;
}

}  // namespace kvoril_cluster::replication
