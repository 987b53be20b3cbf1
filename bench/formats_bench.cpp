// Reading and writing the three schematic formats on large dense builds, and
// gzip inflation alone on the same files for scale.
//
// Fixtures (format_fixtures.h): Sponge and Litematica use the 256 x 256 x 256
// build, Create the 128 x 128 x 128 one; the Create limit benchmarks 16000000
// blocks with 20000 chests.
//
// BM_SpongeReadPeakRss reports the process's peak resident memory while one
// Sponge file is read (the peak is reset just before, so fixture building does
// not count); run it on its own for a clean figure:
//   build/formats_bench --benchmark_filter=PeakRss
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "format_fixtures.h"
#include "formats/create.h"
#include "formats/formats.h"
#include "formats/litematic.h"
#include "formats/sponge.h"
#include "peak_rss.h"
#include "platform/gzip.h"
#include "split.h"
#include "volume.h"

namespace brindlex {
namespace {

using bench::make_build;
using bench::make_create_limit_build;

struct Files {
  std::vector<uint8_t> sponge, litematic, create;
};

// Built once per process: the two fixtures are made, written, and dropped.
const Files& files() {
  static const Files f = [] {
    Files out;
    {
      auto big = make_build(256);
      out.sponge = *write_as(*big, SchematicFormat::Sponge);
      out.litematic = *write_as(*big, SchematicFormat::Litematic);
    }
    {
      auto small = make_build(128);
      out.create = *write_as(*small, SchematicFormat::Create);
    }
    malloc_trim(0);
    return out;
  }();
  return f;
}

const Volume& build_of(int32_t side) {
  static std::unique_ptr<Volume> big, small;
  auto& slot = side == 256 ? big : small;
  if (!slot) slot = make_build(side);
  return *slot;
}

void read_bench(benchmark::State& state, const std::vector<uint8_t>& bytes, SchematicFormat format) {
  for (auto _ : state) {
    auto v = read_as(bytes, format);
    if (!v.ok()) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.counters["file_MB"] = double(bytes.size()) / 1e6;
}

void write_bench(benchmark::State& state, int32_t side, SchematicFormat format) {
  const Volume& v = build_of(side);
  size_t size = 0;
  for (auto _ : state) {
    auto bytes = write_as(v, format);
    if (!bytes.ok()) {
      state.SkipWithError(bytes.error().display().c_str());
      break;
    }
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["file_MB"] = double(size) / 1e6;
}

void BM_SpongeRead256(benchmark::State& s) { read_bench(s, files().sponge, SchematicFormat::Sponge); }
void BM_SpongeWrite256(benchmark::State& s) { write_bench(s, 256, SchematicFormat::Sponge); }
void BM_LitematicRead256(benchmark::State& s) {
  read_bench(s, files().litematic, SchematicFormat::Litematic);
}
void BM_LitematicWrite256(benchmark::State& s) { write_bench(s, 256, SchematicFormat::Litematic); }
void BM_CreateRead128(benchmark::State& s) { read_bench(s, files().create, SchematicFormat::Create); }
void BM_CreateWrite128(benchmark::State& s) { write_bench(s, 128, SchematicFormat::Create); }

// A Create file of 16000000 blocks, the most the format holds, with 20000
// block entities.
void BM_CreateWriteLimit(benchmark::State& state) {
  static std::unique_ptr<Volume> v = make_create_limit_build();
  size_t size = 0;
  for (auto _ : state) {
    auto bytes = create::write(*v, std::nullopt);
    if (!bytes.ok()) {
      state.SkipWithError(bytes.error().display().c_str());
      break;
    }
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["file_MB"] = double(size) / 1e6;
}

// A split export of the 128 build into parts of at most 1 MB.
void BM_SplitCreate128(benchmark::State& state) {
  const Volume& v = build_of(128);
  size_t parts = 0;
  for (auto _ : state) {
    auto files = split_create(v, "bench", 1 << 20);
    if (!files.ok()) {
      state.SkipWithError(files.error().display().c_str());
      break;
    }
    parts = files->size();
    benchmark::DoNotOptimize(files);
  }
  state.counters["parts"] = double(parts);
}

// Inflation alone: zlib streaming (what the stream parser uses) and
// whole-buffer libdeflate (what the whole-document readers use).
void inflate_bench(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  bool whole = state.range(0) == 1;
  size_t out = 0;
  for (auto _ : state) {
    if (whole) {
      auto r = gzip_decompress(bytes);
      if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        break;
      }
      out = r->size();
      benchmark::DoNotOptimize(r);
    } else {
      GzipDecoder d(bytes);
      std::vector<uint8_t> buf(1 << 16);
      size_t total = 0;
      for (;;) {
        auto n = d.read(buf.data(), buf.size());
        if (!n.ok() || *n == 0) break;
        total += *n;
      }
      out = total;
      benchmark::DoNotOptimize(total);
    }
  }
  state.counters["inflated_MB"] = double(out) / 1e6;
  state.SetLabel(whole ? "libdeflate whole buffer" : "zlib streaming");
}
void BM_InflateSponge256(benchmark::State& s) { inflate_bench(s, files().sponge); }
void BM_InflateLitematic256(benchmark::State& s) { inflate_bench(s, files().litematic); }
void BM_InflateCreate128(benchmark::State& s) { inflate_bench(s, files().create); }

void BM_SpongeReadPeakRss(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = files().sponge;
  bench::RssFigures rss;
  for (auto _ : state) {
    rss = bench::measure_peak_rss([&] {
      auto v = read_as(bytes, SchematicFormat::Sponge);
      benchmark::DoNotOptimize(v);
    });
  }
  state.counters["peak_rss_MB"] = rss.peak_mib;
  state.counters["rss_before_MB"] = rss.before_mib;  // the process with the three test files held
}

// Peak resident memory of that write beyond the build itself (the peak is
// reset just before). Run it on its own for a clean figure.
void BM_CreateWriteLimitPeakRss(benchmark::State& state) {
  static std::unique_ptr<Volume> v = make_create_limit_build();
  double file_mb = 0;
  bench::RssFigures rss;
  std::optional<std::string> failed;
  for (auto _ : state) {
    rss = bench::measure_peak_rss([&] {
      auto bytes = create::write(*v, std::nullopt);
      benchmark::DoNotOptimize(bytes);
      if (bytes.ok()) {
        file_mb = double(bytes->size()) / 1048576.0;
      } else {
        failed = bytes.error().display();
      }
    });
    if (failed) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
  state.counters["peak_rss_MB"] = rss.peak_mib;
  state.counters["rss_before_MB"] = rss.before_mib;
  state.counters["file_MiB"] = file_mb;
}

BENCHMARK(BM_SpongeRead256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SpongeWrite256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LitematicRead256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LitematicWrite256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CreateRead128)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CreateWrite128)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CreateWriteLimit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CreateWriteLimitPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SplitCreate128)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InflateSponge256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateLitematic256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateCreate128)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpongeReadPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brindlex
