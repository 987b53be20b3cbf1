// Stand-ins for blocks whose look does not come from their block models: the
// block-entity blocks of the game (chests, signs, beds, banners, heads,
// shulker boxes, the decorated pot, the conduit) and the Create blocks of
// kCreateStandIns. A stand-in names an icon block, a label, a kind word and a
// flat colour; entity_texture_ids names the entity textures that show the
// block's look.
//
// Everything here is constant data and pure functions of a block id. The
// rules other than the Create table look at the block name only (the text
// after the last ":"), so they hold for every namespace; comparisons are
// exact and case-sensitive.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texture.h"

namespace brindlex {

// Field names are the JSON keys under which the editor receives stand-ins.
struct StandIn {
  std::string_view id;     // icon block id whose look represents the group
  std::string_view label;  // human-readable name
  std::string_view kind;   // short category word
  Rgb color;

  bool operator==(const StandIn&) const = default;
};

namespace standins {

// The Create blocks, each its own icon, in the order the editor lists them.
extern const std::array<StandIn, 35> kCreateStandIns;

// The text after the last ":" of an id, or the whole id when it has none.
std::string_view block_name(std::string_view id);

// A Create table row whose id equals the whole id, else the first
// block-entity rule the name satisfies, else nothing.
std::optional<StandIn> stand_in_for(std::string_view id);

// The dye colour of a banner or wall banner name ("light_blue_wall_banner"),
// or nothing for any other name or an unknown dye.
std::optional<Rgb> banner_color(std::string_view name);

// The entity texture ids ("minecraft:entity/...") that show the block, in the
// order to try them; empty when the block has none.
std::vector<std::string> entity_texture_ids(std::string_view id);

}  // namespace standins
}  // namespace brindlex
