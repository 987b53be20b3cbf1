/*
 * Tests the block-state helpers. It covers lenient parsing and canonical writing of palette
 * strings, air detection, ordering and hashing, and rotating and mirroring of facing, axis and
 * rotation properties. It also covers box iteration and volume, line rasterising and clipping,
 * error display texts, id shortening and the UTF-8 text utilities.
 */
#include "block.h"

#include <gtest/gtest.h>

#include "error.h"
#include "platform/text.h"

namespace brindlex {
namespace {

using Props = std::map<std::string, std::string>;

// `parse_palette` never fails. It trims whitespace, including Unicode spaces, and an empty or
// id-less text becomes minecraft:air. A bare id gains the minecraft: namespace, while a namespaced
// id keeps its case. Pairs without '=' are dropped, a repeated key keeps its last value, empty
// keys and values stay, and a missing or extra ']' is tolerated.
TEST(PaletteString, ReadsAsFarAsItCan) {
  struct Case {
    const char* text;
    const char* id;
    Props props;
  } cases[] = {
      {"  stone  ", "minecraft:stone", {}},
      {"", "minecraft:air", {}},
      {"[a=b]", "minecraft:air", {{"a", "b"}}},
      {"Minecraft:Stone", "Minecraft:Stone", {}},
      {"create:shaft[axis=y]", "create:shaft", {{"axis", "y"}}},
      {"minecraft:lever[face=wall , facing = east]]]", "minecraft:lever", {{"face", "wall"}, {"facing", "east"}}},
      {"a[b=c", "minecraft:a", {{"b", "c"}}},
      {"a[b]", "minecraft:a", {}},
      {"a[x=1,x=2]", "minecraft:a", {{"x", "2"}}},
      {"a[=x,,y=]", "minecraft:a", {{"", "x"}, {"y", ""}}},
      {"\xE3\x80\x80stone\xC2\xA0", "minecraft:stone", {}},  // ideographic space, no-break space
  };
  for (const auto& c : cases) {
    BlockState s = BlockState::parse_palette(c.text);
    EXPECT_EQ(s.id, c.id) << c.text;
    EXPECT_EQ(s.properties, c.props) << c.text;
  }
}

TEST(PaletteString, WritesSortedPairs) {
  BlockState s{"minecraft:ender_chest", {{"waterlogged", "false"}, {"facing", "north"}}};
  // Output is canonical: pairs are sorted by key with no spaces, so a lenient parse written back
  // loses its stray spaces and brackets.
  EXPECT_EQ(s.palette_string(), "minecraft:ender_chest[facing=north,waterlogged=false]");
  EXPECT_EQ(BlockState::parse_palette("minecraft:lever[face=wall , facing = east]]]").palette_string(),
            "minecraft:lever[face=wall,facing=east]");
  // A state with no properties is written with no brackets at all.
  EXPECT_EQ(BlockState{"minecraft:stone"}.palette_string(), "minecraft:stone");
}

TEST(BlockState, AirIdsAndOrdering) {
  // `is_air` matches exact strings only. Bare "air" counts, but bare "cave_air", any capital
  // letter or a leading space does not.
  for (const char* id : {"air", "minecraft:air", "minecraft:cave_air", "minecraft:void_air"})
    EXPECT_TRUE(BlockState::is_air(id)) << id;
  for (const char* id : {"Air", "minecraft:Air", "cave_air", " air"}) EXPECT_FALSE(BlockState::is_air(id)) << id;
  // Ordering compares the id first and then the properties: a < b because "1" < "2" for key k, and
  // b < c because id "a" < "b".
  BlockState a{"a", {{"k", "1"}}}, b{"a", {{"k", "2"}}}, c{"b"};
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(BlockStateHash{}(a), BlockStateHash{}(BlockState{"a", {{"k", "1"}}}));
}

TEST(Turns, RotateAndMirror) {
  auto turned = [](Props p) { return rotate_state_clockwise(BlockState{"x", p}).properties; };
  auto mirrored = [](Props p, bool ns) { return mirror_state(BlockState{"x", p}, ns).properties; };

  BlockState s{"x", {{"facing", "north"}}};
  // Four clockwise turns take north through east, south and west back to north.
  const char* expect[] = {"east", "south", "west", "north"};
  for (const char* e : expect) {
    s = rotate_state_clockwise(s);
    EXPECT_EQ(s.properties["facing"], e);
  }
  // Vertical facings and values in other letter cases are not recognised and pass through
  // unchanged.
  EXPECT_EQ(turned({{"facing", "up"}})["facing"], "up");
  EXPECT_EQ(turned({{"facing", "North"}})["facing"], "North");
  // Axis x becomes z under a turn, and y stays.
  EXPECT_EQ(turned({{"axis", "x"}})["axis"], "z");
  EXPECT_EQ(turned({{"axis", "y"}})["axis"], "y");
  // Rotation is a 0 to 15 value advanced by 4 modulo 16. For example, 15 gives 19 mod 16 = 3, -1
  // gives 3, and 2147483647 (15 mod 16) also gives 3 without overflowing.
  EXPECT_EQ(turned({{"rotation", "15"}})["rotation"], "3");
  EXPECT_EQ(turned({{"rotation", "-1"}})["rotation"], "3");
  EXPECT_EQ(turned({{"rotation", "+2"}})["rotation"], "6");
  EXPECT_EQ(turned({{"rotation", "2147483647"}})["rotation"], "3");
  // Text that is not a plain, optionally signed decimal fitting an int is left as it stands.
  for (const char* bad : {"abc", " 4", "4 ", "+-4", "+", "-", "99999999999"})
    EXPECT_EQ(turned({{"rotation", bad}})["rotation"], bad) << bad;
  // Properties with no turning rule, such as shape and half, are untouched.
  EXPECT_EQ(turned({{"shape", "inner_left"}, {"half", "top"}}), (Props{{"shape", "inner_left"}, {"half", "top"}}));

  // With the north-south flag set, rotation 0 becomes 8, 4 stays 4, and north swaps with south
  // while east stays. Without it, 4 becomes 12, 0 stays 0, and west swaps with east. Axis never
  // changes.
  EXPECT_EQ(mirrored({{"rotation", "0"}}, true)["rotation"], "8");
  EXPECT_EQ(mirrored({{"rotation", "4"}}, true)["rotation"], "4");
  EXPECT_EQ(mirrored({{"rotation", "4"}}, false)["rotation"], "12");
  EXPECT_EQ(mirrored({{"rotation", "0"}}, false)["rotation"], "0");
  EXPECT_EQ(mirrored({{"facing", "north"}}, true)["facing"], "south");
  EXPECT_EQ(mirrored({{"facing", "east"}}, true)["facing"], "east");
  EXPECT_EQ(mirrored({{"facing", "west"}}, false)["facing"], "east");
  EXPECT_EQ(mirrored({{"axis", "x"}}, false)["axis"], "x");
  EXPECT_EQ(mirrored({{"axis", "z"}}, true)["axis"], "z");
}

TEST(Aabb, IterationOrderAndVolume) {
  // `from_corners` accepts the corners in either order. Iteration runs x fastest, then z, then y.
  Aabb box = Aabb::from_corners({1, 1, 1}, {0, 0, 0});
  std::vector<Pos> expect = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 0}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}};
  EXPECT_EQ(box.iter(), expect);
  EXPECT_EQ(box.volume(), 8u);
  // A box whose min x lies above its max x iterates nothing.
  EXPECT_TRUE((Aabb{{1, 0, 0}, {0, 0, 0}}).iter().empty());
  // The full int range has 2^32 cells per side, 2^96 in all, so volume saturates at UINT64_MAX.
  EXPECT_EQ((Aabb{{-2147483647 - 1, -2147483647 - 1, -2147483647 - 1}, {2147483647, 2147483647, 2147483647}}).volume(),
            UINT64_MAX);
}

TEST(Lines, BresenhamAndClipping) {
  // At slope 1/3 the y step lands on the third point.
  std::vector<Pos> expect = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 0}};
  EXPECT_EQ(bresenham({0, 0, 0}, {3, 1, 0}), expect);
  // A span of 8192 gives 8193 points, and one step further gives an empty line rather than a
  // partial one.
  EXPECT_EQ(bresenham({0, 0, 0}, {8192, 0, 0}).size(), 8193u);
  EXPECT_TRUE(bresenham({0, 0, 0}, {8193, 0, 0}).empty());
  EXPECT_EQ(bresenham({5, 5, 5}, {5, 5, 5}), (std::vector<Pos>{{5, 5, 5}}));
  auto down = bresenham({3, 0, 9}, {0, 2, 0});
  EXPECT_EQ(down.front(), (Pos{3, 0, 9}));
  EXPECT_EQ(down.back(), (Pos{0, 2, 0}));
  // The 9 steps along z exceed those along x and y, giving 10 points with both endpoints exact.
  EXPECT_EQ(down.size(), 10u);  // z drives

  Aabb box{{0, 0, 0}, {3, 0, 0}};
  auto clipped = clip_segment({-5, 0, 0}, {5, 0, 0}, box);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->first, (Pos{0, 0, 0}));
  EXPECT_EQ(clipped->second, (Pos{3, 0, 0}));
  // Clipping keeps the segment's direction, so the reversed input starts at the box's far end.
  auto reversed = clip_segment({5, 0, 0}, {-5, 0, 0}, box);
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->first, (Pos{3, 0, 0}));
  EXPECT_FALSE(clip_segment({0, 1, 0}, {5, 1, 0}, box));  // parallel, outside
  // This segment crosses the box's plane only outside its x range, so there is no hit.
  EXPECT_FALSE(clip_segment({-5, -5, 0}, {-1, 5, 0}, box));
  // A segment meeting the box at a single cell gives equal ends.
  auto touch = clip_segment({-1, 0, 0}, {0, 0, 0}, box);
  ASSERT_TRUE(touch);
  EXPECT_EQ(touch->first, touch->second);
}

TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError e;
    const char* text;
  } cases[] = {
      {CoreError::msg("plain"), "plain"},
      {CoreError::no_block_list(), "no block list is loaded. Download the vanilla client or add a mod jar first"},
      {CoreError::unknown_block("minecraft:stonee", {{"minecraft:stone", 1}}), "unknown block `minecraft:stonee`"},
      {CoreError::invalid_property("minecraft:ender_chest", "facing", "up", {"north"}),
       "invalid property facing=up on `minecraft:ender_chest`"},
      {CoreError::position_outside(1, -2, 3), "position 1,-2,3 is outside the build"},
      {CoreError::part_limit({4, 5, 6}, 1000), "block at 4,5,6 is larger than the schematic part limit (1000 bytes)"},
      {CoreError::nbt("bad tag"), "nbt error: bad tag"},
      {CoreError::io("disk full"), "io error: disk full"},
      {CoreError::nothing_to_undo(), "nothing to undo"},
      {CoreError::nothing_to_redo(), "nothing to redo"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
  // Pins NothingToRedo's enum value at 9, so reordering Kind breaks this test.
  EXPECT_EQ(static_cast<int>(CoreError::Kind::NothingToRedo), 9);
}

TEST(CoreError, SuggestionRowsAndShortIds) {
  EXPECT_EQ(suggestions_to_json({{"minecraft:stone", 1}}).dump(), R"([{"distance":1,"id":"minecraft:stone"}])");
  std::string eighty(80, 'a');
  // `shorten_id` keeps up to 80 characters and adds "..." after a cut. It counts code points, so
  // 81 two-byte é characters are cut to 80 (160 bytes), and exactly 160 bytes of é pass whole.
  EXPECT_EQ(shorten_id(eighty), eighty);
  EXPECT_EQ(shorten_id(eighty + "b"), eighty + "...");
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\xC3\xA9";  // e-acute, two bytes each
  std::string expect;
  for (int i = 0; i < 80; ++i) expect += "\xC3\xA9";
  EXPECT_EQ(shorten_id(wide), expect + "...");
  EXPECT_EQ(shorten_id(wide.substr(0, 160)), wide.substr(0, 160));
}

TEST(Text, LossyDecodingAndTrimming) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // Each byte of an overlong form gets its own replacement, a truncated sequence gets one, and an
  // encoded surrogate gets three.
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong NUL: two replacements
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");              // truncated sequence: one
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98\x80z"), "a\xF0\x9F\x98\x80z");
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  // `trim_ws` strips Unicode spaces such as the em space as well as ASCII whitespace. Interior
  // spaces stay.
  EXPECT_EQ(trim_ws("\t\n x y \xE2\x80\x83"), "x y");
  EXPECT_EQ(trim_ws("   "), "");
  // One ASCII, one two-byte and one four-byte code point count as three.
  EXPECT_EQ(char_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

// Only A to Z change, whatever the other bytes are (those above 0x7F are
// negative as char).
TEST(Text, LoweringChangesOnlyAsciiCapitals) {
  std::string all;
  std::string expected;
  // Builds all 256 byte values alongside what lowering each one should give.
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
    expected += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
  EXPECT_EQ(ascii_lower(all), expected);
  EXPECT_EQ(ascii_lower("Minecraft:Stone_BRICKS \xC3\x89"), "minecraft:stone_bricks \xC3\x89");
}

}  // namespace
}  // namespace brindlex
