// The tool executor: what an assistant's tool call does to the open document,
// the catalogue and the views. App::tool_result (declared in app.h) is the one
// place where tools run; the MCP endpoint only wraps what comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

// A successful tool call. A plain value owned by the caller.
struct ToolOutput {
  std::string text;                           // a sentence or a compact JSON text
  std::optional<std::vector<uint8_t>> image;  // PNG bytes; only render_view sets it

  bool operator==(const ToolOutput&) const = default;
};

// Side of the picture render_view draws when the editor has stored none.
inline constexpr uint32_t kToolRenderWidth = 640;
inline constexpr uint32_t kToolRenderHeight = 360;

}  // namespace brindlex
