#pragma once
// One column as its readers hold it: the index mapping documents to rows, and the shared values.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wendrix_columnar/column_index/column_index.h"
#include "wendrix_columnar/column_values/column_values.h"

namespace wendrix_columnar {

template <class T = std::uint64_t>
struct Column {
  ColumnIndex index;
  std::shared_ptr<const ColumnValues<T>> values;

  // The index is bound to the value column, so no row range it hands out passes the values.
  static Column make(ColumnIndex index, std::shared_ptr<const ColumnValues<T>> values) {
    return Column{index.with_num_values(values->num_vals()), std::move(values)};
  }
  static Column build_empty_column(std::uint32_t num_docs) {
    return Column{ColumnIndex::empty(num_docs), std::make_shared<const EmptyColumnValues<T>>()};
  }

  std::uint32_t num_docs() const { return index.num_docs(values->num_vals()); }
  Cardinality cardinality() const { return index.cardinality(); }

  // The document's values in row order.
  wendrix_common::IoResult<std::vector<T>> values_for_doc(DocId doc) const {
    auto range = index.value_row_ids(doc);
    if (!range) return std::unexpected(std::move(range.error()));
    std::vector<T> out(range->end - range->begin);
    values->get_range(range->begin, out);
    return out;
  }
  wendrix_common::IoResult<std::optional<T>> first(DocId doc) const {
    auto range = index.value_row_ids(doc);
    if (!range) return std::unexpected(std::move(range.error()));
    if (range->empty()) return std::optional<T>();
    return std::optional<T>(values->get_val(range->begin));
  }

  // {doc: [values], ...} over the documents that have values; render(T) gives one value's text.
  template <class Render>
  std::string debug_string(Render render) const {
    std::string out = "{";
    bool first_doc = true;
    for (DocId doc = 0; doc < num_docs(); ++doc) {
      auto vals = values_for_doc(doc);
      if (!vals || vals->empty()) continue;
      if (!first_doc) out += ", ";
      first_doc = false;
      out += std::to_string(doc) + ": [";
      for (std::size_t i = 0; i < vals->size(); ++i) {
        if (i > 0) out += ", ";
        out += render((*vals)[i]);
      }
      out += "]";
    }
    return out + "}";
  }
};

}  // namespace wendrix_columnar
