// The background-loop frame and the coordinator's set of loops.
#include "coord/loops.h"

#include <utility>

#include "base/fmt.h"
#include "base/log.h"
#include "coord/notify_sync.h"
#include "coord/tracker_sync.h"

namespace ludra::coord {

// forward_ is registered on the shared token and stops own_ when that token stops. If the token is
// already stopped, it runs at once inside this constructor. This works because own_ is declared
// before forward_.
Loops::Loops(std::stop_token stop) : forward_(std::move(stop), [this] { own_.request_stop(); }) {}

Loops::~Loops() {
  // The stop must come first: clearing the threads joins them, and a loop that was never told to
  // stop would keep the join waiting.
  own_.request_stop();
  threads_.clear();  // joins each loop
}

void Loops::Add(std::function<void(std::stop_token)> body) {
  // Each body gets own_'s token, not its jthread's token, so only own_ (the shared token or the
  // destructor) ends a loop.
  threads_.emplace_back([body = std::move(body), token = own_.get_token()] { body(token); });
}

Status PruneEvents(store::Store& st, const EventRetention& retention, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto removed = st.PruneEvents(retention.keep, retention.batch);
    if (!removed) return fail(removed.error());
    // A short batch means nothing above keep is left. With keep 100000, batch 5000 and 112000
    // events, the passes remove 5000, 5000 and then 2000, and stop there.
    if (*removed < retention.batch) break;
  }
  return {};
}

namespace {
const log::Logger& RetentionLog() {
  static const log::Logger logger("event retention: ");
  return logger;
}
}  // namespace

Status PruneAllEvents(store::Store& main, const StoreSource& tenants,
                      const EventRetention& retention, std::stop_token stop) {
  // The main store's status is held until the end, so the tenants are still pruned when the main
  // store fails.
  Status main_pruned = PruneEvents(main, retention, stop);
  if (tenants) {
    tenants([&](std::string_view name, store::Store& s) {
      // Checked between tenants so that a stop skips the remaining stores.
      if (stop.stop_requested()) return;
      if (auto st = PruneEvents(s, retention, stop); !st) {
        RetentionLog().line("tenant " + fmt::quote(name) + ": " + st.error().message);
      }
    });
  }
  return main_pruned;
}

std::unique_ptr<Loops> StartLoops(store::Store& st, std::stop_token stop,
                                  const LoopSettings& settings) {
  auto loops = std::make_unique<Loops>(std::move(stop));
  // The reactor lives as long as its thread: the loop owns it.
  loops->Add([reactor = Reactor(st), interval = settings.reactor_interval](
                 std::stop_token token) mutable { reactor.Run(token, interval); });
  loops->Add([&st, interval = settings.tracker_interval, options = settings.tracker](
                 std::stop_token token) { TrackerSync(st, options).Run(token, interval); });
  loops->Add([&st, interval = settings.notify_interval](std::stop_token token) {
    NotifySync(st).Run(token, interval);
  });
  loops->Add([&st, retention = settings.events,
              tenants = settings.tenant_stores](std::stop_token token) {
    run_every(
        token, retention.interval, [&] { return PruneAllEvents(st, tenants, retention, token); },
        [](const Error& e) { RetentionLog().line(e.message); });
  });
  return loops;
}

}  // namespace ludra::coord
