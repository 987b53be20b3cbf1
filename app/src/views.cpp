// The editor's views of the App (document dump, settings, pack, catalogue,
// textures), the view state it pushes (camera, viewport) and the three
// appearance queries over the cached index. Every operation runs with the
// App lock held.
#include "views.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <span>

#include "app.h"
#include "appearance_query.h"
#include "branding.h"
#include "color_match.h"
#include "export.h"
#include "nbtjson.h"
#include "platform/base64.h"
#include "platform/text.h"
#include "standins.h"
#include "texture.h"

namespace brindlex {
namespace {

// Counts digits by dividing by ten until one digit is left: 0 and 9 give 1, 10 gives 2 and 1000
// gives 4.
size_t decimal_digits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Writes v in decimal at o and returns the end; o has room for 21 bytes.
char* put_int(char* o, int64_t v) {
  // Negating in unsigned arithmetic keeps the lowest int64 value defined: its magnitude
  // 9223372036854775808 fits uint64_t but not int64_t.
  uint64_t magnitude = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  if (v < 0) *o++ = '-';
  char digits[20];
  size_t n = 0;
  // A do-while, so zero still writes "0". Digits come out lowest first and are copied back in
  // reverse.
  do {
    digits[n++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n != 0) *o++ = digits[--n];
  return o;
}

// One "blockEntities" element: {"nbt", "x", "y", "z"}.
std::string block_entity_text(Pos p, const NbtCompound& nbt) {
  // The first walk measures this text and the second walk writes it, so both must come from this
  // one function for the reserved size to hold.
  JsonValue entity = JsonValue::object();
  entity["nbt"] = compound_to_json(nbt);
  entity["x"] = p.x;
  entity["y"] = p.y;
  entity["z"] = p.z;
  return json_text(std::move(entity));
}

// Success becomes a 200 JSON reply, and an error becomes the reply error_response builds for it.
HttpResponse value_reply(Result<JsonValue> value) {
  return value ? HttpResponse::json(200, std::move(value).value()) : error_response(value.error());
}

}  // namespace

void write_block_dump(const Document& document, std::string& out) {
  const BlockStore& store = document.volume.store;
  constexpr uint32_t kUnseen = std::numeric_limits<uint32_t>::max();

  // First walk: palette indexes in order of first sight, the widest row and
  // the exact size of the block-entity texts, so the buffer is sized once
  // and never moves (a moving buffer would briefly hold the text twice).
  // The store's palette holds each state once, but the dump keys on the
  // state itself, so two ids of one state would still share a row.
  std::vector<uint32_t> index_of(store.palette().size(), kUnseen);
  // Keyed by the state's value, so distinct store ids with equal states get a single palette row.
  std::map<BlockState, uint32_t> state_index;
  std::string palette;
  uint32_t next_index = 0;
  uint64_t rows = 0;
  uint64_t with_data = 0;
  uint64_t entity_bytes = 0;
  int32_t widest[3] = {0, 0, 0};
  store.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound* nbt) {
    ++rows;
    widest[0] = std::max(widest[0], p.x);
    widest[1] = std::max(widest[1], p.y);
    widest[2] = std::max(widest[2], p.z);
    // Only the first cell with a given id does the map lookup; every later cell finds its row
    // index in index_of directly.
    if (index_of[id] == kUnseen) {
      const BlockState& state = store.palette()[id];
      auto [it, fresh] = state_index.try_emplace(state, next_index);
      if (fresh) {
        JsonValue row = JsonValue::object();
        row["name"] = state.id;
        row["properties"] = state.properties;
        // A comma goes before every row but the first, so `palette` is exactly the text between
        // the brackets.
        if (next_index != 0) palette += ',';
        palette += json_text(std::move(row));
        ++next_index;
      }
      index_of[id] = it->second;
    }
    if (nbt) {
      // The added byte is the comma before each block entity but the first; one byte too many per
      // walk only adds spare room.
      entity_bytes += block_entity_text(p, *nbt).size() + 1;  // and its ","
      ++with_data;
    }
  });
  // Negative maxima clamp to 0 and count as one digit. For widest {15, 15, 15} the sum is 2+2+2 =
  // 6.
  const size_t coords = decimal_digits(uint64_t(std::max(widest[0], 0))) +
                        decimal_digits(uint64_t(std::max(widest[1], 0))) +
                        decimal_digits(uint64_t(std::max(widest[2], 0)));
  // With 6 coordinate digits and 3 palette rows this gives 6+1+6 = 13, the length of
  // ",[15,15,15,2]". Each ",true" is counted apart through with_data*5.
  const size_t row_bytes = coords + decimal_digits(next_index) + 6;  // "[", three ",", "]" and ","
  // Room for every row at its widest; pages beyond what is written are never touched.
  out.reserve(out.size() + entity_bytes + rows * row_bytes + with_data * 5 + palette.size() + 160);

  // Second walk: the block entities, written again (a block-entity text is
  // rebuilt rather than kept, so the walk holds one at a time).
  out += "{\"blockEntities\":[";
  bool first = true;
  // With no block entities the array stays empty and the second walk is skipped.
  if (with_data != 0) {
    store.for_each_cell_fast([&](Pos p, uint32_t, const NbtCompound* nbt) {
      if (!nbt) return;
      if (!first) out += ',';
      first = false;
      out += block_entity_text(p, *nbt);
    });
  }

  // Third walk: the rows, in the same order.
  out += "],\"blocks\":[";
  // `first` is reset so the rows get their own comma rule.
  first = true;
  store.for_each_cell_fast([&](Pos p, uint32_t id, const NbtCompound* nbt) {
    // The longest row is 54 bytes: a comma, brackets, three commas, three int32 values of up to 11
    // bytes, a uint32 index of up to 10 bytes and ",true".
    char buf[80];
    char* o = buf;
    if (!first) *o++ = ',';
    first = false;
    *o++ = '[';
    o = put_int(o, p.x);
    *o++ = ',';
    o = put_int(o, p.y);
    *o++ = ',';
    o = put_int(o, p.z);
    *o++ = ',';
    // Every id met in the first walk has a row index here, because the walks visit the same cells.
    o = put_int(o, index_of[id]);
    if (nbt) {
      // Five bytes without the terminating zero, since the row is appended by length.
      std::memcpy(o, ",true", 5);
      o += 5;
    }
    *o++ = ']';
    out.append(buf, size_t(o - buf));
  });
  out += "],\"palette\":[";
  out += palette;
  const Pos size = document.volume.size;
  // The doubled brace is fmt's escape for one closing brace. The top-level keys come out in sorted
  // order.
  out += fmt::format("],\"revision\":{},\"size\":[{},{},{}]}}", document.revision(), size.x, size.y, size.z);
}

// Takes "+25" as 25 and "0" as 0. Text such as "25x" stops before the end, and an overlong number
// is out of range; both give the default. A leading "-" is not taken by unsigned from_chars.
uint64_t catalog_limit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // An empty text, or "+" on its own, gives the default.
  if (text.empty()) return kDefaultCatalogLimit;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return kDefaultCatalogLimit;
  return value;
}

std::vector<std::string> texture_request_ids(const JsonBody& body) {
  // A body that did not parse gives no ids rather than an error.
  if (!body.ok()) return {};
  const JsonValue* ids = json_member(body.value(), "ids");
  return ids ? appearance::string_list(*ids) : std::vector<std::string>{};
}

bool appearance_fresh(const std::optional<AppearanceIndex>& cached, const AssetPack& pack) {
  // A missing cache or a different epoch is stale at once. A nonzero epoch that matches is enough,
  // while epoch 0 recomputes the signature on each call.
  if (!cached || cached->epoch != pack.epoch) return false;
  return pack.epoch != 0 || appearance::signature(pack) == cached->signature;
}

float to_f32(double value) {
  // Half a unit in the last place above the largest float: from here on the
  // nearest float is infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // A double-to-float cast out of range is undefined, so both ends are handled first: 3.5e38
  // becomes infinity, while 3.4e38 stays finite.
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);  // NaN stays NaN
}

HttpResponse App::blocks_json() const {
  // The dump is written straight into the reply body, so the text is not built once and then
  // copied.
  HttpResponse reply = HttpResponse::bytes(200, "application/json", std::string());
  write_block_dump(document, reply.body);
  return reply;
}

JsonValue App::settings_json() const {
  const Brand b = brand();
  JsonValue v = JsonValue::object();
  v["app"] = b.name;
  v["blockList"] = static_cast<uint64_t>(registry.blocks.size());
  v["create"] = b.createVersion;
  v["dataVersion"] = b.dataVersion;
  v["jars"] = jars;
  v["loader"] = b.loader;
  v["minecraft"] = b.minecraft;
  v["partLimit"] = kExportPartLimit;
  v["port"] = port;
  v["slug"] = b.slug;
  v["token"] = token();
  v["undoBudget"] = document.undo_budget;
  // Without a vanilla value the key is still present, as null.
  v["vanilla"] = vanilla ? JsonValue(*vanilla) : JsonValue(nullptr);
  return v;
}

JsonValue App::pack_json() const {
  JsonValue stand_ins = JsonValue::array();
  for (const StandIn& s : standins::kCreateStandIns) {
    JsonValue row = JsonValue::object();
    row["color"] = appearance::rgb_json(s.color);
    row["id"] = std::string(s.id);
    row["kind"] = std::string(s.kind);
    row["label"] = std::string(s.label);
    stand_ins.push_back(std::move(row));
  }
  JsonValue v = JsonValue::object();
  v["blockstates"] = pack.blockstates;
  v["meshes"] = pack.model_files;
  v["models"] = pack.models;
  v["standIns"] = std::move(stand_ins);
  v["textureIds"] = pack.texture_ids();
  return v;
}

JsonValue App::catalog_json(std::string_view query) const {
  const std::map<std::string, std::string> params = query_map(query);
  auto param = [&](const char* key) -> std::optional<std::string_view> {
    auto it = params.find(key);
    return it == params.end() ? std::nullopt : std::optional<std::string_view>(it->second);
  };
  const std::string_view text = param("q").value_or("");
  const std::optional<std::string_view> limit_text = param("limit");
  // A missing "limit" and an unreadable one both give kDefaultCatalogLimit. A missing "q" searches
  // for the empty text.
  const uint64_t limit = limit_text ? catalog_limit(*limit_text) : kDefaultCatalogLimit;
  JsonValue blocks = JsonValue::array();
  for (const BlockDef* def : registry.search(text, static_cast<size_t>(limit))) {
    JsonValue row = JsonValue::object();
    row["defaults"] = def->defaults;
    row["id"] = def->id;
    row["properties"] = def->properties;
    if (const std::optional<StandIn> s = standins::stand_in_for(def->id)) {
      JsonValue stand_in = JsonValue::object();
      stand_in["color"] = appearance::rgb_json(s->color);
      stand_in["kind"] = std::string(s->kind);
      stand_in["label"] = std::string(s->label);
      row["standIn"] = std::move(stand_in);
    } else {
      row["standIn"] = nullptr;
    }
    blocks.push_back(std::move(row));
  }
  JsonValue v = JsonValue::object();
  v["blocks"] = std::move(blocks);
  return v;
}

JsonValue App::textures_for(const std::vector<std::string>& ids) const {
  JsonValue v = JsonValue::object();
  for (const std::string& id : ids) {
    // Repeated ids are encoded once, and ids with no texture bytes are left out, so the object can
    // have fewer keys than `ids`.
    if (v.contains(id)) continue;
    if (const std::optional<std::vector<uint8_t>> bytes = pack.texture_bytes(id))
      v[id] = base64_encode(*bytes);
  }
  return v;
}

JsonValue App::textures_json() const { return textures_for(pack.texture_ids()); }

HttpResponse App::texture_response(std::string_view query) const {
  const std::map<std::string, std::string> params = query_map(query);
  auto it = params.find("id");
  // 400 when the query has no id, 404 when the pack has no bytes for it.
  if (it == params.end()) return error_reply(400, "missing id");
  std::optional<std::vector<uint8_t>> bytes = pack.texture_bytes(it->second);
  if (!bytes) return error_reply(404, "texture not loaded");
  return HttpResponse::bytes(200, "image/png", *bytes);
}

HttpResponse App::store_camera(const JsonBody& body) {
  // The reply is always {"ok": true}. Only members present as numbers change the camera; a body
  // that is not JSON leaves it as it was.
  if (body.ok()) {
    const JsonValue& v = body.value();
    auto set = [&](const char* key, float& field) {
      if (const JsonValue* m = json_member(v, key); m && m->is_number()) field = to_f32(m->get<double>());
    };
    set("yaw", camera.yaw);
    set("pitch", camera.pitch);
    set("distance", camera.distance);
    // The target changes only for an array of exactly three elements, and any element of it that
    // is not a number sets that coordinate to 0.
    if (const JsonValue* t = json_member(v, "target"); t && t->is_array() && t->size() == 3) {
      for (size_t i = 0; i < 3; ++i) {
        const JsonValue& e = (*t)[i];
        camera.target[i] = e.is_number() ? to_f32(e.get<double>()) : 0.0f;
      }
    }
  }
  JsonValue ok = JsonValue::object();
  ok["ok"] = true;
  return HttpResponse::json(200, std::move(ok));
}

HttpResponse App::store_viewport(std::string_view body) {
  const std::span<const uint8_t> bytes = byte_span(body);
  // Decoding only checks the PNG. On failure the stored viewport stays as it was, and on success
  // the raw PNG bytes are kept, not the decoded pixels.
  if (Result<RgbaImage> image = appearance::decode_png_rgba(bytes); !image)
    return error_response(image.error());
  viewport = std::vector<uint8_t>(bytes.begin(), bytes.end());
  JsonValue v = JsonValue::object();
  v["bytes"] = static_cast<uint64_t>(body.size());
  v["ok"] = true;
  return HttpResponse::json(200, std::move(v));
}

const AppearanceIndex& App::fresh_appearance() {
  // Rebuilt only when stale. The returned reference points into the App's cached index and is
  // replaced by the next rebuild.
  if (!appearance_fresh(appearance, pack)) appearance = AppearanceIndex::from_pack(pack);
  return *appearance;
}

Result<JsonValue> App::colors_value(const JsonValue& args) {
  return appearance::match_colors_query(fresh_appearance(), args);
}

Result<JsonValue> App::appearance_value(const JsonValue& args) {
  return appearance::appearance_query(fresh_appearance(), pack, args);
}

Result<JsonValue> App::image_to_blocks_value(const JsonValue& args) {
  return appearance::image_to_blocks_query(fresh_appearance(), args);
}

HttpResponse App::colors_response(const JsonBody& body) {
  return value_reply(colors_value(body.value_or_empty()));
}

HttpResponse App::appearance_response(const JsonBody& body) {
  return value_reply(appearance_value(body.value_or_empty()));
}

HttpResponse App::image_to_blocks_response(const JsonBody& body) {
  return value_reply(image_to_blocks_value(body.value_or_empty()));
}

}  // namespace brindlex
