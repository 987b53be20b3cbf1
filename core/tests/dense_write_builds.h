// Builds that exercise the writers of the formats storing every cell (Sponge
// and Litematica): odd sizes that cut chunks, sparse and dense chunks, chunk
// palettes holding states their cells no longer use, palettes past one varint
// byte and past 8 bits, block entities and entities whose data holds the
// keys the writers replace or drop, strings that need modified UTF-8, blocks
// outside the size, and data the writers refuse. Each is made the same way
// every time, so a digest of what a writer makes of it pins its bytes.
#pragma once

#include <fmt/format.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "formats/common.h"
#include "formats_fixture.h"

namespace brindlex::testing_formats {

struct NamedBuild {
  const char* name;
  std::function<Volume()> make;
};

inline uint64_t next_noise(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// `count` states: plain ids, and every third with properties.
inline std::vector<BlockState> numbered_states(int count, const std::string& stem = "minecraft:block_") {
  std::vector<BlockState> out;
  const char* facings[] = {"north", "east", "south", "west"};
  for (int i = 0; i < count; ++i) {
    BlockState s{stem + std::to_string(i), {}};
    if (i % 3 == 0) s.properties["facing"] = facings[i % 4];
    if (i % 7 == 0) s.properties["waterlogged"] = i % 2 ? "true" : "false";
    out.push_back(std::move(s));
  }
  return out;
}

// Every cell of the size filled with one in `one_in` chance (1: all), states
// drawn from `states`.
inline Volume noise_build(Pos size, const std::vector<BlockState>& states, uint64_t seed, int one_in = 1) {
  Volume v(size);
  std::vector<uint32_t> ids;
  for (const BlockState& s : states) ids.push_back(v.store.intern(s));
  for (int32_t y = 0; y < size.y; ++y)
    for (int32_t z = 0; z < size.z; ++z)
      for (int32_t x = 0; x < size.x; ++x) {
        const uint64_t r = next_noise(seed);
        if (r % uint64_t(one_in) == 0)
          v.store.set_cell(Pos{x, y, z}, ids[(r >> 8) % ids.size()], std::nullopt, true);
      }
  return v;
}

inline NbtCompound keyed_data(int i) {
  NbtCompound nested{{"depth", NbtValue(NbtList{NbtValue(NbtList{NbtValue(int16_t(i))}),
                                                NbtValue(NbtList{NbtValue(int16_t(-1))})})},
                     {"empty", NbtValue(NbtList{})},
                     {"f", NbtValue(1.25f * float(i))},
                     {"d", NbtValue(-0.5 * i)},
                     {"l", NbtValue(int64_t(-1) << (i % 60))}};
  NbtCompound c{{"Items", NbtValue(NbtList{NbtValue(nested), NbtValue(NbtCompound{})})},
                {"bytes", NbtValue(std::vector<int8_t>{1, -2, 3})},
                {"ints", NbtValue(std::vector<int32_t>{i, -i})},
                {"longs", NbtValue(std::vector<int64_t>{int64_t(i) << 40})},
                {"text", NbtValue(std::string("n\xC3\xA9 \xF0\x9F\x98\x80 ") + '\0' + "end \xFF")}};
  switch (i % 8) {
    case 0:
      c["id"] = NbtValue("minecraft:chest");
      break;
    case 1:
      c["Id"] = NbtValue("minecraft:sign");
      break;
    case 2:
      c["id"] = NbtValue(int32_t(42));  // a number is text by the accessor rules
      break;
    case 3:
      c["id"] = NbtValue(NbtCompound{{"not", NbtValue("text")}});
      c["Id"] = NbtValue("minecraft:barrel");
      break;
    case 4:
      c["id"] = NbtValue(NbtList{NbtValue(int8_t(1))});  // no usable id at all
      break;
    case 5:
      break;  // no id
    case 6:
      c["id"] = NbtValue("minecraft:hopper");
      c["Id"] = NbtValue("minecraft:ignored");
      break;
    default:
      c = NbtCompound{};
  }
  // Keys a writer places or drops itself.
  if (i % 3 == 0) {
    c["x"] = NbtValue(int32_t(-7));
    c["y"] = NbtValue(std::string("why"));
    c["z"] = NbtValue(NbtList{NbtValue(1.0)});
  }
  if (i % 4 == 1) c["Pos"] = NbtValue(std::vector<int32_t>{9, 9, 9});
  if (i % 5 == 2) c["\xC3\xA9t\xC3\xA9"] = NbtValue(int8_t(1));
  return c;
}

inline Entity keyed_entity(int i, Pos size) {
  Entity e;
  e.pos = {0.25 + i % size.x, 0.5 * (i % (2 * size.y)), size.z - 0.125 - i % size.z};
  if (i % 2 == 0)
    e.block_pos =
        Pos{int32_t(std::floor(e.pos[0])), int32_t(std::floor(e.pos[1])), int32_t(std::floor(e.pos[2]))};
  e.nbt = keyed_data(i + 1);
  if (i % 3 == 1) e.nbt["Pos"] = NbtValue(NbtList{NbtValue(1.0), NbtValue(2.0), NbtValue(3.0)});
  if (i % 5 == 4)
    e.nbt["Motion"] = NbtValue(NbtList{NbtValue(std::nan("")), NbtValue(-0.0), NbtValue(1e300)});
  return e;
}

// Places `count` blocks with keyed data at noise positions inside size.
inline void add_keyed_blocks(Volume& v, int count, uint64_t seed) {
  for (int i = 0; i < count; ++i) {
    Pos p{int32_t(next_noise(seed) % uint64_t(v.size.x)), int32_t(next_noise(seed) % uint64_t(v.size.y)),
          int32_t(next_noise(seed) % uint64_t(v.size.z))};
    v.store.insert(p, PlacedBlock{state(i % 2 ? "minecraft:chest" : "minecraft:barrel",
                                        i % 2 ? std::map<std::string, std::string>{{"facing", "west"}}
                                              : std::map<std::string, std::string>{}),
                                  keyed_data(i)});
  }
}

inline std::vector<NamedBuild> dense_write_builds() {
  return {
      {"sample", [] { return sample_build(); }},
      {"empty",
       [] {
         return Volume(Pos{2, 1, 2});
       }},
      {"one cell",
       [] {
         Volume v(Pos{1, 1, 1});
         v.store.insert(Pos{0, 0, 0}, PlacedBlock{state("minecraft:stone"), std::nullopt});
         return v;
       }},
      {"odd size, sparse chunks",
       [] {
         Volume v = noise_build(Pos{37, 19, 23}, numbered_states(12), 7, 9);
         add_keyed_blocks(v, 40, 11);
         for (int i = 0; i < 12; ++i) v.entities.push_back(keyed_entity(i, v.size));
         v.metadata = Metadata{"Odd \xE2\x98\x83", "", "a description"};
         v.data_version = -5;
         return v;
       }},
      {"dense, chunk aligned",
       [] {
         Volume v = noise_build(Pos{32, 48, 32}, numbered_states(50), 3);
         add_keyed_blocks(v, 25, 5);
         return v;
       }},
      {"dense and sparse, odd size",
       [] {
         Volume v = noise_build(Pos{45, 33, 18}, numbered_states(20), 13);
         for (int32_t x = 0; x < 45; ++x)
           for (int32_t z = 0; z < 18; ++z)
             v.store.insert(Pos{x, 20, z}, PlacedBlock{state("minecraft:air"), std::nullopt});
         v.metadata = Metadata{"", "Ada", ""};
         v.origin = Pos{-100, 64, 2000000};
         return v;
       }},
      {"states the chunks no longer use",
       [] {
         // Chunk (0,0,0) lists b, c and d in its palette but ends holding only
         // a; b first shows in the last chunk, c in the middle one, d nowhere.
         Volume v(Pos{48, 5, 5});
         for (const char* id : {"minecraft:b", "minecraft:c", "minecraft:d", "minecraft:a"})
           v.store.insert(Pos{1, 1, 1}, PlacedBlock{state(id), std::nullopt});
         v.store.insert(Pos{40, 0, 0}, PlacedBlock{state("minecraft:b"), std::nullopt});
         v.store.insert(Pos{20, 4, 4}, PlacedBlock{state("minecraft:c"), std::nullopt});
         v.store.insert(Pos{21, 4, 4}, PlacedBlock{state("minecraft:a"), std::nullopt});
         return v;
       }},
      {"palette past one varint byte",
       [] {
         Volume v = noise_build(Pos{40, 20, 40}, numbered_states(300), 17);
         add_keyed_blocks(v, 10, 19);
         return v;
       }},
      {"palette of 1100 states",
       [] {
         return noise_build(Pos{33, 33, 33}, numbered_states(1100, "m:s"), 23);
       }},
      {"palette past two varint bytes",
       [] {
         // Index 16384 and up take three bytes.
         Volume v(Pos{130, 130, 1});
         for (int i = 0; i < 16900; ++i)
           v.store.insert(Pos{i % 130, i / 130, 0},
                          PlacedBlock{state("s:" + std::to_string(i)), std::nullopt});
         return v;
       }},
      {"entities only",
       [] {
         Volume v(Pos{6, 7, 8});
         for (int i = 0; i < 9; ++i) v.entities.push_back(keyed_entity(i, v.size));
         Entity bare;
         bare.pos = {-3.5, 100.0, 2.0};
         v.entities.push_back(bare);
         v.metadata = Metadata{std::string("Only \0entities", 14), "\xF0\x9F\x90\xB1", "two\nlines"};
         return v;
       }},
      {"blocks outside the size",
       [] {
         Volume v = noise_build(Pos{4, 4, 4}, numbered_states(3), 29);
         v.store.insert(Pos{10, 0, 0}, PlacedBlock{state("minecraft:chest"), chest_data()});
         v.store.insert(Pos{0, 17, 2}, PlacedBlock{state("minecraft:outside_only"), std::nullopt});
         return v;
       }},
      {"wider than a short",
       [] {
         Volume v(Pos{65536, 1, 2});
         v.store.insert(Pos{65535, 0, 1}, PlacedBlock{state("minecraft:stone"), std::nullopt});
         return v;
       }},
      {"a string too long to write",
       [] {
         Volume v(Pos{2, 2, 2});
         NbtCompound data{{"id", NbtValue("minecraft:sign")}, {"Text", NbtValue(std::string(70000, 'a'))}};
         v.store.insert(Pos{1, 1, 1}, PlacedBlock{state("minecraft:oak_sign"), data});
         return v;
       }},
      {"a name too long to write",
       [] {
         Volume v(Pos{2, 2, 2});
         NbtCompound data{{std::string(40000, '\0'), NbtValue(int8_t(1))}};
         v.store.insert(Pos{0, 0, 0}, PlacedBlock{state("minecraft:oak_sign"), data});
         Entity e;
         e.nbt = NbtCompound{{"Name", NbtValue(std::string(66000, 'e'))}};
         v.entities.push_back(e);
         return v;
       }},
      {"a list of mixed kinds",
       [] {
         Volume v(Pos{3, 1, 1});
         v.store.insert(
             Pos{2, 0, 0},
             PlacedBlock{state("minecraft:chest"),
                         NbtCompound{{"Items", NbtValue(NbtList{NbtValue(int8_t(1)), NbtValue("two")})}}});
         return v;
       }},
  };
}

// A document before compression as its CRC-32 (in hexadecimal) and its
// length, so a digest holds whatever deflate library compresses it.
inline std::string document_digest(std::span<const uint8_t> bytes) {
  return fmt::format("{:08x}-{}", crc32(0, bytes.data(), static_cast<uInt>(bytes.size())), bytes.size());
}

// Writes each build of dense_write_builds and compares the result with
// `expected` (by build name: the digest of the document, or the error's
// text). For each file also: it is its document compressed whole, and
// `measure` gives the document's length and, to the byte, what a reader
// charges for building it.
template <class Write, class Measure>
void expect_dense_writes(Write write, Measure measure, const std::map<std::string, std::string>& expected) {
  for (const NamedBuild& b : dense_write_builds()) {
    SCOPED_TRACE(b.name);
    const Volume v = b.make();
    auto file = write(v);
    ASSERT_EQ(expected.count(b.name), 1u);
    const std::string& want = expected.at(b.name);
    if (!file.ok()) {
      EXPECT_EQ(file.error().display(), want);
      continue;
    }
    auto raw = gzip_decompress(*file);
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_EQ(document_digest(*raw), want);
    EXPECT_EQ(*file, *gzip_compress(*raw));
    auto m = measure(v);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->bytes, raw->size());
    EXPECT_TRUE(read_nbt(*raw, kNbtMaxSequence, m->built).ok());
    EXPECT_FALSE(read_nbt(*raw, kNbtMaxSequence, m->built - 1).ok());
  }
}

}  // namespace brindlex::testing_formats
