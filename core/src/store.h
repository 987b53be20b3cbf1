// The chunked block store: 16 x 16 x 16 chunks that exist only where blocks
// are, a sorted cell list per chunk until it passes 512 cells and a flat slot
// array after that, all sharing one interned palette of block states.
//
// Invariants:
//  - palette[0] is "minecraft:air" and stands for the empty cell; entries are
//    never removed, reordered or merged.
//  - a chunk key is never in dirty and removed at once; a chunk present in the
//    map has at least one occupied cell; count is the sum of occupied cells.
//  - writes with the limit check never take count past kBlockLimit.
//  - every accepted write in range marks its chunk dirty, except the one that
//    empties a chunk, which marks it removed.
//  - every occupied cell names an entry of its chunk's local palette, and
//    that entry is a palette id that is not 0, not an air state and inside
//    the palette: air and unknown ids are never stored.
//  - a chunk's local palette holds distinct ids, at most kMaxLocalPalette.
// Not thread-safe: the owner serialises all access. Const members never
// write (not even the write cache), so concurrent readers of a store that
// nobody changes are safe.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "block.h"
#include "error.h"
#include "platform/nbt.h"

namespace brindlex {

inline constexpr uint64_t kBlockLimit = 16777216;
// Positions 0 to kStoreRange - 1 on each axis are accepted by the store.
inline constexpr int32_t kStoreRange = 524288;

struct ChunkKey {
  int16_t x = 0;
  int16_t y = 0;
  int16_t z = 0;
  // Ordered x, then y, then z, each signed.
  auto operator<=>(const ChunkKey&) const = default;
  static ChunkKey of(Pos p) {
    return ChunkKey{static_cast<int16_t>(p.x >> 4), static_cast<int16_t>(p.y >> 4),
                    static_cast<int16_t>(p.z >> 4)};
  }
};

// The packed key: the unordered containers reduce it modulo a prime bucket
// count, which spreads keys well while keys near each other along x stay in
// nearby buckets, so filling a region touches few cache lines of the table.
struct ChunkKeyHash {
  size_t operator()(const ChunkKey& k) const noexcept {
    return static_cast<size_t>((uint64_t(uint16_t(k.x))) | (uint64_t(uint16_t(k.y)) << 16) |
                               (uint64_t(uint16_t(k.z)) << 32));
  }
};

using ChunkKeySet = std::unordered_set<ChunkKey, ChunkKeyHash>;

// Cell index within a chunk: x fastest, then y, then z.
inline uint16_t cell_index(Pos p) { return uint16_t((p.x & 15) | ((p.y & 15) << 4) | ((p.z & 15) << 8)); }
inline Pos cell_pos(ChunkKey k, uint16_t cell) {
  return Pos{16 * k.x + (cell & 15), 16 * k.y + ((cell >> 4) & 15), 16 * k.z + (cell >> 8)};
}

// An immutable value shared by reference count, or nothing. Copies share the
// value and nothing changes it once it is made (EntityList, which owns its
// handle, writes only into a value no one else holds), so a copy costs a
// pointer whatever the value's size.
//
// Equality is T's own, value by value: two handles are equal when both are
// empty, or both hold values that compare equal. A value holding a NaN
// therefore equals nothing, not even itself; whether a value equals itself is
// worked out the first time it is asked and kept with the value, so comparing
// a handle with a copy of itself is cheap from then on.
template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(std::nullopt_t) {}
  // From a value moved in; copying a value in must be asked for explicitly,
  // so that `*handle` never turns silently into a second copy of the data.
  SharedValue(T&& value) : node_(std::make_shared<Node>(std::move(value))) {}
  explicit SharedValue(const T& value) : node_(std::make_shared<Node>(value)) {}
  SharedValue(std::optional<T> value) {
    if (value) node_ = std::make_shared<Node>(std::move(*value));
  }

  bool has_value() const { return node_ != nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  const T& operator*() const { return node_->value; }
  const T* operator->() const { return &node_->value; }
  const T* get() const { return node_ ? &node_->value : nullptr; }
  // A copy of the value, or none.
  std::optional<T> copy() const { return node_ ? std::optional<T>(node_->value) : std::nullopt; }
  // Whether both handles share one value (or are both empty).
  bool same_as(const SharedValue& other) const { return node_ == other.node_; }

  // The value for writing when this handle is its only holder, else null.
  // The caller must not keep the pointer past the next copy of the handle.
  T* sole_value() {
    if (!node_ || node_.use_count() != 1) return nullptr;
    node_->self_equal.store(kUnknown, std::memory_order_relaxed);
    return &node_->value;
  }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    if (a.node_ == b.node_) return !a.node_ || a.node_->equals_itself();
    if (!a.node_ || !b.node_) return false;
    return a.node_->value == b.node_->value;
  }
  friend bool operator==(const SharedValue& a, const T& b) { return a.node_ && a.node_->value == b; }
  friend bool operator==(const SharedValue& a, const std::optional<T>& b) { return b ? a == *b : !a.node_; }

 private:
  static constexpr int8_t kUnknown = -1;
  struct Node {
    T value;
    // Whether value == value: kUnknown until asked. Atomic because handles
    // on different threads (copies of one build) may ask at once.
    mutable std::atomic<int8_t> self_equal{kUnknown};
    explicit Node(T v) : value(std::move(v)) {}
    bool equals_itself() const {
      int8_t known = self_equal.load(std::memory_order_relaxed);
      if (known == kUnknown) {
        known = value == value ? 1 : 0;
        self_equal.store(known, std::memory_order_relaxed);
      }
      return known == 1;
    }
  };
  // Made as a mutable Node, so sole_value may write through it.
  std::shared_ptr<Node> node_;
};

// Block-entity data: one immutable compound shared by the store, the history
// and the clipboard, so moving, mirroring or recording a block copies a
// pointer, not its contents. Empty for a block without data.
using BlockData = SharedValue<NbtCompound>;

// One 16 x 16 x 16 chunk. Copies share the block-entity values, which never
// change, and copy everything else.
struct Chunk {
  std::vector<uint32_t> palette;                       // local palette: global ids
  std::vector<std::pair<uint16_t, uint16_t>> sparse;  // (cell, local index), ascending cell
  std::unordered_map<uint16_t, BlockData> nbt;        // block-entity data by cell, never empty handles
  std::vector<uint16_t> dense;                        // empty, or 4096 slots: 0 empty, else local index + 1
  uint16_t count = 0;                                 // occupied cells

  bool is_dense() const { return !dense.empty(); }
};

// A placed block: its state and optional block-entity data. Copies are deep.
struct PlacedBlock {
  BlockState state;
  std::optional<NbtCompound> nbt;
  bool operator==(const PlacedBlock&) const = default;
};

// What one save takes out of the store; owns copies, no reference into the store.
struct DrainedSave {
  std::vector<BlockState> palette;
  std::vector<std::pair<ChunkKey, Chunk>> changed;
  std::vector<ChunkKey> unchanged;  // ascending key order
  std::vector<ChunkKey> drained;    // drained dirty keys, then drained removed keys

  // The keys to put back with BlockStore::redirty when the save fails.
  std::vector<ChunkKey> fresh_keys() const { return drained; }
  // Consumes the drained copy.
  struct SavePlan encode() &&;
};

struct SavedChunk {
  ChunkKey key;
  std::vector<uint8_t> bytes;  // the BXCK blob
};

struct SavePlan {
  std::vector<SavedChunk> chunks;
  std::vector<ChunkKey> unchanged;
  std::vector<ChunkKey> removed;
};

// A chunk's local palette never holds more entries than a chunk has cells, so
// its slots fit 16 bits and every chunk blob stays readable.
inline constexpr size_t kMaxLocalPalette = 4096;
// What the chunk blob can carry: a palette string's length field is 16-bit,
// and the reader refuses block-entity documents above this many bytes.
inline constexpr size_t kMaxPaletteStringBytes = 65535;
inline constexpr size_t kMaxBlockDataBytes = 1048576;

// Whether a block can be saved and loaded back: refuses a state whose palette
// string is longer than kMaxPaletteStringBytes, and block-entity data that
// cannot be serialised or serialises to more than kMaxBlockDataBytes. Edit
// operations and file readers call it where blocks enter a build.
Result<void> check_storable(const BlockState& state, const NbtCompound* nbt);

// The chunk blob of one chunk; never fails.
std::vector<uint8_t> encode_chunk(std::span<const BlockState> palette, ChunkKey key, const Chunk& chunk);

class StoreIter;
struct DecodedChunk;  // the decoding pass of apply_saved_chunk

class BlockStore {
 public:
  BlockStore();

  // The one primitive that changes cells; false only when the limit refused the write.
  bool set_cell(Pos p, uint32_t id, BlockData nbt, bool check_limit);
  uint32_t intern(const BlockState& state);
  // The id the state is interned under, or none; the palette is left alone.
  std::optional<uint32_t> find_interned(const BlockState& state) const;
  // Interns and writes a non-air block with the limit check (dropped silently
  // at the limit, visible in limit_hit()); air or out of range clears the cell.
  void insert(Pos p, const PlacedBlock& block);
  Result<void> set_id(Pos p, uint32_t id, BlockData nbt);
  // Undo and redo: writes without the limit check.
  void restore(Pos p, uint32_t id, BlockData nbt);
  void set_nbt(Pos p, NbtCompound nbt);
  // Bulk write for file readers filling a new build: `cells` holds the global
  // id of each cell of the chunk at key (0: nothing to write there). When the
  // chunk holds no block yet and all its blocks fit under the block limit, the
  // effect equals set_cell with the limit check for every cell whose id is not
  // 0, in ascending cell order, and the result is true. Otherwise nothing changes and the result is
  // false: the caller writes cell by cell.
  bool fill_empty_chunk(ChunkKey key, std::span<const uint32_t, 4096> cells);
  // The same for readers that hold cells as indices into a file's palette:
  // cell c holds ids[indices[c]] (0: nothing to write there). Every index
  // must be below ids.size(). One lookup per distinct index, not per cell.
  bool fill_empty_chunk(ChunkKey key, std::span<const uint8_t, 4096> indices, std::span<const uint32_t> ids);
  bool fill_empty_chunk(ChunkKey key, std::span<const uint16_t, 4096> indices, std::span<const uint32_t> ids);
  bool fill_empty_chunk(ChunkKey key, std::span<const uint32_t, 4096> indices, std::span<const uint32_t> ids);
  // One write of write_chunk: a cell of the chunk, a global id and the
  // cell's block-entity data.
  struct CellWrite {
    uint16_t cell = 0;
    uint32_t id = 0;
    BlockData nbt;
  };
  // Bulk write for file readers: the effect of set_cell(cell_pos(key,
  // w.cell), w.id, w.nbt, true) for each write in order (the data is moved
  // from). A chunk that holds no block yet is built in one step when the
  // writes fit under the block limit.
  void write_chunk(ChunkKey key, std::span<CellWrite> writes);
  // Clears every cell of the chunk at key at once, with the effect of
  // set_cell(p, 0, none, false) on each of its occupied cells: the chunk is
  // deleted and its key moves to removed. A missing chunk: nothing happens.
  void remove_chunk(ChunkKey key);
  Result<void> ensure_capacity(uint64_t n) const;
  void bump_material(uint32_t id);

  std::optional<PlacedBlock> get(Pos p) const;
  std::pair<uint32_t, std::optional<NbtCompound>> snapshot(Pos p) const;
  std::optional<uint32_t> id_at(Pos p) const;
  // The block-entity data of a cell without copying it, or null.
  const NbtCompound* nbt_at(Pos p) const;

  // Chunk by chunk in key order, x fastest inside a chunk; no copies:
  // f(Pos, uint32_t global id, const NbtCompound* nbt_or_null).
  void for_each_cell(const std::function<void(Pos, uint32_t, const NbtCompound*)>& f) const;
  template <class F>
  void for_each_cell_fast(F&& f) const;  // defined below; same order, inlinable

  StoreIter iter() const;
  std::vector<Pos> keys() const;
  std::vector<PlacedBlock> values() const;

  const std::vector<BlockState>& palette() const { return palette_; }
  const std::map<ChunkKey, Chunk>& chunks() const { return chunks_; }
  const ChunkKeySet& dirty() const { return dirty_; }
  const ChunkKeySet& removed() const { return removed_; }
  // Placed blocks per block id (properties ignored), ascending id.
  std::map<std::string, uint64_t> materials() const;
  uint64_t count() const { return count_; }
  bool limit_hit() const { return limit_hit_; }

  // Save side.
  DrainedSave drain_for_save();
  // Returns the key the blob names (its cells may lie outside the store).
  // With `expected`, a blob that decodes but names another key is refused
  // before any cell is written.
  Result<ChunkKey> apply_saved_chunk(std::span<const uint8_t> blob,
                                     std::optional<ChunkKey> expected = std::nullopt);
  void redirty(std::span<const ChunkKey> keys);

 private:
  // Where recent writes went: a small direct-mapped table of chunk keys, so
  // a fill that crosses a row of chunks finds each chunk without a map
  // search and knows it is already dirty. Chunk pointers into the map stay
  // valid until that chunk is erased; erasing a chunk forgets its entry, and
  // drain, redirty and blob loading forget what they change. Copies and
  // moves start (and leave the source) with an empty table, so a store never
  // points into another store's map.
  struct CacheEntry {
    uint64_t tag = kNoTag;     // tag_of(key) of the cached key, kNoTag for none
    Chunk* chunk = nullptr;    // the chunk at that key, or null for none
    uint32_t local_id = 0;     // last global id looked up in chunk's palette, 0 for none;
                               // set only while dirty is
    uint32_t local_index = 0;  // its local index
    bool dirty = false;        // the key is known to be in dirty_ (and not in removed_)
  };
  static constexpr uint64_t kNoTag = UINT64_MAX;
  static uint64_t tag_of(ChunkKey k) {
    return uint64_t(uint16_t(k.x)) | (uint64_t(uint16_t(k.y)) << 16) | (uint64_t(uint16_t(k.z)) << 32);
  }
  struct WriteCache {
    static constexpr size_t kEntries = 64;
    std::array<CacheEntry, kEntries> entries{};

    WriteCache() = default;
    WriteCache(const WriteCache&) noexcept {}
    WriteCache(WriteCache&& other) noexcept { other.reset(); }
    WriteCache& operator=(const WriteCache&) noexcept {
      reset();
      return *this;
    }
    WriteCache& operator=(WriteCache&& other) noexcept {
      reset();
      other.reset();
      return *this;
    }
    CacheEntry& at(ChunkKey k) {
      return entries[(uint32_t(uint16_t(k.x)) + 7u * uint16_t(k.y) + 13u * uint16_t(k.z)) % kEntries];
    }
    const CacheEntry& at(ChunkKey k) const { return const_cast<WriteCache*>(this)->at(k); }
    void reset() { entries.fill(CacheEntry{}); }
    void forget_dirty() {
      for (auto& e : entries) {
        e.dirty = false;
        e.local_id = 0;
      }
    }
  };

  // The chunk at key for a read; never touches the cache (const reads stay
  // free of writes, so concurrent readers of an unchanging store are safe).
  const Chunk* find_chunk(ChunkKey key) const;
  // "this build already has {count} blocks, and the limit is {kBlockLimit}"
  CoreError limit_error() const;
  // set_cell past its fast path; entry is the key's cache entry.
  // nbt is moved from when it is stored.
  [[gnu::noinline]] bool set_cell_slow(Pos p, uint32_t id, BlockData& nbt, bool check_limit);
  // Moves key out of removed_ into dirty_; entry is the key's cache entry.
  void mark_dirty(ChunkKey key, CacheEntry& entry);
  // The local index of global id in entry's chunk, appended when absent;
  // keeps the local palette at most kMaxLocalPalette entries long by
  // dropping entries no other cell uses when it is full.
  uint32_t local_index(CacheEntry& entry, uint32_t id, uint16_t cell);
  // Writes a chunk decoded from a blob straight into an empty key; false when
  // the blob must take the cell-by-cell path instead.
  bool apply_fresh_dense(const DecodedChunk& decoded);
  // Puts a chunk built whole into a key that holds none: the cells of
  // `slots` (local index + 1, 0 for empty; `occupied` of them) in the form
  // set_cell leaves them, the counts and materials (cells_per_local, one per
  // local entry) raised, the key dirty.
  void add_built_chunk(ChunkKey key, Chunk&& chunk, const std::array<uint16_t, 4096>& slots,
                       uint32_t occupied, const uint32_t* cells_per_local);
  // write_chunk into a key that holds no chunk, in one step; false (nothing
  // changed) when it must go cell by cell instead.
  bool write_fresh_chunk(ChunkKey key, std::span<CellWrite> writes);
  // fill_empty_chunk with cell c holding id_of(indices[c]); slots resolve
  // each distinct index once (indices below `range`).
  template <class T, class IdOf>
  bool fill_chunk_from(ChunkKey key, const T* indices, size_t range, IdOf&& id_of);

  std::vector<BlockState> palette_;
  std::unordered_map<BlockState, uint32_t, BlockStateHash> index_;
  uint32_t last_interned_ = 0;  // palette id of the last intern() hit, 0 for none
  ChunkKeySet dirty_;
  ChunkKeySet removed_;
  std::map<ChunkKey, Chunk> chunks_;
  // Material counts are kept per material slot (one per block id without
  // properties); palette ids map to their slot, kNoMaterial for entries that
  // are never stored (entry 0 and any air state).
  static constexpr uint32_t kNoMaterial = UINT32_MAX;
  std::vector<uint32_t> material_of_;        // palette id -> material slot
  std::vector<std::string> material_names_;  // material slot -> block id
  std::unordered_map<std::string, uint32_t> material_slot_;
  std::vector<uint64_t> material_counts_;    // material slot -> placed blocks
  uint64_t count_ = 0;
  bool limit_hit_ = false;
  WriteCache cache_;
};

// Iteration yielding copies, in the store's order. Holds a copy of the chunk keys.
class StoreIter {
 public:
  explicit StoreIter(const BlockStore& store);
  std::optional<std::pair<Pos, PlacedBlock>> next();

 private:
  const BlockStore* store_;
  std::vector<ChunkKey> keys_;
  size_t chunk_ = 0;
  uint32_t cell_ = 0;
};

// Inline so that a fill's loop sees through it: the common case of a fill (a
// cached, dirty, dense chunk without block data, and the same state as the
// last write there) is handled here with the same effect as the general path
// in set_cell_slow. local_id is only ever a checked, storable id.
inline bool BlockStore::set_cell(Pos p, uint32_t id, BlockData nbt, bool check_limit) {
  if (p.x < 0 || p.y < 0 || p.z < 0 || p.x >= kStoreRange || p.y >= kStoreRange || p.z >= kStoreRange)
    return true;
  const ChunkKey key = ChunkKey::of(p);
  const CacheEntry& entry = cache_.at(key);
  if (entry.local_id == id && id != 0 && entry.tag == tag_of(key) && !nbt) {
    Chunk& c = *entry.chunk;  // local_id != 0 implies a chunk
    if (c.is_dense() && c.nbt.empty()) {
      uint16_t& slot = c.dense[cell_index(p)];
      const uint16_t want = uint16_t(entry.local_index + 1);
      if (slot == want) return true;
      if (slot == 0) {
        if (check_limit && count_ >= kBlockLimit) {
          limit_hit_ = true;
          return false;
        }
        ++count_;
        ++c.count;
      } else {
        uint64_t& old = material_counts_[material_of_[c.palette[slot - 1u]]];
        if (old > 0) --old;
      }
      ++material_counts_[material_of_[id]];
      slot = want;
      return true;
    }
  }
  return set_cell_slow(p, id, nbt, check_limit);
}

inline void BlockStore::insert(Pos p, const PlacedBlock& block) {
  if (!block.state.air() && p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < kStoreRange && p.y < kStoreRange &&
      p.z < kStoreRange) {
    (void)set_cell(p, intern(block.state), block.nbt, true);
  } else {
    (void)set_cell(p, 0, std::nullopt, false);
  }
}

inline Result<void> BlockStore::set_id(Pos p, uint32_t id, BlockData nbt) {
  if (id != 0 && id < material_of_.size() && material_of_[id] != kNoMaterial) {
    if (!set_cell(p, id, std::move(nbt), true)) return limit_error();
    return {};
  }
  (void)set_cell(p, 0, std::nullopt, false);  // outside the store's range this does nothing
  return {};
}

template <class F>
void BlockStore::for_each_cell_fast(F&& f) const {
  for (const auto& entry : chunks_) {
    // Named references, not a structured binding: clang 14 cannot capture one.
    const ChunkKey& key = entry.first;
    const Chunk& chunk = entry.second;
    const NbtCompound* none = nullptr;
    auto nbt_of = [&](uint16_t cell) -> const NbtCompound* {
      if (chunk.nbt.empty()) return none;
      auto it = chunk.nbt.find(cell);
      return it == chunk.nbt.end() ? none : it->second.get();
    };
    if (chunk.is_dense()) {
      for (uint32_t cell = 0; cell < 4096; ++cell) {
        uint16_t slot = chunk.dense[cell];
        if (slot == 0) continue;
        uint32_t id = chunk.palette[slot - 1];
        if (id == 0) continue;
        f(cell_pos(key, uint16_t(cell)), id, nbt_of(uint16_t(cell)));
      }
    } else {
      for (auto [cell, local] : chunk.sparse) {
        uint32_t id = chunk.palette[local];
        if (id == 0) continue;
        f(cell_pos(key, cell), id, nbt_of(cell));
      }
    }
  }
}

}  // namespace brindlex
