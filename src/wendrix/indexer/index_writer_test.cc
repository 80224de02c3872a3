#include "wendrix/indexer/index_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wendrix/directory/fault_directory.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/term_query.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::indexer {
namespace {

using schema::Field;
using schema::Term;
using testing::every_type_doc;

constexpr std::uint64_t kBudget = 16'777'216;

Term num_term(std::uint64_t v) { return Term::from_field_u64(Field(testing::kNum), v); }

// The number of live documents holding each num value, over the segments of meta.json.
std::map<std::uint64_t, int> live_nums(const index::Index& index, std::uint64_t max_value) {
  std::map<std::uint64_t, int> out;
  auto segments = index.searchable_segments();
  EXPECT_TRUE(segments.has_value());
  for (const index::Segment& segment : *segments) {
    auto reader = index::SegmentReader::open(segment);
    EXPECT_TRUE(reader.has_value());
    for (std::uint64_t v = 0; v < max_value; ++v) {
      auto weight = query::TermQuery(num_term(v), schema::IndexRecordOption::kBasic)
                        .weight(query::ScoringMode::disabled(index.schema(), nullptr));
      auto done = (*weight)->for_each_no_score(*reader, [&](std::span<const query::DocId> docs) {
        for (query::DocId d : docs) {
          if (reader->is_alive(d)) ++out[v];
        }
      });
      EXPECT_TRUE(done.has_value());
    }
  }
  return out;
}

std::string meta_text(const directory::RamDirectory& ram) {
  auto bytes = ram.file_bytes("meta.json");
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class IndexWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<directory::RamDirectory> ram_ = std::make_shared<directory::RamDirectory>();
  index::Index index_ = testing::create_index(ram_, testing::every_type_schema());
};

TEST_F(IndexWriterTest, SplitsTheBudgetBetweenWorkers) {
  struct Case {
    std::uint64_t budget;
    std::size_t cpus;
    std::size_t threads;
    std::uint64_t per_thread;
  };
  const Case cases[] = {
      {16'777'216, 8, 1, 16'777'216},
      {100'000'000, 8, 6, 16'666'666},
      {200'000'000, 16, 8, 25'000'000},
      {60'000'000, 2, 2, 30'000'000},
  };
  for (const Case& c : cases) {
    auto writer = IndexWriter::create(index_, c.budget, c.cpus);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    EXPECT_EQ((*writer)->num_threads(), c.threads) << c.budget;
    EXPECT_EQ((*writer)->memory_budget_per_thread(), c.per_thread) << c.budget;
  }
}

// The nice value of every thread of this process, from /proc.
std::vector<int> thread_nices() {
  std::vector<int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    // After the name: state is field 3, nice field 19.
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) out.push_back(std::stoi(field));
    }
  }
  return out;
}

// Threads at `nice`, once `want` of them are, or what there are after 5 s.
std::size_t threads_at(int nice, std::size_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto nices = thread_nices();
    const auto n = static_cast<std::size_t>(std::count(nices.begin(), nices.end(), nice));
    if (n == want || std::chrono::steady_clock::now() > until) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(IndexWriterTest, WorkersRunBelowTheThreadThatStartsThem) {
  errno = 0;
  const int caller = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  const int lowered = std::min(19, caller + INDEXING_NICE_STEPS);
  if (lowered == caller) GTEST_SKIP() << "the test runs at the lowest priority already";
  auto writer = IndexWriter::create(index_, 60'000'000, 2);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  ASSERT_EQ((*writer)->num_threads(), 2u);
  EXPECT_EQ(threads_at(lowered, 2), 2u);
  // A commit ends the workers and starts new ones, lowered as well; the caller keeps its own.
  ASSERT_TRUE((*writer)->add_document(every_type_doc(1)).has_value());
  ASSERT_TRUE((*writer)->commit().has_value());
  EXPECT_EQ(threads_at(lowered, 2), 2u);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), caller);
  writer->reset();
  EXPECT_EQ(threads_at(lowered, 0), 0u);
}

TEST_F(IndexWriterTest, RefusedBudgetsAndASecondWriterLeaveTheLockRight) {
  struct Case {
    std::uint64_t budget;
    std::size_t cpus;
    std::string text;
  };
  const Case cases[] = {
      {40'000'000'000, 4, "The memory arena in bytes per thread cannot exceed 4293967295"},
      {10'000'000, 4, "The memory arena in bytes per thread needs to be at least 15000000."},
  };
  for (const Case& c : cases) {
    auto refused = IndexWriter::create(index_, c.budget, c.cpus);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), WendrixError::Kind::kInvalidArgument);
    EXPECT_EQ(refused.error().text(), c.text);
  }
  // The refusals released the lock; a live writer holds it.
  auto first = IndexWriter::create(index_, kBudget, 1);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = IndexWriter::create(index_, kBudget, 1);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), WendrixError::Kind::kLockFailure);
  EXPECT_EQ(second.error().text(),
            "Failed to acquire index lock. If you are using a regular directory, this means "
            "there is already an `IndexWriter` working on this `Directory`, in this process or "
            "in a different process.");
  first->reset();
  EXPECT_TRUE(IndexWriter::create(index_, kBudget, 1).has_value());
}

TEST_F(IndexWriterTest, CommitPublishesSegmentsLargestFirstWithPayload) {
  auto writer = std::move(*IndexWriter::create(index_, 40'000'000, 2));
  ASSERT_EQ(writer->num_threads(), 2u);
  // Two commits: one segment of 10 documents, then one of 3.
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(writer->add_document(every_type_doc(i)));
  ASSERT_TRUE(writer->commit("first").has_value());
  for (std::uint32_t i = 10; i < 13; ++i) ASSERT_TRUE(writer->add_document(every_type_doc(i)));
  writer->delete_term(num_term(4));
  auto opstamp = writer->commit("{\"watermark\":7}");
  ASSERT_TRUE(opstamp.has_value()) << opstamp.error().to_string();

  auto meta = index_.load_metas();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->opstamp, *opstamp);
  EXPECT_EQ(meta->payload, std::optional<std::string>("{\"watermark\":7}"));
  std::vector<std::uint32_t> max_docs;
  std::uint32_t total = 0;
  for (const auto& s : meta->segments) {
    max_docs.push_back(s.max_doc());
    total += s.max_doc();
  }
  EXPECT_EQ(total, 13u);
  EXPECT_TRUE(std::is_sorted(max_docs.rbegin(), max_docs.rend()));
  const std::string text = meta_text(*ram_);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_NE(text.find("\n  \"segments\": ["), std::string::npos);

  auto live = live_nums(index_, 13);
  EXPECT_EQ(live.size(), 12u);
  EXPECT_FALSE(live.contains(4));
}

// A worker takes documents from the pipeline several at a time; those it holds when its
// segment fills up go to its next segment, none lost or doubled.
TEST_F(IndexWriterTest, DocumentsHeldAtAFullSegmentGoToTheNextOne) {
  auto writer = std::move(*IndexWriter::create(index_, MEMORY_BUDGET_NUM_BYTES_MIN, 1));
  constexpr std::uint32_t kDocs = 4000;
  for (std::uint32_t i = 0; i < kDocs; ++i) {
    schema::document::CompactDoc doc = every_type_doc(i);
    std::string body;
    for (int j = 0; j < 100; ++j) body += "u" + std::to_string(i) + "_" + std::to_string(j) + " ";
    (void)doc.add_field(testing::kBody, schema::document::OwnedValue::str(body));
    ASSERT_TRUE(writer->add_document(std::move(doc)));
  }
  ASSERT_TRUE(writer->commit().has_value());
  auto meta = index_.load_metas();
  ASSERT_TRUE(meta.has_value());
  EXPECT_GE(meta->segments.size(), 2u) << "the budget should have split the documents";
  std::uint32_t total = 0;
  for (const auto& segment : meta->segments) total += segment.max_doc();
  EXPECT_EQ(total, kDocs);
  const auto live = live_nums(index_, kDocs);
  EXPECT_EQ(live.size(), kDocs);
  for (const auto& [v, n] : live) EXPECT_EQ(n, 1) << v;
}

// A queued document taken counts three held ones: the levels filled are counts / 3.
TEST(DrainShareTest, QueuedDocumentsFillTheSmallestSegmentsFirst) {
  struct Case {
    std::vector<std::uint64_t> counts;
    std::uint64_t queued;
    std::vector<std::uint64_t> shares;
  };
  const Case cases[] = {
      {{30, 30, 30, 30}, 8, {2, 2, 2, 2}},
      {{120, 114, 108, 99}, 10, {0, 1, 3, 6}},
      {{40, 38, 36, 33}, 10, {2, 3, 3, 4}},
      // The larger segment still takes a few: it is written out while the other adds 50.
      {{150, 0}, 50, {0, 50}},
      {{100, 0}, 50, {9, 42}},
      {{0, 300}, 1000, {550, 450}},
      {{30, 33}, 1, {1, 0}},
      {{5}, 7, {7}},
      {{21, 9, 27}, 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (std::size_t self = 0; self < c.counts.size(); ++self) {
      EXPECT_EQ(drain_share(c.counts, self, c.queued), c.shares[self])
          << "queued " << c.queued << ", worker " << self;
    }
  }
}

// At each commit the workers split the queued documents among themselves by segment size, some
// stopping early: whatever the split, every document lands in exactly one segment, also when
// segments fill up and restart while the pipeline drains.
TEST_F(IndexWriterTest, DrainingWorkersLoseAndDoubleNoDocument) {
  auto writer = std::move(*IndexWriter::create(index_, 4 * MEMORY_BUDGET_NUM_BYTES_MIN, 4));
  ASSERT_EQ(writer->num_threads(), 4u);
  constexpr std::uint32_t kPerCommit = 1500;
  constexpr std::uint32_t kCommits = 3;
  for (std::uint32_t round = 0; round < kCommits; ++round) {
    // Built first and added in one burst, so that the commit finds most of them still queued.
    std::vector<schema::document::CompactDoc> docs;
    for (std::uint32_t i = round * kPerCommit; i < (round + 1) * kPerCommit; ++i) {
      schema::document::CompactDoc doc = every_type_doc(i);
      std::string body;
      for (int j = 0; j < 150; ++j) body += "w" + std::to_string(i) + "_" + std::to_string(j) + " ";
      (void)doc.add_field(testing::kBody, schema::document::OwnedValue::str(body));
      docs.push_back(std::move(doc));
    }
    for (schema::document::CompactDoc& doc : docs) {
      ASSERT_TRUE(writer->add_document(std::move(doc)));
    }
    ASSERT_TRUE(writer->commit().has_value());
    const std::uint32_t added = (round + 1) * kPerCommit;
    auto meta = index_.load_metas();
    ASSERT_TRUE(meta.has_value());
    std::uint64_t total = 0;
    for (const auto& segment : meta->segments) total += segment.num_docs();
    EXPECT_EQ(total, added) << "after commit " << round;
    const auto live = live_nums(index_, added);
    EXPECT_EQ(live.size(), added) << "after commit " << round;
    for (const auto& [v, n] : live) EXPECT_EQ(n, 1) << v;
  }
}

TEST_F(IndexWriterTest, EmptyCommitsStillTakeOpstamps) {
  auto writer = std::move(*IndexWriter::create(index_, kBudget, 1));
  auto first = writer->commit();
  auto second = writer->commit();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Each commit takes one stamp, and its merge consideration another.
  EXPECT_EQ(*first, 0u);
  EXPECT_EQ(*second, 2u);
  auto meta = index_.load_metas();
  EXPECT_TRUE(meta->segments.empty());
  EXPECT_EQ(meta->opstamp, 2u);
  EXPECT_EQ(writer->committed_opstamp(), 2u);
}

TEST_F(IndexWriterTest, DeletesFollowOpstampOrder) {
  auto writer = std::move(*IndexWriter::create(index_, 40'000'000, 2));
  // An update: delete the old version, add the new one.
  ASSERT_TRUE(writer->add_document(every_type_doc(1)));
  ASSERT_TRUE(writer->add_document(every_type_doc(2)));
  ASSERT_TRUE(writer->commit().has_value());
  writer->delete_term(num_term(1));
  ASSERT_TRUE(writer->add_document(every_type_doc(1)));
  // Deleted within the same commit window, before and after the add.
  ASSERT_TRUE(writer->add_document(every_type_doc(3)));
  writer->delete_term(num_term(3));
  writer->delete_term(num_term(5));
  ASSERT_TRUE(writer->add_document(every_type_doc(5)));
  // A term on a field without an index is dropped but still stamped.
  const Opstamp before = *writer->add_document(every_type_doc(6));
  writer->delete_term(Term::from_field_text(Field(testing::kNote), "note 6"));
  EXPECT_EQ(*writer->add_document(every_type_doc(7)), before + 2);
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(live_nums(index_, 8),
            (std::map<std::uint64_t, int>{{1, 1}, {2, 1}, {5, 1}, {6, 1}, {7, 1}}));
}

// Entry i gives every_type_doc(docs[i]), none where docs[i] is absent, and fails at `fails`;
// it notes the threads that built.
class TestSource final : public DocumentSource {
 public:
  TestSource(std::vector<std::optional<std::uint32_t>> docs, std::optional<std::size_t> fails = {})
      : docs_(std::move(docs)), fails_(fails) {}
  Result<std::optional<schema::document::CompactDoc>> build(std::size_t entry) const override {
    threads_.lock()->insert(std::this_thread::get_id());
    if (entry == fails_) return std::unexpected(WendrixError::invalid_argument("entry refused"));
    if (!docs_.at(entry)) return std::optional<schema::document::CompactDoc>();
    return std::optional<schema::document::CompactDoc>(every_type_doc(*docs_[entry]));
  }
  std::set<std::thread::id> threads() const { return *threads_.lock(); }

 private:
  std::vector<std::optional<std::uint32_t>> docs_;
  std::optional<std::size_t> fails_;
  mutable base::Mutex<std::set<std::thread::id>> threads_{"test source threads"};
};

TEST_F(IndexWriterTest, DocumentsFromASourceAreBuiltByWorkersInOpstampOrder) {
  auto writer = std::move(*IndexWriter::create(index_, 40'000'000, 2));
  for (std::uint32_t i : {1, 2, 3}) ASSERT_TRUE(writer->add_document(every_type_doc(i)));
  ASSERT_TRUE(writer->commit().has_value());
  // Each entry's delete goes before its own document and after the earlier entries': 1 is
  // replaced, 2 is deleted by an entry that gives no document, the new 4 is deleted by the
  // next entry, 5 stays. Hundreds of entries without a document fill whole receives.
  std::vector<std::optional<std::uint32_t>> docs{1, std::nullopt, 4, 5};
  std::vector<std::optional<Term>> terms{num_term(1), num_term(2), std::nullopt, num_term(4)};
  for (std::uint32_t i = 0; i < 500; ++i) {
    docs.push_back(i == 250 ? std::optional<std::uint32_t>(6) : std::nullopt);
    terms.push_back(i == 400 ? std::optional<Term>(num_term(3)) : std::nullopt);
  }
  auto source = std::make_shared<TestSource>(docs);
  ASSERT_TRUE(writer->replace_from(source, terms).has_value());
  ASSERT_TRUE(writer->add_document(every_type_doc(7)));
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(live_nums(index_, 8), (std::map<std::uint64_t, int>{{1, 1}, {5, 1}, {6, 1}, {7, 1}}));
  EXPECT_FALSE(source->threads().empty());
  EXPECT_FALSE(source->threads().contains(std::this_thread::get_id()));
}

TEST_F(IndexWriterTest, AFailedBuildFailsTheWriter) {
  auto writer = std::move(*IndexWriter::create(index_, kBudget, 1));
  ASSERT_TRUE(writer->add_document(every_type_doc(1)));
  const Opstamp good = *writer->commit();
  const std::vector<std::optional<Term>> terms(3);
  auto source = std::make_shared<TestSource>(std::vector<std::optional<std::uint32_t>>{2, 3, 4}, 1);
  ASSERT_TRUE(writer->replace_from(source, terms).has_value());
  auto failed = writer->commit();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), WendrixError::Kind::kInvalidArgument)
      << failed.error().to_string();
  EXPECT_FALSE(writer->add_document(every_type_doc(5)).has_value());
  writer.reset();
  EXPECT_EQ(index_.load_metas()->opstamp, good);
  EXPECT_EQ(live_nums(index_, 6), (std::map<std::uint64_t, int>{{1, 1}}));
}

TEST_F(IndexWriterTest, DeleteAllDropsEarlierDocumentsWithoutRewindingStamps) {
  auto writer = std::move(*IndexWriter::create(index_, kBudget, 1));
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(writer->add_document(every_type_doc(i)));
  const Opstamp committed = *writer->commit();
  const Opstamp last = *writer->add_document(every_type_doc(3));
  writer->delete_term(num_term(9));
  auto reverted = writer->delete_all_documents();
  ASSERT_TRUE(reverted.has_value());
  EXPECT_EQ(*reverted, committed);
  // A document added now stays above the pending delete of 9 and above earlier stamps.
  const Opstamp next = *writer->add_document(every_type_doc(9));
  EXPECT_GT(next, last);
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(live_nums(index_, 10), (std::map<std::uint64_t, int>{{9, 1}}));
}

TEST_F(IndexWriterTest, DroppedWriterKillsItsUpdater) {
  auto writer = std::move(*IndexWriter::create(index_, kBudget, 1));
  SegmentUpdater updater = writer->segment_updater();
  writer.reset();
  auto commit = updater.schedule_commit(5, std::nullopt).wait();
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().kind(), WendrixError::Kind::kSystemError);
  EXPECT_EQ(commit.error().text(), "Segment updater killed");
  EXPECT_EQ(index_.load_metas()->opstamp, 0u);
}

TEST_F(IndexWriterTest, GarbageCollectionRemovesReplacedDeleteFiles) {
  auto writer = std::move(*IndexWriter::create(index_, kBudget, 1));
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(writer->add_document(every_type_doc(i)));
  ASSERT_TRUE(writer->commit().has_value());
  auto count_del = [&] {
    int n = 0;
    for (const std::string& name : ram_->file_names()) n += name.ends_with(".del");
    return n;
  };
  writer->delete_term(num_term(1));
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(count_del(), 1);
  writer->delete_term(num_term(2));
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(count_del(), 1);  // the first one is no longer named anywhere
  // Deleting the rest drops the segment from meta.json; its files go at the same collection.
  for (std::uint64_t v : {0, 3, 4}) writer->delete_term(num_term(v));
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_TRUE(index_.load_metas()->segments.empty());
  for (const std::string& name : ram_->file_names()) {
    EXPECT_TRUE(name == "meta.json" || name.starts_with(".")) << name;
  }
}

// Faults on the write path: the commit fails, the writer stays failed, and a reopened index
// shows the previous commit.
TEST(IndexWriterFaultTest, FailedWritesLeaveThePreviousCommit) {
  struct Case {
    const char* name;
    directory::FaultOp op;
  };
  const Case cases[] = {
      {"segment write", directory::FaultOp::kWrite},
      {"meta.json rename", directory::FaultOp::kAtomicWrite},
      {"folder flush", directory::FaultOp::kSyncDirectory},
  };
  for (const Case& c : cases) {
    auto ram = std::make_shared<directory::RamDirectory>();
    auto fault = std::make_shared<directory::FaultDirectory>(ram->box_clone());
    index::Index index = testing::create_index(ram, testing::every_type_schema());
    auto faulty = index::Index::open(fault->box_clone());
    ASSERT_TRUE(faulty.has_value());
    auto writer = std::move(*IndexWriter::create(*faulty, kBudget, 1));
    ASSERT_TRUE(writer->add_document(every_type_doc(1)));
    const Opstamp good = *writer->commit("good");
    // A new segment only where its write is what fails; otherwise the commit writes a delete
    // file (registered through .managed.json), syncs the folder and renames meta.json last.
    if (c.op == directory::FaultOp::kWrite) {
      ASSERT_TRUE(writer->add_document(every_type_doc(2)));
    }
    writer->delete_term(num_term(1));
    const std::size_t renames = fault->calls(directory::FaultOp::kAtomicWrite);
    fault->fail_nth(c.op, c.op == directory::FaultOp::kAtomicWrite ? 2 : 1,
                    directory::Fault::os_error(EIO));
    auto failed = writer->commit("bad");
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(failed.error().kind(), WendrixError::Kind::kIoError) << failed.error().to_string();
    if (c.op == directory::FaultOp::kAtomicWrite) {
      EXPECT_EQ(fault->calls(c.op), renames + 2);  // the delete file's registration, meta.json
    }
    // Failed for good: every later call gives the error.
    EXPECT_FALSE(writer->add_document(every_type_doc(3)).has_value()) << c.name;
    EXPECT_FALSE(writer->commit().has_value()) << c.name;
    writer.reset();

    auto reopened = index::Index::open(ram->box_clone());
    ASSERT_TRUE(reopened.has_value());
    auto meta = reopened->load_metas();
    EXPECT_EQ(meta->opstamp, good) << c.name;
    EXPECT_EQ(meta->payload, std::optional<std::string>("good")) << c.name;
    EXPECT_EQ(live_nums(*reopened, 4), (std::map<std::uint64_t, int>{{1, 1}})) << c.name;
    EXPECT_TRUE(reopened->validate_checksum()->empty()) << c.name;
    auto again = IndexWriter::create(*reopened, kBudget, 1);
    ASSERT_TRUE(again.has_value()) << c.name;
    ASSERT_TRUE((*again)->add_document(every_type_doc(2)).has_value());
    EXPECT_TRUE((*again)->commit().has_value()) << c.name;
  }
}

}  // namespace
}  // namespace wendrix::indexer
