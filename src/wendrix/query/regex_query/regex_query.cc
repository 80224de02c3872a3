/*
 * Compiles a pattern once under a size budget and shares the immutable result: copies of the query
 * and the weights it makes all point to the same compiled expression, so cloning compiles nothing.
 */
#include "wendrix/query/regex_query/regex_query.h"

#include "base/text.h"
#include "wendrix/query/automaton_weight/automaton_weight.h"
#include "wendrix/query/debug_text.h"

namespace wendrix::query {

Result<RegexQuery> RegexQuery::from_pattern(std::string_view pattern, schema::Field field) {
  auto regex = wendrix_fst::regex::Regex::with_size_limit(kSizeLimit, pattern);
  if (!regex) {
    return std::unexpected(
        WendrixError::invalid_argument("RegexQueryError: " + regex.error().to_string()));
  }
  return RegexQuery(std::make_shared<const wendrix_fst::regex::Regex>(std::move(*regex)), field);
}

std::string RegexQuery::fmt(bool alternate) const {
  return DebugStruct("RegexQuery", alternate)
      .field("regex", "Regex(" + base::debug_quoted(regex_->pattern()) + ")")
      .field("field", field_.debug_string())
      .finish();
}

// The scoring mode is ignored: no term statistics are read, so the weight is the same with scoring
// on or off.
Result<WeightBox> RegexQuery::weight(const ScoringMode&) const {
  return WeightBox(std::make_unique<AutomatonWeight<wendrix_fst::regex::Regex>>(field_, regex_));
}

}  // namespace wendrix::query
