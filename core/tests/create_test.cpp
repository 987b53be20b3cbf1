/*
 * Tests for reading and writing Create-style structure .nbt files through create::read,
 * create::write, create::write_box and create::measure. Most tests either round-trip a build and
 * compare the content, or hand-build a root compound from minimal_root, change one entry, and
 * check the value read or the exact error text. java_read_utf, utf16_of and string_entry look
 * inside the uncompressed document to check that strings are stored in a form the game's string
 * reader accepts. The remaining tests pin the writer's refusals against the reader's limits, and
 * check that measure matches the reader's build budget to the byte.
 */
#include "formats/create.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "formats_fixture.h"
#include "nbt_test_util.h"
#include "platform/gzip.h"
#include "platform/text.h"

namespace brindlex {
namespace {

using namespace testing_formats;
using testing::NbtBytes;

// The entry has only a Name, so the writer and reader must cope with a state that has no
// Properties compound.
NbtCompound palette_entry(std::string name) { return NbtCompound{{"Name", NbtValue(std::move(name))}}; }

// The state is an index into the palette and is not range-checked here, so callers can build
// out-of-range entries such as -1.
NbtCompound block_entry(int32_t state, std::vector<int32_t> pos) {
  return NbtCompound{{"state", NbtValue(state)}, {"pos", ints(std::move(pos))}};
}

// A minimal valid file: size (2, 1, 1), palette [stone], one block at (0, 0, 0).
NbtCompound minimal_root() {
  // DataVersion 100 is the value the container-form test expects back from every encoding of this
  // root.
  return NbtCompound{{"DataVersion", NbtValue(int32_t(100))},
                     {"size", ints({2, 1, 1})},
                     {"palette", NbtValue(NbtList{NbtValue(palette_entry("minecraft:stone"))})},
                     {"blocks", NbtValue(NbtList{NbtValue(block_entry(0, {0, 0, 0}))})}};
}

// Returns the error text, or the marker "(read)" when the read succeeds, so an expected-error
// comparison fails with a readable value instead of calling error() on a success.
std::string read_error(const NbtCompound& root) {
  auto r = create::read(nbt_file(root));
  return r.ok() ? std::string("(read)") : r.error().display();
}

TEST(CreateFormat, RoundTripKeepsBlocksBlockEntitiesEntitiesAndSplitRecord) {
  Volume v = sample_build();
  auto bytes = create::write(v, std::nullopt);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // The first ten bytes are the gzip header: magic 1f 8b, deflate method 8, no flags, a zero
  // timestamp, zero extra flags and OS byte 0xff. Pinning them keeps the output byte-identical
  // between runs.
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->begin() + 10),
            (std::vector<uint8_t>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff}));
  auto back = create::read(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  expect_same_content(v, *back);
  // Written with std::nullopt as the split, so no split record may appear on the way back.
  EXPECT_FALSE(back->split.has_value());
  // The format carries no name or author: those stay the defaults.
  EXPECT_EQ(back->metadata, Volume(Pos{1, 1, 1}).metadata);

  SplitPart part{1, "abc123", 2, 7, {16, 0, 32}, {64, 4, 64}};
  auto with_split = create::write(v, part);
  ASSERT_TRUE(with_split.ok());
  auto back2 = create::read(*with_split);
  ASSERT_TRUE(back2.ok()) << back2.error();
  ASSERT_TRUE(back2->split.has_value());
  EXPECT_EQ(*back2->split, part);
}

// A box file must hold the same content as writing v.extract(box) with the same split record; the
// bytes may differ, so both are read back and compared.
TEST(CreateFormat, BoxFileHoldsWhatExtractHolds) {
  // Blocks over several chunks, a box that cuts chunks and the sample's
  // entities, one of them only by its position.
  Volume v(Pos{40, 20, 36});
  for (int i = 0; i < 400; ++i) {
    // The multipliers 7, 3 and 11 scatter positions across chunks. For example, i = 5 gives (35,
    // 15, 19). Repeated positions overwrite earlier blocks, and every third i (i % 3 == 0) is a
    // chest carrying data.
    Pos p{(i * 7) % 40, (i * 3) % 20, (i * 11) % 36};
    v.store.insert(p, PlacedBlock{state(i % 3 ? "minecraft:stone" : "minecraft:chest"),
                                  i % 3 ? std::nullopt : std::optional<NbtCompound>(chest_data())});
  }
  v.entities = sample_build().entities;
  // With block_pos cleared, whether this entity falls in a box depends only on its position.
  v.entities[1].block_pos.reset();
  SplitPart record{1, "g", 1, 1, {5, 3, 14}, {40, 20, 36}};
  // Three boxes: one inside the volume that cuts chunks, a small box at the origin corner, and the
  // single far-corner cell.
  for (Aabb box : {Aabb{Pos{5, 3, 14}, Pos{33, 17, 30}}, Aabb{Pos{0, 0, 0}, Pos{1, 3, 2}},
                   Aabb{Pos{39, 19, 35}, Pos{39, 19, 35}}}) {
    auto boxed = create::write_box(v, box, record);
    ASSERT_TRUE(boxed.ok()) << boxed.error();
    Volume part = v.extract(box);
    // The empty flag must be set exactly when the extract has neither blocks nor entities; an
    // empty result is not read back.
    EXPECT_EQ(boxed->empty, part.store.count() == 0 && part.entities.empty());
    EXPECT_FALSE(boxed->over_limit);
    if (boxed->empty) continue;
    auto a = create::read(boxed->bytes);
    // The reference file is the extract written whole with the same record.
    auto b = create::read(*create::write(part, record));
    ASSERT_TRUE(a.ok() && b.ok());
    expect_same_content(*a, *b);
    EXPECT_EQ(a->split, b->split);
  }
}

TEST(CreateFormat, EmptyBuildWritesAirPaletteAndEmptyLists) {
  Volume v(Pos{3, 2, 1});
  v.data_version = 42;
  auto bytes = create::write(v, std::nullopt);
  ASSERT_TRUE(bytes.ok());
  // read_create_parts exposes the raw palette, block and entity lists, so the test can check that
  // an empty build still gets a one-entry air palette.
  auto parts = read_create_parts(*bytes);
  ASSERT_TRUE(parts.ok()) << parts.error();
  ASSERT_EQ(parts->palette.size(), 1u);
  EXPECT_EQ(parts->palette[0], palette_entry("minecraft:air"));
  EXPECT_TRUE(parts->blocks.empty());
  EXPECT_TRUE(parts->entities.empty());
  EXPECT_FALSE(parts->split.has_value());
  auto back = create::read(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size, v.size);
  EXPECT_EQ(back->data_version, 42);
  EXPECT_EQ(back->store.count(), 0u);

  // The independent decoder sees element tag 10 on the empty lists.
  auto doc = decode_independently(*bytes, "empty.nbt");
  ASSERT_FALSE(doc.is_null());
  // The JSON from the independent decoder gives a list's element tag under "e"; 10 is the compound
  // tag, so even empty lists are typed as compound lists.
  EXPECT_EQ(at(doc["root"], "blocks")["e"], 10);
  EXPECT_EQ(at(doc["root"], "entities")["e"], 10);
}

TEST(CreateFormat, IndependentDecoderReadsTheWrittenFile) {
  Volume v = sample_build();
  // A split record is passed so that BrindlexSplit is written and can be inspected below.
  auto bytes = create::write(v, SplitPart{1, "g", 1, 1, {0, 0, 0}, {5, 4, 3}});
  ASSERT_TRUE(bytes.ok());
  auto doc = decode_independently(*bytes, "sample.nbt");
  ASSERT_FALSE(doc.is_null()) << "the independent decoder refused the file";
  // The root tag is written with an empty name.
  EXPECT_EQ(doc["name"], "");
  const auto& root = doc["root"];
  // In the decoder's JSON, "t" is the NBT tag id and "v" the value: tag 3 is Int, 8 String, 1 Byte
  // and 6 Double.
  EXPECT_EQ(at(root, "DataVersion"), (nlohmann::json{{"t", 3}, {"v", 3465}}));
  EXPECT_EQ(at(root, "size")["e"], 3);
  EXPECT_EQ(at(root, "size")["v"][2]["v"], 3);
  // Palette states in order of first appearance in store order: stone (0,0,0),
  // stairs (1,0,0), chest, sign; properties as sorted strings.
  const auto& pal = at(root, "palette")["v"];
  ASSERT_EQ(pal.size(), 4u);
  EXPECT_EQ(pal[0]["v"]["Name"]["v"], "minecraft:stone");
  EXPECT_FALSE(pal[0]["v"].contains("Properties"));
  EXPECT_EQ(pal[1]["v"]["Properties"]["v"]["half"], (nlohmann::json{{"t", 8}, {"v", "top"}}));
  const auto& blocks = at(root, "blocks")["v"];
  ASSERT_EQ(blocks.size(), 5u);
  int with_nbt = 0;
  for (const auto& b : blocks) {
    EXPECT_EQ(b["v"]["pos"]["e"], 3);
    if (b["v"].contains("nbt")) {
      ++with_nbt;
      // The block's state index selects which palette entry, and so which block-entity check,
      // applies.
      int idx = b["v"]["state"]["v"];
      if (pal[idx]["v"]["Name"]["v"] == "minecraft:chest") {
        EXPECT_EQ(b["v"]["nbt"]["v"]["Items"]["v"][0]["v"]["Count"], (nlohmann::json{{"t", 1}, {"v", 5}}));
      } else {
        EXPECT_EQ(b["v"]["nbt"]["v"]["Text"]["v"], "h\xC3\xA9llo");
      }
    }
  }
  // Of the five sample blocks, exactly the chest and the sign carry nbt.
  EXPECT_EQ(with_nbt, 2);
  const auto& ents = at(root, "entities")["v"];
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(ents[0]["v"]["pos"]["e"], 6);
  EXPECT_EQ(ents[0]["v"]["pos"]["v"][2]["v"], 2.25);
  EXPECT_EQ(ents[1]["v"]["blockPos"]["v"][1]["v"], 3);
  const auto& split = at(root, "BrindlexSplit")["v"];
  EXPECT_EQ(split["Group"]["v"], "g");
  EXPECT_EQ(split["TotalSize"]["e"], 3);
}

// What Java's DataInputStream.readUTF, through which the game reads every
// NBT string, makes of the bytes: UTF-16 units, or none where it throws
// (four-byte sequences among others).
std::optional<std::u16string> java_read_utf(std::span<const uint8_t> b) {
  // Accepts only one-, two- and three-byte lead patterns, so four-byte leads and stray
  // continuation bytes fail. C0 80 decodes to ((0xC0 & 0x1F) << 6) | 0 = 0, and ED A0 BD decodes
  // to the lone surrogate D83D.
  std::u16string out;
  for (size_t i = 0; i < b.size();) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if ((c >> 5) == 6) {
      // A lead byte with too few bytes after it counts as a failure, as does a following byte that
      // is not 10xxxxxx.
      if (i + 1 >= b.size() || (b[i + 1] & 0xC0) != 0x80) return std::nullopt;
      out.push_back(char16_t((c & 0x1F) << 6 | (b[i + 1] & 0x3F)));
      i += 2;
    } else if ((c >> 4) == 14) {
      if (i + 2 >= b.size() || (b[i + 1] & 0xC0) != 0x80 || (b[i + 2] & 0xC0) != 0x80) return std::nullopt;
      out.push_back(char16_t((c & 0x0F) << 12 | (b[i + 1] & 0x3F) << 6 | (b[i + 2] & 0x3F)));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Converts UTF-8 to the UTF-16 units the game would hold, turning each invalid scalar into U+FFFD.
// For U+1F600: cp - 0x10000 = 0xF600, 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200
// gives DE00.
std::u16string utf16_of(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const Utf8Scalar sc = next_utf8_scalar(utf8, i);
    uint32_t cp = sc.ok ? sc.cp : 0xFFFD;
    // Advancing by sc.len, even for an invalid scalar, keeps the loop moving past bad bytes.
    i += sc.len;
    if (cp >= 0x10000) {
      out.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

// The bytes of the first String entry named `name` in an uncompressed document.
std::span<const uint8_t> string_entry(const std::vector<uint8_t>& doc, std::string_view name) {
  // The pattern is tag 8 (String), then the two-byte big-endian name length with the high byte
  // fixed at 0, then the name. It therefore only matches names shorter than 256 bytes.
  std::vector<uint8_t> head{8, 0, static_cast<uint8_t>(name.size())};
  head.insert(head.end(), name.begin(), name.end());
  auto it = std::search(doc.begin(), doc.end(), head.begin(), head.end());
  // A missing entry is recorded as a test failure, and an empty span is returned so the caller can
  // continue.
  EXPECT_NE(it, doc.end()) << name;
  if (it == doc.end()) return {};
  const size_t at = size_t(it - doc.begin()) + head.size();
  // The value's length is a big-endian unsigned 16-bit number read from the two bytes right after
  // the name.
  const size_t n = size_t(doc[at]) << 8 | doc[at + 1];
  return std::span<const uint8_t>(doc.data() + at + 2, n);
}

TEST(CreateFormat, StringsAreWrittenAsTheGameReadsThem) {
  // An emoji, a NUL, a two-byte and a three-byte character, in block data, an
  // entity, a state's name and its property.
  const std::string text =
      std::string("sign \xF0\x9F\x98\x80 with ") + '\0' + " nul, \xC3\xA9 and \xE2\x82\xAC";
  // The same difficult text goes into block data and an entity, and the emoji also goes into a
  // state property, so every place strings are written is covered.
  Volume v(Pos{2, 1, 1});
  v.store.insert(Pos{0, 0, 0}, PlacedBlock{state("minecraft:oak_sign", {{"mood", "\xF0\x9F\x98\x80"}}),
                                           NbtCompound{{"Text", NbtValue(text)}}});
  Entity e;
  e.nbt = NbtCompound{{"CustomName", NbtValue(text)}};
  v.entities.push_back(e);
  auto bytes = create::write(v, std::nullopt);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto doc = gzip_decompress(*bytes);
  ASSERT_TRUE(doc.ok());
  for (const char* key : {"Text", "CustomName"}) {
    // A successful decode already proves the emoji was written as a surrogate pair of three-byte
    // sequences, since java_read_utf rejects four-byte leads.
    auto got = java_read_utf(string_entry(*doc, key));
    ASSERT_TRUE(got.has_value()) << key << ": the game could not read this string";
    EXPECT_EQ(*got, utf16_of(text)) << key;
  }
  EXPECT_EQ(java_read_utf(string_entry(*doc, "mood")), utf16_of("\xF0\x9F\x98\x80"));
  auto back = create::read(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  expect_same_content(v, *back);

  // A file the game wrote (modified UTF-8) and one of ours from before
  // (plain UTF-8) read alike.
  for (bool modified : {true, false}) {
    // An emoji as a surrogate pair and NUL as C0 80, or as plain UTF-8.
    const std::string emoji_nul =
        modified ? std::string("\xED\xA0\xBD\xED\xB8\x80\xC0\x80") : std::string("\xF0\x9F\x98\x80") + '\0';
    const std::string name = "a" + emoji_nul + "b";
    NbtBytes file;
    // NbtBytes writes raw tags by hand: 9 is List, 3 Int, 10 Compound and 8 String. The list(3, 3)
    // call gives three Int elements for size (1, 1, 1).
    file.root().named(9, "size").list(3, 3).i32(1).i32(1).i32(1);
    file.named(9, "palette").list(10, 1).named(8, "Name").str("minecraft:oak_sign").end();
    file.named(9, "blocks").list(10, 1).named(3, "state").i32(0);
    file.named(9, "pos").list(3, 3).i32(0).i32(0).i32(0);
    // The two end() calls close the nbt compound and then the block compound. The file has no
    // DataVersion, which the reader accepts.
    file.named(10, "nbt").named(8, "Text").str(name).end().end();
    file.end();
    auto r = create::read(file.bytes);
    ASSERT_TRUE(r.ok()) << r.error();
    // Both encodings must come back as plain UTF-8 with a raw NUL byte.
    EXPECT_EQ(*r->store.get(Pos{0, 0, 0})->nbt->at("Text").string(),
              std::string("a\xF0\x9F\x98\x80") + '\0' + "b")
        << modified;
  }
}

TEST(CreateFormat, LongStringsAreCutAtAWholeCharacter) {
  auto repeat = [](std::string_view unit, int n, std::string head = "") {
    for (int i = 0; i < n; ++i) head += unit;
    return head;
  };
  struct Case {
    std::string text;
    // A whole-character prefix of text that the reader must return.
    size_t kept;  // bytes of the text kept
  };
  // Each kept count is the longest whole-character prefix whose encoded form fits 65535 bytes. For
  // example, 40000 NULs at two bytes each stop at 32767 (65534 bytes), because a 32768th would
  // need 65536. For "abcd" plus emoji, 4 + 6 × 10921 = 65530, and one more emoji would pass the
  // limit.
  const Case cases[] = {
      {std::string(70000, 'a'), 65535},
      // Two-byte characters: byte 65535 would split one, so 65534 are kept.
      {repeat("\xC3\xA9", 40000), 65534},
      // One ASCII byte, then three-byte characters: 65535 = 1 + 3 * 21844 + 2.
      {repeat("\xE2\x82\xAC", 30000, "x"), 65533},
      // Emoji take six bytes once encoded (a surrogate pair), four as UTF-8:
      // 10922 of them fit (65532 bytes), and the pair is never split.
      {repeat("\xF0\x9F\x98\x80", 20000), 4 * 10922},
      {repeat("\xF0\x9F\x98\x80", 20000, "abcd"), 4 + 4 * 10921},
      // NUL takes two bytes once encoded.
      {std::string(40000, '\0'), 32767},
  };
  for (const Case& c : cases) {
    Volume v(Pos{1, 1, 1});
    Entity e;
    e.nbt = NbtCompound{{"Text", NbtValue(c.text)}};
    v.entities.push_back(e);
    auto bytes = create::write(v, std::nullopt);
    ASSERT_TRUE(bytes.ok());
    auto back = create::read(*bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    // Each case is stored in an entity's Text, then read back and checked for length, valid UTF-8
    // and being an exact prefix.
    const std::string* got = back->entities.at(0).nbt.at("Text").string();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->size(), c.kept);
    EXPECT_TRUE(is_valid_utf8(*got));
    EXPECT_EQ(*got, c.text.substr(0, c.kept));
    auto doc = gzip_decompress(*bytes);
    // The stored length is a 16-bit field, so the encoded value can never pass 65535 bytes.
    EXPECT_LE(string_entry(*doc, "Text").size(), 65535u);
    EXPECT_TRUE(java_read_utf(string_entry(*doc, "Text")).has_value());
  }
}

// The writer's measure is what the file holds before compression and what
// reading it back builds, to the byte: the refusals of files past the
// reader's totals rest on it.
TEST(CreateFormat, MeasureIsWhatTheReaderInflatesAndBuilds) {
  Volume v = sample_build();
  // The data mixes the cases that change encoded size: a four-byte key, invalid UTF-8, a string
  // long enough to be cut, arrays inside a list, and an empty list.
  NbtCompound odd{
      {"id", NbtValue("minecraft:chest")},
      {"emoji \xF0\x9F\x98\x80", NbtValue(std::string("x\xF0\x9F\x98\x80") + '\0')},
      {"bad", NbtValue(std::string("\xFF\xC3 ok \xE2\x82"))},
      {"long", NbtValue(std::string(70000, 'q') + "\xC3\xA9")},
      {"arrays", NbtValue(NbtList{NbtValue(std::vector<int32_t>{1, 2}), NbtValue(std::vector<int32_t>{})})},
      {"bytes", NbtValue(std::vector<int8_t>{1, 2, 3})},
      {"longs", NbtValue(std::vector<int64_t>{4})},
      {"nested", NbtValue(NbtCompound{{"f", NbtValue(1.5f)}, {"s", NbtValue(int16_t(3))}})},
      {"empty", NbtValue(NbtList{})}};
  v.store.insert(Pos{4, 0, 0}, PlacedBlock{state("minecraft:chest", {{"facing", "w\xC3\xA9st"}}), odd});
  // Cleared so one sample entity is written without blockPos.
  v.entities[0].block_pos.reset();
  for (const auto& split :
       {std::optional<SplitPart>(),
        std::optional<SplitPart>(SplitPart{1, "gr\xC3\xB6up", 3, 9, {1, 2, 3}, {4, 5, 6}})}) {
    auto m = create::measure(v, split);
    ASSERT_TRUE(m.ok()) << m.error();
    auto bytes = create::write(v, split);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    // The measured byte count must equal the inflated document's length, with and without the
    // split record.
    EXPECT_EQ(gzip_decompress(*bytes)->size(), m->bytes);
    EXPECT_TRUE(read_create_parts(*bytes, m->built).ok());
    // Reading with the measured build budget succeeds, and one less fails, so m->built is exact
    // rather than an upper bound.
    auto over = read_create_parts(*bytes, m->built - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error().display().find("nbt document builds more than"), std::string::npos);
  }
}

TEST(CreateFormat, SizeForms) {
  struct Case {
    NbtValue size;
    std::string error;  // empty: accepted as (2, 1, 1)
  };
  // The size is accepted as an int array or as a list of bytes or shorts; longs, a wrong count, a
  // string, a zero or a value past 524288 (32768 chunks × 16) are refused with the exact messages
  // shown.
  const Case cases[] = {
      {NbtValue(std::vector<int32_t>{2, 1, 1}), ""},
      {NbtValue(NbtList{NbtValue(int8_t(2)), NbtValue(int8_t(1)), NbtValue(int8_t(1))}), ""},
      {NbtValue(NbtList{NbtValue(int16_t(2)), NbtValue(int16_t(1)), NbtValue(int16_t(1))}), ""},
      {NbtValue(NbtList{NbtValue(int64_t(2)), NbtValue(int64_t(1)), NbtValue(int64_t(1))}),
       "expected an integer"},
      {ints({2, 1, 1, 1}), "structure size must have 3 values"},
      {NbtValue("2,1,1"), "structure size has an unexpected type"},
      {ints({0, 5, 5}), "size 0,5,5 must use whole numbers of at least 1"},
      {ints({524289, 1, 1}),
       "size 524289 is past the save format limit of 524288. Chunk coordinates are 16-bit, and a chunk is 16 "
       "blocks."},
  };
  for (const Case& c : cases) {
    NbtCompound root = minimal_root();
    // Only size is replaced; the rest of the minimal root still makes a valid file.
    root["size"] = c.size;
    auto r = create::read(nbt_file(root));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->size, (Pos{2, 1, 1}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  NbtCompound root = minimal_root();
  root.erase("size");
  EXPECT_EQ(read_error(root), "structure NBT is missing size");
}

TEST(CreateFormat, PaletteAndBlockRules) {
  // Of the two palettes, the first one (dirt) is the one the reader uses.
  auto two_palettes = NbtValue(NbtList{NbtValue(NbtList{NbtValue(palette_entry("minecraft:dirt"))}),
                                       NbtValue(NbtList{NbtValue(palette_entry("minecraft:sand"))})});
  {
    NbtCompound root = minimal_root();
    root.erase("palette");
    root["palettes"] = two_palettes;
    auto r = create::read(nbt_file(root));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->store.get(Pos{0, 0, 0})->state.id, "minecraft:dirt");
  }
  {
    // "palette" wins over "palettes" whichever comes first.
    NbtCompound root = minimal_root();
    root["palettes"] = two_palettes;
    auto r = create::read(nbt_file(root));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->store.get(Pos{0, 0, 0})->state.id, "minecraft:stone");
  }
  {
    // Both are removed because, as the next case shows, a palette without blocks reads as an empty
    // build.
    NbtCompound root = minimal_root();
    root.erase("palette");
    root.erase("blocks");
    EXPECT_EQ(read_error(root), "structure NBT is missing a palette");
  }
  {
    NbtCompound root = minimal_root();
    root.erase("blocks");
    auto r = create::read(nbt_file(root));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->store.count(), 0u);
  }
  {
    NbtCompound root = minimal_root();
    // A negative state index is out of range and is refused, not wrapped.
    root["blocks"] = NbtValue(NbtList{NbtValue(block_entry(-1, {0, 0, 0}))});
    EXPECT_EQ(read_error(root), "palette index -1 is out of range");
  }
  {
    // Outside the size: dropped; cave air: dropped with its data.
    NbtCompound root = minimal_root();
    // In a size of (2, 1, 1), x runs 0 to 1. The stone at x = 2 is outside the size, and the cave
    // air at (1, 0, 0) is dropped with its nbt, so no block remains.
    NbtCompound air_block = block_entry(1, {1, 0, 0});
    air_block["nbt"] = NbtValue(NbtCompound{{"id", NbtValue("x")}});
    root["palette"] = NbtValue(
        NbtList{NbtValue(palette_entry("minecraft:stone")), NbtValue(palette_entry("minecraft:cave_air"))});
    root["blocks"] = NbtValue(NbtList{NbtValue(block_entry(0, {2, 0, 0})), NbtValue(air_block)});
    auto r = create::read(nbt_file(root));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->store.count(), 0u);
  }
  {
    NbtCompound root = minimal_root();
    // A non-string Name is read as its text, so int 5 becomes the id "5".
    root["palette"] = NbtValue(NbtList{NbtValue(NbtCompound{{"Name", NbtValue(int32_t(5))}})});
    auto r = create::read(nbt_file(root));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->store.get(Pos{0, 0, 0})->state.id, "5");
    root["palette"] = NbtValue(NbtList{NbtValue(NbtCompound{})});
    EXPECT_EQ(read_error(root), "palette entry is missing Name");
  }
}

TEST(CreateFormat, EntityAndSplitRules) {
  NbtCompound root = minimal_root();
  // Integer pos values are read as doubles. A two-value blockPos is dropped without an error, and
  // an entity without nbt gets an empty compound.
  NbtCompound e1{{"pos", ints({1, 2, 3})}, {"blockPos", ints({1, 2})}};
  root["entities"] = NbtValue(NbtList{NbtValue(e1)});
  auto r = create::read(nbt_file(root));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->entities.size(), 1u);
  EXPECT_EQ(r->entities[0].pos, (std::array<double, 3>{1, 2, 3}));
  EXPECT_FALSE(r->entities[0].block_pos.has_value());
  EXPECT_TRUE(r->entities[0].nbt.empty());

  root["entities"] = NbtValue(NbtList{NbtValue(NbtCompound{{"pos", ints({1, 2})}})});
  EXPECT_EQ(read_error(root), "structure entity pos must have 3 values");
  root["entities"] = NbtValue(NbtList{NbtValue(NbtCompound{})});
  EXPECT_EQ(read_error(root), "structure entity is missing pos");
  root.erase("entities");

  // Only the two vectors are given, so the other fields take the defaults 1, "", 1 and 1.
  root["BrindlexSplit"] =
      NbtValue(NbtCompound{{"PartOffset", ints({1, 2, 3})}, {"TotalSize", ints({4, 5, 6})}});
  r = create::read(nbt_file(root));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->split.has_value());
  EXPECT_EQ(*r->split, (SplitPart{1, "", 1, 1, {1, 2, 3}, {4, 5, 6}}));
  // A PartOffset whose values are not numbers is reported as missing.
  root["BrindlexSplit"] =
      NbtValue(NbtCompound{{"PartOffset", NbtValue(NbtList{NbtValue("1")})}, {"TotalSize", ints({4, 5, 6})}});
  EXPECT_EQ(read_error(root), "split metadata is missing PartOffset");
  root["BrindlexSplit"] = NbtValue(NbtCompound{{"PartOffset", ints({1, 2})}, {"TotalSize", ints({4, 5, 6})}});
  EXPECT_EQ(read_error(root), "split vectors must have 3 values");
  root["BrindlexSplit"] = NbtValue(int32_t(1));
  EXPECT_EQ(read_error(root), "expected a compound");
}

TEST(CreateFormat, ReadsGzippedRawNamedRootAndIgnoresTrailingBytes) {
  NbtCompound root = minimal_root();
  auto raw = nbt_file(root);
  auto gz = nbt_file(root, true);
  // write_nbt names the root "Schematic"; the reader must ignore the root's name.
  auto named = write_nbt(root, "Schematic");
  ASSERT_TRUE(named.ok());
  std::vector<uint8_t> trailing = raw;
  // Bytes after the root's end tag must be ignored.
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef});
  for (const auto& bytes : {raw, gz, *named, trailing}) {
    auto r = create::read(bytes);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->store.get(Pos{0, 0, 0})->state.id, "minecraft:stone");
    EXPECT_EQ(r->data_version, 100);
  }
  // Bytes 9, 0, 0 are a List tag with an empty name, so the root is not a compound.
  EXPECT_EQ(create::read(std::vector<uint8_t>{9, 0, 0}).error().display(),
            "schematic root is not a compound");
}

TEST(CreateFormat, RefusesBlocksTheBuildCannotStore) {
  // A state whose palette text passes the save limit.
  NbtCompound root = minimal_root();
  // The name (65000 bytes) and the property value (1000 bytes) each fit alone, but together they
  // pass the 65535-byte limit on a saved state.
  root["palette"] = NbtValue(NbtList{
      NbtValue(NbtCompound{{"Name", NbtValue(std::string(65000, 'a'))},
                           {"Properties", NbtValue(NbtCompound{{"k", NbtValue(std::string(1000, 'b'))}})}})});
  std::string error = read_error(root);
  EXPECT_NE(error.find("a saved block state holds at most 65535"), std::string::npos) << error;
  // Block-entity data past the save limit.
  root = minimal_root();
  NbtCompound block = block_entry(0, {0, 0, 0});
  // 300000 ints take 1200000 bytes, past the 1048576-byte limit on block data.
  block["nbt"] = NbtValue(NbtCompound{{"big", NbtValue(std::vector<int32_t>(300000, 7))}});
  root["blocks"] = NbtValue(NbtList{NbtValue(block)});
  error = read_error(root);
  EXPECT_NE(error.find("saved block data holds at most 1048576"), std::string::npos) << error;
}

TEST(CreateFormat, RefusesBlockDataItsReaderWouldRefuse) {
  // Block-entity data nested deeper than the reader's 64 compound levels.
  NbtCompound deep{{"id", NbtValue("minecraft:chest")}};
  // Seventy wrappers around the chest compound give 71 levels, past the reader's limit of 64.
  for (int i = 0; i < 70; ++i) deep = NbtCompound{{"in", NbtValue(std::move(deep))}};
  Volume v(Pos{1, 1, 1});
  v.store.insert(Pos{0, 0, 0}, PlacedBlock{state("minecraft:chest"), deep});
  auto r = create::write(v, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("nested more than 64 levels"), std::string::npos) << r.error();

  // A list mixing kinds has no encoding.
  Volume m(Pos{1, 1, 1});
  Entity e;
  // An NBT list has one element tag, so an int next to a string cannot be encoded.
  e.nbt = NbtCompound{{"mixed", NbtValue(NbtList{NbtValue(int32_t(1)), NbtValue("two")})}};
  m.entities.push_back(e);
  r = create::write(m, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("mixes values of different kinds"), std::string::npos);

  // A size the reader refuses is refused here too.
  EXPECT_EQ(create::write(Volume(Pos{0, 1, 1}), std::nullopt).error().display(),
            "size 0,1,1 must use whole numbers of at least 1");
}

TEST(CreateFormat, RefusesMoreBlocksThanItsReaderAccepts) {
  // 16000001 blocks: the store holds them, the reader's list bound does not.
  Volume v(Pos{4001, 4000, 1});
  uint32_t id = v.store.intern(state("minecraft:stone"));
  uint64_t placed = 0;
  // Both loops stop once placed reaches kMaxListLength + 1; the inner loop's increment does the
  // counting.
  for (int32_t x = 0; x < 4001 && placed < create::kMaxListLength + 1; ++x) {
    for (int32_t y = 0; y < 4000 && placed < create::kMaxListLength + 1; ++y, ++placed) {
      v.store.set_cell(Pos{x, y, 0}, id, std::nullopt, true);
    }
  }
  ASSERT_EQ(v.store.count(), create::kMaxListLength + 1);
  auto r = create::write(v, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "this build has 16000001 blocks, but a Create .nbt file holds at most 16000000");
}

}  // namespace
}  // namespace brindlex
