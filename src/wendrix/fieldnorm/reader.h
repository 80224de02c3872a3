#pragma once
// Read side of fieldnorms: the opened .fieldnorm composite file, and per field either the bytes
// of its sub-file (one id per document) or a uniform value for every document.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "wendrix/directory/composite_file.h"
#include "wendrix/error.h"
#include "wendrix/fieldnorm/code.h"
#include "wendrix/schema/schema.h"
#include "wendrix_common/owned_bytes.h"

namespace wendrix::fieldnorm {

class FieldNormReader {
 public:
  static Result<FieldNormReader> open(const wendrix_common::FileSlice& slice);
  static FieldNormReader uniform(std::uint32_t num_docs, std::uint32_t fieldnorm) {
    return FieldNormReader(Uniform{num_docs, fieldnorm, encode_fieldnorm(fieldnorm)});
  }

  // doc is below num_docs.
  std::uint8_t id_of_doc(std::uint32_t doc) const {
    if (const auto* bytes = std::get_if<wendrix_common::OwnedBytes>(&data_)) return (*bytes)[doc];
    return std::get<Uniform>(data_).id;
  }
  std::uint32_t fieldnorm_of_doc(std::uint32_t doc) const {
    if (const auto* u = std::get_if<Uniform>(&data_)) return u->fieldnorm;
    return decode_fieldnorm(id_of_doc(doc));
  }
  std::uint32_t num_docs() const {
    if (const auto* u = std::get_if<Uniform>(&data_)) return u->num_docs;
    return static_cast<std::uint32_t>(std::get<wendrix_common::OwnedBytes>(data_).len());
  }

 private:
  struct Uniform {
    std::uint32_t num_docs;
    std::uint32_t fieldnorm;
    std::uint8_t id;
  };
  explicit FieldNormReader(std::variant<wendrix_common::OwnedBytes, Uniform> data)
      : data_(std::move(data)) {}

  std::variant<wendrix_common::OwnedBytes, Uniform> data_;
};

class FieldNormReaders {
 public:
  static Result<FieldNormReaders> open(const wendrix_common::FileSlice& slice);
  // None when the field has no fieldnorms in this segment.
  Result<std::optional<FieldNormReader>> reader_for_field(schema::Field field) const;

 private:
  explicit FieldNormReaders(std::shared_ptr<const directory::CompositeFile> file)
      : file_(std::move(file)) {}
  std::shared_ptr<const directory::CompositeFile> file_;
};

}  // namespace wendrix::fieldnorm
