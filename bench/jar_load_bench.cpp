// Loading a jar the size of a game client jar (about 1000 blockstates, 2000
// models, 1000 textures and 20000 other entries, some 45 MB inflated): by path
// and from memory, beside the floor every load pays, one inflate of every
// entry (each entry is read whole to hold it to the size cap). Single thread.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../assets/tests/zip_builder.h"
#include "assets.h"
#include "platform/zip.h"

namespace brindlex {
namespace {

// The zip image in memory, the path of its copy on disk, and the sum of every entry's uncompressed
// size, which the inflate-only benchmark must match exactly.
struct Jar {
  std::string bytes;
  std::string path;
  uint64_t inflated = 0;
};

// One xorshift step that updates `seed` in place and returns it; a zero seed would stay zero, so
// every caller starts from a nonzero one.
uint64_t next(uint64_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  return seed;
}

// Bytes that deflate about as well as class files and JSON do.
std::string filler(uint64_t& seed, size_t size) {
  // Each word fits the 8-char rows with its terminator; `seed % 14` picks one of the 14.
  static constexpr char kWords[][8] = {"invoke", "Ljava/", "lang/", "String", "get",    "set",  "<init>",
                                       "this",   "value",  "field", "(I)V",   "Object", "list", "map"};
  std::string out;
  while (out.size() < size) {
    next(seed);
    out += kWords[seed % 14];
    out += char('A' + (seed >> 20) % 26);
  }
  // The loop can overshoot by one word and letter; trimming makes the entry exactly `size` bytes,
  // so `inflated` counts what is really stored.
  out.resize(size);
  return out;
}

// PNG bytes barely compress: random bytes of a small texture's size.
std::string noise(uint64_t& seed, size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = char(next(seed));
  return out;
}

const Jar& client_jar() {
  // Built on first call only; later calls, including the one in the exit handler, return this same
  // jar.
  static Jar* jar = [] {
    auto* j = new Jar;
    testing::ZipBuilder zip;
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto add = [&](const std::string& name, const std::string& data) {
      zip.add(name, data);
      j->inflated += data.size();
    };
    for (int i = 0; i < 1000; ++i) {
      std::string variants;
      for (int v = 0; v < 12; ++v)
        variants += fmt::format("{}\"facing={},half={}\": {{\"model\": \"minecraft:block/b{}_{}\"}}",
                                v ? ", " : "", v % 4, v / 4, i, v);
      add(fmt::format("assets/minecraft/blockstates/block_{}.json", i),
          fmt::format("{{\"variants\": {{{}}}}}", variants));
    }
    for (int i = 0; i < 2000; ++i)
      add(fmt::format("assets/minecraft/models/block/model_{}.json", i),
          fmt::format("{{\"parent\": \"minecraft:block/cube_all\", \"textures\": {{\"all\": "
                      "\"minecraft:block/t{}\"}}, "
                      "\"elements\": [{}]}}",
                      i, filler(seed, 200)));
    for (int i = 0; i < 1000; ++i)
      add(fmt::format("assets/minecraft/textures/block/t_{}.png", i), noise(seed, 1200));
    // Class entries of 1000 to 2999 bytes spread over 200 packages, the bulk of the jar's inflated
    // size.
    for (int i = 0; i < 20000; ++i)
      add(fmt::format("net/minecraft/pkg{}/Class{}.class", i % 200, i), filler(seed, 1000 + seed % 2000));
    j->bytes = zip.bytes();
    std::string tmpl = (std::filesystem::temp_directory_path() / "bxjarbench-XXXXXX").string();
    // mkstemp creates a unique file and rewrites the template to its name; the descriptor is
    // closed at once and the file is refilled through the stream.
    int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    std::ofstream(tmpl, std::ios::binary).write(j->bytes.data(), std::streamsize(j->bytes.size()));
    j->path = tmpl;
    // Removes the temporary jar when the process exits.
    std::atexit([] { std::remove(client_jar().path.c_str()); });
    return j;
  }();
  return *jar;
}

void report(benchmark::State& state, const Jar& jar) {
  state.counters["jar_bytes"] = double(jar.bytes.size());
  state.counters["inflated_bytes"] = double(jar.inflated);
}

void BM_LoadJarByPath(benchmark::State& state) {
  const Jar& jar = client_jar();
  for (auto _ : state) {
    auto pack = assets::load_jar_path(jar.path);
    // The jar holds 1000 blockstate files, so any other block count marks the load as failed.
    if (!pack.ok() || pack->blocks.size() != 1000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(pack);
  }
  report(state, jar);
}
BENCHMARK(BM_LoadJarByPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadJarFromMemory(benchmark::State& state) {
  const Jar& jar = client_jar();
  // A byte view over the jar's string, which stays alive as a static for the whole run.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(jar.bytes.data()), jar.bytes.size());
  for (auto _ : state) {
    auto pack = assets::load_jar_bytes("client.jar", bytes);
    if (!pack.ok() || pack->textures.size() != 1000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(pack);
  }
  report(state, jar);
}
BENCHMARK(BM_LoadJarFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: open the jar on disk and inflate every entry once, keeping nothing.
void BM_InflateEveryEntryOnce(benchmark::State& state) {
  const Jar& jar = client_jar();
  // One shared 64 KiB buffer; what is read into it is discarded and only the byte count kept.
  static uint8_t piece[64 * 1024];
  for (auto _ : state) {
    auto archive = ZipArchive::open_file(jar.path);
    if (!archive.ok()) {
      state.SkipWithError("open failed");
      break;
    }
    uint64_t total = 0;
    for (uint64_t i = 0; i < archive->entry_count(); ++i) {
      auto entry = archive->open(i);
      // An entry that will not open is skipped, which leaves `total` short and fails the check
      // below.
      if (!entry.ok()) continue;
      for (;;) {
        auto n = entry->read(piece, sizeof piece);
        if (!n.ok() || *n == 0) break;
        total += *n;
      }
    }
    // Every entry must inflate to exactly the bytes added in client_jar.
    if (total != jar.inflated) state.SkipWithError("short read");
  }
  report(state, jar);
}
BENCHMARK(BM_InflateEveryEntryOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brindlex
