#include "wendrix/indexer/term_sort.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

namespace wendrix::indexer {
namespace {

// A term at one depth of the sort: the 8 term bytes from the depth, big-endian and zero-padded,
// and the bytes left there capped at 9. Two terms ordered by (chunk, rest) are in term order,
// except when both have more than 8 bytes left: only those go on to the next 8 bytes.
struct TermSortKey {
  std::uint64_t chunk;
  std::uint32_t rest;
  std::uint32_t index;
};
static_assert(sizeof(TermSortKey) == 16);

std::uint64_t term_chunk_at(std::span<const std::uint8_t> term, std::size_t depth) {
  std::uint8_t bytes[8] = {};
  std::memcpy(bytes, term.data() + depth, std::min<std::size_t>(term.size() - depth, 8));
  std::uint64_t v;
  std::memcpy(&v, bytes, 8);
  return __builtin_bswap64(v);
}

bool term_key_less(const TermSortKey& a, const TermSortKey& b) {
  return a.chunk != b.chunk ? a.chunk < b.chunk : a.rest < b.rest;
}

// Orders keys by (chunk, rest) a byte at a time, least significant first; a byte all keys share
// costs no pass. Cheaper than comparisons from a few hundred keys on.
void radix_sort_keys(std::span<TermSortKey> keys, std::vector<TermSortKey>& scratch) {
  constexpr std::size_t kDigits = 9;  // rest, then the chunk's bytes from the lowest
  const auto digit = [](const TermSortKey& k, std::size_t d) -> std::size_t {
    return d == 0 ? k.rest : (k.chunk >> (8 * (d - 1))) & 0xFF;
  };
  std::vector<std::array<std::uint32_t, 256>> counts(kDigits);
  for (auto& c : counts) c.fill(0);
  for (const TermSortKey& k : keys) {
    ++counts[0][k.rest];
    for (std::size_t d = 1; d < kDigits; ++d) ++counts[d][(k.chunk >> (8 * (d - 1))) & 0xFF];
  }
  scratch.resize(keys.size());
  std::span<TermSortKey> from = keys;
  std::span<TermSortKey> to(scratch);
  for (std::size_t d = 0; d < kDigits; ++d) {
    std::array<std::uint32_t, 256>& c = counts[d];
    if (c[digit(from[0], d)] == keys.size()) continue;
    std::uint32_t at = 0;
    for (std::uint32_t& v : c) at += std::exchange(v, at);
    for (const TermSortKey& k : from) to[c[digit(k, d)]++] = k;
    std::swap(from, to);
  }
  if (from.data() != keys.data()) std::copy(from.begin(), from.end(), keys.begin());
}

// Sorts keys[begin, end), whose terms agree on their first depth bytes, one 8-byte chunk at a time;
// a run agreeing on the chunk too goes on to the next one.
void sort_term_group(const std::vector<postings::TermAddr>& terms, std::vector<TermSortKey>& keys,
                     std::size_t begin, std::size_t end) {
  struct Range {
    std::size_t begin, end, depth;
  };
  constexpr std::size_t kRadixMin = 512;
  std::vector<TermSortKey> scratch;
  std::vector<Range> todo{{begin, end, 0}};
  while (!todo.empty()) {
    const Range r = todo.back();
    todo.pop_back();
    if (r.depth == 0) {
      for (std::size_t i = r.begin; i < r.end; ++i) {
        const postings::TermAddr& t = terms[keys[i].index];
        keys[i].chunk = t.prefix;
        keys[i].rest = static_cast<std::uint32_t>(std::min<std::size_t>(t.term.size(), 9));
      }
    } else {
      // The terms of a run lie anywhere in the arena: their bytes are fetched a few keys ahead.
      constexpr std::size_t kAhead = 8;
      for (std::size_t i = r.begin; i < r.end; ++i) {
        if (i + kAhead < r.end)
          __builtin_prefetch(terms[keys[i + kAhead].index].term.data() + r.depth);
        const postings::TermAddr& t = terms[keys[i].index];
        keys[i].chunk = term_chunk_at(t.term, r.depth);
        keys[i].rest =
            static_cast<std::uint32_t>(std::min<std::size_t>(t.term.size() - r.depth, 9));
      }
    }
    if (r.end - r.begin >= kRadixMin) {
      radix_sort_keys(std::span(keys).subspan(r.begin, r.end - r.begin), scratch);
    } else {
      std::sort(keys.begin() + r.begin, keys.begin() + r.end, term_key_less);
    }
    for (std::size_t i = r.begin; i < r.end;) {
      std::size_t j = i + 1;
      while (j < r.end && keys[j].chunk == keys[i].chunk && keys[j].rest == keys[i].rest) ++j;
      if (j - i > 1 && keys[i].rest == 9) todo.push_back({i, j, r.depth + 8});
      i = j;
    }
  }
}

}  // namespace

void sort_terms(std::vector<postings::TermAddr>& terms) {
  const std::size_t n = terms.size();
  if (n < 2) return;
  // Fields are few and small: the keys are laid out by field first, in term collection order.
  std::uint32_t max_field = 0;
  for (const postings::TermAddr& t : terms) max_field = std::max(max_field, t.field);
  std::vector<std::size_t> starts(std::size_t{max_field} + 2, 0);
  for (const postings::TermAddr& t : terms) ++starts[std::size_t{t.field} + 1];
  for (std::size_t f = 1; f < starts.size(); ++f) starts[f] += starts[f - 1];
  std::vector<TermSortKey> keys(n);
  {
    std::vector<std::size_t> at(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      keys[at[terms[i].field]++].index = static_cast<std::uint32_t>(i);
  }
  for (std::size_t f = 0; f + 1 < starts.size(); ++f) {
    const std::size_t begin = starts[f];
    const std::size_t end = starts[f + 1];
    if (end - begin < 2) continue;
    const auto path_of = [&](const TermSortKey& k) { return terms[k.index].ordered_path_id; };
    const bool one_path =
        std::all_of(keys.begin() + begin, keys.begin() + end,
                    [&](const TermSortKey& k) { return path_of(k) == path_of(keys[begin]); });
    if (one_path) {
      sort_term_group(terms, keys, begin, end);
      continue;
    }
    std::sort(keys.begin() + begin, keys.begin() + end,
              [&](const TermSortKey& a, const TermSortKey& b) { return path_of(a) < path_of(b); });
    for (std::size_t i = begin; i < end;) {
      std::size_t j = i + 1;
      while (j < end && path_of(keys[j]) == path_of(keys[i])) ++j;
      sort_term_group(terms, keys, i, j);
      i = j;
    }
  }
  // A gather into a new array: its loads do not wait on each other, as a walk along the
  // permutation's cycles would.
  std::vector<postings::TermAddr> sorted;
  sorted.reserve(n);
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&terms[keys[i + kAhead].index]);
    sorted.push_back(terms[keys[i].index]);
  }
  terms.swap(sorted);
}

}  // namespace wendrix::indexer
