/*
 * Maps an Occur to its name, falling back to "Should" for a value outside the enumeration.
 */
#include "wendrix_query_grammar/occur.h"

namespace wendrix_query_grammar {

std::string_view occur_text(Occur occur) {
  switch (occur) {
    case Occur::Should:
      return "Should";
    case Occur::Must:
      return "Must";
    case Occur::MustNot:
      return "MustNot";
  }
  return "Should";
}

}  // namespace wendrix_query_grammar
