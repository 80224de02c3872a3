/*
 * Checks that posting lists written through the serializer read back with the same documents,
 * frequencies and positions, and that damaged bytes end a list with an error. A plain struct model
 * is the source of truth: random_term or a test builds it, Written serializes it into a RAM
 * directory and keeps the raw bytes, and readers opened on copies of those bytes are compared with
 * it. Full blocks hold 128 entries and the rest goes to a tail, so term lengths gather around
 * multiples of 128. A damaged list also reads END_OF_DOCS, so status() has to tell a true end from
 * a broken one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "wendrix/directory/managed_directory.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/fieldnorm/code.h"
#include "wendrix/positions/reader.h"
#include "wendrix/postings/segment_postings.h"
#include "wendrix/postings/serializer.h"
#include "wendrix/postings/skip.h"
#include "wendrix_bitpacker/bitpacker4x.h"
#include "wendrix_bitpacker/cpu.h"

namespace wendrix::postings {
namespace {

using query::END_OF_DOCS;
using schema::Field;
using schema::IndexRecordOption;
using Bytes = std::vector<std::uint8_t>;

// Where positions are recorded, tf equals positions.size(); terms without positions leave the
// vector empty whatever tf says. Ids within a ModelTerm strictly increase.
struct ModelDoc {
  std::uint32_t doc;
  std::uint32_t tf;
  std::vector<std::uint32_t> positions;  // absolute, increasing
};
using ModelTerm = std::vector<ModelDoc>;

schema::Schema text_schema(IndexRecordOption record) {
  schema::SchemaBuilder builder;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{};
  text.indexing->record = record;
  // An ASSERT does not compile in a function that returns a value, so a failure is recorded here
  // and the schema is built regardless.
  EXPECT_TRUE(
      builder.add_field(schema::FieldEntry("body", schema::FieldType::str(text))).has_value());
  return std::move(builder).build();
}

// One field's terms written through the serializer, then opened back from the composite files.
struct Written {
  // Declared ahead of managed, whose initializer reads ram: members are initialized in declaration
  // order.
  directory::RamDirectory ram;
  directory::ManagedDirectory managed = *directory::ManagedDirectory::wrap(ram.box_clone());
  IndexRecordOption record;
  std::vector<TermInfo> infos;
  Bytes idx;
  Bytes pos;

  // Writes the terms, closes the files, then looks each term up again, so that infos[t] belongs to
  // terms[t]. record_tf is separate from rec because a field that records frequencies can still
  // hold a term written without them.
  Written(IndexRecordOption rec, const std::vector<ModelTerm>& terms, bool record_tf,
          std::optional<fieldnorm::FieldNormReader> norms = std::nullopt)
      : record(rec) {
    InvertedIndexSerializer s(*managed.open_write("s.term"), *managed.open_write("s.idx"),
                              *managed.open_write("s.pos"), text_schema(rec));
    auto field = s.new_field(Field(0), 5000, std::move(norms));
    EXPECT_TRUE(field.has_value());
    for (std::size_t t = 0; t < terms.size(); ++t) {
      // Numbering from 1000 keeps the keys at four digits for up to 9000 terms, so byte order
      // equals index order; bare numbers would put term10 before term2.
      const std::string key = "term" + std::to_string(1000 + t);
      EXPECT_TRUE(field
                      ->new_term({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                                 static_cast<std::uint32_t>(terms[t].size()), record_tf)
                      .has_value());
      for (const ModelDoc& d : terms[t]) {
        // The first position goes in as it is and the rest as gaps, with prev back at 0 for each
        // document: 3, 5, 10 becomes 3, 2, 5.
        std::vector<std::uint32_t> deltas;
        std::uint32_t prev = 0;
        for (std::uint32_t p : d.positions) {
          deltas.push_back(p - prev);
          prev = p;
        }
        field->write_doc(d.doc, d.tf, deltas);
      }
      EXPECT_TRUE(field->close_term().has_value());
    }
    // The field is closed before the serializer, and both before the files are opened for reading
    // below.
    EXPECT_TRUE(std::move(*field).close().has_value());
    EXPECT_TRUE(std::move(s).close().has_value());
    auto dict = termdict::TermDictionary::open(*sub("s.term"));
    EXPECT_TRUE(dict.has_value());
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const std::string key = "term" + std::to_string(1000 + t);
      infos.push_back(dict->get({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()})
                          .value()
                          .value());
    }
    idx = bytes(*sub("s.idx"));
    pos = bytes(*sub("s.pos"));
  }
  std::optional<wendrix_common::FileSlice> sub(const char* name) {
    auto file = directory::CompositeFile::open(*managed.open_read(name));
    EXPECT_TRUE(file.has_value());
    return file->open_read(0);
  }
  // Copies the slice into a vector, which lets a test cut or overwrite bytes without touching the
  // stored file.
  static Bytes bytes(const wendrix_common::FileSlice& s) {
    auto b = s.read_bytes();
    return Bytes(b->as_slice().begin(), b->as_slice().end());
  }
  // postings_range counts from 8 bytes into the field's part of its file, while positions_range
  // below counts from the very start. A range of 0 to 20 is thus idx bytes 8 to 27.
  Bytes postings_of(std::size_t t) const {
    return Bytes(idx.begin() + 8 + infos[t].postings_range.start,
                 idx.begin() + 8 + infos[t].postings_range.end);
  }
  Bytes positions_of(std::size_t t) const {
    return Bytes(pos.begin() + infos[t].positions_range.start,
                 pos.begin() + infos[t].positions_range.end);
  }
  SegmentPostings open(std::size_t t, IndexRecordOption requested) const {
    return open_bytes(infos[t].doc_freq, postings_of(t), positions_of(t), requested);
  }
  // Passes record, the option the field was written with, next to requested, the one the reader
  // wants; either may ask for more than the other. The bytes come by value because they are moved
  // into the reader.
  SegmentPostings open_bytes(std::uint32_t doc_freq, Bytes p, Bytes q,
                             IndexRecordOption requested) const {
    auto sp = SegmentPostings::open(doc_freq, wendrix_common::OwnedBytes(std::move(p)),
                                    wendrix_common::OwnedBytes(std::move(q)), record, requested);
    EXPECT_TRUE(sp.has_value());
    return std::move(*sp);
  }
};

// Up to n documents, the first below max_gap and the others 1 to max_gap apart; a max_gap of 1
// gives 0, 1, 2 and so on. About two thirds have tf 1, the others 1 to 40. The loop can stop short
// of n because ids must stay below END_OF_DOCS, which 300 gaps of up to 2^23 may reach, so callers
// go by the size of the result.
ModelTerm random_term(std::mt19937_64& rng, std::uint32_t n, std::uint32_t max_gap,
                      bool with_positions) {
  ModelTerm term;
  std::uint64_t doc = rng() % max_gap;
  for (std::uint32_t i = 0; i < n && doc < END_OF_DOCS; ++i) {
    ModelDoc d{static_cast<std::uint32_t>(doc),
               1 + static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() % 40 : 0),
               {}};
    if (with_positions) {
      std::uint32_t p = 0;
      for (std::uint32_t k = 0; k < d.tf; ++k) {
        // Only the first position may be 0; later gaps are at least 1, which keeps the positions
        // strictly increasing.
        p += static_cast<std::uint32_t>(k == 0 ? rng() % 50 : 1 + rng() % 1000);
        d.positions.push_back(p);
      }
    }
    term.push_back(d);
    doc += 1 + rng() % max_gap;
  }
  return term;
}

// Walks one list by a random mix of advance and seek, with i as the place in the model where the
// reader should stand, and compares after each move. Positions are read for about a third of the
// documents, so the reader must also pass over those of the documents between. A failed ASSERT
// leaves only this helper; the calling test goes on with its next check.
void check_against_model(const Written& w, std::size_t t, const ModelTerm& model,
                         IndexRecordOption requested, std::mt19937_64& rng) {
  // A frequency or position is expected only if the field recorded it and the caller asked for it;
  // without frequencies term_freq() reads 1.
  const bool freqs =
      requested != IndexRecordOption::kBasic && w.record != IndexRecordOption::kBasic;
  const bool positions = requested == IndexRecordOption::kWithFreqsAndPositions &&
                         w.record == IndexRecordOption::kWithFreqsAndPositions;
  SegmentPostings sp = w.open(t, requested);
  EXPECT_EQ(sp.size_hint(), model.size());
  std::size_t i = 0;  // the model's current index; model.size() once exhausted
  std::vector<std::uint32_t> got_positions;
  while (true) {
    const query::DocId want = i < model.size() ? model[i].doc : END_OF_DOCS;
    ASSERT_EQ(sp.doc(), want) << "index " << i;
    if (i >= model.size()) break;
    ASSERT_EQ(sp.term_freq(), freqs ? model[i].tf : 1u);
    if (positions && rng() % 3 == 0) {
      got_positions.clear();
      sp.append_positions_with_offset(0, got_positions);
      ASSERT_EQ(got_positions, model[i].positions);
    }
    switch (rng() % 4) {
      case 0:  // seek to the current document stays
        ASSERT_EQ(sp.seek(model[i].doc), model[i].doc);
        break;
      case 1: {  // seek ahead, onto or just before a document, or to the end
        // A jump of up to 300 documents can pass over two whole blocks. Aiming one below model[j]
        // lands on model[j] unless the document before has that very id: from 4 in the list 4, 9
        // both 8 and 9 lead to 9, but in the list 4, 5 a target of 4 stays put. A j at the model's
        // end seeks END_OF_DOCS.
        const std::size_t j = std::min(model.size(), i + 1 + rng() % 300);
        query::DocId target = END_OF_DOCS;
        if (j < model.size())
          target = std::max<query::DocId>(model[j].doc - static_cast<query::DocId>(rng() % 2),
                                          model[i].doc);
        while (i < model.size() && model[i].doc < target) ++i;
        ASSERT_EQ(sp.seek(target), i < model.size() ? model[i].doc : END_OF_DOCS);
        break;
      }
      default:
        ++i;
        ASSERT_EQ(sp.advance(), i < model.size() ? model[i].doc : END_OF_DOCS);
    }
  }
  // A damaged list would end in END_OF_DOCS too, so the walk counts as complete only if no error
  // is held.
  EXPECT_TRUE(sp.status().has_value());
}

// Each set of lists is written once per record option and read under all three requested options.
// The outer loop repeats this with the bit packer's scalar code forced and not forced, on a
// different seed each time.
TEST(SegmentPostingsTest, RandomTermsReadBackEqualToTheModel) {
  for (bool scalar : {false, true}) {
    wendrix_bitpacker::force_scalar_for_testing(scalar);
    std::mt19937_64 rng(scalar ? 11 : 12);
    for (IndexRecordOption record : {IndexRecordOption::kBasic, IndexRecordOption::kWithFreqs,
                                     IndexRecordOption::kWithFreqsAndPositions}) {
      const bool with_positions = record == IndexRecordOption::kWithFreqsAndPositions;
      std::vector<ModelTerm> terms;
      // Lengths on both sides of a block edge: 127 is a tail alone, 128 one full block, 129 a
      // block and a tail of one, 1000 seven blocks and a tail of 104.
      for (std::uint32_t n : {1u, 127u, 128u, 129u, 256u, 1000u, 30000u}) {
        terms.push_back(random_term(rng, n, 1 + rng() % 64, with_positions));
      }
      // Gaps of up to 2^23 call for wide packing; the dense term after it makes 2343 full blocks,
      // a long run of skip entries.
      terms.push_back(random_term(rng, 300, 1u << 23, with_positions));
      terms.push_back(random_term(rng, 300000, 4, with_positions));
      // Gaps up to 2^31 - 2: a 31-bit packed delta, then a tail delta of almost 2^31.
      ModelTerm wide;
      // wide is 0 and then 127 consecutive ids from END_OF_DOCS - 300 to END_OF_DOCS - 174:
      // exactly one block, whose second delta takes 31 bits. extremes is a tail of two documents.
      for (std::uint32_t d : {0u, END_OF_DOCS - 300u}) wide.push_back({d, 1, {}});
      for (std::uint32_t d = END_OF_DOCS - 299; wide.size() < 128; ++d) wide.push_back({d, 1, {}});
      ModelTerm extremes = {{0, 1, {}}, {END_OF_DOCS - 1, 2, {}}};
      for (ModelTerm* t : {&wide, &extremes}) {
        for (ModelDoc& d : *t) {
          d.positions.clear();
          if (with_positions) {
            // The first position delta is then 4294967280, which needs all 32 bits; a second
            // position lies 1 further on.
            for (std::uint32_t k = 0; k < d.tf; ++k)
              d.positions.push_back(k == 0 ? 0xFFFFFFF0u : 0xFFFFFFF0u + k);
          }
        }
        terms.push_back(*t);
      }
      // wide goes in a second time with one more document, so the same block is also read with a
      // tail behind it, at a delta of 173.
      wide.push_back({END_OF_DOCS - 1, 1, {}});
      if (with_positions) wide.back().positions = {7};
      terms.push_back(wide);
      Written w(record, terms, true);
      for (std::size_t t = 0; t < terms.size(); ++t) {
        ASSERT_EQ(w.infos[t].doc_freq, terms[t].size());
        for (IndexRecordOption requested :
             {IndexRecordOption::kBasic, IndexRecordOption::kWithFreqs,
              IndexRecordOption::kWithFreqsAndPositions}) {
          check_against_model(w, t, terms[t], requested, rng);
        }
        // Deletes: every third document dead.
        // Documents past the alive set count as deleted; keep the set small.
        const std::uint32_t max_doc = std::min<std::uint32_t>(terms[t].back().doc + 1, 1u << 24);
        // One bit per document, lowest bit first: document 10 is bit 2 of byte 1. The extra byte
        // makes room when max_doc is not a multiple of 8.
        Bytes alive(max_doc / 8 + 1, 0);
        std::uint32_t want = 0;
        for (const ModelDoc& d : terms[t]) {
          if (d.doc % 3 != 0 && d.doc < max_doc) {
            alive[d.doc / 8] |= static_cast<std::uint8_t>(1 << (d.doc % 8));
            ++want;
          }
        }
        SegmentPostings sp = w.open(t, IndexRecordOption::kBasic);
        EXPECT_EQ(sp.doc_freq_given_deletes(alive), want);
        EXPECT_EQ(sp.doc(), terms[t][0].doc);  // not moved
      }
    }
  }
  // The last round leaves the scalar code forced, so it is switched off for the tests that follow.
  wendrix_bitpacker::force_scalar_for_testing(false);
}

// A block's bound may be higher than its best score but must not be lower, or a search that skips
// blocks by it would lose hits.
TEST(SegmentPostingsTest, BlockMaxScoresBoundEveryScoreOfTheirBlock) {
  std::mt19937_64 rng(5);
  const std::uint32_t max_doc = 3000;
  Bytes ids(max_doc);
  for (auto& id : ids) id = static_cast<std::uint8_t>(rng() % 60);
  auto norms = fieldnorm::FieldNormReader::open(wendrix_common::FileSlice::from_vec(ids)).value();
  // 700 documents at gaps of up to 4 end at 2799 at the latest, so each has an entry among the
  // 3000 norms. The frequencies are then replaced by a wider spread, 1 to 400.
  ModelTerm term = random_term(rng, 700, 4, false);
  for (auto& d : term) d.tf = 1 + static_cast<std::uint32_t>(rng() % 400);
  Written w(IndexRecordOption::kWithFreqs, {term}, true, norms);
  // The 5000 repeats the figure that Written passes to new_field; change the two together.
  const auto weight = query::Bm25Weight::for_one_term_without_explain(
      term.size(), max_doc, 5000.0f / static_cast<float>(max_doc));
  SegmentPostings sp = w.open(0, IndexRecordOption::kWithFreqs);
  BlockSegmentPostings& block = sp.block_cursor();
  std::size_t checked = 0;
  // The bound is taken first and then held against each document of the block. The walk covers
  // five blocks of 128 and a tail of 60, and ends at the empty block after them.
  while (true) {
    const float bound = block.block_max_score(norms, weight);
    if (block.docs().empty()) break;
    for (std::size_t i = 0; i < block.docs().size(); ++i) {
      ASSERT_LE(weight.score(norms.id_of_doc(block.docs()[i]), block.freqs()[i]), bound);
      ++checked;
    }
    block.advance();
  }
  // Shows that the loop saw the whole list and did not stop at an early empty block.
  EXPECT_EQ(checked, term.size());
}

// The 256 even ids fill two blocks, 0 to 254 and 256 to 510, and leave nothing for a tail. The
// cursor must still step onto that empty tail, find END_OF_DOCS in all 128 slots and report no
// error.
TEST(BlockSegmentPostingsTest, TwoFullBlocksLeaveAnEmptyTail) {
  ModelTerm term;
  for (std::uint32_t d = 0; d < 256; ++d) term.push_back({d * 2, 1, {}});
  Written w(IndexRecordOption::kWithFreqs, {term}, true);
  auto block =
      BlockSegmentPostings::open(256, wendrix_common::OwnedBytes(w.postings_of(0)),
                                 IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqs)
          .value();
  EXPECT_TRUE(block.skip_reader().is_packed());
  EXPECT_EQ(block.docs().back(), 254u);
  block.advance();
  EXPECT_EQ(block.docs().front(), 256u);
  block.advance();
  EXPECT_FALSE(block.skip_reader().is_packed());
  EXPECT_TRUE(block.docs().empty());
  for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(block.doc(i), END_OF_DOCS);
  EXPECT_TRUE(block.status().has_value());
}

// A doc-only term of one full block and a tail, built by hand: the skip entry (last doc, width
// byte), the packed deltas, then the tail's VInt deltas.
Bytes hand_made_block(const std::vector<std::uint32_t>& deltas, std::uint8_t width, bool minus_one,
                      std::uint32_t last_doc, std::uint32_t tail_delta) {
  // A VInt byte with 0x80 set is the last of its number, so 0x85 is a length of 5: four bytes of
  // last_doc, low byte first, and the width byte.
  Bytes out = {0x85};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(last_doc >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(width | (minus_one ? kDeltaMinusOneFlag : 0)));
  // Room for 128 values of 32 bits, 512 bytes. A block takes 16 bytes per bit of width, so width 0
  // adds nothing to the output.
  std::uint8_t packed[16 * 32] = {};
  const std::size_t n = wendrix_bitpacker::BitPacker4x().compress(deltas.data(), packed, width);
  out.insert(out.end(), packed, packed + n);
  // A single VInt byte carries the tail delta, which must therefore be below 128.
  out.push_back(static_cast<std::uint8_t>(0x80 | tail_delta));
  return out;
}

// A plain delta of 0 repeats the document before it, so it is accepted only as the first entry,
// where it means document 0. Under the minus-one flag a stored 0 is a step of 1.
TEST(BlockSegmentPostingsTest, PackedZeroDeltaWithoutMinusOneIsDamageAsInTheTail) {
  std::vector<std::uint32_t> ones(128, 1);
  std::vector<std::uint32_t> one_zero = ones;
  // Entries 0 to 63 give documents 1 to 64, entry 64 gives 64 again, and the rest run on to 127.
  one_zero[64] = 0;
  std::vector<std::uint32_t> first_zero = ones;
  first_zero[0] = 0;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> deltas;
    std::uint8_t width;
    bool minus_one;
    std::uint32_t last_doc;
    bool is_accepted;
  };
  // last_doc agrees with the deltas in each case, so a refusal comes from the repeated document
  // and not from a mismatch with the skip entry.
  const std::vector<Case> cases = {
      {"minus-one zeros: docs 0 to 127", std::vector<std::uint32_t>(128, 0), 0, true, 127, true},
      {"plain deltas of 1: docs 1 to 128", ones, 1, false, 128, true},
      {"plain first delta 0: doc 0 leads", first_zero, 1, false, 127, true},
      {"plain zeros: doc 0 repeated", std::vector<std::uint32_t>(128, 0), 0, false, 0, false},
      {"plain zero mid-block repeats doc 64", one_zero, 1, false, 127, false},
  };
  for (const Case& c : cases) {
    const Bytes bytes = hand_made_block(c.deltas, c.width, c.minus_one, c.last_doc, 1);
    auto sp = SegmentPostings::open(129, wendrix_common::OwnedBytes(bytes), {},
                                    IndexRecordOption::kBasic, IndexRecordOption::kBasic);
    // Opening succeeds even for the refused cases: their list reads as empty and the error shows
    // in status().
    ASSERT_TRUE(sp.has_value()) << c.what;
    std::vector<query::DocId> docs;
    for (query::DocId doc = sp->doc(); doc != END_OF_DOCS; doc = sp->advance()) {
      docs.push_back(doc);
    }
    if (c.is_accepted) {
      ASSERT_EQ(docs.size(), 129u) << c.what;
      EXPECT_TRUE(std::is_sorted(docs.begin(), docs.end()) &&
                  std::adjacent_find(docs.begin(), docs.end()) == docs.end())
          << c.what;
      EXPECT_EQ(docs[127], c.last_doc) << c.what;
      EXPECT_TRUE(sp->status().has_value()) << c.what;
    } else {
      EXPECT_TRUE(docs.empty()) << c.what;
      ASSERT_FALSE(sp->status().has_value()) << c.what;
      ASSERT_NE(sp->status().error().io_error(), nullptr) << c.what;
      EXPECT_EQ((*sp->status().error().io_error())->kind, wendrix_common::IoErrorKind::kInvalidData)
          << c.what;
    }
  }
}

TEST(BlockSegmentPostingsTest, FreqFieldWithoutFreqsReadsAsBasicAndBasicSkipsFreqBlocks) {
  ModelTerm big;
  for (std::uint32_t d = 0; d < 300; ++d) big.push_back({d * 3, 2 + d % 5, {}});
  ModelTerm small(big.begin(), big.begin() + 50);
  // The model has frequencies 2 to 6, but record_tf is false. big has two full blocks and reports
  // kAbsent; small has 50 documents, a tail only, and reports kDecoded. Both must read 1.
  Written without(IndexRecordOption::kWithFreqs, {big, small}, /*record_tf=*/false);
  for (std::size_t t = 0; t < 2; ++t) {
    SegmentPostings sp = without.open(t, IndexRecordOption::kWithFreqs);
    EXPECT_EQ(sp.block_cursor().freq_handling(),
              t == 0 ? FreqHandling::kAbsent : FreqHandling::kDecoded);
    std::size_t n = 0;
    for (query::DocId d = sp.doc(); d != END_OF_DOCS; d = sp.advance(), ++n) {
      ASSERT_EQ(d, (t == 0 ? big : small)[n].doc);
      ASSERT_EQ(sp.term_freq(), 1u);
    }
    EXPECT_EQ(n, (t == 0 ? big : small).size());
  }

  // Now the frequencies are stored but not asked for. big spans several blocks, so correct ids
  // after the first block show that the frequency data was stepped over by the right length.
  Written with(IndexRecordOption::kWithFreqs, {big}, true);
  SegmentPostings basic = with.open(0, IndexRecordOption::kBasic);
  EXPECT_EQ(basic.block_cursor().freq_handling(), FreqHandling::kSkipped);
  std::size_t n = 0;
  for (query::DocId d = basic.doc(); d != END_OF_DOCS; d = basic.advance(), ++n) {
    ASSERT_EQ(d, big[n].doc);
    ASSERT_EQ(basic.term_freq(), 1u);
  }
  EXPECT_EQ(n, big.size());
}

// Document 129 sits in the tail with tf 7, against 1 elsewhere. seek_block goes there without
// decoding, so the bound is score_multiplier(), which a BM25 score approaches but does not reach
// as tf grows. After load_block the bound must be the real score for tf 7; had the first answer
// been kept, the last two checks would fail.
TEST(BlockSegmentPostingsTest, UndecodedTailBoundIsTheMultiplierAndIsNotCached) {
  ModelTerm term;
  for (std::uint32_t d = 0; d < 130; ++d) term.push_back({d, d == 129 ? 7u : 1u, {}});
  auto norms = fieldnorm::FieldNormReader::uniform(200, 10);
  Written w(IndexRecordOption::kWithFreqs, {term}, true, norms);
  const auto weight = query::Bm25Weight::for_one_term_without_explain(130, 200, 10.0f);
  auto block =
      BlockSegmentPostings::open(130, wendrix_common::OwnedBytes(w.postings_of(0)),
                                 IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqs)
          .value();
  EXPECT_FLOAT_EQ(block.block_max_score(norms, weight), weight.score(norms.id_of_doc(0), 1));
  block.seek_block(129);
  EXPECT_FALSE(block.is_loaded());
  EXPECT_EQ(block.block_max_score(norms, weight), weight.score_multiplier());
  block.load_block();
  EXPECT_FLOAT_EQ(block.block_max_score(norms, weight), weight.score(norms.id_of_doc(129), 7));
  EXPECT_LT(block.block_max_score(norms, weight), weight.score_multiplier());
}

TEST(SegmentPostingsTest, SeekToTheCurrentDocumentStaysAndPositionsTakeTheOffset) {
  ModelTerm term = {{4, 3, {3, 5, 10}}, {9, 1, {0}}};
  Written w(IndexRecordOption::kWithFreqsAndPositions, {term}, true);
  SegmentPostings sp = w.open(0, IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_EQ(sp.seek(4), 4u);
  EXPECT_EQ(sp.doc(), 4u);
  // Starts with one element to show that the call appends: 10 + 3, 10 + 5 and 10 + 10 follow the
  // 99.
  std::vector<std::uint32_t> out = {99};
  sp.append_positions_with_offset(10, out);  // stored deltas 3, 2, 5
  EXPECT_EQ(out, (std::vector<std::uint32_t>{99, 13, 15, 20}));
  // The end is final: advancing from there stays there.
  EXPECT_EQ(sp.seek(END_OF_DOCS), END_OF_DOCS);
  EXPECT_EQ(sp.advance(), END_OF_DOCS);
}

TEST(PositionReaderTest, ReadsAcrossBlocksAndResetsBelowTheAnchor) {
  // 300 deltas: two packed blocks and a tail of 44.
  ModelTerm term;
  std::vector<std::uint32_t> deltas;
  for (std::uint32_t d = 0; d < 3; ++d) {
    ModelDoc doc{d, 100, {}};
    std::uint32_t p = 0;
    for (std::uint32_t k = 0; k < 100; ++k) {
      // Only a document's first delta may be 0; the three documents start at 0, 1 and 2.
      const std::uint32_t delta = (k * 7 + d) % 90 + (k == 0 ? 0 : 1);
      p += delta;
      doc.positions.push_back(p);
      deltas.push_back(delta);
    }
    term.push_back(doc);
  }
  Written w(IndexRecordOption::kWithFreqsAndPositions, {term}, true);
  auto reader =
      positions::PositionReader::open(wendrix_common::OwnedBytes(w.positions_of(0))).value();
  // 150 deltas from index 100 end at index 249, which takes the rest of the first block, 0 to 127,
  // and most of the second, 128 to 255.
  std::vector<std::uint32_t> out(150);
  ASSERT_TRUE(reader.read(100, out));  // crosses into block 2 and the tail
  EXPECT_EQ(out, std::vector<std::uint32_t>(deltas.begin() + 100, deltas.begin() + 250));
  // Indexes 260 to 299 lie in the tail, which begins at 256, hence the anchor. The next read, at
  // 5, is below it, so the reader has to return to the first block.
  ASSERT_TRUE(reader.read(260, std::span<std::uint32_t>(out.data(), 40)));
  EXPECT_EQ(reader.anchor(), 256u);
  ASSERT_TRUE(reader.read(5, std::span<std::uint32_t>(out.data(), 3)));
  EXPECT_EQ(reader.anchor(), 0u);
  EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + 3),
            std::vector<std::uint32_t>(deltas.begin() + 5, deltas.begin() + 8));
  // 290 + 20 is 310, more than the 300 deltas there are; the failure is returned and also kept in
  // status().
  EXPECT_FALSE(reader.read(290, std::span<std::uint32_t>(out.data(), 20)));  // past the end
  EXPECT_FALSE(reader.status().has_value());
}

// Each case changes one byte or cuts the bytes short, then walks what is left.
TEST(SegmentPostingsTest, DamagedBytesEndTheListWithAnErrorNeverAWrongDocument) {
  std::mt19937_64 rng(9);
  ModelTerm term = random_term(rng, 600, 20, true);
  Written w(IndexRecordOption::kWithFreqsAndPositions, {term}, true);
  const Bytes postings = w.postings_of(0);
  const Bytes positions = w.positions_of(0);
  struct Damage {
    const char* what;
    bool in_positions;
    std::size_t at;
    int value;  // -1 truncates at `at`
  };
  // Offsets follow the skip data: one length byte, then 12 bytes for each of the four full blocks,
  // so 1 + 12 + 1 is the second byte of entry 2. Document 255 is at most 5119, which makes that
  // byte at most 0x13, and 0x7F is sure to change it.
  const std::vector<Damage> damages = {
      {"skip length past the end", false, 0, 0x00},
      {"doc width 31 in entry 1", false, 1 + 4, 0x40 | 31},
      {"last doc of entry 2 changed", false, 1 + 12 + 1, 0x7F},
      {"tf width above 32", false, 1 + 5, 40},
      {"truncated inside the blocks", false, 200, -1},
      {"truncated tail", false, postings.size() - 3, -1},
      {"position width above 32", true, 1, 33},
      {"truncated positions", true, positions.size() / 2, -1},
  };
  for (const Damage& d : damages) {
    Bytes p = postings;
    Bytes q = positions;
    Bytes& target = d.in_positions ? q : p;
    if (d.value < 0) {
      target.resize(d.at);
    } else {
      target[d.at] = static_cast<std::uint8_t>(d.value);
    }
    auto opened = SegmentPostings::open(
        static_cast<std::uint32_t>(term.size()), wendrix_common::OwnedBytes(p),
        wendrix_common::OwnedBytes(q), IndexRecordOption::kWithFreqsAndPositions,
        IndexRecordOption::kWithFreqsAndPositions);
    if (!opened.has_value()) {
      // Only a broken skip length or width count is caught before any block loads.
      EXPECT_TRUE(d.at <= 1) << d.what;
      continue;
    }
    SegmentPostings sp = std::move(*opened);
    std::size_t i = 0;
    bool positions_ok = true;
    std::vector<std::uint32_t> pos;
    // Damaged positions need not stop the ids, so a mismatch in them is noted and the walk goes
    // on.
    for (query::DocId doc = sp.doc(); doc != END_OF_DOCS; doc = sp.advance(), ++i) {
      ASSERT_LT(i, term.size()) << d.what;
      // Every document returned is a true one, in order, until the damage ends the walk.
      ASSERT_EQ(doc, term[i].doc) << d.what;
      pos.clear();
      sp.append_positions_with_offset(0, pos);
      if (pos != term[i].positions) positions_ok = false;
    }
    EXPECT_FALSE(sp.status().has_value()) << d.what;
    // The damage has to show in what was read as well: documents missing at the end, or positions
    // that differ.
    EXPECT_TRUE(i < term.size() || !positions_ok) << d.what;
  }
}

// Ids at or beyond the segment's document count end the list there, inside a packed block or a
// tail alike; the ids below it read as they are.
TEST(SegmentPostingsTest, IdsBeyondTheSegmentEndTheListAsCorruption) {
  ModelTerm term;
  for (std::uint32_t d = 0; d < 300; ++d) term.push_back({d * 2, 1 + d % 3, {}});
  Written w(IndexRecordOption::kWithFreqs, {term}, true);
  struct Case {
    std::uint32_t max_doc;
    std::size_t kept;  // leading documents of the term still read
  };
  // kept is the number of even ids below max_doc. 599 still admits the last id, 598; 598 cuts
  // inside the tail; 257 leaves one document of the second block; 256 stops at the block edge; 200
  // cuts inside the first block.
  const Case cases[] = {{600, 300}, {599, 300}, {598, 299}, {257, 129},
                        {256, 128}, {200, 100}, {1, 1},     {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_doc);
    auto sp = SegmentPostings::open(300, wendrix_common::OwnedBytes(w.postings_of(0)), {},
                                    IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqs,
                                    c.max_doc);
    ASSERT_TRUE(sp.has_value());
    std::size_t n = 0;
    for (query::DocId d = sp->doc(); d != END_OF_DOCS; d = sp->advance(), ++n) {
      ASSERT_LT(n, c.kept);
      ASSERT_EQ(d, term[n].doc);
      ASSERT_EQ(sp->term_freq(), term[n].tf);
    }
    EXPECT_EQ(n, c.kept);
    // Asking again after the end must not bring back a later document.
    EXPECT_EQ(sp->advance(), END_OF_DOCS);
    if (c.kept == term.size()) {
      EXPECT_TRUE(sp->status().has_value());
      continue;
    }
    ASSERT_FALSE(sp->status().has_value());
    EXPECT_EQ(sp->status().error().kind(), WendrixError::Kind::kDataCorruption);
    // The message names the first id out of range: for max_doc 257 that is document 258.
    EXPECT_EQ(sp->status().error().data_corruption()->message,
              "postings name document " + std::to_string(term[c.kept].doc) +
                  ", the segment holds " + std::to_string(c.max_doc) + " documents");
  }
  // A seek lands on the end as well, never on the foreign id.
  auto sp =
      SegmentPostings::open(300, wendrix_common::OwnedBytes(w.postings_of(0)), {},
                            IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqs, 200);
  // After 198 comes 200, the first id out of range, so a seek to 199 has no document to land on.
  EXPECT_EQ(sp->seek(150), 150u);
  EXPECT_EQ(sp->seek(199), END_OF_DOCS);
  EXPECT_EQ(sp->seek(END_OF_DOCS), END_OF_DOCS);
}

}  // namespace
}  // namespace wendrix::postings
