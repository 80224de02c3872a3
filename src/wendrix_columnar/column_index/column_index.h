#pragma once
// How the documents of a column map to its value rows.
//
//   u8 cardinality (Full 0, Optional 1, Multivalued 2) | body
//   Full: nothing. Optional: a serialized optional index over the documents.
//   Multivalued, written with format version 2: optional index of the documents with values
//   (L bytes) | start offsets as u64 column values (bitpacked or linear) | u32 LE L.
//   Multivalued read with format version 1: the start offsets fill the whole body, one entry per
//   document plus one.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "wendrix_columnar/column_index/optional_index/optional_index.h"
#include "wendrix_columnar/column_values/column_values.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"
#include "wendrix_common/writer.h"

namespace wendrix_columnar {

enum class Cardinality : std::uint8_t { kFull = 0, kOptional = 1, kMultivalued = 2 };

inline constexpr const char* kEmptyColumnIndex =
    "Failed to deserialize column index. Empty buffer.";

struct MultivaluedIndex {
  // Present in the version 2 layout: the documents that have at least one value.
  std::optional<OptionalIndex> docs_with_values;
  // Version 1: one entry per document plus one. Version 2: one per document with values plus
  // one, the last being the number of values.
  std::shared_ptr<const ColumnValues<std::uint32_t>> start_index_column;
  // Row ranges past this are refused; set from the value column once the column is built.
  std::uint32_t num_values_limit = 0xFFFFFFFF;
};

class ColumnIndex {
 public:
  struct Empty {
    std::uint32_t num_docs = 0;
  };
  struct Full {};

  static ColumnIndex empty(std::uint32_t num_docs) { return ColumnIndex(Empty{num_docs}); }
  static ColumnIndex full() { return ColumnIndex(Full{}); }
  static ColumnIndex optional(OptionalIndex index) { return ColumnIndex(std::move(index)); }
  static ColumnIndex multivalued(MultivaluedIndex index) { return ColumnIndex(std::move(index)); }

  Cardinality cardinality() const;
  bool is_empty() const { return std::holds_alternative<Empty>(repr_); }
  bool is_full() const { return std::holds_alternative<Full>(repr_); }
  const OptionalIndex* as_optional() const { return std::get_if<OptionalIndex>(&repr_); }
  const MultivaluedIndex* as_multivalued() const { return std::get_if<MultivaluedIndex>(&repr_); }

  // The document count; a Full index counts the values of its column.
  std::uint32_t num_docs(std::uint32_t num_values) const;

  // The rows of a document's values, [0, 0) when it has none. A multivalued range that ends
  // below its start or past the value column is refused as invalid data.
  wendrix_common::IoResult<RowRange> value_row_ids(DocId doc) const;
  wendrix_common::IoResult<RowRange> docid_range_to_rowids(DocId doc_start, DocId doc_end) const;
  bool has_value(DocId doc) const;
  // ranks: increasing row ids of documents at or after docid_start; replaced by their doc ids,
  // increasing, each once.
  wendrix_common::IoResult<void> select_batch_in_place(DocId docid_start,
                                                       std::vector<std::uint32_t>& ranks) const;

  // The same index, refusing row ranges past num_values.
  ColumnIndex with_num_values(std::uint32_t num_values) const;

 private:
  using Repr = std::variant<Empty, Full, OptionalIndex, MultivaluedIndex>;
  explicit ColumnIndex(Repr repr) : repr_(std::move(repr)) {}

  Repr repr_;
};

struct SerializableOptionalIndex {
  std::unique_ptr<Iterable<RowId>> non_null_rows;  // strictly increasing
  std::uint32_t num_rows = 0;
};

struct SerializableMultivalueIndex {
  SerializableOptionalIndex docs_with_values;
  // The first value row of each document with values, then the number of values.
  std::unique_ptr<Iterable<std::uint32_t>> start_offsets;
};

struct SerializableColumnIndex {
  struct Full {};
  std::variant<Full, SerializableOptionalIndex, SerializableMultivalueIndex> index;
};

// Returns the bytes written, cardinality byte included.
wendrix_common::IoResult<std::uint32_t> serialize_column_index(SerializableColumnIndex index,
                                                               wendrix_common::Write& out);

wendrix_common::IoResult<ColumnIndex> open_column_index(const wendrix_common::OwnedBytes& bytes,
                                                        std::uint32_t format_version);

}  // namespace wendrix_columnar
