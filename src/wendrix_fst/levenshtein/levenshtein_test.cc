// Levenshtein automata against a brute-force optimal-string-alignment distance, in plain and
// prefix mode, over words of one-, two- and three-byte characters.

#include "wendrix_fst/levenshtein/levenshtein.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "wendrix_fst/levenshtein/osa_distance.h"

namespace wendrix_fst::levenshtein {
namespace {

const std::vector<std::string> kAlphabet = {"a", "b", "c", "\xC3\xA9", "\xE6\x97\xA5"};

std::string random_word(std::mt19937_64& rng, std::size_t min_len, std::size_t max_len) {
  const std::size_t len = min_len + rng() % (max_len - min_len + 1);
  std::string w;
  for (std::size_t i = 0; i < len; ++i) w += kAlphabet[rng() % kAlphabet.size()];
  return w;
}

TEST(LevenshteinTest, AcceptsExactlyTheKeysWithinTheDistance) {
  std::mt19937_64 rng(82);
  std::vector<std::string> dictionary;
  for (int i = 0; i < 300; ++i) dictionary.push_back(random_word(rng, 0, 8));
  // Keys with characters outside the query's alphabet, and the empty key.
  dictionary.push_back("");
  dictionary.push_back("x\xC3\xA8y");
  dictionary.push_back(
      "\xF0\x9F\x98\x80"
      "ab");
  for (std::uint8_t d = 0; d <= 2; ++d) {
    for (bool transposition : {false, true}) {
      const LevenshteinAutomatonBuilder builder(d, transposition);
      for (int round = 0; round < 25; ++round) {
        const std::string query = random_word(rng, 1, 8);
        for (bool prefix : {false, true}) {
          const Dfa dfa = prefix ? builder.build_prefix_dfa(query) : builder.build_dfa(query);
          for (const std::string& key : dictionary) {
            SCOPED_TRACE("query " + query + ", key " + key + ", d " + std::to_string(d) +
                         (transposition ? ", transposition" : "") + (prefix ? ", prefix" : ""));
            const unsigned want = brute_distance(query, key, transposition, prefix);
            const std::uint32_t s = dfa.eval(key);
            ASSERT_EQ(dfa.is_match(s), want <= d);
            const Distance got = dfa.distance(s);
            if (want <= d) {
              ASSERT_EQ(got, Distance::exact(static_cast<std::uint8_t>(want)));
            } else {
              ASSERT_FALSE(got.is_exact());
              ASSERT_LE(got.value, want);
            }
            // The dead state is reached only when no continuation can match: in prefix mode a
            // match never dies, and a live key can always be completed by the query itself.
            if (s == Dfa::kDeadState) {
              ASSERT_GT(brute_distance(query, key + query, transposition, prefix), d);
            }
          }
        }
      }
    }
  }
}

TEST(LevenshteinTest, TranspositionCountsOneEditOnlyWithTheFlag) {
  struct Case {
    const char* query;
    const char* key;
    std::uint8_t distance;
    bool with_flag;
    bool without_flag;
  };
  const Case cases[] = {
      {"abcd", "bacd", 1, true, false},   // one swap
      {"abcd", "bacd", 2, true, true},    // two edits without the flag
      {"abcd", "badd", 2, true, false},   // a swap and a substitution
      {"abcd", "badx", 2, false, false},  // a swap and two substitutions
      {"\xC3\xA9\xE6\x97\xA5", "\xE6\x97\xA5\xC3\xA9", 1, true, false},  // multi-byte swap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.key + " at " + std::to_string(c.distance));
    const Dfa with = LevenshteinAutomatonBuilder(c.distance, true).build_dfa(c.query);
    const Dfa without = LevenshteinAutomatonBuilder(c.distance, false).build_dfa(c.query);
    EXPECT_EQ(with.is_match(with.eval(c.key)), c.with_flag);
    EXPECT_EQ(without.is_match(without.eval(c.key)), c.without_flag);
  }
}

TEST(LevenshteinTest, PrefixModeAndDeadState) {
  const Dfa dfa = LevenshteinAutomatonBuilder(1, true).build_prefix_dfa("abc");
  for (const char* key : {"abc", "abd", "abcdef", "ab", "xbcz"}) {
    EXPECT_TRUE(dfa.is_match(dfa.eval(key))) << key;
  }
  EXPECT_FALSE(dfa.is_match(dfa.eval("xyz")));
  EXPECT_EQ(dfa.eval("xyz"), Dfa::kDeadState);
  EXPECT_EQ(dfa.transition(Dfa::kDeadState, 'a'), Dfa::kDeadState);
  // A byte that starts no UTF-8 character leads nowhere.
  EXPECT_EQ(dfa.eval("\xFF"), Dfa::kDeadState);
  const Dfa zero = LevenshteinAutomatonBuilder(0, false).build_dfa("ab");
  EXPECT_TRUE(zero.is_match(zero.eval("ab")));
  EXPECT_FALSE(zero.is_match(zero.eval("abc")));
  EXPECT_EQ(zero.eval("b"), Dfa::kDeadState);
}

// States grow with the text's length, not with its square: a long user text stays cheap.
TEST(LevenshteinTest, StatesStayLinearInTheTextLength) {
  std::mt19937_64 rng(3);
  for (std::size_t len : {50u, 400u}) {
    const std::string text = random_word(rng, len, len);
    for (bool prefix : {false, true}) {
      const Dfa dfa = prefix ? LevenshteinAutomatonBuilder(2, true).build_prefix_dfa(text)
                             : LevenshteinAutomatonBuilder(2, true).build_dfa(text);
      EXPECT_LT(dfa.num_states(), 200 * len) << len;
      EXPECT_TRUE(dfa.is_match(dfa.eval(text)));
    }
  }
}

}  // namespace
}  // namespace wendrix_fst::levenshtein
