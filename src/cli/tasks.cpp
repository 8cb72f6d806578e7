// The task and board commands: submit a task, complete one by hand, move tasks between projects,
// land an approved change, and list the board.
#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errno_text.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/utf8.h"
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

// The board's table, kept as its rows' texts in pieces of bounded size and written out aligned
// line by line, as the column aligner writes it, without the whole table in memory twice over.
// Cells holding a byte the aligner gives a meaning (tabs, line and page breaks, its escape byte)
// send the whole table through the aligner itself.
class BoardTable {
 public:
  static constexpr size_t kColumns = 4;  // aligned; the brief follows the last tab unpadded

  void AddRow(std::initializer_list<std::string_view> cells) {
    std::string row;
    size_t k = 0;
    for (std::string_view cell : cells) {
      if (cell.find_first_of(kSpecial) != std::string_view::npos) plain_ = false;
      if (k < kColumns) widths_[k] = std::max(widths_[k], Runes(cell));
      row.append(cell).push_back(++k < cells.size() ? '\t' : '\n');
    }
    if (pieces_.empty() || pieces_.back().size() + row.size() > kPiece) {
      pieces_.emplace_back().reserve(kPiece);
    }
    pieces_.back().append(row);
  }

  void Clear() {
    pieces_.clear();
    widths_ = {};
    plain_ = true;
  }

  Status Print(App& app) const {
    if (!plain_) {
      std::string text;
      for (const std::string& piece : pieces_) text += piece;
      return PrintTable(app, text);
    }
    errno = 0;
    std::string out;
    for (const std::string& piece : pieces_) {
      std::string_view rest = piece;
      while (!rest.empty()) {
        size_t end = rest.find('\n');
        WriteLine(out, rest.substr(0, end));
        rest.remove_prefix(end + 1);
      }
      app.out << out;
      out.clear();
    }
    app.out.flush();
    if (!app.out) {
      return fail(Errc::other, "write /dev/stdout: " + errno_text(errno != 0 ? errno : EIO));
    }
    return {};
  }

 private:
  static constexpr std::string_view kSpecial = "\t\n\v\f\xff";
  static constexpr size_t kPiece = 1 << 20;
  static constexpr size_t kPadding = 2;

  // What the aligner counts as the cell's width.
  static size_t Runes(std::string_view cell) {
    for (char c : cell) {
      if (static_cast<unsigned char>(c) >= 0x80) return utf8::rune_count(cell);
    }
    return cell.size();
  }

  void WriteLine(std::string& out, std::string_view line) const {
    for (size_t k = 0; k < kColumns; ++k) {
      size_t tab = line.find('\t');
      std::string_view cell = line.substr(0, tab);
      out.append(cell);
      out.append(widths_[k] + kPadding - Runes(cell), ' ');
      line.remove_prefix(tab + 1);
    }
    out.append(line).push_back('\n');
  }

  std::vector<std::string> pieces_;
  std::array<size_t, kColumns> widths_{};
  bool plain_ = true;
};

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
  app.out << fmt::visible(*id) << "\n";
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
                              records::CompleteBody{flags.get_string("note"), {}}, nullptr, 204);
  if (!st) return st;
  app.out << "task " << id << " done\n";
  return {};
}

Status RunTaskProject(App& app, Args whole) {
  const std::vector<std::string> words = PlainWords(app, "task project", whole);
  const Args args = words;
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
  app.out << "landed " << id << "\n" << fmt::visible(landed->result, fmt::Lines::keep) << "\n";
  if (!landed->merged.empty()) {
    app.out << "merged via forge: " << fmt::visible(landed->merged) << "\n";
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
  BoardTable table;
  auto header = [&] { table.AddRow({"ID", "PRI", "TYPE", "STATUS", "BRIEF"}); };
  header();
  auto st = app.client.ForEachTask(
      app.stop, flags.get_string("status"), project,
      [&](records::Task&& t) {
        // Shown, never obeyed: a brief or id from a tracker may hold terminal controls.
        table.AddRow({fmt::visible(t.id), std::to_string(t.priority), fmt::visible(t.type),
                      fmt::visible(t.status), fmt::visible(BoardBrief(t.brief))});
      },
      [&] {
        table.Clear();
        header();
      });
  if (!st) return fail(st.error());
  return table.Print(app);
}

}  // namespace ludra::cli
