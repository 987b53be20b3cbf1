/*
 * Reads and writes block states in id[key=value,...] form, turns and mirrors them by rewriting
 * facing, axis and rotation, and does integer box and line geometry. The turn and mirror functions
 * copy their input and return the changed copy. palette_string and the hash both walk properties
 * in the map's key order, so equal states print and hash alike.
 */
#include "block.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/text.h"

namespace brindlex {

// Only a ':' anywhere in the text is checked, so "stone" becomes "minecraft:stone" and ":x" passes
// unchanged.
std::string normalize_id(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (t.empty()) return "minecraft:air";
  if (t.find(':') != std::string_view::npos) return std::string(t);
  std::string out = "minecraft:";
  out += t;
  return out;
}

// No trimming happens here, and a bare "cave_air" does not match.
bool BlockState::is_air(std::string_view id) {
  return id == "minecraft:air" || id == "air" || id == "minecraft:cave_air" || id == "minecraft:void_air";
}

// For " stone[facing = north,bad] " the id is "minecraft:stone" and the one property is
// facing=north; pieces without '=' are dropped and a repeated key keeps its last value.
BlockState BlockState::parse_palette(std::string_view text) {
  std::string_view t = trim_ws(text);
  BlockState state;
  size_t open = t.find('[');
  if (open == std::string_view::npos) {
    state.id = normalize_id(t);
    return state;
  }
  state.id = normalize_id(t.substr(0, open));
  std::string_view rest = t.substr(open + 1);
  while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      state.properties.insert_or_assign(std::string(trim_ws(piece.substr(0, eq))),
                                        std::string(trim_ws(piece.substr(eq + 1))));
    }
    if (comma == std::string_view::npos) break;
  }
  return state;
}

std::string BlockState::palette_string() const {
  if (properties.empty()) return id;
  std::string out = id;
  out += '[';
  bool first = true;
  for (const auto& [k, v] : properties) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += '=';
    out += v;
  }
  out += ']';
  return out;
}

// Folds each key, then its value, into the id's hash; the shifts make the result depend on order.
size_t BlockStateHash::operator()(const BlockState& s) const noexcept {
  std::hash<std::string> h;
  size_t seed = h(s.id);
  for (const auto& [k, v] : s.properties) {
    seed ^= h(k) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

namespace {

// A signed 32-bit decimal with an optional leading sign and nothing else.
std::optional<int32_t> parse_rotation(const std::string& text) {
  // from_chars takes '-' but not '+', so '+' is stripped by hand and must precede a digit, which
  // rejects "+-3".
  std::string_view s = text;
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && (s.front() < '0' || s.front() > '9'))) return std::nullopt;
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Rewrites "rotation" with f applied to its two's-complement bits, modulo 16.
template <class F>
void turn_rotation(BlockState& s, F f) {
  // Unparsable rotations stay as they are; parsed ones are turned as unsigned values, so "-1" plus
  // 4 gives 3.
  auto it = s.properties.find("rotation");
  if (it == s.properties.end()) return;
  if (auto r = parse_rotation(it->second)) it->second = std::to_string(f(static_cast<uint32_t>(*r)) & 15u);
}

}  // namespace

// Rotation gains 4 of its 16 steps: 14 becomes 18 & 15 = 2.
BlockState rotate_state_clockwise(const BlockState& state) {
  BlockState s = state;
  if (auto it = s.properties.find("facing"); it != s.properties.end()) {
    std::string& v = it->second;
    if (v == "north") v = "east";
    else if (v == "east") v = "south";
    else if (v == "south") v = "west";
    else if (v == "west") v = "north";
  }
  if (auto it = s.properties.find("axis"); it != s.properties.end()) {
    std::string& v = it->second;
    if (v == "x") v = "z";
    else if (v == "z") v = "x";
  }
  turn_rotation(s, [](uint32_t r) { return r + 4u; });
  return s;
}

// Rotation 3 becomes 8 - 3 = 5 for north-south and -3 & 15 = 13 for east-west; axis is left as it
// is.
BlockState mirror_state(const BlockState& state, bool north_south) {
  BlockState s = state;
  if (auto it = s.properties.find("facing"); it != s.properties.end()) {
    std::string& v = it->second;
    if (north_south) {
      if (v == "north") v = "south";
      else if (v == "south") v = "north";
    } else {
      if (v == "east") v = "west";
      else if (v == "west") v = "east";
    }
  }
  if (north_south) {
    turn_rotation(s, [](uint32_t r) { return 8u - r; });
  } else {
    turn_rotation(s, [](uint32_t r) { return 0u - r; });
  }
  return s;
}

Aabb Aabb::from_corners(Pos a, Pos b) {
  return Aabb{Pos{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)},
              Pos{std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}};
}

// Extents are 64-bit because max - min + 1 reaches 2^32; a box spanning the full range on every
// axis saturates at the uint64 maximum, as 2^32 * 2^32 already overflows.
uint64_t Aabb::volume() const {
  if (min.x > max.x || min.y > max.y || min.z > max.z) return 0;
  const uint64_t dx = uint64_t(int64_t(max.x) - min.x + 1);
  const uint64_t dy = uint64_t(int64_t(max.y) - min.y + 1);
  const uint64_t dz = uint64_t(int64_t(max.z) - min.z + 1);
  const uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (dx > limit / dy) return limit;
  const uint64_t xy = dx * dy;
  if (xy > limit / dz) return limit;
  return xy * dz;
}

std::vector<Pos> Aabb::iter() const {
  std::vector<Pos> out;
  for_each([&](Pos p) { out.push_back(p); });
  return out;
}

std::optional<std::pair<Pos, Pos>> clip_segment(Pos start, Pos end, const Aabb& box) {
  const double p[3] = {double(start.x), double(start.y), double(start.z)};
  const double d[3] = {double(end.x) - double(start.x), double(end.y) - double(start.y),
                       double(end.z) - double(start.z)};
  const double lo[3] = {double(box.min.x), double(box.min.y), double(box.min.z)};
  const double hi[3] = {double(box.max.x), double(box.max.y), double(box.max.z)};
  double t0 = 0.0, t1 = 1.0;
  for (int axis = 0; axis < 3; ++axis) {
    // When the segment does not move on this axis, a start outside its slab never enters the box.
    if (std::fabs(d[axis]) < 1e-12) {
      if (p[axis] < lo[axis] || p[axis] > hi[axis]) return std::nullopt;
      continue;
    }
    const double ta = (lo[axis] - p[axis]) / d[axis];
    const double tb = (hi[axis] - p[axis]) / d[axis];
    t0 = std::max(t0, std::min(ta, tb));
    t1 = std::min(t1, std::max(ta, tb));
    if (t1 < t0) return std::nullopt;
  }
  auto at = [&](double t) {
    int32_t c[3];
    for (int axis = 0; axis < 3; ++axis) {
      // Rounded half away from zero, then clamped into the box, so the
      // conversion to a 32-bit integer is always in range.
      double v = std::round(p[axis] + d[axis] * t);
      v = std::clamp(v, lo[axis], hi[axis]);
      c[axis] = static_cast<int32_t>(v);
    }
    return Pos{c[0], c[1], c[2]};
  };
  return std::make_pair(at(t0), at(t1));
}

// The axis with the largest difference advances every step and the others move when their error
// turns non-negative: (0,0,0) to (3,1,0) gives (0,0,0), (1,0,0), (2,1,0), (3,1,0).
std::vector<Pos> bresenham(Pos start, Pos end) {
  // 64-bit values keep the doubled error terms from overflowing.
  const int64_t s[3] = {start.x, start.y, start.z};
  const int64_t e[3] = {end.x, end.y, end.z};
  int64_t diff[3], step[3];
  for (int a = 0; a < 3; ++a) {
    diff[a] = e[a] >= s[a] ? e[a] - s[a] : s[a] - e[a];
    step[a] = e[a] >= s[a] ? 1 : -1;
  }
  int drive = 0;
  if (diff[1] > diff[drive]) drive = 1;
  if (diff[2] > diff[drive]) drive = 2;
  // Ties favour x, then y; the cap limits the output to 8193 points.
  if (diff[drive] >= 8193) return {};
  const int o1 = drive == 0 ? 1 : 0;
  const int o2 = drive == 2 ? 1 : 2;
  int64_t err1 = 2 * diff[o1] - diff[drive];
  int64_t err2 = 2 * diff[o2] - diff[drive];
  int64_t cur[3] = {s[0], s[1], s[2]};
  std::vector<Pos> out;
  out.reserve(size_t(diff[drive]) + 1);
  auto push = [&] { out.push_back(Pos{int32_t(cur[0]), int32_t(cur[1]), int32_t(cur[2])}); };
  while (cur[drive] != e[drive]) {
    push();
    if (err1 >= 0) {
      cur[o1] += step[o1];
      err1 -= 2 * diff[drive];
    }
    err1 += 2 * diff[o1];
    if (err2 >= 0) {
      cur[o2] += step[o2];
      err2 -= 2 * diff[drive];
    }
    err2 += 2 * diff[o2];
    cur[drive] += step[drive];
  }
  // Pushed after the loop, so start == end yields one point.
  out.push_back(end);
  return out;
}

}  // namespace brindlex
