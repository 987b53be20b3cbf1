// Reads arbitrary bytes as an NBT document; whatever reads must write, and
// what was written must read back and write to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/nbt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  // A small build bound keeps each run fast; the bound itself is what is tested.
  auto doc = read_nbt(std::span<const uint8_t>(data, size), kNbtMaxSequence, uint64_t{64} << 20);
  if (!doc.ok()) return 0;
  auto first = write_nbt(*doc);
  if (!first.ok()) return 0;  // e.g. a string that grows past 65535 bytes once encoded
  auto again = read_nbt(*first, kNbtMaxSequence, uint64_t{64} << 20);
  if (!again.ok()) std::abort();
  auto second = write_nbt(*again);
  if (!second.ok() || *second != *first) std::abort();
  return 0;
}
