// Bug and feature reports, and the code forge settings through which the coordinator mirrors
// reports as issues and merges landed branches.
#include <string>
#include <vector>

#include "base/fmt.h"
#include "cli/commands.h"
#include "cli/config.h"

namespace ludra::cli {

namespace {

// Report titles longer than this are cut in the list, keeping room for the ellipsis.
constexpr size_t kTitleMax = 50;

// Body of the report status request, sent as an object with a single "status" key.
struct StatusBody {
  std::string status;
  static constexpr auto json_fields() {
    return std::tuple{json::field("status", &StatusBody::status)};
  }
};

// A member of a free-form answer as a generic print would show it; "<nil>" when it is absent.
std::string Member(const JSONObject& obj, const std::string& key) {
  // Absent keys and JSON null both print as "<nil>", so the two cannot be told apart in the
  // output.
  auto it = obj.find(key);
  if (it == obj.end() || it->second.is_null()) return "<nil>";
  const json::Value& v = it->second;
  if (v.is_string()) return fmt::visible(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Every number is read as a double, so an integer above 2^53 can print with lost precision.
  if (v.is_number()) return fmt::g(v.get<double>());
  // Arrays and objects fall through to their JSON text, which still goes through fmt::visible like
  // strings do.
  return fmt::visible(v.dump());
}

bool Configured(const JSONObject& obj) {
  auto it = obj.find("configured");
  // Only a real JSON boolean true counts; a string "true" or the number 1 reads as not configured.
  return it != obj.end() && it->second.is_boolean() && it->second.get<bool>();
}

Status FileReport(App& app, const std::string& kind, Args args) {
  FlagSet flags("report " + kind);
  flags.add_string("body", "", "details (steps to reproduce / description)");
  // The default comes from LoadConfig at flag setup, so the config is read even when --project is
  // given.
  flags.add_string("project", LoadConfig().project, "project this report belongs to");
  const std::string title = ParseWithLeadingValue(app, flags, args);
  // An empty title is refused before any request is sent.
  if (title.empty()) {
    return fail(Errc::bad_input,
                "title required: ludra report " + kind + " \"<title>\" [--body ...]");
  }
  records::Report report;
  report.kind = kind;
  report.title = title;
  report.body = flags.get_string("body");
  report.project = flags.get_string("project");
  auto id = app.client.CreateReport(app.stop, report);
  if (!id) return fail(id.error());
  // The id comes from the coordinator, so it is printed through fmt::visible like other answer
  // text.
  app.out << "filed " << kind << " report " << fmt::visible(*id) << "\n";
  return {};
}

Status ForgeDefault(App& app, Args args) {
  // With no words at all, "forge default" behaves like "forge default show".
  if (args.empty() || args[0] == "show") {
    JSONObject answer;
    if (auto st = app.client.DoJSON(app.stop, "GET", "/integrations/forge/default", nullptr,
                                    &answer, 200);
        !st) {
      return st;
    }
    // An unconfigured default is reported as a message with a success status, not as an error.
    if (!Configured(answer)) {
      app.out << "no default forge configured\n";
      return {};
    }
    // The owner is printed twice, the second time to show how a new project name is joined to it
    // to form a repo path.
    app.out << "default forge: " << Member(answer, "provider") << " @ "
            << Member(answer, "serverUrl") << " (owner " << Member(answer, "owner")
            << ") \u2014 new projects map to " << Member(answer, "owner") << "/<project>\n";
    return {};
  }
  if (args[0] != "set") {
    return fail(Errc::bad_input,
                "usage: ludra forge default <set --server URL --owner O --token T [--provider P] "
                "| show>");
  }
  FlagSet flags("forge default set");
  flags.add_string("provider", "forgejo", "forge provider: forgejo|gitea|github|gitlab");
  flags.add_string("server", "", "forge base URL (required)");
  flags.add_string("owner", "", "org/user that owns the repos (required)");
  flags.add_string("token", "", "access token with issues:write scope (required)");
  // Flags are parsed from the words after "set" only.
  ParseOptions(app, flags, args.subspan(1));
  // These references point into the flag set's storage; the token is read again at each use and
  // never bound or printed.
  const std::string &provider = flags.get_string("provider"), &server = flags.get_string("server"),
                    &owner = flags.get_string("owner");
  // The provider is not checked here; it keeps "forgejo" unless --provider replaces it.
  if (server.empty() || owner.empty() || flags.get_string("token").empty()) {
    return fail(Errc::bad_input, "--server, --owner and --token are required");
  }
  if (auto st =
          app.client.SetForgeDefault(app.stop, provider, server, owner, flags.get_string("token"));
      !st) {
    return st;
  }
  app.out << "default forge set -> " << provider << " @ " << server << " (owner " << owner << ")\n";
  return {};
}

}  // namespace

Status RunReport(App& app, Args args) {
  if (args.empty()) {
    return fail(Errc::bad_input,
                "usage: ludra report <bug|feature> \"<title>\" [--body ...] | report status <id> "
                "<open|triaged|done|wontfix>");
  }
  if (args[0] == "bug" || args[0] == "feature") return FileReport(app, args[0], args.subspan(1));
  if (args[0] == "status") {
    // Only the first two plain words are used: the id and the new status; further words are
    // ignored.
    const std::vector<std::string> words = PlainWords(app, "report status", args.subspan(1));
    if (words.size() < 2) {
      return fail(Errc::bad_input, "usage: ludra report status <id> <open|triaged|done|wontfix>");
    }
    // The id goes through PathSegment before it enters the URL; the status word is sent unchecked,
    // leaving its validity to the coordinator, which must answer 200.
    if (auto st =
            app.client.DoJSON(app.stop, "POST", "/reports/" + PathSegment(words[0]) + "/status",
                              StatusBody{words[1]}, nullptr, 200);
        !st) {
      return st;
    }
    app.out << "report " << words[0] << " -> " << words[1] << "\n";
    return {};
  }
  return fail(Errc::bad_input,
              "unknown report subcommand " + fmt::quote(args[0]) + " (want bug|feature|status)");
}

// Lists reports with optional filters and prints them as a tab-separated table whose first row is
// the header.
Status RunReports(App& app, Args args) {
  FlagSet flags("reports");
  flags.add_string("kind", "", "filter: bug|feature");
  flags.add_string("status", "", "filter: open|triaged|done|wontfix");
  flags.add_string("project", "", "filter by project");
  ParseOptions(app, flags, args);
  static constexpr std::string_view kHeader = "ID\tKIND\tSTATUS\tREPORTER\tTITLE\n";
  std::string table(kHeader);
  // Called once per report; the rvalue lets each row be consumed as it is scanned.
  auto add = [&table](records::Report&& r) {
    // Shown, never obeyed: any user files reports, and the title may hold terminal controls.
    table.append(fmt::visible(r.id)).append("\t").append(fmt::visible(r.kind)).append("\t");
    table.append(fmt::visible(r.status)).append("\t").append(fmt::visible(r.reporter)) += '\t';
    // Cut by bytes: a 60-byte title keeps its first 47 bytes and then the ellipsis, while a title
    // of exactly 50 bytes is shown whole.
    if (r.title.size() > kTitleMax) {
      table.append(fmt::visible(std::string_view(r.title).substr(0, kTitleMax - 3)))
          .append("\u2026");
    } else {
      table.append(fmt::visible(r.title));
    }
    table += '\n';
  };
  // The callbacks add a row, reset the table to the header alone (dropping rows gathered so far),
  // name the five Report members to scan, and reserve the header size plus the count n that the
  // client passes.
  if (auto st = app.client.ListReports(
          app.stop, flags.get_string("kind"), flags.get_string("status"),
          flags.get_string("project"),
          {add, [&table] { table = kHeader; },
           scan::Fields<&records::Report::id, &records::Report::kind, &records::Report::status,
                        &records::Report::reporter, &records::Report::title>(),
           [&table](size_t n) { table.reserve(kHeader.size() + n); }});
      !st) {
    return st;
  }
  return PrintTable(app, table);
}

Status RunGitHub(App& app, Args args) {
  if (args.empty()) {
    return fail(Errc::bad_input,
                "usage: ludra github <set --repo owner/name --token <t> [--project P] | show "
                "[--project P]>");
  }
  if (args[0] == "set") {
    FlagSet flags("github set");
    flags.add_string("repo", "", "owner/name of the GitHub repo");
    flags.add_string("token", "", "PAT with issues:write scope");
    // The project is not checked, so it is whatever the config holds when --project is omitted.
    flags.add_string("project", LoadConfig().project, "project to attach the integration to");
    ParseOptions(app, flags, args.subspan(1));
    const std::string &repo = flags.get_string("repo"), &project = flags.get_string("project");
    // Only the repo and the token are required here.
    if (repo.empty() || flags.get_string("token").empty()) {
      return fail(Errc::bad_input, "--repo and --token are required");
    }
    if (auto st = app.client.SetGitHub(app.stop, project, repo, flags.get_string("token")); !st) {
      return st;
    }
    app.out << "github integration set for project " << fmt::quote(project) << " -> " << repo
            << "\n";
    return {};
  }
  if (args[0] == "show") {
    FlagSet flags("github show");
    flags.add_string("project", LoadConfig().project, "project");
    ParseOptions(app, flags, args.subspan(1));
    auto answer = app.client.GetGitHub(app.stop, flags.get_string("project"));
    if (!answer) return fail(answer.error());
    // Without a true "configured" only the project is shown, as "<nil>" if the answer has none.
    if (Configured(*answer)) {
      app.out << "project " << Member(*answer, "project") << ": repo " << Member(*answer, "repo")
              << "\n";
    } else {
      app.out << "project " << Member(*answer, "project") << ": no GitHub integration\n";
    }
    return {};
  }
  return fail(Errc::bad_input,
              "unknown github subcommand " + fmt::quote(args[0]) + " (want set|show)");
}

Status RunForge(App& app, Args args) {
  if (args.empty()) {
    return fail(Errc::bad_input,
                "usage: ludra forge <set ... | show [--project P] | rm [--project P] | default "
                "set|show>");
  }
  const std::string& sub = args[0];
  // "default" is matched first and hands on the remaining words, so its own set/show subcommands
  // never reach the per-project branches below.
  if (sub == "default") return ForgeDefault(app, args.subspan(1));
  if (sub == "set") {
    FlagSet flags("forge set");
    flags.add_string("repo", "", "owner/name of the repo");
    flags.add_string("token", "", "access token with issues:write scope");
    flags.add_string("provider", "forgejo", "forge provider: forgejo|gitea|github|gitlab");
    // The help text documents an empty server as meaning github.com; this code passes the value on
    // unchanged.
    flags.add_string("server", "",
                     "forge base URL, e.g. https://forge.example.com (empty = github.com)");
    flags.add_string("project", LoadConfig().project, "project to attach the integration to");
    ParseOptions(app, flags, args.subspan(1));
    const std::string &repo = flags.get_string("repo"), &project = flags.get_string("project"),
                      &provider = flags.get_string("provider"),
                      &server = flags.get_string("server");
    // Provider and server are passed on unchecked; only the repo and the token must be non-empty.
    if (repo.empty() || flags.get_string("token").empty()) {
      return fail(Errc::bad_input, "--repo and --token are required");
    }
    if (auto st = app.client.SetForge(app.stop, project, provider, server, repo,
                                      flags.get_string("token"));
        !st) {
      return st;
    }
    app.out << "forge integration set for project " << fmt::quote(project) << " -> " << provider
            << " " << repo << " (" << server << ")\n";
    return {};
  }
  if (sub == "show") {
    FlagSet flags("forge show");
    flags.add_string("project", LoadConfig().project, "project");
    ParseOptions(app, flags, args.subspan(1));
    auto answer = app.client.GetForge(app.stop, flags.get_string("project"));
    if (!answer) return fail(answer.error());
    if (Configured(*answer)) {
      app.out << "project " << Member(*answer, "project") << ": " << Member(*answer, "provider")
              << " " << Member(*answer, "repo") << " @ " << Member(*answer, "serverUrl") << "\n";
    } else {
      app.out << "project " << Member(*answer, "project") << ": no forge integration\n";
    }
    return {};
  }
  // Removal is sent at once, with no confirmation, for the configured project unless --project is
  // given.
  if (sub == "rm") {
    FlagSet flags("forge rm");
    flags.add_string("project", LoadConfig().project, "project whose forge integration to remove");
    ParseOptions(app, flags, args.subspan(1));
    const std::string& project = flags.get_string("project");
    // The success line is printed only after DeleteForge reports success.
    if (auto st = app.client.DeleteForge(app.stop, project); !st) return st;
    app.out << "removed forge integration for project " << fmt::quote(project) << "\n";
    return {};
  }
  return fail(Errc::bad_input, "unknown forge subcommand " + fmt::quote(sub) + " (want set|show)");
}

}  // namespace ludra::cli
