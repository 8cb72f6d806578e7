// Integration settings: a project's notification channels and issue tracker, and the
// coordinator's two single sign-on settings. Secrets go to the coordinator and never come back.
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "cli/commands.h"

namespace ludra::cli {

namespace {

// Marker printed in place of a value that is empty or unset: a channel, a token, a secret, a
// default project or a keypair.
constexpr std::string_view kDash = "\u2014";

// What the coordinator holds is shown, never obeyed.
std::string OrDash(const std::string& s) {
  // An empty text prints as the dash rather than as nothing, so a column never looks missing. For
  // example, a channel of "" prints "channel=—".
  return s.empty() ? std::string(kDash) : fmt::visible(s);
}

// Unlike OrDash, an empty text stays empty here.
std::string Shown(const std::string& s) { return fmt::visible(s); }

std::string Bool(bool b) { return b ? "true" : "false"; }

// The subcommand ("show" without arguments) and its own option set "<command> <sub>".
struct Sub {
  // With no arguments the word is "show" and rest stays the empty args. Otherwise the word is
  // args[0] and rest is everything after it, so "notify set --url x" gives the word "set" and the
  // option set "notify set". flags is built from word, which works only because word is declared
  // before flags; reordering the fields would read word before it exists.
  Sub(std::string_view command, Args args)
      : word(args.empty() ? "show" : args[0]),
        flags(std::string(command) + " " + word),
        rest(args.empty() ? args : args.subspan(1)) {}
  std::string word;
  FlagSet flags;
  Args rest;
};

// Builds a bad_input error naming the command, the quoted word and the accepted words, such as the
// quoted "frob" with "(want targets|show|set|test|rm)".
Status Unknown(std::string_view command, const std::string& word, std::string_view want) {
  return fail(Errc::bad_input, "unknown " + std::string(command) + " subcommand " +
                                   fmt::quote(word) + " (want " + std::string(want) + ")");
}

}  // namespace

// The "targets" word is answered before any option is added or parsed. Every other word is checked
// against the known list first, so a typo fails with Unknown and not with an option error.
Status RunNotify(App& app, Args args) {
  Sub sub("notify", args);
  const std::string& w = sub.word;
  if (w == "targets") {
    // Asks for project "default" only to read the supported channel list. rest is never parsed, so
    // any extra arguments are ignored.
    auto info = app.client.GetNotify(app.stop, "default");
    if (!info) return fail(info.error());
    app.out << "supported notify channels:\n";
    for (const std::string& s : info->supported) app.out << "  " << Shown(s) << "\n";
    return {};
  }
  if (w != "show" && w != "set" && w != "test" && w != "rm") {
    return Unknown("notify", w, "targets|show|set|test|rm");
  }
  // The project defaults to "default" for show, set, test and rm alike.
  sub.flags.add_string("project", "default", "project");
  // For rm an empty target is meaningful: the branch at the end removes every channel of the
  // project.
  if (w == "rm") sub.flags.add_string("target", "", "channel to remove (omit to remove all)");
  if (w == "set") {
    sub.flags.add_string("target", "", "channel: slack|teams|webhook (required)");
    sub.flags.add_string("url", "", "incoming-webhook URL (required)");
    sub.flags.add_string("token", "", "optional bearer secret (webhook), encrypted at rest");
    sub.flags.add_string("channel", "", "optional channel override (e.g. #builds)");
    sub.flags.add_string("recipients", "", "optional recipient list (channel-specific)");
    sub.flags.add_string("min-severity", "info", "minimum severity: info|warn|error");
  }
  // Must run after all add_string calls for the word, since only options registered by then are
  // known to the parse.
  ParseOptions(app, sub.flags, sub.rest);
  const std::string& project = sub.flags.get_string("project");
  if (w == "show") {
    auto info = app.client.GetNotify(app.stop, project);
    if (!info) return fail(info.error());
    // With no channels, a hint is printed that lists the supported channels joined by "|". This
    // still counts as success.
    if (info->targets.empty()) {
      app.out << "notify: no channels for project " << fmt::quote(project)
              << "\n        add one: ludra notify set --target <"
              << Shown(Join(info->supported, "|")) << "> --url <webhook-url>\n";
      return {};
    }
    app.out << "notify channels (" << project << ")\n";
    for (const NotifyTargetView& t : info->targets) {
      // The target is padded to 8 columns. The token itself is never printed, only whether one is
      // set.
      app.out << "  " << fmt::pad_right(Shown(t.target), 8) << "  url=" << Shown(t.url)
              << "  channel=" << OrDash(t.channel) << "  min=" << Shown(t.min_severity)
              << "  token=" << (t.has_token ? "set" : std::string(kDash)) << "\n";
    }
    return {};
  }
  if (w == "set") {
    records::NotifyTarget t;
    t.project = project;
    t.target = sub.flags.get_string("target");
    t.url = sub.flags.get_string("url");
    t.token = sub.flags.get_string("token");
    t.channel = sub.flags.get_string("channel");
    t.recipients = sub.flags.get_string("recipients");
    t.min_severity = sub.flags.get_string("min-severity");
    // The required options are checked after all of them are read, so the client is never called
    // without a target and a url. Everything else may be empty.
    if (t.target.empty() || t.url.empty()) {
      return fail(Errc::bad_input, "--target and --url are required");
    }
    // A client failure is returned unchanged. The confirmation line is printed only after the
    // coordinator accepted the change.
    if (auto st = app.client.SetNotify(app.stop, t); !st) return st;
    app.out << "notify channel set: project " << fmt::quote(project) << " \u2192 " << t.target
            << "\n";
    return {};
  }
  if (w == "test") {
    // The answer is a JSON object whose fields are read defensively: a missing or mistyped field
    // never fails the command.
    auto answer = app.client.TestNotify(app.stop, project);
    if (!answer) return fail(answer.error());
    // "<nil>" stays when "sent" is absent or not a number. Otherwise the number is formatted by
    // fmt::g.
    std::string sent = "<nil>";
    if (auto it = answer->find("sent"); it != answer->end() && it->second.is_number()) {
      sent = fmt::g(it->second.get<double>());
    }
    app.out << "sent test alert to " << sent << " channel(s)\n";
    auto results = answer->find("results");
    // Without a "results" array only the count line is printed, and the command still succeeds.
    if (results == answer->end() || !results->second.is_array()) return {};
    // Yields "<nil>" for a missing or null key, the text of a string, and the dump() of any other
    // value, so a numeric target still prints.
    auto text = [](const json::Value& obj, const char* key) -> std::string {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return "<nil>";
      return fmt::visible(it->is_string() ? it->get<std::string>() : it->dump());
    };
    // Entries that are not objects are skipped. Only a status equal to "ok" gets the check mark; a
    // missing or different status prints the cross with the error text.
    for (const json::Value& r : results->second) {
      if (!r.is_object()) continue;
      if (r.contains("status") && r["status"] == "ok") {
        app.out << "  \u2713 " << text(r, "target") << "\n";
      } else {
        app.out << "  \u2717 " << text(r, "target") << " \u2014 " << text(r, "error") << "\n";
      }
    }
    return {};
  }
  // Only "rm" reaches here, since every other accepted word returned above. For show, set and test
  // the flag was never added, but those never get this far.
  const std::string& target = sub.flags.get_string("target");
  if (auto st = app.client.DeleteNotify(app.stop, project, target); !st) return st;
  if (!target.empty()) {
    app.out << "removed notify channel " << fmt::quote(target) << " for project "
            << fmt::quote(project) << "\n";
  } else {
    app.out << "removed all notify channels for project " << fmt::quote(project) << "\n";
  }
  return {};
}

// Has the same shape as RunNotify: "providers" needs no options, the words are checked before
// options are added, and rm is the fall-through.
Status RunTracker(App& app, Args args) {
  Sub sub("tracker", args);
  const std::string& w = sub.word;
  if (w == "providers") {
    auto info = app.client.GetTracker(app.stop, "default");
    if (!info) return fail(info.error());
    app.out << "supported tracker providers:\n";
    for (const std::string& s : info->supported) app.out << "  " << Shown(s) << "\n";
    return {};
  }
  // "providers" has already returned, so it is not part of this check.
  if (w != "show" && w != "set" && w != "rm") return Unknown("tracker", w, "providers|show|set|rm");
  sub.flags.add_string("project", "default", "project");
  if (w == "set") {
    sub.flags.add_string("provider", "", "provider (required)");
    sub.flags.add_string("base-url", "", "instance base URL (required)");
    sub.flags.add_string("email", "", "email/username or API key (provider-specific)");
    sub.flags.add_string("token", "", "API token/secret (required, encrypted at rest)");
    sub.flags.add_string("query", "",
                         "search scope (JQL, board/list/project/db id, owner/repo, \u2026)");
    sub.flags.add_string("label", "", "label/filter that marks items for Ludra");
    sub.flags.add_string("status-start", "",
                         "status set when a task is picked up (default provider-specific)");
    sub.flags.add_string("status-done", "",
                         "status set when a task completes (default provider-specific)");
  }
  ParseOptions(app, sub.flags, sub.rest);
  const std::string& project = sub.flags.get_string("project");
  if (w == "show") {
    auto t = app.client.GetTracker(app.stop, project);
    if (!t) return fail(t.error());
    // An unconfigured project gets a hint listing the supported providers, and the command
    // succeeds.
    if (!t->configured) {
      app.out << "tracker: not configured for project " << fmt::quote(project)
              << "\n         configure with: ludra tracker set --provider <"
              << Shown(Join(t->supported, "|")) << "> --base-url <url> --token <tok>\n";
      return {};
    }
    // The token line is fixed text. The view is never asked for the token, so no secret can reach
    // the output.
    app.out << "tracker (" << Shown(t->project) << ")\n  provider:    " << Shown(t->provider)
            << "\n  baseUrl:     " << Shown(t->base_url) << "\n  email:       " << Shown(t->email)
            << "\n  query:       " << Shown(t->query) << "\n  label:       " << Shown(t->label)
            << "\n  statusStart: " << Shown(t->status_start)
            << "\n  statusDone:  " << Shown(t->status_done)
            << "\n  token:       (set, encrypted at rest \u2014 not shown)\n";
    return {};
  }
  if (w == "set") {
    records::TrackerConfig c;
    c.project = project;
    c.provider = sub.flags.get_string("provider");
    c.base_url = sub.flags.get_string("base-url");
    c.email = sub.flags.get_string("email");
    c.token = sub.flags.get_string("token");
    c.query = sub.flags.get_string("query");
    c.label = sub.flags.get_string("label");
    c.status_start = sub.flags.get_string("status-start");
    c.status_done = sub.flags.get_string("status-done");
    // Only provider, base URL and token are required. Email, query, label and both statuses go out
    // as given, empty included.
    if (c.provider.empty() || c.base_url.empty() || c.token.empty()) {
      return fail(Errc::bad_input, "--provider, --base-url and --token are required");
    }
    if (auto st = app.client.SetTracker(app.stop, c); !st) return st;
    app.out << "tracker configured: project " << fmt::quote(project) << " \u2192 " << c.provider
            << " (" << c.base_url << ")\n";
    return {};
  }
  // Only "rm" reaches this point.
  if (auto st = app.client.DeleteTracker(app.stop, project); !st) return st;
  app.out << "tracker removed for project " << fmt::quote(project) << "\n";
  return {};
}

// Unlike notify and tracker, SSO is not per project, and each word registers its own options.
// show, enable and disable take none.
Status RunSSO(App& app, Args args) {
  Sub sub("sso", args);
  const std::string& w = sub.word;
  if (w == "show") {
    (void)PlainWords(app, "sso show", sub.rest);
    auto s = app.client.GetSSO(app.stop);
    if (!s) return fail(s.error());
    if (!s->configured) {
      app.out << "sso: not configured\n     set it: ludra sso set --issuer <url> --client-id <id> "
                 "--client-secret <s> --redirect-url <url> --enabled\n";
      return {};
    }
    app.out << "sso (" << (s->enabled ? "ENABLED" : "disabled")
            << ")\n  issuer:        " << Shown(s->issuer)
            << "\n  client id:     " << Shown(s->client_id)
            << "\n  client secret: " << (s->has_secret ? "set" : std::string(kDash))
            << "\n  redirect url:  " << Shown(s->redirect_url)
            << "\n  default role:  " << Shown(s->default_role)
            << "\n  default proj:  " << OrDash(s->default_project) << "\n";
    return {};
  }
  // Options exist only for set. default-role starts as "user" and enabled as false, so a set
  // without --enabled leaves SSO disabled.
  if (w == "set") {
    sub.flags.add_string("issuer", "", "OIDC issuer URL (required)");
    sub.flags.add_string("client-id", "", "OAuth client id (required)");
    sub.flags.add_string("client-secret", "", "OAuth client secret (encrypted at rest)");
    sub.flags.add_string("redirect-url", "", "this coordinator's /sso/callback URL (required)");
    sub.flags.add_string("default-role", "user", "role for first-login users");
    sub.flags.add_string("default-project", "", "project for first-login users");
    sub.flags.add_bool("enabled", false, "enable SSO immediately");
    ParseOptions(app, sub.flags, sub.rest);
    records::SSOConfig c;
    c.issuer = sub.flags.get_string("issuer");
    c.client_id = sub.flags.get_string("client-id");
    c.client_secret = sub.flags.get_string("client-secret");
    c.redirect_url = sub.flags.get_string("redirect-url");
    c.default_role = sub.flags.get_string("default-role");
    c.default_project = sub.flags.get_string("default-project");
    c.enabled = sub.flags.get_bool("enabled");
    // The client secret is not required; an empty one is sent as empty.
    if (c.issuer.empty() || c.client_id.empty() || c.redirect_url.empty()) {
      return fail(Errc::bad_input, "--issuer, --client-id and --redirect-url are required");
    }
    if (auto st = app.client.SetSSO(app.stop, c); !st) return st;
    app.out << "sso configured (issuer " << c.issuer << ", enabled=" << Bool(c.enabled) << ")\n";
    return {};
  }
  // Toggling needs an existing configuration. It is read first, and the command fails with
  // bad_input when the coordinator reports none.
  if (w == "enable" || w == "disable") {
    (void)PlainWords(app, "sso " + w, sub.rest);
    auto s = app.client.GetSSO(app.stop);
    if (!s) return fail(s.error());
    if (!s->configured) {
      return fail(Errc::bad_input, "sso is not configured yet; run `ludra sso set` first");
    }
    // The config is rebuilt from the view with only enabled changed. client_secret stays empty
    // because the view reports only has_secret.
    records::SSOConfig c;
    c.issuer = s->issuer;
    c.client_id = s->client_id;
    c.redirect_url = s->redirect_url;
    c.default_role = s->default_role;
    c.default_project = s->default_project;
    // Only "enable" sets true. The confirmation appends "d" to the word, giving "sso enabled" or
    // "sso disabled".
    c.enabled = w == "enable";
    if (auto st = app.client.SetSSO(app.stop, c); !st) return st;
    app.out << "sso " << w << "d\n";
    return {};
  }
  // Any word not handled above ends here, after the remote calls of other words were never made.
  return Unknown("sso", w, "show|set|enable|disable");
}

// Has the same structure as RunSSO, with two ways to give IdP metadata: a URL or a local XML file.
Status RunSAML(App& app, Args args) {
  Sub sub("saml", args);
  const std::string& w = sub.word;
  if (w == "show") {
    (void)PlainWords(app, "saml show", sub.rest);
    auto s = app.client.GetSAML(app.stop);
    if (!s) return fail(s.error());
    if (!s->configured) {
      app.out << "saml: not configured\n     set it: ludra saml set --sp-entity-id <url> "
                 "--acs-url <url> --idp-metadata-url <url> --enabled\n";
      return {};
    }
    std::string idp = s->idp_metadata_url;
    // The IdP shown is the URL when there is one, "(pasted XML)" when only a document is held, and
    // otherwise an empty value.
    if (idp.empty() && s->has_idp_metadata_xml) idp = "(pasted XML)";
    app.out << "saml (" << (s->enabled ? "ENABLED" : "disabled")
            << ")\n  sp entity id:   " << Shown(s->sp_entity_id)
            << "\n  acs url:        " << Shown(s->acs_url) << "\n  idp metadata:   " << Shown(idp)
            << "\n  sp keypair:     " << (s->has_keypair ? "generated" : std::string(kDash))
            << "\n  idp-initiated:  " << Bool(s->allow_idp_initiated)
            << "\n  default role:   " << Shown(s->default_role)
            << "\n  default proj:   " << OrDash(s->default_project)
            << "\n  metadata for IdP: <coordinator>/saml/metadata\n";
    return {};
  }
  if (w == "set") {
    sub.flags.add_string("sp-entity-id", "", "this SP's entity id / metadata URL (required)");
    sub.flags.add_string("acs-url", "", "this SP's /saml/acs URL (required)");
    sub.flags.add_string("idp-metadata-url", "", "URL to fetch the IdP metadata from");
    sub.flags.add_string("idp-metadata-file", "", "path to a local IdP metadata XML file");
    sub.flags.add_string("default-role", "user", "role for first-login users");
    sub.flags.add_string("default-project", "", "project for first-login users");
    sub.flags.add_bool("allow-idp-initiated", false, "accept IdP-initiated (unsolicited) logins");
    sub.flags.add_bool("enabled", false, "enable SAML immediately");
    ParseOptions(app, sub.flags, sub.rest);
    records::SAMLConfig c;
    // The file is read before the other options. An empty path skips it, and a read error ends the
    // command with context added by wrap. The file's contents become the XML sent to the
    // coordinator.
    if (const std::string& file = sub.flags.get_string("idp-metadata-file"); !file.empty()) {
      auto xml = fs::read_file(file);
      if (!xml) return fail(wrap("read idp metadata file", xml.error()));
      c.idp_metadata_xml = std::move(*xml);
    }
    c.sp_entity_id = sub.flags.get_string("sp-entity-id");
    c.acs_url = sub.flags.get_string("acs-url");
    c.idp_metadata_url = sub.flags.get_string("idp-metadata-url");
    c.default_role = sub.flags.get_string("default-role");
    c.default_project = sub.flags.get_string("default-project");
    c.allow_idp_initiated = sub.flags.get_bool("allow-idp-initiated");
    c.enabled = sub.flags.get_bool("enabled");
    // Both SP values are required before the metadata check, so their error takes precedence.
    if (c.sp_entity_id.empty() || c.acs_url.empty()) {
      return fail(Errc::bad_input, "--sp-entity-id and --acs-url are required");
    }
    // At least one metadata source is required. When both are given, both are sent.
    if (c.idp_metadata_url.empty() && c.idp_metadata_xml.empty()) {
      return fail(Errc::bad_input, "provide --idp-metadata-url or --idp-metadata-file");
    }
    if (auto st = app.client.SetSAML(app.stop, c); !st) return st;
    app.out << "saml configured (sp " << c.sp_entity_id << ", enabled=" << Bool(c.enabled)
            << ")\nhand your IdP the SP metadata at: <coordinator>/saml/metadata\n";
    return {};
  }
  if (w == "enable" || w == "disable") {
    (void)PlainWords(app, "saml " + w, sub.rest);
    auto s = app.client.GetSAML(app.stop);
    if (!s) return fail(s.error());
    if (!s->configured) {
      return fail(Errc::bad_input, "saml is not configured yet; run `ludra saml set` first");
    }
    // The metadata is left out, address and document alike: the coordinator keeps the pair an
    // update leaves empty, and the pasted document is never shown to be sent back.
    records::SAMLConfig c;
    c.sp_entity_id = s->sp_entity_id;
    c.acs_url = s->acs_url;
    c.default_role = s->default_role;
    c.default_project = s->default_project;
    c.allow_idp_initiated = s->allow_idp_initiated;
    // enabled is true only for "enable". allow_idp_initiated and the defaults are carried over
    // from the view, so a toggle changes nothing else the view reports.
    c.enabled = w == "enable";
    if (auto st = app.client.SetSAML(app.stop, c); !st) return st;
    app.out << "saml " << w << "d\n";
    return {};
  }
  // Reached for any word other than the four handled above.
  return Unknown("saml", w, "show|set|enable|disable");
}

}  // namespace ludra::cli
