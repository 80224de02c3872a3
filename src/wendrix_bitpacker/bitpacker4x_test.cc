/*
 * Checks the packers and the 32-value block decoder against models that place or read one bit at a
 * time. Every width from 0 to 32 is tried with random data from fixed seeds. The packers are also
 * tested for writing past the block, for a full round trip and for the width they compute.
 */
#include "wendrix_bitpacker/bitpacker4x.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "wendrix_bitpacker/block32.h"
#include "wendrix_bitpacker/cpu.h"

namespace wendrix_bitpacker {
namespace {

// The constructor reads the force flag and the packer keeps its choice, so the flag is needed only
// while it runs. Clearing it afterwards keeps later packers unaffected.
BitPacker4x make_packer(bool scalar) {
  force_scalar_for_testing(scalar);
  BitPacker4x packer;
  force_scalar_for_testing(false);
  return packer;
}

// The layout written out bit by bit, independent of both implementations.
std::vector<std::uint8_t> reference_pack(const std::vector<std::uint32_t>& v, int b) {
  std::vector<std::uint8_t> out(16 * b, 0);
  for (int i = 0; i < 128; ++i) {
    const int lane = i % 4, k = i / 4;
    for (int bit = 0; bit < b; ++bit) {
      if (!((v[i] >> bit) & 1)) continue;
      // s is the bit's place in its lane's own stream. For s = 35 in lane 1 the bit goes to group
      // 1, so byte 16 + 4 + 0 = 20, bit 3.
      const int s = k * b + bit;
      const int byte = 16 * (s / 32) + 4 * lane + (s % 32) / 8;
      out[byte] |= static_cast<std::uint8_t>(1u << (s % 8));
    }
  }
  return out;
}

TEST(BitPacker4xTest, VectorAndScalarMatchReferenceAtEveryWidth) {
  const BitPacker4x scalar = make_packer(true);
  const BitPacker4x vector = make_packer(false);
  EXPECT_FALSE(scalar.is_vectorised());
  std::mt19937 rng(5);
  for (int b = 0; b <= 32; ++b) {
    for (int round = 0; round < 4; ++round) {
      const std::uint32_t mask = b == 32 ? ~0u : ((1u << b) - 1);
      std::vector<std::uint32_t> values(128);
      for (auto& v : values) v = rng() & mask;
      // One value with every bit of the width set ensures that num_bits must return exactly b in
      // the check below.
      if (round == 0 && b > 0) values[127] = mask;
      const auto want = reference_pack(values, b);
      for (const BitPacker4x* packer : {&scalar, &vector}) {
        // The 16 bytes beyond the largest block leave a filler byte to inspect even at width 32.
        std::vector<std::uint8_t> bytes(16 * 32 + 16, 0xEE);
        ASSERT_EQ(packer->compress(values.data(), bytes.data(), static_cast<std::uint8_t>(b)),
                  16u * b);
        ASSERT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 16 * b), want) << b;
        EXPECT_EQ(bytes[16 * b], 0xEE) << "wrote past the block at width " << b;
        // The nonzero filler shows whether width 0 really writes its zeros.
        std::vector<std::uint32_t> back(128, 7);
        ASSERT_EQ(packer->decompress(bytes.data(), back.data(), static_cast<std::uint8_t>(b)),
                  16u * b);
        ASSERT_EQ(back, values) << b;
      }
      if (round == 0) {
        EXPECT_EQ(BitPacker4x::num_bits(values.data()), b);
      }
    }
  }
}

TEST(BitPacker4xTest, NumBitsIsWidthOfLargest) {
  std::vector<std::uint32_t> values(128, 0);
  EXPECT_EQ(BitPacker4x::num_bits(values.data()), 0);
  // 5 is 101 in binary, so it needs three bits.
  values[77] = 5;
  EXPECT_EQ(BitPacker4x::num_bits(values.data()), 3);
  values[3] = 0x80000000u;
  EXPECT_EQ(BitPacker4x::num_bits(values.data()), 32);
}

// 32 values of the plain stream: AVX2 against scalar and a bitwise model.
TEST(Block32Test, VectorAndScalarDecodeAgree) {
  std::mt19937 rng(9);
  for (unsigned w = 0; w <= 32; ++w) {
    // 32 values of w bits take 4 * w bytes; the other four are slack.
    std::vector<std::uint8_t> bytes(4 * w + 4);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint32_t> fast(32), exact(32), slow(32), model(32);
    // With slack past the block, and with none (the block ends the data).
    decode32(bytes.data(), fast.data(), w, bytes.size());
    // The last argument declares that the data ends with the block, so the decoder must give the
    // same values without relying on the slack.
    decode32(bytes.data(), exact.data(), w, 4 * w);
    decode32_scalar(bytes.data(), slow.data(), w);
    for (unsigned i = 0; i < 32; ++i) {
      std::uint32_t v = 0;
      for (unsigned bit = 0; bit < w; ++bit) {
        // Here the values follow each other in one stream without lanes, so value i starts at bit
        // i * w.
        const unsigned s = i * w + bit;
        v |= static_cast<std::uint32_t>((bytes[s / 8] >> (s % 8)) & 1) << bit;
      }
      model[i] = v;
    }
    ASSERT_EQ(slow, model) << w;
    ASSERT_EQ(fast, model) << w;
    ASSERT_EQ(exact, model) << w;
  }
}

}  // namespace
}  // namespace wendrix_bitpacker
