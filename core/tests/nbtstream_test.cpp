/*
 * Tests the NBT stream parser and its bounded pre-pass on byte-level fixtures. Documents are
 * written with NbtBytes and fed to assert_bounded, to Parser (over memory or over gzip), to
 * index_document and to read_nbt, and the results or error texts are compared exactly. Most bound
 * checks come in pairs on either side of a limit, so moving any constant breaks one of the pair.
 * Parsers are made fresh for each input. depth() is checked back at zero after a full read, and
 * set_build_limit is set before the read it should bound. Several tests require two readers to
 * agree error for error.
 */
#include "nbtstream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nbt_test_util.h"
#include "platform/gzip.h"

namespace brindlex {
namespace {

using testing::NbtBytes;
using Bytes = std::vector<uint8_t>;

// Compresses a fixture so the same document can go through both the raw and the gzip path.
Bytes gz(const Bytes& raw) { return gzip_compress(raw).value(); }

// The pre-pass over the document raw and gzipped: "" when it passes, else the display text.
void expect_bounded(const Bytes& doc, const std::string& want, const char* what) {
  // Each document runs twice, and the label gains " (gzip)" so a failure names the path that
  // broke.
  for (bool zipped : {false, true}) {
    auto r = assert_bounded(zipped ? gz(doc) : doc);
    EXPECT_EQ(r.ok() ? std::string() : r.error().display(), want) << what << (zipped ? " (gzip)" : "");
  }
}

// A root with one entry "x" of the given tag whose payload `body` writes.
Bytes doc_with(uint8_t tag, const std::function<void(NbtBytes&)>& body) {
  NbtBytes b;
  b.root().named(tag, "x");
  body(b);
  // Closes the root compound, so when the body writes a full payload the document is well formed
  // and only the body decides the outcome.
  b.end();
  return b.bytes;
}

// A root holding `levels` compounds, each nested in the last and all named "c". The second loop
// writes levels + 1 end tags, one per nested compound plus the root's. nested_compounds(64) passes
// the pre-pass and 65 fails.
Bytes nested_compounds(int levels) {
  NbtBytes b;
  b.root();
  for (int i = 0; i < levels; ++i) b.named(10, "c");
  for (int i = 0; i <= levels; ++i) b.end();
  return b.bytes;
}

// A list entry "l" whose payload is lists nested `levels` deep. The loop adds levels - 1
// single-element headers of lists, and the innermost is an empty list of bytes, so
// nested_lists(512) holds exactly 512 lists. The final end closes the root.
Bytes nested_lists(int levels) {
  NbtBytes b;
  b.root().named(9, "l");
  for (int i = 1; i < levels; ++i) b.list(9, 1);
  b.list(1, 0).end();
  return b.bytes;
}

// Each bound is probed at its last accepted value and its first refused one. The array bound is a
// byte total shared by all widths: 33554432 bytes, 8388608 ints or 4194304 longs all come to
// 33554432 bytes and pass, and one more entry fails. 536870912 ints or 268435456 longs reach 2^31
// bytes, past a signed 32-bit size, and fail with "too large" instead of the range text. Bytes
// after the root's end are not checked.
TEST(NbtStream, PrePassBoundsAtTheirEdges) {
  struct Case {
    const char* what;
    Bytes doc;
    std::string error;
  };
  const Case cases[] = {
      {"empty root", NbtBytes().root().end().bytes, ""},
      {"named root", NbtBytes().root("Schematic").end().bytes, ""},
      {"list root", NbtBytes().u8(9).str("").list(1, 0).bytes, "schematic root is not a compound"},
      {"garbage after end", NbtBytes().root().end().fill(10, 0xEE).bytes, ""},
      {"cut", NbtBytes().root().named(3, "i").u16(1).bytes, "io error: failed to fill whole buffer"},
      {"list 16000000", doc_with(9, [](NbtBytes& b) { b.list(1, 16000000).fill(16000000); }), ""},
      {"list 16000001", doc_with(9, [](NbtBytes& b) { b.list(1, 16000001); }),
       "nbt list length 16000001 is outside the supported range"},
      {"list -1", doc_with(9, [](NbtBytes& b) { b.list(1, -1); }),
       "nbt list length -1 is outside the supported range"},
      {"empty list of End", doc_with(9, [](NbtBytes& b) { b.list(0, 0); }), ""},
      {"list of one End", doc_with(9, [](NbtBytes& b) { b.list(0, 1).u8(0); }), "unsupported nbt tag 0"},
      {"tag 13", doc_with(13, [](NbtBytes&) {}), "unsupported nbt tag 13"},
      {"bytes 33554432", doc_with(7, [](NbtBytes& b) { b.i32(33554432).fill(33554432); }), ""},
      {"bytes 33554433", doc_with(7, [](NbtBytes& b) { b.i32(33554433); }),
       "nbt array of 33554433 entries is outside the supported range"},
      {"ints 8388608", doc_with(11, [](NbtBytes& b) { b.i32(8388608).fill(33554432); }), ""},
      {"ints 8388609", doc_with(11, [](NbtBytes& b) { b.i32(8388609); }),
       "nbt array of 8388609 entries is outside the supported range"},
      {"longs 4194304", doc_with(12, [](NbtBytes& b) { b.i32(4194304).fill(33554432); }), ""},
      {"longs 4194305", doc_with(12, [](NbtBytes& b) { b.i32(4194305); }),
       "nbt array of 4194305 entries is outside the supported range"},
      {"ints overflow", doc_with(11, [](NbtBytes& b) { b.i32(536870912); }), "nbt array is too large"},
      {"longs overflow", doc_with(12, [](NbtBytes& b) { b.i32(268435456); }), "nbt array is too large"},
      {"negative array", doc_with(7, [](NbtBytes& b) { b.i32(-1); }), "nbt array length is negative"},
      {"compounds 64 deep", nested_compounds(64), ""},
      {"compounds 65 deep", nested_compounds(65), "nbt compound is nested too deeply"},
      {"lists 512 deep", nested_lists(512), ""},
      {"lists 513 deep", nested_lists(513), "nbt lists are nested too deeply"},
      {"lists 100000 deep", nested_lists(100000), "nbt lists are nested too deeply"},
  };
  // Every case is checked raw and gzipped against the same expected text.
  for (const auto& c : cases) expect_bounded(c.doc, c.error, c.what);
  // Raw inputs never taken for gzip.
  EXPECT_EQ(assert_bounded(Bytes{}).error().display(), "io error: failed to fill whole buffer");
  EXPECT_EQ(assert_bounded(Bytes{0x1F}).error().display(), "schematic root is not a compound");
  // A gzip member that breaks off fails with the codec's text.
  const Bytes whole = gz(nested_compounds(3));
  EXPECT_EQ(assert_bounded(Bytes(whole.begin(), whole.begin() + 12)).error(),
            CoreError::io("gzip data ends early"));
}

// Reads each primitive width in order from one buffer, raw and through gzip, then checks that
// reading past the end gives the io error rather than a value.
TEST(NbtStream, PrimitivesOverMemoryAndGzip) {
  // Values with the top bit set in every width (0xFE, 0xBEEF, -2, INT64_MIN + 5) show that bytes
  // are joined in order and that signed reads keep their sign.
  const Bytes raw = NbtBytes().u8(0xFE).u16(0xBEEF).i32(-2).i64(INT64_MIN + 5).str("h\xC0\x80").u8(7).bytes;
  for (bool zipped : {false, true}) {
    const Bytes in = zipped ? gz(raw) : raw;
    Parser p = zipped ? Parser::over_gzip(in) : Parser::over_bytes(in);
    EXPECT_EQ(p.u8().value(), 0xFE);
    EXPECT_EQ(p.u16().value(), 0xBEEF);
    EXPECT_EQ(p.i32().value(), -2);
    EXPECT_EQ(p.i64().value(), INT64_MIN + 5);
    // Modified UTF-8's two-byte NUL, as the game writes it.
    EXPECT_EQ(p.string().value(), std::string("h\0", 2));
    // Skips the trailing byte 7 and leaves nothing, so the u16 after it must fail on input.
    EXPECT_TRUE(p.discard(1).ok());
    auto past = p.u16();
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), CoreError::io("failed to fill whole buffer"));
  }
}

// compound() reads a compound body from the current position up to its end tag and builds every
// value.
TEST(NbtStream, ValuesAndCompounds) {
  // The fixture has no root header, only entries and a closing end. Of the two compounds in "l",
  // the first holds "n" and the second is just an end tag. "la", "ia" and "ba" are each a 4-byte
  // count followed by the entries, so the bytes 0xFF and 1 in "ba" come back as int8 -1 and 1. "f"
  // holds the bits of 1.0f.
  const Bytes raw = NbtBytes()
                        .named(3, "a")
                        .i32(1)
                        .named(9, "l")
                        .list(10, 2)
                        .named(8, "n")
                        .str("x")
                        .end()
                        .end()
                        .named(3, "a")
                        .i32(2)
                        .named(12, "la")
                        .i32(2)
                        .i64(-1)
                        .i64(1LL << 40)
                        .named(11, "ia")
                        .i32(1)
                        .i32(-7)
                        .named(7, "ba")
                        .i32(2)
                        .u8(0xFF)
                        .u8(1)
                        .named(9, "e")
                        .list(0, 0)
                        .named(5, "f")
                        .i32(0x3F800000)
                        .end()
                        .bytes;
  Parser p = Parser::over_bytes(raw);
  auto c = p.compound();
  ASSERT_TRUE(c.ok()) << c.error();
  // The nesting counter must unwind to zero once the outer compound closes.
  EXPECT_EQ(p.depth(), 0u);
  const NbtCompound want{
      {"a", int32_t{2}},  // the later of two equal names wins
      {"l", NbtList{NbtCompound{{"n", "x"}}, NbtCompound{}}},
      {"la", std::vector<int64_t>{-1, 1LL << 40}},
      {"ia", std::vector<int32_t>{-7}},
      {"ba", std::vector<int8_t>{-1, 1}},
      {"e", NbtList{}},
      {"f", 1.0f},
  };
  EXPECT_EQ(*c, want);
}

// expect_i32 takes the tag already read and widens byte, short and int payloads with their sign:
// 0xFF gives -1, 0x8000 gives -32768 and 0x80000000 gives INT32_MIN.
TEST(NbtStream, ExpectI32) {
  struct Case {
    uint8_t tag;
    Bytes payload;
    int32_t want;
  };
  const Case ok[] = {{1, {0xFF}, -1}, {2, {0x80, 0x00}, -32768}, {3, {0x80, 0, 0, 0}, INT32_MIN}};
  for (const auto& c : ok) {
    Parser p = Parser::over_bytes(c.payload);
    EXPECT_EQ(p.expect_i32(c.tag).value(), c.want);
  }
  // A long is skipped, then refused; the next byte is the one after it.
  const Bytes lng = NbtBytes().i64(5).u8(0x42).bytes;
  Parser p = Parser::over_bytes(lng);
  // Tag 4 is a long, and it is refused even though 5 would fit in 32 bits.
  EXPECT_EQ(p.expect_i32(4).error(), CoreError::msg("expected an integer"));
  // A failure inside the skip wins.
  const Bytes cut = {0, 0, 0, 5};
  Parser q = Parser::over_bytes(cut);
  // Only four of the long's eight bytes exist, so the skip runs out of input, and that io error is
  // returned instead of "expected an integer".
  EXPECT_EQ(q.expect_i32(4).error(), CoreError::io("failed to fill whole buffer"));
}

TEST(NbtStream, ListReaders) {
  // Two palettes: the first is returned, the stream ends after the second.
  const Bytes two = NbtBytes()
                        .list(9, 2)
                        .list(10, 1)
                        .named(8, "Name")
                        .str("a:b")
                        .end()
                        .list(10, 1)
                        .named(8, "Name")
                        .str("c:d")
                        .end()
                        .u8(0x42)
                        .bytes;
  // read_first_palette consumes the whole value even when it keeps nothing. A list of lists yields
  // its first list of compounds, and the stream is left at the byte after the value.
  Parser p = Parser::over_bytes(two);
  auto pal = p.read_first_palette(9);
  ASSERT_TRUE(pal.ok()) << pal.error();
  EXPECT_EQ(*pal, (std::vector<NbtCompound>{{{"Name", "a:b"}}}));
  EXPECT_EQ(p.u8().value(), 0x42);

  // A list of compounds rather than a list of lists, so there is no palette to return. The value
  // is still skipped up to 0x42.
  const Bytes flat = NbtBytes().list(10, 1).named(1, "b").u8(1).end().u8(0x42).bytes;
  Parser q = Parser::over_bytes(flat);
  auto empty = q.read_first_palette(9);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(q.u8().value(), 0x42);

  // Each operation is wrapped to return Result<void>, so readers with different result types share
  // one table. Every case must fail with exactly the listed error.
  struct Case {
    const char* what;
    std::function<Result<void>(Parser&)> op;
    Bytes bytes;
    CoreError error;
  };
  const Case cases[] = {
      {"compound list of ints",
       [](Parser& x) -> Result<void> {
         BX_TRY(x.read_compound_list(9));
         return {};
       },
       NbtBytes().list(3, 2).i32(1).i32(2).bytes, CoreError::msg("expected a list of compounds")},
      {"compound list of a string",
       [](Parser& x) -> Result<void> {
         BX_TRY(x.read_compound_list(8));
         return {};
       },
       NbtBytes().str("hi").bytes, CoreError::msg("expected a list of compounds")},
      {"compound list, skip fails first",
       [](Parser& x) -> Result<void> {
         // A string header declaring 5 bytes with none following, so the skip fails before the
         // type check can refuse it.
         BX_TRY(x.read_compound_list(8));
         return {};
       },
       NbtBytes().u16(5).bytes, CoreError::io("failed to fill whole buffer")},
      {"palettes not a list",
       [](Parser& x) -> Result<void> {
         BX_TRY(x.read_first_palette(3));
         return {};
       },
       NbtBytes().i32(1).bytes, CoreError::msg("palettes list is missing")},
      {"blocks not a list",
       [](Parser& x) -> Result<void> {
         // Tag 10 says the value is a compound (here an empty one), not a list, so there are no
         // blocks to read.
         BX_TRY(x.read_blocks(10));
         return {};
       },
       NbtBytes().end().bytes, CoreError::msg("structure NBT is missing blocks")},
      {"blocks of ints",
       [](Parser& x) -> Result<void> {
         BX_TRY(x.read_blocks(9));
         return {};
       },
       NbtBytes().list(3, 1).i32(4).bytes, CoreError::msg("structure blocks are not compounds")},
      {"huge count, little input",
       [](Parser& x) -> Result<void> {
         // A count of 16000000 compounds with only one present. Reading the second runs out of
         // input, so the error comes from the input and not from the declared count.
         BX_TRY(x.read_compound_list(9));
         return {};
       },
       NbtBytes().list(10, 16000000).end().bytes, CoreError::io("failed to fill whole buffer")},
  };
  for (const auto& c : cases) {
    Parser x = Parser::over_bytes(c.bytes);
    auto r = c.op(x);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// One block compound body with the given entries.
Bytes blocks_of(const std::function<void(NbtBytes&)>& entries) {
  NbtBytes b;
  // A one-element list of compounds. The caller writes the single block's entries, and end closes
  // the block.
  b.list(10, 1);
  entries(b);
  b.end();
  return b.bytes;
}

// read_blocks takes a state as an int, or as a long within int32 range. It takes a pos as a list
// of ints or bytes, or as an int array, of exactly three values. It keeps block data only when it
// is a compound, and other keys are ignored. Each failing case breaks one of these rules.
TEST(NbtStream, ReadBlocks) {
  const Bytes good = NbtBytes()
                         .list(10, 3)
                         .named(3, "state")
                         .i32(0)
                         .named(9, "pos")
                         .list(3, 3)
                         .i32(1)
                         .i32(2)
                         .i32(3)
                         .end()
                         .named(4, "state")
                         .i64(7)
                         .named(11, "pos")
                         .i32(3)
                         .i32(4)
                         .i32(5)
                         .i32(6)
                         .named(10, "nbt")
                         .named(8, "id")
                         .str("chest")
                         .end()
                         .named(8, "other")
                         .str("x")
                         .end()
                         .named(3, "state")
                         .i32(1)
                         .named(9, "pos")
                         .list(1, 3)
                         .u8(0xFF)
                         .u8(0)
                         .u8(1)
                         .named(10, "nbt")
                         .end()
                         .named(8, "nbt")
                         .str("dropped")
                         .end()
                         .bytes;
  Parser p = Parser::over_bytes(good);
  // The bytes start at the list's element tag, so the tag of the blocks value is passed in.
  auto blocks = p.read_blocks(9);
  ASSERT_TRUE(blocks.ok()) << blocks.error();
  // The second block's state comes from a long and its pos from an int array. The third block's
  // pos bytes 0xFF, 0, 1 read as -1, 0, 1.
  const std::vector<BlockRec> want = {
      {0, {1, 2, 3}, std::nullopt},
      {7, {4, 5, 6}, NbtCompound{{"id", "chest"}}},
      {1, {-1, 0, 1}, std::nullopt},  // a later "nbt" string replaces the compound
  };
  EXPECT_EQ(*blocks, want);
  EXPECT_EQ(p.depth(), 0u);

  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  const Case cases[] = {
      {"no state", blocks_of([](NbtBytes& b) { b.named(11, "pos").i32(3).i32(0).i32(0).i32(0); }),
       "structure block is missing a palette index"},
      {"long state too big", blocks_of([](NbtBytes& b) {
         // 2^31 does not fit in int32, so the long counts as no palette index at all and gets the
         // same message as a missing state.
         b.named(4, "state").i64(1LL << 31).named(11, "pos").i32(3).i32(0).i32(0).i32(0);
       }),
       "structure block is missing a palette index"},
      {"string state", blocks_of([](NbtBytes& b) {
         b.named(8, "state").str("1").named(11, "pos").i32(3).i32(0).i32(0).i32(0);
       }),
       "structure block is missing a palette index"},
      {"no pos", blocks_of([](NbtBytes& b) { b.named(3, "state").i32(0); }),
       "structure block is missing pos"},
      {"pos of strings", blocks_of([](NbtBytes& b) {
         // Lists of strings and long arrays are not positions, so they read as a missing pos
         // rather than a wrong length.
         b.named(3, "state").i32(0).named(9, "pos").list(8, 3).str("1").str("2").str("3");
       }),
       "structure block is missing pos"},
      {"pos long array", blocks_of([](NbtBytes& b) {
         b.named(3, "state").i32(0).named(12, "pos").i32(3).i64(0).i64(0).i64(0);
       }),
       "structure block is missing pos"},
      {"pos of four", blocks_of([](NbtBytes& b) {
         // Four values, or an empty list, are positions of the wrong length and get their own
         // message.
         b.named(3, "state").i32(0).named(9, "pos").list(3, 4).i32(0).i32(0).i32(0).i32(0);
       }),
       "structure block pos must have 3 values"},
      {"pos empty list",
       blocks_of([](NbtBytes& b) { b.named(3, "state").i32(0).named(9, "pos").list(0, 0); }),
       "structure block pos must have 3 values"},
  };
  for (const auto& c : cases) {
    Parser x = Parser::over_bytes(c.bytes);
    auto r = x.read_blocks(9);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), CoreError::msg(c.error)) << c.what;
  }
}

TEST(NbtStream, BuildingReadersKeepTheBounds) {
  // Lists of lists are bounded when values are built, not only when skipped.
  NbtBytes deep;
  // 600 lists of lists around one empty byte list, past the 512-list bound.
  for (int i = 0; i < 600; ++i) deep.list(9, 1);
  deep.list(1, 0);
  for (bool zipped : {false, true}) {
    const Bytes in = zipped ? gz(deep.bytes) : deep.bytes;
    Parser p = zipped ? Parser::over_gzip(in) : Parser::over_bytes(in);
    // value(9) builds straight from a list payload with no document header, and it must refuse at
    // the nesting bound both raw and through gzip.
    EXPECT_EQ(p.value(9).error(), CoreError::msg("nbt lists are nested too deeply"));
  }
  // A declared count far beyond the input fails on the input, without
  // reserving for the count (16000000 compounds would be hundreds of MB).
  const Bytes tiny = NbtBytes().list(10, 16000000).end().end().bytes;
  for (bool zipped : {false, true}) {
    const Bytes in = zipped ? gz(tiny) : tiny;
    Parser p = zipped ? Parser::over_gzip(in) : Parser::over_bytes(in);
    EXPECT_EQ(p.value(9).error(), CoreError::io("failed to fill whole buffer"));
    Parser q = zipped ? Parser::over_gzip(in) : Parser::over_bytes(in);
    // read_blocks stops at the first block, an empty compound with no state, so its error comes
    // before the input runs out.
    EXPECT_EQ(q.read_blocks(9).error(), CoreError::msg("structure block is missing a palette index"));
  }
}

// set_build_limit caps the bytes charged for building values across one whole read. 1000 strings
// of 100 bytes carry at least 100000 bytes of text, twice the 50000 limit.
TEST(NbtStream, BuildBoundCoversWholePass) {
  // 1000 compounds of one 100-byte string each: well past a 50000-byte bound in total.
  NbtBytes b;
  b.list(10, 1000);
  for (int i = 0; i < 1000; ++i) b.named(8, "s").str(std::string(100, 'a')).end();
  Parser p = Parser::over_bytes(b.bytes);
  p.set_build_limit(50000);
  auto r = p.value(9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::msg("nbt document builds more than 50000 bytes of values"));
  // The same list reads fine without a lowered limit, so only the limit makes the first read fail.
  Parser q = Parser::over_bytes(b.bytes);
  EXPECT_TRUE(q.value(9).ok());
  // Blocks without block-entity data only keep their records on the bill.
  NbtBytes blocks;
  blocks.list(10, 1000);
  for (int i = 0; i < 1000; ++i)
    blocks.named(3, "state").i32(0).named(9, "pos").list(3, 3).i32(i).i32(0).i32(0).end();
  Parser r2 = Parser::over_bytes(blocks.bytes);
  // One record per block plus 100 bytes of slack is enough, so a block without data costs no more
  // than its record, give or take that slack.
  r2.set_build_limit(1000 * sizeof(BlockRec) + 100);
  EXPECT_TRUE(r2.read_blocks(9).ok());
}

// The packed form of read_blocks keeps the same records and data, fails
// the same way, and charges the same build bound, whether a block takes the
// common layout (read in one step) or any other.
TEST(NbtStream, PackedBlocksMatchBlockRecords) {
  NbtBytes b;
  b.list(10, 6);
  b.named(3, "state").i32(2).named(9, "pos").list(3, 3).i32(1).i32(2).i32(3).end();  // the common layout
  b.named(9, "pos").list(3, 3).i32(4).i32(5).i32(6).named(3, "state").i32(1).end();  // keys swapped
  b.named(3, "state").i32(0).named(9, "pos").list(3, 3).i32(7).i32(8).i32(9);
  b.named(10, "nbt").named(8, "id").str("minecraft:chest").end().end();          // with data
  b.named(1, "state").u8(3).named(11, "pos").i32(3).i32(1).i32(1).i32(1).end();  // byte, int array
  b.named(3, "state").i32(1).named(9, "pos").list(3, 3).i32(0).i32(0).i32(0).named(8, "nbt").str("x").end();
  b.named(3, "state").i32(5).named(9, "pos").list(3, 3).i32(-1).i32(0).i32(0);
  b.named(10, "nbt").end().end();  // empty data
  const Bytes good = b.bytes;
  Bytes bad = good;
  // Dropping the last three bytes cuts inside the final block, so both readers must fail.
  bad.resize(bad.size() - 3);
  for (const Bytes& in : {good, bad}) {
    // Three limits: the default, six records plus 200 bytes, and room for three records, so a
    // failure on the bound must also match in its text.
    for (uint64_t limit : {kNbtMaxBuildBytes, 6 * sizeof(BlockRec) + 200, 3 * sizeof(BlockRec)}) {
      Parser records = Parser::over_bytes(in);
      Parser packed = Parser::over_bytes(in);
      records.set_build_limit(limit);
      packed.set_build_limit(limit);
      auto want = records.read_blocks(9);
      std::vector<PackedBlock> blocks;
      std::vector<NbtCompound> data;
      auto got = packed.read_blocks(9, blocks, data);
      // The packed form must succeed exactly when the record form does and, on failure, give the
      // same error.
      ASSERT_EQ(got.ok(), want.ok()) << limit;
      if (!want.ok()) {
        EXPECT_EQ(got.error(), want.error());
        continue;
      }
      ASSERT_EQ(blocks.size(), want->size());
      for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].state, (*want)[i].state);
        EXPECT_EQ(blocks[i].pos, (*want)[i].pos);
        // data is 0 for a block without data and is otherwise a 1-based index into the data
        // vector, hence the - 1 below.
        EXPECT_EQ(blocks[i].data != 0, (*want)[i].nbt.has_value());
        if (blocks[i].data != 0) {
          EXPECT_EQ(data[blocks[i].data - 1], *(*want)[i].nbt);
        }
      }
    }
  }
}

// index_document meets the first broken bound where the pre-pass meets it,
// records the entries of the upper compounds, and prices building the
// document exactly as the whole-document reader charges it.
TEST(NbtStream, DocumentIndexWalksAsThePrePass) {
  // Each document fails the pre-pass, and the index must fail with the pre-pass's very error.
  const Bytes broken[] = {nested_compounds(65),
                          nested_lists(600),
                          doc_with(9, [](NbtBytes& b) { b.list(1, -1); }),
                          doc_with(7, [](NbtBytes& b) { b.i32(33554433); }),
                          Bytes{10, 0},
                          Bytes{9, 0, 0}};
  for (const Bytes& doc : broken) {
    auto walked = assert_bounded(doc);
    auto indexed = index_document(doc, 2);
    ASSERT_FALSE(walked.ok());
    ASSERT_FALSE(indexed.ok());
    EXPECT_EQ(indexed.error(), walked.error());
  }
  NbtBytes b;
  // With depth 2, the entries of the root, Top and Mid are recorded in stream order. Low is
  // recorded as an entry of Mid but not opened, and compounds inside lists are not opened.
  b.root("Schematic");
  b.named(10, "Top").named(10, "Mid").named(3, "deep").i32(1);
  b.named(10, "Low").named(8, "hidden").str("x").end();  // a third level: not recorded
  b.end();
  b.named(7, "bytes").i32(3).u8(1).u8(2).u8(3);
  b.named(9, "list").list(10, 1).named(3, "in_list").i32(2).end();  // compounds in lists: not recorded
  b.named(8, "h\xC3\xA9").str("\xC0\x80 plain and \xFF");  // names and strings decoded before pricing
  b.end();
  b.named(11, "ints").i32(2).i32(5).i32(6);
  b.named(3, "Top").i32(9);  // a repeated name
  b.end();
  auto index = index_document(b.bytes, 2);
  ASSERT_TRUE(index.ok()) << index.error();
  std::vector<std::string> names;
  // Names are byte ranges, and copying them into strings lets the whole order be compared at once.
  for (const NbtEntryRef& e : index->entries) names.emplace_back(e.name.begin(), e.name.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Top", "Mid", "deep", "Low", "bytes", "list", "h\xC3\xA9",
                                             "ints", "Top"}));
  EXPECT_TRUE(index->entries[0].indexed);   // Top: its entries are recorded
  EXPECT_TRUE(index->entries[1].indexed);   // Mid
  EXPECT_FALSE(index->entries[3].indexed);  // Low lies three levels down
  // Parents are indexes into entries: deep sits in Mid (entry 1), bytes in Top (entry 0), and the
  // second Top sits directly in the root.
  EXPECT_EQ(index->entries[2].parent, 1u);
  EXPECT_EQ(index->entries[4].parent, 0u);
  EXPECT_EQ(index->entries[8].parent, kNbtRootCompound);
  // The payload of "bytes" spans its 4-byte count and its three bytes, 7 in all.
  EXPECT_EQ(index->entries[4].payload.size(), 7u);
  // build_bytes is the exact price: read_nbt succeeds with it as the limit and fails one byte
  // below.
  EXPECT_TRUE(read_nbt(b.bytes, kNbtMaxSequence, index->build_bytes).ok());
  EXPECT_FALSE(read_nbt(b.bytes, kNbtMaxSequence, index->build_bytes - 1).ok());
}

}  // namespace
}  // namespace brindlex
