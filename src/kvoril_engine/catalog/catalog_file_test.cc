/*
 * Tests saving, loading and changing the catalog file in two settings. The first fixture works on
 * the real file system in a directory of its own and checks exact text, file modes, error texts
 * and what failures leave behind. The second passes a fault-injecting file system to the same
 * functions, to fail chosen operations and simulate crashes. Both compare whole Catalog values, so
 * a field lost on the way through the file shows up as a difference.
 */
#include "kvoril_engine/catalog/catalog_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::catalog {
namespace {

namespace fs = std::filesystem;

// Each test gets a directory with a random suffix, so that runs side by side are unlikely to meet,
// and TearDown removes it with everything the test put there.
class CatalogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kvoril_catalog_test_" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "catalog.json"; }
  fs::path temp() const { return dir_ / "catalog.json.tmp"; }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The mask drops the file type bits of st_mode, leaving permission and special bits that compare
  // directly with 0600.
  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Holds a qualified table name, a user with a verifier-shaped credential and a role of the same
  // name. It is built afresh on each call, so tests can compare against a second, untouched copy.
  static Catalog sample() {
    Catalog c;
    c.tables[names::qualify("sales", "orders")].primary_key = {"id"};
    c.databases.insert("sales");
    c.users["alice"] =
        UserDef{"15000:00:" + std::string(64, 'a') + ":" + std::string(64, 'b'), AuthKind::Scram};
    c.auth_roles["alice"] = AuthRoleDef{};
    return c;
  }

  fs::path dir_;
};

TEST_F(CatalogFileTest, MissingFileIsAnEmptyCatalogAndCreatesNothing) {
  auto c = load_catalog(dir_);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(*c, Catalog{});
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CatalogFileTest, SavesAreExactRepeatableAndPrivate) {
  ASSERT_TRUE(save_catalog(Catalog{}, dir_).has_value());
  const std::string first = read(file());
  // Pins the file form to the byte: thirteen members in declaration order, two-space indentation
  // and no newline at the end.
  EXPECT_EQ(first,
            "{\n  \"tables\": {},\n  \"timeseries\": {},\n  \"indexes\": {},\n"
            "  \"vector_indexes\": {},\n  \"search_indexes\": {},\n  \"streams\": {},\n"
            "  \"procedures\": {},\n  \"jobs\": {},\n  \"geo_indexes\": {},\n"
            "  \"databases\": [],\n  \"users\": {},\n  \"auth_roles\": {},\n"
            "  \"schema_versions\": {}\n}");
  // This save replaces an existing file, unlike the first one, and must give the same bytes.
  ASSERT_TRUE(save_catalog(Catalog{}, dir_).has_value());
  EXPECT_EQ(read(file()), first);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(temp()));

  ASSERT_TRUE(save_catalog(sample(), dir_).has_value());
  auto back = load_catalog(dir_);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, sample());
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(CatalogFileTest, LeftoverTemporaryFileIsIgnoredAndReplaced) {
  ASSERT_TRUE(save_catalog(sample(), dir_).has_value());
  write(temp(), "{ half a catalog");
  ::chmod(temp().c_str(), 0644);
  auto c = load_catalog(dir_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, sample());
  ASSERT_TRUE(save_catalog(Catalog{}, dir_).has_value());
  EXPECT_FALSE(fs::exists(temp()));
  // The leftover was widened to 0644; the mode is 0600 only because the save removes it and
  // creates a new file.
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(load_catalog(dir_).value(), Catalog{});
}

TEST_F(CatalogFileTest, CorruptTextsFailTheLoadWithConstraintErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{}", "constraint violation: corrupt catalog: missing field `tables` at line 1 column 2"},
      {"[]",
       "constraint violation: corrupt catalog: invalid length 0, expected struct Catalog with 13 "
       "elements at line 1 column 2"},
      {R"({"tables":{"a/b":{"primary_key":["k"]}},"indexes":{}})",
       "constraint violation: corrupt catalog: invalid table name \"a/b\": a name may not "
       "contain \"/\""},
      {R"({"tables":{},"indexes":{"..":{"table":"t","paths":[]}}})",
       "constraint violation: corrupt catalog: invalid index name \"..\": a name may not be "
       "\".\" or \"..\""},
      {R"({"tables":{"sales\u001fa\u001fb":[["k"]]},"indexes":{}})",
       "constraint violation: corrupt catalog: invalid table name \"sales\\u{1f}a\\u{1f}b\": a "
       "name may not contain control characters"},
      {R"({"tables":{},"indexes":{},"databases":["x/y"]})",
       "constraint violation: corrupt catalog: invalid database name \"x/y\": a name may not "
       "contain \"/\""},
      {R"({"tables":{},"indexes":{},"procedures":{"db:x":[[],"b",[]]}})",
       "constraint violation: corrupt catalog: invalid procedure name \"db:x\": a name may not "
       "start with \"db:\""},
  };
  for (const Case& c : cases) {
    // Truncates the file, so nothing of the previous case remains.
    write(file(), c.text);
    auto loaded = load_catalog(dir_);
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_EQ(loaded.error().kind(), EngineError::Kind::Constraint);
    EXPECT_EQ(loaded.error().to_string(), c.error);
  }
}

TEST_F(CatalogFileTest, UnreadableFilesAreIoErrors) {
  // The byte 0xff occurs nowhere in valid UTF-8, while the text around it is ordinary JSON.
  write(file(), std::string("{\"tables\":{\"\xff\":[[\"k\"]]},\"indexes\":{}}"));
  auto not_utf8 = load_catalog(dir_);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().to_string(), "catalog I/O error: stream did not contain valid UTF-8");

  fs::remove(file());
  // A directory under the catalog's name passes the stat, so the failure comes from reading it.
  fs::create_directory(file());
  auto directory = load_catalog(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), EngineError::Kind::Io);

  // Metadata that cannot be read for another reason than absence is not an empty catalog: the
  // next save would overwrite a real one.
  write(dir_ / "plain", "x");
  // Looking up a name below a regular file fails with ENOTDIR, not ENOENT, and so must not count
  // as a new data directory.
  auto not_dir = load_catalog(dir_ / "plain");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().kind(), EngineError::Kind::Io);
}

TEST_F(CatalogFileTest, FailedSavesLeaveThePreviousFileIntact) {
  ASSERT_TRUE(save_catalog(sample(), dir_).has_value());
  const std::string before = read(file());

  // The temporary file cannot be created.
  fs::create_directory(temp());
  // Removing the leftover fails here with an error other than ENOENT, so the save stops before
  // writing anything.
  auto blocked = save_catalog(Catalog{}, dir_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), EngineError::Kind::Io);
  EXPECT_TRUE(blocked.error().to_string().starts_with("catalog I/O error: Is a directory"))
      << blocked.error().to_string();
  EXPECT_EQ(read(file()), before);
  fs::remove(temp());

  // A text that cannot be serialised touches nothing on disk.
  Catalog bad;
  // 0xc3 opens a two-byte UTF-8 sequence whose second byte is absent, so the name has no JSON
  // form.
  bad.tables["\xc3"].primary_key = {"k"};
  auto unwritable = save_catalog(bad, dir_);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().kind(), EngineError::Kind::Constraint);
  EXPECT_TRUE(unwritable.error().to_string().starts_with(
      "constraint violation: cannot serialize catalog: "));
  EXPECT_EQ(read(file()), before);
  EXPECT_FALSE(fs::exists(temp()));

  // The rename fails.
  fs::path other = dir_ / "sub";
  // A file cannot be renamed over a directory. The child makes it non-empty and lets the check
  // below see that it was left alone.
  fs::create_directories(other / "catalog.json" / "child");
  auto no_rename = save_catalog(Catalog{}, other);
  ASSERT_FALSE(no_rename.has_value());
  EXPECT_EQ(no_rename.error().kind(), EngineError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(other / "catalog.json" / "child"));
}

// Goes through the three outcomes of commit_change in turn: the change is saved, the save fails,
// the change itself refuses.
TEST_F(CatalogFileTest, AFailedChangeLeavesTheLiveCatalogAsItWas) {
  Catalog live = sample();
  ASSERT_TRUE(save_catalog(live, dir_).has_value());

  auto ok = commit_change(live, dir_, [](Catalog& c) -> std::expected<void, EngineError> {
    c.databases.insert("hr");
    return {};
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(live.databases.contains("hr"));
  EXPECT_EQ(load_catalog(dir_).value(), live);

  const Catalog before = live;
  fs::create_directory(temp());  // the next save fails
  // This change succeeds on its copy, so only the failed save keeps the cleared tables out of
  // `live`.
  auto failed = commit_change(live, dir_, [](Catalog& c) -> std::expected<void, EngineError> {
    c.tables.clear();
    c.databases.insert("ops");
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(live, before);
  // Clears the way for saving again, so the next failure can come only from the change.
  fs::remove(temp());

  // Edits its catalog before refusing. Neither `live` nor the file may show "half", which proves
  // that the edit went to a copy and was never saved.
  auto refused = commit_change(live, dir_, [](Catalog& c) -> std::expected<void, EngineError> {
    c.databases.insert("half");
    return std::unexpected(EngineError::database_exists("x"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::DatabaseExists);
  EXPECT_EQ(live, before);
  EXPECT_EQ(load_catalog(dir_).value(), before);
}

// The same rules through the fault-injecting file system, where crashes can be simulated.
class CatalogCrashTest : public ::testing::Test {
 protected:
  // The data directory was there, durably, before the catalog is saved.
  void SetUp() override { fs_.put_dir(dir_, 0700); }

  static Catalog with_database(std::string name) {
    Catalog c;
    c.databases.insert(std::move(name));
    return c;
  }
  // Reads through the same fs_ that saved. A failed load is recorded without ending the test, so
  // an empty catalog is returned in its place.
  Catalog load() {
    auto c = load_catalog(dir_, fs_);
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    return c ? *c : Catalog{};
  }

  kvoril_storage::posfile::FaultFs fs_;
  const fs::path dir_ = "/data";
};

TEST_F(CatalogCrashTest, ACrashLeavesTheLastCompletedSaveWhole) {
  ASSERT_TRUE(save_catalog(with_database("a"), dir_, fs_).has_value());
  fs_.crash();
  EXPECT_EQ(load(), with_database("a"));

  // The second save replaces an existing catalog, so the crash after it must not bring back "a".
  ASSERT_TRUE(save_catalog(with_database("b"), dir_, fs_).has_value());
  fs_.crash();
  EXPECT_EQ(load(), with_database("b"));

  namespace op = kvoril_storage::posfile::op;
  // A save whose data, rename or directory flush fails is reported, and a crash then leaves the
  // previous catalog whole.
  for (std::uint32_t failing : {op::kWrite, op::kSyncAll, op::kRename, op::kSyncDir}) {
    // Fails the first matching operation with error 5, EIO. Each round injects one kind of
    // failure, so the steps before it have run normally.
    fs_.add_fault({.ops = failing, .nth = 1, .error = 5});
    auto saved = save_catalog(with_database("c"), dir_, fs_);
    // The fault must be gone before load(), which has to see the state of the disk and not another
    // injected error.
    fs_.clear_faults();
    ASSERT_FALSE(saved.has_value()) << failing;
    EXPECT_EQ(saved.error().to_string(), "catalog I/O error: Input/output error (os error 5)");
    fs_.crash();
    // With a failed directory flush the rename has taken place but is not yet durable, so the
    // crash takes it back. Each round thus ends, and the next begins, with "b".
    EXPECT_EQ(load(), with_database("b")) << failing;
  }
}

TEST_F(CatalogCrashTest, TheFileIsCreatedPrivateEvenOverAWiderLeftover) {
  const std::uint8_t junk[] = {'{', 'x'};
  // The junk is not a JSON document, so a save that kept any of it would also fail the load at the
  // end.
  fs_.put_file(dir_ / "catalog.json.tmp", junk, 0644);
  ASSERT_TRUE(save_catalog(Catalog{}, dir_, fs_).has_value());
  EXPECT_EQ(fs_.mode(dir_ / "catalog.json"), 0600u);
  EXPECT_FALSE(fs_.contents(dir_ / "catalog.json.tmp").has_value());
  EXPECT_EQ(load(), Catalog{});
}

TEST_F(CatalogCrashTest, AFailingStatIsAnErrorNotAnEmptyCatalog) {
  ASSERT_TRUE(save_catalog(with_database("a"), dir_, fs_).has_value());
  // Error 13 is EACCES: the catalog exists but its metadata cannot be read.
  fs_.add_fault({.ops = kvoril_storage::posfile::op::kStat, .nth = 1, .error = 13});
  auto loaded = load_catalog(dir_, fs_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().to_string(), "catalog I/O error: Permission denied (os error 13)");
  // The fault struck the first stat only, so this load works without clearing it and finds the
  // saved catalog untouched.
  EXPECT_EQ(load(), with_database("a"));
}

}  // namespace
}  // namespace kvoril_engine::catalog
