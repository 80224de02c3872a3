#include "kvoril_storage/skiplist.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kvoril_storage::skiplist {
namespace {

int compare_bytes(ByteView a, ByteView b) {
  std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Whether the node sorts before (key, stamp); c is the key comparison, computed once.
bool node_before(const Node* n, int c, Hlc stamp) { return c != 0 ? c < 0 : stamp < n->stamp(); }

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
  Node* prev[Node::kMaxHeight];
  Node* x = head();
  int level = height_.load(std::memory_order_relaxed) - 1;
  for (;;) {
    Node* next = x->next_[level].load(std::memory_order_relaxed);
    int c = next ? compare_bytes(next->key(), key) : 1;
    if (next && node_before(next, c, stamp)) {
      x = next;
      continue;
    }
    // next is the first node at or after (key, stamp) on this level; on the lowest level that
    // is the pair itself when present.
    if (level == 0 && next && c == 0 && next->stamp() == stamp) return {next, false};
    prev[level] = x;
    if (level == 0) break;
    --level;
  }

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
  int level = height_.load(std::memory_order_relaxed) - 1;
  for (;;) {
    const Node* next = x->next(level);
    if (next && node_before(next, compare_bytes(next->key(), key), stamp)) {
      x = next;
    } else if (level == 0) {
      return next;
    } else {
      --level;
    }
  }
}

const Node* VersionList::last_before(std::optional<ByteView> key, Hlc stamp) const {
  const Node* x = head();
  int level = height_.load(std::memory_order_relaxed) - 1;
  for (;;) {
    const Node* next = x->next(level);
    if (next && (!key || node_before(next, compare_bytes(next->key(), *key), stamp))) {
      x = next;
    } else if (level == 0) {
      return x == head() ? nullptr : x;
    } else {
      --level;
    }
  }
}

}  // namespace kvoril_storage::skiplist
