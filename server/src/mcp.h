// The MCP endpoint (the body of POST /mcp) and the catalogue of the 18 tools
// it offers.
//
// One request body holds one JSON-RPC 2.0 message or a batch of them. The
// endpoint answers initialize, ping, tools/list and tools/call; tool calls run
// through App::tool_result, and a failing tool is always a tool result with
// "isError" true, never a protocol error. Replies are compact JSON with the
// keys of every object in ascending byte order.
//
// Concurrency: the caller holds the App lock for the whole body, so the
// messages of a batch run one after another with nothing in between. The
// endpoint keeps no state between requests and takes no lock of its own.
//
// Limits: a batch holds at most kMaxBatch messages, and once the answers of a
// batch come to kMaxReplyBytes the messages after them are not carried out:
// each gets an error saying the reply would be too large. So one request
// holds the lock for a bounded amount of work, and its reply stays within the
// limit plus one message's answer.
//
// Nothing thrown inside a tool escapes: it becomes an "isError" tool result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "tools.h"

namespace brindlex::mcp {

// The JSON-RPC error codes the endpoint gives.
inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kInvalidRequest = -32600;
inline constexpr int32_t kUnknownMethod = -32601;
// A server error of the implementation-defined range: the batch's reply had
// reached kMaxReplyBytes before this message's turn.
inline constexpr int32_t kReplyTooLarge = -32001;

// Messages in one batch.
inline constexpr size_t kMaxBatch = 4096;
// The answers of one batch: about the block dump of a full 256 x 256 x 256
// build, the largest reply any single route gives.
inline constexpr size_t kMaxReplyBytes = 268435456;

// What initialize answers when the client names no protocol version.
inline constexpr std::string_view kDefaultProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerVersion = "1.0.0";

// Answers one request body. Nothing to answer (only notifications or id-less
// messages) is std::nullopt, which the router sends as HTTP 202 with an empty
// body; a reply text goes out as HTTP 200 "application/json". A body that is
// not one JSON value (also one nested deeper than the JSON reader allows) is
// answered with the parse error; a batch of more than kMaxBatch messages with
// "invalid request" and nothing run. `reply_limit` is kMaxReplyBytes but for
// tests.
std::optional<std::string> mcp_response(App& app, const JsonBody& body, size_t reply_limit = kMaxReplyBytes);

// Answers one parsed message of a body.
std::optional<std::string> one_response(App& app, const JsonValue& message);

// The tool result of a successful call: a text item, then an image item
// (Base64 PNG) when the output has one; "isError" false. Taken by value: a
// region text can be megabytes, and a caller done with it moves it in.
JsonValue tool_ok(ToolOutput output);
// The tool result of a failed call: one text item; "isError" true.
JsonValue tool_err(const CoreError& error);
// Runs one tool call and wraps its outcome with tool_ok or tool_err. An
// exception thrown inside the call becomes a failed tool result naming the
// tool, so nothing a tool throws ever escapes the endpoint.
JsonValue guarded_tool_result(std::string_view tool, const std::function<Result<ToolOutput>()>& call);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"} written compact.
std::string rpc_error(JsonValue id, int32_t code, std::string_view message);

// ---- The tool catalogue ----------------------------------------------------

// The 18 tool names in catalogue order.
extern const std::array<std::string_view, 18> kToolNames;

// The description of a tool; empty for a name outside the catalogue. Names
// are compared exactly (case matters).
std::string_view describe(std::string_view name);
// A fresh input schema of a tool; a tool without arguments, or a name outside
// the catalogue, gets {"properties": {}, "type": "object"}.
JsonValue schema(std::string_view name);
// The 18 definitions {"description", "inputSchema", "name"} in catalogue order.
JsonValue tool_defs();

}  // namespace brindlex::mcp
