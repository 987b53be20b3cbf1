// Closest catalogue ids for an unknown block id.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "error.h"
#include "registry.h"

namespace brindlex {

// The `limit` catalogue ids closest to `query`, closest first (ties in id byte
// order). The score is the edit distance to the lower-cased id, or the length
// difference of the name parts when the id's name contains the query's name
// and that is smaller. The query is cut to its first 256 characters, trimmed,
// lower-cased and given "minecraft:" when it has no namespace.
std::vector<IdSuggestion> suggest_ids(const Registry& registry, std::string_view query, size_t limit);

// Edit distance over Unicode scalar values (insertion, deletion and
// substitution each cost 1).
size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace brindlex
