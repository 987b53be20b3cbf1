// The save gate: shared atomics with a mutex and a condition variable through
// which the front end waits, with the App lock released, until an edit is
// durable or until a document replacement has finished its passes.
//
// Writers (the saver thread and a replacement's request thread) change the
// values with the App lock held and then wake every waiter under the gate's
// mutex, so no wake-up is lost; waiters hold only the gate's mutex. Lock
// order: the App lock may be held while the gate's mutex is taken, never the
// reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace brindlex {

enum class Durability {
  Durable,
  Replaced,
  TimedOut,
  // Saving keeps failing: the attempt that covered the revision failed, and
  // so did the one before it. The saver goes on trying by itself; the caller
  // need not wait for it.
  Failing,
};

class SaveGate {
 public:
  // Epoch 0, durable revision 0, barrier down, nothing published yet.
  SaveGate() : state_(std::make_shared<State>()) {}
  // Copies share one state.

  // The document generation; equals App::epoch whenever the App lock is free.
  uint64_t epoch() const { return state_->epoch.load(); }
  // The highest revision of this epoch whose generation is published; only
  // grows within an epoch.
  uint64_t durable_revision() const { return state_->durable_revision.load(); }
  // Whether any generation of this epoch has been published yet. Until one is,
  // nothing of the epoch is durable, revision 0 included: a new build is not
  // on disk until its first generation is.
  bool published() const { return state_->published.load(); }
  bool barrier() const { return state_->barrier.load(); }

  // Durable once a generation of this epoch holding `revision` is published;
  // Replaced as soon as the epoch differs (that check comes first, also
  // after every wake-up); Failing once an attempt that covered `revision`
  // failed right after another failed one; TimedOut at the deadline. So
  // while saving fails, a wait lasts until the next attempt, not the whole
  // time-out.
  Durability wait_durable(uint64_t epoch, uint64_t revision, std::chrono::milliseconds timeout) const;
  // True once the barrier is down, false when the time ran out first.
  bool wait_barrier_clear(std::chrono::milliseconds timeout) const;

  // Writers; each wakes every waiter.
  void notify() const;
  // A new document generation: nothing of it is durable yet.
  void start_epoch(uint64_t epoch);
  // A generation holding `revision` of the current epoch was published.
  void mark_durable(uint64_t revision);
  void set_barrier(bool up);
  // An attempt to save (or to open the store) that covered the document up
  // to `revision` of the current epoch failed.
  void note_failure(uint64_t revision);
  // An attempt succeeded: saving works again.
  void clear_failures();

 private:
  struct State {
    std::atomic<uint64_t> epoch{0};
    std::atomic<uint64_t> durable_revision{0};
    std::atomic<bool> published{false};
    std::atomic<bool> barrier{false};
    // Attempts failed in a row, in any epoch, and the highest revision of the
    // current epoch that one of them covered.
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> failed_revision{0};
    std::mutex lock;  // guards waits on the gate; a leaf
    std::condition_variable wake;
  };
  bool durable(uint64_t revision) const {
    return state_->published.load() && state_->durable_revision.load() >= revision;
  }
  bool failing(uint64_t revision) const {
    return state_->failures.load() >= 2 && state_->failed_revision.load() >= revision;
  }
  std::shared_ptr<State> state_;
};

}  // namespace brindlex
