/*
 * Builds what the writers that store every cell need, straight from the chunked block store: a
 * file palette and each cell's palette index. dense_palette runs first and fixes each non-air
 * state's file index (from 1; air is 0). dense_cells then reads that file_index through per-chunk
 * lookup tables and fills the caller's buffer a run of y planes at a time, handing each run to a
 * callback. data_blocks lists block-entity data separately, pointing into the store, so the store
 * must outlive the list.
 */
#include "formats/dense_cells.h"

#include <algorithm>
#include <cstring>

#include "formats/common.h"

namespace brindlex::formats_internal {

DensePalette dense_palette(const BlockStore& store, Pos size) {
  const std::vector<BlockState>& states = store.palette();
  DensePalette p;
  p.file_index.assign(states.size(), 0);
  std::vector<uint8_t> stored(states.size());  // non-air palette entries
  // stored marks the states the file lists; air, and ids past the global palette, never get an
  // index.
  for (size_t i = 0; i < states.size(); ++i) stored[i] = !states[i].air();
  for (const auto& [key, chunk] : store.chunks()) {
    const Pos lo = cell_pos(key, 0);
    // A chunk spans 16 cells on each axis from lo; one reaching past the size always has its cells
    // read, so that a block outside sets `outside`.
    const bool inside = lo.x + 16 <= size.x && lo.y + 16 <= size.y && lo.z + 16 <= size.z;
    // A chunk inside the size whose palette names only states already met
    // adds no index: only its blocks are counted.
    bool read_cells = !inside;
    for (uint32_t id : chunk.palette) {
      // Example: states air, stone, dirt. A first chunk with palette {stone, dirt} finds stone
      // unindexed and is read, giving stone 1 and dirt 2; a later inside chunk with palette
      // {stone} is only counted.
      if (id < states.size() && stored[id] && p.file_index[id] == 0) {
        read_cells = true;
        break;
      }
    }
    if (!read_cells) {
      p.blocks += chunk.count;
      continue;
    }
    const Aabb box{lo, Pos{lo.x + 15, lo.y + 15, lo.z + 15}};
    for_each_block(store, &box, [&](Pos at, uint32_t id) {
      if (id >= states.size() || !stored[id]) return;
      ++p.blocks;
      if (at.x >= size.x || at.y >= size.y || at.z >= size.z) {
        p.outside = true;
        return;
      }
      // The index is the length of order after the push, so the first state met gets 1 and 0 stays
      // free for air.
      if (p.file_index[id] == 0) {
        p.order.push_back(id);
        p.file_index[id] = static_cast<uint32_t>(p.order.size());
      }
    });
  }
  return p;
}

std::vector<DataBlock> data_blocks(const BlockStore& store) {
  const std::vector<BlockState>& states = store.palette();
  std::vector<DataBlock> out;
  for_each_block_entity(store, nullptr, [&](Pos p, uint32_t id, const NbtCompound& nbt) {
    if (id < states.size() && !states[id].air()) out.push_back(DataBlock{p, &nbt});
  });
  return out;
}

template <class T>
void dense_cells(const BlockStore& store, Pos size, const DensePalette& palette, std::span<T> buffer,
                 const std::function<void(std::span<const T>)>& take) {
  // planes is how many y planes a reused buffer holds, capped at one chunk layer's 16; the buffer
  // must hold at least one plane so that planes is at least 1.
  const uint64_t w = uint64_t(size.x), l = uint64_t(size.z), plane = w * l;
  const bool whole = buffer.size() >= plane * uint64_t(size.y);
  const int32_t planes = int32_t(std::min<uint64_t>(16, buffer.size() / plane));
  const std::vector<uint32_t>& file_index = palette.file_index;
  struct Placed {
    Pos lo;
    const Chunk* chunk;
    size_t table;  // where its slots' indices start in `tables`
  };
  std::vector<Placed> layer;
  // Per chunk: slot 0 (empty) and slots past the chunk palette give 0.
  std::vector<T> tables;
  for (int32_t y_layer = 0; y_layer < size.y; y_layer += 16) {
    layer.clear();
    tables.clear();
    // The map orders keys by x, then y, then z: the layer's chunks are
    // found by one search per key x.
    const int16_t ky = int16_t(y_layer / 16);
    for (int32_t x = 0; x < size.x; x += 16) {
      // The search starts at key z 0, so only chunks at z 0 or more are found; it stops at the
      // next x or y key, or at the first chunk past size.z.
      auto it = store.chunks().lower_bound(ChunkKey{int16_t(x / 16), ky, 0});
      for (; it != store.chunks().end() && it->first.x == x / 16 && it->first.y == ky; ++it) {
        const Pos lo = cell_pos(it->first, 0);
        if (lo.z >= size.z) break;
        layer.push_back(Placed{lo, &it->second, tables.size()});
        // Each chunk's table is 0, then the file index of each palette entry, then 0. Example:
        // palette {5, 9} with file indices 3 and 0 gives 0 3 0 0.
        tables.push_back(0);
        for (uint32_t id : it->second.palette)
          tables.push_back(id < file_index.size() ? T(file_index[id]) : 0);
        tables.push_back(0);
      }
    }
    // Row by row of chunks along x, so the cells made one after the other
    // lie close together in the buffer.
    std::sort(layer.begin(), layer.end(), [](const Placed& a, const Placed& b) {
      return a.lo.z != b.lo.z ? a.lo.z < b.lo.z : a.lo.x < b.lo.x;
    });
    const int32_t y_end = std::min(size.y, y_layer + 16);
    for (int32_t y0 = y_layer; y0 < y_end; y0 += planes) {
      const int32_t y1 = std::min(y_end, y0 + planes);
      // A whole buffer gets each run at its own plane offset; a reused one starts every run at its
      // front.
      T* base = buffer.data() + (whole ? uint64_t(y0) * plane : 0);
      const uint64_t made = uint64_t(y1 - y0) * plane;
      // Cleared first, so cells no chunk covers stay empty and nothing of the previous run in a
      // reused buffer remains.
      std::memset(base, 0, made * sizeof(T));
      for (const Placed& p : layer) {
        const Chunk& chunk = *p.chunk;
        const T* index_of = tables.data() + p.table;
        // A slot value past the chunk palette clamps to `past`, the table's final 0. With the
        // palette above, past is 3, and slot 7 reads index_of[3] = 0.
        const uint32_t past = uint32_t(chunk.palette.size()) + 1;
        const int32_t nx = std::min(16, size.x - p.lo.x), nz = std::min(16, size.z - p.lo.z);
        T* at = base + uint64_t(p.lo.z) * w + uint64_t(p.lo.x);  // cell (lo.x, y0, lo.z)
        if (chunk.is_dense()) {
          for (int32_t z = 0; z < nz; ++z) {
            for (int32_t y = y0; y < y1; ++y) {
              // A dense chunk keeps its slots x fastest, then y, then z, 16 of each, so a row of
              // 16 x cells is contiguous.
              const uint16_t* slot = chunk.dense.data() + (z << 8 | (y & 15) << 4);
              T* row = at + uint64_t(y - y0) * plane + uint64_t(z) * w;
              if (nx == 16) {
                for (int32_t x = 0; x < 16; ++x) row[x] = index_of[std::min<uint32_t>(slot[x], past)];
              } else {
                for (int32_t x = 0; x < nx; ++x) row[x] = index_of[std::min<uint32_t>(slot[x], past)];
              }
            }
          }
        } else {
          for (auto [cell, local] : chunk.sparse) {
            // A sparse cell packs x in bits 0-3, y in bits 4-7 (made absolute with lo.y) and z
            // from bit 8. Its local index is shifted by 1 past the table's empty slot.
            const int32_t x = cell & 15, y = p.lo.y + ((cell >> 4) & 15), z = cell >> 8;
            if (x >= nx || z >= nz || y < y0 || y >= y1) continue;
            at[uint64_t(y - y0) * plane + uint64_t(z) * w + uint64_t(x)] =
                index_of[std::min<uint32_t>(uint32_t(local) + 1, past)];
          }
        }
      }
      // Example: a size of 100 x 40 x 100 with a 16-plane buffer gives runs for y 0-15, 16-31,
      // then 8 planes for 32-39.
      take(std::span<const T>(base, made));
    }
  }
}

// Explicit instantiations for the three index widths the header allows; the template body lives
// only here, so no other T links.
template void dense_cells<uint8_t>(const BlockStore&, Pos, const DensePalette&, std::span<uint8_t>,
                                   const std::function<void(std::span<const uint8_t>)>&);
template void dense_cells<uint16_t>(const BlockStore&, Pos, const DensePalette&, std::span<uint16_t>,
                                    const std::function<void(std::span<const uint16_t>)>&);
template void dense_cells<uint32_t>(const BlockStore&, Pos, const DensePalette&, std::span<uint32_t>,
                                    const std::function<void(std::span<const uint32_t>)>&);

}  // namespace brindlex::formats_internal
