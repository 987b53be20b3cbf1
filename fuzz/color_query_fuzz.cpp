// Drives the appearance queries with arbitrary arguments. The input is read
// three ways: as the JSON arguments of colour matching, image to blocks and
// block appearance (over a small fixed index and pack); as Base64 text for
// the image reader; and, past its first four bytes, as PNG bytes cut into a
// grid the first bytes choose. Every query must answer or fail with one of
// its messages, never crash, hang or grow without bound, and every answer
// keeps the shape it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "appearance_query.h"
#include "color_match.h"
#include "platform/base64.h"
#include "platform/json_record.h"
#include "platform/png.h"

namespace {

using brindlex::AppearanceIndex;
using brindlex::AssetPack;
using brindlex::Rgb;
using nlohmann::json;
namespace appearance = brindlex::appearance;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<uint8_t> flat_png(uint32_t w, uint32_t h, Rgb c, uint8_t alpha) {
  std::vector<uint8_t> rgba;
  for (uint32_t i = 0; i < w * h; ++i) rgba.insert(rgba.end(), {c.r, c.g, c.b, alpha});
  return *brindlex::png_encode_rgba(w, h, rgba);
}

struct Fixture {
  AppearanceIndex index;
  AssetPack pack;
  Fixture() {
    const Rgb colors[] = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {0, 0, 0}, {250, 250, 250}};
    const char* ids[] = {"minecraft:red", "minecraft:infested_green", "create:blue", "plain",
                         "minecraft:chest"};
    for (size_t i = 0; i < 5; ++i) {
      appearance::Entry e;
      e.id = ids[i];
      const std::string texture = "minecraft:block/t" + std::to_string(i);
      const appearance::FaceColor face{texture, i == 1 ? std::optional<Rgb>(Rgb{145, 189, 89}) : std::nullopt,
                                       appearance::oklab(colors[i]), colors[i]};
      e.top = face;
      e.side = face;
      if (i != 2) e.bottom = face;
      e.dominant = colors[i];
      e.dominant_lab = appearance::oklab(colors[i]);
      e.lab = appearance::oklab(colors[i]);
      e.full_cube = i != 3;
      e.transparent = i == 4;
      e.no_data = false;
      index.entries.emplace(e.id, e);
      pack.textures[texture] =
          flat_png(uint32_t(4 + 6 * i), uint32_t(4 + 18 * i), colors[i], uint8_t(60 * i));
    }
    appearance::Entry none;
    none.id = "minecraft:nothing";
    index.entries.emplace(none.id, none);
    pack.textures["minecraft:entity/chest/normal"] = {0x89, 'P', 'N', 'G'};
    pack.textures["minecraft:entity/decorated_pot/decorated_pot_base"] = flat_png(16, 32, {9, 8, 7}, 255);
  }
};

void check_image_reply(const brindlex::Result<json>& reply) {
  if (!reply.ok()) return;
  const json& v = *reply;
  const uint64_t w = v["width"], h = v["height"];
  check(w >= 1 && h >= 1 && w * h <= appearance::kMaxGridCells && v["grid"].size() == h);
  for (const json& row : v["grid"]) check(row.size() == w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto args = brindlex::read_json_value(text, brindlex::JsonLimits{512}); args.ok()) {
    if (auto colors = appearance::match_colors_query(f.index, *args); colors.ok()) {
      const uint32_t limit = appearance::match_options(*args, 5).limit;
      for (const json& m : (*colors)["matches"]) check(m["blocks"].size() <= limit);
    }
    check_image_reply(appearance::image_to_blocks_query(f.index, *args));
    if (auto looks = appearance::appearance_query(f.index, f.pack, *args); looks.ok())
      check((*looks)["blocks"].size() <= appearance::kMaxAppearanceRows);
  }

  if (auto decoded = appearance::b64_decode(text)) check(decoded->size() <= size / 4 * 3);

  if (size >= 4) {
    const json args = {{"png", brindlex::base64_encode(std::span<const uint8_t>(data + 4, size - 4))},
                       {"width", data[0] % 40},
                       {"height", data[1] % 40},
                       {"face", data[2] % 2 ? "floor" : "wall"},
                       {"fullCubes", bool(data[3] & 1)},
                       {"includeTransparent", bool(data[3] & 2)}};
    check_image_reply(appearance::image_to_blocks_query(f.index, args));
  }
  return 0;
}
