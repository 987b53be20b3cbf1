// NBT values as tagged JSON: every value travels as {"t": type word, "v": value}
// so that the twelve NBT kinds survive the trip through JSON. Conversions are
// pure functions. Reading JSON from users is bounded: nesting is limited, and
// what the NBT writers could not write back correctly (lists of mixed kinds,
// over-long strings and names, lists and arrays past the readers' bounds) is
// refused with a CoreError::Message instead of being carried into a document.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/nbt.h"

namespace brindlex {

using JsonValue = nlohmann::json;

// Compound levels, and list and compound levels together, that one tagged
// value read from JSON may hold. The stream parser reads at most 64 compound
// levels and 512 levels of lists and compounds below a file's root, and the
// schematic formats wrap block-entity data in up to six levels of their own;
// these limits keep every accepted value readable again from any file it is
// written into.
inline constexpr uint32_t kTaggedMaxCompoundDepth = 56;
inline constexpr uint32_t kTaggedMaxDepth = 256;

// {"t": type, "v": value}
JsonValue tagged(std::string_view type, JsonValue value);
// The tagged value; never fails. Floats that are not finite become null.
JsonValue nbt_to_json(const NbtValue& value);
// {"t": "compound", "v": {...}}; the argument is not changed.
JsonValue compound_to_json(const NbtCompound& compound);
// Reads one tagged value.
Result<NbtValue> json_to_nbt(const JsonValue& json);
// Reads a bare object from entry name to tagged value (what "v" of a tagged
// compound holds).
Result<NbtCompound> json_to_compound(const JsonValue& json);
// An array of numbers by the integer rule cut to 32 bits; non-numbers give 0.
Result<std::vector<int32_t>> int_list(const JsonValue& json);

}  // namespace brindlex
