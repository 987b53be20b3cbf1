/*
 * Turns the JSON arguments of edit requests into typed values and applies them to the open
 * document. Numbers share one path: whole_number reduces integers and whole floats to a sign and a
 * magnitude, and value_i32 and read_size_axis each apply their own range to it. App::apply_edit
 * picks the operation by name and reads the arguments it needs before calling the Document; a
 * reader error is returned as it is. The HTTP handlers autosave and answer with the document
 * summary only after a change succeeds. region_text writes a box's blocks as compact JSON mostly
 * by hand.
 */
#include "edit_requests.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <unordered_map>

#include "app.h"
#include "nbtjson.h"
#include "platform/text.h"
#include "size_estimate.h"

namespace brindlex {
namespace {

// 2^31 and 2^63 as doubles: every whole double below them converts exactly.
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;

bool is_whole(double v) { return std::isfinite(v) && std::trunc(v) == v; }

// What a JSON number holds, read as a whole number of up to 64 bits with its
// sign, when it is one.
struct WholeNumber {
  bool negative = false;
  uint64_t magnitude = 0;  // saturated at 2^64 - 1 for larger floats
};

// A number in an integer form, or a finite whole float; nothing otherwise.
std::optional<WholeNumber> whole_number(const JsonValue& v) {
  // Unsigned integers have no sign, so their value is the magnitude as it is.
  if (v.is_number_unsigned()) return WholeNumber{false, v.get<uint64_t>()};
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return WholeNumber{false, uint64_t(i)};
    // Subtracting in unsigned arithmetic gives the magnitude of every negative int64, INT64_MIN
    // included: -2^63 becomes 2^63, which negation in int64 could not hold.
    return WholeNumber{true, uint64_t(0) - uint64_t(i)};
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float such as 2.5 gives nothing, and callers report that as not whole.
    if (!is_whole(d)) return std::nullopt;
    double m = std::fabs(d);
    // 2^64 and above saturate; below it the conversion is exact.
    uint64_t magnitude = m >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(m);
    return WholeNumber{d < 0, magnitude};
  }
  return std::nullopt;
}

CoreError must_be_whole(std::string_view name) {
  return CoreError::msg(fmt::format("{} must be a whole number", name));
}

// The six corner fields are read in the order x1, y1, z1, x2, y2, z2, and the first absent or bad
// one is the error.
Result<Aabb> read_corner_box(const JsonValue& args) {
  BX_ASSIGN_OR_RETURN(Pos a, read_xyz_fields(args, "x1", "y1", "z1"));
  BX_ASSIGN_OR_RETURN(Pos b, read_xyz_fields(args, "x2", "y2", "z2"));
  return Aabb::from_corners(a, b);
}

// Gives a pointer only for a string member, valid as long as args is; an absent member and one of
// any other type both give null, so callers treat a numeric "id" like a missing one.
const std::string* text_member(const JsonValue& args, std::string_view key) {
  const JsonValue* v = json_member(args, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The accepted range is -2^31 to 2^31 - 1. Example: -2147483648 has magnitude 2^31 and passes; a
// positive 2147483648 exceeds INT32_MAX and is refused; 7.0 gives 7.
Result<int32_t> value_i32(const JsonValue& value, std::string_view name) {
  auto whole = whole_number(value);
  if (!whole) return must_be_whole(name);
  if (whole->negative ? whole->magnitude > uint64_t(kTwo31) : whole->magnitude > uint64_t(INT32_MAX)) {
    return CoreError::msg(fmt::format("{} is outside the coordinate range", name));
  }
  // Negating in int64 keeps a magnitude of 2^31 from overflowing before it is narrowed to
  // INT32_MIN.
  return whole->negative ? int32_t(-int64_t(whole->magnitude)) : int32_t(whole->magnitude);
}

Result<Pos> read_xyz_fields(const JsonValue& args, std::string_view a, std::string_view b,
                            std::string_view c) {
  int32_t out[3] = {0, 0, 0};
  std::string_view names[3] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    const JsonValue* v = json_member(args, names[i]);
    if (v == nullptr) return CoreError::msg(fmt::format("missing {}", names[i]));
    // The first missing or bad field returns at once, so later fields are not checked.
    BX_ASSIGN_OR_RETURN(out[i], value_i32(*v, names[i]));
  }
  return Pos{out[0], out[1], out[2]};
}

Result<Aabb> read_box(const JsonValue& args) {
  const JsonValue* box = json_member(args, "box");
  // A box member that is not a six-element list is ignored rather than refused, and the corner
  // fields are read instead; "box": [1,2,3] with no x1 gives "missing x1".
  if (box == nullptr || !box->is_array() || box->size() != 6) return read_corner_box(args);
  int32_t c[6];
  for (size_t i = 0; i < 6; ++i) {
    // Each element's error names "box", not its position in the list.
    BX_ASSIGN_OR_RETURN(c[i], value_i32((*box)[i], "box"));
  }
  // The first three numbers are one corner and the last three the other.
  return Aabb::from_corners(Pos{c[0], c[1], c[2]}, Pos{c[3], c[4], c[5]});
}

std::map<std::string, std::string> read_properties(const JsonValue* value) {
  std::map<std::string, std::string> out;
  // Absent, null or non-object properties give an empty map; non-string values are dropped, so
  // {"a":"b","n":1} keeps only a.
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [name, v] : value->items()) {
    if (v.is_string()) out.emplace(name, v.get<std::string>());
  }
  return out;
}

Result<BlockState> read_state(const JsonValue& args) {
  const std::string* id = text_member(args, "id");
  // An id that is present but not text is also reported as "missing id".
  if (id == nullptr) return CoreError::msg("missing id");
  return BlockState(*id, read_properties(json_member(args, "properties")));
}

Result<std::optional<std::string>> read_filter(const JsonValue& args) {
  const JsonValue* v = json_member(args, "filter");
  // Absent and null mean no filter; a blank or whitespace-only text also ends as no filter below.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return CoreError::msg("filter must be a block id");
  std::string_view trimmed = trim_ws(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

std::optional<MirrorAxis> read_mirror(const JsonValue& args) {
  const std::string* v = text_member(args, "mirror");
  if (v == nullptr) return std::nullopt;
  // Matching is exact, so "X" or "y" gives no mirror.
  if (*v == "x") return MirrorAxis::X;
  if (*v == "z") return MirrorAxis::Z;
  return std::nullopt;
}

Result<MixMode> read_mix_mode(const JsonValue& args) {
  const std::string* v = text_member(args, "mode");
  // An absent or non-text mode means Sprinkled; otherwise MixMode::parse's error is passed on.
  if (v == nullptr) return MixMode(MixMode::Sprinkled);
  return MixMode::parse(*v);
}

Result<double> read_mix_scale(const JsonValue& args) {
  const JsonValue* v = json_member(args, "scale");
  // Absent or null gives 8.0; zero and negative scales pass.
  if (v == nullptr || v->is_null()) return 8.0;
  if (!v->is_number()) return CoreError::msg("scale must be a number");
  double scale = v->get<double>();
  if (!std::isfinite(scale)) return CoreError::msg("scale must be a finite number");
  return scale;
}

Result<uint64_t> read_seed(const JsonValue& args) {
  const JsonValue* v = json_member(args, "seed");
  if (v == nullptr || v->is_null()) return uint64_t(0);
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A negative integer keeps its bits: -1 becomes 2^64 - 1.
  if (v->is_number_integer()) return static_cast<uint64_t>(v->get<int64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!is_whole(d)) return must_be_whole("seed");
    // Only magnitudes above 2^63 are refused; exactly 2^63 and -2^63 pass.
    if (std::fabs(d) > kTwo63) return CoreError::msg("seed is outside the integer range");
    // Saturating: 2^63 itself becomes 2^63 - 1; -2^63 is exact.
    int64_t s = d >= kTwo63 ? INT64_MAX : static_cast<int64_t>(d);
    return static_cast<uint64_t>(s);
  }
  // Strings, booleans, lists and objects are all reported as not whole.
  return must_be_whole("seed");
}

Result<std::vector<MixEntry>> read_mix_entries(const JsonValue& args) {
  const JsonValue* list = json_member(args, "entries");
  if (list == nullptr) return CoreError::msg("missing entries");
  if (!list->is_array()) return CoreError::msg("entries must be a list of blocks");
  std::vector<MixEntry> entries;
  entries.reserve(list->size());
  // The first bad entry stops the whole list; an empty list is accepted and gives no entries.
  for (const JsonValue& element : *list) {
    const std::string* id = text_member(element, "id");
    if (id == nullptr) return CoreError::msg("missing id");
    const JsonValue* weight = json_member(element, "weight");
    if (weight == nullptr) return CoreError::msg("missing weight");
    auto properties = read_properties(json_member(element, "properties"));
    // Properties are read before the weight type check; the weight may be any finite number, its
    // sign unchecked.
    if (!weight->is_number()) return CoreError::msg("weight must be a number");
    double w = weight->get<double>();
    if (!std::isfinite(w)) return CoreError::msg("weight must be a finite number");
    entries.push_back(MixEntry{BlockState(*id, std::move(properties)), w});
  }
  return entries;
}

uint32_t read_rotations(const JsonValue& args) {
  const JsonValue* v = json_member(args, "rotations");
  // Negatives, floats and other types give 0; a large unsigned keeps only its low 32 bits, so 2^32
  // + 1 gives 1.
  if (v == nullptr || !v->is_number_unsigned()) return 0;
  return static_cast<uint32_t>(v->get<uint64_t>());
}

Expected<int32_t, std::string> read_size_axis(const JsonValue& args, std::string_view key) {
  static constexpr std::string_view kNotWhole = "size must be a whole number";
  const JsonValue* v = json_member(args, key);
  // Only absence gives 16; a null member is present, whole_number gives nothing, and the not-whole
  // message follows.
  if (v == nullptr) return int32_t(16);
  auto whole = whole_number(*v);
  if (!whole) return std::string(kNotWhole);
  // An unsigned value of 2^63 or more gets the not-whole message.
  if (v->is_number_unsigned() && whole->magnitude >= uint64_t(kTwo63)) return std::string(kNotWhole);
  // Zero and negatives, whether -3 or 0.0, are refused with the lower-bound message.
  if (whole->negative || whole->magnitude == 0)
    return std::string("size must be a whole number of at least 1");
  if (whole->magnitude > uint64_t(kStoreRange)) return axis_limit_note();
  return int32_t(whole->magnitude);
}

std::string region_text(const Document& document, const Aabb& box) {
  // A full region is 262144 rows, so the rows are written straight into the
  // text; only the palette (block ids from files) goes through the JSON
  // writer, which escapes and replaces invalid UTF-8. The bytes are those of
  // the compact JSON object with sorted keys.
  const BlockStore& store = document.volume.store;
  // Keys go out in sorted order, blocks, origin, palette, size, matching what the JSON writer
  // would produce.
  std::string out = R"({"blocks":[)";
  JsonValue palette = JsonValue::array();
  // Region palette indices follow first appearance: the first non-zero id met gets 0, the next new
  // one 1.
  std::unordered_map<uint32_t, uint64_t> index;  // store palette id -> region palette index
  // Twenty-four bytes hold any int64, which needs at most 20 characters with its sign.
  auto put = [&out](int64_t value, char after) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
    out += after;
  };
  bool first = true;
  read_region(store, box, [&](Pos p, CellRead cell) {
    // Cells with id 0 go into neither the rows nor the palette.
    if (cell.id == 0) return;
    // index.size() is read before inserting, so a new id gets the current palette length, which is
    // where the push_back below puts its string.
    auto [it, fresh] = index.try_emplace(cell.id, index.size());
    if (fresh) palette.push_back(store.palette()[cell.id].palette_string());
    out += first ? "[" : ",[";
    // Offsets are computed in int64 so the subtraction cannot overflow int32; p.x = 10 with
    // box.min.x = 8 gives 2.
    put(int64_t(p.x) - box.min.x, ',');
    put(int64_t(p.y) - box.min.y, ',');
    put(int64_t(p.z) - box.min.z, ',');
    put(int64_t(it->second), ']');
    first = false;
  });
  fmt::format_to(std::back_inserter(out), R"(],"origin":[{},{},{}],"palette":)", box.min.x, box.min.y,
                 box.min.z);
  out += json_text(std::move(palette));
  // Sizes count both ends: min 0 and max 15 give 16.
  fmt::format_to(std::back_inserter(out), R"(,"size":[{},{},{}]}})", box.max.x - box.min.x + 1,
                 box.max.y - box.min.y + 1, box.max.z - box.min.z + 1);
  return out;
}

// Every argument is read before the Document call, so a bad one leaves the document untouched; the
// reads run in the written order, so the first failing field decides the message.
Result<void> App::apply_edit(std::string_view op, const JsonValue& args) {
  Document& doc = document;
  if (op == "mix") {
    BX_ASSIGN_OR_RETURN(Aabb box, read_box(args));
    BX_ASSIGN_OR_RETURN(auto entries, read_mix_entries(args));
    BX_ASSIGN_OR_RETURN(MixMode mode, read_mix_mode(args));
    BX_ASSIGN_OR_RETURN(double scale, read_mix_scale(args));
    BX_ASSIGN_OR_RETURN(uint64_t seed, read_seed(args));
    BX_ASSIGN_OR_RETURN(auto filter, read_filter(args));
    // The view points into filter, which lives until mix returns.
    std::optional<std::string_view> filter_view;
    if (filter) filter_view = *filter;
    return mix(doc, registry, box, entries, mode, scale, seed, filter_view);
  }
  if (op == "fill") {
    BX_ASSIGN_OR_RETURN(Aabb box, read_box(args));
    BX_ASSIGN_OR_RETURN(BlockState state, read_state(args));
    const std::string* mode = text_member(args, "mode");
    // An absent or non-text mode means "solid"; FillMode::parse's result is passed straight to
    // fill.
    return doc.fill(registry, box, std::move(state), FillMode::parse(mode != nullptr ? *mode : "solid"));
  }
  if (op == "line") {
    BX_ASSIGN_OR_RETURN(Pos start, read_xyz_fields(args, "x1", "y1", "z1"));
    BX_ASSIGN_OR_RETURN(Pos end, read_xyz_fields(args, "x2", "y2", "z2"));
    BX_ASSIGN_OR_RETURN(BlockState state, read_state(args));
    return doc.line(registry, start, end, std::move(state));
  }
  if (op == "copy") {
    BX_TRY(doc.copy_selection());
    return {};
  }
  if (op == "place") {
    BX_ASSIGN_OR_RETURN(Pos p, read_xyz_fields(args, "x", "y", "z"));
    BX_ASSIGN_OR_RETURN(BlockState state, read_state(args));
    std::optional<NbtCompound> nbt;
    const JsonValue* nbt_json = json_member(args, "nbt");
    if (nbt_json != nullptr && !nbt_json->is_null()) {
      BX_ASSIGN_OR_RETURN(nbt, json_to_compound(*nbt_json));
    }
    return doc.place(registry, p, std::move(state), std::move(nbt));
  }
  if (op == "break") {
    BX_ASSIGN_OR_RETURN(Pos p, read_xyz_fields(args, "x", "y", "z"));
    return doc.break_block(p);
  }
  if (op == "paste") {
    BX_ASSIGN_OR_RETURN(Pos p, read_xyz_fields(args, "x", "y", "z"));
    uint32_t rotations = read_rotations(args);
    // rotations and mirror never fail: bad values become 0 and no mirror.
    return doc.paste(registry, p, rotations, read_mirror(args));
  }
  if (op == "select") {
    const JsonValue* clear = json_member(args, "clear");
    // Only a boolean true clears; the text "true" or the number 1 falls through to reading a box.
    if (clear != nullptr && clear->is_boolean() && clear->get<bool>()) return doc.select(std::nullopt);
    BX_ASSIGN_OR_RETURN(Aabb box, read_box(args));
    return doc.select(box);
  }
  if (op == "rotate") return doc.rotate_clockwise(registry);
  if (op == "mirror") {
    const std::string* axis = text_member(args, "axis");
    // Anything other than "z", absence included, mirrors on X.
    return doc.mirror(registry, axis != nullptr && *axis == "z" ? MirrorAxis::Z : MirrorAxis::X);
  }
  if (op == "replace") {
    BX_ASSIGN_OR_RETURN(Aabb box, read_box(args));
    const std::string* from = text_member(args, "from");
    const std::string* to = text_member(args, "to");
    // A missing or non-text from or to becomes an empty string, passed on to Document::replace.
    BlockState target(to != nullptr ? *to : std::string(),
                      read_properties(json_member(args, "toProperties")));
    return doc.replace(registry, box, from != nullptr ? *from : std::string_view(), std::move(target));
  }
  if (op == "copy_paste_rotate") {
    BX_ASSIGN_OR_RETURN(Aabb box, read_box(args));
    // Any one dest field switches to the dest form, which then needs all three; dest_x alone gives
    // "missing dest_y" even when x, y, z are present.
    bool dest = json_member(args, "dest_x") != nullptr || json_member(args, "dest_y") != nullptr ||
                json_member(args, "dest_z") != nullptr;
    BX_ASSIGN_OR_RETURN(Pos p, dest ? read_xyz_fields(args, "dest_x", "dest_y", "dest_z")
                                    : read_xyz_fields(args, "x", "y", "z"));
    uint32_t rotations = read_rotations(args);
    return doc.copy_paste_rotate(registry, box, p, rotations, read_mirror(args));
  }
  // Also reached when op is missing, since the empty name matches no branch.
  return CoreError::msg(fmt::format("unknown edit {}", op));
}

namespace {

// The reply of a successful change: save, then the summary.
HttpResponse saved_summary(App& app) {
  // Called only after success, so a failed edit neither saves nor returns the summary.
  app.autosave();
  return HttpResponse::json(200, app.document_json());
}

}  // namespace

HttpResponse App::edit(const JsonBody& body) {
  // A body that failed to parse gets 400 with its parse error before any op is looked up.
  if (!body.ok()) return error_reply(400, body.error());
  const JsonValue& args = body.value();
  const std::string* op = text_member(args, "op");
  // A missing or non-text op becomes the empty name.
  auto done = apply_edit(op != nullptr ? std::string_view(*op) : std::string_view(), args);
  if (!done) return error_response(done.error());
  return saved_summary(*this);
}

HttpResponse App::mix_request(const JsonBody& body) {
  if (!body.ok()) return error_reply(400, body.error());
  // Same flow as edit with op fixed to "mix"; any op member in the body is ignored.
  auto done = apply_edit("mix", body.value());
  if (!done) return error_response(done.error());
  return saved_summary(*this);
}

HttpResponse App::undo() {
  // Errors from the document are answered directly; success saves and returns the summary like an
  // edit.
  auto done = document.undo();
  if (!done) return error_response(done.error());
  return saved_summary(*this);
}

HttpResponse App::redo() {
  auto done = document.redo();
  if (!done) return error_response(done.error());
  return saved_summary(*this);
}

}  // namespace brindlex
