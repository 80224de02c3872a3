/*
 * Checks how a segment reader opens a segment's files and serves postings, fieldnorms, fast
 * fields, stored documents and live-document sets from them. Most tests commit documents through
 * the fixture into a RAM directory, then open the segment as it stands, under a changed meta, or
 * after one of its files was deleted or rewritten. Damage is expected to show at different stages:
 * some files stop the open itself, while a fault inside one field or one posting list shows only
 * when that field or term is read. The last test follows such a fault further, through a query
 * weight and an index writer's commit.
 */
#include "wendrix/index/segment_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "wendrix/directory/composite_file.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/term_query.h"
#include "wendrix/testing/segment_fixture.h"
#include "wendrix_common/log.h"

namespace wendrix::index {
namespace {

using schema::Field;
using schema::IndexRecordOption;
namespace t = wendrix::testing;

// The span borrows the characters, so the string must outlive it; the callers here pass literals.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Documents and positions of a term, walking the whole posting list.
std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> walk(
    postings::SegmentPostings postings) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
  // Postings stand on their first document from the start, so doc() is read before any advance().
  // An empty list gives END_OF_DOCS at once and the body never runs.
  for (auto doc = postings.doc(); doc != query::END_OF_DOCS; doc = postings.advance()) {
    std::vector<std::uint32_t> positions;
    // The call appends, hence a new vector for each document; offset 0 leaves the positions as
    // recorded.
    postings.append_positions_with_offset(0, positions);
    out.emplace_back(doc, std::move(positions));
  }
  // END_OF_DOCS is also what damaged postings return, so only the status tells a complete walk
  // from one that was cut short.
  EXPECT_TRUE(postings.status().has_value());
  return out;
}

struct Fixture {
  // Held by its concrete type so that tests can delete and overwrite files beneath the index. It
  // must stay declared before index, whose initializer uses it.
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  Index index = t::create_index(ram, t::every_type_schema());

  Segment committed(std::uint32_t num_docs) {
    auto meta = t::write_and_commit(index, t::every_type_docs(num_docs));
    EXPECT_TRUE(meta.has_value()) << meta.error().to_string();
    return index.segment(*meta);
  }

  // Writes the delete file of the segment and returns the segment under its new meta.
  Segment with_deletes(const Segment& segment, std::vector<std::uint32_t> deleted,
                       std::uint64_t opstamp) {
    // The meta takes the size of the list, while the bits are cleared by id, so the ids must be
    // distinct and below max_doc for the two to agree: {1, 3} on 10 documents records 2 and leaves
    // 8 bits set.
    const SegmentMeta meta =
        segment.meta().with_delete_meta(static_cast<std::uint32_t>(deleted.size()), opstamp);
    // The opstamp is part of what names the delete file, so the file has to be opened through the
    // segment that carries the new meta, not through the old one.
    Segment out = segment.with_meta(meta);
    // A set bit is a live document: the set starts full and loses the deleted ones.
    auto set = wendrix_common::BitSet::with_max_value_and_full(meta.max_doc());
    for (std::uint32_t d : deleted) set.remove(d);
    auto write = out.open_write(SegmentFileKind::kDelete);
    EXPECT_TRUE(write.has_value());
    EXPECT_TRUE(set.serialize(**write).has_value());
    EXPECT_TRUE(wendrix_common::terminate(std::move(*write)).has_value());
    return out;
  }
};

TEST(SegmentReaderTest, ReadsPostingsPositionsNormsFastFieldsAndStore) {
  Fixture fx;
  const Segment segment = fx.committed(1000);
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ(reader->max_doc(), 1000u);
  EXPECT_EQ(reader->num_docs(), 1000u);
  // A segment with no delete record has no alive set at all, rather than a full one.
  EXPECT_FALSE(reader->alive_bitset().has_value());
  EXPECT_EQ(reader->segment_id(), segment.id());

  auto body = reader->inverted_index(Field(t::kBody));
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  EXPECT_EQ((*body)->record_option(), IndexRecordOption::kWithFreqsAndPositions);
  // "common wN docI": three tokens a document.
  EXPECT_EQ((*body)->total_num_tokens(), 3000u);
  // Cached: the same reader comes back.
  EXPECT_EQ(body->get(), reader->inverted_index(Field(t::kBody))->get());

  // The result has two layers, the Result of the read and the optional inside it; both are checked
  // before the postings are taken out.
  auto w3 = (*body)->read_postings(bytes_of("w3"), IndexRecordOption::kWithFreqsAndPositions);
  ASSERT_TRUE(w3.has_value() && w3->has_value());
  const auto docs = walk(std::move(**w3));
  // Document i holds the word w(i mod 7), so the count is (997 - 3) / 7 + 1 = 143.
  ASSERT_EQ(docs.size(), 143u);  // 3, 10, ..., 997
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].first, 3 + 7 * i);
    // "common" takes position 0 in each body, which puts the wN word at 1.
    EXPECT_EQ(docs[i].second, std::vector<std::uint32_t>{1});
  }
  auto common = (*body)->terms().get(bytes_of("common"));
  ASSERT_TRUE(common.has_value() && common->has_value());
  EXPECT_EQ((*common)->doc_freq, 1000u);  // with skip data: 7 full blocks
  // Takes the two steps of a read apart: the dictionary lookup above gives the term info, and the
  // postings are opened from it.
  auto all = (*body)->read_postings_from_terminfo(**common, IndexRecordOption::kBasic);
  ASSERT_TRUE(all.has_value());
  std::uint32_t expected = 0;
  for (auto doc = all->doc(); doc != query::END_OF_DOCS; doc = all->advance()) {
    // The ids must be consecutive, so a block decoded from a wrong base shows up at its first
    // document. The increment works inside the macro because gtest evaluates each argument once.
    ASSERT_EQ(doc, expected++);
  }
  EXPECT_EQ(expected, 1000u);

  // Frequencies but no positions when the field records no positions.
  auto title = reader->inverted_index(Field(t::kTitle));
  ASSERT_TRUE(title.has_value());
  // The request asks for more than the field records. It is met with what there is instead of
  // failing, so a caller cannot take the presence of positions for granted.
  auto t1 = (*title)->read_postings(bytes_of("t1"), IndexRecordOption::kWithFreqsAndPositions);
  ASSERT_TRUE(t1.has_value() && t1->has_value());
  EXPECT_EQ((**t1).doc(), 1u);
  EXPECT_EQ((**t1).term_freq(), 1u);
  std::vector<std::uint32_t> none;
  (**t1).append_positions_with_offset(0, none);
  EXPECT_TRUE(none.empty());

  // A JSON term: path k, then type i and 3.
  auto attrs = reader->inverted_index(Field(t::kAttrs));
  ASSERT_TRUE(attrs.has_value());
  std::vector<std::uint8_t> key = {'k', 0, 'i'};
  // Appends the number in eight bytes, highest first, with the sign bit flipped so that negative
  // values sort before positive ones. For 3 this is 0x8000000000000003, giving the bytes 80 00 00
  // 00 00 00 00 03.
  for (int i = 7; i >= 0; --i)
    key.push_back(static_cast<std::uint8_t>((3ull ^ (1ull << 63)) >> (8 * i)));
  auto k3 = (*attrs)->read_postings(key, IndexRecordOption::kBasic);
  ASSERT_TRUE(k3.has_value() && k3->has_value());
  EXPECT_EQ(walk(std::move(**k3)).size(), 200u);

  auto norms = reader->get_fieldnorms_reader(Field(t::kBody));
  ASSERT_TRUE(norms.has_value());
  // The norm is the token count of the field, three here, and 999 is the last valid document id.
  EXPECT_EQ(norms->fieldnorm_of_doc(999), 3u);
  auto num_norms = reader->get_fieldnorms_reader(Field(t::kNum));
  ASSERT_TRUE(num_norms.has_value());
  // A field with a single number in it counts as one token.
  EXPECT_EQ(num_norms->fieldnorm_of_doc(5), 1u);
  auto no_norms = reader->get_fieldnorms_reader(Field(t::kSigned));
  // Asking for norms that the schema does not record is an error naming the field, not an empty
  // reader.
  ASSERT_FALSE(no_norms.has_value());
  EXPECT_EQ(no_norms.error().to_string(),
            "Schema error: 'Field norm not found for field \"signed\". Was the field set to record "
            "norm during indexing?'");

  auto num = reader->fast_fields().column_opt<std::uint64_t>("num");
  ASSERT_TRUE(num.has_value() && num->has_value());
  // The field num holds the document's own number, which makes any row easy to predict.
  EXPECT_EQ(*(*num)->first(417), std::optional<std::uint64_t>(417));
  auto signed_col = reader->fast_fields().i64("signed");
  ASSERT_TRUE(signed_col.has_value());
  // The field signed holds the document's number minus 500, so document 0 gives the lowest value
  // and checks that the sign survives.
  EXPECT_EQ(*signed_col->first(0), std::optional<std::int64_t>(-500));

  auto store = store::StoreReader::open(reader->doc_store_file(), 10);
  ASSERT_TRUE(store.has_value());
  auto stored = store->get_document_bytes(999);
  ASSERT_TRUE(stored.has_value());
  const std::string text(stored->as_slice().begin(), stored->as_slice().end());
  // These are the serialized bytes of a document, so the test looks for the field texts inside
  // them instead of decoding the whole.
  EXPECT_NE(text.find("doc999"), std::string::npos);
  EXPECT_NE(text.find("note 999"), std::string::npos);
}

TEST(SegmentReaderTest, FieldsWithoutPostings) {
  Fixture fx;
  // Documents with the body only: every other field has no postings in this segment.
  std::vector<schema::document::CompactDoc> docs(2);
  (void)docs[0].add_field(t::kBody, t::OwnedValue::str("alpha"));
  (void)docs[1].add_field(t::kNote, t::OwnedValue::str("stored text"));
  auto meta = t::write_and_commit(fx.index, docs);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  auto reader = SegmentReader::open(fx.index.segment(*meta));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();

  // This first reader stays alive until the pointer comparison below; were it released earlier, a
  // second one could be given the same address and look cached.
  auto title = reader->inverted_index(Field(t::kTitle));
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ((*title)->terms().num_terms(), 0u);
  EXPECT_EQ((*title)->total_num_tokens(), 0u);
  // The option comes from the schema even though the segment holds no postings for the field.
  EXPECT_EQ((*title)->record_option(), IndexRecordOption::kWithFreqs);
  // Not cached: built again each time.
  EXPECT_NE(title->get(), reader->inverted_index(Field(t::kTitle))->get());

  // Created only now, so that it holds just what the lookup of the note field logs. The whole
  // record list is compared later, so an extra message would fail the test too.
  wendrix_common::log::CaptureSink capture;
  auto note = reader->inverted_index(Field(t::kNote));
  ASSERT_TRUE(note.has_value());
  // A field that is not indexed still yields a reader, an empty one with the lowest record option;
  // the warning is the only sign of the mismatch.
  EXPECT_EQ((*note)->record_option(), IndexRecordOption::kBasic);
  EXPECT_EQ((*note)->terms().num_terms(), 0u);
  EXPECT_EQ(capture.records(),
            (std::vector<wendrix_common::log::Record>{{wendrix_common::log::Level::kWarn,
                                                       "wendrix::index::segment_reader",
                                                       "Field \"note\" does not seem indexed."}}));
}

TEST(SegmentReaderTest, LiveDocumentsFromTheDeleteFileAndACustomSet) {
  Fixture fx;
  const Segment plain = fx.committed(10);

  // A delete record of 0 documents: no file exists, none is opened.
  auto zero = SegmentReader::open(plain.with_meta(plain.meta().with_delete_meta(0, 7)));
  ASSERT_TRUE(zero.has_value()) << zero.error().to_string();
  EXPECT_EQ(zero->num_docs(), 10u);
  EXPECT_FALSE(zero->alive_bitset().has_value());

  const Segment deleted = fx.with_deletes(plain, {1, 3}, 9);
  auto from_file = SegmentReader::open(deleted);
  ASSERT_TRUE(from_file.has_value()) << from_file.error().to_string();
  // 10 documents less the 2 in the file.
  EXPECT_EQ(from_file->num_docs(), 8u);
  EXPECT_EQ(from_file->delete_opstamp(), std::optional<std::uint64_t>(9));
  EXPECT_FALSE(from_file->is_alive(3));

  // The two sets are intersected: the file deletes 1 and 3, the custom set 3 and 4, so 1, 3 and 4
  // are gone. Document 3 counts once, which leaves 10 - 3 = 7.
  auto both = SegmentReader::open_with_custom_alive_set(
      deleted, fastfield::AliveBitSet::for_test_from_deleted_docs({3, 4}, 10));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->num_docs(), 7u);
  for (std::uint32_t d : {1u, 3u, 4u}) EXPECT_FALSE(both->is_alive(d)) << d;
  EXPECT_TRUE(both->is_alive(2));

  // The custom set works without any delete record in the meta.
  auto custom_only = SegmentReader::open_with_custom_alive_set(
      plain, fastfield::AliveBitSet::for_test_from_deleted_docs({0}, 10));
  ASSERT_TRUE(custom_only.has_value());
  EXPECT_EQ(custom_only->num_docs(), 9u);

  // A delete record whose file is missing, or covers another document count.
  auto missing = SegmentReader::open(plain.with_meta(plain.meta().with_delete_meta(1, 11)));
  // The file is needed as soon as the meta records at least one deleted document, so the open
  // fails rather than treating all documents as live.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), WendrixError::Kind::kOpenReadError);
  const Segment other = fx.committed(12);
  const Segment other_deleted = other.with_meta(other.meta().with_delete_meta(1, 13));
  // The delete file of the 10-document segment under the 12-document segment's name.
  auto bytes = fx.ram->atomic_read(deleted.relative_path(SegmentFileKind::kDelete));
  ASSERT_TRUE(bytes.has_value());
  // The bytes are copied whole, so the set itself is well formed and only its size, 10 against 12
  // documents, is off.
  ASSERT_TRUE(fx.ram->atomic_write(other_deleted.relative_path(SegmentFileKind::kDelete), *bytes)
                  .has_value());
  auto wrong_size = SegmentReader::open(other_deleted);
  ASSERT_FALSE(wrong_size.has_value());
  EXPECT_EQ(wrong_size.error().kind(), WendrixError::Kind::kDataCorruption);
}

TEST(SegmentReaderTest, MissingFiles) {
  struct Case {
    SegmentFileKind kind;
    bool opens;
  };
  // Positions are the one kind here whose absence the open accepts. The error then moves to the
  // first lookup of a field, which the end of the loop checks.
  const Case cases[] = {
      {SegmentFileKind::kTerms, false},      {SegmentFileKind::kStore, false},
      {SegmentFileKind::kPostings, false},   {SegmentFileKind::kFastFields, false},
      {SegmentFileKind::kFieldNorms, false}, {SegmentFileKind::kPositions, true}};
  for (const Case& c : cases) {
    // A new fixture for each case, so that a file deleted in one is present again in the next.
    Fixture fx;
    const Segment segment = fx.committed(3);
    ASSERT_TRUE(fx.ram->delete_file(segment.relative_path(c.kind)).has_value());
    auto reader = SegmentReader::open(segment);
    EXPECT_EQ(reader.has_value(), c.opens) << segment.relative_path(c.kind);
    if (!reader) {
      EXPECT_EQ(reader.error().kind(), WendrixError::Kind::kOpenReadError);
      continue;
    }
    // Without ".pos" every field with postings is refused.
    auto body = reader->inverted_index(Field(t::kBody));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().to_string(),
              "Data corrupted: 'Data corruption: Failed to open field \"body\"'s positions in "
              "the composite file. Has the schema been modified?.'");
  }
}

// Rewrites one composite file of the segment, each sub-file through edit (none drops it).
void rewrite_composite(Fixture& fx, const Segment& segment, SegmentFileKind kind,
                       const std::function<std::optional<std::vector<std::uint8_t>>(
                           std::uint32_t, std::vector<std::uint8_t>)>& edit) {
  t::rewrite_composite(fx.index, *fx.ram, segment, kind, edit);
}

TEST(SegmentReaderTest, TermDictionaryMissingFromTheCompositeFile) {
  Fixture fx;
  const Segment segment = fx.committed(3);
  rewrite_composite(
      fx, segment, SegmentFileKind::kTerms,
      [](std::uint32_t f,
         std::vector<std::uint8_t> bytes) -> std::optional<std::vector<std::uint8_t>> {
        // Returning nothing drops the sub-file of body alone. Its postings, kept in another file,
        // remain, so the segment is inconsistent for this one field.
        if (f == t::kBody) return std::nullopt;
        return bytes;
      });
  auto reader = SegmentReader::open(segment);
  // Opening does not look up each field's dictionary; the gap is found when the field is asked
  // for.
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto body = reader->inverted_index(Field(t::kBody));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().to_string(),
            "Data corrupted: 'Data corruption: Failed to open field \"body\"'s term dictionary "
            "in the composite file. Has the schema been modified?.'");
  // The damage stays with its field: title, from the same composite file, still opens.
  EXPECT_TRUE(reader->inverted_index(Field(t::kTitle)).has_value());
}

TEST(SegmentReaderTest, FieldnormsOfAnotherLengthAreCorruption) {
  Fixture fx;
  const Segment segment = fx.committed(5);
  rewrite_composite(
      fx, segment, SegmentFileKind::kFieldNorms,
      [](std::uint32_t f,
         std::vector<std::uint8_t> bytes) -> std::optional<std::vector<std::uint8_t>> {
        // Body's norms become one byte too short for the 5 documents, while those of the other
        // fields keep their length.
        if (f == t::kBody) bytes.pop_back();
        return bytes;
      });
  auto reader = SegmentReader::open(segment);
  // The length is compared when a field's norms are requested, not at the open.
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto body = reader->get_fieldnorms_reader(Field(t::kBody));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), WendrixError::Kind::kDataCorruption);
  EXPECT_TRUE(reader->get_fieldnorms_reader(Field(t::kTitle)).has_value());
}

TEST(SegmentReaderTest, TermRangesOutsideTheDataAreCorruption) {
  const auto data = wendrix_common::FileSlice::from_vec(std::vector<std::uint8_t>(40, 0));
  // The dictionary can be empty because the term infos below are made by hand and passed in
  // directly. The same 40 bytes serve as postings and as positions.
  InvertedIndexReader reader(termdict::TermDictionary::empty(), data, data,
                             IndexRecordOption::kWithFreqsAndPositions, 0, 1000);
  struct Case {
    wendrix_common::ByteRange postings;
    wendrix_common::ByteRange positions;
  };
  // The first range ends at 41, one past the 40 bytes; the second starts after its own end; in the
  // third the postings fit but the positions run to 80.
  const Case cases[] = {{{0, 41}, {0, 1}}, {{30, 20}, {0, 1}}, {{0, 4}, {39, 80}}};
  for (const Case& c : cases) {
    postings::TermInfo info{3, c.postings, c.positions};
    // Positions have to be requested here, as the third case is wrong in its positions range only.
    auto postings =
        reader.read_postings_from_terminfo(info, IndexRecordOption::kWithFreqsAndPositions);
    ASSERT_FALSE(postings.has_value());
    EXPECT_EQ(postings.error().kind(), WendrixError::Kind::kDataCorruption);
  }
  // A skip length past the term's bytes.
  const auto skip = wendrix_common::FileSlice::from_vec({0x80 | 100, 1, 2, 3});
  // The first byte gives a length of 100, yet only three bytes follow it in the term's range {0,
  // 4}. The 200 documents claimed below make the list long enough to have skip data.
  InvertedIndexReader skipping(termdict::TermDictionary::empty(), skip, skip,
                               IndexRecordOption::kBasic, 0, 1000);
  auto refused =
      skipping.read_block_postings_from_terminfo({200, {0, 4}, {0, 0}}, IndexRecordOption::kBasic);
  EXPECT_FALSE(refused.has_value());
}

// Damaged postings naming a document at or beyond max_doc end there, as DataCorruption, in every
// reader of them: nothing downstream indexes the alive set or the fieldnorms with such an id.
TEST(SegmentReaderTest, PostingsNamingADocumentBeyondTheSegmentEndAsCorruption) {
  Fixture fx;
  const Segment segment = fx.committed(10);
  // Makes the postings of the value 7 name document 10 and leaves the other terms alone.
  t::point_postings_past_the_segment(fx.index, *fx.ram, segment, t::kNum, 7);
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto inverted = reader->inverted_index(Field(t::kNum));
  ASSERT_TRUE(inverted.has_value());
  auto postings_of = [&](std::uint64_t v) {
    const schema::Term term = schema::Term::from_field_u64(Field(t::kNum), v);
    // The first byte of the serialized value is skipped because the keys of this field's
    // dictionary do not carry it.
    return std::move(**(*inverted)->read_postings(term.serialized_value_bytes().subspan(1),
                                                  IndexRecordOption::kBasic));
  };
  // Each neighbouring value occurs in the one document of the same number, so its list holds a
  // single id and ends with a good status.
  for (std::uint64_t v : {6, 8, 9}) {
    auto postings = postings_of(v);
    EXPECT_EQ(postings.doc(), v);
    EXPECT_EQ(postings.advance(), query::END_OF_DOCS);
    EXPECT_TRUE(postings.status().has_value());
  }
  auto damaged = postings_of(7);
  // The list ends before giving out the bad id, which makes it look empty; a caller that needs to
  // know must ask for the status.
  EXPECT_EQ(damaged.doc(), query::END_OF_DOCS);
  ASSERT_FALSE(damaged.status().has_value());
  EXPECT_EQ(damaged.status().error().kind(), WendrixError::Kind::kDataCorruption);
  // Ids run from 0 to 9 in a segment of 10, so 10 is the first one out of range. The later checks
  // expect this same text, showing that the error passes through unchanged.
  const std::string text =
      "Data corrupted: 'Data corruption: postings name document 10, the segment holds 10 "
      "documents.'";
  EXPECT_EQ(damaged.status().error().to_string(), text);

  // The weight over them: an empty walk, and an error wherever one can be returned.
  const schema::Term seven = schema::Term::from_field_u64(Field(t::kNum), 7);
  auto weight = query::TermQuery(seven, IndexRecordOption::kBasic)
                    .weight(query::ScoringMode::disabled(fx.index.schema(), nullptr));
  ASSERT_TRUE(weight.has_value());
  // doc() has no way to return an error, so here the damage looks like a term without matches.
  EXPECT_EQ((*(*weight)->scorer(*reader, 1.0f))->doc(), query::END_OF_DOCS);
  // Without deletions the count is the dictionary's document frequency: no postings are read.
  auto counted = (*weight)->count(*reader);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(*counted, 1u);
  int calls = 0;
  auto walked =
      (*weight)->for_each_no_score(*reader, [&](std::span<const query::DocId>) { ++calls; });
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().to_string(), text);
  // The error comes back before any ids are handed out, so a callback that indexes by document
  // never sees 10. Applying deletes relies on this same walk.
  EXPECT_EQ(calls, 0);

  // Deleting the term through the writer reports the damage instead of clearing a bit beyond
  // the segment's alive set.
  auto writer = indexer::IndexWriter::create(fx.index, 16'777'216, 1);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  (*writer)->delete_term(seven);
  // delete_term only queues the operation; it meets the postings during the commit, which is why
  // the error appears here.
  auto committed = (*writer)->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().to_string(), text);
}

}  // namespace
}  // namespace wendrix::index
