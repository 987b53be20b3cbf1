/*
 * Checks the document editing core against exact expectations: undo-budget parsing, history-entry
 * byte estimates, the packed run list, and every Document edit (place, break, fill, line, replace,
 * resize, mirror, rotate, paste) together with its undo and redo. Edits follow one order: take a
 * MetaSnap of the volume, note each cell in a Noted before writing it, then commit. The commit
 * builds a HistoryEntry of runs, block-entity changes and entity lists. Most tests compare
 * whole-volume snapshots (Contents, and StoreState for chunk encodings) before and after each undo
 * or redo. Seeded random sequences check that long histories replay exactly.
 */
#include "edit.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "registry.h"

namespace brindlex {
namespace {

using Props = std::map<std::string, std::vector<std::string>>;
using Defaults = std::map<std::string, std::string>;

// Six blocks are registered. Only chest and oak_stairs have properties and defaults, which is why
// a bare "oak_stairs" reads back as facing=north,half=bottom and "chest[facing=up]" is refused.
Registry test_registry() {
  Registry r;
  r.source = "test";
  // Registering the same id twice overwrites the earlier definition.
  auto add = [&](const std::string& id, Props props = {}, Defaults defs = {}) {
    r.blocks[id] = BlockDef{id, std::move(props), std::move(defs)};
  };
  add("minecraft:air");
  add("minecraft:stone");
  add("minecraft:dirt");
  add("minecraft:sand");
  add("minecraft:chest", {{"facing", {"east", "north", "south", "west"}}}, {{"facing", "north"}});
  add("minecraft:oak_stairs", {{"facing", {"east", "north", "south", "west"}}, {"half", {"bottom", "top"}}},
      {{"facing", "north"}, {"half", "bottom"}});
  return r;
}

// Short ids are accepted. An edit writing "minecraft:stone" over "stone" records nothing, so both
// forms end up as the same state.
BlockState st(const char* palette) { return BlockState::parse_palette(palette); }

// Two entries, and each n gives distinct data. entry_bytes charges this compound as 2 entries, and
// tests use different n to force a block-entity change while the state stays the same.
NbtCompound items(int32_t n) { return NbtCompound{{"Items", NbtValue(n)}, {"id", NbtValue("minecraft:chest")}}; }

Aabb box(Pos a, Pos b) { return Aabb::from_corners(a, b); }

// Everything an undo or redo must restore, in a comparable form.
struct Contents {
  // Blocks are kept as palette strings, not ids, so two states compare equal even if undo and redo
  // leave the palette numbered differently. The order is the store's iteration order, so the
  // vector comparison is order-sensitive too.
  std::vector<std::tuple<Pos, std::string, std::optional<NbtCompound>>> blocks;
  std::vector<Entity> entities;
  Pos size;
  uint64_t count = 0;
  bool operator==(const Contents&) const = default;
};

// Everything undo must restore: each cell with its data, the entity list, the build size and the
// stored block count.
Contents contents(const Volume& v) {
  Contents c;
  v.store.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound* nbt) {
    c.blocks.emplace_back(p, v.store.palette()[id].palette_string(),
                          nbt ? std::optional<NbtCompound>(*nbt) : std::nullopt);
  });
  c.entities = v.entities;
  c.size = v.size;
  c.count = v.store.count();
  return c;
}

// Empty cells read as "". Placing or filling air also reads back as "", because air is stored as
// an empty cell.
std::string at(const Document& d, Pos p) {
  auto b = d.volume.get(p);
  return b ? b->state.palette_string() : "";
}

// Each test gets a fresh registry and an empty 16x16x16 document.
class EditTest : public ::testing::Test {
 protected:
  Registry reg = test_registry();
  Document doc{Pos{16, 16, 16}};

  // A failed ASSERT inside a helper returns only from the helper, so the calling test keeps
  // running. Later expectations may then report follow-on failures.
  void ok(Result<void> r) { ASSERT_TRUE(r.ok()) << r.error(); }
  template <class T>
  void fails(const Result<T>& r, const std::string& text) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), text);
  }
};

// ---------------------------------------------------------------------------
// History

TEST(UndoBudget, ParsesOnlyWholeNumbersFromTheFloorUp) {
  // Accepted: an optional single leading '+', values of at least 1048576 and up to the uint64
  // maximum. Everything else falls back to 536870912. That covers values below the floor, a minus
  // sign, surrounding spaces, exponents, empty text, a lone sign, a doubled sign and overflow.
  struct Case {
    const char* text;
    uint64_t budget;
  } cases[] = {
      {"+2000000", 2000000},
      {"1048576", 1048576},
      {"18446744073709551615", 18446744073709551615ull},
      {"1048575", 536870912},
      {"-2000000", 536870912},
      {" 2000000", 536870912},
      {"2000000 ", 536870912},
      {"2e6", 536870912},
      {"", 536870912},
      {"+", 536870912},
      {"-", 536870912},
      {"++2000000", 536870912},
      {"100000000000000000000", 536870912},  // 21 digits
      {"18446744073709551616", 536870912},   // one past the maximum
  };
  // The text is quoted in the failure message so that cases differing only by spaces can be told
  // apart.
  for (const auto& c : cases) EXPECT_EQ(parse_undo_budget(c.text), c.budget) << "'" << c.text << "'";
  // A null pointer, as from an unset variable, also gives the default.
  EXPECT_EQ(parse_undo_budget(nullptr), 536870912u);
}

TEST(UndoBudget, DocumentReadsTheEnvironment) {
  // setenv changes the whole process environment. The variable is unset again so that every
  // Document built later in the run reads the default.
  ASSERT_EQ(setenv("BRINDLEX_UNDO_BUDGET", "+2000000", 1), 0);
  Document d(Pos{4, 4, 4});
  EXPECT_EQ(d.undo_budget, 2000000u);
  ASSERT_EQ(unsetenv("BRINDLEX_UNDO_BUDGET"), 0);
  Document e(Pos{4, 4, 4});
  EXPECT_EQ(e.undo_budget, 536870912u);
  // A new document starts at revision 0 with no history, clipboard or selection.
  EXPECT_EQ(e.revision(), 0u);
  EXPECT_EQ(e.last_changed(), 0u);
  EXPECT_FALSE(e.history_trimmed());
  EXPECT_FALSE(e.clipboard.has_value());
  EXPECT_FALSE(e.selection.has_value());
  EXPECT_EQ(e.volume.size, (Pos{4, 4, 4}));
}

TEST(EntryBytes, CountsReservedSlotsEntitiesAndNbtEntries) {
  HistoryEntry e;
  // Even an empty entry is charged a 64-byte base.
  EXPECT_EQ(entry_bytes(e), 64u);
  struct Case {
    size_t runs;
    uint64_t bytes;
  } cases[] = {{1, 64 + 4 * 24}, {4, 64 + 4 * 24}, {5, 64 + 8 * 24}, {9, 64 + 16 * 24}, {17, 64 + 32 * 24}};
  for (const auto& c : cases) {
    e.runs.assign(c.runs, brindlex::Run{});
    EXPECT_EQ(entry_bytes(e), c.bytes) << c.runs;
  }
  e.runs.clear();
  NbtChange both;
  both.before_nbt = items(1);  // 2 entries
  both.after_nbt = NbtCompound{};
  NbtChange after_only;
  after_only.after_nbt = NbtCompound{{"a", NbtValue(int8_t(1))}};
  e.nbt_changes = {both, after_only};
  e.entities_before.resize(2);
  e.entities_after.resize(1);
  // Breakdown: the 64 base, 4 reserved change slots at 120 each, and each present compound at 32
  // plus 48 per entry. That gives items(1) = 128, the empty one = 32 and the one-entry one = 80.
  // Three entities at 96 each make 288, for a total of 1072.
  EXPECT_EQ(entry_bytes(e), 64 + 4 * 120 + (2 * 48 + 32) + 32 + (48 + 32) + 3 * 96);
}

// The packed run list gives back every run as it was appended, whatever the
// order and range of positions, lengths and ids.
TEST(RunList, GivesBackEveryRunAsAppended) {
  // Fields are x, y, z, length, before id, after id. The extreme values check that the packed form
  // keeps full 32-bit coordinates and ids.
  const std::vector<brindlex::Run> runs = {
      {0, 0, 0, 1, 1, 0},
      {1, 0, 0, 3, 2, 0},          // right after the last one
      {300, 0, 0, 1, 200, 70000},  // a gap in the same row
      {5, 0, 0, 2, 1, 1},          // back in the same row
      {-7, 4, -9, 1, 0, 3},        // another row, negative coordinates
      {INT32_MIN, INT32_MAX, INT32_MIN, UINT32_MAX, UINT32_MAX, 0},
      {INT32_MAX, INT32_MAX, INT32_MIN, 1, 0, UINT32_MAX},
      {INT32_MAX, INT32_MAX, INT32_MIN, 0, 0, 0},
      {0, 0, 0, 1, 1, 0},
  };
  RunList list;
  // After every append, the whole list, indexing and back() are checked, so an error in any prefix
  // is caught at the run that caused it.
  for (size_t n = 0; n < runs.size(); ++n) {
    list.push_back(runs[n]);
    ASSERT_EQ(list.size(), n + 1);
    std::vector<brindlex::Run> back(list.begin(), list.end());
    ASSERT_EQ(back, std::vector<brindlex::Run>(runs.begin(), runs.begin() + ptrdiff_t(n + 1)));
    EXPECT_EQ(list[n], runs[n]);
    EXPECT_EQ(list.back(), runs[n]);
  }
  RunList same;
  for (const brindlex::Run& r : runs) same.push_back(r);
  // Lists compare by content. Two lists built from the same runs are equal, and one extra run
  // makes them unequal.
  EXPECT_EQ(list, same);
  same.push_back(runs[0]);
  EXPECT_FALSE(list == same);

  // Cells merge into a run along +x only, up to the saturating end at the
  // largest x.
  RunList cells;
  // x = 4, 5, 6 with the same y, z, before and after merge into one run of length 3. x = 8 leaves
  // a gap and starts a new run.
  for (int32_t x : {4, 5, 6, 8}) cells.add(Pos{x, 1, 2}, 3, 4);
  // x = 9 follows 8, but its after id differs, so it cannot join the run at 8.
  cells.add(Pos{9, 1, 2}, 3, 5);
  // A different y never merges, even though x = 10 follows x = 9.
  cells.add(Pos{10, 2, 2}, 3, 5);
  cells.add(Pos{INT32_MAX - 1, 2, 2}, 3, 5);
  cells.add(Pos{INT32_MAX, 2, 2}, 3, 5);
  cells.add(Pos{INT32_MAX, 2, 2}, 3, 5);  // the end saturates: the same x extends again
  EXPECT_EQ(std::vector<brindlex::Run>(cells.begin(), cells.end()),
            (std::vector<brindlex::Run>{{4, 1, 2, 3, 3, 4},
                                        {8, 1, 2, 1, 3, 4},
                                        {9, 1, 2, 1, 3, 5},
                                        {10, 2, 2, 1, 3, 5},
                                        {INT32_MAX - 1, 2, 2, 3, 3, 5}}));
  // clear() leaves an empty list whose begin equals end.
  cells.clear();
  EXPECT_TRUE(cells.empty());
  EXPECT_EQ(cells.begin(), cells.end());
}

// An edit that changes nothing leaves the revision, last_changed and both history lists untouched.
// In particular, it does not empty the redo list as a real edit would.
TEST_F(EditTest, AnEditThatChangesNothingRecordsNothing) {
  ok(doc.fill(reg, box({0, 0, 0}, {1, 0, 0}), st("stone"), FillMode::Solid));
  ok(doc.place(reg, {5, 5, 5}, st("dirt"), std::nullopt));
  ok(doc.undo());
  ASSERT_EQ(doc.redo_list().size(), 1u);
  uint64_t rev = doc.revision();
  // Breaking an empty cell changes nothing.
  ok(doc.break_block({9, 9, 9}));
  EXPECT_EQ(doc.last_changed(), 0u);
  // The same fill again, spelled with the namespace, finds every cell already stone.
  ok(doc.fill(reg, box({0, 0, 0}, {1, 0, 0}), st("minecraft:stone"), FillMode::Solid));
  EXPECT_EQ(doc.revision(), rev);
  EXPECT_EQ(doc.last_changed(), 0u);
  EXPECT_EQ(doc.undo_list().size(), 1u);
  EXPECT_EQ(doc.redo_list().size(), 1u);
}

// A block with data is recorded as a block-entity change only, never also as a run, even when its
// state changes from empty to chest.
TEST_F(EditTest, BlockEntityChangesAreRecordedApart) {
  ok(doc.place(reg, {1, 1, 1}, st("chest"), items(1)));
  ASSERT_EQ(doc.undo_list().back().nbt_changes.size(), 1u);
  EXPECT_TRUE(doc.undo_list().back().runs.empty());

  // Same state, new data: one block-entity change.
  ok(doc.place(reg, {1, 1, 1}, st("chest"), items(2)));
  const HistoryEntry& e = doc.undo_list().back();
  ASSERT_EQ(e.nbt_changes.size(), 1u);
  // The state id is the same before and after; only the data differs.
  EXPECT_EQ(e.nbt_changes[0].before, e.nbt_changes[0].after);
  EXPECT_EQ(e.nbt_changes[0].before_nbt, items(1));
  EXPECT_EQ(e.nbt_changes[0].after_nbt, items(2));
  // last_changed counts changed cells, so a data-only change still counts 1.
  EXPECT_EQ(doc.last_changed(), 1u);

  // A block with data broken: a block-entity change, not a run.
  ok(doc.break_block({1, 1, 1}));
  const HistoryEntry& b = doc.undo_list().back();
  EXPECT_TRUE(b.runs.empty());
  ASSERT_EQ(b.nbt_changes.size(), 1u);
  // After id 0 with no data is how a cleared cell is recorded.
  EXPECT_EQ(b.nbt_changes[0].after, 0u);
  EXPECT_FALSE(b.nbt_changes[0].after_nbt.has_value());
}

// Each case counts the runs a commit produces from a list of writes. Different states next to each
// other stay separate, while equal after states merge along x even when noted out of order, so
// commit orders the cells first. A step in y or z, or a gap in x, splits runs. In the last case, x
// = 0 and 1 merge and the other two cells stand alone, giving 3.
TEST_F(EditTest, ChangedCellsMergeIntoRunsAlongX) {
  struct Case {
    std::vector<std::pair<Pos, const char*>> writes;
    size_t runs;
  } cases[] = {
      {{{{0, 0, 0}, "stone"}, {{1, 0, 0}, "dirt"}}, 2},
      {{{{0, 0, 0}, "dirt"}, {{1, 0, 0}, "dirt"}}, 1},
      {{{{1, 0, 0}, "dirt"}, {{0, 0, 0}, "dirt"}, {{2, 0, 0}, "dirt"}}, 1},  // noted out of order
      {{{{0, 0, 0}, "dirt"}, {{0, 1, 0}, "dirt"}}, 2},
      {{{{0, 0, 0}, "dirt"}, {{0, 0, 1}, "dirt"}}, 2},
      {{{{0, 0, 0}, "dirt"}, {{2, 0, 0}, "dirt"}}, 2},
      // Far apart and out of order.
      {{{{100, 0, 0}, "dirt"}, {{1, 0, 0}, "dirt"}, {{0, 90, 90}, "dirt"}, {{0, 0, 0}, "dirt"}}, 3},
  };
  for (const auto& c : cases) {
    Document d(Pos{128, 128, 128});
    // The edit order: snapshot the metadata first, note each cell before writing it, then commit
    // the snapshot with the notes.
    MetaSnap snap = MetaSnap::take(d.volume);
    Noted noted;
    for (const auto& [p, id] : c.writes) {
      noted.note(d.volume.store, p);
      d.volume.set_block(p, PlacedBlock{st(id), std::nullopt});
    }
    d.commit(std::move(snap), std::move(noted));
    ASSERT_EQ(d.undo_list().size(), 1u);
    EXPECT_EQ(d.undo_list()[0].runs.size(), c.runs);
    // last_changed counts cells, not runs.
    EXPECT_EQ(d.last_changed(), c.writes.size());
  }
  // One full row of a fill is one run.
  ok(doc.fill(reg, box({0, 0, 0}, {15, 1, 0}), st("stone"), FillMode::Solid));
  ASSERT_EQ(doc.undo_list().back().runs.size(), 2u);
  EXPECT_EQ(doc.undo_list().back().runs[0], (brindlex::Run{0, 0, 0, 16, 0, doc.undo_list().back().runs[0].after}));
}

// Three writes to one cell keep only the first note. The entry's before is the original empty
// cell, not stone or dirt, so undo empties the cell.
TEST_F(EditTest, OnlyTheFirstBeforeStateOfACellCounts) {
  MetaSnap snap = MetaSnap::take(doc.volume);
  Noted noted;
  for (const char* id : {"stone", "dirt", "sand"}) {
    noted.note(doc.volume.store, {2, 2, 2});
    doc.volume.set_block({2, 2, 2}, PlacedBlock{st(id), std::nullopt});
  }
  EXPECT_EQ(noted.size(), 1u);
  doc.commit(std::move(snap), std::move(noted));
  ASSERT_EQ(doc.undo_list().size(), 1u);
  ASSERT_EQ(doc.undo_list()[0].runs.size(), 1u);
  EXPECT_EQ(doc.undo_list()[0].runs[0].before, 0u);
  ok(doc.undo());
  EXPECT_EQ(at(doc, {2, 2, 2}), "");
}

// With no cells noted, a changed entity list alone still makes an entry: revision 1, zero changed
// cells.
TEST_F(EditTest, EntityOrSizeChangesAloneRecordAnEntry) {
  MetaSnap snap = MetaSnap::take(doc.volume);
  doc.volume.entities.push_back(Entity{{1.5, 0, 1.5}, std::nullopt, {}});
  doc.commit(std::move(snap), Noted{});
  ASSERT_EQ(doc.undo_list().size(), 1u);
  EXPECT_TRUE(doc.undo_list()[0].runs.empty());
  EXPECT_EQ(doc.last_changed(), 0u);
  EXPECT_EQ(doc.revision(), 1u);

  // -0.0 equals 0.0; a NaN never equals anything.
  doc.volume.entities[0].pos[0] = -0.0;
  MetaSnap s2 = MetaSnap::take(doc.volume);
  doc.volume.entities[0].pos[0] = 0.0;
  doc.commit(std::move(s2), Noted{});
  EXPECT_EQ(doc.revision(), 1u);

  // With a NaN in a position, the entity list never equals its snapshot. Each of the two no-op
  // breaks therefore records an entry, taking the revision from 1 to 3.
  doc.volume.entities[0].pos[1] = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 2; ++i) ok(doc.break_block({0, 0, 0}));
  EXPECT_EQ(doc.revision(), 3u);
  EXPECT_EQ(doc.undo_list().size(), 3u);
}

TEST_F(EditTest, UndoAndRedoRestoreEverythingExactly) {
  // This selection is lost later, when resize makes the build 3 wide and the box no longer fits.
  // Undo and redo do not bring it back.
  ok(doc.select(box({0, 0, 0}, {3, 3, 3})));
  std::vector<Contents> states{contents(doc.volume)};
  auto step = [&](Result<void> r) {
    ok(std::move(r));
    states.push_back(contents(doc.volume));
  };
  step(doc.fill(reg, box({0, 0, 0}, {7, 3, 5}), st("stone"), FillMode::Solid));
  step(doc.place(reg, {2, 2, 2}, st("chest[facing=east]"), items(3)));
  step(doc.place(reg, {3, 2, 2}, st("chest"), items(4)));
  step(doc.fill(reg, box({1, 1, 1}, {5, 3, 4}), st("dirt"), FillMode::Hollow));
  step(doc.line(reg, {0, 0, 0}, {15, 15, 9}, st("oak_stairs[facing=west,half=top]")));
  step(doc.replace(reg, box({0, 0, 0}, {15, 15, 15}), "stone", st("sand")));
  {
    MetaSnap snap = MetaSnap::take(doc.volume);
    doc.volume.entities.push_back(Entity{{3.25, 1, 9.5}, Pos{3, 1, 9}, items(1)});
    doc.commit(std::move(snap), Noted{});
    states.push_back(contents(doc.volume));
  }
  step(doc.place(reg, {3, 2, 2}, st("chest"), items(5)));
  // resize returns the cut count rather than Result<void>, so its state is recorded by hand
  // instead of through step.
  Result<uint64_t> cut = doc.resize(Pos{3, 16, 16});
  ASSERT_TRUE(cut.ok());
  EXPECT_GT(*cut, 0u);
  states.push_back(contents(doc.volume));
  step(doc.fill(reg, box({0, 0, 0}, {2, 0, 2}), st("air"), FillMode::Outline));

  uint64_t rev = doc.revision();
  // Undo walks back one recorded state at a time, and every intermediate state must match exactly,
  // not just the first and last.
  for (size_t i = states.size() - 1; i > 0; --i) {
    ok(doc.undo());
    ASSERT_EQ(contents(doc.volume), states[i - 1]) << "undo to state " << i - 1;
  }
  fails(doc.undo(), "nothing to undo");
  for (size_t i = 1; i < states.size(); ++i) {
    ok(doc.redo());
    ASSERT_EQ(contents(doc.volume), states[i]) << "redo to state " << i;
  }
  fails(doc.redo(), "nothing to redo");
  // Undo and redo each advance the revision, so a full walk back and forward adds 2 per entry.
  EXPECT_EQ(doc.revision(), rev + 2 * (states.size() - 1));
  // Undo and redo leave the selection alone.
  EXPECT_FALSE(doc.selection.has_value());
}

TEST_F(EditTest, UndoingAShrinkRestoresTheCutBlocksAndRedoClearsThem) {
  // A 16 x 1 x 16 floor holds 256 blocks. Shrinking x to 8 cuts 8 x 16 = 128 of them.
  ok(doc.fill(reg, box({0, 0, 0}, {15, 0, 15}), st("stone"), FillMode::Solid));
  Result<uint64_t> cut = doc.resize(Pos{8, 16, 16});
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, 128u);
  EXPECT_EQ(doc.volume.store.count(), 128u);
  ok(doc.undo());
  EXPECT_EQ(doc.volume.size, (Pos{16, 16, 16}));
  EXPECT_EQ(doc.volume.store.count(), 256u);
  ok(doc.redo());
  EXPECT_EQ(doc.volume.store.count(), 128u);
  EXPECT_EQ(doc.blocks_outside(Pos{8, 16, 16}), 0u);
}

// A recorded edit after an undo discards the redo list.
TEST_F(EditTest, ANewEditAfterAnUndoEmptiesRedo) {
  ok(doc.place(reg, {0, 0, 0}, st("stone"), std::nullopt));
  ok(doc.undo());
  EXPECT_TRUE(doc.can_redo());
  ok(doc.place(reg, {1, 0, 0}, st("stone"), std::nullopt));
  EXPECT_FALSE(doc.can_redo());
  fails(doc.redo(), "nothing to redo");
  // Undo on an empty history fails with NothingToUndo and leaves the revision at 0.
  Document fresh(Pos{2, 2, 2});
  Result<void> u = fresh.undo();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().kind(), CoreError::Kind::NothingToUndo);
  EXPECT_EQ(fresh.revision(), 0u);
}

TEST_F(EditTest, HistoryKeepsAtMost200Entries) {
  // The first 200 places hit distinct cells (200 < 256 cells in the z = 0 layer), so every one
  // records an entry.
  for (int i = 0; i < 200; ++i)
    ok(doc.place(reg, {i % 16, (i / 16) % 16, 0}, st(i % 2 ? "stone" : "dirt"), std::nullopt));
  EXPECT_EQ(doc.undo_list().size(), 200u);
  EXPECT_FALSE(doc.history_trimmed());
  // The 201st entry drops the oldest one and sets history_trimmed. The flag stays set while later
  // edits keep trimming.
  ok(doc.place(reg, {0, 0, 5}, st("stone"), std::nullopt));
  EXPECT_EQ(doc.undo_list().size(), 200u);
  EXPECT_TRUE(doc.history_trimmed());
  ok(doc.place(reg, {1, 0, 5}, st("stone"), std::nullopt));
  EXPECT_TRUE(doc.history_trimmed());
  // The first edit after an undo removes nothing.
  ok(doc.undo());
  ok(doc.place(reg, {2, 0, 5}, st("stone"), std::nullopt));
  EXPECT_FALSE(doc.history_trimmed());
  EXPECT_EQ(doc.undo_list().size(), 200u);
  EXPECT_EQ(doc.revision(), 204u);
}

TEST_F(EditTest, TheByteBudgetDropsOldestEntriesButKeepsTheNewest) {
  // A budget this small is exceeded by a single large entry.
  doc.undo_budget = 2000;
  ok(doc.place(reg, {0, 0, 0}, st("stone"), std::nullopt));
  ok(doc.place(reg, {1, 0, 0}, st("stone"), std::nullopt));
  EXPECT_FALSE(doc.history_trimmed());
  // 25 new entities: 64 + 25 x 96 = 2464 bytes, more than the whole budget.
  MetaSnap snap = MetaSnap::take(doc.volume);
  doc.volume.entities.assign(25, Entity{{0.5, 0.5, 0.5}, std::nullopt, {}});
  doc.commit(std::move(snap), Noted{});
  // The entity entry costs 2464 bytes. Every older entry is dropped, but the newest is kept even
  // though it alone exceeds the budget.
  EXPECT_EQ(doc.undo_list().size(), 1u);
  EXPECT_TRUE(doc.history_trimmed());
  EXPECT_GT(doc.history_bytes(), doc.undo_budget);
  EXPECT_EQ(doc.history_bytes(), entry_bytes(doc.undo_list()[0]));
  // This place records the 25 entities both before and after, about 4800 bytes. That pushes out
  // the entity entry.
  ok(doc.place(reg, {2, 0, 0}, st("stone"), std::nullopt));
  // Each entry now carries 25 entities twice.
  EXPECT_EQ(doc.undo_list().size(), 1u);
}

TEST_F(EditTest, HistoryBytesSumsUndoAndRedo) {
  ok(doc.fill(reg, box({0, 0, 0}, {15, 4, 15}), st("stone"), FillMode::Solid));
  ok(doc.place(reg, {1, 1, 1}, st("chest"), items(1)));
  // history_bytes is the sum of entry_bytes over the entries, with no extra cost of its own.
  uint64_t total = entry_bytes(doc.undo_list()[0]) + entry_bytes(doc.undo_list()[1]);
  EXPECT_EQ(doc.history_bytes(), total);
  ok(doc.undo());
  // After an undo the entry sits on the redo list but still counts toward history_bytes.
  EXPECT_EQ(doc.history_bytes(), total);
  EXPECT_EQ(entry_bytes(doc.undo_list()[0]), 64u + 128 * 24);  // 80 rows of 16 reserve 128 slots
}

// ---------------------------------------------------------------------------
// Region edits

TEST(FillModeParse, ExactWordsOnly) {
  // Only exact lowercase words select Hollow or Outline. Capitals, spaces or empty text all fall
  // back to Solid.
  struct Case {
    const char* word;
    FillMode mode;
  } cases[] = {{"hollow", FillMode::Hollow}, {"outline", FillMode::Outline}, {"solid", FillMode::Solid},
               {"Hollow", FillMode::Solid},  {" outline", FillMode::Solid},  {"", FillMode::Solid},
               {"hollow ", FillMode::Solid}};
  for (const auto& c : cases) EXPECT_EQ(FillMode::parse(c.word), c.mode) << c.word;
}

// bounded_region clamps a box to the build first and then checks its volume. A box entirely
// outside fails. A 64-cube (262144) passes, and 64 x 64 x 65 = 266240 fails. The full int32 range
// clamps to 100^3 = 1000000 before counting, so the message reports the clamped count.
TEST_F(EditTest, BoundedRegionClampsAndLimits) {
  Document big(Pos{100, 100, 100});
  struct Case {
    Aabb in;
    std::optional<Aabb> out;
    const char* error;
  } cases[] = {
      {box({-5, -5, -5}, {2, 2, 2}), box({0, 0, 0}, {2, 2, 2}), nullptr},
      {box({20, 0, 0}, {130, 5, 5}), box({20, 0, 0}, {99, 5, 5}), nullptr},
      {box({100, 0, 0}, {130, 5, 5}), std::nullopt, "region is outside the build"},
      {box({0, 0, -9}, {5, 5, -1}), std::nullopt, "region is outside the build"},
      {box({0, 0, 0}, {63, 63, 63}), box({0, 0, 0}, {63, 63, 63}), nullptr},
      {box({0, 0, 0}, {63, 63, 64}), std::nullopt, "region covers 266240 blocks. The limit is 262144 blocks per call"},
      {box({INT32_MIN, INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX, INT32_MAX}), std::nullopt,
       "region covers 1000000 blocks. The limit is 262144 blocks per call"},
  };
  for (const auto& c : cases) {
    Result<Aabb> r = big.bounded_region(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.out);
    } else {
      fails(r, c.error);
    }
  }
  // The fixture build is 16 wide, so a box starting at x = 20 lies entirely outside.
  fails(doc.bounded_region(box({20, 0, 0}, {30, 5, 5})), "region is outside the build");
}

// select clamps like bounded_region but has no volume limit. A failed select keeps the previous
// selection, nullopt clears it, and selecting never records history.
TEST_F(EditTest, SelectClampsWithoutLimitAndLeavesTheRevision) {
  Document big(Pos{100, 100, 100});
  ASSERT_TRUE(big.select(box({-5, 0, 0}, {200, 99, 99})).ok());
  EXPECT_EQ(big.selection, box({0, 0, 0}, {99, 99, 99}));
  fails(big.select(box({100, 0, 0}, {101, 1, 1})), "region is outside the build");
  EXPECT_EQ(big.selection, box({0, 0, 0}, {99, 99, 99}));
  ASSERT_TRUE(big.select(std::nullopt).ok());
  EXPECT_FALSE(big.selection.has_value());
  EXPECT_EQ(big.revision(), 0u);
}

TEST_F(EditTest, PlaceAndBreakCheckThePosition) {
  // The position check comes before any block validation. Negative coordinates and coordinates
  // equal to the size are both outside.
  for (Pos p : {Pos{-1, 0, 0}, Pos{16, 0, 0}, Pos{0, 16, 0}, Pos{0, 0, 16}, Pos{0, -3, 0}}) {
    Result<void> r = doc.place(reg, p, st("stone"), std::nullopt);
    fails(r, fmt::format("position {},{},{} is outside the build", p.x, p.y, p.z));
    EXPECT_EQ(r.error().kind(), CoreError::Kind::PositionOutside);
    fails(doc.break_block(p), fmt::format("position {},{},{} is outside the build", p.x, p.y, p.z));
  }
  // Missing properties are filled from the registry defaults.
  ok(doc.place(reg, {3, 4, 5}, st("oak_stairs"), std::nullopt));
  EXPECT_EQ(at(doc, {3, 4, 5}), "minecraft:oak_stairs[facing=north,half=bottom]");
  // Placing air empties the cell, and it counts as an edit.
  ok(doc.place(reg, {3, 4, 5}, st("air"), std::nullopt));
  EXPECT_EQ(at(doc, {3, 4, 5}), "");
  EXPECT_EQ(doc.revision(), 2u);
  // Unknown or invalid blocks are reported with the namespace added and leave the revision alone.
  fails(doc.place(reg, {0, 0, 0}, st("stne"), std::nullopt), "unknown block `minecraft:stne`");
  fails(doc.place(reg, {0, 0, 0}, st("chest[facing=up]"), std::nullopt),
        "invalid property facing=up on `minecraft:chest`");
  EXPECT_EQ(doc.revision(), 2u);
}

TEST_F(EditTest, BlocksThatCouldNotBeSavedAreRefusedBeforeAnyWrite) {
  // A 70000-character property value and an 1100000-byte array are too large to save. The messages
  // are matched by prefix, because the rest reports sizes.
  BlockState long_state = st("stone");
  long_state.properties["note"] = std::string(70000, 'a');
  NbtCompound huge{{"data", NbtValue(std::vector<int8_t>(1100000, 1))}};
  const std::string too_long = "the block state minecraft:stone[note=";
  auto refused = [&](Result<void> r, const std::string& prefix) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind(prefix, 0), 0u) << r.error();
  };
  refused(doc.place(reg, {0, 0, 0}, long_state, std::nullopt), too_long);
  refused(doc.place(reg, {0, 0, 0}, st("chest"), huge), "the block data of minecraft:chest is ");
  refused(doc.fill(reg, box({0, 0, 0}, {3, 3, 3}), long_state, FillMode::Solid), too_long);
  refused(doc.line(reg, {0, 0, 0}, {3, 3, 3}, long_state), too_long);
  // A stone is placed first so the replace region holds something to match. It is the only
  // recorded edit.
  ok(doc.place(reg, {0, 0, 0}, st("stone"), std::nullopt));
  refused(doc.replace(reg, box({0, 0, 0}, {3, 3, 3}), "stone", long_state), too_long);
  EXPECT_EQ(doc.revision(), 1u);
  EXPECT_EQ(doc.volume.store.count(), 1u);
  EXPECT_EQ(at(doc, {0, 0, 0}), "minecraft:stone");
}

// Solid fills every cell of a 3-cube (27). Hollow sets the 26 shell cells and clears the interior.
// Outline sets only the 20 edge cells, and a flat 3 x 1 x 3 outline is a ring of 8. Over stone
// with stone, Hollow changes only the cleared centre, and Outline changes nothing. A box 2 thick
// has no interior, so Hollow fills all 24.
TEST_F(EditTest, FillShapes) {
  struct Case {
    FillMode mode;
    Aabb b;
    bool prefilled;
    uint64_t count_after;
    uint64_t changed;
  } cases[] = {
      {FillMode::Solid, box({0, 0, 0}, {2, 2, 2}), false, 27, 27},
      {FillMode::Hollow, box({0, 0, 0}, {2, 2, 2}), false, 26, 26},
      {FillMode::Hollow, box({0, 0, 0}, {2, 2, 2}), true, 26, 1},  // over stone: only the centre goes
      {FillMode::Outline, box({0, 0, 0}, {2, 2, 2}), false, 20, 20},
      {FillMode::Outline, box({0, 0, 0}, {2, 0, 2}), false, 8, 8},
      {FillMode::Outline, box({0, 0, 0}, {2, 2, 2}), true, 27, 0},
      {FillMode::Hollow, box({0, 0, 0}, {1, 5, 1}), false, 24, 24},  // two thick: no interior
  };
  for (const auto& c : cases) {
    Document d(Pos{8, 8, 8});
    if (c.prefilled) {
      ASSERT_TRUE(d.fill(reg, c.b, st("stone"), FillMode::Solid).ok());
    }
    ASSERT_TRUE(d.fill(reg, c.b, c.prefilled ? st("stone") : st("dirt"), c.mode).ok());
    EXPECT_EQ(d.volume.store.count(), c.count_after) << int(c.mode);
    EXPECT_EQ(d.last_changed(), c.changed) << int(c.mode);
  }
  Document d(Pos{8, 8, 8});
  ASSERT_TRUE(d.fill(reg, box({0, 0, 0}, {2, 2, 2}), st("stone"), FillMode::Solid).ok());
  ASSERT_TRUE(d.fill(reg, box({0, 0, 0}, {2, 2, 2}), st("dirt"), FillMode::Outline).ok());
  // Outline leaves face centres and the interior untouched, while edge cells take the new state.
  EXPECT_EQ(at(d, {1, 0, 1}), "minecraft:stone");  // face centre
  EXPECT_EQ(at(d, {1, 1, 1}), "minecraft:stone");  // centre
  EXPECT_EQ(at(d, {1, 0, 0}), "minecraft:dirt");   // edge
}

// Filling with air clears every cell of the box whatever the mode: 27 cleared from 512 in each
// case.
TEST_F(EditTest, FillingWithAirEmptiesTheRegionInEveryMode) {
  for (FillMode m : {FillMode::Solid, FillMode::Hollow, FillMode::Outline}) {
    Document d(Pos{8, 8, 8});
    ASSERT_TRUE(d.fill(reg, box({0, 0, 0}, {7, 7, 7}), st("stone"), FillMode::Solid).ok());
    ASSERT_TRUE(d.fill(reg, box({1, 1, 1}, {3, 3, 3}), st("minecraft:air"), m).ok());
    EXPECT_EQ(d.volume.store.count(), 512u - 27u);
    EXPECT_EQ(d.last_changed(), 27u);
  }
}

// Filling chests over chests keeps the state but drops their data. That records two block-entity
// changes in box order and no runs.
TEST_F(EditTest, FillingChestsWithTheSameStateDropsTheirData) {
  ok(doc.place(reg, {0, 0, 0}, st("chest"), items(1)));
  ok(doc.place(reg, {1, 0, 0}, st("chest"), items(2)));
  ok(doc.fill(reg, box({0, 0, 0}, {1, 0, 0}), st("chest"), FillMode::Solid));
  const HistoryEntry& e = doc.undo_list().back();
  EXPECT_TRUE(e.runs.empty());
  ASSERT_EQ(e.nbt_changes.size(), 2u);
  EXPECT_EQ(e.nbt_changes[0].pos, (Pos{0, 0, 0}));  // box order
  EXPECT_EQ(e.nbt_changes[1].pos, (Pos{1, 0, 0}));
  EXPECT_FALSE(doc.volume.get({0, 0, 0})->nbt.has_value());
}

TEST_F(EditTest, ChecksRunInStepOrder) {
  // The region check comes before block validation, so an unknown block is not reported for an
  // outside region.
  fails(doc.fill(reg, box({20, 0, 0}, {30, 5, 5}), st("nonsense"), FillMode::Solid), "region is outside the build");
  // Length counts both ends: 0 to 8193 is 8194 cells, one per step along the longest axis minus
  // one, hence 8193. This check comes before the outside check.
  fails(doc.line(reg, {0, 0, 0}, {8193, 0, 0}, st("nonsense")), "line is 8193 blocks long. The limit is 8192");
  // A line with every cell at y = -5 lies entirely outside the build.
  fails(doc.line(reg, {-100, -5, 0}, {8000, -5, 0}, st("nonsense")), "line is outside the build");
  fails(doc.replace(reg, box({20, 0, 0}, {30, 5, 5}), "stone", st("nonsense")), "region is outside the build");
  fails(doc.fill(reg, box({0, 0, 0}, {5, 5, 5}), st("nonsense"), FillMode::Solid), "unknown block `minecraft:nonsense`");
  EXPECT_EQ(doc.revision(), 0u);
  EXPECT_EQ(doc.volume.store.count(), 0u);
}

TEST_F(EditTest, Lines) {
  // The line visits one cell per step of its longest axis, so 0..3 in x gives 4 cells.
  ok(doc.line(reg, {0, 0, 0}, {3, 1, 0}, st("stone")));
  EXPECT_EQ(doc.volume.store.count(), 4u);
  EXPECT_EQ(at(doc, {2, 1, 0}), "minecraft:stone");
  // Clipped to the build; the length check uses the requested ends.
  ok(doc.line(reg, {0, 5, 5}, {8192, 5, 5}, st("dirt")));
  EXPECT_EQ(doc.last_changed(), 16u);
  ok(doc.line(reg, {-100, 7, 7}, {100, 7, 7}, st("dirt")));
  EXPECT_EQ(doc.last_changed(), 16u);
  // Length is measured along negative directions too.
  fails(doc.line(reg, {0, 0, 0}, {0, -8193, 0}, st("dirt")), "line is 8193 blocks long. The limit is 8192");
  // An air line clears.
  ok(doc.line(reg, {0, 5, 5}, {15, 5, 5}, st("air")));
  EXPECT_EQ(at(doc, {4, 5, 5}), "");
  EXPECT_EQ(doc.last_changed(), 16u);
}

// replace trims the id text and matches every state of that id, whatever its properties. Other ids
// are untouched.
TEST_F(EditTest, ReplaceMatchesTheIdWhateverItsProperties) {
  ok(doc.place(reg, {0, 0, 0}, st("oak_stairs[facing=east,half=top]"), std::nullopt));
  ok(doc.place(reg, {1, 0, 0}, st("oak_stairs"), std::nullopt));
  ok(doc.place(reg, {2, 0, 0}, st("stone"), std::nullopt));
  ok(doc.place(reg, {3, 0, 0}, st("chest"), items(1)));
  ok(doc.replace(reg, box({0, 0, 0}, {15, 15, 15}), " oak_stairs ", st("dirt")));
  EXPECT_EQ(doc.last_changed(), 2u);
  EXPECT_EQ(at(doc, {0, 0, 0}), "minecraft:dirt");
  EXPECT_EQ(at(doc, {2, 0, 0}), "minecraft:stone");
  // Replacing a chest drops its data.
  ok(doc.replace(reg, box({0, 0, 0}, {15, 15, 15}), "chest", st("chest[facing=west]")));
  EXPECT_FALSE(doc.volume.get({3, 0, 0})->nbt.has_value());
  uint64_t rev = doc.revision();
  // Empty cells never match, neither by "minecraft:air" nor by "". Both calls record nothing.
  ok(doc.replace(reg, box({0, 0, 0}, {15, 15, 15}), "minecraft:air", st("stone")));
  ok(doc.replace(reg, box({0, 0, 0}, {15, 15, 15}), "", st("stone")));
  EXPECT_EQ(doc.revision(), rev);
  // Replacing with air empties the matched cells.
  ok(doc.replace(reg, box({0, 0, 0}, {15, 15, 15}), "stone", st("air")));
  EXPECT_EQ(at(doc, {2, 0, 0}), "");
}

TEST_F(EditTest, Resize) {
  ok(doc.fill(reg, box({0, 0, 0}, {15, 0, 15}), st("stone"), FillMode::Solid));
  // Entity cells: x 7.9 falls in cell 7 and is kept; 8.0 falls in cell 8 and is cut. The third
  // entity has an explicit cell 9, which is used over its position and cuts it. The NaN one maps
  // to cell 0 and is kept.
  doc.volume.entities = {Entity{{7.9, 0, 0}, std::nullopt, {}}, Entity{{8.0, 0, 0}, std::nullopt, {}},
                         Entity{{1, 0, 0}, Pos{9, 0, 0}, {}},
                         Entity{{std::numeric_limits<double>::quiet_NaN(), 0, 0}, std::nullopt, {}}};
  ok(doc.select(box({0, 0, 0}, {7, 3, 3})));
  // blocks_outside counts what a resize would cut, without changing the build or the revision.
  EXPECT_EQ(doc.blocks_outside(Pos{8, 16, 16}), 128u);
  EXPECT_EQ(doc.revision(), 1u);
  Result<uint64_t> r = doc.resize(Pos{8, 16, 16});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 128u);
  EXPECT_EQ(doc.volume.entities.size(), 2u);  // x 7.9 and the NaN one (cell 0)
  // A selection that still fits survives the resize.
  EXPECT_EQ(doc.selection, box({0, 0, 0}, {7, 3, 3}));
  ok(doc.select(box({0, 0, 0}, {7, 3, 3})));
  // Shrinking to 7 wide cuts into the 0..7 selection, so it is cleared.
  ASSERT_TRUE(doc.resize(Pos{7, 16, 16}).ok());
  EXPECT_FALSE(doc.selection.has_value());

  struct Case {
    Pos size;
    const char* text;
  } cases[] = {
      {{0, 16, 16}, "size 0,16,16 must use whole numbers of at least 1"},
      {{600000, 0, 16}, "size 600000 is past the save format limit of 524288. Chunk coordinates are 16-bit, and a chunk is 16 blocks."},
      {{16, -1, 600000}, "size 16,-1,600000 must use whole numbers of at least 1"},
      {{16, 16, 524289}, "size 524289 is past the save format limit of 524288. Chunk coordinates are 16-bit, and a chunk is 16 blocks."},
  };
  uint64_t rev = doc.revision();
  for (const auto& c : cases) fails(doc.resize(c.size), c.text);
  EXPECT_EQ(doc.revision(), rev);
}

// Everything about a store that a resize may change, save blobs included
// (they show the chunks' representation and local palettes).
struct StoreState {
  // Chunk blobs via encode_chunk capture each chunk's representation and local palette. The dirty
  // and removed key sets and the materials totals must match as well.
  std::vector<std::vector<uint8_t>> blobs;
  std::set<std::tuple<int16_t, int16_t, int16_t>> dirty, removed;
  uint64_t count = 0;
  std::map<std::string, uint64_t> materials;
  bool operator==(const StoreState&) const = default;
};

StoreState store_state(const BlockStore& s) {
  StoreState out;
  for (const auto& [key, chunk] : s.chunks()) out.blobs.push_back(encode_chunk(s.palette(), key, chunk));
  for (ChunkKey k : s.dirty()) out.dirty.emplace(k.x, k.y, k.z);
  for (ChunkKey k : s.removed()) out.removed.emplace(k.x, k.y, k.z);
  out.count = s.count();
  out.materials = s.materials();
  return out;
}

// Resize as the edit protocol spells it out: note every stored block
// outside the new size in the store's order and clear it, keep the entities
// inside, set the size, commit.
uint64_t resize_by_protocol(Document& d, Pos size) {
  // Inside means within 0..size-1 on every axis of the new size.
  auto inside = [&](Pos p) { return p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < size.x && p.y < size.y && p.z < size.z; };
  std::vector<Pos> cut;
  // Every outside position is collected before any write, so the store is iterated while
  // unchanged.
  StoreIter it = d.volume.store.iter();
  while (auto b = it.next())
    if (!inside(b->first)) cut.push_back(b->first);
  MetaSnap snap = MetaSnap::take(d.volume);
  Noted noted;
  for (Pos p : cut) {
    noted.note(d.volume.store, p);
    // Id 0 with no data clears the cell, after it has been noted.
    d.volume.store.set_cell(p, 0, std::nullopt, false);
  }
  std::vector<Entity> kept;
  for (const Entity& e : d.volume.entities)
    if (inside(e.cell())) kept.push_back(e);
  // The list is assigned only when an entity was dropped. An unchanged list stays the one the
  // build already holds.
  if (kept.size() != d.volume.entities.size()) d.volume.entities = kept;
  d.volume.size = size;
  d.commit(std::move(snap), std::move(noted));
  return cut.size();
}

// Resize builds its entry straight from the chunks; it must record exactly
// what the protocol would and leave the store exactly as it would, for cuts
// through chunks, of whole chunks, of everything and of nothing, and undo
// and redo must then agree too.
TEST(EditResize, RecordsAndClearsWhatTheEditProtocolWould) {
  Registry reg = test_registry();
  // 40 x 20 x 36 is not a multiple of 16, so the fill and the cuts cross chunk borders.
  Document base(Pos{40, 20, 36});
  // A fixed seed makes the scatter the same on every run.
  std::mt19937 rng(7);
  auto next = [&](uint32_t n) { return uint32_t(rng() % n); };
  const char* states[] = {"stone", "dirt", "sand", "oak_stairs[facing=east]"};
  // A dense block of mixed states across chunk borders, a sparse scatter
  // and chests with data; entities inside and outside every cut.
  ASSERT_TRUE(base.fill(reg, box({0, 0, 0}, {35, 17, 20}), st("stone"), FillMode::Solid).ok());
  for (int i = 0; i < 3000; ++i) {
    Pos p{int32_t(next(40)), int32_t(next(20)), int32_t(next(36))};
    if (next(8) == 0) {
      ASSERT_TRUE(base.place(reg, p, st("chest[facing=west]"), items(i)).ok());
    } else {
      ASSERT_TRUE(base.place(reg, p, st(states[next(4)]), std::nullopt).ok());
    }
  }
  for (int i = 0; i < 20; ++i)
    base.volume.entities.push_back(Entity{{next(40) + 0.5, next(20) + 0.5, next(36) + 0.5}, std::nullopt, items(i)});

  // The sizes cover: unchanged; a cut through a chunk at x = 17; cuts on y and z; exactly one
  // chunk; almost everything; and one less on each axis.
  const Pos sizes[] = {{40, 20, 36}, {17, 20, 36}, {40, 5, 30}, {16, 16, 16}, {1, 1, 1}, {3, 19, 35}};
  for (Pos size : sizes) {
    const std::string what = fmt::format("{},{},{}", size.x, size.y, size.z);
    // Both copies start from the same base, so the fast resize and the protocol see identical
    // input.
    Document real = base, plain = base;
    Result<uint64_t> removed = real.resize(size);
    ASSERT_TRUE(removed.ok()) << what;
    EXPECT_EQ(*removed, resize_by_protocol(plain, size)) << what;
    EXPECT_EQ(store_state(real.volume.store), store_state(plain.volume.store)) << what;
    EXPECT_EQ(contents(real.volume), contents(plain.volume)) << what;
    EXPECT_EQ(real.revision(), plain.revision()) << what;
    EXPECT_EQ(real.last_changed(), plain.last_changed()) << what;
    ASSERT_EQ(real.undo_list().size(), plain.undo_list().size()) << what;
    // An unchanged size cuts nothing and records nothing.
    if (size == base.volume.size) {  // nothing cut: nothing recorded
      EXPECT_EQ(real.revision(), base.revision());
      continue;
    }
    const HistoryEntry &a = real.undo_list().back(), &b = plain.undo_list().back();
    EXPECT_EQ(a.runs, b.runs) << what;
    EXPECT_EQ(a.nbt_changes, b.nbt_changes) << what;
    EXPECT_EQ(a.entities_before, b.entities_before) << what;
    EXPECT_EQ(a.entities_after, b.entities_after) << what;
    EXPECT_EQ(a.estimated_bytes, b.estimated_bytes) << what;
    for (Document* d : {&real, &plain}) ASSERT_TRUE(d->undo().ok());
    EXPECT_EQ(store_state(real.volume.store), store_state(plain.volume.store)) << what;
    // After undo, the fast path must give back the base build itself, not just agree with the
    // protocol copy.
    EXPECT_EQ(contents(real.volume), contents(base.volume)) << what;
    for (Document* d : {&real, &plain}) ASSERT_TRUE(d->redo().ok());
    EXPECT_EQ(store_state(real.volume.store), store_state(plain.volume.store)) << what;
    EXPECT_EQ(contents(real.volume), contents(plain.volume)) << what;
  }
}

// An entry keeps the entity lists and the block data it shares with the
// build instead of copies: edits that leave entities alone record the very
// list the build holds, one entry's list after is the next one's before,
// and mirroring chests moves their data without copying it.
TEST_F(EditTest, HistorySharesEntityListsAndBlockData) {
  doc.volume.entities = {Entity{{1.5, 0, 1.5}, std::nullopt, items(1)}, Entity{{3.5, 0, 1.5}, std::nullopt, {}}};
  ok(doc.place(reg, {0, 0, 0}, st("stone"), std::nullopt));
  ok(doc.place(reg, {1, 0, 0}, st("dirt"), std::nullopt));
  const auto& undo = doc.undo_list();
  ASSERT_EQ(undo.size(), 2u);
  // With the entities untouched, an entry's before and after are the same list object. The next
  // entry's before is that same list, and the newest after is the build's own list.
  EXPECT_TRUE(undo[0].entities_before.same_as(undo[0].entities_after));
  EXPECT_TRUE(undo[0].entities_after.same_as(undo[1].entities_before));
  EXPECT_TRUE(undo[1].entities_after.same_as(doc.volume.entities));

  // Writing the build's list leaves the recorded lists as they were, and the
  // next edit records the change.
  doc.volume.entities[0].pos[0] = 9.5;
  EXPECT_EQ(undo[1].entities_after[0].pos[0], 1.5);
  ok(doc.break_block({0, 0, 0}));
  ASSERT_EQ(undo.size(), 3u);
  EXPECT_FALSE(undo[2].entities_before.same_as(undo[1].entities_after));
  EXPECT_EQ(undo[2].entities_before[0].pos[0], 9.5);
  // The first undo restores the break's before list (9.5). The second restores the dirt place's
  // before list, which still held 1.5.
  ok(doc.undo());
  ok(doc.undo());
  EXPECT_EQ(doc.volume.entities[0].pos[0], 1.5);

  // A row of chests mirrored along x: each chest's data is the same value
  // afterwards, in the store and in the entry.
  for (int32_t x = 0; x < 4; ++x) ok(doc.place(reg, {x, 5, 5}, st("chest"), items(x)));
  std::vector<const NbtCompound*> data;
  // Raw pointers capture the data identities, so the checks below test sharing, not just equal
  // values.
  for (int32_t x = 0; x < 4; ++x) data.push_back(doc.volume.store.nbt_at({x, 5, 5}));
  ok(doc.select(box({0, 5, 5}, {3, 5, 5})));
  ok(doc.mirror(reg, MirrorAxis::X));
  const HistoryEntry& m = doc.undo_list().back();
  ASSERT_EQ(m.nbt_changes.size(), 4u);
  for (int32_t x = 0; x < 4; ++x) {
    // After mirroring, the chest now at 3 - x holds the very object that was at x, not a copy.
    EXPECT_EQ(doc.volume.store.nbt_at({3 - x, 5, 5}), data[size_t(x)]) << x;
    const NbtChange& c = m.nbt_changes[size_t(x)];
    // Each change holds the old data of its own position as before, and the data mirrored in from
    // 3 - x as after.
    EXPECT_EQ(c.before_nbt.get(), data[size_t(c.pos.x)]) << x;
    EXPECT_EQ(c.after_nbt.get(), data[size_t(3 - c.pos.x)]) << x;
  }
  ok(doc.undo());
  // Undo puts the same objects back at their original positions.
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(doc.volume.store.nbt_at({x, 5, 5}), data[size_t(x)]) << x;
}

// Sharing does not change what counts as a change: a block whose data holds
// a NaN never equals itself, so an edit that leaves it where it is still
// records it, while plain data left in place records nothing.
TEST_F(EditTest, BlockDataHoldingANaNCountsAsChangedInPlace) {
  NbtCompound nan{{"f", NbtValue(std::numeric_limits<double>::quiet_NaN())}};
  ok(doc.place(reg, {2, 0, 2}, st("chest"), items(1)));
  ok(doc.place(reg, {5, 0, 5}, st("chest"), nan));
  uint64_t rev = doc.revision();
  // A one-cell selection mirrors onto itself. Plain data left in place equals itself, so nothing
  // is recorded.
  ok(doc.select(box({2, 0, 2}, {2, 0, 2})));
  ok(doc.mirror(reg, MirrorAxis::X));
  EXPECT_EQ(doc.revision(), rev);
  ok(doc.select(box({5, 0, 5}, {5, 0, 5})));
  // The NaN data never equals itself, so each mirror in place records one changed cell and a new
  // revision.
  for (int i = 1; i <= 2; ++i) {
    ok(doc.mirror(reg, MirrorAxis::X));
    EXPECT_EQ(doc.revision(), rev + uint64_t(i));
    EXPECT_EQ(doc.last_changed(), 1u);
  }
}

TEST_F(EditTest, WithoutABlockListOnlyStateFreeEditsWork) {
  Registry none;
  // The position check still comes first, before the missing block list is noticed.
  fails(doc.place(none, {99, 0, 0}, st("stone"), std::nullopt), "position 99,0,0 is outside the build");
  const std::string no_list = "no block list is loaded. Download the vanilla client or add a mod jar first";
  fails(doc.place(none, {0, 0, 0}, st("stone"), std::nullopt), no_list);
  // Even an air fill needs the block list.
  fails(doc.fill(none, box({0, 0, 0}, {1, 1, 1}), st("air"), FillMode::Solid), no_list);
  fails(doc.line(none, {0, 0, 0}, {3, 0, 0}, st("stone")), no_list);
  fails(doc.replace(none, box({0, 0, 0}, {1, 1, 1}), "stone", st("stone")), no_list);
  ok(doc.place(reg, {0, 0, 0}, st("stone"), std::nullopt));
  // Break, select and resize need no registry. The place just before uses the loaded one to give
  // break something to remove.
  ok(doc.break_block({0, 0, 0}));
  ok(doc.select(box({0, 0, 0}, {1, 1, 1})));
  ASSERT_TRUE(doc.resize(Pos{4, 4, 4}).ok());
}

TEST(NotedCells, OnlyTheFirstNoteOfAPositionCounts) {
  Document d(Pos{4, 4, 4});
  d.volume.set_block({1, 1, 1}, PlacedBlock{st("minecraft:stone"), NbtCompound{{"a", NbtValue(int8_t(1))}}});
  Noted n;
  const Pos far{-5, 600000, 2};
  // Seven notes cover four distinct positions. The far position and x = 17 lie outside the build,
  // yet they are still recorded.
  for (Pos p : {Pos{1, 1, 1}, Pos{0, 0, 0}, Pos{1, 1, 1}, far, Pos{0, 0, 0}, far, Pos{17, 1, 1}}) n.note(d.volume.store, p);
  ASSERT_EQ(n.size(), 4u);
  EXPECT_TRUE(n.seen({1, 1, 1}));
  EXPECT_TRUE(n.seen(far));
  EXPECT_FALSE(n.seen({1, 1, 2}));
  // Same cell index within a chunk as x = 17 but in another chunk, so it is not a match.
  EXPECT_FALSE(n.seen({1, 17, 1}));  // another chunk, same cell index
  // cells() keeps the note order and holds what each cell held when first noted: stone with data
  // first, then an empty cell with id 0 and no data.
  EXPECT_NE(n.cells()[0].id, 0u);
  ASSERT_NE(n.nbt_of(n.cells()[0]), nullptr);
  EXPECT_EQ(n.cells()[1].id, 0u);
  EXPECT_EQ(n.nbt_of(n.cells()[1]), nullptr);

  // Copies and moves keep their own membership.
  Noted copy = n;
  copy.note(d.volume.store, {2, 2, 2});
  EXPECT_FALSE(n.seen({2, 2, 2}));
  // The moved-to object keeps the copy's 5 cells. It adds 3,3,3 to make 6 and ignores the repeated
  // 1,1,1.
  Noted moved = std::move(copy);
  moved.note(d.volume.store, {3, 3, 3});
  moved.note(d.volume.store, {1, 1, 1});
  EXPECT_EQ(moved.size(), 6u);
  EXPECT_TRUE(moved.seen({2, 2, 2}));
  EXPECT_EQ(n.size(), 4u);
}

// Many edits of every kind, then every step undone and redone: each must
// give back exactly the build it recorded.
TEST(EditHistory, RandomEditsUndoAndRedoExactly) {
  Registry reg = test_registry();
  Document doc(Pos{12, 5, 12});
  uint64_t seed = 12345;
  auto next = [&](uint32_t n) {
    // A deterministic 64-bit linear congruential step, so a failing sequence repeats. Only the
    // upper bits are used.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t((seed >> 33) % n);
  };
  // Ranges reach one past each side of the starting 12 x 5 x 12 build, so some edits fail or are
  // clipped.
  auto pos = [&]() { return Pos{int32_t(next(14)) - 1, int32_t(next(6)) - 1, int32_t(next(14)) - 1}; };
  const char* states[] = {"stone", "dirt", "chest[facing=west]", "oak_stairs[facing=south,half=top]", "air", "sand"};
  std::vector<Contents> states_seen{contents(doc.volume)};
  int recorded = 0;
  for (int i = 0; i < 400; ++i) {
    uint64_t rev = doc.revision();
    BlockState s = st(states[next(6)]);
    Result<void> r;
    // Nine kinds of step: place, break, fill, line, replace, resize, rotate or mirror, copy and
    // paste, and a raw entity add.
    switch (next(9)) {
      case 0:
        r = doc.place(reg, pos(), s, next(2) ? std::optional<NbtCompound>(items(int32_t(i))) : std::nullopt);
        break;
      case 1:
        r = doc.break_block(pos());
        break;
      case 2:
        // next(3) picks one of the three fill modes.
        r = doc.fill(reg, box(pos(), pos()), s, FillMode(FillMode::Value(next(3))));
        break;
      case 3:
        r = doc.line(reg, pos(), pos(), s);
        break;
      case 4:
        r = doc.replace(reg, box(pos(), pos()), states[next(6)], s);
        break;
      case 5: {
        // Resizes stay between 8 and 12 wide and deep and 3 to 5 high, so they may both shrink and
        // grow the build.
        Result<uint64_t> cut = doc.resize(Pos{int32_t(8 + next(5)), int32_t(3 + next(3)), int32_t(8 + next(5))});
        ASSERT_TRUE(cut.ok());
        break;
      }
      case 6: {
        (void)doc.select(box(pos(), pos()));
        if (next(2)) {
          r = doc.rotate_clockwise(reg);
        } else {
          r = doc.mirror(reg, next(2) ? MirrorAxis::X : MirrorAxis::Z);
        }
        break;
      }
      case 7: {
        (void)doc.select(box(pos(), pos()));
        (void)doc.copy_selection();
        if (doc.clipboard) r = doc.paste(reg, pos(), next(4), next(2) ? std::optional(MirrorAxis::X) : std::nullopt);
        break;
      }
      case 8: {
        MetaSnap snap = MetaSnap::take(doc.volume);
        doc.volume.entities.push_back(Entity{{next(12) + 0.5, 0.5, next(12) + 0.5}, std::nullopt, items(int32_t(i))});
        doc.commit(std::move(snap), Noted{});
        break;
      }
    }
    (void)r;
    // A step counts as recorded only if it advanced the revision. Failed and no-op edits do not.
    if (doc.revision() != rev) {
      ++recorded;
      states_seen.push_back(contents(doc.volume));
    }
  }
  // Enough recorded steps are required for the replay to be meaningful.
  ASSERT_GT(recorded, 150);
  // The undo list holds every recorded step unless kHistoryEntryLimit dropped the oldest.
  ASSERT_EQ(doc.undo_list().size(), std::min<size_t>(states_seen.size() - 1, kHistoryEntryLimit));
  size_t kept = doc.undo_list().size();
  size_t last = states_seen.size() - 1;
  // Undo walks back through the newest kept entries, each matching the state recorded before it.
  for (size_t i = 0; i < kept; ++i) {
    ASSERT_TRUE(doc.undo().ok());
    ASSERT_EQ(contents(doc.volume), states_seen[last - i - 1]) << "undo " << i;
  }
  // Redo walks forward again to the final state.
  for (size_t i = kept; i > 0; --i) {
    ASSERT_TRUE(doc.redo().ok());
    ASSERT_EQ(contents(doc.volume), states_seen[last - i + 1]) << "redo " << i;
  }
}

// A build at the block limit: the 256 x 256 x 256 corner of a 257-wide build
// filled, so the cells at x = 256 are empty.
TEST(EditLimit, TheBlockLimitRefusesAddingButNeverClearing) {
  Registry reg = test_registry();
  Document doc(Pos{257, 256, 256});
  // Cells are written through set_cell directly, which records no history for the 16777216 writes.
  uint32_t stone = doc.volume.store.intern(st("minecraft:stone"));
  for (int32_t z = 0; z < 256; ++z)
    for (int32_t y = 0; y < 256; ++y)
      for (int32_t x = 0; x < 256; ++x) doc.volume.store.set_cell(Pos{x, y, z}, stone, std::nullopt, false);
  ASSERT_EQ(doc.volume.store.count(), kBlockLimit);
  const std::string would = "this build would have more than 16777216 blocks, which is the limit";

  auto fails = [&](Result<void> r, const std::string& text) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), text);
  };
  const size_t palette = doc.volume.store.palette().size();
  // At the limit, every edit that would add a block is refused whole. That includes a fill whose
  // only empty cell is x = 256, a line and a paste.
  fails(doc.place(reg, {256, 0, 0}, st("dirt"), std::nullopt), would);
  fails(doc.fill(reg, box({250, 0, 0}, {256, 0, 0}), st("dirt"), FillMode::Solid), would);
  fails(doc.line(reg, {200, 1, 1}, {256, 1, 1}, st("dirt")), would);
  Clipboard one;
  one.size = Pos{1, 1, 1};
  one.blocks.set({0, 0, 0}, PlacedBlock{st("minecraft:dirt"), std::nullopt});
  fails(doc.paste_clipboard(reg, one, {256, 3, 3}), would);
  EXPECT_EQ(doc.revision(), 0u);
  // A refused edit changes nothing, the palette included.
  EXPECT_EQ(doc.volume.store.palette().size(), palette);
  // Pasting at x = 255 overwrites a stone, so the count stays at the limit and the paste succeeds.
  ASSERT_TRUE(doc.paste_clipboard(reg, one, {255, 3, 3}).ok());
  ASSERT_TRUE(doc.undo().ok());
  EXPECT_FALSE(doc.volume.store.limit_hit());

  // Over existing blocks nothing is added.
  ASSERT_TRUE(doc.place(reg, {5, 5, 5}, st("dirt"), std::nullopt).ok());
  ASSERT_TRUE(doc.fill(reg, box({0, 0, 0}, {255, 0, 3}), st("sand"), FillMode::Solid).ok());
  // Clearing adds nothing, even where the line or the place meets empty cells.
  ASSERT_TRUE(doc.place(reg, {256, 0, 0}, st("air"), std::nullopt).ok());
  // The line clears x = 200..255, 56 cells, and x = 256 was already empty.
  ASSERT_TRUE(doc.line(reg, {200, 2, 2}, {256, 2, 2}, st("minecraft:air")).ok());
  EXPECT_EQ(doc.volume.store.count(), kBlockLimit - 56);
  EXPECT_EQ(at(doc, {210, 2, 2}), "");
  ASSERT_TRUE(doc.place(reg, {256, 0, 0}, st("air"), std::nullopt).ok());
  // A hollow air fill clears all 4 cells of the box, so 56 + 4 = 60 below the limit.
  ASSERT_TRUE(doc.fill(reg, box({0, 0, 0}, {3, 0, 0}), st("air"), FillMode::Hollow).ok());
  EXPECT_EQ(doc.volume.store.count(), kBlockLimit - 60);
  // Breaking an empty cell also succeeds, and the limit flag stays clear.
  ASSERT_TRUE(doc.break_block({9, 9, 9}).ok());
  EXPECT_FALSE(doc.volume.store.limit_hit());
}

}  // namespace
}  // namespace brindlex
