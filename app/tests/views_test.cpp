/*
 * Tests the App's HTTP views and stores: block dump, settings, catalog, textures, camera and
 * viewport uploads, the asset pack view, the appearance index cache and the appearance routes.
 * Replies are HttpResponse values checked by status and body through reply_text and body_json. The
 * block dump from write_block_dump, built row by row, is compared with tree_dump, which builds the
 * same JSON as one tree, including invalid UTF-8. Some tests use a bare App("t"); others use the
 * fixture's test_app and its registry.
 */
#include "views.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "app.h"
#include "app_fixture.h"
#include "nbtjson.h"
#include "platform/base64.h"
#include "platform/png.h"
#include "preview.h"
#include "standins.h"

namespace brindlex {
namespace {

using ::testing::ElementsAre;

// A body that does not parse is reported by its first 200 characters, and a default value is
// returned so the test continues.
JsonValue body_json(const HttpResponse& r) {
  auto v = read_json_body(r.body);
  EXPECT_TRUE(v.ok()) << r.body.substr(0, 200);
  return v.ok() ? *v : JsonValue();
}

// Status and body joined, so one comparison covers both.
std::string reply_text(const HttpResponse& r) { return std::to_string(r.status) + " " + r.body; }

// A 2×2 opaque image of one colour, 1,2,3 unless another is given.
std::vector<uint8_t> small_png(Rgb c = {1, 2, 3}) {
  std::vector<uint8_t> rgba;
  for (int i = 0; i < 4; ++i) rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
  return *png_encode_rgba(2, 2, rgba);
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The block dump built the plain way, as a JSON tree written in one go.
std::string tree_dump(const Document& document) {
  // Each cell is read in for_each_cell order, the same walk the streamed dump must follow for the
  // texts to match.
  const BlockStore& store = document.volume.store;
  JsonValue entities = JsonValue::array(), blocks = JsonValue::array(), palette = JsonValue::array();
  std::map<BlockState, uint32_t> index;
  store.for_each_cell([&](Pos p, uint32_t id, const NbtCompound* nbt) {
    const BlockState& state = store.palette()[id];
    // try_emplace offers index.size() as the row, so a state gets the next palette row only the
    // first time it is seen.
    auto [it, fresh] = index.try_emplace(state, uint32_t(index.size()));
    if (fresh) palette.push_back(JsonValue{{"name", state.id}, {"properties", JsonValue(state.properties)}});
    // A row is x, y, z and palette row; a cell with block-entity data gets a trailing true, and
    // its data is listed separately with its coordinates.
    JsonValue row = JsonValue::array({p.x, p.y, p.z, it->second});
    if (nbt) {
      row.push_back(true);
      entities.push_back(JsonValue{{"nbt", compound_to_json(*nbt)}, {"x", p.x}, {"y", p.y}, {"z", p.z}});
    }
    blocks.push_back(std::move(row));
  });
  const Pos size = document.volume.size;
  return json_text(JsonValue{{"blockEntities", entities},
                             {"blocks", blocks},
                             {"palette", palette},
                             {"revision", document.revision()},
                             {"size", JsonValue::array({size.x, size.y, size.z})}});
}

TEST(BlockDump, NewDocument) {
  // A fresh App has an empty 16×16×16 document at revision 0.
  App app("t");
  const HttpResponse r = app.blocks_json();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"blockEntities":[],"blocks":[],"palette":[],"revision":0,"size":[16,16,16]})");
}

TEST(BlockDump, StatesShareTheirPaletteRowAndDataAddsARow) {
  test::TempDir tmp;
  App app = test::test_app(tmp.path());
  BlockStore& store = app.document.volume.store;
  const BlockState chest("minecraft:chest", {{"facing", "east"}});
  // Cells are walked with x fastest, then y, then z, giving the order 0,0,0; 1,0,0; 2,0,0; 0,1,0;
  // 0,0,1. Palette rows follow that walk, not insertion, so the chest at 0,0,0 takes row 0
  // although stone was inserted first. The chest at 0,1,0 has no data and shares row 0 without the
  // flag, while dirt with an empty compound still counts as data.
  store.insert({1, 0, 0}, PlacedBlock{BlockState("minecraft:stone"), std::nullopt});
  store.insert({0, 0, 0}, PlacedBlock{chest, NbtCompound{{"Lock", NbtValue("key")}}});
  store.insert({2, 0, 0}, PlacedBlock{BlockState("minecraft:stone"), std::nullopt});
  store.insert({0, 1, 0}, PlacedBlock{chest, std::nullopt});
  store.insert({0, 0, 1}, PlacedBlock{BlockState("minecraft:dirt"), NbtCompound{}});
  EXPECT_EQ(
      app.blocks_json().body,
      R"({"blockEntities":[{"nbt":{"t":"compound","v":{"Lock":{"t":"string","v":"key"}}},"x":0,"y":0,"z":0},)"
      R"({"nbt":{"t":"compound","v":{}},"x":0,"y":0,"z":1}],)"
      R"("blocks":[[0,0,0,0,true],[1,0,0,1],[2,0,0,1],[0,1,0,0],[0,0,1,2,true]],)"
      R"("palette":[{"name":"minecraft:chest","properties":{"facing":"east"}},)"
      R"({"name":"minecraft:stone","properties":{}},{"name":"minecraft:dirt","properties":{}}],)"
      R"("revision":0,"size":[16,16,16]})");
}

// Written row by row, the dump is byte for byte the tree's text, invalid
// UTF-8 in ids, property values and block-entity data included.
TEST(BlockDump, StreamedTextEqualsTheTreeText) {
  // A 700×40×600 build with a fixed seed makes the run repeatable; repeated positions overwrite.
  Document doc(Pos{700, 40, 600});
  BlockStore& store = doc.volume.store;
  std::mt19937 rng(11);
  // Kinds cover one state with and without data, invalid bytes in an id, a property value and
  // string data, and a quote, a backslash and a NaN float.
  std::vector<PlacedBlock> kinds = {
      {BlockState("minecraft:stone"), std::nullopt},
      {BlockState("minecraft:oak_stairs", {{"facing", "north"}, {"half", "top"}}), std::nullopt},
      {BlockState("minecraft:oak_stairs", {{"facing", "north"}, {"half", "top"}}),
       NbtCompound{{"a", NbtValue(int32_t(5))}}},
      {BlockState("mod:\xff\xfe odd"), std::nullopt},
      {BlockState("minecraft:sign", {{"text", "caf\xc3\xa9 \xc3"}}),
       NbtCompound{{"t", NbtValue("bad \x80 byte")}}},
      {BlockState("minecraft:quote\"and\\slash"),
       NbtCompound{{"d", NbtValue(1.5)}, {"f", NbtValue(float(NAN))}}},
  };
  for (int i = 0; i < 30000; ++i) {
    const Pos p{int32_t(rng() % 700), int32_t(rng() % 40), int32_t(rng() % 600)};
    store.insert(p, kinds[rng() % kinds.size()]);
  }
  // A dense chunk too.
  for (int32_t x = 0; x < 16; ++x)
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t z = 0; z < 16; ++z) store.insert({x, y, z}, kinds[size_t(x + y + z) % 3]);
  std::string streamed;
  write_block_dump(doc, streamed);
  EXPECT_EQ(streamed, tree_dump(doc));
  // The replacement character's bytes appear, so invalid input bytes were replaced, not copied.
  EXPECT_NE(streamed.find("\xef\xbf\xbd"), std::string::npos);
}

TEST(Settings, HasExactlyItsKeys) {
  App app("tok");
  app.port = 43125;
  JsonValue s = app.settings_json();
  std::vector<std::string> keys;
  // Keys come back in a fixed order, so the list is checked exactly.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("app", "blockList", "create", "dataVersion", "jars", "loader", "minecraft",
                                "partLimit", "port", "slug", "token", "undoBudget", "vanilla"));
  // blockList is the registry's block count: 0 for a bare App, 4 after test_registry.
  EXPECT_EQ(s["blockList"], 0);
  EXPECT_EQ(s["partLimit"], 262144);
  EXPECT_EQ(s["port"], 43125);
  EXPECT_EQ(s["token"], "tok");
  EXPECT_EQ(s["jars"], JsonValue::array());
  EXPECT_TRUE(s["vanilla"].is_null());
  EXPECT_EQ(s["app"], App::brand_name());
  EXPECT_EQ(s["dataVersion"], 3955);
  app.jars = {"a.jar", "/x/b.jar"};
  app.vanilla = "/x/client.jar";
  app.registry = test::test_registry();
  s = app.settings_json();
  EXPECT_EQ(s["jars"], JsonValue::array({"a.jar", "/x/b.jar"}));
  EXPECT_EQ(s["vanilla"], "/x/client.jar");
  EXPECT_EQ(s["blockList"], 4);
}

TEST(Catalog, LimitsSearchAndStandIns) {
  App app("t");
  // 120 generated ids plus the chest make 121 blocks.
  for (int i = 0; i < 120; ++i) {
    const std::string id = fmt::format("minecraft:block_{:03}", i);
    app.registry.blocks[id] = BlockDef{id, {}, {}};
  }
  app.registry.blocks["minecraft:chest"] =
      BlockDef{"minecraft:chest", {{"facing", {"east", "north"}}}, {{"facing", "north"}}};
  auto count = [&](std::string_view query) { return app.catalog_json(query)["blocks"].size(); };
  // The default is 80 rows. "%2B7" decodes to "+7", read as 7, but a literal "+" decodes to a
  // space, so " 7" falls back. A negative, non-numeric, empty or lone-sign limit falls back too.
  // 18446744073709551616 is one past the largest 64-bit unsigned value and falls back, while
  // 18446744073709551615 fits and returns all 121. "BLOCK_1" matches block_100 to block_119, 20
  // rows; " block_00" is trimmed and matches block_000 to block_009, 10 rows.
  EXPECT_EQ(count(""), 80u);
  EXPECT_EQ(count("limit=0"), 0u);
  EXPECT_EQ(count("limit=%2B7"), 7u);
  EXPECT_EQ(count("limit=+7"), 80u);  // "+" in a query is a space
  EXPECT_EQ(count("limit=-1"), 80u);
  EXPECT_EQ(count("limit=abc"), 80u);
  EXPECT_EQ(count("limit="), 80u);
  EXPECT_EQ(count("limit=%2B"), 80u);
  EXPECT_EQ(count("limit=18446744073709551616"), 80u);
  EXPECT_EQ(count("limit=18446744073709551615"), 121u);
  EXPECT_EQ(count("limit=500&q=BLOCK_1"), 20u);
  EXPECT_EQ(count("q=+block_00&limit=500"), 10u);

  JsonValue rows = app.catalog_json("q=chest")["blocks"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      json_text(rows[0]),
      R"({"defaults":{"facing":"north"},"id":"minecraft:chest","properties":{"facing":["east","north"]},)"
      R"("standIn":{"color":[156,114,64],"kind":"chest","label":"Chest"}})");
  EXPECT_EQ(json_text(app.catalog_json("q=block_000")["blocks"][0]),
            R"({"defaults":{},"id":"minecraft:block_000","properties":{},"standIn":null})");
}

TEST(Textures, ListsAndDownloads) {
  App app("t");
  app.pack.textures["minecraft:block/stone"] = small_png();
  app.pack.textures["minecraft:block/dirt"] = {1, 2, 3, 4};
  // Only string entries of "ids" are kept, in order, with duplicates and unknown ids left in; a
  // wrong key, a body that is not JSON, or a non-array ids gives nothing.
  EXPECT_THAT(texture_request_ids(R"({"ids": ["minecraft:block/stone", 3, "minecraft:block/nope",
                                              "minecraft:block/stone"]})"),
              ElementsAre("minecraft:block/stone", "minecraft:block/nope", "minecraft:block/stone"));
  EXPECT_TRUE(texture_request_ids(R"({"id": ["a"]})").empty());
  EXPECT_TRUE(texture_request_ids("not json").empty());
  EXPECT_TRUE(texture_request_ids(R"({"ids": "a"})").empty());

  // Ids that are not loaded are skipped and the duplicate collapses into one key, whose value is
  // the base64 of the stored bytes.
  JsonValue two = app.textures_for(texture_request_ids(R"({"ids": ["minecraft:block/stone", 3,
                                                                      "minecraft:block/nope", "minecraft:block/stone"]})"));
  EXPECT_EQ(json_text(two), fmt::format(R"({{"minecraft:block/stone":"{}"}})", base64_encode(small_png())));
  EXPECT_EQ(json_text(app.textures_for({})), "{}");
  JsonValue all = app.textures_json();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["minecraft:block/dirt"], "AQIDBA==");  // stored bytes, not decoded

  // A missing id key is a 400, while an empty or unknown id is a 404; the id is percent-decoded
  // before lookup, and the stored bytes are sent as image/png.
  EXPECT_EQ(reply_text(app.texture_response("")), R"(400 {"error":"missing id","ok":false})");
  EXPECT_EQ(reply_text(app.texture_response("idx=1")), R"(400 {"error":"missing id","ok":false})");
  EXPECT_EQ(reply_text(app.texture_response("id=")), R"(404 {"error":"texture not loaded","ok":false})");
  EXPECT_EQ(reply_text(app.texture_response("id=minecraft:block/nope")),
            R"(404 {"error":"texture not loaded","ok":false})");
  const HttpResponse png = app.texture_response("id=minecraft%3Ablock%2Fstone");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.body, as_text(small_png()));
}

TEST(Camera, NumbersReplaceFieldsAndJunkChangesNothing) {
  App app("t");
  const Camera start = app.camera;
  // Every body is acknowledged the same way; text that is not JSON, an array, non-numeric fields
  // and a two-element target all leave the camera unchanged.
  EXPECT_EQ(reply_text(app.store_camera("not json")), R"(200 {"ok":true})");
  EXPECT_EQ(reply_text(app.store_camera(R"({"yaw": "left", "pitch": null, "target": [1, 2]})")),
            R"(200 {"ok":true})");
  EXPECT_EQ(reply_text(app.store_camera("[1, 2, 3]")), R"(200 {"ok":true})");
  EXPECT_EQ(app.camera, start);

  // Numbers replace single fields; the target is taken as a whole, with the non-number "x"
  // becoming 0, so ["x",2,3.5] gives 0,2,3.5.
  app.store_camera(R"({"yaw": 1.5, "distance": 40, "target": ["x", 2, 3.5]})");
  EXPECT_EQ(app.camera.yaw, 1.5f);
  EXPECT_EQ(app.camera.pitch, start.pitch);
  EXPECT_EQ(app.camera.distance, 40.0f);
  EXPECT_EQ(app.camera.target, (std::array<float, 3>{0.0f, 2.0f, 3.5f}));

  // Huge numbers are kept as the float they round to (infinity); previews
  // made with such a camera still come out.
  EXPECT_EQ(reply_text(app.store_camera(R"({"yaw": 1e300, "pitch": -1e300, "distance": 1e39,
                                            "target": [18446744073709551615, -9223372036854775808, 1e-320]})")),
            R"(200 {"ok":true})");
  EXPECT_EQ(app.camera.yaw, INFINITY);
  EXPECT_EQ(app.camera.pitch, -INFINITY);
  EXPECT_EQ(app.camera.distance, INFINITY);
  // 18446744073709551615 rounds to the float 2^64, and 1e-320 underflows to 0.
  EXPECT_EQ(app.camera.target[0], 18446744073709551615.0f);
  EXPECT_EQ(app.camera.target[2], 0.0f);
  app.document.volume.store.insert({1, 1, 1}, PlacedBlock{BlockState("minecraft:stone"), std::nullopt});
  EXPECT_TRUE(preview::render_png(app.document.volume.store, app.camera, 64, 36).ok());

  EXPECT_EQ(to_f32(3.4028234663852886e38), 3.4028234663852886e38f);  // the largest float
  EXPECT_EQ(to_f32(0x1.ffffffp127), INFINITY);                       // half an ulp above it
  EXPECT_EQ(to_f32(0x1.fffffefffffffp127), 3.4028234663852886e38f);  // just below that
  EXPECT_TRUE(std::isnan(to_f32(NAN)));
}

TEST(Viewport, OnlyDecodablePngsAreKept) {
  App app("t");
  const std::vector<uint8_t> png = small_png();
  // An accepted image is stored and its byte count echoed.
  EXPECT_EQ(reply_text(app.store_viewport(as_text(png))),
            fmt::format(R"(200 {{"bytes":{},"ok":true}})", png.size()));
  ASSERT_TRUE(app.viewport.has_value());
  EXPECT_EQ(*app.viewport, png);

  EXPECT_EQ(reply_text(app.store_viewport("not a png")),
            R"(400 {"error":"png is not a valid image","ok":false})");
  EXPECT_EQ(reply_text(app.store_viewport("")), R"(400 {"error":"png is not a valid image","ok":false})");
  std::string cut = as_text(png);
  cut.resize(cut.size() - 13);  // no IEND
  EXPECT_EQ(reply_text(app.store_viewport(cut)), R"(400 {"error":"png is not a valid image","ok":false})");
  // A valid 9000×1 image is refused for size with its own message, distinct from the decode error.
  const auto wide = png_encode_rgba(9000, 1, std::vector<uint8_t>(9000 * 4, 7));
  EXPECT_EQ(reply_text(app.store_viewport(as_text(*wide))),
            R"(400 {"error":"image is too large","ok":false})");
  // No refused upload displaced the PNG stored first.
  EXPECT_EQ(*app.viewport, png);
}

TEST(PackView, TextsAreSentWithInvalidUtf8Replaced) {
  App app("t");
  // A blockstates file path is stored under the id minecraft:stone and sent back as its text.
  ASSERT_TRUE(assets::ingest(app.pack, "assets/minecraft/blockstates/stone.json",
                             {'{', '"', 'v', 'a', 'r', 'i', 'a', 'n', 't', 's', '"', ':', '{', '}', '}'})
                  .ok());
  app.pack.models["minecraft:block/stone"] = "{\"parent\": \"\xff\"}";
  app.pack.model_files["minecraft:models/x.obj"] = "v 0 0 0 \xc3";
  app.pack.textures["minecraft:block/stone"] = small_png();
  const HttpResponse r = HttpResponse::json(200, app.pack_json());
  const JsonValue v = body_json(r);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("blockstates", "meshes", "models", "standIns", "textureIds"));
  EXPECT_EQ(v["blockstates"]["minecraft:stone"], R"({"variants":{}})");
  // Model and mesh texts are sent with each invalid byte replaced by the replacement character's
  // bytes.
  EXPECT_EQ(v["models"]["minecraft:block/stone"], "{\"parent\": \"\xef\xbf\xbd\"}");
  EXPECT_EQ(v["meshes"]["minecraft:models/x.obj"], "v 0 0 0 \xef\xbf\xbd");
  EXPECT_EQ(v["textureIds"], JsonValue::array({"minecraft:block/stone"}));
  ASSERT_EQ(v["standIns"].size(), standins::kCreateStandIns.size());
  const StandIn& first = standins::kCreateStandIns[0];
  EXPECT_EQ(v["standIns"][0], (JsonValue{{"color", {first.color.r, first.color.g, first.color.b}},
                                         {"id", std::string(first.id)},
                                         {"kind", std::string(first.kind)},
                                         {"label", std::string(first.label)}}));
}

TEST(AppearanceCache, RebuildsExactlyWhenThePackChanges) {
  App app("t");
  // The index records the pack's epoch. At epoch 0, from a pack never merged, the content is
  // compared on each query; once a merge sets a non-zero epoch, only the epoch is compared.
  app.pack = test::one_block_pack(Rgb{200, 10, 10});  // never merged: epoch 0
  const JsonValue red = *read_json_body(R"({"colors": ["#c80a0a"]})");
  ASSERT_TRUE(app.colors_value(red).ok());
  ASSERT_TRUE(app.appearance.has_value());
  EXPECT_EQ(app.appearance->epoch, 0u);
  // A marker entry shows whether the next query rebuilt the index.
  auto mark = [&] { app.appearance->entries["test:marker"] = appearance::Entry{}; };
  auto rebuilt = [&] { return !app.appearance->entries.contains("test:marker"); };

  mark();
  ASSERT_TRUE(app.appearance_value(*read_json_body(R"({"id": "red_block"})")).ok());
  EXPECT_FALSE(rebuilt()) << "same content, epoch 0";
  // Adding a model changes the content, so the next query rebuilds.
  app.pack.models["minecraft:block/extra"] = "{}";
  ASSERT_TRUE(app.colors_value(red).ok());
  EXPECT_TRUE(rebuilt()) << "changed content, epoch 0";

  AssetPack merged;
  merged.merge(test::one_block_pack(Rgb{10, 10, 200}));
  app.pack = std::move(merged);
  mark();
  auto blue = app.colors_value(*read_json_body(R"({"colors": ["#0a0ac8"], "fullCubes": true})"));
  ASSERT_TRUE(blue.ok());
  EXPECT_TRUE(rebuilt()) << "a merged pack";
  // The blue query matches the merged pack's block exactly, at distance 0.
  EXPECT_EQ((*blue)["matches"][0]["blocks"][0]["hex"], "#0a0ac8");
  EXPECT_EQ((*blue)["matches"][0]["blocks"][0]["distance"], 0.0);
  // A query of another kind at the same epoch reuses the index.
  mark();
  ASSERT_TRUE(app
                  .image_to_blocks_value(*read_json_body(
                      fmt::format(R"({{"png": "{}", "width": 1, "height": 1}})", base64_encode(small_png()))))
                  .ok());
  EXPECT_FALSE(rebuilt()) << "same epoch";
  // A non-zero epoch is trusted without looking at the content.
  app.pack.models["minecraft:block/extra"] = "{}";
  ASSERT_TRUE(app.colors_value(red).ok());
  EXPECT_FALSE(rebuilt());
  // Merging even an empty pack changes the epoch, so the index rebuilds.
  app.pack.merge(AssetPack{});
  ASSERT_TRUE(app.colors_value(red).ok());
  EXPECT_TRUE(rebuilt()) << "merged again";
}

TEST(AppearanceRoutes, BodiesThatAreNotJsonCountAsEmpty) {
  App app("t");
  app.pack = test::one_block_pack(Rgb{200, 10, 10});
  // Bodies that are not JSON count as empty, giving each route's missing-field error; valid JSON
  // with bytes that do not decode as a PNG gets the image error instead.
  EXPECT_EQ(reply_text(app.colors_response("{")), R"(400 {"error":"provide colors","ok":false})");
  EXPECT_EQ(reply_text(app.appearance_response("")), R"(400 {"error":"provide ids or a filter","ok":false})");
  EXPECT_EQ(reply_text(app.image_to_blocks_response("[")), R"(400 {"error":"provide a png","ok":false})");
  EXPECT_EQ(reply_text(app.image_to_blocks_response(R"({"png": "QUJD", "width": 1, "height": 1})")),
            R"(400 {"error":"png is not a valid image","ok":false})");

  const HttpResponse colors = app.colors_response(R"({"colors": [[200, 10, 10]], "limit": 1})");
  EXPECT_EQ(reply_text(colors),
            R"(200 {"matches":[{"blocks":[{"distance":0.0,"hex":"#c80a0a","id":"minecraft:red_block",)"
            R"("rgb":[200,10,10]}],"color":"#c80a0a"}],"space":"oklab"})");
  // chest has no texture in the pack, so its entry gives a reason instead of colours.
  const JsonValue look = body_json(app.appearance_response(R"({"ids": ["red_block", "chest"]})"));
  EXPECT_EQ(look["blocks"][0]["side"]["hex"], "#c80a0a");
  EXPECT_EQ(look["blocks"][1]["reason"], "stand-in texture");
  // The route also takes the picture under "image"; the 2×2 picture is asked for as a 2×1 grid,
  // and both cells match the red block.
  const JsonValue grid = body_json(app.image_to_blocks_response(
      fmt::format(R"({{"image": "{}", "width": 2, "height": 1}})", base64_encode(small_png()))));
  EXPECT_EQ(json_text(grid), R"({"face":"side","grid":[["minecraft:red_block","minecraft:red_block"]],)"
                             R"("height":1,"width":2})");
}

}  // namespace
}  // namespace brindlex
