#include "split.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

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

// Entities standing outside the build (on its roof, beside a face) belong to
// the part holding their nearest cell, so a split keeps what a whole file keeps.
TEST(SplitExport, PartsKeepEntitiesStandingOutsideTheBuild) {
  Volume v = row_of(12);  // 24 x 1 x 1
  auto stand = [](double x, double y, double z) {
    Entity e;
    e.pos = {x, y, z};
    e.block_pos = Pos{floor_to_i32(x), floor_to_i32(y), floor_to_i32(z)};
    e.nbt = NbtCompound{{"id", NbtValue("minecraft:armor_stand")}};
    return e;
  };
  v.entities = {stand(4.5, 1.0, 0.5), stand(-0.5, 0.0, 0.5), stand(30.5, 0.0, -2.0), stand(13.5, 0.0, 0.5)};
  auto whole = create::read(*create::write(v, std::nullopt));
  ASSERT_EQ(whole->entities.size(), 4u);
  auto files = split_create(v, "row", 2 * one_block_limit(v));
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_GT(files->size(), 3u);
  std::vector<std::array<double, 3>> kept;
  for (const SplitFile& f : *files) {
    auto part = create::read(f.bytes);
    ASSERT_TRUE(part.ok()) << part.error();
    for (const Entity& e : part->entities) {
      kept.push_back({e.pos[0] + f.offset[0], e.pos[1] + f.offset[1], e.pos[2] + f.offset[2]});
      // The part holds the entity's cell clamped into the build.
      const int32_t cell = std::clamp(floor_to_i32(e.pos[0] + f.offset[0]), 0, v.size.x - 1);
      EXPECT_GE(cell, f.offset[0]);
      EXPECT_LT(cell, f.offset[0] + part->size.x);
    }
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::array<double, 3>>{
                      {-0.5, 0.0, 0.5}, {4.5, 1.0, 0.5}, {13.5, 0.0, 0.5}, {30.5, 0.0, -2.0}}));
}

// The split as its rule reads: every trial and every part is the box taken
// out of the build as a build of its own (Volume::extract) and written whole,
// and its size compared with the limit.
std::vector<SplitFile> split_by_rule(const Volume& v, std::string_view stem, uint64_t limit,
                                     const std::string& group) {
  auto whole = create::write(v, std::nullopt);
  if (whole->size() <= limit) return {SplitFile{fmt::format("{}.nbt", stem), *whole, {0, 0, 0}}};
  auto record = [&](const Aabb& b, int32_t i, int32_t n) {
    return SplitPart{1, group, i, n, {b.min.x, b.min.y, b.min.z}, {v.size.x, v.size.y, v.size.z}};
  };
  auto file_of = [&](const Aabb& b, const SplitPart& r) -> std::optional<std::vector<uint8_t>> {
    Volume part = v.extract(b);
    if (part.store.count() == 0 && part.entities.empty()) return std::nullopt;
    return *create::write(part, r);
  };
  std::vector<Aabb> boxes;
  std::function<void(Aabb)> find = [&](Aabb box) {
    auto trial = file_of(box, record(box, 1, 1));
    if (!trial) return;
    if (trial->size() <= limit) {
      boxes.push_back(box);
      return;
    }
    int64_t e[3] = {int64_t(box.max.x) - box.min.x + 1, int64_t(box.max.y) - box.min.y + 1,
                    int64_t(box.max.z) - box.min.z + 1};
    int axis = e[1] > e[0] || e[2] > e[0] ? (e[2] > e[1] ? 2 : 1) : 0;
    ASSERT_GE(e[axis], 2);
    Aabb lower = box, upper = box;
    int32_t* lo_max[3] = {&lower.max.x, &lower.max.y, &lower.max.z};
    int32_t* up_min[3] = {&upper.min.x, &upper.min.y, &upper.min.z};
    const int32_t mins[3] = {box.min.x, box.min.y, box.min.z};
    *lo_max[axis] = mins[axis] + int32_t(e[axis] / 2) - 1;
    *up_min[axis] = mins[axis] + int32_t(e[axis] / 2);
    find(lower);
    find(upper);
  };
  find(Aabb{Pos{0, 0, 0}, Pos{v.size.x - 1, v.size.y - 1, v.size.z - 1}});
  std::vector<SplitFile> files;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const Aabb& b = boxes[i];
    files.push_back(SplitFile{fmt::format("{}_part{:0{}}.nbt", stem, i + 1, boxes.size() >= 100 ? 3 : 2),
                              *file_of(b, record(b, int32_t(i + 1), int32_t(boxes.size()))),
                              {b.min.x, b.min.y, b.min.z}});
  }
  return files;
}

// A build of noisy blocks (every fifth cell left empty), a chest and the
// sample build's entities.
Volume noisy_build(Pos size) {
  Volume v(size);
  int i = 0;
  Aabb{Pos{0, 0, 0}, Pos{size.x - 1, size.y - 1, size.z - 1}}.for_each([&](Pos p) {
    if ((p.x * 7 + p.y * 3 + p.z) % 5 != 0)
      v.store.insert(p, PlacedBlock{noisy_state(i++ % 300), std::nullopt});
  });
  v.store.insert(Pos{3, 2, 1}, PlacedBlock{state("minecraft:chest"), chest_data()});
  v.entities = sample_build().entities;
  return v;
}

// The split export of `v` at each limit gives the rule's files: their names,
// offsets and bytes.
void expect_split_by_rule(const Volume& v, const std::vector<uint64_t>& limits) {
  for (uint64_t limit : limits) {
    SCOPED_TRACE(fmt::format("size {},{},{}, limit {}", v.size.x, v.size.y, v.size.z, limit));
    auto files = split_create(v, "b", limit);
    ASSERT_TRUE(files.ok()) << files.error();
    std::string group = "0";
    if (files->size() > 1) group = create::read(files->front().bytes)->split->group;
    const auto expected = split_by_rule(v, "b", limit, group);
    ASSERT_EQ(files->size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ((*files)[k].name, expected[k].name);
      EXPECT_EQ((*files)[k].offset, expected[k].offset);
      EXPECT_EQ((*files)[k].bytes, expected[k].bytes) << (*files)[k].name;
    }
  }
}

// Trials stop compressing once they pass the limit; the files, their names,
// offsets and bytes are those of writing every file whole.
TEST(SplitExport, StoppingTrialsEarlyChangesNothing) {
  const Volume v = noisy_build(Pos{24, 6, 20});
  const uint64_t whole = create::write(v, std::nullopt)->size();
  const Aabb lower{Pos{0, 0, 0}, Pos{11, 5, 19}};
  const uint64_t lower_trial =
      create::write_box(v, lower, SplitPart{1, "0", 1, 1, {0, 0, 0}, {24, 6, 20}})->bytes.size();
  // At the whole file's size exactly it is one file, a byte less and it splits.
  expect_split_by_rule(v, {whole, whole - 1, whole / 3, whole / 11, lower_trial});
}

// A part lists its blocks (and so its palette) in its own order, as the box
// taken out as a build of its own lists them, also when its corner does not
// lie on a chunk boundary of the whole build.
TEST(SplitExport, PartsListTheirBlocksInTheirOwnOrder) {
  struct Case {
    Pos size;
    std::vector<uint64_t> divisors;  // limits: the whole file's size divided by these
  };
  const Case cases[] = {
      {Pos{40, 40, 40}, {2, 5, 17}},
      {Pos{37, 23, 29}, {3, 9}},
      {Pos{3, 50, 7}, {4, 13}},
  };
  for (const Case& c : cases) {
    const Volume v = noisy_build(c.size);
    const uint64_t whole = create::write(v, std::nullopt)->size();
    std::vector<uint64_t> limits;
    for (uint64_t d : c.divisors) limits.push_back(whole / d);
    expect_split_by_rule(v, limits);
  }
  // A part at x 24 of a build 40 wide: (0..11, 0, 0) come first, not the
  // whole build's chunk row (0..7, 0, 0) that ends at x 32.
  const Volume v = noisy_build(Pos{40, 2, 2});
  const Aabb part{Pos{24, 0, 0}, Pos{39, 1, 1}};
  auto file = create::write_box(v, part, std::nullopt);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->bytes, *create::write(v.extract(part), std::nullopt));
}

TEST(SplitExport, GroupTextIsLowerCaseHex) {
  EXPECT_EQ(split_group_text(0), "0");
  EXPECT_EQ(split_group_text(255), "ff");
  EXPECT_EQ(split_group_text(-5), "1");
  EXPECT_EQ(split_group_text(__int128(1) << 64), "10000000000000000");
}

}  // namespace
}  // namespace brindlex
