// A procedure looping 1,000 times over an UPDATE against the same 1,000 UPDATEs sent one by one
// through the same statement entry (parse, then the session entry), on one embedded database.
// One run, printed side by side with the ratio; the goal is a ratio of at most 1.5.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_sql/parser.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 1000;

bool run(kvoril_engine::exec::Database& db, const std::string& sql) {
  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), parsed.error().to_string().c_str());
    return false;
  }
  auto out = db.execute_session_statement("default", std::move(*parsed));
  if (!out) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), out.error().to_string().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kv_proc_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto opened = kvoril_engine::exec::Database::open_with_options(dir, {});
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  auto& db = **opened;
  std::string insert = "INSERT INTO t (id, v) VALUES (0, 0)";
  for (int i = 1; i < kRows; ++i) insert += ", (" + std::to_string(i) + ", 0)";
  if (!run(db, "CREATE TABLE t (PRIMARY KEY (id))") || !run(db, insert) ||
      !run(db,
           "CREATE PROCEDURE bump(n INT) BEGIN DECLARE i INT DEFAULT 0; WHILE i < n DO "
           "UPDATE t SET v = v + 1 WHERE id = i; SET i = i + 1; END WHILE; END")) {
    return 1;
  }

  auto started = Clock::now();
  for (int i = 0; i < kRows; ++i) {
    if (!run(db, "UPDATE t SET v = v + 1 WHERE id = " + std::to_string(i))) return 1;
  }
  const double one_by_one =
      std::chrono::duration<double, std::milli>(Clock::now() - started).count();

  started = Clock::now();
  if (!run(db, "CALL bump(" + std::to_string(kRows) + ")")) return 1;
  const double procedure =
      std::chrono::duration<double, std::milli>(Clock::now() - started).count();

  std::printf("%-34s %10s\n", "workload", "ms");
  std::printf("%-34s %10.1f\n", "1,000 UPDATEs one by one", one_by_one);
  std::printf("%-34s %10.1f\n", "CALL looping 1,000 UPDATEs", procedure);
  std::printf("ratio (procedure / one by one): %.2f (goal <= 1.5)\n", procedure / one_by_one);
  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
