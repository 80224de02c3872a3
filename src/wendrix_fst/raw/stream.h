/*
 * Walks a transducer depth first with an explicit stack of frames, while key_ holds the bytes on
 * the path to the top frame. StreamBuilder collects bounds and direction and makes the stream; its
 * constructor seeks to the starting bound, and next() then advances the walk until a key fits.
 * Going forward, a key is given out when its node is entered; going backward, only after
 * everything below it. The empty key has no transition to enter by, so it is kept apart and given
 * out first or last.
 */
#pragma once
// Ordered walks over a transducer: all keys, a key range, or the keys an automaton accepts, in
// ascending or descending order. Streams yield no errors: a damaged node stops the stream and
// error() tells the caller, who must check it once next() returns nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrix_fst/error.h"
#include "wendrix_fst/raw/automaton.h"
#include "wendrix_fst/raw/fst.h"

namespace wendrix_fst::raw {

using Key = std::span<const std::uint8_t>;
using StreamItem = std::pair<Key, Output>;

// Only a view: the text must outlive its use.
inline Key key_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One end of a key range, with its own copy of the key, so the caller's buffer may go away.
struct Bound {
  enum class Kind : std::uint8_t { kIncluded = 0, kExcluded = 1, kUnbounded = 2 };
  Kind kind = Kind::kUnbounded;
  std::vector<std::uint8_t> key;

  static Bound included(Key k) { return {Kind::kIncluded, {k.begin(), k.end()}}; }
  static Bound excluded(Key k) { return {Kind::kExcluded, {k.begin(), k.end()}}; }
  static Bound unbounded() { return {}; }

  // As an upper bound: is key beyond it?
  bool exceeded_by(Key k) const {
    const auto cmp = compare(k);
    // With bound "ab", the key "abc" is beyond it in both bounded kinds, while "ab" itself is
    // beyond it only when excluded.
    return kind == Kind::kIncluded ? cmp > 0 : kind == Kind::kExcluded ? cmp >= 0 : false;
  }
  // As a lower bound: is key below it?
  bool subceeded_by(Key k) const {
    const auto cmp = compare(k);
    return kind == Kind::kIncluded ? cmp < 0 : kind == Kind::kExcluded ? cmp <= 0 : false;
  }
  // Tells seek that no path has to be followed, so the walk can start at the root.
  bool is_unbounded_or_empty() const { return kind == Kind::kUnbounded || key.empty(); }

 private:
  std::strong_ordering compare(Key k) const {
    // Compares unsigned bytes, and a prefix comes before its extensions.
    return std::lexicographical_compare_three_way(k.begin(), k.end(), key.begin(), key.end());
  }
};

// A stream of (key, value) items; an item stays valid until the next call.
class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual std::optional<StreamItem> next() = 0;
  // Set when a damaged node stopped the stream.
  virtual const Error* error() const = 0;
};

template <Automaton A>
class StreamWithState final : public Streamer {
 public:
  using State = typename A::State;

  StreamWithState(Fst fst, A aut, Bound lower, Bound upper, bool backward)
      : fst_(std::move(fst)),
        aut_(std::move(aut)),
        lower_(std::move(lower)),
        upper_(std::move(upper)),
        backward_(backward) {
    key_.reserve(128);
    // A constructor cannot return the error, so it is stored: error() may be set before the first
    // next(). Emptying the stack and the saved output makes next() give nothing.
    if (auto sought = seek(); !sought) {
      error_.emplace(std::move(sought).error());
      stack_.clear();
      empty_output_.reset();
    }
  }

  std::optional<StreamItem> next() override {
    // The empty key sorts before all others, so forward it comes first.
    if (!backward_ && empty_output_) {
      const Output out = *empty_output_;
      empty_output_.reset();
      return StreamItem{Key{}, out};
    }
    while (!stack_.empty()) {
      Frame f = std::move(stack_.back());
      stack_.pop_back();
      // When the automaton cannot match from this state, the rest of the subtree is skipped and
      // the frame is treated as finished.
      if (!f.done && aut_.can_match(f.state)) {
        auto t = f.node.transition(f.trans);
        if (!t) return fail(std::move(t).error());
        auto child = fst_.node(t->addr);
        if (!child) return fail(std::move(child).error());
        const Output out = f.out + t->output;
        State next_state = aut_.accept(f.state, t->input);
        key_.push_back(t->input);
        // The frame moves to its next transition before going back on the stack, so it resumes
        // there once the child is finished. Backward, the test for 0 comes first because trans is
        // unsigned and would wrap.
        if (backward_) {
          f.done = f.trans == 0;
          if (!f.done) --f.trans;
        } else {
          ++f.trans;
          f.done = f.trans >= f.node.len();
        }
        // The parent must lie below the child: this is what makes the walk depth first and keeps
        // key_ one byte shorter than the stack is high.
        stack_.push_back(std::move(f));
        const bool is_final = child->is_final();
        const Output final_out = child->final_output();
        const bool child_match = aut_.is_match(next_state);
        stack_.push_back(frame_for(*child, out, std::move(next_state)));
        if (!backward_) {
          // Keys only grow in this direction, so the first path beyond the upper bound ends the
          // walk, even if no key ends there.
          if (upper_.exceeded_by(key_)) {
            stack_.clear();
            return std::nullopt;
          }
          if (is_final && child_match) return StreamItem{key_, out + final_out};
        }
        continue;
      }
      // No byte led to the root, so key_ has nothing to drop.
      if (f.node.addr() == root_addr()) continue;
      // Backward, a node's own key follows its longer keys. Both bounds are tested because seek
      // can start above the upper bound and the walk does not stop at the lower one.
      if (backward_ && !stack_.empty() && f.node.is_final() && !lower_.subceeded_by(key_) &&
          !upper_.exceeded_by(key_) && aut_.is_match(f.state)) {
        // Copied because key_ loses its last byte before returning; the item must still show the
        // full key.
        emitted_.assign(key_.begin(), key_.end());
        key_.pop_back();
        return StreamItem{emitted_, f.out + f.node.final_output()};
      }
      key_.pop_back();
    }
    // The empty key sorts before all others, so backward it comes last.
    if (backward_ && empty_output_) {
      const Output out = *empty_output_;
      empty_output_.reset();
      return StreamItem{Key{}, out};
    }
    return std::nullopt;
  }

  const Error* error() const override { return error_ ? &*error_ : nullptr; }

 private:
  // One node on the current path. out is the sum of outputs leading to it, without its own final
  // output; state is the automaton's state on arrival; trans is the next transition to take and
  // has no meaning once done is set.
  struct Frame {
    NodeView node;
    std::size_t trans;
    Output out;
    State state;
    bool done;
  };

  CompiledAddr root_addr() const { return fst_.meta().root_addr; }

  Frame frame_for(const NodeView& node, Output out, State state) const {
    const bool empty = node.is_empty();
    // An empty node is done at once, and its length is tested before subtracting, since 0 - 1
    // would wrap.
    return Frame{node, backward_ && !empty ? node.len() - 1 : 0, out, std::move(state), empty};
  }

  // Returns nullopt so that next() can pass it on directly; later calls find nothing left.
  std::nullopt_t fail(Error e) {
    error_.emplace(std::move(e));
    stack_.clear();
    empty_output_.reset();
    return std::nullopt;
  }

  // Builds the stack as if the walk had just reached the bound. For a forward walk from "ac" over
  // "ab" and "ad", the root frame is set past 'a', key_ becomes "a", and the frame for that node
  // points at 'd', so "ad" comes first.
  base::Result<void, Error> seek() {
    const State start = aut_.start();
    const bool lower_admits = lower_.kind == Bound::Kind::kUnbounded ||
                              (lower_.kind == Bound::Kind::kIncluded && lower_.key.empty());
    const bool upper_admits = upper_.kind != Bound::Kind::kExcluded || !upper_.key.empty();
    if (lower_admits && upper_admits && aut_.is_match(start)) {
      empty_output_ = KV_TRY(fst_.meta().empty_final_output(fst_.as_slice()));
    }
    const Bound& bound = backward_ ? upper_ : lower_;
    NodeView node = KV_TRY(fst_.root());
    if (bound.is_unbounded_or_empty()) {
      stack_.push_back(frame_for(node, 0, start));
      return {};
    }
    Output out = 0;
    State state = start;
    for (std::uint8_t b : bound.key) {
      if (const auto i = node.find_input(b)) {
        const Transition t = KV_TRY(node.transition(*i));
        State prev = state;
        state = aut_.accept(prev, b);
        key_.push_back(b);
        if (backward_) {
          // The transition on the bound's path is handled by the frames above, so this one
          // continues with its neighbour in walking direction, or is done if there is none.
          stack_.push_back(Frame{node, *i == 0 ? 0 : *i - 1, out, std::move(prev), *i == 0});
        } else {
          stack_.push_back(Frame{node, *i + 1, out, std::move(prev), *i + 1 == node.len()});
        }
        out += t.output;
        node = KV_TRY(fst_.node(t.addr));
        continue;
      }
      // The first transition above b (forward) or the last below it (backward).
      std::size_t pick = 0;
      bool found = false;
      // Relies on inputs ascending with j: forward the first larger one is enough, while backward
      // the last smaller one wins.
      for (std::size_t j = 0; j < node.len(); ++j) {
        const std::uint8_t in = node.input(j);
        if (!backward_ && in > b) {
          pick = j;
          found = true;
          break;
        }
        if (backward_ && in < b) {
          pick = j;
          found = true;
        }
      }
      // Pushed even when nothing was found, because backward the node's own key may still be due.
      stack_.push_back(Frame{node, pick, out, std::move(state), !found});
      return {};
    }
    // The bound's own node is pushed as already entered: forward, only longer keys follow it.
    // Backward, those keys and the bound itself are dropped by the upper bound test.
    if (bound.kind == Bound::Kind::kExcluded) {
      stack_.push_back(frame_for(node, out, std::move(state)));
    } else {
      // Sets the last frame back to the bound's final byte so that next() enters that node again
      // and can give out the bound itself. The stack is not empty here, since an empty bound has
      // returned above.
      Frame& top = stack_.back();
      top.trans = top.node.find_input(key_.back()).value_or(0);
      top.done = false;
      key_.pop_back();
    }
    return {};
  }

  Fst fst_;
  A aut_;
  Bound lower_;
  Bound upper_;
  bool backward_;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> emitted_;
  // Value of the empty key while it is still to be given out; reset once used or after an error.
  std::optional<Output> empty_output_;
  std::vector<Frame> stack_;
  std::optional<Error> error_;
};

template <Automaton A>
class StreamBuilder {
 public:
  StreamBuilder(Fst fst, A aut) : fst_(std::move(fst)), aut_(std::move(aut)) {}

  StreamBuilder& ge(Key k) { return set(lower_, Bound::included(k)); }
  StreamBuilder& gt(Key k) { return set(lower_, Bound::excluded(k)); }
  StreamBuilder& le(Key k) { return set(upper_, Bound::included(k)); }
  StreamBuilder& lt(Key k) { return set(upper_, Bound::excluded(k)); }
  StreamBuilder& ge(std::string_view k) { return ge(key_of(k)); }
  StreamBuilder& gt(std::string_view k) { return gt(key_of(k)); }
  StreamBuilder& le(std::string_view k) { return le(key_of(k)); }
  StreamBuilder& lt(std::string_view k) { return lt(key_of(k)); }
  // Changes only the order: ge and gt still set the lower end, le and lt the upper.
  StreamBuilder& backward() {
    backward_ = true;
    return *this;
  }

  // Works on copies and leaves the builder unchanged, so it can make several streams.
  StreamWithState<A> into_stream() const {
    return StreamWithState<A>(fst_, aut_, lower_, upper_, backward_);
  }

 private:
  StreamBuilder& set(Bound& side, Bound b) {
    side = std::move(b);
    return *this;
  }

  Fst fst_;
  A aut_;
  Bound lower_;
  Bound upper_;
  bool backward_ = false;
};

namespace inner_map {
using Stream = StreamWithState<MatchAll>;
}  // namespace inner_map

// Starts without bounds, so it covers all keys until a bound is set.
inline StreamBuilder<MatchAll> range(const Fst& fst) { return {fst, MatchAll{}}; }
template <Automaton A>
StreamBuilder<A> search(const Fst& fst, A aut) {
  return {fst, std::move(aut)};
}

}  // namespace wendrix_fst::raw
