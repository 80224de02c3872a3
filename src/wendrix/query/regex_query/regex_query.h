#pragma once
// The documents of every term of a field whose whole dictionary key a regular expression
// matches, each scored with the boost.

#include <memory>
#include <string_view>

#include "wendrix/query/query.h"
#include "wendrix/schema/schema.h"
#include "wendrix_fst/regex/regex.h"

namespace wendrix::query {

class RegexQuery final : public Query {
 public:
  // The compile budget of a pattern.
  static constexpr std::size_t kSizeLimit = 10485760;

  // InvalidArgument "RegexQueryError: " and the compiler's text when the pattern is refused.
  static Result<RegexQuery> from_pattern(std::string_view pattern, schema::Field field);
  RegexQuery(std::shared_ptr<const wendrix_fst::regex::Regex> regex, schema::Field field)
      : regex_(std::move(regex)), field_(field) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RegexQuery>(*this); }
  std::string fmt(bool alternate) const override;
  Result<WeightBox> weight(const ScoringMode& mode) const override;

 private:
  std::shared_ptr<const wendrix_fst::regex::Regex> regex_;
  schema::Field field_;
};

}  // namespace wendrix::query
