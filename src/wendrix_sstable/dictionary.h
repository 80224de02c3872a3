#pragma once
// An opened sorted-string table as an ordered key set with ordinals: ordinal <-> key lookups,
// key bounds to ordinal bounds, and streams between bounds, optionally through an automaton.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "wendrix_common/file_slice.h"
#include "wendrix_common/io_error.h"
#include "wendrix_fst/raw/automaton.h"
#include "wendrix_fst/raw/stream.h"
#include "wendrix_sstable/block_cache.h"
#include "wendrix_sstable/delta.h"
#include "wendrix_sstable/sstable.h"
#include "wendrix_sstable/sstable_index.h"
#include "wendrix_sstable/writer.h"

namespace wendrix_sstable {

using KeyBound = wendrix_fst::raw::Bound;
using BoundKind = wendrix_fst::raw::Bound::Kind;

struct OrdLookup {
  enum class Kind : std::uint8_t { Found, Next };
  Kind kind;
  std::uint64_t ord;
  static OrdLookup found(std::uint64_t o) { return {Kind::Found, o}; }
  static OrdLookup next(std::uint64_t o) { return {Kind::Next, o}; }
  friend bool operator==(const OrdLookup&, const OrdLookup&) = default;
};

struct OrdBound {
  BoundKind kind = BoundKind::kUnbounded;
  std::uint64_t ord = 0;
  friend bool operator==(const OrdBound&, const OrdBound&) = default;
};

inline wendrix_common::IoError sstable_corruption() {
  return wendrix_common::IoError::invalid_data("SSTable corruption");
}

// The parts every table kind shares once opened.
struct OpenedTable {
  wendrix_common::FileSlice data;  // [0, index_offset)
  SSTableIndex index;
  std::uint64_t term_count;
};
IoResult<OpenedTable> open_table(const wendrix_common::FileSlice& slice);

// Reads the bytes of the given blocks, neighbours in one read each.
IoResult<std::vector<wendrix_common::OwnedBytes>> read_block_runs(
    const wendrix_common::FileSlice& data, std::vector<std::pair<std::uint64_t, BlockAddr>> blocks,
    std::uint64_t first, std::uint64_t last);

template <class S, wendrix_fst::Automaton A>
class Streamer {
 public:
  using VR = typename S::ValueReader;
  using State = typename A::State;

  Streamer(A aut, DeltaReader<VR> reader, KeyBound lower, KeyBound upper,
           std::vector<std::uint64_t> block_ords)
      : aut_(std::move(aut)),
        reader_(std::move(reader)),
        lower_(std::move(lower)),
        upper_(std::move(upper)),
        block_ords_(std::move(block_ords)) {
    states_.push_back(aut_.start());
  }

  // The next key within the bounds that the automaton accepts. False at the end, and when a
  // damaged block ended the stream: status() tells which.
  bool advance() {
    while (!is_done_) {
      auto more = reader_.advance();
      if (!more) {
        error_.emplace(std::move(more).error());
        is_done_ = true;
        return false;
      }
      if (!*more) {
        is_done_ = true;
        return false;
      }
      // Blocks skipped by a filter leave gaps in the count, so each block restarts it.
      const std::uint64_t b = reader_.blocks_read();
      if (reader_.is_block_start() && b >= 1 && b <= block_ords_.size()) {
        current_ordinal_ = block_ords_[b - 1];
      } else {
        current_ordinal_ = current_ordinal_ ? *current_ordinal_ + 1 : 0;
      }
      const std::size_t keep = reader_.kept_prefix_len();
      states_.erase(states_.begin() + static_cast<std::ptrdiff_t>(keep) + 1, states_.end());
      key_.resize(keep);
      for (std::uint8_t byte : reader_.suffix()) states_.push_back(aut_.accept(states_.back(), byte));
      key_.insert(key_.end(), reader_.suffix().begin(), reader_.suffix().end());
      if (lower_.kind != BoundKind::kUnbounded) {
        if (lower_.subceeded_by(key_)) continue;
        lower_ = KeyBound::unbounded();
      }
      if (upper_.exceeded_by(key_)) {
        is_done_ = true;
        return false;
      }
      if (!aut_.is_match(states_.back())) continue;
      return true;
    }
    return false;
  }

  std::span<const std::uint8_t> current_key() const { return key_; }
  decltype(auto) current_value() const { return reader_.value(); }
  // The dictionary ordinal of the current key (0 before the first).
  std::uint64_t current_ordinal() const { return current_ordinal_.value_or(0); }
  IoResult<void> status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  A aut_;
  std::vector<State> states_;
  DeltaReader<VR> reader_;
  std::vector<std::uint8_t> key_;
  std::optional<std::uint64_t> current_ordinal_;
  KeyBound lower_;
  KeyBound upper_;
  std::vector<std::uint64_t> block_ords_;
  std::optional<wendrix_common::IoError> error_;
  bool is_done_ = false;
};

template <class S>
class Dictionary;

template <class S, wendrix_fst::Automaton A>
class StreamerBuilder {
 public:
  StreamerBuilder(const Dictionary<S>& dict, A aut) : dict_(dict), aut_(std::move(aut)) {}

  StreamerBuilder& ge(Key k) { return lower_ = KeyBound::included(k), *this; }
  StreamerBuilder& gt(Key k) { return lower_ = KeyBound::excluded(k), *this; }
  StreamerBuilder& le(Key k) { return upper_ = KeyBound::included(k), *this; }
  StreamerBuilder& lt(Key k) { return upper_ = KeyBound::excluded(k), *this; }
  StreamerBuilder& ge(std::string_view k) { return ge(wendrix_fst::raw::key_of(k)); }
  StreamerBuilder& gt(std::string_view k) { return gt(wendrix_fst::raw::key_of(k)); }
  StreamerBuilder& le(std::string_view k) { return le(wendrix_fst::raw::key_of(k)); }
  StreamerBuilder& lt(std::string_view k) { return lt(wendrix_fst::raw::key_of(k)); }
  // Bounds only the blocks read; the stream itself does not count keys.
  StreamerBuilder& limit(std::uint64_t n) { return limit_ = n, *this; }

  IoResult<Streamer<S, A>> into_stream() const;

 private:
  const Dictionary<S>& dict_;
  A aut_;
  KeyBound lower_;
  KeyBound upper_;
  std::optional<std::uint64_t> limit_;
};

struct DictionaryOptions {
  // Bytes of decompressed blocks kept for point lookups; 0 turns the cache off.
  std::size_t block_cache_bytes = kDefaultBlockCacheBytes;
};

// Immutable once opened, so threads may share it; the block cache locks for itself.
template <class S>
class Dictionary {
 public:
  using VR = typename S::ValueReader;
  static constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();

  static IoResult<Dictionary> open(const wendrix_common::FileSlice& slice,
                                   const DictionaryOptions& options = {}) {
    auto parts = open_table(slice);
    if (!parts) return std::unexpected(std::move(parts).error());
    return Dictionary(std::move(*parts), options);
  }
  static Dictionary empty() {
    Writer<typename S::ValueWriter> w(std::make_unique<wendrix_common::VecWriter>());
    auto out = std::move(w).finish();
    if (!out) base::stop_thread("empty sstable: " + out.error().to_string());
    auto bytes = std::move(static_cast<wendrix_common::VecWriter&>(**out)).take();
    auto dict = open(wendrix_common::FileSlice::from_vec(std::move(bytes)), {.block_cache_bytes = 0});
    if (!dict) base::stop_thread("empty sstable: " + dict.error().to_string());
    return std::move(*dict);
  }

  std::uint64_t term_count() const { return t_.term_count; }
  const SSTableIndex& index() const { return t_.index; }
  const wendrix_common::FileSlice& data() const { return t_.data; }
  // Null when the cache is off. Copies of a dictionary share it.
  BlockCache* block_cache() const { return cache_.get(); }

  // The decompressed body of one block. Only a body whose every key decodes is cached, so a
  // damaged or misread block is read again next time rather than kept.
  IoResult<BlockBody> block_body(const BlockAddr& addr) const {
    const auto& r = addr.byte_range;
    if (r.start > r.end || r.end > t_.data.len()) return std::unexpected(sstable_corruption());
    BlockBody hit;
    if (cache_) {
      hit = cache_->get(r.start);
      if (hit && hit->source_end == r.end) return hit;
    }
    const auto bytes = KV_TRY(t_.data.read_bytes_slice(r));
    auto block = std::make_shared<DecodedBlock>();
    block->source_end = r.end;
    auto in = bytes.as_slice();
    KV_TRY(decode_block_frame(in, block->body));
    if (cache_) {
      KV_TRY(index_block(*block));
      if (!hit) cache_->insert(r.start, block);
    }
    return block;
  }

  IoResult<DeltaReader<VR>> read_block(const BlockAddr& addr) const {
    const auto block = KV_TRY(block_body(addr));
    std::shared_ptr<const std::vector<std::uint8_t>> body(block, &block->body);
    return DeltaReader<VR>(BlockReader(std::move(body)));
  }

  // True with the key in buf; false for an ordinal beyond the last key.
  IoResult<bool> ord_to_term(std::uint64_t ord, std::vector<std::uint8_t>& buf) const {
    const auto addr = t_.index.get_block(t_.index.get_block_with_ord(ord));
    if (!addr || addr->first_ordinal > ord) return std::unexpected(sstable_corruption());
    const auto block = KV_TRY(block_body(*addr));
    VR values;
    auto scan = KV_TRY(scan_keys(block->body, values));
    const std::uint64_t n = ord - addr->first_ordinal;
    // buf is scratch until the end: only the bytes below each key's length are its own. It
    // keeps 16 bytes of slack so short suffixes are copied as one fixed-size move.
    constexpr std::size_t kSlack = 16;
    std::uint64_t i = 0;
    if (!block->restarts.empty()) {
      const std::size_t r = static_cast<std::size_t>(
          std::min<std::uint64_t>(n / kRestartEvery, block->restarts.size() - 1));
      const auto& restart = block->restarts[r];
      if (buf.size() < restart.key_len + kSlack) buf.resize(restart.key_len + kSlack);
      if (restart.key_len > 0) {
        std::memcpy(buf.data(), block->restart_keys.data() + restart.key_at, restart.key_len);
      }
      i = static_cast<std::uint64_t>(r) * kRestartEvery;
      if (i == n) {
        buf.resize(restart.key_len);
        return true;
      }
      ++i;
      scan.resume(restart.next_header, restart.key_len, i);
    }
    for (;; ++i) {
      if (!scan.next()) {
        KV_TRY(scan.status());
        buf.clear();
        return false;
      }
      const std::size_t len = scan.key_len();
      if (buf.size() < len + kSlack) buf.resize(std::max(len + kSlack, buf.size() * 2));
      std::uint8_t* dst = buf.data() + scan.keep();
      if (scan.suffix_len() < kSlack && scan.readable_from_suffix() >= kSlack) {
        std::memcpy(dst, scan.suffix_data(), kSlack);
      } else if (scan.suffix_len() > 0) {
        std::memcpy(dst, scan.suffix_data(), scan.suffix_len());
      }
      if (i == n) {
        buf.resize(len);
        return true;
      }
    }
  }

  // Found(ordinal of key) or Next(ordinal of the first greater key). Above the last block key
  // the answer is Next(2^64 - 1), not term_count(): callers compare, they do no arithmetic.
  IoResult<OrdLookup> term_ord_or_next(Key key) const {
    const auto addr = KV_TRY(t_.index.get_block_with_key(key));
    if (!addr) return OrdLookup::next(kNoBlock);
    const auto block = KV_TRY(block_body(*addr));
    VR values;
    auto scan = KV_TRY(scan_keys(block->body, values));
    std::size_t matched = 0;
    std::uint64_t ord = 0;
    if (!block->restarts.empty()) {
      const auto& rs = block->restarts;
      const auto restart_key = [&](const DecodedBlock::Restart& r) {
        return Key(block->restart_keys.data() + r.key_at, r.key_len);
      };
      // The last restart key at or below key: the answer lies within the keys that follow it.
      const auto it = std::partition_point(rs.begin(), rs.end(), [&](const DecodedBlock::Restart& r) {
        const Key k = restart_key(r);
        return !std::lexicographical_compare(key.begin(), key.end(), k.begin(), k.end());
      });
      if (it == rs.begin()) return OrdLookup::next(addr->first_ordinal);
      const auto& r = *(it - 1);
      const Key k = restart_key(r);
      ord = static_cast<std::uint64_t>(it - 1 - rs.begin()) * kRestartEvery;
      if (std::ranges::equal(k, key)) return OrdLookup::found(addr->first_ordinal + ord);
      matched = static_cast<std::size_t>(std::ranges::mismatch(k, key).in1 - k.begin());
      ++ord;
      scan.resume(r.next_header, r.key_len, ord);
    }
    auto r = KV_TRY(scan_up_to_or_next(key, scan, matched, ord));
    r.ord += addr->first_ordinal;
    return r;
  }
  IoResult<OrdLookup> term_ord_or_next(std::string_view key) const {
    return term_ord_or_next(wendrix_fst::raw::key_of(key));
  }

  // Compares each decoded key with key from the prefix lengths alone, never rebuilding keys.
  // Starts either at a block's first key, or after a key below key with which it shares
  // `matched` bytes and whose successor has ordinal `ord` (ordinals relative to the block).
  template <class Keys>
  static IoResult<OrdLookup> scan_up_to_or_next(Key key, Keys& keys, std::size_t matched = 0,
                                                std::uint64_t ord = 0) {
    while (keys.next()) {
      const std::size_t keep = keys.keep();
      if (keep > matched) {
        ++ord;
        continue;
      }
      if (keep < matched) return OrdLookup::next(ord);
      const auto suffix = keys.suffix();
      bool is_lower = false;
      for (std::uint8_t b : suffix) {
        if (matched == key.size()) break;
        if (b == key[matched]) {
          ++matched;
          continue;
        }
        if (b < key[matched]) {
          is_lower = true;
          break;
        }
        return OrdLookup::next(ord);
      }
      if (!is_lower && matched == key.size()) {
        return keep + suffix.size() == key.size() ? OrdLookup::found(ord) : OrdLookup::next(ord);
      }
      ++ord;
    }
    KV_TRY(keys.status());
    return OrdLookup::next(ord);
  }

  // As scan_up_to_or_next, over the keys a reader has not yet read.
  static IoResult<OrdLookup> decode_up_to_or_next(Key key, DeltaReader<VR>& reader) {
    struct Keys {
      DeltaReader<VR>& r;
      std::optional<wendrix_common::IoError> error;
      bool next() {
        auto more = r.advance();
        if (!more) error.emplace(std::move(more).error());
        return more && *more;
      }
      IoResult<void> status() const {
        if (error) return std::unexpected(*error);
        return {};
      }
      std::size_t keep() const { return r.kept_prefix_len(); }
      std::span<const std::uint8_t> suffix() const { return r.suffix(); }
    } keys{reader, std::nullopt};
    return scan_up_to_or_next(key, keys);
  }

  IoResult<std::pair<OrdBound, OrdBound>> term_bounds_to_ord(const KeyBound& lower,
                                                              const KeyBound& upper) const {
    std::pair<OrdBound, OrdBound> out;
    if (lower.kind != BoundKind::kUnbounded) {
      const auto r = KV_TRY(term_ord_or_next(lower.key));
      const bool exclusive = lower.kind == BoundKind::kExcluded && r.kind == OrdLookup::Kind::Found;
      out.first = {exclusive ? BoundKind::kExcluded : BoundKind::kIncluded, r.ord};
    }
    if (upper.kind != BoundKind::kUnbounded) {
      const auto r = KV_TRY(term_ord_or_next(upper.key));
      const bool inclusive = upper.kind == BoundKind::kIncluded && r.kind == OrdLookup::Kind::Found;
      out.second = {inclusive ? BoundKind::kIncluded : BoundKind::kExcluded, r.ord};
    }
    return out;
  }

  // Calls back once per ordinal (non-decreasing), with its key; stops at an ordinal beyond the
  // last key.
  IoResult<void> sorted_ords_to_terms(std::span<const std::uint64_t> ords,
                                      const std::function<void(Key)>& callback) const {
    if (ords.empty()) return {};
    std::optional<BlockAddr> current;
    DeltaReader<VR> reader;
    std::vector<std::uint8_t> key;
    std::uint64_t next_ord = 0;  // the ordinal of the next key to decode
    const auto enter_block = [&](std::uint64_t ord) -> IoResult<void> {
      const auto addr = t_.index.get_block(t_.index.get_block_with_ord(ord));
      if (!addr || addr->first_ordinal > ord) return std::unexpected(sstable_corruption());
      if (current && *current == *addr) return {};
      current = addr;
      reader = KV_TRY(read_block(*addr));
      key.clear();
      next_ord = addr->first_ordinal;
      return {};
    };
    for (std::size_t i = 0; i < ords.size(); ++i) {
      const std::uint64_t ord = ords[i];
      if (i > 0 && ord < ords[i - 1]) {
        base::stop_thread("Ordinals were not sorted: received " + std::to_string(ord) + " after " +
                          std::to_string(ords[i - 1]));
      }
      if (i == 0 || ord > ords[i - 1]) KV_TRY(enter_block(ord));
      while (next_ord <= ord) {
        if (!KV_TRY(reader.advance())) return {};
        key.resize(reader.kept_prefix_len());
        key.insert(key.end(), reader.suffix().begin(), reader.suffix().end());
        ++next_ord;
      }
      callback(key);
    }
    return {};
  }

  template <wendrix_fst::Automaton A>
  StreamerBuilder<S, A> stream_builder(A aut) const {
    return StreamerBuilder<S, A>(*this, std::move(aut));
  }
  StreamerBuilder<S, wendrix_fst::MatchAll> range() const { return stream_builder(wendrix_fst::MatchAll{}); }
  IoResult<Streamer<S, wendrix_fst::MatchAll>> stream() const { return range().into_stream(); }

 private:
  Dictionary(OpenedTable t, const DictionaryOptions& options) : t_(std::move(t)) {
    if (options.block_cache_bytes > 0) cache_ = std::make_shared<BlockCache>(options.block_cache_bytes);
  }

  // The keys of a decoded body, past the values section that values now holds.
  static IoResult<BlockKeyScan> scan_keys(const std::vector<std::uint8_t>& body, VR& values) {
    const std::size_t used = KV_TRY(values.load(body));
    if (used > body.size()) return std::unexpected(block_damage("values run past the block"));
    return BlockKeyScan(std::span<const std::uint8_t>(body).subspan(used), values.size());
  }

  // Decodes every key of a block about to be cached, refusing damage, and keeps its restarts.
  static IoResult<void> index_block(DecodedBlock& block) {
    VR values;
    auto scan = KV_TRY(scan_keys(block.body, values));
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; scan.next(); ++i) {
      key.resize(scan.keep());
      key.insert(key.end(), scan.suffix().begin(), scan.suffix().end());
      if (i % kRestartEvery == 0) {
        block.restarts.push_back({static_cast<std::uint32_t>(scan.offset()),
                                  static_cast<std::uint32_t>(block.restart_keys.size()),
                                  static_cast<std::uint32_t>(key.size())});
        block.restart_keys.insert(block.restart_keys.end(), key.begin(), key.end());
      }
    }
    KV_TRY(scan.status());
    block.restarts.shrink_to_fit();
    block.restart_keys.shrink_to_fit();
    return {};
  }

  OpenedTable t_;
  std::shared_ptr<BlockCache> cache_;
};

template <class S, wendrix_fst::Automaton A>
IoResult<Streamer<S, A>> StreamerBuilder<S, A>::into_stream() const {
  using VR = typename S::ValueReader;
  constexpr std::uint64_t kMax = Dictionary<S>::kNoBlock;
  const SSTableIndex& index = dict_.index();
  const bool has_lower = lower_.kind != BoundKind::kUnbounded;
  const bool has_upper = upper_.kind != BoundKind::kUnbounded;
  std::vector<std::pair<std::uint64_t, BlockAddr>> blocks;
  std::uint64_t first = 0, last = kMax;
  if constexpr (std::is_same_v<A, wendrix_fst::MatchAll>) {
    bool is_empty = false;
    if (has_lower) {
      const auto f = KV_TRY(index.locate_with_key(lower_.key));
      if (!f) is_empty = true; else first = *f;
    }
    std::optional<std::uint64_t> upper_block;
    if (has_upper) upper_block = KV_TRY(index.locate_with_key(upper_.key));
    if (upper_block) last = *upper_block;
    if (limit_ && !is_empty) {
      const std::uint64_t b = has_lower ? first + 1 : 0;
      if (const auto addr = index.get_block(b)) {
        const std::uint64_t t = addr->first_ordinal + *limit_;
        const std::uint64_t limited = index.get_block_with_ord(t < addr->first_ordinal ? kMax : t);
        last = upper_block ? std::min(limited, *upper_block) : limited;
      }
    }
    if (!is_empty && first <= last) {
      index.for_each_block_from(first, last, [&](std::uint64_t n, const BlockAddr& a) {
        blocks.emplace_back(n, a);
        return true;
      });
    }
  } else {
    if (has_lower) first = KV_TRY(index.locate_with_key(lower_.key)).value_or(kMax);
    if (has_upper) last = KV_TRY(index.locate_with_key(upper_.key)).value_or(kMax);
    BlockIter<A> it(index, aut_);
    while (auto item = it.next()) {
      if (item->first > last) break;
      if (item->first >= first) blocks.push_back(*item);
    }
    KV_TRY(it.status());
  }
  std::vector<std::uint64_t> block_ords;
  block_ords.reserve(blocks.size());
  for (const auto& [n, a] : blocks) block_ords.push_back(a.first_ordinal);
  auto chunks = KV_TRY(read_block_runs(dict_.data(), std::move(blocks), first, last));
  return Streamer<S, A>(aut_, DeltaReader<VR>(BlockReader(std::move(chunks))), lower_, upper_,
                        std::move(block_ords));
}

}  // namespace wendrix_sstable
