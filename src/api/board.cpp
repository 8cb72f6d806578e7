// The personal board: the page of one person's tasks, the queue and their messages, served at
// "/my" and as the web app's start page "/app", and the claim its "Take" button sends.
#include <ctemplate/template.h>

#include <map>
#include <string>

#include "api/handler.h"
#include "api/pages.h"
#include "api/respond.h"
#include "base/text.h"
#include "net/framing.h"
#include "records/auth.h"
#include "records/wire.h"
#include "store/store.h"

namespace ludra::api {

namespace {

constexpr std::string_view kBoardTemplate = "my.html";

using Dict = ctemplate::TemplateDictionary;

ctemplate::TemplateString Text(std::string_view s) {
  return ctemplate::TemplateString(s.data(), s.size());
}

void AddTaskRow(Dict& dict, const char* section, const records::Task& task) {
  Dict* row = dict.AddSectionDictionary(section);
  row->SetValue("ID", shortID(task.id));
  row->SetValue("TASK_ID", Text(task.id));
  row->SetIntValue("PRIORITY", static_cast<long>(task.priority));
  row->SetValue("TYPE", Text(task.type));
  row->SetValue("PROJECT", Text(task.project));
  row->SetValue("BRIEF", Text(task.brief));
}

// Whether a task is worked by the board's name: assigned to the name itself (a claim from the
// page) or to a registered worker of that name (a runner's claim). Exact comparisons.
bool Own(const records::Task& task, const std::string& name,
         const std::map<std::string, std::string, std::less<>>& worker_names) {
  if (task.status != "claimed" && task.status != "in_progress") return false;
  if (task.assigned_worker.empty() || name.empty()) return false;
  if (task.assigned_worker == name) return true;
  auto it = worker_names.find(task.assigned_worker);
  return it != worker_names.end() && it->second == name;
}

void Render(net::ResponseWriter& w, const Dict& dict) {
  std::string page;
  if (!ExpandWebTemplate(kBoardTemplate, dict, page)) {
    return writeError(w, 500, "template: my: cannot be rendered");
  }
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  net::deny_framing(w.headers());
  w.set_status(200);
  (void)w.write(page);
}

}  // namespace

void SignInPage(const Settings& cfg, net::ResponseWriter& w) {
  Dict dict("my");
  dict.SetIntValue("EXPIRES", 0);
  dict.ShowSection("NEED_LOGIN");
  if (cfg.allow_signup) dict.ShowSection("SIGNUP");
  Render(w, dict);
}

void myView(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  records::Principal p = PrincipalFrom(r);
  std::string name;
  if (cfg.auth) {
    if (p.name.empty()) return SignInPage(cfg, w);
    name = p.name;
  } else {
    name = std::string(text::trim_space(r.query("worker")));
  }

  Dict dict("my");
  store::Store& s = store(r);
  auto tasks = s.ListTasks({});
  if (!tasks) return writeError(w, 500, tasks.error().message);
  auto workers = s.ListWorkers();
  if (!workers) return writeError(w, 500, workers.error().message);
  std::map<std::string, std::string, std::less<>> worker_names;
  for (const records::Worker& worker : *workers) worker_names[worker.id] = worker.name;

  size_t mine = 0, queued = 0;
  for (const records::Task& task : *tasks) {
    if (Own(task, name, worker_names)) {
      ++mine;
      AddTaskRow(dict, "MINE", task);
    } else if (task.status == "queued") {
      ++queued;
      AddTaskRow(dict, "QUEUED", task);
    }
  }

  json::List<records::Message> messages;
  if (!name.empty()) {
    auto inbox = s.Inbox("", name, false);
    if (!inbox) return writeError(w, 500, inbox.error().message);
    messages = std::move(*inbox);
  }
  int64_t now = store::unixNow();
  long unacked = 0;
  for (const records::Message& m : messages) {
    Dict* row = dict.AddSectionDictionary("MESSAGES");
    row->SetValue("WHEN", ago(m.ts, now));
    row->SetValue("FROM", Text(m.sender));
    row->SetValue("TO", Text(m.recipient));
    row->SetValue("BODY", Text(m.body));
    if (!m.acked) {
      ++unacked;
      row->ShowSection("UNACKED_ROW");
    }
  }

  dict.SetValue("WORKER", Text(name));
  dict.SetIntValue("EXPIRES", static_cast<long>(p.expires));
  if (!name.empty()) {
    dict.ShowSection("HAS_NAME");
    if (cfg.auth) dict.ShowSection("LOGOUT");
    dict.ShowSection("BOARD");
  } else {
    dict.ShowSection("ASK_NAME");
  }
  dict.SetIntValue("MINE_ROWS", static_cast<long>(mine));
  if (mine == 0) dict.ShowSection("NO_MINE");
  dict.SetIntValue("QUEUED_ROWS", static_cast<long>(queued));
  if (queued == 0) dict.ShowSection("NO_QUEUED");
  dict.SetIntValue("MESSAGE_ROWS", static_cast<long>(messages.size()));
  if (messages.empty()) dict.ShowSection("NO_MESSAGES");
  if (unacked > 0) {
    dict.SetIntValue("UNACKED", unacked);
    dict.ShowSection("HAS_NEW");
  }
  Render(w, dict);
}

void claimTask(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  records::ClaimBody body;
  if (auto st = readJSON(r, body); !st) return writeError(w, 400, st.error().message);
  if (text::trim_space(body.worker).empty()) return writeError(w, 400, "worker is required");
  // With authentication a person takes work only under their own name or a worker they
  // registered. A runner claims for the
  // workers and reviewers it runs, whose names are not its token's, and an administrator may hand
  // work to anyone. The name is stored exactly as sent.
  bool person = false;
  if (cfg.auth) {
    records::Principal p = PrincipalFrom(r);
    if (!records::RoleAtLeast(p.role, "runner")) {
      auto may = MayActAs(cfg, r, body.worker);
      if (!may) return writeError(w, 500, may.error().message);
      if (!*may) return writeError(w, 403, "forbidden: can only claim as " + p.name);
    }
    // A person (a session of any role, or a user's token) takes plain tasks only: a pipeline's
    // task held by someone who may not finish it stalls the pipeline.
    person = !p.account.empty() || !records::RoleAtLeast(p.role, "runner");
  }
  Status claimed = store(r).ClaimTaskAs(PathValue(r, "id"), body.worker, person);
  if (!claimed && claimed.error().code == Errc::forbidden) {
    return writeError(w, 403, claimed.error().message);
  }
  writeNoContentOr404(w, claimed);
}

}  // namespace ludra::api
