#include "base/run_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace ludra {
namespace {

using namespace std::chrono_literals;
using ludra::testing::WaitUntil;

// Waits long enough that no slot is ever given up in these tests, however slow the machine.
constexpr auto kPatient = std::chrono::milliseconds(10min);

// However many threads ask, no more than the slots run at once (a thread that gave up waiting
// would be one more, and is counted).
TEST(RunSlotsTest, NoMoreRunAtOnceThanThereAreSlots) {
  RunSlots slots(2);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        RunSlots::Held held(slots);
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(100us);
        --running;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 2 + static_cast<int>(slots.overdrafts()));
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(slots.waiting(), 0u);
}

// A thread that waits gives its slot to another meanwhile and takes one again after. (Were the
// slot kept, the other thread would give up waiting for it, and be counted.)
TEST(RunSlotsTest, AWaitingThreadLetsAnotherRun) {
  RunSlots slots(1, 50ms);
  std::promise<void> released;
  std::promise<void> ran;
  std::thread waiter([&] {
    RunSlots::Held held(slots);
    BlockingWait blocked;
    released.set_value();
    ran.get_future().wait();
  });
  released.get_future().wait();
  std::thread other([&] {
    RunSlots::Held held(slots);
    ran.set_value();
  });
  other.join();
  waiter.join();
  EXPECT_EQ(slots.overdrafts(), 0u);
}

// Threads that find every slot taken run in the order they asked.
TEST(RunSlotsTest, WaitersRunInTheOrderTheyAsked) {
  RunSlots slots(1, kPatient);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  {
    RunSlots::Held mine(slots);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        RunSlots::Held held(slots);
        std::lock_guard lock(mu);
        order.push_back(i);
      });
      if (!WaitUntil([&] { return slots.waiting() == static_cast<size_t>(i + 1); }, 2min)) {
        ADD_FAILURE() << "waiter " << i << " never queued";
        break;
      }
    }
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(slots.overdrafts(), 0u);
}

// A slot that never comes (its holder waits on something the slots do not see) delays a thread,
// never stops it; and the held slot is still the holder's after.
TEST(RunSlotsTest, AThreadThatWaitsTooLongRunsWithoutASlot) {
  RunSlots slots(1, 10ms);
  std::atomic<bool> ran{false};
  {
    RunSlots::Held mine(slots);
    std::thread late([&] {
      RunSlots::Held held(slots);
      ran = true;
    });
    late.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(slots.overdrafts(), 1u);
  }
  // Given back whole: the next thread gets a slot at once.
  std::thread next([&] { RunSlots::Held held(slots); });
  next.join();
  EXPECT_EQ(slots.overdrafts(), 1u);
}

// A wait on a thread without slots, and a slot asked again on a thread that holds one, change
// nothing.
TEST(RunSlotsTest, WaitsWithoutSlotsAndNestedHoldsAreHarmless) {
  { BlockingWait blocked; }
  RunSlots slots(1, kPatient);
  {
    RunSlots::Held outer(slots);
    RunSlots::Held inner(slots);
    BlockingWait blocked;
    BlockingWait again;
  }
  std::thread next([&] { RunSlots::Held held(slots); });
  next.join();
  EXPECT_EQ(slots.overdrafts(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

}  // namespace
}  // namespace ludra
