/*
 * Tests the Litematica reader and writer. Small helpers build NBT roots directly: a region with a
 * palette and packed indices, a palette of bare names, and a file wrapping regions with fixed
 * version and metadata. They cover bit packing of palette indices into 64-bit longs, round trips,
 * a written file checked by an independent decoder, and region rules including negative sizes and
 * malformed fields. They also cover several regions merged over their union box, where block
 * entities and entities are placed, and the limits on cells, blocks and longs. Written bytes are
 * pinned by checksum and length.
 */
#include "formats/litematic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "dense_write_builds.h"
#include "formats_fixture.h"

namespace brindlex {
namespace {

using namespace testing_formats;
using litematic::bits_for;
using litematic::pack_bits;
using litematic::unpack_bits;
using litematic::xyz;

// The width comes from bits_for applied to the palette size, with a floor of 1 entry, so an empty
// palette still gets a valid width. pack_bits packs the indices tightly across long boundaries.
NbtCompound region(Pos position, Pos size, NbtList palette, std::vector<uint32_t> indices) {
  uint32_t bits = bits_for(std::max<size_t>(palette.size(), 1));
  return NbtCompound{{"Position", NbtValue(xyz(position.x, position.y, position.z))},
                     {"Size", NbtValue(xyz(size.x, size.y, size.z))},
                     {"BlockStatePalette", NbtValue(std::move(palette))},
                     {"BlockStates", NbtValue(pack_bits(indices, bits))}};
}

// Each entry is a compound holding only Name, with no Properties.
NbtList palette_of(std::vector<std::string> names) {
  NbtList l;
  for (auto& n : names) l.push_back(NbtValue(NbtCompound{{"Name", NbtValue(n)}}));
  return l;
}

// Version 7, data version 77, author "Bo" and description "d" are fixed. Several tests expect
// these back as the volume's metadata and data_version.
NbtCompound file_of(NbtCompound regions) {
  return NbtCompound{
      {"Version", NbtValue(int32_t(7))},
      {"MinecraftDataVersion", NbtValue(int32_t(77))},
      {"Metadata", NbtValue(NbtCompound{{"Author", NbtValue("Bo")}, {"Description", NbtValue("d")}})},
      {"Regions", NbtValue(std::move(regions))}};
}

// "(read)" marks success and cannot be mistaken for any error text.
std::string read_error(const NbtCompound& root) {
  auto r = litematic::read(nbt_file(root));
  return r.ok() ? std::string("(read)") : r.error().display();
}

TEST(LitematicFormat, BitPacking) {
  // Two bits is the smallest width. Above that, the width is the bits needed for size − 1: 5 gives
  // 3, 17 gives 5 and 33 gives 6.
  EXPECT_EQ(bits_for(1), 2u);
  EXPECT_EQ(bits_for(4), 2u);
  EXPECT_EQ(bits_for(5), 3u);
  EXPECT_EQ(bits_for(17), 5u);
  EXPECT_EQ(bits_for(32), 5u);
  EXPECT_EQ(bits_for(33), 6u);
  // An index of 5 bits across a long boundary: index 12 lies at bits 60..64.
  std::vector<uint32_t> idx(25);
  // (i × 7 + 3) % 32 takes values across all 5 bits, so every bit position is tested.
  for (uint32_t i = 0; i < 25; ++i) idx[i] = (i * 7 + 3) % 32;
  auto tight = pack_bits(idx, 5);
  // 25 × 5 = 125 bits fit in two longs.
  ASSERT_EQ(tight.size(), 2u);
  EXPECT_EQ(*unpack_bits(tight, 25, 5), idx);
  // Index 12 starts at bit 60. Its low 4 bits are the top of long 0 and its fifth bit is bit 0 of
  // long 1.
  EXPECT_EQ(uint64_t(tight[0]) >> 60 | (uint64_t(tight[1]) & 1) << 4, idx[12]);
  // 25 indices of 5 bits: 3 longs is the padded layout (12 per long), 2 and
  // 4 are tight, 1 is too short.
  std::vector<int64_t> padded(3, 0);
  for (uint32_t i = 0; i < 25; ++i) {
    // The padded layout puts 12 five-bit entries in each long, using 60 bits and leaving 4 unused.
    // 25 entries therefore need ⌈25 / 12⌉ = 3 longs.
    padded[i / 12] = int64_t(uint64_t(padded[i / 12]) | uint64_t(idx[i]) << (5 * (i % 12)));
  }
  EXPECT_EQ(*unpack_bits(padded, 25, 5), idx);
  auto four = tight;
  // Extra longs filled with all ones past the tight length are ignored.
  four.resize(4, -1);
  EXPECT_EQ(*unpack_bits(four, 25, 5), idx);
  EXPECT_EQ(unpack_bits(std::vector<int64_t>{tight[0]}, 25, 5).error().display(),
            "litematic block states ended early");
  // 134217729 cells is one more than the total cell limit checked later.
  EXPECT_EQ(unpack_bits(tight, 134217729, 5).error().display(),
            "litematic size is outside the supported range");
  EXPECT_EQ(unpack_bits(tight, 3, 33).error().display(), "litematic size is outside the supported range");
  // Zero cells need no longs and give an empty result.
  EXPECT_TRUE(unpack_bits({}, 0, 5)->empty());
  // 32-bit indices keep their top bit.
  std::vector<uint32_t> wide{0xFFFFFFFFu, 1, 0x80000000u};
  EXPECT_EQ(*unpack_bits(pack_bits(wide, 32), 3, 32), wide);
}

TEST(LitematicFormat, RoundTripKeepsContentMetadataAndOrigin) {
  Volume v = sample_build();
  v.origin = Pos{100, -64, 7};
  // The sample build with a non-zero origin must come back with the same content, metadata and
  // origin.
  auto bytes = litematic::write(v);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto back = litematic::read(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  expect_same_content(v, *back);
  EXPECT_EQ(back->metadata, v.metadata);
  EXPECT_EQ(back->origin, v.origin);

  Volume unnamed(Pos{1, 1, 1});
  // An empty name is written as the region "main". With a single region, the region's name is read
  // back as the volume's name.
  unnamed.metadata.name = "";
  auto ub = litematic::write(unnamed);
  ASSERT_TRUE(ub.ok());
  EXPECT_EQ(litematic::read(*ub)->metadata.name, "main");
}

TEST(LitematicFormat, IndependentDecoderReadsTheWrittenFile) {
  Volume v = sample_build();
  v.origin = Pos{10, 20, 30};
  // The barrel carries no NBT, so it needs no block entity and no "id".
  v.store.insert(Pos{0, 1, 0}, PlacedBlock{state("minecraft:barrel"), std::nullopt});  // no "id" needed here
  auto bytes = litematic::write(v);
  ASSERT_TRUE(bytes.ok());
  auto doc = decode_independently(*bytes, "sample.litematic");
  ASSERT_FALSE(doc.is_null()) << "the independent decoder refused the file";
  const auto& root = doc["root"];
  EXPECT_EQ(at(root, "Version")["v"], 7);
  const auto& meta = at(root, "Metadata");
  EXPECT_EQ(at(meta, "TotalBlocks")["v"], 6);
  EXPECT_EQ(at(meta, "TotalVolume")["v"], 60);
  EXPECT_EQ(at(meta, "TimeCreated"), (nlohmann::json{{"t", 4}, {"v", 0}}));
  const auto& reg = at(at(root, "Regions"), "Tower");
  EXPECT_EQ(at(at(reg, "Position"), "y")["v"], 20);
  const auto& palette = at(reg, "BlockStatePalette")["v"];
  ASSERT_EQ(palette.size(), 6u);  // air + 5 states
  EXPECT_EQ(palette[0]["v"]["Name"]["v"], "minecraft:air");
  // Decode the packed states ourselves (3 bits, tight) and check two cells.
  const auto& longs = at(reg, "BlockStates")["v"];
  // Six palette entries need 3 bits per cell. The 60 cells need 180 bits, which fit in 3 longs.
  ASSERT_EQ(longs.size(), size_t((60 * 3 + 63) / 64));
  // Cells are ordered with x fastest, then z, then y, across a 5-wide, 3-deep box. When an entry
  // crosses a long boundary, its high bits come from the next long. Example: cell 21 starts at bit
  // 63, so it takes 1 bit from long 0 and 2 bits from long 1.
  auto index_at = [&](int x, int y, int z) {
    uint64_t i = uint64_t(x + 5 * (z + 3 * y));
    uint64_t bit = i * 3;
    uint64_t w = uint64_t(longs[bit / 64].get<int64_t>()) >> (bit % 64);
    if (bit % 64 + 3 > 64) w |= uint64_t(longs[bit / 64 + 1].get<int64_t>()) << (64 - bit % 64);
    return int(w & 7);
  };
  EXPECT_EQ(palette[index_at(1, 0, 0)]["v"]["Properties"]["v"]["facing"]["v"], "east");
  EXPECT_EQ(palette[index_at(4, 3, 2)]["v"]["Name"]["v"], "minecraft:stone");
  // Palette index 0 is air, and this cell holds nothing.
  EXPECT_EQ(index_at(3, 0, 0), 0);
  // Block entities from the region's minimum corner and entities from its
  // Position corner, as the mod stores them; both corners are the origin.
  for (const auto& te : at(reg, "TileEntities")["v"]) {
    // Only the chest's position is checked.
    if (te["v"]["id"]["v"] == "minecraft:chest") {
      EXPECT_EQ(te["v"]["x"]["v"], 2);
      EXPECT_EQ(te["v"]["z"]["v"], 1);
    }
  }
  const auto& ent = at(reg, "Entities")["v"][0]["v"];
  EXPECT_EQ(ent["Pos"]["v"][0]["v"], 1.5);
  EXPECT_EQ(ent["Pos"]["e"], 6);
}

TEST(LitematicFormat, DefaultIdsAndFlooredEntityBlocks) {
  Volume v(Pos{2, 2, 2});
  // The chest's NBT has no "id", and the writer adds "minecraft:unknown".
  v.store.insert(Pos{1, 1, 1}, PlacedBlock{state("minecraft:chest"), NbtCompound{{"Lock", NbtValue("k")}}});
  // This entity has no NBT at all, and it is read back with the id "minecraft:marker".
  Entity e;
  e.pos = {0.5, 1.25, -0.5};
  v.entities.push_back(e);
  auto bytes = litematic::write(v);
  ASSERT_TRUE(bytes.ok());
  auto back = litematic::read(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->store.get(Pos{1, 1, 1})->nbt,
            (NbtCompound{{"Lock", NbtValue("k")}, {"id", NbtValue("minecraft:unknown")}}));
  ASSERT_EQ(back->entities.size(), 1u);
  EXPECT_EQ(back->entities[0].pos, e.pos);
  // block_pos floors each coordinate: 0.5 becomes 0, 1.25 becomes 1 and −0.5 becomes −1.
  EXPECT_EQ(back->entities[0].block_pos, (Pos{0, 1, -1}));
  EXPECT_EQ(back->entities[0].nbt, (NbtCompound{{"id", NbtValue("minecraft:marker")}}));
}

TEST(LitematicFormat, RegionRules) {
  // Negative size: position (10, 0, 0), size (-3, 2, 4) covers x 8..10.
  NbtCompound r = region(Pos{10, 0, 0}, Pos{-3, 2, 4}, palette_of({"minecraft:air", "minecraft:stone"}),
                         std::vector<uint32_t>(24, 1));
  // Block entity coordinates count from the region's minimum corner, x 8, so this sign lands on
  // the store's cell (0, 0, 0).
  r["TileEntities"] = NbtValue(NbtList{NbtValue(NbtCompound{{"x", NbtValue(int32_t(0))},
                                                            {"y", NbtValue(int32_t(0))},
                                                            {"z", NbtValue(int32_t(0))},
                                                            {"id", NbtValue("minecraft:sign")}})});
  // The first entity has no Pos. The second has a Pos with only two numbers.
  r["Entities"] =
      NbtValue(NbtList{NbtValue(NbtCompound{{"id", NbtValue("a")}}),
                       NbtValue(NbtCompound{{"Pos", NbtValue(NbtList{NbtValue(1.0), NbtValue(2.0)})}})});
  auto v = litematic::read(nbt_file(file_of(NbtCompound{{"R", NbtValue(r)}})));
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->origin, (Pos{8, 0, 0}));
  EXPECT_EQ(v->size, (Pos{3, 2, 4}));
  EXPECT_EQ(v->metadata.name, "R");
  EXPECT_EQ(v->metadata.author, "Bo");
  EXPECT_EQ(v->metadata.description, "d");
  EXPECT_EQ(v->data_version, 77);
  EXPECT_EQ(v->store.count(), 24u);
  EXPECT_EQ(*v->store.get(Pos{0, 0, 0})->nbt, (NbtCompound{{"id", NbtValue("minecraft:sign")}}));
  // No "Pos": the Position corner, x 10; a "Pos" of two numbers: the minimum corner.
  ASSERT_EQ(v->entities.size(), 2u);
  EXPECT_EQ(v->entities[0].pos, (std::array<double, 3>{2, 0, 0}));
  EXPECT_EQ(v->entities[1].pos, (std::array<double, 3>{0, 0, 0}));

  struct Case {
    std::function<void(NbtCompound&)> change;
    std::string error;
  };
  // Each case changes a fresh copy of the valid region and expects one exact error text.
  const Case cases[] = {
      {[](NbtCompound& c) { c["Size"] = NbtValue(xyz(0, 2, 4)); },
       "size component 0 is outside the 1 to 524288 limit"},
      {[](NbtCompound& c) {
         // When z is missing from a Size compound, it reads as 0 and fails the range check like
         // any other 0.
         c["Size"] = NbtValue(NbtCompound{{"x", NbtValue(int32_t(3))}, {"y", NbtValue(int32_t(2))}});
       },
       "size component 0 is outside the 1 to 524288 limit"},
      {[](NbtCompound& c) { c["Size"] = NbtValue(xyz(3, -524289, 4)); },
       "size component -524289 is outside the 1 to 524288 limit"},
      {[](NbtCompound& c) { c.erase("Position"); }, "litematic vector is missing"},
      {[](NbtCompound& c) { c.erase("BlockStates"); }, "litematic block states ended early"},
      {[](NbtCompound& c) { c.erase("BlockStatePalette"); }, "litematic region is missing a palette"},
      {[](NbtCompound& c) { c["BlockStatePalette"] = NbtValue(NbtList{NbtValue(int32_t(1))}); },
       "litematic palette entry is not a compound"},
      {[](NbtCompound& c) { c["BlockStatePalette"] = NbtValue(NbtList{NbtValue(NbtCompound{})}); },
       "litematic palette entry is missing Name"},
      {[](NbtCompound& c) {
         c["BlockStatePalette"] =
             NbtValue(palette_of({"minecraft:air", "minecraft:stone", "minecraft:dirt"}));
         std::vector<uint32_t> idx(24, 1);
         idx[5] = 3;
         // With three palette entries, the valid indices are 0 to 2. Index 3 still fits in the
         // 2-bit width, so it reaches the range check.
         c["BlockStates"] = NbtValue(pack_bits(idx, 2));
       },
       "litematic palette index 3 is out of range"},
  };
  for (const Case& c : cases) {
    NbtCompound changed = r;
    c.change(changed);
    EXPECT_EQ(read_error(file_of(NbtCompound{{"R", NbtValue(changed)}})), c.error);
  }
  // Three cases: no Regions key, an empty Regions compound, and a Regions that holds only a
  // non-compound value, which is not taken as a region.
  EXPECT_EQ(read_error(NbtCompound{}), "litematic file is missing Regions");
  EXPECT_EQ(read_error(file_of(NbtCompound{})), "litematic file has no regions");
  EXPECT_EQ(read_error(file_of(NbtCompound{{"x", NbtValue(int32_t(1))}})), "litematic file has no regions");

  // An empty palette list reads as all air; a block entity on air is dropped.
  NbtCompound empty = region(Pos{0, 0, 0}, Pos{1, 1, 1}, NbtList{}, {0});
  empty["TileEntities"] = NbtValue(NbtList{NbtValue(
      NbtCompound{{"x", NbtValue(int32_t(0))}, {"y", NbtValue(int32_t(0))}, {"z", NbtValue(int32_t(0))}})});
  auto e = litematic::read(nbt_file(file_of(NbtCompound{{"E", NbtValue(empty)}})));
  ASSERT_TRUE(e.ok()) << e.error();
  // The block entity sits on an air cell, so the store stays empty.
  EXPECT_EQ(e->store.count(), 0u);
}

TEST(LitematicFormat, SeveralRegionsMergeOverTheirUnion) {
  // Region a covers x 5..6 and region b covers x 15..16. The union runs from x 5 to x 16, which is
  // 12 wide. Store positions count from the union's minimum, so b's first cell lands at x 10.
  NbtCompound a = region(Pos{5, 0, 0}, Pos{2, 2, 2}, palette_of({"minecraft:air", "minecraft:stone"}),
                         {1, 0, 0, 0, 0, 0, 0, 0});
  NbtCompound b = region(Pos{15, 0, 0}, Pos{2, 2, 2}, palette_of({"minecraft:air", "minecraft:dirt"}),
                         {1, 0, 0, 0, 0, 0, 0, 1});
  // This Pos counts from b's Position corner at x 15. Absolute x 15.5, less the union minimum of
  // 5, gives 10.5.
  b["Entities"] = NbtValue(NbtList{
      NbtValue(NbtCompound{{"Pos", NbtValue(NbtList{NbtValue(0.5), NbtValue(0.0), NbtValue(1.0)})}})});
  auto v = litematic::read(nbt_file(file_of(NbtCompound{{"a", NbtValue(a)}, {"b", NbtValue(b)}})));
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->size, (Pos{12, 2, 2}));
  EXPECT_EQ(v->origin, (Pos{0, 0, 0}));
  Volume defaults(Pos{1, 1, 1});
  // With more than one region, metadata keeps its defaults; no region's name is taken.
  EXPECT_EQ(v->metadata, defaults.metadata);
  EXPECT_EQ(v->data_version, 77);
  EXPECT_EQ(v->store.get(Pos{0, 0, 0})->state.id, "minecraft:stone");
  EXPECT_EQ(v->store.get(Pos{10, 0, 0})->state.id, "minecraft:dirt");
  EXPECT_EQ(v->store.get(Pos{11, 1, 1})->state.id, "minecraft:dirt");
  EXPECT_EQ(v->store.count(), 3u);
  ASSERT_EQ(v->entities.size(), 1u);
  EXPECT_EQ(v->entities[0].pos, (std::array<double, 3>{10.5, 0, 1}));
  EXPECT_EQ(v->entities[0].block_pos, (Pos{10, 0, 1}));

  // Together with a at x 5, the union spans 600000 − 5 + 1 = 599996 cells on x, which is past the
  // limit.
  NbtCompound far = region(Pos{600000, 0, 0}, Pos{1, 1, 1}, palette_of({"minecraft:air"}), {0});
  EXPECT_EQ(read_error(file_of(NbtCompound{{"a", NbtValue(a)}, {"far", NbtValue(far)}})),
            "size component 599996 is outside the 1 to 524288 limit");
}

// Rows long enough to be read in whole groups of longs, for every index
// width up to 16 bits, the region landing off a chunk boundary and running
// across more than one window of chunks: each cell holds the state its
// index names.
TEST(LitematicFormat, LongRowsKeepEveryIndexOfEveryWidth) {
  const Pos size{1100, 2, 3};
  const size_t cells = size_t(size.x) * size.y * size.z;
  // The state counts run from 2-bit to 16-bit widths. Each width is tried at and around the count
  // where it changes: for example, 256 states need 8 bits and 257 need 9.
  for (size_t states : {3, 5, 9, 17, 33, 65, 129, 256, 257, 600, 1100, 2100, 4100, 8200, 16400, 32800}) {
    SCOPED_TRACE(states);
    std::vector<std::string> names{"minecraft:air"};
    for (size_t i = 1; i < states; ++i) names.push_back("minecraft:s" + std::to_string(i));
    std::vector<uint32_t> indices(cells);
    // A fixed linear congruential generator, seeded from the state count, gives the same indices
    // on every run. Only its high bits pick each index.
    uint64_t seed = states * 2654435761u + 1;
    for (uint32_t& v : indices) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      v = uint32_t((seed >> 33) % states);
    }
    // A one-cell region at x = 0 puts the long one 5 cells into its chunk.
    NbtCompound dot = region(Pos{0, 0, 0}, Pos{1, 1, 1}, palette_of({"minecraft:air"}), {0});
    // Starting at x 5, the 1100-cell rows reach x 1104.
    NbtCompound wide = region(Pos{5, 0, 0}, size, palette_of(names), indices);
    auto v = litematic::read(nbt_file(file_of(NbtCompound{{"a", NbtValue(dot)}, {"b", NbtValue(wide)}})));
    ASSERT_TRUE(v.ok()) << v.error();
    size_t wrong = 0;
    for (int32_t y = 0; y < size.y; ++y)
      for (int32_t z = 0; z < size.z; ++z)
        for (int32_t x = 0; x < size.x; ++x) {
          // Indices are laid out with x fastest, then z, then y, the same order the reader
          // unpacks.
          const uint32_t want = indices[size_t(x) + size_t(size.x) * (size_t(z) + size_t(size.z) * y)];
          auto got = v->store.get(Pos{x + 5, y, z});
          // Index 0 is air and must leave the cell empty. Any other index must produce its named
          // state.
          wrong += want == 0 ? got.has_value() : !got || got->state.id != names[want];
        }
    EXPECT_EQ(wrong, 0u);
  }
}

// Builds a block entity compound with integer coordinates and an id.
NbtCompound te_at(int32_t x, int32_t y, int32_t z, std::string id) {
  return NbtCompound{
      {"x", NbtValue(x)}, {"y", NbtValue(y)}, {"z", NbtValue(z)}, {"id", NbtValue(std::move(id))}};
}

// Builds an armor stand entity whose Pos list holds three doubles.
NbtCompound entity_at(double x, double y, double z) {
  return NbtCompound{{"id", NbtValue("minecraft:armor_stand")},
                     {"Pos", NbtValue(NbtList{NbtValue(x), NbtValue(y), NbtValue(z)})}};
}

// Files as the mod writes them: block entities count from the region's
// minimum corner, entities from its Position corner, which is the maximum on
// an axis of negative size (a selection made from its larger corner).
TEST(LitematicFormat, ReadsPlacementsAsTheModStoresThem) {
  // x 2..6, selected from x 6: a chest at x 3 and an armor stand at x 3.5.
  NbtCompound a =
      region(Pos{6, 0, 0}, Pos{-5, 1, 1}, palette_of({"minecraft:air", "minecraft:chest", "minecraft:stone"}),
             {2, 1, 0, 0, 0});
  // A chest at 1 from the minimum corner x 2 is absolute x 3, which is cell 1 from the origin.
  a["TileEntities"] = NbtValue(NbtList{NbtValue(te_at(1, 0, 0, "minecraft:chest"))});
  // −2.5 from the Position corner x 6 is x 3.5, or 1.5 from the origin x 2.
  a["Entities"] = NbtValue(NbtList{NbtValue(entity_at(-2.5, 0, 0.5))});
  auto one = litematic::read(nbt_file(file_of(NbtCompound{{"a", NbtValue(a)}})));
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->origin, (Pos{2, 0, 0}));
  EXPECT_EQ(one->store.get(Pos{1, 0, 0})->nbt, (NbtCompound{{"id", NbtValue("minecraft:chest")}}));
  ASSERT_EQ(one->entities.size(), 1u);
  EXPECT_EQ(one->entities[0].pos, (std::array<double, 3>{1.5, 0, 0.5}));
  EXPECT_EQ(one->entities[0].block_pos, (Pos{1, 0, 0}));

  // With a second region at x 0..1, z 1..2, selected from z 2: the union
  // starts at 0 on every axis.
  NbtCompound b =
      region(Pos{0, 0, 2}, Pos{2, 1, -2}, palette_of({"minecraft:air", "minecraft:chest"}), {0, 0, 0, 1});
  b["TileEntities"] = NbtValue(NbtList{NbtValue(te_at(1, 0, 1, "minecraft:chest"))});
  b["Entities"] = NbtValue(NbtList{NbtValue(entity_at(0.5, 0.5, -0.5))});
  auto both = litematic::read(nbt_file(file_of(NbtCompound{{"a", NbtValue(a)}, {"b", NbtValue(b)}})));
  ASSERT_TRUE(both.ok()) << both.error();
  // The union spans x 0..6, y 0 and z 0..2. Region a's cells shift by 2 on x because the union now
  // starts at x 0.
  EXPECT_EQ(both->size, (Pos{7, 1, 3}));
  EXPECT_EQ(both->store.get(Pos{2, 0, 0})->state.id, "minecraft:stone");
  EXPECT_EQ(both->store.get(Pos{3, 0, 0})->nbt, (NbtCompound{{"id", NbtValue("minecraft:chest")}}));
  EXPECT_EQ(both->store.get(Pos{1, 0, 2})->nbt, (NbtCompound{{"id", NbtValue("minecraft:chest")}}));
  EXPECT_EQ(both->store.count(), 3u);
  ASSERT_EQ(both->entities.size(), 2u);
  std::vector<std::array<double, 3>> at;
  for (const Entity& e : both->entities) at.push_back(e.pos);
  std::sort(at.begin(), at.end());
  EXPECT_EQ(at, (std::vector<std::array<double, 3>>{{0.5, 0.5, 1.5}, {3.5, 0, 0.5}}));
}

// Files of ours from before block entities and entities were stored as the
// mod stores them held file coordinates; where that shows, they still read.
TEST(LitematicFormat, ReadsOurOlderFilesWhereTheyShow) {
  // Placed at (5, 6, 7): a chest at (1, 0, 1) and an entity at (0.5, 1, 0.5).
  std::vector<uint32_t> cells(12, 0);
  // Cell x + 3 × z with x = 1 and z = 1 puts the chest at (1, 0, 1).
  cells[1 + 3 * 1] = 1;
  NbtCompound r = region(Pos{5, 6, 7}, Pos{3, 2, 2}, palette_of({"minecraft:air", "minecraft:chest"}), cells);
  // The block entity and the entity are given in absolute coordinates: the region's position plus
  // the placement.
  r["TileEntities"] = NbtValue(NbtList{NbtValue(te_at(6, 6, 8, "minecraft:chest"))});
  r["Entities"] = NbtValue(NbtList{NbtValue(entity_at(5.5, 7, 7.5))});
  NbtCompound file = file_of(NbtCompound{{"Old", NbtValue(r)}});
  auto meta = [&](int64_t time) {
    return NbtValue(NbtCompound{{"TimeCreated", NbtValue(time)}, {"TimeModified", NbtValue(time)}});
  };
  // TimeCreated and TimeModified of 0, together with the block entity falling outside the region
  // under the mod's layout, mark the file as one of ours. Its coordinates are then taken as
  // absolute.
  file["Metadata"] = meta(0);
  auto old = litematic::read(nbt_file(file));
  ASSERT_TRUE(old.ok()) << old.error();
  EXPECT_EQ(old->origin, (Pos{5, 6, 7}));
  EXPECT_EQ(old->store.get(Pos{1, 0, 1})->nbt, (NbtCompound{{"id", NbtValue("minecraft:chest")}}));
  ASSERT_EQ(old->entities.size(), 1u);
  EXPECT_EQ(old->entities[0].pos, (std::array<double, 3>{0.5, 1, 0.5}));

  // The same file with the times the mod writes is the mod's: its block
  // entity lies outside the region and is dropped.
  file["Metadata"] = meta(1700000000000);
  auto mod = litematic::read(nbt_file(file));
  ASSERT_TRUE(mod.ok()) << mod.error();
  EXPECT_FALSE(mod->store.get(Pos{1, 0, 1})->nbt.has_value());
  // Under the mod's layout, the entity's Pos is kept as given, relative to the Position corner.
  EXPECT_EQ(mod->entities[0].pos, (std::array<double, 3>{5.5, 7, 7.5}));

  // Times of 0 and a block entity that lands as the mod stores it: the mod's layout.
  file["Metadata"] = meta(0);
  // This block entity fits inside the region when read from the minimum corner, so even with times
  // of 0 the mod's layout applies.
  r["TileEntities"] = NbtValue(NbtList{NbtValue(te_at(1, 0, 1, "minecraft:chest"))});
  file["Regions"] = NbtValue(NbtCompound{{"Old", NbtValue(r)}});
  auto current = litematic::read(nbt_file(file));
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(current->store.get(Pos{1, 0, 1})->nbt, (NbtCompound{{"id", NbtValue("minecraft:chest")}}));
  EXPECT_EQ(current->entities[0].pos, (std::array<double, 3>{5.5, 7, 7.5}));
}

TEST(LitematicFormat, RegionsTogetherAreHeldToTheCellLimit) {
  // Two regions of 78643200 cells each: either is within the limit, both are
  // not, and the file is refused before any cell is decoded.
  NbtCompound big{{"Position", NbtValue(xyz(0, 0, 0))},
                  {"Size", NbtValue(xyz(512, 300, 512))},
                  {"BlockStatePalette", NbtValue(palette_of({"minecraft:air"}))}};
  EXPECT_EQ(read_error(file_of(NbtCompound{{"a", NbtValue(big)}, {"b", NbtValue(big)}})),
            "this file's regions hold 157286400 cells in all, but a Litematica file is read up to 134217728 "
            "cells");
  // A single region passes the limit and then fails only for its missing BlockStates. This shows
  // the total is checked before anything is decoded.
  EXPECT_EQ(read_error(file_of(NbtCompound{{"a", NbtValue(big)}})), "litematic block states ended early");
}

TEST(LitematicFormat, SeveralRegionsPastTheBlockLimitFailWhole) {
  // Two regions of 8390656 stone blocks each: either alone fits the store,
  // together they pass its 16777216-block limit.
  Pos size{4097, 2048, 1};
  // 4097 × 2048 = 8390656 cells per region. Two regions make 16781312, just past 16777216.
  uint64_t cells = uint64_t(size.x) * size.y;
  // In this pattern every 2-bit field holds 1, so every cell is stone.
  std::vector<int64_t> longs((cells * 2 + 63) / 64, 0x5555555555555555);
  auto make = [&](int32_t z) {
    return NbtCompound{{"Position", NbtValue(xyz(0, 0, z))},
                       {"Size", NbtValue(xyz(size.x, size.y, size.z))},
                       {"BlockStatePalette", NbtValue(palette_of({"minecraft:air", "minecraft:stone"}))},
                       {"BlockStates", NbtValue(longs)}};
  };
  auto r =
      litematic::read(nbt_file(file_of(NbtCompound{{"a", NbtValue(make(0))}, {"b", NbtValue(make(1))}})));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "this file has more than 16777216 blocks, which is the limit");
}

TEST(LitematicFormat, RefusesMoreLongsThanItsReaderAccepts) {
  // Five states need 3 bits a cell: 512 x 512 x 342 cells take 4202496 longs.
  Volume v(Pos{512, 512, 342});
  for (int i = 0; i < 5; ++i)
    v.store.insert(Pos{i, 0, 0}, PlacedBlock{state(fmt::format("s{}", i)), std::nullopt});
  auto r = litematic::write(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().display(),
      "this build needs 4202496 longs of packed block states, but a Litematica file holds at most 4194304");
  // Four states fit in 2 bits: the same size is written.
  Volume ok(Pos{512, 512, 342});
  // Three states plus air make four palette entries. At 2 bits the same size needs 2801664 longs,
  // which fits.
  for (int i = 0; i < 3; ++i)
    ok.store.insert(Pos{i, 0, 0}, PlacedBlock{state(fmt::format("s{}", i)), std::nullopt});
  EXPECT_TRUE(litematic::write(ok).ok());
}

// The bytes every build is written as, pinned: the documents as the writer
// made them before it wrote straight from the store (their CRC-32 and length).
TEST(LitematicFormat, WrittenBytesStayAsTheyWere) {
  // Each named build is written and checked against its pinned CRC-32 and length. Builds that
  // cannot be saved are instead checked against their exact error text. litematic::measure is
  // passed so the checks use it alongside the writer.
  expect_dense_writes(
      litematic::write, litematic::measure,
      {
          {"sample", "73ea7060-1023"},
          {"empty", "e0b08b0e-479"},
          {"one cell", "dcc5d999-504"},
          {"odd size, sparse chunks", "ffd43025-20275"},
          {"dense, chunk aligned", "02e28a62-44741"},
          {"dense and sparse, odd size", "83b0af68-18001"},
          {"states the chunks no longer use", "c6bd5d2e-838"},
          {"palette past one varint byte", "00068749-51484"},
          {"palette of 1100 states", "d8443412-83013"},
          {"palette past two varint bytes", "eafa18e6-308349"},
          {"entities only", "ed26f520-2699"},
          {"blocks outside the size", "b4dcb169-739"},
          {"wider than a short", "cd8f35dc-33264"},
          {"a string too long to write",
           "nbt error: nbt string is too long to write: 70000 bytes once encoded, the limit is 65535"},
          {"a name too long to write",
           "nbt error: nbt string is too long to write: 66000 bytes once encoded, the limit is 65535"},
          {"a list of mixed kinds",
           "the block entity at 2,0,0 cannot be saved in a Litematica file: a list mixes values of "
           "different kinds"},
      });
}

}  // namespace
}  // namespace brindlex
