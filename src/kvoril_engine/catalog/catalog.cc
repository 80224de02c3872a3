/*
 * Derives values from catalog records: side-table definitions, search index records read from
 * their wire form, WITH clauses, trigger and parameter texts, and the user behind a GSSAPI
 * principal. The functions work on their arguments or their own record and write nothing back to
 * the catalog.
 */
#include "kvoril_engine/catalog/catalog.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "kvoril_engine/catalog/names.h"

namespace kvoril_engine::catalog {
namespace {

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Doubling keeps the quote inside the literal: it's becomes 'it''s'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

TableDef TableDef::toast_side_table() const {
  // Starts from a full copy, so a field added to TableDef is inherited by side tables unless it is
  // reset here.
  TableDef side = *this;
  side.primary_key = {"k"};
  side.toast_threshold.reset();
  side.distribute_by.clear();
  side.prev_placement.reset();
  // Side rows are written under the base rows' stamps or later; only the base is renewed.
  side.incarnation = {};
  return side;
}

TableDef TableDef::uniq_side_table() const {
  TableDef side = toast_side_table();
  side.ttl_ms.reset();
  return side;
}

SearchIndexDef SearchIndexDef::from(SearchIndexDefWire wire) {
  SearchIndexDef def{std::move(wire.table), std::move(wire.paths), std::move(wire.options)};
  // Appended after the written options, so these values win over an earlier option of the same
  // key.
  if (wire.analyzer) def.options.emplace_back("analyzer", std::move(*wire.analyzer));
  if (wire.refresh_ms) def.options.emplace_back("refresh_ms", std::to_string(*wire.refresh_ms));
  def.analysis = wire.analysis.value_or(kSearchAnalysisKeepsFinalSigma);
  return def;
}

std::string StreamDef::with_clause() const {
  if (options.empty()) return {};
  std::string out = " WITH (";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) out += ", ";
    out += options[i].first;
    out += " = ";
    out += single_quoted(options[i].second);
  }
  out += ")";
  return out;
}

std::string JobDef::source() const {
  if (stream) return "STREAM " + std::string(names::split(*stream).second);
  if (schedule_kind == "cron" && timezone_offset_mins != 0) {
    // Widened to 64 bits so that negating the smallest 32-bit offset cannot overflow. An offset of
    // -90 gives '-', 90 / 60 = 1 and 90 % 60 = 30, shown as -01:30.
    std::int64_t minutes = timezone_offset_mins;
    char sign = minutes < 0 ? '-' : '+';
    std::int64_t magnitude = std::llabs(minutes);
    return fmt::format("CRON '{}' {}{:02}:{:02}", schedule, sign, magnitude / 60, magnitude % 60);
  }
  std::string kind = schedule_kind;
  for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fmt::format("{} '{}'", kind, schedule);
}

std::string ProcDef::param_signature() const {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    out += params[i].first;
    out += ' ';
    out += params[i].second;
  }
  return out;
}

std::optional<std::string> Catalog::gssapi_user(std::string_view principal) const {
  auto it = users.find(std::string(principal));
  // A Scram user of the same name is no match.
  if (it == users.end() || it->second.auth_kind != AuthKind::Gssapi) return std::nullopt;
  return it->first;
}

}  // namespace kvoril_engine::catalog
