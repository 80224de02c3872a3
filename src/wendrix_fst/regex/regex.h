#pragma once
// A regular expression as a deterministic automaton over bytes, for walking term dictionaries:
// a key matches when the whole key is accepted (anchored at both ends). Copies share the DFA.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "wendrix_fst/regex/dfa.h"
#include "wendrix_fst/regex/error.h"

namespace wendrix_fst::regex {

class Regex {
 public:
  // Parses, compiles (24 bytes per instruction against size_limit) and builds the whole DFA.
  static base::Result<Regex, Error> with_size_limit(std::size_t size_limit,
                                                    std::string_view pattern);

  // The automaton interface; a state is a DFA state index, nothing when dead.
  using State = std::optional<std::uint32_t>;
  State start() const { return 0u; }
  State accept(const State& s, std::uint8_t b) const {
    if (!s) return std::nullopt;
    return dfa_->accept(*s, b);
  }
  bool is_match(const State& s) const { return s && dfa_->is_accepting(*s); }
  bool can_match(const State& s) const { return s.has_value(); }

  // Whether the automaton accepts the whole key.
  bool matches(std::string_view key) const;

  const std::string& pattern() const { return pattern_; }
  const Dfa& dfa() const { return *dfa_; }

 private:
  Regex(std::string pattern, std::shared_ptr<const Dfa> dfa)
      : pattern_(std::move(pattern)), dfa_(std::move(dfa)) {}

  std::string pattern_;
  std::shared_ptr<const Dfa> dfa_;
};

}  // namespace wendrix_fst::regex
