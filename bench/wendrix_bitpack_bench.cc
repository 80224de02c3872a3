// Bit packing throughput on one core, scalar and vector code in the same run:
//   Unpack4x/<width>/<simd>: the 4-lane 128-value block unpacker (items = integers/s);
//   Memcpy128: copying the 512 output bytes of one block, the ceiling to compare against;
//   IdsForValueRange/<simd>: BitUnpacker::get_ids_for_value_range over 64Ki values at width 13.
// Goals: vector unpack at least 3x scalar and 0.5x memcpy; the AVX2 range filter at least 2x
// scalar.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "wendrix_bitpacker/bitpacker.h"
#include "wendrix_bitpacker/bitpacker4x.h"
#include "wendrix_bitpacker/cpu.h"

namespace {

using wendrix_bitpacker::BitPacker4x;

std::vector<std::uint32_t> random_values(std::size_t n, int width, unsigned seed) {
  std::mt19937 rng(seed);
  const std::uint32_t mask = width == 32 ? ~0u : ((1u << width) - 1);
  std::vector<std::uint32_t> v(n);
  for (auto& x : v) x = rng() & mask;
  return v;
}

void BM_Unpack4x(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const bool simd = state.range(1) != 0;
  wendrix_bitpacker::force_scalar_for_testing(!simd);
  const BitPacker4x packer;
  wendrix_bitpacker::force_scalar_for_testing(false);
  // 64 blocks so the data sits in L1/L2 like a postings block walk.
  constexpr int kBlocks = 64;
  std::vector<std::uint8_t> packed(kBlocks * 16 * 32);
  for (int b = 0; b < kBlocks; ++b) {
    const auto values = random_values(128, width, b);
    packer.compress(values.data(), packed.data() + b * 16 * width,
                    static_cast<std::uint8_t>(width));
  }
  std::vector<std::uint32_t> out(128);
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      packer.decompress(packed.data() + b * 16 * width, out.data(),
                        static_cast<std::uint8_t>(width));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks * 128);
  state.SetLabel(packer.is_vectorised() ? "sse2" : "scalar");
}
BENCHMARK(BM_Unpack4x)->ArgsProduct({benchmark::CreateDenseRange(1, 32, 1), {0, 1}});

void BM_Memcpy128(benchmark::State& state) {
  constexpr int kBlocks = 64;
  std::vector<std::uint32_t> src(kBlocks * 128, 7), out(128);
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      std::memcpy(out.data(), src.data() + b * 128, 512);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks * 128);
}
BENCHMARK(BM_Memcpy128);

void BM_IdsForValueRange(benchmark::State& state) {
  const bool simd = state.range(0) != 0;
  constexpr int kWidth = 13;
  constexpr std::uint32_t kCount = 65536;
  const auto values = random_values(kCount, kWidth, 1);
  wendrix_common::VecWriter sink;
  wendrix_bitpacker::BitStreamWriter writer;
  for (std::uint32_t v : values) (void)writer.append(v, kWidth, sink);
  (void)writer.flush_tail(sink);
  const auto unpacker = wendrix_bitpacker::BitUnpacker::create(kWidth).value();
  std::vector<std::uint32_t> out;
  wendrix_bitpacker::force_scalar_for_testing(!simd);
  for (auto _ : state) {
    (void)unpacker.get_ids_for_value_range(1000, 3000, 3, kCount, sink.bytes(), out);
    benchmark::DoNotOptimize(out.data());
  }
  wendrix_bitpacker::force_scalar_for_testing(false);
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_IdsForValueRange)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
