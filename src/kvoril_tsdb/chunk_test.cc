/*
 * Checks the sample chunk codec from several sides: fixed bytes, the codes read one by one,
 * refused input, random damage and random round trips. Nearly every test builds its blob through
 * the same helper, which drives ChunkBuilder, then either walks the stream with BitReader or hands
 * the blob to decode_blob. For damaged bytes, a second decoder written here on top of BitReader
 * decides which samples or which failure to expect. The random tests use fixed seeds, so a failing
 * round comes back on the next run. No state passes between tests.
 */
#include "kvoril_tsdb/chunk.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "kvoril_types/test_bytes.h"

namespace kvoril_tsdb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT rather than ASSERT because a function that returns a value cannot hold a fatal
// assertion. A refused sample marks the test failed and the loop goes on, so the returned blob may
// then lack that sample.
Bytes blob_of(const std::vector<Sample>& samples) {
  ChunkBuilder b;
  for (const Sample& s : samples) EXPECT_TRUE(b.append(s.ts, s.value));
  return b.blob();
}

// The span points into `blob`, which must outlive it and hold at least the two count bytes;
// subspan(2) on a shorter blob is undefined.
std::span<const std::uint8_t> stream_of(const Bytes& blob) {
  return std::span<const std::uint8_t>(blob).subspan(2);
}

using kvoril_types::testing::hex;

// The second case traced: 1000 is zigzag 2000, whose groups are 0x50 with the continuation bit
// (D0) and 15 (0F). The delta 1000 gives E8 07. Then come 0 for the equal value, 0 for dod 0, and
// the XOR of 1.0 and 2.0, which has 1 leading zero and 11 set bits: 11, 00001, 001011 and eleven
// 1s. Those 26 bits pad out to 30 97 FF C0.
TEST(TsdbChunk, BlobsMatchTheirByteLayout) {
  struct Case {
    std::vector<Sample> samples;
    std::string expected;
  } cases[] = {
      {{{0, 1.0}}, "01 00 00 3F F0 00 00 00 00 00 00"},
      {{{1000, 1.0}, {2000, 1.0}, {3000, 2.0}},
       "03 00 D0 0F 3F F0 00 00 00 00 00 00 E8 07 30 97 FF C0"},
      // -1 is written as zigzag 1.
      {{{-1, 0.0}}, "01 00 01 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(blob_of(c.samples)), c.expected);
}

TEST(TsdbChunk, SteadySeriesCostsTwoBitsPerSample) {
  std::vector<Sample> samples;
  for (int i = 0; i < 120; ++i) samples.push_back({i * 1000, 3.25});
  // Sample 0 takes 8 + 64 bits, sample 1 takes 16 + 1, and the other 118 take 2 each. That is 325
  // bits, so 41 bytes, plus the 2 header bytes.
  EXPECT_EQ(blob_of(samples).size(), 43u);
  // From the third sample on, a steady series adds two bits each.
  Bytes three = blob_of({{0, 1.0}, {1000, 1.0}, {2000, 1.0}});
  Bytes four = blob_of({{0, 1.0}, {1000, 1.0}, {2000, 1.0}, {3000, 1.0}});
  EXPECT_EQ(three.size(), four.size());  // 89 + 2 and 89 + 4 bits both fit 12 bytes
}

// Each biased bucket of n bits covers -(2^(n-1) - 1) to 2^(n-1), one more above zero than below.
// With 14 bits, 8192 is stored as 16383 and still fits, while -8192 would be -1 and moves to the
// next bucket. The cases sit on both sides of each such edge.
TEST(TsdbChunk, DeltaOfDeltaBucketsAtTheirEdges) {
  struct Case {
    std::int64_t dod;
    int ones;  // prefix 1s before the 0 (4: no terminating 0)
    std::uint64_t payload;
  } cases[] = {
      {0, 0, 0},
      {8192, 1, 16383},
      {-8191, 1, 0},
      {8193, 2, 8193 + 65535},
      {-8192, 2, 65535 - 8192},
      {65536, 2, 131071},
      {65537, 3, 65537 + 524287},
      {-65536, 3, 524287 - 65536},
      {524288, 3, 1048575},
      {524289, 4, 524289},
      {-524288, 4, static_cast<std::uint64_t>(-524288)},
  };
  // Indexed by the number of prefix 1s. Entry 0 only fills the slot, as a dod of 0 has no payload.
  static constexpr int kWidth[] = {0, 14, 17, 20, 64};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dod);
    // The first delta of 1000000 is larger than any negative dod in the table, so the third
    // timestamp still lies after the second and append accepts it.
    Bytes blob = blob_of({{0, 1.0}, {1000000, 1.0}, {2000000 + c.dod, 1.0}});
    BitReader r(stream_of(blob));
    // The codes have no markers, so the reads must follow the exact stream order: first timestamp,
    // first value, first delta, then the single 0 bit of an unchanged value. One wrong width would
    // shift all that follows.
    ASSERT_TRUE(r.read_uvarint());
    ASSERT_TRUE(r.read_bits(64));
    ASSERT_EQ(r.read_uvarint(), 1000000u);
    ASSERT_EQ(r.read_bit(), false);
    // Counting stops at four because 1111 has no closing 0; one more read would take the first
    // payload bit.
    int ones = 0;
    while (ones < 4 && *r.read_bit()) ones++;
    EXPECT_EQ(ones, c.ones);
    if (ones > 0) {
      EXPECT_EQ(*r.read_bits(kWidth[ones]), c.payload);
    }
    auto decoded = decode_blob(blob);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)[2].ts, 2000000 + c.dod);
  }
}

TEST(TsdbChunk, XorWindowsReuseOrOpen) {
  // A change with no leading or trailing zeros opens a 64-bit window written as length 0.
  double a = std::bit_cast<double>(std::uint64_t{0});
  // Against a previous value of all zero bits, the XOR is this pattern itself, with both end bits
  // set. The length is 64, one more than six bits can hold, hence the stored 0.
  double b = std::bit_cast<double>(std::uint64_t{0x8000000000000001});
  Bytes wide = blob_of({{0, a}, {1, b}});
  BitReader r(stream_of(wide));
  ASSERT_TRUE(r.read_bits(72 + 8));
  EXPECT_EQ(*r.read_bits(2), 0b11u);
  EXPECT_EQ(*r.read_bits(5), 0u);
  EXPECT_EQ(*r.read_bits(6), 0u);
  EXPECT_EQ(*r.read_bits(64), 0x8000000000000001u);

  // Inside the current window: 1, 0 and the window's width of bits.
  double c0 = std::bit_cast<double>(std::uint64_t{0x00F0});
  double c1 = std::bit_cast<double>(std::uint64_t{0x0000});
  double c2 = std::bit_cast<double>(std::uint64_t{0x0030});
  // The first XOR is 0xF0, with 56 leading zeros, cut to the 31 that five bits can hold, and 4
  // trailing ones, so the window is 64 - 31 - 4 = 29 bits wide. The second XOR, 0x30, also has 4
  // trailing zeros and fits inside, so it is written as 0x30 >> 4 = 3 in the same 29 bits.
  Bytes reuse = blob_of({{0, c0}, {1, c1}, {2, c2}});
  BitReader q(stream_of(reuse));
  ASSERT_TRUE(q.read_bits(72 + 8));
  EXPECT_EQ(*q.read_bits(2), 0b11u);
  EXPECT_EQ(*q.read_bits(5), 31u);  // capped at 31
  // Kept for the later read: the reuse code carries no width, so a reader has to remember the last
  // window opened.
  int m = static_cast<int>(*q.read_bits(6));
  EXPECT_EQ(m, 64 - 31 - 4);
  ASSERT_TRUE(q.read_bits(m));
  EXPECT_EQ(*q.read_bit(), false);  // dod 0
  EXPECT_EQ(*q.read_bits(2), 0b10u);
  EXPECT_EQ(*q.read_bits(m), 0x3u);
  for (const Bytes& blob : {wide, reuse}) ASSERT_TRUE(decode_blob(blob));
}

TEST(TsdbChunk, AppendRefusesTimestampsNotAfterTheLast) {
  ChunkBuilder b;
  ASSERT_TRUE(b.append(10, 1.0));
  ASSERT_TRUE(b.append(20, 2.0));
  // Covers an equal and an earlier timestamp. The second message must still name 20 as the last
  // one, which shows that the first refusal did not move the builder's state.
  for (std::int64_t ts : {20, 5}) {
    auto r = b.append(ts, 9.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "out-of-order sample: ts " + std::to_string(ts) + " <= last 20 for series");
  }
  auto decoded = decode_blob(b.blob());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[1].ts, 20);
}

TEST(TsdbChunk, DamagedBlobsFailWithTheirTexts) {
  std::vector<Sample> samples;
  for (int i = 0; i < 50; ++i) samples.push_back({i * 997 + i * i, std::sin(i)});
  Bytes good = blob_of(samples);
  struct Case {
    Bytes blob;
    std::string text;
  } cases[] = {
      {{}, "corrupt data: chunk shorter than header"},
      {{0x01}, "corrupt data: chunk shorter than header"},
      {Bytes(good.begin(), good.end() - 1), "corrupt data: chunk bitstream truncated"},
      {Bytes(good.begin(), good.begin() + 2), "corrupt data: chunk bitstream truncated"},
      {{0xFF, 0xFF, 0x00}, "corrupt data: chunk bitstream truncated"},
      // A varint of eleven groups.
      {{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0},
       "corrupt data: chunk bitstream truncated"},
  };
  for (const Case& c : cases) {
    auto r = decode_blob(c.blob);
    ASSERT_FALSE(r) << hex(c.blob);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Every cut that keeps the header fails: the last byte always holds a needed bit.
  for (std::size_t n = 2; n < good.size(); ++n) {
    auto r = decode_blob(std::span(good).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().to_string(), "corrupt data: chunk bitstream truncated");
  }
  // A count of zero asks for no bits, so even an empty stream decodes, to no samples.
  EXPECT_TRUE(decode_stream({}, 0)->empty());
}

// The stream read one code at a time with the bounds-checked reader: what the decoder must give,
// samples or failure, for any bytes.
std::optional<std::vector<Sample>> reference_decode(const Bytes& blob) {
  // An empty optional stands for every kind of failure; callers compare the error texts on their
  // own.
  if (blob.size() < 2) return std::nullopt;
  const unsigned count = blob[0] | (blob[1] << 8);
  if (count == 0) return std::vector<Sample>{};
  const std::span<const std::uint8_t> stream = stream_of(blob);
  // The least a stream can hold: 8 + 64 bits for sample 0 and at least 2 for each later one. A
  // count of 65535 over a single byte needs 131140 bits and fails here, before the loop starts. No
  // stream that could decode is turned away.
  if (stream.size() * 8 < 72 + 2 * (std::uint64_t{count} - 1)) return std::nullopt;
  BitReader r(stream);
  // With both at 0, a reuse code that comes before any window was opened reads a full 64-bit XOR.
  // Damaged bytes can ask for that, and the decoder has to give the same answer.
  std::uint8_t leading = 0, trailing = 0;
  // Returns the new value bits, given the previous ones. The window is captured by reference, so
  // one opened in this call serves the reuse codes of later samples.
  auto value_code = [&](std::uint64_t prev) -> std::optional<std::uint64_t> {
    auto changed = r.read_bit();
    if (!changed) return std::nullopt;
    if (!*changed) return prev;
    auto fresh = r.read_bit();
    if (!fresh) return std::nullopt;
    if (!*fresh) {
      auto b = r.read_bits(64 - leading - trailing);
      if (!b) return std::nullopt;
      return prev ^ (*b << trailing);
    }
    auto lz = r.read_bits(5), m = r.read_bits(6);
    if (!lz || !m) return std::nullopt;
    const std::uint64_t len = *m == 0 ? 64 : *m;
    // Without this check, lz 31 with len 40 would make the trailing count 64 - 71, which wraps in
    // eight bits to 249 and makes the shift below undefined.
    if (*lz + len > 64) return std::nullopt;
    leading = static_cast<std::uint8_t>(*lz);
    trailing = static_cast<std::uint8_t>(64 - *lz - len);
    auto b = r.read_bits(static_cast<int>(len));
    if (!b) return std::nullopt;
    return prev ^ (*b << trailing);
  };
  std::vector<Sample> out;
  auto u = r.read_uvarint();
  auto first = r.read_bits(64);
  if (!u || !first) return std::nullopt;
  // Undoes the zigzag without a signed shift: the right-hand term is 0 for an even input and all
  // ones for an odd one. So 2000 gives 1000, and 1 gives 0 ^ all ones, which is -1.
  std::uint64_t ts = (*u >> 1) ^ (~(*u & 1) + 1), value = *first, delta = 0;
  out.push_back({static_cast<std::int64_t>(ts), std::bit_cast<double>(value)});
  for (unsigned i = 1; i < count; ++i) {
    if (i == 1) {
      auto d = r.read_uvarint();
      if (!d) return std::nullopt;
      delta = *d;
    } else {
      static constexpr int kWidth[] = {0, 14, 17, 20, 64};
      static constexpr std::uint64_t kOffset[] = {0, 8191, 65535, 524287, 0};
      int ones = 0;
      for (;;) {
        auto bit = r.read_bit();
        if (!bit) return std::nullopt;
        if (!*bit) break;
        if (++ones == 4) break;
      }
      if (ones > 0) {
        auto payload = r.read_bits(kWidth[ones]);
        if (!payload) return std::nullopt;
        // Unsigned on purpose, so a negative dod wraps instead of overflowing: payload 0 in the
        // 14-bit bucket lowers delta by 8191.
        delta += *payload - kOffset[ones];
      }
    }
    auto v = value_code(value);
    if (!v) return std::nullopt;
    value = *v;
    ts += delta;
    out.push_back({static_cast<std::int64_t>(ts), std::bit_cast<double>(value)});
  }
  return out;
}

// Damaged blobs decode to what the code-at-a-time reference reads, or fail where it fails: the
// decoder's reads past the end are judged once per sample, never acted on.
TEST(TsdbChunk, DamagedBlobsDecodeAsTheReferenceReadsThem) {
  std::mt19937_64 rng(11);
  std::vector<std::vector<Sample>> shapes(3);
  std::int64_t wide = 0;  // deltas whose changes take every width of the code
  for (int i = 0; i < 120; ++i) {
    wide += 1000 + (i % 4) * (i % 4) * 300000 + (i % 5 == 0 ? (std::int64_t{1} << 40) : 0);
    shapes[0].push_back({i * 15000 + (i % 7) * 3, i * 0.5});
    shapes[1].push_back({wide, std::sin(i)});
    shapes[2].push_back({i * 60000, std::bit_cast<double>(rng())});
  }
  std::size_t decoded = 0;
  for (int round = 0; round < 6000; ++round) {
    Bytes b = blob_of(shapes[round % 3]);
    // Zero flips is a possible draw, so some blobs stay whole and must decode. Flips start at byte
    // 2 and XOR with a nonzero value; the count is changed separately below.
    int flips = static_cast<int>(rng() % 5);
    for (int f = 0; f < flips; ++f)
      b[2 + rng() % (b.size() - 2)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    // Cuts to between 2 and size - 1 bytes, so the header survives and the one error text expected
    // below holds.
    if (rng() % 3 == 0) b.resize(2 + rng() % (b.size() - 2));
    if (rng() % 4 == 0) {
      // The shapes hold 120 samples. A lower count asks for just the first part of the stream, a
      // higher one runs on into the padding or past the end.
      const unsigned count = 1 + rng() % 160;  // a count the bytes may not hold
      b[0] = static_cast<std::uint8_t>(count);
      b[1] = 0;
    }
    const auto want = reference_decode(b);
    const auto got = decode_blob(b);
    ASSERT_EQ(got.has_value(), want.has_value()) << round << " " << hex(b);
    if (!got) {
      EXPECT_EQ(got.error().to_string(), "corrupt data: chunk bitstream truncated");
      continue;
    }
    ++decoded;
    ASSERT_EQ(got->size(), want->size()) << round;
    for (std::size_t i = 0; i < got->size(); ++i)
      ASSERT_TRUE(same_sample((*got)[i], (*want)[i])) << round << " " << i;
  }
  // Both outcomes were seen many times.
  EXPECT_GT(decoded, 500u);
  EXPECT_LT(decoded, 5500u);
}

// Here flips may also hit the count, and a cut may leave no bytes at all. Either outcome is
// accepted; the point is that decode_blob returns.
TEST(TsdbChunk, RandomDamageNeverCrashes) {
  std::mt19937_64 rng(7);
  std::vector<Sample> samples;
  for (int i = 0; i < 120; ++i) samples.push_back({i * 15000 + (i % 7) * 3, i * 0.5});
  Bytes good = blob_of(samples);
  for (int round = 0; round < 2000; ++round) {
    Bytes b = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f)
      b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    if (rng() % 3 == 0) b.resize(rng() % b.size());
    auto r = decode_blob(b);
    if (r) {
      EXPECT_LE(r->size(), 65535u);
    }
  }
}

// Random series with extreme timestamps, NaN payloads and -0.0 come back bit for bit.
TEST(TsdbChunk, RandomSeriesRoundTripBitForBit) {
  std::mt19937_64 rng(42);
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (int round = 0; round < 300; ++round) {
    std::vector<Sample> samples;
    std::int64_t ts;
    switch (round % 4) {
      case 0:
        ts = kMin;
        break;
      case 1:
        // One step of 1000 from here lands exactly on the largest timestamp, and the overflow
        // check below then ends the series.
        ts = kMax - 1000;
        break;
      case 2:
        ts = -static_cast<std::int64_t>(rng() % 100000);
        break;
      default:
        ts = static_cast<std::int64_t>(rng() >> 2);
        break;
    }
    std::size_t n = 1 + rng() % 400;
    double value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      switch (rng() % 6) {
        case 0:
          value = std::bit_cast<double>(rng());
          break;  // any pattern, NaNs included
        case 1:
          value = -0.0;
          break;
        case 2:
          value = std::bit_cast<double>(0x7FF8000000000000ull | (rng() & 0xFFFFF));
          break;
        case 3:
          value += 1;
          break;
        default:
          break;  // unchanged
      }
      samples.push_back({ts, value});
      std::uint64_t step;
      switch (rng() % 5) {
        case 0:
          step = 1;
          break;
        case 1:
          step = 1 + rng() % 2000000;
          break;
        case 2:
          step = rng() >> 1;
          break;  // jumps that overflow a plain difference
        default:
          step = 1000;
          break;
      }
      // Compared by subtraction before adding, since signed overflow is undefined. The sample was
      // already pushed, so a series is never empty.
      if (ts > kMax - static_cast<std::int64_t>(step)) break;
      ts += static_cast<std::int64_t>(step);
      if (samples.size() == 65535) break;
    }
    Bytes blob = blob_of(samples);
    auto decoded = decode_blob(blob);
    ASSERT_TRUE(decoded) << round;
    ASSERT_EQ(decoded->size(), samples.size());
    // Compared through same_sample because == on doubles fails for NaN and treats -0.0 as equal to
    // 0.0.
    for (std::size_t i = 0; i < samples.size(); ++i)
      ASSERT_TRUE(same_sample((*decoded)[i], samples[i])) << round << " " << i;
  }
}

// The first timestamp and the first delta are varints of one to ten groups: every length
// decodes, alone and as the last bytes of its stream, and agrees with the reference when cut.
TEST(TsdbChunk, VarintsOfEveryLengthDecode) {
  for (int bits = 0; bits <= 64; ++bits) {
    // The lowest `bits` bits set, so the varint length grows with `bits`: 7 fit one group, 8 need
    // two, 64 need ten. Zero is handled apart because shifting a 64-bit value by 64 is undefined.
    // With 8 bits, zigzag 255 is the timestamp -128.
    const std::uint64_t zig = bits == 0 ? 0 : ~std::uint64_t{0} >> (64 - bits);
    const auto first = static_cast<std::int64_t>((zig >> 1) ^ (~(zig & 1) + 1));
    // These deltas take one, three and seven groups of their own.
    for (std::int64_t delta : {std::int64_t{1}, std::int64_t{1} << 20, std::int64_t{1} << 48}) {
      std::vector<Sample> samples = {{first, 1.5}};
      if (first <= std::numeric_limits<std::int64_t>::max() - delta)
        samples.push_back({first + delta, 1.5});
      const Bytes b = blob_of(samples);
      auto got = decode_blob(b);
      ASSERT_TRUE(got) << bits << " " << delta;
      ASSERT_EQ(got->size(), samples.size());
      for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_TRUE(same_sample((*got)[i], samples[i])) << bits << " " << delta << " " << i;
      for (std::size_t n = 2; n < b.size(); ++n) {
        const Bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(decode_blob(cut).has_value(), reference_decode(cut).has_value()) << bits << " " << n;
      }
    }
  }
}

TEST(TsdbChunk, BitVarintRoundTripsAndRefusesAnEleventhGroup) {
  // The values sit where the length changes: 127 is the last to fit one group and 128 the first to
  // need two. Nine groups carry 63 bits, so anything with bit 63 set needs the tenth.
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128},
                          std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    BitWriter w;
    w.write_bit(true);  // groups need not be byte-aligned
    w.write_uvarint(v);
    BitReader r(w.bytes());
    ASSERT_TRUE(r.read_bit());
    EXPECT_EQ(r.read_uvarint(), v);
  }
  BitWriter w;
  // Each 0xFF is a group with its continuation bit set, so after ten of them the varint still asks
  // for another.
  for (int i = 0; i < 10; ++i) w.write_bits(0xFF, 8);
  BitReader r(w.bytes());
  EXPECT_FALSE(r.read_uvarint());
}

}  // namespace
}  // namespace kvoril_tsdb
