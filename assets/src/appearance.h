// The appearance index: for every block of an asset pack, the colours of its
// top, sides and bottom, its dominant colour, its OKLab colours and the flags
// colour matching filters on. It is derived from the pack alone: a
// blockstate names a model, the model's parent chain is resolved, the
// largest face in each direction names a texture, and the texture is decoded
// and sampled (texture.h).
//
// An index is a plain value, built once by AppearanceIndex::from_pack and
// never changed; the application replaces it whole when the pack changes.
// Nothing here fails: a blockstate, model or texture that cannot be read
// leaves a face, or a whole entry, without colour, and the entry keeps the
// flags its name gives.
//
// Threads: a build reads textures through AssetPack::texture_bytes, which
// fills the pack's archive cache, so the pack must not be used from another
// thread while a build (or resolve_model or sample_face) runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.h"
#include "texture.h"

namespace brindlex {
namespace appearance {

// One coloured face of an entry.
struct FaceColor {
  std::string texture;      // namespaced texture id, as AssetPack::texture_bytes takes it
  std::optional<Rgb> tint;  // multiplied into the texture before sampling
  Lab lab{};                // OKLab of rgb
  Rgb rgb;                  // alpha-weighted mean of the tinted texture; for a side, the
                            // mean of the sampled horizontal faces

  bool operator==(const FaceColor&) const = default;
};

// One block. Invariants: no_data exactly when dominant is absent;
// dominant_lab present exactly when dominant is; lab absent exactly when
// top, side and bottom all are, which is exactly when no_data holds.
struct Entry {
  std::string id;  // the namespaced block id, equal to its key in the index
  std::optional<FaceColor> top;
  std::optional<FaceColor> side;  // the four horizontal faces combined
  std::optional<FaceColor> bottom;
  std::optional<Rgb> dominant;  // the side's dominant colour, else the top's, else the bottom's
  std::optional<Lab> dominant_lab;
  std::optional<Lab> lab;     // the block's overall colour: (2 side + top) / 3, or the one face there is
  bool transparent = false;   // a sampled face is fully transparent in more than 1/20 of its pixels
  bool translucent = false;   // forced by the name, or a sampled face is partly transparent in > 1/20
  bool animated = false;      // a sampled face texture is animated
  bool tinted = false;        // a sampled model face carries a tint index
  bool full_cube = false;     // the model has an element filling the whole block
  bool gravity = false;       // the block falls (by name)
  bool block_entity = false;  // the block carries a block entity (by name)
  bool survival = true;       // obtainable in survival play (false only for a few names)
  bool no_data = true;        // no face yielded a colour

  bool operator==(const Entry&) const = default;
};

// The texture chosen for one face direction while a block is built.
struct Pick {
  std::string texture;  // namespaced texture id
  double area = 0;      // area of the model face it came from
  bool tinted = false;  // the model face has a "tintindex" member

  bool operator==(const Pick&) const = default;
};

struct Picks {
  std::optional<Pick> up;
  std::optional<Pick> down;
  std::optional<Pick> north;
  std::optional<Pick> south;
  std::optional<Pick> east;
  std::optional<Pick> west;

  bool operator==(const Picks&) const = default;
};

// The six face directions, in the order of the Picks slots.
enum class Direction : uint8_t { Up, Down, North, South, East, West };
inline constexpr size_t kDirectionCount = 6;

// A face of a model element that names a texture.
struct ElementFace {
  Direction direction = Direction::Up;
  std::string texture;  // the face's "texture" text: a "#variable" reference, or a bare name
  bool tinted = false;  // the face has a "tintindex" member, whatever its value

  bool operator==(const ElementFace&) const = default;
};

// A model element, as far as face colours need it. A corner is kept only
// when it is an array whose first three members are numbers; a face only
// when its key is one of the six directions and it has a string "texture".
struct ModelElement {
  std::optional<std::array<double, 3>> from;
  std::optional<std::array<double, 3>> to;
  std::vector<ElementFace> faces;  // in Direction order, one per direction at most

  bool operator==(const ModelElement&) const = default;
};

// Texture variable name -> its value (a texture id, or "#" and another variable).
using TextureVariables = std::map<std::string, std::string, std::less<>>;

// A block model with its parent chain followed. The elements are those of
// the nearest model in the chain with an "elements" array; only elements
// with a face are kept (the others can give no colour, and a hostile model
// of many empty elements then costs nothing), but all of them are counted.
struct Resolved {
  std::vector<ModelElement> elements;  // the elements with at least one face, in array order
  size_t element_count = 0;            // every element of that array, faces or not
  TextureVariables textures;           // a child's replace its parents'
  bool full_cube = false;              // some element of that array fills the whole block

  bool operator==(const Resolved&) const = default;
};

// Samples by (texture id, tint key); the tint key is r * 65536 + g * 256 + b
// for a tinted face and kUntinted for an untinted one. A texture that could
// not be read or decoded is remembered as nothing, so it is not tried again:
// the pack does not change while a cache is in use.
inline constexpr uint32_t kUntinted = 16777216;
using SampleCache = std::map<std::pair<std::string, uint32_t>, std::optional<Sample>>;

// What sampling one face gives.
struct FaceSample {
  FaceColor color;
  std::optional<Rgb> dominant;  // the texture's dominant colour
  bool animated = false;
  bool transparent = false;
  bool translucent = false;
};

// The pack's 64-bit content signature: FNV-1a over its blockstates, models,
// in-memory textures, texture references and animated texture ids, each map
// in ascending key order, every field followed by one 0xFF byte. Blocks,
// model files, the epoch and the open jars do not count. An empty pack's
// signature is the FNV-1a offset basis.
uint64_t signature(const AssetPack& pack);

// Samples the texture of one pick for the block `block_id` (whose name
// chooses the tint of a tinted pick), through the cache. Nothing when the
// texture is missing, does not decode, or has no pixel with alpha above 0.
std::optional<FaceSample> sample_face(const AssetPack& pack, std::string_view block_id, const Pick& pick,
                                      SampleCache& cache);

// Resolves a model at a depth (0 for the model a blockstate names): beyond
// depth 8 nothing; a model missing from the pack or not valid JSON becomes
// synthesize_parent of its id; otherwise its parent is resolved at depth + 1,
// its string texture variables replace the parent's, and an "elements" array
// replaces the parent's elements and decides full_cube.
Resolved resolve_model(const AssetPack& pack, std::string_view model_id, uint8_t depth);

// The built-in cube for a model id containing "cube_all", "cube_column" or
// "cube_bottom_top", or ending with "/cube" or ":cube" (ASCII case ignored,
// tested in that order): one full-block element whose faces refer to the
// texture variables of that parent. Any other id gives an empty model.
Resolved synthesize_parent(std::string_view model_id);

// The model a blockstate text shows, normalised: under an object
// "variants", the variant of the smallest key in byte order (the empty key
// sorts first); otherwise, under a non-empty array "multipart", the "apply"
// of its first part. A list of variants stands for its first element, and a
// variant names its model by a string "model". Nothing when the text is not
// valid JSON (nested at most 128 deep, as every JSON read) or names no model.
std::optional<std::string> blockstate_model(std::string_view text);

// A model or texture id with the namespace "minecraft" added when it has none.
std::string normalize_model_id(std::string_view id);

// Whether a block counts as translucent whatever its textures say, by name.
bool forced_translucent(std::string_view name);

}  // namespace appearance

struct AppearanceIndex {
  uint64_t epoch = 0;                                // AssetPack.epoch of the pack it was built from
  uint64_t signature = 0;                            // appearance::signature of that pack
  std::map<std::string, appearance::Entry> entries;  // one per key of AssetPack.blocks

  bool operator==(const AppearanceIndex&) const = default;

  // Builds the index of a pack; never fails. Read models (up to a bound of
  // model text), resolved models, face choices and texture samples are
  // shared across all blocks of the build, which gives exactly what
  // building each block on its own would.
  static AppearanceIndex from_pack(const AssetPack& pack);
};

}  // namespace brindlex
