// Helpers shared by the model-provider tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/json.h"

namespace ludra::llm::testing {

// A JSON text as a tree, so bodies compare without regard to key order or spacing.
inline json::Value Tree(std::string_view text) {
  auto v = json::parse(text);
  return v ? *v : json::Value("<not JSON: " + std::string(text) + ">");
}

// A loopback port nothing listens on.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace ludra::llm::testing
