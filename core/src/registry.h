// The block catalogue: which block ids exist, the values each of their
// properties allows and their defaults. Every block state an edit writes is
// checked here with Registry::normalize_new.
//
// A Registry is built whole (from a registry dump, from blockstate files, or by
// merging two registries) and afterwards only read. Nothing here keeps state
// between calls or does any input or output; all failures are values.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "block.h"
#include "error.h"

namespace brindlex {

// One catalogue entry.
struct BlockDef {
  std::string id;  // exactly as the registry's map key holds it
  // Property name to allowed values. An empty list allows any value. From
  // blockstate files: sorted, unique; from a dump: the dump's order, duplicates kept.
  std::map<std::string, std::vector<std::string>> properties;
  std::map<std::string, std::string> defaults;  // property name to default value

  bool operator==(const BlockDef&) const = default;
};

struct Registry {
  // Where the definitions came from: "jars", "registry-dump", or such names
  // joined by "," in merge order; empty when never given one.
  std::string source;
  std::map<std::string, BlockDef> blocks;  // by id, in byte order

  bool operator==(const Registry&) const = default;

  // A registry counts as loaded when it holds at least one block.
  bool is_loaded() const { return !blocks.empty(); }

  // Resolves the state's id (as given, then without a leading "minecraft:",
  // then with one added), fills in the defaults when the state has no
  // properties, and checks every property. Fails with NoBlockList,
  // UnknownBlock (shortened id, the 3 closest ids) or InvalidProperty.
  Result<BlockState> normalize_new(BlockState state) const;

  // Definitions whose lower-cased id contains the trimmed, lower-cased query
  // (every definition for an empty query), in id order, at most `limit`.
  // The pointers stay valid while the registry is not changed.
  std::vector<const BlockDef*> search(std::string_view query, size_t limit) const;
};

// Reads a registry dump ("brindlex-registry", version 1) into a registry with
// source "registry-dump". Fails with CoreError::Message.
Result<Registry> load_registry_json(std::string_view text);

// One definition from a blockstate file: property values from the "variants"
// keys and the multipart "when" conditions, defaults from the first variant key
// in byte order. The id is kept as given. Fails with CoreError::Message
// "blockstate {id}: {reader's error}" when the text is not JSON or its "when"
// conditions nest deeper than kMaxWhenNesting.
Result<BlockDef> registry_from_blockstate(std::string_view id, std::string_view json_text);

// Property name to the set of values seen for it (sorted, unique).
using PropertyValueSets = std::map<std::string, std::set<std::string>>;

// How deep "OR"/"AND" condition lists may nest inside one "when" value.
inline constexpr size_t kMaxWhenNesting = 32;

// Adds the property names and values one multipart "when" value names to
// `sets`. A value that is not an object adds nothing. Fails, leaving `sets`
// partly filled, when "OR"/"AND" lists nest deeper than kMaxWhenNesting.
Result<void> collect_when(const nlohmann::json& when, PropertyValueSets& sets);

// Moves every definition of `other` into `base` (replacing whole definitions of
// the same id) and joins the source names as "{base},{other}".
void merge_registry(Registry& base, Registry&& other);

}  // namespace brindlex
