#include "appearance.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "platform/json_record.h"
#include "platform/text.h"
#include "standins.h"

namespace brindlex {
namespace appearance {
namespace {

using nlohmann::json;

// A blockstate names its model at depth 0; deeper than this nothing counts,
// so at most nine models of a parent chain contribute.
constexpr uint8_t kMaxModelDepth = 8;
// A face's texture reference is followed through at most this many variables.
constexpr int kMaxTextureLookups = 9;
// A build keeps the models it has read, so that models shared by many
// blocks are read once, until it has read this much model text (a game
// client jar holds about 1.2 MB); then it starts afresh. This bounds what a
// pack of huge models can make a build hold.
constexpr size_t kMaxModelTextBytes = size_t{16} << 20;

constexpr Rgb kWaterTint{63, 118, 228};
constexpr Rgb kWhiteTint{255, 255, 255};
constexpr Rgb kFoliageTint{119, 171, 47};
constexpr Rgb kGrassTint{145, 189, 89};

// The name tables compare block names byte for byte; a suffix never
// matches a name shorter than itself.
constexpr std::string_view kForcedTranslucent[] = {"ice",          "glass",         "water",
                                                   "frosted_ice",  "slime_block",   "honey_block",
                                                   "tinted_glass", "bubble_column", "stained_glass"};
constexpr std::string_view kFalling[] = {"sand",
                                         "red_sand",
                                         "gravel",
                                         "anvil",
                                         "chipped_anvil",
                                         "damaged_anvil",
                                         "dragon_egg",
                                         "scaffolding",
                                         "suspicious_sand",
                                         "suspicious_gravel",
                                         "pointed_dripstone"};
constexpr std::string_view kBlockEntities[38] = {"chest",
                                                 "trapped_chest",
                                                 "ender_chest",
                                                 "barrel",
                                                 "furnace",
                                                 "blast_furnace",
                                                 "smoker",
                                                 "brewing_stand",
                                                 "hopper",
                                                 "dropper",
                                                 "dispenser",
                                                 "beacon",
                                                 "spawner",
                                                 "trial_spawner",
                                                 "conduit",
                                                 "jukebox",
                                                 "enchanting_table",
                                                 "bell",
                                                 "lectern",
                                                 "beehive",
                                                 "bee_nest",
                                                 "decorated_pot",
                                                 "crafter",
                                                 "chiseled_bookshelf",
                                                 "campfire",
                                                 "soul_campfire",
                                                 "command_block",
                                                 "chain_command_block",
                                                 "repeating_command_block",
                                                 "structure_block",
                                                 "jigsaw",
                                                 "skull",
                                                 "head",
                                                 "banner",
                                                 "bed",
                                                 "sign",
                                                 "hanging_sign",
                                                 "shulker_box"};
constexpr std::string_view kBlockEntitySuffixes[] = {"_chest", "_sign", "_banner",     "_bed",
                                                     "_skull", "_head", "_shulker_box"};
constexpr std::string_view kNotInSurvival[16] = {"barrier",
                                                 "bedrock",
                                                 "light",
                                                 "jigsaw",
                                                 "spawner",
                                                 "trial_spawner",
                                                 "command_block",
                                                 "chain_command_block",
                                                 "repeating_command_block",
                                                 "structure_block",
                                                 "structure_void",
                                                 "end_portal",
                                                 "end_portal_frame",
                                                 "end_gateway",
                                                 "nether_portal",
                                                 "reinforced_deepslate"};

template <size_t N>
bool name_in(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view n : names)
    if (name == n) return true;
  return false;
}

template <size_t N>
bool ends_with_any(std::string_view name, const std::string_view (&suffixes)[N]) {
  for (std::string_view s : suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

// The colour a tinted face of a block takes, chosen by the block's name.
Rgb tint_for(std::string_view name) {
  if (name == "water" || name == "bubble_column" || name == "water_cauldron") return kWaterTint;
  if (name == "cherry_leaves") return kWhiteTint;
  if (name == "leaves" || name == "vine" || name == "vines" || name.ends_with("_leaves")) return kFoliageTint;
  return kGrassTint;
}

uint32_t tint_key(const std::optional<Rgb>& tint) {
  return tint ? uint32_t{tint->r} * 65536 + uint32_t{tint->g} * 256 + tint->b : kUntinted;
}

bool falls(std::string_view name) { return name_in(name, kFalling) || name.ends_with("_concrete_powder"); }

bool has_block_entity(std::string_view name) {
  return name_in(name, kBlockEntities) || ends_with_any(name, kBlockEntitySuffixes);
}

bool obtainable_in_survival(std::string_view name) { return !name_in(name, kNotInSurvival); }

bool is_create_stand_in(std::string_view id) {
  for (const StandIn& row : standins::kCreateStandIns)
    if (row.id == id) return true;
  return false;
}

struct Fluid {
  std::string_view texture;
  std::optional<Rgb> tint;
  Rgb fallback;
  bool tinted;
};

std::optional<Fluid> fluid_for(std::string_view name) {
  if (name == "water" || name == "bubble_column")
    return Fluid{"minecraft:block/water_still", kWaterTint, kWaterTint, true};
  if (name == "lava") return Fluid{"minecraft:block/lava_still", std::nullopt, Rgb{207, 90, 18}, false};
  return std::nullopt;
}

JsonStatus skip_checked(JsonCursor& c);

JsonStatus status_of(const JsonResult<bool>& result) {
  if (!result.ok()) return result.error();
  return {};
}

// Reads the object at the cursor member by member: `member(key)` must read
// or skip each value. A value of any other kind is skipped. Gives whether
// the value was an object.
template <class F>
JsonResult<bool> read_object(JsonCursor& c, F&& member) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, c.peek());
  if (kind != JsonKind::Object) {
    BX_TRY(skip_checked(c));
    return false;
  }
  BX_TRY(c.begin_object());
  std::string key;
  for (;;) {
    BX_ASSIGN_OR_RETURN(bool more, c.next_member(key));
    if (!more) return true;
    BX_TRY(member(std::as_const(key)));
  }
}

// The same for an array: `element(index)` reads or skips each element.
template <class F>
JsonResult<bool> read_array(JsonCursor& c, F&& element) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, c.peek());
  if (kind != JsonKind::Array) {
    BX_TRY(skip_checked(c));
    return false;
  }
  BX_TRY(c.begin_array());
  for (size_t index = 0;; ++index) {
    BX_ASSIGN_OR_RETURN(bool more, c.next_element());
    if (!more) return true;
    BX_TRY(element(index));
  }
}

// Skips one value, refusing exactly what read_json_value refuses: a number
// out of range fails here as it fails there, where a plain skip lets it pass.
JsonStatus skip_checked(JsonCursor& c) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, c.peek());
  switch (kind) {
    case JsonKind::Number: {
      json number;
      return c.read_value(number);
    }
    case JsonKind::Array:
      return status_of(read_array(c, [&](size_t) { return skip_checked(c); }));
    case JsonKind::Object:
      return status_of(read_object(c, [&](const std::string&) { return skip_checked(c); }));
    default:
      return c.skip_value();
  }
}

// A whole text as one value: the members of an object go to `member`, any
// other value is passed over, and only white space may follow. False when
// the text is not valid JSON as read_json_value sees it (nesting limit
// included). Texts are read this way rather than as a whole JSON value, so
// that most of a large text is only skipped.
template <class F>
bool read_document(std::string_view text, F&& member) {
  JsonCursor c(text);
  return read_object(c, [&](const std::string& key) { return member(c, key); }).ok() && c.finish().ok();
}

// Reads a value when it is a string; nothing otherwise.
JsonStatus read_if_string(JsonCursor& c, std::optional<std::string>& out) {
  out.reset();
  BX_ASSIGN_OR_RETURN(JsonKind kind, c.peek());
  if (kind != JsonKind::String) return skip_checked(c);
  return c.read_string(out.emplace());
}

// A chosen variant: a list stands for its first element (repeatedly), an
// object for its "model" member when that is a string; anything else, or
// an empty list, names no model. Of repeated keys the last counts, as when
// the text is read whole; the same holds for every reader below.
JsonStatus read_variant(JsonCursor& c, std::optional<std::string>& model) {
  model.reset();
  BX_ASSIGN_OR_RETURN(JsonKind kind, c.peek());
  if (kind == JsonKind::Array)
    return status_of(
        read_array(c, [&](size_t i) { return i == 0 ? read_variant(c, model) : skip_checked(c); }));
  return status_of(read_object(c, [&](const std::string& key) {
    return key == "model" ? read_if_string(c, model) : skip_checked(c);
  }));
}

// A corner: an array whose first three members are numbers; anything else
// gives nothing. Numbers are read as the whole-text reader reads them, so
// one out of range fails the text.
JsonStatus read_corner(JsonCursor& c, std::optional<std::array<double, 3>>& out) {
  out.reset();
  std::array<double, 3> corner{};
  size_t numbers = 0;
  BX_ASSIGN_OR_RETURN(bool is_array, read_array(c, [&](size_t i) -> JsonStatus {
                        BX_ASSIGN_OR_RETURN(JsonKind kind, c.peek());
                        if (i >= 3 || kind != JsonKind::Number) return skip_checked(c);
                        json number;
                        BX_TRY(c.read_value(number));
                        corner[i] = number.get<double>();
                        ++numbers;
                        return {};
                      }));
  if (is_array && numbers == 3) out = corner;
  return {};
}

std::optional<Direction> direction_of(std::string_view key) {
  static constexpr std::array<std::string_view, kDirectionCount> kNames = {"up",    "down", "north",
                                                                           "south", "east", "west"};
  for (size_t i = 0; i < kNames.size(); ++i)
    if (key == kNames[i]) return static_cast<Direction>(i);
  return std::nullopt;
}

// A face object: its string "texture" and whether it has a "tintindex".
// Nothing when it is not an object or has no texture.
JsonStatus read_face(JsonCursor& c, Direction direction, std::optional<ElementFace>& out) {
  out.reset();
  std::optional<std::string> texture;
  bool tinted = false;
  BX_TRY(status_of(read_object(c, [&](const std::string& key) {
    if (key == "texture") return read_if_string(c, texture);
    tinted = tinted || key == "tintindex";
    return skip_checked(c);
  })));
  if (texture) out = ElementFace{direction, std::move(*texture), tinted};
  return {};
}

JsonStatus read_element(JsonCursor& c, ModelElement& out) {
  out = ModelElement{};
  std::array<std::optional<ElementFace>, kDirectionCount> faces;  // by Direction
  BX_TRY(status_of(read_object(c, [&](const std::string& key) -> JsonStatus {
    if (key == "from" || key == "to") return read_corner(c, key == "from" ? out.from : out.to);
    if (key != "faces") return skip_checked(c);
    faces = {};
    return status_of(read_object(c, [&](const std::string& face) {
      std::optional<Direction> direction = direction_of(face);
      return direction ? read_face(c, *direction, faces[static_cast<size_t>(*direction)]) : skip_checked(c);
    }));
  })));
  for (std::optional<ElementFace>& face : faces)
    if (face) out.faces.push_back(std::move(*face));
  return {};
}

bool fills_block(const ModelElement& element) {
  if (!element.from || !element.to) return false;
  for (size_t i = 0; i < 3; ++i)
    if (!(std::fabs((*element.from)[i]) < 0.05) || !(std::fabs((*element.to)[i] - 16) < 0.05)) return false;
  return true;
}

// A block model text, holding what resolution needs.
struct ModelText {
  std::optional<std::string> parent;  // a string "parent"
  // The string members of an object "textures"; none when it is absent or not an object.
  TextureVariables textures;
  // An array "elements": its elements, their count and full_cube (no textures).
  std::optional<Resolved> elements;
};

// Nothing when the text is not valid JSON.
std::optional<ModelText> read_model_text(std::string_view text) {
  ModelText model;
  const bool valid = read_document(text, [&](JsonCursor& c, const std::string& key) -> JsonStatus {
    if (key == "parent") return read_if_string(c, model.parent);
    if (key == "textures") {
      TextureVariables textures;
      std::optional<std::string> value;
      BX_ASSIGN_OR_RETURN(bool is_object, read_object(c, [&](const std::string& name) -> JsonStatus {
                            BX_TRY(read_if_string(c, value));
                            if (value)
                              textures.insert_or_assign(name, std::move(*value));
                            else
                              textures.erase(name);
                            return {};
                          }));
      model.textures = is_object ? std::move(textures) : TextureVariables{};
      return {};
    }
    if (key == "elements") {
      Resolved list;
      ModelElement element;
      BX_ASSIGN_OR_RETURN(bool is_array, read_array(c, [&](size_t) -> JsonStatus {
                            BX_TRY(read_element(c, element));
                            ++list.element_count;
                            list.full_cube = list.full_cube || fills_block(element);
                            if (!element.faces.empty()) list.elements.push_back(std::move(element));
                            return {};
                          }));
      model.elements.reset();
      if (is_array) model.elements = std::move(list);
      return {};
    }
    return skip_checked(c);
  });
  if (!valid) return std::nullopt;
  return model;
}

// Follows a face's texture reference through the model's variables.
std::optional<std::string> resolve_texture(const TextureVariables& textures, std::string_view reference) {
  if (textures.empty()) return std::nullopt;
  std::string_view name = reference;
  for (int lookup = 0; lookup < kMaxTextureLookups; ++lookup) {
    if (name.starts_with('#')) name.remove_prefix(1);
    auto it = textures.find(name);
    if (it == textures.end()) return std::nullopt;
    std::string_view value = it->second;
    if (!value.starts_with('#')) return normalize_model_id(value);
    name = value.substr(1);
  }
  return std::nullopt;
}

std::optional<Pick>& slot_of(Picks& picks, Direction direction) {
  switch (direction) {
    case Direction::Up:
      return picks.up;
    case Direction::Down:
      return picks.down;
    case Direction::North:
      return picks.north;
    case Direction::South:
      return picks.south;
    case Direction::East:
      return picks.east;
    case Direction::West:
      break;
  }
  return picks.west;
}

// The texture of each face direction: the face of largest area, the earlier
// element winning equal areas.
Picks choose_picks(const std::vector<ModelElement>& elements, const TextureVariables& textures) {
  Picks picks;
  for (const ModelElement& element : elements) {
    const auto from = element.from.value_or(std::array<double, 3>{0, 0, 0});
    const auto to = element.to.value_or(std::array<double, 3>{16, 16, 16});
    const double dx = std::fabs(to[0] - from[0]), dy = std::fabs(to[1] - from[1]),
                 dz = std::fabs(to[2] - from[2]);
    for (const ElementFace& face : element.faces) {
      std::optional<std::string> texture = resolve_texture(textures, face.texture);
      if (!texture) continue;
      const Direction d = face.direction;
      const double area = d == Direction::Up || d == Direction::Down       ? dx * dz
                          : d == Direction::North || d == Direction::South ? dx * dy
                                                                           : dy * dz;
      std::optional<Pick>& slot = slot_of(picks, d);
      if (!slot || area > slot->area) slot = Pick{std::move(*texture), area, face.tinted};
    }
  }
  return picks;
}

// A resolved model whose elements stay where the resolver keeps them.
struct ResolvedView {
  const Resolved* shape = nullptr;  // elements, element_count and full_cube; none when null
  TextureVariables textures;
};

// Resolves models through memos: every model text is read once, and every
// (model, depth) is resolved once, the elements of a model shared by every
// model that inherits them. Resolution is a pure function of the pack, so
// sharing the memos across many blocks gives what resolving for each block
// on its own would. References handed out stay valid until clear().
class ModelResolver {
 public:
  explicit ModelResolver(const AssetPack& pack) : pack_(pack) {}

  const ResolvedView& resolve(std::string_view id, uint8_t depth) {
    static const ResolvedView kEmpty;
    if (depth > kMaxModelDepth) return kEmpty;
    auto key = std::make_pair(std::string(id), depth);
    if (auto it = resolved_.find(key); it != resolved_.end()) return it->second;
    ResolvedView result = build(id, depth);
    return resolved_.emplace(std::move(key), std::move(result)).first->second;
  }

  // Bytes of model text read since the memos were last emptied.
  size_t bytes_read() const { return bytes_read_; }
  void clear() {
    resolved_.clear();
    texts_.clear();
    synthesized_.clear();
    bytes_read_ = 0;
  }

 private:
  const ModelText* model_text(std::string_view id) {
    auto it = texts_.find(std::string(id));
    if (it == texts_.end()) {
      std::optional<ModelText> model;
      if (auto text = pack_.models.find(id); text != pack_.models.end()) {
        model = read_model_text(text->second);
        bytes_read_ += text->second.size();
      }
      it = texts_.emplace(std::string(id), std::move(model)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  ResolvedView build(std::string_view id, uint8_t depth) {
    const ModelText* model = model_text(id);
    if (!model) {
      auto it = synthesized_.find(std::string(id));
      if (it == synthesized_.end()) it = synthesized_.emplace(std::string(id), synthesize_parent(id)).first;
      return ResolvedView{&it->second, it->second.textures};
    }
    ResolvedView result;
    // A copy: the parent's memo entry stays as it is.
    if (model->parent) result = resolve(normalize_model_id(*model->parent), depth + 1);
    for (const auto& [name, value] : model->textures) result.textures.insert_or_assign(name, value);
    if (model->elements) result.shape = &*model->elements;
    return result;
  }

  const AssetPack& pack_;
  size_t bytes_read_ = 0;
  // Node-based maps: what they hold never moves while they grow.
  std::unordered_map<std::string, std::optional<ModelText>> texts_;
  std::unordered_map<std::string, Resolved> synthesized_;
  std::map<std::pair<std::string, uint8_t>, ResolvedView> resolved_;
};

// What every block built from one model shares.
struct ModelFaces {
  bool has_elements = false;
  bool full_cube = false;
  Picks picks;
};

void merge_flags(Entry& entry, const FaceSample& face, const Pick& pick) {
  entry.transparent = entry.transparent || face.transparent;
  entry.translucent = entry.translucent || face.translucent;
  entry.animated = entry.animated || face.animated;
  entry.tinted = entry.tinted || pick.tinted;
}

std::optional<Lab> overall_lab(const Entry& entry) {
  if (entry.side && entry.top) {
    Lab out;
    for (size_t i = 0; i < 3; ++i)
      out[i] = ((entry.side->lab[i] + entry.side->lab[i]) + entry.top->lab[i]) / 3.0f;
    return out;
  }
  if (entry.side) return entry.side->lab;
  if (entry.top) return entry.top->lab;
  if (entry.bottom) return entry.bottom->lab;
  return std::nullopt;
}

void set_dominant(Entry& entry, std::optional<Rgb> dominant) {
  if (!dominant) return;
  entry.dominant = dominant;
  entry.dominant_lab = oklab(*dominant);
  entry.no_data = false;
}

// Samples the faces a model picked and combines them into the entry.
void fill_faces(Entry& entry, const AssetPack& pack, const Picks& picks, SampleCache& cache) {
  std::optional<Rgb> top_dominant, bottom_dominant, side_dominant;
  if (picks.up)
    if (auto face = sample_face(pack, entry.id, *picks.up, cache)) {
      merge_flags(entry, *face, *picks.up);
      entry.top = std::move(face->color);
      top_dominant = face->dominant;
    }
  if (picks.down)
    if (auto face = sample_face(pack, entry.id, *picks.down, cache)) {
      merge_flags(entry, *face, *picks.down);
      entry.bottom = std::move(face->color);
      bottom_dominant = face->dominant;
    }
  uint32_t sum_r = 0, sum_g = 0, sum_b = 0, sides = 0;
  double best_area = -1.0;
  std::optional<FaceSample> best, first;
  for (const std::optional<Pick>* slot : {&picks.north, &picks.south, &picks.east, &picks.west}) {
    if (!*slot) continue;
    const Pick& pick = **slot;
    auto face = sample_face(pack, entry.id, pick, cache);
    if (!face) continue;
    merge_flags(entry, *face, pick);
    sum_r += face->color.rgb.r;
    sum_g += face->color.rgb.g;
    sum_b += face->color.rgb.b;
    ++sides;
    if (pick.area > best_area) {
      best_area = pick.area;
      best = face;
    }
    if (!first) first = std::move(face);
  }
  if (sides > 0) {
    // Corners far apart can make an area not a number (infinity times 0),
    // which is never the greater; with no best face the first one stands in.
    if (!best) best = std::move(first);
    side_dominant = best->dominant;
    FaceColor side{std::move(best->color.texture),
                   best->color.tint,
                   {},
                   Rgb{static_cast<uint8_t>(sum_r / sides), static_cast<uint8_t>(sum_g / sides),
                       static_cast<uint8_t>(sum_b / sides)}};
    side.lab = oklab(side.rgb);
    entry.side = std::move(side);
  }
  set_dominant(entry, side_dominant ? side_dominant : top_dominant ? top_dominant : bottom_dominant);
  entry.lab = overall_lab(entry);
}

void fill_fluid(Entry& entry, const AssetPack& pack, const Fluid& fluid) {
  const bool animated = pack.animated.contains(fluid.texture);
  Rgb color = fluid.fallback;
  if (auto bytes = pack.texture_bytes(fluid.texture))
    if (auto sample = sample_texture(*bytes, fluid.tint, animated); sample && sample->mean)
      color = *sample->mean;
  const FaceColor face{std::string(fluid.texture), fluid.tint, oklab(color), color};
  entry.top = face;
  entry.side = face;
  entry.bottom = face;
  set_dominant(entry, color);
  entry.lab = overall_lab(entry);
  entry.translucent = true;
  entry.full_cube = true;
  entry.tinted = fluid.tinted;
  entry.animated = animated;
}

Entry start_entry(const std::string& id) {
  const std::string_view name = standins::block_name(id);
  Entry entry;
  entry.id = id;
  entry.translucent = forced_translucent(name);
  entry.gravity = falls(name);
  entry.block_entity = has_block_entity(name);
  entry.survival = obtainable_in_survival(name);
  return entry;
}

// FNV-1a, 64 bits.
class Fnv1a {
 public:
  void add(std::string_view bytes) {
    uint64_t h = hash_;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    hash_ = h;
  }
  // A field followed by the separator byte.
  void field(std::string_view bytes) {
    add(bytes);
    add("\xFF");
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;
};

std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<std::string> blockstate_model(std::string_view text) {
  bool variants_object = false, multipart_used = false;
  std::optional<std::string> variants_model, multipart_model;
  const bool valid = read_document(text, [&](JsonCursor& c, const std::string& key) -> JsonStatus {
    if (key == "variants") {
      // The variant under the smallest key; of repeated keys the last.
      std::optional<std::string> smallest;
      variants_model.reset();
      BX_ASSIGN_OR_RETURN(variants_object, read_object(c, [&](const std::string& variant) {
                            if (smallest && variant > *smallest) return skip_checked(c);
                            smallest = variant;
                            return read_variant(c, variants_model);
                          }));
      return {};
    }
    if (key == "multipart") {
      multipart_model.reset();
      multipart_used = false;
      return status_of(read_array(c, [&](size_t i) {
        if (i > 0) return skip_checked(c);
        multipart_used = true;
        return status_of(read_object(c, [&](const std::string& member) {
          return member == "apply" ? read_variant(c, multipart_model) : skip_checked(c);
        }));
      }));
    }
    return skip_checked(c);
  });
  if (!valid) return std::nullopt;
  const std::optional<std::string>& model = variants_object  ? variants_model
                                            : multipart_used ? multipart_model
                                                             : std::optional<std::string>{};
  if (!model) return std::nullopt;
  return normalize_model_id(*model);
}

std::string normalize_model_id(std::string_view id) {
  if (id.find(':') != std::string_view::npos) return std::string(id);
  return fmt::format("minecraft:{}", id);
}

bool forced_translucent(std::string_view name) {
  return name_in(name, kForcedTranslucent) || name.ends_with("_stained_glass");
}

Resolved synthesize_parent(std::string_view model_id) {
  const std::string id = ascii_lower(model_id);
  std::array<std::string_view, kDirectionCount> references;  // by Direction
  if (id.find("cube_all") != std::string::npos) {
    references.fill("#all");
  } else if (id.find("cube_column") != std::string::npos) {
    references = {"#end", "#end", "#side", "#side", "#side", "#side"};
  } else if (id.find("cube_bottom_top") != std::string::npos) {
    references = {"#top", "#bottom", "#side", "#side", "#side", "#side"};
  } else if (id.ends_with("/cube") || id.ends_with(":cube")) {
    references = {"#up", "#down", "#north", "#south", "#east", "#west"};
  } else {
    return {};
  }
  ModelElement element;
  element.from = {0, 0, 0};
  element.to = {16, 16, 16};
  for (size_t i = 0; i < kDirectionCount; ++i)
    element.faces.push_back(ElementFace{static_cast<Direction>(i), std::string(references[i]), false});
  Resolved out;
  out.elements.push_back(std::move(element));
  out.element_count = 1;
  out.full_cube = true;
  return out;
}

Resolved resolve_model(const AssetPack& pack, std::string_view model_id, uint8_t depth) {
  ModelResolver resolver(pack);
  const ResolvedView& view = resolver.resolve(model_id, depth);
  Resolved out = view.shape ? *view.shape : Resolved{};
  out.textures = view.textures;
  return out;
}

std::optional<FaceSample> sample_face(const AssetPack& pack, std::string_view block_id, const Pick& pick,
                                      SampleCache& cache) {
  std::optional<Rgb> tint;
  if (pick.tinted) tint = tint_for(standins::block_name(block_id));
  auto key = std::make_pair(pick.texture, tint_key(tint));
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::optional<Sample> sample;
    if (auto bytes = pack.texture_bytes(pick.texture))
      sample = sample_texture(*bytes, tint, pack.animated.contains(pick.texture));
    it = cache.emplace(std::move(key), std::move(sample)).first;
  }
  const std::optional<Sample>& sample = it->second;
  if (!sample || !sample->mean) return std::nullopt;
  return FaceSample{FaceColor{pick.texture, tint, oklab(*sample->mean), *sample->mean}, sample->dominant,
                    sample->animated, sample->transparent, sample->translucent};
}

uint64_t signature(const AssetPack& pack) {
  Fnv1a hash;
  for (const auto& [id, text] : pack.blockstates) {
    hash.field(id);
    hash.field(text);
  }
  for (const auto& [id, text] : pack.models) {
    hash.field(id);
    hash.field(text);
  }
  for (const auto& [id, bytes] : pack.textures) {
    hash.field(id);
    hash.field(as_text(bytes));
  }
  // References of one jar share its path; it is made valid UTF-8 once.
  const std::string* last_path = nullptr;
  std::string path_text;
  for (const auto& [id, ref] : pack.texture_refs) {
    if (!last_path || *last_path != ref.jar_path) {
      path_text = utf8_lossy(ref.jar_path);
      last_path = &ref.jar_path;
    }
    hash.field(id);
    hash.field(path_text);
    hash.field(ref.entry_name);
  }
  for (const std::string& id : pack.animated) hash.field(id);
  return hash.value();
}

}  // namespace appearance

AppearanceIndex AppearanceIndex::from_pack(const AssetPack& pack) {
  using namespace appearance;
  AppearanceIndex index;
  ModelResolver resolver(pack);
  std::unordered_map<std::string, ModelFaces> faces_of;  // by the model id a blockstate names
  SampleCache samples;
  for (const auto& [id, def] : pack.blocks) {
    (void)def;
    Entry entry = start_entry(id);
    const std::string_view name = standins::block_name(id);
    std::optional<std::string> model_id;
    if (!is_create_stand_in(id))
      if (auto text = pack.blockstates.find(id); text != pack.blockstates.end())
        model_id = blockstate_model(text->second);
    if (model_id) {
      auto it = faces_of.find(*model_id);
      if (it == faces_of.end()) {
        const ResolvedView& model = resolver.resolve(*model_id, 0);
        ModelFaces faces;
        if (model.shape && model.shape->element_count > 0) {
          faces.has_elements = true;
          faces.full_cube = model.shape->full_cube;
          faces.picks = choose_picks(model.shape->elements, model.textures);
        }
        it = faces_of.emplace(*model_id, std::move(faces)).first;
        // Parsed models are kept only up to a bound; dropping them costs
        // time, never a different result.
        if (resolver.bytes_read() > kMaxModelTextBytes) resolver.clear();
      }
      const ModelFaces& faces = it->second;
      if (faces.has_elements) {
        entry.full_cube = faces.full_cube;
        fill_faces(entry, pack, faces.picks, samples);
      } else if (std::optional<Fluid> fluid = fluid_for(name)) {
        fill_fluid(entry, pack, *fluid);
      }
    }
    index.entries.emplace_hint(index.entries.end(), id, std::move(entry));
  }
  index.epoch = pack.epoch;
  index.signature = appearance::signature(pack);
  return index;
}

}  // namespace brindlex
