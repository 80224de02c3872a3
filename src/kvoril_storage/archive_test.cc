/*
 * Checks the archive's promises about durability, identity and listing. Most tests run on a
 * posfile::FaultFs, which can fail a chosen operation and simulate a crash; one uses real
 * directories, because only those show whether a hard link or a copy was made. SegmentFixture
 * writes a small log and closes it as segment 1, store() archives that file, and stream() reads
 * records back for comparison. Other tests plant hand-written files in the archive directory to
 * reach states that store() does not leave when it succeeds.
 */
#include "kvoril_storage/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kvoril_storage/fault_fs.h"

namespace kvoril_storage::wal_archive {
namespace {

namespace fs = std::filesystem;
namespace op = posfile::op;
using wal::Bytes;
using wal::ByteView;
using wal::WalRecord;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A missing file turns into a readable text, so a failed comparison prints it instead of
// dereferencing an empty optional.
std::string text_of(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<missing>";
}

// A storage directory holding one closed segment with two records.
struct SegmentFixture {
  // If the log cannot be opened, the failure is recorded and `segment` stays empty. With a keyring
  // the log is written encrypted.
  explicit SegmentFixture(posfile::FileSystemRef fs, fs::path dir,
                          const crypto::Keyring* keyring = nullptr)
      : dir(std::move(dir)) {
    // The parameter `dir` hides the member and has been moved from, so the body must say
    // this->dir.
    EXPECT_TRUE(fs->create_dir_all(this->dir, 0700));
    auto o = wal::Wal::open(fs, this->dir, keyring, keyring != nullptr, 0);
    if (!o) {
      ADD_FAILURE() << o.error().to_string();
      return;
    }
    Bytes v = b("v1");
    // The stamps {10, 1} and {12, 0} are the ones the tests pass to store() as first and last;
    // change them together. The second record has no value, and must come back as nullopt.
    EXPECT_TRUE(o->wal->append_op({10, 1}, b("k1"), ByteView(v)));
    EXPECT_TRUE(o->wal->append_op({12, 0}, b("k2"), std::nullopt));
    // Closes the records written so far as segment 1, the same number that segment_path() is given
    // below.
    EXPECT_TRUE(o->wal->rotate(1));
    segment = wal::segment_path(this->dir / "wal.log", 1);
  }
  fs::path dir;
  fs::path segment;
};

// Collects every record by always asking to continue. On an error the test is marked failed, and
// the records read until then are returned.
std::vector<WalRecord> stream(posfile::FileSystem& fs, const fs::path& p,
                              const crypto::Keyring* keyring = nullptr) {
  std::vector<WalRecord> out;
  auto r = stream_segment(fs, p, keyring, [&](WalRecord&& rec) -> wal::Result<wal::Visit> {
    out.push_back(std::move(rec));
    return wal::Visit::kContinue;
  });
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

TEST(StorageWalArchive, StoreWritesSegmentAndMeta) {
  auto fs = std::make_shared<posfile::FaultFs>();
  fs->put_dir("/data/t1", 0700);
  SegmentFixture seg(fs, "/data/t1");
  auto archive = WalArchive::open(fs, "/archive", archive_name("/data/t1"));
  ASSERT_TRUE(archive);
  auto segment_bytes = fs->contents(seg.segment);
  std::uint64_t size = segment_bytes->size();
  // Nothing is stored yet, so stat on the .meta reports ENOENT and holds() gives kNothing.
  EXPECT_FALSE(archive->has(1, seg.segment));

  auto bytes = archive->store(seg.segment, 1, {10, 1}, {12, 0}, 1700000000000);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, size);
  EXPECT_EQ(fs->contents("/archive/t1/000001.wal"), segment_bytes);
  // The exact text matters, as it is the on-disk format: stamp {10, 1} has to appear as "10.1".
  EXPECT_EQ(text_of(fs->contents("/archive/t1/000001.meta")),
            "v=1\nseq=1\nmin=10.1\nmax=12.0\nbytes=" + std::to_string(*bytes) +
                "\narchived_at_ms=1700000000000\n");
  EXPECT_TRUE(archive->has(1, seg.segment));
  EXPECT_EQ(archive->segments(),
            (std::vector<ArchivedSegment>{
                {"/archive/t1/000001.wal", 1, {10, 1}, {12, 0}, *bytes, 1700000000000}}));
  EXPECT_EQ(
      stream(*fs, "/archive/t1/000001.wal"),
      (std::vector<WalRecord>{{b("k1"), b("v1"), {10, 1}}, {b("k2"), std::nullopt, {12, 0}}}));

  // Archived files and their names, the new archive directories included, survive a crash
  // right after store.
  fs->crash();
  EXPECT_EQ(fs->contents("/archive/t1/000001.wal"), segment_bytes);
  // has() reads the files again and does not consult known_, so this proves what survived on disk,
  // not what the handle remembers.
  EXPECT_TRUE(archive->has(1, seg.segment));
}

// Covers the branch of store() that copies when the link is refused.
TEST(StorageWalArchive, LinkFailureFallsBackToFlushedCopy) {
  auto fs = std::make_shared<posfile::FaultFs>();
  fs->put_dir("/data/t1", 0700);
  SegmentFixture seg(fs, "/data/t1");
  auto archive = WalArchive::open(fs, "/archive", "t1");
  ASSERT_TRUE(archive);
  // EXDEV is what a real link across file systems reports.
  fs->add_fault({.ops = op::kLink, .error = EXDEV});
  auto bytes = archive->store(seg.segment, 1, {10, 1}, {12, 0}, 5);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // The copy's contents and its name each need their own flush to be there after this.
  fs->crash();
  EXPECT_EQ(fs->contents("/archive/t1/000001.wal"), fs->contents(seg.segment));

  // A failure on the copy path is returned and leaves the segment unarchived.
  fs->add_fault({.ops = op::kLink, .error = EXDEV});
  // Fails the flush at the end of copy_file(), before any .meta is written, so number 2 must read
  // as not archived. The same segment serves again because the number comes from the argument, not
  // from the file.
  fs->add_fault({.ops = op::kSyncAll, .path_contains = "000002.wal"});
  EXPECT_FALSE(archive->store(seg.segment, 2, {10, 1}, {12, 0}, 5));
  EXPECT_FALSE(archive->has(2, seg.segment));
}

// Runs on the real file system, and is skipped where /dev/shm is missing or shares a device with
// /tmp.
TEST(StorageWalArchive, CrossFileSystemArchiveIsACopy) {
  char data_tmpl[] = "/tmp/kvoril-wal-archive-XXXXXX";
  char shm_tmpl[] = "/dev/shm/kvoril-wal-archive-XXXXXX";
  ASSERT_NE(mkdtemp(data_tmpl), nullptr);
  if (mkdtemp(shm_tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm";
  fs::path data = data_tmpl, shm = shm_tmpl;
  auto real = posfile::default_file_system();
  // The word `struct` is required, because the function stat() hides the type of the same name.
  struct stat data_st {
  }, shm_st{};
  ASSERT_EQ(::stat(data.c_str(), &data_st), 0);
  ASSERT_EQ(::stat(shm.c_str(), &shm_st), 0);
  // Equal device numbers would let the link succeed, and no copy would be made to look at.
  if (data_st.st_dev == shm_st.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";

  SegmentFixture seg(real, data / "t1");
  struct stat seg_st {
  }, arch_st{};
  ASSERT_EQ(::stat(seg.segment.c_str(), &seg_st), 0);
  // The first root lies on the other device and forces a copy; the second is beside the data and
  // allows a link.
  for (const fs::path& root : {shm, data / "archive"}) {
    auto archive = WalArchive::open(real, root, "t1");
    ASSERT_TRUE(archive) << archive.error().to_string();
    auto bytes = archive->store(seg.segment, 1, {10, 1}, {12, 0}, 99);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_EQ(*bytes, static_cast<std::uint64_t>(seg_st.st_size));
    ASSERT_EQ(::stat((root / "t1" / "000001.wal").c_str(), &arch_st), 0);
    // Inode numbers are unique only within one device, so both have to match.
    bool linked = arch_st.st_ino == seg_st.st_ino && arch_st.st_dev == seg_st.st_dev;
    EXPECT_EQ(linked, root != shm) << root;  // same file system: a hard link; else a copy
    EXPECT_EQ(stream(*real, root / "t1" / "000001.wal").size(), 2u);
  }
  fs::remove_all(data);
  fs::remove_all(shm);
}

TEST(StorageWalArchive, SegmentsSkipIncompleteEntriesAndSweepByAge) {
  auto fs = std::make_shared<posfile::FaultFs>();
  auto archive = WalArchive::open(fs, "/archive", "t1");
  ASSERT_TRUE(archive);
  // Writes straight into the archive directory, past store(), so that each entry can be broken in
  // its own way.
  auto put = [&](const std::string& name, const std::string& text) {
    fs->put_file("/archive/t1/" + name, b(text));
  };
  // Reused under other numbers with its seq=1 unchanged, which is harmless because segments()
  // takes the number from the file name.
  const std::string good = "v=1\nseq=1\nmin=1.0\nmax=2.0\nbytes=3\narchived_at_ms=";
  put("000001.wal", "x");
  put("000001.meta", good + "100\n");
  put("000002.wal", "x");
  // Still complete: CRLF endings are stripped, the absent seq line is not needed, and "extra" has
  // no '=' and is skipped.
  put("000002.meta", "v=1\r\nmin=1.5\r\nmax=2.5\r\nbytes=3\r\narchived_at_ms=200\r\nextra\r\n");
  put("000003.wal", "x");
  // Every field is present and well formed, so only the version keeps this one off the list.
  put("000003.meta", "v=2\nseq=3\nmin=1.0\nmax=2.0\nbytes=3\narchived_at_ms=100\n");
  put("000004.meta", good + "100\n");  // no .wal
  put("000005.wal", "x");              // no .meta: not archived
  put("000006.wal", "x");
  put("000006.meta", "v=1\nmin=1\nmax=2.0\nbytes=3\narchived_at_ms=100\n");  // bad stamp
  put("000007.wal", "x");
  put("000007.meta.tmp", good + "100\n");  // an unfinished store

  std::vector<std::uint64_t> listed;
  for (const auto& s : archive->segments()) listed.push_back(s.seq);
  EXPECT_EQ(listed, (std::vector<std::uint64_t>{1, 2}));
  // min=1.5 has to be read as physical 1 and logical 5.
  EXPECT_EQ(archive->segments()[1].first, (Hlc{1, 5}));
  fs->put_file("/segment", b("x"));
  // Number 5 has only a .wal and number 7 a .wal with a .meta.tmp. Without a final .meta both are
  // free to store.
  EXPECT_EQ(archive->holds(5, "/segment"), Held::kNothing);
  EXPECT_EQ(archive->holds(7, "/segment"), Held::kNothing);

  EXPECT_EQ(archive->sweep(200), 1u);  // archived at 100 < 200; 200 is kept
  EXPECT_FALSE(fs->contents("/archive/t1/000001.wal"));
  EXPECT_FALSE(fs->contents("/archive/t1/000001.meta"));
  EXPECT_TRUE(fs->contents("/archive/t1/000003.wal"));  // never listed, never swept
  EXPECT_EQ(archive->segments().size(), 1u);
}

// Segment numbers repeat across an engine's life, so an archived copy counts only for the segment
// it is; anything else under the number is left alone.
TEST(StorageWalArchive, HeldSegmentIsMatchedByItsSizeAndFirstBytesNotItsNumber) {
  // The cases below go through the checks of holds() in turn: the .meta, the size, then the first
  // bytes.
  auto fs = std::make_shared<posfile::FaultFs>();
  fs->put_dir("/data/t1", 0700);
  SegmentFixture seg(fs, "/data/t1");
  Bytes ours = *fs->contents(seg.segment);
  auto archive = WalArchive::open(fs, "/archive", "t1");
  ASSERT_TRUE(archive);
  auto highest = archive->highest_number();
  ASSERT_TRUE(highest);
  // The directory exists but is empty, which is a success without a number, not an error.
  EXPECT_EQ(*highest, std::nullopt);
  // Stored under 3 although the file itself is segment 1, so a match cannot come from the number
  // in its name.
  ASSERT_TRUE(archive->store(seg.segment, 3, {10, 1}, {12, 0}, 5));
  EXPECT_TRUE(archive->is_known(3));

  // Other segments that would have had number 3: one byte longer, or one first byte different.
  Bytes longer = ours;
  // One byte more than the .meta records, so the size check alone turns it away.
  longer.push_back(0);
  Bytes changed = ours;
  // Flips one bit and keeps the size, so only the comparison of leading bytes can tell it apart.
  changed[5] ^= 1;
  fs->put_file("/longer", longer);
  fs->put_file("/changed", changed);
  struct Case {
    std::uint64_t seq;
    const char* segment;
    Held held;
  } cases[] = {
      {3, "/data/t1/wal.log.seg.000001", Held::kSame},
      {3, "/longer", Held::kOther},
      {3, "/changed", Held::kOther},
      {4, "/data/t1/wal.log.seg.000001", Held::kNothing},
  };
  for (const auto& c : cases) {
    auto held = archive->holds(c.seq, c.segment);
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_EQ(*held, c.held) << c.seq << " " << c.segment;
  }
  EXPECT_FALSE(archive->holds(3, "/missing"));  // the segment itself cannot be read

  // A .meta that cannot be taken apart may describe another segment: never free to overwrite.
  fs->put_file("/archive/t1/000009.meta", b("v=2\nmin=10.1\nmax=12.0\nbytes=1\n"));
  fs->put_file("/archive/t1/000009.wal", b("x"));
  fs->put_file("/x", b("x"));
  // The size in this .meta equals that of /x, so the answer rests on the .meta being incomplete.
  EXPECT_EQ(archive->holds(9, "/x"), Held::kOther);
  // Ours, with the copy gone: stored again.
  ASSERT_TRUE(fs->remove_file("/archive/t1/000003.wal"));
  // The .meta of number 3 is still there and gives our size, which is why the missing copy may be
  // replaced.
  EXPECT_EQ(archive->holds(3, seg.segment), Held::kNothing);

  // An unfinished store counts too: 12 from the .meta.tmp beats 11 from the .wal and 9 from the
  // .meta. The .txt file would give 100 if its suffix were not checked.
  fs->put_file("/archive/t1/000012.meta.tmp", b("v=1\n"));
  fs->put_file("/archive/t1/000011.wal", b("x"));
  fs->put_file("/archive/t1/0000100.txt", b("x"));
  highest = archive->highest_number();
  ASSERT_TRUE(highest);
  EXPECT_EQ(*highest, 12u);
}

// The segment is deleted once archived, so a store whose names may not be on disk failed.
TEST(StorageWalArchive, DirectoryFlushFailureFailsTheStore) {
  // store() flushes the directory twice, after the .wal and after the rename of the .meta; each
  // turn fails one of them.
  for (std::uint64_t nth : {1, 2}) {
    SCOPED_TRACE(nth);
    auto fs = std::make_shared<posfile::FaultFs>();
    fs->put_dir("/data/t1", 0700);
    SegmentFixture seg(fs, "/data/t1");
    auto archive = WalArchive::open(fs, "/archive", "t1");
    ASSERT_TRUE(archive);
    // Added after open(), so the flushes made while creating the directories are not counted.
    fs->add_fault({.ops = op::kSyncDir, .nth = nth, .path_contains = "/archive/t1"});
    EXPECT_FALSE(archive->store(seg.segment, 1, {10, 1}, {12, 0}, 5));
    // known_ is filled only after the second flush, so neither failure may leave the number in it.
    EXPECT_FALSE(archive->is_known(1));
  }
}

TEST(StorageWalArchive, EncryptedSegmentNeedsAKey) {
  auto fs = std::make_shared<posfile::FaultFs>();
  fs->put_dir("/data/t1", 0700);
  crypto::KeyBytes k;
  k.fill(3);
  crypto::Keyring keys{crypto::Kek(k)};
  SegmentFixture seg(fs, "/data/t1", &keys);
  // Reading with the key works, so the failure below can only come from its absence. The segment
  // is read where the log left it, since stream_segment() takes any path.
  EXPECT_EQ(stream(*fs, seg.segment, &keys).size(), 2u);
  // The visitor would stop at the first record without an error, so a failed result has to come
  // from the reader.
  auto r = stream_segment(*fs, seg.segment, nullptr,
                          [](WalRecord&&) -> wal::Result<wal::Visit> { return wal::Visit::kStop; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "at-rest crypto: archived WAL segment is encrypted but no keyfile is configured");
}

TEST(StorageWalArchive, ArchiveNames) {
  EXPECT_EQ(archive_name("/data/orders"), "orders");
  EXPECT_EQ(archive_name("/data/orders/"), "orders");
  EXPECT_EQ(archive_name("relative"), "relative");
  // The root directory has no last component, even after the trailing separator is handled.
  EXPECT_EQ(archive_name("/"), "unnamed");
  EXPECT_EQ(archive_name(""), "unnamed");
  // The bytes 0xff and 0xfe do not occur in valid UTF-8.
  EXPECT_EQ(archive_name("/data/\xff\xfe"), "unnamed");
}

}  // namespace
}  // namespace kvoril_storage::wal_archive
