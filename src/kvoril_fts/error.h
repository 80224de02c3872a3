#pragma once
// FtsError: the error of every fallible operation of the full-text layer. Invalid displays its
// message alone; the engine reports it as a type error, Unsupported as an unsupported request,
// and the other two kinds, with their display texts, as constraint violations.

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"

namespace wendrix {
class WendrixError;
}

namespace kvoril_fts {

class FtsError {
 public:
  enum class Kind : std::uint8_t {
    kInvalid,       // a bad declaration or request
    kNeedsRebuild,  // a stored index that does not fit its declaration
    kEngine,        // a failure of the search library or the file system
    kUnsupported,   // a request the index refuses to run, such as one too large
  };

  static FtsError invalid(std::string message) { return {Kind::kInvalid, std::move(message)}; }
  static FtsError needs_rebuild(std::string message) {
    return {Kind::kNeedsRebuild, std::move(message)};
  }
  static FtsError engine(std::string message) { return {Kind::kEngine, std::move(message)}; }
  static FtsError unsupported(std::string message) {
    return {Kind::kUnsupported, std::move(message)};
  }
  // Every search-library error: Engine with the library error's display text.
  static FtsError from_engine(const wendrix::WendrixError& error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "search index needs rebuild: {}", "search engine error: {}", or the message alone.
  std::string to_string() const;

  friend bool operator==(const FtsError&, const FtsError&) = default;

 private:
  FtsError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = base::Result<T, FtsError>;

}  // namespace kvoril_fts
