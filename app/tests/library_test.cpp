/*
 * Tests the library record that the App keeps in its data folder (uploaded jars, jar paths, a
 * registry dump and a downloaded game jar) and the game download that feeds it. Most tests build
 * an App with `library_app`, drive it through `add_jar`, `add_jar_paths`, `load_registry` or
 * `download_vanilla`, then compare the replies, the App's fields and what `on_disk` reads back
 * from the folder. The disk-failure tests swap in a `ForwardingFs` subclass through `app.data_fs`.
 * The `Download` fixture serves a manifest, a version document, a redirect and the jar from a
 * local HTTPS server and shares the App between threads.
 */
#include "library.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "../../assets/tests/realdata.h"
#include "app.h"
#include "app_fixture.h"
#include "branding.h"
#include "jar_fixture.h"
#include "test_http_server.h"
#include "vanilla.h"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using test::body_of;
using test::read_text;
using test::TempDir;
using test::write_text;

// The library in the scratch folder (a read that fails fails the test).
LibraryFile on_disk(const Path& dir) {
  // A failed load is recorded as a test failure, and an empty `LibraryFile` is returned so the
  // caller's comparisons still run.
  auto lib = LibraryFile::load(posix_fs(), dir);
  EXPECT_TRUE(lib.ok()) << (lib ? "" : lib.error().display());
  return lib ? std::move(lib).value() : LibraryFile{};
}

// An App whose library lives in the scratch folder, writing it as a served
// App does (persistence on, no autosave needed for the library).
App library_app(const Path& dir) {
  App app = test::test_app(dir);
  // An empty registry in place of the test catalogue, so block counts here come only from what
  // each test loads: a dump of one block gives blockList 1.
  app.registry = Registry{};
  // Without this, uploads and dumps load but nothing reaches the folder, as
  // `WithoutPersistenceNothingIsWritten` shows.
  app.persistence = true;
  return app;
}

TEST(Library, ExactFileAfterARegistryUploadAndAnUpload) {
  TempDir tmp;
  App app = library_app(tmp.path());
  std::string dump = R"({"format": "brindlex-registry", "format_version": 1, "blocks": [{"id": "stone"}]})";
  auto reply = app.load_registry(dump);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"blockList":1,"ok":true})");
  // Members come in a fixed order, jars, paths, registry, vanilla, with two-space indentation;
  // vanilla is null until a game jar is downloaded.
  EXPECT_EQ(
      read_text(LibraryFile::path(tmp.path())),
      "{\n  \"jars\": [],\n  \"paths\": [],\n  \"registry\": \"registry.json\",\n  \"vanilla\": null\n}");
  // The dump is stored as the bytes that were posted, not as a re-serialized form.
  EXPECT_EQ(read_text(tmp.path() / "registry.json"), dump);

  // The percent-encoded query decodes to "My Mod (1).JAR"; the stored name turns each space and
  // parenthesis into an underscore, and since ".JAR" is not a lowercase ".jar" suffix, ".jar" is
  // appended.
  ASSERT_EQ(app.add_jar("name=My%20Mod%20(1).JAR", test::jar_with("mymod", {"gear"})).status, 200);
  EXPECT_EQ(read_text(LibraryFile::path(tmp.path())),
            "{\n"
            "  \"jars\": [\n"
            "    {\n"
            "      \"name\": \"My Mod (1).JAR\",\n"
            "      \"file\": \"jars/My_Mod__1_.JAR.jar\"\n"
            "    }\n"
            "  ],\n"
            "  \"paths\": [],\n"
            "  \"registry\": \"registry.json\",\n"
            "  \"vanilla\": null\n"
            "}");
  EXPECT_EQ(app.registry.blocks.size(), 2u);
  // Both origins are listed: the jar's block plus the dump's stone gives the 2 blocks above.
  EXPECT_EQ(app.registry.source, "jars,registry-dump");
  // The App lists the upload's display name, while the library also records the stored file.
  EXPECT_EQ(app.jars, std::vector<std::string>{"My Mod (1).JAR"});
  // Only the library's own files: no staged file is left behind.
  std::vector<std::string> names;
  // Any staged file used while writing would show up in this listing.
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"jars", "library.json", "registry.json"}));
  // The library's files are the user's alone.
  EXPECT_EQ(test::mode_of(tmp.path() / "jars"), 0700u);
  for (const char* file : {"library.json", "registry.json", "jars/My_Mod__1_.JAR.jar"})
    EXPECT_EQ(test::mode_of(tmp.path() / file), 0600u) << file;
}

TEST(Library, ReadingIsStrictAndRoundTrips) {
  LibraryFile lib;
  // Quotes and a non-ASCII name exercise the escaping in `text()`.
  lib.jars = {{"a.jar", "jars/a.jar"}, {"b \"q\" \u00e9", "jars/b.jar"}};
  lib.paths = {"/x/y.jar"};
  lib.vanilla = "/data/minecraft-1.21.1-client.jar";
  std::string text = lib.text();
  auto back = LibraryFile::parse(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, lib);
  // Parsing and writing again gives the very same text, so a load followed by a save leaves the
  // file unchanged.
  EXPECT_EQ(back->text(), text);

  struct Case {
    const char* text;
    bool good;
  };
  // Unknown members, extra members in a jar entry, trailing whitespace and the positional array
  // form [jars, paths, registry, vanilla] are accepted; duplicate keys, wrong types, a jar without
  // its file, five array slots, trailing text, empty text and truncated text are refused.
  const Case cases[] = {
      {"{}", true},
      {R"({"paths": ["p"], "other": {"deep": [1, 2]}})", true},
      {R"([[["n", "f"]], ["p"], null, "v"])", true},
      {R"([[]])", true},
      {R"({"jars": [{"name": "n", "file": "f", "extra": 1}]})", true},
      {"{} \n\t ", true},
      {R"({"jars": [{"name": "n"}]})", false},
      {R"({"jars": [{"name": "n", "file": "f", "file": "g"}]})", false},
      {R"({"paths": [], "paths": []})", false},
      {R"({"registry": 5})", false},
      {R"({"paths": "p"})", false},
      {R"({"jars": [["n"]]})", false},
      {R"([[], [], null, null, 1])", false},
      {"{} x", false},
      {"", false},
      {"[", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LibraryFile::parse(c.text).ok(), c.good) << c.text;
  // In the array form each jar is a [name, file] pair and the fourth slot is vanilla.
  auto arrays = LibraryFile::parse(R"([[["n", "f"]], ["p"], null, "v"])");
  EXPECT_EQ(arrays->jars, (std::vector<StoredJar>{{"n", "f"}}));
  EXPECT_EQ(arrays->vanilla, "v");
}

// The library's text is written out by hand; it is the JSON library's own
// two-space form of the same record, member order kept, whatever the texts
// hold (quotes, control characters, non-ASCII, bytes that are not UTF-8).
TEST(Library, TextIsTheJsonLibrarysFormOfTheRecord) {
  // The reference keeps member order with `ordered_json`; dump(2, ' ', false, replace) indents by
  // two spaces, leaves non-ASCII as raw UTF-8 and writes U+FFFD for bytes that are not UTF-8
  // instead of throwing.
  auto reference = [](const LibraryFile& lib) {
    using Ordered = nlohmann::ordered_json;
    Ordered doc = Ordered::object();
    Ordered list = Ordered::array();
    for (const StoredJar& jar : lib.jars) list.push_back(Ordered{{"name", jar.name}, {"file", jar.file}});
    doc["jars"] = list;
    doc["paths"] = lib.paths;
    doc["registry"] = lib.registry ? Ordered(*lib.registry) : Ordered(nullptr);
    doc["vanilla"] = lib.vanilla ? Ordered(*lib.vanilla) : Ordered(nullptr);
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  LibraryFile full;
  // The \xff\xfe pair is not UTF-8 and must come out as replacement characters; the backslash in
  // the file must be escaped.
  full.jars = {{"a \"q\" \u00e9\t.jar", "jars/a.jar"}, {"bad \xff\xfe.jar", "jars/b\\c.jar"}};
  // The \x01 control byte must be escaped, and an empty path must still be written as an empty
  // string.
  full.paths = {"/x/y.jar", "/\x01/z.jar", ""};
  full.registry = "registry.json";
  full.vanilla = "/data/minecraft-1.21.1-client.jar";
  LibraryFile one_each;
  one_each.jars = {{"m.jar", "jars/m.jar"}};
  one_each.paths = {"/p.jar"};
  // An empty record checks that registry and vanilla are written as null and the lists as [].
  for (const LibraryFile& lib : {LibraryFile{}, one_each, full}) EXPECT_EQ(lib.text(), reference(lib));
}

TEST(Library, StoredJarNames) {
  LibraryFile empty;
  struct Case {
    const char* upload;
    const char* stored;
  };
  // A leading dot gets a "mod-" prefix, only the last path component is kept, an empty or ".."
  // name becomes "mod.jar", and each é, two bytes in UTF-8, gives one underscore.
  const Case cases[] = {
      {"mod.jar", "mod.jar"},
      {"My Mod (1).JAR", "My_Mod__1_.JAR.jar"},
      {".hidden", "mod-.hidden.jar"},
      {"dir/create.jar", "create.jar"},
      {"dir/", "dir.jar"},
      {"..", "mod.jar"},
      {"", "mod.jar"},
      {"\u00e9t\u00e9.jar", "_t_.jar"},
      {"a.jar.jar", "a.jar.jar"},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_jar_name(c.upload, empty), c.stored) << c.upload;

  LibraryFile listed;
  listed.jars = {{"x", "jars/a.jar"}, {"y", "jars/a-2.jar"}};
  // A taken name gets the first free numbered suffix: a.jar and a-2.jar are listed, so the answer
  // is a-3.jar.
  EXPECT_EQ(stored_jar_name("a.jar", listed), "a-3.jar");
  listed.jars = {{"x", "jars/xmod.jar"}};
  EXPECT_EQ(stored_jar_name("mod.jar", listed), "mod-2.jar");  // a plain suffix test
  listed.jars.clear();
  // z.jar and z-2.jar to z-999.jar fill every numbered slot, so the name falls back to
  // "z-extra.jar".
  for (int n = 1; n <= 999; ++n)
    listed.jars.push_back(
        StoredJar{"z", n == 1 ? std::string("jars/z.jar") : fmt::format("jars/z-{}.jar", n)});
  EXPECT_EQ(stored_jar_name("z.jar", listed), "z-extra.jar");
  // "z.jar.jar" matches none of those entries, so it is kept as it is.
  EXPECT_EQ(stored_jar_name("z.jar.jar", listed), "z.jar.jar");
}

TEST(Library, UploadsUnderOneNameReplaceTheirEntry) {
  TempDir tmp;
  App app = library_app(tmp.path());
  std::string first = test::jar_with("create", {"cog"}, "1");
  std::string second = test::jar_with("create", {"cog"}, "2");
  ASSERT_EQ(app.add_jar("name=create.jar", first).status, 200);
  // The second upload finds jars/create.jar still in the folder, so it is stored as create-2.jar
  // and replaces the first entry.
  ASSERT_EQ(app.add_jar("name=create.jar", second).status, 200);
  auto lib = on_disk(tmp.path());
  EXPECT_EQ(lib.jars, (std::vector<StoredJar>{{"create.jar", "jars/create-2.jar"}}));
  EXPECT_EQ(read_text(tmp.path() / "jars" / "create.jar"), first);  // stays in the folder
  EXPECT_EQ(read_text(tmp.path() / "jars" / "create-2.jar"), second);
  // Once create.jar is no longer listed its name is free again, so this upload goes back to
  // jars/create.jar.
  ASSERT_EQ(app.add_jar("name=create.jar", first).status, 200);
  lib = on_disk(tmp.path());
  EXPECT_EQ(lib.jars, (std::vector<StoredJar>{{"create.jar", "jars/create.jar"}}));
  // The last upload loaded wins: the cog's "v" property comes from the version "1" jar.
  EXPECT_EQ(app.registry.blocks.at("create:cog").properties.at("v"), std::vector<std::string>{"1"});

  // No name: "mod.jar" both ways.
  ASSERT_EQ(app.add_jar("", test::jar_with("m", {"b"})).status, 200);
  lib = on_disk(tmp.path());
  EXPECT_EQ(lib.jars.back(), (StoredJar{"mod.jar", "jars/mod.jar"}));
  // The App lists every upload in order, four here, while the library holds one entry per name:
  // two.
  EXPECT_EQ(app.jars, (std::vector<std::string>{"create.jar", "create.jar", "create.jar", "mod.jar"}));

  // A jar that does not load changes nothing.
  auto bad = app.add_jar("name=bad.jar", "not a zip");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(body_of(bad)["error"].get<std::string>().starts_with("bad.jar is not a jar: ")) << bad.body;
  // A refused jar adds nothing to the App's list or to the library.
  EXPECT_EQ(app.jars.size(), 4u);
  EXPECT_EQ(on_disk(tmp.path()).jars.size(), 2u);

  // Nor does an empty body (what `curl --data-binary @file` sends for an
  // empty file): it is refused as a PNG is, and no 0-byte jar is kept.
  auto empty = app.add_jar("name=empty.jar", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(body_of(empty)["error"], "empty.jar is not a jar: the file is empty (0 bytes)") << empty.body;
  EXPECT_EQ(app.jars.size(), 4u);
  EXPECT_EQ(on_disk(tmp.path()).jars.size(), 2u);
  // The refused upload leaves no file behind in jars.
  EXPECT_FALSE(fs::exists(tmp.path() / "jars" / "empty.jar"));
}

TEST(Library, WithoutPersistenceNothingIsWritten) {
  TempDir tmp;
  App app = library_app(tmp.path());
  app.persistence = false;
  ASSERT_EQ(app.add_jar("name=a.jar", test::jar_with("a", {"b"})).status, 200);
  ASSERT_EQ(app.load_registry(R"({"format": "brindlex-registry", "format_version": 1})").status, 200);
  // Not even library.json or the jars folder is created.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Library, ACorruptLibraryReadsEmptyAndIsSetAsideBeforeItIsReplaced) {
  TempDir tmp;
  // A jar entry without "file" does not parse, so this library is corrupt.
  write_text(LibraryFile::path(tmp.path()), R"({"jars": [{"name": "lost.jar"}], "paths": ["/p.jar"]})");
  // A corrupt library loads without error as an empty record, so a start still runs.
  EXPECT_EQ(on_disk(tmp.path()), LibraryFile{});
  App app = library_app(tmp.path());
  ASSERT_EQ(app.add_jar("name=new.jar", test::jar_with("n", {"b"})).status, 200);
  auto lib = on_disk(tmp.path());
  EXPECT_EQ(lib.jars, (std::vector<StoredJar>{{"new.jar", "jars/new.jar"}}));
  EXPECT_TRUE(lib.paths.empty());
  // The corrupt bytes are kept verbatim beside the new library, which holds only the new entry.
  EXPECT_EQ(read_text(tmp.path() / "library.json.corrupt"),
            R"({"jars": [{"name": "lost.jar"}], "paths": ["/p.jar"]})");
}

// The disk refuses to move library.json anywhere.
class KeepsTheLibraryFs : public ForwardingFs {
 public:
  KeepsTheLibraryFs() : ForwardingFs(posix_fs()) {}
  // Every other call goes through to the real disk; only moving library.json away fails.
  FsResult<> rename(const Path& from, const Path& to) override {
    if (from.filename() == "library.json") return FsError::io_error("cannot rename: simulated");
    return ForwardingFs::rename(from, to);
  }
};

// A library that does not parse is replaced only once its bytes are set
// aside: when they cannot be, the new entry is not stored and they stay.
TEST(Library, ACorruptLibraryThatCannotBeSetAsideStays) {
  TempDir tmp;
  const std::string corrupt = R"({"jars": [{"name": "lost.jar"}]})";
  write_text(LibraryFile::path(tmp.path()), corrupt);
  KeepsTheLibraryFs disk;
  App app = library_app(tmp.path());
  app.data_fs = &disk;
  // The upload itself still succeeds and is loaded for this run.
  ASSERT_EQ(app.add_jar("name=new.jar", test::jar_with("n", {"b"})).status, 200);
  EXPECT_EQ(read_text(LibraryFile::path(tmp.path())), corrupt);
  EXPECT_FALSE(fs::exists(tmp.path() / "library.json.corrupt"));
  EXPECT_EQ(app.jars, std::vector<std::string>{"new.jar"});  // loaded for this run
}

TEST(Library, AnUnreadableLibraryIsNeverOverwritten) {
  TempDir tmp;
  // A directory where the file should be: reading fails, but not as "missing".
  fs::create_directories(LibraryFile::path(tmp.path()) / "x");
  App app = library_app(tmp.path());
  ASSERT_EQ(app.add_jar("name=a.jar", test::jar_with("a", {"b"})).status, 200);
  // The directory and its contents stay; the library is not written over it.
  EXPECT_TRUE(fs::is_directory(LibraryFile::path(tmp.path()) / "x"));
  EXPECT_EQ(app.jars, std::vector<std::string>{"a.jar"});  // loaded for this run
}

TEST(Library, JarPaths) {
  TempDir tmp;
  App app = library_app(tmp.path());
  write_text(tmp.path() / "one.jar", test::jar_with("one", {"a", "b"}));
  std::string one = (tmp.path() / "one.jar").string();

  // An empty list is a valid request: nothing loads and blockList is 0.
  EXPECT_EQ(app.add_jar_paths(R"({"paths": []})").body, R"({"blockList":0,"ok":true})");
  // A body that is not an object with a "paths" array gets this one error whatever its shape.
  for (const char* body : {R"({"paths": "x"})", "", "not json", "[1]"}) {
    auto r = app.add_jar_paths(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"expected paths","ok":false})");
  }
  // A good path, then a missing one: the first stays loaded and recorded, and
  // the catalogue shows it even though the request failed.
  JsonValue body = {{"paths", {1, one, (tmp.path() / "missing.jar").string()}}};
  auto r = app.add_jar_paths(body.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("io error: ")) << r.body;
  // Only the good path is loaded and recorded; its jar holds 2 blocks, a and b.
  EXPECT_EQ(app.jars, std::vector<std::string>{one});
  EXPECT_EQ(app.registry.blocks.size(), 2u);
  EXPECT_EQ(on_disk(tmp.path()).paths, std::vector<std::string>{one});
  // A listed path is not listed twice.
  EXPECT_EQ(app.add_jar_paths(JsonValue({{"paths", {one}}}).dump()).body, R"({"blockList":2,"ok":true})");
  EXPECT_EQ(on_disk(tmp.path()).paths, std::vector<std::string>{one});
  // An empty file is no jar, and its path is not recorded.
  write_text(tmp.path() / "empty.jar", "");
  r = app.add_jar_paths(JsonValue({{"paths", {(tmp.path() / "empty.jar").string()}}}).dump());
  // An empty file gives the same refusal as an empty upload.
  EXPECT_EQ(r.body, R"x({"error":"empty.jar is not a jar: the file is empty (0 bytes)","ok":false})x");
  EXPECT_EQ(on_disk(tmp.path()).paths, std::vector<std::string>{one});
}

// The dump that scripts/realdata_registry.sh writes from the game's data
// loads, and gives a block placed without properties the game's default
// where the stand-in jar alone gives its first variant.
TEST(Library, TheRealDataRegistryGivesTheGamesDefaults) {
  const Path dump_path = testing::realdata_registry();
  // Without the real-data dump the test is skipped, not failed.
  if (!fs::exists(dump_path)) {
    GTEST_SKIP() << "the real-data registry " << dump_path << " is absent; write it with scripts/realdata_registry.sh";
  }
  TempDir tmp;
  App app = library_app(tmp.path());
  // Places an oak log at (x, 0, 0) and reads its state back: each row of blocks_json is [x, y, z,
  // palette index], and the matching row's palette entry gives the properties.
  auto log_state = [&](int x) {
    HttpResponse placed = app.edit(fmt::format(R"({{"op":"place","x":{},"y":0,"z":0,"id":"oak_log"}})", x));
    EXPECT_EQ(placed.status, 200) << placed.body;
    JsonValue dump = JsonValue::parse(app.blocks_json().body);
    for (const JsonValue& row : dump["blocks"]) {
      if (row[0] == x) return dump["palette"][row[3].get<size_t>()]["properties"];
    }
    return JsonValue();
  };
  const Path jar = testing::realdata_jar();
  // With only the jar, a log placed without properties gets the jar's first variant, axis x.
  if (fs::exists(jar)) {
    ASSERT_EQ(app.add_jar_paths(JsonValue({{"paths", {jar.string()}}}).dump()).status, 200);
    EXPECT_EQ(log_state(0), JsonValue({{"axis", "x"}})) << "the stand-in jar alone";
  }
  HttpResponse loaded = app.load_registry(read_text(dump_path));
  ASSERT_EQ(loaded.status, 200) << loaded.body.substr(0, 300);
  // A dump of the real game holds at least 1000 blocks.
  EXPECT_GE(body_of(loaded)["blockList"].get<uint64_t>(), 1000u);
  // After the dump, a new log gets the game's default, axis y.
  EXPECT_EQ(log_state(1), JsonValue({{"axis", "y"}}));
  const BlockDef& stairs = app.registry.blocks.at("minecraft:oak_stairs");
  EXPECT_EQ(stairs.defaults, (std::map<std::string, std::string>{
                                 {"facing", "north"}, {"half", "bottom"}, {"shape", "straight"}, {"waterlogged", "false"}}));
  EXPECT_EQ(app.registry.blocks.at("minecraft:redstone_wire").defaults.at("power"), "0");
}

// The stand-in jar and the registry dump are built from one game version:
// a block of the jar that the dump does not know would keep the jar's first
// variant as its default state, without a word.
TEST(Library, EveryBlockOfTheRealDataJarIsInTheRealDataRegistry) {
  const Path jar = testing::realdata_jar();
  const Path dump_path = testing::realdata_registry();
  // Either file missing skips the test.
  if (!fs::exists(jar) || !fs::exists(dump_path)) {
    GTEST_SKIP() << "the real-data jar " << jar << " or registry " << dump_path
                 << " is absent; build them with scripts/realdata_jar.sh and scripts/realdata_registry.sh";
  }
  auto pack = assets::load_jar_path(jar);
  ASSERT_TRUE(pack.ok()) << pack.error();
  auto dump = load_registry_json(read_text(dump_path));
  ASSERT_TRUE(dump.ok()) << dump.error().display();
  const Registry from_jar = pack->registry();
  // At least 1000 blocks guards against comparing with a jar that loaded almost nothing.
  ASSERT_GT(from_jar.blocks.size(), 1000u);
  std::vector<std::string> unknown;
  for (const auto& [id, def] : from_jar.blocks) {
    if (!dump->blocks.contains(id)) unknown.push_back(id);
  }
  const size_t count = unknown.size();
  // Only the first 8 unknown ids are kept for the message; `count` keeps the full number.
  unknown.resize(std::min<size_t>(count, 8));
  EXPECT_EQ(count, 0u) << "the dump lacks " << count << " of the jar's " << from_jar.blocks.size()
                       << " blocks, such as " << fmt::format("{}", fmt::join(unknown, ", "))
                       << ": the jar and the dump are of different game versions";
}

TEST(Library, RegistryUploadKeepsTheBytesAsPosted) {
  TempDir tmp;
  App app = library_app(tmp.path());
  // The \xff byte makes the id invalid UTF-8.
  std::string dump =
      "{\"format\": \"brindlex-registry\", \"format_version\": 1, \"blocks\": [{\"id\": \"a\xff\"}]}";
  ASSERT_EQ(app.load_registry(dump).status, 200);
  // In memory the byte reads as U+FFFD and the id gains the "minecraft:" namespace.
  EXPECT_TRUE(app.registry.blocks.contains("minecraft:a\uFFFD"));
  // On disk the dump keeps the raw byte, so a restart decodes it the same way.
  EXPECT_EQ(read_text(tmp.path() / "registry.json"), dump);
  // A dump of another format is refused and leaves both the stored file and the loaded registry
  // unchanged.
  auto bad = app.load_registry(R"({"format": "other", "format_version": 1})");
  EXPECT_EQ(bad.body, R"({"error":"registry dump format must be brindlex-registry","ok":false})");
  EXPECT_EQ(read_text(tmp.path() / "registry.json"), dump);
  EXPECT_EQ(app.registry.blocks.size(), 1u);
}

// ---- The game download, against a local HTTPS server ----------------------------

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port of 0 means the server did not start.
    ASSERT_NE(server_.port(), 0);
    // The source points at the local server over HTTPS and trusts its own certificate authority.
    source_.manifest_url = server_.url("https", "/mc/game/version_manifest_v2.json");
    source_.ca_file = server_.ca_file();
    App app = library_app(data_.path());
    shared_ = share_app(std::move(app));
  }

  // Serves `jar` as the client jar of the brand's version, declared with
  // `sha1` and `size`.
  void serve(const std::string& jar, const std::string& sha1, uint64_t size, double delay = 0) {
    // The manifest lists the brand's version; its version document declares `sha1` and `size` for
    // a client URL that answers 302 to the jar's path, so the download follows a redirect.
    server_.file("client.jar", jar);
    std::string version = brand().minecraft;
    server_.file("manifest.json", R"({"latest": {}, "versions": [{"id": ")" + version + R"(", "url": ")" +
                                      server_.url("https", "/v/version.json") + R"("}]})");
    server_.file("version.json", R"({"downloads": {"client": {"sha1": ")" + sha1 + R"(", "size": )" +
                                     std::to_string(size) + R"(, "url": ")" +
                                     server_.url("https", "/redirect") + R"("}}})");
    server_.routes(R"({
      "/mc/game/version_manifest_v2.json": {"file": "manifest.json"},
      "/v/version.json": {"file": "version.json"},
      "/redirect": {"status": 302, "headers": {"Location": "/files/client.jar"}},
      "/files/client.jar": {"file": "client.jar", "delay": )" +
                   std::to_string(delay) + "}}");
  }
  static std::string sha1_of(const std::string& bytes) {
    return vanilla::sha1_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  Path client_jar() const { return data_.path() / fmt::format("minecraft-{}-client.jar", brand().minecraft); }

  test::TestHttpServer server_{/*tls=*/true};
  TempDir data_;
  VanillaSource source_;
  AppRef shared_;
};

TEST_F(Download, AGoodJarLoadsAndIsRemembered) {
  std::string jar = test::jar_with("minecraft", {"stone", "dirt", "sand"});
  // The declared digest and size match the bytes served.
  serve(jar, sha1_of(jar), jar.size());
  auto reply = App::download_vanilla(*shared_, source_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  JsonValue expected = {{"blockList", 3}, {"ok", true}, {"path", client_jar().string()}};
  EXPECT_EQ(body_of(reply), expected);
  EXPECT_EQ(read_text(client_jar()), jar);
  EXPECT_EQ(test::mode_of(client_jar()), 0600u);
  App& app = shared_->app;
  EXPECT_EQ(app.vanilla, client_jar().string());
  EXPECT_EQ(app.jars, std::vector<std::string>{client_jar().filename().string()});
  EXPECT_EQ(on_disk(data_.path()).vanilla, client_jar().string());
  // The flag is cleared once the download has ended.
  EXPECT_FALSE(app.downloading);

  // A second download replaces the first only once it has loaded: a jar that
  // does not load (though its digest matches) leaves the old one.
  std::string broken = "PK but not a zip";
  // The broken bytes are served with their own digest, so the download checks pass and only
  // loading the jar fails.
  serve(broken, sha1_of(broken), broken.size());
  auto failed = App::download_vanilla(*shared_, source_);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(read_text(client_jar()), jar);
  // Only the kept jar and library.json are in the folder: no leftover of the failed download.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_.path()), fs::directory_iterator()),
            2);  // jar, library
  // The registry still holds the three blocks of the first jar.
  EXPECT_EQ(app.registry.blocks.size(), 3u);
}

TEST_F(Download, ADigestMismatchChangesNothing) {
  std::string jar = test::jar_with("minecraft", {"stone"});
  // Forty zeros never match the digest of these bytes.
  serve(jar, std::string(40, '0'), jar.size());
  auto reply = App::download_vanilla(*shared_, source_);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"vanilla client sha1 did not match Mojang's manifest","ok":false})");
  // A mismatch writes nothing, not even a library.
  EXPECT_TRUE(fs::is_empty(data_.path()));
  EXPECT_TRUE(shared_->app.registry.blocks.empty());
  EXPECT_FALSE(shared_->app.vanilla.has_value());
}

TEST_F(Download, AnOversizedBodyIsRefused) {
  // Declared 100 bytes; the body is past the declared size plus the margin.
  std::string jar(kDownloadJarMargin + 200, 'x');
  serve(jar, sha1_of(jar), 100);
  auto reply = App::download_vanilla(*shared_, source_);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply)["error"],
            fmt::format("the response is larger than {} bytes", 100 + kDownloadJarMargin));
  EXPECT_TRUE(fs::is_empty(data_.path()));
}

TEST_F(Download, DocumentErrorsAndAVersionNotListed) {
  std::string jar = test::jar_with("minecraft", {"stone"});
  serve(jar, sha1_of(jar), jar.size());
  // A manifest whose only version is "0.1" lacks the brand's version.
  server_.file("manifest.json", R"({"versions": [{"id": "0.1", "url": "u"}]})");
  auto reply = App::download_vanilla(*shared_, source_);
  EXPECT_EQ(body_of(reply)["error"],
            fmt::format("Minecraft {} is not in the version manifest", brand().minecraft));
  // A body that is not JSON gives an error prefixed "version manifest: ".
  server_.file("manifest.json", "<html>error page</html>");
  reply = App::download_vanilla(*shared_, source_);
  EXPECT_TRUE(body_of(reply)["error"].get<std::string>().starts_with("version manifest: ")) << reply.body;

  // Only https: a plain address is not fetched.
  VanillaSource plain = source_;
  // The same server on a plain http address is refused before any fetch.
  plain.manifest_url = server_.url("http", "/mc/game/version_manifest_v2.json");
  reply = App::download_vanilla(*shared_, plain);
  EXPECT_EQ(body_of(reply)["error"], "only https addresses are used, not " + plain.manifest_url);
  EXPECT_TRUE(fs::is_empty(data_.path()));
}

TEST_F(Download, TheAppLockIsFreeWhileTheJarArrivesAndOneDownloadRunsAtATime) {
  std::string jar = test::jar_with("minecraft", {"stone"});
  serve(jar, sha1_of(jar), jar.size(), /*delay=*/1.0);
  HttpResponse first;
  std::thread downloader([&] { first = App::download_vanilla(*shared_, source_); });
  // Wait until the download has begun.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(shared_->lock);
      if (shared_->app.downloading) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The timer starts after the wait, so it measures only this lock.
  auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(shared_->lock);
    EXPECT_TRUE(shared_->app.downloading);
  }
  // The lock is free within 200 ms even though the jar is still held back, so the download does
  // not keep the App lock while the jar arrives.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  auto second = App::download_vanilla(*shared_, source_);
  // While a download runs, another is refused with 409 rather than queued.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"the game download is already running","ok":false})");
  downloader.join();
  // The first download still completes after the refused one.
  EXPECT_EQ(first.status, 200) << first.body;
}

}  // namespace
}  // namespace brindlex
