// The crash-safe autosave store: every save becomes a generation directory
// that is written and flushed completely before the one-line pointer file
// "current" names it; loading follows the pointer, falls back to the newest
// readable generation, and never stops for one unreadable chunk file.
//
// Layout under the autosave root:
//   current                 "{id}\n", the published generation
//   g{id}/meta.bin          BXDM record (size, names, entities); its presence
//                           marks a complete generation
//   g{id}/chunks/c_x_y_z.bin  BXCK chunk blobs
//   g{id}/removed.txt       "x y z\n" per chunk emptied by this save
//   g{id}/parent            "{id}\n" in a delta generation
//   kept/, notices.txt      set-aside chunk files and pending notices
//   lock                    held (flock) by the process that owns the root
//   deleting-g{id}          a generation being removed (never loaded)
//   g{id}.corrupt[.n]       a generation the loader could not read, set
//                           aside whole ("g{id}.corrupt", then ".2" to
//                           ".999"); like every name that is neither a
//                           generation nor "deleting-"/"compacting", no road
//                           of the store loads, numbers by or deletes it
//
// What the disk is trusted with: nothing that was not flushed, and no order
// among the names made in one directory (any of them may be lost alone).
// So each step relies on exactly these flushes:
//  - open: the parent of every directory it creates, the root included.
//  - prepare_generation, in this order: the contents of every file it wrote
//    (chunk files, "parent", "removed.txt", "meta.bin.tmp"; a chunk copied
//    where it could not be hard-linked is flushed under a name of its own
//    and renamed into place, a linked one was flushed when first written);
//    g{id}/chunks, for the chunk names; g{id}, for "chunks", "parent" and
//    "removed.txt", so "meta.bin" can never be on disk without them; the
//    rename of "meta.bin.tmp" to "meta.bin", then g{id} again; then the
//    root, for the name "g{id}".
//    A prepared generation is thus whole on stable storage, name included,
//    before publish_generation can point at it.
//  - publish_generation: "current.tmp" is flushed, renamed over "current",
//    and the root flushed; the save counts from that flush. It then queues
//    every generation off the new chain, and upkeep renames each to
//    "deleting-g{id}" and flushes the root before deleting any of its files
//    (when the rename fails, its "meta.bin" is removed and g{id} flushed
//    first; when the flush fails, upkeep flushes the root again, with a
//    back-off, before any file goes); the legacy "meta.bin" is removed and
//    the root flushed before the legacy "chunks" go. The files of a renamed
//    generation are deleted later, a few at a time, by upkeep: nothing reads
//    them any more. The "deleting-" folders a start finds wait the same way
//    for a flush of the root, since their renames may not have reached the
//    disk; and load_latest queues the complete generations off the chain it
//    loaded, as a publish would, so a disk too full for any publish still
//    gets them freed. A generation the load tried and found damaged is not
//    among them: it is set aside first (below).
//  - load_latest, when what it restores is not the chain "current" names:
//    every generation off the restored chain that the pointer still names
//    (the generations its "parent" files lead to, as far as each names a
//    directory that is there, whatever state its "meta.bin" is in) is
//    renamed to a set-aside name, the oldest first, the root flushed after
//    each; then every other generation it tried and found damaged; then the
//    root is flushed, then "current" is rewritten (atomic_write, which
//    flushes the root again). A power cut on the way leaves the old state,
//    or a pointer at a missing generation (which loads the fallback as
//    well), each set-aside generation whole under one of its two names, and
//    every one of them not yet set aside still on the pointer's walk; never
//    the pointer moved and a damaged generation back off the chain, which
//    the next start would delete.
//  - the load: a kept copy of a damaged chunk file is flushed, with its name
//    in "kept" and "kept" in the root, before the load goes on, since the
//    generation holding the damaged file may be deleted once a later save
//    no longer needs it.
//  - a generation that never became current (a failed preparation, a
//    discard) is deleted in place, leaving no folder behind, once it is
//    durably incomplete: its "meta.bin" never written, or removed and g{id}
//    flushed. Only when that cannot be made sure is it renamed away as
//    above.
//  - upkeep's full generation is built in "compacting" (a name the loader
//    and every clean-up ignore) by hard links to the chunk files of the
//    current chain, kept in step with each delta published meanwhile. When
//    it matches the current generation it gets that generation's "meta.bin"
//    bytes as "meta.bin.tmp" (flushed), "compacting/chunks" and "compacting"
//    are flushed, it is renamed to g{id} under the reservation lock, its
//    "meta.bin.tmp" renamed to "meta.bin", g{id} and the root flushed, and it
//    is published like any generation. It holds the same build as the one
//    it replaces, so every state a crash leaves loads that build. A build
//    that fails is handed to deletion whole and tried again only once the
//    chain has grown, so a disk that keeps refusing it (or is full) is not
//    asked again at every slice.
//
// What is deleted or skipped, and when: only on a definite answer, and never
// what the pointer names. A generation is swept at open or load only when its
// "meta.bin" is definitely not there and the pointer does not name it (at
// open: when there is no pointer at all); the loader falls back from a
// generation only when no disk error came on the way (it failed for want of a
// file, a file over its bound, or bytes that did not decode), and returns
// such an error to the caller instead (also when a damaged generation cannot
// be set aside: nothing is repointed then); so does a chunk file that the
// disk failed to read (the whole load fails: a build loaded without that
// chunk would be saved over it), while a damaged one (bytes that do not
// decode, a file over its bound) is set aside with a notice and the rest
// loads, the file staying on disk; the publish clean-up deletes only after
// the walk of the new chain ended at a generation without "parent" or at a
// loop, and otherwise leaves everything where it is for upkeep to look at
// again later (with a back-off), as it does whenever a failure or memory
// running out may have left behind something that no list holds.
//
// Parent chains are kept short off the save road: from compact_from
// generations on, upkeep (called between saves) builds a full generation of
// the current build in bounded slices and publishes it when it is complete,
// so no save pays for the size of the build. Chains still never pass
// AutosaveOptions::max_chain: a save that would make a longer one writes a
// full generation itself, with its unchanged chunks hard-linked from the
// chain (also the rule for builds too large to be kept in step in memory).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/fs.h"
#include "store.h"
#include "volume.h"

namespace brindlex {

inline constexpr uint32_t kMetaMaxEntities = 100000;
inline constexpr uint32_t kMetaMaxText = 4096;
inline constexpr uint32_t kMetaMaxEntityNbt = 1048576;
// Generations one parent chain may hold when loading, the newest included.
inline constexpr uint32_t kLoadChainLimit = 100000;
// Parent links followed when collecting the generations a publish keeps.
inline constexpr uint32_t kPublishKeepSteps = 100001;
// The largest chunk or meta file the loader reads into memory.
inline constexpr uint64_t kMaxAutosaveFile = uint64_t(512) << 20;
// The largest pointer, parent or notices file the loader reads.
inline constexpr uint64_t kMaxSmallFile = uint64_t(16) << 20;
// Copies kept in "kept".
inline constexpr size_t kKeptLimit = 64;
// The error of a load that found no save at all in the root.
inline constexpr std::string_view kNoAutosave = "no autosave";

// What one generation stores in "meta.bin": everything of the build that
// does not live in chunks.
struct SaveMeta {
  std::string name;
  std::string author;
  std::vector<Entity> entities;
  Pos size;
  int32_t data_version = 0;

  static SaveMeta from_volume(const Volume& volume);
};

// Fails on more than 100000 entities, an entity whose NBT cannot be written or
// is larger than 1048576 bytes. Names longer than 4096 bytes are cut on a
// character boundary.
Result<std::vector<uint8_t>> encode_meta(const SaveMeta& meta);
// Reads hostile bytes; every length is checked before it is used.
Result<SaveMeta> decode_meta(std::span<const uint8_t> bytes);

struct LoadedAutosave {
  Volume volume;
  std::vector<std::string> notices;  // complete sentences for the user, in order
  // The pending notices of earlier loads could not be read: they are not
  // among `notices`, and stay pending past forget_notices until
  // pending_notices reads them.
  bool notices_unread = false;
};

// One chunk file to load: the name used in notices and kept copies (the file
// name, or "chunk" when it is not UTF-8) and its path.
struct ChunkFile {
  std::string name;
  Path path;
  bool operator==(const ChunkFile&) const = default;
};

struct KeptFile {
  Path path;
  int64_t mtime_ns = 0;
};

// "g" followed by ASCII digits whose value fits in 64 bits; leading zeros allowed.
std::optional<uint64_t> generation_id(std::string_view name);
// The directory of generation id under root ("g" + id, no leading zeros).
Path generation_dir(const Path& root, uint64_t id);
// "c_{x}_{y}_{z}.bin".
std::string chunk_file_name(ChunkKey key);

// The number in root/"current" when that generation's directory exists;
// nothing when the file is missing or holds no number, or the directory is
// missing. An error when the disk failed to answer: that is never "no pointer".
FsResult<std::optional<uint64_t>> read_current_id(FileSystem& fs, const Path& root);
// read_current_id, kept only when the generation's "meta.bin" is a regular file.
FsResult<std::optional<uint64_t>> read_current(FileSystem& fs, const Path& root);
FsResult<> repair_current(FileSystem& fs, const Path& root, uint64_t id);

// The highest generations (at most max, highest first) whose "meta.bin" reads
// and decodes, leaving out skip. A listing, examination or read that the disk
// failed is an error, so that no generation is passed over for an older one
// because of it.
FsResult<std::vector<uint64_t>> good_generations(FileSystem& fs, const Path& root,
                                                 std::optional<uint64_t> skip, size_t max);
FsResult<std::optional<uint64_t>> newest_good_generation(FileSystem& fs, const Path& root,
                                                         std::optional<uint64_t> skip);

// Rebuilds one generation (or the legacy flat layout when dir is the root).
// Damaged chunk files are set aside as note_bad_chunk does and reported as
// notices (a file named for one chunk key that holds another is damage: a
// chunk's key is the one its file name gives, wherever a chain is read). A
// chunk file the disk failed to read ends the load with that disk error
// (CoreError::Io), and the block limit with its own error.
Result<LoadedAutosave> load_generation(FileSystem& fs, const Path& dir);
// The chunk files of a generation with its parent chain merged, newest first
// wins and "removed.txt" hides older files; sorted by name.
Result<std::vector<ChunkFile>> chunk_files_for(FileSystem& fs, const Path& dir);
Result<std::vector<ChunkFile>> list_chunk_files(FileSystem& fs, const Path& chunks_dir);
Result<std::vector<std::pair<ChunkKey, Path>>> list_chunk_keys(FileSystem& fs, const Path& chunks_dir);
Result<std::vector<ChunkKey>> read_removed_keys(FileSystem& fs, const Path& dir);

// Sets an unreadable chunk file aside: keeps a copy in root/"kept", appends a
// notice to root/"notices.txt" and returns it; nothing when an identical copy
// is already kept. Never fails.
std::optional<std::string> note_bad_chunk(FileSystem& fs, const Path& root, const Path& file,
                                          std::string_view name, std::string_view reason);
std::vector<Path> kept_candidates(const Path& kept_dir, std::string_view name);
std::vector<KeptFile> kept_listing(FileSystem& fs, const Path& dir);
std::optional<Path> oldest_file(const std::vector<KeptFile>& listing, std::string_view name);

struct AutosaveOptions {
  // Generations one parent chain may hold, the newest included; a save that
  // would make a longer chain writes a full generation.
  uint32_t max_chain = 2048;
  // Chain length from which upkeep builds a full generation in the
  // background; at or above max_chain, it never does.
  uint32_t compact_from = 256;
  // The work of one upkeep slice: as many file operations as fit in
  // upkeep_slice, and at most upkeep_links chunk files linked into the full
  // generation being built (more on builds with so many chunks that it would
  // otherwise not be done within compact_from / 2 further saves) and
  // upkeep_removals files of removed generations deleted. A full generation
  // that cannot be built is tried again only once the chain has grown by a
  // number of generations that doubles with each failure in a row.
  std::chrono::microseconds upkeep_slice{2000};
  uint32_t upkeep_links = 4096;
  uint32_t upkeep_removals = 4096;
  // Further generations tried when the one "current" names cannot be loaded.
  uint32_t max_fallbacks = 8;
};

// What is left of the store's upkeep after a slice.
enum class UpkeepLeft {
  No,     // nothing until the next save
  Now,    // more for the next call
  Later,  // work that waits for its back-off (counted in calls): a call some
          // time later (not at once) does it, so a caller that wants upkeep
          // truly done comes back after a pause
};

// The owner of one autosave root. Holds an exclusive lock on root/"lock" for
// its whole life, so a second process (or a second owner in this process)
// cannot open the same root and delete generations behind the first.
//
// Threads: prepare_generation may run on several threads at once (numbers are
// reserved under a process-wide leaf mutex); publish_generation,
// discard_generation, upkeep and load_latest must not overlap with anything
// else, and no generation may be published (upkeep publishes) while another
// is being prepared.
class Autosave {
 public:
  static Result<Autosave> open(FileSystem& fs, Path root, AutosaveOptions options = {});
  Autosave(Autosave&&) noexcept;
  Autosave& operator=(Autosave&&) noexcept;
  ~Autosave();

  const Path& root() const { return root_; }

  // The start-up load: follows "current" (a pointed generation without
  // "meta.bin" counts as missing), falls back to the newest readable
  // generations, repairs the pointer, removes unfinished generations the
  // pointer does not name and adds the pending notices (they stay pending
  // until forget_notices). Off the chain restored, what the pointer still
  // names and what it tried and could not read are set aside whole (never
  // deleted), each named in a notice: "Autosave generation {} could not be
  // read ({}). Restored generation {}. Its files were kept in the autosave
  // folder as {}." for the one "current" named, the same without
  // "Restored ..." for a further candidate or a generation of the pointer's
  // chain whose "meta.bin" is missing or damaged ("its meta.bin is missing"
  // or the decoder's text), and "Autosave generation {} is part of
  // generation {}, which could not be read. Its files were kept in the
  // autosave folder as {}." for one that reads. Each of these notices, and
  // each of a kept chunk copy, is pending before its generation is renamed
  // (before the load goes on past its copy): a later try or start finds
  // that work done and has nothing of its own to tell. A load that restores
  // nothing removes and sets aside nothing. A disk error that may pass is
  // returned as it is, also one met making a notice pending; the caller
  // shows it and tries again, and nothing was removed or repointed because
  // of it. One met reading the pending notices only sets notices_unread.
  Result<LoadedAutosave> load_latest();
  // The notices of the last load reached the user: the pending ones go.
  // Until then they stay, so that a process that ends between the load and
  // showing them shows them at its next start. Never fails.
  void forget_notices();
  // The pending notices, in order, each once: what a start found and could
  // not yet show. An error when the disk failed to read them (and
  // forget_notices then leaves them).
  FsResult<std::vector<std::string>> pending_notices();
  // Adds a notice to the pending ones (for something the caller did to the
  // folder), shown by every start until forget_notices.
  FsResult<> keep_notice(std::string_view notice);

  // Writes a new generation with the caller's lock released; returns its
  // number. The number is chosen from a complete listing of the root and its
  // directory created exclusively, so an existing directory is never reused.
  // On failure the generation directory is gone again, and no other folder
  // is left in its place.
  Result<uint64_t> prepare_generation(const SaveMeta& meta, const SavePlan& plan);
  // Makes a prepared generation current and takes every generation off its
  // chain out of the loader's sight (their files go in later upkeep).
  // Success once "current" names it durably; clean-up failures after that
  // are not reported. On failure the caller puts the keys back.
  Result<void> publish_generation(uint64_t id);
  // Takes a prepared generation away; never the one "current" names.
  // Failures are not reported (nor is memory running out): what stays is
  // found by a later look of upkeep at the root.
  void discard_generation(uint64_t id);
  // One bounded slice of background work: deleting the files of removed
  // generations, or building (and at its end publishing) a full generation
  // that shortens the current chain. Says what is left of it (UpkeepLeft).
  // Failures are not reported: the work is tried again later (with a
  // back-off counted in calls), and the current generation is never
  // touched by them. Deleting goes on whether or not saves succeed (it is
  // what frees a full disk). Never throws: memory running out in a slice
  // leaves every queue whole, and what a failure may have left unqueued is
  // found by a later look at the root. `slice` replaces the options' time
  // for one call (the saver gives less while edits wait); once `stop` is
  // set, the slice ends after its least share of work.
  UpkeepLeft upkeep(std::optional<std::chrono::microseconds> slice = std::nullopt,
                    const std::atomic<bool>* stop = nullptr);
  // The whole save road for a caller that holds the build throughout: drain,
  // prepare, publish, then upkeep until none is left; on any failure of the
  // save the generation is discarded and the drained keys are put back, so
  // the next save writes them again.
  Result<uint64_t> save(Volume& volume);

 private:
  struct Background;

  Autosave(FileSystem& fs, Path root, AutosaveOptions options, std::unique_ptr<FileLock> lock);

  Result<void> write_generation(uint64_t id, const SaveMeta& meta, const SavePlan& plan);
  FsResult<std::vector<std::string>> pending_notices_in(FileSystem& fs);
  // (source, target) for every unchanged chunk, taken from the chain of
  // current or from the legacy layout.
  Result<std::vector<std::pair<Path, Path>>> unchanged_sources(const Path& chunks, const SavePlan& plan,
                                                               std::optional<uint64_t> current);
  // After a publish: queues every generation off the chain of id to be
  // taken away by upkeep, and removes the legacy flat layout (upkeep.cpp).
  void hide_off_chain(uint64_t id);
  // Upkeep's look at the whole root after a failure lost track of what is
  // there (upkeep.cpp); false when the disk did not allow it.
  bool look_again();
  // What a listing of the root shows was left to take away (upkeep.cpp):
  // "deleting-" folders no list holds, which wait for a flush of the root,
  // since their renames may not be durable, and a "compacting" that no build
  // in progress uses. At start, and at each look at the root.
  void take_leftovers(const std::vector<DirEntry>& listed);

  FileSystem* fs_;
  Path root_;
  AutosaveOptions options_;
  std::unique_ptr<FileLock> lock_;
  std::unique_ptr<Background> bg_;  // what the store knows between calls, and its upkeep (upkeep.h)
  // The last read of the pending notices failed: they were not shown, and
  // forget_notices leaves them.
  bool notices_unread_ = false;
};

}  // namespace brindlex
