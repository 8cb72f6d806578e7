// Diagnostics: the coordinator's metadata-only entries as a table, or exported to a plain-text
// file an operator can hand to support.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/timefmt.h"
#include "cli/commands.h"

namespace ludra::cli {

namespace {

// Shortens s to its first keep characters plus "..." once it is longer than max. With max 8 and
// keep 5, a 12-character id becomes 5 characters and the dots, 8 in all, so a column never grows
// past max when keep is max minus 3.
std::string Cut(const std::string& s, size_t max, size_t keep) {
  return s.size() > max ? s.substr(0, keep) + "..." : s;
}

// Uses stat, which follows symbolic links, so a link to a directory counts as a directory.
bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a dangling symbolic link still counts as present.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Renders a Unix timestamp in local time with a strftime layout, using a 64-byte buffer.
std::string TimeText(int64_t ts, const char* layout) {
  std::tm tm = timefmt::local_tm(ts);
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

Status DiagList(App& app, Args args) {
  FlagSet flags("diag list");
  flags.add_string("level", "", "filter by level (info|warn|error)");
  flags.add_string("task", "", "filter by task id");
  flags.add_int("limit", 50, "max entries");
  flags.add_duration("since", std::chrono::nanoseconds(0),
                     "only entries newer than this (e.g. 24h)");
  ParseOptions(app, flags, args);
  // Zero asks the coordinator for no lower bound. A --since of 24h becomes the current time minus
  // 86400 seconds.
  int64_t since = 0;
  if (auto d = flags.get_duration("since"); d.count() > 0) {
    since = static_cast<int64_t>(std::time(nullptr)) -
            std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
  auto entries = app.client.ListDiag(app.stop, flags.get_string("level"), flags.get_string("task"),
                                     since, flags.get_int("limit"));
  if (!entries) return fail(entries.error());
  // Tab-separated columns for PrintTable. Every coordinator-supplied cell goes through
  // fmt::visible; only the locally formatted time does not.
  std::string table = "TIME\tLEVEL\tEVENT\tTASK\tWORKER\tSTAGE\tDETAIL\n";
  for (const records::DiagEntry& e : *entries) {
    table += TimeText(e.ts, "%m-%d %H:%M:%S") + "\t" + fmt::visible(e.level) + "\t" +
             fmt::visible(e.event) + "\t" + fmt::visible(Cut(e.task_id, 8, 5)) + "\t" +
             fmt::visible(e.worker) + "\t" + fmt::visible(e.stage) + "\t" +
             fmt::visible(Cut(e.detail, 60, 57)) + "\n";
  }
  if (auto st = PrintTable(app, table); !st) return st;
  // The header is still printed for an empty result, followed by this note.
  if (entries->empty()) app.out << "(no diagnostics)\n";
  return {};
}

}  // namespace

// Falls back to the current directory when no home directory is known. Desktop and Documents are
// chosen only if they exist as directories.
std::string DiagExportDir() {
  auto home = fs::home_dir();
  if (!home || home->empty()) return ".";
  for (const char* sub : {"Desktop", "Documents"}) {
    std::string p = path::join(*home, sub);
    if (IsDir(p)) return p;
  }
  return *home;
}

namespace {

Status DiagExport(App& app, Args args) {
  FlagSet flags("diag export");
  flags.add_int("limit", 5000, "max entries to export");
  flags.add_string("out", "", "output directory (default: Desktop, else Documents, else home)");
  ParseOptions(app, flags, args);
  // Exports every level and every task with no time bound, capped only by --limit, which defaults
  // to 5000.
  auto entries = app.client.ListDiag(app.stop, "", "", 0, flags.get_int("limit"));
  if (!entries) return fail(entries.error());
  const std::string dir =
      flags.get_string("out").empty() ? DiagExportDir() : flags.get_string("out");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // One file per day by default. A second export on the same day adds hours, minutes and seconds
  // to the name instead of taking the first name.
  std::string file = path::join(dir, "ludra-diag-" + TimeText(now, "%Y-%m-%d") + ".log");
  if (Exists(file))
    file = path::join(dir, "ludra-diag-" + TimeText(now, "%Y-%m-%d_%H%M%S") + ".log");
  std::string text = "LudraVarn diagnostic log \u2014 exported " + timefmt::rfc1123_local(now) +
                     "\nMetadata only: no task content, prompts, diffs, or file data \u2014 safe "
                     "to share for support.\n" +
                     std::to_string(entries->size()) + " entries (newest first).\n\n";
  // One line per entry, with fields written as received. The level is padded to 5 columns and the
  // event to 16 so the lines align.
  for (const records::DiagEntry& e : *entries) {
    text += Printf(
        "%s [%-5s] %-16s task=%s type=%s proj=%s worker=%s model=%s stage=%s dur=%lldms "
        "tok=%lld/%lld %s %s\n",
        timefmt::local_datetime(e.ts).c_str(), e.level.c_str(), e.event.c_str(), e.task_id.c_str(),
        e.task_type.c_str(), e.project.c_str(), e.worker.c_str(), e.model.c_str(), e.stage.c_str(),
        static_cast<long long>(e.dur_ms), static_cast<long long>(e.tokens_in),
        static_cast<long long>(e.tokens_out), e.err_class.c_str(), e.detail.c_str());
  }
  // Written with mode 0644 only after the whole text is built, so a failed listing leaves no file
  // behind.
  if (auto st = fs::write_file(file, text, 0644); !st)
    return fail(wrap("write export", st.error()));
  app.out << "wrote " << entries->size() << " diagnostics to " << file << "\n";
  return {};
}

}  // namespace

Status RunDiag(App& app, Args args) {
  // A bare diag, or one whose first argument is an option, is treated as list, so diag --level
  // error works without the subcommand word.
  if (args.empty() || args[0].starts_with("-")) return DiagList(app, args);
  if (args[0] == "list") return DiagList(app, args.subspan(1));
  if (args[0] == "export") return DiagExport(app, args.subspan(1));
  return fail(Errc::bad_input,
              "unknown diag subcommand " + fmt::quote(args[0]) + " (want list|export)");
}

}  // namespace ludra::cli
