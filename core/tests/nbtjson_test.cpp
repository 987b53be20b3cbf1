/*
 * Tests the tagged JSON form of NBT, in which each value is an object with its type name in t and
 * its payload in v. json_to_nbt reads this form leniently, turning numbers of the wrong kind into
 * 0 and wrapping or saturating as each case shows. It refuses shapes and sizes the binary writers
 * could not write back, and nbt_to_json and compound_to_json write the form. Compounds and lists
 * have separate depth limits, checked at their edge, and accepted values are shown to survive a
 * gzip file round trip.
 */
#include "nbtjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nbtfile.h"

namespace brindlex {
namespace {

// Parses JSON text for the cases.
JsonValue J(const char* text) { return JsonValue::parse(text); }

// An int takes only JSON integers, so 3.7, 1.0, 1e2 and "5" all become 0. Integers too wide for
// the type wrap modulo its width, for example 4294967297 - 2^32 = 1 and 70000 - 65536 = 4464,
// while a long outside int64 becomes 0. Floats overflow to infinity, wrong kinds give 0 or the
// empty string, extra keys are ignored, and byte arrays wrap each entry and zero non-integers.
TEST(NbtJson, ReadsByTheIntegerAndFloatRules) {
  struct Case {
    const char* json;
    NbtValue want;
  };
  const Case cases[] = {
      {R"({"t": "int", "v": 3.7})", int32_t{0}},
      {R"({"t": "int", "v": 1.0})", int32_t{0}},
      {R"({"t": "int", "v": 1e2})", int32_t{0}},
      {R"({"t": "int", "v": "5"})", int32_t{0}},
      {R"({"t": "int", "v": 4294967297})", int32_t{1}},
      {R"({"t": "int", "v": -2147483649})", int32_t{2147483647}},
      {R"({"t": "byte", "v": 200})", int8_t{-56}},
      {R"({"t": "short", "v": 70000})", int16_t{4464}},
      {R"({"t": "long", "v": 9223372036854775807})", int64_t{INT64_MAX}},
      {R"({"t": "long", "v": -9223372036854775808})", int64_t{INT64_MIN}},
      {R"({"t": "long", "v": 9223372036854775808})", int64_t{0}},
      {R"({"t": "long", "v": 99999999999999999999999})", int64_t{0}},
      {R"({"t": "long", "v": null})", int64_t{0}},
      {R"({"t": "float", "v": 1})", 1.0f},
      {R"({"t": "float", "v": null})", 0.0f},
      {R"({"t": "float", "v": 1e300})", std::numeric_limits<float>::infinity()},
      {R"({"t": "float", "v": -1e39})", -std::numeric_limits<float>::infinity()},
      {R"({"t": "float", "v": 3.4028235e38})", std::numeric_limits<float>::max()},
      {R"({"t": "double", "v": 18446744073709551615})", 18446744073709551615.0},
      {R"({"t": "double", "v": true})", 0.0},
      {R"({"t": "string", "v": 5})", ""},
      {R"({"t": "string", "v": "hé", "extra": 1})", "hé"},
      {R"({"t": "list", "v": []})", NbtList{}},
      {R"({"t": "byte_array", "v": [255, -129, "x", 1.5]})", std::vector<int8_t>{-1, 127, 0, 0}},
      {R"({"t": "int_array", "v": [4294967297, -1]})", std::vector<int32_t>{1, -1}},
      {R"({"t": "long_array", "v": [4294967296, -1]})", std::vector<int64_t>{4294967296LL, -1}},
      {R"({"t": "compound", "v": {"b": {"t": "byte", "v": 1}, "a": {"t": "list", "v": [{"t": "int", "v": 2}]}}})",
       NbtCompound{{"a", NbtList{int32_t{2}}}, {"b", int8_t{1}}}},
  };
  for (const auto& c : cases) {
    auto r = json_to_nbt(J(c.json));
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.json;
  }
}

// Floats are written as the exact double value of the float, non-finite numbers as null, and
// compound keys in sorted order.
TEST(NbtJson, Writes) {
  struct Case {
    NbtValue value;
    const char* json;
  };
  const Case cases[] = {
      {int8_t{-56}, R"({"t":"byte","v":-56})"},
      {int64_t{INT64_MAX}, R"({"t":"long","v":9223372036854775807})"},
      {0.1f, R"({"t":"float","v":0.10000000149011612})"},
      {std::numeric_limits<float>::infinity(), R"({"t":"float","v":null})"},
      {std::nan(""), R"({"t":"double","v":null})"},
      {std::vector<int64_t>{4294967296LL, -1}, R"({"t":"long_array","v":[4294967296,-1]})"},
      {std::vector<int8_t>{-1}, R"({"t":"byte_array","v":[-1]})"},
      {NbtList{}, R"({"t":"list","v":[]})"},
      {NbtCompound{{"b", "x"}, {"a", int16_t{1}}},
       R"({"t":"compound","v":{"a":{"t":"short","v":1},"b":{"t":"string","v":"x"}}})"},
      // Text that is not valid UTF-8 is shown with U+FFFD rather than making the JSON unwritable.
      {std::string("a\xFF"), R"({"t":"string","v":"a�"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(nbt_to_json(c.value).dump(), c.json);
  // tagged wraps a type name and a payload into the t/v object.
  EXPECT_EQ(tagged("int", 5).dump(), R"({"t":"int","v":5})");
}

// A compound with extreme integers, negative zero, a NUL in a string and nested lists reads back
// equal both from the in-memory JSON and after dumping and reparsing.
TEST(NbtJson, CompoundsRoundTrip) {
  const NbtCompound c{
      {"id", "minecraft:chest"},
      {"Items", NbtList{NbtCompound{{"Slot", int8_t{3}}, {"Count", int32_t{64}}, {"f", 0.25f}}}},
      {"longs", std::vector<int64_t>{INT64_MIN, INT64_MAX}},
      {"ints", std::vector<int32_t>{INT32_MIN}},
      {"bytes", std::vector<int8_t>{-128, 127}},
      {"nested", NbtList{NbtList{int16_t{1}}, NbtList{}}},
      {"d", -0.0},
      {"nul", std::string("a\0b", 3)},
  };
  const JsonValue shown = compound_to_json(c);
  EXPECT_EQ(shown["t"], "compound");
  // json_to_compound takes the bare object inside v, not the tagged wrapper.
  auto back = json_to_compound(shown["v"]);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
  auto whole = json_to_nbt(JsonValue::parse(shown.dump()));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, NbtValue(c));
  // The tagged compound itself is not a bare compound.
  EXPECT_EQ(json_to_compound(shown).error(), CoreError::msg("nbt json must be an object with t and v"));
}

// A t that is not a string counts as missing, and v is checked before t is recognised, so an
// unknown type without v reports the missing v. Type names match exactly, with no case folding or
// trimming. Strings are measured after modified UTF-8 encoding, so 40000 NULs fail. The array
// limits of 4194304 longs and 8388608 ints are both 33554432 bytes.
TEST(NbtJson, Refusals) {
  const std::string long_text(65536, 'a');
  const std::string nul_text(40000, '\0');  // grows past 65535 bytes in modified UTF-8
  struct Case {
    JsonValue json;
    std::string error;
  };
  const Case cases[] = {
      {J("5"), "nbt json must be an object with t and v"},
      {J(R"({"v": 1})"), "nbt json is missing t"},
      {J(R"({"t": 1, "v": 1})"), "nbt json is missing t"},
      {J(R"({"t": "int"})"), "nbt json is missing v"},
      {J(R"({"t": "nope"})"), "nbt json is missing v"},
      {J(R"({"t": "Int", "v": 1})"), "unknown nbt type Int"},
      {J(R"({"t": " int", "v": 1})"), "unknown nbt type  int"},
      {J(R"({"t": "list", "v": {}})"), "nbt list must be an array"},
      {J(R"({"t": "int_array", "v": 1})"), "nbt array must be a list of numbers"},
      {J(R"({"t": "byte_array", "v": "x"})"), "nbt array must be a list of numbers"},
      {J(R"({"t": "long_array", "v": null})"), "nbt array must be a list of numbers"},
      {J(R"({"t": "compound", "v": []})"), "nbt compound must be an object"},
      {J(R"({"t": "list", "v": [{"t": "int", "v": 1}, {"t": "x", "v": 1}]})"), "unknown nbt type x"},
      // What the writers could not write back.
      {J(R"({"t": "list", "v": [{"t": "int", "v": 1}, {"t": "long", "v": 1}]})"),
       "nbt list elements must all have one type, found long after int"},
      {tagged("string", long_text), "nbt string is longer than 65535 bytes"},
      {tagged("string", nul_text), "nbt string is longer than 65535 bytes"},
      {tagged("compound", JsonValue{{long_text, tagged("int", 1)}}),
       "nbt compound key is longer than 65535 bytes"},
      {tagged("long_array", JsonValue(std::vector<int>(4194305, 0))),
       "nbt long_array of 4194305 entries is past the limit of 4194304"},
      {tagged("int_array", JsonValue(std::vector<int>(8388609, 0))),
       "nbt int_array of 8388609 entries is past the limit of 8388608"},
  };
  for (const auto& c : cases) {
    auto r = json_to_nbt(c.json);
    ASSERT_FALSE(r.ok()) << c.json.dump().substr(0, 80);
    EXPECT_EQ(r.error(), CoreError::msg(c.error)) << c.json.dump().substr(0, 80);
  }
  // The limits are inclusive: 65535 bytes and 4194304 entries pass.
  EXPECT_TRUE(json_to_nbt(tagged("string", std::string(65535, 'a'))).ok());
  EXPECT_TRUE(json_to_nbt(tagged("long_array", JsonValue(std::vector<int>(4194304, 0)))).ok());
  EXPECT_EQ(json_to_compound(J("[]")).error(), CoreError::msg("nbt compound must be an object"));
  EXPECT_EQ(int_list(J("{}")).error(), CoreError::msg("nbt array must be a list of numbers"));
  // int_list zeroes non-integers and keeps the low 32 bits, so 4294967295 becomes -1.
  EXPECT_EQ(int_list(J(R"([1, "2", 2.5, 4294967295])")).value(), (std::vector<int32_t>{1, 0, 0, -1}));
}

// Tagged values nested n levels deep, of compounds or of lists.
JsonValue nested(uint32_t n, bool lists) {
  // Starts from an int and wraps it n times, each level being either a one-element tagged list or
  // a compound with key c.
  JsonValue v = tagged("int", 1);
  for (uint32_t i = 0; i < n; ++i)
    v = lists ? tagged("list", JsonValue::array({v})) : tagged("compound", JsonValue{{"c", v}});
  return v;
}

// Compounds and lists have separate limits, kTaggedMaxCompoundDepth and kTaggedMaxDepth; each
// passes at its limit and fails one level past it.
TEST(NbtJson, NestingIsBoundedAtTheEdge) {
  EXPECT_TRUE(json_to_nbt(nested(kTaggedMaxCompoundDepth, false)).ok());
  EXPECT_EQ(json_to_nbt(nested(kTaggedMaxCompoundDepth + 1, false)).error(),
            CoreError::msg("nbt json is nested too deeply"));
  EXPECT_TRUE(json_to_nbt(nested(kTaggedMaxDepth, true)).ok());
  EXPECT_EQ(json_to_nbt(nested(kTaggedMaxDepth + 1, true)).error(),
            CoreError::msg("nbt json is nested too deeply"));
  // A bare compound is the same level as its tagged form.
  EXPECT_TRUE(json_to_compound(nested(kTaggedMaxCompoundDepth, false)["v"]).ok());
  // A bare compound taken from v counts as the same level as its tagged form, so the same limit
  // applies.
  EXPECT_FALSE(json_to_compound(nested(kTaggedMaxCompoundDepth + 1, false)["v"]).ok());
}

// Six wrapping compounds, the data key and the root add levels on top of the deepest accepted
// value, and the file reader must still return it unchanged.
TEST(NbtJson, AcceptedValuesStayReadableInAFile) {
  // The deepest values tagged JSON accepts, wrapped as deeply as a schematic
  // wraps block-entity data, still pass the stream parser's bounds.
  for (bool lists : {false, true}) {
    auto v = json_to_nbt(nested(lists ? kTaggedMaxDepth : kTaggedMaxCompoundDepth, lists));
    ASSERT_TRUE(v.ok());
    NbtValue wrapped = *v;
    for (int i = 0; i < 6; ++i) wrapped = NbtCompound{{"w", wrapped}};
    auto file = write_nbt_gzip(NbtCompound{{"data", wrapped}});
    ASSERT_TRUE(file.ok()) << file.error();
    auto back = read_nbt_document(*file);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->at("data"), wrapped);
  }
}

}  // namespace
}  // namespace brindlex
