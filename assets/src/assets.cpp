#include "assets.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/text.h"

namespace brindlex {
namespace {

// The process-wide pack epoch: the value the next merge takes. Every merge
// takes one value with a single fetch-and-add, so no two merges share one.
std::atomic<uint64_t> g_pack_epoch{1};

// Entries are inflated one buffer at a time, so what is held never runs ahead
// of what the archive really produced.
constexpr size_t kReadPiece = InflateBuffer::kBytes;

CoreError too_large() { return CoreError::msg("jar entry is too large"); }

// What an entry is, decided by its name alone.
enum class EntryKind { Ignored, Blockstate, Model, ModelFile, Texture, Animation };

struct EntryRoute {
  EntryKind kind = EntryKind::Ignored;
  std::string key;
};

// Removes every repetition of `suffix` at the end.
std::string_view strip_suffixes(std::string_view text, std::string_view suffix) {
  while (!suffix.empty() && text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

std::string make_key(std::string_view ns, std::string_view path) { return fmt::format("{}:{}", ns, path); }

// assets/{ns}/{dir}/{rest}: at least four "/"-separated segments (empty ones
// count), the first "assets". Suffix tests compare bytes exactly.
EntryRoute route_entry(std::string_view name) {
  size_t a = name.find('/');
  if (a == std::string_view::npos || name.substr(0, a) != "assets") return {};
  size_t b = name.find('/', a + 1);
  if (b == std::string_view::npos) return {};
  size_t c = name.find('/', b + 1);
  if (c == std::string_view::npos) return {};
  std::string_view ns = name.substr(a + 1, b - a - 1);
  std::string_view dir = name.substr(b + 1, c - b - 1);
  std::string_view rest = name.substr(c + 1);
  if (dir == "models") {
    if (name.ends_with(".json")) return {EntryKind::Model, make_key(ns, strip_suffixes(rest, ".json"))};
    if (name.ends_with(".obj") || name.ends_with(".mtl"))
      return {EntryKind::ModelFile, make_key(ns, fmt::format("models/{}", rest))};
  } else if (dir == "textures") {
    if (name.ends_with(".png.mcmeta"))
      return {EntryKind::Animation, make_key(ns, strip_suffixes(rest, ".png.mcmeta"))};
    if (name.ends_with(".png")) return {EntryKind::Texture, make_key(ns, strip_suffixes(rest, ".png"))};
  } else if (dir == "blockstates") {
    // Files in subdirectories of blockstates are not blocks.
    if (rest.find('/') == std::string_view::npos && name.ends_with(".json"))
      return {EntryKind::Blockstate, make_key(ns, strip_suffixes(rest, ".json"))};
  }
  return {};
}

std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<void> file_entry(AssetPack& pack, EntryRoute&& route, std::vector<uint8_t>&& bytes) {
  switch (route.kind) {
    case EntryKind::Ignored:
      return {};
    case EntryKind::Blockstate: {
      std::string text = utf8_lossy(as_text(bytes));
      BX_ASSIGN_OR_RETURN(BlockDef def, registry_from_blockstate(route.key, text));
      pack.blocks.insert_or_assign(route.key, std::move(def));
      pack.blockstates.insert_or_assign(std::move(route.key), std::move(text));
      return {};
    }
    case EntryKind::Model:
      pack.models.insert_or_assign(std::move(route.key), utf8_lossy(as_text(bytes)));
      return {};
    case EntryKind::ModelFile:
      pack.model_files.insert_or_assign(std::move(route.key), utf8_lossy(as_text(bytes)));
      return {};
    case EntryKind::Texture:
      pack.textures.insert_or_assign(std::move(route.key), std::move(bytes));
      return {};
    case EntryKind::Animation:
      // The key as a JSON object writes it. Replacing invalid UTF-8 never
      // touches ASCII bytes, so searching the raw bytes finds what a search
      // of the decoded text would.
      if (as_text(bytes).find("\"animation\"") != std::string_view::npos) pack.animated.insert(route.key);
      return {};
  }
  return {};
}

// Counts what a whole jar inflates to.
struct JarBudget {
  uint64_t inflated = 0;
  uint64_t limit = UINT64_MAX;
};

// Reads an entry to its end in pieces, under the entry cap and the jar's
// budget. Keeps the bytes in *out unless out is null. The bytes counted are
// the ones the decompressor produced, so a central directory that understates
// a size cannot get more past the cap than one piece.
Result<void> inflate_entry(ZipEntryReader& entry, std::vector<uint8_t>* out, JarBudget& budget,
                           InflateBuffer& buffer) {
  uint8_t* scratch = buffer.data();
  uint64_t got = 0;
  for (;;) {
    auto n = entry.read(scratch, kReadPiece);
    if (!n.ok()) return CoreError::io(std::move(n).error());
    if (*n == 0) break;
    got += *n;
    budget.inflated += *n;
    if (got > assets::kMaxJarEntryBytes) return too_large();
    if (budget.inflated > budget.limit)
      return CoreError::msg(fmt::format("jar inflates to more than {} bytes", budget.limit));
    if (out) out->insert(out->end(), scratch, scratch + *n);
  }
  // Pieces grow the buffer geometrically; a pack keeps what it holds, so it
  // should hold no slack.
  if (out && out->capacity() - out->size() > out->size() / 8) out->shrink_to_fit();
  return {};
}

// Files every entry of an open jar into a new pack. With a jar path,
// textures stay in the jar as references; without, they are read whole.
Result<AssetPack> load_archive(const ZipArchive& archive, const std::string* jar_path) {
  const uint64_t count = archive.entry_count();
  if (count > assets::kMaxJarEntries)
    return CoreError::msg(fmt::format("jar has more than {} entries", assets::kMaxJarEntries));
  AssetPack pack;
  JarBudget budget{0, assets::kMaxJarInflatedBytes};
  InflateBuffer buffer;
  for (uint64_t index = 0; index < count; ++index) {
    auto info = archive.entry(index);
    if (!info.ok()) return CoreError::io(std::move(info).error());
    if (info->is_directory) continue;
    if (info->declared_size > assets::kMaxJarEntryBytes) return too_large();
    EntryRoute route = route_entry(info->name);
    auto entry = archive.open(index);
    if (!entry.ok()) return CoreError::io(std::move(entry).error());
    const bool by_reference = jar_path && route.kind == EntryKind::Texture;
    if (route.kind == EntryKind::Ignored || by_reference) {
      // Read to prove the entry readable under the cap; the bytes are dropped.
      BX_TRY(inflate_entry(*entry, nullptr, budget, buffer));
      if (by_reference)
        pack.texture_refs.insert_or_assign(std::move(route.key),
                                           TextureRef{*jar_path, std::move(info->name), index});
      continue;
    }
    std::vector<uint8_t> bytes;
    BX_TRY(inflate_entry(*entry, &bytes, budget, buffer));
    BX_TRY(file_entry(pack, std::move(route), std::move(bytes)));
  }
  return pack;
}

// The file name for messages: "mod.jar" when there is none or it is not UTF-8.
std::string display_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "mod.jar";
  return name;
}

}  // namespace

void ArchiveCache::take_all(ArchiveCache&& other) {
  for (auto& [path, archive] : other.archives_) archives_.insert_or_assign(path, std::move(archive));
  other.archives_.clear();
}

std::optional<std::vector<uint8_t>> ArchiveCache::read_entry(const std::string& path, std::string_view name,
                                                             uint64_t index) {
  if (in_use_) {
    // Re-entered, or used from two threads: the single-threaded contract broke.
    std::fputs("brindlex: the jar archive cache was used while already in use\n", stderr);
    std::abort();
  }
  in_use_ = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{in_use_};

  auto it = archives_.find(path);
  if (it == archives_.end()) {
    auto opened = ZipArchive::open_file(path);
    if (!opened.ok()) return std::nullopt;  // nothing cached: a later call tries again
    it = archives_.emplace(path, std::move(opened).value()).first;
  }
  const ZipArchive& archive = it->second;
  // The recorded index names the entry loading filed; the name is checked in
  // case the file on disk changed since, and looked up afresh when it did.
  std::optional<uint64_t> at = index;
  if (archive.name_at(index) != name) at = archive.find(name);
  if (!at) return std::nullopt;
  auto info = archive.entry(*at);
  if (!info.ok() || info->declared_size > assets::kMaxJarEntryBytes) return std::nullopt;
  auto entry = archive.open(*at);
  if (!entry.ok()) return std::nullopt;
  JarBudget unbounded;
  std::vector<uint8_t> bytes;
  if (!inflate_entry(*entry, &bytes, unbounded, inflate_).ok()) return std::nullopt;
  return bytes;
}

void AssetPack::merge(AssetPack&& newer) {
  // The newest jar wins a texture whichever way each jar was loaded.
  for (const auto& [id, bytes] : newer.textures) {
    (void)bytes;
    if (auto it = texture_refs.find(id); it != texture_refs.end()) texture_refs.erase(it);
  }
  for (const auto& [id, ref] : newer.texture_refs) {
    (void)ref;
    if (newer.textures.contains(id)) continue;
    if (auto it = textures.find(id); it != textures.end()) textures.erase(it);
  }
  auto take = [](auto& into, auto& from) {
    for (auto& [key, value] : from) into.insert_or_assign(key, std::move(value));
    from.clear();
  };
  take(blocks, newer.blocks);
  take(blockstates, newer.blockstates);
  take(models, newer.models);
  take(model_files, newer.model_files);
  take(textures, newer.textures);
  take(texture_refs, newer.texture_refs);
  animated.merge(newer.animated);
  newer.animated.clear();
  archives.take_all(std::move(newer.archives));
  epoch = g_pack_epoch.fetch_add(1);
}

Registry AssetPack::registry() const { return Registry{"jars", blocks}; }

std::vector<std::string> AssetPack::texture_ids() const {
  std::vector<std::string> ids;
  ids.reserve(textures.size() + texture_refs.size());
  for (const auto& [id, bytes] : textures) {
    (void)bytes;
    ids.push_back(id);
  }
  for (const auto& [id, ref] : texture_refs) {
    (void)ref;
    if (!textures.contains(id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::vector<uint8_t>> AssetPack::texture_bytes(std::string_view id) const {
  if (auto it = textures.find(id); it != textures.end()) return it->second;
  auto ref = texture_refs.find(id);
  if (ref == texture_refs.end()) return std::nullopt;
  return archives.read_entry(ref->second.jar_path, ref->second.entry_name, ref->second.entry_index);
}

namespace assets {

Result<std::vector<uint8_t>> read_capped(ZipEntryReader& entry) {
  JarBudget unbounded;
  InflateBuffer buffer;
  std::vector<uint8_t> bytes;
  BX_TRY(inflate_entry(entry, &bytes, unbounded, buffer));
  return bytes;
}

Result<void> ingest(AssetPack& pack, std::string_view name, std::vector<uint8_t> bytes) {
  return file_entry(pack, route_entry(name), std::move(bytes));
}

Result<AssetPack> load_jar_path(const std::filesystem::path& path) {
  const std::string jar_path = path.string();
  auto opened = ZipArchive::open_file(jar_path);
  if (!opened.ok()) {
    const ZipOpenError& error = opened.error();
    if (error.file_error) return CoreError::io(error.text);
    return CoreError::msg(fmt::format("{} is not a jar: {}", display_name(path), error.text));
  }
  ZipArchive archive = std::move(opened).value();
  BX_ASSIGN_OR_RETURN(AssetPack pack, load_archive(archive, &jar_path));
  pack.archives.put(jar_path, std::move(archive));
  return pack;
}

Result<AssetPack> load_jar_bytes(std::string_view name, std::span<const uint8_t> bytes) {
  auto opened = ZipArchive::open_memory(bytes);
  if (!opened.ok()) return CoreError::msg(fmt::format("{} is not a jar: {}", name, opened.error()));
  return load_archive(*opened, nullptr);
}

}  // namespace assets
}  // namespace brindlex
