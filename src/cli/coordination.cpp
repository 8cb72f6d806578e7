// Coordination between sessions: path claims, facts, the job registry, projects and the current
// project, the project's protocol text, and database backups.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "cli/client_wire.h"
#include "cli/commands.h"
#include "cli/config.h"

namespace ludra::cli {

namespace {

// Body for POST /projects in RunProjectUse; it holds just the project name.
struct NameBody {
  std::string name;
  static constexpr auto json_fields() { return std::tuple{json::field("name", &NameBody::name)}; }
};

}  // namespace

// Each argument that is not "--note" or "--branch" is a path. Those two take the next argument as
// their value, and the last one given wins. For example, "a --note x b" gives paths a and b with
// note "x". The session check comes before the empty-path check, so with no session that error is
// the one reported.
Status RunClaim(App& app, Args args) {
  std::vector<std::string> paths;
  std::string note, branch;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--note" || args[i] == "--branch") {
      if (i + 1 >= args.size()) return fail(Errc::bad_input, "missing value for " + args[i]);
      (args[i] == "--note" ? note : branch) = args[i + 1];
      ++i;
      continue;
    }
    paths.push_back(args[i]);
  }
  const CLIConfig cfg = LoadConfig();
  if (cfg.worker.empty()) return NoSession();
  if (paths.empty()) return fail(Errc::bad_input, "at least one path is required");
  // Overlaps only produce a warning and are never refused. Each path in another worker's claim in
  // this project that matches a requested path prints a warning, and the claim is created anyway.
  // Claims held by this session's own worker are skipped.
  auto claims = app.client.ListClaims(app.stop, cfg.project);
  if (!claims) return fail(claims.error());
  for (const records::Claim& c : *claims) {
    if (c.worker == cfg.worker) continue;
    for (const std::string& p : c.paths) {
      if (std::find(paths.begin(), paths.end(), p) != paths.end()) {
        app.out << "warning: " << p << " already claimed by " << fmt::visible(c.worker) << "\n";
      }
    }
  }
  records::Claim claim;
  claim.project = cfg.project;
  claim.worker = cfg.worker;
  claim.paths = paths;
  claim.branch = branch;
  claim.note = note;
  auto id = app.client.CreateClaim(app.stop, claim);
  if (!id) return fail(id.error());
  // The count is of the paths as given, duplicates included.
  app.out << "claimed " << paths.size() << " path(s) in " << cfg.project << " (id "
          << fmt::visible(*id) << ")\n";
  return {};
}

Status RunClaims(App& app, Args args) {
  // "--all" anywhere in the arguments drops the project filter by passing "" to ListClaims.
  bool all = std::find(args.begin(), args.end(), "--all") != args.end();
  static constexpr std::string_view kHeader = "ID\tWORKER\tPATHS\tBRANCH\tNOTE\n";
  std::string table(kHeader);
  // Takes the claim by rvalue, so its paths can be turned into their visible forms in place before
  // they are joined with commas.
  auto add = [&table](records::Claim&& c) {
    table.append(fmt::visible(c.id)).append("\t").append(fmt::visible(c.worker)).append("\t");
    for (std::string& p : c.paths) p = fmt::visible(p);
    AppendJoined(table, c.paths, ",");
    table.append("\t").append(fmt::visible(c.branch)).append("\t").append(fmt::visible(c.note)) +=
        '\n';
  };
  using C = records::Claim;
  const uint64_t uses = scan::Fields<&C::id, &C::worker, &C::paths, &C::branch, &C::note>();
  // The second callback resets the table to just its header, dropping any rows added so far. The
  // fourth callback reserves the header size plus n bytes. uses names the five fields that add
  // reads.
  if (auto st = app.client.ListClaims(app.stop, all ? "" : LoadConfig().project,
                                      {add, [&table] { table = kHeader; }, uses,
                                       [&table](size_t n) { table.reserve(kHeader.size() + n); }});
      !st) {
    return st;
  }
  return PrintTable(app, table);
}

Status RunUnclaim(App& app, Args args) {
  // Only the first plain word is used, as the claim id. The session's worker is sent with it as
  // the "worker" query.
  const std::vector<std::string> words = PlainWords(app, "unclaim", args);
  if (words.empty()) return fail(Errc::bad_input, "usage: ludra unclaim <id>");
  const CLIConfig cfg = LoadConfig();
  if (cfg.worker.empty()) return NoSession();
  if (auto st = app.client.ReleaseClaim(app.stop, words[0], cfg.worker); !st) return st;
  app.out << "released " << words[0] << "\n";
  return {};
}

Status RunFactSet(App& app, Args args) {
  // The key is a word; the value is text and may begin with "-".
  (void)PlainWords(app, "fact set", args.first(1));
  // A leading "--" is dropped, so the key and value are the next two arguments. Any words after
  // the value are ignored.
  if (args[0] == "--") args = args.subspan(1);
  if (args.size() < 2) return fail(Errc::bad_input, "usage: ludra fact set <key> <value>");
  if (auto st = app.client.SetFact(app.stop, LoadConfig().project, args[0], args[1]); !st) {
    return st;
  }
  app.out << "set " << args[0] << "\n";
  return {};
}

Status RunFactGet(App& app, Args args) {
  const std::vector<std::string> words = PlainWords(app, "fact get", args);
  if (words.empty()) return fail(Errc::bad_input, "usage: ludra fact get <key>");
  auto value = app.client.GetFact(app.stop, LoadConfig().project, words[0]);
  if (!value) return fail(value.error());
  // Anyone of the project may have set it: shown whole, never obeyed.
  app.out << fmt::visible(*value, fmt::Lines::keep) << "\n";
  return {};
}

Status RunFacts(App& app, Args args) {
  (void)PlainWords(app, "facts", args);
  // Each row is added with a key span from byte 0 to the visible key's length, so KeyedRows knows
  // which part of the row is the key. row is one buffer reused for every fact.
  KeyedRows rows("KEY\tVALUE\tUPDATED\n");
  std::string row;
  auto add = [&](records::Fact&& f) {
    std::string key = fmt::visible(f.key);
    row.assign(key)
        .append("\t")
        .append(fmt::visible(f.value))
        .append("\t")
        .append(Ago(f.updated)) += '\n';
    rows.Add(row, 0, key.size());
  };
  using F = records::Fact;
  const uint64_t uses = scan::Fields<&F::key, &F::value, &F::updated>();
  if (auto st = app.client.ListFacts(
          app.stop, LoadConfig().project,
          {add, [&] { rows.Clear(); }, uses, [&](size_t n) { rows.Reserve(n); }});
      !st) {
    return st;
  }
  // An empty list prints "(no facts)" instead of a bare header.
  if (rows.size() == 0) {
    app.out << "(no facts)\n";
    return {};
  }
  return PrintTable(app, std::move(rows).Table());
}

Status RunBackup(App& app, Args args) {
  (void)PlainWords(app, "backup", args);
  auto path = app.client.Backup(app.stop);
  if (!path) return fail(path.error());
  app.out << "backup written: " << fmt::visible(*path) << "\n";
  return {};
}

Status RunJobs(App& app, Args args) {
  FlagSet flags("jobs");
  flags.add_string("host", "", "filter by host");
  flags.add_bool("all", false, "list across all projects");
  ParseOptions(app, flags, args);
  KeyedRows rows("NAME\tHOST\tSCHEDULE\tSTATUS\tUPDATED\tRECIPE\n");
  std::string row;
  auto add = [&](records::Job&& j) {
    std::string name = fmt::visible(j.name);
    row.assign(name).append("\t").append(fmt::visible(j.host)).append("\t");
    row.append(fmt::visible(j.schedule)).append("\t").append(fmt::visible(j.status));
    row.append("\t").append(Ago(j.updated)).append("\t").append(fmt::visible(j.recipe)) += '\n';
    rows.Add(row, 0, name.size());
  };
  using J = records::Job;
  const uint64_t uses =
      scan::Fields<&J::name, &J::host, &J::schedule, &J::status, &J::updated, &J::recipe>();
  // An empty --host is left out of the query, and --all passes "" so no project filter is sent
  // either.
  if (auto st = app.client.ListJobs(
          app.stop, flags.get_string("host"), flags.get_bool("all") ? "" : LoadConfig().project,
          {add, [&] { rows.Clear(); }, uses, [&](size_t n) { rows.Reserve(n); }});
      !st) {
    return st;
  }
  if (rows.size() == 0) {
    app.out << "(no jobs)\n";
    return {};
  }
  return PrintTable(app, std::move(rows).Table());
}

Status RunJobSet(App& app, Args args) {
  FlagSet flags("job set");
  flags.add_string("name", "", "job name (required, unique)");
  flags.add_string("host", "", "host that owns the job");
  flags.add_string("schedule", "", "schedule (e.g. @hourly, cron expr)");
  flags.add_string("recipe", "", "how to recreate the job");
  flags.add_string("status", "", "status (e.g. running, stopped)");
  ParseOptions(app, flags, args);
  // Only --name is required. Every other field may be empty and is sent that way, with the project
  // taken from the config.
  if (flags.get_string("name").empty()) return fail(Errc::bad_input, "--name is required");
  records::Job job;
  job.name = flags.get_string("name");
  job.project = LoadConfig().project;
  job.host = flags.get_string("host");
  job.schedule = flags.get_string("schedule");
  job.recipe = flags.get_string("recipe");
  job.status = flags.get_string("status");
  // Posts straight through DoJSON and expects a 204, so a failure carries no prefix.
  if (auto st = app.client.DoJSON(app.stop, "POST", "/jobs", job, nullptr, 204); !st) return st;
  app.out << "set job " << job.name << "\n";
  return {};
}

Status RunJobRm(App& app, Args args) {
  const std::vector<std::string> words = PlainWords(app, "job rm", args);
  if (words.empty()) return fail(Errc::bad_input, "usage: ludra job rm <name>");
  if (auto st = app.client.DeleteJob(app.stop, words[0]); !st) return st;
  app.out << "removed job " << words[0] << "\n";
  return {};
}

Status RunProjects(App& app, Args args) {
  (void)PlainWords(app, "projects", args);
  auto projects = app.client.ListProjects(app.stop);
  if (!projects) return fail(projects.error());
  // Sorting by name makes the output order independent of the answer's order. "*" marks the
  // config's current project, and every other line gets a space so the names line up.
  std::sort(projects->begin(), projects->end(),
            [](const records::Project& a, const records::Project& b) { return a.name < b.name; });
  const std::string current = LoadConfig().project;
  for (const records::Project& p : *projects) {
    app.out << (p.name == current ? "*" : " ") << " " << fmt::visible(p.name) << "\n";
  }
  return {};
}

Status RunProjectUse(App& app, Args args) {
  // The coordinator is told about the name first, and the config is only rewritten once that
  // succeeds, so a failed request leaves the current project unchanged. The saved coordinator and
  // token are the values LoadConfig returned, so any that came from the environment are written
  // into the file too.
  const std::string& name = args[0];
  if (auto st = app.client.DoJSON(app.stop, "POST", "/projects", NameBody{name}, nullptr, 204);
      !st) {
    return st;
  }
  const CLIConfig cfg = LoadConfig();
  if (auto st = SaveCLIConfigFull(cfg.coordinator, cfg.token, cfg.worker, name); !st) {
    return fail(wrap("save config", st.error()));
  }
  app.out << "now on project " << name << "\n";
  return {};
}

Status RunProtocol(App& app, Args args) {
  (void)PlainWords(app, "protocol", args);
  const std::string project = LoadConfig().project;
  auto text = app.client.GetProtocol(app.stop, project);
  if (!text) return fail(text.error());
  // An empty text counts as no protocol, and a hint is printed instead.
  if (text->empty()) {
    app.out << "(no protocol set for project " << fmt::quote(project)
            << " \u2014 set one with: ludra protocol set <file>)\n";
  } else {
    // Any user of the project may have written it: shown whole, never obeyed.
    app.out << fmt::visible(*text, fmt::Lines::keep) << "\n";
  }
  return {};
}

Status RunProtocolSet(App& app, Args args) {
  std::string content;
  // "-" reads all of standard input up to its end. Only a bad stream is treated as a read failure.
  if (args[0] == "-") {
    content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return fail(Errc::other, "read protocol: read /dev/stdin failed");
  } else {
    auto text = fs::read_file(args[0]);
    if (!text) return fail(wrap("read protocol", text.error()));
    content = std::move(*text);
  }
  const std::string project = LoadConfig().project;
  if (auto st = app.client.SetProtocol(app.stop, project, content); !st) return st;
  // The size is the byte count of the content as read.
  app.out << "protocol set for project " << fmt::quote(project) << " (" << content.size()
          << " bytes)\n";
  return {};
}

}  // namespace ludra::cli
