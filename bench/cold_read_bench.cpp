// Cold reads of the three schematic formats against the inflate floor, each
// measured in a process of its own: the time of the first read in a fresh
// process, and that process's peak resident memory (the file's bytes
// included). The floor is libdeflate's whole-buffer gzip decompression of the
// same file bytes, measured the same way (its peak is the file plus the
// inflated bytes).
//
// The fixture files are written once into BRINDLEX_BENCH_FIXTURE_DIR (default:
// "cold-read-fixtures" beside this program) and reused; point two builds at
// one directory to compare them on the same bytes:
//   BRINDLEX_BENCH_FIXTURE_DIR=/tmp/fx build/release/cold_read_bench
//
// Each benchmark iteration starts this program again with
// BRINDLEX_COLD_READ=<what>:<fixture>, which does the one measurement, prints
// it, and exits before the benchmark runner starts.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format_fixtures.h"
#include "formats/formats.h"
#include "peak_rss.h"

namespace brindlex {
namespace {

struct Fixture {
  const char* name;
  SchematicFormat format;
};
// Sponge and Litematica: the 256-cube build; Create: the 128-cube build and
// the largest build the format holds (16000000 blocks).
constexpr Fixture kFixtures[] = {{"sponge256", SchematicFormat::Sponge},
                                 {"litematic256", SchematicFormat::Litematic},
                                 {"create128", SchematicFormat::Create},
                                 {"create_limit", SchematicFormat::Create}};

std::filesystem::path self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::filesystem::path fixture_dir() {
  if (const char* dir = std::getenv("BRINDLEX_BENCH_FIXTURE_DIR")) return dir;
  return self_path().parent_path() / "cold-read-fixtures";
}

std::vector<uint8_t> load(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes the fixture files that are missing (each through a temporary name,
// so a half-written file is never taken for a fixture).
bool ensure_fixtures() {
  const auto dir = fixture_dir();
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const Volume& v, SchematicFormat f) {
    const auto path = dir / (std::string(name) + ".bin");
    if (std::filesystem::exists(path)) return true;
    auto bytes = write_as(v, f);
    if (!bytes.ok()) {
      std::fprintf(stderr, "cannot write fixture %s: %s\n", name, bytes.error().display().c_str());
      return false;
    }
    const auto tmp = dir / (std::string(name) + ".tmp");
    std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::filesystem::rename(tmp, path);
    return true;
  };
  auto missing = [&](const char* name) {
    return !std::filesystem::exists(dir / (std::string(name) + ".bin"));
  };
  if (missing("sponge256") || missing("litematic256")) {
    auto v = bench::make_build(256);
    if (!put("sponge256", *v, SchematicFormat::Sponge) ||
        !put("litematic256", *v, SchematicFormat::Litematic))
      return false;
  }
  if (missing("create128") && !put("create128", *bench::make_build(128), SchematicFormat::Create))
    return false;
  if (missing("create_limit") &&
      !put("create_limit", *bench::make_create_limit_build(), SchematicFormat::Create))
    return false;
  return true;
}

const Fixture* fixture_named(const std::string& name) {
  for (const Fixture& f : kFixtures)
    if (name == f.name) return &f;
  return nullptr;
}

// ---------------------------------------------------------------------------
// The measuring process.

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_mib() { return double(bench::status_kb("VmHWM:")) / 1024.0; }

// what: "read" (one read), "floor" (libdeflate alone), or "repeat" (three
// reads one after the other, each dropped before the next). Prints one line
// per measurement: seconds and the peak resident MiB so far.
int run_child(const std::string& spec) {
  const auto colon = spec.find(':');
  const std::string what = spec.substr(0, colon);
  const Fixture* f = fixture_named(spec.substr(colon + 1));
  if (!f) return 2;
  const std::vector<uint8_t> bytes = load(fixture_dir() / (std::string(f->name) + ".bin"));
  if (bytes.size() < 18) return 2;
  if (what == "floor") {
    const uint8_t* t = bytes.data() + bytes.size() - 4;
    const size_t size = t[0] | size_t{t[1]} << 8 | size_t{t[2]} << 16 | size_t{t[3]} << 24;
    const auto t0 = std::chrono::steady_clock::now();
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<uint8_t> out(size);
    size_t got = 0;
    const auto r = libdeflate_gzip_decompress(d, bytes.data(), bytes.size(), out.data(), out.size(), &got);
    libdeflate_free_decompressor(d);
    const double s = seconds_since(t0);
    if (r != LIBDEFLATE_SUCCESS || got != size) return 3;
    benchmark::DoNotOptimize(out.data());
    std::printf("%.9f %.3f\n", s, peak_mib());
    return 0;
  }
  const int reads = what == "repeat" ? 3 : 1;
  for (int i = 0; i < reads; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto v = read_as(bytes, f->format);
    const double s = seconds_since(t0);
    if (!v.ok()) {
      std::fprintf(stderr, "read failed: %s\n", v.error().display().c_str());
      return 3;
    }
    std::printf("%.9f %.3f\n", s, peak_mib());
  }
  return 0;
}

// Runs before the benchmark runner: a measuring process never reaches it.
[[maybe_unused]] const bool kIsChild = [] {
  const char* spec = std::getenv("BRINDLEX_COLD_READ");
  if (!spec) return false;
  std::fflush(stdout);
  std::exit(run_child(spec));
}();

// ---------------------------------------------------------------------------
// The benchmarks: each iteration is one fresh process.

struct Sample {
  double seconds = 0;
  double peak = 0;
};

// The measurements of one child run, or none when it failed.
std::vector<Sample> measure(const std::string& spec) {
  const std::string cmd = "BRINDLEX_COLD_READ='" + spec + "' '" + self_path().string() + "'";
  std::vector<Sample> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  Sample s;
  while (std::fscanf(p, "%lf %lf", &s.seconds, &s.peak) == 2) out.push_back(s);
  if (pclose(p) != 0) out.clear();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One read and one floor measurement per iteration, interleaved; the
// counters are medians over the iterations, the ratios those of the medians.
void BM_ColdReadVsFloor(benchmark::State& state) {
  const Fixture& f = kFixtures[state.range(0)];
  if (!ensure_fixtures()) {
    state.SkipWithError("cannot write the fixture files");
    return;
  }
  std::vector<double> read_s, read_peak, floor_s, floor_peak;
  for (auto _ : state) {
    auto floor = measure(std::string("floor:") + f.name);
    auto read = measure(std::string("read:") + f.name);
    if (floor.size() != 1 || read.size() != 1) {
      state.SkipWithError("a measuring process failed");
      return;
    }
    state.SetIterationTime(read[0].seconds);
    read_s.push_back(read[0].seconds);
    read_peak.push_back(read[0].peak);
    floor_s.push_back(floor[0].seconds);
    floor_peak.push_back(floor[0].peak);
  }
  const double r = median(read_s), fl = median(floor_s), rp = median(read_peak), fp = median(floor_peak);
  state.counters["read_ms"] = r * 1e3;
  state.counters["floor_ms"] = fl * 1e3;
  state.counters["x_floor"] = fl > 0 ? r / fl : 0;
  state.counters["read_peak_MiB"] = rp;
  state.counters["floor_peak_MiB"] = fp;
  state.counters["peak_x_floor"] = fp > 0 ? rp / fp : 0;
  state.SetLabel(f.name);
}

// Three reads of one file in one process: the peak after each.
void BM_RepeatedReadPeak(benchmark::State& state) {
  const Fixture& f = kFixtures[state.range(0)];
  if (!ensure_fixtures()) {
    state.SkipWithError("cannot write the fixture files");
    return;
  }
  std::vector<Sample> last;
  for (auto _ : state) {
    last = measure(std::string("repeat:") + f.name);
    if (last.size() != 3) {
      state.SkipWithError("a measuring process failed");
      return;
    }
    state.SetIterationTime(last[0].seconds + last[1].seconds + last[2].seconds);
  }
  for (size_t i = 0; i < last.size(); ++i)
    state.counters["peak" + std::to_string(i + 1) + "_MiB"] = last[i].peak;
  state.SetLabel(f.name);
}

BENCHMARK(BM_ColdReadVsFloor)
    ->DenseRange(0, 3)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedReadPeak)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex
