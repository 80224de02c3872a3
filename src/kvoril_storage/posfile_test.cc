/*
 * Exercises the positional read and write loops, the durable file helpers and both file systems
 * behind the FileSystem interface. The FaultFs tests start from a fresh in-memory instance, arm a
 * fault or a crash model, run the primitives, then compare the stored bytes, modes and call
 * counts. Crash tests change something, flush part of it, call crash() and look the paths up
 * again, because handles opened earlier no longer work. What they establish about the fake's crash
 * rules is what gives the tests of durable directory creation and file replacement their meaning.
 * The last test makes the same kind of calls on the operating system's files, where results can be
 * checked but no crash simulated.
 */
#include "kvoril_storage/posfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/thread.h"
#include "kvoril_storage/bytes.h"
#include "kvoril_storage/error.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_storage::posfile {
namespace {

// The length comes from the view, so zero bytes inside the text are kept and no terminator is
// added.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Both texts are compared literally, including the system's wording for ENOENT, so a change of
// punctuation or quoting in either form fails here.
TEST(StorageError, DisplayAndDebugTexts) {
  struct Case {
    StorageError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {StorageError::io_errno(ENOENT), "storage I/O error: No such file or directory (os error 2)",
       "Io(\"No such file or directory (os error 2)\")"},
      {StorageError::io(IoError::unexpected_eof("failed to fill whole buffer")),
       "storage I/O error: failed to fill whole buffer", "Io(\"failed to fill whole buffer\")"},
      {StorageError::corruption(17, "payload too short"),
       "WAL corruption at offset 17: payload too short",
       "Corruption { offset: 17, detail: \"payload too short\" }"},
      {StorageError::crypto("rng"), "at-rest crypto: rng", "Crypto(\"rng\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  // source() leads to the underlying I/O error and its errno; a crypto error has none and yields
  // null, so callers must know the kind before dereferencing, as the tests below do.
  EXPECT_EQ(StorageError::io_errno(EIO).source()->code, EIO);
  EXPECT_EQ(StorageError::crypto("x").source(), nullptr);
}

TEST(StorageSharedBytes, ViewsAndCopiesOut) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The arguments are offset and length: 4 and 3 select elements 4, 5 and 6 of the ten.
  SharedBytes view(shared, 4, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(view.as_bytes().begin(), view.as_bytes().end()),
            (std::vector<std::uint8_t>{4, 5, 6}));
  auto copy = std::move(view).into_vec();
  EXPECT_EQ(copy, (std::vector<std::uint8_t>{4, 5, 6}));
  // The view is still in scope here, so a count of 1 shows that into_vec itself dropped the
  // reference, not the destructor.
  EXPECT_EQ(shared.use_count(), 1);  // the view let go of the block

  SharedBytes owned(std::vector<std::uint8_t>{7, 8});
  EXPECT_EQ(std::move(owned).into_vec(), (std::vector<std::uint8_t>{7, 8}));

  // 8 + 3 = 11 runs past the 10 bytes. Construction accepts the range; the check comes when the
  // bytes are asked for.
  SharedBytes outside(shared, 8, 3);
  EXPECT_THROW(outside.as_bytes(), base::ThreadStop);
}

// A file whose writes accept nothing: the loop must fail instead of spinning.
class StuckFile final : public File {
 public:
  Result<std::size_t> read_at(std::span<std::uint8_t>, std::uint64_t) override { return 0; }
  Result<std::size_t> write_at(std::span<const std::uint8_t>, std::uint64_t) override { return 0; }
  Result<void> sync_data() override { return {}; }
  Result<void> sync_all() override { return {}; }
  Result<void> set_len(std::uint64_t) override { return {}; }
  Result<std::uint64_t> len() override { return 0; }
};

// Short and interrupted transfers are combined, since the loops must advance after the first kind
// and repeat the same range after the second.
TEST(StoragePositionalIo, LoopsOverShortAndInterruptedTransfers) {
  FaultFs fs;
  auto file = fs.open("/f", OpenOptions::create_truncate()).value();
  fs.set_max_io_per_call(3);
  // The budget of two interruptions is shared by reads and writes. The writes below come first and
  // use up both, so the read half of the test arms its own.
  fs.interrupt_next(op::kWrite | op::kRead, 2);
  auto data = bytes_of("hello, positional world");
  ASSERT_TRUE(write_all_at(*file, data, 5).has_value());
  auto stored = *fs.contents("/f");
  ASSERT_EQ(stored.size(), 5 + data.size());
  // Writing at offset 5 of an empty file leaves a gap, which must read back as zeros.
  EXPECT_EQ(std::vector<std::uint8_t>(stored.begin(), stored.begin() + 5),
            std::vector<std::uint8_t>(5, 0));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin() + 5));
  // Two interrupted calls plus ceil(23 / 3) = 8 partial writes.
  EXPECT_EQ(fs.calls(op::kWrite), 10u);

  fs.interrupt_next(op::kRead, 1);
  std::vector<std::uint8_t> back(data.size());
  ASSERT_TRUE(read_exact_at(*file, back, 5).has_value());
  EXPECT_EQ(back, data);

  std::vector<std::uint8_t> past_end(4);
  // The file holds 28 bytes, so a read at 26 gets 2 of the 4 wanted and then meets the end.
  // Running out halfway is an error, not a short success.
  auto eof = read_exact_at(*file, past_end, stored.size() - 2);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().source()->kind, IoError::Kind::UnexpectedEof);
  EXPECT_EQ(eof.error().to_string(), "storage I/O error: failed to fill whole buffer");

  StuckFile stuck;
  auto zero = write_all_at(stuck, data, 0);
  ASSERT_FALSE(zero.has_value());
  // A write that makes no progress has its own kind, distinct from the end-of-file kind of a read.
  EXPECT_EQ(zero.error().source()->kind, IoError::Kind::WriteZero);
  EXPECT_EQ(zero.error().to_string(), "storage I/O error: failed to write whole buffer");
}

TEST(StorageFaultFs, FailsTheNthMatchingCallAndChangesNothing) {
  FaultFs fs;
  ASSERT_TRUE(fs.create_dir_all("/db/sst", 0700).has_value());
  auto wal = fs.open("/db/wal.log", OpenOptions::read_write_create()).value();
  auto other = fs.open("/db/other", OpenOptions::read_write_create()).value();
  // Both the operation and the path must match for a call to count towards nth, so the write to
  // /db/other between the two log writes does not use up a turn.
  fs.add_fault({.ops = op::kWrite, .nth = 2, .error = ENOSPC, .path_contains = "wal.log"});

  ASSERT_TRUE(write_all_at(*wal, bytes_of("one"), 0).has_value());
  ASSERT_TRUE(write_all_at(*other, bytes_of("not counted"), 0).has_value());
  auto second = write_all_at(*wal, bytes_of("two"), 3);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "storage I/O error: No space left on device (os error 28)");
  // The failed write left no partial bytes, so the retry at offset 3 can continue from a known
  // state.
  EXPECT_EQ(*fs.contents("/db/wal.log"), bytes_of("one"));
  ASSERT_TRUE(write_all_at(*wal, bytes_of("two"), 3).has_value());  // only the 2nd call fails
  EXPECT_EQ(*fs.contents("/db/wal.log"), bytes_of("onetwo"));

  // A sticky fault goes on failing after its first hit, and kAnySync covers file and directory
  // flushes alike: the data flush and the directory flush both report EIO until the faults are
  // cleared.
  fs.add_fault({.ops = op::kAnySync, .nth = 1, .error = EIO, .sticky = true});
  EXPECT_EQ(wal->sync_data().error().source()->code, EIO);
  EXPECT_EQ(fs.sync_dir("/db").error().source()->code, EIO);
  fs.clear_faults();
  EXPECT_TRUE(wal->sync_data().has_value());
  EXPECT_EQ(fs.mode("/db/sst"), 0700u);
}

TEST(StorageFaultFs, CrashKeepsOnlySyncedBytesAndFlushedNames) {
  FaultFs fs;
  // kLose drops whatever was not flushed, which makes the outcome exact; the default model is
  // exercised over many seeds further down.
  fs.set_crash_model({.fate = CrashModel::Fate::kLose});
  fs.put_dir("/db", 0700);
  auto log = fs.open("/db/wal.log", OpenOptions::read_write_create()).value();
  // Flushing the directory now makes the name wal.log durable. Without it the later data flush
  // would save bytes that no path leads to, as happens to /db/fresh below.
  ASSERT_TRUE(fs.sync_dir("/db").has_value());
  ASSERT_TRUE(write_all_at(*log, bytes_of("durable"), 0).has_value());
  ASSERT_TRUE(log->sync_data().has_value());
  ASSERT_TRUE(write_all_at(*log, bytes_of("+lost"), 7).has_value());

  // A new file that was flushed but whose name was not, and a rename that was never flushed.
  auto fresh = fs.open("/db/fresh", OpenOptions::read_write_create()).value();
  ASSERT_TRUE(write_all_at(*fresh, bytes_of("x"), 0).has_value());
  ASSERT_TRUE(fresh->sync_all().has_value());
  ASSERT_TRUE(fs.rename("/db/wal.log", "/db/wal.log.seg.000001").has_value());

  fs.crash();
  // The unflushed rename is undone, so the log is back under its old name, without the five bytes
  // written after its last flush.
  EXPECT_EQ(fs.contents("/db/wal.log"), bytes_of("durable"));
  EXPECT_FALSE(fs.contents("/db/wal.log.seg.000001").has_value());
  EXPECT_FALSE(fs.contents("/db/fresh").has_value());
  EXPECT_EQ(log->len().error().source()->code, EIO);  // handles died with the process

  // The same steps with the directory flushed survive.
  auto again = fs.open("/db/fresh", OpenOptions::read_write_create()).value();
  ASSERT_TRUE(write_all_at(*again, bytes_of("y"), 0).has_value());
  ASSERT_TRUE(again->sync_data().has_value());
  ASSERT_TRUE(fs.rename("/db/wal.log", "/db/wal.log.seg.000001").has_value());
  // One directory flush covers both pending changes: the new entry and the rename, including the
  // disappearance of the old name.
  ASSERT_TRUE(fs.sync_dir("/db").has_value());
  fs.crash();
  EXPECT_EQ(fs.contents("/db/fresh"), bytes_of("y"));
  EXPECT_EQ(fs.contents("/db/wal.log.seg.000001"), bytes_of("durable"));
  EXPECT_FALSE(fs.contents("/db/wal.log").has_value());
}

// Unsynced bytes of one file after a crash, page by page, over many seeds: what a disk may do.
TEST(StorageFaultFs, CrashKeepsSyncedBytesAndEachUnsyncedPageWholeLostOrTorn) {
  constexpr std::size_t kPage = kCrashPageBytes;
  constexpr std::size_t kPages = 8;
  struct Seen {
    bool kept = false, lost = false, out_of_order = false, torn = false, short_len = false;
  };
  // The lambda returns a Seen, so it uses EXPECT: the ASSERT macros return without a value and
  // compile only in functions returning void.
  auto run = [&](CrashModel model) -> Seen {
    Seen seen;
    // The flags accumulate over the 64 seeds. A flag expected true needs one seed that shows it; a
    // flag expected false must hold for all of them.
    for (std::uint64_t seed = 1; seed <= 64; ++seed) {
      FaultFs fs;
      model.seed = seed;
      fs.set_crash_model(model);
      fs.put_dir("/db");
      auto f = fs.open("/db/f", OpenOptions::read_write_create()).value();
      EXPECT_TRUE(fs.sync_dir("/db").has_value());
      // Half a page synced; then the rest of it and eight more pages, never synced.
      std::vector<std::uint8_t> synced(kPage / 2, 's');
      EXPECT_TRUE(write_all_at(*f, synced, 0).has_value());
      EXPECT_TRUE(f->sync_data().has_value());
      std::vector<std::uint8_t> fresh(kPage * kPages + kPage / 2);
      // The filler is a letter from 'a' to 'i', never zero, so a zero byte can only mean lost
      // data. The data starts half a page in, so file page 1 holds half a page of 'a' and then
      // half of 'b'.
      for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = 'a' + (i / kPage) % 26;
      EXPECT_TRUE(write_all_at(*f, fresh, kPage / 2).has_value());
      fs.crash();

      auto got = fs.contents("/db/f").value();
      // The length either stayed at the synced half page or grew to the full nine pages; nothing
      // in between is allowed.
      EXPECT_TRUE(got.size() == synced.size() || got.size() == synced.size() + fresh.size());
      seen.short_len |= got.size() == synced.size();
      EXPECT_TRUE(std::equal(synced.begin(), synced.end(), got.begin())) << seed;
      bool lost_before = false;
      for (std::size_t page = 0; page * kPage < got.size(); ++page) {
        // Page 0 is judged from its unsynced half on, since the synced half must survive in every
        // case.
        std::size_t begin = page == 0 ? synced.size() : page * kPage;
        std::size_t end = std::min(got.size(), (page + 1) * kPage);
        std::size_t new_sectors = 0, sectors = 0;
        for (std::size_t sector = begin; sector < end; sector += kCrashSectorBytes) {
          std::size_t sector_end = std::min(end, sector + kCrashSectorBytes);
          auto is_new = [&](std::size_t i) { return got[i] == fresh[i - synced.size()]; };
          bool first_new = is_new(sector);
          // The first byte decides whether the sector counts as new, and the rest must agree. A
          // byte that is not new must be zero, which is what the extended file held there before
          // the write.
          for (std::size_t i = sector; i < sector_end; ++i) {
            if (is_new(i) != first_new || (!is_new(i) && got[i] != 0)) {
              ADD_FAILURE() << "seed " << seed << " byte " << i << ": sectors are whole, lost "
                            << "bytes read back as before";
              return seen;
            }
          }
          ++sectors;
          new_sectors += first_new;
        }
        // With 8 sectors in a page, 8 new ones mean kept, 0 mean lost, and 3 mean torn, which only
        // a model with torn_pages may produce.
        bool kept = new_sectors == sectors, lost = new_sectors == 0;
        if (!kept && !lost) {
          seen.torn = true;
          EXPECT_TRUE(model.torn_pages);
        }
        // A fully kept page after one that was lost or torn shows that pages reached the disk out
        // of order. The test must precede the update below, so that a page is compared with
        // earlier ones only.
        if (kept && lost_before) seen.out_of_order = true;
        lost_before |= !kept;
        seen.kept |= kept;
        seen.lost |= lost;
      }
    }
    return seen;
  };
  // The default model loses whole pages in any order and may leave the file short, but does not
  // tear a page.
  Seen any = run({});
  EXPECT_TRUE(any.kept && any.lost && any.out_of_order && any.short_len);
  EXPECT_FALSE(any.torn);
  // With in_order, the pages after the first incomplete one may not survive whole, though that one
  // may be torn.
  Seen ordered = run({.torn_pages = true, .in_order = true});
  EXPECT_TRUE(ordered.kept && ordered.lost && ordered.torn);
  EXPECT_FALSE(ordered.out_of_order);
  Seen kept = run({.fate = CrashModel::Fate::kKeep});
  EXPECT_TRUE(kept.kept && !kept.lost && !kept.short_len);
}

// A directory entry, made or removed, is on disk only once its parent is flushed, and a
// directory takes what is in it along.
TEST(StorageFaultFs, DirectoriesSurviveACrashOnlyOnceTheirParentIsFlushed) {
  FaultFs fs;
  // Flushes the file and its own directory but no ancestor, which leaves those flushes to each
  // case. A failed ASSERT in here leaves the lambda, not the test.
  auto make = [&](const std::string& dir) {
    ASSERT_TRUE(fs.create_dir_all(dir, 0700).has_value());
    auto f = fs.open(dir + "/f", OpenOptions::read_write_create()).value();
    ASSERT_TRUE(write_all_at(*f, bytes_of("data"), 0).has_value());
    ASSERT_TRUE(f->sync_all().has_value());
    ASSERT_TRUE(fs.sync_dir(dir).has_value());
  };
  make("/a/b/c");
  ASSERT_TRUE(fs.sync_dir("/a").has_value());  // b is in a, but a is not in "/"
  fs.crash();
  // One missing link at the top is enough: the flushed file, c and b all go with /a.
  EXPECT_FALSE(fs.exists("/a"));
  EXPECT_FALSE(fs.contents("/a/b/c/f"));

  make("/a/b/c");
  // Each flush saves one link of the chain: a in "/", b in /a, c in /a/b. The entry f in c was
  // flushed by make.
  for (const char* dir : {"/", "/a", "/a/b"}) ASSERT_TRUE(fs.sync_dir(dir).has_value());
  fs.crash();
  EXPECT_EQ(fs.contents("/a/b/c/f"), bytes_of("data"));
  EXPECT_EQ(fs.mode("/a/b"), 0700u);

  // Removed without flushing the parent: back after the crash; flushed: gone.
  ASSERT_TRUE(fs.remove_dir_all("/a/b").has_value());
  EXPECT_FALSE(fs.exists("/a/b/c/f"));
  fs.crash();
  EXPECT_EQ(fs.contents("/a/b/c/f"), bytes_of("data"));
  ASSERT_TRUE(fs.remove_dir_all("/a/b").has_value());
  // The new b reuses the name but must not inherit the old one's contents: after the crash c is
  // gone and the listing is empty, so entries belong to the directory, not to its path.
  ASSERT_TRUE(fs.create_dir_all("/a/b", 0700).has_value());  // another directory of that name
  ASSERT_TRUE(fs.sync_dir("/a").has_value());
  fs.crash();
  EXPECT_TRUE(fs.exists("/a/b"));
  EXPECT_FALSE(fs.exists("/a/b/c"));
  EXPECT_EQ(fs.list_dir("/a/b").value(), std::vector<std::string>{});
}

TEST(StorageFaultFs, DurableDirectoryCreationFlushesEveryNewEntry) {
  // The three starts leave three, two and one directories to make. From nothing, the flushed
  // parents are "/", "/data" and "/data/t1".
  for (const char* existing : {"", "/data", "/data/t1"}) {
    SCOPED_TRACE(existing);
    FaultFs fs;
    if (*existing) fs.put_dir(existing);
    std::uint64_t before = fs.calls(op::kSyncDir);
    ASSERT_TRUE(create_dir_all_durably(fs, "/data/t1/sst", 0700).has_value());
    // One flush per new directory's parent, and always the target's own parent.
    std::uint64_t made = *existing == '\0' ? 3 : std::string(existing) == "/data" ? 2 : 1;
    EXPECT_EQ(fs.calls(op::kSyncDir) - before, made);
    fs.crash();
    EXPECT_TRUE(fs.exists("/data/t1/sst"));
    EXPECT_EQ(fs.mode("/data/t1/sst"), 0700u);
  }
  FaultFs fs;
  // The flush of "/" does not match this path, but that of "/data", the parent of the new t1,
  // does; its failure must reach the caller.
  fs.add_fault({.ops = op::kSyncDir, .path_contains = "/data"});
  EXPECT_FALSE(create_dir_all_durably(fs, "/data/t1", 0700).has_value());
}

TEST(StorageFaultFs, DurableReplacementLeavesOldFileWhenAnyStepFails) {
  FaultFs fs;
  std::vector<std::uint8_t> old_bytes = bytes_of("old");
  fs.put_file("/db/sst/MANIFEST", old_bytes);
  // Each round stops the replacement at a later step, all of them before the new file takes over
  // the name, so the old bytes must still be there after the crash.
  for (std::uint32_t failing : {op::kWrite, op::kSyncAll, op::kRename}) {
    fs.add_fault({.ops = failing, .nth = 1, .error = EIO});
    EXPECT_FALSE(
        replace_file_durably(fs, "/db/sst/MANIFEST", "/db/sst/MANIFEST.tmp", bytes_of("new"), 0600)
            .has_value());
    fs.clear_faults();
    fs.crash();
    EXPECT_EQ(fs.contents("/db/sst/MANIFEST"), old_bytes);
  }
  ASSERT_TRUE(
      replace_file_durably(fs, "/db/sst/MANIFEST", "/db/sst/MANIFEST.tmp", bytes_of("new"), 0600)
          .has_value());
  fs.crash();
  EXPECT_EQ(fs.contents("/db/sst/MANIFEST"), bytes_of("new"));
  // The mode comes with the renamed temporary file, not from the file it replaced.
  EXPECT_EQ(fs.mode("/db/sst/MANIFEST"), 0600u);
  EXPECT_FALSE(fs.contents("/db/sst/MANIFEST.tmp").has_value());
}

TEST(StorageFaultFs, RemoveFilesTakesSidecarsAndIgnoresMissingOnes) {
  FaultFs fs;
  fs.put_file("/db/sst/00000000000000000001.sst", bytes_of("t1"));
  fs.put_file("/db/sst/00000000000000000001.sst.stamps", bytes_of("s1"));
  fs.put_file("/db/sst/00000000000000000002.sst", bytes_of("t2"));
  fs.put_file("/db/sst/00000000000000000003.sst", bytes_of("t3"));
  // The first table has a sidecar, the second has none and the last does not exist at all, yet the
  // call reports nothing; the unlisted third table stays.
  remove_files(fs, {"/db/sst/00000000000000000001.sst", "/db/sst/00000000000000000002.sst",
                    "/db/sst/00000000000000000009.sst"});
  auto names = fs.list_dir("/db/sst").value();
  EXPECT_EQ(names, std::vector<std::string>{"00000000000000000003.sst"});
}

// The real file system behind the same interface, in a temporary directory.
TEST(StorageOsFileSystem, PrimitivesWorkOnRealFiles) {
  auto fs = default_file_system();
  // The process id keeps concurrent runs apart; leftovers of an earlier run with the same id are
  // removed first, and failure of that is ignored because normally nothing is there.
  std::string root = ::testing::TempDir() + "kvoril_posfile_" + std::to_string(::getpid());
  (void)fs->remove_dir_all(root);
  ASSERT_TRUE(fs->create_dir_all(root + "/a/b", 0700).has_value());
  EXPECT_TRUE(fs->stat(root + "/a/b")->is_dir);

  // The mask is fixed so that the mode check below does not depend on the caller's environment:
  // 0600 with 022 masked out is still 0600. It applies to the whole process, so it is restored
  // right after the open.
  mode_t old_mask = ::umask(022);
  auto file = fs->open(root + "/a/key", OpenOptions::create_truncate(0600)).value();
  ::umask(old_mask);
  ASSERT_TRUE(write_all_at(*file, bytes_of("abcdef"), 0).has_value());
  ASSERT_TRUE(file->set_len(8).has_value());
  ASSERT_TRUE(file->sync_all().has_value());
  EXPECT_EQ(file->len().value(), 8u);
  EXPECT_EQ(fs->stat(root + "/a/key")->mode, 0600u);
  // set_len extended six bytes to eight with zeros. The explicit length is needed because a string
  // built from the literal alone would stop at the first zero.
  EXPECT_EQ(read_file(*fs, root + "/a/key").value(), bytes_of(std::string("abcdef\0\0", 8)));

  ASSERT_TRUE(fs->hard_link(root + "/a/key", root + "/a/link").has_value());
  ASSERT_TRUE(fs->rename(root + "/a/link", root + "/a/b/moved").has_value());
  ASSERT_TRUE(fs->sync_dir(root + "/a").has_value());
  auto names = fs->list_dir(root + "/a").value();
  // list_dir promises no order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "key"}));
  // The moved name is a hard link to the same file as key, hence the same size of 8.
  EXPECT_EQ(fs->stat(root + "/a/b/moved")->size, 8u);

  auto missing = fs->open(root + "/nope", OpenOptions::read_only());
  EXPECT_EQ(missing.error().source()->code, ENOENT);
  ASSERT_TRUE(fs->remove_file(root + "/a/key").has_value());
  ASSERT_TRUE(fs->remove_dir_all(root).has_value());
  EXPECT_FALSE(fs->exists(root));
}

}  // namespace
}  // namespace kvoril_storage::posfile
