/*
 * Checks the JSON helpers that parse request bodies and write replies. Reading refuses over-deep,
 * malformed or non-UTF-8 input with the reader's message while keeping each number's form. Writing
 * sorts keys and replaces bad bytes instead of throwing, and ordinary large bodies stay well under
 * the value limit. The last test fails allocations through the alloc_fault harness and checks that
 * freeing replied, written or parsed values needs no memory.
 */
#include "json_io.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "alloc_fault.h"
#include "reply.h"

namespace brindlex {
namespace {

TEST(JsonIo, DeepNestingIsAParseErrorNotACrash) {
  // A million unclosed brackets must end in an error with a message, not a crash. The 200000 open
  // objects below check the same through object members.
  std::string deep(1000000, '[');
  auto r = read_json_body(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(read_json_body(objects).ok());
}

TEST(JsonIo, NestingUpToTheLimitReads) {
  std::string ok = std::string(kJsonBodyMaxDepth, '[') + std::string(kJsonBodyMaxDepth, ']');
  EXPECT_TRUE(read_json_body(ok).ok());
  std::string over = std::string(kJsonBodyMaxDepth + 1, '[') + std::string(kJsonBodyMaxDepth + 1, ']');
  EXPECT_FALSE(read_json_body(over).ok());
}

TEST(JsonIo, NumbersKeepTheFormTheyWereWrittenIn) {
  // 18446744073709551615 is UINT64_MAX and stays unsigned, while one more fits no 64-bit integer
  // and becomes a float. -9223372036854775808 is INT64_MIN, and 5.0 and 1e2 stay floats although
  // their values are whole.
  auto v = read_json_body(R"({"u": 5, "n": -5, "f": 5.0, "e": 1e2, "big": 18446744073709551615,
                              "huge": 18446744073709551616, "neg": -9223372036854775808})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["n"].is_number_integer());
  EXPECT_FALSE((*v)["n"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_EQ((*v)["big"].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE((*v)["huge"].is_number_float());
  EXPECT_EQ((*v)["neg"].get<int64_t>(), INT64_MIN);
}

TEST(JsonIo, ErrorsCarryTheReadersText) {
  auto r = read_json_body("{\"a\": }");
  ASSERT_FALSE(r.ok());
  // The reader's message names the position, so it is passed on as is. Empty input and text after
  // a complete value are errors too.
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
  EXPECT_FALSE(read_json_body("").ok());
  EXPECT_FALSE(read_json_body("{} x").ok());
  EXPECT_FALSE(read_json_body("\"\xff\"").ok());  // strings must be UTF-8
}

TEST(JsonIo, WritingNeverThrowsAndSortsKeys) {
  JsonValue v = JsonValue::object();
  v["z"] = std::string("bad \xff\xfe byte");
  v["a"] = 1;
  std::string text = json_text(v);
  // Each of the bytes \xff and \xfe is written as the UTF-8 replacement character EF BF BD. "a"
  // comes before "z" although it was set second.
  EXPECT_EQ(text, "{\"a\":1,\"z\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\"}");
  EXPECT_EQ(json_text_pretty(JsonValue::object({{"k", 1}})), "{\n  \"k\": 1\n}");
}

TEST(JsonIo, MemberLookup) {
  JsonValue v = JsonValue::object({{"a", nullptr}});
  // A member holding null is found and points at a null value. A missing key or a non-object such
  // as an array gives nullptr.
  ASSERT_NE(json_member(v, "a"), nullptr);
  EXPECT_TRUE(json_member(v, "a")->is_null());
  EXPECT_EQ(json_member(v, "b"), nullptr);
  EXPECT_EQ(json_member(JsonValue::array({1}), "a"), nullptr);
}

TEST(JsonIo, BodiesAreReadAheadOrFromTheirText) {
  const JsonBody from_text(std::string(R"({"a": 1})"));
  ASSERT_TRUE(from_text.ok());
  EXPECT_EQ(from_text.value()["a"], 1);
  const JsonBody ahead(read_json_body("[2]"));
  // A JsonBody made from text parses it on construction, and a broken one keeps the same error
  // read_json_body gives.
  EXPECT_EQ(ahead.value_or_empty(), JsonValue::array({2}));
  const JsonBody broken("{\"a\": }");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), read_json_body("{\"a\": }").error());
  EXPECT_EQ(broken.value_or_empty(), JsonValue::object());  // lenient routes see no members
}

// The value limit leaves room for the largest bodies clients have reason to
// send.
TEST(JsonIo, LargeOrdinaryBodiesFitTheValueLimit) {
  std::string batch = "[";
  for (int i = 0; i < 4096; ++i) {
    std::string entries;
    for (int e = 0; e < 16; ++e)
      entries += fmt::format(R"({}{{"id":"minecraft:block_{}","weight":{}}})", e ? "," : "", e, e + 1);
    batch += fmt::format(
        R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"mix","arguments":{{)"
        R"("box":[0,0,0,15,15,15],"entries":[{}],"mode":"clumpy","scale":4,"seed":{}}}}}}})",
        i ? "," : "", i, entries, i);
  }
  batch += "]";
  std::string dump = R"({"format":"brindlex-registry","format_version":1,"blocks":[)";
  for (int i = 0; i < 30000; ++i) {
    dump += fmt::format(
        R"({}{{"id":"mod{}:block_{}","properties":[{{"name":"facing","values":["north","south","east","west"],)"
        R"("default":"north"}},{{"name":"powered","values":["true","false"]}}]}})",
        i ? "," : "", i % 300, i);
  }
  dump += "]}";
  for (const std::string* body : {&batch, &dump}) {
    // Each body, 4096 tool calls of 16 entries or a 30000-block registry dump, must count under
    // half of kJsonBodyMaxValues.
    JsonCount counted = count_json_values(*body, kJsonBodyMaxValues);
    EXPECT_FALSE(counted.over_limit);
    EXPECT_LT(counted.values, kJsonBodyMaxValues / 2) << body->substr(0, 60);
  }
}

// The library's destructor flattens nested containers onto a stack it
// allocates, inside a noexcept destructor: memory running out there ends
// the process. A reply's value, a value written for a reply, and a parsed
// request body are taken apart from the leaves up instead, so that freeing
// them allocates nothing, whichever allocation fails on the way.
TEST(JsonIo, FreeingARepliedOrParsedValueAllocatesNothing) {
  // The fault harness works only with the test's own allocator, so under a sanitizer the test is
  // skipped.
  if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  const std::string text = R"({"a":[{"b":[1,"two",{"c":[[],{},[[3]]]}]},"s"],"d":{"e":{"f":[4,5]}},"g":"h"})";
  const JsonValue want = read_json_body(text).value();
  const std::string want_text = json_text(want);
  enum Road { Reply, Text, Body };
  for (Road road : {Reply, Text, Body}) {
    SCOPED_TRACE(int(road));
    std::string written;
    uint64_t runs = testing::fail_each_allocation(
        [&] {
          std::optional<JsonValue> value;
          std::optional<JsonBody> body;
          {
            // The input is prepared with counting off, so building the copy or the parsed body is
            // not among the allocations made to fail.
            testing::AllocCounting off(false);
            written.clear();
            if (road == Body) {
              body.emplace(text);
            } else {
              value = want;
            }
          }
          // A bad_alloc while writing is caught. What matters is that the resets below free value
          // and body without allocating.
          try {
            if (road == Reply) written = HttpResponse::json(200, std::move(*value)).body;
            if (road == Text) written = json_text(std::move(*value));
          } catch (const std::bad_alloc&) {
          }
          value.reset();
          body.reset();
        },
        [&](uint64_t n, bool fired) {
          // When no failure fired, the written text must match the expected text. The Body road
          // writes nothing, so it is not compared.
          if (!fired && road != Body) {
            EXPECT_EQ(written, want_text) << "allocation " << n;
          }
        });
    EXPECT_GE(runs, 1u);
  }
  // As deep as a body may nest, and an empty value: taken apart whole.
  std::string deep =
      std::string(kJsonBodyMaxDepth - 2, '[') + "{\"k\":[1]}" + std::string(kJsonBodyMaxDepth - 2, ']');
  // kJsonBodyMaxDepth - 2 arrays plus the object and its inner array make exactly
  // kJsonBodyMaxDepth levels. take_apart leaves this array empty and the scalar 7 unchanged.
  JsonValue nested = read_json_body(deep).value();
  take_apart(nested);
  EXPECT_EQ(nested, JsonValue::array());
  JsonValue scalar = 7;
  take_apart(scalar);
  EXPECT_EQ(scalar, 7);
}

}  // namespace
}  // namespace brindlex
