// ALTER TABLE … RENAME COLUMN: definitions, rows, out-of-line values and indexes follow the new
// name; refusals change nothing; a rename cut short completes at the next open.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ddl/alter_table.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;
using testing::run_ok;
using testing::one;

// Keys come in the engine's scan order, so two results can be compared element by element to prove
// that no key was added, dropped or changed. The scan result is dereferenced unchecked, as the
// tables used here are expected to scan.
std::vector<Bytes> stored_keys(Database& db, const std::string& table) {
  std::vector<Bytes> out;
  const auto all = db.table_engines().at(table)->scan();
  for (const auto& item : *all) out.push_back(item.key);
  return out;
}

// A rewrite appends the row with a fresh clock reading, so a greater stamp means the row was
// written again and an equal one means it was skipped. The key must be present, since both the
// result and the optional inside it are dereferenced.
Hlc stamp_of(Database& db, const std::string& table, const Bytes& key) {
  return (*db.table_engines().at(table)->get_versioned(key))->stamp;
}

// Loads the catalog from the data directory rather than from memory, through the open database's
// own file system, so the database must be open when this is called.
catalog::Catalog on_disk(ScriptDriver& d) {
  return *catalog::load_catalog(d.data_dir(), *d.db()->options().fs);
}

// Table u has a column and an index path with the same names as t's, which shows that a rename is
// confined to one table. Renaming a, a key and distribution column, covers the definitions that
// tags does not touch.
TEST(RenameColumnTest, DefinitionsRowsAndIndexesFollowTheNewName) {
  ScriptDriver d(testing::fresh_dir("rencol_main"), EngineOptions{});
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (a, tenant)) WITH (distribute_by = 'a')
    CREATE TABLE u (PRIMARY KEY (id))
    CREATE INDEX t_multi ON t (tags[])
    CREATE INDEX t_ab ON t (ab)
    CREATE INDEX t_ax ON t (tags.x)
    CREATE INDEX u_tags ON u (tags[])
    INSERT INTO t (tenant, a, tags, ab) VALUES ('x', 1, [1, 2], 5), ('x', 2, [3], 6)
    INSERT INTO u (id, tags) VALUES (1, [9])
  )sql");
  const std::vector<Bytes> keys = stored_keys(*d.db(), "t");
  const Hlc untouched = stamp_of(*d.db(), "u", stored_keys(*d.db(), "u")[0]);
  const Hlc before = stamp_of(*d.db(), "t", keys[0]);
  // Held-back maintenance keeps the state between emptying and refilling visible: the checks below
  // need t_multi still marked building and still without entries.
  d.db()->defer_maintenance = true;
  run_ok(d, "ALTER TABLE t RENAME COLUMN tags TO labels\nALTER TABLE t RENAME COLUMN a TO n\n");

  // The same expectations run against the catalog in memory and the one read back from disk,
  // because the rename must change both.
  for (const catalog::Catalog& c : {d.db()->catalog(), on_disk(d)}) {
    EXPECT_EQ(c.tables.at("t").primary_key, (std::vector<std::string>{"n", "tenant"}));
    EXPECT_EQ(c.tables.at("t").distribute_by, (std::vector<std::string>{"n"}));
    EXPECT_EQ(c.indexes.at("t_multi").paths, (std::vector<std::string>{"labels[]"}));
    // Paths are compared whole, never by prefix, so renaming a leaves ab alone.
    EXPECT_EQ(c.indexes.at("t_ab").paths, (std::vector<std::string>{"ab"}));
    EXPECT_EQ(c.indexes.at("t_ax").paths, (std::vector<std::string>{"tags.x"}));
    EXPECT_TRUE(c.indexes.at("t_multi").building);
    EXPECT_EQ(c.indexes.at("u_tags").paths, (std::vector<std::string>{"tags[]"}));
    EXPECT_FALSE(c.indexes.at("u_tags").building);
  }
  // The rename erases the index engine, removes its directory and opens a new one, so no entry
  // from before the rename can remain.
  EXPECT_TRUE(d.db()->index_engines().at("t_multi")->scan()->empty());
  // A key column renamed keeps every stored key; rewritten rows carry new stamps.
  EXPECT_EQ(stored_keys(*d.db(), "t"), keys);
  // The key is computed again from the renamed columns and the renamed document, which hold the
  // same values, so the row is appended under its old key with a later stamp.
  EXPECT_GT(stamp_of(*d.db(), "t", keys[0]), before);
  EXPECT_EQ(stamp_of(*d.db(), "u", stored_keys(*d.db(), "u")[0]), untouched);
  EXPECT_EQ(one(d, "rows t"),
            "{\"ab\":5,\"labels\":[1,2],\"n\":1,\"tenant\":\"x\"}\n"
            "{\"ab\":6,\"labels\":[3],\"n\":2,\"tenant\":\"x\"}");

  d.db()->defer_maintenance = false;
  run_ok(d, "SELECT n FROM t WHERE ab = 6\n-- columns: n\n-- [2]\n");
  EXPECT_FALSE(d.db()->catalog().indexes.at("t_multi").building);
  EXPECT_FALSE(on_disk(d).indexes.at("t_multi").building);
  // One entry per array element, from the rewritten rows.
  EXPECT_EQ(d.db()->index_engines().at("t_multi")->scan()->size(), 3u);
  // t_ab is emptied and refilled too, although its path did not change: all local indexes of the
  // table are marked building. Two rows with one ab each give two entries.
  EXPECT_EQ(d.db()->index_engines().at("t_ab")->scan()->size(), 2u);
}

// The stamps tell a skipped row from one rewritten with equal content, which the printed rows
// alone could not.
TEST(RenameColumnTest, RowsWithoutTheFieldAreLeftAlone) {
  ScriptDriver d(testing::fresh_dir("rencol_absent"), EngineOptions{});
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, a) VALUES (1, 'same')
    INSERT INTO t (id) VALUES (2)
  )sql");
  const std::vector<Bytes> keys = stored_keys(*d.db(), "t");
  const Hlc with = stamp_of(*d.db(), "t", keys[0]);
  const Hlc without = stamp_of(*d.db(), "t", keys[1]);
  // The second rename names a column found in no row and no definition. It still succeeds, and it
  // rewrites nothing.
  run_ok(d, "ALTER TABLE t RENAME COLUMN a TO b\nALTER TABLE t RENAME COLUMN nothing TO z\n");
  EXPECT_GT(stamp_of(*d.db(), "t", keys[0]), with);
  EXPECT_EQ(stamp_of(*d.db(), "t", keys[1]), without);
  EXPECT_EQ(one(d, "rows t"), "{\"b\":\"same\",\"id\":1}\n{\"id\":2}");
}

// Both large fields sit in one manifest, but only body is renamed. The entry for tail must pass
// through unchanged.
TEST(RenameColumnTest, OutOfLineValuesMoveWithTheField) {
  ScriptDriver d(testing::fresh_dir("rencol_toast"), EngineOptions{});
  const std::string big(300, 'q');
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64)\n");
  // tail is one character longer than body, so a blob attached to the wrong field would show up in
  // the printed row.
  run_ok(d, "INSERT INTO t (id, body, tail) VALUES (1, '" + big + "', '" + big + "x')\n");
  ASSERT_EQ(d.db()->table_engines().at("__toast__t")->scan()->size(), 2u);
  run_ok(d, "ALTER TABLE t RENAME COLUMN body TO text\n");
  const Bytes key = stored_keys(*d.db(), "t")[0];
  const auto blobs = *d.db()->table_engines().at("__toast__t")->scan();
  // The value is copied to the blob key of the new name and the old blob is then deleted, so the
  // count stays at two. Three would mean the old blob was left behind.
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_TRUE(blobs[0].key == toast_blob_key(key, "text") ||
              blobs[1].key == toast_blob_key(key, "text"));
  EXPECT_EQ(one(d, "rows t"), "{\"id\":1,\"tail\":\"" + big + "x\",\"text\":\"" + big + "\"}");
  run_ok(d, "reopen\nSELECT text FROM t WHERE id = 1\n-- columns: text\n-- [\"" + big + "\"]\n");
  // The old name is free again, so renaming back is allowed.
  run_ok(d, "ALTER TABLE t RENAME COLUMN text TO body\n");
  // The blob key for body was deleted by the first rename and is written again here, so a later
  // value has to win over that delete.
  EXPECT_EQ(one(d, "rows t"), "{\"body\":\"" + big + "\",\"id\":1,\"tail\":\"" + big + "x\"}");
}

// Covers each place where the target name is looked for: key columns, index paths, inline fields
// and the manifest. The checks run before the journal is written, so a refusal has nothing to
// undo.
TEST(RenameColumnTest, RefusalsChangeNothing) {
  ScriptDriver d(testing::fresh_dir("rencol_refuse"), EngineOptions{});
  const std::string big(100, 'z');
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64)
    CREATE INDEX t_v ON t (v.x)
    CREATE GEO INDEX t_geo ON t (place)
    INSERT INTO t (id, a, w) VALUES (1, 1, 2)
  )sql");
  run_ok(d, "INSERT INTO t (id, a, big) VALUES (2, 1, '" + big + "')\n");
  const std::string head =
      "error: constraint violation: cannot rename column \"a\" of table \"t\" to ";
  // v is taken only through the first segment of the path v.x. w is an inline field of row 1,
  // while big, at 100 characters against a threshold of 64, is found through the manifest of row
  // 2.
  struct Case {
    std::string to;
    std::string error;
  } cases[] = {
      {"id", head + "\"id\": \"id\" is already used in the table's definition"},
      {"v", head + "\"v\": \"v\" is already used in the table's definition"},
      {"place", head + "\"place\": \"place\" is already used in the table's definition"},
      {"w", head + "\"w\": \"w\" is already used by a stored row"},
      {"big", head + "\"big\": \"big\" is already used by a stored row"},
  };
  const catalog::Catalog before = d.db()->catalog();
  const std::string rows = one(d, "rows t");
  for (const auto& c : cases) {
    EXPECT_EQ(one(d, "ALTER TABLE t RENAME COLUMN a TO " + c.to), c.error) << c.to;
  }
  // The large-value manifest field belongs to the engine, as either name.
  auto direct = rename_column(*d.db(), "t", "\x01toast", "x");
  // Ownership is decided by the first byte, 0x01, alone. The name given as the source gets its own
  // message, while the same name as the target goes through the common refusal.
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().to_string(),
            "constraint violation: column \"\\u{1}toast\" belongs to the engine and cannot be "
            "renamed");
  direct = rename_column(*d.db(), "t", "a", "\x01toast");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().to_string().rfind("constraint violation: cannot rename column", 0), 0u);
  EXPECT_EQ(d.db()->catalog(), before);
  EXPECT_EQ(one(d, "rows t"), rows);
  // The journal must not appear after a refusal, or the next open would carry out the rename that
  // was refused.
  EXPECT_FALSE(std::filesystem::exists(d.data_dir() / "column_rename.journal"));
  EXPECT_EQ(one(d, "ALTER TABLE nope RENAME COLUMN a TO b"),
            "error: table \"nope\" does not exist");

  // An undecodable row stops the rename before any row is written.
  run_ok(d, "plant-index t_a t a\n");
  // Id 3 is free, so the planted value adds a row instead of replacing one of the two good ones.
  const Bytes key3 = *primary_key_bytes({"id"}, [] {
    Document doc;
    doc.insert("id", Value::from_int(3));
    return doc;
  }());
  ASSERT_TRUE(d.db()->table_engines().at("t")->append_buffered(key3, Hlc{1, 0}, Bytes{0xff, 0xfe}));
  const Hlc first = stamp_of(*d.db(), "t", stored_keys(*d.db(), "t")[0]);
  const std::string out = one(d, "ALTER TABLE t RENAME COLUMN a TO b");
  EXPECT_EQ(out.rfind("error: constraint violation: corrupt row: ", 0), 0u) << out;
  // All rows are decoded before the journal or the definitions are written. Row 1 has the column
  // and would be rewritten, so its unchanged stamp and the index path still reading a show that
  // the failure came first.
  EXPECT_EQ(stamp_of(*d.db(), "t", stored_keys(*d.db(), "t")[0]), first);
  EXPECT_EQ(d.db()->catalog().indexes.at("t_a").paths, (std::vector<std::string>{"a"}));
}

// A rename cut short after each of its steps completes at the next open, with the index filled
// again from the rewritten rows.
TEST(RenameColumnTest, InterruptedRenameCompletesAtOpen) {
  const std::string big(200, 'y');
  // Stop 0 falls after the journal and before the definitions, and stop 1 after the definitions.
  // Stops 2, 3 and 4 follow the first, second and third rewritten row, so 4 is the last point
  // before the index is emptied.
  for (std::uint64_t stop : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(stop);
    ScriptDriver d(testing::fresh_dir("rencol_resume"), EngineOptions{});
    run_ok(d, R"sql(
      open
      CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64)
      CREATE INDEX t_a ON t (a)
    )sql");
    run_ok(d, "INSERT INTO t (id, a, body) VALUES (1, 'p', '" + big + "'), (2, 'q', '" + big +
                  "'), (3, 'r', 's')\n");
    // The parent lets go of the database before the fork, so that the child alone has the
    // directory open.
    run_ok(d, "close\n");
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      auto db = Database::open_with_options(d.data_dir(), EngineOptions{});
      // A plain exit, here or after the renames, is not death by signal, so the WIFSIGNALED check
      // reports a child that never reached its stop.
      if (!db) _exit(3);
      (*db)->rename_column_probe = [&](std::uint64_t step) {
        // The refused rename never reaches the probe, so each stop fires inside the rename of a to
        // b. The rename of body is therefore not started, and body keeps its name below.
        if (step == stop) raise(SIGKILL);
      };
      (void)rename_column(**db, "t", "body", "a");  // refused: a is indexed
      (void)rename_column(**db, "t", "a", "b");
      (void)rename_column(**db, "t", "body", "text");
      _exit(0);
    }
    ASSERT_NE(pid, -1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // This open finds the journal and runs the whole pass again, even for stop 0, where no
    // definition had been saved yet.
    run_ok(d, "open\n");
    EXPECT_FALSE(std::filesystem::exists(d.data_dir() / "column_rename.journal"));
    EXPECT_EQ(d.db()->catalog().indexes.at("t_a").paths, (std::vector<std::string>{"b"}));
    EXPECT_FALSE(d.db()->catalog().indexes.at("t_a").building);
    EXPECT_EQ(one(d, "rows t"), "{\"b\":\"p\",\"body\":\"" + big +
                                    "\",\"id\":1}\n{\"b\":\"q\",\"body\":\"" + big +
                                    "\",\"id\":2}\n{\"b\":\"r\",\"body\":\"s\",\"id\":3}");
    run_ok(d, "SELECT id FROM t WHERE b = 'q'\n-- columns: id\n-- [2]\n");
    EXPECT_EQ(d.db()->index_engines().at("t_a")->scan()->size(), 3u);
  }
}

TEST(RenameColumnTest, CorruptJournalFailsTheOpen) {
  ScriptDriver d(testing::fresh_dir("rencol_journal"), EngineOptions{});
  // The planted text is valid JSON but lacks the other fields, so decoding fails on the missing
  // key and the open reports an error instead of dropping the journal.
  run_ok(d,
         "open\nCREATE TABLE t (PRIMARY KEY (id))\nclose\n"
         "plant column_rename.journal {\"table\":\"t\"}\n");
  EXPECT_EQ(one(d, "open").rfind("error: constraint violation: corrupt rename journal: ", 0), 0u);
  // A journal older than the table's last change is left over from a finished rename.
  run_ok(d,
         "remove column_rename.journal\nopen\nALTER TABLE t SET (ttl = 1d)\n"
         "INSERT INTO t (id, a) VALUES (1, 1)\nclose\n"
         "plant column_rename.journal {\"table\":\"t\",\"from\":\"a\",\"to\":\"b\","
         "\"physical\":1,\"logical\":0}\nopen\n");
  // The stamp 1, 0 is lower than the version recorded for the table, so the open deletes the
  // journal without running it and a keeps its name.
  EXPECT_EQ(one(d, "rows t"), "{\"a\":1,\"id\":1}");
  EXPECT_FALSE(std::filesystem::exists(d.data_dir() / "column_rename.journal"));
}

}  // namespace
}  // namespace kvoril_engine::exec
