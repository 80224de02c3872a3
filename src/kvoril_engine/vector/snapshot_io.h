#pragma once
// Byte streams under the vector index files: a buffered writer and reader over one positional
// file, an in-memory reader, and the little-endian field helpers the file layouts are made of.

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "kvoril_storage/error.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_engine::vector {

static_assert(std::endian::native == std::endian::little, "vector files are written raw LE");

using kvoril_storage::IoError;
template <class T>
using IoResult = std::expected<T, IoError>;

inline constexpr std::size_t kSnapshotBuffer = 1048576;

// The I/O error a storage call reports; its operating-system cause when it has one.
IoError io_error_of(const kvoril_storage::StorageError& error);
IoError invalid_data(std::string message);

// The object's bytes as they lie in memory (little-endian on every supported host).
template <class T>
std::span<const std::uint8_t> raw_bytes(const T& v) {
  return {reinterpret_cast<const std::uint8_t*>(&v), sizeof(T)};
}

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult<void> write(std::span<const std::uint8_t> bytes) = 0;

  IoResult<void> u8(std::uint8_t v) { return write({&v, 1}); }
  IoResult<void> u32_le(std::uint32_t v) { return write(raw_bytes(v)); }
  IoResult<void> u64_le(std::uint64_t v) { return write(raw_bytes(v)); }
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to out.size() bytes; 0 only at the end of the stream.
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;

  // All of out, or the end-of-file error "failed to fill whole buffer".
  IoResult<void> read_exact(std::span<std::uint8_t> out);
  IoResult<std::uint8_t> u8();
  IoResult<std::uint32_t> u32_le();
  IoResult<std::uint64_t> u64_le();
};

// Writes through a buffer of kSnapshotBuffer bytes at increasing offsets of one file.
class FileWriter final : public ByteWriter {
 public:
  explicit FileWriter(kvoril_storage::posfile::FileRef file, std::uint64_t offset = 0)
      : file_(std::move(file)), offset_(offset), handed_(offset) {
    buf_.reserve(kSnapshotBuffer);
  }
  IoResult<void> write(std::span<const std::uint8_t> bytes) override;
  IoResult<void> flush();
  // The offset the next byte goes to.
  std::uint64_t position() const { return offset_ + buf_.size(); }
  kvoril_storage::posfile::File& file() { return *file_; }

 private:
  kvoril_storage::posfile::FileRef file_;
  IoResult<void> put(std::span<const std::uint8_t> bytes);
  std::uint64_t offset_;  // where buf_ starts
  std::uint64_t handed_;  // written bytes before this offset are handed to the device
  std::vector<std::uint8_t> buf_;
};

// Reads through a buffer of kSnapshotBuffer bytes from increasing offsets of one file.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(kvoril_storage::posfile::FileRef file) : file_(std::move(file)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
  // Moves to `offset`, dropping what is buffered.
  void seek(std::uint64_t offset) {
    offset_ = offset;
    buf_.clear();
    pos_ = 0;
  }
  std::uint64_t position() const { return offset_ - (buf_.size() - pos_); }

 private:
  kvoril_storage::posfile::FileRef file_;
  std::uint64_t offset_ = 0;  // the file offset after buf_
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// A seam for crash tests, called at named points of a save: "written" (a temporary file is
// complete and flushed), "renamed" (it replaced the old file, before the directory is flushed)
// and "frame" (a delta frame is flushed, its watermark not yet written).
inline void (*vector_save_probe)(const char* point) = nullptr;

// A file written whole under "<name>.hnsw.tmp" beside its path, then renamed over it, so that a
// crash leaves the old file or the new one. The directory is created 0700.
class Replacement {
 public:
  static IoResult<Replacement> begin(kvoril_storage::posfile::FileSystem& fs,
                                     const std::filesystem::path& path, std::uint32_t mode);
  FileWriter& out() { return out_; }
  // Flushes the temporary file to stable storage, renames it over the path and flushes the
  // directory.
  IoResult<void> commit();

 private:
  Replacement(kvoril_storage::posfile::FileSystem& fs, std::filesystem::path path,
              std::filesystem::path tmp, kvoril_storage::posfile::FileRef file)
      : fs_(&fs), path_(std::move(path)), tmp_(std::move(tmp)), out_(std::move(file)) {}
  kvoril_storage::posfile::FileSystem* fs_;
  std::filesystem::path path_, tmp_;
  FileWriter out_;
};

class MemReader final : public ByteReader {
 public:
  explicit MemReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size());
    if (n > 0) std::memcpy(out.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

class VecWriter final : public ByteWriter {
 public:
  IoResult<void> write(std::span<const std::uint8_t> bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> out;
};

}  // namespace kvoril_engine::vector
