// The chunk blob, the save drain and redirty.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "store.h"

namespace brindlex {
namespace {

// Shorthand that parses palette text into a BlockState.
BlockState st(const std::string& palette) { return BlockState::parse_palette(palette); }

NbtCompound tag(const std::string& text) {
  NbtCompound c;
  c["Text"] = text;
  return c;
}

// Collects every stored cell with its state and block data into a map ordered by position. Two
// stores can then be compared whatever their palette numbering or chunk order.
std::map<Pos, PlacedBlock> contents(const BlockStore& s) {
  std::map<Pos, PlacedBlock> out;
  s.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound* nbt) {
    out.emplace(p, PlacedBlock{s.palette()[id], nbt ? std::optional<NbtCompound>(*nbt) : std::nullopt});
  });
  return out;
}

// Builds blobs by hand for the reader's error cases.
struct Blob {
  std::vector<uint8_t> b;
  // Writers append little-endian: a u16 goes low byte first, a u32 as two u16 halves. Each returns
  // *this for chaining.
  Blob& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Blob& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Blob& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  Blob& raw(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  // A string is written as a u16 byte length followed by the raw bytes, the form palette entries
  // take.
  Blob& str(const std::string& s) {
    u16(uint16_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Magic, version and key.
  static Blob header(int16_t x = 0, int16_t y = 0, int16_t z = 0) {
    // The header is 11 bytes: four magic bytes, version byte 1, then the key's x, y and z as u16.
    Blob out;
    out.b = {'B', 'X', 'C', 'K', 1};
    out.u16(uint16_t(x)).u16(uint16_t(y)).u16(uint16_t(z));
    return out;
  }
};

// Serialises a compound under an empty root name to raw NBT bytes.
std::vector<uint8_t> nbt_bytes(const NbtCompound& c) { return write_nbt(c, "").value(); }

// Applies a blob to a fresh store and returns "ok" or the error's display text. On failure it also
// checks that the store stayed untouched, with only its initial palette entry.
std::string apply_error(std::vector<uint8_t> blob) {
  BlockStore s;
  auto r = s.apply_saved_chunk(blob);
  if (r.ok()) return "ok";
  EXPECT_EQ(s.count(), 0u);  // a refused blob writes nothing
  EXPECT_EQ(s.palette().size(), 1u);
  return r.error().display();
}

// The on-disk layout, byte for byte. The chunk's local palette holds an entry
// no cell uses (dirt), so the blob also shows the renumbering.
TEST(ChunkBlob, GoldenBytes) {
  // The global ids are air 0, stone 1, dirt 2 and sign 3. Locally, cell 0 uses entry 0 (stone) and
  // cell 257 uses entry 2 (sign).
  std::vector<BlockState> palette{st("minecraft:air"), st("minecraft:stone"), st("minecraft:dirt"),
                                  st("minecraft:oak_sign[rotation=4]")};
  Chunk chunk;
  chunk.palette = {1, 2, 3};
  chunk.sparse = {{0, 0}, {257, 2}};
  chunk.nbt[257] = tag("hi");
  chunk.count = 2;
  auto blob = encode_chunk(palette, ChunkKey{1, -2, 3}, chunk);

  // The key follows as 1, -2, 3 in little-endian u16, then a local palette count of 2, not 3. Dirt
  // is dropped, so the sign's local index moves from 2 to 1.
  std::vector<uint8_t> want{'B', 'X', 'C', 'K', 1, 0x01, 0x00, 0xFE, 0xFF, 0x03, 0x00, 0x02, 0x00, 0x0F, 0x00};
  for (char c : std::string("minecraft:stone")) want.push_back(uint8_t(c));
  want.insert(want.end(), {0x1E, 0x00});
  for (char c : std::string("minecraft:oak_sign[rotation=4]")) want.push_back(uint8_t(c));
  // Layout byte 0 means sparse. Then come an entry count of 2 and (cell, local) pairs: cell 0 maps
  // to 0, and cell 257 (0x0101) maps to 1.
  want.insert(want.end(), {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00});
  // One block-data entry: cell 257, then a u32 length of 15 for the NBT that follows.
  want.insert(want.end(), {0x01, 0x00, 0x01, 0x01, 0x0F, 0x00, 0x00, 0x00});
  want.insert(want.end(), {0x0A, 0x00, 0x00, 0x08, 0x00, 0x04, 'T', 'e', 'x', 't', 0x00, 0x02, 'h', 'i', 0x00});
  EXPECT_EQ(blob, want);
}

TEST(ChunkBlob, EmptySparseChunkIs18Bytes) {
  auto blob = encode_chunk(std::vector<BlockState>{st("minecraft:air")}, ChunkKey{0, 0, 0}, Chunk{});
  // The 11-byte header, a zero palette count, the layout byte, a zero entry count and a zero
  // block-data count make 18 bytes.
  EXPECT_EQ(blob, (std::vector<uint8_t>{'B', 'X', 'C', 'K', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  BlockStore s;
  ASSERT_TRUE(s.apply_saved_chunk(blob).ok());
  EXPECT_EQ(s.count(), 0u);
  // An empty blob creates no chunk and marks nothing dirty.
  EXPECT_TRUE(s.chunks().empty());
  EXPECT_TRUE(s.dirty().empty());
}

TEST(ChunkBlob, DenseChunkWritesAll8192SlotBytes) {
  BlockStore s;
  uint32_t a = s.intern(st("minecraft:stone")), b = s.intern(st("minecraft:dirt"));
  // Cell c sits at x = c & 15, y = (c >> 4) & 15, z = c >> 8. Every third cell, starting with cell
  // 0, is dirt. 600 cells are enough for the chunk to be dense.
  for (int c = 0; c < 600; ++c) ASSERT_TRUE(s.set_cell({c & 15, (c >> 4) & 15, c >> 8}, c % 3 ? a : b, std::nullopt, true));
  const Chunk& chunk = s.chunks().begin()->second;
  ASSERT_TRUE(chunk.is_dense());
  auto blob = encode_chunk(s.palette(), ChunkKey{0, 0, 0}, chunk);
  // Two u16 length prefixes, plus "minecraft:stone" (15 bytes) and "minecraft:dirt" (14 bytes).
  size_t palette_bytes = 2 + 15 + 2 + 14;
  // The 13 fixed bytes are the header plus the palette count. Then come the palette strings, one
  // layout byte, 4096 u16 slots and a zero block-data count.
  ASSERT_EQ(blob.size(), 13 + palette_bytes + 1 + 8192 + 2);
  EXPECT_EQ(blob[13 + palette_bytes], 1);
  // Slots as stored: cell 0 holds dirt, the first local entry, cell 1 stone.
  EXPECT_EQ(blob[13 + palette_bytes + 1], 1);
  // Dense slot values are one more than the local index, leaving 0 for an empty cell. Slots are
  // little-endian u16, so slot 1's low byte sits at +3.
  EXPECT_EQ(blob[13 + palette_bytes + 3], 2);
}

TEST(ChunkBlob, ReaderErrorsInOrder) {
  std::vector<uint8_t> nbt_ok = nbt_bytes(tag("x"));
  // The header plus one byte: the shortest blob that passes the magic check.
  std::vector<uint8_t> twelve = Blob::header().u8(0).b;
  std::vector<uint8_t> wrong_magic = twelve;
  wrong_magic[0] = 'X';
  std::vector<uint8_t> wrong_version = Blob::header().u16(0).u8(0).u16(0).u16(0).b;
  wrong_version[4] = 2;
  std::vector<uint8_t> dense_slots(8192, 0);
  std::vector<uint8_t> dense_bad = dense_slots;
  // Slot 77 (byte 154) holds 2, which means local index 1.
  dense_bad[2 * 77] = 2;  // local index 1 of a one-entry palette
  std::vector<uint8_t> gzip{0x1F, 0x8B, 0, 0};
  // An NBT root whose tag type is list rather than compound.
  std::vector<uint8_t> list_root{0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    std::string want;
  };
  // Each blob is laid out validly up to exactly one fault, and the cases follow the reader's
  // parsing order.
  const std::vector<Case> cases{
      {"eleven bytes", std::vector<uint8_t>(twelve.begin(), twelve.end() - 1), "autosave chunk is not a Brindlex chunk"},
      {"wrong magic", wrong_magic, "autosave chunk is not a Brindlex chunk"},
      {"wrong version", wrong_version, "autosave chunk is not a Brindlex chunk"},
      {"twelve bytes", twelve, "autosave chunk ended early"},
      {"palette too large", Blob::header().u16(4097).b, "autosave chunk palette is too large"},
      {"palette cut", Blob::header().u16(1).u16(10).raw({'a', 'b'}).b, "autosave chunk ended early"},
      {"no layout byte", Blob::header().u16(1).str("a").b, "autosave chunk ended early"},
      {"dense without palette", Blob::header().u16(0).u8(1).raw(dense_slots).u16(0).b,
       "autosave chunk is missing its palette"},
      {"dense cut", Blob::header().u16(1).str("a").u8(1).raw({0, 0, 0}).b, "autosave chunk ended early"},
      {"dense index out of range", Blob::header().u16(1).str("a").u8(1).raw(dense_bad).u16(0).b,
       "autosave chunk palette index is out of range"},
      {"sparse too large", Blob::header().u16(1).str("a").u8(0).u16(4097).b, "autosave chunk is too large"},
      {"sparse cell out of range", Blob::header().u16(1).str("a").u8(0).u16(1).u16(4096).u16(0).u16(0).b,
       "autosave chunk entry is out of range"},
      {"sparse local out of range", Blob::header().u16(1).str("a").u8(0).u16(1).u16(5).u16(1).u16(0).b,
       "autosave chunk entry is out of range"},
      {"sparse cut", Blob::header().u16(1).str("a").u8(0).u16(2).u16(5).u16(0).b, "autosave chunk ended early"},
      {"no block-entity count", Blob::header().u16(0).u8(0).u16(0).b, "autosave chunk ended early"},
      {"too much block data", Blob::header().u16(0).u8(0).u16(0).u16(4097).b, "autosave chunk has too much block data"},
      {"block data over the bound", Blob::header().u16(0).u8(0).u16(0).u16(1).u16(0).u32(1048577).b,
       "autosave block data is too large"},
      {"block data past the end", Blob::header().u16(0).u8(0).u16(0).u16(1).u16(0).u32(100).raw({10, 0}).b,
       "autosave block data is too large"},
      {"block data length cut", Blob::header().u16(0).u8(0).u16(0).u16(1).u16(0).u16(3).b,
       "autosave chunk ended early"},
      {"gzip block data", Blob::header().u16(0).u8(0).u16(0).u16(1).u16(0).u32(4).raw(gzip).b,
       "nbt error: nbt data is gzip-compressed and must be decompressed first"},
      {"dense, then bad nbt", Blob::header().u16(1).str("a").u8(1).raw(dense_slots).u16(1).u16(0).u32(8).raw(list_root).b,
       ""},
      {"empty sparse", Blob::header().u16(0).u8(0).u16(0).u16(0).b, "ok"},
      {"layout 2 reads as sparse", Blob::header().u16(1).str("a").u8(2).u16(1).u16(3).u16(0).u16(0).b, "ok"},
      {"trailing bytes ignored", Blob::header().u16(0).u8(0).u16(0).u16(0).raw({1, 2, 3}).b, "ok"},
      {"valid nbt", Blob::header().u16(0).u8(0).u16(0).u16(1).u16(0).u32(uint32_t(nbt_ok.size())).raw(nbt_ok).b, "ok"},
  };
  for (const auto& c : cases) {
    std::string got = apply_error(c.blob);
    // An empty want accepts any NBT error, since only the "nbt error: " prefix is fixed.
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("nbt error: ", 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(ChunkBlob, BlockDataLastEntryWinsAndEmptyCellsDropIt) {
  auto a = nbt_bytes(tag("first")), b = nbt_bytes(tag("second")), c = nbt_bytes(tag("orphan"));
  // One sparse entry puts a chest at cell 5. Three block-data entries follow: two for cell 5 and
  // one for the empty cell 6.
  auto blob = Blob::header(0, 0, 0)
                  .u16(1)
                  .str("minecraft:chest")
                  .u8(0)
                  .u16(1)
                  .u16(5)
                  .u16(0)
                  .u16(3)
                  .u16(5).u32(uint32_t(a.size())).raw(a)
                  .u16(5).u32(uint32_t(b.size())).raw(b)
                  .u16(6).u32(uint32_t(c.size())).raw(c)
                  .b;
  BlockStore s;
  ASSERT_TRUE(s.apply_saved_chunk(blob).ok());
  // The later data entry for cell 5 replaces the earlier one.
  EXPECT_EQ(s.get({5, 0, 0}), (PlacedBlock{st("minecraft:chest"), tag("second")}));
  EXPECT_EQ(s.nbt_at({6, 0, 0}), nullptr);
  EXPECT_EQ(s.count(), 1u);
  // Loading a saved chunk does not mark it dirty.
  EXPECT_TRUE(s.dirty().empty());
}

TEST(ChunkBlob, NegativeKeyAppliesAndWritesNothing) {
  for (bool dense : {false, true}) {
    // A key with x = -1, tried once with each layout.
    Blob blob = Blob::header(-1, 0, 0).u16(1).str("minecraft:stone");
    if (dense) {
      std::vector<uint8_t> slots(8192, 0);
      slots[0] = 1;
      blob.u8(1).raw(slots);
    } else {
      blob.u8(0).u16(1).u16(0).u16(0);
    }
    blob.u16(0);
    BlockStore s;
    ASSERT_TRUE(s.apply_saved_chunk(blob.b).ok());
    EXPECT_EQ(s.count(), 0u);
    EXPECT_TRUE(s.chunks().empty());
    EXPECT_TRUE(s.dirty().empty());
  }
}

// Palette entries that name air are no block: such cells are not written.
TEST(ChunkBlob, AirEntriesNameNoBlock) {
  // Cell 1 uses the air entry and cell 2 uses "stone", which parses to minecraft:stone.
  auto blob = Blob::header().u16(2).str("minecraft:air").str("stone").u8(0).u16(2).u16(1).u16(0).u16(2).u16(1).u16(0).b;
  BlockStore s;
  ASSERT_TRUE(s.apply_saved_chunk(blob).ok());
  EXPECT_EQ(s.keys(), (std::vector<Pos>{{2, 0, 0}}));
  EXPECT_EQ(s.get({2, 0, 0})->state.id, "minecraft:stone");
  // Air is already the store's first entry, so only stone is added.
  EXPECT_EQ(s.palette().size(), 2u);
}

// What the encoder writes always loads back, whatever the chunk holds: entries
// nothing uses, entries naming no stored state, over-long palette strings and
// block data past the reader's bound are left out.
TEST(ChunkBlob, EncoderNeverWritesAnUnloadableBlob) {
  // Global entry 2 is over 70000 bytes long, more than a u16 string length can hold.
  std::vector<BlockState> palette{st("minecraft:air"), st("minecraft:stone"),
                                  BlockState{"t:" + std::string(70000, 'x'), {}}, st("minecraft:cave_air")};
  NbtCompound big;
  // A 1048576-byte array, so the serialised compound exceeds the reader's block-data bound.
  big["data"] = std::vector<int8_t>(1048576, 1);
  NbtCompound bad;
  // A list whose elements differ in type, which an NBT list cannot hold.
  bad["list"] = NbtList{NbtValue(int8_t(1)), NbtValue(std::string("x"))};

  Chunk chunk;
  // Local entries 0 to 4999 all name stone. Entries 5000 to 5003 name air, the long id, cave air
  // and global 99, which lies past the palette.
  for (int i = 0; i < 5000; ++i) chunk.palette.push_back(1);  // many unused duplicates
  chunk.palette.insert(chunk.palette.end(), {0, 2, 3, 99});
  chunk.dense.assign(4096, 0);
  chunk.dense[1] = 1;       // stone
  // Dense values are one more than the local index, so 5001 means local 5000, which is global 0.
  chunk.dense[2] = 5001;    // global 0
  chunk.dense[3] = 5002;    // too long
  chunk.dense[4] = 5003;    // air state
  chunk.dense[5] = 5004;    // outside the palette
  chunk.dense[6] = 60000;   // no local entry
  chunk.dense[7] = 4999;    // stone again, through another entry
  chunk.nbt[1] = BlockData(big);
  chunk.nbt[7] = BlockData(bad);
  chunk.nbt[8] = tag("empty cell");
  chunk.count = 7;
  auto blob = encode_chunk(palette, ChunkKey{0, 0, 0}, chunk);
  BlockStore s;
  ASSERT_TRUE(s.apply_saved_chunk(blob).ok());
  // Only cells 1 and 7 survive, both stone. Their data is dropped, and cell 8's data goes with its
  // empty cell.
  EXPECT_EQ(s.keys(), (std::vector<Pos>{{1, 0, 0}, {7, 0, 0}}));
  EXPECT_EQ(s.nbt_at({1, 0, 0}), nullptr);
  EXPECT_EQ(s.nbt_at({7, 0, 0}), nullptr);
  EXPECT_EQ(s.count(), 2u);
}

// A malformed sparse list (cells repeated with many distinct entries) still
// gives a blob within the reader's limits.
TEST(ChunkBlob, MalformedSparseListStillLoads) {
  std::vector<BlockState> palette{st("minecraft:air")};
  Chunk chunk;
  // Entry i sends state t:i to cell i % 10. So 6000 entries and 6000 distinct local entries touch
  // only 10 cells.
  for (uint32_t i = 0; i < 6000; ++i) {
    palette.push_back(BlockState{"t:" + std::to_string(i), {}});
    chunk.palette.push_back(i + 1);
    chunk.sparse.emplace_back(uint16_t(i % 10), uint16_t(i));
  }
  BlockStore s;
  ASSERT_TRUE(s.apply_saved_chunk(encode_chunk(palette, ChunkKey{0, 0, 0}, chunk)).ok());
  // Ten cells load, and cell 3 holds t:3, its first entry.
  EXPECT_EQ(s.count(), 10u);
  EXPECT_EQ(s.get({3, 0, 0})->state.id, "t:3");
}

TEST(ChunkBlob, EncodeDecodeEncodeGivesTheSameBytes) {
  BlockStore s;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // x runs up to 31, so the blocks span two chunks along x.
    Pos p{int(rng() % 32), int(rng() % 16), int(rng() % 16)};
    std::optional<NbtCompound> nbt;
    if (i % 9 == 0) nbt = tag(std::to_string(i));
    s.insert(p, {st("test:b[n=" + std::to_string(rng() % 50) + "]"), nbt});
  }
  auto plan = s.drain_for_save().encode();
  ASSERT_EQ(plan.chunks.size(), 2u);
  BlockStore back;
  for (auto& c : plan.chunks) ASSERT_TRUE(back.apply_saved_chunk(c.bytes).ok());
  for (auto& entry : back.chunks()) {
    const ChunkKey key = entry.first;
    auto again = encode_chunk(back.palette(), key, entry.second);
    auto orig = std::find_if(plan.chunks.begin(), plan.chunks.end(), [&](auto& c) { return c.key == key; });
    ASSERT_NE(orig, plan.chunks.end());
    // Palette order may differ (interning order), so compare what each reads as.
    BlockStore x, y;
    ASSERT_TRUE(x.apply_saved_chunk(again).ok());
    ASSERT_TRUE(y.apply_saved_chunk(orig->bytes).ok());
    EXPECT_EQ(contents(x), contents(y));
    // Re-encoding a chunk that was loaded once reproduces its bytes exactly.
    EXPECT_EQ(encode_chunk(x.palette(), key, x.chunks().at(key)), again);
  }
}

// A dense blob into an empty key takes a shortcut; it must give the same
// store as writing the cells one by one.
TEST(ChunkBlob, FreshDenseChunkMatchesCellByCellApply) {
  BlockStore src;
  std::mt19937 rng(3);
  for (int i = 0; i < 3500; ++i)
    src.insert({int(rng() % 16), int(rng() % 16), int(rng() % 16)},
               {st("t:s" + std::to_string(rng() % 20)), i % 5 ? std::nullopt : std::optional(tag("n"))});
  // Setting cell 0 makes the blob overwrite the filler that slow holds at that cell, so both
  // loaded stores should equal src.
  src.insert({0, 0, 0}, {st("t:s3"), std::nullopt});
  const Chunk& chunk = src.chunks().begin()->second;
  ASSERT_TRUE(chunk.is_dense());
  auto blob = encode_chunk(src.palette(), ChunkKey{0, 0, 0}, chunk);

  BlockStore fast;
  ASSERT_TRUE(fast.apply_saved_chunk(blob).ok());
  BlockStore slow;
  uint32_t filler = slow.intern(st("t:filler"));
  ASSERT_TRUE(slow.set_cell({0, 0, 0}, filler, std::nullopt, true));  // chunk exists: cell-by-cell path
  (void)slow.drain_for_save();
  ASSERT_TRUE(slow.apply_saved_chunk(blob).ok());
  EXPECT_EQ(contents(fast), contents(src));
  EXPECT_EQ(contents(slow), contents(src));
  EXPECT_EQ(fast.count(), src.count());
  EXPECT_EQ(fast.materials(), src.materials());
  EXPECT_EQ(slow.materials(), src.materials());
  EXPECT_TRUE(fast.dirty().empty());
  EXPECT_TRUE(slow.dirty().empty());
  EXPECT_TRUE(fast.chunks().at({0, 0, 0}).is_dense());

  // A dense blob with few cells loads as a sparse chunk, as cell writes would.
  Chunk few;
  few.palette = {1};
  few.dense.assign(4096, 0);
  few.dense[9] = 1;
  few.count = 1;
  BlockStore small;
  ASSERT_TRUE(small.apply_saved_chunk(encode_chunk(src.palette(), ChunkKey{2, 0, 0}, few)).ok());
  EXPECT_FALSE(small.chunks().at({2, 0, 0}).is_dense());
  // Key x 2 and cell 9 give world x = 2 * 16 + 9 = 41.
  EXPECT_EQ(small.keys(), (std::vector<Pos>{{41, 0, 0}}));
}

TEST(ChunkBlob, ApplyStopsAtTheBlockLimit) {
  BlockStore one;
  uint32_t stone = one.intern(st("minecraft:stone"));
  // Fills all 4096 cells of one chunk, so the blob is full and dense.
  for (int c = 0; c < 4096; ++c) ASSERT_TRUE(one.set_cell({c & 15, (c >> 4) & 15, c >> 8}, stone, std::nullopt, true));
  auto blob = encode_chunk(one.palette(), ChunkKey{0, 0, 0}, one.chunks().begin()->second);
  BlockStore s;
  // Bytes 5 to 8 hold the key's x and y. i % 64 and i / 64 give 4095 distinct keys, for 4095 *
  // 4096 = 16773120 blocks.
  for (int i = 0; i < 4095; ++i) {
    int16_t x = int16_t(i % 64), y = int16_t(i / 64);
    std::memcpy(&blob[5], &x, 2);
    std::memcpy(&blob[7], &y, 2);
    ASSERT_TRUE(s.apply_saved_chunk(blob).ok());
  }
  // One more block makes 16773121, leaving room for 4095 of the next chunk's 4096.
  ASSERT_TRUE(s.set_cell({0, 0, 5000}, stone, std::nullopt, true));  // one more than 4095 full chunks
  int16_t x = 100, y = 0;
  std::memcpy(&blob[5], &x, 2);
  std::memcpy(&blob[7], &y, 2);
  // The apply fails, but the cells written before the limit stay: the store is at exactly
  // kBlockLimit and the new chunk holds 4095.
  auto r = s.apply_saved_chunk(blob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "this build already has 16777216 blocks, and the limit is 16777216");
  EXPECT_TRUE(s.limit_hit());
  EXPECT_EQ(s.count(), kBlockLimit);
  EXPECT_EQ(s.chunks().at({100, 0, 0}).count, 4095);
}

TEST(SaveDrain, PlansChangedUnchangedAndRemovedKeys) {
  BlockStore s;
  uint32_t stone = s.intern(st("minecraft:stone"));
  // One block in each of chunks x 0, 1 and 2.
  ASSERT_TRUE(s.set_cell({0, 0, 0}, stone, std::nullopt, true));
  ASSERT_TRUE(s.set_cell({16, 0, 0}, stone, std::nullopt, true));
  ASSERT_TRUE(s.set_cell({32, 0, 0}, stone, std::nullopt, true));
  (void)s.drain_for_save();
  EXPECT_TRUE(s.dirty().empty());

  ASSERT_TRUE(s.set_cell({1, 0, 0}, stone, std::nullopt, true));    // chunk 0 changed
  ASSERT_TRUE(s.set_cell({48, 0, 0}, stone, std::nullopt, true));   // chunk 3 made, then emptied
  ASSERT_TRUE(s.set_cell({48, 0, 0}, 0, std::nullopt, true));
  ASSERT_TRUE(s.set_cell({32, 0, 0}, 0, std::nullopt, true));       // chunk 2 emptied
  ASSERT_TRUE(s.set_cell({64, 0, 0}, 0, std::nullopt, true));       // dirty key, no chunk
  auto drained = s.drain_for_save();
  EXPECT_TRUE(s.dirty().empty());
  EXPECT_TRUE(s.removed().empty());
  ASSERT_EQ(drained.changed.size(), 1u);
  EXPECT_EQ(drained.changed[0].first, (ChunkKey{0, 0, 0}));
  EXPECT_EQ(drained.unchanged, (std::vector<ChunkKey>{{1, 0, 0}}));
  // The drained palette holds air and stone.
  EXPECT_EQ(drained.palette.size(), 2u);
  // `fresh_keys` lists every key the drain took off the dirty and removed sets, so a failed save
  // can hand them back.
  auto fresh = drained.fresh_keys();
  EXPECT_EQ(std::set<ChunkKey>(fresh.begin(), fresh.end()),
            (std::set<ChunkKey>{{0, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}));

  auto plan = std::move(drained).encode();
  ASSERT_EQ(plan.chunks.size(), 1u);
  EXPECT_EQ(plan.chunks[0].key, (ChunkKey{0, 0, 0}));
  EXPECT_EQ(plan.unchanged, (std::vector<ChunkKey>{{1, 0, 0}}));
  // Removed keys include chunk 3, made and emptied between saves, and key 4, which never held a
  // chunk.
  EXPECT_EQ(std::set<ChunkKey>(plan.removed.begin(), plan.removed.end()),
            (std::set<ChunkKey>{{2, 0, 0}, {3, 0, 0}, {4, 0, 0}}));
  EXPECT_EQ(plan.removed.size(), 3u);

  // A failed save puts the keys back, chosen by whether the chunk exists now.
  ASSERT_TRUE(s.set_cell({1, 0, 0}, 0, std::nullopt, true));
  ASSERT_TRUE(s.set_cell({0, 0, 0}, 0, std::nullopt, true));  // chunk 0 emptied meanwhile
  ASSERT_TRUE(s.set_cell({32, 0, 0}, stone, std::nullopt, true));  // chunk 2 back
  // `redirty` sorts each key by its current state. Chunk 2 exists again, so it becomes dirty. Keys
  // 0, 3 and 4 have no chunk now, so they go to removed.
  s.redirty(fresh);
  EXPECT_EQ(std::set<ChunkKey>(s.dirty().begin(), s.dirty().end()), (std::set<ChunkKey>{{2, 0, 0}}));
  EXPECT_EQ(std::set<ChunkKey>(s.removed().begin(), s.removed().end()),
            (std::set<ChunkKey>{{0, 0, 0}, {3, 0, 0}, {4, 0, 0}}));
  // The write cache must not believe a key is still dirty after a drain.
  (void)s.drain_for_save();
  // A write into chunk 2 after the drain must mark it dirty again.
  ASSERT_TRUE(s.set_cell({33, 0, 0}, stone, std::nullopt, true));
  EXPECT_TRUE(s.dirty().contains(ChunkKey{2, 0, 0}));
}

// Random edits with saves in between (some of them failing and redirtied),
// the blobs kept in a map standing in for the disk: loading every blob into a
// fresh store gives the same store, with nothing dirty.
TEST(SaveDrain, RoundTripProperty) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    BlockStore s;
    std::map<ChunkKey, std::vector<uint8_t>> disk;
    std::vector<BlockState> states;
    for (int i = 0; i < 40; ++i)
      states.push_back(st("test:s" + std::to_string(i % 9) + "[facing=" + std::to_string(i) + ",w=x]"));
    // Every third seed widens x to four chunk columns. Every fourth seed moves z down by 16, so
    // negative chunk keys appear.
    const int side = seed % 3 == 0 ? 64 : 32;
    for (int round = 0; round < 6; ++round) {
      int ops = 1500 + int(rng() % 3000);
      for (int i = 0; i < ops; ++i) {
        Pos p{int(rng() % side), int(rng() % 32), int(rng() % 32) - (seed % 4 == 0 ? 16 : 0)};
        // Ops 0 and 1 clear a cell (20%), op 2 sets data, op 3 on even seeds sometimes fires a
        // burst, op 4 sometimes clears a chunk, and everything else inserts.
        uint32_t op = rng() % 10;
        if (op < 2) {
          (void)s.set_cell(p, 0, std::nullopt, true);
        } else if (op == 2) {
          s.set_nbt(p, tag(fmt::format("n{}", i)));
        } else if (op == 3 && seed % 2 == 0 && rng() % 8 == 0) {
          // A burst of fresh states into one chunk, to push its local palette.
          for (int j = 0; j < 300; ++j)
            (void)s.set_cell({int(rng() % 16), int(rng() % 16), int(rng() % 16)},
                             s.intern(BlockState{fmt::format("uniq:{}_{}_{}", round, i, j), {}}),
                             std::nullopt, true);
        } else if (op == 4 && rng() % 10 == 0) {
          // Clear a whole chunk now and then.
          Pos base{int(rng() % side) & ~15, int(rng() % 32) & ~15, int(rng() % 32) & ~15};
          for (int c = 0; c < 4096; ++c)
            (void)s.set_cell({base.x + (c & 15), base.y + ((c >> 4) & 15), base.z + (c >> 8)}, 0, std::nullopt, true);
        } else {
          std::optional<NbtCompound> nbt;
          if (rng() % 5 == 0) nbt = tag(std::to_string(i));
          s.insert(p, PlacedBlock{states[rng() % states.size()], nbt});
        }
      }
      DrainedSave drained = s.drain_for_save();
      auto fresh = drained.fresh_keys();
      SavePlan plan = std::move(drained).encode();
      // One save in four counts as failed: the keys go back and the disk map is left as it was.
      if (rng() % 4 == 0) {
        s.redirty(fresh);  // this save failed: nothing reached the disk
        continue;
      }
      // Applies the plan as the disk would: write changed blobs and delete removed keys. Unchanged
      // keys must already be on disk.
      for (auto& c : plan.chunks) disk[c.key] = std::move(c.bytes);
      for (auto& k : plan.removed) disk.erase(k);
      for (auto& k : plan.unchanged) ASSERT_TRUE(disk.contains(k));
      // After each successful save, the disk holds exactly one blob per chunk.
      EXPECT_EQ(disk.size(), s.chunks().size()) << "after round " << round;
    }
    // A final drain flushes edits made after the last successful save, including redirtied keys.
    auto plan = s.drain_for_save().encode();
    for (auto& c : plan.chunks) disk[c.key] = std::move(c.bytes);
    for (auto& k : plan.removed) disk.erase(k);

    BlockStore loaded;
    for (auto& [key, bytes] : disk) ASSERT_TRUE(loaded.apply_saved_chunk(bytes).ok());
    EXPECT_EQ(contents(loaded), contents(s));
    EXPECT_EQ(loaded.count(), s.count());
    EXPECT_EQ(loaded.materials(), s.materials());
    EXPECT_TRUE(loaded.dirty().empty());
    EXPECT_TRUE(loaded.removed().empty());
    // Local palettes stay within kMaxLocalPalette, even after bursts of fresh states.
    for (auto& [key, chunk] : loaded.chunks()) EXPECT_LE(chunk.palette.size(), kMaxLocalPalette);
  }
}

}  // namespace
}  // namespace brindlex
