// Decodes arbitrary bytes as a PNG: any input must give an image within the
// limits or one of the two errors, never a crash, a hang or unbounded
// memory. A decoded image is then sampled as a tinted texture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "texture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  const std::span<const uint8_t> bytes(data, size);
  auto image = appearance::decode_png_rgba(bytes);
  if (!image.ok()) {
    const std::string text = image.error().display();
    if (text != "png is not a valid image" && text != "image is too large") std::abort();
    return 0;
  }
  if (image->width < 1 || image->height < 1 || image->width > appearance::kMaxImageSide ||
      image->height > appearance::kMaxImageSide ||
      uint64_t{image->width} * image->height > appearance::kMaxImagePixels ||
      image->rgba.size() != uint64_t{image->width} * image->height * 4)
    std::abort();
  auto sample = appearance::sample_texture(bytes, Rgb{145, 189, 89}, false);
  if (!sample) std::abort();  // the same bytes decoded a moment ago
  if (sample->mean.has_value() != sample->dominant.has_value()) std::abort();
  return 0;
}
