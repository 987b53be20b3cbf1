// The preview renderer at the size the assistants' render tool asks for
// (640 x 360), PNG encoding included: a full build at the block limit and a
// small build. Single thread.
#include <benchmark/benchmark.h>

#include <array>

#include "preview.h"
#include "store.h"

namespace brindlex {
namespace {

// 256^3 = 16777216 blocks (the block limit) in layers of three ids, one of
// them with a stand-in, written a chunk at a time.
const BlockStore& full_store() {
  static BlockStore* s = [] {
    auto* store = new BlockStore;
    const uint32_t ids[3] = {store->intern(BlockState("minecraft:stone")),
                             store->intern(BlockState("minecraft:dirt")),
                             store->intern(BlockState("create:belt"))};
    static std::array<uint32_t, 4096> cells;
    for (int16_t cz = 0; cz < 16; ++cz)
      for (int16_t cy = 0; cy < 16; ++cy)
        for (int16_t cx = 0; cx < 16; ++cx) {
          for (uint32_t cell = 0; cell < 4096; ++cell)
            cells[cell] = ids[((cy * 16 + (cell >> 4 & 15)) / 7) % 3];
          (void)store->fill_empty_chunk(ChunkKey{cx, cy, cz}, cells);
        }
    return store;
  }();
  return *s;
}

void BM_RenderFullBuild(benchmark::State& state) {
  const BlockStore& store = full_store();
  if (store.count() != 16777216) state.SkipWithError("the full build did not fill");
  // The editor's default angles, far enough out to frame the whole cube;
  // the second argument turns the eye half way round (yaw + pi), so the
  // store's order no longer starts at the near side.
  const float yaw = state.range(1) ? 0.9f + 3.14159265f : 0.9f;
  const Camera camera{yaw, 0.55f, float(state.range(0)), {128, 128, 128}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = preview::render_png(store, camera, 640, 360);
    if (!png.ok()) state.SkipWithError("render failed");
    bytes = png->size();
  }
  state.counters["png_bytes"] = double(bytes);
  state.counters["blocks"] = double(store.count());
}
BENCHMARK(BM_RenderFullBuild)
    ->Args({600, 0})
    ->Args({400, 0})
    ->Args({600, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RenderSmallBuild(benchmark::State& state) {
  BlockStore store;
  for (int y = 0; y < 10; ++y)
    for (int z = 0; z < 10; ++z)
      for (int x = 0; x < 10; ++x)
        store.insert(Pos{x, y, z},
                     PlacedBlock{BlockState((x + y + z) % 2 ? "minecraft:stone" : "minecraft:chest"), {}});
  // The application's starting camera.
  const Camera camera{0.9f, 0.55f, 28, {8, 4, 8}};
  for (auto _ : state) {
    auto png = preview::render_png(store, camera, 640, 360);
    if (!png.ok()) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(png);
  }
  state.counters["blocks"] = double(store.count());
}
BENCHMARK(BM_RenderSmallBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brindlex
