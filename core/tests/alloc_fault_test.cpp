#include "alloc_fault.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace brindlex::testing {
namespace {

// Kept where the optimiser cannot see through, so no allocation is elided.
std::vector<std::unique_ptr<int>>* volatile g_sink = nullptr;

TEST(AllocFault, EachAllocationOfAStepFailsInTurn) {
  if (!own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  std::vector<uint64_t> failed_at;
  uint64_t completed = 0;
  uint64_t runs = fail_each_allocation(
      [&] {
        try {
          std::vector<std::unique_ptr<int>> held;
          held.reserve(3);
          g_sink = &held;
          g_sink->push_back(std::make_unique<int>(1));
          g_sink->push_back(std::make_unique<int>(2));
          ++completed;
        } catch (const std::bad_alloc&) {
        }
      },
      [&](uint64_t n, bool fired) {
        if (fired) failed_at.push_back(n);
      });
  EXPECT_EQ(runs, 4u);
  EXPECT_EQ(failed_at, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(completed, 1u);
}

// Only what is counted can fail: allocations made while counting is off
// neither fail nor take a number.
TEST(AllocFault, CountingCanBeSwitchedOffAroundBookkeeping) {
  if (!own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  AllocFault fault(1);
  g_sink = new std::vector<std::unique_ptr<int>>();
  {
    AllocCounting off(false);
    g_sink->push_back(std::make_unique<int>(1));
    g_sink->push_back(std::make_unique<int>(2));
    {
      AllocCounting on(true);
      EXPECT_THROW(g_sink->reserve(100), std::bad_alloc);
    }
    g_sink->push_back(std::make_unique<int>(3));
  }
  EXPECT_TRUE(fault.fired());
  EXPECT_EQ(fault.count(), 2u);
  delete g_sink;
  g_sink = nullptr;
}

// From N on, every allocation fails until disarm(), which may come from
// another thread; counting goes on after it.
TEST(AllocFault, FromNOnFailsUntilDisarmed) {
  if (!own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  AllocFault fault(1, AllocFailure::FromOn);
  auto allocates = [] {
    try {
      g_sink = new std::vector<std::unique_ptr<int>>();
      delete g_sink;
      g_sink = nullptr;
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  EXPECT_TRUE(allocates());
  EXPECT_FALSE(allocates());
  EXPECT_FALSE(allocates());
  EXPECT_TRUE(fault.fired());
  {
    AllocCounting off(false);  // making the thread allocates
    std::thread([&] { fault.disarm(); }).join();
  }
  EXPECT_TRUE(allocates());
  EXPECT_EQ(fault.count(), 4u);
}

}  // namespace
}  // namespace brindlex::testing
