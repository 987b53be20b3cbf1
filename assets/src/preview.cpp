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

// Pixels lo up to but excluding hi.
struct Span {
  int32_t lo, hi;
};

// The pixels a splat centred at c with half size s covers on one axis of
// `limit` pixels: floor(c - s) to ceil(c + s), clamped to the picture. Bounds
// beyond the 32-bit range saturate and NaN gives an empty span; the common
// case of bounds well inside the range takes the short road.
inline Span splat_span(float c, float s, int32_t limit) {
  const float a = c - s;
  const float b = c + s;
  Span span;
  if (a > -1e9f && b < 1e9f) {
    const int32_t ta = static_cast<int32_t>(a);
    const int32_t tb = static_cast<int32_t>(b);
    span = {ta - (a < static_cast<float>(ta)), tb + (b > static_cast<float>(tb))};
  } else {
    span = {floor_to_i32(a), ceil_to_i32(b)};
  }
  return {std::max(span.lo, 0), std::min(span.hi, limit)};
}

// Offsets of block centres from the eye along one axis, times that axis's
// component of each basis vector, for the 16 coordinates of one chunk.
struct AxisTerms {
  float forward[16], right[16], up[16];

  void fill(int32_t chunk, float eye, float f, float r, float u) {
    for (int i = 0; i < 16; ++i) {
      const float rel = (static_cast<float>(chunk * 16 + i) + 0.5f) - eye;
      forward[i] = rel * f;
      right[i] = rel * r;
      up[i] = rel * u;
    }
  }
};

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

  // Colours per palette entry, worked out when first met (0 until then; a
  // worked-out pixel is opaque, so never 0): the palette is far smaller than
  // the store, and the stand-in rules compare texts.
  const std::vector<BlockState>& palette = store.palette();
  std::vector<uint32_t> pixel_of(palette.size(), 0);

  // The per-axis products of the block-centre offsets from the eye with the
  // basis vectors, for the 16 coordinates of the current chunk on each axis.
  // Summed in x, y, z order they are the dot products the projection needs,
  // bit for bit, at a fraction of the multiplications.
  AxisTerms tx, ty, tz;
  int32_t chunk_x = INT32_MIN, chunk_y = INT32_MIN, chunk_z = INT32_MIN;

  // Inlined into the store's cell loop: a call per block costs as much as the block.
  store.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound*) __attribute__((always_inline)) {
    if ((p.x >> 4) != chunk_x) tx.fill(chunk_x = p.x >> 4, eye.x, forward.x, right.x, up.x);
    if ((p.y >> 4) != chunk_y) ty.fill(chunk_y = p.y >> 4, eye.y, forward.y, right.y, up.y);
    if ((p.z >> 4) != chunk_z) tz.fill(chunk_z = p.z >> 4, eye.z, forward.z, right.z, up.z);
    const int ix = p.x & 15, iy = p.y & 15, iz = p.z & 15;
    const float depth = tx.forward[ix] + ty.forward[iy] + tz.forward[iz];
    if (!(depth >= kNearDepth)) return;  // behind, too near, or not a number
    uint32_t& pixel = pixel_of[id];
    if (pixel == 0) pixel = block_pixel(palette[id].id);
    const float s = std::min(std::max((focal / depth) * kSplatScale, kMinHalfSize), kMaxHalfSize);
    const float sx = centre_x + ((tx.right[ix] + ty.right[iy] + tz.right[iz]) / depth) * focal;
    const float sy = centre_y - ((tx.up[ix] + ty.up[iy] + tz.up[iz]) / depth) * focal;
    const Span columns = splat_span(sx, s, w);
    const Span rows = splat_span(sy, s, h);
    for (int32_t y = rows.lo; y < rows.hi; ++y) {
      float* depths = depth_buffer.data() + size_t(y) * width;
      uint32_t* pixels = colour.data() + size_t(y) * width;
      for (int32_t x = columns.lo; x < columns.hi; ++x) {
        // Strictly nearer only: at equal depth the block visited first stays.
        // Written without a branch, which would be mispredicted often.
        const bool nearer = depth < depths[x];
        depths[x] = nearer ? depth : depths[x];
        pixels[x] = nearer ? pixel : pixels[x];
      }
    }
  });

  std::span<const uint8_t> rgba(reinterpret_cast<const uint8_t*>(colour.data()), colour.size() * 4);
  auto png = png_encode_rgba(width, height, rgba);
  if (!png.ok()) return CoreError::msg(std::move(png).error());
  return std::move(png).value();
}

}  // namespace brindlex::preview
