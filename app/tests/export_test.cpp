/*
 * Tests the export path: resolve_export_path's ordered checks of a user path against a documents
 * folder, and the device-name rules behind them. It also covers the HTTP export reply carrying
 * base64 files, and splitting large default-format exports into parts with offsets that rebuild
 * the whole. The export tool's file writing is checked against existing files, links and failed
 * writes. ExportTest points XDG_DOCUMENTS_DIR at a scratch folder before each test and removes the
 * variable afterwards. tool returns the tool's output parsed as JSON, and tool_error returns its
 * error text and flags an unexpected success.
 */
#include "export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "app_fixture.h"
#include "platform/base64.h"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// A scratch documents folder for the export tool.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third argument of setenv replaces any value already in the environment.
    docs_ = tmp_.path() / "docs";
    fs::create_directories(docs_);
    ::setenv("XDG_DOCUMENTS_DIR", docs_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_DOCUMENTS_DIR"); }

  Result<JsonValue> tool(const JsonValue& args) {
    // A tool error is returned unchanged. Only successful output is parsed, and a parse failure is
    // flagged.
    BX_ASSIGN_OR_RETURN(std::string text, app_.export_tool(args));
    auto parsed = read_json_body(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return *parsed;
  }
  std::string tool_error(const JsonValue& args) {
    auto r = app_.export_tool(args);
    EXPECT_FALSE(r.ok()) << args.dump();
    // Returns an empty string on an unexpected success so the comparison that follows fails
    // visibly.
    return r.ok() ? "" : r.error().display();
  }
  void place(int x, int y, int z, const std::string& id) {
    // Inserts straight into the volume store, without a block entity.
    app_.document.volume.store.insert(Pos{x, y, z}, PlacedBlock{BlockState(id), std::nullopt});
  }

  TempDir tmp_;
  Path docs_;
  App app_ = test::test_app(tmp_.path());
};

// A build whose Create file is far above one part: random states in a box.
void fill_random(Volume& v, Pos size, uint32_t seed) {
  // The size is set before filling so the volume covers every inserted cell. The fixed seed makes
  // the contents repeatable across runs, and 64 made-up ids keep the palette and the output large.
  v.size = size;
  std::mt19937 rng(seed);
  for (int y = 0; y < size.y; ++y)
    for (int z = 0; z < size.z; ++z)
      for (int x = 0; x < size.x; ++x)
        v.store.insert(Pos{x, y, z},
                       PlacedBlock{BlockState(fmt::format("minecraft:b{}", rng() % 64)), std::nullopt});
}

// Cases run in table order. Each expected error is the first rule that path breaks: missing,
// control character, network path, leaving Documents, drive letter, drive root, drive-relative,
// colon, reserved name, directory, then extension.
TEST_F(ExportTest, PathRulesInTheirOrder) {
  fs::create_directories(docs_ / "adir");
  struct Case {
    JsonValue path;
    const char* error;     // null: accepted
    const char* relative;  // the target under docs_ when accepted
  };
  // Null, a number, and whitespace that includes U+3000 all count as no path. The 18-byte string
  // keeps its embedded NUL because its length is given, and ESC and U+0085 also count as control
  // characters.
  const Case cases[] = {
      {nullptr, "export requires a path. Set overwrite to true to replace an existing file.", nullptr},
      {7, "export requires a path. Set overwrite to true to replace an existing file.", nullptr},
      {" \t\u3000", "export requires a path. Set overwrite to true to replace an existing file.", nullptr},
      {std::string("/tmp/.bashrc\0x.nbt", 18), "export path contains a control character", nullptr},
      {"a\x1b[2J.nbt", "export path contains a control character", nullptr},
      {"a\u0085b.nbt", "export path contains a control character", nullptr},
      {"\\\\server\\share\\x.nbt", "export path is a network or device path", nullptr},
      {"//server/x.nbt", "export path is a network or device path", nullptr},
      {"../house.nbt", "export path leaves the Documents folder", nullptr},
      {"a/../../house.nbt", "export path leaves the Documents folder", nullptr},
      {"C:\\builds\\house.nbt",
       "export path uses a drive letter. On this system use a path such as /tmp/house.nbt.", nullptr},
      {"./C:/x.nbt", "export path uses a drive letter. On this system use a path such as /tmp/house.nbt.",
       nullptr},
      {"/house.nbt",
       "export path starts at the drive root. Put the file under Documents or use a full path such as "
       "C:\\builds\\build.nbt.",
       nullptr},
      {"/tmp/../house.nbt",
       "export path starts at the drive root. Put the file under Documents or use a full path such as "
       "C:\\builds\\build.nbt.",
       nullptr},
      {"/",
       "export path starts at the drive root. Put the file under Documents or use a full path such as "
       "C:\\builds\\build.nbt.",
       nullptr},
      {"C:house.nbt", "export path is drive-relative. Use a full path such as C:\\builds\\build.nbt.",
       nullptr},
      {"a:b.nbt", "export path is drive-relative. Use a full path such as C:\\builds\\build.nbt.", nullptr},
      {"notes:b.nbt", "export path contains ':' and that would create an alternate data stream", nullptr},
      {"con.nbt", "con.nbt is a reserved file name and cannot be used in an export path", nullptr},
      {"CON", "CON is a reserved file name and cannot be used in an export path", nullptr},
      {"x/lpt1.schem/y.nbt", "lpt1.schem is a reserved file name and cannot be used in an export path",
       nullptr},
      {"nul .nbt", "nul .nbt is a reserved file name and cannot be used in an export path", nullptr},
      {"report.", "report. is a reserved file name and cannot be used in an export path", nullptr},
      {"name /x.nbt", "name  is a reserved file name and cannot be used in an export path", nullptr},
      {"COM\u00b9.nbt", "COM\u00b9.nbt is a reserved file name and cannot be used in an export path",
       nullptr},
      {"lpt\uff13", "lpt\uff13 is a reserved file name and cannot be used in an export path", nullptr},
      {"conout$.nbt", "conout$.nbt is a reserved file name and cannot be used in an export path", nullptr},
      {"adir", "export path is a directory", nullptr},
      {"adir/", "export path is a directory", nullptr},
      {".", "export path is a directory", nullptr},
      {"house.schem", "export path extension .schem does not match .nbt", nullptr},
      // Accepted.
      {"console.nbt", nullptr, "console.nbt"},
      {"com10.nbt", nullptr, "com10.nbt"},
      {"com\u2081.nbt", nullptr, "com\u2081.nbt"},  // subscript digits are not mapped
      {"builds/house", nullptr, "builds/house.nbt"},
      {"house.NBT", nullptr, "house.NBT"},
      {"a/./b/../house.nbt", nullptr, "a/house.nbt"},
      {"  spaced.nbt  ", nullptr, "spaced.nbt"},
      {"win\\dir\\house", nullptr, "win/dir/house.nbt"},
      {".hidden", nullptr, ".hidden.nbt"},
      {"adir/x", nullptr, "adir/x.nbt"},
  };
  // The accepted rows show several rules. Reserved names match only whole device names, so console
  // and com10 pass. A missing extension is appended, the extension compares without case, dot
  // segments collapse, surrounding spaces are trimmed, and backslashes become separators.
  for (const Case& c : cases) {
    auto r = resolve_export_path(&c.path, "nbt", docs_);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok()) << c.path.dump();
      EXPECT_EQ(r.error().display(), c.error) << c.path.dump();
    } else {
      ASSERT_TRUE(r.ok()) << c.path.dump() << ": " << r.error();
      EXPECT_EQ(r->target, docs_ / c.relative) << c.path.dump();
    }
  }
  // A null pointer is refused just as a null JSON value is.
  auto missing = resolve_export_path(nullptr, "nbt", docs_);
  ASSERT_FALSE(missing.ok());

  // Absolute paths are used as they are; the stem is the final name's.
  JsonValue abs = (tmp_.path() / "out" / "house").string();
  // The format argument picks the extension, and the stem comes from the last path component
  // alone.
  auto r = resolve_export_path(&abs, "schem", docs_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->target, tmp_.path() / "out" / "house.schem");
  EXPECT_EQ(r->stem, "house");
}

TEST(ExportNames, DeviceNames) {
  // The fixed device names and COM/LPT followed by a single ASCII, superscript or fullwidth digit
  // are reserved. Subscripts, two digits, missing digits and near spellings are not.
  for (const char* yes : {"con", "PRN", "Aux", "nul", "CONIN$", "conout$", "com0", "LPT9", "com\u00b2",
                          "lpt\u2070", "com\u2079", "lpt\uff10"}) {
    EXPECT_TRUE(device_name_reserved(yes)) << yes;
  }
  for (const char* no : {"", "co", "conx", "com", "com10", "lpt\u2080", "comx", "con$", "console"}) {
    EXPECT_FALSE(device_name_reserved(no)) << no;
  }
  // Superscript and fullwidth digits map to ASCII, so "¹²³⁰⁴⁹" becomes 123049 and "０９" becomes 09.
  // The subscript ₁ is left as it is.
  EXPECT_EQ(normalize_device("a\u00b9\u00b2\u00b3\u2070\u2074\u2079\uff10\uff19\u2081"), "a12304909\u2081");
  // Surrounding spaces and dots are ignored, and only the text before the first dot is checked. So
  // aux.tar.gz is reserved and auxiliary.nbt is not.
  EXPECT_TRUE(component_reserved(" .con.. "));
  EXPECT_TRUE(component_reserved("aux.tar.gz"));
  EXPECT_FALSE(component_reserved("auxiliary.nbt"));
  // A drive prefix is allowed, but a colon anywhere after it is refused.
  EXPECT_TRUE(reject_reserved_export("C:/fine/x.nbt").ok());
  EXPECT_FALSE(reject_reserved_export("C:/fine/x:y.nbt").ok());
}

TEST_F(ExportTest, HttpExportAnswersBase64WithoutWritingAnything) {
  place(1, 2, 3, "minecraft:stone");
  // An empty query gives the default name build.nbt as a single file at offset 0.
  auto reply = app_.export_response("");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  auto json = read_json_body(reply.body);
  ASSERT_TRUE(json.ok());
  // The body equals json_text applied to its own parse, so the reply is in that writer's form.
  EXPECT_EQ(reply.body, json_text(*json));  // the JSON writer's own form
  ASSERT_EQ((*json)["files"].size(), 1u);
  const JsonValue& f = (*json)["files"][0];
  EXPECT_EQ(f["name"], "build.nbt");
  EXPECT_EQ(f["offset"], JsonValue::array({0, 0, 0}));
  EXPECT_EQ((*json)["nearCap"], false);
  EXPECT_EQ((*json)["ok"], true);
  EXPECT_TRUE((*json)["worldHeightNote"].is_null());
  auto bytes = base64_decode(f["base64"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  // size is the decoded byte count, not the length of the base64 text.
  EXPECT_EQ(f["size"], bytes->size());
  ASSERT_GE(bytes->size(), 2u);
  EXPECT_EQ((*bytes)[0], 0x1f);  // a gzip file
  EXPECT_EQ((*bytes)[1], 0x8b);
  // Reading the bytes back finds the placed stone, and the Documents folder is still empty.
  auto back = read_bytes(*bytes, "x.nbt");
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(back->get({1, 2, 3}).has_value());
  EXPECT_EQ(back->get({1, 2, 3})->state.id, "minecraft:stone");
  EXPECT_TRUE(fs::is_empty(docs_));

  // Split counts only for Create; the name is taken unchanged.
  auto schem = read_json_body(app_.export_response("format=schem&name=house&split=true").body);
  ASSERT_TRUE(schem.ok());
  ASSERT_EQ((*schem)["files"].size(), 1u);
  EXPECT_EQ((*schem)["files"][0]["name"], "house.schem");
  auto lite = read_json_body(app_.export_response("format=litematic&name=").body);
  EXPECT_EQ((*lite)["files"][0]["name"], ".litematic");
  // A split Create export that fits is one file, named by the splitter.
  auto fits = read_json_body(app_.export_response("split=1&name=small").body);
  ASSERT_EQ((*fits)["files"].size(), 1u);
  EXPECT_EQ((*fits)["files"][0]["name"], "small.nbt");
}

TEST_F(ExportTest, WorldHeightNote) {
  // 384 is the boundary: 384 gives a null note and 385 gives the note.
  for (int height : {384, 385}) {
    app_.document.volume.size = Pos{4, height, 4};
    auto json = read_json_body(app_.export_response("format=sponge").body);
    ASSERT_TRUE(json.ok());
    if (height == 384) {
      EXPECT_TRUE((*json)["worldHeightNote"].is_null());
    } else {
      EXPECT_EQ(
          (*json)["worldHeightNote"],
          "This height is above 384, which is the build height of a Minecraft 1.21 world. The file can still "
          "store it.");
    }
  }
}

TEST_F(ExportTest, SplitExportsOverHttpAndToDisk) {
  // A 96x32x96 random fill is far above one part, so the export splits into several files. The
  // name with a quote still yields a body equal to json_text's form.
  fill_random(app_.document.volume, Pos{96, 32, 96}, 7);
  std::string body = app_.export_response("split=true&name=big\"q").body;
  auto json = read_json_body(body);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(body, json_text(*json));
  const JsonValue& files = (*json)["files"];
  ASSERT_GT(files.size(), 1u);
  // nearCap is true exactly when some part's size is at least kNearCapMark.
  EXPECT_EQ((*json)["nearCap"], files.size() > 0 && [&] {
    for (const auto& f : files)
      if (f["size"].get<uint64_t>() >= kNearCapMark) return true;
    return false;
  }());
  // Each part's cells, shifted by that part's offset, are inserted into a fresh volume. The count
  // and materials of the result must match the original.
  Volume whole(app_.document.volume.size);
  for (const auto& f : files) {
    EXPECT_LE(f["size"].get<uint64_t>(), kExportPartLimit);
    auto bytes = base64_decode(f["base64"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    auto part = read_bytes(*bytes, f["name"].get<std::string>());
    ASSERT_TRUE(part.ok()) << part.error();
    auto off = f["offset"];
    // Block entities are passed over here because fill_random places none.
    part->store.for_each_cell([&](Pos p, uint32_t id, const NbtCompound*) {
      whole.store.insert(Pos{p.x + off[0].get<int>(), p.y + off[1].get<int>(), p.z + off[2].get<int>()},
                         PlacedBlock{part->store.palette()[id], std::nullopt});
    });
  }
  EXPECT_EQ(whole.store.count(), app_.document.volume.store.count());
  EXPECT_EQ(whole.store.materials(), app_.document.volume.store.materials());

  // The tool writes the parts beside the target; one existing part stops
  // the export before anything is written.
  fs::create_directories(docs_ / "parts");
  // A clash on the second part's name stops the export before any part is written. The folder
  // still holds only the planted file with its own text.
  write_text(docs_ / "parts" / "big_part02.nbt", "mine");
  JsonValue args = {{"path", "parts/big.nbt"}, {"split", true}};
  EXPECT_EQ(tool_error(args), (docs_ / "parts" / "big_part02.nbt").string() +
                                  " already exists. Pass overwrite true to replace it.");
  EXPECT_EQ(std::distance(fs::directory_iterator(docs_ / "parts"), fs::directory_iterator()), 1);
  EXPECT_EQ(read_text(docs_ / "parts" / "big_part02.nbt"), "mine");
  fs::remove(docs_ / "parts" / "big_part02.nbt");
  // Tool part names take the stem of the path rather than the HTTP name. Both number from 01 with
  // two digits, share the same offsets, and each reported size matches the file on disk.
  auto written = tool(args);
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_EQ((*written)["files"].size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const JsonValue& w = (*written)["files"][i];
    EXPECT_EQ(w["name"], fmt::format("big_part{:02}.nbt", i + 1));
    EXPECT_EQ(files[i]["name"], fmt::format("big\"q_part{:02}.nbt", i + 1));
    EXPECT_EQ(w["path"], (docs_ / "parts" / w["name"].get<std::string>()).string());
    EXPECT_EQ(w["offset"], files[i]["offset"]);
    EXPECT_EQ(fs::file_size(w["path"].get<std::string>()), w["size"].get<uint64_t>());
  }
}

TEST_F(ExportTest, ToolWritesCreatesFoldersAndReplacesOnlyWhenAsked) {
  place(0, 0, 0, "minecraft:stone");
  // The missing builds folder is created, and the reply lists name, offset, path and size.
  auto first = tool({{"path", "builds/house"}});
  ASSERT_TRUE(first.ok()) << first.error();
  Path file = docs_ / "builds" / "house.nbt";
  EXPECT_EQ(first->dump(), JsonValue({{"files", JsonValue::array({{{"name", "house.nbt"},
                                                                   {"offset", JsonValue::array({0, 0, 0})},
                                                                   {"path", file.string()},
                                                                   {"size", fs::file_size(file)}}})}})
                               .dump());
  std::string before = read_text(file);

  place(1, 0, 0, "minecraft:dirt");
  // Only the JSON boolean true permits replacing. Absent, false, the string "true" and the number
  // 1 all refuse and leave the file as it was.
  for (JsonValue overwrite : {JsonValue(), JsonValue(false), JsonValue("true"), JsonValue(1)}) {
    JsonValue args = {{"path", "builds/house.nbt"}};
    if (!overwrite.is_null()) args["overwrite"] = overwrite;
    EXPECT_EQ(tool_error(args), file.string() + " already exists. Pass overwrite true to replace it.");
    EXPECT_EQ(read_text(file), before);
  }
  ASSERT_TRUE(tool({{"path", "builds/house.nbt"}, {"overwrite", true}}).ok());
  std::string saved = read_text(file);
  // The replacement holds both blocks placed so far.
  auto back = read_bytes(std::vector<uint8_t>(saved.begin(), saved.end()), "house.nbt");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->store.count(), 2u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(docs_ / "builds"), fs::directory_iterator()), 1);

  // Formats and the extension as written.
  auto schem = tool({{"path", "house.SCHEM"}, {"format", "schem"}});
  ASSERT_TRUE(schem.ok());
  // The reported name keeps the extension's case as written.
  EXPECT_EQ((*schem)["files"][0]["name"], "house.SCHEM");
  // Without a format the extension must be .nbt.
  EXPECT_EQ(tool_error({{"path", "house.schem"}}), "export path extension .schem does not match .nbt");
  // Splitting with the litematic format still writes one file.
  auto lite = tool({{"path", "a/b"}, {"format", "litematic"}, {"split", true}});
  ASSERT_TRUE(lite.ok());
  EXPECT_TRUE(fs::is_regular_file(docs_ / "a" / "b.litematic"));
}

TEST_F(ExportTest, LinksAreNeverFollowed) {
  place(0, 0, 0, "minecraft:stone");
  // A dangling link: without overwrite it counts as something there, and its
  // target is not created.
  Path victim = tmp_.path() / "victim";
  // The link names a path that does not exist yet.
  fs::create_symlink(victim, docs_ / "trap.nbt");
  EXPECT_EQ(tool_error({{"path", "trap.nbt"}}),
            (docs_ / "trap.nbt").string() + " already exists. Pass overwrite true to replace it.");
  EXPECT_FALSE(fs::exists(victim));
  // With overwrite the link itself is replaced; the file it named is untouched.
  write_text(victim, "precious");
  ASSERT_TRUE(tool({{"path", "trap.nbt"}, {"overwrite", true}}).ok());
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(docs_ / "trap.nbt"));
  EXPECT_TRUE(fs::is_regular_file(docs_ / "trap.nbt"));
}

TEST_F(ExportTest, AFailedOverwriteKeepsTheOldFile) {
  fill_random(app_.document.volume, Pos{16, 16, 16}, 3);
  write_text(docs_ / "keep.nbt", "the old export");
  // Writes past 1000 bytes fail (as on a full disk); the signal that would
  // end the process is ignored so the write returns its error.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  // The limits are put back before any assertion, so an early return cannot leave the process with
  // the small file-size limit.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Both exports run under the limit. One replaces an existing file and one creates a new file.
  auto r = app_.export_tool({{"path", "keep.nbt"}, {"overwrite", true}});
  auto fresh = app_.export_tool({{"path", "fresh.nbt"}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().display().starts_with("io error: ")) << r.error();
  EXPECT_EQ(read_text(docs_ / "keep.nbt"), "the old export");
  ASSERT_FALSE(fresh.ok());
  EXPECT_FALSE(fs::exists(docs_ / "fresh.nbt"));  // the unfinished file is removed
  // Only keep.nbt remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(docs_), fs::directory_iterator()), 1);
}

TEST_F(ExportTest, ImportLimitAndWriterErrors) {
  // A block-entity document far above a part cannot be split.
  NbtCompound big;
  // 300000 random bytes barely compress, so this one block entity stays above the 262144-byte part
  // limit.
  std::mt19937 rng(5);
  std::vector<int8_t> noise(300000);
  for (int8_t& b : noise) b = int8_t(rng());
  big["blob"] = NbtValue(std::move(noise));
  app_.document.volume.store.insert(Pos{0, 0, 0}, PlacedBlock{BlockState("minecraft:chest"), big});
  // The HTTP route answers 400 with the same message the tool returns.
  auto reply = app_.export_response("split=true");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            json_text(error_value("block at 0,0,0 is larger than the schematic part limit (262144 bytes)")));
  EXPECT_EQ(tool_error({{"path", "x"}, {"split", true}}),
            "block at 0,0,0 is larger than the schematic part limit (262144 bytes)");
}

}  // namespace
}  // namespace brindlex
