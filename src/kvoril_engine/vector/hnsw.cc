#include "kvoril_engine/vector/hnsw.h"

#include <sys/mman.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/prefetch.h"
#include "kvoril_engine/vector/file_base.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::vector {
namespace {

// The sums below run in index order from -0.0 with one accumulator, so every build and every
// peer that follows the same order agrees on each distance bit for bit.
float dot(const float* a, const float* b, std::size_t n) {
  float s = -0.0f;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s += a[i] * b[i];
    s += a[i + 1] * b[i + 1];
    s += a[i + 2] * b[i + 2];
    s += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

float squared_l2(const float* a, const float* b, std::size_t n) {
  float s = -0.0f;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1];
    float d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
    s += d0 * d0;
    s += d1 * d1;
    s += d2 * d2;
    s += d3 * d3;
  }
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

std::int64_t code_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  // Integer sums are exact in any order; blocks of 2^16 products cannot overflow 32 bits.
  std::int64_t s = 0;
  for (std::size_t start = 0; start < n; start += 65536) {
    const std::size_t end = std::min(n, start + 65536);
    std::int32_t block = 0;
    for (std::size_t i = start; i < end; ++i) block += std::int32_t{a[i]} * std::int32_t{b[i]};
    s += block;
  }
  return s;
}

Dist float_distance(Metric metric, const std::vector<float>& a, const std::vector<float>& b) {
  std::size_t n = std::min(a.size(), b.size());
  switch (metric.kind()) {
    case Metric::Cosine:
      return n == 0 ? 1.0f : 1.0f - dot(a.data(), b.data(), n);
    case Metric::L2:
      return squared_l2(a.data(), b.data(), n);
    case Metric::InnerProduct:
      return -dot(a.data(), b.data(), n);
  }
  return std::numeric_limits<float>::infinity();
}

Dist quantized_distance(Metric metric, const Quantized& a, const Quantized& b) {
  std::size_t n = std::min(a.codes.size(), b.codes.size());
  float c = (a.scale * b.scale) * static_cast<float>(code_dot(a.codes.data(), b.codes.data(), n));
  switch (metric.kind()) {
    case Metric::Cosine:
      return 1.0f - c;
    case Metric::L2:
      return (a.norm2 + b.norm2) - 2.0f * c;
    case Metric::InnerProduct:
      return -c;
  }
  return std::numeric_limits<float>::infinity();
}

Dist finish_float(Metric metric, float sum, std::size_t n) {
  switch (metric.kind()) {
    case Metric::Cosine:
      return n == 0 ? 1.0f : 1.0f - sum;
    case Metric::L2:
      return sum;
    case Metric::InnerProduct:
      return -sum;
  }
  return std::numeric_limits<float>::infinity();
}

Dist finish_quantized(Metric metric, float c, float norm_a, float norm_b) {
  switch (metric.kind()) {
    case Metric::Cosine:
      return 1.0f - c;
    case Metric::L2:
      return (norm_a + norm_b) - 2.0f * c;
    case Metric::InnerProduct:
      return -c;
  }
  return std::numeric_limits<float>::infinity();
}

// The sums of eight rows against one query at once, one lane per row. Each lane adds its terms
// in index order from -0.0 exactly as the scalar loops above do, so every result is the same bit
// for bit; the rows are transposed in registers so that one vector add serves eight rows.
template <bool kL2>
void row_sums8_scalar(const float* q, const float* const* p, std::size_t from, std::size_t n,
                      float* s) {
  for (std::size_t j = from; j < n; ++j) {
    for (std::size_t k = 0; k < 8; ++k) {
      if constexpr (kL2) {
        const float d = q[j] - p[k][j];
        s[k] += d * d;
      } else {
        s[k] += q[j] * p[k][j];
      }
    }
  }
}

#if defined(__x86_64__)
// Four elements of row r from `at` in the low half, those of row r + 4 in the high half.
__attribute__((target("avx2"), always_inline)) inline __m256 row_pair(const float* const* p, int r,
                                                                      std::size_t at) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[r] + at)),
                              _mm_loadu_ps(p[r + 4] + at), 1);
}

// Columns j..j+8 of the eight rows p[0..8): col[d] holds (p[0][j+d], ..., p[7][j+d]). Each
// register is loaded with row r in its low half and row r + 4 in its high half, so the two
// 4 × 4 transposes within the halves finish the work: no shuffle crosses the halves.
__attribute__((target("avx2"), always_inline)) inline void transpose8(const float* const* p,
                                                                      std::size_t j, __m256* col) {
  for (int half = 0; half < 2; ++half) {
    const std::size_t at = j + 4 * static_cast<std::size_t>(half);
    const __m256 r0 = row_pair(p, 0, at), r1 = row_pair(p, 1, at);
    const __m256 r2 = row_pair(p, 2, at), r3 = row_pair(p, 3, at);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    __m256* c = col + 4 * half;
    c[0] = _mm256_shuffle_ps(t0, t2, 0x44);
    c[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
    c[2] = _mm256_shuffle_ps(t1, t3, 0x44);
    c[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
  }
}

// 8 × kGroups rows; the groups' sums are independent chains, which hides the latency of the
// adds that each chain must take one after another.
template <bool kL2, int kGroups>
__attribute__((target("avx2"))) void row_sums_avx2(const float* q, const float* const* p,
                                                   std::size_t n, float* out) {
  __m256 s[kGroups];
  for (int g = 0; g < kGroups; ++g) s[g] = _mm256_set1_ps(-0.0f);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int g = 0; g < kGroups; ++g) {
      __m256 col[8];
      transpose8(p + 8 * g, j, col);
      for (int d = 0; d < 8; ++d) {
        const __m256 a = _mm256_broadcast_ss(q + j + d);
        if constexpr (kL2) {
          const __m256 diff = _mm256_sub_ps(a, col[d]);
          s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(diff, diff));
        } else {
          s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(a, col[d]));
        }
      }
    }
  }
  for (int g = 0; g < kGroups; ++g) {
    _mm256_storeu_ps(out + 8 * g, s[g]);
    row_sums8_scalar<kL2>(q, p + 8 * g, j, n, out + 8 * g);
  }
}
#endif

template <bool kL2>
void row_sums8_sse(const float* q, const float* const* p, std::size_t n, float* out) {
#if defined(__SSE2__)
  __m128 lo = _mm_set1_ps(-0.0f), hi = lo;
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    __m128 a0 = _mm_loadu_ps(p[0] + j), a1 = _mm_loadu_ps(p[1] + j);
    __m128 a2 = _mm_loadu_ps(p[2] + j), a3 = _mm_loadu_ps(p[3] + j);
    __m128 b0 = _mm_loadu_ps(p[4] + j), b1 = _mm_loadu_ps(p[5] + j);
    __m128 b2 = _mm_loadu_ps(p[6] + j), b3 = _mm_loadu_ps(p[7] + j);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    const __m128 ca[4] = {a0, a1, a2, a3}, cb[4] = {b0, b1, b2, b3};
    for (int d = 0; d < 4; ++d) {
      const __m128 x = _mm_set1_ps(q[j + d]);
      if constexpr (kL2) {
        const __m128 da = _mm_sub_ps(x, ca[d]), db = _mm_sub_ps(x, cb[d]);
        lo = _mm_add_ps(lo, _mm_mul_ps(da, da));
        hi = _mm_add_ps(hi, _mm_mul_ps(db, db));
      } else {
        lo = _mm_add_ps(lo, _mm_mul_ps(x, ca[d]));
        hi = _mm_add_ps(hi, _mm_mul_ps(x, cb[d]));
      }
    }
  }
  _mm_storeu_ps(out, lo);
  _mm_storeu_ps(out + 4, hi);
  row_sums8_scalar<kL2>(q, p, j, n, out);
#else
  for (int k = 0; k < 8; ++k) out[k] = -0.0f;
  row_sums8_scalar<kL2>(q, p, 0, n, out);
#endif
}

#if defined(__x86_64__)
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#else
constexpr bool kHaveAvx2 = false;
#endif

// Squared L2 sums (l2) or dot products of q with each of the rows p[0..rows), rows 8 or 16.
void row_sums(bool l2, const float* q, const float* const* p, std::size_t rows, std::size_t n,
              float* out) {
#if defined(__x86_64__)
  if (kHaveAvx2) {
    if (rows == 16) {
      l2 ? row_sums_avx2<true, 2>(q, p, n, out) : row_sums_avx2<false, 2>(q, p, n, out);
    } else {
      l2 ? row_sums_avx2<true, 1>(q, p, n, out) : row_sums_avx2<false, 1>(q, p, n, out);
    }
    return;
  }
#endif
  for (std::size_t r = 0; r < rows; r += 8) {
    l2 ? row_sums8_sse<true>(q, p + r, n, out + r) : row_sums8_sse<false>(q, p + r, n, out + r);
  }
}

// ---- Bounded comparisons ----
// Whether a distance lies below a threshold can often be told without the exact sum: a sum
// taken in any order (several accumulators, fused multiply-adds) differs from the in-order sum
// by at most a known fraction of the sum of the terms' magnitudes. When the threshold lies
// outside that window the answer is the exact sum's answer; otherwise the exact sum decides.
// Only answers are taken from the quick sum, never a distance value.

bool g_exact_only = false;

#if defined(__x86_64__)
const bool kHaveAvx512 = __builtin_cpu_supports("avx512f");

// The sixteen lanes added up, in no particular order.
__attribute__((target("avx512f"), always_inline)) inline float quick_total(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  float a = 0, b = 0, c = 0, d = 0;
  for (int i = 0; i < 16; i += 4)
    a += lanes[i], b += lanes[i + 1], c += lanes[i + 2], d += lanes[i + 3];
  return (a + b) + (c + d);
}

// The sum (squared differences, or products) of a and b in any order, and the sum of the terms'
// magnitudes (for squares, the sum itself).
template <bool kL2>
__attribute__((target("avx512f"))) void quick_sums_avx512(const float* a, const float* b,
                                                          std::size_t n, float* sum, float* mag) {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, m0 = s0, m1 = s0;
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    const __m512 a0 = _mm512_loadu_ps(a + j), b0 = _mm512_loadu_ps(b + j);
    const __m512 a1 = _mm512_loadu_ps(a + j + 16), b1 = _mm512_loadu_ps(b + j + 16);
    if constexpr (kL2) {
      const __m512 d0 = _mm512_sub_ps(a0, b0), d1 = _mm512_sub_ps(a1, b1);
      s0 = _mm512_fmadd_ps(d0, d0, s0);
      s1 = _mm512_fmadd_ps(d1, d1, s1);
    } else {
      s0 = _mm512_fmadd_ps(a0, b0, s0);
      s1 = _mm512_fmadd_ps(a1, b1, s1);
      m0 = _mm512_fmadd_ps(_mm512_abs_ps(a0), _mm512_abs_ps(b0), m0);
      m1 = _mm512_fmadd_ps(_mm512_abs_ps(a1), _mm512_abs_ps(b1), m1);
    }
  }
  for (; j < n; j += 16) {
    const __mmask16 k = n - j >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - j)) - 1);
    const __m512 a0 = _mm512_maskz_loadu_ps(k, a + j), b0 = _mm512_maskz_loadu_ps(k, b + j);
    if constexpr (kL2) {
      const __m512 d0 = _mm512_sub_ps(a0, b0);
      s0 = _mm512_fmadd_ps(d0, d0, s0);
    } else {
      s0 = _mm512_fmadd_ps(a0, b0, s0);
      m0 = _mm512_fmadd_ps(_mm512_abs_ps(a0), _mm512_abs_ps(b0), m0);
    }
  }
  *sum = quick_total(_mm512_add_ps(s0, s1));
  *mag = kL2 ? *sum : quick_total(_mm512_add_ps(m0, m1));
}

// The same on AVX2 with fused multiply-adds, for machines without AVX-512: the window below
// holds for a sum taken in any order, so the lane count changes no answer.
const bool kHaveAvx2Fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");

// Loads the first n (below 8) floats of p, the other lanes zero, reading nothing past them.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 load_head8(const float* p,
                                                                            std::size_t n) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lanes);
  return _mm256_maskload_ps(p, mask);
}

__attribute__((target("avx2,fma"), always_inline)) inline float quick_total8(__m256 v) {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
}

template <bool kL2>
__attribute__((target("avx2,fma"), always_inline)) inline void quick_step8(__m256 x, __m256 y,
                                                                           __m256& s, __m256& m) {
  if constexpr (kL2) {
    const __m256 d = _mm256_sub_ps(x, y);
    s = _mm256_fmadd_ps(d, d, s);
  } else {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    s = _mm256_fmadd_ps(x, y, s);
    m = _mm256_fmadd_ps(_mm256_andnot_ps(sign, x), _mm256_andnot_ps(sign, y), m);
  }
}

template <bool kL2>
__attribute__((target("avx2,fma"))) void quick_sums_avx2(const float* a, const float* b,
                                                         std::size_t n, float* sum, float* mag) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, m0 = s0, m1 = s0;
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    quick_step8<kL2>(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), s0, m0);
    quick_step8<kL2>(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(b + j + 8), s1, m1);
  }
  for (; j < n; j += 8) {
    const std::size_t left = std::min<std::size_t>(8, n - j);
    quick_step8<kL2>(load_head8(a + j, left), load_head8(b + j, left), s0, m0);
  }
  *sum = quick_total8(_mm256_add_ps(s0, s1));
  *mag = kL2 ? *sum : quick_total8(_mm256_add_ps(m0, m1));
}

template <bool kL2>
void quick_sums(const float* a, const float* b, std::size_t n, float* sum, float* mag) {
  kHaveAvx512 ? quick_sums_avx512<kL2>(a, b, n, sum, mag) : quick_sums_avx2<kL2>(a, b, n, sum, mag);
}
#else
constexpr bool kHaveAvx512 = false;
constexpr bool kHaveAvx2Fma = false;
#endif

// What the bounded comparison could tell.
enum class Below : std::uint8_t { Yes, No, Unsure };

// Whether the exact distance (by `metric`, over n elements) of a and b is below `limit` in the
// total order. With a sum s and magnitude sum m taken in any order, the in-order sum lies within
// w = 8(n + 4)·2⁻²⁴·m (twice the textbook bound of either sum's error, with room), plus room for
// underflow; the distance is then within the image of [s - w, s + w] under the metric's finish.
Below bounded_below(Metric metric, const float* a, const float* b, std::size_t n, Dist limit) {
#if defined(__x86_64__)
  if (n == 0 || !std::isfinite(limit)) return Below::Unsure;
  float sum = 0, mag = 0;
  const bool l2 = metric == Metric::L2;
  l2 ? quick_sums<true>(a, b, n, &sum, &mag) : quick_sums<false>(a, b, n, &sum, &mag);
  if (!std::isfinite(sum) || !(mag < 1e37f)) return Below::Unsure;
  const double s = sum, m = mag;
  const double w = 8.0 * static_cast<double>(n + 4) * 0x1p-24 * m +
                   static_cast<double>(n + 4) * 0x1p-126 + 0x1p-50 * (1.0 + std::fabs(s) + m);
  double lo = 0, hi = 0;
  switch (metric.kind()) {
    case Metric::L2:
      lo = s - w, hi = s + w;
      break;
    case Metric::InnerProduct:
      lo = -s - w, hi = -s + w;
      break;
    case Metric::Cosine: {
      // 1 - dot is rounded once more: at most half an ulp, bounded by 2⁻²⁴ of its size.
      lo = 1.0 - s - w, hi = 1.0 - s + w;
      const double r = 0x1p-24 * std::max(std::fabs(lo), std::fabs(hi)) + 0x1p-149;
      lo -= r, hi += r;
      break;
    }
  }
  // Strict on both sides: a distance equal to the limit (zeros of either sign above all) is
  // left to the exact sum, whose total order tells -0.0 from +0.0.
  if (hi < static_cast<double>(limit)) return Below::Yes;
  if (lo > static_cast<double>(limit)) return Below::No;
#else
  (void)metric, (void)a, (void)b, (void)n, (void)limit;
#endif
  return Below::Unsure;
}

bool bounded_checks() { return (kHaveAvx512 || kHaveAvx2Fma) && !g_exact_only; }

// Under L2 the terms are squares, so the magnitude sum is the sum itself and the window of
// bounded_below solves for two thresholds on the quick sum alone, found once per limit: a quick
// sum below `yes` means an exact distance below the limit, one above `no` an exact distance not
// below it. Each is rounded outward to a float, so one float comparison decides.
struct L2Window {
  float yes = -std::numeric_limits<float>::infinity();
  float no = std::numeric_limits<float>::infinity();
};

inline L2Window l2_window(Dist limit, std::size_t n) {
  L2Window out;
  if (n == 0 || !(limit >= 0.0f && limit < 1e36f)) return out;
  // hi = s + w and lo = s - w with w = a·s + b, as bounded_below takes them when m = s; then
  // hi < limit when s < (limit - b)/(1 + a), which (limit - b)(1 - a) stays under, and
  // lo > limit when s > (limit + b)/(1 - a), which (limit + b)(1 + a + 2a²) stays over.
  const double a = 8.0 * static_cast<double>(n + 4) * 0x1p-24 + 0x1p-49;
  const double b = static_cast<double>(n + 4) * 0x1p-126 + 0x1p-50;
  if (a >= 0.5) return out;
  const double yes = (static_cast<double>(limit) - b) * (1.0 - a);
  const double no = (static_cast<double>(limit) + b) * (1.0 + a + 2.0 * a * a);
  // A float is within 2⁻²⁴ of the double it rounds, so moving 2⁻²² away first keeps each
  // threshold on its safe side; below 1e-30 (near subnormals) no quick sum is told nearer.
  if (yes > 1e-30) out.yes = static_cast<float>(yes * (1.0 - 0x1p-22));
  out.no = static_cast<float>(no * (1.0 + 0x1p-22));
  return out;
}

// Where the exact L2 distance lies when its quick sum is q: [lo, hi], each rounded outward.
struct QuickSpan {
  float lo = 0, hi = std::numeric_limits<float>::infinity();
};
inline QuickSpan quick_span(float q, std::size_t n) {
  QuickSpan out;
  if (!(q >= 0.0f && q < 1e36f)) return out;
  const double a = 8.0 * static_cast<double>(n + 4) * 0x1p-24 + 0x1p-49;
  const double b = static_cast<double>(n + 4) * 0x1p-126 + 0x1p-50;
  const double lo = static_cast<double>(q) * (1.0 - a) - b;
  const double hi = static_cast<double>(q) * (1.0 + a) + b;
  if (lo > 1e-30) out.lo = static_cast<float>(lo * (1.0 - 0x1p-22));
  out.hi = static_cast<float>(hi * (1.0 + 0x1p-22));
  return out;
}

#if defined(__x86_64__)
// The all-lanes masks keep g++ 12 from warning about the undefined pass-through operand of the
// unmasked forms; they compile to the same instructions.
constexpr __mmask16 kAll16 = 0xFFFF;

// The squared-difference sums of a with each of the rows p[0..4), in any order, as one vector.
__attribute__((target("avx512f"), always_inline)) inline __m128 quick_l2_4(const float* a,
                                                                           const float* const* p,
                                                                           std::size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m512 x = _mm512_loadu_ps(a + j);
    const __m512 d0 = _mm512_sub_ps(x, _mm512_loadu_ps(p[0] + j));
    const __m512 d1 = _mm512_sub_ps(x, _mm512_loadu_ps(p[1] + j));
    const __m512 d2 = _mm512_sub_ps(x, _mm512_loadu_ps(p[2] + j));
    const __m512 d3 = _mm512_sub_ps(x, _mm512_loadu_ps(p[3] + j));
    s0 = _mm512_fmadd_ps(d0, d0, s0);
    s1 = _mm512_fmadd_ps(d1, d1, s1);
    s2 = _mm512_fmadd_ps(d2, d2, s2);
    s3 = _mm512_fmadd_ps(d3, d3, s3);
  }
  if (j < n) {
    const auto k = static_cast<__mmask16>((1u << (n - j)) - 1);
    const __m512 x = _mm512_maskz_loadu_ps(k, a + j);
    const __m512 d0 = _mm512_sub_ps(x, _mm512_maskz_loadu_ps(k, p[0] + j));
    const __m512 d1 = _mm512_sub_ps(x, _mm512_maskz_loadu_ps(k, p[1] + j));
    const __m512 d2 = _mm512_sub_ps(x, _mm512_maskz_loadu_ps(k, p[2] + j));
    const __m512 d3 = _mm512_sub_ps(x, _mm512_maskz_loadu_ps(k, p[3] + j));
    s0 = _mm512_fmadd_ps(d0, d0, s0);
    s1 = _mm512_fmadd_ps(d1, d1, s1);
    s2 = _mm512_fmadd_ps(d2, d2, s2);
    s3 = _mm512_fmadd_ps(d3, d3, s3);
  }
  // Within each 128-bit lane: (s0, s1, s2, s3) partial sums, then the four lanes added up.
  const __m512 x0 = _mm512_add_ps(_mm512_maskz_unpacklo_ps(kAll16, s0, s1),
                                  _mm512_maskz_unpackhi_ps(kAll16, s0, s1));
  const __m512 x1 = _mm512_add_ps(_mm512_maskz_unpacklo_ps(kAll16, s2, s3),
                                  _mm512_maskz_unpackhi_ps(kAll16, s2, s3));
  __m512 y = _mm512_add_ps(_mm512_maskz_shuffle_ps(kAll16, x0, x1, 0x44),
                           _mm512_maskz_shuffle_ps(kAll16, x0, x1, 0xEE));
  y = _mm512_add_ps(y, _mm512_maskz_shuffle_f32x4(kAll16, y, y, 0x4E));
  y = _mm512_add_ps(y, _mm512_maskz_shuffle_f32x4(kAll16, y, y, 0xB1));
  return _mm512_maskz_extractf32x4_ps(0xF, y, 0);
}

// The same on AVX2 with fused multiply-adds.
__attribute__((target("avx2,fma"), always_inline)) inline __m128 quick_l2_4_avx2(
    const float* a, const float* const* p, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 x = _mm256_loadu_ps(a + j);
    const __m256 d0 = _mm256_sub_ps(x, _mm256_loadu_ps(p[0] + j));
    const __m256 d1 = _mm256_sub_ps(x, _mm256_loadu_ps(p[1] + j));
    const __m256 d2 = _mm256_sub_ps(x, _mm256_loadu_ps(p[2] + j));
    const __m256 d3 = _mm256_sub_ps(x, _mm256_loadu_ps(p[3] + j));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  if (j < n) {
    const std::size_t left = n - j;
    const __m256 x = load_head8(a + j, left);
    const __m256 d0 = _mm256_sub_ps(x, load_head8(p[0] + j, left));
    const __m256 d1 = _mm256_sub_ps(x, load_head8(p[1] + j, left));
    const __m256 d2 = _mm256_sub_ps(x, load_head8(p[2] + j, left));
    const __m256 d3 = _mm256_sub_ps(x, load_head8(p[3] + j, left));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  // (s0, s1, s2, s3) pairwise within each 128-bit half, then the halves added.
  const __m256 y = _mm256_hadd_ps(_mm256_hadd_ps(s0, s1), _mm256_hadd_ps(s2, s3));
  return _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
}

// Four row pointers from ids[at..count), the last repeated past the end.
inline void rows4(const float* rows, std::size_t dim, const std::uint32_t* ids, std::size_t at,
                  std::size_t count, const float** p) {
  for (std::size_t k = 0; k < 4; ++k) {
    p[k] = rows + std::size_t{ids[std::min(at + k, count - 1)]} * dim;
  }
}

// The first of the rows ids[from..count) whose quick L2 sum against c is not surely at or above
// the limit whose threshold is `no`, or count; its quick sum goes to *quick.
__attribute__((target("avx512f"))) std::size_t first_not_far_avx512(
    const float* c, const float* rows, std::size_t dim, const std::uint32_t* ids, std::size_t from,
    std::size_t count, float no, float* quick) {
  const __m128 vno = _mm_set1_ps(no), vmax = _mm_set1_ps(1e37f);
  for (std::size_t at = from; at < count; at += 4) {
    const float* p[4];
    rows4(rows, dim, ids, at, count, p);
    const __m128 q = quick_l2_4(c, p, dim);
    const int far = _mm_movemask_ps(
        _mm_and_ps(_mm_cmp_ps(q, vno, _CMP_GT_OQ), _mm_cmp_ps(q, vmax, _CMP_LT_OQ)));
    const int near = ~far & ((1 << std::min<std::size_t>(4, count - at)) - 1);
    if (near != 0) {
      const int k = std::countr_zero(static_cast<unsigned>(near));
      alignas(16) float sums[4];
      _mm_store_ps(sums, q);
      *quick = sums[k];
      return at + static_cast<std::size_t>(k);
    }
  }
  return count;
}

// The quick L2 sums over n elements of q with each row of ids[0..count), into out.
__attribute__((target("avx512f"))) void quick_l2_rows_avx512(const float* q, const float* rows,
                                                             std::size_t dim, std::size_t n,
                                                             const std::uint32_t* ids,
                                                             std::size_t count, float* out) {
  for (std::size_t at = 0; at < count; at += 4) {
    const float* p[4];
    rows4(rows, dim, ids, at, count, p);
    alignas(16) float sums[4];
    _mm_store_ps(sums, quick_l2_4(q, p, n));
    for (std::size_t k = 0; k < 4 && at + k < count; ++k) out[at + k] = sums[k];
  }
}
// The first of the rows ids[from..count) whose quick L2 sum against c is not surely at or above
// the limit whose threshold is `no`, or count; its quick sum goes to *quick.
__attribute__((target("avx2,fma"))) std::size_t first_not_far_avx2(
    const float* c, const float* rows, std::size_t dim, const std::uint32_t* ids, std::size_t from,
    std::size_t count, float no, float* quick) {
  const __m128 vno = _mm_set1_ps(no), vmax = _mm_set1_ps(1e37f);
  for (std::size_t at = from; at < count; at += 4) {
    const float* p[4];
    rows4(rows, dim, ids, at, count, p);
    const __m128 q = quick_l2_4_avx2(c, p, dim);
    const int far = _mm_movemask_ps(
        _mm_and_ps(_mm_cmp_ps(q, vno, _CMP_GT_OQ), _mm_cmp_ps(q, vmax, _CMP_LT_OQ)));
    const int near = ~far & ((1 << std::min<std::size_t>(4, count - at)) - 1);
    if (near != 0) {
      const int k = std::countr_zero(static_cast<unsigned>(near));
      alignas(16) float sums[4];
      _mm_store_ps(sums, q);
      *quick = sums[k];
      return at + static_cast<std::size_t>(k);
    }
  }
  return count;
}

// The quick L2 sums over n elements of q with each row of ids[0..count), into out.
__attribute__((target("avx2,fma"))) void quick_l2_rows_avx2(const float* q, const float* rows,
                                                            std::size_t dim, std::size_t n,
                                                            const std::uint32_t* ids,
                                                            std::size_t count, float* out) {
  for (std::size_t at = 0; at < count; at += 4) {
    const float* p[4];
    rows4(rows, dim, ids, at, count, p);
    alignas(16) float sums[4];
    _mm_store_ps(sums, quick_l2_4_avx2(q, p, n));
    for (std::size_t k = 0; k < 4 && at + k < count; ++k) out[at + k] = sums[k];
  }
}

std::size_t first_not_far(const float* c, const float* rows, std::size_t dim,
                          const std::uint32_t* ids, std::size_t from, std::size_t count, float no,
                          float* quick) {
  return kHaveAvx512 ? first_not_far_avx512(c, rows, dim, ids, from, count, no, quick)
                     : first_not_far_avx2(c, rows, dim, ids, from, count, no, quick);
}

void quick_l2_rows(const float* q, const float* rows, std::size_t dim, std::size_t n,
                   const std::uint32_t* ids, std::size_t count, float* out) {
  kHaveAvx512 ? quick_l2_rows_avx512(q, rows, dim, n, ids, count, out)
              : quick_l2_rows_avx2(q, rows, dim, n, ids, count, out);
}

bool integral_floats_scalar(const float* p, std::size_t n);

__attribute__((target("avx2"))) bool integral_floats_avx2(const float* p, std::size_t n) {
  __m256 same = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 x = _mm256_loadu_ps(p + j);
    const __m256 r = _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    same = _mm256_and_ps(same, _mm256_cmp_ps(r, x, _CMP_EQ_OQ));
  }
  return _mm256_movemask_ps(same) == 0xFF && integral_floats_scalar(p + j, n - j);
}
#endif

bool integral_floats_scalar(const float* p, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    if (!(std::trunc(p[j]) == p[j])) return false;
  }
  return true;
}

// Whether each of the first n floats of p is a whole number. NaN is not; an infinity is, and is
// caught by the bound on the sum it comes with.
bool integral_floats(const float* p, std::size_t n) {
#if defined(__x86_64__)
  if (kHaveAvx2Fma) return integral_floats_avx2(p, n);
#endif
  return integral_floats_scalar(p, n);
}

// (distance, id) in the total order of distances, then by id.
bool scored_less(const Scored& a, const Scored& b) {
  auto ka = dist_order_key(a.first), kb = dist_order_key(b.first);
  return ka != kb ? ka < kb : a.second < b.second;
}
struct ScoredGreater {
  bool operator()(const Scored& a, const Scored& b) const { return scored_less(b, a); }
};
struct ScoredLess {
  bool operator()(const Scored& a, const Scored& b) const { return scored_less(a, b); }
};

void sort_by_distance(std::vector<Scored>& v) {
  std::ranges::stable_sort(
      v, [](const Scored& a, const Scored& b) { return dist_less(a.first, b.first); });
}

// One visited set per thread, reused by every layer search on it: one bit a node, so the set of
// a large graph still stays in cache. Starting a search clears only the bits the last one set,
// unless it set too many to list.
class Visited {
 public:
  void start(std::size_t size) {
    if (overflowed_) {
      std::ranges::fill(bits_, std::uint64_t{0});
    } else {
      for (std::uint32_t id : set_) bits_[id >> 6] = 0;
    }
    set_.clear();
    overflowed_ = false;
    if (bits_.size() * 64 < size) bits_.resize((size + 63) / 64, 0);
  }
  // True when the id was not visited yet; marks it.
  bool visit(std::uint32_t id) {
    std::uint64_t& word = bits_[id >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if ((word & bit) != 0) return false;
    word |= bit;
    // Past one id per word, clearing every word is as cheap as clearing the listed ones.
    if (set_.size() < bits_.size()) {
      set_.push_back(id);
    } else {
      overflowed_ = true;
    }
    return true;
  }

 private:
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint32_t> set_;  // the ids whose words hold bits, unless overflowed_
  bool overflowed_ = false;
};

thread_local Visited t_visited;

}  // namespace

std::uint32_t KeyIndex::hash_of(std::span<const std::uint8_t> key) {
  const std::uint64_t h = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The slot holding the key, or slots_.size() when none does.
std::size_t KeyIndex::probe(std::span<const std::uint8_t> key, std::uint32_t h,
                            const KeyOf& key_of) const {
  if (slots_.empty()) return 0;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.id == kEmpty) return slots_.size();
    if (s.hash == h && std::ranges::equal(key_of(s.id), key)) return i;
  }
}

std::optional<std::uint32_t> KeyIndex::find(std::span<const std::uint8_t> key,
                                            const KeyOf& key_of) const {
  const std::size_t i = probe(key, hash_of(key), key_of);
  if (i >= slots_.size()) return std::nullopt;
  return slots_[i].id;
}

void KeyIndex::grow(std::size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  const std::size_t mask = slots - 1;
  for (const Slot& s : old) {
    if (s.id == kEmpty) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].id != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void KeyIndex::reserve(std::size_t n) {
  // At most half full: linear probing stays short, for misses (every insert) above all.
  std::size_t want = 16;
  while (want < n * 2) want *= 2;
  if (want > slots_.size()) grow(want);
}

void KeyIndex::assign(std::span<const std::uint8_t> key, std::uint32_t id, const KeyOf& key_of) {
  const std::uint32_t h = hash_of(key);
  if (const std::size_t at = probe(key, h, key_of); at < slots_.size()) {
    slots_[at].id = id;
    return;
  }
  reserve(size_ + 1);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  while (slots_[i].id != kEmpty) i = (i + 1) & mask;
  slots_[i] = Slot{id, h};
  ++size_;
}

void KeyIndex::assign_all(std::uint32_t n, const std::function<bool(std::uint32_t)>& live,
                          const KeyOf& key_of) {
  reserve(size_ + n);
  constexpr std::uint32_t kAhead = 16;
  std::uint32_t ring[kAhead];
  const std::size_t mask = slots_.size() - 1;
  auto hash_at = [&](std::uint32_t id) {
    const std::uint32_t h = hash_of(key_of(id));
    base::prefetch(&slots_[h & mask]);
    return h;
  };
  for (std::uint32_t i = 0; i < std::min(n, kAhead); ++i) ring[i] = hash_at(i);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t h = ring[i % kAhead];
    if (i + kAhead < n) ring[i % kAhead] = hash_at(i + kAhead);
    if (!live(i)) continue;
    const auto key = key_of(i);
    if (const std::size_t at = probe(key, h, key_of); at < slots_.size()) {
      slots_[at].id = i;
      continue;
    }
    std::size_t j = h & mask;
    while (slots_[j].id != kEmpty) j = (j + 1) & mask;
    slots_[j] = Slot{i, h};
    ++size_;
  }
}

bool KeyIndex::erase(std::span<const std::uint8_t> key, const KeyOf& key_of) {
  std::size_t i = probe(key, hash_of(key), key_of);
  if (i >= slots_.size()) return false;
  // Backward-shift deletion: later slots of the run move up unless their home lies after the
  // hole, so no run is broken and no tombstone is needed.
  const std::size_t mask = slots_.size() - 1;
  slots_[i].id = kEmpty;
  --size_;
  for (std::size_t j = (i + 1) & mask; slots_[j].id != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    slots_[j].id = kEmpty;
    i = j;
  }
  return true;
}

std::optional<Metric> Metric::parse(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "cosine" || lower == "cos") return Metric::Cosine;
  if (lower == "l2" || lower == "euclidean") return Metric::L2;
  if (lower == "ip" || lower == "dot" || lower == "inner") return Metric::InnerProduct;
  return std::nullopt;
}

Dist stored_distance(Metric metric, const Stored& a, const Stored& b) {
  const auto* fa = std::get_if<std::vector<float>>(&a);
  const auto* fb = std::get_if<std::vector<float>>(&b);
  if (fa != nullptr && fb != nullptr) return float_distance(metric, *fa, *fb);
  const auto* qa = std::get_if<Quantized>(&a);
  const auto* qb = std::get_if<Quantized>(&b);
  if (qa != nullptr && qb != nullptr) return quantized_distance(metric, *qa, *qb);
  return std::numeric_limits<float>::infinity();
}

Dist exact_distance(Metric metric, std::span<const float> a, std::span<const float> b) {
  std::size_t n = std::min(a.size(), b.size());
  switch (metric.kind()) {
    case Metric::Cosine: {
      auto norm = [](float squares) {
        float r = std::sqrt(squares);
        return std::isnan(r) ? 1e-12f : std::max(r, 1e-12f);
      };
      float na = norm(dot(a.data(), a.data(), n));
      float nb = norm(dot(b.data(), b.data(), n));
      return 1.0f - dot(a.data(), b.data(), n) / (na * nb);
    }
    case Metric::L2:
      return squared_l2(a.data(), b.data(), n);
    case Metric::InnerProduct:
      return -dot(a.data(), b.data(), n);
  }
  return std::numeric_limits<float>::infinity();
}

Hnsw new_graph(const catalog::VectorIndexDef& def) {
  Hnsw g;
  g.metric_ = Metric::parse(def.metric).value_or(Metric::Cosine);
  g.dim_ = def.dim;
  g.ef_search_ =
      def.ef_search
          ? static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*def.ef_search, 1, UINT32_MAX))
          : 64;
  g.quantized_ = def.quantized;
  return g;
}

Hnsw Hnsw::with_params(Metric metric, std::uint64_t dim, std::uint32_t m,
                       std::uint32_t ef_construction, std::uint32_t ef_search, bool quantized) {
  Hnsw g;
  g.metric_ = metric;
  g.dim_ = dim;
  g.m_ = std::max<std::uint32_t>(m, 2);
  g.m0_ = 2 * g.m_;
  g.ef_construction_ = std::max(ef_construction, m);
  g.ef_search_ = std::max<std::uint32_t>(ef_search, 1);
  g.level_mult_ = 1.0 / std::log(static_cast<double>(g.m_));
  g.quantized_ = quantized;
  return g;
}

Stored Hnsw::prepared(std::vector<float> v) const {
  if (metric_ == Metric::Cosine) {
    float sum = dot(v.data(), v.data(), v.size());
    if (sum > 0.0f) {
      float r = std::sqrt(sum);
      for (float& x : v) x /= r;
    }
  }
  if (!quantized_) return v;
  float m = 0.0f;
  for (float x : v) {
    if (!std::isnan(x)) m = std::max(m, std::fabs(x));
  }
  Quantized q;
  q.scale = m > 0.0f && std::isfinite(m) ? m / 127.0f : 1.0f;
  q.codes.reserve(v.size());
  std::int64_t squares = 0;
  for (float x : v) {
    float r = std::round(x / q.scale);
    std::int8_t code = std::isnan(r) ? 0 : static_cast<std::int8_t>(std::clamp(r, -127.0f, 127.0f));
    q.codes.push_back(code);
    squares += std::int32_t{code} * std::int32_t{code};
  }
  q.norm2 = q.scale * q.scale * static_cast<float>(squares);
  return q;
}

struct Hnsw::Query {
  const float* f = nullptr;
  const std::int8_t* codes = nullptr;
  float scale = 0.0f, norm2 = 0.0f;
  std::size_t n = 0;   // elements compared: the shorter of the two lengths
  bool match = false;  // the query has the nodes' form; otherwise every distance is +infinity
  bool integral = false;  // n > 0 and every float compared is a whole number
};

Hnsw::Query Hnsw::query_of(const Stored& q) const {
  Query out;
  if (const auto* f = std::get_if<std::vector<float>>(&q)) {
    out.f = f->data();
    out.n = std::min<std::size_t>(f->size(), dim_);
    out.match = !quantized_;
    out.integral = out.n > 0 && integral_floats(out.f, out.n);
  } else {
    const auto& c = std::get<Quantized>(q);
    out.codes = c.codes.data();
    out.scale = c.scale;
    out.norm2 = c.norm2;
    out.n = std::min<std::size_t>(c.codes.size(), dim_);
    out.match = quantized_;
  }
  return out;
}

Hnsw::Query Hnsw::node_query(std::uint32_t id) const {
  Query out;
  out.n = dim_;
  out.match = true;
  if (quantized_) {
    out.codes = codes_.data() + std::size_t{id} * dim_;
    out.scale = scales_[id];
    out.norm2 = norm2s_[id];
  } else {
    out.f = vectors_.data() + std::size_t{id} * dim_;
  }
  return out;
}

bool Hnsw::exact_distances(std::span<const float> query, std::span<const std::uint32_t> ids,
                           float* out) const {
  if (quantized_ || metric_ == Metric::Cosine || query.size() != dim_) return false;
  Query q;
  q.f = query.data();
  q.n = query.size();
  q.match = true;
  distances_to(q, ids, out);
  return true;
}

void Hnsw::distances_to(const Query& query, std::span<const std::uint32_t> ids, float* out) const {
  if (!query.match) {
    std::fill_n(out, ids.size(), std::numeric_limits<float>::infinity());
    return;
  }
  const std::size_t n = query.n;
  if (query.f != nullptr) {
    const bool l2 = metric_ == Metric::L2;
    std::size_t i = 0;
    while (i < ids.size()) {
      const std::size_t rows = std::min<std::size_t>(16, ids.size() - i);
      const std::size_t lanes = rows > 8 ? 16 : 8;
      const float* p[16];
      for (std::size_t k = 0; k < lanes; ++k) {
        p[k] = vectors_.data() + std::size_t{ids[i + std::min(k, rows - 1)]} * dim_;
      }
      float sums[16];
      row_sums(l2, query.f, p, lanes, n, sums);
      for (std::size_t k = 0; k < rows; ++k) out[i + k] = finish_float(metric_, sums[k], n);
      i += rows;
    }
    return;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint32_t id = ids[i];
    const float c =
        (query.scale * scales_[id]) *
        static_cast<float>(code_dot(query.codes, codes_.data() + std::size_t{id} * dim_, n));
    out[i] = finish_quantized(metric_, c, query.norm2, norm2s_[id]);
  }
}

namespace {

// Per-thread scratch of the searches and inserts, so a layer search allocates nothing once warm.
struct Scratch {
  std::vector<Scored> candidates;
  std::vector<std::uint32_t> fresh;
  std::vector<float> dists;
  std::vector<float> select_dists;
  std::vector<std::uint32_t> discarded;
  std::vector<std::uint32_t> added;
  std::vector<std::uint8_t> earlier;
  std::vector<std::uint8_t> quick;
  std::vector<Scored> descent;
  std::vector<Scored> found;
  std::vector<std::uint32_t> chosen;
  std::vector<Scored> pairs;
  std::vector<std::uint32_t> pruned;
  std::vector<float> prune_dists;
  std::vector<std::uint32_t> grown;
  std::vector<std::uint32_t> summed_at;
  std::vector<std::uint32_t> summed;
  std::vector<float> summed_dists;
};
thread_local Scratch t_scratch;

}  // namespace

const std::uint32_t* Hnsw::slot(std::uint32_t id, std::size_t layer) const {
  if (layer == 0) return links0_.data() + std::size_t{id} * (cap0_ + 1);
  return upper_.data() + upper_at_[id] + (layer - 1) * (std::size_t{cap_} + 1);
}
std::uint32_t* Hnsw::slot(std::uint32_t id, std::size_t layer) {
  return const_cast<std::uint32_t*>(std::as_const(*this).slot(id, layer));
}

std::span<const std::uint32_t> Hnsw::links(std::uint32_t id, std::size_t layer) const {
  const std::uint32_t* s = slot(id, layer);
  if (s[0] == kSpill) {
    const auto& list = spilled_.at(spill_key(id, layer));
    return {list.data(), list.size()};
  }
  return {s + 1, s[0]};
}

void Hnsw::set_links(std::uint32_t id, std::size_t layer, std::span<const std::uint32_t> list) {
  if (layer == 0) head0_[id] = 0;
  std::uint32_t* s = slot(id, layer);
  const std::uint32_t cap = layer == 0 ? cap0_ : cap_;
  if (list.size() <= cap) {
    if (s[0] == kSpill) spilled_.erase(spill_key(id, layer));
    std::copy(list.begin(), list.end(), s + 1);
    s[0] = static_cast<std::uint32_t>(list.size());
    return;
  }
  spilled_[spill_key(id, layer)].assign(list.begin(), list.end());
  s[0] = kSpill;
}

void Hnsw::push_link(std::uint32_t id, std::size_t layer, std::uint32_t to) {
  if (layer == 0) head0_[id] = 0;
  std::uint32_t* s = slot(id, layer);
  const std::uint32_t cap = layer == 0 ? cap0_ : cap_;
  if (s[0] == kSpill) {
    spilled_[spill_key(id, layer)].push_back(to);
  } else if (s[0] < cap) {
    s[1 + s[0]] = to;
    ++s[0];
  } else {
    auto& list = spilled_[spill_key(id, layer)];
    list.assign(s + 1, s + 1 + s[0]);
    list.push_back(to);
    s[0] = kSpill;
  }
}

Stored Hnsw::stored(std::uint32_t id) const {
  const std::size_t at = std::size_t{id} * dim_;
  if (quantized_) {
    return Quantized{{codes_.begin() + at, codes_.begin() + at + dim_}, scales_[id], norm2s_[id]};
  }
  return std::vector<float>(vectors_.begin() + at, vectors_.begin() + at + dim_);
}

Node Hnsw::node(std::uint32_t id) const {
  Node out{KeyBytes(key(id).begin(), key(id).end()), {}, stored(id), deleted(id)};
  out.neighbours.resize(level(id) + 1);
  for (std::size_t l = 0; l <= level(id); ++l) {
    auto list = links(id, l);
    out.neighbours[l].assign(list.begin(), list.end());
  }
  return out;
}

void Hnsw::reserve(std::size_t n) {
  const std::size_t total = node_count() + n;
  (quantized_ ? codes_.reserve(total * dim_) : vectors_.reserve(total * dim_));
  if (quantized_) scales_.reserve(total), norm2s_.reserve(total);
  key_at_.reserve(total + 1);
  deleted_.reserve(total);
  levels_.reserve(total);
  head0_.reserve(total);
  if (node_count() == 0) {
    cap0_ = std::min(m0_, kMaxSlot);
    cap_ = std::min(m_, kMaxSlot);
  }
  links0_.reserve(total * (cap0_ + 1));
  upper_at_.reserve(total);
}

std::uint32_t Hnsw::append_node(std::span<const std::uint8_t> key, const Stored* stored,
                                std::size_t level, bool deleted) {
  const auto id = static_cast<std::uint32_t>(node_count());
  if (id == 0) {
    cap0_ = std::min(m0_, kMaxSlot);
    cap_ = std::min(m_, kMaxSlot);
  }
  level = std::min<std::size_t>(level, 0xFFFF);
  const std::size_t at = std::size_t{id} * dim_;
  if (quantized_) {
    const auto* q = stored ? std::get_if<Quantized>(stored) : nullptr;
    const std::size_t have = q ? std::min<std::size_t>(q->codes.size(), dim_) : 0;
    codes_.resize(at + dim_);
    if (have > 0) std::memcpy(codes_.data() + at, q->codes.data(), have);
    if (stored) std::fill(codes_.begin() + static_cast<std::ptrdiff_t>(at + have), codes_.end(), 0);
    scales_.push_back(q ? q->scale : 1.0f);
    norm2s_.push_back(q ? q->norm2 : 0.0f);
  } else {
    const auto* f = stored ? std::get_if<std::vector<float>>(stored) : nullptr;
    const std::size_t have = f ? std::min<std::size_t>(f->size(), dim_) : 0;
    vectors_.resize(at + dim_);
    if (have > 0) std::memcpy(vectors_.data() + at, f->data(), 4 * have);
    // A null vector is for a reader to fill in place; a short one is padded with zeroes.
    if (stored) {
      std::fill(vectors_.begin() + static_cast<std::ptrdiff_t>(at + have), vectors_.end(), 0.0f);
    }
  }
  key_bytes_.insert(key_bytes_.end(), key.begin(), key.end());
  key_at_.push_back(key_bytes_.size());
  deleted_.push_back(deleted ? 1 : 0);
  levels_.push_back(static_cast<std::uint16_t>(level));
  head0_.push_back(0);
  const std::size_t slot0 = links0_.size();
  links0_.resize(slot0 + cap0_ + 1);
  links0_[slot0] = 0;
  const std::size_t upper = upper_.size();
  upper_at_.push_back(static_cast<std::uint32_t>(upper));
  upper_.resize(upper + level * (std::size_t{cap_} + 1));
  for (std::size_t l = 0; l < level; ++l) upper_[upper + l * (std::size_t{cap_} + 1)] = 0;
  return id;
}

void Hnsw::in_order_where_needed(const Query& query, std::span<const std::uint32_t> ids,
                                 float* quick) const {
  // Whole numbers whose sum of squares stays below 2^24 are added without a single rounding, in
  // any order: every term and partial sum is a whole number under 2^24, so the quick sum is the
  // in-order one bit for bit. Only the other rows pay for the in-order sum.
  Scratch& s = t_scratch;
  s.summed_at.clear();
  s.summed.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const float* row = vectors_.data() + std::size_t{ids[i]} * dim_;
    if (quick[i] < 0x1p24f && integral_floats(row, query.n)) continue;
    s.summed_at.push_back(static_cast<std::uint32_t>(i));
    s.summed.push_back(ids[i]);
  }
  if (s.summed.empty()) return;
  if (s.summed_dists.size() < s.summed.size()) s.summed_dists.resize(s.summed.size());
  distances_to(query, s.summed, s.summed_dists.data());
  for (std::size_t k = 0; k < s.summed.size(); ++k) quick[s.summed_at[k]] = s.summed_dists[k];
}

void Hnsw::search_into(const Query& query, std::uint32_t entry, std::size_t ef, std::size_t layer,
                       std::vector<Scored>& results) const {
  ef = std::max<std::size_t>(ef, 1);
  Visited& visited = t_visited;
  visited.start(node_count());
  visited.visit(entry);
  Dist d;
  distances_to(query, {&entry, 1}, &d);
  Scratch& s = t_scratch;
  std::vector<Scored>& candidates = s.candidates;  // min-heap
  candidates.assign(1, {d, entry});
  results.assign(1, {d, entry});  // max-heap
  std::vector<std::uint32_t>& fresh = s.fresh;
  std::vector<float>& dists = s.dists;
  const bool floats = query.f != nullptr && query.match;
  const bool quick_reject = floats && metric_ == Metric::L2 && bounded_checks();
  while (!candidates.empty()) {
    std::ranges::pop_heap(candidates, ScoredGreater{});
    Scored c = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && dist_less(results.front().first, c.first)) break;
    if (layer > 0 && layer > levels_[c.second]) continue;
    if (!candidates.empty()) {
      // The next candidate's list, most likely wanted next: its lines arrive meanwhile.
      const std::uint32_t next_id = candidates.front().second;
      if (layer == 0) {
        const std::uint32_t* next = links0_.data() + std::size_t{next_id} * (cap0_ + 1);
        base::prefetch(next);
        base::prefetch(next + 16);
        base::prefetch(next + 32);
      } else if (levels_[next_id] >= layer) {
        const std::uint32_t* next = slot(next_id, layer);
        base::prefetch(next);
        base::prefetch(next + 16);
      }
    }
    // Distances depend on nothing the walk changes, so those of the unvisited neighbours are
    // computed together first and then taken in list order.
    fresh.clear();
    const std::uint32_t* at = slot(c.second, layer);
    const std::span<const std::uint32_t> list =
        at[0] != kSpill ? std::span<const std::uint32_t>(at + 1, at[0]) : links(c.second, layer);
    for (std::uint32_t n : list) {
      if (visited.visit(n)) {
        fresh.push_back(n);
        if (floats) {
          // Every line of the row, so that the batch's rows arrive side by side.
          const float* row = vectors_.data() + std::size_t{n} * dim_;
          for (std::size_t off = 0; off < query.n; off += 16) base::prefetch(row + off);
        }
      }
    }
    // Grown only, never shrunk: a resize up would fill the floats it adds at every step.
    if (dists.size() < fresh.size()) dists.resize(fresh.size());
    bool quick_kept = false;
#if defined(__x86_64__)
    // Once the results are full, a neighbour whose quick sum lies surely at or above the worst
    // result is dropped unscored: the worst only falls while the batch is taken. Before that
    // the quick sums of an integral query may still stand for the distances.
    const bool full = results.size() >= ef;
    if (quick_reject && (full || query.integral) && !fresh.empty()) {
      quick_l2_rows(query.f, vectors_.data(), dim_, query.n, fresh.data(), fresh.size(),
                    dists.data());
      if (full) {
        const L2Window w = l2_window(results.front().first, query.n);
        std::size_t kept = 0;
        for (std::size_t f = 0; f < fresh.size(); ++f) {
          if (!(dists[f] > w.no && dists[f] < 1e37f)) {
            fresh[kept] = fresh[f];
            dists[kept++] = dists[f];
          }
        }
        fresh.resize(kept);
      }
      quick_kept = true;
    }
#endif
    if (quick_kept && query.integral) {
      in_order_where_needed(query, fresh, dists.data());
    } else {
      distances_to(query, fresh, dists.data());
    }
    for (std::size_t f = 0; f < fresh.size(); ++f) {
      const std::uint32_t n = fresh[f];
      const Dist dn = dists[f];
      if (results.size() >= ef && !dist_less(dn, results.front().first)) continue;
      candidates.emplace_back(dn, n);
      std::ranges::push_heap(candidates, ScoredGreater{});
      results.emplace_back(dn, n);
      std::ranges::push_heap(results, ScoredLess{});
      if (results.size() > ef) {
        std::ranges::pop_heap(results, ScoredLess{});
        results.pop_back();
      }
    }
  }
  sort_by_distance(results);
}

std::vector<Scored> Hnsw::search_layer(const Stored& query, std::uint32_t entry, std::size_t ef,
                                       std::size_t layer) const {
  std::vector<Scored> results;
  search_into(query_of(query), entry, ef, layer, results);
  return results;
}

bool Hnsw::nearer_among(std::uint32_t c, Dist d, bool quick_d, std::uint32_t origin,
                        std::span<const std::uint32_t> against) const {
  const Query qc = node_query(c);
  auto exact_d = [&] {
    if (!quick_d) return;
    distances_to(node_query(origin), {&c, 1}, &d);
    quick_d = false;
  };
#if defined(__x86_64__)
  if (!quantized_ && bounded_checks() && metric_ == Metric::L2) {
    L2Window w = l2_window(d, qc.n);
    if (quick_d) {
      // d is a quick sum: the exact distance lies in [d - e, d + e], so the thresholds are
      // those of the ends.
      const QuickSpan span = quick_span(d, qc.n);
      w = {l2_window(span.lo, qc.n).yes, l2_window(span.hi, qc.n).no};
    }
    for (std::size_t at = 0;; ++at) {
      float q = 0;
      at = first_not_far(qc.f, vectors_.data(), dim_, against.data(), at, against.size(), w.no, &q);
      if (at == against.size()) return false;
      if (q < w.yes) return true;
      exact_d();
      Dist ds;
      distances_to(qc, against.subspan(at, 1), &ds);
      if (dist_less(ds, d)) return true;
    }
  }
#endif
  exact_d();
  if (!quantized_ && bounded_checks()) {
    // One node at a time, stopping at the first nearer one, when the quick sums can answer.
    for (std::size_t at = 0; at < against.size(); ++at) {
      const float* other = vectors_.data() + std::size_t{against[at]} * dim_;
      Below below = bounded_below(metric_, qc.f, other, qc.n, d);
      if (below == Below::Unsure) {
        Dist ds;
        distances_to(qc, against.subspan(at, 1), &ds);
        below = dist_less(ds, d) ? Below::Yes : Below::No;
      }
      if (below == Below::Yes) return true;
    }
    return false;
  }
  // The distances a batch at a time, the rest skipped once a nearer one is found.
  std::vector<float>& dists = t_scratch.select_dists;
  for (std::size_t at = 0, k = 8; at < against.size(); at += k, k = 16) {
    k = std::min<std::size_t>(k, against.size() - at);
    dists.resize(k);
    distances_to(qc, against.subspan(at, k), dists.data());
    if (std::ranges::any_of(dists, [&](float ds) { return dist_less(ds, d); })) return true;
  }
  return false;
}

std::size_t Hnsw::select_into(std::span<const Scored> candidates, std::size_t m,
                              std::vector<std::uint32_t>& chosen,
                              std::span<const std::uint8_t> earlier,
                              std::span<const std::uint8_t> quick, std::uint32_t origin) const {
  chosen.clear();
  std::vector<std::uint32_t>& discarded = t_scratch.discarded;
  std::vector<std::uint32_t>& added = t_scratch.added;
  discarded.clear();
  added.clear();
  // `earlier` holds what a selection over the same distances decided before, for candidates it
  // saw. While no candidate it selected has been discarded here, one it discarded still has its
  // nearer node among the selected; one it selected was told apart from every selected node it
  // had then, so only those selected since need a check.
  bool lost = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (chosen.size() >= m) break;
    const auto [d, c] = candidates[i];
    const std::uint8_t before = earlier.empty() ? kUnseen : earlier[i];
    bool diverse = false;
    if (before == kWasDiscarded && !lost) {
      diverse = false;
    } else if (before == kWasSelected) {
      diverse = !nearer_among(c, d, !quick.empty() && quick[i], origin, added);
      lost = lost || !diverse;
    } else {
      diverse = !nearer_among(c, d, !quick.empty() && quick[i], origin, chosen);
      if (diverse) added.push_back(c);
    }
    (diverse ? chosen : discarded).push_back(c);
  }
  const std::size_t selected = chosen.size();
  for (std::uint32_t c : discarded) {
    if (chosen.size() >= m) break;
    chosen.push_back(c);
  }
  return selected;
}

std::vector<std::uint32_t> Hnsw::select_diverse(const std::vector<Scored>& candidates,
                                                std::size_t m) const {
  std::vector<std::uint32_t> chosen;
  select_into(candidates, m, chosen);
  return chosen;
}

std::size_t Hnsw::level_of(double u, double mult) {
  double level = std::floor(-std::log(std::max(u, DBL_MIN)) * mult);
  if (!(level >= 0.0)) return 0;
  if (level >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(level);
}

std::size_t Hnsw::draw_level() {
  std::uint64_t x = rng_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  rng_ = x;
  std::uint64_t out = (x * kSeed) >> 11;
  return level_of(static_cast<double>(out) * 0x1p-53, level_mult_);
}

std::uint32_t Hnsw::descend_from(const Query& query, std::uint32_t from, std::size_t target) const {
  std::uint32_t cur = from;
  std::vector<Scored>& found = t_scratch.descent;
  for (std::size_t l = levels_[from]; l >= target && l > 0; --l) {
    search_into(query, cur, 8, l, found);
    if (!found.empty()) cur = found.front().second;
  }
  return cur;
}

std::uint32_t Hnsw::descend(const Stored& query, std::uint32_t from, std::size_t target) const {
  return descend_from(query_of(query), from, target);
}

void Hnsw::insert(const KeyBytes& key, std::vector<float> v) {
  ++inserts_;
  if (v.size() != dim_) return;
  remove(key);
  dirty_ = true;
  Stored stored = prepared(std::move(v));
  insert_prepared(key, stored, draw_level());
}

void Hnsw::insert_prepared(std::span<const std::uint8_t> key, const Stored& stored,
                           std::size_t level) {
  const std::uint32_t id = append_node(key, &stored, level, false);
  keys_.assign(key, base_count() + id, key_lookup());
  link_new(id, levels_[id]);
}

bool Hnsw::quick_order(std::uint32_t n, std::span<const std::uint32_t> list) const {
#if defined(__x86_64__)
  Scratch& s = t_scratch;
  float* q = s.prune_dists.data();
  quick_l2_rows(vectors_.data() + std::size_t{n} * dim_, vectors_.data(), dim_, dim_, list.data(),
                list.size(), q);
  for (std::size_t x = 0; x < list.size(); ++x) {
    if (!(q[x] >= 0.0f && q[x] < 1e36f)) return false;
    s.pairs.emplace_back(q[x], static_cast<std::uint32_t>(x));
  }
  std::ranges::stable_sort(s.pairs, {}, &Scored::first);
  s.quick.assign(s.pairs.size(), 1);
  // Quick sums whose spans overlap (chained) may stand in either order: those get their exact
  // distances and are put in the order of those (equal ones in list order). The spans widen
  // with the sum, so a run's end lies below every later start.
  for (std::size_t start = 0; start < s.pairs.size();) {
    float top = quick_span(s.pairs[start].first, dim_).hi;
    std::size_t end = start + 1;
    while (end < s.pairs.size() && quick_span(s.pairs[end].first, dim_).lo <= top) {
      top = std::max(top, quick_span(s.pairs[end].first, dim_).hi);
      ++end;
    }
    if (end - start > 1) {
      const Query qn = node_query(n);
      for (std::size_t r = start; r < end; ++r) {
        distances_to(qn, {&list[s.pairs[r].second], 1}, &s.pairs[r].first);
        s.quick[r] = 0;
      }
      std::stable_sort(s.pairs.begin() + static_cast<std::ptrdiff_t>(start),
                       s.pairs.begin() + static_cast<std::ptrdiff_t>(end),
                       [](const Scored& a, const Scored& b) {
                         const auto ka = dist_order_key(a.first), kb = dist_order_key(b.first);
                         return ka != kb ? ka < kb : a.second < b.second;
                       });
    }
    start = end;
  }
  return true;
#else
  (void)n, (void)list;
  return false;
#endif
}

void Hnsw::link_new(std::uint32_t id, std::size_t level) {
  if (!entry_) {
    entry_ = id;
    return;
  }
  std::uint32_t ep = *entry_;
  const std::size_t top = levels_[ep];
  Query query = node_query(id);
  // Only the layer searches read it, so the pairwise checks of the selection do not pay for it.
  query.integral = query.f != nullptr && query.n > 0 && integral_floats(query.f, query.n);
  if (top > level) ep = descend_from(query, ep, level + 1);
  Scratch& s = t_scratch;
  const bool quick_prune = !quantized_ && metric_ == Metric::L2 && bounded_checks();
  for (std::size_t l = std::min(level, top) + 1; l-- > 0;) {
    search_into(query, ep, ef_construction_, l, s.found);
    const std::size_t limit = l == 0 ? m0_ : m_;
    select_into(s.found, limit, s.chosen);
    if (!s.found.empty()) ep = s.found.front().second;
    for (std::uint32_t n : s.chosen) {
      push_link(id, l, n);
      const auto current = links(n, l);
      if (current.size() < limit) {
        push_link(n, l, id);
        continue;
      }
      // The list overflows: the pruned list is chosen from a copy with the new id appended, so a
      // full slot never spills on the way.
      s.grown.assign(current.begin(), current.end());
      s.grown.push_back(id);
      const std::span<const std::uint32_t> list = s.grown;
      s.prune_dists.resize(list.size());
      s.pairs.clear();
      s.quick.clear();
      if (!quick_prune || !quick_order(n, list)) {
        s.pairs.clear();
        distances_to(node_query(n), list, s.prune_dists.data());
        for (std::size_t x = 0; x < list.size(); ++x) {
          s.pairs.emplace_back(s.prune_dists[x], static_cast<std::uint32_t>(x));
        }
        sort_by_distance(s.pairs);
        s.quick.clear();
      }
      // A list that the last prune wrote holds its selected ids first: the same distances give
      // the same decisions again, unless equal distances could have come in another order.
      const std::size_t head = l == 0 ? head0_[n] : 0;
      s.earlier.clear();
      bool ties = false;
      std::size_t kept = 0;
      for (std::size_t r = 0; r < s.pairs.size(); ++r) {
        const auto [dist, at] = s.pairs[r];
        const std::uint32_t who = list[at];
        if (kept > 0 && s.pairs[kept - 1].second == who) continue;  // a repeated id
        if (kept > 0 && dist_order_key(s.pairs[kept - 1].first) == dist_order_key(dist) &&
            (s.quick.empty() || (!s.quick[kept - 1] && !s.quick[r]))) {
          ties = true;
        }
        if (!s.quick.empty()) s.quick[kept] = s.quick[r];
        s.pairs[kept++] = {dist, who};
        s.earlier.push_back(head == 0 || at + 1 == list.size() ? kUnseen
                            : at + 1 < head                    ? kWasSelected
                                                               : kWasDiscarded);
      }
      s.pairs.resize(kept);
      if (!s.quick.empty()) s.quick.resize(kept);
      const std::size_t selected = select_into(
          s.pairs, limit, s.pruned,
          ties ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(s.earlier),
          s.quick, n);
      set_links(n, l, s.pruned);
      if (l == 0 && selected < 0xFF) head0_[n] = static_cast<std::uint8_t>(selected + 1);
    }
  }
  if (level > top) entry_ = id;
}

void Hnsw::remove(std::span<const std::uint8_t> key) {
  auto found = keys_.find(key, key_lookup());
  if (!found) return;
  const std::uint32_t n = base_count();
  if (*found < n) {
    base_tombstones_.insert(*found);
  } else {
    deleted_[*found - n] = 1;
  }
  keys_.erase(key, key_lookup());
  dirty_ = true;
}

std::uint32_t Hnsw::base_count() const { return base_ ? base_->count : 0; }

std::span<const std::uint8_t> Hnsw::key_of(std::uint32_t global) const {
  const std::uint32_t n = base_count();
  if (global < n) return base_->base_keys[global];
  return key(global - n);
}

std::optional<std::uint32_t> Hnsw::find(std::span<const std::uint8_t> key) const {
  return keys_.find(key, key_lookup());
}

void Hnsw::rekey() {
  keys_.clear();
  const std::uint32_t n = base_count();
  keys_.reserve(n + node_count());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!base_tombstones_.contains(i)) keys_.assign(base_->base_keys[i], i, key_lookup());
  }
  for (std::uint32_t i = 0; i < node_count(); ++i) {
    if (!deleted(i)) keys_.assign(key(i), n + i, key_lookup());
  }
}

std::expected<std::vector<Scored>, EngineError> Hnsw::gather(std::span<const float> query,
                                                             std::size_t n,
                                                             const Accept& accept) const {
  auto found = gather_within(query, n, accept, SIZE_MAX);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(**found);
}

std::size_t next_filtered_ef(std::size_t ef, std::size_t n, std::size_t kept, std::size_t live) {
  // Each search starts afresh, so the ef the pass rate seen so far needs, with a fifth to spare,
  // is taken at once instead of doubling towards it; a rate too low to measure quadruples it.
  const std::size_t twice = ef > SIZE_MAX / 2 ? SIZE_MAX : ef * 2;
  if (kept == 0) return ef > SIZE_MAX / 4 ? SIZE_MAX : ef * 4;
  const double needed =
      static_cast<double>(n) * static_cast<double>(live) / static_cast<double>(kept) * 1.2;
  if (needed >= static_cast<double>(SIZE_MAX)) return SIZE_MAX;
  return std::max(twice, static_cast<std::size_t>(needed) + 1);
}

std::expected<std::optional<std::vector<Scored>>, EngineError> Hnsw::gather_within(
    std::span<const float> query, std::size_t n, const Accept& accept, std::size_t ef_limit) const {
  std::vector<Scored> kept;
  if (n == 0 || query.size() != dim_) return kept;
  Stored q = prepared(std::vector<float>(query.begin(), query.end()));
  const Query pq = query_of(q);
  std::size_t ef = std::max<std::size_t>(ef_search_, n);
  const std::uint32_t offset = base_count();
  if (entry_) {
    std::uint32_t ep = descend_from(pq, *entry_, 1);
    std::vector<Scored> found;
    for (;;) {
      search_into(pq, ep, ef, 0, found);
      kept.clear();
      std::size_t live = 0;
      for (const auto& [d, id] : found) {
        if (deleted(id)) continue;
        ++live;
        if (accept) {
          auto passes = accept(key(id));
          if (!passes) return std::unexpected(std::move(passes.error()));
          if (!*passes) continue;
        }
        kept.emplace_back(d, offset + id);
        if (kept.size() == n) break;
      }
      // Fewer results than ef means the search saw every node it can reach.
      if (kept.size() == n || found.size() < ef || ef >= node_count()) break;
      ef = std::min(next_filtered_ef(ef, n, kept.size(), live), node_count());
      if (ef > ef_limit) return std::nullopt;
    }
  }
  if (!base_) return kept;
  auto [pairs, complete] =
      base_->search(Shape{dim_, metric_, quantized_}, q, std::max<std::size_t>(ef_search_, n));
  if (!complete) {
    kvoril_types::slog::server_log("kvoril: file-backed vector base read failed under " +
                                   base_->path.string() + " — answering from partial candidates");
  }
  std::vector<Scored> from_base;
  for (const auto& [d, id] : pairs) {
    if (from_base.size() == n) break;
    if (base_tombstones_.contains(id)) continue;
    if (accept) {
      auto passes = accept(base_->base_keys[id]);
      if (!passes) return std::unexpected(std::move(passes.error()));
      if (!*passes) continue;
    }
    from_base.emplace_back(d, id);
  }
  std::vector<Scored> merged;
  std::size_t a = 0, b = 0;
  while (merged.size() < n && (a < kept.size() || b < from_base.size())) {
    const bool take_base =
        a == kept.size() || (b < from_base.size() && dist_less(from_base[b].first, kept[a].first));
    merged.push_back(take_base ? from_base[b++] : kept[a++]);
  }
  return merged;
}

Hnsw Hnsw::emptied() const {
  Hnsw g;
  g.base_ = base_;
  g.merge_ = merge_;
  g.base_tombstones_ = base_tombstones_;
  g.dim_ = dim_;
  g.m_ = m_;
  g.m0_ = m0_;
  g.ef_construction_ = ef_construction_;
  g.ef_search_ = ef_search_;
  g.level_mult_ = level_mult_;
  g.rng_ = rng_;
  g.quantized_ = quantized_;
  g.dirty_ = dirty_;
  g.metric_ = metric_;
  return g;
}

Hnsw Hnsw::compacted() const {
  Hnsw g = emptied();
  g.reserve(live());
  for (std::uint32_t i = 0; i < node_count(); ++i) {
    if (!deleted(i)) g.insert_prepared(key(i), stored(i), level(i));
  }
  g.dirty_ = true;
  return g;
}

void set_exact_distances_only(bool on) { g_exact_only = on; }

void advise_large_pages(void* p, std::size_t bytes) {
  constexpr std::size_t kLargePage = 2 << 20, kMin = 8 << 20;
  if (bytes < kMin) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kLargePage - 1) & ~(kLargePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kLargePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kvoril_engine::vector

namespace kvoril_engine::exec {

std::optional<float> vector_exact_distance(std::string_view metric, std::span<const float> a,
                                           std::span<const float> b) {
  if (a.size() != b.size()) return std::nullopt;
  auto parsed = vector::Metric::parse(metric);
  if (!parsed) return std::nullopt;
  return vector::exact_distance(*parsed, a, b);
}

}  // namespace kvoril_engine::exec
