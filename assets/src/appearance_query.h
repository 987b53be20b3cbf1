// What a block looks like: the colours of its top, sides and bottom, its
// dominant colour and appearance flags, optionally with a 16 x 16 PNG swatch
// of each face. Blocks the game draws as entities (chests, signs, beds and
// the other stand-ins of standins.h) are answered from their entity texture,
// or else from their fixed stand-in colour, never from their index entry.
//
// Plain functions of the index and the pack: nothing is cached and nothing
// changes. Every stand-in decodes its entity textures and every swatch its
// face texture again, on every call; the 200-id cap and the filter limit
// bound the work of one query. Texture reads fill the pack's archive cache,
// so the pack must not be used from another thread meanwhile.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "appearance.h"
#include "assets.h"
#include "error.h"

namespace brindlex {
namespace appearance {

inline constexpr size_t kMaxAppearanceIds = 200;
inline constexpr uint64_t kDefaultAppearanceRows = 40;
inline constexpr uint64_t kMaxAppearanceRows = 200;
// Swatches are square images of this side.
inline constexpr uint32_t kSwatchSide = 16;

// {"blocks": [block appearance objects]}. With ids ("ids" strings, then
// "id"), each normalised id is looked up (dropped when a "filter" is given
// and the id does not contain it, ASCII case ignored); without ids, the index
// entries whose ids contain the filter, at most "limit" (default 40, 1 to
// 200). Fails with CoreError::Message "provide ids or a filter" or "at most
// 200 ids".
Result<nlohmann::json> appearance_query(const AppearanceIndex& index, const AssetPack& pack,
                                        const nlohmann::json& args);

// One block appearance object: a stand-in's entity texture or stand-in
// colour, else the index entry under exactly `id`, else {"id" (shortened),
// "reason": "unknown block", "texture": false}. Never fails.
nlohmann::json lookup(const std::map<std::string, Entry>& entries, const AssetPack& pack, std::string_view id,
                      bool swatch);

// The indexed form of an entry; "swatches" only when asked for and the
// entry has colours.
nlohmann::json entry_json(const Entry& entry, const AssetPack& pack, bool swatch);

// null, or {"hex", "rgb"} of the face's colour.
nlohmann::json face_json(const std::optional<FaceColor>& face);

// Base64 of a 16 x 16 RGBA PNG painted from the face's texture (the first
// frame of an animation strip, box-averaged or repeated to 16 x 16, tinted);
// null when the face, its texture bytes, their decoding or the encoding is
// missing.
nlohmann::json swatch_b64(const std::optional<FaceColor>& face, const AssetPack& pack);

}  // namespace appearance
}  // namespace brindlex
