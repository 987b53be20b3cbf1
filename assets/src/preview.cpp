#include "preview.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "block.h"
#include "platform/png.h"
#include "standins.h"
#include "store.h"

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
// Hidden-chunk tests: only for chunks of at least this many blocks, wholly
// at least this far in front of the eye, with this many spare pixels around
// the reach of their splats.
constexpr uint16_t kCullMinBlocks = 64;
constexpr double kCullMinDepth = 0.5;
constexpr int64_t kCullMarginPixels = 2;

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

// Whether the chunks are best drawn last to first: the order that meets the
// blocks nearest the eye first lets more chunks be found hidden. Decided by
// the view direction along x (the chunk order's first key), then y, then z.
bool reverse_order_is_nearer(Vec3 forward) {
  if (std::fabs(forward.x) > 0.25f) return forward.x < 0;
  if (std::fabs(forward.y) > 0.25f) return forward.y < 0;
  return forward.z < 0;
}

// One call's drawing: the camera basis, the colour and depth buffers and the
// colour of each palette entry.
//
// Blocks are drawn in the store's order (chunk keys ascending, cells
// ascending) with a strict depth test, or in exactly the reverse order with
// a test that also lets an equal depth through: either way a pixel ends up
// with the nearest block over it and, among equally near ones, the one first
// in the store's order. A chunk all of whose blocks lie behind every pixel
// they could reach is skipped, which changes nothing either way.
class Renderer {
 public:
  Renderer(const BlockStore& store, const Camera& camera, uint32_t width, uint32_t height)
      : store_(store), width_(width), height_(height) {
    const Vec3 target{camera.target[0], camera.target[1], camera.target[2]};
    const float cos_pitch = std::cos(camera.pitch);
    const Vec3 offset{cos_pitch * std::sin(camera.yaw), std::sin(camera.pitch),
                      cos_pitch * std::cos(camera.yaw)};
    const float d = camera.distance;
    eye_ = {target.x + d * offset.x, target.y + d * offset.y, target.z + d * offset.z};
    forward_ = normalized_or(target - eye_, {0, 0, 1});
    right_ = normalized_or(cross(forward_, {0, 1, 0}), {0, 0, 1});
    up_ = cross(right_, forward_);
    focal_ = 0.9f * static_cast<float>(height);
    centre_x_ = static_cast<float>(width) / 2;
    centre_y_ = static_cast<float>(height) / 2;
    uint32_t background;
    std::memcpy(&background, kBackground, 4);
    colour_.assign(size_t(width) * height, background);
    depth_.assign(size_t(width) * height, FLT_MAX);
    pixel_of_.assign(store.palette().size(), 0);
  }

  void draw() {
    if (reverse_order_is_nearer(forward_)) {
      const auto& chunks = store_.chunks();
      for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) draw_chunk<true>(it->first, it->second);
    } else {
      for (const auto& [key, chunk] : store_.chunks()) draw_chunk<false>(key, chunk);
    }
  }

  Result<std::vector<uint8_t>> encode() const {
    std::span<const uint8_t> rgba(reinterpret_cast<const uint8_t*>(colour_.data()), colour_.size() * 4);
    auto png = png_encode_rgba(width_, height_, rgba);
    if (!png.ok()) return CoreError::msg(std::move(png).error());
    return std::move(png).value();
  }

 private:
  template <bool kReverse>
  void draw_chunk(ChunkKey key, const Chunk& chunk) {
    if (hidden(key, chunk)) return;
    tx_.fill(key.x, eye_.x, forward_.x, right_.x, up_.x);
    ty_.fill(key.y, eye_.y, forward_.y, right_.y, up_.y);
    tz_.fill(key.z, eye_.z, forward_.z, right_.z, up_.z);
    // The store's cell order (x fastest, then y, then z), walked either way.
    if (chunk.is_dense()) {
      for (uint32_t n = 0; n < 4096; ++n) {
        const uint32_t cell = kReverse ? 4095 - n : n;
        const uint16_t slot = chunk.dense[cell];
        if (slot == 0) continue;
        const uint32_t id = chunk.palette[slot - 1];
        if (id != 0) draw_block<kReverse>(cell, id);
      }
    } else {
      const size_t m = chunk.sparse.size();
      for (size_t n = 0; n < m; ++n) {
        const auto [cell, local] = chunk.sparse[kReverse ? m - 1 - n : n];
        const uint32_t id = chunk.palette[local];
        if (id != 0) draw_block<kReverse>(cell, id);
      }
    }
  }

  template <bool kReverse>
  __attribute__((always_inline)) void draw_block(uint32_t cell, uint32_t id) {
    const uint32_t ix = cell & 15, iy = (cell >> 4) & 15, iz = cell >> 8;
    // The per-axis terms summed in x, y, z order are the dot products of the
    // block centre's offset from the eye with the basis, bit for bit.
    const float depth = tx_.forward[ix] + ty_.forward[iy] + tz_.forward[iz];
    // Behind, too near, or not a number; nor can a depth of FLT_MAX or more
    // ever beat the cleared buffer.
    if (!(depth >= kNearDepth && depth < FLT_MAX)) return;
    if (pixel_of_[id] == 0) pixel_of_[id] = block_pixel(store_.palette()[id].id);
    const uint32_t pixel = pixel_of_[id];
    const float s = std::min(std::max((focal_ / depth) * kSplatScale, kMinHalfSize), kMaxHalfSize);
    const float sx = centre_x_ + ((tx_.right[ix] + ty_.right[iy] + tz_.right[iz]) / depth) * focal_;
    const float sy = centre_y_ - ((tx_.up[ix] + ty_.up[iy] + tz_.up[iz]) / depth) * focal_;
    const Span columns = splat_span(sx, s, int32_t(width_));
    const Span rows = splat_span(sy, s, int32_t(height_));
    for (int32_t y = rows.lo; y < rows.hi; ++y) {
      float* depths = depth_.data() + size_t(y) * width_;
      uint32_t* pixels = colour_.data() + size_t(y) * width_;
      for (int32_t x = columns.lo; x < columns.hi; ++x) {
        const bool wins = kReverse ? depth <= depths[x] : depth < depths[x];
        depths[x] = wins ? depth : depths[x];
        pixels[x] = wins ? pixel : pixels[x];
      }
    }
  }

  // True when no block of the chunk can change a pixel: every pixel its
  // splats could reach already holds something strictly nearer than its
  // nearest block, or it lands entirely outside the picture. Worked out in
  // double precision from the chunk's corner block centres (a projection of
  // a box in front of the eye has its extremes at corners) with margins far
  // above the rounding of the per-block single-precision steps; any doubt
  // (a chunk near or behind the eye, values out of range) answers false.
  bool hidden(ChunkKey key, const Chunk& chunk) const {
    if (chunk.count < kCullMinBlocks) return false;
    double near = INFINITY, min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    double magnitude = 0;
    for (int corner = 0; corner < 8; ++corner) {
      const double rx = 16.0 * key.x + ((corner & 1) ? 15.5 : 0.5) - double(eye_.x);
      const double ry = 16.0 * key.y + ((corner & 2) ? 15.5 : 0.5) - double(eye_.y);
      const double rz = 16.0 * key.z + ((corner & 4) ? 15.5 : 0.5) - double(eye_.z);
      const double depth = rx * forward_.x + ry * forward_.y + rz * forward_.z;
      if (!(depth >= kCullMinDepth)) return false;
      const double sx = centre_x_ + (rx * right_.x + ry * right_.y + rz * right_.z) / depth * focal_;
      const double sy = centre_y_ - (rx * up_.x + ry * up_.y + rz * up_.z) / depth * focal_;
      near = std::min(near, depth);
      min_x = std::min(min_x, sx);
      max_x = std::max(max_x, sx);
      min_y = std::min(min_y, sy);
      max_y = std::max(max_y, sy);
      magnitude = std::max(magnitude, std::fabs(rx) + std::fabs(ry) + std::fabs(rz));
    }
    const double limit = near - (1e-4 * magnitude + 1e-3);
    if (!(limit >= kCullMinDepth) || !(std::fabs(min_x) < 1e9 && std::fabs(max_x) < 1e9 &&
                                       std::fabs(min_y) < 1e9 && std::fabs(max_y) < 1e9))
      return false;
    const double s =
        std::min(std::max(focal_ / limit * kSplatScale, double(kMinHalfSize)), double(kMaxHalfSize));
    const int64_t x0 = std::max<int64_t>(int64_t(std::floor(min_x - s)) - kCullMarginPixels, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(std::ceil(max_x + s)) + kCullMarginPixels, width_);
    const int64_t y0 = std::max<int64_t>(int64_t(std::floor(min_y - s)) - kCullMarginPixels, 0);
    const int64_t y1 = std::min<int64_t>(int64_t(std::ceil(max_y + s)) + kCullMarginPixels, height_);
    if (x0 >= x1 || y0 >= y1) return true;  // off the picture
    // Scanning must stay cheaper than drawing the chunk would be.
    if ((x1 - x0) * (y1 - y0) > int64_t(chunk.count) * 16) return false;
    const float bound = static_cast<float>(limit);  // rounds to nearest: still below every block
    for (int64_t y = y0; y < y1; ++y) {
      const float* depths = depth_.data() + size_t(y) * width_;
      for (int64_t x = x0; x < x1; ++x)
        if (!(depths[x] < bound - bound * 1e-6f)) return false;
    }
    return true;
  }

  const BlockStore& store_;
  const uint32_t width_, height_;
  Vec3 eye_, forward_, right_, up_;
  float focal_, centre_x_, centre_y_;
  std::vector<uint32_t> colour_;  // r, g, b, a per pixel, rows from the top
  std::vector<float> depth_;      // depth of what each pixel shows
  // Colours per palette entry, worked out when first met (0 until then; a
  // worked-out pixel is opaque, so never 0): the palette is far smaller than
  // the store, and the stand-in rules compare texts.
  std::vector<uint32_t> pixel_of_;
  // The offsets of the current chunk's block centres from the eye, per axis,
  // times the basis vectors' components on that axis.
  AxisTerms tx_, ty_, tz_;
};

}  // namespace

Result<std::vector<uint8_t>> render_png(const BlockStore& store, const Camera& camera, uint32_t width,
                                        uint32_t height) {
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
    return CoreError::msg("preview size is out of range");
  Renderer renderer(store, camera, width, height);
  renderer.draw();
  return renderer.encode();
}

}  // namespace brindlex::preview
