#include "lifecycle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>

#include "alloc_fault.h"
#include "app.h"
#include "app_fixture.h"
#include "autosave.h"
#include "formats/formats.h"
#include "jar_fixture.h"
#include "platform/text.h"
#include "size_estimate.h"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using test::body_of;
using test::place;
using test::read_text;
using test::TempDir;
using test::write_text;

// Every placed block by position, to compare builds exactly.
std::map<std::tuple<int, int, int>, std::string> blocks_of(const Volume& v) {
  std::map<std::tuple<int, int, int>, std::string> out;
  v.store.for_each_cell([&](Pos p, uint32_t id, const NbtCompound*) {
    out[{p.x, p.y, p.z}] = v.store.palette()[id].palette_string();
  });
  return out;
}

// A schematic file of a build: `blocks` of `id` along x from the origin.
std::string schematic(SchematicFormat format, Pos size, int blocks, const std::string& id,
                      const std::string& name = "") {
  Volume v(size);
  v.metadata.name = name;
  for (int i = 0; i < blocks; ++i)
    v.store.insert(Pos{i % size.x, i / size.x, 0}, PlacedBlock{BlockState(id), {}});
  auto bytes = write_as(v, format);
  EXPECT_TRUE(bytes.ok());
  return std::string(bytes->begin(), bytes->end());
}

// A replacement as the front end runs it.
template <class Begin>
HttpResponse replace(const AppRef& shared, Begin&& begin) {
  return replace_document(shared, std::forward<Begin>(begin), test::kTestWait);
}

// A server start on `dir`: a fresh App, persistence enabled (on `fs`), the
// test catalogue for later edits, shared.
AppRef start(const Path& dir, FileSystem& fs = posix_fs()) {
  App app("test-token");
  app.data_dir = dir;
  app.enable_persistence(fs);
  if (app.registry.blocks.empty()) app.registry = test::test_registry();
  return share_app(std::move(app));
}

// ---- New, open, adopt ----------------------------------------------------------

TEST(Lifecycle, NewBuilds) {
  TempDir tmp;
  App app = test::test_app(tmp.path());
  ASSERT_TRUE(app.apply_edit("place", {{"x", 1}, {"y", 1}, {"z", 1}, {"id", "stone"}}).ok());
  app.warning = "old news";

  // A refused axis changes nothing.
  auto refused = app.begin_new(R"({"x": 0})");
  EXPECT_EQ(std::get<HttpResponse>(refused).status, 400);
  EXPECT_EQ(std::get<HttpResponse>(refused).body,
            R"({"error":"size must be a whole number of at least 1","ok":false})");
  EXPECT_EQ(app.document.volume.store.count(), 1u);
  EXPECT_TRUE(app.document.can_undo());
  EXPECT_EQ(app.epoch, 0u);

  for (const char* body : {"", "not json", "[1, 2]", "{}", R"({"name": 5})"}) {
    auto done = app.begin_new(body);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(done));  // persistence off: the final reply
    EXPECT_EQ(std::get<HttpResponse>(done).status, 200);
    EXPECT_EQ(app.document.volume.size, (Pos{16, 16, 16}));
    EXPECT_EQ(app.document.volume.metadata.name, "Untitled build");
    EXPECT_EQ(app.document.volume.store.count(), 0u);
    EXPECT_FALSE(app.document.can_undo());
    EXPECT_FALSE(app.warning.has_value());
  }
  EXPECT_EQ(app.epoch, 5u);
  EXPECT_EQ(app.gate.epoch(), 5u);

  ASSERT_TRUE(
      std::holds_alternative<HttpResponse>(app.begin_new(R"({"x": 40, "y": 2, "z": 3, "name": ""})")));
  EXPECT_EQ(app.document.volume.size, (Pos{40, 2, 3}));
  EXPECT_EQ(app.document.volume.metadata.name, "");

  JsonValue long_name = {{"name", std::string(5000, 'n')}};
  (void)app.begin_new(long_name.dump());
  EXPECT_EQ(app.document.volume.metadata.name, std::string(4096, 'n'));
  JsonValue straddle = {{"name", std::string(4095, 'n') + "\u00e9tage"}};
  (void)app.begin_new(straddle.dump());
  EXPECT_EQ(app.document.volume.metadata.name, std::string(4095, 'n'));
  EXPECT_EQ(clip_label(std::string(4094, 'n') + "\u20ac"), std::string(4094, 'n'));
  EXPECT_EQ(clip_label("short"), "short");
}

TEST(Lifecycle, OpenedFiles) {
  TempDir tmp;
  App app = test::test_app(tmp.path());
  std::string create = schematic(SchematicFormat::Create, {8, 8, 8}, 5, "minecraft:stone");
  auto opened = app.begin_open("", create);
  ASSERT_EQ(std::get<HttpResponse>(opened).status, 200) << std::get<HttpResponse>(opened).body;
  EXPECT_EQ(app.document.volume.metadata.name, "build");
  EXPECT_EQ(app.document.volume.store.count(), 5u);
  EXPECT_EQ(app.document.volume.store.dirty().size(), app.document.volume.store.chunks().size());
  EXPECT_EQ(app.epoch, 1u);

  std::string sponge = schematic(SchematicFormat::Sponge, {4, 4, 4}, 3, "minecraft:dirt");
  ASSERT_EQ(std::get<HttpResponse>(app.begin_open("name=castle.schem", sponge)).status, 200);
  EXPECT_EQ(app.document.volume.metadata.name, "castle");
  EXPECT_EQ(app.document.volume.size, (Pos{4, 4, 4}));
  ASSERT_EQ(std::get<HttpResponse>(
                app.begin_open("name=dir%2Fkeep.schem",
                               schematic(SchematicFormat::Sponge, {4, 4, 4}, 1, "minecraft:dirt", "Tower")))
                .status,
            200);
  EXPECT_EQ(app.document.volume.metadata.name, "Tower");

  // A file that does not read changes nothing.
  app.warning = "kept";
  auto bad = app.begin_open("name=x.nbt", "garbage");
  EXPECT_EQ(std::get<HttpResponse>(bad).status, 400);
  EXPECT_EQ(app.document.volume.metadata.name, "Tower");
  EXPECT_EQ(app.warning, "kept");
  EXPECT_EQ(app.epoch, 3u);
}

TEST(Lifecycle, OpenedBuildsSurviveARestartExactly) {
  TempDir tmp;
  std::string a = schematic(SchematicFormat::Create, {32, 16, 16}, 300, "minecraft:stone");
  std::string b = schematic(SchematicFormat::Create, {16, 16, 16}, 20, "minecraft:dirt");

  AppRef app = start(tmp.path());
  auto reply = replace(app, [&](App& x) { return x.begin_open("name=a.nbt", a); });
  ASSERT_EQ(reply.status, 200) << reply.body;
  test::drop_app(app);
  app = start(tmp.path());
  EXPECT_EQ(app->app.document.volume.metadata.name, "a");
  EXPECT_EQ(app->app.document.volume.store.count(), 300u);
  EXPECT_FALSE(app->app.warning.has_value());

  ASSERT_EQ(replace(app, [&](App& x) { return x.begin_open("name=a.nbt", a); }).status, 200);
  ASSERT_EQ(replace(app, [&](App& x) { return x.begin_open("name=b.nbt", b); }).status, 200);
  auto expected = blocks_of(app->app.document.volume);
  test::drop_app(app);
  app = start(tmp.path());
  EXPECT_EQ(app->app.document.volume.size, (Pos{16, 16, 16}));
  EXPECT_EQ(blocks_of(app->app.document.volume), expected);
  EXPECT_EQ(app->app.document.volume.metadata.name, "b");
  test::drop_app(app);
}

// A build that comes in without dirty marks (here: restored elsewhere) still
// replaces the saved one whole: none of the old build's chunk files is taken
// for its chunks of the same keys.
TEST(Lifecycle, AnAdoptedBuildIsSavedWhole) {
  TempDir tmp, other;
  {
    AppRef app = start(other.path());
    ASSERT_EQ(test::edit(*app, place(0, 0, 0, "dirt")).durability, Durability::Durable);
    ASSERT_EQ(test::edit(*app, place(1, 0, 0, "dirt")).durability, Durability::Durable);
    test::drop_app(app);
  }
  auto clean = test::reload(other.path());
  ASSERT_TRUE(clean.ok());
  ASSERT_TRUE(clean->store.dirty().empty());

  AppRef app = start(tmp.path());
  ASSERT_EQ(test::edit(*app, place(0, 0, 0, "stone")).durability, Durability::Durable);
  ASSERT_EQ(test::edit(*app, place(5, 5, 5, "sand")).durability, Durability::Durable);
  auto expected = blocks_of(*clean);
  HttpResponse reply = replace(app, [&](App& x) {
    x.adopt_volume(std::move(clean).value());
    return x.queue_publish();
  });
  ASSERT_EQ(reply.status, 200) << reply.body;
  test::drop_app(app);
  auto saved = test::reload(tmp.path());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(blocks_of(*saved), expected);
}

// ---- Resize and estimate ---------------------------------------------------------

TEST(Lifecycle, ResizeAsksBeforeItCuts) {
  TempDir tmp;
  App app = test::test_app(tmp.path());
  for (int x : {1, 10, 12})
    ASSERT_TRUE(app.apply_edit("place", {{"x", x}, {"y", 0}, {"z", 0}, {"id", "stone"}}).ok());
  uint64_t revision = app.document.revision();

  for (const char* confirm : {"", R"(, "confirm": "true")", R"(, "confirm": 1)", R"(, "confirm": false)"}) {
    auto reply = app.resize_document(fmt::format(R"({{"x": 8, "y": 16, "z": 16{}}})", confirm));
    ASSERT_EQ(reply.status, 200);
    JsonValue j = body_of(reply);
    EXPECT_EQ(j["needsConfirm"], true) << confirm;
    EXPECT_EQ(j["removed"], 2);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["estimate"]["cells"], 8 * 16 * 16);
    EXPECT_EQ(j["estimate"]["ok"], true);
    EXPECT_EQ(app.document.volume.size, (Pos{16, 16, 16}));
    EXPECT_EQ(app.document.revision(), revision);
  }
  auto cut = body_of(app.resize_document(R"({"x": 8, "confirm": true})"));
  EXPECT_EQ(cut["needsConfirm"], false);
  EXPECT_EQ(cut["removed"], 2);
  EXPECT_EQ(cut["blockCount"], 1);
  EXPECT_EQ(app.document.volume.size, (Pos{8, 16, 16}));
  EXPECT_EQ(app.document.volume.store.count(), 1u);

  auto grow = body_of(app.resize_document(R"({"x": 20, "y": 20, "z": 20})"));
  EXPECT_EQ(grow["needsConfirm"], false);
  EXPECT_EQ(grow["removed"], 0);
  EXPECT_EQ(app.document.volume.size, (Pos{20, 20, 20}));

  auto refused = app.resize_document(R"({"x": 600000})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["error"], axis_limit_note());
  EXPECT_EQ(app.document.volume.size, (Pos{20, 20, 20}));
}

TEST(Lifecycle, ResizeIsDurable) {
  TempDir tmp;
  AppRef app = start(tmp.path());
  ASSERT_EQ(test::edit(*app, place(12, 0, 0)).durability, Durability::Durable);
  auto done = test::publish(*app, [](App& a) { return a.resize_document(R"({"x": 8, "confirm": true})"); });
  ASSERT_EQ(done.reply.status, 200);
  EXPECT_EQ(done.durability, Durability::Durable);
  test::drop_app(app);
  auto saved = test::reload(tmp.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->size, (Pos{8, 16, 16}));
  EXPECT_EQ(saved->store.count(), 0u);
}

TEST(Lifecycle, EstimateParameters) {
  TempDir tmp;
  App app = test::test_app(tmp.path());
  auto warns = [&](const std::string& size, const std::string& extra) {
    auto reply = app.size_estimate(fmt::format(R"({{{}{}}})", size, extra));
    EXPECT_EQ(reply.status, 200);
    return body_of(reply)["warns"].get<bool>();
  };
  const std::string wide = R"("x": 600, "y": 1, "z": 1)";
  EXPECT_TRUE(warns(wide, ""));
  EXPECT_FALSE(warns(wide, R"(, "warnAxis": 1000)"));
  EXPECT_TRUE(warns(wide, R"(, "warnAxis": 1000.0)"));
  EXPECT_TRUE(warns(wide, R"(, "warnAxis": 1.5)"));
  EXPECT_TRUE(warns(wide, R"(, "warnAxis": "1000")"));
  EXPECT_FALSE(warns(wide, R"(, "warnAxis": 4294968296)"));          // low 32 bits: 1000
  EXPECT_TRUE(warns(wide, R"(, "warnAxis": -1)"));                   // negative as 32 bits: the default
  EXPECT_TRUE(warns(wide, R"(, "warnAxis": 9223372036855776808)"));  // past the signed range
  const std::string small = R"("x": 16, "y": 16, "z": 16)";
  EXPECT_FALSE(warns(small, ""));
  EXPECT_TRUE(warns(small, R"(, "warnCells": 1000)"));
  EXPECT_FALSE(warns(small, R"(, "warnCells": -1)"));
  EXPECT_FALSE(warns(small, R"(, "warnCells": 1e3)"));

  auto bad = app.size_estimate(R"({"y": -2})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"size must be a whole number of at least 1","ok":false})");
  JsonValue est = body_of(app.size_estimate("{}"));
  for (const char* key :
       {"blockCap", "blocksThatDoNotFit", "blocksThatFit", "cells", "emptyBytes", "hardError", "meshBytes",
        "notes", "ok", "solidIndexBytes", "viewBlocks", "warns"}) {
    EXPECT_TRUE(est.contains(key)) << key;
  }
  EXPECT_EQ(est.size(), 12u);
}

// ---- Start-up restore ----------------------------------------------------------------

TEST(Restore, NothingSavedGivesAnEmptyBuildAndNoWarning) {
  TempDir tmp;
  AppRef app = start(tmp.path());
  EXPECT_EQ(app->app.document.volume.size, (Pos{16, 16, 16}));
  EXPECT_EQ(app->app.document.volume.store.count(), 0u);
  EXPECT_FALSE(app->app.warning.has_value());
  EXPECT_TRUE(app->app.persistence);
  EXPECT_TRUE(app->app.jars.empty());
  test::drop_app(app);
}

TEST(Restore, TheLibraryLoadsInItsOrder) {
  TempDir tmp;
  Path dir = tmp.path();
  fs::create_directories(dir / "jars");
  write_text(dir / "jars" / "up.jar", test::jar_with("minecraft", {"stone", "up_only"}, "stored"));
  write_text(dir / "path.jar", test::jar_with("minecraft", {"stone", "path_only"}, "path"));
  write_text(dir / "client.jar", test::jar_with("minecraft", {"stone", "dirt"}, "vanilla"));
  write_text(dir / "registry.json",
             "{\"format\": \"brindlex-registry\", \"format_version\": 1, \"blocks\": "
             "[{\"id\": \"dump\xff\"}, {\"id\": \"dirt\", \"properties\": [{\"name\": \"v\", "
             "\"values\": [\"dump\"]}]}]}");
  LibraryFile lib;
  lib.jars = {{"gone.jar", "jars/gone.jar"}, {"up.jar", "jars/up.jar"}};
  lib.paths = {(dir / "missing.jar").string(), (dir / "path.jar").string(), (dir / "jars").string()};
  lib.registry = "registry.json";
  lib.vanilla = (dir / "client.jar").string();
  ASSERT_TRUE(lib.save(posix_fs(), dir).ok());

  AppRef app = start(dir);
  App& a = app->app;
  EXPECT_EQ(a.jars,
            (std::vector<std::string>{"up.jar", (dir / "path.jar").string(), (dir / "client.jar").string()}));
  EXPECT_EQ(a.vanilla, (dir / "client.jar").string());
  // The client jar is merged last and wins; the dump overlays every jar.
  EXPECT_EQ(a.registry.blocks.at("minecraft:stone").properties.at("v"), std::vector<std::string>{"vanilla"});
  EXPECT_EQ(a.registry.blocks.at("minecraft:dirt").properties.at("v"), std::vector<std::string>{"dump"});
  EXPECT_TRUE(a.registry.blocks.contains("minecraft:up_only"));
  EXPECT_TRUE(a.registry.blocks.contains("minecraft:path_only"));
  // A dump taken with replacement characters at upload loads again the same way.
  EXPECT_TRUE(a.registry.blocks.contains("minecraft:dump\uFFFD"));
  EXPECT_EQ(a.registry.source, "jars,registry-dump");
  EXPECT_FALSE(a.warning.has_value());  // skipped entries leave no trace
  test::drop_app(app);
}

TEST(Restore, TheLastBuildComesBackAndKeepsSaving) {
  TempDir tmp;
  AppRef app = start(tmp.path());
  ASSERT_EQ(test::edit(*app, place(3, 4, 5)).durability, Durability::Durable);
  test::drop_app(app);
  app = start(tmp.path());
  EXPECT_TRUE(app->app.document.volume.get({3, 4, 5}).has_value());
  EXPECT_EQ(app->app.epoch, 1u);
  EXPECT_FALSE(app->app.document.can_undo());
  ASSERT_EQ(test::edit(*app, place(6, 0, 0, "dirt")).durability, Durability::Durable);
  test::drop_app(app);
  app = start(tmp.path());
  EXPECT_EQ(app->app.document.volume.store.count(), 2u);
  test::drop_app(app);
}

// An autosave folder whose one generation, g7, cannot be read, with or
// without the pointer naming it.
void unreadable_save(const Path& root, bool with_current = true) {
  fs::create_directories(root / "g7" / "chunks");
  write_text(root / "g7" / "meta.bin", "not a meta record");
  if (with_current) write_text(root / "current", "7\n");
}

// A save whose generation cannot be read goes aside as a whole folder, with
// its pointer when it had one, whether or not "current" names it.
TEST(Restore, AnUnreadableSaveIsSetAsideAndSaid) {
  for (bool with_current : {true, false}) {
    TempDir tmp;
    Path root = tmp.path() / "autosave";
    unreadable_save(root, with_current);

    AppRef app = start(tmp.path());
    App& a = app->app;
    EXPECT_EQ(a.document.volume.store.count(), 0u);
    ASSERT_TRUE(a.warning.has_value());
    Path kept = tmp.path() / "autosave.corrupt";
    EXPECT_TRUE(a.warning->starts_with("The last autosave could not be read (")) << *a.warning;
    EXPECT_TRUE(a.warning->ends_with(") and was kept as autosave.corrupt. This build started empty."))
        << *a.warning;
    EXPECT_TRUE(fs::is_regular_file(kept / "g7" / "meta.bin"));
    EXPECT_EQ(fs::exists(kept / "current"), with_current);
    EXPECT_FALSE(fs::exists(root / "g7"));

    // Saving goes on in a readable store.
    ASSERT_EQ(test::edit(*app, place(1, 1, 1)).durability, Durability::Durable);
    test::drop_app(app);
    app = start(tmp.path());
    EXPECT_EQ(app->app.document.volume.store.count(), 1u);
    EXPECT_FALSE(app->app.warning.has_value());
    test::drop_app(app);
  }
}

// A generation that cannot be read beside a readable one: the start
// restores the readable one and says where the other was kept, inside the
// folder, and saving goes on without ever taking it away. A folder left
// with nothing but such set-aside generations holds no save to restore: a
// start there begins empty and quietly, as in an empty folder, and leaves
// them where the warning said they are.
TEST(Restore, AnUnreadableGenerationIsKeptBesideTheRestoredOne) {
  TempDir tmp;
  Path root = tmp.path() / "autosave";
  AppRef app = start(tmp.path());
  auto two_chunks = [](App& a) {
    EXPECT_TRUE(a.document.resize(Pos{32, 16, 16}).ok());
    EXPECT_TRUE(a.apply_edit("place", {{"x", 17}, {"y", 0}, {"z", 0}, {"id", "stone"}}).ok());
    a.autosave();
    return HttpResponse::json(200, a.document_json());
  };
  ASSERT_EQ(test::publish(*app, two_chunks).durability, Durability::Durable);
  ASSERT_EQ(test::edit(*app, place(1, 1, 1)).durability, Durability::Durable);
  auto restored = blocks_of(app->app.document.volume);
  ASSERT_EQ(test::edit(*app, place(2, 1, 1)).durability, Durability::Durable);  // a delta
  test::drop_app(app);
  uint64_t damaged = std::stoull(read_text(root / "current"));
  uint64_t fallback = std::stoull(read_text(generation_dir(root, damaged) / "parent"));
  write_text(generation_dir(root, damaged) / "meta.bin", "not a meta record");
  std::string kept = fmt::format("g{}.corrupt", damaged);

  app = start(tmp.path());
  EXPECT_EQ(blocks_of(app->app.document.volume), restored);
  ASSERT_TRUE(app->app.warning.has_value());
  EXPECT_TRUE(app->app.warning->ends_with(fmt::format(
      " Restored generation {}. Its files were kept in the autosave folder as {}.", fallback, kept)))
      << *app->app.warning;
  ASSERT_EQ(test::edit(*app, place(3, 1, 1)).durability, Durability::Durable);
  auto edited = blocks_of(app->app.document.volume);
  test::drop_app(app);
  app = start(tmp.path());
  EXPECT_EQ(blocks_of(app->app.document.volume), edited);
  EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
  test::drop_app(app);
  EXPECT_EQ(read_text(root / kept / "meta.bin"), "not a meta record");

  for (const std::string& name : test::names_in(root)) {
    if (name != kept) fs::remove_all(root / name);
  }
  app = start(tmp.path());
  EXPECT_EQ(app->app.document.volume.store.count(), 0u);
  EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
  ASSERT_EQ(test::edit(*app, place(4, 1, 1)).durability, Durability::Durable);
  test::drop_app(app);
  EXPECT_EQ(read_text(root / kept / "meta.bin"), "not a meta record");
  EXPECT_FALSE(fs::exists(tmp.path() / "autosave.corrupt"));
  auto now = test::reload(tmp.path());
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_EQ(now->store.count(), 1u);
}

// Damage from outside the program (a file-system repair, a partial copy or
// restore) to what the pointer's chain names: whatever state a generation
// of it is in, none is deleted. Each case is a build of six edits, one
// chunk and one generation each, then the damage, a start, an edit, upkeep
// to its end and a second start. Every chunk file a damaged generation held
// stays byte for byte in a set-aside copy, the start restores the newest
// readable generation (or, when none is, starts empty with the whole folder
// set aside), and nothing is set aside twice.
TEST(Restore, NothingThePointersChainNamesIsDeleted) {
  using Blocks = std::map<std::tuple<int, int, int>, std::string>;
  struct Saved {
    std::vector<uint64_t> gens;  // the generation of each edit, oldest first
    std::map<uint64_t, Blocks> builds;
  };
  enum class Ends { Restores, StartsEmpty };
  struct Case {
    const char* name;
    bool full;  // the chain ends in a full generation (a replacement)
    // Damages the saved chain; the generations it damaged, and the one
    // whose build the start must restore.
    std::function<std::pair<std::vector<uint64_t>, uint64_t>(const Path& root, const Saved&)> damage;
    Ends ends;
  };
  auto meta_of = [](const Path& root, uint64_t g) { return generation_dir(root, g) / "meta.bin"; };
  auto back = [](const Saved& s, size_t i) { return s.gens[s.gens.size() - 1 - i]; };
  const Case cases[] = {
      {"two damaged metas in a row", false,
       [&](const Path& root, const Saved& s) {
         write_text(meta_of(root, back(s, 0)), "not a meta record");
         write_text(meta_of(root, back(s, 1)), "not one either");
         return std::pair{std::vector{back(s, 0), back(s, 1)}, back(s, 2)};
       },
       Ends::Restores},
      {"the pointed delta without meta.bin", false,
       [&](const Path& root, const Saved& s) {
         fs::remove(meta_of(root, back(s, 0)));
         return std::pair{std::vector{back(s, 0)}, back(s, 1)};
       },
       Ends::Restores},
      {"the pointed full generation without meta.bin", true,
       [&](const Path& root, const Saved& s) {
         fs::remove(meta_of(root, back(s, 0)));
         return std::pair{std::vector{back(s, 0)}, uint64_t(0)};
       },
       Ends::StartsEmpty},
      {"a generation in the middle without meta.bin", false,
       [&](const Path& root, const Saved& s) {
         fs::remove(meta_of(root, back(s, 2)));
         return std::pair{std::vector{back(s, 0), back(s, 1), back(s, 2)}, back(s, 3)};
       },
       Ends::Restores},
      {"a loop of two generations", false,
       [&](const Path& root, const Saved& s) {
         write_text(generation_dir(root, back(s, 1)) / "parent", fmt::format("{}\n", back(s, 0)));
         return std::pair{std::vector{back(s, 0), back(s, 1)}, back(s, 2)};
       },
       Ends::Restores},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Path root = tmp.path() / "autosave";
    AppRef app = start(tmp.path());
    auto upkeep_to_the_end = [&] {
      std::lock_guard<std::mutex> guard(app->app.store->lock);
      for (int i = 0; i < 100000 && app->app.store->autosave.upkeep() != UpkeepLeft::No; ++i) {
      }
    };
    Saved saved;
    auto note = [&] {
      uint64_t g = std::stoull(read_text(root / "current"));
      saved.gens.push_back(g);
      saved.builds[g] = blocks_of(app->app.document.volume);
    };
    ASSERT_EQ(test::publish(*app,
                            [](App& a) {
                              EXPECT_TRUE(a.document.resize(Pos{96, 16, 16}).ok());
                              a.autosave();
                              return HttpResponse::json(200, a.document_json());
                            })
                  .durability,
              Durability::Durable);
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(test::edit(*app, place(i * 16 + 1, 1, 1)).durability, Durability::Durable);
      note();
    }
    if (c.full) {
      // The six edits in one full generation, the chain behind it gone.
      auto bytes = write_as(app->app.document.volume, SchematicFormat::Create);
      ASSERT_TRUE(bytes.ok());
      std::string file(bytes->begin(), bytes->end());
      ASSERT_EQ(replace(app, [&](App& a) { return a.begin_open("name=build.nbt", file); }).status, 200);
      upkeep_to_the_end();
      note();
      ASSERT_FALSE(fs::exists(generation_dir(root, back(saved, 0)) / "parent"));
      ASSERT_FALSE(fs::exists(generation_dir(root, back(saved, 1))));
    }
    test::drop_app(app);

    auto [damaged, restored] = c.damage(root, saved);
    // Every file the damaged generations held, with its bytes.
    std::map<std::string, std::string> held;
    for (uint64_t g : damaged) {
      for (const auto& e : fs::recursive_directory_iterator(generation_dir(root, g))) {
        if (e.is_regular_file()) held[e.path().lexically_relative(root).string()] = read_text(e.path());
      }
    }
    ASSERT_FALSE(held.empty());

    app = start(tmp.path());
    ASSERT_TRUE(app->app.warning.has_value());
    if (c.ends == Ends::Restores) {
      EXPECT_EQ(blocks_of(app->app.document.volume), saved.builds[restored]) << *app->app.warning;
      EXPECT_EQ(read_text(root / "current"), fmt::format("{}\n", restored));
      for (uint64_t g : damaged) {
        EXPECT_NE(app->app.start_notices.end(),
                  std::find_if(app->app.start_notices.begin(), app->app.start_notices.end(),
                               [&](const std::string& n) {
                                 return n.starts_with(fmt::format("Autosave generation {} ", g)) &&
                                        n.ends_with(fmt::format(
                                            "Its files were kept in the autosave folder as g{}.corrupt.", g));
                               }))
            << g << ": " << fmt::format("{}", fmt::join(app->app.start_notices, " | "));
      }
    } else {
      EXPECT_EQ(app->app.document.volume.store.count(), 0u);
      EXPECT_EQ(
          *app->app.warning,
          "The last autosave could not be read (no autosave) and was kept as autosave.corrupt. This build "
          "started empty.");
    }
    ASSERT_EQ(test::edit(*app, place(5, 5, 5)).durability, Durability::Durable);
    Blocks edited = blocks_of(app->app.document.volume);
    upkeep_to_the_end();
    test::drop_app(app);
    app = start(tmp.path());
    EXPECT_EQ(blocks_of(app->app.document.volume), edited);
    EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
    upkeep_to_the_end();
    test::drop_app(app);

    // Where the files went: into "g{N}.corrupt" inside the folder, or with
    // the whole folder; each under one name.
    Path aside_root = c.ends == Ends::Restores ? root : tmp.path() / "autosave.corrupt";
    std::vector<std::string> aside;
    for (const std::string& name : test::names_in(aside_root))
      if (name.find("corrupt") != std::string::npos) aside.push_back(name);
    std::vector<std::string> want;
    if (c.ends == Ends::Restores)
      for (uint64_t g : damaged) want.push_back(fmt::format("g{}.corrupt", g));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(aside, want);
    for (const auto& [path, bytes] : held) {
      Path now = aside_root / path;
      if (c.ends == Ends::Restores) {
        std::string first = Path(path).begin()->string();
        now = aside_root / (first + ".corrupt") / Path(path).lexically_relative(first);
      }
      EXPECT_TRUE(fs::exists(now) && read_text(now) == bytes) << path << " is not kept as " << now;
    }
  }
}

// The disk fails to examine, list or read chosen paths (and, counted apart,
// to flush chosen folders), each a number of times, then answers again.
class FlakyFs : public ForwardingFs {
 public:
  explicit FlakyFs(std::map<Path, int> failures, std::map<Path, int> flushes = {})
      : ForwardingFs(posix_fs()), failures_(std::move(failures)), flushes_(std::move(flushes)) {}
  FsResult<std::vector<uint8_t>> read_file(const Path& p, uint64_t max) override {
    if (fails(p)) return eio("read", p);
    return ForwardingFs::read_file(p, max);
  }
  FsResult<FileStat> stat(const Path& p) override {
    if (fails(p)) return eio("examine", p);
    return ForwardingFs::stat(p);
  }
  FsResult<std::vector<DirEntry>> list(const Path& p, bool with_times) override {
    if (fails(p)) return eio("list", p);
    return ForwardingFs::list(p, with_times);
  }
  FsResult<std::unique_ptr<FileLock>> lock_exclusive(const Path& p) override {
    if (fails(p)) return eio("lock", p);
    return ForwardingFs::lock_exclusive(p);
  }
  FsResult<> sync_dir(const Path& p) override {
    if (fails(p, flushes_)) return eio("flush", p);
    return ForwardingFs::sync_dir(p);
  }

 private:
  bool fails(const Path& p) { return fails(p, failures_); }
  bool fails(const Path& p, std::map<Path, int>& counts) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = counts.find(p);
    if (it == counts.end() || it->second == 0) return false;
    --it->second;
    return true;
  }
  static FsError eio(std::string_view op, const Path& p) {
    return FsError::io_error(fmt::format("cannot {} {}: Input/output error", op, p.string()));
  }

  std::mutex lock_;
  std::map<Path, int> failures_;
  std::map<Path, int> flushes_;
};

// A start whose load kept failing on a disk error: the build started empty
// and the whole folder went aside. `edits` edits made now survive a
// restart, and the folder set aside loads every block `saved` as an
// autosave of its own.
void expect_set_aside_whole(AppRef& app, const Path& dir,
                            const std::map<std::tuple<int, int, int>, std::string>& saved, int edits) {
  EXPECT_EQ(app->app.document.volume.store.count(), 0u);
  ASSERT_TRUE(app->app.warning.has_value());
  EXPECT_TRUE(
      app->app.warning->ends_with("Input/output error) and was kept as autosave.corrupt. This "
                                  "build started empty."))
      << *app->app.warning;
  for (int i = 0; i < edits; ++i)
    ASSERT_EQ(test::edit(*app, place(5 + i, 5, 5)).durability, Durability::Durable);
  test::drop_app(app);
  auto now = test::reload(dir);
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_EQ(now->store.count(), uint64_t(edits));
  auto kept = Autosave::open(posix_fs(), dir / "autosave.corrupt");
  ASSERT_TRUE(kept.ok()) << kept.error();
  auto loaded = kept->load_latest();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(blocks_of(loaded->volume), saved);
  EXPECT_TRUE(loaded->notices.empty());
}

// A chain of 30 generations whose disk fails at start-up. Once (reading the
// newest meta file; or examining the pointer and listing the folder): the
// build is back. For good: the build starts empty, and the whole chain, set
// aside, still loads every block after the new build's saves.
TEST(Restore, ADiskErrorAtStartUpCostsNoSavedBlock) {
  enum Fault { OneMetaRead, OneLookAround, EveryMetaRead };
  for (Fault fault : {OneMetaRead, OneLookAround, EveryMetaRead}) {
    SCOPED_TRACE(int(fault));
    TempDir tmp;
    Path root = tmp.path() / "autosave";
    AppRef app = start(tmp.path());
    auto four_chunks = [](App& a) {
      EXPECT_TRUE(a.document.resize(Pos{64, 16, 16}).ok());
      for (int x = 0; x < 64; x += 16)
        EXPECT_TRUE(a.apply_edit("place", {{"x", x}, {"y", 0}, {"z", 0}, {"id", "stone"}}).ok());
      a.autosave();
      return HttpResponse::json(200, a.document_json());
    };
    ASSERT_EQ(test::publish(*app, four_chunks).durability, Durability::Durable);
    for (int i = 1; i < 30; ++i)
      ASSERT_EQ(test::edit(*app, place(i, 1, i % 16)).durability, Durability::Durable);
    auto saved = blocks_of(app->app.document.volume);
    test::drop_app(app);
    uint64_t current = std::stoull(read_text(root / "current"));
    ASSERT_TRUE(fs::exists(generation_dir(root, current) / "parent"));
    ASSERT_EQ(test::names_in(root).size(), 30u + 2u);  // g1 ... g30, "current" and "lock"

    Path meta = generation_dir(root, current) / "meta.bin";
    std::map<Path, int> failures{{meta, 1}};
    if (fault == OneLookAround) failures = {{root / "current", 1}, {root, 1}};
    if (fault == EveryMetaRead) failures = {{meta, 1000}};
    FlakyFs flaky(failures);
    app = start(tmp.path(), flaky);
    if (fault != EveryMetaRead) {
      EXPECT_EQ(blocks_of(app->app.document.volume), saved);
      EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
      test::drop_app(app);
      continue;
    }
    expect_set_aside_whole(app, tmp.path(), saved, 2);
  }
}

// The notices an earlier start could not show, on a disk that fails to read
// them: once, the start shows them anyway; for good, it restores the build
// (they are no reason to keep it from the user), says why they are missing,
// and they stay for the next start, which shows them.
TEST(Restore, PendingNoticesTheDiskWillNotReadCostNeitherTheBuildNorThemselves) {
  for (int failures : {1, 1000}) {
    SCOPED_TRACE(failures);
    TempDir tmp;
    Path root = tmp.path() / "autosave";
    AppRef app = start(tmp.path());
    ASSERT_EQ(test::edit(*app, place(1, 1, 1)).durability, Durability::Durable);
    auto saved = blocks_of(app->app.document.volume);
    test::drop_app(app);
    const std::string earlier = "Autosave generation 9 could not be read (test). Its files were kept.";
    write_text(root / "notices.txt", earlier + "\n");

    FlakyFs flaky({{root / "notices.txt", failures}});
    app = start(tmp.path(), flaky);
    EXPECT_EQ(blocks_of(app->app.document.volume), saved);
    ASSERT_TRUE(app->app.warning.has_value());
    bool shown = std::find(app->app.start_notices.begin(), app->app.start_notices.end(), earlier) !=
                 app->app.start_notices.end();
    EXPECT_EQ(shown, failures == 1) << *app->app.warning;
    if (failures == 1) {
      test::drop_app(app);
      EXPECT_FALSE(fs::exists(root / "notices.txt"));  // shown: no longer pending
      continue;
    }
    EXPECT_TRUE(app->app.warning->find("The notices of an earlier start could not be read (cannot read ") !=
                std::string::npos)
        << *app->app.warning;
    test::drop_app(app);
    EXPECT_EQ(read_text(root / "notices.txt"), earlier + "\n");

    app = start(tmp.path());
    EXPECT_EQ(blocks_of(app->app.document.volume), saved);
    EXPECT_EQ(app->app.start_notices, std::vector<std::string>{earlier});
    test::drop_app(app);
    app = start(tmp.path());
    EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
    test::drop_app(app);
  }
}

// A saved build of four chunks, 4106 blocks, whose chunk (1, 0, 0) lies in
// the oldest generation of a chain, read at start-up from a disk that fails
// to read that file. Once: the build comes back whole, without a warning.
// For good: the load fails and the folder goes aside whole; after an edit
// and a restart every saved block is in the build or in the copy set aside,
// which loads whole.
TEST(Restore, ADiskErrorOnAChunkFileCostsNoSavedBlock) {
  for (int failures : {1, 1000}) {
    SCOPED_TRACE(failures);
    TempDir tmp;
    Path root = tmp.path() / "autosave";
    AppRef app = start(tmp.path());
    auto filled = [](App& a) {
      EXPECT_TRUE(a.document.resize(Pos{64, 16, 16}).ok());
      EXPECT_TRUE(a.apply_edit("fill", {{"box", {0, 0, 0, 63, 3, 15}}, {"id", "stone"}}).ok());
      a.autosave();
      return HttpResponse::json(200, a.document_json());
    };
    ASSERT_EQ(test::publish(*app, filled).durability, Durability::Durable);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(test::edit(*app, place(i, 8, 0, "dirt")).durability, Durability::Durable);
    auto saved = blocks_of(app->app.document.volume);
    ASSERT_EQ(saved.size(), 4106u);
    test::drop_app(app);
    uint64_t current = std::stoull(read_text(root / "current"));
    auto files = chunk_files_for(posix_fs(), generation_dir(root, current));
    ASSERT_TRUE(files.ok()) << files.error();
    auto chunk = std::find_if(files->begin(), files->end(), [](const ChunkFile& f) {
      return f.name == chunk_file_name(ChunkKey{1, 0, 0});
    });
    ASSERT_NE(chunk, files->end());
    ASSERT_NE(chunk->path.parent_path().parent_path(), generation_dir(root, current));

    FlakyFs flaky({{chunk->path, failures}});
    app = start(tmp.path(), flaky);
    if (failures == 1) {
      EXPECT_EQ(blocks_of(app->app.document.volume), saved);
      EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
      ASSERT_EQ(test::edit(*app, place(5, 9, 5)).durability, Durability::Durable);
      saved = blocks_of(app->app.document.volume);
      test::drop_app(app);
      auto now = test::reload(tmp.path());
      ASSERT_TRUE(now.ok()) << now.error();
      EXPECT_EQ(blocks_of(*now), saved);
      continue;
    }
    expect_set_aside_whole(app, tmp.path(), saved, 1);
  }
}

TEST(Restore, LeftoversOfAnEarlierProcessGoWithoutAnEdit) {
  TempDir tmp;
  Path root = tmp.path() / "autosave";
  {
    auto store = Autosave::open(posix_fs(), root);
    ASSERT_TRUE(store.ok()) << store.error();
    auto save_full = [&](int blocks) {
      Volume v(Pos{64, 16, 16});
      for (int i = 0; i < blocks; ++i)
        v.store.insert(Pos{16 * i, 0, 0}, PlacedBlock{BlockState("stone"), {}});
      SaveMeta meta = SaveMeta::from_volume(v);
      auto id = store->prepare_generation(meta, v.store.drain_for_save().encode());
      ASSERT_TRUE(id.ok()) << id.error();
      ASSERT_TRUE(store->publish_generation(*id).ok());
    };
    save_full(4);
    save_full(1);
    (void)store->upkeep();  // takes the first one away; its files stay for later slices
  }
  auto leftovers = [&] {
    auto names = test::names_in(root);
    return std::count_if(names.begin(), names.end(), [](const std::string& n) {
      return !n.starts_with("g") && n != "current" && n != "lock";
    });
  };
  ASSERT_GT(leftovers(), 0) << fmt::format("{}", fmt::join(test::names_in(root), " "));

  AppRef app = start(tmp.path());
  EXPECT_EQ(app->app.document.volume.store.count(), 1u);
  EXPECT_TRUE(test::eventually([&] { return leftovers() == 0; }))
      << fmt::format("{}", fmt::join(test::names_in(root), " "));
  {
    std::lock_guard<std::mutex> lock(app->lock);
    EXPECT_EQ(app->app.save_serial, 0u);  // nothing was saved for it
  }
  test::drop_app(app);
}

// Upkeep that waits for its back-off (here the flush of the root that must
// come before a found "deleting-" folder goes) is done on an idle server
// too: the saver comes back for it after an idle wait, without an edit.
TEST(Restore, LeftoversWhoseFlushFailsGoWithoutAnEdit) {
  TempDir tmp;
  Path root = tmp.path() / "autosave";
  {
    auto store = Autosave::open(posix_fs(), root);
    ASSERT_TRUE(store.ok()) << store.error();
    Volume v(Pos{16, 16, 16});
    v.store.insert(Pos{1, 0, 0}, PlacedBlock{BlockState("stone"), {}});
    ASSERT_TRUE(store->save(v).ok());
  }
  std::filesystem::create_directories(root / "deleting-g7" / "chunks");
  write_text(root / "deleting-g7" / "chunks" / "c_0_0_0.bin", "old");
  FlakyFs fs({}, {{root, 3}});
  AppRef app = start(tmp.path(), fs);
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(root / "deleting-g7"); }))
      << fmt::format("{}", fmt::join(test::names_in(root), " "));
  {
    std::lock_guard<std::mutex> lock(app->lock);
    EXPECT_EQ(app->app.save_serial, 0u);  // nothing was saved for it
  }
  test::drop_app(app);
}

TEST(Restore, QuarantineSlotsRotate) {
  TempDir tmp;
  Path dir = tmp.path();
  auto now = fs::file_time_type::clock::now();
  // Slot 5 is the oldest of eight taken slots; an earlier ".old" is replaced.
  for (int i = 1; i <= 8; ++i) {
    Path slot = dir / (i == 1 ? std::string("x.nbt.corrupt") : fmt::format("x.nbt.corrupt.{}", i));
    write_text(slot, fmt::format("slot {}", i));
    fs::last_write_time(slot, now - std::chrono::hours(i == 5 ? 100 : i));
  }
  write_text(dir / "x.nbt.corrupt.old", "older");
  write_text(dir / "x.nbt", "bad");
  EXPECT_EQ(quarantine_path(posix_fs(), dir / "x.nbt"), "x.nbt.corrupt.5");
  EXPECT_EQ(read_text(dir / "x.nbt.corrupt.old"), "slot 5");
  EXPECT_EQ(read_text(dir / "x.nbt.corrupt.5"), "bad");
  EXPECT_FALSE(fs::exists(dir / "x.nbt"));

  // With free slots nothing rotates; the first free one is taken.
  fs::remove(dir / "x.nbt.corrupt.3");
  write_text(dir / "x.nbt", "bad again");
  EXPECT_EQ(quarantine_path(posix_fs(), dir / "x.nbt"), "x.nbt.corrupt.3");
  EXPECT_EQ(read_text(dir / "x.nbt.corrupt.old"), "slot 5");

  // Directories get the directory name.
  fs::create_directories(dir / "d" / "g1");
  EXPECT_EQ(quarantine_path(posix_fs(), dir / "d" / "g1"), "autosave.corrupt");
  EXPECT_TRUE(fs::is_directory(dir / "d" / "autosave.corrupt"));
}

// The disk refuses every rename to a name containing `refused` while
// `refuse` is up.
class NoRenameFs : public ForwardingFs {
 public:
  explicit NoRenameFs(std::string refused = "corrupt") : ForwardingFs(posix_fs()), refused_(std::move(refused)) {}
  std::atomic<bool> refuse{true};
  // The renames report the error after they were made, as a disk that
  // fails after the work can.
  bool after_the_work = false;
  decltype(std::declval<FileSystem&>().rename(Path(), Path())) rename(const Path& from,
                                                                      const Path& to) override {
    if (refuse && to.filename().string().find(refused_) != std::string::npos) {
      if (after_the_work) (void)ForwardingFs::rename(from, to);
      return FsError::io_error("cannot rename " + from.string() + ": refused");
    }
    return ForwardingFs::rename(from, to);
  }

 private:
  std::string refused_;
};

// The notice of a legacy file moved aside into the first free slot.
constexpr std::string_view kLegacyKept =
    "The single-file autosave of an older version was kept as autosave.nbt.kept.";

// The disk refuses every rename into a quarantine slot: nothing is claimed as
// kept, and the legacy file that could not be set aside is not deleted by the
// first save; it goes aside under a name of its own.

TEST(Restore, AFailedQuarantineSaysSoAndKeepsTheFile) {
  TempDir tmp;
  NoRenameFs nofs;
  write_text(tmp.path() / "autosave.nbt", "not a structure");
  AppRef app = start(tmp.path(), nofs);
  ASSERT_TRUE(app->app.warning.has_value());
  EXPECT_TRUE(app->app.warning->ends_with(") and could not be moved aside. This build started empty."))
      << *app->app.warning;
  EXPECT_EQ(app->app.warning->find("kept as"), std::string::npos);
  ASSERT_EQ(test::edit(*app, place(1, 1, 1)).durability, Durability::Durable);
  EXPECT_FALSE(fs::exists(tmp.path() / "autosave.nbt"));
  EXPECT_EQ(read_text(tmp.path() / "autosave.nbt.kept"), "not a structure");
  test::drop_app(app);
}

// An unreadable save that cannot be set aside is not saved over: edits wait
// until it is out of the way, and then it is kept whole.
TEST(Restore, AnUnreadableSaveThatCannotBeSetAsideIsNotSavedOver) {
  TempDir tmp;
  Path root = tmp.path() / "autosave";
  unreadable_save(root);
  NoRenameFs nofs;
  AppRef app = start(tmp.path(), nofs);
  ASSERT_TRUE(app->app.warning.has_value());
  EXPECT_TRUE(app->app.warning->ends_with(") and could not be moved aside. This build started empty."))
      << *app->app.warning;
  test::Published p = test::edit(*app, place(1, 1, 1), std::chrono::milliseconds(300));
  EXPECT_NE(p.durability, Durability::Durable);
  EXPECT_EQ(read_text(root / "g7" / "meta.bin"), "not a meta record");
  EXPECT_EQ(read_text(root / "current"), "7\n");

  nofs.refuse = false;
  EXPECT_TRUE(test::becomes_durable(app->app.save_gate(), app->app.save_gate().epoch(), *p.sequence));
  EXPECT_EQ(read_text(tmp.path() / "autosave.corrupt" / "g7" / "meta.bin"), "not a meta record");
  test::drop_app(app);
  auto now = test::reload(tmp.path());
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_EQ(now->store.count(), 1u);
}

// The rename that sets the unreadable folder aside is made, and the disk
// then reports an error: the folder is where the warning says it is, and
// the saves go on in a fresh one.
TEST(Restore, ASetAsideThatFailsAfterItsWorkIsTold) {
  TempDir tmp;
  Path root = tmp.path() / "autosave";
  unreadable_save(root);
  NoRenameFs lying;
  lying.after_the_work = true;
  AppRef app = start(tmp.path(), lying);
  ASSERT_TRUE(app->app.warning.has_value());
  EXPECT_TRUE(app->app.warning->ends_with(") and was kept as autosave.corrupt. This build started empty."))
      << *app->app.warning;
  EXPECT_EQ(read_text(tmp.path() / "autosave.corrupt" / "g7" / "meta.bin"), "not a meta record");
  ASSERT_EQ(test::edit(*app, place(1, 1, 1)).durability, Durability::Durable);
  test::drop_app(app);
  EXPECT_EQ(read_text(tmp.path() / "autosave.corrupt" / "g7" / "meta.bin"), "not a meta record");
  auto now = test::reload(tmp.path());
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_EQ(now->store.count(), 1u);
}

// A start that sets the unreadable folder aside and ends before it serves
// leaves the next start to say where the save went; once a start has
// served, the next says nothing.
TEST(Restore, AFolderSetAsideIsToldAgainWhenTheStartEndsBeforeServing) {
  TempDir tmp;
  Path root = tmp.path() / "autosave";
  unreadable_save(root);
  std::string told;
  {
    App app("test-token");
    app.data_dir = tmp.path();
    app.enable_persistence(posix_fs());
    ASSERT_TRUE(app.warning.has_value());
    told = *app.warning;
    EXPECT_TRUE(told.ends_with(") and was kept as autosave.corrupt. This build started empty.")) << told;
  }  // the process ends before it serves
  EXPECT_EQ(read_text(tmp.path() / "autosave.corrupt" / "g7" / "meta.bin"), "not a meta record");
  AppRef app = start(tmp.path());
  EXPECT_EQ(app->app.warning, told);
  EXPECT_EQ(app->app.start_notices, std::vector<std::string>{told});
  test::drop_app(app);
  app = start(tmp.path());
  EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
  test::drop_app(app);
}

TEST(Restore, LegacyFile) {
  TempDir tmp;
  std::string legacy = schematic(SchematicFormat::Create, {16, 16, 16}, 4, "minecraft:stone");
  write_text(tmp.path() / "autosave.nbt", legacy);
  AppRef app = start(tmp.path());
  EXPECT_EQ(app->app.document.volume.store.count(), 4u);
  EXPECT_FALSE(app->app.warning.has_value());
  EXPECT_TRUE(fs::exists(tmp.path() / "autosave.nbt"));  // only a save replaces it
  ASSERT_EQ(test::edit(*app, place(9, 9, 9)).durability, Durability::Durable);
  EXPECT_FALSE(fs::exists(tmp.path() / "autosave.nbt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "autosave.nbt.kept"));  // its build is saved: nothing to keep
  EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
  test::drop_app(app);
  app = start(tmp.path());
  EXPECT_EQ(app->app.document.volume.store.count(), 5u);
  test::drop_app(app);

  // Restored, then replaced before its build was saved: the new build's
  // save is the last save, and the legacy file goes aside, not away.
  TempDir replaced;
  write_text(replaced.path() / "autosave.nbt", legacy);
  app = start(replaced.path());
  EXPECT_EQ(app->app.document.volume.store.count(), 4u);
  EXPECT_EQ(replace(app, [](App& a) { return a.begin_new(""); }).status, 200);
  EXPECT_FALSE(fs::exists(replaced.path() / "autosave.nbt"));
  EXPECT_EQ(read_text(replaced.path() / "autosave.nbt.kept"), legacy);
  {
    std::lock_guard<std::mutex> lock(app->lock);
    EXPECT_EQ(app->app.warning, std::string(kLegacyKept));
  }
  test::drop_app(app);

  TempDir bad;
  write_text(bad.path() / "autosave.nbt", "garbage");
  app = start(bad.path());
  ASSERT_TRUE(app->app.warning.has_value());
  EXPECT_TRUE(
      app->app.warning->ends_with(") and was kept as autosave.nbt.corrupt. This build started empty."))
      << *app->app.warning;
  EXPECT_EQ(read_text(bad.path() / "autosave.nbt.corrupt"), "garbage");
  test::drop_app(app);
}

// A disk error on a first look at the folder makes it look like a save; the
// load then finds none there. The legacy file is the last save all the
// same: it is restored, and no empty folder goes aside.
TEST(Restore, AFolderThatOnlyLookedLikeASaveCostsNotTheLegacyFile) {
  TempDir tmp;
  std::string legacy = schematic(SchematicFormat::Create, {16, 16, 16}, 4, "minecraft:stone");
  write_text(tmp.path() / "autosave.nbt", legacy);
  FlakyFs flaky({{tmp.path() / "autosave" / "current", 1}});
  AppRef app = start(tmp.path(), flaky);
  EXPECT_EQ(app->app.document.volume.store.count(), 4u);
  EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
  EXPECT_FALSE(fs::exists(tmp.path() / "autosave.corrupt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "autosave.nbt.kept"));
  ASSERT_EQ(test::edit(*app, place(9, 9, 9)).durability, Durability::Durable);
  EXPECT_FALSE(fs::exists(tmp.path() / "autosave.nbt"));
  test::drop_app(app);
  app = start(tmp.path());
  EXPECT_EQ(app->app.document.volume.store.count(), 5u);
  test::drop_app(app);
}

// Reading "autosave.nbt" fails, the first `reads` times.
class NoLegacyReadFs : public ForwardingFs {
 public:
  explicit NoLegacyReadFs(int reads = INT_MAX) : ForwardingFs(posix_fs()), reads_(reads) {}
  decltype(std::declval<FileSystem&>().read_file(Path(), 0)) read_file(const Path& p, uint64_t max) override {
    if (p.filename() == "autosave.nbt" && reads_.fetch_sub(1) > 0)
      return FsError::io_error("cannot read " + p.string() + ": Input/output error");
    return ForwardingFs::read_file(p, max);
  }

 private:
  std::atomic<int> reads_;
};

// A legacy file is deleted only once the build read from it is saved in the
// autosave folder. Read once it fails, it is read again and so restored; not
// read at all (every read or every look at it fails, or the folder cannot be
// opened at start-up and is opened later), it goes aside whole once this
// start's build is saved (or, when even a look at it fails, at the next
// start), and later starts restore from the folder.
TEST(Restore, ALegacySaveGoesOnlyOnceItsBuildIsSaved) {
  enum Fault { OneRead, EveryRead, EveryLook, FolderAtStartUp };
  for (Fault fault : {OneRead, EveryRead, EveryLook, FolderAtStartUp}) {
    SCOPED_TRACE(int(fault));
    TempDir tmp;
    Path file = tmp.path() / "autosave.nbt";
    std::string legacy = schematic(SchematicFormat::Create, {16, 16, 16}, 4, "minecraft:stone");
    write_text(file, legacy);
    NoLegacyReadFs reads_fail(fault == OneRead ? 1 : INT_MAX);
    FlakyFs flaky(fault == EveryLook
                      ? std::map<Path, int>{{file, 1000}}
                      : std::map<Path, int>{{tmp.path() / "autosave" / "lock", 4}});  // every try
    AppRef app = start(tmp.path(),
                       fault == OneRead || fault == EveryRead ? static_cast<FileSystem&>(reads_fail) : flaky);
    if (fault == OneRead) {
      EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
      EXPECT_EQ(app->app.document.volume.store.count(), 4u);
      ASSERT_EQ(test::edit(*app, place(9, 9, 9)).durability, Durability::Durable);
      EXPECT_FALSE(fs::exists(file));  // its build is in the folder now
      test::drop_app(app);
      app = start(tmp.path());
      EXPECT_EQ(app->app.document.volume.store.count(), 5u);
      test::drop_app(app);
      continue;
    }
    ASSERT_TRUE(app->app.warning.has_value());
    EXPECT_TRUE(app->app.warning->ends_with("This build started empty.")) << *app->app.warning;
    test::Published p = test::edit(*app, place(9, 9, 9));
    ASSERT_TRUE(p.sequence);
    EXPECT_TRUE(test::becomes_durable(app->app.save_gate(), app->app.save_gate().epoch(), *p.sequence));
    if (fault != EveryLook) {
      EXPECT_FALSE(fs::exists(file));
      std::lock_guard<std::mutex> lock(app->lock);
      ASSERT_TRUE(app->app.warning.has_value());
      EXPECT_NE(app->app.warning->find(kLegacyKept), std::string::npos) << *app->app.warning;
    }
    test::drop_app(app);
    for (int restart = 0; restart < 2; ++restart) {
      app = start(tmp.path());
      EXPECT_EQ(app->app.document.volume.store.count(), 1u + restart);
      ASSERT_EQ(test::edit(*app, place(restart, 0, 0)).durability, Durability::Durable);
      test::drop_app(app);
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(read_text(tmp.path() / "autosave.nbt.kept"), legacy);
    }
    std::string kept_bytes = read_text(tmp.path() / "autosave.nbt.kept");
    auto kept = read_bytes(byte_span(kept_bytes), "autosave.nbt");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->store.count(), 4u);
  }
}

// A legacy file that cannot be read from the disk stays where it is, and the
// warning gives the reason; the first save moves it aside, whole, and says
// where.
TEST(Restore, AnUnreadableLegacyFileIsLeftAlone) {
  TempDir tmp;
  NoLegacyReadFs nofs;
  write_text(tmp.path() / "autosave.nbt", "whatever");
  AppRef app = start(tmp.path(), nofs);
  std::string unread = "The last autosave could not be read (io error: cannot read " +
                       (tmp.path() / "autosave.nbt").string() + ": Input/output error). This build started empty.";
  EXPECT_EQ(app->app.warning, unread);
  EXPECT_EQ(read_text(tmp.path() / "autosave.nbt"), "whatever");
  ASSERT_EQ(test::edit(*app, place(1, 1, 1)).durability, Durability::Durable);
  EXPECT_FALSE(fs::exists(tmp.path() / "autosave.nbt"));
  EXPECT_EQ(read_text(tmp.path() / "autosave.nbt.kept"), "whatever");
  {
    std::lock_guard<std::mutex> lock(app->lock);
    EXPECT_EQ(app->app.warning, unread + " " + std::string(kLegacyKept));
  }
  test::drop_app(app);
}

// Memory running out anywhere while a publish moves the legacy file aside
// does not turn the publish into a failure: the revision is durable, and the
// file is kept whole, moved or where it was (then moved at a later publish).
TEST(Restore, MemoryRunningOutWhileTheLegacyFileGoesAsideFailsNoPublish) {
  if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator cannot fail on demand";
  TempDir tmp;
  Path file = tmp.path() / "autosave.nbt";
  Path kept = tmp.path() / "autosave.nbt.kept";
  write_text(file, "old build");
  NoLegacyReadFs nofs;
  AppRef app = start(tmp.path(), nofs);
  std::lock_guard<std::mutex> lock(app->lock);
  App& a = app->app;
  ASSERT_TRUE(a.legacy_aside);
  PendingSave pending;
  pending.epoch = a.epoch;
  bool threw = false;
  uint64_t runs = testing::fail_each_allocation(
      [&] {
        ++pending.revision;
        try {
          (void)a.settle_saver_publish(pending, Result<void>());
        } catch (...) {
          threw = true;
        }
      },
      [&](uint64_t n, bool) {
        EXPECT_FALSE(threw) << "allocation " << n;
        EXPECT_EQ(a.gate.durable_revision(), pending.revision) << "allocation " << n;
        bool moved = !fs::exists(file);
        EXPECT_EQ(read_text(moved ? kept : file), "old build") << "allocation " << n;
        EXPECT_TRUE(moved || a.legacy_aside) << "allocation " << n;
        if (moved) fs::rename(kept, file);
        a.legacy_aside = true;
        a.warning.reset();
        threw = false;
      });
  EXPECT_GT(runs, 1u);
}

// An autosave folder holding a chain of two saves, of 1 and then 2 blocks
// (one generation each), with every meta file spoiled when `spoiled`.
void save_two_blocks(const Path& root, bool spoiled) {
  {
    auto store = Autosave::open(posix_fs(), root);
    ASSERT_TRUE(store.ok()) << store.error();
    Volume v(Pos{16, 16, 16});
    for (int i = 0; i < 2; ++i) {
      v.store.insert(Pos{i, 0, 0}, PlacedBlock{BlockState("stone"), {}});
      ASSERT_TRUE(store->save(v).ok());
    }
  }
  if (!spoiled) return;
  int metas = 0;
  for (const std::string& name : test::names_in(root)) {
    if (!name.starts_with("g") || !fs::exists(root / name / "meta.bin")) continue;
    fs::remove(root / name / "meta.bin");
    write_text(root / name / "meta.bin", "not a meta record");
    ++metas;
  }
  ASSERT_GT(metas, 0);
}

// A legacy file of 3 blocks beside an autosave folder that holds a save of
// 2: the folder is the last save, whether it loads or its meta files are
// spoiled and it goes aside whole. The legacy file goes aside at that start,
// with no edit, and the next start (which finds the folder without a save)
// does not take it for the last save.
TEST(Restore, ALegacyFileBesideASavedFolderGoesAsideAtStartUp) {
  for (bool spoiled : {false, true}) {
    SCOPED_TRACE(spoiled);
    TempDir tmp;
    Path file = tmp.path() / "autosave.nbt";
    std::string legacy = schematic(SchematicFormat::Create, {16, 16, 16}, 3, "minecraft:stone");
    write_text(file, legacy);
    save_two_blocks(tmp.path() / "autosave", spoiled);

    AppRef app = start(tmp.path());
    EXPECT_EQ(app->app.document.volume.store.count(), spoiled ? 0u : 2u);
    std::string warning = app->app.warning.value_or("");
    EXPECT_TRUE(warning.ends_with(kLegacyKept)) << warning;
    if (spoiled) {
      EXPECT_NE(warning.find("was kept as autosave.corrupt. This build started empty."), std::string::npos)
          << warning;
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_text(tmp.path() / "autosave.nbt.kept"), legacy);
    test::drop_app(app);  // no edit

    app = start(tmp.path());
    EXPECT_EQ(app->app.document.volume.store.count(), spoiled ? 0u : 2u);
    EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
    test::drop_app(app);
    EXPECT_EQ(read_text(tmp.path() / "autosave.nbt.kept"), legacy);
  }
}

// The legacy file cannot be moved aside while the disk refuses the rename:
// the start and the edits go on as usual and the file stays, under its own
// name; the first save after the disk allows it moves it aside.
TEST(Restore, ALegacyFileThatCannotBeMovedAsideGoesAtALaterSave) {
  TempDir tmp;
  Path file = tmp.path() / "autosave.nbt";
  std::string legacy = schematic(SchematicFormat::Create, {16, 16, 16}, 3, "minecraft:stone");
  write_text(file, legacy);
  save_two_blocks(tmp.path() / "autosave", false);
  NoRenameFs nofs("kept");
  AppRef app = start(tmp.path(), nofs);
  EXPECT_EQ(app->app.document.volume.store.count(), 2u);
  EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
  ASSERT_EQ(test::edit(*app, place(5, 5, 5)).durability, Durability::Durable);
  EXPECT_EQ(read_text(file), legacy);
  {
    std::lock_guard<std::mutex> lock(app->lock);
    EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
  }

  nofs.refuse = false;
  ASSERT_EQ(test::edit(*app, place(6, 5, 5)).durability, Durability::Durable);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_text(tmp.path() / "autosave.nbt.kept"), legacy);
  {
    std::lock_guard<std::mutex> lock(app->lock);
    EXPECT_EQ(app->app.warning, std::string(kLegacyKept));
  }
  test::drop_app(app);
  app = start(tmp.path());
  EXPECT_EQ(app->app.document.volume.store.count(), 4u);
  EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
  test::drop_app(app);
}

TEST(Restore, UnreadableChunksAreNamedInTheWarning) {
  TempDir tmp;
  AppRef app = start(tmp.path());
  ASSERT_EQ(test::edit(*app, place(1, 1, 1)).durability, Durability::Durable);
  ASSERT_EQ(test::publish(*app, [](App& a) { return a.resize_document(R"({"x": 40})"); }).durability,
            Durability::Durable);
  ASSERT_EQ(test::edit(*app, place(17, 1, 1, "dirt")).durability, Durability::Durable);
  ASSERT_EQ(test::edit(*app, place(33, 1, 1, "sand")).durability, Durability::Durable);
  test::drop_app(app);
  // Spoil the chunk file of the second chunk along x in the current generation.
  Path root = tmp.path() / "autosave";
  std::string current = read_text(root / "current");
  Path gen = generation_dir(root, std::stoull(current));
  Path chunk = gen / "chunks" / chunk_file_name(ChunkKey{2, 0, 0});
  ASSERT_TRUE(fs::exists(chunk));
  fs::remove(chunk);
  write_text(chunk, "spoiled");

  app = start(tmp.path());
  ASSERT_TRUE(app->app.warning.has_value());
  EXPECT_TRUE(
      app->app.warning->starts_with("Some autosave chunks could not be read (1). The rest of this build "
                                    "was kept. "))
      << *app->app.warning;
  EXPECT_EQ(app->app.document.volume.store.count(), 2u);
  // The next save is whole: the spoiled file is not carried on, though the
  // chunk at x 16 did not change.
  ASSERT_EQ(test::edit(*app, place(0, 0, 0)).durability, Durability::Durable);
  test::drop_app(app);
  std::string now_current = read_text(root / "current");
  auto files = chunk_files_for(posix_fs(), generation_dir(root, std::stoull(now_current)));
  ASSERT_TRUE(files.ok());
  for (const ChunkFile& f : *files) EXPECT_NE(f.name, chunk_file_name(ChunkKey{2, 0, 0}));
  app = start(tmp.path());
  EXPECT_FALSE(app->app.warning.has_value()) << *app->app.warning;
  EXPECT_EQ(app->app.document.volume.store.count(), 3u);
  test::drop_app(app);
}

}  // namespace
}  // namespace brindlex
