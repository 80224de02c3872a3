// Loading the configuration file: toml++ parses the document, which is then turned into the
// readers' item tree; every error is reported with its line, column and, where no secret can be
// on the offending line, an excerpt of it.

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "kvoril_config/config.h"
#include "kvoril_config/reader.h"

namespace kvoril_config {
namespace {

using read::Item;
using read::Position;

Position position_of(const toml::source_region& region) {
  return Position{region.begin.line, region.begin.column, region.end.line, region.end.column};
}

bool before(const Position& a, const Position& b) {
  if (a.line != b.line) return a.line < b.line;
  return a.column < b.column;
}

Item to_item(const toml::node& node) {
  Item item;
  item.pos = position_of(node.source());
  switch (node.type()) {
    case toml::node_type::table: {
      const auto& table = *node.as_table();
      item.kind = Item::Kind::Table;
      item.is_inline = table.is_inline();
      item.entries.reserve(table.size());
      for (const auto& [key, value] : table) item.entries.emplace_back(key.str(), to_item(value));
      // toml++ keeps a table's keys sorted by name; the readers need document order.
      std::stable_sort(item.entries.begin(), item.entries.end(), [](const auto& a, const auto& b) {
        return before(a.second.pos, b.second.pos);
      });
      break;
    }
    case toml::node_type::array: {
      const auto& array = *node.as_array();
      item.kind = Item::Kind::Array;
      item.elements.reserve(array.size());
      bool all_header_tables = !array.empty();
      for (const auto& element : array) {
        if (!element.is_table() || element.as_table()->is_inline()) all_header_tables = false;
        item.elements.push_back(to_item(element));
      }
      item.is_inline = !all_header_tables;
      break;
    }
    case toml::node_type::string:
      item.kind = Item::Kind::String;
      item.text = node.as_string()->get();
      break;
    case toml::node_type::integer:
      item.kind = Item::Kind::Int;
      item.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      item.kind = Item::Kind::Float;
      item.number = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      item.kind = Item::Kind::Bool;
      item.boolean = node.as_boolean()->get();
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      item.kind = Item::Kind::Datetime;
      break;
    case toml::node_type::none:
      item.kind = Item::Kind::Null;
      break;
  }
  return item;
}

std::string_view line_of(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t i = 1; i < line; ++i) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string_view content =
      text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  return content;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Key names whose lines may hold a secret value.
constexpr std::string_view kSecretWords[] = {"password", "internode_token", "api_key"};
// Sections that hold secrets: their array form carries values without key names.
constexpr std::string_view kSecretSections[] = {"auth", "witness", "inference"};

bool mentions_secret_key(std::string_view text) {
  for (auto word : kSecretWords) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Whether the text assigns a secret-bearing section directly (`auth = [...]`, `auth = {...}`).
bool assigns_secret_section(std::string_view text) {
  for (auto name : kSecretSections) {
    for (std::size_t at = text.find(name); at != std::string_view::npos;
         at = text.find(name, at + 1)) {
      std::size_t i = at + name.size();
      while (i < text.size() &&
             (text[i] == ' ' || text[i] == '\t' || text[i] == '"' || text[i] == '\'')) {
        ++i;
      }
      if (i < text.size() && text[i] == '=') return true;
    }
  }
  return false;
}

bool is_secret_section(std::string_view path) {
  std::string_view section = path.substr(0, path.find('.'));
  return std::find(std::begin(kSecretSections), std::end(kSecretSections), section) !=
         std::end(kSecretSections);
}

// The reader's error text, laid out as the Rust toml reader does:
//   TOML parse error at line 2, column 13 (key `server.rest_port`)
//     |
//   2 | rest_port = 70000
//     |             ^^^^^
//   invalid value: integer `70000`, expected u16
std::string describe(std::string_view text, const Position& pos, std::string_view message,
                     std::string_view path, bool show_excerpt) {
  std::string out;
  if (pos.is_known()) {
    out = fmt::format("TOML parse error at line {}, column {}", pos.line, pos.column);
    if (!path.empty()) out += fmt::format(" (key `{}`)", path);
    out += '\n';
    std::string_view content = line_of(text, pos.line);
    if (show_excerpt) {
      std::string number = std::to_string(pos.line);
      std::string gutter(number.size() + 1, ' ');
      std::size_t width = code_points(content);
      std::size_t column = pos.column > 0 ? pos.column - 1 : 0;
      std::size_t carets = 1;
      if (pos.end_line == pos.line && pos.end_column > pos.column) {
        carets = pos.end_column - pos.column;
      } else if (pos.end_line > pos.line && width > column) {
        carets = width - column;
      }
      if (width > column) carets = std::min(carets, width - column);
      carets = std::max<std::size_t>(carets, 1);
      out += gutter + "|\n";
      out += number + " | " + std::string(content) + "\n";
      out += gutter + "|" + std::string(column + 1, ' ') + std::string(carets, '^') + "\n";
    }
  } else if (!path.empty()) {
    out = fmt::format("TOML parse error in `{}`\n", path);
  }
  out += message;
  return out;
}

}  // namespace

ConfigError ConfigError::io(std::string path, int os_error, std::string reason) {
  return ConfigError(Kind::Io, std::move(path), os_error, std::move(reason));
}

ConfigError ConfigError::parse(std::string reason) {
  return ConfigError(Kind::Parse, "", 0, std::move(reason));
}

std::string ConfigError::to_string() const {
  if (kind_ == Kind::Io) return fmt::format("failed to read config file {}: {}", path_, reason_);
  return "failed to parse config: " + reason_;
}

std::string ConfigError::debug_string() const {
  if (kind_ == Kind::Io) {
    return fmt::format("Io {{ path: {}, source: {} }}", read::rust_debug_quoted(path_),
                       read::rust_debug_quoted(reason_));
  }
  return fmt::format("Parse {{ reason: {} }}", read::rust_debug_quoted(reason_));
}

std::expected<LoadedConfig, ConfigError> load_toml_str(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    Position pos = position_of(e.source());
    bool show = !mentions_secret_key(text) && !assigns_secret_section(text);
    return std::unexpected(ConfigError::parse(describe(text, pos, e.description(), "", show)));
  }

  LoadedConfig loaded;
  read::ReadOptions options{read::Flavor::Toml, &loaded.ignored_keys};
  auto config = read::read_config(to_item(document), options);
  if (!config) {
    const read::ReadError& error = config.error();
    std::string_view line = line_of(text, error.pos.line);
    std::string_view leaf = std::string_view(error.path).substr(error.path.rfind('.') + 1);
    bool show = !mentions_secret_key(line) &&
                (!is_secret_section(error.path) || line.find(leaf) != std::string_view::npos);
    return std::unexpected(
        ConfigError::parse(describe(text, error.pos, error.message, error.path, show)));
  }
  loaded.config = std::move(*config);
  return loaded;
}

std::expected<Config, ConfigError> Config::from_toml_str(std::string_view text) {
  auto loaded = load_toml_str(text);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  return std::move(loaded->config);
}

std::expected<LoadedConfig, ConfigError> load_file(const std::string& path) {
  std::string display = read::utf8_lossy(path);
  auto io_error = [&](int err) {
    return std::unexpected(ConfigError::io(display, err, std::strerror(err)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return io_error(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!read::is_utf8(text)) {
    return std::unexpected(ConfigError::io(display, 0, "stream did not contain valid UTF-8"));
  }
  return load_toml_str(text);
}

std::string ignored_key_message(std::string_view key) {
  return fmt::format("kvoril: unknown configuration key `{}` ignored", key);
}

}  // namespace kvoril_config
