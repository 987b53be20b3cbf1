#include "save_gate.h"

#include <gtest/gtest.h>

#include <thread>

namespace brindlex {
namespace {

using std::chrono::milliseconds;

TEST(SaveGate, WaitDurable) {
  SaveGate gate;
  gate.start_epoch(1);
  // Nothing of a new epoch is durable before its first publish, revision 0 included.
  EXPECT_EQ(gate.wait_durable(1, 0, milliseconds(1)), Durability::TimedOut);
  gate.mark_durable(5);
  EXPECT_EQ(gate.wait_durable(1, 5, milliseconds(0)), Durability::Durable);
  EXPECT_EQ(gate.wait_durable(1, 3, milliseconds(0)), Durability::Durable);
  EXPECT_EQ(gate.wait_durable(1, 6, milliseconds(5)), Durability::TimedOut);
  gate.mark_durable(2);  // never goes down
  EXPECT_EQ(gate.durable_revision(), 5u);
  // A replaced document answers replaced, even when the revision looks durable.
  EXPECT_EQ(gate.wait_durable(0, 1, milliseconds(0)), Durability::Replaced);
  gate.start_epoch(2);
  EXPECT_EQ(gate.durable_revision(), 0u);
  EXPECT_EQ(gate.wait_durable(1, 1, milliseconds(0)), Durability::Replaced);
}

TEST(SaveGate, WaitersWakeOnPublishAndReplacement) {
  SaveGate gate;
  gate.start_epoch(1);
  SaveGate copy = gate;  // copies share the state
  Durability durable = Durability::TimedOut, replaced = Durability::TimedOut;
  std::thread a([&] { durable = copy.wait_durable(1, 3, milliseconds(10000)); });
  std::thread b([&] { replaced = copy.wait_durable(1, 100, milliseconds(10000)); });
  std::this_thread::sleep_for(milliseconds(20));
  gate.mark_durable(3);
  a.join();
  EXPECT_EQ(durable, Durability::Durable);
  gate.start_epoch(2);
  b.join();
  EXPECT_EQ(replaced, Durability::Replaced);
}

// While saving fails, a wait ends once the attempt that covered its
// revision failed right after another failed attempt; durability and a new
// epoch still come first, and a success starts the count again.
TEST(SaveGate, FailingSavesEndTheWaitAtTheNextAttempt) {
  SaveGate gate;
  gate.start_epoch(1);
  gate.mark_durable(2);
  gate.note_failure(3);  // one failure may pass: keep waiting
  EXPECT_EQ(gate.wait_durable(1, 3, milliseconds(1)), Durability::TimedOut);
  gate.note_failure(3);
  EXPECT_EQ(gate.wait_durable(1, 3, milliseconds(10000)), Durability::Failing);
  EXPECT_EQ(gate.wait_durable(1, 2, milliseconds(0)), Durability::Durable);
  EXPECT_EQ(gate.wait_durable(0, 3, milliseconds(0)), Durability::Replaced);
  // A later edit waits for the attempt that covers it.
  EXPECT_EQ(gate.wait_durable(1, 4, milliseconds(1)), Durability::TimedOut);
  Durability later = Durability::TimedOut;
  std::thread waiter([&] { later = gate.wait_durable(1, 4, milliseconds(10000)); });
  std::this_thread::sleep_for(milliseconds(20));
  gate.note_failure(4);
  waiter.join();
  EXPECT_EQ(later, Durability::Failing);
  // A new epoch's edits wait for an attempt of their own.
  gate.start_epoch(2);
  EXPECT_EQ(gate.wait_durable(2, 1, milliseconds(1)), Durability::TimedOut);
  gate.note_failure(1);
  EXPECT_EQ(gate.wait_durable(2, 1, milliseconds(0)), Durability::Failing);
  // Once an attempt works, one failure is again no reason to stop waiting.
  gate.clear_failures();
  gate.note_failure(5);
  EXPECT_EQ(gate.wait_durable(2, 5, milliseconds(1)), Durability::TimedOut);
}

TEST(SaveGate, Barrier) {
  SaveGate gate;
  EXPECT_TRUE(gate.wait_barrier_clear(milliseconds(0)));
  gate.set_barrier(true);
  EXPECT_FALSE(gate.wait_barrier_clear(milliseconds(5)));
  bool cleared = false;
  std::thread t([&] { cleared = gate.wait_barrier_clear(milliseconds(10000)); });
  std::this_thread::sleep_for(milliseconds(20));
  gate.set_barrier(false);
  t.join();
  EXPECT_TRUE(cleared);
}

}  // namespace
}  // namespace brindlex
