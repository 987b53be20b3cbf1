// The argument readers: the one place where JSON numbers, texts and lists
// become coordinates, boxes, block states, seeds and scales, with the words
// the system answers when they are wrong. Their messages reach the editor and
// the assistants unchanged.
//
// A field is absent when the arguments have no member of that name (arguments
// that are not an object have none); a member holding null is present. Every
// reader fails with a CoreError::Message, except read_size_axis, whose error
// is a plain text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edit.h"
#include "json_io.h"
#include "mix.h"

namespace brindlex {

// A 32-bit coordinate: an integer, or a finite whole float, in range.
// "{name} must be a whole number", "{name} is outside the coordinate range".
Result<int32_t> value_i32(const JsonValue& value, std::string_view name);
// Fields a, b, c in that order; "missing {field}" for an absent one.
Result<Pos> read_xyz_fields(const JsonValue& args, std::string_view a, std::string_view b,
                            std::string_view c);
// "box" when it is a list of exactly six values, else x1, y1, z1, x2, y2, z2.
Result<Aabb> read_box(const JsonValue& args);
// "id" as text (unchanged) and "properties"; "missing id".
Result<BlockState> read_state(const JsonValue& args);
// The text members of an object; anything else gives no properties.
std::map<std::string, std::string> read_properties(const JsonValue* value);
// Absent, null or blank: none; text: trimmed; "filter must be a block id".
Result<std::optional<std::string>> read_filter(const JsonValue& args);
// "mirror": exactly "x" or "z"; anything else mirrors nothing.
std::optional<MirrorAxis> read_mirror(const JsonValue& args);
// "mode" as text through MixMode::parse; absent or not text: sprinkled.
Result<MixMode> read_mix_mode(const JsonValue& args);
// "scale": absent or null 8.0; any number as a float, not checked for sign.
Result<double> read_mix_scale(const JsonValue& args);
// "seed": absent or null 0; unsigned as is; negative as its two's complement;
// a whole float of magnitude at most 2^63 through a saturating conversion.
Result<uint64_t> read_seed(const JsonValue& args);
// "entries": the mix ingredients in order.
Result<std::vector<MixEntry>> read_mix_entries(const JsonValue& args);
// "rotations": an unsigned integer's low 32 bits, anything else 0.
uint32_t read_rotations(const JsonValue& args);
// One size axis: absent 16; a whole number from 1 to 524288. The messages
// always say "size".
Expected<int32_t, std::string> read_size_axis(const JsonValue& args, std::string_view key);

// The region text of a box already clamped by Document::bounded_region:
// {"blocks": [[dx, dy, dz, palette index]...], "origin", "palette", "size"}.
std::string region_text(const Document& document, const Aabb& box);

}  // namespace brindlex
