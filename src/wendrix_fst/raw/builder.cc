/*
 * Turns sorted keys into node bytes, keeping open only the nodes on the path of the latest key.
 * Each insert follows the prefix shared with the previous key, closes the nodes below it from the
 * deepest up, then opens frames for the remaining bytes. A closed node is looked up in the
 * registry, which returns the address of an equal node or reserves a cell for a new one. New nodes
 * are encoded into a pending buffer that reaches the writer in large pieces. Nodes refer to their
 * targets by distance backwards, so children are written before parents, and finishing closes the
 * root and appends the footer.
 */
#include "wendrix_fst/raw/builder.h"

#include <algorithm>
#include <cstring>

#include "base/thread.h"

namespace wendrix_fst::raw {
namespace {

// Lowest byte first: 0x1234 with width 2 gives 0x34, 0x12. Width 0 writes nothing, and bytes above
// the width are dropped, so the width must cover the value.
void put_packed(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { put_packed(out, v, 8); }

// Appends the node's bytes, lowest first; node_start is the number of bytes written before it.
void encode(const PendingNode& node, std::uint64_t node_start, CompiledAddr last_addr,
            std::vector<std::uint8_t>& out) {
  // A written target lies below node_start, so its delta is at least 1; that leaves 0 free for the
  // empty final node, which has no bytes.
  const auto delta_of = [&](CompiledAddr target) {
    return target == ADDR_EMPTY_FINAL ? 0 : node_start - target;
  };
  const std::size_t n = node.trans.size();
  if (!node.is_final && n == 1) {
    const FstTransition& t = node.trans[0];
    const std::uint8_t ci = common_index(t.input);
    // The previous node ends right below node_start, so its delta would be 1. This form implies it
    // and stores neither address nor output.
    if (t.out == 0 && t.addr == last_addr) {
      if (ci == 0) out.push_back(t.input);
      out.push_back(static_cast<std::uint8_t>(0xC0 | ci));
      return;
    }
    const std::uint8_t osize = t.out == 0 ? 0 : pack_size(t.out);
    const std::uint64_t delta = delta_of(t.addr);
    const std::uint8_t tsize = pack_size(delta);
    put_packed(out, t.out, osize);
    put_packed(out, delta, tsize);
    // Both widths share a byte: a two-byte delta with a one-byte output gives 0x21.
    out.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
    if (ci == 0) out.push_back(t.input);
    out.push_back(static_cast<std::uint8_t>(0x80 | ci));
    return;
  }
  // One width serves all outputs and another all deltas, so an entry's position follows from its
  // index.
  std::uint8_t osize = pack_size(node.final_output);
  bool any_outs = node.final_output != 0;
  std::uint8_t tsize = 0;
  for (const FstTransition& t : node.trans) {
    osize = std::max(osize, pack_size(t.out));
    any_outs = any_outs || t.out != 0;
    tsize = std::max(tsize, pack_size(delta_of(t.addr)));
  }
  // Width 0 means no outputs are stored. Once one is nonzero, the zeros are stored too, including
  // a final node's own.
  if (!any_outs) osize = 0;
  if (node.is_final && any_outs) put_packed(out, node.final_output, osize);
  if (any_outs) {
    for (std::size_t i = n; i-- > 0;) put_packed(out, node.trans[i].out, osize);
  }
  // Going backwards puts transition 0 nearest the state byte, which ends the node and is its
  // address.
  for (std::size_t i = n; i-- > 0;) put_packed(out, delta_of(node.trans[i].addr), tsize);
  for (std::size_t i = n; i-- > 0;) out.push_back(node.trans[i].input);
  if (n >= kIndexedNodeMin) {
    std::uint8_t index[256];
    std::memset(index, 255, sizeof index);
    // 255 marks an absent input, but with 256 transitions it is also a real index, so absence
    // means an index not below the count.
    for (std::size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<std::uint8_t>(i);
    out.insert(out.end(), index, index + 256);
  }
  out.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
  const std::uint8_t state_count = n >= 1 && n <= 63 ? static_cast<std::uint8_t>(n) : 0;
  // Counts 1 to 63 fit in the state byte. Others get a byte of their own, where 256 is written as
  // 1; that is unambiguous because a real 1 never comes here.
  if (state_count == 0) out.push_back(n == 256 ? 1 : static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>((node.is_final ? 0x40 : 0) | state_count));
}

std::uint64_t fnv_fold(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 1099511628211ull; }

}  // namespace

bool Registry::equals(const Chunk& chunk, std::size_t slot, const PendingNode& node) {
  const StoredNode& stored = chunk.nodes[slot];
  const std::size_t n = node.trans.size();
  if (stored.is_final != node.is_final || stored.final_output != node.final_output ||
      stored.num_trans != n) {
    return false;
  }
  const std::size_t inline_n = std::min(n, StoredNode::kInline);
  for (std::size_t i = 0; i < inline_n; ++i) {
    const FstTransition& t = node.trans[i];
    if (stored.inputs[i] != t.input || stored.targets[i].out != t.out ||
        stored.targets[i].addr != t.addr) {
      return false;
    }
  }
  if (n <= StoredNode::kInline) return true;
  const std::vector<FstTransition>& more = chunk.more[slot];
  return std::equal(node.trans.begin() + StoredNode::kInline, node.trans.end(), more.begin());
}

void Registry::assign(Chunk& chunk, std::size_t slot, const PendingNode& node) {
  StoredNode& stored = chunk.nodes[slot];
  const std::size_t n = node.trans.size();
  stored.is_final = node.is_final;
  stored.final_output = node.final_output;
  stored.num_trans = static_cast<std::uint32_t>(n);
  const std::size_t inline_n = std::min(n, StoredNode::kInline);
  for (std::size_t i = 0; i < inline_n; ++i) {
    stored.inputs[i] = node.trans[i].input;
    stored.targets[i] = {node.trans[i].out, node.trans[i].addr};
  }
  // A shorter node leaves the slot's old list in place; equals reads it only when num_trans
  // exceeds kInline.
  if (n > StoredNode::kInline) {
    chunk.more[slot].assign(node.trans.begin() + StoredNode::kInline, node.trans.end());
  }
}

// A matching hash is confirmed by comparing the nodes, so a collision cannot merge different ones.
// After a miss the caller must pass the cell to set_addr before the next lookup, which may reorder
// the bucket.
Registry::Entry Registry::entry(const PendingNode& node) {
  std::uint64_t h = 14695981039346656037ull;
  h = fnv_fold(h, node.is_final ? 1 : 0);
  h = fnv_fold(h, node.final_output);
  for (const FstTransition& t : node.trans) {
    h = fnv_fold(h, t.input);
    h = fnv_fold(h, t.out);
    h = fnv_fold(h, t.addr);
  }
  const std::size_t b = h % kBuckets;
  std::unique_ptr<Chunk>& owned = chunks_[b / kChunkBuckets];
  if (owned == nullptr) owned = std::make_unique<Chunk>();
  Chunk& chunk = *owned;
  const std::size_t in_chunk = b % kChunkBuckets;
  Bucket& bucket = chunk.buckets[in_chunk];
  std::uint8_t& front = chunk.front_slot[in_chunk];
  const std::size_t slots = in_chunk * kCellsPerBucket;
  if (bucket.addr[0] != ADDR_UNSET && bucket.hash[0] == h && equals(chunk, slots + front, node)) {
    return {true, bucket.addr[0], 0};
  }
  if (bucket.addr[1] != ADDR_UNSET && bucket.hash[1] == h &&
      equals(chunk, slots + (front ^ 1), node)) {
    std::swap(bucket.hash[0], bucket.hash[1]);
    std::swap(bucket.addr[0], bucket.addr[1]);
    // Only hashes and addresses swap; flipping front keeps cell 0 paired with its node.
    front ^= 1;
    return {true, bucket.addr[0], 0};
  }
  // The last cell takes the node and moves to the front.
  front ^= 1;
  assign(chunk, slots + front, node);
  bucket.hash[1] = bucket.hash[0];
  bucket.addr[1] = bucket.addr[0];
  bucket.hash[0] = h;
  // The cell cannot match until set_addr fills it, so a write that fails in between leaves no
  // false address.
  bucket.addr[0] = ADDR_UNSET;
  return {false, 0, b * kCellsPerBucket};
}

Builder::Builder(std::unique_ptr<wendrix_common::Write> wtr)
    : wtr_(std::move(wtr)), registry_(std::make_unique<Registry>()) {
  // The root frame stays open until into_inner, so depth_ is at least 1 during inserts.
  stack_.reserve(64);
  push_frame(false);
}

Builder::Result<Builder> Builder::new_type(std::unique_ptr<wendrix_common::Write> wtr,
                                           std::uint64_t fst_type) {
  Builder b(std::move(wtr));
  std::vector<std::uint8_t> header;
  put_u64(header, VERSION);
  put_u64(header, fst_type);
  KV_TRY(b.write(header));
  return b;
}

Builder Builder::memory() {
  // The 16 header bytes stay below kPendingLimit, so the writer is not called and value() has a
  // builder to return.
  return std::move(new_type(std::make_unique<wendrix_common::VecWriter>()).value());
}

Builder::Result<void> Builder::write(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // Counts bytes still in pending_ too, so node addresses do not depend on when the buffer is
  // flushed.
  written_ += bytes.size();
  return flush_pending(kPendingLimit);
}

Builder::Result<void> Builder::flush_pending(std::size_t limit) {
  if (pending_.size() < limit) return {};
  auto done = wtr_->write_all(pending_);
  if (!done) return std::unexpected(wendrix_fst::Error(std::move(done).error()));
  pending_.clear();
  return {};
}

Builder::Result<void> Builder::insert(std::span<const std::uint8_t> key, Output out) {
  if (last_key_) {
    const auto& last = *last_key_;
    const std::size_t common = std::min(last.size(), key.size());
    const int order = common == 0 ? 0 : std::memcmp(last.data(), key.data(), common);
    if (order == 0 && last.size() == key.size()) {
      return std::unexpected(Error::duplicate_key({key.begin(), key.end()}));
    }
    // With an equal common part the longer key sorts later: "a" after "ab" is rejected.
    if (order > 0 || (order == 0 && last.size() > key.size())) {
      return std::unexpected(Error::out_of_order_key(last, {key.begin(), key.end()}));
    }
    // The previous key's buffer is reused: no allocation per key.
    last_key_->assign(key.begin(), key.end());
  } else {
    last_key_.emplace(key.begin(), key.end());
  }
  // The order check lets the empty key in only as the first key, so the count is 1 and its output
  // belongs to the root.
  if (key.empty()) {
    len_ = 1;
    stack_[0].node.is_final = true;
    stack_[0].node.final_output = out;
    return {};
  }
  auto [prefix, rest] = find_common_prefix_and_set_output(key, out);
  if (prefix == key.size()) return {};
  ++len_;
  KV_TRY(compile_from(prefix));
  add_suffix(key.subspan(prefix), rest);
  return {};
}

// Keeps on each shared transition the smaller output and pushes the excess down. After "ab" with
// 5, adding "ac" with 3 leaves 3 on 'a', moves 2 to 'b' and returns {1, 0}; the sums are still 5
// and 3.
std::pair<std::size_t, Output> Builder::find_common_prefix_and_set_output(
    std::span<const std::uint8_t> key, Output out) {
  std::size_t i = 0;
  while (i < key.size() && i < depth_ && stack_[i].last && stack_[i].last->first == key[i]) {
    Output& pending = stack_[i].last->second;
    const Output common = std::min(pending, out);
    const Output excess = pending - common;
    out -= common;
    pending = common;
    ++i;
    if (excess != 0 && i < depth_) {
      Unfinished& next = stack_[i];
      // Every way on from this node must gain the excess, or keys already inserted would lose part
      // of their output.
      if (next.node.is_final) next.node.final_output += excess;
      for (FstTransition& t : next.node.trans) t.out += excess;
      if (next.last) next.last->second += excess;
    }
  }
  return {i, out};
}

void Builder::add_suffix(std::span<const std::uint8_t> suffix, Output out) {
  if (suffix.empty()) return;
  // The first new transition carries the whole remaining output, the later ones 0. It is set
  // before push_frame, which may reallocate stack_.
  stack_[depth_ - 1].last = {suffix[0], out};
  for (std::size_t i = 1; i < suffix.size(); ++i) push_frame(false).last.emplace(suffix[i], 0);
  push_frame(true);
}

Builder::Unfinished& Builder::push_frame(bool is_final) {
  if (depth_ == stack_.size()) stack_.emplace_back();
  Unfinished& frame = stack_[depth_++];
  frame.node.is_final = is_final;
  frame.node.final_output = 0;
  frame.node.trans.clear();
  frame.last.reset();
  return frame;
}

// Closes the frames above depth, each address completing the open transition of the frame below.
// The frame at depth receives its transition but stays open for the new suffix. If the new key
// extends the last one, nothing is closed.
Builder::Result<void> Builder::compile_from(std::size_t depth) {
  CompiledAddr addr = ADDR_UNSET;
  // Transitions are built where they land: one assembled on the stack and copied in is read
  // back wider than it was written, which stalls the copy.
  while (depth_ > depth + 1) {
    Unfinished& top = stack_[depth_ - 1];
    if (addr != ADDR_UNSET && top.last) {
      top.node.trans.emplace_back(top.last->first, top.last->second, addr);
    }
    addr = KV_TRY(compile(top.node));
    --depth_;
  }
  Unfinished& top = stack_[depth_ - 1];
  if (addr != ADDR_UNSET && top.last) {
    top.node.trans.emplace_back(top.last->first, top.last->second, addr);
    top.last.reset();
  }
  return {};
}

Builder::Result<CompiledAddr> Builder::compile(const PendingNode& node) {
  // This node takes no bytes and no registry cell; its reserved address stands for it.
  if (node.is_final && node.trans.empty() && node.final_output == 0) return ADDR_EMPTY_FINAL;
  const Registry::Entry entry = registry_->entry(node);
  if (entry.found) return entry.addr;
  const std::size_t before = pending_.size();
  // written_ and last_addr_ must still describe the state before this node, so both are updated
  // afterwards.
  encode(node, written_, last_addr_, pending_);
  written_ += pending_.size() - before;
  KV_TRY(flush_pending(kPendingLimit));
  last_addr_ = written_ - 1;
  registry_->set_addr(entry.cell, last_addr_);
  return last_addr_;
}

Builder::Result<std::unique_ptr<wendrix_common::Write>> Builder::into_inner() && {
  KV_TRY(compile_from(0));
  // The root is compiled apart because compile_from leaves frame 0 open.
  depth_ = 0;
  const CompiledAddr root_addr = KV_TRY(compile(stack_[0].node));
  std::vector<std::uint8_t> footer;
  put_u64(footer, len_);
  put_u64(footer, root_addr);
  KV_TRY(write(footer));
  // A limit of 1 pushes out whatever remains, however little.
  KV_TRY(flush_pending(1));
  auto flushed = wtr_->flush();
  if (!flushed) return std::unexpected(wendrix_fst::Error(std::move(flushed).error()));
  return std::move(wtr_);
}

Builder::Result<std::vector<std::uint8_t>> Builder::into_bytes() && {
  auto wtr = KV_TRY(std::move(*this).into_inner());
  auto* vec = dynamic_cast<wendrix_common::VecWriter*>(wtr.get());
  if (vec == nullptr)
    throw base::ThreadStop("into_bytes called on a builder that does not write memory");
  return std::move(*vec).take();
}

}  // namespace wendrix_fst::raw
