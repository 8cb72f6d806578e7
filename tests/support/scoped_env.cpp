#include "support/scoped_env.h"

#include <stdlib.h>

#include <algorithm>

namespace ludra::testing {

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::Restore() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  saved_.clear();
}

void ScopedEnv::Save(const std::string& name) {
  bool seen = std::any_of(saved_.begin(), saved_.end(),
                          [&](const auto& entry) { return entry.first == name; });
  if (seen) return;
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

}  // namespace ludra::testing
