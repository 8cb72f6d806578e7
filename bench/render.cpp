// Render-job file traffic against a real sshd on a loopback port and the real coordinator:
//   - staging a 100 MB input on the render host, streamed from the coordinator through ssh, and
//     directly from a recorded local source (rsync), against plain `rsync` of the same file;
//   - bringing a 100 MB output back and storing it on the coordinator (streamed through ssh into
//     the upload), against plain `rsync` of the same file from the host, and the upload of a
//     local copy alone;
//   - this process's peak resident set before and after, which must not grow with the file.
// Prints the figures (best of -runs, default 3); asserts nothing. Usage: bench_render [-mb=N]
#include "runner/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/proc.h"
#include "bench_util.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "records/task.h"
#include "runner/coord_client.h"
#include "runner/render_host.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using ludra::runner::RenderConfig;

long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

template <class F>
double BestSeconds(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void Run(const std::vector<std::string>& argv) {
  auto o = ludra::proc::run(argv);
  check(o && o->success(), argv[0] + " failed: " + (o ? o->output : o.error().message));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ludra::FlagSet flags("bench_render");
  int64_t mb = 100;
  int64_t runs = 3;
  flags.int_var(&mb, "mb", 100, "size of the file in MB");
  flags.int_var(&runs, "runs", 3, "runs per figure (the best counts)");
  flags.parse_or_exit(args);
  ludra::net::global_init();
  ludra::net::ignore_sigpipe();
  ludra::log::set_output_for_test([](std::string_view) {});

  std::string why;
  auto sshd = ludra::testing::Sshd::Start(&why);
  check(sshd != nullptr, why);
  ludra::testing::TempDir dir("ludra-bench-render"), host("ludra-bench-host");
  auto coord = ludra::e2e::CoordinatorProcess::Start(
      LUDRA_COORDINATOR_BIN, {"-db", dir.file("ludra.db"), "-rate-limit", "0"},
      dir.file("coordinator.log"));
  check(coord != nullptr, "coordinator did not start");

  // Random bytes: compression cannot shorten the copy.
  const std::string input = dir.file("input.bin");
  Run({"sh", "-c", "head -c " + std::to_string(mb << 20) + " /dev/urandom > " + input});

  ludra::runner::Client client(coord->base_url(), "");
  auto stored = client.UploadFile({}, "", "input.bin", "input", input);
  check(stored.has_value(), "upload input");
  auto direct = client.UploadFile({}, "", "direct.bin", "input", input);
  check(direct.has_value(), "upload direct input");
  {
    // The recorded source of the second file is this machine's copy.
    ludra::net::HttpClient http(std::chrono::seconds(30));
    ludra::net::ClientRequest req;
    req.method = "POST";
    req.url = coord->base_url() + "/files/ref";
    req.headers.set("Content-Type", "application/json");
    req.body = R"({"name":"direct.bin","sha256":")" + direct->sha256 + R"(","size":)" +
               std::to_string(direct->size) + R"(,"src":"localhost:)" + input +
               R"(","taskId":"","kind":"input"})";
    auto resp = http.send(req);
    check(resp && resp->status == 200, "record direct source: " + (resp ? resp->body : ""));
    direct->id = nlohmann::json::parse(resp->body)["id"];
  }

  RenderConfig section;
  section.ssh_host = "127.0.0.1";
  section.ssh_user = sshd->user();
  section.ssh_opts = ludra::runner::StrList(sshd->ClientOptions());
  ludra::runner::RenderHost rh(section, ludra::runner::execCommandRunner);
  std::string shell = "ssh";
  for (const std::string& o : ludra::runner::sshBaseOpts(section)) shell += " " + o;
  const std::string target = sshd->user() + "@127.0.0.1:";

  const long rss_before = PeakRssKb();
  ludra::records::Task stage_server, stage_direct, out;
  stage_server.id = stage_direct.id = out.id = "bench";
  stage_server.context_refs =
      ludra::runner::StrList(std::vector<std::string>{"file:" + stored->id});
  stage_direct.context_refs =
      ludra::runner::StrList(std::vector<std::string>{"file:" + direct->id});
  out.context_refs = ludra::runner::StrList(std::vector<std::string>{"output:out.bin"});
  Run({"cp", input, host.file("out.bin")});

  // Round after round of every operation, the best of each kept: a load that comes and goes on
  // the machine then weighs on all of them alike.
  double plain_push = 1e9, via_server = 1e9, via_rsync = 1e9, plain_pull = 1e9, capture = 1e9,
         upload_only = 1e9;
  auto best = [](double& slot, auto&& f) { slot = std::min(slot, BestSeconds(1, f)); };
  for (int64_t i = 0; i < runs; ++i) {
    best(plain_push, [&] {
      Run({"rsync", "-e", shell, "--", input, target + host.file("plain.bin")});
      ::unlink(host.file("plain.bin").c_str());
    });
    best(via_server, [&] {
      check(ludra::runner::materializeInputs(client, rh, {}, stage_server, host.path(), "bench")
                .has_value(),
            "stage via the coordinator");
      ::unlink(host.file("input.bin").c_str());
    });
    best(via_rsync, [&] {
      check(ludra::runner::materializeInputs(client, rh, {}, stage_direct, host.path(), "bench")
                .has_value(),
            "stage directly");
      ::unlink(host.file("direct.bin").c_str());
    });
    best(plain_pull, [&] {
      Run({"rsync", "-e", shell, "--", target + host.file("out.bin"), dir.file("pulled.bin")});
      ::unlink(dir.file("pulled.bin").c_str());
    });
    best(capture, [&] {
      check(ludra::runner::captureOutputs(client, rh, {}, out, host.path(), uint64_t{1} << 40)
                .has_value(),
            "capture output");
    });
    // The coordinator's own intake of the same bytes from a local file: the floor of a capture.
    best(upload_only, [&] {
      check(client.UploadFile({}, "bench", "again.bin", "output", input).has_value(), "upload");
    });
  }
  const long rss_after = PeakRssKb();

  const double mbf = static_cast<double>(mb);
  std::printf("file: %lld MB of random bytes, loopback sshd, best of %lld\n",
              static_cast<long long>(mb), static_cast<long long>(runs));
  std::printf("plain rsync push            %7.2f s  %7.1f MB/s\n", plain_push, mbf / plain_push);
  std::printf("stage via coordinator + ssh %7.2f s  %7.1f MB/s  %.2fx of plain rsync\n", via_server,
              mbf / via_server, plain_push / via_server);
  std::printf("stage via direct rsync      %7.2f s  %7.1f MB/s  %.2fx of plain rsync\n", via_rsync,
              mbf / via_rsync, plain_push / via_rsync);
  std::printf("plain rsync pull            %7.2f s  %7.1f MB/s\n", plain_pull, mbf / plain_pull);
  std::printf("capture: ssh + upload       %7.2f s  %7.1f MB/s  %.2fx of plain rsync\n", capture,
              mbf / capture, plain_pull / capture);
  std::printf("upload of a local file alone  %7.2f s  %7.1f MB/s\n", upload_only,
              mbf / upload_only);
  std::printf("peak RSS of the runner side: %ld kB before, %ld kB after\n", rss_before, rss_after);
  return 0;
}
