/*
 * Exports tables to a directory and loads such a directory back through a Backend. An export
 * resolves its selection into targets, sorts them, writes schema.sql and then one CSV or NDJSON
 * file per table, reading row tables in key-ordered pages. An import replays the schema line by
 * line, picks data files by name, parses each one whole and sends its rows as batched INSERT
 * statements. Listing tables switches the session's database, so the order of those calls matters.
 * InterruptWatch turns SIGINT into a flag, which suits the stop check made between statements.
 */
#include "kvorilsh/dump_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/exec/ddl/ddl_render.h"
#include "kvoril_engine/job/job.h"
#include "kvoril_engine/stream/stream_names.h"

namespace kvorilsh::dump {
namespace {

namespace fs = std::filesystem;
using kvoril_engine::exec::ddl_name;

// This is both the LIMIT of each page and the test for a full one, so a page with fewer rows shows
// that its range is exhausted.
constexpr std::size_t kPage = 1024;

std::string qualified(std::string_view db, std::string_view table) { return ddl_name(db) + "." + ddl_name(table); }

std::string sys_text(const std::error_code& ec) { return ec.message(); }

// A dump holds whole tables: its files are the owner's alone, an older file's wider mode included.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The 0600 here
  // takes effect only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [&] {
    // Saved first, because close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  };
  // Runs before the first write, so an older file with a wider mode is narrowed before any row
  // lands in it.
  if (::fchmod(fd, 0600) != 0) return fail();
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may accept fewer bytes than asked, so the loop continues from what was taken. An
    // interrupted call is retried from the same offset.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write failure only at close, so its result counts as part
  // of the write.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// The output directory and its missing parents, each created 0700; directories that exist keep
// their modes.
std::error_code create_private_dirs(const fs::path& dir) {
  // Grows the path one component at a time: for a/b/c it tries a, then a/b, then a/b/c.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::error_code(errno, std::generic_category());
  }
  std::error_code ec;
  // EEXIST is also what mkdir gives for a plain file in the way, so the finished path still has to
  // be confirmed as a directory.
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  // A stream need not set errno when it fails, so EIO stands in to keep the message from reporting
  // success.
  if (!f) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Blank lines inside the text are kept, which lets ndjson_rows count line numbers from the index.
// A final newline adds no extra line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.emplace_back(line);
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

// Separators may repeat, since empty pieces are dropped: "id, ts" gives id and ts.
std::vector<std::string> key_columns_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string_view t = base::trim_unicode_whitespace(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

// Values in a row match the columns by position, and merge_page has to keep that true when a later
// page brings other columns or another order.
struct TableData {
  std::vector<std::string> columns;
  Rows rows;
};

// Pages of one table merged into one result; a column that appears in a later page joins the end.
void merge_page(TableData& all, QueryResult page) {
  if (all.columns.empty() && all.rows.empty()) {
    all.columns = std::move(page.columns);
    all.rows = std::move(page.rows);
    return;
  }
  // Maps each column of the page to its position in the merged result. With id, a merged so far
  // and a page of id, b, a, column b is appended and the map becomes 0, 2, 1.
  std::vector<std::size_t> at;
  for (const auto& c : page.columns) {
    auto it = std::find(all.columns.begin(), all.columns.end(), c);
    if (it == all.columns.end()) {
      all.columns.push_back(c);
      // Rows merged earlier get a null for the new column, so they stay as wide as the column
      // list.
      for (auto& r : all.rows) r.push_back(Value::null());
      at.push_back(all.columns.size() - 1);
    } else {
      at.push_back(static_cast<std::size_t>(it - all.columns.begin()));
    }
  }
  for (auto& r : page.rows) {
    std::vector<Value> row(all.columns.size(), Value::null());
    for (std::size_t i = 0; i < r.size() && i < at.size(); ++i) row[at[i]] = std::move(r[i]);
    all.rows.push_back(std::move(row));
  }
}

// The rows of a table in primary-key order, a page of at most kPage rows per statement, so no
// statement meets the scan budget whatever the table's size. After a page whose last key is
// (v1 … vm), the rows still to read are those with k1 = v1 … k(j-1) = v(j-1) and kj > vj, for j
// from m down to 1. Each page is an ordered walk of the key from the first column's bounds, so the
// first column's equality is written as the pair of bounds the walk starts and stops at. The
// cursor values are bound as parameters, so they keep the kind the key holds (a timestamp, a
// UUID, a decimal). Time-series tables are read by one SELECT.
std::expected<TableData, std::string> read_table(Backend& backend, const Target& t) {
  const std::string from = qualified(t.database, t.table);
  TableData all;
  const std::size_t m = t.key_columns.size();
  // Without a key there is no cursor to page by, so such a table is also read by one statement.
  if (m == 0 || t.kind != "row") {
    auto r = backend.query("SELECT * FROM " + from);
    if (!r) return std::unexpected(r.error());
    merge_page(all, std::move(*r));
    return all;
  }
  const std::string first = ddl_name(t.key_columns[0]);
  // Only the first key column is named here. The cursor therefore relies on rows with equal first
  // values arriving in the order of the remaining key columns.
  const std::string tail = " ORDER BY " + first + " LIMIT " + std::to_string(kPage);
  // For a key of a, b, c, stage 3 asks for a >= ? AND a <= ? AND b = ? AND c > ?, stage 2 for a >=
  // ? AND a <= ? AND b > ?, and stage 1 for a > ?.
  auto stage_sql = [&](std::size_t j) {
    if (j == 1) return "SELECT * FROM " + from + " WHERE " + first + " > ?" + tail;
    std::string where = first + " >= ? AND " + first + " <= ?";
    for (std::size_t i = 1; i < j; ++i) where += " AND " + ddl_name(t.key_columns[i]) + (i + 1 < j ? " = ?" : " > ?");
    return "SELECT * FROM " + from + " WHERE " + where + tail;
  };
  // Beyond stage 1 the first value is bound twice, once for each bound: the cursor 5, 7, 9 gives
  // 5, 5, 7, 9 at stage 3 and just 5 at stage 1. The count must match the placeholders in
  // stage_sql.
  auto stage_params = [&](const std::vector<Value>& cursor, std::size_t j) {
    std::vector<Value> params{cursor[0]};
    if (j > 1) params.insert(params.end(), cursor.begin(), cursor.begin() + static_cast<std::ptrdiff_t>(j));
    return params;
  };
  std::optional<std::vector<Value>> cursor;
  std::size_t stage = m;
  while (true) {
    auto page = cursor ? backend.query_bound(stage_sql(stage), stage_params(*cursor, stage))
                       : backend.query("SELECT * FROM " + from + tail);
    if (!page) return std::unexpected(page.error());
    const std::size_t n = page->rows.size();
    if (n > 0) {
      // The key is looked up by column name in each page, since the position of a column may
      // differ between pages. A missing or null key value is an error because no comparison could
      // resume from it.
      std::vector<Value> last;
      for (const auto& k : t.key_columns) {
        auto it = std::find(page->columns.begin(), page->columns.end(), k);
        std::size_t at = static_cast<std::size_t>(it - page->columns.begin());
        if (it == page->columns.end() || at >= page->rows.back().size() || page->rows.back()[at].is_null())
          return std::unexpected("table " + t.database + "." + t.table + ": a row has no value for key column " + k);
        last.push_back(page->rows.back()[at]);
      }
      // An unchanged key would make the loop request the same page again without end.
      if (cursor && last == *cursor)
        return std::unexpected("table " + t.database + "." + t.table + ": the key cursor did not advance");
      cursor = std::move(last);
    }
    // This moves the page away, so the row count and the last key must have been taken before it.
    merge_page(all, std::move(*page));
    if (n >= kPage) {
      // The cursor has moved, so rows sharing its longest prefix come next and the narrowest range
      // is tried again first.
      stage = m;
      continue;
    }
    // A short page ends its range; the first page ends the table.
    if (!cursor || stage == 1) break;
    // An empty page leaves the cursor where it was, so the wider range resumes right after the
    // last row read. With a two-column key, a short page at stage 2 is followed by a query at
    // stage 1, and the loop ends once that one comes up short as well.
    --stage;
  }
  return all;
}

// The tables of one database as targets, with the kind SHOW TABLES gives; switches the session.
std::expected<std::vector<Target>, std::string> list_targets(Backend& backend, const std::string& database) {
  // SHOW TABLES works on the session's current database, so the switch has to come first, and it
  // stays in force for the caller.
  if (auto r = backend.exec_quiet("USE " + ddl_name(database)); !r) return std::unexpected(r.error());
  auto r = backend.query("SHOW TABLES");
  if (!r) return std::unexpected(r.error());
  // The kind is found by its header, whereas the table name and key are taken from the first two
  // positions. Without such a column each target keeps its default kind.
  auto kind_at = std::find(r->columns.begin(), r->columns.end(), "kind");
  std::vector<Target> out;
  for (auto& row : r->rows) {
    if (row.empty()) continue;
    Target t{database, cell_text(row[0]), key_columns_of(row.size() > 1 ? cell_text(row[1]) : "")};
    auto k = static_cast<std::size_t>(kind_at - r->columns.begin());
    if (kind_at != r->columns.end() && k < row.size()) t.kind = cell_text(row[k]);
    out.push_back(std::move(t));
  }
  return out;
}

// The tables the job system keeps in the session's current database: the state and run tables of
// its jobs and the event log of each stream. A server takes no client rows into them, and the
// jobs and streams that fill them rebuild them where they run.
std::expected<std::set<std::string>, std::string> job_system_tables(Backend& backend) {
  // The two fixed names are included whether or not the tables exist, which is harmless as the set
  // only filters a listing.
  std::set<std::string> out = {std::string(kvoril_engine::job::kStateTable),
                               std::string(kvoril_engine::job::kRunsTable)};
  auto streams = backend.query("SHOW STREAMS");
  if (!streams) return std::unexpected(streams.error());
  for (auto& row : streams->rows) {
    if (!row.empty())
      out.insert(std::string(kvoril_engine::stream::kLogPrefix) + cell_text(row[0]));
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::pair<std::string, std::vector<std::string>>>, std::string> list_tables(
    Backend& backend, const std::string& database) {
  auto targets = list_targets(backend, database);
  if (!targets) return std::unexpected(targets.error());
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (auto& t : *targets) out.emplace_back(std::move(t.table), std::move(t.key_columns));
  return out;
}

// Returns the number of tables written. The whole selection is resolved before the output
// directory is created, so an unknown table name leaves nothing on disk. Files already written
// stay there if a later table fails.
std::expected<std::uint64_t, std::string> export_dump(Backend& backend, const ExportArgs& args) {
  if (!args.all && args.databases.empty() && args.tables.empty())
    return std::unexpected(std::string("nothing selected — pass --all, --database <db>, or --table <name>"));
  std::vector<Target> targets;
  auto add_all = [&](const std::string& db, bool skip_internal) -> std::expected<void, std::string> {
    // Has to run before job_system_tables, which reads the streams of whichever database the
    // session is on.
    auto tables = list_targets(backend, db);
    if (!tables) return std::unexpected(tables.error());
    std::set<std::string> job_tables;
    if (skip_internal) {
      auto listed = job_system_tables(backend);
      if (!listed) return std::unexpected(listed.error());
      job_tables = std::move(*listed);
    }
    for (auto& t : *tables) {
      // The server's own tables carry its identity, and the job system's cannot be written back;
      // either travels only when named.
      if (skip_internal && db == "default" && kvoril_engine::exec::is_system_table(t.table)) continue;
      if (job_tables.contains(t.table)) continue;
      targets.push_back(std::move(t));
    }
    return {};
  };
  if (args.all) {
    auto dbs = backend.query("SHOW DATABASES");
    if (!dbs) return std::unexpected(dbs.error());
    for (auto& row : dbs->rows) {
      if (row.empty()) continue;
      if (auto r = add_all(cell_text(row[0]), true); !r) return std::unexpected(r.error());
    }
  }
  for (const auto& db : args.databases)
    if (auto r = add_all(db, true); !r) return std::unexpected(r.error());
  std::string current = backend.current();
  for (const auto& entry : args.tables) {
    // An entry without a dot belongs to the current database. Otherwise the first dot splits it,
    // so shop.orders.old means table orders.old in shop.
    std::string db = current, table = entry;
    if (auto dot = entry.find('.'); dot != std::string::npos) {
      db = entry.substr(0, dot);
      table = entry.substr(dot + 1);
    }
    auto tables = list_targets(backend, db);
    if (!tables) return std::unexpected(tables.error());
    auto it = std::find_if(tables->begin(), tables->end(), [&](const Target& t) { return t.table == table; });
    if (it == tables->end()) return std::unexpected("table " + db + "." + table + " not found");
    targets.push_back(std::move(*it));
  }
  // Sorting puts repeated selections next to each other, as unique needs, so a table chosen by
  // both its database and its name is exported once. It also fixes the order of the files and
  // schema statements.
  std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    return std::tie(a.database, a.table) < std::tie(b.database, b.table);
  });
  targets.erase(std::unique(targets.begin(), targets.end(),
                            [](const Target& a, const Target& b) { return a.database == b.database && a.table == b.table; }),
                targets.end());
  if (targets.empty()) return std::unexpected(std::string("no matching tables"));
  fs::path out(args.out);
  if (auto ec = create_private_dirs(out); ec) return std::unexpected("create " + args.out + ": " + sys_text(ec));

  if (!args.no_schema) {
    // import_dump runs this file one line at a time, so each statement must stay on a single line,
    // and databases must come before the tables in them.
    std::string schema = "-- kvoril dump schema\n";
    std::set<std::string> dbs;
    for (const auto& t : targets) dbs.insert(t.database);
    for (const auto& db : dbs) schema += "CREATE DATABASE IF NOT EXISTS " + ddl_name(db) + ";\n";
    schema += "\n";
    for (const auto& t : targets) {
      std::string keys;
      for (const auto& k : t.key_columns) keys += (keys.empty() ? "" : ", ") + ddl_name(k);
      schema += "CREATE TABLE IF NOT EXISTS " + qualified(t.database, t.table) + " (PRIMARY KEY (" + keys + "));\n";
    }
    for (const auto& db : dbs) {
      // SHOW INDEXES also depends on the session's database, so each one is visited in turn.
      if (auto r = backend.exec_quiet("USE " + ddl_name(db)); !r) return std::unexpected(r.error());
      auto idx = backend.query("SHOW INDEXES");
      if (!idx) return std::unexpected(idx.error());
      bool used = false;
      for (auto& row : idx->rows) {
        if (row.size() < 6) continue;
        std::string table = cell_text(row[1]);
        bool wanted = std::any_of(targets.begin(), targets.end(),
                                  [&](const Target& t) { return t.database == db && t.table == table; });
        if (!wanted) continue;
        // The dump gets its own USE line once per database, and only if an index of an exported
        // table follows. The index statement is copied as the server gives it, so it has to be
        // replayed in the same database.
        if (!used) schema += "USE " + ddl_name(db) + ";\n";
        used = true;
        schema += cell_text(row[5]) + ";\n";
      }
    }
    if (auto w = write_file(out / "schema.sql", schema); !w) return std::unexpected("write schema.sql: " + w.error());
  }

  bool csv = args.format == "csv";
  for (const auto& t : targets) {
    // The table is read and encoded in memory before its file is opened, so a failed read leaves
    // no partial file for it.
    auto data = read_table(backend, t);
    if (!data) return std::unexpected(data.error());
    // The name carries the target: shop.orders.jsonl is read back as table orders in database
    // shop.
    std::string name = sanitize(t.database) + "." + sanitize(t.table) + (csv ? ".csv" : ".jsonl");
    std::string text = csv ? to_csv(data->columns, data->rows) : to_ndjson(data->columns, data->rows);
    if (auto w = write_file(out / name, text); !w) return std::unexpected("write " + name + ": " + w.error());
  }
  return targets.size();
}

// ---- import ----

std::string column_name(std::string_view name) { return ddl_name(name); }

// A single bad line fails the whole text. The reported line number starts at 1 and counts blank
// lines, although they give no row.
std::expected<std::vector<ImportRow>, std::string> ndjson_rows(std::string_view text) {
  std::vector<ImportRow> rows;
  auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = base::trim_unicode_whitespace(lines[i]);
    if (line.empty()) continue;
    auto doc = base::json::parse(line);
    if (!doc) return std::unexpected("line " + std::to_string(i + 1) + ": " + doc.error().to_string());
    if (!doc->is_object()) return std::unexpected("line " + std::to_string(i + 1) + ": expected a JSON object");
    // Objects with the same members in a different order end up with the same column list, so
    // insert_statements can put them in one batch.
    doc->sort_keys();
    ImportRow row;
    for (const auto& m : *doc->as_object()) {
      row.columns.push_back(m.key);
      row.values.push_back(Value::from_json(m.value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// CSV carries no types, so the kind is inferred from the text, trying boolean, integer, float and
// JSON in turn: 42 is an integer, 4.2 a float, [1,2] an array, and what fits none of them stays a
// string.
Value csv_cell_value(std::string_view cell) {
  if (cell == "true") return Value::from_bool(true);
  if (cell == "false") return Value::from_bool(false);
  {
    std::string_view digits = cell;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits) {
      std::int64_t v = 0;
      // from_chars takes a leading minus but not a plus, so the plus is cut off.
      std::string_view body = cell[0] == '+' ? cell.substr(1) : cell;
      auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
      // Digits beyond the 64-bit range fail here and, having no point or exponent, end up as text:
      // 99999999999999999999 remains a string.
      if (ec == std::errc() && p == body.data() + body.size()) return Value::from_int(v);
    }
  }
  if (cell.find_first_of(".eE") != std::string_view::npos) {
    // A float literal: digits with a point or an exponent; words such as inf or NaN stay text.
    std::string_view body = cell;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    bool shaped = !body.empty() && std::all_of(body.begin(), body.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    });
    if (shaped) {
      std::string s(cell[0] == '+' ? cell.substr(1) : cell);
      double d = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      // The character test above also lets 1.2.3 through. Parsing stops after 1.2, short of the
      // end, so that cell stays text.
      if (p == s.data() + s.size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
        if (ec == std::errc::result_out_of_range) {
          // from_chars leaves its output untouched when out of range, so strtod supplies the
          // value: 1e999 becomes infinity.
          d = std::strtod(s.c_str(), nullptr);
        }
        return Value::from_float(d);
      }
    }
  }
  if (!cell.empty() && (cell[0] == '[' || cell[0] == '{')) {
    // Text that merely starts like JSON but does not parse falls through and is kept as a string.
    if (auto doc = base::json::parse(cell)) return Value::from_json(*doc);
  }
  return Value::from_string(std::string(cell));
}

std::expected<std::vector<ImportRow>, std::string> csv_rows(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string cell;
  // Inside quotes, commas and line breaks are data. The touched flag marks a record that has begun
  // even if it holds no text: a line of "" is a record with one empty cell, while a blank line is
  // none.
  bool touched = false, quoted = false;
  auto end_record = [&] {
    record.push_back(std::move(cell));
    cell.clear();
    records.push_back(std::move(record));
    record.clear();
    touched = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote stands for one literal quote, and the second is skipped so it does not
        // close the cell.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    // Dropped wherever it stands outside quotes, which lets CRLF end a record just as LF does.
    // Inside quotes it is kept.
    if (c == '\r') continue;
    if (c == ',') {
      record.push_back(std::move(cell));
      cell.clear();
      touched = true;
    } else if (c == '"') {
      quoted = true;
      touched = true;
    } else if (c == '\n') {
      if (touched || !cell.empty() || !record.empty()) end_record();
    } else {
      cell += c;
      touched = true;
    }
  }
  if (quoted) return std::unexpected(std::string("unterminated quoted cell"));
  // The last record may lack a newline and still counts.
  if (touched || !cell.empty() || !record.empty()) end_record();
  std::vector<ImportRow> rows;
  if (records.empty()) return rows;
  const auto& header = records[0];
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& rec = records[r];
    // The reported number counts records with the header as 1, so blank lines and line breaks
    // inside quotes do not shift it as they would a line number.
    if (rec.size() != header.size())
      return std::unexpected("csv row " + std::to_string(r + 1) + ": " + std::to_string(rec.size()) +
                             " cell(s), header has " + std::to_string(header.size()));
    ImportRow row;
    for (std::size_t i = 0; i < rec.size(); ++i) {
      // An empty cell is left out of the row instead of being sent as a value, so rows of one file
      // can have different column lists.
      if (rec[i].empty()) continue;
      row.columns.push_back(header[i]);
      row.values.push_back(csv_cell_value(rec[i]));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Groups consecutive rows with identical column lists and keeps the row order. With a batch of 2,
// three rows of columns a, b followed by one of just a give statements of 2, 1 and 1 rows. The
// number beside each statement is its row count, which import_dump adds up.
std::vector<std::pair<std::string, std::size_t>> insert_statements(std::string_view database, std::string_view table,
                                                                   const std::vector<ImportRow>& rows,
                                                                   std::uint64_t batch) {
  std::uint64_t size = batch == 0 ? 1 : batch;
  std::vector<std::pair<std::string, std::size_t>> out;
  std::size_t i = 0;
  while (i < rows.size()) {
    // Starting one past i gives each statement at least one row, so the outer loop always
    // advances.
    std::size_t j = i + 1;
    while (j < rows.size() && j - i < size && rows[j].columns == rows[i].columns) ++j;
    std::string cols;
    for (const auto& c : rows[i].columns) cols += (cols.empty() ? "" : ", ") + column_name(c);
    std::string sql = "INSERT INTO " + qualified(database, table) + " (" + cols + ") VALUES ";
    for (std::size_t k = i; k < j; ++k) {
      if (k > i) sql += ", ";
      sql += "(";
      for (std::size_t v = 0; v < rows[k].values.size(); ++v) {
        if (v > 0) sql += ", ";
        sql += sql_literal(rows[k].values[v]);
      }
      sql += ")";
    }
    out.emplace_back(std::move(sql), j - i);
    i = j;
  }
  return out;
}

namespace {

struct DataFile {
  std::string database;
  std::string table;
  fs::path path;
  bool csv = false;
  // The tuple holds references to the members, so it must not outlive the object. Sorting by it
  // makes the load order independent of the order in which the directory is read.
  auto key() const { return std::tie(database, table, path, csv); }
};

// The checks a name must pass before it can name a database or table.
std::optional<std::string> bad_name(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it is . or ..";
  // Read as unsigned so that bytes of 0x80 and above, as in UTF-8 text, do not compare as negative
  // and count as control characters.
  for (unsigned char c : name) {
    if (c == '/' || c == 0) return "it holds / or NUL";
    if (c < 0x20 || c == 0x7f) return "it holds a control character";
  }
  return std::nullopt;
}

}  // namespace

namespace {

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: for 1234567 that is before
    // the 2, with six left, and before the 5, with three left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

// 2500 rows in two seconds on the first of three tables read as "rows 2,500 · table 1 of 3 · 1,250
// rows/s".
std::string progress_line(std::uint64_t rows, std::size_t table, std::size_t tables,
                          std::chrono::nanoseconds elapsed, bool done) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Under a millisecond the rate says nothing; the row count stands for it.
  const double rate = seconds < 0.001 ? static_cast<double>(rows) : rows / seconds;
  std::string line = "rows " + grouped(rows) + " \u00b7 table " + std::to_string(table) + " of " +
                     std::to_string(tables) + " \u00b7 " +
                     grouped(static_cast<std::uint64_t>(std::llround(rate))) + " rows/s";
  if (done) {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    line += std::string(" \u00b7 done in ") + took + " s";
  }
  return line;
}

// The table count covers only files loaded to the end; the one being loaded adds to the rows but
// not to the tables.
std::string interrupted_line(const ImportCounts& counts) {
  return "import interrupted after " + grouped(counts.rows) + " rows (" +
         std::to_string(counts.tables) +
         " tables done); rows are upserts: run the same import again to finish";
}

InterruptWatch::InterruptWatch() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // Blocking comes before the thread starts, so the waiter inherits the mask and SIGINT stays
  // pending for sigtimedwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  waiter_ = std::thread([this, interrupt] {
    // Bounded waits, so the destructor's flag is seen.
    const timespec tick{0, 100'000'000};
    while (!done_.load()) {
      if (sigtimedwait(&interrupt, nullptr, &tick) != SIGINT) continue;
      // The first SIGINT only sets the flag. A second one ends the process at once with status
      // 130, without running destructors or flushing streams.
      if (fired_.exchange(true)) _exit(130);
    }
  });
}

InterruptWatch::~InterruptWatch() {
  // The order matters: the waiter is stopped and joined, which can take about one tick, then
  // pending signals are consumed, and only then is SIGINT unblocked. Unblocking earlier would
  // deliver a leftover signal.
  done_.store(true);
  waiter_.join();
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // A SIGINT that came after the waiter left is dropped: the import it was meant for has ended.
  const timespec none{0, 0};
  while (sigtimedwait(&interrupt, nullptr, &none) == SIGINT) {
  }
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

// An error return means the run stopped. Refused inserts and an interruption come back inside a
// successful result, so callers must also look at not_imported and interrupted.
std::expected<ImportCounts, std::string> import_dump(Backend& backend, const ImportArgs& args,
                                                     const ImportWatch& watch) {
  fs::path dir(args.dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected(args.dir + " is not a directory");
  if (!args.no_schema) {
    fs::path schema = dir / "schema.sql";
    if (fs::is_regular_file(schema, ec)) {
      auto text = read_text(schema);
      if (!text) return std::unexpected("read schema.sql: " + text.error());
      for (const auto& raw : split_lines(*text)) {
        std::string line(base::trim_unicode_whitespace(raw));
        while (!line.empty() && line.back() == ';') line.pop_back();
        // A failing schema statement ends the import before any rows are sent.
        if (line.empty() || line.starts_with("--")) continue;
        if (auto r = backend.exec_quiet(line); !r)
          return std::unexpected("schema statement failed: " + line + ": " + r.error());
      }
    } else {
      // A missing schema.sql is accepted as long as the directory holds something.
      fs::directory_iterator it(dir, ec);
      if (ec || it == fs::directory_iterator()) return std::unexpected(std::string("directory is empty"));
    }
  }
  std::vector<DataFile> files;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("read " + args.dir + ": " + sys_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(sys_text(ec));
    std::string raw = it->path().filename().string();
    std::string name;
    for (std::size_t i = 0; i < raw.size();) base::append_utf8(name, base::next_code_point(raw, i));
    bool csv;
    std::string stem;
    if (name.ends_with(".jsonl")) {
      csv = false;
      stem = name.substr(0, name.size() - 6);
    } else if (name.ends_with(".csv")) {
      csv = true;
      stem = name.substr(0, name.size() - 4);
    } else {
      continue;
    }
    // The first dot divides database from table, so shop.orders.old.jsonl loads into table
    // orders.old of shop. Names without one are passed over.
    auto dot = stem.find('.');
    if (dot == std::string::npos) continue;
    DataFile f{stem.substr(0, dot), stem.substr(dot + 1), it->path(), csv};
    if (!args.databases.empty() && std::find(args.databases.begin(), args.databases.end(), f.database) == args.databases.end())
      continue;
    // Both filters must pass when both are given, and a table is compared together with its
    // database, as in shop.orders.
    if (!args.tables.empty() &&
        std::find(args.tables.begin(), args.tables.end(), f.database + "." + f.table) == args.tables.end())
      continue;
    files.push_back(std::move(f));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is seen only here.
  if (ec) return std::unexpected(sys_text(ec));
  std::sort(files.begin(), files.end(), [](const DataFile& a, const DataFile& b) { return a.key() < b.key(); });
  if (files.empty()) return std::unexpected(std::string("no data files matched (expected <db>.<table>.jsonl or .csv)"));
  ImportCounts counts;
  const auto now = [&] { return watch.clock ? watch.clock() : std::chrono::steady_clock::now(); };
  const auto start = now();
  auto next_line = start + std::chrono::seconds(1);
  std::size_t at = 0;
  // A line once a second has passed since the last; checked between statements.
  const auto tick = [&] {
    if (!watch.progress) return;
    const auto t = now();
    // Deadlines stay on whole seconds from the start: if a statement ends at 3.4 s, one line is
    // printed and the next is due at 4 s.
    if (t < next_line) return;
    watch.progress(progress_line(counts.rows, at, files.size(), t - start, false));
    while (next_line <= t) next_line += std::chrono::seconds(1);
  };
  for (const auto& f : files) {
    ++at;
    for (const std::string* n : {&f.database, &f.table})
      if (auto why = bad_name(*n))
        return std::unexpected("data file " + f.path.string() + ": invalid name " + base::debug_quoted(*n) + " (" +
                               *why + ")");
    auto text = read_text(f.path);
    if (!text) return std::unexpected("read " + f.path.string() + ": " + text.error());
    // The file is parsed in full before its first insert, so a malformed one ends the import
    // without sending any of its rows. Rows from earlier files stay loaded.
    auto rows = f.csv ? csv_rows(*text) : ndjson_rows(*text);
    if (!rows) return std::unexpected(rows.error());
    // A table the server refuses is reported and the next file loaded: stopping here would leave
    // every later table empty.
    std::uint64_t sent = 0;
    std::optional<std::string> refused;
    for (const auto& [sql, n] : insert_statements(f.database, f.table, *rows, args.batch)) {
      // Asked before each statement, so a running one is finished and the counts cover just the
      // statements that succeeded.
      if (watch.stop && watch.stop()) {
        counts.interrupted = true;
        return counts;
      }
      if (auto r = backend.exec_quiet(sql); !r) {
        // The figure is for this file alone, while counts.rows also keeps the rows sent before the
        // refusal.
        refused = "insert failed after " + std::to_string(sent) + " rows: " + r.error();
        break;
      }
      sent += n;
      counts.rows += n;
      tick();
    }
    if (refused) {
      counts.not_imported.push_back(f.database + "." + f.table + ": " + *refused);
      continue;
    }
    ++counts.tables;
  }
  if (watch.progress) watch.progress(progress_line(counts.rows, at, files.size(), now() - start, true));
  return counts;
}

}  // namespace kvorilsh::dump
