// A build: its block store plus size, entities, metadata, data version, origin
// and the record of one part of a split export.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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

// The entity list of a build: a list value whose contents are shared with
// its copies until one of them is written (copy on write). The history keeps
// the list as it was before and after each edit for the price of a pointer,
// and an edit that leaves entities alone copies nothing.
//
// Reading never copies. Writing (the mutating members, the non-const
// operator[] and mutate()) first takes a private copy when the contents are
// shared. A reference obtained for writing is valid until the list is next
// copied, written or assigned; write through it only before then.
class EntityList {
 public:
  using value_type = Entity;
  using size_type = size_t;
  using const_iterator = std::vector<Entity>::const_iterator;
  using iterator = const_iterator;  // elements are written through mutate()

  EntityList() = default;
  EntityList(std::initializer_list<Entity> init) : EntityList(std::vector<Entity>(init)) {}
  explicit EntityList(std::vector<Entity> items) {
    if (!items.empty()) data_ = std::move(items);
  }
  EntityList& operator=(std::vector<Entity> items) { return *this = EntityList(std::move(items)); }
  EntityList& operator=(std::initializer_list<Entity> init) { return *this = EntityList(init); }

  const std::vector<Entity>& items() const {
    static const std::vector<Entity> kNone;
    return data_ ? *data_ : kNone;
  }
  operator const std::vector<Entity>&() const { return items(); }
  size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  const Entity& operator[](size_t i) const { return items()[i]; }
  const Entity& at(size_t i) const { return items().at(i); }
  const Entity& front() const { return items().front(); }
  const Entity& back() const { return items().back(); }

  // The list for writing, made private to this handle first.
  std::vector<Entity>& mutate() {
    if (std::vector<Entity>* own = data_.sole_value()) return *own;
    data_ = SharedValue<std::vector<Entity>>(items());
    return *data_.sole_value();
  }
  Entity& operator[](size_t i) { return mutate()[i]; }
  void push_back(Entity e) { mutate().push_back(std::move(e)); }
  void reserve(size_t n) { mutate().reserve(n); }
  void resize(size_t n) { mutate().resize(n); }
  void assign(size_t n, const Entity& e) { mutate().assign(n, e); }
  void clear() { data_ = {}; }

  // Whether both lists share their contents (so neither was written since
  // one was copied from the other). Two empty lists always share.
  bool same_as(const EntityList& other) const {
    return data_.same_as(other.data_) || (empty() && other.empty());
  }

  // Element by element, so a list holding an entity with a NaN equals no
  // list, not even itself.
  friend bool operator==(const EntityList& a, const EntityList& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return a.data_ == b.data_;
  }
  friend bool operator==(const EntityList& a, const std::vector<Entity>& b) { return a.items() == b; }

 private:
  SharedValue<std::vector<Entity>> data_;  // no value for an empty list, sometimes an empty value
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
  EntityList entities;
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
