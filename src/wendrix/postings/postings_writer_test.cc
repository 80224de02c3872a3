/*
 * Checks the postings writers at three depths: the bytes a recorder leaves in its arena list, the
 * docs read back from memory, and the terms read back from a serialized index. Tests file terms in
 * an IndexingContext through subscribe or index_text and look them up by key, so the term helper
 * and the writers must build keys alike. For the serialized form, the term index is walked, key
 * prefixes are cut off, the terms are sorted and handed to serialize, and the field and then the
 * serializer are closed before reading. Expected list bytes are variable-length integers of seven
 * bits a byte, with the high bit set on the last one, so 0x83 is 3.
 */
#include "wendrix/postings/postings_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix/directory/managed_directory.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/postings/segment_postings.h"
#include "wendrix/tokenizer/pre_tokenized_string.h"
#include "wendrix_common/log.h"

namespace wendrix::postings {
namespace {

using schema::IndexRecordOption;
using wendrix_tokenizer_api::Token;
using Bytes = std::vector<std::uint8_t>;

// The key is the field's four bytes followed by the raw text, with no type code between. It must
// equal what index_text assembles from a bare IndexingTerm of the same field, or lookups of its
// tokens would miss.
IndexingTerm term_of(const std::string& text, std::uint32_t field = 0) {
  IndexingTerm t(field);
  t.append_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return t;
}

// Reads only the list in the arena; what the recorder still holds for its open doc does not show.
// Rec must be the type that recorded the term, since the stored value is read back as that type,
// and value() throws for an absent term.
template <class Rec>
Bytes recorded_bytes(const IndexingContext& ctx, const IndexingTerm& term) {
  const Rec rec = ctx.term_index.get<Rec>(term.serialized_term()).value();
  Bytes out;
  rec.stack.read_to_end(ctx.postings_arena, out);
  return out;
}

TEST(RecorderTest, ListsHoldTheDocumentedBytes) {
  IndexingContext ctx(64);
  // The three writers of this test share one context, so each term is used by one writer only: a
  // second recorder type would load the first one's stored bytes as its own.
  SpecializedPostingsWriter<DocIdRecorder> ids;
  ASSERT_TRUE(ids.subscribe(0, 0, term_of("only0"), ctx).has_value());
  ASSERT_TRUE(ids.subscribe(0, 7, term_of("only0"), ctx).has_value());
  // A term of one doc has no list yet: the doc is the recorder's last one.
  EXPECT_EQ(recorded_bytes<DocIdRecorder>(ctx, term_of("only0")), Bytes{});
  EXPECT_EQ(ctx.term_index.get<DocIdRecorder>(term_of("only0").serialized_term())->last_doc, 0u);
  ASSERT_TRUE(ids.subscribe(3, 0, term_of("two"), ctx).has_value());
  ASSERT_TRUE(ids.subscribe(5, 0, term_of("two"), ctx).has_value());
  // The second doc brings both into the list: 3 as it is, then the gap 5 - 3 = 2.
  EXPECT_EQ(recorded_bytes<DocIdRecorder>(ctx, term_of("two")), (Bytes{0x83, 0x82}));

  SpecializedPostingsWriter<TermFrequencyRecorder> tfs;
  for (std::uint32_t p : {0u, 1u, 2u})
    ASSERT_TRUE(tfs.subscribe(5, p, term_of("tf"), ctx).has_value());
  // Moving on to doc 9 closes doc 5, so the list becomes doc 5, its frequency 3, then the gap 9 -
  // 5 = 4.
  ASSERT_TRUE(tfs.subscribe(9, 0, term_of("tf"), ctx).has_value());
  // The open document's frequency stays in the recorder.
  EXPECT_EQ(recorded_bytes<TermFrequencyRecorder>(ctx, term_of("tf")), (Bytes{0x85, 0x83, 0x84}));

  SpecializedPostingsWriter<TfAndPositionRecorder> pos;
  ASSERT_TRUE(pos.subscribe(2, 0, term_of("pos"), ctx).has_value());
  ASSERT_TRUE(pos.subscribe(2, 4, term_of("pos"), ctx).has_value());
  ASSERT_TRUE(pos.subscribe(3, 1, term_of("pos"), ctx).has_value());
  // Positions are stored plus one, which leaves zero free to end a doc's positions. Doc 2 gives 2,
  // then 0 + 1, 4 + 1 and the zero; doc 3 gives the gap 1, then 1 + 1, and has no end mark because
  // it is still open.
  EXPECT_EQ(recorded_bytes<TfAndPositionRecorder>(ctx, term_of("pos")),
            (Bytes{0x82, 0x81, 0x85, 0x80, 0x81, 0x82}));
  // Tokens are counted per occurrence and per writer, not per context or per distinct doc.
  EXPECT_EQ(pos.total_num_tokens(), 3u);
  EXPECT_EQ(tfs.total_num_tokens(), 4u);
}

// The docs of a term as a delete in memory reads them, whatever its list holds so far.
TEST(RecorderTest, DocsOfGivesEveryDocOfATermInOrder) {
  IndexingContext ctx(64);
  SpecializedPostingsWriter<DocIdRecorder> ids;
  // The single-doc terms have an empty list, so their doc must come from the recorder itself. The
  // others cover a list starting at doc 0, and values above 127, such as 899 or the gap 900 - 3 =
  // 897, which need two bytes.
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> cases = {
      {"doc0", {0}}, {"doc7", {7}}, {"from0", {0, 5}}, {"three", {2, 3, 900}}, {"late", {899, 900}}};
  // Docs go on the outside so that each term sees them in ascending order, which the gaps in the
  // lists depend on.
  for (std::uint32_t doc = 0; doc <= 900; ++doc) {
    for (const auto& [term, docs] : cases) {
      if (std::find(docs.begin(), docs.end(), doc) == docs.end()) continue;
      // Twice within a doc: one entry still.
      for (std::uint32_t position : {0u, 1u}) {
        ASSERT_TRUE(ids.subscribe(doc, position, term_of(term), ctx).has_value());
      }
    }
  }
  std::vector<std::uint32_t> got;
  Bytes scratch;
  for (const auto& [term, docs] : cases) {
    ASSERT_TRUE(ids.docs_of(term_of(term).serialized_term(), ctx, got, scratch));
    EXPECT_EQ(got, docs) << term;
  }
  // An unknown term is a definite answer, true with no docs, unlike the false of a recorder that
  // cannot tell. The vector still holds 899 and 900 from the last case, so this also shows that
  // docs_of clears it.
  ASSERT_TRUE(ids.docs_of(term_of("absent").serialized_term(), ctx, got, scratch));
  EXPECT_TRUE(got.empty());
}

// Serializes one field's terms through the postings format and reads every term back.
struct RoundTrip {
  // The file names used by run are fixed, so each call gets a RoundTrip, and with it a directory,
  // of its own.
  directory::RamDirectory ram;
  directory::ManagedDirectory managed = *directory::ManagedDirectory::wrap(ram.box_clone());

  // Maps each term, without its field prefix, to its docs in reading order as (doc, term
  // frequency, positions). The record option must match the recorder behind the writer, because it
  // sets both the schema the terms are written under and the way they are decoded.
  std::map<std::string,
           std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>>>
  run(IndexRecordOption record, const PostingsWriter& writer, const IndexingContext& ctx) {
    schema::SchemaBuilder builder;
    schema::TextOptions text;
    text.indexing = schema::TextFieldIndexing{};
    text.indexing->record = record;
    EXPECT_TRUE(
        builder.add_field(schema::FieldEntry("body", schema::FieldType::str(text))).has_value());
    InvertedIndexSerializer s(*managed.open_write("s.term"), *managed.open_write("s.idx"),
                              *managed.open_write("s.pos"), std::move(builder).build());
    auto field = s.new_field(schema::Field(0), writer.total_num_tokens(), std::nullopt);
    EXPECT_TRUE(field.has_value());
    std::vector<TermAddr> addrs;
    // Keys start with the four field bytes, which TermAddr::term must not contain. The spans point
    // at the keys in the term index, so the context has to stay alive and unchanged while they are
    // used.
    for (const auto& [key, addr] : ctx.term_index.iter())
      addrs.push_back({0, 0, key.subspan(4), addr});
    // The hash table yields terms in no useful order, while the serializer takes them in byte
    // order. With one field and one path, comparing the term bytes is enough, and the unset prefix
    // member plays no part.
    std::sort(addrs.begin(), addrs.end(), [](const TermAddr& a, const TermAddr& b) {
      return std::lexicographical_compare(a.term.begin(), a.term.end(), b.term.begin(),
                                          b.term.end());
    });
    // The order matters: the terms first, then the field's close, then the serializer's, and only
    // after that are the files opened for reading.
    EXPECT_TRUE(writer.serialize(addrs, {}, ctx, *field).has_value());
    EXPECT_TRUE(std::move(*field).close().has_value());
    EXPECT_TRUE(std::move(s).close().has_value());

    auto sub = [&](const char* name) {
      auto file = directory::CompositeFile::open(*managed.open_read(name));
      auto b = file->open_read(0)->read_bytes();
      return Bytes(b->as_slice().begin(), b->as_slice().end());
    };
    auto dict =
        termdict::TermDictionary::open(wendrix_common::FileSlice::from_vec(sub("s.term"))).value();
    const Bytes idx = sub("s.idx");
    const Bytes pos = sub("s.pos");
    std::map<std::string,
             std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>>>
        out;
    for (const TermAddr& a : addrs) {
      const TermInfo info = dict.get(a.term).value().value();
      // Postings ranges count from eight bytes into the field's part of the index file, hence the
      // + 8; positions ranges count from the start of theirs.
      auto sp = SegmentPostings::open(
                    info.doc_freq,
                    wendrix_common::OwnedBytes(Bytes(idx.begin() + 8 + info.postings_range.start,
                                                     idx.begin() + 8 + info.postings_range.end)),
                    wendrix_common::OwnedBytes(Bytes(pos.begin() + info.positions_range.start,
                                                     pos.begin() + info.positions_range.end)),
                    record, record)
                    .value();
      auto& docs = out[std::string(a.term.begin(), a.term.end())];
      // The postings already stand on their first doc when opened, so doc() is read before the
      // first advance; starting with advance() would lose it.
      for (auto d = sp.doc(); d != query::END_OF_DOCS; d = sp.advance()) {
        // Positions are appended, so each doc needs an empty vector.
        std::vector<std::uint32_t> p;
        sp.append_positions_with_offset(0, p);
        docs.emplace_back(d, sp.term_freq(), p);
      }
    }
    return out;
  }
};

TEST(RecorderTest, RecordedTermsSerializeAndReadBackForEveryRecordOption) {
  // The fixed seed gives the same terms on each run.
  std::mt19937 rng(3);
  for (IndexRecordOption record : {IndexRecordOption::kBasic, IndexRecordOption::kWithFreqs,
                                   IndexRecordOption::kWithFreqsAndPositions}) {
    IndexingContext ctx(1 << 10);
    std::unique_ptr<PostingsWriter> writer = postings_writer_for(record);
    // term -> doc -> positions, as the model.
    std::map<std::string, std::map<std::uint32_t, std::vector<std::uint32_t>>> model;
    for (std::uint32_t doc = 0; doc < 400; ++doc) {
      for (std::uint32_t position = 0; position < 20; ++position) {
        // Odd docs draw 20 tokens from five terms, so terms repeat within a doc and gather long
        // lists; even docs draw from 300, which gives frequent gaps and short lists.
        const std::string term = "w" + std::to_string(rng() % (doc % 2 ? 5 : 300));
        ASSERT_TRUE(writer->subscribe(doc, position, term_of(term), ctx).has_value());
        model[term][doc].push_back(position);
      }
      // Terms of one doc, as a key field has, and one of the first and the last doc.
      for (const std::string& term : {"key" + std::to_string(doc), std::string("ends")}) {
        // The term "ends" is recorded in docs 0 and 399 only, which leaves one gap of 399 between
        // its two entries.
        if (term == "ends" && doc != 0 && doc != 399) continue;
        ASSERT_TRUE(writer->subscribe(doc, 20, term_of(term), ctx).has_value());
        model[term][doc].push_back(20);
      }
    }
    RoundTrip trip;
    const auto got = trip.run(record, *writer, ctx);
    // Equal sizes together with the lookups below rule out both lost and surplus terms.
    ASSERT_EQ(got.size(), model.size());
    for (const auto& [term, docs] : model) {
      const auto& read = got.at(term);
      ASSERT_EQ(read.size(), docs.size()) << term;
      std::size_t i = 0;
      for (const auto& [doc, positions] : docs) {
        const auto& [d, tf, p] = read[i++];
        ASSERT_EQ(d, doc);
        // Without recorded frequencies a doc reports 1, however often the term occurred in it.
        ASSERT_EQ(tf, record == IndexRecordOption::kBasic ? 1u : positions.size());
        if (record == IndexRecordOption::kWithFreqsAndPositions) {
          ASSERT_EQ(p, positions);
        }
      }
    }
    // Each doc adds 20 drawn tokens and one key term, 400 * 21 = 8400, and "ends" adds two more.
    EXPECT_EQ(writer->total_num_tokens(), 400u * 21 + 2);
  }
}

tokenizer::PreTokenizedStream stream_of(std::vector<std::pair<std::string, std::uint64_t>> tokens,
                                        std::uint64_t position_length = 1) {
  tokenizer::PreTokenizedString value;
  for (const auto& [text, position] : tokens) {
    Token t;
    t.text = text;
    t.position = position;
    t.position_length = position_length;
    value.tokens.push_back(t);
  }
  return tokenizer::PreTokenizedStream(value);
}

// The bare field prefix is four bytes, a whole block, so index_text hashes these short tokens from
// prefix and text separately. Finding them afterwards by their joined key shows that both ways of
// hashing agree.
TEST(IndexTextTest, ValuesContinueAfterAGapAndLongTokensAreDropped) {
  IndexingContext ctx(64);
  SpecializedPostingsWriter<TfAndPositionRecorder> writer;
  IndexingTerm buffer(0);
  IndexingPosition position;
  auto first = stream_of({{"a", 0}, {"b", 1}});
  ASSERT_TRUE(writer.index_text(0, first, buffer, ctx, position).has_value());
  auto second = stream_of({{"a", 0}, {"c", 1}});
  ASSERT_TRUE(writer.index_text(0, second, buffer, ctx, position).has_value());
  // The first value ends at 1 + 1 = 2 and leaves 3 as the next start. The second puts "a" at 3 and
  // "c" at 4, ends at 5 and leaves 6.
  EXPECT_EQ(position.end_position, 6u);
  EXPECT_EQ(position.token_count, 4u);
  // The caller's term buffer is only read as a prefix; no token is left appended to it.
  EXPECT_EQ(buffer.value_len(), 0u);
  // "a" at 0 and 3.
  EXPECT_EQ(recorded_bytes<TfAndPositionRecorder>(ctx, term_of("a")), (Bytes{0x80, 0x81, 0x84}));
  EXPECT_EQ(recorded_bytes<TfAndPositionRecorder>(ctx, term_of("c")), (Bytes{0x80, 0x85}));

  IndexingPosition spanning;
  auto wide = stream_of({{"x", 0}}, 2);
  ASSERT_TRUE(writer.index_text(1, wide, buffer, ctx, spanning).has_value());
  // A token at 0 of length 2 ends at 2, and the gap of one makes 3.
  EXPECT_EQ(spanning.end_position, 3u);

  // The sink has to exist before index_text runs, as the warning is issued while the stream is
  // processed.
  wendrix_common::log::CaptureSink capture;
  IndexingPosition longs;
  const std::string fits(MAX_TOKEN_LEN, 'k');
  const std::string too_long(MAX_TOKEN_LEN + 1, 'k');
  auto stream = stream_of({{fits, 0}, {too_long, 1}});
  ASSERT_TRUE(writer.index_text(2, stream, buffer, ctx, longs).has_value());
  EXPECT_EQ(longs.token_count, 1u);
  // The token that fits ends at 1, plus the gap gives 2; counting the dropped one at position 1
  // would have given 3.
  EXPECT_EQ(longs.end_position, 2u);  // the dropped token does not advance positions
  EXPECT_TRUE(
      ctx.term_index.get<TfAndPositionRecorder>(term_of(fits).serialized_term()).has_value());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, wendrix_common::log::Level::kWarn);
  EXPECT_EQ(records[0].message,
            "A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped. Search for MAX_TOKEN_LEN "
            "in the documentation for more information.");
}

// Tokens wait in a short queue before they are recorded; the lists must be those that
// recording each token as it comes gives, across documents, after a value prefix, and while the
// table grows under queued tokens.
TEST(IndexTextTest, LongStreamsRecordWhatTokenByTokenSubscriptionRecords) {
  const std::vector<std::string> words = {"a", "bb", "ccc", "the", "of", "x1", "y", "zeta", "q"};
  std::mt19937 rng(41);
  // Both tables start small, and the nine words outgrow them while tokens are queued. An entry
  // pointer fetched earlier may then be out of date, which is harmless as long as it serves
  // prefetching only and the slot is probed anew on recording.
  IndexingContext piped(4);
  IndexingContext direct(4);
  SpecializedPostingsWriter<TfAndPositionRecorder> piped_writer;
  SpecializedPostingsWriter<TfAndPositionRecorder> direct_writer;
  // Four field bytes and three value bytes make a prefix of 7, not a multiple of 4, so index_text
  // takes its other path here and hashes the assembled key.
  IndexingTerm buffer(3);
  buffer.append_bytes(Bytes{'p', 0, 's'});
  for (std::uint32_t doc = 0; doc < 6; ++doc) {
    std::vector<std::pair<std::string, std::uint64_t>> tokens;
    // Three tokens never fill the queue of eight, so doc 2 is recorded entirely by the draining
    // loop after the stream; the other docs have 40 to 99 tokens and go round the queue several
    // times.
    const std::size_t n = doc == 2 ? 3 : 40 + rng() % 60;  // one shorter than the queue
    for (std::size_t i = 0; i < n; ++i) tokens.emplace_back(words[rng() % words.size()], i);
    IndexingPosition position;
    auto stream = stream_of(tokens);
    ASSERT_TRUE(piped_writer.index_text(doc, stream, buffer, piped, position).has_value());
    EXPECT_EQ(position.token_count, n);
    EXPECT_EQ(position.end_position, n + 1);
    EXPECT_EQ(buffer.value_len(), 3u);
    // The position starts at zero for each doc, so a token's position in the stream is also the
    // one index_text records, and can be passed to subscribe as it is.
    for (const auto& [text, pos] : tokens) {
      IndexingTerm term = buffer;
      term.append_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      ASSERT_TRUE(direct_writer.subscribe(doc, static_cast<std::uint32_t>(pos), term, direct));
    }
  }
  EXPECT_EQ(piped_writer.total_num_tokens(), direct_writer.total_num_tokens());
  EXPECT_EQ(piped.term_index.len(), direct.term_index.len());
  // Confirms that the table did grow, without which the test would not cover growth under queued
  // tokens.
  EXPECT_GT(piped.term_index.capacity(), 4u);
  for (const std::string& word : words) {
    IndexingTerm term = buffer;
    term.append_bytes({reinterpret_cast<const std::uint8_t*>(word.data()), word.size()});
    const auto got = piped.term_index.get<TfAndPositionRecorder>(term.serialized_term());
    ASSERT_TRUE(got.has_value()) << word;
    // The open doc's frequency lives in the recorder and not in the list, so comparing list bytes
    // alone would miss a difference in the last doc.
    EXPECT_EQ(got->term_doc_freq,
              direct.term_index.get<TfAndPositionRecorder>(term.serialized_term())->term_doc_freq);
    EXPECT_EQ(recorded_bytes<TfAndPositionRecorder>(piped, term),
              recorded_bytes<TfAndPositionRecorder>(direct, term))
        << word;
  }
}

TEST(RecorderTest, BrokenVIntInAListStops) {
  IndexingContext ctx(8);
  TermFrequencyRecorder rec;
  // None of these bytes has the high bit that ends a number, and a 32-bit value takes at most five
  // bytes of seven bits, so the reader must give up rather than read on.
  const std::uint8_t bad[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  // The bytes go straight into the list, since the recorder's own methods would write only
  // well-formed numbers.
  ASSERT_TRUE(rec.stack.writer(ctx.postings_arena).extend_from_slice(bad).has_value());
  BufferLender lender;
  rec.stack.read_to_end(ctx.postings_arena, lender.bytes);
  std::size_t pos = 0;
  try {
    detail::read_recorded_vint(lender.bytes, pos);
    FAIL();
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "Corrupted data. Invalid VInt 32");
  }
}

}  // namespace
}  // namespace wendrix::postings

namespace wendrix::postings {
namespace {

// Text goes through index_text to the frequency recorder and the number through subscribe to the
// document-only one, both into one term index. The type code at the front of each term is what
// later tells serialize which recorder type to read.
TEST(JsonPostingsWriterTest, TextAndOtherValuesSerializeUnderTheirPathWithTheirOwnRecorders) {
  IndexingContext ctx(64);
  JsonPostingsWriter<TermFrequencyRecorder> writer;
  // Keys: field 0, unordered path id 7, then type code and value.
  auto json_term = [](const std::string& typed_value) {
    IndexingTerm t(0);
    const std::uint8_t path_id[] = {0, 0, 0, 7};
    t.append_bytes(path_id);
    t.append_bytes({reinterpret_cast<const std::uint8_t*>(typed_value.data()), typed_value.size()});
    return t;
  };
  // The buffer ends in the type code, so each token is filed as "s" plus its text, here "shi".
  IndexingTerm text_buffer = json_term("s");
  IndexingPosition position;
  for (std::uint32_t doc : {1u, 4u}) {
    tokenizer::PreTokenizedString value;
    for (int k = 0; k < 2; ++k) {
      Token t;
      t.text = "hi";
      t.position = static_cast<std::uint64_t>(k);
      value.tokens.push_back(t);
    }
    tokenizer::PreTokenizedStream stream(value);
    ASSERT_TRUE(writer.index_text(doc, stream, text_buffer, ctx, position).has_value());
  }
  // The code "u" followed by eight bytes, the value 5 with its highest byte first.
  const std::string number = std::string("u") + std::string(7, '\0') + "\x05";
  ASSERT_TRUE(writer.subscribe(2, 0, json_term(number), ctx).has_value());
  // Two docs with two tokens each, plus the number: the sum over both inner writers.
  EXPECT_EQ(writer.total_num_tokens(), 5u);

  std::vector<TermAddr> addrs;
  // Eight bytes are cut off, the field and the path id, so that the term begins with its type
  // code. The ordered path id is set to 0, the index into the paths passed to serialize, in place
  // of the unordered 7.
  for (const auto& [key, addr] : ctx.term_index.iter())
    addrs.push_back({0, 0, key.subspan(8), addr});
  std::sort(addrs.begin(), addrs.end(), [](const TermAddr& a, const TermAddr& b) {
    return std::lexicographical_compare(a.term.begin(), a.term.end(), b.term.begin(), b.term.end());
  });
  ASSERT_EQ(addrs.size(), 2u);
  // The explicit length keeps the bytes after the zero; built from the literal alone, the string
  // would end at "a".
  const std::vector<std::string> paths = {std::string("a\0b", 3)};

  directory::RamDirectory ram;
  directory::ManagedDirectory managed = *directory::ManagedDirectory::wrap(ram.box_clone());
  schema::SchemaBuilder builder;
  schema::JsonObjectOptions json;
  json.indexing = schema::TextFieldIndexing{};
  json.indexing->record = IndexRecordOption::kWithFreqs;
  ASSERT_TRUE(
      builder.add_field(schema::FieldEntry("j", schema::FieldType::json_object(json))).has_value());
  InvertedIndexSerializer s(*managed.open_write("s.term"), *managed.open_write("s.idx"),
                            *managed.open_write("s.pos"), std::move(builder).build());
  auto field = s.new_field(schema::Field(0), writer.total_num_tokens(), std::nullopt);
  ASSERT_TRUE(field.has_value());
  ASSERT_TRUE(writer.serialize(addrs, paths, ctx, *field).has_value());
  ASSERT_TRUE(std::move(*field).close().has_value());
  ASSERT_TRUE(std::move(s).close().has_value());

  auto terms = directory::CompositeFile::open(*managed.open_read("s.term"))->open_read(0);
  auto dict = termdict::TermDictionary::open(*terms).value();
  auto key = [](const std::string& k) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(k.data()), k.size());
  };
  // The zero byte inside the path is written as the character 0.
  const std::string text_key = std::string("a0b\0shi", 7);
  // The number's key shares the path and its closing zero with the text key, followed by the same
  // typed bytes as in memory.
  const std::string number_key = std::string("a0b\0", 4) + number;
  const auto text_info = dict.get(key(text_key)).value();
  const auto number_info = dict.get(key(number_key)).value();
  ASSERT_TRUE(text_info.has_value());
  ASSERT_TRUE(number_info.has_value());
  EXPECT_EQ(text_info->doc_freq, 2u);
  EXPECT_EQ(number_info->doc_freq, 1u);
  // Text postings carry frequencies (docs 1, 4 with tf 2); the number only its document.
  auto idx =
      directory::CompositeFile::open(*managed.open_read("s.idx"))->open_read(0)->read_bytes();
  const auto b = idx->as_slice();
  // On disk the doc gaps come first, 1 and 4 - 1 = 3, then the frequencies 2 and 2, whereas the
  // list in memory alternates them.
  EXPECT_EQ(Bytes(b.begin() + 8 + text_info->postings_range.start,
                  b.begin() + 8 + text_info->postings_range.end),
            (Bytes{0x81, 0x83, 0x82, 0x82}));
  EXPECT_EQ(Bytes(b.begin() + 8 + number_info->postings_range.start,
                  b.begin() + 8 + number_info->postings_range.end),
            Bytes{0x82});

  // The address stays valid and only the term bytes change, so the failure can come from nothing
  // but the code "z", which is not among the JSON type codes.
  TermAddr bad = addrs[0];
  const std::uint8_t bogus[] = {'z', 1};
  bad.term = bogus;
  directory::RamDirectory ram2;
  directory::ManagedDirectory managed2 = *directory::ManagedDirectory::wrap(ram2.box_clone());
  schema::SchemaBuilder builder2;
  ASSERT_TRUE(builder2.add_field(schema::FieldEntry("j", schema::FieldType::json_object(json)))
                  .has_value());
  InvertedIndexSerializer s2(*managed2.open_write("s.term"), *managed2.open_write("s.idx"),
                             *managed2.open_write("s.pos"), std::move(builder2).build());
  auto field2 = s2.new_field(schema::Field(0), 1, std::nullopt);
  try {
    (void)writer.serialize(std::span<const TermAddr>(&bad, 1), paths, ctx, *field2);
    FAIL();
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "Invalid type code in JSON term");
  }
}

}  // namespace
}  // namespace wendrix::postings
