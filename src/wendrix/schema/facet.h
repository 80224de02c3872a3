#pragma once
// Hierarchical facet values. Text syntax: "/" then segments separated by "/" ("\" escapes the
// next character). Encoded path: the segments joined by 0x00, no leading or trailing separator
// of its own; the root "/" has the empty encoded path.

#include <string>
#include <string_view>

#include "base/result.h"

namespace wendrix::schema {

inline constexpr char kFacetSep = '\x00';

struct FacetParseError {
  std::string text;
  // "Failed to parse the facet string: '{text}'"
  std::string to_string() const;
};

class Facet {
 public:
  Facet() = default;  // the root
  static base::Result<Facet, FacetParseError> from_text(std::string_view text);
  // Taken as it is, without validation (stored documents hand these back).
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }

  const std::string& encoded_str() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }
  // The text syntax; a slash or backslash inside a segment is written "\/".
  std::string to_string() const;
  std::string debug_string() const { return "Facet(" + to_string() + ")"; }

  friend bool operator==(const Facet&, const Facet&) = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

}  // namespace wendrix::schema
