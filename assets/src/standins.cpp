#include "standins.h"

#include <fmt/format.h>

namespace brindlex::standins {

// stand_in_for matches these rows against the whole id, namespace included, by linear search
// before any name rule, so a listed Create id never reaches the rules below.
const std::array<StandIn, 35> kCreateStandIns = {{
    {"create:belt", "Belt", "belt", {176, 176, 176}},
    {"create:chain_conveyor", "Chain conveyor", "belt", {198, 154, 86}},
    {"create:hose_pulley", "Hose pulley", "pulley", {64, 112, 176}},
    {"create:rope_pulley", "Rope pulley", "pulley", {156, 112, 68}},
    {"create:elevator_pulley", "Elevator pulley", "pulley", {184, 142, 58}},
    {"create:mechanical_arm", "Mechanical arm", "arm", {196, 146, 72}},
    {"create:track", "Track", "track", {88, 88, 92}},
    {"create:gantry_carriage", "Gantry carriage", "carriage", {120, 124, 132}},
    {"create:steam_engine", "Steam engine", "engine", {176, 108, 62}},
    {"create:mechanical_roller", "Mechanical roller", "roller", {132, 136, 148}},
    {"create:rope", "Rope", "rope", {154, 116, 70}},
    {"create:package_frogport", "Frogport", "port", {92, 142, 78}},
    {"create:packager", "Packager", "machine", {168, 130, 70}},
    {"create:repackager", "Repackager", "machine", {150, 116, 68}},
    {"create:stock_ticker", "Stock ticker", "machine", {72, 140, 132}},
    {"create:stock_link", "Stock link", "machine", {64, 118, 142}},
    {"create:factory_gauge", "Factory gauge", "gauge", {204, 176, 72}},
    {"create:mechanical_mixer", "Mechanical mixer", "machine", {148, 150, 160}},
    {"create:mechanical_press", "Mechanical press", "machine", {128, 130, 140}},
    {"create:deployer", "Deployer", "machine", {164, 138, 96}},
    {"create:spout", "Spout", "machine", {66, 118, 184}},
    {"create:mechanical_drill", "Mechanical drill", "machine", {102, 104, 112}},
    {"create:mechanical_saw", "Mechanical saw", "machine", {122, 108, 96}},
    {"create:mechanical_plough", "Mechanical plough", "machine", {112, 100, 78}},
    {"create:mechanical_harvester", "Mechanical harvester", "machine", {88, 122, 68}},
    {"create:windmill_bearing", "Windmill bearing", "bearing", {150, 118, 78}},
    {"create:mechanical_bearing", "Mechanical bearing", "bearing", {138, 140, 146}},
    {"create:clockwork_bearing", "Clockwork bearing", "bearing", {186, 146, 62}},
    {"create:gantry_shaft", "Gantry shaft", "shaft", {96, 100, 110}},
    {"create:cart_assembler", "Cart assembler", "machine", {132, 88, 68}},
    {"create:linear_chassis", "Linear chassis", "chassis", {108, 110, 116}},
    {"create:radial_chassis", "Radial chassis", "chassis", {120, 108, 96}},
    {"create:sticker", "Sticker", "machine", {176, 64, 58}},
    {"create:portable_storage_interface", "Portable storage interface", "machine", {142, 118, 86}},
    {"create:portable_fluid_interface", "Portable fluid interface", "machine", {68, 108, 164}},
}};

namespace {

constexpr StandIn kTrappedChest{"minecraft:trapped_chest", "Trapped chest", "chest", {132, 90, 48}};
constexpr StandIn kEnderChest{"minecraft:ender_chest", "Ender chest", "chest", {18, 70, 74}};
constexpr StandIn kChest{"minecraft:chest", "Chest", "chest", {156, 114, 64}};
constexpr StandIn kSign{"minecraft:oak_sign", "Sign", "sign", {186, 154, 104}};
constexpr StandIn kShulkerBox{"minecraft:shulker_box", "Shulker box", "shulker", {148, 100, 148}};
constexpr StandIn kBed{"minecraft:red_bed", "Bed", "bed", {176, 48, 48}};
constexpr StandIn kDecoratedPot{"minecraft:decorated_pot", "Decorated pot", "pot", {184, 132, 92}};
constexpr StandIn kConduit{"minecraft:conduit", "Conduit", "conduit", {124, 196, 196}};
// Returned for every name in kHeads, so all head and skull kinds share one icon and one colour.
constexpr StandIn kHead{"minecraft:player_head", "Head", "head", {214, 176, 148}};
// The banner stand-in takes the colour of the banner's dye.
constexpr StandIn kBanner{"minecraft:white_banner", "Banner", "banner", {0, 0, 0}};

struct Dye {
  std::string_view name;
  Rgb color;
};

// Looked up by exact match on the text before "_banner" or "_wall_banner"; a prefix that is not
// one of these sixteen names means the name is no banner at all.
constexpr std::array<Dye, 16> kDyes = {{
    {"white", {240, 240, 240}},
    {"orange", {230, 120, 40}},
    {"magenta", {180, 70, 180}},
    {"light_blue", {90, 170, 220}},
    {"yellow", {230, 200, 40}},
    {"lime", {110, 200, 40}},
    {"pink", {230, 140, 170}},
    {"gray", {90, 90, 90}},
    {"light_gray", {170, 170, 170}},
    {"cyan", {40, 150, 160}},
    {"purple", {120, 50, 170}},
    {"blue", {40, 50, 160}},
    {"brown", {110, 70, 40}},
    {"green", {70, 110, 30}},
    {"red", {160, 40, 35}},
    {"black", {30, 30, 30}},
}};

// Head and skull names with the entity texture path that shows them.
struct Head {
  std::string_view name;
  std::string_view texture;
};

// Each wall variant points at the same texture as its floor variant.
constexpr std::array<Head, 14> kHeads = {{
    {"player_head", "player/wide/steve"},
    {"player_wall_head", "player/wide/steve"},
    {"zombie_head", "zombie/zombie"},
    {"zombie_wall_head", "zombie/zombie"},
    {"creeper_head", "creeper/creeper"},
    {"creeper_wall_head", "creeper/creeper"},
    {"dragon_head", "enderdragon/dragon"},
    {"dragon_wall_head", "enderdragon/dragon"},
    {"piglin_head", "piglin/piglin"},
    {"piglin_wall_head", "piglin/piglin"},
    {"skeleton_skull", "skeleton/skeleton"},
    {"skeleton_wall_skull", "skeleton/skeleton"},
    {"wither_skeleton_skull", "skeleton/wither_skeleton"},
    {"wither_skeleton_wall_skull", "skeleton/wither_skeleton"},
}};

// Linear search for an exact name; nullptr means the name is not a head or skull.
const Head* find_head(std::string_view name) {
  for (const Head& head : kHeads)
    if (head.name == name) return &head;
  return nullptr;
}

// The name is `word` itself or ends with "_" + word.
bool is_or_ends_with(std::string_view name, std::string_view word) {
  if (name == word) return true;
  // The size check leaves room for the underscore before word: "oak_sign" passes, while "design"
  // fails because the character before "sign" is 'e'.
  return name.size() > word.size() && name.ends_with(word) && name[name.size() - word.size() - 1] == '_';
}

// The part before `suffix` when the name ends with it.
std::optional<std::string_view> before_suffix(std::string_view name, std::string_view suffix) {
  // A name equal to the suffix yields an empty prefix rather than nothing; one_texture turns that
  // empty part into no texture.
  if (!name.ends_with(suffix)) return std::nullopt;
  return name.substr(0, name.size() - suffix.size());
}

// "chest/normal" becomes "minecraft:entity/chest/normal".
std::string entity_id(std::string_view path) { return fmt::format("minecraft:entity/{}", path); }

// "{prefix}{part}" as the only entity texture, or none when the part is empty.
std::vector<std::string> one_texture(std::string_view prefix, std::string_view part) {
  // For a name that is exactly a suffix such as "_bed", this gives no texture instead of the id
  // "minecraft:entity/bed/".
  if (part.empty()) return {};
  return {entity_id(fmt::format("{}{}", prefix, part))};
}

}  // namespace

std::string_view block_name(std::string_view id) {
  // rfind splits at the last colon only: "a:b:c" gives "c", and an id ending in ':' gives an empty
  // name.
  size_t colon = id.rfind(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

std::optional<Rgb> banner_color(std::string_view name) {
  // The wall suffix is tried first; otherwise "red_wall_banner" would also match "_banner" and
  // leave "red_wall", which is no dye.
  std::optional<std::string_view> dye = before_suffix(name, "_wall_banner");
  if (!dye) dye = before_suffix(name, "_banner");
  if (!dye) return std::nullopt;
  for (const Dye& d : kDyes)
    if (d.name == *dye) return d.color;
  return std::nullopt;
}

// Rule order decides overlapping names: the Create table, then exact chests, then the suffix rules
// for chest, sign, shulker box and bed, then pot, conduit, banner and head.
std::optional<StandIn> stand_in_for(std::string_view id) {
  for (const StandIn& row : kCreateStandIns)
    if (row.id == id) return row;
  std::string_view name = block_name(id);
  if (name == "trapped_chest") return kTrappedChest;
  if (name == "ender_chest") return kEnderChest;
  if (is_or_ends_with(name, "chest")) return kChest;
  // Also catches wall and hanging signs such as "oak_wall_hanging_sign", since they end in
  // "_sign".
  if (is_or_ends_with(name, "sign")) return kSign;
  if (is_or_ends_with(name, "shulker_box")) return kShulkerBox;
  if (is_or_ends_with(name, "bed")) return kBed;
  if (name == "decorated_pot") return kDecoratedPot;
  if (name == "conduit") return kConduit;
  if (std::optional<Rgb> dye = banner_color(name)) {
    StandIn banner = kBanner;
    banner.color = *dye;
    return banner;
  }
  if (find_head(name)) return kHead;
  return std::nullopt;
}

// Unlike stand_in_for, chests match only the three exact names here, so another "*_chest" name
// gets an empty list.
std::vector<std::string> entity_texture_ids(std::string_view id) {
  std::string_view name = block_name(id);
  if (name == "chest") return {entity_id("chest/normal")};
  if (name == "trapped_chest") return {entity_id("chest/trapped")};
  if (name == "ender_chest") return {entity_id("chest/ender")};
  // Hanging suffixes come before the plain sign suffixes, and wall before floor in each pair:
  // otherwise "oak_hanging_sign" would give "signs/oak_hanging" and "oak_wall_sign" would give
  // "signs/oak_wall".
  for (std::string_view suffix : {"_wall_hanging_sign", "_hanging_sign"})
    if (auto wood = before_suffix(name, suffix)) return one_texture("signs/hanging/", *wood);
  for (std::string_view suffix : {"_wall_sign", "_sign"})
    if (auto wood = before_suffix(name, suffix)) return one_texture("signs/", *wood);
  // The plain box is named here because "shulker_box" does not end with "_shulker_box".
  if (name == "shulker_box") return {entity_id("shulker/shulker")};
  // "red_shulker_box" gives "minecraft:entity/shulker/shulker_red".
  if (auto dye = before_suffix(name, "_shulker_box")) return one_texture("shulker/shulker_", *dye);
  // "red_bed" gives "minecraft:entity/bed/red".
  if (auto dye = before_suffix(name, "_bed")) return one_texture("bed/", *dye);
  if (const Head* head = find_head(name)) return {entity_id(head->texture)};
  // Two candidates, side then base, in the order callers try them.
  if (name == "decorated_pot")
    return {entity_id("decorated_pot/decorated_pot_side"), entity_id("decorated_pot/decorated_pot_base")};
  if (name == "conduit") return {entity_id("conduit/base")};
  // Every dyed banner shares the same two textures; banner_color only decides whether the name is
  // a banner.
  if (banner_color(name)) return {entity_id("banner/banner_base"), entity_id("banner/base")};
  return {};
}

}  // namespace brindlex::standins
