// A fresh HOME for a test, so nothing reads or writes the real one, with the variables that point
// our programs at a coordinator or carry a token cleared; all of it is put back afterwards.
#pragma once

#include <string>
#include <string_view>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ludra::testing {

class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string file(std::string_view name) const { return dir_.file(name); }

 private:
  TempDir dir_{"ludra-home"};
  ScopedEnv env_;  // after dir_: the variables are back before the folder goes
};

}  // namespace ludra::testing
