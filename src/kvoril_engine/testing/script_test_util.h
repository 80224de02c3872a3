#pragma once
// For tests driving a database through the script driver.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec::testing {

// Runs a script whose every step must succeed; each fault fails the test.
inline void run_ok(ScriptDriver& d, std::string_view script) {
  for (const auto& fault : d.run(script)) ADD_FAILURE() << fault;
}

// One command's output lines, joined by line feeds.
inline std::string one(ScriptDriver& d, const std::string& command) {
  std::string s;
  for (const auto& line : d.exec(command)) s += (s.empty() ? "" : "\n") + line;
  return s;
}

}  // namespace kvoril_engine::exec::testing
