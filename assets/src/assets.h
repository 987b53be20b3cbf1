// Game and mod jars turned into an asset pack: the block definitions of every
// blockstate file, the blockstate and model JSON texts, OBJ and MTL model
// files, textures and the set of animated textures.
//
// A jar is loaded whole or not at all: a loader returns a new pack (epoch 0)
// or an error, never a partial pack, and callers merge a loaded pack into the
// pack in use only after the load succeeded, so a bad jar never changes the
// catalogue already in use.
//
// Jars are hostile input. Every file entry is capped at kMaxJarEntryBytes,
// checked against the size the archive declares and again against the bytes
// actually inflated; a jar may hold at most kMaxJarEntries entries and
// inflate to at most kMaxJarInflatedBytes in all; blockstate JSON is read
// with a nesting limit.
//
// Keys are "{namespace}:{path}" with the namespace taken from the entry path
// assets/{namespace}/...; every map is ordered by the byte order of its keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/zip.h"
#include "registry.h"

namespace brindlex {

// A texture left inside a jar on disk and read on demand.
struct TextureRef {
  std::string jar_path;    // the path the jar was loaded from, exactly as given
  std::string entry_name;  // the entry's name inside the jar
  // The entry's index in the archive. A jar may hold two entries of one name;
  // the index keeps a later read on the entry that loading filed.
  uint64_t entry_index = 0;

  bool operator==(const TextureRef&) const = default;
};

// The buffer that jar entries are inflated through, allocated on first use.
// It is owned by whoever reads (one load, one archive cache), never held per
// thread: a per-thread array would be zeroed and faulted in by every thread
// of the process, the server's many connection threads included, though only
// the thread holding the application lock ever reads a jar.
class InflateBuffer {
 public:
  static constexpr size_t kBytes = 64 * 1024;
  uint8_t* data() {
    if (!bytes_) bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kBytes);
    return bytes_.get();
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

// The open jars of a pack, keyed by the path each was loaded from, so a
// texture read opens a jar once. The cache is filled through const members
// of the pack: it must not be used from two threads at once, and a use while
// another is in progress stops the process. Copying gives an empty cache
// (the copy reopens jars when it needs them); moving takes the open jars along.
class ArchiveCache {
 public:
  ArchiveCache() = default;
  ArchiveCache(const ArchiveCache&) {}
  ArchiveCache& operator=(const ArchiveCache&) {
    archives_.clear();
    return *this;
  }
  ArchiveCache(ArchiveCache&&) noexcept = default;
  ArchiveCache& operator=(ArchiveCache&&) noexcept = default;

  size_t size() const { return archives_.size(); }
  bool contains(std::string_view path) const { return archives_.find(path) != archives_.end(); }
  // Adds or replaces (closing the older archive) the jar under a path.
  void put(std::string path, ZipArchive archive) {
    archives_.insert_or_assign(std::move(path), std::move(archive));
  }
  // Moves every archive of `other` in; those of `other` win on equal paths.
  void take_all(ArchiveCache&& other);

  // The bytes of one entry of the jar at `path`, opening and caching the jar
  // when needed; nothing on any failure (and nothing cached when the jar
  // could not be opened).
  std::optional<std::vector<uint8_t>> read_entry(const std::string& path, std::string_view name,
                                                 uint64_t index);

 private:
  std::map<std::string, ZipArchive, std::less<>> archives_;
  InflateBuffer inflate_;  // not copied: a copy allocates its own when it reads
  bool in_use_ = false;
};

struct AssetPack {
  std::map<std::string, BlockDef> blocks;  // block id -> definition; same keys as blockstates
  std::map<std::string, std::string, std::less<>> blockstates;        // block id -> blockstate JSON text
  std::map<std::string, std::string, std::less<>> models;             // model id -> model JSON text
  std::map<std::string, std::string, std::less<>> model_files;        // model-file key -> OBJ or MTL text
  std::map<std::string, std::vector<uint8_t>, std::less<>> textures;  // texture id -> PNG bytes
  std::map<std::string, TextureRef, std::less<>> texture_refs;        // texture id -> place in a jar
  std::set<std::string, std::less<>> animated;                        // texture ids marked animated
  uint64_t epoch = 0;             // 0 until merged into; then a value of the process-wide pack epoch
  mutable ArchiveCache archives;  // jars loaded by path, kept open for texture reads

  // Folds a newer pack in: the newer pack wins every key, a texture id the
  // newer pack holds in one form (bytes or jar reference) loses its other
  // form here, animation marks are only ever added, open jars move over, and
  // the epoch becomes the next value of the process-wide counter (one atomic
  // fetch-and-add, starting at 1).
  void merge(AssetPack&& newer);

  // The catalogue: source "jars" and a copy of `blocks`.
  Registry registry() const;

  // Every texture id, in memory or referenced, once each, ascending.
  std::vector<std::string> texture_ids() const;

  // The PNG bytes of a texture: the in-memory bytes when held, else the
  // referenced jar entry read under the entry cap; nothing when the id is
  // unknown or the read fails (a failure is not reported).
  std::optional<std::vector<uint8_t>> texture_bytes(std::string_view id) const;
};

namespace assets {

// The most bytes one jar entry may hold.
inline constexpr uint64_t kMaxJarEntryBytes = 8388608;
// Bounds on a whole jar, far above a game client jar (a few tens of thousands
// of entries, under 100 MB inflated) with a large mod beside it, so that a jar
// of many capped entries cannot exhaust memory or time.
inline constexpr uint64_t kMaxJarEntries = 131072;
inline constexpr uint64_t kMaxJarInflatedBytes = uint64_t{512} << 20;

// Loads a jar on disk. Textures stay in the jar: each is read once (to check
// it under the cap) and recorded in texture_refs; the open archive is left in
// the new pack's cache under the path. Fails with CoreError::Io when the file
// cannot be opened or an entry cannot be read, "{file name} is not a jar:
// {reader's text}" ("mod.jar" for a path without a UTF-8 file name), "jar
// entry is too large", the whole-jar bounds, or a blockstate's error.
Result<AssetPack> load_jar_path(const std::filesystem::path& path);

// Loads a jar held in memory, every file entry (textures included) read into
// the pack. `name` appears only in the not-a-jar message. The same failures.
Result<AssetPack> load_jar_bytes(std::string_view name, std::span<const uint8_t> bytes);

// Files one entry by its full name: assets/{ns}/blockstates/{name}.json (the
// definition and the text), assets/{ns}/models/... (.json models, .obj and
// .mtl model files), assets/{ns}/textures/... (.png textures, .png.mcmeta
// animation marks). Other entries are ignored. Fails only on a blockstate
// that is not valid JSON: "blockstate {id}: {reader's error}".
Result<void> ingest(AssetPack& pack, std::string_view name, std::vector<uint8_t> bytes);

// Reads an entry whole under the cap: CoreError::Io with the reader's text
// when reading fails, "jar entry is too large" when more than
// kMaxJarEntryBytes bytes arrive, whatever the archive declared.
Result<std::vector<uint8_t>> read_capped(ZipEntryReader& entry);

}  // namespace assets
}  // namespace brindlex
