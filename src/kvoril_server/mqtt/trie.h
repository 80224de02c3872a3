#pragma once
// The non-shared subscriptions of the broker, one node per filter level.
//
// A node holds the entries of filters that end at it (`exact`), of filters that end at it
// followed by "#" (`hash_subs`), a child per literal level and one child for "+". The trie does
// no locking: the broker keeps it behind "mqtt trie" (write side to change it, read side to
// route).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvoril_mqtt/codec.h"

namespace kvoril_server::mqtt {

using kvoril_mqtt::codec::SubOpts;
using ClientId = std::shared_ptr<const std::string>;

inline ClientId client_id(std::string_view id) { return std::make_shared<const std::string>(id); }

struct Entry {
  ClientId client;
  SubOpts opts;
  std::optional<std::uint32_t> sub_id;
};

struct Delivery {
  ClientId client;
  std::uint8_t qos = 0;
  bool rap = false;
  std::vector<std::uint32_t> sub_ids;
};

// Looks levels up by view, without building a string per lookup.
struct LevelHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct TrieNode {
  std::vector<Entry> hash_subs;
  std::vector<Entry> exact;
  std::unordered_map<std::string, std::unique_ptr<TrieNode>, LevelHash, std::equal_to<>> children;
  std::unique_ptr<TrieNode> plus;

  bool empty() const {
    return hash_subs.empty() && exact.empty() && children.empty() && plus == nullptr;
  }
};

struct Trie {
  TrieNode root;
  std::size_t count = 0;

  // True when the client's entry for exactly this filter was replaced.
  bool subscribe(const ClientId& client, std::string_view filter, SubOpts opts,
                 std::optional<std::uint32_t> sub_id);
  // True when an entry was removed; nodes left empty on the path are removed.
  bool unsubscribe(std::string_view client, std::string_view filter);
  // One delivery per client, in order of the client's first matching entry.
  std::vector<Delivery> route(std::string_view topic,
                              std::optional<std::string_view> publisher) const;
};

// Removes every entry of the client at and below `node`, and every node left empty.
void purge_rec(TrieNode& node, std::string_view client, std::size_t& count);

}  // namespace kvoril_server::mqtt
