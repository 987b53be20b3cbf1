/*
 * Tests reading JSON text three ways: into a typed record through a schema, into a dynamic tree,
 * and as a bare count of values. A schema lists fields in order, each with a presence kind and a
 * lambda that reads that field's value from the cursor into the record. The same schema accepts
 * the object form, where keys come in any order and unknown keys are skipped, and the array form,
 * where elements are matched to fields by position. Errors are compared as exact texts ending in a
 * 1-based line and column. The later tests cover the nesting limit, integer ranges, whether
 * counting agrees with the tree, and allocation failure partway through a read.
 */
#include "platform/json_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>

#include "alloc_fault.h"

namespace brindlex {
namespace {

// The record that sample_schema fills. Its four fields cover one required string, one required
// u32, one defaulted list and one optional value, so every FieldPresence kind is exercised.
struct Sample {
  std::string name;
  uint32_t count = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
};

const RecordSchema<Sample>& sample_schema() {
  // Built once, on the first call, by an immediately invoked lambda, so all tests share one
  // schema. The order of the field calls below is the element order that the array form expects.
  static const RecordSchema<Sample> schema = [] {
    // "Sample" is the name that errors print, as in "expected struct Sample".
    RecordSchema<Sample> s("Sample");
    s.field("name", FieldPresence::Required, [](JsonCursor& c, Sample& r) { return c.read_string(r.name); });
    s.field("count", FieldPresence::Required, [](JsonCursor& c, Sample& r) { return read_u32(c, r.count); });
    // A defaulted field may be missing from an object; tags then keeps its empty vector.
    s.field("tags", FieldPresence::Defaulted, [](JsonCursor& c, Sample& r) {
      return read_sequence(c, r.tags, [](JsonCursor& c2, std::string& t) { return c2.read_string(t); });
    });
    // read_nullable leaves note empty for a JSON null, as the array case with null shows.
    s.field("note", FieldPresence::Optional, [](JsonCursor& c, Sample& r) {
      return read_nullable(c, r.note, [](JsonCursor& c2, std::string& t) { return c2.read_string(t); });
    });
    return s;
  }();
  return schema;
}

// Returns "ok" on success, so each case in a table can hold a single expected string. On failure
// it returns the full message, including line and column.
std::string error_of(std::string_view text) {
  auto r = read_json_record(text, sample_schema());
  if (r.ok()) return "ok";
  return r.error().text();
}

TEST(JsonRecord, ReadsObjectFormIgnoringUnknownKeys) {
  auto r = read_json_record(
      R"({"extra": {"deep": [1, 2.5, null, true, "x"]}, "count": 7, "name": "a\u00e9\n", "tags": ["p", "q"]})",
      sample_schema());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->name, "a\xC3\xA9\n");
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(r->note.has_value());
}

TEST(JsonRecord, ReadsArrayFormInFieldOrder) {
  // The elements map to name, count, tags and note in the order the schema declares them.
  auto r = read_json_record(R"(["n", 3, ["t"], "hi"])", sample_schema());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r->note, "hi");
  auto with_null = read_json_record(R"(["n", 3, [], null])", sample_schema());
  ASSERT_TRUE(with_null.ok());
  EXPECT_FALSE(with_null->note.has_value());
}

TEST(JsonRecord, ErrorsCarryTheirOwnMessageLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions point at the first character of the offending value. For a duplicate they point at
  // its key, and for a missing field at the closing brace or bracket. Example: in {"name": "a",
  // "count": "7"} the opening quote of "7" is the 24th character.
  const Case cases[] = {
      // Record shape.
      {R"({"count": 1})", "missing field `name` at line 1 column 12"},
      {"{\n  \"name\": \"a\",\n  \"count\": 1,\n  \"name\": \"b\"\n}",
       "duplicate field `name` at line 4 column 3"},
      {R"({"name": 5, "count": 1})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "a", "count": "7"})", "invalid type: string \"7\", expected u32 at line 1 column 24"},
      {R"({"name": "a", "count": 1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
      {R"({"name": "a", "count": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {R"({"name": "a", "count": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"name": "a", "count": 1, "tags": {}})",
       "invalid type: map, expected a sequence at line 1 column 35"},
      {R"({"name": "a", "count": 1, "tags": [true]})",
       "invalid type: boolean `true`, expected a string at line 1 column 36"},
      {R"({"name": null, "count": 1})", "invalid type: null, expected a string at line 1 column 10"},
      {"\"just text\"", "invalid type: string \"just text\", expected struct Sample at line 1 column 1"},
      {"[[1]]", "invalid type: sequence, expected a string at line 1 column 2"},
      // Array form: a trailing defaulted field may be left out, an optional one may not.
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
      {R"(["a", 1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 8"},
      {R"(["a", 1, [], null, 9])",
       "invalid length 5, expected struct Sample with 4 elements at line 1 column 20"},
      // Syntax.
      {"", "unexpected end of input at line 1 column 1"},
      {R"({"name": "a", "count": 1)", "unexpected end of input in an object at line 1 column 25"},
      {R"({"name": "a" "count": 1})", "expected `,` or `}` in an object at line 1 column 14"},
      {R"({"name": "a", "count": 1,})", "trailing comma in an object at line 1 column 26"},
      {R"({"name" "a"})", "expected `:` after an object key at line 1 column 9"},
      {R"({name: "a"})", "expected a string key in an object at line 1 column 2"},
      {R"({"name": "a", "count": 1} x)", "unexpected text after the JSON value at line 1 column 27"},
      {"{\"name\": \"a\nb\", \"count\": 1}", "control character in a string at line 1 column 12"},
      {R"({"name": "\q", "count": 1})", "invalid escape sequence in a string at line 1 column 11"},
      {R"({"name": "\ud800", "count": 1})", "unpaired surrogate in a \\u escape at line 1 column 11"},
      {R"({"name": "\u12", "count": 1})", "invalid \\u escape in a string at line 1 column 11"},
      {"{\"name\": \"\xC3\x28\", \"count\": 1}", "invalid UTF-8 in a string at line 1 column 11"},
      {R"({"name": "a", "count": 01})", "expected `,` or `}` in an object at line 1 column 25"},
      {R"({"name": "a", "count": -})", "invalid number at line 1 column 24"},
      {R"({"name": "a", "count": tru})", "expected a JSON value at line 1 column 24"},
      {R"({"name": "abc)", "unterminated string at line 1 column 14"},
  };
  // Streaming c.text names the failing case when an expectation fails.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonRecord, FoundStringsAreCutShortInMessages) {
  // The count value is a string of 1000 x's. The message keeps only its first 64 characters,
  // followed by "...".
  std::string text = "{\"name\": \"a\", \"count\": \"" + std::string(1000, 'x') + "\"}";
  std::string err = error_of(text);
  EXPECT_EQ(err,
            "invalid type: string \"" + std::string(64, 'x') + "...\", expected u32 at line 1 column 24");
}

TEST(JsonRecord, NestingIsBounded) {
  // Deep nesting in a skipped unknown key, and in a dynamic value, stops at the limit.
  std::string deep = "{\"name\": \"a\", \"count\": 1, \"x\": " + std::string(100000, '[') + "}";
  // The prefix before the brackets is 31 characters long, so bracket k sits at column 31 + k. The
  // enclosing object is level 1, which makes bracket 128 the 129th level, at column 159.
  EXPECT_EQ(error_of(deep), "nesting deeper than 128 levels at line 1 column 159");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  auto value = read_json_value(objects);
  ASSERT_FALSE(value.ok());
  // Each "{\"a\":" is 5 characters long. The 129th brace therefore starts at column 5 × 128 + 1 =
  // 641.
  EXPECT_EQ(value.error().text(), "nesting deeper than 128 levels at line 1 column 641");
  // Exactly at the limit is fine.
  std::string at_limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(read_json_value(at_limit).ok());
  // With a limit of 1, the second bracket at column 2 is already too deep.
  auto tight = read_json_value("[[1]]", JsonLimits{1});
  ASSERT_FALSE(tight.ok());
  EXPECT_EQ(tight.error().text(), "nesting deeper than 1 levels at line 1 column 2");
}

TEST(JsonRecord, DynamicValues) {
  // This text mixes a u64 maximum, an exponent, a fraction, a surrogate pair and a key that
  // appears twice.
  auto v = read_json_value(
      R"( {"b": [1, -2, 18446744073709551615, 1e2, 0.5, "s\ud83d\ude00", false, null], "a": {}, "a": 3} )");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ((*v)["a"], 3);  // a repeated key keeps its last value
  const auto& b = (*v)["b"];
  EXPECT_EQ(b[0].get<uint64_t>(), 1u);
  EXPECT_EQ(b[1].get<int64_t>(), -2);
  EXPECT_EQ(b[2].get<uint64_t>(), 18446744073709551615u);
  EXPECT_DOUBLE_EQ(b[3].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(b[4].get<double>(), 0.5);
  EXPECT_EQ(b[5].get<std::string>(), "s\xF0\x9F\x98\x80");
  EXPECT_EQ(b[6], false);
  EXPECT_TRUE(b[7].is_null());
  // A 30-digit integer fits neither integer type but is still accepted. An exponent past the range
  // of double is refused.
  EXPECT_TRUE(read_json_value("123456789012345678901234567890").ok());
  auto huge = read_json_value("1e999");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(), "number out of range at line 1 column 1");
}

TEST(JsonRecord, SignedIntegers) {
  struct I {
    int32_t v = 0;
  };
  RecordSchema<I> schema("I");
  // read_i32 accepts exactly the int32_t range. One past INT32_MAX fails with the value quoted and
  // the column of the number.
  schema.field("v", FieldPresence::Required, [](JsonCursor& c, I& r) { return read_i32(c, r.v); });
  EXPECT_EQ(read_json_record(R"({"v": -2147483648})", schema)->v, INT32_MIN);
  EXPECT_EQ(read_json_record(R"({"v": 2147483647})", schema)->v, INT32_MAX);
  auto over = read_json_record(R"({"v": 2147483648})", schema);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "invalid value: integer `2147483648`, expected i32 at line 1 column 7");
}

TEST(JsonRecord, CountingValues) {
  // kAny means no limit on the count.
  constexpr size_t kAny = SIZE_MAX;
  struct Case {
    std::string text;
    size_t max;
    JsonCount count;
  };
  // A value is any node: an array or object counts once, and each element or member value counts
  // once. [1,2,3] is therefore 4 values. When max is reached, counting stops one value past it and
  // sets over_limit.
  const Case cases[] = {
      {"", kAny, {0, false}},
      {" 7 ", kAny, {1, false}},
      {R"({"a": [1, "x\"y", {}, []], "b": null})", kAny, {7, false}},
      {"[1,2,3]", 4, {4, false}},  // exactly at the limit
      {"[1,2,3]", 3, {4, true}},   // stops one value past it
      {"[0,0,0,0,0,0,0,0,0,0]", 2, {3, true}},
      // Up to the first error of the grammar: what a reader can take in too.
      {"[1, 2, x, 3, 4]", kAny, {3, false}},
      {"[\"\xff\", 1]", kAny, {2, false}},
      // Numbers are checked against the grammar only: a reader of records may
      // pass a number out of range and read on.
      {"[1e999, 2]", kAny, {3, false}},
      {"[[[[1]]]]", kAny, {5, false}},
  };
  for (const Case& c : cases) {
    // Counting stops at the first grammar error. The values read before that error are still
    // returned.
    JsonCount got = count_json_values(c.text, c.max);
    EXPECT_EQ(got.values, c.count.values) << c.text;
    EXPECT_EQ(got.over_limit, c.count.over_limit) << c.text;
  }
  // The nesting limit stops counting like any syntax error.
  EXPECT_EQ(count_json_values("[[[[1]]]]", kAny, JsonLimits{2}).values, 3u);
  // Long strings are counted without being copied, a million brackets
  // without a deep recursion.
  EXPECT_EQ(count_json_values("[\"" + std::string(1 << 20, 'a') + "\"]", kAny).values, 2u);
  EXPECT_EQ(count_json_values(std::string(1000000, '['), kAny).values, 129u);
}

TEST(JsonRecord, CountMatchesTheTreeRead) {
  // Counts a node for the value itself plus, recursively, every element or member of an array or
  // object.
  std::function<size_t(const nlohmann::json&)> nodes = [&](const nlohmann::json& v) {
    size_t n = 1;
    if (v.is_structured()) {
      for (const auto& e : v) n += nodes(e);
    }
    return n;
  };
  for (const char* text :
       {R"({"b": [1, -2, 1e2, "s", false, null], "a": {}})", R"([[], {}, [[{"k": 0}]]])", "\"only\""}) {
    auto value = read_json_value(text);
    ASSERT_TRUE(value.ok()) << text;
    EXPECT_EQ(count_json_values(text, SIZE_MAX).values, nodes(*value)) << text;
  }
  // A repeated key is counted each time it is met; the tree keeps one.
  EXPECT_EQ(count_json_values(R"({"a": 1, "a": 2})", SIZE_MAX).values, 3u);
}

// Memory running out anywhere while a tree is read frees what was read
// without allocating: the library's own destructor allocates, and an
// exception there would end the process.
TEST(JsonRecord, MemoryRunningOutWhileReadingEndsNothing) {
  // fail_each_allocation depends on the library's own allocator, so the test is skipped when a
  // sanitizer's allocator replaces it.
  if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  const std::string text =
      R"({"a": [{"b": [1, 2, {"c": "long enough to be allocated on its own"}]}, [[], {}]],
                              "d": {"e": {"f": [true, null, "g"]}}})";
  // The full tree, read with no failures, serves as the reference for the check after each run.
  auto whole = read_json_value(text);
  ASSERT_TRUE(whole.ok());
  uint64_t runs = testing::fail_each_allocation(
      [&] {
        // A whole text, and one cut short: what was read is freed either way.
        for (size_t cut : {size_t(0), size_t(1)}) {
          try {
            // A cut of 1 drops the final brace, so that read fails on syntax after it has
            // allocated part of the tree.
            auto read = read_json_value(std::string_view(text).substr(0, text.size() - cut));
            if (read) take_apart(*read);  // as every holder of a tree does
          } catch (const std::bad_alloc&) {
          }
        }
      },
      [&](uint64_t, bool) {
        // After each run, a fresh read of the same text must still succeed and give the same tree.
        // This shows a failed read leaves nothing behind that changes later reads.
        auto again = read_json_value(text);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *whole);
      });
  // Demanding more than 20 runs shows that the text allocates at enough points for the injected
  // failures to land throughout the read.
  EXPECT_GT(runs, 20u);
}

}  // namespace
}  // namespace brindlex
