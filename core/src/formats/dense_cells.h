// What the writers of the formats that store every cell of the build's box
// (Sponge, Litematica) take from the store: a file palette that starts with
// air, one palette index per cell (x fastest, then z, then y), and the
// blocks with block-entity data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "block.h"
#include "platform/nbt.h"
#include "store.h"

namespace brindlex::formats_internal {

// Air is index 0; every other state gets the next index when its first block
// inside the size is met in the store's iteration order. Blocks outside the
// size are passed over (and noted).
struct DensePalette {
  std::vector<uint32_t> order;       // the global id of index 1, 2, ...
  std::vector<uint32_t> file_index;  // the index of each global id; 0 for air and states not in the file
  uint64_t blocks = 0;               // the store's blocks, inside the size or not
  bool outside = false;              // a block lies outside the size
  size_t size() const { return order.size() + 1; }
};

// Reads each chunk's cells only when the chunk may hold a state not yet met
// or crosses the size's edge, so a large build whose states all show early
// costs little more than a look at each chunk's palette.
DensePalette dense_palette(const BlockStore& store, Pos size);

// The index of every cell inside `size` (0 for an empty cell), in file
// order: x fastest, then z, then y, so cell (x, y, z) is number
// x + W * (z + L * y) (W, L: size x and z). Every index of `palette` must fit
// T (uint8_t, uint16_t or uint32_t).
//
// The cells are made in `buffer`, whole planes of one y at a time, and each
// run of planes made is handed to `take` (valid during the call only), in
// order. A buffer of every cell is filled in place, each cell at its own
// number; a smaller one must hold at least one plane (W * L values) and is
// reused. Each chunk's slots are read once per run in their own order, so a
// layer of chunks is read from memory once when the buffer holds 16 planes.
template <class T>
void dense_cells(const BlockStore& store, Pos size, const DensePalette& palette, std::span<T> buffer,
                 const std::function<void(std::span<const T>)>& take);

// A block with block-entity data, as the writers list them.
struct DataBlock {
  Pos pos;
  const NbtCompound* nbt;  // owned by the store
};
// The store's blocks with block-entity data whose state is not air, in the
// store's iteration order.
std::vector<DataBlock> data_blocks(const BlockStore& store);

// The size of a reused buffer for dense_cells that reads each layer of
// chunks once: 16 planes, or every cell of a build less than 16 high.
inline uint64_t dense_buffer_cells(Pos size) {
  return uint64_t(size.x) * uint64_t(size.z) * uint64_t(std::min(size.y, 16));
}

}  // namespace brindlex::formats_internal
