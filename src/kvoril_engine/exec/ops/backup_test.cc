// BACKUP TO: refusals that write nothing, a private copy that skips links, and a copy that opens
// as the same database.

#include "kvoril_engine/exec/ops/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

namespace fs = std::filesystem;
using testing::ScriptDriver;
using testing::run_ok;
using testing::one;

// Uses lstat, so a link would report its own bits and not those of its target.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Collects the key and value pairs in scan order, so comparing two results also compares order.
// The name must exist in the chosen map, since `at` throws otherwise.
std::vector<std::pair<Bytes, Bytes>> scan_all(Database& db, const std::string& table, bool index) {
  std::vector<std::pair<Bytes, Bytes>> out;
  const auto& engines = index ? db.index_engines() : db.table_engines();
  const auto all = engines.at(table)->scan();
  for (const auto& item : *all) out.emplace_back(item.key, item.value);
  return out;
}

// Makes one good backup first, then tries each refused target and checks that the file system
// shows no trace of the attempts.
TEST(BackupTest, RefusalsWriteNothing) {
  ScriptDriver d(testing::fresh_dir("backup_refuse"), EngineOptions{});
  const fs::path root = testing::fresh_dir("backup_refuse_targets");
  fs::create_directories(root / "empty");
  // The link dangles on purpose: a check that followed it would find nothing there and accept the
  // target.
  fs::create_symlink(root / "nowhere", root / "link");
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  const std::string b = (root / "b").string();
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the row's
  // varying figures out.
  EXPECT_EQ(one(d, "BACKUP TO '" + b + "'").rfind("columns: path, files, bytes, elapsed_ms", 0),
            0u);
  // Counts the entries at every depth of the finished backup, to be compared after the refusals.
  // The `{}` is the end iterator.
  const auto before = std::distance(fs::recursive_directory_iterator(b), {});
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {b, "error: unsupported: backup target '" + b + "' already exists — refusing to overwrite"},
      {(root / "empty").string(), "error: unsupported: backup target '" +
                                      (root / "empty").string() +
                                      "' already exists — refusing to overwrite"},
      {(root / "link").string(), "error: unsupported: backup target '" + (root / "link").string() +
                                     "' already exists — refusing to overwrite"},
      {"relative/b", "error: unsupported: backup target 'relative/b' must be an absolute path"},
      {(d.data_dir() / "inner").string(), "error: unsupported: backup target '" +
                                              (d.data_dir() / "inner").string() +
                                              "' lies inside the data directory"},
  };
  // The cases run in order against the same database, and each must give its exact message, so a
  // refusal for another reason does not pass.
  for (const auto& c : cases) EXPECT_EQ(one(d, "BACKUP TO '" + c.target + "'"), c.error);
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(b), {}), before);
  EXPECT_TRUE(fs::is_empty(root / "empty"));
  // Creating the target through the link would have made this directory.
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  EXPECT_FALSE(fs::exists(d.data_dir() / "inner"));
}

// Takes a backup of a database with a table, an index, long values and a user, inspects the copied
// files, then closes the source and opens the copy to compare contents.
TEST(BackupTest, CopyIsPrivateSkipsLinksAndOpensAsTheSameDatabase) {
  ScriptDriver d(testing::fresh_dir("backup_copy"), EngineOptions{});
  // Longer than the toast_threshold of 64 set below, while the other body is a single byte, so the
  // two rows fall on either side of the limit.
  const std::string big(300, 'L');
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64)
    CREATE INDEX t_v ON t (v)
    CREATE USER alice PASSWORD 'pw-1'
  )sql");
  run_ok(d, "INSERT INTO t (id, v, body) VALUES (1, 'a', '" + big + "'), (2, 'b', 'c')\n");
  // If the copy followed this link, files from outside the data directory would end up in the
  // backup.
  fs::create_symlink("/etc", d.data_dir() / "outside");
  // `nested` does not exist yet, so backup_to has to create the parent as well, and its mode is
  // checked below.
  const fs::path target = testing::fresh_dir("backup_copy_target") / "nested" / "b";
  const auto out = d.exec("BACKUP TO '" + target.string() + "'");
  // One line of column names and one row. An error gives a different shape, and ASSERT stops
  // before out[1] is read.
  ASSERT_EQ(out.size(), 2u) << out[0];
  // Every regular file below the data directory, links excluded.
  std::uint64_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(d.data_dir())) {
    // is_regular_file follows links, so the is_symlink test is needed to leave out a link to a
    // file. The iterator does not descend into linked directories by default.
    if (e.is_regular_file() && !e.is_symlink()) ++files;
  }
  // The comma after the count closes the number, so an expected 7 does not match a reported 70.
  EXPECT_EQ(out[1].rfind("[\"" + target.string() + "\"," + std::to_string(files) + ",", 0), 0u)
      << out[1];
  // Tests the link itself, so even a copied link with no valid target would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "outside")));
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  // A directory inside the copy is made by the recursion and not by the parent loop, so its mode
  // is checked separately.
  EXPECT_EQ(mode_of(target / "tables"), 0700u);
  EXPECT_EQ(mode_of(target / "catalog.json"), 0600u);
  // The manifest lists every copied file with its size.
  {
    std::ifstream in(target / kBackupManifest);
    const auto manifest = nlohmann::json::parse(in);
    std::uint64_t listed = 0;
    for (const auto& f : manifest.at("files")) {
      const std::string rel = f.at(0).get<std::string>();
      EXPECT_EQ(fs::file_size(target / rel), f.at(1).get<std::uint64_t>()) << rel;
      ++listed;
    }
    // Equal counts together with the size checks above show that the list leaves out no file,
    // provided no path is listed twice.
    EXPECT_EQ(listed, files);
    EXPECT_TRUE(std::any_of(manifest.at("files").begin(), manifest.at("files").end(),
                            [](const auto& f) { return f.at(0) == "catalog.json"; }));
  }

  // Everything to compare is read before the close below, because the source's engines are not
  // available after it.
  const auto rows = scan_all(*d.db(), "t", false);
  const auto blobs = scan_all(*d.db(), "__toast__t", false);
  const auto entries = scan_all(*d.db(), "t_v", true);
  // Held by value and not by reference, as the database it comes from is closed before the
  // comparison.
  const catalog::Catalog catalog = d.db()->catalog();
  run_ok(d, "close\n");
  // Opens the backup directory directly, with no restore step, which shows that the copy is a
  // complete data directory in itself.
  auto copy = Database::open_with_options(target, EngineOptions{});
  ASSERT_TRUE(copy) << copy.error().to_string();
  EXPECT_EQ((*copy)->catalog(), catalog);
  EXPECT_EQ(scan_all(**copy, "t", false), rows);
  EXPECT_EQ(scan_all(**copy, "__toast__t", false), blobs);
  EXPECT_EQ(scan_all(**copy, "t_v", true), entries);
  EXPECT_TRUE((*copy)->catalog().users.contains("alice"));
}

}  // namespace
}  // namespace kvoril_engine::exec

namespace kvoril_engine::exec {
namespace {

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step reads its size.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// What a restore checks before it moves anything.
TEST(RestoreCheckTest, OnlyACompleteBackupWithSoundNamesPasses) {
  // Starts from one real backup that passes, then builds five directories that each break a
  // different check of check_backup.
  ScriptDriver d(testing::fresh_dir("restore_check"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nINSERT INTO t (id) VALUES (1)\n");
  const fs::path root = testing::fresh_dir("restore_check_targets");
  const fs::path good = root / "good";
  ASSERT_EQ(d.exec("BACKUP TO '" + good.string() + "'").size(), 2u);
  EXPECT_TRUE(check_backup(good));

  const fs::path bare = root / "bare";
  fs::create_directories(bare);
  const fs::path short_copy = root / "short";
  fs::copy(good, short_copy, fs::copy_options::recursive);
  // The manifest still lists the former size, so the size comparison fails before the cut catalog
  // is parsed.
  fs::resize_file(short_copy / "catalog.json", 3);
  const fs::path unlisted = root / "unlisted";
  fs::copy(good, unlisted, fs::copy_options::recursive);
  fs::remove(unlisted / kBackupManifest);
  const fs::path escaping = root / "escaping";
  // The table name `../x` is the only thing wrong here. The manifest gives the catalog's true
  // size, so every earlier check passes and the refusal has to come from load_catalog.
  const std::string bad_catalog = R"({"tables":{"../x":{"primary_key":["id"]}},"indexes":{}})";
  write_file(escaping / "catalog.json", bad_catalog);
  write_file(escaping / kBackupManifest,
             "{\"files\":[[\"catalog.json\"," + std::to_string(bad_catalog.size()) + "]]}");
  const fs::path outside = root / "outside";
  write_file(outside / "catalog.json", "{}");
  // The path leads to a file that does exist. Expecting `damaged` and not a size error shows that
  // `..` is refused before the file is looked at.
  write_file(outside / kBackupManifest, "{\"files\":[[\"../good/catalog.json\",2]]}");

  struct Case {
    fs::path dir;
    std::string error_start;
  } cases[] = {
      {bare,
       "unsupported: '" + bare.string() + "' does not look like a kvoril backup (no catalog.json)"},
      {short_copy, "unsupported: '" + short_copy.string() +
                       "' is not a complete kvoril backup (catalog.json is missing or has another "
                       "size)"},
      {unlisted, "unsupported: '" + unlisted.string() +
                     "' is not a complete kvoril backup (no backup.manifest)"},
      {outside, "unsupported: '" + outside.string() +
                    "' is not a complete kvoril backup (backup.manifest is damaged)"},
      {escaping, "constraint violation: corrupt catalog: "},
  };
  for (const auto& c : cases) {
    auto r = check_backup(c.dir);
    ASSERT_FALSE(r) << c.dir;
    // Compares only the start, since the catalog loader adds its own detail after `corrupt
    // catalog: `.
    EXPECT_EQ(r.error().to_string().rfind(c.error_start, 0), 0u) << r.error().to_string();
  }
}

// Checks the two helpers that need no database: parsing the instant and choosing the name for the
// previous data.
TEST(RestoreCheckTest, TargetInstantsAndPreviousDataPaths) {
  const std::string bad =
      "': expected an ISO-8601 instant (2026-08-19T14:06:00Z) or epoch milliseconds";
  // An empty `ms` means the text must be refused. 1787148360000 is 2026-08-19T14:06:00Z in
  // milliseconds, so the first four cases must agree. `-5` is not digits alone and goes to the ISO
  // parser, and twenty nines exceed 9223372036854775807.
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1787148360000", 1787148360000},
      {" 1787148360000\t", 1787148360000},
      {"\u00a01787148360000\u3000", 1787148360000},
      {"2026-08-19T14:06:00Z", 1787148360000},
      {"-5", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = restore_target_ms(c.text);
    if (c.ms) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.ms) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // The message quotes the text as given, before trimming.
      EXPECT_EQ(got.error().to_string(), "unsupported: TO TIMESTAMP '" + c.text + bad);
    }
  }
  const fs::path root = testing::fresh_dir("previous_data");
  EXPECT_EQ(previous_data_path(root / "data"), root / "data.pre-restore");
  // The extension is replaced and not appended to, so `data.d` and `data` lead to the same name.
  EXPECT_EQ(previous_data_path(root / "data.d"), root / "data.pre-restore");
  // Each directory made here occupies the name just returned, so the next call must move on: first
  // to `-1`, then to `-2`.
  fs::create_directories(root / "data.pre-restore");
  EXPECT_EQ(previous_data_path(root / "data"), root / "data.pre-restore-1");
  fs::create_directories(root / "data.pre-restore-1");
  EXPECT_EQ(previous_data_path(root / "data"), root / "data.pre-restore-2");
}

}  // namespace
}  // namespace kvoril_engine::exec
