#include "split.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "formats/create.h"
#include "formats_fixture.h"

namespace brindlex {
namespace {

using namespace testing_formats;

// A state whose name no compressor can shorten much, so every extra block
// adds tens of bytes to a file.
BlockState noisy_state(int i) {
  std::string id = "minecraft:block_";
  uint32_t x = 2166136261u ^ uint32_t(i);
  for (int k = 0; k < 96; ++k) {
    x = x * 16777619u + 12345u;
    id += "abcdefghijklmnopqrstuvwxyz0123456789"[(x >> 11) % 36];
  }
  return BlockState{id, {}};
}

// n blocks at even x along a row, each its own state.
Volume row_of(int n) {
  Volume v(Pos{2 * n, 1, 1});
  for (int i = 0; i < n; ++i) v.store.insert(Pos{2 * i, 0, 0}, PlacedBlock{noisy_state(i), std::nullopt});
  return v;
}

// The largest trial file of one block of the row: a limit a little above it
// holds any one block but no two.
uint64_t one_block_limit(const Volume& v) {
  uint64_t most = 0;
  for (int x = 0; x < v.size.x; x += 2) {
    Aabb box{Pos{x, 0, 0}, Pos{x, 0, 0}};
    Volume part = v.extract(box);
    auto bytes = create::write(part, SplitPart{1, "18a2b3c4d5e6f708", 1, 1, {x, 0, 0}, {v.size.x, 1, 1}});
    most = std::max<uint64_t>(most, bytes->size());
  }
  // Group texts and part numbers vary the compressed size by a few bytes.
  return most + 24;
}

TEST(SplitExport, SmallLimitAndWholeFile) {
  Volume v = sample_build();
  EXPECT_EQ(split_create(v, "s", 63).error().display(), "part limit is too small");

  v.split = SplitPart{1, "old", 2, 3, {1, 1, 1}, {9, 9, 9}};
  auto files = split_create(v, "house", 1 << 20);
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "house.nbt");
  EXPECT_EQ((*files)[0].offset, (std::array<int32_t, 3>{0, 0, 0}));
  auto back = create::read((*files)[0].bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->split.has_value());  // the whole file carries no record

  // An empty build longer than the limit is still one whole file.
  Volume empty(Pos{300, 300, 300});
  files = split_create(empty, "e", 64);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "e.nbt");
  EXPECT_GT((*files)[0].bytes.size(), 64u);
}

TEST(SplitExport, HalvesOnTheLongestAxisWithTiesToXThenY) {
  struct Case {
    Pos size;
    Aabb lower;
  };
  const Case cases[] = {
      {Pos{4, 4, 2}, Aabb{Pos{0, 0, 0}, Pos{1, 3, 1}}},
      {Pos{2, 4, 4}, Aabb{Pos{0, 0, 0}, Pos{1, 1, 3}}},
      {Pos{2, 2, 4}, Aabb{Pos{0, 0, 0}, Pos{1, 1, 1}}},
      {Pos{5, 1, 1}, Aabb{Pos{0, 0, 0}, Pos{1, 0, 0}}},  // 5 cuts into 2 and 3
  };
  for (const Case& c : cases) {
    Volume v(c.size);
    int i = 0;
    Aabb{Pos{0, 0, 0}, Pos{c.size.x - 1, c.size.y - 1, c.size.z - 1}}.for_each([&](Pos p) {
      v.store.insert(p, PlacedBlock{noisy_state(i++), std::nullopt});
    });
    Aabb all{Pos{0, 0, 0}, Pos{c.size.x - 1, c.size.y - 1, c.size.z - 1}};
    // A limit below the whole box's file but above each half's.
    auto trial = [&](const Aabb& b) {
      return create::write(
                 v.extract(b),
                 SplitPart{1, "g", 1, 1, {b.min.x, b.min.y, b.min.z}, {c.size.x, c.size.y, c.size.z}})
          ->size();
    };
    Aabb upper = all;
    if (c.lower.max.x != all.max.x)
      upper.min.x = c.lower.max.x + 1;
    else if (c.lower.max.y != all.max.y)
      upper.min.y = c.lower.max.y + 1;
    else
      upper.min.z = c.lower.max.z + 1;
    uint64_t limit = std::max(trial(c.lower), trial(upper));
    ASSERT_GT(trial(all), limit);
    std::vector<Aabb> boxes;
    ASSERT_TRUE(split_region(v, all, limit, "g", boxes).ok());
    ASSERT_EQ(boxes.size(), 2u) << c.size.x << "," << c.size.y << "," << c.size.z;
    EXPECT_EQ(boxes[0], c.lower);
    EXPECT_EQ(boxes[1], upper);
  }
}

TEST(SplitExport, PartsCarryRecordsNamesAndTheWholeBuild) {
  for (int n : {12, 100}) {
    Volume v = row_of(n);
    Entity e;
    e.pos = {4.5, 0.5, 0.5};
    e.nbt = NbtCompound{{"id", NbtValue("m")}};
    v.entities.push_back(e);
    uint64_t limit = one_block_limit(v);  // the box of x 4 holds the entity too
    auto files = split_create(v, "row", limit);
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_EQ(files->size(), size_t(n));
    std::string group;
    Volume whole(v.size);
    for (int i = 0; i < n; ++i) {
      const SplitFile& f = (*files)[i];
      EXPECT_EQ(f.name,
                n == 12 ? fmt::format("row_part{:02}.nbt", i + 1) : fmt::format("row_part{:03}.nbt", i + 1));
      EXPECT_LE(f.bytes.size(), limit);
      auto part = create::read(f.bytes);
      ASSERT_TRUE(part.ok()) << part.error();
      ASSERT_TRUE(part->split.has_value());
      const SplitPart& s = *part->split;
      if (i == 0) group = s.group;
      EXPECT_EQ(s.group, group);
      EXPECT_FALSE(group.empty());
      EXPECT_EQ(s.version, 1);
      EXPECT_EQ(s.part_index, i + 1);
      EXPECT_EQ(s.part_count, n);
      EXPECT_EQ(s.part_offset, f.offset);
      EXPECT_EQ(s.total_size, (std::array<int32_t, 3>{v.size.x, 1, 1}));
      for (const auto& [p, b] : blocks_of(*part)) {
        whole.store.insert(Pos{p.x + f.offset[0], p.y + f.offset[1], p.z + f.offset[2]}, b);
      }
      for (Entity pe : part->entities) {
        pe.pos[0] += f.offset[0];
        pe.block_pos.reset();
        whole.entities.push_back(pe);
      }
    }
    EXPECT_EQ(blocks_of(whole), blocks_of(v));
    ASSERT_EQ(whole.entities.size(), 1u);
    EXPECT_EQ(whole.entities[0], e);
  }
}

TEST(SplitExport, AThousandPartsTakeFourDigits) {
  Volume v = row_of(1000);
  auto files = split_create(v, "big", one_block_limit(v));
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 1000u);
  EXPECT_EQ(files->front().name, "big_part001.nbt");
  EXPECT_EQ(files->back().name, "big_part1000.nbt");
}

TEST(SplitExport, ABlockLargerThanTheLimitFails) {
  Volume v = row_of(3);
  std::string noise;
  for (int i = 0; i < 4000; ++i) noise += noisy_state(i).id.back();
  v.store.insert(Pos{2, 0, 0}, PlacedBlock{noisy_state(1), NbtCompound{{"noise", NbtValue(noise)}}});
  auto files = split_create(v, "x", 1000);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().kind(), CoreError::Kind::PartLimit);
  EXPECT_EQ(files.error().display(), "block at 2,0,0 is larger than the schematic part limit (1000 bytes)");
}

TEST(SplitExport, GroupTextIsLowerCaseHex) {
  EXPECT_EQ(split_group_text(0), "0");
  EXPECT_EQ(split_group_text(255), "ff");
  EXPECT_EQ(split_group_text(-5), "1");
  EXPECT_EQ(split_group_text(__int128(1) << 64), "10000000000000000");
}

}  // namespace
}  // namespace brindlex
