// A writer process killed at random moments, and at chosen calls of its directory (a delete
// file's sync, the meta.json rename, a garbage collection's deletion, a merged segment's last
// file): every reopen finds its last published commit whole.
//
// KVORIL_WENDRIX_CRASH_CYCLES sets the number of random kills per location (default 20); each
// pause point is hit a sixth as often, at least 3 times.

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

#include "base/test_sizes.h"
#include "wendrix/directory/fault_directory.h"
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
// "<call pattern>|<thread pattern>|<commits before the pause is armed>"
constexpr const char* kPauseEnv = "WENDRIX_CRASH_CHILD_PAUSE";

int cycles_from_env() {
  return base::testing::test_size("KVORIL_WENDRIX_CRASH_CYCLES", 20, 100);
}

struct PauseSpec {
  std::string call;
  std::string thread;
  int after_commits = 1;
};

std::optional<PauseSpec> pause_from_env() {
  const char* text = std::getenv(kPauseEnv);
  if (text == nullptr) return std::nullopt;
  const std::string s = text;
  const auto a = s.find('|');
  const auto b = s.find('|', a + 1);
  return PauseSpec{s.substr(0, a), s.substr(a + 1, b - a - 1), std::atoi(s.c_str() + b + 1)};
}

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
  if (dir == nullptr || fd_text == nullptr) GTEST_SKIP() << "run by the other crash tests only";
  const int fd = std::atoi(fd_text);
  auto mmap = directory::MmapDirectory::open(dir);
  ASSERT_TRUE(mmap.has_value());
  directory::FaultDirectory fault(mmap->box_clone());
  auto index = index::Index::open(fault.box_clone());
  ASSERT_TRUE(index.has_value());
  const std::optional<PauseSpec> pause = pause_from_env();
  int commits = 0;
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
      if (pause && ++commits == pause->after_commits) {
        // The paused thread tells the parent and waits there for the kill.
        (void)fault.pause_at(pause->call, [fd] { (void)!write(fd, "P\n", 2); }, pause->thread);
      }
    }
  }
}

void create_index_at(const std::filesystem::path& root) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  auto mmap = directory::MmapDirectory::open(root);
  ASSERT_TRUE(mmap.has_value());
  ASSERT_TRUE(index::IndexBuilder().schema(testing::every_type_schema()).create(mmap->box_clone()));
}

// Kills a child: at a random moment after its first commit, or, given a pause, once the child
// reports that a call stopped there. Adds the opstamps it acknowledged; true when it paused.
bool run_and_kill_child(const std::filesystem::path& root, const std::optional<PauseSpec>& pause,
                        std::mt19937& rng, std::vector<std::uint64_t>& acknowledged) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    setenv(kDirEnv, root.c_str(), 1);
    setenv(kFdEnv, std::to_string(fds[1]).c_str(), 1);
    if (pause) {
      const std::string spec =
          pause->call + "|" + pause->thread + "|" + std::to_string(pause->after_commits);
      setenv(kPauseEnv, spec.c_str(), 1);
    }
    const char* argv[] = {"wendrix_test", "--gtest_filter=IndexWriterCrashTest.ChildLoop",
                          nullptr};
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    _exit(127);
  }
  close(fds[1]);
  std::string lines;
  char buf[4096];
  // False once the child's end of the pipe is closed; a quiet spell is not an end.
  auto read_some = [&](int timeout_ms) {
    pollfd ready{fds[0], POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return true;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    lines.append(buf, n);
    return true;
  };
  bool paused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  if (pause) {
    // A point the child never reaches still ends the cycle, by the deadline.
    while (!(paused = lines.find("P\n") != std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
      read_some(200);
    }
  } else {
    // The kill lands after the child's first commit, however slow its start (sanitizers, a
    // loaded machine), and then at a random moment among the following ones.
    while (lines.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           read_some(200)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) lines.append(buf, n);
  close(fds[0]);
  std::istringstream in(lines);
  for (std::string line; in >> line;) {
    if (line != "P") acknowledged.push_back(std::stoull(line));
  }
  return paused;
}

// What a killed writer must leave: sound files, every file meta.json names, the documents of the
// last acknowledged commit or of a later one whose rename landed, and an index a new writer
// can lock and commit to (exactly the acknowledged one when the kill held the rename back).
// Gives the new writer's opstamp.
std::uint64_t check_reopened(const std::filesystem::path& root, std::uint64_t acknowledged,
                             const std::string& where, bool rename_held = false) {
  auto index = open_index(root);
  EXPECT_TRUE(index.has_value()) << where;
  if (!index) return acknowledged;
  auto damaged = index->validate_checksum();
  EXPECT_TRUE(damaged.has_value()) << where << ": " << damaged.error().to_string();
  if (damaged) {
    EXPECT_TRUE(damaged->empty()) << where;
  }
  auto meta = index->load_metas();
  EXPECT_TRUE(meta.has_value()) << where;
  if (!meta) return acknowledged;
  for (const index::SegmentMeta& segment : meta->segments) {
    std::set<std::filesystem::path> files = segment.list_files();
    if (!segment.has_deletes()) files.erase(segment.relative_path(index::SegmentFileKind::kDelete));
    for (const std::filesystem::path& file : files) {
      EXPECT_TRUE(std::filesystem::exists(root / file)) << where << ": " << file;
    }
  }
  EXPECT_GE(meta->opstamp, acknowledged) << where;
  if (rename_held) {
    EXPECT_EQ(meta->opstamp, acknowledged) << where;
  }
  EXPECT_EQ(read_index(*index), decode(meta->payload.value_or(""))) << where;
  auto writer = IndexWriter::create(*index, 16'777'216, 1);
  EXPECT_TRUE(writer.has_value()) << where << ": " << writer.error().to_string();
  if (!writer) return acknowledged;
  auto committed = (*writer)->commit(meta->payload);
  EXPECT_TRUE(committed.has_value()) << where << ": " << committed.error().to_string();
  return committed ? std::max(acknowledged, *committed) : acknowledged;
}

void random_kill_cycles(const std::filesystem::path& root, int cycles) {
  create_index_at(root);
  std::mt19937 rng(99);
  std::uint64_t acknowledged = 0;
  std::size_t child_commits = 0;
  for (int cycle = 0; cycle < cycles && !::testing::Test::HasFailure(); ++cycle) {
    std::vector<std::uint64_t> acks;
    run_and_kill_child(root, std::nullopt, rng, acks);
    child_commits += acks.size();
    for (std::uint64_t a : acks) acknowledged = std::max(acknowledged, a);
    acknowledged =
        check_reopened(root, acknowledged, root.native() + " cycle " + std::to_string(cycle));
  }
  // The kills must land among commits, not before the first one.
  EXPECT_GE(child_commits, static_cast<std::size_t>(cycles / 2));
  EXPECT_FALSE(decode(open_index(root)->load_metas()->payload.value_or("")).empty());
}

std::vector<std::filesystem::path> crash_roots(const std::string& test) {
  const std::string name = "wendrix-" + test + "-" + std::to_string(getpid());
  std::vector<std::filesystem::path> roots;
  if (std::filesystem::is_directory("/dev/shm")) roots.push_back("/dev/shm/" + name);
  roots.push_back(std::filesystem::temp_directory_path() / name);
  return roots;
}

TEST(IndexWriterCrashTest, WriterKilledAtRandom) {
  if (std::getenv(kDirEnv) != nullptr) GTEST_SKIP();
  for (const std::filesystem::path& root : crash_roots("crash")) {
    random_kill_cycles(root, cycles_from_env());
    std::filesystem::remove_all(root);
  }
}

TEST(IndexWriterCrashTest, WriterKilledAtPausePoints) {
  if (std::getenv(kDirEnv) != nullptr) GTEST_SKIP();
  struct Point {
    const char* name;
    const char* call;
    const char* thread;
    bool holds_the_rename;
  };
  const Point points[] = {
      {"a delete file written by advance_deletes", "terminate:*.del", "*", false},
      {"the meta.json rename", "atomic_write:meta.json", "*", true},
      {"a garbage collection's deletion", "delete:*", "*", false},
      // The merge thread's last file: the merged segment is whole, the end of the merge, which
      // swaps it in, has not run.
      {"the end of a merge", "terminate:*.store", "merge_thread_*", false},
  };
  const int per_point = std::max(3, cycles_from_env() / 6);
  std::mt19937 rng(7);
  for (const std::filesystem::path& root : crash_roots("pause")) {
    create_index_at(root);
    std::uint64_t acknowledged = 0;
    for (const Point& point : points) {
      int arrivals = 0;
      for (int cycle = 0; cycle < per_point && !::testing::Test::HasFailure(); ++cycle) {
        std::vector<std::uint64_t> acks;
        const PauseSpec spec{point.call, point.thread, 1 + cycle % 3};
        const bool paused = run_and_kill_child(root, spec, rng, acks);
        arrivals += paused ? 1 : 0;
        for (std::uint64_t a : acks) acknowledged = std::max(acknowledged, a);
        acknowledged = check_reopened(
            root, acknowledged,
            root.native() + ", " + point.name + ", cycle " + std::to_string(cycle),
            paused && point.holds_the_rename);
      }
      // The point must be where kills happen, not the deadline.
      EXPECT_GE(arrivals, per_point - 1) << root << ", " << point.name;
    }
    EXPECT_FALSE(decode(open_index(root)->load_metas()->payload.value_or("")).empty());
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace wendrix::indexer
