// A build: its block store plus size, entities, metadata, data version, origin
// and the record of one part of a split export.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.h"
#include "error.h"
#include "platform/nbt.h"
#include "store.h"

namespace brindlex {

struct Entity {
  std::array<double, 3> pos{0, 0, 0};
  std::optional<Pos> block_pos;
  NbtCompound nbt;

  // The cell the entity stands in: its block position, else its position rounded down.
  Pos cell() const {
    return block_pos ? *block_pos : Pos{floor_to_i32(pos[0]), floor_to_i32(pos[1]), floor_to_i32(pos[2])};
  }
  // Floats compare by value, so an entity holding a NaN equals nothing.
  bool operator==(const Entity&) const = default;
};

struct Metadata {
  std::string name;
  std::string author;
  std::string description;
  bool operator==(const Metadata&) const = default;
};

// The record of one part of a split Create export ("BrindlexSplit").
struct SplitPart {
  int32_t version = 1;
  std::string group;
  int32_t part_index = 1;
  int32_t part_count = 1;
  std::array<int32_t, 3> part_offset{0, 0, 0};
  std::array<int32_t, 3> total_size{0, 0, 0};
  bool operator==(const SplitPart&) const = default;
};

struct MaterialCount {
  std::string id;
  uint64_t count = 0;
  bool operator==(const MaterialCount&) const = default;
  // {"count": N, "id": "..."}
  nlohmann::json to_json() const;
};

struct Volume {
  BlockStore store;
  std::vector<Entity> entities;
  Metadata metadata;
  std::optional<SplitPart> split;
  Pos size;
  int32_t data_version = 0;
  Pos origin;

  // An empty build of the given size (not checked), named "Untitled build",
  // authored by the brand name, at the brand's data version.
  explicit Volume(Pos size);

  // None outside 0..size-1.
  std::optional<PlacedBlock> get(Pos p) const;
  // Outside the build: ignored. Absent or air: clears the cell.
  void set_block(Pos p, const std::optional<PlacedBlock>& block);
  Volume extract(const Aabb& box) const;
  // Most frequent first, ties by id ascending.
  std::vector<MaterialCount> materials() const;
  bool in_bounds(Pos p) const {
    return p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < size.x && p.y < size.y && p.z < size.z;
  }
};

// The size rule: each component 1..524288, checked x, then y, then z.
Result<void> check_size(Pos size);
// The size rule plus the cell limit of formats that store every cell.
Result<uint64_t> dense_count(Pos size);
NbtCompound compound_without(const NbtCompound& compound, const std::vector<std::string>& keys);
nlohmann::json materials_to_json(const std::vector<MaterialCount>& materials);

}  // namespace brindlex
