// The small catalogue the App's fuzz targets load: three plain blocks and a
// chest with a facing property.
#pragma once

#include "registry.h"

namespace brindlex {

inline Registry fuzz_registry() {
  Registry r;
  r.source = "fuzz";
  for (const char* id : {"minecraft:stone", "minecraft:dirt", "minecraft:sand"}) r.blocks[id] = {id, {}, {}};
  r.blocks["minecraft:chest"] = {
      "minecraft:chest", {{"facing", {"east", "north", "south", "west"}}}, {{"facing", "north"}}};
  return r;
}

}  // namespace brindlex
