// Schematic reading over arbitrary bytes: the first byte picks the file name
// handed to read_bytes (none, or one ending of each format), the rest is the
// file. Any input must give a build or a CoreError, never a crash or a hang.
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
    // A build that was read can be written back in every format (small
    // builds only, to keep each run short).
    for (auto f : {brindlex::SchematicFormat::Create, brindlex::SchematicFormat::Sponge,
                   brindlex::SchematicFormat::Litematic}) {
      (void)brindlex::write_as(*result, f);
    }
  }
  return 0;
}
