// Throughput of the NBT readers over a structure file with a large block list:
// the bounded stream parser over the uncompressed document, and over the
// gzipped document compared with zlib alone inflating the same member.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "nbtfile.h"
#include "nbtstream.h"
#include "platform/gzip.h"

namespace brindlex {
namespace {

class Out {
 public:
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void i32(int32_t v) {
    u16(static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void str(std::string_view s) {
    u16(static_cast<uint16_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  void named(uint8_t tag, std::string_view name) {
    u8(tag);
    str(name);
  }
};

// A structure document of about `target` bytes: a small palette and a block
// list walking a box, with one block in 64 carrying block-entity data.
std::vector<uint8_t> structure_doc(size_t target) {
  Out o;
  o.b.reserve(target + 4096);
  o.named(10, "");
  o.named(3, "DataVersion");
  o.i32(3955);
  o.named(9, "palette");
  o.u8(10);
  o.i32(16);
  for (int i = 0; i < 16; ++i) {
    o.named(8, "Name");
    o.str("minecraft:block_" + std::to_string(i));
    o.u8(0);
  }
  const size_t per_block = 36;  // state, pos and End; a few more with data
  const int32_t count = static_cast<int32_t>(target / (per_block + 1));
  o.named(9, "blocks");
  o.u8(10);
  o.i32(count);
  std::mt19937 rng(42);
  for (int32_t i = 0; i < count; ++i) {
    o.named(3, "state");
    o.i32(static_cast<int32_t>(rng() % 16));
    o.named(9, "pos");
    o.u8(3);
    o.i32(3);
    o.i32(i % 256);
    o.i32(i / 65536);
    o.i32((i / 256) % 256);
    if (i % 64 == 0) {
      o.named(10, "nbt");
      o.named(8, "id");
      o.str("minecraft:chest");
      o.u8(0);
    }
    o.u8(0);
  }
  o.u8(0);
  return o.b;
}

struct Fixture {
  std::vector<uint8_t> raw = structure_doc(100'000'000);
  std::vector<uint8_t> gz = gzip_compress(raw).value();
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The structure reader's road: root entries, blocks by read_blocks.
size_t read_structure(Parser p) {
  size_t blocks = 0;
  if (p.u8().value() != 10 || !p.string().ok()) std::abort();
  for (;;) {
    const uint8_t tag = p.u8().value();
    if (tag == 0) break;
    const std::string name = p.string().value();
    if (name == "blocks") {
      blocks = p.read_blocks(tag).value().size();
    } else if (name == "palette") {
      if (!p.read_compound_list(tag).ok()) std::abort();
    } else if (!p.skip(tag).ok()) {
      std::abort();
    }
  }
  return blocks;
}

void BM_ParserReadBlocksUncompressed(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_structure(Parser::over_bytes(f.raw)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_AssertBoundedUncompressed(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    if (!assert_bounded(f.raw).ok()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

// zlib alone: inflate the member into a buffer that already has room.
void BM_ZlibInflateOnly(benchmark::State& state) {
  const auto& f = fixture();
  std::vector<uint8_t> out(f.raw.size() + 1);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = const_cast<Bytef*>(f.gz.data());
    z.avail_in = static_cast<uInt>(f.gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    inflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_ParserReadBlocksGzip(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_structure(Parser::over_gzip(f.gz)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_AssertBoundedGzip(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    if (!assert_bounded(f.gz).ok()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_GzipDecompressWhole(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(gzip_decompress(f.gz).value().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_ReadNbtDocumentGzip(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_nbt_document(f.gz).value().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

BENCHMARK(BM_ParserReadBlocksUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssertBoundedUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibInflateOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParserReadBlocksGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssertBoundedGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GzipDecompressWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadNbtDocumentGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brindlex
