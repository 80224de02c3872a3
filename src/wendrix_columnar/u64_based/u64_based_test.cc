/*
 * Exercises the u64 column codecs end to end: encode turns values into bytes, load turns the bytes
 * into a column, and its reads are compared with the input. A second, independent decoder reads
 * the same bytes, so a mistake shared by writer and reader still shows. Smaller tests pin what the
 * codecs build on: exact division, column stats and fitted lines. The last tests damage or shorten
 * encoded bytes and expect loading to refuse them or to stay in bounds. Random inputs use fixed
 * seeds, so a failing case repeats.
 */
#include "wendrix_columnar/u64_based/u64_based.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wendrix_columnar/test_util.h"
#include "wendrix_columnar/u64_based/divider.h"
#include "wendrix_common/vint.h"

namespace wendrix_columnar {
namespace {

using testing::hex;
using testing::owned;
using testing::unhex;
using wendrix_common::IoErrorKind;
using wendrix_common::VecWriter;

// Returns the whole serialised column, codec byte first. GoogleTest evaluates the streamed text
// only when the check fails, so error() is not reached on success.
std::vector<std::uint8_t> encode(const std::vector<std::uint64_t>& values,
                                 std::span<const CodecType> codecs) {
  VecWriter out;
  auto done = serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values), codecs, out);
  EXPECT_TRUE(done.has_value()) << done.error().to_string();
  return std::move(out).take();
}

// Gives null after recording a failure, since ASSERT_ macros cannot be used in a function that
// returns a value. Where the bytes might not load, check the pointer before using it.
std::shared_ptr<const ColumnValues<std::uint64_t>> load(std::vector<std::uint8_t> bytes) {
  auto column = load_u64_based_column_values<std::uint64_t>(owned(std::move(bytes)));
  EXPECT_TRUE(column.has_value()) << column.error().to_string();
  return column ? *column : nullptr;
}

// A decoder written from the byte layout alone, reading the packed stream bit by bit.
class NaiveDecoder {
 public:
  explicit NaiveDecoder(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  // Moves pos_ on without resetting it, so an instance decodes its column once. The header is the
  // same for each codec: codec byte, then min, gcd, amplitude and row count as VInts. The
  // amplitude is already divided by the gcd: for 10, 20, 30 it is (30 - 10) / 10 = 2.
  std::vector<std::uint64_t> decode() {
    const std::uint8_t codec = bytes_[pos_++];
    const std::uint64_t min = vint();
    const std::uint64_t gcd = vint();
    const std::uint64_t amplitude = vint();
    const std::uint64_t n = vint();
    std::vector<std::uint64_t> out;
    // Bitpacked rows hold (value - min) / gcd. With min 10, gcd 10 and width 2, the data byte 0x24
    // yields 0, 1, 2 from its low bits up, which decode to 10, 20, 30.
    if (codec == 0) {
      const unsigned w = width(amplitude);
      const std::size_t start_bit = pos_ * 8;
      for (std::uint64_t i = 0; i < n; ++i) out.push_back(min + gcd * bits(start_bit + i * w, w));
    } else if (codec == 1) {
      // The linear codec fits its line to the raw values, so min and gcd are read past but not
      // applied. The width is stored as a byte because residuals do not follow from the amplitude.
      const std::uint64_t slope = vint();
      const std::uint64_t intercept = vint();
      const unsigned w = bytes_[pos_++];
      const std::size_t start_bit = pos_ * 8;
      for (std::uint64_t i = 0; i < n; ++i) {
        out.push_back(eval(slope, intercept, i) + bits(start_bit + i * w, w));
      }
    } else {
      // The block entries sit behind the packed data, with their byte length in the last four
      // bytes. The start of the packed data must be saved before pos_ jumps to the entries.
      std::uint32_t entries_len;
      std::memcpy(&entries_len, bytes_.data() + bytes_.size() - 4, 4);
      const std::size_t data_start = pos_;
      pos_ = bytes_.size() - 4 - entries_len;
      std::size_t bit = data_start * 8;
      // Two positions advance side by side: pos_ through the entries and bit through the packed
      // stream. The line's x restarts at 0 in each block.
      for (std::uint64_t b = 0; b * 512 < n; ++b) {
        const std::uint64_t slope = vint();
        const std::uint64_t intercept = vint();
        const unsigned w = bytes_[pos_++];
        for (std::uint64_t j = 0; j < 512 && b * 512 + j < n; ++j) {
          const std::uint64_t u = eval(slope, intercept, j) + bits(bit, w);
          // Blocks need no padding between them: 512 values of w bits fill exactly 64 * w bytes,
          // and only the last block can be shorter.
          bit += w;
          // Blockwise lines are fitted to normalised values, so gcd and min apply to line plus
          // residual, not to the residual alone.
          out.push_back(u * gcd + min);
        }
      }
    }
    return out;
  }

 private:
  // Smallest width that holds v, 0 for 0, with 57 to 63 raised to 64: 2^60 needs 61 bits and so
  // gets 64. The test w < 64 comes first because shifting a 64-bit value by 64 is undefined.
  static unsigned width(std::uint64_t v) {
    unsigned w = 0;
    while (w < 64 && (v >> w) != 0) ++w;
    return w > 56 ? 64 : w;
  }
  // The slope is signed fixed point with 32 fraction bits, and the sum wraps modulo 2^64. The
  // shift rounds down, not towards zero: slope -(10 << 32) - 1 at x = 1 contributes -11.
  static std::uint64_t eval(std::uint64_t slope, std::uint64_t intercept, std::uint64_t x) {
    // Multiplied in 128 bits because overflow of a signed 64-bit product is undefined.
    const __int128 product =
        static_cast<__int128>(static_cast<std::int64_t>(slope)) * static_cast<__int128>(x);
    // Only the low 64 bits of the product count, then an arithmetic shift.
    const std::int64_t low = static_cast<std::int64_t>(static_cast<std::uint64_t>(product));
    return intercept + static_cast<std::uint64_t>(low >> 32);
  }
  // Seven bits a byte, lowest group first, with the top bit marking the last byte: 0x2c 0x82 gives
  // 44 + (2 << 7) = 300. The loop ends only on such a byte, so the input must be well formed.
  std::uint64_t vint() {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t b = bytes_[pos_++];
      // Widened before the shift, since later groups land above bit 31.
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (b & 0x80) return v;
    }
  }
  // Bits count from the lowest bit of each byte, and the first one read becomes bit 0 of the
  // result. Width 0 touches no byte and gives 0.
  std::uint64_t bits(std::size_t first_bit, unsigned w) const {
    std::uint64_t v = 0;
    for (unsigned k = 0; k < w; ++k) {
      const std::size_t bit = first_bit + k;
      if ((bytes_[bit / 8] >> (bit % 8)) & 1) v |= std::uint64_t{1} << k;
    }
    return v;
  }

  // Held by reference, so the vector must outlive the decoder.
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
};

TEST(DividerTest, DividesExactlyForEveryDivisorShape) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> divisors = {1,          2,
                                         3,          5,
                                         7,          10,
                                         641,        (1ull << 32) - 1,
                                         1ull << 32, (1ull << 63) - 1,
                                         1ull << 63, (1ull << 63) + 1,
                                         ~0ull - 1,  ~0ull};
  // The shift binds tighter than the or, so the final 1 keeps a divisor from being 0. Shifting by
  // a random amount spreads the divisors over short and long bit lengths.
  for (int i = 0; i < 200; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
  for (std::uint64_t d : divisors) {
    const DividerU64 divider(d);
    // Quotients step at multiples of d, so both sides of d are tried. d + 1 and 2 * d may wrap,
    // which merely gives another valid dividend.
    for (std::uint64_t n :
         std::vector<std::uint64_t>{0, 1, d - 1, d, d + 1, 2 * d, ~0ull, ~0ull - 1}) {
      ASSERT_EQ(divider.divide(n), n / d) << n << " / " << d;
    }
    for (int k = 0; k < 200; ++k) {
      const std::uint64_t n = rng() >> (rng() % 64);
      ASSERT_EQ(divider.divide(n), n / d) << n << " / " << d;
    }
  }
}

TEST(ColumnStatsTest, GcdOfDifferencesAndBounds) {
  struct Case {
    std::vector<std::uint64_t> values;
    ColumnStats stats;
  };
  // Stats are listed as gcd, min, max, row count. The gcd is over differences, not values: 100,
  // 106, 115 are 6 and 9 apart, giving 3. With no nonzero difference it is 1, which keeps division
  // by it possible.
  const Case cases[] = {
      {{}, {1, 0, 0, 0}},
      {{7, 7, 7}, {1, 7, 7, 3}},
      {{10, 20, 30}, {10, 10, 30, 3}},
      {{30, 10, 20}, {10, 10, 30, 3}},
      {{0, 1ull << 60}, {1ull << 60, 0, 1ull << 60, 2}},
      {{0, 1, 1ull << 60}, {1, 0, 1ull << 60, 3}},
      {{100, 106, 115}, {3, 100, 115, 3}},
      {{~0ull, 0}, {~0ull, 0, ~0ull, 2}},
  };
  for (const Case& c : cases) {
    StatsCollector collector;
    for (auto v : c.values) collector.collect(v);
    EXPECT_EQ(collector.stats(), c.stats) << ::testing::PrintToString(c.values);
    VecWriter out;
    ASSERT_TRUE(c.stats.serialize(out).has_value());
    EXPECT_EQ(out.bytes().size(), c.stats.num_bytes());
    wendrix_common::Bytes in(out.bytes());
    // The bytes carry the amplitude rather than max, so equality here also proves that max is
    // rebuilt: 10 + 10 * 2 = 30 for the third case.
    auto back = ColumnStats::deserialize(in);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.stats);
  }
}

TEST(LineTest, TrainsRisingAndFallingLines) {
  const std::vector<std::uint64_t> rising = {10, 20, 30, 40};
  const Line up = Line::train(rising);
  EXPECT_EQ(up.slope, 10ull << 32);
  EXPECT_EQ(up.intercept, 10u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rising[i] - up.eval(i), 0u);

  const std::vector<std::uint64_t> falling = {40, 30, 20, 10};
  const Line down = Line::train(falling);
  // This is -(10 << 32) - 1, slightly steeper than -10 a row. At i = 1 the product rounds down to
  // -11, so eval gives 29 against 30 and leaves residual 1; at i = 0 the product is 0 and the fit
  // is exact.
  EXPECT_EQ(down.slope, ~(10ull << 32));
  EXPECT_EQ(down.intercept, 40u);
  const std::uint64_t residuals[] = {0, 1, 1, 1};
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(falling[i] - down.eval(i), residuals[i]) << i;
  // A negative slope has its top bit set: ten VInt bytes.
  EXPECT_EQ(down.num_bytes(), 10u + 1u);

  // A single value has no slope to fit; the zero line leaves the whole value as its residual.
  EXPECT_EQ(Line::train(std::vector<std::uint64_t>{12345}), (Line{0, 0}));
}

TEST(LineTest, ResidualsAreNeverNegative) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 2 + rng() % 600;
    std::vector<std::uint64_t> ys(n);
    const std::uint64_t base = rng();
    // Steps run from -1000 to 1000. The base is any 64-bit number, so a sequence may wrap past
    // either end and the sums hold modulo 2^64.
    const std::int64_t step = static_cast<std::int64_t>(rng() % 2001) - 1000;
    for (std::size_t i = 0; i < n; ++i) {
      ys[i] = base + static_cast<std::uint64_t>(step * static_cast<std::int64_t>(i)) +
              rng() % (1 + round % 50);
    }
    const Line line = Line::train(ys);
    // A line above a value would make the unsigned difference wrap to nearly 2^64, so bounding the
    // maximum also catches negative residuals.
    std::uint64_t spread_max = 0;
    for (std::uint32_t i = 0; i < n; ++i) spread_max = std::max(spread_max, ys[i] - line.eval(i));
    // Residuals stay within the noise plus the slope rounding, far below any wrap-around.
    EXPECT_LT(spread_max, 1ull << 20) << round;
  }
}

TEST(U64CodecTest, MustShowEncodings) {
  struct Case {
    std::vector<std::uint64_t> values;
    std::string hex;
  };
  // Bytes read as codec, min, gcd, amplitude, row count, then data. An empty column still stores
  // gcd 1 (0x81).
  const Case cases[] = {
      {{}, "00 80 81 80 80"},
      {{10, 20, 30}, "00 8a 8a 82 83 24"},
      // Width 0: the stats alone.
      {{7, 7, 7, 7, 7, 7, 7}, "00 87 81 80 87"},
  };
  for (const Case& c : cases) {
    const auto bytes = encode(c.values, kDefaultCodecs);
    EXPECT_EQ(hex(bytes), c.hex);
    auto column = load(bytes);
    ASSERT_TRUE(column);
    ASSERT_EQ(column->num_vals(), c.values.size());
    for (std::uint32_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(column->get_val(i), c.values[i]);
  }
}

// Stats and estimator see the same values, and the estimate is asked for only after finalize() and
// with complete stats. An empty result means the codec cannot take these values.
std::optional<std::uint64_t> estimate_of(CodecType codec, const std::vector<std::uint64_t>& vs) {
  auto e = estimator(codec);
  StatsCollector stats;
  for (auto v : vs) {
    stats.collect(v);
    e->collect(v);
  }
  e->finalize();
  return e->estimate(stats.stats());
}

TEST(U64CodecTest, EstimatesAndCodecChoice) {
  // Estimates leave out the codec byte. Both codecs pay 4 bytes for the empty stats, and blockwise
  // adds its 4-byte length field.
  EXPECT_EQ(estimate_of(CodecType::kBitpacked, {}), 4u);
  EXPECT_EQ(estimate_of(CodecType::kBlockwiseLinear, {}), 8u);
  EXPECT_EQ(estimate_of(CodecType::kLinear, {}), std::nullopt);
  // Bitpacked: 4 stats bytes plus 3 * 2 bits in one byte. Blockwise: 4 + 4 plus a 7-byte entry, as
  // the normalised slope 1 << 32 takes five VInt bytes and intercept and width take one each.
  EXPECT_EQ(estimate_of(CodecType::kBitpacked, {10, 20, 30}), 5u);
  EXPECT_EQ(estimate_of(CodecType::kBlockwiseLinear, {10, 20, 30}), 15u);

  // The linear line is trained only once 512 values have arrived.
  std::vector<std::uint64_t> ramp;
  for (std::uint64_t i = 0; i < 511; ++i) ramp.push_back(1000000 + 977 * i);
  EXPECT_EQ(estimate_of(CodecType::kLinear, ramp), std::nullopt);
  // The first byte shows which codec won: 0 bitpacked, 1 linear, 2 blockwise. The 512th row is
  // what lets linear compete.
  EXPECT_EQ(encode(ramp, kStartOffsetCodecs)[0], 0);
  ramp.push_back(1000000 + 977 * 511);
  EXPECT_TRUE(estimate_of(CodecType::kLinear, ramp).has_value());
  EXPECT_EQ(encode(ramp, kStartOffsetCodecs)[0], 1);
  EXPECT_EQ(encode(ramp, kDefaultCodecs)[0], 2);

  // 0..=16: 17 values of 5 bits (11 bytes) against one exact line (7 entry bytes + 4): a tie,
  // which the codec earlier in the list wins.
  std::vector<std::uint64_t> tie;
  for (std::uint64_t i = 0; i <= 16; ++i) tie.push_back(i);
  ASSERT_EQ(estimate_of(CodecType::kBitpacked, tie), estimate_of(CodecType::kBlockwiseLinear, tie));
  // Both orders are tried, because a fixed preference for one codec would pass with a single
  // order.
  const CodecType blockwise_first[] = {CodecType::kBlockwiseLinear, CodecType::kBitpacked};
  EXPECT_EQ(encode(tie, kDefaultCodecs)[0], 0);
  EXPECT_EQ(encode(tie, blockwise_first)[0], 2);
}

TEST(U64CodecTest, WidthsFollowTheAmplitude) {
  // 0, 1, 2^60: width 64, eight bytes a value. 0 and 2^60: gcd 2^60, width 1.
  const CodecType bitpacked[] = {CodecType::kBitpacked};
  const std::vector<std::uint64_t> three = {0, 1, 1ull << 60};
  auto bytes = encode(three, bitpacked);
  wendrix_common::Bytes in(bytes);
  in = in.subspan(1);
  // deserialize moves in past the stats, so in.size() then counts the packed data alone.
  auto stats = ColumnStats::deserialize(in);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->gcd, 1u);
  EXPECT_EQ(bit_width(stats->amplitude()), 64);
  EXPECT_EQ(in.size(), 24u);
  auto column = load(bytes);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(column->get_val(i), three[i]);

  const std::vector<std::uint64_t> two = {0, 1ull << 60};
  bytes = encode(two, bitpacked);
  in = wendrix_common::Bytes(bytes).subspan(1);
  stats = ColumnStats::deserialize(in);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->gcd, 1ull << 60);
  EXPECT_EQ(stats->amplitude(), 1u);
  EXPECT_EQ(bit_width(stats->amplitude()), 1);
  // Two 1-bit values share one byte.
  EXPECT_EQ(in.size(), 1u);
}

TEST(U64CodecTest, BlockwiseSecondBlockStartsAfterWholeFirstBlock) {
  std::vector<std::uint64_t> values;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 512; ++i) values.push_back(rng() % 1000);
  values.push_back(123456);
  const CodecType blockwise[] = {CodecType::kBlockwiseLinear};
  auto bytes = encode(values, blockwise);
  ASSERT_EQ(bytes[0], 2);
  // This reader takes the body without the codec byte, hence begin() + 1.
  auto reader = BlockwiseLinearCodec::load(owned({bytes.begin() + 1, bytes.end()}));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const auto& blocks = reader->blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].line, (Line{0, 0}));
  // The offset counts bytes: 512 values of b bits take 512 * b / 8 = 64 * b.
  EXPECT_EQ(blocks[1].data_start_offset, 64 * blocks[0].unpacker.num_bits());
  // The one value of the second block, normalised, is its own residual.
  const std::uint64_t min = *std::min_element(values.begin(), values.end());
  // The expected width has no division by a gcd, so it relies on the random values sharing no
  // common step.
  EXPECT_EQ(blocks[1].unpacker.num_bits(), bit_width(123456 - min));
  for (std::uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(reader->get_val(i), values[i]);
}

TEST(U64CodecTest, BitpackedRangeLookupWorksInNormalisedSpace) {
  // With min 10 and gcd 10 these are stored as 0, 1, 2, 1, 3, 0.
  const std::vector<std::uint64_t> values = {10, 20, 30, 20, 40, 10};
  auto column = load(encode(values, kDefaultCodecs));
  struct Case {
    std::uint64_t low, high;
    RowRange rows;
    std::vector<RowId> hits;
  };
  // Bounds need not be stored values: 15..=25 must shrink to the normalised value 1, the low bound
  // rounded up and the high one down. A low bound under min starts at the first value, a reversed
  // range hits nothing, and rows past the sixth are cut off. Value ranges include their high end;
  // row ranges exclude theirs.
  const Case cases[] = {
      {15, 25, {0, 6}, {1, 3}},   {0, 5, {0, 6}, {}},      {0, 10, {0, 6}, {0, 5}},
      {25, 15, {0, 6}, {}},       {41, ~0ull, {0, 6}, {}}, {0, ~0ull, {2, 4}, {2, 3}},
      {10, 40, {4, 100}, {4, 5}}, {10, 40, {6, 9}, {}},
  };
  for (const Case& c : cases) {
    std::vector<RowId> hits;
    column->get_row_ids_for_value_range({c.low, c.high}, c.rows, hits);
    EXPECT_EQ(hits, c.hits) << c.low << "..=" << c.high;
  }
}

// Sequences of many shapes: widths 0 to 64, constant, descending, gcd-structured, linear.
std::vector<std::vector<std::uint64_t>> model_sequences() {
  std::mt19937_64 rng(11);
  std::vector<std::vector<std::uint64_t>> out;
  // 511, 512, 513 and 1025 sit around the 512-row block edges and the linear codec's minimum of
  // 512 rows.
  const std::size_t lengths[] = {0, 1, 2, 3, 100, 511, 512, 513, 1025, 5000};
  for (std::size_t n : lengths) {
    for (unsigned w : {0u, 1u, 7u, 13u, 31u, 32u, 33u, 56u, 57u, 63u, 64u}) {
      // Base 0 for the widest values keeps the sum below from overflowing.
      const std::uint64_t base = w >= 60 ? 0 : rng() % 1000000;
      std::vector<std::uint64_t> v(n);
      // Width 64 is handled apart because shifting 1ull by 64 is undefined. Width 0 gives mask 0
      // and thus a constant column.
      for (auto& x : v) x = base + (w == 64 ? rng() : rng() & ((1ull << w) - 1));
      out.push_back(std::move(v));
    }
    out.push_back(std::vector<std::uint64_t>(n, rng()));
    std::vector<std::uint64_t> descending(n), gcd(n), line(n), jumps(n);
    const std::uint64_t g = 1 + rng() % 100000;
    for (std::size_t i = 0; i < n; ++i) {
      // Falling by 37 a row outweighs noise of at most 4, so the order is strict, and 5000 rows
      // drop only about 185000, far from underflow.
      descending[i] = 1000000000ull - 37 * i - rng() % 5;
      gcd[i] = 77 + g * (rng() % 5000);
      line[i] = (1ull << 40) + 123456789ull * i + rng() % 16;
      // Changing sides every 700 rows puts the jumps between near 0 and near 2^64 inside a 512-row
      // block, so one line has to cover both.
      jumps[i] = (i / 700) % 2 ? ~0ull - rng() % 1000 : rng() % 1000;
    }
    out.push_back(descending);
    out.push_back(gcd);
    out.push_back(line);
    out.push_back(jumps);
  }
  return out;
}

TEST(U64CodecTest, EveryCodecMatchesTheModel) {
  std::mt19937_64 rng(13);
  const std::vector<CodecType> codec_lists[] = {
      {CodecType::kBitpacked},
      {CodecType::kLinear},
      {CodecType::kBlockwiseLinear},
      {CodecType::kBitpacked, CodecType::kBlockwiseLinear}};
  for (const auto& values : model_sequences()) {
    for (const auto& codecs : codec_lists) {
      const std::string what = "n=" + std::to_string(values.size()) + " codec " +
                               std::to_string(static_cast<int>(codecs[0]));
      VecWriter out;
      auto done =
          serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values), codecs, out);
      // Linear alone has no estimate below 512 rows, which leaves no codec to pick. The refusal
      // has to come before any byte is written.
      if (codecs[0] == CodecType::kLinear && values.size() < 512) {
        ASSERT_FALSE(done.has_value()) << what;
        EXPECT_EQ(done.error().message, kNoApplicableCodec);
        EXPECT_TRUE(out.bytes().empty());
        continue;
      }
      ASSERT_TRUE(done.has_value()) << what;
      const auto bytes = std::move(out).take();
      // Decoding independently before load() tells a writer error from a reader error.
      ASSERT_EQ(NaiveDecoder(bytes).decode(), values) << what;
      auto column = load(bytes);
      ASSERT_TRUE(column) << what;
      ASSERT_EQ(column->num_vals(), values.size()) << what;
      // An empty column has no minimum to dereference, and the % values.size() below would divide
      // by zero.
      if (values.empty()) continue;
      EXPECT_EQ(column->min_value(), *std::min_element(values.begin(), values.end())) << what;
      EXPECT_EQ(column->max_value(), *std::max_element(values.begin(), values.end())) << what;

      std::vector<std::uint64_t> all(values.size());
      column->get_range(0, all);
      ASSERT_EQ(all, values) << what;
      std::vector<RowId> rows(1 + rng() % 37);
      // Row ids come unsorted and may repeat.
      for (auto& r : rows) r = static_cast<RowId>(rng() % values.size());
      std::vector<std::uint64_t> got(rows.size());
      std::vector<std::optional<std::uint64_t>> got_opt(rows.size());
      column->get_vals(rows, got);
      column->get_vals_opt(rows, got_opt);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(got[i], values[rows[i]]) << what;
        ASSERT_EQ(got_opt[i], values[rows[i]]) << what;
      }
      // A tail range reaches the last bytes, where the 8-byte read is cut short.
      const std::size_t tail_start = rng() % values.size();
      std::vector<std::uint64_t> tail(values.size() - tail_start);
      column->get_range(tail_start, tail);
      ASSERT_TRUE(std::equal(tail.begin(), tail.end(), values.begin() + tail_start)) << what;
      // Typed views decode batches in chunks and map every value.
      auto ints = load_u64_based_column_values<std::int64_t>(owned(bytes));
      ASSERT_TRUE(ints.has_value());
      std::vector<std::int64_t> as_i64(values.size());
      (*ints)->get_range(0, as_i64);
      std::vector<std::int64_t> picked(rows.size());
      (*ints)->get_vals(rows, picked);
      for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(as_i64[i], from_u64<std::int64_t>(values[i])) << what;
      }
      for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(picked[i], from_u64<std::int64_t>(values[rows[i]])) << what;
      }

      auto it = column->iter();
      for (std::uint64_t v : values) ASSERT_EQ(it->next(), v) << what;
      EXPECT_EQ(it->next(), std::nullopt);

      // Query 0 has equal bounds, query 4 may lower its bound by one, and query 5 may keep
      // reversed bounds, for which the model expects no hits. The others are put in order.
      for (int q = 0; q < 6; ++q) {
        std::uint64_t low = values[rng() % values.size()];
        std::uint64_t high = values[rng() % values.size()];
        if (q == 0) low = high;
        if (low > high && q != 5) std::swap(low, high);
        if (q == 4 && low > 0) --low;  // a bound between stored values
        const RowId begin = static_cast<RowId>(rng() % (values.size() + 1));
        // The end may lie past the last row, so the model clips it and the column must do the
        // same.
        const RowId end = static_cast<RowId>(begin + rng() % (values.size() + 10));
        std::vector<RowId> expected;
        for (RowId r = begin; r < std::min<std::size_t>(end, values.size()); ++r) {
          if (low <= values[r] && values[r] <= high) expected.push_back(r);
        }
        std::vector<RowId> hits;
        column->get_row_ids_for_value_range({low, high}, {begin, end}, hits);
        ASSERT_EQ(hits, expected) << what << " range " << low << "..=" << high;
      }
    }
  }
}

TEST(U64CodecTest, BadBytesAreRefused) {
  // These normalise to 0..3 at 2 bits each and fill one data byte, so dropping it leaves the 0
  // bytes named in the message below.
  const auto bitpacked = encode({10, 20, 30, 40}, kDefaultCodecs);
  std::vector<std::uint64_t> ramp;
  for (std::uint64_t i = 0; i < 600; ++i) ramp.push_back(5 * i + (i % 3));
  const CodecType linear_only[] = {CodecType::kLinear};
  const CodecType blockwise_only[] = {CodecType::kBlockwiseLinear};
  const auto linear = encode(ramp, linear_only);
  const auto blockwise = encode(ramp, blockwise_only);
  ASSERT_EQ(linear[0], 1);
  ASSERT_EQ(blockwise[0], 2);

  // Takes the bytes by value, so the shared encoding stays intact for the next case.
  auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t v) {
    bytes[at] = v;
    return bytes;
  };
  auto set_u32_at_end = [](std::vector<std::uint8_t> bytes, std::uint32_t v) {
    std::memcpy(bytes.data() + bytes.size() - 4, &v, 4);
    return bytes;
  };
  // Offset of the linear num_bits byte: codec, stats, line.
  wendrix_common::Bytes in(linear);
  in = in.subspan(1);
  (void)ColumnStats::deserialize(in);
  (void)Line::deserialize(in);
  // Deserialising shortens in from the front, so total size minus what is left is the offset
  // reached.
  const std::size_t num_bits_at = linear.size() - in.size();
  in = wendrix_common::Bytes(blockwise).subspan(1);
  (void)ColumnStats::deserialize(in);
  const std::size_t blockwise_stats_end = blockwise.size() - in.size();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    std::string message;
  };
  // Codec 3 is followed by valid empty stats, so only the codec byte can be refused. An entry
  // length of 0 does fit the body and fails only against the row count, since 600 rows need two
  // blocks. Cutting 3 bytes after the stats leaves less than the 4-byte length field.
  const Case cases[] = {
      {"no codec byte", {}, IoErrorKind::kInvalidData, kFailedToReadCodecType},
      {"codec 3", {3, 0x80, 0x81, 0x80, 0x80}, IoErrorKind::kInvalidData, kFailedToReadCodecType},
      {"gcd 0", unhex("00 8a 80 82 83 24"), IoErrorKind::kInvalidData, kGcdZero},
      {"stats cut", unhex("00 8a 8a"), IoErrorKind::kInvalidData, wendrix_common::kVIntEndOfBuffer},
      {"linear num_bits missing",
       {linear.begin(), linear.begin() + num_bits_at},
       IoErrorKind::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"linear width 57", with(linear, num_bits_at, 57), IoErrorKind::kInvalidData,
       "Invalid bit width 57"},
      {"linear width 65", with(linear, num_bits_at, 65), IoErrorKind::kInvalidData,
       "Invalid bit width 65"},
      {"bitpacked data short",
       {bitpacked.begin(), bitpacked.end() - 1},
       IoErrorKind::kInvalidData,
       "Packed data of 0 bytes is too short for 4 values of 2 bits"},
      {"blockwise length past body", set_u32_at_end(blockwise, 100000), IoErrorKind::kInvalidData,
       "Blockwise linear block entries of 100000 bytes do not fit the body"},
      {"blockwise no entries", set_u32_at_end(blockwise, 0), IoErrorKind::kInvalidData,
       "Blockwise linear body holds too few block entries for 600 rows"},
      {"blockwise no length",
       {blockwise.begin(), blockwise.begin() + blockwise_stats_end + 3},
       IoErrorKind::kInvalidData,
       "Blockwise linear body has no length field"},
  };
  for (const Case& c : cases) {
    auto column = load_u64_based_column_values<std::uint64_t>(owned(c.bytes));
    // Stops here on an unexpected success, because error() may be read only after a failed load.
    ASSERT_FALSE(column.has_value()) << c.name;
    EXPECT_EQ(column.error().kind, c.kind) << c.name;
    EXPECT_EQ(column.error().message, c.message) << c.name;
  }
}

TEST(U64CodecTest, EveryTruncationIsRefusedOrStaysInsideItsBytes) {
  std::vector<std::uint64_t> ramp;
  // 1100 rows make two full blocks and a partial one.
  for (std::uint64_t i = 0; i < 1100; ++i) ramp.push_back(1000 + 3 * i + (i * 7919) % 13);
  for (CodecType codec : {CodecType::kBitpacked, CodecType::kLinear, CodecType::kBlockwiseLinear}) {
    const CodecType only[] = {codec};
    const auto bytes = encode(ramp, only);
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      // Copied into a buffer of exactly len bytes, so a read past it is a real overrun.
      auto column =
          load_u64_based_column_values<std::uint64_t>(owned({bytes.begin(), bytes.begin() + len}));
      // A shortened blockwise column takes its entry length from whatever four bytes now end the
      // buffer, so it may still load by chance. Reading all its rows then checks that the reads
      // stay in bounds, not that the values are right.
      if (codec != CodecType::kBlockwiseLinear) {
        EXPECT_FALSE(column.has_value()) << static_cast<int>(codec) << " len " << len;
      } else if (column) {
        std::vector<std::uint64_t> all((*column)->num_vals());
        (*column)->get_range(0, all);
      }
    }
  }
}

}  // namespace
}  // namespace wendrix_columnar
