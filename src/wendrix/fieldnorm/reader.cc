/*
 * Opens the composite file of fieldnorms once and keeps it behind a shared const pointer, from
 * which a lookup by field id makes a reader over that field's bytes. KV_TRY passes failures up to
 * the caller.
 */
#include "wendrix/fieldnorm/reader.h"

#include "base/result.h"

namespace wendrix::fieldnorm {

Result<FieldNormReader> FieldNormReader::open(const wendrix_common::FileSlice& slice) {
  wendrix_common::OwnedBytes bytes = KV_TRY(slice.read_bytes());
  return FieldNormReader(std::move(bytes));
}

Result<FieldNormReaders> FieldNormReaders::open(const wendrix_common::FileSlice& slice) {
  directory::CompositeFile file = KV_TRY(directory::CompositeFile::open(slice));
  return FieldNormReaders(std::make_shared<const directory::CompositeFile>(std::move(file)));
}

Result<std::optional<FieldNormReader>> FieldNormReaders::reader_for_field(
    schema::Field field) const {
  std::optional<wendrix_common::FileSlice> slice = file_->open_read(field.id);
  // A field without a sub-file is a success holding an empty optional, which keeps it apart from a
  // failed read.
  if (!slice.has_value()) return std::optional<FieldNormReader>();
  FieldNormReader reader = KV_TRY(FieldNormReader::open(*slice));
  return std::optional<FieldNormReader>(std::move(reader));
}

}  // namespace wendrix::fieldnorm
