// The runner's configuration file: which coordinator it serves, who it is, what it offers, its
// intervals, reference prices and the optional executor, render and image sections. The worker
// app reads it as "work.json", the headless runner as "runner.json"; the client writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace ludra::runner {

using StrList = json::List<std::string>;

// One model endpoint of this machine. The API key and context size never leave the machine.
struct EndpointConfig {
  std::string provider{};  // "claude"/"anthropic", "ollama", "openai", "grok"/"openai-compatible"
  std::string base_url{};
  std::string model{};
  std::string api_key{};
  int64_t tier = 0;
  double cost_in_per_mtok = 0;
  double cost_out_per_mtok = 0;
  int64_t num_ctx = 0;  // 0: calibrated or looked up

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("provider", &EndpointConfig::provider),
        json::field("baseURL", &EndpointConfig::base_url),
        json::field("model", &EndpointConfig::model),
        json::field("apiKey", &EndpointConfig::api_key),
        json::field("tier", &EndpointConfig::tier),
        json::field("costInPerMtok", &EndpointConfig::cost_in_per_mtok),
        json::field("costOutPerMtok", &EndpointConfig::cost_out_per_mtok),
        json::field_omitempty("numCtx", &EndpointConfig::num_ctx),
    };
  }
};

// Per-project overrides of the executor section; empty fields keep the section's value.
struct ExecutorProject {
  std::string repo_dir{};
  std::string build_test{};
  std::string base_ref{};

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("repoDir", &ExecutorProject::repo_dir),
        json::field("buildTest", &ExecutorProject::build_test),
        json::field_omitempty("baseRef", &ExecutorProject::base_ref),
    };
  }
};

// Present when this runner takes execute and review tasks.
struct ExecutorConfig {
  std::string repo_dir{};
  std::string build_test{};
  std::string base_ref{};  // empty means "main"
  int64_t max_iters = 0;
  int64_t max_tokens = 0;
  json::Map<ExecutorProject> projects{};
  int64_t git_timeout_sec = 0;  // the longest one git call may take; 0 or less: 600
  // false: the agent's commands run without a box. Absent or true: in a box, or not at all.
  std::optional<bool> sandbox{};
  StrList pass_env{};  // variables, by name, that the agent's commands and buildTest get too
  // Folders under the home folder (relative to it, or absolute) that the box shows writable in
  // its otherwise empty home: build caches and toolchains.
  StrList home_folders{};
  // true: box commands reach the outside network through pasta (never this machine's loopback
  // or addresses); absent or false: no network at all.
  std::optional<bool> outbound_network{};
  int64_t box_tmp_mib = 0;       // size of the box's /tmp; 0 or less: 1024
  int64_t box_memory_mib = 0;    // data of each box process; 0 or less: 4096
  int64_t box_processes = 0;     // processes of one box command at once; 0 or less: 1024
  int64_t worktree_max_mib = 0;  // a task whose worktree grows past this fails; 0 or less: 10240
  int64_t disk_reserve_mib =
      0;  // free space kept in the work, spool and repository folders; 0 or less: 1024

  // False only when "sandbox" is present and false.
  bool Sandbox() const { return sandbox.value_or(true); }
  bool OutboundNetwork() const { return outbound_network.value_or(false); }
  // The settings above in bytes (or a count), their defaults for 0 or less.
  uint64_t BoxTmpBytes() const;
  uint64_t BoxMemoryBytes() const;
  uint64_t BoxProcesses() const;
  uint64_t WorktreeMaxBytes() const;
  uint64_t DiskReserveBytes() const;

  // The settings for one project: the section with the project's non-empty overrides applied
  // and an empty base reference made "main".
  ExecutorConfig For(std::string_view project) const;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("repoDir", &ExecutorConfig::repo_dir),
        json::field("buildTest", &ExecutorConfig::build_test),
        json::field("baseRef", &ExecutorConfig::base_ref),
        json::field("maxIters", &ExecutorConfig::max_iters),
        json::field("maxTokens", &ExecutorConfig::max_tokens),
        json::field_omitempty("projects", &ExecutorConfig::projects),
        json::field_omitempty("gitTimeoutSec", &ExecutorConfig::git_timeout_sec),
        json::field_omitempty("sandbox", &ExecutorConfig::sandbox),
        json::field_omitempty("passEnv", &ExecutorConfig::pass_env),
        json::field_omitempty("homeFolders", &ExecutorConfig::home_folders),
        json::field_omitempty("outboundNetwork", &ExecutorConfig::outbound_network),
        json::field_omitempty("boxTmpMiB", &ExecutorConfig::box_tmp_mib),
        json::field_omitempty("boxMemoryMiB", &ExecutorConfig::box_memory_mib),
        json::field_omitempty("boxProcesses", &ExecutorConfig::box_processes),
        json::field_omitempty("worktreeMaxMiB", &ExecutorConfig::worktree_max_mib),
        json::field_omitempty("diskReserveMiB", &ExecutorConfig::disk_reserve_mib),
    };
  }
};

// The settings of an absent executor section: only the base reference "main".
ExecutorConfig ExecutorFor(const std::optional<ExecutorConfig>& section, std::string_view project);

// Present when this runner takes render jobs over SSH.
struct RenderConfig {
  std::string ssh_host{};
  std::string ssh_user{};
  StrList ssh_opts{};
  std::string work_dir{};
  StrList allowed_cmds{};
  int64_t timeout_sec = 0;
  std::string gpu_label{};
  // Folders on the host that a job's paths may name although they lie outside its folder.
  StrList allowed_roots{};

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("sshHost", &RenderConfig::ssh_host),
        json::field_omitempty("sshUser", &RenderConfig::ssh_user),
        json::field_omitempty("sshOpts", &RenderConfig::ssh_opts),
        json::field_omitempty("workDir", &RenderConfig::work_dir),
        json::field_omitempty("allowedCmds", &RenderConfig::allowed_cmds),
        json::field_omitempty("timeoutSec", &RenderConfig::timeout_sec),
        json::field_omitempty("gpuLabel", &RenderConfig::gpu_label),
        json::field_omitempty("allowedRoots", &RenderConfig::allowed_roots),
    };
  }
};

// Present when this runner generates images through a ComfyUI server.
struct SDConfig {
  std::string endpoint{};
  std::string default_model{};
  int64_t default_steps = 0;
  std::string default_size{};  // "WxH"
  bool shared_gpu = false;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("endpoint", &SDConfig::endpoint),
        json::field_omitempty("defaultModel", &SDConfig::default_model),
        json::field_omitempty("defaultSteps", &SDConfig::default_steps),
        json::field_omitempty("defaultSize", &SDConfig::default_size),
        json::field_omitempty("sharedGPU", &SDConfig::shared_gpu),
    };
  }
};

struct Config {
  std::string coordinator{};
  std::string token{};
  std::string name{};
  std::string host{};  // when set, the only machine this file may run on
  StrList capabilities{};
  json::List<EndpointConfig> endpoints{};  // the first is the runner's base endpoint
  int64_t poll_interval_sec = 0;
  int64_t heartbeat_interval_sec = 0;
  int64_t update_check_interval_sec = 0;  // negative: no runner-channel checks
  double frontier_ref_in_per_mtok = 0;
  double frontier_ref_out_per_mtok = 0;
  std::optional<ExecutorConfig> executor{};
  std::optional<RenderConfig> render{};
  std::optional<SDConfig> sd{};
  json::Map<std::string> model_by_type{};
  std::optional<bool> auto_detect_models{};
  // The largest file the runner commits or downloads, in MiB; 0 or less: 100.
  int64_t max_file_mib = 0;

  // The largest file in bytes (maxFileMiB, or its default).
  uint64_t MaxFileBytes() const;

  // False only when "autoDetectModels" is present and false.
  bool AutoDetectModels() const { return auto_detect_models.value_or(true); }

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("coordinator", &Config::coordinator),
        json::field("token", &Config::token),
        json::field("name", &Config::name),
        json::field_omitempty("host", &Config::host),
        json::field("capabilities", &Config::capabilities),
        json::field("endpoints", &Config::endpoints),
        json::field("pollIntervalSec", &Config::poll_interval_sec),
        json::field("heartbeatIntervalSec", &Config::heartbeat_interval_sec),
        json::field_omitempty("updateCheckIntervalSec", &Config::update_check_interval_sec),
        json::field("frontierRefInPerMtok", &Config::frontier_ref_in_per_mtok),
        json::field("frontierRefOutPerMtok", &Config::frontier_ref_out_per_mtok),
        json::field_omitempty("executor", &Config::executor),
        json::field_omitempty("render", &Config::render),
        json::field_omitempty("sd", &Config::sd),
        json::field_omitempty("modelByType", &Config::model_by_type),
        json::field_omitempty("autoDetectModels", &Config::auto_detect_models),
        json::field_omitempty("maxFileMiB", &Config::max_file_mib),
    };
  }
};

// An interval from the configuration as a wait: sec seconds, but at most ten years, so that an
// absurdly large figure waits practically for ever instead of overflowing the clock and not
// waiting at all.
SteadyDuration ConfigSeconds(int64_t sec);

// Decodes a configuration held in memory and applies the defaults: zero intervals become 3, 30
// and 86400 seconds, zero reference prices 3 and 15. Only zero is replaced.
[[nodiscard]] Result<Config> ParseConfig(std::string_view text);

// Reads the file at path with ParseConfig. Errors: "open config %q: ..." and
// "decode config %q: ...".
[[nodiscard]] Result<Config> LoadConfig(const std::string& path);

}  // namespace ludra::runner
