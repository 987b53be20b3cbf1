/*
 * Tests the block appearance index. It covers how blockstate text picks a model, how models and
 * their parents resolve into elements and texture variables, how sampled textures become per-face
 * colours, tints and flags, and what the pack signature covers. PackBuilder writes entries into an
 * AssetPack through the same ingest call a jar load uses, and index() rebuilds from the whole pack
 * on each call, so a test may add entries and build again. Reference readers built on whole
 * nlohmann::json values check the stream readers against randomly mutated texts.
 * expect_same_as_block_by_block checks that caches shared across blocks change no result.
 */
#include "appearance.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/json_record.h"
#include "platform/png.h"
#include "realdata.h"
#include "standins.h"

namespace brindlex::appearance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;

// FNV-1a 64 offset basis: the hash of no fields, and so the signature of an empty pack, as the
// first test checks.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kWhite{255, 255, 255};

// Copies the characters byte for byte; used to hand JSON text to ingest as file content.
std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A 16 x 16 texture of one colour, optionally with `clear` fully transparent pixels.
std::vector<uint8_t> solid_png(Rgb c, uint8_t alpha = 255, size_t clear = 0, uint32_t height = 16) {
  // RGBA, four bytes per pixel, row after row: the default 16 x 16 gives 256 pixels and 1024
  // bytes, and height 64 gives a 16 x 64 strip.
  std::vector<uint8_t> raw;
  // The first `clear` pixels in this order get alpha 0 and the rest get `alpha`, so clear = 128 on
  // a 16 x 16 texture makes the top half transparent.
  for (size_t i = 0; i < size_t{16} * height; ++i)
    raw.insert(raw.end(), {c.r, c.g, c.b, uint8_t(i < clear ? 0 : alpha)});
  // A failed encode is recorded as a test failure here rather than handed back to the caller.
  auto png = png_encode_rgba(16, height, raw);
  EXPECT_TRUE(png.ok());
  return *png;
}

// Builds a pack entry by entry, the way a jar is read.
class PackBuilder {
 public:
  // The id splits at its first colon into namespace and path, so "minecraft:stone" is stored as
  // assets/minecraft/blockstates/stone.json; each method returns the builder so calls chain.
  PackBuilder& blockstate(std::string_view id, std::string_view text) {
    return add(fmt::format("assets/{}/blockstates/{}.json", ns(id), path(id)), bytes_of(text));
  }
  // A blockstate whose one variant is `model`.
  PackBuilder& block(std::string_view id, std::string_view model) {
    // Doubled braces are fmt's escape for literal ones; the empty variant key is the one
    // blockstate_model prefers over any other.
    return blockstate(id, fmt::format(R"({{"variants": {{"": {{"model": "{}"}}}}}})", model));
  }
  PackBuilder& model(std::string_view id, std::string_view text) {
    return add(fmt::format("assets/{}/models/{}.json", ns(id), path(id)), bytes_of(text));
  }
  PackBuilder& texture(std::string_view id, std::vector<uint8_t> png) {
    return add(fmt::format("assets/{}/textures/{}.png", ns(id), path(id)), std::move(png));
  }
  // Adds only a .mcmeta beside the texture, with an empty animation object; the fluid test relies
  // on this alone marking the texture animated.
  PackBuilder& animated(std::string_view id) {
    return add(fmt::format("assets/{}/textures/{}.png.mcmeta", ns(id), path(id)),
               bytes_of(R"({"animation": {}})"));
  }
  // Returned by reference so tests can edit fields such as epoch, blocks or models directly,
  // without going through ingest.
  AssetPack& pack() { return pack_; }
  // Builds from scratch on each call, so entries added after one index() call appear in the next.
  AppearanceIndex index() const { return AppearanceIndex::from_pack(pack_); }

 private:
  // With no colon, find gives npos: ns keeps the whole id, and path's npos + 1 wraps to 0, so both
  // halves are the whole id.
  static std::string_view ns(std::string_view id) { return id.substr(0, id.find(':')); }
  static std::string_view path(std::string_view id) { return id.substr(id.find(':') + 1); }
  PackBuilder& add(const std::string& name, std::vector<uint8_t> bytes) {
    // A failure is reported with the entry name and the builder carries on, so one bad entry does
    // not stop a chain of calls.
    auto r = assets::ingest(pack_, name, std::move(bytes));
    EXPECT_TRUE(r.ok()) << name;
    return *this;
  }
  AssetPack pack_;
};

// A full cube whose six faces use #all, #up or #side as told, with optional tint.
std::string cube_model(std::string_view textures, bool tint_up = false) {
  // `textures` is pasted verbatim as the model's textures object. The up face references #up, down
  // #down and all four sides #side, and tint_up adds tintindex 0 to the up face only. The element
  // spans 0 to 16 on every axis, so the model counts as a full cube.
  return fmt::format(
      R"({{"textures": {}, "elements": [{{"from": [0, 0, 0], "to": [16, 16, 16], "faces": {{
        "up": {{"texture": "#up"{}}}, "down": {{"texture": "#down"}},
        "north": {{"texture": "#side"}}, "south": {{"texture": "#side"}},
        "east": {{"texture": "#side"}}, "west": {{"texture": "#side"}}}}}}]}})",
      textures, tint_up ? R"(, "tintindex": 0)" : "");
}

const Entry& entry_of(const AppearanceIndex& index, const std::string& id) {
  // A static default entry is returned when the id is absent, after a failure is recorded, so
  // callers can keep reading fields instead of dereferencing end().
  static const Entry kMissing;
  auto it = index.entries.find(id);
  EXPECT_NE(it, index.entries.end()) << id;
  return it == index.entries.end() ? kMissing : it->second;
}

Lab lab_mix(Lab side, Lab top) {
  Lab out;
  // Side weighs twice and top once per channel. Tests compare Entry::lab against this same
  // arithmetic so float rounding matches exactly: a uniform cube gives (x + x + x) / 3 per
  // channel, which need not equal x bit for bit.
  for (int i = 0; i < 3; ++i) out[i] = ((side[i] + side[i]) + top[i]) / 3.0f;
  return out;
}

// The documented invariants hold for every entry.
void expect_invariants(const AppearanceIndex& index) {
  // Taken together, an entry has a dominant colour, its Lab form and a mixed lab exactly when at
  // least one of top, side or bottom was sampled, and no_data marks the opposite.
  for (const auto& [id, e] : index.entries) {
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.no_data, !e.dominant.has_value()) << id;
    EXPECT_EQ(e.dominant_lab.has_value(), e.dominant.has_value()) << id;
    EXPECT_EQ(!e.lab.has_value(), !e.top && !e.side && !e.bottom) << id;
    EXPECT_EQ(!e.lab.has_value(), e.no_data) << id;
  }
}

// Building every block on its own, with nothing shared between blocks,
// gives what the whole build gives with its caches shared across blocks.
void expect_same_as_block_by_block(AssetPack& pack, size_t step) {
  // The whole build runs first, while pack.blocks still holds every block.
  const AppearanceIndex whole = AppearanceIndex::from_pack(pack);
  // A copy, since the loop replaces pack.blocks with one block at a time and the last line puts
  // this back.
  const std::map<std::string, BlockDef> blocks = pack.blocks;
  size_t i = 0;
  for (const auto& [id, def] : blocks) {
    // Map order, so step 7 checks the blocks at positions 0, 7, 14 and so on, and step 1 checks
    // every block.
    if (i++ % step != 0) continue;
    // Only the block list shrinks. Models, textures and blockstates stay, so the single block
    // resolves the same data without other blocks having filled any cache first.
    pack.blocks = {{id, def}};
    AppearanceIndex alone = AppearanceIndex::from_pack(pack);
    ASSERT_EQ(alone.entries.size(), 1u);
    EXPECT_EQ(alone.entries.begin()->second, entry_of(whole, id)) << id;
  }
  pack.blocks = blocks;
}

// FNV-1a 64 over the separated fields, written out from its definition.
uint64_t fnv(std::initializer_list<std::string_view> fields) {
  uint64_t h = kFnvOffset;
  for (std::string_view f : fields) {
    // Each byte is XORed in and the result multiplied by the 64-bit FNV prime.
    for (unsigned char c : f) h = (h ^ c) * 1099511628211ull;
    // A 0xFF byte closes every field, so ("ab", "c") and ("a", "bc") hash differently; an empty
    // list leaves the offset basis.
    h = (h ^ 0xFF) * 1099511628211ull;
  }
  return h;
}

TEST(Signature, CoversTheContentAndNothingElse) {
  AssetPack empty;
  // An empty pack hashes to the bare offset basis, and its index has no entries, epoch 0 and that
  // same signature.
  EXPECT_EQ(signature(empty), kFnvOffset);
  AppearanceIndex index = AppearanceIndex::from_pack(empty);
  EXPECT_TRUE(index.entries.empty());
  EXPECT_EQ(index.epoch, 0u);
  EXPECT_EQ(index.signature, kFnvOffset);

  PackBuilder b;
  // The blockstate counts as two fields, its id and then its text.
  const std::string state = R"({"variants": {"": {"model": "minecraft:block/stone"}}})";
  b.blockstate("minecraft:stone", state);
  EXPECT_EQ(signature(b.pack()), fnv({"minecraft:stone", state}));

  AssetPack& pack = b.pack();
  pack.models["m:a"] = "{}";
  pack.textures["t:b"] = {1, 2};
  pack.texture_refs["t:c"] = TextureRef{"/jars/\xff.jar", "assets/t/textures/c.png", 3};
  pack.animated.insert("t:d");
  const uint64_t full = signature(pack);
  // Expected order: blockstates, models, textures as raw bytes, texture refs as id, jar path and
  // entry name, then animated ids. The entry index 3 is not among the fields.
  EXPECT_EQ(full, fnv({"minecraft:stone", state, "m:a", "{}", "t:b", "\x01\x02", "t:c",
                       "/jars/\xEF\xBF\xBD.jar",  // the path as text, invalid UTF-8 replaced
                       "assets/t/textures/c.png", "t:d"}));

  // Blocks, model files, the epoch, the entry index and the open jars do not count.
  pack.blocks.clear();
  // Each edit here touches only a part the signature skips, so the hash must stay equal to full.
  // The blockstate text stays in pack.blockstates, which is why clearing blocks does not change
  // it.
  pack.model_files["m:models/x.obj"] = "v 0 0 0";
  pack.epoch = 42;
  pack.texture_refs["t:c"].entry_index = 9;
  EXPECT_EQ(signature(pack), full);
  // One more animated id is content, so the hash must move.
  pack.animated.insert("t:e");
  EXPECT_NE(signature(pack), full);
}

TEST(Index, PlainCubeWithASynthesisedParent) {
  PackBuilder b;
  // The model names a parent absent from the pack, so the index must synthesise it from its name;
  // the short texture name "block/red" is read in the minecraft namespace.
  b.block("minecraft:red_block", "minecraft:block/red_block")
      .model("minecraft:block/red_block", R"({"parent": "block/cube_all", "textures": {"all": "block/red"}})")
      .texture("minecraft:block/red", solid_png(kRed));
  b.pack().epoch = 7;
  AppearanceIndex index = b.index();
  expect_invariants(index);
  EXPECT_EQ(index.epoch, 7u);
  EXPECT_EQ(index.signature, signature(b.pack()));
  const Entry& e = entry_of(index, "minecraft:red_block");
  // Fields in order: texture id, tint (none here), Oklab colour, RGB. A single untinted solid
  // texture gives every face the same colour.
  const FaceColor red{"minecraft:block/red", std::nullopt, oklab(kRed), kRed};
  EXPECT_EQ(e.top, red);
  EXPECT_EQ(e.side, red);
  EXPECT_EQ(e.bottom, red);
  EXPECT_EQ(e.dominant, kRed);
  EXPECT_EQ(e.dominant_lab, oklab(kRed));
  EXPECT_EQ(e.lab, lab_mix(oklab(kRed), oklab(kRed)));
  EXPECT_TRUE(e.full_cube);
  EXPECT_FALSE(e.no_data || e.tinted || e.transparent || e.translucent || e.animated || e.gravity ||
               e.block_entity);
  // survival holds for an ordinary block, unlike spawner or bedrock in the name-flag test.
  EXPECT_TRUE(e.survival);
}

TEST(Index, SynthesisedParentsFollowTheirNames) {
  struct Case {
    const char* parent;
    std::vector<std::string> references;  // up, down, north, south, east, west; empty: no model
  };
  // Matching ignores case and namespace, as Cube_All_Mirrored and the create: cube_bottom_top
  // show. Bare "cube", "cubes" and orientable synthesise nothing.
  const Case cases[] = {
      {"minecraft:block/Cube_All_Mirrored", {"#all", "#all", "#all", "#all", "#all", "#all"}},
      {"minecraft:block/cube_column_horizontal", {"#end", "#end", "#side", "#side", "#side", "#side"}},
      {"create:block/cube_bottom_top", {"#top", "#bottom", "#side", "#side", "#side", "#side"}},
      {"minecraft:block/cube", {"#up", "#down", "#north", "#south", "#east", "#west"}},
      {"cube", {}},
      {"minecraft:block/cubes", {}},
      {"minecraft:block/orientable", {}},
  };
  for (const Case& c : cases) {
    Resolved r = synthesize_parent(c.parent);
    // A synthesised parent carries only texture references, never bindings; the child must supply
    // those.
    EXPECT_TRUE(r.textures.empty());
    if (c.references.empty()) {
      // Resolved{} is the empty result: no elements, no textures, not a full cube.
      EXPECT_EQ(r, Resolved{}) << c.parent;
      continue;
    }
    ASSERT_EQ(r.elements.size(), 1u) << c.parent;
    EXPECT_EQ(r.element_count, 1u);
    EXPECT_TRUE(r.full_cube);
    EXPECT_EQ(r.elements[0].from, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(r.elements[0].to, (std::array<double, 3>{16, 16, 16}));
    // ElementFace holds direction, texture reference and a tintindex flag. Synthesised faces are
    // never tinted, and faces are stored in Direction order: up, down, north, south, east, west.
    for (size_t i = 0; i < kDirectionCount; ++i)
      EXPECT_EQ(r.elements[0].faces.at(i), (ElementFace{static_cast<Direction>(i), c.references[i], false}))
          << c.parent << " " << i;
  }

  // A child's variables fill in a missing cube_column parent.
  PackBuilder b;
  // cube_column is not in the pack, so its end faces take #end (the red top) and the four sides
  // take #side (the blue bark).
  b.model(
       "minecraft:block/log",
       R"({"parent": "minecraft:block/cube_column", "textures": {"end": "block/top", "side": "block/bark"}})")
      .block("minecraft:log", "minecraft:block/log")
      .texture("minecraft:block/top", solid_png(kRed))
      .texture("minecraft:block/bark", solid_png(kBlue));
  const AppearanceIndex index = b.index();
  const Entry& log = entry_of(index, "minecraft:log");
  EXPECT_EQ(log.top->texture, "minecraft:block/top");
  EXPECT_EQ(log.bottom->texture, "minecraft:block/top");
  EXPECT_EQ(log.side->texture, "minecraft:block/bark");
  EXPECT_EQ(log.dominant, kBlue);  // the side's
}

TEST(Index, TintsAreChosenByTheBlockName) {
  PackBuilder b;
  // One model serves every case: a white cube whose up face carries tintindex 0, so only the top
  // shows the tint, and the tint is chosen from each block id.
  b.model("minecraft:block/tinted",
          cube_model(R"({"up": "block/white", "down": "block/white", "side": "block/white"})", true))
      .texture("minecraft:block/white", solid_png(kWhite));
  struct Case {
    const char* id;
    Rgb tint;
  };
  // The namespace does not matter ("mod:leaves" gets the leaves tint), and fern shares the grass
  // tint. cherry_leaves gets white, which leaves the colour white but still marks the block
  // tinted.
  const Case cases[] = {
      {"minecraft:grass_block", {145, 189, 89}},
      {"minecraft:oak_leaves", {119, 171, 47}},
      {"mod:leaves", {119, 171, 47}},
      {"minecraft:vine", {119, 171, 47}},
      {"minecraft:cherry_leaves", {255, 255, 255}},
      {"minecraft:water_cauldron", {63, 118, 228}},
      {"minecraft:bubble_column", {63, 118, 228}},
      {"minecraft:fern", {145, 189, 89}},
  };
  for (const Case& c : cases) b.block(c.id, "minecraft:block/tinted");
  AppearanceIndex index = b.index();
  expect_invariants(index);
  for (const Case& c : cases) {
    const Entry& e = entry_of(index, c.id);
    ASSERT_TRUE(e.top && e.side) << c.id;
    EXPECT_EQ(e.top->tint, c.tint) << c.id;
    EXPECT_EQ(e.top->rgb, c.tint) << c.id;  // white times the tint
    // The sides have no tintindex, so they keep the white texture unchanged.
    EXPECT_EQ(e.side->tint, std::nullopt) << c.id;
    EXPECT_EQ(e.side->rgb, kWhite) << c.id;
    EXPECT_TRUE(e.tinted) << c.id;
  }
}

TEST(BlockstateModel, ChoosesLikeTheGame) {
  struct Case {
    const char* text;
    std::optional<std::string> model;
  };
  // Without a "" key, the variant taken is the first in sorted key order, so facing=east ("b")
  // beats facing=north. Arrays take their first member, descending into nested arrays. An empty
  // variants object gives nothing even with multipart beside it, while a non-object variants falls
  // through to multipart. Only the first multipart part's apply is read, and a first part without
  // apply gives nothing. Bare names gain the minecraft: namespace.
  const Case cases[] = {
      {R"({"variants": {"facing=north": {"model": "a"}, "facing=east": {"model": "b"}}})", "minecraft:b"},
      {R"({"variants": {"facing=east": {"model": "x:b"}, "": {"model": "c"}}})", "minecraft:c"},
      {R"({"variants": {"": [{"model": "first"}, {"model": "second"}]}})", "minecraft:first"},
      {R"({"variants": {"": [[{"model": "deep"}], {"model": "second"}]}})", "minecraft:deep"},
      {R"({"variants": {"": []}})", std::nullopt},
      {R"({"variants": {}, "multipart": [{"apply": {"model": "m"}}]})", std::nullopt},
      {R"({"variants": 3, "multipart": [{"apply": {"model": "m"}}]})", "minecraft:m"},
      {R"({"multipart": [{"when": {"up": "true"}, "apply": [{"model": "p1"}, {"model": "p2"}]}, {"apply": {"model": "p3"}}]})",
       "minecraft:p1"},
      {R"({"multipart": [{"when": {}}, {"apply": {"model": "p3"}}]})", std::nullopt},
      {R"({"multipart": [7, {"apply": {"model": "p3"}}]})", std::nullopt},
      {R"({"multipart": []})", std::nullopt},
      {R"({"variants": {"": {"model": 5}}})", std::nullopt},
      {R"({"variants": {"": {"model": "a", "model": "b"}}})", "minecraft:b"},  // the last of repeated keys
      {R"({"variants": {"": {"model": "a", "model": 1}}})", std::nullopt},
      {R"({"variants": {"": {"model": "a"}}, "variants": {"": {"model": "z"}}})", "minecraft:z"},
      {R"({"variants": {"b": {"model": "b"}, "a": {"model": "a1"}, "a": {"model": "a2"}}})", "minecraft:a2"},
      {R"({"variants": {"": {"model": "x"}}, "extra": 1e999})", std::nullopt},  // out of range: not valid
      {R"({"variants": {"": {"model": "x"}}} trailing)", std::nullopt},
      {R"([{"variants": {"": {"model": "x"}}}])", std::nullopt},
  };
  // Repeated keys keep the last value, so a last model that is not a string rejects the text. Text
  // that is not valid JSON as a whole gives nothing; that includes trailing words, an out-of-range
  // number and a top-level array.
  for (const Case& c : cases) EXPECT_EQ(blockstate_model(c.text), c.model) << c.text;
  // Nesting is bounded: deep but otherwise valid text counts as unreadable.
  std::string deep =
      R"({"variants": {"": {"model": "x"}}, "deep": )" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(blockstate_model(deep), std::nullopt);
}

// A chain m0 -> m1 -> ... -> m{n-1}, the last holding the elements.
PackBuilder chain(int n) {
  // Each m{i} names m{i+1} as a bare parent and binds v{i} to t{i}; only the last holds an
  // element, which has one up face and no corners.
  PackBuilder b;
  for (int i = 0; i + 1 < n; ++i)
    b.model(fmt::format("minecraft:m{}", i),
            fmt::format(R"({{"parent": "m{}", "textures": {{"v{}": "t{}"}}}})", i + 1, i, i));
  b.model(fmt::format("minecraft:m{}", n - 1),
          R"({"textures": {"last": "x"}, "elements": [{"faces": {"up": {"texture": "#last"}}}]})");
  return b;
}

TEST(ResolveModel, FollowsAtMostNineModelsOfAChain) {
  PackBuilder nine = chain(9);
  // Depth starts at 0 for m0, so a chain of nine is read whole: v0 to v7 plus last make the nine
  // textures.
  Resolved r = resolve_model(nine.pack(), "minecraft:m0", 0);
  EXPECT_EQ(r.elements.size(), 1u);
  EXPECT_EQ(r.element_count, 1u);
  EXPECT_EQ(r.textures.size(), 9u);
  EXPECT_FALSE(r.full_cube);  // no corners: not a full-block element

  PackBuilder ten = chain(10);
  // With ten, m0 to m8 are read and m9 is cut, so neither its element nor its "last" binding
  // arrives.
  Resolved cut = resolve_model(ten.pack(), "minecraft:m0", 0);
  EXPECT_EQ(cut.element_count, 0u);
  EXPECT_TRUE(cut.elements.empty());
  EXPECT_EQ(cut.textures.size(), 9u);  // m0 to m8
  EXPECT_FALSE(cut.textures.contains("last"));
  // Starting one link later, m1 to m9 are nine models, so the element is reached again.
  EXPECT_EQ(resolve_model(ten.pack(), "minecraft:m1", 0).element_count, 1u);
  // A start depth of 9 is already at the limit, so nothing is read.
  EXPECT_EQ(resolve_model(ten.pack(), "minecraft:m0", 9), Resolved{});
}

TEST(ResolveModel, ChildrenOverrideParents) {
  PackBuilder b;
  b.model("minecraft:parent",
          R"({"textures": {"a": "pa", "b": "pb"}, "elements": [{"from": [0,0,0], "to": [16,16,16]}]})")
      .model("minecraft:keeps", R"({"parent": "parent", "textures": {"b": "cb", "c": 5}})")
      .model("minecraft:empties", R"({"parent": "minecraft:parent", "elements": []})")
      .model(
          "minecraft:replaces",
          R"({"parent": "parent", "elements": [{"from": [0,0,0], "to": [16,16,16.04]}, {"from": [1,1,1], "to": [2,2,2]}]})")
      .model("minecraft:just_outside", R"({"elements": [{"from": [0,0,0], "to": [16,16,16.05]}]})")
      .model("minecraft:bad_parent", R"({"parent": "missing/model", "textures": {"a": "x"}})")
      .model("minecraft:broken", R"({"parent": )");
  // In keeps, b overrides the parent's, the non-string c is dropped and a comes from the parent.
  // The textures map is ordered by name, hence a then b.
  Resolved keeps = resolve_model(b.pack(), "minecraft:keeps", 0);
  EXPECT_THAT(keeps.textures, ElementsAre(std::pair<const std::string, std::string>{"a", "pa"},
                                          std::pair<const std::string, std::string>{"b", "cb"}));
  // The parent's element has full corners but no faces: it counts and makes a full cube, yet is
  // not stored among elements.
  EXPECT_EQ(keeps.element_count, 1u);
  EXPECT_TRUE(keeps.elements.empty());  // it has no faces
  EXPECT_TRUE(keeps.full_cube);
  // An explicit empty elements array replaces the parent's, while the textures still come from the
  // parent.
  Resolved empties = resolve_model(b.pack(), "minecraft:empties", 0);
  EXPECT_EQ(empties.element_count, 0u);
  EXPECT_FALSE(empties.full_cube);
  EXPECT_EQ(empties.textures.size(), 2u);
  Resolved replaces = resolve_model(b.pack(), "minecraft:replaces", 0);
  EXPECT_EQ(replaces.element_count, 2u);
  EXPECT_TRUE(replaces.full_cube);  // 16.04 is within 0.05 of 16
  // 16.05 is not within the 0.05 tolerance.
  EXPECT_FALSE(resolve_model(b.pack(), "minecraft:just_outside", 0).full_cube);
  // The parent is neither in the pack nor a name that synthesises, so only the child's own binding
  // survives.
  Resolved bad_parent = resolve_model(b.pack(), "minecraft:bad_parent", 0);
  EXPECT_EQ(bad_parent.element_count, 0u);
  EXPECT_EQ(bad_parent.textures.size(), 1u);
  // Not valid JSON: as if the model were missing, so the name decides.
  EXPECT_EQ(resolve_model(b.pack(), "minecraft:broken", 0), Resolved{});
  // Unreadable text under a name that synthesises falls back to the synthesised cube.
  b.pack().models["minecraft:block/cube_all"] = "not json";
  EXPECT_EQ(resolve_model(b.pack(), "minecraft:block/cube_all", 0),
            synthesize_parent("minecraft:block/cube_all"));
}

TEST(Index, FaceTexturesFollowVariableChains) {
  PackBuilder b;
  b.texture("minecraft:block/stone", solid_png({120, 120, 120}));
  // Each block gets its own model: one element whose only face is up, with `reference` as its
  // texture and `textures` as its bindings.
  auto one_face = [&](std::string_view id, std::string_view textures, std::string_view reference) {
    b.block(id, std::string(id) + "_model")
        .model(std::string(id) + "_model",
               fmt::format(R"({{"textures": {}, "elements": [{{"faces": {{"up": {{"texture": "{}"}}}}}}]}})",
                           textures, reference));
  };
  one_face("minecraft:chained", R"({"a": "#b", "b": "minecraft:block/stone"})", "#a");
  one_face("minecraft:bare_name", R"({"a": "block/stone"})", "a");  // a variable all the same
  // A literal texture id as the reference is not looked up, so plain_id and no_textures end with
  // no data, as the check below shows.
  one_face("minecraft:plain_id", R"({"a": "block/stone"})", "minecraft:block/stone");
  one_face("minecraft:no_textures", R"({})", "minecraft:block/stone");
  // a and b point at each other; the lookup bound ends the chase, and the block gets no data.
  one_face("minecraft:loop", R"({"a": "#b", "b": "#a"})", "#a");
  // Nine lookups reach the texture; ten do not.
  std::string nine, ten;
  // v1 to v8 each point to the next. Resolving #v1 in nine therefore looks up v1 through v9, nine
  // in all, and ten adds v10, one lookup too many.
  for (int i = 1; i <= 8; ++i) nine += fmt::format(R"("v{}": "#v{}", )", i, i + 1);
  ten = nine + R"("v9": "#v10", "v10": "block/stone")";
  nine += R"("v9": "block/stone")";
  one_face("minecraft:nine", "{" + nine + "}", "#v1");
  one_face("minecraft:ten", "{" + ten + "}", "#v1");
  AppearanceIndex index = b.index();
  expect_invariants(index);
  for (const char* id : {"minecraft:chained", "minecraft:bare_name", "minecraft:nine"}) {
    ASSERT_TRUE(entry_of(index, id).top.has_value()) << id;
    EXPECT_EQ(entry_of(index, id).top->texture, "minecraft:block/stone") << id;
  }
  for (const char* id : {"minecraft:plain_id", "minecraft:no_textures", "minecraft:loop", "minecraft:ten"})
    EXPECT_TRUE(entry_of(index, id).no_data) << id;
}

TEST(Index, SidesCombineTheirColoursAndTheLargestFaceNamesTheTexture) {
  PackBuilder b;
  // The clear texture has alpha 0 on every pixel, so sampling it yields no colour.
  b.texture("minecraft:block/red", solid_png(kRed))
      .texture("minecraft:block/blue", solid_png(kBlue))
      .texture("minecraft:block/green", solid_png({0, 255, 0}))
      .texture("minecraft:block/clear", solid_png(kRed, 0));
  // Equal areas: north wins, and the colour is the mean of every sampled side.
  b.block("minecraft:equal", "minecraft:equal")
      .model("minecraft:equal",
             R"({"textures": {"r": "block/red", "b": "block/blue", "c": "block/clear"}, "elements": [
        {"faces": {"east": {"texture": "#b"}, "north": {"texture": "#r"}, "south": {"texture": "#b"}, "west": {"texture": "#c"}}}]})");
  // A later, larger element wins its direction; a smaller one never does.
  b.block("minecraft:layered", "minecraft:layered")
      .model("minecraft:layered",
             R"({"textures": {"r": "block/red", "b": "block/blue", "g": "block/green"}, "elements": [
        {"from": [0, 0, 0], "to": [16, 8, 16], "faces": {"north": {"texture": "#r"}, "up": {"texture": "#r"}}},
        {"from": [0, 0, 0], "to": [16, 16, 16], "faces": {"east": {"texture": "#b", "tintindex": 1}, "north": {"texture": "#g"}}},
        {"from": [4, 0, 4], "to": [12, 16, 12], "faces": {"up": {"texture": "#b"}, "north": {"texture": "#b"}}}]})");
  AppearanceIndex index = b.index();
  expect_invariants(index);

  const Entry& equal = entry_of(index, "minecraft:equal");
  ASSERT_TRUE(equal.side);
  EXPECT_EQ(equal.side->texture, "minecraft:block/red");
  EXPECT_EQ(equal.side->rgb, (Rgb{85, 0, 170}));  // (255 + 0 + 0) / 3, (0 + 255 + 255) / 3: west is all clear
  EXPECT_EQ(equal.side->lab, oklab(Rgb{85, 0, 170}));
  EXPECT_EQ(equal.dominant, kRed);  // the north face's
  EXPECT_FALSE(equal.transparent);  // the clear face gave no colour, so nothing of it counts
  // With no up or down face there is no top, and the mixed lab then equals the side colour alone.
  EXPECT_EQ(equal.top, std::nullopt);
  EXPECT_EQ(equal.lab, equal.side->lab);

  const Entry& layered = entry_of(index, "minecraft:layered");
  ASSERT_TRUE(layered.side && layered.top);
  EXPECT_EQ(layered.top->texture, "minecraft:block/red");  // 16 x 16 beats 8 x 8
  // North faces: the first element's is 16 x 8 = 128 and the second's 16 x 16 = 256; the third's 8
  // x 16 = 128 cannot take it back. Green ties east's blue at 256 and wins, as north did in the
  // equal case.
  EXPECT_EQ(layered.side->texture, "minecraft:block/green");
  // The winning face is untinted; the tinted east face only shifts the mean.
  EXPECT_EQ(layered.side->tint, std::nullopt);
  EXPECT_EQ(layered.side->rgb, (Rgb{0, 127, 44}));  // green north; blue east tinted to (0, 0, 89)
  EXPECT_EQ(layered.dominant, (Rgb{0, 255, 0}));
  // One tinted face, east, is enough to mark the block tinted.
  EXPECT_TRUE(layered.tinted);
  EXPECT_EQ(layered.lab, lab_mix(layered.side->lab, layered.top->lab));
  EXPECT_TRUE(layered.full_cube);
}

TEST(Index, FluidsHaveColoursWithoutTextures) {
  PackBuilder b;
  for (const char* id : {"minecraft:water", "minecraft:bubble_column", "minecraft:lava", "minecraft:honey"})
    b.block(id, "minecraft:block/fluid");
  // There is only a particle texture and no elements. The colour must come from the fluid table by
  // block id, since the water texture is not yet in the pack.
  b.model("minecraft:block/fluid", R"({"textures": {"particle": "block/water_still"}})");
  AppearanceIndex index = b.index();
  expect_invariants(index);
  const Rgb water{63, 118, 228};
  for (const char* id : {"minecraft:water", "minecraft:bubble_column"}) {
    const Entry& e = entry_of(index, id);
    // The table colour appears as both tint and RGB, and the texture id is the particle binding.
    const FaceColor face{"minecraft:block/water_still", water, oklab(water), water};
    EXPECT_EQ(e.top, face) << id;
    EXPECT_EQ(e.side, face) << id;
    EXPECT_EQ(e.bottom, face) << id;
    EXPECT_EQ(e.dominant, water);
    EXPECT_EQ(e.lab, lab_mix(oklab(water), oklab(water)));
    EXPECT_TRUE(e.translucent && e.full_cube && e.tinted && !e.no_data && !e.animated && !e.transparent)
        << id;
  }
  const Entry& lava = entry_of(index, "minecraft:lava");
  // Lava's table colour carries no tint, so the block is not tinted.
  EXPECT_EQ(lava.dominant, (Rgb{207, 90, 18}));
  EXPECT_EQ(lava.top->tint, std::nullopt);
  EXPECT_FALSE(lava.tinted);
  EXPECT_TRUE(entry_of(index, "minecraft:honey").no_data);  // not in the fluid table

  // With textures: sampled with the fluid's tint, animated as the pack says
  // (a strip counts for nothing here).
  b.texture("minecraft:block/water_still", solid_png(kWhite, 255, 0, 64))
      .texture("minecraft:block/lava_still", solid_png({200, 100, 0}))
      .animated("minecraft:block/lava_still");
  // Lava reads minecraft:block/lava_still although its model names only water_still, so each fluid
  // looks up its own texture. The white water texture under the water tint gives the table colour
  // back.
  AppearanceIndex textured = b.index();
  EXPECT_EQ(entry_of(textured, "minecraft:water").dominant, water);
  EXPECT_FALSE(entry_of(textured, "minecraft:water").animated);
  EXPECT_EQ(entry_of(textured, "minecraft:lava").dominant, (Rgb{200, 100, 0}));
  EXPECT_TRUE(entry_of(textured, "minecraft:lava").animated);
}

TEST(Index, NameFlagsHoldForEveryBlock) {
  PackBuilder b;
  // Every case shares one plain red cube, so any flag difference comes from the id alone.
  b.model("minecraft:block/red",
          cube_model(R"({"up": "block/red", "down": "block/red", "side": "block/red"})"))
      .texture("minecraft:block/red", solid_png(kRed));
  struct Case {
    const char* id;
    bool gravity, block_entity, survival, translucent;
  };
  // Gravity follows the name, not the namespace (othermod:sand). A bare concrete_powder is not
  // flagged, while a coloured one is. spawner is a block entity yet not survival. Glass, tinted
  // glass and stained glass are translucent, but glass_pane is not.
  const Case cases[] = {
      {"minecraft:sand", true, false, true, false},
      {"othermod:sand", true, false, true, false},
      {"minecraft:lime_concrete_powder", true, false, true, false},
      {"minecraft:concrete_powder", false, false, true, false},
      {"minecraft:chest", false, true, true, false},
      {"minecraft:oak_wall_hanging_sign", false, true, true, false},
      {"minecraft:piglin_head", false, true, true, false},
      {"minecraft:spawner", false, true, false, false},
      {"minecraft:bedrock", false, false, false, false},
      {"minecraft:glass", false, false, true, true},
      {"minecraft:white_stained_glass", false, false, true, true},
      {"minecraft:glass_pane", false, false, true, false},
      {"minecraft:tinted_glass", false, false, true, true},
  };
  for (const Case& c : cases) b.block(c.id, "minecraft:block/red");
  // A block with no blockstate text and one with unparseable text must still get an entry, each
  // with no data.
  b.pack().blocks["minecraft:no_blockstate"] = BlockDef{};  // a block without blockstate text
  b.pack().blockstates["minecraft:broken_state"] = "{";
  b.pack().blocks["minecraft:broken_state"] = BlockDef{};
  AppearanceIndex index = b.index();
  expect_invariants(index);
  // Exactly one entry per block, including the two without a usable blockstate.
  EXPECT_EQ(index.entries.size(), b.pack().blocks.size());
  for (const Case& c : cases) {
    const Entry& e = entry_of(index, c.id);
    EXPECT_EQ(e.gravity, c.gravity) << c.id;
    EXPECT_EQ(e.block_entity, c.block_entity) << c.id;
    EXPECT_EQ(e.survival, c.survival) << c.id;
    EXPECT_EQ(e.translucent, c.translucent) << c.id;
    EXPECT_EQ(e.dominant, kRed) << c.id;
  }
  EXPECT_TRUE(entry_of(index, "minecraft:no_blockstate").no_data);
  EXPECT_TRUE(entry_of(index, "minecraft:broken_state").no_data);
}

TEST(Index, CreateStandInsGetNoFaces) {
  PackBuilder b;
  ASSERT_EQ(standins::kCreateStandIns[0].id, "create:belt");
  b.block("create:belt", "create:block/belt")
      .block("create:belt_funnel", "create:block/belt")
      .model("create:block/belt", R"({"parent": "block/cube_all", "textures": {"all": "create:block/belt"}})")
      .texture("create:block/belt", solid_png({90, 90, 90}));
  AppearanceIndex index = b.index();
  expect_invariants(index);
  const Entry& belt = entry_of(index, "create:belt");
  EXPECT_TRUE(belt.no_data);
  EXPECT_FALSE(belt.top || belt.side || belt.bottom || belt.full_cube);
  EXPECT_FALSE(entry_of(index, "create:belt_funnel").no_data);  // not in the table: built from its model
}

TEST(Index, TexturesThatGiveNoColourLeaveTheFaceAbsent) {
  PackBuilder b;
  // In ghost, the up texture is fully clear, the down bytes are not a PNG and the side texture
  // does not exist, so no face yields a colour.
  b.model("minecraft:block/clear",
          cube_model(R"({"up": "block/clear", "down": "block/bad", "side": "block/missing"})"))
      .block("minecraft:ghost", "minecraft:block/clear")
      .texture("minecraft:block/clear", solid_png(kRed, 0))
      .texture("minecraft:block/bad", bytes_of("not a png"))
      .model("minecraft:block/holey",
             cube_model(R"({"up": "block/holey", "down": "block/holey", "side": "block/holey"})"))
      .block("minecraft:holey", "minecraft:block/holey")
      .texture("minecraft:block/holey", solid_png(kBlue, 100, 128));
  AppearanceIndex index = b.index();
  expect_invariants(index);
  const Entry& ghost = entry_of(index, "minecraft:ghost");
  EXPECT_TRUE(ghost.no_data);
  EXPECT_FALSE(ghost.transparent);  // a face without colour records nothing
  // full_cube comes from the geometry alone, so it holds even with no colours.
  EXPECT_TRUE(ghost.full_cube);
  const Entry& holey = entry_of(index, "minecraft:holey");
  EXPECT_TRUE(holey.transparent && holey.translucent);
  EXPECT_EQ(holey.dominant, kBlue);
}

// Corners far apart make an area that is not a number (infinity times
// zero). Such a side face never wins on area, and the side still gets a
// texture from the first sampled face instead of none.
TEST(Index, SideFacesWithoutAComparableAreaStillMakeASide) {
  PackBuilder b;
  b.texture("minecraft:block/red", solid_png(kRed)).texture("minecraft:block/blue", solid_png(kBlue));
  // x runs from -1e308 to 1e308, a width of 2e308 that overflows to infinity, and y runs from 0 to
  // 0, so the north and south areas are infinity times zero.
  b.block("minecraft:odd", "minecraft:odd")
      .model("minecraft:odd", R"({"textures": {"r": "block/red", "b": "block/blue"}, "elements": [
        {"from": [-1e308, 0, 0], "to": [1e308, 0, 16], "faces": {"north": {"texture": "#r"}, "south": {"texture": "#b"}}}]})");
  const AppearanceIndex index = b.index();
  const Entry& odd = entry_of(index, "minecraft:odd");
  ASSERT_TRUE(odd.side);
  EXPECT_EQ(odd.side->texture, "minecraft:block/red");
  // Both faces are still sampled: (255 + 0) / 2 and (0 + 255) / 2 give 127.5, stored as 127.
  EXPECT_EQ(odd.side->rgb, (Rgb{127, 0, 127}));
  EXPECT_EQ(odd.dominant, kRed);
}

// A model of a million elements, the parent of many blocks' models: its
// elements are read once and shared, not copied per child, and those
// without faces take no room.
TEST(Index, HugeModelsAreSharedByTheirChildren) {
  PackBuilder b;
  b.texture("minecraft:block/red", solid_png(kRed));
  std::string empties;
  // Each "{}" is an element without corners or faces.
  for (int i = 0; i < 1000000; ++i) empties += "{},";
  // One element references #top and a last one has full corners, giving 1000000 + 2 elements in
  // all.
  b.model("minecraft:huge",
          R"({"elements": [)" + empties +
              R"({"faces": {"up": {"texture": "#top"}}}, {"from": [0,0,0], "to": [16,16,16]}]})");
  for (int c = 0; c < 50; ++c) {
    const std::string child = fmt::format("minecraft:child{}", c);
    b.model(child, R"({"parent": "huge", "textures": {"top": "block/red"}})")
        .block(fmt::format("minecraft:block{}", c), child);
  }
  const AppearanceIndex index = b.index();
  ASSERT_EQ(index.entries.size(), 50u);
  for (const auto& [id, e] : index.entries) {
    EXPECT_EQ(e.top, (FaceColor{"minecraft:block/red", std::nullopt, oklab(kRed), kRed})) << id;
    EXPECT_TRUE(e.full_cube) << id;
  }
  // Resolving through a child counts every element of the parent but keeps only the one with
  // faces.
  const Resolved huge = resolve_model(b.pack(), "minecraft:child0", 0);
  EXPECT_EQ(huge.element_count, 1000002u);
  EXPECT_EQ(huge.elements.size(), 1u);
}

// A build keeps what it has read of models only up to a bound; past it, it
// reads them again, with the same results.
TEST(Index, ModelsReadPastTheBoundAreReadAgain) {
  PackBuilder b;
  b.texture("minecraft:block/red", solid_png(kRed)).texture("minecraft:block/blue", solid_png(kBlue));
  // 6 << 20 is 6 MiB of padding in each big model.
  const std::string padding(6 << 20, 'x');  // three such models pass the bound
  for (int m = 0; m < 3; ++m) {
    b.model(fmt::format("minecraft:big{}", m),
            fmt::format(R"({{"padding": "{}", "elements": [{{"faces": {{"up": {{"texture": "#top"}}}}}}]}})",
                        padding));
    for (int c = 0; c < 4; ++c) {
      const std::string child = fmt::format("minecraft:child{}_{}", m, c);
      // Odd children bind top to red and even ones to blue, so a reread that mixed up children
      // would show the wrong colour.
      b.model(child, fmt::format(R"({{"parent": "big{}", "textures": {{"top": "block/{}"}}}})", m,
                                 c % 2 ? "red" : "blue"))
          .block(fmt::format("minecraft:block{}_{}", m, c), child);
    }
  }
  // The bound is passed while the first block of big2 is built; the rest
  // of big2's blocks read it again.
  const AppearanceIndex index = b.index();
  for (int m = 0; m < 3; ++m)
    for (int c = 0; c < 4; ++c) {
      const Entry& e = entry_of(index, fmt::format("minecraft:block{}_{}", m, c));
      ASSERT_TRUE(e.top.has_value());
      EXPECT_EQ(e.top->rgb, c % 2 ? kRed : kBlue) << m << " " << c;
    }
}

// Read straight from the whole JSON value, as the rules are written: what
// the stream readers must agree with.
std::optional<std::string> reference_blockstate_model(std::string_view text) {
  // read_json_value parses the whole text at once; invalid text, or any value but an object, gives
  // nothing.
  auto parsed = read_json_value(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json& state = *parsed;
  const json* taken = nullptr;
  if (state.contains("variants") && state["variants"].is_object()) {
    // An empty variants object ends the search even if multipart exists.
    if (state["variants"].empty()) return std::nullopt;
    // begin() is the smallest key, since nlohmann::json keeps object keys sorted; "" is taken
    // whenever present.
    taken = state["variants"].contains("") ? &state["variants"][""] : &state["variants"].begin().value();
  } else if (state.contains("multipart") && state["multipart"].is_array() && !state["multipart"].empty()) {
    const json& first = state["multipart"][0];
    if (!first.is_object() || !first.contains("apply")) return std::nullopt;
    taken = &first["apply"];
  } else {
    return std::nullopt;
  }
  // Variant lists, nested or not, are followed through their first member; an empty list at any
  // level gives nothing.
  while (taken->is_array()) {
    if (taken->empty()) return std::nullopt;
    taken = &(*taken)[0];
  }
  if (!taken->is_object() || !taken->contains("model") || !(*taken)["model"].is_string()) return std::nullopt;
  // normalize_model_id adds the default namespace to a bare name, as "first" becoming
  // "minecraft:first" shows.
  return normalize_model_id((*taken)["model"].get<std::string>());
}

std::optional<std::array<double, 3>> reference_corner(const json& element, const char* key) {
  // A corner needs an array with three numbers at its front; a fourth item of any kind, as in
  // [16,16,16,"x"], is ignored.
  if (!element.is_object() || !element.contains(key)) return std::nullopt;
  const json& v = element[key];
  if (!v.is_array() || v.size() < 3 || !v[0].is_number() || !v[1].is_number() || !v[2].is_number())
    return std::nullopt;
  return std::array<double, 3>{v[0].get<double>(), v[1].get<double>(), v[2].get<double>()};
}

// One model alone (its parent cut off by the depth limit), from its whole value.
std::optional<Resolved> reference_model(std::string_view text) {
  auto parsed = read_json_value(text);
  if (!parsed.ok()) return std::nullopt;
  const json& model = *parsed;
  Resolved out;
  // Valid JSON that is not an object gives an empty result rather than nothing, so the caller does
  // not fall back to the synthesised parent.
  if (!model.is_object()) return out;
  // Only string texture bindings are kept; non-string ones are skipped.
  if (model.contains("textures") && model["textures"].is_object())
    for (const auto& [name, value] : model["textures"].items())
      if (value.is_string()) out.textures[name] = value.get<std::string>();
  // Missing or non-array elements leave the textures only, with element_count 0.
  if (!model.contains("elements") || !model["elements"].is_array()) return out;
  const char* directions[] = {"up", "down", "north", "south", "east", "west"};
  for (const json& element : model["elements"]) {
    ModelElement e;
    e.from = reference_corner(element, "from");
    e.to = reference_corner(element, "to");
    // Each axis must be within 0.05 of 0 for from and of 16 for to. One such element makes the
    // whole model a full cube.
    if (e.from && e.to && std::fabs((*e.from)[0]) < 0.05 && std::fabs((*e.from)[1]) < 0.05 &&
        std::fabs((*e.from)[2]) < 0.05 && std::fabs((*e.to)[0] - 16) < 0.05 &&
        std::fabs((*e.to)[1] - 16) < 0.05 && std::fabs((*e.to)[2] - 16) < 0.05)
      out.full_cube = true;
    if (element.is_object() && element.contains("faces") && element["faces"].is_object())
      for (size_t i = 0; i < kDirectionCount; ++i) {
        if (!element["faces"].contains(directions[i])) continue;
        const json& face = element["faces"][directions[i]];
        if (face.is_object() && face.contains("texture") && face["texture"].is_string())
          e.faces.push_back(ElementFace{static_cast<Direction>(i), face["texture"].get<std::string>(),
                                        face.contains("tintindex")});
      }
    // Every array item counts, including non-objects like 7 and faceless elements; only elements
    // with at least one face are kept.
    ++out.element_count;
    if (!e.faces.empty()) out.elements.push_back(std::move(e));
  }
  return out;
}

// Random edits of real-looking texts: repeated keys, wrong kinds, numbers
// out of range, cut text.
std::string mutate(std::string text, std::mt19937& rng) {
  // Each piece ends in a comma and space so it can sit right after an opening brace and still
  // parse when the object has more members.
  static const char* kPieces[] = {R"("model": 3, )",          R"("model": "q", )",
                                  R"("variants": 1, )",       R"("k": 1e999, )",
                                  R"("apply": [], )",         R"("faces": [], )",
                                  R"("from": [1,"a",3], )",   R"("k": [[]], )",
                                  R"("texture": 2, )",        R"("tintindex": 0, )",
                                  R"("elements": {}, )",      R"("": {}, )",
                                  R"("parent": 5, )",         R"("textures": {"all": 1}, )",
                                  R"("to": [16,16,16,"x"], )"};
  const int edits = 1 + int(rng() % 3);
  for (int i = 0; i < edits; ++i) {
    // The edit lands after the next brace from a random start, or after the first brace if none
    // follows; with no brace at all the edit is skipped.
    size_t brace = text.find('{', rng() % (text.size() + 1));
    if (brace == std::string::npos) brace = text.find('{');
    // One edit in eight instead cuts the text at a random length, leaving it invalid or empty.
    if (rng() % 8 == 0) {
      text.resize(rng() % (text.size() + 1));
    } else if (brace != std::string::npos) {
      text.insert(brace + 1, kPieces[rng() % std::size(kPieces)]);
    }
  }
  return text;
}

TEST(StreamReaders, AgreeWithReadingTheWholeValue) {
  const std::vector<std::string> states = {
      R"({"variants": {"a=1": {"model": "block/a"}, "a=0": [{"model": "block/b", "y": 90}, {"model": "c"}]}})",
      R"({"multipart": [{"when": {"n": "true"}, "apply": {"model": "block/post"}}, {"apply": [{"model": "x"}]}]})",
      R"({"variants": {"": {"model": "block/stone"}}, "multipart": [{"apply": {"model": "m"}}]})",
  };
  const std::vector<std::string> models = {
      R"({"parent": "block/block", "textures": {"all": "block/a", "up": "#all"}, "elements": [
         {"from": [0, 0, 0], "to": [16, 16, 16], "faces": {"up": {"texture": "#up", "tintindex": 0, "cullface": "up"},
          "north": {"texture": "#all"}, "weird": {"texture": "#all"}}},
         {"from": [0.01, 0, 0], "to": [16.04, 16, 15.96], "faces": {"down": {"texture": "#all", "uv": [0, 0, 16, 16]}}}]})",
      R"({"textures": {"a": "b"}, "elements": [7, {"faces": {"east": {"texture": "#a"}, "east": {"uv": []}}}, {"faces": {}}]})",
  };
  // A fixed seed keeps the mutated texts the same on every run.
  std::mt19937 rng(1234);
  int states_with_model = 0, models_with_elements = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string state = mutate(states[rng() % states.size()], rng);
    const std::optional<std::string> want = reference_blockstate_model(state);
    EXPECT_EQ(blockstate_model(state), want) << state;
    states_with_model += want.has_value();
    const std::string model = mutate(models[rng() % models.size()], rng);
    AssetPack pack;
    pack.models["minecraft:m"] = model;
    // At depth 8 the parent (depth 9) gives nothing: the model alone.
    const Resolved resolved = reference_model(model).value_or(synthesize_parent("minecraft:m"));
    EXPECT_EQ(resolve_model(pack, "minecraft:m", 8), resolved) << model;
    models_with_elements += resolved.element_count > 0;
  }
  // The edits leave enough texts readable for the comparison to mean something.
  EXPECT_GT(states_with_model, 100);
  EXPECT_GT(models_with_elements, 100);
}

TEST(Index, SharedCachesGiveWhatEachBlockAloneGives) {
  PackBuilder b;
  // The base model leaves #top and #side to its children, binds down to red and tints up.
  b.model("minecraft:block/base", cube_model(R"({"up": "#top", "down": "block/red"})", true))
      .model("minecraft:block/a",
             R"({"parent": "block/base", "textures": {"top": "block/white", "side": "block/blue"}})")
      .model("minecraft:block/b",
             R"({"parent": "block/base", "textures": {"top": "block/red", "side": "block/white"}})")
      .texture("minecraft:block/red", solid_png(kRed))
      .texture("minecraft:block/blue", solid_png(kBlue, 200, 20))
      .texture("minecraft:block/white", solid_png(kWhite, 255, 0, 32));
  // The same models and textures under names with different tints.
  for (const char* name :
       {"grass_block", "oak_leaves", "cherry_leaves", "water_cauldron", "stone", "glass"}) {
    // Each name gets both child models, and the tints differ by name, so a cache keyed without the
    // block id would show here.
    b.block(fmt::format("minecraft:{}", name), "minecraft:block/a");
    b.block(fmt::format("minecraft:{}_b", name), "minecraft:block/b");
  }
  expect_same_as_block_by_block(b.pack(), 1);
}

// Real game assets: every block gets an entry, nearly all of them colours,
// and well-known blocks look as they should.
TEST(RealData, WellKnownBlocksHavePlausibleColours) {
  const fs::path jar = testing::realdata_jar();
  if (!fs::exists(jar))
    GTEST_SKIP() << "the real-data jar " << jar << " is absent; build it with scripts/realdata_jar.sh";
  // The jar is loaded into its own pack, then merged into an empty one.
  auto loaded = assets::load_jar_path(jar);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  AssetPack pack;
  pack.merge(std::move(loaded).value());
  const AppearanceIndex index = AppearanceIndex::from_pack(pack);
  expect_invariants(index);
  // One entry per block; each block id is looked up in blockstates below with at(), so each must
  // have text.
  ASSERT_EQ(index.entries.size(), pack.blocks.size());
  EXPECT_EQ(index.epoch, pack.epoch);
  size_t coloured = 0, with_model = 0;
  for (const auto& [id, entry] : index.entries) {
    coloured += !entry.no_data;
    with_model += blockstate_model(pack.blockstates.at(id)).has_value();
  }
  // Every real blockstate must yield a model.
  EXPECT_EQ(with_model, pack.blocks.size());
  // More than 80 percent of blocks must have a colour; blocks * 8 / 10 rounds down.
  EXPECT_GT(coloured, pack.blocks.size() * 8 / 10);

  // A block without a lab gets (-1, -1, -1), which fails the lightness or hue checks below.
  auto lab = [&](const char* id) { return entry_of(index, id).lab.value_or(Lab{-1, -1, -1}); };
  // Chroma is the distance from the grey axis in the a-b plane, and hue its angle.
  auto chroma = [](Lab c) { return std::hypot(c[1], c[2]); };
  auto hue = [](Lab c) { return std::atan2(c[2], c[1]) * 180 / 3.14159265; };  // degrees
  const Lab stone = lab("minecraft:stone");
  EXPECT_LT(chroma(stone), 0.02);  // grey
  EXPECT_GT(stone[0], 0.4);
  EXPECT_LT(stone[0], 0.8);
  const Entry& grass = entry_of(index, "minecraft:grass_block");
  ASSERT_TRUE(grass.top);
  EXPECT_TRUE(grass.tinted);
  // Tinted grass must come out with green above red and blue in RGB.
  EXPECT_GT(grass.top->rgb.g, grass.top->rgb.r);
  EXPECT_GT(grass.top->rgb.g, grass.top->rgb.b);
  const Entry& water = entry_of(index, "minecraft:water");
  ASSERT_TRUE(water.dominant);
  EXPECT_GT(water.dominant->b, water.dominant->r);
  EXPECT_GT(water.dominant->b, water.dominant->g);
  // Water is translucent and, in the real jar, animated.
  EXPECT_TRUE(water.translucent && water.animated);
  const Lab lava = lab("minecraft:lava");
  EXPECT_GT(chroma(lava), 0.1);
  EXPECT_GT(hue(lava), 20);  // orange: between red and yellow
  EXPECT_LT(hue(lava), 80);
  // Glass must come out transparent and sand falling.
  EXPECT_TRUE(entry_of(index, "minecraft:glass").transparent);
  EXPECT_TRUE(entry_of(index, "minecraft:sand").gravity);

  // Every seventh block, built alone, matches the whole build.
  expect_same_as_block_by_block(pack, 7);
}

}  // namespace
}  // namespace brindlex::appearance
