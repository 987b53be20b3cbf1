// The document's way in and out at full size:
//  - BM_ExportSponge256: GET /api/export of a 256 x 256 x 256 build as Sponge,
//    Base64 and the JSON reply included.
//  - BM_Restore/0 and /1: the start-up restore (enable_persistence) of a data
//    folder holding a jar library (a stored client-sized jar and the same jar
//    by path), without (0) and with (1) a saved 16777216-block build; the
//    difference is the restore of the build itself.
//  - BM_OpenSponge64MiB: PUT /api/document of a Sponge file just under the
//    64 MiB upload limit, through begin_open and the replacement's writing and
//    publishing until it is durable.
// Fixtures: every cell filled by a fixed pseudo-random sequence (50 states for
// the export and the restore; 256 or 4096 states and random block-entity data
// for the 64 MiB file, which compresses poorly). Disk folders live under
// $BRINDLEX_BENCH_DIR, else the system temporary directory (this disk).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "../assets/tests/zip_builder.h"
#include "app.h"
#include "autosave.h"
#include "formats/formats.h"
#include "library.h"

namespace brindlex {
namespace {

constexpr int32_t kSide = 256;

uint64_t next_random(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

Path bench_dir(const char* name) {
  const char* base = std::getenv("BRINDLEX_BENCH_DIR");
  Path dir = Path(base ? base : std::filesystem::temp_directory_path().string()) /
             fmt::format("brindlex-{}-{}", name, ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Every cell of a kSide cube, states from `palette` distinct ids.
Volume dense_build(int palette, uint64_t seed) {
  Volume v(Pos{kSide, kSide, kSide});
  std::vector<uint32_t> ids;
  for (int i = 0; i < palette; ++i)
    ids.push_back(v.store.intern(BlockState(fmt::format("minecraft:block_{}", i))));
  for (int32_t y = 0; y < kSide; ++y)
    for (int32_t z = 0; z < kSide; ++z)
      for (int32_t x = 0; x < kSide; ++x)
        v.store.set_cell(Pos{x, y, z}, ids[next_random(seed) % uint64_t(palette)], std::nullopt, true);
  return v;
}

void BM_ExportSponge256(benchmark::State& state) {
  App app("bench");
  app.document.volume = dense_build(50, 0x9E3779B97F4A7C15ull);
  size_t reply_bytes = 0;
  for (auto _ : state) {
    HttpResponse reply = app.export_response("format=sponge");
    if (reply.status != 200) state.SkipWithError("export failed");
    reply_bytes = reply.body.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_MB"] = double(reply_bytes) / 1e6;
}

// A jar of the client's shape: 1000 blockstates, 2000 models, 1000 textures.
std::string client_sized_jar() {
  testing::ZipBuilder zip;
  uint64_t seed = 77;
  for (int i = 0; i < 1000; ++i)
    zip.add(fmt::format("assets/minecraft/blockstates/block_{}.json", i),
            fmt::format(R"({{"variants": {{"facing=north": {{"model": "minecraft:block/b{}"}}}}}})", i));
  for (int i = 0; i < 2000; ++i)
    zip.add(
        fmt::format("assets/minecraft/models/block/b{}.json", i),
        fmt::format(
            R"({{"parent": "minecraft:block/cube_all", "textures": {{"all": "minecraft:block/t{}"}}}})", i));
  for (int i = 0; i < 1000; ++i) {
    std::string png(1200, '\0');
    for (char& c : png) c = char(next_random(seed));
    zip.add(fmt::format("assets/minecraft/textures/block/t{}.png", i), png);
  }
  return zip.bytes();
}

struct RestoreFolders {
  Path jars_only;
  Path with_build;
  ~RestoreFolders() {
    std::error_code ec;
    std::filesystem::remove_all(jars_only, ec);
    std::filesystem::remove_all(with_build, ec);
  }
};

const RestoreFolders& restore_folders() {
  static const RestoreFolders folders = [] {
    RestoreFolders f{bench_dir("restore-jars"), bench_dir("restore-build")};
    std::string jar = client_sized_jar();
    for (const Path& dir : {f.jars_only, f.with_build}) {
      std::filesystem::create_directories(dir / "jars");
      std::ofstream(dir / "jars" / "client.jar", std::ios::binary) << jar;
      std::ofstream(dir / "path.jar", std::ios::binary) << jar;
      LibraryFile lib;
      lib.jars = {{"client.jar", "jars/client.jar"}};
      lib.paths = {(dir / "path.jar").string()};
      if (!lib.save(posix_fs(), dir)) std::abort();
    }
    Volume build = dense_build(50, 12345);
    auto store = Autosave::open(posix_fs(), f.with_build / "autosave");
    if (!store || !store->save(build)) std::abort();
    return f;
  }();
  return folders;
}

void BM_Restore(benchmark::State& state) {
  const RestoreFolders& f = restore_folders();
  Path dir = state.range(0) ? f.with_build : f.jars_only;
  uint64_t blocks = 0;
  for (auto _ : state) {
    App app("bench");
    app.data_dir = dir;
    app.enable_persistence();
    if (app.warning) state.SkipWithError(app.warning->c_str());
    blocks = app.document.volume.store.count();
    state.PauseTiming();
    { App gone = std::move(app); }
    state.ResumeTiming();
  }
  state.counters["blocks"] = double(blocks);
}

// A Sponge file just under 64 MiB: `palette` states in every cell and random
// block-entity data until the file is about 63 MiB.
std::string make_big_sponge(int palette) {
  Volume v = dense_build(palette, 99);
  uint64_t seed = 4242;
  int32_t chests = 0;
  auto write = [&] {
    auto bytes = write_as(v, SchematicFormat::Sponge);
    if (!bytes) std::abort();
    return std::string(bytes->begin(), bytes->end());
  };
  std::string out = write();
  while (out.size() < (uint64_t(63) << 20)) {
    // Random bytes do not compress: add what is missing, then look again.
    uint64_t missing = (uint64_t(63) << 20) - out.size();
    for (uint64_t added = 0; added < missing; added += 4096, ++chests) {
      std::vector<int8_t> noise(4096);
      for (int8_t& b : noise) b = int8_t(next_random(seed));
      NbtCompound data{{"id", NbtValue(std::string("minecraft:chest"))},
                       {"Noise", NbtValue(std::move(noise))}};
      v.store.insert(Pos{chests % kSide, (chests / kSide) % kSide, chests / kSide / kSide},
                     PlacedBlock{BlockState("minecraft:chest"), std::move(data)});
    }
    out = write();
  }
  if (out.size() > (uint64_t(64) << 20)) std::abort();
  return out;
}

const std::string& big_sponge(int palette) {
  static std::map<int, std::string> files;
  auto it = files.find(palette);
  if (it == files.end()) it = files.emplace(palette, make_big_sponge(palette)).first;
  return it->second;
}

void BM_OpenSponge64MiB(benchmark::State& state) {
  const std::string& file = big_sponge(int(state.range(0)));
  Path dir = bench_dir("open");
  App app("bench");
  app.data_dir = dir;
  app.enable_persistence();
  AppRef shared = share_app(std::move(app));
  for (auto _ : state) {
    std::lock_guard<std::mutex> replacing(*shared->app.replace_lock);
    ReplaceStep step;
    {
      std::lock_guard<std::mutex> lock(shared->lock);
      step = shared->app.begin_open("name=big.schem", file);
    }
    while (std::holds_alternative<PendingSave>(step)) {
      PendingSave pending = std::move(std::get<PendingSave>(step));
      auto written = write_pending(pending);
      std::lock_guard<std::mutex> lock(shared->lock);
      step = shared->app.take_publish(std::move(pending), std::move(written));
    }
    if (std::get<HttpResponse>(step).status != 200) state.SkipWithError("open failed");
  }
  state.counters["file_MB"] = double(file.size()) / 1e6;
  std::shared_ptr<SaverSignal> signal = shared->app.saver;
  shared.reset();
  wait_saver_stopped(*signal, std::chrono::milliseconds(60000));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ExportSponge256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
// 256 states: a large build's palette; 4096: every chunk holds thousands of
// distinct states, the worst case for the chunk files.
BENCHMARK(BM_OpenSponge64MiB)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brindlex
