/*
 * Implements the gate's waits and writes: writers change the shared atomics and then wake every
 * waiter under the mutex, and waiters re-check their conditions in a loop until one holds or the
 * deadline passes.
 */
#include "save_gate.h"

namespace brindlex {
namespace {

// Raises `value` to at least `to`; it never goes down.
void raise_to(std::atomic<uint64_t>& value, uint64_t to) {
  uint64_t seen = value.load();
  // A failed exchange reloads `seen`; the loop stops as soon as the stored value is already at
  // least `to`, so a lower value never overwrites a higher one.
  while (seen < to && !value.compare_exchange_weak(seen, to)) {
  }
}

}  // namespace

Durability SaveGate::wait_durable(uint64_t epoch, uint64_t revision,
                                  std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(state_->lock);
  // Checked before durability, so an old epoch's wait cannot report Durable for the new epoch's
  // revision numbers.
  if (state_->epoch.load() != epoch) return Durability::Replaced;
  for (;;) {
    if (durable(revision)) return Durability::Durable;
    if (failing(revision)) return Durability::Failing;
    if (std::chrono::steady_clock::now() >= deadline) return Durability::TimedOut;
    // May wake spuriously or at the deadline; each pass re-checks everything in order.
    state_->wake.wait_until(lock, deadline);
    if (state_->epoch.load() != epoch) return Durability::Replaced;
  }
}

bool SaveGate::wait_barrier_clear(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(state_->lock);
  while (state_->barrier.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    state_->wake.wait_until(lock, deadline);
  }
  return true;
}

void SaveGate::notify() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->wake.notify_all();
}

void SaveGate::start_epoch(uint64_t epoch) {
  // Cleared before the new epoch shows, so nobody sees the new epoch with the
  // old epoch's durability.
  state_->published.store(false);
  state_->durable_revision.store(0);
  state_->failed_revision.store(0);
  state_->epoch.store(epoch);
  notify();
}

void SaveGate::mark_durable(uint64_t revision) {
  raise_to(state_->durable_revision, revision);
  // Set after the revision is raised, so a waiter that sees published also sees the new revision.
  state_->published.store(true);
  notify();
}

void SaveGate::note_failure(uint64_t revision) {
  raise_to(state_->failed_revision, revision);
  // Counted across epochs; failing() needs at least 2 before a wait reports Failing.
  state_->failures.fetch_add(1);
  notify();
}

void SaveGate::clear_failures() {
  // No waiter needs waking: this only makes waits longer.
  state_->failures.store(0);
  state_->failed_revision.store(0);
}

void SaveGate::set_barrier(bool up) {
  state_->barrier.store(up);
  notify();
}

}  // namespace brindlex
