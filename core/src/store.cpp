// The chunked block store, its save drain and the chunk blob.
//
// Chunk blob layout (all numbers little-endian):
//   "BXCK", version byte 1, key x/y/z (i16 each), palette count n (u16),
//   n x (u16 length, palette string bytes), layout byte (1 dense, else sparse),
//   dense: 4096 u16 slots (0 empty, else local index + 1) |
//   sparse: u16 count m, m x (u16 cell, u16 local index),
//   u16 block-entity count k, k x (u16 cell, u32 length B, B bytes of NBT).
#include "store.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/coding.h"
#include "platform/text.h"

namespace brindlex {

namespace {

constexpr size_t kSparseMax = 512;  // a sparse chunk at rest holds at most this many cells
constexpr size_t kCells = 4096;
constexpr uint32_t kUnused = UINT32_MAX;

// Puts a thread's scratch tables back in their between-calls state when an
// exception (an allocation that failed) leaves the scope that dirtied them,
// so the thread's next call does not read what this one left half done. The
// normal path cleans up at a cost it knows, only what it touched, and then
// dismisses the guard: this costs nothing there. `restore` must not throw.
template <class Restore>
class RestoreOnUnwind {
 public:
  explicit RestoreOnUnwind(Restore restore) : restore_(std::move(restore)) {}
  ~RestoreOnUnwind() {
    if (armed_) restore_();
  }
  RestoreOnUnwind(const RestoreOnUnwind&) = delete;
  RestoreOnUnwind& operator=(const RestoreOnUnwind&) = delete;
  void dismiss() { armed_ = false; }

 private:
  Restore restore_;
  bool armed_ = true;
};

// Empties a table and gives its memory back, without allocating: after a
// failed allocation an emptied table is clean, and growing it again fills
// every entry afresh.
template <class T>
void release(std::vector<T>& table) noexcept {
  std::vector<T>().swap(table);
}

// The cell's block-entity data ends exactly as given: replaced, or removed.
void put_cell_nbt(Chunk& chunk, uint16_t cell, BlockData& nbt) {
  if (nbt) {
    chunk.nbt.insert_or_assign(cell, std::move(nbt));
  } else if (!chunk.nbt.empty()) {
    chunk.nbt.erase(cell);
  }
}

bool in_store_range(Pos p) {
  return p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < kStoreRange && p.y < kStoreRange && p.z < kStoreRange;
}

// Position of the cell in a chunk's sparse list: first entry not below cell.
std::vector<std::pair<uint16_t, uint16_t>>::iterator sparse_find(Chunk& chunk, uint16_t cell) {
  return std::lower_bound(chunk.sparse.begin(), chunk.sparse.end(), cell,
                          [](const std::pair<uint16_t, uint16_t>& e, uint16_t c) { return e.first < c; });
}
std::vector<std::pair<uint16_t, uint16_t>>::const_iterator sparse_find(const Chunk& chunk, uint16_t cell) {
  return std::lower_bound(chunk.sparse.begin(), chunk.sparse.end(), cell,
                          [](const std::pair<uint16_t, uint16_t>& e, uint16_t c) { return e.first < c; });
}

#if defined(__x86_64__)
// slots[c] = table[indices[c]] for the cells of a chunk, 64 at a time: two
// two-register byte permutes cover the 256 entries, the index's top bit picks
// between them.
#define BX_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))
BX_VBMI void translate_cells_vbmi(const uint8_t* indices, const uint8_t* table, uint16_t* slots) {
  const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
  for (size_t c = 0; c < kCells; c += 64) {
    const __m512i v = _mm512_loadu_si512(indices + c);
    const __m512i lo = _mm512_permutex2var_epi8(t0, v, t1);
    const __m512i hi = _mm512_permutex2var_epi8(t2, v, t3);
    const __m512i s = _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), lo, hi);
    _mm512_storeu_si512(slots + c, _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, s, 0)));
    _mm512_storeu_si512(slots + c + 32, _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, s, 1)));
  }
}
#undef BX_VBMI
bool can_translate_cells() {
  static const bool ok = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  return ok;
}
#else
void translate_cells_vbmi(const uint8_t*, const uint8_t*, uint16_t*) {}
bool can_translate_cells() { return false; }
#endif

// The global id stored at a cell, 0 when empty.
uint32_t global_at(const Chunk& chunk, uint16_t cell) {
  uint32_t local;
  if (chunk.is_dense()) {
    uint16_t slot = chunk.dense[cell];
    if (slot == 0) return 0;
    local = slot - 1u;
  } else {
    auto it = sparse_find(chunk, cell);
    if (it == chunk.sparse.end() || it->first != cell) return 0;
    local = it->second;
  }
  return local < chunk.palette.size() ? chunk.palette[local] : 0;
}

void to_dense(Chunk& chunk) {
  chunk.dense.assign(kCells, 0);
  for (auto [cell, local] : chunk.sparse) chunk.dense[cell] = uint16_t(local + 1);
  release(chunk.sparse);
}

// Drops local palette entries that no cell other than `skip_cell` uses and
// renumbers the slots. The slot of skip_cell is left stale: the caller
// overwrites it at once.
void compact_local_palette(Chunk& chunk, uint16_t skip_cell) {
  std::vector<uint32_t> remap(chunk.palette.size(), kUnused);
  auto use = [&](uint16_t cell, uint32_t local) {
    if (cell != skip_cell && local < remap.size()) remap[local] = 0;
  };
  if (chunk.is_dense()) {
    for (uint32_t c = 0; c < kCells; ++c)
      if (chunk.dense[c] != 0) use(uint16_t(c), chunk.dense[c] - 1u);
  } else {
    for (auto [cell, local] : chunk.sparse) use(cell, local);
  }
  std::vector<uint32_t> kept;
  for (size_t i = 0; i < remap.size(); ++i) {
    if (remap[i] == kUnused) continue;
    remap[i] = uint32_t(kept.size());
    kept.push_back(chunk.palette[i]);
  }
  auto renumber = [&](uint16_t cell, uint32_t local) -> uint32_t {
    if (cell == skip_cell || local >= remap.size() || remap[local] == kUnused) return local;
    return remap[local];
  };
  if (chunk.is_dense()) {
    for (uint32_t c = 0; c < kCells; ++c)
      if (chunk.dense[c] != 0) chunk.dense[c] = uint16_t(renumber(uint16_t(c), chunk.dense[c] - 1u) + 1);
  } else {
    for (auto& e : chunk.sparse) e.second = uint16_t(renumber(e.first, e.second));
  }
  chunk.palette = std::move(kept);
}

}  // namespace

// ---------------------------------------------------------------------------
// Storability

namespace {

// A bound on what the NBT writer makes of a value, for the common case of
// small block data: false when the value might not be written at all (mixed
// lists, strings that may pass the writer's length field, deep nesting,
// arrays past their count field), so that the writer itself decides. A
// string takes at most twice its bytes once encoded (NUL as two bytes, four
// bytes as six).
bool write_bound(const NbtValue& v, uint32_t depth, uint64_t& bytes);

bool write_bound(const NbtCompound& c, uint32_t depth, uint64_t& bytes) {
  for (const auto& [name, value] : c) {
    if (2 * name.size() > kNbtMaxStringBytes) return false;
    bytes += 3 + 2 * name.size();
    if (!write_bound(value, depth, bytes)) return false;
  }
  bytes += 1;
  return true;
}

bool write_bound(const NbtValue& v, uint32_t depth, uint64_t& bytes) {
  static constexpr uint8_t kNumber[] = {1, 2, 4, 8, 4, 8};
  if (v.v.index() < 6) {
    bytes += kNumber[v.v.index()];
    return true;
  }
  if (const auto* s = v.string()) {
    if (2 * s->size() > kNbtMaxStringBytes) return false;
    bytes += 2 + 2 * s->size();
    return true;
  }
  if (const auto* c = v.compound()) return depth < kNbtMaxDepth && write_bound(*c, depth + 1, bytes);
  if (const auto* l = v.list()) {
    if (depth >= kNbtMaxDepth || l->size() > size_t{INT32_MAX}) return false;
    bytes += 5;
    for (const auto& e : *l) {
      if (e.v.index() != l->front().v.index() || !write_bound(e, depth + 1, bytes)) return false;
    }
    return true;
  }
  size_t count = 0, width = 0;
  if (const auto* a = v.get_if<std::vector<int8_t>>()) count = a->size(), width = 1;
  if (const auto* a = v.get_if<std::vector<int32_t>>()) count = a->size(), width = 4;
  if (const auto* a = v.get_if<std::vector<int64_t>>()) count = a->size(), width = 8;
  if (count > size_t{INT32_MAX}) return false;
  bytes += 4 + count * width;
  return true;
}

}  // namespace

Result<void> check_storable(const BlockState& state, const NbtCompound* nbt) {
  // The palette string is the id, and per property its key, value, '=' and
  // ',' or a bracket; it is made only when that might be too long.
  size_t text_bound = state.id.size() + 2;
  for (const auto& [k, v] : state.properties) text_bound += k.size() + v.size() + 2;
  if (text_bound > kMaxPaletteStringBytes) {
    std::string text = state.palette_string();
    if (text.size() > kMaxPaletteStringBytes) {
      return CoreError::msg(
          fmt::format("the block state {} is {} bytes long; a saved block state holds at most {}",
                      shorten_id(text), text.size(), kMaxPaletteStringBytes));
    }
  }
  // Small block data is bounded without writing it out.
  uint64_t bound = 3;
  if (nbt != nullptr && write_bound(*nbt, 0, bound) && bound <= kMaxBlockDataBytes) return {};
  if (nbt != nullptr) {
    auto bytes = write_nbt(*nbt, "");
    if (!bytes.ok()) {
      return CoreError::msg(
          fmt::format("the block data of {} cannot be saved: {}", shorten_id(state.id), bytes.error()));
    }
    if (bytes->size() > kMaxBlockDataBytes) {
      return CoreError::msg(fmt::format("the block data of {} is {} bytes; saved block data holds at most {}",
                                        shorten_id(state.id), bytes->size(), kMaxBlockDataBytes));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// BlockStore: writes

BlockStore::BlockStore() {
  palette_.push_back(BlockState{"minecraft:air", {}});
  material_of_.push_back(kNoMaterial);
}

const Chunk* BlockStore::find_chunk(ChunkKey key) const {
  const CacheEntry& e = cache_.at(key);
  if (e.tag == tag_of(key)) return e.chunk;
  auto it = chunks_.find(key);
  return it == chunks_.end() ? nullptr : &it->second;
}

void BlockStore::mark_dirty(ChunkKey key, CacheEntry& entry) {
  if (entry.dirty) return;
  removed_.erase(key);
  dirty_.insert(key);
  entry.dirty = true;
}

uint32_t BlockStore::local_index(CacheEntry& entry, uint32_t id, uint16_t cell) {
  if (entry.local_id == id) return entry.local_index;
  Chunk& chunk = *entry.chunk;
  auto found = std::find(chunk.palette.begin(), chunk.palette.end(), id);
  uint32_t local;
  if (found != chunk.palette.end()) {
    local = uint32_t(found - chunk.palette.begin());
  } else {
    if (chunk.palette.size() >= kMaxLocalPalette) compact_local_palette(chunk, cell);
    local = uint32_t(chunk.palette.size());
    chunk.palette.push_back(id);
  }
  entry.local_id = id;
  entry.local_index = local;
  return local;
}

std::optional<uint32_t> BlockStore::find_interned(const BlockState& state) const {
  auto it = index_.find(state);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

uint32_t BlockStore::intern(const BlockState& state) {
  if (last_interned_ != 0 && palette_[last_interned_] == state) return last_interned_;
  auto it = index_.find(state);
  if (it != index_.end()) {
    last_interned_ = it->second;
    return it->second;
  }
  uint32_t id = uint32_t(palette_.size());
  palette_.push_back(state);
  index_.emplace(state, id);
  uint32_t slot = kNoMaterial;
  if (!state.air()) {
    auto [ms, added] = material_slot_.try_emplace(state.id, uint32_t(material_names_.size()));
    if (added) {
      material_names_.push_back(state.id);
      material_counts_.push_back(0);
    }
    slot = ms->second;
  }
  material_of_.push_back(slot);
  last_interned_ = id;
  return id;
}

void BlockStore::bump_material(uint32_t id) {
  if (id >= material_of_.size() || material_of_[id] == kNoMaterial) return;
  uint64_t& n = material_counts_[material_of_[id]];
  if (n > 0) --n;
}

bool BlockStore::set_cell_slow(Pos p, uint32_t id, BlockData& nbt, bool check_limit) {
  // Only real, non-air palette entries are stored; anything else clears.
  if (id >= material_of_.size() || material_of_[id] == kNoMaterial) id = 0;
  const ChunkKey key = ChunkKey::of(p);
  const uint16_t cell = cell_index(p);
  CacheEntry& entry = cache_.at(key);
  auto hint = chunks_.end();
  bool have_hint = false;
  if (entry.tag != tag_of(key)) {
    hint = chunks_.lower_bound(key);
    have_hint = true;
    Chunk* found = (hint != chunks_.end() && hint->first == key) ? &hint->second : nullptr;
    entry = CacheEntry{tag_of(key), found, 0, 0, false};
  }
  Chunk* chunk = entry.chunk;

  const uint32_t old = chunk != nullptr ? global_at(*chunk, cell) : 0;
  if (old == id) {
    if (chunk != nullptr) put_cell_nbt(*chunk, cell, nbt);
    mark_dirty(key, entry);
    return true;
  }
  if (id != 0 && old == 0 && check_limit && count_ >= kBlockLimit) {
    limit_hit_ = true;
    return false;
  }
  if (old != 0) {
    if (count_ > 0) --count_;
    bump_material(old);
  }

  if (id == 0) {
    // Clearing an occupied cell; the chunk exists because old != 0.
    if (chunk->is_dense()) {
      chunk->dense[cell] = 0;
    } else {
      chunk->sparse.erase(sparse_find(*chunk, cell));
    }
    if (chunk->count > 0) --chunk->count;
    if (!chunk->nbt.empty()) chunk->nbt.erase(cell);
    if (chunk->count == 0) {
      chunks_.erase(key);
      entry = CacheEntry{};
      dirty_.erase(key);
      removed_.insert(key);
    } else {
      mark_dirty(key, entry);
    }
    return true;
  }

  ++count_;
  ++material_counts_[material_of_[id]];
  if (chunk == nullptr) {
    if (!have_hint) hint = chunks_.lower_bound(key);
    auto it = chunks_.emplace_hint(hint, key, Chunk{});
    chunk = &it->second;
    entry.chunk = chunk;  // the key stays cached, and so does its dirty flag
    entry.local_id = 0;
  }
  const uint32_t local = local_index(entry, id, cell);
  if (chunk->is_dense()) {
    uint16_t& slot = chunk->dense[cell];
    if (slot == 0) ++chunk->count;
    slot = uint16_t(local + 1);
  } else {
    auto it = sparse_find(*chunk, cell);
    if (it != chunk->sparse.end() && it->first == cell) {
      it->second = uint16_t(local);
    } else {
      size_t before = chunk->sparse.size();
      chunk->sparse.insert(it, {cell, uint16_t(local)});
      ++chunk->count;
      if (before >= kSparseMax) to_dense(*chunk);
    }
  }
  put_cell_nbt(*chunk, cell, nbt);
  mark_dirty(key, entry);
  return true;
}

CoreError BlockStore::limit_error() const {
  return CoreError::msg(fmt::format("this build already has {} blocks, and the limit is {}", count_, kBlockLimit));
}

void BlockStore::restore(Pos p, uint32_t id, BlockData nbt) {
  if (id != 0 && id < palette_.size()) {
    (void)set_cell(p, id, std::move(nbt), false);
  } else {
    (void)set_cell(p, 0, std::nullopt, false);
  }
}

void BlockStore::set_nbt(Pos p, NbtCompound nbt) {
  if (!in_store_range(p)) return;
  const ChunkKey key = ChunkKey::of(p);
  const uint16_t cell = cell_index(p);
  auto it = chunks_.find(key);
  if (it == chunks_.end() || global_at(it->second, cell) == 0) return;
  it->second.nbt.insert_or_assign(cell, std::move(nbt));
  removed_.erase(key);
  dirty_.insert(key);
}

Result<void> BlockStore::ensure_capacity(uint64_t n) const {
  if (n == 0) return {};
  uint64_t total = count_ + n < count_ ? UINT64_MAX : count_ + n;
  if (total > kBlockLimit) {
    return CoreError::msg(fmt::format("this build would have more than {} blocks, which is the limit", kBlockLimit));
  }
  return {};
}

// ---------------------------------------------------------------------------
// BlockStore: reads

std::pair<uint32_t, std::optional<NbtCompound>> BlockStore::snapshot(Pos p) const {
  if (!in_store_range(p)) return {0, std::nullopt};
  const Chunk* chunk = find_chunk(ChunkKey::of(p));
  if (chunk == nullptr) return {0, std::nullopt};
  const uint16_t cell = cell_index(p);
  uint32_t id = global_at(*chunk, cell);
  if (id == 0) return {0, std::nullopt};
  if (chunk->nbt.empty()) return {id, std::nullopt};
  auto it = chunk->nbt.find(cell);
  if (it == chunk->nbt.end()) return {id, std::nullopt};
  return {id, *it->second};
}

std::optional<PlacedBlock> BlockStore::get(Pos p) const {
  auto [id, nbt] = snapshot(p);
  if (id == 0 || id >= palette_.size()) return std::nullopt;
  return PlacedBlock{palette_[id], std::move(nbt)};
}

std::optional<uint32_t> BlockStore::id_at(Pos p) const {
  if (!in_store_range(p)) return std::nullopt;
  const Chunk* chunk = find_chunk(ChunkKey::of(p));
  if (chunk == nullptr) return std::nullopt;
  uint32_t id = global_at(*chunk, cell_index(p));
  if (id == 0) return std::nullopt;
  return id;
}

const NbtCompound* BlockStore::nbt_at(Pos p) const {
  if (!in_store_range(p)) return nullptr;
  const Chunk* chunk = find_chunk(ChunkKey::of(p));
  if (chunk == nullptr || chunk->nbt.empty()) return nullptr;
  const uint16_t cell = cell_index(p);
  if (global_at(*chunk, cell) == 0) return nullptr;
  auto it = chunk->nbt.find(cell);
  return it == chunk->nbt.end() ? nullptr : it->second.get();
}

void BlockStore::for_each_cell(const std::function<void(Pos, uint32_t, const NbtCompound*)>& f) const {
  for_each_cell_fast(f);
}

StoreIter BlockStore::iter() const { return StoreIter(*this); }

std::vector<Pos> BlockStore::keys() const {
  std::vector<Pos> out;
  out.reserve(count_);
  for_each_cell_fast([&](Pos p, uint32_t, const NbtCompound*) { out.push_back(p); });
  return out;
}

std::vector<PlacedBlock> BlockStore::values() const {
  std::vector<PlacedBlock> out;
  out.reserve(count_);
  for_each_cell_fast([&](Pos, uint32_t id, const NbtCompound* nbt) {
    out.push_back(PlacedBlock{palette_[id], nbt ? std::optional<NbtCompound>(*nbt) : std::nullopt});
  });
  return out;
}

std::map<std::string, uint64_t> BlockStore::materials() const {
  std::map<std::string, uint64_t> out;
  for (size_t slot = 0; slot < material_counts_.size(); ++slot)
    if (material_counts_[slot] > 0) out.emplace(material_names_[slot], material_counts_[slot]);
  return out;
}

StoreIter::StoreIter(const BlockStore& store) : store_(&store) {
  keys_.reserve(store.chunks().size());
  for (const auto& entry : store.chunks()) keys_.push_back(entry.first);
}

std::optional<std::pair<Pos, PlacedBlock>> StoreIter::next() {
  const auto& palette = store_->palette();
  while (chunk_ < keys_.size()) {
    if (cell_ >= kCells) {
      ++chunk_;
      cell_ = 0;
      continue;
    }
    // The chunk is looked up afresh on every call, so the store may change
    // between calls; a chunk that vanished is passed over.
    auto it = store_->chunks().find(keys_[chunk_]);
    if (it == store_->chunks().end()) {
      ++chunk_;
      cell_ = 0;
      continue;
    }
    const Chunk& chunk = it->second;
    while (cell_ < kCells) {
      uint16_t cell = uint16_t(cell_++);
      uint32_t id = global_at(chunk, cell);
      if (id == 0 || id >= palette.size()) continue;
      std::optional<NbtCompound> nbt;
      if (!chunk.nbt.empty()) {
        auto n = chunk.nbt.find(cell);
        if (n != chunk.nbt.end()) nbt = *n->second;
      }
      return std::pair<Pos, PlacedBlock>{cell_pos(keys_[chunk_], cell), PlacedBlock{palette[id], std::move(nbt)}};
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Save drain

DrainedSave BlockStore::drain_for_save() {
  DrainedSave out;
  ChunkKeySet dirty = std::move(dirty_);
  ChunkKeySet removed = std::move(removed_);
  dirty_ = ChunkKeySet{};
  removed_ = ChunkKeySet{};
  cache_.forget_dirty();

  ChunkKeySet changed_keys;
  out.drained.reserve(dirty.size() + removed.size());
  for (const ChunkKey& key : dirty) {
    auto it = chunks_.find(key);
    if (it != chunks_.end()) {
      out.changed.emplace_back(key, it->second);
      changed_keys.insert(key);
    }
    out.drained.push_back(key);
  }
  for (const ChunkKey& key : removed) out.drained.push_back(key);
  out.unchanged.reserve(chunks_.size() - changed_keys.size());
  for (const auto& entry : chunks_)
    if (!changed_keys.contains(entry.first)) out.unchanged.push_back(entry.first);
  out.palette = palette_;
  return out;
}

void BlockStore::redirty(std::span<const ChunkKey> keys) {
  cache_.forget_dirty();
  for (const ChunkKey& key : keys) {
    if (chunks_.contains(key)) {
      removed_.erase(key);
      dirty_.insert(key);
    } else {
      dirty_.erase(key);
      removed_.insert(key);
    }
  }
}

SavePlan DrainedSave::encode() && {
  SavePlan plan;
  ChunkKeySet changed_keys;
  for (const auto& entry : changed) changed_keys.insert(entry.first);
  ChunkKeySet listed;
  for (const ChunkKey& key : drained) {
    if (changed_keys.contains(key) || !listed.insert(key).second) continue;
    plan.removed.push_back(key);
  }
  plan.chunks.reserve(changed.size());
  for (const auto& [key, chunk] : changed) plan.chunks.push_back(SavedChunk{key, encode_chunk(palette, key, chunk)});
  plan.unchanged = std::move(unchanged);
  palette.clear();
  changed.clear();
  return plan;
}

// ---------------------------------------------------------------------------
// Chunk blob: writing


// Writes only the local palette entries that cells use, renumbered in their
// old order, so a blob never carries more than 4096 entries. Cells whose entry
// cannot be saved (empty, unknown or air global id, a palette string too long
// for its length field) are written as empty, and block-entity data is written
// only for written cells and only when it serialises within the reader's
// bound: whatever the chunk holds, the blob loads back.
std::vector<uint8_t> encode_chunk(std::span<const BlockState> palette, ChunkKey key, const Chunk& chunk) {
  const size_t n_local = chunk.palette.size();
  // Which local entries cells use.
  std::vector<uint8_t> used(n_local, 0);
  bool stray_slot = false;  // a slot naming no local entry
  if (chunk.is_dense()) {
    const size_t slots = std::min(chunk.dense.size(), kCells);
    for (size_t c = 0; c < slots; ++c) {
      uint32_t v = chunk.dense[c];
      if (v == 0) continue;
      if (v - 1 < n_local) {
        used[v - 1] = 1;
      } else {
        stray_slot = true;
      }
    }
  } else {
    // Only what the sparse pass below writes: one entry per cell index.
    std::vector<uint8_t> seen(kCells, 0);
    for (auto [cell, local] : chunk.sparse) {
      if (cell >= kCells || seen[cell]) continue;
      seen[cell] = 1;
      if (local < n_local) used[local] = 1;
    }
  }

  // New local numbering and the entries' palette strings.
  std::vector<uint32_t> remap(n_local, kUnused);
  std::vector<std::string> strings;
  bool identity = !stray_slot;
  for (size_t i = 0; i < n_local; ++i) {
    if (!used[i]) {
      identity = false;
      continue;
    }
    uint32_t g = chunk.palette[i];
    if (g == 0 || g >= palette.size() || palette[g].air()) {
      identity = false;
      continue;
    }
    std::string text = palette[g].palette_string();
    if (text.size() > kMaxPaletteStringBytes) {
      identity = false;
      continue;
    }
    remap[i] = uint32_t(strings.size());
    strings.push_back(std::move(text));
  }

  std::vector<uint8_t> out;
  size_t strings_bytes = 0;
  for (const auto& s : strings) strings_bytes += 2 + s.size();
  out.reserve(13 + strings_bytes + 1 + (chunk.is_dense() ? 2 * kCells : 2 + 4 * chunk.sparse.size()) + 2);

  put_bytes(out, "BXCK", 4);
  put_u8(out, 1);
  put_u16(out, uint16_t(key.x));
  put_u16(out, uint16_t(key.y));
  put_u16(out, uint16_t(key.z));
  put_u16(out, uint16_t(strings.size()));
  for (const auto& s : strings) {
    put_u16(out, uint16_t(s.size()));
    put_bytes(out, s.data(), s.size());
  }

  // The written local index of each written cell, for the block-entity pass.
  auto written_local = [&](uint16_t cell) -> uint32_t {
    if (cell >= kCells) return kUnused;
    uint32_t local;
    if (chunk.is_dense()) {
      if (cell >= chunk.dense.size() || chunk.dense[cell] == 0) return kUnused;
      local = chunk.dense[cell] - 1u;
    } else {
      auto it = sparse_find(chunk, cell);
      if (it == chunk.sparse.end() || it->first != cell) return kUnused;
      local = it->second;
    }
    return local < n_local ? remap[local] : kUnused;
  };

  if (chunk.is_dense()) {
    put_u8(out, 1);
    const size_t at = out.size();
    out.resize(at + 2 * kCells, 0);
    uint8_t* dst = out.data() + at;
    if (identity && chunk.dense.size() == kCells && std::endian::native == std::endian::little) {
      std::memcpy(dst, chunk.dense.data(), 2 * kCells);
    } else {
      const size_t slots = std::min(chunk.dense.size(), kCells);
      for (size_t c = 0; c < slots; ++c) {
        uint32_t v = chunk.dense[c];
        uint32_t w = (v == 0 || v - 1 >= n_local || remap[v - 1] == kUnused) ? 0 : remap[v - 1] + 1;
        dst[2 * c] = uint8_t(w);
        dst[2 * c + 1] = uint8_t(w >> 8);
      }
    }
  } else {
    put_u8(out, 0);
    const size_t count_at = out.size();
    put_u16(out, 0);
    // One entry per cell in ascending order, even if the list were malformed.
    std::vector<uint8_t> seen(kCells, 0);
    uint32_t m = 0;
    for (auto [cell, local] : chunk.sparse) {
      if (cell >= kCells || seen[cell] || local >= n_local || remap[local] == kUnused) continue;
      seen[cell] = 1;
      put_u16(out, cell);
      put_u16(out, uint16_t(remap[local]));
      ++m;
    }
    out[count_at] = uint8_t(m);
    out[count_at + 1] = uint8_t(m >> 8);
  }

  // Block-entity data in ascending cell order, so equal chunks give equal bytes.
  std::vector<uint16_t> cells;
  cells.reserve(chunk.nbt.size());
  for (const auto& entry : chunk.nbt)
    if (written_local(entry.first) != kUnused) cells.push_back(entry.first);
  std::sort(cells.begin(), cells.end());
  const size_t k_at = out.size();
  put_u16(out, 0);
  uint32_t k = 0;
  for (uint16_t cell : cells) {
    auto bytes = write_nbt(*chunk.nbt.at(cell), "");
    if (!bytes.ok() || bytes->size() > kMaxBlockDataBytes) continue;
    put_u16(out, cell);
    put_u32(out, uint32_t(bytes->size()));
    put_bytes(out, bytes->data(), bytes->size());
    ++k;
  }
  out[k_at] = uint8_t(k);
  out[k_at + 1] = uint8_t(k >> 8);
  return out;
}

// ---------------------------------------------------------------------------
// Chunk blob: reading

// The decoding pass: everything a blob says, validated, before any write.
struct DecodedChunk {
  ChunkKey key;
  std::vector<BlockState> palette;
  bool dense = false;
  std::vector<uint16_t> slots;                          // dense: 4096 raw slots, each checked
  std::vector<std::pair<uint16_t, uint16_t>> entries;   // sparse: (cell, local) in blob order
  std::map<uint16_t, NbtCompound> nbt;                  // last entry per cell wins
};

namespace {

constexpr size_t kMaxBlobEntries = 4096;
constexpr uint32_t kMaxBlobNbt = 1048576;

CoreError ended_early() { return CoreError::msg("autosave chunk ended early"); }


Result<DecodedChunk> decode_chunk(std::span<const uint8_t> blob) {
  if (blob.size() < 12 || std::memcmp(blob.data(), "BXCK", 4) != 0 || blob[4] != 1) {
    return CoreError::msg("autosave chunk is not a Brindlex chunk");
  }
  if (blob.size() == 12) return ended_early();
  LeReader r(blob, ended_early());
  r.seek(5);
  DecodedChunk d;
  BX_ASSIGN_OR_RETURN(uint16_t kx, r.read_u16());
  BX_ASSIGN_OR_RETURN(uint16_t ky, r.read_u16());
  BX_ASSIGN_OR_RETURN(uint16_t kz, r.read_u16());
  d.key = ChunkKey{int16_t(kx), int16_t(ky), int16_t(kz)};
  BX_ASSIGN_OR_RETURN(uint16_t n, r.read_u16());
  if (n > kMaxBlobEntries) return CoreError::msg("autosave chunk palette is too large");
  d.palette.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    BX_ASSIGN_OR_RETURN(std::string_view raw, r.read_str16());
    if (is_valid_utf8(raw)) {
      d.palette.push_back(BlockState::parse_palette(raw));
    } else {
      d.palette.push_back(BlockState::parse_palette(utf8_lossy(raw)));
    }
  }

  BX_ASSIGN_OR_RETURN(uint8_t layout, r.read_u8());
  if (layout == 1) {
    d.dense = true;
    if (n == 0) return CoreError::msg("autosave chunk is missing its palette");
    BX_ASSIGN_OR_RETURN(auto raw, r.read_bytes(2 * kCells));
    d.slots.resize(kCells);
    for (size_t c = 0; c < kCells; ++c) {
      uint16_t v = uint16_t(raw[2 * c] | (raw[2 * c + 1] << 8));
      if (v != 0 && v - 1u >= n) return CoreError::msg("autosave chunk palette index is out of range");
      d.slots[c] = v;
    }
  } else {
    BX_ASSIGN_OR_RETURN(uint16_t m, r.read_u16());
    if (m > kMaxBlobEntries) return CoreError::msg("autosave chunk is too large");
    d.entries.reserve(m);
    for (uint32_t i = 0; i < m; ++i) {
      BX_ASSIGN_OR_RETURN(uint16_t cell, r.read_u16());
      BX_ASSIGN_OR_RETURN(uint16_t local, r.read_u16());
      if (cell >= kCells || local >= n) return CoreError::msg("autosave chunk entry is out of range");
      d.entries.emplace_back(cell, local);
    }
  }

  BX_ASSIGN_OR_RETURN(uint16_t k, r.read_u16());
  if (k > kMaxBlobEntries) return CoreError::msg("autosave chunk has too much block data");
  for (uint32_t i = 0; i < k; ++i) {
    BX_ASSIGN_OR_RETURN(uint16_t cell, r.read_u16());
    BX_ASSIGN_OR_RETURN(uint32_t len, r.read_u32());
    if (len > kMaxBlobNbt || len > r.remaining()) return CoreError::msg("autosave block data is too large");
    BX_ASSIGN_OR_RETURN(auto bytes, r.read_bytes(len));
    auto compound = read_nbt(bytes, kNbtMaxSequence);
    if (!compound.ok()) return CoreError::nbt(std::move(compound).error());
    d.nbt.insert_or_assign(cell, std::move(compound).value());
  }
  return d;
}

}  // namespace

// A dense blob for a key that holds no chunk yet is built straight into a new
// chunk: the same cells, palette order and representation the cell-by-cell
// path would give, without a write per cell. Returns false (having written
// nothing but interned entries, which the other path interns in the same
// order) when the cells would pass the block limit.
bool BlockStore::apply_fresh_dense(const DecodedChunk& d) {
  const size_t n = d.palette.size();
  std::vector<uint32_t> global(n, kUnused);  // blob entry -> global id (0: air, not stored)
  std::vector<uint32_t> local(n, kUnused);   // blob entry -> new chunk's local index
  Chunk chunk;
  std::vector<uint32_t> per_local;  // cells per local entry
  uint32_t occupied = 0;
  for (size_t c = 0; c < kCells; ++c) {
    uint16_t v = d.slots[c];
    if (v == 0) continue;
    uint32_t b = v - 1u;
    if (global[b] == kUnused) global[b] = d.palette[b].air() ? 0 : intern(d.palette[b]);
    if (global[b] == 0) continue;
    if (local[b] == kUnused) {
      auto found = std::find(chunk.palette.begin(), chunk.palette.end(), global[b]);
      if (found == chunk.palette.end()) {
        local[b] = uint32_t(chunk.palette.size());
        chunk.palette.push_back(global[b]);
        per_local.push_back(0);
      } else {
        local[b] = uint32_t(found - chunk.palette.begin());
      }
    }
    ++per_local[local[b]];
    ++occupied;
  }
  if (occupied == 0) return true;
  if (count_ + occupied > kBlockLimit) return false;

  if (occupied > kSparseMax) {
    chunk.dense.assign(kCells, 0);
    for (size_t c = 0; c < kCells; ++c) {
      uint16_t v = d.slots[c];
      if (v != 0 && global[v - 1u] != 0) chunk.dense[c] = uint16_t(local[v - 1u] + 1);
    }
  } else {
    chunk.sparse.reserve(occupied);
    for (size_t c = 0; c < kCells; ++c) {
      uint16_t v = d.slots[c];
      if (v != 0 && global[v - 1u] != 0) chunk.sparse.emplace_back(uint16_t(c), uint16_t(local[v - 1u]));
    }
  }
  chunk.count = uint16_t(occupied);
  for (const auto& [cell, compound] : d.nbt) {
    uint16_t v = cell < kCells ? d.slots[cell] : 0;
    if (v != 0 && global[v - 1u] != 0) chunk.nbt.emplace(cell, compound);
  }
  for (size_t i = 0; i < chunk.palette.size(); ++i) material_counts_[material_of_[chunk.palette[i]]] += per_local[i];
  count_ += occupied;
  chunks_.emplace(d.key, std::move(chunk));
  removed_.erase(d.key);
  return true;
}

Result<ChunkKey> BlockStore::apply_saved_chunk(std::span<const uint8_t> blob,
                                               std::optional<ChunkKey> expected) {
  BX_ASSIGN_OR_RETURN(DecodedChunk d, decode_chunk(blob));
  if (expected && d.key != *expected) {
    return CoreError::msg(fmt::format("autosave chunk {},{},{} is in the file of chunk {},{},{}", d.key.x,
                                      d.key.y, d.key.z, expected->x, expected->y, expected->z));
  }
  cache_.reset();  // the shortcut below adds a chunk behind the cache's back
  const bool negative = d.key.x < 0 || d.key.y < 0 || d.key.z < 0;
  bool done = false;
  if (negative) {
    done = true;  // every cell lies outside the store's range
  } else if (d.dense && !chunks_.contains(d.key)) {
    done = apply_fresh_dense(d);
  }
  if (!done) {
    std::vector<uint32_t> global(d.palette.size(), kUnused);
    auto write = [&](uint16_t cell, uint16_t b) -> bool {
      if (global[b] == kUnused) global[b] = d.palette[b].air() ? 0 : intern(d.palette[b]);
      if (global[b] == 0) return true;  // air names no block
      BlockData nbt;
      auto it = d.nbt.find(cell);
      if (it != d.nbt.end()) {  // the first decoded cell of that index takes it
        nbt = std::move(it->second);
        d.nbt.erase(it);
      }
      return set_cell(cell_pos(d.key, cell), global[b], std::move(nbt), true);
    };
    bool ok = true;
    if (d.dense) {
      for (size_t c = 0; c < kCells && ok; ++c)
        if (d.slots[c] != 0) ok = write(uint16_t(c), uint16_t(d.slots[c] - 1));
    } else {
      for (size_t i = 0; i < d.entries.size() && ok; ++i) ok = write(d.entries[i].first, d.entries[i].second);
    }
    if (!ok) return limit_error();
  }
  dirty_.erase(d.key);
  cache_.reset();
  return d.key;
}

// ---------------------------------------------------------------------------
// Bulk fill of an empty chunk (file readers).

template <class T, class IdOf>
bool BlockStore::fill_chunk_from(ChunkKey key, const T* indices, size_t range, IdOf&& id_of) {
  if (key.x < 0 || key.y < 0 || key.z < 0 || chunks_.contains(key)) return false;
  // For this call only, reset before returning: the slot of each index met
  // (kUnresolved until met), and the local index + 1 of each global id, so
  // that two indices of one state share one local entry. Between calls
  // every entry is kUnresolved and 0, also after an exception, which drops
  // both tables.
  constexpr uint16_t kUnresolved = UINT16_MAX;
  thread_local std::vector<uint16_t> slot_of;
  thread_local std::vector<uint32_t> local_of;
  thread_local std::vector<T> met;
  thread_local std::vector<uint32_t> local_palette;  // copied to the chunk at its exact size
  RestoreOnUnwind tables_guard([] {
    release(slot_of);
    release(local_of);
  });
  if (slot_of.size() < range) slot_of.resize(range, kUnresolved);
  if (local_of.size() < palette_.size()) local_of.resize(palette_.size(), 0);
  met.clear();
  local_palette.clear();
  std::array<uint16_t, kCells> slots;
  std::array<uint32_t, kCells + 1> per_slot;  // cells per slot; entries past the palette unused
  per_slot[0] = 0;
  uint16_t* const slot_cache = slot_of.data();
  // Resolves an index met for the first time. Only real, non-air palette
  // entries are stored, as in set_cell; local entries follow first use.
  auto resolve = [&](T v) -> uint16_t {
    const uint32_t id = id_of(v);
    uint16_t slot = 0;
    if (id != 0 && id < material_of_.size() && material_of_[id] != kNoMaterial) {
      uint32_t& local = local_of[id];
      if (local == 0) {
        local_palette.push_back(id);
        local = uint32_t(local_palette.size());
        per_slot[local] = 0;
      }
      slot = uint16_t(local);
    }
    slot_cache[v] = slot;
    met.push_back(v);
    return slot;
  };
  if constexpr (sizeof(T) == 1) {
    if (can_translate_cells()) {
      // Byte indices (nearly every file) where the processor permutes bytes:
      // counted per index in four interleaved tables, so that runs of one
      // index do not wait on each other; the indices are resolved in order
      // of first appearance (the scan stops once all have appeared); then
      // every cell is translated through a byte table, 64 at a time, which
      // holds while each slot fits a byte. The tables are zero between
      // calls (an exception clears them whole): only the entries of
      // indices met are read and cleared.
      thread_local std::array<std::array<uint16_t, 256>, 4> lanes{};
      RestoreOnUnwind lanes_guard([] {
        for (auto& lane : lanes) lane.fill(0);
      });
      size_t left = 0;
      for (size_t c = 0; c < kCells; c += 4) {
        left += lanes[0][indices[c]]++ == 0;
        ++lanes[1][indices[c + 1]];
        ++lanes[2][indices[c + 2]];
        ++lanes[3][indices[c + 3]];
      }
      for (size_t v = 0; v < 256; ++v)
        left += lanes[0][v] == 0 && (lanes[1][v] | lanes[2][v] | lanes[3][v]) != 0;
      for (size_t c = 0; left > 0; ++c) {
        if (slot_cache[indices[c]] == kUnresolved) {
          resolve(indices[c]);
          --left;
        }
      }
      if (local_palette.size() < 256) {
        alignas(64) std::array<uint8_t, 256> table{};
        for (T v : met) table[v] = uint8_t(slot_cache[v]);
        translate_cells_vbmi(indices, table.data(), slots.data());
      } else {
        for (size_t c = 0; c < kCells; ++c) slots[c] = slot_cache[indices[c]];
      }
      for (T v : met) {
        per_slot[slot_cache[v]] += uint32_t(lanes[0][v]) + lanes[1][v] + lanes[2][v] + lanes[3][v];
        lanes[0][v] = lanes[1][v] = lanes[2][v] = lanes[3][v] = 0;
      }
      lanes_guard.dismiss();
    } else {
      // Elsewhere one pass over the cells takes each cell's slot from the
      // table, resolving an index where it first appears (so local entries
      // follow first use, as above), and counts the slots in four
      // interleaved tables. 256 indices make at most 256 local entries.
      std::array<std::array<uint16_t, 257>, 4> lanes{};
      auto take = [&](size_t c, std::array<uint16_t, 257>& lane) {
        const T v = indices[c];
        uint16_t slot = slot_cache[v];
        if (slot == kUnresolved) [[unlikely]]
          slot = resolve(v);
        slots[c] = slot;
        ++lane[slot];
      };
      for (size_t c = 0; c < kCells; c += 4) {
        take(c, lanes[0]);
        take(c + 1, lanes[1]);
        take(c + 2, lanes[2]);
        take(c + 3, lanes[3]);
      }
      for (size_t s = 0; s <= local_palette.size(); ++s)
        per_slot[s] = uint32_t(lanes[0][s]) + lanes[1][s] + lanes[2][s] + lanes[3][s];
    }
  } else {
    for (size_t c = 0; c < kCells; ++c) {
      const T v = indices[c];
      uint16_t slot = slot_cache[v];
      if (slot == kUnresolved) [[unlikely]]
        slot = resolve(v);
      slots[c] = slot;
      ++per_slot[slot];
    }
  }
  for (T v : met) slot_cache[v] = kUnresolved;
  for (uint32_t id : local_palette) local_of[id] = 0;
  tables_guard.dismiss();
  const uint32_t occupied = uint32_t(kCells) - per_slot[0];
  if (occupied == 0) return true;  // no cell is written
  if (count_ + occupied > kBlockLimit) return false;
  Chunk chunk;
  chunk.palette.assign(local_palette.begin(), local_palette.end());
  add_built_chunk(key, std::move(chunk), slots, occupied, per_slot.data() + 1);
  return true;
}

void BlockStore::add_built_chunk(ChunkKey key, Chunk&& chunk, const std::array<uint16_t, 4096>& slots,
                                 uint32_t occupied, const uint32_t* cells_per_local) {
  if (occupied > kSparseMax) {
    chunk.dense.assign(slots.begin(), slots.end());
  } else {
    chunk.sparse.reserve(occupied);
    for (size_t c = 0; c < kCells; ++c) {
      if (slots[c] != 0) chunk.sparse.emplace_back(uint16_t(c), uint16_t(slots[c] - 1));
    }
  }
  chunk.count = uint16_t(occupied);
  for (size_t i = 0; i < chunk.palette.size(); ++i)
    material_counts_[material_of_[chunk.palette[i]]] += cells_per_local[i];
  count_ += occupied;
  chunks_.emplace(key, std::move(chunk));
  cache_.at(key) = CacheEntry{};  // it may remember the key as empty
  removed_.erase(key);
  dirty_.insert(key);
}

bool BlockStore::fill_empty_chunk(ChunkKey key, std::span<const uint32_t, 4096> cells) {
  // Global ids outside the palette name nothing; they are read as 0.
  const uint32_t range = uint32_t(palette_.size());
  std::array<uint32_t, kCells> ids;
  for (size_t c = 0; c < kCells; ++c) ids[c] = cells[c] < range ? cells[c] : 0;
  return fill_chunk_from(key, ids.data(), range, [](uint32_t id) { return id; });
}

bool BlockStore::fill_empty_chunk(ChunkKey key, std::span<const uint8_t, 4096> indices,
                                  std::span<const uint32_t> ids) {
  return fill_chunk_from(key, indices.data(), ids.size(), [&](uint8_t v) { return ids[v]; });
}
bool BlockStore::fill_empty_chunk(ChunkKey key, std::span<const uint16_t, 4096> indices,
                                  std::span<const uint32_t> ids) {
  return fill_chunk_from(key, indices.data(), ids.size(), [&](uint16_t v) { return ids[v]; });
}
bool BlockStore::fill_empty_chunk(ChunkKey key, std::span<const uint32_t, 4096> indices,
                                  std::span<const uint32_t> ids) {
  return fill_chunk_from(key, indices.data(), ids.size(), [&](uint32_t v) { return ids[v]; });
}

// The writes of a chunk that holds no block yet, as set_cell would make them
// one by one: the local palette in order of first use, each cell the last
// write's id and data, sparse up to kSparseMax cells (no write clears a
// cell, so a chunk that passes it once stays past it).
bool BlockStore::write_fresh_chunk(ChunkKey key, std::span<CellWrite> writes) {
  if (key.x < 0 || key.y < 0 || key.z < 0 || chunks_.contains(key)) return false;
  std::array<uint64_t, kCells / 64> seen{};
  uint32_t occupied = 0;
  for (const CellWrite& w : writes) {
    if (w.cell >= kCells || w.id == 0 || w.id >= material_of_.size() || material_of_[w.id] == kNoMaterial)
      return false;
    uint64_t& bits = seen[w.cell >> 6];
    const uint64_t bit = uint64_t{1} << (w.cell & 63);
    occupied += (bits & bit) == 0;
    bits |= bit;
  }
  if (occupied == 0) return false;
  if (count_ + occupied > kBlockLimit) return false;
  // Local index + 1 of each global id, for this call only: 0 at every entry
  // between calls, also after an exception, which drops the table.
  thread_local std::vector<uint32_t> local_of;
  RestoreOnUnwind table_guard([] { release(local_of); });
  if (local_of.size() < palette_.size()) local_of.resize(palette_.size(), 0);
  Chunk chunk;
  std::array<uint16_t, kCells> slots{};
  std::vector<uint32_t> per_local;
  bool fits = true;
  for (CellWrite& w : writes) {
    uint32_t& local = local_of[w.id];
    if (local == 0) {
      if (chunk.palette.size() >= kMaxLocalPalette) {
        fits = false;  // a full local palette is compacted cell by cell
        break;
      }
      chunk.palette.push_back(w.id);
      per_local.push_back(0);
      local = uint32_t(chunk.palette.size());
    }
    uint16_t& slot = slots[w.cell];
    if (slot != 0) --per_local[slot - 1];
    slot = uint16_t(local);
    ++per_local[local - 1];
  }
  for (uint32_t id : chunk.palette) local_of[id] = 0;
  table_guard.dismiss();
  if (!fits) return false;
  // Each cell keeps the data of its last write; most writes have none.
  std::array<uint64_t, kCells / 64> with_data{};
  for (CellWrite& w : writes) {
    uint64_t& bits = with_data[w.cell >> 6];
    const uint64_t bit = uint64_t{1} << (w.cell & 63);
    if (w.nbt) {
      chunk.nbt.insert_or_assign(w.cell, std::move(w.nbt));
      bits |= bit;
    } else if (bits & bit) {
      chunk.nbt.erase(w.cell);
      bits &= ~bit;
    }
  }
  add_built_chunk(key, std::move(chunk), slots, occupied, per_local.data());
  return true;
}

void BlockStore::write_chunk(ChunkKey key, std::span<CellWrite> writes) {
  if (write_fresh_chunk(key, writes)) return;
  for (CellWrite& w : writes) (void)set_cell(cell_pos(key, w.cell), w.id, std::move(w.nbt), true);
}

// ---------------------------------------------------------------------------
// Whole-chunk clear (a resize cutting the build).

void BlockStore::remove_chunk(ChunkKey key) {
  auto it = chunks_.find(key);
  if (it == chunks_.end()) return;
  const Chunk& chunk = it->second;
  // Cells per local entry, so materials drop once per entry.
  std::vector<uint32_t> per_local(chunk.palette.size(), 0);
  uint64_t occupied = 0;
  auto take = [&](uint32_t local) {
    if (local >= per_local.size() || chunk.palette[local] == 0) return;
    ++per_local[local];
    ++occupied;
  };
  if (chunk.is_dense()) {
    for (uint16_t slot : chunk.dense)
      if (slot != 0) take(slot - 1u);
  } else {
    for (auto [cell, local] : chunk.sparse) take(local);
  }
  for (size_t i = 0; i < per_local.size(); ++i) {
    uint32_t id = chunk.palette[i];
    if (per_local[i] == 0 || id >= material_of_.size() || material_of_[id] == kNoMaterial) continue;
    uint64_t& n = material_counts_[material_of_[id]];
    n = n > per_local[i] ? n - per_local[i] : 0;
  }
  count_ = count_ > occupied ? count_ - occupied : 0;
  chunks_.erase(it);
  CacheEntry& entry = cache_.at(key);
  if (entry.tag == tag_of(key)) entry = CacheEntry{};
  dirty_.erase(key);
  removed_.insert(key);
}

}  // namespace brindlex
