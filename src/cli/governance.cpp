// Governance settings: a project's monthly budget, its local-only policy, its land policy, and
// the fleet's frontier mode. The coordinator enforces them; these commands send and show them.
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/text.h"
#include "cli/commands.h"

namespace ludra::cli {

namespace {

// Spells a flag value for the confirmation messages.
std::string Bool(bool b) { return b ? "true" : "false"; }

// The subcommand (first argument, "show" without one) and its option set "<command> <sub>" with
// --project defaulting to the literal "default".
struct Sub {
  // word is declared before flags, so it is initialised first and the option set's name can be
  // built from it. An option given before the subcommand, such as --project x, becomes the word
  // and is rejected as unknown.
  Sub(std::string_view command, Args args)
      : word(args.empty() ? "show" : args[0]),
        flags(std::string(command) + " " + word),
        rest(args.empty() ? args : args.subspan(1)) {
    // Registered for every subcommand. Each command adds its set-only options before parsing.
    flags.add_string("project", "default", "project");
  }
  std::string word;
  FlagSet flags;
  Args rest;
};

Status Unknown(std::string_view command, const std::string& word) {
  return fail(Errc::bad_input, "unknown " + std::string(command) + " subcommand " +
                                   fmt::quote(word) + " (want show|set|rm)");
}

// Returns an empty string for all-whitespace input, such as a blank piece between two commas.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Prints the mode the coordinator reports. The second line, indented under the value, appears only
// for off, on and auto.
void PrintMode(App& app, const std::string& mode) {
  app.out << "frontier: " << fmt::visible(mode) << "\n";
  std::string_view desc;
  if (mode == "off") desc = "paused \u2014 no frontier (paid) tasks are dispatched";
  if (mode == "on") desc = "on \u2014 frontier tasks dispatch whenever a frontier worker is free";
  if (mode == "auto")
    desc = "auto \u2014 frontier tasks dispatch only when queued (idle = no spend)";
  if (!desc.empty()) app.out << "          " << desc << "\n";
}

}  // namespace

Status RunBudget(App& app, Args args) {
  Sub sub("budget", args);
  // The set options are registered only for set, so show and rm parse without them.
  if (sub.word == "set") {
    sub.flags.add_float("limit", 0, "monthly spend limit in USD (required)");
    sub.flags.add_int("alert-pct", 80, "alert when spend crosses this % of the limit");
    sub.flags.add_bool("hard-stop", false, "block new frontier-cost work once the limit is hit");
  } else if (sub.word != "show" && sub.word != "rm") {
    return Unknown("budget", sub.word);
  }
  ParseOptions(app, sub.flags, sub.rest);
  const std::string& project = sub.flags.get_string("project");
  if (sub.word == "set") {
    const double limit = sub.flags.get_float("limit");
    // --limit defaults to 0, so this check also makes it required.
    if (limit <= 0) return fail(Errc::bad_input, "--limit must be > 0");
    const int64_t pct = sub.flags.get_int("alert-pct");
    const bool hard = sub.flags.get_bool("hard-stop");
    // Coordinator errors are returned as they are, without a wrap.
    if (auto st = app.client.SetBudget(app.stop, project, limit, pct, hard); !st) return st;
    // E.g. limit 250, alert 80 and no hard stop print $250.00/mo (alert 80%, hard-stop=false).
    app.out << "budget set: project " << fmt::quote(project) << " \u2192 "
            << Printf("$%.2f/mo (alert %lld%%, hard-stop=", limit, static_cast<long long>(pct))
            << Bool(hard) << ")\n";
    return {};
  }
  if (sub.word == "rm") {
    if (auto st = app.client.DeleteBudget(app.stop, project); !st) return st;
    app.out << "budget removed for project " << fmt::quote(project) << "\n";
    return {};
  }
  auto b = app.client.GetBudget(app.stop, project);
  if (!b) return fail(b.error());
  // An unconfigured budget is a normal answer, shown with a hint instead of figures.
  if (!b->configured) {
    app.out << "budget: none set for project " << fmt::quote(project)
            << "\n        set one: ludra budget set --limit <usd> [--alert-pct 80] [--hard-stop]\n";
    return {};
  }
  app.out << "budget (" << fmt::visible(b->project) << ")\n"
          << Printf("  monthly limit: $%.2f\n", b->monthly_limit)
          << Printf("  spent MTD:     $%.2f  (%.0f%% used)\n", b->spent_mtd, b->pct_used)
          << "  alert at:      " << b->alert_pct << "%\n"
          << "  enforcement:   " << (b->hard_stop ? "HARD-STOP at limit" : "alert only") << "\n";
  return {};
}

Status RunPolicy(App& app, Args args) {
  Sub sub("policy", args);
  if (sub.word == "set") {
    // Defaults to true, so policy set without the option pins the project to local models.
    sub.flags.add_bool("local-only", true, "pin the project to local models (no frontier/cloud)");
  } else if (sub.word != "show" && sub.word != "rm") {
    return Unknown("policy", sub.word);
  }
  ParseOptions(app, sub.flags, sub.rest);
  const std::string& project = sub.flags.get_string("project");
  if (sub.word == "set") {
    const bool local = sub.flags.get_bool("local-only");
    if (auto st = app.client.SetPolicy(app.stop, project, local); !st) return st;
    app.out << "policy set: project " << fmt::quote(project) << " local-only=" << Bool(local)
            << "\n";
    return {};
  }
  if (sub.word == "rm") {
    if (auto st = app.client.DeletePolicy(app.stop, project); !st) return st;
    app.out << "policy removed for project " << fmt::quote(project) << "\n";
    return {};
  }
  // Show prints whatever the coordinator returns. Unlike budget and land-policy, there is no
  // unconfigured case here.
  auto p = app.client.GetPolicy(app.stop, project);
  if (!p) return fail(p.error());
  app.out << "policy (" << project << ")\n  data egress: "
          << (p->local_only ? "LOCAL-ONLY (frontier/cloud blocked)"
                            : "standard (frontier permitted)")
          << "\n";
  return {};
}

Status RunLandPolicy(App& app, Args args) {
  Sub sub("land-policy", args);
  if (sub.word == "set") {
    sub.flags.add_int("min-approvers", 1, "distinct approvals required before land");
    sub.flags.add_string("landers", "",
                         "comma list of principal names or roles allowed to land ('' = any admin)");
  } else if (sub.word != "show" && sub.word != "rm") {
    return Unknown("land-policy", sub.word);
  }
  ParseOptions(app, sub.flags, sub.rest);
  const std::string& project = sub.flags.get_string("project");
  if (sub.word == "set") {
    records::StrList landers;
    // Each comma piece is trimmed and blanks are dropped: " ops , ,release" gives ops and release.
    // An empty --landers gives an empty list.
    for (const std::string& piece : SplitList(sub.flags.get_string("landers"))) {
      std::string t = Trim(piece);
      if (!t.empty()) landers.push_back(t);
    }
    const int64_t min = sub.flags.get_int("min-approvers");
    if (auto st = app.client.SetLandPolicy(app.stop, project, min, landers); !st) return st;
    std::string list = "[";
    // The confirmation lists landers space-separated in brackets, e.g. [ops release]. Show
    // separates them with commas instead.
    for (size_t i = 0; i < landers.size(); ++i) list += (i > 0 ? " " : "") + landers[i];
    app.out << "land-policy set: project " << fmt::quote(project) << " \u2192 " << min
            << " approver(s), landers=" << list << "]\n";
    return {};
  }
  if (sub.word == "rm") {
    if (auto st = app.client.DeleteLandPolicy(app.stop, project); !st) return st;
    app.out << "land-policy removed for project " << fmt::quote(project) << "\n";
    return {};
  }
  auto p = app.client.GetLandPolicy(app.stop, project);
  if (!p) return fail(p.error());
  if (!p->configured) {
    app.out << "land-policy: none for project " << fmt::quote(project)
            << " (default: 1 approver, any admin may land)\n";
    return {};
  }
  std::string landers;
  // An empty list from the coordinator is shown as any admin.
  for (size_t i = 0; i < p->allowed_landers.size(); ++i) {
    landers += (i > 0 ? ", " : "") + p->allowed_landers[i];
  }
  app.out << "land-policy (" << fmt::visible(p->project)
          << ")\n  min approvers: " << p->min_approvers
          << "\n  may land:      " << (landers.empty() ? "any admin" : fmt::visible(landers))
          << "\n";
  return {};
}

Status RunFrontier(App& app, Args whole) {
  const std::vector<std::string> words = PlainWords(app, "frontier", whole);
  const Args args = words;
  // No word means status, which reads the mode from the coordinator each time.
  const std::string word = args.empty() ? "status" : args[0];
  if (word == "status") {
    auto mode = app.client.GetFrontier(app.stop);
    if (!mode) return fail(mode.error());
    PrintMode(app, *mode);
    return {};
  }
  if (word == "on" || word == "off" || word == "auto") {
    // The mode printed is the one the coordinator returns, not the word typed.
    auto mode = app.client.SetFrontier(app.stop, word);
    if (!mode) return fail(mode.error());
    PrintMode(app, *mode);
    return {};
  }
  return fail(Errc::bad_input,
              "unknown frontier subcommand " + fmt::quote(word) + " (want status|off|on|auto)");
}

}  // namespace ludra::cli
