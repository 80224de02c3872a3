/*
 * Pins down how names are stored, resolved, shown and refused, using plain calls with no database
 * behind them. The expected values include exact message texts, so rewording an error or changing
 * how names are escaped breaks these tests.
 */
#include "kvoril_engine/names.h"

#include <gtest/gtest.h>

#include <string>

namespace kvoril_engine::names {
namespace {

// Starts from a std::string because kSeparator is a char: adding it to a literal would move the
// pointer instead of joining text.
const std::string kSalesOrders = std::string("sales") + kSeparator + "orders";

TEST(CatalogNames, QualifySplitAndResolveFollowRulesQAndT) {
  EXPECT_EQ(qualify("default", "orders"), "orders");
  EXPECT_EQ(qualify("sales", "orders"), kSalesOrders);
  EXPECT_EQ(qualify("sales", "x.y"), std::string("sales") + kSeparator + "x.y");  // rule Q

  EXPECT_EQ(split("orders").first, "default");
  EXPECT_EQ(split("orders").second, "orders");
  // check_stored_name refuses a name with two separators, but split still has to give a fixed
  // answer for it.
  const std::string nested = kSalesOrders + kSeparator + "more";
  auto [db, bare] = split(nested);
  EXPECT_EQ(db, "sales");
  EXPECT_EQ(bare, std::string("orders") + kSeparator + "more");

  struct Case {
    const char* reference;
    const char* session;
    std::string stored;
  };
  // Each row is the reference as written, the session's database and the stored result.
  // "default.orders" seen from sales loses its prefix, since the default database stores bare
  // names. ".t" has an empty database and still resolves; refusing it is left to
  // check_stored_name.
  const Case cases[] = {
      {"orders", "default", "orders"},
      {"orders", "sales", kSalesOrders},
      {"default.orders", "sales", "orders"},
      {"sales.orders", "default", kSalesOrders},
      {"a.b.c", "x", std::string("a") + kSeparator + "b.c"},
      {".t", "x", std::string(1, kSeparator) + "t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_table_ref(c.reference, c.session), c.stored) << c.reference;
  }
}

TEST(CatalogNames, DisplayNamesAndHumanizedErrors) {
  EXPECT_EQ(display_name(kSalesOrders, "sales"), "orders");
  EXPECT_EQ(display_name(kSalesOrders, "default"), "sales.orders");
  EXPECT_EQ(display_name("orders", "sales"), "default.orders");
  EXPECT_EQ(display_name("orders", "default"), "orders");

  EXPECT_EQ(humanize_error(EngineError::table_not_found(kSalesOrders), "default").to_string(),
            "table \"sales.orders\" does not exist");
  EXPECT_EQ(humanize_error(EngineError::table_exists(kSalesOrders), "sales").to_string(),
            "table \"orders\" already exists");
  EXPECT_EQ(humanize_error(EngineError::index_not_found("ix"), "sales").to_string(),
            "index \"default.ix\" does not exist");
  EXPECT_EQ(humanize_error(EngineError::index_exists(kSalesOrders), "sales").to_string(),
            "index \"orders\" already exists");
  // Database kinds and messages pass untouched.
  EXPECT_EQ(humanize_error(EngineError::database_not_found("sales"), "x").to_string(),
            "database \"sales\" does not exist");
  // The kind decides, not the text: this message holds the separator and still comes back
  // unchanged.
  EXPECT_EQ(humanize_error(EngineError::constraint(kSalesOrders), "default").text(), kSalesOrders);
  // Without humanising, the separator shows escaped.
  EXPECT_EQ(EngineError::table_not_found(kSalesOrders).to_string(),
            "table \"sales\\u{1f}orders\" does not exist");
}

TEST(CatalogNames, ValidDatabaseNames) {
  // 64 bytes is the longest name allowed; the 65 in the next list is the first that is too long.
  for (std::string good : {std::string("a"), std::string("A-1_b"), std::string(64, 'z')}) {
    EXPECT_TRUE(valid_database_name(good)) << good;
  }
  // The accented letter fails because only ASCII letters, digits, "_" and "-" are allowed; the
  // last entry ends in the separator.
  for (std::string bad :
       {std::string(), std::string(65, 'z'), std::string("default"), std::string("a b"),
        std::string("a.b"), std::string("caf\xc3\xa9"), std::string("a/b"), std::string("a\x1f")}) {
    EXPECT_FALSE(valid_database_name(bad)) << bad;
  }
}

TEST(CatalogNames, ObjectNamesThatCannotBePathsOrGrantTextsAreRefused) {
  // Several come close to a rule without breaking it: "x.y" has a dot but is not "..", "a:b" has a
  // colon but no grant prefix, and bytes above 0x7f are not control characters.
  for (std::string good : {"orders", "x.y", "_stream_s", "__gidx__ix", "caf\xc3\xa9", "a:b"}) {
    EXPECT_TRUE(check_object_name(good, "table").has_value()) << good;
  }
  struct Case {
    std::string name;
    const char* text;
  };
  // The embedded zero needs an explicit length, or the string would end at "a". The "\x1f" literal
  // is cut before "b" because b is a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"", "invalid table name \"\": a name may not be empty"},
      {".", "invalid table name \".\": a name may not be \".\" or \"..\""},
      {"..", "invalid table name \"..\": a name may not be \".\" or \"..\""},
      {"a/b", "invalid table name \"a/b\": a name may not contain \"/\""},
      {std::string("a\0b", 3),
       "invalid table name \"a\\u{0}b\": a name may not contain control "
       "characters"},
      {"a\x1f"
       "b",
       "invalid table name \"a\\u{1f}b\": a name may not contain control characters"},
      {"a\x7f", "invalid table name \"a\\u{7f}\": a name may not contain control characters"},
      {"a\tb", "invalid table name \"a\\tb\": a name may not contain control characters"},
      {"db:x", "invalid table name \"db:x\": a name may not start with \"db:\""},
      {"topic:x", "invalid table name \"topic:x\": a name may not start with \"topic:\""},
      {"proc:x", "invalid table name \"proc:x\": a name may not start with \"proc:\""},
  };
  for (const Case& c : cases) {
    auto checked = check_object_name(c.name, "table");
    // Has to stop the test here, since the next lines read error(), which is undefined when a
    // value is present.
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().kind(), EngineError::Kind::Constraint);
    EXPECT_EQ(checked.error().to_string(), std::string("constraint violation: ") + c.text);
  }
}

TEST(CatalogNames, StoredNamesAreCheckedPartByPart) {
  EXPECT_TRUE(check_stored_name(kSalesOrders, "table").has_value());
  EXPECT_TRUE(check_stored_name("orders", "table").has_value());
  // In order: a second separator, an empty database, an empty name, and ".." on either side.
  for (std::string bad :
       {kSalesOrders + kSeparator + "x", std::string("\x1forders"), std::string("sales\x1f"),
        std::string("..\x1f"
                    "x"),
        std::string("sales\x1f..")}) {
    auto checked = check_stored_name(bad, "index");
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_TRUE(checked.error().text().starts_with("invalid index name ")) << bad;
  }
}

}  // namespace
}  // namespace kvoril_engine::names
