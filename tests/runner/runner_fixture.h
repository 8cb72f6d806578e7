// Shared pieces of the runner's tests: captured log lines, and a recording fake coordinator that
// answers the routes a runner calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"
#include "records/task.h"
#include "runner/config.h"
#include "runner/runner.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace ludra::runner::testing {

// Every log line written while the object lives (without the date).
class LogCapture {
 public:
  LogCapture() {
    log::set_output_for_test([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
      std::string_view msg = line.size() >= 20 ? line.substr(20) : line;
      if (msg.ends_with('\n')) msg.remove_suffix(1);
      lines_.emplace_back(msg);
    });
  }
  ~LogCapture() { log::set_output_for_test(nullptr); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Answers the runner's routes the way the coordinator does, hands out queued tasks on /next and
// records every request. FakeHttp::on() routes set through http() take precedence.
class FakeCoordinator {
 public:
  FakeCoordinator() {
    net::global_init();
    http_.otherwise([this](const fakes::RecordedRequest& r) { return Answer(r); });
  }

  std::string url() const { return http_.url(); }
  fakes::FakeHttp& http() { return http_; }

  void Queue(records::Task t) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(t));
  }

  // The requests whose method matches and whose path starts with prefix.
  std::vector<fakes::RecordedRequest> Requests(std::string_view method,
                                               std::string_view prefix) const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : http_.requests()) {
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Bodies(std::string_view method, std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& r : Requests(method, prefix)) out.push_back(r.body);
    return out;
  }
  size_t Count(std::string_view method, std::string_view prefix) const {
    return Requests(method, prefix).size();
  }
  // The request paths in order, as "METHOD PATH".
  std::vector<std::string> Trace() const {
    std::vector<std::string> out;
    for (auto& r : http_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

 private:
  fakes::ScriptedResponse Answer(const fakes::RecordedRequest& r) {
    auto json = [](int status, std::string body) {
      fakes::ScriptedResponse s;
      s.status = status;
      s.content_type = "application/json";
      s.body = std::move(body);
      return s;
    };
    auto empty = [](int status) {
      fakes::ScriptedResponse s;
      s.status = status;
      return s;
    };
    if (r.method == "POST" && r.path == "/workers/register") {
      return json(200, R"({"id":"w-1","name":"x","status":"idle"})");
    }
    if (r.method == "POST" && r.path == "/endpoints") {
      return json(200, "{\"id\":\"ep-" + std::to_string(++endpoints_) + "\"}");
    }
    if (r.method == "GET" && r.path == "/tasks") return json(200, "null");
    if (r.method == "GET" && r.path == "/next") {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return empty(204);
      records::Task t = std::move(tasks_.front());
      tasks_.pop_front();
      t.status = "claimed";
      return json(200, json::encode(t));
    }
    if (r.method == "POST" && (r.path.ends_with("/available") || r.path.ends_with("/heartbeat") ||
                               r.path.ends_with("/complete") || r.path.ends_with("/fail") ||
                               r.path == "/ledger" || r.path == "/diag")) {
      return empty(204);
    }
    return empty(404);
  }

  fakes::FakeHttp http_;
  std::mutex mu_;
  std::deque<records::Task> tasks_;
  std::atomic<int> endpoints_{0};
};

inline records::Task MakeTask(std::string id, std::string type = "",
                              std::vector<std::string> caps = {},
                              std::vector<std::string> refs = {}, std::string brief = "do it") {
  records::Task t;
  t.id = std::move(id);
  t.brief = std::move(brief);
  t.type = std::move(type);
  t.priority = 2;
  t.required_caps = records::StrList(std::move(caps));
  t.context_refs = records::StrList(std::move(refs));
  t.project = "default";
  return t;
}

// A runner configuration for tests: one Ollama endpoint at ollama_url (none when empty), a
// one-second poll, no self-update.
inline Config TestConfig(const std::string& coordinator, const std::string& ollama_url) {
  Config c;
  c.coordinator = coordinator;
  c.token = "tok";
  c.name = "lab";
  c.poll_interval_sec = 1;
  c.heartbeat_interval_sec = 30;
  c.update_check_interval_sec = -1;
  c.frontier_ref_in_per_mtok = 3;
  c.frontier_ref_out_per_mtok = 15;
  if (!ollama_url.empty()) {
    c.endpoints.push_back(EndpointConfig{"ollama", ollama_url, "qwen", "", 2, 0.5, 1.5, 0});
  }
  return c;
}

// Options that keep a test away from the machine: a fixed accelerator and host name.
inline RunnerOptions TestOptions() {
  RunnerOptions o;
  o.accel = AccelInfo{"cpu", 64ull << 30, 32ull << 30};
  o.hostname = []() -> Result<std::string> { return std::string("Lab-Box"); };
  o.spool_dir = "";  // reports in memory; the spool's own tests give it a folder
  return o;
}

}  // namespace ludra::runner::testing
