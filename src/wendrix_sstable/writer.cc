/*
 * Holds the output side of a table: a buffer that counts bytes, the shortening of block keys, and
 * the writing of the index. While keys are inserted, each finished block's key is shortened
 * against the first key of the next block. Once the data blocks are out, the gathered keys and
 * addresses are written through the same counting buffer.
 */
#include "wendrix_sstable/writer.h"

#include "wendrix_fst/raw/builder.h"
#include "wendrix_sstable/block_addr_store.h"

namespace wendrix_sstable {

IoResult<void> CountingBufWriter::write_all(std::span<const std::uint8_t> bytes) {
  if (buf_.size() + bytes.size() > kOutputBufferLen) {
    // Buffered bytes go out first to keep the order; a piece as large as the buffer then skips it.
    KV_TRY(flush());
    if (bytes.size() >= kOutputBufferLen) {
      KV_TRY(out_->write_all(bytes));
      written_ += bytes.size();
      return {};
    }
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  // Bytes still in the buffer count as written, so offsets can be taken without a flush.
  written_ += bytes.size();
  return {};
}

IoResult<void> CountingBufWriter::flush() {
  if (!buf_.empty()) {
    KV_TRY(out_->write_all(buf_));
    buf_.clear();
  }
  return out_->flush();
}

wendrix_common::IoError fst_error_to_io_error(const wendrix_fst::Error& e) {
  if (!e.is_fst()) return e.io();
  return wendrix_common::IoError::other(e.to_string());
}

void tighten_block_key(std::vector<std::uint8_t>& k, std::span<const std::uint8_t> next) {
  // Equal keys stop the thread too. At a block start this is the check that keeps keys increasing
  // across the boundary.
  if (!std::lexicographical_compare(k.begin(), k.end(), next.begin(), next.end())) {
    base::stop_thread("Keys should be increasing. (" + quoted_key(k) + " > " + quoted_key(next) +
                      ")");
  }
  std::size_t i = 0;
  while (i < k.size() && i < next.size() && k[i] == next[i]) ++i;
  // k is a prefix of next, and anything shorter would sort below k, so it stays whole.
  if (i == k.size()) return;
  // k is already below next at byte i, so a later byte can be raised without reaching next. For
  // "abcde" and "abf", i is 2 and 'd' becomes 'e', giving "abce". A 0xFF byte cannot be raised and
  // is passed over; if no byte can be, k stays as it is.
  for (std::size_t j = i + 1; j < k.size(); ++j) {
    if (k[j] != 0xFF) {
      ++k[j];
      k.resize(j + 1);
      return;
    }
  }
}

std::string quoted_key(std::span<const std::uint8_t> key) {
  const std::string_view raw(reinterpret_cast<const char*>(key.data()), key.size());
  std::string lossy;
  for (std::size_t i = 0; i < raw.size();) base::append_utf8(lossy, base::next_code_point(raw, i));
  return base::debug_quoted(lossy);
}

namespace sstable_index_v3 {

IoResult<std::uint64_t> SSTableIndexBuilder::serialize(CountingBufWriter& out) const {
  // Nothing is written here, and the length 0 stands for a table without an index.
  if (blocks_.size() < 2) return 0;
  auto builder = wendrix_fst::raw::Builder::memory();
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    // Block keys go in increasing order, and the value i matches the order in which the addresses
    // are stored below.
    auto inserted = builder.insert(blocks_[i].block_key, i);
    if (!inserted) return std::unexpected(fst_error_to_io_error(inserted.error()));
  }
  auto fst = std::move(builder).into_bytes();
  if (!fst) return std::unexpected(fst_error_to_io_error(fst.error()));
  KV_TRY(out.write_all(*fst));
  BlockAddrStoreWriter store;
  for (const auto& b : blocks_) KV_TRY(store.write_block_meta(b.block_addr));
  // The store goes through a byte list: it is small, and CountingBufWriter is not a Write.
  wendrix_common::VecWriter bytes;
  KV_TRY(store.write_to(bytes));
  KV_TRY(out.write_all(bytes.bytes()));
  // Only the transducer's size is returned; the address store takes the rest of the region.
  return fst->size();
}

}  // namespace sstable_index_v3
}  // namespace wendrix_sstable
