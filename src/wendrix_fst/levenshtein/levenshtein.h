#pragma once
// Levenshtein automata: for a query text and a maximum distance (0 to 2), a deterministic
// automaton over the UTF-8 bytes of a key that accepts the keys within that many edits of the
// text, edits counting Unicode characters. With transpositions, swapping two adjacent characters
// is one edit (optimal string alignment); without, it is two. In prefix mode a key is accepted
// when one of its prefixes is within the distance.
//
// Layout of a DFA: 256 next states per state (state * 256 + byte), one distance entry per state;
// state 0 is the dead state, from which nothing matches.

#include <cstdint>
#include <string_view>
#include <vector>

namespace wendrix_fst::levenshtein {

// How far a state's key is from the query text: exactly `value` (a match) or at least it.
struct Distance {
  enum class Kind : std::uint8_t { kExact, kAtLeast };
  Kind kind = Kind::kAtLeast;
  std::uint8_t value = 0;

  static Distance exact(std::uint8_t d) { return {Kind::kExact, d}; }
  static Distance at_least(std::uint8_t d) { return {Kind::kAtLeast, d}; }
  bool is_exact() const { return kind == Kind::kExact; }
  bool operator==(const Distance&) const = default;
};

class Dfa {
 public:
  static constexpr std::uint32_t kDeadState = 0;

  std::uint32_t initial_state() const { return initial_; }
  std::uint32_t transition(std::uint32_t state, std::uint8_t byte) const {
    return transitions_[std::size_t{state} * 256 + byte];
  }
  Distance distance(std::uint32_t state) const { return distances_[state]; }
  std::size_t num_states() const { return distances_.size(); }

  // The state after the whole key.
  std::uint32_t eval(std::string_view key) const;

  // The automaton interface of term-dictionary streams.
  using State = std::uint32_t;
  State start() const { return initial_; }
  State accept(State s, std::uint8_t b) const { return transition(s, b); }
  bool is_match(State s) const { return distances_[s].is_exact(); }
  bool can_match(State s) const { return s != kDeadState; }

 private:
  friend class DfaConstruction;

  std::uint32_t initial_ = kDeadState;
  std::vector<std::uint32_t> transitions_;
  std::vector<Distance> distances_;
};

// Makes the DFAs of one (maximum distance, transposition) pair.
class LevenshteinAutomatonBuilder {
 public:
  // max_distance must be at most 2.
  LevenshteinAutomatonBuilder(std::uint8_t max_distance, bool transposition_cost_one);

  // The query text is read as UTF-8; an invalid sequence counts as one character per byte.
  Dfa build_dfa(std::string_view query) const;
  Dfa build_prefix_dfa(std::string_view query) const;

  std::uint8_t max_distance() const { return max_distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }

 private:
  Dfa build(std::string_view query, bool prefix) const;

  std::uint8_t max_distance_;
  bool transposition_cost_one_;
};

// Splits UTF-8 text into code points; a byte that does not start a valid sequence is a code
// point of its own (0x110000 + byte), so every text has one reading.
std::vector<std::uint32_t> decode_utf8(std::string_view text);

}  // namespace wendrix_fst::levenshtein
