#include "edit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>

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

CellRead read_cell(const BlockStore& store, Pos p) {
  if (!in_store(p)) return {};
  auto it = store.chunks().find(ChunkKey::of(p));
  if (it == store.chunks().end()) return {};
  return read_chunk_cell(it->second, cell_index(p));
}

// Reads cells without copying, remembering the chunks it looked up last. Any
// write to the store may delete a chunk, so a Reader must not be used across
// a write.
class Reader {
 public:
  explicit Reader(const BlockStore& store) : chunks_(store.chunks()) {}
  CellRead read(Pos p) {
    if (!in_store(p)) return {};
    ChunkKey k = ChunkKey::of(p);
    if (last_ == nullptr || !(last_->key == k)) {
      Slot& slot = slots_[(uint32_t(uint16_t(k.x)) * 7u + uint32_t(uint16_t(k.y)) * 3u + uint16_t(k.z)) & 15u];
      if (!slot.used || !(slot.key == k)) {
        auto it = chunks_.find(k);
        slot.chunk = it == chunks_.end() ? nullptr : &it->second;
        slot.key = k;
        slot.used = true;
      }
      last_ = &slot;
    }
    if (last_->chunk == nullptr) return {};
    return read_chunk_cell(*last_->chunk, cell_index(p));
  }

 private:
  // A few recently used chunks, so walks that cross chunk borders often
  // (z fastest, for one) do not look every chunk up again.
  struct Slot {
    ChunkKey key{};
    const Chunk* chunk = nullptr;
    bool used = false;
  };
  const std::map<ChunkKey, Chunk>& chunks_;
  Slot slots_[16];
  Slot* last_ = nullptr;  // the slot read last
};

// Every position the store accepts.
constexpr Aabb kStoreBox{Pos{0, 0, 0}, Pos{kStoreRange - 1, kStoreRange - 1, kStoreRange - 1}};

// Every stored block inside the box in the store's iteration order (chunk key
// order, x fastest inside a chunk): f(Pos, id, const BlockData* or null).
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
      Pos q = cell_pos(k, cell);
      Pos p = make_pos(q.x, q.y, q.z);
      if (!box.contains(p)) return;
      const BlockData* nbt = nullptr;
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

// The order of cells ascending by proj(cell.pos), compared as a Pos (x most
// significant), as a table of cell indices with kNone in the gaps: positions
// are placed by direct addressing in linear time. None when the positions are
// too sparse in their bounding box for that, or not unique.
template <class Cell, class Proj>
std::optional<std::vector<uint32_t>> dense_order(const std::vector<Cell>& cells, Proj proj) {
  if (cells.empty()) return std::vector<uint32_t>{};
  Pos lo = proj(cells[0].pos), hi = lo;
  for (const Cell& c : cells) {
    Pos q = proj(c.pos);
    lo = Pos{std::min(lo.x, q.x), std::min(lo.y, q.y), std::min(lo.z, q.z)};
    hi = Pos{std::max(hi.x, q.x), std::max(hi.y, q.y), std::max(hi.z, q.z)};
  }
  uint64_t ra = uint64_t(int64_t(hi.x) - lo.x) + 1, rb = uint64_t(int64_t(hi.y) - lo.y) + 1,
           rc = uint64_t(int64_t(hi.z) - lo.z) + 1;
  uint64_t span = sat_mul(sat_mul(ra, rb), rc);
  if (span > std::max<uint64_t>(4 * cells.size(), 4096)) return std::nullopt;
  std::vector<uint32_t> slot(span, kNone);
  for (size_t i = 0; i < cells.size(); ++i) {
    Pos q = proj(cells[i].pos);
    uint64_t key =
        (uint64_t(int64_t(q.x) - lo.x) * rb + uint64_t(int64_t(q.y) - lo.y)) * rc + uint64_t(int64_t(q.z) - lo.z);
    if (slot[key] != kNone) return std::nullopt;
    slot[key] = static_cast<uint32_t>(i);
  }
  return slot;
}

// Sorts cells ascending by proj(cell.pos); linear for dense sets of positions.
template <class Cell, class Proj>
void sort_cells(std::vector<Cell>& cells, Proj proj) {
  auto less = [&](const Cell& a, const Cell& b) { return proj(a.pos) < proj(b.pos); };
  if (cells.size() < 2 || std::is_sorted(cells.begin(), cells.end(), less)) return;
  if (std::optional<std::vector<uint32_t>> order = dense_order(cells, proj)) {
    std::vector<Cell> out;
    out.reserve(cells.size());
    for (uint32_t i : *order)
      if (i != kNone) out.push_back(std::move(cells[i]));
    cells = std::move(out);
    return;
  }
  std::stable_sort(cells.begin(), cells.end(), less);
}

// Row order as a Pos order: y, then z, then x.
struct RowKey {
  Pos operator()(Pos p) const { return Pos{p.y, p.z, p.x}; }
};

// Ascending by x, then y, then z.
template <class Cell>
void sort_by_pos(std::vector<Cell>& cells) {
  sort_cells(cells, [](Pos p) { return p; });
}

// Calls f on every cell in row order (y, then z, then x: the order of box
// iteration and of runs), without moving the cells when their positions are
// dense; otherwise sorts them in place first.
template <class Cell, class F>
void visit_by_row(std::vector<Cell>& cells, F&& f) {
  if (std::optional<std::vector<uint32_t>> order = dense_order(cells, RowKey{})) {
    for (uint32_t i : *order)
      if (i != kNone) f(cells[i]);
    return;
  }
  sort_cells(cells, RowKey{});
  for (Cell& c : cells) f(c);
}

// Memo of Registry::normalize_new per input state, so a large paste or turn
// asks the registry once per distinct state.
struct Validated {
  bool done = false;
  bool air = false;  // state.air(), asked once
  std::optional<CoreError> error;
  BlockState state;
  uint32_t id = 0;  // interned id once the edit writes; 0 for air
};

Result<void> storable(const BlockState& state, const NbtCompound* nbt) { return check_storable(state, nbt); }

}  // namespace

// ---------------------------------------------------------------------------
// Noted

bool Noted::mark(Pos p) const {
  if (!in_store(p)) return far_.insert(p).second;
  ChunkKey k = ChunkKey::of(p);
  if (last_.bits == nullptr || !(k == last_.key)) {
    last_.bits = &seen_[k];
    last_.key = k;
  }
  uint16_t cell = cell_index(p);
  uint64_t bit = uint64_t{1} << (cell & 63);
  uint64_t& word = last_.bits->words[cell >> 6];
  if (word & bit) return false;
  word |= bit;
  return true;
}

void Noted::sync() const {
  for (; marked_ < cells_.size(); ++marked_) mark(cells_[marked_].pos);
}

bool Noted::seen(Pos p) const {
  sync();
  if (!in_store(p)) return far_.count(p) != 0;
  auto it = seen_.find(ChunkKey::of(p));
  if (it == seen_.end()) return false;
  uint16_t cell = cell_index(p);
  return (it->second.words[cell >> 6] >> (cell & 63)) & 1;
}

void Noted::note_read(Pos p, uint32_t id, const BlockData* nbt) {
  sync();
  if (!mark(p)) return;
  append_fresh(p, id, nbt);
  marked_ = cells_.size();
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

// ---------------------------------------------------------------------------
// RunList
//
// A packed run is four unsigned LEB128 numbers: a head, the length, the id
// before and the id after. The head is 2 * gap when the run lies in the row
// of the packed run before it, at or past that run's end (gap = x - end);
// otherwise it is 1 and three zigzag-coded numbers follow with the run's x,
// y and z.

namespace {

// Writes v at `at` (at most 10 bytes) and returns the end.
inline uint8_t* put_varint(uint8_t* at, uint64_t v) {
  while (v >= 0x80) {
    *at++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *at++ = uint8_t(v);
  return at;
}

// Only ever reads what put_varint wrote.
inline uint64_t get_varint(const uint8_t*& at) {
  uint64_t v = 0;
  for (uint32_t shift = 0;; shift += 7) {
    uint8_t b = *at++;
    v |= uint64_t(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

inline uint32_t zigzag(int32_t v) { return (uint32_t(v) << 1) ^ uint32_t(v >> 31); }
inline int32_t unzigzag(uint64_t v) {
  uint32_t u = uint32_t(v);
  return int32_t((u >> 1) ^ (0u - (u & 1)));
}

// The x just past a run, exactly.
inline int64_t run_end(const Run& r) { return int64_t(r.x) + r.len; }

// Decodes the run packed at `at` after `prev` (ignored for the first run).
inline Run unpack_run(const uint8_t*& at, const Run& prev) {
  Run r;
  uint64_t head = get_varint(at);
  if (head & 1) {
    r.x = unzigzag(get_varint(at));
    r.y = unzigzag(get_varint(at));
    r.z = unzigzag(get_varint(at));
  } else {
    r.x = int32_t(run_end(prev) + int64_t(head >> 1));
    r.y = prev.y;
    r.z = prev.z;
  }
  r.len = uint32_t(get_varint(at));
  r.before = uint32_t(get_varint(at));
  r.after = uint32_t(get_varint(at));
  return r;
}

}  // namespace

void RunList::pack(const Run& r) {
  uint8_t buf[40];  // the longest packing: 1 + 3 * 5 + 3 * 5 bytes
  uint8_t* at = buf;
  if (!bytes_.empty() && r.y == packed_last_.y && r.z == packed_last_.z && int64_t(r.x) >= run_end(packed_last_)) {
    at = put_varint(at, uint64_t(int64_t(r.x) - run_end(packed_last_)) << 1);
  } else {
    *at++ = 1;
    at = put_varint(at, zigzag(r.x));
    at = put_varint(at, zigzag(r.y));
    at = put_varint(at, zigzag(r.z));
  }
  at = put_varint(at, r.len);
  at = put_varint(at, r.before);
  at = put_varint(at, r.after);
  bytes_.insert(bytes_.end(), buf, at);
  packed_last_ = r;
}

void RunList::push_back(const Run& r) {
  if (count_ != 0) pack(last_);
  last_ = r;
  ++count_;
}

void RunList::assign(size_t n, const Run& r) {
  clear();
  for (size_t i = 0; i < n; ++i) push_back(r);
}

void RunList::clear() {
  bytes_.clear();
  packed_last_ = Run{};
  last_ = Run{};
  count_ = 0;
}

void RunList::trim() {
  if (bytes_.capacity() > 2 * bytes_.size()) bytes_.shrink_to_fit();
}

Run RunList::operator[](size_t i) const {
  const_iterator it = begin();
  for (size_t n = 0; n < i; ++n) ++it;
  return *it;
}

RunList::const_iterator::const_iterator(const RunList* list, size_t index)
    : list_(list), index_(index), at_(list->bytes_.data()) {
  if (index_ == 0) load();
}

void RunList::const_iterator::load() {
  if (index_ >= list_->count_) return;
  if (index_ + 1 == list_->count_) {
    run_ = list_->last_;
  } else {
    run_ = unpack_run(at_, run_);
  }
}

RunList::const_iterator& RunList::const_iterator::operator++() {
  ++index_;
  load();
  return *this;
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

namespace {
struct PlainChange {
  Pos pos;
  uint32_t before;
  uint32_t after;
};

bool row_before(const Pos& a, const Pos& b) {
  if (a.y != b.y) return a.y < b.y;
  if (a.z != b.z) return a.z < b.z;
  return a.x < b.x;
}

// Whether the volume's size and entity list are as the snapshot kept them.
// A list nobody wrote since the snapshot is the same list, and equals itself
// unless it holds a NaN (the lists cache that); only a written list is
// compared entity by entity.
bool same_meta(const MetaSnap& snap, const Volume& volume) {
  return snap.size == volume.size && snap.entities == volume.entities;
}
}  // namespace

void Document::commit(MetaSnap snap, Noted noted) {
  Reader reader(volume.store);
  commit_with(std::move(snap), std::move(noted), [&](size_t, const Noted::Cell& c) { return reader.read(c.pos); });
}

void Document::commit_written(MetaSnap snap, Noted noted, std::span<const uint32_t> after) {
  commit_with(std::move(snap), std::move(noted), [&](size_t i, const Noted::Cell&) { return CellRead{after[i], nullptr}; });
}

template <class After>
void Document::commit_with(MetaSnap snap, Noted noted, After&& after) {
  // Block-only changes become runs in row order (y, then z, then x). Edits
  // usually note their cells in that order, so the runs are built on the fly;
  // the first change out of order turns the collected runs back into single
  // changes, which are sorted and merged at the end.
  RunList runs;
  std::vector<PlainChange> unsorted;
  bool in_order = true;
  uint64_t plain_count = 0;
  Pos last_plain{};
  std::vector<NbtChange> nbt_changes;
  // Room for a few bytes per cell up front (an edit that scatters its states
  // makes nearly one run per cell), so the stream is not copied again and
  // again as it grows; pages never written cost nothing, and the slack is
  // given back below. Only up to the per-call region limit: a resize can
  // note far more cells.
  runs.reserve_bytes(4 * std::min<size_t>(noted.cells_.size(), kRegionCellLimit));
  {
    for (size_t i = 0; i < noted.cells_.size(); ++i) {
      const Noted::Cell& cell = noted.cells_[i];
      CellRead now = after(i, cell);
      const BlockData* before_nbt = noted.nbt_of(cell);
      if (before_nbt == nullptr && now.nbt == nullptr) {
        if (cell.id == now.id) continue;
        if (in_order && plain_count != 0 && !row_before(last_plain, cell.pos)) {
          in_order = false;
          unsorted.reserve(noted.cells_.size());
          for (const Run& r : runs)
            for (uint32_t j = 0; j < r.len; ++j)
              unsorted.push_back(PlainChange{Pos{int32_t(int64_t(r.x) + j), r.y, r.z}, r.before, r.after});
          runs.clear();
        }
        if (in_order) {
          runs.add(cell.pos, cell.id, now.id);
        } else {
          // Field by field: a whole record built on the stack and copied
          // stalls on store forwarding.
          PlainChange& u = unsorted.emplace_back();
          u.pos = cell.pos;
          u.before = cell.id;
          u.after = now.id;
        }
        last_plain = cell.pos;
        ++plain_count;
        continue;
      }
      if (cell.id == now.id && before_nbt != nullptr && now.nbt != nullptr && *before_nbt == *now.nbt) continue;
      NbtChange change;
      if (before_nbt != nullptr) change.before_nbt = std::move(noted.nbts_[cell.nbt]);
      if (now.nbt != nullptr) change.after_nbt = *now.nbt;  // shares the data
      change.pos = cell.pos;
      change.before = cell.id;
      change.after = now.id;
      nbt_changes.push_back(std::move(change));
    }
  }

  if (plain_count == 0 && nbt_changes.empty() && same_meta(snap, volume)) {
    last_changed_ = 0;
    return;
  }

  HistoryEntry entry;
  if (in_order) {
    runs.trim();
    entry.runs = std::move(runs);
  } else {
    visit_by_row(unsorted, [&](const PlainChange& c) { entry.runs.add(c.pos, c.before, c.after); });
    entry.runs.trim();
  }
  entry.nbt_changes = std::move(nbt_changes);
  record(std::move(entry), std::move(snap), plain_count);
}

void Document::record(HistoryEntry entry, MetaSnap snap, uint64_t plain_count) {
  entry.entities_before = std::move(snap.entities);
  entry.entities_after = volume.entities;
  entry.size_before = snap.size;
  entry.size_after = volume.size;
  entry.estimated_bytes = entry_bytes(entry);
  undo_.push_back(std::move(entry));

  last_changed_ = plain_count + undo_.back().nbt_changes.size();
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
      Pos p = make_pos(static_cast<int32_t>(x), r.y, r.z);
      if (!inside_size(p, v.size))
        put_cell(store, p, 0, std::nullopt, false);
      else
        store.restore(p, id, std::nullopt);
    }
  }
  for (const NbtChange& c : entry.nbt_changes) {
    if (!inside_size(c.pos, v.size)) {
      put_cell(store, c.pos, 0, std::nullopt, false);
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
    put_cell(store, p, 0, std::nullopt, false);
  } else {
    uint32_t id = store.intern(s);
    put_cell(store, p, id, std::move(nbt), true);
  }
  commit(std::move(snap), std::move(noted));
  return {};
}

Result<void> Document::break_block(Pos p) {
  if (!volume.in_bounds(p)) return CoreError::position_outside(p.x, p.y, p.z);
  MetaSnap snap = MetaSnap::take(volume);
  Noted noted;
  noted.note(volume.store, p);
  put_cell(volume.store, p, 0, std::nullopt, false);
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
    read_region(store, r, [&](Pos p, CellRead c) {
      if (c.id != 0) noted.append_fresh(p, c.id, c.nbt);
    });
    MetaSnap snap = MetaSnap::take(volume);
    for (const Noted::Cell& c : noted.cells()) put_cell(store, c.pos, 0, std::nullopt, false);
    // Every noted cell is empty now.
    commit_with(std::move(snap), std::move(noted), [](size_t, const Noted::Cell&) { return CellRead{}; });
    return {};
  }
  BX_TRY(storable(s, nullptr));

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
  noted.reserve(mode == FillMode::Solid ? r.volume() : r.volume() / 4);
  read_region(store, r, [&](Pos p, CellRead c) {
    if (in_shape(p)) {
      if (c.id == 0) ++added;
      noted.append_fresh(p, c.id, c.nbt);
    } else if (mode == FillMode::Hollow && c.id != 0) {
      noted.append_fresh(p, c.id, c.nbt);
    }
  });
  BX_TRY(check_added(store, added));
  // Interned only once the fill goes ahead, so a refused one leaves the palette alone.
  const uint32_t id = store.intern(s);

  MetaSnap snap = MetaSnap::take(volume);
  auto written = [&](Pos p) { return mode == FillMode::Solid || in_shape(p) ? id : 0u; };
  for (const Noted::Cell& c : noted.cells()) {
    uint32_t w = written(c.pos);
    put_cell(store, c.pos, w, std::nullopt, w != 0);
  }
  // The limit was checked for every added block, so each noted cell now
  // holds exactly what was written, without block-entity data.
  commit_with(std::move(snap), std::move(noted),
              [&](size_t, const Noted::Cell& c) { return CellRead{written(c.pos), nullptr}; });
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
  if (!clears) BX_TRY(storable(s, nullptr));
  std::vector<Pos> cells = bresenham(clipped->first, clipped->second);
  Noted noted;
  uint64_t added = 0;
  {
    Reader reader(store);
    for (Pos p : cells) {
      if (!volume.in_bounds(p)) continue;
      CellRead c = reader.read(p);
      if (c.id == 0 && !clears) ++added;
      noted.append_fresh(p, c.id, c.nbt);
    }
  }
  BX_TRY(check_added(store, added));
  // Interned only once the line goes ahead, so a refused one leaves the palette alone.
  const uint32_t id = clears ? 0 : store.intern(s);
  MetaSnap snap = MetaSnap::take(volume);
  for (Pos p : cells) {
    if (!volume.in_bounds(p)) continue;
    if (clears)
      put_cell(store, p, 0, std::nullopt, false);
    else
      put_cell(store, p, id, std::nullopt, true);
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
  read_region(store, r, [&](Pos p, CellRead c) {
    if (c.id != 0 && is_match(c.id)) noted.append_fresh(p, c.id, c.nbt);
  });
  MetaSnap snap = MetaSnap::take(volume);
  for (const Noted::Cell& c : noted.cells()) {
    if (clears)
      put_cell(store, c.pos, 0, std::nullopt, false);
    else
      put_cell(store, c.pos, id, std::nullopt, true);
  }
  commit(std::move(snap), std::move(noted));
  return {};
}

uint64_t Document::blocks_outside(Pos new_size) const {
  uint64_t n = 0;
  for_each_stored_in(volume.store, kStoreBox, [&](Pos p, uint32_t, const BlockData*) {
    if (!inside_size(p, new_size)) ++n;
  });
  return n;
}

namespace {

// A chunk that reaches outside a new size; `whole` when every cell does.
struct CutChunk {
  ChunkKey key;
  const Chunk* chunk;
  bool whole;
};

// Each axis of the chunk's cells tested against 0..size-1: inside, outside
// or mixed.
bool chunk_inside(ChunkKey k, Pos size) {
  Pos lo{16 * k.x, 16 * k.y, 16 * k.z};
  return inside_size(lo, size) && inside_size(Pos{lo.x + 15, lo.y + 15, lo.z + 15}, size);
}
bool chunk_outside(ChunkKey k, Pos size) {
  auto out = [](int32_t lo, int32_t n) { return lo + 15 < 0 || lo >= n; };
  return out(16 * k.x, size.x) || out(16 * k.y, size.y) || out(16 * k.z, size.z);
}

// The global id at local index `local` of the chunk, 0 when it names none.
inline uint32_t id_of_local(const Chunk& c, uint32_t local) {
  return local < c.palette.size() ? c.palette[local] : 0;
}

// Calls f(cell, id) for each occupied cell of one row of a chunk (cells
// base .. base + 15), ascending.
template <class F>
void for_each_in_chunk_row(const Chunk& c, uint16_t base, F&& f) {
  if (c.is_dense()) {
    for (uint16_t cell = base; cell < base + 16; ++cell) {
      uint16_t slot = c.dense[cell];
      if (slot == 0) continue;
      if (uint32_t id = id_of_local(c, slot - 1u)) f(cell, id);
    }
    return;
  }
  auto it = std::lower_bound(c.sparse.begin(), c.sparse.end(), base,
                             [](const std::pair<uint16_t, uint16_t>& e, uint16_t v) { return e.first < v; });
  for (; it != c.sparse.end() && it->first < base + 16; ++it)
    if (uint32_t id = id_of_local(c, it->second)) f(it->first, id);
}

}  // namespace

// Resize builds its history entry straight from the chunks instead of noting
// every removed cell: a resize may remove the whole build, and the entry is
// then made without a record per cell. The entry is the one the edit
// protocol would record (runs in row order, block-entity changes in the
// store's iteration order), and the cells are cleared with the same effect.
Result<uint64_t> Document::resize(Pos new_size) {
  BX_TRY(check_size(new_size));
  BlockStore& store = volume.store;
  MetaSnap snap = MetaSnap::take(volume);

  std::vector<CutChunk> cut;  // in key order, the store's iteration order
  for (const auto& [key, chunk] : store.chunks())
    if (!chunk_inside(key, new_size)) cut.push_back(CutChunk{key, &chunk, chunk_outside(key, new_size)});

  // Cells with block-entity data, in the store's iteration order.
  HistoryEntry entry;
  std::vector<std::pair<uint16_t, const BlockData*>> data;
  for (const CutChunk& c : cut) {
    if (c.chunk->nbt.empty()) continue;
    data.clear();
    for (const auto& [cell, nbt] : c.chunk->nbt) data.emplace_back(cell, &nbt);
    std::sort(data.begin(), data.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [cell, nbt] : data) {
      Pos p = cell_pos(c.key, cell);
      uint32_t id = read_chunk_cell(*c.chunk, cell).id;
      if (id == 0 || inside_size(p, new_size)) continue;
      NbtChange& change = entry.nbt_changes.emplace_back();
      change.before_nbt = *nbt;
      change.pos = p;
      change.before = id;
    }
  }

  // The other cells as runs, row by row (y, then z, then x): chunks grouped
  // by key y, then z, so each row is read across its chunks in x order.
  std::vector<const CutChunk*> rows;
  rows.reserve(cut.size());
  for (const CutChunk& c : cut) rows.push_back(&c);
  std::sort(rows.begin(), rows.end(), [](const CutChunk* a, const CutChunk* b) {
    return std::tie(a->key.y, a->key.z, a->key.x) < std::tie(b->key.y, b->key.z, b->key.x);
  });
  uint64_t plain = 0;
  for (size_t g = 0; g < rows.size();) {
    size_t g_end = g;
    while (g_end < rows.size() && rows[g_end]->key.y == rows[g]->key.y) ++g_end;
    for (int32_t ly = 0; ly < 16; ++ly) {
      for (size_t i = g; i < g_end;) {
        size_t j = i;
        while (j < g_end && rows[j]->key.z == rows[i]->key.z) ++j;
        for (int32_t lz = 0; lz < 16; ++lz) {
          const uint16_t base = uint16_t((ly << 4) | (lz << 8));
          for (size_t n = i; n < j; ++n) {
            const CutChunk& c = *rows[n];
            const Chunk& chunk = *c.chunk;
            for_each_in_chunk_row(chunk, base, [&](uint16_t cell, uint32_t id) {
              Pos q = cell_pos(c.key, cell);
              Pos p = make_pos(q.x, q.y, q.z);
              if (!c.whole && inside_size(p, new_size)) return;
              if (!chunk.nbt.empty() && chunk.nbt.contains(cell)) return;
              entry.runs.add(p, id, 0);
              ++plain;
            });
          }
        }
        i = j;
      }
    }
    g = g_end;
  }
  const uint64_t removed = plain + entry.nbt_changes.size();

  // Clear them: whole chunks at once, the cells of the others one by one in
  // the store's order.
  std::vector<Pos> cells;
  for (const CutChunk& c : cut) {
    if (c.whole) {
      store.remove_chunk(c.key);
      continue;
    }
    cells.clear();
    const Chunk& chunk = *c.chunk;
    auto take = [&](uint16_t cell, uint32_t local) {
      Pos p = cell_pos(c.key, cell);
      if (id_of_local(chunk, local) != 0 && !inside_size(p, new_size)) cells.push_back(p);
    };
    if (chunk.is_dense()) {
      for (uint32_t cell = 0; cell < 4096; ++cell)
        if (chunk.dense[cell] != 0) take(uint16_t(cell), chunk.dense[cell] - 1u);
    } else {
      for (auto [cell, local] : chunk.sparse) take(cell, local);
    }
    for (Pos p : cells) put_cell(store, p, 0, std::nullopt, false);  // may delete the chunk
  }

  auto outside = [&](const Entity& e) { return !inside_size(e.cell(), new_size); };
  if (std::any_of(volume.entities.begin(), volume.entities.end(), outside))
    std::erase_if(volume.entities.mutate(), outside);
  volume.size = new_size;
  if (selection) {
    const Aabb& s = *selection;
    bool inside = s.min.x >= 0 && s.min.y >= 0 && s.min.z >= 0 && s.max.x < new_size.x && s.max.y < new_size.y &&
                  s.max.z < new_size.z;
    if (!inside) selection.reset();
  }

  if (removed == 0 && same_meta(snap, volume)) {
    last_changed_ = 0;
    return removed;
  }
  entry.runs.trim();
  record(std::move(entry), std::move(snap), plain);
  return removed;
}

}  // namespace brindlex

// ---------------------------------------------------------------------------
// Clipboard

namespace brindlex {

namespace {

CoreError outside_build() {
  return CoreError::msg("This edit would place blocks outside the build. Use Resize or move the selection.");
}

bool pos_less(const ClipBlocks::Cell& a, const ClipBlocks::Cell& b) { return a.pos < b.pos; }

}  // namespace

uint32_t ClipBlocks::intern(const BlockState& state) {
  auto [it, fresh] = index_.try_emplace(state, static_cast<uint32_t>(palette_.size()));
  if (fresh) palette_.push_back(state);
  return it->second;
}

void ClipBlocks::set(Pos p, PlacedBlock block) {
  uint32_t s = intern(block.state);
  auto it = std::lower_bound(cells_.begin(), cells_.end(), Cell{p, 0, kNoNbt}, pos_less);
  bool replace = it != cells_.end() && it->pos == p;
  uint32_t n = kNoNbt;
  if (block.nbt) {
    if (replace && it->nbt != kNoNbt) {
      n = it->nbt;
      nbts_[n] = std::move(*block.nbt);
    } else {
      n = static_cast<uint32_t>(nbts_.size());
      nbts_.push_back(std::move(*block.nbt));
    }
  }
  if (replace)
    *it = Cell{p, s, n};
  else
    cells_.insert(it, Cell{p, s, n});
}

std::optional<PlacedBlock> ClipBlocks::get(Pos p) const {
  auto it = std::lower_bound(cells_.begin(), cells_.end(), Cell{p, 0, kNoNbt}, pos_less);
  if (it == cells_.end() || !(it->pos == p)) return std::nullopt;
  const NbtCompound* nbt = nbt_of(*it);
  return PlacedBlock{palette_[it->state], nbt ? std::optional<NbtCompound>(*nbt) : std::nullopt};
}

std::map<Pos, PlacedBlock> ClipBlocks::to_map() const {
  std::map<Pos, PlacedBlock> out;
  for (const Cell& c : cells_) {
    const NbtCompound* nbt = nbt_of(c);
    out.emplace_hint(out.end(), c.pos,
                     PlacedBlock{palette_[c.state], nbt ? std::optional<NbtCompound>(*nbt) : std::nullopt});
  }
  return out;
}

bool ClipBlocks::operator==(const ClipBlocks& other) const {
  if (cells_.size() != other.cells_.size()) return false;
  for (size_t i = 0; i < cells_.size(); ++i) {
    const Cell& a = cells_[i];
    const Cell& b = other.cells_[i];
    if (!(a.pos == b.pos) || !(state_of(a) == other.state_of(b))) return false;
    const NbtCompound* na = nbt_of(a);
    const NbtCompound* nb = other.nbt_of(b);
    if ((na == nullptr) != (nb == nullptr) || (na != nullptr && !(*na == *nb))) return false;
  }
  return true;
}

Clipboard capture(const Volume& volume, const Aabb& box) {
  Clipboard clip;
  clip.size = Pos{wrap32(int64_t(box.max.x) - box.min.x + 1), wrap32(int64_t(box.max.y) - box.min.y + 1),
                  wrap32(int64_t(box.max.z) - box.min.z + 1)};
  auto rel = [&](Pos p) { return relative_to(p, box.min); };

  const BlockStore& store = volume.store;
  ClipBlocks& blocks = clip.blocks;
  // Clipboard palette index per store palette id; air states are never copied.
  std::vector<uint32_t> index_of(store.palette().size(), kNone);
  auto add = [&](Pos p, uint32_t id, const BlockData* nbt) {
    if (id >= index_of.size()) return;
    uint32_t& ci = index_of[id];
    if (ci == kNone) {
      const BlockState& s = store.palette()[id];
      if (s.air()) return;
      ci = blocks.intern(s);
    }
    uint32_t n = ClipBlocks::kNoNbt;
    if (nbt != nullptr && *nbt) {
      n = static_cast<uint32_t>(blocks.nbts_.size());
      blocks.nbts_.push_back(*nbt);  // shares the data
    }
    ClipBlocks::Cell& cell = blocks.cells_.emplace_back();
    cell.pos = rel(p);
    cell.state = ci;
    cell.nbt = n;
  };
  blocks.cells_.reserve(std::min<uint64_t>(box.volume(), store.count()));
  if (box.volume() <= (uint64_t{1} << 20)) {
    // Walk the box in the clipboard's order: x, then y, then z fastest.
    Reader reader(store);
    for (int64_t x = box.min.x; x <= box.max.x; ++x)
      for (int64_t y = box.min.y; y <= box.max.y; ++y)
        for (int64_t z = box.min.z; z <= box.max.z; ++z) {
          Pos p{int32_t(x), int32_t(y), int32_t(z)};
          CellRead c = reader.read(p);
          if (c.id != 0) add(p, c.id, c.nbt);
        }
  } else if (box.min.x <= box.max.x && box.min.y <= box.max.y && box.min.z <= box.max.z) {
    // A huge box: visit only the stored blocks, then sort.
    for_each_stored_in(store, box, add);
    sort_by_pos(blocks.cells_);
  }

  for (const Entity& e : volume.entities) {
    if (!box.contains(e.cell())) continue;
    Entity copy = e;
    copy.pos = {e.pos[0] - box.min.x, e.pos[1] - box.min.y, e.pos[2] - box.min.z};
    if (e.block_pos) copy.block_pos = rel(*e.block_pos);
    clip.entities.push_back(std::move(copy));
  }
  return clip;
}

Clipboard Clipboard::transformed(uint32_t quarter_turns, std::optional<MirrorAxis> mirror) const {
  const uint32_t turns = quarter_turns & 3;
  Clipboard out;

  // States: all turns, then the mirror; done once per palette entry.
  std::vector<uint32_t> remap(blocks.palette_.size());
  for (size_t i = 0; i < blocks.palette_.size(); ++i) {
    BlockState s = blocks.palette_[i];
    for (uint32_t t = 0; t < turns; ++t) s = rotate_state_clockwise(s);
    if (mirror) s = mirror_state(s, *mirror == MirrorAxis::Z);
    remap[i] = out.blocks.intern(s);
  }

  // Each turn maps (x, y, z) in a box of (sx, sy, sz) to (sz - 1 - z, y, x)
  // and the box to (sz, sy, sx).
  auto move_block = [&](Pos p) {
    int64_t sx = size.x, sy = size.y, sz = size.z;
    int64_t x = p.x, y = p.y, z = p.z;
    for (uint32_t t = 0; t < turns; ++t) {
      int64_t nx = sz - 1 - z;
      z = x;
      x = nx;
      std::swap(sx, sz);
    }
    (void)sy;
    if (mirror == MirrorAxis::X) x = sx - 1 - x;
    if (mirror == MirrorAxis::Z) z = sz - 1 - z;
    return Pos{wrap32(x), wrap32(y), wrap32(z)};
  };

  out.blocks.nbts_ = blocks.nbts_;
  out.blocks.cells_.reserve(blocks.cells_.size());
  for (const ClipBlocks::Cell& c : blocks.cells_) {
    ClipBlocks::Cell& moved = out.blocks.cells_.emplace_back();
    moved.pos = move_block(c.pos);
    moved.state = remap[c.state];
    moved.nbt = c.nbt;
  }
  sort_by_pos(out.blocks.cells_);

  out.entities.reserve(entities.size());
  for (const Entity& e : entities) {
    Entity m = e;
    double sx = size.x, sz = size.z;
    for (uint32_t t = 0; t < turns; ++t) {
      m.pos = {sz - m.pos[2], m.pos[1], m.pos[0]};
      std::swap(sx, sz);
    }
    if (mirror == MirrorAxis::X) m.pos[0] = sx - m.pos[0];
    if (mirror == MirrorAxis::Z) m.pos[2] = sz - m.pos[2];
    if (e.block_pos) m.block_pos = move_block(*e.block_pos);
    out.entities.push_back(std::move(m));
  }

  Pos s = size;
  for (uint32_t t = 0; t < turns; ++t) s = Pos{s.z, s.y, s.x};
  out.size = s;
  return out;
}

// ---------------------------------------------------------------------------
// Document: copy, paste, turns and mirrors

Result<Clipboard> Document::copy_selection() {
  if (!selection) return CoreError::msg("select a box before copying");
  BX_ASSIGN_OR_RETURN(Aabb r, bounded_region(*selection));
  clipboard = capture(volume, r);
  return *clipboard;
}

Result<void> Document::paste(const Registry& registry, Pos destination, uint32_t quarter_turns,
                             std::optional<MirrorAxis> mirror) {
  if (!clipboard) return CoreError::msg("the clipboard is empty");
  if ((quarter_turns & 3) == 0 && !mirror) return paste_clipboard(registry, *clipboard, destination);
  Clipboard turned = clipboard->transformed(quarter_turns, mirror);
  return paste_clipboard(registry, turned, destination);
}

Result<void> Document::paste_clipboard(const Registry& registry, const Clipboard& clip, Pos destination) {
  const ClipBlocks& blocks = clip.blocks;
  const std::vector<ClipBlocks::Cell>& cells = blocks.cells();
  std::vector<Validated> valid(blocks.palette().size());
  bool outside = false;
  for (const ClipBlocks::Cell& c : cells) {
    const int64_t t[3] = {int64_t(c.pos.x) + destination.x, int64_t(c.pos.y) + destination.y,
                          int64_t(c.pos.z) + destination.z};
    for (int64_t v : t)
      if (v < INT32_MIN || v > INT32_MAX)
        return CoreError::msg(fmt::format("position {} is past the save format limit of {}", v, kStoreRange));
    for (int64_t v : t)
      if (v < 0 || v >= kStoreRange)
        return CoreError::msg(fmt::format(
            "position {},{},{} is past the save format limit of {}. Chunk coordinates are 16-bit, and a chunk is 16 "
            "blocks.",
            t[0], t[1], t[2], kStoreRange));
    Validated& v = valid[c.state];
    if (!v.done) {
      v.done = true;
      Result<BlockState> r = registry.normalize_new(blocks.palette()[c.state]);
      if (!r.ok()) {
        v.error = r.error();
      } else {
        v.state = std::move(r).value();
        v.air = v.state.air();
        if (!v.air) {
          Result<void> ok = storable(v.state, nullptr);
          if (!ok.ok()) v.error = ok.error();
        }
      }
    }
    if (v.error) return *v.error;
    const NbtCompound* nbt = blocks.nbt_of(c);
    if (nbt != nullptr && !v.air) BX_TRY(storable(v.state, nbt));
    if (!volume.in_bounds(Pos{int32_t(t[0]), int32_t(t[1]), int32_t(t[2])})) outside = true;
  }
  if (outside) return outside_build();

  // Every target is inside the build now, so this cannot overflow.
  auto target = [&](const ClipBlocks::Cell& c) {
    return make_pos(c.pos.x + destination.x, c.pos.y + destination.y, c.pos.z + destination.z);
  };
  // The targets are noted in row order, so that the commit builds its runs
  // as it goes; order[i] is the clipboard cell noted i-th.
  std::vector<uint32_t> order;
  order.reserve(cells.size());
  if (std::optional<std::vector<uint32_t>> dense = dense_order(cells, RowKey{})) {
    for (uint32_t i : *dense)
      if (i != kNone) order.push_back(i);
  } else {
    for (uint32_t i = 0; i < cells.size(); ++i) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return RowKey{}(cells[a].pos) < RowKey{}(cells[b].pos); });
  }

  BlockStore& store = volume.store;
  Noted noted;
  noted.reserve(cells.size());
  uint64_t added = 0;
  {
    Reader reader(store);
    for (uint32_t i : order) {
      const ClipBlocks::Cell& cell = cells[i];
      Pos p = target(cell);
      CellRead c = reader.read(p);
      if (c.id == 0 && !valid[cell.state].air) ++added;
      noted.append_fresh(p, c.id, c.nbt);  // clipboard positions are unique
    }
  }
  BX_TRY(check_added(store, added));

  for (Validated& v : valid)
    if (v.done && !v.air) v.id = store.intern(v.state);
  MetaSnap snap = MetaSnap::take(volume);
  for (const ClipBlocks::Cell& cell : cells) {
    const Validated& v = valid[cell.state];
    if (v.air) {
      put_cell(store, target(cell), 0, std::nullopt, false);
      continue;
    }
    const BlockData* nbt = blocks.data_of(cell);
    put_cell(store, target(cell), v.id, nbt ? *nbt : BlockData(), true);
  }
  // The limit was checked for every added block, so each target now holds
  // exactly what was written there.
  commit_with(std::move(snap), std::move(noted), [&](size_t i, const Noted::Cell&) {
    const ClipBlocks::Cell& cell = cells[order[i]];
    const Validated& v = valid[cell.state];
    return v.air ? CellRead{} : CellRead{v.id, blocks.data_of(cell)};
  });
  return {};
}

Result<void> Document::copy_paste_rotate(const Registry& registry, const Aabb& box, Pos destination,
                                         uint32_t quarter_turns, std::optional<MirrorAxis> mirror) {
  BX_ASSIGN_OR_RETURN(Aabb r, bounded_region(box));
  Clipboard copy = capture(volume, r);
  if ((quarter_turns & 3) == 0 && !mirror) return paste_clipboard(registry, copy, destination);
  return paste_clipboard(registry, copy.transformed(quarter_turns, mirror), destination);
}

Result<void> Document::rotate_clockwise(const Registry& registry) {
  Aabb whole{Pos{0, 0, 0}, Pos{volume.size.x - 1, volume.size.y - 1, volume.size.z - 1}};
  return transform_region(registry, selection.value_or(whole), TransformOp::Clockwise);
}

Result<void> Document::mirror(const Registry& registry, MirrorAxis axis) {
  Aabb whole{Pos{0, 0, 0}, Pos{volume.size.x - 1, volume.size.y - 1, volume.size.z - 1}};
  return transform_region(registry, selection.value_or(whole),
                          axis == MirrorAxis::X ? TransformOp::MirrorX : TransformOp::MirrorZ);
}

Result<void> Document::transform_region(const Registry& registry, const Aabb& box, TransformOp op) {
  BX_ASSIGN_OR_RETURN(Aabb r, bounded_region(box));
  const Pos lo = r.min, hi = r.max;
  const int64_t width = int64_t(hi.x) - lo.x + 1, depth = int64_t(hi.z) - lo.z + 1;
  BlockStore& store = volume.store;

  auto move_block = [&](Pos p) {
    switch (op) {
      case TransformOp::Clockwise:
        return Pos{wrap32(int64_t(lo.x) + hi.z - p.z), p.y, wrap32(int64_t(lo.z) + p.x - lo.x)};
      case TransformOp::MirrorX:
        return Pos{wrap32(int64_t(lo.x) + hi.x - p.x), p.y, p.z};
      case TransformOp::MirrorZ:
        return Pos{p.x, p.y, wrap32(int64_t(lo.z) + hi.z - p.z)};
    }
    return p;
  };

  // The new state of every store palette id met, validated once.
  std::vector<uint32_t> memo_of(store.palette().size(), kNone);
  std::vector<Validated> memo;
  struct Moved {
    Pos to;
    uint32_t memo;
    uint32_t nbt;  // index into nbts, or kNone
  };
  std::vector<Moved> moved;
  std::vector<BlockData> nbts;  // shared with the store
  // For each cell of the region in box order, the block that lands there;
  // and the blocks that land outside the region (a turn of a region that is
  // not square).
  auto region_index = [&](Pos p) {
    return (uint64_t(int64_t(p.y) - lo.y) * uint64_t(depth) + uint64_t(int64_t(p.z) - lo.z)) * uint64_t(width) +
           uint64_t(int64_t(p.x) - lo.x);
  };
  const uint64_t region_cells = r.volume();
  std::vector<uint32_t> landed_by(region_cells, kNone);
  std::vector<uint32_t> landed_outside;
  std::optional<CoreError> error;
  bool outside = false;
  moved.reserve(std::min<uint64_t>(region_cells, store.count()));
  for_each_stored_in(store, r, [&](Pos p, uint32_t id, const BlockData* nbt) {
    if (error) return;
    if (id >= memo_of.size()) return;
    uint32_t& m = memo_of[id];
    if (m == kNone) {
      BlockState s = store.palette()[id];
      switch (op) {
        case TransformOp::Clockwise:
          s = rotate_state_clockwise(s);
          break;
        case TransformOp::MirrorX:
          s = mirror_state(s, false);
          break;
        case TransformOp::MirrorZ:
          s = mirror_state(s, true);
          break;
      }
      Result<BlockState> norm = registry.normalize_new(std::move(s));
      if (!norm.ok()) {
        error = norm.error();
        return;
      }
      Validated v;
      v.done = true;
      v.state = std::move(norm).value();
      v.air = v.state.air();
      if (!v.air) {
        Result<void> ok = storable(v.state, nullptr);
        if (!ok.ok()) {
          error = ok.error();
          return;
        }
      }
      m = static_cast<uint32_t>(memo.size());
      memo.push_back(std::move(v));
    }
    Pos to = move_block(p);
    if (!volume.in_bounds(to)) outside = true;
    if (r.contains(to))
      landed_by[region_index(to)] = static_cast<uint32_t>(moved.size());
    else
      landed_outside.push_back(static_cast<uint32_t>(moved.size()));
    uint32_t n = kNone;
    if (nbt != nullptr) {
      n = static_cast<uint32_t>(nbts.size());
      nbts.push_back(*nbt);
    }
    Moved& mv = moved.emplace_back();
    mv.to = to;
    mv.memo = m;
    mv.nbt = n;
  });
  if (error) return *error;
  if (outside) return outside_build();

  for (Validated& v : memo)
    if (!v.air) v.id = store.intern(v.state);

  // Noted: every cell of the region in box order (noted i-th is region cell
  // i), then the cells outside it that a block lands on, which are distinct
  // since the move is one to one.
  MetaSnap snap = MetaSnap::take(volume);
  Noted noted;
  noted.reserve(region_cells + landed_outside.size());
  read_region(store, r, [&](Pos p, CellRead c) { noted.append_fresh(p, c.id, c.nbt); });
  {
    Reader reader(store);
    for (uint32_t m : landed_outside) {
      CellRead c = reader.read(moved[m].to);
      noted.append_fresh(moved[m].to, c.id, c.nbt);
    }
  }

  // Clear the region, except the cells a moved block is about to land on:
  // writing those replaces block and data alike, so clearing them first
  // would only delete and recreate their chunks.
  uint64_t index = 0;
  r.for_each([&](Pos p) {
    if (landed_by[index] == kNone) put_cell(store, p, 0, std::nullopt, false);
    ++index;
  });
  for (Moved& m : moved) {
    const Validated& v = memo[m.memo];
    if (v.air) {
      put_cell(store, m.to, 0, std::nullopt, false);
      continue;
    }
    put_cell(store, m.to, v.id, m.nbt == kNone ? BlockData() : std::move(nbts[m.nbt]), true);
  }

  // The list is written (and so copied when the history shares it) only when
  // an entity moves.
  auto moves = [&](const Entity& e) { return r.contains(e.cell()); };
  if (std::any_of(volume.entities.begin(), volume.entities.end(), moves)) {
    for (Entity& e : volume.entities.mutate()) {
      if (!moves(e)) continue;
      double px = e.pos[0], pz = e.pos[2];
      switch (op) {
        case TransformOp::Clockwise:
          e.pos[0] = double(lo.x) + double(depth) - (pz - double(lo.z));
          e.pos[2] = double(lo.z) + (px - double(lo.x));
          break;
        case TransformOp::MirrorX:
          e.pos[0] = double(lo.x) + double(width) - (px - double(lo.x));
          break;
        case TransformOp::MirrorZ:
          e.pos[2] = double(lo.z) + double(depth) - (pz - double(lo.z));
          break;
      }
      if (e.block_pos) e.block_pos = move_block(*e.block_pos);
    }
  }

  if (op == TransformOp::Clockwise)
    selection = Aabb{lo, Pos{wrap32(int64_t(lo.x) + depth - 1), hi.y, wrap32(int64_t(lo.z) + width - 1)}};
  else
    selection = r;
  // Each noted cell now holds the block that landed there, or nothing; block
  // data moved into the store, so cells with data are read back.
  Reader reader(store);
  commit_with(std::move(snap), std::move(noted), [&](size_t i, const Noted::Cell& cell) {
    uint32_t m = i < region_cells ? landed_by[i] : landed_outside[i - region_cells];
    if (m == kNone) return CellRead{};
    if (moved[m].nbt != kNone) return reader.read(cell.pos);
    const Validated& v = memo[moved[m].memo];
    return v.air ? CellRead{} : CellRead{v.id, nullptr};
  });
  return {};
}

}  // namespace brindlex
