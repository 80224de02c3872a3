/*
 * Hashes keys and versions into the digest buckets and keeps a bounded queue of recent folds.
 * Bucket, entry hash and ring token all start from the same FNV-1a hash of the key, and push_at
 * trims the queue by age and size each time it adds an entry.
 */
#include "kvoril_storage/digest.h"

#include "kvoril_storage/hlc.h"

namespace kvoril_storage::engine {

std::uint64_t fnv1a64(std::span<const std::uint8_t> data, std::uint64_t h) {
  for (std::uint8_t b : data) {
    h ^= b;
    h *= kFnvPrime;
  }
  return h;
}

std::uint64_t ring_token(std::span<const std::uint8_t> key) {
  return splitmix64_finalise(fnv1a64(key));
}

std::uint64_t splitmix64_finalise(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

std::uint64_t content_digest_entry_hash(std::span<const std::uint8_t> key, Hlc stamp, bool live) {
  std::array<std::uint8_t, 13> tail{};
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(stamp.physical >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) {
    tail[8 + i] = static_cast<std::uint8_t>(stamp.logical >> (24 - 8 * i));
  }
  tail[12] = live ? 1 : 0;
  // Passing the key's hash as the start value hashes key and tail as one run of bytes, without
  // joining them in a buffer.
  return fnv1a64(tail, fnv1a64(key));
}

std::size_t content_digest_bucket(std::span<const std::uint8_t> key) {
  return static_cast<std::size_t>(fnv1a64(key) >> 52);
}

void content_digest_fold(DigestBuckets& buckets, std::span<const std::uint8_t> key, Hlc stamp,
                         bool live) {
  buckets[content_digest_bucket(key)] ^= content_digest_entry_hash(key, stamp, live);
}

void RecentFolds::push_at(std::span<const std::uint8_t> key, std::uint64_t hash, Hlc stamp,
                          std::uint64_t now_ms) {
  entries_.push_back(Entry{{key.begin(), key.end()}, hash, stamp});
  // Clamped to 0, since a clock below 300000 would wrap the unsigned subtraction and expire nearly
  // everything.
  std::uint64_t cutoff = now_ms > kMaxAgeMs ? now_ms - kMaxAgeMs : 0;
  while (!entries_.empty()) {
    const Entry& front = entries_.front();
    if (front.stamp.physical < cutoff) {
      entries_.pop_front();
    } else if (entries_.size() <= kCapacity) {
      break;
    } else {
      // Entries queue in fold order, not stamp order, so the comparison keeps an older stamp from
      // lowering the floor.
      if (floor_ < front.stamp) floor_ = front.stamp;
      entries_.pop_front();
    }
  }
}

}  // namespace kvoril_storage::engine
