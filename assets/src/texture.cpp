#include "texture.h"

#include <cmath>
#include <vector>

namespace brindlex::appearance {
namespace {

// One 12-bit colour bucket: how many pixels fell in it and the unweighted
// sums of their (tinted) channels.
struct Bucket {
  uint64_t count = 0;
  uint64_t r = 0;
  uint64_t g = 0;
  uint64_t b = 0;
};
constexpr size_t kBuckets = 4096;

// The buckets of the sampling running on this thread. Only the buckets a
// sample touched are reset afterwards, so a 16 x 16 texture does not pay for
// clearing all 4096 of them. Both vectors get their whole room up front, so
// a sample allocates nothing: no exception can leave counts behind for the
// thread's next sample.
struct BucketTable {
  BucketTable() { touched.reserve(kBuckets); }
  std::vector<Bucket> buckets = std::vector<Bucket>(kBuckets);
  std::vector<uint16_t> touched;
};
thread_local BucketTable t_table;

Sample sample_pixels(const RgbaImage& image, std::optional<Rgb> tint, bool animated) {
  Sample sample;
  const uint32_t w = image.width;
  const uint32_t rows = first_frame_rows(image);
  sample.animated = animated || rows < image.height;  // a strip of frames is animated
  const uint32_t tr = tint ? tint->r : 255, tg = tint ? tint->g : 255, tb = tint ? tint->b : 255;
  // Sums reach 2e6 pixels x 255 x 255: 64 bits.
  uint64_t sum_r = 0, sum_g = 0, sum_b = 0, sum_a = 0;
  uint64_t clear = 0, partial = 0;
  const uint64_t counted = uint64_t{w} * rows;
  BucketTable& table = t_table;
  const uint8_t* p = image.rgba.data();
  for (uint64_t i = 0; i < counted; ++i, p += 4) {
    const uint32_t a = p[3];
    if (a == 0) {
      ++clear;
      continue;
    }
    if (a < 250) ++partial;
    uint32_t r = p[0], g = p[1], b = p[2];
    if (tint) {
      r = r * tr / 255;
      g = g * tg / 255;
      b = b * tb / 255;
    }
    sum_r += uint64_t{r} * a;
    sum_g += uint64_t{g} * a;
    sum_b += uint64_t{b} * a;
    sum_a += a;
    const uint16_t key = static_cast<uint16_t>((r >> 4) << 8 | (g >> 4) << 4 | (b >> 4));
    Bucket& bucket = table.buckets[key];
    if (bucket.count == 0) table.touched.push_back(key);
    ++bucket.count;
    bucket.r += r;
    bucket.g += g;
    bucket.b += b;
  }
  if (sum_a != 0)
    sample.mean = Rgb{static_cast<uint8_t>(sum_r / sum_a), static_cast<uint8_t>(sum_g / sum_a),
                      static_cast<uint8_t>(sum_b / sum_a)};
  const Bucket* best = nullptr;
  uint16_t best_key = 0;
  for (uint16_t key : table.touched) {
    const Bucket& bucket = table.buckets[key];
    if (!best || bucket.count > best->count || (bucket.count == best->count && key > best_key)) {
      best = &bucket;
      best_key = key;
    }
  }
  if (best)
    sample.dominant =
        Rgb{static_cast<uint8_t>(best->r / best->count), static_cast<uint8_t>(best->g / best->count),
            static_cast<uint8_t>(best->b / best->count)};
  for (uint16_t key : table.touched) table.buckets[key] = Bucket{};
  table.touched.clear();
  sample.transparent = 20 * clear > counted;
  sample.translucent = 20 * partial > counted;
  return sample;
}

float srgb_to_linear(uint8_t v) {
  const float c = static_cast<float>(v) / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

uint32_t first_frame_rows(const RgbaImage& image) {
  const uint32_t w = image.width, h = image.height;
  return w != 0 && w < h && h % w == 0 ? w : h;
}

Result<RgbaImage> decode_png_rgba(std::span<const uint8_t> png) {
  auto image = png_decode_rgba(png, PngLimits{kMaxImageSide, kMaxImagePixels, kMaxDecoderBytes});
  if (image.ok()) return std::move(image).value();
  if (image.error() == PngDecodeError::TooLarge) return CoreError::msg("image is too large");
  return CoreError::msg("png is not a valid image");
}

std::optional<Sample> sample_texture(std::span<const uint8_t> png, std::optional<Rgb> tint, bool animated) {
  auto image = decode_png_rgba(png);
  if (!image.ok()) return std::nullopt;
  return sample_pixels(*image, tint, animated);
}

Lab oklab(Rgb rgb) {
  const float r = srgb_to_linear(rgb.r), g = srgb_to_linear(rgb.g), b = srgb_to_linear(rgb.b);
  const float l = std::cbrt(0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b);
  const float m = std::cbrt(0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b);
  const float s = std::cbrt(0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b);
  return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
          1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
          0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

}  // namespace brindlex::appearance
