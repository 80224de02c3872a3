#pragma once
// How one document's score came about: a value, what it is, the values it was computed from and
// lines of context. Rendered as pretty JSON for users:
//   {"value": <shortest f32, 0.0 for zero, null when not finite>, "description": "...",
//    "details": [...] only once a detail was added, "context": [...] only once a line was added}

#include <optional>
#include <string>
#include <vector>

namespace wendrix::query {

class Explanation {
 public:
  Explanation(std::string description, float value)
      : value_(value), description_(std::move(description)) {}

  void add_detail(Explanation child);
  void add_context(std::string text);

  float value() const { return value_; }
  const std::string& description() const { return description_; }
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

  // Two-space indentation, no final newline.
  std::string to_pretty_json() const;

  // For tests of the layout: a details list that exists but holds nothing.
  void create_empty_details() {
    if (!details_) details_.emplace();
  }

 private:
  float value_;
  std::string description_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace wendrix::query
