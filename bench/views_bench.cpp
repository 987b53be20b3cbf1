// The editor's block dump: a full build of 16777216 blocks (a 256-block
// cube) of a few states, one in 4096 with block-entity data; and a 64-block
// cube of chests that all carry data. Reports the reply's size and how far
// the process's peak resident memory rose above the reply itself while it
// was written ("extra_mib").
#include <benchmark/benchmark.h>

#include "app.h"
#include "peak_rss.h"

namespace brindlex {
namespace {

// A cube of `side` blocks; every `data_every`-th block is a chest with data.
const App* cube_app(int32_t side, uint32_t data_every) {
  auto* a = new App("bench");
  a->document = Document(Pos{side, side, side});
  BlockStore& store = a->document.volume.store;
  const PlacedBlock kinds[] = {
      {BlockState("minecraft:stone"), std::nullopt},
      {BlockState("minecraft:oak_stairs", {{"facing", "north"}, {"half", "bottom"}}), std::nullopt},
      {BlockState("minecraft:dirt"), std::nullopt},
  };
  const PlacedBlock chest{BlockState("minecraft:chest", {{"facing", "east"}}),
                          NbtCompound{{"Lock", NbtValue("key")}}};
  uint32_t n = 0;
  for (int32_t z = 0; z < side; ++z)
    for (int32_t y = 0; y < side; ++y)
      for (int32_t x = 0; x < side; ++x, ++n)
        store.insert({x, y, z}, n % data_every == 0 ? chest : kinds[(x ^ y ^ z) % 3]);
  return a;
}

void dump_bench(benchmark::State& state, const App& app) {
  double bytes = 0, extra = 0;
  for (auto _ : state) {
    const bench::RssFigures rss = bench::measure_peak_rss([&] {
      HttpResponse reply = app.blocks_json();
      bytes = double(reply.body.size());
      benchmark::DoNotOptimize(reply.body.data());
    });
    extra = rss.peak_mib - rss.before_mib - bytes / 1048576.0;
  }
  state.counters["blocks"] = double(app.document.volume.store.count());
  state.counters["reply_mib"] = bytes / 1048576.0;
  state.counters["extra_mib"] = extra;
}

void BM_BlockDumpFullBuild(benchmark::State& state) {
  static const App* app = cube_app(256, 4096);
  dump_bench(state, *app);
}
BENCHMARK(BM_BlockDumpFullBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BlockDumpAllChests(benchmark::State& state) {
  static const App* app = cube_app(64, 1);
  dump_bench(state, *app);
}
BENCHMARK(BM_BlockDumpAllChests)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brindlex
