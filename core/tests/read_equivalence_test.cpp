// The readers of the three formats give, for every file, exactly the build
// (or the error) that the readers before them gave: files are generated here
// (valid ones with the corners the formats have, broken ones, damaged
// copies), each read result is written out canonically (sizes, metadata, the
// store's palette in order, every chunk with its local palette, form and
// block-entity data, the dirty and removed sets, entities, split record; or
// the error's kind and text), and its digest is compared with the one the
// earlier readers produced for the same file.
//
// BRINDLEX_PRINT_READ_DIGESTS=1 prints the table of digests instead of the
// failures (to record them again after a deliberate change of a read result);
// =all also prints the digest of each damaged copy, to find the one that
// changed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "gzip_bomb.h"
#include "platform/nbt.h"
#include "read_dump.h"
#include "volume.h"

namespace brindlex {
namespace {

using Bytes = std::vector<uint8_t>;

using testing_formats::dump;

// FNV-1a over the bytes: each byte is xored into the hash, which is then multiplied by the 64-bit
// FNV prime. Passing an earlier result as h continues that hash, which is how a damaged group
// chains its copies' digests into one.
uint64_t fnv(std::string_view s, uint64_t h = 0xcbf29ce484222325ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// ---------------------------------------------------------------------------
// Files.

// One gzip member made with zlib (level 6), whose bytes are stable.
Bytes gz(const Bytes& raw) {
  z_stream z{};
  // 16 + MAX_WBITS asks zlib for a gzip wrapper rather than a zlib one. The level and settings
  // stay fixed because damaged copies of gzipped cases change these exact bytes.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus 64 bytes of room lets a single deflate call with Z_FINISH complete the
  // member, and the vector is then trimmed to what was written.
  Bytes out(deflateBound(&z, raw.size()) + 64);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Writes the compound with an empty root name.
Bytes doc(const NbtCompound& root) { return write_nbt(root, "").value(); }

// The bytes of one named entry, as a compound holding only it writes them.
Bytes entry(const std::string& name, NbtValue value) {
  Bytes one = doc(NbtCompound{{name, std::move(value)}});
  // Takes the one-entry document minus its first three bytes and its last byte. ordered() later
  // wraps entries in {10, 0, 0} and a closing 0.
  return Bytes(one.begin() + 3, one.end() - 1);
}

// A document of the entries in the order given.
Bytes ordered(const std::vector<Bytes>& entries) {
  // Entries are copied in the order given, so a document can repeat a name or place keys in any
  // order. repeated_keys and the blocks-first cases rely on this.
  Bytes out = {10, 0, 0};
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  out.push_back(0);
  return out;
}

// These helpers build NBT lists with one value per element, not int arrays. Cases use both forms,
// for example pos as a list of ints next to pos as an int array.
NbtValue ints(std::initializer_list<int32_t> v) {
  NbtList l;
  for (int32_t x : v) l.push_back(NbtValue(x));
  return NbtValue(std::move(l));
}
NbtValue doubles(std::initializer_list<double> v) {
  NbtList l;
  for (double x : v) l.push_back(NbtValue(x));
  return NbtValue(std::move(l));
}
NbtValue list(std::vector<NbtCompound> v) {
  NbtList l;
  for (auto& c : v) l.push_back(NbtValue(std::move(c)));
  return NbtValue(std::move(l));
}
// Chest data that varies with k: k % 3 + 1 items, each with a Count of 1 + k % 7, so blocks given
// different k carry different block-entity data.
NbtCompound chest(int k) {
  NbtList items;
  for (int i = 0; i <= k % 3; ++i)
    items.push_back(NbtValue(NbtCompound{{"Slot", NbtValue(int8_t(i))},
                                         {"id", NbtValue("minecraft:apple")},
                                         {"Count", NbtValue(int8_t(1 + k % 7))}}));
  return NbtCompound{{"id", NbtValue("minecraft:chest")}, {"Items", NbtValue(std::move(items))}};
}
NbtCompound props(std::initializer_list<std::pair<const char*, const char*>> p) {
  NbtCompound c;
  for (auto [k, v] : p) c[k] = NbtValue(v);
  return c;
}
// Properties is added only when it is non-empty, so a bare name gives a palette entry with no
// Properties key at all.
NbtCompound palette_entry(const std::string& name, NbtCompound properties = {}) {
  NbtCompound e{{"Name", NbtValue(name)}};
  if (!properties.empty()) e["Properties"] = NbtValue(std::move(properties));
  return e;
}

// One generated input: a unique name that keys the recorded digests, the bytes, and the file name
// read_bytes is given, or none so that the format is found from content.
struct Case {
  std::string name;
  Bytes bytes;
  std::optional<std::string> file_name;
};

// ---- Create

struct CreateDoc {
  std::vector<NbtCompound> palette;
  std::vector<NbtCompound> blocks;
  std::vector<NbtCompound> entities;
  // A box of 20 x 17 x 33, none of them a multiple of 16, so chunks along the far faces are
  // partial.
  int32_t sx = 20, sy = 17, sz = 33;
};

NbtCompound block(int32_t state, int32_t x, int32_t y, int32_t z, std::optional<NbtCompound> data = {}) {
  NbtCompound b{{"state", NbtValue(state)}, {"pos", ints({x, y, z})}};
  if (data) b["nbt"] = NbtValue(std::move(*data));
  return b;
}

// A build of states in a box not aligned to chunks: blocks in random order
// (repeats, air, outside the box), some with data; entities.
CreateDoc create_doc(uint32_t seed, int blocks, bool in_order) {
  // One generator per seed, with every draw below taken in a fixed order. Changing any draw
  // changes the whole document and so the recorded digests.
  std::mt19937 rng(seed);
  CreateDoc d;
  // Index 0 and index 7 name the same state, so the palette holds a duplicate.
  d.palette = {palette_entry("minecraft:stone"),
               palette_entry("minecraft:air"),
               palette_entry("minecraft:oak_stairs", props({{"facing", "east"}, {"half", "top"}})),
               palette_entry("minecraft:chest", props({{"facing", "north"}})),
               palette_entry("minecraft:cave_air"),
               palette_entry("minecraft:glass"),
               palette_entry("custom:thing", props({{"n", "1"}})),
               palette_entry("minecraft:stone")};
  if (in_order) {
    // In the store's own order: chunk by chunk, cells ascending.
    for (int cx = 0; cx * 16 < d.sx; ++cx)
      for (int cy = 0; cy * 16 < d.sy; ++cy)
        for (int cz = 0; cz * 16 < d.sz; ++cz)
          for (int z = cz * 16; z < std::min(cz * 16 + 16, d.sz); ++z)
            for (int y = cy * 16; y < std::min(cy * 16 + 16, d.sy); ++y)
              for (int x = cx * 16; x < std::min(cx * 16 + 16, d.sx); ++x) {
                // One cell in five is left empty, and state 3 (the chest) gets data one time in
                // three.
                if (rng() % 5 == 0) continue;
                const int32_t s = int32_t(rng() % 8);
                d.blocks.push_back(
                    block(s, x, y, z, s == 3 && rng() % 3 == 0 ? std::optional(chest(x)) : std::nullopt));
              }
  } else {
    for (int i = 0; i < blocks; ++i) {
      const int32_t s = int32_t(rng() % 8);
      // x is drawn from -1 to sx, so some blocks lie one cell outside the box on either side. y
      // and z stay inside, and positions may repeat.
      const int32_t x = int32_t(rng() % (d.sx + 2)) - 1, y = int32_t(rng() % d.sy), z = int32_t(rng() % d.sz);
      d.blocks.push_back(block(s, x, y, z, rng() % 7 == 0 ? std::optional(chest(i)) : std::nullopt));
    }
  }
  // Two entities: one with pos, blockPos and data, and one whose pos is a list of ints instead of
  // doubles.
  d.entities.push_back(NbtCompound{{"pos", doubles({1.5, 2.0, -0.25})},
                                   {"blockPos", ints({1, 2, -1})},
                                   {"nbt", NbtValue(NbtCompound{{"id", NbtValue("minecraft:pig")}})}});
  d.entities.push_back(NbtCompound{{"pos", ints({3, 4, 5})}});
  return d;
}

// palette_first gives DataVersion, size, palette, blocks and entities. Otherwise the order is
// size, entities, blocks, palette, DataVersion, which puts blocks ahead of the palette they index.
// Any split record goes last.
Bytes create_bytes(const CreateDoc& d, bool palette_first, std::optional<NbtCompound> split = {}) {
  Bytes size = entry("size", ints({d.sx, d.sy, d.sz}));
  Bytes palette = entry("palette", list(d.palette));
  Bytes blocks = entry("blocks", list(d.blocks));
  Bytes entities = entry("entities", list(d.entities));
  Bytes dv = entry("DataVersion", NbtValue(int32_t(3700)));
  std::vector<Bytes> order = palette_first ? std::vector<Bytes>{dv, size, palette, blocks, entities}
                                           : std::vector<Bytes>{size, entities, blocks, palette, dv};
  if (split) order.push_back(entry("BrindlexSplit", NbtValue(std::move(*split))));
  return ordered(order);
}

std::vector<Case> create_cases() {
  std::vector<Case> cases;
  // Every create case is added raw and gzipped, both with the file name a.nbt. Names must stay
  // unique because they key the recorded digests.
  auto add = [&](std::string name, Bytes raw) {
    cases.push_back({"create/" + name, raw, "a.nbt"});
    cases.push_back({"create/" + name + ".gz", gz(raw), "a.nbt"});
  };
  const CreateDoc ordered_doc = create_doc(1, 0, true);
  const CreateDoc random_doc = create_doc(2, 3000, false);
  // PartOffset is a list of ints and TotalSize is an int array, so both forms of an integer triple
  // are read.
  NbtCompound split{
      {"Version", NbtValue(int32_t(1))},   {"Group", NbtValue("g1")},
      {"PartIndex", NbtValue(int32_t(2))}, {"PartCount", NbtValue(int32_t(3))},
      {"PartOffset", ints({16, 0, 0})},    {"TotalSize", NbtValue(std::vector<int32_t>{48, 17, 33})}};
  add("in_order", create_bytes(ordered_doc, true));
  add("in_order_blocks_first", create_bytes(ordered_doc, false, split));
  add("random", create_bytes(random_doc, true));
  add("random_blocks_first", create_bytes(random_doc, false));
  {
    // 64 x 64 x 64, every cell, 40 states: whole dense chunks.
    CreateDoc d;
    // 64^3 cells in 4 x 4 x 4 chunks. The low four bits of c give x, the next four y and the top
    // four z, so all 4096 cells of each chunk are filled. Cell 77 of each chunk holds a chest.
    d.sx = d.sy = d.sz = 64;
    for (int i = 0; i < 40; ++i) d.palette.push_back(palette_entry("minecraft:b" + std::to_string(i)));
    std::mt19937 rng(7);
    for (int cx = 0; cx < 4; ++cx)
      for (int cy = 0; cy < 4; ++cy)
        for (int cz = 0; cz < 4; ++cz)
          for (int c = 0; c < 4096; ++c)
            d.blocks.push_back(block(int32_t(rng() % 40), cx * 16 + (c & 15), cy * 16 + ((c >> 4) & 15),
                                     cz * 16 + (c >> 8), c == 77 ? std::optional(chest(c)) : std::nullopt));
    add("dense", create_bytes(d, true));
  }
  {
    // Keys repeated: the later one replaces the earlier.
    CreateDoc d = create_doc(3, 200, false);
    CreateDoc e = create_doc(4, 100, false);
    // size, blocks and palette each appear twice. The later values are size 20 x 17 x 33 together
    // with e's blocks and palette.
    add("repeated_keys", ordered({entry("blocks", list(d.blocks)), entry("size", ints({5, 5, 5})),
                                  entry("palette", list(d.palette)), entry("size", ints({20, 17, 33})),
                                  entry("blocks", list(e.blocks)), entry("palette", list(e.palette))}));
    NbtList palettes{
        NbtValue(NbtList{NbtValue(palette_entry("minecraft:dirt")), NbtValue(palette_entry("x:y"))}),
        NbtValue(NbtList{NbtValue(palette_entry("minecraft:sand"))})};
    // palette is an empty list while palettes holds two lists. both_palettes puts palettes first
    // and a non-empty palette after it.
    add("palettes", ordered({entry("size", ints({4, 4, 4})), entry("palette", list({})),
                             entry("palettes", NbtValue(palettes)),
                             entry("blocks", list({block(1, 1, 1, 1), block(0, 2, 2, 2)}))}));
    add("both_palettes", ordered({entry("size", ints({4, 4, 4})), entry("palettes", NbtValue(palettes)),
                                  entry("palette", list({palette_entry("minecraft:gold_block")})),
                                  entry("blocks", list({block(0, 1, 1, 1)}))}));
    add("empty",
        ordered({entry("size", ints({4, 4, 4})), entry("palette", list({palette_entry("minecraft:air")})),
                 entry("blocks", list({})), entry("entities", list({}))}));
    // size is an int array here, and there is no blocks entry.
    add("no_blocks", ordered({entry("size", NbtValue(std::vector<int32_t>{3, 3, 3})),
                              entry("palette", list({palette_entry("minecraft:stone")}))}));
  }
  // Blocks whose fields take the accessor rules, or fail them.
  auto one_block = [&](NbtCompound b) {
    // A two-entry palette with block 0 at the origin, then the block under test, so indexes 0 and
    // 1 are valid and 2 is one past.
    return ordered(
        {entry("size", ints({4, 4, 4})),
         entry("palette", list({palette_entry("minecraft:stone"), palette_entry("minecraft:dirt")})),
         entry("blocks", list({block(0, 0, 0, 0), std::move(b)}))});
  };
  add("state_long", one_block({{"state", NbtValue(int64_t(1))}, {"pos", ints({1, 1, 1})}}));
  add("state_float",
      one_block({{"state", NbtValue(1.9f)}, {"pos", NbtValue(std::vector<int32_t>{1, 2, 3})}}));
  add("state_string", one_block({{"state", NbtValue("1")}, {"pos", ints({1, 1, 1})}}));
  add("state_negative", one_block(block(-1, 1, 1, 1)));
  add("state_past", one_block(block(2, 1, 1, 1)));
  add("pos_four", one_block({{"state", NbtValue(int32_t(1))}, {"pos", ints({1, 1, 1, 1})}}));
  add("pos_missing", one_block({{"state", NbtValue(int32_t(1))}}));
  add("nbt_string",
      one_block({{"state", NbtValue(int32_t(1))}, {"pos", ints({1, 1, 1})}, {"nbt", NbtValue("x")}}));
  // state is a short, the keys come out of the usual order, and an extra key holds a list of
  // doubles.
  add("extra_keys", one_block({{"pos", ints({2, 1, 1})},
                               {"state", NbtValue(int16_t(1))},
                               {"nbt", NbtValue(chest(1))},
                               {"other", NbtValue(NbtList{NbtValue(1.0)})}}));
  add("missing_size", ordered({entry("palette", list({palette_entry("minecraft:stone")}))}));
  add("size_zero", ordered({entry("size", ints({0, 5, 5})), entry("palette", list({palette_entry("a:b")}))}));
  add("size_longs", ordered({entry("size", NbtValue(NbtList{NbtValue(int64_t(1)), NbtValue(int64_t(1)),
                                                            NbtValue(int64_t(1))}))}));
  add("size_string", ordered({entry("size", NbtValue("4,4,4"))}));
  add("size_past",
      ordered({entry("size", ints({524289, 1, 1})), entry("palette", list({palette_entry("a:b")}))}));
  add("no_palette", ordered({entry("size", ints({4, 4, 4})), entry("blocks", list({}))}));
  add("nameless_palette", ordered({entry("size", ints({4, 4, 4})),
                                   entry("palette", list({NbtCompound{{"Nom", NbtValue("a")}}}))}));
  add("blocks_not_list", ordered({entry("size", ints({4, 4, 4})), entry("blocks", NbtValue(int32_t(3)))}));
  add("bad_entity", ordered({entry("size", ints({4, 4, 4})), entry("palette", list({palette_entry("a:b")})),
                             entry("entities", list({NbtCompound{{"pos", ints({1, 2})}}}))}));
  add("bad_split", ordered({entry("size", ints({4, 4, 4})), entry("palette", list({palette_entry("a:b")})),
                            entry("BrindlexSplit", NbtValue(NbtCompound{{"PartOffset", NbtValue("x")}}))}));
  add("split_not_compound", ordered({entry("BrindlexSplit", NbtValue(int32_t(1)))}));
  {
    // 66 wrappers around the innermost compound make 67 nested compounds under the block's nbt
    // key, below the root, the blocks list and the block itself.
    NbtCompound deep{{"v", NbtValue(int32_t(1))}};
    for (int i = 0; i < 66; ++i) deep = NbtCompound{{"d", NbtValue(std::move(deep))}};
    add("too_deep",
        one_block({{"state", NbtValue(int32_t(1))}, {"pos", ints({1, 1, 1})}, {"nbt", NbtValue(deep)}}));
  }
  Bytes truncated = create_bytes(ordered_doc, true);
  // Half the bytes, so the input ends before the root is closed.
  truncated.resize(truncated.size() / 2);
  add("truncated", truncated);
  Bytes trailing = create_bytes(random_doc, true);
  // Five bytes after the root's end.
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  add("trailing", trailing);
  add("root_list", Bytes{9, 0, 0, 1, 0, 0, 0, 0});
  add("empty_input", Bytes{});
  {
    // A member with a file name in its header, and one with a header checksum.
    const Bytes raw = create_bytes(random_doc, true);
    // Variants of one gzip member, built on the standard layout: a ten-byte fixed header whose
    // fourth byte holds the flags, and an eight-byte trailer of CRC-32 then length.
    Bytes named = gz(raw);
    // Flag 0x08 announces a file name. The name goes right after the fixed header, and sizeof
    // counts its terminating NUL.
    named[3] = 0x08;
    const char name[] = "build.nbt";
    named.insert(named.begin() + 10, name, name + sizeof name);
    cases.push_back({"create/random.gz_named", named, "a.nbt"});
    Bytes checked = gz(raw);
    // Flag 0x02 announces a header checksum: the low two bytes of the CRC-32 of the ten header
    // bytes, low byte first, inserted after the fixed header.
    checked[3] = 0x02;
    const uLong crc = crc32(0, checked.data(), 10);
    checked.insert(checked.begin() + 10, {uint8_t(crc), uint8_t(crc >> 8)});
    cases.push_back({"create/random.gz_header_crc", checked, "a.nbt"});
    Bytes bad_crc = gz(raw);
    // Six bytes from the end lies inside the trailer's CRC-32, so the data no longer matches its
    // checksum.
    bad_crc[bad_crc.size() - 6] ^= 0x40;
    cases.push_back({"create/random.gz_bad_crc", bad_crc, "a.nbt"});
    Bytes cut = gz(raw);
    // Cutting nine bytes removes the whole eight-byte trailer and the last byte of compressed
    // data.
    cut.resize(cut.size() - 9);
    cases.push_back({"create/random.gz_cut", cut, "a.nbt"});
    const uint8_t head[] = {10, 0, 0, 3, 0, 1, 'i', 0, 0, 0, 7, 0};
    // Two gzip_bomb inputs sized 1 << 28, one after a short head and one with no head. Their
    // outcomes are digested like any other case.
    cases.push_back({"create/bomb_tail", testing::gzip_bomb(head, uint64_t{1} << 28), "a.nbt"});
    cases.push_back({"create/bomb_zeros", testing::gzip_bomb({}, uint64_t{1} << 28), "a.nbt"});
  }
  return cases;
}

// ---- Sponge

// Varints of the values, shortest form.
Bytes varints(const std::vector<uint32_t>& values) {
  // Seven bits per byte, lowest first, with the high bit set on every byte but the last. 300 gives
  // 0xAC 0x02, and values below 128 take one byte.
  Bytes out;
  for (uint32_t v : values) {
    while (v >= 0x80) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Copies each byte into a byte array, so bytes of 0x80 and up become negative int8 values.
NbtValue byte_array(const Bytes& b) { return NbtValue(std::vector<int8_t>(b.begin(), b.end())); }

// A version 3 schematic (wrapped or not), or a legacy one, of random cells
// over `states` states, with block entities and entities.
NbtCompound sponge_doc(uint32_t seed, int version, bool wrapped, int w, int h, int l, int states) {
  std::mt19937 rng(seed);
  NbtCompound palette;
  // Air is index 0. Every third other state carries a property list in its key, with lit true for
  // odd i.
  palette["minecraft:air"] = NbtValue(int32_t(0));
  for (int i = 1; i < states; ++i) {
    std::string key = "minecraft:s" + std::to_string(i);
    if (i % 3 == 0) key += "[facing=north,lit=" + std::string(i % 2 ? "true" : "false") + "]";
    palette[key] = NbtValue(int32_t(i));
  }
  // One cell per block in w * h * l. A quarter are forced to air and the rest are drawn over all
  // states, air included.
  std::vector<uint32_t> cells(size_t(w) * h * l);
  for (auto& c : cells) c = rng() % 4 == 0 ? 0 : rng() % uint32_t(states);
  NbtList block_entities, entities;
  for (int i = 0; i < 12; ++i) {
    const int32_t x = int32_t(rng() % w), y = int32_t(rng() % h), z = int32_t(rng() % l);
    // Version 3 wraps each block entity as a Pos int array, an Id and Data. Older versions put the
    // chest fields at top level with Pos as a list of ints, and give odd entries a barrel Id.
    NbtCompound be = version >= 3 ? NbtCompound{{"Pos", NbtValue(std::vector<int32_t>{x, y, z})},
                                                {"Id", NbtValue("minecraft:chest")},
                                                {"Data", NbtValue(chest(i))}}
                                  : chest(i);
    if (version < 3) {
      be["Pos"] = ints({x, y, z});
      if (i % 2) be["Id"] = NbtValue("minecraft:barrel");
    }
    block_entities.push_back(NbtValue(std::move(be)));
  }
  for (int i = 0; i < 3; ++i) {
    NbtCompound e{{"Pos", doubles({0.5 + i, -0.5, 2.0})}, {"Id", NbtValue("minecraft:pig")}};
    // Version 3 keeps entity fields under Data, while older versions keep Health at top level.
    if (version >= 3)
      e["Data"] = NbtValue(NbtCompound{{"Health", NbtValue(10.0f)}});
    else
      e["Health"] = NbtValue(10.0f);
    entities.push_back(NbtValue(std::move(e)));
  }
  // The sizes are shorts, and Metadata's Author is an int.
  NbtCompound work{
      {"Version", NbtValue(int32_t(version))},
      {"DataVersion", NbtValue(int32_t(3100))},
      {"Width", NbtValue(int16_t(w))},
      {"Height", NbtValue(int16_t(h))},
      {"Length", NbtValue(int16_t(l))},
      {"Metadata", NbtValue(NbtCompound{{"Name", NbtValue("House")}, {"Author", NbtValue(int32_t(7))}})},
      {"Entities", NbtValue(std::move(entities))}};
  // Version 3 groups the palette, data and block entities under Blocks. Older versions keep
  // Palette and BlockData at top level, with TileEntities for version 1 and BlockEntities for
  // version 2.
  if (version >= 3) {
    work["Blocks"] = NbtValue(NbtCompound{{"Palette", NbtValue(palette)},
                                          {"Data", byte_array(varints(cells))},
                                          {"BlockEntities", NbtValue(std::move(block_entities))}});
  } else {
    work["Palette"] = NbtValue(palette);
    work["BlockData"] = byte_array(varints(cells));
    work[version == 1 ? "TileEntities" : "BlockEntities"] = NbtValue(std::move(block_entities));
  }
  // wrapped puts the whole document under a Schematic key.
  if (!wrapped) return work;
  return NbtCompound{{"Schematic", NbtValue(std::move(work))}};
}

std::vector<Case> sponge_cases() {
  std::vector<Case> cases;
  // Cases are added raw and gzipped with the file name a.schem.
  auto add = [&](std::string name, const Bytes& raw) {
    cases.push_back({"sponge/" + name, raw, "a.schem"});
    cases.push_back({"sponge/" + name + ".gz", gz(raw), "a.schem"});
  };
  add("v3", doc(sponge_doc(1, 3, true, 19, 5, 23, 9)));
  add("v3_flat", doc(sponge_doc(2, 3, false, 16, 16, 16, 5)));
  add("v2", doc(sponge_doc(3, 2, true, 7, 33, 18, 12)));
  add("v1", doc(sponge_doc(4, 1, false, 17, 3, 2, 4)));
  // 300 states need two-byte varints for indexes of 128 and up, so Data is longer than the cell
  // count.
  add("states_300", doc(sponge_doc(5, 3, true, 20, 20, 20, 300)));
  add("dense_64", doc(sponge_doc(6, 3, true, 64, 64, 64, 51)));
  add("one_cell", doc(sponge_doc(7, 3, true, 1, 1, 1, 2)));
  auto changed = [&](std::string name, auto change, int version = 3) {
    // A wrapped document of 9 x 4 x 6 = 216 cells over 6 states, edited under Schematic before it
    // is written. A version below 3 has no Blocks compound, so such changes must not go through
    // blocks_of.
    NbtCompound d = sponge_doc(8, version, true, 9, 4, 6, 6);
    NbtCompound& work = *d["Schematic"].get_if<NbtCompound>();
    change(work);
    add(name, doc(d));
  };
  auto blocks_of = [](NbtCompound& work) -> NbtCompound& { return *work["Blocks"].get_if<NbtCompound>(); };
  changed("palette_gaps", [&](NbtCompound& w) {
    NbtCompound& p = *blocks_of(w)["Palette"].get_if<NbtCompound>();
    // Adds a gap at 40, a second name for index 2, a negative index and a string value to an
    // otherwise valid palette.
    p["minecraft:gap"] = NbtValue(int32_t(40));
    p["minecraft:twin"] = NbtValue(int32_t(2));
    p["minecraft:neg"] = NbtValue(int32_t(-1));
    p["minecraft:text"] = NbtValue("3");
  });
  changed("palette_negative", [&](NbtCompound& w) {
    blocks_of(w)["Palette"] = NbtValue(NbtCompound{{"a:b", NbtValue(int32_t(-1))}});
  });
  changed("palette_far", [&](NbtCompound& w) {
    (*blocks_of(w)["Palette"].get_if<NbtCompound>())["x:y"] = NbtValue(int32_t(1030));
  });
  changed("palette_empty", [&](NbtCompound& w) { blocks_of(w)["Palette"] = NbtValue(NbtCompound{}); });
  changed("palette_missing", [&](NbtCompound& w) { blocks_of(w).erase("Palette"); });
  changed("index_past",
          [&](NbtCompound& w) { (*blocks_of(w)["Palette"].get_if<NbtCompound>()).erase("minecraft:s5"); });
  // 215 zero bytes for 216 cells is one short, and data_long gives 225.
  changed("data_short", [&](NbtCompound& w) { blocks_of(w)["Data"] = byte_array(Bytes(9 * 4 * 6 - 1, 0)); });
  changed("data_long", [&](NbtCompound& w) { blocks_of(w)["Data"] = byte_array(Bytes(9 * 4 * 6 + 9, 1)); });
  changed("varint_long", [&](NbtCompound& w) {
    Bytes b(9 * 4 * 6, 0);
    // Five continuation bytes of 0x80 followed by the zero at index 15 form one six-byte varint of
    // value 0.
    for (int i = 0; i < 5; ++i) b[size_t(10 + i)] = 0x80;
    blocks_of(w)["Data"] = byte_array(b);
  });
  changed("varint_end", [&](NbtCompound& w) {
    Bytes b(9 * 4 * 6, 1);
    // The last byte asks for a continuation that never comes, and the first pair 0x81 0x01 reads
    // as the single value 129.
    b.back() = 0x81;
    b[0] = 0x81;
    blocks_of(w)["Data"] = byte_array(b);
  });
  changed("data_missing", [&](NbtCompound& w) { blocks_of(w).erase("Data"); });
  changed("blocks_int", [&](NbtCompound& w) { w["Blocks"] = NbtValue(int32_t(1)); });
  changed("width_long", [&](NbtCompound& w) { w["Width"] = NbtValue(int64_t(9)); });
  changed("width_neg", [&](NbtCompound& w) { w["Width"] = NbtValue(int32_t(-9)); });
  // A short of -1, whose bits read unsigned give 65535.
  changed("width_short_max", [&](NbtCompound& w) { w["Width"] = NbtValue(int16_t(-1)); });
  changed("height_zero", [&](NbtCompound& w) { w["Height"] = NbtValue(int8_t(0)); });
  changed("version_2_blocks", [&](NbtCompound& w) { w["Version"] = NbtValue(int32_t(2)); });
  changed("no_version", [&](NbtCompound& w) { w.erase("Version"); });
  changed("be_pos_two", [&](NbtCompound& w) {
    blocks_of(w)["BlockEntities"] = list({NbtCompound{{"Pos", ints({1, 1})}}});
  });
  changed("be_pos_missing", [&](NbtCompound& w) {
    blocks_of(w)["BlockEntities"] = list({NbtCompound{{"Id", NbtValue("a:b")}}});
  });
  changed("be_not_compounds", [&](NbtCompound& w) {
    blocks_of(w)["BlockEntities"] = NbtValue(NbtList{NbtValue(int32_t(1)), NbtValue(int32_t(2))});
  });
  changed("entity_pos_ints", [&](NbtCompound& w) {
    w["Entities"] = list({NbtCompound{{"Pos", ints({1, -2, 3})}, {"Data", NbtValue(int32_t(4))}}});
  });
  changed("entity_pos_array", [&](NbtCompound& w) {
    w["Entities"] = list({NbtCompound{{"Pos", NbtValue(std::vector<int32_t>{1, 2, 3})}}});
  });
  changed("metadata_odd", [&](NbtCompound& w) { w["Metadata"] = NbtValue("House"); });
  changed(
      "v2_no_blockdata", [&](NbtCompound& w) { w.erase("BlockData"); }, 2);
  {
    NbtCompound d = sponge_doc(9, 3, true, 5, 5, 5, 3);
    // Replaces the whole Schematic value with a string.
    d["Schematic"] = NbtValue("not a compound");
    add("schematic_string", doc(d));
  }
  return cases;
}

// ---- Litematica

// Packs indices tightly (or padded) into longs.
std::vector<int64_t> packed(const std::vector<uint32_t>& idx, uint32_t bits, bool padded) {
  std::vector<int64_t> out;
  // Padded: per = 64 / bits whole entries fit in each long and none crosses into the next. With 5
  // bits that is 12 entries per long and 4 bits unused.
  if (padded) {
    const uint32_t per = 64 / bits;
    out.assign((idx.size() + per - 1) / per, 0);
    for (size_t i = 0; i < idx.size(); ++i)
      out[i / per] = int64_t(uint64_t(out[i / per]) | (uint64_t(idx[i]) << ((i % per) * bits)));
    return out;
  }
  // Tight: entry i starts at bit i * bits and may span two longs. With 5 bits, entry 12 starts at
  // bit 60, so its low 4 bits end long 0 and its top bit begins long 1.
  out.assign((idx.size() * bits + 63) / 64, 0);
  for (size_t i = 0; i < idx.size(); ++i) {
    const uint64_t bit = i * bits;
    out[bit / 64] = int64_t(uint64_t(out[bit / 64]) | (uint64_t(idx[i]) << (bit % 64)));
    // Shifting right by 64 - bit % 64 brings the part that did not fit down to bit 0 of the next
    // long.
    if (bit % 64 + bits > 64)
      out[bit / 64 + 1] = int64_t(uint64_t(out[bit / 64 + 1]) | (uint64_t(idx[i]) >> (64 - bit % 64)));
  }
  return out;
}

// At least 2 bits, otherwise the smallest b with 2^b >= n, capped at 32: 4 states take 2 bits, 5
// take 3, 17 take 5 and 1100 take 11.
uint32_t bits_of(size_t n) {
  uint32_t b = 2;
  while (b < 32 && (uint64_t(1) << b) < n) ++b;
  return b;
}

NbtCompound xyz(int32_t x, int32_t y, int32_t z) {
  return NbtCompound{{"x", NbtValue(x)}, {"y", NbtValue(y)}, {"z", NbtValue(z)}};
}

NbtCompound region(uint32_t seed, Pos position, Pos size, size_t states, bool padded = false,
                   int32_t bad_index = -1) {
  std::mt19937 rng(seed);
  NbtList palette;
  palette.push_back(NbtValue(palette_entry("minecraft:air")));
  for (size_t i = 1; i < states; ++i)
    palette.push_back(NbtValue(palette_entry("minecraft:l" + std::to_string(i),
                                             i % 4 ? NbtCompound{} : props({{"axis", "y"}, {"n", "2"}}))));
  // Size components may be negative, so the cell count and the block-entity coordinates use their
  // absolute values.
  const Pos abs{std::abs(size.x), std::abs(size.y), std::abs(size.z)};
  std::vector<uint32_t> idx(size_t(abs.x) * abs.y * abs.z);
  for (auto& v : idx) v = rng() % 3 == 0 ? 0 : uint32_t(rng() % states);
  // bad_index replaces the middle cell's index, with a value that may fit the bit width but not
  // the palette.
  if (bad_index >= 0) idx[idx.size() / 2] = uint32_t(bad_index);
  const uint32_t bits = bits_of(states);
  NbtList tiles, entities;
  for (int i = 0; i < 6; ++i) {
    NbtCompound t = chest(i);
    // The third block entity has no id.
    if (i == 2) t.erase("id");
    t["x"] = NbtValue(int32_t(rng() % abs.x));
    t["y"] = NbtValue(int32_t(rng() % abs.y));
    t["z"] = NbtValue(int32_t(rng() % abs.z));
    tiles.push_back(NbtValue(std::move(t)));
  }
  // One entity with a three-double Pos, one with two values and one with no Pos at all.
  entities.push_back(
      NbtValue(NbtCompound{{"Pos", doubles({1.5, 0.5, 2.5})}, {"id", NbtValue("minecraft:cow")}}));
  entities.push_back(NbtValue(NbtCompound{{"Pos", doubles({1.5, 0.5})}}));
  entities.push_back(NbtValue(NbtCompound{{"Motion", doubles({0, 0, 0})}}));
  return NbtCompound{{"Position", NbtValue(xyz(position.x, position.y, position.z))},
                     {"Size", NbtValue(xyz(size.x, size.y, size.z))},
                     {"BlockStatePalette", NbtValue(std::move(palette))},
                     {"BlockStates", NbtValue(packed(idx, bits, padded))},
                     {"TileEntities", NbtValue(std::move(tiles))},
                     {"Entities", NbtValue(std::move(entities))}};
}

// Regions are keyed by name, alongside a fixed Version, data version and Metadata. zero_times adds
// TimeCreated and TimeModified of 0.
NbtCompound litematic_doc(std::vector<std::pair<std::string, NbtCompound>> regions, bool zero_times = false) {
  NbtCompound r;
  for (auto& [name, c] : regions) r[name] = NbtValue(std::move(c));
  NbtCompound meta{
      {"Name", NbtValue("ignored")}, {"Author", NbtValue("Ada")}, {"Description", NbtValue("d")}};
  if (zero_times) {
    meta["TimeCreated"] = NbtValue(int64_t(0));
    meta["TimeModified"] = NbtValue(int64_t(0));
  }
  return NbtCompound{{"Version", NbtValue(int32_t(6))},
                     {"MinecraftDataVersion", NbtValue(int32_t(3578))},
                     {"Metadata", NbtValue(std::move(meta))},
                     {"Regions", NbtValue(std::move(r))}};
}

std::vector<Case> litematic_cases() {
  std::vector<Case> cases;
  auto add = [&](std::string name, const Bytes& raw) {
    cases.push_back({"litematic/" + name, raw, "a.litematic"});
    cases.push_back({"litematic/" + name + ".gz", gz(raw), "a.litematic"});
  };
  add("single", doc(litematic_doc({{"Tower", region(1, Pos{10, 0, 0}, Pos{19, 5, 23}, 5)}})));
  add("negative_size", doc(litematic_doc({{"R", region(2, Pos{10, 3, 7}, Pos{-3, 2, -4}, 3)}})));
  add("padded", doc(litematic_doc({{"R", region(3, Pos{0, 0, 0}, Pos{17, 3, 9}, 6, true)}})));
  // State counts on both sides of each bit-width step: 4 and 5 states need 2 and 3 bits, 16 and 17
  // need 4 and 5, 32 and 33 need 5 and 6, and 256 and 257 need 8 and 9.
  for (size_t states : {1, 2, 3, 4, 5, 16, 17, 32, 33, 256, 257, 1100}) {
    add("states_" + std::to_string(states),
        doc(litematic_doc({{"R", region(uint32_t(states), Pos{-4, 60, 2}, Pos{18, 7, 17}, states)}})));
  }
  add("padded_6", doc(litematic_doc({{"R", region(15, Pos{0, 0, 0}, Pos{10, 10, 10}, 6, true)}})));
  add("padded_300", doc(litematic_doc({{"R", region(4, Pos{0, 0, 0}, Pos{18, 7, 17}, 300, true)}})));
  add("dense_64", doc(litematic_doc({{"R", region(5, Pos{0, 0, 0}, Pos{64, 64, 64}, 51)}})));
  add("multi", doc(litematic_doc({{"a", region(6, Pos{5, 0, 0}, Pos{20, 18, 9}, 7)},
                                  {"b", region(7, Pos{15, 2, -3}, Pos{-7, 20, 30}, 40)},
                                  {"c", region(8, Pos{100, 0, 0}, Pos{3, 3, 3}, 2)}})));
  add("older_layout", doc(litematic_doc({{"R", region(9, Pos{30, 0, 0}, Pos{8, 4, 4}, 3)}}, true)));
  // 5 states use 3 bits, so index 7 packs but names no palette entry. In index_past_late, 3 states
  // use 2 bits and index 3 lands at cell 1620 of 3240.
  add("index_past", doc(litematic_doc({{"R", region(10, Pos{0, 0, 0}, Pos{9, 9, 9}, 5, false, 7)}})));
  add("index_past_late", doc(litematic_doc({{"R", region(11, Pos{0, 0, 0}, Pos{40, 9, 9}, 3, false, 3)}})));
  auto changed = [&](std::string name, auto change) {
    // 6 x 5 x 4 = 120 cells at 3 bits need 360 bits in the tight form, which is six longs, while
    // states_short supplies two.
    NbtCompound r = region(12, Pos{1, 2, 3}, Pos{6, 5, 4}, 5);
    change(r);
    add(name, doc(litematic_doc({{"R", std::move(r)}})));
  };
  changed("no_states", [](NbtCompound& r) { r.erase("BlockStates"); });
  changed("states_short", [](NbtCompound& r) { r["BlockStates"] = NbtValue(std::vector<int64_t>{1, 2}); });
  changed("states_ints", [](NbtCompound& r) { r["BlockStates"] = NbtValue(std::vector<int32_t>{1, 2}); });
  changed("no_palette", [](NbtCompound& r) { r.erase("BlockStatePalette"); });
  changed("palette_empty", [](NbtCompound& r) { r["BlockStatePalette"] = NbtValue(NbtList{}); });
  changed("palette_int",
          [](NbtCompound& r) { r["BlockStatePalette"] = NbtValue(NbtList{NbtValue(int32_t(1))}); });
  changed("palette_nameless", [](NbtCompound& r) { r["BlockStatePalette"] = list({NbtCompound{}}); });
  changed("size_zero", [](NbtCompound& r) { r["Size"] = NbtValue(xyz(0, 1, 1)); });
  changed("size_missing_z", [](NbtCompound& r) {
    r["Size"] = NbtValue(NbtCompound{{"x", NbtValue(int32_t(2))}, {"y", NbtValue(int32_t(2))}});
  });
  changed("position_missing", [](NbtCompound& r) { r.erase("Position"); });
  // Block-entity coordinates of string, double, byte and long types.
  changed("tiles_odd", [](NbtCompound& r) {
    r["TileEntities"] =
        list({NbtCompound{{"x", NbtValue("1")}, {"y", NbtValue(int32_t(0))}, {"z", NbtValue(int32_t(0))}},
              NbtCompound{{"x", NbtValue(2.5)}, {"y", NbtValue(int8_t(1))}, {"z", NbtValue(int64_t(1))}}});
  });
  add("no_regions", doc(NbtCompound{{"Version", NbtValue(int32_t(6))}}));
  add("regions_empty", doc(NbtCompound{{"Regions", NbtValue(NbtCompound{})}}));
  add("regions_int", doc(NbtCompound{{"Regions", NbtValue(NbtCompound{{"a", NbtValue(int32_t(1))}})}}));
  add("union_too_wide", doc(litematic_doc({{"a", region(13, Pos{0, 0, 0}, Pos{2, 2, 2}, 2)},
                                           {"b", region(14, Pos{524290, 0, 0}, Pos{2, 2, 2}, 2)}})));
  return cases;
}

// Damaged copies: a few bytes changed, or the tail cut, at places drawn from
// a fixed sequence.
std::vector<Case> damaged(const std::vector<Case>& originals, uint32_t seed, int per_case) {
  std::vector<Case> out;
  // One generator serves all originals, so which copy gets which damage depends on the order and
  // number of originals and on per_case. Changing any of them changes every later copy's digest.
  std::mt19937 rng(seed);
  for (const Case& c : originals) {
    // Inputs under 8 bytes are skipped and give no copies.
    if (c.bytes.size() < 8) continue;
    for (int i = 0; i < per_case; ++i) {
      Case d = c;
      d.name += '~';
      d.name += std::to_string(i);
      // One copy in four is cut to a length below its size, possibly zero. The others get 1 to 3
      // bytes overwritten, possibly at the same position or with the same value.
      if (rng() % 4 == 0) {
        d.bytes.resize(rng() % d.bytes.size());
      } else {
        const int n = 1 + int(rng() % 3);
        for (int k = 0; k < n; ++k) d.bytes[rng() % d.bytes.size()] = static_cast<uint8_t>(rng());
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

struct Expected {
  const char* name;
  uint64_t digest;
};

// Recorded from the readers that built the whole document first.
const Expected kExpected[] = {
#include "read_equivalence_digests.inc"
};

struct Outcome {
  uint64_t digest = 0;
  std::string summary;  // for the printed table
};

// Reads a case, digests the canonical dump of the result, and keeps a short summary: block and
// entity counts, or the first 90 characters of the error text.
Outcome read_outcome(const Case& c) {
  const auto r =
      read_bytes(c.bytes, c.file_name ? std::optional<std::string_view>(*c.file_name) : std::nullopt);
  Outcome o{fnv(dump(r)), ""};
  if (r.ok()) {
    o.summary =
        std::to_string(r->store.count()) + " blocks, " + std::to_string(r->entities.size()) + " entities";
  } else {
    o.summary = r.error().display().substr(0, 90);
  }
  return o;
}

// The cases of all three formats in a fixed order, followed by copies of some of them with no file
// name.
std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (auto* make : {create_cases, sponge_cases, litematic_cases}) {
    std::vector<Case> group = make();
    cases.insert(cases.end(), group.begin(), group.end());
  }
  // A few read by their content alone.
  std::vector<Case> sniffed;
  for (const Case& c : cases) {
    // Substring matches pick random.gz and its four header and trailer variants, v3, v3.gz,
    // v3_flat, v3_flat.gz, single and single.gz, and each copy is named with @sniff.
    if (c.name.find("/random.gz") != std::string::npos || c.name.find("/v3") != std::string::npos ||
        c.name.find("/single") != std::string::npos) {
      sniffed.push_back(Case{c.name + "@sniff", c.bytes, std::nullopt});
    }
  }
  cases.insert(cases.end(), sniffed.begin(), sniffed.end());
  return cases;
}

// The damaged copies of the small files of each format, digested together.
std::vector<std::pair<std::string, std::vector<Case>>> damaged_groups(const std::vector<Case>& cases) {
  // Three damaged groups, each with up to three originals matched by exact name, 60 copies each
  // and seed 99. Originals are taken in the order of cases, not in the order the names are listed.
  std::vector<std::pair<std::string, std::vector<Case>>> groups;
  const std::vector<std::pair<std::string, std::vector<std::string>>> bases = {
      {"create", {"create/random", "create/random.gz", "create/in_order_blocks_first.gz"}},
      {"sponge", {"sponge/v3", "sponge/v3.gz", "sponge/v2.gz"}},
      {"litematic", {"litematic/single", "litematic/single.gz", "litematic/multi.gz"}}};
  for (const auto& [group, names] : bases) {
    std::vector<Case> originals;
    for (const Case& c : cases) {
      if (std::find(names.begin(), names.end(), c.name) != names.end()) originals.push_back(c);
    }
    groups.emplace_back(std::string("damaged/") + group, damaged(originals, 99, 60));
  }
  return groups;
}

// Every case and every damaged group must have a recorded digest and match it. The size check also
// catches recorded names that no case produces any more.
TEST(ReadEquivalence, EveryReadResultIsTheEarlierReadersOne) {
  const char* print_mode = std::getenv("BRINDLEX_PRINT_READ_DIGESTS");
  const bool print = print_mode != nullptr;
  const bool print_all = print && std::string_view(print_mode) == "all";  // each damaged copy too
  std::map<std::string, uint64_t> expected;
  for (const Expected& e : kExpected) expected[e.name] = e.digest;
  std::vector<std::pair<std::string, Outcome>> got;
  const std::vector<Case> cases = all_cases();
  for (const Case& c : cases) got.emplace_back(c.name, read_outcome(c));
  for (const auto& [group, copies] : damaged_groups(cases)) {
    // A group's digest starts from the hash of the empty string and folds in each copy's digest as
    // decimal text, so one changed copy changes the group's digest, and print_all shows which copy
    // it was.
    Outcome all{fnv(""), std::to_string(copies.size()) + " files"};
    for (const Case& c : copies) {
      const Outcome o = read_outcome(c);
      all.digest = fnv(std::to_string(o.digest), all.digest);
      if (print_all) {
        std::printf("// %s 0x%016llx %s\n", c.name.c_str(), static_cast<unsigned long long>(o.digest),
                    o.summary.c_str());
      }
    }
    got.emplace_back(group, all);
  }
  if (print) {
    for (const auto& [name, o] : got) {
      std::string summary = o.summary;
      // Control characters become spaces so each summary stays on its comment line in the printed
      // table.
      for (char& ch : summary) ch = (ch == '\n' || static_cast<unsigned char>(ch) < 0x20) ? ' ' : ch;
      // Each line takes the same form as the entries of the digest include file, so the output can
      // replace it.
      std::printf("{\"%s\", 0x%016llxull},  // %s\n", name.c_str(), static_cast<unsigned long long>(o.digest),
                  summary.c_str());
    }
    // Printing replaces checking, and nothing is compared in this mode.
    return;
  }
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [name, o] : got) {
    auto it = expected.find(name);
    // A case without a recorded digest stops the test here.
    ASSERT_NE(it, expected.end()) << name;
    EXPECT_EQ(o.digest, it->second) << name << ": " << o.summary;
  }
}

}  // namespace
}  // namespace brindlex
