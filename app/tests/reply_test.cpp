/*
 * Checks the HTTP reply helpers: turning a CoreError into a JSON error response, the HttpResponse
 * constructors, percent-decoding URL text, and splitting a query string into a map. The expected
 * bodies show sorted JSON keys and U+FFFD in place of invalid UTF-8.
 */
#include "reply.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(Reply, ErrorResponseShapes) {
  HttpResponse unknown = error_response(
      CoreError::unknown_block("minecraft:stnoe", {{"minecraft:stone", 2}, {"minecraft:stonecutter", 5}}));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.content_type, "application/json");
  EXPECT_EQ(
      unknown.body,
      R"({"code":"unknown_block","error":"unknown block minecraft:stnoe","ok":false,)"
      R"("suggestions":[{"distance":2,"id":"minecraft:stone"},{"distance":5,"id":"minecraft:stonecutter"}]})");
  EXPECT_EQ(
      error_response(CoreError::no_block_list()).body,
      R"({"code":"no_block_list","error":"no block list is loaded. Download the vanilla client or add a mod )"
      R"(jar first","ok":false})");
  // Unlike the two errors above, this body carries no "code" field.
  EXPECT_EQ(error_response(CoreError::nothing_to_undo()).body, R"({"error":"nothing to undo","ok":false})");
  EXPECT_EQ(error_response(CoreError::msg("x")).status, 400);
}

TEST(Reply, Constructors) {
  EXPECT_EQ(HttpResponse::empty(204), (HttpResponse{204, "text/plain", "", {}}));
  EXPECT_EQ(HttpResponse::bytes(200, "image/png", std::vector<uint8_t>{0x89, 'P'}).body, "\x89P");
  // The keys come out sorted, and the lone byte 0xFF, not valid UTF-8, becomes EF BF BD.
  EXPECT_EQ(HttpResponse::json(201, JsonValue::object({{"b", 1}, {"a", "\xff"}})).body,
            "{\"a\":\"\xEF\xBF\xBD\",\"b\":1}");
  EXPECT_EQ(error_reply(503, "busy").body, R"({"error":"busy","ok":false})");
}

TEST(Reply, UrlDecoding) {
  // A "%" not followed by two hex digits stays literal, so "%%41" keeps the first "%" and decodes
  // the rest to "A".
  const std::pair<const char*, const char*> cases[] = {
      {"a+b%20c", "a b c"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},                             // one maximal ill-formed subpart
      {"%F0%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // each byte its own
      {"%%41", "%A"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(urlencoding_decode(in), want) << in;
}

TEST(Reply, QueryMap) {
  using Map = std::map<std::string, std::string>;
  // A later duplicate key wins, empty pieces are skipped, a piece without "=" gets an empty value,
  // and only the first "=" splits. Decoding comes after splitting, so "%26" and "%3D" never split
  // anything.
  EXPECT_EQ(query_map("a=1&a=2"), (Map{{"a", "2"}}));
  EXPECT_EQ(query_map("&&x"), (Map{{"x", ""}}));
  EXPECT_EQ(query_map("=v"), (Map{{"", "v"}}));
  EXPECT_EQ(query_map("k=a=b"), (Map{{"k", "a=b"}}));
  EXPECT_EQ(query_map("k=%26"), (Map{{"k", "&"}}));
  EXPECT_EQ(query_map("na%3Dme=castle.schem&b"), (Map{{"b", ""}, {"na=me", "castle.schem"}}));
  EXPECT_EQ(query_map(""), Map{});
}

}  // namespace
}  // namespace brindlex
