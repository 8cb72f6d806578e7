// ludra: the terminal client of the coordinator. One command per process: results on standard
// output, everything else on standard error, and the exit status of the dispatcher.
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "net/http_client.h"
#include "version/version.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ludra::version::MaybePrint(args);
  tzset();
  ludra::net::global_init();
  // No signal handling of our own, SIGPIPE included: `ludra board | head -1` ends by the signal
  // like any other tool, and the HTTP client keeps libcurl's sockets from raising it.
  return ludra::cli::Main(args, std::cout, std::cerr);
}
