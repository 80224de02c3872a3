// INSERT throughput into a table with one change stream against the same table without one.
// Each statement with a stream commits its rows and events as one flushed record of
// stream.journal, the same one flush a statement without a stream gives its table's log; the
// gap is the events' own work.
//
//   stream_bench [statements] [rows per statement] [directory]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_sql/parser.h"

namespace {

using kvoril_engine::exec::Database;

// One side of the comparison: a database of its own, opened once.
struct Side {
  std::unique_ptr<Database> db;
  double secs = 0;

  void sql(const std::string& text) {
    auto r = db->execute_session_statement("default", *kvoril_sql::parser::parse(text));
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", text.c_str(), r.error().to_string().c_str());
      std::exit(1);
    }
  }
  Side(const std::filesystem::path& dir, bool with_stream) {
    std::filesystem::remove_all(dir);
    auto opened = Database::open_with_options(dir, {});
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
      std::exit(1);
    }
    db = std::move(*opened);
    sql("CREATE TABLE t (PRIMARY KEY (id))");
    if (with_stream) sql("CREATE STREAM s ON t WHEN (v >= 0)");
  }
  void close() {
    const auto start = std::chrono::steady_clock::now();
    db.reset();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  void run(const std::vector<std::string>& texts, std::size_t from, std::size_t to) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = from; i < to; ++i) sql(texts[i]);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

std::vector<std::string> statements_of(int statements, int rows) {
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
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  const int statements = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::filesystem::path base =
      argc > 3 ? std::filesystem::path(argv[3])
               : std::filesystem::temp_directory_path() / "kvoril_stream_bench";
  // The two sides take turns in slices, so that a change of the machine's load (it is shared)
  // falls on both alike.
  const auto texts = statements_of(statements, rows);
  Side plain_side(base / "plain", false);
  Side streamed_side(base / "streamed", true);
  const std::size_t slice = std::max<std::size_t>(1, texts.size() / 20);
  for (std::size_t from = 0; from < texts.size(); from += slice) {
    const std::size_t to = std::min(texts.size(), from + slice);
    plain_side.run(texts, from, to);
    streamed_side.run(texts, from, to);
  }
  // The close is timed too: it syncs what the stream's statements left to the journal's reset.
  plain_side.close();
  streamed_side.close();
  const double plain = static_cast<double>(statements) * rows / plain_side.secs;
  const double streamed = static_cast<double>(statements) * rows / streamed_side.secs;
  std::filesystem::remove_all(base);
  const double per_plain_us = 1e6 * rows / plain;
  const double per_streamed_us = 1e6 * rows / streamed;
  std::printf("INSERT, %d statements of %d row(s), %s\n", statements, rows, base.c_str());
  std::printf("  %-22s %12.0f rows/s  %9.1f us/statement\n", "without a stream", plain,
              per_plain_us);
  std::printf("  %-22s %12.0f rows/s  %9.1f us/statement\n", "with one stream", streamed,
              per_streamed_us);
  std::printf("  ratio (with / without) %.2fx; the stream adds %.1f us per statement\n",
              streamed / plain, per_streamed_us - per_plain_us);
  return 0;
}
