/*
 * Exercises SearchIndex against real directories: what open accepts or refuses, how puts and
 * deletes turn into committed documents, how values map to fields, ring token queries, and
 * recovery once the writer has died. The usual path is open, put or delete with an Hlc stamp,
 * commit, then a look at the watermark, the stats and the count of documents per key. An open
 * index holds the writer lock of its directory, so a test that opens the same directory twice has
 * to drop the first index beforehand. The fault tests put a FaultDirectory below the index through
 * OpenOptions, and the lock test needs a second process that answers over a pipe.
 */
#include "kvoril_fts/index/search_index.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "base/test_temp_dir.h"
#include "kvoril_fts/index/child_process_test_support.h"
#include "kvoril_fts/index/search_index_test_support.h"
#include "kvoril_storage/digest.h"
#include "wendrix/directory/fault_directory.h"
#include "wendrix/directory/mmap_directory/mmap_directory.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/range_query/range_query.h"

namespace kvoril_fts::index {
namespace {

namespace fs = std::filesystem;
using testing::docs_with_key;
using testing::key_bytes;
using testing::row;
using testing::title_body_config;

// 16 MiB, which is also the memory per thread that a budget of 0 ends up with in
// WriterBudgetSplitsIntoThreads.
constexpr std::uint64_t kBudget = 16'777'216;
const OpenOptions kOneCpu{.num_cpus = 1};

// Reads in binary so that flip_segment_byte can write back the same bytes except one. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns the outcome of an open into one string, so that success and each refusal can be compared
// the same way. The opened index is a local and is gone on return, which releases the lock: a
// caller may open the directory again right after "opened".
std::string open_error(const fs::path& dir, const SearchIndexConfig& config,
                       const OpenOptions& options = kOneCpu) {
  auto opened = SearchIndex::open(dir, config, kBudget, options);
  if (opened) return "opened";
  return opened.error().to_string();
}

TEST(SearchIndexOpen, EmptyDirectoryGetsItsFilesAndTheFieldIdsInOrder) {
  base::testing::TempDir tmp;
  auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  EXPECT_TRUE(fs::exists(tmp.path / "meta.json"));
  EXPECT_TRUE(fs::exists(tmp.path / ".managed.json"));
  const auto& schema = index->index().schema();
  // The position in this list is the expected field id: the two internal fields come first, then
  // each column directly followed by its keyword field. That puts title at 2, title.keyword at 3
  // and body at 4.
  const std::vector<std::string> names{"_key", "_ring", "title", "title.keyword", "body"};
  ASSERT_EQ(schema.num_fields(), names.size());
  for (std::uint32_t id = 0; id < names.size(); ++id) {
    EXPECT_EQ(schema.get_field(names[id]).value(), Field(id)) << names[id];
  }
  EXPECT_EQ(index->key_field(), Field(0));
  EXPECT_EQ(index->ring_field(), Field(1));
  ASSERT_EQ(index->columns().size(), 2u);
  EXPECT_EQ(index->columns()[0].keyword_field, Field(3));
  EXPECT_EQ(index->watermark(), std::nullopt);
  EXPECT_EQ(index->pending_ops(), 0u);

  // A second open while the first lives: the writer lock is held.
  EXPECT_NE(open_error(tmp.path, title_body_config()).find("Failed to acquire index lock"),
            std::string::npos);
  // Assigning an error destroys the SearchIndex held in the expected, and the writer lock goes
  // with it. Without this step the open below would fail like the one above.
  index = std::unexpected(FtsError::invalid("dropped"));
  EXPECT_EQ(open_error(tmp.path, title_body_config()), "opened");
}

TEST(SearchIndexOpen, CopyTargetsFollowTheColumnsInByteOrderOnce) {
  base::testing::TempDir tmp;
  std::vector<std::string> columns{"a", "b", "c"};
  // Two columns share the target "all", which must yield a single field. "Body" is listed after
  // "all" here but sorts before it, because upper case letters have smaller byte values.
  std::vector<std::pair<std::string, std::string>> options{
      {"a.copy_to", "all"}, {"b.copy_to", "Body"}, {"c.copy_to", "all"}};
  auto config = SearchIndexConfig::from_declaration(columns, options);
  ASSERT_TRUE(config.has_value());
  auto index = SearchIndex::open(tmp.path, *config, kBudget, kOneCpu);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  std::vector<std::string> names;
  for (const auto& entry : index->index().schema().fields()) names.push_back(entry.name());
  EXPECT_EQ(names, (std::vector<std::string>{"_key", "_ring", "a", "b", "c", "Body", "all"}));
  // Column c copies to "all": ids 0 and 1 are internal, a, b and c take 2 to 4, Body 5 and all 6.
  EXPECT_EQ(index->columns()[2].copy_to_field, Field(6));
}

TEST(SearchIndexOpen, RefusesConfigurationsTheSchemaCannotHold) {
  base::testing::TempDir tmp;
  // Not created here on purpose: its absence after the refusals shows that a configuration is
  // checked before anything touches the disk.
  const fs::path dir = tmp.path / "never";
  EXPECT_EQ(open_error(dir, SearchIndexConfig{}), "a search index needs at least one column");
  EXPECT_FALSE(fs::exists(dir));
  // Configurations built by hand, past the declaration checks: open refuses them itself.
  auto config_of = [](std::vector<FieldConfig> fields) {
    SearchIndexConfig config;
    config.fields = std::move(fields);
    return config;
  };
  struct Case {
    SearchIndexConfig config;
    std::string message;
  };
  // Names that the index derives count as well. A column "t" with a keyword field occupies
  // "t.keyword", so a column of that name is a duplicate, and a copy target is held to the same
  // reserved names as a column.
  const std::vector<Case> cases = {
      {config_of({{.name = "_key"}}), "search index field name '_key' is reserved"},
      {config_of({{.name = "t"}, {.name = "t"}}), "search index field 't' is declared twice"},
      {config_of({{.name = "t", .keyword = true}, {.name = "t.keyword"}}),
       "search index field 't.keyword' is declared twice"},
      {config_of({{.name = "-t"}}),
       "search index field name '-t' is not valid (empty or starting with '-')"},
      {config_of({{.name = "t", .copy_to = "_ring"}}),
       "search index field name '_ring' is reserved"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(dir, c.config), c.message);
  // A directory that cannot be created.
  std::ofstream(tmp.path / "file") << "x";
  // The parent of this path is a regular file, so creating the directory fails in the operating
  // system, and the message must carry both the path and the system's reason.
  const fs::path under_file = tmp.path / "file" / "idx";
  EXPECT_EQ(open_error(under_file, title_body_config()),
            "search engine error: create " + under_file.string() + ": Not a directory");
  EXPECT_FALSE(fs::exists(dir));
}

// The stored index of dir after one committed row.
void commit_one_row(const fs::path& dir) {
  // A failed ASSERT leaves just this helper, not the calling test. The index is closed on return,
  // so the caller can change the files or open the directory again without meeting the lock.
  auto index = SearchIndex::open(dir, title_body_config(), kBudget, kOneCpu);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  ASSERT_TRUE(index->put(key_bytes("k1"), row("red shoes", "a pair of red shoes"), {5, 0}));
  ASSERT_TRUE(index->commit());
}

// Commits a payload straight through the library's writer.
void commit_payload(const fs::path& dir, const std::string& payload) {
  // Going around SearchIndex is what allows a payload that SearchIndex would not write itself. The
  // writer needs the directory's lock, so no SearchIndex may be open on it, and it is released
  // again on return.
  auto mmap = wendrix::directory::MmapDirectory::open(dir);
  ASSERT_TRUE(mmap.has_value());
  auto index = wendrix::index::Index::open(
      std::make_unique<wendrix::directory::MmapDirectory>(std::move(*mmap)));
  ASSERT_TRUE(index.has_value());
  auto writer = wendrix::indexer::IndexWriter::create(*index, kBudget, 1);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->commit(payload).has_value());
}

// A byte in the middle of the largest segment file, inverted.
std::string flip_segment_byte(const fs::path& dir) {
  fs::path largest;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Damage to meta.json or to a dot file such as .managed.json could fail the open for another
    // reason. Skipping them leaves the segment files, whose damage the checksum validation has to
    // report.
    if (name == "meta.json" || name.starts_with(".")) continue;
    if (largest.empty() || entry.file_size() > fs::file_size(largest)) largest = entry.path();
  }
  EXPECT_FALSE(largest.empty());
  std::string bytes = read_file(largest);
  // Inverting all bits guarantees a different byte whatever was there, and the file keeps its
  // length, so a size check alone would not notice. In a file of 1001 bytes the byte at offset 500
  // changes.
  bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
  std::ofstream(largest, std::ios::binary | std::ios::trunc) << bytes;
  // The bare file name is returned because the refusal lists damaged files by name, without the
  // directory.
  return largest.filename().string();
}

TEST(SearchIndexOpen, DirectoryFixtures) {
  struct Case {
    std::string name;
    // Prepares dir; returns the expected text of the open ("opened" when it succeeds).
    std::function<std::string(const fs::path&)> prepare;
    // When set, the expected text needs to occur somewhere in the error instead of being all of
    // it.
    bool contains_only = false;
    // The watermark an index that opens reads back.
    std::optional<Hlc> watermark;
  };
  const std::vector<Case> cases = {
      {"missing",
       [](const fs::path& dir) {
         // The loop has already created the directory, so it is removed again here to make open
         // create it.
         fs::remove_all(dir);
         return std::string("opened");
       }},
      {"empty", [](const fs::path&) { return std::string("opened"); }},
      {"committed",
       [](const fs::path& dir) {
         commit_one_row(dir);
         return std::string("opened");
       },
       false, Hlc{5, 0}},
      {"other analyzer",
       [](const fs::path& dir) {
         // Opening is enough to store the schema, no commit is needed. The temporary index closes
         // when the lambda returns, so the open under test meets the stored schema and not the
         // lock.
         auto other = SearchIndex::open(dir, title_body_config({{"title.analyzer", "english"}}),
                                        kBudget, kOneCpu);
         EXPECT_TRUE(other.has_value());
         return std::string(
             "search index needs rebuild: index schema does not match the "
             "catalog definition");
       }},
      {"other keyword option",
       [](const fs::path& dir) {
         // Without the keyword field the stored schema has one field less and body moves from id 4
         // to id 3, so the mismatch is in the layout and not just in an option.
         auto other = SearchIndex::open(dir, title_body_config({{"title.keyword", "false"}}),
                                        kBudget, kOneCpu);
         EXPECT_TRUE(other.has_value());
         return std::string(
             "search index needs rebuild: index schema does not match the "
             "catalog definition");
       }},
      {"bad payload",
       [](const fs::path& dir) {
         commit_one_row(dir);
         // Valid JSON that lacks one stamp part. The text is 14 characters long, and the parser
         // notices the missing field at the closing brace, hence column 14 in the message.
         commit_payload(dir, "{\"physical\":5}");
         return std::string(
             "search index needs rebuild: bad commit payload: missing field "
             "`logical` at line 1 column 14");
       }},
      {"array payload",
       [](const fs::path& dir) {
         commit_one_row(dir);
         // A stamp may also be stored as an array, physical part first. The row before it was
         // committed at {5, 0}, so reading back {5, 2} proves that the array was parsed and not an
         // older stamp kept.
         commit_payload(dir, "[5,2]");
         return std::string("opened");
       },
       false, Hlc{5, 2}},
      {"bad checksum",
       [](const fs::path& dir) {
         commit_one_row(dir);
         // The damaged file is known only after the commit has written the segment, which is why
         // the expected text is built here and not in the table.
         const std::string file = flip_segment_byte(dir);
         return "search index needs rebuild: index files failed checksum validation: {\"" + file +
                "\"}";
       }},
      {"corrupt meta.json",
       [](const fs::path& dir) {
         commit_one_row(dir);
         // Leaves a meta.json that exists but does not parse. Open must report an error instead of
         // taking the directory for an empty one and starting a new index over the stored
         // segments.
         std::ofstream(dir / "meta.json", std::ios::trunc) << "{";
         return std::string("search engine error: Index already exists");
       }},
      {"lock held by a second process",
       [](const fs::path& dir) {
         commit_one_row(dir);
         // Only the expected text comes from here; the loop starts the process that holds the
         // lock. The row is committed and its index closed first, so that the other process can
         // take the lock.
         return std::string("Failed to acquire index lock");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir tmp;
    const fs::path dir = tmp.path / "idx";
    fs::create_directories(dir);
    const std::string expected = c.prepare(dir);
    std::optional<testing::ChildProcess> holder;
    if (c.name == "lock held by a second process") {
      holder.emplace("hold", std::vector<std::string>{"KVORIL_FTS_CHILD_DIR=" + dir.string()});
      // The child sends this line after its own open has succeeded, so the lock is certainly taken
      // before this process tries. If the child's open fails, its error text shows up in the
      // comparison.
      ASSERT_EQ(holder->read_line(), "holding");
    }
    const std::string got = open_error(dir, title_body_config());
    if (c.contains_only) {
      EXPECT_NE(got.find(expected), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
    if (got == "opened") {
      holder.reset();
      // The index opened by open_error is already closed, so this is a second open of the same
      // files. It shows that the first one succeeded without altering the stored watermark.
      auto reopened = SearchIndex::open(dir, title_body_config(), kBudget, kOneCpu);
      ASSERT_TRUE(reopened.has_value());
      EXPECT_EQ(reopened->watermark(), c.watermark);
    }
  }
}

TEST(SearchIndexOpen, WriterBudgetSplitsIntoThreads) {
  struct Case {
    std::uint64_t budget;
    std::size_t cpus;
    std::size_t threads;
    std::uint64_t per_thread;
    std::string error;
  };
  // A budget of 0 gives one thread with 16,777,216 bytes even with 4 CPUs. 80,000,000 over 8 CPUs
  // would leave 10,000,000 each, so 5 threads get 16,000,000 instead. 40,000,000,000 over 8 is
  // 5,000,000,000 each, above the limit of 4,294,967,295, and open refuses.
  const std::vector<Case> cases = {
      {0, 4, 1, 16'777'216, ""},
      {80'000'000, 8, 5, 16'000'000, ""},
      {40'000'000'000, 8, 0, 0,
       "search engine error: An invalid argument was passed: 'The memory arena in bytes per "
       "thread cannot exceed 4293967295'"},
  };
  // All cases share this directory, so each index has to release the lock at the end of its turn
  // for the next case to open.
  base::testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    auto index =
        SearchIndex::open(tmp.path, title_body_config(), c.budget, OpenOptions{.num_cpus = c.cpus});
    if (!c.error.empty()) {
      ASSERT_FALSE(index.has_value());
      EXPECT_EQ(index.error().to_string(), c.error);
      // The thread and memory columns of a refused case are placeholders, since there is no writer
      // to ask.
      continue;
    }
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    EXPECT_EQ(index->writer_threads(), c.threads);
    EXPECT_EQ(index->writer_memory_per_thread(), c.per_thread);
  }
  // The refusal released the lock.
  EXPECT_EQ(open_error(tmp.path, title_body_config()), "opened");
}

TEST(SearchIndexCommit, WatermarkIsThePayloadAndComesBack) {
  base::testing::TempDir tmp;
  {
    // The inner block ends this index before the reopen below, so the later checks read what is on
    // disk and not what is in memory.
    auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    ASSERT_TRUE(index->put(key_bytes("a"), row("x", "y"), {9, 9}));
    ASSERT_TRUE(index->commit());
    EXPECT_EQ(index->watermark(), (Hlc{9, 9}));
    ASSERT_TRUE(index->put(key_bytes("b"), row("x", "y"), {10, 0}));
    // Stamped lower than the put before it. The pending watermark is the highest stamp seen and
    // not the latest one: the physical part decides first, so {10, 0} stays above {9, 5}.
    ASSERT_TRUE(index->put(key_bytes("c"), row("x", "y"), {9, 5}));
    EXPECT_EQ(index->pending_watermark(), (Hlc{10, 0}));
    EXPECT_EQ(index->pending_ops(), 2u);
    ASSERT_TRUE(index->commit());
    EXPECT_EQ(index->watermark(), (Hlc{10, 0}));
    EXPECT_EQ(index->pending_watermark(), std::nullopt);
    EXPECT_EQ(index->pending_ops(), 0u);
    // The payload is JSON stored as a string inside JSON, so its quotes appear escaped in the file
    // and the raw literal has to contain the backslashes.
    EXPECT_NE(
        read_file(tmp.path / "meta.json").find(R"("payload": "{\"physical\":10,\"logical\":0}")"),
        std::string::npos)
        << read_file(tmp.path / "meta.json");
    // A commit with nothing pending writes the same watermark again.
    const std::string before = read_file(tmp.path / "meta.json");
    ASSERT_TRUE(index->commit());
    EXPECT_EQ(index->watermark(), (Hlc{10, 0}));
    EXPECT_NE(
        read_file(tmp.path / "meta.json").find(R"("payload": "{\"physical\":10,\"logical\":0}")"),
        std::string::npos);
    EXPECT_NE(read_file(tmp.path / "meta.json"), before);  // a new opstamp
  }
  auto reopened = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  // Nothing but the directory connects the two indexes, so the stamp must have come back from the
  // committed payload.
  EXPECT_EQ(reopened->watermark(), (Hlc{10, 0}));
  EXPECT_EQ(reopened->stats().docs, 3u);
}

TEST(SearchIndexCommit, PutReplacesByKeyDeleteRemovesAndStatsCountCommitted) {
  base::testing::TempDir tmp;
  auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  ASSERT_TRUE(index->put(key_bytes("k"), row("one", "first"), {1, 0}));
  ASSERT_TRUE(index->put(key_bytes("k"), row("two", "second"), {2, 0}));
  ASSERT_TRUE(index->put(key_bytes("gone"), row("three", "third"), {3, 0}));
  SearchIndexStats stats = index->stats();
  EXPECT_EQ(stats.docs, 0u);
  // Counts calls, not surviving documents: the two puts of "k" leave one document but count twice.
  // The document count stays 0 until the commit because stats looks at committed data.
  EXPECT_EQ(stats.pending_ops, 3u);
  ASSERT_TRUE(index->commit());
  EXPECT_EQ(docs_with_key(*index, "k"), 1u);
  EXPECT_EQ(index->stats().docs, 2u);
  EXPECT_GT(index->stats().disk_bytes, 0u);
  // A delete carries a stamp like a put and raises the pending watermark, so a commit made of
  // deletes alone still moves the watermark on.
  index->delete_(key_bytes("gone"), {4, 0});
  EXPECT_EQ(index->pending_watermark(), (Hlc{4, 0}));
  ASSERT_TRUE(index->commit());
  EXPECT_EQ(docs_with_key(*index, "gone"), 0u);
  EXPECT_EQ(index->stats().docs, 1u);
  EXPECT_EQ(index->watermark(), (Hlc{4, 0}));
}

// Only a key the index may hold a document of queues a delete before its new document; an
// index opened with segments cannot tell, so every put queues one there.
TEST(SearchIndexCommit, NewKeysQueueNoDeleteAndKnownKeysStillReplace) {
  base::testing::TempDir tmp;
  auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  const auto put_rows = [&](int from, int to, const Document& doc,
                            std::vector<int> extra = {}) {
    // The key list is complete before any row is built from it, so its strings no longer move
    // while the rows are in use. Extra keys go to the end, which makes them second occurrences
    // within the same call. All rows point to one shared document.
    std::vector<std::string> keys;
    for (int i = from; i < to; ++i) keys.push_back("k" + std::to_string(i));
    for (int i : extra) keys.push_back("k" + std::to_string(i));
    std::vector<SearchIndex::PutRow> rows;
    for (const std::string& k : keys) rows.push_back({key_bytes(k), &doc, {1, 0}});
    return index->put_many(rows);
  };
  const Document first = row("one", "first");
  const Document second = row("two", "second");
  // k5 twice in one call: the second must replace the first, not sit beside it.
  ASSERT_TRUE(put_rows(0, 2000, first, {5}));
  // 2001 rows go in and one key repeats, so one delete is really needed. The bound is loose
  // because a new key may be mistaken for a known one, which costs a needless delete but does no
  // harm to the result.
  EXPECT_LT(index->writer_deletes_queued(), 20u);
  ASSERT_TRUE(index->commit());
  EXPECT_EQ(index->stats().docs, 2000u);
  EXPECT_EQ(docs_with_key(*index, "k5"), 1u);

  // The counter keeps running across commits, so the second round is measured as a difference.
  const std::uint64_t before = index->writer_deletes_queued();
  ASSERT_TRUE(put_rows(0, 500, second));
  ASSERT_TRUE(index->put(key_bytes("k600"), second, {2, 0}));
  index->delete_(key_bytes("k700"), {3, 0});
  ASSERT_TRUE(index->put(key_bytes("k700"), second, {4, 0}));
  // 500 for the rows k0 to k499, one for the put of k600, one for the explicit delete of k700 and
  // one for the put of k700 after it. Each of these keys was indexed by the first round.
  EXPECT_EQ(index->writer_deletes_queued() - before, 503u);
  ASSERT_TRUE(index->commit());
  EXPECT_EQ(index->stats().docs, 2000u);
  for (const char* k : {"k0", "k499", "k600", "k700"}) EXPECT_EQ(docs_with_key(*index, k), 1u) << k;
  const auto body_count = [&](std::string_view word) {
    const auto body = index->index().schema().get_field("body").value();
    wendrix::query::TermQuery q(wendrix::schema::Term::from_field_text(body, word),
                                wendrix::schema::IndexRecordOption::kBasic);
    // A failed count reads as 0, which none of the expected values is, so an error cannot pass
    // unnoticed.
    return q.count(index->reader().searcher()).value_or(0);
  };
  // The 500 rows plus k600 and k700 now hold the second text, and the remaining 2000 - 502 = 1498
  // keep the first.
  EXPECT_EQ(body_count("second"), 502u);
  EXPECT_EQ(body_count("first"), 1498u);

  // Opened again with segments: the keys it holds are unknown, so a put still replaces.
  index = std::unexpected(FtsError::invalid("dropped"));
  // Done as a separate assignment after the drop, because the right side is evaluated first:
  // opening while the old index still lived would fail on its lock.
  index = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  ASSERT_TRUE(put_rows(1000, 1010, second));
  // The new writer counts from zero, and each of the ten rows k1000 to k1009 queued a delete. Had
  // the puts been taken as new keys, the index would hold 2010 documents after the commit.
  EXPECT_EQ(index->writer_deletes_queued(), 10u);
  ASSERT_TRUE(index->commit());
  EXPECT_EQ(index->stats().docs, 2000u);
  EXPECT_EQ(docs_with_key(*index, "k1009"), 1u);
}

// Rows handed over as stored are decoded and built by the indexing workers: the index ends
// up as with documents built by the caller, and a row that cannot be decoded fails the writer.
TEST(SearchIndexCommit, RowsHandedOverEncodedIndexAsRowsBuiltByTheCaller) {
  // Its one field is not a column of the index, so a put of this row has nothing to store and acts
  // as a delete of the key.
  const Document plain = [] {
    Document d;
    d.insert("other", Value::from_string("not indexed"));
    return d;
  }();
  struct Put {
    std::string key;
    Document row;
  };
  const std::vector<Put> first{
      {"a", row("one", "first")}, {"b", row("two", "second")}, {"c", row("three", "third")}};
  // b replaced twice in one call, c by a row with no indexed value, d new.
  const std::vector<Put> second{{"b", row("four", "fourth")},
                                {"c", plain},
                                {"b", row("five", "fifth")},
                                {"d", row("six", "sixth")}};
  // Sends the same puts in either form: a pointer to the document and an empty span, or a null
  // pointer and the encoded bytes.
  const auto put_all = [](SearchIndex& index, const std::vector<Put>& puts, bool encoded) {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const Put& p : puts) bytes.push_back(Value::encode_document(p.row));
    // The workers decode after put_many has returned, so the bytes need an owner that outlives
    // this lambda. The spans are taken from the shared vector and not from the local one, which
    // has been moved from.
    auto owner = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(bytes));
    std::vector<SearchIndex::PutRow> rows;
    for (std::size_t i = 0; i < puts.size(); ++i) {
      rows.push_back(
          {key_bytes(puts[i].key),
           encoded ? nullptr : &puts[i].row,
           {1, 0},
           encoded ? std::span<const std::uint8_t>((*owner)[i]) : std::span<const std::uint8_t>()});
    }
    return index.put_many(rows, encoded ? owner : nullptr);
  };
  const auto term_count = [](const SearchIndex& index, std::string_view word) {
    const auto body = index.index().schema().get_field("body").value();
    wendrix::query::TermQuery q(wendrix::schema::Term::from_field_text(body, word),
                                wendrix::schema::IndexRecordOption::kBasic);
    return q.count(index.reader().searcher()).value_or(0);
  };
  // Indexed by the bool of the loop: 0 holds the results for documents built by the caller, 1
  // those for encoded rows.
  std::map<std::string, std::uint64_t> seen[2];
  for (bool encoded : {false, true}) {
    base::testing::TempDir tmp;
    auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    ASSERT_TRUE(put_all(*index, first, encoded));
    ASSERT_TRUE(index->commit());
    ASSERT_TRUE(put_all(*index, second, encoded));
    ASSERT_TRUE(index->commit());
    std::map<std::string, std::uint64_t>& got = seen[encoded];
    got["docs"] = index->stats().docs;
    for (const char* k : {"a", "b", "c", "d"}) {
      got[std::string("key ") + k] = docs_with_key(*index, k);
    }
    for (const char* w : {"first", "second", "third", "fourth", "fifth", "sixth"}) {
      got[w] = term_count(*index, w);
    }
  }
  // a stays, b ends with its last text, d is new and c is removed by the row without an indexed
  // value, which makes three.
  EXPECT_EQ(seen[0]["docs"], 3u);
  EXPECT_EQ(seen[0]["key c"], 0u);
  EXPECT_EQ(seen[0]["fifth"], 1u);
  // Compares the document count, the count per key and the count per word in one step, so a
  // replaced text that survived in one form only would show.
  EXPECT_EQ(seen[1], seen[0]);

  base::testing::TempDir tmp;
  auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  ASSERT_TRUE(put_all(*index, first, false));
  ASSERT_TRUE(index->commit());
  auto garbage =
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x0A, 0xFF});
  const std::vector<SearchIndex::PutRow> bad{{key_bytes("x"), nullptr, {2, 0}, *garbage}};
  // The bad row is accepted here because nothing has looked at its bytes yet. The decoding error
  // comes up in the commit, after a worker has tried the row.
  ASSERT_TRUE(index->put_many(bad, garbage));
  auto failed = index->commit();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("not a document"), std::string::npos)
      << failed.error().to_string();
  // The next writer starts from the last commit.
  ASSERT_TRUE(index->commit());
  // The three rows of the earlier commit are untouched, and the failed row has left no document
  // behind.
  EXPECT_EQ(index->stats().docs, 3u);
  EXPECT_EQ(docs_with_key(*index, "x"), 0u);
}

TEST(SearchIndexMapping, TypedValuesFollowTheColumnType) {
  using wendrix::schema::document::OwnedValue;
  using wendrix_common::DateTime;
  struct Case {
    std::string name;
    FieldType type;
    Value value;
    std::vector<OwnedValue> added;
  };
  // An integer widens to a double, but 7.5 is dropped for a long and not truncated, and "7" is not
  // parsed. Dates count milliseconds: 1000 becomes 1,000,000,000 nanoseconds, while 2^62
  // milliseconds do not fit into 64 bits of nanoseconds and are dropped. Nested arrays are
  // flattened, and an element of the wrong type is skipped without losing its neighbours.
  const std::vector<Case> cases = {
      {"int into double", FieldType::kDouble, Value::from_int(7), {OwnedValue::f64(7.0)}},
      {"float into long", FieldType::kLong, Value::from_float(7.5), {}},
      {"int into long", FieldType::kLong, Value::from_int(-3), {OwnedValue::i64(-3)}},
      {"int into date",
       FieldType::kDate,
       Value::from_int(1000),
       {OwnedValue::date(DateTime::from_timestamp_nanos(1'000'000'000))}},
      {"timestamp into date",
       FieldType::kDate,
       Value::from_timestamp(2000),
       {OwnedValue::date(DateTime::from_timestamp_nanos(2'000'000'000))}},
      {"date past the nanosecond range",
       FieldType::kDate,
       Value::from_int(std::int64_t{1} << 62),
       {}},
      {"float into double", FieldType::kDouble, Value::from_float(0.5), {OwnedValue::f64(0.5)}},
      {"bool into bool", FieldType::kBool, Value::from_bool(true), {OwnedValue::boolean(true)}},
      {"string into long", FieldType::kLong, Value::from_string("7"), {}},
      {"null", FieldType::kText, Value::null(), {}},
      {"nested array",
       FieldType::kLong,
       Value::from_array(
           {Value::from_int(1), Value::from_array({Value::from_int(2)}), Value::from_string("x")}),
       {OwnedValue::i64(1), OwnedValue::i64(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wendrix::schema::document::CompactDoc doc;
    const IndexedColumn column{.name = "c", .field = Field(2), .field_type = c.type};
    auto added = add_typed_values(doc, column, c.value);
    ASSERT_TRUE(added.has_value());
    // The returned flag says whether at least one value was added. A value that does not fit the
    // column is no error, just false with an untouched document.
    EXPECT_EQ(*added, !c.added.empty());
    const auto fields = doc.iter_fields();
    ASSERT_EQ(fields.size(), c.added.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].first, 2u);
      EXPECT_EQ(fields[i].second.to_owned().debug_string(), c.added[i].debug_string());
    }
  }
}

TEST(SearchIndexMapping, StringsReachKeywordAndCopyFields) {
  wendrix::schema::document::CompactDoc doc;
  const IndexedColumn column{.name = "t",
                             .field = Field(2),
                             .field_type = FieldType::kText,
                             .keyword_field = Field(3),
                             .copy_to_field = Field(5)};
  auto added = add_typed_values(
      doc, column, Value::from_array({Value::from_string("a"), Value::from_string("b")}));
  ASSERT_TRUE(added.has_value() && *added);
  std::vector<std::uint32_t> ids;
  for (const auto& [field, value] : doc.iter_fields()) ids.push_back(field);
  // The array is walked value by value, and each string goes to the column, its keyword field and
  // its copy target before the next one starts: "a" gives 2, 3, 5 and "b" the same again.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3, 5, 2, 3, 5}));
}

TEST(SearchIndexMapping, RowWithoutMappedValueOnlyDeletes) {
  base::testing::TempDir tmp;
  auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE(index->put(key_bytes("k"), row("t", "b"), {1, 0}));
  ASSERT_TRUE(index->commit());
  ASSERT_EQ(docs_with_key(*index, "k"), 1u);
  // Each field fails to map for a different reason: a number in a text column, a null, and a name
  // that is no column.
  const Document unmapped = Document::from_fields(
      {{"title", Value::from_int(3)}, {"body", Value::null()}, {"other", Value::from_string("x")}});
  ASSERT_TRUE(index->put(key_bytes("k"), unmapped, {2, 0}));
  // The row still counts as an operation even though no document is added, and its stamp becomes
  // the watermark below. The old document must go, or searches would keep finding text the row no
  // longer has.
  EXPECT_EQ(index->pending_ops(), 1u);
  ASSERT_TRUE(index->commit());
  EXPECT_EQ(docs_with_key(*index, "k"), 0u);
  EXPECT_EQ(index->watermark(), (Hlc{2, 0}));
}

TEST(SearchIndexRing, ArcsMatchTheirInclusiveTokenRanges) {
  // The `_ring` field exactly as open lays it out, with chosen tokens.
  base::testing::TempDir tmp;
  wendrix::schema::SchemaBuilder builder;
  const Field ring = *builder.add_field(wendrix::schema::FieldEntry(
      "_ring", wendrix::schema::FieldType::u64({.indexed = true, .fast = true})));
  auto mmap = wendrix::directory::MmapDirectory::open(tmp.path);
  ASSERT_TRUE(mmap.has_value());
  auto lib = wendrix::index::IndexBuilder()
                 .schema(std::move(builder).build())
                 .create(std::make_unique<wendrix::directory::MmapDirectory>(std::move(*mmap)));
  ASSERT_TRUE(lib.has_value());
  auto writer = wendrix::indexer::IndexWriter::create(*lib, kBudget, 1);
  ASSERT_TRUE(writer.has_value());
  // Tokens sit on both sides of the arc borders used below, 99 beside 100 and 299 beside 300, so a
  // bound that is off by one changes a count.
  for (std::uint64_t token : {0ull, 99ull, 100ull, 200ull, 299ull, 300ull}) {
    wendrix::schema::document::CompactDoc doc;
    ASSERT_TRUE(doc.add_field_leaf(ring.id, token));
    ASSERT_TRUE((*writer)->add_document(std::move(doc)));
  }
  ASSERT_TRUE((*writer)->commit());
  auto reader =
      lib->reader_builder().reload_policy(wendrix::reader::ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(reader.has_value());
  const auto searcher = reader->searcher();
  auto count = [&](std::vector<std::pair<std::uint64_t, std::uint64_t>> arcs) {
    auto n = ring_arcs_query(ring, arcs)->count(searcher);
    EXPECT_TRUE(n.has_value());
    // No expected count is 999, so a failed query cannot be mistaken for a result such as 0.
    return n.value_or(999);
  };
  // Both ends belong to an arc: 0 and 99 match the first, 200 and 299 the second, while 100 and
  // 300 lie just outside.
  EXPECT_EQ(count({{0, 99}, {200, 299}}), 4u);
  EXPECT_EQ(count({{100, 100}}), 1u);
  EXPECT_EQ(count({{301, 18446744073709551615ull}}), 0u);
  // An arc whose start is above its end matches nothing; it does not wrap around the ring. A
  // wrapping range has to be passed as two arcs.
  EXPECT_EQ(count({{299, 200}}), 0u);
  EXPECT_EQ(count({{0, 18446744073709551615ull}}), 6u);
  EXPECT_EQ(count({}), 6u);  // no arc restricts nothing
}

TEST(SearchIndexRing, PutStoresTheRingTokenOfTheKey) {
  base::testing::TempDir tmp;
  auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE(index->put(key_bytes("abc"), row("t", "b"), {1, 0}));
  ASSERT_TRUE(index->commit());
  const std::uint64_t token = kvoril_storage::engine::ring_token(key_bytes("abc"));
  // Pins the hash to a literal. Tokens are stored with the documents, so a changed function would
  // no longer match the indexes already written, and comparing against the function alone would
  // not reveal that.
  EXPECT_EQ(token, 996580060897260808ull);
  const std::pair<std::uint64_t, std::uint64_t> hit{token, token};
  const std::pair<std::uint64_t, std::uint64_t> miss{token + 1, token + 1};
  // The pointer and the length 1 form a span over a single pair, so the pair must outlive the
  // call.
  EXPECT_EQ(ring_arcs_query(index->ring_field(), {&hit, 1})->count(index->reader().searcher()), 1u);
  EXPECT_EQ(ring_arcs_query(index->ring_field(), {&miss, 1})->count(index->reader().searcher()),
            0u);
}

// A FaultDirectory under every directory open makes, reachable by the test.
struct FaultHook {
  // A shared slot that is empty until open calls the wrapper. The hook and the lambda both hold
  // it, so the test can reach a directory that is created inside open.
  std::shared_ptr<std::unique_ptr<wendrix::directory::Directory>> last =
      std::make_shared<std::unique_ptr<wendrix::directory::Directory>>();
  OpenOptions options() const {
    // The slot is captured by value, so the options stay usable independently of the hook. The
    // clone is taken before the directory is handed over, and the tests rely on a fault armed on
    // the clone also hitting the index. A later open replaces the clone.
    return OpenOptions{.num_cpus = 1, .wrap_directory = [last = last](auto inner) {
                         auto fault =
                             std::make_unique<wendrix::directory::FaultDirectory>(std::move(inner));
                         *last = fault->box_clone();
                         return std::unique_ptr<wendrix::directory::Directory>(std::move(fault));
                       }};
  }
  // Valid only after an open with these options, since the slot is null before that. The cast
  // holds because the lambda above stores nothing but clones of a FaultDirectory.
  const wendrix::directory::FaultDirectory& fault() const {
    return static_cast<const wendrix::directory::FaultDirectory&>(**last);
  }
};

TEST(SearchIndexFaults, DeadWriterReopensFromTheLastCommitAndKeepsThePendingStamp) {
  base::testing::TempDir tmp;
  FaultHook hook;
  auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, hook.options());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  ASSERT_TRUE(index->put(key_bytes("a"), row("alpha", "first"), {1, 0}));
  ASSERT_TRUE(index->commit());

  // Armed after the first commit, which must succeed to give the index a state to fall back to.
  hook.fault().fail_nth(wendrix::directory::FaultOp::kTerminate, 1,
                        wendrix::directory::Fault::os_error(EIO));
  ASSERT_TRUE(index->put(key_bytes("b"), row("beta", "second"), {2, 0}));
  ASSERT_TRUE(index->put(key_bytes("c"), row("gamma", "third"), {3, 0}));
  index->delete_(key_bytes("a"), {4, 0});
  auto failed = index->commit();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), FtsError::Kind::kEngine);
  // The failed commit leaves the watermark at the last good one but keeps the highest pending
  // stamp and the count of the two puts and the delete, so the caller can tell which rows were not
  // made durable.
  EXPECT_EQ(index->watermark(), (Hlc{1, 0}));
  EXPECT_EQ(index->pending_watermark(), (Hlc{4, 0}));
  EXPECT_EQ(index->pending_ops(), 3u);

  // The engine re-feeds the rows stamped after the watermark; the first put reopens the writer.
  ASSERT_TRUE(index->put(key_bytes("b"), row("beta", "second"), {2, 0}));
  // Feeding b again at {2, 0} must not lower the stamp: the delete at {4, 0} is still outstanding.
  EXPECT_EQ(index->pending_watermark(), (Hlc{4, 0}));
  ASSERT_TRUE(index->put(key_bytes("c"), row("gamma", "third"), {3, 0}));
  ASSERT_TRUE(index->commit());
  // The test does not repeat the delete of a, yet the commit claims its stamp. That is correct
  // only because the index carries the lost delete over to the new writer.
  EXPECT_EQ(index->watermark(), (Hlc{4, 0}));
  // The lost delete of a is applied again; the re-fed rows are there exactly once.
  EXPECT_EQ(docs_with_key(*index, "a"), 0u);
  EXPECT_EQ(docs_with_key(*index, "b"), 1u);
  EXPECT_EQ(docs_with_key(*index, "c"), 1u);
  EXPECT_EQ(index->stats().docs, 2u);
}

TEST(SearchIndexFaults, PutOnADeadWriterFailsAndDiscardsTheUncommittedRows) {
  base::testing::TempDir tmp;
  FaultHook hook;
  auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, hook.options());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  ASSERT_TRUE(index->put(key_bytes("a"), row("alpha", "first"), {1, 0}));
  ASSERT_TRUE(index->commit());
  // The next segment cannot be created: the worker that takes the next row dies.
  hook.fault().fail_nth(wendrix::directory::FaultOp::kOpenWrite, 1,
                        wendrix::directory::Fault::os_error(EIO));
  // Succeeds because the row is merely queued; the worker meets the failing file creation later,
  // on its own thread.
  ASSERT_TRUE(index->put(key_bytes("b"), row("beta", "second"), {2, 0}));
  std::optional<FtsError> failure;
  // The worker's death is not announced, so puts are repeated until one reports it. With a pause
  // of a millisecond after each success the loop gives up after roughly two seconds at the
  // earliest.
  for (int i = 0; i < 2000 && !failure; ++i) {
    if (auto put = index->put(key_bytes("c"), row("gamma", "third"), {3, 0}); !put) {
      failure = put.error();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(failure.has_value()) << "the worker never died";
  EXPECT_TRUE(failure->to_string().starts_with(
      "search engine error: An error occurred in a thread: 'An index writer was killed."))
      << failure->to_string();
  const std::uint64_t ops = index->pending_ops();
  EXPECT_GE(ops, 1u);
  // A failed put counts neither as an operation nor towards the stamp. If the first put of c
  // already failed, only b is pending and the stamp is {2, 0}; otherwise at least one c went in
  // and it is {3, 0}.
  EXPECT_EQ(index->pending_watermark(), (ops == 1 ? Hlc{2, 0} : Hlc{3, 0}));
  // The failed put left no delete queued: the re-fed rows are all a commit holds beside a.
  ASSERT_TRUE(index->put(key_bytes("b"), row("beta", "second"), {2, 0}));
  ASSERT_TRUE(index->put(key_bytes("c"), row("gamma", "third"), {3, 0}));
  ASSERT_TRUE(index->commit());
  EXPECT_EQ(docs_with_key(*index, "a"), 1u);
  EXPECT_EQ(docs_with_key(*index, "b"), 1u);
  // The loop may have put c many times before the failure. Those rows were discarded with the dead
  // writer, so the one fed again is the single copy.
  EXPECT_EQ(docs_with_key(*index, "c"), 1u);
  EXPECT_EQ(index->stats().docs, 3u);
  EXPECT_EQ(index->watermark(), (Hlc{3, 0}));
}

TEST(SearchIndexFaults, UpdateQueryConfigChangesOnlyTheRuntimes) {
  base::testing::TempDir tmp;
  auto index = SearchIndex::open(tmp.path, title_body_config(), kBudget, kOneCpu);
  ASSERT_TRUE(index.has_value());
  // A copy and not a reference, so that the comparison at the end sees the schema as it was before
  // the update.
  const auto schema_before = index->index().schema();
  index->update_query_config(title_body_config({{"body.boost", "2"}, {"synonyms", "a,b"}}));
  // Positions here differ from columns(), which has two entries for this configuration, while body
  // stands at index 2.
  EXPECT_EQ(index->runtimes()[2].name, "body");
  EXPECT_EQ(index->runtimes()[2].boost, 2.0f);
  // "a,b" is a single group of two words, hence one entry.
  EXPECT_EQ(index->config().synonyms.size(), 1u);
  // Search analyzers and runtimes must keep the same length after an update.
  EXPECT_EQ(index->search_analyzers().size(), index->runtimes().size());
  EXPECT_TRUE(index->index().schema() == schema_before);
}

}  // namespace
}  // namespace kvoril_fts::index
