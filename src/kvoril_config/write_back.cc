// Splicing a changed key into the configuration file's own text. toml++ keeps neither comments
// nor key order, so the document is parsed only to find where the key's value, or its section,
// stands; the text itself is edited.

#include "kvoril_config/write_back.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kvoril_config/reader.h"

namespace kvoril_config {
namespace {

// The byte offset of a toml++ position (1-based line, 1-based column counted in code points).
std::size_t offset_of(std::string_view text, const toml::source_position& at) {
  std::size_t pos = 0;
  for (std::uint32_t line = 1; line < at.line && pos < text.size(); ++line) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    pos = nl + 1;
  }
  for (std::uint32_t column = 1; column < at.column && pos < text.size(); ++column) {
    if (text[pos] == '\n') break;
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The table name of a `[name]` header line starting at `start`, unquoted when it is one quoted
// part; empty for an array-of-tables header or a line that is no header.
std::string header_name(std::string_view text, std::size_t start) {
  if (start >= text.size() || text[start] != '[') return {};
  if (start + 1 < text.size() && text[start + 1] == '[') return {};
  std::size_t close = text.find(']', start);
  std::size_t nl = text.find('\n', start);
  if (close == std::string_view::npos || (nl != std::string_view::npos && close > nl)) return {};
  std::string_view name = trim_blanks(text.substr(start + 1, close - start - 1));
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
      name.back() == name.front() && name.find('.') == std::string_view::npos) {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

std::string_view line_break_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::expected<std::string, std::string> splice(std::string_view text, const std::string& section,
                                               const std::string& field, const std::string& value) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  }
  const std::string_view nl = line_break_of(text);
  std::string out(text);
  const toml::node* table_node = document.get(section);
  if (table_node == nullptr) {
    if (!out.empty() && !out.ends_with('\n')) out += nl;
    if (!out.empty()) out += nl;
    out += fmt::format("[{}]{}{} = {}{}", section, nl, field, value, nl);
    return out;
  }
  const toml::table* table = table_node->as_table();
  if (table == nullptr) return std::unexpected(fmt::format("`{}` is not a table", section));

  if (const toml::node* present = table->get(field)) {
    if (present->is_array_of_tables()) {
      return std::unexpected(fmt::format("`{}.{}` is written as tables", section, field));
    }
    const std::size_t begin = offset_of(text, present->source().begin);
    const std::size_t end = offset_of(text, present->source().end);
    if (end < begin || end > text.size()) return std::unexpected(std::string("bad source region"));
    out.replace(begin, end - begin, value);
    return out;
  }

  const std::size_t start = offset_of(text, table->source().begin);
  const std::string line = fmt::format("{} = {}", field, value);
  if (table->is_inline()) {
    // The region ends just after the closing brace.
    std::size_t close = offset_of(text, table->source().end);
    if (close == 0 || close > text.size() || text[close - 1] != '}') {
      return std::unexpected(std::string("bad source region"));
    }
    --close;
    std::size_t before = close;
    while (before > start && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
    const bool empty = before > 0 && text[before - 1] == '{';
    out.insert(before, empty ? " " + line + " " : ", " + line);
    return out;
  }
  if (header_name(text, start) == section) {
    std::size_t after = text.find('\n', start);
    if (after == std::string_view::npos) {
      out += nl;
      out += line + std::string(nl);
    } else {
      out.insert(after + 1, line + std::string(nl));
    }
    return out;
  }
  if (start < text.size() && text[start] == '[') {
    // Only sub-tables name the section so far: a header of its own may follow them.
    if (!out.ends_with('\n')) out += nl;
    out += fmt::format("{}[{}]{}{}{}", nl, section, nl, line, nl);
    return out;
  }
  // Defined by dotted keys, which stand in the root table before any header.
  out.insert(0, fmt::format("{}.{}{}", section, line, nl));
  return out;
}

}  // namespace

std::expected<std::string, std::string> with_key_written(std::string_view file_text,
                                                         std::string_view key,
                                                         const Config& changed) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) {
    return std::unexpected(
        fmt::format("key must be `section.field`, got `{}`", read::utf8_lossy(key)));
  }
  const std::string section(key.substr(0, dot));
  const std::string field(key.substr(dot + 1));
  auto value = toml_value_of(changed, section, field);
  if (!value) return std::unexpected(std::move(value).error());

  auto before = Config::from_toml_str(file_text);
  if (!before) return std::unexpected(before.error().to_string());
  auto text = splice(file_text, section, field, *value);
  if (!text) {
    return std::unexpected(
        fmt::format("cannot place `{}` in the file: {}", read::utf8_lossy(key), text.error()));
  }
  // The edited text must read as the file's settings with exactly the one change.
  nlohmann::json expected = before->to_json_value();
  expected[section][field] = changed.to_json_value()[section][field];
  auto after = Config::from_toml_str(*text);
  if (!after || after->to_json_value() != expected) {
    return std::unexpected(fmt::format(
        "cannot place `{}` in the file: the edited file reads differently", read::utf8_lossy(key)));
  }
  return std::move(*text);
}

}  // namespace kvoril_config
