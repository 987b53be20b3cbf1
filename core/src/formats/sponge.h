// The Sponge schematic format (.schem, also .schematic when reading): every
// cell of the box as a varint palette index. Reads versions 1 and 2 (the
// legacy layout) and 3, with or without the "Schematic" wrapper; writes
// version 3 with the wrapper.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "volume.h"

namespace brindlex::formats_internal {
struct NbtMeasure;
}  // namespace brindlex::formats_internal

namespace brindlex::sponge {

// The largest palette index the reader accepts, so the most states a written
// palette may hold is one more.
inline constexpr int64_t kMaxPaletteIndex = 99999;
// The largest byte array the reader accepts; the writer refuses a build whose
// cell data would be longer.
inline constexpr uint64_t kMaxDataBytes = 33554432;

// A new build from a Sponge file. Blocks beyond the store's block limit are
// dropped and leave BlockStore::limit_hit() set; the caller refuses such a build.
Result<Volume> read(std::span<const uint8_t> bytes);
// The gzipped version 3 file of a build.
Result<std::vector<uint8_t>> write(const Volume& volume);

// What write() makes before compression: the document's bytes, and the
// estimate a reader charges for building it (kNbtMaxBuildBytes), which
// write() holds to the readers' bounds. Fails where write() fails, except on
// those bounds and on strings too long to write.
Result<formats_internal::NbtMeasure> measure(const Volume& volume);

}  // namespace brindlex::sponge
