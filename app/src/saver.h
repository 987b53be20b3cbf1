// Background saving: snapshots of the open document on their way to disk, the
// saver thread that writes them, and the pieces it shares with the App. The
// replacement's save road (replace_document, declared in app.h) is defined
// beside it, since it obeys the same lock order.
//
// One save step: under the App lock a snapshot drains the changed chunks of
// the document (PendingSave); with the App lock released the snapshot is
// encoded and written as a new generation (write_pending); under the App lock
// again it is judged; if still valid it is published with the App lock
// released, and the result is settled under it once more. So the App lock is
// held only to drain and to judge, never for the disk: requests are served
// while a slow or failing disk is written. The saver thread repeats steps
// while anything is unsaved, sleeps otherwise, and backs off while writing
// keeps failing, running the store's upkeep meanwhile (its deletions may be
// what frees the space a save lacked) and trying again by itself. Upkeep
// runs until it is truly done: work the store postponed with its back-off
// gets a slice at each idle wake-up until none is left. Each
// failed attempt is recorded at the save gate, so that a request waiting for
// durability is told at the next failure rather than at its time-out.
//
// A replacement writes and publishes its own passes on its request thread
// while the saver stands aside (`replacing`). When a pass fails, the new
// document is already the open one, so the replacement does not answer a
// failure: it hands the document to the saver (its retries, its back-off,
// the upkeep between them) and waits on the gate as an edit does.
//
// Locks, in the only order in which they may nest:
//   replace lock -> App lock -> { saver lock, gate lock, token lock, store lock }
// None of the inner ones is ever held while the App lock is taken. No wait on
// the gate or the saver holds the App lock, and the saver thread never holds
// it across a file write or flush (only a replacement's own publish runs under
// it).
//
// The store lock keeps the autosave store's users apart: no generation may be
// published while another is being prepared. The saver thread takes it only
// with the App lock released, and checks under it that its snapshot's epoch
// is still the gate's before it prepares or publishes: a replacement raises
// the epoch before it writes, so once a replacement is under way the saver
// writes and publishes nothing of the replaced document. A replacement's
// request thread prepares with the App lock released and publishes (or
// discards) under the App lock; by then its own prepare has waited for
// whatever the saver had started, so the store lock is free or about to be.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "autosave.h"
#include "save_gate.h"
#include "store.h"

namespace brindlex {

struct SharedApp;

// The open autosave store of the App, shared with snapshots in flight so that
// a write can finish after the App is gone.
struct AutosaveStore {
  AutosaveStore(FileSystem& fs_, Path data_dir_, Autosave autosave_)
      : fs(&fs_), data_dir(std::move(data_dir_)), autosave(std::move(autosave_)) {}

  FileSystem* fs;
  Path data_dir;    // the folder holding "autosave" and the legacy "autosave.nbt"
  std::mutex lock;  // the store lock (see above); guards autosave
  Autosave autosave;
};

// One snapshot on its way to disk: made under the App lock, written without
// it, judged under it again. The holder owns it.
struct PendingSave {
  SaveMeta meta;
  // The chunk keys the snapshot took out of the store; given back
  // (BlockStore::redirty) when it is not published.
  std::vector<ChunkKey> fresh_keys;
  // The drained chunks, encoded by write_pending outside the App lock.
  std::optional<DrainedSave> drained;
  std::optional<SavePlan> plan;
  uint64_t epoch = 0;
  uint64_t revision = 0;
  uint64_t save_serial = 0;
  std::shared_ptr<AutosaveStore> store;
  SaveGate gate;
};

// Encodes the snapshot and writes its generation; returns the generation
// number. Takes the store lock; called with the App lock released. A snapshot
// whose epoch is no longer the gate's is not written.
Result<uint64_t> write_pending(PendingSave& pending);

// What one save step found.
enum class SaveOutcome {
  Done,       // the document is fully on disk (or nothing of it can be saved now)
  More,       // edits arrived or a newer snapshot won: step again at once
  Failed,     // writing or publishing failed: step again after a pause
  Replacing,  // a document replacement is being written: look again shortly
};

// Time the App lock was held by save steps, for measurements.
struct SaverStats {
  std::atomic<uint64_t> steps{0};
  std::atomic<uint64_t> lock_ns{0};      // total
  std::atomic<uint64_t> lock_ns_max{0};  // longest single hold
};

// What the saver thread shares with the App.
struct SaverSignal {
  std::mutex lock;                 // the saver lock: guards the thread's sleep and the flags below
  std::condition_variable wake;    // an edit or the end of the App wakes the thread
  std::atomic<bool> dirty{false};  // an edit wants a save; read and cleared in one exchange
  bool running = false;            // guarded by lock: a thread is started and has not ended
  bool closing = false;            // guarded by lock: the App is gone, the thread ends
  std::condition_variable ended;   // notified (under lock) when the thread ends
  SaverStats stats;
  // Guarded by lock. Set only by tests that take the thread's wakes
  // themselves, one at a time on their own thread (SaverRules): starting
  // the saver then marks it running and starts no thread, so a fault sweep
  // meets the same calls in the same order on every run.
  bool manual = false;
  // Set only by tests: a failed step pauses at least this many milliseconds
  // before its retry, so a test can tell an edit's wake-up from a retry
  // without timing either.
  std::atomic<int64_t> least_backoff_ms{0};
};

// Pauses of the saver thread.
inline constexpr std::chrono::milliseconds kSaverIdleWait{200};
inline constexpr std::chrono::milliseconds kReplacingPoll{25};
inline constexpr std::chrono::milliseconds kFailureBackoffFirst{25};
inline constexpr std::chrono::milliseconds kFailureBackoffMax{2048};
// The upkeep slice after a save while further edits wait (idle slices take
// the store's own, longer time).
inline constexpr std::chrono::microseconds kBusyUpkeepSlice{500};

// One save step of the saver thread; the App is not locked by the caller.
// Never throws.
SaveOutcome save_generation(SharedApp& shared);
// The second half of a step, after write_pending: judge (App lock), discard
// or publish (store lock), settle (App lock). The App is not locked by the
// caller.
SaveOutcome settle_snapshot(SharedApp& shared, PendingSave& pending, const Result<uint64_t>& written);

// One slice of the store's upkeep as the saver thread runs it, with the App
// lock released and the store lock held; what is left of it, as the store
// says (UpkeepLeft): with No the thread sleeps until the next edit, Now has
// the next slice run as soon as no edit waits, Later after an idle wait, so
// the thread never spins on work the store postponed. Nothing while a
// replacement is under way (the save that ends it brings upkeep back). With
// `yield`, an edit that arrives meanwhile ends the slice after its least
// work. Never throws: memory running out ends the slice with upkeep due
// later.
UpkeepLeft upkeep_step(SharedApp& shared, std::optional<std::chrono::microseconds> slice,
                       bool yield) noexcept;
// The slice the saver thread runs right after a save step with `outcome`:
// short while edits wait, whole after a failure, none while a replacement
// is written. Returns what upkeep is still due (`upkeep_due` when no slice
// ran).
UpkeepLeft upkeep_after_step(SharedApp& shared, SaveOutcome outcome, UpkeepLeft upkeep_due) noexcept;

// The saver thread's rules: which wake comes next, and what it does. An edit
// comes first (its change is saved at once); then a retry that is due (a
// failed step, after a back-off that doubles from kFailureBackoffFirst to
// kFailureBackoffMax and starts again with each edit; a step that met a
// replacement, after kReplacingPoll); then upkeep that is due, while no
// retry waits or while saving fails (what upkeep deletes may be what the
// save lacked); upkeep due later is due after kSaverIdleWait, so the thread
// never spins on work the store postponed. After every save step a slice of
// upkeep runs (upkeep_after_step).
//
// The thread runs them against the steady clock; a test that takes the
// thread's steps itself runs them against a clock of its own, so that the
// same calls come in the same order on every run. Not thread-safe: one
// thread (the saver's, or the test's) owns it.
class SaverRules {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Wake {
    Edit,    // the dirty flag was up: a save step
    Retry,   // a save step again, without an edit
    Upkeep,  // a slice of the store's upkeep
    Sleep,   // nothing yet
  };
  struct Next {
    Wake wake = Wake::Sleep;
    // For Sleep: when a retry or upkeep falls due; none when only an edit
    // (or the end of the App) wakes the thread.
    std::optional<Clock::time_point> at;
  };

  // `clock` must not throw; the signal must outlive the rules.
  explicit SaverRules(SaverSignal& signal, std::function<Clock::time_point()> clock = Clock::now);

  // What comes next, given the dirty flag (read and cleared by the caller:
  // an edit always comes first, so it is consumed exactly when Edit is the
  // answer).
  Next next(bool dirty) const;
  // Takes a wake other than Sleep: one save step (save_generation) or one
  // upkeep slice (upkeep_step) on `shared`, whose App the caller has not
  // locked, and what follows it. Never throws: memory running out counts as
  // a failed step.
  void take(Wake wake, SharedApp& shared) noexcept;

 private:
  void failed();
  void note_upkeep(UpkeepLeft due);

  SaverSignal& signal_;
  std::function<Clock::time_point()> clock_;
  std::chrono::milliseconds backoff_{0};
  std::optional<Clock::time_point> retry_at_;               // a step to retry without an edit
  bool failing_ = false;                                    // the last step failed
  UpkeepLeft upkeep_due_ = UpkeepLeft::Now;                 // an earlier process may have left work
  Clock::time_point upkeep_at_ = Clock::time_point::min();  // when upkeep_due_ is due
};

// Starts the detached saver thread for the App behind `app`; marks the signal
// running first. Throws what std::thread throws; the signal is then left not
// running.
void start_saver_thread(const std::shared_ptr<SaverSignal>& signal, std::weak_ptr<SharedApp> app);

// Waits until no saver thread runs for this signal; false on time-out.
bool wait_saver_stopped(SaverSignal& signal, std::chrono::milliseconds timeout);

}  // namespace brindlex
