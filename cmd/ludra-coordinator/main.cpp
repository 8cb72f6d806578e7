// ludra-coordinator: the task board's HTTP server. Option parsing and wiring only; the steps live
// in api/startup.h. There is no signal handler and no graceful stop: a signal ends the process.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stop_token>
#include <string>
#include <vector>

#include "api/server.h"
#include "api/startup.h"
#include "api/tenancy.h"
#include "base/allocator.h"
#include "base/cancel.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/log.h"
#include "coord/loops.h"
#include "net/http_client.h"
#include "net/listener.h"
#include "net/server.h"
#include "update/selfupdate.h"
#include "version/version.h"

namespace {

using ludra::log::fatal;

// The one-time update check ends the process before anything serves; an install replaces it.
[[noreturn]] void UpdateNow(const ludra::update::Options& u, ludra::store::Store& st) {
  auto installed = ludra::update::CheckOnce({}, u);
  if (!installed) fatal("update: " + installed.error().message);
  ludra::log::line("update: already up to date");
  (void)st.Close();
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ludra::version::MaybePrint(args);
  // Read before anything can replace the file, so a later self-update still knows where it runs.
  (void)ludra::fs::self_exe();
  ::tzset();
  ludra::settle_allocator();
  ludra::net::global_init();
  ludra::net::ignore_sigpipe();
  // A worker fleet keeps a connection (and a thread) each, and event streams one more.
  (void)ludra::net::raise_open_file_limit();

  ludra::api::CoordinatorOptions o;
  ludra::FlagSet flags(argv[0]);
  ludra::api::DefineCoordinatorFlags(flags, o);
  flags.parse_or_exit(args);

  ludra::api::CoordinatorPaths paths = ludra::api::DerivePaths(o);
  // Held until the process ends: one coordinator per database.
  auto locks = ludra::api::HoldDatabaseLocks(o);
  if (!locks) fatal(locks.error().message);
  auto st = ludra::api::OpenMainStore(o, paths);
  if (!st) fatal(st.error().message);

  ludra::api::Server server(*st);
  ludra::api::ConfigureServer(server, o, paths);
  if (auto s = ludra::api::ChooseTenancy(server, o); !s) fatal(s.error().message);

  if (o.auth) {
    if (auto s = ludra::api::bootstrapAdmin(**st); !s) fatal(s.error().message);
  } else {
    ludra::log::line(
        "AUTH DISABLED — endpoints are ungated. Enable --auth before remote exposure.");
  }

  ludra::update::Options update = ludra::api::UpdateOptions(o, args);
  if (o.update_now) UpdateNow(update, **st);

  // The loops share one cancellation, triggered only if the listener ever returned cleanly.
  std::stop_source stop;
  ludra::coord::LoopSettings loop_settings;
  if (o.tracker_brief_max_bytes > 0) {
    loop_settings.tracker.brief_max_bytes = static_cast<size_t>(o.tracker_brief_max_bytes);
  }
  // Tenants' events are kept as the main store's are, in every tenant store open at a pass.
  if (auto pool = server.Pool()) {
    loop_settings.tenant_stores = [pool](const ludra::coord::StoreVisit& visit) {
      pool->ForEachOpen(visit);
    };
  }
  auto loops = ludra::coord::StartLoops(**st, stop.get_token(), loop_settings);
  loops->Add([update](std::stop_token token) { ludra::update::Run(token, update); });
  // What a burst of clients left free goes back to the system within seconds of their leaving.
  loops->Add([](std::stop_token token) {
    ludra::run_every(token, std::chrono::seconds(5), [] {
      (void)ludra::return_free_memory(4 << 20);
      return ludra::ok();
    });
  });
  ludra::log::line("ludra-coordinator: db=" + o.db + " addr=" + o.addr +
                   " auth=" + (o.auth ? "true" : "false"));
  ludra::net::ServerOptions http_options;
  server.FrameOptions(http_options);
  ludra::net::Server http(server.Handler(), http_options);
  if (auto s = http.listen(o.addr); !s) fatal("serve: " + s.error().message);
  if (auto s = http.wait(); !s) fatal("serve: " + s.error().message);
  stop.request_stop();
  loops.reset();
  (void)(*st)->Close();
  return 0;
}
