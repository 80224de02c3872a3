/*
 * Checks how the list of live tables is written, parsed, loaded and replaced, mostly by laying out
 * files on the fixture's fault-injecting file system, opening an engine on them and looking at its
 * tables, its next table number and what remains on disk. The tests share fs_ and dir_ from the
 * fixture; those that need an empty directory again swap fs_ for a new FaultFs. Crash tests call
 * crash() on it before looking, so that they judge what survives and not what was merely written.
 */
#include "kvoril_storage/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kvoril_storage/engine_test_util.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;
using testutil::EngineFixture;
namespace op = posfile::op;

class StorageManifest : public EngineFixture {
 protected:
  std::string manifest() {
    auto c = fs_->contents(dir_ / "sst" / "MANIFEST");
    return c ? testutil::s(*c) : std::string("<none>");
  }
  // Puts the bytes in place without going through write_manifest, so a test can plant malformed
  // lines or an unusual order.
  void put_manifest(std::string_view text) {
    fs_->put_file(dir_ / "sst" / "MANIFEST",
                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Keeps the order of the tables, so comparing the result checks order as well as membership.
  std::vector<std::string> names(const std::vector<SsTableRef>& tables) {
    std::vector<std::string> out;
    for (const auto& t : tables) out.push_back(t->path().filename().string());
    return out;
  }
  // One version with value "v" under the given key: reading "v" back under that key shows that its
  // table was opened.
  std::vector<testutil::TableEntry> one(std::string key) { return {{key, Hlc{1, 0}, "v"}}; }
};

TEST_F(StorageManifest, PersistWritesLevelZeroThenLevelsAndLoadsBack) {
  auto t5 = write_table(5, one("a"));
  auto t3 = write_table(3, one("b"));
  auto t1 = write_table(1, one("c"));
  // The deeper tables take their level from their position: t3 becomes level 1 and t1 level 2,
  // although t1 has the lower number.
  write_manifest_of({t5}, {t3, t1});
  EXPECT_EQ(manifest(),
            "0 00000000000000000005.sst\n"
            "1 00000000000000000003.sst\n"
            "2 00000000000000000001.sst\n");

  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(names(e->l0()), std::vector<std::string>{"00000000000000000005.sst"});
  EXPECT_EQ(names(e->levels()),
            (std::vector<std::string>{"00000000000000000003.sst", "00000000000000000001.sst"}));
  // The highest number in use is 5, so the next table gets 6.
  EXPECT_EQ(e->next_table_seq(), 6u);
  EXPECT_EQ(e->next_table_path(), dir_ / "sst" / "00000000000000000006.sst");

  // The engine's own persist writes the same text, through the temporary name.
  fs_->put_file(dir_ / "sst" / "MANIFEST", b("stale"));
  ASSERT_TRUE(e->persist_manifest());
  EXPECT_EQ(manifest(),
            "0 00000000000000000005.sst\n"
            "1 00000000000000000003.sst\n"
            "2 00000000000000000001.sst\n");
  EXPECT_FALSE(fs_->exists(dir_ / "sst" / "MANIFEST.tmp"));
}

TEST_F(StorageManifest, LineParsingCases) {
  // The cases cover a dropped "\r", lines with too few fields (empty, "2" alone, blanks), extra
  // fields, a tab as separator, a last line without "\n", and levels out of order, which the
  // parser must leave in file order.
  struct Case {
    const char* text;
    std::vector<ManifestLine> lines;
  } cases[] = {
      {"", {}},
      {"0 a.sst\n", {{0, "a.sst"}}},
      {"0 a.sst\r\n1 b.sst\r\n", {{0, "a.sst"}, {1, "b.sst"}}},
      {"\n2\n  \n3 c.sst extra fields\n", {{3, "c.sst"}}},
      {"+4\tx.sst", {{4, "x.sst"}}},
      {"2 b.sst\n1 a.sst\n1 c.sst\n", {{2, "b.sst"}, {1, "a.sst"}, {1, "c.sst"}}},
  };
  for (const auto& c : cases) {
    auto lines = parse_manifest(c.text);
    ASSERT_TRUE(lines) << c.text;
    EXPECT_EQ(*lines, c.lines) << c.text;
  }
  // One bad level rejects the whole text, even after a good line as in the third case. A bare "+"
  // has no digits, and the last number does not fit in 64 bits.
  for (const char* bad : {"x a.sst\n", "-1 a.sst\n", "0 a.sst\n1x b.sst\n", "+ a.sst",
                          "99999999999999999999999 a.sst"}) {
    auto lines = parse_manifest(bad);
    ASSERT_FALSE(lines) << bad;
    // The message says offset 0 even when the bad level is on the second line.
    EXPECT_EQ(lines.error().to_string(), "WAL corruption at offset 0: bad manifest level");
  }
}

TEST_F(StorageManifest, LoadOrdersLevelsStablyAndCountsOnlyNumberedNames) {
  write_table(7, one("a"));
  write_table(2, one("b"));
  write_table(9, one("c"));
  ASSERT_TRUE(fs_->create_dir_all(dir_ / "sst", 0700));
  auto odd = dir_ / "sst" / "odd-name.sst";
  write_table(100, one("d"));
  // The table moves to a name without a number, and its ".stamps" file moves along so that the two
  // names still match.
  ASSERT_TRUE(fs_->rename(dir_ / "sst" / table_file_name(100), odd));
  ASSERT_TRUE(fs_->rename(dir_ / "sst" / (table_file_name(100) + ".stamps"),
                          dir_ / "sst" / "odd-name.sst.stamps"));
  // The lines are deliberately not in level order, and two of them share level 1.
  put_manifest(
      "2 00000000000000000007.sst\n"
      "1 00000000000000000002.sst\n"
      "1 odd-name.sst\n"
      "0 00000000000000000009.sst\n");
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(names(e->l0()), std::vector<std::string>{"00000000000000000009.sst"});
  // Sorting by level must be stable: the two level-1 tables keep their file order, and table 7 of
  // level 2 comes last although it is listed first.
  EXPECT_EQ(names(e->levels()), (std::vector<std::string>{"00000000000000000002.sst",
                                                          "odd-name.sst",
                                                          "00000000000000000007.sst"}));
  // 9 is the highest number left, giving 10; "odd-name.sst" adds nothing, and the name with 100 no
  // longer exists.
  EXPECT_EQ(e->next_table_seq(), 10u);
  EXPECT_EQ(testutil::EngineFixture::get(*e, "d"), "v");
}

TEST_F(StorageManifest, BadLevelOrMissingTableFailsTheOpen) {
  write_table(1, one("a"));
  // The first line is good and its table exists, so only the level of the second line can cause
  // the failure.
  put_manifest("0 00000000000000000001.sst\nlevel 00000000000000000001.sst\n");
  auto e = Engine::open_with_options(dir_, options());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "WAL corruption at offset 0: bad manifest level");

  // Here the text parses, but table 2 has no file, so the error comes from opening it and is an
  // I/O error.
  put_manifest("0 00000000000000000002.sst\n");
  e = Engine::open_with_options(dir_, options());
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is_io()) << e.error().to_string();
}

TEST_F(StorageManifest, NewTablesAreNumberedAboveEveryTableFileInTheDirectory) {
  // A file's number counts even when the open then removes it or moves it aside: with 2 listed and
  // 9 not, the next is 10. Sidecars count too (".stamps" of 6 gives 7, ".rewrap" of 8 gives 9),
  // while "77.sst.other" and "x99.sst" do not, leaving 3 + 1 = 4.
  struct Case {
    std::vector<std::string> files;
    const char* manifest;  // none: no MANIFEST
    std::uint64_t next;
  } cases[] = {
      {{}, nullptr, 0},
      {{table_file_name(4)}, nullptr, 5},
      {{table_file_name(2), table_file_name(9)}, "0 00000000000000000002.sst\n", 10},
      {{table_file_name(1), table_file_name(6) + ".stamps"}, "0 00000000000000000001.sst\n", 7},
      {{table_file_name(1), table_file_name(8) + ".rewrap"}, "0 00000000000000000001.sst\n", 9},
      {{table_file_name(3), "77.sst.other", "x99.sst", "MANIFEST.tmp"},
       "0 00000000000000000003.sst\n",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    // A new file system for each case, or numbers left by an earlier case would raise the result.
    fs_ = std::make_shared<posfile::FaultFs>();
    for (const auto& name : c.files) {
      // Only plain table names get a real table; sidecars and other names need no valid content,
      // since just their names matter here.
      if (table_number(name)) {
        write_table(*table_number(name), one(name));
      } else {
        fs_->put_file(dir_ / "sst" / name, b("x"));
      }
    }
    if (c.manifest) put_manifest(c.manifest);
    testing::internal::CaptureStderr();
    auto e = open();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->next_table_seq(), c.next);
  }
}

// A MANIFEST that cannot be read is not a missing one: opening empty would let the next flush
// write table 0 over a live table and a MANIFEST without the others.
TEST_F(StorageManifest, ManifestReadErrorFailsTheOpen) {
  auto t0 = write_table(0, one("a"));
  write_manifest_of({t0}, {});
  for (std::uint32_t ops : {op::kStat, op::kOpen, op::kRead, op::kListDir}) {
    SCOPED_TRACE(ops);
    // Listing acts on the directory, whose path does not contain "MANIFEST", so that fault has to
    // match "sst" instead.
    fs_->add_fault({.ops = ops, .path_contains = ops == op::kListDir ? "sst" : "MANIFEST"});
    auto e = Engine::open_with_options(dir_, options());
    fs_->clear_faults();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "storage I/O error: Input/output error (os error 5)");
  }
  // The failed opens must have left the list as it was, and with the faults gone the same data
  // opens again.
  EXPECT_EQ(manifest(), "0 00000000000000000000.sst\n");
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(testutil::EngineFixture::get(*e, "a"), "v");
  EXPECT_EQ(e->next_table_seq(), 1u);
}

// Files the MANIFEST does not list are what crashed jobs left; without a MANIFEST the tables may
// be the only copy of their data and are kept aside.
TEST_F(StorageManifest, UnlistedTablesAreRemovedOrWithoutManifestMovedAside) {
  auto t1 = write_table(1, one("a"));
  write_table(2, one("b"));  // with its sidecar
  fs_->put_file(dir_ / "sst" / (table_file_name(3) + ".stamps"), b("orphan sidecar"));
  fs_->put_file(dir_ / "sst" / "notes.txt", b("not a table"));
  write_manifest_of({t1}, {});
  testing::internal::CaptureStderr();
  auto e = open();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e);
  // The three are table 2, its ".stamps" and the orphan ".stamps" of 3. "notes.txt" is not named
  // after a table and stays.
  EXPECT_NE(log.find(" kvoril: removed 3 table files of /data/tables/t1/sst that its MANIFEST "
                     "does not list\n"),
            std::string::npos)
      << log;
  auto names = fs_->list_dir(dir_ / "sst").value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{table_file_name(1), table_file_name(1) + ".stamps",
                                             "MANIFEST", "notes.txt"}));
  // The orphan sidecar's number 3 still counts after its removal.
  EXPECT_EQ(e->next_table_seq(), 4u);
  e.reset();

  // No MANIFEST: every table file goes, durably, into one new directory, and nothing is lost.
  fs_ = std::make_shared<posfile::FaultFs>();
  write_table(4, one("a"));
  write_table(7, one("b"));
  auto before4 = fs_->contents(dir_ / "sst" / table_file_name(4));
  fs_->put_dir(dir_ / "sst" / "unreferenced-5000", 0700);  // a name taken is not reused
  testing::internal::CaptureStderr();
  // Called directly to pass a fixed time: 5000 is taken, so the next millisecond, 5001, names the
  // directory.
  auto opened = put_away_unlisted(
      *fs_, dir_,
      LoadedTables{.unlisted = {table_file_name(4), table_file_name(4) + ".stamps",
                                table_file_name(7), table_file_name(7) + ".stamps"}},
      5000);
  log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_NE(log.find(" kvoril: /data/tables/t1/sst has no MANIFEST but holds 4 table files; "
                     "moved them to /data/tables/t1/sst/unreferenced-5001 and kept them\n"),
            std::string::npos)
      << log;
  // Only moves that were made durable may be relied on after this.
  fs_->crash();
  auto aside = dir_ / "sst" / "unreferenced-5001";
  auto kept = fs_->list_dir(aside).value();
  EXPECT_EQ(kept.size(), 4u);
  EXPECT_EQ(fs_->contents(aside / table_file_name(4)), before4);
  EXPECT_FALSE(fs_->exists(dir_ / "sst" / table_file_name(4)));

  // Through the engine's open: the tables are not served, and kept.
  fs_ = std::make_shared<posfile::FaultFs>();
  write_table(4, one("a"));
  testing::internal::CaptureStderr();
  e = open();
  log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->l0().empty());
  EXPECT_EQ(testutil::EngineFixture::get(*e, "a"), std::nullopt);
  // Table 4 has left "sst", yet its number is not given out again.
  EXPECT_EQ(e->next_table_seq(), 5u);
  EXPECT_NE(log.find(" has no MANIFEST but holds 2 table files; moved them to "), std::string::npos)
      << log;
  EXPECT_FALSE(fs_->exists(dir_ / "sst" / table_file_name(4)));

  // A move that fails fails the open: with a MANIFEST written later, the next open would delete
  // what it left behind.
  fs_ = std::make_shared<posfile::FaultFs>();
  write_table(4, one("a"));
  // The fault hits the rename of table 4 itself, so the open has to fail with the file still in
  // place.
  fs_->add_fault({.ops = op::kRename, .path_contains = table_file_name(4)});
  EXPECT_FALSE(Engine::open_with_options(dir_, options()));
  EXPECT_TRUE(fs_->exists(dir_ / "sst" / table_file_name(4)));
}

// A persist that fails or crashes at any step leaves either the old or the new list, never a
// partial one.
TEST_F(StorageManifest, PersistIsCrashSafe) {
  auto t1 = write_table(1, one("a"));
  auto t2 = write_table(2, one("b"));
  write_manifest_of({t1}, {});
  const std::string old_text = "0 00000000000000000001.sst\n";
  const std::string new_text = "0 00000000000000000002.sst\n1 00000000000000000001.sst\n";
  // These are the steps of a replacement in turn, each made to fail once.
  for (std::uint32_t ops : {op::kOpen, op::kWrite, op::kSyncAll, op::kRename, op::kSyncDir}) {
    fs_->add_fault({.ops = ops, .path_contains = "sst"});
    auto r = write_manifest(*fs_, dir_, new_text);
    fs_->clear_faults();
    fs_->crash();
    EXPECT_FALSE(r) << ops;
    std::string now = manifest();
    // Until the rename succeeds the old list must stand. When only the directory flush fails, the
    // rename has already happened, so either list may survive the crash.
    EXPECT_TRUE(now == old_text || (ops == op::kSyncDir && now == new_text)) << ops << now;
    // Puts the old list back, since the round before may have left the new one.
    write_manifest_of({t1}, {});
  }
  // Without a fault, success must mean durable: a crash right after it may not bring the old list
  // back.
  ASSERT_TRUE(write_manifest(*fs_, dir_, new_text));
  fs_->crash();
  EXPECT_EQ(manifest(), new_text);
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->l0().size(), 1u);
  EXPECT_EQ(e->levels().size(), 1u);
}

}  // namespace
}  // namespace kvoril_storage::engine
