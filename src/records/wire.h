// The small request bodies and answers of the coordinator's routes. The coordinator reads what the
// runner and the client write with these same records, so a key can only change in one place.
#pragma once

#include <string>
#include <tuple>

#include "base/json.h"
#include "records/codecs.h"

namespace ludra::records {

// The answer that names a new row: a task, an endpoint, a report, a claim...
struct IdAnswer {
  std::string id;

  static constexpr auto json_fields() { return std::tuple{json::field("id", &IdAnswer::id)}; }
};

// POST /workers/register.
struct RegisterBody {
  std::string name;
  StrList capabilities;
  // Left out when empty: the runner registers without metadata, and the coordinator keeps a
  // worker's stored metadata when none (or none with keys) is sent.
  JSONMap metadata;
  // The runner process registering, kept across its restarts; left out by older runners.
  std::string instance;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("name", &RegisterBody::name),
        json::field("capabilities", &RegisterBody::capabilities),
        json::field_omitempty("metadata", &RegisterBody::metadata),
        json::field_omitempty("instance", &RegisterBody::instance),
    };
  }
};

// POST /workers/{id}/heartbeat: the worker's new status word.
struct HeartbeatBody {
  std::string status;

  static constexpr auto json_fields() {
    return std::tuple{json::field("status", &HeartbeatBody::status)};
  }
};

// POST /endpoints/{id}/available.
struct AvailabilityBody {
  bool available = false;

  static constexpr auto json_fields() {
    return std::tuple{json::field("available", &AvailabilityBody::available)};
  }
};

// POST /tasks/{id}/complete: the task's result (a result text or a reference to one). A runner
// names the worker that ran the task, so a report that arrives after the claim moved on is refused;
// people, the board and older runners name none.
struct CompleteBody {
  std::string result_ref;
  std::string worker;

  static constexpr auto json_fields() {
    return std::tuple{json::field("resultRef", &CompleteBody::result_ref),
                      json::field_omitempty("worker", &CompleteBody::worker)};
  }
};

// POST /tasks/{id}/fail (the worker as in CompleteBody).
struct FailBody {
  std::string reason;
  std::string worker;

  static constexpr auto json_fields() {
    return std::tuple{json::field("reason", &FailBody::reason),
                      json::field_omitempty("worker", &FailBody::worker)};
  }
};

// POST /tasks/{id}/project: the project the task moves to.
struct ProjectBody {
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{json::field("project", &ProjectBody::project)};
  }
};

// POST /tasks/{id}/claim: the name a person takes a queued task under.
struct ClaimBody {
  std::string worker;

  static constexpr auto json_fields() {
    return std::tuple{json::field("worker", &ClaimBody::worker)};
  }
};

// POST /tasks/{id}/review: "approve" or "reject".
struct VerdictBody {
  std::string verdict;

  static constexpr auto json_fields() {
    return std::tuple{json::field("verdict", &VerdictBody::verdict)};
  }
};

// POST /tasks/{id}/land; the body is optional and nothing is merged without a branch.
struct LandBody {
  std::string branch;
  std::string base;  // "main" when empty

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("branch", &LandBody::branch),
        json::field("base", &LandBody::base),
    };
  }
};

// The answer of a land.
struct LandAnswer {
  std::string result;
  std::string merged;  // the merged change's web address; "" when no merge happened

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("result", &LandAnswer::result),
        json::field("merged", &LandAnswer::merged),
    };
  }
};

// POST /accounts.
struct CreateAccountBody {
  std::string username;
  std::string password;
  std::string display_name;
  std::string role;
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("username", &CreateAccountBody::username),
        json::field("password", &CreateAccountBody::password),
        json::field("displayName", &CreateAccountBody::display_name),
        json::field("role", &CreateAccountBody::role),
        json::field("project", &CreateAccountBody::project),
    };
  }
};

// POST /tokens.
struct CreateTokenBody {
  std::string name;
  std::string role;
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("name", &CreateTokenBody::name),
        json::field("role", &CreateTokenBody::role),
        json::field("project", &CreateTokenBody::project),
    };
  }
};

// The only answer that ever carries a token's secret: it is shown once and never again.
struct CreateTokenAnswer {
  std::string id;
  std::string secret;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &CreateTokenAnswer::id),
        json::field("secret", &CreateTokenAnswer::secret),
    };
  }
};

// GET /runner/version: what the runner channel offers.
struct RunnerVersionAnswer {
  std::string version;  // a version line, or a short digest when the build is unknown
  std::string sha256;   // lower-case hexadecimal digest of the offered executable

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("version", &RunnerVersionAnswer::version),
        json::field("sha256", &RunnerVersionAnswer::sha256),
    };
  }
};

}  // namespace ludra::records
