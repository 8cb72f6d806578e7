// The personal board: the page of one person's tasks, the queue and their messages, served at
// "/my" and as the web app's start page "/app", and the claim its "Take" button sends.
#include <ctemplate/template.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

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

constexpr std::string_view kBoardRows = "my_rows.html";

Status AddTaskRow(PageRows& rows, const char* section, const records::Task& task) {
  return rows.Add(
      section,
      [&](Dict& row) {
        row.SetValue("ID", shortID(task.id));
        row.SetValue("TASK_ID", Text(task.id));
        row.SetIntValue("PRIORITY", static_cast<long>(task.priority));
        row.SetValue("TYPE", Text(task.type));
        row.SetValue("PROJECT", Text(task.project));
      },
      task.brief);
}

// The two states a board's own tasks are in.
constexpr std::string_view kOwnStates[] = {"claimed", "in_progress"};

size_t MessageBytes(const records::Message& m) {
  return sizeof(m) + m.id.size() + m.project.size() + m.sender.size() + m.recipient.size() +
         m.body.size() + m.kind.size();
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
  auto workers = s.ListWorkers();
  if (!workers) return writeError(w, 500, workers.error().message);
  std::map<std::string, std::string, std::less<>> worker_names;
  for (const records::Worker& worker : *workers) worker_names[worker.id] = worker.name;

  // The counts head their lists: they are read first, the rows only as the page goes out.
  auto each_own = [&](const std::function<Status(const records::Task&)>& each) -> Status {
    for (std::string_view state : kOwnStates) {
      auto st = ForEachTask(r, {std::string(state), "", ""}, [&](const records::Task& task) {
        return Own(task, name, worker_names) ? each(task) : Status{};
      });
      if (!st) return st;
    }
    return {};
  };
  size_t mine = 0;
  if (auto st = each_own([&](const records::Task&) -> Status {
        ++mine;
        return {};
      });
      !st) {
    return writeError(w, 500, st.error().message);
  }
  auto counts = s.CountTasksByStatus();
  if (!counts) return writeError(w, 500, counts.error().message);
  auto queued_count = counts->find("queued");
  const int64_t queued = queued_count == counts->end() ? 0 : queued_count->second;
  struct MessageCounts {
    int64_t all = 0, unacked = 0;
  } messages;
  if (!name.empty()) {
    auto st = s.ForEachInboxPage(
        "", name, false,
        ChargedRows<records::Message>(r, MessageBytes, [&](const records::Message& m) -> Status {
          ++messages.all;
          if (!m.acked) ++messages.unacked;
          return {};
        }));
    if (!st) return writeError(w, 500, st.error().message);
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
  dict.SetIntValue("MESSAGE_ROWS", static_cast<long>(messages.all));
  if (messages.all == 0) dict.ShowSection("NO_MESSAGES");
  if (messages.unacked > 0) {
    dict.SetIntValue("UNACKED", static_cast<long>(messages.unacked));
    dict.ShowSection("HAS_NEW");
  }
  if (name.empty()) {
    // Without a board no list is shown: the page has no marks.
    return SendListedPage(w, kBoardTemplate, dict, kBoardRows, {});
  }
  const int64_t now = store::unixNow();
  const PageList lists[] = {
      {"MINE_LIST",
       [&](PageRows& rows) {
         return each_own([&](const records::Task& task) { return AddTaskRow(rows, "MINE", task); });
       }},
      {"QUEUED_LIST",
       [&](PageRows& rows) {
         return ForEachTask(r, {"queued", "", ""}, [&](const records::Task& task) {
           return AddTaskRow(rows, "QUEUED", task);
         });
       }},
      {"MESSAGE_LIST",
       [&](PageRows& rows) {
         return s.ForEachInboxPage(
             "", name, false,
             ChargedRows<records::Message>(r, MessageBytes, [&](const records::Message& m) {
               return rows.Add(
                   "MESSAGES",
                   [&](Dict& row) {
                     row.SetValue("WHEN", ago(m.ts, now));
                     row.SetValue("FROM", Text(m.sender));
                     row.SetValue("TO", Text(m.recipient));
                     if (!m.acked) row.ShowSection("UNACKED_ROW");
                   },
                   m.body);
             }));
       }},
  };
  SendListedPage(w, kBoardTemplate, dict, kBoardRows, lists);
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
