// Replica repair services: since pages and their paging flags, versioned pages, the repair
// version, the digest lifecycle (and tables that never get one), tombstone retention and the
// tables in placement transition.

#include "kvoril_engine/exec/write/repair.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/engine.h"

namespace kvoril_engine::exec::repair {
namespace {

using kvoril_storage::engine::content_digest_fold;
using kvoril_types::value::Value;

Bytes key(int i) { return testing::pk_key({Value::from_int(i)}); }
// The value is a single byte, so distinct rows get distinct values only while i stays below 256.
Bytes val(int i) { return Bytes{static_cast<std::uint8_t>(i)}; }

// Opens a new database with one table for each property the services branch on: a plain one, one
// opted out of witnesses, one whose rows expire and one held in memory.
struct Fixture {
  std::unique_ptr<Database> db;
  explicit Fixture(std::string_view name) {
    auto opened = Database::open_with_options(testing::fresh_dir(name), EngineOptions{});
    EXPECT_TRUE(opened);
    db = std::move(*opened);
    for (const char* sql :
         {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE lonely (PRIMARY KEY (id)) WITH (witness = false)",
          "CREATE TABLE aging (PRIMARY KEY (id)) WITH (ttl = 30d)",
          "CREATE TABLE mem (PRIMARY KEY (id)) WITH (memory = true)"}) {
      auto st = kvoril_sql::parser::parse(sql);
      EXPECT_TRUE(st);
      auto out = db->execute_statement(std::move(*st));
      EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
    }
  }
  Engine& engine(const std::string& table) { return *db->table_engines().at(table); }
  // Keys 1..n at stamps 100+i; key 2 then deleted at 200.
  void fill(const std::string& table, int n) {
    // Appending straight to the engine keeps the stamps exactly as given. A call adds n + 1 to the
    // write counter, n puts and one deletion, and needs n of at least 2 for the deletion to hit a
    // stored key.
    for (int i = 1; i <= n; ++i) {
      ASSERT_TRUE(engine(table).append_buffered(key(i), Hlc{100 + std::uint64_t(i), 0}, val(i)));
    }
    ASSERT_TRUE(engine(table).append_buffered(key(2), Hlc{200, 0}, std::nullopt));
  }
};

// Walks one small table through each scan. Key 2 is the deleted row, so every result has to show
// it with its deletion stamp and no value.
TEST(RepairPages, SincePagesPageByStampsAndReadLiveValues) {
  Fixture fx("repair_since");
  fx.fill("t", 4);
  auto all = local_scan_since_page(*fx.db, "t", 0, std::nullopt, 10);
  ASSERT_TRUE(all) << all.error().to_string();
  const std::vector<VersionedRow> want{{key(1), val(1), Hlc{101, 0}, true},
                                       {key(2), {}, Hlc{200, 0}, false},
                                       {key(3), val(3), Hlc{103, 0}, true},
                                       {key(4), val(4), Hlc{104, 0}, true}};
  EXPECT_EQ(all->rows, want);
  EXPECT_TRUE(all->done);
  // The last page names its final key too; `done`, not a missing resume key, ends a walk.
  EXPECT_EQ(all->resume, key(4));

  // A page of exactly the page size is not done; the page after it is empty and done.
  auto first = local_scan_since_page(*fx.db, "t", 0, std::nullopt, 4);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->done);
  auto next = local_scan_since_page(*fx.db, "t", 0, first->resume, 4);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->rows.empty());
  EXPECT_TRUE(next->done);
  // An empty page has no last key to offer. Passing this empty resume key back in would start
  // again at the beginning of the table, so a walker has to stop on `done`.
  EXPECT_FALSE(next->resume);

  // Older versions are dropped, but the page still moves the walk on.
  auto recent = local_scan_since_page(*fx.db, "t", 104, std::nullopt, 2);
  ASSERT_TRUE(recent);
  // The page covers keys 1 and 2, and key 1 at 101 is too old. Key 4 at 104 would qualify but lies
  // beyond this page.
  EXPECT_EQ(recent->rows, (std::vector<VersionedRow>{{key(2), {}, Hlc{200, 0}, false}}));
  EXPECT_EQ(recent->resume, key(2));
  EXPECT_FALSE(recent->done);
  auto future = local_scan_since_page(*fx.db, "t", 1000, std::nullopt, 10);
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->rows.empty());
  EXPECT_EQ(future->resume, key(4));
  EXPECT_TRUE(future->done);

  // Versioned pages carry the same rows; stamps pages the same stamps.
  auto versioned = local_scan_versioned_page(*fx.db, "t", key(1), 2);
  ASSERT_TRUE(versioned);
  // `after` is exclusive: two rows after key 1 are keys 2 and 3.
  EXPECT_EQ(*versioned, (std::vector<VersionedRow>(want.begin() + 1, want.begin() + 3)));
  auto ranged = local_scan_versioned_range(*fx.db, "t", key(2), key(4), 10);
  ASSERT_TRUE(ranged);
  EXPECT_EQ(*ranged, (std::vector<VersionedRow>(want.begin() + 1, want.begin() + 3)));
  auto every = local_scan_versioned_with_tombstones(*fx.db, "t");
  ASSERT_TRUE(every);
  EXPECT_EQ(*every, want);
  auto stamps = local_scan_stamps_page(*fx.db, "t", std::nullopt, 10);
  ASSERT_TRUE(stamps);
  ASSERT_EQ(stamps->size(), 4u);
  // One entry per key: the deletion at 200 has taken the place of the put at 102.
  EXPECT_EQ((*stamps)[1].stamp, (Hlc{200, 0}));
  EXPECT_FALSE((*stamps)[1].live);

  // A missing table is an error in these calls and not an empty page, so it cannot be mistaken for
  // a table without rows.
  for (auto r : {local_scan_since_page(*fx.db, "nope", 0, std::nullopt, 1).error(),
                 local_scan_versioned_page(*fx.db, "nope", std::nullopt, 1).error(),
                 local_scan_versioned_with_tombstones(*fx.db, "nope").error(),
                 local_scan_stamps_page(*fx.db, "nope", std::nullopt, 1).error(),
                 table_write_seq(*fx.db, "nope").error()}) {
    EXPECT_EQ(r.kind(), EngineError::Kind::TableNotFound);
  }
}

TEST(RepairPages, RepairVersionIsSchemaStampAndWriteSequence) {
  Fixture fx("repair_version");
  const auto& v = fx.db->catalog().schema_versions.at("t:t");
  const std::uint64_t before = *table_write_seq(*fx.db, "t");
  fx.fill("t", 2);
  // Counts writes, not rows: two puts and the deletion of key 2 make three, though one live row
  // remains.
  EXPECT_EQ(*table_write_seq(*fx.db, "t"), before + 3);
  EXPECT_EQ(table_repair_version(*fx.db, "t"),
            (RepairVersion{Hlc{v.physical, v.logical}, before + 3}));
  EXPECT_FALSE(table_repair_version(*fx.db, "nope"));
}

TEST(RepairDigest, LifecycleAndTablesThatNeverGetOne) {
  Fixture fx("repair_digest");
  fx.fill("t", 5);
  EXPECT_TRUE(table_digest_idle(*fx.db, "t"));
  EXPECT_FALSE(table_content_digest(*fx.db, "t"));
  table_digest_build_begin(*fx.db, "t");
  int pages = 0;
  // The bound inside the loop turns a build that never reports completion into a failure instead
  // of a hang.
  for (bool done = false; !done; ++pages) {
    auto page = table_digest_build_page(*fx.db, "t", 2);
    ASSERT_TRUE(page) << page.error().to_string();
    done = *page;
    ASSERT_LT(pages, 10);
  }
  // Five keys at two per page make pages of 2, 2 and 1, and the short one completes the digest.
  EXPECT_EQ(pages, 3);
  EXPECT_FALSE(table_digest_idle(*fx.db, "t"));
  kvoril_storage::engine::DigestBuckets want{};
  for (int i = 1; i <= 5; ++i) {
    // Each key is folded once, at its newest stamp and with its live flag. Key 2 contributes its
    // deletion at 200 and nothing for the put at 102, and values play no part.
    content_digest_fold(want, key(i), i == 2 ? Hlc{200, 0} : Hlc{100 + std::uint64_t(i), 0},
                        i != 2);
  }
  EXPECT_EQ(table_content_digest(*fx.db, "t"), want);
  // A ready digest is not restarted; invalidation starts it over from the table's start.
  table_digest_build_begin(*fx.db, "t");
  EXPECT_EQ(table_content_digest(*fx.db, "t"), want);
  table_digest_invalidate(*fx.db, "t");
  EXPECT_FALSE(table_content_digest(*fx.db, "t"));
  EXPECT_TRUE(table_digest_idle(*fx.db, "t"));
  table_digest_build_begin(*fx.db, "t");
  ASSERT_TRUE(table_digest_build_page(*fx.db, "t", 100));
  // One page of 100 gives the same buckets as three pages of 2, so the page size must not
  // influence the digest.
  EXPECT_EQ(table_content_digest(*fx.db, "t"), want);

  for (const std::string table : {"aging", "mem"}) {
    SCOPED_TRACE(table);
    fx.fill(table, 3);
    // Not idle although there is no digest: idle means that a build would help, and these tables
    // cannot have one.
    EXPECT_FALSE(table_digest_idle(*fx.db, table));
    table_digest_build_begin(*fx.db, table);
    EXPECT_FALSE(fx.engine(table).digest());
    EXPECT_FALSE(table_content_digest(*fx.db, table));
    EXPECT_FALSE(table_content_digest_as_of(*fx.db, table, Hlc{150, 0}));
  }
  // No engine: nothing to build, reported done.
  EXPECT_FALSE(table_digest_idle(*fx.db, "nope"));
  EXPECT_EQ(table_digest_build_page(*fx.db, "nope", 10), true);
}

// Every table keeps its deletion markers for the floor; witness-mirrored ones for the larger of
// the floor and their entry.
TEST(RepairRetention, TablesKeepTombstonesForTheFloorWitnessTablesForTheirLargerEntry) {
  Fixture fx("repair_retention");
  struct Case {
    std::map<std::string, std::uint64_t> by_table;
    std::uint64_t t, lonely;
  };
  for (const Case& c : {Case{{}, 604800000, 604800000},
                        Case{{{"t", 900000000}, {"lonely", 5}}, 900000000, 604800000},
                        Case{{{"t", 5}}, 604800000, 604800000}}) {
    // A leftover value before every round shows that the call overwrites the grace even when
    // by_table has no entry for the table.
    fx.engine("lonely").set_tombstone_grace_ms(77);
    set_tombstone_retention_by_table(*fx.db, c.by_table, 604800000);
    EXPECT_EQ(fx.engine("t").tombstone_grace_ms(), c.t);
    EXPECT_EQ(fx.engine("lonely").tombstone_grace_ms(), c.lonely);
  }
  EXPECT_TRUE(tables_in_placement_transition(*fx.db).empty());
}

}  // namespace
}  // namespace kvoril_engine::exec::repair
