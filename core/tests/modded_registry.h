// A catalogue shaped like a heavily modded game's, for the suggestion tests
// and benchmarks: tens of thousands of ids over a few hundred namespaces of
// very different sizes, in families that share a material prefix and a set of
// shape suffixes, plus a few odd ids (upper case, non-ASCII, invalid UTF-8, no
// namespace, very long) so that every branch of the suggestion code sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "registry.h"

namespace brindlex::test {

// The same ids for the same count on every run.
inline Registry modded_registry(size_t count = 30000) {
  static const char* const kSyllables[] = {"ex",  "tra", "mek",  "ani",    "the",   "rmal", "cre",
                                           "ate", "bot", "nia",  "imm",    "ers",   "ive",  "far",
                                           "min", "gal", "acti", "cra",    "quark", "sup",  "pl",
                                           "ies", "tin", "ker",  "aether", "twi",   "light"};
  static const char* const kMaterials[] = {
      "oak",    "spruce",   "birch",      "jungle",     "acacia",    "dark_oak",   "mangrove",   "cherry",
      "bamboo", "crimson",  "warped",     "stone",      "granite",   "diorite",    "andesite",   "deepslate",
      "tuff",   "basalt",   "blackstone", "sandstone",  "brick",     "copper",     "iron",       "gold",
      "tin",    "lead",     "silver",     "nickel",     "uranium",   "osmium",     "steel",      "bronze",
      "brass",  "zinc",     "aluminum",   "white",      "orange",    "magenta",    "light_blue", "yellow",
      "lime",   "pink",     "gray",       "light_gray", "cyan",      "purple",     "blue",       "brown",
      "green",  "red",      "black",      "marble",     "limestone", "slate",      "asurine",    "crimsite",
      "ochrum", "veridium", "scorchia",   "scoria",     "redwood",   "fir",        "palm",       "willow",
      "maple",  "ebony",    "obsidian",   "quartz",     "amethyst",  "prismarine", "end_stone",  "purpur"};
  static const char* const kModifiers[] = {
      "",         "",          "",        "polished_", "cut_",        "mossy_",
      "cracked_", "chiseled_", "smooth_", "stripped_", "waxed_",      "weathered_",
      "exposed_", "oxidized_", "raw_",    "infused_",  "reinforced_", "small_",
      "large_",   "layered_"};
  static const char* const kShapes[] = {"",
                                        "_stairs",
                                        "_slab",
                                        "_wall",
                                        "_fence",
                                        "_fence_gate",
                                        "_door",
                                        "_trapdoor",
                                        "_button",
                                        "_pressure_plate",
                                        "_planks",
                                        "_log",
                                        "_wood",
                                        "_leaves",
                                        "_sapling",
                                        "_bricks",
                                        "_tiles",
                                        "_pillar",
                                        "_ore",
                                        "_block",
                                        "_lamp",
                                        "_glass",
                                        "_glass_pane",
                                        "_carpet",
                                        "_bed",
                                        "_banner",
                                        "_candle",
                                        "_casing",
                                        "_frame",
                                        "_panel",
                                        "_vertical_slab",
                                        "_brick_stairs",
                                        "_brick_slab",
                                        "_tile_wall",
                                        "_cogwheel",
                                        "_shaft",
                                        "_chest",
                                        "_barrel",
                                        "_crate",
                                        "_window",
                                        "_window_pane",
                                        "_scaffolding"};

  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&](size_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<size_t>(state % bound);
  };
  auto pick = [&](const auto& list) { return std::string(list[next(std::size(list))]); };

  std::vector<std::string> namespaces = {"minecraft", "create"};
  while (namespaces.size() < 300) {
    std::string ns = pick(kSyllables) + pick(kSyllables);
    if (next(3) == 0) {
      ns += '_';
      ns += pick(kSyllables);
    }
    namespaces.push_back(ns);
  }

  Registry r;
  r.source = "jars";
  auto add = [&](const std::string& id) { r.blocks[id] = BlockDef{id, {}, {}}; };
  for (const char* odd :
       {"Create:Cogwheel", "minecraft:Stone_Bricks", "kawaii:caf\xC3\xA9_block", "\xE2\x82\xAC:euro_block",
        "nonamespace_block", "mod:\xFF_broken", "a:b:c", "minecraft:"})
    add(odd);
  add("longmod:" + std::string(70, 'x') + "_panel");
  // Each mod makes its blocks in families: one material (with a modifier)
  // in each of the shapes that mod makes, 4 to 14 of them.
  std::vector<std::vector<std::string>> shapes(namespaces.size());
  for (auto& set : shapes) {
    for (size_t k = 4 + next(11); k > 0; --k) set.push_back(pick(kShapes));
  }
  while (r.blocks.size() < count) {
    // About 1,000 of 30,000 ids are the base game's; the mods' sizes fall off
    // steeply, from thousands of ids for the largest to a handful.
    size_t mod = 0;
    if (next(28) != 0) {
      const size_t u = next(1000);
      mod = 1 + (namespaces.size() - 1) * u * u / 1000000;
    }
    const std::string family = namespaces[mod] + ":" + pick(kModifiers) + pick(kMaterials);
    for (const std::string& shape : shapes[mod]) {
      if (r.blocks.size() < count) add(family + shape);
    }
  }
  return r;
}

}  // namespace brindlex::test
