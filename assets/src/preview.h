// A quick perspective picture of a whole build as a PNG image: every stored
// block becomes one flat-coloured square (a splat) centred on the projection
// of the block's centre and sized by its distance, and a depth buffer keeps
// the nearest block per pixel. Colours come from the block's stand-in, or
// else from a hash of its id, so one id always gets one colour.
//
// All arithmetic is single precision. The camera comes from users and is not
// range-checked: non-finite or huge values never reach an integer conversion
// unchecked, and a block whose depth is not a number is not drawn.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "error.h"
#include "store.h"

namespace brindlex {

// Field names are the JSON keys of the camera in the HTTP API.
struct Camera {
  float yaw = 0;                         // radians, rotation of the eye around the vertical axis
  float pitch = 0;                       // radians, elevation of the eye above the horizontal plane
  float distance = 0;                    // from the eye to the target, in blocks
  std::array<float, 3> target{0, 0, 0};  // the point looked at; a block's centre is p + 0.5

  bool operator==(const Camera&) const = default;
};

namespace preview {

// Each side of a picture lies in 1 to this many pixels.
inline constexpr uint32_t kMaxSide = 2048;

// Renders every block of the store, in the store's order (chunk keys
// ascending, then x fastest inside a chunk): of two blocks at exactly the same
// depth the one visited first keeps a shared pixel. Returns the bytes of an
// RGBA PNG of width x height pixels, or "preview size is out of range"
// (checked before anything is allocated), or the encoder's error text.
Result<std::vector<uint8_t>> render_png(const BlockStore& store, const Camera& camera, uint32_t width,
                                        uint32_t height);

}  // namespace preview
}  // namespace brindlex
