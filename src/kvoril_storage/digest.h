#pragma once
// Content digest: 4096 buckets of 64 bits into which the newest version of every key is folded
// by XOR. The fold is a format shared by all nodes:
//
//   entry bytes  key, physical u64 big-endian, logical u32 big-endian, live flag u8 (1 value,
//                0 tombstone): key length + 13 bytes
//   entry hash   FNV-1a 64 (basis 0xcbf29ce484222325, prime 0x100000001b3) of the entry bytes
//   bucket       FNV-1a 64 of the key alone, top 12 bits (>> 52)
//   fold         buckets[bucket] ^= entry hash
//
// Value bytes take no part: equal (key, stamp, kind) fold identically, and XOR makes a second
// fold of the same version undo the first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_storage/hlc.h"

namespace kvoril_storage::engine {

using hlc::Hlc;

inline constexpr std::size_t kDigestBuckets = 4096;
using DigestBuckets = std::array<std::uint64_t, kDigestBuckets>;

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a 64 over data, continuing from h.
std::uint64_t fnv1a64(std::span<const std::uint8_t> data, std::uint64_t h = kFnvOffsetBasis);

// The ring token of a key: FNV-1a 64 of its bytes, then the SplitMix64 finaliser. The cluster
// ring places keys by it and every search index stores it in `_ring`, so the two must agree.
std::uint64_t ring_token(std::span<const std::uint8_t> key);
// The SplitMix64 finaliser that ring_token applies to the FNV-1a hash.
std::uint64_t splitmix64_finalise(std::uint64_t x);

// The entry hash of one version.
std::uint64_t content_digest_entry_hash(std::span<const std::uint8_t> key, Hlc stamp, bool live);
// The bucket a key folds into, 0 to 4095.
std::size_t content_digest_bucket(std::span<const std::uint8_t> key);
// Folds one version into (or, folded again, out of) the buckets.
void content_digest_fold(DigestBuckets& buckets, std::span<const std::uint8_t> key, Hlc stamp,
                         bool live);

// Recent folds, oldest first, so that a digest can be taken back to a recent past state.
class RecentFolds {
 public:
  // Entries older than this (by stamp, against the wall clock) are dropped without moving the
  // floor.
  static constexpr std::uint64_t kMaxAgeMs = 300000;
  // At most this many entries are kept; one dropped for room raises the floor to its stamp.
  static constexpr std::size_t kCapacity = 0x8000;

  struct Entry {
    std::vector<std::uint8_t> key;
    std::uint64_t hash;
    Hlc stamp;
  };

  // Records a fold and trims the queue against the wall-clock milliseconds given (the engine's
  // clock).
  void push_at(std::span<const std::uint8_t> key, std::uint64_t hash, Hlc stamp,
               std::uint64_t now_ms);

  const std::deque<Entry>& entries() const { return entries_; }
  // The largest stamp among entries dropped for room; (0, 0) while none was.
  Hlc floor() const { return floor_; }

 private:
  std::deque<Entry> entries_;
  Hlc floor_{};
};

// An engine's digest while it is built or once complete; an engine without one holds none.
struct ContentDigest {
  enum class State { kBuilding, kComplete };

  static ContentDigest building() { return ContentDigest{State::kBuilding, {}, std::nullopt, {}}; }

  bool is_complete() const { return state == State::kComplete; }

  State state = State::kBuilding;
  RecentFolds recent;
  // Building only: the last key folded by the build; absent before its first page.
  std::optional<std::vector<std::uint8_t>> cursor;
  DigestBuckets buckets{};
};

}  // namespace kvoril_storage::engine
