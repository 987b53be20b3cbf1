// Finding the blocks that look like a colour: colour matching (up to 200
// colours, the nearest blocks of each in OKLab) and image to blocks (a PNG
// cut into a grid of cells, the nearest block named for every cell).
//
// Both queries take a JSON object of arguments and read the appearance index
// only; they keep no state. Arguments come from users and assistants: every
// member of the wrong type counts as absent, numbers are read by their form
// (unsigned, negative or float, as the JSON reader keeps them), and the image
// is decoded under the PNG limits of texture.h.
//
// Distances are Euclidean in OKLab, computed in 32-bit floats in one fixed
// order, so a query gives the same rows on every machine; equal distances
// are listed in ascending block id order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appearance.h"
#include "error.h"

namespace brindlex {
namespace appearance {

// The filter options of one query.
struct MatchOptions {
  std::vector<std::string> mods;  // when not empty, only blocks of these namespaces
  uint32_t limit = 5;             // most matches per colour or cell, 1 to kMaxMatchLimit
  bool full_cubes = true;
  bool no_gravity = false;
  bool no_block_entities = false;
  bool survival = false;
  bool include_transparent = false;
  bool include_infested = false;

  bool operator==(const MatchOptions&) const = default;
};

inline constexpr uint32_t kMaxMatchLimit = 20;
inline constexpr size_t kMaxColors = 200;
inline constexpr uint64_t kMaxGridSide = 256;
inline constexpr uint64_t kMaxGridCells = 16384;

// Which colour of an entry a query compares: one face, or the whole block
// (its overall OKLab colour, reported as its dominant colour).
enum class FaceSelector : uint8_t { Top, Side, Bottom, Any };

// Reads the options. A boolean option with a camelCase key takes that key
// when it holds a boolean, else its snake_case key when that does; "limit"
// counts only as a non-negative integer (0 becomes 1, above 20 becomes 20).
// Never fails: anything unreadable keeps the default.
MatchOptions match_options(const nlohmann::json& args, uint32_t default_limit);

// The string elements of an array, in order; anything else gives nothing.
std::vector<std::string> string_list(const nlohmann::json& array);

// A JSON integer that is not negative, whatever form it was stored in;
// nothing for a negative or fractional number or any other value.
std::optional<uint64_t> non_negative_integer(const nlohmann::json& value);

// The pixels [first, last) that cell `cell` of `cells` covers along an
// image side of `pixels` pixels (rounding down): at least one pixel, never
// past the side, so when the side has fewer pixels than there are cells
// neighbouring cells share pixels. `cells` and `pixels` are not 0.
std::pair<uint64_t, uint64_t> cell_span(uint64_t cell, uint64_t cells, uint64_t pixels);

// "#" and two lower-case hexadecimal digits per channel.
std::string hex_text(Rgb rgb);
// [r, g, b].
nlohmann::json rgb_json(Rgb rgb);
// {"hex": hex_text, "rgb": [r, g, b]}.
nlohmann::json color_json(Rgb rgb);

// The match rows of the blocks nearest to `target`, best first, at most
// options.limit of them: {"distance" (rounded to 5 places), "hex", "id", "rgb"}.
std::vector<nlohmann::json> nearest(const AppearanceIndex& index, const MatchOptions& options,
                                    const Lab& target, FaceSelector face);

// {"matches": [{"blocks": rows, "color": hex}...], "space": "oklab"}, or
// CoreError::Message "provide colors", "at most 200 colors" or "could not
// read color {json}".
Result<nlohmann::json> match_colors_query(const AppearanceIndex& index, const nlohmann::json& args);

// Lenient standard Base64 for images pasted by users: the white-space bytes
// space, tab, line feed, form feed and carriage return are dropped; then the
// length must be a non-zero multiple of 4. In each group of four the first
// two characters are of the alphabet, the last two of the alphabet or "=":
// a third "=" ends the group after one byte (the fourth is then not used),
// a fourth "=" after two. "=" may end any group, and bits left over in a
// group's last character are ignored. Nothing for anything else.
std::optional<std::vector<uint8_t>> b64_decode(std::string_view text);

// {"face", "grid": rows of block ids, "height", "width"}, or CoreError::Message
// in the order the checks run: "provide a png", "png is not valid base64",
// the PNG decoder's errors, "width and height must be from 1 to 256, and at
// most 16384 cells", "face must be wall or floor (got {})", "no blocks with
// texture data match these filters".
Result<nlohmann::json> image_to_blocks_query(const AppearanceIndex& index, const nlohmann::json& args);

}  // namespace appearance
}  // namespace brindlex
