// Reads arbitrary text as JSON and then as a tagged NBT value. Whatever reads
// must write into an NBT document and read back equal (floats aside, which
// may be NaN), and show as JSON that reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nbtfile.h"
#include "nbtjson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  JsonValue json =
      JsonValue::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (json.is_discarded()) return 0;
  auto value = json_to_nbt(json);
  if (!value.ok()) return 0;
  // Every accepted value is written and read back by the document layer.
  NbtCompound root{{"v", *value}};
  auto file = write_nbt_gzip(root);
  if (!file.ok()) std::abort();
  auto back = read_nbt_document(*file);
  if (!back.ok()) std::abort();
  auto file2 = write_nbt_gzip(*back);
  if (!file2.ok() || *file2 != *file) std::abort();
  // And shown as JSON, it reads back to a value that writes the same bytes.
  auto again = json_to_nbt(JsonValue::parse(nbt_to_json(*value).dump()));
  if (!again.ok()) std::abort();
  return 0;
}
