/*
 * Turns a box size into a SizeReport: cell counts, the number of blocks that fit under the store
 * limit, rough index and mesh byte figures, a warn flag and a list of notes for the user. estimate
 * fills the fields from the size, the optional thresholds and the memory figures. to_json writes
 * the report out with camel-case keys. An invalid size stops early, and the hard error becomes the
 * only note.
 */
#include "size_estimate.h"

#include <algorithm>
#include <fmt/format.h>

#include "volume.h"

namespace brindlex {

namespace {

constexpr uint64_t kEmptyBytes = 256;
constexpr uint64_t kViewSide = 256;
constexpr uint64_t kMeshBytesPerBlock = 256;
constexpr int32_t kDefaultAxisWarn = 512;
constexpr uint64_t kDefaultCellWarn = 134217728;
constexpr uint64_t kDenseFormatCells = 134217728;
constexpr int64_t kSpongeSide = 65535;
constexpr int32_t kWorldHeight = 384;

}  // namespace

nlohmann::json SizeReport::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  // ok is true exactly when there is no hard error. hardError is null when there is none.
  j["ok"] = !hard_error.has_value();
  j["cells"] = cells;
  j["emptyBytes"] = empty_bytes;
  j["blockCap"] = block_cap;
  j["blocksThatFit"] = blocks_that_fit;
  j["blocksThatDoNotFit"] = blocks_that_do_not_fit;
  j["solidIndexBytes"] = solid_index_bytes;
  j["viewBlocks"] = view_blocks;
  j["meshBytes"] = mesh_bytes;
  j["warns"] = warns;
  j["hardError"] = hard_error ? nlohmann::json(*hard_error) : nlohmann::json(nullptr);
  j["notes"] = notes;
  return j;
}

std::string axis_limit_note() {
  return fmt::format(
      "The save format stops at {} blocks on a side. Chunk coordinates are 16-bit, and a chunk is {} blocks.",
      kStoreRange, 16);
}

SizeReport estimate(Pos size, int32_t axis_warn, uint64_t cell_warn, std::optional<uint64_t> total_memory,
                    std::optional<uint64_t> free_memory) {
  SizeReport r;
  r.empty_bytes = kEmptyBytes;
  r.block_cap = kBlockLimit;
  // On an invalid size only empty_bytes, block_cap, hard_error and notes are set. The other fields
  // keep the report's defaults.
  if (auto valid = check_size(size); !valid.ok()) {
    r.hard_error = valid.error().display();
    r.notes.push_back(*r.hard_error);
    return r;
  }
  const uint64_t x = uint64_t(size.x), y = uint64_t(size.y), z = uint64_t(size.z);
  r.cells = x * y * z;
  // A non-positive axis_warn or a zero cell_warn selects the built-in warning line.
  const int64_t axis_line = axis_warn > 0 ? axis_warn : kDefaultAxisWarn;
  const uint64_t cell_line = cell_warn != 0 ? cell_warn : kDefaultCellWarn;

  r.blocks_that_fit = std::min(r.cells, kBlockLimit);
  r.blocks_that_do_not_fit = r.cells >= kBlockLimit ? r.cells - kBlockLimit : 0;
  // This is two bytes per fitting block, rounded up to whole 8192-byte units: 1 block gives 8192,
  // 4096 blocks give 8192 and 4097 blocks give 16384. Adding 8190 instead of 8191 is enough
  // because the doubled count is always even.
  r.solid_index_bytes = (2 * r.blocks_that_fit + 8190) / 8192 * 8192;
  // The window is the box clipped to 256 on each side, then capped by blocks_that_fit. For
  // example, a 1000 x 10 x 1000 box gives a window of 256 x 10 x 256 = 655360.
  const uint64_t window = std::min(x, kViewSide) * std::min(y, kViewSide) * std::min(z, kViewSide);
  r.view_blocks = std::min(window, r.blocks_that_fit);
  r.mesh_bytes = r.view_blocks * kMeshBytesPerBlock;

  // Comparisons are strict, so a side or cell count exactly on its line does not warn.
  const bool side_over = size.x > axis_line || size.y > axis_line || size.z > axis_line;
  const bool cells_over = r.cells > cell_line;
  r.warns = side_over || cells_over;

  auto& n = r.notes;
  n.push_back(fmt::format("This box is {} x {} x {} ({} cells).", x, y, z, r.cells));
  n.push_back(
      "An empty box stays small. Air is not stored. The save keeps a 16x16x16 chunk only where blocks are placed. "
      "A sparse chunk is about 4 bytes a block until it passes 512 blocks, then an 8 KB index.");
  n.push_back(fmt::format(
      "The store holds at most {} placed blocks. Filling that many solid chunks is about {} bytes of indexes.",
      kBlockLimit, r.solid_index_bytes));
  // This note appears only when the box has more cells than the block limit.
  if (r.blocks_that_do_not_fit != 0) {
    n.push_back(fmt::format(
        "{} cells of this box cannot hold a block, because that is past the store limit. You can still create the "
        "box.",
        r.blocks_that_do_not_fit));
  }
  n.push_back(fmt::format(
      "The 3D view keeps a full-detail window around the camera. The choices are 256, 512, 1024, and 2048 blocks "
      "across, and the default is 256. Larger choices are for a stronger computer. Show whole model can draw the "
      "full build in real blocks. A large model warns first and does not stop you. Simple cubes are the lighter "
      "whole-model drawing. A solid default window of this shape is about {} bytes of mesh. That figure is {} bytes "
      "a block, and an empty window meshes nothing.",
      r.mesh_bytes, kMeshBytesPerBlock));
  if (side_over) n.push_back(fmt::format("A side is above the warning line of {}.", axis_line));
  if (cells_over) n.push_back(fmt::format("The cell count is above the warning line of {}.", cell_line));
  // These format and height notes are information only; none of them sets warns or the hard error.
  if (size.x > kSpongeSide || size.y > kSpongeSide || size.z > kSpongeSide) {
    n.push_back(fmt::format(
        "Sponge .schem stores each side as an unsigned short, so a side past {} cannot be exported as .schem.",
        kSpongeSide));
  }
  if (r.cells > kDenseFormatCells) {
    n.push_back(fmt::format(
        "Litematica and Sponge files in this app store every cell, including air. Export of those formats stops at "
        "{} cells. Create .nbt only writes placed blocks.",
        kDenseFormatCells));
  }
  if (size.y > kWorldHeight) {
    n.push_back(fmt::format(
        "This height is above {}, which is the build height of a Minecraft 1.21 world. The file can still store it.",
        kWorldHeight));
  }
  // Free memory prints as 0 when only the total is known. With no total, neither figure is
  // printed.
  if (total_memory) {
    n.push_back(fmt::format("This computer reports {} bytes of memory, {} bytes free. The empty box is about {} bytes.",
                            *total_memory, free_memory.value_or(0), kEmptyBytes));
  }
  return r;
}

}  // namespace brindlex
