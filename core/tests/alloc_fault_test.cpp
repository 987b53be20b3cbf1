#include "alloc_fault.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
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

}  // namespace
}  // namespace brindlex::testing
