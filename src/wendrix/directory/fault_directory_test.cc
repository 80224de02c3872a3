/*
 * Runs FaultDirectory over RamDirectory, partly below a ManagedDirectory, to check fault counts,
 * error kinds, short writes and pauses. One test uses real files and kills a forked child at a
 * pause. The tests keep one handle to set faults and give a box_clone to the code above it, which
 * works because clones share the plan.
 */
#include "wendrix/directory/fault_directory.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "wendrix/directory/managed_directory.h"
#include "wendrix/directory/mmap_directory/mmap_directory.h"
#include "wendrix/directory/ram_directory.h"

namespace wendrix::directory {
namespace {

using namespace std::chrono_literals;

// A view without a copy; the string must outlive its use.
Bytes bytes_of(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A null pointer gives -1, so it cannot pass for success, which is 0.
int io_errno(const SharedIoError& e) { return e ? e->os_error : -1; }

// One call of a slot; gives the errno its error carries (0 on success, -1 for another kind).
struct SlotCall {
  FaultOp op;
  std::function<int(const Directory&)> call;
};

// The reading calls expect a file "f" to exist already; the test creates it before running them.
std::vector<SlotCall> slot_calls() {
  auto read_errno = [](const OpenReadError& e) {
    if (auto* io = std::get_if<OpenReadError::IoError>(&e.value)) return io_errno(io->io_error);
    return -1;
  };
  return {
      {FaultOp::kGetFileHandle,
       [=](const Directory& d) {
         auto r = d.get_file_handle("f");
         return r ? 0 : read_errno(r.error());
       }},
      {FaultOp::kOpenRead,
       [=](const Directory& d) {
         auto r = d.open_read("f");
         return r ? 0 : read_errno(r.error());
       }},
      {FaultOp::kExists,
       [=](const Directory& d) {
         auto r = d.exists("f");
         return r ? 0 : read_errno(r.error());
       }},
      {FaultOp::kAtomicRead,
       [=](const Directory& d) {
         auto r = d.atomic_read("f");
         return r ? 0 : read_errno(r.error());
       }},
      {FaultOp::kOpenWrite,
       [](const Directory& d) {
         // open_write needs a name that does not exist yet, so each call takes the next number:
         // "new1", "new2" and so on.
         static int n = 0;
         auto r = d.open_write("new" + std::to_string(++n));
         if (r) return 0;
         auto* io = std::get_if<OpenWriteError::IoError>(&r.error().value);
         return io ? io_errno(io->io_error) : -1;
       }},
      {FaultOp::kAtomicWrite,
       [](const Directory& d) {
         auto r = d.atomic_write("f", bytes_of("content"));
         return r ? 0 : r.error().os_error;
       }},
      {FaultOp::kSyncDirectory,
       [](const Directory& d) {
         auto r = d.sync_directory();
         return r ? 0 : r.error().os_error;
       }},
      {FaultOp::kAcquireLock,
       [](const Directory& d) {
         // The lock is released when r goes out of scope, so the next call can take it again
         // without waiting.
         auto r = d.acquire_lock(LockSpec{".lock", false});
         if (r) return 0;
         auto* io = std::get_if<LockError::IoError>(&r.error().value);
         return io ? io_errno(io->io_error) : -1;
       }},
      {FaultOp::kWatch,
       [](const Directory& d) {
         auto r = d.watch(WatchCallback([] {}));
         if (r) return 0;
         const SharedIoError* io = r.error().io_error();
         return io ? io_errno(*io) : -1;
       }},
      {FaultOp::kDelete,
       [](const Directory& d) {
         (void)d.atomic_write("f", bytes_of("content"));
         // The atomic_write above puts "f" back so that every delete has a file to remove. It
         // counts as kAtomicWrite and leaves the kDelete count alone.
         auto r = d.delete_file("f");
         if (r) return 0;
         auto* io = std::get_if<DeleteError::IoError>(&r.error().value);
         return io ? io_errno(io->io_error) : -1;
       }},
  };
}

TEST(FaultDirectoryTest, FailsTheNthCallOfEverySlotWithItsErrno) {
  for (const SlotCall& slot : slot_calls()) {
    SCOPED_TRACE(fault_op_name(slot.op));
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write("f", bytes_of("content")).has_value());
    FaultDirectory faulty(ram.box_clone());
    // Call 1 succeeds, call 2 fails although it goes through a clone, and call 3 succeeds because
    // the fault is used up. The final count of 3 includes the failed call.
    faulty.fail_nth(slot.op, 2, Fault::os_error(EIO));
    EXPECT_EQ(slot.call(faulty), 0);
    EXPECT_EQ(slot.call(*faulty.box_clone()), EIO);  // clones share the plan
    EXPECT_EQ(slot.call(faulty), 0);
    EXPECT_EQ(faulty.calls(slot.op), 3u);
  }
}

// The RAM directory is empty and unlocked, so FileAlreadyExists and LockBusy can only come from
// the armed faults.
TEST(FaultDirectoryTest, ErrnoBecomesTheSlotsOwnErrorKind) {
  RamDirectory ram;
  FaultDirectory faulty(ram.box_clone());
  faulty.fail_nth(FaultOp::kOpenRead, 1, Fault::os_error(ENOENT));
  faulty.fail_nth(FaultOp::kOpenWrite, 1, Fault::os_error(EEXIST));
  faulty.fail_nth(FaultOp::kDelete, 1, Fault::os_error(ENOENT));
  faulty.fail_nth(FaultOp::kAcquireLock, 1, Fault::os_error(EWOULDBLOCK));
  EXPECT_TRUE(
      std::holds_alternative<OpenReadError::FileDoesNotExist>(faulty.open_read("x").error().value));
  EXPECT_TRUE(std::holds_alternative<OpenWriteError::FileAlreadyExists>(
      faulty.open_write("x").error().value));
  EXPECT_TRUE(
      std::holds_alternative<DeleteError::FileDoesNotExist>(faulty.delete_file("x").error().value));
  EXPECT_TRUE(std::holds_alternative<LockError::LockBusy>(
      faulty.acquire_lock(INDEX_WRITER_LOCK).error().value));
}

TEST(FaultDirectoryTest, ShortWritesStillGiveWholeFilesAndFailedOnesReachTheCaller) {
  RamDirectory ram;
  FaultDirectory faulty(ram.box_clone());
  ManagedDirectory managed = *ManagedDirectory::wrap(faulty.box_clone());
  // Both counts are taken from the same starting point, so the first write accepts 3 bytes and the
  // second 1. The writer above has to send the remainder again for the file to come out whole.
  faulty.fail_nth(FaultOp::kWrite, 1, Fault::short_write_of(3));
  faulty.fail_nth(FaultOp::kWrite, 2, Fault::short_write_of(1));
  auto stream = managed.open_write("short.idx");
  ASSERT_TRUE(stream.has_value());
  // Larger than the stream's 8192-byte buffer, so the body cannot simply sit there until
  // termination.
  const std::string body(10000, 's');
  ASSERT_TRUE((*stream)->write_str(body).has_value());
  ASSERT_TRUE(wendrix_common::terminate(std::move(*stream)).has_value());
  EXPECT_EQ(managed.open_read("short.idx")->read_bytes()->as_string_view(), body);
  EXPECT_TRUE(managed.validate_checksum("short.idx").value());

  // Counts from the writes made so far, so 1 means the next write, whatever the first stream used.
  faulty.fail_nth(FaultOp::kWrite, 1, Fault::os_error(ENOSPC));
  stream = managed.open_write("full.idx");
  ASSERT_TRUE((*stream)->write_str("small").has_value());  // still buffered
  // Termination pushes out the buffered bytes, which is when the ENOSPC write fault reaches the
  // caller.
  auto done = wendrix_common::terminate(std::move(*stream));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().os_error, ENOSPC);
  auto torn = managed.open_read("full.idx");
  EXPECT_FALSE(torn.has_value());  // no footer: never read as a whole file

  faulty.fail_nth(FaultOp::kTerminate, 1, Fault::os_error(EIO));
  stream = managed.open_write("unsynced.idx");
  EXPECT_EQ(wendrix_common::terminate(std::move(*stream)).error().os_error, EIO);
}

TEST(FaultDirectoryTest, PausedCallWaitsForResume) {
  RamDirectory ram;
  FaultDirectory faulty(ram.box_clone());
  ManagedDirectory managed = *ManagedDirectory::wrap(faulty.box_clone());
  // Set before the thread starts, or the call could pass before there is a pause to stop it.
  auto pause = faulty.pause_at("open_write:a.idx");
  std::thread writer([&] {
    auto stream = managed.open_write("a.idx");
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(wendrix_common::terminate(std::move(*stream)).has_value());
  });
  // Once this returns, the writer is held ahead of the wrapped open_write, so the state checked
  // below cannot change under the test.
  ASSERT_TRUE(pause->wait_arrived(2000ms));
  // Listed before it exists.
  EXPECT_EQ(text(*ram.file_bytes(MANAGED_FILEPATH)), "[\"a.idx\"]\n");
  EXPECT_FALSE(ram.exists("a.idx").value());
  pause->resume();
  writer.join();
  // The test writes nothing to the stream, so the whole size is the footer that ManagedDirectory
  // adds.
  EXPECT_EQ(ram.file_bytes("a.idx")->size(), 85u);
}

// A pattern pause stops the first call whose name and thread both match, and only that one.
TEST(FaultDirectoryTest, PatternPauseStopsOnlyAMatchingCallOnAMatchingThread) {
  RamDirectory ram;
  FaultDirectory faulty(ram.box_clone());
  auto pause = faulty.pause_at("open_write:*.del", {}, "deleter_*");
  auto open_on = [&](const char* thread, const char* path) {
    // thread and path are captured by value because the new thread outlives this call; faulty is
    // declared outside and lives until the joins are done.
    std::thread t([&faulty, thread, path] {
      // The thread names itself before open_write, since the pattern is compared with the name at
      // the time of the call.
      pthread_setname_np(pthread_self(), thread);
      auto stream = faulty.open_write(path);
      ASSERT_TRUE(stream.has_value()) << path;
      ASSERT_TRUE(wendrix_common::terminate(std::move(*stream)).has_value());
    });
    return t;
  };
  open_on("deleter_0", "a.idx").join();  // the name does not match
  open_on("writer_0", "b.7.del").join();  // the thread does not match
  // Both threads are joined, so no arrival is still under way and a zero timeout is enough.
  EXPECT_FALSE(pause->wait_arrived(0ms));
  std::thread held = open_on("deleter_1", "c.7.del");
  ASSERT_TRUE(pause->wait_arrived(2000ms));
  EXPECT_FALSE(ram.exists("c.7.del").value());
  // Name and thread both match, but the pause left the plan when "c.7.del" took it. If it still
  // applied, this join would hang, as resume() comes later.
  open_on("deleter_2", "d.8.del").join();  // one pause holds one call
  pause->resume();
  held.join();
  EXPECT_TRUE(ram.exists("c.7.del").value());
}

// A process killed between registering a file and creating it leaves the file listed; the next
// collection counts it as deleted and shrinks the list.
TEST(FaultDirectoryTest, KilledBetweenRegistrationAndCreationLeavesTheFileListed) {
  std::string templ = (std::filesystem::temp_directory_path() / "wendrix-kill-XXXXXX").native();
  // mkdtemp replaces the X's in place, so it needs the writable buffer of templ.
  const std::filesystem::path root = ::mkdtemp(templ.data());
  // Opened before the fork so that parent and child hold the same pipe.
  int arrived[2];
  ASSERT_EQ(::pipe(arrived), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto mmap = MmapDirectory::open(root);
    FaultDirectory faulty(mmap->box_clone());
    auto managed = ManagedDirectory::wrap(faulty.box_clone());
    // Runs in the child once it reaches the pause; one byte tells the parent that registration is
    // done and creation has not begun.
    faulty.pause_at("open_write:a.idx", [&] { (void)!::write(arrived[1], "p", 1); });
    (void)managed->open_write("a.idx");
    ::_exit(1);  // never reached: the parent kills the child at the pause
  }
  char c = 0;
  // Blocks until the child's byte comes, so the kill lands exactly between the two steps.
  ASSERT_EQ(::read(arrived[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is gone before looking at its files and opening the directory again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(arrived[0]);
  ::close(arrived[1]);

  std::ifstream list(root / ".managed.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(list), {}), "[\"a.idx\"]\n");
  EXPECT_FALSE(std::filesystem::exists(root / "a.idx"));
  auto managed =
      ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(root)));
  ASSERT_TRUE(managed.has_value());
  // The callback returns an empty set, so nothing protects "a.idx" and it is collected though no
  // such file exists.
  auto gc = managed->collect_garbage([] { return std::set<std::filesystem::path>{}; });
  ASSERT_TRUE(gc.has_value());
  EXPECT_EQ(gc->deleted_files, (std::vector<std::filesystem::path>{"a.idx"}));
  EXPECT_TRUE(managed->list_managed_files().empty());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace wendrix::directory
