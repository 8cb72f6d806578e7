/*
 * Runs outgoing HTTP calls on a few worker threads, each driving its own libcurl multi handle
 * through an epoll set, with an eventfd to wake it. start() prepares the easy handle on the
 * caller's thread, picks a worker in turn and queues the call under the worker's mutex. The
 * worker's Run loop drains the queued arrivals, cancels and resumes in TakeArrivals. curl's socket
 * and timer callbacks keep the epoll registrations and the loop's deadline in step. After each
 * round, body_read runs for calls that got data, finished transfers go through End, and about once
 * a second wanted() is asked.
 */
#include "net/call_loop.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/log.h"
#include "net/curl_detail.h"

namespace ludra::net {

namespace {

using Clock = std::chrono::steady_clock;
using namespace curl_detail;

// How often each call is asked whether it is still wanted.
constexpr auto kWatchEvery = std::chrono::seconds(1);

}  // namespace

// Shared by the caller, who holds it as a Call, and by the worker, through its lists and running
// map; it lives while either still holds it.
struct CallLoop::CallState : Call, std::enable_shared_from_this<CallState> {
  CallState(ClientRequest r, Done d, std::function<bool()> w)
      : req(std::move(r)), done(std::move(d)), wanted(std::move(w)) {}
  ~CallState() override {
    // easy is still set here only when End never ran, for instance when Prepare refused the call.
    // End cleans the handle up itself and clears the pointer.
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  void cancel() override;
  void resume() override;

  ClientRequest req;
  Done done;
  std::function<bool()> wanted;
  // Stays null for a refused call, so cancel() and resume() on it do nothing.
  Worker* worker = nullptr;
  Transfer t{req, {}, std::nullopt, {}, 0, false, false};
  Slist headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::chrono::milliseconds timeout{0};
  CURL* easy = nullptr;
  // Atomic because cancel() may come from any thread; its exchange lets only the first cancel
  // queue the call.
  std::atomic<bool> cancel_asked{false};
  bool touched = false;          // loop only: body came since the last body_read
  bool paused = false;           // loop only: body_hold paused the transfer
  std::optional<Error> refused;  // the call never starts: done gets this on the loop
};

struct CallLoop::Worker {
  CURLM* multi = nullptr;
  Fd epoll;
  Fd wake;
  std::thread thread;

  std::mutex mu;
  // Filled by start(), cancel() and resume() from other threads, and swapped out whole by
  // TakeArrivals so the lock is held only briefly.
  std::vector<std::shared_ptr<CallState>> arriving;  // under mu
  std::vector<std::shared_ptr<CallState>> canceled;  // under mu
  std::vector<std::shared_ptr<CallState>> resumed;   // under mu
  bool stopping = false;                             // under mu

  // The loop's own.
  std::unordered_map<CURL*, std::shared_ptr<CallState>> running;
  // Calls whose write callback saw body this round, each listed once thanks to CallState::touched.
  std::vector<std::shared_ptr<CallState>> touched;
  // Set by OnTimer; empty when curl wants no timer.
  std::optional<Clock::time_point> deadline;

  // Adds to the eventfd counter. Run reads the counter once and takes every queued list, so
  // several wakes before that read cost one round.
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // Tries MOD first and ADD on ENOENT, so the first report for a socket registers it and later
  // ones change its interest. The socket is kept in data.fd so Run can hand it back to curl.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* w = static_cast<Worker*>(self);
    if (what == CURL_POLL_REMOVE) {
      (void)::epoll_ctl(w->epoll.get(), EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
    ev.data.fd = s;
    if (::epoll_ctl(w->epoll.get(), EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
      (void)::epoll_ctl(w->epoll.get(), EPOLL_CTL_ADD, s, &ev);
    }
    return 0;
  }
  // A negative ms means curl wants no timer. An ms of 0 puts the deadline at now, so Run waits 0
  // ms and runs the timeout action at once.
  static int OnTimer(CURLM*, long ms, void* self) {
    auto* w = static_cast<Worker*>(self);
    if (ms < 0) {
      w->deadline.reset();
    } else {
      w->deadline = Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }
  // curl's write callback: notes that the call had input, for its body_read after this round.
  static size_t OnBody(char* data, size_t size, size_t count, void* call) {
    auto* c = static_cast<CallState*>(call);
    // Once a body_read has failed, the piece is not held back, so the transfer can run on to its
    // end instead of pausing.
    if (c->req.body_hold && !c->t.callback_error && c->req.body_hold()) {
      c->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!c->touched && c->req.body_read) {
      c->touched = true;
      c->worker->touched.push_back(c->shared_from_this());
    }
    return on_body(data, size, count, &c->t);
  }

  void Run();
  void TakeArrivals();
  // Ends a running call: out of the multi handle, its outcome to done.
  void End(const std::shared_ptr<CallState>& c, CURLcode code, bool canceled);
  void Act(curl_socket_t s, int bits);
};

// Calls that End has already finished have cancel_asked set, so they return here without queuing
// anything.
void CallLoop::CallState::cancel() {
  if (cancel_asked.exchange(true) || worker == nullptr) return;
  {
    std::lock_guard lock(worker->mu);
    worker->canceled.push_back(shared_from_this());
  }
  worker->Wake();
}

// May queue the same call more than once; TakeArrivals skips any call that is not paused.
void CallLoop::CallState::resume() {
  if (worker == nullptr) return;
  {
    std::lock_guard lock(worker->mu);
    worker->resumed.push_back(shared_from_this());
  }
  worker->Wake();
}

void CallLoop::Worker::End(const std::shared_ptr<CallState>& c, CURLcode code, bool canceled) {
  // Erasing first makes a second End for the same call do nothing, for instance a cancel that
  // comes after the call finished.
  if (running.erase(c->easy) == 0) return;
  curl_multi_remove_handle(multi, c->easy);
  Result<ClientResponse> outcome = Finish(c->easy, code, canceled, c->t, c->errbuf, c->timeout);
  curl_easy_cleanup(c->easy);
  c->easy = nullptr;
  c->cancel_asked = true;  // a later cancel() has nothing to do
  // done is moved out before it runs, so the call state no longer holds its captures afterwards.
  Done done = std::move(c->done);
  done(std::move(outcome));
}

void CallLoop::Worker::Act(curl_socket_t s, int bits) {
  int left = 0;
  (void)curl_multi_socket_action(multi, s, bits, &left);
}

void CallLoop::Worker::TakeArrivals() {
  std::vector<std::shared_ptr<CallState>> arrived, cancels, resumes;
  {
    std::lock_guard lock(mu);
    arrived.swap(arriving);
    cancels.swap(canceled);
    resumes.swap(resumed);
  }
  // Arrivals are added before the cancels are handled, so a cancel() queued between start() and
  // this round finds the call running and ends it.
  for (auto& c : arrived) {
    if (c->refused) {
      Done done = std::move(c->done);
      done(fail(std::move(*c->refused)));
      continue;
    }
    if (curl_multi_add_handle(multi, c->easy) != CURLM_OK) {
      Done done = std::move(c->done);
      done(fail(CallError(c->req, Errc::upstream, "cannot start a transfer")));
      continue;
    }
    running.emplace(c->easy, c);
    // A cancel that came before the call was added is seen below.
  }
  for (auto& c : cancels) {
    // A null easy means the call has already ended or never started.
    if (c->easy != nullptr) End(c, CURLE_OK, true);
  }
  for (auto& c : resumes) {
    if (c->easy == nullptr || !c->paused) continue;
    c->paused = false;
    // The kept piece comes again now, through the write callback (which may pause once more).
    curl_easy_pause(c->easy, CURLPAUSE_CONT);
  }
}

void CallLoop::Worker::Run() {
  std::vector<epoll_event> events(256);
  Clock::time_point next_watch = Clock::now() + kWatchEvery;
  for (;;) {
    auto now = Clock::now();
    // The loop wakes for the earlier of curl's deadline and the next wanted check. Example: curl
    // due in 30 ms, check due in 700 ms, so the wait is 30 ms; a past deadline clamps the wait to
    // 0.
    auto until = std::min(next_watch, deadline.value_or(next_watch));
    int wait_ms = static_cast<int>(std::clamp<int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, 1000));
    int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), wait_ms);
    // On EINTR, n stays negative, so no events are read and the round goes on to timers and reads.
    if (n < 0 && errno != EINTR) {
      log::line("call loop: epoll_wait: " + errno_text(errno));
      n = 0;
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[static_cast<size_t>(i)];
      if (ev.data.fd == wake.get()) {
        uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
        {
          std::lock_guard lock(mu);
          // Ends each running call as canceled before the thread returns.
          if (stopping) {
            while (!running.empty()) End(running.begin()->second, CURLE_OK, true);
            return;
          }
        }
        TakeArrivals();
        continue;
      }
      int bits = 0;
      // A hang-up is reported to curl as readable, so curl reads the connection's end.
      if (ev.events & (EPOLLIN | EPOLLHUP)) bits |= CURL_CSELECT_IN;
      if (ev.events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
      if (ev.events & EPOLLERR) bits |= CURL_CSELECT_ERR;
      Act(ev.data.fd, bits);
    }
    if (deadline && Clock::now() >= *deadline) {
      // Reset before the action, because curl may set a new timer through OnTimer during it.
      deadline.reset();
      Act(CURL_SOCKET_TIMEOUT, 0);
    }
    // What one round brought to each call is passed on at once, before the next wait.
    std::vector<std::shared_ptr<CallState>> read;
    read.swap(touched);
    for (auto& c : read) {
      c->touched = false;
      if (c->easy == nullptr || c->t.callback_error) continue;
      // A failing body_read keeps its error in the transfer and ends the call as a write error,
      // which Finish then reports.
      if (Status st = c->req.body_read(); !st) {
        c->t.callback_error = st.error();
        End(c, CURLE_WRITE_ERROR, false);
      }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running.find(msg->easy_handle);
      if (it == running.end()) continue;
      // The shared_ptr is copied because End erases the map entry that holds it.
      std::shared_ptr<CallState> c = it->second;
      End(c, msg->data.result, false);
    }
    if (Clock::now() >= next_watch) {
      next_watch = Clock::now() + kWatchEvery;
      // Calls are collected first because End erases entries from running.
      std::vector<std::shared_ptr<CallState>> unwanted;
      for (const auto& [easy, c] : running) {
        if (c->wanted && !c->wanted()) unwanted.push_back(c);
      }
      for (auto& c : unwanted) End(c, CURLE_OK, true);
    }
  }
}

// At least one thread is started. A worker whose setup fails is skipped, so workers_ may end up
// empty, and start() then fails every call.
CallLoop::CallLoop(int threads, std::string user_agent) : user_agent_(std::move(user_agent)) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    auto w = std::make_unique<Worker>();
    w->multi = curl_multi_init();
    w->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    w->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (w->multi == nullptr || !w->epoll.valid() || !w->wake.valid()) {
      if (w->multi != nullptr) curl_multi_cleanup(w->multi);
      log::line("call loop: cannot start a call thread");
      continue;
    }
    curl_multi_setopt(w->multi, CURLMOPT_SOCKETFUNCTION, &Worker::OnSocket);
    curl_multi_setopt(w->multi, CURLMOPT_SOCKETDATA, w.get());
    curl_multi_setopt(w->multi, CURLMOPT_TIMERFUNCTION, &Worker::OnTimer);
    curl_multi_setopt(w->multi, CURLMOPT_TIMERDATA, w.get());
    curl_multi_setopt(w->multi, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = w->wake.get();
    (void)::epoll_ctl(w->epoll.get(), EPOLL_CTL_ADD, w->wake.get(), &ev);
    Worker* raw = w.get();
    // The raw pointer stays valid because the worker stays in workers_ until the destructor has
    // joined its thread.
    w->thread = std::thread([raw] { raw->Run(); });
    workers_.push_back(std::move(w));
  }
}

// Every worker is told to stop before any is joined, so the threads wind down side by side.
CallLoop::~CallLoop() {
  for (auto& w : workers_) {
    {
      std::lock_guard lock(w->mu);
      w->stopping = true;
    }
    w->Wake();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
    w->running.clear();
    curl_multi_cleanup(w->multi);
  }
}

std::shared_ptr<CallLoop::Call> CallLoop::start(ClientRequest req, Done done,
                                                std::function<bool()> wanted) {
  auto c = std::make_shared<CallState>(std::move(req), std::move(done), std::move(wanted));
  if (workers_.empty()) {
    Done d = std::move(c->done);
    d(fail(CallError(c->req, Errc::upstream, "cannot start a transfer")));
    return c;
  }
  // next_ is atomic because start() may be called from several threads. Refused calls also get a
  // worker, so their done runs on that worker's thread.
  Worker* w = workers_[next_++ % workers_.size()].get();
  // Any failure (Refuse, easy init or Prepare) is kept in refused, and TakeArrivals passes it to
  // done.
  if (std::optional<Error> refused = Refuse(c->req)) {
    c->refused = std::move(refused);
  } else if (c->easy = curl_easy_init(); c->easy == nullptr) {
    c->refused = CallError(c->req, Errc::upstream, "cannot start a transfer");
  } else {
    c->timeout = c->req.timeout.value_or(std::chrono::milliseconds(0));
    c->headers = build_headers(c->req);
    c->refused =
        Prepare(c->easy, c->req, c->t, c->errbuf, c->headers, c->timeout, user_agent_, true);
  }
  if (!c->refused) {
    curl_easy_setopt(c->easy, CURLOPT_WRITEFUNCTION, &Worker::OnBody);
    curl_easy_setopt(c->easy, CURLOPT_WRITEDATA, c.get());
    // The loop stops calls itself; curl's progress callback would only look at req.stop.
    curl_easy_setopt(c->easy, CURLOPT_NOPROGRESS, 1L);
    // worker is set only for calls that will run, which makes cancel() and resume() do nothing on
    // refused ones.
    c->worker = w;
  }
  {
    std::lock_guard lock(w->mu);
    w->arriving.push_back(c);
  }
  w->Wake();
  return c;
}

}  // namespace ludra::net
