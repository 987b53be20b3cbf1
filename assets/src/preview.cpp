#include "preview.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>

#include "block.h"
#include "platform/png.h"
#include "standins.h"

namespace brindlex::preview {
namespace {

constexpr uint8_t kBackground[4] = {26, 25, 22, 255};
// Blocks nearer than this along the view direction (or behind the eye) are skipped.
constexpr float kNearDepth = 0.2f;
// A splat's half size before clamping is this share of the projected block size.
constexpr float kSplatScale = 0.55f;
constexpr float kMinHalfSize = 1.0f;
// Caps the work of one block at 97 x 97 pixels, so a block right in front of
// the eye cannot flood the picture.
constexpr float kMaxHalfSize = 48.0f;

struct Vec3 {
  float x, y, z;
};

Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(Vec3 v) { return std::sqrt(dot(v, v)); }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// v / len, or `fallback` when len is below 1e-6 (a NaN length divides).
Vec3 normalized_or(Vec3 v, Vec3 fallback) {
  float len = length(v);
  if (len < 1e-6f) return fallback;
  return {v.x / len, v.y / len, v.z / len};
}

// 32-bit FNV-1a over the bytes of a block id.
uint32_t fnv1a(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// One pixel as it sits in the colour buffer: r, g, b, a in memory order.
uint32_t pack_pixel(uint8_t r, uint8_t g, uint8_t b) {
  const uint8_t bytes[4] = {r, g, b, 255};
  uint32_t pixel;
  std::memcpy(&pixel, bytes, 4);
  return pixel;
}

// The stand-in colour, else one from the id's hash with every channel in 70 to 197.
uint32_t block_pixel(std::string_view id) {
  if (std::optional<StandIn> stand_in = standins::stand_in_for(id))
    return pack_pixel(stand_in->color.r, stand_in->color.g, stand_in->color.b);
  const uint32_t h = fnv1a(id);
  return pack_pixel(uint8_t((h & 127) + 70), uint8_t(((h >> 8) & 127) + 70), uint8_t(((h >> 16) & 127) + 70));
}

// The integer just at or above v, saturated; NaN gives 0.
int32_t ceil_to_i32(float v) { return floor_to_i32(std::ceil(v)); }

}  // namespace

Result<std::vector<uint8_t>> render_png(const BlockStore& store, const Camera& camera, uint32_t width,
                                        uint32_t height) {
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
    return CoreError::msg("preview size is out of range");

  const Vec3 target{camera.target[0], camera.target[1], camera.target[2]};
  const float cos_pitch = std::cos(camera.pitch);
  const Vec3 offset{cos_pitch * std::sin(camera.yaw), std::sin(camera.pitch),
                    cos_pitch * std::cos(camera.yaw)};
  const float d = camera.distance;
  const Vec3 eye{target.x + d * offset.x, target.y + d * offset.y, target.z + d * offset.z};
  const Vec3 forward = normalized_or(target - eye, {0, 0, 1});
  const Vec3 right = normalized_or(cross(forward, {0, 1, 0}), {0, 0, 1});
  const Vec3 up = cross(right, forward);

  const float focal = 0.9f * static_cast<float>(height);
  const float centre_x = static_cast<float>(width) / 2;
  const float centre_y = static_cast<float>(height) / 2;
  const int32_t w = static_cast<int32_t>(width);
  const int32_t h = static_cast<int32_t>(height);

  uint32_t background;
  std::memcpy(&background, kBackground, 4);
  std::vector<uint32_t> colour(size_t(width) * height, background);
  std::vector<float> depth_buffer(size_t(width) * height, FLT_MAX);

  // Colours per palette entry, worked out when first met: the palette is far
  // smaller than the store, and the stand-in rules compare texts.
  const std::vector<BlockState>& palette = store.palette();
  std::vector<uint32_t> pixel_of(palette.size(), 0);
  std::vector<bool> known(palette.size(), false);

  store.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound*) {
    const Vec3 rel =
        Vec3{static_cast<float>(p.x) + 0.5f, static_cast<float>(p.y) + 0.5f, static_cast<float>(p.z) + 0.5f} -
        eye;
    const float depth = dot(rel, forward);
    if (!(depth >= kNearDepth)) return;  // behind, too near, or not a number
    if (!known[id]) {
      pixel_of[id] = block_pixel(palette[id].id);
      known[id] = true;
    }
    const uint32_t pixel = pixel_of[id];
    const float s = std::min(std::max((focal / depth) * kSplatScale, kMinHalfSize), kMaxHalfSize);
    const float sx = centre_x + (dot(rel, right) / depth) * focal;
    const float sy = centre_y - (dot(rel, up) / depth) * focal;
    const int32_t x0 = std::max(floor_to_i32(sx - s), 0);
    const int32_t x1 = std::min(ceil_to_i32(sx + s), w);
    const int32_t y0 = std::max(floor_to_i32(sy - s), 0);
    const int32_t y1 = std::min(ceil_to_i32(sy + s), h);
    for (int32_t y = y0; y < y1; ++y) {
      const size_t row = size_t(y) * width;
      for (int32_t x = x0; x < x1; ++x) {
        // Strictly nearer only: at equal depth the block visited first stays.
        if (depth < depth_buffer[row + x]) {
          depth_buffer[row + x] = depth;
          colour[row + x] = pixel;
        }
      }
    }
  });

  std::span<const uint8_t> rgba(reinterpret_cast<const uint8_t*>(colour.data()), colour.size() * 4);
  auto png = png_encode_rgba(width, height, rgba);
  if (!png.ok()) return CoreError::msg(std::move(png).error());
  return std::move(png).value();
}

}  // namespace brindlex::preview
