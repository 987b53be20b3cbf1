// The Create structure format (.nbt): the main schematic format, also the one
// a split export cuts into part files, each marked with a "BrindlexSplit"
// record.
//
// The reader streams the file once through the bounded NBT parser and keeps
// only the root entries this format uses; the writer writes the NBT bytes by
// hand straight into the gzip encoder, without building an NBT value.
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

// One pass over the file (gzipped or not); nothing after the root's End byte is read.
Result<CreateParts> read_create_parts(std::span<const uint8_t> bytes);

namespace create {

// The largest list this format's reader accepts; the writer refuses a build
// that would need a longer "palette", "blocks" or "entities" list.
inline constexpr uint64_t kMaxListLength = 16000000;

// A new build from a Create file. Blocks beyond the store's block limit are
// dropped and leave BlockStore::limit_hit() set; the caller refuses such a build.
Result<Volume> read(std::span<const uint8_t> bytes);

// The gzipped file of a build, with the split record when one is given. Fails
// before producing anything when the build does not fit what the reader accepts.
Result<std::vector<uint8_t>> write(const Volume& volume, const std::optional<SplitPart>& split);

// The file of the part of `volume` inside `box` (which lies inside the
// build) as a build of its own: the same content as
// write(volume.extract(box), split), without copying the build and reading
// only the chunks the box touches. When the box holds no block and no
// entity, *empty is set and no bytes are made.
Result<std::vector<uint8_t>> write_box(const Volume& volume, const Aabb& box,
                                       const std::optional<SplitPart>& split, bool* empty);

Result<BlockState> read_state_map(const NbtCompound& entry);
Result<Entity> read_entity(const NbtCompound& entry);
Result<SplitPart> read_split(const NbtCompound& record);

}  // namespace create
}  // namespace brindlex
