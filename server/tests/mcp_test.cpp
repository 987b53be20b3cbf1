/*
 * Exercises the JSON-RPC endpoint `mcp_response` and its helpers by sending request text to a real
 * `App` and checking the reply, either byte for byte or after parsing it back. `answer` turns an
 * empty optional into "(none)", so the cases that expect no reply (notifications, messages without
 * an id) can be compared as plain strings. `call` wraps a single tools/call. `McpTest` gives each
 * test a fresh scratch folder and an `App` with the test catalogue and a one-block pack. The
 * `EveryTool` cases run in table order against one document, so later cases depend on what earlier
 * ones built.
 */
#include "mcp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "../../app/tests/app_fixture.h"
#include "platform/base64.h"

namespace brindlex::mcp {
namespace {

// The reply text, or "(none)" when there is nothing to answer.
std::string answer(App& app, std::string_view body) {
  // Uses the default reply limit. An empty optional means nothing is sent back at all, which is
  // not the same as an empty reply text.
  std::optional<std::string> reply = mcp_response(app, body);
  return reply ? *reply : "(none)";
}

// The arguments are spliced in as raw JSON and the tool name is not escaped, so callers pass JSON
// text such as "{}" or a million brackets. For example, ("undo", "{}") gives params
// {"name":"undo","arguments":{}}.
std::string call_body(std::string_view tool, std::string_view arguments) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", tool,
      arguments);
}

// The result of one tools/call; fails the test when the reply is not a
// success reply with a tool result.
JsonValue call(App& app, std::string_view tool, std::string_view arguments = "{}") {
  std::string reply = answer(app, call_body(tool, arguments));
  // With exceptions turned off, a reply that is not JSON (such as "(none)") parses to a discarded
  // value. That value fails the check below instead of aborting the test with a throw.
  JsonValue v = JsonValue::parse(reply, nullptr, false);
  EXPECT_TRUE(v.is_object() && v.contains("result")) << reply;
  // Returns an empty object so that the caller's own expectations fail, rather than the code
  // indexing a reply that has no result.
  if (!v.is_object() || !v.contains("result")) return JsonValue::object();
  // The id must come back as the 1 that `call_body` always sends.
  EXPECT_EQ(v["id"], 1);
  return v["result"];
}

// Reads the first content item. Every result checked here puts its text item first; `render_view`
// adds an image as the second item.
std::string text_of(const JsonValue& result) { return result["content"][0]["text"].get<std::string>(); }

// Members are built in declaration order, so `dir` exists before `make_app` reads its path.
class McpTest : public ::testing::Test {
 protected:
  // Relative export paths land under the scratch folder.
  void SetUp() override { ::setenv("XDG_DOCUMENTS_DIR", docs().c_str(), 1); }
  // Unsets the variable so it does not carry over into later tests in the same process.
  void TearDown() override { ::unsetenv("XDG_DOCUMENTS_DIR"); }
  // The export cases expect their files under this folder, for example docs()/builds/house.nbt.
  Path docs() const { return dir.path() / "docs"; }

  test::TempDir dir;
  // Each test gets its own document and history, so revision and block counts start at zero.
  App app = make_app(dir.path());

 private:
  // The test catalogue, and a pack of one red block for the appearance tools.
  static App make_app(const Path& path) {
    // Supplies the catalogue that the block ids in these tests (stone, dirt, chest, sand) are
    // looked up in.
    App made = test::test_app(path);
    // Rgb{200,10,10} is why `match_colors` for [200,10,10] expects red_block at distance 0.0 with
    // hex #c80a0a (200 is c8, 10 is 0a).
    made.pack = test::one_block_pack(Rgb{200, 10, 10});
    return made;
  }
};

// Replies are compared as text, so key order counts: object keys are written sorted, and an id of
// {"z":1,"a":[1,{}]} comes back as {"a":[1,{}],"z":1}.
TEST_F(McpTest, ExactReplies) {
  // The brand name is spliced into the serverInfo of each initialize expectation.
  std::string name = App::brand_name();
  struct Case {
    std::string_view body;
    std::string reply;
  };
  // The cases pin down these rules. A missing "jsonrpc" is still answered. A missing id means no
  // reply, but an id of null is answered. A string protocolVersion is echoed even when empty,
  // while a non-string one falls back to the default. Every method starting with "notifications/"
  // goes unanswered, but "notification/x" is an unknown method. Trailing text or invalid UTF-8 is
  // a parse error. A missing or non-string method reports an empty name.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"( {"method":"ping","id":1} )", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "(none)"},
      {R"({"jsonrpc":"2.0","method":"ping","id":null})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      // Ids of every JSON type come back as sent.
      {R"({"method":"ping","id":"a\u00e9"})", "{\"id\":\"a\xc3\xa9\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {R"({"method":"ping","id":-7})", R"({"id":-7,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":18446744073709551615})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":2.5})", R"({"id":2.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":true})", R"({"id":true,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":{"z":1,"a":[1,{}]}})",
       R"({"id":{"a":[1,{}],"z":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":[]})", R"({"id":[],"jsonrpc":"2.0","result":{}})"},
      // initialize, with and without a protocol version.
      {R"({"id":1,"method":"initialize"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":")" +
           name + R"(","version":"1.0.0"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
       R"("protocolVersion":"2099-01-01","serverInfo":{"name":")" +
           name + R"(","version":"1.0.0"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":""}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
       R"("protocolVersion":"","serverInfo":{"name":")" +
           name + R"(","version":"1.0.0"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":7}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":")" +
           name + R"(","version":"1.0.0"}}})"},
      // Notifications are never answered, also with an id.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "(none)"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","id":4})", "(none)"},
      {R"({"method":"notifications/","id":4})", "(none)"},
      {R"([{"method":"notifications/initialized"},{"method":"ping"}])", "(none)"},
      // Parse errors.
      {"", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"not json", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"} {})",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      // Invalid requests.
      {"[]", R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {" [ ] ", R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {"3", R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {"\"ping\"", R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {"null", R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      // A mixed batch: answers in element order, nothing for notifications.
      {R"([1,{"method":"ping","id":1},{"method":"ping"},[],{"method":"x","id":"b"}])",
       R"([{"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"},)"
       R"({"id":1,"jsonrpc":"2.0","result":{}},)"
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"},)"
       R"({"error":{"code":-32601,"message":"unknown method x"},"id":"b","jsonrpc":"2.0"}])"},
      // Unknown methods.
      {R"({"method":"tools/CALL","id":5})",
       R"({"error":{"code":-32601,"message":"unknown method tools/CALL"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5})", R"({"error":{"code":-32601,"message":"unknown method "},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":7})",
       R"({"error":{"code":-32601,"message":"unknown method "},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"notification/x"})",
       R"({"error":{"code":-32601,"message":"unknown method notification/x"},"id":5,"jsonrpc":"2.0"})"},
      // Tool calls: without params the empty name reaches the executor.
      {R"({"id":2,"method":"tools/call"})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool ","type":"text"}],"isError":true}})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"Undo"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool Undo","type":"text"}],)"
       R"("isError":true}})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"undo","arguments":null}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"nothing to undo","type":"text"}],)"
       R"("isError":true}})"},
  };
  // The body is printed on failure, so a broken case can be found in the table.
  for (const Case& c : cases) EXPECT_EQ(answer(app, c.body), c.reply) << c.body;
}

// An id-less tools/call, a notification carrying tool params, and a batch holding only an id-less
// call must all produce no reply.
TEST_F(McpTest, IdlessToolCallRunsNothing) {
  for (
      std::string_view body :
      {R"({"method":"tools/call","params":{"name":"place_block","arguments":{"x":0,"y":0,"z":0,"id":"stone"}}})",
       R"({"method":"notifications/x","id":1,"params":{"name":"place_block","arguments":{"x":0,"y":0,"z":0,"id":"stone"}}})",
       R"([{"method":"tools/call","params":{"name":"place_block","arguments":{"x":0,"y":0,"z":0,"id":"stone"}}}])"}) {
    EXPECT_EQ(answer(app, body), "(none)");
  }
  // Revision 0 and an empty store show that the place_block never ran, not just that its answer
  // was dropped.
  EXPECT_EQ(app.document.revision(), 0u);
  EXPECT_EQ(app.document.volume.store.count(), 0u);
}

// The elements of a batch run one after another on the same document.
TEST_F(McpTest, BatchRunsInOrder) {
  std::string reply = answer(
      app,
      R"([{"id":1,"method":"tools/call","params":{"name":"place_block","arguments":{"x":0,"y":0,"z":0,"id":"stone"}}},)"
      R"({"id":2,"method":"tools/call","params":{"name":"undo"}},)"
      R"({"id":3,"method":"tools/call","params":{"name":"undo"}},)"
      R"({"id":4,"method":"tools/call","params":{"name":"redo"}}])");
  // The reply is expected to be valid JSON here, so parsing throws if the batch reply is
  // malformed.
  JsonValue v = JsonValue::parse(reply);
  ASSERT_EQ(v.size(), 4u);
  // The place makes 1 block and the first undo brings the count back to 0. The second undo then
  // fails because the history is empty, and redo restores the block, giving 1.
  EXPECT_EQ(JsonValue::parse(text_of(v[0]["result"]))["blockCount"], 1);
  EXPECT_EQ(JsonValue::parse(text_of(v[1]["result"]))["blockCount"], 0);
  EXPECT_EQ(text_of(v[2]["result"]), "nothing to undo");
  EXPECT_EQ(v[2]["result"]["isError"], true);
  EXPECT_EQ(JsonValue::parse(text_of(v[3]["result"]))["blockCount"], 1);
  // Answer i carries id i+1, so the order of the reply follows the order of the request.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(v[i]["id"], i + 1);
}

// Once the answers of a batch reach the reply limit, the messages after them
// are not carried out: each that would be answered gets the error with its
// id (a message that is not an object with id null), notifications get
// nothing, and the answers before stay as they were.
TEST_F(McpTest, BatchStopsAtTheReplyLimit) {
  // Has a string id, so its error answer must echo "p".
  const std::string place =
      R"({"id":"p","method":"tools/call","params":{"name":"place_block","arguments":{"x":0,"y":0,"z":0,"id":"stone"}}})";
  // The batch holds a ping, the place, a notification, a bare 7 and a tools/list with an object
  // id, so it covers each kind of message that follows the limit.
  const std::string batch = R"([{"id":1,"method":"ping"},)" + place +
                            R"(,{"method":"notifications/x"},7,{"id":{"k":[2]},"method":"tools/list"}])";
  const std::string too_large =
      R"("error":{"code":-32001,"message":"the reply to this batch would be too large (over 30 bytes); this )"
      R"(message was not carried out, send it again in another request"})";
  // The ping's answer alone, {"id":1,"jsonrpc":"2.0","result":{}}, is 36 bytes, already over the
  // 30-byte limit. So every later message that would be answered gets error -32001 with its own
  // id, and the notification gets nothing.
  auto reply = mcp_response(app, batch, 30);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"([{"id":1,"jsonrpc":"2.0","result":{}},{)" + too_large +
                        R"(,"id":"p","jsonrpc":"2.0"},{)" + too_large + R"(,"id":null,"jsonrpc":"2.0"},{)" +
                        too_large + R"(,"id":{"k":[2]},"jsonrpc":"2.0"}])");
  EXPECT_EQ(app.document.volume.store.count(), 0u);  // the place did not run

  // The message whose answer crosses the limit is answered whole: a reply is
  // bounded by the limit plus one answer.
  reply = mcp_response(app, "[" + place + "," + place + "]", 10);
  ASSERT_TRUE(reply);
  JsonValue v = JsonValue::parse(*reply);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["result"]["isError"], false);
  EXPECT_EQ(v[1]["error"]["code"], kReplyTooLarge);
  // One block: the first place ran and the refused second one did not.
  EXPECT_EQ(app.document.volume.store.count(), 1u);
  // Under the limit every message runs.
  reply = mcp_response(app, "[" + place + "," + place + "]");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("error"), std::string::npos) << *reply;
}

TEST_F(McpTest, BatchLengthIsBounded) {
  // Builds n pings with ids 0 to n-1, putting a comma before every element except the first.
  auto batch = [](size_t n) {
    std::string body = "[";
    for (size_t i = 0; i < n; ++i) body += fmt::format(R"({}{{"id":{},"method":"ping"}})", i ? "," : "", i);
    return body + "]";
  };
  // A batch of exactly kMaxBatch messages gets one answer per message.
  JsonValue full = JsonValue::parse(answer(app, batch(kMaxBatch)));
  EXPECT_EQ(full.size(), kMaxBatch);
  // One message more rejects the whole batch with a single error of id null, and nothing in it is
  // answered. The message text shows the bound as 4096.
  EXPECT_EQ(answer(app, batch(kMaxBatch + 1)),
            R"({"error":{"code":-32600,"message":"invalid request: a batch holds at most 4096 messages"},)"
            R"("id":null,"jsonrpc":"2.0"})");
}

// A million brackets in the id or the arguments is a parse error, never a
// deep recursion anywhere.
TEST_F(McpTest, DeepNestingIsAParseError) {
  // The id is null even when the nesting sits inside the id, because the id could not be read.
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";
  // A million levels of nesting is tried in four places: inside the id, as tool arguments, as the
  // whole body, and as unclosed braces.
  std::string open(1000000, '['), close(1000000, ']');
  EXPECT_EQ(answer(app, R"({"method":"ping","id":)" + open + close + "}"), parse_error);
  EXPECT_EQ(answer(app, call_body("fill", open + close)), parse_error);
  EXPECT_EQ(answer(app, open + close), parse_error);
  EXPECT_EQ(answer(app, std::string(1000000, '{')), parse_error);
  // Within the reader's limit an id is echoed whole.
  std::string nested = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(answer(app, R"({"method":"ping","id":)" + nested + "}"),
            R"({"id":)" + nested + R"(,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpTest, ToolResults) {
  // A result with only text still has one content item, and `isError` is false.
  ToolOutput text_only{"done", std::nullopt};
  EXPECT_EQ(json_text(tool_ok(text_only)), R"({"content":[{"text":"done","type":"text"}],"isError":false})");
  // A default `ToolOutput` still yields a text item, with empty text.
  EXPECT_EQ(json_text(tool_ok(ToolOutput{})), R"({"content":[{"text":"","type":"text"}],"isError":false})");
  // The image item follows the text item. Its data is these five bytes in Base64, which takes 8
  // characters with padding, and its mimeType is always image/png here.
  ToolOutput with_image{"pic", std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0xff}};
  EXPECT_EQ(
      json_text(tool_ok(with_image)),
      R"({"content":[{"text":"pic","type":"text"},{"data":"iVBOR/8=","mimeType":"image/png","type":"image"}],)"
      R"("isError":false})");

  struct Case {
    CoreError error;
    std::string text;
  };
  // Each error becomes a single text item. The suggestions of `unknown_block` are joined with ", "
  // and their numbers dropped; with no suggestions the text ends in "Closest ids: ".
  const Case cases[] = {
      {CoreError::unknown_block("stonee", {{"minecraft:stone", 1}, {"minecraft:stonecutter", 5}}),
       "unknown block stonee. Closest ids: minecraft:stone, minecraft:stonecutter"},
      {CoreError::unknown_block("q", {}), "unknown block q. Closest ids: "},
      {CoreError::nothing_to_undo(), "nothing to undo"},
      {CoreError::position_outside(1, -2, 3), "position 1,-2,3 is outside the build"},
      {CoreError::io("disk full"), "io error: disk full"},
  };
  for (const Case& c : cases) {
    // The expected result is built as JSON, so this comparison is structural rather than byte for
    // byte.
    JsonValue expected = JsonValue::object();
    expected["content"] = JsonValue::array({JsonValue{{"text", c.text}, {"type", "text"}}});
    expected["isError"] = true;
    EXPECT_EQ(tool_err(c.error), expected) << c.text;
  }
}

TEST_F(McpTest, NothingThrownInsideAToolEscapes) {
  // A `std::exception` thrown by the tool becomes an error result whose text names the tool and
  // ends with the exception's message.
  JsonValue thrown =
      guarded_tool_result("fill", []() -> Result<ToolOutput> { throw std::length_error("too long"); });
  EXPECT_EQ(
      json_text(thrown),
      R"({"content":[{"text":"the tool fill failed unexpectedly: too long","type":"text"}],"isError":true})");
  // A thrown value that is not a `std::exception` gets the same text, but with no detail after it.
  JsonValue odd = guarded_tool_result("fill", []() -> Result<ToolOutput> { throw 7; });
  EXPECT_EQ(text_of(odd), "the tool fill failed unexpectedly");
  EXPECT_EQ(odd["isError"], true);
  // A normal result passes through unchanged, with `isError` false.
  JsonValue fine = guarded_tool_result("x", [] {
    return Result<ToolOutput>(ToolOutput{"ok", std::nullopt});
  });
  EXPECT_EQ(fine["isError"], false);
}

// Texts read from files (block ids of a jar or a registry dump) may hold
// invalid UTF-8; it is replaced in the reply instead of failing it.
TEST_F(McpTest, InvalidUtf8InToolTextsIsReplaced) {
  // The byte sequences in this id and in the property key and value below are not valid UTF-8.
  std::string bad = "minecraft:st\xff\xfeone";
  // Registers the bad id together with a property whose key and value are also invalid, so both
  // ids and property texts reach the tool output.
  app.registry.blocks[bad] = BlockDef{bad, {{"k\xc0", {"v\xe2\x82"}}}, {{"k\xc0", "v\xe2\x82"}}};
  // Each of these tools writes registry or document texts into its reply.
  for (std::string_view tool : {"list_blocks", "get_palette", "material_list", "read_region"}) {
    // `get_palette` reports what is in the document, so a valid block is placed first (its result
    // must be JSON) and then the bad state is set straight through the volume, past the tool's
    // checks. The tools after it in the loop also see that block.
    if (tool == "get_palette") {
      ASSERT_EQ(text_of(call(app, "place_block", R"({"x":1,"y":1,"z":1,"id":"stone"})")).substr(0, 1), "{");
      app.document.volume.set_block(Pos{2, 2, 2}, PlacedBlock{BlockState(bad), std::nullopt});
    }
    // Every tool gets the same box argument.
    std::string reply = answer(app, call_body(tool, R"({"box":[0,0,0,15,15,15]})"));
    JsonValue v = JsonValue::parse(reply, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << tool;
    EXPECT_EQ(v["result"]["isError"], false) << tool;
    // The bytes EF BF BD are the UTF-8 form of the replacement character, so the invalid bytes
    // were replaced rather than dropped.
    EXPECT_NE(reply.find("\xEF\xBF\xBD"), std::string::npos) << tool << ": " << reply;
  }
  // The unknown-tool error carries the name as sent; valid UTF-8 only in, so
  // a name from the parsed body is always clean.
  EXPECT_EQ(text_of(call(app, "\\u00e9")), "unknown tool \xc3\xa9");
}

TEST_F(McpTest, Catalogue) {
  // Eighteen entries, in the same order as `kToolNames`.
  JsonValue defs = tool_defs();
  ASSERT_EQ(defs.size(), 18u);
  for (size_t i = 0; i < defs.size(); ++i) {
    const JsonValue& def = defs[i];
    // Each definition holds exactly name, description and inputSchema.
    EXPECT_EQ(def.size(), 3u);
    EXPECT_EQ(def["name"], kToolNames[i]);
    EXPECT_EQ(def["description"], describe(kToolNames[i]));
    EXPECT_EQ(def["inputSchema"], schema(kToolNames[i]));
    EXPECT_EQ(def["inputSchema"]["type"], "object");
    // "required" is never an empty list, and names only listed arguments.
    if (def["inputSchema"].contains("required")) {
      EXPECT_FALSE(def["inputSchema"]["required"].empty());
      for (const JsonValue& r : def["inputSchema"]["required"]) {
        EXPECT_TRUE(def["inputSchema"]["properties"].contains(r.get<std::string>()))
            << kToolNames[i] << " " << r;
      }
    }
  }
  // Tools without arguments, and names that are unknown, differently cased or padded with a space,
  // all get the same empty object schema.
  for (std::string_view none :
       {"get_palette", "undo", "redo", "render_view", "material_list", "Fill", "", "fill "}) {
    EXPECT_EQ(json_text(schema(none)), R"({"properties":{},"type":"object"})") << none;
  }
  // Lookup is exact and case-sensitive, so an unknown name gets an empty description.
  EXPECT_EQ(describe("Fill"), "");
  EXPECT_EQ(describe("fill").substr(0, 11), "Fill a box.");
  for (std::string_view open : {"fill", "replace", "list_blocks", "get_block_appearance"}) {
    EXPECT_FALSE(schema(open).contains("required")) << open;
  }
  // fill and replace share one schema, and neither has a required list.
  EXPECT_EQ(schema("fill"), schema("replace"));
  EXPECT_EQ(json_text(schema("mix")["required"]), R"(["entries"])");
  JsonValue place = schema("place_block");
  EXPECT_EQ(json_text(place["required"]), R"(["x","y","z","id"])");
  std::string keys;
  // Collects the property keys in iteration order, which comes out sorted:
  // id,nbt,properties,x,y,z.
  for (const auto& [key, value] : place["properties"].items()) keys += key + ",";
  EXPECT_EQ(keys, "id,nbt,properties,x,y,z,");
  EXPECT_EQ(json_text(schema("mix")["properties"]["mode"]["enum"]), R"(["sprinkled","clumpy"])");
  EXPECT_EQ(json_text(schema("image_to_blocks")["properties"]["face"]["enum"]),
            R"(["wall","floor","side","top","bottom"])");
  EXPECT_EQ(json_text(schema("match_colors")["properties"]["colors"]), R"({"type":"array"})");

  // Every catalogue name is a tool the executor knows, and the other way round.
  for (std::string_view name : kToolNames) {
    std::string text = text_of(call(app, name, "{}"));
    EXPECT_NE(text, "unknown tool " + std::string(name));
  }
}

// The whole tools/list reply, byte for byte.
TEST_F(McpTest, ToolsListGolden) {
  // The size is checked first so that a change in length shows up plainly, even if the text diff
  // is long.
  std::string reply = answer(app, R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})");
  EXPECT_EQ(reply.size(), 6904u);
  std::ifstream in(std::filesystem::path(BRINDLEX_SOURCE_DIR) / "server/tests/data/tools_list.json",
                   std::ios::binary);
  // Reads the golden file as raw bytes.
  std::string golden(std::istreambuf_iterator<char>(in), {});
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(reply, golden);
  // The cached text is what writing the definitions gives.
  JsonValue built = JsonValue::object();
  built["id"] = 9;
  built["jsonrpc"] = "2.0";
  built["result"]["tools"] = tool_defs();
  EXPECT_EQ(reply, json_text(built));
}

// Every tool through the endpoint on a small build, with a failing call of
// each kind.
TEST_F(McpTest, EveryTool) {
  struct Case {
    std::string_view tool, arguments;
    bool error;
    // The text is matched in one of three ways: exactly, as a prefix when it ends in "*", or as a
    // suffix after a leading "*".
    std::string_view text;  // the whole text, a prefix ending in "*" or a suffix after "*"
  };
  // The order matters. undo and redo fail first because the history is empty. The chest placed
  // east at 2,1,2 is what read_region returns and what the rotated copy turns to facing south in
  // the palette. The first export creates house.nbt, so exporting the same path again fails with
  // "already exists".
  const Case cases[] = {
      {"list_blocks", R"({"query":"sto","limit":5})", false,
       R"({"blocks":[{"id":"minecraft:stone","properties":{}}]})"},
      {"get_block_states", R"({"id":"chest"})", false,
       R"({"defaults":{"facing":"north"},"id":"minecraft:chest","properties":{"facing":["east","north","south","west"]}})"},
      {"get_block_states", R"({"id":"chestt"})", true, "unknown block chestt. Closest ids: minecraft:chest*"},
      {"undo", "{}", true, "nothing to undo"},
      {"redo", "{}", true, "nothing to redo"},
      {"place_block", R"({"x":0,"y":0,"z":0,"id":"stonne"})", true,
       "unknown block stonne. Closest ids: minecraft:stone*"},
      {"place_block", R"({"x":0,"y":0,"z":0,"id":"chest","properties":{"facing":"up"}})", true,
       "invalid property facing=up on `minecraft:chest`"},
      {"place_block", R"({"x":2,"y":1,"z":2,"id":"chest","properties":{"facing":"east"}})", false,
       R"({"author":*)"},
      {"fill", R"({"x1":0,"y1":0,"z1":0,"x2":3,"y2":0,"z2":3,"id":"stone"})", false, R"({"author":*)"},
      {"fill", R"({"x1":0,"y1":0,"z1":0,"x2":3,"y2":0,"z2":3,"id":"stone","mode":"outline"})", false,
       R"({"author":*)"},
      {"line", R"({"x1":0,"y1":1,"z1":0,"x2":3,"y2":1,"z2":0,"id":"dirt"})", false, R"({"author":*)"},
      {"line", R"({"x1":0,"y1":1,"z1":0,"x2":3,"y2":1,"id":"dirt"})", true, "missing z2"},
      {"replace", R"({"box":[0,0,0,3,0,3],"from":"stone","to":"sand"})", false, R"({"author":*)"},
      {"mix",
       R"({"box":[0,2,0,3,2,3],"entries":[{"id":"stone","weight":60},{"id":"dirt","weight":40}],"seed":3})",
       false, R"({"author":*)"},
      {"mix", R"({"box":[0,2,0,3,2,3],"entries":[{"id":"stone","weight":60}],"mode":"lumpy"})", true, "*"},
      {"copy_paste_rotate",
       R"({"x1":0,"y1":0,"z1":0,"x2":3,"y2":2,"z2":3,"dest_x":8,"dest_y":0,"dest_z":8,)"
       R"("rotations":1,"mirror":"x"})",
       false, R"({"author":*)"},
      {"read_region", R"({"x1":2,"y1":1,"z1":2,"x2":2,"y2":1,"z2":2})", false,
       R"({"blocks":[[0,0,0,0]],"origin":[2,1,2],"palette":["minecraft:chest[facing=east]"],"size":[1,1,1]})"},
      {"read_region", R"({"x1":40,"y1":40,"z1":40,"x2":50,"y2":50,"z2":50})", true, "*"},
      {"get_palette", "{}", false,
       R"({"states":["minecraft:chest[facing=east]","minecraft:chest[facing=south]","minecraft:dirt",)"
       R"("minecraft:sand","minecraft:stone"]})"},
      {"material_list", "{}", false, R"({"materials":[{"count":*)"},
      {"undo", "{}", false, R"({"author":*)"},
      {"redo", "{}", false, R"({"author":*)"},
      {"render_view", "{}", false, "Rendered the current view (*"},
      {"export", R"({"path":"builds/house"})", false,
       R"({"files":[{"name":"house.nbt","offset":[0,0,0],"path":*)"},
      {"export", R"({"path":"builds/house.nbt","format":"schem"})", true,
       "export path extension .nbt does not match .schem"},
      {"export", R"({"path":"builds/house"})", true, "*already exists. Pass overwrite true to replace it."},
      {"export", R"({"path":"../house.nbt"})", true, "export path leaves the Documents folder"},
      {"match_colors", R"({"colors":[[200,10,10]],"limit":1})", false,
       R"({"matches":[{"blocks":[{"distance":0.0,"hex":"#c80a0a","id":"minecraft:red_block",)"
       R"("rgb":[200,10,10]}],"color":"#c80a0a"}],"space":"oklab"})"},
      {"match_colors", R"({"colors":"red"})", true, "*"},
      {"get_block_appearance", R"({"ids":["red_block"]})", false, R"({"blocks":[{*)"},
      {"get_block_appearance", "{}", true, "provide ids or a filter"},
      {"image_to_blocks",
       R"({"png":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/)"
       R"(iZk9HQAAAABJRU5ErkJggg==","width":1,"height":1})",
       false, "{*"},
      {"image_to_blocks", R"({"png":"QUJD","width":1,"height":1})", true, "png is not a valid image"},
      {"export", R"({"path":" "})", true,
       "export requires a path. Set overwrite to true to replace an existing file."},
  };
  for (const Case& c : cases) {
    JsonValue result = call(app, c.tool, c.arguments);
    EXPECT_EQ(result["isError"], c.error) << c.tool << " " << c.arguments << ": " << result;
    ASSERT_GE(result["content"].size(), 1u);
    std::string text = text_of(result);
    // A lone "*" takes this branch with an empty prefix, so it accepts any text and only checks
    // `isError`.
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1))) << c.tool << ": " << text;
    } else if (c.text.starts_with('*')) {
      EXPECT_TRUE(text.ends_with(c.text.substr(1))) << c.tool << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.tool << " " << c.arguments;
    }
    // Only render_view returns a second content item, its image.
    EXPECT_EQ(result["content"].size(), c.tool == "render_view" ? 2u : 1u) << c.tool;
  }
  // The export wrote one Create file under the documents folder.
  EXPECT_TRUE(std::filesystem::is_regular_file(docs() / "builds" / "house.nbt"));
  // Exactly one entry under builds, so the failing exports created nothing.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(docs() / "builds"), {}), 1);

  // The region box that misses the build carries the core's refusal.
  auto refused = Document(Pos{16, 16, 16}).bounded_region(Aabb::from_corners({40, 40, 40}, {50, 50, 50}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(text_of(call(app, "read_region", R"({"x1":40,"y1":40,"z1":40,"x2":50,"y2":50,"z2":50})")),
            refused.error().display());

  // The image item is the PNG in Base64, and its size is the one in the text.
  JsonValue rendered = call(app, "render_view");
  const JsonValue& image = rendered["content"][1];
  EXPECT_EQ(image["mimeType"], "image/png");
  EXPECT_EQ(image["type"], "image");
  // The data must be valid Base64.
  auto png = base64_decode(image["data"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  // The byte count in the text must equal the size of the decoded image.
  EXPECT_EQ(text_of(rendered), fmt::format("Rendered the current view ({} bytes).", png->size()));
  // The decoded data begins with the first four bytes of the PNG signature.
  EXPECT_EQ(std::vector<uint8_t>(png->begin(), png->begin() + 4),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
}

}  // namespace
}  // namespace brindlex::mcp
