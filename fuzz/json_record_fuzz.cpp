// Drives the registry dump reader (and through it the JSON record reader) and
// the blockstate reader with arbitrary bytes: any input must give a registry or
// an error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto registry = brindlex::load_registry_json(text);
  if (registry.ok()) {
    for (const auto& [id, def] : registry->blocks) {
      (void)def;
      auto checked = registry->normalize_new(brindlex::BlockState{id, {}});
      (void)checked;
      break;
    }
  }
  auto def = brindlex::registry_from_blockstate("fuzz:block", text);
  (void)def;
  return 0;
}
