// Id suggestions for an unknown id over a catalogue the size of a modded game.
#include <benchmark/benchmark.h>

#include <string>

#include "registry.h"
#include "suggest.h"

namespace {

// 2000 distinct ids shaped like real ones: a namespace and two to four words.
brindlex::Registry make_catalogue() {
  const char* words[] = {"oak",    "spruce",    "birch", "polished", "granite",   "stone",    "brick",
                         "stairs", "slab",      "wall",  "fence",    "gate",      "door",     "copper",
                         "cut",    "weathered", "mossy", "cobbled",  "deepslate", "glass",    "pane",
                         "wool",   "white",     "black", "cogwheel", "shaft",     "andesite", "casing",
                         "large",  "encased",   "chain", "lantern"};
  const size_t n = sizeof(words) / sizeof(words[0]);
  brindlex::Registry r;
  r.source = "bench";
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  while (r.blocks.size() < 2000) {
    std::string id = next() % 4 == 0 ? "create:" : "minecraft:";
    size_t parts = 2 + next() % 3;
    for (size_t i = 0; i < parts; ++i) {
      if (i) id += '_';
      id += words[next() % n];
    }
    r.blocks[id] = brindlex::BlockDef{id, {}, {}};
  }
  return r;
}

void BM_SuggestIds20Chars(benchmark::State& state) {
  const brindlex::Registry registry = make_catalogue();
  const std::string query = "polished_grnite_slbx";  // 20 characters, not in the catalogue
  for (auto _ : state) {
    auto s = brindlex::suggest_ids(registry, query, 3);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SuggestIds20Chars)->Unit(benchmark::kMicrosecond);

}  // namespace
