#include "preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "standins.h"

namespace brindlex {
namespace {

using Pixel = std::array<uint8_t, 4>;
constexpr Pixel kBackground{26, 25, 22, 255};
constexpr Pixel kStone{113, 158, 128, 255};  // FNV-1a of "minecraft:stone"
constexpr Pixel kBelt{176, 176, 176, 255};   // the stand-in colour of create:belt

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;

  Pixel at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  // The smallest box holding every pixel of this colour, as {x0, y0, x1, y1}
  // inclusive; {-1, -1, -1, -1} when there is none.
  std::array<int, 4> bounds_of(Pixel colour) const {
    std::array<int, 4> b{-1, -1, -1, -1};
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        if (at(x, y) != colour) continue;
        if (b[0] < 0) b = {int(x), int(y), int(x), int(y)};
        b = {std::min(b[0], int(x)), std::min(b[1], int(y)), std::max(b[2], int(x)), std::max(b[3], int(y))};
      }
    return b;
  }
  size_t count_of(Pixel colour) const {
    size_t n = 0;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) n += at(x, y) == colour;
    return n;
  }
};

// Decodes the PNG the renderer made, checking its header on the way.
Image decode(const std::vector<uint8_t>& png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  Image img;
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) return img;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return img;
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(ihdr.bit_depth, 8);
  EXPECT_EQ(ihdr.interlace_method, SPNG_INTERLACE_NONE);
  size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return img;
  img.rgba.resize(size);
  if (spng_decode_image(ctx.get(), img.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0) return {};
  img.width = ihdr.width;
  img.height = ihdr.height;
  return img;
}

Image render(const BlockStore& store, const Camera& camera, uint32_t width, uint32_t height) {
  auto png = preview::render_png(store, camera, width, height);
  EXPECT_TRUE(png.ok()) << png.error();
  if (!png.ok()) return {};
  Image img = decode(*png);
  EXPECT_EQ(img.width, width);
  EXPECT_EQ(img.height, height);
  return img;
}

void put(BlockStore& store, Pos p, std::string id) {
  store.insert(p, PlacedBlock{BlockState(std::move(id)), {}});
}

// Looking along -z from distance units in front of the centre of block `p`.
Camera facing(Pos p, float distance) {
  return Camera{0, 0, distance, {float(p.x) + 0.5f, float(p.y) + 0.5f, float(p.z) + 0.5f}};
}

TEST(Preview, SizeLimitsComeFirst) {
  BlockStore store;
  struct Case {
    uint32_t width, height;
    bool ok;
  };
  for (Case c : {Case{2048, 1, true}, Case{1, 2048, true}, Case{2049, 1, false}, Case{1, 2049, false},
                 Case{0, 10, false}, Case{10, 0, false}, Case{UINT32_MAX, UINT32_MAX, false}}) {
    auto png = preview::render_png(store, facing({0, 0, 0}, 10), c.width, c.height);
    EXPECT_EQ(png.ok(), c.ok) << c.width << "x" << c.height;
    if (!c.ok) {
      EXPECT_EQ(png.error().display(), "preview size is out of range");
    }
  }
}

TEST(Preview, EmptyStoreIsAllBackground) {
  BlockStore store;
  Image img = render(store, Camera{0.9f, 0.55f, 28, {8, 4, 8}}, 40, 30);
  EXPECT_EQ(img.count_of(kBackground), 40u * 30u);
}

TEST(Preview, OneBlockLandsOnTheCentreWithTheWorkedSize) {
  BlockStore store;
  put(store, {0, 0, 0}, "minecraft:stone");
  Image img = render(store, facing({0, 0, 0}, 10), 64, 48);
  // depth 10, half size (0.9 * 48 / 10) * 0.55 = 2.376 around (32, 24):
  // columns floor(29.624) to ceil(34.376) - 1, rows floor(21.624) to ceil(26.376) - 1.
  EXPECT_EQ(img.bounds_of(kStone), (std::array<int, 4>{29, 21, 34, 26}));
  EXPECT_EQ(img.count_of(kStone), 6u * 6u);
  EXPECT_EQ(img.count_of(kBackground), 64u * 48u - 36u);
}

TEST(Preview, NeighboursLandRightAndAbove) {
  BlockStore store;
  put(store, {0, 0, 0}, "minecraft:stone");
  put(store, {1, 0, 0}, "create:belt");
  Image right = render(store, facing({0, 0, 0}, 10), 64, 48);
  // One step in +x projects 0.1 * 43.2 = 4.32 pixels to the right.
  EXPECT_EQ(right.bounds_of(kBelt), (std::array<int, 4>{35, 21, 38, 26}));
  EXPECT_EQ(right.bounds_of(kStone), (std::array<int, 4>{29, 21, 34, 26}));

  BlockStore stacked;
  put(stacked, {0, 0, 0}, "minecraft:stone");
  put(stacked, {0, 1, 0}, "create:belt");
  Image above = render(stacked, facing({0, 0, 0}, 10), 64, 48);
  // Rows count downwards: one step in +y is 4.32 pixels up. The stone comes
  // first in store order and keeps the two rows both cover.
  EXPECT_EQ(above.bounds_of(kBelt), (std::array<int, 4>{29, 17, 34, 20}));
  EXPECT_EQ(above.bounds_of(kStone), (std::array<int, 4>{29, 21, 34, 26}));
}

TEST(Preview, EqualDepthKeepsTheBlockFirstInStoreOrder) {
  // Inserted in reverse; the store visits chunk (0,0,0) before chunk (1,0,0),
  // so block 15 keeps the pixels both splats cover.
  BlockStore store;
  put(store, {16, 0, 0}, "create:belt");
  put(store, {15, 0, 0}, "minecraft:stone");
  Camera camera{0, 0, 2, {16.0f, 0.5f, 0.5f}};  // halfway between the two, close: the splats overlap
  Image img = render(store, camera, 64, 48);
  std::array<int, 4> stone = img.bounds_of(kStone);
  std::array<int, 4> belt = img.bounds_of(kBelt);
  ASSERT_GE(stone[0], 0);
  ASSERT_GE(belt[0], 0);
  EXPECT_EQ(stone[2] + 1, belt[0]);  // stone keeps the shared columns up to its right edge
  EXPECT_GT(stone[2] - stone[0], belt[2] - belt[0]);
}

TEST(Preview, NearAndFarBlocks) {
  BlockStore store;
  put(store, {0, 0, 0}, "minecraft:stone");
  // Centre 0.1 in front of the eye: skipped.
  EXPECT_EQ(render(store, facing({0, 0, 0}, 0.1f), 32, 32).count_of(kStone), 0u);
  // Very close: the half size stops at 48 pixels.
  Image near = render(store, facing({0, 0, 0}, 0.3f), 200, 200);
  EXPECT_EQ(near.bounds_of(kStone), (std::array<int, 4>{52, 52, 147, 147}));
  // Far away, yet still at least 2 x 2 pixels.
  Image far = render(store, facing({0, 0, 0}, 5000), 64, 48);
  EXPECT_EQ(far.bounds_of(kStone), (std::array<int, 4>{31, 23, 32, 24}));
}

TEST(Preview, ColourDependsOnTheIdOnly) {
  BlockStore store;
  store.insert({0, 0, 0}, PlacedBlock{BlockState("minecraft:stone", {{"a", "b"}}), {}});
  NbtCompound data;
  data["x"] = NbtValue(int32_t{1});
  store.insert({1, 0, 0}, PlacedBlock{BlockState("minecraft:stone"), data});
  Image img = render(store, facing({0, 0, 0}, 10), 64, 48);
  EXPECT_EQ(img.bounds_of(kStone), (std::array<int, 4>{29, 21, 38, 26}));
}

TEST(Preview, NonFiniteOrHugeCamerasDrawNothing) {
  BlockStore store;
  for (int x = 0; x < 4; ++x) put(store, {x, 0, 0}, "minecraft:stone");
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float huge = std::numeric_limits<float>::max();
  const Camera cameras[] = {
      {0, 0, inf, {0.5f, 0.5f, 0.5f}},  // a distance of 1e39 reads as +inf in f32
      {0.9f, 0.55f, inf, {0.5f, 0.5f, 0.5f}}, {0, 0, -inf, {0.5f, 0.5f, 0.5f}},
      {nan, 0, 10, {0.5f, 0.5f, 0.5f}},       {0, nan, 10, {0.5f, 0.5f, 0.5f}},
      {0, 0, nan, {0.5f, 0.5f, 0.5f}},        {0, 0, 10, {nan, 0.5f, 0.5f}},
      {inf, 0, 10, {0.5f, 0.5f, 0.5f}},       {0, 0, 10, {inf, -inf, 0.5f}},
      {0, 0, huge, {huge, huge, huge}},
  };
  for (const Camera& camera : cameras) {
    Image img = render(store, camera, 32, 24);
    EXPECT_EQ(img.count_of(kBackground), 32u * 24u)
        << camera.yaw << " " << camera.pitch << " " << camera.distance << " " << camera.target[0];
  }
  // Huge but finite values render (whatever lands where) without overflowing a conversion.
  for (const Camera& camera : {Camera{0.3f, 0.2f, huge, {-huge, 0, huge}}, Camera{0, 1.5f, 1e30f, {0, 0, 0}},
                               Camera{0, 0, 1e-30f, {0.5f, 0.5f, 0.5f}}})
    (void)render(store, camera, 32, 24);
  // Finite but far outside the picture: nothing lands, nothing overflows.
  Image aside = render(store, Camera{0, 0, 10, {3e9f, -3e9f, 0.5f}}, 32, 24);
  EXPECT_EQ(aside.count_of(kBackground), 32u * 24u);
}

// The renderer as first written down, step by step over BlockStore::iter, in
// single precision; the optimised renderer must draw the very same pixels.
std::vector<uint8_t> reference_render(const BlockStore& store, const Camera& c, uint32_t width,
                                      uint32_t height) {
  struct V {
    float x, y, z;
  };
  auto dot = [](V a, V b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
  auto cross = [](V a, V b) {
    return V{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  };
  auto normalized_or = [&](V v, V fallback) {
    float len = std::sqrt(dot(v, v));
    return len < 1e-6f ? fallback : V{v.x / len, v.y / len, v.z / len};
  };
  const V target{c.target[0], c.target[1], c.target[2]};
  const V eye{target.x + c.distance * (std::cos(c.pitch) * std::sin(c.yaw)),
              target.y + c.distance * std::sin(c.pitch),
              target.z + c.distance * (std::cos(c.pitch) * std::cos(c.yaw))};
  const V forward = normalized_or(V{target.x - eye.x, target.y - eye.y, target.z - eye.z}, {0, 0, 1});
  const V right = normalized_or(cross(forward, {0, 1, 0}), {0, 0, 1});
  const V up = cross(right, forward);
  const float focal = 0.9f * float(height);
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) std::memcpy(&rgba[i], kBackground.data(), 4);
  std::vector<float> depths(size_t(width) * height, std::numeric_limits<float>::max());
  auto it = store.iter();
  while (auto next = it.next()) {
    const Pos p = next->first;
    const V rel{float(p.x) + 0.5f - eye.x, float(p.y) + 0.5f - eye.y, float(p.z) + 0.5f - eye.z};
    const float depth = dot(rel, forward);
    if (!(depth >= 0.2f)) continue;
    uint32_t h = 2166136261u;
    for (unsigned char ch : next->second.state.id) h = (h ^ ch) * 16777619u;
    Pixel colour{uint8_t((h & 127) + 70), uint8_t(((h >> 8) & 127) + 70), uint8_t(((h >> 16) & 127) + 70),
                 255};
    if (auto stand_in = standins::stand_in_for(next->second.state.id))
      colour = {stand_in->color.r, stand_in->color.g, stand_in->color.b, 255};
    const float s = std::min(std::max((focal / depth) * 0.55f, 1.0f), 48.0f);
    const float sx = float(width) / 2 + (dot(rel, right) / depth) * focal;
    const float sy = float(height) / 2 - (dot(rel, up) / depth) * focal;
    const int32_t x0 = std::max(floor_to_i32(std::floor(sx - s)), 0);
    const int32_t x1 = std::min(floor_to_i32(std::ceil(sx + s)), int32_t(width));
    const int32_t y0 = std::max(floor_to_i32(std::floor(sy - s)), 0);
    const int32_t y1 = std::min(floor_to_i32(std::ceil(sy + s)), int32_t(height));
    for (int32_t y = y0; y < y1; ++y)
      for (int32_t x = x0; x < x1; ++x) {
        const size_t i = size_t(y) * width + size_t(x);
        if (depth < depths[i]) {
          depths[i] = depth;
          std::memcpy(&rgba[i * 4], colour.data(), 4);
        }
      }
  }
  return rgba;
}

TEST(Preview, DrawsWhatTheStepByStepRendererDraws) {
  // Random builds around the origin and far out, seen from every side, near
  // and far, including cameras straight along an axis where many depths tie
  // and solid blocks of whole chunks of which most lie hidden.
  std::mt19937 rng(12345);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  const char* ids[] = {"minecraft:stone", "minecraft:dirt", "create:belt", "minecraft:oak_sign", "mod:x"};
  for (int round = 0; round < 40; ++round) {
    BlockStore store;
    const int32_t base = round % 3 == 0 ? 100000 : 0;
    const int32_t side = round % 4 == 1 ? 48 : 8 + int32_t(rng() % 56);
    const int blocks = round % 2 ? 4000 : 300;
    for (int i = 0; i < blocks; ++i)
      put(store, {base + int32_t(rng() % side), int32_t(rng() % side), base + int32_t(rng() % side)},
          ids[rng() % 5]);
    if (round % 4 == 1) {  // a solid cube of 27 whole chunks, most of it hidden
      for (int32_t y = 0; y < 48; ++y)
        for (int32_t z = 0; z < 48; ++z)
          for (int32_t x = 0; x < 48; ++x) put(store, {base + x, y, base + z}, ids[(x / 3 + y / 5 + z) % 5]);
    }
    const float centre = float(base) + float(side) / 2;
    Camera camera{
        uniform(-7, 7), uniform(-1.5f, 1.5f), uniform(0.5f, 300), {centre, float(side) / 2, centre}};
    if (round % 8 == 3)  // from each corner of the build in turn
      camera = Camera{0.785f + float(round / 8) * 1.5708f,
                      round % 16 == 3 ? 0.6f : -0.6f,
                      uniform(20, 200),
                      {centre, float(side) / 2, centre}};
    if (round % 6 == 5) camera = Camera{float(round % 4) * 1.5707964f, 0, 60, {centre, 4, centre}};
    if (round % 12 == 11) camera.pitch = 1.5707964f;
    if (round % 10 == 9)
      camera = Camera{0.3f, 0.2f, 30, {centre + 40, 10, centre}};  // part of it out of view
    const uint32_t width = 32 + uint32_t(rng() % 200), height = 24 + uint32_t(rng() % 150);
    Image img = render(store, camera, width, height);
    ASSERT_EQ(img.rgba, reference_render(store, camera, width, height))
        << "round " << round << ": yaw " << camera.yaw << " pitch " << camera.pitch << " distance "
        << camera.distance;
  }
}

}  // namespace
}  // namespace brindlex
