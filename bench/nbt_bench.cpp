// Throughput of the NBT readers over a structure file with a large block list:
// the bounded stream parser over the uncompressed document, and over the
// gzipped document compared with zlib alone inflating the same member.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "nbtfile.h"
#include "nbtstream.h"
#include "platform/gzip.h"

namespace brindlex {
namespace {

// Out appends NBT values to b in big-endian order: u16 writes the high byte first, i32 writes its
// high then low u16, str writes a 16-bit length then the bytes, and named writes a tag byte then
// its name; for example i32(16) appends 00 00 00 10.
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
    // The length is narrowed to 16 bits, so every string passed here must be shorter than 65536
    // bytes.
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
  // The root compound has an empty name and is closed by the End byte written last.
  o.named(10, "");
  o.named(3, "DataVersion");
  o.i32(3955);
  o.named(9, "palette");
  // A list holds its element tag and then an int count, here 16 compounds, each closed by the End
  // byte inside the loop.
  o.u8(10);
  o.i32(16);
  for (int i = 0; i < 16; ++i) {
    o.named(8, "Name");
    o.str("minecraft:block_" + std::to_string(i));
    o.u8(0);
  }
  const size_t per_block = 36;  // state, pos and End; a few more with data
  // Dividing by 37 rather than 36 leaves room for the nbt compound (29 bytes every 64 blocks,
  // about 0.45 a block); for a target of 100,000,000 this gives 2,702,702 blocks, about 98.5 MB.
  const int32_t count = static_cast<int32_t>(target / (per_block + 1));
  o.named(9, "blocks");
  o.u8(10);
  o.i32(count);
  std::mt19937 rng(42);
  for (int32_t i = 0; i < count; ++i) {
    o.named(3, "state");
    // The state indexes one of the 16 palette entries.
    o.i32(static_cast<int32_t>(rng() % 16));
    o.named(9, "pos");
    o.u8(3);
    o.i32(3);
    // The pos list is x, y, z with x = i % 256, y = i / 65536 and z = (i / 256) % 256, so x runs
    // fastest, then z, then y; i = 70000 gives (112, 1, 17).
    o.i32(i % 256);
    o.i32(i / 65536);
    o.i32((i / 256) % 256);
    // Every 64th block carries a compound named nbt holding an id string; the End byte after the
    // string closes that compound and the next one closes the block.
    if (i % 64 == 0) {
      o.named(10, "nbt");
      o.named(8, "id");
      o.str("minecraft:chest");
      o.u8(0);
    }
    o.u8(0);
  }
  // Closes the root; the blocks list itself needs no End byte since its count was written up
  // front.
  o.u8(0);
  return o.b;
}

// A Sponge-like document of about 100 MB: block data in byte arrays (as
// varints, mostly one byte each), a long array, and a small palette.
std::vector<uint8_t> array_doc() {
  Out o;
  o.named(10, "");
  o.named(10, "Schematic");
  // A compound mapping 200 names to int ids, closed by the End byte after the loop.
  o.named(10, "Palette");
  for (int i = 0; i < 200; ++i) {
    o.named(3, "minecraft:block_" + std::to_string(i));
    o.i32(i);
  }
  o.u8(0);
  std::mt19937 rng(7);
  for (int a = 0; a < 3; ++a) {
    // Three byte arrays of 32,000,000 bytes each make up most of the document.
    o.named(7, "Data" + std::to_string(a));
    const int32_t n = 32'000'000;
    o.i32(n);
    // Runs of one state, as builds have: long runs compress well, as in real files.
    uint8_t v = 0;
    for (int32_t i = 0; i < n; ++i) {
      // About one byte in 16 starts a new run, so runs average 16 bytes; values stay below 120,
      // under 128, so each byte would read as a one-byte varint.
      if (rng() % 16 == 0) v = static_cast<uint8_t>(rng() % 120);
      o.u8(v);
    }
  }
  // A long array of 500,000 longs, each written as two ints: the high half random, the low half
  // below 4.
  o.named(12, "States");
  o.i32(500'000);
  for (int i = 0; i < 500'000; ++i) {
    o.i32(static_cast<int32_t>(rng()));
    o.i32(static_cast<int32_t>(rng() % 4));
  }
  o.u8(0);
  // The first End closes Schematic, the second the root.
  o.u8(0);
  return o.b;
}

// A Litematica-like document: block states packed in one long array of 64 MiB.
std::vector<uint8_t> long_array_doc() {
  Out o;
  o.named(10, "");
  o.named(12, "BlockStates");
  // 8 << 20 is 8,388,608 longs, each written as two ints, so the payload is 64 MiB.
  const int32_t n = 8 << 20;
  o.i32(n);
  std::mt19937 rng(11);
  for (int32_t i = 0; i < 2 * n; ++i) o.i32(static_cast<int32_t>(rng()));
  o.u8(0);
  return o.b;
}

struct Fixture {
  std::vector<uint8_t> raw = structure_doc(100'000'000);
  // Members are initialised in declaration order, so raw and arrays_raw exist before their gzip
  // members are built from them.
  std::vector<uint8_t> gz = gzip_compress(raw).value();
  std::vector<uint8_t> arrays_raw = array_doc();
  std::vector<uint8_t> arrays_gz = gzip_compress(arrays_raw).value();
  std::vector<uint8_t> long_raw = long_array_doc();
};

const Fixture& fixture() {
  // Built on the first call and shared by every benchmark; each benchmark calls fixture() before
  // its timed loop, so building stays out of the figures.
  static const Fixture f;
  return f;
}

// The structure reader's road: root entries, blocks by read_blocks.
size_t read_structure(Parser p) {
  size_t blocks = 0;
  // The document must start with a compound tag (10); its name is read and dropped.
  if (p.u8().value() != 10 || !p.string().ok()) std::abort();
  for (;;) {
    const uint8_t tag = p.u8().value();
    // Tag 0 ends the root compound.
    if (tag == 0) break;
    const std::string name = p.string().value();
    if (name == "blocks") {
      // read_blocks is handed the entry's tag byte; only the number of blocks is kept.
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
  // Bytes are counted as the uncompressed size, as in every benchmark here, so throughput compares
  // across raw and gzip readers.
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
void zlib_only(benchmark::State& state, const std::vector<uint8_t>& gz, size_t raw_size) {
  // The output buffer is made once, with one spare byte, so after the first iteration its pages
  // are already mapped, unlike in zlib_fresh.
  std::vector<uint8_t> out(raw_size + 1);
  for (auto _ : state) {
    z_stream z{};
    // Adding 16 to MAX_WBITS makes zlib expect a gzip wrapper rather than a zlib one.
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // The whole member is inflated in one call; any result other than Z_STREAM_END aborts.
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    inflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_size));
}

// zlib alone as a program reading one file meets it: the output buffer is
// new (not zeroed) for each file, so its first touch is part of the cost.
void zlib_fresh(benchmark::State& state, const std::vector<uint8_t>& gz, size_t raw_size) {
  for (auto _ : state) {
    // new without () leaves the bytes uninitialised, so inflate makes the first touch of each
    // page.
    std::unique_ptr<uint8_t[]> out(new uint8_t[raw_size + 1]);
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = out.get();
    z.avail_out = static_cast<uInt>(raw_size + 1);
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    inflateEnd(&z);
    // Keeps the buffer, and so the inflate writes into it, from being optimised away.
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_size));
}

void BM_ZlibInflateOnly(benchmark::State& state) { zlib_only(state, fixture().gz, fixture().raw.size()); }
void BM_ZlibInflateFreshBuffer(benchmark::State& state) {
  zlib_fresh(state, fixture().gz, fixture().raw.size());
}
void BM_ZlibInflateFreshBufferArrays(benchmark::State& state) {
  zlib_fresh(state, fixture().arrays_gz, fixture().arrays_raw.size());
}
void BM_ZlibInflateOnlyArrays(benchmark::State& state) {
  zlib_only(state, fixture().arrays_gz, fixture().arrays_raw.size());
}

void BM_ParserReadBlocksGzip(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_structure(Parser::over_gzip(f.gz)));
  // Counted against the uncompressed size even though the parser reads the gzip member.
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

void BM_GzipDecompressWholeArrays(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(gzip_decompress(f.arrays_gz).value().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.arrays_raw.size()));
}

// The value reader alone over the inflated documents: what read_nbt_document
// adds to inflation besides its bounds pre-pass.
void BM_NbtValuesUncompressed(benchmark::State& state) {
  const auto& f = fixture();
  // kNbtMaxSequence is the limit handed to read_nbt for sequences.
  for (auto _ : state) benchmark::DoNotOptimize(read_nbt(f.raw, kNbtMaxSequence).value().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_NbtValuesArraysUncompressed(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_nbt(f.arrays_raw, kNbtMaxSequence).value().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.arrays_raw.size()));
}

void BM_NbtValuesLongArrayUncompressed(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_nbt(f.long_raw, kNbtMaxSequence).value().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.long_raw.size()));
}

void BM_ReadNbtDocumentGzip(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_nbt_document(f.gz).value().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_ReadNbtDocumentArraysGzip(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_nbt_document(f.arrays_gz).value().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.arrays_raw.size()));
}

void BM_AssertBoundedArraysGzip(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    if (!assert_bounded(f.arrays_gz).ok()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.arrays_raw.size()));
}

// Benchmarks run in this order; real time is reported since the work is timed by wall clock.
BENCHMARK(BM_ParserReadBlocksUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssertBoundedUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibInflateOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibInflateFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParserReadBlocksGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssertBoundedGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GzipDecompressWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadNbtDocumentGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibInflateOnlyArrays)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibInflateFreshBufferArrays)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssertBoundedArraysGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadNbtDocumentArraysGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GzipDecompressWholeArrays)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NbtValuesUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NbtValuesArraysUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NbtValuesLongArrayUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brindlex
