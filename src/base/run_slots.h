// How many handler threads run at once. A server's pool keeps many threads, because its handlers
// block (on SQLite, on outgoing calls, on slow clients), but only a few of them may be running
// code at any moment: a thread takes a slot before it runs and gives it back while it waits. The
// rest sleep until a slot is free and are woken in the order they asked (a running thread that
// finds one free takes it at once), so a burst of requests queues in about arrival order instead
// of as a crowd of runnable threads the kernel shares the processors among in slices, where a
// short request can wait for a whole round of everybody else's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ludra {

class RunSlots {
 public:
  // A thread that has waited this long for a slot runs without one: a slot never granted (all of
  // them held by threads waiting for this one, through a lock or a wait the slots know nothing
  // of) costs a pause, never a deadlock.
  static constexpr std::chrono::milliseconds kLongestWait{100};

  explicit RunSlots(size_t slots, std::chrono::milliseconds longest_wait = kLongestWait);
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // Holds one of the slots for the calling thread while it lives: a BlockingWait on the thread
  // gives it back meanwhile. On a thread that runs under slots already it changes nothing.
  class Held {
   public:
    explicit Held(RunSlots& slots);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    bool mine_;  // false when the thread ran under slots already
  };

  // Threads waiting for a slot now, and the waits that gave up (for tests and benchmarks).
  size_t waiting() const;
  size_t overdrafts() const;

 private:
  friend class BlockingWait;
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
    Waiter* next = nullptr;
  };

  // True with a slot; false when the wait gave up (the thread runs without one).
  bool acquire();
  void release();
  void unlink(Waiter* w);  // under mu_

  const std::chrono::milliseconds longest_wait_;
  mutable std::mutex mu_;
  size_t free_;
  Waiter* head_ = nullptr;  // the waiters, first come first
  Waiter* tail_ = nullptr;
  size_t waiting_ = 0;
  size_t overdrafts_ = 0;
};

// Marks a wait (for a socket, a lock, a commit, an outgoing call) on the calling thread: while it
// lives, the thread's slot is free for another. Does nothing on a thread that holds none.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  RunSlots* slots_ = nullptr;  // the slots given back, to take again
};

}  // namespace ludra
