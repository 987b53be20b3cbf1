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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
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

// ---- Helpers shared by the edit operations (here and in the mix) --------

// A position assembled in registers. Building a Pos field by field and
// passing it by value makes the compiler store three 32-bit halves and load
// them back as one 64-bit word, a store-forwarding stall that dominated the
// large edits.
inline Pos make_pos(int32_t x, int32_t y, int32_t z) {
  uint64_t xy = uint64_t(uint32_t(x)) | (uint64_t(uint32_t(y)) << 32);
  Pos p;
  std::memcpy(static_cast<void*>(&p), &xy, sizeof xy);
  p.z = z;
  return p;
}

// BlockStore::set_cell with the position passed without the stall above;
// the write path of the edit operations.
inline bool put_cell(BlockStore& store, Pos p, uint32_t id, BlockData nbt, bool check_limit) {
  return store.set_cell(make_pos(p.x, p.y, p.z), id, std::move(nbt), check_limit);
}

// A cell as BlockStore::snapshot reads it, without copying its data. The
// pointer is valid until the next write to the store; copying the handle it
// points to keeps the data itself.
struct CellRead {
  uint32_t id = 0;
  const BlockData* nbt = nullptr;
};

// A cell of a chunk as BlockStore::snapshot reads it, without copying its data.
inline CellRead read_chunk_cell(const Chunk& c, uint16_t cell) {
  uint32_t local;
  if (c.is_dense()) {
    uint16_t slot = c.dense[cell];
    if (slot == 0) return {};
    local = slot - 1u;
  } else {
    auto it = std::lower_bound(c.sparse.begin(), c.sparse.end(), cell,
                               [](const std::pair<uint16_t, uint16_t>& e, uint16_t v) { return e.first < v; });
    if (it == c.sparse.end() || it->first != cell) return {};
    local = it->second;
  }
  if (local >= c.palette.size()) return {};
  uint32_t id = c.palette[local];
  if (id == 0) return {};
  const BlockData* nbt = nullptr;
  if (!c.nbt.empty()) {
    auto it = c.nbt.find(cell);
    if (it != c.nbt.end()) nbt = &it->second;
  }
  return {id, nbt};
}

// Every cell of a box inside the store range (as every box from
// Document::bounded_region is), in box order (y, then z, x fastest):
// f(Pos, CellRead). Looks each chunk up once per row of chunks. f must not
// write to the store.
template <class F>
void read_region(const BlockStore& store, const Aabb& r, F&& f) {
  const auto& chunks = store.chunks();
  int32_t kx0 = r.min.x >> 4, kx1 = r.max.x >> 4;
  std::vector<const Chunk*> row(size_t(kx1 - kx0 + 1), nullptr);
  int32_t row_ky = INT32_MIN, row_kz = INT32_MIN;
  for (int32_t y = r.min.y; y <= r.max.y; ++y) {
    for (int32_t z = r.min.z; z <= r.max.z; ++z) {
      if ((y >> 4) != row_ky || (z >> 4) != row_kz) {
        row_ky = y >> 4;
        row_kz = z >> 4;
        for (int32_t kx = kx0; kx <= kx1; ++kx) {
          auto it = chunks.find(ChunkKey{int16_t(kx), int16_t(row_ky), int16_t(row_kz)});
          row[size_t(kx - kx0)] = it == chunks.end() ? nullptr : &it->second;
        }
      }
      for (int32_t x0 = r.min.x; x0 <= r.max.x;) {
        int32_t x1 = std::min(r.max.x, x0 | 15);
        const Chunk* c = row[size_t((x0 >> 4) - kx0)];
        if (c == nullptr) {
          for (int32_t x = x0; x <= x1; ++x) f(make_pos(x, y, z), CellRead{});
        } else {
          uint16_t base = cell_index(Pos{x0, y, z});
          for (int32_t x = x0; x <= x1; ++x) f(make_pos(x, y, z), read_chunk_cell(*c, uint16_t(base + (x - x0))));
        }
        x0 = x1 + 1;
      }
    }
  }
}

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

// The runs of one history entry, in the order they were added. Held as a
// byte stream of small numbers (each run's gap along x from the run before
// it, or its whole position when it starts another row, then its length and
// its two ids), so a run costs a few bytes instead of a 24-byte record; the
// last run is kept unpacked so that it can grow. Reading walks the stream.
class RunList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Run;
    using difference_type = std::ptrdiff_t;
    using pointer = const Run*;
    using reference = const Run&;

    const_iterator() = default;
    const Run& operator*() const { return run_; }
    const Run* operator->() const { return &run_; }
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class RunList;
    const_iterator(const RunList* list, size_t index);
    void load();
    const RunList* list_ = nullptr;
    size_t index_ = 0;
    const uint8_t* at_ = nullptr;  // the packed bytes of run index_ onwards
    Run run_;
  };

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, count_); }
  // Decodes from the start: linear in i, for inspection.
  Run operator[](size_t i) const;
  const Run& back() const { return last_; }

  // Appends the run as given.
  void push_back(const Run& r);
  // Adds one changed cell: it extends the last run when it continues it
  // along +x (the saturating end of the run) in the same row with the same
  // ids and the run is not at its longest, and starts a run otherwise.
  void add(Pos p, uint32_t before, uint32_t after) {
    if (count_ != 0) {
      int64_t end = std::min<int64_t>(int64_t(last_.x) + last_.len, INT32_MAX);
      if (p.x == end && p.y == last_.y && p.z == last_.z && before == last_.before && after == last_.after &&
          last_.len < UINT32_MAX) {
        ++last_.len;
        return;
      }
    }
    push_back(Run{p.x, p.y, p.z, 1, before, after});
  }
  void assign(size_t n, const Run& r);
  void clear();
  // Room for `bytes` packed bytes without reallocating.
  void reserve_bytes(size_t bytes) { bytes_.reserve(bytes); }
  // Gives back unused room once the list holds less than half of it.
  void trim();

  // The same runs in the same order (the packing of a run sequence is unique).
  friend bool operator==(const RunList& a, const RunList& b) {
    return a.count_ == b.count_ && a.bytes_ == b.bytes_ && (a.count_ == 0 || a.last_ == b.last_);
  }

 private:
  void pack(const Run& r);

  std::vector<uint8_t> bytes_;  // every run but the last, packed in order
  Run packed_last_;             // the last packed run, which the next one is packed against
  Run last_;                    // the last run, when count_ > 0
  size_t count_ = 0;
};

// A changed cell that carries block-entity data before, after or both. The
// data is shared with the store (and the clipboard), never copied.
struct NbtChange {
  BlockData before_nbt;
  BlockData after_nbt;
  Pos pos;
  uint32_t before = 0;
  uint32_t after = 0;
  bool operator==(const NbtChange&) const = default;
};

// The working record of one changed cell inside a commit.
using CellChange = NbtChange;

// One undo step. The entity lists share their contents with the build and
// with the neighbouring entries (one entry's list after is the next one's
// list before), so only an edit that changes entities adds a list of its
// own; block data is shared likewise.
struct HistoryEntry {
  RunList runs;
  std::vector<NbtChange> nbt_changes;
  EntityList entities_before;
  EntityList entities_after;
  Pos size_before;
  Pos size_after;
  // entry_bytes of this entry, filled in when it is recorded.
  uint64_t estimated_bytes = 0;
};

// What an edit keeps before its first write (the entity list is shared, not copied).
struct MetaSnap {
  EntityList entities;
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
  void note_read(Pos p, uint32_t id, const BlockData* nbt);

  // Appends a cell the caller knows was never noted (no earlier note,
  // note_read or append_fresh of p), skipping the membership test: an edit
  // that visits each cell of a box once uses it. Membership is recorded
  // lazily, the next time it is asked or a cell is noted. `nbt` may be null.
  void append_fresh(Pos p, uint32_t id, const BlockData* nbt) {
    uint32_t n = kNoNbt;
    if (nbt != nullptr && *nbt) {
      n = static_cast<uint32_t>(nbts_.size());
      nbts_.push_back(*nbt);  // shares the data
    }
    Cell& c = cells_.emplace_back();  // field by field: avoids a store-forwarding stall
    c.pos = p;
    c.id = id;
    c.nbt = n;
  }

  // Room for n more cells without reallocating.
  void reserve(size_t n) { cells_.reserve(cells_.size() + n); }
  bool seen(Pos p) const;
  size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  const std::vector<Cell>& cells() const { return cells_; }
  const BlockData* nbt_of(const Cell& c) const { return c.nbt == kNoNbt ? nullptr : &nbts_[c.nbt]; }

 private:
  friend class Document;
  // Membership per chunk as a 4096-bit set; keyed by chunk key.
  struct ChunkBits {
    uint64_t words[64] = {};
  };
  bool mark(Pos p) const;  // true when newly marked
  void sync() const;

  std::vector<Cell> cells_;
  std::vector<BlockData> nbts_;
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
  const NbtCompound* nbt_of(const Cell& c) const { return c.nbt == kNoNbt ? nullptr : nbts_[c.nbt].get(); }
  // The same data as a shared handle, or null.
  const BlockData* data_of(const Cell& c) const { return c.nbt == kNoNbt ? nullptr : &nbts_[c.nbt]; }

  // Same positions with equal states and equal block-entity data.
  bool operator==(const ClipBlocks& other) const;

 private:
  friend struct Clipboard;
  friend Clipboard capture(const Volume& volume, const Aabb& box);
  uint32_t intern(const BlockState& state);

  std::vector<BlockState> palette_;
  std::unordered_map<BlockState, uint32_t, BlockStateHash> index_;
  std::vector<Cell> cells_;
  std::vector<BlockData> nbts_;  // never empty handles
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
  // commit for an edit that knows what it wrote: the i-th noted cell now
  // holds after[i] (0 for empty) without block-entity data, so the store is
  // not read back. `after` has one id per noted cell.
  void commit_written(MetaSnap snap, Noted noted, std::span<const uint32_t> after);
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
  // The rest of a recording commit: completes the entry with the snapshot's
  // and the volume's entity lists and sizes, appends it, empties redo, trims
  // and counts the revision. plain_count: the cells the runs cover.
  void record(HistoryEntry entry, MetaSnap snap, uint64_t plain_count);

  std::deque<HistoryEntry> undo_;
  std::vector<HistoryEntry> redo_;
  uint64_t revision_ = 0;
  uint64_t last_changed_ = 0;
  bool history_trimmed_ = false;
};

}  // namespace brindlex
