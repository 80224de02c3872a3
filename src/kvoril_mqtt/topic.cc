/*
 * Checks and compares MQTT topic names and filters. A small cursor splits a text at each slash,
 * and filter validation, matching and coverage all walk it level by level; the latter two advance
 * two cursors in step and stop at the first level that decides. Neither of them validates its
 * input, so a malformed filter gets an answer, not an error.
 */
#include "kvoril_mqtt/topic.h"

namespace kvoril_mqtt::topic {
namespace {

// Walks the "/"-separated levels of a text, empty levels included.
class Levels {
 public:
  explicit Levels(std::string_view text) : text_(text) {}
  bool done() const { return done_; }
  // Call only while done() is false. The flag is set along with the last level, so "a/" gives "a",
  // then "", and an empty text gives one empty level.
  std::string_view next() {
    std::size_t slash = text_.find('/', pos_);
    if (slash == std::string_view::npos) {
      done_ = true;
      return text_.substr(pos_);
    }
    std::string_view level = text_.substr(pos_, slash - pos_);
    pos_ = slash + 1;
    return level;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

bool has_wildcard(std::string_view s) { return s.find_first_of("#+") != std::string_view::npos; }
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::expected<void, TopicError> validate_name(std::string_view name) {
  if (name.empty()) return std::unexpected(TopicError::Empty);
  if (has_nul(name)) return std::unexpected(TopicError::ContainsNul);
  if (has_wildcard(name)) return std::unexpected(TopicError::WildcardInName);
  return {};
}

std::expected<void, TopicError> validate_filter(std::string_view filter) {
  if (filter.empty()) return std::unexpected(TopicError::Empty);
  if (has_nul(filter)) return std::unexpected(TopicError::ContainsNul);
  Levels levels(filter);
  while (!levels.done()) {
    std::string_view level = levels.next();
    if (level == "#") {
      if (!levels.done()) return std::unexpected(TopicError::BadWildcard);
    } else if (level != "+" && has_wildcard(level)) {
      return std::unexpected(TopicError::BadWildcard);
    }
  }
  return {};
}

std::optional<std::pair<std::string_view, std::string_view>> parse_shared(std::string_view filter) {
  constexpr std::string_view kPrefix = "$share/";
  if (!filter.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = filter.substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view group = rest.substr(0, slash);
  std::string_view inner = rest.substr(slash + 1);
  if (group.empty() || has_wildcard(group) || inner.empty()) return std::nullopt;
  return std::pair{group, inner};
}

bool matches(std::string_view filter, std::string_view name) {
  if (!filter.empty() && !name.empty() && name.front() == '$' &&
      (filter.front() == '#' || filter.front() == '+')) {
    return false;
  }
  Levels f(filter);
  Levels n(name);
  while (true) {
    if (f.done()) return n.done();
    std::string_view fl = f.next();
    // Tested before n.done() so that "#" also matches no levels: for "a/#" and "a" the name is
    // used up here, yet the result is true.
    if (fl == "#") return true;
    if (n.done()) return false;
    std::string_view nl = n.next();
    if (fl != "+" && fl != nl) return false;
  }
}

bool covers(std::string_view outer, std::string_view inner) {
  Levels a(outer);
  Levels b(inner);
  while (true) {
    if (a.done()) return b.done();
    std::string_view al = a.next();
    if (al == "#") return true;
    if (b.done()) return false;
    std::string_view bl = b.next();
    // The outer level is "+" or a literal here, and neither can stand for any number of levels.
    if (bl == "#") return false;
    // An inner "+" passes only under an outer "+": "a/b" does not cover "a/+".
    if (al != "+" && al != bl) return false;
  }
}

}  // namespace kvoril_mqtt::topic
