/*
 * Keeps subscription filters as a tree of levels and works out which clients a topic reaches.
 * Subscribing creates nodes along the path, while unsubscribing and purging prune empty ones on
 * the way back up. Routing first collects pointers to the matching entries, then folds them into
 * deliveries. Those pointers go straight into the nodes' vectors, so the trie must not change
 * until routing returns. The entry total is passed down by reference and adjusted where entries
 * are removed.
 */
#include "kvoril_server/mqtt/trie.h"

#include <algorithm>
#include <span>

namespace kvoril_server::mqtt {
namespace {

// Empty levels are kept: "a//c" gives "a", "", "c", and "" gives one empty level. The views point
// into `text`, which must outlive them.
std::vector<std::string_view> split_levels(std::string_view text) {
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      levels.push_back(text.substr(start));
      return levels;
    }
    levels.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool remove_from(std::vector<Entry>& list, std::string_view client, std::size_t& count) {
  // `remove_if` keeps the remaining entries in order, and delivery order follows from that.
  auto tail =
      std::remove_if(list.begin(), list.end(), [&](const Entry& e) { return *e.client == client; });
  auto removed = static_cast<std::size_t>(list.end() - tail);
  list.erase(tail, list.end());
  count -= removed;
  return removed > 0;
}

bool remove_rec(TrieNode& node, std::span<const std::string_view> levels, std::string_view client,
                std::size_t& count) {
  if (levels.empty()) return remove_from(node.exact, client, count);
  std::string_view level = levels.front();
  // "#" is a wildcard only as the last level; elsewhere it is looked up as a literal child, just
  // as `subscribe` stores it.
  if (level == "#" && levels.size() == 1) return remove_from(node.hash_subs, client, count);
  if (level == "+") {
    if (node.plus == nullptr) return false;
    bool removed = remove_rec(*node.plus, levels.subspan(1), client, count);
    // Pruning after the recursion lets one removal clear a whole chain of empty nodes, deepest
    // first.
    if (node.plus->empty()) node.plus.reset();
    return removed;
  }
  auto it = node.children.find(level);
  if (it == node.children.end()) return false;
  bool removed = remove_rec(*it->second, levels.subspan(1), client, count);
  if (it->second->empty()) node.children.erase(it);
  return removed;
}

// `dollar_root` can be true only at the root, where it hides "#" and "+" from topics that start
// with "$".
void match_rec(const TrieNode& node, std::span<const std::string_view> levels, bool dollar_root,
               std::vector<const Entry*>& out) {
  // Checked before the levels run out, so "a/#" matches the topic "a" as well as "a/b".
  if (!dollar_root) {
    for (const Entry& e : node.hash_subs) out.push_back(&e);
  }
  if (levels.empty()) {
    for (const Entry& e : node.exact) out.push_back(&e);
    return;
  }
  if (!node.children.empty()) {
    auto it = node.children.find(levels.front());
    if (it != node.children.end()) match_rec(*it->second, levels.subspan(1), false, out);
  }
  if (node.plus != nullptr && !dollar_root) match_rec(*node.plus, levels.subspan(1), false, out);
}

}  // namespace

bool Trie::subscribe(const ClientId& client, std::string_view filter, SubOpts opts,
                     std::optional<std::uint32_t> sub_id) {
  std::vector<std::string_view> levels = split_levels(filter);
  TrieNode* node = &root;
  std::vector<Entry>* target = nullptr;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::string_view level = levels[i];
    if (level == "#" && i + 1 == levels.size()) {
      target = &node->hash_subs;
      break;
    }
    if (level == "+") {
      if (node->plus == nullptr) node->plus = std::make_unique<TrieNode>();
      node = node->plus.get();
    } else {
      auto it = node->children.find(level);
      if (it == node->children.end()) {
        it = node->children.emplace(std::string(level), std::make_unique<TrieNode>()).first;
      }
      node = it->second.get();
    }
  }
  // No trailing "#" was met, so the filter ends at the node reached.
  if (target == nullptr) target = &node->exact;
  for (Entry& e : *target) {
    if (*e.client == *client) {
      e.opts = opts;
      e.sub_id = sub_id;
      // A replaced entry keeps its place, and `count` stays as it was.
      return true;
    }
  }
  target->push_back(Entry{client, opts, sub_id});
  ++count;
  return false;
}

bool Trie::unsubscribe(std::string_view client, std::string_view filter) {
  std::vector<std::string_view> levels = split_levels(filter);
  return remove_rec(root, levels, client, count);
}

// Visits the whole subtree, since nothing records which filters a client holds. `node` itself
// stays even when it ends up empty; removing it is up to the caller.
void purge_rec(TrieNode& node, std::string_view client, std::size_t& count) {
  remove_from(node.exact, client, count);
  remove_from(node.hash_subs, client, count);
  if (node.plus != nullptr) {
    purge_rec(*node.plus, client, count);
    if (node.plus->empty()) node.plus.reset();
  }
  for (auto it = node.children.begin(); it != node.children.end();) {
    purge_rec(*it->second, client, count);
    if (it->second->empty()) {
      it = node.children.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<Delivery> Trie::route(std::string_view topic,
                                  std::optional<std::string_view> publisher) const {
  std::vector<std::string_view> levels = split_levels(topic);
  bool dollar = !topic.empty() && topic.front() == '$';
  std::vector<const Entry*> found;
  match_rec(root, levels, dollar, found);
  std::vector<Delivery> out;
  out.reserve(found.size());
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(found.size());
  for (const Entry* e : found) {
    // Skipped per entry, before folding, so the publisher can still be reached through another
    // filter without no-local.
    if (e->opts.no_local && publisher && *publisher == *e->client) continue;
    // Maps a client to its position in `out`. The keys view strings owned by the entries, so they
    // stay valid as `out` grows.
    auto [slot, fresh] = index.try_emplace(*e->client, out.size());
    if (fresh) {
      Delivery d{e->client, e->opts.qos, e->opts.rap, {}};
      if (e->sub_id) d.sub_ids.push_back(*e->sub_id);
      out.push_back(std::move(d));
      continue;
    }
    Delivery* it = &out[slot->second];
    // Overlapping filters give the highest QoS: 1 from "a/#" and 2 from "a/+" deliver "a/b" at 2.
    it->qos = std::max(it->qos, e->opts.qos);
    it->rap = it->rap || e->opts.rap;
    if (e->sub_id) it->sub_ids.push_back(*e->sub_id);
  }
  return out;
}

}  // namespace kvoril_server::mqtt
