// Rendering a Config as the text of a configuration file, in a fixed layout: the twelve tables in
// declaration order, every key in declaration order, sink entries as [[mqtt.sink]] tables.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kvoril_config/config.h"
#include "kvoril_config/fields.h"
#include "kvoril_config/reader.h"
#include "kvoril_config/write_back.h"

namespace kvoril_config {
namespace {

// Takes an unsigned char on purpose: as a negative char, a byte of a multi-byte UTF-8 character
// would count as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A TOML string that reads back as exactly `raw`. A text with a backslash (a Windows path, a
// pattern) reads best as a literal string when it has no quote or control character; every
// other text is a basic string with escapes.
std::string toml_string(std::string_view raw) {
  // A TOML document must be valid UTF-8, so invalid bytes are replaced before quoting; a text that
  // holds them reads back with U+FFFD in their place.
  std::string text = read::utf8_lossy(raw);
  bool has_backslash = text.find('\\') != std::string::npos;
  bool has_apostrophe = text.find('\'') != std::string::npos;
  bool has_control = false;
  for (unsigned char c : text) has_control |= is_control(c);
  // A literal string knows no escapes, so an apostrophe would end it early. C:\logs becomes
  // 'C:\logs', while it's\here needs the basic form "it's\\here".
  if (has_backslash && !has_apostrophe && !has_control) return "'" + text + "'";

  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          // Bytes from 0x80 up are copied one by one, which keeps multi-byte characters whole.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Layout for a full file: up to one entry stays on the key's line, more get a line each. TOML
// allows the comma after the last entry of an array.
std::string toml_list(const std::vector<std::string>& list) {
  if (list.empty()) return "[]";
  if (list.size() == 1) return "[" + toml_string(list[0]) + "]";
  std::string out = "[\n";
  for (const auto& text : list) out += "    " + toml_string(text) + ",\n";
  out += "]";
  return out;
}

// One value on one line, as a spliced value must be: a list is written inline.
template <class T>
std::optional<std::string> value_text(const T& value) {
  if constexpr (std::is_same_v<T, std::vector<MqttSink>>) {
    if (value.empty()) return "[]";
    return std::nullopt;  // entries are tables of their own, never a spliced value
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool and std::uint64_t are integral types too, so their branches must precede the general
    // one, which would write true as 1.
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // TOML integers are signed 64-bit, so 9223372036854775807 is the largest value written; above
    // that the result is empty.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return std::to_string(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return toml_string(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ", ";
      out += toml_string(value[i]);
    }
    return out + "]";
  } else {
    // The word goes in without escaping, so the enum words must contain no quote, backslash or
    // control character.
    return "\"" + std::string(to_word(value)) + "\"";
  }
}

// Appends key lines to text. Sink tables go to a separate buffer, which the caller must append
// after the section's last key.
class Renderer {
 public:
  template <class S>
  bool record(const S& value, const fields::Record<S>& rec, std::string& sinks_out) {
    // Stops at the first value that cannot be written. text then holds half a section and must be
    // discarded.
    for (const auto& f : rec.keys()) {
      bool ok =
          std::visit([&](auto member) { return line(f.name, value.*member, sinks_out); }, f.member);
      if (!ok) return false;
    }
    return true;
  }

  std::string text;

 private:
  template <class T>
  bool line(std::string_view key, const T& value, std::string& sinks_out) {
    if constexpr (std::is_same_v<T, std::vector<MqttSink>>) {
      if (value.empty()) {
        key_line(key, "[]");
        return true;
      }
      // The entries follow the section's own keys as tables of their own.
      Renderer entries;
      const auto rec = fields::sink_record();
      // The nested call needs a buffer for sinks too, but what lands in it is not used.
      std::string unused;
      for (const auto& sink : value) {
        entries.text += "\n[[mqtt.sink]]\n";
        if (!entries.record(sink, rec, unused)) return false;
      }
      // Added to text right away, the table headers would claim the section's remaining keys for
      // the last entry.
      sinks_out += entries.text;
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      key_line(key, value ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      // TOML integers are signed 64-bit.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
      }
      key_line(key, std::to_string(value));
    } else if constexpr (std::is_integral_v<T>) {
      key_line(key, std::to_string(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
      key_line(key, toml_string(value));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      key_line(key, toml_list(value));
    } else {
      key_line(key, "\"" + std::string(to_word(value)) + "\"");
    }
    return true;
  }

  void key_line(std::string_view key, std::string_view value) {
    text.append(key).append(" = ").append(value).append("\n");
  }
};

}  // namespace

std::expected<std::string, std::string> Config::to_toml_string() const {
  Renderer renderer;
  bool ok = true;
  bool first = true;
  fields::for_each_section([&](const auto& section) {
    // The visit cannot be cut short, so later sections return at once after a failure.
    if (!ok) return;
    if (!first) renderer.text += "\n";
    first = false;
    renderer.text += fmt::format("[{}]\n", section.name);
    std::string sinks;
    ok = renderer.record(this->*section.member, section.record, sinks);
    renderer.text += sinks;
  });
  // The only check that makes record() fail is the upper limit for 64-bit values, so one fixed
  // message fits.
  if (!ok) return std::unexpected(std::string("out-of-range value for u64 type"));
  // A member of a local is not moved implicitly on return, so std::move avoids copying the whole
  // text.
  return std::move(renderer.text);
}

}  // namespace kvoril_config

namespace kvoril_config {

// Looks up one key by section and name and gives its value as a single line. An unknown name and a
// value that cannot be written this way are separate errors.
std::expected<std::string, std::string> toml_value_of(const Config& config,
                                                      std::string_view section_name,
                                                      std::string_view field_name) {
  std::optional<std::string> text;
  bool found = false;
  fields::for_each_section([&](const auto& section) {
    if (found || section.name != section_name) return;
    for (const auto& f : section.record.keys()) {
      if (f.name != field_name) continue;
      found = true;
      text = std::visit([&](auto member) { return value_text(config.*section.member.*member); },
                        f.member);
      // Leaves only this section's visit; found makes the following ones return at once.
      return;
    }
  });
  if (!found) {
    // The names come from the caller and may hold any bytes, so they are repaired to keep the
    // message valid UTF-8.
    return std::unexpected(fmt::format("unknown config key: `{}.{}`",
                                       read::utf8_lossy(section_name),
                                       read::utf8_lossy(field_name)));
  }
  if (!text) {
    // The key exists, but its value is a non-empty sink list or a number above the signed 64-bit
    // range.
    return std::unexpected(fmt::format("cannot write `{}.{}` as one value",
                                       read::utf8_lossy(section_name),
                                       read::utf8_lossy(field_name)));
  }
  return std::move(*text);
}

}  // namespace kvoril_config
