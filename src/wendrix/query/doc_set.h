#pragma once
// A doc set walks the matching documents of one segment in strictly increasing id order. It sits
// on its first member (or END_OF_DOCS) as soon as it is built; positions only move forward and
// an exhausted set stays exhausted.

#include <cstdint>

namespace wendrix::query {

using DocId = std::uint32_t;

// Every real document id is below it.
inline constexpr DocId END_OF_DOCS = 2147483647;

class DocSet {
 public:
  virtual ~DocSet() = default;

  // The next member, or END_OF_DOCS.
  virtual DocId advance() = 0;
  // The first member at or after target; target is never below doc() nor above END_OF_DOCS.
  // A target equal to the current member leaves the set where it is.
  virtual DocId seek(DocId target) {
    DocId doc = this->doc();
    while (doc < target) doc = advance();
    return doc;
  }
  virtual DocId doc() const = 0;
  // An estimate of the number of members.
  virtual std::uint32_t size_hint() const = 0;
};

}  // namespace wendrix::query
