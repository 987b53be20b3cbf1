// What the undo history costs in time and in memory really held, against
// the byte estimate it reports:
//  - BM_ResizeFull256ToOne: a full 256 x 256 x 256 build of 50 states in a
//    pseudo-random order (almost every cell its own run) resized to 1 x 1 x 1,
//    with its commit; reports the process's peak resident memory during the
//    resize (the peak is reset just before it), then times its undo and redo.
//  - BM_PlaceWithManyEntities: single-block places on a build holding
//    `entities` entities of 30 NBT fields each; reports the time per place and
//    the resident memory the places added.
//  - BM_MirrorChestRoom: a 64 x `height` x 64 room of chests with 27 items
//    each, mirrored in place six times; reports the resident memory the
//    mirrors added.
// Each figure is measured once per run; run each on its own for clean memory
// figures, e.g.
//   build/release/history_bench --benchmark_filter=Resize
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "edit.h"
#include "peak_rss.h"
#include "registry.h"

namespace brindlex {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

Registry bench_registry() {
  Registry r;
  r.source = "bench";
  for (const char* id : {"minecraft:stone", "minecraft:dirt", "minecraft:sand"})
    r.blocks[id] = BlockDef{id, {}, {}};
  r.blocks["minecraft:chest"] =
      BlockDef{"minecraft:chest", {{"facing", {"east", "north", "south", "west"}}}, {{"facing", "north"}}};
  return r;
}

void check(benchmark::State& s, const Result<void>& r) {
  if (!r.ok()) s.SkipWithError(r.error().display().c_str());
}

// A 256-cube with every cell filled from 50 states in a fixed pseudo-random
// order, written chunk by chunk.
std::unique_ptr<Document> full_mixed_build() {
  auto doc = std::make_unique<Document>(Pos{256, 256, 256});
  BlockStore& store = doc->volume.store;
  std::array<uint32_t, 50> ids{};
  for (size_t i = 0; i < ids.size(); ++i)
    ids[i] = store.intern(BlockState{"minecraft:block_" + std::to_string(i), {}});
  uint64_t seed = 42;
  std::array<uint32_t, 4096> cells{};
  for (int16_t kz = 0; kz < 16; ++kz)
    for (int16_t ky = 0; ky < 16; ++ky)
      for (int16_t kx = 0; kx < 16; ++kx) {
        for (uint32_t& c : cells) {
          seed = seed * 6364136223846793005ull + 1442695040888963407ull;
          c = ids[(seed >> 33) % ids.size()];
        }
        store.fill_empty_chunk(ChunkKey{kx, ky, kz}, cells);
      }
  return doc;
}

void BM_ResizeFull256ToOne(benchmark::State& s) {
  double resize_s = 0, undo_s = 0, redo_s = 0, peak = 0, before = 0;
  uint64_t runs = 0, history = 0, removed = 0;
  for (auto _ : s) {
    auto doc = full_mixed_build();
    std::optional<Result<uint64_t>> result;
    const bench::RssFigures rss = bench::measure_peak_rss([&] {
      auto t0 = Clock::now();
      result = doc->resize(Pos{1, 1, 1});
      resize_s = seconds_since(t0);
    });
    before = rss.before_mib;
    peak = rss.peak_mib;
    Result<uint64_t>& cut = *result;
    if (!cut.ok()) {
      s.SkipWithError(cut.error().display().c_str());
      break;
    }
    removed = *cut;
    runs = doc->undo_list().back().runs.size();
    history = doc->history_bytes();
    s.SetIterationTime(resize_s);
    auto t0 = Clock::now();
    check(s, doc->undo());
    undo_s = seconds_since(t0);
    t0 = Clock::now();
    check(s, doc->redo());
    redo_s = seconds_since(t0);
  }
  s.counters["resize_s"] = resize_s;
  s.counters["peak_rss_MB"] = peak;
  s.counters["rss_before_MB"] = before;
  s.counters["undo_s"] = undo_s;
  s.counters["redo_s"] = redo_s;
  s.counters["removed"] = double(removed);
  s.counters["runs"] = double(runs);
  s.counters["history_bytes"] = double(history);
}
BENCHMARK(BM_ResizeFull256ToOne)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// An entity with 30 NBT fields of assorted kinds.
Entity entity(int32_t i) {
  Entity e;
  e.pos = {double(i % 64) + 0.5, 1.0, double((i / 64) % 64) + 0.5};
  for (int32_t f = 0; f < 30; ++f) {
    std::string key = "field" + std::to_string(f);
    switch (f % 3) {
      case 0:
        e.nbt[key] = NbtValue(int32_t(i * 31 + f));
        break;
      case 1:
        e.nbt[key] = NbtValue("minecraft:entity_value_" + std::to_string(i));
        break;
      default:
        e.nbt[key] = NbtValue(double(i) / (f + 1));
        break;
    }
  }
  return e;
}

void BM_PlaceWithManyEntities(benchmark::State& s) {
  const int32_t n_entities = int32_t(s.range(0));
  const int places = 200;
  Registry reg = bench_registry();
  double per_place_ms = 0, added_mb = 0;
  uint64_t history = 0;
  for (auto _ : s) {
    auto doc = std::make_unique<Document>(Pos{64, 64, 64});
    doc->volume.entities.reserve(size_t(n_entities));
    for (int32_t i = 0; i < n_entities; ++i) doc->volume.entities.push_back(entity(i));
    double before = bench::resident_mib();
    auto t0 = Clock::now();
    for (int i = 0; i < places; ++i) {
      BlockState st{i % 2 ? "minecraft:stone" : "minecraft:dirt", {}};
      check(s, doc->place(reg, Pos{i % 64, 2, i / 64}, st, std::nullopt));
    }
    double total = seconds_since(t0);
    s.SetIterationTime(total);
    per_place_ms = total * 1000.0 / places;
    added_mb = bench::resident_mib() - before;
    history = doc->history_bytes();
  }
  s.counters["ms_per_place"] = per_place_ms;
  s.counters["added_rss_MB"] = added_mb;
  s.counters["history_bytes"] = double(history);
}
BENCHMARK(BM_PlaceWithManyEntities)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// A chest's data: its id and 27 item stacks that differ from chest to chest.
NbtCompound chest_data(int32_t n) {
  NbtList items;
  for (int8_t slot = 0; slot < 27; ++slot) {
    NbtCompound item;
    item["Slot"] = NbtValue(slot);
    item["id"] = NbtValue("minecraft:item_" + std::to_string((n + slot) % 97));
    item["Count"] = NbtValue(int8_t(1 + (n + slot) % 64));
    items.push_back(NbtValue(std::move(item)));
  }
  return NbtCompound{{"id", NbtValue("minecraft:chest")}, {"Items", NbtValue(std::move(items))}};
}

void BM_MirrorChestRoom(benchmark::State& s) {
  const int32_t height = int32_t(s.range(0));
  Registry reg = bench_registry();
  double added_mb = 0, per_mirror_ms = 0, before = 0;
  uint64_t history = 0;
  for (auto _ : s) {
    auto doc = std::make_unique<Document>(Pos{64, height, 64});
    BlockStore& store = doc->volume.store;
    uint32_t chest = store.intern(BlockState::parse_palette("minecraft:chest[facing=north]"));
    int32_t n = 0;
    for (int32_t z = 0; z < 64; ++z)
      for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < 64; ++x) store.set_cell(Pos{x, y, z}, chest, chest_data(n++), false);
    check(s, doc->select(Aabb{Pos{0, 0, 0}, Pos{63, height - 1, 63}}));
    before = bench::resident_mib();
    auto t0 = Clock::now();
    for (int i = 0; i < 6; ++i) check(s, doc->mirror(reg, i % 2 ? MirrorAxis::Z : MirrorAxis::X));
    double total = seconds_since(t0);
    s.SetIterationTime(total);
    per_mirror_ms = total * 1000.0 / 6;
    added_mb = bench::resident_mib() - before;
    history = doc->history_bytes();
  }
  s.counters["ms_per_mirror"] = per_mirror_ms;
  s.counters["rss_before_MB"] = before;
  s.counters["added_rss_MB"] = added_mb;
  s.counters["history_bytes"] = double(history);
}
BENCHMARK(BM_MirrorChestRoom)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace brindlex
