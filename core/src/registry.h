// The block catalogue: which block ids exist, the values each of their
// properties allows and their defaults. Every block state an edit writes is
// checked here with Registry::normalize_new.
//
// A Registry is built whole (from a registry dump, from blockstate files, or by
// merging two registries) and afterwards only read. Nothing here keeps state
// between calls or does any input or output; all failures are values.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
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

// What suggest_ids derives from a catalogue's ids alone (suggest.cpp).
struct SuggestIndex;

// The definitions by id, in byte order: a std::map whose set of ids changes
// only through the members below. Each of them that adds or removes an id
// drops the suggestion index made from the ids, so a suggestion never reads
// an index of other ids; the definitions themselves may be changed freely
// through any iterator or reference. A copy shares the index (same ids).
class BlockMap {
 public:
  using Map = std::map<std::string, BlockDef>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using value_type = Map::value_type;
  using size_type = Map::size_type;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  BlockMap() = default;
  BlockMap(Map map) : map_(std::move(map)) {}  // implicit: a map of definitions is a BlockMap
  BlockMap(std::initializer_list<value_type> init) : map_(init) {}
  BlockMap& operator=(Map map);

  const Map& map() const { return map_; }
  operator const Map&() const { return map_; }  // read-only, for code that takes the map

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator cbegin() const { return map_.cbegin(); }
  const_iterator cend() const { return map_.cend(); }
  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  iterator find(const std::string& id) { return map_.find(id); }
  const_iterator find(const std::string& id) const { return map_.find(id); }
  size_type count(const std::string& id) const { return map_.count(id); }
  bool contains(const std::string& id) const { return map_.contains(id); }
  BlockDef& at(const std::string& id) { return map_.at(id); }
  const BlockDef& at(const std::string& id) const { return map_.at(id); }

  // The members that may add or remove ids.
  BlockDef& operator[](const std::string& id);
  BlockDef& operator[](std::string&& id);
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return kept_if_same(map_.emplace(std::forward<Args>(args)...));
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string id, Args&&... args) {
    return kept_if_same(map_.try_emplace(std::move(id), std::forward<Args>(args)...));
  }
  template <class Def>
  std::pair<iterator, bool> insert_or_assign(std::string id, Def&& def) {
    return kept_if_same(map_.insert_or_assign(std::move(id), std::forward<Def>(def)));
  }
  std::pair<iterator, bool> insert(value_type entry) { return kept_if_same(map_.insert(std::move(entry))); }
  size_type erase(const std::string& id);
  iterator erase(const_iterator at);
  iterator erase(iterator at) { return erase(const_iterator(at)); }
  void clear();

  bool operator==(const BlockMap& other) const { return map_ == other.map_; }

  // The suggestion index of these ids: the one kept from an earlier call, or
  // `build`'s, kept until an id is added or removed. Safe to call from several
  // threads at once on an unchanged map.
  std::shared_ptr<const SuggestIndex> suggest_index(
      std::shared_ptr<const SuggestIndex> (*build)(const Map&)) const;

 private:
  // The index holder: copies share the index, a move takes it along.
  class IndexSlot {
   public:
    IndexSlot() = default;
    IndexSlot(const IndexSlot& other) : index_(other.get()) {}
    IndexSlot(IndexSlot&& other) noexcept : index_(other.take()) {}
    IndexSlot& operator=(const IndexSlot& other);
    IndexSlot& operator=(IndexSlot&& other) noexcept;

    std::shared_ptr<const SuggestIndex> get() const;
    std::shared_ptr<const SuggestIndex> take();
    std::shared_ptr<const SuggestIndex> get_or_build(
        const Map& map, std::shared_ptr<const SuggestIndex> (*build)(const Map&)) const;
    void drop() { take(); }

   private:
    mutable std::mutex mutex_;                           // guards index_
    mutable std::shared_ptr<const SuggestIndex> index_;  // null until asked for
  };

  // Drops the index when `inserted` says an id was added.
  std::pair<iterator, bool> kept_if_same(std::pair<iterator, bool> inserted) {
    if (inserted.second) index_.drop();
    return inserted;
  }

  Map map_;
  IndexSlot index_;
};

struct Registry {
  // Where the definitions came from: "jars", "registry-dump", or such names
  // joined by "," in merge order; empty when never given one.
  std::string source;
  BlockMap blocks;  // by id, in byte order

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
