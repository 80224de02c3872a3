/*
 * Keeps an HNSW graph in a file and searches it without loading its records. A frozen file holds a
 * header, record offsets, keys and node records up to base_end, and after that one delta frame
 * with the tombstones and the nodes added since. Opening reads the offsets, the keys and the
 * frame; FileBase::rec then fetches single records through a bounded cache while a search walks
 * the links. Later changes stay in memory until save_delta rewrites the tail behind base_end, so
 * the frozen part is not touched. Ids are positions in the base, which is why deleted nodes keep
 * their records.
 */
#include "kvoril_engine/vector/file_base.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <unordered_set>

#include "base/result.h"
#include "kvoril_engine/vector/snapshot.h"
#include "kvoril_storage/digest.h"

namespace kvoril_engine::vector {
namespace {

namespace posfile = kvoril_storage::posfile;
// kHeader3 must equal the number of bytes freeze_to_file writes ahead of the offset table;
// otherwise the offsets computed from it point beside their records.
constexpr std::uint64_t kHeader3 = 98, kHeader4 = 114;
// Stored as the entry id when the graph has no entry node. Open turns it back into an unset
// base_entry.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

IoError base_error(const char* what) { return invalid_data(std::string("HNSW base: ") + what); }

// Quantized vectors take one byte per dimension plus two 4-byte floats, plain ones 4 bytes per
// dimension: dim 128 gives 136 or 512.
std::uint64_t vector_bytes(std::uint64_t dim, bool quantized) {
  return quantized ? dim + 8 : 4 * dim;
}

// memcpy of n bytes; an empty copy may have null pointers on either side.
void copy_bytes(void* dst, const void* src, std::size_t n) {
  if (n > 0) std::memcpy(dst, src, n);
}

// Reads little-endian fields off a record's bytes; `ok` turns false once one runs past the end.
struct Cursor {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  bool ok = true;
  // The clamp keeps the subtraction from wrapping if `at` has moved past the end. Once ok is false
  // it stays false, so a failure early in a record also fails what follows.
  bool has(std::uint64_t n) const { return ok && n <= bytes.size() - std::min(at, bytes.size()); }
  template <class T>
  T take() {
    // A failed take returns zero and does not move, so a caller has to look at ok before it uses
    // the value.
    T v{};
    if (!has(sizeof(T))) {
      ok = false;
      return v;
    }
    // memcpy because a field may start at an address that is not aligned for T.
    std::memcpy(&v, bytes.data() + at, sizeof(T));
    at += sizeof(T);
    return v;
  }
};

// The vector at the cursor, as the graph body lays it out.
Stored take_vector(Cursor& c, std::uint64_t dim, bool quantized) {
  // Checked for the whole vector before anything is sized, so the takes and copies below cannot
  // run short and a damaged dim allocates nothing.
  if (!c.has(vector_bytes(dim, quantized))) {
    c.ok = false;
    return std::vector<float>{};
  }
  if (quantized) {
    Quantized q;
    q.scale = c.take<float>();
    q.norm2 = c.take<float>();
    q.codes.resize(dim);
    copy_bytes(q.codes.data(), c.bytes.data() + c.at, dim);
    c.at += dim;
    return q;
  }
  std::vector<float> v(dim);
  copy_bytes(v.data(), c.bytes.data() + c.at, 4 * dim);
  c.at += 4 * dim;
  return v;
}

// The inverse of take_vector: scale, norm2, then the codes, or just the floats. The two must
// change together.
void put_vector(std::vector<std::uint8_t>& out, const Stored& stored) {
  auto raw = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  if (const auto* q = std::get_if<Quantized>(&stored)) {
    raw(&q->scale, 4);
    raw(&q->norm2, 4);
    raw(q->codes.data(), q->codes.size());
  } else {
    const auto& v = std::get<std::vector<float>>(stored);
    raw(v.data(), 4 * v.size());
  }
}

// The size freeze_to_file will produce for this node, needed early because the offsets are written
// before the records. It must match to the byte. With dim 4, plain, and lists of 8 and 3 links: 4
// + 16 + (4 + 32) + (4 + 12) = 72.
std::uint64_t record03_bytes(const Hnsw& g, std::uint32_t id) {
  std::uint64_t n = 4 + vector_bytes(g.dim(), g.quantized());
  for (std::size_t l = 0; l <= g.level(id); ++l) n += 4 + 4 * std::uint64_t{g.links(id, l).size()};
  return n;
}

std::filesystem::path with_extension(std::filesystem::path p, const char* ext) {
  p.replace_extension(ext);
  return p;
}

}  // namespace

// ---- Records ----

RecordRef RecordCache::lookup(std::uint32_t id) {
  // The caller gets a shared reference, so a record stays valid for it after being evicted. A miss
  // is null.
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

void RecordCache::put(std::uint32_t id, RecordRef record) {
  std::lock_guard lock(mu_);
  // rec() reads the file without holding this lock, so two threads may bring the same record. The
  // first one stays and its weight is counted once.
  if (entries_.contains(id)) return;
  // The weight is read before the record is moved into the map on the next line.
  bytes_ += record->weight;
  entries_.emplace(id, std::move(record));
  order_.push_back(id);
  // Evicts in order of arrival; a lookup does not renew a place. With a budget of 100, adding a
  // second record of weight 60 makes 120 and drops the first. A record heavier than the whole
  // budget drops itself too, which does not hurt the caller, who holds a reference of its own.
  while (bytes_ > budget_ && !order_.empty()) {
    const std::uint32_t old = order_.front();
    order_.pop_front();
    // remove() leaves the id in order_, so a popped id may have no entry any more.
    if (auto it = entries_.find(old); it != entries_.end()) {
      bytes_ -= it->second->weight;
      entries_.erase(it);
    }
  }
}

void RecordCache::remove(std::uint32_t id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    bytes_ -= it->second->weight;
    entries_.erase(it);
  }
}

std::uint64_t RecordCache::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

IoResult<NodeRecord> parse_record03(std::span<const std::uint8_t> bytes, std::uint64_t dim,
                                    bool quantized) {
  auto bad = [] { return std::unexpected(invalid_data("bad HNSW base record")); };
  Cursor c{bytes};
  const auto layers = c.take<std::uint32_t>();
  // The layer count is bounded before it sizes the outer vector.
  if (!c.ok || layers > kMaxLists) return bad();
  NodeRecord r;
  std::uint64_t ids = 0;
  r.neighbours.resize(layers);
  for (auto& list : r.neighbours) {
    const auto n = c.take<std::uint32_t>();
    // Compared with the bytes that are left before the list is sized, so a damaged count cannot
    // ask for gigabytes. The product is taken in 64 bits, as 4 * 2^30 would wrap to 0 in 32.
    if (!c.has(4 * std::uint64_t{n})) return bad();
    list.resize(n);
    copy_bytes(list.data(), bytes.data() + c.at, 4 * std::size_t{n});
    c.at += 4 * std::size_t{n};
    ids += n;
  }
  // In this format the vector follows the lists, so it can only be found after walking them.
  r.stored = take_vector(c, dim, quantized);
  if (!c.ok) return bad();
  // What the cache charges against its budget: a flat 64, the vector and 4 bytes per link. Dim 4,
  // plain, with 11 links weighs 64 + 16 + 44 = 124.
  r.weight = 64 + (quantized ? dim : 4 * dim) + 4 * ids;
  return r;
}

// Writes the vector first and then a slot of fixed size per layer, so that parse_record04 can
// compute where each layer starts.
std::vector<std::uint8_t> encode_record04(const Stored& stored,
                                          const std::vector<std::vector<std::uint32_t>>& lists,
                                          std::uint64_t /*dim*/, bool /*quantized*/,
                                          std::uint64_t m, std::uint64_t m0) {
  std::vector<std::uint8_t> out;
  put_vector(out, stored);
  const auto layers = static_cast<std::uint32_t>(lists.size());
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&layers),
             reinterpret_cast<const std::uint8_t*>(&layers) + 4);
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const std::uint64_t cap = l == 0 ? m0 : m;
    // A list longer than its slot is cut to the first cap ids.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, lists[l].size()));
    // One count and cap ids, padded with zeros. With m 2 and m0 4, the lists {5, 9} and {7} become
    // 2 5 9 0 0 and 1 7 0.
    std::vector<std::uint32_t> slot(cap + 1, 0);
    slot[0] = count;
    std::copy_n(lists[l].begin(), count, slot.begin() + 1);
    const auto* b = reinterpret_cast<const std::uint8_t*>(slot.data());
    out.insert(out.end(), b, b + 4 * slot.size());
  }
  return out;
}

IoResult<NodeRecord> parse_record04(std::span<const std::uint8_t> bytes, std::uint64_t dim,
                                    bool quantized, std::uint64_t m, std::uint64_t m0) {
  auto bad = [] { return std::unexpected(invalid_data("bad HNSW 04 record")); };
  Cursor c{bytes};
  NodeRecord r;
  r.stored = take_vector(c, dim, quantized);
  if (!c.ok) return bad();
  const auto layers = c.take<std::uint32_t>();
  if (!c.ok || layers > kMaxLists) return bad();
  const std::uint64_t v = vector_bytes(dim, quantized);
  std::uint64_t ids = 0;
  r.neighbours.resize(layers);
  for (std::size_t l = 0; l < layers; ++l) {
    // Layer 0 follows the vector and the layer count; its slot takes 4 + 4 * m0 bytes and each
    // later one 4 + 4 * m. With a 16-byte vector, m 2 and m0 4, the layers start at 20, 40 and 52.
    const std::uint64_t at = l == 0 ? v + 4 : v + 8 + 4 * m0 + (l - 1) * (4 + 4 * m);
    // The start is clamped so that the cursor can be built at all; a start past the end is refused
    // on the next line.
    Cursor s{bytes, static_cast<std::size_t>(std::min<std::uint64_t>(at, bytes.size()))};
    if (at > bytes.size()) return bad();
    const auto count = s.take<std::uint32_t>();
    // A count above the capacity is cut down to it, not refused, so the read never runs into the
    // next layer's slot.
    const std::uint64_t k = std::min<std::uint64_t>(count, l == 0 ? m0 : m);
    if (!s.has(4 * k)) return bad();
    r.neighbours[l].resize(k);
    copy_bytes(r.neighbours[l].data(), bytes.data() + s.at, 4 * k);
    ids += k;
  }
  r.weight = 64 + (quantized ? dim : 4 * dim) + 4 * ids;
  return r;
}

IoResult<RecordRef> FileBase::rec(std::uint32_t id, const Shape& shape) const {
  // Ids also come from neighbour lists in the file, so the range is checked before offsets is
  // indexed.
  if (id >= count) return std::unexpected(invalid_data("HNSW base: record id out of range"));
  if (auto hit = cache.lookup(id)) return hit;
  const std::uint64_t start = offsets[id];
  // The last record has no following offset and ends at records_end.
  const std::uint64_t end = id + 1 < count ? offsets[id + 1] : records_end;
  const std::uint64_t len = end > start ? end - start : 0;
  if (len == 0 && version == 3) return std::unexpected(invalid_data("bad HNSW base record"));
  std::vector<std::uint8_t> buf(len);
  if (len > 0) {
    if (auto r = posfile::read_exact_at(*file, buf, start); !r)
      return std::unexpected(io_error_of(r.error()));
  }
  auto parsed = version == 4 ? parse_record04(buf, shape.dim, shape.quantized, m, m0)
                             : parse_record03(buf, shape.dim, shape.quantized);
  if (!parsed) return std::unexpected(parsed.error());
  auto record = std::make_shared<const NodeRecord>(std::move(*parsed));
  // Only a record that was read and parsed gets here, so a failed read is tried again at the next
  // request.
  cache.put(id, record);
  return record;
}

// Best-first search of one layer, keeping the ef nearest nodes seen. Records needs nothing but
// rec(id, shape), so the same code serves an opened base and a merge in progress. `complete` is
// only ever set to false, so the caller starts it at true and can pass it through several calls.
template <class Records>
std::vector<Scored> file_search_layer(const Records& records, const Shape& shape,
                                      const Stored& query, std::uint32_t entry, std::size_t ef,
                                      std::size_t layer, bool& complete) {
  ef = std::max<std::size_t>(ef, 1);
  // Ties in distance are settled by id, which makes the outcome independent of the order in which
  // the nodes were reached.
  auto less = [](const Scored& a, const Scored& b) {
    const auto ka = dist_order_key(a.first), kb = dist_order_key(b.first);
    return ka != kb ? ka < kb : a.second < b.second;
  };
  auto greater = [&](const Scored& a, const Scored& b) { return less(b, a); };
  // Nearest candidate on top here, farthest result on top below: one picks the next node to
  // expand, the other the one to give up.
  std::priority_queue<Scored, std::vector<Scored>, decltype(greater)> candidates(greater);
  std::priority_queue<Scored, std::vector<Scored>, decltype(less)> results(less);
  std::unordered_set<std::uint32_t> visited;
  auto first = records.rec(entry, shape);
  if (!first) {
    complete = false;
    return {};
  }
  const Dist d0 = stored_distance(shape.metric, query, (*first)->stored);
  candidates.emplace(d0, entry);
  results.emplace(d0, entry);
  visited.insert(entry);
  while (!candidates.empty()) {
    const Scored c = candidates.top();
    candidates.pop();
    // With ef results in hand and the nearest candidate farther than the worst of them, the search
    // stops. The comparison is strict, so a candidate at equal distance is still expanded.
    if (results.size() >= ef && dist_less(results.top().first, c.first)) break;
    auto record = records.rec(c.second, shape);
    if (!record) {
      complete = false;
      break;
    }
    // The node does not reach up to this layer and has no links to follow there.
    if (layer >= (*record)->neighbours.size()) continue;
    for (std::uint32_t id : (*record)->neighbours[layer]) {
      // Marked before the record is read, so a node linked from many others is fetched and scored
      // once, even if reading it fails.
      if (!visited.insert(id).second) continue;
      auto next = records.rec(id, shape);
      if (!next) {
        // A neighbour that cannot be read is passed over and the search goes on; the flag tells
        // the caller that the result may lack nodes.
        complete = false;
        continue;
      }
      const Dist d = stored_distance(shape.metric, query, (*next)->stored);
      if (results.size() < ef || dist_less(d, results.top().first)) {
        // Taken before the insertion. With ef 2 and distances 1 and 5 held, a new 3 goes in and
        // the 5 comes out.
        const bool full = results.size() >= ef;
        candidates.emplace(d, id);
        results.emplace(d, id);
        if (full) results.pop();
      }
    }
  }
  std::vector<Scored> out;
  out.reserve(results.size());
  // Popping yields the farthest first, hence the reverse. The stable sort then orders by dist_less
  // and leaves equal distances as they were.
  for (; !results.empty(); results.pop()) out.push_back(results.top());
  std::ranges::reverse(out);
  std::ranges::stable_sort(
      out, [](const Scored& a, const Scored& b) { return dist_less(a.first, b.first); });
  return out;
}

// The template's body is in this file, so users elsewhere link against these instantiations. A
// further Records type needs its own line here.
template std::vector<Scored> file_search_layer<MergeBuild>(const MergeBuild&, const Shape&,
                                                           const Stored&, std::uint32_t,
                                                           std::size_t, std::size_t, bool&);
template std::vector<Scored> file_search_layer<FileBase>(const FileBase&, const Shape&,
                                                         const Stored&, std::uint32_t, std::size_t,
                                                         std::size_t, bool&);

// Returns the nearest records and whether every record it needed could be read. Tombstones are not
// looked at here, so deleted nodes can be among the results.
std::pair<std::vector<Scored>, bool> FileBase::search(const Shape& shape, const Stored& query,
                                                      std::size_t ef) const {
  if (!base_entry) return {{}, true};
  auto first = rec(*base_entry, shape);
  if (!first) return {{}, false};
  bool complete = true;
  std::uint32_t ep = *base_entry;
  // Goes from the entry node's top layer down to layer 1 with a narrow beam, and each layer's
  // nearest node starts the next. With 3 layers l is 2, then 1; with one layer the loop does not
  // run. Layer 0 is searched below with the full ef.
  for (std::size_t l = (*first)->neighbours.size(); l-- > 1;) {
    auto found = file_search_layer(*this, shape, query, ep, 8, l, complete);
    if (!found.empty()) ep = found.front().second;
  }
  auto found = file_search_layer(*this, shape, query, ep, ef, 0, complete);
  return {std::move(found), complete};
}

// ---- Delta frames ----

std::vector<std::uint8_t> delta_frame_bytes(const std::vector<std::uint32_t>& tombstones,
                                            const Hnsw& delta) {
  // The payload is the tombstone count, the ids and the graph body: two tombstones put 12 bytes
  // ahead of the body. It is built first because the frame carries its length in front and its
  // checksum behind.
  VecWriter payload;
  (void)payload.u32_le(static_cast<std::uint32_t>(tombstones.size()));
  for (auto id : tombstones) (void)payload.u32_le(id);
  (void)write_graph_body(payload, delta);
  VecWriter frame;
  (void)frame.u64_le(payload.out.size());
  (void)frame.write(payload.out);
  (void)frame.u64_le(kvoril_storage::engine::fnv1a64(payload.out));
  return std::move(frame.out);
}

// Returns nothing for a missing, torn or damaged frame alike; open_file_backed then falls back to
// the base alone.
std::optional<DeltaFrame> read_delta_frame(ByteReader& in, std::uint64_t remaining) {
  auto n = in.u64_le();
  // The 16 bytes are the length and the checksum around the payload. Testing remaining < 16 first
  // keeps the subtraction from wrapping, and the bound keeps a damaged length from sizing the
  // buffer.
  if (!n || remaining < 16 || *n > remaining - 16) return std::nullopt;
  std::vector<std::uint8_t> payload;
  payload.resize(static_cast<std::size_t>(*n));
  if (!in.read_exact(payload)) return std::nullopt;
  auto sum = in.u64_le();
  if (!sum || *sum != kvoril_storage::engine::fnv1a64(payload)) return std::nullopt;
  if (payload.size() < 4) return std::nullopt;
  MemReader body(payload);
  const std::uint32_t t = *body.u32_le();
  // The ids must fit behind the 4-byte count. In a payload of 12 bytes, t = 3 passes the first
  // test and fails the second, since 4 + 12 = 16.
  if (t > payload.size() / 4 || 4 + 4 * std::uint64_t{t} > payload.size()) return std::nullopt;
  DeltaFrame frame{std::vector<std::uint32_t>(t), Hnsw{}};
  if (!body.read_exact({reinterpret_cast<std::uint8_t*>(frame.tombstones.data()), 4 * t}))
    return std::nullopt;
  auto graph = Hnsw::read_from(body);
  if (!graph) return std::nullopt;
  frame.delta = std::move(*graph);
  return frame;
}

// ---- Freeze, open, delta saves ----

IoResult<void> Hnsw::freeze_to_file(posfile::FileSystem& fs, const std::filesystem::path& path,
                                    const Watermark& wm) const {
  // A file-backed graph holds only its delta in memory, so the nodes of its base would be missing
  // from the new file.
  if (base_) return std::unexpected(IoError::other("freeze of an already file-backed graph"));
  const auto n = static_cast<std::uint32_t>(node_count());
  // Where the first record will start: header, 8 bytes per offset, 4 per key length, then the key
  // bytes. Two keys of 3 and 5 bytes give 98 + 16 + 8 + 8 = 130.
  std::uint64_t at = kHeader3 + 8 * std::uint64_t{n} + 4 * std::uint64_t{n} + key_bytes_.size();
  std::vector<std::uint64_t> offsets;
  offsets.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    offsets.push_back(at);
    at += record03_bytes(*this, i);
  }
  const std::uint64_t base_end = at;
  auto file = Replacement::begin(fs, path, 0666);
  if (!file) return std::unexpected(file.error());
  FileWriter& out = file->out();
  // The watermark goes in twice. save_delta overwrites this one at the front; the second, further
  // on in the header, keeps the state of the freeze for an open that finds no usable frame.
  KV_TRY(out.write(wm));
  KV_TRY(out.write({reinterpret_cast<const std::uint8_t*>("KVHNSW03"), 8}));
  KV_TRY(out.u8(static_cast<std::uint8_t>(metric_.kind())));
  KV_TRY(out.u8(quantized_ ? 1 : 0));
  for (std::uint64_t v : {dim_, std::uint64_t{m_}, std::uint64_t{m0_},
                          std::uint64_t{ef_construction_}, std::uint64_t{ef_search_}})
    KV_TRY(out.u64_le(v));
  KV_TRY(out.write(raw_bytes(level_mult_)));
  KV_TRY(out.write(wm));
  KV_TRY(out.u32_le(entry_.value_or(kNone)));
  KV_TRY(out.u32_le(n));
  KV_TRY(out.u64_le(base_end));
  for (auto off : offsets) KV_TRY(out.u64_le(off));
  for (std::uint32_t i = 0; i < n; ++i) {
    KV_TRY(out.u32_le(static_cast<std::uint32_t>(key(i).size())));
    KV_TRY(out.write(key(i)));
  }
  std::vector<std::uint8_t> rec;
  std::vector<std::uint32_t> deleted;
  for (std::uint32_t i = 0; i < n; ++i) {
    // A deleted node is still written, since the ids of the others and the links to it depend on
    // its position. It is listed as a tombstone in the frame instead.
    if (this->deleted(i)) deleted.push_back(i);
    rec.clear();
    const auto layers = static_cast<std::uint32_t>(level(i) + 1);
    rec.insert(rec.end(), reinterpret_cast<const std::uint8_t*>(&layers),
               reinterpret_cast<const std::uint8_t*>(&layers) + 4);
    for (std::size_t l = 0; l < layers; ++l) {
      const auto list = links(i, l);
      const auto len = static_cast<std::uint32_t>(list.size());
      rec.insert(rec.end(), reinterpret_cast<const std::uint8_t*>(&len),
                 reinterpret_cast<const std::uint8_t*>(&len) + 4);
      const auto* b = reinterpret_cast<const std::uint8_t*>(list.data());
      rec.insert(rec.end(), b, b + 4 * list.size());
    }
    put_vector(rec, stored(i));
    KV_TRY(out.write(rec));
  }
  // Made with this graph's parameters because open_file_backed refuses a delta whose parameters
  // differ from the header's.
  const Hnsw empty = with_params(metric_, dim_, m_, ef_construction_, ef_search_, quantized_);
  KV_TRY(out.write(delta_frame_bytes(deleted, empty)));
  return file->commit();
}

IoResult<std::pair<Hnsw, Hnsw::Watermark>> Hnsw::open_file_backed(
    posfile::FileSystem& fs, const std::filesystem::path& path) {
  (void)fs.remove_file(with_extension(path, "hnsw.merge"));
  // Writable as well, since save_delta later writes through this same handle.
  auto opened = fs.open(path, posfile::OpenOptions{.read = true, .write = true});
  if (!opened) return std::unexpected(io_error_of(opened.error()));
  auto size = (*opened)->len();
  if (!size) return std::unexpected(io_error_of(size.error()));
  FileReader in(*opened);
  Watermark wm{}, base_wm{};
  std::array<std::uint8_t, 8> magic{};
  KV_TRY(in.read_exact(wm));
  KV_TRY(in.read_exact(magic));
  const std::string_view kind(reinterpret_cast<const char*>(magic.data()), 8);
  const int version = kind == "KVHNSW03" ? 3 : kind == "KVHNSW04" ? 4 : 0;
  if (version == 0) return std::unexpected(base_error("bad magic"));
  auto tag = in.u8();
  if (!tag) return std::unexpected(tag.error());
  // Checked before the tag is cast to Metric::Kind further down.
  if (*tag > 2) return std::unexpected(base_error("bad metric tag"));
  auto quant = in.u8();
  if (!quant) return std::unexpected(quant.error());
  // In the order freeze_to_file writes them: dim, m, m0, ef_construction, ef_search.
  std::uint64_t h[5];
  for (auto& v : h) {
    auto r = in.u64_le();
    if (!r) return std::unexpected(r.error());
    v = *r;
  }
  auto mult = in.u64_le();
  if (!mult) return std::unexpected(mult.error());
  KV_TRY(in.read_exact(base_wm));
  auto entry = in.u32_le();
  auto count = in.u32_le();
  auto base_end = in.u64_le();
  if (!entry || !count || !base_end)
    return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
  if (*base_end > *size) return std::unexpected(base_error("base_end past EOF"));
  // In version 3 the records run up to base_end. In version 4 the offsets and keys come after the
  // records, so reading jumps there and the records end where that section begins.
  std::uint64_t records_end = *base_end;
  if (version == 4) {
    auto re = in.u64_le();
    auto keys_at = in.u64_le();
    if (!re || !keys_at)
      return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
    if (*re > *base_end) return std::unexpected(base_error("offsets section past base_end"));
    records_end = *re;
    in.seek(records_end);
  }
  // Sizes a damaged header could claim are bounded by the file before anything is reserved.
  if (*count > kMaxNodes || 8 * std::uint64_t{*count} > *size)
    return std::unexpected(base_error("non-monotonic record offset"));
  auto base = std::make_shared<FileBase>();
  base->offsets.reserve(*count);
  std::uint64_t prev = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto off = in.u64_le();
    if (!off) return std::unexpected(off.error());
    // Offsets may not decrease or pass the end of the records, so the ranges rec() reads stay
    // ahead of the delta frame.
    if (*off < prev || *off > records_end)
      return std::unexpected(base_error("non-monotonic record offset"));
    base->offsets.push_back(prev = *off);
  }
  base->base_keys.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto len = in.u32_le();
    if (!len) return std::unexpected(len.error());
    if (*len > kMaxKeyBytes) return std::unexpected(base_error("oversized key"));
    KeyBytes key(*len);
    KV_TRY(in.read_exact(key));
    base->base_keys.push_back(std::move(key));
  }
  // A stored entry or parameter outside what the graph can use is damage.
  if ((*entry != kNone && *entry >= *count) || h[1] == 0 || h[1] > kMaxNodes || h[2] == 0 ||
      h[2] > kMaxNodes || h[0] > kMaxDim || h[3] > 0xFFFFFFFF || h[4] > 0xFFFFFFFF)
    return std::unexpected(base_error("delta/base parameter mismatch"));
  in.seek(*base_end);
  auto frame = read_delta_frame(in, *size - *base_end);
  const Metric metric(static_cast<Metric::Kind>(*tag));
  const bool quantized = *quant != 0;
  // Without a usable frame the graph starts with an empty delta built from the header.
  Hnsw g = frame ? std::move(frame->delta)
                 : with_params(metric, h[0], static_cast<std::uint32_t>(h[1]),
                               static_cast<std::uint32_t>(h[3]), static_cast<std::uint32_t>(h[4]),
                               quantized);
  if (g.metric_ != metric || g.dim_ != h[0] || g.m_ != h[1] || g.ef_construction_ != h[3] ||
      g.quantized_ != quantized)
    return std::unexpected(base_error("delta/base parameter mismatch"));
  for (auto id : frame ? frame->tombstones : std::vector<std::uint32_t>{}) {
    if (id >= *count) return std::unexpected(invalid_data("HNSW base: record id out of range"));
    g.base_tombstones_.insert(id);
  }
  // These come from the header even when a frame was read: the parameter check above does not
  // compare them.
  g.m0_ = static_cast<std::uint32_t>(h[2]);
  g.ef_search_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(h[4], 1));
  g.level_mult_ = std::bit_cast<double>(*mult);
  g.dirty_ = false;
  base->path = path;
  base->file = *opened;
  base->version = version;
  if (*entry != kNone) base->base_entry = *entry;
  base->base_end = *base_end;
  base->records_end = records_end;
  base->m = h[1];
  base->m0 = h[2];
  base->count = *count;
  g.base_ = std::move(base);
  // Keys: live base records, then the delta's live nodes over them.
  g.rekey();
  if (!frame) {
    // Without its frame (a save torn by a crash) the base shows again the nodes that were
    // deleted when it was frozen. One whose key a later record holds is certainly one of them;
    // the catch-up from the rows cannot see it, as no row names it any more.
    for (std::uint32_t i = 0; i < *count; ++i) {
      // If records 0 and 2 both hold key "a", find gives 2, so 0 becomes a tombstone.
      if (g.find(g.base_->base_keys[i]) != i) g.base_tombstones_.insert(i);
    }
  }
  // The front watermark describes the frame. If the frame is gone, the graph is only as new as its
  // freeze, and the older watermark lets later row changes be caught up.
  return std::pair{std::move(g), frame ? wm : base_wm};
}

// Writes the tombstones and the in-memory nodes behind base_end and leaves the records alone, so
// the cost follows the delta and not the base.
IoResult<void> Hnsw::save_delta(const Watermark& wm) {
  if (!base_) return std::unexpected(IoError::other("delta save on a non-file-backed graph"));
  std::vector<std::uint32_t> tombstones(base_tombstones_.begin(), base_tombstones_.end());
  // The set has no order of its own; sorting makes equal states give equal bytes.
  std::ranges::sort(tombstones);
  // The delta graph's body: a copy without the base, so it writes only the in-memory nodes.
  Hnsw delta = *this;
  delta.base_.reset();
  const auto frame = delta_frame_bytes(tombstones, delta);
  auto& file = *base_->file;
  // Cuts off the old frame first, so nothing of a longer one stays behind the new one. A crash
  // from here until the new frame is complete leaves the base with its own watermark.
  if (auto r = file.set_len(base_->base_end); !r) return std::unexpected(io_error_of(r.error()));
  if (auto r = posfile::write_all_at(file, frame, base_->base_end); !r)
    return std::unexpected(io_error_of(r.error()));
  // The frame has to be on disk before the watermark is written. In the other order a crash could
  // leave a watermark that claims changes the file does not hold.
  if (auto r = file.sync_all(); !r) return std::unexpected(io_error_of(r.error()));
  if (vector_save_probe != nullptr) vector_save_probe("frame");
  if (auto r = posfile::write_all_at(file, wm, 0); !r)
    return std::unexpected(io_error_of(r.error()));
  if (auto r = file.sync_all(); !r) return std::unexpected(io_error_of(r.error()));
  return {};
}

IoResult<bool> Hnsw::refreeze_if_empty_base(posfile::FileSystem& fs,
                                            const std::filesystem::path& path,
                                            const Watermark& wm) {
  // Applies only to a base without records and a delta that has nodes; false means that nothing
  // was done.
  if (!base_ || base_->count != 0 || node_count() == 0) return false;
  // The delta alone, as an in-memory graph of its own.
  Hnsw g = *this;
  // freeze_to_file refuses a graph with a base, so the copy drops it and the state that belongs to
  // it, and then rebuilds its keys.
  g.base_.reset();
  g.merge_.reset();
  g.base_tombstones_.clear();
  g.m0_ = 2 * m_;
  g.rekey();
  // On failure this graph is untouched: the copy above is what was frozen.
  KV_TRY(g.freeze_to_file(fs, path, wm));
  auto opened = open_file_backed(fs, path);
  if (!opened) return std::unexpected(opened.error());
  *this = std::move(opened->first);
  return true;
}

// Builds a new in-memory graph by inserting the live nodes again, first the base's, then the
// delta's. The links are made anew; only keys, vectors and levels are carried over. This graph is
// not changed, and one unreadable live record fails the whole call.
IoResult<Hnsw> Hnsw::materialized() const {
  Hnsw g = with_params(metric_, dim_, m_, ef_construction_, ef_search_, quantized_);
  g.m0_ = m0_;
  g.level_mult_ = level_mult_;
  g.rng_ = rng_;
  const std::uint32_t n = base_count();
  const Shape shape{dim_, metric_, quantized_};
  for (std::uint32_t i = 0; i < n; ++i) {
    if (base_tombstones_.contains(i)) continue;
    auto record = base_->rec(i, shape);
    if (!record) return std::unexpected(record.error());
    // A record without layers counts as level 0; otherwise levels - 1 would wrap.
    const std::size_t levels = std::max<std::size_t>((*record)->neighbours.size(), 1);
    g.insert_prepared(base_->base_keys[i], (*record)->stored, levels - 1);
  }
  for (std::uint32_t i = 0; i < node_count(); ++i) {
    if (!deleted(i)) g.insert_prepared(key(i), stored(i), level(i));
  }
  // The new graph has not been saved anywhere yet.
  g.dirty_ = true;
  return g;
}

}  // namespace kvoril_engine::vector
