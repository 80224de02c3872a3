/*
 * Opens a file from its end: the footer gives the directory length, row count and version, the
 * directory is split off just before it, and what remains is the column data. Lookup by name and
 * listing both walk the directory and turn entries into handles through handle_of, which checks
 * the key and the byte range. A handle carries the version and row count, so the column can be
 * checked against them when it is opened. Listing and name matching share one iterator, which ends
 * at its first error.
 */
#include "wendrix_columnar/columnar/reader/columnar_reader.h"

#include <re2/re2.h>

#include <cstring>

#include "base/result.h"
#include "base/text.h"
#include "wendrix_columnar/columnar/writer/columnar_serializer.h"

namespace wendrix_columnar {

using wendrix_common::FileSlice;
using wendrix_common::IoError;
using wendrix_common::IoResult;

namespace {

// Little-endian, with n at most 8 and no bounds check: the bytes 2C 01 read with n = 2 give 300.
std::uint64_t le_at(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (base::is_valid_utf8(s)) return std::string(s);
  std::string out;
  // next_code_point moves i forward itself, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) base::append_utf8(out, base::next_code_point(s, i));
  return out;
}

IoError damaged() { return IoError::invalid_data(kDamagedColumnarFile); }

}  // namespace

IoResult<ColumnarReader> ColumnarReader::open(const FileSlice& file) {
  // Must come first: the split and the fixed offsets below rely on a whole footer, with the length
  // at 0, rows at 8, version at 12 and magic at 16.
  if (file.len() < kColumnarFooterLen) return std::unexpected(damaged());
  auto [body, footer_slice] = KV_TRY(file.split_from_end(kColumnarFooterLen));
  const auto footer = KV_TRY(footer_slice.read_bytes());
  const std::uint8_t* f = footer.data();
  const std::uint64_t directory_len = le_at(f, 8);
  const auto num_rows = static_cast<std::uint32_t>(le_at(f + 8, 4));
  const auto version = static_cast<std::uint32_t>(le_at(f + 12, 4));
  if (std::memcmp(f + 16, kColumnarMagic, 4) != 0 || (version != 1 && version != 2)) {
    return std::unexpected(IoError::invalid_data(kInvalidColumnarData));
  }
  // The length comes from the file, so it is compared with the bytes before the footer before it
  // is used to split them.
  if (directory_len > body.len()) return std::unexpected(damaged());
  auto [data, directory_bytes] = KV_TRY(body.split_from_end(directory_len));
  auto directory = KV_TRY(ColumnDirectory::open(directory_bytes));
  return ColumnarReader(std::make_shared<const ColumnDirectory>(std::move(directory)),
                        std::move(data), num_rows, version);
}

IoResult<DynamicColumnHandle> ColumnarReader::handle_of(
    std::span<const std::uint8_t> key, const wendrix_common::ByteRange& range) const {
  // A key is the name, a zero byte and the type code. back() needs at least one byte, hence this
  // check before the code is read.
  if (key.empty()) return std::unexpected(IoError::invalid_data(kEmptyColumnName));
  const std::uint8_t code = key.back();
  auto type = column_type_from_code(code);
  if (!type) {
    return std::unexpected(
        IoError::invalid_data("Unknown column code `" + std::to_string(code) + "`"));
  }
  // A single byte can be a valid code and get this far. The iterator later cuts two bytes off the
  // key, which would underflow without this check.
  if (key.size() < 2) return std::unexpected(damaged());
  if (range.start > range.end || range.end > column_data_.len()) {
    return std::unexpected(damaged());
  }
  auto slice = KV_TRY(column_data_.slice(range));
  return DynamicColumnHandle(std::move(slice), format_version_, *type, num_rows_);
}

IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(
    std::string_view column_name) const {
  std::vector<std::uint8_t> prefix(column_name.begin(), column_name.end());
  prefix.push_back(0);
  // The range from name+00 up to name+01 holds the keys of this name: for "a" it takes in 61 00 04
  // but not "ab", whose second byte is 62.
  std::vector<std::uint8_t> successor = prefix;
  successor.back() = 1;
  auto stream = KV_TRY(directory_->range().ge(prefix).lt(successor).into_stream());
  std::vector<DynamicColumnHandle> handles;
  while (stream.advance()) {
    handles.push_back(KV_TRY(handle_of(stream.current_key(), stream.current_value())));
  }
  // advance() also returns false on a read failure, so the status tells that apart from the end.
  KV_TRY(stream.status());
  return handles;
}

ColumnarReader::ColumnIterator ColumnarReader::iter_columns() const {
  ColumnIterator it;
  it.reader_ = this;
  auto stream = directory_->stream();
  if (stream) {
    it.stream_.emplace(std::move(*stream));
  } else {
    // This method has no error result, so the failure is kept for the first next().
    it.pending_error_ = std::move(stream.error());
  }
  return it;
}

std::optional<IoResult<std::pair<std::string, DynamicColumnHandle>>>
ColumnarReader::ColumnIterator::next() {
  using Item = IoResult<std::pair<std::string, DynamicColumnHandle>>;
  if (is_done_) return std::nullopt;
  if (pending_error_) {
    is_done_ = true;
    return Item(std::unexpected(std::move(*pending_error_)));
  }
  if (!stream_->advance()) {
    is_done_ = true;
    auto status = stream_->status();
    if (!status) return Item(std::unexpected(std::move(status.error())));
    return std::nullopt;
  }
  const auto key = stream_->current_key();
  auto handle = reader_->handle_of(key, stream_->current_value());
  if (!handle) {
    // Ends the sequence, so a caller looping until nothing is returned stops after the error.
    is_done_ = true;
    return Item(std::unexpected(std::move(handle.error())));
  }
  return Item(std::pair{lossy_utf8(key.first(key.size() - 2)), std::move(*handle)});
}

IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> ColumnarReader::list_columns()
    const {
  std::vector<std::pair<std::string, DynamicColumnHandle>> out;
  auto it = iter_columns();
  while (auto item = it.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

IoResult<std::vector<std::string>> ColumnarReader::list_column_names_matching(
    const re2::RE2& pattern) const {
  std::vector<std::string> names;
  auto it = iter_columns();
  while (auto item = it.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    std::string name = std::move((*item)->first);
    // Done before matching, so the pattern sees dots. The names "a\x01b" and "a.b" both come out
    // as "a.b".
    for (char& c : name) {
      if (c == '\x01') c = '.';
    }
    if (re2::RE2::PartialMatch(name, pattern)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace wendrix_columnar
