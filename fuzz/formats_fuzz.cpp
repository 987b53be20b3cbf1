// Schematic reading over arbitrary bytes: the first byte picks the file name
// handed to read_bytes (none, or one ending of each format, by its low two
// bits) and whether the rest is gzipped first (bit 2), so that documents of
// any shape also reach the readers' gzip roads; the rest is the file. Any
// input must give a build or a CoreError, never a crash or a hang, and a file
// written from a build that was read must read back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "formats/formats.h"
#include "platform/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"", "a.nbt", "a.schem", "a.litematic"};
  std::optional<std::string_view> name;
  if (data[0] % 4 != 0) name = kNames[data[0] % 4];
  std::span<const uint8_t> file(data + 1, size - 1);
  std::vector<uint8_t> zipped;
  if (data[0] & 4) {
    auto gz = brindlex::gzip_compress(file);
    if (!gz.ok()) return 0;
    zipped = std::move(*gz);
    file = zipped;
  }
  auto result = brindlex::read_bytes(file, name);
  const brindlex::Pos s = result.ok() ? result->size : brindlex::Pos{};
  if (result.ok() && uint64_t(s.x) * uint64_t(s.y) * uint64_t(s.z) <= (uint64_t(1) << 20)) {
    // A build that was read is written back in every format (small builds
    // only, to keep each run short); what a writer gives, its reader reads.
    for (auto f : {brindlex::SchematicFormat::Create, brindlex::SchematicFormat::Sponge,
                   brindlex::SchematicFormat::Litematic}) {
      auto bytes = brindlex::write_as(*result, f);
      if (bytes.ok() && !brindlex::read_as(*bytes, f).ok()) __builtin_trap();
    }
  }
  return 0;
}
