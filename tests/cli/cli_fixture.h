// Shared pieces of the client's tests: a temporary home folder with the client's environment
// variables cleared, and canned answers of the fake coordinator.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_http.h"

namespace ludra::cli::testing {

// A fresh HOME for the life of the object, with LUDRA_* and TORVIK_* unset; everything is
// restored afterwards and the folder removed.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ludra-cli-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string config_dir() const { return path_ + "/.ludra"; }
  std::string config_file() const { return path_ + "/.ludra/config.json"; }

 private:
  static constexpr const char* kVars[] = {"HOME", "LUDRA_COORDINATOR", "LUDRA_TOKEN",
                                          "TORVIK_TOKEN", "TORVIK_COORDINATOR"};
  std::string path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline fakes::ScriptedResponse Answer(
    int status, std::string body = "",
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  fakes::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  r.headers = std::move(headers);
  return r;
}

}  // namespace ludra::cli::testing
