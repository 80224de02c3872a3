#pragma once
// The complete DFA of an instruction program, built eagerly: every state has a full 256-entry
// transition table, so matching is one lookup per byte. At most 1000 states.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "wendrix_fst/regex/compile.h"
#include "wendrix_fst/regex/error.h"
#include "wendrix_fst/regex/sparse.h"

namespace wendrix_fst::regex {

inline constexpr std::size_t kStateLimit = 1000;

struct DfaState {
  static constexpr std::uint32_t kDead = 0xFFFFFFFFu;
  std::array<std::uint32_t, 256> transitions;
  std::vector<std::uint32_t> members;
  bool accepting = false;
};

class Dfa {
 public:
  explicit Dfa(std::vector<Inst> insts) : insts_(std::move(insts)) { states_.reserve(16); }

  std::optional<std::uint32_t> accept(std::uint32_t state, std::uint8_t b) const {
    const std::uint32_t next = states_[state].transitions[b];
    if (next == DfaState::kDead) return std::nullopt;
    return next;
  }
  bool is_accepting(std::uint32_t state) const { return states_[state].accepting; }

  // Adds instruction i and everything reachable from it through jumps and splits, in program
  // preference order. Uses an explicit stack: programs may be long chains.
  void add(SparseSet& set, std::uint32_t i) const;
  // The same with a caller-owned work stack, reused across calls.
  void add(SparseSet& set, std::uint32_t i, std::vector<std::uint32_t>& stack) const;

  const std::vector<Inst>& insts() const { return insts_; }
  const std::vector<DfaState>& states() const { return states_; }
  std::string debug_string() const;

 private:
  friend class DfaBuilder;
  std::vector<Inst> insts_;
  std::vector<DfaState> states_;
};

class DfaBuilder {
 public:
  explicit DfaBuilder(std::vector<Inst> insts);

  base::Result<Dfa, Error> build() &&;
  // The state of a set of program positions, created when new; nothing when the set is dead.
  std::optional<std::uint32_t> cached_state(const SparseSet& set);

 private:
  struct ListHash {
    std::size_t operator()(const std::vector<std::uint32_t>& v) const {
      std::size_t h = 1469598103934665603ull;
      for (std::uint32_t x : v) h = (h ^ x) * 1099511628211ull;
      return h;
    }
  };

  Dfa dfa_;
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, ListHash> state_cache_;
  std::vector<std::uint32_t> scratch_;
  std::vector<std::uint32_t> stack_;
};

}  // namespace wendrix_fst::regex
