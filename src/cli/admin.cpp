// Administration: API tokens, accounts, the audit log and its chain, costs, and the lists of
// workers, endpoints and model capability scores.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "records/auth.h"

namespace ludra::cli {

namespace {

Status TokenCreate(App& app, Args args) {
  FlagSet flags("token create");
  flags.add_string("role", "user", "role: user|runner|admin");
  flags.add_string("name", "", "human label for the token");
  flags.add_string("project", "", "restrict to a project (blank = all)");
  ParseOptions(app, flags, args);
  auto tok = app.client.CreateToken(app.stop, flags.get_string("name"), flags.get_string("role"),
                                    flags.get_string("project"));
  if (!tok) return fail(tok.error());
  app.out << "id:     " << fmt::visible(tok->id) << "\nrole:   " << flags.get_string("role")
          << "\nsecret: " << fmt::visible(tok->secret)
          << "\n\nStore the secret now \u2014 it is not shown again.\n";
  return {};
}

Status TokenList(App& app) {
  auto tokens = app.client.ListTokens(app.stop);
  if (!tokens) return fail(tokens.error());
  std::string table = "ID\tNAME\tROLE\tPROJECT\tREVOKED\n";
  for (const records::TokenInfo& t : *tokens) {
    table += fmt::visible(t.id) + "\t" + fmt::visible(t.name) + "\t" + fmt::visible(t.role) + "\t" +
             (t.project.empty() ? "*" : fmt::visible(t.project)) + "\t" +
             (t.revoked ? "true" : "false") + "\n";
  }
  return PrintTable(app, table);
}

// The account whose username equals name ignoring case.
Result<records::Account> FindAccount(App& app, const std::string& name) {
  auto accounts = app.client.ListAccounts(app.stop);
  if (!accounts) return fail(accounts.error());
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const records::Account& a : *accounts) {
    if (lower(a.username) == lower(name)) return a;
  }
  return fail(Errc::not_found, "no account " + fmt::quote(name));
}

Status AccountList(App& app) {
  auto accounts = app.client.ListAccounts(app.stop);
  if (!accounts) return fail(accounts.error());
  if (accounts->empty()) {
    app.out << "(no accounts)\n";
    return {};
  }
  std::sort(accounts->begin(), accounts->end(),
            [](const auto& a, const auto& b) { return a.username < b.username; });
  for (const records::Account& a : *accounts) {
    app.out << "  " << fmt::pad_right(fmt::visible(a.username), 20) << " "
            << fmt::pad_right(fmt::visible(a.role), 7) << " "
            << fmt::pad_right(a.disabled ? "disabled" : "active", 8) << " "
            << fmt::visible(a.display_name) << "\n";
  }
  return {};
}

Status AccountCreate(App& app, Args args) {
  constexpr std::string_view kUsage =
      "usage: ludra account create <username> --password <pw> [--role user] [--name ..] "
      "[--project ..]";
  FlagSet flags("account create");
  flags.add_string("role", "user", "role: user|runner|admin");
  flags.add_string("name", "", "display name");
  flags.add_string("project", "", "project scope (empty = all)");
  flags.add_string("password", "", "initial password (min 8 chars)");
  std::string username;
  if (!args.empty() && !args[0].starts_with("-")) {
    username = args[0];
    ParseOptions(app, flags, args.subspan(1));
    if (!flags.args().empty()) return fail(Errc::bad_input, std::string(kUsage));
  } else {
    ParseOptions(app, flags, args);
    if (flags.args().size() != 1) return fail(Errc::bad_input, std::string(kUsage));
    username = flags.arg(0);
  }
  if (flags.get_string("password").empty()) {
    return fail(Errc::bad_input, "--password is required (min 8 chars)");
  }
  auto acct = app.client.CreateAccount(app.stop, username, flags.get_string("password"),
                                       flags.get_string("name"), flags.get_string("role"),
                                       flags.get_string("project"));
  if (!acct) return fail(acct.error());
  app.out << "created account " << fmt::visible(acct->username) << " (role "
          << fmt::visible(acct->role) << ")\n";
  return {};
}

}  // namespace

Status RunToken(App& app, Args args) {
  if (args.empty()) return fail(Errc::bad_input, "usage: ludra token <create|ls|revoke> ...");
  if (args[0] == "create") return TokenCreate(app, args.subspan(1));
  if (args[0] == "ls") {
    (void)PlainWords(app, "token ls", args.subspan(1));
    return TokenList(app);
  }
  if (args[0] == "revoke") {
    const std::vector<std::string> ids = PlainWords(app, "token revoke", args.subspan(1));
    if (ids.empty()) return fail(Errc::bad_input, "usage: ludra token revoke <id>");
    if (auto st = app.client.RevokeToken(app.stop, ids[0]); !st) return st;
    app.out << "revoked " << ids[0] << "\n";
    return {};
  }
  return fail(Errc::bad_input,
              "unknown token subcommand " + fmt::quote(args[0]) + " (want create|ls|revoke)");
}

Status RunAccount(App& app, Args args) {
  if (args.empty()) return AccountList(app);
  const std::string& sub = args[0];
  if (sub == "create") return AccountCreate(app, args.subspan(1));
  const std::vector<std::string> words = PlainWords(app, "account " + sub, args.subspan(1));
  const Args rest = words;
  if (sub == "ls" || sub == "list") return AccountList(app);
  if (sub == "disable" || sub == "enable") {
    if (rest.size() != 1) {
      return fail(Errc::bad_input, "usage: ludra account <disable|enable> <username>");
    }
    auto acct = FindAccount(app, rest[0]);
    if (!acct) return fail(acct.error());
    if (auto st = app.client.SetAccountDisabled(app.stop, acct->id, sub == "disable"); !st) {
      return st;
    }
    app.out << (sub == "disable" ? "disabled" : "enabled") << " " << rest[0] << "\n";
    return {};
  }
  if (sub == "rm" || sub == "delete") {
    if (rest.size() != 1) return fail(Errc::bad_input, "usage: ludra account rm <username>");
    auto acct = FindAccount(app, rest[0]);
    if (!acct) return fail(acct.error());
    if (auto st = app.client.DeleteAccount(app.stop, acct->id); !st) return st;
    app.out << "permanently deleted " << rest[0] << "\n";
    return {};
  }
  if (sub == "role") {
    if (rest.size() != 2) {
      return fail(Errc::bad_input, "usage: ludra account role <username> <user|runner|admin>");
    }
    auto acct = FindAccount(app, rest[0]);
    if (!acct) return fail(acct.error());
    if (auto st = app.client.SetAccountRole(app.stop, acct->id, rest[1]); !st) return st;
    app.out << rest[0] << " is now " << rest[1] << "\n";
    return {};
  }
  return fail(Errc::bad_input,
              "usage: ludra account <create <username> --password <pw> | ls | disable <u> | "
              "enable <u> | role <u> <role> | rm <u>>");
}

Status RunAudit(App& app, Args args) {
  if (!args.empty() && args[0] == "verify") {
    (void)PlainWords(app, "audit verify", args.subspan(1));
    auto v = app.client.AuditVerify(app.stop);
    if (!v) return fail(v.error());
    if (v->ok) {
      app.out << "audit chain intact \u2014 " << v->entries << " entries verified";
      if (v->legacy > 0) app.out << " (" << v->legacy << " legacy pre-chaining rows skipped)";
      app.out << "\n";
      return {};
    }
    // The failing row is counted in entries; the ones before it verified.
    const int64_t before = v->entries > 0 ? v->entries - 1 : 0;
    app.out << "\u26a0 AUDIT TAMPERING DETECTED \u2014 chain breaks at entry id " << v->broken_at
            << " (" << before << " verified before it)\n";
    // A broken chain must fail scripts and monitors that only look at the exit status.
    return fail(Errc::other, "audit chain broken at entry id " + std::to_string(v->broken_at));
  }
  FlagSet flags("audit");
  flags.add_int("limit", 50, "how many recent entries to show");
  ParseOptions(app, flags, args);
  auto entries = app.client.ListAudit(app.stop, flags.get_int("limit"));
  if (!entries) return fail(entries.error());
  if (entries->empty()) {
    app.out << "(no audit entries)\n";
    return {};
  }
  for (const records::AuditEntry& e : *entries) {
    app.out << "  " << timefmt::local_datetime(e.ts) << "  "
            << fmt::pad_right(fmt::visible(e.actor), 16) << " "
            << fmt::pad_right(fmt::visible(e.action), 6) << " "
            << fmt::pad_right(fmt::visible(e.target), 28) << " -> " << e.status << "\n";
  }
  return {};
}

Status RunCost(App& app, Args args) {
  FlagSet flags("cost");
  flags.add_int("since", 0, "only count ledger rows at/after this Unix timestamp");
  ParseOptions(app, flags, args);
  auto cost = app.client.Cost(app.stop, flags.get_int("since"));
  if (!cost) return fail(cost.error());
  app.out << Printf("frontier avoided: $%.4f\nfrontier spent:   $%.4f\n", cost->frontier_avoided,
                    cost->frontier_spent);
  for (const records::DayCost& d : cost->by_day) {
    app.out << Printf("  %s  avoided $%.4f  spent $%.4f\n", fmt::visible(d.day).c_str(), d.avoided,
                      d.spent);
  }
  return {};
}

Status RunWorkers(App& app, Args args) {
  FlagSet flags("workers");
  ParseOptions(app, flags, args);
  KeyedRows rows("ID\tNAME\tSTATUS\tCAPS\n");
  std::string row;
  auto add = [&](records::Worker&& w) {
    // Shown, never obeyed: a runner names its worker and capabilities itself.
    std::string id = fmt::visible(w.id);
    std::string name = fmt::visible(w.name);
    row.assign(id).append("\t").append(name).append("\t").append(fmt::visible(w.status)) += '\t';
    std::string caps;
    AppendJoined(caps, w.capabilities, ", ");
    row.append(fmt::visible(caps)) += '\n';
    rows.Add(row, id.size() + 1, name.size());
  };
  using W = records::Worker;
  const uint64_t uses = scan::Fields<&W::id, &W::name, &W::status, &W::capabilities>();
  if (auto st = app.client.ListWorkers(
          app.stop, {add, [&] { rows.Clear(); }, uses, [&](size_t n) { rows.Reserve(n); }});
      !st) {
    return st;
  }
  return PrintTable(app, std::move(rows).Table());
}

Status RunEndpoints(App& app, Args args) {
  FlagSet flags("endpoints");
  ParseOptions(app, flags, args);
  auto eps = app.client.ListEndpoints(app.stop);
  if (!eps) return fail(eps.error());
  std::string table = "ID\tPROVIDER\tMODEL\tTIER\t$OUT\tAVAIL\n";
  for (const records::Endpoint* e :
       Ordered(*eps, [](const auto&a, const auto&b) { return a.id < b.id; })) {
    table += fmt::visible(e->id) + "\t" + fmt::visible(e->provider) + "\t" +
             fmt::visible(e->model) + "\t" + std::to_string(e->capability_tier) + "\t" +
             Printf("%.4f", e->cost_out_per_mtok) + "\t" + (e->available ? "true" : "false") + "\n";
  }
  return PrintTable(app, table);
}

Status RunCapability(App& app, Args whole) {
  const std::vector<std::string> words = PlainWords(app, "capability", whole);
  const Args args = words;
  if (args.empty() || args[0] == "ls" || args[0] == "list") {
    auto caps = app.client.ListModelCapability(app.stop);
    if (!caps) return fail(caps.error());
    if (caps->empty()) {
      app.out << "(no capability scores recorded)\n";
      return {};
    }
    std::stable_sort(caps->begin(), caps->end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    for (const records::ModelCapability& c : *caps) {
      app.out << "  " << fmt::pad_right(fmt::visible(c.model), 24) << " " << Printf("%.3f", c.score)
              << "\n";
    }
    return {};
  }
  if (args[0] == "set") {
    if (args.size() != 3) {
      return fail(Errc::bad_input, "usage: ludra capability set <model> <score 0..1>");
    }
    auto score = ParseFloat(args[2]);
    if (!score) {
      return fail(wrap("invalid score " + fmt::quote(args[2]), score.error()));
    }
    if (auto st = app.client.SetModelCapability(app.stop, args[1], *score); !st) return st;
    app.out << "set " << args[1] << " = " << Printf("%.3f", *score) << "\n";
    return {};
  }
  return fail(Errc::bad_input, "usage: ludra capability <set <model> <score> | ls>");
}

}  // namespace ludra::cli
