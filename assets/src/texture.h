// Block textures reduced to colours: PNG decoding under fixed limits, the
// sampling of one texture into a mean colour, a dominant colour and
// transparency and animation flags, and the conversion of sRGB colours into
// OKLab, the space in which every colour distance of the system is measured.
//
// Everything here is a pure function of its arguments and keeps no state
// between calls. PNG bytes come from jars and from users and are hostile:
// a decode never allocates beyond the limits below, whatever the file says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error.h"
#include "platform/png.h"

namespace brindlex {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// An OKLab colour: L, a, b.
using Lab = std::array<float, 3>;

namespace appearance {

// A decoded image has sides of 1 to kMaxImageSide pixels and at most
// kMaxImagePixels pixels; the decoder itself holds at most kMaxDecoderBytes.
inline constexpr uint32_t kMaxImageSide = 8192;
inline constexpr uint64_t kMaxImagePixels = 2000000;
inline constexpr size_t kMaxDecoderBytes = 8388608;

// The first image of a PNG as 8-bit RGBA (palette, low-bit grey and tRNS
// expanded, 16-bit channels reduced to 8 bits, no gamma or colour profile
// applied). Fails with CoreError::Message "image is too large" when the
// header gives a side outside 1 to kMaxImageSide or more than
// kMaxImagePixels pixels (decided before any pixel memory exists), and with
// "png is not a valid image" for anything else the decoder refuses.
Result<RgbaImage> decode_png_rgba(std::span<const uint8_t> png);

// The rows of an image's first frame: its width when the image is a vertical
// strip of square frames (the height a whole multiple of a smaller width),
// otherwise its whole height.
uint32_t first_frame_rows(const RgbaImage& image);

// One texture sampled with one tint.
struct Sample {
  std::optional<Rgb> mean;      // alpha-weighted mean; absent when every alpha is 0
  std::optional<Rgb> dominant;  // mean of the most populated 12-bit colour bucket
  bool animated = false;        // listed as animated, or a vertical strip of square frames
  bool transparent = false;     // more than a twentieth of the pixels have alpha 0
  bool translucent = false;     // more than a twentieth have an alpha of 1 to 249

  bool operator==(const Sample&) const = default;
};

// Samples a texture: the first square frame of a vertical strip (height a
// whole multiple of a smaller width, which also makes the sample animated),
// otherwise the whole image. A tint multiplies each channel (c * t / 255,
// rounded down) before anything is summed. The dominant colour is the mean
// of the bucket (top four bits of each channel) holding the most pixels, the
// larger bucket key winning a tie. Nothing when the bytes do not decode.
std::optional<Sample> sample_texture(std::span<const uint8_t> png, std::optional<Rgb> tint, bool animated);

// OKLab of an 8-bit sRGB colour, computed in 32-bit floats: the sRGB
// transfer function, then the published linear-sRGB-to-LMS matrix, a cube
// root per component and the LMS-to-Lab matrix.
Lab oklab(Rgb rgb);

}  // namespace appearance
}  // namespace brindlex
