#include "platform/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace brindlex {
namespace {

struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

constexpr int kPngDeflateLevel = 3;

}  // namespace

Expected<std::vector<uint8_t>, std::string> png_encode_rgba(uint32_t width, uint32_t height,
                                                            std::span<const uint8_t> rgba) {
  if (width == 0 || height == 0) return std::string("image has no pixels");
  if (rgba.size() / 4 / width != height || rgba.size() != uint64_t{width} * height * 4)
    return std::string("pixel buffer does not match the image size");
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::string("out of memory");
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // No row filter: the images made here are mostly flat colour, which deflate
  // packs best as it is; trying every filter per row (the encoder's default)
  // costs about three times as long for a larger file. Deflate's fast level:
  // a 640 x 360 preview encodes in half the time of the default level, for
  // a file of some 30 KB instead of some 16 KB.
  if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE);
  if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, kPngDeflateLevel);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ihdr.interlace_method = SPNG_INTERLACE_NONE;
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) return std::string(spng_strerror(rc));
  size_t len = 0;
  int error = 0;
  // The buffer is the encoder's, allocated with malloc; it is ours to free.
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
      static_cast<uint8_t*>(spng_get_png_buffer(ctx.get(), &len, &error)), &std::free);
  if (!buffer) return std::string(spng_strerror(error));
  return std::vector<uint8_t>(buffer.get(), buffer.get() + len);
}

}  // namespace brindlex
