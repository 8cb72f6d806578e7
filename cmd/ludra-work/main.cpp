// ludra-work: a desktop machine's way into the fleet. It runs one runner in this process, serves a
// local control page on which contributing starts and stops, opens that page in the browser, and
// keeps its own executable current through the worker-app update channel.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/proc.h"
#include "net/http_client.h"
#include "net/server.h"
#include "runner/config.h"
#include "runner/exec_handlers.h"
#include "runner/image_task.h"
#include "runner/render.h"
#include "runner/runner.h"
#include "version/version.h"
#include "work/manager.h"
#include "work/page.h"
#include "work/update_channel.h"

namespace {

// The app's stop: interrupt or terminate.
std::stop_source app_stop;

// Blocks INT and TERM in this thread and every thread started after it, and waits for them on a
// thread of its own.
void WatchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) app_stop.request_stop();
  }).detach();
}

std::string DefaultConfigPath() {
  auto home = ludra::fs::home_dir();
  return home ? *home + "/.ludra/work.json" : "work.json";
}

// Opens the page in the browser without waiting for it; the child is still reaped.
void OpenBrowser(const std::string& url) {
  std::thread([url] {
    auto r = ludra::proc::run({"open", url});
    if (!r) {
      ludra::log::line("open browser (open): " + r.error().message + " \u2014 visit " + url +
                       " manually");
    }
  }).detach();
}

// Ends the app at launch, before it contributes or serves anything, with why.
[[noreturn]] void ExitRefused(const std::string& why) {
  ludra::log::line(why);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  WatchStopSignals();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ludra::version::MaybePrint(args);
  // Read before anything can replace the file: afterwards /proc/self/exe names a deleted file.
  (void)ludra::fs::self_exe();
  // The token and keys live in this process's memory and environment: no other process of our
  // user (a command the agent runs, say) may read them through /proc or a debugger.
  if (auto st = ludra::proc::make_undumpable(); !st) ludra::log::line(st.error().message);
  ludra::net::global_init();
  ludra::net::ignore_sigpipe();

  ludra::FlagSet flags(argc > 0 ? argv[0] : "ludra-work");
  std::string config_path;
  std::string addr;
  bool contribute = true;
  bool no_browser = false;
  std::string update_url;
  std::chrono::nanoseconds update_interval{};
  flags.string_var(&config_path, "config", DefaultConfigPath(),
                   "path to the work config JSON (coordinator + token + what this machine offers)");
  flags.string_var(&addr, "addr", "127.0.0.1:7788", "local control-UI address");
  flags.bool_var(&contribute, "contribute", true,
                 "start contributing this machine's compute on launch");
  flags.bool_var(&no_browser, "no-browser", false, "don't open the control UI in a browser");
  flags.string_var(&update_url, "update-url", "",
                   "self-update channel base URL serving ludra-work (/manifest + /binary); empty "
                   "disables");
  flags.duration_var(&update_interval, "update-interval", std::chrono::hours(24),
                     "how often to check the update channel");
  flags.parse_or_exit(args);

  auto cfg = ludra::runner::LoadConfig(config_path);
  if (!cfg) {
    ludra::log::line("load config " + config_path + ": " + cfg.error().message);
    ludra::log::fatal(
        "(create it with at least {\"coordinator\":\"http://your-coordinator:7080\","
        "\"token\":\"ldr_...\",\"name\":\"my-box\"})");
  }
  if (const char* t = std::getenv("LUDRA_TOKEN"); t != nullptr && *t != '\0') cfg->token = t;

  // The page's address is bound before any runner is built: a second app on this machine (the
  // first one's page holds the address) ends here, before it registers or calibrates anything.
  std::atomic<ludra::work::ControlPage*> page{nullptr};
  ludra::net::Server server([&page](ludra::net::Request& r, ludra::net::ResponseWriter& w) {
    if (ludra::work::ControlPage* p = page.load(); p != nullptr) return p->Serve(r, w);
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.set_status(503);
    (void)w.write("starting\n");
  });
  bool serving = false;
  if (auto st = server.listen(addr); !st) {
    if (st.error().message.find("address already in use") != std::string::npos) {
      ExitRefused("control UI: " + st.error().message +
                  ": another program holds this address, most likely a ludra-work already "
                  "running; stop it first (systemctl --user stop ludra-work for the service) or "
                  "give this one another -addr");
    }
    ludra::log::line("control UI: " + st.error().message);
  } else {
    serving = true;
  }

  ludra::work::WorkerManager manager(
      *cfg, app_stop.get_token(),
      [config_path](ludra::runner::Config c) {
        ludra::runner::RunnerOptions o;
        o.handlers.execute = ludra::runner::handleExecute;
        o.handlers.review = ludra::runner::handleReview;
        o.handlers.render = ludra::runner::handleRender;
        o.handlers.image = ludra::runner::handleImage;
        o.image_model_caps = ludra::runner::ImageModelCapsHook;
        o.register_render_endpoint = ludra::runner::registerRenderEndpoint;
        o.private_files.push_back(config_path);
        o.spool_dir = ludra::runner::SpoolDirFor(config_path);
        o.shared_spool_dir = ludra::runner::SharedSpoolDirFor(config_path);
        return ludra::runner::NewRunner(std::move(c), std::move(o));
      },
      [](const ludra::runner::Config& c) {
        return c.executor ? ludra::runner::GitIdentityNotice(app_stop.get_token(), *c.executor)
                          : std::string();
      });
  if (contribute) {
    if (auto st = manager.Start(); !st) {
      // The spool is one process's: another app (or runner) of this configuration holds it.
      if (st.error().code == ludra::Errc::conflict) {
        ExitRefused("could not start contributing: " + st.error().message +
                    ": another ludra-work or ludra-runner works from " + config_path +
                    "; stop it first");
      }
      ludra::log::line("could not start contributing: " + st.error().message);
    }
  }
  std::unique_ptr<ludra::work::ControlPage> shown;
  if (serving) {
    shown = std::make_unique<ludra::work::ControlPage>(manager, addr, server.port());
    page.store(shown.get());
  }

  ludra::work::UpdateChannel updates({.base_url = update_url,
                                      .interval = update_interval,
                                      .local_version = 0,
                                      .argv = std::vector<std::string>(argv, argv + argc)});
  std::jthread update_thread([&updates](std::stop_token own) { updates.Run(own); });
  std::stop_callback stop_updates(app_stop.get_token(),
                                  [&update_thread] { update_thread.request_stop(); });

  // Only a page this app serves is announced.
  if (serving) {
    const std::string url = "http://" + addr;
    ludra::log::line("ludra-work control UI: " + url);
    if (!no_browser) OpenBrowser(url);
  }

  while (ludra::sleep_for(app_stop.get_token(), std::chrono::hours(1))) {
  }

  manager.Stop();
  if (serving) {
    // The page server gets at most 3 s to close its connections.
    auto closed = std::async(std::launch::async, [&server] { server.stop(); });
    if (closed.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
  // A runner may still be finishing its task; it is not waited for.
  std::fflush(nullptr);
  std::_Exit(0);
}
