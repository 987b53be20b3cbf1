// Drives the MCP endpoint with arbitrary bytes as the request body, on a small
// build with a small catalogue: the JSON reader, batches, every method and
// every tool with whatever arguments the input holds, with the reply limit
// either as served or small enough that batches pass it. Any input must give
// a reply or nothing, never a crash, a hang or unbounded memory, and every
// reply must be JSON.
//
// Bodies that call the export tool are skipped: that tool writes files
// wherever its path points, and a fuzzer must not scatter them over the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_registry.h"
#include "mcp.h"

namespace {

bool calls_export(const brindlex::JsonValue& message) {
  const brindlex::JsonValue* params = brindlex::json_member(message, "params");
  const brindlex::JsonValue* name = params != nullptr ? brindlex::json_member(*params, "name") : nullptr;
  return name != nullptr && name->is_string() && name->get_ref<const std::string&>() == "export";
}

bool writes_files(std::string_view body) {
  auto parsed = brindlex::read_json_body(body);
  if (!parsed) return false;
  if (!parsed->is_array()) return calls_export(*parsed);
  for (const brindlex::JsonValue& message : *parsed) {
    if (calls_export(message)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const brindlex::Registry registry = brindlex::fuzz_registry();
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (writes_files(body)) return 0;
  brindlex::App app("fuzz");
  app.registry = registry;
  size_t reply_limit = size % 2 == 0 ? brindlex::mcp::kMaxReplyBytes : 256;
  std::optional<std::string> reply = brindlex::mcp::mcp_response(app, body, reply_limit);
  if (reply && !brindlex::JsonValue::accept(*reply)) std::abort();
  return 0;
}
