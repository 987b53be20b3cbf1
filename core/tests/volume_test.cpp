/*
 * Tests of Volume, the sized build around a block store. New builds start with fixed defaults, get
 * and set_block ignore cells outside the build's size, and extract copies a box into a new volume
 * whose corner becomes the origin. extract moves blocks and entities by that corner, drops what
 * falls outside, and handles NaN, huge and wrapping coordinates. The rest covers material counts
 * and their JSON, the dense-size rules, and removing keys from a compound.
 */
#include "volume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "branding.h"

namespace brindlex {
namespace {

// Turns a palette string such as "minecraft:chest[facing=east]" into a BlockState, so cases can be
// written as text.
BlockState st(const std::string& palette) { return BlockState::parse_palette(palette); }

TEST(Volume, NewBuildDefaults) {
  Volume v({16, 16, 16});
  EXPECT_EQ(v.metadata.name, "Untitled build");
  EXPECT_EQ(v.metadata.author, brand().name);
  EXPECT_EQ(v.metadata.description, "");
  EXPECT_EQ(v.data_version, 3955);
  EXPECT_EQ(v.size, (Pos{16, 16, 16}));
  EXPECT_EQ(v.origin, (Pos{0, 0, 0}));
  EXPECT_FALSE(v.split.has_value());
  EXPECT_TRUE(v.entities.empty());
  EXPECT_TRUE(v.materials().empty());
  EXPECT_EQ(v.store.count(), 0u);
}

TEST(Volume, GetAndSetStayInsideTheBuild) {
  Volume v({4, 4, 4});
  PlacedBlock stone{st("minecraft:stone"), std::nullopt};
  // One past each axis end, and one negative coordinate: set_block ignores each, so the store
  // stays empty.
  for (Pos p : {Pos{4, 0, 0}, Pos{0, 4, 0}, Pos{0, 0, 4}, Pos{-1, 0, 0}}) {
    v.set_block(p, stone);
    EXPECT_FALSE(v.get(p).has_value());
  }
  EXPECT_EQ(v.store.count(), 0u);
  v.set_block({3, 3, 3}, stone);
  EXPECT_EQ(v.get({3, 3, 3}), stone);
  // Setting void_air clears the cell just as nullopt does, leaving the store count at zero.
  v.set_block({3, 3, 3}, PlacedBlock{st("minecraft:void_air"), std::nullopt});
  EXPECT_FALSE(v.get({3, 3, 3}).has_value());
  v.set_block({3, 3, 3}, stone);
  v.set_block({3, 3, 3}, std::nullopt);
  EXPECT_FALSE(v.get({3, 3, 3}).has_value());
  EXPECT_EQ(v.store.count(), 0u);
  // A block the store holds outside the build's size is not visible through the build.
  v.store.insert({10, 0, 0}, stone);
  EXPECT_FALSE(v.get({10, 0, 0}).has_value());
}

TEST(Volume, ExtractMovesBlocksAndEntitiesToTheBoxCorner) {
  Volume v({8, 8, 8});
  v.metadata = Metadata{"n", "a", "d"};
  v.data_version = 1234;
  v.origin = {5, 5, 5};
  NbtCompound data;
  data["id"] = std::string("minecraft:chest");
  v.set_block({3, 1, 0}, PlacedBlock{st("minecraft:chest[facing=east]"), data});
  v.set_block({4, 1, 0}, PlacedBlock{st("minecraft:stone"), std::nullopt});
  NbtCompound e1;
  e1["id"] = std::string("minecraft:pig");
  v.entities.push_back(Entity{{2.5, 0.5, 0.25}, std::nullopt, e1});
  v.entities.push_back(Entity{{-0.5, 0, 0}, std::nullopt, {}});
  v.entities.push_back(Entity{{7.0, 7.0, 7.0}, Pos{3, 0, 0}, {}});   // tested at its block position
  v.entities.push_back(Entity{{std::nan(""), 0, 0}, std::nullopt, {}});  // NaN tests as 0: outside

  // from_corners orders the corners, so the box is {2,0,0} to {3,1,0}, size 2,2,1. The chest at
  // {3,1,0} lands at {1,1,0}; the stone at x 4 is outside the box.
  Volume out = v.extract(Aabb::from_corners({3, 1, 0}, {2, 0, 0}));
  EXPECT_EQ(out.size, (Pos{2, 2, 1}));
  EXPECT_EQ(out.metadata, v.metadata);
  EXPECT_EQ(out.data_version, 1234);
  EXPECT_EQ(out.origin, (Pos{0, 0, 0}));
  EXPECT_EQ(out.store.keys(), (std::vector<Pos>{{1, 1, 0}}));
  EXPECT_EQ(out.get({1, 1, 0}), (PlacedBlock{st("minecraft:chest[facing=east]"), data}));
  // The pig at {2.5,0.5,0.25} minus the corner {2,0,0} gives {0.5,0.5,0.25}. The entity at x -0.5
  // and the NaN one are dropped. The third is kept by its block position {3,0,0} even though
  // {7,7,7} lies outside, and both its positions shift by 2 in x.
  ASSERT_EQ(out.entities.size(), 2u);
  EXPECT_EQ(out.entities[0], (Entity{{0.5, 0.5, 0.25}, std::nullopt, e1}));
  EXPECT_EQ(out.entities[1], (Entity{{5.0, 7.0, 7.0}, Pos{1, 0, 0}, {}}));
}

TEST(Volume, ExtractSaturatesHugeEntityPositions) {
  Volume v({8, 8, 8});
  // 1e300 and negative infinity saturate when turned into block coordinates instead of
  // overflowing, so both land outside the box and are dropped.
  v.entities.push_back(Entity{{1e300, 0, 0}, std::nullopt, {}});
  v.entities.push_back(Entity{{-std::numeric_limits<double>::infinity(), 0, 0}, std::nullopt, {}});
  Volume out = v.extract(Aabb{{0, 0, 0}, {7, 7, 7}});
  EXPECT_TRUE(out.entities.empty());
}

TEST(Volume, ExtractWrapsPositionsRelativeToAFarCorner) {
  // A box reaching down to the lowest 32-bit coordinate: the relative
  // positions are taken in 64 bits and wrapped, never overflowed.
  Volume v({8, 8, 8});
  v.set_block({1, 2, 3}, PlacedBlock{st("minecraft:stone"), std::nullopt});
  v.entities.push_back(Entity{{1.5, 2.0, 3.5}, Pos{1, 2, 3}, {}});
  Volume out = v.extract(Aabb{{INT32_MIN, 0, INT32_MIN + 1}, {7, 7, 7}});
  // Wrapped past the 32-bit range, the block lands nowhere a store can hold.
  EXPECT_EQ(out.store.count(), 0u);
  ASSERT_EQ(out.entities.size(), 1u);
  // x is 1 minus INT32_MIN, which is 2^31+1 and wraps to INT32_MIN+1. z is 3 minus (INT32_MIN+1),
  // which is 2^31+2 and wraps to INT32_MIN+2.
  EXPECT_EQ(out.entities[0].block_pos, (Pos{INT32_MIN + 1, 2, INT32_MIN + 2}));
}

TEST(Volume, MaterialsMostFrequentFirstThenById) {
  Volume v({32, 1, 1});
  int x = 0;
  for (auto [id, n] : std::vector<std::pair<std::string, int>>{{"minecraft:stone", 5}, {"minecraft:dirt", 5}, {"minecraft:sand", 7}})
    for (int i = 0; i < n; ++i) v.set_block({x++, 0, 0}, PlacedBlock{st(id), std::nullopt});
  auto m = v.materials();
  // Sand with 7 comes first. Dirt and stone tie at 5, so they are ordered by id. The JSON writes
  // each object's keys with count before id.
  EXPECT_EQ(m, (std::vector<MaterialCount>{{"minecraft:sand", 7}, {"minecraft:dirt", 5}, {"minecraft:stone", 5}}));
  EXPECT_EQ(materials_to_json(m).dump(),
            R"([{"count":7,"id":"minecraft:sand"},{"count":5,"id":"minecraft:dirt"},{"count":5,"id":"minecraft:stone"}])");
}

TEST(SizeRule, DenseCountAndCheckSize) {
  struct Case {
    Pos size;
    std::string want;  // "" means success
  };
  const std::string whole = "must use whole numbers of at least 1";
  // The first bad axis in x, y, z order picks the message: {0,600000,5} reports the zero and
  // {600000,0,5} the limit. The limit 524288 is 32768 chunks of 16 blocks. Past the axis checks,
  // the cell count must not exceed 134217728, which is 512^3; 512·512·513 is 134479872.
  const Case cases[] = {
      {{0, 600000, 5}, "size 0,600000,5 must use whole numbers of at least 1"},
      {{600000, 0, 5}, "size 600000 is past the save format limit of 524288. Chunk coordinates are 16-bit, and a chunk is 16 blocks."},
      {{5, 5, -1}, "size 5,5,-1 must use whole numbers of at least 1"},
      {{1, 524289, 1}, "size 524289 is past the save format limit of 524288. Chunk coordinates are 16-bit, and a chunk is 16 blocks."},
      {{512, 512, 513}, "this format stores every cell, including air. This build has 134479872 cells. The limit is 134217728."},
      {{524288, 524288, 524288}, "this format stores every cell, including air. This build has 144115188075855872 cells. The limit is 134217728."},
      {{512, 512, 512}, ""},
      {{1, 1, 1}, ""},
  };
  for (const auto& c : cases) {
    auto r = dense_count(c.size);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, uint64_t(c.size.x) * uint64_t(c.size.y) * uint64_t(c.size.z));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.want);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Message);
    }
  }
  // check_size keeps only the per-axis rules, so a size that dense_count refuses for its cell
  // count still passes.
  EXPECT_TRUE(check_size({524288, 524288, 524288}).ok());
  EXPECT_FALSE(check_size({1, 1, 0}).ok());
}

TEST(Volume, CompoundWithout) {
  NbtCompound c;
  c["a"] = int32_t(1);
  c["b"] = std::string("x");
  c["Pos"] = NbtList{};
  // Listed keys are removed and a missing key is ignored. The input compound keeps all three
  // entries.
  NbtCompound out = compound_without(c, {"a", "Pos", "missing"});
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at("b"), NbtValue(std::string("x")));
  EXPECT_EQ(c.size(), 3u);
}

}  // namespace
}  // namespace brindlex
