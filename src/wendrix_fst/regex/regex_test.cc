/*
 * Checks the regex engine at three levels: the compiled instruction listing, the errors for
 * refused patterns, and the accepted keys. Listings are read from the DFA's debug text and
 * compared line by line, so a change in code generation shows up there. Matching is tested on
 * hand-picked keys and against RE2 on terms and patterns drawn from seeded generators, with a full
 * match on both sides since keys are anchored. The last test runs a pattern over a transducer to
 * cover the automaton interface that searches use.
 */
#include "wendrix_fst/regex/regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "wendrix_fst/raw/builder.h"
#include "wendrix_fst/raw/stream.h"

namespace wendrix_fst::regex {
namespace {

constexpr std::size_t kTenMiB = 10485760;

// For patterns that must compile. EXPECT_TRUE records a failure without stopping, so value() is
// still called afterwards.
Regex compile(std::string_view pattern) {
  auto r = Regex::with_size_limit(kTenMiB, pattern);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().to_string());
  return std::move(r).value();
}

std::vector<std::string> program_lines(const Regex& r) {
  std::vector<std::string> lines;
  std::istringstream in(r.dfa().debug_string());
  // The debug text lists the program, a line of dashes, then the DFA states; reading stops at the
  // dashes.
  for (std::string line; std::getline(in, line) && line != "------------";) lines.push_back(line);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(RegexCompileTest, ProgramsOfSmallPatterns) {
  // Two required copies are followed by two optional ones, and each SPLIT may leave for the match
  // at 6.
  EXPECT_EQ(program_lines(compile("a{2,4}")),
            (Lines{"000 RANGE 61-61", "001 RANGE 61-61", "002 SPLIT 3, 6", "003 RANGE 61-61",
                   "004 SPLIT 5, 6", "005 RANGE 61-61", "006 Match"}));
  EXPECT_EQ(program_lines(compile("a{0}")), (Lines{"000 Match"}));
  // The loop jumps back to its SPLIT, which chooses between one more copy at 1 and the exit at 3.
  EXPECT_EQ(program_lines(compile("a*")),
            (Lines{"000 SPLIT 1, 3", "001 RANGE 61-61", "002 JUMP 0", "003 Match"}));
  EXPECT_EQ(program_lines(compile("é")),
            (Lines{"000 RANGE C3-C3", "001 RANGE A9-A9", "002 Match"}));
  // é is U+00E9, C3 A9 in UTF-8, so the range is split by encoded form: 61-7F as one byte, C2 with
  // 80-BF for U+0080 to U+00BF, and C3 with 80-A9 for U+00C0 to U+00E9.
  EXPECT_EQ(
      program_lines(compile("[a-é]")),
      (Lines{"000 SPLIT 1, 3", "001 RANGE 61-7F", "002 JUMP 9", "003 SPLIT 4, 7", "004 RANGE C2-C2",
             "005 RANGE 80-BF", "006 JUMP 9", "007 RANGE C3-C3", "008 RANGE 80-A9", "009 Match"}));
}

TEST(RegexCompileTest, DfaDebugTextListsStatesAndTransitions) {
  // State 0 is the set of instructions 1 and 3 behind the SPLIT. Both bytes lead to instruction 4,
  // so they share state 1, whose '*' marks it as accepting.
  const std::string text = compile("a|b").dfa().debug_string();
  EXPECT_EQ(text,
            "000 SPLIT 1, 3\n001 RANGE 61-61\n002 JUMP 4\n003 RANGE 62-62\n004 Match\n"
            "------------\n"
            "000  [1, 3]\n000   61 => 1\n000   62 => 1\n"
            "001* [4]\n");
}

// (?U)a* counts as lazy although no '?' is written, because the flag swaps greed. The byte class
// (?-u:[a-z]) parses and is refused later, while (?-u:\xFF) fails in the parser since its value is
// above 0x7F.
TEST(RegexCompileTest, RefusedConstructs) {
  struct Case {
    const char* pattern;
    Error::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"a+?", Error::Kind::kLazyRepetition,
       "Lazy reptition operators such as '+?' are not allowed."},
      {"(?U)a*", Error::Kind::kLazyRepetition,
       "Lazy reptition operators such as '+?' are not allowed."},
      {"^a", Error::Kind::kEmptyMatch,
       "Empty match operators are not allowed (hopefully temporary)."},
      {"a\\b", Error::Kind::kEmptyMatch,
       "Empty match operators are not allowed (hopefully temporary)."},
      {"a$", Error::Kind::kEmptyMatch,
       "Empty match operators are not allowed (hopefully temporary)."},
      {"(?-u:[a-z])", Error::Kind::kByteClass, "Byte literals are not allowed."},
      {"(?-u:\\w)", Error::Kind::kByteClass, "Byte literals are not allowed."},
      {"(?-u:\\xFF)", Error::Kind::kParseFailed, nullptr},
      {"(a", Error::Kind::kParseFailed, nullptr},
      {"a)", Error::Kind::kParseFailed, nullptr},
      {"*a", Error::Kind::kParseFailed, nullptr},
      {"a**", Error::Kind::kParseFailed, nullptr},
      {"[a", Error::Kind::kParseFailed, nullptr},
      {"a{3,2}", Error::Kind::kParseFailed, nullptr},
      {"\\1", Error::Kind::kParseFailed, nullptr},
      {"\\p{NoSuchProperty}", Error::Kind::kParseFailed, nullptr},
      {"[z-a]", Error::Kind::kParseFailed, nullptr},
  };
  for (const Case& c : cases) {
    auto r = Regex::with_size_limit(kTenMiB, c.pattern);
    // ASSERT stops the test here, since error() may be read only when there is no value.
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error().kind(), c.kind) << c.pattern << ": " << r.error().to_string();
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
}

TEST(RegexCompileTest, SizeAndStateLimits) {
  // 24 bytes per instruction before the final Match.
  EXPECT_TRUE(Regex::with_size_limit(24 * 4, "aaaa").has_value());
  // Five one-byte instructions take 5 * 24 = 120 bytes, over the limit of 96 that four fill
  // exactly.
  auto over = Regex::with_size_limit(24 * 4, "aaaaa");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "Compiled regex exceeds size limit of 96 bytes");

  auto states = Regex::with_size_limit(kTenMiB, "[a-z]{0,2000}");
  ASSERT_FALSE(states.has_value());
  EXPECT_EQ(states.error().kind(), Error::Kind::kStateLimit);
  EXPECT_EQ(states.error().to_string(), "Compiled regex exceeds size limit of 1000 states");
  // Each number of letters read needs its own state, so {0,998} takes 999 and {0,1000} takes 1001,
  // either side of the limit of 1000.
  EXPECT_TRUE(Regex::with_size_limit(kTenMiB, "[a-z]{0,998}").has_value());
  EXPECT_FALSE(Regex::with_size_limit(kTenMiB, "[a-z]{0,1000}").has_value());

  // Huge counts end quickly: at the size limit, or at once for an empty sub-expression.
  auto huge = Regex::with_size_limit(kTenMiB, "a{4000000000}");
  // The count is below the parser's cap of 4294967295, so it parses, and the compiler's size limit
  // is what stops it.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind(), Error::Kind::kProgramTooLarge);
  EXPECT_TRUE(Regex::with_size_limit(kTenMiB, "(?:){4000000000}").has_value());
}

TEST(RegexCompileTest, NestingIsBounded) {
  const auto nested = [](int n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  EXPECT_TRUE(Regex::with_size_limit(kTenMiB, nested(100)).has_value());
  // The parser has to return an error at its depth limit of 250 here instead of recursing 100000
  // levels deep.
  auto deep = Regex::with_size_limit(kTenMiB, nested(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), Error::Kind::kParseFailed);
  auto deep_class = Regex::with_size_limit(kTenMiB, std::string(100000, '[') + "a");
  ASSERT_FALSE(deep_class.has_value());
  EXPECT_EQ(deep_class.error().kind(), Error::Kind::kParseFailed);
}

TEST(RegexMatchTest, AnchoredMatching) {
  const Regex abc = compile("abc");
  EXPECT_TRUE(abc.matches("abc"));
  EXPECT_FALSE(abc.matches("abcd"));
  EXPECT_FALSE(abc.matches("xabc"));
  const Regex prefix = compile("ab.*");
  EXPECT_TRUE(prefix.matches("ab"));
  EXPECT_TRUE(prefix.matches("abzzé"));
  // '.' does not match a newline without the s flag, so the key dies at its third byte.
  EXPECT_FALSE(prefix.matches("ab\nc"));
  const Regex empty = compile("");
  EXPECT_TRUE(empty.matches(""));
  EXPECT_FALSE(empty.matches("a"));
  const Regex none = compile("a{0}");
  EXPECT_TRUE(none.matches(""));
  EXPECT_FALSE(none.matches("a"));
  // Dead stays dead.
  Regex::State s = abc.start();
  s = abc.accept(s, 'x');
  EXPECT_FALSE(abc.can_match(s));
  EXPECT_FALSE(abc.can_match(abc.accept(s, 'a')));
  const Regex inter = compile("[a-z&&[^aeiou]]+");
  EXPECT_TRUE(inter.matches("bcd"));
  EXPECT_FALSE(inter.matches("bad"));
  const Regex greek = compile("\\p{Greek}+");
  EXPECT_TRUE(greek.matches("αβγ"));
  EXPECT_FALSE(greek.matches("abc"));
  const Regex spaced = compile("(?x) a b # comment");
  EXPECT_TRUE(spaced.matches("ab"));
  EXPECT_FALSE(spaced.matches("a b"));
  const Regex word = compile("\\w+");
  EXPECT_TRUE(word.matches("naïve_1"));
  EXPECT_FALSE(word.matches("a b"));
}

// Up to six characters, possibly none. The small alphabet makes matches likely and mixes case
// pairs, two-byte letters and a newline, which a plain '.' must refuse.
std::string random_term(std::mt19937& rng) {
  static const std::vector<std::string> kAlphabet = {"a", "b", "c", "x", "y", "z",  "A", "B", "1",
                                                     "9", "é", "ü", "É", "ß", "\n", " ", "-", "α"};
  std::string t;
  const int len = rng() % 7;
  for (int i = 0; i < len; ++i) t += kAlphabet[rng() % kAlphabet.size()];
  return t;
}

// Acceptance against RE2's full match on random terms. The patterns avoid the perl classes,
// which RE2 keeps ASCII-only.
TEST(RegexMatchTest, AgreesWithRe2FullMatch) {
  const char* patterns[] = {
      "abc",
      "ab.*",
      "a{2,4}",
      "(a|b)*c",
      "[a-c]+x?",
      "[^a]*",
      "(?i)ab",
      "(?i)[a-c]é",
      "[a-é]+",
      "\\pL+",
      "\\p{Lu}\\PL*",
      "é|ü+",
      "(foo|bar){1,3}",
      "x*y*z*",
      "[[:digit:]]+a",
      "",
      "a|",
      "(?s).",
      ".",
      "[^\\n]*",
      "[a-z]{0,3}1",
      "((a|b)(c|x))+",
      "a?b?c?",
      "[\\x{61}-\\x{63}\\-]+",
      "\\x41|\\x{e9}",
      "(?i)É",
      "(?i:a)b|B",
      "[ -z]{2}",
      "ß+",
      "[α-ω]*z",
  };
  // The standard fixes the output of mt19937, so the seed gives the same terms on each run.
  std::mt19937 rng(2024);
  std::vector<std::string> terms;
  for (int i = 0; i < 3000; ++i) terms.push_back(random_term(rng));
  for (const char* p : patterns) {
    const Regex ours = compile(p);
    RE2 theirs(p);
    ASSERT_TRUE(theirs.ok()) << p << ": " << theirs.error();
    for (const std::string& t : terms) {
      ASSERT_EQ(ours.matches(t), RE2::FullMatch(t, theirs))
          << "pattern " << p << " term '" << t << "'";
    }
  }
}

std::string random_pattern(std::mt19937& rng, int depth) {
  static const char* kAtoms[] = {"a",    "b",     "é",      "A",      "1",
                                 ".",    "[ab]",  "[^a]",   "[a-zé]", "[^\\n1]",
                                 "\\pL", "(?i)a", "(?i:é)", "x",      "[[:digit:]]"};
  std::string p;
  const int parts = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < parts; ++i) {
    // About one part in three becomes a parenthesised pattern of lower depth; at depth 0 only the
    // fixed atoms are left, which ends the recursion.
    std::string atom = depth > 0 && rng() % 3 == 0 ? "(" + random_pattern(rng, depth - 1) + ")"
                                                   : kAtoms[rng() % std::size(kAtoms)];
    switch (rng() % 7) {
      case 0:
        atom += "*";
        break;
      case 1:
        atom += "+";
        break;
      case 2:
        atom += "?";
        break;
      case 3:
        // The lower count is 0 or 1 and the upper 1 or 2, so the range is never reversed.
        atom += "{" + std::to_string(rng() % 2) + "," + std::to_string(1 + rng() % 2) + "}";
        break;
      default:
        break;
    }
    p += atom;
  }
  if (depth > 0 && rng() % 4 == 0) p += "|" + random_pattern(rng, depth - 1);
  return p;
}

// Random patterns built from the constructs both engines share, against RE2 on random terms.
TEST(RegexMatchTest, RandomPatternsAgreeWithRe2) {
  std::mt19937 rng(77);
  std::vector<std::string> terms;
  for (int i = 0; i < 1000; ++i) terms.push_back(random_term(rng));
  int compared = 0;
  for (int round = 0; round < 150; ++round) {
    const std::string p = random_pattern(rng, 2);
    auto ours = Regex::with_size_limit(kTenMiB, p);
    // Random repetitions can need more DFA states than allowed; such patterns are skipped, and any
    // other error fails the test.
    if (!ours && ours.error().kind() == Error::Kind::kStateLimit) continue;
    ASSERT_TRUE(ours.has_value()) << p << ": " << ours.error().to_string();
    RE2 theirs(p);
    ASSERT_TRUE(theirs.ok()) << p;
    for (const std::string& t : terms) {
      ASSERT_EQ(ours->matches(t), RE2::FullMatch(t, theirs))
          << "pattern " << p << " term '" << t << "'";
    }
    ++compared;
  }
  // Keeps the skips above from emptying the test: over 100 of the 150 patterns must be compared.
  EXPECT_GT(compared, 100);
}

// A transducer walked through a regex yields exactly the terms that match, in order.
TEST(RegexMatchTest, DrivesTransducerStreams) {
  // In ascending byte order: é begins with C3, above 'x' (78), so "ébc" comes last. Each output is
  // the term's index.
  std::vector<std::string> terms = {"", "ab", "abc", "abd", "b", "ba", "bab", "xab", "ébc"};
  raw::Builder b = raw::Builder::memory();
  for (std::size_t i = 0; i < terms.size(); ++i) ASSERT_TRUE(b.insert(terms[i], i));
  const raw::Fst fst = raw::Fst::open(std::move(b).into_bytes().value()).value();
  const Regex re = compile("(a|é)b.?|b*");
  auto stream = raw::search(fst, re).into_stream();
  std::vector<std::pair<std::string, raw::Output>> got;
  while (auto item = stream.next()) {
    got.push_back({std::string(item->first.begin(), item->first.end()), item->second});
  }
  EXPECT_EQ(stream.error(), nullptr);
  using Want = std::vector<std::pair<std::string, raw::Output>>;
  EXPECT_EQ(got, (Want{{"", 0}, {"ab", 1}, {"abc", 2}, {"abd", 3}, {"b", 4}, {"ébc", 8}}));
  // le("b") keeps "b" itself and drops "ébc", and the order is reversed.
  auto backward = raw::search(fst, re).le("b").backward().into_stream();
  std::vector<std::string> back;
  while (auto item = backward.next()) back.emplace_back(item->first.begin(), item->first.end());
  EXPECT_EQ(back, (std::vector<std::string>{"b", "abd", "abc", "ab", ""}));
}

}  // namespace
}  // namespace wendrix_fst::regex
