#include "kvoril_tsdb/matcher.h"

#include <re2/re2.h>

namespace kvoril_tsdb::store {

Result<std::shared_ptr<const re2::RE2>> compile_anchored(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  std::string anchored = "^(?:" + std::string(pattern) + ")$";
  auto re = std::make_shared<const re2::RE2>(anchored, options);
  if (!re->ok()) return std::unexpected(TsdbError::corrupt("bad regex matcher: " + re->error()));
  return re;
}

Matcher Matcher::equal(std::string name, std::string value) {
  return Matcher(Kind::Equal, std::move(name), std::move(value));
}

Matcher Matcher::not_equal(std::string name, std::string value) {
  return Matcher(Kind::NotEqual, std::move(name), std::move(value));
}

Result<Matcher> Matcher::compiled(Kind kind, std::string name, std::string_view pattern) {
  auto re = compile_anchored(pattern);
  if (!re) return std::unexpected(re.error());
  Matcher m(kind, std::move(name), std::string(pattern));
  m.re_ = std::move(*re);
  m.matches_empty_ = RE2::FullMatch("", *m.re_);
  return m;
}

Result<Matcher> Matcher::regex(std::string name, std::string_view pattern) {
  return compiled(Kind::RegexMatch, std::move(name), pattern);
}

Result<Matcher> Matcher::not_regex(std::string name, std::string_view pattern) {
  return compiled(Kind::RegexNoMatch, std::move(name), pattern);
}

bool Matcher::matches_value(std::string_view value) const {
  switch (kind_) {
    case Kind::Equal:
      return value == value_;
    case Kind::NotEqual:
      return value != value_;
    case Kind::RegexMatch:
      return RE2::FullMatch(value, *re_);
    case Kind::RegexNoMatch:
      return !RE2::FullMatch(value, *re_);
  }
  return false;
}

bool Matcher::matches(const Labels& labels) const {
  return matches_value(label_value(labels, name_));
}

}  // namespace kvoril_tsdb::store
