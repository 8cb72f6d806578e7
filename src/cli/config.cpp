/*
 * Reads and writes the client's settings file, config.json in the ".ludra" folder under the home
 * folder, and makes random tokens. LoadConfig starts from CLIConfig's defaults, lays the file's
 * values over them, then lays the environment's over those. SaveCLIConfigFull writes all four
 * values through FileConfig in one go, so a caller that changes one of them must pass the other
 * three as LoadConfig gave them. FileConfig is the shape both the read and the write go through.
 */
#include "cli/config.h"

#include <cstdlib>
#include <tuple>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"

namespace ludra::cli {

namespace {

constexpr char kConfigFile[] = "config.json";

// The file's four keys in the order they are written.
struct FileConfig {
  std::string coordinator;
  std::string project;
  std::string token;
  std::string worker;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("coordinator", &FileConfig::coordinator),
        json::field("project", &FileConfig::project),
        json::field("token", &FileConfig::token),
        json::field("worker", &FileConfig::worker),
    };
  }
};

// The first of the variables that is set and not empty; "" when none is.
std::string FirstEnv(const char* name, const char* legacy) {
  // The first name is checked before the legacy one, and a variable that is unset or set to "" is
  // skipped. LUDRA_TOKEN="" with TORVIK_TOKEN="abc" gives "abc".
  for (const char* n : {name, legacy}) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

Result<std::string> ConfigDir() {
  auto home = fs::home_dir();
  if (!home) return fail(wrap("user home dir", home.error()));
  return path::join(*home, ".ludra");
}

CLIConfig LoadConfig() {
  CLIConfig cfg;
  if (auto dir = ConfigDir()) {
    if (auto text = fs::read_file(path::join(*dir, kConfigFile))) {
      FileConfig file;
      // A file that does not parse as a whole, or holds more than the one object, is ignored as
      // a whole.
      if (json::decode_whole(*text, file)) {
        // An empty coordinator or project in the file keeps the default. Token and worker are
        // taken as written, empty included.
        if (!file.coordinator.empty()) cfg.coordinator = file.coordinator;
        if (!file.project.empty()) cfg.project = file.project;
        cfg.token = file.token;
        cfg.worker = file.worker;
      }
    }
  }
  // Only the coordinator and the token have environment overrides. Project and worker come from
  // the file alone.
  if (std::string v = FirstEnv("LUDRA_COORDINATOR", "TORVIK_COORDINATOR"); !v.empty()) {
    cfg.coordinator = v;
  }
  if (std::string v = FirstEnv("LUDRA_TOKEN", "TORVIK_TOKEN"); !v.empty()) cfg.token = v;
  return cfg;
}

Status SaveCLIConfigFull(const std::string& coordinator, const std::string& token,
                         const std::string& worker, const std::string& project) {
  auto dir = ConfigDir();
  if (!dir) return fail(dir.error());
  if (auto st = fs::make_dirs(*dir, 0700); !st) return fail(wrap("create config dir", st.error()));
  auto text = json::try_encode(FileConfig{coordinator, project, token, worker});
  if (!text) return fail(wrap("marshal config", text.error()));
  // The file is written with mode 0600 and the folder with 0700 because the file holds the bearer
  // token.
  if (auto st = fs::write_file_atomic(path::join(*dir, kConfigFile), *text, 0600); !st) {
    return fail(wrap("write config", st.error()));
  }
  return {};
}

Result<std::string> GenToken() {
  auto bytes = crypto::random_bytes(16);
  if (!bytes) return fail(wrap("generate token", bytes.error()));
  return crypto::hex(*bytes);
}

}  // namespace ludra::cli
