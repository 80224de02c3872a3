/*
 * Builds a content digest page by page from stored stamps, and works out the buckets as they stood
 * at a recent stamp. Each build call resumes after the saved cursor, folds one page, then saves
 * the last key or marks the digest complete; past states are refused until then. Both sides use
 * one age window: the build records folds inside it, and the lookup turns away stamps before it.
 */
#include "kvoril_storage/digest_build.h"

#include <set>
#include <vector>

#include "base/result.h"
#include "kvoril_storage/engine.h"

namespace kvoril_storage::engine {

namespace {

std::uint64_t window_start(std::uint64_t now_ms) {
  return now_ms > RecentFolds::kMaxAgeMs ? now_ms - RecentFolds::kMaxAgeMs : 0;
}

}  // namespace

std::optional<DigestBuckets> digest_as_of(const ContentDigest& digest, Hlc at,
                                          std::uint64_t now_ms) {
  if (!digest.is_complete()) return std::nullopt;
  const RecentFolds& recent = digest.recent;
  if (at < recent.floor()) return std::nullopt;
  // A fold newer than `at` but already aged out would stay in the buckets unnoticed.
  if (at.physical < window_start(now_ms)) return std::nullopt;
  DigestBuckets out = digest.buckets;
  std::set<std::vector<std::uint8_t>, std::less<>> seen;
  const auto& entries = recent.entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // The walk runs newest to oldest, so the first entry met for a key settles it. A key folded at
    // 10 and 20, asked as of 15, loses the 20 fold and the 10 fold is not put back.
    if (!seen.insert(it->key).second) continue;
    if (it->stamp > at) out[content_digest_bucket(it->key)] ^= it->hash;
  }
  return out;
}

// The build pages through stamps only; writes fold keys at or below the cursor themselves, so
// no version is folded twice.
Result<bool> Engine::digest_build_page(std::size_t page_size) {
  if (!digest_ || digest_->is_complete()) return true;
  // With zero, an empty page would not count as short and page.back() below would read an empty
  // vector.
  if (page_size == 0) page_size = 1;
  std::optional<ByteView> after;
  if (digest_->cursor) after = ByteView(*digest_->cursor);
  // A failed scan returns here, before buckets or cursor change, so the page can be retried.
  auto page = KV_TRY(scan_stamps_page(after, page_size));
  const std::uint64_t now = now_ms();
  const std::uint64_t cutoff = window_start(now);
  ContentDigest& d = *digest_;
  for (const StampEntry& e : page) {
    content_digest_fold(d.buckets, e.key, e.stamp, e.live);
    if (e.stamp.physical >= cutoff) {
      d.recent.push_at(e.key, content_digest_entry_hash(e.key, e.stamp, e.live), e.stamp, now);
    }
  }
  if (page.size() < page_size) {
    d.state = ContentDigest::State::kComplete;
    d.cursor.reset();
    return true;
  }
  d.cursor = std::move(page.back().key);
  return false;
}

std::optional<DigestBuckets> Engine::content_digest_as_of(Hlc at) const {
  if (ttl_ms_ || !digest_) return std::nullopt;
  return digest_as_of(*digest_, at, now_ms());
}

}  // namespace kvoril_storage::engine
