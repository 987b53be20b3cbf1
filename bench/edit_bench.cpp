// Timings of the editing engine: a full-size fill with its commit, its undo
// and redo, one place on a large build, the history's memory under its byte
// budget, and the clipboard operations on a full-size region.
#include <malloc.h>

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "edit.h"
#include "registry.h"

namespace brindlex {
namespace {

Registry bench_registry() {
  Registry r;
  r.source = "bench";
  for (const char* id : {"minecraft:stone", "minecraft:dirt", "minecraft:sand"}) r.blocks[id] = BlockDef{id, {}, {}};
  r.blocks["minecraft:oak_stairs"] =
      BlockDef{"minecraft:oak_stairs",
               {{"facing", {"east", "north", "south", "west"}}, {"half", {"bottom", "top"}}},
               {{"facing", "north"}, {"half", "bottom"}}};
  return r;
}

const Aabb kCube{Pos{0, 0, 0}, Pos{63, 63, 63}};

BlockState state(const char* id) { return BlockState{id, {}}; }

void check(benchmark::State& s, const Result<void>& r) {
  if (!r.ok()) s.SkipWithError(r.error().display().c_str());
}

// A solid fill of 262144 cells, alternating two states so every fill changes every cell.
void BM_FillSolid64Cube(benchmark::State& s) {
  Registry reg = bench_registry();
  Document doc(Pos{64, 64, 64});
  bool flip = false;
  for (auto _ : s) {
    check(s, doc.fill(reg, kCube, state(flip ? "minecraft:stone" : "minecraft:dirt"), FillMode::Solid));
    flip = !flip;
  }
  s.counters["cells"] = double(doc.last_changed());
}
BENCHMARK(BM_FillSolid64Cube)->Unit(benchmark::kMillisecond);

void BM_FillUndo(benchmark::State& s) {
  Registry reg = bench_registry();
  Document doc(Pos{64, 64, 64});
  check(s, doc.fill(reg, kCube, state("minecraft:stone"), FillMode::Solid));
  check(s, doc.fill(reg, kCube, state("minecraft:dirt"), FillMode::Solid));
  for (auto _ : s) {
    check(s, doc.undo());
    s.PauseTiming();
    check(s, doc.redo());
    s.ResumeTiming();
  }
}
BENCHMARK(BM_FillUndo)->Unit(benchmark::kMillisecond);

void BM_FillRedo(benchmark::State& s) {
  Registry reg = bench_registry();
  Document doc(Pos{64, 64, 64});
  check(s, doc.fill(reg, kCube, state("minecraft:stone"), FillMode::Solid));
  check(s, doc.fill(reg, kCube, state("minecraft:dirt"), FillMode::Solid));
  for (auto _ : s) {
    s.PauseTiming();
    check(s, doc.undo());
    s.ResumeTiming();
    check(s, doc.redo());
  }
}
BENCHMARK(BM_FillRedo)->Unit(benchmark::kMillisecond);

// One place with its commit on a build holding 1000000 blocks (a 100-cube of stone).
void BM_PlaceOnMillionBlocks(benchmark::State& s) {
  Registry reg = bench_registry();
  Document doc(Pos{128, 128, 128});
  uint32_t stone = doc.volume.store.intern(state("minecraft:stone"));
  for (int32_t z = 0; z < 100; ++z)
    for (int32_t y = 0; y < 100; ++y)
      for (int32_t x = 0; x < 100; ++x) doc.volume.store.set_cell(Pos{x, y, z}, stone, std::nullopt, false);
  uint32_t i = 0;
  const BlockState states[2] = {state("minecraft:dirt"), state("minecraft:sand")};
  for (auto _ : s) {
    Pos p{int32_t(i % 100), int32_t((i / 100) % 100), int32_t((i / 10000) % 100)};
    check(s, doc.place(reg, p, states[(i / 1000000) & 1], std::nullopt));
    ++i;
  }
  s.counters["blocks"] = double(doc.volume.store.count());
}
BENCHMARK(BM_PlaceOnMillionBlocks)->Unit(benchmark::kMicrosecond);

size_t heap_in_use() { return mallinfo2().uordblks; }

// 1000 fills of 262144 cells each under a 4 MiB budget (each entry holds
// 4096 runs, about 98 KB), so the oldest entries must go long before the
// 200-entry cap. Reports the estimate and the heap the document really holds.
void BM_HistoryUnderBudget(benchmark::State& s) {
  Registry reg = bench_registry();
  const uint64_t budget = 4ull << 20;
  for (auto _ : s) {
    size_t heap0 = heap_in_use();
    auto doc = std::make_unique<Document>(Pos{64, 64, 64});
    doc->undo_budget = budget;
    uint64_t worst = 0;
    const char* ids[3] = {"minecraft:stone", "minecraft:dirt", "minecraft:sand"};
    for (int n = 0; n < 1000; ++n) {
      check(s, doc->fill(reg, kCube, state(ids[n % 3]), FillMode::Solid));
      worst = std::max(worst, doc->history_bytes());
    }
    size_t store_heap = 0;
    {
      // The same build without history, to separate the store's own memory.
      size_t h0 = heap_in_use();
      auto bare = std::make_unique<Document>(Pos{64, 64, 64});
      check(s, bare->fill(reg, kCube, state("minecraft:stone"), FillMode::Solid));
      store_heap = heap_in_use() - h0;
    }
    s.counters["history_heap_measured"] = double(heap_in_use() - heap0 - store_heap);
    s.counters["history_bytes"] = double(doc->history_bytes());
    s.counters["worst_history_bytes"] = double(worst);
    s.counters["budget"] = double(budget);
    s.counters["entries"] = double(doc->undo_list().size());
    s.counters["heap_held_by_document"] = double(heap_in_use() - heap0);
    if (worst > budget) s.SkipWithError("history above budget");
  }
}
BENCHMARK(BM_HistoryUnderBudget)->Unit(benchmark::kMillisecond)->Iterations(1);

// A 64-cube of stairs on a floor of stone, in a build with room
// beside it for a paste.
std::unique_ptr<Document> solid_cube_doc(const Registry& reg, benchmark::State& s) {
  auto doc = std::make_unique<Document>(Pos{128, 64, 64});
  check(s, doc->fill(reg, kCube, state("minecraft:oak_stairs"), FillMode::Solid));
  check(s, doc->fill(reg, Aabb{Pos{0, 0, 0}, Pos{63, 0, 63}}, state("minecraft:stone"), FillMode::Solid));
  check(s, doc->select(kCube));
  return doc;
}

void BM_CopySelection64Cube(benchmark::State& s) {
  Registry reg = bench_registry();
  auto doc = solid_cube_doc(reg, s);
  for (auto _ : s) {
    Result<Clipboard> c = doc->copy_selection();
    if (!c.ok()) s.SkipWithError(c.error().display().c_str());
    benchmark::DoNotOptimize(c);
  }
  s.counters["blocks"] = double(doc->clipboard->blocks.size());
}
BENCHMARK(BM_CopySelection64Cube)->Unit(benchmark::kMillisecond);

// Paste of the copied cube beside it, over 262144 cells of other blocks
// (refilled untimed before each paste), including the commit.
void BM_Paste64Cube(benchmark::State& s) {
  Registry reg = bench_registry();
  auto doc = solid_cube_doc(reg, s);
  if (!doc->copy_selection().ok()) s.SkipWithError("copy failed");
  const Aabb beside{Pos{64, 0, 0}, Pos{127, 63, 63}};
  bool flip = false;
  for (auto _ : s) {
    s.PauseTiming();
    check(s, doc->fill(reg, beside, state(flip ? "minecraft:sand" : "minecraft:dirt"), FillMode::Solid));
    flip = !flip;
    s.ResumeTiming();
    check(s, doc->paste(reg, Pos{64, 0, 0}, 0, std::nullopt));
  }
  s.counters["cells"] = double(doc->last_changed());
}
BENCHMARK(BM_Paste64Cube)->Unit(benchmark::kMillisecond);

void BM_PasteTurned64Cube(benchmark::State& s) {
  Registry reg = bench_registry();
  auto doc = solid_cube_doc(reg, s);
  if (!doc->copy_selection().ok()) s.SkipWithError("copy failed");
  uint32_t turns = 1;
  for (auto _ : s) {
    check(s, doc->paste(reg, Pos{64, 0, 0}, turns, std::nullopt));
    turns = turns % 3 + 1;
  }
}
BENCHMARK(BM_PasteTurned64Cube)->Unit(benchmark::kMillisecond);

// A clockwise turn in place of the selected 64-cube, with its commit.
void BM_RotateInPlace64Cube(benchmark::State& s) {
  Registry reg = bench_registry();
  auto doc = solid_cube_doc(reg, s);
  for (auto _ : s) check(s, doc->rotate_clockwise(reg));
  s.counters["cells"] = double(doc->last_changed());
}
BENCHMARK(BM_RotateInPlace64Cube)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex
