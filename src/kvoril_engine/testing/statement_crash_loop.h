#pragma once
// A kill loop over numbered statements: each cycle forks a child that opens the database and runs
// statements first, first + 1, … (reporting each before and after it runs), kills it at a random
// moment, reopens the database and checks that it holds exactly the acknowledged statements, or
// those and the whole statement in flight.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/testing/kill_loop.h"

namespace kvoril_engine::exec::testing {

struct StatementCrashCounts {
  int acknowledged = 0;
  int inflight_kept = 0;
  int inflight_lost = 0;
};

// `statement` runs statement n in the child (false: the child dies there); `apply` adds statement
// n to a model of the rows; `read` reads the reopened database into the same model. Failures are
// reported to the running test.
template <class Model>
StatementCrashCounts statement_crash_loop(
    const std::filesystem::path& dir, const EngineOptions& options, int cycles,
    std::uint64_t seed, std::uint64_t first,
    const std::function<bool(Database&, std::uint64_t)>& statement,
    const std::function<void(Model&, std::uint64_t)>& apply,
    const std::function<Model(Database&)>& read) {
  std::mt19937_64 rng(seed);
  Model model{};
  std::uint64_t next = first;
  StatementCrashCounts counts;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const auto report = fork_until_killed(rng, 40000, false, [&](int fd) {
      auto opened = Database::open_with_options(dir, options);
      if (!opened) return;
      write_report(fd, "R\n");
      for (std::uint64_t n = next; n < next + 2000; ++n) {
        write_report(fd, "I " + std::to_string(n) + "\n");
        if (!statement(**opened, n)) return;
        write_report(fd, "A " + std::to_string(n) + "\n");
      }
    });
    if (!report) {
      ADD_FAILURE() << "no pipe for the child";
      return counts;
    }

    std::optional<std::uint64_t> inflight;
    std::istringstream in(*report);
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      std::string kind;
      std::uint64_t id = 0;
      ls >> kind >> id;
      if (kind == "I") inflight = id;
      if (kind == "A") {
        next = id + 1;
        ++counts.acknowledged;
        apply(model, id);
        inflight.reset();
      }
    }
    if (inflight) next = *inflight + 1;

    auto db = Database::open_with_options(dir, options);
    if (!db) {
      ADD_FAILURE() << db.error().to_string();
      return counts;
    }
    const Model got = read(**db);
    Model with_inflight = model;
    if (inflight) apply(with_inflight, *inflight);
    if (got == model) {
      if (inflight) ++counts.inflight_lost;
    } else if (inflight && got == with_inflight) {
      model = with_inflight;
      ++counts.inflight_kept;
    } else {
      ADD_FAILURE() << "rows after the kill are neither the acknowledged statements nor those "
                       "plus the whole statement in flight";
      return counts;
    }
  }
  return counts;
}

}  // namespace kvoril_engine::exec::testing
