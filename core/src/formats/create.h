// The Create structure format (.nbt): the main schematic format, also the one
// a split export cuts into part files, each marked with a "BrindlexSplit"
// record.
//
// The reader streams the file through the bounded NBT parser and keeps only
// the root entries this format uses (inflating with ISA-L, and once more with
// zlib, whose outcome then stands, when that pass fails); the writer writes
// the NBT bytes by hand straight into the gzip encoder, without building an
// NBT value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "nbtstream.h"
#include "platform/nbt.h"
#include "volume.h"

namespace brindlex {

// The root entries of a Create file that the reader keeps, as streamed.
struct CreateParts {
  std::optional<std::array<int32_t, 3>> size;
  std::vector<NbtCompound> palette;
  std::vector<BlockRec> blocks;
  std::vector<NbtCompound> entities;
  std::optional<int32_t> data_version;
  std::optional<NbtCompound> split;
};

// One pass over the file (gzipped or not); nothing after the root's End byte
// is read. What the pass builds is bounded by build_limit (see kNbtMaxBuildBytes).
Result<CreateParts> read_create_parts(std::span<const uint8_t> bytes,
                                      uint64_t build_limit = kNbtMaxBuildBytes);

namespace create {

// The largest list this format's reader accepts; the writer refuses a build
// that would need a longer "palette", "blocks" or "entities" list.
inline constexpr uint64_t kMaxListLength = 16000000;

// A new build from a Create file. Blocks beyond the store's block limit are
// dropped and leave BlockStore::limit_hit() set; the caller refuses such a build.
Result<Volume> read(std::span<const uint8_t> bytes);

// The gzipped file of a build, with the split record when one is given. Fails
// before producing anything when the build does not fit what the reader
// accepts: its lists, nesting and arrays, and the totals it inflates and builds.
Result<std::vector<uint8_t>> write(const Volume& volume, const std::optional<SplitPart>& split);

// The file of the part of `volume` inside `box` (which lies inside the
// build) as a build of its own: its blocks, listed (and their states taken
// into the palette) in that build's own order, and the entities whose cell,
// clamped into the build, lies in the box, moved to the box's minimum corner
// (so the parts of a split keep every entity the whole file keeps). Reads
// only the chunks the box touches and copies nothing of the build. A box
// holding no block and no entity gives `empty` and no bytes. With a limit,
// writing stops as soon as the file passes it: `over_limit` and no bytes.
struct BoxFile {
  std::vector<uint8_t> bytes;
  bool empty = false;
  bool over_limit = false;
};
Result<BoxFile> write_box(const Volume& volume, const Aabb& box, const std::optional<SplitPart>& split,
                          uint64_t limit = UINT64_MAX);

// What write() would produce before compression: the file's bytes, and the
// estimate its reader charges against kNbtMaxBuildBytes. write() refuses a
// build past either reader bound (kGzipMaxInflated, kNbtMaxBuildBytes).
struct FileMeasure {
  uint64_t bytes = 0;
  uint64_t built = 0;
};
Result<FileMeasure> measure(const Volume& volume, const std::optional<SplitPart>& split);

Result<BlockState> read_state_map(const NbtCompound& entry);
Result<Entity> read_entity(const NbtCompound& entry);
Result<SplitPart> read_split(const NbtCompound& record);

}  // namespace create
}  // namespace brindlex
