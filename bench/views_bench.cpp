// The editor's block dump of a full build: 16777216 blocks (a 256-block
// cube) of a few states, one in 4096 with block-entity data. Reports the
// reply's size and how far the process's peak resident memory rose above
// the reply itself while it was written ("extra_mib").
#include <benchmark/benchmark.h>

#include "app.h"
#include "peak_rss.h"

namespace brindlex {
namespace {

App& full_app() {
  static App* app = [] {
    auto* a = new App("bench");
    a->document = Document(Pos{256, 256, 256});
    BlockStore& store = a->document.volume.store;
    const PlacedBlock kinds[] = {
        {BlockState("minecraft:stone"), std::nullopt},
        {BlockState("minecraft:oak_stairs", {{"facing", "north"}, {"half", "bottom"}}), std::nullopt},
        {BlockState("minecraft:dirt"), std::nullopt},
    };
    const PlacedBlock chest{BlockState("minecraft:chest", {{"facing", "east"}}),
                            NbtCompound{{"Lock", NbtValue("key")}}};
    uint32_t n = 0;
    for (int32_t z = 0; z < 256; ++z)
      for (int32_t y = 0; y < 256; ++y)
        for (int32_t x = 0; x < 256; ++x, ++n)
          store.insert({x, y, z}, n % 4096 == 0 ? chest : kinds[(x ^ y ^ z) % 3]);
    return a;
  }();
  return *app;
}

void BM_BlockDumpFullBuild(benchmark::State& state) {
  const App& app = full_app();
  double bytes = 0, extra = 0;
  for (auto _ : state) {
    bench::RssFigures rss;
    state.PauseTiming();
    state.ResumeTiming();
    rss = bench::measure_peak_rss([&] {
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
BENCHMARK(BM_BlockDumpFullBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brindlex
