/*
 * Turns plain `Doc` values into a committed in-memory index and JSON requests into result text
 * that a test can compare as a string. `TestIndex` passes its documents through `to_compact`,
 * commits once per given segment, applies the deletions in a further commit and opens its reader
 * last. `run` parses the request with `request`, searches through that reader and returns either
 * the result or the search error as text. `index_with_a_cut_term` stands apart, with its own
 * smaller schema and its own tokenizer.
 */
#pragma once
// The index fixture of the aggregation tests: one schema with a field of every fast type, an
// index of given segments with deletions, and a run of a request over all its documents.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "wendrix/aggregation/agg_collector.h"
#include "wendrix/aggregation/agg_result.h"
#include "wendrix/core/searcher.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/all_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/segment_fixture.h"
#include "wendrix/tokenizer/raw_tokenizer.h"
#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace wendrix::aggregation::agg_testing {

using schema::Field;
using schema::FieldEntry;
using schema::FieldType;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

// Field ids are positions: `agg_schema` discards what `add_field` returns, so this order must
// match the order of its calls. A field added in only one of the two places would shift the later
// ids and send values to the wrong field.
enum : std::uint32_t { kId = 0, kBody, kU, kI, kF, kD, kB, kT, kIp };

inline schema::Schema agg_schema() {
  schema::SchemaBuilder b;
  schema::NumericOptions id;
  // Deletions in `TestIndex` look documents up by their id term, which needs this field indexed.
  id.indexed = true;
  id.stored = true;
  (void)b.add_field(FieldEntry("id", FieldType::u64(id)));
  schema::TextOptions body;
  // The tokenizer name has to be the one `index_tokenizers` registers.
  body.indexing = schema::TextFieldIndexing{IndexRecordOption::kWithFreqs, true, "kv_words"};
  (void)b.add_field(FieldEntry("body", FieldType::str(body)));
  schema::NumericOptions fast;
  fast.fast = true;
  (void)b.add_field(FieldEntry("u", FieldType::u64(fast)));
  (void)b.add_field(FieldEntry("i", FieldType::i64(fast)));
  (void)b.add_field(FieldEntry("f", FieldType::f64(fast)));
  schema::DateOptions date;
  date.fast = true;
  (void)b.add_field(FieldEntry("d", FieldType::date(date)));
  (void)b.add_field(FieldEntry("b", FieldType::boolean(fast)));
  schema::TextOptions tag;
  tag.indexing = schema::TextFieldIndexing{IndexRecordOption::kBasic, false, "raw"};
  // Makes the text a fast column as well, apart from the "raw" indexing above.
  tag.fast.value = schema::FastFieldTextOptions::IsEnabled{true};
  (void)b.add_field(FieldEntry("t", FieldType::str(tag)));
  schema::IpAddrOptions ip;
  ip.fast = true;
  (void)b.add_field(FieldEntry("ip", FieldType::ip_addr(ip)));
  return std::move(b).build();
}

inline tokenizer::TokenizerManager index_tokenizers() {
  tokenizer::TokenizerManager manager = tokenizer::TokenizerManager::default_();
  manager.register_("kv_words", tokenizer::WhitespaceTokenizer());
  return manager;
}

// Values are lists so that a document can have none, one or several per field. Ids should differ
// across all segments of an index, because a deletion goes by id and not by segment: if two
// segments both hold id 0 and one of the two is marked dead, both documents go.
struct Doc {
  std::uint64_t id = 0;
  std::string body;
  std::vector<std::uint64_t> u;
  std::vector<std::int64_t> i;
  std::vector<double> f;
  std::vector<std::int64_t> d;  // seconds
  std::vector<bool> b;
  std::vector<std::string> t;
  std::vector<std::array<std::uint8_t, 16>> ip;  // addresses, IPv4 in mapped form
  bool alive = true;
};

// An empty list adds nothing, which leaves the document without a value for that field; several
// values are added in list order.
inline CompactDoc to_compact(const Doc& m) {
  CompactDoc doc;
  (void)doc.add_field(kId, OwnedValue::u64(m.id));
  (void)doc.add_field(kBody, OwnedValue::str(m.body));
  for (auto v : m.u) (void)doc.add_field(kU, OwnedValue::u64(v));
  for (auto v : m.i) (void)doc.add_field(kI, OwnedValue::i64(v));
  for (auto v : m.f) (void)doc.add_field(kF, OwnedValue::f64(v));
  for (auto v : m.d) {
    (void)doc.add_field(kD, OwnedValue::date(wendrix_common::DateTime::from_timestamp_secs(v)));
  }
  // `std::vector<bool>` hands out proxies rather than references to bool, hence the copy.
  for (bool v : m.b) (void)doc.add_field(kB, OwnedValue::boolean(v));
  for (const auto& v : m.t) (void)doc.add_field(kT, OwnedValue::str(v));
  for (const auto& v : m.ip) (void)doc.add_field(kIp, OwnedValue::ip_addr(v));
  return doc;
}

// An index of the given segments; the documents `deleted` says are deleted after the writes.
struct TestIndex {
  // Declared before `index` because members are initialised in declaration order and the index is
  // created from a clone of this directory.
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index;
  std::vector<std::vector<Doc>> segments;
  // Optional because it can only be opened once the constructor has written everything.
  std::optional<reader::IndexReader> reader;

  explicit TestIndex(std::vector<std::vector<Doc>> docs)
      : index(*index::IndexBuilder()
                   .schema(agg_schema())
                   .tokenizers(index_tokenizers())
                   .create(ram->box_clone())),
        segments(std::move(docs)) {
    bool any_deleted = false;
    for (const auto& seg : segments) {
      std::vector<CompactDoc> out;
      for (const Doc& m : seg) {
        out.push_back(to_compact(m));
        any_deleted |= !m.alive;
      }
      // The fatal ASSERT macros return from the enclosing function and cannot be used in a
      // constructor, so a failed write is recorded and construction goes on.
      EXPECT_TRUE(testing::write_and_commit(index, out));
    }
    // Deletion runs after all segments are committed, since a delete reaches only documents added
    // before it.
    if (any_deleted) {
      auto writer = indexer::IndexWriter::create(index, 16'777'216, 1);
      EXPECT_TRUE(writer.has_value());
      for (const auto& seg : segments) {
        for (const Doc& m : seg) {
          if (!m.alive) (*writer)->delete_term(Term::from_field_u64(Field(kId), m.id));
        }
      }
      EXPECT_TRUE((*writer)->commit().has_value());
    }
    // Opened after the last commit: with manual reloading the reader keeps the state it finds
    // here, so an earlier one would miss the deletions.
    reader.emplace(*index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into());
  }
  core::Searcher searcher() const { return reader->searcher(); }
};

inline Aggregations request(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto req = aggregations_from_json(std::move(*value));
  // The streamed text is evaluated only when the expectation fails, so `error()` is not called on
  // a good request.
  EXPECT_TRUE(req.has_value()) << text << ": " << req.error().message();
  return req ? std::move(*req) : Aggregations{};
}

// The final JSON of a search over every document, or the error's display text.
inline std::string run(const TestIndex& idx, std::string_view req_text,
                std::optional<tokenizer::TokenizerManager> tokenizers = std::nullopt) {
  const core::Searcher searcher = idx.searcher();
  const AggregationCollector collector(request(req_text), std::move(tokenizers));
  auto out = searcher.search(query::AllQuery(), collector);
  // A failing search is a result a test can check, whereas a request that does not parse fails the
  // test inside `request`.
  if (!out) return out.error().to_string();
  return base::json::to_string_compact(to_json(*out));
}

// Ids count from 0 in list order, and an empty inner list gives a document without `u`: {{1, 2},
// {}, {3}} makes ids 0, 1 and 2, with id 1 missing its value.
inline std::vector<Doc> docs_with_u(std::initializer_list<std::vector<std::uint64_t>> values) {
  std::vector<Doc> out;
  std::uint64_t id = 0;
  for (const auto& v : values) {
    Doc d;
    d.id = id++;
    d.body = "hello";
    d.u = v;
    out.push_back(std::move(d));
  }
  return out;
}

// The same for `f`, taking a vector so that computed values can be passed.
inline std::vector<Doc> docs_with_f(const std::vector<std::vector<double>>& values) {
  std::vector<Doc> out;
  std::uint64_t id = 0;
  for (const auto& v : values) {
    Doc d;
    d.id = id++;
    d.body = "hello";
    d.f = v;
    out.push_back(std::move(d));
  }
  return out;
}

// A fast-field tokenizer that drops the last byte of the text, cutting a character in two.
class CutLastByteTokenizer {
 public:
  // The text must not be empty, as its size less one is used as a length. The stream points at
  // `token_`, so the tokenizer has to outlive it, and the next call overwrites the token.
  tokenizer::RawTokenStream token_stream(std::string_view text) {
    token_.reset();
    token_.position = 0;
    token_.offset_to = text.size() - 1;
    token_.position_length = 1;
    token_.text.append(text.substr(0, text.size() - 1));
    return tokenizer::RawTokenStream(&token_);
  }

 private:
  tokenizer::Token token_;
};

// An index whose fast text column "t" holds "ok" and a term that is not UTF-8 (the first byte
// of "\xc3\xa9" without the second), as a fast-field tokenizer or a damaged segment can leave it.
inline index::Index index_with_a_cut_term() {
  schema::SchemaBuilder b;
  schema::NumericOptions id;
  id.indexed = true;
  (void)b.add_field(FieldEntry("id", FieldType::u64(id)));
  schema::TextOptions tag;
  tag.indexing = schema::TextFieldIndexing{IndexRecordOption::kBasic, false, "raw"};
  tag.fast.value = schema::FastFieldTextOptions::EnabledWithTokenizer{"cut"};
  (void)b.add_field(FieldEntry("t", FieldType::str(tag)));
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = *index::IndexBuilder().schema(std::move(b).build()).create(ram->box_clone());
  tokenizer::TokenizerManager cut = tokenizer::TokenizerManager::default_();
  cut.register_("cut", CutLastByteTokenizer());
  // Has to come before the write, which needs the name "cut" to build the fast column.
  index.set_fast_field_tokenizers(std::move(cut));
  std::vector<CompactDoc> docs;
  // "ok!" loses its last byte and becomes "ok"; the second text loses \xa9 and ends in a lone
  // \xc3.
  for (const char* text : {"ok!", "caf\xc3\xa9"}) {
    CompactDoc doc;
    (void)doc.add_field(0, OwnedValue::u64(docs.size()));
    // Field 1 is the position of "t" in this function's own schema; `kT` belongs to `agg_schema`
    // and would be wrong here.
    EXPECT_TRUE(doc.add_field(1, OwnedValue::str(text)));
    docs.push_back(std::move(doc));
  }
  EXPECT_TRUE(testing::write_and_commit(index, docs));
  return index;
}

}  // namespace wendrix::aggregation::agg_testing
