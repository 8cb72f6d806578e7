// Fleet records: registered workers, the model endpoints they offer, and rows of the event table.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "records/codecs.h"

namespace ludra::records {

struct Worker {
  std::string id;
  std::string name;  // registering the same name again reaches the same worker
  StrList capabilities;
  std::string status;  // "idle" after registration, then the word of the last heartbeat
  int64_t last_heartbeat = 0;
  JSONMap metadata;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &Worker::id),
        json::field("name", &Worker::name),
        json::field("capabilities", &Worker::capabilities),
        json::field("status", &Worker::status),
        json::field("lastHeartbeat", &Worker::last_heartbeat),
        json::field("metadata", &Worker::metadata),
    };
  }
};

// A language-model endpoint. Registration knows it by provider, address, model and machine.
struct Endpoint {
  std::string id;
  std::string provider;
  std::string address;
  std::string model;
  double cost_in_per_mtok = 0;
  double cost_out_per_mtok = 0;
  int64_t capability_tier = 0;  // 1 to 5
  int64_t context = 0;
  std::string machine;
  bool available = false;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &Endpoint::id),
        json::field("provider", &Endpoint::provider),
        json::field("address", &Endpoint::address),
        json::field("model", &Endpoint::model),
        json::field("costInPerMtok", &Endpoint::cost_in_per_mtok),
        json::field("costOutPerMtok", &Endpoint::cost_out_per_mtok),
        json::field("capabilityTier", &Endpoint::capability_tier),
        json::field("context", &Endpoint::context),
        json::field("machine", &Endpoint::machine),
        json::field("available", &Endpoint::available),
    };
  }
};

// One row of the append-only event table that feeds the event stream.
struct Event {
  int64_t id = 0;  // ascending, never reused
  std::string kind;
  std::string task_id;
  std::string worker_id;
  std::string data;
  int64_t ts = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &Event::id),          json::field("kind", &Event::kind),
        json::field("taskId", &Event::task_id), json::field("workerId", &Event::worker_id),
        json::field("data", &Event::data),      json::field("ts", &Event::ts),
    };
  }
};

}  // namespace ludra::records
