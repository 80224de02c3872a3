#pragma once
// Builds a transducer in one pass from keys in strictly increasing order (format in node.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "wendrix_common/writer.h"
#include "wendrix_fst/error.h"
#include "wendrix_fst/raw/node.h"

namespace wendrix_fst::raw {

struct FstTransition {
  std::uint8_t input;
  Output out;
  CompiledAddr addr;
  friend bool operator==(const FstTransition&, const FstTransition&) = default;
};

struct PendingNode {
  bool is_final = false;
  Output final_output = 0;
  std::vector<FstTransition> trans;
  friend bool operator==(const PendingNode&, const PendingNode&) = default;
};

// The cache of written nodes: 10,000 buckets of 2 cells in most-recently-used order, so memory
// does not grow with the key count; a node that fell out is written again.
//
// A lookup misses the cache more often than it finds a node, so the part it reads first is kept
// small: each bucket's hashes and addresses fill half a cache line, and the nodes themselves lie
// apart, read only when a hash matches and written in place when a cell is taken over.
//
// Buckets come in chunks allocated on their first node: a transducer of a few keys (most fields
// of a small segment) touches a few chunks, not the whole table. Which nodes are shared depends
// only on the bucket a hash picks, so the bytes written are those of one flat table.
class Registry {
 public:
  static constexpr std::size_t kBuckets = 10000;
  static constexpr std::size_t kCellsPerBucket = 2;
  static constexpr std::size_t kChunkBuckets = 8;
  static constexpr std::size_t kChunks = kBuckets / kChunkBuckets;
  static_assert(kBuckets % kChunkBuckets == 0);

  Registry() : chunks_(kChunks) {}
  // The cached address of an equal node, or the cell to set once the node is written.
  struct Entry {
    bool found;
    CompiledAddr addr;  // when found
    std::size_t cell;   // when not found
  };
  Entry entry(const PendingNode& node);
  void set_addr(std::size_t cell, CompiledAddr addr) {
    const std::size_t b = cell / kCellsPerBucket;
    chunks_[b / kChunkBuckets]->buckets[b % kChunkBuckets].addr[cell % kCellsPerBucket] = addr;
  }

 private:
  static_assert(kCellsPerBucket == 2);
  // Hashes and addresses of a bucket's cells in MRU order. Cell 0 keeps its node in the bucket's
  // node slot front_slot[bucket], cell 1 in the other one, so a move to the front moves no node.
  struct alignas(32) Bucket {
    std::uint64_t hash[2] = {0, 0};
    CompiledAddr addr[2] = {ADDR_UNSET, ADDR_UNSET};
  };
  // A node copy in one cache line: a miss writes one line, a hash match reads one. The
  // transitions past kInline live apart, in more[slot].
  struct alignas(64) StoredNode {
    static constexpr std::size_t kInline = 3;
    Output final_output = 0;
    std::uint32_t num_trans = 0;
    bool is_final = false;
    std::uint8_t inputs[kInline] = {};
    struct Target {
      Output out;
      CompiledAddr addr;
    };
    Target targets[kInline] = {};
  };
  static_assert(sizeof(StoredNode) == 64);
  static constexpr std::size_t kChunkSlots = kChunkBuckets * kCellsPerBucket;
  struct Chunk {
    Bucket buckets[kChunkBuckets];
    std::uint8_t front_slot[kChunkBuckets] = {};  // per bucket: the node slot of cell 0
    StoredNode nodes[kChunkSlots];
    std::vector<FstTransition> more[kChunkSlots];
  };
  static bool equals(const Chunk& chunk, std::size_t slot, const PendingNode& node);
  static void assign(Chunk& chunk, std::size_t slot, const PendingNode& node);
  std::vector<std::unique_ptr<Chunk>> chunks_;  // kChunks entries, null until first used
};

class Builder {
 public:
  template <class T>
  using Result = base::Result<T, wendrix_fst::Error>;

  // Writes the header (version 2, the given type) to wtr.
  static Result<Builder> new_type(std::unique_ptr<wendrix_common::Write> wtr,
                                  std::uint64_t fst_type = 0);
  // A builder writing into memory; finish it with into_bytes.
  static Builder memory();

  Builder(Builder&&) noexcept = default;
  Builder& operator=(Builder&&) noexcept = default;

  Result<void> insert(std::span<const std::uint8_t> key, Output out);
  Result<void> insert(std::string_view key, Output out) {
    return insert(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), out);
  }

  // Writes the remaining nodes and the footer, flushes and hands the writer back.
  Result<std::unique_ptr<wendrix_common::Write>> into_inner() &&;
  // For memory builders: the finished bytes.
  Result<std::vector<std::uint8_t>> into_bytes() &&;

 private:
  struct Unfinished {
    PendingNode node;
    std::optional<std::pair<std::uint8_t, Output>> last;
  };

  explicit Builder(std::unique_ptr<wendrix_common::Write> wtr);

  std::pair<std::size_t, Output> find_common_prefix_and_set_output(
      std::span<const std::uint8_t> key, Output out);
  void add_suffix(std::span<const std::uint8_t> suffix, Output out);
  // The frame above the live ones, reset for a node; frames keep their transition lists'
  // storage from key to key, so nothing is allocated or moved per node.
  Unfinished& push_frame(bool is_final);
  Result<void> compile_from(std::size_t depth);
  Result<CompiledAddr> compile(const PendingNode& node);
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Hands the bytes kept back to the writer once there are at least limit of them.
  Result<void> flush_pending(std::size_t limit);

  std::unique_ptr<wendrix_common::Write> wtr_;
  std::uint64_t written_ = 0;
  std::vector<Unfinished> stack_;
  std::size_t depth_ = 0;  // frames [0, depth_) of stack_ are the unfinished nodes
  std::unique_ptr<Registry> registry_;
  std::optional<std::vector<std::uint8_t>> last_key_;
  CompiledAddr last_addr_ = ADDR_UNSET;
  std::uint64_t len_ = 0;
  // Nodes are encoded straight into this buffer and reach the writer in large pieces: one
  // writer call per node would cost more than encoding it.
  static constexpr std::size_t kPendingLimit = 64 * 1024;
  std::vector<std::uint8_t> pending_;
};

}  // namespace wendrix_fst::raw
