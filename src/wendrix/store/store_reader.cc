/*
 * Serves stored documents from a store body whose parts are found from the end backwards: the
 * trailer gives the offset of the skip index, and everything before that offset is blocks. Opening
 * loads the trailer and the skip index; block bytes are read later, on demand. A lookup goes from
 * checkpoint to block to position within the block, and ends in a slice of the decompressed bytes.
 * Iteration walks the checkpoints in step with the document ids and holds one block at a time.
 * Both paths share read_block, and so the cache and its counters.
 */
#include "wendrix/store/store_reader.h"

#include <string>

#include "base/result.h"

namespace wendrix::store {
namespace {

using wendrix_common::IoError;
using wendrix_common::IoErrorKind;

// Puts the value together byte by byte, so neither the alignment of p nor the byte order of the
// host matters. E8 03 00 00 gives 0x3E8 = 1000. The caller has checked that four bytes are there.
std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

WendrixError corruption(std::string message) {
  return DataCorruption::comment_only("doc store: " + std::move(message));
}

}  // namespace

std::optional<OwnedBytes> BlockCache::get(std::uint64_t block_start) {
  std::lock_guard lock(mu_);
  auto it = index_.find(block_start);
  if (it == index_.end()) return std::nullopt;
  // splice relinks the node without moving it, so the iterators held in index_ stay valid. Moving
  // each hit to the front is what makes the back entry the least recently used.
  if (it->second != entries_.begin()) entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

// The capacity must be at least 1: with 0 the eviction would touch the back of an empty list.
// StoreReader keeps to this by creating no cache at all for 0.
void BlockCache::put(std::uint64_t block_start, OwnedBytes block) {
  std::lock_guard lock(mu_);
  // Two threads can miss on the same block and both read it, because read_block does not hold the
  // lock in between. The second put then lands here, and no second list entry arises for the key.
  if (auto it = index_.find(block_start); it != index_.end()) {
    it->second->second = std::move(block);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  if (entries_.size() >= capacity_) {
    // The key is read out of the last node, so the index entry has to go before the node does.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(block_start, std::move(block));
  index_.emplace(block_start, entries_.begin());
}

std::size_t BlockCache::len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

StoreReader::StoreReader(StoreCompressor compressor, std::uint32_t version, FileSlice data,
                         std::shared_ptr<const SkipIndex> skip_index, std::size_t cache_num_blocks)
    : compressor_(compressor),
      doc_store_version_(version),
      data_(std::move(data)),
      skip_index_(std::move(skip_index)),
      cache_(cache_num_blocks > 0 ? std::make_unique<BlockCache>(cache_num_blocks) : nullptr),
      cache_hits_(std::make_unique<std::atomic<std::uint64_t>>(0)),
      cache_misses_(std::make_unique<std::atomic<std::uint64_t>>(0)) {}

Result<StoreReader> StoreReader::open(FileSlice body, std::size_t cache_num_blocks) {
  // A body of exactly 28 bytes passes and leaves rest empty.
  if (body.len() < StoreTrailer::kSize) {
    return std::unexpected(WendrixError(
        IoError(IoErrorKind::kUnexpectedEof,
                "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=" +
                    std::to_string(body.len()) + ").")));
  }
  auto [rest, trailer_slice] = KV_TRY(body.split_from_end(StoreTrailer::kSize));
  const OwnedBytes trailer_bytes = KV_TRY(trailer_slice.read_bytes());
  const StoreTrailer trailer =
      StoreTrailer::deserialize(std::span<const std::uint8_t, StoreTrailer::kSize>(
          trailer_bytes.data(), StoreTrailer::kSize));
  if (trailer.doc_store_version != 1 && trailer.doc_store_version != 2) {
    return std::unexpected(WendrixError(IoError::invalid_data(
        "Invalid doc store version " + std::to_string(trailer.doc_store_version))));
  }
  const std::optional<StoreCompressor> compressor = store_compressor_from_id(trailer.compressor_id);
  if (!compressor) {
    return std::unexpected(WendrixError(
        IoError::invalid_data("unknown compressor id " + std::to_string(trailer.compressor_id))));
  }
  // Compared with rest, not body, so the skip index cannot begin inside the trailer. An offset
  // equal to rest.len() is accepted and gives an empty skip index slice. The check comes before
  // the narrowing to size_t below.
  if (trailer.skip_index_offset > rest.len()) {
    return std::unexpected(
        corruption("skip_index_offset " + std::to_string(trailer.skip_index_offset) +
                   " lies past the end of the body (" + std::to_string(rest.len()) + " bytes)"));
  }
  // The blocks part ends where the skip index starts, so data_.len() is the bound that read_block
  // holds checkpoints against.
  auto [data, skip_slice] = KV_TRY(rest.split(static_cast<std::size_t>(trailer.skip_index_offset)));
  OwnedBytes skip_bytes = KV_TRY(skip_slice.read_bytes());
  SkipIndex skip_index = KV_TRY(SkipIndex::load(std::move(skip_bytes)));
  return StoreReader(*compressor, trailer.doc_store_version, std::move(data),
                     std::make_shared<const SkipIndex>(std::move(skip_index)), cache_num_blocks);
}

// The three values are read one after another, so under concurrent lookups they need not belong to
// the same moment.
CacheStats StoreReader::cache_stats() const {
  return {cache_hits_->load(), cache_misses_->load(), cache_ ? cache_->len() : 0};
}

Result<OwnedBytes> StoreReader::read_block(const Checkpoint& checkpoint) const {
  const std::uint64_t start = checkpoint.byte_range.start;
  if (cache_) {
    if (std::optional<OwnedBytes> hit = cache_->get(start)) {
      // Relaxed order is enough, as no other data is published through the counters.
      cache_hits_->fetch_add(1, std::memory_order_relaxed);
      return std::move(*hit);
    }
    cache_misses_->fetch_add(1, std::memory_order_relaxed);
  }
  // Together the two conditions give start <= end <= data_.len(), which the read below needs.
  // Checkpoints come from the file, so neither can be assumed.
  if (checkpoint.byte_range.end < start || checkpoint.byte_range.end > data_.len()) {
    return std::unexpected(corruption("block " + checkpoint.debug_string() +
                                      " lies outside the blocks (" + std::to_string(data_.len()) +
                                      " bytes)"));
  }
  const OwnedBytes stored = KV_TRY(data_.read_bytes_slice(
      {static_cast<std::size_t>(start), static_cast<std::size_t>(checkpoint.byte_range.end)}));
  std::vector<std::uint8_t> raw = KV_TRY(decompress_block(compressor_, stored.as_slice()));
  OwnedBytes block(std::move(raw));
  // Reached only after a successful read and decompression. A failed block is not cached, and the
  // next lookup tries it again.
  if (cache_) cache_->put(start, block);
  return block;
}

// Works backwards from the count in the last four bytes. For the documents "ab" and "cde" the
// block has 5 + 8 + 4 = 17 bytes, the table starts at 17 - 4 - 8 = 5, and position 1 gives 2 to 5.
// The offsets are returned as stored, so the caller must check the range before slicing with it.
Result<ByteRange> StoreReader::block_read_index(const OwnedBytes& block, std::uint32_t pos) {
  const std::size_t len = block.len();
  if (len < 4) {
    return std::unexpected(corruption("block of " + std::to_string(len) +
                                      " bytes is too short for its document count"));
  }
  const std::uint32_t n = read_u32(block.data() + len - 4);
  if (pos > n) {
    return std::unexpected(WendrixError::internal_error("Attempted to read doc from wrong block"));
  }
  if (pos == n) return std::unexpected(WendrixError(IoError::unexpected_eof()));
  // Multiplied in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and pass. From
  // here on pos < n, so n is at least 1.
  if (static_cast<std::uint64_t>(n) * 4 > len - 4) {
    return std::unexpected(corruption("block of " + std::to_string(len) + " bytes cannot hold " +
                                      std::to_string(n) + " documents"));
  }
  const std::size_t table = len - 4 - 4 * static_cast<std::size_t>(n);
  const std::size_t start = read_u32(block.data() + table + 4 * pos);
  // The last document has no following start offset; it ends where the table begins.
  const std::size_t end = pos + 1 == n ? table : read_u32(block.data() + table + 4 * (pos + 1));
  return ByteRange{start, end};
}

Result<OwnedBytes> StoreReader::get_document_bytes(std::uint32_t doc_id) const {
  const std::optional<Checkpoint> checkpoint = KV_TRY(skip_index_->locate_checkpoint(doc_id));
  if (!checkpoint) {
    return std::unexpected(
        WendrixError::invalid_argument("Failed to lookup Doc #" + std::to_string(doc_id) + "."));
  }
  const OwnedBytes block = KV_TRY(read_block(*checkpoint));
  // Positions count from the first document of the block: document 5 in a block that covers 3 to 8
  // is at position 2.
  const ByteRange range = KV_TRY(block_read_index(block, doc_id - checkpoint->doc_range.start));
  if (range.start > range.end || range.end > block.len()) {
    return std::unexpected(corruption("document " + std::to_string(doc_id) + " range " +
                                      range.debug_string() + " does not fit its block of " +
                                      std::to_string(block.len()) + " bytes"));
  }
  return *block.slice(range);
}

// The iterator keeps pointers to this reader and to alive, so both must outlive it and the reader
// must not be moved meanwhile.
StoreReader::RawIter StoreReader::iter_raw(const fastfield::AliveBitSet* alive) const {
  return RawIter(*this, alive);
}

StoreReader::RawIter::RawIter(const StoreReader& reader, const fastfield::AliveBitSet* alive)
    : reader_(&reader),
      alive_(alive),
      checkpoints_(reader.skip_index().checkpoints()),
      block_(std::unexpected(IoErrorKind::kOther)) {
  // A separate cursor runs through the bottom layer once, and the end of the last checkpoint
  // becomes the document count. Without checkpoints it stays 0 and next() ends at once.
  LayerCursor all = reader.skip_index().checkpoints();
  while (auto c = all.next()) num_docs_ = c->doc_range.end;
  current_ = checkpoints_.next();
  load_current_block();
}

// Keeps a failure as its kind only, so next() can build a new error for each live document of the
// block without reading it again. Errors that are not IO errors, such as a checkpoint outside the
// blocks, become kInvalidData.
void StoreReader::RawIter::load_current_block() {
  if (!current_) return;
  auto block = reader_->read_block(*current_);
  if (block) {
    block_ = std::move(*block);
  } else {
    const SharedIoError* io = block.error().io_error();
    block_ = std::unexpected(io ? (*io)->kind : IoErrorKind::kInvalidData);
  }
}

std::optional<Result<OwnedBytes>> StoreReader::RawIter::next() {
  while (next_doc_ < num_docs_) {
    const std::uint32_t doc = next_doc_++;
    // A checkpoint that covers no document is passed over rather than read again.
    while (current_ && doc >= current_->doc_range.end) {
      current_ = checkpoints_.next();
      pos_in_block_ = 0;
      load_current_block();
    }
    // Advanced before the alive check, because deleted documents still occupy a position in the
    // block. If document 0 is deleted, document 1 must still be read at position 1. Counting from
    // 0 after each change of block relies on checkpoints that follow one another without gaps.
    const std::uint32_t pos = pos_in_block_++;
    if (alive_ && !alive_->is_alive(doc)) continue;
    // num_docs_ is the end of the last checkpoint, so the loop above stops there at the latest and
    // current_ is still set.
    if (!current_) {
      return Result<OwnedBytes>(std::unexpected(WendrixError(DataCorruption::comment_only(
          "the current checkpoint in the doc store iterator is none, this should never happen"))));
    }
    if (!block_) {
      return Result<OwnedBytes>(std::unexpected(
          WendrixError(IoError(block_.error(), "error when reading block in doc store"))));
    }
    auto range = block_read_index(*block_, pos);
    if (!range) return Result<OwnedBytes>(std::unexpected(std::move(range).error()));
    if (range->start > range->end || range->end > block_->len()) {
      return Result<OwnedBytes>(
          std::unexpected(corruption("document " + std::to_string(doc) + " range " +
                                     range->debug_string() + " does not fit its block")));
    }
    return Result<OwnedBytes>(*block_->slice(*range));
  }
  return std::nullopt;
}

}  // namespace wendrix::store
