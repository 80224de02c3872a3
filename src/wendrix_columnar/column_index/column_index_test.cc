/*
 * Checks the column index against exact bytes, a per-document model of value counts, and damaged
 * input. A typical case starts from a vector of counts, one per document, which serializable turns
 * into offsets, serialize writes and open reads back. layout1 builds the version 1 form of the
 * same counts, so both layouts can be asked the same questions. The helpers unwrap results, so
 * cases that expect an error call open_column_index or the index methods directly. The later cases
 * bind an index to a value column, which caps the rows it may return.
 */
#include "wendrix_columnar/column_index/column_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wendrix_columnar/column_index/column.h"
#include "wendrix_columnar/test_util.h"
#include "wendrix_columnar/u64_based/u64_based.h"

namespace wendrix_columnar {
namespace {

using testing::hex;
using testing::owned;
using wendrix_common::IoErrorKind;
using wendrix_common::VecWriter;

// Owns its values, so a serializable index can hold it by pointer.
class OwnedIterable final : public Iterable<std::uint32_t> {
 public:
  explicit OwnedIterable(std::vector<std::uint32_t> v) : v_(std::move(v)) {}
  std::unique_ptr<ValueIterator<std::uint32_t>> boxed_iter() const override {
    return std::make_unique<SpanIterator<std::uint32_t>>(v_);
  }

 private:
  std::vector<std::uint32_t> v_;
};

SerializableOptionalIndex optional_of(std::vector<RowId> rows, std::uint32_t num_rows) {
  return {std::make_unique<OwnedIterable>(std::move(rows)), num_rows};
}

// Per document, its number of values.
SerializableColumnIndex serializable(const std::vector<std::uint32_t>& counts,
                                     Cardinality cardinality) {
  // The counts are ignored here: a full index stores nothing but its cardinality byte, so its
  // document count has to come from the value column.
  if (cardinality == Cardinality::kFull) return {SerializableColumnIndex::Full{}};
  std::vector<RowId> docs;
  std::vector<std::uint32_t> starts;
  std::uint32_t total = 0;
  for (DocId d = 0; d < counts.size(); ++d) {
    // A document without values adds no start offset; its absence is recorded only by its id
    // missing from docs. Counts {2, 0, 1} give docs {0, 2} and starts {0, 2}.
    if (counts[d] == 0) continue;
    docs.push_back(d);
    starts.push_back(total);
    total += counts[d];
  }
  const auto n = static_cast<std::uint32_t>(counts.size());
  // An optional index keeps only which documents have a value, so the starts are dropped and a
  // count above one would be lost.
  if (cardinality == Cardinality::kOptional) return {optional_of(docs, n)};
  // The closing offset is the number of values and ends the last document's range: {0, 2} becomes
  // {0, 2, 3}.
  starts.push_back(total);
  return {SerializableMultivalueIndex{optional_of(docs, n),
                                      std::make_unique<OwnedIterable>(std::move(starts))}};
}

std::vector<std::uint8_t> serialize(SerializableColumnIndex index,
                                    std::uint32_t* written = nullptr) {
  VecWriter out;
  auto n = serialize_column_index(std::move(index), out);
  EXPECT_TRUE(n.has_value());
  if (written) *written = *n;
  // The returned count must cover the cardinality byte as well as the body, so it has to equal
  // everything written.
  EXPECT_EQ(*n, out.bytes().size());
  return std::move(out).take();
}

// The same documents in the version 1 layout: one start offset per document plus one.
std::vector<std::uint8_t> layout1(const std::vector<std::uint32_t>& counts) {
  std::vector<std::uint64_t> starts = {0};
  // An empty document repeats the previous offset, so its range has equal ends: counts {2, 0, 1}
  // become {0, 2, 2, 3}. No separate list of documents with values is needed.
  for (auto c : counts) starts.push_back(starts.back() + c);
  VecWriter out;
  // The cardinality byte for Multivalued. The offsets follow it directly and run to the end, with
  // no length field as in version 2.
  const std::uint8_t code = 2;
  EXPECT_TRUE(out.write_all(wendrix_common::Bytes(&code, 1)).has_value());
  EXPECT_TRUE(serialize_u64_based_column_values(SpanIterable<std::uint64_t>(starts),
                                                kStartOffsetCodecs, out)
                  .has_value());
  return std::move(out).take();
}

ColumnIndex open(const std::vector<std::uint8_t>& bytes, std::uint32_t version = 2) {
  auto index = open_column_index(owned(bytes), version);
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  return *index;
}

RowRange rows_of(const ColumnIndex& index, DocId doc) {
  auto range = index.value_row_ids(doc);
  EXPECT_TRUE(range.has_value()) << range.error().to_string();
  return *range;
}

// Takes the ranks by value because the call rewrites the vector it is given; the caller's list
// stays as it was and the rewritten copy is returned.
std::vector<std::uint32_t> selected(const ColumnIndex& index, DocId start,
                                    std::vector<std::uint32_t> ranks) {
  auto done = index.select_batch_in_place(start, ranks);
  EXPECT_TRUE(done.has_value()) << done.error().to_string();
  return ranks;
}

TEST(ColumnIndexTest, FixedEncodings) {
  std::uint32_t written = 0;
  EXPECT_EQ(hex(serialize({SerializableColumnIndex::Full{}}, &written)), "00");
  EXPECT_EQ(written, 1u);

  const auto optional = serialize(serializable({1, 0, 1}, Cardinality::kOptional), &written);
  // After the cardinality byte: 83 is the row count 3, then the positions 0 and 2 as u16, then one
  // block record (block 0, count minus one = 1), then the record count 1.
  EXPECT_EQ(hex(optional), "01 83 00 00 02 00 00 00 01 00 01 00");
  EXPECT_EQ(written, 12u);
  const ColumnIndex index = open(optional);
  EXPECT_EQ(index.cardinality(), Cardinality::kOptional);
  EXPECT_EQ(rows_of(index, 0), (RowRange{0, 1}));
  EXPECT_EQ(rows_of(index, 1), (RowRange{0, 0}));
  // Document 2 holds the second value, so its row is its rank among documents with values, 1, and
  // not its id.
  EXPECT_EQ(rows_of(index, 2), (RowRange{1, 2}));
  EXPECT_EQ(*index.docid_range_to_rowids(0, 3), (RowRange{0, 2}));
  EXPECT_EQ(index.num_docs(2), 3u);

  const auto multi = serialize(serializable({2, 0, 1}, Cardinality::kMultivalued));
  // The body opens with the same 11 bytes as the optional index above without its cardinality
  // byte, since the same documents have values.
  EXPECT_EQ(hex({multi.begin() + 1, multi.begin() + 12}), "83 00 00 02 00 00 00 01 00 01 00");
  // The closing length is that of the optional index alone, 11 bytes, and tells the reader where
  // the start offsets begin.
  EXPECT_EQ(hex({multi.end() - 4, multi.end()}), "0b 00 00 00");
  const ColumnIndex mv = open(multi);
  EXPECT_EQ(mv.cardinality(), Cardinality::kMultivalued);
  EXPECT_EQ(rows_of(mv, 0), (RowRange{0, 2}));
  EXPECT_EQ(rows_of(mv, 1), (RowRange{0, 0}));
  EXPECT_EQ(rows_of(mv, 2), (RowRange{2, 3}));
  EXPECT_FALSE(mv.has_value(1));
  // Rows 0 and 1 both belong to document 0, which must come out once; row 2 belongs to document 2.
  EXPECT_EQ(selected(mv, 0, {0, 1, 2}), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(mv.num_docs(3), 3u);
}

TEST(ColumnIndexTest, EmptyAndFullShapes) {
  const ColumnIndex none = ColumnIndex::empty(0);
  const ColumnIndex five = ColumnIndex::empty(5);
  // With no documents at all an empty index counts as full; with five documents lacking values it
  // has to be optional.
  EXPECT_EQ(none.cardinality(), Cardinality::kFull);
  EXPECT_EQ(five.cardinality(), Cardinality::kOptional);
  EXPECT_EQ(rows_of(five, 3), (RowRange{0, 0}));
  EXPECT_FALSE(five.has_value(3));
  // Ranks that no document can own are dropped here, not refused.
  EXPECT_EQ(selected(five, 0, {1, 2}), std::vector<std::uint32_t>{});
  EXPECT_EQ(*five.docid_range_to_rowids(0, 5), (RowRange{0, 0}));

  const ColumnIndex full = open({0x00});
  EXPECT_EQ(full.cardinality(), Cardinality::kFull);
  EXPECT_EQ(rows_of(full, 7), (RowRange{7, 8}));
  EXPECT_EQ(*full.docid_range_to_rowids(2, 9), (RowRange{2, 9}));
  // In a full index row and document id are the same number, so the ranks come back unchanged.
  EXPECT_EQ(selected(full, 3, {3, 5, 8}), (std::vector<std::uint32_t>{3, 5, 8}));
  EXPECT_EQ(full.num_docs(42), 42u);
}

// Every cardinality against a model of per-document value counts; multivalued columns in both
// layouts must answer alike.
TEST(ColumnIndexTest, RoundTripsMatchTheModel) {
  // A fixed seed makes each run build the same columns, so the round number in a failure message
  // is enough to repeat it.
  std::mt19937 rng(29);
  for (int round = 0; round < 40; ++round) {
    const Cardinality cardinality = static_cast<Cardinality>(round % 3);
    // Rounds 0 to 5 use 0 to 5 documents to cover the tiny sizes. Later rounds divisible by four
    // may reach 140000 documents, which spans up to three 65536-row blocks of the optional index.
    const std::uint32_t num_docs = round < 6 ? round : 1 + rng() % (round % 4 == 0 ? 140000 : 3000);
    std::vector<std::uint32_t> counts(num_docs);
    const unsigned fill = rng() % 4;  // how many documents lack values
    for (auto& c : counts) {
      if (cardinality == Cardinality::kFull) {
        c = 1;
      } else if (cardinality == Cardinality::kOptional) {
        // Fill 0 gives every document a value, fill 3 about one in four, so both well filled and
        // thin blocks come up.
        c = rng() % 4 >= fill ? 1 : 0;
      } else {
        c = rng() % 4 >= fill ? 1 + rng() % 4 : 0;
      }
    }
    // starts[d] is the number of values before document d, the model's answer for range ends as
    // well as for single documents.
    std::vector<std::uint32_t> starts = {0};
    for (auto c : counts) starts.push_back(starts.back() + c);
    const std::uint32_t num_values = starts.back();

    std::vector<ColumnIndex> indexes = {open(serialize(serializable(counts, cardinality)))};
    // The version 1 index joins the list, so the same model checks both layouts on the same
    // counts.
    if (cardinality == Cardinality::kMultivalued) indexes.push_back(open(layout1(counts), 1));
    for (const ColumnIndex& index : indexes) {
      const std::string what = "round " + std::to_string(round);
      ASSERT_EQ(index.cardinality(), cardinality) << what;
      ASSERT_EQ(index.num_docs(num_values), num_docs) << what;
      for (DocId d = 0; d < num_docs; ++d) {
        // A document without values must give the default range, not an empty range placed at
        // starts[d].
        const RowRange expected = counts[d] ? RowRange{starts[d], starts[d + 1]} : RowRange{};
        ASSERT_EQ(rows_of(index, d), expected) << what << " doc " << d;
        ASSERT_EQ(index.has_value(d), counts[d] > 0) << what << " doc " << d;
      }
      for (int q = 0; q < 50 && num_docs > 0; ++q) {
        // Drawing from num_docs + 1 values lets both ends equal the document count, the exclusive
        // end of a range over the whole column.
        DocId s = rng() % (num_docs + 1);
        DocId e = rng() % (num_docs + 1);
        if (s > e) std::swap(s, e);
        ASSERT_EQ(*index.docid_range_to_rowids(s, e), (RowRange{starts[s], starts[e]})) << what;
      }
      for (int q = 0; q < 20 && num_values > 0; ++q) {
        const DocId start_doc = rng() % num_docs;
        std::vector<std::uint32_t> ranks;
        std::vector<std::uint32_t> expected;
        // Ranks are drawn only from documents at or after start_doc and in row order, as
        // select_batch_in_place requires. About one row in three is taken, so a document may
        // contribute several rows or none.
        for (DocId d = start_doc; d < num_docs; ++d) {
          bool any = false;
          for (std::uint32_t r = starts[d]; r < starts[d + 1]; ++r) {
            if (rng() % 3 == 0) {
              ranks.push_back(r);
              any = true;
            }
          }
          // Added once however many of its rows were drawn, which is the duplicate removal the
          // index must perform.
          if (any) expected.push_back(d);
        }
        if (cardinality != Cardinality::kMultivalued) expected.resize(ranks.size());
        if (cardinality == Cardinality::kFull) expected = ranks;
        if (cardinality == Cardinality::kOptional) {
          std::size_t i = 0;
          for (DocId d = 0; d < num_docs && i < ranks.size(); ++d) {
            // A document without values shares its start with the next one, so the count must be
            // tested too. Counts {1, 0, 1} have starts {0, 1, 1, 2}: row 1 matches documents 1 and
            // 2, and only document 2 has a value.
            if (counts[d] && starts[d] == ranks[i]) expected[i++] = d;
          }
        }
        ASSERT_EQ(selected(index, start_doc, ranks), expected) << what;
      }
    }
  }
}

TEST(ColumnIndexTest, Layout1AgainstLayout2) {
  // Empty documents stand first, last and side by side. Version 2 stores documents {1, 4, 5} with
  // offsets {0, 3, 4, 6}, version 1 the offsets {0, 0, 3, 3, 3, 4, 6, 6}.
  const std::vector<std::uint32_t> counts = {0, 3, 0, 0, 1, 2, 0};
  const auto v2 = serialize(serializable(counts, Cardinality::kMultivalued));
  const auto v1 = layout1(counts);
  const ColumnIndex a = open(v2, 2);
  const ColumnIndex b = open(v1, 1);
  for (DocId d = 0; d < counts.size(); ++d) EXPECT_EQ(rows_of(a, d), rows_of(b, d)) << d;
  // Rows 0 to 2 belong to document 1 and row 4 to document 5, so four ranks shrink to two
  // documents.
  EXPECT_EQ(selected(a, 1, {0, 1, 2, 4}), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(selected(b, 1, {0, 1, 2, 4}), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(selected(b, 4, {3, 4, 5}), (std::vector<std::uint32_t>{4, 5}));
  // A version 2 body read as version 1 is not a start-offset column.
  // A version 2 body read as version 1: its leading row count is no codec byte.
  auto misread = open_column_index(owned(v2), 1);
  ASSERT_FALSE(misread.has_value());
  EXPECT_EQ(misread.error().message, kFailedToReadCodecType);
}

TEST(ColumnIndexTest, DamagedIndexesAreRefused) {
  const auto multi = serialize(serializable({2, 0, 1}, Cardinality::kMultivalued));
  auto with_len = [&](std::uint32_t len) {
    auto b = multi;
    // Only the trailing length field changes; the rest of the body stays valid, so the refusal
    // must come from the length.
    std::memcpy(b.data() + b.size() - 4, &len, 4);
    return b;
  };
  // Three documents with values but start offsets for two.
  auto short_starts = serialize(serializable({2, 0, 1}, Cardinality::kMultivalued));
  {
    // Keeps the cardinality byte and the 11-byte optional index, and replaces what follows.
    std::vector<std::uint8_t> b(short_starts.begin(), short_starts.begin() + 12);
    VecWriter starts;
    // Documents 0 and 2 have values, so three offsets are needed, one each plus the closing one.
    // Two are written.
    const std::vector<std::uint64_t> two = {0, 2};
    (void)serialize_u64_based_column_values(SpanIterable<std::uint64_t>(two), kStartOffsetCodecs,
                                            starts);
    b.insert(b.end(), starts.bytes().begin(), starts.bytes().end());
    // The length still names the 11-byte optional index, so reading gets as far as the offset
    // count.
    const std::uint8_t len[4] = {11, 0, 0, 0};
    b.insert(b.end(), len, len + 4);
    short_starts = b;
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t version;
    IoErrorKind kind;
    std::string message;
  };
  // Messages are compared in full. In the short inputs, {2, 0, 0} leaves two body bytes, too few
  // for the four-byte length, and {1, 0x83} leaves one, too few for the optional index's two-byte
  // record count.
  const Case cases[] = {
      {"empty", {}, 2, IoErrorKind::kUnexpectedEof, kEmptyColumnIndex},
      {"code 3", {3}, 2, IoErrorKind::kInvalidData, "Invalid data"},
      {"code 255", {255, 0}, 2, IoErrorKind::kInvalidData, "Invalid data"},
      {"no length",
       {2, 0, 0},
       2,
       IoErrorKind::kInvalidData,
       "Corrupt multivalued column index: no length field"},
      {"length past body", with_len(1000), 2, IoErrorKind::kInvalidData,
       "Corrupt multivalued column index: optional index of 1000 bytes does not fit"},
      {"start count", short_starts, 2, IoErrorKind::kInvalidData,
       "Corrupt multivalued column index: 2 start offsets for 2 documents with values"},
      {"v1 empty body", {2}, 1, IoErrorKind::kInvalidData, "Failed to read codec type"},
      {"optional body cut",
       {1, 0x83},
       2,
       IoErrorKind::kInvalidData,
       "Corrupt optional index: shorter than its record count"},
  };
  for (const Case& c : cases) {
    auto index = open_column_index(owned(c.bytes), c.version);
    ASSERT_FALSE(index.has_value()) << c.name;
    EXPECT_EQ(index.error().kind, c.kind) << c.name;
    EXPECT_EQ(index.error().message, c.message) << c.name;
  }
}

TEST(ColumnIndexTest, MultivaluedRangesAreCheckedAgainstTheValues) {
  // Start offsets 0, 5, 3 in the version 1 layout: document 1 ends below its start.
  VecWriter out;
  const std::uint8_t code = 2;
  (void)out.write_all(wendrix_common::Bytes(&code, 1));
  const std::vector<std::uint64_t> starts = {0, 5, 3, 9};
  (void)serialize_u64_based_column_values(SpanIterable<std::uint64_t>(starts), kStartOffsetCodecs,
                                          out);
  // Opening succeeds although the offsets fall from 5 to 3: a range is judged when its rows are
  // asked for, so document 0 stays readable.
  const ColumnIndex index = open(out.bytes(), 1);
  EXPECT_EQ(rows_of(index, 0), (RowRange{0, 5}));
  auto backwards = index.value_row_ids(1);
  ASSERT_FALSE(backwards.has_value());
  EXPECT_EQ(backwards.error().kind, IoErrorKind::kInvalidData);
  // has_value returns a plain bool and cannot report an error, so a backwards range counts as no
  // value.
  EXPECT_FALSE(index.has_value(1));

  // Bound to a value column of 6 rows, document 2's range 3..9 passes its end.
  VecWriter vals;
  const std::vector<std::uint64_t> six = {1, 2, 3, 4, 5, 6};
  (void)serialize_u64_based_column_values(SpanIterable<std::uint64_t>(six), kDefaultCodecs, vals);
  auto values = load_u64_based_column_values<std::uint64_t>(owned(std::move(vals).take()));
  ASSERT_TRUE(values.has_value());
  const auto column = Column<>::make(index, *values);
  EXPECT_FALSE(column.index.value_row_ids(2).has_value());
  EXPECT_FALSE(column.values_for_doc(2).has_value());
  EXPECT_EQ(*column.values_for_doc(0), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // The documents 0 to 3 map to rows 0 to 9, past the six stored values, although the range starts
  // inside them.
  EXPECT_FALSE(column.index.docid_range_to_rowids(0, 3).has_value());
  std::vector<std::uint32_t> ranks = {4, 7};
  EXPECT_FALSE(column.index.select_batch_in_place(0, ranks).has_value());
  // Rows before the start document's first row are an error, not an abort.
  ranks = {0, 1};
  EXPECT_FALSE(column.index.select_batch_in_place(2, ranks).has_value());

  // An optional column asked for rows it does not have.
  const ColumnIndex optional = open(serialize(serializable({1, 0, 1}, Cardinality::kOptional)));
  // Two documents have values, so rows 0 and 1 exist and 2 is one past the end. An error value
  // must come back, whereas the select cursor stops the thread on such a rank.
  ranks = {0, 2};
  EXPECT_FALSE(optional.select_batch_in_place(0, ranks).has_value());
}

TEST(ColumnTest, ValuesByDocumentAndDebugForm) {
  VecWriter vals;
  const std::vector<std::uint64_t> values = {10, 11, 12};
  (void)serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values), kDefaultCodecs,
                                          vals);
  auto stored = load_u64_based_column_values<std::uint64_t>(owned(std::move(vals).take()));
  ASSERT_TRUE(stored.has_value());
  const auto column =
      Column<>::make(open(serialize(serializable({2, 0, 1}, Cardinality::kMultivalued))), *stored);
  EXPECT_EQ(column.num_docs(), 3u);
  // Document 2 starts at row 2, after the two values of document 0, which holds 12.
  EXPECT_EQ(*column.first(2), 12u);
  EXPECT_EQ(*column.first(1), std::nullopt);
  EXPECT_EQ(column.debug_string([](std::uint64_t v) { return std::to_string(v); }),
            "{0: [10, 11], 2: [12]}");

  // A column without values still knows its four documents, and reports Optional because each of
  // them lacks a value.
  const auto empty = Column<>::build_empty_column(4);
  EXPECT_EQ(empty.num_docs(), 4u);
  EXPECT_EQ(empty.cardinality(), Cardinality::kOptional);
  EXPECT_TRUE(empty.values_for_doc(3)->empty());
  EXPECT_EQ(empty.debug_string([](std::uint64_t v) { return std::to_string(v); }), "{}");
}

}  // namespace
}  // namespace wendrix_columnar
