/*
 * Builds a DFA from an instruction program by subset construction. Dfa::add follows jumps and
 * splits to find all positions reachable without reading a byte, cached_state turns such a set
 * into a numbered state, and DfaBuilder::build expands states from a work list until no new ones
 * appear. State 0 is the start state, and state numbers are indexes into states_.
 */
#include "wendrix_fst/regex/dfa.h"

#include <cstdio>

namespace wendrix_fst::regex {

void Dfa::add(SparseSet& set, std::uint32_t i) const {
  std::vector<std::uint32_t> stack;
  add(set, i, stack);
}

void Dfa::add(SparseSet& set, std::uint32_t i, std::vector<std::uint32_t>& stack) const {
  stack.clear();
  stack.push_back(i);
  while (!stack.empty()) {
    const std::uint32_t x = stack.back();
    stack.pop_back();
    // Besides avoiding repeated work, this ends cycles: a loop whose body emits nothing jumps
    // straight back to its own split.
    if (set.contains(x)) continue;
    set.insert(x);
    const Inst& inst = insts_[x];
    if (inst.kind == Inst::Kind::kJump) {
      stack.push_back(inst.a);
    } else if (inst.kind == Inst::Kind::kSplit) {
      // The first branch is explored first: push it last.
      stack.push_back(inst.b);
      stack.push_back(inst.a);
    }
  }
}

std::string Dfa::debug_string() const {
  std::string out;
  char buf[64];
  for (std::size_t i = 0; i < insts_.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%03zu ", i);
    out += buf + insts_[i].debug_string() + "\n";
  }
  out += "------------\n";
  for (std::size_t i = 0; i < states_.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%03zu%s", i, states_[i].accepting ? "* " : "  ");
    out += buf;
    out += "[";
    for (std::size_t m = 0; m < states_[i].members.size(); ++m) {
      if (m > 0) out += ", ";
      out += std::to_string(states_[i].members[m]);
    }
    out += "]\n";
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t t = states_[i].transitions[b];
      // Only live transitions are printed; a byte missing from the listing leads to no state.
      if (t == DfaState::kDead) continue;
      std::snprintf(buf, sizeof buf, "%03zu   %X => %u\n", i, b, t);
      out += buf;
    }
  }
  return out;
}

DfaBuilder::DfaBuilder(std::vector<Inst> insts) : dfa_(std::move(insts)) {
  state_cache_.reserve(1000);
}

std::optional<std::uint32_t> DfaBuilder::cached_state(const SparseSet& set) {
  scratch_.clear();
  bool accepting = false;
  // Jumps and splits are left out because add has already followed them, so sets that differ only
  // in those share one state. The key keeps the order of the set, so the same positions in another
  // order form a separate state.
  for (std::size_t p = 0; p < set.len(); ++p) {
    const std::uint32_t i = set.get(p);
    const Inst::Kind kind = dfa_.insts_[i].kind;
    if (kind == Inst::Kind::kRange || kind == Inst::Kind::kMatch) {
      scratch_.push_back(i);
      accepting = accepting || kind == Inst::Kind::kMatch;
    }
  }
  if (scratch_.empty()) return std::nullopt;
  if (auto it = state_cache_.find(scratch_); it != state_cache_.end()) return it->second;
  // The index is taken before the push and so equals the new state's position in the vector.
  const auto index = static_cast<std::uint32_t>(dfa_.states_.size());
  DfaState state;
  state.transitions.fill(DfaState::kDead);
  state.members = scratch_;
  state.accepting = accepting;
  dfa_.states_.push_back(std::move(state));
  state_cache_.emplace(scratch_, index);
  return index;
}

base::Result<Dfa, Error> DfaBuilder::build() && {
  const std::size_t n = dfa_.insts_.size();
  SparseSet cur(n), next(n);
  // Reads instruction 0, so the program must not be empty. states_ is still empty at this point,
  // which gives the start set index 0, the first entry in work.
  dfa_.add(cur, 0, stack_);
  cached_state(cur);
  std::vector<std::uint32_t> work = {0};
  std::vector<bool> queued = {true};
  while (!work.empty()) {
    const std::uint32_t s = work.back();
    work.pop_back();
    // Bytes between consecutive range boundaries of the state's members lead to the same set,
    // so each such class is computed once.
    std::array<bool, 257> boundary{};
    // The array has 257 entries because a range ending at FF marks 256. A single range 61-7A marks
    // 0, 61 and 7B, which gives three classes: 0-60, 61-7A and 7B-FF. Testing lo alone then
    // decides for the whole class.
    boundary[0] = true;
    for (std::uint32_t i : dfa_.states_[s].members) {
      const Inst& inst = dfa_.insts_[i];
      if (inst.kind != Inst::Kind::kRange) continue;
      boundary[inst.a] = true;
      boundary[inst.b + 1] = true;
    }
    for (int lo = 0; lo < 256;) {
      int hi = lo;
      while (hi + 1 < 256 && !boundary[hi + 1]) ++hi;
      next.clear();
      // The member list may move when states are added; index it afresh.
      for (std::size_t m = 0; m < dfa_.states_[s].members.size(); ++m) {
        // A range that accepts the byte continues at i + 1, so each range needs an instruction
        // after it, at the latest the final match.
        const std::uint32_t i = dfa_.states_[s].members[m];
        const Inst& inst = dfa_.insts_[i];
        if (inst.kind == Inst::Kind::kRange && inst.a <= static_cast<std::uint32_t>(lo) &&
            static_cast<std::uint32_t>(lo) <= inst.b) {
          dfa_.add(next, i + 1, stack_);
        }
      }
      const auto target = cached_state(next);
      const std::uint32_t t = target.value_or(DfaState::kDead);
      for (int b = lo; b <= hi; ++b) dfa_.states_[s].transitions[b] = t;
      if (target) {
        // queued lets each state enter the work list once, however many transitions lead to it.
        if (queued.size() <= *target) queued.resize(*target + 1, false);
        if (!queued[*target]) {
          queued[*target] = true;
          work.push_back(*target);
        }
      }
      lo = hi + 1;
    }
    // Checked once per expanded state, so the count can overshoot before the error is returned.
    // Exactly kStateLimit states still pass.
    if (dfa_.states_.size() > kStateLimit) {
      return std::unexpected(Error::state_limit(kStateLimit));
    }
  }
  return std::move(dfa_);
}

}  // namespace wendrix_fst::regex
