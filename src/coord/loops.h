// The coordinator's background loops: each runs on a thread of its own and all of them stop on one
// shared cancellation. Each loop works only through the store (and the outside services it syncs
// with) and logs a failed pass with its own prefix; the next pass starts afresh.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "coord/reactor.h"
#include "coord/tracker_sync.h"
#include "store/store.h"

namespace ludra::coord {

// What is kept of the event table: the stream sends only what comes after its connection and
// reads it within a tick, so a count of the newest is plenty; the rest goes in batches, each a
// short write of its own, so no pass holds the store's writer for long.
struct EventRetention {
  SteadyDuration interval = std::chrono::seconds(60);
  int64_t keep = 100000;
  int64_t batch = 5000;
};

// A store handed to a loop, with the name its failures are logged under.
using StoreVisit = std::function<void(std::string_view name, store::Store& s)>;
// Hands every store it covers to visit, one after another.
using StoreSource = std::function<void(const StoreVisit& visit)>;

struct LoopSettings {
  SteadyDuration reactor_interval = std::chrono::seconds(1);
  SteadyDuration tracker_interval = std::chrono::seconds(60);
  SteadyDuration notify_interval = std::chrono::seconds(30);
  TrackerSyncOptions tracker;
  EventRetention events;
  // The stores beside the main one whose events are kept as the main store's are: the tenant
  // stores open at each pass (a closed one takes no writes; the first pass after it opens again
  // takes its backlog). None when empty.
  StoreSource tenant_stores;
};

// One pass of the event retention on one store: batch after batch until only the newest keep are
// left or a stop is requested; the first failure ends the pass.
[[nodiscard]] Status PruneEvents(store::Store& st, const EventRetention& retention,
                                 std::stop_token stop);

// One pass of the event retention on the main store, then on every store tenants hands over. A
// tenant's failure is logged with its name and the others go on; the main store's is answered.
[[nodiscard]] Status PruneAllEvents(store::Store& main, const StoreSource& tenants,
                                    const EventRetention& retention, std::stop_token stop);

class Loops {
 public:
  // The loops end when stop is requested, or when this object is destroyed (which waits for them).
  explicit Loops(std::stop_token stop);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Starts body on a thread of its own; it must return soon after its token asks it to stop.
  void Add(std::function<void(std::stop_token)> body);

 private:
  std::stop_source own_;  // stopped by the shared token or by the destructor
  std::stop_callback<std::function<void()>> forward_;
  std::vector<std::jthread> threads_;
};

// Starts the coordinator's loops over the main store, in their order: the pipeline reactor every
// second, the tracker loop every minute, the notification loop every 30 seconds, the event
// retention every minute (over the tenant stores too). The store must outlive the returned object.
std::unique_ptr<Loops> StartLoops(store::Store& st, std::stop_token stop,
                                  const LoopSettings& settings = {});

}  // namespace ludra::coord
