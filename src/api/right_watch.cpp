#include "api/right_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/context.h"
#include "base/log.h"

namespace ludra::api {

// One watched request's right and what ends its answer.
struct RightWatch {
  StoreRef store;
  // The credential as the store keeps it (hashSecret): the watch may last hours, and no secret
  // is held in the clear for that long.
  std::string digest;
  int64_t expires = 0;                     // the session's end, 0 for an API token
  std::shared_ptr<net::AnswerEnd> answer;  // null for a request built in-process
  std::atomic<bool> fallen{false};
  std::atomic<bool> done{false};  // an in-process request's handler has returned
  // The token generation it was last found standing in; none yet, so the first pass reads it (a
  // revocation between the authentication layer and the watch's start is not missed). The
  // watcher's thread only.
  uint64_t checked = UINT64_MAX;

  std::mutex mu;
  std::function<void()> end;                // under mu: in place of answer->end()
  std::vector<std::function<void()>> also;  // under mu
  bool ran = false;                         // under mu: the fall's steps have run

  bool Over() const { return done.load() || (answer != nullptr && answer->over()); }

  // Whether it must be read again now.
  bool Due(uint64_t generation, int64_t now) const {
    return checked != generation || (expires != 0 && now >= expires);
  }

  // Ends the answer and what goes with it, once.
  void Fall() {
    std::function<void()> ender;
    std::vector<std::function<void()>> others;
    {
      std::lock_guard lock(mu);
      fallen = true;
      if (ran) return;
      ran = true;
      ender = std::move(end);
      others = std::move(also);
    }
    if (ender) {
      ender();
    } else if (answer != nullptr) {
      answer->end();
    }
    for (auto& then : others) then();
  }

  // Lets go of what the steps hold (a relayed call, a stream) once the answer is over.
  void Forget() {
    std::lock_guard lock(mu);
    ran = true;
    end = nullptr;
    also.clear();
  }
};

namespace {

// How often the watcher looks: an answer whose right fell ends within this and a read of the
// right.
constexpr auto kLook = std::chrono::milliseconds(250);

constexpr std::string_view kWatchKey = "api.right_watch";

// The one watcher of the process. Its thread runs while anything is watched.
class Watcher {
 public:
  void Add(std::shared_ptr<RightWatch> w) {
    std::lock_guard lock(mu_);
    added_.push_back(std::move(w));
    if (running_) return;
    try {
      std::thread([this] { Run(); }).detach();
      running_ = true;
    } catch (const std::system_error& e) {
      // Then no answer is ended early; each still ends at its own end.
      log::line(std::string("rights watcher: cannot start: ") + e.what());
      added_.clear();
    }
  }

 private:
  void Run() {
    std::vector<std::shared_ptr<RightWatch>> watched;  // this thread's own
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (watched.empty() && added_.empty()) {
          running_ = false;
          return;
        }
        for (auto& w : added_) watched.push_back(std::move(w));
        added_.clear();
      }
      Pass(watched);
      std::this_thread::sleep_for(kLook);
    }
  }

  // Drops what is over, reads again each right that may have fallen, and ends the answers of
  // those that did.
  static void Pass(std::vector<std::shared_ptr<RightWatch>>& watched) {
    std::erase_if(watched, [](const std::shared_ptr<RightWatch>& w) {
      if (!w->Over()) return false;
      w->Forget();
      return true;
    });
    // Read before the rights are: a change the reads miss has moved it past this value.
    std::map<const store::Store*, uint64_t> generations;
    for (const auto& w : watched) {
      generations.try_emplace(w->store.get(), w->store->TokenGeneration());
    }
    const int64_t now = store::unixNow();
    // One read per token and store in a pass, however many of its answers are open.
    std::map<std::pair<const store::Store*, std::string>, bool> stands;
    std::erase_if(watched, [&](const std::shared_ptr<RightWatch>& w) {
      const uint64_t generation = generations[w->store.get()];
      if (!w->Due(generation, now)) return false;
      auto [at, fresh] = stands.try_emplace({w->store.get(), w->digest}, true);
      if (fresh) {
        // A storage failure alone ends no answer.
        auto p = w->store->AuthenticateDigest(w->digest);
        at->second = p || p.error().code != Errc::unauthorized;
      }
      if (at->second) {
        w->checked = generation;
        return false;
      }
      w->Fall();
      w->Forget();
      return true;
    });
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<RightWatch>> added_;  // under mu_: for the thread to take up
  bool running_ = false;                            // under mu_
};

Watcher& TheWatcher() {
  static auto* watcher = new Watcher;  // its thread may outlive static destruction
  return *watcher;
}

std::shared_ptr<RightWatch> WatchOf(const net::Request& r) {
  const auto* w = r.ctx_value<std::shared_ptr<RightWatch>>(kWatchKey);
  return w != nullptr ? *w : nullptr;
}

}  // namespace

bool HeldWhileItsRightStands(const Route& route) {
  return route.cost == RouteCost::long_answer || (route.traits & (kHeld | kStreamsBody)) != 0;
}

RightScope::~RightScope() {
  // A frame's answer is watched until the frame says it is over; an in-process one is over here.
  if (watch_ != nullptr && watch_->answer == nullptr) watch_->done = true;
}

RightScope WatchRight(net::Request& r) {
  records::Principal p = PrincipalFrom(r);
  StoreRef store = StoreRefFrom(r);
  const std::string secret = bearerToken(r);
  // Only a credential presented with the request can be read again.
  if (p.id.empty() || secret.empty() || store == nullptr) return {};
  auto w = std::make_shared<RightWatch>();
  w->store = std::move(store);
  w->digest = store::hashSecret(secret);
  w->expires = p.expires;
  w->answer = r.answer_end();
  r.ctx()[std::string(kWatchKey)] = w;
  TheWatcher().Add(w);
  return RightScope(std::move(w));
}

bool RightHeld(const net::Request& r) {
  auto w = WatchOf(r);
  return w == nullptr || !w->fallen.load();
}

void EndOnFall(net::Request& r, std::function<void()> end) {
  auto w = WatchOf(r);
  if (w == nullptr) return;
  {
    std::lock_guard lock(w->mu);
    if (!w->ran) {
      w->end = std::move(end);
      return;
    }
  }
  // Fallen already: the reset has been asked for.
}

void AlsoOnFall(net::Request& r, std::function<void()> then) {
  auto w = WatchOf(r);
  if (w == nullptr) return;
  {
    std::lock_guard lock(w->mu);
    if (!w->ran) {
      w->also.push_back(std::move(then));
      return;
    }
    if (!w->fallen) return;  // over: nothing left to stop
  }
  then();
}

bool WatchedForTest(const net::Request& r) { return WatchOf(r) != nullptr; }

std::string WatchKeyForTest(const net::Request& r) {
  auto w = WatchOf(r);
  return w != nullptr ? w->digest : std::string();
}

}  // namespace ludra::api
