#pragma once
// One run of the shell: its backend (embedded engine or client connection), statement splitting,
// statement output and meta commands.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvoril_driver/client.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvorilsh/cli.h"
#include "kvorilsh/dump.h"
#include "kvorilsh/http.h"

namespace kvorilsh {

// 0 ONE, 1 QUORUM, 2 ALL, 3 none recognised.
std::uint8_t parse_consistency(std::string_view text);

// Byte offsets of the ';' that end statements.
std::vector<std::size_t> statement_ends(std::string_view text);

// The hint printed after a failed statement, if any.
std::optional<std::string> hint_for(std::string_view statement, std::string_view message);

// Levenshtein distance over code points.
std::size_t edit_distance(std::string_view a, std::string_view b);

// Follows a USE statement's target into `tracked`.
void track_use(std::string_view sql, std::string& tracked);

// Control characters (U+0000..U+001F, U+007F..U+009F) as \u{..} escapes, for the terminal.
std::string escape_controls(std::string_view s);

// Whether a line carries a password, verifier or secret setting and must stay out of history.
bool carries_secret(std::string_view line);

// Endpoints from the host entries: an entry with ':' stands as it is, else gets the port.
std::vector<std::string> endpoints_of(const std::vector<std::string>& hosts, std::uint16_t port);

namespace render {
std::string join_padded(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths);
// The table text that print_rows writes.
std::string table_text(const std::vector<std::string>& columns, const dump::Rows& rows);
// The same, read from the rows' frame.
std::string table_text(const kvoril_proto::message::RowsView& rows);
void print_rows(const std::vector<std::string>& columns, const dump::Rows& rows);
}  // namespace render

struct LocalSession {
  std::unique_ptr<kvoril_engine::exec::Database> db;
  std::string current = "default";
};

struct QueryResult {
  std::vector<std::string> columns;
  dump::Rows rows;
};

struct Backend {
  struct Local {
    LocalSession session;
  };
  struct Remote {
    std::string current = "default";
    std::unique_ptr<kvoril_driver::Client> client;
  };
  std::variant<Local, Remote> value;

  const std::string& current() const;
  std::expected<QueryResult, std::string> query(std::string_view sql);
  // As query, with the statement's `?` parameters bound to values of any kind (prepared on the
  // server), so a cursor keeps the kind its key column holds.
  std::expected<QueryResult, std::string> query_bound(std::string_view sql, const std::vector<dump::Value>& params);
  std::expected<std::uint64_t, std::string> exec_quiet(std::string_view sql);
};

enum class Meta { Handled = 0, Quit = 1, NotMeta = 2 };

extern const char* const kHelpText;

struct Shell {
  Backend backend;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::uint16_t rest_port = 7080;
  OutputFormat format = OutputFormat::Table;
  std::optional<RestTls> rest_tls;

  static std::expected<Shell, std::string> connect(const Cli& cli);

  bool local() const { return std::holds_alternative<Backend::Local>(backend.value); }
  // The REST endpoints of the servers this session reaches; empty in local mode.
  std::vector<std::string> rest_targets() const;
  // Administration requests of the backslash commands; they report everything themselves.
  void rest_admin(std::string_view path, std::string_view body);
  void rest_cluster();
  void rest_get(std::string_view path, bool raw);
  void ui_info();

  bool run_sql(std::string_view sql);
  void drain_statements(std::string& pending);
  bool run_script(std::string_view script);
  // Gives false when input ended with an unfinished statement.
  bool repl_piped();
  Meta handle_meta(std::string_view line);
};

std::optional<kvoril_driver::TlsConfig> build_tls_or_none(const Cli& cli, std::string& error);

// {"name":"value"} and {"key":"…","value":"…"}, values always JSON strings.
std::string json_kv(std::string_view name, std::string_view value);
std::string json_kv2(std::string_view key, std::string_view value);

// The binary-protocol endpoints a node's /status lists, without those still resynchronising.
std::vector<std::string> discover_peers(const std::vector<std::string>& rest_endpoints,
                                        const std::optional<RestTls>& tls);
// The same from a /status body.
std::vector<std::string> peers_from_status(std::string_view body);

// The interactive loop with line editing and history.
void line_loop(Shell& shell);

// The whole program: arguments in, exit status out.
int main(int argc, char** argv);

}  // namespace kvorilsh
