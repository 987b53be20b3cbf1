// Cost of the weighted mix: the pick alone over a 64 x 64 x 64 box, in each mode.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mix.h"

namespace brindlex {
namespace {

constexpr int32_t kSide = 64;  // 64^3 = 262144 cells, the per-call limit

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
  MixRowPicker picker(field, mode, sums, 6.0);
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
  state.SetLabel(std::string(mode.name()) + (picker.uses_vector() ? " vector" : " scalar"));
}
BENCHMARK(BM_MixPickRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex
