// Drives the jar loader with arbitrary bytes: any input must give an asset
// pack or an error, never a crash, a hang or unbounded memory. A pack that
// loads is merged and read back the ways the application reads it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "assets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pack = brindlex::assets::load_jar_bytes("fuzz.jar", std::span<const uint8_t>(data, size));
  if (!pack.ok()) return 0;
  brindlex::AssetPack merged;
  merged.merge(std::move(pack).value());
  auto registry = merged.registry();
  (void)registry;
  for (const auto& id : merged.texture_ids()) {
    auto bytes = merged.texture_bytes(id);
    (void)bytes;
    break;
  }
  return 0;
}
