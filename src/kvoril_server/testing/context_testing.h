#pragma once
// Test support: a standalone context over a fresh data directory, and statements run through the
// session entry with their answers in a short text form.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/test_temp_dir.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_server/context.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::testing {

namespace msg = kvoril_proto::message;

using base::testing::TempDir;

// A context over the backend, superuser "admin", authentication off.
inline std::shared_ptr<shared::Context> context_over(shared::Backend backend,
                                                     shared::ContextOptions options = {}) {
  options.config.auth.superuser = "admin";
  auto auth = authn::AuthState::disabled(authn::DecoyKey{});
  if (!auth) {
    ADD_FAILURE() << "auth state";
    return nullptr;
  }
  return std::make_shared<shared::Context>(std::move(backend), std::move(*auth),
                                           std::move(options));
}

// A standalone context over `<dir>/data`, superuser "admin", authentication off.
inline std::shared_ptr<shared::Context> make_context(const std::filesystem::path& dir,
                                                     shared::ContextOptions options = {}) {
  options.config.server.data_dir = (dir / "data").string();
  auto db = kvoril_engine::exec::Database::open_with_options(dir / "data", {});
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  return context_over(shared::Backend::local(std::move(*db)), std::move(options));
}

inline shared::Response run(shared::Context& ctx, std::string_view user, std::string_view sql) {
  std::string database = "default";
  return shared::execute_session_via(ctx, user, database, sql, shared::kConsistencyUnset, "rest");
}

// "error: <text>", "ok", "affected N", or the rows as "a=1,b=x;a=2,b=y".
inline std::string text_of(const shared::Response& r) {
  if (auto* e = std::get_if<msg::Error>(&r.body)) return "error: " + e->message;
  if (auto* m = std::get_if<msg::Mutation>(&r.body)) {
    return "affected " + std::to_string(m->affected);
  }
  if (std::holds_alternative<msg::Ddl>(r.body)) return "ok";
  if (auto* rows = std::get_if<msg::Rows>(&r.body)) {
    std::string out;
    for (const auto& row : rows->rows) {
      if (!out.empty()) out += ";";
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += ",";
        out += (i < rows->columns.size() ? rows->columns[i] : "?") + "=";
        if (const std::string* s = row[i].get_string()) {
          out += *s;
        } else if (const std::int64_t* n = row[i].get_int()) {
          out += std::to_string(*n);
        } else if (row[i].is_null()) {
          out += "NULL";
        } else {
          out += "<value>";
        }
      }
    }
    return out;
  }
  return r.debug_string();
}

inline std::string run_text(shared::Context& ctx, std::string_view user, std::string_view sql) {
  return text_of(run(ctx, user, sql));
}

}  // namespace kvoril_server::testing
