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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

std::string too_deep_message() {
  return fmt::format("tables and arrays nested more than {} levels deep", kMaxTomlNesting);
}

// Finds the first place where the text's tables and arrays nest deeper than kMaxTomlNesting,
// before toml++ sees it: toml++ recurses once per part of a dotted key or header and builds a
// tree of that depth. The scan knows just enough TOML to count right: comments, the four string
// forms (a quoted key may hold points, a string brackets), dotted keys with blanks around the
// points, headers, and the inline arrays and tables of values. On text that is not TOML it
// counts as well as it can; toml++ then refuses the text.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  // The position of the first key part or bracket beyond the limit, if any.
  std::optional<Position> run() {
    while (pos_ < text_.size() && !deep_) {
      char c = text_[pos_];
      if (c == '\n') {
        newline();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      switch (mode_) {
        case Mode::Key:
          key_or_header();
          break;
        case Mode::Value:
          value_start();
          break;
        case Mode::After:
          after_value();
          break;
      }
    }
    if (deep_) return where_;
    return std::nullopt;
  }

 private:
  enum class Mode : std::uint8_t { Key, Value, After };
  struct Frame {
    bool is_table;
    std::size_t depth;
  };

  void newline() {
    ++pos_;
    ++line_;
    line_start_ = pos_;
    // A top-level line ends its key-value pair; inside brackets a line break is a blank.
    if (stack_.empty()) mode_ = Mode::Key;
  }

  // Marks the text too deep at `at` when `depth` is beyond the limit.
  bool check(std::size_t depth, std::size_t at) {
    if (depth <= kMaxTomlNesting) return false;
    deep_ = true;
    std::size_t column = 1;
    for (std::size_t i = line_start_; i < at; ++i) {
      column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
    }
    where_ = Position{line_, static_cast<std::uint32_t>(column), 0, 0};
    return true;
  }

  std::size_t current_depth() const { return stack_.empty() ? header_depth_ : stack_.back().depth; }

  void key_or_header() {
    const std::size_t start = pos_;
    if (stack_.empty() && text_[pos_] == '[') {
      ++pos_;
      bool is_array = pos_ < text_.size() && text_[pos_] == '[';
      if (is_array) ++pos_;
      header_depth_ = dotted_key() + (is_array ? 1 : 0);
      check(header_depth_, start);
      mode_ = Mode::After;  // the closing brackets and a comment may follow
      return;
    }
    if (!stack_.empty() && text_[pos_] == '}') {
      close(true);
      return;
    }
    std::size_t parts = dotted_key();
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '=') {
      ++pos_;
      value_base_ = current_depth() + parts - 1;
      if (check(value_base_, start)) return;
      mode_ = Mode::Value;
      return;
    }
    // Not a key: skip a character so the scan always moves on.
    if (pos_ == start) ++pos_;
    mode_ = Mode::After;
  }

  void value_start() {
    char c = text_[pos_];
    if (c == '"' || c == '\'') {
      skip_string();
      mode_ = Mode::After;
    } else if (c == '[' || c == '{') {
      open(c == '{');
    } else if (c == ']' || c == '}') {
      close(c == '}');
    } else if (c == ',') {
      after_value();
    } else {
      while (pos_ < text_.size() && !ends_scalar(text_[pos_])) ++pos_;
      mode_ = Mode::After;
    }
  }

  void after_value() {
    char c = text_[pos_];
    if (c == ',' && !stack_.empty()) {
      ++pos_;
      if (stack_.back().is_table) {
        mode_ = Mode::Key;
      } else {
        value_base_ = stack_.back().depth;
        mode_ = Mode::Value;
      }
    } else if ((c == ']' || c == '}') && !stack_.empty()) {
      close(c == '}');
    } else if (c == '"' || c == '\'') {
      skip_string();  // stray, but a string must not be read as structure
    } else {
      ++pos_;
    }
  }

  void open(bool is_table) {
    std::size_t depth = value_base_ + 1;
    if (check(depth, pos_)) return;
    ++pos_;
    stack_.push_back(Frame{is_table, depth});
    if (is_table) {
      mode_ = Mode::Key;
    } else {
      value_base_ = depth;
      mode_ = Mode::Value;
    }
  }

  void close(bool is_table) {
    ++pos_;
    if (!stack_.empty() && stack_.back().is_table == is_table) stack_.pop_back();
    if (!stack_.empty() && !stack_.back().is_table) value_base_ = stack_.back().depth;
    mode_ = Mode::After;
  }

  // The parts of a dotted key (bare or quoted, blanks around the points); at least one.
  std::size_t dotted_key() {
    std::size_t parts = 0;
    while (true) {
      skip_blanks();
      if (pos_ >= text_.size()) break;
      char c = text_[pos_];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (is_bare_key_char(c)) {
        while (pos_ < text_.size() && is_bare_key_char(text_[pos_])) ++pos_;
      } else {
        break;
      }
      ++parts;
      skip_blanks();
      if (pos_ >= text_.size() || text_[pos_] != '.') break;
      ++pos_;
    }
    return parts == 0 ? 1 : parts;
  }

  // Leniently wide, so that no key toml++ might accept is split differently.
  static bool is_bare_key_char(char c) {
    return std::string_view(" \t\r\n.=#[]{},\"'").find(c) == std::string_view::npos;
  }

  static bool ends_scalar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' ||
           c == '#';
  }

  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  // At a quote: a basic or literal string, single- or multi-line. Line breaks inside multi-line
  // strings are counted; an unterminated string runs to the end of its line (single-line) or of
  // the text (multi-line).
  void skip_string() {
    const char q = text_[pos_];
    const bool is_basic = q == '"';
    if (pos_ + 2 < text_.size() && text_[pos_ + 1] == q && text_[pos_ + 2] == q) {
      pos_ += 3;
      while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (is_basic && c == '\\' && pos_ + 1 < text_.size()) {
          pos_ += 2;
          if (text_[pos_ - 1] == '\n') note_line_break(pos_);
          continue;
        }
        if (c == '\n') {
          ++pos_;
          note_line_break(pos_);
          continue;
        }
        if (c == q && pos_ + 2 < text_.size() && text_[pos_ + 1] == q && text_[pos_ + 2] == q) {
          // Up to two quotes of the content may stand right before the closing three.
          std::size_t run = 0;
          while (pos_ + run < text_.size() && text_[pos_ + run] == q && run < 5) ++run;
          pos_ += run;
          return;
        }
        ++pos_;
      }
      return;
    }
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      char c = text_[pos_];
      if (is_basic && c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') {
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == q) return;
    }
  }

  void note_line_break(std::size_t next) {
    ++line_;
    line_start_ = next;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  Mode mode_ = Mode::Key;
  std::size_t header_depth_ = 0;
  std::size_t value_base_ = 0;
  std::vector<Frame> stack_;
  bool deep_ = false;
  Position where_;
};

// The document as the readers' item tree. Bounded like the scan: an array of tables nested in
// another (`[[a]]` then `[[a.b]]`) is deeper than its header shows.
class ItemBuilder {
 public:
  std::optional<Item> build(const toml::node& node) { return to_item(node, 0); }
  const Position& too_deep_at() const { return too_deep_at_; }

 private:
  std::optional<Item> to_item(const toml::node& node, std::size_t depth);

  Position too_deep_at_;
};

std::optional<Item> ItemBuilder::to_item(const toml::node& node, std::size_t depth) {
  Item item;
  item.pos = position_of(node.source());
  if ((node.is_table() || node.is_array()) && depth > kMaxTomlNesting) {
    too_deep_at_ = item.pos;
    return std::nullopt;
  }
  switch (node.type()) {
    case toml::node_type::table: {
      const auto& table = *node.as_table();
      item.kind = Item::Kind::Table;
      item.is_inline = table.is_inline();
      item.entries.reserve(table.size());
      for (const auto& [key, value] : table) {
        auto child = to_item(value, depth + 1);
        if (!child) return std::nullopt;
        item.entries.emplace_back(key.str(), std::move(*child));
      }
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
        auto child = to_item(element, depth + 1);
        if (!child) return std::nullopt;
        item.elements.push_back(std::move(*child));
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

  if (auto deep = NestingScan(text).run()) {
    return std::unexpected(
        ConfigError::parse(describe(text, *deep, too_deep_message(), "", false)));
  }

  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    Position pos = position_of(e.source());
    bool show = !mentions_secret_key(text) && !assigns_secret_section(text);
    return std::unexpected(ConfigError::parse(describe(text, pos, e.description(), "", show)));
  }

  LoadedConfig loaded;
  std::vector<std::string> given;
  read::ReadOptions options{read::Flavor::Toml, &loaded.ignored_keys, &given};
  ItemBuilder builder;
  std::optional<Item> root = builder.build(document);
  if (!root) {
    return std::unexpected(
        ConfigError::parse(describe(text, builder.too_deep_at(), too_deep_message(), "", false)));
  }
  auto config = read::read_config(*root, options);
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
  loaded.config.given.keys = std::move(given);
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
  auto bytes = read::file_bytes(path);
  if (!bytes) return io_error(bytes.error());
  const std::string& text = *bytes;
  if (!read::is_utf8(text)) {
    return std::unexpected(ConfigError::io(display, 0, "stream did not contain valid UTF-8"));
  }
  return load_toml_str(text);
}

std::string ignored_key_message(std::string_view key) {
  return fmt::format("kvoril: unknown configuration key `{}` ignored", key);
}

}  // namespace kvoril_config
