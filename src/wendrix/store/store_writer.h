#pragma once
// Writes a segment's `.store` file (layout: store_format.h). Documents are appended to an open
// block; once the block's bytes plus 8 bytes per document exceed the block size it is closed,
// compressed and written, and its checkpoint joins the skip index. Compression and file writes
// run on the adding thread or on "docstore-compressor-thread", fed by a channel of 16 messages.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "wendrix/directory/directory.h"
#include "wendrix/schema/document/compact_doc.h"
#include "wendrix/schema/schema.h"
#include "wendrix/store/skip_index.h"
#include "wendrix/store/store_format.h"
#include "wendrix/store/store_reader.h"
#include "wendrix_common/writer.h"

namespace wendrix::store {

using directory::WritePtr;

// Owns the output: writes stored blocks, keeps the skip index and finishes the file.
class BlockCompressorImpl {
 public:
  BlockCompressorImpl(StoreCompressor compressor, WritePtr output)
      : compressor_(compressor), output_(std::move(output)) {}

  // block is a closed raw block of num_docs_in_block >= 1 documents.
  IoResult<void> compress_block_and_write(Bytes block, std::uint32_t num_docs_in_block);
  IoResult<void> register_checkpoint(const Checkpoint& checkpoint);
  // Appends every block of another store unchanged, renumbering its documents from here.
  IoResult<void> stack(StoreReader reader);
  // Writes skip index and trailer and terminates the output.
  IoResult<void> close() &&;

 private:
  StoreCompressor compressor_;
  std::uint32_t first_doc_in_block_ = 0;
  SkipIndexBuilder skip_index_builder_;
  std::vector<std::uint8_t> intermediary_buffer_;
  wendrix_common::CountingWriter<WritePtr> output_;
};

struct CompressBlock {
  std::vector<std::uint8_t> block;
  std::uint32_t num_docs_in_block = 0;
};
struct StackStore {
  StoreReader reader;
};
using BlockCompressorMessage = std::variant<CompressBlock, StackStore>;

// Forwards blocks to the compressor thread, which owns the BlockCompressorImpl. Destroyed
// without close, it stops the thread, joins it and leaves the file unterminated.
class DedicatedThreadBlockCompressorImpl {
 public:
  static IoResult<std::unique_ptr<DedicatedThreadBlockCompressorImpl>> new_(
      BlockCompressorImpl compressor);
  ~DedicatedThreadBlockCompressorImpl();
  DedicatedThreadBlockCompressorImpl(const DedicatedThreadBlockCompressorImpl&) = delete;
  DedicatedThreadBlockCompressorImpl& operator=(const DedicatedThreadBlockCompressorImpl&) = delete;

  // Hands the closed block itself to the thread and leaves in its place an empty buffer, one the
  // thread has handed back if any. On failure the block is left as it was.
  IoResult<void> send_block(std::vector<std::uint8_t>& block, std::uint32_t num_docs_in_block);
  // Waits while 16 messages are queued; fails when the thread has ended.
  IoResult<void> send(BlockCompressorMessage message);
  // No more messages: the thread finishes the queue, closes the file and is joined.
  IoResult<void> close();

  struct Outcome {
    std::atomic<bool> is_abandoned{false};
    std::optional<IoResult<void>> result;  // absent when the thread ended by an exception
  };

 private:
  DedicatedThreadBlockCompressorImpl() = default;
  IoResult<void> harvest_thread_result();

  std::optional<base::Sender<BlockCompressorMessage>> sender_;
  std::optional<base::Receiver<std::vector<std::uint8_t>>> recycled_;
  std::optional<std::thread> join_handle_;
  std::shared_ptr<Outcome> outcome_;
};

class StoreWriter {
 public:
  static IoResult<StoreWriter> new_(WritePtr output, StoreCompressor compressor,
                                    std::size_t block_size, bool dedicated_thread);
  StoreWriter(StoreWriter&&) noexcept = default;
  StoreWriter& operator=(StoreWriter&&) noexcept = default;

  // Appends the document's stored field values. A failure, also one to write the block the
  // document closes, leaves the open block as it was before the document.
  IoResult<void> add_document(const schema::document::CompactDoc& document,
                              const schema::Schema& schema);
  // Appends a document already in its stored form (taken from another store), as add_document.
  IoResult<void> add_raw_document(Bytes document);
  // Appends all blocks of another store, which must use the same compressor and hold no deleted
  // documents. The open block is written first.
  IoResult<void> stack(StoreReader reader);
  // Closes the open block, if it holds a document; on failure it is kept as it was.
  IoResult<void> send_current_block_to_compressor();
  IoResult<void> close() &&;

  StoreCompressor compressor() const { return compressor_; }
  // Bytes held for the open block: its buffer's capacity and 4 bytes per offset slot.
  std::size_t mem_usage() const { return current_block_.capacity() + 4 * doc_pos_.capacity(); }

 private:
  StoreWriter(StoreCompressor compressor, std::size_t block_size)
      : compressor_(compressor), block_size_(block_size) {}
  // start: where the document's bytes begin in the open block.
  IoResult<void> after_document_added(std::size_t start);

  StoreCompressor compressor_;
  std::size_t block_size_;
  std::vector<std::uint8_t> current_block_;
  std::vector<std::uint32_t> doc_pos_;
  std::uint32_t num_docs_in_current_block_ = 0;
  std::unique_ptr<BlockCompressorImpl> inline_compressor_;
  std::unique_ptr<DedicatedThreadBlockCompressorImpl> dedicated_compressor_;
};

}  // namespace wendrix::store
