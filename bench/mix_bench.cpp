// Cost of the weighted mix over a 64 x 64 x 64 box (262144 cells, the
// per-call limit), in each mode: the whole edit with its commit, and the
// picking alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "edit.h"
#include "mix.h"
#include "registry.h"

namespace brindlex {
namespace {

constexpr int32_t kSide = 64;  // 64^3 = 262144 cells, the per-call limit

Registry bench_registry() {
  Registry r;
  r.source = "bench";
  for (const char* id : {"minecraft:stone", "minecraft:dirt", "minecraft:andesite", "minecraft:air"})
    r.blocks[id] = BlockDef{id, {}, {}};
  return r;
}

// The whole edit: validation, plan, writes and the commit of one history
// entry. range(0): mode; range(1): 0 mixes into an empty build (every cell
// gains a block), 1 into a build already filled with stone.
void BM_MixEdit(benchmark::State& state) {
  const MixMode mode = state.range(0) == 0 ? MixMode::Sprinkled : MixMode::Clumpy;
  const bool filled = state.range(1) == 1;
  const Registry reg = bench_registry();
  const Aabb box{Pos{0, 0, 0}, Pos{kSide - 1, kSide - 1, kSide - 1}};
  const std::vector<MixEntry> entries{{BlockState{"minecraft:stone", {}}, 2.0},
                                      {BlockState{"minecraft:dirt", {}}, 1.0},
                                      {BlockState{"minecraft:andesite", {}}, 1.0}};
  uint64_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Document doc(Pos{kSide, kSide, kSide});
    if (filled && !doc.fill(reg, box, BlockState{"minecraft:stone", {}}, FillMode::Solid).ok()) {
      state.SkipWithError("fill failed");
      break;
    }
    state.ResumeTiming();
    auto r = mix(doc, reg, box, entries, mode, 6.0, seed++, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(doc.last_changed());
    state.PauseTiming();
    {
      Document gone = std::move(doc);  // freeing the build is not part of the edit
    }
    state.ResumeTiming();
  }
  state.SetLabel(std::string(mode.name()) + (filled ? ", over stone" : ", empty build"));
}
BENCHMARK(BM_MixEdit)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

// Reference for the figures above: a solid fill of the same box (writes and
// commit with no picking, one state), into an empty build or over stone.
void BM_FillSameBox(benchmark::State& state) {
  const bool filled = state.range(0) == 1;
  const Registry reg = bench_registry();
  const Aabb box{Pos{0, 0, 0}, Pos{kSide - 1, kSide - 1, kSide - 1}};
  for (auto _ : state) {
    state.PauseTiming();
    Document doc(Pos{kSide, kSide, kSide});
    if (filled && !doc.fill(reg, box, BlockState{"minecraft:stone", {}}, FillMode::Solid).ok()) {
      state.SkipWithError("fill failed");
      break;
    }
    state.ResumeTiming();
    auto r = doc.fill(reg, box, BlockState{"minecraft:dirt", {}}, FillMode::Solid);
    if (!r.ok()) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    state.PauseTiming();
    { Document gone = std::move(doc); }
    state.ResumeTiming();
  }
  state.SetLabel(filled ? "over stone" : "empty build");
}
BENCHMARK(BM_FillSameBox)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MixPick(benchmark::State& state) {
  const MixMode mode = state.range(0) == 0 ? MixMode::Sprinkled : MixMode::Clumpy;
  MixField field(12345);
  const std::vector<double> sums = cumulative(std::vector<double>{0.25, 0.25, 0.5});
  for (auto _ : state) {
    uint64_t acc = 0;
    for (int32_t y = 0; y < kSide; ++y)
      for (int32_t z = 0; z < kSide; ++z)
        for (int32_t x = 0; x < kSide; ++x) acc += field.index(mode, sums, Pos{x, y, z}, 6.0);
    benchmark::DoNotOptimize(acc);
  }
  state.SetLabel(mode.name() == "clumpy" ? "clumpy" : "sprinkled");
}
BENCHMARK(BM_MixPick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same picks a row at a time, as the mix edit makes them.
void BM_MixPickRows(benchmark::State& state) {
  const MixMode mode = state.range(0) == 0 ? MixMode::Sprinkled : MixMode::Clumpy;
  MixField field(12345);
  const std::vector<double> sums = cumulative(std::vector<double>{0.25, 0.25, 0.5});
  MixRowPicker picker(field, mode, sums, 6.0, MixRowPicker::Vector(state.range(1)));
  std::vector<uint32_t> row(kSide);
  for (auto _ : state) {
    uint64_t acc = 0;
    for (int32_t y = 0; y < kSide; ++y)
      for (int32_t z = 0; z < kSide; ++z) {
        picker.pick_row(Pos{0, y, z}, row);
        acc += row[z];
      }
    benchmark::DoNotOptimize(acc);
  }
  const char* level[] = {" scalar", " avx2", " avx512"};
  state.SetLabel(std::string(mode.name()) + level[int(picker.vector())]);
}
BENCHMARK(BM_MixPickRows)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})  // mode; highest instruction set allowed
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex
