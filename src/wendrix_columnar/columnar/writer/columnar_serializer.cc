/*
 * Lays columns out one after another in an output that counts its bytes, and collects their byte
 * ranges in an in-memory directory that is written after them, followed by the footer. Starting a
 * column saves its key and the current offset; finishing it enters that key with the range written
 * since. There is a single saved key, so a column must be finished before the next one starts. The
 * free functions write a column's body, while the builders supply its row index and its term
 * dictionary.
 */
#include "wendrix_columnar/columnar/writer/columnar_serializer.h"

#include "base/result.h"
#include "wendrix_columnar/u128_based/u128_based.h"
#include "wendrix_columnar/u64_based/u64_based.h"

namespace wendrix_columnar {

using wendrix_common::IoResult;
using wendrix_common::VecWriter;

namespace {

constexpr std::size_t kDirectoryReserve = 100000;

std::unique_ptr<VecWriter> reserved_vec(std::size_t n) {
  std::vector<std::uint8_t> buf;
  buf.reserve(n);
  return std::make_unique<VecWriter>(std::move(buf));
}

// The cast is unchecked. It holds because both tables built in this file write into a VecWriter;
// the output of a table over another sink must not be passed here.
std::vector<std::uint8_t> take_vec(std::unique_ptr<wendrix_common::Write> out) {
  return std::move(static_cast<VecWriter&>(*out)).take();
}

}  // namespace

std::vector<std::uint8_t> column_key(std::span<const std::uint8_t> name, ColumnType type) {
  std::vector<std::uint8_t> key;
  key.reserve(name.size() + 2);
  key.insert(key.end(), name.begin(), name.end());
  key.push_back(0);
  key.push_back(to_code(type));
  return key;
}

ColumnarSerializer::ColumnarSerializer(wendrix_common::Write& out) : out_(&out) {
  directory_.emplace(reserved_vec(kDirectoryReserve));
}

ColumnSerializer ColumnarSerializer::start_serialize_column(std::span<const std::uint8_t> name,
                                                            ColumnType type) {
  current_key_ = column_key(name, type);
  return ColumnSerializer(this, out_.written_bytes());
}

ColumnSerializer ColumnarSerializer::start_serialize_column(std::string_view name,
                                                            ColumnType type) {
  return start_serialize_column(
      std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), type);
}

IoResult<void> ColumnarSerializer::finish_column(std::uint64_t start) {
  const wendrix_common::ByteRange range{start, out_.written_bytes()};
  return directory_->insert(current_key_, range);
}

IoResult<void> ColumnarSerializer::finalize(std::uint32_t row_count) && {
  // The directory is finished in memory before any of it is written, because the footer has to
  // state its byte length.
  auto finished = KV_TRY(std::move(*directory_).finish());
  directory_.reset();
  const std::vector<std::uint8_t> directory = take_vec(std::move(finished));
  KV_TRY(out_.write_all(directory));
  std::uint8_t footer[kColumnarFooterLen];
  const std::uint64_t len = directory.size();
  for (int i = 0; i < 8; ++i) footer[i] = static_cast<std::uint8_t>(len >> (8 * i));
  for (int i = 0; i < 4; ++i) footer[8 + i] = static_cast<std::uint8_t>(row_count >> (8 * i));
  for (int i = 0; i < 4; ++i) {
    footer[12 + i] = static_cast<std::uint8_t>(kColumnarFormatVersion >> (8 * i));
  }
  for (int i = 0; i < 4; ++i) footer[16 + i] = kColumnarMagic[i];
  KV_TRY(out_.write_all(footer));
  return out_.flush();
}

SerializableMultivalueIndex MultivaluedIndexBuilder::finish(std::uint32_t row_count) {
  // Closes the last row, so that row i of rows_ owns the values from start_offsets_[i] up to
  // start_offsets_[i + 1]. Two values in row 0 and one in row 2 give rows {0, 2} and offsets {0,
  // 2, 3}; no values at all give offsets {0}. A second call without reset would add another
  // closing offset.
  start_offsets_.push_back(num_values_);
  SerializableMultivalueIndex index;
  index.docs_with_values.non_null_rows =
      std::make_unique<SpanIterable<RowId>>(std::span<const RowId>(rows_));
  index.docs_with_values.num_rows = row_count;
  index.start_offsets =
      std::make_unique<SpanIterable<std::uint32_t>>(std::span<const std::uint32_t>(start_offsets_));
  return index;
}

IoResult<void> write_u32_le(std::uint32_t v, wendrix_common::Write& out) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out.write_all(bytes);
}

IoResult<void> write_u64_column(SerializableColumnIndex index,
                                const Iterable<std::uint64_t>& values,
                                wendrix_common::Write& out) {
  // The index length is known only once the index has been written, so it goes behind the values,
  // where a reader finds it from the column's end.
  const std::uint32_t index_len = KV_TRY(serialize_column_index(std::move(index), out));
  KV_TRY(serialize_u64_based_column_values(values, kDefaultCodecs, out));
  return write_u32_le(index_len, out);
}

IoResult<void> write_u128_column(SerializableColumnIndex index, const Iterable<u128>& values,
                                 wendrix_common::Write& out) {
  const std::uint32_t index_len = KV_TRY(serialize_column_index(std::move(index), out));
  KV_TRY(serialize_compact_space_values(values, out));
  return write_u32_le(index_len, out);
}

TermDictionaryWriter::TermDictionaryWriter() { writer_.emplace(std::make_unique<VecWriter>()); }

IoResult<std::vector<std::uint8_t>> TermDictionaryWriter::finish() && {
  auto finished = KV_TRY(std::move(*writer_).finish());
  writer_.reset();
  return take_vec(std::move(finished));
}

}  // namespace wendrix_columnar
