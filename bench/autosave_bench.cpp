// Autosave costs on the real disk. Directories are made under
// $BRINDLEX_BENCH_DIR, else the system temporary directory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "autosave.h"

namespace brindlex {
namespace {

Path bench_root(const char* name) {
  const char* base = std::getenv("BRINDLEX_BENCH_DIR");
  Path root = Path(base ? base : std::filesystem::temp_directory_path().string()) /
              fmt::format("brindlex-{}-{}", name, ::getpid());
  std::filesystem::remove_all(root);
  return root;
}

// 256 x 256 x 256 solid: 16777216 blocks in 4096 dense chunks, a few states.
std::unique_ptr<Volume> full_build() {
  auto v = std::make_unique<Volume>(Pos{256, 256, 256});
  PlacedBlock stone{BlockState{"minecraft:stone", {}}, std::nullopt};
  PlacedBlock log{BlockState{"minecraft:oak_log", {{"axis", "y"}}}, std::nullopt};
  for (int32_t z = 0; z < 256; ++z)
    for (int32_t y = 0; y < 256; ++y)
      for (int32_t x = 0; x < 256; ++x) v->store.insert(Pos{x, y, z}, ((x ^ y ^ z) & 7) == 0 ? log : stone);
  return v;
}

std::vector<ChunkKey> all_keys(const Volume& v) {
  std::vector<ChunkKey> keys;
  for (const auto& [key, chunk] : v.store.chunks()) keys.push_back(key);
  return keys;
}

Volume& shared_build() {
  static std::unique_ptr<Volume> v = full_build();
  return *v;
}

// One save of the whole 16777216-block build into an empty root: drain,
// encode, write 4096 chunk files, publish.
void BM_FullGeneration(benchmark::State& state) {
  Volume& v = shared_build();
  auto keys = all_keys(v);
  Path root = bench_root("full");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root);
    v.store.redirty(keys);
    auto a = Autosave::open(posix_fs(), root);
    if (!a) {
      state.SkipWithError(a.error().display().c_str());
      break;
    }
    state.ResumeTiming();
    auto id = a->save(v);
    if (!id) state.SkipWithError(id.error().display().c_str());
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FullGeneration)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Loading that full generation back.
void BM_LoadFullGeneration(benchmark::State& state) {
  Volume& v = shared_build();
  v.store.redirty(all_keys(v));
  Path root = bench_root("load");
  auto a = Autosave::open(posix_fs(), root);
  if (!a || !a->save(v)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto loaded = a->load_latest();
    if (!loaded || loaded->volume.store.count() != 16777216) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LoadFullGeneration)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Counts the flushes that reach the disk (what strace shows as fsync).
class CountingFs : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  uint64_t flushes = 0;
  FsResult<> write_file(const Path& p, std::span<const uint8_t> b, bool flush) override {
    flushes += flush;
    return ForwardingFs::write_file(p, b, flush);
  }
  FsResult<> sync_file(const Path& p) override {
    ++flushes;
    return ForwardingFs::sync_file(p);
  }
  FsResult<> sync_dir(const Path& d) override {
    ++flushes;
    return ForwardingFs::sync_dir(d);
  }
};

// One published save after a one-block change in the full build, with its
// upkeep run to the end (Autosave::save): when the chain reaches
// compact_from, that save also builds and publishes a full generation with
// the unchanged chunks linked; the mean includes those. A fixed iteration count makes the flush total
// under strace predictable: setup_flushes + iterations * flushes_per_save.
void BM_DeltaSaveOneChunk(benchmark::State& state) {
  Volume& v = shared_build();
  v.store.redirty(all_keys(v));
  Path root = bench_root("delta");
  CountingFs fs(posix_fs());
  auto a = Autosave::open(fs, root);
  if (!a || !a->save(v)) {
    state.SkipWithError("setup failed");
    return;
  }
  uint64_t setup_flushes = fs.flushes;
  int64_t i = 0;
  PlacedBlock glass{BlockState{"minecraft:glass", {}}, std::nullopt};
  PlacedBlock stone{BlockState{"minecraft:stone", {}}, std::nullopt};
  double delta_ms = 0, full_ms = 0;
  int deltas = 0, fulls = 0;
  for (auto _ : state) {
    v.store.insert(Pos{int32_t(i % 256), 7, 9}, (i / 256) % 2 ? stone : glass);
    ++i;
    auto start = std::chrono::steady_clock::now();
    auto id = a->save(v);
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!id) {
      state.SkipWithError(id.error().display().c_str());
      break;
    }
    if (std::filesystem::exists(generation_dir(root, *id) / "parent")) {
      delta_ms += took;
      ++deltas;
    } else {
      full_ms += took;
      ++fulls;
    }
  }
  state.counters["delta_ms"] = deltas ? delta_ms / deltas : 0;
  state.counters["full_linked_ms"] = fulls ? full_ms / fulls : 0;
  state.counters["setup_flushes"] = double(setup_flushes);
  state.counters["flushes_per_save"] = double(fs.flushes - setup_flushes) / double(state.iterations());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_DeltaSaveOneChunk)->Unit(benchmark::kMillisecond)->Iterations(1000)->UseRealTime();

// The saver's road, one edit after another: a one-block change, its save
// (prepare and publish: the edit is durable), then the one upkeep slice the
// saver runs after each save, which the next edit may wait for. Arg 0: a
// build of one chunk; arg 1: the full 16777216-block build. Reported per
// edit: the durable point and the whole cycle, median, p99 and worst.
void BM_SaverRoad(benchmark::State& state) {
  std::unique_ptr<Volume> small;
  Volume* v = nullptr;
  if (state.range(0) == 0) {
    small = std::make_unique<Volume>(Pos{256, 256, 256});
    small->store.insert(Pos{0, 7, 9}, PlacedBlock{BlockState{"minecraft:stone", {}}, std::nullopt});
    v = small.get();
  } else {
    v = &shared_build();
    v->store.redirty(all_keys(*v));
  }
  Path root = bench_root("road");
  auto a = Autosave::open(posix_fs(), root);
  if (!a || !a->save(*v)) {
    state.SkipWithError("setup failed");
    return;
  }
  // The setup's own writes are on the disk before the first measured save,
  // as they are for a build loaded at start-up.
  ::sync();
  PlacedBlock glass{BlockState{"minecraft:glass", {}}, std::nullopt};
  PlacedBlock stone{BlockState{"minecraft:stone", {}}, std::nullopt};
  std::vector<double> durable, cycle, prepare;
  int64_t i = 0;
  for (auto _ : state) {
    v->store.insert(Pos{int32_t(i % 16), 7, 9}, (i / 16) % 2 ? stone : glass);
    ++i;
    auto start = std::chrono::steady_clock::now();
    SaveMeta meta = SaveMeta::from_volume(*v);
    SavePlan plan = v->store.drain_for_save().encode();
    auto id = a->prepare_generation(meta, plan);
    auto prepared = std::chrono::steady_clock::now();
    if (!id || !a->publish_generation(*id)) {
      state.SkipWithError("save failed");
      break;
    }
    auto saved = std::chrono::steady_clock::now();
    (void)a->upkeep();
    auto end = std::chrono::steady_clock::now();
    durable.push_back(std::chrono::duration<double, std::milli>(saved - start).count());
    prepare.push_back(std::chrono::duration<double, std::milli>(prepared - start).count());
    cycle.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  auto pct = [](std::vector<double> xs, double q) {
    if (xs.empty()) return 0.0;
    std::sort(xs.begin(), xs.end());
    return xs[std::min(xs.size() - 1, size_t(q * double(xs.size())))];
  };
  state.counters["durable_p50_ms"] = pct(durable, 0.5);
  state.counters["prepare_p50_ms"] = pct(prepare, 0.5);
  state.counters["durable_p99_ms"] = pct(durable, 0.99);
  state.counters["cycle_p50_ms"] = pct(cycle, 0.5);
  state.counters["cycle_p99_ms"] = pct(cycle, 0.99);
  state.counters["cycle_max_ms"] = pct(cycle, 1.0);
  while (a->upkeep() == UpkeepLeft::Now) {
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SaverRoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1000)->UseRealTime();

// A full generation built while every save changes the same 8 chunks, the
// first keys of the build, and edits always wait (so each upkeep slice does
// only its least work): 4096 chunks, the default compact_from and
// max_chain. Reported: the chain length at which upkeep published its full
// generation (a save writes one itself at max_chain when upkeep never
// finishes), and the saves' mean time.
void BM_CompactionUnderHotChunks(benchmark::State& state) {
  Volume& v = shared_build();
  v.store.redirty(all_keys(v));
  Path root = bench_root("hot");
  AutosaveOptions options;
  auto a = Autosave::open(posix_fs(), root, options);
  if (!a || !a->save(v)) {
    state.SkipWithError("setup failed");
    return;
  }
  PlacedBlock glass{BlockState{"minecraft:glass", {}}, std::nullopt};
  PlacedBlock stone{BlockState{"minecraft:stone", {}}, std::nullopt};
  const std::atomic<bool> edits_wait{true};
  double published_at = 0;
  int64_t round = 0;
  for (auto _ : state) {
    uint64_t full = 0;
    bool by_upkeep = false;
    uint32_t chain = 1;
    for (; chain <= options.max_chain + 1; ++round) {
      // The 8 first keys in key order: (0, 0, 0) to (0, 0, 7).
      for (int32_t z = 0; z < 8; ++z) v.store.insert(Pos{3, 5, z * 16 + 7}, round % 2 ? stone : glass);
      SaveMeta meta = SaveMeta::from_volume(v);
      SavePlan plan = v.store.drain_for_save().encode();
      auto id = a->prepare_generation(meta, plan);
      if (!id || !a->publish_generation(*id)) {
        state.SkipWithError("save failed");
        return;
      }
      if (full == 0) full = *id - 1;
      if (!std::filesystem::exists(generation_dir(root, *id) / "parent")) break;  // the save's own
      chain = uint32_t(*id - full + 1);
      (void)a->upkeep(std::nullopt, &edits_wait);
      auto cur = read_current(posix_fs(), root);
      if (cur && *cur && **cur != *id && !std::filesystem::exists(generation_dir(root, **cur) / "parent")) {
        by_upkeep = true;
        break;
      }
    }
    published_at = by_upkeep ? double(chain) : double(options.max_chain);
  }
  state.counters["published_at_chain"] = published_at;
  state.counters["compact_from"] = double(options.compact_from);
  while (a->upkeep() == UpkeepLeft::Now) {
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CompactionUnderHotChunks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 10000 one-chunk saves on the full build, then load the newest; compare with
// a load of a fresh full generation and count what the directory holds.
void BM_LoadAfter10000Saves(benchmark::State& state) {
  Volume& v = shared_build();
  v.store.redirty(all_keys(v));
  Path root = bench_root("many");
  auto a = Autosave::open(posix_fs(), root);
  if (!a || !a->save(v)) {
    state.SkipWithError("setup failed");
    return;
  }
  PlacedBlock glass{BlockState{"minecraft:glass", {}}, std::nullopt};
  PlacedBlock stone{BlockState{"minecraft:stone", {}}, std::nullopt};
  for (int i = 0; i < 10000; ++i) {
    v.store.insert(Pos{(i * 37) % 256, (i * 11) % 256, (i * 5) % 256}, i % 2 ? stone : glass);
    if (!a->save(v)) {
      state.SkipWithError("save failed");
      return;
    }
  }
  size_t generations = 0, entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    ++entries;
    generations += generation_id(e.path().filename().string()).has_value();
  }
  for (auto _ : state) {
    auto loaded = a->load_latest();
    if (!loaded || loaded->volume.store.count() != 16777216) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["generations"] = double(generations);
  state.counters["root_entries"] = double(entries);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LoadAfter10000Saves)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace brindlex
