/*
 * Tests the App's tool dispatch, where tool_result takes a tool name and JSON arguments and
 * returns either text (plus an image for render_view) or a CoreError. Each fixture test builds an
 * App over a fresh temporary directory and drives it through run, which turns a failure into one
 * comparable string. Expectations are exact JSON texts, or the App's own query methods called with
 * the same arguments. The cases cover name matching, argument coercion, the shared edit and undo
 * path, failures that leave the document untouched, save requests, export, appearance queries,
 * region reads, palettes and rendering.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app.h"
#include "app_fixture.h"
#include "platform/base64.h"
#include "platform/result.h"

namespace brindlex {
namespace {

// Parses with read_json_body; a parse failure is recorded without stopping the test, and a default
// JsonValue is handed on so the tool still runs.
JsonValue args_of(std::string_view text) {
  auto v = read_json_body(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : JsonValue();
}

// The tool's text, or the error's display text prefixed with "error: ".
std::string run(App& app, std::string_view tool, std::string_view args = "{}") {
  // Callers compare whole strings, so a success and a failure can be checked with one EXPECT_EQ.
  auto out = app.tool_result(tool, args_of(args));
  if (!out) return "error: " + out.error().display();
  return out->text;
}

// dir is declared before app, and members initialise in declaration order, so the directory exists
// when test_app builds the App from its path.
class ToolsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  App app = test::test_app(dir.path());
};

TEST_F(ToolsTest, NamesAreExact) {
  // Names differing only by case, a trailing space, a hyphen, or being empty are each refused; the
  // message quotes the name as given, so the empty name yields "unknown tool " with a trailing
  // space.
  for (std::string_view name : {"Fill", "fill ", "", "FILL", "list-blocks"}) {
    auto out = app.tool_result(name, JsonValue::object());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), CoreError::msg("unknown tool " + std::string(name)));
  }
}

TEST_F(ToolsTest, ListBlocksLimit) {
  // Zero-padded ids test:block00 to test:block59 make the query "BLOCK1" match exactly
  // test:block10 to test:block19, ten rows.
  for (int i = 0; i < 60; ++i) {
    std::string id = fmt::format("test:block{:02}", i);
    app.registry.blocks[id] = BlockDef{id, {}, {}};
  }
  auto count = [&](std::string_view args) {
    return JsonValue::parse(run(app, "list_blocks", args))["blocks"].size();
  };
  struct Case {
    std::string_view args;
    size_t blocks;
  };
  // The default is 50 rows; negative, fractional, whole-valued float, string and null limits all
  // fall back to it, and only the integer 3 is honoured. Limits beyond the registry give all 64
  // rows, these 60 plus the fixture's own blocks. Queries match case-insensitively, a non-string
  // query is ignored, and non-object arguments act as an empty object.
  for (const Case& c : std::initializer_list<Case>{{R"({})", 50},
                                                   {R"({"limit":-5})", 50},
                                                   {R"({"limit":2.5})", 50},
                                                   {R"({"limit":3.0})", 50},
                                                   {R"({"limit":"10"})", 50},
                                                   {R"({"limit":null})", 50},
                                                   {R"({"limit":3})", 3},
                                                   {R"({"limit":1000})", 64},
                                                   {R"({"limit":18446744073709551615})", 64},
                                                   {R"({"query":"BLOCK1"})", 10},
                                                   {R"({"query":7})", 50},
                                                   {R"([1,2])", 50},
                                                   {R"("text")", 50}}) {
    EXPECT_EQ(count(c.args), c.blocks) << c.args;
  }
  // A limit of 0 is honoured as zero rows rather than replaced by the default.
  EXPECT_EQ(run(app, "list_blocks", R"({"limit":0})"), R"({"blocks":[]})");
  // The query is trimmed and case-folded before matching; rows here carry only id and sorted
  // property values, with no defaults.
  EXPECT_EQ(
      run(app, "list_blocks", R"({"query":" CHEST "})"),
      R"({"blocks":[{"id":"minecraft:chest","properties":{"facing":["east","north","south","west"]}}]})");
}

TEST_F(ToolsTest, GetBlockStates) {
  app.registry.blocks["minecraft:shulker_box"] =
      BlockDef{"minecraft:shulker_box", {{"facing", {"down", "up"}}}, {{"facing", "up"}}};
  std::string expected =
      R"({"defaults":{"facing":"up"},"id":"minecraft:shulker_box","properties":{"facing":["down","up"]}})";
  // An id without a namespace gets "minecraft:" in front, and surrounding spaces are trimmed, so
  // both lookups give the same text.
  EXPECT_EQ(run(app, "get_block_states", R"({"id":"shulker_box"})"), expected);
  EXPECT_EQ(run(app, "get_block_states", R"({"id":"  minecraft:shulker_box "})"), expected);
  // A block with no properties still answers, with empty defaults and properties objects.
  EXPECT_EQ(run(app, "get_block_states", R"({"id":"minecraft:stone"})"),
            R"({"defaults":{},"id":"minecraft:stone","properties":{}})");

  auto missing = app.tool_result("get_block_states", args_of(R"({"id":" Stonee"})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::UnknownBlock);
  // The lookup fails as UnknownBlock, keeping the raw text in the error; up to three suggestions
  // follow, nearest first.
  EXPECT_EQ(missing.error().id(), " Stonee");  // as written, not normalised
  ASSERT_FALSE(missing.error().suggestions().empty());
  EXPECT_LE(missing.error().suggestions().size(), 3u);
  EXPECT_EQ(missing.error().suggestions()[0].id, "minecraft:stone");

  std::string long_id(200, 'q');
  // A 200-character id is reported cut to its first 80 characters followed by "...".
  auto shortened = app.tool_result("get_block_states", args_of(R"({"id":")" + long_id + R"("})"));
  ASSERT_FALSE(shortened.ok());
  EXPECT_EQ(shortened.error().id(), std::string(80, 'q') + "...");

  // No id, or one of another type, looks up air.
  auto air = app.tool_result("get_block_states", args_of(R"({"id":5})"));
  ASSERT_FALSE(air.ok());
  EXPECT_EQ(air.error().id(), "");

  // With an empty registry there is nothing to suggest, so the error equals unknown_block with an
  // empty list.
  app.registry = Registry{};
  auto empty = app.tool_result("get_block_states", args_of(R"({"id":"stone"})"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), CoreError::unknown_block("stone", {}));
}

TEST_F(ToolsTest, EditingToolsSummariseAndShareTheEditRoad) {
  // Editing tools answer with the document summary, the same value as document_json, written
  // compact.
  std::string placed = run(app, "place_block", R"({"x":1,"y":2,"z":3,"id":"stone"})");
  JsonValue summary = JsonValue::parse(placed);
  EXPECT_EQ(summary, app.document_json());
  EXPECT_EQ(summary["blockCount"], 1);
  EXPECT_EQ(placed, json_text(summary));  // compact

  // Each tool's summary, read for its block count.
  struct Step {
    std::string_view tool, args;
    uint64_t blocks;
  };
  // Traced counts: the stone makes 1; the hollow 2×2×2 fill puts all 8 cells on the shell, giving
  // 9; replace swaps dirt for sand in place, still 9; the line from x 0 to 3 adds 4, giving 13;
  // mix fills 2×1×2, giving 17; the paste copies those 4, giving 21; undo drops the paste to 17
  // and redo restores 21.
  for (const Step& step : std::initializer_list<Step>{
           {"fill", R"({"box":[0,0,0,1,1,1],"id":"dirt","mode":"hollow"})", 9},
           {"replace", R"({"box":[0,0,0,1,1,1],"from":"dirt","to":"sand"})", 9},
           {"line", R"({"x1":0,"y1":5,"z1":0,"x2":3,"y2":5,"z2":0,"id":"stone"})", 13},
           {"mix", R"({"box":[5,0,5,6,0,6],"entries":[{"id":"stone","weight":1},{"id":"sand","weight":1}]})",
            17},
           {"copy_paste_rotate",
            R"({"x1":5,"y1":0,"z1":5,"x2":6,"y2":0,"z2":6,"dest_x":10,"dest_y":0,"dest_z":10,"rotations":1})",
            21},
           {"undo", "{}", 17},
           {"redo", "{}", 21},
       }) {
    std::string text = run(app, step.tool, step.args);
    JsonValue after = JsonValue::parse(text, nullptr, false);
    ASSERT_TRUE(after.is_object()) << step.tool << ": " << text;
    // An error reply is not an object, so the assertion above reports the tool with its text.
    EXPECT_EQ(after["blockCount"], step.blocks) << step.tool;
  }
  // The single redo consumed the only undone step.
  EXPECT_EQ(run(app, "redo"), "error: nothing to redo");

  // The tool place_block is the op "place"; the tools do not know the other ops.
  EXPECT_EQ(run(app, "place", R"({"x":1,"y":2,"z":3,"id":"stone"})"), "error: unknown tool place");
}

TEST_F(ToolsTest, FailuresReturnTheCoreErrorAndChangeNothing) {
  // Taken before any failing call so that the end checks can show nothing moved.
  uint64_t revision = app.document.revision();
  struct Case {
    std::string_view tool, args, error;
  };
  // String arguments act as an empty object, so fill asks for its first corner field. x 99 lies
  // beyond the 16-wide default build. A z2 of 1.5 is refused as not whole. For the far-away
  // read_region box only the prefix is checked.
  for (const Case& c : std::initializer_list<Case>{
           {"undo", "{}", "nothing to undo"},
           {"place_block", R"({"x":1,"y":2,"z":3})", "missing id"},
           {"place_block", R"({"x":99,"y":0,"z":0,"id":"stone"})", "position 99,0,0 is outside the build"},
           {"place_block", R"({"x":0,"y":0,"z":0,"id":"stonee"})", "unknown block `stonee`"},
           {"fill", R"("not an object")", "missing x1"},
           {"line", R"({"x1":0,"y1":0,"z1":0,"x2":1,"y2":1,"z2":1.5,"id":"stone"})",
            "z2 must be a whole number"},
           {"mix", R"({"box":[0,0,0,1,1,1]})", "missing entries"},
           {"read_region", R"({"box":[100,100,100,120,120,120]})", ""},
       }) {
    std::string text = run(app, c.tool, c.args);
    EXPECT_TRUE(text.starts_with("error: ")) << c.tool << " " << text;
    // An empty expected message means only the "error: " prefix is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(text, "error: " + std::string(c.error)) << c.tool;
    }
  }
  // No failing call bumped the revision or stored a block.
  EXPECT_EQ(app.document.revision(), revision);
  EXPECT_EQ(app.document.volume.store.count(), 0u);
}

TEST(Tools, SavesOnlyAfterSuccess) {
  test::TempDir dir;
  // saving_app gives a shared App whose lock is held for the whole test; publish_sequence records
  // the revision a save was asked for.
  AppRef shared = test::saving_app(dir.path());
  App& app = shared->app;
  std::lock_guard<std::mutex> lock(shared->lock);
  // A 1024×1×1024 build holds the fill's 1,048,576 cells inside its bounds, so the refusal comes
  // from the block limit, not from position checks.
  app.document = Document(Pos{1024, 1, 1024});
  // Over the block limit: the core refuses, the revision stays, no save asked.
  EXPECT_EQ(run(app, "fill", R"({"box":[0,0,0,1023,0,1023],"id":"stone"})").substr(0, 7), "error: ");
  EXPECT_EQ(app.document.revision(), 0u);
  EXPECT_FALSE(app.publish_sequence.has_value());
  // Views and failing undo ask for nothing either.
  run(app, "undo");
  run(app, "get_palette");
  run(app, "material_list");
  EXPECT_FALSE(app.publish_sequence.has_value());

  // A successful edit asks for a save at the new revision; clearing it then shows that the undo
  // asks again at its own revision.
  run(app, "place_block", R"({"x":1,"y":0,"z":1,"id":"stone"})");
  EXPECT_EQ(app.publish_sequence, std::optional<uint64_t>(app.document.revision()));
  app.publish_sequence.reset();
  run(app, "undo");
  EXPECT_EQ(app.publish_sequence, std::optional<uint64_t>(app.document.revision()));
}

// The export tool writes where the path says and leaves the App alone.
TEST(Tools, ExportWritesFilesAndAsksForNoSave) {
  test::TempDir dir;
  AppRef shared = test::saving_app(dir.path());
  App& app = shared->app;
  std::lock_guard<std::mutex> lock(shared->lock);
  // The fill gives the export content; clearing publish_sequence afterwards means only the export
  // could set it again.
  run(app, "fill", R"({"box":[0,0,0,3,3,3],"id":"stone"})");
  app.publish_sequence.reset();
  uint64_t revision = app.document.revision();
  // The test does not create "out", so a passing run shows the export writes into that
  // subdirectory.
  Path target = dir.path() / "out" / "house.schem";
  std::string text = run(app, "export", R"({"format":"schem","path":")" + target.string() + R"("})");
  JsonValue files = JsonValue::parse(text, nullptr, false)["files"];
  ASSERT_EQ(files.size(), 1u) << text;
  EXPECT_EQ(files[0]["path"], target.string());
  // The reported size must match the file on disk.
  EXPECT_EQ(files[0]["size"], std::filesystem::file_size(target));
  EXPECT_EQ(app.document.revision(), revision);
  EXPECT_FALSE(app.publish_sequence.has_value());
  // Not an object: no path.
  EXPECT_EQ(run(app, "export", R"(["/tmp/x.nbt"])"),
            "error: export requires a path. Set overwrite to true to replace an existing file.");
}

// The appearance tools answer their query's value, written compact, and its
// refusal unchanged.
TEST_F(ToolsTest, AppearanceToolsWriteTheQueryValue) {
  // The pack holds one block, red_block, coloured 200,10,10.
  app.pack = test::one_block_pack(Rgb{200, 10, 10});
  // Four identical opaque red pixels encoded as a 2×2 PNG, then base64 text for image_to_blocks.
  const std::vector<uint8_t> rgba = {200, 10, 10, 255, 200, 10, 10, 255, 200, 10, 10, 255, 200, 10, 10, 255};
  std::string png = base64_encode(*png_encode_rgba(2, 2, rgba));
  struct Case {
    std::string_view tool;
    std::string args;
    // The App method whose value or error the tool must reproduce for the same arguments.
    Result<JsonValue> (App::*query)(const JsonValue&);
  };
  // Some cases succeed and some are refused (no colors, ids of the wrong type, bytes that are not
  // a PNG); the loop checks whichever outcome the direct query gives.
  for (const Case& c : std::initializer_list<Case>{
           {"match_colors", R"({"colors":[[200,10,10]],"limit":1})", &App::colors_value},
           {"match_colors", R"({})", &App::colors_value},
           {"get_block_appearance", R"({"id":"red_block"})", &App::appearance_value},
           {"get_block_appearance", R"({"ids":7})", &App::appearance_value},
           {"image_to_blocks", R"({"png":")" + png + R"(","width":2,"height":1})",
            &App::image_to_blocks_value},
           {"image_to_blocks", R"({"png":"QUJD","width":1,"height":1})", &App::image_to_blocks_value},
       }) {
    auto expected = (app.*c.query)(args_of(c.args));
    std::string text = run(app, c.tool, c.args);
    if (expected) {
      EXPECT_EQ(text, json_text(*expected)) << c.tool;
      EXPECT_NE(text.find("red_block"), std::string::npos) << c.tool << ": " << text;
    } else {
      EXPECT_EQ(text, "error: " + expected.error().display()) << c.tool;
    }
  }
  // Arguments that are not an object are an empty object to the queries too.
  EXPECT_EQ(run(app, "match_colors", R"([[200,10,10]])"), "error: provide colors");
  EXPECT_EQ(run(app, "get_block_appearance", "null"), "error: provide ids or a filter");
  EXPECT_EQ(run(app, "image_to_blocks", R"("iVBORw0KGgo=")"), "error: provide a png");
  // None of the appearance tools edits the document.
  EXPECT_EQ(app.document.revision(), 0u);
}

TEST_F(ToolsTest, ReadRegionClampsToTheBuild) {
  // One block at the build's origin corner and a west-facing chest at its far corner 15,15,15.
  run(app, "place_block", R"({"x":0,"y":0,"z":0,"id":"stone"})");
  run(app, "place_block", R"({"x":15,"y":15,"z":15,"id":"chest","properties":{"facing":"west"}})");
  // Corners below zero clamp to 0, leaving a 2×1×1 region; rows are x, y, z offsets from origin
  // plus a palette index, and empty cells are left out.
  EXPECT_EQ(run(app, "read_region", R"({"x1":-5,"y1":-5,"z1":-5,"x2":1,"y2":0,"z2":0})"),
            R"({"blocks":[[0,0,0,0]],"origin":[0,0,0],"palette":["minecraft:stone"],"size":[2,1,1]})");
  // Corners may come in either order and 100 clamps to 15, giving origin 14,14,14 and size 2; the
  // chest sits at offset 15−14 = 1 on each axis.
  EXPECT_EQ(run(app, "read_region", R"({"box":[100,100,100,14,14,14]})"),
            R"({"blocks":[[1,1,1,0]],"origin":[14,14,14],"palette":["minecraft:chest[facing=west]"],)"
            R"("size":[2,2,2]})");
  // Without a box, all six corner fields are required and the first missing one is named.
  EXPECT_EQ(run(app, "read_region", R"({"x1":0,"y1":0,"z1":0,"x2":1,"y2":1})"), "error: missing z2");
}

TEST_F(ToolsTest, PaletteAndMaterials) {
  EXPECT_EQ(run(app, "get_palette"), R"({"states":[]})");
  EXPECT_EQ(run(app, "material_list"), R"({"materials":[]})");
  app.registry.blocks["minecraft:shulker_box"] = BlockDef{"minecraft:shulker_box", {}, {}};
  app.registry.blocks["minecraft:ender_chest"] =
      BlockDef{"minecraft:ender_chest", {{"facing", {"north", "south"}}}, {{"facing", "south"}}};
  // Three shulker boxes along x, then two ender chests whose facing north overrides the registry
  // default south.
  run(app, "fill", R"({"box":[0,0,0,2,0,0],"id":"shulker_box"})");
  run(app, "fill", R"({"box":[0,1,0,1,1,0],"id":"ender_chest","properties":{"facing":"north"}})");
  // A block that was placed and removed again leaves no trace.
  run(app, "place_block", R"({"x":5,"y":5,"z":5,"id":"stone"})");
  run(app, "undo");
  // Only states present now are listed, sorted by their text; materials count by block id, with
  // the larger count first.
  EXPECT_EQ(run(app, "get_palette"),
            R"({"states":["minecraft:ender_chest[facing=north]","minecraft:shulker_box"]})");
  EXPECT_EQ(
      run(app, "material_list"),
      R"({"materials":[{"count":3,"id":"minecraft:shulker_box"},{"count":2,"id":"minecraft:ender_chest"}]})");
}

TEST_F(ToolsTest, RenderView) {
  run(app, "place_block", R"({"x":8,"y":4,"z":8,"id":"stone"})");
  // A PNG's 8-byte signature, 4-byte chunk length and 4-byte "IHDR" type put width at byte 16 and
  // height at byte 20, both big-endian.
  auto width_height = [](const std::vector<uint8_t>& png) {
    auto be32 = [&](size_t at) {
      return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
    };
    return std::pair<uint32_t, uint32_t>(be32(16), be32(20));
  };

  // A stored picture that is not a PNG is ignored: the build is rendered.
  for (std::vector<uint8_t> stored : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x89, 'P', 'N'},
                                      std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a'}}) {
    app.viewport = stored;
    auto out = app.tool_result("render_view", JsonValue::object());
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->image.has_value());
    // At least 24 bytes are needed before width_height can read both fields.
    ASSERT_GE(out->image->size(), 24u);
    EXPECT_EQ(width_height(*out->image), (std::pair<uint32_t, uint32_t>(640, 360)));
    EXPECT_EQ(out->text, fmt::format("Rendered the current view ({} bytes).", out->image->size()));
    EXPECT_EQ(app.viewport, stored);
  }

  // A stored PNG is returned byte for byte, however short.
  std::vector<uint8_t> stored = {0x89, 'P', 'N', 'G', 1, 2, 3};
  app.viewport = stored;
  auto out = app.tool_result("render_view", JsonValue::array());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->image, stored);
  EXPECT_EQ(out->text, "Rendered the current view (7 bytes).");

  // The camera is the App's, and a hostile one is still drawn without fault.
  app.viewport.reset();
  // NaN, huge and infinite camera values still produce a 640×360 picture.
  app.camera = Camera{std::nanf(""), 1e30f, -1e30f, {INFINITY, 0, 0}};
  auto odd = app.tool_result("render_view", JsonValue::object());
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(width_height(*odd->image), (std::pair<uint32_t, uint32_t>(640, 360)));
}

}  // namespace
}  // namespace brindlex
