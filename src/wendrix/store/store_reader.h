#pragma once
// Reads the stored documents of one segment's `.store` file (layout: store_format.h): the skip
// index locates a document's block, the block is read and decompressed through a small cache of
// recently used blocks, and the document's bytes are handed out as a view into its block.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "wendrix/error.h"
#include "wendrix/fastfield/alive_bitset.h"
#include "wendrix/store/skip_index.h"
#include "wendrix/store/store_format.h"
#include "wendrix_common/file_slice.h"
#include "wendrix_common/owned_bytes.h"

namespace wendrix::store {

using wendrix_common::ByteRange;
using wendrix_common::FileSlice;

// Least-recently-used decompressed blocks by their start offset. The lock is held only for a
// lookup or an insertion, never while a block is read or decompressed.
class BlockCache {
 public:
  explicit BlockCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<OwnedBytes> get(std::uint64_t block_start);
  // Replaces an entry of the same offset; a full cache first drops its least recently used one.
  void put(std::uint64_t block_start, OwnedBytes block);
  std::size_t len() const;

 private:
  using Entries = std::list<std::pair<std::uint64_t, OwnedBytes>>;  // most recent first
  const std::size_t capacity_;
  mutable std::mutex mu_;
  Entries entries_;
  std::unordered_map<std::uint64_t, Entries::iterator> index_;
};

struct CacheStats {
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::size_t num_entries = 0;
};

class StoreReader {
 public:
  class RawIter;

  // body is the file without its footer. A cache capacity of 0 means no cache.
  static Result<StoreReader> open(FileSlice body, std::size_t cache_num_blocks);

  Result<OwnedBytes> get_document_bytes(std::uint32_t doc_id) const;
  // The decompressed raw block of a bottom-layer checkpoint.
  Result<OwnedBytes> read_block(const Checkpoint& checkpoint) const;
  // The range of the document at position pos of a raw block.
  static Result<ByteRange> block_read_index(const OwnedBytes& block, std::uint32_t pos);
  // Every live document's bytes in id order; alive null means every document is alive. An item
  // that fails does not end the iteration.
  RawIter iter_raw(const fastfield::AliveBitSet* alive) const;

  StoreCompressor compressor() const { return compressor_; }
  std::uint32_t doc_store_version() const { return doc_store_version_; }
  const FileSlice& data() const { return data_; }
  const SkipIndex& skip_index() const { return *skip_index_; }
  CacheStats cache_stats() const;

 private:
  StoreReader(StoreCompressor compressor, std::uint32_t version, FileSlice data,
              std::shared_ptr<const SkipIndex> skip_index, std::size_t cache_num_blocks);

  StoreCompressor compressor_;
  std::uint32_t doc_store_version_;
  FileSlice data_;
  std::shared_ptr<const SkipIndex> skip_index_;
  std::unique_ptr<BlockCache> cache_;
  // Heap-held so the reader stays movable.
  std::unique_ptr<std::atomic<std::uint64_t>> cache_hits_;
  std::unique_ptr<std::atomic<std::uint64_t>> cache_misses_;
};

class StoreReader::RawIter {
 public:
  std::optional<Result<OwnedBytes>> next();

 private:
  friend class StoreReader;
  RawIter(const StoreReader& reader, const fastfield::AliveBitSet* alive);
  void load_current_block();

  const StoreReader* reader_;
  const fastfield::AliveBitSet* alive_;
  LayerCursor checkpoints_;
  std::uint32_t num_docs_ = 0;
  std::uint32_t next_doc_ = 0;
  std::uint32_t pos_in_block_ = 0;
  std::optional<Checkpoint> current_;
  // The block of current_, or the kind of the error that reading it gave.
  std::expected<OwnedBytes, wendrix_common::IoErrorKind> block_;
};

}  // namespace wendrix::store
