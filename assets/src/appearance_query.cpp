#include "appearance_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "block.h"
#include "color_match.h"
#include "platform/base64.h"
#include "platform/json_record.h"
#include "platform/png.h"
#include "platform/text.h"
#include "standins.h"
#include "texture.h"

namespace brindlex {
namespace appearance {
namespace {

using json = nlohmann::json;

// The form of a block drawn as an entity: one colour on every face.
json stand_in_json(std::string_view id, Rgb color, std::string_view reason, bool animated, bool translucent,
                   bool transparent) {
  // The one colour object serves every face and the dominant colour; fullCube and tinted are
  // always false here.
  const json face = color_json(color);
  json v = json::object();
  v["animated"] = animated;
  v["bottom"] = face;
  v["dominant"] = face;
  v["fullCube"] = false;
  v["id"] = std::string(id);
  v["reason"] = std::string(reason);
  v["side"] = face;
  v["texture"] = true;
  v["tinted"] = false;
  v["top"] = face;
  v["translucent"] = translucent;
  v["transparent"] = transparent;
  return v;
}

// The swatch pixels of a decoded texture: each output pixel the plain
// (unweighted, truncated) mean of the source pixels it covers in the first
// frame, then tinted.
std::vector<uint8_t> paint_swatch(const RgbaImage& image, std::optional<Rgb> tint) {
  const uint64_t w = image.width;
  const uint64_t frame = first_frame_rows(image);
  std::vector<uint8_t> out(size_t(kSwatchSide) * kSwatchSide * 4, 0);
  // An empty image or empty first frame yields an all-zero, fully transparent swatch.
  if (w == 0 || frame == 0) return out;
  for (uint32_t y = 0; y < kSwatchSide; ++y) {
    const auto [y0, y1] = cell_span(y, kSwatchSide, frame);
    for (uint32_t x = 0; x < kSwatchSide; ++x) {
      const auto [x0, x1] = cell_span(x, kSwatchSide, w);
      uint64_t sum[4] = {0, 0, 0, 0};
      uint64_t count = 0;
      for (uint64_t sy = y0; sy < y1; ++sy)
        for (uint64_t sx = x0; sx < x1; ++sx) {
          const uint64_t at = (sy * w + sx) * 4;
          // A source pixel past the end of a short rgba buffer is skipped rather than read.
          if (at + 4 > image.rgba.size()) continue;
          for (int c = 0; c < 4; ++c) sum[c] += image.rgba[at + c];
          ++count;
        }
      // A cell with no readable source pixel stays all zero.
      if (count == 0) continue;
      uint8_t* p = out.data() + (size_t(y) * kSwatchSide + x) * 4;
      // Alpha is averaged like the colour channels and weights nothing: (255,0,0,255) and
      // (0,0,0,0) give (127,0,0,127).
      for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(sum[c] / count);
      if (tint) {
        // Tint scales each channel by tint/255, truncated: red 200 under tint red 128 gives
        // 200*128/255 = 100.
        p[0] = static_cast<uint8_t>(p[0] * uint32_t(tint->r) / 255);
        p[1] = static_cast<uint8_t>(p[1] * uint32_t(tint->g) / 255);
        p[2] = static_cast<uint8_t>(p[2] * uint32_t(tint->b) / 255);
      }
    }
  }
  return out;
}

}  // namespace

json face_json(const std::optional<FaceColor>& face) { return face ? color_json(face->rgb) : json(nullptr); }

json swatch_b64(const std::optional<FaceColor>& face, const AssetPack& pack) {
  if (!face) return nullptr;
  const std::optional<std::vector<uint8_t>> bytes = pack.texture_bytes(face->texture);
  if (!bytes) return nullptr;
  const Result<RgbaImage> image = decode_png_rgba(*bytes);
  if (!image) return nullptr;
  const std::vector<uint8_t> pixels = paint_swatch(*image, face->tint);
  // Stored, not deflated: setting deflate up costs more than painting and
  // decoding together, and saves a few hundred bytes per swatch.
  const auto png = png_encode_rgba(kSwatchSide, kSwatchSide, pixels, PngCompression::Stored);
  if (!png) return nullptr;
  return base64_encode(*png);
}

json entry_json(const Entry& entry, const AssetPack& pack, bool swatch) {
  json v = json::object();
  v["id"] = entry.id;
  // An entry without colours reports only id, reason and texture false, and gets no swatches even
  // when they are asked for.
  if (entry.no_data) {
    v["reason"] = "no texture data";
    v["texture"] = false;
    return v;
  }
  v["animated"] = entry.animated;
  v["bottom"] = face_json(entry.bottom);
  v["dominant"] = entry.dominant ? color_json(*entry.dominant) : json(nullptr);
  v["fullCube"] = entry.full_cube;
  v["side"] = face_json(entry.side);
  v["texture"] = true;
  v["tinted"] = entry.tinted;
  v["top"] = face_json(entry.top);
  v["translucent"] = entry.translucent;
  v["transparent"] = entry.transparent;
  // Each face decodes and encodes its own texture, so one entry with swatches costs up to three
  // decodes.
  if (swatch) {
    json swatches = json::object();
    swatches["bottom"] = swatch_b64(entry.bottom, pack);
    swatches["side"] = swatch_b64(entry.side, pack);
    swatches["top"] = swatch_b64(entry.top, pack);
    v["swatches"] = std::move(swatches);
  }
  return v;
}

json lookup(const std::map<std::string, Entry>& entries, const AssetPack& pack, std::string_view id,
            bool swatch) {
  if (const std::optional<StandIn> stand_in = standins::stand_in_for(id)) {
    // Entity textures are tried in order; a missing one, one that does not sample, or one without
    // a mean colour moves on to the next.
    for (const std::string& texture : standins::entity_texture_ids(id)) {
      const std::optional<std::vector<uint8_t>> bytes = pack.texture_bytes(texture);
      if (!bytes) continue;
      const std::optional<Sample> sample =
          sample_texture(*bytes, std::nullopt, pack.animated.contains(texture));
      if (!sample || !sample->mean) continue;
      return stand_in_json(id, *sample->mean, "entity texture", sample->animated, sample->translucent,
                           sample->transparent);
    }
    return stand_in_json(id, stand_in->color, "stand-in texture", false, false, false);
  }
  if (auto it = entries.find(std::string(id)); it != entries.end())
    return entry_json(it->second, pack, swatch);
  json v = json::object();
  // Only the unknown-block reply shortens the id; the other replies carry it as given.
  v["id"] = shorten_id(id);
  v["reason"] = "unknown block";
  v["texture"] = false;
  return v;
}

Result<json> appearance_query(const AppearanceIndex& index, const AssetPack& pack, const json& args) {
  bool swatch = false;
  // A true "swatch" wins; a false or non-boolean "swatch" falls through to "swatches", so
  // {"swatch": false, "swatches": true} asks for swatches.
  if (const json* v = json_member(args, "swatch"); v && v->is_boolean() && v->get<bool>()) {
    swatch = true;
  } else if (const json* w = json_member(args, "swatches"); w && w->is_boolean()) {
    swatch = w->get<bool>();
  }
  std::vector<std::string> ids;
  // "ids" strings come first and "id" is appended after them; duplicates are kept, each giving its
  // own row.
  if (const json* v = json_member(args, "ids")) ids = string_list(*v);
  if (const json* v = json_member(args, "id"); v && v->is_string()) ids.push_back(v->get<std::string>());
  std::string filter;
  if (const json* v = json_member(args, "filter"); v && v->is_string())
    filter = ascii_lower(trim_ws(v->get_ref<const std::string&>()));

  // A filter of only whitespace trims to empty and counts as no filter.
  if (ids.empty() && filter.empty()) return CoreError::msg("provide ids or a filter");
  // The cap counts the appended "id" too, so 200 "ids" plus an "id" fails.
  if (ids.size() > kMaxAppearanceIds) return CoreError::msg(fmt::format("at most {} ids", kMaxAppearanceIds));

  json blocks = json::array();
  if (ids.empty()) {
    uint64_t limit = kDefaultAppearanceRows;
    if (const json* v = json_member(args, "limit"))
      if (const std::optional<uint64_t> n = non_negative_integer(*v))
        limit = std::clamp<uint64_t>(*n, 1, kMaxAppearanceRows);
    for (const auto& [id, entry] : index.entries) {
      // Checking before matching stops the scan once the limit of rows is reached.
      if (blocks.size() >= limit) break;
      if (ascii_lower(id).find(filter) != std::string::npos)
        blocks.push_back(entry_json(entry, pack, swatch));
    }
  } else {
    for (const std::string& raw : ids) {
      const std::string id = normalize_id(raw);
      // The filter is matched against the normalised, lowered id, not the raw text.
      if (!filter.empty() && ascii_lower(id).find(filter) == std::string::npos) continue;
      blocks.push_back(lookup(index.entries, pack, id, swatch));
    }
  }
  json reply = json::object();
  reply["blocks"] = std::move(blocks);
  return reply;
}

}  // namespace appearance
}  // namespace brindlex
