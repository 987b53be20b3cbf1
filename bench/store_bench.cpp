// Block store hot paths: a full 256^3 build, its iteration and memory, a
// sparse build over a million chunks, and the save drain, encode and decode
// of the full build. Single thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>

#include "store.h"

namespace brindlex {
namespace {

// 256 per side gives 16777216 cells; the decode check expects that full count to equal
// kBlockLimit.
constexpr int kSide = 256;

// Resident memory of this process, in bytes.
uint64_t rss_bytes() {
  // statm gives sizes in pages, total then resident; a missing file or failed parse yields 0
  // bytes.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

// The bytes the store's chunks hold: slot arrays, cell lists, local palettes
// and the map nodes (an estimate of the node header included).
uint64_t chunk_bytes(const BlockStore& s) {
  // Capacities rather than sizes are summed, so space reserved but unused in each vector counts
  // too.
  uint64_t total = 0;
  for (const auto& [key, chunk] : s.chunks()) {
    // Per map entry: a 48-byte node estimate plus the key and the Chunk object itself.
    total += 48 + sizeof(ChunkKey) + sizeof(Chunk);
    total += chunk.dense.capacity() * sizeof(uint16_t);
    total += chunk.sparse.capacity() * sizeof(std::pair<uint16_t, uint16_t>);
    total += chunk.palette.capacity() * sizeof(uint32_t);
  }
  return total;
}

// The full build in box order (y outermost, then z, x fastest), as a fill writes it.
void fill_full(BlockStore& s, uint32_t id) {
  for (int y = 0; y < kSide; ++y)
    for (int z = 0; z < kSide; ++z)
      for (int x = 0; x < kSide; ++x) (void)s.set_id(Pos{x, y, z}, id, std::nullopt);
}

const BlockStore& full_store() {
  // Made once and never freed; the iterate, drain-encode and decode benchmarks all read this same
  // build.
  static BlockStore* s = [] {
    auto* store = new BlockStore;
    fill_full(*store, store->intern(BlockState{"minecraft:stone", {}}));
    return store;
  }();
  return *s;
}

// Runs first, in a fresh process heap: what holding the full build costs.
void BM_FullBuildMemory(benchmark::State& state) {
  for (auto _ : state) {
    // The RSS delta includes whatever the allocator keeps beyond the chunks; chunk_bytes gives the
    // estimate from the vectors alone.
    uint64_t before = rss_bytes();
    auto* s = new BlockStore;
    fill_full(*s, s->intern(BlockState{"minecraft:stone", {}}));
    uint64_t after = rss_bytes();
    state.counters["rss_delta_MiB"] = double(after - before) / 1048576.0;
    state.counters["chunk_bytes_MiB"] = double(chunk_bytes(*s)) / 1048576.0;
    state.counters["blocks"] = double(s->count());
    delete s;
  }
}
BENCHMARK(BM_FullBuildMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Only the 16777216 set_id calls are timed; creating, interning and deleting the store are paused.
void BM_FullBuildSetId(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto* s = new BlockStore;
    uint32_t id = s->intern(BlockState{"minecraft:stone", {}});
    state.ResumeTiming();
    fill_full(*s, id);
    benchmark::DoNotOptimize(s->count());
    state.PauseTiming();
    delete s;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide * kSide);
}
BENCHMARK(BM_FullBuildSetId)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FullBuildSetCell(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto* s = new BlockStore;
    uint32_t id = s->intern(BlockState{"minecraft:stone", {}});
    state.ResumeTiming();
    // The same box-order fill through set_cell, with true passed as its last argument.
    for (int y = 0; y < kSide; ++y)
      for (int z = 0; z < kSide; ++z)
        for (int x = 0; x < kSide; ++x) (void)s->set_cell(Pos{x, y, z}, id, std::nullopt, true);
    benchmark::DoNotOptimize(s->count());
    state.PauseTiming();
    delete s;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide * kSide);
}
BENCHMARK(BM_FullBuildSetCell)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FullBuildInsert(benchmark::State& state) {
  // insert is given the full block state for every cell rather than an interned id.
  PlacedBlock stone{BlockState{"minecraft:stone", {}}, std::nullopt};
  for (auto _ : state) {
    state.PauseTiming();
    auto* s = new BlockStore;
    state.ResumeTiming();
    for (int y = 0; y < kSide; ++y)
      for (int z = 0; z < kSide; ++z)
        for (int x = 0; x < kSide; ++x) s->insert(Pos{x, y, z}, stone);
    benchmark::DoNotOptimize(s->count());
    state.PauseTiming();
    delete s;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide * kSide);
}
BENCHMARK(BM_FullBuildInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullBuildIterate(benchmark::State& state) {
  const BlockStore& s = full_store();
  for (auto _ : state) {
    uint64_t sum = 0;
    // The position, id and NBT presence all feed the sum, so the callback's work cannot be
    // discarded.
    s.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound* nbt) {
      sum += uint64_t(p.x) + uint64_t(p.y) + uint64_t(p.z) + id + (nbt != nullptr);
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(s.count()));
}
BENCHMARK(BM_FullBuildIterate)->Unit(benchmark::kMillisecond);

// One block in each of 1000000 chunks (100 x 100 x 100 chunks), in box order.
void BM_SparseMillionChunks(benchmark::State& state) {
  PlacedBlock stone{BlockState{"minecraft:stone", {}}, std::nullopt};
  for (auto _ : state) {
    state.PauseTiming();
    auto* s = new BlockStore;
    state.ResumeTiming();
    // A stride of 16 with offsets 3, 5 and 7 gives 100 x 100 x 100 = 1000000 blocks; the chunks
    // counter reports how many chunks the store actually made.
    for (int y = 0; y < 100; ++y)
      for (int z = 0; z < 100; ++z)
        for (int x = 0; x < 100; ++x) s->insert(Pos{x * 16 + 3, y * 16 + 5, z * 16 + 7}, stone);
    benchmark::DoNotOptimize(s->count());
    state.PauseTiming();
    state.counters["chunks"] = double(s->chunks().size());
    delete s;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SparseMillionChunks)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<ChunkKey> all_keys(const BlockStore& s) {
  std::vector<ChunkKey> keys;
  for (const auto& entry : s.chunks()) keys.push_back(entry.first);
  return keys;
}

void BM_FullBuildDrainEncode(benchmark::State& state) {
  // A copy of the shared build, so draining it leaves full_store untouched for other benchmarks.
  BlockStore s = full_store();
  auto keys = all_keys(s);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Marking every chunk again before each timed drain means every round encodes the whole build.
    s.redirty(keys);  // every chunk changed
    state.ResumeTiming();
    SavePlan plan = s.drain_for_save().encode();
    benchmark::DoNotOptimize(plan.chunks.data());
    state.PauseTiming();
    // The blob size is summed while paused; the counter keeps the last iteration's total.
    bytes = 0;
    for (const auto& c : plan.chunks) bytes += c.bytes.size();
    // The plan is released while paused so freeing its blobs is not timed.
    plan = SavePlan{};
    state.ResumeTiming();
  }
  state.counters["chunks"] = double(keys.size());
  state.counters["blob_MiB"] = double(bytes) / 1048576.0;
}
BENCHMARK(BM_FullBuildDrainEncode)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FullBuildDecode(benchmark::State& state) {
  BlockStore src = full_store();
  // Encoded once outside the loop; every iteration decodes the same blobs into a fresh store.
  SavePlan plan = src.drain_for_save().encode();
  for (auto _ : state) {
    state.PauseTiming();
    auto* s = new BlockStore;
    state.ResumeTiming();
    for (const auto& c : plan.chunks) {
      // SkipWithError does not leave the loop, so the remaining chunks are still applied.
      if (!s->apply_saved_chunk(c.bytes).ok()) state.SkipWithError("blob refused");
    }
    benchmark::DoNotOptimize(s->count());
    state.PauseTiming();
    // The count check runs while paused, so it adds nothing to the timed decode.
    if (s->count() != kBlockLimit) state.SkipWithError("wrong block count");
    delete s;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FullBuildDecode)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace brindlex
