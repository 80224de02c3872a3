#include "wendrix/store/skip_index.h"

#include <algorithm>
#include <utility>

#include "base/result.h"
#include "wendrix_common/vint.h"

namespace wendrix::store {
namespace {

using wendrix_common::Bytes;
using wendrix_common::IoError;
using wendrix_common::VInt;

void put_vint(std::vector<std::uint8_t>& out, std::uint64_t v) { VInt{v}.serialize_into_vec(out); }

// A 32-bit VInt: at most 5 bytes, the value taken modulo 2^32; nothing when the bytes end first
// or the fifth byte has no stop bit.
std::optional<std::uint32_t> read_vint_u32(Bytes& in) {
  if (!in.empty() && (in[0] & 0x80)) {
    const std::uint32_t v = in[0] & 0x7F;
    in = in.subspan(1);
    return v;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 5 && i < in.size(); ++i) {
    const std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b & 0x80) {
      in = in.subspan(i + 1);
      return static_cast<std::uint32_t>(value);
    }
  }
  return std::nullopt;
}

DataCorruption skip_index_corruption(std::string message) {
  return DataCorruption::comment_only("doc store skip index: " + std::move(message));
}

// The first checkpoint of a layer, from the start of `in`, whose documents end after doc_id;
// checkpoints are decoded one at a time and only as far as needed. An undecodable checkpoint
// block, or one that declares no checkpoint, ends the scan.
// Decoders for the lookup path, which runs once per fetched document: pointer based and inlined.
// Same meaning as read_vint_u32 and a 64-bit VInt.
[[gnu::always_inline]] inline bool next_u32(const std::uint8_t*& p, const std::uint8_t* end,
                                            std::uint32_t& out) {
  std::uint32_t v = 0;
  for (int shift = 0; shift < 35 && p < end; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if (b & 0x80) {
      out = v;
      return true;
    }
  }
  return false;
}
[[gnu::always_inline]] inline bool next_u64(const std::uint8_t*& p, const std::uint8_t* end,
                                            std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    const std::uint8_t b = *p++;
    if (shift == 63 && (b & 0x7E)) return false;  // wider than 64 bits
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b & 0x80) {
      out = v;
      return true;
    }
  }
  return false;
}

// The first checkpoint of a layer, from the start of `in`, whose documents end after doc_id;
// checkpoints are decoded one at a time and only as far as needed. An undecodable checkpoint
// block, or one that declares no checkpoint, ends the scan.
std::optional<Checkpoint> scan_layer(Bytes in, std::uint32_t doc_id) {
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  while (p < end) {
    std::uint32_t count = 0, doc = 0;
    std::uint64_t byte = 0;
    if (!next_u32(p, end, count) || count == 0 || !next_u32(p, end, doc) ||
        !next_u64(p, end, byte)) {
      return std::nullopt;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t docs = 0, bytes = 0;
      if (!next_u32(p, end, docs) || !next_u32(p, end, bytes)) return std::nullopt;
      const Checkpoint c{{doc, doc + docs}, {byte, byte + bytes}};
      if (c.doc_range.end > doc_id) return c;
      doc = c.doc_range.end;
      byte = c.byte_range.end;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Checkpoint::debug_string() const {
  return "(doc=[" + std::to_string(doc_range.start) + ".." + std::to_string(doc_range.end) +
         "), bytes=[" + std::to_string(byte_range.start) + ".." + std::to_string(byte_range.end) +
         "))";
}

IoResult<void> LayerBuilder::push(const Checkpoint& checkpoint) {
  if (!block_.empty() && !checkpoint.follows(block_.back())) {
    return std::unexpected(IoError::invalid_data("skip index checkpoint " +
                                                 checkpoint.debug_string() + " does not follow " +
                                                 block_.back().debug_string()));
  }
  block_.push_back(checkpoint);
  return {};
}

std::optional<Checkpoint> LayerBuilder::flush_block() {
  if (block_.empty()) return std::nullopt;
  const std::uint64_t start = buffer_.size();
  put_vint(buffer_, block_.size());
  put_vint(buffer_, block_.front().doc_range.start);
  put_vint(buffer_, block_.front().byte_range.start);
  for (const Checkpoint& c : block_) {
    put_vint(buffer_, c.doc_range.end - c.doc_range.start);
    put_vint(buffer_, c.byte_range.end - c.byte_range.start);
  }
  const std::uint64_t end = buffer_.size();
  Checkpoint up{{block_.front().doc_range.start, block_.back().doc_range.end}, {start, end}};
  block_.clear();
  return up;
}

IoResult<void> SkipIndexBuilder::add_checkpoint(const Checkpoint& checkpoint) {
  Checkpoint carried = checkpoint;
  for (std::size_t level = 0;; ++level) {
    if (level == layers_.size()) layers_.emplace_back();
    LayerBuilder& layer = layers_[level];
    KV_TRY(layer.push(carried));
    if (!layer.is_block_full()) return {};
    carried = *layer.flush_block();
  }
}

std::vector<std::uint8_t> SkipIndexBuilder::serialize() && {
  std::optional<Checkpoint> carried;
  for (LayerBuilder& layer : layers_) {
    // A carried checkpoint covers the flushed block just below, so it always follows.
    if (carried) (void)layer.push(*carried);
    carried = layer.flush_block();
  }
  std::vector<std::uint8_t> out;
  put_vint(out, layers_.size());
  std::uint64_t offset = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    offset += it->buffer().size();
    put_vint(out, offset);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    out.insert(out.end(), it->buffer().begin(), it->buffer().end());
  }
  return out;
}

IoResult<void> SkipIndexBuilder::serialize_into(wendrix_common::Write& output) && {
  const std::vector<std::uint8_t> bytes = std::move(*this).serialize();
  return output.write_all(bytes);
}

bool LayerCursor::decode_block() {
  block_len_ = 0;
  next_in_block_ = 0;
  overflow_.clear();
  Bytes in = remaining_;
  const std::optional<std::uint32_t> count = read_vint_u32(in);
  const std::optional<std::uint32_t> first_doc = count ? read_vint_u32(in) : std::nullopt;
  if (!first_doc || *count == 0) return false;
  auto first_byte = VInt::deserialize(in);
  // Every checkpoint takes at least two bytes, so a count the input cannot hold is refused
  // before anything is reserved for it.
  if (!first_byte || *count > in.size() / 2) return false;
  Checkpoint* out = inline_.data();
  if (*count > kCheckpointBlockLen) {
    overflow_.resize(*count);
    out = overflow_.data();
  }
  std::uint32_t doc = *first_doc;
  std::uint64_t byte = first_byte->value;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::optional<std::uint32_t> docs = read_vint_u32(in);
    const std::optional<std::uint32_t> bytes = docs ? read_vint_u32(in) : std::nullopt;
    if (!bytes) {
      overflow_.clear();
      return false;
    }
    out[i] = Checkpoint{{doc, doc + *docs}, {byte, byte + *bytes}};
    doc = out[i].doc_range.end;
    byte = out[i].byte_range.end;
  }
  block_len_ = *count;
  remaining_ = in;
  return true;
}

std::optional<Checkpoint> LayerCursor::next() {
  if (next_in_block_ >= block_len_) {
    if (remaining_.empty() || !decode_block()) {
      remaining_ = {};
      block_len_ = 0;
      return std::nullopt;
    }
  }
  return block()[next_in_block_++];
}

Result<SkipIndex> SkipIndex::load(OwnedBytes bytes) {
  Bytes in = bytes.as_slice();
  auto num_layers = VInt::deserialize(in);
  if (!num_layers) return std::unexpected(WendrixError(num_layers.error()));
  std::vector<std::uint64_t> ends;
  // Each offset takes at least a byte, so the input bounds what is reserved.
  ends.reserve(std::min<std::uint64_t>(num_layers->value, in.size()));
  for (std::uint64_t i = 0; i < num_layers->value; ++i) {
    auto end = VInt::deserialize(in);
    if (!end) return std::unexpected(WendrixError(end.error()));
    ends.push_back(end->value);
  }
  const std::size_t body_start = bytes.len() - in.size();
  std::vector<OwnedBytes> layers;
  layers.reserve(ends.size());
  std::uint64_t previous = 0;
  for (std::uint64_t end : ends) {
    if (end < previous || end > in.size()) {
      return std::unexpected(
          skip_index_corruption("layer offset " + std::to_string(end) + " does not fit"));
    }
    layers.push_back(*bytes.slice({body_start + previous, body_start + end}));
    previous = end;
  }
  return SkipIndex(std::move(layers));
}

LayerCursor SkipIndex::checkpoints() const {
  return LayerCursor(layers_.empty() ? OwnedBytes::empty() : layers_.back());
}

Result<std::optional<Checkpoint>> SkipIndex::locate_checkpoint(std::uint32_t doc_id) const {
  Checkpoint current{{0, 1}, {0, 0}};
  for (const OwnedBytes& layer : layers_) {
    if (current.byte_range.start > layer.len()) {
      return std::unexpected(skip_index_corruption("checkpoint " + current.debug_string() +
                                                   " points past its layer of " +
                                                   std::to_string(layer.len()) + " bytes"));
    }
    const std::optional<Checkpoint> found = scan_layer(
        layer.as_slice().subspan(static_cast<std::size_t>(current.byte_range.start)), doc_id);
    if (!found) return std::optional<Checkpoint>();
    current = *found;
  }
  return std::optional<Checkpoint>(current);
}

}  // namespace wendrix::store
