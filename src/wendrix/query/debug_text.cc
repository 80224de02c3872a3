#include "wendrix/query/debug_text.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace wendrix::query {

namespace {

constexpr std::string_view kIndent = "    ";

// A nested text one level deeper: every line after the first gains an indentation step.
void append_indented(std::string& out, std::string_view text) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += kIndent;
  }
}

// Items between open and close, separated as the form asks.
std::string debug_sequence(char open, char close, const std::vector<std::string_view>& items,
                           bool alternate) {
  std::string out(1, open);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (alternate) {
      out += '\n';
      out += kIndent;
      append_indented(out, items[i]);
      out += ',';
    } else {
      if (i > 0) out += ", ";
      out += items[i];
    }
  }
  if (alternate && !items.empty()) out += '\n';
  out += close;
  return out;
}

}  // namespace

DebugStruct& DebugStruct::field(std::string_view name, std::string_view value) {
  if (alternate_) {
    out_ += has_fields_ ? "\n" : " {\n";
    out_ += kIndent;
    out_ += name;
    out_ += ": ";
    append_indented(out_, value);
    out_ += ',';
  } else {
    out_ += has_fields_ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
    out_ += value;
  }
  has_fields_ = true;
  return *this;
}

std::string DebugStruct::finish() {
  if (has_fields_) out_ += alternate_ ? "\n}" : " }";
  return std::move(out_);
}

std::string debug_list(const std::vector<std::string>& items, bool alternate) {
  return debug_sequence('[', ']', std::vector<std::string_view>(items.begin(), items.end()),
                        alternate);
}

std::string debug_pair(std::string_view first, std::string_view second, bool alternate) {
  return debug_sequence('(', ')', {first, second}, alternate);
}

std::string debug_tuple(std::string_view name, const std::vector<std::string>& items,
                        bool alternate) {
  return std::string(name) +
         debug_sequence('(', ')', std::vector<std::string_view>(items.begin(), items.end()),
                        alternate);
}

std::string float_debug_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The float's own shortest digits (at most 9) read back as a double are that double's shortest
  // digits too, so the double form lays them out unchanged.
  char buf[32];
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  double widened = 0;
  std::from_chars(buf, written.ptr, widened);
  return base::plain_float_text(widened);
}

}  // namespace wendrix::query
