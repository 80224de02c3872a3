#pragma once
// The interface through which streams are filtered: a state value the stream copies into its
// frames, the start state, the step on one byte, and the two questions a walk asks.

#include <concepts>
#include <cstdint>

namespace wendrix_fst {

template <class A>
concept Automaton = requires(const A& a, const typename A::State& s, std::uint8_t b) {
  { a.start() } -> std::convertible_to<typename A::State>;
  { a.accept(s, b) } -> std::convertible_to<typename A::State>;
  { a.is_match(s) } -> std::convertible_to<bool>;
  { a.can_match(s) } -> std::convertible_to<bool>;
};

// Matches every key.
struct MatchAll {
  struct State {};
  State start() const { return {}; }
  State accept(State, std::uint8_t) const { return {}; }
  bool is_match(State) const { return true; }
  bool can_match(State) const { return true; }
};

}  // namespace wendrix_fst
