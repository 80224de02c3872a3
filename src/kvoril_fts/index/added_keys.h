#pragma once
// The keys an index may hold a document of, as a filter that can answer "maybe" for a key it
// never saw but never "no" for one it did. A row key the filter has never seen needs no delete
// before its document is added: queued deletes cost memory and a term lookup in every segment
// until the next commit, and one large write of new rows queues one per row.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvoril_fts::index {

class AddedKeys {
 public:
  // Past this many keys (about 8 MiB of bits) the filter stops answering "no" and frees its
  // bits: it would grow without end on an index that only ever gets new rows.
  static constexpr std::uint64_t kMaxKeys = std::uint64_t{1} << 22;

  explicit AddedKeys(std::uint64_t max_keys = kMaxKeys) : max_keys_(max_keys) {}

  // Whether a document of the key may have been added; false only for keys never added.
  bool may_hold(std::span<const std::uint8_t> key) const { return may_hold_hashed(hash(key)); }
  void add(std::span<const std::uint8_t> key) { add_hashed(hash(key)); }
  // The same by the key's hash, for a caller that asks and then adds: the key is hashed once.
  static std::uint64_t hash(std::span<const std::uint8_t> key);
  bool may_hold_hashed(std::uint64_t hash) const;
  void add_hashed(std::uint64_t hash);
  // Once given up, may_hold answers true for every key.
  bool given_up() const { return given_up_; }
  std::uint64_t keys() const { return keys_; }
  std::size_t bytes() const;

 private:
  // Each stage holds twice the keys of the one before; a key goes into the newest.
  struct Stage {
    std::vector<std::uint64_t> words;
    std::uint64_t capacity = 0;
    std::uint64_t keys = 0;
  };
  static bool probe(const Stage& stage, std::uint64_t hash);

  std::vector<Stage> stages_;
  std::uint64_t max_keys_;
  std::uint64_t keys_ = 0;
  bool given_up_ = false;
};

}  // namespace kvoril_fts::index
