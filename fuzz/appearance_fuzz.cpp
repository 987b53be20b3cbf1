// Builds the appearance index of a pack made from arbitrary text: the input,
// split at each 0x00 byte, gives the blockstate of minecraft:block and the
// models minecraft:m0, minecraft:m1, ... (a model may name another as its
// parent, or a built-in cube). Two textures are always there. Whatever the
// texts hold, the build must finish with one entry whose invariants hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "appearance.h"
#include "platform/png.h"

namespace {

std::vector<uint8_t> texture(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> rgba;
  for (int i = 0; i < 4; ++i) rgba.insert(rgba.end(), {r, g, b, uint8_t(i == 0 ? 0 : a)});
  return brindlex::png_encode_rgba(2, 2, rgba).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  static const std::vector<uint8_t> kRed = texture(255, 0, 0, 255);
  static const std::vector<uint8_t> kGlass = texture(200, 220, 255, 90);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  AssetPack pack;
  pack.textures["minecraft:block/red"] = kRed;
  pack.textures["minecraft:block/glass"] = kGlass;
  pack.animated.insert("minecraft:block/glass");
  for (int part = 0;; ++part) {
    const size_t cut = input.find('\0');
    const std::string text(input.substr(0, cut));
    if (part == 0) {
      pack.blockstates["minecraft:block"] = text;
      pack.blocks["minecraft:block"] = BlockDef{};
    } else {
      pack.models["minecraft:m" + std::to_string(part - 1)] = text;
    }
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  const AppearanceIndex index = AppearanceIndex::from_pack(pack);
  if (index.entries.size() != 1 || index.signature != appearance::signature(pack)) std::abort();
  const appearance::Entry& e = index.entries.begin()->second;
  if (e.no_data != !e.dominant.has_value() || e.dominant_lab.has_value() != e.dominant.has_value() ||
      e.lab.has_value() == e.no_data || (!e.lab.has_value()) != (!e.top && !e.side && !e.bottom))
    std::abort();
  return 0;
}
