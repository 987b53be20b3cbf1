/*
 * Tests the file-level layer over the NBT codec. read_nbt_document takes gzip or plain bytes,
 * undoes one gzip layer under an inflated-size bound, bounds nesting in a counting pre-pass and
 * then parses the root compound; write_nbt_gzip writes and compresses. Errors are CoreError values
 * whose display text adds an io or nbt prefix, and the tests compare that text exactly. The file
 * also covers the varint reader for block data and the loose accessors that turn an NbtValue into
 * ints, strings and int lists.
 */
#include "nbtfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gzip_bomb.h"
#include "nbt_test_util.h"
#include "platform/gzip.h"

namespace brindlex {
namespace {

using testing::array_bomb;
using testing::gzip_bomb;
using testing::NbtBytes;
using testing::zeros_bomb;
using Bytes = std::vector<uint8_t>;

// A small document of several tag kinds with a non-ASCII name, rebuilt on each call.
NbtCompound sample() {
  return NbtCompound{{"Version", int32_t{2}},
                     {"Palette", NbtCompound{{"minecraft:stone", int32_t{0}}}},
                     {"BlockData", std::vector<int8_t>{0, 1, -1}},
                     {"Blocks", NbtList{NbtCompound{{"Pos", std::vector<int32_t>{1, 2, 3}}}}},
                     {"Name", "h\xC3\xA9llo"}};
}

TEST(NbtFile, WriteAndReadBack) {
  auto file = write_nbt_gzip(sample());
  ASSERT_TRUE(file.ok()) << file.error();
  // The ten-byte gzip header is fixed: magic 1f 8b, deflate method 8, no flags, zero time and
  // extra flags, and OS byte 0xff.
  EXPECT_EQ(Bytes(file->begin(), file->begin() + 10), (Bytes{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff}));
  const Bytes raw = gzip_decompress(*file).value();
  // Once decompressed, the body starts with an unnamed root compound and ends with its End byte.
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 3), (Bytes{0x0a, 0x00, 0x00}));
  EXPECT_EQ(raw.back(), 0x00);
  // The same reader accepts both compressed and raw input.
  auto zipped = read_nbt_document(*file);
  auto plain = read_nbt_document(raw);
  ASSERT_TRUE(zipped.ok() && plain.ok());
  EXPECT_EQ(*zipped, sample());
  EXPECT_EQ(*plain, sample());
  // The root name is read and discarded.
  auto named = read_nbt_document(write_nbt(sample(), "Schematic").value());
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, sample());
}

TEST(NbtFile, ReadFailures) {
  const Bytes good = write_nbt_gzip(sample()).value();
  Bytes bad_crc = good;
  // The gzip trailer ends with a four-byte CRC and a four-byte length, so size - 6 flips a bit
  // inside the CRC.
  bad_crc[good.size() - 6] ^= 1;
  // A bound broken before the damage in the member is reported, as a single pass would.
  NbtBytes deep;
  // The root plus 65 nested compounds, closed by 66 End bytes, is deeper than this reader allows.
  // Cutting 20 bytes off the compressed end damages only the tail, well after the deep headers.
  deep.root();
  for (int i = 0; i < 65; ++i) deep.named(10, "c");
  for (int i = 0; i <= 65; ++i) deep.end();
  deep.fill(100000, 0x55);
  Bytes deep_cut = gzip_compress(deep.bytes).value();
  deep_cut.resize(deep_cut.size() - 20);
  // Compresses an already compressed file. Only one layer is undone, so the inner gzip bytes reach
  // the parser and are not a compound.
  const Bytes doubly = gzip_compress(good).value();
  struct Case {
    const char* what;
    Bytes bytes;
    std::string display;
  };
  // An empty input fails while reading. A single byte that is not the full gzip magic is parsed as
  // raw NBT and refused as a non-compound root.
  const Case cases[] = {
      {"empty", {}, "io error: failed to fill whole buffer"},
      {"one byte", {0x1f}, "schematic root is not a compound"},
      {"list root", NbtBytes().u8(9).str("").list(1, 0).bytes, "schematic root is not a compound"},
      {"bad crc", bad_crc, "io error: gzip data is corrupt: incorrect data check"},
      {"truncated gzip", Bytes(good.begin(), good.end() - 4), "io error: gzip data ends early"},
      {"bound before damage", deep_cut, "nbt compound is nested too deeply"},
      {"gzip inside gzip", doubly, "schematic root is not a compound"},
      // Passes the pre-pass (which only counts), refused by the reader itself.
      {"list of End", NbtBytes().root().named(9, "x").list(0, 1).end().bytes, "unsupported nbt tag 0"},
  };
  for (const auto& c : cases) {
    auto r = read_nbt_document(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
  }
}

// head is a root holding an empty byte array z, tag 7 with count 0; the bomb pads its inflated
// form with zeros up to the given size.
TEST(NbtFile, InflatedSizeIsBounded) {
  // A valid document followed by zeros: the zeros are inflated only to be
  // checked, and past the bound the member is refused.
  const Bytes head = NbtBytes().root().named(7, "z").i32(0).end().bytes;
  // The bomb itself is sound: with room for one more byte it inflates.
  EXPECT_TRUE(gzip_decompress(gzip_bomb(head, 1 << 26), 1 << 26).ok());
  // At 1 << 26 bytes the document reads, after the trailing zeros have been inflated and checked.
  auto small = read_nbt_document(gzip_bomb(head, 1 << 26));
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(*small, (NbtCompound{{"z", std::vector<int8_t>{}}}));
  // One byte past kGzipMaxInflated, which is 1073741824, the member is refused as an io error.
  const Bytes bomb = gzip_bomb(head, kGzipMaxInflated + 1);
  auto r = read_nbt_document(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            CoreError::io("gzip data inflates to more than 1073741824 bytes, the limit for one document"));
}

// Each bomb is between 1.5 and 3 MB compressed. The zeros bomb starts with a 0 byte rather than a
// compound, and the array bomb declares INT32_MAX entries.
TEST(NbtFile, BombsAreRefusedByTheirFirstBytes) {
  // Each inflates to 2 GiB, twice the bound: refused by what the first bytes
  // say, long before the bound is reached.
  struct Case {
    const char* what;
    Bytes bomb;
    CoreError error;
  };
  const Case cases[] = {
      {"zeros", zeros_bomb(), CoreError::msg("schematic root is not a compound")},
      {"array", array_bomb(),
       CoreError::msg("nbt array of 2147483647 entries is outside the supported range")},
  };
  for (const auto& c : cases) {
    EXPECT_GT(c.bomb.size(), 1500000u) << c.what;
    EXPECT_LT(c.bomb.size(), 3000000u) << c.what;
    auto r = read_nbt_document(c.bomb);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// Writer errors display with the nbt error prefix, and gzip_encode and gzip_compress give
// identical bytes for the same input.
TEST(NbtFile, WriteRefusals) {
  auto mixed = write_nbt_gzip(NbtCompound{{"l", NbtList{int8_t{1}, "a"}}});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().display(), "nbt error: nbt list mixes element tags 1 and 8 and cannot be written");
  EXPECT_EQ(gzip_encode(Bytes{1, 2, 3}).value(), gzip_compress(Bytes{1, 2, 3}).value());
}

// Each byte carries seven data bits, low group first, with the high bit marking continuation: 0x80
// 0x01 is 0 + 1 * 128 = 128. A fifth byte's high bits are dropped, so 0x0f and 0x7f both give
// 4294967295. Five continuation bytes are too long, and bytes past count are ignored. A count
// above 134217728 cells fails ahead of the short-data error.
TEST(NbtFile, Varints) {
  struct Case {
    Bytes data;
    uint64_t count;
    std::vector<uint32_t> want;
    std::string error;
  };
  const Case cases[] = {
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, 1, {4294967295u}, ""},
      {{0xff, 0xff, 0xff, 0xff, 0x7f}, 1, {4294967295u}, ""},
      {{0x05, 0x07, 0x09}, 1, {5}, ""},
      {{0x80, 0x01, 0x7f}, 2, {128, 127}, ""},
      {{}, 0, {}, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x80}, 1, {}, "varint is too long"},
      {{0x80}, 1, {}, "schematic block data ended early"},
      {{0x01, 0x80}, 2, {}, "schematic block data ended early"},
      {{0x80, 0x01}, 2, {}, "schematic block data ended early"},
      {{0x01}, 2, {}, "schematic block data is shorter than the volume"},
      {{0x01},
       134217729,
       {},
       "this schematic stores every cell, including air. 134217729 cells is past the limit of 134217728."},
  };
  for (const auto& c : cases) {
    auto r = read_varints(c.data, c.count);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CoreError::msg(c.error));
    }
  }
}

// as_i32 truncates floats toward zero, maps NaN to 0, and gives nullopt past the int32 range or
// for strings. as_string turns numbers into decimal text, saturating floats to the int64 range.
// Arrays, lists and compounds give nothing from either.
TEST(NbtFile, Accessors) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    NbtValue v;
    std::optional<int32_t> i32;
    std::optional<std::string> str;
  };
  const Case cases[] = {
      {int8_t{-1}, -1, "-1"},
      {int16_t{-7}, -7, "-7"},
      {int32_t{INT32_MIN}, INT32_MIN, "-2147483648"},
      {int64_t{2147483647}, 2147483647, "2147483647"},
      {int64_t{2147483648}, std::nullopt, "2147483648"},
      {int64_t{-2147483649}, std::nullopt, "-2147483649"},
      {2.9f, 2, "2"},
      {-2.9f, -2, "-2"},
      {-0.5, 0, "0"},
      {std::nan(""), 0, "0"},
      {1e30, std::nullopt, "9223372036854775807"},
      {inf, std::nullopt, "9223372036854775807"},
      {-inf, std::nullopt, "-9223372036854775808"},
      {"5", std::nullopt, "5"},
      {std::vector<int32_t>{1}, std::nullopt, std::nullopt},
      {NbtList{}, std::nullopt, std::nullopt},
      {NbtCompound{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_i32(c.v), c.i32) << as_string(c.v).value_or("?");
    EXPECT_EQ(as_string(c.v), c.str);
  }
  using Ints = std::optional<std::vector<int32_t>>;
  // as_i32s needs every list element to convert, takes int arrays as they are, and refuses long
  // and byte arrays.
  EXPECT_EQ(as_i32s(NbtList{int32_t{1}, "2"}), Ints());
  EXPECT_EQ(as_i32s(NbtList{int8_t{1}, 2.5, int64_t{-3}}), Ints({1, 2, -3}));
  EXPECT_EQ(as_i32s(NbtList{}), Ints(std::vector<int32_t>{}));
  EXPECT_EQ(as_i32s(std::vector<int32_t>{4, 5}), Ints({4, 5}));
  EXPECT_EQ(as_i32s(std::vector<int64_t>{4}), Ints());
  EXPECT_EQ(as_i32s(std::vector<int8_t>{4}), Ints());

  using Raw = std::optional<std::vector<uint8_t>>;
  // Byte arrays come back as their unsigned bit patterns, so -1 becomes 255; a list of bytes is
  // not a byte array.
  EXPECT_EQ(byte_array_bytes(std::vector<int8_t>{-1, 2}), Raw({255, 2}));
  EXPECT_EQ(byte_array_bytes(NbtList{int8_t{1}}), Raw());

  // Lookups match the key exactly and use the same conversions: an int reads as the string 5, and
  // 1 << 40 is beyond int32.
  const NbtCompound c{{"Name", int32_t{5}}, {"Big", int64_t{1} << 40}};
  EXPECT_EQ(get_str(c, "Name"), "5");
  EXPECT_EQ(get_str(c, "name"), std::nullopt);
  EXPECT_EQ(get_i32(c, "Name"), 5);
  EXPECT_EQ(get_i32(c, "Big"), std::nullopt);
  EXPECT_EQ(get_i32(c, "Missing"), std::nullopt);

  // string_map builds a compound of string values from key-value pairs.
  EXPECT_EQ(string_map({{"facing", "north"}, {"lit", "true"}}),
            (NbtCompound{{"facing", "north"}, {"lit", "true"}}));
}

}  // namespace
}  // namespace brindlex
