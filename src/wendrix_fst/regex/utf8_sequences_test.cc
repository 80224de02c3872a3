/*
 * Checks utf8_sequences by comparing it with an encoder local to the test over the whole code
 * space. check_exact does this for one input range; the tests give it the full range, boundary
 * cases and four pseudo-random ranges. A last test pins the exact byte ranges for a small input.
 */
#include "wendrix_fst/regex/utf8_sequences.h"

#include <gtest/gtest.h>

#include <random>

namespace wendrix_fst::regex {
namespace {

// Does not call encode_utf8, so an error there shows up as a mismatch instead of cancelling out.
std::size_t encode_scalar(char32_t c, std::uint8_t* out) {
  if (c < 0x80) {
    out[0] = static_cast<std::uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = 0xC0 | (c >> 6);
    out[1] = 0x80 | (c & 0x3F);
    return 2;
  }
  if (c < 0x10000) {
    out[0] = 0xE0 | (c >> 12);
    out[1] = 0x80 | ((c >> 6) & 0x3F);
    out[2] = 0x80 | (c & 0x3F);
    return 3;
  }
  out[0] = 0xF0 | (c >> 18);
  out[1] = 0x80 | ((c >> 12) & 0x3F);
  out[2] = 0x80 | ((c >> 6) & 0x3F);
  out[3] = 0x80 | (c & 0x3F);
  return 4;
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The sequences match every encoding of a scalar in the range, none outside it, and the number
// of byte strings they match equals the number of scalars in the range, so they match nothing
// else (no invalid UTF-8, no overlaps).
void check_exact(char32_t first, char32_t last) {
  const auto seqs = utf8_sequences(first, last);
  // A range made only of surrogates has no sequences and would stop here, so callers need at least
  // one scalar value in it.
  ASSERT_FALSE(seqs.empty());
  std::uint64_t matched = 0;
  for (const auto& s : seqs) {
    std::uint64_t n = 1;
    // Multiplies the widths of the byte ranges: 0xC2 followed by 0x80-0xBF counts 1 * 64 = 64
    // strings.
    for (int i = 0; i < s.len; ++i) n *= s.ranges[i].hi - s.ranges[i].lo + 1u;
    matched += n;
  }
  std::uint64_t in_range = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_surrogate(c)) continue;
    std::uint8_t bytes[4];
    const std::size_t n = encode_scalar(c, bytes);
    int hits = 0;
    for (const auto& s : seqs) hits += s.matches(bytes, n) ? 1 : 0;
    const bool inside = c >= first && c <= last;
    in_range += inside ? 1 : 0;
    ASSERT_EQ(hits, inside ? 1 : 0) << std::hex << std::uint32_t{c} << " in "
                                    << std::uint32_t{first} << "-" << std::uint32_t{last};
  }
  EXPECT_EQ(matched, in_range);
}

TEST(Utf8SequencesTest, WholeRangeIsExact) { check_exact(0, 0x10FFFF); }

TEST(Utf8SequencesTest, BoundaryRangesAreExact) {
  const std::pair<char32_t, char32_t> cases[] = {
      {0x61, 0xE9},      {0x7F, 0x80},         {0x7FF, 0x800},    {0xD7FF, 0xE000},
      {0xFFFF, 0x10000}, {0x10FFFF, 0x10FFFF}, {0x1000, 0x1FFFF}, {0x123, 0x45678}};
  for (auto [a, b] : cases) check_exact(a, b);
  // The fixed seed gives the same ranges in every run.
  std::mt19937 rng(1);
  for (int i = 0; i < 4; ++i) {
    char32_t a = rng() % 0x110000, b = rng() % 0x110000;
    if (a > b) std::swap(a, b);
    check_exact(a, b);
  }
}

// The input 0x61-0xE9 splits into 0x61-0x7F, 0x80-0xBF and 0xC0-0xE9; the last two differ in their
// lead byte.
TEST(Utf8SequencesTest, AToEAcuteIsThreeSequences) {
  const auto seqs = utf8_sequences(U'a', U'\u00E9');
  ASSERT_EQ(seqs.size(), 3u);
  EXPECT_EQ(seqs[0].len, 1);
  EXPECT_EQ(seqs[0].ranges[0], (ByteRange{0x61, 0x7F}));
  EXPECT_EQ(seqs[1].len, 2);
  EXPECT_EQ(seqs[1].ranges[0], (ByteRange{0xC2, 0xC2}));
  EXPECT_EQ(seqs[1].ranges[1], (ByteRange{0x80, 0xBF}));
  EXPECT_EQ(seqs[2].ranges[0], (ByteRange{0xC3, 0xC3}));
  EXPECT_EQ(seqs[2].ranges[1], (ByteRange{0x80, 0xA9}));
}

}  // namespace
}  // namespace wendrix_fst::regex
