// Helpers shared by the schematic format modules (internal to them): what the
// readers accept of NBT data, checked on the writing side so that no writer
// produces a file its own reader refuses; whole-document reading and writing;
// and the chunk-ordered cell walk the dense readers fill the store with.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block.h"
#include "error.h"
#include "nbtstream.h"
#include "platform/nbt.h"
#include "store.h"

namespace brindlex::formats_internal {

// Bounds of the bounded NBT parser that every schematic read goes through.
inline constexpr uint64_t kMaxList = 16000000;
inline constexpr uint64_t kMaxArrayBytes = 33554432;
inline constexpr uint32_t kMaxCompoundDepth = 64;

// How much of a text a string of the game's own encoding (Java's modified
// UTF-8) keeps when cut to kNbtMaxStringBytes on a character boundary: the
// bytes of the text up to `end`, which take `encoded` bytes once encoded
// and `decoded` bytes once read back as UTF-8 (invalid UTF-8 counts as the
// U+FFFD it is written as). `plain` when those bytes are the text's own
// (ASCII without NUL).
struct StringCut {
  size_t end = 0;
  size_t encoded = 0;
  size_t decoded = 0;
  bool plain = true;
};
StringCut cut_string(std::string_view text);

// What a compound body costs once written and read back: its bytes as the
// writers encode it (strings cut as cut_string cuts them; the End byte
// included) and the estimate a reader charges for building its entries
// against kNbtMaxBuildBytes.
struct NbtMeasure {
  uint64_t bytes = 0;
  uint64_t built = 0;
  NbtMeasure& operator+=(const NbtMeasure& o) {
    bytes += o.bytes;
    built += o.built;
    return *this;
  }
};

// The first reason `compound` cannot be written where its body opens at
// compound depth `depth` (compound bodies open below the root, its own
// included) inside `containers` lists and compounds (counted from the root's
// entries, its own body included), or none. Checks list lengths, array sizes,
// compound nesting, the combined nesting of lists and compounds, and lists
// whose elements are of different kinds (which have no encoding). With
// `measure`, adds the compound's measure to it on success. Entries named in
// `skip` are left out, as a writer that drops or replaces them leaves them.
std::optional<std::string> nbt_problem(const NbtCompound& compound, uint32_t depth, uint32_t containers,
                                       NbtMeasure* measure = nullptr,
                                       std::span<const std::string_view> skip = {});
// The measure of a compound body, whatever its shape.
NbtMeasure nbt_measure(const NbtCompound& compound);
// The refusal of a file whose content passes what a reader inflates
// (kGzipMaxInflated bytes) or builds (kNbtMaxBuildBytes), or none.
std::optional<CoreError> reader_total_problem(std::string_view format, NbtMeasure total);

// The entry under key, or null.
const NbtValue* find(const NbtCompound& c, std::string_view key);
// Any numeric value as a 64-bit float; other kinds give none.
std::optional<double> number(const NbtValue& n);

// The error of a read build that reached the store's block limit.
CoreError file_block_limit_error();

// A whole document of a file, gzipped or not, read for a reader that takes a
// few entries out of it: inflated and checked as read_nbt_document checks it,
// with the same errors, but not built. The entries of the root and of the
// compounds down to two levels below it are found by name and built on
// demand, as read_nbt_document would have built them; byte and long arrays
// are read in place. Owns the inflated bytes (or views the caller's
// uncompressed ones, which must outlive it).
class DocumentView {
 public:
  static Result<DocumentView> read(std::span<const uint8_t> file);

  using Entry = NbtEntryRef;
  static constexpr uint32_t kRoot = kNbtRootCompound;

  // The entry of a compound under `key`, the last one when a name repeats
  // (as a built compound keeps it), or null.
  const Entry* find(uint32_t compound, std::string_view key) const;
  // The compound an entry holds, when its entries were recorded (a compound
  // at most two levels below the root), or none.
  std::optional<uint32_t> compound_of(const Entry* e) const;
  // The entry under `key`, built; none when absent.
  std::optional<NbtValue> get(uint32_t compound, std::string_view key) const;
  // get() through as_i32 (get_i32's rule).
  std::optional<int32_t> get_i32(uint32_t compound, std::string_view key) const;
  // The entries of a compound as a built compound iterates them: by name,
  // the last of each name.
  std::vector<std::pair<std::string, const Entry*>> entries(uint32_t compound) const;
  // The value of an entry, built.
  static NbtValue value(const Entry& e);
  // Calls f(NbtCompound&) with each element of a list entry that is a list of
  // compounds, built one at a time, in order; the first error f gives ends
  // the walk and is the result. Another kind, or none, calls nothing.
  template <class F>
  static Result<void> for_each_compound(const Entry* list, F&& f);
  // The elements of a byte array, or of a long array (8 big-endian bytes
  // each), in place; none for an entry of another kind or none.
  static std::optional<std::span<const uint8_t>> byte_array(const Entry* e);
  static std::optional<std::span<const uint8_t>> long_array(const Entry* e);
  // Gives back the memory of bytes read for the last time (whole pages
  // inside them) when the view owns them; they are not read again.
  void release(std::span<const uint8_t> consumed);

 private:
  PageBytes owned_;
  NbtDocumentIndex index_;
};
template <class F>
Result<void> DocumentView::for_each_compound(const Entry* list, F&& f) {
  if (!list || list->tag != static_cast<uint8_t>(NbtTag::List)) return {};
  // The document passed the walk, so reading it again cannot fail.
  Parser p = Parser::over_bytes(list->payload);
  auto elem = p.u8();
  auto count = p.i32();
  if (!elem.ok() || !count.ok() || *elem != static_cast<uint8_t>(NbtTag::Compound)) return {};
  for (int32_t i = 0; i < *count; ++i) {
    auto c = p.compound();
    if (!c.ok()) return {};
    BX_TRY(f(*c));
  }
  return {};
}

// The gzipped NBT file of a root compound (empty root name). A document past
// what a reader inflates or builds is refused before it is serialised
// (`format` names the file kind in the message).
Result<std::vector<uint8_t>> write_document(const NbtCompound& root, std::string_view format);

// Calls f(key, chunk) for every chunk of the store in key order; with a box,
// only for the chunks that box touches (found by map search, so a small box
// costs little in a large build).
template <class F>
void for_each_chunk(const BlockStore& store, const Aabb* box, F&& f) {
  const auto& chunks = store.chunks();
  if (!box) {
    for (const auto& entry : chunks) f(entry.first, entry.second);
    return;
  }
  if (box->min.x > box->max.x || box->min.y > box->max.y || box->min.z > box->max.z) return;
  auto clamp16 = [](int32_t v) { return int16_t(std::clamp<int32_t>(v >> 4, INT16_MIN, INT16_MAX)); };
  const ChunkKey lo{clamp16(box->min.x), clamp16(box->min.y), clamp16(box->min.z)};
  const ChunkKey hi{clamp16(box->max.x), clamp16(box->max.y), clamp16(box->max.z)};
  for (int32_t cx = lo.x; cx <= hi.x; ++cx) {
    for (int32_t cy = lo.y; cy <= hi.y; ++cy) {
      auto it = chunks.lower_bound(ChunkKey{int16_t(cx), int16_t(cy), lo.z});
      for (; it != chunks.end() && it->first.x == cx && it->first.y == cy && it->first.z <= hi.z; ++it) {
        f(it->first, it->second);
      }
    }
  }
}

// Calls f(Pos, global id) for every occupied cell of the store (of the chunks
// a box touches, when one is given; cells outside it are the caller's to
// filter), chunk by chunk in key order and by ascending cell inside a chunk
// (the store's own iteration order), without looking at block-entity data.
template <class F>
void for_each_block(const BlockStore& store, const Aabb* box, F&& f) {
  for_each_chunk(store, box, [&](ChunkKey key, const Chunk& chunk) {
    if (chunk.is_dense()) {
      for (uint32_t cell = 0; cell < 4096; ++cell) {
        uint16_t slot = chunk.dense[cell];
        if (slot == 0 || slot > chunk.palette.size()) continue;
        uint32_t id = chunk.palette[slot - 1];
        if (id != 0) f(cell_pos(key, uint16_t(cell)), id);
      }
    } else {
      for (auto [cell, local] : chunk.sparse) {
        if (local >= chunk.palette.size()) continue;
        uint32_t id = chunk.palette[local];
        if (id != 0) f(cell_pos(key, cell), id);
      }
    }
  });
}

// Calls f(Pos, global id, const NbtCompound* or null) for every occupied cell,
// as for_each_block does. The block-entity data of a chunk is sorted once by
// cell and walked alongside the cells, so a cell costs no lookup.
template <class F>
void for_each_block_with_data(const BlockStore& store, const Aabb* box, F&& f) {
  std::vector<std::pair<uint16_t, const NbtCompound*>> data;
  for_each_chunk(store, box, [&](ChunkKey key, const Chunk& chunk) {
    data.clear();
    for (const auto& entry : chunk.nbt) data.emplace_back(entry.first, entry.second.get());
    std::sort(data.begin(), data.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t next = 0;
    auto data_of = [&](uint16_t cell) -> const NbtCompound* {
      while (next < data.size() && data[next].first < cell) ++next;
      return next < data.size() && data[next].first == cell ? data[next].second : nullptr;
    };
    if (chunk.is_dense()) {
      for (uint32_t cell = 0; cell < 4096; ++cell) {
        uint16_t slot = chunk.dense[cell];
        if (slot == 0 || slot > chunk.palette.size()) continue;
        uint32_t id = chunk.palette[slot - 1];
        if (id != 0) f(cell_pos(key, uint16_t(cell)), id, data_of(uint16_t(cell)));
      }
    } else {
      for (auto [cell, local] : chunk.sparse) {
        if (local >= chunk.palette.size()) continue;
        uint32_t id = chunk.palette[local];
        if (id != 0) f(cell_pos(key, cell), id, data_of(cell));
      }
    }
  });
}

// Calls f(Pos, global id, const NbtCompound&) for every occupied cell that has
// block-entity data, in the same order as for_each_block.
template <class F>
void for_each_block_entity(const BlockStore& store, const Aabb* box, F&& f) {
  std::vector<uint16_t> cells;
  for_each_chunk(store, box, [&](ChunkKey key, const Chunk& chunk) {
    if (chunk.nbt.empty()) return;
    cells.clear();
    for (const auto& entry : chunk.nbt) cells.push_back(entry.first);
    std::sort(cells.begin(), cells.end());
    for (uint16_t cell : cells) {
      Pos p = cell_pos(key, cell);
      auto id = store.id_at(p);
      if (id) f(p, *id, *chunk.nbt.at(cell));
    }
  });
}

// Writes the cells of a box of `size` landing at `offset` in `store`, chunk by
// chunk of the store, the chunks in the order of the dense formats' cells
// (along x fastest, then z, then y), the cells of a chunk by ascending cell.
// The chunk order shows only in which blocks a fill past the block limit
// drops, and such a build is refused. The cells are indices into a file's
// palette: ids maps each index to its global id (0: leave the cell alone),
// and its last entry must be 0: cells of a chunk outside the box take that
// index. row(local start, n, out) fills out[0..n) with the indices of the n
// cells from the local start along +x (at most 16, inside one chunk); rows
// are asked for in the file's own order across kFillWindow chunks along x at
// a time, so the cell data is read front to back. A chunk that holds no block
// yet is written in one step; others cell by cell with the limit check.
inline constexpr int64_t kFillWindow = 64;

namespace fill_detail {

// fill_box's walk: band(cells, w0, x0, x1, y0, y1, z0, z1) fills the cells
// of the box inside the window of chunks w0 to w1 - 1 along x (4096 each in
// `cells`, from chunk w0 on); the walk then writes those chunks.
template <class T, class Band>
void fill_bands(BlockStore& store, Pos size, Pos offset, std::span<const uint32_t> ids, Band&& band) {
  auto floor16 = [](int64_t v) { return v >= 0 ? v / 16 : -((15 - v) / 16); };
  const T outside = static_cast<T>(ids.size() - 1);
  const int64_t lo[3] = {offset.x, offset.y, offset.z};
  const int64_t hi[3] = {int64_t(offset.x) + size.x, int64_t(offset.y) + size.y, int64_t(offset.z) + size.z};
  // The cells of the window's chunks, 4096 each.
  std::vector<T> cells(size_t(kFillWindow) * 4096);
  const int64_t cx_first = floor16(lo[0]), cx_end = floor16(hi[0] - 1) + 1;
  for (int64_t cy = floor16(lo[1]); cy * 16 < hi[1]; ++cy)
    for (int64_t cz = floor16(lo[2]); cz * 16 < hi[2]; ++cz)
      for (int64_t w0 = cx_first; w0 < cx_end; w0 += kFillWindow) {
        const int64_t w1 = std::min(w0 + kFillWindow, cx_end);  // chunks w0 to w1 - 1 along x
        const int64_t z0 = std::max(cz * 16, lo[2]), z1 = std::min(cz * 16 + 16, hi[2]);
        const int64_t y0 = std::max(cy * 16, lo[1]), y1 = std::min(cy * 16 + 16, hi[1]);
        const int64_t x0 = std::max(w0 * 16, lo[0]), x1 = std::min(w1 * 16, hi[0]);
        T* const first = cells.data();
        T* const last = cells.data() + (w1 - w0 - 1) * 4096;
        if (y1 - y0 != 16 || z1 - z0 != 16) {
          std::fill(first, last + 4096, outside);
        } else {
          if (x0 > w0 * 16) std::fill(first, first + 4096, outside);
          if (x1 < w1 * 16) std::fill(last, last + 4096, outside);
        }
        band(cells.data(), w0, x0, x1, y0, y1, z0, z1);
        for (int64_t cx = w0; cx < w1; ++cx) {
          const ChunkKey key{int16_t(cx), int16_t(cy), int16_t(cz)};
          const T* chunk = cells.data() + (cx - w0) * 4096;
          if (store.fill_empty_chunk(key, std::span<const T, 4096>(chunk, 4096), ids)) continue;
          for (uint32_t c = 0; c < 4096; ++c) {
            const uint32_t id = ids[chunk[c]];
            if (id != 0) store.set_cell(cell_pos(key, uint16_t(c)), id, std::nullopt, true);
          }
        }
      }
}

}  // namespace fill_detail

template <class T, class Row>
void fill_box(BlockStore& store, Pos size, Pos offset, std::span<const uint32_t> ids, Row&& row) {
  fill_detail::fill_bands<T>(
      store, size, offset, ids,
      [&](T* cells, int64_t w0, int64_t x0, int64_t x1, int64_t y0, int64_t y1, int64_t z0, int64_t z1) {
        for (int64_t y = y0; y < y1; ++y)
          for (int64_t z = z0; z < z1; ++z) {
            const int64_t at = ((y & 15) << 4) | ((z & 15) << 8);
            for (int64_t x = x0; x < x1;) {
              const int64_t end = std::min((x & ~int64_t(15)) + 16, x1);
              row(Pos{int32_t(x - offset.x), int32_t(y - offset.y), int32_t(z - offset.z)}, int(end - x),
                  cells + ((x >> 4) - w0) * 4096 + at + (x & 15));
              x = end;
            }
          }
      });
}

// fill_box for cell data that is cheaper to read in long runs: line(local
// start, n, out) fills out[0..n) with the indices of the n cells from the
// local start along +x (at most kFillWindow * 16, all of the box's cells
// along x inside the window), in the same order as fill_box asks for rows.
template <class T, class Line>
void fill_box_lines(BlockStore& store, Pos size, Pos offset, std::span<const uint32_t> ids, Line&& line) {
  std::vector<T> buffer(size_t(kFillWindow) * 16);
  fill_detail::fill_bands<T>(
      store, size, offset, ids,
      [&](T* cells, int64_t w0, int64_t x0, int64_t x1, int64_t y0, int64_t y1, int64_t z0, int64_t z1) {
        for (int64_t y = y0; y < y1; ++y)
          for (int64_t z = z0; z < z1; ++z) {
            const int64_t at = ((y & 15) << 4) | ((z & 15) << 8);
            line(Pos{int32_t(x0 - offset.x), int32_t(y - offset.y), int32_t(z - offset.z)}, int(x1 - x0),
                 buffer.data());
            for (int64_t x = x0; x < x1;) {
              const int64_t end = std::min((x & ~int64_t(15)) + 16, x1);
              T* const to = cells + ((x >> 4) - w0) * 4096 + at + (x & 15);
              const T* const from = buffer.data() + (x - x0);
              // A whole row (nearly every one) is a copy of known size.
              if (end - x == 16) {
                std::memcpy(to, from, 16 * sizeof(T));
              } else {
                std::memcpy(to, from, size_t(end - x) * sizeof(T));
              }
              x = end;
            }
          }
      });
}

// The narrowest index type that holds `n` distinct values.
template <class F>
decltype(auto) with_index_type(size_t n, F&& f) {
  if (n <= 256) return f(uint8_t{});
  if (n <= 65536) return f(uint16_t{});
  return f(uint32_t{});
}

// The global id of each palette entry, air as 0: the entries that occur
// (occurs(i)) are checked storable and interned in order of first appearance
// in the cell data (value_at(k) gives the value of cell k, in file order), as
// writing the cells one by one would intern them. The scan stops once every
// entry has appeared; a value past the palette met before that is the first
// such value in cell order, and fails with out_of_range(value).
template <class ValueAt, class OutOfRange>
Result<std::vector<uint32_t>> intern_palette(BlockStore& store, const std::vector<BlockState>& palette,
                                             uint64_t cells, ValueAt&& value_at, OutOfRange&& out_of_range) {
  std::vector<uint32_t> ids(palette.size(), 0);
  std::vector<uint8_t> seen(palette.size(), 0);
  size_t left = 0;
  for (size_t i = 0; i < palette.size(); ++i) {
    if (palette[i].air()) seen[i] = 1;
  }
  for (uint8_t s : seen) left += s == 0;
  for (uint64_t k = 0; k < cells && left > 0; ++k) {
    uint32_t v = value_at(k);
    if (v >= palette.size()) return out_of_range(v);
    if (seen[v]) continue;
    seen[v] = 1;
    --left;
    BX_TRY(check_storable(palette[v], nullptr));
    ids[v] = store.intern(palette[v]);
  }
  return ids;
}

}  // namespace brindlex::formats_internal
