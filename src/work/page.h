// The worker app's local control page: one page showing the coordinator, the machine's name,
// whether it contributes and its configured capabilities, with a button that posts to "/start"
// or "/stop". Only the page itself may press those buttons: a POST must come from a loopback
// peer, name the page's own address (or localhost) as its Host and, when it carries an Origin,
// come from that address, so that neither another machine nor another web page the user opens
// can start or stop contributing.
#pragma once

#include <string>
#include <string_view>

#include "net/request.h"
#include "net/response_writer.h"
#include "work/manager.h"

namespace ludra::work {

class ControlPage {
 public:
  // addr is the address the page serves on ("127.0.0.1:7788"); port is the bound port (the chosen
  // one when addr asked for port 0).
  ControlPage(WorkerManager& manager, std::string addr, int port);

  void Serve(net::Request& r, net::ResponseWriter& w);

  // Whether a POST with this Host and Origin ("" when absent) may act.
  bool SameSite(std::string_view host, std::string_view origin) const;

  // The page for the current state.
  std::string Render() const;

 private:
  WorkerManager& manager_;
  std::string host_;  // the configured host without port ("" for every address)
  int port_;
};

}  // namespace ludra::work
