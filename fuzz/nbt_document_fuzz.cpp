// Reads arbitrary bytes as a whole NBT document (raw, or gzipped when the
// input starts with the gzip magic). Whatever reads must write and read back
// equal; nothing may crash or allocate without bound.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nbtfile.h"
#include "platform/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  const std::span<const uint8_t> in(data, size);
  auto doc = read_nbt_document(in);
  if (!doc.ok()) return 0;
  auto file = write_nbt_gzip(*doc);
  if (!file.ok()) return 0;  // e.g. a string that grows past 65535 bytes once encoded
  auto again = read_nbt_document(*file);
  if (!again.ok()) std::abort();
  auto file2 = write_nbt_gzip(*again);
  if (!file2.ok() || *file2 != *file) std::abort();
  return 0;
}
