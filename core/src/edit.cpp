#include "edit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "registry.h"

namespace brindlex {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

bool in_store(Pos p) {
  return p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < kStoreRange && p.y < kStoreRange && p.z < kStoreRange;
}

bool inside_size(Pos p, Pos size) {
  return p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < size.x && p.y < size.y && p.z < size.z;
}

CoreError would_pass_limit() {
  return CoreError::msg(fmt::format("this build would have more than {} blocks, which is the limit", kBlockLimit));
}

// The block limit for `added` new blocks on top of what the store holds.
Result<void> check_added(const BlockStore& store, uint64_t added) {
  if (added != 0 && sat_add(store.count(), added) > kBlockLimit) return would_pass_limit();
  return {};
}

// Floor of a float coordinate, saturated into the signed 32-bit range; NaN is 0.
int32_t floor_sat(double d) {
  if (std::isnan(d)) return 0;
  double f = std::floor(d);
  if (f >= 2147483647.0) return INT32_MAX;
  if (f <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// The cell an entity stands in: its block position, else its position rounded down.
Pos entity_cell(const Entity& e) {
  if (e.block_pos) return *e.block_pos;
  return Pos{floor_sat(e.pos[0]), floor_sat(e.pos[1]), floor_sat(e.pos[2])};
}

struct CellRead {
  uint32_t id = 0;
  const NbtCompound* nbt = nullptr;
};

// A cell of a chunk as BlockStore::snapshot reads it, without copying its data.
CellRead read_chunk_cell(const Chunk& c, uint16_t cell) {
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
  const NbtCompound* nbt = nullptr;
  if (!c.nbt.empty()) {
    auto it = c.nbt.find(cell);
    if (it != c.nbt.end()) nbt = &it->second;
  }
  return {id, nbt};
}

CellRead read_cell(const BlockStore& store, Pos p) {
  if (!in_store(p)) return {};
  auto it = store.chunks().find(ChunkKey::of(p));
  if (it == store.chunks().end()) return {};
  return read_chunk_cell(it->second, cell_index(p));
}

// Reads cells without copying, remembering the last chunk it looked up. Any
// write to the store may delete a chunk, so a Reader must not be used across
// a write.
class Reader {
 public:
  explicit Reader(const BlockStore& store) : chunks_(store.chunks()) {}
  CellRead read(Pos p) {
    if (!in_store(p)) return {};
    ChunkKey k = ChunkKey::of(p);
    if (!have_ || !(k == key_)) {
      auto it = chunks_.find(k);
      chunk_ = it == chunks_.end() ? nullptr : &it->second;
      key_ = k;
      have_ = true;
    }
    if (chunk_ == nullptr) return {};
    return read_chunk_cell(*chunk_, cell_index(p));
  }

 private:
  const std::map<ChunkKey, Chunk>& chunks_;
  ChunkKey key_{};
  const Chunk* chunk_ = nullptr;
  bool have_ = false;
};

// Every stored block inside the box in the store's iteration order (chunk key
// order, x fastest inside a chunk): f(Pos, id, nbt or null).
template <class F>
void for_each_stored_in(const BlockStore& store, const Aabb& box, F&& f) {
  const auto& chunks = store.chunks();
  int32_t kx0 = box.min.x >> 4, kx1 = box.max.x >> 4;
  int32_t ky0 = box.min.y >> 4, ky1 = box.max.y >> 4;
  int32_t kz0 = box.min.z >> 4, kz1 = box.max.z >> 4;
  auto it = chunks.lower_bound(ChunkKey{static_cast<int16_t>(std::clamp(kx0, -32768, 32767)), INT16_MIN, INT16_MIN});
  for (; it != chunks.end(); ++it) {
    const ChunkKey& k = it->first;
    if (k.x > kx1) break;
    if (k.y < ky0 || k.y > ky1 || k.z < kz0 || k.z > kz1) continue;
    const Chunk& c = it->second;
    auto visit = [&](uint16_t cell, uint32_t local) {
      if (local >= c.palette.size()) return;
      uint32_t id = c.palette[local];
      if (id == 0) return;
      Pos p = cell_pos(k, cell);
      if (!box.contains(p)) return;
      const NbtCompound* nbt = nullptr;
      if (!c.nbt.empty()) {
        auto n = c.nbt.find(cell);
        if (n != c.nbt.end()) nbt = &n->second;
      }
      f(p, id, nbt);
    };
    if (c.is_dense()) {
      for (uint32_t cell = 0; cell < 4096; ++cell)
        if (c.dense[cell] != 0) visit(static_cast<uint16_t>(cell), c.dense[cell] - 1u);
    } else {
      for (auto [cell, local] : c.sparse) visit(cell, local);
    }
  }
}

// Cells sorted ascending by position (x, then y, then z). Dense sets of
// positions are placed by direct addressing; others are sorted.
template <class Cell>
void sort_by_pos(std::vector<Cell>& cells) {
  if (cells.size() < 2) return;
  if (std::is_sorted(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.pos < b.pos; })) return;
  Pos lo = cells[0].pos, hi = cells[0].pos;
  for (const Cell& c : cells) {
    lo = Pos{std::min(lo.x, c.pos.x), std::min(lo.y, c.pos.y), std::min(lo.z, c.pos.z)};
    hi = Pos{std::max(hi.x, c.pos.x), std::max(hi.y, c.pos.y), std::max(hi.z, c.pos.z)};
  }
  uint64_t rx = uint64_t(int64_t(hi.x) - lo.x) + 1, ry = uint64_t(int64_t(hi.y) - lo.y) + 1,
           rz = uint64_t(int64_t(hi.z) - lo.z) + 1;
  uint64_t span = sat_mul(sat_mul(rx, ry), rz);
  if (span <= std::max<uint64_t>(4 * cells.size(), 4096)) {
    std::vector<uint32_t> slot(span, kNone);
    bool unique = true;
    for (size_t i = 0; i < cells.size() && unique; ++i) {
      const Pos& p = cells[i].pos;
      uint64_t key = (uint64_t(int64_t(p.x) - lo.x) * ry + uint64_t(int64_t(p.y) - lo.y)) * rz +
                     uint64_t(int64_t(p.z) - lo.z);
      unique = slot[key] == kNone;
      slot[key] = static_cast<uint32_t>(i);
    }
    if (unique) {
      std::vector<Cell> out;
      out.reserve(cells.size());
      for (uint32_t i : slot)
        if (i != kNone) out.push_back(std::move(cells[i]));
      cells = std::move(out);
      return;
    }
  }
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.pos < b.pos; });
}

// Memo of Registry::normalize_new per input state, so a large paste or turn
// asks the registry once per distinct state.
struct Validated {
  bool done = false;
  std::optional<CoreError> error;
  BlockState state;
  uint32_t id = 0;  // interned id once the edit writes; 0 for air
};

Result<void> storable(const BlockState& state, const NbtCompound* nbt) { return check_storable(state, nbt); }

}  // namespace

// ---------------------------------------------------------------------------
// Noted

bool Noted::mark(Pos p) {
  if (!in_store(p)) return far_.insert(p).second;
  ChunkKey k = ChunkKey::of(p);
  if (last_bits_ == nullptr || !(k == last_key_)) {
    last_bits_ = &seen_[k];
    last_key_ = k;
  }
  uint16_t cell = cell_index(p);
  uint64_t bit = uint64_t{1} << (cell & 63);
  uint64_t& word = last_bits_->words[cell >> 6];
  if (word & bit) return false;
  word |= bit;
  return true;
}

bool Noted::seen(Pos p) const {
  if (!in_store(p)) return far_.count(p) != 0;
  auto it = seen_.find(ChunkKey::of(p));
  if (it == seen_.end()) return false;
  uint16_t cell = cell_index(p);
  return (it->second.words[cell >> 6] >> (cell & 63)) & 1;
}

void Noted::note_read(Pos p, uint32_t id, const NbtCompound* nbt) {
  if (!mark(p)) return;
  uint32_t n = kNoNbt;
  if (nbt != nullptr) {
    n = static_cast<uint32_t>(nbts_.size());
    nbts_.push_back(*nbt);
  }
  cells_.push_back(Cell{p, id, n});
}

void Noted::note(const BlockStore& store, Pos p) {
  if (seen(p)) return;
  CellRead c = read_cell(store, p);
  note_read(p, c.id, c.nbt);
}

// ---------------------------------------------------------------------------
// FillMode, budget, estimate

FillMode FillMode::parse(std::string_view word) {
  if (word == "hollow") return Hollow;
  if (word == "outline") return Outline;
  return Solid;
}

uint64_t parse_undo_budget(const char* text) {
  if (text == nullptr) return kDefaultUndoBudget;
  std::string_view s(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultUndoBudget;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultUndoBudget;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return kDefaultUndoBudget;
    v = v * 10 + d;
  }
  return v < kMinUndoBudget ? kDefaultUndoBudget : v;
}

namespace {
// Slots a list reserves for n entries: 4 at the first entry, doubling when full.
uint64_t reserved_slots(size_t n) {
  if (n == 0) return 0;
  return std::max<uint64_t>(4, std::bit_ceil(static_cast<uint64_t>(n)));
}
}  // namespace

uint64_t entry_bytes(const HistoryEntry& e) {
  uint64_t b = sat_mul(24, reserved_slots(e.runs.size()));
  b = sat_add(b, sat_mul(120, reserved_slots(e.nbt_changes.size())));
  for (const NbtChange& c : e.nbt_changes) {
    if (c.before_nbt) b = sat_add(b, sat_add(sat_mul(48, c.before_nbt->size()), 32));
    if (c.after_nbt) b = sat_add(b, sat_add(sat_mul(48, c.after_nbt->size()), 32));
  }
  b = sat_add(b, sat_mul(96, e.entities_before.size()));
  b = sat_add(b, sat_mul(96, e.entities_after.size()));
  return sat_add(b, 64);
}

// ---------------------------------------------------------------------------
// Document: history

Document::Document(Pos size) : volume(size), undo_budget(parse_undo_budget(std::getenv("BRINDLEX_UNDO_BUDGET"))) {}

uint64_t Document::history_bytes() const {
  uint64_t total = 0;
  for (const HistoryEntry& e : undo_) total = sat_add(total, e.estimated_bytes);
  for (const HistoryEntry& e : redo_) total = sat_add(total, e.estimated_bytes);
  return total;
}

void Document::commit(MetaSnap snap, Noted noted) {
  struct Plain {
    Pos pos;
    uint32_t before;
    uint32_t after;
  };
  std::vector<Plain> plain;
  std::vector<NbtChange> nbt_changes;
  {
    Reader reader(volume.store);
    for (const Noted::Cell& cell : noted.cells_) {
      CellRead now = reader.read(cell.pos);
      const NbtCompound* before_nbt = noted.nbt_of(cell);
      if (before_nbt == nullptr && now.nbt == nullptr) {
        if (cell.id != now.id) plain.push_back(Plain{cell.pos, cell.id, now.id});
        continue;
      }
      if (cell.id == now.id && before_nbt != nullptr && now.nbt != nullptr && *before_nbt == *now.nbt) continue;
      NbtChange change;
      if (before_nbt != nullptr) change.before_nbt = std::move(noted.nbts_[cell.nbt]);
      if (now.nbt != nullptr) change.after_nbt = *now.nbt;
      change.pos = cell.pos;
      change.before = cell.id;
      change.after = now.id;
      nbt_changes.push_back(std::move(change));
    }
  }

  bool same_meta = snap.size == volume.size && snap.entities == volume.entities;
  if (plain.empty() && nbt_changes.empty() && same_meta) {
    last_changed_ = 0;
    return;
  }

  auto row_order = [](const Plain& a, const Plain& b) {
    if (a.pos.y != b.pos.y) return a.pos.y < b.pos.y;
    if (a.pos.z != b.pos.z) return a.pos.z < b.pos.z;
    return a.pos.x < b.pos.x;
  };
  if (!std::is_sorted(plain.begin(), plain.end(), row_order)) std::sort(plain.begin(), plain.end(), row_order);

  HistoryEntry entry;
  for (const Plain& c : plain) {
    if (!entry.runs.empty()) {
      Run& last = entry.runs.back();
      int64_t end = std::min<int64_t>(int64_t(last.x) + last.len, INT32_MAX);
      if (c.pos.x == end && c.pos.y == last.y && c.pos.z == last.z && c.before == last.before &&
          c.after == last.after && last.len < UINT32_MAX) {
        ++last.len;
        continue;
      }
    }
    entry.runs.push_back(Run{c.pos.x, c.pos.y, c.pos.z, 1, c.before, c.after});
  }
  entry.nbt_changes = std::move(nbt_changes);
  entry.entities_before = std::move(snap.entities);
  entry.entities_after = volume.entities;
  entry.size_before = snap.size;
  entry.size_after = volume.size;
  entry.estimated_bytes = entry_bytes(entry);
  undo_.push_back(std::move(entry));

  last_changed_ = plain.size() + undo_.back().nbt_changes.size();
  redo_.clear();

  bool trimmed = false;
  while (undo_.size() > kHistoryEntryLimit) {
    undo_.pop_front();
    trimmed = true;
  }
  while (undo_.size() >= 2 && history_bytes() > undo_budget) {
    undo_.pop_front();
    trimmed = true;
  }
  history_trimmed_ = trimmed;
  ++revision_;
}

void apply_history(Document& doc, const HistoryEntry& entry, bool backwards) {
  Volume& v = doc.volume;
  v.size = backwards ? entry.size_before : entry.size_after;
  v.entities = backwards ? entry.entities_before : entry.entities_after;
  BlockStore& store = v.store;
  for (const Run& r : entry.runs) {
    uint32_t id = backwards ? r.before : r.after;
    for (uint32_t i = 0; i < r.len; ++i) {
      int64_t x = int64_t(r.x) + i;
      if (x > INT32_MAX) break;
      Pos p{static_cast<int32_t>(x), r.y, r.z};
      if (!inside_size(p, v.size))
        store.set_cell(p, 0, std::nullopt, false);
      else
        store.restore(p, id, std::nullopt);
    }
  }
  for (const NbtChange& c : entry.nbt_changes) {
    if (!inside_size(c.pos, v.size)) {
      store.set_cell(c.pos, 0, std::nullopt, false);
      continue;
    }
    if (backwards)
      store.restore(c.pos, c.before, c.before_nbt);
    else
      store.restore(c.pos, c.after, c.after_nbt);
  }
}

Result<void> Document::undo() {
  if (undo_.empty()) return CoreError::nothing_to_undo();
  HistoryEntry e = std::move(undo_.back());
  undo_.pop_back();
  apply_history(*this, e, true);
  redo_.push_back(std::move(e));
  ++revision_;
  return {};
}

Result<void> Document::redo() {
  if (redo_.empty()) return CoreError::nothing_to_redo();
  HistoryEntry e = std::move(redo_.back());
  redo_.pop_back();
  apply_history(*this, e, false);
  undo_.push_back(std::move(e));
  ++revision_;
  return {};
}

// ---------------------------------------------------------------------------
// Document: region edits

namespace {
// Steps 1 and 2 of the clamp: the box cut to the build, or none when it misses.
std::optional<Aabb> clamp_to(const Aabb& box, Pos size) {
  Aabb out;
  int32_t hx = std::max(size.x - 1, 0), hy = std::max(size.y - 1, 0), hz = std::max(size.z - 1, 0);
  out.min = Pos{std::max(box.min.x, 0), std::max(box.min.y, 0), std::max(box.min.z, 0)};
  out.max = Pos{std::min(box.max.x, hx), std::min(box.max.y, hy), std::min(box.max.z, hz)};
  if (out.min.x > out.max.x || out.min.y > out.max.y || out.min.z > out.max.z) return std::nullopt;
  return out;
}
}  // namespace

Result<Aabb> Document::bounded_region(const Aabb& box) const {
  std::optional<Aabb> r = clamp_to(box, volume.size);
  if (!r) return CoreError::msg("region is outside the build");
  uint64_t cells = r->volume();
  if (cells > kRegionCellLimit)
    return CoreError::msg(
        fmt::format("region covers {} blocks. The limit is {} blocks per call", cells, kRegionCellLimit));
  return *r;
}

Result<void> Document::select(std::optional<Aabb> box) {
  if (!box) {
    selection.reset();
    return {};
  }
  std::optional<Aabb> r = clamp_to(*box, volume.size);
  if (!r) return CoreError::msg("region is outside the build");
  selection = *r;
  return {};
}

Result<void> Document::place(const Registry& registry, Pos p, BlockState state, std::optional<NbtCompound> nbt) {
  if (!volume.in_bounds(p)) return CoreError::position_outside(p.x, p.y, p.z);
  BX_ASSIGN_OR_RETURN(BlockState s, registry.normalize_new(std::move(state)));
  BlockStore& store = volume.store;
  bool clears = s.air();
  if (!clears) {
    BX_TRY(storable(s, nbt ? &*nbt : nullptr));
    // Only a block that lands in an empty cell adds one; clearing never does.
    if (store.count() >= kBlockLimit && !store.id_at(p)) return would_pass_limit();
  }
  MetaSnap snap = MetaSnap::take(volume);
  Noted noted;
  noted.note(store, p);
  if (clears) {
    store.set_cell(p, 0, std::nullopt, false);
  } else {
    uint32_t id = store.intern(s);
    store.set_cell(p, id, std::move(nbt), true);
  }
  commit(std::move(snap), std::move(noted));
  return {};
}

Result<void> Document::break_block(Pos p) {
  if (!volume.in_bounds(p)) return CoreError::position_outside(p.x, p.y, p.z);
  MetaSnap snap = MetaSnap::take(volume);
  Noted noted;
  noted.note(volume.store, p);
  volume.store.set_cell(p, 0, std::nullopt, false);
  commit(std::move(snap), std::move(noted));
  return {};
}

Result<void> Document::fill(const Registry& registry, const Aabb& box, BlockState state, FillMode mode) {
  BX_ASSIGN_OR_RETURN(Aabb r, bounded_region(box));
  BX_ASSIGN_OR_RETURN(BlockState s, registry.normalize_new(std::move(state)));
  BlockStore& store = volume.store;
  Noted noted;
  if (s.air()) {
    // Filling with air empties the whole region whatever the mode.
    {
      Reader reader(store);
      r.for_each([&](Pos p) {
        CellRead c = reader.read(p);
        if (c.id != 0) noted.note_read(p, c.id, c.nbt);
      });
    }
    MetaSnap snap = MetaSnap::take(volume);
    for (const Noted::Cell& c : noted.cells()) store.set_cell(c.pos, 0, std::nullopt, false);
    commit(std::move(snap), std::move(noted));
    return {};
  }
  BX_TRY(storable(s, nullptr));
  uint32_t id = store.intern(s);

  auto faces = [&](Pos p) {
    return int(p.x == r.min.x || p.x == r.max.x) + int(p.y == r.min.y || p.y == r.max.y) +
           int(p.z == r.min.z || p.z == r.max.z);
  };
  auto in_shape = [&](Pos p) {
    switch (mode) {
      case FillMode::Solid:
        return true;
      case FillMode::Hollow:
        return faces(p) >= 1;
      case FillMode::Outline:
        return faces(p) >= 2;
    }
    return true;
  };

  uint64_t added = 0;
  {
    Reader reader(store);
    r.for_each([&](Pos p) {
      if (in_shape(p)) {
        CellRead c = reader.read(p);
        if (c.id == 0) ++added;
        noted.note_read(p, c.id, c.nbt);
      } else if (mode == FillMode::Hollow) {
        CellRead c = reader.read(p);
        if (c.id != 0) noted.note_read(p, c.id, c.nbt);
      }
    });
  }
  BX_TRY(check_added(store, added));

  MetaSnap snap = MetaSnap::take(volume);
  for (const Noted::Cell& c : noted.cells()) {
    if (mode == FillMode::Solid || in_shape(c.pos))
      store.set_cell(c.pos, id, std::nullopt, true);
    else
      store.set_cell(c.pos, 0, std::nullopt, false);
  }
  commit(std::move(snap), std::move(noted));
  return {};
}

Result<void> Document::line(const Registry& registry, Pos start, Pos end, BlockState state) {
  auto diff = [](int32_t a, int32_t b) { return static_cast<uint32_t>(std::llabs(int64_t(a) - int64_t(b))); };
  uint32_t length = std::max({diff(start.x, end.x), diff(start.y, end.y), diff(start.z, end.z)});
  if (length > kLineStepLimit)
    return CoreError::msg(fmt::format("line is {} blocks long. The limit is {}", length, kLineStepLimit));
  Aabb build{Pos{0, 0, 0}, Pos{std::max(volume.size.x - 1, 0), std::max(volume.size.y - 1, 0),
                               std::max(volume.size.z - 1, 0)}};
  std::optional<std::pair<Pos, Pos>> clipped = clip_segment(start, end, build);
  if (!clipped) return CoreError::msg("line is outside the build");
  BX_ASSIGN_OR_RETURN(BlockState s, registry.normalize_new(std::move(state)));
  BlockStore& store = volume.store;
  // An air state clears the cells of the line and adds no block.
  bool clears = s.air();
  uint32_t id = 0;
  if (!clears) {
    BX_TRY(storable(s, nullptr));
    id = store.intern(s);
  }
  std::vector<Pos> cells = bresenham(clipped->first, clipped->second);
  Noted noted;
  uint64_t added = 0;
  {
    Reader reader(store);
    for (Pos p : cells) {
      if (!volume.in_bounds(p)) continue;
      CellRead c = reader.read(p);
      if (c.id == 0 && !clears) ++added;
      noted.note_read(p, c.id, c.nbt);
    }
  }
  BX_TRY(check_added(store, added));
  MetaSnap snap = MetaSnap::take(volume);
  for (Pos p : cells) {
    if (!volume.in_bounds(p)) continue;
    if (clears)
      store.set_cell(p, 0, std::nullopt, false);
    else
      store.set_cell(p, id, std::nullopt, true);
  }
  commit(std::move(snap), std::move(noted));
  return {};
}

Result<void> Document::replace(const Registry& registry, const Aabb& box, std::string_view match_id,
                               BlockState state) {
  BX_ASSIGN_OR_RETURN(Aabb r, bounded_region(box));
  BX_ASSIGN_OR_RETURN(BlockState s, registry.normalize_new(std::move(state)));
  std::string match = normalize_id(match_id);
  BlockStore& store = volume.store;
  bool clears = s.air();
  uint32_t id = 0;
  if (!clears) {
    BX_TRY(storable(s, nullptr));
    id = store.intern(s);
  }
  // Whether each palette id matches, decided once per id.
  std::vector<int8_t> matches(store.palette().size(), -1);
  auto is_match = [&](uint32_t cell_id) {
    if (cell_id >= matches.size()) return false;
    int8_t& m = matches[cell_id];
    if (m < 0) m = store.palette()[cell_id].id == match ? 1 : 0;
    return m == 1;
  };
  Noted noted;
  {
    Reader reader(store);
    r.for_each([&](Pos p) {
      CellRead c = reader.read(p);
      if (c.id != 0 && is_match(c.id)) noted.note_read(p, c.id, c.nbt);
    });
  }
  MetaSnap snap = MetaSnap::take(volume);
  for (const Noted::Cell& c : noted.cells()) {
    if (clears)
      store.set_cell(c.pos, 0, std::nullopt, false);
    else
      store.set_cell(c.pos, id, std::nullopt, true);
  }
  commit(std::move(snap), std::move(noted));
  return {};
}

uint64_t Document::blocks_outside(Pos new_size) const {
  uint64_t n = 0;
  volume.store.for_each_cell_fast([&](Pos p, uint32_t, const NbtCompound*) {
    if (!inside_size(p, new_size)) ++n;
  });
  return n;
}

Result<uint64_t> Document::resize(Pos new_size) {
  BX_TRY(check_size(new_size));
  BlockStore& store = volume.store;
  Noted noted;
  store.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound* nbt) {
    if (!inside_size(p, new_size)) noted.note_read(p, id, nbt);
  });
  uint64_t removed = noted.size();
  MetaSnap snap = MetaSnap::take(volume);
  for (const Noted::Cell& c : noted.cells()) store.set_cell(c.pos, 0, std::nullopt, false);
  std::erase_if(volume.entities, [&](const Entity& e) { return !inside_size(entity_cell(e), new_size); });
  volume.size = new_size;
  if (selection) {
    const Aabb& s = *selection;
    bool inside = s.min.x >= 0 && s.min.y >= 0 && s.min.z >= 0 && s.max.x < new_size.x && s.max.y < new_size.y &&
                  s.max.z < new_size.z;
    if (!inside) selection.reset();
  }
  commit(std::move(snap), std::move(noted));
  return removed;
}

}  // namespace brindlex
