#include "kvoril_sql/render.h"

#include "kvoril_sql/statement.h"
#include "kvoril_sql/token.h"

namespace kvoril_sql::ast {

namespace {

void append_name(std::string& out, std::string_view name) {
  // One identifier token rendered alone: bare or double-quoted, as the tokenizer reads it back.
  token::Token t = token::Token::ident(name);
  out += token::render_tokens(std::span<const token::Token>(&t, 1));
}

// Each point-separated part as a name: an option key, which reads back through any number of
// parts.
void append_path(std::string& out, std::string_view path) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    append_name(out, path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return;
    out += '.';
    start = dot + 1;
  }
}

// A table reference reads back as at most two names joined by one point, so the text is cut at
// its first point only, where table references place the database; the rest is the table's own
// name, written whole.
void append_table(std::string& out, std::string_view table) {
  if (std::size_t sep = table.find(kTableRefSeparator); sep != std::string_view::npos) {
    if (sep > 0) {
      append_name(out, table.substr(0, sep));
      out += '.';
    }
    append_name(out, table.substr(sep + 1));
    return;
  }
  std::size_t dot = table.find('.');
  if (dot == std::string_view::npos) {
    append_name(out, table);
    return;
  }
  append_name(out, table.substr(0, dot));
  out += '.';
  append_name(out, table.substr(dot + 1));
}

void append_quoted(std::string& out, std::string_view value) {
  out += '\'';
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void append_if_not_exists(std::string& out, bool if_not_exists) {
  if (if_not_exists) out += "IF NOT EXISTS ";
}

void append_definer_and_options(std::string& out, std::string_view definer,
                                const OptionList& options) {
  out += "DEFINER ";
  append_quoted(out, definer);
  if (options.empty()) return;
  out += " WITH (";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i != 0) out += ", ";
    // RETENTION and OOO are reserved words that the option list takes as keys.
    const std::string& key = options[i].first;
    if (key == "retention" || key == "ooo") {
      out += key;
    } else {
      append_path(out, key);
    }
    out += " = ";
    append_quoted(out, options[i].second);
  }
  out += ')';
}

}  // namespace

std::string render_create_job(std::string_view name, bool if_not_exists,
                              std::string_view schedule_kind, std::string_view schedule,
                              std::string_view call_sql, std::string_view definer,
                              const OptionList& options) {
  std::string out = "CREATE JOB ";
  append_if_not_exists(out, if_not_exists);
  append_name(out, name);
  out += " ON SCHEDULE ";
  for (char c : schedule_kind) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  out += ' ';
  append_quoted(out, schedule);
  out += ' ';
  out += call_sql;
  out += ' ';
  append_definer_and_options(out, definer, options);
  return out;
}

std::string render_create_trigger(std::string_view name, bool if_not_exists, std::string_view table,
                                  std::string_view predicate_sql, std::string_view call_sql,
                                  std::string_view definer, const OptionList& options) {
  std::string out = "CREATE TRIGGER ";
  append_if_not_exists(out, if_not_exists);
  append_name(out, name);
  out += " ON ";
  append_table(out, table);
  out += " WHEN (";
  out += predicate_sql;
  out += ") ";
  out += call_sql;
  out += std::string(10, ' ');
  append_definer_and_options(out, definer, options);
  return out;
}

std::string render_create_procedure(std::string_view name, bool if_not_exists,
                                    const std::vector<ProcParam>& params, std::string_view definer,
                                    std::string_view body_sql) {
  std::string out = "CREATE PROCEDURE ";
  append_if_not_exists(out, if_not_exists);
  append_name(out, name);
  out += '(';
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i != 0) out += ", ";
    append_name(out, params[i].name);
    out += ' ';
    out += params[i].ty;
  }
  out += ") DEFINER ";
  append_quoted(out, definer);
  out += " BEGIN ";
  out += body_sql;
  out += " END";
  return out;
}

}  // namespace kvoril_sql::ast
