/*
 * Exercises the in-memory NBT codec from end to end. write_nbt turns an NbtCompound into bytes,
 * read_nbt turns bytes back into values, and the UTF-8 and modified UTF-8 converters handle
 * strings and names between them. Hand-built byte streams, made from the small helpers at the top,
 * pin the wire layout and every refusal message exactly, so changing a message's text breaks these
 * tests. Bounds are checked at their edge: the limit itself passes and one more fails, for nesting
 * depth, sequence length, built size and encoded string length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/nbt.h"

namespace brindlex {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins byte pieces in order, so a test can splice headers, counts and payloads into one hand-made
// stream.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Emits four bytes, high byte first, which is how NBT stores counts and ints; for example 11
// becomes 00 00 00 0B.
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
// Root compound header with an empty name.
const Bytes kRoot = {0x0A, 0x00, 0x00};
// A named entry header: tag, name "x".
Bytes entry(uint8_t tag) { return {tag, 0x00, 0x01, 'x'}; }

// Holds one value of every tag the codec supports, with extreme integers, an embedded NUL,
// multi-byte text, nested lists and compounds, and a non-ASCII key. Each call builds a fresh,
// equal copy to compare against.
NbtCompound sample() {
  NbtCompound inner{{"name", "minecraft:chest"}, {"n", int32_t{-7}}};
  NbtCompound c;
  c["b"] = int8_t{-128};
  c["s"] = int16_t{-2};
  c["i"] = int32_t{2147483647};
  c["l"] = int64_t{-9223372036854775807LL - 1};
  c["f"] = 0.1f;
  c["d"] = -2.5;
  c["ba"] = std::vector<int8_t>{1, -1, 0};
  // The explicit length of 13 keeps the bytes after the embedded NUL; built from the literal
  // alone, the string would stop at three characters.
  c["str"] = std::string("nul\0 \xC3\xA9 \xF0\x9F\x98\x80", 13);
  c["list"] = NbtList{int32_t{1}, int32_t{2}};
  c["empty"] = NbtList{};
  c["lol"] = NbtList{NbtList{}, NbtList{"a", "b"}};
  c["comp"] = inner;
  c["cl"] = NbtList{inner, NbtCompound{}};
  c["ia"] = std::vector<int32_t>{INT32_MIN, 0, INT32_MAX};
  c["la"] = std::vector<int64_t>{INT64_MIN, INT64_MAX};
  c[std::string("\xE2\x82\xAC-key")] = int8_t{1};
  return c;
}

// Reading and writing must be exact inverses: the read value equals the source, and writing it
// again reproduces the first bytes, so no tag, order or string form drifts.
TEST(NbtCodec, RoundTripGivesIdenticalBytes) {
  auto first = write_nbt(sample());
  ASSERT_TRUE(first.ok()) << first.error();
  auto back = read_nbt(*first);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, sample());
  auto second = write_nbt(*back);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
}

// Arrays are read from big-endian bytes at any alignment, long enough that a
// vectorised copy has a body and a tail.
TEST(NbtCodec, ReadsWideArraysFromBigEndianBytes) {
  // kRoot is three bytes and the entry header four, so after the four-byte count the first int
  // sits at offset 11.
  Bytes doc = concat({kRoot, entry(11), be32(11)});  // the ints start at an odd offset
  std::vector<int32_t> ints;
  for (uint32_t i = 0; i < 11; ++i) {
    // Multiplication binds tighter than XOR. Odd indexes get the top bit set so that negative
    // values are covered; for example i = 1 gives 0x02040608 ^ 0x80000000 = 0x82040608.
    const uint32_t v = 0x01020304u * (i + 1) ^ (i % 2 ? 0x80000000u : 0u);
    doc = concat({doc, be32(v)});
    ints.push_back(static_cast<int32_t>(v));
  }
  // Tag 12 named y is a long array of five entries, each written as its high word and then its low
  // word.
  doc = concat({doc, {0x0C, 0x00, 0x01, 'y'}, be32(5)});
  std::vector<int64_t> longs;
  for (uint32_t i = 0; i < 5; ++i) {
    const uint64_t v = 0x0102030405060708ull * (i + 1) ^ (i % 2 ? 0x8000000000000000ull : 0u);
    doc = concat({doc, be32(static_cast<uint32_t>(v >> 32)), be32(static_cast<uint32_t>(v))});
    longs.push_back(static_cast<int64_t>(v));
  }
  // An empty int array named z, followed by the End byte that closes the root.
  doc = concat({doc, {0x0B, 0x00, 0x01, 'z'}, be32(0), {0x00}});
  auto got = read_nbt(doc);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (NbtCompound{{"x", ints}, {"y", longs}, {"z", std::vector<int32_t>{}}}));
}

TEST(NbtCodec, WritesTheStandardLayout) {
  // The expected bytes below fix the layout: tag, two-byte name length, name, payload, with the
  // root closed by End.
  auto out = write_nbt(NbtCompound{{"a", int8_t{1}}, {"e", NbtList{}}});
  ASSERT_TRUE(out.ok());
  const Bytes want = {0x0A, 0x00, 0x00,                                     // root, empty name
                      0x01, 0x00, 0x01, 'a', 0x01,                          // byte a = 1
                      0x09, 0x00, 0x01, 'e', 0x00, 0x00, 0x00, 0x00, 0x00,  // empty list: tag End, count 0
                      0x00};
  EXPECT_EQ(*out, want);
  // A root name is written with its length prefix, 0x0009 for the nine letters.
  auto named = write_nbt(NbtCompound{}, "Schematic");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, (Bytes{0x0A, 0x00, 0x09, 'S', 'c', 'h', 'e', 'm', 'a', 't', 'i', 'c', 0x00}));
}

TEST(NbtCodec, RootNameIsReadAndDiscarded) {
  // The same content under a named root and an unnamed root reads to equal values, so the root
  // name never reaches the result.
  auto named = write_nbt(sample(), "Schematic");
  auto plain = write_nbt(sample());
  ASSERT_TRUE(named.ok() && plain.ok());
  auto a = read_nbt(*named);
  auto b = read_nbt(*plain);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

// Each case checks both directions. NUL becomes the two-byte form, characters beyond the basic
// plane become two three-byte surrogate halves, and other valid text passes unchanged.
TEST(NbtCodec, ModifiedUtf8Conversions) {
  struct Case {
    std::string utf8;
    std::string mutf8;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {std::string("\0", 1), "\xC0\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},  // U+1F600 as a surrogate pair
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_mutf8(c.utf8), c.mutf8) << c.utf8;
    EXPECT_EQ(mutf8_to_utf8(c.mutf8), c.utf8) << c.utf8;
  }
  // Invalid input becomes U+FFFD, once per maximal invalid subpart.
  EXPECT_EQ(utf8_to_mutf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut three-byte sequence is one maximal subpart, so it gives a single replacement.
  EXPECT_EQ(utf8_to_mutf8("\xE2\x82"), "\xEF\xBF\xBD");
  // Each of the three bytes here counts as its own invalid subpart, so three replacements come
  // out.
  EXPECT_EQ(mutf8_to_utf8("\xED\xA0\xBD"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // lone high surrogate
  EXPECT_EQ(mutf8_to_utf8("\xC1\x81"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong 'A'
  // Plain four-byte UTF-8 is accepted on reading.
  EXPECT_EQ(mutf8_to_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

// Every case must fail with exactly this message; a truncated item anywhere reports the same
// early-end message.
TEST(NbtCodec, RefusesHostileInput) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  // Counts are read as signed 32-bit values, so 0xFFFFFFFF is -1 and 0x80000000 is INT32_MIN. A
  // count of 100000000 is within the limit but cannot be backed by the few bytes that follow. A
  // list whose element tag is End is refused once it claims an entry.
  const Case cases[] = {
      {"empty", {}, "nbt data ends early"},
      {"gzip magic", {0x1F, 0x8B, 0x08, 0x00}, "nbt data is gzip-compressed and must be decompressed first"},
      {"list root", {0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, "nbt root is not a compound (tag 9)"},
      {"cut name", {0x0A, 0x00, 0x05, 'a'}, "nbt data ends early"},
      {"no end", kRoot, "nbt data ends early"},
      {"tag 13", concat({kRoot, entry(13)}), "unsupported nbt tag 13"},
      {"cut int", concat({kRoot, entry(3), {0x00, 0x01}}), "nbt data ends early"},
      {"negative list", concat({kRoot, entry(9), {0x01}, be32(0xFFFFFFFF)}),
       "nbt list length -1 is negative"},
      {"negative array", concat({kRoot, entry(11), be32(0x80000000)}),
       "nbt array length -2147483648 is negative"},
      {"long list", concat({kRoot, entry(9), {0x01}, be32(100000001)}),
       "nbt list of 100000001 entries is longer than the limit of 100000000"},
      {"long array", concat({kRoot, entry(12), be32(100000001)}),
       "nbt array of 100000001 entries is longer than the limit of 100000000"},
      // A count the input cannot hold fails on the bytes, without reserving for it.
      {"short list", concat({kRoot, entry(9), {0x0A}, be32(100000000), {0x00}}), "nbt data ends early"},
      {"short array", concat({kRoot, entry(12), be32(100000000), {0, 0, 0, 0, 0, 0, 0, 0}}),
       "nbt data ends early"},
      {"list of End", concat({kRoot, entry(9), {0x00}, be32(1), {0x00}}),
       "unsupported nbt list element tag 0"},
      {"list of 13", concat({kRoot, entry(9), {0x0D}, be32(1), {0x00}}),
       "unsupported nbt list element tag 13"},
  };
  for (const auto& c : cases) {
    auto r = read_nbt(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// Lists of lists and compounds nested n levels below the root.
Bytes nested(uint32_t n, bool lists) {
  // The lists form opens one named list x and adds n - 1 headers of element tag 9 with count 1. It
  // ends in an empty byte list, giving n list levels. The compounds form opens n unnamed compounds
  // and closes each one with End.
  Bytes b = kRoot;
  if (lists) {
    b.insert(b.end(), {0x09, 0x00, 0x01, 'x'});
    for (uint32_t i = 1; i < n; ++i) b.insert(b.end(), {0x09, 0x00, 0x00, 0x00, 0x01});
    b.insert(b.end(), {0x01, 0x00, 0x00, 0x00, 0x00});  // innermost: empty list of bytes
  } else {
    for (uint32_t i = 0; i < n; ++i) b.insert(b.end(), {0x0A, 0x00, 0x00});
    for (uint32_t i = 0; i < n; ++i) b.push_back(0x00);
  }
  // Closes the root compound.
  b.push_back(0x00);
  return b;
}

// kNbtMaxDepth levels below the root read successfully, and one more fails with the depth message,
// for lists and compounds alike.
TEST(NbtCodec, NestingIsBoundedAtTheEdge) {
  for (bool lists : {true, false}) {
    EXPECT_TRUE(read_nbt(nested(kNbtMaxDepth, lists)).ok()) << lists;
    auto deep = read_nbt(nested(kNbtMaxDepth + 1, lists));
    ASSERT_FALSE(deep.ok()) << lists;
    EXPECT_EQ(deep.error(), "nbt is nested deeper than 512 levels");
  }
  // Far deeper than the limit still fails cleanly rather than overflowing the stack.
  EXPECT_FALSE(read_nbt(nested(100000, true)).ok());
  // The writer refuses what the reader could not read back.
  NbtValue v = NbtList{};
  // v starts as one list and gains kNbtMaxDepth more, one level past what the reader accepts, so
  // the writer must refuse it.
  for (uint32_t i = 0; i < kNbtMaxDepth; ++i) v = NbtList{v};
  auto w = write_nbt(NbtCompound{{"x", v}});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "nbt is nested deeper than 512 levels and cannot be written");
}

// The list header claims 100000 compounds, and each one is only an End byte, so the input stays
// small while the values built from it are large.
TEST(NbtCodec, BuildBoundStopsAmplification) {
  // 100000 empty compounds in a list: 100 kB of input, several MB of values.
  Bytes b = concat({kRoot, entry(9), {0x0A}, be32(100000)});
  b.insert(b.end(), 100000, 0x00);
  b.push_back(0x00);
  EXPECT_TRUE(read_nbt(b).ok());
  // The second argument caps the entries in one sequence and the third caps the bytes of values
  // built. Passing kNbtMaxSequence keeps the default list bound, so only the build cap trips.
  auto r = read_nbt(b, kNbtMaxSequence, 1000000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nbt document builds more than 1000000 bytes of values");
  // The sequence bound is a parameter too.
  auto s = read_nbt(b, 99999);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "nbt list of 100000 entries is longer than the limit of 99999");
}

// Lengths are measured after modified UTF-8 encoding, against the 65535-byte limit of the two-byte
// length prefix. List elements must share one tag.
TEST(NbtCodec, WriterRefusesWhatItCannotWrite) {
  struct Case {
    const char* what;
    NbtCompound root;
    std::string error;
  };
  const Case cases[] = {
      {"long string",
       {{"s", std::string(65536, 'a')}},
       "nbt string is too long to write: 65536 bytes once encoded, the limit is 65535"},
      // NUL takes two bytes in modified UTF-8, so this string grows past the limit.
      {"nul string",
       {{"s", std::string(40000, '\0')}},
       "nbt string is too long to write: 80000 bytes once encoded, the limit is 65535"},
      {"long name",
       {{std::string(65536, 'k'), int8_t{1}}},
       "nbt name is too long to write: 65536 bytes once encoded, the limit is 65535"},
      {"mixed list",
       {{"l", NbtList{int32_t{1}, int64_t{2}}}},
       "nbt list mixes element tags 3 and 4 and cannot be written"},
  };
  for (const auto& c : cases) {
    auto w = write_nbt(c.root);
    ASSERT_FALSE(w.ok()) << c.what;
    EXPECT_EQ(w.error(), c.error) << c.what;
  }
  // Exactly 65535 bytes is still writable, so the limit is inclusive.
  EXPECT_TRUE(write_nbt(NbtCompound{{"s", std::string(65535, 'a')}}).ok());
  // The root name has its own check and its own message.
  auto root = write_nbt(NbtCompound{}, std::string(65536, 'r'));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), "nbt root name is too long to write: 65536 bytes once encoded, the limit is 65535");
}

// A NaN float and a negative infinite double must read back as such and rewrite to the same bytes,
// so their bit patterns pass through unchanged.
TEST(NbtCodec, FloatBitsSurvive) {
  NbtCompound c{{"nan", std::numeric_limits<float>::quiet_NaN()}, {"inf", -HUGE_VAL}};
  auto w = write_nbt(c);
  ASSERT_TRUE(w.ok());
  auto r = read_nbt(*w);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isnan(*r->at("nan").get_if<float>()));
  EXPECT_EQ(*r->at("inf").get_if<double>(), -HUGE_VAL);
  auto w2 = write_nbt(*r);
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(*w, *w2);
}

}  // namespace
}  // namespace brindlex
