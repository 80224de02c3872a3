// INSERT throughput into a table with one change stream against the same table without one.
// Each statement with a stream commits its row and its event through txn.journal, so the gap
// is mostly the journal's own flushes.
//
//   stream_bench [statements] [rows per statement] [directory]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_sql/parser.h"

namespace {

using kvoril_engine::exec::Database;

double run(const std::filesystem::path& dir, bool with_stream, int statements, int rows) {
  std::filesystem::remove_all(dir);
  auto opened = Database::open_with_options(dir, {});
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    std::exit(1);
  }
  Database& db = **opened;
  auto sql = [&](const std::string& text) {
    auto r = db.execute_session_statement("default", *kvoril_sql::parser::parse(text));
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", text.c_str(), r.error().to_string().c_str());
      std::exit(1);
    }
  };
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  if (with_stream) sql("CREATE STREAM s ON t WHEN (v >= 0)");
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(statements));
  for (int i = 0; i < statements; ++i) {
    std::string text = "INSERT INTO t (id, v, name) VALUES ";
    for (int j = 0; j < rows; ++j) {
      const int id = i * rows + j;
      if (j > 0) text += ", ";
      text += "(" + std::to_string(id) + ", " + std::to_string(id % 1000) + ", 'row" +
              std::to_string(id) + "')";
    }
    texts.push_back(std::move(text));
  }
  const auto start = std::chrono::steady_clock::now();
  for (const auto& text : texts) sql(text);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(statements) * rows / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int statements = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::filesystem::path base =
      argc > 3 ? std::filesystem::path(argv[3])
               : std::filesystem::temp_directory_path() / "kvoril_stream_bench";
  const double plain = run(base / "plain", false, statements, rows);
  const double streamed = run(base / "streamed", true, statements, rows);
  std::filesystem::remove_all(base);
  const double per_plain_us = 1e6 * rows / plain;
  const double per_streamed_us = 1e6 * rows / streamed;
  std::printf("INSERT, %d statements of %d row(s), %s\n", statements, rows, base.c_str());
  std::printf("  %-22s %12.0f rows/s  %9.1f us/statement\n", "without a stream", plain,
              per_plain_us);
  std::printf("  %-22s %12.0f rows/s  %9.1f us/statement\n", "with one stream", streamed,
              per_streamed_us);
  std::printf("  ratio (with / without) %.2fx; the journal adds %.1f us per statement\n",
              streamed / plain, per_streamed_us - per_plain_us);
  return 0;
}
