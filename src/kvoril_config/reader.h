#pragma once
// The section readers shared by the TOML loader and the JSON form.
//
// Both documents are first turned into one small tree of `Item`s (kinds, scalars, entries in
// document order, source positions); the readers then apply the common rules: keys matched
// exactly, unknown keys skipped (and reported), left-out keys defaulted, values read strictly.
// Error texts follow the serde conventions ("invalid type: map, expected a sequence").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_config/config.h"

namespace kvoril_config::read {

// 1-based; line 0 means unknown. The end is exclusive.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  bool is_known() const { return line != 0; }
};

struct Item {
  enum class Kind : std::uint8_t { Bool, Int, Float, String, Datetime, Array, Table, Null };
  Kind kind = Kind::Null;
  // TOML only: false for a table with its own header and for an array of such tables.
  bool is_inline = true;
  bool boolean = false;
  std::int64_t integer = 0;
  // JSON only: a number above the signed 64-bit range, held in `big_unsigned`.
  bool is_big_unsigned = false;
  std::uint64_t big_unsigned = 0;
  double number = 0;
  std::string text;
  std::vector<Item> elements;
  std::vector<std::pair<std::string, Item>> entries;  // document order
  Position pos;
};

enum class Flavor : std::uint8_t { Toml, Json };

struct ReadError {
  std::string message;
  Position pos;
  std::string path;  // dotted key path of the offending value, "" for the root
};

struct ReadOptions {
  Flavor flavor = Flavor::Toml;
  std::vector<std::string>* ignored_keys = nullptr;  // receives each skipped key's path
  std::vector<std::string>* given_keys = nullptr;    // receives each key read from the input
};

std::expected<Config, ReadError> read_config(const Item& root, const ReadOptions& options);

// Rust's debug form of a text: double-quoted, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string rust_debug_quoted(std::string_view text);

// Whether the text is valid UTF-8.
bool is_utf8(std::string_view text);
// The whole content of the file at `path`, or the errno of the failed open or read.
std::expected<std::string, int> file_bytes(const std::string& path);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace kvoril_config::read
