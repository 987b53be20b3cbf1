// The autosave store's memory between calls and its background work
// (upkeep), internal to the store: autosave.cpp holds the save and load
// roads, upkeep.cpp the work done between saves (taking generations off the
// chain out of the loader's sight, deleting their files a few at a time, and
// building a full generation that shortens a long chain).
//
// Each concern keeps its state in one small object below, and each field
// names what guards it:
//  - "own lock": the object's mutex. Preparations run on several threads at
//    once (see Autosave), so whatever a preparation touches is guarded here.
//  - "caller": the Autosave caller's exclusion. publish_generation,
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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "autosave.h"

namespace brindlex {

// ---------------------------------------------------------------------------
// Helpers of the store that upkeep shares (defined in autosave.cpp).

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
// The chain merge: key -> newest path along the parent chain of dir.
Result<std::map<ChunkKey, Path>> merge_chain(FileSystem& fs, const Path& start);
// Makes generation directory gen durably incomplete: its "meta.bin" gone
// (or never there) and gen flushed, so that no power cut can bring it back
// as a whole generation while its other files are deleted. False when the
// disk did not allow it to be made sure.
bool make_incomplete(FileSystem& fs, const Path& gen);
// Guards the choice of generation numbers across every Autosave of the
// process; a leaf lock.
std::mutex& reservation_mutex();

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

// ---------------------------------------------------------------------------
// What the saves remember of chains, so that a save need not walk its chain
// and a full generation need not list the whole chain. Every field: own
// lock.
class ChainMemory {
 public:
  // The chain length of generation id (the generation itself included).
  std::optional<uint32_t> length(uint64_t id);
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
  std::map<uint64_t, uint32_t> lengths_;  // recent generations only
  uint64_t build_chunks_ = 0;
  std::optional<uint64_t> full_id_;
  std::vector<ChunkKey> full_keys_;
  std::map<uint64_t, std::vector<ChunkKey>> unpublished_full_;
};

// The keep set of the last publish: the chain of the published generation,
// as the walk to its end found it. A publish whose parent is that
// generation extends it without a walk.
struct KeepSet {
  std::optional<uint64_t> tip;  // caller
  std::set<uint64_t> ids;       // caller

  // Generations prepared in this process and neither published nor
  // discarded yet: a publish takes them off the chain.
  void note_prepared(uint64_t id);
  void note_gone(uint64_t id);
  bool is_unpublished(uint64_t id);
  // Takes id out of the unpublished set; whether others remain.
  bool note_published(uint64_t id);
  void forget_unpublished();

 private:
  std::mutex lock_;
  std::set<uint64_t> unpublished_;  // own lock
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

// Generations on their way out: names still to be renamed out of the
// loader's sight, then directories whose files upkeep deletes a few at a
// time.
struct DeletionQueue {
  // Generations off the current chain, newest first, still to be renamed
  // out of the loader's sight (the last publish's clean-up found them).
  std::vector<std::string> to_hide;  // caller
  // The chunk files left of the directory being deleted (the last of the
  // directories), once listed.
  std::vector<Path> files;  // caller
  bool listed = false;      // caller
  // The root flush that lets the unflushed directories go, and directories
  // whose removal failed, each tried again with its back-off.
  Backoff flush_wait;       // caller
  Backoff remove_wait;      // caller
  std::vector<Path> stuck;  // caller

  // Directories taken out of the loader's sight whose files are still to be
  // deleted. Failed preparations add to it from several threads at once.
  // Adding allocates nothing when room for the directories was made first
  // (nor does a failure lose a directory then).
  void make_room(size_t n);
  void add(Path dir);
  void add(std::vector<Path> dirs);
  // Directories renamed away whose new name may not be durable yet (the
  // flush of the root failed, or an earlier process renamed them): until
  // the root is flushed, a power cut may bring one back under its old name,
  // so none of their files may go before.
  void add_unflushed(std::vector<Path> dirs);
  bool has_unflushed();
  // The root was flushed after every unflushed directory was renamed: they
  // may go now. Memory running out leaves them unflushed.
  void flushed();
  bool has_dirs();
  std::optional<Path> last_dir();
  void pop_dir();

 private:
  std::mutex lock_;
  std::vector<Path> dirs_;       // own lock
  std::vector<Path> unflushed_;  // own lock
};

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

// The full generation upkeep builds in "compacting". Every field: caller.
struct Compaction {
  // The chunk files of the current build, as the chain of `base` resolves
  // them; valid while `tracking`.
  bool tracking = false;
  std::optional<uint64_t> tracking_failed;  // the generation it last could not be built for
  uint64_t base = 0;
  std::map<ChunkKey, ChunkSource> wanted;
  // While `compacting`: what "compacting" holds (key -> generation the file
  // was linked from, or kLinkUnknown), the keys where it may differ from
  // `wanted`, and where the pass over them goes on.
  bool compacting = false;
  std::map<ChunkKey, uint64_t> linked;
  std::set<ChunkKey> todo;
  std::optional<ChunkKey> cursor;
  // After a failure: the chain length from which a compaction starts again,
  // and the growth asked for, doubling with each failure in a row.
  uint32_t retry_from = 0;
  uint32_t backoff = 0;
};

// Everything the store keeps between calls.
struct Autosave::Background {
  ChainMemory chains;
  KeepSet keep;
  DeletionQueue deletion;
  Compaction compaction;
  // Set while an edit waits: the slice of upkeep in progress ends early.
  // Caller.
  const std::atomic<bool>* stop = nullptr;
};

}  // namespace brindlex
