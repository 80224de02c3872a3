/*
 * Checks the reader against real commits, mostly in a RAM directory and once in a temporary
 * directory on disk to exercise the file watcher. Fixture supplies the index, the commits and
 * readers that reload on request, while RecordingWarmer notes the generation ids, thread names and
 * collections it is given. Many assertions count generation ids: building a reader takes 0, and a
 * reload takes the next id even if its stores or warmers then fail. Warmers are called from pool
 * and collector threads, so their records are guarded by a mutex and read as copies.
 */
#include "wendrix/reader/index_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "wendrix/directory/mmap_directory/mmap_directory.h"
#include "wendrix/testing/segment_fixture.h"
#include "wendrix_common/log.h"

namespace wendrix::reader {
namespace {

namespace t = wendrix::testing;
using namespace std::chrono_literals;

std::string thread_name() {
  // Linux thread names take at most 16 bytes with the terminator, so this buffer is large enough.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Lets warmers wait, for a bounded time, until a number of them are inside warm at once.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int expected = 0;

  void arrive() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The predicate already holds for the last to arrive, which passes straight through. The time
    // limit matters when the warmers share one thread: the first gives up after three seconds, and
    // the test fails on the thread names instead of hanging.
    cv.wait_for(lock, 3s, [&] { return arrived >= expected; });
  }
};

// Records what the reader asks of it.
class RecordingWarmer final : public Warmer {
 public:
  // An empty fail_with means warm succeeds. The call counter belongs to the test, so it can still
  // be read after the warmer has been destroyed.
  explicit RecordingWarmer(std::string fail_with = "",
                           std::shared_ptr<Rendezvous> rendezvous = nullptr,
                           std::shared_ptr<std::atomic<int>> calls = nullptr)
      : fail_with_(std::move(fail_with)),
        rendezvous_(std::move(rendezvous)),
        calls_(std::move(calls)) {}

  Result<void> warm(const core::Searcher& searcher) override {
    // Waits before taking mu_, so the records stay readable while this warmer is held up.
    if (rendezvous_) rendezvous_->arrive();
    if (calls_) ++*calls_;
    std::lock_guard lock(mu_);
    // Recorded before the failure is returned, so a failing warmer also shows that it was called.
    warmed_.push_back(searcher.generation().generation_id);
    threads_.push_back(thread_name());
    if (!fail_with_.empty()) return std::unexpected(WendrixError::internal_error(fail_with_));
    return {};
  }
  void garbage_collect(
      const std::vector<std::shared_ptr<const SearcherGeneration>>& live) override {
    std::lock_guard lock(mu_);
    std::vector<std::uint64_t> ids;
    for (const auto& g : live) ids.push_back(g->generation_id);
    // Sorted so that tests compare which ids are live, whatever order the list came in.
    std::sort(ids.begin(), ids.end());
    collected_.push_back(std::move(ids));
  }

  std::vector<std::uint64_t> warmed() const {
    std::lock_guard lock(mu_);
    return warmed_;
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  std::vector<std::vector<std::uint64_t>> collected() const {
    std::lock_guard lock(mu_);
    return collected_;
  }

 private:
  std::string fail_with_;
  std::shared_ptr<Rendezvous> rendezvous_;
  std::shared_ptr<std::atomic<int>> calls_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> warmed_;
  std::vector<std::string> threads_;
  std::vector<std::vector<std::uint64_t>> collected_;
};

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that became true during the final sleep.
  return condition();
}

struct Fixture {
  // Must stay declared before index, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = t::create_index(ram, t::every_type_schema());

  index::SegmentMeta commit(std::uint32_t n) {
    auto meta = t::write_and_commit(index, t::every_type_docs(n));
    EXPECT_TRUE(meta.has_value()) << meta.error().to_string();
    return *meta;
  }
  IndexReader manual(IndexReaderBuilder builder) {
    // Sets the policy last, so it overrides whatever the given builder carried.
    auto reader = builder.reload_policy(ReloadPolicy::kManual).try_into();
    EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
    return std::move(*reader);
  }
};

TEST(IndexReaderTest, GenerationsAdvanceAndOldSearchersKeepTheirView) {
  Fixture fx;
  IndexReader reader = fx.manual(fx.index.reader_builder());
  // Held to the end of the test, to show that two later reloads do not change it.
  const core::Searcher empty = reader.searcher();
  EXPECT_EQ(empty.generation().generation_id, 0u);
  EXPECT_TRUE(empty.segment_readers().empty());
  EXPECT_TRUE(empty.store_readers().empty());
  EXPECT_TRUE(empty.generation().segments.empty());

  const index::SegmentMeta first = fx.commit(5);
  // Manual: a commit changes nothing until reload.
  EXPECT_EQ(reader.searcher().segment_readers().size(), 0u);
  ASSERT_TRUE(reader.reload().has_value());
  const core::Searcher one = reader.searcher();
  EXPECT_EQ(one.generation().generation_id, 1u);
  ASSERT_EQ(one.segment_readers().size(), 1u);
  EXPECT_EQ(one.num_docs(), 5u);
  // A freshly written segment appears in the generation with no value beside its id.
  EXPECT_EQ(one.generation().segments,
            (std::map<index::SegmentId, std::optional<std::uint64_t>>{{first.id(), std::nullopt}}));
  // Document ids start at 0, so 4 is the last of the five.
  auto doc = one.store_reader(0).get_document_bytes(4);
  ASSERT_TRUE(doc.has_value());

  fx.commit(3);
  ASSERT_TRUE(reader.reload().has_value());
  EXPECT_EQ(reader.searcher().segment_readers().size(), 2u);
  EXPECT_EQ(reader.searcher().generation().generation_id, 2u);
  // The earlier handle still sees one segment, and its store still reads.
  EXPECT_EQ(one.segment_readers().size(), 1u);
  EXPECT_TRUE(one.store_reader(0).get_document_bytes(0).has_value());
  EXPECT_EQ(empty.segment_readers().size(), 0u);
}

TEST(IndexReaderTest, AFailedBuildKeepsTheCurrentSearcherAndLeavesAGap) {
  Fixture fx;
  IndexReader reader = fx.manual(fx.index.reader_builder());
  const index::SegmentMeta meta = fx.commit(4);
  // A store body that is not a document store, under a valid footer.
  const auto store_path = meta.relative_path(index::SegmentFileKind::kStore);
  {
    auto junk = fx.index.directory().open_write("junk.store");
    ASSERT_TRUE(junk.has_value());
    const std::vector<std::uint8_t> bytes(20, 0xee);
    ASSERT_TRUE((*junk)->write_all(bytes).has_value());
    // Goes through the directory's writer and terminate to get the footer; the finished bytes are
    // then copied over the segment's store file.
    ASSERT_TRUE(wendrix_common::terminate(std::move(*junk)).has_value());
  }
  auto original = fx.ram->atomic_read(store_path);
  auto junk = fx.ram->atomic_read("junk.store");
  ASSERT_TRUE(fx.ram->delete_file(store_path).has_value());
  ASSERT_TRUE(fx.ram->atomic_write(store_path, *junk).has_value());

  // The segment itself still opens, so this build takes id 1 before it stops at the store.
  auto failed = reader.reload();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(reader.searcher().generation().generation_id, 0u);
  EXPECT_TRUE(reader.searcher().segment_readers().empty());

  ASSERT_TRUE(fx.ram->delete_file(store_path).has_value());
  ASSERT_TRUE(fx.ram->atomic_write(store_path, *original).has_value());
  ASSERT_TRUE(reader.reload().has_value());
  // Id 0 came from the builder and 1 went to the failed build, hence 2 here.
  EXPECT_EQ(reader.searcher().generation().generation_id, 2u);
  EXPECT_EQ(reader.searcher().num_docs(), 4u);

  // The first searcher failing fails the builder.
  Fixture broken;
  const index::SegmentMeta lost = broken.commit(2);
  // Without this file the segment cannot be opened, so the builder has no first searcher to
  // publish and returns the error itself.
  ASSERT_TRUE(broken.ram->delete_file(lost.relative_path(index::SegmentFileKind::kFastFields))
                  .has_value());
  auto none = broken.index.reader_builder().reload_policy(ReloadPolicy::kManual).try_into();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), WendrixError::Kind::kOpenReadError);
}

TEST(IndexReaderTest, WithoutWarmersNoThreadStarts) {
  Fixture fx;
  fx.commit(2);
  IndexReader reader = fx.manual(fx.index.reader_builder());
  ASSERT_TRUE(reader.reload().has_value());
  // Two builds have run by now. With no live warmer, warming returns before it starts the thread
  // or records an id.
  EXPECT_FALSE(reader.warming_state().has_gc_thread());
  EXPECT_TRUE(reader.warming_state().warmed_generation_ids().empty());

}

TEST(IndexReaderTest, AReleasedWarmerIsDroppedAndNeverCalledAgain) {
  Fixture fx;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto kept = std::make_shared<RecordingWarmer>();
  auto released = std::make_shared<RecordingWarmer>("", nullptr, calls);
  IndexReader reader = fx.manual(fx.index.reader_builder().warmers({released, kept}));
  // The builder makes the first searcher, so each warmer has been called once before the reader
  // exists.
  EXPECT_EQ(*calls, 1);
  // Drops the last strong pointer, since the builder and the reader hold warmers weakly.
  released.reset();
  ASSERT_TRUE(reader.reload().has_value());
  EXPECT_EQ(*calls, 1);
  // The surviving warmer saw both generations, so pruning its neighbour did not disturb it.
  EXPECT_EQ(kept->warmed(), (std::vector<std::uint64_t>{0, 1}));
}

TEST(IndexReaderTest, WarmersRunOnAPoolOfNamedThreads) {
  Fixture fx;
  // Both warmers wait for each other, so they run on two different workers.
  auto meet = std::make_shared<Rendezvous>();
  meet->expected = 2;
  auto a = std::make_shared<RecordingWarmer>("", meet);
  auto b = std::make_shared<RecordingWarmer>("", meet);
  IndexReader reader = fx.manual(fx.index.reader_builder().warmers({a, b}).warming_threads(4));
  std::vector<std::string> names = {a->threads().at(0), b->threads().at(0)};
  // Either worker may take either warmer, so the order of the names is not fixed.
  std::sort(names.begin(), names.end());
  // Two warmers cap the pool at two threads.
  EXPECT_EQ(names, (std::vector<std::string>{"wendrix-warm-0", "wendrix-warm-1"}));
  EXPECT_TRUE(reader.warming_state().has_gc_thread());
  EXPECT_EQ(reader.warming_state().warmed_generation_ids(), (std::set<std::uint64_t>{0}));
}

TEST(IndexReaderTest, OneWarmingThreadRunsWarmersInOrderAndAFailureStopsTheBuild) {
  Fixture fx;
  auto first = std::make_shared<RecordingWarmer>();
  auto failing = std::make_shared<RecordingWarmer>("cold");
  auto after = std::make_shared<RecordingWarmer>();
  // The local shared pointers keep the warmers alive; this list alone would not.
  std::vector<std::weak_ptr<Warmer>> warmers = {first, failing, after};
  // The default of one warming thread applies, which means no pool is made.
  auto refused = fx.index.reader_builder().reload_policy(ReloadPolicy::kManual).warmers(warmers).try_into();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "cold");
  // The warmer ahead of the failure ran to its end, and the failing one was called once; the one
  // behind it was not reached.
  EXPECT_EQ(first->warmed().size(), 1u);
  EXPECT_EQ(failing->warmed().size(), 1u);
  EXPECT_TRUE(after->warmed().empty());
  // Without a pool the warmers run on the thread that builds the reader, here the test's own.
  EXPECT_EQ(first->threads().at(0), thread_name());
}

TEST(IndexReaderTest, CollectorReportsAGenerationOnlyAfterItsLastSearcherIsGone) {
  Fixture fx;
  auto warmer = std::make_shared<RecordingWarmer>();
  IndexReader reader = fx.manual(
      fx.index.reader_builder().warmers({warmer}).gc_interval(std::chrono::milliseconds(20)));
  // An optional, so that the test can choose the moment when generation 0 loses its last searcher.
  std::optional<core::Searcher> held = reader.searcher();
  fx.commit(1);
  ASSERT_TRUE(reader.reload().has_value());
  // At an interval of 20 ms this leaves time for several passes of the collector.
  std::this_thread::sleep_for(100ms);
  // Generation 0 is still held: nothing to report.
  EXPECT_TRUE(warmer->collected().empty());
  held.reset();
  ASSERT_TRUE(eventually([&] { return !warmer->collected().empty(); }));
  // The list names the generations still alive, not the dead one: 0 is gone, so it holds just 1.
  EXPECT_EQ(warmer->collected().front(), (std::vector<std::uint64_t>{1}));
  // The warmer records the call before the collector replaces its set, but this read takes the
  // lock held during the whole pass, so it sees the new set.
  EXPECT_EQ(reader.warming_state().warmed_generation_ids(), (std::set<std::uint64_t>{1}));
}

TEST(IndexReaderTest, OnCommitReloadsAfterMetaJsonChanges) {
  // Process id and clock value keep runs on the same machine out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("wendrix-reader-" + std::to_string(::getpid()) + "-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope ends the reader, its watch and the index before the directory is removed.
    auto mmap = directory::MmapDirectory::open(dir);
    ASSERT_TRUE(mmap.has_value());
    auto created = index::IndexBuilder().schema(t::every_type_schema()).create(mmap->box_clone());
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    // No policy is set, so the default applies and the reader reloads on commit.
    auto reader = created->reader_builder().try_into();
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ(reader->searcher().segment_readers().size(), 0u);
    ASSERT_TRUE(t::write_and_commit(*created, t::every_type_docs(3)).has_value());
    // The watcher looks at meta.json twice a second; a loaded machine gets some slack.
    EXPECT_TRUE(eventually([&] { return reader->searcher().segment_readers().size() == 1; }, 3s));
    EXPECT_EQ(reader->searcher().num_docs(), 3u);
  }
  std::filesystem::remove_all(dir);
}

TEST(IndexReaderTest, OnCommitRebuildFailureIsOnlyLogged) {
  Fixture fx;
  auto reader = fx.index.reader_builder().try_into();
  ASSERT_TRUE(reader.has_value());
  const index::SegmentMeta good = fx.commit(2);
  // The RAM directory's watch is fired by hand, and waiting for it means the reload has finished
  // before the checks below.
  ASSERT_TRUE(std::move(fx.ram->fire_watch()).wait().has_value());
  EXPECT_EQ(reader->searcher().segment_readers().size(), 1u);
  EXPECT_EQ(reader->searcher().generation().generation_id, 1u);

  // The commit succeeds; the file is deleted before the watch fires, so it is the rebuild that
  // fails.
  const index::SegmentMeta broken = fx.commit(1);
  ASSERT_TRUE(
      fx.ram->delete_file(broken.relative_path(index::SegmentFileKind::kTerms)).has_value());
  wendrix_common::log::CaptureSink capture;
  ASSERT_TRUE(std::move(fx.ram->fire_watch()).wait().has_value());
  // The view from the good commit is still served, although the index now lists two segments.
  EXPECT_EQ(reader->searcher().segment_readers().size(), 1u);
  const auto records = capture.records_for(kReaderTarget);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, wendrix_common::log::Level::kError);
  EXPECT_TRUE(records[0].message.starts_with(
      "Error while loading searcher after commit was detected. OpenReadError("))
      << records[0].message;

  // Once the reader is gone its callback no longer fires.
  reader = std::unexpected(WendrixError::internal_error("released"));
  // The broken segment is still listed, so a callback that ran again would fail again and add a
  // second record.
  ASSERT_TRUE(std::move(fx.ram->fire_watch()).wait().has_value());
  EXPECT_EQ(capture.records_for(kReaderTarget).size(), 1u);
}

TEST(IndexReaderTest, ConcurrentReloadsNeverPublishAnOlderView) {
  Fixture fx;
  IndexReader reader = fx.manual(fx.index.reader_builder());
  std::atomic<bool> done = false;
  std::atomic<bool> backwards = false;
  // Reads without pause while reloads and commits run. Commits only add segments here, so neither
  // the id nor the segment count may ever drop between two reads.
  std::thread watcher([&] {
    std::uint64_t last = 0;
    std::size_t last_segments = 0;
    while (!done) {
      const core::Searcher s = reader.searcher();
      if (s.generation().generation_id < last || s.segment_readers().size() < last_segments) {
        backwards = true;
      }
      last = s.generation().generation_id;
      last_segments = s.segment_readers().size();
    }
  });
  std::vector<std::thread> reloaders;
  for (int i = 0; i < 3; ++i) {
    reloaders.emplace_back([&] {
      // Three threads with ten reloads each use the ids 1 to 30, after 0 from the builder.
      for (int j = 0; j < 10; ++j) EXPECT_TRUE(reader.reload().has_value());
    });
  }
  for (int i = 0; i < 5; ++i) fx.commit(1);
  // Joined before the last reload, so that one surely sees all five commits and gets id 31.
  for (auto& th : reloaders) th.join();
  ASSERT_TRUE(reader.reload().has_value());
  // Set after the last reload, so the watcher is still reading while that view is published.
  done = true;
  watcher.join();
  EXPECT_FALSE(backwards);
  EXPECT_EQ(reader.searcher().segment_readers().size(), 5u);
  EXPECT_EQ(reader.searcher().generation().generation_id, 31u);
}

}  // namespace
}  // namespace wendrix::reader
