// Fixture helpers shared by several test files.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "store.h"

namespace brindlex::test {

// Adds `chunks` (at most 4096) full chunks of stone quickly, far from the
// origin (chunk x 100 to 163, y by 64s, z 0): one dense chunk blob applied
// under each key. 4096 of them bring an empty store to the block limit.
inline void add_full_chunks(BlockStore& s, int chunks) {
  BlockStore one;
  const uint32_t stone = one.intern(BlockState("minecraft:stone"));
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_TRUE(one.set_cell({x, y, z}, stone, std::nullopt, true));
  auto blob = encode_chunk(one.palette(), ChunkKey{0, 0, 0}, one.chunks().begin()->second);
  for (int i = 0; i < chunks; ++i) {
    const ChunkKey k{int16_t(i % 64 + 100), int16_t(i / 64), 0};
    std::memcpy(&blob[5], &k.x, 2);
    std::memcpy(&blob[7], &k.y, 2);
    ASSERT_TRUE(s.apply_saved_chunk(blob).ok());
  }
}

}  // namespace brindlex::test
