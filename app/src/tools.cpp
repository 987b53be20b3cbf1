// The tool executor. Every tool reads its arguments leniently (a missing or
// mistyped member takes its default) except where an argument reader of the
// edit requests or a view has its own rules; the texts it writes itself are
// compact JSON built from values it made, so writing them cannot fail.
#include "tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "app.h"
#include "edit_requests.h"
#include "suggest.h"

namespace brindlex {
namespace {

// Suggestions offered for an unknown id in get_block_states.
constexpr size_t kStateSuggestions = 3;
// Blocks list_blocks returns when no usable limit is given.
constexpr uint64_t kDefaultListLimit = 50;

ToolOutput text_output(std::string text) { return ToolOutput{std::move(text), std::nullopt}; }
// A tool's value is built for its output: taken apart once written.
ToolOutput json_output(JsonValue&& value) { return text_output(json_text(std::move(value))); }

// The summary after a successful change, which is first handed to the saver.
ToolOutput saved_summary(App& app) {
  app.autosave();
  return json_output(app.document_json());
}

JsonValue properties_json(const BlockDef& def) {
  JsonValue properties = JsonValue::object();
  for (const auto& [name, values] : def.properties) properties[name] = values;
  return properties;
}

Result<ToolOutput> list_blocks(App& app, const JsonValue& args) {
  const JsonValue* query = json_member(args, "query");
  const JsonValue* limit = json_member(args, "limit");
  std::string_view text = query != nullptr && query->is_string()
                              ? std::string_view(query->get_ref<const std::string&>())
                              : std::string_view();
  uint64_t count =
      limit != nullptr && limit->is_number_unsigned() ? limit->get<uint64_t>() : kDefaultListLimit;
  JsonValue blocks = JsonValue::array();
  for (const BlockDef* def : app.registry.search(text, static_cast<size_t>(count))) {
    JsonValue row = JsonValue::object();
    row["id"] = def->id;
    row["properties"] = properties_json(*def);
    blocks.push_back(std::move(row));
  }
  JsonValue out = JsonValue::object();
  out["blocks"] = std::move(blocks);
  return json_output(std::move(out));
}

Result<ToolOutput> get_block_states(App& app, const JsonValue& args) {
  const JsonValue* id = json_member(args, "id");
  std::string_view written = id != nullptr && id->is_string()
                                 ? std::string_view(id->get_ref<const std::string&>())
                                 : std::string_view();
  auto found = app.registry.blocks.find(normalize_id(written));
  if (found == app.registry.blocks.end()) {
    return CoreError::unknown_block(shorten_id(written),
                                    suggest_ids(app.registry, written, kStateSuggestions));
  }
  const BlockDef& def = found->second;
  JsonValue out = JsonValue::object();
  out["defaults"] = def.defaults;
  out["id"] = def.id;
  out["properties"] = properties_json(def);
  return json_output(std::move(out));
}

// The editing tools share one road: the edit, then a save, then the summary.
template <const char* kOp>
Result<ToolOutput> edit_tool(App& app, const JsonValue& args) {
  BX_TRY(app.apply_edit(kOp, args));
  return saved_summary(app);
}

Result<ToolOutput> undo_tool(App& app, const JsonValue&) {
  BX_TRY(app.document.undo());
  return saved_summary(app);
}

Result<ToolOutput> redo_tool(App& app, const JsonValue&) {
  BX_TRY(app.document.redo());
  return saved_summary(app);
}

Result<ToolOutput> read_region_tool(App& app, const JsonValue& args) {
  BX_ASSIGN_OR_RETURN(Aabb box, read_box(args));
  BX_ASSIGN_OR_RETURN(Aabb clamped, app.document.bounded_region(box));
  return text_output(region_text(app.document, clamped));
}

Result<ToolOutput> get_palette(App& app, const JsonValue&) {
  const BlockStore& store = app.document.volume.store;
  // Each palette id is turned into text once, however many cells use it.
  std::vector<bool> seen(store.palette().size(), false);
  std::set<std::string> states;
  store.for_each_cell_fast([&](Pos, uint32_t id, const NbtCompound*) {
    if (id >= seen.size() || seen[id]) return;
    seen[id] = true;
    states.insert(store.palette()[id].palette_string());
  });
  JsonValue out = JsonValue::object();
  out["states"] = JsonValue::array();
  for (const std::string& s : states) out["states"].push_back(s);
  return json_output(std::move(out));
}

bool is_png(const std::vector<uint8_t>& bytes) {
  static constexpr std::array<uint8_t, 4> kSignature = {0x89, 'P', 'N', 'G'};
  return bytes.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), bytes.begin());
}

Result<ToolOutput> render_view(App& app, const JsonValue&) {
  std::vector<uint8_t> png;
  if (app.viewport && is_png(*app.viewport)) {
    png = *app.viewport;
  } else {
    BX_ASSIGN_OR_RETURN(
        png, preview::render_png(app.document.volume.store, app.camera, kToolRenderWidth, kToolRenderHeight));
  }
  std::string text = fmt::format("Rendered the current view ({} bytes).", png.size());
  return ToolOutput{std::move(text), std::move(png)};
}

Result<ToolOutput> material_list(App& app, const JsonValue&) {
  JsonValue out = JsonValue::object();
  out["materials"] = materials_to_json(app.document.volume.materials());
  return json_output(std::move(out));
}

// Writes the files where the path points; changes nothing, asks for no save.
Result<ToolOutput> export_tool(App& app, const JsonValue& args) {
  BX_ASSIGN_OR_RETURN(std::string text, app.export_tool(args));
  return text_output(std::move(text));
}

// The appearance queries: their value, written compact. They ask for no save.
template <Result<JsonValue> (App::*kQuery)(const JsonValue&)>
Result<ToolOutput> query_tool(App& app, const JsonValue& args) {
  BX_ASSIGN_OR_RETURN(JsonValue value, (app.*kQuery)(args));
  return json_output(std::move(value));
}

constexpr char kPlace[] = "place";
constexpr char kFill[] = "fill";
constexpr char kLine[] = "line";
constexpr char kReplace[] = "replace";
constexpr char kMix[] = "mix";
constexpr char kCopyPasteRotate[] = "copy_paste_rotate";

using ToolFn = Result<ToolOutput> (*)(App&, const JsonValue&);
struct ToolEntry {
  std::string_view name;
  ToolFn run;
};

// Names are compared byte for byte: "Fill" is not "fill".
constexpr ToolEntry kTools[] = {
    {"list_blocks", list_blocks},
    {"get_block_states", get_block_states},
    {"place_block", edit_tool<kPlace>},
    {"fill", edit_tool<kFill>},
    {"line", edit_tool<kLine>},
    {"replace", edit_tool<kReplace>},
    {"mix", edit_tool<kMix>},
    {"copy_paste_rotate", edit_tool<kCopyPasteRotate>},
    {"read_region", read_region_tool},
    {"get_palette", get_palette},
    {"undo", undo_tool},
    {"redo", redo_tool},
    {"render_view", render_view},
    {"material_list", material_list},
    {"export", export_tool},
    {"get_block_appearance", query_tool<&App::appearance_value>},
    {"match_colors", query_tool<&App::colors_value>},
    {"image_to_blocks", query_tool<&App::image_to_blocks_value>},
};
static_assert(std::size(kTools) == 18, "every tool of the catalogue runs here");

}  // namespace

Result<ToolOutput> App::tool_result(std::string_view name, const JsonValue& args) {
  static const JsonValue kNoArguments = JsonValue::object();
  const JsonValue& arguments = args.is_object() ? args : kNoArguments;
  for (const ToolEntry& tool : kTools) {
    if (tool.name == name) return tool.run(*this, arguments);
  }
  return CoreError::msg(fmt::format("unknown tool {}", name));
}

}  // namespace brindlex
