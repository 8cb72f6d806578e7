// The task and board commands: submit a task, complete one by hand, move tasks between projects,
// land an approved change, and list the board.
#include <string>
#include <tuple>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "records/task.h"
#include "records/wire.h"

namespace ludra::cli {

namespace {

// Briefs longer than this are cut on the board; the cut keeps room for "...".
constexpr size_t kBoardBriefMax = 40;

std::string BoardBrief(const std::string& brief) {
  if (brief.size() <= kBoardBriefMax) return brief;
  return fmt::cut_bytes_raw(brief, kBoardBriefMax - 3, "...");
}

}  // namespace

Status RunTaskAdd(App& app, Args args) {
  FlagSet flags("task add");
  flags.add_string("type", "", "task type (freeform label)");
  flags.add_int("priority", 3, "priority 1 (top) .. 4");
  flags.add_string("pipeline", "",
                   "pipeline template: draft-review, execute-review, plan-execute (decompose into "
                   "subtasks, each reviewed+landed), or plan-execute-shared (subtasks on one "
                   "branch, single review+land)");
  flags.add_string("caps", "", "comma-separated required capabilities");
  flags.add_string("files", "", "comma-separated context files/refs");
  flags.add_string("project", LoadConfig().project, "project this task belongs to");

  // The brief may stand before the options, where the parser would otherwise stop at it; an
  // empty first word is no brief, but a word left over after the options is taken as it is.
  std::string brief;
  if (!args.empty() && !args[0].starts_with("-")) {
    brief = args[0];
    ParseOptions(app, flags, args.subspan(1));
  } else {
    ParseOptions(app, flags, args);
  }
  if (brief.empty()) {
    if (flags.args().empty()) {
      return fail(Errc::bad_input, "brief is required: ludra task add \"<brief>\" [flags]");
    }
    brief = flags.arg(0);
  }

  records::Task task;
  task.brief = brief;
  task.type = flags.get_string("type");
  task.priority = flags.get_int("priority");
  task.required_caps = SplitList(flags.get_string("caps"));
  task.pipeline = flags.get_string("pipeline");
  task.context_refs = SplitList(flags.get_string("files"));
  task.project = flags.get_string("project");
  // Lists the command sets nothing in still go out as [], never null.
  task.deps = records::StrList::Empty();
  auto id = app.client.CreateTask(app.stop, task);
  if (!id) return fail(id.error());
  app.out << *id << "\n";
  return {};
}

Status RunTaskDone(App& app, Args args) {
  FlagSet flags("task done");
  flags.add_string("note", "done", "result note");
  std::string id;
  if (!args.empty() && !args[0].starts_with("-")) {
    id = args[0];
    args = args.subspan(1);
  }
  ParseOptions(app, flags, args);
  if (id.empty()) return fail(Errc::bad_input, "task id is required: ludra task done <id>");
  // One path segment whatever the id holds, so a typed id can never reach another route.
  auto st = app.client.DoJSON(app.stop, "POST", "/tasks/" + PathSegment(id) + "/complete",
                              records::CompleteBody{flags.get_string("note")}, nullptr, 204);
  if (!st) return st;
  app.out << "task " << id << " done\n";
  return {};
}

Status RunTaskProject(App& app, Args args) {
  if (args.size() < 2) return fail(Errc::bad_input, "usage: ludra task project <id...> <project>");
  const std::string& project = args.back();
  for (const std::string& id : args.first(args.size() - 1)) {
    if (auto st = app.client.SetTaskProject(app.stop, id, project); !st) {
      return fail(wrap("retag task " + id, st.error()));
    }
    app.out << "task " << id << " -> project " << project << "\n";
  }
  return {};
}

Status RunLand(App& app, Args args) {
  if (args.empty()) {
    return fail(Errc::bad_input, "usage: ludra land <task-id> [--branch co/host/id --base main]");
  }
  FlagSet flags("land");
  flags.add_string("branch", "",
                   "branch to auto-merge into the project's forge (create+merge a PR)");
  flags.add_string("base", "main", "base branch to merge into");
  const std::string& id = args[0];
  ParseOptions(app, flags, args.subspan(1));
  const std::string& branch = flags.get_string("branch");
  auto landed = app.client.LandTask(app.stop, id, branch, flags.get_string("base"));
  if (!landed) return fail(landed.error());
  app.out << "landed " << id << "\n" << landed->result << "\n";
  if (!landed->merged.empty()) {
    app.out << "merged via forge: " << landed->merged << "\n";
  } else if (!branch.empty()) {
    app.out << "(forge auto-merge did not complete \u2014 see coordinator logs; is " << branch
            << " pushed to the forge?)\n";
  }
  return {};
}

Status RunBoard(App& app, Args args) {
  FlagSet flags("board");
  flags.add_string("status", "", "filter by status");
  flags.add_string("project", LoadConfig().project, "project to show");
  flags.add_bool("all", false, "show tasks across all projects");
  ParseOptions(app, flags, args);
  const std::string project = flags.get_bool("all") ? "" : flags.get_string("project");
  // Only the rows are kept: a board of any size is never held whole as tasks.
  constexpr std::string_view kHeader = "ID\tPRI\tTYPE\tSTATUS\tBRIEF\n";
  std::string table(kHeader);
  auto st = app.client.ForEachTask(
      app.stop, flags.get_string("status"), project,
      [&](records::Task&& t) {
        table.append(t.id).append("\t").append(std::to_string(t.priority)).append("\t");
        table.append(t.type).append("\t").append(t.status).append("\t");
        table.append(BoardBrief(t.brief)).append("\n");
      },
      [&] { table = kHeader; });
  if (!st) return fail(st.error());
  return PrintTable(app, table);
}

}  // namespace ludra::cli
