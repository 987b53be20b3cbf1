/*
 * Tests BlockStore and check_storable. BlockStore keeps blocks in 16 by 16 by 16 chunks keyed by
 * ChunkKey, and each cell holds a global palette id in which 0 is air. A chunk keeps its cells in
 * a sparse list up to 512 and in a dense array beyond that, with a local palette held under
 * kMaxLocalPalette. Writes update a block count, per-id material totals, and the dirty and removed
 * key sets that drain_for_save takes for saving. Many tests run the bulk paths fill_empty_chunk,
 * write_chunk and remove_chunk beside cell-by-cell writes and demand equal stores.
 */
#include "store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "test_support.h"

namespace brindlex {
namespace {

// Parses a state given as palette text, such as "minecraft:oak_stairs[facing=east]".
BlockState st(const std::string& palette) { return BlockState::parse_palette(palette); }

// A compound holding one "Text" string, used as block data that differs by its text.
NbtCompound tag(const std::string& text) {
  NbtCompound c;
  c["Text"] = text;
  return c;
}

// Lists every stored cell by walking for_each_cell_fast. It turns each global id back into its
// palette state and copies any NBT, so two stores can be compared by content.
std::vector<std::pair<Pos, PlacedBlock>> contents(const BlockStore& s) {
  std::vector<std::pair<Pos, PlacedBlock>> out;
  s.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound* nbt) {
    out.emplace_back(p, PlacedBlock{s.palette()[id], nbt ? std::optional<NbtCompound>(*nbt) : std::nullopt});
  });
  return out;
}

// Brings a store to exactly kBlockLimit blocks of one state quickly.
void fill_to_limit(BlockStore& s) {
  // 4096 full chunks of 4096 cells each give 16777216 blocks, which the next line requires to
  // equal kBlockLimit.
  ASSERT_NO_FATAL_FAILURE(test::add_full_chunks(s, 4096));
  ASSERT_EQ(s.count(), kBlockLimit);
}

TEST(BlockStore, NewStoreIsEmpty) {
  BlockStore s;
  // The palette starts with air alone at id 0, so id 0 stands for an empty cell throughout.
  ASSERT_EQ(s.palette().size(), 1u);
  EXPECT_EQ(s.palette()[0].id, "minecraft:air");
  EXPECT_TRUE(s.chunks().empty());
  EXPECT_EQ(s.count(), 0u);
  EXPECT_TRUE(s.materials().empty());
  EXPECT_FALSE(s.limit_hit());
}

TEST(BlockStore, WriteFindsChunkAndCell) {
  BlockStore s;
  s.insert({17, 0, 33}, PlacedBlock{st("minecraft:stone"), std::nullopt});
  ASSERT_EQ(s.chunks().size(), 1u);
  auto& [key, chunk] = *s.chunks().begin();
  // (17, 0, 33) lies in chunk (1, 0, 2) at local (1, 0, 1), which is cell 1 + 16 * 0 + 256 * 1 =
  // 257: x varies fastest, then y, then z.
  EXPECT_EQ(key, (ChunkKey{1, 0, 2}));
  ASSERT_EQ(chunk.sparse.size(), 1u);
  EXPECT_EQ(chunk.sparse[0].first, 257);
  EXPECT_EQ(s.keys(), (std::vector<Pos>{Pos{17, 0, 33}}));
  // A write marks its chunk's key dirty.
  EXPECT_TRUE(s.dirty().contains(key));
  EXPECT_EQ(s.count(), 1u);
}

TEST(BlockStore, SparseUntil512CellsThenDenseForGood) {
  BlockStore s;
  uint32_t id = s.intern(st("minecraft:stone"));
  // Cell c maps to local (c & 15, (c >> 4) & 15, c >> 8), so these 512 writes fill cells 0 to 511
  // and bring the sparse list to its cap.
  for (int c = 0; c < 512; ++c) ASSERT_TRUE(s.set_cell({c & 15, (c >> 4) & 15, c >> 8}, id, std::nullopt, true));
  const Chunk& chunk = s.chunks().begin()->second;
  EXPECT_FALSE(chunk.is_dense());
  EXPECT_EQ(chunk.sparse.size(), 512u);
  // (0, 0, 2) is cell 512, a 513th occupied cell, which converts the chunk to the dense array and
  // empties the sparse list.
  ASSERT_TRUE(s.set_cell({0, 0, 2}, id, std::nullopt, true));
  EXPECT_TRUE(chunk.is_dense());
  EXPECT_TRUE(chunk.sparse.empty());
  EXPECT_EQ(chunk.count, 513);
  // Clearing 500 cells leaves 13, and the chunk stays dense.
  for (int c = 0; c < 500; ++c) ASSERT_TRUE(s.set_cell({c & 15, (c >> 4) & 15, c >> 8}, 0, std::nullopt, true));
  EXPECT_TRUE(chunk.is_dense());
  EXPECT_EQ(chunk.count, 13);
  EXPECT_EQ(s.count(), 13u);
}

TEST(BlockStore, EmptyingAChunkMovesItsKeyToRemovedAndBack) {
  BlockStore s;
  uint32_t id = s.intern(st("minecraft:stone"));
  ChunkKey k{0, 0, 0};
  ASSERT_TRUE(s.set_cell({1, 1, 1}, id, tag("a"), true));
  // Writing id 0 clears the cell. The chunk then holds nothing, so it is dropped and its key moves
  // from dirty to removed.
  ASSERT_TRUE(s.set_cell({1, 1, 1}, 0, std::nullopt, true));
  EXPECT_TRUE(s.chunks().empty());
  EXPECT_FALSE(s.dirty().contains(k));
  EXPECT_TRUE(s.removed().contains(k));
  EXPECT_EQ(s.count(), 0u);
  EXPECT_TRUE(s.materials().empty());
  // A new write under the same key creates a fresh chunk and moves the key back to dirty.
  ASSERT_TRUE(s.set_cell({2, 2, 2}, id, std::nullopt, true));
  EXPECT_TRUE(s.dirty().contains(k));
  EXPECT_FALSE(s.removed().contains(k));
  EXPECT_EQ(s.nbt_at({1, 1, 1}), nullptr);  // the old NBT went with the cell
}

TEST(BlockStore, ClearingAnEmptyCellMarksTheKeyDirty) {
  BlockStore s;
  // (40, 0, 0) is in chunk (2, 0, 0), which never existed, yet clearing it still marks that key
  // dirty.
  ASSERT_TRUE(s.set_cell({40, 0, 0}, 0, std::nullopt, false));
  EXPECT_TRUE(s.chunks().empty());
  EXPECT_TRUE(s.dirty().contains(ChunkKey{2, 0, 0}));
}

TEST(BlockStore, SameStateRewriteReplacesNbtOnly) {
  BlockStore s;
  uint32_t id = s.intern(st("minecraft:chest[facing=east]"));
  ASSERT_TRUE(s.set_cell({3, 3, 3}, id, tag("x"), true));
  ASSERT_NE(s.nbt_at({3, 3, 3}), nullptr);
  // The same id with no NBT keeps the block but drops its data, so the count and materials do not
  // change.
  ASSERT_TRUE(s.set_cell({3, 3, 3}, id, std::nullopt, true));
  EXPECT_EQ(s.nbt_at({3, 3, 3}), nullptr);
  EXPECT_EQ(s.count(), 1u);
  EXPECT_EQ(s.materials().at("minecraft:chest"), 1u);
}

TEST(BlockStore, MaterialsCountBlockIdsNotStates) {
  BlockStore s;
  s.insert({0, 0, 0}, {st("minecraft:oak_stairs[facing=east]"), std::nullopt});
  s.insert({1, 0, 0}, {st("minecraft:oak_stairs[facing=north]"), std::nullopt});
  // Overwriting (0, 0, 0) with another state of the same id leaves two stairs, because materials
  // count blocks per id and ignore properties.
  s.insert({0, 0, 0}, {st("minecraft:oak_stairs[facing=west]"), std::nullopt});
  EXPECT_EQ(s.materials(), (std::map<std::string, uint64_t>{{"minecraft:oak_stairs", 2}}));
  EXPECT_EQ(s.count(), 2u);
  // Replacing one stair with dirt moves one count from one id to the other.
  s.insert({1, 0, 0}, {st("minecraft:dirt"), std::nullopt});
  EXPECT_EQ(s.materials(), (std::map<std::string, uint64_t>{{"minecraft:dirt", 1}, {"minecraft:oak_stairs", 1}}));
}

TEST(BlockStore, AirAndOutOfRange) {
  BlockStore s;
  s.insert({5, 5, 5}, {st("minecraft:stone"), std::nullopt});
  // cave_air is treated as air, so this write clears the stone.
  s.insert({5, 5, 5}, {st("minecraft:cave_air"), std::nullopt});
  EXPECT_EQ(s.count(), 0u);
  // Each axis must lie in 0 to 524287; -1 and 524288 are dropped without a chunk being made.
  s.insert({-1, 0, 0}, {st("minecraft:stone"), std::nullopt});
  s.insert({524288, 0, 0}, {st("minecraft:stone"), std::nullopt});
  EXPECT_EQ(s.count(), 0u);
  EXPECT_TRUE(s.chunks().empty());
  // The largest valid corner is stored.
  s.insert({524287, 524287, 524287}, {st("minecraft:stone"), std::nullopt});
  EXPECT_EQ(s.keys(), (std::vector<Pos>{Pos{524287, 524287, 524287}}));
  EXPECT_FALSE(s.get({-1, 0, 0}).has_value());
  // A set_id outside the range reports success while storing nothing.
  EXPECT_TRUE(s.set_id({-5, 0, 0}, 1, std::nullopt).ok());
}

// Interning an air state appends an entry, but the store never holds air: any
// write of such an id, or of an id outside the palette, clears the cell.
TEST(BlockStore, AirOrUnknownIdsAreNeverStored) {
  BlockStore s;
  uint32_t air = s.intern(st("minecraft:air"));
  EXPECT_NE(air, 0u);
  uint32_t stone = s.intern(st("minecraft:stone"));
  // 999 is beyond the palette. Both it and the second air id clear the stone written just before.
  for (uint32_t bad : {air, uint32_t(999)}) {
    ASSERT_TRUE(s.set_cell({1, 0, 0}, stone, std::nullopt, true));
    ASSERT_TRUE(s.set_cell({1, 0, 0}, bad, std::nullopt, true));
    EXPECT_FALSE(s.id_at({1, 0, 0}).has_value());
    EXPECT_EQ(s.count(), 0u);
  }
  // restore with an air id also stores nothing and leaves materials empty.
  s.restore({2, 0, 0}, air, std::nullopt);
  EXPECT_EQ(s.count(), 0u);
  EXPECT_TRUE(s.materials().empty());
}

TEST(BlockStore, ReadsGiveCopies) {
  BlockStore s;
  uint32_t id = s.intern(st("minecraft:oak_sign[rotation=4]"));
  ASSERT_TRUE(s.set_id({7, 8, 9}, id, tag("hi")).ok());
  // snapshot gives the id together with the NBT. For an empty cell it gives id 0, while id_at
  // gives no id at all.
  auto [sid, nbt] = s.snapshot({7, 8, 9});
  EXPECT_EQ(sid, id);
  EXPECT_EQ(nbt, tag("hi"));
  EXPECT_EQ(s.get({7, 8, 9}), (PlacedBlock{st("minecraft:oak_sign[rotation=4]"), tag("hi")}));
  EXPECT_EQ(s.id_at({7, 8, 9}), id);
  EXPECT_EQ(s.snapshot({7, 8, 10}).first, 0u);
  EXPECT_FALSE(s.id_at({7, 8, 10}).has_value());
  EXPECT_FALSE(s.get({100, 8, 10}).has_value());
}

TEST(BlockStore, SetNbtOnlyOnOccupiedCells) {
  BlockStore s;
  uint32_t id = s.intern(st("minecraft:chest"));
  // set_nbt on an empty cell is dropped and marks nothing dirty.
  s.set_nbt({0, 0, 0}, tag("lost"));
  EXPECT_TRUE(s.dirty().empty());
  ASSERT_TRUE(s.set_id({0, 0, 0}, id, std::nullopt).ok());
  (void)s.drain_for_save();
  s.set_nbt({1, 0, 0}, tag("lost"));
  EXPECT_TRUE(s.dirty().empty());
  // On an occupied cell, set_nbt replaces the data and marks the chunk dirty without changing the
  // count.
  s.set_nbt({0, 0, 0}, tag("kept"));
  EXPECT_EQ(*s.nbt_at({0, 0, 0}), tag("kept"));
  EXPECT_TRUE(s.dirty().contains(ChunkKey{0, 0, 0}));
  EXPECT_EQ(s.count(), 1u);
}

TEST(BlockStore, IterationOrderIsChunkByChunkXFastest) {
  BlockStore s;
  for (Pos p : {Pos{16, 0, 0}, Pos{0, 80, 80}, Pos{0, 16, 0}, Pos{0, 0, 16}, Pos{0, 0, 1}, Pos{0, 1, 0}, Pos{1, 0, 0}})
    s.insert(p, {st("minecraft:stone"), std::nullopt});
  // Chunks come in order of chunk x, then y, then z, so (0, 0, 1), (0, 1, 0) and (0, 5, 5) come
  // before (1, 0, 0). Inside chunk 0, cells follow x + 16 * y + 256 * z, giving (1, 0, 0), (0, 1,
  // 0), (0, 0, 1).
  std::vector<Pos> want{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 16}, {0, 16, 0}, {0, 80, 80}, {16, 0, 0}};
  EXPECT_EQ(s.keys(), want);
  std::vector<Pos> via_iter;
  auto it = s.iter();
  while (auto next = it.next()) via_iter.push_back(next->first);
  EXPECT_EQ(via_iter, want);
  EXPECT_EQ(s.values().size(), want.size());
}

TEST(BlockStore, IterSurvivesWritesBetweenSteps) {
  BlockStore s;
  // The blocks sit at x = 0, 3, up to 39: six in chunk 0, five in chunk 1 (18 to 30) and three in
  // chunk 2 (33, 36, 39).
  for (int x = 0; x < 40; x += 3) s.insert({x, 0, 0}, {st("minecraft:stone"), std::nullopt});
  auto it = s.iter();
  int seen = 0;
  // The clears already run on the first step and empty chunk 1; x = 16 holds nothing, so clearing
  // it changes nothing. The iterator must then skip chunk 1 instead of visiting cells removed
  // under it.
  while (auto next = it.next()) {
    ++seen;
    (void)s.set_cell({16, 0, 0}, 0, std::nullopt, false);  // empties chunk 1 after a few steps
    (void)s.set_cell({18, 0, 0}, 0, std::nullopt, false);
    (void)s.set_cell({21, 0, 0}, 0, std::nullopt, false);
    (void)s.set_cell({24, 0, 0}, 0, std::nullopt, false);
    (void)s.set_cell({27, 0, 0}, 0, std::nullopt, false);
    (void)s.set_cell({30, 0, 0}, 0, std::nullopt, false);
  }
  EXPECT_EQ(seen, 6 + 3);  // chunk 0 and chunk 2 only
}

TEST(BlockStore, BlockLimit) {
  BlockStore s;
  fill_to_limit(s);
  EXPECT_FALSE(s.limit_hit());
  Pos empty{0, 0, 0};
  Pos full{100 * 16, 0, 0};
  uint32_t dirt = s.intern(st("minecraft:dirt"));

  // At the limit, replacing the block in an occupied cell is still allowed, since the count does
  // not grow.
  s.insert(full, {st("minecraft:dirt"), std::nullopt});
  EXPECT_FALSE(s.limit_hit());
  EXPECT_EQ(s.get(full)->state.id, "minecraft:dirt");

  // A new cell past the limit is refused with a message and sets limit_hit.
  auto r = s.set_id(empty, dirt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "this build already has 16777216 blocks, and the limit is 16777216");
  EXPECT_TRUE(s.limit_hit());
  // After the refusal, writes to occupied cells still succeed.
  EXPECT_TRUE(s.set_id({100 * 16 + 1, 0, 0}, dirt, std::nullopt).ok());

  BlockStore t;
  fill_to_limit(t);
  // insert at the limit drops the new block without an error, recording only limit_hit.
  t.insert(empty, {st("minecraft:dirt"), std::nullopt});
  EXPECT_TRUE(t.limit_hit());
  EXPECT_FALSE(t.get(empty).has_value());
  EXPECT_EQ(t.count(), kBlockLimit);

  // ensure_capacity(n) passes while count + n stays within the limit, and UINT64_MAX must not wrap
  // around into a pass.
  EXPECT_TRUE(t.ensure_capacity(0).ok());
  auto cap = t.ensure_capacity(1);
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error().display(), "this build would have more than 16777216 blocks, which is the limit");
  EXPECT_FALSE(t.ensure_capacity(UINT64_MAX).ok());

  // Undo writes are not limited.
  t.restore(empty, dirt, std::nullopt);
  EXPECT_EQ(t.count(), kBlockLimit + 1);
  // An empty store may take exactly kBlockLimit blocks, and not one more.
  EXPECT_TRUE(BlockStore().ensure_capacity(kBlockLimit).ok());
  EXPECT_FALSE(BlockStore().ensure_capacity(kBlockLimit + 1).ok());
}

// A copied or moved store must not write through the source's cached chunk.
TEST(BlockStore, CopiesAreIndependent) {
  BlockStore a;
  uint32_t id = a.intern(st("minecraft:stone"));
  ASSERT_TRUE(a.set_cell({1, 1, 1}, id, std::nullopt, true));
  // b starts as a copy of a; each then gets a different cell, and neither sees the other's.
  BlockStore b = a;
  ASSERT_TRUE(b.set_cell({2, 1, 1}, id, std::nullopt, true));
  ASSERT_TRUE(a.set_cell({3, 1, 1}, id, std::nullopt, true));
  EXPECT_EQ(a.keys(), (std::vector<Pos>{{1, 1, 1}, {3, 1, 1}}));
  EXPECT_EQ(b.keys(), (std::vector<Pos>{{1, 1, 1}, {2, 1, 1}}));
  // After the move, c writes on its own. b is then given a fresh store, and writing to b leaves c
  // at 3.
  BlockStore c = std::move(b);
  ASSERT_TRUE(c.set_cell({4, 1, 1}, id, std::nullopt, true));
  EXPECT_EQ(c.count(), 3u);
  b = BlockStore();
  ASSERT_TRUE(b.set_cell({5, 1, 1}, b.intern(st("minecraft:dirt")), std::nullopt, true));
  EXPECT_EQ(c.count(), 3u);
  EXPECT_EQ(b.count(), 1u);
}

// The local palette of one chunk stays bounded however many states pass
// through it, and the chunk keeps its cells right and loads back.
TEST(BlockStore, LocalPaletteStaysBoundedOver70000States) {
  BlockStore s;
  std::map<Pos, std::string> model;
  for (int i = 0; i < 70000; ++i) {
    // x and y cover one 16 by 16 layer while z cycles 0 to 2, so all 70000 writes land in chunk 0.
    // Most of them overwrite an earlier cell with a state never seen before.
    Pos p{i % 16, (i / 16) % 16, (i / 7) % 3};
    std::string id = "test:b" + std::to_string(i);
    uint32_t g = s.intern(BlockState{id, {}});
    ASSERT_TRUE(s.set_cell(p, g, std::nullopt, true));
    model[p] = id;
    // Checked after every write: the chunk's local palette never outgrows kMaxLocalPalette.
    ASSERT_LE(s.chunks().begin()->second.palette.size(), kMaxLocalPalette);
  }
  EXPECT_EQ(s.chunks().size(), 1u);
  EXPECT_EQ(s.count(), model.size());
  EXPECT_EQ(s.materials().size(), model.size());
  for (auto& [p, id] : model) ASSERT_EQ(s.get(p)->state.id, id) << p.x << "," << p.y << "," << p.z;

  // The drained save plan encodes the single chunk, and loading its bytes into an empty store must
  // give every cell back.
  auto plan = s.drain_for_save().encode();
  ASSERT_EQ(plan.chunks.size(), 1u);
  BlockStore back;
  ASSERT_TRUE(back.apply_saved_chunk(plan.chunks[0].bytes).ok());
  for (auto& [p, id] : model) ASSERT_EQ(back.get(p)->state.id, id);
  EXPECT_EQ(back.count(), model.size());
}

// Every cell holding its own state: a new state can only enter by dropping
// the entry of the cell it overwrites.
TEST(BlockStore, LocalPaletteFullOfUsedEntries) {
  BlockStore s;
  // 4096 distinct states with data fill every cell, so every local palette entry is in use.
  for (int c = 0; c < 4096; ++c)
    ASSERT_TRUE(s.set_cell({c & 15, (c >> 4) & 15, c >> 8}, s.intern(BlockState{"t:" + std::to_string(c), {}}),
                           tag(std::to_string(c)), true));
  for (int round = 0; round < 3; ++round) {
    // Every 7th cell, 586 cells from 0 to 4095, gets a new state in each of three rounds.
    for (int c = 0; c < 4096; c += 7) {
      std::string id = "u:" + std::to_string(round) + ":" + std::to_string(c);
      ASSERT_TRUE(s.set_cell({c & 15, (c >> 4) & 15, c >> 8}, s.intern(BlockState{id, {}}), std::nullopt, true));
    }
  }
  const Chunk& chunk = s.chunks().begin()->second;
  EXPECT_LE(chunk.palette.size(), kMaxLocalPalette);
  for (int c = 0; c < 4096; ++c) {
    auto b = s.get({c & 15, (c >> 4) & 15, c >> 8});
    ASSERT_TRUE(b.has_value());
    // Rewritten cells hold the last round's state and have lost their data; the others keep both.
    if (c % 7 == 0) {
      EXPECT_EQ(b->state.id, "u:2:" + std::to_string(c));
      EXPECT_FALSE(b->nbt.has_value());
    } else {
      EXPECT_EQ(b->state.id, "t:" + std::to_string(c));
      EXPECT_EQ(b->nbt, tag(std::to_string(c)));
    }
  }
  EXPECT_EQ(s.count(), 4096u);
}

// Random writes against a plain map as the model.
TEST(BlockStore, MatchesAModelUnderRandomWrites) {
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    BlockStore s;
    std::map<Pos, PlacedBlock> model;
    std::vector<BlockState> states;
    for (int i = 0; i < 30; ++i) states.push_back(st("test:s" + std::to_string(i % 12) + "[v=" + std::to_string(i) + "]"));
    for (int step = 0; step < 20000; ++step) {
      // Positions span x 0 to 39 and y and z 0 to 19, which touches chunks 0 to 2 in x and 0 to 1
      // in y and z.
      Pos p{int(rng() % 40), int(rng() % 20), int(rng() % 20)};
      // One step in six clears a cell, and one in six sets NBT on an occupied cell. The other four
      // insert one of 30 states over 12 ids, carrying data one time in four.
      switch (rng() % 6) {
        case 0:
          (void)s.set_cell(p, 0, std::nullopt, true);
          model.erase(p);
          break;
        case 1:
          if (model.count(p)) {
            s.set_nbt(p, tag(std::to_string(step)));
            model[p].nbt = tag(std::to_string(step));
          }
          break;
        default: {
          const BlockState& state = states[rng() % states.size()];
          std::optional<NbtCompound> nbt;
          if (rng() % 4 == 0) nbt = tag(std::to_string(step));
          s.insert(p, PlacedBlock{state, nbt});
          model[p] = PlacedBlock{state, nbt};
        }
      }
    }
    ASSERT_EQ(s.count(), model.size());
    std::map<std::string, uint64_t> materials;
    for (auto& [p, b] : model) {
      ASSERT_EQ(s.get(p), b);
      ++materials[b.state.id];
    }
    // The model counts materials by id, which is the store's rule.
    EXPECT_EQ(s.materials(), materials);
    auto all = contents(s);
    ASSERT_EQ(all.size(), model.size());
    for (auto& [p, b] : all) EXPECT_EQ(model.at(p), b);
    // No empty chunk is kept, and no sparse list exceeds 512 entries.
    for (auto& [key, chunk] : s.chunks()) {
      EXPECT_GT(chunk.count, 0);
      EXPECT_LE(chunk.sparse.size(), 512u);
    }
  }
}

TEST(CheckStorable, RefusesWhatTheBlobCannotCarry) {
  EXPECT_TRUE(check_storable(st("minecraft:stone"), nullptr).ok());
  NbtCompound ok = tag("fine");
  EXPECT_TRUE(check_storable(st("minecraft:chest"), &ok).ok());

  // The id is 5 + 65600 = 65605 bytes, over the 65535 a saved state may take. The edge case below,
  // 2 + 65533 = 65535 bytes, passes.
  BlockState long_state{"test:" + std::string(65600, 'a'), {}};
  auto r = check_storable(long_state, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("65605 bytes long; a saved block state holds at most 65535"), std::string::npos)
      << r.error().display();
  BlockState edge{"t:" + std::string(65533, 'a'), {}};
  EXPECT_TRUE(check_storable(edge, nullptr).ok());

  NbtCompound big;
  // The array alone is 1048576 bytes; encoded with its surroundings it comes to 1048591 bytes, 15
  // over the limit.
  big["data"] = std::vector<int8_t>(1048576, 1);
  r = check_storable(st("minecraft:chest"), &big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "the block data of minecraft:chest is 1048591 bytes; saved block data holds at most 1048576");

  NbtCompound mixed;
  // A list holding a byte and a string cannot be encoded, and only the message's prefix is fixed.
  mixed["list"] = NbtList{NbtValue(int8_t(1)), NbtValue(std::string("x"))};
  r = check_storable(st("minecraft:chest"), &mixed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("the block data of minecraft:chest cannot be saved: ", 0), 0u)
      << r.error().display();
}

// The bulk write of file readers matches writing the same cells one by one.
TEST(BlockStore, FillEmptyChunkMatchesCellByCell) {
  // The occupied counts fall on both sides of the 512-cell sparse cap, plus an empty and a full
  // chunk.
  for (int occupied : {0, 3, 512, 513, 4096}) {
    BlockStore bulk, single;
    // The key was touched before (an empty cell cleared), so a cache may
    // remember it as holding no chunk.
    bulk.set_cell(Pos{16, 0, 0}, 0, std::nullopt, true);
    single.set_cell(Pos{16, 0, 0}, 0, std::nullopt, true);
    std::vector<uint32_t> ids_b, ids_s;
    for (int i = 0; i < 5; ++i) {
      BlockState st{"test:s" + std::to_string(i), {}};
      ids_b.push_back(bulk.intern(st));
      ids_s.push_back(single.intern(st));
    }
    uint32_t air_b = bulk.intern(BlockState{"minecraft:cave_air", {}});
    std::array<uint32_t, 4096> cells{};
    // Occupied cells are spread over the chunk at c * 4096 / occupied and cycle through the five
    // states.
    for (int c = 0; c < occupied; ++c) cells[size_t(c * 4096 / std::max(occupied, 1))] = ids_b[size_t(c % 5)];
    // For 4096 the air replaces a state and leaves 4095 blocks; for the smaller counts cell 4095
    // was empty already.
    if (occupied > 0) cells[4095] = air_b;  // air is never stored
    ChunkKey key{1, 0, 0};
    ASSERT_TRUE(bulk.fill_empty_chunk(key, cells));
    for (uint32_t c = 0; c < 4096; ++c) {
      // The cell-by-cell side writes only the nonzero, non-air ids that the bulk fill stores.
      if (cells[c] != 0 && cells[c] != air_b) single.set_cell(cell_pos(key, uint16_t(c)), cells[c], std::nullopt, true);
    }
    EXPECT_EQ(bulk.count(), single.count());
    EXPECT_EQ(bulk.materials(), single.materials());
    EXPECT_EQ(bulk.keys(), single.keys());
    EXPECT_EQ(bulk.values(), single.values());
    EXPECT_EQ(bulk.dirty(), single.dirty());
    EXPECT_EQ(bulk.removed(), single.removed());
    ASSERT_EQ(bulk.chunks().size(), single.chunks().size());
    if (occupied > 0) {
      EXPECT_EQ(bulk.chunks().at(key).is_dense(), single.chunks().at(key).is_dense()) << occupied;
      // Later single writes into the filled chunk find it.
      bulk.set_cell(cell_pos(key, 4095), ids_b[0], std::nullopt, true);
      // Cell 4095 held only air, so this write adds exactly one block.
      EXPECT_EQ(bulk.count(), single.count() + 1);
    }
  }
}

// Clearing a whole chunk at once ends exactly as clearing its cells one by
// one: the same blocks, counts, materials and dirty and removed keys, and
// later writes under the key behave alike.
TEST(BlockStore, RemoveChunkEqualsClearingEveryCell) {
  for (int occupied : {1, 300, 513, 4096}) {
    BlockStore whole, single;
    for (BlockStore* s : {&whole, &single}) {
      std::vector<uint32_t> ids;
      for (int i = 0; i < 5; ++i) ids.push_back(s->intern(BlockState{"test:s" + std::to_string(i), {}}));
      for (int c = 0; c < occupied; ++c) {
        // Occupied cells are spread over chunk (1, 2, 0), and every 7th one gets data.
        Pos p = cell_pos(ChunkKey{1, 2, 0}, uint16_t(c * 4096 / occupied));
        ASSERT_TRUE(s->set_cell(p, ids[size_t(c % 5)], c % 7 ? BlockData() : BlockData(tag("x")), true));
      }
      ASSERT_TRUE(s->set_cell(Pos{0, 0, 0}, ids[1], std::nullopt, true));  // another chunk stays
      // Draining first empties the dirty and removed sets, so afterwards they show only the
      // clearing.
      s->drain_for_save();
    }
    whole.remove_chunk(ChunkKey{1, 2, 0});
    whole.remove_chunk(ChunkKey{5, 5, 5});  // no chunk there: nothing happens
    for (uint16_t c = 0; c < 4096; ++c) {
      Pos p = cell_pos(ChunkKey{1, 2, 0}, c);
      // The other store clears each occupied cell in turn, which is the path remove_chunk must
      // match.
      if (single.id_at(p)) single.set_cell(p, 0, std::nullopt, false);
    }
    EXPECT_EQ(contents(whole), contents(single)) << occupied;
    EXPECT_EQ(whole.count(), 1u);
    EXPECT_EQ(whole.materials(), single.materials());
    EXPECT_EQ(whole.dirty(), single.dirty());
    EXPECT_EQ(whole.removed(), single.removed());
    // Only chunk (1, 2, 0) ends up in the removed set.
    EXPECT_EQ(whole.removed(), (ChunkKeySet{ChunkKey{1, 2, 0}}));
    // (17, 33, 1) is again in chunk (1, 2, 0). Id 2 is test:s1 in both stores, interned right
    // after air and test:s0.
    for (BlockStore* s : {&whole, &single}) ASSERT_TRUE(s->set_cell(Pos{17, 33, 1}, 2, std::nullopt, true));
    EXPECT_EQ(contents(whole), contents(single));
    EXPECT_EQ(whole.count(), 2u);
  }
}

// Block data is one immutable value shared by copies of a store; a copy
// that is written gets a new value and leaves the other store alone.
TEST(BlockStore, BlockDataIsSharedBetweenCopies) {
  BlockStore a;
  uint32_t chest = a.intern(st("minecraft:chest"));
  ASSERT_TRUE(a.set_cell({1, 1, 1}, chest, tag("one"), true));
  BlockStore b = a;
  ASSERT_NE(a.nbt_at({1, 1, 1}), nullptr);
  EXPECT_EQ(a.nbt_at({1, 1, 1}), b.nbt_at({1, 1, 1}));  // the same value, not a copy
  // Writing to b replaces only b's value, and a keeps the data it had.
  ASSERT_TRUE(b.set_cell({1, 1, 1}, chest, tag("two"), true));
  EXPECT_EQ(*a.nbt_at({1, 1, 1}), tag("one"));
  EXPECT_EQ(*b.nbt_at({1, 1, 1}), tag("two"));
  EXPECT_EQ(a.get({1, 1, 1})->nbt, tag("one"));
}

// Handles compare by value; a value holding a NaN equals nothing, not even
// itself, however often it is asked.
TEST(BlockData, EqualityIsByValue) {
  // none is an empty handle, while one, same and other hold compounds compared by content.
  BlockData none, one(tag("a")), same(tag("a")), other(tag("b"));
  NbtCompound nan_tag{{"f", NbtValue(std::numeric_limits<double>::quiet_NaN())}};
  BlockData nan(nan_tag);
  BlockData nan_copy = nan;
  EXPECT_TRUE(none == BlockData());
  EXPECT_FALSE(none == one);
  EXPECT_TRUE(one == same);
  EXPECT_TRUE(one == BlockData(one));
  EXPECT_FALSE(one == other);
  EXPECT_TRUE(one == tag("a"));
  EXPECT_TRUE(one == std::optional<NbtCompound>(tag("a")));
  EXPECT_TRUE(none == std::optional<NbtCompound>());
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(nan == nan_copy);
    EXPECT_FALSE(nan == nan);
  }
  // copy gives the held compound as an optional, which is empty for an empty handle.
  EXPECT_EQ(one.copy(), tag("a"));
  EXPECT_FALSE(none.copy().has_value());
}

TEST(BlockStore, FillEmptyChunkDeclinesAnOccupiedChunkOrThePastLimit) {
  BlockStore s;
  uint32_t id = s.intern(BlockState{"test:a", {}});
  std::array<uint32_t, 4096> cells{};
  cells.fill(id);
  s.set_cell(Pos{0, 0, 0}, id, std::nullopt, true);
  // A chunk that already holds a block is declined without change, as is a key with a negative
  // coordinate.
  EXPECT_FALSE(s.fill_empty_chunk(ChunkKey{0, 0, 0}, cells));
  EXPECT_EQ(s.count(), 1u);
  EXPECT_FALSE(s.fill_empty_chunk(ChunkKey{-1, 0, 0}, cells));
  // Fill up to 4095 short of the limit; a whole chunk then no longer fits.
  uint64_t full = 0;
  // The loop fills chunks x = 1 to 4095. 4095 * 4096 = 16773120 blocks, plus the one at (0, 0, 0),
  // makes 16773121, which is 16777216 - 4095. One more full chunk would give 16777217.
  for (int16_t x = 1; full + 4096 <= kBlockLimit - 4095; ++x) {
    ASSERT_TRUE(s.fill_empty_chunk(ChunkKey{x, 0, 0}, cells));
    full += 4096;
  }
  uint64_t before = s.count();
  // Declining for lack of room leaves the count alone and, unlike a refused single write, does not
  // set limit_hit.
  EXPECT_FALSE(s.fill_empty_chunk(ChunkKey{1, 1, 0}, cells));
  EXPECT_EQ(s.count(), before);
  EXPECT_FALSE(s.limit_hit());
}

}  // namespace
}  // namespace brindlex

namespace brindlex {
namespace {

// The bulk fill of an empty chunk equals writing its cells one by one.
TEST(BlockStore, FillEmptyChunkEqualsCellWrites) {
  for (int occupied : {3, 600}) {
    BlockStore bulk, cellwise;
    std::array<uint32_t, 4096> cells{};
    std::mt19937 rng(occupied);
    // Air is interned first in both stores, so it gets the same nonzero id in each. The five
    // states then get ids 2 to 6, the ids the cells use.
    uint32_t air = bulk.intern(BlockState::parse_palette("minecraft:air"));
    (void)cellwise.intern(BlockState::parse_palette("minecraft:air"));
    for (int i = 0; i < 5; ++i) {
      BlockState s = BlockState::parse_palette("t:s" + std::to_string(i));
      ASSERT_EQ(bulk.intern(s), cellwise.intern(s));
    }
    // Random cells, possibly picked more than once, take ids 2 to 6.
    for (int i = 0; i < occupied; ++i) cells[rng() % 4096] = 2 + rng() % 5;
    cells[7] = air;  // never stored
    ChunkKey key{3, 1, 2};
    ASSERT_TRUE(bulk.fill_empty_chunk(key, cells));
    // cellwise writes every nonzero cell, including the air at cell 7, which just clears that
    // cell.
    for (uint32_t c = 0; c < 4096; ++c)
      if (cells[c] != 0) {
        ASSERT_TRUE(cellwise.set_cell(cell_pos(key, uint16_t(c)), cells[c], std::nullopt, true));
      }
    EXPECT_EQ(bulk.keys(), cellwise.keys());
    EXPECT_EQ(bulk.values(), cellwise.values());
    EXPECT_EQ(bulk.materials(), cellwise.materials());
    EXPECT_EQ(bulk.count(), cellwise.count());
    EXPECT_EQ(bulk.chunks().at(key).is_dense(), cellwise.chunks().at(key).is_dense());
    EXPECT_TRUE(bulk.dirty().contains(key));
    EXPECT_FALSE(bulk.fill_empty_chunk(key, cells));  // the chunk exists now
  }
}

}  // namespace
}  // namespace brindlex

namespace brindlex {
namespace {

// Compares two stores cell by cell and in everything the save reads.
void expect_same_store(const BlockStore& a, const BlockStore& b) {
  EXPECT_EQ(a.count(), b.count());
  EXPECT_EQ(a.limit_hit(), b.limit_hit());
  EXPECT_EQ(a.materials(), b.materials());
  EXPECT_EQ(a.dirty(), b.dirty());
  EXPECT_EQ(a.removed(), b.removed());
  ASSERT_EQ(a.chunks().size(), b.chunks().size());
  // Beyond visible content, each chunk's local palette, dense array, sparse list, count and data
  // map must match, so the bulk path must build the same internals.
  for (const auto& [key, chunk] : a.chunks()) {
    const Chunk& other = b.chunks().at(key);
    EXPECT_EQ(chunk.palette, other.palette);
    EXPECT_EQ(chunk.dense, other.dense);
    EXPECT_EQ(chunk.sparse, other.sparse);
    EXPECT_EQ(chunk.count, other.count);
    ASSERT_EQ(chunk.nbt.size(), other.nbt.size());
    for (const auto& [cell, data] : chunk.nbt) EXPECT_EQ(data, other.nbt.at(cell));
  }
}

// write_chunk gives what set_cell gives write by write: into a chunk that
// holds no block yet (built at once) and into one that does, with repeated
// cells, data replaced and dropped by later writes, past 512 cells, and at
// the block limit.
TEST(BlockStore, WriteChunkEqualsCellWrites) {
  struct Case {
    const char* what;
    int writes;
    int distinct_cells;
    bool chunk_exists;
    bool near_limit;
  };
  const Case cases[] = {
      {"few cells", 40, 4096, false, false},        {"repeats", 2000, 300, false, false},
      {"past 512 cells", 3000, 4096, false, false}, {"every cell twice", 8192, 4096, false, false},
      {"chunk exists", 600, 4096, true, false},     {"at the limit", 700, 4096, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockStore bulk, single;
    if (c.near_limit) {
      // 300 short of the limit, in chunks away from the one written.
      for (BlockStore* s : {&bulk, &single}) {
        std::array<uint32_t, 4096> cells;
        cells.fill(s->intern(st("test:filler")));
        // 4095 full chunks at x 100 to 163 and y 0 to 63 make 16773120 blocks. The partial chunk's
        // 3796 cells bring the total to 16776916, which is 300 below 16777216.
        for (int16_t i = 0; i < 4095; ++i)
          ASSERT_TRUE(s->fill_empty_chunk(ChunkKey{int16_t(100 + i % 64), int16_t(i / 64), 0}, cells));
        // The last 300 cells are set to 0, so they stay empty.
        std::fill(cells.begin() + (4096 - 300), cells.end(), 0);
        ASSERT_TRUE(s->fill_empty_chunk(ChunkKey{20, 20, 20}, cells));
      }
    }
    const ChunkKey key{2, 1, 3};
    std::vector<uint32_t> ids;
    for (int i = 0; i < 9; ++i) {
      BlockState state = st("test:w" + std::to_string(i));
      ids.push_back(bulk.intern(state));
      ASSERT_EQ(single.intern(state), ids.back());
    }
    // For the existing-chunk case, one cell with data is placed first in both stores.
    if (c.chunk_exists) {
      bulk.set_cell(cell_pos(key, 5), ids[0], tag("old"), true);
      single.set_cell(cell_pos(key, 5), ids[0], tag("old"), true);
    }
    std::mt19937 rng(uint32_t(c.writes));
    std::vector<BlockStore::CellWrite> writes;
    for (int i = 0; i < c.writes; ++i) {
      // With 4096 or more writes over all 4096 cells, the cells are written in turn; otherwise
      // each write picks a random cell among distinct_cells.
      const auto cell =
          uint16_t(c.writes >= 4096 && c.distinct_cells == 4096 ? i % 4096 : rng() % c.distinct_cells);
      BlockData nbt;
      // One write in five carries data; the rest carry none, which drops any data already in the
      // cell.
      if (rng() % 5 == 0) nbt = BlockData(tag(std::to_string(i)));
      writes.push_back(BlockStore::CellWrite{cell, ids[rng() % ids.size()], nbt});
      // single applies each write as it is made, while bulk gets the whole list afterwards in the
      // same order.
      single.set_cell(cell_pos(key, cell), writes.back().id, nbt, true);
    }
    bulk.write_chunk(key, writes);
    expect_same_store(bulk, single);
  }
}

// A chunk given as indices into a file palette equals the same chunk given
// as global ids, whichever width the indices have.
TEST(BlockStore, FillEmptyChunkByIndexEqualsByGlobalId) {
  BlockStore by_id, by_index8, by_index16;
  std::vector<uint32_t> ids = {0};  // index 0: nothing to write
  for (int i = 0; i < 12; ++i) {
    // Index 5 (i == 4) is cave_air, and f0 to f2 appear twice because i % 9 repeats; intern gives
    // a repeated state its earlier id.
    BlockState state = st(i == 4 ? "minecraft:cave_air" : "test:f" + std::to_string(i % 9));  // repeats, air
    ids.push_back(by_id.intern(state));
    by_index8.intern(state);
    by_index16.intern(state);
  }
  std::mt19937 rng(3);
  for (int occupied : {0, 200, 4096}) {
    std::array<uint32_t, 4096> global{};
    std::array<uint8_t, 4096> small{};
    std::array<uint16_t, 4096> wide{};
    for (int c = 0; c < 4096; ++c) {
      // Cells below occupied take an index from 1 to 12 and the rest take index 0. The same
      // indices go into both widths and, mapped through ids, into the global array.
      const auto index = uint8_t(c < occupied ? 1 + rng() % 12 : 0);
      small[size_t(c)] = index;
      wide[size_t(c)] = index;
      global[size_t(c)] = ids[index];
    }
    // Keys 0, 2 and 40 in x keep each round in its own chunk.
    const ChunkKey key{int16_t(occupied / 100), 0, 0};
    ASSERT_TRUE(by_id.fill_empty_chunk(key, global));
    // ids serves as the file palette, mapping each index to a global id.
    ASSERT_TRUE(by_index8.fill_empty_chunk(key, std::span<const uint8_t, 4096>(small), ids));
    ASSERT_TRUE(by_index16.fill_empty_chunk(key, std::span<const uint16_t, 4096>(wide), ids));
  }
  expect_same_store(by_id, by_index8);
  expect_same_store(by_id, by_index16);
}

// Block data that fits is accepted without being written out; what the
// writer would refuse, or what writes past the bound, is still refused.
TEST(CheckStorable, BoundedShortcutAgreesWithTheWriter) {
  const BlockState chest = st("minecraft:chest");
  auto with = [](std::string key, NbtValue v) { return NbtCompound{{std::move(key), std::move(v)}}; };
  // Expectations come from write_nbt itself: check_storable must accept exactly what writes within
  // kMaxBlockDataBytes. The long arrays take 131000 * 8 = 1048000 bytes and 131072 * 8 = 1048576
  // bytes of payload before any header.
  const NbtCompound cases[] = {
      with("s", NbtValue(std::string(65535, 'a'))),   // at the string bound: written
      with("s", NbtValue(std::string(65536, 'a'))),   // past it
      with("s", NbtValue(std::string(40000, '\0'))),  // NUL takes two bytes: past it
      with("s", NbtValue(std::string(1000, '\0'))),
      with("a", NbtValue(std::vector<int64_t>(131000, 1))),  // just under 1 MiB
      with("a", NbtValue(std::vector<int64_t>(131072, 1))),  // just over
      with("l", NbtValue(NbtList{NbtValue(int8_t(1)), NbtValue(int16_t(1))})),
      with("l", NbtValue(NbtList{NbtValue(NbtCompound{{"x", NbtValue(1.5)}})})),
  };
  for (const NbtCompound& c : cases) {
    // write_nbt with an empty root name gives the reference size or its refusal.
    const auto written = write_nbt(c, "");
    const bool fits = written.ok() && written->size() <= kMaxBlockDataBytes;
    EXPECT_EQ(check_storable(chest, &c).ok(), fits);
  }
}

}  // namespace
}  // namespace brindlex
