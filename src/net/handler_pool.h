// The threads that run handlers, which block (on SQLite, on outgoing calls, on a slow client):
// on at most `limit` threads, jobs run in the order they came, except that a job of a party whose
// jobs hold fewer threads goes first, so that a party holding many threads (a crowd of logins
// waiting for password places) never keeps one holding none waiting behind it. Threads start only
// when every running one is busy and retire after a while without work, so an idle server keeps
// none.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/run_slots.h"

namespace ludra::net {

class HandlerPool {
 public:
  // At most `running` of the threads run at once; the others wait (RunSlots).
  HandlerPool(size_t limit, size_t running, std::chrono::milliseconds retire_after);
  // Waits for every job queued before, then for the threads to end.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues job; it runs once a thread is free. False when no thread could be started and none
  // runs to take it (the job is dropped then).
  [[nodiscard]] bool post(std::function<void()> job, std::string party = {});
  // Runs what is queued, then ends the threads and waits for them.
  void stop();

  // Whether jobs wait with every thread busy and none more to start. A job that would hold its
  // thread only by choice (waiting on a connection that may have more to ask) lets go then.
  bool backlogged() const { return backlog_.load(std::memory_order_relaxed); }
  // Readable (POLLIN) while backlogged(), to wake such a waiting job. -1 when it could not be
  // made: the waiting jobs then look at backlogged() when their wait ends.
  int backlog_fd() const { return backlog_fd_; }

 private:
  void run();
  void set_backlog(bool on);  // under mu_
  struct Job {
    std::function<void()> run;
    std::string party;
  };
  Job next_job();  // under mu_, with jobs queued

  const size_t limit_;
  RunSlots slots_;
  const std::chrono::milliseconds retire_after_;
  std::mutex mu_;
  std::condition_variable work_;  // a job came, or stop
  std::condition_variable gone_;  // a thread ended
  std::deque<Job> jobs_;
  std::unordered_map<std::string, size_t> running_;  // threads each party's jobs hold
  size_t threads_ = 0;                               // running threads
  size_t idle_ = 0;                                  // of them, those waiting for a job
  bool stopping_ = false;
  std::atomic<bool> backlog_{false};
  int backlog_fd_ = -1;  // an eventfd, holding 1 while backlogged
};

}  // namespace ludra::net
