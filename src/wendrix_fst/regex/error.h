/*
 * Describes why a regex could not be built, as a kind, a number and a text. Objects come from the
 * static factories, since the constructor is private: only parse_failed fills the message, and
 * only the two size errors set a limit. Callers branch on kind() and print to_string(), which
 * derives the text from the kind.
 */
#pragma once
// Errors of building a regular-expression automaton.

#include <cstdint>
#include <string>

namespace wendrix_fst::regex {

class Error {
 public:
  enum class Kind : std::uint8_t {
    kParseFailed,
    kProgramTooLarge,
    kStateLimit,
    kLazyRepetition,
    kEmptyMatch,
    kByteClass,
  };

  static Error parse_failed(std::string message) {
    return Error(Kind::kParseFailed, 0, std::move(message));
  }
  static Error program_too_large(std::size_t limit) {
    return Error(Kind::kProgramTooLarge, limit, {});
  }
  static Error state_limit(std::size_t limit) { return Error(Kind::kStateLimit, limit, {}); }
  static Error lazy_repetition() { return Error(Kind::kLazyRepetition, 0, {}); }
  static Error empty_match() { return Error(Kind::kEmptyMatch, 0, {}); }
  static Error byte_class() { return Error(Kind::kByteClass, 0, {}); }

  Kind kind() const { return kind_; }
  // Counts bytes for kProgramTooLarge and states for kStateLimit; it is 0 for the other kinds.
  std::size_t limit() const { return limit_; }

  std::string to_string() const {
    switch (kind_) {
      case Kind::kParseFailed:
        return message_;
      case Kind::kProgramTooLarge:
        return "Compiled regex exceeds size limit of " + std::to_string(limit_) + " bytes";
      case Kind::kStateLimit:
        return "Compiled regex exceeds size limit of " + std::to_string(limit_) + " states";
      case Kind::kLazyRepetition:
        return "Lazy reptition operators such as '+?' are not allowed.";
      case Kind::kEmptyMatch:
        return "Empty match operators are not allowed (hopefully temporary).";
      case Kind::kByteClass:
        return "Byte literals are not allowed.";
    }
    // The switch has no default, so this is reached only by a value outside the enumerators.
    return "";
  }
  std::string debug_string() const { return to_string(); }

 private:
  Error(Kind kind, std::size_t limit, std::string message)
      : kind_(kind), limit_(limit), message_(std::move(message)) {}

  Kind kind_;
  std::size_t limit_;
  std::string message_;
};

}  // namespace wendrix_fst::regex
