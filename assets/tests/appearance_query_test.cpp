#include "appearance_query.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "color_match.h"
#include "platform/base64.h"
#include "query_fixture.h"
#include "standins.h"

namespace brindlex::appearance {
namespace {

using test::error_of;
using test::flat_pixels;
using test::json;
using test::parse;
using test::png_of;
using test::solid_entry;

constexpr Rgb kRed{255, 0, 0};
// Its hex form "#00c800" is what the filter-mode chest reply is checked against.
constexpr Rgb kGreen{0, 200, 0};

// The same seed always gives the same pixels; every byte, alpha included, is the low byte of one
// generator output, so alpha varies too.
std::vector<uint8_t> random_pixels(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  for (uint8_t& b : rgba) b = uint8_t(rng());
  return rgba;
}

// The swatch pixels of a reply, decoded.
std::vector<uint8_t> swatch_pixels(const json& swatch) {
  // A failed expectation lets the test go on; a non-string returns no pixels so the comparison
  // that follows fails instead.
  EXPECT_TRUE(swatch.is_string()) << swatch.dump();
  if (!swatch.is_string()) return {};
  auto png = base64_decode(swatch.get<std::string>());
  EXPECT_TRUE(png.has_value());
  auto image = decode_png_rgba(*png);
  EXPECT_TRUE(image.ok());
  EXPECT_EQ(image->width, kSwatchSide);
  EXPECT_EQ(image->height, kSwatchSide);
  return image->rgba;
}

class AppearanceQuery : public ::testing::Test {
 protected:
  AppearanceQuery() {
    // Zero-padded so the names also sort in numeric order.
    for (int i = 0; i < 250; ++i) add(solid_entry(fmt::format("minecraft:stone_{:03}", i), kRed));
    add(solid_entry("minecraft:chest", kGreen));
    // Mixed case, so a lower-case filter must match regardless of case.
    add(solid_entry("create:Shaft_Thing", kGreen));
    // Carries only an id and no colours; the query answers it with the "no texture data" reason.
    Entry empty;
    empty.id = "minecraft:void_block";
    add(empty);
  }
  void add(Entry e) {
    const std::string id = e.id;
    // Keyed by the entry's own id, so adding the same id again replaces the earlier entry.
    index.entries[id] = std::move(e);
  }
  Result<json> run(std::string_view args) { return appearance_query(index, pack, parse(args)); }
  // The ids of the reply's blocks in reply order; a failed query records its error and yields an
  // empty list.
  std::vector<std::string> ids(std::string_view args) {
    std::vector<std::string> out;
    auto r = run(args);
    EXPECT_TRUE(r.ok()) << args << ": " << error_of(r);
    if (r.ok())
      for (const json& b : (*r)["blocks"]) out.push_back(b["id"]);
    return out;
  }

  AppearanceIndex index;
  AssetPack pack;
};

TEST_F(AppearanceQuery, ArgumentsAreCheckedFirst) {
  // Arguments without a usable id or filter all give one message: an empty object, a blank filter,
  // non-string ids, a non-array "ids", or a top-level array.
  for (const char* args : {R"({})", R"({"filter": "   "})", R"({"ids": [1, null]})",
                           R"({"id": 5, "filter": 3})", R"({"ids": "minecraft:stone"})", "[]"})
    EXPECT_EQ(error_of(run(args)), "provide ids or a filter") << args;
  json ids = json::array();
  // 200 copies of one id are allowed and each is answered, duplicates included; one more through
  // "id" goes past the limit, so "id" counts together with "ids".
  for (int i = 0; i < 200; ++i) ids.push_back("stone_001");
  auto two_hundred = appearance_query(index, pack, json{{"ids", ids}});
  ASSERT_TRUE(two_hundred.ok());
  EXPECT_EQ((*two_hundred)["blocks"].size(), 200u);
  EXPECT_EQ(error_of(appearance_query(index, pack, json{{"ids", ids}, {"id", "x"}})), "at most 200 ids");
  // An empty id is air, which nothing knows.
  EXPECT_EQ(run(R"({"id": ""})")->dump(),
            R"({"blocks":[{"id":"minecraft:air","reason":"unknown block","texture":false}]})");
}

TEST_F(AppearanceQuery, FilterModeWalksTheIndexUpToTheLimit) {
  // The filter is trimmed and case is ignored; with no limit, 40 of the 250 matches come back.
  EXPECT_EQ(ids(R"({"filter": " STONE_ "})").size(), 40u);
  // A limit of 0 still yields one block.
  EXPECT_EQ(ids(R"({"filter": "stone", "limit": 0})"), std::vector<std::string>{"minecraft:stone_000"});
  EXPECT_EQ(ids(R"({"filter": "stone", "limit": 3})").size(), 3u);
  EXPECT_EQ(ids(R"({"filter": "stone", "limit": 500})").size(), 200u);
  // Negative and fractional limits fall back to the default of 40, while any limit above 200, up
  // to the largest 64-bit value, is capped at 200.
  EXPECT_EQ(ids(R"({"filter": "stone", "limit": -5})").size(), 40u);
  EXPECT_EQ(ids(R"({"filter": "stone", "limit": 2.5})").size(), 40u);
  EXPECT_EQ(ids(R"({"filter": "stone", "limit": 18446744073709551615})").size(), 200u);
  // Case is ignored on both sides; filter mode answers chests from the index.
  EXPECT_EQ(ids(R"({"filter": "shaft_t"})"), std::vector<std::string>{"create:Shaft_Thing"});
  auto chest = run(R"({"filter": "chest"})");
  EXPECT_EQ((*chest)["blocks"][0]["top"]["hex"], "#00c800");
  EXPECT_FALSE((*chest)["blocks"][0].contains("reason"));
  EXPECT_EQ(ids(R"({"filter": "nothing"})"), std::vector<std::string>{});
}

TEST_F(AppearanceQuery, IdModeNormalisesFiltersAndKeepsOrder) {
  // Bare names get the minecraft: prefix, padding is trimmed, non-strings are dropped, "id" comes
  // after "ids", and duplicates stay.
  EXPECT_EQ(ids(R"({"ids": ["stone_002", 7, " minecraft:stone_001 "], "id": "stone_002"})"),
            (std::vector<std::string>{"minecraft:stone_002", "minecraft:stone_001", "minecraft:stone_002"}));
  // A filter beside ids keeps only the ids it matches; when none matches the reply is an empty
  // list, not an error.
  EXPECT_EQ(ids(R"({"ids": ["stone_002", "chest"], "filter": "CHEST"})"),
            std::vector<std::string>{"minecraft:chest"});
  EXPECT_EQ(run(R"({"id": "stone_002", "filter": "dirt"})")->dump(), R"({"blocks":[]})");

  const std::string long_id = "minecraft:" + std::string(100, 'x');
  // An unknown id longer than 80 characters is echoed cut to 80 plus "...".
  auto unknown = appearance_query(index, pack, json{{"id", long_id}});
  EXPECT_EQ((*unknown)["blocks"][0]["id"], long_id.substr(0, 80) + "...");
  EXPECT_EQ((*unknown)["blocks"][0]["reason"], "unknown block");

  auto indexed = run(R"({"id": "stone_007"})");
  // A fully indexed entry carries every key, with hex and rgb for each face.
  EXPECT_EQ(
      (*indexed)["blocks"][0].dump(),
      R"({"animated":false,"bottom":{"hex":"#ff0000","rgb":[255,0,0]},"dominant":{"hex":"#ff0000","rgb":[255,0,0]},)"
      R"("fullCube":true,"id":"minecraft:stone_007","side":{"hex":"#ff0000","rgb":[255,0,0]},"texture":true,)"
      R"("tinted":false,"top":{"hex":"#ff0000","rgb":[255,0,0]},"translucent":false,"transparent":false})");
  // An entry without colours has three keys, swatches or not.
  EXPECT_EQ(run(R"({"id": "void_block", "swatch": true})")->dump(),
            R"({"blocks":[{"id":"minecraft:void_block","reason":"no texture data","texture":false}]})");
}

TEST_F(AppearanceQuery, StandInsComeFromTheirEntityTexturesFirst) {
  // Not loaded: the fixed stand-in colour, never the index entry.
  auto fixed = run(R"({"id": "chest", "swatch": true})");
  const StandIn chest = *standins::stand_in_for("minecraft:chest");
  EXPECT_EQ(
      (*fixed)["blocks"][0].dump(),
      fmt::format(R"({{"animated":false,"bottom":{0},"dominant":{0},"fullCube":false,"id":"minecraft:chest",)"
                  R"("reason":"stand-in texture","side":{0},"texture":true,"tinted":false,"top":{0},)"
                  R"("translucent":false,"transparent":false}})",
                  color_json(chest.color).dump()));

  // Loaded: the mean of the entity texture, with its flags.
  std::vector<uint8_t> rgba = flat_pixels(16, 16, Rgb{10, 20, 30});
  // 64 of 256 pixels are clear, more than a twentieth, so transparent is set; alpha weighting
  // leaves the mean at {10, 20, 30}, "#0a141e".
  for (size_t i = 0; i < 64; ++i) rgba[i * 4 + 3] = 0;  // a quarter clear
  pack.textures["minecraft:entity/chest/normal"] = png_of(16, 16, rgba);
  auto sampled = run(R"({"id": "minecraft:chest"})");
  const json& b = (*sampled)["blocks"][0];
  EXPECT_EQ(b["reason"], "entity texture");
  EXPECT_EQ(b["top"]["hex"], "#0a141e");
  EXPECT_EQ(b["dominant"], b["side"]);
  EXPECT_EQ(b["transparent"], true);
  EXPECT_EQ(b["fullCube"], false);

  // A texture that does not decode, or has no visible pixel, is passed over.
  pack.textures["minecraft:entity/decorated_pot/decorated_pot_side"] = {1, 2, 3};
  pack.textures["minecraft:entity/decorated_pot/decorated_pot_base"] = png_of(2, 2, flat_pixels(2, 2, kRed));
  EXPECT_EQ((*run(R"({"id": "decorated_pot"})"))["blocks"][0]["side"]["hex"], "#ff0000");
  pack.textures["minecraft:entity/decorated_pot/decorated_pot_base"] =
      png_of(2, 2, flat_pixels(2, 2, kRed, 0));
  EXPECT_EQ((*run(R"({"id": "decorated_pot"})"))["blocks"][0]["reason"], "stand-in texture");
}

TEST_F(AppearanceQuery, SwatchFlagsAreReadInTheirOrder) {
  pack.textures["minecraft:block/stone_001"] = png_of(16, 16, flat_pixels(16, 16, kRed));
  struct Case {
    const char* args;
    bool swatches;
  };
  // "swatch" and "swatches" act as a logical or, a non-boolean value counts as not set, and filter
  // mode honours them too.
  const Case cases[] = {
      {R"({"id": "stone_001"})", false},
      {R"({"id": "stone_001", "swatch": true})", true},
      {R"({"id": "stone_001", "swatch": false, "swatches": true})", true},
      {R"({"id": "stone_001", "swatch": true, "swatches": false})", true},
      {R"({"id": "stone_001", "swatch": "yes"})", false},
      {R"({"id": "stone_001", "swatch": "yes", "swatches": true})", true},
      {R"({"filter": "stone_001", "swatches": true})", true},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    ASSERT_TRUE(r.ok()) << c.args;
    const json& b = (*r)["blocks"][0];
    EXPECT_EQ(b.contains("swatches"), c.swatches) << c.args;
    if (c.swatches) {
      EXPECT_TRUE(b["swatches"]["top"].is_string());
      // A flat 16 x 16 texture comes back pixel for pixel.
      EXPECT_EQ(swatch_pixels(b["swatches"]["side"]), flat_pixels(16, 16, kRed));
    }
  }
}

TEST(Swatch, PaintsTheFirstFrameAtSixteenPixels) {
  AssetPack pack;
  auto swatch = [&](uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba, std::optional<Rgb> tint = {}) {
    // Each call stores its texture under the same id, replacing the previous case.
    pack.textures["minecraft:block/t"] = png_of(w, h, rgba);
    return swatch_pixels(swatch_b64(FaceColor{"minecraft:block/t", tint, {}, {}}, pack));
  };
  // 16 x 16: the texture itself; tinted: each colour channel times the tint / 255.
  const std::vector<uint8_t> tex = random_pixels(16, 16, 1);
  EXPECT_EQ(swatch(16, 16, tex), tex);
  std::vector<uint8_t> tinted = tex;
  const Rgb tint{145, 189, 89};
  // Each channel is multiplied by the tint and divided by 255, rounding down, while alpha is left
  // as it is.
  for (size_t i = 0; i < tinted.size(); i += 4) {
    tinted[i] = uint8_t(tinted[i] * tint.r / 255);
    tinted[i + 1] = uint8_t(tinted[i + 1] * tint.g / 255);
    tinted[i + 2] = uint8_t(tinted[i + 2] * tint.b / 255);
  }
  EXPECT_EQ(swatch(16, 16, tex, tint), tinted);

  // 16 x 64: the top frame.
  std::vector<uint8_t> strip = tex;
  const std::vector<uint8_t> below = random_pixels(16, 48, 2);
  strip.insert(strip.end(), below.begin(), below.end());
  EXPECT_EQ(swatch(16, 64, strip), tex);

  // 8 x 8: every pixel twice in each direction.
  const std::vector<uint8_t> small = random_pixels(8, 8, 3);
  const std::vector<uint8_t> big = swatch(8, 8, small);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x)
      for (uint32_t c = 0; c < 4; ++c)
        ASSERT_EQ(big[(y * 16 + x) * 4 + c], small[((y / 2) * 8 + x / 2) * 4 + c]) << x << "," << y;

  // 40 x 24 (not a strip): plain truncated means of uneven boxes, alpha not weighted.
  const std::vector<uint8_t> odd = random_pixels(40, 24, 4);
  const std::vector<uint8_t> painted = swatch(40, 24, odd);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      // 40 x 24 is not a strip (24 < 40). For x = 1 the box is columns 2 to 4 (80 / 16 = 5), and
      // for y = 1 it is rows 1 to 2 (48 / 16 = 3); the max keeps every box at least one pixel
      // wide.
      const uint32_t x0 = x * 40 / 16, x1 = std::max((x + 1) * 40 / 16, x0 + 1);
      const uint32_t y0 = y * 24 / 16, y1 = std::max((y + 1) * 24 / 16, y0 + 1);
      for (uint32_t c = 0; c < 4; ++c) {
        uint32_t sum = 0;
        for (uint32_t sy = y0; sy < y1; ++sy)
          for (uint32_t sx = x0; sx < x1; ++sx) sum += odd[(sy * 40 + sx) * 4 + c];
        ASSERT_EQ(painted[(y * 16 + x) * 4 + c], sum / ((x1 - x0) * (y1 - y0))) << x << "," << y << "," << c;
      }
    }

  // Nothing to paint from: null.
  EXPECT_TRUE(swatch_b64(std::nullopt, pack).is_null());
  EXPECT_TRUE(swatch_b64(FaceColor{"minecraft:block/missing", {}, {}, {}}, pack).is_null());
  pack.textures["minecraft:block/t"] = {0x89, 'P', 'N', 'G'};
  EXPECT_TRUE(swatch_b64(FaceColor{"minecraft:block/t", {}, {}, {}}, pack).is_null());
}

TEST(RealData, ChestsAndTintedBlocksLookRight) {
  const std::optional<AssetPack> loaded = test::real_pack();
  // Skipped when no real game assets are available.
  if (!loaded) GTEST_SKIP() << test::kNoRealData;
  const AssetPack& pack = *loaded;
  const AppearanceIndex index = AppearanceIndex::from_pack(pack);
  auto r =
      appearance_query(index, pack, parse(R"({"ids": ["chest", "grass_block", "stone"], "swatch": true})"));
  ASSERT_TRUE(r.ok()) << error_of(r);
  const json& blocks = (*r)["blocks"];
  EXPECT_EQ(blocks[0]["reason"], "entity texture");
  EXPECT_EQ(blocks[1]["tinted"], true);
  const std::vector<uint8_t> grass_top = swatch_pixels(blocks[1]["swatches"]["top"]);
  ASSERT_EQ(grass_top.size(), 1024u);
  // The biome tint makes green exceed red in the first pixel of the grass top.
  EXPECT_GT(grass_top[1], grass_top[0]);  // tinted green
  const std::vector<uint8_t> stone = swatch_pixels(blocks[2]["swatches"]["side"]);
  auto stone_png = pack.texture_bytes("minecraft:block/stone");
  ASSERT_TRUE(stone_png.has_value());
  // Untinted 16 x 16 stone gives a swatch equal to its decoded texture.
  EXPECT_EQ(stone, decode_png_rgba(*stone_png)->rgba);
}

}  // namespace
}  // namespace brindlex::appearance
