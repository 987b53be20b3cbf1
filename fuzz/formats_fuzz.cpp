// Schematic reading over arbitrary bytes: the first byte picks the file name
// handed to read_bytes (none, or one ending of each format), the rest is the
// file. Any input must give a build or a CoreError, never a crash or a hang,
// and a file written from a build that was read must read back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "formats/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"", "a.nbt", "a.schem", "a.litematic"};
  std::optional<std::string_view> name;
  if (data[0] % 4 != 0) name = kNames[data[0] % 4];
  auto result = brindlex::read_bytes(std::span<const uint8_t>(data + 1, size - 1), name);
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
