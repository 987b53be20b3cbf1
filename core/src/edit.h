// The open build with its undo history, clipboard and selection, and the edit
// operations on it.
//
// The edit protocol: every operation that changes the build validates all its
// arguments and limits first, then takes a MetaSnap, notes each cell before
// writing it (Noted::note), writes, and calls Document::commit, which turns
// the cells that really changed into one HistoryEntry. A failing operation
// returns its error before the first write: the build, history, revision,
// selection and clipboard are left as they were.
//
// Not thread-safe: the owner (the application service) serialises all access.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "block.h"
#include "error.h"
#include "platform/nbt.h"
#include "store.h"
#include "volume.h"

namespace brindlex {

struct Registry;

// Per-call limits of the editing engine, tested before the first write.
inline constexpr uint64_t kRegionCellLimit = 262144;
inline constexpr uint32_t kLineStepLimit = 8192;
// History limits: entries, and the byte budget unless BRINDLEX_UNDO_BUDGET says otherwise.
inline constexpr size_t kHistoryEntryLimit = 200;
inline constexpr uint64_t kDefaultUndoBudget = 536870912;
inline constexpr uint64_t kMinUndoBudget = 1048576;

// Cells along +x that changed from one interned id to another and carry no
// block-entity data on either side.
struct Run {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  uint32_t len = 1;
  uint32_t before = 0;
  uint32_t after = 0;
  bool operator==(const Run&) const = default;
};

// A changed cell that carries block-entity data before, after or both.
struct NbtChange {
  std::optional<NbtCompound> before_nbt;
  std::optional<NbtCompound> after_nbt;
  Pos pos;
  uint32_t before = 0;
  uint32_t after = 0;
  bool operator==(const NbtChange&) const = default;
};

// The working record of one changed cell inside a commit.
using CellChange = NbtChange;

// One undo step.
struct HistoryEntry {
  std::vector<Run> runs;
  std::vector<NbtChange> nbt_changes;
  std::vector<Entity> entities_before;
  std::vector<Entity> entities_after;
  Pos size_before;
  Pos size_after;
  // entry_bytes of this entry, filled in when it is recorded.
  uint64_t estimated_bytes = 0;
};

// What an edit copies before its first write.
struct MetaSnap {
  std::vector<Entity> entities;
  Pos size;
  static MetaSnap take(const Volume& volume) { return MetaSnap{volume.entities, volume.size}; }
};

// The before-states an edit collects: the first state of every cell it
// touches, in the order the cells were first noted.
class Noted {
 public:
  static constexpr uint32_t kNoNbt = UINT32_MAX;
  struct Cell {
    Pos pos;
    uint32_t id = 0;
    uint32_t nbt = kNoNbt;  // its block-entity data (see nbt_of), or kNoNbt
  };

  // Records the cell's current state the first time it is noted; later calls
  // for the same position do nothing.
  void note(const BlockStore& store, Pos p);
  // The same with the state already read; `nbt` may be null. No-op when the
  // position was noted before.
  void note_read(Pos p, uint32_t id, const NbtCompound* nbt);

  // Room for n more cells without reallocating.
  void reserve(size_t n) { cells_.reserve(cells_.size() + n); }
  bool seen(Pos p) const;
  size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  const std::vector<Cell>& cells() const { return cells_; }
  const NbtCompound* nbt_of(const Cell& c) const { return c.nbt == kNoNbt ? nullptr : &nbts_[c.nbt]; }

 private:
  friend class Document;
  // Membership per chunk as a 4096-bit set; keyed by chunk key.
  struct ChunkBits {
    uint64_t words[64] = {};
  };
  bool mark(Pos p) const;  // true when newly marked
  // Appends a cell the caller knows was never noted; its membership is
  // recorded lazily, the next time membership is asked or a cell is noted.
  void append_fresh(Pos p, uint32_t id, const NbtCompound* nbt) {
    uint32_t n = kNoNbt;
    if (nbt != nullptr) {
      n = static_cast<uint32_t>(nbts_.size());
      nbts_.push_back(*nbt);
    }
    Cell& c = cells_.emplace_back();  // field by field: avoids a store-forwarding stall
    c.pos = p;
    c.id = id;
    c.nbt = n;
  }
  void sync() const;

  std::vector<Cell> cells_;
  std::vector<NbtCompound> nbts_;
  // Membership of cells_[0, marked_); the rest were appended fresh.
  mutable size_t marked_ = 0;
  mutable std::unordered_map<ChunkKey, ChunkBits, ChunkKeyHash> seen_;
  mutable std::set<Pos> far_;  // positions outside the store range (never written)
  // The chunk set marked last. Points into seen_, so copies and moves start
  // (and leave the source) without it.
  struct LastBits {
    ChunkKey key{};
    ChunkBits* bits = nullptr;
    LastBits() = default;
    LastBits(const LastBits&) noexcept {}
    LastBits(LastBits&& other) noexcept { other.bits = nullptr; }
    LastBits& operator=(const LastBits&) noexcept {
      bits = nullptr;
      return *this;
    }
    LastBits& operator=(LastBits&& other) noexcept {
      bits = nullptr;
      other.bits = nullptr;
      return *this;
    }
  };
  mutable LastBits last_;
};

// The shape of a fill.
class FillMode {
 public:
  enum Value : uint8_t { Solid = 0, Hollow = 1, Outline = 2 };
  constexpr FillMode(Value v = Solid) : v_(v) {}
  constexpr operator Value() const { return v_; }
  // "hollow" and "outline" (exact bytes); every other word is Solid.
  static FillMode parse(std::string_view word);

 private:
  Value v_;
};

enum class MirrorAxis : uint8_t { X, Z };
// The in-place transforms.
enum class TransformOp : uint8_t { MirrorX, MirrorZ, Clockwise };

struct Clipboard;

// Copied blocks keyed by position relative to the copied box's minimum,
// ascending by x, then y, then z, one entry per position. States are kept in a
// small palette so that a large copy costs a few bytes per block plus its
// block-entity data.
class ClipBlocks {
 public:
  static constexpr uint32_t kNoNbt = UINT32_MAX;
  struct Cell {
    Pos pos;
    uint32_t state = 0;     // index into palette()
    uint32_t nbt = kNoNbt;  // index into nbts(), or kNoNbt
  };

  size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  // Sets the block at a relative position, replacing an earlier one there.
  void set(Pos p, PlacedBlock block);
  std::optional<PlacedBlock> get(Pos p) const;
  // A copy as a sorted map.
  std::map<Pos, PlacedBlock> to_map() const;

  const std::vector<Cell>& cells() const { return cells_; }
  const std::vector<BlockState>& palette() const { return palette_; }
  const BlockState& state_of(const Cell& c) const { return palette_[c.state]; }
  const NbtCompound* nbt_of(const Cell& c) const { return c.nbt == kNoNbt ? nullptr : &nbts_[c.nbt]; }

  // Same positions with equal states and equal block-entity data.
  bool operator==(const ClipBlocks& other) const;

 private:
  friend struct Clipboard;
  friend Clipboard capture(const Volume& volume, const Aabb& box);
  uint32_t intern(const BlockState& state);

  std::vector<BlockState> palette_;
  std::unordered_map<BlockState, uint32_t, BlockStateHash> index_;
  std::vector<Cell> cells_;
  std::vector<NbtCompound> nbts_;
};

// A copy of part of a build. Held by the Document, never saved, not part of
// the history.
struct Clipboard {
  std::vector<Entity> entities;  // positions relative to the copied box's minimum
  ClipBlocks blocks;
  Pos size;

  // A copy turned clockwise (seen from above) `quarter_turns` modulo 4 times,
  // then mirrored. Entities move with the blocks; states are turned and
  // mirrored but not validated.
  Clipboard transformed(uint32_t quarter_turns, std::optional<MirrorAxis> mirror) const;
};

// The blocks with their block-entity data and the entities of a box of the
// build, relative to the box's minimum, as Volume::extract would hold them.
Clipboard capture(const Volume& volume, const Aabb& box);

// The byte budget text of BRINDLEX_UNDO_BUDGET: a decimal unsigned 64-bit
// number of at least kMinUndoBudget with an optional leading "+"; anything
// else (and null) gives kDefaultUndoBudget.
uint64_t parse_undo_budget(const char* text);

// Estimated memory of one history entry, saturating.
uint64_t entry_bytes(const HistoryEntry& entry);

class Document;
// Puts the entry's before-state (backwards) or after-state into the build.
void apply_history(Document& doc, const HistoryEntry& entry, bool backwards);

class Document {
 public:
  // A new empty build of the given size (not checked); the undo budget comes
  // from BRINDLEX_UNDO_BUDGET.
  explicit Document(Pos size);

  Volume volume;
  std::optional<Clipboard> clipboard;
  uint64_t undo_budget = kDefaultUndoBudget;
  std::optional<Aabb> selection;

  // History, oldest first; redo's last entry is redone first.
  const std::deque<HistoryEntry>& undo_list() const { return undo_; }
  const std::vector<HistoryEntry>& redo_list() const { return redo_; }
  uint64_t revision() const { return revision_; }
  // Cells changed by the last recording commit (0 after one that recorded nothing).
  uint64_t last_changed() const { return last_changed_; }
  bool history_trimmed() const { return history_trimmed_; }
  bool can_undo() const { return !undo_.empty(); }
  bool can_redo() const { return !redo_.empty(); }
  // Sum of entry_bytes over the undo list and then the redo list.
  uint64_t history_bytes() const;

  // Records at most one history entry for an edit; never fails.
  void commit(MetaSnap snap, Noted noted);
  Result<void> undo();
  Result<void> redo();

  // The box clamped to the build, refused when it misses the build or covers
  // more than kRegionCellLimit cells.
  Result<Aabb> bounded_region(const Aabb& box) const;
  Result<void> select(std::optional<Aabb> box);

  Result<void> place(const Registry& registry, Pos p, BlockState state, std::optional<NbtCompound> nbt);
  Result<void> break_block(Pos p);
  Result<void> fill(const Registry& registry, const Aabb& box, BlockState state, FillMode mode);
  Result<void> line(const Registry& registry, Pos start, Pos end, BlockState state);
  Result<void> replace(const Registry& registry, const Aabb& box, std::string_view match_id, BlockState state);
  // Returns the number of stored blocks removed.
  Result<uint64_t> resize(Pos new_size);
  // How many stored blocks a resize to that size would remove.
  uint64_t blocks_outside(Pos new_size) const;

  // Copies the clamped selection into the clipboard and returns it.
  Result<Clipboard> copy_selection();
  Result<void> paste(const Registry& registry, Pos destination, uint32_t quarter_turns,
                     std::optional<MirrorAxis> mirror);
  Result<void> paste_clipboard(const Registry& registry, const Clipboard& clip, Pos destination);
  Result<void> copy_paste_rotate(const Registry& registry, const Aabb& box, Pos destination,
                                 uint32_t quarter_turns, std::optional<MirrorAxis> mirror);
  // Turn or mirror the selection (the whole build without one) where it stands.
  Result<void> rotate_clockwise(const Registry& registry);
  Result<void> mirror(const Registry& registry, MirrorAxis axis);
  Result<void> transform_region(const Registry& registry, const Aabb& box, TransformOp op);

 private:
  friend void apply_history(Document& doc, const HistoryEntry& entry, bool backwards);
  // commit, with the current state of the i-th noted cell given by
  // after(i, cell) instead of read from the store; for edits that know what
  // they wrote.
  template <class After>
  void commit_with(MetaSnap snap, Noted noted, After&& after);

  std::deque<HistoryEntry> undo_;
  std::vector<HistoryEntry> redo_;
  uint64_t revision_ = 0;
  uint64_t last_changed_ = 0;
  bool history_trimmed_ = false;
};

}  // namespace brindlex
