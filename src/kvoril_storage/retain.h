#pragma once
// Retain: removes a set of keys from an engine completely (memtables, tables and log), leaving
// no tombstone and moving no stamp, by streaming every other key's newest version into one new
// table that replaces all the others; Engine::retain is declared in engine.h. A cluster node's
// reclaim uses purge (purge.h) instead, which logs what it drops so that no replay brings it
// back.
//
// Log segments: with an archive configured, every closed segment, and the active log when it
// holds records, is offered to the archive first; a segment the archive did not take stays on
// disk (point-in-time restore needs it) and is replayed at the next open, so removed keys written
// in it can come back until a later reclaim removes them again.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kvoril_storage/engine.h"

namespace kvoril_storage::engine {

// Hash and equality of key bytes; both accept any byte span, so a set of owned keys can be
// probed with a borrowed one.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const std::uint8_t> key) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
};
struct KeyEq {
  using is_transparent = void;
  bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

using KeySet = std::unordered_set<Bytes, KeyHash, KeyEq>;

}  // namespace kvoril_storage::engine
