// A writer process killed at random moments: every reopen finds its last published commit whole.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "wendrix/directory/mmap_directory/mmap_directory.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/term_query.h"
#include "wendrix/store/store_reader.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::indexer {
namespace {

using schema::Field;
using schema::Term;

constexpr std::uint32_t kKeys = 30;
constexpr const char* kDirEnv = "WENDRIX_CRASH_CHILD_DIR";
constexpr const char* kFdEnv = "WENDRIX_CRASH_CHILD_FD";

// The live notes ("v<key>.<version>"), as the payload of each commit spells them.
using Model = std::set<std::string>;

std::string encode(const Model& model) {
  std::string out;
  for (const std::string& note : model) out += note + " ";
  return out;
}

Model decode(const std::string& text) {
  Model model;
  std::istringstream in(text);
  for (std::string note; in >> note;) model.insert(note);
  return model;
}

std::optional<index::Index> open_index(const std::filesystem::path& dir) {
  auto mmap = directory::MmapDirectory::open(dir);
  if (!mmap) return std::nullopt;
  auto index = index::Index::open(mmap->box_clone());
  if (!index) return std::nullopt;
  return std::move(*index);
}

Model read_index(const index::Index& index) {
  Model seen;
  std::vector<index::SegmentReader> readers;
  {
    auto meta_lock = index.directory().acquire_lock(directory::META_LOCK);
    auto segments = index.searchable_segments();
    EXPECT_TRUE(segments.has_value());
    if (!segments) return seen;
    for (const index::Segment& segment : *segments) {
      auto reader = index::SegmentReader::open(segment);
      EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
      if (reader) readers.push_back(std::move(*reader));
    }
  }
  for (const index::SegmentReader& reader : readers) {
    auto store = store::StoreReader::open(reader.doc_store_file(), 1);
    EXPECT_TRUE(store.has_value());
    for (std::uint32_t d = 0; d < reader.max_doc(); ++d) {
      if (!reader.is_alive(d)) continue;
      auto bytes = store->get_document_bytes(d);
      EXPECT_TRUE(bytes.has_value());
      const std::string_view text = bytes->as_string_view();
      auto at = text.find('v');
      auto end = at;
      while (end < text.size() && (text[end] == 'v' || text[end] == '.' ||
                                   (text[end] >= '0' && text[end] <= '9'))) {
        ++end;
      }
      seen.insert(std::string(text.substr(at, end - at)));
    }
  }
  return seen;
}

testing::CompactDoc doc_for(std::uint32_t key, const std::string& note) {
  testing::CompactDoc doc;
  (void)doc.add_field(testing::kNum, testing::OwnedValue::u64(key));
  (void)doc.add_field(testing::kNote, testing::OwnedValue::str(note));
  return doc;
}

std::uint32_t key_of(const std::string& note) {
  return static_cast<std::uint32_t>(std::stoul(note.substr(1, note.find('.') - 1)));
}

// The child: loops add / delete-by-id / commit with merges running until it is killed, and
// reports every acknowledged commit's opstamp on the pipe.
TEST(IndexWriterCrashTest, ChildLoop) {
  const char* dir = std::getenv(kDirEnv);
  const char* fd_text = std::getenv(kFdEnv);
  if (dir == nullptr || fd_text == nullptr) GTEST_SKIP() << "run by WriterKilledAtRandom only";
  const int fd = std::atoi(fd_text);
  auto index = open_index(dir);
  ASSERT_TRUE(index.has_value());
  auto writer = IndexWriter::create(*index, 16'777'216, 1);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  auto eager = std::make_shared<LogMergePolicy>();
  eager->min_num_segments = 2;
  (*writer)->segment_updater().set_merge_policy(eager);
  Model model = decode(index->load_metas()->payload.value_or(""));
  std::mt19937 rng(static_cast<std::uint32_t>(getpid()));
  for (std::uint64_t version = 0;; ++version) {
    const std::uint32_t key = rng() % kKeys;
    // An update: the old versions of the key go, the new one stays.
    (*writer)->delete_term(Term::from_field_u64(Field(testing::kNum), key));
    std::erase_if(model, [&](const std::string& note) { return key_of(note) == key; });
    if (rng() % 4 != 0) {
      const std::string note =
          "v" + std::to_string(key) + "." + std::to_string(getpid()) + std::to_string(version);
      ASSERT_TRUE((*writer)->add_document(doc_for(key, note)).has_value());
      model.insert(note);
    }
    if (rng() % 5 == 0) {
      auto opstamp = (*writer)->commit(encode(model));
      ASSERT_TRUE(opstamp.has_value()) << opstamp.error().to_string();
      const std::string line = std::to_string(*opstamp) + "\n";
      ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  }
}

void crash_cycles(const std::filesystem::path& root, int cycles) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  {
    auto mmap = directory::MmapDirectory::open(root);
    ASSERT_TRUE(mmap.has_value());
    ASSERT_TRUE(
        index::IndexBuilder().schema(testing::every_type_schema()).create(mmap->box_clone()));
  }
  std::mt19937 rng(99);
  std::uint64_t acknowledged = 0;
  int child_commits = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      setenv(kDirEnv, root.c_str(), 1);
      setenv(kFdEnv, std::to_string(fds[1]).c_str(), 1);
      const char* argv[] = {"wendrix_test", "--gtest_filter=IndexWriterCrashTest.ChildLoop",
                            nullptr};
      execv("/proc/self/exe", const_cast<char* const*>(argv));
      _exit(127);
    }
    close(fds[1]);
    // The kill lands after the child's first commit, however slow its start (sanitizers, a
    // loaded machine), and then at a random moment among the following ones.
    std::string acks;
    char buf[4096];
    pollfd ready{fds[0], POLLIN, 0};
    if (poll(&ready, 1, 20000) > 0) {
      if (ssize_t n = read(fds[0], buf, sizeof buf); n > 0) acks.append(buf, n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) acks.append(buf, n);
    close(fds[0]);
    std::istringstream lines(acks);
    for (std::uint64_t opstamp; lines >> opstamp; ++child_commits) {
      acknowledged = std::max(acknowledged, opstamp);
    }

    auto index = open_index(root);
    ASSERT_TRUE(index.has_value()) << "cycle " << cycle;
    auto damaged = index->validate_checksum();
    ASSERT_TRUE(damaged.has_value()) << damaged.error().to_string();
    EXPECT_TRUE(damaged->empty()) << "cycle " << cycle;
    auto meta = index->load_metas();
    ASSERT_TRUE(meta.has_value());
    // The last acknowledged commit, or a later one whose rename landed.
    EXPECT_GE(meta->opstamp, acknowledged) << "cycle " << cycle;
    EXPECT_EQ(read_index(*index), decode(meta->payload.value_or(""))) << "cycle " << cycle;
    auto writer = IndexWriter::create(*index, 16'777'216, 1);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    auto committed = (*writer)->commit(meta->payload);
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    acknowledged = std::max(acknowledged, *committed);
  }
  // The kills must land among commits, not before the first one.
  EXPECT_GE(child_commits, cycles / 2);
  EXPECT_FALSE(decode(open_index(root)->load_metas()->payload.value_or("")).empty());
}

TEST(IndexWriterCrashTest, WriterKilledAtRandom) {
  if (std::getenv(kDirEnv) != nullptr) GTEST_SKIP();
  const std::string tag = std::to_string(getpid());
  if (std::filesystem::is_directory("/dev/shm")) {
    crash_cycles("/dev/shm/wendrix-crash-" + tag, 20);
  }
  crash_cycles(std::filesystem::temp_directory_path() / ("wendrix-crash-" + tag), 20);
  std::filesystem::remove_all("/dev/shm/wendrix-crash-" + tag);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("wendrix-crash-" + tag));
}

}  // namespace
}  // namespace wendrix::indexer
