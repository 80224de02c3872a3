/*
 * Checks Context and its Backend against a real Database in a temporary directory that each test
 * gets for itself. Users, grants and tables are made by SQL through the session entry, as the
 * superuser; the checks then call the lookups directly, so they see what the catalog holds.
 */
#include "kvoril_server/context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::shared {
namespace {

// A context over a fresh database with a start-up account "ops" and the superuser "root".
struct ContextFixture : ::testing::Test {
  std::filesystem::path root;
  std::unique_ptr<Context> ctx;

  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so the path is known only after the
    // call and must sit in a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "kv_ctx_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    auto db = Database::open_with_options(root / "data", {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto auth = authn::AuthState::required(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    // The role differs from the user name so that a test can tell this account from a catalog
    // user, whose role is its own name.
    ASSERT_TRUE(auth->add_user("ops", "startup-pw", "operators"));
    ContextOptions options;
    options.config.auth.superuser = "root";
    ctx = std::make_unique<Context>(Backend::local(std::move(*db)), std::move(*auth),
                                    std::move(options));
  }
  // The context goes first because it owns the Database, which must be closed before its directory
  // is deleted.
  void TearDown() override {
    ctx.reset();
    std::filesystem::remove_all(root);
  }
  // ASSERT leaves only this helper: after a refused statement the test is marked failed but runs
  // on.
  void as_root(std::string_view sql) {
    std::string db = "default";
    auto r = execute_session_via(*ctx, "root", db, sql, kConsistencyUnset, "internal");
    ASSERT_FALSE(std::holds_alternative<kvoril_proto::message::Error>(r.body))
        << sql << ": " << r.debug_string();
  }
};

TEST_F(ContextFixture, DatabaseGrantsCoverTheirTablesAndProceduresOnly) {
  as_root("CREATE DATABASE sales");
  as_root("CREATE USER ann PASSWORD 'pw'");
  as_root("GRANT SELECT ON DATABASE sales TO ann");
  as_root("GRANT EXECUTE ON DATABASE sales TO ann");
  as_root("GRANT DELETE ON t TO ann");
  struct Case {
    Privilege privilege;
    std::string stored;
    bool allowed;
  };
  // Stored names put \x1f between database and table. The literal before "anything" is split
  // because "a" is a hex digit and would be read as part of the escape.
  const std::vector<Case> tables = {
      {Privilege::Select, "sales\x1forders", true},
      {Privilege::Select,
       "sales\x1f"
       "anything",
       true},
      {Privilege::Insert, "sales\x1forders", false},
      {Privilege::Select, "orders", false},  // a bare name belongs to the database default
      {Privilege::Delete, "t", true},
      {Privilege::Delete, "t2", false},  // the sibling of a granted table
  };
  for (const auto& c : tables) {
    EXPECT_EQ(ctx->allowed_on_canonical_table("ann", c.privilege, c.stored), c.allowed) << c.stored;
  }
  // The session database only completes a bare name: "orders" from sales is the granted table,
  // from default it is another.
  EXPECT_TRUE(ctx->allowed_on_table("ann", Privilege::Select, "sales.orders", "default"));
  EXPECT_TRUE(ctx->allowed_on_table("ann", Privilege::Select, "orders", "sales"));
  EXPECT_FALSE(ctx->allowed_on_table("ann", Privilege::Select, "orders", "default"));
  // No procedure p exists; the grant on the database is enough.
  EXPECT_TRUE(ctx->allowed_on_procedure("ann", Privilege::Execute, "p", "sales"));
  EXPECT_FALSE(ctx->allowed_on_procedure("ann", Privilege::Execute, "p", "default"));
  // The superuser passes without any role of its name.
  EXPECT_TRUE(ctx->allowed("root", Privilege::Admin, Object::global()));
  EXPECT_TRUE(ctx->allowed_on_canonical_table("root", Privilege::Drop, "x"));
  EXPECT_FALSE(ctx->allowed("ann", Privilege::Admin, Object::global()));
}

TEST_F(ContextFixture, AccountsComeFromStartUpFirstThenTheCatalog) {
  as_root("CREATE USER ann PASSWORD 'pw'");
  as_root("CREATE USER ops PASSWORD 'catalog-pw'");
  as_root("CREATE USER \"krb@REALM\" GSSAPI");
  auto ops = ctx->lookup_account("ops");
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->role, "operators");  // the start-up account wins
  auto ann = ctx->lookup_account("ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->role, "ann");
  // Without a stored password verifier there is no account here; the two lookups divide the
  // catalog users between them.
  EXPECT_FALSE(ctx->lookup_account("krb@REALM"));  // logs in by GSSAPI only
  EXPECT_EQ(ctx->backend().external_user_role("krb@REALM"), "krb@REALM");
  EXPECT_FALSE(ctx->backend().external_user_role("ann"));
  // Being the configured superuser passes privilege checks but creates no account.
  EXPECT_FALSE(ctx->lookup_account("root"));
  EXPECT_FALSE(ctx->lookup_account("nobody"));
}

TEST_F(ContextFixture, StandaloneLookupsAnswerFromTheLocalDatabase) {
  as_root("CREATE TABLE t (PRIMARY KEY (id))");
  EXPECT_EQ(ctx->backend().table_primary_key("t"), std::vector<std::string>{"id"});
  EXPECT_FALSE(ctx->backend().table_primary_key("nope"));
  // Comparing the optional with false also requires the table to be found; EXPECT_FALSE below
  // checks only that there is no answer.
  EXPECT_EQ(ctx->backend().table_is_memory("t"), false);
  EXPECT_FALSE(ctx->backend().table_is_memory("nope"));
  EXPECT_EQ(ctx->backend().data_dir(), (root / "data").string());
  EXPECT_TRUE(ctx->backend().member_client_endpoints(5432).empty());
  EXPECT_FALSE(ctx->backend().procedure_footprint("p", "default"));
  EXPECT_FALSE(ctx->backend().index_owner_table("i", "default"));
}

}  // namespace
}  // namespace kvoril_server::shared
