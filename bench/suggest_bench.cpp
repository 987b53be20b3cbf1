// Id suggestions for an unknown id: over a small catalogue, and over one the
// size of a heavily modded game (30,000 ids), where every query is a typo the
// code has not seen before, so no per-text cache can answer it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../core/tests/modded_registry.h"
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
  // 20 characters, not in the catalogue; the last one varies so that every
  // query is searched rather than remembered.
  std::vector<std::string> queries;
  for (char last = 'a'; last <= 'z'; ++last) queries.push_back(std::string("polished_grnite_slb") + last);
  size_t i = 0;
  for (auto _ : state) {
    auto s = brindlex::suggest_ids(registry, queries[i++ % queries.size()], 3);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SuggestIds20Chars)->Unit(benchmark::kMicrosecond);

// 4096 distinct unknown ids made from catalogue ids by one or two typing
// slips (a letter dropped, doubled, swapped with the next or replaced, upper
// case, the namespace left out); none of them is in the catalogue.
std::vector<std::string> typos_of(const brindlex::Registry& registry) {
  std::vector<std::string> ids;
  for (const auto& [id, def] : registry.blocks) ids.push_back(id);
  std::vector<std::string> typos;
  uint64_t state = 99;
  auto next = [&](size_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((state >> 33) % bound);
  };
  while (typos.size() < 4096) {
    std::string t = ids[next(ids.size())];
    if (t.size() < 12) continue;
    for (size_t slips = 1 + next(2); slips > 0; --slips) {
      size_t at = t.find(':') + 1 + next(t.size() - t.find(':') - 2);
      switch (next(6)) {
        case 0:
          t.erase(at, 1);
          break;
        case 1:
          t.insert(at, 1, t[at]);
          break;
        case 2:
          std::swap(t[at], t[at + 1]);
          break;
        case 3:
          t[at] = static_cast<char>('a' + next(26));
          break;
        case 4:
          t[at] = static_cast<char>(t[at] >= 'a' && t[at] <= 'z' ? t[at] - 32 : t[at]);
          break;
        default:
          t = t.substr(t.find(':') + 1);
          break;
      }
    }
    if (registry.blocks.find(t) == registry.blocks.end()) typos.push_back(t);
  }
  return typos;
}

void BM_SuggestModdedDistinctTypos(benchmark::State& state) {
  const brindlex::Registry registry = brindlex::test::modded_registry(30000);
  const std::vector<std::string> typos = typos_of(registry);
  benchmark::DoNotOptimize(brindlex::suggest_ids(registry, "warm-up", 3));
  size_t i = 0;
  for (auto _ : state) {
    auto s = brindlex::suggest_ids(registry, typos[i++ % typos.size()], 3);
    benchmark::DoNotOptimize(s);
  }
  state.counters["ids"] = double(registry.blocks.size());
}
BENCHMARK(BM_SuggestModdedDistinctTypos)->Unit(benchmark::kMicrosecond);

// Texts far from every id: a word of no mod, and a 300-character paste
// (only its first 256 characters count). Each round changes one letter of
// both, so every query is searched rather than remembered.
void BM_SuggestModdedFarTexts(benchmark::State& state) {
  const brindlex::Registry registry = brindlex::test::modded_registry(30000);
  std::string word = "zzyzx_qwv";
  std::string paste = "minecraft:" + std::string(300, 'q');
  benchmark::DoNotOptimize(brindlex::suggest_ids(registry, "warm-up", 3));
  size_t round = 0;
  for (auto _ : state) {
    word[4] = paste[100] = static_cast<char>('a' + round++ % 26);
    benchmark::DoNotOptimize(brindlex::suggest_ids(registry, word, 3));
    benchmark::DoNotOptimize(brindlex::suggest_ids(registry, paste, 3));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * 2));
}
BENCHMARK(BM_SuggestModdedFarTexts)->Unit(benchmark::kMicrosecond);

// The first suggestion after the catalogue changed: whatever is derived from
// the ids is made again, then the query runs.
void BM_SuggestModdedAfterChange(benchmark::State& state) {
  brindlex::Registry registry = brindlex::test::modded_registry(30000);
  const std::string extra = "extra:block";
  for (auto _ : state) {
    registry.blocks[extra] = brindlex::BlockDef{extra, {}, {}};
    registry.blocks.erase(extra);
    benchmark::DoNotOptimize(brindlex::suggest_ids(registry, "create:polished_granit_slab", 3));
  }
}
BENCHMARK(BM_SuggestModdedAfterChange)->Unit(benchmark::kMillisecond);

}  // namespace
