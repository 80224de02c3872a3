#pragma once
// A standalone database with its superuser, for tests of the search-compatible endpoints.

#include <gtest/gtest.h>

#include <string>

#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/testing/testing_context.h"

namespace kvoril_server::es::testing_fixture {

struct EsDatabase : ::testing::Test {
  kvoril_server::testing::TestContext tc;
  shared::Context& ctx = *tc.ctx;
  const std::string admin = ctx.superuser();

  void sql(const std::string& text) {
    auto r = shared::execute_as(ctx, admin, text);
    auto* e = std::get_if<kvoril_proto::message::Error>(&r.body);
    ASSERT_EQ(e, nullptr) << text << ": " << e->message;
  }
  kvoril_proto::message::Rows rows(const std::string& text) {
    auto r = shared::execute_as(ctx, admin, text);
    auto* rows = std::get_if<kvoril_proto::message::Rows>(&r.body);
    EXPECT_NE(rows, nullptr) << text << ": " << r.debug_string();
    return rows ? *rows : kvoril_proto::message::Rows{};
  }
};

}  // namespace kvoril_server::es::testing_fixture
