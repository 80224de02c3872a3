// Merges of a file-backed graph: its base records and in-memory nodes become one new base,
// built in pages so that the database lock is held briefly.

#include <algorithm>
#include <cstring>

#include "base/result.h"
#include "kvoril_engine/vector/file_base.h"

namespace kvoril_engine::vector {
namespace {

namespace posfile = kvoril_storage::posfile;
// Marks a node that got no record in the merged file, and also stands in the header's entry field
// when the merged graph has no entry.
constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::uint32_t kCopyPage = 4096;

IoResult<void> write_at(posfile::File& file, std::span<const std::uint8_t> bytes,
                        std::uint64_t at) {
  if (auto w = posfile::write_all_at(file, bytes, at); !w)
    return std::unexpected(io_error_of(w.error()));
  return {};
}

// A quantized vector takes one byte per dimension plus 8 for its scale and norm, a plain one 4
// bytes per dimension: 136 against 512 bytes at dimension 128.
std::uint64_t vector_size(const Shape& shape) {
  return shape.quantized ? shape.dim + 8 : 4 * shape.dim;
}

// Where layer l's slot starts in a version 4 record.
std::uint64_t slot_at(const MergeBuild& mb, std::size_t l) {
  // A slot is a 4-byte length followed by room for its full cap of ids, so its place depends only
  // on the shape and l. With 16 vector bytes, m0 = 32 and m = 16, layer 0 starts at 20, layer 1 at
  // 152 and layer 2 at 220.
  const std::uint64_t v = vector_size(mb.shape);
  return l == 0 ? v + 4 : v + 8 + 4 * mb.m0 + (l - 1) * (4 + 4 * mb.m);
}

}  // namespace

// Reads a record back from the merge file, through the cache. The cached record is shared and
// const, so whoever rewrites a slot on disk must also drop the record from the cache.
IoResult<RecordRef> MergeBuild::rec(std::uint32_t id, const Shape& s) const {
  if (id >= offsets.size())
    return std::unexpected(invalid_data("HNSW base: record id out of range"));
  if (auto hit = cache.lookup(id)) return hit;
  const std::uint64_t start = offsets[id];
  // Records lie back to back, so each ends where the next begins; the last one ends at the write
  // position.
  const std::uint64_t end = id + 1 < offsets.size() ? offsets[id + 1] : write_pos;
  std::vector<std::uint8_t> buf(end > start ? end - start : 0);
  if (!buf.empty()) {
    if (auto r = posfile::read_exact_at(*file, buf, start); !r)
      return std::unexpected(io_error_of(r.error()));
  }
  auto parsed = parse_record04(buf, s.dim, s.quantized, m, m0);
  if (!parsed) return std::unexpected(parsed.error());
  auto record = std::make_shared<const NodeRecord>(std::move(*parsed));
  cache.put(id, record);
  return record;
}

// Expects candidates nearest first. One is chosen unless an already chosen record lies closer to
// it than its own distance d; free places then go to the discarded ones in order. With a at 1.0, b
// at 1.2 and c at 2.0, where b is 0.3 from a and c is 2.5 from a, cap 2 gives a, c and cap 3 gives
// a, c, b.
IoResult<std::vector<std::uint32_t>> MergeBuild::select_diverse_file(
    const std::vector<Scored>& candidates, std::size_t cap) const {
  std::vector<std::uint32_t> chosen, discarded;
  std::vector<RecordRef> chosen_records;
  for (const auto& [d, c] : candidates) {
    if (chosen.size() >= cap) break;
    auto record = rec(c, shape);
    if (!record) return std::unexpected(record.error());
    const bool diverse = std::ranges::none_of(chosen_records, [&](const RecordRef& r) {
      return dist_less(stored_distance(shape.metric, (*record)->stored, r->stored), d);
    });
    if (diverse) {
      chosen.push_back(c);
      chosen_records.push_back(*record);
    } else {
      discarded.push_back(c);
    }
  }
  for (std::uint32_t c : discarded) {
    if (chosen.size() >= cap) break;
    chosen.push_back(c);
  }
  return chosen;
}

// The new id is the record's index in offsets. Offset and write position advance only after the
// write succeeded, so ids and file positions stay in step.
IoResult<std::uint32_t> MergeBuild::append(const Stored& stored,
                                           const std::vector<std::vector<std::uint32_t>>& lists) {
  const auto id = static_cast<std::uint32_t>(offsets.size());
  const auto bytes = encode_record04(stored, lists, shape.dim, shape.quantized, m, m0);
  KV_TRY(write_at(*file, bytes, write_pos));
  offsets.push_back(write_pos);
  write_pos += bytes.size();
  return id;
}

// Does one bounded step and is called again until it returns true, which means the merged file has
// replaced the base and this graph has been reopened from it. False means the progress is parked
// in merge_. A call copies a batch of old records or inserts up to `page` nodes, so `page` must be
// above zero; the call that handles the last node also finishes the file.
IoResult<bool> Hnsw::merge_page(posfile::FileSystem& fs, std::size_t page, const Watermark& wm) {
  if (!base_) {
    if (merge_) {
      (void)fs.remove_file(merge_->path);
      merge_.reset();
    }
    return std::unexpected(IoError::other("merge on a non-file-backed graph"));
  }
  // Taken out for the page: any error leaves the graph without a merge, to be started over.
  std::shared_ptr<MergeBuild> mb = std::move(merge_);
  const Shape shape{dim_, metric_, quantized_};
  const std::uint32_t n = base_->count;
  if (!mb) {
    mb = std::make_shared<MergeBuild>();
    mb->path = base_->path;
    mb->path.replace_extension("hnsw.merge");
    auto file = fs.open(mb->path, posfile::OpenOptions::create_truncate());
    if (!file) return std::unexpected(io_error_of(file.error()));
    mb->file = *file;
    mb->shape = shape;
    mb->m = m_;
    mb->m0 = m0_;
    mb->ef_construction = ef_construction_;
    VecWriter h;
    (void)h.write(wm);
    (void)h.write({reinterpret_cast<const std::uint8_t*>("KVHNSW04"), 8});
    (void)h.u8(static_cast<std::uint8_t>(metric_.kind()));
    (void)h.u8(quantized_ ? 1 : 0);
    for (std::uint64_t v : {dim_, std::uint64_t{m_}, std::uint64_t{m0_},
                            std::uint64_t{ef_construction_}, std::uint64_t{ef_search_}})
      (void)h.u64_le(v);
    (void)h.write(raw_bytes(level_mult_));
    (void)h.write(wm);
    // The fields so far fill 82 bytes: 12 + 8 + 1 + 1 + 40 + 8 + 12. The remaining 32 stay zero
    // until the finish knows the entry, the count and the three file positions.
    h.out.resize(114, 0);
    KV_TRY(write_at(*mb->file, h.out, 0));
    if (base_->base_entry) {
      auto entry = base_->rec(*base_->base_entry, shape);
      if (!entry) return std::unexpected(entry.error());
      // The old entry id stays valid because the copy phase keeps ids. top is a number of layers,
      // not the index of the highest one.
      mb->entry = *base_->base_entry;
      mb->top = (*entry)->neighbours.size();
    }
  }
  // Copy phase: old records keep their ids, re-encoded with fixed slots.
  if (mb->copied < n) {
    // The sum is taken in 64 bits so that it cannot wrap near the top of the id range. With 8192
    // of 10000 records copied, this page ends at 10000.
    const std::uint32_t end = std::min<std::uint64_t>(n, std::uint64_t{mb->copied} + kCopyPage);
    std::vector<std::uint8_t> out;
    const std::uint64_t first = mb->write_pos;
    for (std::uint32_t id = mb->copied; id < end; ++id) {
      auto record = base_->rec(id, shape);
      if (!record) return std::unexpected(record.error());
      const auto bytes =
          encode_record04((*record)->stored, (*record)->neighbours, dim_, quantized_, m_, m0_);
      // The batch goes out in one write at first, so a record's offset is first plus the bytes
      // gathered before it.
      mb->offsets.push_back(first + out.size());
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    KV_TRY(write_at(*mb->file, out, first));
    mb->write_pos += out.size();
    mb->copied = end;
    merge_ = std::move(mb);
    return false;
  }
  // Insert phase: the insert of an in-memory graph, carried out over the new base's records.
  for (std::size_t handled = 0; mb->cursor < node_count() && handled < page; ++handled) {
    const Node node = this->node(mb->cursor++);
    if (node.deleted) {
      // new_ids gets one entry per node, dropped or not, so that its index remains the node's
      // in-memory id.
      mb->new_ids.push_back(kNone);
      continue;
    }
    const std::size_t layers = std::max<std::size_t>(node.neighbours.size(), 1);
    std::vector<std::vector<std::uint32_t>> lists(layers);
    if (!mb->entry) {
      auto w = mb->append(node.stored, lists);
      if (!w) return std::unexpected(w.error());
      mb->entry = *w;
      mb->top = layers;
      mb->new_ids.push_back(*w);
      continue;
    }
    bool complete = true;
    std::uint32_t e = *mb->entry;
    // Walks the layers above the node's own, only to move e closer. With top = 4 and layers = 2 it
    // visits layers 3 and 2.
    for (std::size_t l = mb->top; l-- > layers;) {
      auto found = file_search_layer(*mb, shape, node.stored, e, 8, l, complete);
      if (!found.empty()) e = found.front().second;
    }
    // From the highest shared layer down, each search starts at the nearest node found above.
    // Layers of the new node beyond top keep empty lists.
    for (std::size_t l = std::min(mb->top, layers); l-- > 0;) {
      auto found = file_search_layer(*mb, shape, node.stored, e, mb->ef_construction, l, complete);
      auto chosen = mb->select_diverse_file(found, l == 0 ? m0_ : m_);
      if (!chosen) return std::unexpected(chosen.error());
      lists[l] = std::move(*chosen);
      if (!found.empty()) e = found.front().second;
    }
    // Checked before the append, so a node whose search could not read everything is never written
    // with the links it happened to find.
    if (!complete) return std::unexpected(IoError::other("merge traversal read failed"));
    // The record must exist before the links back to it are made: they need its id, and pruning a
    // neighbour's list reads its vector through rec.
    auto w = mb->append(node.stored, lists);
    if (!w) return std::unexpected(w.error());
    for (std::size_t l = 0; l < lists.size(); ++l) {
      const std::size_t cap = l == 0 ? m0_ : m_;
      for (std::uint32_t nb : lists[l]) {
        auto record = mb->rec(nb, shape);
        if (!record) return std::unexpected(record.error());
        // A neighbour without this layer would put its slot past its record.
        if (l >= (*record)->neighbours.size())
          return std::unexpected(invalid_data("bad HNSW 04 record"));
        std::vector<std::uint32_t> list = (*record)->neighbours[l];
        list.push_back(*w);
        // An overfull list is chosen anew by distance from the neighbour, not from the new node,
        // so the new link itself may be the one dropped.
        if (list.size() > cap) {
          std::vector<Scored> pairs;
          for (std::uint32_t x : list) {
            auto other = mb->rec(x, shape);
            if (!other) return std::unexpected(other.error());
            pairs.emplace_back(stored_distance(metric_, (*record)->stored, (*other)->stored), x);
          }
          std::ranges::stable_sort(
              pairs, [](const Scored& a, const Scored& b) { return dist_less(a.first, b.first); });
          auto dup = std::ranges::unique(pairs, {}, &Scored::second);
          pairs.erase(dup.begin(), dup.end());
          auto kept = mb->select_diverse_file(pairs, cap);
          if (!kept) return std::unexpected(kept.error());
          list = std::move(*kept);
        }
        // The slot is written at full size, so a shorter list leaves no old ids behind and the
        // record keeps its length. With cap 4, the list 7, 9 becomes 2, 7, 9, 0, 0.
        std::vector<std::uint32_t> slot(cap + 1, 0);
        slot[0] = static_cast<std::uint32_t>(std::min(cap, list.size()));
        std::copy_n(list.begin(), slot[0], slot.begin() + 1);
        KV_TRY(write_at(*mb->file,
                        {reinterpret_cast<const std::uint8_t*>(slot.data()), 4 * slot.size()},
                        mb->offsets[nb] + slot_at(*mb, l)));
        // The cached copy still holds the old list; without this, later searches and prunings
        // would miss the link just written.
        mb->cache.remove(nb);
      }
    }
    // Only a node with more layers than the graph becomes the entry, since searches start at the
    // top layer.
    if (layers > mb->top) {
      mb->entry = *w;
      mb->top = layers;
    }
    mb->new_ids.push_back(*w);
  }
  if (mb->cursor < node_count()) {
    merge_ = std::move(mb);
    return false;
  }

  // Finish: offsets and keys after the records, then the tombstones' frame and the header.
  const std::uint64_t records_end = mb->write_pos;
  const auto count = static_cast<std::uint32_t>(mb->offsets.size());
  VecWriter tail;
  for (auto off : mb->offsets) (void)tail.u64_le(off);
  auto put_key = [&](std::span<const std::uint8_t> key) {
    (void)tail.u32_le(static_cast<std::uint32_t>(key.size()));
    (void)tail.write(key);
  };
  // Keys follow record ids: base keys first, then those of the merged nodes in insertion order,
  // skipping the same nodes that got no record.
  for (const auto& key : base_->base_keys) put_key(key);
  std::vector<std::uint32_t> tombstones(base_tombstones_.begin(), base_tombstones_.end());
  for (std::size_t i = 0; i < mb->new_ids.size(); ++i) {
    if (mb->new_ids[i] == kNone) continue;
    const auto local = static_cast<std::uint32_t>(i);
    put_key(key(local));
    // A node deleted after its page was handled already has a record, so it is buried under its
    // new id. Base tombstones carry over unchanged because base ids did.
    if (deleted(local)) tombstones.push_back(mb->new_ids[i]);
  }
  std::ranges::sort(tombstones);
  tombstones.erase(std::unique(tombstones.begin(), tombstones.end()), tombstones.end());
  const std::uint64_t base_end = records_end + tail.out.size();
  KV_TRY(write_at(*mb->file, tail.out, records_end));
  const Hnsw empty = with_params(metric_, dim_, m_, ef_construction_, ef_search_, quantized_);
  KV_TRY(write_at(*mb->file, delta_frame_bytes(tombstones, empty), base_end));
  VecWriter fields;
  (void)fields.u32_le(mb->entry.value_or(kNone));
  (void)fields.u32_le(count);
  (void)fields.u64_le(base_end);
  (void)fields.u64_le(records_end);
  (void)fields.u64_le(records_end + 8 * std::uint64_t{count});
  // These fill the 32 bytes reserved at 82. Keys start after 8 bytes of offset per record: with
  // records ending at 1000 and a count of 3, at 1024.
  KV_TRY(write_at(*mb->file, fields.out, 82));
  // Both copies of the watermark are replaced by this last call's, as the header was written with
  // the one given to the first page.
  KV_TRY(write_at(*mb->file, wm, 0));
  KV_TRY(write_at(*mb->file, wm, 70));
  // The contents must be on disk before the rename, or after a power loss the base's name could
  // lead to an incomplete file.
  if (auto s = mb->file->sync_all(); !s) return std::unexpected(io_error_of(s.error()));
  if (auto r = fs.rename(mb->path, base_->path); !r) return std::unexpected(io_error_of(r.error()));
  // Later delta frames go to the merged base, so its name must survive a power loss first.
  if (const auto dir = base_->path.parent_path(); !dir.empty()) {
    if (auto s = fs.sync_dir(dir); !s) return std::unexpected(io_error_of(s.error()));
  }
  // Saved because reopening replaces the whole object, while the header holds the value from the
  // merge's first page.
  const std::uint32_t ef = ef_search_;
  auto opened = open_file_backed(fs, base_->path);
  if (!opened) return std::unexpected(opened.error());
  *this = std::move(opened->first);
  ef_search_ = ef;
  return true;
}

}  // namespace kvoril_engine::vector
