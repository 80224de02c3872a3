#pragma once
// Composite files: one sub-file per (field, idx) packed into one file (".idx", ".pos", ".term",
// ".fieldnorm"). Integers little-endian; VInt as in vint.h (stop bit on the last byte).
//
//   | sub-files    | the bytes of each sub-file, in the order begun, back to back        |
//   | table count  | VInt n                                                               |
//   | table entry  | n times: VInt start offset minus the previous entry's (0 first),     |
//   |              |          u32 field, VInt idx                                         |
//   | table length | u32: bytes from the count to the end of the last entry               |
//   | footer       | the file footer (footer.h), added by the managed directory           |
//
// A sub-file ends where the next begins; the last ends where the table begins. Example: (1,0)
// of 10 bytes and (3,0) of 5 bytes: data, 82 80 01 00 00 00 80 8a 03 00 00 00 80, 0d 00 00 00.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wendrix/directory/directory.h"
#include "wendrix_common/writer.h"

namespace wendrix::directory {

// A field id (Field of the schema).
using FieldId = std::uint32_t;

struct FileAddr {
  FieldId field = 0;
  std::size_t idx = 0;

  bool operator==(const FileAddr&) const = default;
};

struct FileAddrHash {
  std::size_t operator()(const FileAddr& a) const {
    return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(a.field) << 32) ^ a.idx);
  }
};

class CompositeWrite {
 public:
  using Stream = wendrix_common::CountingWriter<WritePtr>;

  static CompositeWrite wrap(WritePtr write) { return CompositeWrite(std::move(write)); }

  // Starts the sub-file at the bytes written so far; write it whole through the returned stream
  // before starting the next. Each address may be begun once: a second time stops the thread.
  Stream& for_field_with_idx(FieldId field, std::size_t idx);
  Stream& for_field(FieldId field) { return for_field_with_idx(field, 0); }

  // Writes the table and its length, then terminates the stream (footer, durability).
  IoResult<void> close() &&;

 private:
  explicit CompositeWrite(WritePtr write) : write_(std::move(write)) {}

  Stream write_;
  std::vector<std::pair<FileAddr, std::uint64_t>> offsets_;
};

class CompositeFile {
 public:
  // Over a file whose footer is already removed. A table that does not fit in the slice, or
  // ranges that run backwards or past the table, are refused as invalid data.
  static IoResult<CompositeFile> open(const FileSlice& data);
  static CompositeFile empty() { return CompositeFile(FileSlice::empty(), {}); }

  std::optional<FileSlice> open_read_with_idx(FieldId field, std::size_t idx) const;
  std::optional<FileSlice> open_read(FieldId field) const { return open_read_with_idx(field, 0); }

  // The addresses present, with their byte ranges in the sub-files region.
  const std::unordered_map<FileAddr, wendrix_common::ByteRange, FileAddrHash>& offsets_index()
      const {
    return offsets_index_;
  }

 private:
  CompositeFile(FileSlice data,
                std::unordered_map<FileAddr, wendrix_common::ByteRange, FileAddrHash> index)
      : data_(std::move(data)), offsets_index_(std::move(index)) {}

  FileSlice data_;
  std::unordered_map<FileAddr, wendrix_common::ByteRange, FileAddrHash> offsets_index_;
};

}  // namespace wendrix::directory
