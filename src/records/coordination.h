// Records through which workers and agents sharing a repository coordinate: advisory path claims,
// per-project facts, directed messages and the registry of recurring jobs.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "records/codecs.h"

namespace ludra::records {

// Advisory: claims on the same paths never conflict and never lapse; only the holder releases.
struct Claim {
  std::string id;
  std::string project;
  std::string worker;  // the only one who may release the claim
  StrList paths;
  std::string branch;
  std::string note;
  int64_t created = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &Claim::id),           json::field("project", &Claim::project),
        json::field("worker", &Claim::worker),   json::field("paths", &Claim::paths),
        json::field("branch", &Claim::branch),   json::field("note", &Claim::note),
        json::field("created", &Claim::created),
    };
  }
};

struct Fact {
  std::string project;
  std::string key;  // unique within the project
  std::string value;
  int64_t updated = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("project", &Fact::project),
        json::field("key", &Fact::key),
        json::field("value", &Fact::value),
        json::field("updated", &Fact::updated),
    };
  }
};

// Acknowledgement belongs to the message: one to "all" acknowledged once is done for everyone.
struct Message {
  std::string id;
  std::string project;
  std::string sender;
  std::string recipient;  // a worker name, a host name or "all"
  std::string body;
  std::string kind;  // "msg" when sent empty
  bool acked = false;
  int64_t ts = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &Message::id),         json::field("project", &Message::project),
        json::field("sender", &Message::sender), json::field("recipient", &Message::recipient),
        json::field("body", &Message::body),     json::field("kind", &Message::kind),
        json::field("acked", &Message::acked),   json::field("ts", &Message::ts),
    };
  }
};

// A recurring job or watcher a host must recreate after a restart; the name is unique across
// every project.
struct Job {
  std::string name;
  std::string project;
  std::string host;
  std::string schedule;  // free text, e.g. a cron expression
  std::string recipe;    // how to recreate the job
  std::string status;
  int64_t updated = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("name", &Job::name),       json::field("project", &Job::project),
        json::field("host", &Job::host),       json::field("schedule", &Job::schedule),
        json::field("recipe", &Job::recipe),   json::field("status", &Job::status),
        json::field("updated", &Job::updated),
    };
  }
};

}  // namespace ludra::records
