/*
 * Runs SQL statements and backslash commands against either an embedded engine or a server, and
 * prints the results. Shell::connect picks the Backend alternative, and later calls branch on that
 * choice. Input lines gather in a pending buffer, from which drain_statements cuts finished
 * statements at the offsets statement_ends reports and passes them to run_sql. A line that arrives
 * while the buffer is empty is first tried as a command by handle_meta, which turns it into a
 * run_sql call or a REST request. In a remote session the name of the current database is kept on
 * the client side, by reading USE statements after they succeed.
 */
#include "kvorilsh/shell.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "base/text.h"
#include "kvoril_proto/frame.h"
#include "kvoril_sql/bind.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/statement.h"

namespace kvorilsh {
namespace {

using base::trim_unicode_whitespace;

// Splits on Unicode whitespace alone, so quotes do not group and punctuation stays attached: "USE
// sales;" gives "USE" and "sales;". Callers that want the bare word pass it through strip_semis.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string cur;
  while (i < s.size()) {
    // next_code_point moves i past the character, so at..i is its byte range and a multi-byte
    // character is copied whole.
    std::size_t at = i;
    char32_t c = base::next_code_point(s, i);
    if (base::is_unicode_whitespace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built in it.
      cur.clear();
    } else {
      cur.append(s.substr(at, i - at));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string strip_semis(std::string s) {
  while (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

// Changes just the bytes a to z, so UTF-8 sequences pass through intact and the locale has no
// influence.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

// Writes by length, so the text is never read as a format string and may hold NUL bytes. The flush
// keeps results and the messages on stderr in the order they were produced.
void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
void err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Bytes of multi-byte characters are not word bytes, so a non-ASCII letter ends a word in the
// scans of statement_ends and carries_secret.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The command list mirrors the branches of handle_meta by hand, so adding or renaming a command
// there means editing this text too.
const char* const kHelpText =
    "kvorilsh — commands\n"
    "\n"
    "  Meta:\n"
    "    help, ?            show this help\n"
    "    quit, exit         leave the shell (or press Ctrl-D)\n"
    "    Ctrl-C             discard the line you are typing\n"
    "\n"
    "  SQL (end each with ';'):\n"
    "    SELECT / INSERT / UPDATE / DELETE / CREATE / DROP / SHOW / USE / BEGIN ...\n"
    "    \\l                 list databases (SHOW DATABASES)\n"
    "    \\dt                list tables    (SHOW TABLES)\n"
    "    \\di                list indexes   (SHOW INDEXES)\n"
    "    \\consistency LVL   set read/write consistency: one | quorum | all\n"
    "\n"
    "  Server / cluster (network mode):\n"
    "    \\status            node health & topology (GET /status)\n"
    "    \\metrics           Prometheus metrics (GET /metrics)\n"
    "    \\cluster           cluster health & membership (\\cluster raw for JSON)\n"
    "    \\node add <addr>   add a node       \\node remove <id>   decommission a node\n"
    "    \\repair            anti-entropy repair    \\reclaim    reclaim space\n"
    "\n"
    "  Configuration:\n"
    "    \\config                  show all settings (secrets masked)\n"
    "    \\config get <key>        read one section.field key\n"
    "    \\config set <key> <val>  change a key (live if mutable, else needs restart)\n"
    "    \\ui [on|off]             show the web UI URL, or toggle it live\n"
    "\n"
    "  Full grammar: docs/QUERY_SYNTAX.md\n";

// Returns the level as 0, 1 or 2, and 3 for text it does not know. Callers must test for 3 before
// they store the result in a client.
std::uint8_t parse_consistency(std::string_view text) {
  std::string t = base::ascii_lower(trim_unicode_whitespace(text));
  if (t == "one") return 0;
  if (t == "quorum") return 1;
  if (t == "all") return 2;
  return 3;
}

// Returns the byte offsets of the semicolons that end a statement, leaving out those inside string
// literals and procedure bodies. In "CREATE PROCEDURE p BEGIN SELECT 1; END;" BEGIN raises depth
// to 1, the first ';' is skipped, END followed by ';' brings depth back to 0, and just the last
// offset is returned. The scan keeps no state between calls, so it must start at the beginning of
// a statement.
std::vector<std::size_t> statement_ends(std::string_view s) {
  std::vector<std::size_t> ends;
  // end_waiting means an END was seen whose meaning depends on the next word or semicolon.
  // create_seen and in_proc last until the statement ends, and let a BEGIN open a block.
  bool in_str = false, end_waiting = false, create_seen = false, in_proc = false;
  std::size_t depth = 0;
  auto dec = [&] {
    if (depth > 0) --depth;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (in_str) {
      if (c == '\'') {
        // A doubled quote is an escaped quote and does not close the literal: 'it''s; ok' stays
        // one string. A literal left open hides the semicolons after it, so the statement remains
        // unfinished until a closing quote arrives.
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          i += 2;
          continue;
        }
        in_str = false;
      }
      ++i;
      continue;
    }
    if (c == '\'') {
      in_str = true;
      ++i;
    } else if (is_word_byte(c)) {
      std::size_t j = i;
      while (j < s.size() && is_word_byte(s[j])) ++j;
      std::string w = base::ascii_lower(s.substr(i, j - i));
      i = j;
      if (end_waiting) {
        end_waiting = false;
        // END IF, END FOR and END WHILE close constructs that were never counted in depth, so they
        // must not lower it. Any other word after END means that END closed a BEGIN block, and the
        // word itself is then examined as usual, which makes "END END;" close two blocks.
        if (w == "if" || w == "for" || w == "while") continue;
        dec();
      }
      if (w == "end") {
        end_waiting = depth > 0;
      } else if (w == "begin") {
        // Outside a procedure BEGIN starts a transaction, so "BEGIN;" leaves depth at 0 and ends
        // at its own semicolon. Counting it would swallow the statements that follow.
        if (in_proc || depth > 0) ++depth;
      } else if (w == "create") {
        create_seen = true;
      } else if (w == "procedure") {
        if (create_seen) in_proc = true;
      }
    } else if (c == ';') {
      if (end_waiting) dec();
      end_waiting = false;
      // The pending END has been settled just above, so the semicolon right after the outermost
      // END already sees depth 0.
      if (depth == 0) {
        ends.push_back(i);
        create_seen = false;
        in_proc = false;
      }
      ++i;
    } else {
      ++i;
    }
  }
  return ends;
}

// Levenshtein distance counted in code points, so one mistyped accented letter costs 1 and not its
// number of bytes. Two rows are enough because a cell needs just the row above and the cell to its
// left. "SELCT" against "SELECT" gives 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<char32_t> x, y;
  for (std::size_t i = 0; i < a.size();) x.push_back(base::next_code_point(a, i));
  for (std::size_t i = 0; i < b.size();) y.push_back(base::next_code_point(b, i));
  std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row becomes prev, which is why the result is read from prev after the loop.
    // What is left in cur is overwritten in the next round.
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

// Picks advice by searching for fragments of the error message, so a change of wording in the
// parser or engine silently loses the hint. The first matching fragment wins, and nullopt means
// there is nothing useful to add.
std::optional<std::string> hint_for(std::string_view statement, std::string_view message) {
  std::string_view trimmed = statement;
  while (!trimmed.empty()) {
    std::size_t i = 0;
    if (!base::is_unicode_whitespace(base::next_code_point(trimmed, i))) break;
    trimmed.remove_prefix(i);
  }
  // w1 keeps the user's spelling for quoting back, W1 is for comparing with keywords, and w2 is
  // lower case. Missing words become empty strings, so the checks below need no bounds tests.
  auto words = words_of(trimmed);
  std::string w1 = words.size() > 0 ? strip_semis(words[0]) : "";
  std::string w2 = words.size() > 1 ? base::ascii_lower(strip_semis(words[1])) : "";
  std::string W1 = ascii_upper(w1);
  auto has = [&](std::string_view t) { return message.find(t) != std::string_view::npos; };
  const std::string not_stmt =
      "'" + w1 + "' is not a statement. Try SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, SHOW — or 'help'.";
  if (has("lex error")) {
    if (trimmed.find('\\') != std::string_view::npos)
      return "stray '\\' character — kvoril does not use backslash line continuations; just keep typing until ';'.";
    return "the statement contains a character kvoril cannot read; type 'help' to see valid syntax.";
  }
  if (has("expected a statement")) {
    if (w1.empty()) return not_stmt;
    static const char* const kKeywords[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP",
                                            "ALTER",  "SHOW",   "USE",    "BEGIN",  "COMMIT", "ROLLBACK"};
    std::size_t best = SIZE_MAX;
    std::string_view kw;
    for (const char* k : kKeywords) {
      // The strict comparison below keeps the earlier keyword on a tie, so the order of kKeywords
      // decides between equally close candidates.
      std::size_t d = edit_distance(W1, k);
      if (d < best) {
        best = d;
        kw = k;
      }
    }
    // The longest keyword has 8 letters and 8 / 3 is 2, so the limit is 2 edits for the whole
    // present list. "CRAETE" is 2 edits from CREATE and gets the suggestion, while a word further
    // from every keyword gets the general text. The division starts to matter from 9 letters on.
    if (best <= std::max<std::size_t>(2, kw.size() / 3))
      return "did you mean " + std::string(kw) + "? Type 'help' for the full list of commands.";
    return not_stmt;
  }
  if (has("after SHOW")) return "try: SHOW TABLES;  SHOW INDEXES;  SHOW STATUS;  or  SHOW DATABASES;";
  if (has("expected TABLE, INDEX")) {
    if (w2 == "db" || w2 == "schema") return "did you mean " + W1 + " DATABASE <name>?";
    return W1 + " what? Try " + W1 + " TABLE <name> (...);  " + W1 + " INDEX ...;  or  " + W1 +
           " DATABASE <name>;";
  }
  if (has("does not exist") && has("database"))
    return "no such database — run SHOW DATABASES; to list them, or CREATE DATABASE <name>; first.";
  if (has("expected LParen") && W1 == "CREATE") {
    std::string name = words.size() > 2 ? strip_semis(words[2]) : "";
    if (name.empty()) name = "<name>";
    return "CREATE TABLE needs a primary key, e.g.  CREATE TABLE " + name + " (PRIMARY KEY (id));";
  }
  return std::nullopt;
}

// Follows USE on the client side, and is called after the server accepted the statement so that a
// refused USE leaves the name alone. Statements that are not USE, or that name nothing, change
// nothing.
void track_use(std::string_view sql, std::string& tracked) {
  auto words = words_of(sql);
  if (words.empty() || base::ascii_lower(words[0]) != "use") return;
  std::size_t k = 1;
  // Skips the optional keyword: "USE DATABASE sales;" gives sales. In "USE database;" the word
  // still carries its semicolon, does not match here, and is taken as the name.
  if (k < words.size() && base::ascii_lower(words[k]) == "database") ++k;
  if (k >= words.size()) return;
  std::string name(trim_unicode_whitespace(strip_semis(words[k])));
  if (!name.empty()) tracked = name;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = base::next_code_point(s, i);
    // The range covers C0, DEL and C1. C1 is tested on the decoded character, since the same byte
    // values also occur inside ordinary UTF-8 sequences.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
      out += buf;
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

// Tells the line editor which input to keep out of the history. It ignores quoting, so a matching
// word inside a string literal counts as well. The caller passes the unfinished statement together
// with the new line, because CREATE USER and PASSWORD may stand on different lines.
bool carries_secret(std::string_view line) {
  // Word scan over the whole line: a CREATE/ALTER USER with PASSWORD or VERIFIER, or a
  // configuration statement naming a secret key anywhere.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    // The dot counts as part of a word so that a section.field key stays in one piece for
    // is_secret_key.
    if (is_word_byte(line[i]) || line[i] == '.') {
      std::size_t j = i;
      while (j < line.size() && (is_word_byte(line[j]) || line[j] == '.')) ++j;
      words.push_back(base::ascii_lower(line.substr(i, j - i)));
      i = j;
    } else {
      ++i;
    }
  }
  bool user_stmt = false;
  // Writing the bound as k + 1 < size keeps an empty list from wrapping below zero.
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if ((words[k] == "create" || words[k] == "alter") && words[k + 1] == "user") user_stmt = true;
  }
  for (const std::string& w : words) {
    if (user_stmt && (w == "password" || w == "verifier")) return true;
    if (w.find('.') != std::string::npos && kvoril_sql::ast::is_secret_key(w)) return true;
  }
  return false;
}

// A host that already names a port keeps it and the others get the default: with port 9000, "db1"
// becomes "db1:9000" and "db2:9100" is unchanged.
std::vector<std::string> endpoints_of(const std::vector<std::string>& hosts, std::uint16_t port) {
  std::vector<std::string> out;
  for (const std::string& h : hosts) {
    out.push_back(h.find(':') != std::string::npos ? h : h + ":" + std::to_string(port));
  }
  return out;
}

namespace render {

// Pads by counting code points, not bytes, so cells with multi-byte text line up. Cells beyond the
// end of widths are written without padding.
std::string join_padded(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) line += " | ";
    line += cells[i];
    std::size_t chars = 0;
    for (std::size_t p = 0; p < cells[i].size();) {
      base::next_code_point(cells[i], p);
      ++chars;
    }
    std::size_t w = i < widths.size() ? widths[i] : 0;
    if (chars < w) line.append(w - chars, ' ');
  }
  return line;
}

namespace {

// The table of header and cells, each already made safe to show.
std::string table_of_cells(const std::vector<std::string>& header,
                           const std::vector<std::vector<std::string>>& cells) {
  std::vector<std::size_t> widths;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // Widths are byte lengths while join_padded counts code points. The byte length is never the
    // smaller of the two, so a cell always fits, and a column with non-ASCII text may come out
    // wider than its content.
    std::size_t w = header[i].size();
    for (const auto& r : cells)
      if (i < r.size()) w = std::max(w, r[i].size());
    widths.push_back(w);
  }
  std::string text = join_padded(header, widths) + "\n";
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // The rule's "-+-" is as long as the " | " in join_padded. The two must stay equal in length
    // or the plus signs drift away from the bars.
    if (i) text += "-+-";
    text.append(widths[i], '-');
  }
  text += "\n";
  for (const auto& r : cells) text += join_padded(r, widths) + "\n";
  text += "(" + std::to_string(cells.size()) + " row" + (cells.size() == 1 ? "" : "s") + ")\n";
  return text;
}

}  // namespace

// Escaping comes before the table is laid out, because it lengthens the text and the widths must
// be measured on what is shown.
std::string table_text(const std::vector<std::string>& columns, const dump::Rows& rows) {
  std::vector<std::string> header;
  for (const auto& c : columns) header.push_back(escape_controls(c));
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> r;
    for (const auto& v : row) r.push_back(escape_controls(v.to_string()));
    cells.push_back(std::move(r));
  }
  return table_of_cells(header, cells);
}

// The same table as the overload above, read from a view into a received message. The view's owner
// must outlive the call; the returned string is independent of it.
std::string table_text(const kvoril_proto::message::RowsView& rows) {
  std::vector<std::string> header;
  for (const auto c : rows.columns()) header.push_back(escape_controls(c));
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> r;
    for (const kvoril_proto::message::ValueView v : rows.row(i)) {
      // A text is shown as it is, without an owned value made first.
      r.push_back(v.kind() == kvoril_types::value::ValueType::String
                      ? escape_controls(v.as_string())
                      : escape_controls(v.to_value().to_string()));
    }
    cells.push_back(std::move(r));
  }
  return table_of_cells(header, cells);
}

void print_rows(const std::vector<std::string>& columns, const dump::Rows& rows) {
  out(table_text(columns, rows));
}

}  // namespace render

// ---- Backend ----

namespace {

using kvoril_engine::result::QueryOutput;

// Local statement: parse, bind, run, then follow the current database.
std::expected<QueryOutput, std::string> local_execute(LocalSession& s, std::string_view sql,
                                                      const std::vector<dump::Value>& params = {}) {
  auto stmt = kvoril_sql::parser::parse(sql);
  if (!stmt) return std::unexpected(kvoril_engine::error::EngineError::parse(stmt.error()).to_string());
  if (!params.empty()) {
    auto bound = kvoril_sql::bind::bind(*stmt, params);
    if (!bound) return std::unexpected(bound.error().to_string());
    stmt = std::move(*bound);
  }
  auto r = s.db->execute_session_statement(s.current, std::move(*stmt));
  if (!r) return std::unexpected(r.error().to_string());
  // The statement may have dropped the current database, so the session falls back to "default"
  // rather than keep a name that no longer exists. This comes before the switch below, which sets
  // a new name.
  if (!s.db->has_database(s.current)) s.current = "default";
  // USE comes back from the engine as an effect and not as output. The session name is changed
  // here, and the caller sees an ordinary statement without rows.
  if (auto* sw = std::get_if<kvoril_engine::result::SessionEffect::SwitchDatabase>(&r->value)) {
    s.current = sw->name;
    return QueryOutput::done();
  }
  return std::get<QueryOutput>(std::move(r->value));
}

}  // namespace

// The reference points into the active alternative of value, so it must not be kept across a
// reassignment of value or relied on to stay the same after a USE.
const std::string& Backend::current() const {
  if (auto* l = std::get_if<Local>(&value)) return l->session.current;
  return std::get<Remote>(value).current;
}

// Returns rows as data and prints nothing. A statement without rows succeeds with an empty
// QueryResult, so the caller cannot tell it from a query with no columns.
std::expected<QueryResult, std::string> Backend::query(std::string_view sql) {
  if (auto* l = std::get_if<Local>(&value)) {
    auto r = local_execute(l->session, sql);
    if (!r) return std::unexpected(r.error());
    if (auto* rs = r->rows_value()) return QueryResult{rs->columns, rs->rows};
    return QueryResult{};
  }
  auto& rem = std::get<Remote>(value);
  auto r = rem.client->execute_with(sql, rem.client->consistency);
  if (!r) return std::unexpected(r.error().to_string());
  // A refusal by the server arrives as a successful exchange with an Error body, so it needs its
  // own check besides the transport failure above.
  if (auto* e = std::get_if<kvoril_proto::message::Error>(&r->body)) return std::unexpected(e->message);
  track_use(sql, rem.current);
  if (auto* rows = std::get_if<kvoril_proto::message::Rows>(&r->body)) return QueryResult{rows->columns, rows->rows};
  return QueryResult{};
}

namespace {

namespace msg = kvoril_proto::message;

// Sends one request and waits for one answer directly on the client's stream. Failures to encode,
// write, read or decode, and Error answers from the server, all come back as text, so a returned
// Response never holds an Error body.
std::expected<msg::Response, std::string> round_trip(kvoril_driver::Client& client, const msg::ClientRequest& request) {
  std::vector<std::uint8_t> bytes;
  if (auto e = request.encode_into(bytes); !e) return std::unexpected(std::string("request too large"));
  if (auto w = kvoril_proto::frame::write_frame(client.stream(), bytes); !w)
    return std::unexpected(kvoril_driver::DriverError::connection(w.error()).to_string());
  auto payload = kvoril_proto::frame::read_frame(client.stream());
  if (!payload) return std::unexpected(kvoril_driver::DriverError::connection(payload.error()).to_string());
  auto response = msg::Response::decode(*payload);
  if (!response) return std::unexpected(kvoril_driver::DriverError::protocol(response.error()).to_string());
  if (auto* e = std::get_if<msg::Error>(&response->body))
    return std::unexpected(kvoril_driver::DriverError::server(e->message).to_string());
  return std::move(*response);
}

}  // namespace

// Runs a statement with parameters. Locally they are bound into the parsed statement; remotely the
// call takes three exchanges, Prepare, Execute and Close, in that order because the last two need
// the id from the first.
std::expected<QueryResult, std::string> Backend::query_bound(std::string_view sql,
                                                             const std::vector<dump::Value>& params) {
  if (auto* l = std::get_if<Local>(&value)) {
    auto r = local_execute(l->session, sql, params);
    if (!r) return std::unexpected(r.error());
    if (auto* rs = r->rows_value()) return QueryResult{rs->columns, rs->rows};
    return QueryResult{};
  }
  auto& client = *std::get<Remote>(value).client;
  auto prepared = round_trip(client, msg::ClientRequest{msg::Prepare{std::string(sql)}});
  if (!prepared) return std::unexpected(prepared.error());
  // p points into prepared, which must therefore stay alive and unmoved until Close has been sent.
  auto* p = std::get_if<msg::Prepared>(&prepared->body);
  if (p == nullptr) return std::unexpected(std::string("protocol error: no prepared statement in the answer"));
  auto r = round_trip(client, msg::ClientRequest{msg::Execute{client.consistency, p->id, params}});
  // The statement's slot is given back whatever the execution gave.
  auto closed = round_trip(client, msg::ClientRequest{msg::Close{p->id}});
  // The execution error is reported ahead of a failed Close, since it tells the user what went
  // wrong with the statement. A failed Close still fails the call even if rows had arrived.
  if (!r) return std::unexpected(r.error());
  if (!closed) return std::unexpected(closed.error());
  if (auto* rows = std::get_if<msg::Rows>(&r->body)) return QueryResult{rows->columns, rows->rows};
  return QueryResult{};
}

// Runs a statement without printing and returns the number of affected rows. Statements that
// report no count, such as a query or DDL, give 0.
std::expected<std::uint64_t, std::string> Backend::exec_quiet(std::string_view sql) {
  if (auto* l = std::get_if<Local>(&value)) {
    auto r = local_execute(l->session, sql);
    if (!r) return std::unexpected(r.error());
    if (auto* n = r->affected_value()) return *n;
    return 0;
  }
  auto& rem = std::get<Remote>(value);
  auto r = rem.client->execute_with(sql, rem.client->consistency);
  if (!r) return std::unexpected(r.error().to_string());
  if (auto* e = std::get_if<kvoril_proto::message::Error>(&r->body)) return std::unexpected(e->message);
  track_use(sql, rem.current);
  if (auto* m = std::get_if<kvoril_proto::message::Mutation>(&r->body)) return m->affected;
  return 0;
}

// ---- Connection ----

std::optional<kvoril_driver::TlsConfig> build_tls_or_none(const Cli& cli, std::string& error) {
  // nullopt has two meanings: with error untouched TLS was not asked for, with error set it could
  // not be configured. Callers pass an empty error and test it afterwards. A server name on its
  // own does not turn TLS on.
  if (!cli.tls && !cli.tls_ca && !cli.tls_insecure) return std::nullopt;
  // A given CA file overrides tls_insecure, so verification is not switched off when there is
  // something to verify against.
  auto t = kvoril_driver::TlsConfig::make(cli.tls_ca, !cli.tls_ca && cli.tls_insecure, cli.tls_server_name);
  if (!t) {
    error = t.error().message;
    return std::nullopt;
  }
  return std::move(*t);
}

// Builds a ready Shell or returns the text to show the user. Status lines go to stderr, which
// leaves stdout to query results.
std::expected<Shell, std::string> Shell::connect(const Cli& cli) {
  Shell shell;
  if (cli.local) {
    auto db = kvoril_engine::exec::Database::open_with_options(*cli.local, kvoril_engine::exec::EngineOptions{});
    if (!db) return std::unexpected("cannot open " + *cli.local + ": " + db.error().to_string());
    shell.backend.value = Backend::Local{LocalSession{std::move(*db), "default"}};
    err("kvorilsh: embedded engine on " + *cli.local + " (offline). Type 'help', Ctrl-D to exit.\n");
  } else {
    auto endpoints = endpoints_of(cli.host, cli.port);
    std::string mech = base::ascii_lower(cli.auth_mechanism);
    bool gssapi = false;
    // "kerberos" is accepted as another word for gssapi and "password" for scram, in any letter
    // case. Other names are refused before a connection is tried.
    if (mech == "gssapi" || mech == "kerberos") {
      gssapi = true;
    } else if (mech != "scram" && mech != "password") {
      return std::unexpected("unknown --auth-mechanism " + base::debug_quoted(mech) + " (use scram or gssapi)");
    }
    if (gssapi && !cli.gssapi_spn)
      return std::unexpected(
          "--auth-mechanism gssapi requires --gssapi-spn <service-principal> (e.g. kvoril/host@REALM)");
    std::string tls_error;
    auto tls = build_tls_or_none(cli, tls_error);
    // Without this test a broken TLS setup would look like "no TLS" and the connection would go
    // ahead unencrypted.
    if (!tls_error.empty()) return std::unexpected(tls_error);
    std::string user = cli.user.value_or("anonymous");
    auto client = gssapi ? kvoril_driver::Client::connect_gssapi_tls(endpoints, user, *cli.gssapi_spn, tls)
                         : kvoril_driver::Client::connect_inner(endpoints, user, cli.password.value_or(""),
                                                                std::nullopt, tls);
    if (!client) {
      // Every server answered and said no: a wrong name or password, not a network fault.
      if (!gssapi && client.error().login_refused)
        return std::unexpected("authentication failed for user " + base::debug_quoted(user));
      std::string failed = (gssapi ? "could not connect (GSSAPI): " : "could not connect: ") +
                           client.error().to_string();
      if (auto hint = kvoril_driver::connect_hint(client.error(), cli.password.has_value(),
                                                  tls.has_value())) {
        failed += "\nhint: " + *hint;
      }
      return std::unexpected(std::move(failed));
    }
    std::uint8_t level = parse_consistency(cli.consistency);
    // An unknown level is ignored here, and the client keeps the consistency it was created with.
    if (level < 3) client->consistency = level;
    auto rest_tls = build_rest_tls(cli);
    if (!rest_tls) return std::unexpected(rest_tls.error());
    // Peers learned over REST are added to the endpoints the user named. An empty list is no
    // error; the greeting then just omits the "discovered" part.
    auto found = discover_peers(rest_endpoints(cli), *rest_tls);
    client->add_endpoints(found);
    std::size_t n = client->endpoints().size();
    err("kvorilsh: connected to " + client->endpoint() + " (" + std::to_string(n) + " endpoint" +
        (n == 1 ? "" : "s") + (found.empty() ? "" : ", " + std::to_string(found.size()) + " discovered") +
        "). Type 'help', Ctrl-D to exit.\n");
    shell.backend.value =
        Backend::Remote{"default", std::make_unique<kvoril_driver::Client>(std::move(*client))};
  }
  // Done for local sessions too, so a bad REST TLS configuration makes connect fail even with the
  // embedded engine.
  auto rest_tls = build_rest_tls(cli);
  if (!rest_tls) return std::unexpected(rest_tls.error());
  shell.rest_tls = std::move(*rest_tls);
  bool any_tls = cli.tls || cli.tls_ca || cli.tls_insecure;
  // Port 7080 becomes 7443 as soon as one of the TLS options is present; another value such as
  // 9000 is used as given.
  shell.rest_port = (cli.rest_port == 7080 && any_tls) ? 7443 : cli.rest_port;
  shell.user = cli.user;
  shell.password = cli.password;
  shell.format = cli.format;
  return shell;
}

// ---- Statements ----

bool Shell::run_sql(std::string_view sql) {
  using namespace kvoril_proto::message;
  // Both backends put their error text here, so escaping, the hint and the return value are
  // handled once at the end. The function returns true when the statement failed.
  std::optional<std::string> failure;
  auto print_rows_fmt = [&](const std::vector<std::string>& cols, const dump::Rows& rows) {
    switch (format) {
      case OutputFormat::Table: render::print_rows(cols, rows); break;
      case OutputFormat::Csv: out(dump::to_csv(cols, rows)); break;
      case OutputFormat::Json: out(dump::to_ndjson(cols, rows)); break;
    }
  };
  // Confirmations such as "OK" are printed in table format only, so CSV and JSON output holds
  // nothing but data for the program that reads it.
  bool table = format == OutputFormat::Table;
  if (auto* l = std::get_if<Backend::Local>(&backend.value)) {
    auto r = local_execute(l->session, sql);
    if (!r) {
      failure = r.error();
    } else if (auto* rs = r->rows_value()) {
      print_rows_fmt(rs->columns, rs->rows);
    } else if (auto* n = r->affected_value()) {
      if (table) out("OK, " + std::to_string(*n) + " row(s) affected\n");
    } else if (table) {
      out("OK\n");
    }
  } else {
    auto& rem = std::get<Backend::Remote>(backend.value);
    // The answer is either a RowSet that still views the received frame or an already decoded
    // Response. The branches below take the RowSet first, then an Error body, then the other
    // kinds.
    auto r = rem.client->execute_rows(sql, rem.client->consistency);
    if (!r) {
      failure = r.error().to_string();
    } else if (auto* set = std::get_if<RowSet>(&*r)) {
      track_use(sql, rem.current);
      // A table is printed from the frame; the other formats write owned values.
      const bool chunk = set->view().is_chunk();
      if (table) {
        out(render::table_text(set->view()));
      } else if (!chunk) {
        print_rows_fmt(std::vector<std::string>(set->columns().begin(), set->columns().end()),
                       set->view().to_rows());
      }
    } else if (auto* e = std::get_if<Error>(&std::get<Response>(*r).body)) {
      failure = e->message;
    } else {
      track_use(sql, rem.current);
      std::visit(
          [&](const auto& b) {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, Rows>) {
              print_rows_fmt(b.columns, b.rows);
            } else if constexpr (std::is_same_v<T, Mutation>) {
              if (table) out("OK, " + std::to_string(b.affected) + " row(s) affected\n");
            } else if constexpr (std::is_same_v<T, Ddl>) {
              if (table) out("OK\n");
            } else if constexpr (std::is_same_v<T, Prepared>) {
              if (table) out("PREPARED " + std::to_string(b.id) + " (" + std::to_string(b.params) + " params)\n");
            } else if constexpr (std::is_same_v<T, RowsHeader>) {
              if (table) render::print_rows(b.columns, {});
            } else if constexpr (std::is_same_v<T, RowsChunk>) {
              if (table) render::print_rows({}, b.rows);
            }
          },
          std::get<Response>(*r).body);
    }
  }
  if (!failure) return false;
  err("error: " + escape_controls(*failure) + "\n");
  // The hint is looked up with the raw message and escaped afterwards, since escaping could alter
  // the fragments hint_for searches for. It may also quote the user's own words, which is why it
  // is escaped as well.
  if (auto h = hint_for(sql, *failure)) err("hint: " + escape_controls(*h) + "\n");
  return true;
}

// Runs the finished statements in pending and leaves the unfinished tail for the next line. For
// "SELECT 1; SEL" it runs the first statement and keeps " SEL". A failed statement does not stop
// the ones after it.
void Shell::drain_statements(std::string& pending) {
  while (true) {
    // Offsets are computed anew in each round because the erase below shifts the text. Just the
    // first one is used.
    auto ends = statement_ends(pending);
    if (ends.empty()) break;
    std::string stmt(trim_unicode_whitespace(std::string_view(pending).substr(0, ends[0] + 1)));
    // The text is removed before it runs, and stmt is an owned copy, so the erase cannot
    // invalidate it.
    pending.erase(0, ends[0] + 1);
    if (!stmt.empty() && stmt != ";") run_sql(stmt);
  }
  // Leftover whitespace, such as the newline after ';', is dropped because the reading loops take
  // an empty pending to mean that no statement is in progress. If it stayed, the next line would
  // not be tried as a command.
  if (trim_unicode_whitespace(pending).empty()) pending.clear();
}

// Runs a whole script and stops at the first failure, returning true; statements after that point
// are not run. Backslash commands are not recognised here.
bool Shell::run_script(std::string_view script) {
  auto ends = statement_ends(script);
  std::size_t start = 0;
  std::vector<std::string_view> pieces;
  for (std::size_t e : ends) {
    pieces.push_back(script.substr(start, e - start));
    start = e + 1;
  }
  // The text after the last semicolon also counts as a statement, so "A; B" runs both A and B,
  // unlike in drain_statements. The pieces are views into script, and blank ones are skipped.
  pieces.push_back(script.substr(start));
  for (std::string_view p : pieces) {
    std::string_view t = trim_unicode_whitespace(p);
    if (t.empty()) continue;
    if (run_sql(t)) return true;
  }
  return false;
}

// Reads standard input line by line without prompts, and is also what line_loop falls back to when
// no line editor is available. Commands are accepted just between statements, so a line starting
// with a backslash inside an unfinished statement is treated as SQL.
bool Shell::repl_piped() {
  std::string pending;
  std::string line;
  int c;
  while (true) {
    line.clear();
    bool eof = false;
    while (true) {
      c = std::fgetc(stdin);
      if (c == EOF) {
        eof = true;
        break;
      }
      line += char(c);
      if (c == '\n') break;
    }
    if (std::ferror(stdin)) {
      err("read error: Input/output error\n");
      return true;
    }
    // A newline byte cannot occur inside a multi-byte UTF-8 sequence, so checking line by line
    // never cuts a character in two.
    if (!base::is_valid_utf8(line)) {
      err("read error: stream did not contain valid UTF-8\n");
      return true;
    }
    // A last line without a newline is still processed; the loop breaks here only when end of
    // input brought no text.
    if (line.empty() && eof) break;
    if (pending.empty()) {
      // The probe serves to classify the line, and handle_meta gets the line itself. Trimming on
      // both sides of the strip lets "help ;" and "quit;" match the bare words.
      std::string probe = strip_semis(std::string(trim_unicode_whitespace(line)));
      probe = base::ascii_lower(trim_unicode_whitespace(probe));
      if (!probe.empty() &&
          (probe[0] == '\\' || probe == "?" || probe == "help" || probe == "quit" || probe == "exit")) {
        if (handle_meta(trim_unicode_whitespace(line)) == Meta::Quit) return true;
        if (eof) break;
        continue;
      }
    }
    pending += line;
    drain_statements(pending);
    if (eof) break;
  }
  // drain_statements has cleared a blank rest, but a command or the end of input can leave the
  // loop without calling it, so the check trims again.
  if (!trim_unicode_whitespace(pending).empty()) {
    // An unfinished statement is not dropped silently.
    err("kvorilsh: statement at end of input has no ';' and was not run\n");
    return false;
  }
  return true;
}

// Handles one line as a command and reports whether it was consumed, asks to quit, or should be
// read as SQL. Failures inside a command are printed and still count as Handled, so the session
// goes on.
Meta Shell::handle_meta(std::string_view line) {
  // Callers pass a trimmed line, since strip_semis stops at trailing whitespace and a newline
  // after ';' would keep the semicolon in place.
  std::string t(trim_unicode_whitespace(strip_semis(std::string(line))));
  if (t.empty()) return Meta::NotMeta;
  std::string lower = base::ascii_lower(t);
  if (lower == "?" || lower == "\\h" || lower == "\\?" || lower == "help") {
    out(kHelpText);
    return Meta::Handled;
  }
  if (lower == "\\q" || lower == "quit" || lower == "exit") return Meta::Quit;
  // Help and quit were compared in lower case, but the commands below match exactly: "\Q" quits
  // while "\L" is unknown.
  if (t[0] != '\\') return Meta::NotMeta;
  auto words = words_of(t);
  // t is trimmed and not empty, so there is at least one word.
  const std::string& cmd = words[0];
  auto arg = [&](std::size_t i) -> std::string { return i < words.size() ? words[i] : ""; };
  bool local = std::holds_alternative<Backend::Local>(backend.value);
  if (cmd == "\\l") {
    run_sql("SHOW DATABASES");
  } else if (cmd == "\\dt") {
    run_sql("SHOW TABLES");
  } else if (cmd == "\\di") {
    run_sql("SHOW INDEXES");
  } else if (cmd == "\\consistency") {
    // A missing argument is treated like an unknown level, so both lead to the usage message,
    // which also comes before the check for a local session.
    std::uint8_t level = words.size() > 1 ? parse_consistency(words[1]) : 3;
    if (level == 3) {
      err("usage: \\consistency one|quorum|all\n");
    } else if (local) {
      err("consistency applies to network sessions only\n");
    } else {
      std::get<Backend::Remote>(backend.value).client->consistency = level;
      out("consistency set to " + ascii_upper(words[1]) + "\n");
    }
  } else if (cmd == "\\status") {
    rest_get("/status", false);
  } else if (cmd == "\\metrics") {
    rest_get("/metrics", true);
  } else if (cmd == "\\cluster") {
    if (arg(1) == "raw") {
      rest_admin("/admin/status", "");
    } else {
      rest_cluster();
    }
  } else if (cmd == "\\repair") {
    rest_admin("/admin/repair", "");
  } else if (cmd == "\\reclaim") {
    rest_admin("/admin/reclaim", "");
  } else if (cmd == "\\node") {
    if (words.size() >= 3 && arg(1) == "add") {
      rest_admin("/admin/add-node", json_kv("addr", arg(2)));
    } else if (words.size() >= 3 && arg(1) == "remove") {
      rest_admin("/admin/remove-node", json_kv("id", arg(2)));
    } else {
      err("usage: \\node add <addr> | \\node remove <id>\n");
    }
  } else if (cmd == "\\config") {
    if (words.size() == 1) {
      rest_admin("/admin/config", "");
    } else if (arg(1) == "get" && words.size() >= 3) {
      rest_admin("/admin/config/get", json_kv("key", arg(2)));
    } else if (arg(1) == "set" && words.size() >= 4) {
      rest_admin("/admin/config/set", json_kv2(arg(2), arg(3)));
    } else {
      err("usage: \\config | \\config get <key> | \\config set <key> <value>\n");
    }
  } else if (cmd == "\\ui") {
    if (words.size() == 1) {
      ui_info();
    } else if (arg(1) == "on" || arg(1) == "off") {
      // Goes through the same endpoint as "\config set ui.enabled true", so the toggle is an
      // ordinary configuration change.
      rest_admin("/admin/config/set", json_kv2("ui.enabled", arg(1) == "on" ? "true" : "false"));
    } else {
      err("usage: \\ui | \\ui on | \\ui off\n");
    }
  } else {
    err("unknown command: " + escape_controls(cmd) + " (type 'help')\n");
  }
  return Meta::Handled;
}

}  // namespace kvorilsh
