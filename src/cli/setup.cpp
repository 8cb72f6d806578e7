// Machine set-up: `init` on the operator's machine, `runner join` on every other one (its runner
// configuration and per-user service), and `runner update`, which swaps in the coordinator's
// runner executable only once the download is whole and verified.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/errno_text.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/proc.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/runner_file.h"
#include "records/settings.h"

namespace ludra::cli {

namespace {

// Where the local model server is looked for when --ollama is not given.
constexpr char kDefaultOllama[] = "http://localhost:11434";
constexpr char kRunnerConfigFile[] = "runner.json";
// Serves as the unit file name, the systemctl target and the default --runner-bin, so ResolveExec
// looks this name up on PATH when no path is given.
constexpr char kServiceName[] = "ludra-runner";

// Holds just the model name from each entry of an /api/tags answer.
struct OllamaTag {
  std::string name;
  static constexpr auto json_fields() { return std::tuple{json::field("name", &OllamaTag::name)}; }
};

struct OllamaTags {
  std::vector<OllamaTag> models;
  static constexpr auto json_fields() {
    return std::tuple{json::field("models", &OllamaTags::models)};
  }
};

// One model endpoint of the runner configuration file.
struct RunnerEndpoint {
  std::string provider;
  std::string base_url;
  std::string model;
  std::string api_key;
  // Join writes 3 for local models; frontier entries carry the profile's tier.
  int64_t tier = 0;
  // Prices per million tokens; local entries are written with zero for both.
  double cost_in_per_mtok = 0;
  double cost_out_per_mtok = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("provider", &RunnerEndpoint::provider),
        json::field("baseURL", &RunnerEndpoint::base_url),
        json::field("model", &RunnerEndpoint::model),
        json::field("apiKey", &RunnerEndpoint::api_key),
        json::field("tier", &RunnerEndpoint::tier),
        json::field("costInPerMtok", &RunnerEndpoint::cost_in_per_mtok),
        json::field("costOutPerMtok", &RunnerEndpoint::cost_out_per_mtok),
    };
  }
};

// The keys of the runner configuration that joining fills; the runner defaults the rest.
struct RunnerFile {
  std::string coordinator;
  std::string token;
  std::string name;
  // Written with field_omitempty, so an empty host name is left out and MergeRunnerFile then keeps
  // the earlier file's host.
  std::string host;
  records::StrList capabilities;
  json::List<RunnerEndpoint> endpoints;
  int64_t poll_interval_sec = 0;
  int64_t heartbeat_interval_sec = 0;
  double frontier_ref_in_per_mtok = 0;
  double frontier_ref_out_per_mtok = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("coordinator", &RunnerFile::coordinator),
        json::field("token", &RunnerFile::token),
        json::field("name", &RunnerFile::name),
        json::field_omitempty("host", &RunnerFile::host),
        json::field("capabilities", &RunnerFile::capabilities),
        json::field("endpoints", &RunnerFile::endpoints),
        json::field("pollIntervalSec", &RunnerFile::poll_interval_sec),
        json::field("heartbeatIntervalSec", &RunnerFile::heartbeat_interval_sec),
        json::field("frontierRefInPerMtok", &RunnerFile::frontier_ref_in_per_mtok),
        json::field("frontierRefOutPerMtok", &RunnerFile::frontier_ref_out_per_mtok),
    };
  }
};

// The result of a child program that gets no input and whose output is dropped.
Status RunQuiet(const std::vector<std::string>& argv) {
  // A child that starts but exits unsuccessfully becomes Errc::other with its status text; failing
  // to start it passes proc's error through.
  auto outcome = proc::run(argv, proc::Options{.output_cap = 0});
  if (!outcome) return fail(outcome.error());
  if (!outcome->success()) return fail(Errc::other, outcome->status_text());
  return {};
}

// The service manager splits ExecStart= at blanks and expands "%" specifiers and "$" variables:
// every word goes in double quotes with those escaped, so any path reaches the runner unchanged.
std::string UnitWord(std::string_view word) {
  // Example: the path /a b/50%$x becomes "/a b/50%%$$x", one quoted word with the blank kept; a
  // quote or backslash gets a leading backslash.
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// The unit keeps the runner running and starts it again whenever it exits.
bool InstallService(App& app, const std::string& exe, const std::string& config_path) {
  // Each failure prints why and returns false, so the caller prints the manual start command
  // instead of failing the join.
  auto home = fs::home_dir();
  if (!home) return false;
  const std::string dir = path::join(*home, ".config/systemd/user");
  if (auto st = fs::make_dirs(dir, 0755); !st) {
    app.out << "warning: create systemd user dir: " << st.error().message << "\n";
    return false;
  }
  if (auto st = fs::write_file(path::join(dir, std::string(kServiceName) + ".service"),
                               ServiceUnit(exe, config_path), 0644);
      !st) {
    app.out << "warning: write service unit: " << st.error().message << "\n";
    return false;
  }
  (void)RunQuiet({"loginctl", "enable-linger"});
  // The result of loginctl enable-linger above is ignored, so its refusal does not stop the
  // install; daemon-reload makes the manager read the new unit before enable --now, and its
  // failure is taken as no user systemd.
  if (auto st = RunQuiet({"systemctl", "--user", "daemon-reload"}); !st) {
    app.out << "systemd not available (" << st.error().message
            << "); run manually:\n  systemctl --user daemon-reload && systemctl --user enable "
               "--now ludra-runner\n";
    return false;
  }
  if (auto st = RunQuiet({"systemctl", "--user", "enable", "--now", kServiceName}); !st) {
    app.out << "could not start service (" << st.error().message
            << "); run:\n  systemctl --user enable --now ludra-runner\n";
    return false;
  }
  return true;
}

// Defaults that init stores on the coordinator for runners to fetch when they join: frontier
// reference prices of 3 in and 15 out per million tokens, polling every 3 s and heartbeats every
// 30 s.
records::EnrollProfile InitProfile() {
  records::EnrollProfile p;
  p.capabilities = records::StrList{"can-code"};
  p.review_caps = records::StrList{"frontier", "can-review"};
  p.frontier_ref_in_per_mtok = 3.0;
  p.frontier_ref_out_per_mtok = 15.0;
  p.poll_interval_sec = 3;
  p.heartbeat_interval_sec = 30;
  // One frontier endpoint at tier 5 is added per provider whose key variable is set and non-empty,
  // with the key value itself stored in the profile; e.g. with only XAI_API_KEY set, the profile
  // holds that one entry.
  for (auto [var, provider, model] : {std::tuple{"OPENAI_API_KEY", "openai", "gpt-4o"},
                                      std::tuple{"XAI_API_KEY", "grok", "grok-2"}}) {
    const char* key = std::getenv(var);
    if (key == nullptr || *key == '\0') continue;
    records::ProfileEndpoint e;
    e.provider = provider;
    e.model = model;
    e.api_key = key;
    e.tier = 5;
    p.frontier_endpoints.push_back(e);
  }
  return p;
}

// The URL goes into the address field, and the endpoint is marked available from the start.
records::Endpoint OllamaEndpoint(const std::string& url, const std::string& model, int64_t tier) {
  records::Endpoint e;
  e.provider = "ollama";
  e.address = url;
  e.model = model;
  e.capability_tier = tier;
  e.available = true;
  return e;
}

constexpr char kJoinTokenName[] = "runner join";

// The token runners are told to join with. A coordinator that checks tokens accepts only those
// it issued, so with an operator token one is minted there with the runner role (id set); without
// one the coordinator checks nothing and any random token does.
struct JoinToken {
  std::string secret;
  // Empty for a locally generated token, which has nothing to revoke.
  std::string id;
};

// The operator's token decides the path: with none, a random secret is generated here; otherwise
// the coordinator issues a runner-role token named kJoinTokenName.
Result<JoinToken> MintJoinToken(App& app, const Client& client) {
  if (client.token().empty()) {
    auto secret = GenToken();
    if (!secret) return fail(secret.error());
    return JoinToken{*secret, ""};
  }
  auto minted = client.CreateToken(app.stop, kJoinTokenName, "runner", "");
  if (!minted) return fail(wrap("create join token", minted.error()));
  return JoinToken{minted->secret, minted->id};
}

// The live join tokens of earlier runs of init. Each run replaces them, so one stays live, and
// the profile a run stores reaches machines only when they join again anyway.
Result<std::vector<std::string>> EarlierJoinTokens(App& app, const Client& client) {
  // Without an operator token nothing was ever minted, so there is nothing to list or revoke.
  if (client.token().empty()) return std::vector<std::string>{};
  auto tokens = client.ListTokens(app.stop);
  if (!tokens) return fail(wrap("list join tokens", tokens.error()));
  std::vector<std::string> ids;
  for (const records::TokenInfo& t : *tokens) {
    // Only unrevoked runner-role tokens with this exact name and no project count, so tokens made
    // for other uses are left alone.
    if (t.name == kJoinTokenName && t.role == "runner" && t.project.empty() && !t.revoked) {
      ids.push_back(t.id);
    }
  }
  return ids;
}

struct RunnerAccess {
  std::string coordinator;
  std::string token;
  static constexpr auto json_fields() {
    return std::tuple{json::field("coordinator", &RunnerAccess::coordinator),
                      json::field("token", &RunnerAccess::token)};
  }
};

// No config dir, no runner.json or JSON that does not decode each yield nullopt, and the caller
// falls back to the flag or the CLI's own client.
std::optional<RunnerAccess> LoadRunnerAccess() {
  auto dir = ConfigDir();
  if (!dir) return std::nullopt;
  auto text = fs::read_file(path::join(*dir, kRunnerConfigFile));
  if (!text) return std::nullopt;
  RunnerAccess access;
  if (!json::decode(*text, access)) return std::nullopt;
  return access;
}

// Reads the whole file into memory before hashing it.
Result<std::string> FileSHA256(const std::string& file) {
  auto data = fs::read_file(file);
  if (!data) return fail(data.error());
  return crypto::sha256_hex(*data);
}

// The first 12 hex digits, for display only; comparisons use the full digest.
std::string Short(const std::string& digest) { return digest.substr(0, 12); }

// The model list of a local model server; a larger answer is no list.
constexpr size_t kMaxTagsAnswerBytes = 4 << 20;

}  // namespace

// After= orders start behind network-online.target, RestartSec=5 waits five seconds before each
// restart, and WantedBy=default.target starts the runner with the user's service manager once
// enabled.
std::string ServiceUnit(const std::string& exe, const std::string& config_path) {
  return "[Unit]\nDescription=Torvik runner\nAfter=network-online.target\n\n[Service]\nExecStart=" +
         UnitWord(exe) + " --config " + UnitWord(config_path) +
         "\nRestart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n";
}

Result<std::vector<std::string>> DetectOllamaModels(std::stop_token stop,
                                                    const std::string& base_url) {
  // The client is built with a 10-second limit, and req.stop lets a stop request cut the call
  // short.
  net::HttpClient http(std::chrono::seconds(10));
  net::ClientRequest req;
  req.url = base_url + "/api/tags";
  req.stop = std::move(stop);
  req.max_answer_bytes = kMaxTagsAnswerBytes;
  auto resp = http.send(req);
  if (!resp) return fail(wrap("reach ollama at " + base_url, resp.error()));
  // Any status but 200 is a failure, which both callers turn into a warning and no local
  // endpoints.
  if (resp->status != 200) {
    return fail(Errc::other, "ollama /api/tags: status " + std::to_string(resp->status));
  }
  OllamaTags tags;
  if (auto st = json::decode(resp->body, tags); !st) {
    return fail(wrap("decode /api/tags", st.error()));
  }
  std::vector<std::string> names;
  // Names keep the server's order; an empty models array is success with nothing to register.
  for (const OllamaTag& t : tags.models) names.push_back(t.name);
  return names;
}

// Tries in order: a name with a slash as given, a PATH lookup, a regular file beside this program,
// then <parent>/<name>/<name>; with none found the bare name comes back unchanged. E.g. for
// /b/cli/ludra it tries /b/cli/ludra-runner, then /b/ludra-runner/ludra-runner.
std::string ResolveExec(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (auto found = proc::look_path(name)) return *found;
  if (auto self = fs::self_exe()) {
    // Installed side by side, or in a build tree, where each program has a folder of its own.
    const std::string dir = path::dir(*self);
    for (const std::string& beside :
         {path::join(dir, name), path::join(path::dir(dir), path::join(name, name))}) {
      struct stat st {};
      if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
    }
  }
  return name;
}

namespace {

// Everything init does once the join token exists.
Status SetUpCoordinator(App& app, const Client& client, const std::string& coordinator,
                        const std::string& ollama) {
  // The operator keeps their own token: the join token is for runners only.
  if (auto st = SaveCLIConfigFull(coordinator, client.token(), "", kDefaultProject); !st) {
    return fail(wrap("save config", st.error()));
  }
  // The profile is stored before Ollama is looked for, so a machine without a local model server
  // still leaves a usable enrollment profile.
  const records::EnrollProfile profile = InitProfile();
  if (auto st = client.DoJSON(app.stop, "PUT", "/enroll", profile, nullptr, 204); !st) {
    return fail(wrap("set enroll profile", st.error()));
  }
  if (profile.frontier_endpoints.empty()) {
    app.out << "enrollment profile set (no frontier providers \u2014 set "
               "OPENAI_API_KEY/XAI_API_KEY to add)\n";
  } else {
    std::vector<std::string> providers;
    for (const auto& e : profile.frontier_endpoints) providers.push_back(e.provider);
    app.out << "enrollment profile set (frontier providers: "
            << "[" << Join(providers, " ") << "]"
            << ")\n";
  }
  auto models = DetectOllamaModels(app.stop, ollama);
  if (!models) {
    app.out << "warning: no local Ollama at " << ollama << " ("
            << fmt::visible(models.error().message)
            << ") \u2014 skipping local endpoint registration\n";
    // A missing local model server is not an init failure: it warns and returns success.
    return {};
  }
  for (const std::string& m : *models) {
    // Each model is registered at tier 3; the first failure fails init, and models registered
    // before it stay registered.
    auto id = client.AddEndpoint(app.stop, OllamaEndpoint(ollama, m, 3));
    if (!id) return fail(wrap("register ollama/" + m, id.error()));
    // The names are the Ollama server's, the id the coordinator's: shown, never obeyed.
    app.out << "registered ollama/" << fmt::visible(m) << " (id " << fmt::visible(*id) << ")\n";
  }
  return {};
}

}  // namespace

// Earlier join tokens are listed before the new one is minted, so the new token is never among
// those revoked, and they are revoked only after set-up succeeds, so a failed init leaves the old
// token working.
Status RunInit(App& app, Args args) {
  FlagSet flags("init");
  flags.add_string("coordinator", app.client.base_url(), "coordinator URL");
  flags.add_string("ollama", kDefaultOllama, "local Ollama URL");
  ParseOptions(app, flags, args);
  const std::string coordinator = flags.get_string("coordinator");
  // This client carries the operator's existing token, which MintJoinToken and EarlierJoinTokens
  // use to choose between minting and generating.
  Client client(coordinator, app.client.token());
  auto earlier = EarlierJoinTokens(app, client);
  if (!earlier) return fail(earlier.error());
  auto join = MintJoinToken(app, client);
  if (!join) return fail(join.error());
  if (auto st = SetUpCoordinator(app, client, coordinator, flags.get_string("ollama")); !st) {
    // A token that was never shown stays unusable; the earlier one still serves.
    if (!join->id.empty()) (void)client.RevokeToken(app.stop, join->id);
    return st;
  }
  // A failed revoke only warns; init still succeeds and prints the new token.
  for (const std::string& id : *earlier) {
    if (auto st = client.RevokeToken(app.stop, id); !st) {
      app.out << "warning: revoke earlier join token " << fmt::visible(id) << ": "
              << fmt::visible(st.error().message) << "\n";
    } else {
      app.out << "revoked earlier join token " << fmt::visible(id)
              << "; machines that joined with it must join again\n";
    }
  }
  // The secret passes through fmt::visible once and that text is printed both alone and inside the
  // join command.
  const std::string secret = fmt::visible(join->secret);
  app.out << "\n\u2713 coordinator: " << coordinator << "\n\u2713 join token:  " << secret
          << "\n\nRun this on every other machine:\n  ludra runner join " << coordinator
          << " --token " << secret << " --install\n";
  return {};
}

// Builds the runner file from the coordinator's enrollment profile and local models, merges it
// with any earlier file, writes it, then optionally installs the service.
Status RunRunnerJoin(App& app, Args args) {
  FlagSet flags("runner join");
  flags.add_string("token", "", "join token from `ludra init` (required)");
  flags.add_string("name", "", "runner name (default: hostname)");
  flags.add_string("ollama", kDefaultOllama, "local Ollama URL");
  flags.add_bool("install", false, "install + start a systemd user service");
  flags.add_string("runner-bin", kServiceName, "path to the runner binary");
  std::string coordinator;
  if (!args.empty() && !args[0].starts_with("-")) {
    coordinator = args[0];
    args = args.subspan(1);
  }
  ParseOptions(app, flags, args);
  if (coordinator.empty()) {
    return fail(Errc::bad_input,
                "coordinator URL is required: ludra runner join <url> --token <t>");
  }
  const std::string token = flags.get_string("token");
  if (token.empty()) return fail(Errc::bad_input, "--token is required");
  Client client(coordinator, token);
  // Nothing is written unless this fetch with the join token succeeds.
  auto profile = client.GetEnrollProfile(app.stop);
  if (!profile) return fail(wrap("get enroll profile from " + coordinator, profile.error()));

  RunnerFile file;
  const std::string ollama = flags.get_string("ollama");
  std::optional<std::string> ollama_listed;
  if (auto models = DetectOllamaModels(app.stop, ollama); !models) {
    app.out << "warning: no local Ollama at " << ollama << " ("
            << fmt::visible(models.error().message) << ") \u2014 no local endpoints added\n";
  } else {
    // Set only when the listing succeeded, so an unreachable server leaves earlier ollama entries
    // untouched in the merge.
    ollama_listed = ollama;
    for (const std::string& m : *models) {
      // Local models get tier 3, no API key and zero costs.
      file.endpoints.push_back(RunnerEndpoint{"ollama", ollama, m, "", 3, 0, 0});
    }
  }
  for (const records::ProfileEndpoint& e : profile->frontier_endpoints) {
    file.endpoints.push_back(RunnerEndpoint{e.provider, e.base_url, e.model, e.api_key, e.tier,
                                            e.cost_in_per_mtok, e.cost_out_per_mtok});
  }
  file.host = HostName();
  file.name = flags.get_string("name");
  // The name falls back to the host name, then to "runner".
  if (file.name.empty()) file.name = file.host.empty() ? "runner" : file.host;
  file.coordinator = coordinator;
  file.token = token;
  file.capabilities = profile->capabilities;
  file.poll_interval_sec = profile->poll_interval_sec;
  file.heartbeat_interval_sec = profile->heartbeat_interval_sec;
  file.frontier_ref_in_per_mtok = profile->frontier_ref_in_per_mtok;
  file.frontier_ref_out_per_mtok = profile->frontier_ref_out_per_mtok;

  auto dir = ConfigDir();
  if (!dir) return fail(dir.error());
  // The directory is made owner-only here and the file is written 0600 below, since it holds the
  // join token and any API keys.
  if (auto st = fs::make_dirs(*dir, 0700); !st) return fail(wrap("create config dir", st.error()));
  auto text = json::try_encode(file);
  if (!text) return fail(wrap("marshal runner config", text.error()));
  const std::string file_path = path::join(*dir, kRunnerConfigFile);
  // What a person added to the file (an executor section, endpoints of their own) survives.
  std::optional<std::string> earlier;
  // A missing file is the normal first join; any other read error stops before writing, so a file
  // that could not be read is not overwritten.
  if (auto old = fs::read_file(file_path); old) {
    earlier = std::move(*old);
  } else if (old.error().code != Errc::not_found) {
    return fail(wrap("read runner config", old.error()));
  }
  auto merged = MergeRunnerFile(*text, earlier, ollama_listed);
  // A merge error means the earlier file is not a JSON object that parses; nothing is written, and
  // the message names the file to fix or remove.
  if (!merged) {
    return fail(wrap("read runner config " + file_path + " (fix or remove it, then join again)",
                     merged.error()));
  }
  if (auto st = fs::write_file_atomic(file_path, merged->text, 0600); !st) {
    return fail(wrap("write runner config", st.error()));
  }
  // Counts fresh and kept endpoints together; e.g. two local models, one frontier entry and one
  // kept custom entry print "4 endpoints".
  app.out << "wrote runner config to " << file_path << " ("
          << file.endpoints.size() + merged->kept_endpoints.size() << " endpoints)\n";
  if (!merged->kept_keys.empty() || !merged->kept_endpoints.empty()) {
    std::string kept = Join(merged->kept_keys, ", ");
    if (!merged->kept_endpoints.empty()) {
      if (!kept.empty()) kept += "; ";
      kept += "endpoints " + Join(merged->kept_endpoints, ", ");
    }
    // The note of what was kept goes to the error stream, apart from the main output.
    app.err << "kept from the earlier runner config: " << kept << "\n";
  }
  const std::string exe = ResolveExec(flags.get_string("runner-bin"));
  // Without --install, or when installing fails, the manual start command is printed instead.
  if (flags.get_bool("install") && InstallService(app, exe, file_path)) {
    app.out << "\u2713 installed + started the ludra-runner systemd service\n";
  } else {
    app.out << "start it with:  " << exe << " --config " << file_path << "\n";
  }
  return {};
}

// Replaces the local runner with the one the coordinator serves, after checking the downloaded
// file's digest.
Status RunRunnerUpdate(App& app, Args args) {
  FlagSet flags("runner update");
  flags.add_string("runner-bin", kServiceName, "path to the local ludra-runner binary to replace");
  flags.add_string("coordinator", "", "coordinator URL (default: from the runner config)");
  flags.add_bool("restart", true, "restart the ludra-runner systemd user service after updating");
  ParseOptions(app, flags, args);
  const std::string& coord_flag = flags.get_string("coordinator");
  std::optional<Client> own;
  // runner.json's token is used whenever that file decodes, with --coordinator replacing only its
  // URL; with no runner file, --coordinator alone gives a client with an empty token, and with
  // neither the CLI's own client is used.
  if (auto access = LoadRunnerAccess()) {
    own.emplace(coord_flag.empty() ? access->coordinator : coord_flag, access->token);
  } else if (!coord_flag.empty()) {
    own.emplace(coord_flag, "");
  }
  const Client& client = own ? *own : app.client;

  const std::string target = ResolveExec(flags.get_string("runner-bin"));
  auto local = FileSHA256(target);
  if (!local) return fail(wrap("hash local runner " + target, local.error()));
  auto served = client.RunnerVersion(app.stop);
  // A not_found error and an empty digest both mean the coordinator serves no runner; other errors
  // pass through below.
  if ((!served && served.error().code == Errc::not_found) || (served && served->empty())) {
    return fail(Errc::not_found,
                "coordinator is not serving a runner binary (start it with --runner-bin)");
  }
  if (!served) return fail(served.error());
  // Equal full digests mean nothing is downloaded or replaced.
  if (*local == *served) {
    app.out << "ludra-runner already up to date (" << Short(*local) << ")\n";
    return {};
  }

  // The download sits beside the target, so the final rename stays within one file system, which
  // rename requires.
  const std::string tmp = target + ".new";
  // O_TRUNC discards a leftover .new from an interrupted run; O_CLOEXEC keeps the descriptor out
  // of child processes.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return fail(wrap("create temp " + tmp, fs::os_failure("open", tmp, errno)));
  auto header = client.DownloadRunnerBinary(app.stop, [fd, &tmp](std::string_view chunk) -> Status {
    // write may accept fewer bytes than asked, so this loops until the chunk is gone; EINTR
    // retries, and any other error aborts the download with that error.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fs::os_failure("write", tmp, errno));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  });
  // The descriptor is closed before any check, so every failure path below only has to unlink; a
  // close error still fails the update.
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  auto drop = [&tmp] { ::unlink(tmp.c_str()); };
  if (!header) {
    drop();
    return fail(header.error());
  }
  if (close_err != 0) {
    drop();
    return fail(fs::os_failure("close", tmp, close_err));
  }
  // The file is hashed as written to disk and must match the advertised digest, and also the
  // header digest when the download carried one.
  auto got = FileSHA256(tmp);
  if (!got) {
    drop();
    return fail(got.error());
  }
  if (*got != *served || (!header->empty() && *header != *served)) {
    drop();
    return fail(Errc::other, "checksum mismatch after download (want " + Short(*served) + ", got " +
                                 Short(*got) + ") \u2014 not swapping");
  }
  // Set again because open's mode is masked by the umask and has no effect on a .new file that
  // already existed.
  if (::chmod(tmp.c_str(), 0755) != 0) {
    const int err = errno;
    drop();
    return fail(wrap("chmod " + tmp, fs::os_failure("chmod", tmp, err)));
  }
  // rename swaps the target in one step, so the old runner stays whole until the new one takes its
  // place; on failure the .new file is removed.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    drop();
    return fail(wrap("swap in new runner " + target, fs::os_failure("rename", tmp, err)));
  }
  // Reported before restarting, so the swap is shown even when the restart fails.
  app.out << "updated ludra-runner " << target << ": " << Short(*local) << " -> "
          << fmt::visible(Short(*served)) << "\n";
  // A failed restart leaves the new binary in place and still returns success, with the command to
  // run by hand.
  if (!flags.get_bool("restart")) {
    app.out << "restart the service to run it:  systemctl --user restart ludra-runner\n";
  } else if (auto st = RunQuiet({"systemctl", "--user", "restart", kServiceName}); st) {
    app.out << "\u2713 restarted the ludra-runner service on the new binary\n";
  } else {
    app.out << "updated, but could not restart the service (" << st.error().message
            << "); run:\n  systemctl --user restart ludra-runner\n";
  }
  return {};
}

}  // namespace ludra::cli
