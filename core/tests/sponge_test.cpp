/*
 * Exercises the Sponge schematic reader and writer using in-memory NBT documents. v3_body gives a
 * small valid version 3 body, and each test edits one or two keys of it. nbt_file turns a compound
 * into file bytes, and sponge::read must either give a Volume or fail with the exact message the
 * test names. Writer tests round-trip sample builds and check the output with a separate
 * JSON-producing decoder. They also pin the refusals that keep written files within what
 * sponge::read itself accepts.
 */
#include "formats/sponge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dense_write_builds.h"
#include "formats_fixture.h"

namespace brindlex {
namespace {

using namespace testing_formats;

// A version 3 working compound of size (2, 1, 2): palette air 0, stone 1.
NbtCompound v3_body(std::vector<int8_t> data = {1, 0, 0, 1}) {
  // Data holds one palette index per cell, and with Width 2 and Length 2 a cell's index is x + 2 *
  // (z + 2 * y). The default {1, 0, 0, 1} therefore puts stone at (0, 0, 0) and (1, 0, 1) and air
  // in the other two cells, which is why the tests expect a count of 2.
  NbtCompound blocks{{"Palette", NbtValue(NbtCompound{{"minecraft:air", NbtValue(int32_t(0))},
                                                      {"minecraft:stone", NbtValue(int32_t(1))}})},
                     {"Data", NbtValue(std::move(data))}};
  // The three sizes are given as 16-bit values here; SizeRules swaps in other integer widths to
  // see which ones the reader takes as sizes.
  return NbtCompound{{"Version", NbtValue(int32_t(3))},
                     {"Width", NbtValue(int16_t(2))},
                     {"Height", NbtValue(int16_t(1))},
                     {"Length", NbtValue(int16_t(2))},
                     {"Blocks", NbtValue(blocks)}};
}

// Nests a body under a "Schematic" key, the wrapped layout that LayoutsAndWrapper expects to read
// the same as a bare body.
NbtCompound wrapped(NbtCompound body) { return NbtCompound{{"Schematic", NbtValue(std::move(body))}}; }

// Returns "(read)" when reading succeeds, so an EXPECT_EQ against an error message fails showing a
// value instead of touching a missing error.
std::string read_error(const NbtCompound& root) {
  auto r = sponge::read(nbt_file(root));
  return r.ok() ? std::string("(read)") : r.error().display();
}

TEST(SpongeFormat, RoundTripKeepsContentNameAndAuthor) {
  Volume v = sample_build();
  // Streaming the Result's error into the assertion shows why writing failed.
  auto bytes = sponge::write(v);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto back = sponge::read(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  expect_same_content(v, *back);
  EXPECT_EQ(back->metadata.name, "Tower");
  EXPECT_EQ(back->metadata.author, "Ada");
  EXPECT_EQ(back->metadata.description, "");  // not carried by the format
}

// decode_independently gives null when it rejects the bytes, else JSON in which each NBT value is
// an object with a kind code under "t" and the payload under "v". The test walks that tree instead
// of relying on sponge::read.
TEST(SpongeFormat, IndependentDecoderReadsTheWrittenFile) {
  Volume v = sample_build();
  auto bytes = sponge::write(v);
  ASSERT_TRUE(bytes.ok());
  auto doc = decode_independently(*bytes, "sample.schem");
  ASSERT_FALSE(doc.is_null()) << "the independent decoder refused the file";
  const auto& s = at(doc["root"], "Schematic");
  EXPECT_EQ(at(s, "Version"), (nlohmann::json{{"t", 3}, {"v", 3}}));
  // The sample is 5 wide and 3 long; with the 60 cells checked below, its height is 4.
  EXPECT_EQ(at(s, "Width"), (nlohmann::json{{"t", 2}, {"v", 5}}));
  EXPECT_EQ(at(s, "Length")["v"], 3);
  // For this build the written Offset is all zeros.
  EXPECT_EQ(at(s, "Offset"), (nlohmann::json{{"t", 11}, {"v", {0, 0, 0}}}));
  const auto& blocks = at(s, "Blocks");
  const auto& palette = at(blocks, "Palette")["v"];
  EXPECT_EQ(palette["minecraft:air"]["v"], 0);
  ASSERT_TRUE(palette.contains("minecraft:oak_stairs[facing=east,half=top]"));
  // Cell (x, y, z) is x + 5 * (z + 3 * y); check the stairs at (1, 0, 0) and the
  // stone at (4, 3, 2) against the palette.
  const auto& data = at(blocks, "Data")["v"];
  // The Data array has 60 entries, one for each of the 5 * 3 * 4 cells.
  ASSERT_EQ(data.size(), 60u);
  EXPECT_EQ(data[1], palette["minecraft:oak_stairs[facing=east,half=top]"]["v"]);
  // 4 + 5 * (2 + 3 * 3) = 59, the last cell of the volume.
  EXPECT_EQ(data[4 + 5 * (2 + 3 * 3)], palette["minecraft:stone"]["v"]);
  // Cell (2, 0, 0) is empty in the sample and is written as palette index 0, which is air.
  EXPECT_EQ(data[2], 0);
  const auto& bes = at(blocks, "BlockEntities")["v"];
  ASSERT_EQ(bes.size(), 2u);
  // Every record's Pos carries the same kind code as Offset, and its Data holds no "id", because
  // the writer puts the id in the record's own Id field.
  for (const auto& be : bes) {
    EXPECT_EQ(be["v"]["Pos"]["t"], 11);
    EXPECT_FALSE(be["v"]["Data"]["v"].contains("id"));
    // Only the chest's position and item list are checked beyond the shared rules above.
    if (be["v"]["Id"]["v"] == "minecraft:chest") {
      EXPECT_EQ(be["v"]["Pos"]["v"], (nlohmann::json{2, 1, 1}));
      EXPECT_EQ(be["v"]["Data"]["v"]["Items"]["e"], 10);
    }
  }
  // Entities sit directly under Schematic, not under Blocks, and the armor stand is expected
  // first.
  const auto& ents = at(s, "Entities")["v"];
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(ents[0]["v"]["Id"]["v"], "minecraft:armor_stand");
  EXPECT_EQ(ents[0]["v"]["Pos"]["e"], 6);
  EXPECT_EQ(at(at(s, "Metadata"), "Name")["v"], "Tower");
}

TEST(SpongeFormat, LayoutsAndWrapper) {
  // Wrapped and bare read alike; a "Schematic" that is a String is ignored.
  auto a = sponge::read(nbt_file(wrapped(v3_body())));
  auto b = sponge::read(nbt_file(v3_body()));
  NbtCompound odd = v3_body();
  odd["Schematic"] = NbtValue("x");
  auto c = sponge::read(nbt_file(odd));
  // All three layouts must give the same two stones, one of them at (1, 0, 1).
  for (auto* r : {&a, &b, &c}) {
    ASSERT_TRUE(r->ok()) << r->error();
    EXPECT_EQ((*r)->store.count(), 2u);
    EXPECT_EQ((*r)->store.get(Pos{1, 0, 1})->state.id, "minecraft:stone");
  }
  // Version 2 with a "Blocks" entry reads the legacy layout.
  NbtCompound legacy = v3_body();
  legacy["Version"] = NbtValue(int32_t(2));
  // Version 2 reads the top-level Palette and BlockData. The Blocks compound copied from v3_body
  // stays in place, yet all four cells come out as dirt, index 0 of this palette.
  legacy["Palette"] = NbtValue(NbtCompound{{"minecraft:dirt", NbtValue(int32_t(0))}});
  legacy["BlockData"] = NbtValue(std::vector<int8_t>{0, 0, 0, 0});
  auto l = sponge::read(nbt_file(legacy));
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->store.count(), 4u);
  // No version and no Blocks: legacy, and without BlockData that fails.
  NbtCompound none = v3_body();
  none.erase("Version");
  none.erase("Blocks");
  none["Palette"] = NbtValue(NbtCompound{});
  EXPECT_EQ(read_error(none), "schematic v2 is missing BlockData");
  NbtCompound bad_blocks = v3_body();
  // With Version 3 kept, a Blocks entry that is not a compound counts as missing.
  bad_blocks["Blocks"] = NbtValue(int32_t(1));
  EXPECT_EQ(read_error(bad_blocks), "schematic v3 is missing Blocks");
}

TEST(SpongeFormat, SizeRules) {
  struct Case {
    NbtValue width, height, length;
    std::string error;
  };
  // A negative int32 and an int64 both count as a missing Width, while an int32 of 600000 is still
  // read as a size. When Width is bad, its message wins whatever the other axes hold: zero gives
  // the whole-number message listing all three axes, and 600000 gives the limit message. The limit
  // 524288 is 32768 chunks of 16 blocks, as the message explains.
  const Case cases[] = {
      {NbtValue(int32_t(-1)), NbtValue(int16_t(1)), NbtValue(int16_t(1)), "schematic is missing Width"},
      {NbtValue(int64_t(16)), NbtValue(int16_t(1)), NbtValue(int16_t(1)), "schematic is missing Width"},
      {NbtValue(int16_t(0)), NbtValue(int32_t(600000)), NbtValue(int16_t(1)),
       "size 0,600000,1 must use whole numbers of at least 1"},
      {NbtValue(int32_t(600000)), NbtValue(int16_t(0)), NbtValue(int16_t(1)),
       "size 600000 is past the save format limit of 524288. Chunk coordinates are 16-bit, and a chunk is 16 "
       "blocks."},
  };
  // Each case replaces all three sizes of an otherwise valid body, so the message comes from the
  // sizes alone.
  for (const Case& c : cases) {
    NbtCompound body = v3_body();
    body["Width"] = c.width;
    body["Height"] = c.height;
    body["Length"] = c.length;
    EXPECT_EQ(read_error(body), c.error);
  }
}

TEST(SpongeFormat, PaletteRules) {
  // Reads a body whose every cell holds index 0 and reports what cell 0 became: the id of the
  // first stored block, or "air" when nothing was stored.
  auto palette_of = [](NbtCompound pal) -> Result<std::vector<std::string>> {
    NbtCompound body = v3_body({0, 0, 0, 0});
    body["Blocks"] = NbtValue(
        NbtCompound{{"Palette", NbtValue(std::move(pal))}, {"Data", NbtValue(std::vector<int8_t>(4, 0))}});
    auto r = sponge::read(nbt_file(body));
    if (!r.ok()) return r.error();
    std::vector<std::string> ids;
    // Mark each palette index by the id of the state at cell 0 when data is 0.
    auto blocks = blocks_of(*r);
    ids.push_back(blocks.empty() ? "air" : blocks.begin()->second.state.id);
    return ids;
  };
  // Index 0 has no palette entry here, and the cell reads as empty rather than failing.
  EXPECT_EQ(palette_of({{"minecraft:stone", NbtValue(int32_t(1))}})->at(0), "air");
  // 1025 is refused while 1024 is accepted, so palette indices may go up to 1024 inclusive.
  EXPECT_EQ(palette_of({{"minecraft:stone", NbtValue(int32_t(1025))}}).error().display(),
            "schematic palette index 1025 is outside the supported range");
  EXPECT_TRUE(palette_of({{"minecraft:stone", NbtValue(int32_t(1024))}}).ok());
  // A palette holding only a negative index is refused.
  EXPECT_EQ(palette_of({{"minecraft:stone", NbtValue(int32_t(-1))}}).error().display(),
            "schematic palette index is negative");
  // Beside a valid entry, the negative dirt entry does not stop the read, and index 0 maps to
  // stone.
  EXPECT_EQ(palette_of({{"minecraft:dirt", NbtValue(int32_t(-1))}, {"minecraft:stone", NbtValue(int32_t(0))}})
                ->at(0),
            "minecraft:stone");
  // A palette value that is a String is not taken as an index, so index 0 is again unmapped.
  EXPECT_EQ(palette_of({{"minecraft:stone", NbtValue("1")}})->at(0), "air");
}

TEST(SpongeFormat, CellDataRules) {
  // Three bytes for four cells is too short.
  EXPECT_EQ(read_error(v3_body({1, 0, 0})), "schematic block data is shorter than the volume");
  // Bytes after the last cell are ignored, and the two stones still read.
  auto longer = sponge::read(nbt_file(v3_body({1, 0, 0, 1, 7, 7})));
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(longer->store.count(), 2u);
  // Index 2 is past the end of this two-entry palette.
  EXPECT_EQ(read_error(v3_body({1, 0, 2, 1})), "palette index 2 is out of range");
  // Multi-byte varints (index 2 written as 82 80 00 is still 2).
  NbtCompound body = v3_body();
  // 0x82 0x01 is the two-byte varint for 130: the low seven bits of 0x82 give 2, and 0x01 adds 1 *
  // 128. The six bytes decode to the four indices 130, 0, 0, 130, and stone sits at index 130.
  NbtCompound blocks{{"Palette", NbtValue(NbtCompound{{"minecraft:air", NbtValue(int32_t(0))},
                                                      {"minecraft:stone", NbtValue(int32_t(130))}})},
                     {"Data", NbtValue(std::vector<int8_t>{int8_t(0x82), 0x01, 0, 0, int8_t(0x82), 0x01})}};
  body["Blocks"] = NbtValue(blocks);
  auto r = sponge::read(nbt_file(body));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->store.count(), 2u);
  // Cells 0 and 3 are (0, 0, 0) and (1, 0, 1) in this 2 by 1 by 2 volume.
  EXPECT_EQ(r->store.get(Pos{0, 0, 0})->state.id, "minecraft:stone");
  EXPECT_EQ(r->store.get(Pos{1, 0, 1})->state.id, "minecraft:stone");
}

TEST(SpongeFormat, BlockEntityAndEntityRecords) {
  NbtCompound body = v3_body();
  // Copies the Blocks compound so records can be added to it; the copy is then stored back into
  // the body.
  NbtCompound blocks = *body["Blocks"].compound();
  blocks["BlockEntities"] = NbtValue(NbtList{
      NbtValue(NbtCompound{{"Pos", NbtValue(std::vector<int32_t>{0, 0, 0})},
                           {"Id", NbtValue("minecraft:chest")},
                           {"Data", NbtValue(NbtCompound{{"Lock", NbtValue("k")}})}}),
      // An empty cell: dropped without an error.
      NbtValue(
          NbtCompound{{"Pos", NbtValue(std::vector<int32_t>{1, 0, 0})}, {"Id", NbtValue("minecraft:x")}}),
  });
  body["Blocks"] = NbtValue(blocks);
  body["Entities"] = NbtValue(NbtList{
      NbtValue(NbtCompound{{"Pos", NbtValue(NbtList{NbtValue(1.5), NbtValue(-0.5), NbtValue(2.0)})}})});
  auto r = sponge::read(nbt_file(body));
  ASSERT_TRUE(r.ok()) << r.error();
  // The record's Data becomes the block's NBT, with "id" added from the record's Id.
  EXPECT_EQ(*r->store.get(Pos{0, 0, 0})->nbt,
            (NbtCompound{{"Lock", NbtValue("k")}, {"id", NbtValue("minecraft:chest")}}));
  // The record at (1, 0, 0), an air cell in v3_body, left no block there.
  EXPECT_FALSE(r->store.get(Pos{1, 0, 0}).has_value());
  ASSERT_EQ(r->entities.size(), 1u);
  // A list-of-doubles Pos gives block_pos by rounding down, so 1.5, -0.5 and 2.0 become 1, -1 and
  // 2.
  EXPECT_EQ(r->entities[0].block_pos, (Pos{1, -1, 2}));
  // Without an Id, the entity gets "minecraft:marker" as its id.
  EXPECT_EQ(r->entities[0].nbt, (NbtCompound{{"id", NbtValue("minecraft:marker")}}));

  // An integer array is not accepted as an entity Pos; the reader needs a list, and a list of
  // three values.
  body["Entities"] =
      NbtValue(NbtList{NbtValue(NbtCompound{{"Pos", NbtValue(std::vector<int32_t>{1, 2, 3})}})});
  EXPECT_EQ(read_error(body), "schematic entity is missing Pos");
  body["Entities"] = NbtValue(NbtList{NbtValue(NbtCompound{{"Pos", NbtValue(NbtList{NbtValue(1.0)})}})});
  EXPECT_EQ(read_error(body), "schematic entity Pos must have 3 values");
  // The entities are removed so that the next error comes from the block entity that has no Pos.
  body.erase("Entities");
  blocks["BlockEntities"] = NbtValue(NbtList{NbtValue(NbtCompound{{"Id", NbtValue("a")}})});
  body["Blocks"] = NbtValue(blocks);
  EXPECT_EQ(read_error(body), "block entity is missing Pos");

  // Legacy: the record itself less Pos and Id; "id" set from "Id" or unknown.
  NbtCompound legacy{
      {"Version", NbtValue(int32_t(2))},
      {"Width", NbtValue(int16_t(1))},
      {"Height", NbtValue(int16_t(1))},
      {"Length", NbtValue(int16_t(1))},
      {"Palette", NbtValue(NbtCompound{{"minecraft:chest", NbtValue(int32_t(0))}})},
      {"BlockData", NbtValue(std::vector<int8_t>{0})},
      {"BlockEntities",
       NbtValue(NbtList{NbtValue(
           NbtCompound{{"Pos", ints({0, 0, 0})}, {"id", NbtValue("old")}, {"x", NbtValue(int32_t(0))}})})}};
  auto lr = sponge::read(nbt_file(legacy));
  ASSERT_TRUE(lr.ok()) << lr.error();
  EXPECT_EQ(*lr->store.get(Pos{0, 0, 0})->nbt,
            (NbtCompound{{"id", NbtValue("minecraft:unknown")}, {"x", NbtValue(int32_t(0))}}));
}

// Version 1, as older world editors write it: no "DataVersion", the block
// entities under "TileEntities", each record holding its data beside "Pos"
// and "Id".
TEST(SpongeFormat, ReadsVersionOneTileEntities) {
  NbtCompound items{
      {"Slot", NbtValue(int8_t(0))}, {"id", NbtValue("minecraft:apple")}, {"Count", NbtValue(int8_t(3))}};
  NbtCompound v1{{"Version", NbtValue(int32_t(1))},
                 {"Width", NbtValue(int16_t(2))},
                 {"Height", NbtValue(int16_t(1))},
                 {"Length", NbtValue(int16_t(1))},
                 {"Offset", NbtValue(std::vector<int32_t>{0, 0, 0})},
                 {"PaletteMax", NbtValue(int32_t(2))},
                 {"Palette", NbtValue(NbtCompound{{"minecraft:air", NbtValue(int32_t(0))},
                                                  {"minecraft:chest[facing=north]", NbtValue(int32_t(1))}})},
                 {"BlockData", NbtValue(std::vector<int8_t>{0, 1})},
                 {"TileEntities",
                  NbtValue(NbtList{NbtValue(NbtCompound{{"ContentVersion", NbtValue(int32_t(1))},
                                                        {"Pos", NbtValue(std::vector<int32_t>{1, 0, 0})},
                                                        {"Id", NbtValue("minecraft:chest")},
                                                        {"Items", NbtValue(NbtList{NbtValue(items)})}})})},
                 {"Metadata", NbtValue(NbtCompound{{"WEOffsetX", NbtValue(int32_t(0))}})}};
  auto r = sponge::read(nbt_file(v1, true));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->store.get(Pos{1, 0, 0}).has_value());
  // The block's NBT is the record less Pos and Id, with "id" taken from Id; ContentVersion stays
  // as ordinary data.
  EXPECT_EQ(r->store.get(Pos{1, 0, 0})->nbt, (NbtCompound{{"ContentVersion", NbtValue(int32_t(1))},
                                                          {"Items", NbtValue(NbtList{NbtValue(items)})},
                                                          {"id", NbtValue("minecraft:chest")}}));
  // "BlockEntities" wins when both are there; version 2 reads only "BlockEntities".
  NbtCompound both = v1;
  both["BlockEntities"] = NbtValue(NbtList{NbtValue(
      NbtCompound{{"Pos", NbtValue(std::vector<int32_t>{1, 0, 0})}, {"Id", NbtValue("minecraft:barrel")}})});
  // Only the BlockEntities record is used, so the chest's items from TileEntities are gone.
  EXPECT_EQ(sponge::read(nbt_file(both))->store.get(Pos{1, 0, 0})->nbt,
            (NbtCompound{{"id", NbtValue("minecraft:barrel")}}));
  NbtCompound v2 = v1;
  v2["Version"] = NbtValue(int32_t(2));
  // At version 2, TileEntities is not read, so the chest cell holds no NBT.
  EXPECT_FALSE(sponge::read(nbt_file(v2))->store.get(Pos{1, 0, 0})->nbt.has_value());
}

// A palette key is the state's only record: a property whose name or value
// holds one of the key's separators would read back as another state.
TEST(SpongeFormat, RefusesStatesItsPaletteTextCannotHold) {
  struct Case {
    BlockState s;
    bool refused;
  };
  // The refused cases cover a comma or = inside a value, = in a name, a bracket in a value or an
  // id, and a leading space. Ordinary properties and an id without a namespace are written.
  const Case cases[] = {
      {state("minecraft:sign", {{"a", "1,b=2"}}), true},
      {state("minecraft:sign", {{"a=b", "1"}}), true},
      {state("minecraft:sign", {{"a", "x]"}}), true},
      {state("minecraft:sign", {{"a", " x"}}), true},
      {state("minecraft:we[ird"), true},
      {state("minecraft:sign", {{"a", "[x"}, {"b", "y=z"}}), true},
      {state("minecraft:sign", {{"rotation", "8"}, {"waterlogged", "false"}}), false},
      {state("stone"), false},  // reads back with its namespace: the same block
  };
  for (const Case& c : cases) {
    // A 1 by 1 by 1 volume holds only the state under test, so any refusal comes from that state.
    Volume v(Pos{1, 1, 1});
    v.store.insert(Pos{0, 0, 0}, PlacedBlock{c.s, std::nullopt});
    auto r = sponge::write(v);
    EXPECT_EQ(!r.ok(), c.refused) << c.s.palette_string();
    if (!r.ok()) {
      // The message must name the state in its palette form.
      EXPECT_EQ(
          r.error().display(),
          fmt::format("the block state {} cannot be saved in a Sponge file: its id or a property holds [, "
                      "], a comma, = or spaces at an end, which the palette text cannot tell apart",
                      c.s.palette_string()));
    }
  }
}

TEST(SpongeFormat, RefusesBlockEntitiesTheBuildCannotStore) {
  NbtCompound body = v3_body();
  NbtCompound blocks = *body["Blocks"].compound();
  // 300000 int32 values take 1200000 bytes, more than the 1048576 bytes a block's saved data may
  // hold, so the read refuses the record instead of storing it.
  blocks["BlockEntities"] = NbtValue(NbtList{NbtValue(
      NbtCompound{{"Pos", NbtValue(std::vector<int32_t>{0, 0, 0})},
                  {"Data", NbtValue(NbtCompound{{"big", NbtValue(std::vector<int32_t>(300000, 7))}})}})});
  body["Blocks"] = NbtValue(blocks);
  std::string error = read_error(body);
  EXPECT_NE(error.find("saved block data holds at most 1048576"), std::string::npos) << error;
}

TEST(SpongeFormat, WriterEdges) {
  // A build with no blocks still writes a palette with air at 0, four zero data entries and an
  // empty BlockEntities list.
  Volume empty(Pos{2, 1, 2});
  auto bytes = sponge::write(empty);
  ASSERT_TRUE(bytes.ok());
  auto doc = decode_independently(*bytes, "empty.schem");
  ASSERT_FALSE(doc.is_null());
  const auto& blocks = at(at(doc["root"], "Schematic"), "Blocks");
  EXPECT_EQ(at(blocks, "Palette")["v"], (nlohmann::json{{"minecraft:air", {{"t", 3}, {"v", 0}}}}));
  EXPECT_EQ(at(blocks, "Data")["v"], (nlohmann::json{0, 0, 0, 0}));
  EXPECT_TRUE(at(blocks, "BlockEntities")["v"].empty());

  // 65535 is the largest value an unsigned short holds, so 65536 on any axis is refused by the
  // writer.
  EXPECT_EQ(sponge::write(Volume(Pos{65536, 1, 1})).error().display(),
            "axis size 65536 does not fit in an unsigned short");
  Volume wide(Pos{65535, 1, 1});
  // A block at the far x edge checks that the widest allowed size round-trips with its content.
  wide.store.insert(Pos{65534, 0, 0}, PlacedBlock{state("minecraft:stone"), std::nullopt});
  auto wb = sponge::write(wide);
  ASSERT_TRUE(wb.ok());
  auto wr = sponge::read(*wb);
  ASSERT_TRUE(wr.ok()) << wr.error();
  EXPECT_EQ(wr->size, (Pos{65535, 1, 1}));
  EXPECT_TRUE(wr->store.get(Pos{65534, 0, 0}).has_value());

  // A chest's "id" goes to "Id" and its "x" is dropped; read back the data
  // holds the items and "id" but no "x".
  Volume v(Pos{1, 1, 1});
  NbtCompound data = chest_data();
  data["x"] = NbtValue(int32_t(9));
  v.store.insert(Pos{0, 0, 0}, PlacedBlock{state("minecraft:chest"), data});
  auto cb = sponge::write(v);
  ASSERT_TRUE(cb.ok());
  auto cr = sponge::read(*cb);
  ASSERT_TRUE(cr.ok());
  EXPECT_EQ(*cr->store.get(Pos{0, 0, 0})->nbt, chest_data());
}

TEST(SpongeFormat, RefusesWhatItsReaderWouldRefuse) {
  // More cells than the reader's byte array holds, even all air.
  auto r = sponge::write(Volume(Pos{512, 512, 129}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "this build's cell data takes at least 33816576 bytes, but a Sponge file's byte array holds at "
            "most 33554432");
  // Two-byte varints past the bound: 200 states over 16777216 + cells.
  Volume two(Pos{4096, 4096, 2});
  for (int i = 0; i < 200; ++i) {
    two.store.insert(Pos{i, 0, 0}, PlacedBlock{state(fmt::format("minecraft:wool_{}", i)), std::nullopt});
  }
  r = sponge::write(two);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("holds at most 33554432"), std::string::npos) << r.error();
  // More states than the reader's palette bound.
  Volume many(Pos{1000, 101, 1});
  // 1000 * 101 cells hold 100000 distinct states; together with air that makes 100001, one past
  // the bound.
  for (int i = 0; i < 100000; ++i) {
    many.store.insert(Pos{i % 1000, i / 1000, 0}, PlacedBlock{state(fmt::format("s{}", i)), std::nullopt});
  }
  r = sponge::write(many);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "this build has 100001 block states, but a Sponge file holds at most 100000");
}

// The bytes every build is written as, pinned: the documents as the writer
// made them before it wrote straight from the store (their CRC-32 and length).
TEST(SpongeFormat, WrittenBytesStayAsTheyWere) {
  // Each build from the shared dense set is paired either with its checksum-and-length text or
  // with the exact error its write must return; sponge::measure is passed alongside sponge::write.
  expect_dense_writes(
      sponge::write, sponge::measure,
      {
          {"sample", "d5e08dab-814"},
          {"empty", "b8ea929f-253"},
          {"one cell", "5cb41a17-272"},
          {"odd size, sparse chunks", "75199b08-27822"},
          {"dense, chunk aligned", "6a4642c2-56166"},
          {"dense and sparse, odd size", "18818e07-27591"},
          {"states the chunks no longer use", "df194c25-1503"},
          {"palette past one varint byte", "f947b0b5-62548"},
          {"palette of 1100 states", "9e949d25-90070"},
          {"palette past two varint bytes", "303ef75b-259929"},
          {"entities only", "1e11cb08-2753"},
          {"blocks outside the size", "block is outside the schematic size"},
          {"wider than a short", "axis size 65536 does not fit in an unsigned short"},
          {"a string too long to write",
           "nbt error: nbt string is too long to write: 70000 bytes once encoded, the limit is 65535"},
          {"a name too long to write",
           "nbt error: nbt name is too long to write: 80000 bytes once encoded, the limit is 65535"},
          {"a list of mixed kinds",
           "the block entity at 2,0,0 cannot be saved in a Sponge file: a list mixes values of different "
           "kinds"},
      });
}

}  // namespace
}  // namespace brindlex
