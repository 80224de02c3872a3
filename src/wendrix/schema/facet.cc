/*
 * Converts facets between text and the encoded path: from_text turns separating slashes into
 * kFacetSep, and to_string turns kFacetSep back into slashes.
 */
#include "wendrix/schema/facet.h"

namespace wendrix::schema {

std::string FacetParseError::to_string() const {
  return "Failed to parse the facet string: '" + text + "'";
}

base::Result<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  if (text.empty() || text[0] != '/') return std::unexpected(FacetParseError{std::string(text)});
  std::string encoded;
  encoded.reserve(text.size());
  bool is_escaped = false;
  // The leading slash is skipped, so "/a\/b/c" gives the segments "a/b" and "c": the escaped slash
  // is pushed as it is.
  for (char c : text.substr(1)) {
    if (is_escaped) {
      encoded.push_back(c);
      is_escaped = false;
    } else if (c == '\\') {
      is_escaped = true;
    } else if (c == '/') {
      encoded.push_back(kFacetSep);
    } else {
      encoded.push_back(c);
    }
  }
  return Facet(std::move(encoded));
}

std::string Facet::to_string() const {
  std::string out = "/";
  for (char c : encoded_) {
    if (c == kFacetSep) {
      out.push_back('/');
    } else if (c == '/' || c == '\\') {
      out += "\\/";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace wendrix::schema
