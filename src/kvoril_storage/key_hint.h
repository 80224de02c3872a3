#pragma once
// A memtable's filter of the keys it was given: a point read of a key the memtable never held
// answers without descending the skiplist, whose node keys are one cache miss each.
//
// The memtable's size is not known in advance and a filter cannot be resized without its keys,
// so it is a chain of filters, each four times the one before: a new one is begun when the
// newest is full. A probe tests one 64-byte block per filter; the small early ones stay cached.
// Written by the memtable's writer only; read under the same access as any memtable read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kvoril_storage::memtable {

// The hash of a key that the memtable's filter and its exact-key index share, so an insert
// hashes once.
std::uint64_t key_hash(std::span<const std::uint8_t> key);

class KeyHint {
 public:
  void add(std::span<const std::uint8_t> key);
  // The same in two steps: prepare() hashes the key and starts fetching the block that add()
  // then sets, so that other work can overlap the fetch. No other add may come between.
  struct Probe {
    std::uint64_t hash;
  };
  Probe prepare(std::span<const std::uint8_t> key) { return prepare(key_hash(key)); }
  Probe prepare(std::uint64_t hash);
  void add(Probe probe);
  // False only when the key was certainly never added.
  bool may_contain(std::span<const std::uint8_t> key) const { return may_contain(key_hash(key)); }
  bool may_contain(std::uint64_t hash) const;

 private:
  struct Filter {
    std::unique_ptr<std::uint64_t[]> words;  // blocks of 8 words
    std::uint64_t blocks = 0;
    std::uint64_t keys = 0;
    std::uint64_t capacity = 0;
  };
  static void set(Filter& f, std::uint64_t h);
  static bool test(const Filter& f, std::uint64_t h);

  std::vector<Filter> filters_;
};

}  // namespace kvoril_storage::memtable
