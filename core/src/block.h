// Block states and their palette strings, positions and boxes, the two state
// turns, segment clipping and 3D lines.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlex {

// A position inside a build or a store: three signed 32-bit coordinates.
struct Pos {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  auto operator<=>(const Pos&) const = default;
};

struct BlockState {
  std::string id;                                  // stored as given, never lower-cased
  std::map<std::string, std::string> properties;  // ascending byte order of names

  BlockState() = default;
  BlockState(std::string id_, std::map<std::string, std::string> properties_ = {})
      : id(std::move(id_)), properties(std::move(properties_)) {}

  // Totally ordered by id, then properties, so a state can key a sorted map.
  auto operator<=>(const BlockState&) const = default;
  bool operator==(const BlockState&) const = default;

  // Never fails: malformed text reads as far as it can.
  static BlockState parse_palette(std::string_view text);
  // id, or id[k=v,k=v] in ascending key order.
  std::string palette_string() const;
  // True for the four air ids (exact, case-sensitive).
  static bool is_air(std::string_view id);
  bool air() const { return is_air(id); }
};

struct BlockStateHash {
  size_t operator()(const BlockState& s) const noexcept;
};

// Trims white space; empty becomes "minecraft:air"; an id without ":" gets "minecraft:".
std::string normalize_id(std::string_view text);

// A quarter turn clockwise seen from above.
BlockState rotate_state_clockwise(const BlockState& state);
// north_south set: north and south swap; clear: east and west swap.
BlockState mirror_state(const BlockState& state, bool north_south);

// Inclusive integer box.
struct Aabb {
  Pos min;
  Pos max;

  bool operator==(const Aabb&) const = default;
  static Aabb from_corners(Pos a, Pos b);
  bool contains(Pos p) const {
    return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y && p.z >= min.z && p.z <= max.z;
  }
  // Cell count as an unsigned 64-bit number (0 for an inverted box).
  uint64_t volume() const;

  // Iteration order: y outermost, then z, x fastest. An inverted box yields nothing.
  template <class F>
  void for_each(F&& f) const {
    if (min.x > max.x || min.y > max.y || min.z > max.z) return;
    for (int64_t y = min.y; y <= max.y; ++y)
      for (int64_t z = min.z; z <= max.z; ++z)
        for (int64_t x = min.x; x <= max.x; ++x)
          f(Pos{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)});
  }
  // The same order, collected.
  std::vector<Pos> iter() const;
};

// Rounds down and converts to a signed 32-bit integer, saturating at the
// ends of the range; NaN gives 0. Float coordinates from files and users pass
// through here, so no float-to-integer conversion is ever out of range.
inline int32_t floor_to_i32(double v) {
  if (v != v) return 0;  // NaN
  // Compare before converting: converting an out-of-range value is undefined.
  if (v >= 2147483647.0) return INT32_MAX;
  if (v < -2147483647.0) return INT32_MIN;
  // Here -2147483647 <= v < 2147483647, so the truncation fits, and so does
  // the step down for a negative fraction.
  const int32_t t = static_cast<int32_t>(v);
  return static_cast<double>(t) > v ? t - 1 : t;
}

// Wraps a 64-bit value into 32 bits (two's complement), for positions whose
// 32-bit arithmetic could overflow: the wrapped value is defined, and checks
// further on refuse what lies outside.
inline int32_t wrap32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// p relative to origin, subtracted in 64 bits and wrapped, so an origin near
// the ends of the 32-bit range cannot overflow.
inline Pos relative_to(Pos p, Pos origin) {
  return Pos{wrap32(int64_t(p.x) - origin.x), wrap32(int64_t(p.y) - origin.y),
             wrap32(int64_t(p.z) - origin.z)};
}

// Liang-Barsky clipping of the segment start-end to the box; keeps the direction.
std::optional<std::pair<Pos, Pos>> clip_segment(Pos start, Pos end, const Aabb& box);

// 3D Bresenham line from start to end inclusive; empty when longer than 8192 steps.
std::vector<Pos> bresenham(Pos start, Pos end);

}  // namespace brindlex
