// The App's edit road and its durable publish. Disk benchmarks make their
// folders under $BRINDLEX_BENCH_DIR, else the system temporary directory (this
// disk); the tmpfs ones under /dev/shm.
//
// Each durable benchmark reports how long the saver held the App lock per save
// step ("lock_us_per_step", "lock_us_max"): the snapshot (drain) and the
// judging with its publish; encoding and writing run without it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "app.h"
#include "mix.h"

namespace brindlex {
namespace {

constexpr std::chrono::milliseconds kWait{60000};

Path bench_dir(bool tmpfs, const char* name) {
  const char* base = std::getenv("BRINDLEX_BENCH_DIR");
  Path parent =
      tmpfs ? Path("/dev/shm") : Path(base ? base : std::filesystem::temp_directory_path().string());
  Path dir = parent / fmt::format("brindlex-{}-{}", name, ::getpid());
  std::filesystem::remove_all(dir);
  return dir;
}

Registry bench_registry() {
  Registry r;
  r.source = "bench";
  for (const char* id : {"minecraft:stone", "minecraft:dirt"}) r.blocks[id] = BlockDef{id, {}, {}};
  return r;
}

// A shared App with the autosave on in `dir`, its document `size`.
AppRef saving_app(const Path& dir, Pos size) {
  App app("bench");
  app.data_dir = dir;
  app.registry = bench_registry();
  app.document = Document(size);
  auto opened = app.open_autosave();
  if (!opened) std::abort();
  return share_app(std::move(app));
}

void finish(AppRef& app, const Path& dir) {
  std::shared_ptr<SaverSignal> signal = app->app.saver;
  app.reset();
  wait_saver_stopped(*signal, kWait);
  std::filesystem::remove_all(dir);
}

// The front end's road of one publishing request: the route under the App
// lock, then the durability wait with it released.
bool durable_edit(SharedApp& shared, const std::string& body) {
  uint64_t epoch = 0, sequence = 0;
  SaveGate gate;
  {
    std::lock_guard<std::mutex> lock(shared.lock);
    HttpResponse reply = shared.app.edit(body);
    if (reply.status != 200 || !shared.app.publish_sequence) return false;
    sequence = *shared.app.publish_sequence;
    shared.app.publish_sequence.reset();
    epoch = shared.app.epoch;
    gate = shared.app.save_gate();
  }
  return gate.wait_durable(epoch, sequence, kWait) == Durability::Durable;
}

std::string place_body(Pos p, bool dirt) {
  return fmt::format(R"({{"op":"place","x":{},"y":{},"z":{},"id":"{}"}})", p.x, p.y, p.z,
                     dirt ? "minecraft:dirt" : "minecraft:stone");
}

void report_lock(benchmark::State& state, const SaverSignal& signal, uint64_t steps0, uint64_t ns0) {
  uint64_t steps = signal.stats.steps.load() - steps0;
  uint64_t ns = signal.stats.lock_ns.load() - ns0;
  state.counters["steps"] = double(steps);
  state.counters["lock_us_per_step"] = steps ? double(ns) / double(steps) / 1000.0 : 0.0;
  state.counters["lock_us_max"] = double(signal.stats.lock_ns_max.load()) / 1000.0;
}

// One durable single-block edit: apply, save, publish, wait.
void BM_DurableEdit(benchmark::State& state) {
  bool tmpfs = state.range(0) != 0;
  Path dir = bench_dir(tmpfs, "durable");
  AppRef app = saving_app(dir, Pos{64, 64, 64});
  if (!durable_edit(*app, place_body(Pos{0, 0, 0}, false))) state.SkipWithError("first save failed");
  SaverSignal& signal = *app->app.saver;
  signal.stats.lock_ns_max.store(0);
  uint64_t steps0 = signal.stats.steps.load(), ns0 = signal.stats.lock_ns.load();
  uint64_t i = 0;
  for (auto _ : state) {
    ++i;
    if (!durable_edit(*app, place_body(Pos{int32_t(i % 64), int32_t(i / 64 % 64), 0}, i / 4096 % 2 == 0))) {
      state.SkipWithError("edit not durable");
      break;
    }
  }
  report_lock(state, signal, steps0, ns0);
  finish(app, dir);
}
BENCHMARK(BM_DurableEdit)->ArgName("tmpfs")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 32 threads each doing durable single-block edits in their own cells; one
// generation carries whatever is pending when the saver takes its snapshot.
void BM_DurableEditThreads(benchmark::State& state) {
  bool tmpfs = state.range(0) != 0;
  constexpr int kThreads = 32, kEach = 60;
  Path dir = bench_dir(tmpfs, "threads");
  AppRef app = saving_app(dir, Pos{64, 64, 64});
  if (!durable_edit(*app, place_body(Pos{63, 63, 63}, false))) state.SkipWithError("first save failed");
  SaverSignal& signal = *app->app.saver;
  signal.stats.lock_ns_max.store(0);
  uint64_t steps0 = signal.stats.steps.load(), ns0 = signal.stats.lock_ns.load();
  uint64_t round = 0, edits = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    ++round;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!durable_edit(*app, place_body(Pos{t, i, 0}, round % 2 == 0))) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    edits += kThreads * kEach;
  }
  if (failures) state.SkipWithError("an edit was not durable");
  state.counters["edits_per_second"] = benchmark::Counter(double(edits), benchmark::Counter::kIsRate);
  report_lock(state, signal, steps0, ns0);
  finish(app, dir);
}
BENCHMARK(BM_DurableEditThreads)
    ->ArgName("tmpfs")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A 262144-cell fill made durable: shows the lock hold of a large change
// (drain and publish under the lock; encoding and writing outside).
void BM_DurableFill262144(benchmark::State& state) {
  Path dir = bench_dir(state.range(0) != 0, "fill");
  AppRef app = saving_app(dir, Pos{64, 64, 64});
  SaverSignal& signal = *app->app.saver;
  signal.stats.lock_ns_max.store(0);
  uint64_t steps0 = signal.stats.steps.load(), ns0 = signal.stats.lock_ns.load();
  bool dirt = false;
  for (auto _ : state) {
    dirt = !dirt;
    std::string body = fmt::format(R"({{"op":"fill","box":[0,0,0,63,63,63],"id":"{}"}})",
                                   dirt ? "minecraft:dirt" : "minecraft:stone");
    if (!durable_edit(*app, body)) {
      state.SkipWithError("fill not durable");
      break;
    }
  }
  report_lock(state, signal, steps0, ns0);
  finish(app, dir);
}
BENCHMARK(BM_DurableFill262144)
    ->ArgName("tmpfs")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// apply_edit of a 262144-cell fill through the JSON road (body parsing,
// argument readers, the fill, the save request, the summary) ...
void BM_EditFillJsonRoad(benchmark::State& state) {
  App app("bench");
  app.registry = bench_registry();
  app.document = Document(Pos{64, 64, 64});
  bool dirt = false;
  for (auto _ : state) {
    dirt = !dirt;
    std::string body = fmt::format(R"({{"op":"fill","box":[0,0,0,63,63,63],"id":"{}"}})",
                                   dirt ? "minecraft:dirt" : "minecraft:stone");
    HttpResponse reply = app.edit(body);
    if (reply.status != 200) state.SkipWithError(reply.body.c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_EditFillJsonRoad)->Unit(benchmark::kMillisecond);

// ... against the core fill alone.
void BM_CoreFill(benchmark::State& state) {
  Registry registry = bench_registry();
  Document doc(Pos{64, 64, 64});
  Aabb box = Aabb::from_corners(Pos{0, 0, 0}, Pos{63, 63, 63});
  bool dirt = false;
  for (auto _ : state) {
    dirt = !dirt;
    auto done =
        doc.fill(registry, box, BlockState(dirt ? "minecraft:dirt" : "minecraft:stone"), FillMode::Solid);
    if (!done) state.SkipWithError(done.error().display().c_str());
  }
}
BENCHMARK(BM_CoreFill)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex
