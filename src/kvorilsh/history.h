#pragma once
// The history kept across runs in ~/.kvoril_history: "#V2" first, then one entry per line with
// backslash and line feed escaped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvorilsh {

inline constexpr std::size_t kHistoryMax = 100;

class History {
 public:
  // Adds unless empty or equal to the newest entry; gives whether it was added.
  bool add(std::string_view line);
  const std::vector<std::string>& entries() const { return entries_; }
  bool changed() const { return changed_; }

  // Loading never reports: a missing or unreadable file leaves the history as it is.
  void load(const std::string& path);
  // Writes the whole history (mode 0600, under an exclusive lock). Gives false on failure.
  bool save(const std::string& path) const;

  static std::string encode(const std::vector<std::string>& entries);
  static std::vector<std::string> decode(std::string_view file);

 private:
  bool push(std::string_view line);
  std::vector<std::string> entries_;
  bool changed_ = false;
};

}  // namespace kvorilsh
