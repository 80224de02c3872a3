/*
 * Tests the meta.json watcher with real files in a temporary folder: which edits alter the line
 * checksum, when callbacks arrive through MmapDirectory::watch, and how watching ends when the
 * last directory handle goes. Callbacks run on another thread, so the tests count them in atomics,
 * wait with a deadline for a call that must come, and sleep past a poll where none may come. The
 * meta file is replaced through atomic_write, so a change reaches the watcher as a rename.
 */
#include "wendrix/directory/mmap_directory/file_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "wendrix/directory/mmap_directory/mmap_directory.h"
#include "wendrix_common/log.h"

namespace wendrix::directory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "wendrix-watch-XXXXXX").native();
    // mkdtemp writes the chosen letters over the X's in the buffer, so it needs this mutable
    // string.
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal in ec instead of throwing filesystem_error,
    // which would end the program from a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces meta.json the way commits do, so the watcher never reads a half-written file.
void put_meta(const MmapDirectory& dir, const std::string& content) {
  // An ASSERT in a helper returns from the helper alone: a failed write marks the test as failed,
  // but the test body runs on.
  ASSERT_TRUE(
      dir.atomic_write("meta.json",
                       Bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()))
          .has_value());
}

std::optional<std::uint32_t> checksum_of(const std::filesystem::path& path, const std::string& s) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading. Opening it also truncates, so the tests can reuse one
  // path.
  std::ofstream(path, std::ios::binary) << s;
  const int fd = ::open(path.c_str(), O_RDONLY);
  auto crc = FileWatcher::lines_checksum(fd);
  ::close(fd);
  return crc;
}

TEST(FileWatcherTest, ChecksumIgnoresLineTerminatorsOnly) {
  TempDir dir;
  const auto p = dir.path() / "f";
  const auto base = checksum_of(p, "{\n  \"a\": 1\n}\n");
  ASSERT_TRUE(base.has_value());
  // CRLF in place of LF and a missing final line break both leave the checksum unchanged.
  EXPECT_EQ(checksum_of(p, "{\r\n  \"a\": 1\r\n}"), base);
  EXPECT_EQ(checksum_of(p, "{\n  \"a\": 1\n}\n\n"), base);
  EXPECT_NE(checksum_of(p, "{\n  \"a\": 2\n}\n"), base);
  // A trailing space is content, not a line break, so it must change the checksum.
  EXPECT_NE(checksum_of(p, "{\n  \"a\": 1 \n}\n"), base);
  EXPECT_EQ(checksum_of(p, "ok\n\xff\n"), std::nullopt);  // not UTF-8: no checksum
  // An empty file has a checksum, 0, and is thus told apart from the nullopt of unreadable text.
  EXPECT_EQ(checksum_of(p, ""), 0u);
}

TEST(FileWatcherTest, BroadcastsOnceAtFirstAndThenOnlyOnRealChanges) {
  TempDir dir;
  auto opened = MmapDirectory::open(dir.path());
  ASSERT_TRUE(opened.has_value());
  MmapDirectory mmap = std::move(*opened);
  put_meta(mmap, "{\n  \"opstamp\": 1\n}\n");
  std::atomic<int> calls{0};
  auto subscription = mmap.watch(WatchCallback([&] { ++calls; }));
  ASSERT_TRUE(subscription.has_value());
  // Returns as soon as n calls are seen, or at the deadline. The count itself is returned, so a
  // surplus call fails the comparison as well as a lacking one.
  auto wait_calls = [&](int n, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (calls.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return calls.load();
  };
  EXPECT_EQ(wait_calls(1, 1000ms), 1);

  // The same content, and the same lines with other line breaks, are no change.
  put_meta(mmap, "{\n  \"opstamp\": 1\n}\n");
  put_meta(mmap, "{\r\n  \"opstamp\": 1\r\n}");
  // Longer than two 500 ms polls, so an unwanted callback has time to show.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(calls.load(), 1);

  put_meta(mmap, "{\n  \"opstamp\": 2\n}\n");
  // Timed from the moment the new file is in place: the durable write itself may take long
  // on a busy disk.
  const auto changed_at = Clock::now();
  EXPECT_EQ(wait_calls(2, 2000ms), 2);
  EXPECT_LT(Clock::now() - changed_at, 1300ms);  // one 500 ms poll, with slack for load
}

TEST(FileWatcherTest, MissingMetaIsWarnedAboutAndPickedUpWhenItAppears) {
  // The sink must exist before the watch starts, or the warning of the first poll would be lost.
  wendrix_common::log::CaptureSink logs;
  TempDir dir;
  MmapDirectory mmap = *MmapDirectory::open(dir.path());
  std::atomic<int> calls{0};
  auto subscription = mmap.watch(WatchCallback([&] { ++calls; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0);
  auto warnings = logs.records_for("wendrix::directory::mmap_directory::file_watcher");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].level, wendrix_common::log::Level::kWarn);
  EXPECT_TRUE(warnings[0].message.starts_with("Failed to open meta file \"" +
                                              mmap.root_path().native() + "/meta.json\": Os {"))
      << warnings[0].message;
  // The first sight of the file counts as a change, even though watching began without it.
  put_meta(mmap, "{}");
  const auto deadline = Clock::now() + 1500ms;
  while (calls.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(FileWatcherTest, LastHandleGoingStopsTheWatcherAtOnce) {
  TempDir dir;
  std::atomic<int> calls{0};
  WatchSubscription subscription;
  {
    MmapDirectory mmap = *MmapDirectory::open(dir.path());
    put_meta(mmap, "{}");
    // The clone dies at the end of this statement, but it shares its inner state with mmap, so the
    // watcher started through it lives on.
    subscription = *mmap.box_clone()->watch(WatchCallback([&] { ++calls; }));
    const auto deadline = Clock::now() + 1000ms;
    while (calls.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(calls.load(), 1);
    const auto dropping = Clock::now();
    mmap = *MmapDirectory::open(dir.path());    // drops the last handle on the first directory
    EXPECT_LT(Clock::now() - dropping, 300ms);  // woken, not left to finish its 500 ms sleep
  }
  // This handle has its own inner state and no callback. 700 ms exceeds one poll, so a first
  // watcher still running would have raised the count to 2. The subscription is still held here,
  // which shows that it does not keep the watcher going.
  put_meta(*MmapDirectory::open(dir.path()), "{\"changed\":true}");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(FileWatcherTest, DirectoryDroppedFromInsideItsCallbackDoesNotDeadlock) {
  TempDir dir;
  auto holder = std::make_shared<std::optional<MmapDirectory>>(*MmapDirectory::open(dir.path()));
  put_meta(**holder, "{}");
  std::promise<void> dropped;
  std::atomic<bool> is_first{true};
  auto subscription = (*holder)->watch(WatchCallback([holder, &dropped, &is_first] {
    // A second call must not get past this line, because set_value on a promise that is already
    // satisfied throws.
    if (!is_first.exchange(false)) return;
    holder->reset();  // the last directory handle goes on the callback thread
    dropped.set_value();
  }));
  ASSERT_TRUE(subscription.has_value());
  auto done = dropped.get_future();
  // The lambda owns its own copy of the pointer, so the callback can still empty the optional
  // after this.
  holder.reset();
  // If dropping the directory blocked on the callback thread, set_value would not be reached and
  // this wait would time out.
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  std::this_thread::sleep_for(100ms);  // the watcher notices the stop and ends
}

}  // namespace
}  // namespace wendrix::directory
