/*
 * Checks the file-system Directory against real files in a temporary folder, where the tests
 * inspect the disk through helpers of their own. They cover shared maps, creation, replacement,
 * locks, error texts and log lines. Forked children stand in where a second process or a
 * process-wide setting is needed: a lock held elsewhere, a file-size limit, an exit during use.
 * The last test puts one list of bad names to the mmap, RAM and managed directories alike.
 */
#include "wendrix/directory/mmap_directory/mmap_directory.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "wendrix/directory/managed_directory.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix_common/log.h"

namespace wendrix::directory {
namespace {

using namespace std::chrono_literals;

// A view, not a copy: the string must outlive the use. A temporary passed inside a call lasts
// until that call has returned.
Bytes bytes_of(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "wendrix-dir-XXXXXX").native();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    // A file that cannot be opened reads as an empty string, just like an empty one.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      out.push_back(e.path().filename().native());
    }
    // The iteration order of a folder is unspecified, so the names are sorted to make the result
    // stable.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool has_temp_files() const {
    for (const auto& n : names()) {
      // The prefix that atomic_write gives its temporaries; one found after a call means the
      // clean-up did not happen.
      if (n.starts_with(".tmp")) return true;
    }
    return false;
  }

 private:
  std::filesystem::path path_;
};

MmapDirectory open_dir(const TempDir& dir) {
  auto opened = MmapDirectory::open(dir.path());
  EXPECT_TRUE(opened.has_value());
  return std::move(*opened);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits, leaving the permission bits to compare.
  return st.st_mode & 0777;
}

TEST(MmapDirectoryTest, OpenRefusesWhatIsNotAFolderAndShowsTheCanonicalRoot) {
  TempDir dir;
  dir.put("file", "x");
  auto missing = MmapDirectory::open(dir.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "Directory does not exist: '" + (dir.path() / "nope").native() + "'.");
  auto file = MmapDirectory::open(dir.path() / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().to_string(),
            "Path exists but is not a directory: '" + (dir.path() / "file").native() + "'.");
  std::filesystem::create_directory(dir.path() / "sub");
  // The path goes through a subfolder and back, so the root shown at the end proves that it was
  // canonicalised.
  auto opened = MmapDirectory::open(dir.path() / "sub" / "..");
  ASSERT_TRUE(opened.has_value());
  char real[PATH_MAX];
  // The temporary folder may itself be reached through a link, so the expected root is resolved
  // too.
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(opened->debug_string(), "MmapDirectory(\"" + std::string(real) + "\")");
}

TEST(MmapDirectoryTest, HandlesShareOneMapWhileAnyLives) {
  TempDir dir;
  dir.put("a.idx", "first");
  dir.put("empty", "");
  MmapDirectory mmap = open_dir(dir);
  {
    auto h1 = mmap.get_file_handle("a.idx");
    auto h2 = mmap.get_file_handle("a.idx");
    ASSERT_TRUE(h1.has_value() && h2.has_value());
    // b1 and b2 live to the end of the block and keep the first map in use during the replacement
    // below.
    auto b1 = (*h1)->read_bytes({0, 5});
    auto b2 = (*h2)->read_bytes({0, 5});
    EXPECT_EQ(b1->data(), b2->data());  // the same mapping
    EXPECT_EQ(b1->as_string_view(), "first");

    // Replaced on disk while mapped: readers keep the live map; once every handle is gone the
    // dead entry is replaced by a new map of the new file.
    ASSERT_TRUE(mmap.delete_file("a.idx").has_value());
    dir.put("a.idx", "second!");
    // The cache entry is still live, so this handle has the 5 bytes of the old content, not the 7
    // of the new.
    EXPECT_EQ((*mmap.get_file_handle("a.idx"))->len(), 5u);
    EXPECT_EQ(b1->as_string_view(), "first");  // a deleted file stays readable
  }
  auto fresh = mmap.open_read("a.idx");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->read_bytes()->as_string_view(), "second!");
  // The dead entry was replaced under the same key, so the count stays at 1.
  EXPECT_EQ(mmap.cache_entry_count(), 1u);

  auto empty = mmap.open_read("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_EQ(mmap.cache_entry_count(), 1u);  // empty files are never mapped

  auto missing = mmap.get_file_handle("none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(std::get<OpenReadError::FileDoesNotExist>(missing.error().value).path,
            mmap.root_path() / "none");
  auto missing_read = mmap.atomic_read("none");
  ASSERT_FALSE(missing_read.has_value());
  EXPECT_EQ(std::get<OpenReadError::FileDoesNotExist>(missing_read.error().value).path, "none");
}

TEST(MmapDirectoryTest, OpenWriteCreatesOnlyNewFiles) {
  TempDir dir;
  dir.put("old", "keep");
  MmapDirectory mmap = open_dir(dir);
  auto again = mmap.open_write("old");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "File already exists: 'old'");
  EXPECT_EQ(dir.get("old"), "keep");

  auto stream = mmap.open_write("new");
  ASSERT_TRUE(stream.has_value());
  // Far more than the 8192-byte stream buffer holds, so the content cannot all wait in memory for
  // terminate.
  const std::string big(100000, 'z');
  ASSERT_TRUE((*stream)->write_str(big).has_value());
  ASSERT_TRUE(wendrix_common::terminate(std::move(*stream)).has_value());
  EXPECT_EQ(dir.get("new"), big);
  // The umask can be read only by setting it, so it is put back straight away. With a mask of 022
  // the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir.path() / "new"), 0666 & ~mask);
}

TEST(MmapDirectoryTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  MmapDirectory mmap = open_dir(dir);
  ASSERT_TRUE(mmap.atomic_write("meta.json", bytes_of("one")).has_value());
  ASSERT_TRUE(mmap.atomic_write("meta.json", bytes_of("two, longer")).has_value());
  EXPECT_EQ(dir.get("meta.json"), "two, longer");
  // The mode the temporary was created with, which rename carries over to the target.
  EXPECT_EQ(mode_of(dir.path() / "meta.json"), 0600u);
  EXPECT_EQ(
      mmap.atomic_read("meta.json").value(),
      std::vector<std::uint8_t>(bytes_of("two, longer").begin(), bytes_of("two, longer").end()));
  EXPECT_FALSE(dir.has_temp_files());

  // A rename that fails (the target is a folder with content) removes the temporary.
  std::filesystem::create_directory(dir.path() / "blocked");
  // With an entry inside, the folder cannot be replaced, so the write and sync succeed and the
  // rename is the step that fails.
  dir.put("blocked/inner", "x");
  auto blocked = mmap.atomic_write("blocked", bytes_of("data"));
  ASSERT_FALSE(blocked.has_value());
  // A nonzero code shows that the error of the system call reached the caller.
  EXPECT_NE(blocked.error().os_error, 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "blocked"));
  EXPECT_FALSE(dir.has_temp_files());
}

TEST(MmapDirectoryTest, AtomicWriteWhoseWriteFailsLeavesTheTargetAsItWas) {
  TempDir dir;
  dir.put("meta.json", "previous");
  // The file-size limit makes the temporary file's write fail; it is process-wide, so the
  // write runs in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it does not run the TempDir destructor and
  // delete the folder the parent still checks. The exit code names the step: 2 for the open, 3 for
  // a write that succeeded, 4 for a message without the temporary's path.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, crossing the limit gives an error instead of killing the child. Of the
    // 4096 bytes the first write stores 16, and the next one fails, so the failure comes after a
    // partial write.
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto mmap = MmapDirectory::open(dir.path());
    if (!mmap) ::_exit(2);
    auto done = mmap->atomic_write("meta.json", bytes_of(std::string(4096, 'n')));
    if (done) ::_exit(3);
    if (done.error().message.find(" at path \"" + dir.path().native() + "/.tmp") ==
        std::string::npos) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked in the parent, because a gtest failure inside the child would not be counted here.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.get("meta.json"), "previous");
  EXPECT_FALSE(dir.has_temp_files());
}

TEST(MmapDirectoryTest, DeleteAndExistsNameTheGivenPath) {
  TempDir dir;
  dir.put("a", "1");
  MmapDirectory mmap = open_dir(dir);
  // An error result equals neither true nor false, so these comparisons fail on an error too.
  EXPECT_EQ(mmap.exists("a"), true);
  EXPECT_EQ(mmap.exists("b"), false);
  ASSERT_TRUE(mmap.delete_file("a").has_value());
  auto again = mmap.delete_file("a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(std::get<DeleteError::FileDoesNotExist>(again.error().value).path, "a");
  EXPECT_EQ(mmap.exists("a"), false);
  EXPECT_TRUE(mmap.sync_directory().has_value());
}

TEST(MmapDirectoryTest, WriterLockIsExclusiveAcrossProcessesAndWithinOne) {
  TempDir dir;
  MmapDirectory mmap = open_dir(dir);
  // The pipes order the two processes without sleeps: the child reports its lock on to_parent,
  // then blocks on to_child until the parent has tried its own.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened after the fork, so the child shares no open file with the parent's attempt.
    auto own = MmapDirectory::open(dir.path());
    auto lock = own->acquire_lock(INDEX_WRITER_LOCK);
    char c = lock ? 'y' : 'n';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(to_parent[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  // The child is still blocked in its read and holds the lock, so this attempt must be refused at
  // once.
  auto busy = mmap.acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(std::holds_alternative<LockError::LockBusy>(busy.error().value));
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  // The child exits without destructors, and the kernel drops its lock as it closes the files.
  // Waiting for that end makes the next acquisition certain to find the lock free.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);

  {
    auto first = mmap.acquire_lock(INDEX_WRITER_LOCK);
    ASSERT_TRUE(first.has_value());
    // The clone opens the lock file anew, and flock treats that open file as another holder even
    // within one process.
    auto second = mmap.box_clone()->acquire_lock(INDEX_WRITER_LOCK);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(std::holds_alternative<LockError::LockBusy>(second.error().value));
  }
  // The first lock was released at the end of the block; the refused attempt must not have left
  // one behind.
  EXPECT_TRUE(mmap.acquire_lock(INDEX_WRITER_LOCK).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".wendrix-writer.lock"));
}

// A watch callback may still be reloading a reader, and so taking the meta lock, while the
// process exits: the lock's name must still be there while the exit runs its destructors.
TEST(MmapDirectoryTest, TheMetaLockCanBeTakenWhileTheProcessExits) {
  TempDir dir;
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Held by a global, never destroyed: the exit must not take it from the looping thread.
    static MmapDirectory* kept = nullptr;
    auto opened = MmapDirectory::open(dir.path());
    if (!opened) ::_exit(3);
    kept = new MmapDirectory(std::move(*opened));
    static std::atomic<int> taken{0};
    std::thread([] {
      for (;;) {
        // The lock is released again at the end of the statement, so the thread keeps taking and
        // dropping it right through the exit.
        if (kept->acquire_lock(META_LOCK)) taken.fetch_add(1);
      }
    }).detach();
    while (taken.load() < 100) std::this_thread::yield();
    (void)!::write(to_parent[1], "y", 1);
    // Unlike _exit, this runs the destructors of static objects while the detached thread is still
    // using META_LOCK. Waiting for 100 rounds first ensures that the loop is well under way.
    std::exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : to_parent) ::close(fd);
  // A crash during the exit would end the child by a signal, and WIFEXITED would be false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(MmapDirectoryTest, MetaLockWaitsForTheHolder) {
  TempDir dir;
  MmapDirectory mmap = open_dir(dir);
  // Held by pointer so that the test can release the lock at a chosen moment.
  auto first = std::make_unique<DirectoryLock>(*mmap.acquire_lock(META_LOCK));
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto second = mmap.acquire_lock(META_LOCK);
    acquired = second.has_value();
  });
  // Gives the waiter time to reach its blocking call. A slow start cannot fail the check, since
  // acquired stays false in that case too.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(acquired.load());
  first.reset();
  // join returns only once the blocked call has come back, so the flag is final when it is read.
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".wendrix-meta.lock"));
}

TEST(MmapDirectoryTest, LogsEachOpenWriteReplacementAndRelease) {
  // The sink must be in place before the operations whose lines it is to collect.
  wendrix_common::log::CaptureSink logs;
  TempDir dir;
  dir.put("a", "1");
  MmapDirectory mmap = open_dir(dir);
  (void)mmap.get_file_handle("a");
  (void)mmap.open_write("b");
  ASSERT_TRUE(mmap.atomic_write("c", bytes_of("x")).has_value());
  { auto lock = mmap.acquire_lock(META_LOCK); }
  std::vector<std::string> lines;
  for (const auto& r : logs.records_for("wendrix::directory::mmap_directory")) {
    EXPECT_EQ(r.level, wendrix_common::log::Level::kDebug);
    lines.push_back(r.message);
  }
  // The order follows the calls. Taking a lock logs nothing; the line comes from its release at
  // the end of the block.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Open Read \"a\"", "Open Write \"b\"", "Atomic Write \"c\"",
                                      "Releasing lock \".wendrix-meta.lock\""}));
}

// Every slot refuses names that would reach outside the folder, on every directory.
TEST(DirectoryTest, EverySlotRefusesNamesOutsideTheRoot) {
  TempDir dir;
  dir.put("victim", "keep");
  MmapDirectory mmap = open_dir(dir);
  RamDirectory ram;
  auto managed = ManagedDirectory::wrap(ram.box_clone());
  ASSERT_TRUE(managed.has_value());
  const std::vector<const Directory*> directories = {&mmap, &ram, &*managed};
  // Joining an absolute path to the root replaces the root, so without the check this name would
  // reach the victim file itself.
  const std::string outside = (dir.path() / "victim").native();
  // Names are flat, so a/b is refused although it stays inside the folder. The last name needs its
  // explicit length: a C string would end at the zero byte, and a system call would see just "a".
  const std::vector<std::string> names = {
      "", ".", "..", "../victim", outside, "a/b", std::string("a\0b", 3)};
  auto is_invalid_input = [](const SharedIoError& e) {
    // The pointer is tested first, so an error without a cause fails the expectation instead of
    // crashing.
    return e && e->kind == wendrix_common::IoErrorKind::kInvalidInput;
  };
  for (const Directory* d : directories) {
    for (const std::string& name : names) {
      // Quoting makes the empty name and the zero byte visible in a failure message.
      SCOPED_TRACE(d->debug_string() + " " + base::debug_quoted(name));
      const std::filesystem::path p(name);
      auto handle = d->get_file_handle(p);
      ASSERT_FALSE(handle.has_value());
      EXPECT_TRUE(
          is_invalid_input(std::get<OpenReadError::IoError>(handle.error().value).io_error));
      auto read = d->open_read(p);
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(std::holds_alternative<OpenReadError::IoError>(read.error().value));
      auto del = d->delete_file(p);
      ASSERT_FALSE(del.has_value());
      EXPECT_TRUE(is_invalid_input(std::get<DeleteError::IoError>(del.error().value).io_error));
      auto exists = d->exists(p);
      ASSERT_FALSE(exists.has_value());
      auto write = d->open_write(p);
      ASSERT_FALSE(write.has_value());
      EXPECT_TRUE(
          is_invalid_input(std::get<OpenWriteError::IoError>(write.error().value).io_error));
      auto atomic_read = d->atomic_read(p);
      ASSERT_FALSE(atomic_read.has_value());
      auto atomic = d->atomic_write(p, bytes_of("overwrite"));
      ASSERT_FALSE(atomic.has_value());
      EXPECT_EQ(atomic.error().kind, wendrix_common::IoErrorKind::kInvalidInput);
      // The lock is requested without blocking, so a name accepted by mistake could not hang the
      // test.
      auto lock = d->acquire_lock(LockSpec{p, false});
      ASSERT_FALSE(lock.has_value());
      EXPECT_TRUE(std::holds_alternative<LockError::IoError>(lock.error().value));
    }
  }
  // Deleting, creating and replacing were all tried on this file through its absolute path and
  // through ../victim.
  EXPECT_EQ(dir.get("victim"), "keep");
  // A refused write must not register its name with the managed directory either.
  EXPECT_TRUE(managed->list_managed_files().empty());
}

}  // namespace
}  // namespace wendrix::directory
