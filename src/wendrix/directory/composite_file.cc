/*
 * Packs many sub-files into one stream and finds them again by address. The writer notes where
 * each sub-file starts, and close() appends those starts as a table followed by its length.
 * Opening works backwards from the length to the table, then turns the starts into byte ranges
 * that lookups slice. Since no end is stored, each sub-file must be complete before the next
 * begins.
 */
#include "wendrix/directory/composite_file.h"

#include <string>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix_common/serialize.h"
#include "wendrix_common/vint.h"

namespace wendrix::directory {

using wendrix_common::ByteRange;
using wendrix_common::IoError;
using wendrix_common::VInt;

CompositeWrite::Stream& CompositeWrite::for_field_with_idx(FieldId field, std::size_t idx) {
  const FileAddr addr{field, idx};
  for (const auto& [known, offset] : offsets_) {
    if (known == addr) {
      base::stop_thread("composite file sub-file (" + std::to_string(field) + ", " +
                        std::to_string(idx) + ") begun twice");
    }
  }
  // Beginning another sub-file without writing anything gives both the same offset, which reads
  // back as an empty sub-file.
  offsets_.emplace_back(addr, write_.written_bytes());
  return write_;
}

// Callable only on an rvalue, because the stream is moved out at the end and the object is spent.
IoResult<void> CompositeWrite::close() && {
  const std::uint64_t table_start = write_.written_bytes();
  KV_TRY(VInt{offsets_.size()}.serialize(write_));
  std::uint64_t previous = 0;
  for (const auto& [addr, offset] : offsets_) {
    // Never negative, as offsets are recorded from a growing byte count. Starts 0, 10, 15 are
    // stored as 0, 10, 5.
    KV_TRY(VInt{offset - previous}.serialize(write_));
    KV_TRY(wendrix_common::serialize(addr.field, write_));
    KV_TRY(VInt{addr.idx}.serialize(write_));
    previous = offset;
  }
  const auto table_len = static_cast<std::uint32_t>(write_.written_bytes() - table_start);
  KV_TRY(wendrix_common::serialize(table_len, write_));
  return wendrix_common::terminate(std::move(write_));
}

IoResult<CompositeFile> CompositeFile::open(const FileSlice& data) {
  const std::size_t len = data.len();
  if (len < 4) return std::unexpected(IoError::unexpected_eof());
  auto len_bytes = data.read_bytes_slice({len - 4, len});
  if (!len_bytes) return std::unexpected(std::move(len_bytes.error()));
  wendrix_common::Bytes cursor = len_bytes->as_slice();
  const std::uint32_t table_len = KV_TRY(wendrix_common::deserialize<std::uint32_t>(cursor));
  // The check above guarantees len >= 4, so this subtraction cannot wrap.
  if (table_len > len - 4) {
    return std::unexpected(
        IoError::invalid_data("composite file table of " + std::to_string(table_len) +
                              " bytes does not fit in " + std::to_string(len) + " bytes"));
  }
  const std::size_t table_start = len - 4 - table_len;
  auto table = data.read_bytes_slice({table_start, len - 4});
  if (!table) return std::unexpected(std::move(table.error()));
  cursor = table->as_slice();

  const std::uint64_t count = KV_TRY(VInt::deserialize(cursor)).value;
  std::vector<std::pair<FileAddr, std::uint64_t>> entries;
  std::uint64_t offset = 0;
  // No memory is reserved from count: an excessive one just runs out of table bytes and returns a
  // read error.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t delta = KV_TRY(VInt::deserialize(cursor)).value;
    const std::uint32_t field = KV_TRY(wendrix_common::deserialize<std::uint32_t>(cursor));
    const std::uint64_t idx = KV_TRY(VInt::deserialize(cursor)).value;
    // offset never exceeds table_start, so neither this subtraction nor the addition below can
    // wrap. A start equal to table_start is allowed and means an empty last sub-file.
    if (delta > table_start - offset) {
      return std::unexpected(IoError::invalid_data(
          "composite file sub-file (" + std::to_string(field) + ", " + std::to_string(idx) +
          ") starts past the table at " + std::to_string(table_start)));
    }
    offset += delta;
    entries.emplace_back(FileAddr{field, static_cast<std::size_t>(idx)}, offset);
  }
  std::unordered_map<FileAddr, ByteRange, FileAddrHash> index;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    // Should a table list an address twice, the later entry wins.
    index.insert_or_assign(entries[i].first, ByteRange{entries[i].second, end});
  }
  auto sub_files = data.slice_to(table_start);
  if (!sub_files) return std::unexpected(std::move(sub_files.error()));
  return CompositeFile(std::move(*sub_files), std::move(index));
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(FieldId field, std::size_t idx) const {
  auto it = offsets_index_.find(FileAddr{field, idx});
  if (it == offsets_index_.end()) return std::nullopt;
  auto slice = data_.slice(it->second);
  if (!slice) return std::nullopt;  // ranges were checked at open
  return std::move(*slice);
}

}  // namespace wendrix::directory
