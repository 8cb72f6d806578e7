// Environment variables changed for a test and put back as they were when the object goes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ludra::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() { Restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);
  // Puts every variable back as it was before its first change, now rather than at the end.
  void Restore();

 private:
  void Save(const std::string& name);

  // Each variable's value before this object first touched it; absent when it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ludra::testing
