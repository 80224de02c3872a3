#pragma once
// The in-memory HNSW graph of one vector index: keyed vectors (the key is a row's encoded
// primary key) linked on layers 0..level of each node. Nodes are only appended; a removed key
// leaves its node in place, tombstoned and still linked, so searches stay connected.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/error.h"
#include "kvoril_storage/error.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_engine::vector {

using KeyBytes = std::vector<std::uint8_t>;
class ByteReader;
class ByteWriter;
struct BodyHeader;
struct FileBase;
struct MergeBuild;
using Dist = float;

class Metric {
 public:
  enum Kind : std::uint8_t { Cosine = 0, L2 = 1, InnerProduct = 2 };
  constexpr Metric(Kind kind = Cosine) : kind_(kind) {}  // NOLINT: a Metric is its kind
  constexpr Kind kind() const { return kind_; }
  // ASCII case-insensitive: "cosine"/"cos", "l2"/"euclidean", "ip"/"dot"/"inner".
  static std::optional<Metric> parse(std::string_view name);
  friend constexpr bool operator==(Metric, Metric) = default;

 private:
  Kind kind_;
};

// The IEEE 754 total order of distances: -0.0 below +0.0, NaNs at the ends.
constexpr std::int32_t dist_order_key(Dist d) {
  auto bits = std::bit_cast<std::int32_t>(d);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}
constexpr bool dist_less(Dist a, Dist b) { return dist_order_key(a) < dist_order_key(b); }

struct Quantized {
  std::vector<std::int8_t> codes;  // each in -127..=127
  float scale = 1.0f;              // the value of one code step
  float norm2 = 0.0f;              // squared length of the dequantized vector
  friend bool operator==(const Quantized&, const Quantized&) = default;
};

// A vector as a node keeps it or as a query meets it: plain floats or 8-bit codes.
using Stored = std::variant<std::vector<float>, Quantized>;

Dist stored_distance(Metric metric, const Stored& a, const Stored& b);

// The exact distance of two plain vectors over the shorter length; cosine normalises here.
Dist exact_distance(Metric metric, std::span<const float> a, std::span<const float> b);

// One node as a value: what node() copies out of the graph's arrays, for checks and dumps.
struct Node {
  KeyBytes key;
  std::vector<std::vector<std::uint32_t>> neighbours;  // one list per layer 0..level
  Stored stored;
  bool deleted = false;
  std::size_t level() const { return neighbours.size() - 1; }
};

// Keys to global ids, open addressing over the ids alone: the key bytes stay in the graph's key
// arrays (or the base's), so a key costs one 8-byte slot here and no allocation of its own.
class KeyIndex {
 public:
  using KeyOf = std::function<std::span<const std::uint8_t>(std::uint32_t)>;
  std::optional<std::uint32_t> find(std::span<const std::uint8_t> key, const KeyOf& key_of) const;
  void assign(std::span<const std::uint8_t> key, std::uint32_t id, const KeyOf& key_of);
  bool erase(std::span<const std::uint8_t> key, const KeyOf& key_of);
  // assign(key_of(id), id) for the ids 0..n in order that `live` keeps; the slots are fetched
  // ahead, so the cache misses of many keys overlap.
  void assign_all(std::uint32_t n, const std::function<bool(std::uint32_t)>& live,
                  const KeyOf& key_of);
  void reserve(std::size_t n);
  void clear() { slots_.clear(), size_ = 0; }
  std::size_t size() const { return size_; }
  // Every (global id) held, in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.id != kEmpty) f(s.id);
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  struct Slot {
    std::uint32_t id = kEmpty;
    std::uint32_t hash = 0;
  };
  static std::uint32_t hash_of(std::span<const std::uint8_t> key);
  std::size_t probe(std::span<const std::uint8_t> key, std::uint32_t h, const KeyOf& key_of) const;
  void grow(std::size_t slots);
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// Asks for large pages over a block of at least 8 MiB: a search reads rows all
// over it, and with small pages nearly every row read also misses the address cache.
void advise_large_pages(void* p, std::size_t bytes);

// Blocks of the graph's large arrays: 64-byte aligned, so vector rows start on cache lines, and
// not zeroed on growth, since every element grown into is written before it is read.
template <class T>
struct AlignedAlloc {
  using value_type = T;
  AlignedAlloc() = default;
  template <class U>
  AlignedAlloc(const AlignedAlloc<U>&) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    T* p = static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64}));
    advise_large_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{64}); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;  // default-initialised: left as it is
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  friend bool operator==(const AlignedAlloc&, const AlignedAlloc&) = default;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const std::uint8_t> key) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
  std::size_t operator()(const KeyBytes& key) const {
    return (*this)(std::span<const std::uint8_t>(key));
  }
};
struct KeyEq {
  using is_transparent = void;
  bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    return std::ranges::equal(a, b);
  }
};

using Scored = std::pair<Dist, std::uint32_t>;  // (distance, local id)

// The ef a filtered walk searches with next after `kept` of the `live` results of a search with
// ef passed and n are wanted: at least twice ef.
std::size_t next_filtered_ef(std::size_t ef, std::size_t n, std::size_t kept, std::size_t live);

class Hnsw {
 public:
  static constexpr std::uint64_t kSeed = 0x2545F4914F6CDD1DULL;

  static Hnsw with_params(Metric metric, std::uint64_t dim, std::uint32_t m,
                          std::uint32_t ef_construction, std::uint32_t ef_search, bool quantized);

  // The vector's stored form: unit length under cosine, then 8-bit codes when quantized.
  Stored prepared(std::vector<float> v) const;

  // Best-first search of one layer from `entry`, at most `ef` results by ascending distance.
  std::vector<Scored> search_layer(const Stored& query, std::uint32_t entry, std::size_t ef,
                                   std::size_t layer) const;
  // At most m ids of `candidates` (ascending distance) chosen by the diversity rule, then
  // filled up with the nearest discarded ones.
  std::vector<std::uint32_t> select_diverse(const std::vector<Scored>& candidates,
                                            std::size_t m) const;

  // Inserts under `key`, replacing its earlier vector; a vector of the wrong length is dropped.
  void insert(const KeyBytes& key, std::vector<float> v);
  // Calls of insert on this graph since it was built or loaded (not saved).
  std::uint64_t inserts() const { return inserts_; }
  void remove(std::span<const std::uint8_t> key);

  // The walk down the upper layers with ef 8, from `from` to layer `target`; the node reached.
  std::uint32_t descend(const Stored& query, std::uint32_t from, std::size_t target) const;

  // Keeps asking whether a key may be answered; an error ends the search with that error.
  using Accept = std::function<std::expected<bool, EngineError>(std::span<const std::uint8_t>)>;
  // The n nearest live nodes that pass `accept` (none: every live node passes), by ascending
  // distance. When fewer than n pass among the first ef results, the layer-0 search runs again
  // with a larger ef (next_filtered_ef) until n pass or the whole graph was seen.
  std::expected<std::vector<Scored>, EngineError> gather(std::span<const float> query,
                                                         std::size_t n,
                                                         const Accept& accept = nullptr) const;
  // The same, giving up (none) instead of growing ef past `ef_limit`.
  std::expected<std::optional<std::vector<Scored>>, EngineError> gather_within(
      std::span<const float> query, std::size_t n, const Accept& accept,
      std::size_t ef_limit) const;

  // The same graph rebuilt from its live nodes, each at its earlier level, in node order; it is
  // marked changed. Reclaims the nodes that tombstones hold.
  Hnsw compacted() const;

  std::size_t tombstones() const { return node_count() + base_count() - keys_.size(); }
  std::size_t live() const { return keys_.size(); }
  // The in-memory nodes, by local id.
  std::size_t node_count() const { return levels_.size(); }
  std::span<const std::uint8_t> key(std::uint32_t id) const {
    return {key_bytes_.data() + key_at_[id], key_at_[id + 1] - key_at_[id]};
  }
  bool deleted(std::uint32_t id) const { return deleted_[id] != 0; }
  std::size_t level(std::uint32_t id) const { return levels_[id]; }
  std::span<const std::uint32_t> links(std::uint32_t id, std::size_t layer) const;
  Stored stored(std::uint32_t id) const;
  // exact_distance(metric, query, v) for the vector v of each in-memory node of `ids`, into
  // out[0..ids.size()), taken together: for a graph of plain vectors under L2 or inner
  // product, whose own distance is the exact one, and a query of `dim` elements. False (and
  // out untouched) otherwise.
  bool exact_distances(std::span<const float> query, std::span<const std::uint32_t> ids,
                       float* out) const;
  Node node(std::uint32_t id) const;
  // Room for n more nodes without growing the arrays.
  void reserve(std::size_t n);
  std::optional<std::uint32_t> entry() const { return entry_; }
  std::optional<std::uint32_t> find(std::span<const std::uint8_t> key) const;

  Metric metric() const { return metric_; }
  std::uint64_t dim() const { return dim_; }
  std::uint32_t m() const { return m_; }
  std::uint32_t m0() const { return m0_; }
  std::uint32_t ef_construction() const { return ef_construction_; }
  std::uint32_t ef_search() const { return ef_search_; }
  double level_mult() const { return level_mult_; }
  std::uint64_t rng() const { return rng_; }
  void set_ef_search(std::uint32_t ef) { ef_search_ = std::max<std::uint32_t>(ef, 1); }
  bool quantized() const { return quantized_; }
  bool dirty() const { return dirty_; }
  void set_dirty(bool dirty) { dirty_ = dirty; }

  // ---- The file-backed form ----
  // Ids are global: a base record keeps its position 0..N-1, in-memory node i is N + i. find()
  // and gather() answer global ids; nodes() are the in-memory ones (the delta).
  const FileBase* base() const { return base_.get(); }
  std::uint32_t base_count() const;
  const std::unordered_set<std::uint32_t>& base_tombstones() const { return base_tombstones_; }
  std::span<const std::uint8_t> key_of(std::uint32_t global) const;
  using Watermark = std::array<std::uint8_t, 12>;
  // Writes this in-memory graph as a base file with an empty delta; the graph is unchanged.
  std::expected<void, kvoril_storage::IoError> freeze_to_file(
      kvoril_storage::posfile::FileSystem& fs, const std::filesystem::path& path,
      const Watermark& wm) const;
  static std::expected<std::pair<Hnsw, Watermark>, kvoril_storage::IoError> open_file_backed(
      kvoril_storage::posfile::FileSystem& fs, const std::filesystem::path& path);
  std::expected<void, kvoril_storage::IoError> save_delta(const Watermark& wm);
  // True when an empty base with in-memory nodes was written anew and reopened in place.
  std::expected<bool, kvoril_storage::IoError> refreeze_if_empty_base(
      kvoril_storage::posfile::FileSystem& fs, const std::filesystem::path& path,
      const Watermark& wm);
  bool merging() const { return merge_ != nullptr; }
  // One page of a merge of base and delta into a new base: true once it finished and the graph
  // was reopened on the new base (with no in-memory node left).
  std::expected<bool, kvoril_storage::IoError> merge_page(kvoril_storage::posfile::FileSystem& fs,
                                                          std::size_t page, const Watermark& wm);
  // The whole graph in memory: every live base record and delta node at its level.
  std::expected<Hnsw, kvoril_storage::IoError> materialized() const;

  // One graph body as a snapshot or a delta frame holds it. Damage of any kind (counts beyond
  // their bounds, ids outside the graph, lists above a node's level) is an invalid-data error.
  static std::expected<Hnsw, kvoril_storage::IoError> read_from(ByteReader& in);

  // The level of a draw u in [0, 1) under multiplier `mult`, saturating.
  static std::size_t level_of(double u, double mult);

 private:
  friend Hnsw new_graph(const catalog::VectorIndexDef& def);
  friend std::expected<void, kvoril_storage::IoError> write_graph_body(ByteWriter& out,
                                                                       const Hnsw& g);
  friend std::expected<Hnsw, kvoril_storage::IoError> read_body_nodes(ByteReader& in,
                                                                      const BodyHeader& h,
                                                                      std::uint64_t available);

  struct Query;
  Query query_of(const Stored& q) const;
  Query node_query(std::uint32_t id) const;
  // The distance from `query` to each node of `ids`, into out[0..ids.size()).
  void distances_to(const Query& query, std::span<const std::uint32_t> ids, float* out) const;
  // The L2 distances of `ids` from an integral query, over their quick sums in `quick`.
  void in_order_where_needed(const Query& query, std::span<const std::uint32_t> ids,
                             float* quick) const;
  void search_into(const Query& query, std::uint32_t entry, std::size_t ef, std::size_t layer,
                   std::vector<Scored>& results) const;
  // What an earlier selection over the same candidates decided, one per candidate.
  static constexpr std::uint8_t kUnseen = 0, kWasSelected = 1, kWasDiscarded = 2;
  // The diverse selection into `chosen`; answers how many were selected before the fill-up.
  // A candidate marked in `quick` carries the quick sum of its distance from node `origin`.
  std::size_t select_into(std::span<const Scored> candidates, std::size_t m,
                          std::vector<std::uint32_t>& chosen,
                          std::span<const std::uint8_t> earlier = {},
                          std::span<const std::uint8_t> quick = {}, std::uint32_t origin = 0) const;
  // Whether some node of `against` lies strictly nearer to node c than d (when quick_d, the
  // quick sum of c's distance from `origin`).
  bool nearer_among(std::uint32_t c, Dist d, bool quick_d, std::uint32_t origin,
                    std::span<const std::uint32_t> against) const;
  // For a prune of n's list under L2: the scratch pairs (distance, list position) in the order
  // of the exact distances, with quick sums standing in where they decide it; false when a
  // quick sum is out of range and the exact distances must be taken.
  bool quick_order(std::uint32_t n, std::span<const std::uint32_t> list) const;
  std::uint32_t descend_from(const Query& query, std::uint32_t from, std::size_t target) const;
  std::size_t draw_level();
  // Appends a node (its lists empty) and returns its local id; the key map is not touched.
  // A null `stored` leaves the vector zero, for a reader to fill in place.
  std::uint32_t append_node(std::span<const std::uint8_t> key, const Stored* stored,
                            std::size_t level, bool deleted);
  void insert_prepared(std::span<const std::uint8_t> key, const Stored& stored, std::size_t level);
  void link_new(std::uint32_t id, std::size_t level);
  void set_links(std::uint32_t id, std::size_t layer, std::span<const std::uint32_t> list);
  void push_link(std::uint32_t id, std::size_t layer, std::uint32_t to);
  std::uint32_t* slot(std::uint32_t id, std::size_t layer);
  const std::uint32_t* slot(std::uint32_t id, std::size_t layer) const;
  KeyIndex::KeyOf key_lookup() const {
    return [this](std::uint32_t g) { return key_of(g); };
  }
  void rekey();  // rebuilds the key map from the live nodes, base first
  // The graph's parameters, base and merge without any in-memory node.
  Hnsw emptied() const;
  static constexpr std::uint32_t kSpill = 0xFFFFFFFF;  // a slot length: the list is spilled
  static constexpr std::uint32_t kMaxSlot = 256;
  static std::uint64_t spill_key(std::uint32_t id, std::size_t layer) {
    return (std::uint64_t{id} << 16) | layer;
  }

  std::shared_ptr<const FileBase> base_;
  std::shared_ptr<MergeBuild> merge_;
  std::unordered_set<std::uint32_t> base_tombstones_;
  // The in-memory nodes as flat arrays by local id. A list lives in a slot of a fixed capacity
  // (its length, then the ids); a longer one, which only a file can bring, is kept in `spilled_`
  // and its slot's length says so.
  std::vector<float, AlignedAlloc<float>> vectors_;            // dim per node, unless quantized
  std::vector<std::int8_t, AlignedAlloc<std::int8_t>> codes_;  // dim per node, when quantized
  std::vector<float> scales_, norm2s_;                         // per node, when quantized
  std::vector<std::uint8_t> key_bytes_;
  std::vector<std::uint64_t> key_at_{0};  // node i's key is key_bytes_[key_at_[i], key_at_[i+1])
  std::vector<std::uint8_t> deleted_;
  std::vector<std::uint16_t> levels_;
  // Per node: 1 + how many ids at the head of its layer-0 list the prune that wrote the list
  // selected (the rest it filled up with); 0 when no prune wrote the list as it is.
  std::vector<std::uint8_t> head0_;
  std::vector<std::uint32_t, AlignedAlloc<std::uint32_t>> links0_;  // cap0_ + 1 per node
  std::vector<std::uint32_t> upper_at_;  // per node: its first slot in upper_ (level above 0)
  std::vector<std::uint32_t> upper_;     // cap_ + 1 per layer above 0 of each node
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> spilled_;  // (id << 16 | layer)
  std::uint32_t cap0_ = 32, cap_ = 16;
  std::optional<std::uint32_t> entry_;
  KeyIndex keys_;
  std::uint64_t dim_ = 0;
  std::uint32_t m_ = 16;
  std::uint32_t m0_ = 32;
  std::uint32_t ef_construction_ = 200;
  std::uint32_t ef_search_ = 64;
  double level_mult_ = 0.36067376022224085;
  std::uint64_t rng_ = kSeed;
  bool quantized_ = false;
  bool dirty_ = false;
  std::uint64_t inserts_ = 0;
  Metric metric_ = Metric::Cosine;
};

Hnsw new_graph(const catalog::VectorIndexDef& def);

// For tests: every distance comparison from the in-order sums, none from the bounded quick sums
// (which must give the same graphs). Not thread-safe; set before building.
void set_exact_distances_only(bool on);

}  // namespace kvoril_engine::vector

namespace kvoril_engine::exec {

// The empty graph of a vector index definition.
inline vector::Hnsw new_hnsw(const catalog::VectorIndexDef& def) { return vector::new_graph(def); }

// The exact distance of two plain vectors by metric name; none for lengths that differ or a
// metric name that does not parse. Cosine normalises here, so the inputs need not be unit.
std::optional<float> vector_exact_distance(std::string_view metric, std::span<const float> a,
                                           std::span<const float> b);

}  // namespace kvoril_engine::exec
