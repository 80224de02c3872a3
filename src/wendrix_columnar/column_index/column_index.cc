/*
 * Maps documents to the rows of their values and back, for empty, full, optional and multivalued
 * columns, and reads and writes the serialized form. Multivalued columns keep start offsets, where
 * entry k and entry k + 1 bound the rows of position k. A position is the document itself in
 * format 1, and the document's rank among those with values in later formats. Offsets come from
 * stored data, so row ranges are checked against the value limit, which `Column::make` sets
 * through `with_num_values`, before they are handed out.
 */
#include "wendrix_columnar/column_index/column_index.h"

#include <cstring>
#include <string>

#include "base/result.h"
#include "wendrix_columnar/u64_based/u64_based.h"

namespace wendrix_columnar {

using wendrix_common::IoError;
using wendrix_common::IoErrorKind;
using wendrix_common::IoResult;
using wendrix_common::OwnedBytes;

namespace {

// Also reports a single bad row, passed as row..row + 1.
IoError bad_row_range(std::uint32_t start, std::uint32_t end, std::uint32_t limit) {
  return IoError::invalid_data("Corrupt multivalued column index: row range " +
                               std::to_string(start) + ".." + std::to_string(end) +
                               " does not fit " + std::to_string(limit) + " values");
}

// `end` is exclusive, so it may equal the limit. Reversed offsets are refused here too, since
// callers compute lengths as end - start.
IoResult<RowRange> checked_range(const MultivaluedIndex& index, std::uint32_t start,
                                 std::uint32_t end) {
  if (end < start || end > index.num_values_limit) {
    return std::unexpected(bad_row_range(start, end, index.num_values_limit));
  }
  return RowRange{start, end};
}

// Start offsets of entries k and k + 1 as a row range; k + 1 is below the column's length.
IoResult<RowRange> offsets_range(const MultivaluedIndex& index, std::uint32_t k,
                                 std::uint32_t k_end) {
  const auto& starts = *index.start_index_column;
  const std::uint32_t start = starts.get_val(k);
  const std::uint32_t end = starts.get_val(k_end);
  auto range = KV_TRY(checked_range(index, start, end));
  // The check above runs first, so an empty range with a start beyond the limit is still an error.
  if (range.empty()) return RowRange{};
  return range;
}

// Without a document set there is one offset more than there are documents: 0, 2, 2, 5 describes
// three. `open_column_index` refuses a column with no offsets, so the subtraction does not wrap
// there.
std::uint32_t layout_num_docs(const MultivaluedIndex& index) {
  if (index.docs_with_values) return index.docs_with_values->num_rows();
  return index.start_index_column->num_vals() - 1;
}

// Positions (document numbers in v1, ranks among documents with values in v2) of increasing
// rows, deduplicated, starting at position c.
IoResult<void> walk_positions(const MultivaluedIndex& index, std::uint32_t c,
                              std::vector<std::uint32_t>& ranks) {
  const auto& starts = *index.start_index_column;
  const std::uint32_t last = starts.num_vals() - 1;
  // At most one position is written per row read, so compacting in place never overwrites a row
  // still to be visited.
  std::size_t write = 0;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    // `c` only moves forward, which is why the rows must be increasing. With offsets 0, 2, 2, 5
    // and rows 0, 1, 3 from position 0, rows 0 and 1 stay at position 0, and row 3 passes the
    // empty position 1 to reach 2. The result is 0, 2.
    const std::uint32_t row = ranks[i];
    if (row >= index.num_values_limit) {
      return std::unexpected(bad_row_range(row, row + 1, index.num_values_limit));
    }
    while (c < last && row >= starts.get_val(c + 1)) ++c;
    // Reached when a row is under the value limit but not under the final offset, for instance row
    // 6 with a final offset of 5 and a limit of 8.
    if (c >= last) {
      return std::unexpected(IoError::invalid_data("Corrupt multivalued column index: row " +
                                                   std::to_string(row) +
                                                   " lies past the last document's values"));
    }
    if (write == 0 || ranks[write - 1] != c) ranks[write++] = c;
  }
  ranks.resize(write);
  return {};
}

}  // namespace

Cardinality ColumnIndex::cardinality() const {
  switch (repr_.index()) {
    case 0:
      // With no documents, none lacks a value, so the empty column counts as full.
      return std::get<Empty>(repr_).num_docs == 0 ? Cardinality::kFull : Cardinality::kOptional;
    case 1:
      return Cardinality::kFull;
    case 2:
      return Cardinality::kOptional;
    default:
      return Cardinality::kMultivalued;
  }
}

std::uint32_t ColumnIndex::num_docs(std::uint32_t num_values) const {
  if (const auto* e = std::get_if<Empty>(&repr_)) return e->num_docs;
  // A full index stores no count of its own. It has one value per document, so the caller's value
  // count is the answer.
  if (is_full()) return num_values;
  if (const auto* o = as_optional()) return o->num_rows();
  return layout_num_docs(*as_multivalued());
}

// Documents without values yield an empty range, not an error; errors are left for damaged
// offsets. In a full column the row number equals the document number.
IoResult<RowRange> ColumnIndex::value_row_ids(DocId doc) const {
  switch (repr_.index()) {
    case 0:
      return RowRange{};
    case 1:
      return RowRange{doc, doc + 1};
    case 2: {
      const auto k = std::get<OptionalIndex>(repr_).rank_if_exists(doc);
      if (!k) return RowRange{};
      return RowRange{*k, *k + 1};
    }
    default: {
      const MultivaluedIndex& index = std::get<MultivaluedIndex>(repr_);
      // If only documents 1 and 4 have values and the offsets are 0, 2, 3, document 4 has rank 1
      // and gets rows 2..3.
      if (index.docs_with_values) {
        const auto k = index.docs_with_values->rank_if_exists(doc);
        if (!k) return RowRange{};
        return offsets_range(index, *k, *k + 1);
      }
      // Besides answering unknown documents with no rows, this keeps entry doc + 1 inside the
      // offsets.
      if (doc >= layout_num_docs(index)) return RowRange{};
      return offsets_range(index, doc, doc + 1);
    }
  }
}

IoResult<RowRange> ColumnIndex::docid_range_to_rowids(DocId doc_start, DocId doc_end) const {
  switch (repr_.index()) {
    case 0:
      return RowRange{};
    case 1:
      return RowRange{doc_start, doc_end};
    case 2: {
      const OptionalIndex& index = std::get<OptionalIndex>(repr_);
      // The rank of a document counts the values before it, so two ranks bound the rows. With
      // values at documents 1, 4 and 6, the range 2..6 gives rows 1..2, the value of document 4.
      return RowRange{index.rank(doc_start), index.rank(doc_end)};
    }
    default: {
      const MultivaluedIndex& index = std::get<MultivaluedIndex>(repr_);
      const auto& starts = *index.start_index_column;
      std::uint32_t s = doc_start;
      std::uint32_t e = doc_end;
      if (index.docs_with_values) {
        s = index.docs_with_values->rank(doc_start);
        e = index.docs_with_values->rank(doc_end);
      } else {
        const std::uint32_t num_docs = layout_num_docs(index);
        // Clamping to the document count makes the final offset the furthest one read. With
        // offsets 0, 2, 2, 5, documents 1..9 become 1..3 and rows 2..5.
        s = std::min(s, num_docs);
        e = std::min(e, num_docs);
      }
      return checked_range(index, starts.get_val(s), starts.get_val(e));
    }
  }
}

bool ColumnIndex::has_value(DocId doc) const {
  switch (repr_.index()) {
    case 0:
      return false;
    case 1:
      return true;
    case 2:
      return std::get<OptionalIndex>(repr_).contains(doc);
    default: {
      // A damaged range counts as having no value, because this method has no way to report an
      // error.
      auto range = value_row_ids(doc);
      return range && !range->empty();
    }
  }
}

// On entry `ranks` holds increasing row numbers, on success the documents owning them. A
// multivalued column lists each document once, so the list can shrink. After an error it may be
// partly converted and should not be used.
IoResult<void> ColumnIndex::select_batch_in_place(DocId docid_start,
                                                  std::vector<std::uint32_t>& ranks) const {
  switch (repr_.index()) {
    case 0:
      ranks.clear();
      return {};
    case 1:
      // Rows and documents coincide in a full column, so the list is already right.
      return {};
    case 2: {
      const OptionalIndex& index = std::get<OptionalIndex>(repr_);
      auto cursor = index.select_cursor();
      std::uint32_t previous = 0;
      for (std::size_t i = 0; i < ranks.size(); ++i) {
        // Each row is checked before it reaches the cursor. Equal neighbours pass; a row smaller
        // than its predecessor does not.
        if (ranks[i] >= index.num_non_null_rows() || (i > 0 && ranks[i] < previous)) {
          return std::unexpected(IoError::invalid_data("Row " + std::to_string(ranks[i]) +
                                                       " is not a row of this optional column"));
        }
        previous = ranks[i];
        ranks[i] = cursor.select(ranks[i]);
      }
      return {};
    }
    default: {
      // The checks below read the first row, so an empty batch has to leave here.
      if (ranks.empty()) return {};
      const MultivaluedIndex& index = std::get<MultivaluedIndex>(repr_);
      if (index.docs_with_values) {
        const std::uint32_t c = index.docs_with_values->rank(docid_start);
        if (c > ranks[0]) {
          return std::unexpected(IoError::invalid_data("Row " + std::to_string(ranks[0]) +
                                                       " lies before document " +
                                                       std::to_string(docid_start)));
        }
        KV_TRY(walk_positions(index, c, ranks));
        // The walk leaves ranks among documents with values, still increasing, and the cursor
        // turns them into document numbers: with values at documents 1 and 4, position 1 becomes
        // 4.
        auto cursor = index.docs_with_values->select_cursor();
        for (auto& position : ranks) position = cursor.select(position);
        return {};
      }
      // The bound test comes first so that the offset is read only for an existing document. The
      // walk starts at `docid_start` and cannot go back, so a row before its first offset would be
      // credited to the wrong document.
      if (docid_start >= layout_num_docs(index) ||
          index.start_index_column->get_val(docid_start) > ranks[0]) {
        return std::unexpected(IoError::invalid_data("Row " + std::to_string(ranks[0]) +
                                                     " lies before document " +
                                                     std::to_string(docid_start)));
      }
      return walk_positions(index, docid_start, ranks);
    }
  }
}

// Returns a changed copy and leaves this index as it was. Only the multivalued form carries a
// limit; the others come back unchanged.
ColumnIndex ColumnIndex::with_num_values(std::uint32_t num_values) const {
  ColumnIndex copy = *this;
  if (auto* m = std::get_if<MultivaluedIndex>(&copy.repr_)) m->num_values_limit = num_values;
  return copy;
}

namespace {

// Widens 32-bit offsets one by one for the column serializer, which takes 64-bit values, without
// building a second array.
class U32AsU64 final : public ValueIterator<std::uint64_t> {
 public:
  explicit U32AsU64(std::unique_ptr<ValueIterator<std::uint32_t>> inner)
      : inner_(std::move(inner)) {}
  std::optional<std::uint64_t> next() override {
    auto v = inner_->next();
    if (!v) return std::nullopt;
    return std::uint64_t{*v};
  }

 private:
  std::unique_ptr<ValueIterator<std::uint32_t>> inner_;
};

// Holds a reference, so the wrapped sequence must outlive it. Each `boxed_iter` call asks the
// inner sequence for a new iterator.
class U32Iterable final : public Iterable<std::uint64_t> {
 public:
  explicit U32Iterable(const Iterable<std::uint32_t>& inner) : inner_(inner) {}
  std::unique_ptr<ValueIterator<std::uint64_t>> boxed_iter() const override {
    return std::make_unique<U32AsU64>(inner_.boxed_iter());
  }

 private:
  const Iterable<std::uint32_t>& inner_;
};

}  // namespace

// Writes a code byte followed by the body. A multivalued body is the optional index, then the
// start offsets, then the optional index's length in 4 bytes. The returned size includes the code
// byte.
IoResult<std::uint32_t> serialize_column_index(SerializableColumnIndex index,
                                               wendrix_common::Write& out) {
  wendrix_common::CountingWriter<wendrix_common::Write*> counting(&out);
  // The code is the position of the alternative in the variant, so reordering the alternatives
  // would change the stored format that `open_column_index` reads.
  const std::uint8_t code = static_cast<std::uint8_t>(index.index.index());
  KV_TRY(counting.write_all(wendrix_common::Bytes(&code, 1)));
  if (auto* optional = std::get_if<SerializableOptionalIndex>(&index.index)) {
    KV_TRY(serialize_optional_index(*optional->non_null_rows, optional->num_rows, counting));
  } else if (auto* multi = std::get_if<SerializableMultivalueIndex>(&index.index)) {
    const std::uint64_t before = counting.written_bytes();
    KV_TRY(serialize_optional_index(*multi->docs_with_values.non_null_rows,
                                    multi->docs_with_values.num_rows, counting));
    // The length is known only once the optional index has been written, so it is measured as a
    // difference and stored last, where a reader can find it from the end.
    const std::uint32_t optional_len =
        static_cast<std::uint32_t>(counting.written_bytes() - before);
    KV_TRY(serialize_u64_based_column_values(U32Iterable(*multi->start_offsets), kStartOffsetCodecs,
                                             counting));
    std::uint8_t len[4];
    std::memcpy(len, &optional_len, 4);
    KV_TRY(counting.write_all(len));
  }
  return static_cast<std::uint32_t>(counting.written_bytes());
}

// Reverses `serialize_column_index`, and also accepts format 1, whose multivalued body is just the
// start offsets. Sizes and counts are checked before they are used to cut the buffer or index the
// offsets.
IoResult<ColumnIndex> open_column_index(const OwnedBytes& bytes, std::uint32_t format_version) {
  if (bytes.len() == 0) {
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, kEmptyColumnIndex));
  }
  const std::uint8_t code = bytes[0];
  if (code >= 3) return std::unexpected(IoError::invalid_data("Invalid data"));
  auto body = KV_TRY(bytes.slice({1, bytes.len()}));
  if (code == 0) return ColumnIndex::full();
  if (code == 1) {
    auto index = KV_TRY(open_optional_index(body));
    return ColumnIndex::optional(std::move(index));
  }
  MultivaluedIndex index;
  if (format_version == 1) {
    index.start_index_column = KV_TRY(load_u64_based_column_values<std::uint32_t>(body));
    // At least the closing offset must exist, because the document count is the number of offsets
    // minus one.
    if (index.start_index_column->num_vals() == 0) {
      return std::unexpected(
          IoError::invalid_data("Corrupt multivalued column index: no start offsets"));
    }
    return ColumnIndex::multivalued(std::move(index));
  }
  if (body.len() < 4) {
    return std::unexpected(
        IoError::invalid_data("Corrupt multivalued column index: no length field"));
  }
  std::uint32_t optional_len;
  std::memcpy(&optional_len, body.data() + body.len() - 4, 4);
  // The subtraction cannot wrap, since shorter bodies were refused above. A 100-byte body with
  // length 30 splits into bytes 0..30 for the optional index and 30..96 for the offsets.
  if (optional_len > body.len() - 4) {
    return std::unexpected(
        IoError::invalid_data("Corrupt multivalued column index: optional index of " +
                              std::to_string(optional_len) + " bytes does not fit"));
  }
  auto optional_bytes = KV_TRY(body.slice({0, optional_len}));
  auto docs = KV_TRY(open_optional_index(optional_bytes));
  auto starts_bytes = KV_TRY(body.slice({optional_len, body.len() - 4}));
  index.start_index_column = KV_TRY(load_u64_based_column_values<std::uint32_t>(starts_bytes));
  // One offset more than there are documents with values is what lets lookups read entry k + 1 for
  // the last rank. Widening to 64 bits keeps the + 1 from wrapping at the largest count.
  if (index.start_index_column->num_vals() != std::uint64_t{docs.num_non_null_rows()} + 1) {
    return std::unexpected(IoError::invalid_data(
        "Corrupt multivalued column index: " +
        std::to_string(index.start_index_column->num_vals()) + " start offsets for " +
        std::to_string(docs.num_non_null_rows()) + " documents with values"));
  }
  // Moved only now, because the check and its message still read the count from `docs`.
  index.docs_with_values = std::move(docs);
  return ColumnIndex::multivalued(std::move(index));
}

}  // namespace wendrix_columnar
