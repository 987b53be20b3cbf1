/*
 * Tests the asset loader end to end. Single archive entries are filed into an AssetPack by their
 * path through ingest. Whole jars are loaded from memory with load_jar_bytes or from disk with
 * load_jar_path, and packs are layered with merge, the newer pack winning. Jars are built in
 * memory with ZipBuilder and, where a file is needed, written into a TempDir that deletes itself.
 * The tests pin the path rules, the per-entry and whole-jar size bounds, the exact error texts,
 * lazy texture reads through TextureRef and the cached archives, and the epoch that each merge
 * raises. A last test checks the loader against a real game jar if one has been built, and skips
 * otherwise.
 */
#include "assets.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "realdata.h"
#include "standins.h"
#include "zip_builder.h"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ZipBuilder;

// 8 × 1024 × 1024 bytes. An entry that inflates to exactly this many bytes must load, and one byte
// more must fail, whatever size its header declares.
constexpr uint32_t kCap = 8388608;
// A minimal blockstate with a single variant under the empty key.
constexpr std::string_view kStoneState = R"({"variants": {"": {"model": "minecraft:block/stone"}}})";
// Three variants of one property. The loader collects them as property type with its values
// sorted.
constexpr std::string_view kSlabState =
    R"({"variants": {"type=bottom": {}, "type=top": {}, "type=double": {}}})";

// A fresh directory for jar files, removed with everything in it.
class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX inside the buffer and creates the directory in the same
  // call, so it needs a writable copy of the template.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bxassets-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Writes the bytes unchanged and replaces any file of the same name. The temporary stream
  // closes, and so flushes, at the end of the statement, so the file is complete when the path is
  // returned.
  fs::path write(const std::string& name, std::string_view bytes) const {
    fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Loads the builder's archive from memory under the name test.jar. No file exists on disk, so any
// textures are copied into the pack.
Result<AssetPack> load_bytes(const ZipBuilder& zip) {
  std::vector<uint8_t> bytes = zip.byte_vector();
  return assets::load_jar_bytes("test.jar", bytes);
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Turns a success into "(loaded)" so that an expectation on error text fails with a readable value
// instead of touching error() on an ok result.
std::string error_of(const Result<AssetPack>& r) { return r.ok() ? "(loaded)" : r.error().display(); }

// Returns the keys in the map's iteration order. The expected lists below are written sorted, so
// they also pin that order.
template <class Map>
std::vector<std::string> keys(const Map& map) {
  std::vector<std::string> out;
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

TEST(Ingest, FilesEntriesByTheirPath) {
  AssetPack pack;
  struct Case {
    std::string name;
    std::string data;
  };
  // The namespace is the segment after assets/, so the belt files get create ids. A name with only
  // three segments, and anything outside assets/, is accepted and skipped.
  const Case cases[] = {
      {"assets/minecraft/blockstates/x.json", std::string(kSlabState)},
      {"assets/minecraft/blockstates/sub/y.json", std::string(kStoneState)},  // subdirectory: ignored
      {"assets/minecraft/blockstates/z.JSON", std::string(kStoneState)},      // suffix is byte-exact
      {"assets/minecraft/models/block/stone.json", "{\"parent\": \"cube\"}"},
      {"assets/minecraft/models/block/stone.json.json", "{}"},  // every repeated suffix goes
      {"assets/create/models/block/belt/belt.obj", "v 0 0 0"},
      {"assets/create/models/block/belt/belt.mtl", "newmtl a"},
      {"assets/create/models/block/belt/belt.txt", "ignored"},
      {"assets/minecraft/textures/block/a.png.png", "PNGa"},
      {"assets/minecraft/textures/block/b.PNG", "ignored"},
      {"assets/minecraft/textures/block/lava.png.mcmeta", "{\"animation\": {\"frametime\": 2}}"},
      {"assets/minecraft/textures/block/stone.png.mcmeta",
       "{\"texture\": {\"blur\": true}, \"x\": \"animation!\"}"},
      {"assets/minecraft/lang/en_us.json", "{}"},
      {"data/minecraft/blockstates/w.json", "not json at all"},  // not under assets: never parsed
      {"assets/minecraft/blockstates", "three segments"},
  };
  // Every case must ingest without error, including the unparseable text under data/ and the
  // unknown suffixes.
  for (const Case& c : cases) ASSERT_TRUE(assets::ingest(pack, c.name, bytes_of(c.data)).ok()) << c.name;

  // Only a file directly in blockstates/ whose name ends exactly in ".json" makes a block. Both
  // sub/y.json and z.JSON are dropped.
  EXPECT_THAT(keys(pack.blocks), ElementsAre("minecraft:x"));
  EXPECT_EQ(keys(pack.blockstates), keys(pack.blocks));
  EXPECT_EQ(pack.blockstates.at("minecraft:x"), kSlabState);
  // The values come back sorted (bottom, double, top), not in variant order (bottom, top, double).
  EXPECT_THAT(pack.blocks.at("minecraft:x").properties.at("type"), ElementsAre("bottom", "double", "top"));
  EXPECT_THAT(keys(pack.models), ElementsAre("minecraft:block/stone"));
  // stone.json and stone.json.json reduce to the same id, block/stone. The second one ingested
  // replaces the first.
  EXPECT_EQ(pack.models.at("minecraft:block/stone"), "{}");  // the later entry of one key wins
  // Only .obj and .mtl files land here, keyed with their folder path and suffix kept. belt.txt is
  // skipped.
  EXPECT_THAT(keys(pack.model_files),
              ElementsAre("create:models/block/belt/belt.mtl", "create:models/block/belt/belt.obj"));
  // a.png.png loses both suffixes. b.PNG is skipped because suffix matching is case-sensitive.
  EXPECT_THAT(keys(pack.textures), ElementsAre("minecraft:block/a"));
  // lava's mcmeta has animation as a top-level key. stone's mcmeta has the word only inside a
  // string value, so stone is not marked.
  EXPECT_THAT(pack.animated, ElementsAre("minecraft:block/lava"));
}

TEST(Ingest, TextsAreDecodedLossily) {
  AssetPack pack;
  // 0xff can never occur in UTF-8. It becomes U+FFFD, which is the bytes EF BF BD, instead of
  // failing the ingest.
  ASSERT_TRUE(assets::ingest(pack, "assets/m/models/x.json", {'{', 0xff, '}'}).ok());
  EXPECT_EQ(pack.models.at("m:x"), "{\xEF\xBF\xBD}");
}

TEST(Ingest, BadBlockstateFailsWithItsId) {
  AssetPack pack;
  // The truncated JSON must fail with the block id in the message. It must also leave both maps
  // empty, so no half-filed block remains.
  auto r = assets::ingest(pack, "assets/minecraft/blockstates/x.json", bytes_of("{\"variants\": "));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().display(), HasSubstr("blockstate minecraft:x: "));
  EXPECT_TRUE(pack.blocks.empty());
  EXPECT_TRUE(pack.blockstates.empty());
}

TEST(Ingest, DeeplyNestedBlockstateIsRefused) {
  AssetPack pack;
  // One hundred thousand nested arrays must come back as an ordinary error naming the id. Parsing
  // that depth by recursion could exhaust the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = assets::ingest(pack, "assets/minecraft/blockstates/deep.json", bytes_of(deep));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().display(), HasSubstr("blockstate minecraft:deep: "));
}

TEST(LoadJar, FromMemoryReadsEverythingIncludingTextures) {
  ZipBuilder zip;
  // The directory entry and the class file are skipped without error. {false, {}, {}} stores the
  // texture uncompressed.
  zip.add_directory("assets/")
      .add("assets/minecraft/blockstates/stone.json", kStoneState)
      .add("assets/minecraft/textures/block/stone.png", "stone-png", {false, {}, {}})
      .add("assets/minecraft/textures/block/lava.png.mcmeta", "{\"animation\":{}}")
      .add("net/minecraft/Main.class", std::string(5000, 'c'));
  auto pack = load_bytes(zip);
  ASSERT_TRUE(pack.ok()) << pack.error();
  // A pack that has never been merged into another stays at epoch 0.
  EXPECT_EQ(pack->epoch, 0u);
  EXPECT_THAT(keys(pack->blocks), ElementsAre("minecraft:stone"));
  EXPECT_EQ(pack->textures.at("minecraft:block/stone"), bytes_of("stone-png"));
  EXPECT_TRUE(pack->texture_refs.empty());
  // A pack loaded from memory keeps copies of its texture bytes and holds no archive.
  EXPECT_EQ(pack->archives.size(), 0u);
  EXPECT_THAT(pack->animated, ElementsAre("minecraft:block/lava"));
}

TEST(LoadJar, ByPathKeepsTexturesInTheJar) {
  TempDir dir;
  ZipBuilder zip;
  zip.add("assets/minecraft/blockstates/stone.json", kStoneState)
      .add("assets/minecraft/textures/block/stone.png", "stone-png")
      .add("assets/minecraft/models/block/stone.json", "{}");
  fs::path jar = dir.write("client.jar", zip.bytes());
  auto pack = assets::load_jar_path(jar);
  ASSERT_TRUE(pack.ok()) << pack.error();
  // A pack loaded by path copies no texture bytes. Each texture becomes a reference to the jar
  // path and the entry name.
  EXPECT_TRUE(pack->textures.empty());
  ASSERT_TRUE(pack->texture_refs.contains("minecraft:block/stone"));
  const TextureRef& ref = pack->texture_refs.at("minecraft:block/stone");
  EXPECT_EQ(ref.jar_path, jar.string());
  EXPECT_EQ(ref.entry_name, "assets/minecraft/textures/block/stone.png");
  // The load itself leaves the opened archive cached under the jar's path, before any texture is
  // read.
  EXPECT_TRUE(pack->archives.contains(jar.string()));
  EXPECT_EQ(pack->texture_bytes("minecraft:block/stone"), bytes_of("stone-png"));
  EXPECT_THAT(pack->texture_ids(), ElementsAre("minecraft:block/stone"));
  EXPECT_THAT(keys(pack->models), ElementsAre("minecraft:block/stone"));
}

TEST(LoadJar, CapHoldsAtExactlyEightMebibytes) {
  const std::string exact(kCap, 'a');
  const std::string over(kCap + 1, 'a');
  struct Case {
    const char* what;
    std::string name;
    const std::string* data;
    ZipBuilder::Options options;
    bool loads;
  };
  // The option fields act, in order, as deflate-or-store, a declared size that overrides the real
  // one, and a CRC that overrides the computed one. Every oversized case fails, whether stored or
  // deflated, under assets/, data/ or a class file, and whether the header declares the true size,
  // 100 or 0. So the bound counts the bytes actually inflated.
  const Case cases[] = {
      {"exact texture", "assets/minecraft/textures/block/big.png", &exact, {}, true},
      {"exact stored", "data/big.bin", &exact, {false, {}, {}}, true},
      {"over, declared", "assets/minecraft/textures/block/big.png", &over, {}, false},
      {"over under data/", "data/minecraft/structure/big.nbt", &over, {}, false},
      {"over in a class", "net/minecraft/Big.class", &over, {}, false},
      {"over, declared small", "assets/minecraft/textures/block/big.png", &over, {true, 100, {}}, false},
      {"over, stored, declared small", "net/minecraft/Big.class", &over, {false, 100, {}}, false},
      {"over, declared zero", "data/big.bin", &over, {true, 0, {}}, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    ZipBuilder zip;
    zip.add(c.name, *c.data, c.options);
    auto from_memory = load_bytes(zip);
    // big.jar is overwritten in each case, so the path load reads this case's zip.
    auto from_file = assets::load_jar_path(dir.write("big.jar", zip.bytes()));
    for (const auto* r : {&from_memory, &from_file}) {
      if (c.loads) {
        EXPECT_TRUE(r->ok()) << c.what << ": " << error_of(*r);
      } else {
        EXPECT_EQ(error_of(*r), "jar entry is too large") << c.what;
      }
    }
  }
}

TEST(LoadJar, LyingSmallSizeUnderTheCapLoads) {
  // Inflating a little past the declared size is not over the cap; the bytes
  // kept are the ones inflated.
  ZipBuilder zip;
  // The header declares 100 bytes, but 300 bytes inflate.
  zip.add("assets/minecraft/textures/block/a.png", std::string(300, 'p'), {true, 100, {}});
  auto pack = load_bytes(zip);
  ASSERT_TRUE(pack.ok()) << pack.error();
  EXPECT_EQ(pack->textures.at("minecraft:block/a").size(), 300u);
}

TEST(LoadJar, Failures) {
  TempDir dir;
  ZipBuilder bad_state;
  bad_state.add("assets/minecraft/blockstates/good.json", kStoneState)
      .add("assets/minecraft/blockstates/x.json", "{\"variants\": [");
  ZipBuilder bad_crc;
  bad_crc.add("assets/minecraft/models/block/a.json", "{\"x\": 1}", {true, {}, 1234});

  // A single bad blockstate fails the whole jar, even though good.json comes first and parsed.
  EXPECT_THAT(error_of(load_bytes(bad_state)), HasSubstr("blockstate minecraft:x: "));
  // Messages name the jar by its file name. "mod.jar" replaces a path with no file name, or with
  // one that is not valid UTF-8 such as the bytes FF FE.
  EXPECT_THAT(error_of(assets::load_jar_bytes("upload.jar", bytes_of("not a zip file at all"))),
              HasSubstr("upload.jar is not a jar: "));
  EXPECT_THAT(error_of(assets::load_jar_path(dir.write("fake.jar", "not a zip file at all"))),
              HasSubstr("fake.jar is not a jar: "));
  // A path without a file name: the directory opens, but is no archive.
  EXPECT_THAT(error_of(assets::load_jar_path(dir.path().string() + "/")),
              HasSubstr("mod.jar is not a jar: "));
  EXPECT_THAT(error_of(assets::load_jar_path(dir.write("\xff\xfe.jar", "junk"))),
              HasSubstr("mod.jar is not a jar: "));
  // Zero bytes would open as an archive without entries.
  EXPECT_EQ(error_of(assets::load_jar_bytes("empty.jar", {})), "empty.jar is not a jar: the file is empty (0 bytes)");
  EXPECT_EQ(error_of(assets::load_jar_path(dir.write("empty.jar", ""))),
            "empty.jar is not a jar: the file is empty (0 bytes)");
  // A FIFO or a device could stream forever (or block the open): refused at once.
  fs::path fifo = dir.path() / "fifo.jar";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(assets::load_jar_path(fifo)), "fifo.jar is not a jar: not a regular file");
  // The device's file name, "zero", is the name used in the message.
  EXPECT_EQ(error_of(assets::load_jar_path("/dev/zero")), "zero is not a jar: not a regular file");
  auto missing = assets::load_jar_path(dir.path() / "missing.jar");
  ASSERT_FALSE(missing.ok());
  // A file that cannot be opened reports kind Io with the system's error text, not the "is not a
  // jar" form.
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  EXPECT_THAT(missing.error().display(), HasSubstr("No such file or directory"));
  // A CRC field that disagrees with the data makes reading the entry fail with kind Io.
  auto crc = load_bytes(bad_crc);
  ASSERT_FALSE(crc.ok());
  EXPECT_EQ(crc.error().kind(), CoreError::Kind::Io);
  EXPECT_THAT(crc.error().display(), HasSubstr("CRC"));
}

TEST(LoadJar, WholeJarBounds) {
  ZipBuilder many;
  // kMaxJarEntries + 1 empty stored entries, one past the limit. The count alone fails the load.
  for (uint64_t i = 0; i <= assets::kMaxJarEntries; ++i) many.add(fmt::format("f{}", i), "", {false, {}, {}});
  EXPECT_EQ(error_of(load_bytes(many)), fmt::format("jar has more than {} entries", assets::kMaxJarEntries));

  // Entries each under the cap that together inflate past the jar's bound;
  // the data compresses to almost nothing, as a zip bomb's does.
  ZipBuilder bomb;
  const std::string piece(kCap, 'z');
  // floor(kMaxJarInflatedBytes / kCap) + 1 pieces of exactly kCap bytes each. The total goes past
  // the bound by less than one piece, while each piece alone is still allowed. If the bound were
  // 10 pieces' worth, there would be 11 pieces.
  for (uint64_t i = 0; i <= assets::kMaxJarInflatedBytes / kCap; ++i)
    bomb.add(fmt::format("data/{}", i), piece);
  EXPECT_EQ(error_of(load_bytes(bomb)),
            fmt::format("jar inflates to more than {} bytes", assets::kMaxJarInflatedBytes));
}

TEST(LoadJar, DuplicateTextureNamesServeTheEntryLoadingKept) {
  TempDir dir;
  ZipBuilder zip;
  zip.add("assets/minecraft/textures/block/a.png", "first")
      .add("assets/minecraft/textures/block/a.png", "second");
  auto by_path = assets::load_jar_path(dir.write("dup.jar", zip.bytes()));
  ASSERT_TRUE(by_path.ok()) << by_path.error();
  // The reference records the later of the two same-named entries by its index, 1. The read
  // therefore reaches "second", the same bytes the memory load kept.
  EXPECT_EQ(by_path->texture_refs.at("minecraft:block/a").entry_index, 1u);
  EXPECT_EQ(by_path->texture_bytes("minecraft:block/a"), bytes_of("second"));
  auto in_memory = load_bytes(zip);
  ASSERT_TRUE(in_memory.ok());
  EXPECT_EQ(in_memory->texture_bytes("minecraft:block/a"), bytes_of("second"));
}

TEST(TextureBytes, MissingIdsAndUnreadableJars) {
  TempDir dir;
  ZipBuilder zip;
  zip.add("assets/minecraft/textures/block/a.png", "a");
  fs::path jar = dir.write("a.jar", zip.bytes());
  auto pack = assets::load_jar_path(jar);
  ASSERT_TRUE(pack.ok());
  // An unknown id gives nullopt, and the check adds no archive to the cache.
  EXPECT_EQ(pack->texture_bytes("minecraft:block/none"), std::nullopt);
  EXPECT_EQ(pack->archives.size(), 1u);

  // A pack whose reference points at a jar that is gone: nothing, nothing cached.
  AssetPack copy = *pack;
  // A copy starts with an empty archive cache. Its first read reopens the jar by path and caches
  // it.
  EXPECT_EQ(copy.archives.size(), 0u);  // copies reopen jars on demand
  EXPECT_EQ(copy.texture_bytes("minecraft:block/a"), bytes_of("a"));
  EXPECT_EQ(copy.archives.size(), 1u);
  AssetPack orphan;
  // The fields are jar path, entry name and entry index. The jar does not exist, so the read gives
  // nullopt and the failed open is not cached.
  orphan.texture_refs["minecraft:block/a"] = TextureRef{(dir.path() / "gone.jar").string(), "x", 0};
  EXPECT_EQ(orphan.texture_bytes("minecraft:block/a"), std::nullopt);
  EXPECT_EQ(orphan.archives.size(), 0u);
}

TEST(Merge, NewestJarWinsEachTextureInEitherForm) {
  TempDir dir;
  ZipBuilder vanilla;
  vanilla.add("assets/minecraft/blockstates/stone.json", kStoneState)
      .add("assets/minecraft/textures/block/stone.png", "vanilla-stone")
      .add("assets/minecraft/textures/block/lava.png.mcmeta", "{\"animation\": {}}");
  fs::path vanilla_jar = dir.write("client.jar", vanilla.bytes());
  ZipBuilder mod;
  mod.add("assets/minecraft/blockstates/stone.json", kSlabState)
      .add("assets/minecraft/textures/block/stone.png", "mod-stone")
      .add("assets/minecraft/textures/block/lava.png", "mod-lava");

  AssetPack app;
  auto first = assets::load_jar_path(vanilla_jar);
  ASSERT_TRUE(first.ok());
  // The first merge already raises epoch to at least 1, above an unmerged pack's 0.
  app.merge(std::move(first).value());
  const uint64_t epoch1 = app.epoch;
  EXPECT_GE(epoch1, 1u);
  EXPECT_TRUE(app.texture_refs.contains("minecraft:block/stone"));

  auto upload = load_bytes(mod);
  ASSERT_TRUE(upload.ok());
  app.merge(std::move(upload).value());
  EXPECT_GT(app.epoch, epoch1);
  // The mod's in-memory stone replaces vanilla's reference to the same id, so at most one form
  // stays for each texture.
  EXPECT_FALSE(app.texture_refs.contains("minecraft:block/stone"));
  EXPECT_EQ(app.texture_bytes("minecraft:block/stone"), bytes_of("mod-stone"));
  EXPECT_TRUE(app.blocks.at("minecraft:stone").properties.contains("type"));
  EXPECT_EQ(app.blockstates.at("minecraft:stone"), kSlabState);
  // The mod had no lava mcmeta, yet lava is still marked animated, so merging does not clear the
  // animated marks.
  EXPECT_TRUE(app.animated.contains("minecraft:block/lava"));  // marks survive a replaced texture

  auto again = assets::load_jar_path(vanilla_jar);
  ASSERT_TRUE(again.ok());
  const uint64_t epoch2 = app.epoch;
  app.merge(std::move(again).value());
  EXPECT_GT(app.epoch, epoch2);
  // Merging vanilla again swaps stone back to a reference and drops the mod's bytes. lava exists
  // only in the mod, so its bytes stay.
  EXPECT_FALSE(app.textures.contains("minecraft:block/stone"));
  EXPECT_EQ(app.texture_bytes("minecraft:block/stone"), bytes_of("vanilla-stone"));
  EXPECT_EQ(app.textures.at("minecraft:block/lava"), bytes_of("mod-lava"));  // only one form seen
  EXPECT_THAT(app.texture_ids(), ElementsAre("minecraft:block/lava", "minecraft:block/stone"));
  // Both vanilla loads use the same path, the single cache key, so only one archive is held.
  EXPECT_EQ(app.archives.size(), 1u);

  Registry registry = app.registry();
  // registry() copies the merged blocks and labels their source "jars".
  EXPECT_EQ(registry.source, "jars");
  EXPECT_EQ(registry.blocks, app.blocks);
}

TEST(Merge, TextureHeldInBothFormsIsListedOnce) {
  AssetPack pack;
  pack.textures["m:a"] = bytes_of("mem");
  pack.texture_refs["m:a"] = TextureRef{"/nowhere.jar", "assets/m/textures/a.png", 0};
  pack.texture_refs["m:b"] = TextureRef{"/nowhere.jar", "assets/m/textures/b.png", 1};
  // An id held both as bytes and as a reference is listed once. Its bytes come from memory, so the
  // nonexistent jar is never opened for m:a.
  EXPECT_THAT(pack.texture_ids(), ElementsAre("m:a", "m:b"));
  EXPECT_EQ(pack.texture_bytes("m:a"), bytes_of("mem"));  // the in-memory bytes are served
}

TEST(Merge, FailedLoadLeavesThePackInUseAlone) {
  AssetPack app;
  ZipBuilder good;
  good.add("assets/minecraft/blockstates/stone.json", kStoneState);
  auto loaded = load_bytes(good);
  ASSERT_TRUE(loaded.ok());
  app.merge(std::move(loaded).value());
  const Registry before = app.registry();
  const uint64_t epoch = app.epoch;

  ZipBuilder bad;
  bad.add("assets/minecraft/blockstates/dirt.json", kStoneState)
      .add("assets/minecraft/blockstates/broken.json", "{");
  auto failed = load_bytes(bad);
  // A failed load returns only an error, never a partial pack. dirt.json parsed, but nothing of it
  // reaches the app, whose registry and epoch stay unchanged.
  ASSERT_FALSE(failed.ok());  // callers merge only what loaded
  EXPECT_EQ(app.registry(), before);
  EXPECT_EQ(app.epoch, epoch);
}

TEST(RealData, EveryBlockstateBecomesACatalogueEntry) {
  // The rest of the test needs a real game jar and skips cleanly if none has been built.
  const fs::path jar = testing::realdata_jar();
  if (!fs::exists(jar))
    GTEST_SKIP() << "the real-data jar " << jar << " is absent; build it with scripts/realdata_jar.sh";
  auto pack = assets::load_jar_path(jar);
  ASSERT_TRUE(pack.ok()) << pack.error();

  auto archive = ZipArchive::open_file(jar.string());
  ASSERT_TRUE(archive.ok());
  std::set<std::string> want;
  // Builds the expected block ids independently, by listing the archive with the same rule:
  // directly inside blockstates/ and ending in ".json".
  for (uint64_t i = 0; i < archive->entry_count(); ++i) {
    std::string name = archive->entry(i)->name;
    const std::string prefix = "assets/minecraft/blockstates/";
    if (name.starts_with(prefix) && name.ends_with(".json") &&
        name.find('/', prefix.size()) == std::string::npos)
      want.insert("minecraft:" + name.substr(prefix.size(), name.size() - prefix.size() - 5));
  }
  // Requiring more than 1000 ids keeps an almost empty jar from passing the equality check below.
  ASSERT_GT(want.size(), 1000u);
  Registry registry = pack->registry();
  EXPECT_EQ(keys(registry.blocks), std::vector<std::string>(want.begin(), want.end()));
  EXPECT_THAT(registry.blocks.at("minecraft:oak_stairs").properties.at("facing"),
              ElementsAre("east", "north", "south", "west"));
  EXPECT_GT(pack->models.size(), 1000u);
  EXPECT_GT(pack->texture_refs.size(), 1000u);
  EXPECT_TRUE(pack->animated.contains("minecraft:block/lava_still"));

  auto stone = pack->texture_bytes("minecraft:block/stone");
  ASSERT_TRUE(stone.has_value());
  // Every PNG file starts with byte 0x89 followed by "PNG". Here the texture is read lazily from
  // the jar by reference.
  EXPECT_EQ(std::string(stone->begin(), stone->begin() + 4), "\x89PNG");
  // The stand-in rules name entity textures the game really ships.
  for (const char* id : {"minecraft:chest", "minecraft:oak_wall_hanging_sign", "minecraft:lime_bed",
                         "minecraft:red_shulker_box", "minecraft:dragon_head", "minecraft:conduit"})
    for (const std::string& texture : standins::entity_texture_ids(id))
      EXPECT_TRUE(pack->texture_bytes(texture).has_value()) << id << " -> " << texture;
}

}  // namespace
}  // namespace brindlex
