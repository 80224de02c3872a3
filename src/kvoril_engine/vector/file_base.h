#pragma once
// The file-backed form of a graph: an older part of it, the base, lives in a file whose node
// records are read on demand through a bounded cache; only the nodes added since (the delta) are
// in memory, and each save rewrites the whole delta as one checksummed frame after the base.
//
// Base file: watermark[12] | "KVHNSW03" | metric u8 | quantized u8 | dim, m, m0,
// ef_construction, ef_search u64 | level_mult f64 | base watermark[12] | base_entry i32 | N u32 |
// base_end u64, then N record offsets (u64), N keys (u32 length + bytes) and the records.
// Delta frame at base_end: payload length u64 | payload | FNV-1a 64 of the payload; the payload
// is the tombstoned base ids (u32 count + ids) and the delta's graph body.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kvoril_engine/vector/hnsw.h"
#include "kvoril_engine/vector/snapshot_io.h"

namespace kvoril_engine::vector {

using Watermark = std::array<std::uint8_t, 12>;

inline constexpr std::uint64_t kRecordCacheBudget = 33554432;

// What a record reader and a distance need of a graph.
struct Shape {
  std::uint64_t dim = 0;
  Metric metric;
  bool quantized = false;
};

struct NodeRecord {
  std::vector<std::vector<std::uint32_t>> neighbours;  // global ids, layer 0 first
  Stored stored;
  std::uint64_t weight = 0;  // the record's share of the cache budget
};
using RecordRef = std::shared_ptr<const NodeRecord>;

// First in, first out within a byte budget; a hit does not move a record.
class RecordCache {
 public:
  RecordRef lookup(std::uint32_t id);
  void put(std::uint32_t id, RecordRef record);
  void remove(std::uint32_t id);
  std::uint64_t bytes();

 private:
  std::mutex mu_;  // "vector record cache": held for map and queue operations only
  std::unordered_map<std::uint32_t, RecordRef> entries_;
  std::deque<std::uint32_t> order_;
  std::uint64_t bytes_ = 0;
  std::uint64_t budget_ = kRecordCacheBudget;
};

// The immutable part of a base file, shared by copies of its graph.
struct FileBase {
  std::filesystem::path path;
  kvoril_storage::posfile::FileRef file;
  int version = 3;
  std::vector<std::uint64_t> offsets;
  std::vector<KeyBytes> base_keys;
  std::optional<std::uint32_t> base_entry;
  std::uint64_t base_end = 0;
  std::uint64_t records_end = 0;
  std::uint64_t m = 0, m0 = 0;
  std::uint32_t count = 0;
  mutable RecordCache cache;

  IoResult<RecordRef> rec(std::uint32_t id, const Shape& shape) const;
  // (distance, base id) pairs by ascending distance, and whether every record read succeeded.
  std::pair<std::vector<Scored>, bool> search(const Shape& shape, const Stored& query,
                                              std::size_t ef) const;
};

// A merge in progress: a new version 4 base built in pages from the old base's records and the
// in-memory nodes, in the merge file beside the base.
struct MergeBuild {
  std::filesystem::path path;
  kvoril_storage::posfile::FileRef file;
  std::vector<std::uint64_t> offsets;  // by id in the new base
  std::vector<std::uint32_t> new_ids;  // per in-memory node handled: its new id, or 0xFFFFFFFF
  std::optional<std::uint32_t> entry;
  std::size_t top = 0;  // layer count of the entry's record
  Shape shape;
  std::uint64_t write_pos = 114;
  std::uint32_t cursor = 0;
  std::uint64_t m = 0, m0 = 0, ef_construction = 0;
  mutable RecordCache cache;
  std::uint32_t copied = 0;

  IoResult<RecordRef> rec(std::uint32_t id, const Shape& shape) const;
  IoResult<std::vector<std::uint32_t>> select_diverse_file(const std::vector<Scored>& candidates,
                                                           std::size_t cap) const;
  IoResult<std::uint32_t> append(const Stored& stored,
                                 const std::vector<std::vector<std::uint32_t>>& lists);
};

// The best-first search of one layer over any record store.
template <class Records>
std::vector<Scored> file_search_layer(const Records& records, const Shape& shape,
                                      const Stored& query, std::uint32_t entry, std::size_t ef,
                                      std::size_t layer, bool& complete);

std::vector<std::uint8_t> encode_record04(const Stored& stored,
                                          const std::vector<std::vector<std::uint32_t>>& lists,
                                          std::uint64_t dim, bool quantized, std::uint64_t m,
                                          std::uint64_t m0);
IoResult<NodeRecord> parse_record04(std::span<const std::uint8_t> bytes, std::uint64_t dim,
                                    bool quantized, std::uint64_t m, std::uint64_t m0);
IoResult<NodeRecord> parse_record03(std::span<const std::uint8_t> bytes, std::uint64_t dim,
                                    bool quantized);

std::vector<std::uint8_t> delta_frame_bytes(const std::vector<std::uint32_t>& tombstones,
                                            const Hnsw& delta);
struct DeltaFrame {
  std::vector<std::uint32_t> tombstones;
  Hnsw delta;
};
// Every defect makes the frame absent.
std::optional<DeltaFrame> read_delta_frame(ByteReader& in, std::uint64_t remaining);

}  // namespace kvoril_engine::vector
