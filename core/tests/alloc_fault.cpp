#include "alloc_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

// AddressSanitizer keeps watching memory through our operator new, since it
// allocates with malloc; the thread and memory sanitizers need their own.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BRINDLEX_OWN_ALLOCATOR 0
#endif
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BRINDLEX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(BRINDLEX_OWN_ALLOCATOR)
#define BRINDLEX_OWN_ALLOCATOR 0
#endif
#if (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)) && !defined(BRINDLEX_SANITIZED)
#define BRINDLEX_SANITIZED 1
#endif
#ifndef BRINDLEX_OWN_ALLOCATOR
#define BRINDLEX_OWN_ALLOCATOR 1
#endif
#ifndef BRINDLEX_SANITIZED
#define BRINDLEX_SANITIZED 0
#endif

// The counting state of one thread; plain values, so reading them inside
// operator new allocates nothing. Only `disarmed` is written by other
// threads (AllocFault::disarm).
struct brindlex::testing::Counter {
  bool live = false;  // an AllocFault of this thread is alive
  bool armed = false;
  bool has_target = false;
  bool from_on = false;  // every allocation from the target on fails
  bool fired = false;
  uint64_t count = 0;
  uint64_t target = 0;
  std::atomic<bool> disarmed{false};

  void reset() {
    live = armed = has_target = from_on = fired = false;
    count = target = 0;
    disarmed.store(false);
  }
};

namespace {

using brindlex::testing::Counter;
thread_local Counter t_counter;

// Set while a FailOtherThreads lives; the thread it spares is written
// before the flag is raised.
std::atomic<bool> g_fail_others{false};
std::thread::id g_spared;

#if BRINDLEX_OWN_ALLOCATOR
void* counted_alloc(std::size_t n) {
  if (g_fail_others.load(std::memory_order_acquire) && std::this_thread::get_id() != g_spared)
    throw std::bad_alloc();
  Counter& c = t_counter;
  if (c.armed) {
    uint64_t number = c.count++;
    bool hit = number == c.target;
    if (c.from_on) hit = number >= c.target && !c.disarmed.load(std::memory_order_acquire);
    if (c.has_target && hit) {
      c.fired = true;
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#endif

}  // namespace

#if BRINDLEX_OWN_ALLOCATOR
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace brindlex::testing {

bool own_allocator() { return BRINDLEX_OWN_ALLOCATOR != 0; }
bool sanitized_build() { return BRINDLEX_SANITIZED != 0; }

AllocFault::AllocFault(std::optional<uint64_t> fail_at, AllocFailure how) : counter_(&t_counter) {
  t_counter.reset();
  t_counter.has_target = fail_at.has_value();
  t_counter.target = fail_at.value_or(0);
  t_counter.from_on = how == AllocFailure::FromOn;
  t_counter.armed = true;
  t_counter.live = true;
}

void AllocFault::disarm() { counter_->disarmed.store(true, std::memory_order_release); }

AllocFault::~AllocFault() {
  t_counter.armed = false;
  t_counter.live = false;
}

AllocCounting::AllocCounting(bool on) : was_(t_counter.armed) {
  if (t_counter.live) t_counter.armed = on;
}

AllocCounting::~AllocCounting() {
  if (t_counter.live) t_counter.armed = was_;
}

FailOtherThreads::FailOtherThreads() {
  g_spared = std::this_thread::get_id();
  g_fail_others.store(true, std::memory_order_release);
}

FailOtherThreads::~FailOtherThreads() { g_fail_others.store(false, std::memory_order_release); }

uint64_t AllocFault::count() const { return t_counter.count; }
bool AllocFault::fired() const { return t_counter.fired; }

uint64_t fail_each_allocation(const std::function<void()>& step,
                              const std::function<void(uint64_t n, bool fired)>& check, uint64_t max_runs) {
  uint64_t runs = 0;
  for (uint64_t n = 0; n < max_runs; ++n) {
    bool fired;
    {
      AllocFault fault(n);
      step();
      fired = fault.fired();
    }
    ++runs;
    check(n, fired);
    // A run that never reached allocation n made all of its allocations:
    // every point before it has had its turn.
    if (!fired) break;
  }
  return runs;
}

}  // namespace brindlex::testing
