#include "kvoril_engine/vector/snapshot_io.h"

#include <system_error>

#include "base/thread.h"

namespace kvoril_engine::vector {

IoError io_error_of(const kvoril_storage::StorageError& error) {
  if (const IoError* source = error.source()) return *source;
  return IoError::other(error.to_string());
}

IoError invalid_data(std::string message) { return IoError::other(std::move(message)); }

IoResult<void> ByteReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = read(out);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
    out = out.subspan(*n);
  }
  return {};
}

IoResult<std::uint8_t> ByteReader::u8() {
  std::uint8_t v = 0;
  if (auto r = read_exact({&v, 1}); !r) return std::unexpected(r.error());
  return v;
}

IoResult<std::uint32_t> ByteReader::u32_le() {
  std::uint32_t v = 0;
  if (auto r = read_exact({reinterpret_cast<std::uint8_t*>(&v), 4}); !r)
    return std::unexpected(r.error());
  return v;
}

IoResult<std::uint64_t> ByteReader::u64_le() {
  std::uint64_t v = 0;
  if (auto r = read_exact({reinterpret_cast<std::uint8_t*>(&v), 8}); !r)
    return std::unexpected(r.error());
  return v;
}

IoResult<void> FileWriter::write(std::span<const std::uint8_t> bytes) {
  if (buf_.size() + bytes.size() > kSnapshotBuffer) {
    if (auto f = flush(); !f) return f;
  }
  // A large write goes out in pieces of the buffer's size: the kernel copies a write of a few
  // MiB into the page cache several times slower than the same bytes in 1 MiB pieces.
  while (bytes.size() >= kSnapshotBuffer) {
    const auto piece = bytes.first(kSnapshotBuffer);
    if (auto w = put(piece); !w) return w;
    bytes = bytes.subspan(piece.size());
  }
  if (bytes.empty()) return {};
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> FileWriter::put(std::span<const std::uint8_t> bytes) {
  if (auto w = kvoril_storage::posfile::write_all_at(*file_, bytes, offset_); !w)
    return std::unexpected(io_error_of(w.error()));
  offset_ += bytes.size();
  // The device writes what is complete while the rest is produced, so the closing flush of a
  // large file waits only for its tail.
  constexpr std::uint64_t kHandOver = 8 << 20;
  if (offset_ - handed_ >= kHandOver) {
    file_->start_writeback(handed_, offset_ - handed_);
    handed_ = offset_;
  }
  return {};
}

IoResult<void> FileWriter::flush() {
  if (buf_.empty()) return {};
  if (auto w = put(buf_); !w) return w;
  buf_.clear();
  return {};
}

IoResult<std::size_t> FileReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (pos_ == buf_.size()) {
    // A large read bypasses the buffer.
    if (out.size() >= kSnapshotBuffer) {
      auto n = file_->read_at(out, offset_);
      if (!n) return std::unexpected(io_error_of(n.error()));
      offset_ += *n;
      return *n;
    }
    buf_.resize(kSnapshotBuffer);
    auto n = file_->read_at(buf_, offset_);
    if (!n) {
      buf_.clear();
      return std::unexpected(io_error_of(n.error()));
    }
    buf_.resize(*n);
    pos_ = 0;
    offset_ += *n;
    if (*n == 0) return 0;
  }
  const std::size_t n = std::min(out.size(), buf_.size() - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<Replacement> Replacement::begin(kvoril_storage::posfile::FileSystem& fs,
                                         const std::filesystem::path& path, std::uint32_t mode) {
  namespace posfile = kvoril_storage::posfile;
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = posfile::create_dir_all_durably(fs, dir, 0700); !made)
      return std::unexpected(io_error_of(made.error()));
  }
  auto tmp = path;
  tmp.replace_extension("hnsw.tmp");
  // A leftover temporary file keeps its old mode through a truncation.
  (void)fs.remove_file(tmp);
  auto file = fs.open(tmp, posfile::OpenOptions::create_truncate(mode));
  if (!file) return std::unexpected(io_error_of(file.error()));
  return Replacement(fs, path, std::move(tmp), std::move(*file));
}

namespace {

// Lets go of the last handle of a replaced file. Freeing a large file's cached pages and blocks
// is the slowest step of replacing it and nothing waits for it, so it runs on a thread of its own.
void release_replaced(kvoril_storage::posfile::FileRef old) {
  constexpr std::uint64_t kLarge = 64 << 20;
  auto len = old->len();
  if (!len || *len < kLarge) return;
  try {
    base::spawn("vector file release", [old = std::move(old)]() mutable { old.reset(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the handle closes here.
  }
}

}  // namespace

IoResult<void> Replacement::commit() {
  if (auto f = out_.flush(); !f) return f;
  if (auto s = out_.file().sync_all(); !s) return std::unexpected(io_error_of(s.error()));
  if (vector_save_probe != nullptr) vector_save_probe("written");
  // Held across the rename, so that the rename only unlinks the old file (see release_replaced).
  kvoril_storage::posfile::FileRef old;
  if (auto f = fs_->open(path_, kvoril_storage::posfile::OpenOptions::read_only()); f)
    old = std::move(*f);
  if (auto r = fs_->rename(tmp_, path_); !r) return std::unexpected(io_error_of(r.error()));
  if (vector_save_probe != nullptr) vector_save_probe("renamed");
  if (const auto dir = path_.parent_path(); !dir.empty()) {
    if (auto s = fs_->sync_dir(dir); !s) return std::unexpected(io_error_of(s.error()));
  }
  if (old) release_replaced(std::move(old));
  return {};
}

}  // namespace kvoril_engine::vector
