// The appearance queries over the real-data index, as the App runs them
// with its lock held: image to blocks of a 128 x 128 image in which every
// pixel has its own colour (no cell can reuse another's answer), colour
// matching of 200 colours with 20 rows each, and the appearance of 200
// blocks with swatches (every texture read from the jar, decoded, painted
// and encoded again, as nothing is cached). Single thread.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "appearance.h"
#include "appearance_query.h"
#include "color_match.h"
#include "platform/base64.h"
#include "platform/png.h"
#include "realdata_pack.h"

namespace brindlex {
namespace {

using nlohmann::json;

const AppearanceIndex* real_index() {
  static AppearanceIndex* index = []() -> AppearanceIndex* {
    const AssetPack* pack = bench::real_pack();
    return pack ? new AppearanceIndex(AppearanceIndex::from_pack(*pack)) : nullptr;
  }();
  return index;
}

void BM_ImageToBlocks128Distinct(benchmark::State& state) {
  const AppearanceIndex* index = real_index();
  if (!index) return state.SkipWithError(bench::kNoRealData);
  std::vector<uint8_t> rgba;
  for (uint32_t i = 0; i < 128 * 128; ++i)
    rgba.insert(rgba.end(), {uint8_t((i & 127) * 2), uint8_t((i >> 7) * 2), uint8_t(i * 37), 255});
  const json args = {
      {"png", base64_encode(*png_encode_rgba(128, 128, rgba))}, {"width", 128}, {"height", 128}};
  for (auto _ : state) {
    auto reply = appearance::image_to_blocks_query(*index, args);
    if (!reply.ok()) return state.SkipWithError(reply.error().display().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ImageToBlocks128Distinct)->Unit(benchmark::kMillisecond);

void BM_MatchColors200Limit20(benchmark::State& state) {
  const AppearanceIndex* index = real_index();
  if (!index) return state.SkipWithError(bench::kNoRealData);
  json colors = json::array();
  for (int i = 0; i < 200; ++i)
    colors.push_back(json::array({(i * 53) % 256, (i * 97) % 256, (i * 29) % 256}));
  const json args = {{"colors", colors}, {"limit", 20}};
  for (auto _ : state) {
    auto reply = appearance::match_colors_query(*index, args);
    if (!reply.ok()) return state.SkipWithError(reply.error().display().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_MatchColors200Limit20)->Unit(benchmark::kMillisecond);

// 200 ids spread over the whole index (stand-ins among them), with swatches.
void BM_Appearance200IdsWithSwatches(benchmark::State& state) {
  const AppearanceIndex* index = real_index();
  if (!index) return state.SkipWithError(bench::kNoRealData);
  json ids = json::array();
  const size_t step = std::max<size_t>(index->entries.size() / 200, 1);
  size_t i = 0;
  for (const auto& [id, entry] : index->entries)
    if (i++ % step == 0 && ids.size() < 200) ids.push_back(id);
  const json args = {{"ids", ids}, {"swatch", true}};
  size_t swatches = 0;
  for (auto _ : state) {
    auto reply = appearance::appearance_query(*index, *bench::real_pack(), args);
    if (!reply.ok()) return state.SkipWithError(reply.error().display().c_str());
    swatches = 0;
    for (const json& b : (*reply)["blocks"])
      if (b.contains("swatches"))
        for (const auto& [face, s] : b["swatches"].items()) swatches += s.is_string();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["ids"] = double(ids.size());
  state.counters["swatches"] = double(swatches);
}
BENCHMARK(BM_Appearance200IdsWithSwatches)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex
