// The autosave store's insides, for autosave.cpp and upkeep.cpp only: the
// helpers both roads share, and the objects that keep what the store knows
// between calls, each with the work that belongs to it.
//
// Autosave (autosave.h) is the store's face and holds the save and load
// roads: it prepares, publishes and loads generations, and in upkeep() hands
// out the slices of background work. What it knows between calls, and the
// work done on that knowledge, lives in five objects:
//  - ChainMemory: what the saves remember of chains (their lengths, the last
//    full generation's keys), so that a save need not walk its chain;
//  - KeepSet: which generations stay (the chain of the last publish, and
//    those prepared but not yet published), and which are off the chain;
//  - Deletions: taking generations out of the loader's sight and deleting
//    their files a few at a time;
//  - Compaction: the full generation built between saves to cut a long
//    chain, published through Autosave like any save;
//  - Rescan: the look at the whole root owed once a failure made the
//    store lose track of what is there to take away.
//
// Guards. Every field of these objects says what guards it:
//  - "lock_": the object's own mutex. Preparations run on several threads
//    at once (see Autosave), so whatever a preparation touches is guarded
//    by its object's lock, and the methods that touch it say "any thread".
//  - "caller": the exclusion Autosave's caller keeps. publish_generation,
//    discard_generation, upkeep and load_latest never overlap with anything
//    else, so what only they touch needs no lock of its own.
// No two of these locks are ever held at once, and none is held across a
// file operation; the process-wide reservation lock (reservation_mutex) may
// be held while one of them is taken, never the other way round.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autosave.h"

namespace brindlex {
namespace autosave_internal {

// ---------------------------------------------------------------------------
// Helpers of the store (defined in autosave.cpp).

std::string_view text_of(const std::vector<uint8_t>& v);
// Whether p is a regular file (a directory); an error when the disk cannot
// tell, which is never taken for "no".
FsResult<bool> is_file(FileSystem& fs, const Path& p);
FsResult<bool> is_dir(FileSystem& fs, const Path& p);
// Unsigned 64-bit decimal after trimming white space, one optional "+".
std::optional<uint64_t> parse_u64_text(std::string_view text);
// Reads a small text file as UTF-8. Nothing when the file is missing, too
// large or not UTF-8, all of which say something definite about it; an error
// when the disk failed to read it.
FsResult<std::optional<std::string>> read_text(FileSystem& fs, const Path& path);
// The directory a generation path names, without a trailing separator.
Path clean_dir(const Path& dir);
// The chain merge: key -> newest path along the parent chain of dir. With
// `chain`, also the generations it walked (the whole chain, since a merge
// that could not reach the end fails).
Result<std::map<ChunkKey, Path>> merge_chain(FileSystem& fs, const Path& start,
                                             std::set<uint64_t>* chain = nullptr);
// load_generation, also giving the generations whose files it read: the
// chain of dir, walked to its end.
Result<LoadedAutosave> load_generation(FileSystem& fs, const Path& dir, std::set<uint64_t>& chain);
// Makes generation directory gen durably incomplete: its "meta.bin" gone
// (or never there) and gen flushed, so that no power cut can bring it back
// as a whole generation while its other files are deleted. False when the
// disk did not allow it to be made sure.
bool make_incomplete(FileSystem& fs, const Path& gen);
// Guards the choice of generation numbers across every Autosave of the
// process; a leaf lock.
std::mutex& reservation_mutex();
// Chooses the next generation number of root and makes its directory with
// `make`, under the reservation lock. The number comes from a complete
// listing of the root, so a generation is never given a number in use.
Result<uint64_t> reserve_number(FileSystem& fs, const Path& root,
                                const std::function<FsResult<>(const Path&)>& make);
// Makes each target a hard link to its source, or a flushed copy where
// linking fails.
Result<void> link_chunks(FileSystem& fs, const std::vector<std::pair<Path, Path>>& links);

inline constexpr std::string_view kDeletingPrefix = "deleting-";
inline constexpr std::string_view kCompacting = "compacting";

using UpkeepClock = std::chrono::steady_clock;

// The work one slice may do: at least `floor` operations, then more while
// both the count and the time allow. File operations cost very different
// times on different disks, so the time is what bounds a slice.
class SliceBudget {
 public:
  SliceBudget(size_t floor, size_t cap, UpkeepClock::time_point end, const std::atomic<bool>* stop = nullptr)
      : floor_(floor), cap_(std::max(cap, floor)), end_(end), stop_(stop) {}
  bool more() const {
    if (done_ < floor_) return true;
    if (stop_ && stop_->load(std::memory_order_relaxed)) return false;
    return done_ < cap_ && UpkeepClock::now() < end_;
  }
  void spend(size_t n = 1) { done_ += n; }
  // At least n operations more than done so far, whatever the time.
  void at_least(size_t n) {
    floor_ = std::max(floor_, done_ + n);
    cap_ = std::max(cap_, floor_);
  }

 private:
  size_t floor_, cap_, done_ = 0;
  UpkeepClock::time_point end_;
  const std::atomic<bool>* stop_;
};

// Work that failed is tried again only after a number of upkeep calls that
// doubles with each failure in a row (1, 2, 4 ... 64): a disk that keeps
// refusing it is not asked at every slice, and upkeep comes to rest, while
// the saves that go on (each followed by a slice) bring the next try.
class Backoff {
 public:
  // Whether the work may be tried in this call, and in the next one.
  bool due() const { return wait_ == 0; }
  bool due_next() const { return wait_ <= 1; }
  // Once at the start of every upkeep call.
  void tick() {
    if (wait_ > 0) --wait_;
  }
  void failed() {
    wait_ = 1u << std::min<uint32_t>(failures_, 6);
    ++failures_;
  }
  void succeeded() { failures_ = wait_ = 0; }

 private:
  uint32_t failures_ = 0, wait_ = 0;
};

// A look at the whole root, owed once track of what is on disk was lost: a
// publish's clean-up whose walk or listing failed, hiding that stopped at a
// failure, a directory that could be neither queued nor removed, a pointer
// that could not be read, memory running out in a slice or a preparation.
// The look (Autosave::look_again) finds again whatever that left behind:
// complete or unfinished generations off the current chain, "deleting-"
// folders no list holds, a "compacting" no build uses. It runs in a later
// upkeep slice, so nothing waits for the next publish or the next start,
// and with a back-off: each look in a row waits longer for the next, until
// a slice finds nothing owed.
class Rescan {
 public:
  // Any thread; allocates nothing, so a handler of memory running out may
  // call it.
  void owe() noexcept { owed_.store(true, std::memory_order_relaxed); }
  // Caller, like the rest.
  bool owed() const { return owed_.load(std::memory_order_relaxed); }
  bool due() const { return owed() && wait_.due(); }
  bool due_next() const { return owed() && wait_.due_next(); }
  // Once at the start of every upkeep call.
  void tick() {
    if (owed()) {
      wait_.tick();
    } else {
      wait_.succeeded();
    }
  }
  // The look begins: whatever is owed from here on is owed anew, and the
  // next look waits for its turn.
  void begin() {
    owed_.store(false, std::memory_order_relaxed);
    wait_.failed();
  }

 private:
  std::atomic<bool> owed_{false};  // any thread
  Backoff wait_;                   // caller
};

// The disk and the root every object below works on; fixed for the life of
// the store.
struct StoreDisk {
  FileSystem& fs;
  Path root;
};

// ---------------------------------------------------------------------------
// What the saves remember of chains, so that a save need not walk its chain
// and a full generation need not list the whole chain. Any thread.
class ChainMemory {
 public:
  // The chain length of generation id (the generation itself included).
  std::optional<uint32_t> length(uint64_t id);
  // The same, walked on disk (up to `max` generations) when not remembered.
  FsResult<uint32_t> length_of(const StoreDisk& disk, uint64_t id, uint32_t max);
  // A generation's chain never changes while it exists: its ancestors go
  // only with it. A number used again after its directory went is
  // remembered anew when that generation is written.
  void remember(uint64_t id, uint32_t length);
  // Chunks of the build at the last preparation.
  void note_build(uint64_t chunks);
  uint64_t build_chunks();
  // The chunks of a full generation written (by a save or by upkeep). They
  // count from its publish on: until then the generation may still go, and
  // its number be taken again by a delta that holds far fewer chunks.
  void note_full(uint64_t id, std::vector<ChunkKey> keys);
  void published(uint64_t id);
  // Generation id is gone (or never became current): nothing is remembered
  // of its number any more.
  void forget(uint64_t id);
  // Calls f(id, keys) under the lock with the last full generation
  // published; false when none is remembered.
  template <class F>
  bool with_full(F&& f) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!full_id_) return false;
    f(*full_id_, full_keys_);
    return true;
  }

 private:
  std::mutex lock_;
  std::map<uint64_t, uint32_t> lengths_;                        // lock_; recent generations only
  uint64_t build_chunks_ = 0;                                   // lock_
  std::optional<uint64_t> full_id_;                             // lock_
  std::vector<ChunkKey> full_keys_;                             // lock_
  std::map<uint64_t, std::vector<ChunkKey>> unpublished_full_;  // lock_
};

// ---------------------------------------------------------------------------
// Which generations stay: the chain of the last publish (or of the load),
// as the walk to its end found it (a publish whose parent is that
// generation extends it without a walk), and the generations prepared in
// this process and neither published nor discarded yet, which a publish
// takes off the chain.
class KeepSet {
 public:
  explicit KeepSet(const StoreDisk& disk) : disk_(disk) {}

  // Any thread: preparations come and go.
  void note_prepared(uint64_t id);
  void note_gone(uint64_t id);

  // Caller. The chain of id, when its walk reached the true end: a
  // generation without "parent", or a loop. Nothing when it did not (an
  // error, or a link that cannot be followed): what the chain needs is then
  // unknown, and nothing may be deleted for it.
  std::optional<std::set<uint64_t>> walk(uint64_t id) const;
  // Caller. Generation id was published: its chain becomes the keep set.
  // Nothing when the chain is unknown; else whether generations off it may
  // be on disk that were not found before (not when id is a delta on the
  // last publish, no other preparation waits and `queue_empty`).
  std::optional<bool> published(uint64_t id, bool queue_empty);
  const std::set<uint64_t>& chain() const { return ids_; }
  // Caller. The generations of the root that `keep` leaves out, newest
  // first; with `spare_unpublished`, not those prepared here and not yet
  // published or discarded. Nothing when the root cannot be listed.
  std::optional<std::vector<std::string>> off_chain(const std::set<uint64_t>& keep, bool spare_unpublished);
  // The same in a listing of the root already made.
  std::vector<std::string> off_chain_in(const std::vector<DirEntry>& listed, const std::set<uint64_t>& keep,
                                        bool spare_unpublished);
  // Caller. The root was listed after a publish: whatever was prepared
  // before it is off the chain now, found there.
  void forget_unpublished();
  // Caller. What the last publish kept is not known (memory ran out while
  // it was worked out): the next publish walks its chain.
  void forget_chain() { tip_.reset(); }
  // Caller. Generation id is current and `chain` is its chain, walked to
  // its end (by the load): a publish on it extends it without a walk.
  void adopt(uint64_t id, std::set<uint64_t> chain) {
    ids_ = std::move(chain);
    tip_ = id;
  }

 private:
  bool is_unpublished(uint64_t id);
  // Takes id out of the unpublished set; whether others remain.
  bool note_published(uint64_t id);

  const StoreDisk& disk_;
  std::mutex lock_;
  std::set<uint64_t> unpublished_;  // lock_
  std::optional<uint64_t> tip_;     // caller: the generation `ids_` is the chain of
  std::set<uint64_t> ids_;          // caller
};

// ---------------------------------------------------------------------------
// Generations on their way out: names still to be renamed out of the
// loader's sight, then directories whose files are deleted a few at a time.
class Deletions {
 public:
  Deletions(const StoreDisk& disk, const AutosaveOptions& options, ChainMemory& chains, Rescan& rescan)
      : disk_(disk), options_(options), chains_(chains), rescan_(rescan) {}

  // Any thread. Takes generation directories away so that none ever looks
  // complete while partly gone: each is renamed to a name the loader
  // ignores, and its files go only once the root is flushed after that.
  // The first generation that cannot be taken away stops the removal of the
  // rest, so that when names come newest first, one that stays keeps its
  // parents. Stops early when `end` has passed or `cap` were renamed;
  // returns how many names it dealt with (all of them after a failure: a
  // look at the root is owed, which finds the rest again). A directory is
  // on a list from its rename on, whatever fails after it.
  size_t hide(const std::vector<std::string>& names, UpkeepClock::time_point end, size_t cap,
              const std::atomic<bool>* stop);
  // Any thread. A generation that never became current goes at once,
  // leaving no folder behind, once it is durably incomplete; else it is
  // taken away as above.
  void abandon(uint64_t id);
  // Any thread. Renames a directory the loader never reads to a name that
  // waits for deletion, or deletes it at once when that fails.
  void retire(const Path& dir);
  // Caller. "deleting-" directories found in the root (at start, or by a
  // look after a failure); those already on a list are left out. They wait
  // for a flush of the root, since their renames may not be durable.
  void found(std::vector<Path> dirs);

  // Caller. The generations the next slices take away, newest first, in
  // place of those queued before.
  void queue(std::vector<std::string> names) { to_hide_.swap(names); }
  bool queue_empty() const { return to_hide_.empty(); }
  // Caller. Removes the legacy flat layout, its "meta.bin" first.
  void remove_legacy();
  // Caller. One slice: queued generations renamed away, else files of
  // renamed ones deleted. True while it found work to go on with.
  bool slice(UpkeepClock::time_point end, const std::atomic<bool>* stop);
  // Caller. Whether the next call of slice() has work to do.
  bool more();
  // Caller. Whether work waits for its back-off: a flush of the root, or
  // directories whose removal failed. A later call does it, not the next.
  bool waiting();

 private:
  // A name under which a directory can wait for deletion.
  Path deleting_name(const std::string& name);
  // Adding allocates nothing when room for the directories was made first.
  // Never throws: a directory that cannot be added (memory ran out) is left
  // to the look at the root it owes. A directory renamed away whose new
  // name may not be durable yet (the flush of the root failed, or an earlier
  // process renamed it) is `unflushed`: until the root is flushed, a power
  // cut may bring it back under its old name, so none of its files may go
  // before.
  void make_room(size_t n);
  void add(Path dir, bool unflushed) noexcept;
  bool has_unflushed();
  // Taken before a flush of the root begins: the unflushed directories
  // renamed so far. Another thread may rename one more while the flush
  // runs, which the flush may not cover.
  uint64_t unflushed_mark();
  // The root was flushed after the directories `mark` counts were renamed:
  // they may go now, and no later one. Memory running out leaves them
  // unflushed.
  void flushed(uint64_t mark);
  bool has_dirs();
  std::optional<Path> last_dir();
  void pop_dir();

  const StoreDisk& disk_;
  const AutosaveOptions& options_;
  ChainMemory& chains_;
  Rescan& rescan_;
  std::mutex lock_;
  // Directories out of the loader's sight whose files are still to be
  // deleted, the last first; failed preparations add to them from several
  // threads at once.
  std::vector<Path> dirs_;       // lock_
  std::vector<Path> unflushed_;  // lock_: in the order they were added
  // How many left the front of unflushed_ so far: a mark is this plus the
  // size of unflushed_.
  uint64_t unflushed_gone_ = 0;  // lock_
  // Generations off the current chain, newest first, still to be renamed
  // out of the loader's sight.
  std::vector<std::string> to_hide_;  // caller
  // The chunk files left of the last directory, once listed.
  std::vector<Path> files_;  // caller
  bool listed_ = false;      // caller
  // The root flush that lets the unflushed directories go, and directories
  // whose removal failed, each tried again with its back-off.
  Backoff flush_wait_;       // caller
  Backoff remove_wait_;      // caller
  std::vector<Path> stuck_;  // caller
};

// ---------------------------------------------------------------------------
// Where the file of one chunk of the current build lies: its generation,
// and its name when it is not the one saves write (chunk_file_name). A
// build made elsewhere may name a chunk "c_01_0_0.bin"; the loader reads it,
// so the full generation built from it links that very file.
struct ChunkSource {
  uint64_t gen = 0;
  std::string name;
};

// A chunk file of "compacting" that may or may not be there: an operation
// on it did not end.
inline constexpr uint64_t kLinkUnknown = UINT64_MAX;

// The full generation upkeep builds in "compacting", kept in step with each
// delta published meanwhile, and published through the store when it
// matches the current build. Caller.
class Compaction {
 public:
  Compaction(const StoreDisk& disk, const AutosaveOptions& options, ChainMemory& chains, Deletions& deletions)
      : disk_(disk), options_(options), chains_(chains), deletions_(deletions) {}

  // One slice of the build; at its end the generation is published through
  // `store` (and discarded there when that fails). True while more remains.
  bool slice(Autosave& store, UpkeepClock::time_point end, const std::atomic<bool>* stop);
  // Whether "compacting" holds a build in progress.
  bool building() const { return compacting_; }

 private:
  // Builds the picture of the current build's chunk files anew.
  bool start_tracking(uint64_t current);
  // Brings the picture forward to `current`, a descendant of base_.
  Result<void> follow_chain_to(uint64_t current);
  // Ends the build in progress; "compacting" goes.
  void drop();
  // Drops the build and backs off.
  void failed(uint64_t current);
  // Turns the finished "compacting" into a generation and publishes it.
  Result<void> finish(Autosave& store);
  Path source_path(ChunkKey key, const ChunkSource& source) const;

  const StoreDisk& disk_;
  const AutosaveOptions& options_;
  ChainMemory& chains_;
  Deletions& deletions_;
  // The chunk files of the current build, as the chain of base_ resolves
  // them; valid while tracking_.
  bool tracking_ = false;                    // caller
  std::optional<uint64_t> tracking_failed_;  // caller: the generation it last could not be built for
  uint64_t base_ = 0;                        // caller
  std::map<ChunkKey, ChunkSource> wanted_;   // caller
  // While compacting_: what "compacting" holds (key -> generation the file
  // was linked from, or kLinkUnknown), the keys where it may differ from
  // wanted_, and where the pass over them goes on.
  bool compacting_ = false;              // caller
  std::map<ChunkKey, uint64_t> linked_;  // caller
  std::set<ChunkKey> todo_;              // caller
  std::optional<ChunkKey> cursor_;       // caller
  // After a failure: the chain length from which a compaction starts again,
  // and the growth asked for, doubling with each failure in a row.
  uint32_t retry_from_ = 0;  // caller
  uint32_t backoff_ = 0;     // caller
};

}  // namespace autosave_internal

// Everything the store keeps between calls; on the heap, so that the
// objects' references to each other survive a move of the Autosave.
struct Autosave::Background {
  Background(FileSystem& fs, Path root, const AutosaveOptions& options)
      : disk{fs, std::move(root)}, options(options) {}

  const autosave_internal::StoreDisk disk;
  const AutosaveOptions options;
  autosave_internal::ChainMemory chains;
  autosave_internal::Rescan rescan;
  autosave_internal::KeepSet keep{disk};
  autosave_internal::Deletions deletions{disk, options, chains, rescan};
  autosave_internal::Compaction compaction{disk, options, chains, deletions};
};

}  // namespace brindlex
