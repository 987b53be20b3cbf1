// Allocation failure on demand for the tests: a test binary linked with
// alloc_fault.cpp brings its own global operator new, which counts the
// allocations of a thread that armed an AllocFault and throws
// std::bad_alloc at the one it names, as when memory runs out just there,
// or fails every allocation of the other threads while a FailOtherThreads
// lives. Under AddressSanitizer it does the same (it allocates through
// malloc, which the sanitizer still watches); under the thread sanitizer
// the sanitizer's allocator is in use and nothing fails (own_allocator()
// says which; such tests skip).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace brindlex::testing {

bool own_allocator();
// Whether the tests run under a sanitizer, so several times slower: long
// sweeps take a sample.
bool sanitized_build();

struct Counter;  // one thread's counting state (alloc_fault.cpp)

// How an AllocFault fails the allocation it names.
enum class AllocFailure {
  Once,    // only that one: the later ones succeed again (memory that comes back)
  FromOn,  // that one and every later one, until disarm() (memory that stays short)
};

// While alive, counts the calling thread's allocations; when `fail_at` is
// given, the allocation with that number (0-based, from construction) throws
// std::bad_alloc, and with AllocFailure::FromOn so does every later one
// until disarm(). Not nestable.
class AllocFault {
 public:
  explicit AllocFault(std::optional<uint64_t> fail_at = std::nullopt, AllocFailure how = AllocFailure::Once);
  ~AllocFault();
  AllocFault(const AllocFault&) = delete;
  AllocFault& operator=(const AllocFault&) = delete;

  uint64_t count() const;  // allocations made so far
  bool fired() const;      // the chosen allocation was reached and threw
  // Memory is back: no allocation of the armed thread fails any more (they
  // are still counted). May be called from any thread, for instance from a
  // hook of the code under test that runs on another one, while the armed
  // thread is alive.
  void disarm();

 private:
  Counter* counter_;  // the armed thread's
};

// While alive, an AllocFault of the calling thread counts (on) or skips (off)
// the thread's allocations; the setting before it comes back at its end. A
// sweep over a long road uses it to fail only the road's own allocations,
// not those of the test's bookkeeping between its steps. Without a live
// AllocFault on the thread it does nothing.
class AllocCounting {
 public:
  explicit AllocCounting(bool on);
  ~AllocCounting();
  AllocCounting(const AllocCounting&) = delete;
  AllocCounting& operator=(const AllocCounting&) = delete;

 private:
  bool was_;
};

// While alive, every allocation on a thread other than the one that made it
// throws std::bad_alloc, as when the rest of the process has run out of
// memory; the making thread allocates as usual. Not nestable.
class FailOtherThreads {
 public:
  FailOtherThreads();
  ~FailOtherThreads();
  FailOtherThreads(const FailOtherThreads&) = delete;
  FailOtherThreads& operator=(const FailOtherThreads&) = delete;
};

// Runs `step` once for every allocation it makes: run n makes allocation n
// fail (`step` sees the std::bad_alloc or whatever it turns into), and
// `check` runs after each run, outside the counting. Stops after the first
// run that did not reach its failing allocation, that is once every
// allocation point was tried. Returns the number of runs. `check` takes the
// failing allocation's number and whether the failure was reached.
uint64_t fail_each_allocation(const std::function<void()>& step,
                              const std::function<void(uint64_t n, bool fired)>& check,
                              uint64_t max_runs = 1000000);

}  // namespace brindlex::testing
