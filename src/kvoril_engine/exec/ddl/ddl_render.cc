/*
 * Builds CREATE statements from catalog definitions by plain string concatenation. Identifiers
 * pass through `ddl_name`, column paths through `ddl_path`, which calls it once per component, and
 * string values through `ddl_quoted`; a new clause should use the same three, since a raw append
 * would break on reserved words and quotes. Optional clauses are written when the definition
 * departs from the default, so leaving one out also carries meaning. The functions share no state
 * and do not validate the definitions they are given.
 */
#include "kvoril_engine/exec/ddl/ddl_render.h"

#include <span>
#include <vector>

#include "kvoril_sql/token.h"

namespace kvoril_engine::exec {
namespace {

namespace token = kvoril_sql::token;

// Puts the separator before each item but the first, so an empty list gives an empty string and
// one item gets no comma. `each` turns an item into its text.
template <class F>
std::string joined(const std::vector<std::string>& items, F&& each) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += each(items[i]);
  }
  return out;
}

// Treats an item as one name, so a dot inside it is part of the name and gets quoted.
// `paths_joined` splits at the dots instead; the two are not interchangeable.
std::string names_joined(const std::vector<std::string>& items) {
  return joined(items, [](const std::string& s) { return ddl_name(s); });
}

std::string paths_joined(const std::vector<std::string>& items) {
  return joined(items, [](const std::string& s) { return ddl_path(s); });
}

// The part that `index_create_ddl` and `index_show_ddl` share. It stops after the path list so
// that they can append their own WITH clause.
std::string index_head(std::string_view name, std::string_view table, const catalog::IndexDef& def,
                       bool if_not_exists) {
  std::string out = "CREATE ";
  if (def.unique) out += "UNIQUE ";
  out += "INDEX ";
  if (if_not_exists) out += "IF NOT EXISTS ";
  out += ddl_name(name) + " ON " + ddl_name(table) + " (" + paths_joined(def.paths) + ")";
  return out;
}

}  // namespace

std::string ddl_name(std::string_view name) {
  // A named local because the span only points at it; the token has to live until rendering is
  // done.
  const token::Token t = token::Token::ident(name);
  return token::render_tokens(std::span<const token::Token>(&t, 1));
}

std::string ddl_path(std::string_view path) {
  std::string_view body = path;
  // The "[]" comes off before the split. Left on, it would belong to the last component, which
  // would then no longer be a plain word and would be quoted together with its brackets. For
  // "a.b[]" the loop sees "a.b", finds the dot at 1, writes a, restarts at 2, writes b, and "[]"
  // is put back at the end.
  const bool multikey = body.size() >= 2 && body.ends_with("[]");
  if (multikey) body.remove_suffix(2);
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = body.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the string. The loop ends
    // after this append, so the last component is written too.
    out += ddl_name(body.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  if (multikey) out += "[]";
  return out;
}

std::string ddl_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string table_create_ddl(std::string_view name, const catalog::TableDef& def,
                             TableDdlForm form) {
  const bool show = form == TableDdlForm::kShow;
  // Governs replication, nodes and witness together, while `show` decides just on IF NOT EXISTS.
  const bool placed = form != TableDdlForm::kReplay;
  std::vector<std::string> opts;
  // Written as bare milliseconds, which ALTER and CREATE read as an integer ttl. The order of
  // these pushes is the order in the output, which the tests compare exactly.
  if (def.ttl_ms) opts.push_back("ttl = " + std::to_string(*def.ttl_ms));
  if (def.memory) opts.push_back("memory = true");
  if (placed && def.replication) {
    opts.push_back("replication = " + std::to_string(*def.replication));
  }
  if (placed && !def.pinned_nodes.empty()) {
    opts.push_back("nodes = [" + joined(def.pinned_nodes, ddl_quoted) + "]");
  }
  // A witness is the default, so the option appears just when it is off.
  if (placed && !def.witness) opts.push_back("witness = false");
  if (def.toast_threshold) {
    opts.push_back("toast_threshold = " + std::to_string(*def.toast_threshold));
  }
  if (!def.distribute_by.empty()) {
    opts.push_back("distribute_by = (" + names_joined(def.distribute_by) + ")");
  }
  std::string out = show ? "CREATE TABLE " : "CREATE TABLE IF NOT EXISTS ";
  out += ddl_name(name) + " (PRIMARY KEY (" + names_joined(def.primary_key) + "))";
  // Without options the clause is left out entirely, as an empty WITH () would otherwise follow.
  if (!opts.empty()) {
    out += " WITH (";
    for (std::size_t i = 0; i < opts.size(); ++i) {
      if (i) out += ", ";
      out += opts[i];
    }
    out += ")";
  }
  return out;
}

std::string ts_create_ddl(std::string_view name, const catalog::TsTableDef& def) {
  std::string out = "CREATE TIMESERIES TABLE IF NOT EXISTS " + ddl_name(name) + " (SERIES KEY (" +
                    names_joined(def.series_key) + ")";
  if (def.retention_ms) out += ", RETENTION " + std::to_string(*def.retention_ms) + "ms";
  // An out-of-order window of 0 counts as unset and is left out, whereas a retention is written
  // whenever it has a value. With host as key, no retention and a window of 30 the result ends in
  // "(SERIES KEY (host), OOO 30ms)"; the last parenthesis is added on return.
  if (def.ooo_window_ms > 0) out += ", OOO " + std::to_string(def.ooo_window_ms) + "ms";
  return out + ")";
}

std::string rollup_create_ddl(std::string_view name, std::string_view parent,
                              std::int64_t bucket_ms, std::optional<std::int64_t> retention_ms) {
  std::string out = "CREATE ROLLUP IF NOT EXISTS " + ddl_name(name) + " ON " + ddl_name(parent) +
                    " BUCKET " + std::to_string(bucket_ms) + "ms";
  if (retention_ms) out += " RETENTION " + std::to_string(*retention_ms) + "ms";
  return out;
}

std::string index_create_ddl(std::string_view name, std::string_view table,
                             const catalog::IndexDef& def) {
  std::string out = index_head(name, table, def, true);
  // `building` matters just for a global index. A local one gets no WITH clause, even while its
  // flag is set.
  if (def.global)
    out += def.building ? " WITH (global = true)" : " WITH (global = true, ready = true)";
  return out;
}

std::string index_show_ddl(std::string_view name, std::string_view table,
                           const catalog::IndexDef& def) {
  std::string out = index_head(name, table, def, false);
  if (def.global) out += " WITH (global = true)";
  return out;
}

std::string search_with_clause(const catalog::SearchIndexDef& def) {
  if (def.options.empty()) return {};
  std::string out = " WITH (";
  for (std::size_t i = 0; i < def.options.size(); ++i) {
    // Values are quoted even when they are numbers, as in refresh_ms = '0'.
    if (i) out += ", ";
    // A key is a path as the option list parsed it: its dots stay bare.
    out += ddl_path(def.options[i].first) + " = " + ddl_quoted(def.options[i].second);
  }
  return out + ")";
}

std::string search_index_create_ddl(std::string_view name, std::string_view table,
                                    const catalog::SearchIndexDef& def, bool if_not_exists) {
  std::string out = "CREATE SEARCH INDEX ";
  if (if_not_exists) out += "IF NOT EXISTS ";
  return out + ddl_name(name) + " ON " + ddl_name(table) + " (" + paths_joined(def.paths) + ")" +
         search_with_clause(def);
}

std::string vector_index_create_ddl(std::string_view name, std::string_view table,
                                    const catalog::VectorIndexDef& def, bool if_not_exists) {
  std::string out = "CREATE VECTOR INDEX ";
  if (if_not_exists) out += "IF NOT EXISTS ";
  // The metric is written as an identifier, not as a quoted string, so it follows the quoting
  // rules for names.
  out += ddl_name(name) + " ON " + ddl_name(table) + " (" + ddl_path(def.path) + ") DIM " +
         std::to_string(def.dim) + " USING " + ddl_name(def.metric);
  if (def.quantized) out += " QUANTIZED";
  if (def.embed) out += " EMBED";
  return out;
}

std::string geo_index_create_ddl(std::string_view name, std::string_view table,
                                 const catalog::GeoIndexDef& def, bool if_not_exists) {
  std::string out = "CREATE GEO INDEX ";
  if (if_not_exists) out += "IF NOT EXISTS ";
  return out + ddl_name(name) + " ON " + ddl_name(table) + " (" + ddl_path(def.path) + ")";
}

}  // namespace kvoril_engine::exec
