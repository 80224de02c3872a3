#pragma once
// Export of tables into a dump directory and import of one back, through the shell's backend.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvorilsh/shell.h"

namespace kvorilsh::dump {

struct Target {
  std::string database;
  std::string table;
  std::vector<std::string> key_columns;
  std::string kind = "row";  // as SHOW TABLES lists it: row, timeseries or rollup
};

// (table, key columns) of one database; switches the session to it.
std::expected<std::vector<std::pair<std::string, std::vector<std::string>>>, std::string> list_tables(
    Backend& backend, const std::string& database);

// The number of tables written.
std::expected<std::uint64_t, std::string> export_dump(Backend& backend, const ExportArgs& args);

struct ImportCounts {
  std::uint64_t rows = 0;    // every row inserted, those of refused files included
  std::uint64_t tables = 0;  // files loaded whole
  // "<db>.<table>: <why>" of each file the server refused, in load order.
  std::vector<std::string> not_imported;
  bool interrupted = false;  // stopped by ImportWatch::stop, between two statements
};

// What a running import shows and how it learns to stop; each member may be left empty.
struct ImportWatch {
  // A line a second while rows load, and a last one with the whole import's rate.
  std::function<void(const std::string&)> progress;
  // Polled before each statement: true ends the import there, its counts as they stand.
  std::function<bool()> stop;
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};
std::expected<ImportCounts, std::string> import_dump(Backend& backend, const ImportArgs& args,
                                                     const ImportWatch& watch = {});

// "rows 120,000 · table 2 of 3 · 41,000 rows/s"; `done` adds the time taken.
std::string progress_line(std::uint64_t rows, std::size_t table, std::size_t tables,
                          std::chrono::nanoseconds elapsed, bool done);
std::string interrupted_line(const ImportCounts& counts);

// Takes SIGINT for as long as it lives: the first sets `fired` (an import ends at the next
// statement, its counts exact); a second ends the program with 130 at once. The signal is taken
// by a thread of its own with the others blocking it, so no read or write of the connection is
// interrupted: a statement in flight would otherwise fail and be reported as a refused table.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
  std::atomic<bool> done_{false};
  std::thread waiter_;
};

// Pieces of the import exposed for their tests.
struct ImportRow {
  std::vector<std::string> columns;
  std::vector<Value> values;
};
std::expected<std::vector<ImportRow>, std::string> ndjson_rows(std::string_view text);
std::expected<std::vector<ImportRow>, std::string> csv_rows(std::string_view text);
Value csv_cell_value(std::string_view cell);
// INSERT statements of `batch` rows at most, runs of equal column lists only.
std::vector<std::pair<std::string, std::size_t>> insert_statements(std::string_view database, std::string_view table,
                                                                   const std::vector<ImportRow>& rows,
                                                                   std::uint64_t batch);
// A column name bare when it is a plain word, else double-quoted.
std::string column_name(std::string_view name);

}  // namespace kvorilsh::dump
