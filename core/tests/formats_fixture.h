// Builds and comparisons shared by the schematic format tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/gzip.h"
#include "platform/nbt.h"
#include "volume.h"

namespace brindlex::testing_formats {

inline BlockState state(std::string id, std::map<std::string, std::string> props = {}) {
  return BlockState{std::move(id), std::move(props)};
}

inline NbtCompound chest_data() {
  NbtCompound item{
      {"Slot", NbtValue(int8_t(3))}, {"id", NbtValue("minecraft:apple")}, {"Count", NbtValue(int8_t(5))}};
  return NbtCompound{{"id", NbtValue("minecraft:chest")},
                     {"Items", NbtValue(NbtList{NbtValue(item)})},
                     {"CustomName", NbtValue("Stash")}};
}

// A small build whose content every format carries unchanged: block-entity
// data with an "id" and no position keys, entities with an "id", no "Pos" key
// and a block position equal to the floor of their position.
inline Volume sample_build() {
  Volume v(Pos{5, 4, 3});
  v.data_version = 3465;
  v.metadata = Metadata{"Tower", "Ada", "a small tower"};
  v.store.insert(Pos{0, 0, 0}, PlacedBlock{state("minecraft:stone"), std::nullopt});
  v.store.insert(Pos{4, 3, 2}, PlacedBlock{state("minecraft:stone"), std::nullopt});
  v.store.insert(
      Pos{1, 0, 0},
      PlacedBlock{state("minecraft:oak_stairs", {{"facing", "east"}, {"half", "top"}}), std::nullopt});
  v.store.insert(Pos{2, 1, 1}, PlacedBlock{state("minecraft:chest", {{"facing", "north"}}), chest_data()});
  v.store.insert(Pos{3, 2, 0},
                 PlacedBlock{state("minecraft:oak_sign"), NbtCompound{{"id", NbtValue("minecraft:sign")},
                                                                      {"Text", NbtValue("h\xC3\xA9llo")}}});
  Entity a;
  a.pos = {1.5, 0.0, 2.25};
  a.block_pos = Pos{1, 0, 2};
  a.nbt = NbtCompound{{"id", NbtValue("minecraft:armor_stand")}, {"Invisible", NbtValue(int8_t(1))}};
  Entity b;
  b.pos = {0.5, 3.75, 0.5};
  b.block_pos = Pos{0, 3, 0};
  b.nbt = NbtCompound{{"id", NbtValue("minecraft:item_frame")},
                      {"Motion", NbtValue(NbtList{NbtValue(0.0), NbtValue(0.5), NbtValue(-1.0)})}};
  v.entities = {a, b};
  return v;
}

inline std::map<Pos, PlacedBlock> blocks_of(const Volume& v) {
  std::map<Pos, PlacedBlock> out;
  auto it = v.store.iter();
  while (auto next = it.next()) out.emplace(next->first, next->second);
  return out;
}

// Blocks, block entities and entities equal.
inline void expect_same_content(const Volume& a, const Volume& b) {
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.data_version, b.data_version);
  EXPECT_EQ(blocks_of(a), blocks_of(b));
  EXPECT_EQ(a.entities, b.entities);
}

// An uncompressed NBT file of a root compound, for readers fed by hand.
inline std::vector<uint8_t> nbt_file(const NbtCompound& root, bool gzipped = false) {
  auto raw = write_nbt(root, "");
  EXPECT_TRUE(raw.ok());
  if (!gzipped) return *raw;
  auto gz = gzip_compress(*raw);
  EXPECT_TRUE(gz.ok());
  return *gz;
}

inline NbtValue ints(std::vector<int32_t> v) {
  NbtList l;
  for (int32_t x : v) l.push_back(NbtValue(x));
  return NbtValue(std::move(l));
}

// The document as the independent Python decoder sees it, or null when it
// refused the file. The file is written to a scratch directory first.
inline nlohmann::json decode_independently(const std::vector<uint8_t>& bytes, const std::string& name) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("brindlex_interop_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path in = dir / name;
  fs::path out = dir / (name + ".json");
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string cmd = "python3 \"" BRINDLEX_SOURCE_DIR "/core/tests/nbt_decode.py\" \"" + in.string() +
                    "\" \"" + out.string() + "\"";
  int rc = std::system(cmd.c_str());
  nlohmann::json doc = nullptr;
  if (rc == 0) {
    std::ifstream f(out);
    doc = nlohmann::json::parse(f, nullptr, false);
    if (doc.is_discarded()) doc = nullptr;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return doc;
}

// A compound's entry in the decoder's JSON ({"t":..,"v":..}).
inline const nlohmann::json& at(const nlohmann::json& compound, const std::string& key) {
  return compound.at("v").at(key);
}

}  // namespace brindlex::testing_formats
