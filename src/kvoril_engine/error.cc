/*
 * Builds engine errors and renders them in two forms: a sentence for users and a compact debug
 * form that shows the kind. Names pass through quote_name, which decodes UTF-8 and escapes quotes,
 * backslashes and control characters, so a stored name's separator byte becomes visible. Parse,
 * storage and I/O errors carry a wrapped error that renders itself; the other kinds keep plain
 * text, and a unique violation also keeps a value.
 */
#include "kvoril_engine/error.h"

#include <fmt/format.h>

namespace kvoril_engine::error {

namespace {

// Length of the UTF-8 sequence starting at s[i] and its code point; an invalid sequence reads
// as one byte standing for U+FFFD.
std::pair<std::size_t, char32_t> next_code_point(std::string_view s, std::size_t i) {
  // The caller must pass i below s.size(). The returned length is at least 1, so a loop that adds
  // it to i ends.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, b0};
  std::size_t len = 0;
  char32_t cp = 0;
  // The high bits of the first byte give the length and the rest start the code point. For é,
  // bytes C3 A9: C3 gives length 2 and cp 3, then A9 adds its low six bits, 0x29, making 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {1, 0xFFFD};
  }
  // A sequence cut off by the end of the string counts as invalid, and this test keeps the loop
  // below from reading past the end.
  if (i + len > s.size()) return {1, 0xFFFD};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the first byte is consumed on failure, so the byte that broke the sequence is decoded
    // afresh. C3 followed by A yields U+FFFD and then A.
    if ((b & 0xC0) != 0x80) return {1, 0xFFFD};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {len, cp};
}

// Covers the ASCII controls, DEL, and U+0080 to U+009F, which in valid UTF-8 take two bytes. This
// is why quote_name tests code points and not bytes.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string os_error_text(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

}  // namespace

std::string quote_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < name.size();) {
    auto [len, cp] = next_code_point(name, i);
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (is_control(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else if (cp == 0xFFFD && len == 1) {
      // Length 1 marks an invalid byte, which is replaced by the three bytes of U+FFFD. A real
      // U+FFFD in the input has length 3 and is copied below.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(name.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string_view kind_name(EngineError::Kind kind) {
  using K = EngineError::Kind;
  // There is no default case, so compilers that check enum switches can warn when a new kind is
  // not handled here.
  switch (kind) {
    case K::Parse:
      return "Parse";
    case K::Storage:
      return "Storage";
    case K::Io:
      return "Io";
    case K::TableNotFound:
      return "TableNotFound";
    case K::TableExists:
      return "TableExists";
    case K::IndexNotFound:
      return "IndexNotFound";
    case K::IndexExists:
      return "IndexExists";
    case K::DatabaseNotFound:
      return "DatabaseNotFound";
    case K::DatabaseExists:
      return "DatabaseExists";
    case K::Constraint:
      return "Constraint";
    case K::UniqueViolation:
      return "UniqueViolation";
    case K::Type:
      return "Type";
    case K::Unsupported:
      return "Unsupported";
    case K::ResourceLimit:
      return "ResourceLimit";
    case K::Cluster:
      return "Cluster";
    case K::Timeseries:
      return "Timeseries";
  }
  return "Unknown";
}

EngineError EngineError::io(std::error_code code) { return io(code, os_error_text(code)); }

EngineError EngineError::io(std::error_code code, std::string text) {
  // Must come before the constructor call below, which moves text away.
  std::string debug = fmt::format("{{ code: {}, message: {} }}", code.value(), quote_name(text));
  return EngineError(Kind::Io, WrappedError(std::move(text), std::move(debug),
                                            std::make_shared<const std::error_code>(code),
                                            &typeid(std::error_code)));
}

EngineError EngineError::unique_violation(std::string index, std::string value) {
  EngineError err(Kind::UniqueViolation, std::move(index));
  err.p_->value = std::move(value);
  return err;
}

// Reported under the Constraint kind, like fts_engine, so code that goes by kind sees a Constraint
// and only the message prefix tells them apart.
EngineError EngineError::fts_needs_rebuild(std::string_view message) {
  return constraint(fmt::format("search index needs rebuild: {}", message));
}

EngineError EngineError::fts_engine(std::string_view message) {
  return constraint(fmt::format("search engine error: {}", message));
}

std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::Parse:
      return "parse error: " + p_->wrapped->to_string();
    case Kind::Storage:
      return "storage error: " + p_->wrapped->to_string();
    case Kind::Io:
      return "catalog I/O error: " + p_->wrapped->to_string();
    case Kind::TableNotFound:
      return fmt::format("table {} does not exist", quote_name(p_->text));
    case Kind::TableExists:
      return fmt::format("table {} already exists", quote_name(p_->text));
    case Kind::IndexNotFound:
      return fmt::format("index {} does not exist", quote_name(p_->text));
    case Kind::IndexExists:
      return fmt::format("index {} already exists", quote_name(p_->text));
    case Kind::DatabaseNotFound:
      return fmt::format("database {} does not exist", quote_name(p_->text));
    case Kind::DatabaseExists:
      return fmt::format("database {} already exists", quote_name(p_->text));
    case Kind::Constraint:
      return "constraint violation: " + p_->text;
    case Kind::UniqueViolation:
      // The index name is quoted but the value is printed as given; debug_string quotes both.
      return fmt::format("unique violation: index {} already has {}", quote_name(p_->text),
                         p_->value);
    case Kind::Type:
      return "type error: " + p_->text;
    case Kind::Unsupported:
      return "unsupported: " + p_->text;
    case Kind::ResourceLimit:
      return "resource limit: " + p_->text;
    case Kind::Cluster:
      return "cluster error: " + p_->text;
    case Kind::Timeseries:
      return "time-series error: " + p_->text;
  }
  return {};
}

std::string EngineError::debug_string() const {
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    case Kind::Parse:
    case Kind::Storage:
    case Kind::Io:
      return fmt::format("{}({})", name, p_->wrapped->debug_string());
    case Kind::UniqueViolation:
      return fmt::format("UniqueViolation {{ index: {}, value: {} }}", quote_name(p_->text),
                         quote_name(p_->value));
    default:
      // The remaining kinds share one shape, for example TableNotFound("orders").
      return fmt::format("{}({})", name, quote_name(p_->text));
  }
}

}  // namespace kvoril_engine::error
