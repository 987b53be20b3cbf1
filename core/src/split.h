// Split export: a Create export cut into part files under a byte limit per
// file, each part marked with a split record naming its place in the whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "block.h"
#include "error.h"
#include "volume.h"

namespace brindlex {

// One output file of a split export.
struct SplitFile {
  std::string name;
  std::vector<uint8_t> bytes;              // the complete gzipped Create file
  std::array<int32_t, 3> offset{0, 0, 0};  // minimum corner inside the whole build
};

// The whole build as `stem` + ".nbt" when its file fits `limit` bytes (or
// when no box holds anything), else one file per non-empty box found by
// halving. On failure no file is returned. The volume is only read.
Result<std::vector<SplitFile>> split_create(const Volume& volume, std::string_view stem, uint64_t limit);

// Appends to `boxes` the boxes inside `box` whose trial file fits `limit`,
// depth first, lower halves first. Used by split_create and by itself.
Result<void> split_region(const Volume& volume, const Aabb& box, uint64_t limit, const std::string& group,
                          std::vector<Aabb>& boxes);

// The group text for a clock reading: the nanoseconds since the UNIX epoch in
// lower-case hexadecimal; a reading before the epoch gives "1".
std::string split_group_text(__int128 nanos_since_epoch);

}  // namespace brindlex
