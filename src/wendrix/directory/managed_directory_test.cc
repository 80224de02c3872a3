/*
 * Checks that ManagedDirectory keeps its list of files in step with what is stored, using an
 * in-memory RamDirectory and often a FaultDirectory between the two that counts calls, injects
 * errors or pauses an operation. The tests write through the managed layer and then look beneath
 * it, at the raw bytes, at a crashed copy or at a second wrap of the same storage. That works
 * because clones made by box_clone share their files, call counts and planned faults with the
 * handle the test keeps. Where earlier steps have already made calls, a test notes the count first
 * and checks the difference.
 */
#include "wendrix/directory/managed_directory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wendrix/directory/fault_directory.h"
#include "wendrix/directory/footer.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix_common/log.h"

namespace wendrix::directory {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

Bytes bytes_of(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The managed layer gets a clone, so the caller's own handle stays usable for counting calls and
// planting faults. EXPECT is used because ASSERT cannot return from a function that yields a
// value; error() is evaluated only when the check fails.
ManagedDirectory wrap(const Directory& dir) {
  auto managed = ManagedDirectory::wrap(dir.box_clone());
  EXPECT_TRUE(managed.has_value()) << managed.error().to_string();
  return std::move(*managed);
}

// An ASSERT that fails here leaves only this helper, so the calling test goes on with its next
// line.
void write_file(const Directory& dir, const std::filesystem::path& path, std::string_view body) {
  auto stream = dir.open_write(path);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  ASSERT_TRUE((*stream)->write_str(body).has_value());
  ASSERT_TRUE(wendrix_common::terminate(std::move(*stream)).has_value());
}

std::string managed_list(const RamDirectory& ram) {
  auto bytes = ram.file_bytes(MANAGED_FILEPATH);
  return bytes ? text(*bytes) : "<none>";
}

TEST(ManagedDirectoryTest, FirstRegistrationWritesTheListAndSyncsTheFolderOnce) {
  RamDirectory ram;
  FaultDirectory counted(ram.box_clone());
  ManagedDirectory managed = wrap(counted);
  // Wrapping alone leaves the storage untouched; the list file appears with the first
  // registration.
  EXPECT_EQ(managed_list(ram), "<none>");
  EXPECT_EQ(counted.calls(FaultOp::kAtomicWrite), 0u);

  write_file(managed, "a.idx", "");
  EXPECT_EQ(managed_list(ram), "[\"a.idx\"]\n");
  // The one folder sync belongs to the first registration; the save for b.idx below must leave the
  // count at 1.
  EXPECT_EQ(counted.calls(FaultOp::kSyncDirectory), 1u);
  // Durable as soon as the file exists: a crash now keeps the list.
  EXPECT_EQ(text(*ram.crashed_copy().file_bytes(MANAGED_FILEPATH)), "[\"a.idx\"]\n");

  write_file(managed, "b.idx", "x");
  EXPECT_EQ(managed_list(ram), "[\"a.idx\",\"b.idx\"]\n");
  EXPECT_EQ(counted.calls(FaultOp::kSyncDirectory), 1u);

  // Registering a known name saves nothing.
  ASSERT_TRUE(managed.atomic_write("meta.json", bytes_of("{}")).has_value());
  // Taken once meta.json is registered, so the next write costs one atomic_write, its own. The
  // first write of a new name costs two: the list, then the file.
  const std::size_t saves = counted.calls(FaultOp::kAtomicWrite);
  ASSERT_TRUE(managed.atomic_write("meta.json", bytes_of("{ }")).has_value());
  EXPECT_EQ(counted.calls(FaultOp::kAtomicWrite), saves + 1);
  EXPECT_EQ(managed.list_managed_files(),
            (std::set<std::filesystem::path>{"a.idx", "b.idx", "meta.json"}));
}

TEST(ManagedDirectoryTest, SeveralFilesAreListedWithOneSave) {
  RamDirectory ram;
  FaultDirectory counted(ram.box_clone());
  ManagedDirectory managed = wrap(counted);
  write_file(managed, "a.idx", "");
  const std::size_t saves = counted.calls(FaultOp::kAtomicWrite);
  // Only b.idx and c.idx are new here: a.idx is listed already and .lock is a dot name, so four
  // paths add two names with one save.
  const std::vector<std::filesystem::path> batch = {"a.idx", "b.idx", ".lock", "c.idx"};
  ASSERT_TRUE(managed.register_files_as_managed(batch).has_value());
  EXPECT_EQ(counted.calls(FaultOp::kAtomicWrite), saves + 1);
  EXPECT_EQ(managed_list(ram), "[\"a.idx\",\"b.idx\",\"c.idx\"]\n");
  // Creating the listed files saves nothing more.
  write_file(managed, "b.idx", "x");
  write_file(managed, "c.idx", "y");
  EXPECT_EQ(counted.calls(FaultOp::kAtomicWrite), saves + 1);

  // A failed save lists none of the batch, neither on disk nor in memory.
  counted.fail_nth(FaultOp::kAtomicWrite, 1, Fault::os_error(EIO));
  // a.idx sits in the refused batch too, but it was listed before, so undoing the batch must not
  // take it off the list.
  const std::vector<std::filesystem::path> refused = {"d.idx", "a.idx", "e.idx"};
  ASSERT_FALSE(managed.register_files_as_managed(refused).has_value());
  EXPECT_EQ(managed_list(ram), "[\"a.idx\",\"b.idx\",\"c.idx\"]\n");
  EXPECT_EQ(managed.list_managed_files(),
            (std::set<std::filesystem::path>{"a.idx", "b.idx", "c.idx"}));
  // A bad name refuses the whole batch before anything is saved.
  const std::vector<std::filesystem::path> bad = {"f.idx", "../g.idx"};
  // f.idx is a valid name by itself; it stays unlisted because "../g.idx" in the same call is not
  // a plain file name.
  EXPECT_FALSE(managed.register_files_as_managed(bad).has_value());
  EXPECT_FALSE(managed.list_managed_files().contains("f.idx"));
}

// Registrations made while a save is held share the next save; when that one fails, each of
// them gets the error and none of their names is listed, while the held one still succeeds.
TEST(ManagedDirectoryTest, RegistrationsWaitingForASaveShareTheNext) {
  RamDirectory ram;
  FaultDirectory dir(ram.box_clone());
  ManagedDirectory managed = wrap(dir);
  write_file(managed, "a.idx", "");
  using Paths = std::vector<std::filesystem::path>;
  // The paths move into the thread, while the result is written through a reference to the
  // caller's optional. That optional must outlive the thread and may be read only after join().
  const auto register_in_thread = [&](Paths paths, std::optional<IoResult<void>>& out) {
    return std::thread([&managed, paths = std::move(paths), &out] {
      out = managed.register_files_as_managed(paths);
    });
  };
  const auto all_files = [&] { return managed.list_managed_files(); };

  // Both rounds use the same directory, so the tag keeps the names new: b1.idx in the first,
  // b2.idx in the second. A repeated name would need no save and upset the counts.
  for (const bool is_shared_save_failing : {false, true}) {
    SCOPED_TRACE(is_shared_save_failing ? "shared save fails" : "shared save succeeds");
    const std::string tag = is_shared_save_failing ? "2" : "1";
    const std::size_t saves = dir.calls(FaultOp::kAtomicWrite);
    // The pause has to be in place before the first thread starts, or its save could run through
    // without stopping.
    auto held = dir.pause_at("atomic_write:.managed.json");
    std::optional<IoResult<void>> first, second, third;
    std::thread t1 = register_in_thread({"b" + tag + ".idx"}, first);
    // Going on only when the first save has been reached ensures that the two later calls find a
    // save under way and have to queue.
    ASSERT_TRUE(held->wait_arrived(std::chrono::seconds(10)));
    std::thread t2 = register_in_thread({"c" + tag + ".idx", "d" + tag + ".idx"}, second);
    // .skip is never listed, yet its call still waits for e.idx and gets that save's result.
    std::thread t3 = register_in_thread({"e" + tag + ".idx", ".skip"}, third);
    // Planted while the first save is already held, so the error hits the following atomic_write,
    // the shared one, and the first call still succeeds.
    if (is_shared_save_failing) dir.fail_nth(FaultOp::kAtomicWrite, 1, Fault::os_error(EIO));
    // Let both reach the queue before the held save ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held->resume();
    t1.join();
    t2.join();
    t3.join();
    EXPECT_TRUE(first->has_value());
    // One save for the b file and one shared by the c, d and e files. A failed save is counted as
    // well, so the difference is 2 in both rounds.
    EXPECT_EQ(dir.calls(FaultOp::kAtomicWrite), saves + 2);
    EXPECT_EQ(second->has_value(), !is_shared_save_failing);
    EXPECT_EQ(third->has_value(), !is_shared_save_failing);
    const std::set<std::filesystem::path> listed = all_files();
    EXPECT_TRUE(listed.contains("b" + tag + ".idx"));
    // The shared save covers names from two calls, so c, d and e must be listed together or not at
    // all.
    for (const std::string name : {"c", "d", "e"}) {
      EXPECT_EQ(listed.contains(name + tag + ".idx"), !is_shared_save_failing) << name;
    }
    // What is listed in memory is what the file holds.
    auto reloaded = ManagedDirectory::wrap(ram.box_clone());
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(reloaded->list_managed_files(), listed);
  }
}

// Many writers registering at once lose no name, and only the first save syncs the folder.
TEST(ManagedDirectoryTest, ConcurrentRegistrationsAreAllListed) {
  RamDirectory ram;
  FaultDirectory dir(ram.box_clone());
  ManagedDirectory managed = wrap(dir);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  // One slot per thread: the threads write to different elements, so the counters need no lock.
  // They are read after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&managed, &failures, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::vector<std::filesystem::path> paths = {
            std::to_string(t) + "-" + std::to_string(i) + ".idx",
            std::to_string(t) + "-" + std::to_string(i) + ".pos"};
        // Failures are counted rather than asserted here, since a fatal assertion inside the
        // lambda would end only that thread's work.
        if (!managed.register_files_as_managed(paths)) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  auto reloaded = ManagedDirectory::wrap(ram.box_clone());
  ASSERT_TRUE(reloaded.has_value());
  // 8 threads make 25 calls with 2 names apiece, so 400 different names must be in the file. A
  // save built from a stale copy of the list would drop some of them.
  EXPECT_EQ(reloaded->list_managed_files().size(), std::size_t{2 * kThreads * kPerThread});
  EXPECT_EQ(managed.list_managed_files(), reloaded->list_managed_files());
  EXPECT_EQ(dir.calls(FaultOp::kSyncDirectory), 1u);
}

TEST(ManagedDirectoryTest, DotNamesAreNeverManaged) {
  RamDirectory ram;
  ManagedDirectory managed = wrap(ram);
  // Dot names are written like other files but skip registration, whether they come through
  // open_write or atomic_write. With nothing registered, the list file itself is never created.
  write_file(managed, ".wendrix-writer.lock", "");
  ASSERT_TRUE(managed.atomic_write(".hidden", bytes_of("x")).has_value());
  EXPECT_EQ(managed_list(ram), "<none>");
  EXPECT_TRUE(managed.list_managed_files().empty());
  EXPECT_FALSE(is_managed(".managed.json"));
  EXPECT_TRUE(is_managed("a.idx"));
  EXPECT_TRUE(is_managed("x.y"));
  EXPECT_TRUE(is_managed(std::string("\x2e\xff", 2)));  // not UTF-8: managed
}

TEST(ManagedDirectoryTest, FilesGetTheFooterAndReadersSeeTheBodyOnly) {
  RamDirectory ram;
  ManagedDirectory managed = wrap(ram);
  write_file(managed, "empty.idx", "");
  // The body is 20000 + 3 = 20003 bytes, and the marker at its end shows below that the footer is
  // cut off at the right place.
  write_file(managed, "big.store", std::string(20000, 'q') + "end");
  // An empty body still gets a complete footer, so these 85 bytes are all footer.
  EXPECT_EQ(ram.file_bytes("empty.idx")->size(), 85u);
  for (const char* name : {"empty.idx", "big.store"}) {
    const std::vector<std::uint8_t> raw = *ram.file_bytes(name);
    ASSERT_GE(raw.size(), 4u);
    // The last four bytes are the same for both files, whatever the body holds.
    EXPECT_EQ(std::vector<std::uint8_t>(raw.end() - 4, raw.end()),
              (std::vector<std::uint8_t>{0x39, 0x05, 0x00, 0x00}))
        << name;
    // value_or(false) turns a read error into a failed check instead of an access to a missing
    // value.
    EXPECT_EQ(managed.validate_checksum(name).value_or(false), true) << name;
  }
  auto body = managed.open_read("big.store");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->len(), 20003u);
  EXPECT_EQ(body->read_bytes()->as_string_view().substr(20000), "end");
  // The handle has to hide the footer as well, not only the slice from open_read, so both report
  // 20003 bytes.
  auto handle = managed.get_file_handle("big.store");
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ((*handle)->len(), 20003u);
}

TEST(ManagedDirectoryTest, OpenReadRefusesUnsupportedIndexFormats) {
  RamDirectory ram;
  ManagedDirectory managed = wrap(ram);
  for (std::uint32_t format : {3u, 4u, 5u, 6u, 7u, 8u}) {
    const std::string name = "f" + std::to_string(format);
    // The file is put together by hand to choose the format number: body, footer JSON, length of
    // that JSON, then the four closing bytes.
    Footer footer{Version{1, 2, 3, format}, 0};
    std::string json = footer.to_json();
    std::string file = "body" + json;
    const auto len = static_cast<std::uint32_t>(json.size());
    // The length is stored low byte first; a JSON text of 77 bytes would give 4d 00 00 00.
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(len >> (8 * i)));
    // The explicit length 4 keeps the zero bytes, at which a plain C string would end.
    file += std::string("\x39\x05\x00\x00", 4);
    ASSERT_TRUE(ram.atomic_write(name, bytes_of(file)).has_value());
    auto read = managed.open_read(name);
    // Formats 4 to 7 can be read. The loop also tries 3 and 8, the nearest values outside that
    // range on either side.
    if (format >= 4 && format <= 7) {
      ASSERT_TRUE(read.has_value()) << format;
      EXPECT_EQ(read->len(), 4u);
    } else {
      ASSERT_FALSE(read.has_value()) << format;
      auto* incompatible = std::get_if<OpenReadError::IncompatibleIndex>(&read.error().value);
      ASSERT_NE(incompatible, nullptr) << read.error().debug_string();
      auto& mismatch =
          std::get<Incompatibility::FormatMismatch>(incompatible->incompatibility.value);
      // The error carries both versions: the one of the running library and the one read from the
      // file's footer.
      EXPECT_EQ(mismatch.running_version, VERSION);
      EXPECT_EQ(mismatch.stored_version, footer.version);
    }
  }
  // A file too short for a footer names the path.
  ASSERT_TRUE(ram.atomic_write("short", bytes_of("ab")).has_value());
  // Two bytes cannot even hold the four closing bytes, so the read fails before any JSON is looked
  // at, and the error names the requested path.
  auto read = managed.open_read("short");
  ASSERT_FALSE(read.has_value());
  auto* io = std::get_if<OpenReadError::IoError>(&read.error().value);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->filepath, "short");
  EXPECT_EQ(io->io_error->message, "File corrupted. The file is smaller than 4 bytes (len=2).");
}

TEST(ManagedDirectoryTest, ValidateChecksumFindsOneChangedByte) {
  RamDirectory ram;
  ManagedDirectory managed = wrap(ram);
  write_file(managed, "seg.idx", "some postings bytes");
  EXPECT_EQ(managed.validate_checksum("seg.idx"), true);
  // The raw copy includes the footer, which goes back unchanged and so still holds the CRC of the
  // old body.
  std::vector<std::uint8_t> raw = *ram.file_bytes("seg.idx");
  // Index 3 lies in the 19-byte body, not in the footer: "some" becomes "somd".
  raw[3] ^= 0x01;
  ASSERT_TRUE(ram.delete_file("seg.idx").has_value());
  ASSERT_TRUE(ram.atomic_write("seg.idx", raw).has_value());
  // Comparing with false passes only when a value is present and false; an error would not compare
  // equal. A mismatch is thus a normal result, while a missing file is an error.
  EXPECT_EQ(managed.validate_checksum("seg.idx"), false);
  auto missing = managed.validate_checksum("none.idx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(std::holds_alternative<OpenReadError::FileDoesNotExist>(missing.error().value));
}

TEST(ManagedDirectoryTest, DamagedListFailsWrap) {
  struct Case {
    std::string list;
    std::string message;  // empty: only the prefix and suffix are checked
  };
  // The first four lists fail while being parsed: a map, a number among the names, text after the
  // array, an array left open. The other five parse, but hold a name that is not a plain file
  // name, and loading stops at that name. The last one shows that names are checked after JSON
  // escapes are resolved, since its zero byte comes from an escape.
  const std::vector<Case> cases = {
      {"{\"a.idx\":1}", ""},
      {"[\"a.idx\",5]", ""},
      {"[\"a.idx\"] []", ""},
      {"[\"a.idx\"", ""},
      {"[\"../outside\"]", "Managed file lists an invalid file name \"../outside\""},
      {"[\"/etc/passwd\"]", "Managed file lists an invalid file name \"/etc/passwd\""},
      {"[\"..\"]", "Managed file lists an invalid file name \"..\""},
      {"[\"\"]", "Managed file lists an invalid file name \"\""},
      {"[\"a\\u0000b\"]", "Managed file lists an invalid file name \"a\\0b\""},
  };
  // Ends before the position, which follows in the message and is checked separately below.
  const std::string map_error =
      "Managed file cannot be deserialized: Error(\"invalid type: map, expected a sequence\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write(MANAGED_FILEPATH, bytes_of(c.list)).has_value());
    auto managed = ManagedDirectory::wrap(ram.box_clone());
    ASSERT_FALSE(managed.has_value());
    const DataCorruption* corruption = managed.error().data_corruption();
    ASSERT_NE(corruption, nullptr) << managed.error().to_string();
    // The error points at the list file, not at the name found in it.
    EXPECT_EQ(corruption->path, std::optional<std::filesystem::path>(MANAGED_FILEPATH));
    if (c.list.starts_with("{")) {
      EXPECT_TRUE(corruption->message.starts_with(map_error)) << corruption->message;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(corruption->message, c.message);
    } else {
      EXPECT_TRUE(corruption->message.starts_with("Managed file cannot be deserialized: Error(\""))
          << corruption->message;
      EXPECT_NE(corruption->message.find("\", line: 1, column: "), std::string::npos);
      EXPECT_TRUE(corruption->message.ends_with(". ")) << corruption->message;
    }
  }
}

TEST(ManagedDirectoryTest, ListWithBlanksAndRepeatsLoads) {
  RamDirectory ram;
  ASSERT_TRUE(
      ram.atomic_write(MANAGED_FILEPATH, bytes_of(" \n\t[\"b\", \"a\",\"b\"]\r\n\n ")).has_value());
  // Loading accepts blanks around and between the parts, although saving writes a compact array.
  // The repeated "b" collapses in the set, and the names come out sorted.
  ManagedDirectory managed = wrap(ram);
  EXPECT_EQ(managed.list_managed_files(), (std::set<std::filesystem::path>{"a", "b"}));
  EXPECT_EQ(managed.debug_string(),
            "ManagedDirectory { directory: RamDirectory, meta_informations: MetaInformation { "
            "managed_paths: {\"a\", \"b\"} } }");
}

TEST(ManagedDirectoryTest, FailedListSaveCreatesNothingAndIsRetriedLater) {
  RamDirectory ram;
  FaultDirectory faulty(ram.box_clone());
  ManagedDirectory managed = wrap(faulty);
  // For a new name the list save is the first atomic_write, so this fault hits the list and not
  // the file.
  faulty.fail_nth(FaultOp::kAtomicWrite, 1, Fault::os_error(ENOSPC));
  auto stream = managed.open_write("a.idx");
  ASSERT_FALSE(stream.has_value());
  auto* io = std::get_if<OpenWriteError::IoError>(&stream.error().value);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->io_error->os_error, ENOSPC);
  // The error carries the path the caller asked for, although the operation that failed was the
  // write of the list.
  EXPECT_EQ(io->filepath, "a.idx");
  EXPECT_FALSE(ram.exists("a.idx").value());
  // The retry must save the list before the file exists, or a crash would leave it unlisted.
  write_file(managed, "a.idx", "data");
  EXPECT_EQ(managed_list(ram), "[\"a.idx\"]\n");

  // meta.json is not listed yet, so its list save comes first and takes the fault; the write of
  // the file itself must then not happen.
  faulty.fail_nth(FaultOp::kAtomicWrite, 1, Fault::os_error(EIO));
  auto meta = managed.atomic_write("meta.json", bytes_of("{}"));
  ASSERT_FALSE(meta.has_value());
  EXPECT_FALSE(ram.exists("meta.json").value());
}

TEST(ManagedDirectoryTest, ClonesShareOneList) {
  RamDirectory ram;
  ManagedDirectory managed = wrap(ram);
  std::unique_ptr<Directory> clone = managed.box_clone();
  // The clone registers the name, and the original sees it without reloading because both hold the
  // same list in memory.
  write_file(*clone, "from_clone.idx", "");
  EXPECT_EQ(managed.list_managed_files(), (std::set<std::filesystem::path>{"from_clone.idx"}));
}

TEST(ManagedDirectoryTest, GarbageCollectionDeletesWhatIsNotLiving) {
  RamDirectory ram;
  FaultDirectory counted(ram.box_clone());
  ManagedDirectory managed = wrap(counted);
  for (const char* name : {"a.idx", "b.idx", "c.idx", "d.idx"}) write_file(managed, name, name);
  ASSERT_TRUE(managed.delete_file("b.idx").has_value());
  EXPECT_EQ(managed.list_managed_files().size(), 4u);  // delete leaves the name listed

  // The count starts here, so the earlier delete of b.idx is not included. Collection goes through
  // the names in order: b.idx is the first attempt, although it is gone already, then c.idx, then
  // d.idx.
  counted.fail_nth(FaultOp::kDelete, 3, Fault::os_error(EACCES));  // the delete of d.idx
  wendrix_common::log::CaptureSink logs;
  auto result = managed.collect_garbage([] {
    // meta.json is living but was never registered; a living name that is not listed has no
    // effect.
    return std::set<std::filesystem::path>{"a.idx", "meta.json"};
  });
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // A listed file that is already missing counts as deleted, so that its name leaves the list.
  EXPECT_EQ(result->deleted_files, (std::vector<std::filesystem::path>{"b.idx", "c.idx"}));
  EXPECT_EQ(result->failed_to_delete_files, (std::vector<std::filesystem::path>{"d.idx"}));
  // d.idx keeps its entry because the file still exists; a later collection can try it again.
  EXPECT_EQ(managed_list(ram), "[\"a.idx\",\"d.idx\"]\n");
  EXPECT_FALSE(ram.exists("c.idx").value());
  EXPECT_TRUE(ram.exists("d.idx").value());
  using wendrix_common::log::Level;
  using wendrix_common::log::Record;
  const std::string target = "wendrix::directory::managed_directory";
  // There is no record for b.idx, since nothing was removed for it.
  EXPECT_EQ(logs.records_for(target),
            (std::vector<Record>{{Level::kInfo, target, "Garbage collect"},
                                 {Level::kInfo, target, "Deleted \"c.idx\""},
                                 {Level::kError, target, "Failed to delete \"d.idx\""}}));

  // Nothing deleted: no sync, no rewrite.
  const std::size_t syncs = counted.calls(FaultOp::kSyncDirectory);
  const std::size_t saves = counted.calls(FaultOp::kAtomicWrite);
  result = managed.collect_garbage([] {
    return std::set<std::filesystem::path>{"a.idx", "d.idx"};
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->deleted_files.empty());
  EXPECT_EQ(counted.calls(FaultOp::kSyncDirectory), syncs);
  EXPECT_EQ(counted.calls(FaultOp::kAtomicWrite), saves);
}

TEST(ManagedDirectoryTest, GarbageCollectionWithoutTheMetaLockDeletesNothing) {
  RamDirectory ram;
  FaultDirectory faulty(ram.box_clone());
  ManagedDirectory managed = wrap(faulty);
  write_file(managed, "a.idx", "");
  faulty.fail_nth(FaultOp::kAcquireLock, 1, Fault::os_error(EIO));
  // Shows whether the callback ran. The living files must be asked for under the meta lock, so
  // without the lock the question is not asked and no file is deleted.
  bool asked = false;
  auto result = managed.collect_garbage([&] {
    asked = true;
    return std::set<std::filesystem::path>{};
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), WendrixError::Kind::kLockFailure);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(ram.exists("a.idx").value());
}

// Crashes after every single step of a sequence of library writes: the list always parses, names
// every file that exists, and meta.json is always whole.
TEST(ManagedDirectoryTest, CrashAfterAnyStepKeepsEveryFileListedAndMetaWhole) {
  RamDirectory ram;
  ManagedDirectory managed = wrap(ram);
  // Written before the hook is set, so the file exists in every crashed copy and reading it in the
  // loop below always finds content.
  ASSERT_TRUE(managed.atomic_write("meta.json", bytes_of("old")).has_value());
  std::vector<std::string> steps;
  std::vector<RamDirectory> crashes;
  // The hook runs within the writes and stores one crashed copy per step; steps[i] names the step
  // after which crashes[i] was taken.
  ram.set_step_hook([&](std::string_view step) {
    steps.emplace_back(step);
    crashes.push_back(ram.crashed_copy());
  });
  write_file(managed, "a.idx", "aaaa");
  write_file(managed, "b.idx", "bbbb");
  ASSERT_TRUE(managed.sync_directory().has_value());
  ASSERT_TRUE(managed.atomic_write("meta.json", bytes_of("new")).has_value());
  // Removed before the vectors are examined, so that later work on ram adds no more copies.
  ram.set_step_hook({});
  // Keeps the loop from passing with few or no copies to look at.
  ASSERT_GE(crashes.size(), 15u);

  for (std::size_t i = 0; i < crashes.size(); ++i) {
    SCOPED_TRACE("crash after step " + std::to_string(i) + " " + steps[i]);
    const RamDirectory& crashed = crashes[i];
    auto reopened = ManagedDirectory::wrap(crashed.box_clone());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    const auto listed = reopened->list_managed_files();
    for (const std::string& name : crashed.file_names()) {
      if (name.starts_with(".")) continue;
      // Checked in one direction only: a file that exists must be listed, while a listed file may
      // be missing after a crash between the list save and the creation.
      EXPECT_TRUE(listed.contains(name)) << name;
    }
    const std::string meta = text(*crashed.file_bytes("meta.json"));
    EXPECT_TRUE(meta == "old" || meta == "new") << meta;
  }
  // atomic_write returned: the new content survives a crash.
  EXPECT_EQ(text(*ram.crashed_copy().file_bytes("meta.json")), "new");
  EXPECT_EQ(text(*crashes.back().file_bytes("meta.json")), "new");
}

}  // namespace
}  // namespace wendrix::directory
