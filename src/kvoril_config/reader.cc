/*
 * Builds a Config from a parsed Item tree, or stops at the first value that does not fit and
 * returns its message, position and dotted path. read_config gives the root to a Reader, which
 * works down from section to record to field to single value; the field tables supply the names
 * and target members, and the C++ type of a member decides which kinds it accepts. The Flavor in
 * the options picks the error wording and the accepted table form of an enumeration. The remaining
 * functions read a file's bytes and quote, check or repair text.
 */
#include "kvoril_config/reader.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "kvoril_config/fields.h"

namespace kvoril_config::read {
namespace {

using Kind = Item::Kind;

// Rust prints floats in their shortest round-trip form without an exponent, and serde adds
// ".0" when that form has no decimal point.
std::string float_text(double value) {
  // Non-finite values leave early: they have no decimal point, so the last step would turn inf
  // into inf.0.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = base::plain_float_text(value);
  // A whole number such as 3 becomes 3.0, while 0.5 already has its point and stays as it is.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The JSON side describes values exactly as the shared JSON layer does.
std::string json_unexpected(const Item& item) {
  using base::json::Unexpected;
  switch (item.kind) {
    case Kind::Bool:
      return Unexpected::boolean_of(item.boolean).to_string();
    case Kind::Int:
      // The flag is tested first because such a number lives in big_unsigned and not in integer.
      // Otherwise the sign decides: -5 is described as signed, 0 and 5 as unsigned.
      return (item.is_big_unsigned ? Unexpected::unsigned_of(item.big_unsigned)
              : item.integer < 0
                  ? Unexpected::signed_of(item.integer)
                  : Unexpected::unsigned_of(static_cast<std::uint64_t>(item.integer)))
          .to_string();
    case Kind::Float:
      return Unexpected::float_of(item.number).to_string();
    case Kind::String:
      return Unexpected::str_of(item.text).to_string();
    case Kind::Array:
      return Unexpected::seq().to_string();
    case Kind::Table:
      return Unexpected::map().to_string();
    // JSON has no datetime kind, so it shares the null description with Null.
    case Kind::Datetime:
    case Kind::Null:
      break;
  }
  return Unexpected::null().to_string();
}

// serde's description of what was found. A secret's value is never echoed.
std::string unexpected(const Item& item, Flavor flavor, bool hide_value) {
  // json_unexpected has no way to hide a value, so a secret read from JSON goes on to the switch
  // below, which then names the kind alone: the number 42 given for a secret text is reported as
  // "integer".
  if (flavor == Flavor::Json && !hide_value) return json_unexpected(item);
  switch (item.kind) {
    case Kind::Bool:
      return hide_value ? "boolean" : fmt::format("boolean `{}`", item.boolean);
    case Kind::Int:
      if (hide_value) return "integer";
      return item.is_big_unsigned ? fmt::format("integer `{}`", item.big_unsigned)
                                  : fmt::format("integer `{}`", item.integer);
    case Kind::Float:
      return hide_value ? "floating point" : "floating point `" + float_text(item.number) + "`";
    case Kind::String:
      return hide_value ? "string" : "string " + rust_debug_quoted(item.text);
    case Kind::Datetime:
      return "datetime";
    case Kind::Array:
      return "sequence";
    case Kind::Table:
      return "map";
    case Kind::Null:
      // The JSON wording is reached only for a secret, since other JSON values have returned
      // above.
      return flavor == Flavor::Json ? "null" : "unit value";
  }
  return "value";
}

// toml's name of a value's kind, used by its enum errors ("expected table, found integer").
std::string_view toml_type_name(const Item& item) {
  switch (item.kind) {
    case Kind::Bool:
      return "boolean";
    case Kind::Int:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "string";
    case Kind::Datetime:
      return "datetime";
    case Kind::Array:
      return item.is_inline ? "array" : "array of tables";
    case Kind::Table:
      return item.is_inline ? "inline table" : "table";
    case Kind::Null:
      return "none";
  }
  return "value";
}

// serde's list of expected variants: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const fields::EnumInfo& info) {
  auto words = info.accepted();
  if (words.size() == 1) return fmt::format("`{}`", words[0].word);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0].word, words[1].word);
  std::string text = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", words[i].word);
  }
  return text;
}

// The empty parent stands for the root, so a section's path gets no leading dot: "" and "mqtt"
// give "mqtt", and "mqtt" with "sink" gives "mqtt.sink".
std::string join_path(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path = parent;
  path += '.';
  path += key;
  return path;
}

// Walks the tree for one read_config call. Each level passes the first error up unchanged, so the
// position and path set where the value was rejected reach the caller.
class Reader {
 public:
  explicit Reader(const ReadOptions& options) : options_(options) {}

  std::expected<Config, ReadError> config(const Item& root) {
    // Starts with the defaults; a section that the input leaves out keeps them.
    Config config;
    std::expected<void, ReadError> status;
    if (root.kind == Kind::Array) {
      // The sections in declaration order; values after the last section are skipped.
      std::size_t index = 0;
      fields::for_each_section([&](const auto& section) {
        // for_each_section cannot be left early, so the status test makes the remaining sections
        // do nothing after a failure. An array shorter than the section list leaves the later
        // sections at their defaults.
        if (status && index < root.elements.size()) {
          status = into(config, section, root.elements[index]);
        }
        ++index;
      });
      if (!status) return std::unexpected(std::move(status).error());
      return config;
    }
    if (root.kind != Kind::Table) {
      return std::unexpected(fail(root, invalid_type(root, "struct Config"), ""));
    }
    // Indexed by a section's place in for_each_section, so the counter below must advance for
    // sections that do not match as well.
    bool seen[fields::kSectionCount] = {};
    // Entries are taken in document order, so the error returned is the first one in the document
    // and not the first in declaration order.
    for (const auto& [key, value] : root.entries) {
      bool found = false;
      std::size_t index = 0;
      fields::for_each_section([&](const auto& section) {
        if (section.name == key) {
          found = true;
          if (seen[index]) {
            // The position is that of the second value; the first one has already been read into
            // config.
            status = std::unexpected(fail(value, fmt::format("duplicate field `{}`", key), key));
          } else {
            seen[index] = true;
            status = into(config, section, value);
          }
        }
        ++index;
      });
      // Only the section's own name is reported. Nothing below an unknown section is looked at, so
      // its contents can be of any shape.
      if (!found) ignore(key);
      if (!status) return std::unexpected(std::move(status).error());
    }
    return config;
  }

 private:
  // One section, read whole before it replaces the default.
  template <class S>
  std::expected<void, ReadError> into(Config& config, const fields::Section<S>& section,
                                      const Item& value) {
    // Keys that the input leaves out keep the values this fresh record starts with. Reading into
    // it rather than into config means a failed section leaves config's member untouched.
    S record{};
    // The local variable hides the method of the same name, hence this->.
    auto status = this->record(value, section.record, record, std::string(section.name));
    if (status) config.*section.member = std::move(record);
    return status;
  }

  // A record from a table of keys, or from an array of values in declaration order.
  template <class S>
  std::expected<void, ReadError> record(const Item& item, const fields::Record<S>& rec, S& out,
                                        const std::string& path) {
    auto keys = rec.keys();
    if (item.kind == Kind::Table) {
      std::vector<bool> seen(keys.size(), false);
      for (const auto& [key, value] : item.entries) {
        std::size_t i = 0;
        while (i < keys.size() && keys[i].name != key) ++i;
        // The search ran off the end, so the key is unknown. It is skipped before the duplicate
        // test: an unknown key given twice is no error and is reported twice.
        if (i == keys.size()) {
          ignore(join_path(path, key));
          continue;
        }
        std::string key_path = join_path(path, key);
        if (seen[i])
          return std::unexpected(fail(value, fmt::format("duplicate field `{}`", key), key_path));
        seen[i] = true;
        auto status = field(value, keys[i], out, key_path);
        if (!status) return status;
      }
      return {};
    }
    if (item.kind == Kind::Array) {
      // The shorter of the two lengths ends the loop. With three keys, an array of two values sets
      // the first two and leaves the third at its default; a fourth value would be skipped without
      // a report.
      for (std::size_t i = 0; i < item.elements.size() && i < keys.size(); ++i) {
        auto status = field(item.elements[i], keys[i], out, join_path(path, keys[i].name));
        if (!status) return status;
      }
      return {};
    }
    return std::unexpected(
        fail(item, invalid_type(item, fmt::format("struct {}", rec.type_name)), path));
  }

  // Reads one value into the member that f points to. The variant holds member pointers of
  // different types, and the type of the visited one selects the branch of value().
  template <class S>
  std::expected<void, ReadError> field(const Item& value, const fields::Field<S>& f, S& out,
                                       const std::string& path) {
    return std::visit(
        [&](auto member) -> std::expected<void, ReadError> {
          using T = std::remove_cvref_t<decltype(out.*member)>;
          // The parameter value hides the method, hence this->.
          auto result = this->value<T>(value, path, f.is_secret);
          if (!result) return std::unexpected(std::move(result).error());
          out.*member = std::move(*result);
          // Recorded only once the value has been accepted. For a list of sinks the keys inside
          // the entries are recorded before the list's own key, and since paths carry no entry
          // number, two entries that set the same key add the same path twice.
          if (options_.given_keys != nullptr) options_.given_keys->push_back(path);
          return {};
        },
        f.member);
  }

  // Nothing is converted between kinds: the text "1" is not taken for a number, nor the number 1
  // for a boolean. A type without a branch of its own is treated as an enumeration, so a new
  // member type needs either a branch here or an enum_info.
  template <class T>
  std::expected<T, ReadError> value(const Item& item, const std::string& path, bool is_secret) {
    if constexpr (std::is_same_v<T, bool>) {
      if (item.kind == Kind::Bool) return item.boolean;
      return std::unexpected(fail(item, invalid_type(item, "a boolean", is_secret), path));
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return unsigned_value<T>(item, "u16", path, is_secret);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return unsigned_value<T>(item, "u32", path, is_secret);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return unsigned_value<T>(item, "u64", path, is_secret);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (item.kind == Kind::String) return item.text;
      return std::unexpected(fail(item, invalid_type(item, "a string", is_secret), path));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (item.kind != Kind::Array) {
        return std::unexpected(fail(item, invalid_type(item, "a sequence", is_secret), path));
      }
      std::vector<std::string> list;
      list.reserve(item.elements.size());
      for (const auto& element : item.elements) {
        // The error carries the position of the bad element but the path of the whole list,
        // without an index.
        if (element.kind != Kind::String) {
          return std::unexpected(fail(element, invalid_type(element, "a string", is_secret), path));
        }
        list.push_back(element.text);
      }
      return list;
    } else if constexpr (std::is_same_v<T, std::vector<MqttSink>>) {
      if (item.kind != Kind::Array) {
        return std::unexpected(fail(item, invalid_type(item, "a sequence"), path));
      }
      std::vector<MqttSink> sinks;
      sinks.reserve(item.elements.size());
      const auto rec = fields::sink_record();
      for (const auto& element : item.elements) {
        MqttSink sink;
        // Goes back through record(), so an entry follows the same rules as a section: a table or
        // an array, unknown keys skipped, left-out keys defaulted. Secret flags come from the
        // entry's own fields.
        auto status = record(element, rec, sink, path);
        if (!status) return std::unexpected(std::move(status).error());
        sinks.push_back(std::move(sink));
      }
      return sinks;
    } else {
      auto word = enum_value(item, fields::enum_info<T>(), path);
      if (!word) return std::unexpected(std::move(word).error());
      // The number stored with the accepted word is the enumerator's value, so the table for T
      // must agree with the declaration of T.
      return static_cast<T>(*word);
    }
  }

  // Accepts an integer only if it fits T. A wrong kind is an "invalid type" and a number out of
  // range an "invalid value": 70000 for a u16 gives "invalid value: integer `70000`, expected u16"
  // in the TOML flavor.
  template <class T>
  std::expected<T, ReadError> unsigned_value(const Item& item, std::string_view width,
                                             const std::string& path, bool is_secret) {
    if (item.kind != Kind::Int) {
      return std::unexpected(fail(item, invalid_type(item, width, is_secret), path));
    }
    constexpr auto kMax = std::numeric_limits<T>::max();
    // Only one of the two number fields is meaningful, as the flag tells. In the signed case the
    // test for >= 0 must come before the cast: -1 would turn into 18446744073709551615 and pass as
    // a u64.
    if (item.is_big_unsigned) {
      if (item.big_unsigned <= kMax) return static_cast<T>(item.big_unsigned);
    } else if (item.integer >= 0 && static_cast<std::uint64_t>(item.integer) <= kMax) {
      return static_cast<T>(item.integer);
    }
    return std::unexpected(fail(item,
                                fmt::format("invalid value: {}, expected {}",
                                            unexpected(item, options_.flavor, is_secret), width),
                                path));
  }

  // An enumeration: one of its words, or a one-entry table naming the word with an empty value.
  std::expected<std::uint8_t, ReadError> enum_value(const Item& item, const fields::EnumInfo& info,
                                                    const std::string& path) {
    // Matches the word exactly, including case. Entries hold no position for their keys, so an
    // unknown word used as a table key is reported at the table.
    auto by_word = [&](const Item& at,
                       std::string_view word) -> std::expected<std::uint8_t, ReadError> {
      for (const auto& w : info.accepted()) {
        if (w.word == word) return w.value;
      }
      return std::unexpected(
          fail(at, fmt::format("unknown variant `{}`, expected {}", word, one_of(info)), path));
    };
    if (item.kind == Kind::String) return by_word(item, item.text);
    // The flavors differ in the empty value they accept as well as in wording: JSON wants {"word":
    // null}, while TOML, which has no null, wants an empty table or array after the word.
    if (options_.flavor == Flavor::Json) {
      if (item.kind != Kind::Table) {
        return std::unexpected(fail(item, invalid_type(item, "string or map"), path));
      }
      if (item.entries.size() != 1) {
        return std::unexpected(
            fail(item, "invalid value: map, expected map with a single key", path));
      }
      // The word is checked before its value, so when both are wrong the unknown word is reported.
      auto v = by_word(item, item.entries[0].first);
      if (!v) return v;
      const Item& unit = item.entries[0].second;
      if (unit.kind != Kind::Null) {
        return std::unexpected(fail(unit, invalid_type(unit, "unit"), path));
      }
      return v;
    }
    if (item.kind != Kind::Table) {
      return std::unexpected(fail(item, "wanted string or table", path));
    }
    if (item.entries.empty()) {
      return std::unexpected(fail(item, "wanted exactly 1 element, found 0 elements", path));
    }
    if (item.entries.size() > 1) {
      return std::unexpected(fail(item, "wanted exactly 1 element, more than 1 element", path));
    }
    auto v = by_word(item, item.entries[0].first);
    if (!v) return v;
    const Item& unit = item.entries[0].second;
    if (unit.kind == Kind::Table) {
      if (!unit.entries.empty()) return std::unexpected(fail(unit, "expected empty table", path));
    } else if (unit.kind == Kind::Array) {
      if (!unit.elements.empty()) return std::unexpected(fail(unit, "expected empty array", path));
    } else {
      return std::unexpected(
          fail(unit, fmt::format("expected table, found {}", toml_type_name(unit)), path));
    }
    return v;
  }

  std::string invalid_type(const Item& item, std::string_view expected, bool hide_value = false) {
    return fmt::format("invalid type: {}, expected {}",
                       unexpected(item, options_.flavor, hide_value), expected);
  }

  // Only builds the error; the caller wraps it in std::unexpected. The position is copied, so the
  // error does not depend on the tree staying alive.
  ReadError fail(const Item& at, std::string message, std::string path) {
    return ReadError{std::move(message), at.pos, std::move(path)};
  }

  void ignore(std::string path) {
    if (options_.ignored_keys != nullptr) options_.ignored_keys->push_back(std::move(path));
  }

  // Held by reference, so the options must outlive the Reader.
  const ReadOptions& options_;
};

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when it is invalid.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t* code_point) {
  // char may be signed, which would make bytes from 0x80 up negative and break the range tests
  // below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  std::size_t len;
  char32_t cp;
  // The first byte gives the length and the top bits of the code point. 0xC0 and 0xC1 are left out
  // of the two-byte range because they could only begin overlong forms, so the later check need
  // not cover length 2.
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the test also keeps the loop from
  // reading past the end.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For C3 A9 the first byte leaves 0x03, and 0x03 << 6 |
    // 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  *code_point = cp;
  // The code point is written only on success; after a 0 the caller must not read it.
  return len;
}

}  // namespace

// On failure no partial Config comes back, but the key lists in the options keep whatever was
// added before the error.
std::expected<Config, ReadError> read_config(const Item& root, const ReadOptions& options) {
  return Reader(options).config(root);
}

std::string rust_debug_quoted(std::string_view text) { return base::debug_quoted(text); }

bool is_utf8(std::string_view text) { return base::is_valid_utf8(text); }

std::expected<std::string, int> file_bytes(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    // Appended by length, since a read may fill only part of the buffer and the data may contain
    // zero bytes.
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = utf8_sequence(text, i, &cp);
    if (len == 0) {
      // The UTF-8 bytes of U+FFFD. Only one input byte is consumed, so a cut-off sequence E2 82
      // yields two replacement characters, and a valid character right after a bad byte is kept.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace kvoril_config::read
