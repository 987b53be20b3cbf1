/*
 * Builds and queries the block catalogue. A registry dump is read through nested record schemas
 * and copied into definitions. A blockstate file is read as plain JSON: its variant keys and
 * multipart "when" conditions are gathered into per-property value sets, which then become one
 * definition. BlockMap keeps a suggestion index beside its map; it drops the index whenever an id
 * is added or removed and builds it at most once under a mutex. normalize_new resolves an id and
 * checks a state's properties against the definition found.
 */
#include "registry.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/json_record.h"
#include "platform/text.h"
#include "suggest.h"

namespace brindlex {

namespace {

// The registry dump's records, as the JSON reader fills them.
struct RegistryProperty {
  std::string name;
  std::vector<std::string> values;
  std::optional<std::string> default_value;
};

struct RegistryBlock {
  std::string id;
  std::vector<RegistryProperty> properties;
};

struct RegistryFile {
  std::string format;
  uint32_t format_version = 0;
  std::vector<RegistryBlock> blocks;
};

// Each schema is a function-local static that is built on the first call and then reused.
// block_schema reads nested properties through property_schema, and file_schema reads blocks
// through block_schema.
const RecordSchema<RegistryProperty>& property_schema() {
  static const RecordSchema<RegistryProperty> schema = [] {
    RecordSchema<RegistryProperty> s("RegistryProperty");
    s.field("name", FieldPresence::Required,
            [](JsonCursor& c, RegistryProperty& p) { return c.read_string(p.name); });
    s.field("values", FieldPresence::Defaulted,
            [](JsonCursor& c, RegistryProperty& p) { return read_sequence(c, p.values, read_text); });
    s.field("default", FieldPresence::Optional,
            [](JsonCursor& c, RegistryProperty& p) { return read_nullable(c, p.default_value, read_text); });
    return s;
  }();
  return schema;
}

const RecordSchema<RegistryBlock>& block_schema() {
  static const RecordSchema<RegistryBlock> schema = [] {
    RecordSchema<RegistryBlock> s("RegistryBlock");
    s.field("id", FieldPresence::Required,
            [](JsonCursor& c, RegistryBlock& b) { return c.read_string(b.id); });
    s.field("properties", FieldPresence::Defaulted, [](JsonCursor& c, RegistryBlock& b) {
      return read_sequence(c, b.properties,
                           [](JsonCursor& c2, RegistryProperty& p) { return property_schema().read(c2, p); });
    });
    return s;
  }();
  return schema;
}

const RecordSchema<RegistryFile>& file_schema() {
  static const RecordSchema<RegistryFile> schema = [] {
    RecordSchema<RegistryFile> s("RegistryFile");
    s.field("format", FieldPresence::Required,
            [](JsonCursor& c, RegistryFile& f) { return c.read_string(f.format); });
    s.field("format_version", FieldPresence::Required,
            [](JsonCursor& c, RegistryFile& f) { return read_u32(c, f.format_version); });
    s.field("blocks", FieldPresence::Defaulted, [](JsonCursor& c, RegistryFile& f) {
      return read_sequence(c, f.blocks,
                           [](JsonCursor& c2, RegistryBlock& b) { return block_schema().read(c2, b); });
    });
    return s;
  }();
  return schema;
}

Result<void> collect_when_at(const nlohmann::json& when, PropertyValueSets& sets, size_t depth) {
  // "OR" is tried before "AND", and the first one holding an array is the only thing read from
  // this object. A list key whose value is not an array falls through and is taken as a property
  // name.
  if (!when.is_object()) return {};
  for (const char* list_key : {"OR", "AND"}) {
    auto it = when.find(list_key);
    if (it != when.end() && it->is_array()) {
      // The top-level value is depth 0, so up to kMaxWhenNesting nested lists pass and the next
      // one fails.
      if (depth >= kMaxWhenNesting)
        return CoreError::msg(
            fmt::format("multipart \"when\" conditions nest deeper than {} levels", kMaxWhenNesting));
      for (const auto& condition : *it) BX_TRY(collect_when_at(condition, sets, depth + 1));
      return {};
    }
  }
  for (const auto& [name, value] : when.items()) {
    // The name gets an entry even when its value is not a string. It then ends with no values,
    // which a definition reads as allowing any value.
    auto& values = sets[name];
    if (!value.is_string()) continue;
    std::string_view text = value.get_ref<const std::string&>();
    // Values are split on '|': "north|south" adds north and south, and "north|" adds north and an
    // empty string.
    for (;;) {
      size_t bar = text.find('|');
      values.emplace(text.substr(0, bar));
      if (bar == std::string_view::npos) break;
      text.remove_prefix(bar + 1);
    }
  }
  return {};
}

}  // namespace

BlockMap& BlockMap::operator=(Map map) {
  map_ = std::move(map);
  index_.drop();
  return *this;
}

// Going through try_emplace means the index is dropped only when the id is new.
BlockDef& BlockMap::operator[](const std::string& id) { return try_emplace(id).first->second; }

BlockDef& BlockMap::operator[](std::string&& id) { return try_emplace(std::move(id)).first->second; }

BlockMap::size_type BlockMap::erase(const std::string& id) {
  size_type erased = map_.erase(id);
  if (erased != 0) index_.drop();
  return erased;
}

BlockMap::iterator BlockMap::erase(const_iterator at) {
  index_.drop();
  return map_.erase(at);
}

void BlockMap::clear() {
  map_.clear();
  index_.drop();
}

std::shared_ptr<const SuggestIndex> BlockMap::suggest_index(
    std::shared_ptr<const SuggestIndex> (*build)(const Map&)) const {
  return index_.get_or_build(map_, build);
}

BlockMap::IndexSlot& BlockMap::IndexSlot::operator=(const IndexSlot& other) {
  if (this != &other) {
    // The other slot is read under its own lock before this one is locked. No two slot mutexes are
    // ever held at once, so two threads assigning slots to each other cannot deadlock.
    std::shared_ptr<const SuggestIndex> index = other.get();
    std::lock_guard<std::mutex> lock(mutex_);
    index_ = std::move(index);
  }
  return *this;
}

BlockMap::IndexSlot& BlockMap::IndexSlot::operator=(IndexSlot&& other) noexcept {
  if (this != &other) {
    // take leaves the source slot empty, so the moved-from map builds a new index when it is next
    // asked.
    std::shared_ptr<const SuggestIndex> index = other.take();
    std::lock_guard<std::mutex> lock(mutex_);
    index_ = std::move(index);
  }
  return *this;
}

std::shared_ptr<const SuggestIndex> BlockMap::IndexSlot::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_;
}

std::shared_ptr<const SuggestIndex> BlockMap::IndexSlot::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(index_);
}

std::shared_ptr<const SuggestIndex> BlockMap::IndexSlot::get_or_build(
    const Map& map, std::shared_ptr<const SuggestIndex> (*build)(const Map&)) const {
  // Built under the lock, so threads asking at once make it only once.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!index_) index_ = build(map);
  return index_;
}

Result<Registry> load_registry_json(std::string_view text) {
  auto parsed = read_json_record(text, file_schema());
  if (!parsed.ok()) return CoreError::msg(fmt::format("registry dump: {}", parsed.error().text()));
  RegistryFile file = std::move(parsed).value();
  if (file.format != "brindlex-registry")
    return CoreError::msg("registry dump format must be brindlex-registry");
  if (file.format_version != 1) return CoreError::msg("unsupported brindlex-registry version. Expected 1");

  Registry registry;
  registry.source = "registry-dump";
  for (RegistryBlock& block : file.blocks) {
    BlockDef def;
    for (RegistryProperty& prop : block.properties) {
      // An explicit default wins, and otherwise the first listed value becomes the default. The
      // front value is copied before the list is moved on the next line.
      if (prop.default_value) {
        def.defaults[prop.name] = std::move(*prop.default_value);
      } else if (!prop.values.empty()) {
        def.defaults[prop.name] = prop.values.front();
      }
      def.properties[prop.name] = std::move(prop.values);
    }
    // Ids are normalized before keying, so of two dump blocks that normalize alike, only the later
    // one is kept.
    def.id = normalize_id(block.id);
    std::string key = def.id;
    registry.blocks.insert_or_assign(std::move(key), std::move(def));
  }
  return registry;
}

Result<void> collect_when(const nlohmann::json& when, PropertyValueSets& sets) {
  return collect_when_at(when, sets, 0);
}

Result<BlockDef> registry_from_blockstate(std::string_view id, std::string_view json_text) {
  auto parsed = read_json_value(json_text);
  if (!parsed.ok()) return CoreError::msg(fmt::format("blockstate {}: {}", id, parsed.error().text()));
  nlohmann::json& root = *parsed;
  TakeApartAtExit freed(root);

  PropertyValueSets sets;
  BlockDef def;
  def.id = std::string(id);
  if (root.is_object()) {
    auto variants = root.find("variants");
    if (variants != root.end() && variants->is_object()) {
      bool first_key = true;
      // Object keys come sorted in byte order, not in file order.
      for (const auto& [key, model] : variants->items()) {
        (void)model;
        // An empty key adds nothing and cannot set defaults, so the first non-empty key in byte
        // order sets them.
        if (key.empty()) continue;
        std::map<std::string, std::string> pairs;
        std::string_view rest = key;
        for (;;) {
          size_t comma = rest.find(',');
          std::string_view piece = rest.substr(0, comma);
          // Only the first '=' splits, so "a=b=c" gives name a and value b=c. A piece without '='
          // is skipped.
          size_t eq = piece.find('=');
          if (eq != std::string_view::npos) {
            std::string name(piece.substr(0, eq));
            std::string value(piece.substr(eq + 1));
            sets[name].insert(value);
            pairs.insert_or_assign(std::move(name), std::move(value));
          }
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        // Example: the keys "facing=east" and "facing=north" give the default facing=east and the
        // values {east, north}.
        if (first_key) {
          def.defaults = std::move(pairs);
          first_key = false;
        }
      }
    }
    auto multipart = root.find("multipart");
    if (multipart != root.end() && multipart->is_array()) {
      for (const auto& part : *multipart) {
        if (!part.is_object()) continue;
        auto when = part.find("when");
        if (when == part.end()) continue;
        auto collected = collect_when(*when, sets);
        if (!collected.ok())
          return CoreError::msg(fmt::format("blockstate {}: {}", id, collected.error().text()));
      }
    }
  }
  // The sets become sorted lists without duplicates. A root that is not an object yields a
  // definition with no properties and no defaults.
  for (auto& [name, values] : sets)
    def.properties.emplace(name, std::vector<std::string>(values.begin(), values.end()));
  return def;
}

void merge_registry(Registry& base, Registry&& other) {
  // Definitions in base with the same id are replaced whole. other is cleared afterwards because
  // its definitions were moved from.
  for (auto& [id, def] : other.blocks) base.blocks.insert_or_assign(id, std::move(def));
  other.blocks.clear();
  // If other's source is empty, base's source stays unchanged. If base's source is empty, it takes
  // other's without a comma.
  if (other.source.empty()) return;
  if (base.source.empty()) {
    base.source = std::move(other.source);
  } else {
    base.source = fmt::format("{},{}", base.source, other.source);
  }
}

Result<BlockState> Registry::normalize_new(BlockState state) const {
  if (blocks.empty()) return CoreError::no_block_list();

  const std::string& requested = state.id;
  auto found = blocks.find(normalize_id(requested));
  if (found == blocks.end()) {
    // The second lookup trims white space and strips a leading "minecraft:" without calling
    // normalize_id.
    std::string_view trimmed = trim_ws(requested);
    if (trimmed.size() >= 10 && trimmed.starts_with("minecraft:"))
      found = blocks.find(std::string(trimmed.substr(10)));
  }
  // The third lookup happens only for ids with no colon at all: "stone" is tried as
  // "minecraft:stone", untrimmed.
  if (found == blocks.end() && requested.find(':') == std::string::npos)
    found = blocks.find("minecraft:" + requested);
  if (found == blocks.end())
    return CoreError::unknown_block(shorten_id(requested), suggest_ids(*this, requested, 3));

  const BlockDef& def = found->second;
  // Defaults apply only when no property is given. A partial set is checked as it is and is not
  // completed.
  if (state.properties.empty()) state.properties = def.defaults;
  for (const auto& [name, value] : state.properties) {
    auto allowed = def.properties.find(name);
    if (allowed != def.properties.end()) {
      const auto& list = allowed->second;
      if (list.empty()) continue;
      bool ok = false;
      for (const auto& candidate : list) {
        if (candidate == value) {
          ok = true;
          break;
        }
      }
      if (!ok) return CoreError::invalid_property(found->first, name, value, list);
      continue;
    }
    // An unknown property passes when the definition lists no properties at all. waterlogged with
    // true or false passes on any block. Anything else fails with an empty allowed list.
    if (def.properties.empty()) continue;
    if (name == "waterlogged" && (value == "true" || value == "false")) continue;
    return CoreError::invalid_property(found->first, name, value, {});
  }
  return BlockState{found->first, std::move(state.properties)};
}

std::vector<const BlockDef*> Registry::search(std::string_view query, size_t limit) const {
  std::vector<const BlockDef*> out;
  if (limit == 0) return out;
  std::string q = ascii_lower(trim_ws(query));
  for (const auto& [id, def] : blocks) {
    // An empty query matches every definition. Entries come in key order, and the scan stops once
    // limit is reached.
    if (q.empty() || ascii_lower(id).find(q) != std::string::npos) {
      out.push_back(&def);
      if (out.size() == limit) break;
    }
  }
  return out;
}

}  // namespace brindlex
