/*
 * Checks what estimate() reports for a box size: the cell count, the fixed empty-box and store-cap
 * figures, how many cells fit under the cap, solid-index and mesh bytes, the warn flag, and the
 * exact wording and order of the notes. Sizes are chosen to land on the thresholds, and invalid
 * sizes must yield a hard-error report. Two helpers keep each case to a single line, and the JSON
 * view must carry the same figures.
 */
#include "size_estimate.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

// Zero for the axis and cell warning lines makes estimate() use its own defaults, which are 512
// for a side and 134217728 for cells.
SizeReport est(Pos size, int32_t axis = 0, uint64_t cells = 0, std::optional<uint64_t> total = std::nullopt,
               std::optional<uint64_t> free = std::nullopt) {
  return estimate(size, axis, cells, total, free);
}

// Reports whether any note starts with `prefix`, since rfind at position 0 only matches there.
// This lets a test look for one note without knowing where it sits in the list.
bool has_note(const SizeReport& r, const std::string& prefix) {
  for (const auto& n : r.notes)
    if (n.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(SizeEstimate, SmallBox) {
  auto r = est({16, 16, 16});
  EXPECT_EQ(r.cells, 4096u);
  EXPECT_EQ(r.empty_bytes, 256u);
  // The cap of 16777216 is 256 x 256 x 256.
  EXPECT_EQ(r.block_cap, 16777216u);
  EXPECT_EQ(r.blocks_that_fit, 4096u);
  EXPECT_EQ(r.blocks_that_do_not_fit, 0u);
  // A 16-block cube is exactly one chunk, and a solid chunk costs one 8192-byte index.
  EXPECT_EQ(r.solid_index_bytes, 8192u);
  EXPECT_EQ(r.view_blocks, 4096u);
  EXPECT_EQ(r.mesh_bytes, 1048576u);
  EXPECT_FALSE(r.warns);
  EXPECT_FALSE(r.hard_error.has_value());
  ASSERT_EQ(r.notes.size(), 4u);
  EXPECT_EQ(r.notes[0], "This box is 16 x 16 x 16 (4096 cells).");
  EXPECT_EQ(r.notes[1],
            "An empty box stays small. Air is not stored. The save keeps a 16x16x16 chunk only where blocks are "
            "placed. A sparse chunk is about 4 bytes a block until it passes 512 blocks, then an 8 KB index.");
  EXPECT_EQ(r.notes[2],
            "The store holds at most 16777216 placed blocks. Filling that many solid chunks is about 8192 bytes of "
            "indexes.");
  EXPECT_EQ(r.notes[3],
            "The 3D view keeps a full-detail window around the camera. The choices are 256, 512, 1024, and 2048 blocks "
            "across, and the default is 256. Larger choices are for a stronger computer. Show whole model can draw the "
            "full build in real blocks. A large model warns first and does not stop you. Simple cubes are the lighter "
            "whole-model drawing. A solid default window of this shape is about 1048576 bytes of mesh. That figure is "
            "256 bytes a block, and an empty window meshes nothing.");

  // Even a single cell needs a whole chunk, so its index is still 8192 bytes, while its mesh is
  // one block at 256 bytes.
  auto one = est({1, 1, 1});
  EXPECT_EQ(one.solid_index_bytes, 8192u);
  EXPECT_EQ(one.mesh_bytes, 256u);
}

TEST(SizeEstimate, AtTheStoreLimit) {
  // 4096 x 64 x 64 comes to exactly the cap, so no cell is lost. It spans 256 x 4 x 4 = 4096
  // chunks, and 4096 x 8192 gives 33554432 index bytes.
  auto r = est({4096, 64, 64});
  EXPECT_EQ(r.cells, 16777216u);
  EXPECT_EQ(r.blocks_that_do_not_fit, 0u);
  EXPECT_FALSE(has_note(r, "0 cells of this box"));
  EXPECT_EQ(r.solid_index_bytes, 33554432u);
  EXPECT_TRUE(r.warns);
  EXPECT_TRUE(has_note(r, "A side is above the warning line of 512."));
}

TEST(SizeEstimate, HugeBoxCarriesEveryNote) {
  auto r = est({1000, 1000, 1000});
  // One billion cells minus the cap of 16777216 leaves 983222784 cells that cannot hold a block.
  EXPECT_EQ(r.blocks_that_do_not_fit, 983222784u);
  // The view window here is the default 256 cubed, and at 256 bytes a block that is 4294967296
  // mesh bytes.
  EXPECT_EQ(r.view_blocks, 16777216u);
  EXPECT_EQ(r.mesh_bytes, 4294967296u);
  EXPECT_TRUE(r.warns);
  ASSERT_EQ(r.notes.size(), 9u);
  EXPECT_EQ(r.notes[3],
            "983222784 cells of this box cannot hold a block, because that is past the store limit. You can still "
            "create the box.");
  EXPECT_EQ(r.notes[5], "A side is above the warning line of 512.");
  EXPECT_EQ(r.notes[6], "The cell count is above the warning line of 134217728.");
  EXPECT_EQ(r.notes[7],
            "Litematica and Sponge files in this app store every cell, including air. Export of those formats stops "
            "at 134217728 cells. Create .nbt only writes placed blocks.");
  EXPECT_EQ(r.notes[8],
            "This height is above 384, which is the build height of a Minecraft 1.21 world. The file can still store "
            "it.");

  // Raising the side line to 2000 removes the side note. Warning then also needs the cell line
  // raised past one billion, as the next case does.
  auto wide = est({1000, 1000, 1000}, 2000);
  EXPECT_FALSE(has_note(wide, "A side is above"));
  EXPECT_TRUE(wide.warns);  // still over the cell line
  auto calm = est({1000, 1000, 1000}, 2000, 2000000000);
  EXPECT_FALSE(calm.warns);
}

TEST(SizeEstimate, SpongeHeightAndLines) {
  auto sponge = est({70000, 1, 1});
  EXPECT_TRUE(has_note(sponge,
                       "Sponge .schem stores each side as an unsigned short, so a side past 65535 cannot be exported as "
                       ".schem."));
  EXPECT_FALSE(has_note(est({65535, 1, 1}), "Sponge"));
  EXPECT_FALSE(has_note(est({1, 384, 1}), "This height"));
  EXPECT_TRUE(has_note(est({1, 385, 1}), "This height is above 384"));
  // A negative side line falls back to 512 just as zero does, so 512 stays quiet and 513 warns.
  for (int32_t line : {0, -3}) {
    EXPECT_FALSE(est({512, 1, 1}, line).warns);
    EXPECT_TRUE(est({513, 1, 1}, line).warns);
  }
  EXPECT_TRUE(est({10, 10, 10}, 0, 999).warns);
  EXPECT_TRUE(has_note(est({10, 10, 10}, 0, 999), "The cell count is above the warning line of 999."));
}

TEST(SizeEstimate, MemoryNote) {
  auto r = est({2, 2, 2}, 0, 0, 17179869184ull);
  EXPECT_EQ(r.notes.back(), "This computer reports 17179869184 bytes of memory, 0 bytes free. The empty box is about 256 bytes.");
  auto f = est({2, 2, 2}, 0, 0, 100, 40);
  EXPECT_EQ(f.notes.back(), "This computer reports 100 bytes of memory, 40 bytes free. The empty box is about 256 bytes.");
  // The memory note depends only on the total: with no total it is left out, and with no free
  // figure it prints 0 free.
  EXPECT_FALSE(has_note(est({2, 2, 2}, 0, 0, std::nullopt, 40), "This computer"));
}

TEST(SizeEstimate, InvalidSizeGivesAnErrorReport) {
  auto r = est({0, 5, 5});
  ASSERT_TRUE(r.hard_error.has_value());
  EXPECT_EQ(*r.hard_error, "size 0,5,5 must use whole numbers of at least 1");
  EXPECT_EQ(r.notes, std::vector<std::string>{"size 0,5,5 must use whole numbers of at least 1"});
  EXPECT_EQ(r.cells, 0u);
  // An invalid size still reports the fixed empty-box and cap figures, but every figure derived
  // from the size is zero.
  EXPECT_EQ(r.empty_bytes, 256u);
  EXPECT_EQ(r.block_cap, 16777216u);
  EXPECT_EQ(r.solid_index_bytes, 0u);
  EXPECT_FALSE(r.warns);
  // 524288 is 32768 chunks of 16 blocks.
  EXPECT_EQ(*est({600000, 0, 1}).hard_error,
            "size 600000 is past the save format limit of 524288. Chunk coordinates are 16-bit, and a chunk is 16 "
            "blocks.");
  auto j = r.to_json();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["hardError"], "size 0,5,5 must use whole numbers of at least 1");
}

TEST(SizeEstimate, JsonObject) {
  auto j = est({16, 16, 16}).to_json();
  // The dump lists the keys in alphabetical order, so a fixed prefix pins both the key order and
  // the leading values.
  EXPECT_EQ(j.dump().substr(0, 118),
            R"({"blockCap":16777216,"blocksThatDoNotFit":0,"blocksThatFit":4096,"cells":4096,"emptyBytes":256,"hardError":null,"meshB)");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["solidIndexBytes"], 8192);
  EXPECT_EQ(j["viewBlocks"], 4096);
  EXPECT_EQ(j["warns"], false);
  EXPECT_EQ(j["notes"].size(), 4u);
  // Twelve keys: the eleven report fields plus "ok".
  EXPECT_EQ(j.size(), 12u);
}

TEST(SizeEstimate, AxisLimitNote) {
  EXPECT_EQ(axis_limit_note(),
            "The save format stops at 524288 blocks on a side. Chunk coordinates are 16-bit, and a chunk is 16 "
            "blocks.");
}

}  // namespace
}  // namespace brindlex
