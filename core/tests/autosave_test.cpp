#include "autosave.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "alloc_fault.h"
#include "sim_fs.h"
#include "upkeep.h"

namespace brindlex {
namespace {

using testing::SimFs;

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::vector<uint8_t> vec_of(std::string_view s) { return {s.begin(), s.end()}; }

// Everything a restored build must reproduce.
struct Snapshot {
  Pos size;
  std::string name, author;
  int32_t data_version = 0;
  std::vector<Entity> entities;
  std::map<Pos, PlacedBlock> blocks;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snap(const Volume& v) {
  Snapshot s{v.size, v.metadata.name, v.metadata.author, v.data_version, v.entities, {}};
  v.store.for_each_cell([&](Pos p, uint32_t id, const NbtCompound* nbt) {
    s.blocks[p] = PlacedBlock{v.store.palette()[id], nbt ? std::optional<NbtCompound>(*nbt) : std::nullopt};
  });
  return s;
}

PlacedBlock block(std::string id, std::map<std::string, std::string> props = {}) {
  return PlacedBlock{BlockState{std::move(id), std::move(props)}, std::nullopt};
}

// Random edits inside a 48-cube: blocks with and without properties and
// block-entity data, some clearing (so chunks empty), an entity, a name.
void random_edits(Volume& v, uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  static const std::vector<PlacedBlock> kinds = {
      block("minecraft:stone"), block("minecraft:oak_log", {{"axis", "y"}}),
      block("minecraft:oak_stairs", {{"facing", "east"}, {"half", "top"}}), block("minecraft:glass"),
      block("minecraft:air")};
  for (int i = 0; i < count; ++i) {
    Pos p{int32_t(rng() % 48), int32_t(rng() % 48), int32_t(rng() % 48)};
    PlacedBlock b = kinds[rng() % kinds.size()];
    if (rng() % 7 == 0) {
      b = block("minecraft:chest", {{"facing", "north"}});
      b.nbt = NbtCompound{{"id", NbtValue(std::string("minecraft:chest"))},
                          {"n", NbtValue(int32_t(rng() % 1000))}};
    }
    v.set_block(p, b);
  }
  if (rng() % 3 == 0) {
    Entity e;
    e.pos = {double(rng() % 100) / 4, 1.5, -2.25};
    if (rng() % 2) e.block_pos = Pos{1, 2, 3};
    e.nbt = NbtCompound{{"id", NbtValue(std::string("minecraft:armor_stand"))}};
    v.entities.push_back(e);
  }
  v.metadata.name = fmt::format("build {}", seed);
}

Autosave open_ok(FileSystem& fs, const Path& root, AutosaveOptions o = {}) {
  auto a = Autosave::open(fs, root, o);
  EXPECT_TRUE(a) << a.error();
  return std::move(a).value();
}

std::string meta_bytes_text(const SaveMeta& m) {
  auto b = encode_meta(m);
  EXPECT_TRUE(b);
  return std::string(b->begin(), b->end());
}

SaveMeta small_meta(Pos size = {16, 16, 16}) {
  SaveMeta m;
  m.size = size;
  m.name.push_back('n');
  return m;
}

// A chunk blob holding one stone block at the given cell of the given key.
std::string blob_with(ChunkKey key, Pos local, std::string id = "minecraft:stone") {
  Volume v(Pos{524288, 524288, 524288});
  v.store.insert(Pos{key.x * 16 + local.x, key.y * 16 + local.y, key.z * 16 + local.z}, block(std::move(id)));
  DrainedSave d = v.store.drain_for_save();
  SavePlan plan = std::move(d).encode();
  return std::string(plan.chunks.at(0).bytes.begin(), plan.chunks.at(0).bytes.end());
}

std::string gen_file(const Path& root, uint64_t id, const std::string& rel) {
  return (generation_dir(root, id) / rel).string();
}

// ---------------------------------------------------------------------------
// meta.bin

TEST(AutosaveMeta, RoundTripAndStableBytes) {
  SaveMeta m;
  m.size = {10, -3, 524288};
  m.data_version = -7;
  m.name = "Tower";
  m.author = "Ann";
  Entity e;
  e.pos = {std::nan(""), INFINITY, -0.0};
  e.block_pos = Pos{-1, 2, 3};
  e.nbt = NbtCompound{{"id", NbtValue(std::string("minecraft:pig"))}, {"Health", NbtValue(float(10))}};
  m.entities = {e, Entity{}};
  auto bytes = encode_meta(m);
  ASSERT_TRUE(bytes);
  auto back = decode_meta(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size, m.size);
  EXPECT_EQ(back->data_version, -7);
  EXPECT_EQ(back->name, "Tower");
  EXPECT_EQ(back->author, "Ann");
  ASSERT_EQ(back->entities.size(), 2u);
  EXPECT_TRUE(std::isnan(back->entities[0].pos[0]));
  EXPECT_EQ(std::bit_cast<uint64_t>(back->entities[0].pos[2]), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(back->entities[0].block_pos, (Pos{-1, 2, 3}));
  EXPECT_EQ(back->entities[0].nbt, e.nbt);
  EXPECT_FALSE(back->entities[1].block_pos);
  EXPECT_EQ(*encode_meta(*back), *bytes);  // encode, decode, encode: identical bytes

  SaveMeta empty;
  auto small = encode_meta(empty);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 29u);
  EXPECT_EQ(std::string(small->begin(), small->begin() + 5), std::string("BXDM\x01", 5));
}

TEST(AutosaveMeta, LongNamesAreCutOnCharacterBoundaries) {
  SaveMeta m;
  m.name = std::string(5000, 'a');
  m.author = std::string(4095, 'b') + "\xC3\xA9" + "zz";  // é straddles byte 4096
  auto back = decode_meta(*encode_meta(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, std::string(4096, 'a'));
  EXPECT_EQ(back->author, std::string(4095, 'b'));
}

TEST(AutosaveMeta, WriterLimits) {
  SaveMeta m;
  m.entities.resize(100001);
  auto r = encode_meta(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "autosave has more than 100000 entities");
  m.entities.resize(100000);
  auto ok = encode_meta(m);
  ASSERT_TRUE(ok);
  EXPECT_EQ(decode_meta(*ok)->entities.size(), 100000u);

  SaveMeta big;
  big.entities.resize(1);
  big.entities[0].nbt["b"] = NbtValue(std::vector<int8_t>(1048576, 1));
  auto too_large = encode_meta(big);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().display(), "autosave entity is too large");
}

TEST(AutosaveMeta, ReaderRefusesDamage) {
  std::string good = meta_bytes_text(small_meta());
  std::string one_entity;
  {
    SaveMeta m = small_meta();
    m.entities.resize(1);
    one_entity = meta_bytes_text(m);
  }
  auto with_u16_at = [](std::string s, size_t at, uint16_t v) {
    s[at] = char(v & 0xff);
    s[at + 1] = char(v >> 8);
    return s;
  };
  auto with_u32_at = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
    return s;
  };
  // name "n" at 21..23, author at 24..25, count at 26, first entity at 30.
  std::string list_root = one_entity.substr(0, 30 + 25) + std::string("\x03\x00\x00\x00", 4) +
                          std::string("\x09\x00\x00\x01\x00\x00\x00\x00", 8);
  std::string flag_two = one_entity;
  flag_two[30 + 24] = 2;
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {good.substr(0, 21), "autosave meta is not a Brindlex save"},
      {"BXDN" + good.substr(4), "autosave meta is not a Brindlex save"},
      {good.substr(0, 4) + "\x02" + good.substr(5), "autosave meta is not a Brindlex save"},
      {good.substr(0, 22), "autosave meta ended early"},
      {with_u16_at(good + std::string(5000, 'x'), 21, 4097), "autosave name is too long"},
      {with_u16_at(good, 21, 4097), "autosave name is too long"},  // the length is judged before the bytes
      {with_u32_at(good, 26, 100001), "autosave has too many entities"},
      {with_u32_at(good, 26, 1), "autosave meta ended early"},
      {with_u32_at(one_entity, 30 + 25, 1048577), "autosave entity is too large"},
      {with_u32_at(one_entity, 30 + 25, 100), "autosave entity is too large"},
      {list_root, ""},  // NBT error, checked by kind below
  };
  // A flag other than 1 means no block position; the length follows at once.
  auto two = decode_meta(bytes_of(flag_two));
  ASSERT_TRUE(two) << two.error();
  EXPECT_FALSE(two->entities.at(0).block_pos);
  for (const auto& c : cases) {
    auto r = decode_meta(bytes_of(c.bytes));
    ASSERT_FALSE(r) << c.error;
    if (c.error.empty()) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Nbt);
    } else {
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Names and the pointer

TEST(AutosaveNames, GenerationIdsAndPointer) {
  EXPECT_EQ(generation_id("g7"), 7u);
  EXPECT_EQ(generation_id("g007"), 7u);
  EXPECT_EQ(generation_id("g18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"g", "7", "g18446744073709551616", "g1a", "G1", "g-1", "g+1"}) {
    EXPECT_FALSE(generation_id(bad)) << bad;
  }
  SimFs fs;
  fs.put("/r/g12/meta.bin", "x");
  struct Case {
    std::string text;
    std::optional<uint64_t> id;
  } cases[] = {{"12\n", 12},       {"  +12  ", 12},     {"-12", std::nullopt}, {"12a", std::nullopt},
               {"", std::nullopt}, {"+", std::nullopt}, {"13", std::nullopt},  {"\xff", std::nullopt}};
  for (const auto& c : cases) {
    fs.put("/r/current", c.text);
    EXPECT_EQ(read_current_id(fs, "/r").value(), c.id) << c.text;
  }
  fs.put("/r/g13/parent", "");  // a directory without meta.bin
  fs.put("/r/current", "13\n");
  EXPECT_EQ(read_current_id(fs, "/r").value(), 13u);
  EXPECT_FALSE(read_current(fs, "/r").value());
}

// ---------------------------------------------------------------------------
// Writing and publishing

TEST(AutosaveWrite, FirstDeltaAndRemovedGenerations) {
  SimFs fs;
  Autosave a = open_ok(fs, "/r");
  Volume v(Pos{64, 64, 64});
  v.set_block({1, 1, 1}, block("minecraft:stone"));
  v.set_block({20, 1, 1}, block("minecraft:glass"));
  v.set_block({50, 1, 200 - 200 + 50}, block("minecraft:glass"));
  ASSERT_EQ(*a.save(v), 1u);
  EXPECT_EQ(fs.get("/r/current"), "1\n");
  EXPECT_TRUE(fs.exists("/r/g1/chunks/c_0_0_0.bin"));
  EXPECT_TRUE(fs.exists("/r/g1/chunks/c_1_0_0.bin"));
  EXPECT_TRUE(fs.exists("/r/g1/meta.bin"));
  EXPECT_FALSE(fs.exists("/r/g1/parent"));
  EXPECT_FALSE(fs.exists("/r/g1/removed.txt"));

  v.set_block({2, 1, 1}, block("minecraft:glass"));  // changes c_0_0_0 only
  v.set_block({50, 1, 50}, std::nullopt);            // empties c_3_0_3
  ASSERT_EQ(*a.save(v), 2u);
  EXPECT_EQ(fs.get("/r/g2/parent"), "1\n");
  EXPECT_EQ(fs.get("/r/g2/removed.txt"), "3 0 3\n");
  EXPECT_TRUE(fs.exists("/r/g2/chunks/c_0_0_0.bin"));
  EXPECT_FALSE(fs.exists("/r/g2/chunks/c_1_0_0.bin"));
  EXPECT_TRUE(fs.exists("/r/g1/meta.bin"));
  EXPECT_EQ(fs.get("/r/current"), "2\n");

  // A save with nothing unchanged is full and ends the old chain.
  v.set_block({20, 1, 1}, block("minecraft:stone"));
  v.set_block({3, 1, 1}, block("minecraft:stone"));
  ASSERT_EQ(*a.save(v), 3u);
  EXPECT_FALSE(fs.exists("/r/g3/parent"));
  EXPECT_FALSE(fs.exists("/r/g1"));
  EXPECT_FALSE(fs.exists("/r/g2"));

  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(snap(loaded->volume), snap(v));
  EXPECT_TRUE(loaded->notices.empty());
  EXPECT_TRUE(loaded->volume.store.dirty().empty());
}

TEST(AutosaveWrite, NextNumberAndLeadingZeros) {
  SimFs fs;
  Autosave a = open_ok(fs, "/r");
  fs.put("/r/g3/meta.bin", meta_bytes_text(small_meta()));
  fs.put("/r/g10/x", "");
  fs.put("/r/current", "3\n");
  EXPECT_EQ(*a.prepare_generation(small_meta(), SavePlan{}), 11u);

  SimFs fs2;
  Autosave b = open_ok(fs2, "/r");
  fs2.put("/r/g007/meta.bin", meta_bytes_text(small_meta()));
  EXPECT_EQ(*b.prepare_generation(small_meta(), SavePlan{}), 8u);
  EXPECT_TRUE(fs2.exists("/r/g8/meta.bin"));
}

// A listing of the root that fails, or that misses a directory, must not
// lead to a number in use: a stale directory's chunk files may be hard links
// into the live chain, and writing into it would change the current build.
class ListingFs : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  bool fail = false;
  std::string hidden;
  FsResult<std::vector<DirEntry>> list(const Path& d, bool t) override {
    if (fail) return FsError::io_error("cannot list: simulated");
    auto r = ForwardingFs::list(d, t);
    if (r) std::erase_if(*r, [&](const DirEntry& e) { return e.name == hidden; });
    return r;
  }
};

TEST(AutosaveWrite, NumbersComeFromACompleteListingAndAFreshDirectory) {
  SimFs sim;
  ListingFs fs(sim);
  Autosave a = open_ok(fs, "/r");
  sim.put("/r/g1/meta.bin", meta_bytes_text(small_meta()));
  sim.put("/r/g1/chunks/c_0_0_0.bin", "live");
  sim.put("/r/current", "1\n");
  sim.put("/r/g2/chunks/c_0_0_0.bin", "stale");
  fs.fail = true;
  auto failed = a.prepare_generation(small_meta(), SavePlan{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "io error: cannot list: simulated");
  fs.fail = false;
  fs.hidden = "g2";
  SavePlan plan;
  plan.chunks = {SavedChunk{{0, 0, 0}, vec_of("new")}};
  auto taken = a.prepare_generation(small_meta(), plan);
  ASSERT_FALSE(taken);
  EXPECT_EQ(sim.get("/r/g2/chunks/c_0_0_0.bin"), "stale");
  EXPECT_FALSE(sim.exists("/r/g2/meta.bin"));
  EXPECT_EQ(sim.get("/r/g1/chunks/c_0_0_0.bin"), "live");
}

// The root's name is durable once the store is open, also when an earlier
// open made the folder and failed before its flush: the first save must
// survive a power cut like every later one.
TEST(AutosaveWrite, TheRootsNameIsFlushedByEveryOpen) {
  SimFs fs;
  ASSERT_TRUE(fs.create_dirs("/d"));
  ASSERT_TRUE(fs.sync_dir("/"));
  ASSERT_TRUE(fs.create_dirs("/d/autosave"));  // what the failed open made
  {
    Autosave a = open_ok(fs, "/d/autosave");
    Volume v(Pos{16, 16, 16});
    v.set_block({1, 1, 1}, block("minecraft:stone"));
    ASSERT_TRUE(a.save(v));
  }
  fs.power_cut();
  Autosave again = open_ok(fs, "/d/autosave");
  auto loaded = again.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(snap(loaded->volume).blocks.size(), 1u);
}

// A generation directory whose creation reported failure after it was made
// is found by upkeep and goes, as a failed preparation's does.
TEST(AutosaveWrite, ADirectoryMadeByAFailedCreationIsTakenAway) {
  class MakesAndFails : public ForwardingFs {
   public:
    using ForwardingFs::ForwardingFs;
    FsResult<> create_dir(const Path& d) override {
      BX_TRY(ForwardingFs::create_dir(d));
      if (d.filename() != "g2" || failed_) return {};
      failed_ = true;
      return FsError::io_error("cannot create directory " + d.string() + ": simulated");
    }

   private:
    bool failed_ = false;
  };
  SimFs sim;
  MakesAndFails fs(sim);
  Autosave a = open_ok(fs, "/r");
  Volume v(Pos{16, 16, 16});
  v.set_block({1, 1, 1}, block("minecraft:stone"));
  ASSERT_TRUE(a.save(v));
  v.set_block({2, 1, 1}, block("minecraft:stone"));
  ASSERT_FALSE(a.save(v));
  ASSERT_TRUE(sim.exists("/r/g2"));
  for (int i = 0; i < 200 && a.upkeep() != UpkeepLeft::No; ++i) {
  }
  EXPECT_FALSE(sim.exists("/r/g2"));
  EXPECT_TRUE(a.save(v));
}

TEST(AutosaveWrite, LegacyLayoutIsLinkedThenRemoved) {
  SimFs fs;
  Autosave a = open_ok(fs, "/r");
  std::string c0 = blob_with({0, 0, 0}, {1, 1, 1});
  fs.put("/r/meta.bin", meta_bytes_text(small_meta({32, 16, 16})));
  fs.put("/r/chunks/c_0_0_0.bin", c0);
  SavePlan plan;
  plan.unchanged = {ChunkKey{0, 0, 0}};
  plan.chunks = {SavedChunk{{1, 0, 0}, vec_of(blob_with({1, 0, 0}, {2, 2, 2}))}};
  auto id = a.prepare_generation(small_meta({32, 16, 16}), plan);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(fs.get("/r/g1/chunks/c_0_0_0.bin"), c0);
  EXPECT_FALSE(fs.exists("/r/g1/parent"));
  ASSERT_TRUE(a.publish_generation(*id));
  EXPECT_FALSE(fs.exists("/r/meta.bin"));
  EXPECT_FALSE(fs.exists("/r/chunks"));
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(snap(loaded->volume).blocks.size(), 2u);

  // Without a legacy chunks directory there is nothing to link from.
  SimFs empty;
  Autosave b = open_ok(empty, "/r");
  auto missing = b.prepare_generation(small_meta(), plan);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "autosave is missing the previous generation");
  EXPECT_FALSE(empty.exists("/r/g1"));
}

TEST(AutosaveWrite, PublishKeepsForeignEntriesAndRefusesIncomplete) {
  SimFs fs;
  Autosave a = open_ok(fs, "/r");
  Volume v(Pos{16, 16, 16});
  v.set_block({1, 1, 1}, block("minecraft:stone"));
  ASSERT_TRUE(a.save(v));
  fs.put("/r/g1-corrupt-2026/meta.bin", "x");
  fs.put("/r/kept/c_0_0_0.bin", "x");
  fs.put("/r/notices.txt", "hello\n");
  fs.put("/r/g5/chunks/c_0_0_0.bin", "x");  // no meta.bin
  auto incomplete = a.publish_generation(5);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().display(), "autosave generation is incomplete");
  EXPECT_EQ(fs.get("/r/current"), "1\n");

  // A complete generation that was never published is off the chain.
  auto stray = a.prepare_generation(SaveMeta::from_volume(v), SavePlan{});
  ASSERT_TRUE(stray);
  v.set_block({2, 1, 1}, block("minecraft:stone"));
  ASSERT_TRUE(a.save(v));
  EXPECT_FALSE(fs.exists(generation_dir("/r", *stray)));
  EXPECT_FALSE(fs.exists("/r/g5"));
  EXPECT_TRUE(fs.exists("/r/g1-corrupt-2026/meta.bin"));
  EXPECT_TRUE(fs.exists("/r/kept/c_0_0_0.bin"));
  EXPECT_TRUE(fs.exists("/r/notices.txt"));
}

TEST(AutosaveWrite, SelfNamingParentStopsTheKeepWalk) {
  SimFs fs;
  Autosave a = open_ok(fs, "/r");
  Volume v(Pos{64, 16, 16});
  v.set_block({1, 1, 1}, block("minecraft:stone"));
  v.set_block({20, 1, 1}, block("minecraft:stone"));
  ASSERT_TRUE(a.save(v));
  fs.put("/r/g1/parent", "1\n");
  v.set_block({2, 1, 1}, block("minecraft:stone"));
  EXPECT_TRUE(a.save(v));
}

// Chains stay short whatever the number of saves; unreachable generations go.
TEST(AutosaveWrite, ChainsAreBoundedByFullGenerations) {
  SimFs fs;
  AutosaveOptions o;
  o.max_chain = 4;
  Autosave a = open_ok(fs, "/r", o);
  Volume v(Pos{64, 16, 16});
  for (int x = 0; x < 64; x += 16) v.set_block({x, 0, 0}, block("minecraft:stone"));
  ASSERT_TRUE(a.save(v));
  for (int i = 0; i < 30; ++i) {
    v.set_block({i % 16, 1, 0}, block(i % 2 ? "minecraft:glass" : "minecraft:stone"));
    auto id = a.save(v);
    ASSERT_TRUE(id) << id.error();
    size_t gens = 0;
    auto listed = fs.list("/r", false).value();
    for (const auto& e : listed) gens += generation_id(e.name).has_value();
    EXPECT_LE(gens, 4u) << "save " << i;
    // The chain of the current generation never holds more than 4 generations.
    uint64_t cur = *id;
    int length = 1;
    while (auto p = fs.get(gen_file("/r", cur, "parent"))) {
      cur = std::stoull(*p);
      ++length;
    }
    EXPECT_LE(length, 4);
    if (length == 1 && i > 0) {
      // A full generation: every chunk is there (three of them linked).
      for (int x = 0; x < 4; ++x)
        EXPECT_TRUE(fs.exists(gen_file("/r", *id, fmt::format("chunks/c_{}_0_0.bin", x))));
    }
  }
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(snap(loaded->volume), snap(v));
}

TEST(AutosaveWrite, FullGenerationsHardLinkOnDisk) {
  Path root = Path(::testing::TempDir()) / fmt::format("bx-link-{}", ::getpid());
  std::filesystem::remove_all(root);
  {
    AutosaveOptions o;
    o.max_chain = 2;
    Autosave a = open_ok(posix_fs(), root, o);
    Volume v(Pos{64, 16, 16});
    v.set_block({1, 0, 0}, block("minecraft:stone"));
    v.set_block({40, 0, 0}, block("minecraft:stone"));
    ASSERT_TRUE(a.save(v));
    v.set_block({2, 0, 0}, block("minecraft:stone"));
    ASSERT_TRUE(a.save(v));  // delta
    v.set_block({3, 0, 0}, block("minecraft:stone"));
    ASSERT_EQ(*a.save(v), 3u);  // full: c_2_0_0 linked from g1
    struct stat st;
    ASSERT_EQ(::stat((root / "g3/chunks/c_2_0_0.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);  // g1 was removed, the link keeps the data
    EXPECT_FALSE(std::filesystem::exists(root / "g3/parent"));
    EXPECT_FALSE(std::filesystem::exists(root / "g1"));
    auto loaded = a.load_latest();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(snap(loaded->volume), snap(v));
  }
  std::filesystem::remove_all(root);
}

// A file system that fails one kind of call after the pointer was renamed.
class FailAfterCommit : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  bool fail_list = false, fail_root_sync = false;
  FsResult<> rename(const Path& from, const Path& to) override {
    auto r = ForwardingFs::rename(from, to);
    if (r && to.filename() == "current") committed = true;
    return r;
  }
  FsResult<std::vector<DirEntry>> list(const Path& d, bool t) override {
    if (committed && fail_list) return FsError::io_error("cannot list: simulated");
    return ForwardingFs::list(d, t);
  }
  FsResult<> sync_dir(const Path& d) override {
    if (committed && fail_root_sync && d == Path("/r")) return FsError::io_error("cannot flush: simulated");
    return ForwardingFs::sync_dir(d);
  }
  bool committed = false;
};

TEST(AutosaveWrite, NothingAfterTheCommitLosesTheGeneration) {
  for (bool root_sync : {false, true}) {
    SimFs sim;
    FailAfterCommit fs(sim);
    Autosave a = open_ok(fs, "/r");
    Volume v(Pos{16, 16, 16});
    v.set_block({1, 1, 1}, block("minecraft:stone"));
    ASSERT_TRUE(a.save(v));
    fs.committed = false;
    fs.fail_list = !root_sync;
    fs.fail_root_sync = root_sync;
    v.set_block({2, 1, 1}, block("minecraft:glass"));
    auto r = a.save(v);
    // A clean-up failure is no save failure; a failed flush of the pointer is
    // reported, yet the generation it names stays.
    EXPECT_EQ(r.ok(), !root_sync);
    EXPECT_EQ(sim.get("/r/current"), "2\n");
    EXPECT_TRUE(sim.exists("/r/g2/meta.bin"));
    fs.fail_list = fs.fail_root_sync = false;
    auto loaded = a.load_latest();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(snap(loaded->volume), snap(v));
    if (root_sync) {
      // The keys were put back: the next save writes them again.
      EXPECT_FALSE(v.store.dirty().empty());
      EXPECT_TRUE(a.save(v));
    }
  }
}

// When a generation cannot be renamed away, it loses meta.bin (durably)
// before anything else; a discard never touches the current generation.
class NoRenameAway : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  FsResult<> rename(const Path& from, const Path& to) override {
    if (to.filename().string().starts_with("deleting-")) return FsError::io_error("cannot rename: simulated");
    return ForwardingFs::rename(from, to);
  }
};

TEST(AutosaveWrite, RemovalAndDiscard) {
  SimFs sim;
  NoRenameAway fs(sim);
  Autosave a = open_ok(fs, "/r");
  Volume v(Pos{16, 16, 16});
  v.set_block({1, 1, 1}, block("minecraft:stone"));
  ASSERT_EQ(*a.save(v), 1u);
  auto stray = a.prepare_generation(SaveMeta::from_volume(v), SavePlan{});
  ASSERT_TRUE(stray);
  a.discard_generation(1);  // current: refused
  EXPECT_TRUE(sim.exists("/r/g1/meta.bin"));
  a.discard_generation(*stray);
  EXPECT_FALSE(sim.exists(generation_dir("/r", *stray)));
  v.set_block({2, 1, 1}, block("minecraft:stone"));
  ASSERT_TRUE(a.save(v));  // full: g1 goes without the rename
  EXPECT_FALSE(sim.exists("/r/g1"));
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(snap(loaded->volume), snap(v));
}

// A save as the App makes it: prepared and published, with no upkeep.
uint64_t save_without_upkeep(Autosave& a, Volume& v) {
  SaveMeta meta = SaveMeta::from_volume(v);
  SavePlan plan = v.store.drain_for_save().encode();
  auto id = a.prepare_generation(meta, plan);
  EXPECT_TRUE(id) << id.error();
  if (!id) return 0;
  auto published = a.publish_generation(*id);
  EXPECT_TRUE(published) << published.error();
  return *id;
}

// Counts the file operations that do upkeep's work.
class CountingFs : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  FsResult<> link(const Path& a, const Path& b) override {
    ++links;
    return ForwardingFs::link(a, b);
  }
  FsResult<> remove(const Path& p) override {
    ++removals;
    return ForwardingFs::remove(p);
  }
  uint64_t links = 0, removals = 0;
};

std::vector<std::string> root_names(SimFs& fs) {
  std::vector<std::string> names;
  auto listed = fs.list("/r", false);
  if (listed) {
    for (const auto& e : *listed) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Nothing is left in the root but the current generation, and it loads
// the build `want`.
void expect_only_the_current_generation(SimFs& sim, Autosave& a, const Volume& want) {
  uint64_t cur = read_current(sim, "/r").value().value();
  EXPECT_EQ(root_names(sim), (std::vector<std::string>{"current", fmt::format("g{}", cur), "lock"}));
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(snap(loaded->volume), snap(want));
}

// A row of `chunks` chunks with a stone block each, saved whole and then
// changed by three deltas: a chain of four.
Volume saved_row(Autosave& a, int chunks) {
  Volume v(Pos{chunks * 16, 16, 16});
  for (int x = 0; x < chunks * 16; x += 16) v.set_block({x, 0, 0}, block("minecraft:stone"));
  save_without_upkeep(a, v);
  for (int i = 1; i < 4; ++i) {
    v.set_block({i, 0, 0}, block("minecraft:glass"));
    save_without_upkeep(a, v);
  }
  return v;
}

// Saves never write a full generation while the chain is short of
// max_chain; upkeep builds one a few links at a time, keeps it in step with
// the deltas published meanwhile (changed, emptied and new chunks), then
// publishes it and deletes the old chain a few files at a time.
TEST(AutosaveUpkeep, FullGenerationIsBuiltInSlicesWhileSavesGoOn) {
  SimFs sim;
  CountingFs fs(sim);
  AutosaveOptions o;
  o.compact_from = 8;
  o.upkeep_links = 5;
  o.upkeep_removals = 7;
  Autosave a = open_ok(fs, "/r", o);
  Volume v(Pos{64, 32, 32});
  for (int x = 0; x < 64; x += 16)
    for (int y = 0; y < 32; y += 16)
      for (int z = 0; z < 32; z += 16) v.set_block({x + 1, y + 2, z + 3}, block("minecraft:stone"));
  save_without_upkeep(a, v);
  for (int i = 0; i < 8; ++i) {
    v.set_block({i, 0, 0}, block("minecraft:glass"));
    uint64_t id = save_without_upkeep(a, v);
    EXPECT_TRUE(sim.exists(gen_file("/r", id, "parent")));
  }
  EXPECT_FALSE(sim.exists("/r/compacting"));

  int slices = 0, saves = 0;
  for (bool more = true; more; ++slices) {
    ASSERT_LT(slices, 200);
    uint64_t links = fs.links, removals = fs.removals;
    more = a.upkeep() == UpkeepLeft::Now;
    EXPECT_LE(fs.links - links, 5u) << "slice " << slices;
    EXPECT_LE(fs.removals - removals, 5u + 7u) << "slice " << slices;
    if (sim.exists("/r/compacting") && saves < 6) {
      // Between slices: a changed chunk, an emptied one, a new one.
      v.set_block({20 + saves, 5, 5}, block("minecraft:glass"));
      if (saves == 1) v.set_block({49, 18, 19}, std::nullopt);
      if (saves == 2) v.set_block({33, 17, 2}, block("minecraft:stone"));
      save_without_upkeep(a, v);
      ++saves;
    }
  }
  EXPECT_GT(saves, 3);
  EXPECT_GT(slices, 4);
  uint64_t cur = read_current(sim, "/r").value().value();
  EXPECT_FALSE(sim.exists(gen_file("/r", cur, "parent")));
  expect_only_the_current_generation(sim, a, v);
  // A short chain again: upkeep has nothing to do.
  v.set_block({2, 2, 2}, block("minecraft:stone"));
  save_without_upkeep(a, v);
  EXPECT_EQ(a.upkeep(), UpkeepLeft::No);
  EXPECT_FALSE(sim.exists("/r/compacting"));
  // A generation prepared but never published goes with the next publish,
  // delta or not.
  auto stray = a.prepare_generation(SaveMeta::from_volume(v), SavePlan{});
  ASSERT_TRUE(stray);
  v.set_block({3, 3, 3}, block("minecraft:glass"));
  save_without_upkeep(a, v);
  while (a.upkeep() == UpkeepLeft::Now) {
  }
  EXPECT_FALSE(sim.exists(gen_file("/r", *stray, "meta.bin")));
}

// A replacement published while a full generation is being built ends the
// build; what an earlier process left half done is deleted.
TEST(AutosaveUpkeep, ReplacementsAndLeftoversEndInNothingExtra) {
  SimFs sim;
  AutosaveOptions o;
  o.compact_from = 4;
  o.upkeep_links = 1;
  sim.put("/r/compacting/chunks/c_0_0_0.bin", "x");
  sim.put("/r/deleting-g9/chunks/c_1_0_0.bin", "y");
  sim.put("/r/deleting-g9/meta.bin", "z");
  Autosave a = open_ok(sim, "/r", o);
  Volume v = saved_row(a, 4);
  EXPECT_EQ(a.upkeep(), UpkeepLeft::Now);
  EXPECT_EQ(a.upkeep(), UpkeepLeft::Now);
  EXPECT_TRUE(sim.exists("/r/compacting/chunks"));
  // The replacement: a new build, written whole.
  Volume replacement(Pos{32, 16, 16});
  replacement.set_block({20, 1, 1}, block("minecraft:glass"));
  uint64_t id = save_without_upkeep(a, replacement);
  EXPECT_FALSE(sim.exists(gen_file("/r", id, "parent")));
  for (int i = 0; i < 100 && a.upkeep() == UpkeepLeft::Now; ++i) {
  }
  EXPECT_EQ(a.upkeep(), UpkeepLeft::No);
  EXPECT_EQ(root_names(sim), (std::vector<std::string>{"current", fmt::format("g{}", id), "lock"}));
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(snap(loaded->volume), snap(replacement));
}

// Fails chosen operations: each planned failure hits the next call of its
// kind on a path that contains its part, once, as a disk that fails now and
// then. A refusal instead refuses every matching call until it is lifted.
class PlannedFailures : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  void fail_once(std::string op, std::string part) { once_.push_back({std::move(op), std::move(part)}); }
  void refuse(std::string op, std::string part) { always_.push_back({std::move(op), std::move(part)}); }
  void lift() { always_.clear(); }
  uint64_t failed = 0;

  FsResult<> write_file(const Path& p, std::span<const uint8_t> b, bool flush) override {
    if (hit("write", p)) return fail("cannot create", p);
    return ForwardingFs::write_file(p, b, flush);
  }
  FsResult<std::vector<uint8_t>> read_file(const Path& p, uint64_t max) override {
    if (hit("read", p)) return fail("cannot read", p);
    return ForwardingFs::read_file(p, max);
  }
  FsResult<> link(const Path& a, const Path& b) override {
    if (hit("link", b)) return fail("cannot link", b);
    return ForwardingFs::link(a, b);
  }
  FsResult<> create_dir(const Path& d) override {
    if (hit("create_dir", d)) return fail("cannot create directory", d);
    return ForwardingFs::create_dir(d);
  }
  FsResult<> rename(const Path& a, const Path& b) override {
    if (hit("rename", a)) return fail("cannot rename", a);
    return ForwardingFs::rename(a, b);
  }
  FsResult<std::vector<DirEntry>> list(const Path& d, bool with_times) override {
    if (hit("list", d)) return fail("cannot list", d);
    return ForwardingFs::list(d, with_times);
  }
  FsResult<FileStat> stat(const Path& p) override {
    if (hit("stat", p)) return fail("cannot examine", p);
    return ForwardingFs::stat(p);
  }
  FsResult<> sync_dir(const Path& d) override {
    if (hit("sync_dir", d)) return fail("cannot flush directory", d);
    return ForwardingFs::sync_dir(d);
  }
  FsResult<> create_dirs(const Path& d) override {
    if (hit("create_dirs", d)) return fail("cannot create directory", d);
    return ForwardingFs::create_dirs(d);
  }
  FsResult<> append_file(const Path& p, std::span<const uint8_t> b) override {
    if (hit("append", p)) return fail("cannot open", p);
    return ForwardingFs::append_file(p, b);
  }

 private:
  struct Rule {
    std::string op, part;
    // `part` is a piece of the path, or the whole path after "=".
    bool matches(std::string_view o, const Path& p) const {
      if (o != op) return false;
      if (part.starts_with("=")) return p.native() == part.substr(1);
      return p.native().find(part) != std::string::npos;
    }
  };
  bool hit(std::string_view op, const Path& p) {
    for (auto it = once_.begin(); it != once_.end(); ++it) {
      if (!it->matches(op, p)) continue;
      once_.erase(it);
      return true;
    }
    return std::any_of(always_.begin(), always_.end(), [&](const Rule& r) { return r.matches(op, p); });
  }
  FsError fail(std::string_view what, const Path& p) {
    ++failed;
    return FsError::io_error(fmt::format("{} {}: simulated failure", what, p.string()));
  }
  std::vector<Rule> once_, always_;
};

// Runs upkeep until it has nothing left, within a bound: upkeep that keeps
// finding work without making progress is a fault of its own.
void upkeep_to_the_end(Autosave& a) {
  int slices = 0;
  while (a.upkeep() == UpkeepLeft::Now) ASSERT_LT(++slices, 1000) << "upkeep never ends";
}

// Upkeep as the saver gives it: a number of calls, whatever each returns
// (the saver comes back after an idle wait for work that waits for its
// back-off). Memory running out in a call is the saver's to catch.
void upkeep_calls(Autosave& a, int calls) {
  for (int i = 0; i < calls; ++i) {
    try {
      (void)a.upkeep();
    } catch (const std::bad_alloc&) {
    }
  }
}

// What is in the root besides the chain of "current", "current" and "lock".
std::vector<std::string> off_chain_names(SimFs& sim) {
  std::set<uint64_t> chain;
  if (auto cur = read_current(sim, "/r"); cur && *cur) {
    for (uint64_t g = **cur; chain.insert(g).second;) {
      auto parent = sim.get(gen_file("/r", g, "parent"));
      if (!parent) break;
      g = std::stoull(*parent);
    }
  }
  std::vector<std::string> names = root_names(sim);
  std::erase_if(names, [&](const std::string& name) {
    auto id = generation_id(name);
    return name == "current" || name == "lock" || (id && chain.count(*id));
  });
  return names;
}

// The publish's clean-up finds the generations off the new chain by a walk
// of that chain and a listing of the root, and hides them a few at a time.
// When a step of it fails for a moment, what it did not find (or did not
// hide) is not left until the next publish or the next start: a later
// upkeep call looks at the root again.
TEST(AutosaveUpkeep, AFailedCleanUpIsLookedAtAgainByUpkeep) {
  struct Case {
    const char* what;
    const char* op;
    const char* part;
  } cases[] = {
      {"the listing of the root", "list", "/r"},
      {"a parent read by the walk", "read", "/r/g4/parent"},
      {"a meta.bin examined by the walk", "stat", "/r/g3/meta.bin"},
      {"hiding an old generation", "stat", "/r/g2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimFs sim;
    Volume v(Pos{32, 16, 16});
    {
      // g1 and g2: an old build; g3 and g4: the one that replaced it, all
      // published with no upkeep after them.
      Autosave a = open_ok(sim, "/r");
      Volume old_build(Pos{32, 16, 16});
      old_build.set_block({1, 1, 1}, block("minecraft:dirt"));
      save_without_upkeep(a, old_build);
      old_build.set_block({2, 1, 1}, block("minecraft:dirt"));
      save_without_upkeep(a, old_build);
      v.set_block({1, 1, 1}, block("minecraft:stone"));
      save_without_upkeep(a, v);
      v.set_block({17, 1, 1}, block("minecraft:stone"));
      save_without_upkeep(a, v);
    }
    // A generation an earlier start set aside: the look leaves it too.
    sim.put("/r/g3.corrupt/meta.bin", "set aside");
    sim.put("/r/g3.corrupt/chunks/c_0_0_0.bin", "kept");
    PlannedFailures fs(sim);
    Autosave a = open_ok(fs, "/r");  // knows nothing of the chain: the publish walks it
    v.set_block({3, 1, 1}, block("minecraft:glass"));
    auto id = a.prepare_generation(SaveMeta::from_volume(v), v.store.drain_for_save().encode());
    ASSERT_TRUE(id) << id.error();
    fs.fail_once(c.op, c.part);
    ASSERT_TRUE(a.publish_generation(*id));
    upkeep_calls(a, 300);
    EXPECT_EQ(fs.failed, 1u);
    EXPECT_EQ(off_chain_names(sim), std::vector<std::string>{"g3.corrupt"});
    EXPECT_EQ(sim.get("/r/g3.corrupt/chunks/c_0_0_0.bin"), "kept");
    auto loaded = a.load_latest();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(snap(loaded->volume), snap(v));
  }
}

// A build of three chunks saved on `fs` as a chain of three generations
// (a full one and two deltas), with no upkeep after them.
Volume chain_of_three(SimFs& fs) {
  Volume build(Pos{48, 16, 16});
  Autosave a = open_ok(fs, "/r");
  for (int i = 0; i < 3; ++i) {
    build.set_block({16 * i, i, 0}, block("minecraft:stone"));
    save_without_upkeep(a, build);
  }
  return build;
}

// Memory may run out at any allocation of a preparation, or of the discard
// of a generation that is not to be published: the generation never becomes
// current, and nothing of it is left once upkeep had its calls, whether it
// was written whole or not.
TEST(AutosaveWrite, MemoryRunningOutInAPreparationOrADiscardLeavesNothingBehind) {
  if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  SimFs base;
  Volume build = chain_of_three(base);
  enum Road { Prepare, Discard };
  for (Road road : {Prepare, Discard}) {
    SCOPED_TRACE(road == Prepare ? "prepare" : "discard");
    std::unique_ptr<SimFs> fs;
    std::optional<Autosave> a;
    std::optional<Result<uint64_t>> id;
    uint64_t runs = testing::fail_each_allocation(
        [&] {
          if (::testing::Test::HasFatalFailure()) return;
          SaveMeta meta;
          SavePlan plan;
          {
            testing::AllocCounting off(false);
            a.reset();
            fs = base.clone();
            a.emplace(open_ok(*fs, "/r"));
            Volume v = build;
            v.set_block({2, 2, 2}, block("minecraft:dirt"));
            meta = SaveMeta::from_volume(v);
            plan = v.store.drain_for_save().encode();
            id.reset();
            if (road == Discard) {
              id = a->prepare_generation(meta, plan);
              ASSERT_TRUE(*id) << id->error();
            }
          }
          try {
            if (road == Prepare) id = a->prepare_generation(meta, plan);
            if (road == Discard) a->discard_generation(**id);
          } catch (const std::bad_alloc&) {
          }
        },
        [&](uint64_t n, bool) {
          if (::testing::Test::HasFatalFailure()) return;
          if (road == Prepare && id && *id) {
            ASSERT_TRUE(a->publish_generation(**id)) << "allocation " << n;
          }
          upkeep_calls(*a, 300);
          ASSERT_EQ(off_chain_names(*fs), std::vector<std::string>{}) << "allocation " << n;
        },
        100000);
    EXPECT_GE(runs, 2u);
  }
}

// Memory may run out at any allocation of a publish. Before "current" is
// durably renamed that is a failed publish, and the generation must not be
// current after a power cut; from then on the save is durable, and the
// publish must say so, whatever it still had to do (queueing the generations
// off the new chain). Three roads: a delta whose chain is walked, a
// replacement, and a delta on the last publish while old generations wait.
TEST(AutosaveWrite, MemoryRunningOutInAPublishNeverCallsADurableSaveFailed) {
  if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  SimFs base;
  Volume build = chain_of_three(base);
  enum Road { WalkedDelta, Replacement, DeltaOnTheLastPublish };
  for (Road road : {WalkedDelta, Replacement, DeltaOnTheLastPublish}) {
    SCOPED_TRACE(fmt::format("road {}", int(road)));
    std::unique_ptr<SimFs> fs;
    std::optional<Autosave> a;
    Volume v = build;
    uint64_t id = 0;
    bool failed = false;
    uint64_t runs = testing::fail_each_allocation(
        [&] {
          if (::testing::Test::HasFatalFailure()) return;
          {
            testing::AllocCounting off(false);
            a.reset();
            fs = base.clone();
            a.emplace(open_ok(*fs, "/r"));
            v = build;
            if (road != WalkedDelta) {
              v = Volume(Pos{32, 16, 16});
              v.set_block({1, 1, 1}, block("minecraft:glass"));
            }
            if (road == DeltaOnTheLastPublish) {
              save_without_upkeep(*a, v);
              v.set_block({17, 1, 1}, block("minecraft:glass"));
            }
            v.set_block({2, 2, 2}, block("minecraft:dirt"));
            SavePlan plan = v.store.drain_for_save().encode();
            auto prepared = a->prepare_generation(SaveMeta::from_volume(v), plan);
            ASSERT_TRUE(prepared) << prepared.error();
            id = *prepared;
          }
          try {
            failed = !a->publish_generation(id);
          } catch (const std::bad_alloc&) {
            failed = true;
          }
        },
        [&](uint64_t n, bool) {
          if (::testing::Test::HasFatalFailure()) return;
          auto disk = fs->clone();
          disk->power_cut();
          bool durable = read_current_id(*disk, "/r").value() == id;
          ASSERT_EQ(durable, !failed)
              << "allocation " << n << (failed ? ": reported failed, yet durable" : ": not durable");
          if (!failed) {
            upkeep_to_the_end(*a);
            auto loaded = a->load_latest();
            ASSERT_TRUE(loaded) << "allocation " << n << ": " << loaded.error();
            ASSERT_EQ(snap(loaded->volume), snap(v)) << "allocation " << n;
          }
        },
        100000);
    EXPECT_GE(runs, 2u);
  }
}

// A disk whose links report failure after they were made, and on which a
// write over an existing file runs out of space once it has emptied it.
class LinksThatSayNo : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  FsResult<> link(const Path& from, const Path& to) override {
    BX_TRY(ForwardingFs::link(from, to));
    return FsError::io_error("cannot link " + to.string() + ": Input/output error");
  }
  FsResult<> write_file(const Path& p, std::span<const uint8_t> b, bool flush) override {
    auto st = stat(p);
    if (st && st->kind == FileKind::File) {
      (void)truncate_file(p);
      return FsError::io_error("cannot write " + p.string() + ": No space left on device");
    }
    return ForwardingFs::write_file(p, b, flush);
  }
};

// The copy made where a link failed never writes through a name the link
// may have made after all: that name is a chunk file of the current chain.
TEST(AutosaveWrite, ACopyInPlaceOfALinkNeverRewritesTheChain) {
  SimFs sim;
  LinksThatSayNo fs(sim);
  AutosaveOptions o;
  o.max_chain = 2;
  Autosave a = open_ok(fs, "/r", o);
  // The third save is at max_chain: a full generation whose unchanged
  // chunks are linked from g1, which the chain of g2 still reads.
  Volume v = saved_row(a, 4);
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->notices.empty()) << loaded->notices.front();
  EXPECT_EQ(snap(loaded->volume), snap(v)) << snap(loaded->volume).blocks.size() << " blocks loaded";
}

// A full generation whose publish failed is gone, and its number may be
// taken by the next save. What upkeep remembers of it must go too: a delta
// under the same number is no full generation, and the build that upkeep
// publishes next still holds every chunk.
TEST(AutosaveUpkeep, AFailedPublishOfTheFullGenerationLeavesNothingRemembered) {
  SimFs sim;
  PlannedFailures fs(sim);
  AutosaveOptions o;
  o.compact_from = 2;
  Autosave a = open_ok(fs, "/r", o);
  Volume v(Pos{64, 16, 16});
  v.set_block({1, 1, 1}, block("minecraft:stone"));
  v.set_block({17, 1, 1}, block("minecraft:stone"));
  save_without_upkeep(a, v);
  v.set_block({2, 1, 1}, block("minecraft:glass"));
  save_without_upkeep(a, v);
  fs.fail_once("write", "current.tmp");
  for (int i = 0; i < 10 && fs.failed == 0; ++i) a.upkeep();
  ASSERT_EQ(fs.failed, 1u);
  EXPECT_EQ(read_current(sim, "/r").value(), 2u);
  // A new chunk, in the number the full generation had.
  v.set_block({33, 1, 1}, block("minecraft:stone"));
  EXPECT_EQ(save_without_upkeep(a, v), 3u);
  v.set_block({3, 1, 1}, block("minecraft:glass"));
  v.set_block({18, 1, 1}, block("minecraft:glass"));
  save_without_upkeep(a, v);
  // Upkeep has to start its picture of the build anew.
  fs.fail_once("read", "/parent");
  upkeep_to_the_end(a);
  uint64_t cur = read_current(sim, "/r").value().value();
  EXPECT_FALSE(sim.exists(gen_file("/r", cur, "parent")));
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(snap(loaded->volume), snap(v))
      << snap(loaded->volume).blocks.size() << " of " << snap(v).blocks.size() << " blocks loaded";
}

// A full generation that cannot be built (every link and copy refused) is
// not tried again at every slice: upkeep comes to rest, and tries again
// once the chain has grown.
TEST(AutosaveUpkeep, ACompactionThatKeepsFailingBacksOff) {
  SimFs sim;
  PlannedFailures fs(sim);
  AutosaveOptions o;
  o.compact_from = 2;
  Autosave a = open_ok(fs, "/r", o);
  Volume v(Pos{64, 16, 16});
  for (int x = 0; x < 64; x += 16) v.set_block({x, 0, 0}, block("minecraft:stone"));
  save_without_upkeep(a, v);
  fs.refuse("link", "/compacting/");
  fs.refuse("write", "/compacting/");
  // Each attempt fails twice: its first link, then the copy tried instead.
  for (int round = 1; round <= 6; ++round) {
    v.set_block({round, 0, 0}, block("minecraft:glass"));
    save_without_upkeep(a, v);
    upkeep_to_the_end(a);
  }
  EXPECT_GE(fs.failed, 2u * 2);
  EXPECT_LE(fs.failed, 2u * 3);
  EXPECT_FALSE(sim.exists("/r/compacting"));
  fs.lift();
  for (int round = 0; round < 8; ++round) {
    v.set_block({20 + round, 0, 0}, block("minecraft:glass"));
    save_without_upkeep(a, v);
    upkeep_to_the_end(a);
  }
  expect_only_the_current_generation(sim, a, v);
}

// A chain made elsewhere may name a chunk file with leading zeros or a
// plus sign; the loader reads it, and so the full generation built from
// the chain holds it too.
TEST(AutosaveUpkeep, ChunkFilesNamedOtherwiseAreCompactedAsTheyLoad) {
  SimFs sim;
  std::string meta = meta_bytes_text(small_meta({64, 16, 16}));
  sim.put("/r/g1/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {1, 1, 1}));
  sim.put("/r/g1/chunks/c_01_0_0.bin", blob_with({1, 0, 0}, {2, 2, 2}));
  sim.put("/r/g1/meta.bin", meta);
  sim.put("/r/g2/chunks/c_+2_0_0.bin", blob_with({2, 0, 0}, {3, 3, 3}));
  sim.put("/r/g2/parent", "1\n");
  sim.put("/r/g2/meta.bin", meta);
  sim.put("/r/g3/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {4, 4, 4}, "minecraft:glass"));
  sim.put("/r/g3/parent", "2\n");
  sim.put("/r/g3/meta.bin", meta);
  sim.put("/r/current", "3\n");
  AutosaveOptions o;
  o.compact_from = 2;
  Autosave a = open_ok(sim, "/r", o);
  auto before = a.load_latest();
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(snap(before->volume).blocks.size(), 3u);
  upkeep_to_the_end(a);
  uint64_t cur = read_current(sim, "/r").value().value();
  EXPECT_FALSE(sim.exists(gen_file("/r", cur, "parent")));
  auto after = a.load_latest();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(snap(after->volume), snap(before->volume));
}

// A generation without parent, and the legacy layout, load every ".bin"
// file whatever its name; saves and upkeep find a chunk by its name. A chunk
// from a file not named for its key is written again by the next save, so
// the delta on top (or the first generation beside the legacy files) still
// holds it.
TEST(AutosaveLoad, ChunksFromMisnamedFilesSurviveTheNextSave) {
  const std::string meta = meta_bytes_text(small_meta({64, 16, 16}));
  const std::pair<const char*, std::string> layouts[] = {{"full generation", "/r/g1"},
                                                         {"legacy layout", "/r"}};
  for (const auto& [label, dir] : layouts) {
    SimFs sim;
    sim.put(dir + "/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {1, 1, 1}));
    sim.put(dir + "/chunks/foo.bin", blob_with({1, 0, 0}, {2, 2, 2}));
    sim.put(dir + "/chunks/c_02_0_0.bin", blob_with({2, 0, 0}, {3, 3, 3}));
    sim.put(dir + "/meta.bin", meta);
    if (dir != "/r") sim.put("/r/current", "1\n");
    Autosave a = open_ok(sim, "/r");
    auto loaded = a.load_latest();
    ASSERT_TRUE(loaded) << label << ": " << loaded.error();
    ASSERT_EQ(snap(loaded->volume).blocks.size(), 3u) << label;
    Volume v = std::move(loaded->volume);
    v.set_block({5, 5, 5}, block("minecraft:glass"));
    auto saved = a.save(v);
    ASSERT_TRUE(saved) << label << ": " << saved.error();
    auto again = a.load_latest();
    ASSERT_TRUE(again) << label << ": " << again.error();
    EXPECT_EQ(snap(again->volume), snap(v)) << label;
  }
}

// A chunk's key is the one its file name gives: the chain merge files
// "c_3_0_0.bin" under (3, 0, 0) whatever it holds. A file that holds another
// chunk is damage, set aside with a notice; applied by its contents, it came
// back over chunk (2, 0, 0) after that chunk was emptied and saved.
TEST(AutosaveLoad, AFileNamedForAnotherChunkIsDamage) {
  SimFs sim;
  sim.put("/r/g1/meta.bin", meta_bytes_text(small_meta({64, 16, 16})));
  sim.put("/r/g1/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {1, 1, 1}));
  sim.put("/r/g1/chunks/c_2_0_0.bin", blob_with({2, 0, 0}, {1, 1, 1}));
  sim.put("/r/g1/chunks/c_3_0_0.bin", blob_with({2, 0, 0}, {5, 5, 5}, "minecraft:glass"));
  sim.put("/r/current", "1\n");
  Autosave a = open_ok(sim, "/r");
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->notices,
            std::vector<std::string>{"c_3_0_0.bin was skipped (autosave chunk 2,0,0 is in the "
                                     "file of chunk 3,0,0). A copy was kept at "
                                     "kept/c_3_0_0.bin."});
  a.forget_notices();
  Volume v = std::move(loaded->volume);
  EXPECT_EQ(snap(v).blocks.size(), 2u);
  for (Pos p : {Pos{33, 1, 1}, Pos{37, 5, 5}}) v.set_block(p, std::nullopt);
  ASSERT_TRUE(a.save(v));
  auto again = a.load_latest();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(snap(again->volume), snap(v))
      << snap(again->volume).blocks.size() << " blocks loaded, " << snap(v).blocks.size() << " saved";
  EXPECT_TRUE(again->notices.empty());
}

// Chunks changed by every save, at the front of the to-do list, cost the
// slices of a full generation nothing: one started at compact_from is
// published before the chain is twice as long, even when every slice does
// only its least work because edits are waiting.
TEST(AutosaveUpkeep, HotChunksDoNotHoldTheFullGenerationBack) {
  SimFs sim;
  AutosaveOptions o;
  o.compact_from = 16;
  o.max_chain = 64;
  Autosave a = open_ok(sim, "/r", o);
  Volume v(Pos{128, 128, 128});
  for (int x = 0; x < 128; x += 16)
    for (int y = 0; y < 128; y += 16)
      for (int z = 0; z < 128; z += 16) v.set_block({x, y, z}, block("minecraft:stone"));
  ASSERT_EQ(v.store.chunks().size(), 512u);
  uint64_t full = save_without_upkeep(a, v);
  const std::atomic<bool> edits_wait{true};
  uint32_t chain = 1;
  for (int round = 0; round < 64 && chain < 2 * o.compact_from; ++round) {
    // The eight first keys: (0, 0, 0) to (0, 0, 7).
    for (int z = 0; z < 8; ++z)
      v.set_block({1, 1, z * 16 + 1}, block(round % 2 ? "minecraft:glass" : "minecraft:dirt"));
    uint64_t id = save_without_upkeep(a, v);
    chain = id - full + 1;
    (void)a.upkeep(std::nullopt, &edits_wait);
    uint64_t cur = read_current(sim, "/r").value().value();
    if (cur != id && !sim.exists(gen_file("/r", cur, "parent"))) break;
  }
  uint64_t cur = read_current(sim, "/r").value().value();
  EXPECT_FALSE(sim.exists(gen_file("/r", cur, "parent"))) << "no full generation by a chain of " << chain;
  EXPECT_LT(chain, 2 * o.compact_from);
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(snap(loaded->volume), snap(v));
}

// Memory may run out at any allocation of upkeep's slices (building and
// publishing a full generation, taking the old chain away, deleting its
// files); the saver catches it and goes on calling upkeep. The build that
// ends up published is the one in memory, and nothing is left behind.
TEST(AutosaveUpkeep, MemoryRunningOutInAnUpkeepSliceLosesNothing) {
  if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  AutosaveOptions o;
  o.compact_from = 4;
  o.upkeep_links = 2;
  o.upkeep_removals = 3;
  for (uint64_t n = 0;; ++n) {
    ASSERT_LT(n, 100000u);
    SimFs sim;
    Autosave a = open_ok(sim, "/r", o);
    Volume v = saved_row(a, 5);
    // A full generation half built, and a delta published meanwhile.
    ASSERT_EQ(a.upkeep(), UpkeepLeft::Now);
    ASSERT_EQ(a.upkeep(), UpkeepLeft::Now);
    ASSERT_TRUE(sim.exists("/r/compacting/chunks"));
    v.set_block({17, 1, 1}, block("minecraft:glass"));
    v.set_block({64, 0, 0}, std::nullopt);
    save_without_upkeep(a, v);
    bool fired = false;
    int slices = 0;
    {
      testing::AllocFault fault(n);
      for (bool more = true; more && slices < 1000; ++slices) {
        try {
          more = a.upkeep() == UpkeepLeft::Now;
        } catch (const std::bad_alloc&) {
          more = true;
        }
      }
      fired = fault.fired();
    }
    ASSERT_LT(slices, 1000) << "allocation " << n;
    // Nothing waits for the next start: whatever memory running out left
    // unqueued (a generation renamed away, a "compacting" no build uses)
    // goes in the calls the saver gives upkeep.
    upkeep_calls(a, 300);
    std::vector<std::string> left = off_chain_names(sim);
    ASSERT_TRUE(left.empty()) << "allocation " << n << " left " << left.front();
    auto loaded = a.load_latest();
    ASSERT_TRUE(loaded) << "allocation " << n << ": " << loaded.error();
    ASSERT_EQ(snap(loaded->volume), snap(v))
        << "allocation " << n << ": " << snap(loaded->volume).blocks.size() << " of " << snap(v).blocks.size()
        << " blocks";
    if (!fired) break;
  }
}

// An old build saved as a chain of four generations, then its replacement
// (returned) published with no upkeep after it: the old chain is still
// there, to be taken away.
Volume old_chain_then_replacement(Autosave& a) {
  Volume old_build(Pos{48, 48, 48});
  for (uint64_t seed = 1; seed < 5; ++seed) {
    random_edits(old_build, seed, seed == 1 ? 3000 : 200);
    save_without_upkeep(a, old_build);
  }
  Volume v(Pos{32, 16, 16});
  v.set_block({1, 1, 1}, block("minecraft:glass"));
  save_without_upkeep(a, v);
  return v;
}

// Save attempt `attempt` as the saver makes it: an edit, drained, prepared
// and published; a failed attempt puts the keys back.
Result<uint64_t> save_an_edit(Autosave& a, Volume& v, int attempt) {
  v.set_block({attempt % 16, 2, 2}, block(attempt % 2 ? "minecraft:stone" : "minecraft:dirt"));
  SaveMeta meta = SaveMeta::from_volume(v);
  DrainedSave drained = v.store.drain_for_save();
  std::vector<ChunkKey> keys = drained.fresh_keys();
  auto id = a.prepare_generation(meta, std::move(drained).encode());
  if (id) {
    auto published = a.publish_generation(*id);
    if (published) return id;
    a.discard_generation(*id);
    id = std::move(published).error();
  }
  v.store.redirty(keys);
  return id;
}

// A disk filled by the old generations a replacement left: while saves
// fail for want of space, each failed save leaves nothing behind, upkeep
// (even in its least slices) deletes the old generations, and the next save
// fits without anyone freeing space by hand.
TEST(AutosaveUpkeep, OnAFullDiskUpkeepFreesTheSpaceTheSavesNeed) {
  SimFs sim;
  Autosave a = open_ok(sim, "/r");
  Volume v = old_chain_then_replacement(a);
  sim.set_quota(sim.used_bytes() + 16);

  const std::atomic<bool> edits_wait{true};
  auto hidden = [&] {
    auto names = root_names(sim);
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& n) { return n.starts_with("deleting-"); });
  };
  long most_hidden = 0;
  bool saved = false;
  for (int attempt = 0; attempt < 200 && !saved; ++attempt) {
    std::vector<std::string> before = root_names(sim);
    auto id = save_an_edit(a, v, attempt);
    saved = id.ok();
    if (saved) break;
    EXPECT_NE(id.error().display().find("No space left on device"), std::string::npos) << id.error();
    EXPECT_EQ(root_names(sim), before) << "attempt " << attempt;
    (void)a.upkeep(std::nullopt, &edits_wait);
    most_hidden = std::max(most_hidden, hidden());
  }
  ASSERT_TRUE(saved);
  EXPECT_LE(most_hidden, 5);  // the old chain, taken away a few at a time
  upkeep_to_the_end(a);
  EXPECT_EQ(hidden(), 0);
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(snap(loaded->volume), snap(v));
}

// A replacement published, and the process killed before upkeep took the
// old chain away: what it was to take away lived only in its memory. At
// the next start the disk is full, so no save can publish; the start itself
// queues the generations off the loaded chain, upkeep frees them, and
// saving resumes.
TEST(AutosaveUpkeep, AStartOnAFullDiskFreesWhatAnEarlierProcessLeft) {
  SimFs sim;
  Volume v(Pos{32, 16, 16});
  {
    Autosave a = open_ok(sim, "/r");
    v = old_chain_then_replacement(a);
  }
  ASSERT_EQ(root_names(sim), (std::vector<std::string>{"current", "g1", "g2", "g3", "g4", "g5", "lock"}));
  sim.set_quota(sim.used_bytes() + 16);

  Autosave b = open_ok(sim, "/r");
  auto loaded = b.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(snap(loaded->volume), snap(v));
  const std::atomic<bool> edits_wait{true};
  bool saved = false;
  for (int attempt = 0; attempt < 200 && !saved; ++attempt) {
    saved = save_an_edit(b, v, attempt).ok();
    if (!saved) (void)b.upkeep(std::nullopt, &edits_wait);
  }
  ASSERT_TRUE(saved) << "no save fitted; the root holds " << root_names(sim).size() << " names";
  upkeep_to_the_end(b);
  expect_only_the_current_generation(sim, b, v);
}

// A start walks the chain of the generation it loads once, in the load:
// the clean-up after it, and the first save and publish, take that chain
// from the load instead of walking it again, and one listing of the root
// serves both the sweep of unfinished generations and the clean-up. So of
// two roots holding as many generations, one whose current chain is long
// and one whose old build's chain is, a start and its first save make no
// more file calls beyond those of loading the chain for the long one. What
// the start leaves is the same: the build loads whole, and once upkeep is
// done nothing is left but the chain of the current generation (the old
// build's generations and an unfinished one are gone).
TEST(AutosaveLoad, AStartWalksTheChainItLoadsOnce) {
  std::map<int, uint64_t> beyond_the_load;  // deltas in the current chain -> file calls
  for (int deltas : {2, 40}) {
    SCOPED_TRACE(fmt::format("{} deltas", deltas));
    SimFs sim;
    Volume v(Pos{64, 16, 16});
    {
      Autosave a = open_ok(sim, "/r");
      Volume old_build(Pos{32, 16, 16});
      for (int i = 0; i < 42 - deltas; ++i) {
        old_build.set_block({i % 32, 1, 1}, block(i % 2 ? "minecraft:glass" : "minecraft:dirt"));
        save_without_upkeep(a, old_build);
      }
      for (int x = 0; x < 64; x += 16) v.set_block({x, 0, 0}, block("minecraft:stone"));
      save_without_upkeep(a, v);  // a full generation: the old build is off the chain
      for (int i = 0; i < deltas; ++i) {
        v.set_block({i % 64, 1, 0}, block(i % 2 ? "minecraft:glass" : "minecraft:stone"));
        save_without_upkeep(a, v);
      }
    }
    sim.put("/r/g1000/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {1, 1, 1}));  // unfinished
    uint64_t current = read_current(sim, "/r").value().value();
    ASSERT_EQ(current, 43u);
    uint64_t before = sim.ops();
    ASSERT_TRUE(load_generation(sim, generation_dir("/r", current)));
    uint64_t load_calls = sim.ops() - before;

    before = sim.ops();
    Autosave b = open_ok(sim, "/r");
    auto loaded = b.load_latest();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(snap(loaded->volume), snap(v));
    v.set_block({5, 5, 5}, block("minecraft:glass"));
    save_without_upkeep(b, v);
    beyond_the_load[deltas] = sim.ops() - before - load_calls;

    upkeep_to_the_end(b);
    EXPECT_EQ(off_chain_names(sim), std::vector<std::string>{});
    EXPECT_FALSE(sim.exists("/r/g1"));
    EXPECT_FALSE(sim.exists("/r/g1000"));
    auto again = b.load_latest();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(snap(again->volume), snap(v));
  }
  // The generations of the loaded chain need no look of the sweep of
  // unfinished ones, so the long chain may cost fewer calls; a second walk
  // of it would cost many more.
  EXPECT_LE(beyond_the_load[40], beyond_the_load[2]);
}

// Refuses the flush of the root and the removal of "deleting-" folders
// while asked to, and counts how often each was tried. `after_root_flush`
// runs once, after a flush of the root was made and before it returns:
// what it does is not covered by that flush.
class StubbornFs : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  bool refuse_root_flush = false, refuse_removal = false;
  int root_flushes = 0, removals = 0;
  std::function<void()> after_root_flush;
  FsResult<> sync_dir(const Path& d) override {
    if (d == Path("/r") && (++root_flushes, refuse_root_flush))
      return FsError::io_error("cannot flush directory /r: simulated");
    auto flushed = ForwardingFs::sync_dir(d);
    if (d == Path("/r") && after_root_flush) std::exchange(after_root_flush, nullptr)();
    return flushed;
  }
  FsResult<> remove_tree(const Path& p) override {
    if (p.filename().string().starts_with("deleting-") && (++removals, refuse_removal))
      return FsError::io_error("cannot remove " + p.string() + ": simulated");
    return ForwardingFs::remove_tree(p);
  }
};

// Generations renamed away while the flush of the root fails, and folders
// whose removal fails, are tried again, with a back-off that lets upkeep
// come to rest while the disk refuses; once it answers again, the slices
// that follow the next saves leave nothing behind. No file of a renamed
// generation goes before the root was flushed after its rename.
TEST(AutosaveUpkeep, DeletionsThatFailAreTriedAgainUntilNothingIsLeft) {
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "the root flush fails" : "the removal fails");
    SimFs sim;
    StubbornFs fs(sim);
    Autosave a = open_ok(fs, "/r");
    (void)saved_row(a, 4);
    Volume v(Pos{32, 16, 16});
    v.set_block({1, 1, 1}, block("minecraft:glass"));
    uint64_t id = save_without_upkeep(a, v);  // the old chain is to go
    fs.refuse_root_flush = flush;
    fs.refuse_removal = !flush;
    int& tries = flush ? fs.root_flushes : fs.removals;
    int before = tries;
    // Work that waits for its back-off is never "nothing left".
    std::set<UpkeepLeft> answers;
    for (int slice = 0; slice < 200; ++slice) answers.insert(a.upkeep());
    EXPECT_EQ(answers, (std::set<UpkeepLeft>{UpkeepLeft::Now, UpkeepLeft::Later}));
    EXPECT_GE(tries - before, 5);
    EXPECT_LE(tries - before, flush ? 12 : 4 * 12);
    upkeep_to_the_end(a);
    if (flush) {
      EXPECT_TRUE(sim.exists("/r/deleting-g1/chunks/c_3_0_0.bin"));
      EXPECT_TRUE(sim.exists("/r/deleting-g1/meta.bin"));
    }
    fs.refuse_root_flush = fs.refuse_removal = false;
    for (int slice = 0; slice < 200; ++slice) (void)a.upkeep();
    EXPECT_EQ(root_names(sim), (std::vector<std::string>{"current", fmt::format("g{}", id), "lock"}));
    EXPECT_EQ(a.upkeep(), UpkeepLeft::No);
  }
}

// Generations are taken away on any thread (a failed preparation hides its
// own). One renamed on another thread while a flush of the root runs is
// not covered by that flush: its files wait for a later one, which here
// fails until the disk allows it, while those renamed before the flush go.
TEST(AutosaveUpkeep, AFlushLetsGoOnlyTheGenerationsRenamedBeforeItBegan) {
  using namespace autosave_internal;
  SimFs sim;
  for (int g : {1, 2}) {
    sim.put(gen_file("/r", g, "meta.bin"), meta_bytes_text(small_meta()));
    sim.put(gen_file("/r", g, "chunks/c_0_0_0.bin"), blob_with({0, 0, 0}, {1, 1, 1}));
  }
  StubbornFs fs(sim);
  StoreDisk disk{fs, "/r"};
  AutosaveOptions options;
  ChainMemory chains;
  Rescan rescan;
  Deletions deletions(disk, options, chains, rescan);
  auto hide = [&](const char* name) {
    (void)deletions.hide({name}, UpkeepClock::time_point::max(), SIZE_MAX, nullptr);
  };
  fs.after_root_flush = [&] {
    fs.refuse_root_flush = true;
    std::thread([&] { hide("g2"); }).join();
  };
  hide("g1");
  ASSERT_EQ(root_names(sim), (std::vector<std::string>{"deleting-g1", "deleting-g2"}));
  for (int slice = 0; slice < 100; ++slice) (void)deletions.slice(UpkeepClock::time_point::max(), nullptr);
  EXPECT_TRUE(sim.exists("/r/deleting-g2/chunks/c_0_0_0.bin"));
  EXPECT_EQ(root_names(sim), std::vector<std::string>{"deleting-g2"});
  fs.refuse_root_flush = false;
  for (int slice = 0; slice < 200; ++slice) (void)deletions.slice(UpkeepClock::time_point::max(), nullptr);
  EXPECT_EQ(root_names(sim), std::vector<std::string>{});
  EXPECT_FALSE(rescan.owed());
}

// An earlier process renamed an old generation away and died before it
// flushed the root. The next start deletes its files only once the root
// is flushed: before that, a power cut may bring the generation back under
// its own name, and with files missing it would load a build never saved.
TEST(AutosaveUpkeep, LeftoversOfAnEarlierProcessGoOnlyOnceTheirRenameIsDurable) {
  SimFs base;
  Volume old_build(Pos{64, 16, 16});
  for (int x = 0; x < 64; x += 16) old_build.set_block({x, 1, 1}, block("minecraft:stone"));
  Volume v(Pos{32, 16, 16});
  v.set_block({1, 1, 1}, block("minecraft:glass"));
  const std::vector<Snapshot> saved = {snap(old_build), snap(v)};
  {
    Autosave a = open_ok(base, "/r");
    ASSERT_EQ(save_without_upkeep(a, old_build), 1u);
    ASSERT_EQ(save_without_upkeep(a, v), 2u);
  }
  ASSERT_TRUE(base.rename("/r/g1", "/r/deleting-g1"));  // its root flush never came
  for (uint64_t n = 0;; ++n) {
    ASSERT_LT(n, 1000u);
    auto fs = base.clone();
    bool reached;
    {
      Autosave b = open_ok(*fs, "/r");
      uint64_t start = fs->ops();
      fs->crash_at(start + n);
      for (int slice = 0; slice < 100 && b.upkeep() == UpkeepLeft::Now; ++slice) {
      }
      reached = fs->ops() > start + n;
    }
    std::vector<std::string> lost = fs->unflushed_entries();
    lost.push_back("");  // and every one of them at once
    for (const std::string& one : lost) {
      auto disk = fs->clone();
      disk->power_cut([&](const std::string& p) { return one.empty() || p == one; });
      auto listed = disk->list("/r", false).value();
      for (const auto& e : listed) {
        if (!generation_id(e.name) || !disk->exists(Path("/r") / e.name / "meta.bin")) continue;
        auto g = load_generation(*disk, Path("/r") / e.name);
        ASSERT_TRUE(g) << "crash at " << n << ", " << one << " lost: " << e.name << ": " << g.error();
        ASSERT_TRUE(std::find(saved.begin(), saved.end(), snap(g->volume)) != saved.end())
            << "crash at " << n << ", " << (one.empty() ? "all" : one) << " lost: " << e.name << " holds "
            << snap(g->volume).blocks.size() << " blocks";
      }
    }
    if (!reached) {
      fs->clear_faults();
      EXPECT_EQ(root_names(*fs), (std::vector<std::string>{"current", "g2", "lock"}));
      break;
    }
  }
}

TEST(AutosaveWrite, ConcurrentPreparationsGetDistinctNumbers) {
  Path root = Path(::testing::TempDir()) / fmt::format("bx-threads-{}", ::getpid());
  std::filesystem::remove_all(root);
  {
    Autosave a = open_ok(posix_fs(), root);
    std::vector<uint64_t> ids[4];
    std::vector<std::thread> threads;
    for (auto& out : ids) {
      threads.emplace_back([&a, &out] {
        for (int i = 0; i < 10; ++i) {
          auto id = a.prepare_generation(small_meta(), SavePlan{});
          if (id) out.push_back(*id);
        }
      });
    }
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 40u);
  }
  std::filesystem::remove_all(root);
}

// Hostile contents of the small files never crash or hang the loader.
TEST(AutosaveLoad, HostileSmallFiles) {
  SimFs fs;
  Autosave a = open_ok(fs, "/r");
  std::string meta = meta_bytes_text(small_meta());
  fs.put("/r/g1/meta.bin", meta);
  fs.put("/r/g1/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {1, 1, 1}));
  fs.put("/r/g2/meta.bin", meta);
  fs.put("/r/g2/parent", "1\n");
  fs.put("/r/g2/removed.txt", std::string("\xff\xfe", 2));  // not UTF-8: the generation is unreadable
  fs.put("/r/g2/chunks/c_99999_0_0.bin", "ignored: not a 16-bit key");
  fs.put("/r/current", std::string(1000, ' ') + "+2" + std::string(1000, '\t'));
  auto r = a.load_latest();
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(r->notices.empty());
  EXPECT_TRUE(r->notices[0].starts_with(
      "Autosave generation 2 could not be read (io error: cannot read /r/g2/removed.txt"))
      << r->notices[0];
  EXPECT_EQ(fs.get("/r/current"), "1\n");
  EXPECT_EQ(snap(r->volume).blocks.size(), 1u);
}

TEST(AutosaveLock, SecondOwnerIsRefused) {
  Path root = Path(::testing::TempDir()) / fmt::format("bx-lock-{}", ::getpid());
  std::filesystem::remove_all(root);
  {
    auto first = Autosave::open(posix_fs(), root);
    ASSERT_TRUE(first);
    auto second = Autosave::open(posix_fs(), root);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(),
              fmt::format("the autosave directory {} is in use by another Brindlex process; close it before "
                          "starting this one",
                          root.string()));
    // Another process is refused too.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto other = Autosave::open(posix_fs(), root);
      ::_exit(other ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(Autosave::open(posix_fs(), root));
  std::filesystem::remove_all(root);
}

// ---------------------------------------------------------------------------
// Loading

TEST(AutosaveLoad, EmptyOrMissingRoot) {
  SimFs fs;
  Autosave a = open_ok(fs, "/r");
  auto r = a.load_latest();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no autosave");
  EXPECT_FALSE(fs.exists("/r/current"));
}

// Three complete generations: g1 full, g2 delta, g3 delta.
struct ChainFixture {
  SimFs fs;
  Autosave a = open_ok(fs, "/r");
  ChainFixture() {
    std::string meta = meta_bytes_text(small_meta({64, 16, 16}));
    for (int g = 1; g <= 3; ++g) fs.put(gen_file("/r", g, "meta.bin"), meta);
    fs.put("/r/g2/parent", "1\n");
    fs.put("/r/g3/parent", "2\n");
    fs.put("/r/current", "3\n");
  }
};

TEST(AutosaveLoad, ParentChainMerge) {
  ChainFixture f;
  f.fs.put("/r/g1/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {1, 0, 0}, "minecraft:dirt"));
  f.fs.put("/r/g3/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {2, 0, 0}, "minecraft:stone"));
  f.fs.put("/r/g1/chunks/c_1_0_0.bin", blob_with({1, 0, 0}, {0, 0, 0}));  // removed by g2
  f.fs.put("/r/g1/chunks/c_2_0_0.bin", blob_with({2, 0, 0}, {0, 0, 0}));  // removed by g2, back in g2
  f.fs.put("/r/g2/chunks/c_2_0_0.bin", blob_with({2, 0, 0}, {5, 0, 0}));
  f.fs.put("/r/g1/chunks/c_3_0_0.bin", blob_with({3, 0, 0}, {0, 0, 0}));  // "1 2" line is skipped
  f.fs.put("/r/g2/removed.txt", "1 0 0\n2 0 0 9\n3 0\nx y z\n");
  f.fs.put("/r/g3/chunks/foo.bin", "not a chunk");  // ignored in a delta
  auto r = f.a.load_latest();
  ASSERT_TRUE(r) << r.error();
  auto s = snap(r->volume);
  std::map<Pos, PlacedBlock> want = {{{2, 0, 0}, block("minecraft:stone")},
                                     {{37, 0, 0}, block("minecraft:stone")},
                                     {{48, 0, 0}, block("minecraft:stone")}};
  EXPECT_EQ(s.blocks, want);
  EXPECT_TRUE(r->notices.empty());
}

TEST(AutosaveLoad, FallbacksRepairThePointer) {
  const std::string no_pointer =
      "The autosave pointer was missing or pointed at a missing generation. The newest complete generation "
      "was restored.";
  struct Case {
    std::string name;
    std::function<void(SimFs&)> damage;
    std::vector<std::string> first_notices;
  } cases[] = {
      {"missing meta",
       [](SimFs& fs) { fs.put("/r/g5/chunks/c_0_0_0.bin", "x"); },
       {no_pointer,
        "Autosave generation 5 could not be read (its meta.bin is missing). Its files were kept in the "
        "autosave folder as g5.corrupt."}},
      {"bad pointer", [](SimFs& fs) { fs.put("/r/current", "abc\n"); }, {no_pointer}},
      {"meta cut short",
       [](SimFs& fs) { fs.put("/r/g5/meta.bin", meta_bytes_text(small_meta()).substr(0, 24)); },
       {"Autosave generation 5 could not be read (autosave meta ended early). Restored generation 4. Its "
        "files were kept in the autosave folder as g5.corrupt."}},
      {"self-naming parent",
       [](SimFs& fs) {
         fs.put("/r/g5/meta.bin", meta_bytes_text(small_meta()));
         fs.put("/r/g5/parent", "5\n");
       },
       {"Autosave generation 5 could not be read (autosave parent chain loops). Restored generation 4. Its "
        "files were kept in the autosave folder as g5.corrupt."}},
      {"missing parent",
       [](SimFs& fs) {
         fs.put("/r/g5/meta.bin", meta_bytes_text(small_meta()));
         fs.put("/r/g5/parent", "3\n");
       },
       {"Autosave generation 5 could not be read (autosave is missing the previous generation). Restored "
        "generation 4. Its files were kept in the autosave folder as g5.corrupt."}},
      {"parent not a number",
       [](SimFs& fs) {
         fs.put("/r/g5/meta.bin", meta_bytes_text(small_meta()));
         fs.put("/r/g5/parent", "  \n");
       },
       {"Autosave generation 5 could not be read (autosave parent is not a generation). Restored generation "
        "4. Its files were kept in the autosave folder as g5.corrupt."}},
      {"bad pointer, and the newest generation loops",
       [](SimFs& fs) {
         fs.put("/r/current", "abc\n");
         fs.put("/r/g5/meta.bin", meta_bytes_text(small_meta()));
         fs.put("/r/g5/parent", "5\n");
       },
       {no_pointer,
        "Autosave generation 5 could not be read (autosave parent chain loops). Its files were kept in the "
        "autosave folder as g5.corrupt."}},
  };
  for (const auto& c : cases) {
    SimFs fs;
    Autosave a = open_ok(fs, "/r");
    fs.put("/r/g4/meta.bin", meta_bytes_text(small_meta()));
    fs.put("/r/g4/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {1, 1, 1}));
    fs.put("/r/current", "5\n");
    c.damage(fs);
    auto r = a.load_latest();
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_GE(r->notices.size(), c.first_notices.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(r->notices.begin(), r->notices.begin() + c.first_notices.size()),
              c.first_notices)
        << c.name;
    EXPECT_EQ(fs.get("/r/current"), "4\n") << c.name;
    EXPECT_EQ(snap(r->volume).blocks.size(), 1u) << c.name;
    // A damaged generation the pointer names goes aside whole, also one
    // without "meta.bin".
    EXPECT_FALSE(fs.exists("/r/g5")) << c.name;
    EXPECT_EQ(fs.exists("/r/g5.corrupt"), c.first_notices.back().ends_with("as g5.corrupt.")) << c.name;
  }
}

TEST(AutosaveLoad, FurtherCandidatesWhenTheFirstFallbackFails) {
  SimFs fs;
  Autosave a = open_ok(fs, "/r");
  std::string meta = meta_bytes_text(small_meta());
  fs.put("/r/g1/meta.bin", meta);
  fs.put("/r/g1/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {1, 1, 1}));
  fs.put("/r/g2/meta.bin", meta);
  fs.put("/r/g2/parent", "9\n");  // broken chain: decodes, but cannot load
  fs.put("/r/g3/meta.bin", meta);
  fs.put("/r/g3/parent", "3\n");  // the pointed one: loops
  fs.put("/r/current", "3\n");
  auto r = a.load_latest();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      r->notices.at(0),
      "Autosave generation 3 could not be read (autosave parent chain loops). Restored generation 1. Its "
      "files were kept in the autosave folder as g3.corrupt.");
  EXPECT_EQ(
      r->notices.at(1),
      "Autosave generation 2 could not be read (autosave is missing the previous generation). Its files "
      "were kept in the autosave folder as g2.corrupt.");
  EXPECT_EQ(fs.get("/r/current"), "1\n");
  // The notices naming the set-asides stay pending until they were shown.
  EXPECT_EQ(root_names(fs),
            (std::vector<std::string>{"current", "g1", "g2.corrupt", "g3.corrupt", "lock", "notices.txt"}));

  // When every candidate fails, the load fails and "current" is left alone.
  SimFs none;
  Autosave b = open_ok(none, "/r");
  none.put("/r/g2/meta.bin", meta);
  none.put("/r/g2/parent", "9\n");
  none.put("/r/g3/meta.bin", meta);
  none.put("/r/g3/parent", "3\n");
  none.put("/r/current", "3\n");
  auto failed = b.load_latest();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "autosave is missing the previous generation");
  EXPECT_EQ(none.get("/r/current"), "3\n");
  EXPECT_EQ(root_names(none), (std::vector<std::string>{"current", "g2", "g3", "lock"}));
}

// The chunk files of a generation directory (set aside or not), by name.
std::map<std::string, std::string> chunk_bytes(SimFs& fs, const Path& dir) {
  std::map<std::string, std::string> out;
  if (auto listed = fs.list(dir / "chunks", false)) {
    for (const auto& e : *listed) out[e.name] = fs.get(dir / "chunks" / e.name).value_or("");
  }
  return out;
}

// The generation "current" names holds the newest acknowledged edits. When
// the start cannot read it, it goes aside whole, the notice says where, and
// no clean-up after it takes it away: not the start's, a publish's,
// compaction's (upkeep replaces every chain of two by a full generation
// here), nor the next start's. Its name is no generation name, so its
// number is used again by the first save; a set-aside name already taken is
// passed over.
TEST(AutosaveLoad, AnUnreadableGenerationIsSetAsideAndOutlivesEveryCleanUp) {
  struct Case {
    const char* what;
    std::function<std::string(uint64_t)> file;  // what the damage writes, for the generation's number
    const char* damaged_file;
    const char* reason;
    bool name_taken = false;
  } cases[] = {
      {"damaged meta", [](uint64_t) { return std::string("BXDM"); }, "meta.bin",
       "autosave meta is not a Brindlex save"},
      {"parent not a number", [](uint64_t) { return std::string("abc\n"); }, "parent",
       "autosave parent is not a generation"},
      {"parent naming itself", [](uint64_t id) { return fmt::format("{}\n", id); }, "parent",
       "autosave parent chain loops"},
      {"parent naming itself, the set-aside name taken", [](uint64_t id) { return fmt::format("{}\n", id); },
       "parent", "autosave parent chain loops", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimFs sim;
    AutosaveOptions o;
    o.compact_from = 2;
    Volume v(Pos{48, 16, 16});
    uint64_t damaged = 0;
    {
      Autosave a = open_ok(sim, "/r", o);
      for (int i = 0; i < 3; ++i) {
        v.set_block({16 * i, i, 0}, block("minecraft:stone"));
        ASSERT_TRUE(a.save(v));
      }
      v.set_block({1, 2, 3}, block("minecraft:glass"));
      v.set_block({17, 2, 3}, block("minecraft:glass"));
      damaged = save_without_upkeep(a, v);
    }
    const Path gen = generation_dir("/r", damaged);
    auto parent = sim.get(gen / "parent");
    ASSERT_TRUE(parent);
    const uint64_t fallback = std::stoull(*parent);
    Volume restored = v;
    restored.set_block({1, 2, 3}, std::nullopt);
    restored.set_block({17, 2, 3}, std::nullopt);
    const auto files = chunk_bytes(sim, gen);
    ASSERT_EQ(files.size(), 2u);
    std::string kept = fmt::format("g{}.corrupt", damaged);
    if (c.name_taken) {
      sim.put(Path("/r") / kept / "meta.bin", "set aside before");
      kept += ".2";
    }
    sim.put(gen / c.damaged_file, c.file(damaged));

    Volume edited(Pos{1, 1, 1});
    {
      Autosave b = open_ok(sim, "/r", o);
      auto loaded = b.load_latest();
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(snap(loaded->volume), snap(restored));
      ASSERT_FALSE(loaded->notices.empty());
      EXPECT_EQ(
          loaded->notices[0],
          fmt::format("Autosave generation {} could not be read ({}). Restored generation {}. Its files "
                      "were kept in the autosave folder as {}.",
                      damaged, c.reason, fallback, kept));
      EXPECT_EQ(sim.get("/r/current"), fmt::format("{}\n", fallback));
      b.forget_notices();
      edited = std::move(loaded->volume);
      edited.set_block({33, 5, 5}, block("minecraft:dirt"));
      // The number comes back. Upkeep may run between a preparation and its
      // publish: nothing the start queued may name the new generation.
      auto id = b.prepare_generation(SaveMeta::from_volume(edited), edited.store.drain_for_save().encode());
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(*id, damaged);
      upkeep_to_the_end(b);
      auto published = b.publish_generation(*id);
      ASSERT_TRUE(published) << published.error();
      upkeep_to_the_end(b);
    }

    Autosave again = open_ok(sim, "/r", o);
    auto reloaded = again.load_latest();
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(snap(reloaded->volume), snap(edited));
    EXPECT_TRUE(reloaded->notices.empty());
    upkeep_to_the_end(again);
    uint64_t current = read_current(sim, "/r").value().value();
    EXPECT_GT(current, damaged);  // upkeep's full generation replaced the chain
    std::vector<std::string> left = {kept};
    if (c.name_taken) left.insert(left.begin(), fmt::format("g{}.corrupt", damaged));
    EXPECT_EQ(off_chain_names(sim), left);
    EXPECT_EQ(chunk_bytes(sim, Path("/r") / kept), files);
    EXPECT_EQ(sim.get(Path("/r") / kept / c.damaged_file), c.file(damaged));
    if (c.name_taken) {
      EXPECT_EQ(sim.get(fmt::format("/r/g{}.corrupt/meta.bin", damaged)), "set aside before");
    }
  }
}

// Fails the rename of one directory once, before doing it or (a disk that
// answers late) after.
class RenameFailsOnce : public ForwardingFs {
 public:
  RenameFailsOnce(FileSystem& target, Path from, bool after)
      : ForwardingFs(target), from_(std::move(from)), after_(after) {}
  FsResult<> rename(const Path& a, const Path& b) override {
    if (a != from_ || done_) return ForwardingFs::rename(a, b);
    done_ = true;
    if (after_) {
      EXPECT_TRUE(ForwardingFs::rename(a, b));
    }
    return FsError::io_error(fmt::format("cannot rename {}: simulated failure", a.string()));
  }

 private:
  Path from_;
  bool after_;
  bool done_ = false;
};

// A damaged generation that cannot be set aside costs nothing: the load
// fails with the disk's error, "current" still names it, and neither it nor
// anything else is taken away, by the load or by upkeep after it; the try
// that follows sets it aside. Only its notice is already pending (it is
// made before the rename, and the retry makes the same one). A rename that
// took effect and reported a failure all the same is done.
TEST(AutosaveLoad, ASetAsideThatFailsFailsTheLoadAndTakesNothing) {
  for (bool took_effect : {false, true}) {
    SCOPED_TRACE(took_effect ? "took effect" : "failed");
    SimFs sim;
    sim.put("/r/g2/meta.bin", meta_bytes_text(small_meta()));  // complete, off every chain
    sim.put("/r/g4/meta.bin", meta_bytes_text(small_meta()));
    sim.put("/r/g4/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {1, 1, 1}));
    sim.put("/r/g5/meta.bin", meta_bytes_text(small_meta()).substr(0, 24));
    sim.put("/r/g5/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {2, 2, 2}));
    sim.put("/r/current", "5\n");
    RenameFailsOnce fs(sim, "/r/g5", took_effect);
    Autosave a = open_ok(fs, "/r");
    const std::vector<std::string> before = root_names(sim);

    auto r = a.load_latest();
    if (!took_effect) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
      EXPECT_EQ(r.error().display(), "io error: cannot rename /r/g5: simulated failure");
      upkeep_to_the_end(a);
      std::vector<std::string> with_notice = before;
      with_notice.push_back("notices.txt");  // names come sorted
      EXPECT_EQ(root_names(sim), with_notice);
      EXPECT_EQ(sim.get("/r/current"), "5\n");
      r = a.load_latest();
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(
        r->notices.at(0),
        "Autosave generation 5 could not be read (autosave meta ended early). Restored generation 4. Its "
        "files were kept in the autosave folder as g5.corrupt.");
    EXPECT_EQ(sim.get("/r/current"), "4\n");
    EXPECT_EQ(sim.get("/r/g5.corrupt/chunks/c_0_0_0.bin"), blob_with({0, 0, 0}, {2, 2, 2}));
    a.forget_notices();
    upkeep_to_the_end(a);
    EXPECT_EQ(root_names(sim), (std::vector<std::string>{"current", "g4", "g5.corrupt", "lock"}));
  }
}

// The start that sets generations aside, with a fault at each of its file
// operations in turn, for each damage: the pointed generation's meta.bin cut
// short or missing, two damaged in a row, one in the middle of the chain
// without meta.bin. A power cut at any point, losing any of the entries not
// yet flushed, leaves a disk whose next start restores the fallback. A
// transient failure fails the load with a disk error, and "current" never
// leaves the damaged generation while that is still in sight; the next try
// restores the fallback, also with a power cut at any point of its own (the
// failed try may have renamed without a flush). Every way, the damaged
// generations' files stay whole, and once they are set aside no upkeep
// takes them away.
TEST(AutosaveLoad, SettingAGenerationAsideSurvivesAFaultAtEveryStep) {
  SimFs saved;
  Volume v(Pos{64, 16, 16});
  std::map<uint64_t, Snapshot> builds;
  {
    Autosave a = open_ok(saved, "/r");
    for (int x : {1, 17, 33, 49}) {
      v.set_block({x, 1, 1}, block("minecraft:stone"));
      uint64_t id = save_without_upkeep(a, v);
      builds[id] = snap(v);
    }
  }
  ASSERT_EQ(builds.rbegin()->first, 4u);
  const std::string cut = meta_bytes_text(small_meta()).substr(0, 24);
  // The damage is done before the start, and durably.
  auto lose = [](const Path& gen, SimFs& fs) {
    ASSERT_TRUE(fs.remove(gen / "meta.bin"));
    ASSERT_TRUE(fs.sync_dir(gen));
  };
  struct Case {
    const char* name;
    std::function<void(SimFs&)> damage;
    std::vector<uint64_t> damaged;
    uint64_t restored;
  } cases[] = {
      {"the pointed meta.bin cut short", [&](SimFs& fs) { fs.put("/r/g4/meta.bin", cut); }, {4}, 3},
      {"two damaged in a row",
       [&](SimFs& fs) {
         fs.put("/r/g4/meta.bin", cut);
         fs.put("/r/g3/meta.bin", cut);
       },
       {4, 3},
       2},
      {"the pointed meta.bin missing", [&](SimFs& fs) { lose("/r/g4", fs); }, {4}, 3},
      {"a meta.bin missing in the middle", [&](SimFs& fs) { lose("/r/g3", fs); }, {4, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = saved.clone();
    c.damage(*base);
    std::map<uint64_t, std::map<std::string, std::string>> files;
    for (uint64_t g : c.damaged) {
      files[g] = chunk_bytes(*base, generation_dir("/r", g));
      ASSERT_EQ(files[g].size(), 1u);
    }
    auto corrupt = [](uint64_t g) { return fmt::format("/r/g{}.corrupt", g); };
    // The files of each damaged generation, under its own name or set aside.
    auto whole = [&](SimFs& fs) {
      for (const auto& [g, bytes] : files) {
        if (chunk_bytes(fs, generation_dir("/r", g)) != bytes && chunk_bytes(fs, corrupt(g)) != bytes)
          return false;
      }
      return true;
    };
    // A start on `fs` restores the fallback and leaves the damaged ones set
    // aside for good.
    auto restores = [&](SimFs& fs, const std::string& where) {
      Autosave a = open_ok(fs, "/r");
      auto r = a.load_latest();
      ASSERT_TRUE(r) << where << ": " << r.error();
      EXPECT_EQ(snap(r->volume), builds[c.restored]) << where;
      EXPECT_EQ(fs.get("/r/current"), fmt::format("{}\n", c.restored)) << where;
      upkeep_to_the_end(a);
      for (const auto& [g, bytes] : files) {
        EXPECT_FALSE(fs.exists(generation_dir("/r", g))) << where;
        EXPECT_EQ(chunk_bytes(fs, corrupt(g)), bytes) << where;
      }
    };
    // A start on a copy of `disk`, cut by a power cut at each operation in turn.
    auto power_cuts = [&](const SimFs& disk, const std::string& where) {
      for (uint64_t n = 0;; ++n) {
        ASSERT_LT(n, 1000u);
        std::string at = fmt::format("{}, power cut at operation {}", where, n);
        auto fs = disk.clone();
        bool reached = false;
        {
          Autosave a = open_ok(*fs, "/r");
          uint64_t start = fs->ops();
          fs->crash_at(start + n);
          (void)a.load_latest();
          reached = fs->ops() > start + n;
        }
        std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> policies = {
            {"none lost", [](const std::string&) { return false; }},
            {"all lost", [](const std::string&) { return true; }}};
        for (const std::string& lost : fs->unflushed_entries()) {
          policies.emplace_back(lost + " lost", [lost](const std::string& p) { return p == lost; });
        }
        for (const auto& [label, drop] : policies) {
          auto after = fs->clone();
          after->power_cut(drop);
          EXPECT_TRUE(whole(*after)) << at << ", " << label;
          restores(*after, at + ", " + label);
        }
        if (::testing::Test::HasFatalFailure() || !reached) return;
      }
    };

    power_cuts(*base, "first try");
    const std::string head = fmt::format("{}\n", c.damaged.front());
    for (uint64_t n = 0;; ++n) {
      ASSERT_LT(n, 1000u);
      std::string where = fmt::format("failure at operation {}", n);
      auto fs = base->clone();
      bool reached = false;
      {
        Autosave a = open_ok(*fs, "/r");
        uint64_t start = fs->ops();
        fs->fail_at(start + n);
        auto r = a.load_latest();
        reached = fs->ops() > start + n;
        fs->clear_faults();
        if (!r) {
          EXPECT_EQ(r.error().kind(), CoreError::Kind::Io) << where << ": " << r.error();
          EXPECT_TRUE(fs->get("/r/current") == head || !fs->exists(generation_dir("/r", c.damaged.front())))
              << where;
          upkeep_to_the_end(a);
        }
        EXPECT_TRUE(whole(*fs)) << where;
        if (!r) power_cuts(*fs, where + ", next try");
      }
      restores(*fs, where);
      if (::testing::Test::HasFatalFailure() || !reached) break;
    }
  }
}

TEST(AutosaveLoad, SizeIsChecked) {
  for (auto [size, text] : {std::pair{Pos{16, 0, 16}, "size 16,0,16 must use whole numbers of at least 1"},
                            std::pair{Pos{600000, 0, 16},
                                      "size 600000 is past the save format limit of 524288. "
                                      "Chunk coordinates are 16-bit, and a chunk is 16 blocks."}}) {
    SimFs fs;
    fs.put("/r/g1/meta.bin", meta_bytes_text(small_meta(size)));
    auto r = load_generation(fs, "/r/g1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), text);
  }
}

TEST(AutosaveLoad, DamagedChunkIsReportedOnceAndKept) {
  SimFs fs;
  {
    Autosave a = open_ok(fs, "/r");
    fs.put("/r/g1/meta.bin", meta_bytes_text(small_meta({32, 16, 16})));
    fs.put("/r/g1/chunks/c_0_0_0.bin", "BXCK\x01garbage");
    fs.put("/r/g1/chunks/c_1_0_0.bin", blob_with({1, 0, 0}, {1, 1, 1}));
    fs.put("/r/current", "1\n");
    fs.put("/r/notices.txt", "older notice\r\n\n  older notice  \n");
    auto r = a.load_latest();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->notices.size(), 2u);
    EXPECT_EQ(r->notices[0],
              "c_0_0_0.bin was skipped (autosave chunk ended early). A copy was kept at kept/c_0_0_0.bin.");
    EXPECT_EQ(r->notices[1], "older notice");
    EXPECT_EQ(fs.get("/r/kept/c_0_0_0.bin"), "BXCK\x01garbage");
    // Pending until the caller has shown them, then gone.
    EXPECT_TRUE(fs.exists("/r/notices.txt"));
    a.forget_notices();
    EXPECT_FALSE(fs.exists("/r/notices.txt"));
    EXPECT_EQ(snap(r->volume).blocks.size(), 1u);
  }
  {
    Autosave a = open_ok(fs, "/r");  // the next start
    auto r = a.load_latest();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->notices.empty());
    EXPECT_EQ(fs.list("/r/kept", false)->size(), 1u);
  }
}

// The kept copy of damaged bytes is the only one left once its generation
// goes, so it is durable before the load goes on. A disk error while it is
// made fails the load, to be tried again; the try that succeeds shows the
// notice once, and the copy is whole and durable then.
TEST(AutosaveLoad, AKeptCopyIsDurableAndADiskErrorKeepingItFailsTheLoad) {
  struct Case {
    const char* op;
    const char* part;
  };
  const Case cases[] = {
      {"", ""}, {"create_dirs", "/r/kept"}, {"write", "/r/kept/c_0_0_0.bin"}, {"sync_dir", "/r/kept"}};
  const std::string notice =
      "c_0_0_0.bin was skipped (autosave chunk ended early). A copy was kept at kept/c_0_0_0.bin.";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.part);
    SimFs sim;
    sim.put("/r/g1/meta.bin", meta_bytes_text(small_meta({32, 16, 16})));
    sim.put("/r/g1/chunks/c_0_0_0.bin", "BXCK\x01garbage");
    sim.put("/r/g1/chunks/c_1_0_0.bin", blob_with({1, 0, 0}, {1, 1, 1}));
    sim.put("/r/current", "1\n");
    PlannedFailures fs(sim);
    Autosave a = open_ok(fs, "/r");
    std::vector<std::string> notices;
    if (*c.op) {
      fs.fail_once(c.op, c.part);
      auto failed = a.load_latest();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
    }
    auto loaded = a.load_latest();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->notices, std::vector<std::string>{notice});
    sim.power_cut();
    EXPECT_EQ(sim.get("/r/kept/c_0_0_0.bin"), "BXCK\x01garbage");
  }
}

// What a load found unreadable reaches the user even when the process ends
// before showing it, or when a try fails after setting a generation aside:
// the notices stay pending until the caller has shown them.
TEST(AutosaveLoad, NoticesStayPendingUntilShown) {
  SimFs sim;
  PlannedFailures fs(sim);
  const std::string generation =
      "Autosave generation 4 could not be read (autosave parent is not a generation). Restored generation 3. "
      "Its files were kept in the autosave folder as g4.corrupt.";
  auto holds = [](const std::vector<std::string>& notices, const std::string& n) {
    return std::find(notices.begin(), notices.end(), n) != notices.end();
  };
  {
    Autosave a = open_ok(fs, "/r");
    saved_row(a, 2);                    // g1 to g4
    sim.put("/r/g4/parent", "abc\n");  // the current generation is damaged
    // The first try sets generation 4 aside, then fails to flush the root;
    // the next finds nothing to set aside, and a missing generation.
    fs.fail_once("sync_dir", "=/r");
    ASSERT_FALSE(a.load_latest());
    auto shown = a.load_latest();
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(holds(shown->notices, generation));
  }
  {
    // The process ended before showing them, and the next start's disk
    // fails to read them: that start restores the build, tells the caller,
    // and leaves them (they are nowhere else) for the start after.
    Autosave b = open_ok(fs, "/r");
    fs.fail_once("read", "/r/notices.txt");
    auto unread = b.load_latest();
    ASSERT_TRUE(unread) << unread.error();
    EXPECT_TRUE(unread->notices_unread);
    EXPECT_FALSE(holds(unread->notices, generation));
    b.forget_notices();
  }
  {
    Autosave b = open_ok(fs, "/r");
    auto again = b.load_latest();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(holds(again->notices, generation));
    b.forget_notices();
  }
  Autosave c = open_ok(sim, "/r");
  auto told = c.load_latest();
  ASSERT_TRUE(told) << told.error();
  EXPECT_TRUE(told->notices.empty());
}

// A notice the disk refuses to make pending fails the load: a start that
// ended before it showed the build would leave the next one a generation
// already set aside, or a chunk copy already kept, and nothing to tell of
// either. The try after makes the notice, and a start after that which
// never showed it still tells it.
TEST(AutosaveLoad, ANoticeTheDiskRefusesFailsTheLoad) {
  struct Case {
    const char* what;
    std::function<void(SimFs&)> damage;
    std::string notice;
  };
  const Case cases[] = {
      {"a generation set aside", [](SimFs& sim) { sim.put("/r/g4/parent", "abc\n"); },
       "Autosave generation 4 could not be read (autosave parent is not a generation). Restored generation "
       "3. Its files were kept in the autosave folder as g4.corrupt."},
      {"a chunk copy kept", [](SimFs& sim) { sim.put("/r/g1/chunks/c_1_0_0.bin", "BXCK\x01garbage"); },
       "c_1_0_0.bin was skipped (autosave chunk ended early). A copy was kept at kept/c_1_0_0.bin."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimFs sim;
    {
      Autosave a = open_ok(sim, "/r");
      saved_row(a, 2);  // g1 to g4; g1 holds chunk (1, 0, 0)
    }
    c.damage(sim);
    PlannedFailures fs(sim);
    {
      Autosave a = open_ok(fs, "/r");
      fs.fail_once("append", "/r/notices.txt");
      auto refused = a.load_latest();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), CoreError::Kind::Io);
      auto loaded = a.load_latest();
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(std::count(loaded->notices.begin(), loaded->notices.end(), c.notice), 1);
    }
    // That process ended before it showed them.
    Autosave b = open_ok(sim, "/r");
    auto again = b.load_latest();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(std::count(again->notices.begin(), again->notices.end(), c.notice), 1);
  }
}

// A chunk file that the disk fails to read is no damage: the load fails as
// a whole with the disk's error, for the caller to try again, and nothing is
// set aside or reported. The next load gives the whole build.
TEST(AutosaveLoad, AChunkFileTheDiskFailedToReadFailsTheLoad) {
  SimFs sim;
  PlannedFailures fs(sim);
  Autosave a = open_ok(fs, "/r");
  Volume v = saved_row(a, 4);  // g1 holds chunk (2, 0, 0); g2 to g4 change chunk (0, 0, 0)
  ASSERT_TRUE(sim.exists("/r/g1/chunks/c_2_0_0.bin"));
  fs.fail_once("read", "/g1/chunks/c_2_0_0.bin");
  auto failed = a.load_latest();
  ASSERT_FALSE(failed) << snap(failed->volume).blocks.size() << " of " << snap(v).blocks.size() << " blocks";
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  EXPECT_NE(failed.error().display().find("c_2_0_0.bin"), std::string::npos) << failed.error();
  EXPECT_FALSE(sim.exists("/r/kept"));
  EXPECT_FALSE(sim.exists("/r/notices.txt"));
  EXPECT_EQ(sim.get("/r/current"), "4\n");
  auto loaded = a.load_latest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(snap(loaded->volume), snap(v));
  EXPECT_TRUE(loaded->notices.empty());
}

// Reads of one path succeed once, then fail: a disk that gives up on a file
// after the loader has read it. Counts the reads of every path.
class ReadsOnce : public ForwardingFs {
 public:
  ReadsOnce(FileSystem& target, Path path) : ForwardingFs(target), path_(std::move(path)) {}
  FsResult<std::vector<uint8_t>> read_file(const Path& p, uint64_t max) override {
    if (reads[p.string()]++ > 0 && p == path_)
      return FsError::io_error("cannot read " + p.string() + ": simulated");
    return ForwardingFs::read_file(p, max);
  }
  std::map<std::string, int> reads;

 private:
  Path path_;
};

// Damage is still set aside and the rest loads: bytes that do not decode
// are copied aside from what the loader read, even when the disk would not
// give them again, and a chunk name that is no file is damage too. No chunk
// file is read twice: a read that failed with a definite answer is not
// tried again for the copy.
TEST(AutosaveLoad, DamageIsKeptFromTheBytesTheLoaderRead) {
  SimFs sim;
  sim.put("/r/g1/meta.bin", meta_bytes_text(small_meta({48, 16, 16})));
  sim.put("/r/g1/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {1, 1, 1}));
  sim.put("/r/g1/chunks/c_1_0_0.bin", "BXCK\x01garbage");
  ASSERT_TRUE(sim.create_dirs("/r/g1/chunks/c_2_0_0.bin"));
  sim.put("/r/current", "1\n");
  ReadsOnce fs(sim, "/r/g1/chunks/c_1_0_0.bin");
  Autosave a = open_ok(fs, "/r");
  auto r = a.load_latest();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(snap(r->volume).blocks.size(), 1u);
  ASSERT_EQ(r->notices.size(), 2u);
  EXPECT_EQ(r->notices[0],
            "c_1_0_0.bin was skipped (autosave chunk ended early). A copy was kept at kept/c_1_0_0.bin.");
  EXPECT_EQ(sim.get("/r/kept/c_1_0_0.bin"), "BXCK\x01garbage");
  EXPECT_TRUE(r->notices[1].starts_with("c_2_0_0.bin was skipped (cannot read /r/g1/chunks/c_2_0_0.bin"))
      << r->notices[1];
  EXPECT_TRUE(r->notices[1].ends_with(") and could not be copied aside.")) << r->notices[1];
  for (const char* name : {"c_0_0_0.bin", "c_1_0_0.bin", "c_2_0_0.bin"}) {
    EXPECT_EQ(fs.reads[std::string("/r/g1/chunks/") + name], 1) << name;
  }
}

TEST(AutosaveLoad, LegacyLayoutAndUnnamedFiles) {
  SimFs fs;
  Autosave a = open_ok(fs, "/r");
  fs.put("/r/meta.bin", meta_bytes_text(small_meta()));
  fs.put("/r/chunks/foo.bin", "bad");  // applied in a generation without parent
  fs.put("/r/chunks/c_0_0_0.bin", blob_with({0, 0, 0}, {3, 3, 3}));
  fs.put("/r/chunks/c_0_0_0.bin.tmp", "ignored");
  auto r = a.load_latest();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->notices.size(), 1u);
  EXPECT_EQ(r->notices[0],
            "foo.bin was skipped (autosave chunk is not a Brindlex chunk). A copy was kept at "
            "kept/foo.bin.");
  EXPECT_TRUE(fs.exists("/r/kept/foo.bin"));
  EXPECT_EQ(snap(r->volume).blocks.size(), 1u);
}

// ---------------------------------------------------------------------------
// Quarantine

TEST(AutosaveKept, CopiesNamesAndPruning) {
  SimFs fs;
  fs.put("/r/bad", "one");
  auto n1 = note_bad_chunk(fs, "/r", "/r/bad", "c_0_0_0.bin", "why");
  EXPECT_EQ(n1, "c_0_0_0.bin was skipped (why). A copy was kept at kept/c_0_0_0.bin.");
  EXPECT_EQ(fs.get("/r/notices.txt"), *n1 + "\n");
  EXPECT_FALSE(note_bad_chunk(fs, "/r", "/r/bad", "c_0_0_0.bin", "why"));  // same bytes: nothing
  fs.put("/r/bad", "two");
  EXPECT_EQ(note_bad_chunk(fs, "/r", "/r/bad", "c_0_0_0.bin", "why"),
            "c_0_0_0.bin was skipped (why). A copy was kept at kept/c_0_0_0.bin.2.");
  fs.put("/r/bad", "three");
  EXPECT_TRUE(fs.remove("/r/kept/c_0_0_0.bin"));
  EXPECT_EQ(note_bad_chunk(fs, "/r", "/r/bad", "c_0_0_0.bin", "why"),
            "c_0_0_0.bin was skipped (why). A copy was kept at kept/c_0_0_0.bin.");
  fs.put("/r/bad", "two");  // identical to a later name still counts
  EXPECT_FALSE(note_bad_chunk(fs, "/r", "/r/bad", "c_0_0_0.bin", "why"));

  // 70 kept files: 7 oldest go, then the copy: 64 remain.
  SimFs full;
  for (int i = 0; i < 70; ++i) full.put(fmt::format("/r/kept/f{:02}", i), "x");
  full.put("/r/bad", "new");
  ASSERT_TRUE(note_bad_chunk(full, "/r", "/r/bad", "chunk", "why"));
  auto left = kept_listing(full, "/r/kept");
  EXPECT_EQ(left.size(), 64u);
  EXPECT_FALSE(full.exists("/r/kept/f06"));
  EXPECT_TRUE(full.exists("/r/kept/f07"));
  EXPECT_TRUE(full.exists("/r/kept/chunk"));

  SimFs blocked;
  blocked.put("/r/kept", "a file in the way");
  blocked.put("/r/bad", "x");
  EXPECT_EQ(note_bad_chunk(blocked, "/r", "/r/bad", "c_0_0_0.bin", "why"),
            "c_0_0_0.bin was skipped (why) and could not be copied aside.");
  EXPECT_EQ(blocked.get("/r/notices.txt"), "c_0_0_0.bin was skipped (why) and could not be copied aside.\n");
}

TEST(AutosaveKept, OldestFileMatchesNameOrNameDot) {
  std::vector<KeptFile> listing = {
      {"/k/c_1.bin.x", 1}, {"/k/c_1.binx", 2}, {"/k/c_1.bin.2", 3}, {"/k/c_1.bin", 4}};
  EXPECT_EQ(oldest_file(listing, "c_1.bin"), Path("/k/c_1.bin.x"));
  EXPECT_EQ(oldest_file({{"/k/c_1.binx", 1}}, "c_1.bin"), std::nullopt);
  auto c = kept_candidates("/k", "n");
  ASSERT_EQ(c.size(), 999u);
  EXPECT_EQ(c[0], Path("/k/n"));
  EXPECT_EQ(c[1], Path("/k/n.2"));
  EXPECT_EQ(c[998], Path("/k/n.999"));
}

// ---------------------------------------------------------------------------
// Reliability

TEST(AutosaveReliability, RandomEditsRoundTripThroughPublishedGenerations) {
  SimFs fs;
  AutosaveOptions o;
  o.max_chain = 5;
  Autosave a = open_ok(fs, "/r", o);
  Volume v(Pos{48, 48, 48});
  for (uint64_t round = 1; round <= 25; ++round) {
    random_edits(v, round, round % 4 == 0 ? 400 : 30);
    auto id = a.save(v);
    ASSERT_TRUE(id) << id.error();
    auto loaded = a.load_latest();
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(snap(loaded->volume), snap(v)) << "round " << round;
    EXPECT_TRUE(loaded->notices.empty());
  }
}

// The fault table. Each row drives one kind of operation and fails it at
// every file operation in turn, one row per way of failing:
//  - power cut: the machine stops at operation n; what was not flushed is
//    lost, each unflushed directory entry on its own (none of them, all of
//    them, and each one alone);
//  - process crash: the process dies at operation n; the disk keeps all;
//  - transient: operation n fails once and the process carries on.
// Whatever happens, loading gives a whole build that was saved (never an
// empty or mixed one), no load deletes or rolls back what a later load could
// read, a failed save puts its keys back, and saving goes on afterwards.
enum class Run {
  FirstSave,
  FirstSaveBesideLegacy,
  DeltaSave,
  FullSave,
  CompactSave,
  CompactAcrossSaves,
  LoadDelta,
  LoadFull
};
// OutOfMemory: allocation n of upkeep's slices after the save fails (the
// saver catches it and calls upkeep again). Skipped under a sanitizer.
enum class Fault { PowerCut, ProcessCrash, Transient, OutOfMemory };

struct FaultCase {
  const char* name;
  Run run;
  Fault fault;
};

// A disk with saves on it, the build in memory, and what loading may give.
struct World {
  std::unique_ptr<SimFs> fs = std::make_unique<SimFs>();
  AutosaveOptions options;
  Volume volume{Pos{48, 48, 48}};
  std::optional<Snapshot> before;  // what the disk holds before the save; none on a first save
  Snapshot after;                  // the build being saved (or loaded)
  std::vector<Snapshot> states;    // every build a generation may hold
  // CompactAcrossSaves: the build saved by the save before the one under
  // test, after which a full generation is already being built.
  std::optional<Volume> earlier;
  // Load runs: a complete generation off the current chain (prepared, never
  // published), which the load queues for upkeep to take away.
  std::optional<uint64_t> stray;
};

// The legacy flat layout holding the build v.
void put_legacy(SimFs& fs, Volume v) {
  fs.put("/r/meta.bin", meta_bytes_text(SaveMeta::from_volume(v)));
  SavePlan plan = v.store.drain_for_save().encode();
  for (const SavedChunk& c : plan.chunks) {
    fs.put(Path("/r/chunks") / chunk_file_name(c.key), std::string(c.bytes.begin(), c.bytes.end()));
  }
}

// The edits of the save under test: scattered blocks, and whole chunks emptied.
void edits_under_test(Volume& v) {
  random_edits(v, 4, 40);
  v.set_block({1, 1, 1}, std::nullopt);
  for (int x = 32; x < 48; ++x)
    for (int y = 32; y < 48; ++y)
      for (int z = 32; z < 48; ++z) v.set_block({x, y, z}, std::nullopt);
}

World make_world(Run run) {
  World w;
  w.options.max_chain = run == Run::FullSave || run == Run::LoadFull ? 3 : 32;
  if (run == Run::CompactAcrossSaves) {
    // The fourth save starts a full generation, half built by two slices
    // when the save under test comes; that save is followed while the
    // build goes on, then it is published and the old chain deleted.
    w.options.compact_from = 4;
    w.options.upkeep_links = 4;
    w.options.upkeep_removals = 8;
  }
  if (run == Run::CompactSave) {
    // Every save after the first starts a full generation built in several
    // slices, published, and the old chain deleted a few files at a time.
    w.options.compact_from = 2;
    w.options.upkeep_links = 4;
    w.options.upkeep_removals = 8;
  }
  if (run == Run::FirstSaveBesideLegacy) {
    Volume legacy(Pos{48, 48, 48});
    random_edits(legacy, 1, 200);
    put_legacy(*w.fs, legacy);
    Autosave a = open_ok(*w.fs, "/r", w.options);
    auto loaded = a.load_latest();
    EXPECT_TRUE(loaded) << loaded.error();
    w.volume = std::move(loaded->volume);
    w.before = snap(w.volume);
  } else if (run != Run::FirstSave) {
    Autosave a = open_ok(*w.fs, "/r", w.options);
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      random_edits(w.volume, seed, seed == 1 ? 200 : 10);
      EXPECT_TRUE(a.save(w.volume));
      w.states.push_back(snap(w.volume));
    }
    w.before = w.states.back();
    if (run == Run::CompactSave) {
      // Upkeep has replaced the chain by a full generation of its own.
      uint64_t cur = read_current(*w.fs, "/r").value().value();
      EXPECT_GT(cur, 3u);
      EXPECT_FALSE(w.fs->exists(gen_file("/r", cur, "parent")));
    }
  }
  if (run == Run::CompactAcrossSaves) {
    random_edits(w.volume, 9, 30);
    w.earlier = w.volume;
    w.before = snap(w.volume);
    w.states.push_back(*w.before);
  }
  edits_under_test(w.volume);
  w.after = snap(w.volume);
  w.states.push_back(w.after);
  if (run == Run::LoadDelta || run == Run::LoadFull) {
    Autosave a = open_ok(*w.fs, "/r", w.options);
    EXPECT_TRUE(a.save(w.volume));
    // Nothing is dirty: a delta on the current generation, the same build.
    auto stray =
        a.prepare_generation(SaveMeta::from_volume(w.volume), w.volume.store.drain_for_save().encode());
    EXPECT_TRUE(stray) << stray.error();
    if (stray) w.stray = *stray;
  }
  return w;
}

// A start on this disk loads a build that was saved (or, before the first
// save reached the disk, none), every complete generation left loads whole,
// and saving goes on from what was restored.
void check_start(SimFs& disk, const World& w, bool save_finished, const std::string& where) {
  Autosave b = open_ok(disk, "/r", w.options);
  auto loaded = b.load_latest();
  Volume next(Pos{48, 48, 48});
  if (!loaded) {
    ASSERT_FALSE(w.before || save_finished) << where << ": " << loaded.error();
    EXPECT_EQ(loaded.error().display(), "no autosave") << where;
  } else {
    Snapshot got = snap(loaded->volume);
    if (save_finished) {
      EXPECT_EQ(got, w.after) << where;
    } else {
      EXPECT_TRUE(got == w.after || (w.before && got == *w.before))
          << where << ": loaded " << got.blocks.size() << " blocks";
    }
    EXPECT_LE(loaded->notices.size(), 1u) << where;
    next = std::move(loaded->volume);
  }
  // Every complete generation left loads a saved build, or, off the chain
  // of the current one, fails for want of a parent whose removal reached
  // the disk first.
  auto current = read_current_id(disk, "/r").value();
  auto listed = disk.list("/r", false).value();
  for (const auto& e : listed) {
    if (!generation_id(e.name) || !disk.exists(Path("/r") / e.name / "meta.bin")) continue;
    auto g = load_generation(disk, Path("/r") / e.name);
    if (!g && generation_id(e.name) != current &&
        g.error().display() == "autosave is missing the previous generation") {
      continue;
    }
    ASSERT_TRUE(g) << where << " " << e.name << ": " << g.error();
    EXPECT_TRUE(g->notices.empty()) << where << " " << e.name;
    EXPECT_TRUE(std::find(w.states.begin(), w.states.end(), snap(g->volume)) != w.states.end())
        << where << " " << e.name << " holds " << snap(g->volume).blocks.size() << " blocks";
  }
  random_edits(next, 5, 20);
  ASSERT_TRUE(b.save(next)) << where;
  auto again = b.load_latest();
  ASSERT_TRUE(again) << where << ": " << again.error();
  EXPECT_EQ(snap(again->volume), snap(next)) << where;
}

// Every way a power cut can leave the disk now: no unflushed entry lost, all
// of them, and each one alone.
void check_power_cuts(SimFs& fs, const World& w, bool save_finished, const std::string& where) {
  std::vector<std::string> entries = fs.unflushed_entries();
  std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> policies = {
      {"none lost", [](const std::string&) { return false; }},
      {"all lost", [](const std::string&) { return true; }}};
  for (const std::string& lost : entries) {
    policies.emplace_back(lost + " lost", [lost](const std::string& p) { return p == lost; });
  }
  for (const auto& [label, drop] : policies) {
    auto disk = fs.clone();
    disk->power_cut(drop);
    check_start(*disk, w, save_finished, where + ", " + label);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTable, EveryOperation) {
  const FaultCase& c = GetParam();
  const World base = [&] { return make_world(c.run); }();
  const bool load = c.run == Run::LoadDelta || c.run == Run::LoadFull;
  for (uint64_t n = 0;; ++n) {
    ASSERT_LT(n, c.fault == Fault::OutOfMemory ? 100000u : 5000u);
    std::string where =
        fmt::format("{} at {} {}", c.name, c.fault == Fault::OutOfMemory ? "allocation" : "operation", n);
    auto fs = base.fs->clone();
    Volume v = base.volume;
    bool reached = false;
    {
      Autosave a = open_ok(*fs, "/r", base.options);
      if (base.earlier) {
        Volume earlier = *base.earlier;
        save_without_upkeep(a, earlier);
        ASSERT_EQ(a.upkeep(), UpkeepLeft::Now);
        ASSERT_EQ(a.upkeep(), UpkeepLeft::Now);
        ASSERT_TRUE(fs->exists("/r/compacting/chunks")) << where;
      }
      uint64_t start = fs->ops();
      if (c.fault == Fault::Transient) {
        fs->fail_at(start + n);
      } else if (c.fault != Fault::OutOfMemory) {
        fs->crash_at(start + n);
      }
      if (c.fault == Fault::OutOfMemory) {
        if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
        save_without_upkeep(a, v);
        int slices = 0;
        {
          testing::AllocFault fault(n);
          for (bool more = true; more && slices < 1000; ++slices) {
            try {
              more = a.upkeep() == UpkeepLeft::Now;
            } catch (const std::bad_alloc&) {
            }
          }
          reached = fault.fired();
        }
        ASSERT_LT(slices, 1000) << where;
        upkeep_to_the_end(a);
      } else if (load) {
        auto r = a.load_latest();
        reached = fs->ops() > start + n;
        fs->clear_faults();
        // A failure that may pass is the caller's to retry: the build loads
        // whole or not at all, and nothing is set aside because of it.
        if (r) {
          EXPECT_EQ(snap(r->volume), base.after) << where;
          EXPECT_TRUE(r->notices.empty()) << where << ": " << r->notices.front();
        } else {
          EXPECT_EQ(r.error().kind(), CoreError::Kind::Io) << where << ": " << r.error();
        }
        EXPECT_FALSE(fs->exists("/r/kept")) << where;
        EXPECT_FALSE(fs->exists("/r/notices.txt")) << where;
        // What the load found off the chain goes, and only that: a walk of
        // the chain that the fault cut short takes nothing away.
        upkeep_to_the_end(a);
        if (!reached) {
          EXPECT_FALSE(fs->exists(generation_dir("/r", *base.stray))) << where;
        }
      } else {
        auto r = a.save(v);
        reached = fs->ops() > start + n;
        if (!reached) {
          ASSERT_TRUE(r) << where << ": " << r.error();
        }
        if (c.fault == Fault::Transient) {
          fs->clear_faults();
          if (!r) {
            // The keys went back: the state on disk is a saved one, and the
            // next save writes the build whole.
            auto disk = fs->clone();
            check_start(*disk, base, false, where + ", before the retry");
            auto retry = a.save(v);
            ASSERT_TRUE(retry) << where << ": " << retry.error();
          }
        }
      }
      if (c.fault == Fault::PowerCut) {
        check_power_cuts(*fs, base, !reached, where);
        if (!reached) break;
        continue;
      }
    }
    fs->clear_faults();
    check_start(*fs, base, !reached || c.fault == Fault::Transient || c.fault == Fault::OutOfMemory || load,
                where);
    if (::testing::Test::HasFatalFailure() || !reached) break;
  }
}

const FaultCase kFaultCases[] = {
    {"first save, power cut", Run::FirstSave, Fault::PowerCut},
    {"first save, process crash", Run::FirstSave, Fault::ProcessCrash},
    {"first save, transient", Run::FirstSave, Fault::Transient},
    {"first save beside a legacy save, power cut", Run::FirstSaveBesideLegacy, Fault::PowerCut},
    {"first save beside a legacy save, transient", Run::FirstSaveBesideLegacy, Fault::Transient},
    {"delta, power cut", Run::DeltaSave, Fault::PowerCut},
    {"delta, process crash", Run::DeltaSave, Fault::ProcessCrash},
    {"delta, transient", Run::DeltaSave, Fault::Transient},
    {"full and clean-up, power cut", Run::FullSave, Fault::PowerCut},
    {"full and clean-up, process crash", Run::FullSave, Fault::ProcessCrash},
    {"full and clean-up, transient", Run::FullSave, Fault::Transient},
    {"delta and a full generation built after it, power cut", Run::CompactSave, Fault::PowerCut},
    {"delta and a full generation built after it, process crash", Run::CompactSave, Fault::ProcessCrash},
    {"delta and a full generation built after it, transient", Run::CompactSave, Fault::Transient},
    {"a save while a full generation is built, process crash", Run::CompactAcrossSaves, Fault::ProcessCrash},
    {"a save while a full generation is built, transient", Run::CompactAcrossSaves, Fault::Transient},
    {"upkeep after a save while a full generation is built, out of memory", Run::CompactAcrossSaves,
     Fault::OutOfMemory},
    {"upkeep after a delta and a full generation built after it, out of memory", Run::CompactSave,
     Fault::OutOfMemory},
    {"load of a chain, transient", Run::LoadDelta, Fault::Transient},
    {"load of a full generation, transient", Run::LoadFull, Fault::Transient},
};

INSTANTIATE_TEST_SUITE_P(AutosaveReliability, FaultTable, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

// The state a kill-loop child publishes as save i: a pure function of i.
void apply_round(Volume& v, uint64_t i) {
  random_edits(v, 1000 + i, i % 10 == 0 ? 300 : 8);
  v.metadata.name = fmt::format("{}", i);
}

// A child saving continuously is killed at random moments; every reload is
// exactly the state of some save, and never older than one acknowledged.
TEST(AutosaveReliability, KillLoop) {
  Path root = Path(::testing::TempDir()) / fmt::format("bx-kill-{}", ::getpid());
  std::filesystem::remove_all(root);
  AutosaveOptions o;
  o.max_chain = 4;
  std::mt19937 rng(42);
  uint64_t acked = 0;
  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto a = Autosave::open(posix_fs(), root, o);
      if (!a) ::_exit(3);
      auto loaded = a->load_latest();
      Volume v = loaded ? std::move(loaded->volume) : Volume(Pos{48, 48, 48});
      uint64_t i = loaded ? std::stoull(v.metadata.name) : 0;
      for (;;) {
        apply_round(v, ++i);
        if (!a->save(v)) ::_exit(4);
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
    }
    ::close(fds[1]);
    if (round % 2 == 1) {
      // Half the rounds wait for one acknowledged save, so the loop moves on
      // however slow the disk; the others may also hit the start-up load.
      uint64_t n;
      if (::read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    }
    ::usleep(rng() % 40000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    uint64_t n;
    while (::read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    ::close(fds[0]);

    auto a = Autosave::open(posix_fs(), root, o);
    ASSERT_TRUE(a);
    auto loaded = a->load_latest();
    if (!loaded && acked == 0) continue;  // killed before its first save
    ASSERT_TRUE(loaded) << loaded.error();
    uint64_t got = std::stoull(loaded->volume.metadata.name);
    EXPECT_TRUE(got == acked || got == acked + 1) << "round " << round << ": " << got << " vs " << acked;
    Volume expect(Pos{48, 48, 48});
    for (uint64_t i = 1; i <= got; ++i) apply_round(expect, i);
    ASSERT_EQ(snap(loaded->volume), snap(expect)) << "round " << round;
    acked = got;
  }
  EXPECT_GE(acked, 10u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace brindlex
