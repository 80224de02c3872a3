/*
 * Checks sort_terms against std::sort over the same terms. Each case goes through expect_sorted,
 * which builds a TermAddr per term with the input index as its addr, sorts them and follows addr
 * back to compare order and identity. Hand-written cases aim at the edges of the 8-byte prefix,
 * while random_terms adds large lists from fixed seeds. The TermAddr spans view the input strings,
 * so the input must stay unchanged until the comparison ends.
 */
#include "wendrix/indexer/term_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace wendrix::indexer {
namespace {

struct SortedTerm {
  std::uint32_t field;
  std::uint32_t path;
  std::string bytes;
  // std::string compares its chars as unsigned bytes and puts a prefix first, which is the order
  // sort_terms promises: "\x7f" comes before "\x80".
  friend bool operator<(const SortedTerm& a, const SortedTerm& b) {
    return std::tie(a.field, a.path, a.bytes) < std::tie(b.field, b.path, b.bytes);
  }
};

// Sorts the terms as a finishing segment does and checks the order against a plain
// lexicographic sort; addr carries each term's place in the input.
void expect_sorted(const std::string& name, std::vector<SortedTerm> input) {
  std::vector<postings::TermAddr> addrs;
  for (std::size_t i = 0; i < input.size(); ++i) {
    postings::TermAddr t;
    t.field = input[i].field;
    t.ordered_path_id = input[i].path;
    t.term = std::span(reinterpret_cast<const std::uint8_t*>(input[i].bytes.data()),
                       input[i].bytes.size());
    t.addr = wendrix_stacker::Addr(static_cast<std::uint32_t>(i));
    for (std::size_t b = 0; b < 8; ++b) {
      // Shifts in one byte a round, the first ending up highest, with zeros past the term's end:
      // "ab" gives 0x6162000000000000.
      t.prefix = t.prefix << 8 | (b < t.term.size() ? t.term[b] : 0);
    }
    addrs.push_back(t);
  }
  sort_terms(addrs);
  // Sorts a copy, because addr indexes the input in its first order and the spans point into its
  // strings.
  std::vector<SortedTerm> want = input;
  std::sort(want.begin(), want.end());
  // A fatal assertion returns from this helper alone, so the test still runs its next case.
  ASSERT_EQ(addrs.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const SortedTerm& got = input[addrs[i].addr.value()];
    ASSERT_EQ(got.field, want[i].field) << name << " at " << i;
    ASSERT_EQ(got.path, want[i].path) << name << " at " << i;
    ASSERT_EQ(got.bytes, want[i].bytes) << name << " at " << i;
    // Equal bytes are not enough: the pointer shows that a span stayed with its own addr, even
    // where several fields hold the same term.
    ASSERT_EQ(addrs[i].term.data(), reinterpret_cast<const std::uint8_t*>(got.bytes.data()))
        << name << " at " << i;
  }
}

// Distinct random terms over a small alphabet, so that long shared prefixes and terms that are
// prefixes of others are common.
std::vector<SortedTerm> random_terms(std::uint32_t seed, std::size_t count, std::size_t max_len,
                                     std::uint32_t fields, std::uint32_t paths, int alphabet) {
  std::mt19937 rng(seed);
  std::set<SortedTerm> seen;
  std::vector<SortedTerm> out;
  const std::string stem(static_cast<std::size_t>(rng() % 20), 'k');
  while (out.size() < count) {
    SortedTerm t{
        static_cast<std::uint32_t>(rng() % fields), static_cast<std::uint32_t>(rng() % paths), {}};
    // About half of the terms start with the stem of 0 to 19 bytes, so many differ only after the
    // cached prefix.
    if (rng() % 2 == 0) t.bytes = stem;
    const std::size_t len = rng() % (max_len + 1);
    for (std::size_t i = 0; i < len; ++i) t.bytes.push_back(static_cast<char>(rng() % alphabet));
    // sort_terms needs distinct terms, so a repeat is dropped and drawn again. The loop ends only
    // if the arguments allow at least count different terms.
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

TEST(TermSort, OrdersLikeLexicographicTermBytes) {
  const std::string zeros8(8, '\0');
  const std::string shared(40, 'x');
  std::vector<std::pair<std::string, std::vector<SortedTerm>>> cases = {
      {"empty", {}},
      {"one", {{3, 0, "a"}}},
      {"empty term first", {{0, 0, "b"}, {0, 0, ""}, {0, 0, "\x01"}}},
      // Zero bytes pad the cached prefix: the length decides among equal padded prefixes.
      {"zero padding",
       {{0, 0, std::string("ab\0", 3)},
        {0, 0, "ab"},
        {0, 0, std::string("ab\0\0", 4)},
        {0, 0, zeros8},
        {0, 0, zeros8 + '\0'},
        {0, 0, ""},
        {0, 0, std::string(1, '\0')}}},
      {"eight and nine bytes",
       {{0, 0, "abcdefgh"},
        {0, 0, "abcdefghi"},
        {0, 0, "abcdefgg"},
        {0, 0, "abcdefghh"},
        {0, 0, "abcdefgha"},
        {0, 0, "abcdefgi"}}},
      {"high bytes",
       {{0, 0, "\xff\xff\xff\xff\xff\xff\xff\xff\xff"},
        {0, 0, "\xff"},
        {0, 0, "\x7f"},
        {0, 0, "\x80\x00"},
        {0, 0, "\xff\xff\xff\xff\xff\xff\xff\xff"}}},
      {"long shared prefix",
       {{0, 0, shared + "b"},
        {0, 0, shared},
        {0, 0, shared + "a"},
        {0, 0, shared + "ab"},
        {0, 0, shared.substr(0, 17)},
        {0, 0, shared.substr(0, 16)},
        {0, 0, shared + '\0'}}},
      {"fields and paths first",
       {{2, 0, "a"}, {1, 5, "a"}, {1, 2, "z"}, {1, 2, "a"}, {0, 9, "b"}, {7, 0, ""}, {1, 5, ""}}},
      {"same term in every field", {{4, 0, "t"}, {0, 0, "t"}, {2, 0, "t"}, {1, 0, "t"}}},
  };
  cases.push_back({"random short", random_terms(1, 3000, 12, 1, 1, 3)});
  cases.push_back({"random long", random_terms(2, 3000, 70, 1, 1, 2)});
  cases.push_back({"random fields and paths", random_terms(3, 5000, 20, 5, 4, 256)});
  for (auto& [name, terms] : cases) expect_sorted(name, std::move(terms));
}

}  // namespace
}  // namespace wendrix::indexer
