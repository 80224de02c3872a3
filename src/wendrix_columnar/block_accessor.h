#pragma once
// Fetches a column's values for a whole block of documents at once, with reusable buffers: the
// documents become value rows through the column index, and all values are read by one
// get_vals call.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/thread.h"
#include "wendrix_columnar/column_index/column.h"

namespace wendrix_columnar {

template <class T = std::uint64_t>
class ColumnBlockAccessor {
 public:
  // Entry i of vals belongs to docs[i] for a full column, to doc_ids[i] otherwise.
  std::vector<T> vals;
  std::vector<DocId> doc_ids;

  // docs: increasing.
  void fetch_block(std::span<const DocId> docs, const Column<T>& column) {
    if (column.index.cardinality() == Cardinality::kFull) {
      vals.resize(docs.size());
      column.values->get_vals(docs, vals);
      return;
    }
    doc_ids.clear();
    row_ids_.clear();
    const ColumnIndex& index = column.index;
    if (const OptionalIndex* opt = index.as_optional()) {
      for (DocId d : docs) {
        if (auto rank = opt->rank_if_exists(d)) {
          doc_ids.push_back(d);
          row_ids_.push_back(*rank);
        }
      }
    } else if (index.as_multivalued() != nullptr) {
      for (DocId d : docs) {
        auto range = index.value_row_ids(d);
        // A damaged range reads as no rows, never outside the values.
        if (!range) continue;
        for (RowId r = range->begin; r < range->end; ++r) {
          doc_ids.push_back(d);
          row_ids_.push_back(r);
        }
      }
    }
    vals.resize(row_ids_.size());
    column.values->get_vals(row_ids_, vals);
  }

  // fetch_block, then one (doc, missing) entry per document without a value, after the others.
  void fetch_block_with_missing(std::span<const DocId> docs, const Column<T>& column,
                                std::optional<T> missing) {
    fetch_block(docs, column);
    const Cardinality cardinality = column.index.cardinality();
    if (cardinality == Cardinality::kFull || !missing) return;
    if (cardinality == Cardinality::kOptional && doc_ids.size() == docs.size()) return;
    missing_doc_ids_.clear();
    std::size_t j = 0;
    for (std::size_t i = 0; i < docs.size();) {
      if (j >= doc_ids.size() || docs[i] < doc_ids[j]) {
        missing_doc_ids_.push_back(docs[i]);
        vals.push_back(*missing);
        ++i;
      } else if (docs[i] == doc_ids[j]) {
        ++i;
        ++j;
      } else {
        ++j;
      }
    }
    doc_ids.insert(doc_ids.end(), missing_doc_ids_.begin(), missing_doc_ids_.end());
  }

  // Removes repeated (doc, value) pairs, sorting the values of documents with more than two.
  void dedup_docid_val_pairs() {
    if (doc_ids.size() < 2) return;
    bool has_run = false;
    for (std::size_t i = 1; i < doc_ids.size() && !has_run; ++i) has_run = doc_ids[i] == doc_ids[i - 1];
    if (!has_run) return;
    const std::size_t n = std::min(doc_ids.size(), vals.size());
    for (std::size_t start = 0; start < n;) {
      std::size_t end = start + 1;
      while (end < n && doc_ids[end] == doc_ids[start]) ++end;
      if (end - start > 2) std::sort(vals.begin() + start, vals.begin() + end);
      start = end;
    }
    std::size_t kept = 1;
    for (std::size_t i = 1; i < n; ++i) {
      if (doc_ids[i] == doc_ids[kept - 1] && vals[i] == vals[kept - 1]) continue;
      doc_ids[kept] = doc_ids[i];
      vals[kept] = vals[i];
      ++kept;
    }
    doc_ids.resize(kept);
    vals.resize(kept);
  }

 private:
  std::vector<DocId> missing_doc_ids_;
  std::vector<RowId> row_ids_;
};

}  // namespace wendrix_columnar
