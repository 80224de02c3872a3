#pragma once
// A doc set walks the matching documents of one segment in strictly increasing id order. It sits
// on its first member (or END_OF_DOCS) as soon as it is built; positions only move forward and
// an exhausted set stays exhausted.

#include <array>
#include <cstddef>
#include <cstdint>

namespace wendrix::fastfield {
class AliveBitSet;
}

namespace wendrix::query {

using DocId = std::uint32_t;
using Score = float;

// Every real document id is below it; no seek target exceeds it.
inline constexpr DocId END_OF_DOCS = 2147483647;

// The block that fill_buffer fills and the unscored loops hand over.
inline constexpr std::size_t DOC_BUFFER_LEN = 64;
using DocBuffer = std::array<DocId, DOC_BUFFER_LEN>;

// The answer of DocSet::seek_danger.
struct SeekDangerOutcome {
  enum class Kind : std::uint8_t { kFound, kLowerBound };
  Kind kind = Kind::kFound;
  // For kLowerBound: above the target, and the set has no member from the target up to it.
  DocId bound = 0;

  static SeekDangerOutcome found() { return {Kind::kFound, 0}; }
  static SeekDangerOutcome lower_bound(DocId bound) { return {Kind::kLowerBound, bound}; }
  bool is_found() const { return kind == Kind::kFound; }
  bool operator==(const SeekDangerOutcome&) const = default;
};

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
  // Whether target is a member. Targets never decrease. After LowerBound the position is
  // unspecified until a later Found or a seek; END_OF_DOCS answers LowerBound(END_OF_DOCS)
  // without moving.
  virtual SeekDangerOutcome seek_danger(DocId target) {
    if (target >= END_OF_DOCS) return SeekDangerOutcome::lower_bound(target);
    // After a LowerBound this set sits on that bound, its first member above the earlier target:
    // a target below it is answered from there, never by seeking backwards.
    DocId doc = this->doc();
    if (doc < target) doc = seek(target);
    return doc == target ? SeekDangerOutcome::found() : SeekDangerOutcome::lower_bound(doc);
  }
  // Writes the current member and those after it from index 0; fewer than 64 means the set is
  // exhausted. Afterwards the set sits on the member after the last one written.
  virtual std::size_t fill_buffer(DocBuffer& block) {
    if (doc() == END_OF_DOCS) return 0;
    for (std::size_t i = 0; i < DOC_BUFFER_LEN; ++i) {
      block[i] = doc();
      if (advance() == END_OF_DOCS) return i + 1;
    }
    return DOC_BUFFER_LEN;
  }
  virtual DocId doc() const = 0;
  // An estimate of the number of members.
  virtual std::uint32_t size_hint() const = 0;
  // An estimate of the work of walking the set.
  virtual std::uint64_t cost() const { return size_hint(); }
  // The remaining members (the current one included) alive in the set; exhausts the set.
  virtual std::uint32_t count(const fastfield::AliveBitSet& alive);
  // The remaining members, the current one included; exhausts the set.
  virtual std::uint32_t count_including_deleted() {
    if (doc() == END_OF_DOCS) return 0;
    std::uint32_t n = 1;
    while (advance() != END_OF_DOCS) ++n;
    return n;
  }
};

}  // namespace wendrix::query
