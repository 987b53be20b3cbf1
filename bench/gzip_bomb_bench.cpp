// Refusing gzip bombs: the time and the peak resident memory of each reader
// refusing about 2 MB of gzip that inflates to 2 GiB, twice the bound.
//   zeros  - zeros only: the root is not a compound
//   array  - a valid root whose first entry declares a byte array of
//            2147483647 entries
// and two members whose document is valid and followed by zeros past the
// bound, which must be inflated to the bound to be refused:
//   tail   - a small document, then zeros
//   large  - a 1 MiB document (past the part checked as it streams in),
//            then zeros
// Counters: peak_rss_MiB (the peak is reset just before each read, so the
// process's own size is included but fixtures built earlier are not) and
// rss_before_MiB. Run on its own for clean figures:
//   build/gzip_bomb_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "../core/tests/gzip_bomb.h"
#include "formats/formats.h"
#include "nbtfile.h"
#include "peak_rss.h"
#include "platform/gzip.h"

namespace brindlex {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes& bomb(int which) {
  static const Bytes zeros = testing::zeros_bomb();
  static const Bytes array = testing::array_bomb();
  static const Bytes tail = [] {
    const uint8_t head[] = {10, 0, 0, 3, 0, 1, 'i', 0, 0, 0, 7, 0};
    return testing::gzip_bomb(head, kGzipMaxInflated + 1);
  }();
  static const Bytes large = [] {
    Bytes head = {10, 0, 0, 7, 0, 1, 'a', 0x00, 0x10, 0x00, 0x00};  // 1048576 bytes
    head.resize(head.size() + (size_t{1} << 20), 1);
    head.push_back(0);
    return testing::gzip_bomb(head, kGzipMaxInflated + 1);
  }();
  switch (which) {
    case 0:
      return zeros;
    case 1:
      return array;
    case 2:
      return tail;
    default:
      return large;
  }
}

// Reader: 0 read_nbt_document, 1 .schem, 2 .litematic, 3 .nbt, 4 sniffed.
bool refuse(const Bytes& bytes, int reader) {
  if (reader == 0) return !read_nbt_document(bytes).ok();
  constexpr std::optional<std::string_view> kNames[] = {std::nullopt, "a.schem", "a.litematic", "a.nbt",
                                                        std::nullopt};
  return !read_bytes(bytes, kNames[reader]).ok();
}

void BM_RefuseBomb(benchmark::State& state) {
  const Bytes& bytes = bomb(static_cast<int>(state.range(0)));
  const int reader = static_cast<int>(state.range(1));
  double peak = 0, before = 0;
  for (auto _ : state) {
    bool refused = false;
    const auto rss = bench::measure_peak_rss([&] { refused = refuse(bytes, reader); });
    if (!refused) state.SkipWithError("the bomb was not refused");
    peak = std::max(peak, rss.peak_mib);
    before = rss.before_mib;
  }
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rss_before_MiB"] = before;
  state.counters["gzip_KiB"] = double(bytes.size()) / 1024.0;
}

BENCHMARK(BM_RefuseBomb)
    ->ArgNames({"bomb", "reader"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseBomb)
    ->ArgNames({"bomb", "reader"})
    ->ArgsProduct({{2, 3}, {0, 1, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace brindlex
