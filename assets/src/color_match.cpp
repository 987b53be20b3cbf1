/*
 * Answers two queries from the appearance index: the nearest blocks to each of a list of colours,
 * and a grid of block ids for a PNG. Both first filter the index once into flat per-component
 * OKLab arrays (collect), then find the nearest candidates of each colour with best_hits, which
 * keeps a small sorted list instead of sorting every candidate. Colours are read from hex strings,
 * arrays or r/g/b objects. Images arrive as Base64, are decoded, and are averaged per grid cell by
 * alpha, with one search per distinct cell colour. Reply rows are built with members inserted in
 * key order.
 */
#include "color_match.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "platform/json_record.h"
#include "platform/text.h"
#include "standins.h"

namespace brindlex {
namespace appearance {
namespace {

using json = nlohmann::json;

// Compact JSON of a value from the arguments, for messages.
std::string compact(const json& value) {
  // The replace handler writes invalid UTF-8 as replacement characters instead of throwing; the
  // catch turns any other failure into "null", so building an error message never fails itself.
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

// The camelCase key is tried first; an empty key (as for "survival", which has no snake form) is
// skipped. A key holding a non-boolean falls through to the next key, then to the fallback.
bool read_flag(const json& args, std::string_view camel, std::string_view snake, bool fallback) {
  for (std::string_view key : {camel, snake}) {
    if (key.empty()) continue;
    if (const json* v = json_member(args, key); v && v->is_boolean()) return v->get<bool>();
  }
  return fallback;
}

// The entries one query may answer with, filtered once and laid out flat
// (one array per OKLab component) so that each colour or cell costs one
// tight pass. Entries are kept in ascending id order, so an index into the
// arrays orders like the block id.
struct Candidates {
  // Parallel arrays: position i of l, a, b, entries and reported all describe the same entry.
  std::vector<float> l, a, b;
  std::vector<const Entry*> entries;
  std::vector<Rgb> reported;  // the colour a match row shows

  size_t size() const { return entries.size(); }
};

// Every enabled filter must hold. The namespace is the id up to its first ':' (the whole id when
// there is none), so "create:andesite" passes only when "create" is listed.
bool passes(const Entry& e, const MatchOptions& o) {
  if (!o.include_transparent && (e.transparent || e.translucent)) return false;
  if (o.full_cubes && !e.full_cube) return false;
  if (o.no_gravity && e.gravity) return false;
  if (o.no_block_entities && e.block_entity) return false;
  if (o.survival && !e.survival) return false;
  if (!o.include_infested && standins::block_name(e.id).starts_with("infested_")) return false;
  if (!o.mods.empty()) {
    const std::string_view id = e.id;
    const std::string_view ns = id.substr(0, id.find(':'));
    bool listed = false;
    for (const std::string& mod : o.mods) listed = listed || mod == ns;
    if (!listed) return false;
  }
  return true;
}

// Entries lacking data, a dominant colour or an OKLab value are skipped, as are entries without
// the selected face. The arrays are reserved for the whole index because at most every entry is
// kept.
Candidates collect(const AppearanceIndex& index, const MatchOptions& options, FaceSelector face) {
  Candidates c;
  const size_t n = index.entries.size();
  c.l.reserve(n);
  c.a.reserve(n);
  c.b.reserve(n);
  c.entries.reserve(n);
  c.reported.reserve(n);
  for (const auto& [id, e] : index.entries) {
    if (e.no_data || !e.dominant || !e.lab) continue;
    if (!passes(e, options)) continue;
    const Lab* lab = nullptr;
    Rgb reported;
    if (face == FaceSelector::Any) {
      lab = &*e.lab;
      reported = *e.dominant;
    } else {
      // Any selector other than Top or Bottom reaching here compares the side face.
      const std::optional<FaceColor>& f = face == FaceSelector::Top      ? e.top
                                          : face == FaceSelector::Bottom ? e.bottom
                                                                         : e.side;
      if (!f) continue;
      lab = &f->lab;
      reported = f->rgb;
    }
    c.l.push_back((*lab)[0]);
    c.a.push_back((*lab)[1]);
    c.b.push_back((*lab)[2]);
    c.entries.push_back(&e);
    c.reported.push_back(reported);
  }
  return c;
}

struct Hit {
  float square = 0;    // the squared distance the distance is the root of
  float distance = 0;  // sqrt(square)
  uint32_t index = 0;  // into the candidates
};

// The at most `limit` candidates nearest to `target`, in (distance, index)
// order: what sorting every candidate would give, without the sort.
//
// Candidates arrive in index order, so a newcomer at a distance equal to
// one kept goes after it. The square root is monotonic, so once `limit` are
// kept a candidate whose square is not below the last kept one's cannot
// enter, and most candidates are refused before their root is taken.
void best_hits(const Candidates& c, const Lab& target, size_t limit, std::vector<Hit>& top) {
  top.clear();
  if (limit == 0) return;
  const float* l = c.l.data();
  const float* a = c.a.data();
  const float* b = c.b.data();
  const uint32_t n = static_cast<uint32_t>(c.size());
  bool full = false;
  float worst = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const float dl = target[0] - l[i];
    const float da = target[1] - a[i];
    const float db = target[2] - b[i];
    // The grouping is kept as written: regrouping can change the float result and so which
    // candidate wins a near tie.
    const float square = db * db + (da * da + dl * dl);
    // A square equal to the worst kept one is refused too: the newcomer has a higher index and
    // would sort after it.
    if (full && !(square < worst)) continue;
    const float distance = std::sqrt(square);
    size_t pos = top.size();
    while (pos > 0 && top[pos - 1].distance > distance) --pos;
    // This can trigger when full: two different squares may round to the same root, putting the
    // newcomer after the last kept hit.
    if (pos >= limit) continue;
    // Grows only while not full; once full, the shift below overwrites the last slot, dropping the
    // farthest hit.
    if (!full) top.emplace_back();
    for (size_t j = top.size() - 1; j > pos; --j) top[j] = top[j - 1];
    top[pos] = Hit{square, distance, i};
    // From here on `worst` lets later candidates be refused by their square alone; with limit 1
    // the first candidate sets it.
    if (top.size() == limit) {
      full = true;
      worst = top.back().square;
    }
  }
}

// Replies of many rows are built member by member in key order, without
// lookups: a 200-colour reply holds 4000 of them.
json match_row(const Candidates& c, const Hit& hit) {
  const Rgb rgb = c.reported[hit.index];
  json::object_t row;
  // Rounds to five decimal places: 0.1234567 becomes 0.12346.
  row.emplace_hint(row.end(), "distance", std::round(double(hit.distance) * 100000.0) / 100000.0);
  row.emplace_hint(row.end(), "hex", hex_text(rgb));
  row.emplace_hint(row.end(), "id", c.entries[hit.index]->id);
  row.emplace_hint(row.end(), "rgb", rgb_json(rgb));
  return json(std::move(row));
}

std::optional<uint8_t> read_channel(const json& v) {
  if (!v.is_number()) return std::nullopt;
  // Integers 0 to 255 are exact as doubles, so one rule serves every form.
  const double d = v.get<double>();
  // Fractions round to the nearest integer, so 254.6 gives 255, while 255.4 and any negative value
  // are refused.
  if (!(d >= 0.0 && d <= 255.0)) return std::nullopt;
  return static_cast<uint8_t>(std::round(d));
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::optional<Rgb> read_hex(std::string_view text) {
  text = trim_ws(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6 && text.size() != 3) return std::nullopt;
  std::array<int, 6> d{};
  for (size_t i = 0; i < text.size(); ++i) {
    d[i] = hex_digit(text[i]);
    if (d[i] < 0) return std::nullopt;
  }
  // Each shorthand digit is doubled: "f80" gives 255, 136 and 0.
  if (text.size() == 3) return Rgb{uint8_t(d[0] * 17), uint8_t(d[1] * 17), uint8_t(d[2] * 17)};
  // "1a2b3c" gives 26, 43 and 60.
  return Rgb{uint8_t(d[0] * 16 + d[1]), uint8_t(d[2] * 16 + d[3]), uint8_t(d[4] * 16 + d[5])};
}

std::optional<Rgb> read_color(const json& v) {
  if (v.is_string()) return read_hex(v.get_ref<const std::string&>());
  std::optional<uint8_t> r, g, b;
  if (v.is_array()) {
    // Only the first three elements are read; extra elements are ignored.
    if (v.size() < 3) return std::nullopt;
    r = read_channel(v[0]);
    g = read_channel(v[1]);
    b = read_channel(v[2]);
  } else if (v.is_object()) {
    const json* jr = json_member(v, "r");
    const json* jg = json_member(v, "g");
    const json* jb = json_member(v, "b");
    if (!jr || !jg || !jb) return std::nullopt;
    r = read_channel(*jr);
    g = read_channel(*jg);
    b = read_channel(*jb);
  }
  // Numbers, booleans and null reach here with no channels read and are refused.
  if (!r || !g || !b) return std::nullopt;
  return Rgb{*r, *g, *b};
}

// A grid side: a non-negative integer up to 4294967295, else 0.
uint64_t grid_side(const json* v) {
  if (!v) return 0;
  const std::optional<uint64_t> n = non_negative_integer(*v);
  // Values above UINT32_MAX become 0, so they fail the later range check like any absent or
  // invalid side.
  return n && *n <= UINT32_MAX ? *n : 0;
}

// 0xFF marks every byte outside the alphabet, '=' included, so padding is handled apart from the
// lookup.
constexpr std::array<uint8_t, 256> kB64Values = [] {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<uint8_t, 256> v{};
  for (auto& x : v) x = 0xFF;
  for (size_t i = 0; i < alphabet.size(); ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return v;
}();

// The alpha-weighted mean colour of the image pixels one grid cell covers,
// black when none of them has any alpha. Sums are 64-bit: a cell may cover
// the whole image (up to kMaxImagePixels pixels of 255 x 255 each).
Rgb cell_color(const RgbaImage& image, uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1) {
  // Division truncates. A red pixel at alpha 255 and a blue pixel at alpha 85 give red 65025 / 340
  // = 191, green 0 and blue 21675 / 340 = 63.
  uint64_t r = 0, g = 0, b = 0, alpha = 0;
  for (uint64_t y = y0; y < y1; ++y) {
    // The width is widened to 64 bits before multiplying, so the row offset cannot overflow 32
    // bits.
    const uint8_t* row = image.rgba.data() + y * uint64_t(image.width) * 4;
    for (uint64_t x = x0; x < x1; ++x) {
      const uint8_t* p = row + x * 4;
      const uint64_t a = p[3];
      if (a == 0) continue;
      r += p[0] * a;
      g += p[1] * a;
      b += p[2] * a;
      alpha += a;
    }
  }
  if (alpha == 0) return Rgb{0, 0, 0};
  return Rgb{uint8_t(r / alpha), uint8_t(g / alpha), uint8_t(b / alpha)};
}

}  // namespace

// Ten pixels in three cells give [0,3), [3,6) and [6,10). Two pixels in four cells give [0,1),
// [0,1), [1,2) and [1,2): the lower bound of one pixel makes neighbours share.
std::pair<uint64_t, uint64_t> cell_span(uint64_t cell, uint64_t cells, uint64_t pixels) {
  const uint64_t first = cell * pixels / cells;
  const uint64_t last = std::min(std::max((cell + 1) * pixels / cells, first + 1), pixels);
  return {first, last};
}

std::optional<uint64_t> non_negative_integer(const json& value) {
  // Large values stored unsigned are tested first; a negative integer is refused, and a float such
  // as 3.0 is neither form, so it gives nothing.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

json rgb_json(Rgb c) {
  json::array_t rgb;
  rgb.reserve(3);
  rgb.emplace_back(c.r);
  rgb.emplace_back(c.g);
  rgb.emplace_back(c.b);
  return json(std::move(rgb));
}

std::string hex_text(Rgb rgb) {
  const uint8_t channels[] = {rgb.r, rgb.g, rgb.b};
  std::string hex = "#";
  hex += hex_lower(channels);
  return hex;
}

json color_json(Rgb rgb) {
  json::object_t v;
  v.emplace_hint(v.end(), "hex", hex_text(rgb));
  v.emplace_hint(v.end(), "rgb", rgb_json(rgb));
  return json(std::move(v));
}

std::vector<std::string> string_list(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const json& v : array)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

MatchOptions match_options(const json& args, uint32_t default_limit) {
  MatchOptions o;
  o.limit = default_limit;
  if (const json* v = json_member(args, "limit"))
    if (std::optional<uint64_t> n = non_negative_integer(*v))
      o.limit = static_cast<uint32_t>(std::clamp<uint64_t>(*n, 1, kMaxMatchLimit));
  o.full_cubes = read_flag(args, "fullCubes", "full_cubes", true);
  o.no_gravity = read_flag(args, "noGravity", "no_gravity", false);
  o.no_block_entities = read_flag(args, "noBlockEntities", "no_block_entities", false);
  o.survival = read_flag(args, "survival", "", false);
  o.include_transparent = read_flag(args, "includeTransparent", "include_transparent", false);
  o.include_infested = read_flag(args, "includeInfested", "include_infested", false);
  // A non-array "mods" gives an empty list, which means no namespace filter.
  if (const json* v = json_member(args, "mods")) o.mods = string_list(*v);
  return o;
}

std::vector<json> nearest(const AppearanceIndex& index, const MatchOptions& options, const Lab& target,
                          FaceSelector face) {
  // Collects on every call; match_colors_query collects once and reuses the candidates for all its
  // colours.
  const Candidates c = collect(index, options, face);
  std::vector<Hit> top;
  best_hits(c, target, options.limit, top);
  std::vector<json> rows;
  rows.reserve(top.size());
  for (const Hit& hit : top) rows.push_back(match_row(c, hit));
  return rows;
}

Result<json> match_colors_query(const AppearanceIndex& index, const json& args) {
  const json* colors = json_member(args, "colors");
  // An empty array counts as no colours.
  if (!colors || !colors->is_array() || colors->empty()) return CoreError::msg("provide colors");
  if (colors->size() > kMaxColors) return CoreError::msg(fmt::format("at most {} colors", kMaxColors));
  const MatchOptions options = match_options(args, 5);
  const Candidates c = collect(index, options, FaceSelector::Any);
  json matches = json::array();
  matches.get_ref<json::array_t&>().reserve(colors->size());
  // Reused across colours so its storage is allocated once.
  std::vector<Hit> top;
  for (const json& value : *colors) {
    const std::optional<Rgb> color = read_color(value);
    // The first unreadable colour fails the whole query; no partial reply is returned.
    if (!color) return CoreError::msg(fmt::format("could not read color {}", compact(value)));
    best_hits(c, oklab(*color), options.limit, top);
    json blocks = json::array();
    blocks.get_ref<json::array_t&>().reserve(top.size());
    for (const Hit& hit : top) blocks.push_back(match_row(c, hit));
    json match = json::object();
    match["blocks"] = std::move(blocks);
    match["color"] = hex_text(*color);
    matches.push_back(std::move(match));
  }
  json reply = json::object();
  reply["matches"] = std::move(matches);
  reply["space"] = "oklab";
  return reply;
}

std::optional<std::vector<uint8_t>> b64_decode(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char ch : text)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\f' && ch != '\r') kept.push_back(ch);
  // The length check runs after white space is dropped, so line breaks inside the text do not
  // matter.
  if (kept.empty() || kept.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(kept.size() / 4 * 3);
  auto value = [](char ch) { return kB64Values[static_cast<uint8_t>(ch)]; };
  for (size_t i = 0; i < kept.size(); i += 4) {
    const uint8_t v0 = value(kept[i]);
    const uint8_t v1 = value(kept[i + 1]);
    // The first two characters must be alphabet characters; '=' maps to 0xFF, so it is refused in
    // these positions.
    if (v0 == 0xFF || v1 == 0xFF) return std::nullopt;
    out.push_back(uint8_t((v0 << 2) | (v1 >> 4)));
    const char c2 = kept[i + 2];
    const char c3 = kept[i + 3];
    if (c2 == '=') {
      // With a third '=', the fourth may be '=' or any alphabet character, which is then not
      // decoded.
      if (c3 != '=' && value(c3) == 0xFF) return std::nullopt;
      continue;
    }
    const uint8_t v2 = value(c2);
    if (v2 == 0xFF) return std::nullopt;
    out.push_back(uint8_t((v1 << 4) | (v2 >> 2)));
    if (c3 == '=') continue;
    const uint8_t v3 = value(c3);
    if (v3 == 0xFF) return std::nullopt;
    out.push_back(uint8_t((v2 << 6) | v3));
  }
  return out;
}

Result<json> image_to_blocks_query(const AppearanceIndex& index, const json& args) {
  const json* text = json_member(args, "png");
  // "image" is read only when no "png" member is found; a "png" of the wrong type still fails
  // here.
  if (!text) text = json_member(args, "image");
  if (!text || !text->is_string() || text->get_ref<const std::string&>().empty())
    return CoreError::msg("provide a png");
  const std::optional<std::vector<uint8_t>> bytes = b64_decode(text->get_ref<const std::string&>());
  if (!bytes) return CoreError::msg("png is not valid base64");
  BX_ASSIGN_OR_RETURN(const RgbaImage image, decode_png_rgba(*bytes));

  const uint64_t width = grid_side(json_member(args, "width"));
  const uint64_t height = grid_side(json_member(args, "height"));
  // The short-circuit rejects an out-of-range side before the product is taken, so the product
  // stays at most 256 × 256.
  if (width < 1 || width > kMaxGridSide || height < 1 || height > kMaxGridSide ||
      width * height > kMaxGridCells)
    return CoreError::msg("width and height must be from 1 to 256, and at most 16384 cells");

  FaceSelector face = FaceSelector::Side;
  std::string_view face_name = "side";
  // A face that is not a string keeps the side default; an unknown name fails the query.
  if (const json* f = json_member(args, "face"); f && f->is_string()) {
    const std::string& name = f->get_ref<const std::string&>();
    if (name == "up" || name == "top" || name == "floor") {
      face = FaceSelector::Top;
      face_name = "top";
    } else if (name == "down" || name == "bottom") {
      face = FaceSelector::Bottom;
      face_name = "bottom";
    } else if (name != "wall" && name != "side") {
      return CoreError::msg(fmt::format("face must be wall or floor (got {})", name));
    }
  }

  // Only the first row of each cell is used, and the best row does not
  // depend on how many are asked for, so every cell asks for one.
  const MatchOptions options = match_options(args, 1);
  const Candidates c = collect(index, options, face);
  // Needed because every cell below reads top.front(), which requires at least one candidate.
  if (c.size() == 0) return CoreError::msg("no blocks with texture data match these filters");

  // Cells of one colour get one answer: pixel art repeats its colours.
  std::unordered_map<uint32_t, uint32_t> answered;
  // The reserve counts one entry per cell, the most distinct colours possible.
  answered.reserve(size_t(width * height));
  std::vector<Hit> top;
  json grid = json::array();
  for (uint64_t gy = 0; gy < height; ++gy) {
    const auto [y0, y1] = cell_span(gy, height, image.height);
    json row = json::array();
    for (uint64_t gx = 0; gx < width; ++gx) {
      const auto [x0, x1] = cell_span(gx, width, image.width);
      const Rgb color = cell_color(image, x0, x1, y0, y1);
      // Packs the three channels into 24 bits: (10, 20, 30) gives 0x0A141E.
      const uint32_t key = (uint32_t(color.r) << 16) | (uint32_t(color.g) << 8) | color.b;
      auto [it, fresh] = answered.try_emplace(key, 0);
      if (fresh) {
        best_hits(c, oklab(color), 1, top);
        // With limit 1 this is the nearest candidate, with the lowest index on ties; later cells
        // of the same colour reuse it.
        it->second = top.front().index;
      }
      row.push_back(c.entries[it->second]->id);
    }
    grid.push_back(std::move(row));
  }
  json reply = json::object();
  reply["face"] = face_name;
  reply["grid"] = std::move(grid);
  reply["height"] = height;
  reply["width"] = width;
  return reply;
}

}  // namespace appearance
}  // namespace brindlex
