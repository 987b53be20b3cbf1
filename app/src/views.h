// The read side of the App for the editor, and the App's cached appearance
// index. The App methods themselves are declared in app.h (section "Editor
// views"); this header holds the pieces they are built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appearance.h"
#include "assets.h"
#include "edit.h"
#include "json_io.h"

namespace brindlex {

// Catalogue rows when the query gives no readable "limit".
inline constexpr uint64_t kDefaultCatalogLimit = 80;

// Appends the block dump of a document to `out` as compact JSON:
// {"blockEntities": [{"nbt", "x", "y", "z"}...], "blocks": [[x, y, z, palette
// index(, true)]...], "palette": [{"name", "properties"}...], "revision",
// "size"}, byte for byte what writing the same value as a JSON tree with
// sorted keys and invalid UTF-8 replaced gives. Rows are written straight
// into `out`, which is grown once to hold them: a full build of 16777216
// blocks costs its own text plus the block-entity and palette texts, never a
// tree of its rows.
void write_block_dump(const Document& document, std::string& out);

// The catalogue limit: an optional "+" and then only decimal digits, within
// 64 bits; anything else (empty, a sign alone, "-", other characters, an
// overflow) gives kDefaultCatalogLimit.
uint64_t catalog_limit(std::string_view text);

// The texture ids of a POST /api/textures body: the string elements of its
// "ids" array, in order; empty for a body that is not JSON or has no such
// array.
std::vector<std::string> texture_request_ids(const JsonBody& body);

// Whether a cached index still describes the pack: built from the same
// epoch, and, for a pack never merged into (epoch 0), of the same content.
// Only an epoch-0 pack pays for a signature.
bool appearance_fresh(const std::optional<AppearanceIndex>& cached, const AssetPack& pack);

// A double as a 32-bit float, rounding to nearest; values beyond the float
// range become infinities of their sign (the conversion itself would be
// undefined there).
float to_f32(double value);

}  // namespace brindlex
