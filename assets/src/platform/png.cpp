#include "platform/png.h"

#include <spng.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace brindlex {
namespace {

struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

constexpr int kPngDeflateLevel = 3;

// The decoder allocates through the functions below, which count what it
// holds against the budget of the decode running on this thread. The
// allocator interface passes no context, hence the thread-local pointer; it
// is set for the whole life of a decoder context, so every allocation and
// release of that context is counted against the same budget.
struct DecodeBudget {
  size_t used = 0;
  size_t limit = 0;
};
thread_local DecodeBudget* t_budget = nullptr;

class BudgetScope {
 public:
  explicit BudgetScope(DecodeBudget* budget) : previous_(t_budget) { t_budget = budget; }
  ~BudgetScope() { t_budget = previous_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  DecodeBudget* previous_;
};

// Each block carries its size in a header, so a release can give it back.
constexpr size_t kHeader = alignof(std::max_align_t);

bool take(size_t size) {
  DecodeBudget* b = t_budget;
  if (!b) return true;
  if (size > b->limit - b->used) return false;
  b->used += size;
  return true;
}

void give_back(size_t size) {
  if (DecodeBudget* b = t_budget) b->used -= size < b->used ? size : b->used;
}

size_t size_of_block(void* user) {
  size_t size = 0;
  std::memcpy(&size, static_cast<char*>(user) - kHeader, sizeof size);
  return size;
}

void* budget_malloc(size_t size) {
  if (size > SIZE_MAX - kHeader || !take(size)) return nullptr;
  auto* raw = static_cast<char*>(std::malloc(size + kHeader));
  if (!raw) {
    give_back(size);
    return nullptr;
  }
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}

void* budget_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* user = budget_malloc(count * size);
  if (user) std::memset(user, 0, count * size);
  return user;
}

void budget_free(void* user) {
  if (!user) return;
  give_back(size_of_block(user));
  std::free(static_cast<char*>(user) - kHeader);
}

void* budget_realloc(void* user, size_t size) {
  if (!user) return budget_malloc(size);
  const size_t old = size_of_block(user);
  if (size > SIZE_MAX - kHeader) return nullptr;
  if (size > old && !take(size - old)) return nullptr;
  auto* raw = static_cast<char*>(std::realloc(static_cast<char*>(user) - kHeader, size + kHeader));
  if (!raw) {
    if (size > old) give_back(size - old);
    return nullptr;
  }
  if (size < old) give_back(old - size);
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}

}  // namespace

Expected<RgbaImage, PngDecodeError> png_decode_rgba(std::span<const uint8_t> bytes, const PngLimits& limits) {
  if (bytes.empty()) return PngDecodeError::Invalid;
  DecodeBudget budget{0, limits.max_decoder_bytes};
  BudgetScope scope(&budget);  // outlives the context: its release is counted too
  spng_alloc alloc{budget_malloc, budget_realloc, budget_calloc, budget_free};
  Ctx ctx(spng_ctx_new2(&alloc, SPNG_CTX_IGNORE_ADLER32));
  if (!ctx) return PngDecodeError::Invalid;
  // Chunk limits stop a decompression bomb in zTXt, iTXt or iCCP at the
  // limit instead of at the allocator; gamma is never applied (no
  // SPNG_DECODE_GAMMA) and the decoder has no colour-profile transform.
  if (spng_set_chunk_limits(ctx.get(), limits.max_decoder_bytes, limits.max_decoder_bytes) != 0 ||
      spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0)
    return PngDecodeError::Invalid;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return PngDecodeError::Invalid;
  // Every chunk before the image data, so a broken one is reported as such
  // whatever the header's size says.
  if (spng_decode_chunks(ctx.get()) != 0) return PngDecodeError::Invalid;
  if (ihdr.width < 1 || ihdr.width > limits.max_side || ihdr.height < 1 || ihdr.height > limits.max_side ||
      uint64_t{ihdr.width} * ihdr.height > limits.max_pixels)
    return PngDecodeError::TooLarge;
  size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0 ||
      size != uint64_t{ihdr.width} * ihdr.height * 4)
    return PngDecodeError::Invalid;
  RgbaImage image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.rgba.resize(size);
  if (spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
    return PngDecodeError::Invalid;
  // The rest of the file up to its end: this also checks the checksum of
  // the last image data chunk, which decoding the image stops short of.
  if (spng_decode_chunks(ctx.get()) != 0) return PngDecodeError::Invalid;
  return image;
}

Expected<std::vector<uint8_t>, std::string> png_encode_rgba(uint32_t width, uint32_t height,
                                                            std::span<const uint8_t> rgba,
                                                            PngCompression compression) {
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
  if (rc == 0)
    rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL,
                         compression == PngCompression::Stored ? 0 : kPngDeflateLevel);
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
