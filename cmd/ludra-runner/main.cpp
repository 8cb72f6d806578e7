// ludra-runner: the runner without a page. It loads one runner configuration, runs one runner
// until an interrupt or terminate signal, and leaves restarts to the service manager.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/proc.h"
#include "net/http_client.h"
#include "runner/config.h"
#include "runner/exec_handlers.h"
#include "runner/image_task.h"
#include "runner/render.h"
#include "runner/runner.h"
#include "version/version.h"

namespace {

// Blocks INT and TERM in this thread and every thread started after it, so that only the
// waiting thread sees them.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The runner's stop source once it exists; until then a stop signal ends the process at once, so
// that a stop during a long start-up (a first calibration can take minutes) is not held until the
// runner would have registered.
std::atomic<std::stop_source*> runner_stop{nullptr};

// Ends the process by sig as if no one had caught it, so the service manager sees a plain stop.
[[noreturn]] void DieBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

// How long a stopped runner may take to wind up its task (cancel the model call, kill the
// command, remove the worktree) before the process ends regardless.
constexpr std::chrono::seconds kStopGrace{10};

// Waits for INT or TERM on a thread of its own, started before any other thread. A stop that the
// runner does not finish within kStopGrace (a tool stuck in a system call) ends the process here.
void WatchStopSignals(const sigset_t& stop_signals) {
  std::thread([stop_signals] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) != 0) return;
    std::stop_source* stop = runner_stop.load();
    if (stop == nullptr) DieBySignal(sig);
    stop->request_stop();
    std::this_thread::sleep_for(kStopGrace);
    ludra::log::line("ludra-runner: the task did not stop within " +
                     std::to_string(kStopGrace.count()) + "s; exiting");
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

// The token from the environment: LUDRA_TOKEN, else the older TORVIK_TOKEN; both empty when
// neither is set.
struct EnvToken {
  std::string variable;
  std::string value;
};
EnvToken TokenFromEnv() {
  for (const char* name : {"LUDRA_TOKEN", "TORVIK_TOKEN"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return {name, v};
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  WatchStopSignals(BlockStopSignals());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ludra::version::MaybePrint(args);
  // Read before anything can replace the file: afterwards /proc/self/exe names a deleted file.
  (void)ludra::fs::self_exe();
  // The token and keys live in this process's memory and environment: no other process of our
  // user (a command the agent runs, say) may read them through /proc or a debugger.
  if (auto st = ludra::proc::make_undumpable(); !st) ludra::log::line(st.error().message);
  ludra::net::global_init();
  ludra::net::ignore_sigpipe();

  ludra::FlagSet flags(argc > 0 ? argv[0] : "ludra-runner");
  std::string config_path;
  std::string coordinator;
  flags.string_var(&config_path, "config", "", "path to the runner config JSON (required)");
  flags.string_var(&coordinator, "coordinator", "", "override the coordinator URL from config");
  flags.parse_or_exit(args);

  if (config_path.empty()) ludra::log::fatal("--config is required");
  auto cfg = ludra::runner::LoadConfig(config_path);
  if (!cfg) ludra::log::fatal("load config: " + cfg.error().message);
  if (!coordinator.empty()) cfg->coordinator = coordinator;
  // Said once: a token left in the shell that starts the runner (an administrator's, say) is
  // easily used by mistake, and the registration then runs under its name.
  if (EnvToken env = TokenFromEnv(); !env.value.empty()) {
    ludra::log::line(
        "config: the token from " + env.variable + " replaces " +
        (cfg->token.empty() ? "the config file's missing token" : "the config file's token"));
    cfg->token = std::move(env.value);
  }

  ludra::runner::RunnerOptions options;
  options.handlers.execute = ludra::runner::handleExecute;
  options.handlers.review = ludra::runner::handleReview;
  options.handlers.render = ludra::runner::handleRender;
  options.handlers.image = ludra::runner::handleImage;
  options.image_model_caps = ludra::runner::ImageModelCapsHook;
  options.register_render_endpoint = ludra::runner::registerRenderEndpoint;
  options.private_files.push_back(config_path);
  options.spool_dir = ludra::runner::SpoolDirFor(config_path);
  options.shared_spool_dir = ludra::runner::SharedSpoolDirFor(config_path);
  const std::string name = cfg->name;
  const std::string address = cfg->coordinator;
  auto runner = ludra::runner::NewRunner(std::move(*cfg), std::move(options));
  if (!runner) ludra::log::fatal("create runner: " + runner.error().message);

  static std::stop_source stop;
  runner_stop.store(&stop);

  ludra::log::line("ludra-runner starting: coordinator=" + address + " name=" + name);
  if (auto st = (*runner)->Run(stop.get_token()); !st && !stop.stop_requested()) {
    ludra::log::fatal("runner: " + st.error().message);
  }
  // The helper threads have stopped; the signal thread may still wait and is left behind.
  std::fflush(nullptr);
  std::_Exit(0);
}
