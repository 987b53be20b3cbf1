// The large builds the format benchmarks read and write.
//
// Every cell filled, states drawn by a fixed pseudo-random sequence over a
// 50-state palette (the worst case for compression), and chests holding a
// small item list scattered through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "volume.h"

namespace brindlex::bench {

inline uint64_t next_random(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

inline std::vector<BlockState> fifty_states() {
  std::vector<BlockState> states;
  const char* facings[] = {"north", "east", "south", "west"};
  for (int i = 0; i < 50; ++i) {
    BlockState s{"minecraft:block_" + std::to_string(i), {}};
    if (i % 3 == 0) s.properties["facing"] = facings[i % 4];
    if (i % 5 == 0) s.properties["waterlogged"] = (i % 2) ? "true" : "false";
    states.push_back(std::move(s));
  }
  return states;
}

// A chest holding a small item list.
inline PlacedBlock chest() {
  NbtList items;
  for (int k = 0; k < 3; ++k) {
    items.push_back(
        NbtValue(NbtCompound{{"Slot", NbtValue(int8_t(k))},
                             {"id", NbtValue(std::string(k == 0 ? "minecraft:apple" : "minecraft:stick"))},
                             {"Count", NbtValue(int8_t(1 + k))}}));
  }
  return PlacedBlock{
      BlockState{"minecraft:chest", {{"facing", "north"}, {"type", "single"}}},
      NbtCompound{{"id", NbtValue(std::string("minecraft:chest"))}, {"Items", NbtValue(std::move(items))}}};
}

// A cube of `side` with every cell filled and 10000 chests.
inline std::unique_ptr<Volume> make_build(int32_t side) {
  auto v = std::make_unique<Volume>(Pos{side, side, side});
  std::vector<uint32_t> ids;
  for (const BlockState& s : fifty_states()) ids.push_back(v->store.intern(s));
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (int32_t z = 0; z < side; ++z)
    for (int32_t y = 0; y < side; ++y)
      for (int32_t x = 0; x < side; ++x)
        v->store.set_cell(Pos{x, y, z}, ids[next_random(seed) % 50], std::nullopt, true);
  for (int i = 0; i < 10000; ++i) {
    Pos p{int32_t(next_random(seed) % side), int32_t(next_random(seed) % side),
          int32_t(next_random(seed) % side)};
    v->store.insert(p, chest());
  }
  return v;
}

// The largest build a Create file holds: 16000000 blocks of the fixture's
// 50 states in a 256 x 256 x 256 box (its first 16000000 cells, z outermost),
// 20000 of them chests with items.
inline std::unique_ptr<Volume> make_create_limit_build() {
  const int32_t side = 256;
  const uint64_t blocks = 16000000;
  auto v = std::make_unique<Volume>(Pos{side, side, side});
  std::vector<uint32_t> ids;
  for (const BlockState& s : fifty_states()) ids.push_back(v->store.intern(s));
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  uint64_t placed = 0;
  for (int32_t z = 0; z < side && placed < blocks; ++z)
    for (int32_t y = 0; y < side && placed < blocks; ++y)
      for (int32_t x = 0; x < side && placed < blocks; ++x, ++placed)
        v->store.set_cell(Pos{x, y, z}, ids[next_random(seed) % 50], std::nullopt, true);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t cell = next_random(seed) % blocks;
    v->store.insert(Pos{int32_t(cell % side), int32_t(cell / side % side), int32_t(cell / side / side)},
                    chest());
  }
  return v;
}

}  // namespace brindlex::bench
