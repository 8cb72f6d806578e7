#include "support/temp_home.h"

namespace ludra::testing {

TempHome::TempHome() {
  for (const char* name :
       {"LUDRA_COORDINATOR", "LUDRA_TOKEN", "TORVIK_TOKEN", "TORVIK_COORDINATOR"}) {
    env_.Unset(name);
  }
  env_.Set("HOME", dir_.path());
}

}  // namespace ludra::testing
