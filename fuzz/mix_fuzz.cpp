// Weighted-mix numerics on arbitrary numbers: nothing may crash or hit
// undefined behaviour (the sanitizer build checks float-to-integer
// conversions), and the row picker must agree with the per-cell pick and the
// per-point noise sample on every input, on both of its paths.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "mix.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  template <class T>
  T take() {
    T v{};
    if (at + sizeof(T) <= size) {
      std::memcpy(&v, data + at, sizeof(T));
      at += sizeof(T);
    } else {
      at = size;
    }
    return v;
  }
};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  Input in{data, size};
  const uint8_t flags = in.take<uint8_t>();
  const MixMode mode = (flags & 1) ? MixMode::Clumpy : MixMode::Sprinkled;
  const uint64_t seed = in.take<uint64_t>();
  const double scale = in.take<double>();
  const size_t count = in.take<uint8_t>() % 24;
  std::vector<double> weights;
  for (size_t n = 0; n < count; ++n) weights.push_back(in.take<double>());
  Pos start{in.take<int32_t>(), in.take<int32_t>(), in.take<int32_t>()};
  // Keep the row inside the 32-bit range.
  const size_t width = 1 + in.take<uint8_t>() % 40;
  if (start.x > INT32_MAX - int32_t(width)) start.x = INT32_MAX - int32_t(width);

  (void)MixMode::parse(std::string_view(reinterpret_cast<const char*>(data), std::min<size_t>(size, 16)));

  // Valid weights give ordered running sums; raw weights give arbitrary lists
  // (only the generic scan may answer those).
  std::vector<double> sums;
  auto normalized = normalize_weights(weights);
  sums = (flags & 2) || !normalized.ok() ? weights : cumulative(*normalized);

  MixField field(seed);
  for (auto level : {MixRowPicker::Vector::None, MixRowPicker::Vector::Avx2, MixRowPicker::Vector::Avx512}) {
    MixRowPicker picker(field, mode, sums, scale, level);
    std::vector<uint32_t> row(width);
    picker.pick_row(start, row);
    for (size_t n = 0; n < width; ++n) {
      Pos p{int32_t(int64_t(start.x) + int64_t(n)), start.y, start.z};
      require(row[n] == field.index(mode, sums, p, scale));
    }
  }

  // Arbitrary sample points, four at a time so the vector path runs.
  std::vector<double> xs, ys, zs;
  while (in.at + 24 <= in.size && xs.size() < 64) {
    xs.push_back(in.take<double>());
    ys.push_back(in.take<double>());
    zs.push_back(in.take<double>());
  }
  std::vector<double> out(xs.size());
  for (auto level : {MixRowPicker::Vector::Avx2, MixRowPicker::Vector::Avx512}) {
    MixRowPicker picker(field, mode, sums, 1.0, level);
    picker.sample_many(xs, ys, zs, out);
    for (size_t n = 0; n < xs.size(); ++n) {
      double want = field.sample(xs[n], ys[n], zs[n]);
      if (std::isnan(want)) {
        require(std::isnan(out[n]));
      } else {
        require(std::memcmp(&want, &out[n], sizeof want) == 0);
      }
    }
  }
  return 0;
}
