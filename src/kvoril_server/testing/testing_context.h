#pragma once
// A server context over a fresh standalone database in a temporary directory, for tests of the
// context's services; removed with the fixture.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_server/auth/authn.h"
#include "kvoril_server/context.h"

namespace kvoril_server::testing {

struct TestContext {
  // The context's monotonic clock; tests move it forward.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("kv_ctx_" + std::to_string(::getpid()) + "_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<shared::Context> ctx;

  explicit TestContext(kvoril_storage::engine::EngineOptions engine = {}) {
    std::filesystem::remove_all(dir);
    shared::ContextOptions options;
    options.clock = [n = now] { return *n; };
    auto db = kvoril_engine::exec::Database::open_with_options(dir, std::move(engine));
    auto auth = authn::AuthState::disabled(authn::DecoyKey{});
    ctx = std::make_unique<shared::Context>(shared::Backend::local(std::move(*db)), std::move(*auth),
                                            std::move(options));
  }
  ~TestContext() {
    ctx.reset();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace kvoril_server::testing
