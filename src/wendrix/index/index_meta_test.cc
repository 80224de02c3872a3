/*
 * Pins the text form of an index's metadata in both directions, and the steps by which a new
 * version replaces an old one. Reading cases mostly go through load_text, which stores the text
 * under test as meta.json in a fresh in-memory directory and runs the real load_metas on it, so
 * error wrapping and path are covered along with the parse. Writing cases compare whole texts,
 * which fixes key order, indentation and left-out keys at once. Accepted and refused inputs are
 * tables walked by a loop, so a new form is one more row. The last test injects faults into
 * save_metas and looks at the file left behind.
 */
#include "wendrix/index/index_meta.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "wendrix/directory/fault_directory.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/indexer/segment_updater.h"
#include "wendrix_common/log.h"

namespace wendrix::index {
namespace {

using directory::Fault;
using directory::FaultDirectory;
using directory::FaultOp;
using directory::RamDirectory;

// In the hyphenated lower-case form that uuid_string writes, so an id that was read can be
// compared with it as text.
constexpr const char* kId = "1a2b3c4d-5e6f-4081-92a3-b4c5d6e7f809";

// A schema with one u64 field. The two flags set to true are the ones that appear as indexed and
// fast in the expected text below. EXPECT is used because gtest's ASSERT macros only work in
// functions that return void.
schema::Schema rank_schema() {
  schema::SchemaBuilder builder;
  EXPECT_TRUE(builder
                  .add_field(schema::FieldEntry(
                      "rank", schema::FieldType::u64({true, false, true, false, false})))
                  .has_value());
  return std::move(builder).build();
}

// meta.json must already have been written: the result of file_bytes is dereferenced without a
// check.
std::string file_text(const RamDirectory& ram) {
  const std::vector<std::uint8_t> bytes = *ram.file_bytes("meta.json");
  return std::string(bytes.begin(), bytes.end());
}

// The bytes are stored exactly as given, so a test can plant text that is not valid JSON or not
// valid UTF-8. A failed ASSERT leaves only this helper; the calling test is marked failed but runs
// on.
void put_meta(const RamDirectory& ram, std::string_view text) {
  ASSERT_TRUE(ram.atomic_write("meta.json",
                               wendrix_common::Bytes(
                                   reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                  .has_value());
}

// The default inventory is a temporary that is gone at the end of the calling expression, as is
// the local directory, so the returned meta outlives both. A test that looks at registration must
// pass an inventory of its own.
Result<IndexMeta> load_text(std::string_view text, const SegmentMetaInventory& inventory = {}) {
  RamDirectory ram;
  put_meta(ram, text);
  return load_metas(ram, inventory);
}

TEST(IndexMetaTest, NewIndexWritesTheSampleFile) {
  RamDirectory ram;
  ASSERT_TRUE(save_new_metas(schema::Schema(), IndexSettings{}, ram).has_value());
  EXPECT_EQ(file_text(ram),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"lz4\",\n"
            "    \"docstore_blocksize\": 16384\n"
            "  },\n"
            "  \"segments\": [],\n"
            "  \"schema\": [],\n"
            "  \"opstamp\": 0\n"
            "}\n");

  // All three settings differ from their defaults, so a reader that fell back to a default for one
  // of them would fail the comparison at the end of this test.
  RamDirectory other;
  IndexSettings settings;
  settings.docstore_compression = StoreCompressor::kNone;
  settings.docstore_compress_dedicated_thread = false;
  settings.docstore_blocksize = 1000;
  ASSERT_TRUE(save_new_metas(rank_schema(), settings, other).has_value());
  EXPECT_EQ(file_text(other),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"none\",\n"
            "    \"docstore_compress_dedicated_thread\": false,\n"
            "    \"docstore_blocksize\": 1000\n"
            "  },\n"
            "  \"segments\": [],\n"
            "  \"schema\": [\n"
            "    {\n"
            "      \"name\": \"rank\",\n"
            "      \"type\": \"u64\",\n"
            "      \"options\": {\n"
            "        \"indexed\": true,\n"
            "        \"fieldnorms\": false,\n"
            "        \"fast\": true,\n"
            "        \"stored\": false\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"opstamp\": 0\n"
            "}\n");
  // Reads back the file just compared, so the same bytes are shown to be both what is written and
  // what is understood.
  auto back = load_metas(other, SegmentMetaInventory());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->index_settings, settings);
  EXPECT_EQ(back->schema, rank_schema());
}

TEST(IndexMetaTest, SegmentsDeletesAndPayloadAreWrittenInOrder) {
  SegmentMetaInventory inventory;
  IndexMeta meta = IndexMeta::with_schema(schema::Schema());
  const SegmentId id = *SegmentId::from_uuid_string(kId);
  // Both records carry the same id on purpose: only max_doc and deletes tell the two entries
  // apart, so swapped or mixed-up entries would show in the text.
  meta.segments.push_back(inventory.register_({id, 5, std::nullopt}));
  meta.segments.push_back(inventory.register_({id, 7, DeleteMeta{2, 9}}));
  meta.opstamp = 9;
  meta.payload = "wm \"1\"";
  // The pretty text stops at the closing brace; the line feed seen in the file comparisons is
  // added when the file is saved. The quotes inside the payload must come out escaped.
  EXPECT_EQ(base::json::to_string_pretty(meta),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"lz4\",\n"
            "    \"docstore_blocksize\": 16384\n"
            "  },\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"segment_id\": \"1a2b3c4d-5e6f-4081-92a3-b4c5d6e7f809\",\n"
            "      \"max_doc\": 5,\n"
            "      \"deletes\": null\n"
            "    },\n"
            "    {\n"
            "      \"segment_id\": \"1a2b3c4d-5e6f-4081-92a3-b4c5d6e7f809\",\n"
            "      \"max_doc\": 7,\n"
            "      \"deletes\": {\n"
            "        \"num_deleted_docs\": 2,\n"
            "        \"opstamp\": 9\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"schema\": [],\n"
            "  \"opstamp\": 9,\n"
            "  \"payload\": \"wm \\\"1\\\"\"\n"
            "}");
}

// Texts the reader accepts, each with what it must give.
TEST(IndexMetaTest, ReaderAcceptsTheLenientForms) {
  // The checks return void, so they may use ASSERT, but a failed one leaves only that check and
  // the loop goes on to the next case.
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const IndexMeta&)> check;
  };
  const std::string id = kId;
  auto defaults = [](const IndexMeta& m) { EXPECT_EQ(m.index_settings, IndexSettings{}); };
  // Shared by the rows that spell the id differently. Whatever spelling was read, writing the meta
  // again must give the hyphenated one.
  auto one_segment_id = [id](const IndexMeta& m) {
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.segments[0].id().uuid_string(), id);
    EXPECT_NE(base::json::to_string_compact(m).find("\"segment_id\":\"" + id + "\""),
              std::string::npos);
  };
  // An absent deletes key and an explicit null must give the same record. Even without deletes,
  // list_files names a .del file, built from the id without hyphens and the number 0.
  auto no_deletes = [id](const IndexMeta& m) {
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.segments[0].delete_meta(), std::nullopt);
    EXPECT_FALSE(m.segments[0].has_deletes());
    EXPECT_TRUE(m.segments[0].list_files().contains("1a2b3c4d5e6f408192a3b4c5d6e7f809.0.del"));
  };
  // The raw strings are cut wherever the id is spliced in, so a row has to be read as one JSON
  // text across its pieces.
  const std::vector<Case> cases = {
      {"no index_settings", R"({"segments":[],"schema":[],"opstamp":0})", defaults},
      {"empty index_settings", R"({"index_settings":{},"segments":[],"schema":[],"opstamp":0})",
       defaults},
      {"keys in any order, whitespace",
       "\r\n\t{ \"opstamp\" : 3 , \"schema\":[], \"segments\" : [ ] ,\n"
       " \"index_settings\": {\"docstore_blocksize\": 77, \"docstore_compression\": \"none\"}}\n ",
       [](const IndexMeta& m) {
         EXPECT_EQ(m.opstamp, 3u);
         EXPECT_EQ(m.index_settings.docstore_blocksize, 77u);
         EXPECT_EQ(m.index_settings.docstore_compression, StoreCompressor::kNone);
         // The settings object is present but lacks this key, so defaults are applied key by key
         // and not only when the whole object is missing.
         EXPECT_TRUE(m.index_settings.docstore_compress_dedicated_thread);
       }},
      {"unknown keys at every level",
       R"({"future":{"a":[1]},"index_settings":{"x":1},"segments":[{"segment_id":")" + id +
           R"(","max_doc":4,"extra":null,"deletes":{"num_deleted_docs":1,"opstamp":2,"y":"z"}}],)"
           R"("schema":[],"opstamp":2})",
       [](const IndexMeta& m) {
         ASSERT_EQ(m.segments.size(), 1u);
         EXPECT_EQ(m.segments[0].delete_meta(), (DeleteMeta{1, 2}));
         // Unknown keys are skipped, not kept: loading such a file and writing it again drops
         // them.
         EXPECT_EQ(base::json::to_string_compact(m).find("future"), std::string::npos);
       }},
      {"id in braces",
       R"({"segments":[{"segment_id":"{)" + id + R"(}","max_doc":1}],"schema":[],"opstamp":0})",
       one_segment_id},
      {"urn id",
       R"({"segments":[{"segment_id":"urn:uuid:)" + id +
           R"(","max_doc":1}],"schema":[],"opstamp":0})",
       one_segment_id},
      {"simple id",
       R"({"segments":[{"segment_id":"1a2b3c4d5e6f408192a3b4c5d6e7f809","max_doc":1}],)"
       R"("schema":[],"opstamp":0})",
       one_segment_id},
      {"deletes null",
       R"({"segments":[{"segment_id":")" + id +
           R"(","max_doc":1,"deletes":null}],"schema":[],"opstamp":0})",
       no_deletes},
      {"deletes absent",
       R"({"segments":[{"segment_id":")" + id + R"(","max_doc":1}],"schema":[],"opstamp":0})",
       no_deletes},
      {"largest numbers",
       R"({"index_settings":{"docstore_blocksize":18446744073709551615},"segments":[{"segment_id":")" +
           id + R"(","max_doc":4294967295}],"schema":[],"opstamp":18446744073709551615})",
       [](const IndexMeta& m) {
         // These are the limits themselves, 2^64 - 1 here and 2^32 - 1 for max_doc. The refusal
         // table sends one more than each, 4294967296 as max_doc and 18446744073709551616 as
         // opstamp.
         EXPECT_EQ(m.opstamp, UINT64_MAX);
         EXPECT_EQ(m.index_settings.docstore_blocksize, UINT64_MAX);
         EXPECT_EQ(m.segments[0].max_doc(), UINT32_MAX);
       }},
      {"payload", R"({"segments":[],"schema":[],"opstamp":0,"payload":"p"})",
       [](const IndexMeta& m) { EXPECT_EQ(m.payload, "p"); }},
      {"array forms", R"([[[")" + id + R"(",6,[2,8]]],["none",false,512],[],12,"q"])",
       [](const IndexMeta& m) {
         // In an array the position names the value. The segment ["<id>",6,[2,8]] gives max_doc 6
         // with 2 deleted docs at opstamp 8, and ["none",false,512] gives compression, dedicated
         // thread and block size in that order. Segments come before settings here, the reverse of
         // the written key order.
         ASSERT_EQ(m.segments.size(), 1u);
         EXPECT_EQ(m.segments[0].max_doc(), 6u);
         EXPECT_EQ(m.segments[0].delete_meta(), (DeleteMeta{2, 8}));
         EXPECT_EQ(m.index_settings.docstore_compression, StoreCompressor::kNone);
         EXPECT_FALSE(m.index_settings.docstore_compress_dedicated_thread);
         EXPECT_EQ(m.index_settings.docstore_blocksize, 512u);
         EXPECT_EQ(m.opstamp, 12u);
         EXPECT_EQ(m.payload, "q");
       }},
      {"array forms, trailing optionals left off", R"([[[")" + id + R"(",6]],["lz4"],[],1])",
       [](const IndexMeta& m) {
         // Only values at the end of an array can be left off: the segment stops after max_doc,
         // the settings after compression, and the top level after opstamp, which leaves out the
         // payload.
         EXPECT_EQ(m.segments[0].delete_meta(), std::nullopt);
         EXPECT_EQ(m.index_settings, IndexSettings{});
         EXPECT_EQ(m.payload, std::nullopt);
       }},
  };
  // A text that fails to load ends the whole test, so later rows are not tried; the trace names
  // the row that stopped it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = load_text(c.text);
    ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
    c.check(*meta);
  }
}

// Texts the reader refuses, each with a part of the deserialization diagnostic.
TEST(IndexMetaTest, ReaderRefusesBadFiles) {
  const std::string id = kId;
  // An opened segment object that ends after the comma. Rows append the remaining keys and the
  // closing brace themselves.
  const std::string seg = R"({"segment_id":")" + id + R"(",)";
  // Some rows mark where leniency ends. A repeated known key is an error although unknown keys are
  // skipped. The array [[],{}] supplies segments and settings but not the required schema, so its
  // length 2 is refused. Both "zstd" and "zstd-3" get the unsupported message, while "brotli" is
  // simply unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"index_settings":{"docstore_compression":"zstd"},"segments":[],"schema":[],"opstamp":0})",
       kZstdUnsupported},
      {R"({"index_settings":{"docstore_compression":"zstd-3"},"segments":[],"schema":[],"opstamp":0})",
       kZstdUnsupported},
      {R"({"index_settings":{"docstore_compression":"brotli"},"segments":[],"schema":[],"opstamp":0})",
       "unknown variant `brotli`, expected `none` or `lz4`"},
      {R"({"index_settings":{"docstore_compression":1},"segments":[],"schema":[],"opstamp":0})",
       "invalid type: integer `1`, expected a string"},
      {R"({"segments":[)" + seg + R"("max_doc":4294967296}],"schema":[],"opstamp":0})",
       "invalid value: integer `4294967296`"},
      {R"({"segments":[],"schema":[],"opstamp":18446744073709551616})", "opstamp"},
      {R"({"segments":[)" + seg +
           R"("max_doc":1,"deletes":{"num_deleted_docs":-1,"opstamp":0}}],)"
           R"("schema":[],"opstamp":0})",
       "invalid value: integer `-1`"},
      {R"({"segments":[{"segment_id":"not-a-uuid","max_doc":1}],"schema":[],"opstamp":0})",
       "UUID parsing failed"},
      {R"({"segments":[{"segment_id":7,"max_doc":1}],"schema":[],"opstamp":0})",
       "invalid type: integer `7`, expected a UUID string"},
      {R"({"segments":[],"schema":[],"opstamp":0,"opstamp":1})", "duplicate field `opstamp`"},
      {R"({"segments":[],"opstamp":0})", "missing field `schema`"},
      {R"({"schema":[],"opstamp":0})", "missing field `segments`"},
      {R"({"segments":[{"max_doc":1}],"schema":[],"opstamp":0})", "missing field `segment_id`"},
      {R"({"segments":[)" + seg +
           R"("max_doc":1,"deletes":{"opstamp":0}}],"schema":[],"opstamp":0})",
       "missing field `num_deleted_docs`"},
      {R"([[],{}])", "invalid length 2"},
      {R"({"segments":[],"schema":[],"opstamp":0} x)", "trailing characters at line 1 column"},
      {R"({"segments":[],"schema":[],"opstamp":0)", "EOF while parsing an object"},
      {"", "EOF while parsing a value"},
  };
  // The message is checked in three pieces: a fixed start, the row's part somewhere in the middle,
  // and the quoted input at the end. The middle is only searched for, so the rest of the parser's
  // wording may change without touching the table.
  for (const auto& [text, part] : cases) {
    SCOPED_TRACE(text);
    auto meta = load_text(text);
    ASSERT_FALSE(meta.has_value());
    const DataCorruption* corruption = meta.error().data_corruption();
    ASSERT_NE(corruption, nullptr) << meta.error().to_string();
    EXPECT_EQ(corruption->path, std::filesystem::path("meta.json"));
    EXPECT_TRUE(corruption->message.starts_with("Meta file cannot be deserialized. "))
        << corruption->message;
    EXPECT_NE(corruption->message.find(part), std::string::npos) << corruption->message;
    // These texts are all shorter than kMetaContentShown, so they are repeated in full; the next
    // test covers the cut.
    EXPECT_TRUE(corruption->message.ends_with(". Content: " + base::debug_quoted(text)))
        << corruption->message;
  }
}

// The opening keys take 48 bytes and 3000 letters follow, so a cut at 1024 falls among the
// letters. The bad opstamp comes before the padding and is still diagnosed.
TEST(IndexMetaTest, ErrorRepeatsOnlyTheStartOfALargeFile) {
  std::string text = R"({"segments":[],"schema":[],"opstamp":"x","pad":")";
  text += std::string(3000, 'a') + "é\"}";
  auto meta = load_text(text);
  ASSERT_FALSE(meta.has_value());
  const std::string& message = meta.error().data_corruption()->message;
  // Leaves room above the 1024 repeated bytes for the fixed words, the diagnostic and the escaped
  // quotes.
  EXPECT_LT(message.size(), 1300u);
  // The shortened text still gets its closing quote, and the ellipsis stands outside it, so it
  // cannot be mistaken for file content.
  EXPECT_TRUE(message.ends_with("aaa\"…")) << message.substr(message.size() - 20);
  EXPECT_NE(message.find("invalid type: string \"x\", expected u64"), std::string::npos);
}

TEST(IndexMetaTest, NonUtf8FileIsRefusedAndLogged) {
  wendrix_common::log::CaptureSink logs;
  // The byte 0xff never occurs in valid UTF-8. The text is otherwise a complete meta, so the
  // encoding alone causes the refusal, and the message differs from a parse failure in that it
  // repeats no content.
  auto meta = load_text("{\"segments\":[],\"schema\":[],\"opstamp\":0,\"payload\":\"\xff\"}");
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().data_corruption()->message, "Meta file does not contain valid utf8 file.");
  EXPECT_EQ(meta.error().data_corruption()->path, std::filesystem::path("meta.json"));
  // The sink is created before the load so that it sees this record, and exactly one is expected
  // from this log target.
  EXPECT_EQ(logs.records_for("wendrix::index::index"),
            (std::vector<wendrix_common::log::Record>{{wendrix_common::log::Level::kError,
                                                       "wendrix::index::index",
                                                       "Meta data is not valid utf8."}}));
}

TEST(IndexMetaTest, MissingFileIsTheDirectoryError) {
  RamDirectory ram;
  auto meta = load_metas(ram, SegmentMetaInventory());
  ASSERT_FALSE(meta.has_value());
  // An absent file stays distinguishable by kind from a damaged one, which is reported as data
  // corruption.
  EXPECT_EQ(meta.error().kind(), WendrixError::Kind::kOpenReadError);
}

TEST(IndexMetaTest, LoadedSegmentsAreRegisteredInFileOrder) {
  SegmentMetaInventory inventory;
  // Sorts before kId but stands second in the file, so the checks below would fail if segments
  // were ordered by id.
  const std::string other = "00000000-0000-4000-8000-000000000001";
  auto meta = load_text(R"({"segments":[{"segment_id":")" + std::string(kId) +
                            R"(","max_doc":3},{"segment_id":")" + other +
                            R"(","max_doc":4}],"schema":[],"opstamp":5})",
                        inventory);
  ASSERT_TRUE(meta.has_value());
  ASSERT_EQ(meta->segments.size(), 2u);
  EXPECT_EQ(meta->segments[0].max_doc(), 3u);
  EXPECT_EQ(meta->segments[1].id().uuid_string(), other);
  EXPECT_EQ(inventory.live_metas().size(), 2u);
  // The inventory does not keep records alive: once the loaded meta lets go of its segments, none
  // are listed.
  meta->segments.clear();
  EXPECT_TRUE(inventory.live_metas().empty());
}

// The directory is synced before meta.json is replaced, the file is logged, and a failed step
// leaves the previous file in place.
TEST(SaveMetasTest, SyncsThenReplacesAtomically) {
  RamDirectory ram;
  std::vector<std::string> steps;
  // Records the directory's steps by name, in the order they happen, so the order itself can be
  // checked.
  ram.set_step_hook([&](std::string_view step) { steps.emplace_back(step); });
  wendrix_common::log::CaptureSink logs;
  IndexMeta meta = IndexMeta::with_schema(schema::Schema());
  meta.opstamp = 4;
  ASSERT_TRUE(indexer::save_metas(meta, ram).has_value());
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "sync_directory");
  // The name of the temporary file is left open; what matters is that meta.json comes into being
  // by a rename onto it.
  const auto rename = std::find_if(steps.begin(), steps.end(), [](const std::string& s) {
    return s.starts_with("rename:") && s.ends_with("->meta.json");
  });
  EXPECT_NE(rename, steps.end());
  const std::string text = file_text(ram);
  EXPECT_EQ(text, base::json::to_string_pretty(meta) + "\n");
  const auto records = logs.records_for("wendrix::indexer::segment_updater");
  // Exactly two records, one announcing the save and one repeating the saved text, quoted and
  // without the final line feed.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0],
            (wendrix_common::log::Record{wendrix_common::log::Level::kInfo,
                                         "wendrix::indexer::segment_updater", "save metas"}));
  EXPECT_EQ(records[1].message,
            "Saved metas " + base::debug_quoted(base::json::to_string_pretty(meta)));

  // Each operation fails on its first use with EIO. The write goes through a clone while the check
  // reads ram, so this relies on clones sharing their files.
  for (FaultOp op : {FaultOp::kSyncDirectory, FaultOp::kAtomicWrite}) {
    FaultDirectory faulty(ram.box_clone());
    faulty.fail_nth(op, 1, Fault::os_error(EIO));
    IndexMeta next = meta;
    // Makes the new text differ from the old one, so a replacement that slipped through would be
    // noticed.
    next.opstamp = 5;
    auto saved = indexer::save_metas(next, faulty);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), WendrixError::Kind::kIoError);
    EXPECT_EQ(file_text(ram), text);
  }
}

}  // namespace
}  // namespace wendrix::index
