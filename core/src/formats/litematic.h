// The Litematica format (.litematic): a gzipped NBT document whose "Regions"
// compound holds boxes of bit-packed block indices with their own palettes,
// block entities and entities. Reading merges every region into one build over
// their union; writing stores a build as exactly one region. As the mod does,
// block entities are placed from their region's minimum corner and entities
// from its Position corner (the corner it was selected from, which is the
// maximum on an axis of negative size).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "platform/nbt.h"
#include "volume.h"

namespace brindlex::formats_internal {
struct NbtMeasure;
}  // namespace brindlex::formats_internal

namespace brindlex::litematic {

// The longest long array a reader accepts (32 MiB); the writer refuses a
// build whose packed block states would be longer.
inline constexpr uint64_t kMaxLongs = 4194304;

// A new build from a Litematica file. A file whose blocks pass the store's
// block limit in any region fails with the block-limit text.
Result<Volume> read(std::span<const uint8_t> bytes);
// The gzipped file of a build as one region.
Result<std::vector<uint8_t>> write(const Volume& volume);

// What write() makes before compression: the document's bytes, and the
// estimate a reader charges for building it (kNbtMaxBuildBytes), which
// write() holds to the readers' bounds. Fails where write() fails, except on
// those bounds and on strings too long to write.
Result<formats_internal::NbtMeasure> measure(const Volume& volume);

// Smallest bit count of at least 2 whose range holds `palette_len` indices (at most 32).
uint32_t bits_for(size_t palette_len);
// `count` indices of `bits` bits each, read in the tight layout or, when the
// array has exactly the padded length (and that differs), the padded layout.
Result<std::vector<uint32_t>> unpack_bits(std::span<const int64_t> longs, uint64_t count, uint32_t bits);
// The tight layout: index i at bits i*bits..i*bits+bits-1 of the little-endian bit string.
std::vector<int64_t> pack_bits(std::span<const uint32_t> indices, uint32_t bits);

NbtCompound xyz(int32_t x, int32_t y, int32_t z);
NbtCompound state_value(const BlockState& state);
// An entity as the mod stores it: "Pos" counts from the region's Position
// corner, which is the build's minimum corner as written.
NbtCompound entity_value(const Entity& entity);

}  // namespace brindlex::litematic
