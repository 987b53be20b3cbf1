#include "mix.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "edit.h"
#include "platform/text.h"
#include "registry.h"
#include "test_support.h"

namespace brindlex {
namespace {

// Bit patterns, so a test fails on any difference, including the sign of zero.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

#define EXPECT_SAME_BITS(a, b) EXPECT_EQ(bits(a), bits(b)) << (a) << " vs " << (b)

std::string error_text(const Result<std::vector<double>>& r) {
  return r.ok() ? std::string("<ok>") : r.error().display();
}

TEST(MixMode, ParseTrimsAndLowersAsciiOnly) {
  struct Case {
    const char* text;
    bool ok;
    MixMode::Value mode;
  };
  const Case cases[] = {
      {"sprinkled", true, MixMode::Sprinkled},
      {"clumpy", true, MixMode::Clumpy},
      {"  Clumpy  ", true, MixMode::Clumpy},
      {"SPRINKLED", true, MixMode::Sprinkled},
      {"\t\nclumpy\u3000", true, MixMode::Clumpy},  // Unicode white space is trimmed too
      {"clump", false, MixMode::Sprinkled},
      {"", false, MixMode::Sprinkled},
      {"   ", false, MixMode::Sprinkled},
      {"clum py", false, MixMode::Sprinkled},
      {"CLUMPY\xC4\xB0", false, MixMode::Sprinkled},  // non-ASCII letters are not lowered
  };
  for (const Case& c : cases) {
    auto r = MixMode::parse(c.text);
    ASSERT_EQ(r.ok(), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(r->value, c.mode) << c.text;
    } else {
      EXPECT_EQ(r.error(), CoreError::msg("mix mode must be sprinkled or clumpy")) << c.text;
    }
  }
  // An embedded NUL is a character like any other.
  EXPECT_FALSE(MixMode::parse(std::string_view("clumpy\0", 7)).ok());
  EXPECT_EQ(MixMode(MixMode::Clumpy).name(), "clumpy");
  EXPECT_EQ(MixMode(MixMode::Sprinkled).name(), "sprinkled");
}

TEST(MixWeights, NormaliseAndRunningSums) {
  auto n = normalize_weights(std::vector<double>{1, 3});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(cumulative(*n), (std::vector<double>{0.25, 1.0}));

  auto third = normalize_weights(std::vector<double>{1, 1, 0});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(cumulative(*third), (std::vector<double>{0.5, 1.0, 1.0}));

  // Negative zero is accepted and keeps its sign through the division.
  auto neg_zero = normalize_weights(std::vector<double>{2, -0.0, 2});
  ASSERT_TRUE(neg_zero.ok());
  EXPECT_SAME_BITS((*neg_zero)[1], -0.0);

  // Tiny and huge weights that still sum to a finite value.
  auto tiny = normalize_weights(std::vector<double>{5e-324, 5e-324});
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(*tiny, (std::vector<double>{0.5, 0.5}));
  auto huge = normalize_weights(std::vector<double>{8e307, 8e307});
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(*huge, (std::vector<double>{0.5, 0.5}));

  // The last running sum is exactly 1 even when rounding would leave it short.
  std::vector<double> tenths(10, 0.1);
  double plain = 0.0;
  for (double w : tenths) plain += w;
  ASSERT_NE(plain, 1.0);
  auto sums = cumulative(tenths);
  EXPECT_EQ(sums.back(), 1.0);
  EXPECT_SAME_BITS(sums[8], 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1);
  EXPECT_TRUE(cumulative(std::vector<double>{}).empty());
  EXPECT_EQ(cumulative(std::vector<double>{0.0}), (std::vector<double>{1.0}));
}

TEST(MixWeights, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> weights;
    const char* message;
  };
  const Case cases[] = {
      {{}, "mix needs two or more blocks"},
      {{1}, "mix needs two or more blocks"},
      {{nan}, "mix needs two or more blocks"},
      {{1, nan}, "weight must be a finite number"},
      {{1, inf}, "weight must be a finite number"},
      {{-inf, 1}, "weight must be a finite number"},
      {{1, -1}, "weight cannot be negative"},
      {{-1e-320, 1}, "weight cannot be negative"},
      {{-1, nan}, "weight cannot be negative"},  // the first offending weight decides
      {{nan, -1}, "weight must be a finite number"},
      {{0, 0}, "weights must sum to more than 0"},
      {{-0.0, -0.0}, "weights must sum to more than 0"},
      {{1e308, 1e308}, "weights must sum to more than 0"},  // the sum overflows
      {{1.7976931348623157e308, 0, 1e292}, "weights must sum to more than 0"},
      {{2, 0, 0}, "mix needs two or more blocks with a weight above 0"},
      {{1, -0.0}, "mix needs two or more blocks with a weight above 0"},
      {{0, 5e-324, 0}, "mix needs two or more blocks with a weight above 0"},
  };
  for (const Case& c : cases) {
    auto r = normalize_weights(c.weights);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Message);
    EXPECT_EQ(error_text(r), c.message);
  }
}

TEST(MixFloor, SaturatesAndNeverConvertsOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int32_t want;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.999, 0},
      {-0.001, -1},
      {-1.0, -1},
      {-1.5, -2},
      {2.5, 2},
      {2147483646.9, 2147483646},
      {2147483647.0, 2147483647},
      {2147483647.5, 2147483647},
      {1e300, 2147483647},
      {inf, 2147483647},
      {-2147483647.0, -2147483647},
      {-2147483647.5, -2147483647 - 1},
      {-2147483648.0, -2147483647 - 1},
      {-2147483649.0, -2147483647 - 1},
      {-1e300, -2147483647 - 1},
      {-inf, -2147483647 - 1},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {5e-324, 0},
      {-5e-324, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(floor_to_i32(c.v), c.want) << c.v;
}

TEST(MixField, SeedZeroShuffle) {
  // The first two SplitMix64 draws of seed 0 decide the first two swaps.
  // Draws: 0xE220A8397B1DCDAF mod 256 = 175, 0x6E789E6AA1B965F4 mod 255 = 165.
  MixField f(0);
  EXPECT_EQ(f.seed, 0u);
  const uint8_t head[] = {99, 179, 124, 78, 196, 203, 221, 113};
  for (size_t n = 0; n < 8; ++n) EXPECT_EQ(f.perm[n], head[n]) << n;

  std::vector<int> seen(256, 0);
  for (size_t k = 0; k < 256; ++k) {
    ++seen[f.perm[k]];
    EXPECT_EQ(f.perm[k + 256], f.perm[k]);
  }
  for (int count : seen) EXPECT_EQ(count, 1);

  // Other seeds give other tables; the same seed gives the same one.
  EXPECT_NE(MixField(1).perm, f.perm);
  EXPECT_EQ(MixField(0xFFFFFFFFFFFFFFFFULL).perm, MixField::make(0xFFFFFFFFFFFFFFFFULL).perm);
}

TEST(MixField, SeedZeroSwapsFollowSplitMix) {
  // Position i is final once step i has swapped it (later steps only touch
  // positions below), so the last two entries show the first two draws.
  MixField f(0);
  EXPECT_EQ(f.perm[255], 175);
  EXPECT_EQ(f.perm[254], 165);
}

TEST(MixField, SampleWorkedValues) {
  MixField f(0);
  EXPECT_SAME_BITS(f.sample(0.5, 0.5, 0.5), 0.0);
  EXPECT_SAME_BITS(f.sample(10, 20, 30), 0.0);
  EXPECT_SAME_BITS(f.sample(0.1, 0.2, 0.3), -0.683831573333333);
  EXPECT_SAME_BITS(f.sample(1.25, -2.5, 3.75), 0.07288891460905338);
}

TEST(MixField, SampleIsDefinedForHostileInputs) {
  // Huge, infinite and NaN coordinates must not reach an undefined conversion
  // (the sanitizer build checks that); the results are what the arithmetic gives.
  MixField f(0);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(f.sample(inf, inf, inf), 0.0);
  EXPECT_TRUE(std::isnan(f.sample(nan, 0, 0)));
  EXPECT_EQ(f.sample(inf, -inf, 0), 0.0);  // every corner lies past the radius
  double far = f.sample(1e15, -1e15, 3e9);
  EXPECT_TRUE(std::isfinite(far));
  EXPECT_EQ(far, f.sample(1e15, -1e15, 3e9));
  // Near the 32-bit edge of the grid the cell sum wraps instead of overflowing.
  EXPECT_TRUE(std::isfinite(f.sample(2147483000.25, 2147483000.5, 2147483000.75)));
  EXPECT_TRUE(std::isfinite(f.sample(-2147483000.25, -2147483000.5, -2147483000.75)));
}

TEST(MixField, SprinkledWorkedPicks) {
  MixField f(0);
  const std::vector<double> sums{0.5, 1.0};
  EXPECT_EQ(f.index(MixMode::Sprinkled, sums, Pos{0, 0, 0}, 1.0), 1u);
  EXPECT_EQ(f.index(MixMode::Sprinkled, sums, Pos{1, 0, 0}, 1.0), 0u);
  const size_t row[16] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0};
  for (int32_t x = 0; x < 16; ++x)
    EXPECT_EQ(f.index(MixMode::Sprinkled, sums, Pos{x, 0, 0}, 1.0), row[x]) << x;

  // u at (0,0,0) is 0.9550211472231998 and at (1,0,0) 0.00811982466313943:
  // running sums just above and below them move the picks.
  EXPECT_EQ(f.index(MixMode::Sprinkled, std::vector<double>{0.9550211472231999, 1.0}, Pos{0, 0, 0}, 1), 0u);
  EXPECT_EQ(f.index(MixMode::Sprinkled, std::vector<double>{0.9550211472231998, 1.0}, Pos{0, 0, 0}, 1), 1u);
  EXPECT_EQ(f.index(MixMode::Sprinkled, std::vector<double>{0.00811982466313943, 1.0}, Pos{1, 0, 0}, 1), 1u);
  EXPECT_EQ(f.index(MixMode::Sprinkled, std::vector<double>{0.00811982466313944, 1.0}, Pos{1, 0, 0}, 1), 0u);

  // Sprinkled ignores the scale entirely.
  for (double scale : {1.0, 1e-300, 7.5}) {
    EXPECT_EQ(f.index(MixMode::Sprinkled, sums, Pos{8, 0, 0}, scale), 1u);
  }
}

TEST(MixField, PickEdges) {
  MixField f(0);
  EXPECT_EQ(f.index(MixMode::Sprinkled, std::vector<double>{}, Pos{0, 0, 0}, 1), 0u);
  EXPECT_EQ(f.index(MixMode::Clumpy, std::vector<double>{}, Pos{5, 5, 5}, 4), 0u);
  // An entry of weight zero (equal running sums) is never picked.
  const std::vector<double> sums{0.5, 0.5, 1.0};
  for (int32_t x = 0; x < 64; ++x) EXPECT_NE(f.index(MixMode::Sprinkled, sums, Pos{x, 3, 7}, 1), 1u);
  // No running sum above u: the last index. (Only reachable with hand-made lists.)
  EXPECT_EQ(f.index(MixMode::Sprinkled, std::vector<double>{0.1, 0.2}, Pos{0, 0, 0}, 1), 1u);
  // The pick cap keeps u below a final running sum of 0.999999999999 + ulp.
  EXPECT_EQ(f.index(MixMode::Sprinkled, std::vector<double>{0.0, 0.9999999999990001}, Pos{0, 0, 0}, 1), 1u);
  // Negative and extreme positions hash their two's-complement pattern, no overflow.
  for (Pos p : {Pos{-1, -1, -1}, Pos{INT32_MIN, INT32_MAX, 0}, Pos{INT32_MAX, INT32_MAX, INT32_MAX}}) {
    EXPECT_LT(f.index(MixMode::Sprinkled, std::vector<double>{0.5, 1.0}, p, 1), 2u);
    EXPECT_LT(f.index(MixMode::Clumpy, std::vector<double>{0.5, 1.0}, p, 1e-300), 2u);
    EXPECT_LT(f.index(MixMode::Clumpy, std::vector<double>{0.5, 1.0}, p, 1e300), 2u);
  }
}

// The pick fraction u of the grid cell (X, Y, Z), written out independently of the field.
double reference_u(uint64_t seed, int32_t X, int32_t Y, int32_t Z) {
  auto fin = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  uint64_t h = (uint64_t(uint32_t(X)) * 0xD6E8FEB86659FD93ULL) ^ seed ^ 0x9E3779B97F4A7C15ULL;
  h = std::rotl(h, 27) ^ (uint64_t(uint32_t(Y)) * 0xA5CB3E539B4C2C1DULL);
  h = std::rotl(h, 31) ^ (uint64_t(uint32_t(Z)) * 0x9E3779B185EBCA87ULL);
  return std::min(double(fin(h) >> 11) * 1.1102230246251565e-16, 0.999999999999);
}

size_t reference_pick(uint64_t seed, std::vector<double> sums, int32_t X, int32_t Y, int32_t Z) {
  const double u = reference_u(seed, X, Y, Z);
  for (size_t n = 0; n < sums.size(); ++n)
    if (sums[n] > u) return n;
  return sums.size() - 1;
}

TEST(MixField, WorkedPickFractions) {
  EXPECT_SAME_BITS(reference_u(0, 0, 0, 0), 0.9550211472231998);
  EXPECT_SAME_BITS(reference_u(0, 1, 0, 0), 0.00811982466313943);
}

TEST(MixField, ClumpyPicksFollowTheJitteredGrid) {
  const uint64_t seed = 0x0123456789ABCDEFULL;
  MixField f(seed);
  const std::vector<double> sums{0.2, 0.45, 1.0};
  for (double scale : {1.0, 3.0, 4.5, 16.0}) {
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t z = 0; z < 6; ++z)
        for (int32_t x = 0; x < 6; ++x) {
          double cx = (double(x) + 0.5) / scale, cy = (double(y) + 0.5) / scale,
                 cz = (double(z) + 0.5) / scale;
          int32_t X = floor_to_i32(f.sample(cx, cy, cz) * 0.45 + cx);
          int32_t Y = floor_to_i32(f.sample(31.7 + cx, 11.3 + cy, 5.1 + cz) * 0.45 + cy);
          int32_t Z = floor_to_i32(f.sample(7.9 + cx, cy + 19.4, cz + 23.6) * 0.45 + cz);
          ASSERT_EQ(f.index(MixMode::Clumpy, sums, Pos{x, y, z}, scale), reference_pick(seed, sums, X, Y, Z));
        }
  }
  // Sprinkled is the same hash on the position itself.
  for (int32_t x = -20; x < 20; ++x)
    ASSERT_EQ(f.index(MixMode::Sprinkled, sums, Pos{x, -x, 2 * x}, 1),
              reference_pick(seed, sums, x, -x, 2 * x));
}

TEST(MixField, ClumpyMakesPatches) {
  // With a large scale neighbouring cells mostly agree; sprinkled mostly does not
  // stay in long runs. A coarse property test that catches a dropped division.
  MixField f(42);
  const std::vector<double> sums{0.5, 1.0};
  int clumpy_same = 0, sprinkled_same = 0, pairs = 0;
  for (int32_t z = 0; z < 32; ++z)
    for (int32_t x = 0; x + 1 < 32; ++x) {
      ++pairs;
      clumpy_same += f.index(MixMode::Clumpy, sums, Pos{x, 0, z}, 8) ==
                     f.index(MixMode::Clumpy, sums, Pos{x + 1, 0, z}, 8);
      sprinkled_same += f.index(MixMode::Sprinkled, sums, Pos{x, 0, z}, 8) ==
                        f.index(MixMode::Sprinkled, sums, Pos{x + 1, 0, z}, 8);
    }
  EXPECT_GT(clumpy_same, pairs * 8 / 10);
  EXPECT_LT(sprinkled_same, pairs * 7 / 10);
}

// Deterministic test inputs without library randomness (whose sequences may
// differ between standard libraries).
struct TestRng {
  uint64_t s;
  uint64_t next() {
    s += 0x9E3779B97F4A7C15ULL;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform(double lo, double hi) { return lo + (hi - lo) * (double(next() >> 11) * 0x1p-53); }
};

// Every path of the row picker; levels the processor lacks fall back to the
// widest it has, so the widest is always among them.
const MixRowPicker::Vector kLevels[] = {MixRowPicker::Vector::None, MixRowPicker::Vector::Avx2,
                                        MixRowPicker::Vector::Avx512};

TEST(MixRowPicker, VectorSamplesMatchScalarBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TestRng rng{7};
  std::vector<double> xs, ys, zs;
  auto add = [&](double x, double y, double z) {
    xs.push_back(x);
    ys.push_back(y);
    zs.push_back(z);
  };
  for (int n = 0; n < 4000; ++n) add(rng.uniform(-40, 40), rng.uniform(-40, 40), rng.uniform(-40, 40));
  for (int n = 0; n < 1000; ++n)
    add(rng.uniform(-3e9, 3e9), rng.uniform(-1e6, 1e6), rng.uniform(-1e15, 1e15));
  // Lattice points, ties between offsets, signed zeros and hostile values.
  const double specials[] = {0.0,   -0.0,   0.5, 1.0 / 3.0, 1.0 / 6.0, -1.0,   2147483647.0, -2147483648.0,
                             1e300, -1e300, inf, -inf,      nan,       5e-324, 0.25,         0.75};
  for (double a : specials)
    for (double b : specials)
      for (double c : {0.0, -0.0, 0.5, 1.0 / 3.0, inf, nan, -1e300}) add(a, b, c);
  for (int n = 0; n < 200; ++n) {
    double v = double(n / 7) * 0.125;
    add(v, v, v);
    add(v, v + 0.125, v);
  }
  for (uint64_t seed : {0ULL, 1ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0123456789ABCDEFULL}) {
    MixField field(seed);
    for (MixRowPicker::Vector level : kLevels) {
      MixRowPicker picker(field, MixMode::Clumpy, std::vector<double>{0.5, 1.0}, 1.0, level);
      std::vector<double> out(xs.size());
      picker.sample_many(xs, ys, zs, out);
      for (size_t n = 0; n < xs.size(); ++n) {
        double want = field.sample(xs[n], ys[n], zs[n]);
        // The sign and payload of a NaN depend on operand order, which even
        // two compilers of the scalar code choose differently; a NaN only ever
        // reaches floor_to_i32, which maps every NaN to 0.
        if (std::isnan(want)) {
          ASSERT_TRUE(std::isnan(out[n]));
          continue;
        }
        ASSERT_EQ(bits(out[n]), bits(want)) << "seed " << seed << " level " << int(picker.vector()) << " at "
                                            << xs[n] << "," << ys[n] << "," << zs[n];
      }
    }
  }
}

TEST(MixRowPicker, RowsMatchCellPicks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TestRng rng{99};
  std::vector<std::vector<double>> lists = {
      {0.5, 1.0},
      {0.25, 1.0},
      {0.5, 0.5, 1.0},            // a zero-weight entry
      {0.0, 0.3, 0.3, 0.9, 1.0},  // zero weights at the front and middle
      {0.9, 0.2, 1.0},            // not ordered: only the generic scan is right
      {nan, 0.5, 1.0},            // a NaN never counts as above u
      {0.5, 0.9999999999990001},
      {0.3, 1.0000000000000002, 1.0},  // rounding pushed a sum past the last
      {1.0},
      {},
  };
  std::vector<double> many;  // 100 equal weights: the binary search
  for (int n = 1; n <= 100; ++n) many.push_back(n / 100.0);
  many.back() = 1.0;
  lists.push_back(many);
  std::vector<double> twenty;  // just past the counting limit
  for (int n = 1; n <= 18; ++n) twenty.push_back(n / 18.0);
  lists.push_back(cumulative(*normalize_weights(twenty)));

  const Pos starts[] = {{0, 0, 0}, {-70, 5, -3}, {1000, 77, 4095}, {2147483647 - 200, -2147483647 - 1, 0}};
  for (uint64_t seed : {0ULL, 31337ULL}) {
    MixField field(seed);
    for (const auto& cum : lists)
      for (MixMode mode : {MixMode(MixMode::Sprinkled), MixMode(MixMode::Clumpy)})
        for (double scale : {1.0, 2.5, 7.0, 33.3, 1e-300, 1e300})
          for (MixRowPicker::Vector level : kLevels) {
            MixRowPicker picker(field, mode, cum, scale, level);
            for (Pos start : starts) {
              std::vector<uint32_t> row(150 + rng.next() % 50);
              picker.pick_row(start, row);
              for (size_t n = 0; n < row.size(); ++n) {
                Pos p{start.x + int32_t(n), start.y, start.z};
                ASSERT_EQ(row[n], field.index(mode, cum, p, scale))
                    << "seed " << seed << " mode " << mode.name() << " scale " << scale << " cum size "
                    << cum.size() << " x " << p.x;
              }
            }
          }
  }
}

TEST(MixSeed, FromJson) {
  using nlohmann::json;
  struct Good {
    json value;
    uint64_t want;
  };
  const Good good[] = {
      {json(0), 0},
      {json(7u), 7},
      {json(18446744073709551615ULL), 18446744073709551615ULL},
      {json(int64_t{9007199254740993}), 9007199254740993ULL},
      {json(12.0), 12},
      {json(-0.0), 0},
      {json(18446744073709549568.0), 18446744073709549568ULL},  // largest double below 2^64
      {json::parse("1e3"), 1000},
  };
  for (const Good& g : good) {
    auto r = mix_seed_from_json(g.value);
    ASSERT_TRUE(r.ok()) << g.value.dump();
    EXPECT_EQ(*r, g.want) << g.value.dump();
  }
  const json bad[] = {
      json(-1),
      json(-0.5),
      json(0.5),
      json(18446744073709551616.0),
      json(1e300),
      json(std::numeric_limits<double>::infinity()),
      json(std::numeric_limits<double>::quiet_NaN()),
      json("12"),
      json(true),
      json(nullptr),
      json::array({1}),
  };
  for (const json& b : bad) {
    auto r = mix_seed_from_json(b);
    ASSERT_FALSE(r.ok()) << b.dump();
    EXPECT_EQ(r.error(), CoreError::msg("seed must be a whole number from 0 to 18446744073709551615"));
  }
}

// ---- The mix edit -----------------------------------------------------------

Registry mix_registry() {
  Registry r;
  r.source = "test";
  auto add = [&](const std::string& id, std::map<std::string, std::vector<std::string>> props = {},
                 std::map<std::string, std::string> defs = {}) {
    r.blocks[id] = BlockDef{id, std::move(props), std::move(defs)};
  };
  add("minecraft:air");
  add("minecraft:cave_air");
  add("minecraft:stone");
  add("minecraft:dirt");
  add("minecraft:sand");
  add("minecraft:chest", {{"facing", {"east", "north", "south", "west"}}}, {{"facing", "north"}});
  add("minecraft:oak_stairs", {{"facing", {"east", "north", "south", "west"}}}, {{"facing", "north"}});
  return r;
}

BlockState st(const char* palette) { return BlockState::parse_palette(palette); }

// Entries from palette strings; an id that is blank after trimming is kept
// as it is (the palette parser would turn it into air).
std::vector<MixEntry> entries(std::initializer_list<std::pair<const char*, double>> list) {
  std::vector<MixEntry> out;
  for (auto [id, w] : list) {
    BlockState s = trim_ws(id).empty() ? BlockState{id, {}} : st(id);
    out.push_back(MixEntry{std::move(s), w});
  }
  return out;
}

std::string at(const Document& d, Pos p) {
  auto b = d.volume.get(p);
  return b ? b->state.palette_string() : "";
}

// Every stored block as (position, palette string, has data).
std::vector<std::tuple<Pos, std::string, bool>> contents(const Document& d) {
  std::vector<std::tuple<Pos, std::string, bool>> out;
  d.volume.store.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound* nbt) {
    out.emplace_back(p, d.volume.store.palette()[id].palette_string(), nbt != nullptr);
  });
  std::sort(out.begin(), out.end());
  return out;
}

class MixEdit : public ::testing::Test {
 protected:
  Registry reg = mix_registry();
  Document doc{Pos{16, 16, 16}};

  Result<void> run(const std::vector<MixEntry>& list, MixMode mode = MixMode::Sprinkled, double scale = 1.0,
                   uint64_t seed = 0, std::optional<std::string_view> filter = std::nullopt,
                   Aabb box = Aabb{Pos{0, 0, 0}, Pos{15, 15, 15}}) {
    return mix(doc, reg, box, list, mode, scale, seed, filter);
  }
  void fill(const char* state, Aabb box = Aabb{Pos{0, 0, 0}, Pos{15, 15, 15}}) {
    ASSERT_TRUE(doc.fill(reg, box, st(state), FillMode::Solid).ok());
  }
};

TEST_F(MixEdit, RefusalsComeInOrderAndChangeNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  fill("minecraft:sand", Aabb{Pos{0, 0, 0}, Pos{3, 3, 3}});
  const auto before = contents(doc);
  const uint64_t revision = doc.revision();
  const Aabb all{Pos{0, 0, 0}, Pos{15, 15, 15}};
  struct Case {
    const char* what;
    std::vector<MixEntry> list;
    double scale;
    std::optional<std::string_view> filter;
    Aabb box;
    const char* message;
  };
  const Case cases[] = {
      {"one entry", entries({{"  ", nan}}), 0, "zzz", Aabb{Pos{90, 0, 0}, Pos{99, 0, 0}},
       "mix needs two or more blocks"},
      {"no entries", {}, 1, std::nullopt, all, "mix needs two or more blocks"},
      {"blank id before bad weight", entries({{"stone", 1}, {" \t", nan}}), 1, std::nullopt, all,
       "missing id"},
      {"blank id after bad weight", entries({{"stone", -1}, {"", 1}}), 1, std::nullopt, all, "missing id"},
      {"weight NaN", entries({{"stone", 1}, {"dirt", nan}}), 1, std::nullopt, all,
       "weight must be a finite number"},
      {"weight inf", entries({{"stone", inf}, {"dirt", 1}}), 1, std::nullopt, all,
       "weight must be a finite number"},
      {"negative first", entries({{"stone", -2}, {"dirt", nan}}), 1, std::nullopt, all,
       "weight cannot be negative"},
      {"overflowing sum", entries({{"stone", 1e308}, {"dirt", 1e308}}), 1, std::nullopt, all,
       "weights must sum to more than 0"},
      {"one above 0", entries({{"stone", 2}, {"dirt", 0}, {"sand", 0}}), 1, std::nullopt, all,
       "mix needs two or more blocks with a weight above 0"},
      {"weights before scale", entries({{"stone", 0}, {"dirt", 0}}), nan, std::nullopt, all,
       "weights must sum to more than 0"},
      {"scale 0", entries({{"stone", 1}, {"dirt", 1}}), 0, std::nullopt, all, "scale must be greater than 0"},
      {"scale -0", entries({{"stone", 1}, {"dirt", 1}}), -0.0, std::nullopt, all,
       "scale must be greater than 0"},
      {"scale negative", entries({{"stone", 1}, {"dirt", 1}}), -4, std::nullopt, all,
       "scale must be greater than 0"},
      {"scale NaN", entries({{"stone", 1}, {"dirt", 1}}), nan, std::nullopt, all,
       "scale must be greater than 0"},
      {"scale inf", entries({{"stone", 1}, {"dirt", 1}}), inf, std::nullopt, all,
       "scale must be greater than 0"},
      {"scale before block", entries({{"nope", 1}, {"dirt", 1}}), 0, std::nullopt, all,
       "scale must be greater than 0"},
      {"box outside", entries({{"stone", 1}, {"dirt", 1}}), 1, std::nullopt,
       Aabb{Pos{20, 0, 0}, Pos{30, 5, 5}}, "region is outside the build"},
  };
  for (const Case& c : cases) {
    auto r = mix(doc, reg, c.box, c.list, MixMode::Clumpy, c.scale, 9, c.filter);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), CoreError::msg(c.message)) << c.what;
  }
  EXPECT_EQ(doc.revision(), revision);
  EXPECT_EQ(doc.undo_list().size(), 1u);
  EXPECT_EQ(contents(doc), before);
}

TEST_F(MixEdit, RegistryAndRegionErrorsPassThrough) {
  const auto two = entries({{"stone", 1}, {"dirt", 1}});
  // An unknown entry and an unknown filter give the registry's own error.
  auto unknown = run(entries({{"stone", 1}, {"minecraft:stonf", 1}}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), reg.normalize_new(st("minecraft:stonf")).error());
  EXPECT_EQ(unknown.error().kind(), CoreError::Kind::UnknownBlock);
  EXPECT_FALSE(unknown.error().suggestions().empty());
  auto bad_filter = run(two, MixMode::Sprinkled, 1, 0, "  sandd ");
  ASSERT_FALSE(bad_filter.ok());
  // The trimmed filter text goes to the registry as an id without properties.
  EXPECT_EQ(bad_filter.error(), reg.normalize_new(BlockState{"sandd", {}}).error());
  auto bad_property = run(entries({{"stone", 1}, {"chest[facing=up]", 1}}));
  ASSERT_FALSE(bad_property.ok());
  EXPECT_EQ(bad_property.error().kind(), CoreError::Kind::InvalidProperty);
  // The entries are checked before the filter, the filter before the box.
  auto order = mix(doc, reg, Aabb{Pos{99, 0, 0}, Pos{99, 0, 0}}, entries({{"stone", 1}, {"nope", 1}}),
                   MixMode::Sprinkled, 1, 0, "nope2");
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error().id(), "minecraft:nope");
  auto filter_first =
      mix(doc, reg, Aabb{Pos{99, 0, 0}, Pos{99, 0, 0}}, two, MixMode::Sprinkled, 1, 0, "nope2");
  ASSERT_FALSE(filter_first.ok());
  EXPECT_EQ(filter_first.error().kind(), CoreError::Kind::UnknownBlock);

  Registry none;
  auto no_list =
      mix(doc, none, Aabb{Pos{0, 0, 0}, Pos{1, 1, 1}}, two, MixMode::Sprinkled, 1, 0, std::nullopt);
  ASSERT_FALSE(no_list.ok());
  EXPECT_EQ(no_list.error().kind(), CoreError::Kind::NoBlockList);

  Document big(Pos{64, 65, 64});
  EXPECT_TRUE(
      mix(big, reg, Aabb{Pos{0, 0, 0}, Pos{63, 63, 63}}, two, MixMode::Sprinkled, 1, 0, std::nullopt).ok());
  auto over = mix(big, reg, Aabb{Pos{0, 0, 0}, Pos{63, 64, 63}}, two, MixMode::Sprinkled, 1, 0, std::nullopt);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), CoreError::msg("region covers 266240 blocks. The limit is 262144 blocks per call"));
  EXPECT_EQ(doc.revision(), 0u);
  EXPECT_EQ(big.revision(), 1u);
}

TEST_F(MixEdit, SprinkledWorkedRowInABuild) {
  // Seed 0, two equal weights: along x = 0..15 at y = z = 0 the picks are
  // 1,0,0,0,0,0,0,0,1,1,1,0,0,1,0,0.
  ASSERT_TRUE(run(entries({{"stone", 1}, {"dirt", 1}}), MixMode::Sprinkled, 1, 0, std::nullopt,
                  Aabb{Pos{0, 0, 0}, Pos{15, 0, 0}})
                  .ok());
  const int picks[16] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0};
  for (int32_t x = 0; x < 16; ++x)
    EXPECT_EQ(at(doc, Pos{x, 0, 0}), picks[x] ? "minecraft:dirt" : "minecraft:stone") << x;
  EXPECT_EQ(at(doc, Pos{0, 1, 0}), "");
  EXPECT_EQ(doc.revision(), 1u);
  EXPECT_EQ(doc.last_changed(), 16u);
  EXPECT_EQ(doc.volume.store.count(), 16u);
  ASSERT_EQ(doc.undo_list().size(), 1u);
  // Runs along x: one per stretch of equal after-states.
  EXPECT_EQ(doc.undo_list().back().runs.size(), 6u);
}

TEST_F(MixEdit, PicksDependOnTheBuildPositionNotTheBox) {
  const auto list = entries({{"stone", 1}, {"dirt", 2}, {"chest[facing=east]", 1.5}});
  for (MixMode mode : {MixMode(MixMode::Sprinkled), MixMode(MixMode::Clumpy)}) {
    Document a(Pos{40, 20, 40}), b(Pos{40, 20, 40});
    ASSERT_TRUE(mix(a, reg, Aabb{Pos{0, 0, 0}, Pos{25, 10, 30}}, list, mode, 3.5, 77, std::nullopt).ok());
    ASSERT_TRUE(mix(b, reg, Aabb{Pos{-5, 4, 10}, Pos{39, 19, 39}}, list, mode, 3.5, 77, std::nullopt).ok());
    MixField field(77);
    const std::vector<double> sums = cumulative(*normalize_weights(std::vector<double>{1, 2, 1.5}));
    const char* names[] = {"minecraft:stone", "minecraft:dirt", "minecraft:chest[facing=east]"};
    size_t common = 0;
    for (int32_t y = 4; y <= 10; ++y)
      for (int32_t z = 10; z <= 30; ++z)
        for (int32_t x = 0; x <= 25; ++x) {
          ++common;
          Pos p{x, y, z};
          ASSERT_EQ(at(a, p), at(b, p)) << mode.name();
          ASSERT_EQ(at(a, p), names[field.index(mode, sums, p, 3.5)]) << mode.name();
        }
    EXPECT_EQ(common, 7u * 21u * 26u);
    // The same call on a fresh build gives the same build.
    Document c(Pos{40, 20, 40});
    ASSERT_TRUE(mix(c, reg, Aabb{Pos{0, 0, 0}, Pos{25, 10, 30}}, list, mode, 3.5, 77, std::nullopt).ok());
    EXPECT_EQ(contents(c), contents(a));
  }
}

TEST_F(MixEdit, FilterRewritesOnlyMatchingIds) {
  fill("minecraft:sand", Aabb{Pos{0, 0, 0}, Pos{7, 0, 7}});
  ASSERT_TRUE(doc.place(reg, Pos{9, 0, 0}, st("oak_stairs[facing=east]"), std::nullopt).ok());
  ASSERT_TRUE(doc.place(reg, Pos{10, 0, 0}, st("stone"), std::nullopt).ok());
  const uint64_t revision = doc.revision();

  // A filter naming a block that is nowhere in the box: no change, no entry.
  ASSERT_TRUE(run(entries({{"stone", 1}, {"dirt", 1}}), MixMode::Sprinkled, 1, 3, "dirt").ok());
  EXPECT_EQ(doc.revision(), revision);
  EXPECT_EQ(doc.last_changed(), 0u);

  // The filter matches the id whatever the properties; the defaults the
  // registry adds to it are ignored. Empty cells are never touched.
  ASSERT_TRUE(
      run(entries({{"dirt", 1}, {"minecraft:chest", 1}}), MixMode::Sprinkled, 1, 3, " oak_stairs ").ok());
  EXPECT_NE(at(doc, Pos{9, 0, 0}), "minecraft:oak_stairs[facing=east]");
  EXPECT_EQ(at(doc, Pos{10, 0, 0}), "minecraft:stone");
  EXPECT_EQ(at(doc, Pos{0, 0, 0}), "minecraft:sand");
  EXPECT_EQ(doc.last_changed(), 1u);

  ASSERT_TRUE(run(entries({{"dirt", 1}, {"stone", 1}}), MixMode::Clumpy, 2, 3, "minecraft:sand").ok());
  EXPECT_EQ(doc.volume.store.count(), 66u);
  EXPECT_EQ(doc.last_changed(), 64u);  // every sand cell became dirt or stone
  for (int32_t z = 0; z < 8; ++z)
    for (int32_t x = 0; x < 8; ++x) EXPECT_NE(at(doc, Pos{x, 0, z}), "minecraft:sand");
  EXPECT_EQ(at(doc, Pos{0, 1, 0}), "");

  // A blank filter is no filter.
  ASSERT_TRUE(run(entries({{"dirt", 1}, {"stone", 1}}), MixMode::Sprinkled, 1, 3, " \t ").ok());
  EXPECT_EQ(doc.volume.store.count(), 4096u);
}

TEST_F(MixEdit, AirPicksEmptyCellsAndAddNothing) {
  fill("minecraft:sand", Aabb{Pos{0, 0, 0}, Pos{15, 0, 15}});
  // Half air, half stone over a build with one filled layer.
  ASSERT_TRUE(run(entries({{"air", 1}, {"stone", 1}}), MixMode::Sprinkled, 1, 5, std::nullopt,
                  Aabb{Pos{0, 0, 0}, Pos{15, 1, 15}})
                  .ok());
  MixField field(5);
  const std::vector<double> sums{0.5, 1.0};
  uint64_t stones = 0, changed = 0;
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t z = 0; z < 16; ++z)
      for (int32_t x = 0; x < 16; ++x) {
        size_t pick = field.index(MixMode::Sprinkled, sums, Pos{x, y, z}, 1);
        EXPECT_EQ(at(doc, Pos{x, y, z}), pick == 0 ? "" : "minecraft:stone");
        stones += pick;
        // Sand becomes air or stone; an empty cell changes only when stone is picked.
        changed += y == 0 ? 1 : pick;
      }
  EXPECT_EQ(doc.volume.store.count(), stones);
  EXPECT_EQ(doc.last_changed(), changed);

  // The rest of the palette entries are air kinds: nothing is ever added.
  // (Cave air is interned but stored as an empty cell.)
  ASSERT_TRUE(run(entries({{"cave_air", 1}, {"air", 1}}), MixMode::Sprinkled, 1, 5).ok());
  EXPECT_EQ(doc.volume.store.count(), 0u);
  const auto& palette = doc.volume.store.palette();
  EXPECT_NE(std::find(palette.begin(), palette.end(), st("minecraft:cave_air")), palette.end());
  uint64_t revision = doc.revision();
  ASSERT_TRUE(run(entries({{"cave_air", 1}, {"air", 1}}), MixMode::Clumpy, 4, 5).ok());
  EXPECT_EQ(doc.revision(), revision);  // empty cells stay empty: nothing recorded
}

TEST_F(MixEdit, SameStateWithBlockDataIsRewrittenWithout) {
  NbtCompound data{{"Items", NbtValue(int32_t{3})}, {"id", NbtValue("minecraft:chest")}};
  ASSERT_TRUE(doc.place(reg, Pos{0, 0, 0}, st("chest"), data).ok());
  ASSERT_TRUE(doc.place(reg, Pos{1, 0, 0}, st("chest"), std::nullopt).ok());
  // A mix whose every pick is the chest (the other entry has weight 0).
  ASSERT_TRUE(run(entries({{"chest", 1}, {"stone", 0}, {"chest", 1}}), MixMode::Sprinkled, 1, 0, std::nullopt,
                  Aabb{Pos{0, 0, 0}, Pos{1, 0, 0}})
                  .ok());
  EXPECT_EQ(at(doc, Pos{0, 0, 0}), "minecraft:chest[facing=north]");
  EXPECT_EQ(doc.volume.store.nbt_at(Pos{0, 0, 0}), nullptr);
  EXPECT_EQ(doc.last_changed(), 1u);
  const HistoryEntry& e = doc.undo_list().back();
  EXPECT_TRUE(e.runs.empty());
  ASSERT_EQ(e.nbt_changes.size(), 1u);
  EXPECT_EQ(e.nbt_changes[0].before_nbt, data);
  EXPECT_FALSE(e.nbt_changes[0].after_nbt.has_value());

  ASSERT_TRUE(doc.undo().ok());
  ASSERT_NE(doc.volume.store.nbt_at(Pos{0, 0, 0}), nullptr);
  EXPECT_EQ(*doc.volume.store.nbt_at(Pos{0, 0, 0}), data);
}

TEST_F(MixEdit, UndoAndRedoRestoreTheMix) {
  fill("minecraft:sand", Aabb{Pos{0, 0, 0}, Pos{15, 3, 15}});
  const auto before = contents(doc);
  ASSERT_TRUE(run(entries({{"stone", 3}, {"air", 1}, {"dirt", 2}}), MixMode::Clumpy, 2.5, 123).ok());
  const auto after = contents(doc);
  ASSERT_NE(after, before);
  ASSERT_TRUE(doc.undo().ok());
  EXPECT_EQ(contents(doc), before);
  ASSERT_TRUE(doc.redo().ok());
  EXPECT_EQ(contents(doc), after);
  // Mixing again with the same arguments changes nothing and records nothing.
  uint64_t revision = doc.revision();
  ASSERT_TRUE(run(entries({{"stone", 3}, {"air", 1}, {"dirt", 2}}), MixMode::Clumpy, 2.5, 123).ok());
  EXPECT_EQ(doc.revision(), revision);
  EXPECT_EQ(contents(doc), after);
}

TEST_F(MixEdit, TinyScaleIsAccepted) {
  // 1e-300 makes the clumpy grid coordinates huge (or infinite): the pick
  // still has to be defined and deterministic.
  ASSERT_TRUE(run(entries({{"stone", 1}, {"dirt", 1}}), MixMode::Clumpy, 1e-300, 1).ok());
  EXPECT_EQ(doc.volume.store.count(), 4096u);
  Document again(Pos{16, 16, 16});
  ASSERT_TRUE(mix(again, reg, Aabb{Pos{0, 0, 0}, Pos{15, 15, 15}}, entries({{"stone", 1}, {"dirt", 1}}),
                  MixMode::Clumpy, 1e-300, 1, std::nullopt)
                  .ok());
  EXPECT_EQ(contents(again), contents(doc));
}

// The mix edit as the plain edit protocol states it, cell by cell through the
// public primitives: pick with MixField::index, read with snapshot, note,
// write with set_id, commit reading the store back. The real edit must leave
// exactly the same build, chunk for chunk, and the same history entry.
Result<void> plain_mix(Document& doc, const Registry& reg, const Aabb& box, const std::vector<MixEntry>& list,
                       MixMode mode, double scale, uint64_t seed, std::optional<std::string_view> filter) {
  std::vector<double> weights;
  for (const MixEntry& e : list) weights.push_back(e.weight);
  BX_ASSIGN_OR_RETURN(std::vector<double> shares, normalize_weights(weights));
  std::vector<BlockState> states;
  for (const MixEntry& e : list) {
    BX_ASSIGN_OR_RETURN(BlockState s, reg.normalize_new(e.state));
    states.push_back(std::move(s));
  }
  std::optional<std::string> filter_id;
  if (filter && !trim_ws(*filter).empty()) {
    BX_ASSIGN_OR_RETURN(BlockState f, reg.normalize_new(BlockState{std::string(trim_ws(*filter)), {}}));
    filter_id = f.id;
  }
  BX_ASSIGN_OR_RETURN(Aabb region, doc.bounded_region(box));
  BlockStore& store = doc.volume.store;
  std::vector<uint32_t> target;
  for (const BlockState& s : states) {
    uint32_t id = store.intern(s);
    target.push_back(s.air() ? 0 : id);
  }
  const std::vector<double> sums = cumulative(shares);
  const MixField field(seed);
  MetaSnap snap = MetaSnap::take(doc.volume);
  Noted noted;
  for (int32_t y = region.min.y; y <= region.max.y; ++y)
    for (int32_t z = region.min.z; z <= region.max.z; ++z)
      for (int32_t x = region.min.x; x <= region.max.x; ++x) {
        const Pos p{x, y, z};
        auto [id, nbt] = store.snapshot(p);
        if (filter_id && (id == 0 || store.palette()[id].id != *filter_id)) continue;
        const uint32_t want = target[field.index(mode, sums, p, scale)];
        if (id == want && !nbt) continue;
        noted.note(store, p);
        BX_TRY(store.set_id(p, want, std::nullopt));
      }
  doc.commit(std::move(snap), std::move(noted));
  return {};
}

// Every chunk as its save blob: cells, local palette order and block data.
std::vector<std::vector<uint8_t>> blobs(const Document& d) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [key, chunk] : d.volume.store.chunks())
    out.push_back(encode_chunk(d.volume.store.palette(), key, chunk));
  return out;
}

TEST_F(MixEdit, SameBuildAndHistoryAsThePlainCellByCellEdit) {
  NbtCompound data{{"Items", NbtValue(int32_t{3})}, {"id", NbtValue("minecraft:chest")}};
  auto setup = [&](Document& d) {
    ASSERT_TRUE(d.fill(reg, Aabb{Pos{0, 0, 0}, Pos{40, 6, 36}}, st("minecraft:stone"), FillMode::Solid).ok());
    ASSERT_TRUE(d.fill(reg, Aabb{Pos{5, 7, 3}, Pos{30, 9, 20}}, st("minecraft:sand"), FillMode::Solid).ok());
    for (int n = 0; n < 120; ++n) {
      Pos p{(n * 37) % 41, (n * 11) % 19, (n * 23) % 37};
      std::optional<NbtCompound> nbt;
      if (n % 3 != 0) nbt = data;
      ASSERT_TRUE(d.place(reg, p, st(n % 2 ? "minecraft:chest" : "minecraft:chest[facing=east]"), nbt).ok());
    }
    // A few lone blocks, so some chunks stay sparse.
    for (int n = 0; n < 40; ++n)
      ASSERT_TRUE(d.place(reg, Pos{(n * 13) % 41, 12 + n % 7, (n * 29) % 37}, st("minecraft:dirt"), {}).ok());
  };
  std::vector<MixEntry> many;  // twenty entries: picked by binary search
  const char* names[] = {"stone", "dirt", "sand", "chest", "chest[facing=east]", "air", "cave_air"};
  for (int n = 0; n < 20; ++n) many.push_back(MixEntry{st(names[n % 7]), double(n % 5) + 0.25});
  struct Case {
    std::vector<MixEntry> list;
    double scale;
    std::optional<std::string_view> filter;
    Aabb box;
  };
  const Case cases[] = {
      {entries({{"stone", 2}, {"dirt", 1}, {"chest[facing=east]", 1}}), 3.3, std::nullopt,
       Aabb{Pos{-3, -2, 1}, Pos{50, 20, 33}}},
      {entries({{"air", 1}, {"sand", 1}, {"cave_air", 0.5}}), 2.0, std::nullopt, Aabb{Pos{5, 0, 5}, Pos{40, 18, 30}}},
      {entries({{"dirt", 1}, {"stone", 1}, {"air", 1}}), 5.0, " chest ", Aabb{Pos{0, 0, 0}, Pos{40, 18, 36}}},
      {entries({{"chest", 1}, {"stone", 3}}), 1.5, "minecraft:sand", Aabb{Pos{0, 0, 0}, Pos{40, 18, 36}}},
      {many, 1.0, std::nullopt, Aabb{Pos{2, 1, 2}, Pos{38, 18, 35}}},
  };
  for (MixMode mode : {MixMode(MixMode::Sprinkled), MixMode(MixMode::Clumpy)}) {
    for (size_t c = 0; c < std::size(cases); ++c) {
      const Case& k = cases[c];
      const std::string what = std::string(mode.name()) + " case " + std::to_string(c);
      Document real(Pos{41, 19, 37}), plain(Pos{41, 19, 37});
      ASSERT_NO_FATAL_FAILURE(setup(real));
      ASSERT_NO_FATAL_FAILURE(setup(plain));
      // Twice: the second call meets the first one's result (with a filter,
      // what the first left of the filtered block).
      for (uint64_t seed : {uint64_t{c + 5}, uint64_t{c + 6}}) {
        ASSERT_TRUE(mix(real, reg, k.box, k.list, mode, k.scale, seed, k.filter).ok()) << what;
        ASSERT_TRUE(plain_mix(plain, reg, k.box, k.list, mode, k.scale, seed, k.filter).ok()) << what;
        ASSERT_EQ(blobs(real), blobs(plain)) << what;
        EXPECT_EQ(real.volume.store.count(), plain.volume.store.count()) << what;
        EXPECT_EQ(real.volume.store.materials(), plain.volume.store.materials()) << what;
        EXPECT_EQ(real.revision(), plain.revision()) << what;
        EXPECT_EQ(real.last_changed(), plain.last_changed()) << what;
        ASSERT_EQ(real.undo_list().size(), plain.undo_list().size()) << what;
        const HistoryEntry &a = real.undo_list().back(), &b = plain.undo_list().back();
        EXPECT_EQ(a.runs, b.runs) << what;
        EXPECT_EQ(a.nbt_changes, b.nbt_changes) << what;
        EXPECT_EQ(a.estimated_bytes, b.estimated_bytes) << what;
        if (seed == c + 5) {
          EXPECT_GT(real.last_changed(), 0u) << what;  // the case does something
        }
      }
      ASSERT_TRUE(real.undo().ok());
      ASSERT_TRUE(plain.undo().ok());
      EXPECT_EQ(blobs(real), blobs(plain)) << what;
    }
  }
}

TEST_F(MixEdit, BlockLimitCountsOnlyNewNonAirBlocks) {
  BlockStore& store = doc.volume.store;
  ASSERT_NO_FATAL_FAILURE(test::add_full_chunks(store, 4095));
  fill("minecraft:sand");
  ASSERT_EQ(store.count(), kBlockLimit);
  for (int32_t x = 0; x < 4; ++x) ASSERT_TRUE(doc.break_block(Pos{x, 0, 0}).ok());
  ASSERT_TRUE(store.set_cell(Pos{5000, 0, 0}, store.intern(st("minecraft:stone")), std::nullopt, true));
  // Three below the limit, and four empty cells in the box.
  const uint64_t count = store.count();
  ASSERT_EQ(count, kBlockLimit - 3);
  const uint64_t revision = doc.revision();
  const size_t palette = store.palette().size();
  auto r = run(entries({{"stone", 1}, {"dirt", 1}}), MixMode::Sprinkled, 1, 0, std::nullopt,
               Aabb{Pos{0, 0, 0}, Pos{4, 0, 0}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::msg("this build would have more than 16777216 blocks, which is the limit"));
  EXPECT_EQ(store.count(), count);
  EXPECT_EQ(doc.revision(), revision);
  // A refused mix changes nothing, the palette included.
  EXPECT_EQ(store.palette().size(), palette);
  EXPECT_FALSE(store.find_interned(st("minecraft:dirt")));

  // Over existing blocks only (a filter), or with air picks for the empty
  // cells, nothing is added and the mix goes through.
  ASSERT_TRUE(run(entries({{"stone", 1}, {"dirt", 1}}), MixMode::Sprinkled, 1, 0, "sand",
                  Aabb{Pos{0, 0, 0}, Pos{15, 0, 0}})
                  .ok());
  EXPECT_EQ(store.count(), count);
  ASSERT_TRUE(run(entries({{"air", 1}, {"cave_air", 1}}), MixMode::Sprinkled, 1, 0, std::nullopt,
                  Aabb{Pos{0, 0, 0}, Pos{15, 0, 0}})
                  .ok());
  EXPECT_EQ(store.count(), count - 12);
  // Fifteen new blocks reach the limit exactly.
  ASSERT_TRUE(run(entries({{"stone", 1}, {"stone", 1}}), MixMode::Sprinkled, 1, 0, std::nullopt,
                  Aabb{Pos{0, 0, 0}, Pos{14, 0, 0}})
                  .ok());
  EXPECT_EQ(store.count(), kBlockLimit);
  EXPECT_FALSE(store.limit_hit());
}

}  // namespace
}  // namespace brindlex
