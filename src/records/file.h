// Files attached to tasks: inline content lives in the coordinator's blob folder under its
// SHA-256; a direct file stays on a host and the record only says where.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"

namespace ludra::records {

struct File {
  std::string id;
  std::string task_id;  // may be empty
  std::string name;     // as the uploader gave it; never used as a path
  std::string sha256;   // 64 lower-case hex digits
  int64_t size = 0;
  std::string mode;  // "inline" or "direct"
  std::string src;   // for a direct file, the host and path where it lives
  std::string kind;  // "input" when stored empty
  int64_t created = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &File::id),           json::field("taskId", &File::task_id),
        json::field("name", &File::name),       json::field("sha256", &File::sha256),
        json::field("size", &File::size),       json::field("mode", &File::mode),
        json::field("src", &File::src),         json::field("kind", &File::kind),
        json::field("created", &File::created),
    };
  }
};

}  // namespace ludra::records
