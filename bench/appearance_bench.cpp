// The appearance index over the real-data client jar (scripts/realdata_jar.sh;
// BRINDLEX_REALDATA_JAR or build/realdata/client.jar), loaded by path as the
// application loads the client jar: the whole build and the pack signature.
// Then PNG decoding: a 16 x 16 block texture and a 2-megapixel image written
// the way image editors write them (every row filter tried). Single thread.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdlib>
#include <memory>

#include "appearance.h"
#include "assets.h"
#include "realdata_pack.h"
#include "texture.h"

namespace brindlex {
namespace {

using bench::real_pack;

void BM_FromPackRealData(benchmark::State& state) {
  const AssetPack* pack = real_pack();
  if (!pack) return state.SkipWithError(bench::kNoRealData);
  size_t coloured = 0;
  for (auto _ : state) {
    AppearanceIndex index = AppearanceIndex::from_pack(*pack);
    coloured = 0;
    for (const auto& [id, entry] : index.entries) coloured += !entry.no_data;
    benchmark::DoNotOptimize(index);
  }
  state.counters["blocks"] = double(pack->blocks.size());
  state.counters["coloured"] = double(coloured);
}
BENCHMARK(BM_FromPackRealData)->Unit(benchmark::kMillisecond);

void BM_SignatureRealData(benchmark::State& state) {
  const AssetPack* pack = real_pack();
  if (!pack) return state.SkipWithError(bench::kNoRealData);
  for (auto _ : state) benchmark::DoNotOptimize(appearance::signature(*pack));
}
BENCHMARK(BM_SignatureRealData)->Unit(benchmark::kMillisecond);

uint64_t next(uint64_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  return seed;
}

// A photograph-like RGBA image: smooth gradients with a little noise in
// every colour channel, fully opaque.
std::vector<uint8_t> picture(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
      const uint64_t n = next(seed);
      p[0] = uint8_t(x * 255 / width + (n & 7));
      p[1] = uint8_t(y * 255 / height + (n >> 3 & 7));
      p[2] = uint8_t((x + y) * 127 / (width + height) + (n >> 6 & 15));
      p[3] = 255;
    }
  return rgba;
}

// Encoded with the encoder's default adaptive row filters and compression.
std::vector<uint8_t> encode_filtered(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    return {};
  size_t len = 0;
  int error = 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
      static_cast<uint8_t*>(spng_get_png_buffer(ctx.get(), &len, &error)), &std::free);
  return buffer ? std::vector<uint8_t>(buffer.get(), buffer.get() + len) : std::vector<uint8_t>{};
}

void decode_bench(benchmark::State& state, const std::vector<uint8_t>& png) {
  if (png.empty()) return state.SkipWithError("no image to decode");
  for (auto _ : state) {
    auto image = appearance::decode_png_rgba(png);
    if (!image.ok()) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image->rgba.data());
  }
  state.counters["png_bytes"] = double(png.size());
}

void BM_Decode16x16(benchmark::State& state) {
  static const std::vector<uint8_t> png = encode_filtered(16, 16, picture(16, 16));
  decode_bench(state, png);
}
BENCHMARK(BM_Decode16x16)->Unit(benchmark::kMicrosecond);

// The real stone texture (an indexed-colour PNG as the game ships it).
void BM_DecodeRealStone(benchmark::State& state) {
  const AssetPack* pack = real_pack();
  if (!pack) return state.SkipWithError(bench::kNoRealData);
  static const std::vector<uint8_t> png =
      pack->texture_bytes("minecraft:block/stone").value_or(std::vector<uint8_t>{});
  decode_bench(state, png);
}
BENCHMARK(BM_DecodeRealStone)->Unit(benchmark::kMicrosecond);

void BM_Decode2Megapixels(benchmark::State& state) {
  static const std::vector<uint8_t> png = encode_filtered(1600, 1250, picture(1600, 1250));
  decode_bench(state, png);
}
BENCHMARK(BM_Decode2Megapixels)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex
