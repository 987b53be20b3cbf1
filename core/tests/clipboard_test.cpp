/*
 * Exercises capturing a box into a Clipboard, turning and mirroring clipboards, and the Document
 * edits built on them: copy, paste, rotate and mirror in place, and the one-step
 * copy-paste-rotate. A small six-block Registry supplies the states that writes are checked
 * against. The fixture gives each test a fresh 16x8x16 Document with helpers that place blocks and
 * compare error text. Standalone tests call Clipboard::transformed directly. Failing edits are
 * checked to leave the revision, block count and entities untouched, and successful ones to undo
 * and redo exactly.
 */
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "edit.h"
#include "registry.h"

namespace brindlex {
namespace {

using Props = std::map<std::string, std::vector<std::string>>;
using Defaults = std::map<std::string, std::string>;

// Shared value list for the facing property of chests and stairs, so turns and mirrors have a
// property to rewrite.
const std::vector<std::string> kFacing = {"east", "north", "south", "west"};

// Stone, dirt and sand carry no properties. Chest and stairs carry facing (stairs also half), with
// defaults. The sign's rotation has an empty value list and default "0". Tests that erase stone or
// use an empty Registry depend on exactly this set.
Registry test_registry() {
  Registry r;
  r.source = "test";
  // Captures r by reference and writes by id, so adding an id a second time replaces its
  // definition.
  auto add = [&](const std::string& id, Props props = {}, Defaults defs = {}) {
    r.blocks[id] = BlockDef{id, std::move(props), std::move(defs)};
  };
  add("minecraft:stone");
  add("minecraft:dirt");
  add("minecraft:sand");
  add("minecraft:chest", {{"facing", kFacing}}, {{"facing", "north"}});
  add("minecraft:oak_stairs", {{"facing", kFacing}, {"half", {"bottom", "top"}}},
      {{"facing", "north"}, {"half", "bottom"}});
  add("minecraft:oak_sign", {{"rotation", {}}}, {{"rotation", "0"}});
  return r;
}

// Short names such as "stone" or "chest" read back later in assertions in full, for example
// "minecraft:stone" or with default properties filled in.
BlockState st(const char* palette) { return BlockState::parse_palette(palette); }
Aabb box(Pos a, Pos b) { return Aabb::from_corners(a, b); }
// Gives each block or entity a one-tag compound whose count tells it apart, e.g. items(3) against
// items(2).
NbtCompound items(int32_t n) { return NbtCompound{{"Items", NbtValue(n)}}; }

// Returns the empty string for an empty cell, so an expected "" in a test means nothing is stored
// there.
std::string at(const Document& d, Pos p) {
  auto b = d.volume.get(p);
  return b ? b->state.palette_string() : "";
}

// Maps every stored cell to its palette string by turning the cell's palette id back into a state.
// Block data is dropped, so comparisons on this map ignore NBT.
std::map<Pos, std::string> blocks_of(const Volume& v) {
  std::map<Pos, std::string> out;
  v.store.for_each_cell_fast(
      [&](Pos p, uint32_t id, const NbtCompound*) { out[p] = v.store.palette()[id].palette_string(); });
  return out;
}

class ClipboardTest : public ::testing::Test {
 protected:
  Registry reg = test_registry();
  Document doc{Pos{16, 8, 16}};

  // A fatal assertion inside a helper returns only from the helper, not from the calling test.
  void ok(Result<void> r) { ASSERT_TRUE(r.ok()) << r.error(); }
  template <class T>
  void fails(const Result<T>& r, const std::string& text) {
    ASSERT_FALSE(r.ok());
    // Compares the whole displayed message, so any change to wording breaks these tests.
    EXPECT_EQ(r.error().display(), text);
  }
  void put(Pos p, const char* state, std::optional<NbtCompound> nbt = std::nullopt) {
    // Each successful place is recorded, which is why later tests expect the revision to equal the
    // number of puts.
    ASSERT_TRUE(doc.place(reg, p, st(state), std::move(nbt)).ok());
  }
};

// Box x 1..4, y 0..3, z 0..4. Three of the four blocks fall inside. Entities are shifted by the
// box minimum, so x 2.5 becomes 1.5. The entity bound to block (3,2,4) is kept because of that
// block, although its pos x = 0 lies outside. Its block_pos becomes (2,2,4).
TEST_F(ClipboardTest, CaptureHoldsWhatExtractHolds) {
  put({1, 0, 1}, "stone");
  put({2, 1, 1}, "chest[facing=east]", items(3));
  put({3, 2, 4}, "oak_stairs[facing=west,half=top]");
  put({9, 0, 0}, "dirt");  // outside the box
  doc.volume.entities = {Entity{{2.5, 0.5, 0.25}, std::nullopt, items(1)},
                         Entity{{-0.5, 0, 0}, std::nullopt, {}},
                         Entity{{0, 0, 0}, Pos{3, 2, 4}, items(2)},
                         Entity{{std::numeric_limits<double>::quiet_NaN(), 1, 1}, std::nullopt, {}}};
  Aabb b = box({1, 0, 0}, {4, 3, 4});
  Clipboard clip = capture(doc.volume, b);
  Volume ex = doc.volume.extract(b);
  EXPECT_EQ(clip.size, ex.size);
  std::map<Pos, PlacedBlock> expected;
  for (Pos p : ex.store.keys()) expected[p] = *ex.store.get(p);
  EXPECT_EQ(clip.blocks.to_map(), expected);
  EXPECT_EQ(clip.blocks.size(), 3u);
  ASSERT_EQ(clip.entities.size(), 2u);  // the NaN one tests as x = 0, outside
  EXPECT_EQ(clip.entities[0].pos, (std::array<double, 3>{1.5, 0.5, 0.25}));
  EXPECT_EQ(clip.entities[1].block_pos, (Pos{2, 2, 4}));
  EXPECT_EQ(clip.entities[1].nbt, items(2));
  // Sorted by x, then y, then z.
  const auto& cells = clip.blocks.cells();
  // Relies on Pos ordering being x, then y, then z.
  for (size_t i = 1; i < cells.size(); ++i) EXPECT_LT(cells[i - 1].pos, cells[i].pos);

  // A box far larger than the build takes the walk over stored blocks.
  Aabb huge = box({-3, -3, -3}, {3000, 3000, 3000});
  Clipboard all = capture(doc.volume, huge);
  Volume all_ex = doc.volume.extract(huge);
  std::map<Pos, PlacedBlock> all_expected;
  for (Pos p : all_ex.store.keys()) all_expected[p] = *all_ex.store.get(p);
  EXPECT_EQ(all.blocks.to_map(), all_expected);
  EXPECT_EQ(all.blocks.size(), 4u);
  // Every entity is inside (the NaN one tests as 0, 1, 1), shifted by 3.
  ASSERT_EQ(all.entities.size(), 4u);
  ASSERT_EQ(all_ex.entities.size(), 4u);
  // Stops at three because the fourth entity holds a NaN coordinate, and NaN never compares equal
  // even to itself.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all.entities[i], all_ex.entities[i]) << i;
  EXPECT_EQ(all.entities[0].pos, (std::array<double, 3>{5.5, 3.5, 3.25}));
  // Box from -3 to 3000 inclusive is 3004 wide on each axis. The first entity shifts by +3, so
  // (2.5, 0.5, 0.25) becomes (5.5, 3.5, 3.25).
  EXPECT_EQ(all.size, (Pos{3004, 3004, 3004}));
}

TEST_F(ClipboardTest, CopyNeedsASelectionWithinTheLimit) {
  fails(doc.copy_selection(), "select a box before copying");
  // The build is one layer deeper than the selection, so the selection fits. The selection holds
  // 64*64*65 = 266240 blocks, which exceeds 262144 (64^3).
  Document big(Pos{64, 64, 65});
  ASSERT_TRUE(big.select(box({0, 0, 0}, {63, 63, 64})).ok());
  fails(big.copy_selection(), "region covers 266240 blocks. The limit is 262144 blocks per call");
  EXPECT_FALSE(big.clipboard.has_value());
  fails(doc.paste(reg, {0, 0, 0}, 0, std::nullopt), "the clipboard is empty");

  // An empty copy pastes without recording a step.
  ok(doc.select(box({0, 0, 0}, {3, 3, 3})));
  Result<Clipboard> c = doc.copy_selection();
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->blocks.empty());
  // The size follows the 0..3 box inclusively even when no block is captured.
  EXPECT_EQ(c->size, (Pos{4, 4, 4}));
  ok(doc.paste(reg, {5, 0, 5}, 0, std::nullopt));
  // This test placed nothing, so revision 0 shows the paste recorded nothing.
  EXPECT_EQ(doc.revision(), 0u);
  EXPECT_TRUE(doc.undo_list().empty());
}

TEST(ClipboardTransform, TurnsMoveBlocksStatesAndEntities) {
  Clipboard clip;
  clip.size = Pos{2, 1, 3};
  clip.blocks.set({0, 0, 0}, PlacedBlock{st("minecraft:oak_stairs[facing=north,half=bottom]"), items(7)});
  clip.entities.push_back(Entity{{0.5, 0.25, 0.5}, Pos{0, 0, 0}, {}});

  // One clockwise turn swaps the x and z extents: (2,1,3) becomes (3,1,2). A cell maps to x' =
  // size.z - 1 - z, z' = x, so (0,0,0) goes to (2,0,0). The entity uses x' = size.z - z: 3 - 0.5 =
  // 2.5. Facing turns north to east.
  Clipboard once = clip.transformed(1, std::nullopt);
  EXPECT_EQ(once.size, (Pos{3, 1, 2}));
  ASSERT_EQ(once.blocks.size(), 1u);
  auto b = once.blocks.get({2, 0, 0});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->state.palette_string(), "minecraft:oak_stairs[facing=east,half=bottom]");
  EXPECT_EQ(b->nbt, items(7));
  EXPECT_EQ(once.entities[0].pos, (std::array<double, 3>{2.5, 0.25, 0.5}));
  EXPECT_EQ(once.entities[0].block_pos, (Pos{2, 0, 0}));

  // Four, eight and zero turns all leave the copy as it was.
  for (uint32_t turns : {4u, 8u, 0u}) {
    Clipboard same = clip.transformed(turns, std::nullopt);
    EXPECT_EQ(same.blocks, clip.blocks);
    EXPECT_EQ(same.entities, clip.entities);
    EXPECT_EQ(same.size, clip.size);
  }
  // Only the two lowest bits count.
  EXPECT_EQ(clip.transformed(5, std::nullopt).blocks, once.blocks);

  // Each case traces the single stairs block. With two turns, (0,0,0) goes to (1,0,2) facing
  // south. Mirroring x in a 2-wide copy then gives x = 2 - 1 - 1 = 0, and a south facing is
  // unchanged by an x mirror.
  struct Case {
    uint32_t turns;
    MirrorAxis axis;
    Pos pos;
    const char* facing;
  } cases[] = {
      // Turn first (north to east at x = 2), then mirror x (x = 0, east to west).
      {1, MirrorAxis::X, {0, 0, 0}, "west"},
      {1, MirrorAxis::Z, {2, 0, 1}, "east"},
      {0, MirrorAxis::Z, {0, 0, 2}, "south"},
      {0, MirrorAxis::X, {1, 0, 0}, "north"},
      {2, MirrorAxis::X, {0, 0, 2}, "south"},
  };
  for (const auto& c : cases) {
    Clipboard t = clip.transformed(c.turns, c.axis);
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks.cells()[0].pos, c.pos) << c.turns << " " << int(c.axis);
    EXPECT_EQ(t.blocks.state_of(t.blocks.cells()[0]).properties.at("facing"), c.facing);
    // The same as turning and then mirroring in two steps.
    EXPECT_EQ(t.blocks, clip.transformed(c.turns, std::nullopt).transformed(0, c.axis).blocks);
  }
}

// Checkerboard over a 5x2x3 copy: the 15 cells with an even x+y+z, alternating dirt and stone.
// Every combination of four turns and three mirror choices is then checked.
TEST(ClipboardTransform, ManyBlocksStaySortedAndOneToOne) {
  Clipboard clip;
  clip.size = Pos{5, 2, 3};
  int n = 0;
  for (int32_t x = 0; x < 5; ++x)
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t z = 0; z < 3; ++z)
        if ((x + y + z) % 2 == 0) {
          clip.blocks.set({x, y, z}, PlacedBlock{st(n % 2 ? "minecraft:stone" : "minecraft:dirt"), std::nullopt});
          ++n;
        }
  for (uint32_t turns = 0; turns < 4; ++turns)
    for (std::optional<MirrorAxis> m : {std::optional<MirrorAxis>(), std::optional(MirrorAxis::X),
                                        std::optional(MirrorAxis::Z)}) {
      // An odd turn count swaps the extents to 3x2x5, so the bounds below use t.size rather than
      // clip.size.
      Clipboard t = clip.transformed(turns, m);
      ASSERT_EQ(t.blocks.size(), clip.blocks.size());
      const auto& cells = t.blocks.cells();
      for (size_t i = 1; i < cells.size(); ++i) ASSERT_LT(cells[i - 1].pos, cells[i].pos);
      for (const auto& c : cells) {
        EXPECT_GE(c.pos.x, 0);
        EXPECT_LT(c.pos.x, t.size.x);
        EXPECT_GE(c.pos.z, 0);
        EXPECT_LT(c.pos.z, t.size.z);
      }
      // Turning back the rest of the way (and mirroring again) restores the copy.
      Clipboard back = m ? t.transformed(0, m).transformed(4 - turns, std::nullopt)
                         : t.transformed(4 - turns, std::nullopt);
      EXPECT_EQ(back.blocks, clip.blocks);
    }
}

TEST(ClipboardTransform, SparseBlocksAreSortedToo) {
  Clipboard clip;
  // A large, nearly empty copy, so the transform has to reorder a few scattered cells rather than
  // walk the whole box.
  clip.size = Pos{6000, 10, 7000};
  const std::vector<Pos> at = {{0, 0, 0}, {5999, 9, 0}, {0, 3, 6999}, {17, 0, 4000}, {3000, 5, 5}};
  for (Pos p : at) clip.blocks.set(p, PlacedBlock{BlockState::parse_palette("stone"), std::nullopt});
  Clipboard t = clip.transformed(1, MirrorAxis::Z);
  ASSERT_EQ(t.blocks.size(), at.size());
  for (size_t i = 1; i < t.blocks.size(); ++i) EXPECT_LT(t.blocks.cells()[i - 1].pos, t.blocks.cells()[i].pos);
  // (x, y, z) turns to (6999 - z, y, x), then z mirrors to 5999 - x.
  EXPECT_TRUE(t.blocks.get({6999, 0, 5999}).has_value());
  EXPECT_TRUE(t.blocks.get({6999, 9, 0}).has_value());
  EXPECT_TRUE(t.blocks.get({0, 3, 5999}).has_value());
  // Undoing a turn then a z mirror takes a z mirror first, then three more turns.
  EXPECT_EQ(t.transformed(0, MirrorAxis::Z).transformed(3, std::nullopt).blocks, clip.blocks);
}

TEST_F(ClipboardTest, PasteChecksEveryBlockBeforeWriting) {
  put({0, 0, 0}, "stone");
  put({1, 0, 0}, "chest", items(5));
  ok(doc.select(box({0, 0, 0}, {1, 0, 0})));
  ASSERT_TRUE(doc.copy_selection().ok());
  uint64_t rev = doc.revision();
  // The copy is two blocks wide, so pasting at x = 15 puts its second block at x = 16, equal to
  // the build width.
  const std::string outside = "This edit would place blocks outside the build. Use Resize or move the selection.";
  fails(doc.paste(reg, {15, 0, 0}, 0, std::nullopt), outside);  // x = 16 = size
  fails(doc.paste(reg, {-1, 0, 0}, 0, std::nullopt),
        "position -1,0,0 is past the save format limit of 524288. Chunk coordinates are 16-bit, and a chunk is 16 "
        "blocks.");
  // 524287 + 1 = 524288 is the first coordinate past the limit.
  fails(doc.paste(reg, {524287, 0, 0}, 0, std::nullopt),
        "position 524288,0,0 is past the save format limit of 524288. Chunk coordinates are 16-bit, and a chunk is 16 "
        "blocks.");
  // Targets beyond the 32-bit range name the coordinate that overflowed.
  Clipboard hand;
  hand.size = Pos{1, 1, 1};
  hand.blocks.set({1, 0, 0}, PlacedBlock{st("minecraft:stone"), std::nullopt});
  // INT32_MAX plus the block offset 1 gives 2147483648, and the message reports this full value
  // rather than a wrapped one.
  fails(doc.paste_clipboard(reg, hand, {INT32_MAX, 0, 0}),
        "position 2147483648 is past the save format limit of 524288");
  Clipboard low;
  low.size = Pos{1, 1, 1};
  low.blocks.set({0, 0, -1}, PlacedBlock{st("minecraft:stone"), std::nullopt});
  // The z offset -1 added to INT32_MIN gives -2147483649.
  fails(doc.paste_clipboard(reg, low, {0, 0, INT32_MIN}),
        "position -2147483649 is past the save format limit of 524288");
  // The first failing block decides: an unknown block before one that lands outside.
  Clipboard bad;
  bad.size = Pos{30, 1, 1};
  bad.blocks.set({0, 0, 0}, PlacedBlock{st("minecraft:nope"), std::nullopt});
  bad.blocks.set({29, 0, 0}, PlacedBlock{st("minecraft:stone"), std::nullopt});
  // The block at x = 29 would also fail, because the build is 16 wide. The unknown block comes
  // first in order, so its error is the one reported.
  fails(doc.paste_clipboard(reg, bad, {0, 0, 0}), "unknown block `minecraft:nope`");
  EXPECT_EQ(doc.revision(), rev);
  // The two blocks placed before the copy are the only ones stored, so no failed paste wrote
  // anything.
  EXPECT_EQ(doc.volume.store.count(), 2u);
}

TEST_F(ClipboardTest, PasteWritesOnlyTheClipboardsBlocks) {
  put({0, 0, 0}, "stone");
  put({2, 0, 0}, "chest[facing=west]", items(5));
  doc.volume.entities.push_back(Entity{{0.5, 0.5, 0.5}, std::nullopt, {}});
  ok(doc.select(box({0, 0, 0}, {2, 0, 0})));
  ASSERT_TRUE(doc.copy_selection().ok());
  // The copy carries the entity, yet the paste below does not add it to the volume.
  EXPECT_EQ(doc.clipboard->entities.size(), 1u);
  put({5, 0, 5}, "sand");
  put({6, 0, 5}, "sand");
  ok(doc.paste(reg, {5, 0, 5}, 0, std::nullopt));
  EXPECT_EQ(at(doc, {5, 0, 5}), "minecraft:stone");
  // The clipboard has no block at offset 1, so the existing sand is kept rather than cleared.
  EXPECT_EQ(at(doc, {6, 0, 5}), "minecraft:sand");  // empty in the clipboard
  EXPECT_EQ(at(doc, {7, 0, 5}), "minecraft:chest[facing=west]");
  EXPECT_EQ(doc.volume.get({7, 0, 5})->nbt, items(5));
  EXPECT_EQ(doc.volume.entities.size(), 1u);  // entities are not pasted
  // Only the two clipboard blocks count as changed.
  EXPECT_EQ(doc.last_changed(), 2u);
  EXPECT_EQ(doc.selection, box({0, 0, 0}, {2, 0, 0}));

  // Turned once: the row along x becomes a row along z, the chest faces north.
  ok(doc.paste(reg, {10, 0, 10}, 1, std::nullopt));
  EXPECT_EQ(at(doc, {10, 0, 10}), "minecraft:stone");
  EXPECT_EQ(at(doc, {10, 0, 12}), "minecraft:chest[facing=north]");
  ok(doc.undo());
  EXPECT_EQ(at(doc, {10, 0, 12}), "");
}

// Source box 4x1x2 at the origin turns into a 2x1x4 box with the same minimum corner. Each cell
// maps to x' = 1 - z, z' = x, so stone at (3,0,1) lands on (0,0,3) and replaces the sign. The sand
// sits inside the turned box but receives no block, so it stays. Stairs placed with defaults show
// facing east after the turn.
TEST_F(ClipboardTest, RotateInPlaceMovesBlocksIntoTheTurnedBox) {
  put({0, 0, 0}, "dirt");
  put({2, 0, 0}, "chest[facing=south]", items(1));
  put({0, 0, 1}, "oak_stairs");
  put({3, 0, 1}, "stone");
  put({1, 0, 3}, "sand");  // outside the source box, inside the turned box
  put({0, 0, 3}, "oak_sign[rotation=15]");  // outside the source box, and a turned block lands on it
  doc.volume.entities = {Entity{{1.5, 0, 0.5}, std::nullopt, {}}, Entity{{9.5, 0, 9.5}, std::nullopt, {}},
                         Entity{{3.25, 0, 1.75}, Pos{3, 0, 1}, {}}};
  ok(doc.select(box({0, 0, 0}, {3, 0, 1})));
  std::vector<Entity> entities_before = doc.volume.entities;
  std::map<Pos, std::string> before = blocks_of(doc.volume);

  ok(doc.rotate_clockwise(reg));
  std::map<Pos, std::string> expected = {
      {{1, 0, 0}, "minecraft:dirt"},
      {{1, 0, 2}, "minecraft:chest[facing=west]"},
      {{0, 0, 0}, "minecraft:oak_stairs[facing=east,half=bottom]"},
      {{0, 0, 3}, "minecraft:stone"},
      {{1, 0, 3}, "minecraft:sand"},
  };
  EXPECT_EQ(blocks_of(doc.volume), expected);
  EXPECT_EQ(doc.volume.get({1, 0, 2})->nbt, items(1));
  EXPECT_EQ(doc.selection, box({0, 0, 0}, {1, 0, 3}));
  // (1.5, 0, 0.5) maps to x' = 2 - 0.5 = 1.5, z' = 1.5. The entity at 9.5 is outside the box and
  // stays where it is.
  EXPECT_EQ(doc.volume.entities[0].pos, (std::array<double, 3>{1.5, 0, 1.5}));
  EXPECT_EQ(doc.volume.entities[1].pos, (std::array<double, 3>{9.5, 0, 9.5}));
  EXPECT_EQ(doc.volume.entities[2].block_pos, (Pos{0, 0, 3}));
  EXPECT_EQ(doc.volume.entities[2].pos, (std::array<double, 3>{0.25, 0, 3.25}));

  // Undo restores blocks and entities, not the selection.
  ok(doc.undo());
  EXPECT_EQ(blocks_of(doc.volume), before);
  EXPECT_EQ(doc.volume.entities, entities_before);
  // The selection stays on the turned box after undo.
  EXPECT_EQ(doc.selection, box({0, 0, 0}, {1, 0, 3}));
}

TEST_F(ClipboardTest, ATurnThatWouldCrossTheEdgeIsRefusedWhole) {
  // A 4x1x2 selection in a build 3 deep would turn into 2x1x4, reaching z = 3, which is past the
  // edge.
  Document d(Pos{4, 1, 3});
  ASSERT_TRUE(d.place(reg, {3, 0, 0}, st("stone"), std::nullopt).ok());
  ASSERT_TRUE(d.place(reg, {0, 0, 0}, st("dirt"), std::nullopt).ok());
  ASSERT_TRUE(d.select(box({0, 0, 0}, {3, 0, 1})).ok());
  Result<void> r = d.rotate_clockwise(reg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "This edit would place blocks outside the build. Use Resize or move the selection.");
  EXPECT_EQ(at(d, {3, 0, 0}), "minecraft:stone");
  EXPECT_EQ(d.volume.store.count(), 2u);
  // Revision 2 comes from the two places only. The refused turn added nothing, and the stone still
  // stands at its old spot.
  EXPECT_EQ(d.revision(), 2u);
  EXPECT_EQ(d.selection, box({0, 0, 0}, {3, 0, 1}));
}

TEST_F(ClipboardTest, MirrorWithoutSelectionMirrorsTheWholeBuild) {
  put({0, 0, 0}, "oak_stairs[facing=east,half=top]");
  put({3, 2, 15}, "oak_sign[rotation=4]");
  put({15, 7, 0}, "chest[facing=north]", items(2));
  doc.volume.entities = {Entity{{0.25, 0, 3.5}, std::nullopt, {}}};
  // With no selection the whole 16x8x16 build is mirrored. x maps to 15 - x for blocks and 16 - x
  // for entities (0.25 becomes 15.75). Sign rotation 4 becomes (16 - 4) mod 16 = 12. A north
  // facing is unchanged by an x mirror.
  ok(doc.mirror(reg, MirrorAxis::X));
  EXPECT_EQ(at(doc, {15, 0, 0}), "minecraft:oak_stairs[facing=west,half=top]");
  EXPECT_EQ(at(doc, {12, 2, 15}), "minecraft:oak_sign[rotation=12]");
  EXPECT_EQ(at(doc, {0, 7, 0}), "minecraft:chest[facing=north]");
  EXPECT_EQ(doc.volume.get({0, 7, 0})->nbt, items(2));
  EXPECT_EQ(doc.volume.entities[0].pos, (std::array<double, 3>{15.75, 0, 3.5}));
  // After the mirror, the selection is set to the whole build.
  EXPECT_EQ(doc.selection, box({0, 0, 0}, {15, 7, 15}));

  ok(doc.mirror(reg, MirrorAxis::Z));
  EXPECT_EQ(at(doc, {15, 0, 15}), "minecraft:oak_stairs[facing=west,half=top]");
  EXPECT_EQ(at(doc, {12, 2, 0}), "minecraft:oak_sign[rotation=12]");  // (8 - 12) mod 16
  EXPECT_EQ(at(doc, {0, 7, 15}), "minecraft:chest[facing=south]");
  EXPECT_EQ(doc.volume.entities[0].pos, (std::array<double, 3>{15.75, 0, 12.5}));
  EXPECT_EQ(doc.volume.store.count(), 3u);
}

TEST_F(ClipboardTest, CopyPasteRotateLeavesTheClipboardAlone) {
  put({0, 0, 0}, "stone");
  put({1, 0, 0}, "dirt");
  // The selected cell is empty, so the clipboard holds only an empty 1x1x1 copy.
  ok(doc.select(box({5, 0, 5}, {5, 0, 5})));
  ASSERT_TRUE(doc.copy_selection().ok());
  Clipboard kept = *doc.clipboard;
  ok(doc.copy_paste_rotate(reg, box({0, 0, 0}, {1, 0, 0}), {8, 0, 8}, 1, std::nullopt));
  EXPECT_EQ(at(doc, {8, 0, 8}), "minecraft:stone");
  EXPECT_EQ(at(doc, {8, 0, 9}), "minecraft:dirt");
  EXPECT_EQ(at(doc, {0, 0, 0}), "minecraft:stone");  // the source stays
  EXPECT_EQ(doc.clipboard->blocks, kept.blocks);
  EXPECT_EQ(doc.clipboard->size, kept.size);
  // Two puts plus one entry for the combined copy-paste-rotate. The select and copy added no
  // entry.
  EXPECT_EQ(doc.undo_list().size(), 3u);
  // One undo removes both pasted blocks.
  ok(doc.undo());
  EXPECT_EQ(at(doc, {8, 0, 8}), "");
  EXPECT_EQ(at(doc, {8, 0, 9}), "");
}

TEST_F(ClipboardTest, TheCatalogueIsAskedForEveryWrittenState) {
  put({0, 0, 0}, "stone");
  doc.volume.entities = {Entity{{0.5, 0, 0.5}, std::nullopt, {}}};
  ok(doc.select(box({0, 0, 0}, {1, 0, 1})));
  ASSERT_TRUE(doc.copy_selection().ok());
  // An empty Registry gives the no-list error. A Registry that lacks only stone instead gives
  // UnknownBlock when the stone is rewritten.
  Registry none;
  Registry no_stone = test_registry();
  no_stone.blocks.erase("minecraft:stone");
  const std::string no_list = "no block list is loaded. Download the vanilla client or add a mod jar first";
  uint64_t rev = doc.revision();
  fails(doc.paste(none, {4, 0, 4}, 0, std::nullopt), no_list);
  fails(doc.copy_paste_rotate(none, box({0, 0, 0}, {1, 0, 1}), {4, 0, 4}, 1, std::nullopt), no_list);
  fails(doc.rotate_clockwise(none), no_list);
  fails(doc.mirror(none, MirrorAxis::Z), no_list);
  Result<void> r = doc.rotate_clockwise(no_stone);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::UnknownBlock);
  EXPECT_EQ(doc.revision(), rev);
  EXPECT_EQ(at(doc, {0, 0, 0}), "minecraft:stone");
  // The entity keeps its place too, so the refused turn moved nothing.
  EXPECT_EQ(doc.volume.entities[0].pos, (std::array<double, 3>{0.5, 0, 0.5}));

  // Copy needs no catalogue; a region without blocks turns without one.
  ASSERT_TRUE(doc.copy_selection().ok());
  ok(doc.select(box({4, 0, 4}, {7, 0, 5})));
  doc.volume.entities.push_back(Entity{{4.5, 0, 4.5}, std::nullopt, {}});
  // The 4x1x2 region has no blocks, so it turns without any catalogue. The entity's local (0.5, 0,
  // 0.5) maps to x' = 2 - 0.5 = 1.5, i.e. world 5.5. The selection becomes 2 wide and 4 deep.
  ok(doc.rotate_clockwise(none));
  EXPECT_EQ(doc.volume.entities[1].pos, (std::array<double, 3>{5.5, 0, 4.5}));
  EXPECT_EQ(doc.selection, box({4, 0, 4}, {5, 0, 7}));
}

// Holds blocks with their data, entities and the stored count, so one comparison catches any
// change a transform or its undo makes.
struct Snapshot {
  std::map<Pos, PlacedBlock> blocks;
  std::vector<Entity> entities;
  uint64_t count = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Volume& v) {
  Snapshot s;
  for (Pos p : v.store.keys()) s.blocks[p] = *v.store.get(p);
  s.entities = v.entities;
  s.count = v.store.count();
  return s;
}

// Each case starts on a fresh 16x4x16 build: a 7x1x5 stone floor, two chests, stairs and sand,
// with a 5x3x3 region selected and copied. Each case checks that the edit changed something, that
// undo returns the exact snapshot, and that redo returns the edited one.
TEST_F(ClipboardTest, EveryTransformUndoesAndRedoesExactly) {
  struct Case {
    const char* name;
    std::function<Result<void>(Document&)> edit;
  } cases[] = {
      {"turn", [&](Document& d) { return d.rotate_clockwise(reg); }},
      {"mirror x", [&](Document& d) { return d.mirror(reg, MirrorAxis::X); }},
      {"mirror z", [&](Document& d) { return d.mirror(reg, MirrorAxis::Z); }},
      {"paste turned and mirrored", [&](Document& d) { return d.paste(reg, {9, 1, 9}, 3, MirrorAxis::Z); }},
      {"copy-paste-rotate", [&](Document& d) {
         return d.copy_paste_rotate(reg, box({1, 0, 1}, {5, 2, 3}), {2, 0, 2}, 2, MirrorAxis::X);
       }},
  };
  for (const auto& c : cases) {
    Document d(Pos{16, 4, 16});
    ASSERT_TRUE(d.fill(reg, box({0, 0, 0}, {6, 0, 4}), st("stone"), FillMode::Solid).ok());
    ASSERT_TRUE(d.place(reg, {2, 1, 3}, st("chest[facing=east]"), items(9)).ok());
    ASSERT_TRUE(d.place(reg, {5, 2, 1}, st("oak_stairs[facing=south,half=top]"), std::nullopt).ok());
    ASSERT_TRUE(d.place(reg, {3, 0, 2}, st("chest"), items(4)).ok());
    ASSERT_TRUE(d.place(reg, {10, 1, 10}, st("sand"), std::nullopt).ok());  // under some pastes
    d.volume.entities = {Entity{{2.5, 1, 3.5}, Pos{2, 1, 3}, items(1)}, Entity{{14.5, 0, 14.5}, std::nullopt, {}}};
    ASSERT_TRUE(d.select(box({1, 0, 1}, {5, 2, 3})).ok());
    ASSERT_TRUE(d.copy_selection().ok());
    Snapshot before = snapshot(d.volume);
    ASSERT_TRUE(c.edit(d).ok()) << c.name;
    Snapshot after = snapshot(d.volume);
    EXPECT_NE(after, before) << c.name;
    // A mirror in place moves blocks within the region only.
    if (std::string(c.name).rfind("mirror", 0) == 0) {
      EXPECT_EQ(after.count, before.count) << c.name;
    }
    ASSERT_TRUE(d.undo().ok());
    EXPECT_EQ(snapshot(d.volume), before) << c.name;
    ASSERT_TRUE(d.redo().ok());
    EXPECT_EQ(snapshot(d.volume), after) << c.name;
  }
}

TEST_F(ClipboardTest, BlockDataThatCouldNotBeSavedIsNotPasted) {
  Clipboard clip;
  clip.size = Pos{1, 1, 1};
  // The chest carries a 1,100,000-byte array.
  clip.blocks.set({0, 0, 0}, PlacedBlock{st("minecraft:chest"),
                                         NbtCompound{{"data", NbtValue(std::vector<int8_t>(1100000, 1))}}});
  Result<void> r = doc.paste_clipboard(reg, clip, {0, 0, 0});
  ASSERT_FALSE(r.ok());
  // Only the start of the message is fixed, so only that prefix is compared.
  EXPECT_EQ(r.error().display().rfind("the block data of minecraft:chest is ", 0), 0u) << r.error();
  EXPECT_EQ(doc.volume.store.count(), 0u);
  // Neither a block nor a revision was recorded.
  EXPECT_EQ(doc.revision(), 0u);
}

}  // namespace
}  // namespace brindlex
