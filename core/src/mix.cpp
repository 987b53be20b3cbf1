#include "mix.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "edit.h"
#include "platform/text.h"
#include "registry.h"
#include "store.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BX_MIX_X86 1
#endif

// The picks must be the same on every machine: each expression below is
// evaluated once, in 64-bit IEEE arithmetic, in the order written.
#if defined(__FAST_MATH__)
#error "the weighted mix must not be built with fast-math"
#endif
static_assert(FLT_EVAL_METHOD == 0, "the weighted mix needs doubles evaluated without extra precision");

namespace brindlex {

namespace {

// Noise skew and unskew factors; F3 is also the offset of the second inner corner.
constexpr double kF3 = 1.0 / 3.0;
constexpr double kG3 = 1.0 / 6.0;
constexpr double kCornerRadius = 0.6;
constexpr double kNoiseScale = 32.0;
constexpr double kCellCentre = 0.5;
constexpr double kJitter = 0.45;
constexpr double kTwoPowMinus53 = 1.1102230246251565e-16;
constexpr double kPickCap = 0.999999999999;

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kHashX = 0xD6E8FEB86659FD93ULL;
constexpr uint64_t kHashY = 0xA5CB3E539B4C2C1DULL;
constexpr uint64_t kHashZ = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kFinal1 = 0xBF58476D1CE4E5B9ULL;
constexpr uint64_t kFinal2 = 0x94D049BB133111EBULL;

static_assert(kTwoPowMinus53 == 0x1p-53);
static_assert(kF3 == 2.0 * kG3);

// The twelve gradient vectors, in index order.
constexpr double kGrad[12][3] = {
    {1, 1, 0},  {-1, 1, 0},  {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},
    {1, 0, -1}, {-1, 0, -1}, {0, 1, 1},  {0, -1, 1},  {0, 1, -1}, {0, -1, -1},
};

// The two inner corners of a simplex cell (i1, j1, k1, i2, j2, k2), as lattice
// offsets and as floats, for the six orderings of the cell offsets.
struct Corners {
  uint32_t lat[6];
  double off[6];
};
constexpr Corners kCorners[6] = {
    // x0 >= y0: y0 >= z0; x0 >= z0; otherwise
    {{1, 0, 0, 1, 1, 0}, {1, 0, 0, 1, 1, 0}},
    {{1, 0, 0, 1, 0, 1}, {1, 0, 0, 1, 0, 1}},
    {{0, 0, 1, 1, 0, 1}, {0, 0, 1, 1, 0, 1}},
    // x0 < y0: z0 > y0; z0 > x0; otherwise
    {{0, 0, 1, 0, 1, 1}, {0, 0, 1, 0, 1, 1}},
    {{0, 1, 0, 0, 1, 1}, {0, 1, 0, 0, 1, 1}},
    {{0, 1, 0, 1, 1, 0}, {0, 1, 0, 1, 1, 0}},
};

// The SplitMix64 output step.
constexpr uint64_t finalise(uint64_t z) {
  z = (z ^ (z >> 30)) * kFinal1;
  z = (z ^ (z >> 27)) * kFinal2;
  return z ^ (z >> 31);
}

// The low 8 bits of the two's-complement value of i + a, without signed overflow.
inline uint32_t low8(int32_t i, uint32_t a) { return (static_cast<uint32_t>(i) + a) & 255u; }

// A corner's share: 0 (positive zero) when r < 0, else the gradient's dot
// product times r^4. The product is computed either way and masked, which gives
// the same bits as branching and avoids an unpredictable branch.
inline double contribution(double px, double py, double pz, unsigned grad) {
  double r = ((kCornerRadius - px * px) - py * py) - pz * pz;
  double r2 = r * r;
  double r4 = r2 * r2;
  const double* g = kGrad[grad];
  double v = ((g[0] * px + g[1] * py) + g[2] * pz) * r4;
  uint64_t keep = uint64_t{0} - uint64_t{!(r < 0.0)};
  return std::bit_cast<double>(std::bit_cast<uint64_t>(v) & keep);
}

// The pick fraction of grid cell (X, Y, Z): each coordinate as the unsigned
// value of its 32-bit pattern, hashed with the seed, finalised, top 53 bits as
// a fraction, capped.
inline double cell_fraction(uint64_t seed, int32_t X, int32_t Y, int32_t Z) {
  uint64_t ux = static_cast<uint32_t>(X), uy = static_cast<uint32_t>(Y), uz = static_cast<uint32_t>(Z);
  uint64_t h = (ux * kHashX) ^ seed ^ kGolden;
  h = std::rotl(h, 27) ^ (uy * kHashY);
  h = std::rotl(h, 31) ^ (uz * kHashZ);
  h = finalise(h);
  double u = static_cast<double>(h >> 11) * kTwoPowMinus53;
  return u > kPickCap ? kPickCap : u;
}

// The first index whose running sum is above u, else the last index.
inline size_t first_above(std::span<const double> cum, double u) {
  for (size_t n = 0; n < cum.size(); ++n) {
    if (cum[n] > u) return n;
  }
  return cum.size() - 1;
}

}  // namespace

Result<MixMode> MixMode::parse(std::string_view text) {
  std::string word = ascii_lower(trim_ws(text));
  if (word == "sprinkled") return MixMode(Sprinkled);
  if (word == "clumpy") return MixMode(Clumpy);
  return CoreError::msg("mix mode must be sprinkled or clumpy");
}

std::string_view MixMode::name() const { return value == Clumpy ? "clumpy" : "sprinkled"; }

Result<std::vector<double>> normalize_weights(std::span<const double> weights) {
  if (weights.size() < 2) return CoreError::msg("mix needs two or more blocks");
  size_t positive = 0;
  for (double w : weights) {
    if (!std::isfinite(w)) return CoreError::msg("weight must be a finite number");
    if (w < 0.0) return CoreError::msg("weight cannot be negative");
    if (w > 0.0) ++positive;
  }
  double sum = -0.0;
  for (double w : weights) sum += w;
  if (!(sum > 0.0 && std::isfinite(sum))) return CoreError::msg("weights must sum to more than 0");
  if (positive < 2) return CoreError::msg("mix needs two or more blocks with a weight above 0");
  std::vector<double> out;
  out.reserve(weights.size());
  for (double w : weights) out.push_back(w / sum);
  return out;
}

std::vector<double> cumulative(std::span<const double> weights) {
  std::vector<double> out;
  out.reserve(weights.size());
  double acc = 0.0;
  for (double w : weights) {
    acc += w;
    out.push_back(acc);
  }
  if (!out.empty()) out.back() = 1.0;
  return out;
}

MixField::MixField(uint64_t seed_value) : seed(seed_value) {
  std::array<uint8_t, 256> p{};
  for (int i = 0; i < 256; ++i) p[i] = static_cast<uint8_t>(i);
  uint64_t state = seed_value;
  for (uint32_t i = 255; i >= 1; --i) {
    state += kGolden;
    uint64_t j = finalise(state) % (i + 1);
    std::swap(p[i], p[j]);
  }
  for (size_t k = 0; k < 512; ++k) perm[k] = p[k & 255];
}

double MixField::sample(double x, double y, double z) const {
  // Skew into the simplex grid.
  double s = ((x + y) + z) * kF3;
  int32_t i = floor_to_i32(x + s);
  int32_t j = floor_to_i32(y + s);
  int32_t k = floor_to_i32(z + s);
  // Wrapping signed 32-bit sum of the cell coordinates.
  int32_t ijk =
      static_cast<int32_t>(static_cast<uint32_t>(i) + static_cast<uint32_t>(j) + static_cast<uint32_t>(k));
  double t = static_cast<double>(ijk) * kG3;
  double x0 = x - (static_cast<double>(i) - t);
  double y0 = y - (static_cast<double>(j) - t);
  double z0 = z - (static_cast<double>(k) - t);

  // The two inner corners, chosen without data-dependent branches: the six
  // orderings of (x0, y0, z0) index a table. A NaN compares false everywhere
  // and lands in the last row, as the nested comparisons would.
  const unsigned a = x0 >= y0, b = y0 >= z0, c = x0 >= z0, d = z0 > y0, e = z0 > x0;
  const unsigned when_a = (1u - b) * (2u - c);           // 0, 1 or 2
  const unsigned when_not_a = 3u + (1u - d) * (2u - e);  // 3, 4 or 5
  const Corners& cs = kCorners[a ? when_a : when_not_a];

  double x1 = (x0 - cs.off[0]) + kG3, y1 = (y0 - cs.off[1]) + kG3, z1 = (z0 - cs.off[2]) + kG3;
  double x2 = (x0 - cs.off[3]) + kF3, y2 = (y0 - cs.off[4]) + kF3, z2 = (z0 - cs.off[5]) + kF3;
  double x3 = (x0 - 1.0) + 0.5, y3 = (y0 - 1.0) + 0.5, z3 = (z0 - 1.0) + 0.5;

  const uint8_t* P = perm.data();
  auto grad = [&](uint32_t di, uint32_t dj, uint32_t dk) -> unsigned {
    return P[low8(i, di) + P[low8(j, dj) + P[low8(k, dk)]]] % 12u;
  };
  double n0 = contribution(x0, y0, z0, grad(0, 0, 0));
  double n1 = contribution(x1, y1, z1, grad(cs.lat[0], cs.lat[1], cs.lat[2]));
  double n2 = contribution(x2, y2, z2, grad(cs.lat[3], cs.lat[4], cs.lat[5]));
  double n3 = contribution(x3, y3, z3, grad(1, 1, 1));
  return kNoiseScale * (((n0 + n1) + n2) + n3);
}

size_t MixField::index(MixMode mode, std::span<const double> cum, Pos pos, double scale) const {
  int32_t gx = pos.x, gy = pos.y, gz = pos.z;
  if (mode == MixMode::Clumpy) {
    double cx = (double(pos.x) + kCellCentre) / scale;
    double cy = (double(pos.y) + kCellCentre) / scale;
    double cz = (double(pos.z) + kCellCentre) / scale;
    double wx = sample(cx, cy, cz);
    double wy = sample(31.7 + cx, 11.3 + cy, 5.1 + cz);
    double wz = sample(7.9 + cx, cy + 19.4, cz + 23.6);
    gx = floor_to_i32(wx * kJitter + cx);
    gy = floor_to_i32(wy * kJitter + cy);
    gz = floor_to_i32(wz * kJitter + cz);
  }
  if (cum.empty()) return 0;
  return first_above(cum, cell_fraction(seed, gx, gy, gz));
}

// ---- Row picker -------------------------------------------------------------

namespace {

#ifdef BX_MIX_X86

// Vector transcriptions of the scalar noise. Every lane performs the same IEEE
// double operations, in the same order, as MixField::sample; no fused
// multiply-add is enabled (the target is plain AVX2 and contraction is off).

struct NoiseTables {
  const uint8_t* perm;    // the field's perm
  const uint8_t* grad;    // perm mod 12
  const int32_t* perm32;  // the same two tables widened, for gathers
  const int32_t* grad32;
};

// floor_to_i32 per lane: NaN gives 0, the rest is floored and saturated.
__attribute__((target("avx2"))) inline __m128i floor4(__m256d v) {
  __m256d f = _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __m256d nan = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
  f = _mm256_andnot_pd(nan, f);  // NaN lanes become +0
  f = _mm256_min_pd(f, _mm256_set1_pd(2147483647.0));
  f = _mm256_max_pd(f, _mm256_set1_pd(-2147483648.0));
  return _mm256_cvttpd_epi32(f);  // exact: whole and in range
}

// A corner's share for four lanes with gradient indices g (0 to 11). The
// gradient components are derived from g arithmetically; they match kGrad.
__attribute__((target("avx2"))) inline __m256d contribution4(__m128i g, __m256d px, __m256d py, __m256d pz) {
  const __m128i one = _mm_set1_epi32(1), two = _mm_set1_epi32(2);
  __m128i lt4 = _mm_cmpgt_epi32(_mm_set1_epi32(4), g);
  __m128i lt8 = _mm_cmpgt_epi32(_mm_set1_epi32(8), g);
  __m128i odd_sign =
      _mm_sub_epi32(one, _mm_add_epi32(_mm_and_si128(g, one), _mm_and_si128(g, one)));  // 1 - 2(g&1)
  __m128i bit2_sign = _mm_sub_epi32(one, _mm_and_si128(g, two));                        // 1 - (g&2)
  // x: +-1 below 8, else 0. y: 1-(g&2) below 4, 0 from 4 to 7, 1-2(g&1) from 8.
  // z: 0 below 4, else 1-(g&2).
  __m128i gxi = _mm_and_si128(lt8, odd_sign);
  __m128i gyi = _mm_or_si128(_mm_and_si128(lt4, bit2_sign), _mm_andnot_si128(lt8, odd_sign));
  __m128i gzi = _mm_andnot_si128(lt4, bit2_sign);
  __m256d gx = _mm256_cvtepi32_pd(gxi), gy = _mm256_cvtepi32_pd(gyi), gz = _mm256_cvtepi32_pd(gzi);

  __m256d r = _mm256_sub_pd(_mm256_set1_pd(kCornerRadius), _mm256_mul_pd(px, px));
  r = _mm256_sub_pd(r, _mm256_mul_pd(py, py));
  r = _mm256_sub_pd(r, _mm256_mul_pd(pz, pz));
  __m256d r2 = _mm256_mul_pd(r, r);
  __m256d r4 = _mm256_mul_pd(r2, r2);
  __m256d dot = _mm256_add_pd(_mm256_mul_pd(gx, px), _mm256_mul_pd(gy, py));
  dot = _mm256_add_pd(dot, _mm256_mul_pd(gz, pz));
  __m256d v = _mm256_mul_pd(dot, r4);
  // Keep the share unless r < 0 (a NaN r keeps it, as the scalar test does).
  __m256d keep = _mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_NLT_UQ);
  return _mm256_and_pd(v, keep);
}

__attribute__((target("avx2"), always_inline)) inline __m256d noise4(const NoiseTables& t, __m256d x,
                                                                     __m256d y, __m256d z) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d ones = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256d g3 = _mm256_set1_pd(kG3), f3 = _mm256_set1_pd(kF3);

  __m256d s = _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(x, y), z), f3);
  __m128i i = floor4(_mm256_add_pd(x, s));
  __m128i j = floor4(_mm256_add_pd(y, s));
  __m128i k = floor4(_mm256_add_pd(z, s));
  __m128i ijk = _mm_add_epi32(_mm_add_epi32(i, j), k);  // wraps like the scalar sum
  __m256d tt = _mm256_mul_pd(_mm256_cvtepi32_pd(ijk), g3);
  __m256d x0 = _mm256_sub_pd(x, _mm256_sub_pd(_mm256_cvtepi32_pd(i), tt));
  __m256d y0 = _mm256_sub_pd(y, _mm256_sub_pd(_mm256_cvtepi32_pd(j), tt));
  __m256d z0 = _mm256_sub_pd(z, _mm256_sub_pd(_mm256_cvtepi32_pd(k), tt));

  // The corner table of the scalar code as mask logic (ordered comparisons, so
  // a NaN is false everywhere, as there).
  __m256d a = _mm256_cmp_pd(x0, y0, _CMP_GE_OQ);
  __m256d b = _mm256_cmp_pd(y0, z0, _CMP_GE_OQ);
  __m256d c = _mm256_cmp_pd(x0, z0, _CMP_GE_OQ);
  __m256d d = _mm256_cmp_pd(z0, y0, _CMP_GT_OQ);
  __m256d e = _mm256_cmp_pd(z0, x0, _CMP_GT_OQ);
  __m256d de = _mm256_or_pd(d, e);
  __m256d mi1 = _mm256_and_pd(a, _mm256_or_pd(b, c));
  __m256d mj1 = _mm256_andnot_pd(_mm256_or_pd(a, d), ones);
  __m256d mk1 = _mm256_or_pd(_mm256_andnot_pd(_mm256_or_pd(b, c), a), _mm256_andnot_pd(a, d));
  __m256d mi2 = _mm256_or_pd(a, _mm256_andnot_pd(_mm256_or_pd(a, de), ones));
  __m256d mj2 = _mm256_or_pd(_mm256_andnot_pd(a, ones), b);
  __m256d mk2 = _mm256_or_pd(_mm256_andnot_pd(b, a), _mm256_andnot_pd(a, de));
  __m256d i1 = _mm256_and_pd(mi1, one), j1 = _mm256_and_pd(mj1, one), k1 = _mm256_and_pd(mk1, one);
  __m256d i2 = _mm256_and_pd(mi2, one), j2 = _mm256_and_pd(mj2, one), k2 = _mm256_and_pd(mk2, one);

  __m256d x1 = _mm256_add_pd(_mm256_sub_pd(x0, i1), g3);
  __m256d y1 = _mm256_add_pd(_mm256_sub_pd(y0, j1), g3);
  __m256d z1 = _mm256_add_pd(_mm256_sub_pd(z0, k1), g3);
  __m256d x2 = _mm256_add_pd(_mm256_sub_pd(x0, i2), f3);
  __m256d y2 = _mm256_add_pd(_mm256_sub_pd(y0, j2), f3);
  __m256d z2 = _mm256_add_pd(_mm256_sub_pd(z0, k2), f3);
  const __m256d half = _mm256_set1_pd(0.5);
  __m256d x3 = _mm256_add_pd(_mm256_sub_pd(x0, one), half);
  __m256d y3 = _mm256_add_pd(_mm256_sub_pd(y0, one), half);
  __m256d z3 = _mm256_add_pd(_mm256_sub_pd(z0, one), half);

  // The gradient indices, looked up lane by lane: scalar loads beat vector
  // gathers here (gathers are slow on many processors).
  alignas(16) int32_t li[4], lj[4], lk[4], c1[4], c2[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(li), i);
  _mm_store_si128(reinterpret_cast<__m128i*>(lj), j);
  _mm_store_si128(reinterpret_cast<__m128i*>(lk), k);
  // Corner codes: bit 0 = k offset, bit 1 = j offset, bit 2 = i offset.
  const __m256d c4 = _mm256_set1_pd(4.0), c2d = _mm256_set1_pd(2.0);
  __m256d code1 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(i1, c4), _mm256_mul_pd(j1, c2d)), k1);
  __m256d code2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(i2, c4), _mm256_mul_pd(j2, c2d)), k2);
  _mm_store_si128(reinterpret_cast<__m128i*>(c1), _mm256_cvttpd_epi32(code1));
  _mm_store_si128(reinterpret_cast<__m128i*>(c2), _mm256_cvttpd_epi32(code2));
  const uint8_t* P = t.perm;
  const uint8_t* G = t.grad;
  int32_t lg[4][4];  // [corner][lane]
  for (int n = 0; n < 4; ++n) {
    uint32_t ui = static_cast<uint32_t>(li[n]), uj = static_cast<uint32_t>(lj[n]),
             uk = static_cast<uint32_t>(lk[n]);
    uint32_t pk0 = P[uk & 255u], pk1 = P[(uk + 1u) & 255u];
    uint32_t a1 = uint32_t(c1[n]), a2 = uint32_t(c2[n]);
    lg[0][n] = G[(ui & 255u) + P[(uj & 255u) + pk0]];
    lg[1][n] = G[((ui + (a1 >> 2)) & 255u) + P[((uj + ((a1 >> 1) & 1u)) & 255u) + ((a1 & 1u) ? pk1 : pk0)]];
    lg[2][n] = G[((ui + (a2 >> 2)) & 255u) + P[((uj + ((a2 >> 1) & 1u)) & 255u) + ((a2 & 1u) ? pk1 : pk0)]];
    lg[3][n] = G[((ui + 1u) & 255u) + P[((uj + 1u) & 255u) + pk1]];
  }
  // Built from registers rather than reloaded (a wide load of narrow stores stalls).
  __m128i g0 = _mm_setr_epi32(lg[0][0], lg[0][1], lg[0][2], lg[0][3]);
  __m128i g1 = _mm_setr_epi32(lg[1][0], lg[1][1], lg[1][2], lg[1][3]);
  __m128i g2 = _mm_setr_epi32(lg[2][0], lg[2][1], lg[2][2], lg[2][3]);
  __m128i g3i = _mm_setr_epi32(lg[3][0], lg[3][1], lg[3][2], lg[3][3]);
  __m256d n0 = contribution4(g0, x0, y0, z0);
  __m256d n1 = contribution4(g1, x1, y1, z1);
  __m256d n2 = contribution4(g2, x2, y2, z2);
  __m256d n3 = contribution4(g3i, x3, y3, z3);
  __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(n0, n1), n2), n3);
  return _mm256_mul_pd(_mm256_set1_pd(kNoiseScale), sum);
}

__attribute__((target("avx2"))) void sample4(const NoiseTables& t, const double* px, const double* py,
                                             const double* pz, double* out) {
  _mm256_storeu_pd(out, noise4(t, _mm256_loadu_pd(px), _mm256_loadu_pd(py), _mm256_loadu_pd(pz)));
}

// The clumpy grid cells of four cells x, x+1, x+2, x+3 of one row, as
// MixField::index computes them: cell centres divided by the scale, three
// noise samples, jitter, floor.
__attribute__((target("avx2"))) void clumpy_grid4(const NoiseTables& t, int32_t x, double cy, double cz,
                                                  double scale, int32_t* gx, int32_t* gy, int32_t* gz) {
  const __m256d xs = _mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(x), _mm_setr_epi32(0, 1, 2, 3)));
  const __m256d cx = _mm256_div_pd(_mm256_add_pd(xs, _mm256_set1_pd(kCellCentre)), _mm256_set1_pd(scale));
  const __m256d vy = _mm256_set1_pd(cy), vz = _mm256_set1_pd(cz), jitter = _mm256_set1_pd(kJitter);
  __m256d wx = noise4(t, cx, vy, vz);
  __m256d wy =
      noise4(t, _mm256_add_pd(_mm256_set1_pd(31.7), cx), _mm256_set1_pd(11.3 + cy), _mm256_set1_pd(5.1 + cz));
  __m256d wz =
      noise4(t, _mm256_add_pd(_mm256_set1_pd(7.9), cx), _mm256_set1_pd(cy + 19.4), _mm256_set1_pd(cz + 23.6));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(gx), floor4(_mm256_add_pd(_mm256_mul_pd(wx, jitter), cx)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(gy), floor4(_mm256_add_pd(_mm256_mul_pd(wy, jitter), vy)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(gz), floor4(_mm256_add_pd(_mm256_mul_pd(wz, jitter), vz)));
}

// The same eight lanes at a time with AVX-512F (integer work stays in AVX2
// registers, masks are mask registers). Again every lane does exactly the
// scalar operations; contraction stays off, so no multiply-add is fused.
#define BX_AVX512 __attribute__((target("avx512f,avx2")))
// The zero-masked forms with every lane enabled: the plain forms start from an
// undefined register, which some compilers' headers flag as uninitialised.
constexpr __mmask8 kAll8 = 0xFF;

BX_AVX512 inline __m256i floor8(__m512d v) {
  // min(2147483647, v) keeps a NaN (the second operand wins an unordered
  // comparison); the conversion rounds toward minus infinity, gives the
  // indefinite value INT32_MIN below the range (the saturated result), and
  // leaves the NaN lanes 0.
  const __mmask8 ordered = _mm512_cmp_pd_mask(v, v, _CMP_ORD_Q);
  const __m512d f = _mm512_maskz_min_pd(kAll8, _mm512_set1_pd(2147483647.0), v);
  return _mm512_maskz_cvt_roundpd_epi32(ordered, f, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

// One component of the twelve gradients, padded to sixteen entries, as the
// two halves of a permute table.
struct GradColumn {
  alignas(64) double lo[8];
  alignas(64) double hi[8];
};
constexpr GradColumn grad_column(int axis) {
  GradColumn c{};
  for (int n = 0; n < 12; ++n) (n < 8 ? c.lo[n] : c.hi[n - 8]) = kGrad[n][axis];
  return c;
}
constexpr GradColumn kGradX = grad_column(0), kGradY = grad_column(1), kGradZ = grad_column(2);

BX_AVX512 inline __m512d contribution8(__m256i g, __m512d px, __m512d py, __m512d pz) {
  // The gradient components straight from kGrad by permutes (g is 0 to 11).
  const __m512i gi = _mm512_maskz_cvtepu32_epi64(kAll8, g);
  __m512d gx = _mm512_permutex2var_pd(_mm512_load_pd(kGradX.lo), gi, _mm512_load_pd(kGradX.hi));
  __m512d gy = _mm512_permutex2var_pd(_mm512_load_pd(kGradY.lo), gi, _mm512_load_pd(kGradY.hi));
  __m512d gz = _mm512_permutex2var_pd(_mm512_load_pd(kGradZ.lo), gi, _mm512_load_pd(kGradZ.hi));

  __m512d r = _mm512_sub_pd(_mm512_set1_pd(kCornerRadius), _mm512_mul_pd(px, px));
  r = _mm512_sub_pd(r, _mm512_mul_pd(py, py));
  r = _mm512_sub_pd(r, _mm512_mul_pd(pz, pz));
  __m512d r2 = _mm512_mul_pd(r, r);
  __m512d r4 = _mm512_mul_pd(r2, r2);
  __m512d dot = _mm512_add_pd(_mm512_mul_pd(gx, px), _mm512_mul_pd(gy, py));
  dot = _mm512_add_pd(dot, _mm512_mul_pd(gz, pz));
  __m512d v = _mm512_mul_pd(dot, r4);
  __mmask8 keep = _mm512_cmp_pd_mask(r, _mm512_setzero_pd(), _CMP_NLT_UQ);
  return _mm512_maskz_mov_pd(keep, v);
}

// table[(v mod 256) + base] per lane; both tables have 512 entries and base
// is at most 255, so every index is inside.
BX_AVX512 inline __m256i gather_low8(const int32_t* table, __m256i v, __m256i base = _mm256_setzero_si256()) {
  __m256i idx = _mm256_add_epi32(_mm256_and_si256(v, _mm256_set1_epi32(255)), base);
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), idx, 4);
}

// The lanes of a 0.0 or 1.0 vector as 32-bit integers.
BX_AVX512 inline __m256i as_ints8(__m512d v) { return _mm512_maskz_cvttpd_epi32(kAll8, v); }

// pk1 in the lanes where dk is 1, else pk0.
BX_AVX512 inline __m256i pick_k8(__m256i pk0, __m256i pk1, __m256i dk) {
  return _mm256_blendv_epi8(pk0, pk1, _mm256_cmpeq_epi32(dk, _mm256_set1_epi32(1)));
}

// The gradient index of the corner at lattice offset (di, dj, dk) per lane,
// with pk = perm[(k + dk) mod 256]: grad[((i + di) mod 256) + perm[((j + dj) mod 256) + pk]].
BX_AVX512 inline __m256i corner_grad8(const NoiseTables& t, __m256i i, __m256i j, __m256i di, __m256i dj,
                                      __m256i pk) {
  __m256i pj = gather_low8(t.perm32, _mm256_add_epi32(j, dj), pk);
  return gather_low8(t.grad32, _mm256_add_epi32(i, di), pj);
}

BX_AVX512 __attribute__((always_inline)) inline __m512d noise8(const NoiseTables& t, __m512d x, __m512d y,
                                                               __m512d z) {
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d g3 = _mm512_set1_pd(kG3), f3 = _mm512_set1_pd(kF3);

  __m512d s = _mm512_mul_pd(_mm512_add_pd(_mm512_add_pd(x, y), z), f3);
  __m256i i = floor8(_mm512_add_pd(x, s));
  __m256i j = floor8(_mm512_add_pd(y, s));
  __m256i k = floor8(_mm512_add_pd(z, s));
  __m256i ijk = _mm256_add_epi32(_mm256_add_epi32(i, j), k);  // wraps like the scalar sum
  __m512d tt = _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(kAll8, ijk), g3);
  __m512d x0 = _mm512_sub_pd(x, _mm512_sub_pd(_mm512_maskz_cvtepi32_pd(kAll8, i), tt));
  __m512d y0 = _mm512_sub_pd(y, _mm512_sub_pd(_mm512_maskz_cvtepi32_pd(kAll8, j), tt));
  __m512d z0 = _mm512_sub_pd(z, _mm512_sub_pd(_mm512_maskz_cvtepi32_pd(kAll8, k), tt));

  const unsigned a = _mm512_cmp_pd_mask(x0, y0, _CMP_GE_OQ);
  const unsigned b = _mm512_cmp_pd_mask(y0, z0, _CMP_GE_OQ);
  const unsigned c = _mm512_cmp_pd_mask(x0, z0, _CMP_GE_OQ);
  const unsigned d = _mm512_cmp_pd_mask(z0, y0, _CMP_GT_OQ);
  const unsigned e = _mm512_cmp_pd_mask(z0, x0, _CMP_GT_OQ);
  const unsigned mi1 = a & (b | c);
  const unsigned mj1 = ~(a | d) & 0xFFu;
  const unsigned mk1 = (a & ~(b | c)) | (~a & d);
  const unsigned mi2 = (a | ~(a | d | e)) & 0xFFu;
  const unsigned mj2 = (~a | b) & 0xFFu;
  const unsigned mk2 = (a & ~b) | (~a & (d | e));
  __m512d i1 = _mm512_maskz_mov_pd(__mmask8(mi1), one), j1 = _mm512_maskz_mov_pd(__mmask8(mj1), one),
          k1 = _mm512_maskz_mov_pd(__mmask8(mk1), one);
  __m512d i2 = _mm512_maskz_mov_pd(__mmask8(mi2), one), j2 = _mm512_maskz_mov_pd(__mmask8(mj2), one),
          k2 = _mm512_maskz_mov_pd(__mmask8(mk2), one);

  __m512d x1 = _mm512_add_pd(_mm512_sub_pd(x0, i1), g3);
  __m512d y1 = _mm512_add_pd(_mm512_sub_pd(y0, j1), g3);
  __m512d z1 = _mm512_add_pd(_mm512_sub_pd(z0, k1), g3);
  __m512d x2 = _mm512_add_pd(_mm512_sub_pd(x0, i2), f3);
  __m512d y2 = _mm512_add_pd(_mm512_sub_pd(y0, j2), f3);
  __m512d z2 = _mm512_add_pd(_mm512_sub_pd(z0, k2), f3);
  const __m512d half = _mm512_set1_pd(0.5);
  __m512d x3 = _mm512_add_pd(_mm512_sub_pd(x0, one), half);
  __m512d y3 = _mm512_add_pd(_mm512_sub_pd(y0, one), half);
  __m512d z3 = _mm512_add_pd(_mm512_sub_pd(z0, one), half);

  // The gradient indices by gathers from the widened tables.
  const __m256i one_i = _mm256_set1_epi32(1), zero_i = _mm256_setzero_si256();
  const __m256i pk0 = gather_low8(t.perm32, k);
  const __m256i pk1 = gather_low8(t.perm32, _mm256_add_epi32(k, one_i));
  __m256i g0 = corner_grad8(t, i, j, zero_i, zero_i, pk0);
  __m256i g1 = corner_grad8(t, i, j, as_ints8(i1), as_ints8(j1), pick_k8(pk0, pk1, as_ints8(k1)));
  __m256i g2 = corner_grad8(t, i, j, as_ints8(i2), as_ints8(j2), pick_k8(pk0, pk1, as_ints8(k2)));
  __m256i g3i = corner_grad8(t, i, j, one_i, one_i, pk1);
  __m512d n0 = contribution8(g0, x0, y0, z0);
  __m512d n1 = contribution8(g1, x1, y1, z1);
  __m512d n2 = contribution8(g2, x2, y2, z2);
  __m512d n3 = contribution8(g3i, x3, y3, z3);
  __m512d sum = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(n0, n1), n2), n3);
  return _mm512_mul_pd(_mm512_set1_pd(kNoiseScale), sum);
}

BX_AVX512 void sample8(const NoiseTables& t, const double* px, const double* py, const double* pz,
                       double* out) {
  _mm512_storeu_pd(out, noise8(t, _mm512_loadu_pd(px), _mm512_loadu_pd(py), _mm512_loadu_pd(pz)));
}

BX_AVX512 void clumpy_grid8(const NoiseTables& t, int32_t x, double cy, double cz, double scale, int32_t* gx,
                            int32_t* gy, int32_t* gz) {
  const __m512d xs = _mm512_maskz_cvtepi32_pd(
      kAll8, _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m512d cx = _mm512_div_pd(_mm512_add_pd(xs, _mm512_set1_pd(kCellCentre)), _mm512_set1_pd(scale));
  const __m512d vy = _mm512_set1_pd(cy), vz = _mm512_set1_pd(cz), jitter = _mm512_set1_pd(kJitter);
  __m512d wx = noise8(t, cx, vy, vz);
  __m512d wy =
      noise8(t, _mm512_add_pd(_mm512_set1_pd(31.7), cx), _mm512_set1_pd(11.3 + cy), _mm512_set1_pd(5.1 + cz));
  __m512d wz =
      noise8(t, _mm512_add_pd(_mm512_set1_pd(7.9), cx), _mm512_set1_pd(cy + 19.4), _mm512_set1_pd(cz + 23.6));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(gx), floor8(_mm512_add_pd(_mm512_mul_pd(wx, jitter), cx)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(gy), floor8(_mm512_add_pd(_mm512_mul_pd(wy, jitter), vy)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(gz), floor8(_mm512_add_pd(_mm512_mul_pd(wz, jitter), vz)));
}

#undef BX_AVX512

MixRowPicker::Vector best_vector() {
  if (__builtin_cpu_supports("avx512f")) return MixRowPicker::Vector::Avx512;
  if (__builtin_cpu_supports("avx2")) return MixRowPicker::Vector::Avx2;
  return MixRowPicker::Vector::None;
}

#else

MixRowPicker::Vector best_vector() { return MixRowPicker::Vector::None; }

#endif

}  // namespace

MixRowPicker::MixRowPicker(const MixField& field, MixMode mode, std::span<const double> cum, double scale,
                           Vector allow)
    : field_(field), mode_(mode), cum_(cum.begin(), cum.end()), scale_(scale) {
  vector_ = std::min(allow, best_vector());
  if (vector_ != Vector::None) {
    for (size_t n = 0; n < 512; ++n) {
      grad12_[n] = static_cast<uint8_t>(field.perm[n] % 12);
      perm32_[n] = field.perm[n];
      grad32_[n] = grad12_[n];
    }
  }
  // The faster picks are valid when the running sums before the last are
  // ordered and not NaN: then the first one above u is found by counting those
  // at or below u, and the last one never needs looking at.
  bool ordered = true;
  for (size_t n = 0; n + 1 < cum_.size(); ++n) {
    if (std::isnan(cum_[n]) || (n > 0 && !(cum_[n - 1] <= cum_[n]))) ordered = false;
  }
  if (ordered) pick_kind_ = cum_.size() <= 17 ? 1 : 2;
}

size_t MixRowPicker::pick(double u) const {
  const size_t n = cum_.size();
  if (pick_kind_ == 1) {
    size_t count = 0;
    for (size_t k = 0; k + 1 < n; ++k) count += cum_[k] <= u;
    return count;
  }
  if (pick_kind_ == 2) {
    size_t lo = 0, hi = n - 1;  // the answer lies in [lo, hi]
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (cum_[mid] > u) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }
  return first_above(cum_, u);
}

void MixRowPicker::sample_many(std::span<const double> x, std::span<const double> y,
                               std::span<const double> z, std::span<double> out) const {
  const size_t n = out.size();
  size_t done = 0;
#ifdef BX_MIX_X86
  NoiseTables t{field_.perm.data(), grad12_.data(), perm32_.data(), grad32_.data()};
  if (vector_ == Vector::Avx512) {
    for (; done + 8 <= n; done += 8) sample8(t, &x[done], &y[done], &z[done], &out[done]);
  }
  if (vector_ != Vector::None) {
    for (; done + 4 <= n; done += 4) sample4(t, &x[done], &y[done], &z[done], &out[done]);
  }
#endif
  for (; done < n; ++done) out[done] = field_.sample(x[done], y[done], z[done]);
}

void MixRowPicker::pick_row(Pos start, std::span<uint32_t> out) const {
  if (cum_.empty()) {
    std::fill(out.begin(), out.end(), 0u);
    return;
  }
  const uint64_t seed = field_.seed;
  if (mode_ == MixMode::Sprinkled) {
    for (size_t n = 0; n < out.size(); ++n) {
      int32_t x = static_cast<int32_t>(static_cast<int64_t>(start.x) + static_cast<int64_t>(n));
      out[n] = static_cast<uint32_t>(pick(cell_fraction(seed, x, start.y, start.z)));
    }
    return;
  }
  const double cy = (double(start.y) + kCellCentre) / scale_;
  const double cz = (double(start.z) + kCellCentre) / scale_;
  // Neighbouring cells mostly share their grid cell: its pick is reused.
  bool have_last = false;
  int32_t last_x = 0, last_y = 0, last_z = 0;
  uint32_t last_pick = 0;
  auto emit = [&](size_t n, int32_t gx, int32_t gy, int32_t gz) {
    if (!have_last || gx != last_x || gy != last_y || gz != last_z) {
      last_pick = static_cast<uint32_t>(pick(cell_fraction(seed, gx, gy, gz)));
      last_x = gx, last_y = gy, last_z = gz, have_last = true;
    }
    out[n] = last_pick;
  };
  size_t n = 0;
#ifdef BX_MIX_X86
  NoiseTables t{field_.perm.data(), grad12_.data(), perm32_.data(), grad32_.data()};
  int32_t gx[8], gy[8], gz[8];
  auto x_at = [&](size_t k) {
    return static_cast<int32_t>(static_cast<int64_t>(start.x) + static_cast<int64_t>(k));
  };
  if (vector_ == Vector::Avx512) {
    for (; n + 8 <= out.size(); n += 8) {
      clumpy_grid8(t, x_at(n), cy, cz, scale_, gx, gy, gz);
      for (size_t k = 0; k < 8; ++k) emit(n + k, gx[k], gy[k], gz[k]);
    }
  }
  if (vector_ != Vector::None) {
    for (; n + 4 <= out.size(); n += 4) {
      clumpy_grid4(t, x_at(n), cy, cz, scale_, gx, gy, gz);
      for (size_t k = 0; k < 4; ++k) emit(n + k, gx[k], gy[k], gz[k]);
    }
  }
#endif
  for (; n < out.size(); ++n) {
    const int32_t x = static_cast<int32_t>(static_cast<int64_t>(start.x) + static_cast<int64_t>(n));
    const double cx = (double(x) + kCellCentre) / scale_;
    const double wx = field_.sample(cx, cy, cz);
    const double wy = field_.sample(31.7 + cx, 11.3 + cy, 5.1 + cz);
    const double wz = field_.sample(7.9 + cx, cy + 19.4, cz + 23.6);
    emit(n, floor_to_i32(wx * kJitter + cx), floor_to_i32(wy * kJitter + cy),
         floor_to_i32(wz * kJitter + cz));
  }
}

// ---- The mix edit -----------------------------------------------------------

Result<void> mix(Document& doc, const Registry& registry, const Aabb& box, std::span<const MixEntry> entries,
                 MixMode mode, double scale, uint64_t seed, std::optional<std::string_view> filter) {
  if (entries.size() < 2) return CoreError::msg("mix needs two or more blocks");
  for (const MixEntry& e : entries) {
    if (trim_ws(e.state.id).empty()) return CoreError::msg("missing id");
  }
  std::vector<double> weights;
  weights.reserve(entries.size());
  for (const MixEntry& e : entries) weights.push_back(e.weight);
  BX_ASSIGN_OR_RETURN(std::vector<double> shares, normalize_weights(weights));
  if (!(std::isfinite(scale) && scale > 0.0)) return CoreError::msg("scale must be greater than 0");

  // The registry is asked once per entry and once for the filter, never per cell.
  std::vector<BlockState> states;
  states.reserve(entries.size());
  for (const MixEntry& e : entries) {
    BX_ASSIGN_OR_RETURN(BlockState s, registry.normalize_new(e.state));
    BX_TRY(check_storable(s, nullptr));
    states.push_back(std::move(s));
  }
  std::optional<std::string> filter_id;
  if (filter) {
    std::string_view trimmed = trim_ws(*filter);
    if (!trimmed.empty()) {
      BX_ASSIGN_OR_RETURN(BlockState f, registry.normalize_new(BlockState{std::string(trimmed), {}}));
      filter_id = std::move(f.id);  // the defaults it gained do not matter
    }
  }
  BX_ASSIGN_OR_RETURN(Aabb region, doc.bounded_region(box));

  BlockStore& store = doc.volume.store;
  const std::vector<double> sums = cumulative(shares);
  const MixField field(seed);
  // One id per entry; an air pick writes the empty cell (id 0). The states
  // are interned only once the mix is known to go ahead, so a refused one
  // leaves the palette alone: until then a state not in the palette yet is
  // planned under the id interning will give it (the next free ids, in entry
  // order), which no cell holds.
  std::vector<uint32_t> target(states.size());
  {
    std::unordered_map<BlockState, uint32_t, BlockStateHash> planned;
    uint32_t next = static_cast<uint32_t>(store.palette().size());
    for (size_t n = 0; n < states.size(); ++n) {
      uint32_t id;
      if (auto known = store.find_interned(states[n])) {
        id = *known;
      } else {
        id = planned.try_emplace(states[n], next).first->second;
        if (id == next) ++next;
      }
      target[n] = states[n].air() ? 0 : id;
    }
  }

  // First pass, in box order: pick every cell and note each one the mix
  // will rewrite (with its id and block-entity data as they are now) with
  // the id it will hold, counting the blocks that adds. Cells the filter
  // excludes, and cells that already hold the picked state without
  // block-entity data, are left alone. Nothing changes the store before the
  // second pass, and each cell is visited once, so what this pass read stays
  // true for every cell until it is written.
  const MixRowPicker picker(field, mode, sums, scale);
  const size_t cells = static_cast<size_t>(region.volume());
  std::vector<uint32_t> row(static_cast<size_t>(int64_t(region.max.x) - region.min.x + 1));
  Noted noted;
  noted.reserve(cells);
  std::vector<uint32_t> after;  // the id each noted cell will hold (0: empty)
  after.reserve(cells);
  uint64_t added = 0;
  {
    const std::vector<BlockState>& palette = store.palette();
    uint32_t last_id = 0;
    bool last_match = false;
    auto matches = [&](uint32_t id) {
      if (id != last_id) {
        last_id = id;
        last_match = id < palette.size() && palette[id].id == *filter_id;
      }
      return last_match;
    };
    const int32_t x0 = region.min.x;
    read_region(store, region, [&](Pos p, CellRead now) {
      if (p.x == x0) picker.pick_row(p, row);
      if (filter_id && (now.id == 0 || !matches(now.id))) return;
      const uint32_t pick = row[static_cast<size_t>(p.x - x0)];
      const uint32_t want = target[pick];
      if (now.id == want && now.nbt == nullptr) return;
      added += now.id == 0 && want != 0;
      noted.append_fresh(p, now.id, now.nbt);  // each cell once
      after.push_back(want);
    });
  }
  BX_TRY(store.ensure_capacity(added));
  for (const BlockState& state : states) store.intern(state);  // gives the planned ids

  // Second pass: write what the first one planned. The capacity check above
  // guarantees every write is accepted, so each noted cell then holds exactly
  // its id from `after`, without block-entity data, and the commit takes
  // those ids instead of reading the store back.
  MetaSnap snap = MetaSnap::take(doc.volume);
  for (size_t n = 0; n < after.size(); ++n) {
    // BlockStore::set_id without its Result, which cannot fail here.
    (void)put_cell(store, noted.cells()[n].pos, after[n], std::nullopt, after[n] != 0);
  }
  doc.commit_written(std::move(snap), std::move(noted), after);
  return {};
}

Result<uint64_t> mix_seed_from_json(const nlohmann::json& value) {
  static const char* kBadSeed = "seed must be a whole number from 0 to 18446744073709551615";
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < 0) return CoreError::msg(kBadSeed);
    return static_cast<uint64_t>(v);
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    // 18446744073709551616.0 is 2^64, the first value that does not fit.
    if (!std::isfinite(v) || v < 0.0 || v >= 18446744073709551616.0 || std::floor(v) != v) {
      return CoreError::msg(kBadSeed);
    }
    return static_cast<uint64_t>(v);
  }
  return CoreError::msg(kBadSeed);
}

}  // namespace brindlex
