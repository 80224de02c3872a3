/*
 * Collects documents in an open block, adds a footer of start offsets when the block closes, has
 * it compressed and written, and ends the file with the skip index and a trailer. StoreWriter
 * works through a BlockCompressorImpl, called directly or moved onto a thread; either way blocks
 * and stacked stores are handled in the order they were handed over, which gives documents their
 * numbers. With the thread, a write error surfaces on a later call or at close. The output is
 * terminated only by a close in which each step succeeds.
 */
#include "wendrix/store/store_writer.h"

#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "base/thread.h"
#include "wendrix/schema/document/binary_codec.h"

namespace wendrix::store {
namespace {

using wendrix_common::IoError;
using wendrix_common::IoErrorKind;

constexpr std::size_t kChannelCapacity = 16;
// Block buffers come back from the compressor thread to be filled again: freeing them there and
// allocating anew here would make every block land on fresh pages.
constexpr std::size_t kRecycledBuffers = 17;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

IoResult<void> BlockCompressorImpl::compress_block_and_write(Bytes block,
                                                             std::uint32_t num_docs_in_block) {
  if (num_docs_in_block == 0) {
    return std::unexpected(IoError::other("internal error: a doc store block without documents"));
  }
  const Bytes stored = KV_TRY(compress_block(compressor_, block, intermediary_buffer_));
  // The output's byte counter, read before and after the write, gives the block's byte range, so
  // the checkpoint follows the stored length and not the raw one.
  const std::uint64_t start = output_.written_bytes();
  KV_TRY(output_.write_all(stored));
  const std::uint64_t end = output_.written_bytes();
  // Added in 64 bits, since a 32-bit sum could wrap and pass the check below. With 10 documents
  // written and 5 in this block, the range becomes 10..15.
  const std::uint64_t doc_end = std::uint64_t{first_doc_in_block_} + num_docs_in_block;
  if (doc_end > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError::invalid_data("a doc store holds fewer than 2^32 documents"));
  }
  return register_checkpoint(
      {{first_doc_in_block_, static_cast<std::uint32_t>(doc_end)}, {start, end}});
}

IoResult<void> BlockCompressorImpl::register_checkpoint(const Checkpoint& checkpoint) {
  KV_TRY(skip_index_builder_.add_checkpoint(checkpoint));
  first_doc_in_block_ = checkpoint.doc_range.end;
  return {};
}

IoResult<void> BlockCompressorImpl::stack(StoreReader reader) {
  // Both shifts are taken before anything is written, because the write moves the byte counter and
  // each registered checkpoint moves first_doc_in_block_. After 10 documents in 500 bytes, a
  // checkpoint for documents 0..4 in bytes 0..200 is registered as 10..14 and 500..700.
  const std::uint64_t doc_shift = first_doc_in_block_;
  const std::uint64_t byte_shift = output_.written_bytes();
  const auto data = KV_TRY(reader.data().read_bytes());
  KV_TRY(output_.write_all(data.as_slice()));
  LayerCursor checkpoints = reader.skip_index().checkpoints();
  while (std::optional<Checkpoint> c = checkpoints.next()) {
    if (doc_shift + c->doc_range.end > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(IoError::invalid_data("a doc store holds fewer than 2^32 documents"));
    }
    KV_TRY(
        register_checkpoint({{static_cast<std::uint32_t>(c->doc_range.start + doc_shift),
                              static_cast<std::uint32_t>(c->doc_range.end + doc_shift)},
                             {c->byte_range.start + byte_shift, c->byte_range.end + byte_shift}}));
  }
  return {};
}

IoResult<void> BlockCompressorImpl::close() && {
  StoreTrailer trailer;
  // Read before the index is serialized, so it marks where the blocks end and the index begins. A
  // failing step below returns before terminate.
  trailer.skip_index_offset = output_.written_bytes();
  trailer.compressor_id = static_cast<std::uint8_t>(compressor_);
  KV_TRY(std::move(skip_index_builder_).serialize_into(output_));
  const auto trailer_bytes = trailer.serialize();
  KV_TRY(output_.write_all(trailer_bytes));
  KV_TRY(output_.flush());
  WritePtr output = std::move(output_).finish();
  return wendrix_common::terminate(
      std::unique_ptr<wendrix_common::TerminatingWrite>(std::move(output)));
}

IoResult<std::unique_ptr<DedicatedThreadBlockCompressorImpl>>
DedicatedThreadBlockCompressorImpl::new_(BlockCompressorImpl compressor) {
  std::unique_ptr<DedicatedThreadBlockCompressorImpl> self(new DedicatedThreadBlockCompressorImpl);
  auto [tx, rx] = base::channel<BlockCompressorMessage>(kChannelCapacity);
  auto [recycle_tx, recycle_rx] = base::channel<std::vector<std::uint8_t>>(kRecycledBuffers);
  self->outcome_ = std::make_shared<Outcome>();
  auto thread_body = [rx = std::move(rx), recycle = std::move(recycle_tx), outcome = self->outcome_,
                      compressor = std::move(compressor)]() mutable {
    IoResult<void> result;
    {
      // The receiver goes with the thread's end (or its first error), so a sender learns that
      // nobody is listening any more.
      base::Receiver<BlockCompressorMessage> receiver = std::move(rx);
      BlockCompressorImpl impl = std::move(compressor);
      while (true) {
        auto message = receiver.recv();
        // Checked after each recv, so an abandoned writer ends here whether a message was waiting
        // or the channel had closed. Without it the closed channel would read as a normal end and
        // finish the file.
        if (outcome->is_abandoned.load()) return;
        if (!message) {
          result = std::move(impl).close();
          break;
        }
        if (auto* block = std::get_if<CompressBlock>(&*message)) {
          result = impl.compress_block_and_write(block->block, block->num_docs_in_block);
          // clear keeps the capacity, which is what makes the buffer worth returning. try_send
          // does not wait for room, so the thread cannot stall on a caller that has stopped
          // collecting buffers.
          block->block.clear();
          (void)recycle.try_send(std::move(block->block));
        } else {
          result = impl.stack(std::move(std::get<StackStore>(*message).reader));
        }
        if (!result) break;
      }
    }
    // Set after the receiver and compressor are gone. The other side joins the thread before
    // reading it, so the plain optional needs no lock.
    outcome->result = std::move(result);
  };
  try {
    self->join_handle_ = base::spawn("docstore-compressor-thread", std::move(thread_body));
  } catch (const std::system_error& e) {
    return std::unexpected(IoError(wendrix_common::io_error_kind_from_errno(e.code().value()),
                                   e.what(), e.code().value()));
  }
  self->sender_.emplace(std::move(tx));
  self->recycled_.emplace(std::move(recycle_rx));
  return self;
}

DedicatedThreadBlockCompressorImpl::~DedicatedThreadBlockCompressorImpl() {
  // The flag comes before the sender's reset: in the other order the thread could see the channel
  // close first and write the index and trailer. After a close there is no handle left to join.
  if (outcome_) outcome_->is_abandoned.store(true);
  sender_.reset();
  if (join_handle_ && join_handle_->joinable()) join_handle_->join();
}

IoResult<void> DedicatedThreadBlockCompressorImpl::send_block(std::vector<std::uint8_t>& block,
                                                              std::uint32_t num_docs_in_block) {
  if (!sender_) return std::unexpected(IoError::other("Thread already joined."));
  std::vector<std::uint8_t> next;
  if (recycled_) {
    if (auto reused = recycled_->try_recv()) next = std::move(*reused);
  }
  // The next block grows as large as this one: a new buffer is not grown step by step.
  if (next.capacity() < block.capacity()) next.reserve(block.capacity());
  next.clear();
  next.swap(block);
  auto sent = sender_->send(CompressBlock{std::move(next), num_docs_in_block});
  if (sent) return {};
  // A refused message comes back inside the error, so the caller's bytes are restored, footer
  // included; StoreWriter then cuts the footer off.
  if (auto* returned = std::get_if<CompressBlock>(&sent.error())) block.swap(returned->block);
  KV_TRY(harvest_thread_result());
  return std::unexpected(IoError::other("Unidentified error."));
}

IoResult<void> DedicatedThreadBlockCompressorImpl::send(BlockCompressorMessage message) {
  if (!sender_) return std::unexpected(IoError::other("Thread already joined."));
  if (sender_->send(std::move(message))) return {};
  // Returns the thread's own error if it left one. That error is handed out once: later calls find
  // the handle gone and report a joined thread.
  KV_TRY(harvest_thread_result());
  return std::unexpected(IoError::other("Unidentified error."));
}

IoResult<void> DedicatedThreadBlockCompressorImpl::close() {
  sender_.reset();
  return harvest_thread_result();
}

IoResult<void> DedicatedThreadBlockCompressorImpl::harvest_thread_result() {
  if (!join_handle_) return std::unexpected(IoError::other("Thread already joined."));
  // The handle is taken out so that a second call fails above instead of joining twice.
  std::thread handle = std::move(*join_handle_);
  join_handle_.reset();
  handle.join();
  if (!outcome_->result) return std::unexpected(IoError::other("Compressing thread panicked."));
  return *outcome_->result;
}

IoResult<StoreWriter> StoreWriter::new_(WritePtr output, StoreCompressor compressor,
                                        std::size_t block_size, bool dedicated_thread) {
  StoreWriter writer(compressor, block_size);
  BlockCompressorImpl impl(compressor, std::move(output));
  if (dedicated_thread) {
    writer.dedicated_compressor_ =
        KV_TRY(DedicatedThreadBlockCompressorImpl::new_(std::move(impl)));
  } else {
    writer.inline_compressor_ = std::make_unique<BlockCompressorImpl>(std::move(impl));
  }
  return writer;
}

IoResult<void> StoreWriter::after_document_added(std::size_t start) {
  ++num_docs_in_current_block_;
  // The caller has already pushed the offset, so doc_pos_ includes the new document. With a block
  // size of 108, one document of 100 bytes stays open (100 + 8 = 108), and another of 1 byte
  // closes the block (101 + 16 = 117).
  if (current_block_.size() + 8 * doc_pos_.size() > block_size_) {
    if (auto sent = send_current_block_to_compressor(); !sent) {
      // The document is not added: it leaves the block it would have closed.
      --num_docs_in_current_block_;
      doc_pos_.pop_back();
      current_block_.resize(start);
      return sent;
    }
  }
  return {};
}

IoResult<void> StoreWriter::add_document(const schema::document::CompactDoc& document,
                                         const schema::Schema& schema) {
  const std::size_t start = current_block_.size();
  if (start > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError::invalid_data("doc store block exceeds 4 GiB"));
  }
  // A failed write may have left part of the document, so the block is cut back to start. The
  // offset is pushed only on success and needs no undoing.
  if (auto written = schema::document::write_stored_document(document, schema, current_block_);
      !written) {
    current_block_.resize(start);
    return std::unexpected(std::move(written).error());
  }
  doc_pos_.push_back(static_cast<std::uint32_t>(start));
  return after_document_added(start);
}

// document must not point into the open block, as the insert may move that buffer.
IoResult<void> StoreWriter::add_raw_document(Bytes document) {
  const std::size_t start = current_block_.size();
  if (start > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError::invalid_data("doc store block exceeds 4 GiB"));
  }
  doc_pos_.push_back(static_cast<std::uint32_t>(start));
  current_block_.insert(current_block_.end(), document.begin(), document.end());
  return after_document_added(start);
}

IoResult<void> StoreWriter::send_current_block_to_compressor() {
  // Counted by documents, not bytes: a block holding only empty documents still holds them.
  if (doc_pos_.empty()) return {};
  // Marks where the footer begins, so a failed hand-over can remove it and a retry does not append
  // a second one. For "ab" and "cde" the footer is the offsets 0 and 2 and the count 2, making 5 +
  // 8 + 4 = 17 bytes.
  const std::size_t docs_len = current_block_.size();
  for (std::uint32_t pos : doc_pos_) put_u32(current_block_, pos);
  put_u32(current_block_, static_cast<std::uint32_t>(doc_pos_.size()));
  IoResult<void> sent;
  if (inline_compressor_) {
    sent = inline_compressor_->compress_block_and_write(current_block_, num_docs_in_current_block_);
  } else {
    sent = dedicated_compressor_->send_block(current_block_, num_docs_in_current_block_);
  }
  if (!sent) {
    current_block_.resize(docs_len);
    return sent;
  }
  current_block_.clear();
  doc_pos_.clear();
  num_docs_in_current_block_ = 0;
  return {};
}

IoResult<void> StoreWriter::stack(StoreReader reader) {
  // The open block goes first so its documents keep lower numbers than the stacked ones. With the
  // thread, success below only means that the store was queued.
  KV_TRY(send_current_block_to_compressor());
  if (inline_compressor_) return inline_compressor_->stack(std::move(reader));
  return dedicated_compressor_->send(StackStore{std::move(reader)});
}

IoResult<void> StoreWriter::close() && {
  KV_TRY(send_current_block_to_compressor());
  if (inline_compressor_) {
    BlockCompressorImpl impl = std::move(*inline_compressor_);
    inline_compressor_.reset();
    return std::move(impl).close();
  }
  std::unique_ptr<DedicatedThreadBlockCompressorImpl> dedicated = std::move(dedicated_compressor_);
  return dedicated->close();
}

}  // namespace wendrix::store
