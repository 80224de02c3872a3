/*
 * Exercises the in-memory directory through its public calls: what survives a crash, how locks
 * exclude and wait, when watchers run, and what reads return after a file is replaced. Crash
 * results are checked both on a separate copy and on the directory itself, which must agree.
 */
#include "wendrix/directory/ram_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace wendrix::directory {
namespace {

using namespace std::chrono_literals;

// The result only views the characters, so the text must outlive its use; the callers pass
// literals.
Bytes bytes_of(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Keeps an absent file distinguishable from an empty one, which gives "".
std::string text_of(const std::optional<std::vector<std::uint8_t>>& b) {
  return b ? std::string(b->begin(), b->end()) : "<missing>";
}

// What each kind of change leaves after a crash: bytes need a file sync, names a folder sync.
TEST(RamDirectoryTest, CrashKeepsSyncedBytesUnderSyncedNamesOnly) {
  RamDirectory ram;
  auto unsynced = ram.open_write("unsynced");  // neither synced
  ASSERT_TRUE((*unsynced)->write_str("u").has_value());
  ASSERT_TRUE((*unsynced)->flush().has_value());

  auto name_only = ram.open_write("name_only");  // the name synced, the bytes not
  ASSERT_TRUE((*name_only)->write_str("lost").has_value());
  ASSERT_TRUE((*name_only)->flush().has_value());

  auto bytes_only = ram.open_write("bytes_only");  // the bytes synced after the folder sync
  // Makes the three names created so far durable, while none of their streams has been terminated
  // yet.
  ASSERT_TRUE(ram.sync_directory().has_value());
  ASSERT_TRUE((*bytes_only)->write_str("kept").has_value());
  ASSERT_TRUE(wendrix_common::terminate(std::move(*bytes_only)).has_value());
  ASSERT_TRUE(ram.atomic_write("replaced", bytes_of("new")).has_value());  // syncs the folder
  auto late = ram.open_write("late");  // created after the last folder sync
  ASSERT_TRUE(wendrix_common::terminate(std::move(*late)).has_value());
  ASSERT_TRUE(ram.delete_file("replaced").has_value());  // removed after it: undone by a crash

  RamDirectory crashed = ram.crashed_copy();
  // "late" is absent because no directory sync followed its creation, though its stream was
  // terminated. "replaced" is back because its deletion was not synced.
  EXPECT_EQ(crashed.file_names(),
            (std::vector<std::string>{"bytes_only", "name_only", "replaced", "unsynced"}));
  EXPECT_EQ(text_of(crashed.file_bytes("unsynced")), "");
  EXPECT_EQ(text_of(crashed.file_bytes("name_only")), "");
  EXPECT_EQ(text_of(crashed.file_bytes("bytes_only")), "kept");
  EXPECT_EQ(text_of(crashed.file_bytes("replaced")), "new");
  // The copy is separate: the original still shows everything written.
  EXPECT_EQ(text_of(ram.file_bytes("name_only")), "lost");

  ram.crash();
  EXPECT_EQ(ram.file_names(), crashed.file_names());
  EXPECT_EQ(text_of(ram.file_bytes("name_only")), "");
}

TEST(RamDirectoryTest, LocksExcludeWaitAndEndWithACrash) {
  RamDirectory ram;
  // Held through a pointer so that the test can choose when the guard is destroyed.
  auto held = std::make_unique<DirectoryLock>(*ram.acquire_lock(INDEX_WRITER_LOCK));
  EXPECT_TRUE(std::holds_alternative<LockError::LockBusy>(
      ram.acquire_lock(INDEX_WRITER_LOCK).error().value));
  ram.crash();  // the holding process is gone
  auto after_crash = ram.acquire_lock(INDEX_WRITER_LOCK);
  EXPECT_TRUE(after_crash.has_value());
  held.reset();  // a guard from before the crash releases nothing
  // Still busy: after_crash owns the lock, and the destroyed guard belonged to the earlier epoch.
  EXPECT_FALSE(ram.acquire_lock(INDEX_WRITER_LOCK).has_value());

  auto meta = std::make_unique<DirectoryLock>(*ram.acquire_lock(META_LOCK));
  std::atomic<bool> acquired{false};
  std::thread waiter([&] { acquired = ram.acquire_lock(META_LOCK).has_value(); });
  // Gives the waiter time to block. A thread that starts late cannot fail the next check, since
  // the lock is still held then.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired.load());
  meta.reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  // Both guards are gone by now, yet the lock file remains.
  EXPECT_TRUE(ram.exists(".wendrix-meta.lock").value());
}

TEST(RamDirectoryTest, WatchersRunOnlyWhenTheTestFires) {
  RamDirectory ram;
  std::atomic<int> calls{0};
  // The temporary clone dies at the end of this statement; the subscription still works because
  // the callback list lives in the shared state.
  auto subscription = ram.box_clone()->watch(WatchCallback([&] { ++calls; }));
  ASSERT_TRUE(subscription.has_value());
  ASSERT_TRUE(ram.atomic_write("meta.json", bytes_of("{}")).has_value());
  EXPECT_EQ(calls.load(), 0);
  // Waiting for the result makes sure the callback has returned before the count is read.
  ASSERT_TRUE(ram.fire_watch().wait().has_value());
  EXPECT_EQ(calls.load(), 1);
}

TEST(RamDirectoryTest, ReadsSeeTheContentAtOpenAndMissingFilesAreReported) {
  RamDirectory ram;
  ASSERT_TRUE(ram.atomic_write("f", bytes_of("first")).has_value());
  auto slice = ram.open_read("f");
  ASSERT_TRUE(ram.atomic_write("f", bytes_of("second")).has_value());
  // The slice was opened before the replacement, so it keeps the old contents, while a new read
  // gets the 6 bytes of "second".
  EXPECT_EQ(slice->read_bytes()->as_string_view(), "first");
  EXPECT_EQ(ram.atomic_read("f").value().size(), 6u);
  EXPECT_TRUE(
      std::holds_alternative<OpenReadError::FileDoesNotExist>(ram.open_read("g").error().value));
  EXPECT_TRUE(
      std::holds_alternative<OpenWriteError::FileAlreadyExists>(ram.open_write("f").error().value));
  EXPECT_TRUE(
      std::holds_alternative<DeleteError::FileDoesNotExist>(ram.delete_file("g").error().value));
}

}  // namespace
}  // namespace wendrix::directory
