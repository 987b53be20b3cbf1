// The build around the block store: size, entities, metadata and the size rule.
#include "volume.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "branding.h"

namespace brindlex {

namespace {

constexpr int64_t kMaxSide = kStoreRange;           // 524288: a side of the save format
constexpr uint64_t kDenseCellLimit = 134217728;  // formats that store every cell

int32_t saturate_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

nlohmann::json MaterialCount::to_json() const {
  nlohmann::json row = nlohmann::json::object();
  row["count"] = count;
  row["id"] = id;
  return row;
}

nlohmann::json materials_to_json(const std::vector<MaterialCount>& materials) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& m : materials) rows.push_back(m.to_json());
  return rows;
}

Volume::Volume(Pos size_) : size(size_) {
  // The brand record is parsed on every brand() call; a build takes it once.
  static const Brand kBrand = brand();
  metadata.name = "Untitled build";
  metadata.author = kBrand.name;
  data_version = kBrand.dataVersion;
}

std::optional<PlacedBlock> Volume::get(Pos p) const {
  if (!in_bounds(p)) return std::nullopt;
  return store.get(p);
}

void Volume::set_block(Pos p, const std::optional<PlacedBlock>& block) {
  if (!in_bounds(p)) return;
  if (block && !block->state.air()) {
    store.insert(p, *block);
  } else {
    (void)store.set_cell(p, 0, std::nullopt, false);
  }
}

Volume Volume::extract(const Aabb& box) const {
  // Each side is computed in 64 bits and then clamped, so a box spanning the whole int32 range
  // gives INT32_MAX rather than a wrapped value; a box from x=2 to x=5 gives a side of 4.
  Pos out_size{saturate_i32(int64_t(box.max.x) - box.min.x + 1), saturate_i32(int64_t(box.max.y) - box.min.y + 1),
               saturate_i32(int64_t(box.max.z) - box.min.z + 1)};
  Volume out(out_size);
  out.data_version = data_version;
  out.metadata = metadata;
  const auto& palette = store.palette();
  // Only the store's filled cells are visited; those inside the box are shifted so that box.min
  // lands at 0,0,0.
  store.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound* nbt) {
    if (!box.contains(p)) return;
    PlacedBlock block{palette[id], nbt ? std::optional<NbtCompound>(*nbt) : std::nullopt};
    out.store.insert(relative_to(p, box.min), block);
  });
  // An entity is kept by its cell(), so one with a block position inside the box is copied even
  // when its float position lies outside.
  for (const Entity& e : entities) {
    Pos at = e.cell();
    if (!box.contains(at)) continue;
    Entity copy;
    // Positions shift as doubles: x=10.5 in a box starting at x=8 becomes 2.5.
    copy.pos = {e.pos[0] - box.min.x, e.pos[1] - box.min.y, e.pos[2] - box.min.z};
    if (e.block_pos) copy.block_pos = relative_to(*e.block_pos, box.min);
    copy.nbt = e.nbt;
    out.entities.push_back(std::move(copy));
  }
  return out;
}

std::vector<MaterialCount> Volume::materials() const {
  std::vector<MaterialCount> out;
  for (auto& [id, count] : store.materials()) out.push_back(MaterialCount{id, count});
  std::stable_sort(out.begin(), out.end(),
                   [](const MaterialCount& a, const MaterialCount& b) { return a.count > b.count; });
  return out;  // ties keep the map's ascending id order
}

Result<void> check_size(Pos size) {
  const int32_t parts[3] = {size.x, size.y, size.z};
  // The components are checked in order x, y, z, and the first bad one decides the message:
  // {600000, 0, 16} reports the limit on 600000, not the zero.
  for (int32_t v : parts) {
    if (v < 1) {
      return CoreError::msg(
          fmt::format("size {},{},{} must use whole numbers of at least 1", size.x, size.y, size.z));
    }
    if (v > kMaxSide) {
      return CoreError::msg(fmt::format(
          "size {} is past the save format limit of {}. Chunk coordinates are 16-bit, and a chunk is 16 blocks.", v,
          kMaxSide));
    }
  }
  return {};
}

Result<uint64_t> dense_count(Pos size) {
  BX_TRY(check_size(size));
  // The product is taken in 64 bits; at 524288 per side it reaches 2^57, which still fits.
  uint64_t cells = uint64_t(size.x) * uint64_t(size.y) * uint64_t(size.z);
  if (cells > kDenseCellLimit) {
    return CoreError::msg(fmt::format(
        "this format stores every cell, including air. This build has {} cells. The limit is {}.", cells,
        kDenseCellLimit));
  }
  return cells;
}

NbtCompound compound_without(const NbtCompound& compound, const std::vector<std::string>& keys) {
  NbtCompound out;
  for (const auto& [name, value] : compound) {
    // Each name is looked up linearly in `keys`, and kept names stay in the order the compound
    // iterates them.
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
    out.emplace(name, value);
  }
  return out;
}

}  // namespace brindlex
