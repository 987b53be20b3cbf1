#include "standins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace brindlex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The table holds 35 rows, each starting with "create:" and none repeated, since the set of ids
// must also reach 35; every row is what stand_in_for returns for its own id, and the front and
// back rows fix the ends of the order.
TEST(StandIns, CreateTableIsWholeIdsInOrder) {
  ASSERT_EQ(standins::kCreateStandIns.size(), 35u);
  EXPECT_EQ(standins::kCreateStandIns.front().id, "create:belt");
  EXPECT_EQ(standins::kCreateStandIns.back().id, "create:portable_fluid_interface");
  std::set<std::string_view> ids;
  for (const StandIn& row : standins::kCreateStandIns) {
    EXPECT_TRUE(row.id.starts_with("create:")) << row.id;
    ids.insert(row.id);
    EXPECT_EQ(standins::stand_in_for(row.id), row);
  }
  EXPECT_EQ(ids.size(), 35u);
  // Table ids match only whole: an absent Create name, the same name under another namespace, or
  // no namespace at all gets nothing, unlike the block-entity rules below, which read the name
  // after the namespace.
  EXPECT_EQ(standins::stand_in_for("create:belt"), (StandIn{"create:belt", "Belt", "belt", {176, 176, 176}}));
  EXPECT_EQ(standins::stand_in_for("create:shaft"), std::nullopt);
  EXPECT_EQ(standins::stand_in_for("minecraft:belt"), std::nullopt);  // the namespace matters here
  EXPECT_EQ(standins::stand_in_for("belt"), std::nullopt);
}

struct Case {
  const char* id;
  const char* stand_in;  // icon id, or "" for none
  Rgb color;
  std::vector<std::string> textures;
};

TEST(StandIns, BlockEntityRulesByName) {
  const Case cases[] = {
      {"minecraft:chest", "minecraft:chest", {156, 114, 64}, {"minecraft:entity/chest/normal"}},
      {"minecraft:trapped_chest",
       "minecraft:trapped_chest",
       {132, 90, 48},
       {"minecraft:entity/chest/trapped"}},
      {"minecraft:ender_chest", "minecraft:ender_chest", {18, 70, 74}, {"minecraft:entity/chest/ender"}},
      {"othermod:oak_chest", "minecraft:chest", {156, 114, 64}, {}},  // stand-in, but no entity texture
      {"minecraft:_chest", "minecraft:chest", {156, 114, 64}, {}},
      {"minecraft:oak_sign", "minecraft:oak_sign", {186, 154, 104}, {"minecraft:entity/signs/oak"}},
      {"minecraft:oak_wall_sign", "minecraft:oak_sign", {186, 154, 104}, {"minecraft:entity/signs/oak"}},
      {"minecraft:oak_wall_hanging_sign",
       "minecraft:oak_sign",
       {186, 154, 104},
       {"minecraft:entity/signs/hanging/oak"}},
      {"minecraft:dark_oak_hanging_sign",
       "minecraft:oak_sign",
       {186, 154, 104},
       {"minecraft:entity/signs/hanging/dark_oak"}},
      {"minecraft:_sign", "minecraft:oak_sign", {186, 154, 104}, {}},
      {"minecraft:_wall_hanging_sign", "minecraft:oak_sign", {186, 154, 104}, {}},
      {"minecraft:shulker_box",
       "minecraft:shulker_box",
       {148, 100, 148},
       {"minecraft:entity/shulker/shulker"}},
      {"minecraft:white_shulker_box",
       "minecraft:shulker_box",
       {148, 100, 148},
       {"minecraft:entity/shulker/shulker_white"}},
      {"minecraft:_shulker_box", "minecraft:shulker_box", {148, 100, 148}, {}},
      {"minecraft:lime_bed", "minecraft:red_bed", {176, 48, 48}, {"minecraft:entity/bed/lime"}},
      {"minecraft:_bed", "minecraft:red_bed", {176, 48, 48}, {}},
      {"minecraft:bed", "minecraft:red_bed", {176, 48, 48}, {}},
      {"minecraft:decorated_pot",
       "minecraft:decorated_pot",
       {184, 132, 92},
       {"minecraft:entity/decorated_pot/decorated_pot_side",
        "minecraft:entity/decorated_pot/decorated_pot_base"}},
      {"minecraft:conduit", "minecraft:conduit", {124, 196, 196}, {"minecraft:entity/conduit/base"}},
      {"minecraft:light_blue_wall_banner",
       "minecraft:white_banner",
       {90, 170, 220},
       {"minecraft:entity/banner/banner_base", "minecraft:entity/banner/base"}},
      {"minecraft:black_banner",
       "minecraft:white_banner",
       {30, 30, 30},
       {"minecraft:entity/banner/banner_base", "minecraft:entity/banner/base"}},
      {"minecraft:banner", "", {}, {}},
      {"minecraft:_wall_banner", "", {}, {}},
      {"minecraft:teal_banner", "", {}, {}},
      {"minecraft:player_head",
       "minecraft:player_head",
       {214, 176, 148},
       {"minecraft:entity/player/wide/steve"}},
      {"minecraft:dragon_wall_head",
       "minecraft:player_head",
       {214, 176, 148},
       {"minecraft:entity/enderdragon/dragon"}},
      {"minecraft:wither_skeleton_wall_skull",
       "minecraft:player_head",
       {214, 176, 148},
       {"minecraft:entity/skeleton/wither_skeleton"}},
      {"minecraft:stone", "", {}, {}},
      {"minecraft:Chest", "", {}, {}},  // case-sensitive
      {"minecraft:chests", "", {}, {}},
      {"", "", {}, {}},
  };
  for (const Case& c : cases) {
    std::optional<StandIn> got = standins::stand_in_for(c.id);
    if (*c.stand_in == '\0') {
      EXPECT_EQ(got, std::nullopt) << c.id;
    } else {
      ASSERT_TRUE(got.has_value()) << c.id;
      EXPECT_EQ(got->id, c.stand_in) << c.id;
      EXPECT_EQ(got->color, c.color) << c.id;
    }
    EXPECT_EQ(standins::entity_texture_ids(c.id), c.textures) << c.id;
  }
}

// banner_color takes a bare block name and gives the dye's colour, or nothing when no known dye
// comes before "_banner" or "_wall_banner".
TEST(StandIns, BannerColourReadsTheDyeOnly) {
  EXPECT_EQ(standins::banner_color("light_gray_banner"), (Rgb{170, 170, 170}));
  EXPECT_EQ(standins::banner_color("magenta_wall_banner"), (Rgb{180, 70, 180}));
  EXPECT_EQ(standins::banner_color("banner"), std::nullopt);
  EXPECT_EQ(standins::banner_color("_banner"), std::nullopt);
  // Only the wall reading is tried for a wall banner: "_wall" is no dye either way.
  EXPECT_EQ(standins::banner_color("red_wall_wall_banner"), std::nullopt);
  // Colour for a namespaced banner id is reached through stand_in_for instead, as the black banner
  // case above shows.
  EXPECT_EQ(standins::banner_color("minecraft:red_banner"), std::nullopt);  // a name, not an id
}

// entity_texture_ids works from the name after the namespace, so a foreign namespace still yields
// the vanilla sign texture and a bare "chest" the normal chest, while a Create table id lists
// none.
TEST(StandIns, NamesIgnoreTheNamespace) {
  EXPECT_EQ(standins::block_name("minecraft:stone"), "stone");
  EXPECT_EQ(standins::block_name("a:b:c"), "c");
  EXPECT_EQ(standins::block_name("stone"), "stone");
  EXPECT_THAT(standins::entity_texture_ids("mod:oak_sign"), ElementsAre("minecraft:entity/signs/oak"));
  EXPECT_THAT(standins::entity_texture_ids("chest"), ElementsAre("minecraft:entity/chest/normal"));
  EXPECT_THAT(standins::entity_texture_ids("create:belt"), IsEmpty());
}

}  // namespace
}  // namespace brindlex
