// Reading and writing the three schematic formats on large dense builds, and
// gzip inflation alone on the same files for scale.
//
// Fixtures (format_fixtures.h): every cell filled, states drawn by a fixed
// pseudo-random sequence over a 50-state palette (the worst case for
// compression), and 10000 chests holding a small item list. Sponge and
// Litematica use the 256 x 256 x 256 build, Create the 128 x 128 x 128 one;
// the Create limit benchmarks 16000000 blocks with 20000 chests. Each write
// benchmark fails when the file's document differs from the one the writers
// have always made of its build.
//
// The Sponge and Litematica writers are held to libdeflate compressing their
// own document at level 6 (BM_*DeflateFloor256): compare a writer's time with
// its floor's in the same run.
//
// BM_SpongeReadPeakRss reports the process's peak resident memory while one
// Sponge file is read (the peak is reset just before, so fixture building does
// not count); run it on its own for a clean figure:
//   build/formats_bench --benchmark_filter=PeakRss
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// A document before compression as its CRC-32 and length.
std::string document_digest(const std::vector<uint8_t>& file) {
  auto raw = gzip_decompress(file);
  if (!raw.ok()) return raw.error();
  return fmt::format("{:08x}-{}", crc32(0, raw->data(), static_cast<uInt>(raw->size())), raw->size());
}

// Fails the benchmark when the last file written is not the document the
// writers have always made of this build (`expected`, its digest).
void check_file(benchmark::State& state, const std::vector<uint8_t>& file, std::string_view expected) {
  const std::string digest = document_digest(file);
  if (digest != expected) {
    state.SkipWithError(fmt::format("the file's document is {}, not {} as before", digest, expected).c_str());
  }
}

void write_bench(benchmark::State& state, int32_t side, SchematicFormat format, std::string_view expected) {
  const Volume& v = build_of(side);
  std::vector<uint8_t> file;
  for (auto _ : state) {
    auto bytes = write_as(v, format);
    if (!bytes.ok()) {
      state.SkipWithError(bytes.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes);
    file = std::move(bytes).value();
  }
  state.counters["file_MB"] = double(file.size()) / 1e6;
  check_file(state, file, expected);
}

// The floor a writer is held to: libdeflate at level 6 (the level every file
// is written at) compressing the writer's own NBT bytes, which are the
// writer's file inflated. The compressor and the output buffer are made
// once, outside the timing.
void deflate_floor_bench(benchmark::State& state, const std::vector<uint8_t>& file) {
  auto raw = gzip_decompress(file);
  if (!raw.ok()) {
    state.SkipWithError(raw.error().c_str());
    return;
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(kGzipLevel);
  std::vector<uint8_t> out(libdeflate_gzip_compress_bound(c, raw->size()));
  size_t n = 0;
  for (auto _ : state) {
    n = libdeflate_gzip_compress(c, raw->data(), raw->size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  libdeflate_free_compressor(c);
  if (n != file.size()) state.SkipWithError("the floor's member differs in size from the writer's file");
  state.counters["raw_MB"] = double(raw->size()) / 1e6;
  state.counters["file_MB"] = double(n) / 1e6;
}

void BM_SpongeRead256(benchmark::State& s) { read_bench(s, files().sponge, SchematicFormat::Sponge); }
void BM_SpongeWrite256(benchmark::State& s) {
  write_bench(s, 256, SchematicFormat::Sponge, "6c7adb51-18636746");
}
void BM_SpongeDeflateFloor256(benchmark::State& s) { deflate_floor_bench(s, files().sponge); }
void BM_LitematicRead256(benchmark::State& s) {
  read_bench(s, files().litematic, SchematicFormat::Litematic);
}
void BM_LitematicWrite256(benchmark::State& s) {
  write_bench(s, 256, SchematicFormat::Litematic, "4a389211-14383294");
}
void BM_LitematicDeflateFloor256(benchmark::State& s) { deflate_floor_bench(s, files().litematic); }
void BM_CreateRead128(benchmark::State& s) { read_bench(s, files().create, SchematicFormat::Create); }
void BM_CreateWrite128(benchmark::State& s) {
  write_bench(s, 128, SchematicFormat::Create, "71b1e3fa-77116574");
}

// A Create file of 16000000 blocks, the most the format holds, with 20000
// block entities.
void BM_CreateWriteLimit(benchmark::State& state) {
  static std::unique_ptr<Volume> v = make_create_limit_build();
  std::vector<uint8_t> file;
  for (auto _ : state) {
    auto bytes = create::write(*v, std::nullopt);
    if (!bytes.ok()) {
      state.SkipWithError(bytes.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes);
    file = std::move(bytes).value();
  }
  state.counters["file_MB"] = double(file.size()) / 1e6;
  check_file(state, file, "fe477b26-579241046");
}

// A split export into parts of at most 1 MB: of the 128 build, whose parts
// start on chunk boundaries, and of a 120 build, whose parts do not.
void split_bench(benchmark::State& state, const Volume& v) {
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
void BM_SplitCreate128(benchmark::State& s) { split_bench(s, build_of(128)); }
void BM_SplitCreate120(benchmark::State& s) {
  static std::unique_ptr<Volume> v = make_build(120);
  split_bench(s, *v);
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
BENCHMARK(BM_SpongeDeflateFloor256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LitematicRead256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LitematicWrite256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LitematicDeflateFloor256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CreateRead128)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CreateWrite128)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CreateWriteLimit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CreateWriteLimitPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SplitCreate128)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SplitCreate120)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InflateSponge256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateLitematic256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateCreate128)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpongeReadPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brindlex
