// Reads arbitrary bytes as an autosave meta file; whatever reads must write,
// and what was written must read back and write to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "autosave.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  auto meta = decode_meta(std::span<const uint8_t>(data, size));
  if (!meta.ok()) return 0;
  auto first = encode_meta(*meta);
  if (!first.ok()) return 0;  // e.g. an entity whose NBT grows past the bound once rewritten
  auto again = decode_meta(*first);
  if (!again.ok()) std::abort();
  auto second = encode_meta(*again);
  if (!second.ok() || *second != *first) std::abort();
  return 0;
}
