#include "kvoril_storage/skiplist.h"

#include "kvoril_storage/bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace kvoril_storage::skiplist {
namespace {

using bytes::compare_bytewise;

// Whether the node sorts before (key, stamp).
bool node_before(const Node* n, ByteView key, Hlc stamp) {
  int c = compare_bytewise(n->key(), key);
  return c != 0 ? c < 0 : stamp < n->stamp();
}

// Starts fetching a node the descent or walk will read next: its header and links, and the line
// after them where the key of a node of some height lies.
inline void prefetch_node(const Node* n) {
  if (!n) return;
  __builtin_prefetch(n);
  __builtin_prefetch(reinterpret_cast<const char*>(n) + 64);
}

}  // namespace

VersionList::VersionList() {
  Node* h = new (head_storage_) Node(Hlc{}, 0, nullptr, 0, Node::kMaxHeight);
  for (int i = 1; i < Node::kMaxHeight; ++i) new (&h->next_[i]) std::atomic<Node*>(nullptr);
  h->next_[0].store(nullptr, std::memory_order_relaxed);
}

int VersionList::random_height() {
  // Each level holds about a quarter of the one below: short towers, few comparisons per level.
  int h = 1;
  while (h < Node::kMaxHeight) {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    if ((rng_ & 3) != 0) break;
    ++h;
  }
  return h;
}

const StoredVer* VersionList::make_ver(std::uint64_t seq, const StoredVer* replaced,
                                       std::optional<ByteView> value) {
  std::size_t len = value ? value->size() : 0;
  void* at = arena_.allocate(sizeof(StoredVer) + len, alignof(StoredVer));
  auto* v = new (at) StoredVer{seq, replaced, static_cast<std::uint32_t>(len), value.has_value()};
  if (len != 0) std::memcpy(v + 1, value->data(), len);
  return v;
}

std::pair<const Node*, bool> VersionList::insert(ByteView key, Hlc stamp,
                                                 std::optional<ByteView> value) {
  // A descent compares each node once: the node that stopped a higher level stops the lower
  // ones too when it comes up again.
  Node* prev[Node::kMaxHeight];
  const Node* stop = nullptr;
  const int list_height = height_.load(std::memory_order_relaxed);
  // Rows mostly come in key order: a pair that sorts right after the previous insert has that
  // insert's predecessors, kept from its descent, and needs no descent of its own.
  const Node* after_last = last_ ? last_->next_[0].load(std::memory_order_relaxed) : nullptr;
  if (last_ && node_before(last_, key, stamp) &&
      (!after_last || !node_before(after_last, key, stamp))) {
    for (int level = 0; level < list_height; ++level) prev[level] = last_prev_[level];
    stop = after_last;
  } else {
    Node* x = head();
    for (int level = list_height - 1; level >= 0; --level) {
      for (;;) {
        Node* next = x->next_[level].load(std::memory_order_relaxed);
        if (next == stop || !next || !node_before(next, key, stamp)) {
          stop = next;
          break;
        }
        x = next;
      }
      prev[level] = x;
    }
  }
  // The first node at or after (key, stamp): the pair itself when present.
  if (stop && stop->stamp() == stamp && compare_bytewise(stop->key(), key) == 0) return {stop, false};
  // An allocation below may throw after the height grew: the next insert then descends, as
  // the kept predecessors do not cover the new levels.
  last_ = nullptr;

  int height = random_height();
  int old_height = height_.load(std::memory_order_relaxed);
  for (int i = old_height; i < height; ++i) prev[i] = head();
  // Readers that see the new height before the links find null at the head and descend.
  if (height > old_height) height_.store(height, std::memory_order_relaxed);

  std::uint64_t seq = seq_.load(std::memory_order_relaxed) + 1;
  const StoredVer* ver = make_ver(seq, nullptr, value);
  std::size_t bytes = sizeof(Node) + (height - 1) * sizeof(std::atomic<Node*>) + key.size();
  void* at = arena_.allocate(bytes, alignof(Node));
  Node* n = new (at) Node(stamp, seq, ver, static_cast<std::uint32_t>(key.size()), height);
  for (int i = 1; i < height; ++i) new (&n->next_[i]) std::atomic<Node*>(nullptr);
  if (!key.empty()) std::memcpy(const_cast<std::uint8_t*>(n->key().data()), key.data(), key.size());
  // Linking bottom-up with release stores: a reader that reaches the node sees it whole.
  for (int i = 0; i < height; ++i) {
    n->next_[i].store(prev[i]->next_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    prev[i]->next_[i].store(n, std::memory_order_release);
  }
  // What follows the new node has, at each level, the new node as its predecessor up to its
  // height and the same predecessor as the new node above it.
  last_ = n;
  const int now_height = std::max(height, old_height);
  for (int i = 0; i < now_height; ++i) last_prev_[i] = i < height ? n : prev[i];
  seq_.store(seq, std::memory_order_release);
  return {n, true};
}

void VersionList::replace(const Node* node, std::optional<ByteView> value) {
  std::uint64_t seq = seq_.load(std::memory_order_relaxed) + 1;
  Node* n = const_cast<Node*>(node);
  const StoredVer* v = make_ver(seq, n->ver_.load(std::memory_order_relaxed), value);
  n->ver_.store(v, std::memory_order_release);
  seq_.store(seq, std::memory_order_release);
}

const Node* VersionList::lower_bound(ByteView key, Hlc stamp) const {
  const Node* x = head();
  const Node* stop = nullptr;
  for (int level = height_.load(std::memory_order_relaxed) - 1; level >= 0; --level) {
    for (;;) {
      const Node* next = x->next(level);
      if (next == stop || !next) {
        stop = next;
        break;
      }
      // Nodes sit where their insert put them, not in key order: each step is a cache miss.
      // The node after this one is fetched while this one's key is compared.
      prefetch_node(next->next(level));
      if (!node_before(next, key, stamp)) {
        stop = next;
        break;
      }
      x = next;
    }
  }
  prefetch_node(stop ? stop->next(0) : nullptr);
  return stop;
}

const Node* VersionList::last_before(std::optional<ByteView> key, Hlc stamp) const {
  const Node* x = head();
  int level = height_.load(std::memory_order_relaxed) - 1;
  for (;;) {
    const Node* next = x->next(level);
    if (next && (!key || node_before(next, *key, stamp))) {
      x = next;
    } else if (level == 0) {
      return x == head() ? nullptr : x;
    } else {
      --level;
    }
  }
}

}  // namespace kvoril_storage::skiplist
