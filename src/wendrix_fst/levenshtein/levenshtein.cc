#include "wendrix_fst/levenshtein/levenshtein.h"

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "wendrix_fst/regex/utf8_sequences.h"

namespace wendrix_fst::levenshtein {

namespace {

// One entry of a row of the edit-distance table: query prefix length i at distance e.
struct Entry {
  std::uint32_t i;
  std::uint8_t e;
  bool operator==(const Entry&) const = default;
};

// A state over characters: the row of the current key prefix and, for transpositions, the row
// before it with the class of the last key character. Only entries that can still lead to a
// match are kept, so rows have at most 2d + 2 entries and the state count stays linear in the
// query length.
struct CharState {
  std::vector<Entry> cur;
  std::vector<Entry> prev;       // only with transpositions after a query character
  std::int32_t last_class = -1;  // index into the query's distinct characters, -1 for others
  std::uint8_t best = 0;         // prefix mode: the smallest distance of a prefix so far

  std::string key() const {
    std::string k;
    k.reserve(6 + 5 * (cur.size() + prev.size()));
    auto put32 = [&](std::uint32_t v) {
      for (int s = 0; s < 32; s += 8) k.push_back(static_cast<char>(v >> s));
    };
    k.push_back(static_cast<char>(best));
    put32(static_cast<std::uint32_t>(last_class));
    put32(static_cast<std::uint32_t>(cur.size()));
    for (const Entry& x : cur) put32(x.i), k.push_back(static_cast<char>(x.e));
    for (const Entry& x : prev) put32(x.i), k.push_back(static_cast<char>(x.e));
    return k;
  }
};

constexpr std::uint32_t kOtherChar = 0xFFFFFFFF;

// Continuation bytes a lead byte announces; -1 for a byte that starts no character.
int continuation_count(std::uint8_t b) {
  if (b < 0x80) return 0;
  if (b >= 0xC2 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) return 2;
  if (b >= 0xF0 && b <= 0xF4) return 3;
  return -1;
}

}  // namespace

std::vector<std::uint32_t> decode_utf8(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[at]);
    const int more = continuation_count(b);
    bool ok = more >= 0 && at + static_cast<std::size_t>(more) < text.size() + (more == 0);
    std::uint32_t cp = more == 0 ? b : more == 1 ? (b & 0x1F) : more == 2 ? (b & 0x0F) : (b & 7);
    for (int k = 1; ok && k <= more; ++k) {
      const auto c = static_cast<std::uint8_t>(text[at + static_cast<std::size_t>(k)]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (ok && more > 0) {
      static constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[more] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out.push_back(0x110000 + b);
      ++at;
    } else {
      out.push_back(cp);
      at += static_cast<std::size_t>(more) + 1;
    }
  }
  return out;
}

std::uint32_t Dfa::eval(std::string_view key) const {
  std::uint32_t s = initial_;
  for (char c : key) s = transition(s, static_cast<std::uint8_t>(c));
  return s;
}

class DfaConstruction {
 public:
  DfaConstruction(std::vector<std::uint32_t> query, std::uint8_t d, bool transposition, bool prefix)
      : q_(std::move(query)), d_(d), transposition_(transposition), prefix_(prefix) {
    for (std::uint32_t c : q_) {
      if (std::find(classes_.begin(), classes_.end(), c) == classes_.end()) classes_.push_back(c);
    }
    for (std::uint32_t c : q_) {
      q_class_.push_back(static_cast<std::int32_t>(std::find(classes_.begin(), classes_.end(), c) -
                                                   classes_.begin()));
    }
  }

  Dfa run() {
    dfa_.transitions_.assign(256, Dfa::kDeadState);
    dfa_.distances_.push_back(Distance::at_least(d_ + 1));
    const std::uint32_t n = static_cast<std::uint32_t>(q_.size());
    CharState start;
    for (std::uint32_t i = 0; i <= n && i <= d_; ++i) {
      start.cur.push_back({i, static_cast<std::uint8_t>(i)});
    }
    start.best = static_cast<std::uint8_t>(d_ + 1);
    finish(start);
    dfa_.initial_ = state_id(std::move(start));
    while (!pending_.empty()) {
      auto [id, state] = std::move(pending_.front());
      pending_.pop_front();
      expand(id, state);
    }
    // The automaton lives as long as the query: give back the growth slack (up to 2x).
    dfa_.transitions_.shrink_to_fit();
    dfa_.distances_.shrink_to_fit();
    return std::move(dfa_);
  }

 private:
  bool is_dead(const CharState& s) const { return s.cur.empty() && s.prev.empty() && s.best > d_; }

  Distance distance_of(const CharState& s) const {
    if (prefix_) return s.best <= d_ ? Distance::exact(s.best) : Distance::at_least(d_ + 1);
    const auto n = static_cast<std::uint32_t>(q_.size());
    if (!s.cur.empty() && s.cur.back().i == n) return Distance::exact(s.cur.back().e);
    return Distance::at_least(d_ + 1);
  }

  // Records the best prefix distance and drops the entries that can no longer matter.
  void finish(CharState& s) const {
    const auto n = static_cast<std::uint32_t>(q_.size());
    if (prefix_) {
      if (!s.cur.empty() && s.cur.back().i == n) s.best = std::min(s.best, s.cur.back().e);
      const std::uint8_t limit = std::min<std::uint8_t>(s.best, d_ + 1);
      std::erase_if(s.cur, [&](const Entry& x) { return x.e >= limit; });
      std::erase_if(s.prev, [&](const Entry& x) { return x.e + 1 >= limit; });
    }
    if (s.prev.empty()) s.last_class = -1;
    if (s.last_class < 0) s.prev.clear();
  }

  // The row after one more key character of class c (-1: a character not in the query).
  CharState step(const CharState& s, std::int32_t c) const {
    const auto n = static_cast<std::uint32_t>(q_.size());
    const std::uint8_t inf = d_ + 1;
    std::uint32_t lo = UINT32_MAX, hi = 0;
    for (const Entry& x : s.cur) lo = std::min(lo, x.i), hi = std::max(hi, x.i + 1);
    for (const Entry& x : s.prev) lo = std::min(lo, x.i + 2), hi = std::max(hi, x.i + 2);
    CharState next;
    next.best = s.best;
    if (lo != UINT32_MAX) {
      hi = std::min(n, hi + d_);
      lo = std::min(lo, hi);
      std::vector<std::uint8_t> row(hi - lo + 1, inf);
      auto relax = [&](std::uint32_t i, std::uint32_t v) {
        if (i >= lo && i <= hi && v < row[i - lo]) row[i - lo] = static_cast<std::uint8_t>(v);
      };
      for (const Entry& x : s.cur) {
        relax(x.i, x.e + 1u);  // the key character is an insertion
        if (x.i < n) relax(x.i + 1, x.e + (q_class_[x.i] == c ? 0u : 1u));
      }
      if (c >= 0) {
        for (const Entry& x : s.prev) {
          // The key's last two characters are the query's next two, swapped.
          if (x.i + 2 <= n && q_class_[x.i] == c && q_class_[x.i + 1] == s.last_class) {
            relax(x.i + 2, x.e + 1u);
          }
        }
      }
      for (std::uint32_t i = lo; i < hi; ++i) {
        relax(i + 1, row[i - lo] + 1u);  // a query character deleted
      }
      for (std::uint32_t i = lo; i <= hi; ++i) {
        if (row[i - lo] <= d_) next.cur.push_back({i, row[i - lo]});
      }
    }
    if (transposition_ && c >= 0) {
      for (const Entry& x : s.cur) {
        if (x.e + 1 <= d_) next.prev.push_back(x);
      }
      next.last_class = c;
    }
    finish(next);
    return next;
  }

  std::uint32_t new_byte_state(Distance distance) {
    const auto id = static_cast<std::uint32_t>(dfa_.distances_.size());
    dfa_.distances_.push_back(distance);
    dfa_.transitions_.resize(dfa_.transitions_.size() + 256, Dfa::kDeadState);
    return id;
  }

  std::uint32_t state_id(CharState s) {
    if (is_dead(s)) return Dfa::kDeadState;
    std::string key = s.key();
    auto it = ids_.find(key);
    if (it != ids_.end()) return it->second;
    const std::uint32_t id = new_byte_state(distance_of(s));
    ids_.emplace(std::move(key), id);
    pending_.emplace_back(id, std::move(s));
    return id;
  }

  void set(std::uint32_t from, std::uint8_t byte, std::uint32_t to) {
    dfa_.transitions_[std::size_t{from} * 256 + byte] = to;
  }

  // The states reading `remaining` arbitrary continuation bytes, then landing on `target`.
  std::uint32_t any_continuation(std::uint32_t target, int remaining, Distance inside) {
    if (target == Dfa::kDeadState) return Dfa::kDeadState;
    if (remaining == 0) return target;
    const auto key = std::make_tuple(target, remaining, inside.kind, inside.value);
    if (auto it = continuation_.find(key); it != continuation_.end()) return it->second;
    const std::uint32_t next = any_continuation(target, remaining - 1, inside);
    const std::uint32_t id = new_byte_state(inside);
    for (int b = 0x80; b <= 0xBF; ++b) set(id, static_cast<std::uint8_t>(b), next);
    continuation_.emplace(key, id);
    return id;
  }

  struct TrieNode {
    std::uint32_t target = Dfa::kDeadState;  // for a whole character
    std::map<std::uint8_t, TrieNode> children;
  };

  // Byte transitions of a node of the query characters' UTF-8 trie at the given depth of a
  // character of total length len; bytes off the trie finish an unknown character.
  std::uint32_t trie_state(const TrieNode& node, int remaining, std::uint32_t other,
                           Distance inside) {
    const std::uint32_t id = new_byte_state(inside);
    const std::uint32_t rest = any_continuation(other, remaining - 1, inside);
    for (int b = 0x80; b <= 0xBF; ++b) set(id, static_cast<std::uint8_t>(b), rest);
    for (const auto& [byte, child] : node.children) {
      set(id, byte,
          remaining == 1 ? child.target : trie_state(child, remaining - 1, other, inside));
    }
    return id;
  }

  void expand(std::uint32_t id, const CharState& s) {
    // Only the classes of query characters near the row can act unlike any other character.
    std::vector<std::int32_t> near;
    for (const Entry& x : s.cur) {
      for (std::uint32_t i = x.i; i < x.i + d_ + 2u && i < q_.size(); ++i) {
        near.push_back(q_class_[i]);
      }
    }
    for (const Entry& x : s.prev) {
      for (std::uint32_t i = x.i; i < x.i + 2u && i < q_.size(); ++i) near.push_back(q_class_[i]);
    }
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());

    const std::uint32_t other = state_id(step(s, -1));
    const Distance inside =
        prefix_ && s.best <= d_ ? Distance::exact(s.best) : Distance::at_least(d_ + 1);
    std::map<std::uint8_t, TrieNode> by_lead;
    for (int b = 0; b < 0x80; ++b) set(id, static_cast<std::uint8_t>(b), other);
    for (std::int32_t c : near) {
      const std::uint32_t target = state_id(step(s, c));
      const std::uint32_t cp = classes_[static_cast<std::size_t>(c)];
      if (cp > 0x10FFFF) continue;  // a byte of invalid UTF-8: no key character equals it
      std::uint8_t bytes[4];
      const std::size_t len = regex::encode_utf8(cp, bytes);
      if (len == 1) {
        set(id, bytes[0], target);
        continue;
      }
      TrieNode* node = &by_lead[bytes[0]];
      for (std::size_t k = 1; k < len; ++k) node = &node->children[bytes[k]];
      node->target = target;
    }
    for (int b = 0xC2; b <= 0xF4; ++b) {
      const auto lead = static_cast<std::uint8_t>(b);
      const int more = continuation_count(lead);
      auto it = by_lead.find(lead);
      set(id, lead,
          it == by_lead.end() ? any_continuation(other, more, inside)
                              : trie_state(it->second, more, other, inside));
    }
  }

  std::vector<std::uint32_t> q_;
  std::vector<std::uint32_t> classes_;
  std::vector<std::int32_t> q_class_;
  std::uint8_t d_;
  bool transposition_;
  bool prefix_;
  Dfa dfa_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::map<std::tuple<std::uint32_t, int, Distance::Kind, std::uint8_t>, std::uint32_t>
      continuation_;
  std::deque<std::pair<std::uint32_t, CharState>> pending_;
};

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(std::uint8_t max_distance,
                                                         bool transposition_cost_one)
    : max_distance_(max_distance), transposition_cost_one_(transposition_cost_one) {
  if (max_distance > 2) throw std::invalid_argument("Levenshtein distance above 2");
}

Dfa LevenshteinAutomatonBuilder::build_dfa(std::string_view query) const {
  return build(query, false);
}

Dfa LevenshteinAutomatonBuilder::build_prefix_dfa(std::string_view query) const {
  return build(query, true);
}

Dfa LevenshteinAutomatonBuilder::build(std::string_view query, bool prefix) const {
  return DfaConstruction(decode_utf8(query), max_distance_, transposition_cost_one_, prefix).run();
}

}  // namespace wendrix_fst::levenshtein
