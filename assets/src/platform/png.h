// PNG images over libspng. Errors are texts or kinds; callers carry them in
// their own error type. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brindlex {

// An 8-bit RGBA image: rows from the top, pixels left to right, 4 bytes per
// pixel, no padding, so rgba.size() == width * height * 4.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Bounds a decode stays within. Sides and pixel count are checked from the
// header before any pixel memory exists; the decoder's own allocations
// (chunk data, decompressed text and profiles, row buffers, inflate state)
// are counted against max_decoder_bytes, and an allocation past it fails
// the decode. The output pixels are not counted: the pixel limit bounds them.
struct PngLimits {
  uint32_t max_side = 0;
  uint64_t max_pixels = 0;
  size_t max_decoder_bytes = 0;
};

enum class PngDecodeError {
  Invalid,   // a header, chunk or image stream the decoder refuses
  TooLarge,  // a side outside 1 to max_side, or more than max_pixels pixels
};

// Decodes the first image of a PNG into 8-bit RGBA: palette images and grey
// of fewer than 8 bits are expanded, tRNS becomes alpha, 16-bit channels keep
// their high byte. Gamma, colour profiles and other colour metadata are never
// applied. Interlaced images are decoded.
Expected<RgbaImage, PngDecodeError> png_decode_rgba(std::span<const uint8_t> bytes, const PngLimits& limits);

// How hard the encoder packs the image data.
enum class PngCompression {
  Fast,    // deflate's fast level
  Stored,  // no compression: for tiny images whose deflate set-up costs more than
           // the bytes it saves (a 16 x 16 image is about 1.1 KB either way)
};

// Encodes an 8-bit RGBA image (rows from the top, 4 bytes per pixel, no
// padding) as a non-interlaced PNG, without row filters. Fails when the
// pixel buffer does not hold exactly width x height pixels, when a side is 0
// or when the encoder reports an error.
Expected<std::vector<uint8_t>, std::string> png_encode_rgba(
    uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
    PngCompression compression = PngCompression::Fast);

}  // namespace brindlex
