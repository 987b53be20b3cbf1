// PNG images over libspng. Errors are texts; callers carry them in their own
// error type. Nothing throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brindlex {

// Encodes an 8-bit RGBA image (rows from the top, 4 bytes per pixel, no
// padding) as a non-interlaced PNG, without row filters, at a fast deflate
// level. Fails when the pixel buffer does not hold exactly width x
// height pixels, when a side is 0 or when the encoder reports an error.
Expected<std::vector<uint8_t>, std::string> png_encode_rgba(uint32_t width, uint32_t height,
                                                            std::span<const uint8_t> rgba);

}  // namespace brindlex
