/*
 * Pins the visible results of the catalog's record types: what a side table takes from its base,
 * how clauses, job sources and signatures print, how the wire form of a search index becomes one
 * option list, and which user a GSSAPI principal finds. Each case builds its own structs in
 * memory, so no case depends on another.
 */
#include "kvoril_engine/catalog/catalog.h"

#include <gtest/gtest.h>

#include <string>

#include "kvoril_engine/catalog/names.h"

namespace kvoril_engine::catalog {
namespace {

TEST(CatalogRecords, SideTablesCopyPlacementButNotKeysOrToast) {
  TableDef base;
  base.primary_key = {"a", "b"};
  base.ttl_ms = 1000;
  base.memory = true;
  base.replication = 3;
  base.pinned_nodes = {"n1"};
  base.witness = false;
  base.toast_threshold = 512;
  base.distribute_by = {"a"};
  base.prev_placement = PrevPlacement{2, {}};

  TableDef toast = base.toast_side_table();
  // The toast threshold, the distribution column and the previous placement are set on the base
  // but left at their defaults here, so the comparison expects none of them to carry over.
  TableDef expected;
  expected.primary_key = {"k"};
  expected.ttl_ms = 1000;
  expected.memory = true;
  expected.replication = 3;
  expected.pinned_nodes = {"n1"};
  expected.witness = false;
  EXPECT_EQ(toast, expected);
  // The uniq side table is expected to differ from the toast one in a single point: it has no TTL.
  expected.ttl_ms.reset();
  EXPECT_EQ(base.uniq_side_table(), expected);
}

TEST(CatalogRecords, StreamWithClauseQuotesValues) {
  StreamDef s;
  EXPECT_EQ(s.with_clause(), "");
  s.options = {{"start", "earliest"}, {"note", "it's"}};
  // The leading space lets the clause be appended straight to a statement, and the quote inside a
  // value is doubled: it's becomes 'it''s'.
  EXPECT_EQ(s.with_clause(), " WITH (start = 'earliest', note = 'it''s')");
}

TEST(CatalogRecords, JobSourceShowsStreamCronOffsetOrKind) {
  JobDef j;
  j.schedule_kind = "every";
  j.schedule = "5m";
  EXPECT_EQ(j.source(), "EVERY '5m'");
  j.schedule_kind = "cron";
  j.schedule = "0 * * * *";
  EXPECT_EQ(j.source(), "CRON '0 * * * *'");
  j.timezone_offset_mins = 120;
  EXPECT_EQ(j.source(), "CRON '0 * * * *' +02:00");
  // The sign covers the whole offset: 330 is 5 * 60 + 30, so -330 prints -05:30, where rounding
  // the hours down would give -06.
  j.timezone_offset_mins = -330;
  EXPECT_EQ(j.source(), "CRON '0 * * * *' -05:30");
  // The cron schedule and offset are still set, so this also shows that a stream takes precedence.
  // Its database, sales, is not printed.
  j.stream = names::qualify("sales", "__trg_t");
  EXPECT_EQ(j.source(), "STREAM __trg_t");
}

TEST(CatalogRecords, JobEqualityCoversCreatedMsAndOptionOrder) {
  JobDef a;
  a.options = {{"timeout", "5s"}, {"budget", "10"}};
  a.created_ms = 7;
  JobDef b = a;
  EXPECT_EQ(a, b);
  b.created_ms = 8;
  EXPECT_NE(a, b);
  b = a;
  std::swap(b.options[0], b.options[1]);
  EXPECT_NE(a, b);
  b = a;
  b.stream = "";
  EXPECT_NE(a, b) << "an empty stream name is not an absent one";
}

TEST(CatalogRecords, ProcParamSignature) {
  ProcDef p;
  EXPECT_EQ(p.param_signature(), "");
  p.params = {{"id", "INT"}, {"name", "TEXT"}};
  EXPECT_EQ(p.param_signature(), "id INT, name TEXT");
}

TEST(CatalogRecords, SearchWireFoldsAnalyzerThenRefreshIntoOptions) {
  // The separate analyzer is appended and does not replace the one already in the options, so the
  // key appears twice. A refresh of 0 counts as present.
  SearchIndexDefWire wire{"t", {"body"}, {{"analyzer", "standard"}}, "english", 0};
  SearchIndexDef def = SearchIndexDef::from(wire);
  EXPECT_EQ(def.table, "t");
  EXPECT_EQ(def.paths, std::vector<std::string>{"body"});
  OptionList expected = {{"analyzer", "standard"}, {"analyzer", "english"}, {"refresh_ms", "0"}};
  EXPECT_EQ(def.options, expected);

  SearchIndexDefWire empty_analyzer{"t", {"a"}, {}, "", std::nullopt};
  EXPECT_EQ(SearchIndexDef::from(empty_analyzer).options, (OptionList{{"analyzer", ""}}));
  SearchIndexDefWire plain{"t", {"a"}, {{"k", "v"}}, std::nullopt, std::nullopt};
  EXPECT_EQ(SearchIndexDef::from(plain).options, (OptionList{{"k", "v"}}));
  // This is 2^64 - 1, which a detour through a signed 64-bit type would print as -1.
  SearchIndexDefWire refresh{"t", {"a"}, {}, std::nullopt, 18446744073709551615ull};
  EXPECT_EQ(SearchIndexDef::from(refresh).options,
            (OptionList{{"refresh_ms", "18446744073709551615"}}));
}

TEST(CatalogRecords, GssapiUsersMatchTheWholePrincipal) {
  Catalog c;
  c.users["alice@EXAMPLE.COM"] = UserDef{"", AuthKind::Gssapi};
  c.users["bob"] = UserDef{"", AuthKind::Gssapi};
  c.users["carol@EXAMPLE.COM"] = UserDef{"15000:00:aa:bb", AuthKind::Scram};

  EXPECT_EQ(c.gssapi_user("alice@EXAMPLE.COM"), "alice@EXAMPLE.COM");
  EXPECT_EQ(c.gssapi_user("bob"), "bob");
  // No realm is stripped or added, and case matters.
  EXPECT_EQ(c.gssapi_user("alice"), std::nullopt);
  EXPECT_EQ(c.gssapi_user("bob@EXAMPLE.COM"), std::nullopt);
  EXPECT_EQ(c.gssapi_user("alice@example.com"), std::nullopt);
  // A password user never matches a GSSAPI login.
  EXPECT_EQ(c.gssapi_user("carol@EXAMPLE.COM"), std::nullopt);
}

}  // namespace
}  // namespace kvoril_engine::catalog
