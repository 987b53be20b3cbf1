/*
 * Builds the JSON input schemas of the tool catalogue from small builder helpers, and answers MCP
 * request bodies. mcp_response checks the body and sends each message, alone or in a batch,
 * through one_response, which dispatches on "method". For tools/call, call_tool pulls out the name
 * and arguments and runs App::tool_result under guarded_tool_result, so every outcome is wrapped
 * as a tool result by tool_ok or tool_err. Replies are built by splicing compact JSON texts whose
 * keys are already in ascending order. The tool definitions text is produced on the first
 * tools/list and reused by later ones. Batch answers are counted in bytes as they are produced,
 * and once the running total reaches the limit, the remaining messages are answered by
 * too_large_response without being run.
 */
#include "mcp.h"

#include <fmt/format.h>

#include <exception>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/base64.h"

namespace brindlex::mcp {
namespace {

// ---- The catalogue ---------------------------------------------------------

JsonValue typed(const char* type) {
  // The base every schema helper extends: an object holding only "type".
  JsonValue v = JsonValue::object();
  v["type"] = type;
  return v;
}

JsonValue described(const char* type, const char* description) {
  JsonValue v = typed(type);
  v["description"] = description;
  return v;
}

// A string schema whose "enum" keeps the words in the order given.
JsonValue one_of(std::initializer_list<const char*> words) {
  JsonValue v = typed("string");
  v["enum"] = JsonValue::array();
  for (const char* w : words) v["enum"].push_back(w);
  return v;
}

JsonValue array_of(JsonValue items) {
  JsonValue v = typed("array");
  v["items"] = std::move(items);
  return v;
}

using Property = std::pair<const char*, JsonValue>;

// {"properties", "required" (only when not empty), "type": "object"}.
JsonValue object_schema(std::initializer_list<Property> properties,
                        std::initializer_list<const char*> required = {}) {
  JsonValue v = typed("object");
  v["properties"] = JsonValue::object();
  for (const auto& [name, property] : properties) v["properties"][name] = property;
  // "required" is left out when empty, so no_arguments() gives exactly {"properties": {}, "type":
  // "object"}.
  if (required.size() > 0) {
    v["required"] = JsonValue::array();
    for (const char* name : required) v["required"].push_back(name);
  }
  return v;
}

// An object schema with the six box corners besides the given properties.
JsonValue corner_schema(std::initializer_list<Property> more,
                        std::initializer_list<const char*> required = {}) {
  JsonValue v = object_schema(more, required);
  // The corners are written after `more`, so a corner name passed in `more` would be overwritten
  // with a plain integer schema.
  for (const char* corner : {"x1", "y1", "z1", "x2", "y2", "z2"}) v["properties"][corner] = typed("integer");
  return v;
}

JsonValue no_arguments() { return object_schema({}); }

// Shared by fill and replace. It has no required list, so the schema leaves every field optional.
JsonValue fill_or_replace() {
  return corner_schema({{"id", typed("string")},
                        {"from", typed("string")},
                        {"to", typed("string")},
                        {"mode", one_of({"solid", "hollow", "outline"})},
                        {"properties", typed("object")}});
}

// The filters shared by the two colour-matching tools.
void add_match_filters(JsonValue& schema) {
  // Adds to the "properties" of a schema that object_schema has already built, so it must run
  // after that call.
  for (const char* flag : {"fullCubes", "noGravity", "noBlockEntities", "survival"}) {
    schema["properties"][flag] = typed("boolean");
  }
  schema["properties"]["mods"] = array_of(typed("string"));
}

JsonValue list_blocks_schema() {
  return object_schema({{"query", typed("string")}, {"limit", typed("integer")}});
}

JsonValue get_block_states_schema() { return object_schema({{"id", typed("string")}}, {"id"}); }

JsonValue place_block_schema() {
  return object_schema({{"x", typed("integer")},
                        {"y", typed("integer")},
                        {"z", typed("integer")},
                        {"id", typed("string")},
                        {"properties", typed("object")},
                        {"nbt", typed("object")}},
                       {"x", "y", "z", "id"});
}

JsonValue line_schema() {
  return corner_schema({{"id", typed("string")}, {"properties", typed("object")}},
                       {"x1", "y1", "z1", "x2", "y2", "z2", "id"});
}

JsonValue mix_schema() {
  // Each mix entry needs an id and a weight. "properties" is optional per entry.
  JsonValue entry =
      object_schema({{"id", typed("string")}, {"weight", typed("number")}, {"properties", typed("object")}},
                    {"id", "weight"});
  JsonValue box = array_of(typed("integer"));
  box["description"] = "Six corners: x1, y1, z1, x2, y2, z2";
  // Only "entries" is required. "box" is a six-integer array offered besides the six separate
  // corner fields.
  return corner_schema(
      {{"box", std::move(box)},
       {"entries", array_of(std::move(entry))},
       {"mode", one_of({"sprinkled", "clumpy"})},
       {"scale", described("number", "Patch size in blocks. Larger is broader. Used by clumpy mode.")},
       {"seed", typed("integer")},
       {"filter", described("string", "Replace only this block id. Omit to mix every cell.")}},
      {"entries"});
}

JsonValue copy_paste_rotate_schema() {
  return corner_schema({{"dest_x", typed("integer")},
                        {"dest_y", typed("integer")},
                        {"dest_z", typed("integer")},
                        {"rotations", typed("integer")},
                        {"mirror", one_of({"none", "x", "z"})}},
                       {"x1", "y1", "z1", "x2", "y2", "z2", "dest_x", "dest_y", "dest_z"});
}

JsonValue read_region_schema() { return corner_schema({}, {"x1", "y1", "z1", "x2", "y2", "z2"}); }

JsonValue export_schema() {
  return object_schema({{"format", one_of({"create", "schem", "litematic"})},
                        {"split", typed("boolean")},
                        {"name", typed("string")},
                        {"path", typed("string")},
                        {"overwrite", typed("boolean")}},
                       {"path"});
}

JsonValue appearance_schema() {
  return object_schema({{"ids", array_of(typed("string"))},
                        {"id", typed("string")},
                        {"filter", typed("string")},
                        {"limit", typed("integer")},
                        {"swatch", typed("boolean")}});
}

JsonValue match_colors_schema() {
  // "colors" is declared as an array with no "items" schema, so the schema does not constrain its
  // elements.
  JsonValue v = object_schema({{"colors", typed("array")}, {"limit", typed("integer")}}, {"colors"});
  add_match_filters(v);
  return v;
}

JsonValue image_to_blocks_schema() {
  JsonValue v = object_schema({{"png", described("string", "Base64 PNG")},
                               {"width", typed("integer")},
                               {"height", typed("integer")},
                               {"face", one_of({"wall", "floor", "side", "top", "bottom"})}},
                              {"png", "width", "height"});
  add_match_filters(v);
  return v;
}

// The schema is a function pointer, so each call builds a fresh JsonValue and the table itself can
// stay constexpr.
struct CatalogueEntry {
  std::string_view name;
  std::string_view description;
  JsonValue (*schema)();
};

// The order is the order of tools/list.
constexpr CatalogueEntry kCatalogue[] = {
    {"list_blocks", "Search the loaded block list by id.", list_blocks_schema},
    {"get_block_states", "List known properties and default values for one block id.",
     get_block_states_schema},
    {"place_block", "Place one block. Unknown ids are rejected with the closest real id.",
     place_block_schema},
    {"fill",
     "Fill a box. The box is clipped to the build before any blocks are visited. mode is solid, hollow, or "
     "outline. At most 262144 blocks per call.",
     fill_or_replace},
    {"line", "Draw a 3D line of one block between two positions. Lines longer than 8192 blocks are rejected.",
     line_schema},
    {"replace", "Replace one block id with another inside a box.", fill_or_replace},
    {"mix",
     "Mix weighted block states through a region of the open document. mode is sprinkled (each cell is an "
     "independent pick) or clumpy (3D simplex noise gathers the same blocks into patches). scale is the "
     "patch "
     "size in blocks for clumpy mode. seed repeats the same mix. entries are ids with weights, normalized "
     "when "
     "they do not sum to 100. filter, when set, replaces only that block id. One undo step. The region is "
     "clipped to the build, at most 262144 blocks per call.",
     mix_schema},
    {"copy_paste_rotate", "Copy a box, rotate it in 90 degree steps, optionally mirror it, and paste.",
     copy_paste_rotate_schema},
    {"read_region", "Read a box as a compact palette and local positions.", read_region_schema},
    {"get_palette", "List the distinct block states in the open build.", no_arguments},
    {"undo", "Undo the last edit.", no_arguments},
    {"redo", "Redo the last undone edit.", no_arguments},
    {"render_view", "Return a PNG of the current view.", no_arguments},
    {"material_list", "Count blocks by id.", no_arguments},
    {"export",
     "Export the build as a Create .nbt, Sponge .schem, or .litematic file. path is required. Existing files "
     "are left alone unless overwrite is true.",
     export_schema},
    {"get_block_appearance",
     "Average top, side, and bottom colors for block ids or a filter. Pass swatch true for 16x16 PNG faces. "
     "Tinted and animated textures are flagged. Chests, signs, shulker boxes, beds, heads, banners, "
     "decorated "
     "pots, and conduits use an entity texture when the jar has one. Those blocks and Create machines use a "
     "stand-in color otherwise.",
     appearance_schema},
    {"match_colors",
     "Nearest blocks for each color in OKLab. Filters: fullCubes, noGravity, noBlockEntities, survival, and "
     "a "
     "mods namespace allowlist.",
     match_colors_schema},
    {"image_to_blocks",
     "Turn a base64 PNG into a block grid for pixel art. width and height are the grid size. face is wall or "
     "floor.",
     image_to_blocks_schema},
};
// Keeps the table in step with the fixed size 18 of kToolNames and its declaration in the header.
static_assert(std::size(kCatalogue) == 18);

// Linear scan with exact, case-sensitive comparison. Returns nullptr when no entry has the name.
const CatalogueEntry* find_tool(std::string_view name) {
  for (const CatalogueEntry& entry : kCatalogue) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The catalogue never changes at run time, so the definitions are written
// once; every tools/list reply splices this text in.
const std::string& tool_defs_text() {
  // A function-local static, so the text is built once on the first call, and C++ makes that
  // initialisation happen only once even across threads.
  static const std::string kText = json_text(tool_defs());
  return kText;
}

// ---- Replies ---------------------------------------------------------------

// {"id", "jsonrpc", "result"} from parts already written compact. Splicing
// texts gives the same bytes as writing the whole object, since the keys are
// already in ascending order.
std::string success_text(const JsonValue& id, std::string_view result) {
  // The id is written as the client sent it, whether number, string or other JSON.
  std::string id_text = json_text(id);
  std::string out;
  out.reserve(id_text.size() + result.size() + 32);
  out += R"({"id":)";
  out += id_text;
  out += R"(,"jsonrpc":"2.0","result":)";
  out += result;
  out += '}';
  return out;
}

// Echoes the client's params.protocolVersion when it is a string. For example, {"protocolVersion":
// 5} or no params at all gets kDefaultProtocolVersion.
JsonValue initialize_result(const JsonValue& message) {
  const JsonValue* params = json_member(message, "params");
  const JsonValue* version = params != nullptr ? json_member(*params, "protocolVersion") : nullptr;
  JsonValue tools = JsonValue::object();
  tools["listChanged"] = false;
  JsonValue result = JsonValue::object();
  result["capabilities"] = JsonValue::object();
  result["capabilities"]["tools"] = std::move(tools);
  result["protocolVersion"] =
      version != nullptr && version->is_string() ? *version : JsonValue(std::string(kDefaultProtocolVersion));
  result["serverInfo"] = JsonValue::object();
  result["serverInfo"]["name"] = App::brand_name();
  result["serverInfo"]["version"] = std::string(kServerVersion);
  return result;
}

JsonValue call_tool(App& app, const JsonValue& message) {
  // A static empty object, so `args` can bind to it by reference when "arguments" is absent.
  static const JsonValue kNoArguments = JsonValue::object();
  const JsonValue* params = json_member(message, "params");
  const JsonValue* name = params != nullptr ? json_member(*params, "name") : nullptr;
  const JsonValue* arguments = params != nullptr ? json_member(*params, "arguments") : nullptr;
  // A missing or non-string "name" becomes the empty tool name, which is still passed to
  // App::tool_result.
  std::string_view tool =
      name != nullptr && name->is_string() ? std::string_view(name->get_ref<const std::string&>()) : "";
  const JsonValue& args = arguments != nullptr ? *arguments : kNoArguments;
  // The lambda captures by reference. guarded_tool_result calls it before returning, while app,
  // tool and args are all still alive.
  return guarded_tool_result(tool, [&] { return app.tool_result(tool, args); });
}

JsonValue text_item(std::string text) {
  JsonValue item = JsonValue::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  return item;
}

JsonValue tool_result_value(JsonValue content, bool is_error) {
  JsonValue result = JsonValue::object();
  result["content"] = std::move(content);
  result["isError"] = is_error;
  return result;
}

// The "method" of a message; empty when absent or not text.
std::string_view method_of(const JsonValue& message) {
  // Returns a view into `message`, so it is valid only while the message lives.
  const JsonValue* method = json_member(message, "method");
  return method != nullptr && method->is_string() ? std::string_view(method->get_ref<const std::string&>())
                                                  : std::string_view();
}

// Notifications and id-less messages are neither answered nor carried out.
bool answered(const JsonValue* id, std::string_view method) {
  // A method under "notifications/" is not answered even when it carries an id. For example,
  // "notifications/initialized" with id 3 gives no reply.
  return id != nullptr && !method.starts_with("notifications/");
}

// The answer of a batch message whose turn came after the reply had reached
// its limit: nothing is carried out; a message that would be answered gets
// the error, with its id.
std::optional<std::string> too_large_response(const JsonValue& message, size_t limit) {
  // The message text is formatted before knowing whether the message is answered at all.
  std::string text = fmt::format(
      "the reply to this batch would be too large (over {} bytes); this message was not carried out, send it "
      "again in another request",
      limit);
  // A non-object entry still gets an error with a null id, as in one_response, but with the
  // reply-too-large code.
  if (!message.is_object()) return rpc_error(nullptr, kReplyTooLarge, text);
  const JsonValue* id = json_member(message, "id");
  if (!answered(id, method_of(message))) return std::nullopt;
  return rpc_error(*id, kReplyTooLarge, text);
}

}  // namespace

// An immediately invoked lambda copies each catalogue name. The views point at the same string
// literals as kCatalogue.
const std::array<std::string_view, 18> kToolNames = [] {
  std::array<std::string_view, 18> names;
  for (size_t i = 0; i < names.size(); ++i) names[i] = kCatalogue[i].name;
  return names;
}();

std::string_view describe(std::string_view name) {
  const CatalogueEntry* entry = find_tool(name);
  return entry != nullptr ? entry->description : std::string_view();
}

JsonValue schema(std::string_view name) {
  const CatalogueEntry* entry = find_tool(name);
  // An unknown name falls back to the empty-arguments schema rather than signalling an error.
  return entry != nullptr ? entry->schema() : no_arguments();
}

// Keys are inserted as description, inputSchema, name, which is ascending order. Each schema is
// rebuilt through its function pointer.
JsonValue tool_defs() {
  JsonValue defs = JsonValue::array();
  for (const CatalogueEntry& entry : kCatalogue) {
    JsonValue def = JsonValue::object();
    def["description"] = std::string(entry.description);
    def["inputSchema"] = entry.schema();
    def["name"] = std::string(entry.name);
    defs.push_back(std::move(def));
  }
  return defs;
}

JsonValue tool_ok(ToolOutput output) {
  JsonValue content = JsonValue::array();
  // The text item always comes first. The image item is added only when the output holds PNG
  // bytes, encoded as Base64.
  content.push_back(text_item(std::move(output.text)));
  if (output.image) {
    JsonValue image = JsonValue::object();
    image["data"] = base64_encode(*output.image);
    image["mimeType"] = "image/png";
    image["type"] = "image";
    content.push_back(std::move(image));
  }
  return tool_result_value(std::move(content), false);
}

JsonValue tool_err(const CoreError& error) {
  std::string text;
  // Unknown blocks list the suggestion ids joined by ", ". For example, suggestions a and b give
  // "unknown block x. Closest ids: a, b". With no suggestions, the list part is empty.
  if (error.kind() == CoreError::Kind::UnknownBlock) {
    std::string closest;
    for (const IdSuggestion& s : error.suggestions()) {
      if (!closest.empty()) closest += ", ";
      closest += s.id;
    }
    text = fmt::format("unknown block {}. Closest ids: {}", error.id(), closest);
  } else {
    text = error.display();
  }
  JsonValue content = JsonValue::array();
  content.push_back(text_item(std::move(text)));
  return tool_result_value(std::move(content), true);
}

JsonValue guarded_tool_result(std::string_view tool, const std::function<Result<ToolOutput>()>& call) {
  try {
    Result<ToolOutput> output = call();
    // A Result holding a value goes to tool_ok, and one holding an error goes to tool_err.
    return output ? tool_ok(std::move(*output)) : tool_err(output.error());
  } catch (const std::exception& e) {
    // Standard exceptions keep their what() text. Any other thrown type gets the generic message
    // below.
    return tool_err(CoreError::msg(fmt::format("the tool {} failed unexpectedly: {}", tool, e.what())));
  } catch (...) {
    return tool_err(CoreError::msg(fmt::format("the tool {} failed unexpectedly", tool)));
  }
}

// The id is taken by value and moved into the reply, so a caller passing a temporary avoids a
// copy.
std::string rpc_error(JsonValue id, int32_t code, std::string_view message) {
  JsonValue error = JsonValue::object();
  error["code"] = code;
  error["message"] = std::string(message);
  JsonValue reply = JsonValue::object();
  reply["error"] = std::move(error);
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return json_text(std::move(reply));
}

std::optional<std::string> one_response(App& app, const JsonValue& message) {
  // A message that is not an object gets "invalid request" with a null id, including each such
  // entry of a batch.
  if (!message.is_object()) return rpc_error(nullptr, kInvalidRequest, "invalid request");
  std::string_view method = method_of(message);
  const JsonValue* id = json_member(message, "id");
  // This test runs before the method is examined, so an unknown method sent as a notification, or
  // without an id, gets no error reply.
  if (!answered(id, method)) return std::nullopt;

  // ping answers with an empty result object.
  if (method == "ping") return success_text(*id, "{}");
  if (method == "initialize") return success_text(*id, json_text(initialize_result(message)));
  if (method == "tools/list") {
    const std::string& defs = tool_defs_text();
    std::string result;
    // 12 bytes cover the {"tools": wrapper and its closing brace.
    result.reserve(defs.size() + 12);
    result += R"({"tools":)";
    result += defs;
    result += '}';
    return success_text(*id, result);
  }
  if (method == "tools/call") return success_text(*id, json_text(call_tool(app, message)));
  // Any other method that carries an id gets the unknown-method error naming it.
  return rpc_error(*id, kUnknownMethod, fmt::format("unknown method {}", method));
}

std::optional<std::string> mcp_response(App& app, const JsonBody& body, size_t reply_limit) {
  // A body that did not parse is answered with a null id, since no message id can be read.
  if (!body.ok()) return rpc_error(nullptr, kParseError, "parse error");
  const JsonValue& value = body.value();
  // A single, non-batch message is answered whatever its size, because reply_limit applies only to
  // batches.
  if (!value.is_array()) return one_response(app, value);
  // An empty array is a request error, not a reply of nothing.
  if (value.empty()) return rpc_error(nullptr, kInvalidRequest, "invalid request");
  if (value.size() > kMaxBatch) {
    return rpc_error(nullptr, kInvalidRequest,
                     fmt::format("invalid request: a batch holds at most {} messages", kMaxBatch));
  }
  // The answers are compact JSON texts, so joining them inside brackets is
  // the same as writing them as one array. They are kept apart until the end
  // and joined into a buffer of the exact size, so a large reply is never
  // held twice over while it grows.
  std::vector<std::string> answers;
  // Each answer adds its size plus one byte for the "," before the next answer or the closing "]".
  // So total ends as the exact reply length. For example, answers of 10 and 20 bytes give 1 + 11 +
  // 21 = 32 bytes.
  size_t total = 1;  // "[", then each answer with its "," or "]"
  for (const JsonValue& message : value) {
    std::optional<std::string> answer =
        total < reply_limit ? one_response(app, message) : too_large_response(message, reply_limit);
    // Unanswered messages, such as notifications, add nothing to total or to the reply.
    if (!answer) continue;
    total += answer->size() + 1;
    answers.push_back(std::move(*answer));
  }
  // A batch of only notifications and id-less messages yields nothing to send.
  if (answers.empty()) return std::nullopt;
  std::string out;
  out.reserve(total);
  for (std::string& answer : answers) {
    // Every answer is a non-empty JSON text, so `out` is empty only before the first answer, which
    // therefore gets the "[".
    out += out.empty() ? '[' : ',';
    out += answer;
    // Swapping with an empty string frees each answer's buffer once it is copied, so the reply is
    // not held twice over.
    std::string().swap(answer);
  }
  out += ']';
  return out;
}

}  // namespace brindlex::mcp
