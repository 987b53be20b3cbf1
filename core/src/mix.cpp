#include "mix.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/text.h"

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
    {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},
    {1, 0, -1}, {-1, 0, -1}, {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1},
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

}  // namespace

int32_t floor_to_i32(double v) {
  if (std::isnan(v)) return 0;
  // Compare before converting: the conversion of an out-of-range value is undefined.
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v < -2147483647.0) return std::numeric_limits<int32_t>::min();
  // Here -2147483647 <= v < 2147483647, so the truncation fits, and so does
  // the step down for a negative fraction.
  int32_t t = static_cast<int32_t>(v);
  return static_cast<double>(t) > v ? t - 1 : t;
}

Result<MixMode> MixMode::parse(std::string_view text) {
  std::string word(trim_ws(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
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
  int32_t ijk = static_cast<int32_t>(static_cast<uint32_t>(i) + static_cast<uint32_t>(j) +
                                     static_cast<uint32_t>(k));
  double t = static_cast<double>(ijk) * kG3;
  double x0 = x - (static_cast<double>(i) - t);
  double y0 = y - (static_cast<double>(j) - t);
  double z0 = z - (static_cast<double>(k) - t);

  // The two inner corners, chosen without data-dependent branches: the six
  // orderings of (x0, y0, z0) index a table. A NaN compares false everywhere
  // and lands in the last row, as the nested comparisons would.
  const unsigned a = x0 >= y0, b = y0 >= z0, c = x0 >= z0, d = z0 > y0, e = z0 > x0;
  const unsigned when_a = (1u - b) * (2u - c);       // 0, 1 or 2
  const unsigned when_not_a = 3u + (1u - d) * (2u - e);  // 3, 4 or 5
  const Corners& cs = kCorners[a ? when_a : when_not_a];

  double x1 = (x0 - cs.off[0]) + kG3, y1 = (y0 - cs.off[1]) + kG3, z1 = (z0 - cs.off[2]) + kG3;
  double x2 = (x0 - cs.off[3]) + kF3, y2 = (y0 - cs.off[4]) + kF3, z2 = (z0 - cs.off[5]) + kF3;
  double x3 = (x0 - 1.0) + 0.5, y3 = (y0 - 1.0) + 0.5, z3 = (z0 - 1.0) + 0.5;

  const uint8_t* P = perm.data();
  auto grad = [&](uint32_t a, uint32_t b, uint32_t c) -> unsigned {
    return P[low8(i, a) + P[low8(j, b) + P[low8(k, c)]]] % 12u;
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
  // Each coordinate as the unsigned value of its 32-bit pattern, widened.
  uint64_t ux = static_cast<uint32_t>(gx), uy = static_cast<uint32_t>(gy), uz = static_cast<uint32_t>(gz);
  uint64_t h = (ux * kHashX) ^ seed ^ kGolden;
  h = std::rotl(h, 27) ^ (uy * kHashY);
  h = std::rotl(h, 31) ^ (uz * kHashZ);
  h = finalise(h);
  double u = static_cast<double>(h >> 11) * kTwoPowMinus53;
  if (u > kPickCap) u = kPickCap;
  for (size_t n = 0; n < cum.size(); ++n) {
    if (cum[n] > u) return n;
  }
  return cum.size() - 1;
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
