#pragma once
// The skip index of a document store: layers of checkpoints that map document ids to blocks.
//
//   VInt  L                      number of layers (0 when no block was written)
//   L x VInt                     end offset of each layer's bytes, counted from after this table
//   layers                       top layer first, bottom layer (one checkpoint per block) last
//
// A layer is a run of checkpoint blocks of 1 to 8 consecutive checkpoints each:
//   VInt count, VInt first doc, VInt first byte, then count x (VInt docs, VInt bytes)
// Bottom-layer byte ranges are positions in the store file; a higher layer's byte ranges are
// positions of checkpoint blocks inside the layer below. Values are written as 64-bit VInts; all
// but "first byte" are read back as 32-bit VInts (at most 5 bytes, modulo 2^32).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wendrix/error.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"
#include "wendrix_common/writer.h"

namespace wendrix::store {

using wendrix_common::IoResult;
using wendrix_common::OwnedBytes;

struct DocRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const DocRange&) const = default;
};

struct BlockByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const BlockByteRange&) const = default;
};

struct Checkpoint {
  DocRange doc_range;         // half-open
  BlockByteRange byte_range;  // half-open

  // Whether this checkpoint starts, in documents and in bytes, where previous ends.
  bool follows(const Checkpoint& previous) const {
    return previous.doc_range.end == doc_range.start && previous.byte_range.end == byte_range.start;
  }
  // "(doc=[0..5), bytes=[0..120))"
  std::string debug_string() const;
  bool operator==(const Checkpoint&) const = default;
};

inline constexpr std::size_t kCheckpointBlockLen = 8;

class LayerBuilder {
 public:
  // Serializes the pending checkpoints and gives the checkpoint standing for them one layer up;
  // nothing when none is pending.
  std::optional<Checkpoint> flush_block();
  // The checkpoint must follow the last pending one.
  IoResult<void> push(const Checkpoint& checkpoint);

  bool is_block_full() const { return block_.size() >= kCheckpointBlockLen; }
  const std::vector<std::uint8_t>& buffer() const { return buffer_; }
  std::vector<std::uint8_t> take_buffer() && { return std::move(buffer_); }

 private:
  std::vector<std::uint8_t> buffer_;
  std::vector<Checkpoint> block_;
};

class SkipIndexBuilder {
 public:
  // Adds a bottom-layer checkpoint; one that does not follow the previous one is refused.
  IoResult<void> add_checkpoint(const Checkpoint& checkpoint);
  IoResult<void> serialize_into(wendrix_common::Write& output) &&;
  std::vector<std::uint8_t> serialize() &&;

  std::size_t num_layers() const { return layers_.size(); }

 private:
  std::vector<LayerBuilder> layers_;  // 0 is the bottom layer
};

// Iterates the checkpoints of one layer from a byte offset in it. An undecodable checkpoint
// block, or one that declares no checkpoint, ends the iteration.
class LayerCursor {
 public:
  explicit LayerCursor(OwnedBytes remaining)
      : owner_(std::move(remaining)), remaining_(owner_.as_slice()) {}
  std::optional<Checkpoint> next();

 private:
  bool decode_block();
  const Checkpoint* block() const { return overflow_.empty() ? inline_.data() : overflow_.data(); }

  OwnedBytes owner_;
  std::span<const std::uint8_t> remaining_;
  // Blocks hold at most 8 checkpoints as written; larger ones from elsewhere spill to the heap.
  std::array<Checkpoint, kCheckpointBlockLen> inline_;
  std::vector<Checkpoint> overflow_;
  std::size_t block_len_ = 0;
  std::size_t next_in_block_ = 0;
};

class SkipIndex {
 public:
  // Fails on a truncated layer table (invalid data) or on layer offsets that do not fit
  // (DataCorruption).
  static Result<SkipIndex> load(OwnedBytes bytes);

  // The bottom layer's checkpoints, one per stored block, in order.
  LayerCursor checkpoints() const;
  // The bottom-layer checkpoint whose block holds doc_id, or nothing. With no layer at all the
  // starting checkpoint (docs 0..1, bytes 0..0) is given. A pointer past the end of the layer
  // below is DataCorruption.
  Result<std::optional<Checkpoint>> locate_checkpoint(std::uint32_t doc_id) const;

  std::size_t num_layers() const { return layers_.size(); }
  const OwnedBytes& layer(std::size_t i) const { return layers_[i]; }

 private:
  explicit SkipIndex(std::vector<OwnedBytes> layers) : layers_(std::move(layers)) {}
  std::vector<OwnedBytes> layers_;  // 0 is the top layer
};

}  // namespace wendrix::store
