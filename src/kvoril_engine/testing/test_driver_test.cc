// The script driver (test_driver.h) and the scripts that exercise open, recovery, table DDL,
// the write path and session transactions end to end.

#include "kvoril_engine/testing/test_driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/exec/write/large_values.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_engine::exec::testing {
namespace {

namespace fs = std::filesystem;
using kvoril_types::value::Value;

// Upper-case digits. The hex command prints file bytes spaced, while scan prints keys unspaced so
// that the first blank ends the key.
std::string hex_of(std::span<const std::uint8_t> bytes, bool spaced = true) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// half holds the first digit of a pair, or -1 between pairs. Blanks are skipped wherever they
// stand, either letter case is accepted, and any other character refuses the whole text.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int half = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ')
      continue;
    else
      return std::nullopt;
    // For "4B" the 4 is held first, then 4 << 4 | 11 gives 0x4B.
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(half << 4 | v));
      half = -1;
    }
  }
  // An odd number of digits leaves half a byte over, which is refused instead of padded.
  if (half >= 0) return std::nullopt;
  return out;
}

// Knows \n and \x with two digits. Any other backslash stays in the text as it is, and so does one
// at the very end.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[i + 1];
      if (n == 'n') {
        out += '\n';
        ++i;
        continue;
      }
      // Both digits must be present: i + 3 is the index of the second one. A cut-off "\x1" at the
      // end is copied literally.
      if (n == 'x' && i + 3 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
        // Skips three of the escape's four characters; the loop's own ++i takes the fourth.
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> error_lines(const EngineError& e) { return {"error: " + e.to_string()}; }

// Turns a statement's outcome into the lines scripts compare with. The error is handled first
// because there is no output to look into then; an output that is neither a count nor rows, as
// from DDL, prints "ok".
std::vector<std::string> output_lines(const EResult<QueryOutput>& out) {
  if (!out) return error_lines(out.error());
  if (const auto* n = out->affected_value()) return {"affected " + std::to_string(*n)};
  if (const auto* rs = out->rows_value()) {
    std::string header = "columns:";
    for (std::size_t i = 0; i < rs->columns.size(); ++i) header += (i ? ", " : " ") + rs->columns[i];
    std::vector<std::string> lines{header};
    for (const auto& row : rs->rows) {
      // A row is printed as one array value, so its texts are quoted and nested values stay on the
      // same line.
      lines.push_back(Value::from_array(kvoril_types::value::Array(row.begin(), row.end())).to_string());
    }
    return lines;
  }
  return {"ok"};
}

// The first word and the rest of a line.
std::pair<std::string, std::string> split_word(std::string_view line) {
  std::size_t sp = line.find(' ');
  // A line without a blank is all first word. Exactly one blank is dropped at the split, so
  // further blanks belong to the rest and reach a planted file unchanged.
  if (sp == std::string_view::npos) return {std::string(line), ""};
  return {std::string(line.substr(0, sp)), std::string(line.substr(sp + 1))};
}

EResult<Bytes> key_of_json(const std::string& text) {
  // With exceptions switched off, the JSON parser reports bad input as a discarded value, which
  // has to be tested before the value is used.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    return std::unexpected(EngineError::type("driver: key must be a JSON array: " + text));
  }
  // The array is encoded as a whole, just as pk_key does it, so a script's [1] and pk_key of the
  // integer 1 name the same row.
  return Value::from_json(j).encode_key();
}

std::string strip_stamp(const std::string& line) {
  std::size_t sp = line.find(' ');
  // The stamp is what stands before the first blank. It changes from run to run and would make log
  // lines impossible to compare; a line without a blank is kept whole.
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

}  // namespace

kvoril_sql::ast::Expr where(const std::string& text) {
  // The parser takes whole statements, so the condition is wrapped in one. The filter alone is
  // returned, which is why no table t has to exist.
  auto st = kvoril_sql::parser::parse("SELECT * FROM t WHERE " + text);
  EXPECT_TRUE(st.has_value()) << text;
  return *st->get_if<kvoril_sql::ast::Select>()->filter;
}

Bytes pk_key(std::vector<Value> values) {
  // A key of one column is still an array of one value. Values must come in the order of the
  // PRIMARY KEY clause, because the encoding follows the array.
  return Value::from_array(kvoril_types::value::Array(values.begin(), values.end())).encode_key();
}

EResult<QueryOutput> run_sql(Database& db, const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  if (!st) return std::unexpected(EngineError::parse(st.error()));
  return db.execute_statement(std::move(*st));
}

std::map<std::int64_t, std::int64_t> id_to_v(Database& db, std::string_view table) {
  std::map<std::int64_t, std::int64_t> out;
  // No transaction is passed, so writes buffered in an open session do not show up here.
  auto rows = visible_rows(db, table, nullptr);
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const auto& [k, d] : *rows) out[d.get("id")->as_int()] = d.get("v")->as_int();
  return out;
}

// The name is made unique by the process id in the root and by a counter in the directory, so one
// test may ask for the same name repeatedly.
fs::path fresh_dir(std::string_view name) {
  static int counter = 0;
  static const fs::path root = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // Static because the exit handler below must be a lambda without captures. Since the path is
    // built before the handler is registered, it is destroyed after the handler has run.
    static fs::path made = base / ("kvoril_engine_test_" + std::to_string(getpid()));
    // tmpfs is memory: leave nothing behind (children end by SIGKILL and skip this).
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return made;
  }();
  fs::path dir = root / (std::string(name) + "_" + std::to_string(counter++));
  // A process that was killed leaves its tree behind, and process ids come round again.
  fs::remove_all(dir);
  // Just the parent is created. The directory itself is left for the database to make at open,
  // which lets a test check the mode it gets.
  fs::create_directories(dir.parent_path());
  return dir;
}

// Collects the rows in a map, which puts them in key order and lets the transaction's writes
// replace stored ones. The first read error ends the call, with no partial result.
EResult<std::vector<std::pair<Bytes, Document>>> visible_rows(Database& db, std::string_view table,
                                                              const TxnBuffer* txn) {
  std::map<Bytes, Document> rows;
  Engine* engine = KV_TRY(db.table_engine_mut(table));
  auto stored = engine->scan();
  if (!stored) return std::unexpected(EngineError::storage(stored.error()));
  for (auto& pair : *stored) {
    auto v = Value::decode(pair.value);
    // Entries that do not decode to a document are left out here; the scan command shows them as
    // "<undecodable>".
    if (!v || !v->get_document()) continue;
    Document doc = std::move(*v->get_document());
    // Large values are put back while the row's stored key is at hand, since the lookup needs it
    // along with the document.
    KV_TRY(toast_resolve(db, table, pair.key, doc, nullptr));
    rows[pair.key] = std::move(doc);
  }
  // The overlay has to come after the stored rows so that the buffered version wins.
  if (txn != nullptr) {
    for (const auto& [k, doc] : *txn) {
      // The buffer is keyed by table and row key together and holds the writes to other tables
      // too.
      if (k.first != table) continue;
      // An empty entry is a buffered delete. Erasing a key that was never stored, as after an
      // insert and a delete in one transaction, does nothing.
      if (doc) {
        rows[k.second] = *doc;
      } else {
        rows.erase(k.second);
      }
    }
  }
  return std::vector<std::pair<Bytes, Document>>(rows.begin(), rows.end());
}

ScriptDriver::ScriptDriver(fs::path data_dir, EngineOptions options)
    : dir_(std::move(data_dir)), options_(std::move(options)) {}

ScriptDriver::~ScriptDriver() = default;

std::vector<std::string> ScriptDriver::open() {
  // The old database is released before the directory is opened again, so the driver does not hold
  // it twice. A transaction still open is dropped with the session, as if the client had gone.
  db_.reset();
  session_.reset();
  session_db_ = "default";
  ::testing::internal::CaptureStderr();
  // The server log goes to stderr, so capturing stderr around the open yields exactly the lines of
  // this open.
  auto db = Database::open_with_options(dir_, options_);
  std::string captured = ::testing::internal::GetCapturedStderr();
  // The log is replaced before the outcome is looked at, so a script can read what a failed open
  // wrote.
  log_.clear();
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) log_.push_back(strip_stamp(line));
  if (!db) return error_lines(db.error());
  db_ = std::move(*db);
  return {"ok"};
}

std::vector<std::string> ScriptDriver::crash(const std::string& point,
                                             const std::vector<std::string>& lines) {
  // The parent lets go of the directory before the fork, because the child opens it on its own.
  // After the crash the script has to say "open" before it can run statements.
  db_.reset();
  session_.reset();
  session_db_ = "default";
  // Unflushed output would be copied into the child by fork and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    auto db = Database::open_with_options(dir_, options_);
    // The child must not return from this function: it would carry on with the parent's script and
    // tests in a second process. So a failed open ends in SIGKILL as well.
    if (!db) raise(SIGKILL);
    db_ = std::move(*db);
    // Without a point, or with a word that is none of the three, the target stays empty and the
    // child dies after its last line.
    std::optional<CommitPoint> target;
    if (point == "journaled") target = CommitPoint::kJournaled;
    if (point == "applied") target = CommitPoint::kApplied;
    if (point == "synced") target = CommitPoint::kSynced;
    // The probe kills the process from inside the commit. No destructor runs and no buffer is
    // flushed, so the directory stays as the commit had left it at that point.
    db_->commit_probe = [target](CommitPoint p) {
      if (target && p == *target) raise(SIGKILL);
    };
    // The output of these lines is dropped. What they did is checked afterwards by opening the
    // directory and reading it.
    for (const auto& line : lines) exec(line);
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that ended in another way, for example by an abort, did not reach its crash point, and
  // the state it left proves nothing.
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return {"error: child did not die"};
  return {"ok"};
}

// Parsing comes first, so a syntax error is reported as such even with no database open.
std::vector<std::string> ScriptDriver::exec_sql(const std::string& sql) {
  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) return error_lines(EngineError::parse(parsed.error()));
  if (!db_) return {"error: driver: no open database"};
  Database& db = *db_;
  // The driver keeps the session's transaction between statements and lends it to the database for
  // the length of one call, which is how BEGIN and COMMIT on separate lines belong together.
  db.install_session_txn(session_);
  auto [effect, commits] = db.execute_session_statement_deferred(session_db_, std::move(*parsed));
  // Taken back before the outcome is examined, so none of the returns below leaves the buffer
  // inside the database.
  db.take_session_txn(session_);
  // Outside the database lock, whatever the statement's outcome.
  auto synced = sync_commits(commits);
  // When both the statement and the sync fail, the statement's error is the one shown.
  if (!effect) return error_lines(effect.error());
  // The current database is kept by the driver, not by the engine, so a USE comes back as an
  // effect to be stored here and passed in with the next statement.
  if (const auto* to = std::get_if<SessionEffect::SwitchDatabase>(&effect->value)) {
    session_db_ = to->name;
    if (!synced) return error_lines(synced.error());
    return {"ok"};
  }
  EResult<QueryOutput> out = std::get<QueryOutput>(std::move(effect->value));
  // A failed sync replaces the result: "affected 1" must not be printed for a write that did not
  // reach the disk.
  if (!synced) out = std::unexpected(std::move(synced.error()));
  return output_lines(out);
}

// Picks the command by its first word, case-sensitively, and hands whatever matches none to
// exec_sql. Commands on files come first and work with the database closed, which the damage
// scripts depend on.
std::vector<std::string> ScriptDriver::exec(const std::string& command) {
  auto [word, rest] = split_word(command);
  // Paths take the same escapes as planted text, so stored names with U+001F can be named.
  auto path = [&](const std::string& p) { return dir_ / unescape(p); };
  if (word == "open" || word == "reopen") return open();
  // The session's buffer is not touched here; the next open clears it.
  if (word == "close") {
    db_.reset();
    return {"ok"};
  }
  if (word == "log") return log_;
  // The rest of the line is searched for as plain text, not as a pattern, and may contain blanks.
  if (word == "log-grep") {
    std::vector<std::string> out;
    for (const auto& l : log_)
      if (l.find(rest) != std::string::npos) out.push_back(l);
    return out;
  }
  // The three share one path: plant and append unescape their text, plant-hex reads hex digits,
  // and append adds to the file where the other two replace it.
  if (word == "plant" || word == "plant-hex" || word == "append") {
    auto [file, body] = split_word(rest);
    std::vector<std::uint8_t> bytes;
    if (word != "plant-hex") {
      std::string text = unescape(body);
      bytes.assign(text.begin(), text.end());
    } else if (auto h = parse_hex(body)) {
      bytes = std::move(*h);
    } else {
      return {"error: driver: bad hex"};
    }
    // Missing directories are made first, so a file can be planted in a place the engine has not
    // created yet.
    fs::create_directories(path(file).parent_path());
    std::ofstream(path(file),
                  word == "append" ? std::ios::binary | std::ios::app : std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return {"ok"};
  }
  if (word == "flip") {
    auto [file, offset] = split_word(rest);
    auto bytes = kvoril_storage::posfile::read_file(*kvoril_storage::posfile::default_file_system(),
                                                    path(file));
    if (!bytes) return {"error: driver: cannot read " + file};
    std::size_t at = std::stoul(offset);
    // The offset counts from zero, so one equal to the size is already past the end.
    if (at >= bytes->size()) return {"error: driver: offset past the end"};
    (*bytes)[at] ^= 1;
    // The whole file is written back from memory; opening it this way empties it first.
    std::ofstream(path(file), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    return {"ok"};
  }
  if (word == "remove") {
    // Removing a path that does not exist also answers "ok".
    fs::remove(path(rest));
    return {"ok"};
  }
  if (word == "exists") return {fs::exists(path(rest)) ? "yes" : "no"};
  if (word == "mode") {
    struct stat st {};
    if (::stat(path(rest).c_str(), &st) != 0) return {"error: driver: no such file"};
    char buf[8];
    // The mask keeps the permission bits and drops the file type, so a private directory prints as
    // 700. Four octal digits at most fit the buffer.
    std::snprintf(buf, sizeof buf, "%o", st.st_mode & 07777);
    return {buf};
  }
  if (word == "hex" || word == "size") {
    auto bytes = kvoril_storage::posfile::read_file(*kvoril_storage::posfile::default_file_system(),
                                                    path(rest));
    if (!bytes) return {"error: driver: cannot read " + rest};
    if (word == "size") return {std::to_string(bytes->size())};
    return {hex_of(*bytes)};
  }
  // The row commands below use db_ without a test of their own, so a closed database is caught
  // here for all of them.
  if (!db_ && (word == "put" || word == "del" || word == "get" || word == "scan" ||
               word == "rows" || word == "syncs")) {
    return {"error: driver: no open database"};
  }
  if (word == "put" || word == "del" || word == "get") {
    auto [table, args] = split_word(rest);
    std::string key_text = args;
    std::string doc_text;
    if (word == "put") {
      // The key is the JSON array up to the first "] ".
      std::size_t end = args.find("] ");
      if (end == std::string::npos) return {"error: driver: put <table> <key> <doc>"};
      // The closing bracket stays with the key and the blank is skipped: [2] {"id":2} splits into
      // the key [2] and the document {"id":2}.
      key_text = args.substr(0, end + 1);
      doc_text = args.substr(end + 2);
    }
    auto key = key_of_json(key_text);
    if (!key) return error_lines(key.error());
    if (word == "get") {
      // This reads the committed row as stored. Writes of an open transaction are missing, and a
      // field moved out of line appears as a name in the marker list; use rows for the statement's
      // view.
      auto doc = db_->committed_doc(table, *key);
      if (!doc) return error_lines(doc.error());
      if (!*doc) return {"none"};
      return {Value::from_document(**doc).to_string()};
    }
    // With a transaction open, the raw write joins its buffer and takes effect at COMMIT. That is
    // how a script gets a document into a commit that SQL would not produce.
    db_->install_session_txn(session_);
    LocalCluster lc(*db_);
    EResult<void> r;
    if (word == "put") {
      auto j = nlohmann::json::parse(doc_text, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        // This early return must hand the session back too, or the driver would lose the open
        // transaction.
        db_->take_session_txn(session_);
        return {"error: driver: bad document"};
      }
      r = lc.put(table, *key, *Value::from_json(j).get_document());
    } else {
      // The delete needs the old document along with the key. For a row that is not there an empty
      // document is passed, while a failed read stops the delete.
      auto old = db_->committed_doc(table, *key);
      r = old ? lc.del(table, *key, *old ? **old : Document())
              : EResult<void>(std::unexpected(old.error()));
    }
    // The flush runs before the session is taken back and even after a failed write; the write's
    // own error is then reported first.
    auto flushed = lc.flush_pending();
    db_->take_session_txn(session_);
    if (!r) return error_lines(r.error());
    if (!flushed) return error_lines(flushed.error());
    return {"ok"};
  }
  // Shows the raw entries of the table's engine, so it also works on internal tables such as
  // __toast__d, and an entry that does not decode is still listed.
  if (word == "scan") {
    auto engine = db_->table_engine_mut(rest);
    if (!engine) return error_lines(engine.error());
    auto all = (*engine)->scan();
    if (!all) return error_lines(EngineError::storage(all.error()));
    std::vector<std::string> out;
    for (const auto& p : *all) {
      auto v = Value::decode(p.value);
      out.push_back(hex_of(p.key, false) + " " + (v ? v->to_string() : "<undecodable>"));
    }
    return out;
  }
  if (word == "rows") {
    // Unlike get, this passes the session's transaction, so a script sees its own uncommitted
    // writes.
    auto rows = visible_rows(*db_, rest, session_ ? &*session_ : nullptr);
    if (!rows) return error_lines(rows.error());
    std::vector<std::string> out;
    for (const auto& [k, doc] : *rows) out.push_back(Value::from_document(doc).to_string());
    return out;
  }
  if (word == "plant-index" || word == "plant-geo-index") {
    // Index records the index DDL would make, planted in catalog.json; the database reopens.
    std::istringstream in(rest);
    std::string name, table, paths, flag;
    in >> name >> table >> paths >> flag;
    // The record is added to the catalog on disk, not to the one the open database holds, so it
    // has no effect before the reopen below. That reopen also ends an open transaction.
    auto cat = catalog::load_catalog(dir_);
    if (!cat) return error_lines(cat.error());
    if (word == "plant-index") {
      catalog::IndexDef def;
      def.table = table;
      // "a,b" gives a at 0 and b at 2, then at becomes 4 and the loop ends. The <= keeps an empty
      // last part, so "a," gives a and an empty path.
      for (std::size_t at = 0; at <= paths.size();) {
        std::size_t comma = std::min(paths.find(',', at), paths.size());
        def.paths.push_back(paths.substr(at, comma - at));
        at = comma + 1;
      }
      def.building = flag == "building";
      cat->indexes[name] = def;
    } else {
      cat->geo_indexes[name] = catalog::GeoIndexDef{table, paths, flag == "building"};
    }
    if (auto saved = catalog::save_catalog(*cat, dir_); !saved) return error_lines(saved.error());
    return open();
  }
  if (word == "index-fill") {
    // Writes the entries of every stored row of the index's table into its engine.
    if (!db_) return {"error: driver: no open database"};
    const auto& cat = db_->catalog();
    auto engine = db_->index_engines().find(rest);
    if (engine == db_->index_engines().end()) return {"error: driver: no index engine " + rest};
    std::vector<Bytes> keys;
    std::string table;
    auto ix = cat.indexes.find(rest);
    auto gx = cat.geo_indexes.find(rest);
    // A name that is not an ordinary index is taken for a geo index, and its record is used
    // without a further check.
    table = ix != cat.indexes.end() ? ix->second.table : gx->second.table;
    auto rows = visible_rows(*db_, table, nullptr);
    if (!rows) return error_lines(rows.error());
    for (const auto& [pk, doc] : *rows) {
      // One row may give several entries in an ordinary index, one for each value tuple, but at
      // most one in a geo index.
      if (ix != cat.indexes.end()) {
        for (const auto& tuple : index_value_tuples(doc, ix->second.paths))
          keys.push_back(index_entry_key(tuple, pk));
      } else if (auto k = geo_entry_key(doc, gx->second.path, pk)) {
        keys.push_back(*k);
      }
      for (auto& k : keys) {
        // The entry's value is the key of its row. Each put is synced at once, so the index is on
        // disk when the command answers.
        auto put = engine->second->put_deferred(k, pk);
        if (!put) return error_lines(EngineError::storage(put.error()));
        if (auto synced = put->pending.sync(); !synced) {
          return error_lines(EngineError::storage(synced.error()));
        }
      }
      // Without this the next round would write the earlier rows' entries again, with the wrong
      // row key as their value.
      keys.clear();
    }
    return {"ok"};
  }
  if (word == "syncs") {
    auto engine = db_->table_engine_mut(rest);
    if (!engine) return error_lines(engine.error());
    return {std::to_string((*engine)->wal_sync()->syncs())};
  }
  // A mistyped directive ends up here as well and shows as a parse error.
  return exec_sql(command);
}

// Works in two steps: split the script into lines, then run each command and compare it with the
// expected lines right after it. A fault does not stop the script, so one run reports all
// mismatches.
std::vector<std::string> ScriptDriver::run(std::string_view script) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(script)};
  for (std::string line; std::getline(in, line);) {
    // Leading blanks go, so scripts can be indented in the test source. Trailing blanks stay and
    // count in the comparison.
    std::size_t b = line.find_first_not_of(" \t");
    lines.push_back(b == std::string::npos ? "" : line.substr(b));
  }
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Expected lines are normally consumed with their command below. One that is cut off from it
    // by a blank line or a "#" line lands here and is skipped unchecked.
    if (line.empty() || line[0] == '#' || line.starts_with("-- ") || line == "--") continue;
    std::vector<std::string> got;
    // i moves on over the crash body and the expected lines, so the command's own position is kept
    // for the message.
    const std::size_t at = i;
    if (line.starts_with("crash")) {
      std::vector<std::string> body;
      // The loop stops with i on "end", so expected lines written after "end" are compared with
      // the outcome of the whole crash block.
      while (++i < lines.size() && lines[i] != "end") {
        if (!lines[i].empty() && lines[i][0] != '#') body.push_back(lines[i]);
      }
      got = crash(split_word(line).second, body);
    } else {
      got = exec(line);
    }
    std::vector<std::string> want;
    while (i + 1 < lines.size() && (lines[i + 1].starts_with("-- ") || lines[i + 1] == "--")) {
      ++i;
      // "-- " is three characters long; a line with nothing after it stands for an empty output
      // line.
      want.push_back(lines[i].size() > 3 ? lines[i].substr(3) : "");
    }
    auto joined = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& x : v) s += "\n    " + x;
      return s;
    };
    // "(empty)" has to be told apart from no expected lines at all: the first demands no output,
    // the second accepts anything but an error.
    const bool want_nothing = want == std::vector<std::string>{"(empty)"};
    if (want_nothing) want.clear();
    if (want.empty() && !want_nothing) {
      // Errors come as the first line of the output, so looking at that one is enough.
      if (!got.empty() && got[0].starts_with("error:")) {
        faults.push_back("line " + std::to_string(at + 1) + ": " + line + ": failed" + joined(got));
      }
    } else if (got != want) {
      faults.push_back("line " + std::to_string(at + 1) + ": " + line + ": expected" +
                       joined(want) + "\n  got" + joined(got));
    }
  }
  return faults;
}

namespace {

// Each script gets its own directory and the default options, so scripts cannot see each other's
// files.
class ScriptTest : public ::testing::Test {
 protected:
  void run_script(std::string_view name, std::string_view script) {
    ScriptDriver driver(fresh_dir(name), EngineOptions{});
    for (const auto& fault : driver.run(script)) ADD_FAILURE() << fault;
  }
};

// fresh_dir does not create the directory, so the mode checked here is the one the engine chose.
// The reopen shows that the table is found again through the catalog file.
TEST_F(ScriptTest, NewDirectoryIsPrivateAndHasNoCatalogUntilTheFirstDefinition) {
  run_script("new_dir", R"(
    open
    mode .
    -- 700
    exists catalog.json
    -- no
    CREATE TABLE t (PRIMARY KEY (id))
    exists catalog.json
    -- yes
    mode catalog.json
    -- 600
    reopen
    INSERT INTO t (id, a) VALUES (1, 'x')
    -- affected 1
    rows t
    -- {"a":"x","id":1}
  )");
}

// Both appends add up: the x lands after the newline that was accepted before, which is why the
// error names column 1 of a new line.
TEST_F(ScriptTest, CatalogMayEndInANewlineButNothingElse) {
  run_script("catalog_tail", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    close
    append catalog.json \n
    open
    append catalog.json x
    open
    -- error: constraint violation: corrupt catalog: trailing characters at line 36 column 1
  )");
}

// The planted file is damaged, and naming it in MANIFEST makes the open read it. The run of blanks
// in the expected INSERT error is part of the message and must stay exactly so.
TEST_F(ScriptTest, DamagedTableIsQuarantinedAndOthersServe) {
  run_script("quarantine", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE TABLE u (PRIMARY KEY (id))
    INSERT INTO t (id) VALUES (1)
    INSERT INTO u (id) VALUES (1)
    close
    plant tables/t/sst/00000000000000000001.sst not a table at all
    append tables/t/sst/MANIFEST 0 00000000000000000001.sst\n
    open
    log-grep QUARANTINED
    -- kvoril: table 't' QUARANTINED — its files are damaged (WAL corruption at offset 0: file shorter than footer); other tables serve normally. Restore the table's directory from a backup or wipe-resync this node from peers, or DROP TABLE to discard it.
    rows u
    -- {"id":1}
    INSERT INTO t (id) VALUES (2)
    -- error: constraint violation: table 't' is quarantined (files damaged at startup:                          WAL corruption at offset 0: file shorter than footer) — restore its directory from a backup or                          wipe-resync this node, or DROP TABLE to discard it
    DROP TABLE t
    exists tables/t
    -- no
    reopen
    log-grep QUARANTINED
    -- (empty)
    CREATE TABLE t (PRIMARY KEY (id))
    rows t
    -- (empty)
  )");
}

// A refused BEGIN leaves the running transaction open: the INSERT after it still disappears with
// the ROLLBACK.
TEST_F(ScriptTest, TransactionStatementsRefuseOutOfOrder) {
  run_script("txn_order", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    COMMIT
    -- error: constraint violation: no transaction in progress
    ROLLBACK
    -- error: constraint violation: no transaction in progress
    BEGIN
    BEGIN
    -- error: constraint violation: a transaction is already in progress
    INSERT INTO t (id, v) VALUES (1, 'a')
    -- affected 1
    rows t
    -- {"id":1,"v":"a"}
    ROLLBACK
    rows t
    -- (empty)
    COMMIT
    -- error: constraint violation: no transaction in progress
    BEGIN
    INSERT INTO t (id, v) VALUES (1, 'b'), (2, 'c')
    DELETE FROM t WHERE id = 2
    -- affected 1
    COMMIT
    exists txn.journal
    -- no
    reopen
    rows t
    -- {"id":1,"v":"b"}
  )");
}

// The raw put gets a reserved field name into the buffer, so the refusal comes at COMMIT. Row 1 is
// valid and still must not appear, and the second COMMIT shows that the refused one closed the
// transaction.
TEST_F(ScriptTest, RefusedCommitWritesNoJournalAndEndsTheTransaction) {
  run_script("txn_refused", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    BEGIN
    INSERT INTO t (id) VALUES (1)
    put t [2] {"id":2,"\u0001toast":["x"]}
    COMMIT
    -- error: constraint violation: field names starting with U+0001 are reserved
    exists txn.journal
    -- no
    rows t
    -- (empty)
    COMMIT
    -- error: constraint violation: no transaction in progress
  )");
}

// Dies at each commit point in turn. After "applied" the writes may already be in the tables, so
// the replay must give the same rows when it runs over them. The reopen in between logs nothing,
// which shows that a journal is replayed once, and the last block has no COMMIT and leaves no
// trace.
TEST_F(ScriptTest, CommitCutShortIsReplayedOnceAtOpen) {
  run_script("txn_replay", R"(
    open
    CREATE TABLE a (PRIMARY KEY (id))
    CREATE TABLE b (PRIMARY KEY (id))
    crash journaled
      BEGIN
      INSERT INTO b (id) VALUES (1)
      INSERT INTO a (id) VALUES (1)
      COMMIT
    end
    exists txn.journal
    -- yes
    open
    log
    -- kvoril: replayed an interrupted transaction commit (2 writes) from txn.journal
    exists txn.journal
    -- no
    rows a
    -- {"id":1}
    rows b
    -- {"id":1}
    reopen
    log
    -- (empty)
    crash applied
      BEGIN
      DELETE FROM a
      INSERT INTO b (id, n) VALUES (2, 5)
      COMMIT
    end
    open
    log
    -- kvoril: replayed an interrupted transaction commit (2 writes) from txn.journal
    rows a
    -- (empty)
    rows b
    -- {"id":1}
    -- {"id":2,"n":5}
    crash synced
      BEGIN
      UPDATE b SET n = 6 WHERE id = 2
      COMMIT
    end
    open
    rows b
    -- {"id":1}
    -- {"id":2,"n":6}
    crash
      BEGIN
      INSERT INTO a (id) VALUES (7)
    end
    open
    log
    -- (empty)
    rows a
    -- (empty)
  )");
}

// A transaction without writes still goes through the journal, which pins the bytes that are there
// whatever the content. The open must accept it and report 0 writes.
TEST_F(ScriptTest, EmptyTransactionJournalIsEighteenBytes) {
  run_script("txn_empty", R"(
    open
    crash journaled
      BEGIN
      COMMIT
    end
    hex txn.journal
    -- 4B 56 54 58 4A 31 00 00 00 00 C5 7F 55 64 13 AD 2D 5C
    open
    log
    -- kvoril: replayed an interrupted transaction commit (0 writes) from txn.journal
    exists txn.journal
    -- no
  )");
}

// Each planted journal starts from one that holds the put of row 1 into t.
TEST_F(ScriptTest, DamagedJournalIsRemovedUnreplayed) {
  // 17 bytes is one less than the smallest journal, the 18 bytes of an empty transaction. The
  // other three keep the length and change one byte at the front, in the middle or at the end.
  const std::string damage[] = {"17 bytes", "magic", "flipped bit", "trailer"};
  for (const auto& what : damage) {
    SCOPED_TRACE(what);
    ScriptDriver driver(fresh_dir("txn_damaged"), EngineOptions{});
    for (const auto& f : driver.run(R"(
      open
      CREATE TABLE t (PRIMARY KEY (id))
      crash journaled
        BEGIN
        INSERT INTO t (id) VALUES (1)
        COMMIT
      end
    )"))
      ADD_FAILURE() << f;
    auto path = driver.data_dir() / kJournalName;
    auto bytes =
        *kvoril_storage::posfile::read_file(*kvoril_storage::posfile::default_file_system(), path);
    if (what == "17 bytes") bytes.resize(17);
    if (what == "magic") bytes[5] = '2';
    if (what == "flipped bit") bytes[bytes.size() / 2] ^= 0x10;
    if (what == "trailer") bytes.back() ^= 0x80;
    // Truncation matters for the shortened case: without it the old tail would remain and the
    // journal would be whole again.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // The child died before the insert was applied, so row 1 exists in the journal alone and an
    // empty table proves that nothing was replayed.
    for (const auto& f : driver.run(R"(
      open
      log
      -- (empty)
      exists txn.journal
      -- no
      rows t
      -- (empty)
    )"))
      ADD_FAILURE() << f;
  }
}

// Each refusal is paired with a close case that passes: distribute_by (a) is a prefix of (a, b),
// while (b) and (a, b, c) are not. The double insert of id 1 counts 2 affected rows although the
// second overwrites the first. The exists lines check that refused names created nothing on disk.
TEST_F(ScriptTest, KeyAndDefinitionRefusals) {
  run_script("refusals", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (a) VALUES (1)
    -- error: constraint violation: primary key column "id" must not be null or missing
    INSERT INTO t (id) VALUES (NULL)
    -- error: constraint violation: primary key column "id" must not be null or missing
    INSERT INTO t (id, v) VALUES (1, 'a'), (1, 'b')
    -- affected 2
    rows t
    -- {"id":1,"v":"b"}
    CREATE TABLE t (PRIMARY KEY (id))
    -- error: table "t" already exists
    CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id))
    CREATE TABLE p (PRIMARY KEY (a, b)) WITH (distribute_by = (b))
    -- error: constraint violation: distribute_by (b) must be a leading prefix of PRIMARY KEY (a, b)
    CREATE TABLE p (PRIMARY KEY (a, b)) WITH (distribute_by = (a, b, c))
    -- error: constraint violation: distribute_by (a, b, c) must be a leading prefix of PRIMARY KEY (a, b)
    CREATE TABLE p (PRIMARY KEY (a, b)) WITH (distribute_by = (a))
    CREATE TABLE q (PRIMARY KEY (id)) WITH (distribute_by = (b))
    -- error: constraint violation: distribute_by (b) must be a leading prefix of PRIMARY KEY (id)
    CREATE TABLE metrics (PRIMARY KEY (id)) WITH (replication = 1)
    -- error: constraint violation: 'metrics' is a system table: placement/witness options are not allowed
    CREATE TABLE metrics (PRIMARY KEY (id)) WITH (witness = false)
    -- error: constraint violation: 'metrics' is a system table: placement/witness options are not allowed
    CREATE TABLE metrics (PRIMARY KEY (id))
    CREATE TABLE "../x" (PRIMARY KEY (id))
    -- error: constraint violation: invalid table name "../x": a name may not contain "/"
    CREATE TABLE "a/b" (PRIMARY KEY (id))
    -- error: constraint violation: invalid table name "a/b": a name may not contain "/"
    exists tables/a
    -- no
    exists x
    -- no
    exists tables/x
    -- no
    DROP TABLE nope
    -- error: table "nope" does not exist
    DROP TABLE IF EXISTS nope
    INSERT INTO nope (id) VALUES (1)
    -- error: table "nope" does not exist
  )");
}

// Follows a row through three views: get shows the stored form with its marker list, scan shows
// the blob in __toast__d, and rows shows the values put back. The put with the long run of k shows
// that a primary key field stays in the row whatever its size.
TEST_F(ScriptTest, LargeValuesMoveOutOfLineAtTheThreshold) {
  // With the tag and the 4-byte length a 95-byte string encodes in 100 bytes.
  const std::string s95(95, 'a');
  // One byte shorter, so it encodes in 99 bytes and stays in the row.
  const std::string s94(94, 'b');
  const std::string s99(99, 'c');
  // Same length as s99 but another content, so the second update is a real change of a field that
  // is already out of line.
  const std::string s99b(99, 'd');
  // A moved field given a new value stays in the row for that one write (its blob key is
  // still named by the stored row); the next write moves it again.
  run_script("toast", R"(
    open
    CREATE TABLE d (PRIMARY KEY (id)) WITH (toast_threshold = 100)
    exists tables/__toast__d
    -- yes
    INSERT INTO d (id, big, small) VALUES (1, ')" +
                          s95 + "', '" + s94 + R"(')
    get d [1]
    -- {"\u0001toast":["big"],"id":1,"small":")" +
                          s94 + R"("}
    scan __toast__d
    -- 090280000000000000010003000000626967 {"v":")" +
                          s95 + R"("}
    rows d
    -- {"big":")" + s95 + R"(","id":1,"small":")" +
                          s94 + R"("}
    reopen
    rows d
    -- {"big":")" + s95 + R"(","id":1,"small":")" +
                          s94 + R"("}
    UPDATE d SET big = 'short', small = ')" +
                          s99 + R"(' WHERE id = 1
    -- affected 1
    get d [1]
    -- {"\u0001toast":["small"],"big":"short","id":1}
    UPDATE d SET small = ')" +
                          s99b + R"(' WHERE id = 1
    get d [1]
    -- {"big":"short","id":1,"small":")" +
                          s99b + R"("}
    UPDATE d SET n = 1 WHERE id = 1
    get d [1]
    -- {"\u0001toast":["small"],"big":"short","id":1,"n":1}
    UPDATE d SET n = 2 WHERE id = 1
    get d [1]
    -- {"\u0001toast":["small"],"big":"short","id":1,"n":2}
    DELETE FROM d WHERE id = 1
    -- affected 1
    scan __toast__d
    -- (empty)
    put d ["kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"] {"id":"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk","x":1}
    get d ["kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"]
    -- {"id":"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk","x":1}
    put d [2] {"id":2,"\u0001toast":["big"]}
    -- error: constraint violation: field names starting with U+0001 are reserved
    DROP TABLE d
    exists tables/__toast__d
    -- no
  )");
}

// On a conflict, n means the stored value: 1 + 1 gives 2 and the offered 9 is ignored, while c.n +
// excluded.n gives 1 + 5 = 6. Inside the transaction the buffered row counts as stored, so id 3
// reaches 1 + 10 = 11, and the deleted id 1 counts as absent, so DO NOTHING inserts it.
TEST_F(ScriptTest, UpsertMergesWithTheStoredOrTheTransactionRow) {
  // Longer than the threshold of 100, so body is stored out of line. The update of row 2 does not
  // name it and must still keep it.
  const std::string big(120, 'z');
  run_script("upsert", R"(
    open
    CREATE TABLE c (PRIMARY KEY (id)) WITH (toast_threshold = 100)
    INSERT INTO c (id, n, a) VALUES (1, 1, 'x')
    INSERT INTO c (id, n, a) VALUES (1, 9, 'y') ON CONFLICT DO UPDATE SET n = n + 1, a = excluded.a
    -- affected 1
    rows c
    -- {"a":"y","id":1,"n":2}
    INSERT INTO c (id, n) VALUES (1, 0) ON CONFLICT DO NOTHING
    -- affected 0
    INSERT INTO c (id, n, body) VALUES (2, 1, ')" +
                           big + R"(')
    INSERT INTO c (id, n) VALUES (2, 5) ON CONFLICT DO UPDATE SET n = c.n + excluded.n
    rows c
    -- {"a":"y","id":1,"n":2}
    -- {"body":")" + big + R"(","id":2,"n":6}
    BEGIN
    INSERT INTO c (id, n) VALUES (3, 1)
    INSERT INTO c (id, n) VALUES (3, 1) ON CONFLICT DO UPDATE SET n = n + 10
    DELETE FROM c WHERE id = 1
    INSERT INTO c (id, n) VALUES (1, 7) ON CONFLICT DO NOTHING
    -- affected 1
    COMMIT
    rows c
    -- {"id":1,"n":7}
    -- {"body":")" + big + R"(","id":2,"n":6}
    -- {"id":3,"n":11}
  )");
}

}  // namespace
}  // namespace kvoril_engine::exec::testing
